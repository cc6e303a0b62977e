/*
 * Composes, converts and interpolates quaternions. setLookAt and fromMatrix4 build a Matrix3 and
 * hand it to fromMatrix3, while nearlyEqual goes the other way and compares matrices. Unit length
 * is neither checked nor restored, so callers that chain operations must manage drift.
 */
#include "maths/quat.h"

#include <cmath>

void Quat4f::setIdentity(Quat4f& u) { u = Quat4f{0.0f, 0.0f, 0.0f, 1.0f}; }

void Quat4f::scale(Quat4f& u, float s) {
  u.x *= s;
  u.y *= s;
  u.z *= s;
  u.w *= s;
}

// Equals the inverse only for a unit quaternion, since the length is not divided out.
Quat4f& Quat4f::conjugate(Quat4f& out, const Quat4f& u) {
  out = Quat4f{-u.x, -u.y, -u.z, u.w};
  return out;
}

Quat4f& Quat4f::multiply(Quat4f& out, const Quat4f& a, const Quat4f& b) {
  // Built in locals, so out may be a or b after all.
  const float w = a.w * b.w - (a.x * b.x + a.y * b.y + a.z * b.z);
  const float x = a.w * b.x + b.w * a.x + (a.y * b.z - a.z * b.y);
  const float y = a.w * b.y + b.w * a.y + (a.z * b.x - a.x * b.z);
  const float z = a.w * b.z + b.w * a.z + (a.x * b.y - a.y * b.x);
  out = Quat4f{x, y, z, w};
  return out;
}

void Quat4f::postMultiply(Quat4f& u, const Quat4f& r) {
  const Quat4f copy = u;
  multiply(u, copy, r);
}

void Quat4f::preMultiply(Quat4f& u, const Quat4f& r) {
  const Quat4f copy = u;
  multiply(u, r, copy);
}

void Quat4f::setAxisAngle(Quat4f& u, const Vec3f& axis, float angle) {
  const float s = std::sin(angle / 2.0f);
  u = Quat4f{axis.x * s, axis.y * s, axis.z * s, std::cos(angle / 2.0f)};
}

void Quat4f::rotateAxisAngle(Quat4f& u, const Vec3f& axis, float angle) {
  Quat4f r;
  setAxisAngle(r, axis, angle);
  postMultiply(u, r);
}

void Quat4f::setRotationVector(Quat4f& u, const Vec3f& v) {
  const float angle = std::sqrt(Vec3f::dot(v, v));
  // Besides treating tiny turns as none, this keeps the division by angle below away from zero.
  if (std::fabs(angle) < 0.001f) {
    setIdentity(u);
    return;
  }
  // Dividing by angle makes v a unit axis: v = (0, 0, 1.5708) gives s = 0.4502, so z and w are
  // both 0.7071.
  const float s = std::sin(angle / 2.0f) / angle;
  u = Quat4f{v.x * s, v.y * s, v.z * s, std::cos(angle / 2.0f)};
}

void Quat4f::setLookAt(Quat4f& u, const Vec3f& direction, const Vec3f& up) {
  Matrix3 m;
  Matrix3::setLookAt(m, direction, up);
  fromMatrix3(u, m, false);
}

void Quat4f::fromMatrix3(Quat4f& u, const Matrix3& m3, bool normalise) {
  const float(*m)[3] = m3.m;
  float s = 1.0f;
  if (normalise) {
    // Only row 0 is measured, so this removes a uniform scale and needs a non-zero row 0.
    s = 1.0f / std::sqrt(m[0][0] * m[0][0] + m[0][1] * m[0][1] + m[0][2] * m[0][2]);
  }
  const float trace = m[0][0] + m[1][1] + m[2][2];
  // For a rotation the trace is 4w^2 - 1, so r is 2|w| and a positive trace keeps it above 1. The
  // identity has trace 3: r = 2, w = 1.
  if (trace > 0.0f) {
    const float r = std::sqrt(trace * s + 1.0f);
    const float f = 0.5f / r;
    u.w = r / 2.0f;
    u.x = (m[1][2] - m[2][1]) * f * s;
    u.y = (m[2][0] - m[0][2]) * f * s;
    u.z = (m[0][1] - m[1][0]) * f * s;
    return;
  }
  static const int next[3] = {1, 2, 0};
  // Solving for the largest diagonal entry first keeps the divisor r large. A half turn about x,
  // diag(1, -1, -1), picks i = 0: r = 2, x = 1, w = 0.
  int i = m[0][0] < m[1][1] ? 1 : 0;
  if (m[i][i] < m[2][2]) i = 2;
  const int j = next[i];
  const int k = next[j];
  const float r = std::sqrt((m[i][i] - (m[j][j] + m[k][k])) * s + 1.0f);
  float q[3];
  q[i] = r / 2.0f;
  const float f = r == 0.0f ? 0.0f : 0.5f / r;
  u.w = (m[j][k] - m[k][j]) * s * f;
  q[j] = (m[i][j] + m[j][i]) * f * s;
  q[k] = (m[i][k] + m[k][i]) * f * s;
  u.x = q[0];
  u.y = q[1];
  u.z = q[2];
}

void Quat4f::fromMatrix4(Quat4f& u, const Matrix4& m, bool normalise) {
  Matrix3 m3;
  Matrix3::fromMatrix4(m3, m);
  fromMatrix3(u, m3, normalise);
}

Quat4f& Quat4f::lerp(Quat4f& out, const Quat4f& a, const Quat4f& b, float t) {
  const float dot = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
  // u and -u are the same rotation, so a negative dot flips b to take the shorter way round.
  const float t2 = dot < 0.0f ? -std::fabs(t) : std::fabs(t);
  const float t1 = 1.0f - t;
  out = Quat4f{t1 * a.x + t2 * b.x, t1 * a.y + t2 * b.y, t1 * a.z + t2 * b.z, t1 * a.w + t2 * b.w};
  return out;
}

Quat4f& Quat4f::slerp(Quat4f& out, const Quat4f& a, const Quat4f& b, float t) {
  if (t < 0.001f) {
    out = a;
    return out;
  }
  if (1.0f - t < 0.001f) {
    out = b;
    return out;
  }
  float c = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
  Quat4f bb = b;
  if (c < 0.0f) {
    c = -c;
    bb = Quat4f{-b.x, -b.y, -b.z, -b.w};
  }
  // This is the sine of the angle between a and b; fabs covers c rounding to just above 1.
  const float s = std::sqrt(std::fabs(1.0f - c * c));
  if (s < 0.001f) {
    out = a;
    return out;
  }
  const float angle = std::atan2(s, c);
  const float fa = std::sin((1.0f - t) * angle) / s;
  const float fb = std::sin(t * angle) / s;
  out = Quat4f{fa * a.x + fb * bb.x, fa * a.y + fb * bb.y, fa * a.z + fb * bb.z,
               fa * a.w + fb * bb.w};
  return out;
}

bool Quat4f::nearlyEqual(const Quat4f& a, const Quat4f& b, float tolerance) {
  Matrix3 ma, mb;
  Matrix3::setFromQuat(ma, a);
  Matrix3::setFromQuat(mb, b);
  const float half = tolerance / 2.0f;
  const float d2 = ma.m[2][0] * mb.m[2][0] + ma.m[2][1] * mb.m[2][1] + ma.m[2][2] * mb.m[2][2];
  // Rows 2 and 1 suffice, as they fix row 0 of a rotation. The tolerance bounds 1 - cos: 0.02
  // accepts rows up to about 8 degrees apart. The negated test makes NaN unequal.
  if (!(std::fabs(1.0f - d2) < half)) return false;
  const float d1 = ma.m[1][0] * mb.m[1][0] + ma.m[1][1] * mb.m[1][1] + ma.m[1][2] * mb.m[1][2];
  return std::fabs(1.0f - d1) < half;
}
