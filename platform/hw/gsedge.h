// Internal to the GS model: the triangle rasteriser's edge walk.
#pragma once

#include <algorithm>
#include <cstdint>

namespace gs {

// One edge function e + sx * n (n pixels along the row) over the rows of a
// triangle: floor(e / |sx|) kept with its remainder as e steps by dy a row,
// so that no row divides.
struct EdgeWalk {
  // Set by start, not at construction: zeroing them cost more than a small
  // triangle's set-up.
  int64_t sx, e, dy;
  int64_t div, quot, rem, stepQuot, stepRem;  // with sx not 0

  // q = floor(a / d) and r = a - q * d, for d > 0. Below 2^53 a and d are
  // exact doubles and their rounded quotient lies between floor(a / d) and
  // the next integer (rounding keeps to the side of an integer bound), so its
  // truncation is floor(a / d) or one more: the remainder's sign tells.
  static void floorDiv(int64_t a, int64_t d, int64_t& q, int64_t& r) {
    constexpr int64_t kExact = int64_t(1) << 53;
    if (a > -kExact && a < kExact && d < kExact) {
      q = int64_t(double(a) / double(d));
      r = a - q * d;
    } else {
      q = a / d;
      r = a % d;
    }
    const int64_t below = r >> 63;  // all ones where r < 0
    r += d & below;
    q += below;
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
