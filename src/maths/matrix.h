// 4x4 and 3x3 matrices in the row-vector convention: p' = (p, 1) x M, rows
// 0-2 the linear part, row 3 the translation; a x b applies a, then b.
#pragma once

#include "maths/bounds.h"
#include "maths/simd.h"
#include "maths/vec.h"

struct Quat4f;
struct Matrix3;

struct Matrix4 {
  // Kind bits: a set bit means that part may differ from the identity.
  // Kind 0 is exactly the identity; below 2 translation only; below 4
  // rigid; below 32 affine; else general.
  enum : u32 {
    TRANSLATION = 1,
    ROTATION = 2,
    UNIFORM_SCALE = 4,
    NON_UNIFORM_SCALE = 8,
    PROJECTIVE = 32,
  };

  u32 kind;
  float m[4][4];

  static Matrix4& setIdentity(Matrix4& m);
  static Matrix4& copy(Matrix4& out, const Matrix4& in);
  static void setTranslation(Matrix4& m, const Vec3f& v);
  static void setRotation(Matrix4& m, const Matrix3& m3);
  static void setRotationFromQuat(Matrix4& m, const Quat4f& u);
  static void setRotationAxisAngle(Matrix4& m, const Vec3f& axis, float angle);
  static void setLookAt(Matrix4& m, const Vec3f& direction, const Vec3f& up);
  static void clearRotation(Matrix4& m);
  // m = diag(s) x m.
  static void preScale(Matrix4& m, const Vec3f& s);
  static void add(Matrix4& out, const Matrix4& a, const Matrix4& b);
  static void subtract(Matrix4& out, const Matrix4& a, const Matrix4& b);
  static void snapToIdentity(Matrix4& m, float tolerance);

  // out may be a or b.
  static Matrix4& multiply(Matrix4& out, const Matrix4& a, const Matrix4& b);
  // out = a x inverse(b); out may be a or b. False (out unchanged) when b
  // has no inverse.
  static bool multiplyByInverse(Matrix4& out, const Matrix4& a, const Matrix4& b);
  // False (out unchanged) when in has no inverse; out may be in.
  static bool invert(Matrix4& out, const Matrix4& in);
  static void invertRigid(Matrix4& out, const Matrix4& in);
  static bool invertAffine(Matrix4& out, const Matrix4& in);
  static bool invertGeneral(Matrix4& out, const Matrix4& in);
  static float normSquared(const Matrix4& m);

  // Outputs may not alias inputs. The inverse transforms of a matrix with
  // no inverse pass the value through unchanged.
  static Vec3f& transformPoint(Vec3f& out, const Vec3f& p, const Matrix4& m);
  static Vec3f& inverseTransformPoint(Vec3f& out, const Vec3f& p, const Matrix4& m);
  static Vec3f& rotateVector(Vec3f& out, const Vec3f& v, const Matrix4& m);
  static Vec3f& inverseRotateVector(Vec3f& out, const Vec3f& v, const Matrix4& m);
};

static_assert(sizeof(Matrix4) == 68, "kind word and sixteen floats");

// Rows 0-3, columns 0-2, whatever the kind: no projective divide.
inline Vec3f& Matrix4::transformPoint(Vec3f& out, const Vec3f& p, const Matrix4& m) {
  using namespace MathsSimd;
  const F4 r = splat(p.x) * load(m.m[0]) + splat(p.y) * load(m.m[1]) + splat(p.z) * load(m.m[2]) +
               load(m.m[3]);
  out.x = r[0];
  out.y = r[1];
  out.z = r[2];
  return out;
}

inline Vec3f& Matrix4::rotateVector(Vec3f& out, const Vec3f& v, const Matrix4& m) {
  const float x = v.x, y = v.y, z = v.z;
  out.x = x * m.m[0][0] + y * m.m[1][0] + z * m.m[2][0];
  out.y = x * m.m[0][1] + y * m.m[1][1] + z * m.m[2][1];
  out.z = x * m.m[0][2] + y * m.m[1][2] + z * m.m[2][2];
  return out;
}

struct Matrix3 {
  float m[3][3];

  static void fromMatrix4(Matrix3& out, const Matrix4& m);
  static void setIdentity(Matrix3& m);
  static void negate(Matrix3& m);
  static void add(Matrix3& out, const Matrix3& a, const Matrix3& b);
  static void subtract(Matrix3& out, const Matrix3& a, const Matrix3& b);
  static void setLookAt(Matrix3& m, const Vec3f& direction, const Vec3f& up);
  // The axis is used as given.
  static void setAxisAngle(Matrix3& m, const Vec3f& axis, float angle);
  static void setFromQuat(Matrix3& m, const Quat4f& u);
  // False (out unchanged) when the determinant is 0.
  static bool invert(Matrix3& out, const Matrix3& in);
};

static_assert(sizeof(Matrix3) == 36, "nine floats");
