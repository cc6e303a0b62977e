// Matrices and quaternions checked against Eigen in the row-vector
// convention (p' = p x M, so our matrix of a rotation is Eigen's transposed).
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "maths/matrix.h"
#include "maths/quat.h"
#include "maths/scalar.h"
#include "utils/log.h"
#include "support/logcapture.h"

namespace {

// Row-major storage gives Eigen the memory layout of the m[i][j] arrays. The Matrix3 tests depend
// on it, because they map the nine floats of a matrix in place as an EMat3, and a column-major
// type would read them transposed.
typedef Eigen::Matrix<float, 4, 4, Eigen::RowMajor> EMat4;
typedef Eigen::Matrix<float, 3, 3, Eigen::RowMajor> EMat3;

// An absolute bound in most checks. near4 uses it as a relative bound once the expected element
// exceeds 1.
const float kTolerance = 0.001f;

// Elements keep their indices, with no transpose, so a product here is compared with the Eigen
// product in the same operand order. A transpose is needed just where Eigen builds the rotation
// itself.
EMat4 toEigen(const Matrix4& m) {
  EMat4 e;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) e(i, j) = m.m[i][j];
  return e;
}

::testing::AssertionResult near4(const Matrix4& m, const EMat4& e, float tolerance = kTolerance) {
  // The allowed error grows with the expected value: an expected 20 may be off by 0.02, an
  // expected 0.1 by 0.001. The comparison is written as a negated <= so that a NaN element counts
  // as a mismatch. The first bad element ends the search.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      if (!(std::fabs(m.m[i][j] - e(i, j)) <= tolerance * std::max(1.0f, std::fabs(e(i, j)))))
        return ::testing::AssertionFailure()
               << "element [" << i << "][" << j << "] is " << m.m[i][j] << ", expected " << e(i, j);
  return ::testing::AssertionSuccess();
}

// Eigen's constructor takes w first, while Quat4f lists it last.
Eigen::Quaternionf toEigen(const Quat4f& u) { return Eigen::Quaternionf(u.w, u.x, u.y, u.z); }

// q and -q are the same rotation.
::testing::AssertionResult sameRotation(const Quat4f& u, const Eigen::Quaternionf& e) {
  // For unit quaternions the dot product is the cosine of half the angle between the two
  // rotations, so its magnitude is 1 when they agree. A bound of 0.001 lets the half angle reach
  // about 0.045 radians, roughly 5 degrees of rotation. Both inputs have to be unit length for
  // this to mean anything.
  const float dot = u.x * e.x() + u.y * e.y() + u.z * e.z() + u.w * e.w();
  if (std::fabs(std::fabs(dot) - 1.0f) <= kTolerance) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "(" << u.x << ", " << u.y << ", " << u.z << ", " << u.w
                                       << ") vs (" << e.x() << ", " << e.y() << ", " << e.z()
                                       << ", " << e.w() << ")";
}

// Random input from a fixed seed, so a failing trial comes back on the next run. The engine is the
// shared state of all the draws: adding or reordering one changes each value drawn after it in
// that test.
class MatrixFactory {
public:
  explicit MatrixFactory(unsigned seed) : m_rng(seed) {}

  float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(m_rng); }

  Quat4f unitQuat() {
    // Braces evaluate left to right, which fixes the order of the four draws. Function arguments
    // in parentheses would not promise that.
    Quat4f u{uniform(-1, 1), uniform(-1, 1), uniform(-1, 1), uniform(-1, 1)};
    const float n = std::sqrt(u.x * u.x + u.y * u.y + u.z * u.z + u.w * u.w);
    Quat4f::scale(u, 1.0f / n);
    return u;
  }

  // A matrix whose content matches the kind class asked for.
  Matrix4 ofKind(u32 kind) {
    // Starting from the identity gives kind 0 and fills every element, so the steps below just add
    // their own part and bit.
    Matrix4 m;
    Matrix4::setIdentity(m);
    // A projective matrix has no helper to build it, so all sixteen elements are drawn and the
    // kind is written by hand. Adding 3 puts the diagonal between 2 and 4 with the rest within 1
    // of zero, which makes a nearly singular matrix unlikely. Kind 35 gets the same general
    // content as 32; its lower bits are labels here.
    if (kind & Matrix4::PROJECTIVE) {
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) m.m[i][j] = uniform(-1, 1) + (i == j ? 3.0f : 0.0f);
      m.kind = kind;
      return m;
    }
    if (kind & Matrix4::ROTATION) Matrix4::setRotationFromQuat(m, unitQuat());
    // One factor for all three axes makes preScale record the uniform bit.
    if (kind & Matrix4::UNIFORM_SCALE) {
      const float s = uniform(0.5f, 3.0f);
      Matrix4::preScale(m, Vec3f{s, s, s});
    }
    // The three ranges don't overlap, so two factors differ by at least 0.5 and preScale can't
    // take the scale for a uniform one.
    if (kind & Matrix4::NON_UNIFORM_SCALE)
      Matrix4::preScale(m, Vec3f{uniform(0.5f, 1.0f), uniform(1.5f, 2.0f), uniform(2.5f, 3.0f)});
    if (kind & Matrix4::TRANSLATION)
      Matrix4::setTranslation(m, Vec3f{uniform(-10, 10), uniform(-10, 10), uniform(-10, 10)});
    // The helpers have to arrive at the requested kind by themselves, for example 8 + 2 + 1 = 11.
    // A failure here points at the setters and not at the operation under test.
    EXPECT_EQ(m.kind, kind);
    return m;
  }

private:
  std::mt19937 m_rng;
};

// Bit 1 is translation, 2 rotation, 4 uniform scale, 8 non-uniform scale and 32 projective, so 7
// is a scaled rigid transform and 0 the identity. No entry sets 4 and 8 together, since ofKind
// would then apply two scales while expecting both bits to survive.
const u32 kKinds[] = {0, 1, 2, 3, 6, 7, 9, 11, 32, 35};

// ---------------------------------------------------------------- products and inverses

TEST(Matrix4Eigen, ProductsOfEveryKindPairMatchEigen) {
  MatrixFactory f(11);
  for (u32 ka : kKinds) {
    for (u32 kb : kKinds) {
      for (int trial = 0; trial < 8; ++trial) {
        const Matrix4 a = f.ofKind(ka), b = f.ofKind(kb);
        Matrix4 out;
        // Ten kinds on each side with eight trials give 800 products, so each pairing of kinds
        // goes through multiply.
        Matrix4::multiply(out, a, b);
        EXPECT_TRUE(near4(out, toEigen(a) * toEigen(b))) << "kinds " << ka << " x " << kb;
        // The product's kind is the union of the operands' bits. It may therefore hold both scale
        // bits, as with 6 x 9 = 15.
        EXPECT_EQ(out.kind, ka | kb);
        // The same with the output aliasing each operand.
        Matrix4 left = a, right = b;
        Matrix4::multiply(left, left, b);
        Matrix4::multiply(right, a, right);
        // Comparing bytes covers the kind as well as the elements and allows no rounding
        // difference. A multiply that wrote an output element before it had finished reading the
        // operand would fail here.
        EXPECT_EQ(0, std::memcmp(&left, &out, sizeof(out)));
        EXPECT_EQ(0, std::memcmp(&right, &out, sizeof(out)));
      }
    }
  }
}

TEST(Matrix4Eigen, InversesOfEveryKindMatchEigen) {
  MatrixFactory f(12);
  for (u32 k : kKinds) {
    for (int trial = 0; trial < 20; ++trial) {
      const Matrix4 m = f.ofKind(k);
      Matrix4 inv;
      // A failed inverse writes nothing, so the test has to stop here and not compare an unset
      // matrix.
      ASSERT_TRUE(Matrix4::invert(inv, m));
      EXPECT_TRUE(near4(inv, toEigen(m).inverse())) << "kind " << k;
      Matrix4 inPlace = m;
      ASSERT_TRUE(Matrix4::invert(inPlace, inPlace));
      EXPECT_EQ(0, std::memcmp(&inPlace, &inv, sizeof(inv)));
      // From kind 4 up the general inverse is also called directly, so it is checked on matrices
      // for which invert may have another route.
      if (k >= 4) {
        Matrix4 general;
        ASSERT_TRUE(Matrix4::invertGeneral(general, m));
        EXPECT_TRUE(near4(general, toEigen(m).inverse())) << "kind " << k;
      }
      // The affine inverse is kept away from kinds 32 and 35, whose last column is arbitrary.
      // Below that it must also preserve the kind.
      if (k >= 4 && k < 32) {
        Matrix4 affine;
        ASSERT_TRUE(Matrix4::invertAffine(affine, m));
        EXPECT_TRUE(near4(affine, toEigen(m).inverse())) << "kind " << k;
        EXPECT_EQ(affine.kind, k);
      }
    }
  }
}

TEST(Matrix4Eigen, ProductWithInverseMatchesEigen) {
  MatrixFactory f(13);
  for (u32 ka : kKinds) {
    for (u32 kb : kKinds) {
      const Matrix4 a = f.ofKind(ka), b = f.ofKind(kb);
      Matrix4 out;
      // The result is a x inverse(b), in that order. It is checked against Eigen's separate
      // inverse and product.
      ASSERT_TRUE(Matrix4::multiplyByInverse(out, a, b));
      EXPECT_TRUE(near4(out, toEigen(a) * toEigen(b).inverse())) << "kinds " << ka << ", " << kb;
      Matrix4 aliased = b;
      // Here the output is the matrix being inverted, the harder alias, since its elements are
      // needed until the inverse is complete.
      ASSERT_TRUE(Matrix4::multiplyByInverse(aliased, a, aliased));
      EXPECT_TRUE(near4(aliased, toEigen(a) * toEigen(b).inverse()));
    }
  }
}

TEST(Matrix4Eigen, PointAndVectorTransformsMatchEigen) {
  MatrixFactory f(14);
  for (u32 k : kKinds) {
    if (k & Matrix4::PROJECTIVE) continue;  // the transforms ignore column 3
    for (int trial = 0; trial < 10; ++trial) {
      const Matrix4 m = f.ofKind(k);
      const Vec3f p{f.uniform(-5, 5), f.uniform(-5, 5), f.uniform(-5, 5)};
      // The fourth component decides whether the translation row counts: 1 for a point adds it, 0
      // for a vector drops it.
      const Eigen::RowVector4f ep(p.x, p.y, p.z, 1.0f), ev(p.x, p.y, p.z, 0.0f);
      const Eigen::RowVector4f tp = ep * toEigen(m), tv = ev * toEigen(m);
      const Eigen::RowVector4f ip = ep * toEigen(m).inverse(), iv = ev * toEigen(m).inverse();
      Vec3f out;
      Matrix4::transformPoint(out, p, m);
      // The bound is wider than kTolerance because results reach the tens. A point of length 8.7
      // scaled by 3 and moved by 10 gives a coordinate near 36.
      EXPECT_NEAR(out.x, tp(0), 0.01f);
      EXPECT_NEAR(out.y, tp(1), 0.01f);
      EXPECT_NEAR(out.z, tp(2), 0.01f);
      // Despite its name, rotateVector is expected to apply the scale too, because the reference
      // value uses the whole upper 3x3 block.
      Matrix4::rotateVector(out, p, m);
      EXPECT_NEAR(out.x, tv(0), 0.01f);
      EXPECT_NEAR(out.z, tv(2), 0.01f);
      Matrix4::inverseTransformPoint(out, p, m);
      EXPECT_NEAR(out.x, ip(0), 0.01f);
      EXPECT_NEAR(out.y, ip(1), 0.01f);
      EXPECT_NEAR(out.z, ip(2), 0.01f);
      Matrix4::inverseRotateVector(out, p, m);
      EXPECT_NEAR(out.y, iv(1), 0.01f);
      EXPECT_NEAR(out.z, iv(2), 0.01f);
    }
  }
}

TEST(Matrix4Kinds, IdentityOperandGivesAnExactCopy) {
  MatrixFactory f(15);
  Matrix4 id, out;
  Matrix4::setIdentity(id);
  // Kind 35 fills all sixteen elements and has a nonzero kind, so a copy that skipped the last
  // column or the kind would show.
  const Matrix4 m = f.ofKind(35);
  Matrix4::multiply(out, id, m);
  EXPECT_EQ(0, std::memcmp(&out, &m, sizeof(m)));
  Matrix4::multiply(out, m, id);
  EXPECT_EQ(0, std::memcmp(&out, &m, sizeof(m)));
}

TEST(Matrix4Kinds, TranslationTimesRotationRotatesTheTranslation) {
  MatrixFactory f(16);
  const Matrix4 t = f.ofKind(1), r = f.ofKind(2);
  Matrix4 out;
  // With row vectors, p x T x R is (p + t) x R, which is p x R plus t x R. The 3x3 block is
  // therefore exactly that of r, and row 3 is the old translation turned by r.
  Matrix4::multiply(out, t, r);
  EXPECT_EQ(out.kind, 3u);
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(out.m[i][j], r.m[i][j]);
  Vec3f moved;
  Matrix4::rotateVector(moved, Vec3f{t.m[3][0], t.m[3][1], t.m[3][2]}, r);
  EXPECT_NEAR(out.m[3][0], moved.x, 1e-5f);
  EXPECT_NEAR(out.m[3][1], moved.y, 1e-5f);
  EXPECT_NEAR(out.m[3][2], moved.z, 1e-5f);
}

TEST(Matrix4Kinds, InvertKeepsTheKindClass) {
  MatrixFactory f(17);
  const Matrix4 rigid = f.ofKind(3), scaled = f.ofKind(6);
  Matrix4 out;
  ASSERT_TRUE(Matrix4::invert(out, rigid));
  EXPECT_EQ(out.kind, 3u);
  // The inverse of a rotation is its transpose, so the elements must match exactly, with no
  // rounding from a division by a determinant.
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(out.m[i][j], rigid.m[j][i]);
  ASSERT_TRUE(Matrix4::invert(out, scaled));
  EXPECT_EQ(out.kind, 6u);
}

TEST(Matrix4Kinds, PreScaleUniformWithinOneThousandth) {
  struct Case {
    Vec3f s;
    u32 kind;
  };
  // A difference of 0.0005 between axes still counts as uniform, while 0.01 does not.
  const Case cases[] = {{{2, 2.0005f, 2}, 4}, {{2, 2.01f, 2}, 8}, {{3, 3, 3}, 4}};
  for (const Case& c : cases) {
    Matrix4 m;
    Matrix4::setIdentity(m);
    Matrix4::preScale(m, c.s);
    EXPECT_EQ(m.kind, c.kind);
  }
  // A uniform pre-scale after a non-uniform one leaves bit 4, not 8.
  Matrix4 m;
  Matrix4::setIdentity(m);
  Matrix4::preScale(m, Vec3f{1, 2, 3});
  Matrix4::preScale(m, Vec3f{2, 2, 2});
  EXPECT_EQ(m.kind, 4u);
  // The diagonal is now 2, 4, 6 although the kind says uniform, so bit 4 describes the latest
  // pre-scale and does not prove equal row lengths.
  EXPECT_EQ(m.m[1][1], 4.0f);
}

TEST(Matrix4Kinds, AffineInverseOfHugeDeterminantIsTheIdentity) {
  struct Case {
    float scale;
    bool identity;
  };
  // The determinant is the cube of the scale: 2.7e10 for 3000 and 8e9 for 2000. The cut-off lies
  // between them. Above it the call still returns true, so a caller can't tell from the result
  // that it got the identity.
  for (const Case& c : {Case{3000.0f, true}, Case{2000.0f, false}}) {
    Matrix4 m, out;
    Matrix4::setIdentity(m);
    Matrix4::preScale(m, Vec3f{c.scale, c.scale, c.scale});
    ASSERT_TRUE(Matrix4::invertAffine(out, m));
    EXPECT_FLOAT_EQ(out.m[0][0], c.identity ? 1.0f : 1.0f / c.scale);
  }
}

// ---------------------------------------------------------------- singular matrices

using CaptureLogger = TestLogger;

TEST(Matrix4Singular, GeneralInverseLogsOnceAndLeavesTheOutput) {
  CaptureLogger* logger = new CaptureLogger;
  // The logger goes in before the call, as the message is written during the inversion. Setting
  // the channel back to null at the end keeps later tests from logging into it.
  Utils::Log::global()->setChannelLogger(Utils::LOG_ERROR, logger);
  Matrix4 m, out, before;
  MatrixFactory f(18);
  m = f.ofKind(32);
  for (int i = 0; i < 4; ++i) m.m[i][1] = 0.0f;  // a zero column
  // Sixteen different values and an unlikely kind make any write to the output visible in the byte
  // comparison.
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out.m[i][j] = (float)(i * 4 + j);
  out.kind = 77;
  before = out;
  EXPECT_FALSE(Matrix4::invertGeneral(out, m));
  EXPECT_EQ(0, std::memcmp(&out, &before, sizeof(out)));
  ASSERT_EQ(logger->lines.size(), 1u);
  // Row operations leave a zero column at zero, so the second pivot is exactly 0 whatever the
  // random values are.
  EXPECT_NE(logger->lines[0].find("Can't invert matrix: in[1][1] == 0.000000 (== 0)"),
            std::string::npos)
      << logger->lines[0];
  Utils::Log::global()->setChannelLogger(Utils::LOG_ERROR, nullptr);
}

TEST(Matrix4Singular, FailedInversesAreReportedAndWriteNothing) {
  Matrix4 flat, out, before;
  Matrix4::setIdentity(flat);
  Matrix4::preScale(flat, Vec3f{1, 0, 1});  // non-uniform, determinant 0
  Matrix4::setTranslation(flat, Vec3f{1, 2, 3});
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) out.m[i][j] = 5.0f;
  out.kind = 99;
  // One snapshot serves all three calls below, each of which must return false without touching
  // the output.
  before = out;
  EXPECT_FALSE(Matrix4::invertAffine(out, flat));
  EXPECT_FALSE(Matrix4::invert(out, flat));
  Matrix4 a;
  Matrix4::setIdentity(a);
  EXPECT_FALSE(Matrix4::multiplyByInverse(out, a, flat));
  EXPECT_EQ(0, std::memcmp(&out, &before, sizeof(out)));

  // Inverse transforms through a singular matrix pass the value through.
  const Vec3f p{4, 5, 6};
  Vec3f q;
  Matrix4::inverseTransformPoint(q, p, flat);
  // The translation is not undone either: subtracting it would give 3 for x and z.
  EXPECT_EQ(q.x, 4.0f);
  EXPECT_EQ(q.z, 6.0f);
  Vec3f hit;
  // Taken by itself, the ray from (4, 5, 6) straight down would meet the plane y = 0, so the false
  // result comes from the singular matrix.
  const Plane plane{{0, 1, 0}, 0};
  EXPECT_FALSE(Plane::intersectRay(plane, p, Vec3f{0, -1, 0}, hit, flat));

  Matrix3 m3, o3;
  Matrix3::setIdentity(m3);
  m3.m[2][2] = 0.0f;
  Matrix3::setIdentity(o3);
  o3.m[0][1] = 7.0f;
  EXPECT_FALSE(Matrix3::invert(o3, m3));
  EXPECT_EQ(o3.m[0][1], 7.0f);
}

TEST(Matrix3Inverse, MatchesEigenAndClampsHugeDeterminants) {
  MatrixFactory f(19);
  for (int trial = 0; trial < 20; ++trial) {
    Matrix3 m, out;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) m.m[i][j] = f.uniform(-1, 1) + (i == j ? 2.0f : 0.0f);
    ASSERT_TRUE(Matrix3::invert(out, m));
    // The map reads the matrix's own floats without copying, and the inverse is evaluated into e
    // at once.
    const EMat3 e = Eigen::Map<const EMat3>(&m.m[0][0]).inverse();
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(out.m[i][j], e(i, j), kTolerance);
  }
  Matrix3 big, out;
  Matrix3::setIdentity(big);
  big.m[0][0] = big.m[1][1] = big.m[2][2] = 30.0f;  // determinant 27000
  ASSERT_TRUE(Matrix3::invert(out, big));
  // The true inverse would hold 1/30. The limit for a Matrix3 is much lower than for invertAffine,
  // which still inverts a determinant of 8e9.
  EXPECT_EQ(out.m[0][0], 1.0f);
}

// ---------------------------------------------------------------- rotations and quaternions

TEST(QuatEigen, QuaternionToMatrixMatchesEigen) {
  MatrixFactory f(21);
  for (int trial = 0; trial < 50; ++trial) {
    const Quat4f u = f.unitQuat();
    // Eigen builds rotations for column vectors, so the transpose brings its matrix into our
    // convention.
    const EMat3 expected = toEigen(u).toRotationMatrix().transpose();
    Matrix3 m3;
    Matrix3::setFromQuat(m3, u);
    Matrix4 m4;
    Matrix4::setIdentity(m4);
    Matrix4::setRotationFromQuat(m4, u);
    EXPECT_EQ(m4.kind, 2u);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        EXPECT_NEAR(m3.m[i][j], expected(i, j), kTolerance);
        // Exact equality, because both classes are expected to compute the same formula from the
        // same quaternion.
        EXPECT_EQ(m4.m[i][j], m3.m[i][j]);
      }
  }
}

TEST(QuatEigen, MatrixToQuaternionMatchesEigenOnEveryBranch) {
  MatrixFactory f(22);
  std::vector<Quat4f> qs;
  for (int trial = 0; trial < 100; ++trial) qs.push_back(f.unitQuat());
  // Traces at or below 0 for each largest diagonal element.
  const float h = std::sqrt(0.5f);
  qs.push_back(Quat4f{1, 0, 0, 0});
  qs.push_back(Quat4f{0, 1, 0, 0});
  qs.push_back(Quat4f{0, 0, 1, 0});
  qs.push_back(Quat4f{h, h, 0, 0});
  for (const Quat4f& u : qs) {
    Matrix3 m;
    Matrix3::setFromQuat(m, u);
    Quat4f back;
    Quat4f::fromMatrix3(back, m, false);
    EXPECT_TRUE(sameRotation(back, toEigen(u)));
    // Uniformly scaled rows come back with normalisation.
    Matrix4 m4;
    Matrix4::setIdentity(m4);
    Matrix4::setRotationFromQuat(m4, u);
    Matrix4::preScale(m4, Vec3f{2.5f, 2.5f, 2.5f});
    Quat4f scaled;
    Quat4f::fromMatrix4(scaled, m4, true);
    // The reference comes from the unscaled matrix, transposed back for Eigen, so the factor of
    // 2.5 must be gone from the result.
    EXPECT_TRUE(sameRotation(scaled, Eigen::Quaternionf(Eigen::Matrix3f(Eigen::Map<const EMat3>(&m.m[0][0]).transpose()))));
  }
}

TEST(QuatEigen, HalfTurnAboutYTakesTheDiagonalBranch) {
  Matrix3 m;
  Matrix3::setAxisAngle(m, Vec3f{0, 1, 0}, (float)M_PI);
  Quat4f u;
  Quat4f::fromMatrix3(u, m, false);
  // A half turn has w near 0 and y near 1 or -1. The sign is free because both describe the same
  // rotation.
  EXPECT_NEAR(std::fabs(u.y), 1.0f, 1e-6f);
  EXPECT_NEAR(u.x, 0.0f, 1e-6f);
  EXPECT_NEAR(u.w, 0.0f, 1e-6f);
}

TEST(QuatEigen, AxisAngleAndProductsMatchEigen) {
  MatrixFactory f(23);
  for (int trial = 0; trial < 30; ++trial) {
    Vec3f axis{f.uniform(-1, 1), f.uniform(-1, 1), f.uniform(-1, 1)};
    const float angle = f.uniform(-3, 3);
    const Eigen::Vector3f eaxis = Eigen::Vector3f(axis.x, axis.y, axis.z).normalized();
    const EMat3 expected = Eigen::AngleAxisf(angle, eaxis).toRotationMatrix().transpose();

    Matrix4 m4;
    Matrix4::setIdentity(m4);
    Matrix4::setRotationAxisAngle(m4, axis, angle);  // normalises the axis
    const Vec3f unit{eaxis.x(), eaxis.y(), eaxis.z()};
    Matrix3 m3;
    Matrix3::setAxisAngle(m3, unit, angle);
    Quat4f u;
    Quat4f::setAxisAngle(u, unit, angle);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        EXPECT_NEAR(m4.m[i][j], expected(i, j), kTolerance);
        EXPECT_NEAR(m3.m[i][j], expected(i, j), kTolerance);
      }
    EXPECT_TRUE(sameRotation(u, Eigen::Quaternionf(Eigen::AngleAxisf(angle, eaxis))));

    const Quat4f a = f.unitQuat(), b = f.unitQuat();
    Quat4f ab;
    // Quaternion products follow Eigen's order without a transpose. In row-vector matrices that
    // order is reversed: the matrix of ab is the matrix of b times the matrix of a.
    Quat4f::multiply(ab, a, b);
    const Eigen::Quaternionf eab = toEigen(a) * toEigen(b);
    EXPECT_NEAR(ab.x, eab.x(), kTolerance);
    EXPECT_NEAR(ab.w, eab.w(), kTolerance);
    Quat4f post = a, pre = b;
    Quat4f::postMultiply(post, b);
    Quat4f::preMultiply(pre, a);
    EXPECT_EQ(0, std::memcmp(&post, &ab, sizeof(ab)));
    EXPECT_EQ(0, std::memcmp(&pre, &ab, sizeof(ab)));
  }
}

TEST(QuatEigen, SlerpMatchesEigen) {
  MatrixFactory f(24);
  for (int trial = 0; trial < 100; ++trial) {
    const Quat4f a = f.unitQuat(), b = f.unitQuat();
    // The range of t stays clear of both ends, where slerp is expected to return an input
    // unchanged.
    const float t = f.uniform(0.01f, 0.99f);
    Quat4f out;
    Quat4f::slerp(out, a, b, t);
    const Eigen::Quaternionf e = toEigen(a).slerp(t, toEigen(b));
    EXPECT_TRUE(sameRotation(out, e)) << "t " << t;
    // The length is checked separately, since sameRotation assumes unit input and doesn't
    // establish it.
    EXPECT_NEAR(out.x * out.x + out.y * out.y + out.z * out.z + out.w * out.w, 1.0f, kTolerance);
  }
}

TEST(QuatEigen, SlerpEndsAndOppositeInputs) {
  const Quat4f a{0, 0, std::sin(0.3f), std::cos(0.3f)}, b{std::sin(0.4f), 0, 0, std::cos(0.4f)};
  Quat4f out;
  // This close to an end the nearer input is copied bit for bit instead of being recomputed.
  Quat4f::slerp(out, a, b, 0.0005f);
  EXPECT_EQ(0, std::memcmp(&out, &a, sizeof(a)));
  Quat4f::slerp(out, a, b, 0.9995f);
  EXPECT_EQ(0, std::memcmp(&out, &b, sizeof(b)));
  const Quat4f minusA{-a.x, -a.y, -a.z, -a.w};
  // The midpoint of a and -a would be zero and could not be normalised. As both are the same
  // rotation, a itself is the expected answer.
  Quat4f::slerp(out, a, minusA, 0.5f);
  EXPECT_EQ(0, std::memcmp(&out, &a, sizeof(a)));
}

TEST(QuatEigen, NearlyEqualComparesRotations) {
  const Quat4f a{0, 0, std::sin(0.3f), std::cos(0.3f)};
  const Quat4f minusA{-a.x, -a.y, -a.z, -a.w};
  // The half angles differ by 0.05, so the dot product is about 0.99875, which is still more than
  // 0.001 short of 1.
  const Quat4f b{0, 0, std::sin(0.35f), std::cos(0.35f)};
  EXPECT_TRUE(Quat4f::nearlyEqual(a, minusA, 0.001f));
  EXPECT_FALSE(Quat4f::nearlyEqual(a, b, 0.001f));
}

TEST(MatrixLookAt, RowsAreOrthonormalAndFaceTheDirection) {
  Matrix4 m;
  Matrix4::setIdentity(m);
  // The earlier scale must vanish from both the elements and the kind, which shows that setLookAt
  // replaces the 3x3 block.
  Matrix4::preScale(m, Vec3f{2, 2, 2});
  // Neither vector is unit length and they aren't perpendicular. Row 2 is (0, 0, 5) normalised.
  // Removing the z part of (0, 2, 1) leaves y for row 1, and y cross z gives x for row 0.
  Matrix4::setLookAt(m, Vec3f{0, 0, 5}, Vec3f{0, 2, 1});
  EXPECT_EQ(m.kind, 2u);
  const float expected[3][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(m.m[i][j], expected[i][j], 1e-6f);
}

// ---------------------------------------------------------------- scalar helpers

TEST(ScalarHelpers, SixtyFourBitConversions) {
  struct Case {
    float x;
    s64 asSigned;
    u64 asUnsigned;
  };
  const float big = 9223372036854775808.0f;  // 2^63
  // Fractions are cut toward zero, and negative input gives 0 as unsigned. At 2^63 the signed
  // result stops at its limit, but 2^64, infinities and NaN all give 0, unlike in saturatingCast.
  const Case cases[] = {
      {-3.7f, -3, 0},
      {3.7f, 3, 3},
      {0.9f, 0, 0},
      {-0.9f, 0, 0},
      {18446744073709551616.0f, 0, 0},  // 2^64
      {-18446744073709551616.0f, 0, 0},
      {big, INT64_MAX, 9223372036854775808ull},
      {-big, INT64_MIN, 0},
      {NAN, 0, 0},
      {INFINITY, 0, 0},
      {-INFINITY, 0, 0},
      {1099511627776.0f, 1099511627776ll, 1099511627776ull},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(floatToInt64(c.x), c.asSigned) << c.x;
    EXPECT_EQ(floatToUint64(c.x), c.asUnsigned) << c.x;
  }
  // 2^24 + 1 lies midway between the floats 16777216 and 16777218.
  EXPECT_EQ(int64ToFloat(16777217), 16777216.0f);  // ties to even
  EXPECT_EQ(int64ToDouble(-5), -5.0);
}

TEST(ScalarHelpers, SaturatingCastTable) {
  // Out-of-range input stops at the nearest limit of the target type and NaN becomes 0. The 64-bit
  // cases lie just past the limits of about 9.22e18 and 1.845e19.
  EXPECT_EQ(saturatingCast<s32>(1e20f), INT32_MAX);
  EXPECT_EQ(saturatingCast<s32>(-1e20f), INT32_MIN);
  EXPECT_EQ(saturatingCast<s32>(NAN), 0);
  EXPECT_EQ(saturatingCast<s32>(-2.9f), -2);
  EXPECT_EQ(saturatingCast<u8>(300.0f), 255);
  EXPECT_EQ(saturatingCast<u8>(-1.0f), 0);
  EXPECT_EQ(saturatingCast<s64>(9.3e18), INT64_MAX);
  EXPECT_EQ(saturatingCast<u64>(1.9e19), UINT64_MAX);
}

TEST(ScalarHelpers, SplitFloatActsAsModf) {
  float ip = 0;
  EXPECT_EQ(splitFloat(2.75f, &ip), 0.75f);
  EXPECT_EQ(ip, 2.0f);
  EXPECT_EQ(splitFloat(-0.5f, &ip), -0.5f);
  // Zero compares equal to minus zero, so the sign bit needs its own check: the integer part keeps
  // the sign of the input.
  EXPECT_TRUE(ip == 0.0f && std::signbit(ip));
  EXPECT_EQ(splitFloat(1e30f, &ip), 0.0f);
  EXPECT_EQ(ip, 1e30f);
  // Zero gives 0 here, not infinity.
  EXPECT_EQ(invSqrtDouble(0.0), 0.0);
  EXPECT_EQ(invSqrtDouble(4.0), 0.5);
}

}  // namespace
