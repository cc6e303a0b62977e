/*
 * Turns and blends vectors and lays out rings of ray directions. Rotations go through a quaternion
 * made into a matrix, whose rows are dotted with the vector. A ConeRing is only sized when
 * constructed; orient has to run before its directions are read, and again when the pose changes.
 */
#include "demo/vecmath.h"

#include <cmath>

#include "maths/matrix.h"

namespace {

const float kHalfTurn = 3.1415925f;

Vec3f cross(const Vec3f& a, const Vec3f& b) {
  return Vec3f{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

// Each row of the matrix dotted with the vector.
Vec3f rowsTimes(const Matrix3& m, const Vec3f& v) {
  return Vec3f{m.m[0][0] * v.x + m.m[0][1] * v.y + m.m[0][2] * v.z,
               m.m[1][0] * v.x + m.m[1][1] * v.y + m.m[1][2] * v.z,
               m.m[2][0] * v.x + m.m[2][1] * v.y + m.m[2][2] * v.z};
}

Vec3f turnedAbout(const Vec3f& axis, float angle, const Vec3f& v) {
  Quat4f q;
  Quat4f::setAxisAngle(q, axis, angle);
  Matrix3 m;
  Quat4f::toMatrix3(m, q);
  return rowsTimes(m, v);
}

}  // namespace

// t is not limited to 0 to 1; values outside carry on along the line.
Vec3f lerp(const Vec3f& a, const Vec3f& b, float t) {
  return Vec3f{a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t, a.z + (b.z - a.z) * t};
}

Quat4f rotationBetween(const Vec3f& a, const Vec3f& b) {
  const Vec3f axis = cross(a, b);
  const float dot = Vec3f::dot(a, b);
  Quat4f q;
  if (axis.x == 0.0f && axis.y == 0.0f && axis.z == 0.0f) {
    // A zero vector also ends up here, with dot 0, and gets the identity, so its length is not
    // divided by below.
    if (dot >= 0.0f) {
      Quat4f::setIdentity(q);
      return q;
    }
    Vec3f perpendicular;
    if (a.y == 0.0f && a.z == 0.0f) {
      perpendicular = Vec3f{0.0f, 0.0f, 1.0f};
    } else if (a.y == 0.0f) {
      perpendicular = Vec3f{0.0f, 1.0f, 0.0f};
    } else {
      // This axis is square to a and of unit length: for a = (0, 3, 4), r is 4/3 and k is 0.6,
      // giving (0, -0.8, 0.6), and 3 * -0.8 + 4 * 0.6 = 0.
      const float r = a.z / a.y;
      const float k = 1.0f / std::sqrt(1.0f + r * r);
      perpendicular = Vec3f{0.0f, -k * r, k};
    }
    Quat4f::setAxisAngle(q, perpendicular, kHalfTurn);
    return q;
  }
  const float lengths = std::sqrt(Vec3f::dot(a, a)) * std::sqrt(Vec3f::dot(b, b));
  float c = dot / lengths;
  // Rounding can push the cosine just past 1, where acos has no answer.
  c = c < -1.0f ? -1.0f : (c > 1.0f ? 1.0f : c);
  const float s = invSqrt(Vec3f::dot(axis, axis));
  Quat4f::setAxisAngle(q, Vec3f{axis.x * s, axis.y * s, axis.z * s}, std::acos(c));
  return q;
}

ConeRing::ConeRing(u32 count, float angle, float length) : m_angle(angle), m_length(length) {
  // Without memory the ring has no direction to orient; a refusal ends the
  // run after this frame.
  (void)m_directions.resize(count);
}

void ConeRing::orient(const Quat4f& r) {
  const float x = r.x, y = r.y, z = r.z, w = r.w;
  const Vec3f axis{2.0f * (x * z + w * y), 2.0f * (y * z - w * x), 1.0f - 2.0f * (x * x + y * y)};
  const Vec3f up{2.0f * (x * y - w * z), 1.0f - 2.0f * (x * x + z * z), 2.0f * (y * z + w * x)};
  const Vec3f side = cross(axis, up);
  // Leans half the angle off the axis; the others are this one spun about the axis, 120 degrees
  // apart for three.
  const Vec3f first = turnedAbout(side, m_angle * 0.5f, axis);
  const u32 count = m_directions.count();
  if (count == 0) return;
  const float step = 6.283185f / (float)count;
  float a = 0.0f;
  for (u32 i = 0; i < count; ++i) {
    m_directions[i] = turnedAbout(axis, a, first);
    a += step;
  }
}
