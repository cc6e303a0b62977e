// The VU0 maths manager checked operation by operation against the plain
// maths types, and its matrix handle pages.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "hw/vu0regs.h"
#include "maths/fastmaths.h"
#include "maths/quat.h"

using ZyFastMaths::MatrixHandle;
using ZyFastMaths::PS2MathsManager;

namespace {

// Googletest builds a new fixture for each test, so every test starts with its own manager and a
// generator seeded afresh. The test order does not change the random values.
class MathsManagerTest : public ::testing::Test {
protected:
  // The registers are reached through a global function and outlive the fixture, so without the
  // reset one test would start with the values another left behind.
  void SetUp() override { Hw::vu0Registers().reset(); }

  float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(m_rng); }
  Vec3f vec(float lo, float hi) { return Vec3f{uniform(lo, hi), uniform(lo, hi), uniform(lo, hi)}; }
  Box3f box() {
    const Vec3f a = vec(-5, 5), b = vec(-5, 5);
    return Box3f{{std::fmin(a.x, b.x), std::fmin(a.y, b.y), std::fmin(a.z, b.z)},
                 {std::fmax(a.x, b.x), std::fmax(a.y, b.y), std::fmax(a.z, b.z)}};
  }
  // Rotation, uneven scale and translation combined, with scale factors from 0.5 to 2 so the
  // matrix stays well away from singular.
  Matrix4 affine() {
    Matrix4 m;
    Matrix4::setIdentity(m);
    Quat4f u{uniform(-1, 1), uniform(-1, 1), uniform(-1, 1), uniform(-1, 1)};
    // Only a unit quaternion describes a pure rotation, so the random one is divided by its length
    // first.
    Quat4f::scale(u, 1.0f / std::sqrt(u.x * u.x + u.y * u.y + u.z * u.z + u.w * u.w));
    Matrix4::setRotationFromQuat(m, u);
    Matrix4::preScale(m, Vec3f{uniform(0.5f, 2), uniform(0.5f, 2), uniform(0.5f, 2)});
    Matrix4::setTranslation(m, vec(-5, 5));
    return m;
  }
  Matrix4 general() {
    Matrix4 m;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) m.m[i][j] = uniform(-2, 2);
    // Writing elements directly does not update the kind, so it is set by hand. All sixteen values
    // are random, including the fourth column, which an affine shortcut would ignore.
    m.kind = 32 | 2 | 1;
    return m;
  }

  PS2MathsManager m_manager;
  std::mt19937 m_rng{5};
};

// Allows 1e-4 absolutely up to magnitude 1 and relatively above it, since the manager and the
// plain types may round differently.
void expectVec(const Vec3f& got, const Vec3f& want) {
  EXPECT_NEAR(got.x, want.x, 1e-4f * std::fmax(1.0f, std::fabs(want.x)));
  EXPECT_NEAR(got.y, want.y, 1e-4f * std::fmax(1.0f, std::fabs(want.y)));
  EXPECT_NEAR(got.z, want.z, 1e-4f * std::fmax(1.0f, std::fabs(want.z)));
}

TEST_F(MathsManagerTest, SingletonIsThePs2Manager) {
  ZyFastMaths::MathsManager* m = ZyFastMaths::MathsManager::instance();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m, ZyFastMaths::MathsManager::instance());
  EXPECT_NE(dynamic_cast<PS2MathsManager*>(m), nullptr);
}

// Row i sits in register 28 + i, four floats of 16 bytes. The second comparison spans the whole
// struct, so the kind must survive the round trip along with the elements.
TEST_F(MathsManagerTest, CurrentRowsLiveInTheLastFourVectorRegisters) {
  const Matrix4 m = affine();
  m_manager.loadMatrix(m);
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(0, std::memcmp(Hw::vu0Registers().vf(28 + i), m.m[i], 16)) << "row " << i;
  Matrix4 back;
  m_manager.storeMatrix(back);
  EXPECT_EQ(0, std::memcmp(&back, &m, sizeof(m)));
}

TEST_F(MathsManagerTest, BoxOperationsMatchTheBoxType) {
  for (int trial = 0; trial < 500; ++trial) {
    const Box3f current = box(), other = box();
    const Vec3f p = vec(-6, 6);
    m_manager.loadBox(current);
    EXPECT_EQ(m_manager.boxOverlaps(other), Box3f::overlaps(current, other));
    // A box is contained when both its extreme corners are.
    const bool inside = Box3f::contains(current, other.min) && Box3f::contains(current, other.max);
    EXPECT_EQ(m_manager.boxContains(other), inside);

    Box3f expected = current;
    Box3f::extend(expected, other);
    Box3f::extendByPoint(expected, p);
    // The same two extensions in the same order as on the plain box; min and max do no rounding,
    // so the results can be compared byte for byte.
    m_manager.extendBox(other);
    m_manager.extendBoxByPoint(p);
    Box3f got;
    m_manager.storeBox(got);
    EXPECT_EQ(0, std::memcmp(&got, &expected, sizeof(got)));

    // The slab test agrees with the box type's.
    Ray ray;
    ray.origin = vec(-8, 8);
    ray.direction = vec(-1, 1);
    Ray::init(ray);
    // The extensions above changed the current box, so it is loaded again before the ray test.
    m_manager.loadBox(current);
    float n1 = 0, f1 = 50, n2 = 0, f2 = 50;
    const bool a = m_manager.intersectRayBox(ray, n1, f1);
    const bool b = Box3f::intersectRay(current, ray, n2, f2);
    EXPECT_EQ(a, b);
    // Exact equality, checked on misses too, where both versions must leave the range untouched.
    EXPECT_EQ(n1, n2);
    EXPECT_EQ(f1, f2);
  }
}

TEST_F(MathsManagerTest, BoxEdgeCases) {
  const Box3f current{{0, 0, 0}, {1, 1, 1}};
  m_manager.loadBox(current);
  EXPECT_TRUE(m_manager.boxContains(current));
  EXPECT_TRUE(m_manager.boxOverlaps(Box3f{{1, 0, 0}, {2, 1, 1}}));
  EXPECT_FALSE(m_manager.boxOverlaps(Box3f{{1.5f, 0, 0}, {2, 1, 1}}));
  // A ray leaving behind its origin: tFar ends negative.
  Ray ray;
  // The box lies behind the origin: its x faces are met at t = -3 and -2. That interval fits
  // within -100 to 100, yet the answer is a miss because the exit is negative.
  ray.origin = Vec3f{3, 0.5f, 0.5f};
  ray.direction = Vec3f{1, 0, 0};
  Ray::init(ray);
  float tNear = -100, tFar = 100;
  EXPECT_FALSE(m_manager.intersectRayBox(ray, tNear, tFar));
  EXPECT_EQ(tNear, -100.0f);
  EXPECT_EQ(tFar, 100.0f);

  // A box load replaces rows 0 and 1 of the current matrix, kind kept.
  Matrix4 m = affine();
  // The current box and matrix share storage, so a caller must load the matrix again after using a
  // box.
  m_manager.loadMatrix(m);
  m_manager.loadBox(Box3f{{1, 2, 3}, {4, 5, 6}});
  Matrix4 back;
  m_manager.storeMatrix(back);
  EXPECT_EQ(back.kind, m.kind);
  EXPECT_EQ(back.m[0][0], 1.0f);
  EXPECT_EQ(back.m[0][2], 3.0f);
  EXPECT_EQ(back.m[1][0], 4.0f);
  EXPECT_EQ(back.m[1][2], 6.0f);
  // 32 bytes from row 2 cover rows 2 and 3, which a box load must not touch.
  EXPECT_EQ(0, std::memcmp(back.m[2], m.m[2], 32));
}

TEST_F(MathsManagerTest, TransformsMatchTheMatrixType) {
  for (int trial = 0; trial < 200; ++trial) {
    const Matrix4 m = affine(), g = general();
    m_manager.loadMatrix(m);
    const Vec3f p = vec(-5, 5);
    const float s = uniform(0.1f, 3);
    Vec3f got, want;
    m_manager.transformPoint(p, got);
    expectVec(got, Matrix4::transformPoint(want, p, m));
    m_manager.rotateVector(p, got);
    expectVec(got, Matrix4::rotateVector(want, p, m));
    // Scaling applies to the finished point, translation included, and not to the input.
    m_manager.transformPointScaled(p, got, s);
    Matrix4::transformPoint(want, p, m);
    expectVec(got, Vec3f{want.x * s, want.y * s, want.z * s});
    m_manager.rotateVectorScaled(p, got, s);
    Matrix4::rotateVector(want, p, m);
    expectVec(got, Vec3f{want.x * s, want.y * s, want.z * s});

    const Box3f b = box();
    Box3f gotBox, wantBox;
    // Has to come before multiplyMatrix, which replaces the current matrix that the box is
    // transformed by.
    m_manager.transformBox(b, gotBox);
    Box3f::transformBy(wantBox, b, m);
    EXPECT_TRUE(Box3f::nearlyEqual(gotBox, wantBox, 1e-3f));

    // Full four-component products against a general matrix.
    Matrix4 product;
    Matrix4::multiply(product, m, g);
    // The current matrix is the left operand. The kinds are combined by OR, so the product keeps
    // the flags of both factors.
    m_manager.multiplyMatrix(g);
    EXPECT_EQ(m_manager.currentKind(), m.kind | g.kind);
    Matrix4 stored;
    m_manager.storeMatrix(stored);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) EXPECT_NEAR(stored.m[i][j], product.m[i][j], 1e-3f);

    // The aligned variant takes pointers, so its operands are placed on 16-byte boundaries; both
    // variants must then give identical bytes.
    alignas(16) Vec4f v{p.x, p.y, p.z, uniform(-2, 2)};
    alignas(16) Vec4f out1, out2;
    m_manager.transformVec4(v, out1);
    m_manager.transformVec4Aligned(&v, &out2);
    for (int j = 0; j < 4; ++j) {
      // Vectors are rows multiplied from the left, so component j sums down column j and row 3
      // carries the translation.
      const float e = v.x * product.m[0][j] + v.y * product.m[1][j] + v.z * product.m[2][j] +
                      v.w * product.m[3][j];
      EXPECT_NEAR((&out1.x)[j], e, 1e-3f * std::fmax(1.0f, std::fabs(e)));
    }
    EXPECT_EQ(0, std::memcmp(&out1, &out2, sizeof(out1)));
  }
}

TEST_F(MathsManagerTest, AlignedLoadMakesTheKindGeneral) {
  alignas(16) float f[16];
  for (int i = 0; i < 16; ++i) f[i] = (float)i;
  // Sixteen bare floats come without a kind, so the manager has to assume the general one.
  m_manager.loadMatrixAligned(f);
  EXPECT_EQ(m_manager.currentKind(), 32u);
  Matrix4 back;
  m_manager.storeMatrix(back);
  EXPECT_EQ(0, std::memcmp(back.m, f, sizeof(f)));
  EXPECT_EQ(m_manager.invSqrt(16.0f), 0.25f);
}

// The answer is 2 for wholly inside, 1 for straddling a bound and 0 for wholly outside. Depth runs
// from 0 to 1, so a box from 0.5 to 1.5 in z straddles while one from -2 to -1 is out.
TEST_F(MathsManagerTest, ClassifyBoxAgainstTheUnitFrustum) {
  Matrix4 id;
  Matrix4::setIdentity(id);
  m_manager.loadMatrix(id);
  const float limits[4] = {-1, -1, 1, 1};
  struct Case {
    Box3f box;
    int expected;
  };
  const Case cases[] = {
      {{{-0.5f, -0.5f, 0.1f}, {0.5f, 0.5f, 0.9f}}, 2},
      {{{-1, -1, 0}, {1, 1, 1}}, 2},  // on the bounds is inside
      {{{0.5f, -0.5f, 0.1f}, {1.5f, 0.5f, 0.9f}}, 1},
      {{{1.5f, -0.5f, 0.1f}, {2.5f, 0.5f, 0.9f}}, 0},
      {{{-0.5f, -0.5f, -2}, {0.5f, 0.5f, -1}}, 0},
      {{{-0.5f, -0.5f, 0.5f}, {0.5f, 0.5f, 1.5f}}, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(m_manager.classifyBox(c.box, limits), c.expected);
}

TEST_F(MathsManagerTest, HandlesFillPagesInOrderAndReuseFreedSlots) {
  // Starts from a value the first call must overwrite; starting at 0 would hide a call that never
  // wrote the handle.
  MatrixHandle h = 0xFFFF;
  ASSERT_EQ(m_manager.allocMatrixHandle(h), ZY_OK);
  EXPECT_EQ(h, 0);
  for (int i = 1; i < 256; ++i) {
    ASSERT_EQ(m_manager.allocMatrixHandle(h), ZY_OK);
    EXPECT_EQ(h, i);
  }
  // A handle holds the page in its high byte and the slot in its low byte, so the 257th allocation
  // opens page 1 as handle 256.
  ASSERT_EQ(m_manager.allocMatrixHandle(h), ZY_OK);
  EXPECT_EQ(h, 256);  // page 1, slot 0
  EXPECT_EQ(m_manager.pageCount(), 2u);
  m_manager.freeMatrixHandle(5);
  m_manager.freeMatrixHandle(7);
  ASSERT_EQ(m_manager.allocMatrixHandle(h), ZY_OK);
  EXPECT_EQ(h, 7);  // most recently freed first
  ASSERT_EQ(m_manager.allocMatrixHandle(h), ZY_OK);
  EXPECT_EQ(h, 5);
  // The freed slots of page 0 are used up, so allocation returns to the next fresh slot on page 1.
  ASSERT_EQ(m_manager.allocMatrixHandle(h), ZY_OK);
  EXPECT_EQ(h, 257);
  // Freeing on the second page refills that page's list.
  m_manager.freeMatrixHandle(256);
  ASSERT_EQ(m_manager.allocMatrixHandle(h), ZY_OK);
  EXPECT_EQ(h, 256);

  for (MatrixHandle a : {0, 255, 256, 257}) {
    const float* f = m_manager.matrixHandleAddress(a);
    ASSERT_NE(f, nullptr);
    // Each matrix is 64 bytes and starts on a 64-byte boundary, on the first and on a later page.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(f) % 64, 0u);
  }
  EXPECT_EQ(m_manager.matrixHandleAddress(2 << 8), nullptr);  // no third page
}

TEST_F(MathsManagerTest, AllPagesFullIsAnErrorNotAWrappedHandle) {
  std::set<MatrixHandle> seen;
  MatrixHandle h = 0;
  // 256 pages of 256 slots use up every 16-bit value. The set proves that no handle is given out
  // twice.
  for (u32 i = 0; i < 65536; ++i) {
    ASSERT_EQ(m_manager.allocMatrixHandle(h), ZY_OK) << i;
    seen.insert(h);
  }
  EXPECT_EQ(seen.size(), 65536u);
  EXPECT_EQ(m_manager.pageCount(), 256u);
  h = 1234;
  EXPECT_EQ(m_manager.allocMatrixHandle(h), ZY_E_OUTOFMEMORY);
  // A failed allocation must leave the caller's handle as it was.
  EXPECT_EQ(h, 1234);
  // A freed slot on the last page can be had again.
  m_manager.freeMatrixHandle(0xFF10);
  ASSERT_EQ(m_manager.allocMatrixHandle(h), ZY_OK);
  EXPECT_EQ(h, 0xFF10);
}

TEST_F(MathsManagerTest, HandleMatricesLoadStoreAndMultiply) {
  MatrixHandle a, b, c;
  ASSERT_EQ(m_manager.allocMatrixHandle(a), ZY_OK);
  ASSERT_EQ(m_manager.allocMatrixHandle(b), ZY_OK);
  ASSERT_EQ(m_manager.allocMatrixHandle(c), ZY_OK);
  const Matrix4 ma = general(), mb = general();
  m_manager.loadMatrix(ma);
  m_manager.storeMatrixHandle(a);
  EXPECT_EQ(0, std::memcmp(m_manager.matrixHandleAddress(a), ma.m, 64));
  // Fills the slot directly through its address, so reading handle b does not depend on
  // storeMatrixHandle.
  std::memcpy(m_manager.matrixHandleAddress(b), mb.m, 64);

  Matrix4 product;
  Matrix4::multiply(product, ma, mb);
  m_manager.loadMatrix(mb);
  // Stores a times b in c. The rows of the current matrix stay, but its kind becomes 32, so code
  // that relies on the kind must not assume it is kept.
  m_manager.multiplyMatrixHandles(a, b, c);
  EXPECT_EQ(m_manager.currentKind(), 32u);
  Matrix4 current;
  m_manager.storeMatrix(current);
  EXPECT_EQ(0, std::memcmp(current.m, mb.m, 64));  // the current matrix stays
  const float* fc = m_manager.matrixHandleAddress(c);
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(fc[i], (&product.m[0][0])[i], 1e-4f);

  // The result may overwrite an input.
  m_manager.composeMatrixHandles(a, b, a);
  const float* fa = m_manager.matrixHandleAddress(a);
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(fa[i], (&product.m[0][0])[i], 1e-4f);

  // Loads a different matrix first, so the comparison passes only if loading the handle really
  // replaced all four rows.
  m_manager.loadMatrix(mb);
  m_manager.loadMatrixHandle(c);
  EXPECT_EQ(m_manager.currentKind(), 32u);
  m_manager.storeMatrix(current);
  EXPECT_EQ(0, std::memcmp(current.m, fc, 64));
}

}  // namespace

namespace {

// Register vf0 always reads (0, 0, 0, 1) and vi0 always reads 0, whichever way they are written,
// while the last registers of each file take values normally.
TEST(Vu0Registers, ConstantRegistersIgnoreWrites) {
  Hw::Vu0Registers regs;
  regs.setVf(0, 5, 6, 7, 8);
  regs.setVi(0, 9);
  const float* vf0 = regs.vf(0);
  EXPECT_EQ(vf0[0], 0.0f);
  EXPECT_EQ(vf0[3], 1.0f);
  EXPECT_EQ(regs.vi(0), 0);
  // A write through the mutable pointer must not show up either, so vf0 is fetched again and not
  // read through the earlier pointer.
  regs.vfMutable(0)[3] = 4.0f;
  EXPECT_EQ(regs.vf(0)[3], 1.0f);
  regs.setVf(31, 1, 2, 3, 4);
  regs.setVi(15, 77);
  EXPECT_EQ(regs.vf(31)[3], 4.0f);
  EXPECT_EQ(regs.vi(15), 77);
  regs.reset();
  EXPECT_EQ(regs.vf(31)[3], 0.0f);
  EXPECT_EQ(regs.vi(15), 0);
}

}  // namespace
