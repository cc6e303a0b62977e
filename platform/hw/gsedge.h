// Internal to the GS model: the triangle rasteriser's edge walk.
#pragma once

#include <algorithm>
#include <cstdint>

#include <emmintrin.h>

namespace gs {

// One edge function e + sx * n (n pixels along the row) over the rows of a
// triangle: floor(e / |sx|) kept with its remainder as e steps by dy a row,
// so that no row divides.
struct EdgeWalk {
  // Set by start, not at construction: zeroing them cost more than a small
  // triangle's set-up.
  int64_t sx, e, dy;
  int64_t div, quot, rem, stepQuot, stepRem;  // with sx not 0

  // Quotients by doubles: below 2^53, a and d > 0 are exact doubles, and
  // a rounded quotient never crosses an integer that bounds the true one, so
  // its truncation is floor(a / d) or one more, as the integer division's
  // truncation is; the remainder's sign tells which.
  static constexpr int64_t kExact = int64_t(1) << 53;
  static bool exact(int64_t a) { return a > -kExact && a < kExact; }
  // From q, floor(a / d) or one more: q = floor(a / d), r = a - q * d.
  static void correct(int64_t a, int64_t d, int64_t& q, int64_t& r) {
    r = a - q * d;
    const int64_t below = r >> 63;  // all ones where r < 0
    r += d & below;
    q += below;
  }
  // q = floor(a / d) and r = a - q * d, for d > 0.
  static void floorDiv(int64_t a, int64_t d, int64_t& q, int64_t& r) {
    q = exact(a) && d < kExact ? int64_t(double(a) / double(d)) : a / d;
    correct(a, d, q, r);
  }
  void start(int64_t e0, int64_t stepX, int64_t stepY) {
    sx = stepX;
    e = e0;
    dy = stepY;
    if (sx == 0) {
      div = quot = rem = stepQuot = stepRem = 0;
      return;
    }
    div = sx > 0 ? sx : -sx;
    if (exact(e0) && exact(dy) && div < kExact) {
      // Both quotients in one division.
      const __m128d q = _mm_div_pd(_mm_set_pd(double(dy), double(e0)), _mm_set1_pd(double(div)));
      quot = _mm_cvttsd_si64(q);
      stepQuot = _mm_cvttsd_si64(_mm_unpackhi_pd(q, q));
      correct(e0, div, quot, rem);
      correct(dy, div, stepQuot, stepRem);
      return;
    }
    floorDiv(e0, div, quot, rem);
    floorDiv(dy, div, stepQuot, stepRem);
  }
  void next() {
    if (sx == 0) {
      e += dy;
      return;
    }
    // Without a branch: the carry follows the edge's slope, no pattern.
    rem += stepRem;
    const int64_t carry = rem >= div;
    quot += stepQuot + carry;
    rem -= div & -carry;
  }
  // Narrows lo..hi to the pixels n with e + sx * n >= 0.
  void clip(int64_t& lo, int64_t& hi) const {
    if (sx > 0) {
      lo = std::max(lo, -quot);  // ceil(-e / sx)
    } else if (sx < 0) {
      hi = std::min(hi, quot);  // floor(e / -sx); below 0 where e < 0
    } else if (e < 0) {
      hi = -1;
    }
  }
};

}  // namespace gs
