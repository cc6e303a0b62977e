// The particle generator: its first values, Gaussian moments over a long
// run, samples by distribution, quantised times and integer ranges.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fx/fxrandom.h"

namespace {

class FxRandom : public ::testing::Test {
protected:
  // The generator's state is shared by all its callers, so it is reset before each test and again
  // afterwards for whatever runs next.
  void SetUp() override { fxRandomReset(); }
  void TearDown() override { fxRandomReset(); }
};

TEST_F(FxRandom, FirstValuesOfTheSequence) {
  // The state walks x 1664525 + 1013904223 from 0; its low 23 bits are the
  // mantissa of a value in [2, 4), less 3.
  const double expected[] = {0.7336042, 0.2525144, 0.2025702};
  // The first step from 0 gives 1013904223, whose low 23 bits are 7271263. Over 2^23 that is
  // 0.8668, so the value is 2 + 2 x 0.8668 - 3 = 0.7336.
  for (double e : expected) EXPECT_NEAR(fxUniform(), e, 1e-6);
  fxRandomReset();
  for (int i = 0; i < 100000; ++i) {
    const float u = fxUniform();
    ASSERT_GE(u, -1.0f);
    ASSERT_LT(u, 1.0f);
  }
}

TEST_F(FxRandom, GaussianMomentsOverALongRun) {
  const int n = 100000;
  double sum = 0, squares = 0;
  for (int i = 0; i < n; ++i) {
    const double g = fxGaussian();
    ASSERT_TRUE(std::isfinite(g));
    sum += g;
    squares += g * g;
  }
  const double mean = sum / n, variance = squares / n - mean * mean;
  // The mean of 100000 unit samples strays by about 0.003 and the variance by about 0.0045, so
  // both limits leave room for chance.
  EXPECT_LT(std::fabs(mean), 0.01);
  EXPECT_NEAR(variance, 1.0, 0.02);
}

TEST_F(FxRandom, SamplesByDistribution) {
  for (int i = 0; i < 1000; ++i) {
    const float u = fxSample(ZytFxParameter{5.0f, 2.0f, FX_UNIFORM});
    ASSERT_GE(u, 3.0f);
    ASSERT_LT(u, 7.0f);
    EXPECT_EQ(fxSample(ZytFxParameter{5.0f, 1000.0f, 2}), 5.0f);
    // An unknown distribution acts like 2: the mean comes back and the spread is ignored.
    EXPECT_EQ(fxSample(ZytFxParameter{-1.5f, 3.0f, 77}), -1.5f);
  }
  const Vec3f means = {1, 2, 3}, spreads = {0.5f, 0.5f, 0.5f};
  const u32 kinds[3] = {2, FX_UNIFORM, 2};
  const Vec3f v = fxSampleVec3(means, spreads, kinds);
  EXPECT_EQ(v.x, 1.0f);
  EXPECT_EQ(v.z, 3.0f);
  EXPECT_NE(v.y, 2.0f);
}

TEST_F(FxRandom, QuantisedTimesSaturate) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float seconds;
    u16 units;
  } cases[] = {{-0.5f, 0}, {0.0f, 0}, {1.0f, 512}, {0.1f, 51}, {127.999f, 65535}, {128.0f, 65535},
               {200.0f, 65535}, {1e30f, 65535}, {nan, 0}};
  // Units are 1/512 s, cut down to a whole number: 0.1 x 512 = 51.2 gives 51. 128 s would be
  // 65536, one more than a u16 holds, so it stays at 65535 instead of wrapping to 0.
  for (const auto& c : cases) EXPECT_EQ(fxSampleQuantised(ZytFxParameter{c.seconds, 9.0f, 2}), c.units) << c.seconds;
}

TEST_F(FxRandom, IntegerRangesAreCovered) {
  for (int i = 0; i < 200; ++i) ASSERT_EQ(fxRandomInRange(3, 3), 3);
  std::vector<int> seen(10, 0);
  for (int i = 0; i < 5000; ++i) {
    const u16 v = fxRandomInRange(0, 9);
    ASSERT_LE(v, 9);
    ++seen[v];
  }
  // Each of ten values about 500 times.
  for (int v = 0; v < 10; ++v) EXPECT_NEAR(seen[v], 500, 100) << v;
  // Just 65535 can fail here, the one u16 value outside the range.
  for (int i = 0; i < 20000; ++i) ASSERT_LE(fxRandomInRange(0, 65534), 65534);
}

}  // namespace
