/*
 * Does channel-wise colour arithmetic: each operator hands perChannel a lambda for one pair of
 * bytes, widened to s32 or float so that clampChannel sees the full result before it becomes a
 * byte.
 */
#include "maths/color.h"

#include <cstring>

#include "maths/scalar.h"

namespace {

u8 clampChannel(s32 v) { return (u8)(v < 0 ? 0 : (v > 255 ? 255 : v)); }

u8 clampChannel(float v) { return clampChannel(saturatingCast<s32>(v)); }

template <typename F>
Color4b& perChannel(Color4b& out, const Color4b& a, const Color4b& b, F f) {
  // Both inputs are copied out before out is written, so out may be a or b.
  u8 ca[4], cb[4], result[4];
  std::memcpy(ca, &a, 4);
  std::memcpy(cb, &b, 4);
  for (int i = 0; i < 4; ++i) result[i] = f(ca[i], cb[i]);
  std::memcpy(&out, result, 4);
  return out;
}

}  // namespace

Color4b& Color4b::add(Color4b& out, const Color4b& a, const Color4b& b) {
  return perChannel(out, a, b, [](u8 x, u8 y) { return clampChannel((s32)x + (s32)y); });
}

Color4b& Color4b::subtract(Color4b& out, const Color4b& a, const Color4b& b) {
  return perChannel(out, a, b, [](u8 x, u8 y) { return clampChannel((s32)x - (s32)y); });
}

Color4b& Color4b::multiply(Color4b& out, const Color4b& a, const Color4b& b) {
  // 16 x 16 gives 256 and is stored as 255.
  return perChannel(out, a, b, [](u8 x, u8 y) { return clampChannel((s32)x * (s32)y); });
}

Color4b& Color4b::scale(Color4b& out, const Color4b& c, float s) {
  return perChannel(out, c, c, [s](u8 x, u8) { return clampChannel(((float)x / 256.0f * s) * 256.0f); });
}

Color4b& Color4b::subtractFromScalar(Color4b& out, const Color4b& c, float s) {
  // With s = 1, a byte of 64 gives (1 - 0.25) x 256 = 192; a byte of 0 gives 256, clamped to 255.
  return perChannel(out, c, c, [s](u8 x, u8) { return clampChannel((s - (float)x / 256.0f) * 256.0f); });
}

Color4b operator*(const Color4b& c, float s) {
  Color4b out;
  return Color4b::scale(out, c, s);
}
