// Component helpers of the vector types used by the script natives.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "maths/vec.h"

namespace {

// lo below lo, else the smaller of v and hi: a NaN component is not below
// lo and not below hi, so it becomes hi.
TEST(VecHelpers, ClampEachComponent) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    Vec3f in;
    float lo, hi;
    Vec3f out;
  } cases[] = {
      {{-2, 0.5f, 3}, 0, 1, {0, 0.5f, 1}},
      {{0, 1, -0.0f}, 0, 1, {0, 1, -0.0f}},
      {{nan, -5, 5}, -1, 1, {1, -1, 1}},
      {{2, 2, 2}, 3, 1, {3, 3, 3}},  // lo wins when the range is empty
  };
  for (const auto& c : cases) {
    Vec3f v = c.in;
    v.clamp(c.lo, c.hi);
    EXPECT_EQ(v.x, c.out.x);
    EXPECT_EQ(v.y, c.out.y);
    EXPECT_EQ(v.z, c.out.z);
  }
}

TEST(VecHelpers, SetZeroClearsAllFour) {
  Vec4f v{1, -2, 3.5f, std::numeric_limits<float>::infinity()};
  v.setZero();
  EXPECT_TRUE(v.x == 0 && v.y == 0 && v.z == 0 && v.w == 0);
  EXPECT_FALSE(std::signbit(v.y));
}

}  // namespace
