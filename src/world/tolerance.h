// The world's geometry tolerance: 0.001 as the single-precision value just
// below it, for welding, comparing poses and building trees.
#pragma once

#include <cstring>

#include "utils/types.h"

inline float geometryTolerance() {
  const u32 bits = 0x3A83126Eu;
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
