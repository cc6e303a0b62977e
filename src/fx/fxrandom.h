// Random parameters of particle effects and the one generator they draw
// from (its own state, shared by every particle system). Particle times are
// 16-bit counts of 1/512 s.
#pragma once

#include "maths/vec.h"
#include "utils/types.h"

enum : u32 { FX_UNIFORM = 0, FX_GAUSSIAN = 1 };  // any other distribution: constant

struct ZytFxParameter {
  float mean;
  float spread;
  u32 distribution;
};

// Back to the state at program start (tests).
void fxRandomReset();
// In [-1, 1).
float fxUniform();
// Standard normal.
float fxGaussian();
float fxSample(const ZytFxParameter& parameter);
float fxSample(float mean, float spread, u32 distribution);
// The sample in 1/512 s: 0 when negative, 65535 at most.
u16 fxSampleQuantised(const ZytFxParameter& parameter);
// For a <= b each integer of [a, b] alike.
u16 fxRandomInRange(u32 a, u32 b);
Vec3f fxSampleVec3(const Vec3f& means, const Vec3f& spreads, const u32 distributions[3]);
