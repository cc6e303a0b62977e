#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "hw/gsedge.h"

namespace {

using gs::EdgeWalk;
using Wide = __int128;

// q and r are floor(a / d) and its remainder when q * d <= a < (q + 1) * d
// and r = a - q * d: the definition, in 128 bits.
::testing::AssertionResult isFloorDivision(int64_t a, int64_t d, int64_t q, int64_t r) {
  const Wide qd = Wide(q) * d;
  if (qd <= a && Wide(a) < qd + d && Wide(r) == Wide(a) - qd) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << a << " / " << d << " gave " << q << " rest " << r;
}

// Dividends about multiples of d: where a rounded quotient lands on the
// integer above (just below a multiple) or exactly on one.
std::vector<int64_t> nearMultiples(int64_t d, int64_t q) {
  std::vector<int64_t> out;
  for (const int64_t k : {q, -q, q + 1, -q - 1})
    for (const int64_t off : {int64_t(-1), int64_t(0), int64_t(1), d - 1, -d + 1}) out.push_back(k * d + off);
  return out;
}

TEST(GsEdgeWalk, FloorDivisionMatchesTheDefinition) {
  std::vector<std::pair<int64_t, int64_t>> cases;
  // The ends of the range where both are exact doubles, and past it.
  const int64_t p53 = int64_t(1) << 53;
  for (const int64_t a : {int64_t(0), int64_t(1), int64_t(-1), p53 - 1, -(p53 - 1), p53, -p53, p53 + 1, -p53 - 1,
                          INT64_MAX, INT64_MIN + 1, INT64_MIN})
    for (const int64_t d : {int64_t(1), int64_t(2), int64_t(3), int64_t(16), int64_t(2097120), p53 - 1, p53, p53 + 1,
                            INT64_MAX})
      cases.push_back({a, d});
  // Large quotients just below, at and above multiples: the quotient's
  // rounding decides there.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    const int64_t d = 1 + int64_t(rng() % (i % 2 ? 2097152 : 17));
    const int64_t q = int64_t(rng() % ((p53 - 1) / d));
    for (const int64_t a : nearMultiples(d, q)) cases.push_back({a, d});
  }
  for (const auto& [a, d] : cases) {
    int64_t q = 0, r = 0;
    EdgeWalk::floorDiv(a, d, q, r);
    ASSERT_TRUE(isFloorDivision(a, d, q, r));
  }
}

// Random edges over the whole coordinate range (12.4 window coordinates of
// either sign, as a vertex's position less the offset), set up as the
// triangles set them up from a first row, then walked down the rows: every
// row's quotient and remainder are those of the edge function there, and
// the pixels a row keeps are those whose edge function is not negative.
TEST(GsEdgeWalk, WalkedEdgesKeepTheirExactQuotientsAndPixels) {
  std::mt19937 rng(11);
  auto coordinate = [&](int i) {
    switch (i % 4) {
      case 0: return int32_t(rng() % 131071) - 65535;  // anywhere
      case 1: return int32_t(rng() % 2) ? 65535 - int32_t(rng() % 4) : -65535 + int32_t(rng() % 4);  // the ends
      case 2: return int32_t(rng() % 1024) + 32768;  // short edges
      default: return int32_t(rng() % 65536);
    }
  };
  for (int i = 0; i < 20000; ++i) {
    const int32_t x0 = coordinate(i), y0 = coordinate(i), x1 = coordinate(i + i / 4), y1 = coordinate(i + i / 16);
    const int32_t minx = (std::min(x0, x1) + 15) >> 4, miny = (std::min(y0, y1) + 15) >> 4;
    const int32_t firstRow = miny + int32_t(rng() % 64);
    const int64_t dx = x1 - x0, dy = y1 - y0;
    const bool topLeft = dy < 0 || (dy == 0 && dx > 0);
    const int64_t e0 = dx * (int64_t(miny) * 16 - y0) - dy * (int64_t(minx) * 16 - x0) - (topLeft ? 0 : 1);
    const int64_t stepX = -dy * 16, stepY = dx * 16;
    const int64_t first = e0 + stepY * (firstRow - miny);
    EdgeWalk w;
    w.start(first, stepX, stepY);
    if (stepX != 0) {
      ASSERT_TRUE(isFloorDivision(stepY, w.div, w.stepQuot, w.stepRem));
      ASSERT_EQ(w.div, stepX > 0 ? stepX : -stepX);
    }
    for (int row = 0; row < 40; ++row) {
      const int64_t e = first + stepY * row;
      if (stepX != 0) {
        ASSERT_TRUE(isFloorDivision(e, w.div, w.quot, w.rem)) << "row " << row;
      }
      // The pixels (from 0 on) of a 48-pixel window about the edge's crossing.
      const int64_t crossing = stepX == 0 ? 0 : std::clamp<int64_t>(stepX > 0 ? -w.quot : w.quot, 0, 1 << 20);
      int64_t lo = std::max<int64_t>(crossing - 24, 0), hi = lo + 47;
      const int64_t lo0 = lo, hi0 = hi;
      w.clip(lo, hi);
      for (int64_t n = lo0; n <= hi0; ++n) {
        const bool inside = Wide(e) + Wide(stepX) * n >= 0;
        ASSERT_EQ(inside, n >= lo && n <= hi) << "row " << row << " pixel " << n;
      }
      w.next();
    }
  }
}

}  // namespace
