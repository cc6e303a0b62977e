/*
 * Builds, combines and inverts transforms for row vectors, with the translation in row 3. Each
 * Matrix4 carries kind, a bit mask of what its elements may contain, and multiply, invert and the
 * inverse transforms choose their route by it alone, without looking at the elements. Kind 0 is
 * the identity, below 2 a translation, below 4 a rigid transform and below 32 an affine one. A
 * setter must therefore update kind along with the elements: a bit too many costs speed, but a
 * missing one gives wrong results. Matrix3 has no kind and shares the row builders and the
 * cofactor code.
 */
#include "maths/matrix.h"

#include <cmath>
#include <cstring>

#include "maths/quat.h"
#include "maths/simd.h"
#include "utils/log.h"

namespace {

// Row 3, column 3 and kind are left alone, so the caller has to update kind.
void setRows3(Matrix4& m, const float r[3][3]) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m.m[i][j] = r[i][j];
}

// Expects a unit quaternion and does not normalise. With z = w = 0.7071, a quarter turn about z,
// r[0][0] is 1 - 2 x 0.5 = 0 and r[0][1] is 2 x 0.5 = 1, so the x axis turns to y.
void quatRows(float r[3][3], const Quat4f& u) {
  const float x = u.x, y = u.y, z = u.z, w = u.w;
  r[0][0] = 1.0f - 2.0f * (y * y + z * z);
  r[0][1] = 2.0f * (x * y + w * z);
  r[0][2] = 2.0f * (x * z - w * y);
  r[1][0] = 2.0f * (x * y - w * z);
  r[1][1] = 1.0f - 2.0f * (x * x + z * z);
  r[1][2] = 2.0f * (y * z + w * x);
  r[2][0] = 2.0f * (x * z + w * y);
  r[2][1] = 2.0f * (y * z - w * x);
  r[2][2] = 1.0f - 2.0f * (x * x + y * y);
}

// Expects a unit axis and an angle in radians. It turns the same way as quatRows: about z by a
// quarter turn, c = 0 and s = 1 put 1 in r[0][1], taking x to y.
void axisAngleRows(float r[3][3], const Vec3f& a, float angle) {
  const float c = std::cos(angle), s = std::sin(angle), t = 1.0f - c;
  r[0][0] = t * a.x * a.x + c;
  r[0][1] = t * a.x * a.y + s * a.z;
  r[0][2] = t * a.x * a.z - s * a.y;
  r[1][0] = t * a.x * a.y - s * a.z;
  r[1][1] = t * a.y * a.y + c;
  r[1][2] = t * a.y * a.z + s * a.x;
  r[2][0] = t * a.x * a.z + s * a.y;
  r[2][1] = t * a.y * a.z - s * a.x;
  r[2][2] = t * a.z * a.z + c;
}

// Row 2 is the unit direction, row 1 is up made perpendicular to it, and row 0 completes the
// frame. Direction must not be zero and up must not be parallel to it, or there is no length to
// normalise by.
void lookAtRows(float r[3][3], const Vec3f& direction, const Vec3f& up) {
  const float ds = invSqrt(Vec3f::dot(direction, direction));
  const Vec3f row2{direction.x * ds, direction.y * ds, direction.z * ds};
  const float along = Vec3f::dot(up, row2);
  // Removes the part of up that lies along row 2. For direction (0, 0, 2) and up (0, 1, 1), along
  // is 1 and (0, 1, 0) remains.
  Vec3f row1{up.x - along * row2.x, up.y - along * row2.y, up.z - along * row2.z};
  const float us = invSqrt(Vec3f::dot(row1, row1));
  row1 = Vec3f{row1.x * us, row1.y * us, row1.z * us};
  Vec3f row0;
  cross(row0, row1, row2);
  r[0][0] = row0.x, r[0][1] = row0.y, r[0][2] = row0.z;
  r[1][0] = row1.x, r[1][1] = row1.y, r[1][2] = row1.z;
  r[2][0] = row2.x, r[2][1] = row2.y, r[2][2] = row2.z;
}

// Inverts a 3x3 block by cofactors; det expanded along column 0.
float adjugate3(float adj[3][3], const float a[3][3]) {
  // The cofactors are stored already transposed and not yet divided; callers multiply by 1 / det.
  // A diagonal of 2, 3, 4 gives 12, 8, 6 and det 24, hence 1/2, 1/3, 1/4.
  adj[0][0] = a[1][1] * a[2][2] - a[1][2] * a[2][1];
  adj[0][1] = a[0][2] * a[2][1] - a[0][1] * a[2][2];
  adj[0][2] = a[0][1] * a[1][2] - a[0][2] * a[1][1];
  adj[1][0] = a[1][2] * a[2][0] - a[1][0] * a[2][2];
  adj[1][1] = a[0][0] * a[2][2] - a[0][2] * a[2][0];
  adj[1][2] = a[0][2] * a[1][0] - a[0][0] * a[1][2];
  adj[2][0] = a[1][0] * a[2][1] - a[1][1] * a[2][0];
  adj[2][1] = a[0][1] * a[2][0] - a[0][0] * a[2][1];
  adj[2][2] = a[0][0] * a[1][1] - a[0][1] * a[1][0];
  return a[0][0] * adj[0][0] + a[1][0] * adj[0][1] + a[2][0] * adj[0][2];
}

void setColumn3Affine(Matrix4& m) {
  m.m[0][3] = 0.0f;
  m.m[1][3] = 0.0f;
  m.m[2][3] = 0.0f;
  m.m[3][3] = 1.0f;
}

using MathsSimd::F4;
using MathsSimd::load;
using MathsSimd::splat;
using MathsSimd::store;

// Row r of a times b's rows, all four columns.
inline F4 rowTimes4(const float* r, F4 b0, F4 b1, F4 b2, F4 b3) {
  // A product row is the sum of b's rows weighted by the entries of r, which yields four columns
  // at once.
  return splat(r[0]) * b0 + splat(r[1]) * b1 + splat(r[2]) * b2 + splat(r[3]) * b3;
}
inline F4 rowTimes3(const float* r, F4 b0, F4 b1, F4 b2) {
  // Leaves out the fourth term, for rows with 0 in column 3. For row 3, where that entry is 1, the
  // callers add b3 themselves.
  return splat(r[0]) * b0 + splat(r[1]) * b1 + splat(r[2]) * b2;
}

// The product without kind shortcuts, into out (which must differ from a, b).
void fullProduct(Matrix4& out, const Matrix4& a, const Matrix4& b) {
  const F4 b0 = load(b.m[0]), b1 = load(b.m[1]), b2 = load(b.m[2]), b3 = load(b.m[3]);
  store(out.m[0], rowTimes4(a.m[0], b0, b1, b2, b3));
  store(out.m[1], rowTimes4(a.m[1], b0, b1, b2, b3));
  store(out.m[2], rowTimes4(a.m[2], b0, b1, b2, b3));
  store(out.m[3], rowTimes4(a.m[3], b0, b1, b2, b3));
}

void affineProduct(Matrix4& out, const Matrix4& a, const Matrix4& b) {
  const F4 b0 = load(b.m[0]), b1 = load(b.m[1]), b2 = load(b.m[2]), b3 = load(b.m[3]);
  store(out.m[0], rowTimes3(a.m[0], b0, b1, b2));
  store(out.m[1], rowTimes3(a.m[1], b0, b1, b2));
  store(out.m[2], rowTimes3(a.m[2], b0, b1, b2));
  store(out.m[3], rowTimes3(a.m[3], b0, b1, b2) + b3);
  setColumn3Affine(out);
}

// Takes the cheapest route that the two kinds allow. Writing out.kind and the rows would spoil the
// inputs if out were a or b, so multiply passes a temporary in that case.
void productInto(Matrix4& out, const Matrix4& a, const Matrix4& b) {
  out.kind = a.kind | b.kind;
  if (a.kind < 2) {
    const F4 b0 = load(b.m[0]), b1 = load(b.m[1]), b2 = load(b.m[2]), b3 = load(b.m[3]);
    // When a only translates, its upper rows are the identity's, so b's rows pass through
    // unchanged and only row 3 needs work. This holds for a projective b too.
    store(out.m[0], b0);
    store(out.m[1], b1);
    store(out.m[2], b2);
    store(out.m[3], rowTimes3(a.m[3], b0, b1, b2) + b3);
  } else if (b.kind < 2) {
    // When b only translates, each row of a gains the translation times its own column 3 entry. In
    // an affine a that entry is 0 except in row 3, where (1, 2, 3, 1) moved by (10, 0, 0) becomes
    // (11, 2, 3, 1).
    const F4 t = F4{b.m[3][0], b.m[3][1], b.m[3][2], 0.0f};
    for (int i = 0; i < 4; ++i) {
      store(out.m[i], load(a.m[i]) + splat(a.m[i][3]) * t);
      out.m[i][3] = a.m[i][3];
    }
  } else if ((out.kind & Matrix4::PROJECTIVE) == 0) {
    affineProduct(out, a, b);
  } else {
    fullProduct(out, a, b);
  }
}

}  // namespace

// ---------------------------------------------------------------- Matrix4

Matrix4& Matrix4::setIdentity(Matrix4& m) {
  m.kind = 0;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) m.m[i][j] = i == j ? 1.0f : 0.0f;
  return m;
}

Matrix4& Matrix4::copy(Matrix4& out, const Matrix4& in) {
  if (&out != &in) std::memcpy(&out, &in, sizeof(Matrix4));
  return out;
}

void Matrix4::setTranslation(Matrix4& m, const Vec3f& v) {
  m.m[3][0] = v.x;
  m.m[3][1] = v.y;
  m.m[3][2] = v.z;
  // The bit is set even for a zero vector, which costs a shortcut but stays correct.
  m.kind |= TRANSLATION;
}

void Matrix4::setRotation(Matrix4& m, const Matrix3& m3) {
  setRows3(m, m3.m);
  // The scale bits are kept as they were. If none is set, m3 must be a pure rotation, because the
  // inversions will then use its transpose.
  m.kind |= ROTATION;
}

void Matrix4::setRotationFromQuat(Matrix4& m, const Quat4f& u) {
  float r[3][3];
  // u must have unit length, as quatRows does not normalise it.
  quatRows(r, u);
  setRows3(m, r);
  m.kind |= ROTATION;
}

void Matrix4::setRotationAxisAngle(Matrix4& m, const Vec3f& axis, float angle) {
  const float s = invSqrt(Vec3f::dot(axis, axis));
  const Vec3f a{axis.x * s, axis.y * s, axis.z * s};
  float r[3][3];
  axisAngleRows(r, a, angle);
  setRows3(m, r);
  // The new rows replace any earlier scale, so its bits can go and the rigid shortcuts apply
  // again.
  m.kind = (m.kind & ~(u32)(UNIFORM_SCALE | NON_UNIFORM_SCALE)) | ROTATION;
}

void Matrix4::setLookAt(Matrix4& m, const Vec3f& direction, const Vec3f& up) {
  float r[3][3];
  lookAtRows(r, direction, up);
  setRows3(m, r);
  m.kind = (m.kind & ~(u32)(UNIFORM_SCALE | NON_UNIFORM_SCALE)) | ROTATION;
}

void Matrix4::clearRotation(Matrix4& m) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m.m[i][j] = i == j ? 1.0f : 0.0f;
  m.kind &= ~(u32)ROTATION;
}

void Matrix4::preScale(Matrix4& m, const Vec3f& s) {
  // Factors that differ pairwise by no more than 0.001 count as uniform, and s.x then stands for
  // all three: (2, 2.0005, 2) scales by 2 throughout.
  const bool uniform = !(0.001f - std::fabs(s.x - s.y) < 0.0f) &&
                       !(0.001f - std::fabs(s.x - s.z) < 0.0f) &&
                       !(0.001f - std::fabs(s.z - s.y) < 0.0f);
  const float f[3] = {s.x, uniform ? s.x : s.y, uniform ? s.x : s.z};
  // Scaling rows 0 to 2 applies the scale before the existing transform, so the translation in row
  // 3 keeps its size.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 4; ++j) m.m[i][j] *= f[i];
  if (uniform) {
    m.kind = (m.kind & ~(u32)NON_UNIFORM_SCALE) | UNIFORM_SCALE;
  } else {
    m.kind = (m.kind & ~(u32)UNIFORM_SCALE) | NON_UNIFORM_SCALE;
  }
}

void Matrix4::add(Matrix4& out, const Matrix4& a, const Matrix4& b) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 3; ++j) out.m[i][j] = a.m[i][j] + b.m[i][j];
  out.kind = a.kind | b.kind;
}

void Matrix4::subtract(Matrix4& out, const Matrix4& a, const Matrix4& b) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 3; ++j) out.m[i][j] = a.m[i][j] - b.m[i][j];
  out.kind = a.kind | b.kind;
}

void Matrix4::snapToIdentity(Matrix4& m, float tolerance) {
  Matrix4 identity, difference;
  setIdentity(identity);
  // Gives difference a valid column 3, which subtract leaves alone.
  setIdentity(difference);
  subtract(difference, identity, m);
  // Compares squares to avoid a root. With tolerance 0.01, a single entry off by 0.005 gives
  // 0.000025 < 0.0001 and snaps. A snapped matrix has kind 0, so later products become plain
  // copies.
  if (normSquared(difference) < tolerance * tolerance) setIdentity(m);
}

Matrix4& Matrix4::multiply(Matrix4& out, const Matrix4& a, const Matrix4& b) {
  if (b.kind == 0) return copy(out, a);
  if (a.kind == 0) return copy(out, b);
  if (&out == &a || &out == &b) {
    Matrix4 t;
    productInto(t, a, b);
    return copy(out, t);
  }
  productInto(out, a, b);
  return out;
}

// Computes a times the inverse of b. A false return leaves out untouched.
bool Matrix4::multiplyByInverse(Matrix4& out, const Matrix4& a, const Matrix4& b) {
  if (b.kind == 0) {
    copy(out, a);
    return true;
  }
  // The rigid shortcut treats a as affine; a projective a takes the full road.
  if (b.kind < 4 && (a.kind & PROJECTIVE) == 0) {
    Matrix4 r;
    // a's 3x3 part times the transpose of b's.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        r.m[i][j] = a.m[i][0] * b.m[j][0] + a.m[i][1] * b.m[j][1] + a.m[i][2] * b.m[j][2];
    // Two pure rotations have no translation to carry over.
    if (a.kind == ROTATION && b.kind == ROTATION) {
      r.m[3][0] = r.m[3][1] = r.m[3][2] = 0.0f;
      r.kind = ROTATION;
    } else {
      // The inverse of b undoes its translation first and its rotation second, so the difference
      // of the translations is what gets turned by the transpose.
      const float d0 = a.m[3][0] - b.m[3][0], d1 = a.m[3][1] - b.m[3][1],
                  d2 = a.m[3][2] - b.m[3][2];
      for (int j = 0; j < 3; ++j) r.m[3][j] = d0 * b.m[j][0] + d1 * b.m[j][1] + d2 * b.m[j][2];
      r.kind = a.kind | b.kind;
    }
    setColumn3Affine(r);
    copy(out, r);
    return true;
  }
  Matrix4 inverse;
  if (b.kind < 4) {
    // Reached with a projective a only, since other cases with a rigid b have returned above.
    invertRigid(inverse, b);
  } else if (!(b.kind < 32 ? invertAffine(inverse, b) : invertGeneral(inverse, b))) {
    return false;
  }
  multiply(out, a, inverse);
  return true;
}

bool Matrix4::invert(Matrix4& out, const Matrix4& in) {
  if (&out == &in) {
    // The inversions read in while writing out: go through a copy.
    Matrix4 t;
    // On failure only t has been involved, so the caller's matrix survives.
    if (!invert(t, in)) return false;
    copy(out, t);
    return true;
  }
  if (in.kind == 0) {
    setIdentity(out);
    return true;
  }
  if (in.kind < 4) {
    invertRigid(out, in);
    return true;
  }
  if (in.kind < 32) return invertAffine(out, in);
  return invertGeneral(out, in);
}

// Needs orthonormal upper rows, whose inverse is their transpose, and an out that is not in. The
// new translation is the old one turned back and negated: (5, 0, 0) without rotation becomes (-5,
// 0, 0).
void Matrix4::invertRigid(Matrix4& out, const Matrix4& in) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) out.m[i][j] = in.m[j][i];
    out.m[i][3] = 0.0f;
  }
  const float t0 = in.m[3][0], t1 = in.m[3][1], t2 = in.m[3][2];
  for (int j = 0; j < 3; ++j) out.m[3][j] = -(t0 * in.m[j][0] + t1 * in.m[j][1] + t2 * in.m[j][2]);
  out.m[3][3] = 1.0f;
  out.kind = in.kind & ~(u32)(UNIFORM_SCALE | NON_UNIFORM_SCALE | PROJECTIVE);
}

bool Matrix4::invertAffine(Matrix4& out, const Matrix4& in) {
  float a[3][3], adj[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) a[i][j] = in.m[i][j];
  const float det = adjugate3(adj, a);
  // A singular matrix has no inverse: leave out as it was.
  if (det == 0.0f) return false;
  const float inv = 1.0f / det;
  if (std::fabs(inv) < 1e-10f) {
    setIdentity(out);
    return true;
  }
  float r[3][3];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r[i][j] = adj[i][j] * inv;
  const float t0 = in.m[3][0], t1 = in.m[3][1], t2 = in.m[3][2];
  setRows3(out, r);
  // The old translation passes through the inverted block and is negated. With scale 2 and
  // translation 6 on x, row 3 gets -(6 x 0.5) = -3, so x = 1 goes to 8 and back to 8 x 0.5 - 3 =
  // 1.
  for (int j = 0; j < 3; ++j) out.m[3][j] = -(t0 * r[0][j] + t1 * r[1][j] + t2 * r[2][j]);
  setColumn3Affine(out);
  out.kind = in.kind & ~(u32)PROJECTIVE;
  return true;
}

// Gauss-Jordan elimination: the row steps that turn a into the identity turn b from the identity
// into the inverse, so each step must be applied to both.
bool Matrix4::invertGeneral(Matrix4& out, const Matrix4& in) {
  float a[4][4], b[4][4];
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) {
      a[i][j] = in.m[i][j];
      b[i][j] = i == j ? 1.0f : 0.0f;
    }
  for (int c = 0; c < 4; ++c) {
    // Picks the largest entry in column c from the diagonal down, which avoids a zero or tiny
    // divisor whenever a better row exists.
    int p = c;
    for (int r = c + 1; r < 4; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
    for (int j = 0; j < 4; ++j) {
      float t = a[p][j];
      a[p][j] = a[c][j];
      a[c][j] = t;
      t = b[p][j];
      b[p][j] = b[c][j];
      b[c][j] = t;
    }
    const float pivot = a[c][c];
    // Zero here means that every candidate row had zero in this column, so the matrix is singular.
    // Nothing has been written to out yet.
    if (pivot == 0.0f) {
      const Utils::LogSite site = {nullptr, __LINE__, "matrix4", Utils::LOG_ERROR, -3};
      Utils::Log::writeNamedAt(site, "maths", "Can't invert matrix: in[%d][%d] == %f (== 0)", c, c,
                               (double)pivot);
      return false;
    }
    for (int j = 0; j < 4; ++j) b[c][j] /= pivot;
    // Divides by the saved pivot, as a[c][c] itself turns into 1 during this loop.
    for (int j = 0; j < 4; ++j) a[c][j] /= pivot;
    for (int r = 0; r < 4; ++r) {
      if (r == c) continue;
      // Saved first, because the second loop below clears a[r][c] while other columns still need
      // it.
      const float f = a[r][c];
      for (int j = 0; j < 4; ++j) b[r][j] -= f * b[c][j];
      for (int j = 0; j < 4; ++j) a[r][j] -= f * a[c][j];
    }
  }
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out.m[i][j] = b[i][j];
  out.kind = in.kind;
  return true;
}

float Matrix4::normSquared(const Matrix4& m) {
  float sum = 0.0f;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 3; ++j) sum += m.m[i][j] * m.m[i][j];
  return sum;
}

Vec3f& Matrix4::inverseTransformPoint(Vec3f& out, const Vec3f& p, const Matrix4& m) {
  if (m.kind == 0) {
    out = p;
    return out;
  }
  if (m.kind < 4) {
    // Undoes the translation, then takes dot products with the rows, which applies the transposed
    // rotation. With no rotation and translation (5, 0, 0), the point (7, 1, 0) gives (2, 1, 0).
    // The copy in d lets out be p.
    const Vec3f d{p.x - m.m[3][0], p.y - m.m[3][1], p.z - m.m[3][2]};
    out.x = d.x * m.m[0][0] + d.y * m.m[0][1] + d.z * m.m[0][2];
    out.y = d.x * m.m[1][0] + d.y * m.m[1][1] + d.z * m.m[1][2];
    out.z = d.x * m.m[2][0] + d.y * m.m[2][1] + d.z * m.m[2][2];
    return out;
  }
  Matrix4 inverse;
  if (!invert(inverse, m)) {
    // Without an inverse the point is passed through unchanged.
    out = p;
    return out;
  }
  return transformPoint(out, p, inverse);
}

Vec3f& Matrix4::inverseRotateVector(Vec3f& out, const Vec3f& v, const Matrix4& m) {
  if (m.kind == 0) {
    out = v;
    return out;
  }
  if (m.kind < 4) {
    // The copies let out be v. Row 3 is ignored, since a direction has no position.
    const float x = v.x, y = v.y, z = v.z;
    out.x = x * m.m[0][0] + y * m.m[0][1] + z * m.m[0][2];
    out.y = x * m.m[1][0] + y * m.m[1][1] + z * m.m[1][2];
    out.z = x * m.m[2][0] + y * m.m[2][1] + z * m.m[2][2];
    return out;
  }
  Matrix4 inverse;
  if (!invert(inverse, m)) {
    out = v;
    return out;
  }
  return rotateVector(out, v, inverse);
}

// ---------------------------------------------------------------- Matrix3

void Matrix3::fromMatrix4(Matrix3& out, const Matrix4& m) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out.m[i][j] = m.m[i][j];
}

void Matrix3::setIdentity(Matrix3& m) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m.m[i][j] = i == j ? 1.0f : 0.0f;
}

void Matrix3::negate(Matrix3& m) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) m.m[i][j] = -m.m[i][j];
}

void Matrix3::add(Matrix3& out, const Matrix3& a, const Matrix3& b) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out.m[i][j] = a.m[i][j] + b.m[i][j];
}

void Matrix3::subtract(Matrix3& out, const Matrix3& a, const Matrix3& b) {
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out.m[i][j] = a.m[i][j] - b.m[i][j];
}

void Matrix3::setLookAt(Matrix3& m, const Vec3f& direction, const Vec3f& up) {
  lookAtRows(m.m, direction, up);
}

void Matrix3::setAxisAngle(Matrix3& m, const Vec3f& axis, float angle) {
  // Unlike Matrix4::setRotationAxisAngle this does not normalise, so axis must already have unit
  // length.
  axisAngleRows(m.m, axis, angle);
}

void Matrix3::setFromQuat(Matrix3& m, const Quat4f& u) { quatRows(m.m, u); }

bool Matrix3::invert(Matrix3& out, const Matrix3& in) {
  float adj[3][3];
  // Everything needed from in is read here, before out is written, so both may be the same matrix.
  // A determinant of exactly 0 returns false with out untouched.
  const float det = adjugate3(adj, in.m);
  if (det == 0.0f) return false;
  const float inv = 1.0f / det;
  if (std::fabs(inv) < 0.0001f) {
    setIdentity(out);
    return true;
  }
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out.m[i][j] = adj[i][j] * inv;
  return true;
}
