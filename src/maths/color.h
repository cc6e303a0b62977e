// Packed 8-bit colours with per-channel arithmetic. Results are clamped to
// 0..255 on both sides.
#pragma once

#include "utils/types.h"

// Four channels as bytes 0 to 3 in memory order; no channel is special.
struct Color4b {
  u8 r, g, b, a;

  static Color4b& add(Color4b& out, const Color4b& a, const Color4b& b);
  static Color4b& subtract(Color4b& out, const Color4b& a, const Color4b& b);
  // The raw product of the byte values, not rescaled.
  static Color4b& multiply(Color4b& out, const Color4b& a, const Color4b& b);
  // (c / 256 x s) x 256, truncated.
  static Color4b& scale(Color4b& out, const Color4b& c, float s);
  // (s - c / 256) x 256, truncated.
  static Color4b& subtractFromScalar(Color4b& out, const Color4b& c, float s);
};

static_assert(sizeof(Color4b) == 4, "four bytes");

// The same as Color4b::scale.
Color4b operator*(const Color4b& c, float s);
