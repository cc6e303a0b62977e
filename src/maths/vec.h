// Plain 2-, 3- and 4-float vectors and the small helpers every area calls.
#pragma once

#include <cmath>

#include "utils/types.h"

struct Vec2f {
  float x, y;

  static float length(const Vec2f& v) { return std::sqrt(v.x * v.x + v.y * v.y); }
};

// Packed: arrays of Vec3f are 12 bytes apart.
struct Vec3f {
  float x, y, z;

  static float dot(const Vec3f& a, const Vec3f& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
  static float distanceSquared(const Vec3f& a, const Vec3f& b) {
    const float dx = b.x - a.x, dy = b.y - a.y, dz = b.z - a.z;
    return dx * dx + dy * dy + dz * dz;
  }
  static float distance(const Vec3f& a, const Vec3f& b) {
    const float d2 = distanceSquared(a, b);
    // Zero skips the square root, and a NaN is handed back as it is.
    return d2 > 0.0f ? std::sqrt(d2) : d2;
  }
  // Each component v becomes lo when v < lo, else the smaller of v and hi.
  void clamp(float lo, float hi);
  // Shared constants, built on first use; callers must not change them.
  static const Vec3f& zero();
  static const Vec3f& unitZ();
};

struct Vec4f {
  float x, y, z, w;

  // t is not clamped, so values outside 0 to 1 extrapolate. Each component reads only its own
  // inputs, so out may be a or b.
  static Vec4f& lerp(Vec4f& out, const Vec4f& a, const Vec4f& b, float t) {
    out.x = a.x + t * (b.x - a.x);
    out.y = a.y + t * (b.y - a.y);
    out.z = a.z + t * (b.z - a.z);
    out.w = a.w + t * (b.w - a.w);
    return out;
  }
  // s must not be zero: the division is unguarded and would give infinities or NaN.
  static Vec4f& divide(Vec4f& out, const Vec4f& v, float s) {
    out.x = v.x / s;
    out.y = v.y / s;
    out.z = v.z / s;
    out.w = v.w / s;
    return out;
  }
  void setZero() { x = y = z = w = 0.0f; }
};

struct Vec3d {
  double x, y, z;

  static Vec3d& cross(Vec3d& out, const Vec3d& a, const Vec3d& b) {
    // Locals hold the result until all inputs are read, so out may be a or b.
    const double x = a.y * b.z - a.z * b.y;
    const double y = a.z * b.x - a.x * b.z;
    const double z = a.x * b.y - a.y * b.x;
    out.x = x;
    out.y = y;
    out.z = z;
    return out;
  }
};

static_assert(sizeof(Vec2f) == 8, "Vec2f is two floats");
static_assert(sizeof(Vec3f) == 12, "Vec3f is packed");
static_assert(sizeof(Vec4f) == 16, "Vec4f is four floats");
static_assert(sizeof(Vec3d) == 24, "Vec3d is three doubles");

// (0, 1, 0), built on first use.
const Vec3f& upVector();

// out may be a or b.
inline Vec3f& cross(Vec3f& out, const Vec3f& a, const Vec3f& b) {
  const float x = a.y * b.z - a.z * b.y;
  const float y = a.z * b.x - a.x * b.z;
  const float z = a.x * b.y - a.y * b.x;
  out.x = x;
  out.y = y;
  out.z = z;
  return out;
}

// For callers that know x is above zero; 0 gives infinity.
inline float invSqrtUnchecked(float x) { return 1.0f / std::sqrt(x); }
// Answering 0 for 0 lets a zero-length vector scale to zero instead of NaN.
inline float invSqrt(float x) { return x == 0.0f ? 0.0f : 1.0f / std::sqrt(x); }

inline bool equalWithin(const Vec3f& a, const Vec3f& b, float tolerance) {
  return !(tolerance - std::fabs(a.x - b.x) < 0.0f) && !(tolerance - std::fabs(a.y - b.y) < 0.0f) &&
         !(tolerance - std::fabs(a.z - b.z) < 0.0f);
}

// The general template has no body here, so a type other than float needs its own specialisation.
template <typename T>
inline T clamp(T v, T lo, T hi);
template <>
inline float clamp<float>(float v, float lo, float hi) {
  // lo is tested first, so it wins for a low v even when lo exceeds hi. A NaN v fails both tests
  // and becomes hi.
  if (v < lo) return lo;
  return v < hi ? v : hi;
}

inline void Vec3f::clamp(float lo, float hi) {
  // The :: is needed because the member clamp hides the free template inside Vec3f.
  x = ::clamp<float>(x, lo, hi);
  y = ::clamp<float>(y, lo, hi);
  z = ::clamp<float>(z, lo, hi);
}

template <typename T>
inline T min(T a, T b);
template <>
inline float min<float>(float a, float b) {
  // Ties and NaN operands select b, so swapping the arguments can change the result.
  return a < b ? a : b;
}
template <>
inline unsigned int min<unsigned int>(unsigned int a, unsigned int b) {
  return a < b ? a : b;
}

inline float maxf(float a, float b) { return b < a ? a : b; }

struct Box2f {
  float minX, minY, maxX, maxY;

  static void extendByPoint(Box2f& box, const Vec2f& p) {
    // Min and max are tested independently, so a box started inverted (min at +infinity, max at
    // -infinity) collapses onto its first point: (3, 4) becomes both corners.
    if (p.x < box.minX) box.minX = p.x;
    if (p.y < box.minY) box.minY = p.y;
    if (p.x > box.maxX) box.maxX = p.x;
    if (p.y > box.maxY) box.maxY = p.y;
  }
};
