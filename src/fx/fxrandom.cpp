/*
 * Draws random numbers for particle effects from one linear congruential generator held in a
 * function-local static. Uniform and normal draws feed fxSample, on which the quantised,
 * integer-range and vector samplers build. Draws change the shared state, so adding, dropping or
 * reordering one changes the values that follow.
 */
#include "fx/fxrandom.h"

#include <math.h>
#include <string.h>

#include "maths/scalar.h"

namespace {

struct Generator {
  u32 state = 0;
  bool cached = false;
  float cachedValue = 0;
};

Generator& generator() {
  static Generator g;
  return g;
}

}  // namespace

void fxRandomReset() { generator() = Generator(); }

float fxUniform() {
  Generator& g = generator();
  g.state = g.state * 1664525u + 1013904223u;
  // 23 bits of the state become the mantissa of a float in [2, 4); taking 3 away gives [-1, 1).
  const u32 bits = 0x40000000u | (g.state & 0x007FFFFFu);
  float value;
  memcpy(&value, &bits, sizeof value);
  return value - 3.0f;
}

float fxGaussian() {
  Generator& g = generator();
  if (g.cached) {
    g.cached = false;
    return g.cachedValue;
  }
  float x, y, s;
  // An s of 0 would break the logarithm and the division; points outside the unit circle would
  // spoil the normal distribution.
  do {
    x = fxUniform();
    y = fxUniform();
    s = x * x + y * y;
  } while (!(s > 0.0f && s < 1.0f));
  const float f = sqrtf(-2.0f * logf(s) / s);
  g.cachedValue = x * f;
  g.cached = true;
  return y * f;
}

float fxSample(float mean, float spread, u32 distribution) {
  if (distribution == FX_UNIFORM) return mean + fxUniform() * spread;
  if (distribution == FX_GAUSSIAN) return mean + fxGaussian() * spread;
  return mean;
}

float fxSample(const ZytFxParameter& p) { return fxSample(p.mean, p.spread, p.distribution); }

u16 fxSampleQuantised(const ZytFxParameter& p) {
  const float v = fxSample(p);
  // Written this way round so that NaN also gives 0.
  if (!(v >= 0.0f)) return 0;
  return saturatingCast<u16>(v * 512.0f);
}

u16 fxRandomInRange(u32 a, u32 b) {
  // For 2 to 5 the mean is 4 and the spread 2: a sample in [2, 6), cut to 2..5.
  const float mean = ((float)a + (float)b + 1.0f) / 2.0f;
  const float spread = ((float)b - (float)a + 1.0f) / 2.0f;
  const u16 value = saturatingCast<u16>(fxSample(mean, spread, FX_UNIFORM));
  // Rounding near the top of a wide range must not reach b + 1.
  return a <= b && value > b ? (u16)b : value;
}

Vec3f fxSampleVec3(const Vec3f& means, const Vec3f& spreads, const u32 distributions[3]) {
  const float x = fxSample(means.x, spreads.x, distributions[0]);
  const float y = fxSample(means.y, spreads.y, distributions[1]);
  const float z = fxSample(means.z, spreads.z, distributions[2]);
  return Vec3f{x, y, z};
}
