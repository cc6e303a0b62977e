// Rotation quaternions: (x, y, z) the vector part, w the scalar part.
#pragma once

#include "maths/matrix.h"
#include "maths/vec.h"

struct Quat4f {
  float x, y, z, w;

  static void setIdentity(Quat4f& u);
  static void scale(Quat4f& u, float s);
  static Quat4f& conjugate(Quat4f& out, const Quat4f& u);
  // out may be a or b.
  static Quat4f& multiply(Quat4f& out, const Quat4f& a, const Quat4f& b);
  // u = u x r.
  static void postMultiply(Quat4f& u, const Quat4f& r);
  // u = r x u.
  static void preMultiply(Quat4f& u, const Quat4f& r);
  // The axis is used as given.
  static void setAxisAngle(Quat4f& u, const Vec3f& axis, float angle);
  static void rotateAxisAngle(Quat4f& u, const Vec3f& axis, float angle);
  static void setRotationVector(Quat4f& u, const Vec3f& v);
  static void setLookAt(Quat4f& u, const Vec3f& direction, const Vec3f& up);
  static void fromMatrix3(Quat4f& u, const Matrix3& m, bool normalise);
  static void fromMatrix4(Quat4f& u, const Matrix4& m, bool normalise);
  static void toMatrix3(Matrix3& m, const Quat4f& u) { Matrix3::setFromQuat(m, u); }
  static Quat4f& lerp(Quat4f& out, const Quat4f& a, const Quat4f& b, float t);
  static Quat4f& slerp(Quat4f& out, const Quat4f& a, const Quat4f& b, float t);
  static bool nearlyEqual(const Quat4f& a, const Quat4f& b, float tolerance);
};

static_assert(sizeof(Quat4f) == 16, "four floats");
