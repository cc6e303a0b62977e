/*
 * Compares the renderer's matrices, point outcodes and box classification with references computed
 * in double precision with Eigen. Vectors are rows, so products read from left to right: inverse
 * camera, projection, aspect, viewport. Mode 0 of the stacks holds the model matrix, mode 2 the
 * camera and mode 3 the projection. Fixed random seeds make each run repeat the same cases, and
 * cases too close to a clip plane are skipped, since float rounding may decide them either way.
 * The last tests cover the limits of the stacks and entries that share storage with a matrix
 * handle.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <random>

#include "draw/buffer.h"
#include "maths/fastmaths.h"
#include "renderer_fixture.h"
#include "utils/result.h"

using namespace DrawTest;

namespace {

using M4 = Eigen::Matrix4d;
using V4 = Eigen::RowVector4d;

M4 toEigen(const Matrix4& m) {
  M4 e;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) e(i, j) = m.m[i][j];
  return e;
}

Matrix4 fromEigen(const M4& e) {
  Matrix4 m;
  // The kind is stored beside the numbers and has to be set by hand. PROJECTIVE does not promise a
  // last column of 0, 0, 0, 1, so it suits any input.
  m.kind = Matrix4::PROJECTIVE;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) m.m[i][j] = (float)e(i, j);
  return m;
}

void expectNear(const M4& expected, const Matrix4& actual, double tolerance = 1e-5) {
  const M4 a = toEigen(actual);
  // The allowed error grows with the largest expected entry: with an entry of 300 and a tolerance
  // of 1e-5 it is 0.003. The floor of 1 keeps small matrices from demanding more than float can
  // give.
  const double scale = std::max(1.0, expected.cwiseAbs().maxCoeff());
  EXPECT_LE((expected - a).cwiseAbs().maxCoeff(), tolerance * scale) << "expected\n"
                                                                     << expected << "\nactual\n"
                                                                     << a;
}

// The window is measured on the near plane, and row 2 of xy shifts an off-centre one back to the
// middle. w becomes z, so with n = 1 and f = 1000 the depth z / w is 0 at 1 and 999000 / 999 /
// 1000 = 1 at 1000. The flip stands leftmost, so it negates z before the rest applies.
M4 perspective(double x0, double y0, double x1, double y1, double n, double f, bool flip) {
  M4 xy = M4::Identity();
  xy(0, 0) = 2 * n / (x1 - x0);
  xy(1, 1) = 2 * n / (y1 - y0);
  xy(2, 0) = -(x1 + x0) / (x1 - x0);
  xy(2, 1) = -(y1 + y0) / (y1 - y0);
  M4 z = M4::Identity();
  z(2, 2) = f / (f - n);
  z(2, 3) = 1;
  z(3, 2) = -(f * n) / (f - n);
  z(3, 3) = 0;
  M4 s = M4::Identity();
  if (flip) s(2, 2) = -1;
  return s * xy * z;
}

// There is no division by depth, as w stays 1. The edges x0 and x1 map to -1 and 1, and depth is
// linear: with n = 2 and f = 50, z = 2 gives 2/48 + 1 - 50/48 = 0 and z = 50 gives 1.
M4 orthographic(double x0, double y0, double x1, double y1, double n, double f, bool flip) {
  M4 m = M4::Identity();
  m(0, 0) = 2 / (x1 - x0);
  m(1, 1) = 2 / (y1 - y0);
  m(2, 2) = 1 / (f - n);
  m(3, 0) = 1 - 2 * x1 / (x1 - x0);
  m(3, 1) = 1 - 2 * y1 / (y1 - y0);
  m(3, 2) = 1 - f / (f - n);
  M4 s = M4::Identity();
  if (flip) s(2, 2) = -1;
  return s * m;
}

// The aspect and viewport matrices of a view record, as the reference.
void windowReference(const float v[4], bool keepAspect, double sx, double sy, M4& a, M4& vp) {
  a = M4::Identity();
  const double w = v[2] - v[0], h = v[3] - v[1];
  if (keepAspect) {
    // The side that is shorter after scaling by sx or sy is enlarged to match the longer. A 320 by
    // 240 view with sx = 1 and sy = 1.25 compares 320 with 300, so x keeps its scale and y is
    // multiplied by 256 / 240.
    const double m = std::max(w * sx, h * sy);
    a(0, 0) = (m / sx) / w;
    a(1, 1) = (m / sy) / h;
  }
  vp = M4::Identity();
  vp(0, 0) = w * 0.5;
  // Window rows count downwards, so y is negated: in a view from 20 to 260, y = 1 gives -120 + 140
  // = 20, the top edge.
  vp(1, 1) = -h * 0.5;
  vp(3, 0) = (v[0] + v[2]) * 0.5;
  vp(3, 1) = (v[1] + v[3]) * 0.5;
}

// A random rigid camera placement.
M4 randomCamera(std::mt19937& rng) {
  std::uniform_real_distribution<double> u(-1, 1);
  Eigen::Quaterniond q(u(rng), u(rng), u(rng), u(rng));
  // toRotationMatrix gives a rotation only for a unit quaternion.
  q.normalize();
  M4 c = M4::Identity();
  c.block<3, 3>(0, 0) = q.toRotationMatrix().transpose();  // rows are the axes
  c(3, 0) = 10 * u(rng);
  c(3, 1) = 10 * u(rng);
  c(3, 2) = 10 * u(rng);
  return c;
}

using MatrixStacks = RendererTest;

TEST_F(MatrixStacks, ProjectionsMatchTheReferenceWithBothClippingSwitches) {
  // The window is off-centre in both directions, so the shift terms are not zero and get tested
  // too.
  const float rect[4] = {-0.4f, -0.3f, 0.6f, 0.2f};
  for (int clipping = 0; clipping < 2; ++clipping) {
    // Set before the projections are loaded: with clipping at 1 both are expected to negate z.
    renderer->setClipping(clipping);
    Matrix4 p;
    renderer->setPerspective(rect, 1.5f, 700.0f);
    renderer->getMatrix(3, p);
    expectNear(perspective(-0.4, -0.3, 0.6, 0.2, 1.5, 700, clipping == 1), p);
    renderer->setOrthographic(rect, 2.0f, 50.0f);
    renderer->getMatrix(3, p);
    expectNear(orthographic(-0.4, -0.3, 0.6, 0.2, 2, 50, clipping == 1), p);
  }
}

TEST_F(MatrixStacks, DefaultPerspectiveMapsNearToDepthZeroAndFarToOne) {
  const float window[4] = {-0.5f, -0.5f, 0.5f, 0.5f};
  renderer->setPerspective(window, 1.0f, 1000.0f);
  Vec4f c;
  u32 code = 0;
  struct Case {
    float z, depth;
    u32 code;
  } cases[] = {{1.0f, 0.0f, 0}, {1000.0f, 1.0f, 0}, {-5.0f, 0.0f, 16}};
  for (const Case& k : cases) {
    // The mask 48 keeps the near bit 16 and the far bit 32. At z = -5 the clip z is about -6 and w
    // is -5: z is below 0 but not above w, so only the near bit is set.
    renderer->getPointOutcode(Vec3f{0, 0, k.z}, c, code);
    // Behind the camera w is negative, so the window bits flip as well.
    EXPECT_EQ(k.code, code & 48) << k.z;
    if (k.code == 0) {
      EXPECT_NEAR(k.depth, c.z / c.w, 1e-5);
      EXPECT_NEAR(k.z, c.w, 1e-3);
    }
  }
}

TEST_F(MatrixStacks, WindowMatricesWithAndWithoutKeepAspect) {
  // The aspect values are unequal so that keeping the aspect changes the matrix; with equal ones,
  // y would still be scaled in this view but sx and sy could be swapped unnoticed.
  deviceConfig().pixelAspect = Vec2f{1.0f, 1.25f};
  Draw::Buffer* screen = renderer->getScreenBuffer();
  const float view[4] = {10.0f, 20.0f, 330.0f, 260.0f};
  for (u32 keep = 0; keep < 2; ++keep) {
    screen->setViewport(view, keep);
    M4 a, v;
    windowReference(view, keep == 1, 1.0, 1.25, a, v);
    Matrix4 w;
    renderer->getWindowMatrix(w);
    expectNear(a * v, w);
  }
}

TEST_F(MatrixStacks, WorldToClipIsViewTimesProjectionAspectAndViewport) {
  std::mt19937 rng(7);
  deviceConfig().pixelAspect = Vec2f{1.0f, 0.9f};
  const float view[4] = {0.0f, 0.0f, 512.0f, 448.0f};
  renderer->getScreenBuffer()->setViewport(view, 1);
  const float window[4] = {-0.5f, -0.4f, 0.5f, 0.4f};
  renderer->setPerspective(window, 1.0f, 100.0f);
  for (int i = 0; i < 20; ++i) {
    const M4 camera = randomCamera(rng);
    renderer->loadMatrix(2, fromEigen(camera));
    M4 a, v;
    windowReference(view, true, 1.0, 0.9, a, v);
    // The loaded camera matrix places the camera in the world, so its inverse takes world points
    // into view space.
    const M4 expected = camera.inverse() * perspective(-0.5, -0.4, 0.5, 0.4, 1, 100, false) * a * v;
    Matrix4 actual;
    renderer->getWorldToClipMatrix(actual);
    expectNear(expected, actual, 1e-4);
    Matrix4 viewMatrix;
    renderer->getViewMatrix(viewMatrix);
    expectNear(camera.inverse(), viewMatrix, 1e-5);
    const Vec3f position = renderer->getCameraPosition();
    // The camera's position is row 3 of its matrix, the translation row for row vectors.
    EXPECT_FLOAT_EQ((float)camera(3, 0), position.x);
  }
}

TEST_F(MatrixStacks, OutcodesAndUnprojectionAgainstTheReference) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-30, 30);
  const float clip[4] = {100.0f, 50.0f, 500.0f, 400.0f};
  renderer->getScreenBuffer()->setClipRect(clip);
  for (int i = 0; i < 10; ++i) {
    renderer->loadMatrix(2, fromEigen(randomCamera(rng)));
    Matrix4 m;
    renderer->getWorldToClipMatrix(m);
    const M4 e = toEigen(m);
    for (int j = 0; j < 50; ++j) {
      const V4 p(u(rng), u(rng), u(rng), 1.0);
      const V4 c = p * e;
      u32 expected = 0;
      // The sides are compared after multiplying the limits by w instead of dividing by it, so the
      // test needs no special case for w = 0 and keeps its sign when w is negative.
      if (c(0) < c(3) * clip[0]) expected |= 1;
      if (c(0) > c(3) * clip[2]) expected |= 2;
      if (c(1) < c(3) * clip[1]) expected |= 4;
      if (c(1) > c(3) * clip[3]) expected |= 8;
      if (c(2) < 0) expected |= 16;
      if (c(2) > c(3)) expected |= 32;
      // Skip points on a plane where float rounding may go either way.
      const double margins[] = {c(0) - c(3) * clip[0], c(0) - c(3) * clip[2],
                                c(1) - c(3) * clip[1], c(1) - c(3) * clip[3], c(2),
                                c(2) - c(3)};
      bool nearPlane = false;
      // The band widens with w, because the compared products do: at w = 10 it is 0.01 * 5001,
      // about 50.
      for (double d : margins) nearPlane = nearPlane || std::fabs(d) < 1e-2 * (1 + std::fabs(c(3)) * 500);
      Vec4f clipPoint;
      u32 code = 0;
      const Vec3f point{(float)p(0), (float)p(1), (float)p(2)};
      // EXPECT_EQ takes its arguments by reference, so code is read after the call has filled it.
      // This checks that the returned value and the output agree.
      EXPECT_EQ(code, renderer->getPointOutcode(point, clipPoint, code));
      if (!nearPlane) {
        EXPECT_EQ(expected, code);
      }
      // Close to the camera's plane w is almost 0, so these points are left out of the round trip.
      if (std::fabs(clipPoint.w) < 1e-2) continue;
      Vec3f back;
      renderer->unprojectPoint(clipPoint, back);
      EXPECT_NEAR(point.x, back.x, 2e-3 * (1 + std::fabs(point.x)));
      EXPECT_NEAR(point.y, back.y, 2e-3 * (1 + std::fabs(point.y)));
      EXPECT_NEAR(point.z, back.z, 2e-3 * (1 + std::fabs(point.z)));
    }
  }
}

TEST_F(MatrixStacks, ClassifyBoundsAgainstBruteForceCorners) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> centre(-25, 25), size(0.1, 12);
  const float* clip = renderer->getScreenBuffer()->getClipRect();
  int seen[3] = {0, 0, 0};
  for (int i = 0; i < 40; ++i) {
    renderer->loadMatrix(2, fromEigen(randomCamera(rng)));
    Matrix4 model;
    Matrix4::setIdentity(model);
    Matrix4::setTranslation(model, Vec3f{(float)centre(rng) / 5, 0.0f, 0.0f});
    renderer->loadMatrix(0, model);
    Matrix4 m;
    // Read after the camera and model are loaded, so the reference uses the matrix the renderer
    // holds for this round.
    renderer->getWorldToClipMatrix(m);
    const M4 e = toEigen(m);
    for (int j = 0; j < 25; ++j) {
      Box3f box;
      const double cx = centre(rng), cy = centre(rng), cz = centre(rng);
      const double sx = size(rng), sy = size(rng), sz = size(rng);
      box.min = Vec3f{(float)(cx - sx), (float)(cy - sy), (float)(cz - sz)};
      box.max = Vec3f{(float)(cx + sx), (float)(cy + sy), (float)(cz + sz)};
      // The AND starts with all six plane bits set and keeps a bit only if all eight corners are
      // outside that plane. The OR collects the planes that at least one corner is outside of.
      u32 orCode = 0, andCode = 0x3F;
      bool nearPlane = false;
      for (int k = 0; k < 8; ++k) {
        // The bits of k choose the corner: k = 5 takes max x, min y and max z.
        const V4 p((k & 1) ? box.max.x : box.min.x, (k & 2) ? box.max.y : box.min.y,
                   (k & 4) ? box.max.z : box.min.z, 1.0);
        const V4 c = p * e;
        const double d[6] = {c(0) - c(3) * clip[0], c(3) * clip[2] - c(0), c(1) - c(3) * clip[1],
                             c(3) * clip[3] - c(1), c(2), c(3) - c(2)};
        u32 code = 0;
        for (int b = 0; b < 6; ++b) {
          // The distances are signed so that negative means outside, and their order matches the
          // outcode bits, so index b gives bit 1 << b.
          if (d[b] < 0) code |= 1u << b;
          nearPlane = nearPlane || std::fabs(d[b]) < 1e-5 * 640 * (1 + std::fabs(c(3)));
        }
        orCode |= code;
        andCode &= code;
      }
      if (nearPlane) continue;
      // 0 is wholly outside one plane, 1 undecided or crossing, 2 wholly inside. Corners with
      // codes 1 and 2 give an AND of 0 and an OR of 3, hence 1.
      const int expected = andCode ? 0 : (orCode ? 1 : 2);
      EXPECT_EQ(expected, renderer->classifyBounds(box));
      ++seen[expected];
    }
  }
  // The random cases reach all three answers.
  EXPECT_GT(seen[0], 0);
  EXPECT_GT(seen[1], 0);
  EXPECT_GT(seen[2], 0);
}

TEST_F(MatrixStacks, BoxAroundTheCameraCrossesTheNearPlane) {
  EXPECT_EQ(1, renderer->classifyBounds(Box3f{{-1, -1, -1}, {1, 1, 1}}));
}

// A stack holds its first entry and fifteen pushed ones. The first entry cannot be popped, and a
// refused push must leave the top, the change count and the device untouched.
TEST_F(MatrixStacks, SixteenthPushAndFreshPopAreRefusedAndChangeNothing) {
  Matrix4 marker;
  Matrix4::setIdentity(marker);
  Matrix4::setTranslation(marker, Vec3f{1, 2, 3});
  for (u32 mode = 0; mode < 4; ++mode) {
    EXPECT_EQ(Draw::E_STACK_EMPTY, renderer->popMatrix(mode));
    EXPECT_EQ(Draw::E_STACK_EMPTY, Utils::lastError());
    for (int i = 0; i < 15; ++i) EXPECT_EQ(0, renderer->pushMatrix(mode)) << mode << " " << i;
    renderer->loadMatrix(mode, marker);
    // Cleared after the marker is loaded, so a setTransform in the log can only come from the
    // refused pushes.
    callLog().clear();
    const u32 changes = renderer->getStateChangeCount();
    EXPECT_EQ(Draw::E_STACK_FULL, renderer->pushMatrix(mode));
    EXPECT_EQ(Draw::E_STACK_FULL, renderer->pushLoadMatrix(mode, marker));
    EXPECT_EQ(Draw::E_STACK_FULL, renderer->pushMatrixHandle(mode, 0));
    EXPECT_EQ(0u, callLog().count("setTransform"));
    EXPECT_EQ(changes, renderer->getStateChangeCount());
    Matrix4 top;
    renderer->getMatrix(mode, top);
    EXPECT_EQ(3.0f, top.m[3][2]);
    for (int i = 0; i < 15; ++i) EXPECT_EQ(0, renderer->popMatrix(mode));
  }
}

TEST_F(MatrixStacks, PushedHandleIsSharedAndMultipliedInPlace) {
  ZyFastMaths::MathsManager* maths = ZyFastMaths::MathsManager::instance();
  ZyFastMaths::MatrixHandle h;
  ASSERT_EQ(0, maths->allocMatrixHandle(h));
  Matrix4 identity, scale;
  Matrix4::setIdentity(identity);
  // The handle is filled by way of the maths manager's current matrix: loaded there first, then
  // stored to h.
  maths->loadMatrix(identity);
  maths->storeMatrixHandle(h);
  Matrix4::setIdentity(scale);
  scale.m[0][0] = 2.0f;
  Matrix4 below;
  renderer->getMatrix(0, below);
  renderer->pushMatrixHandle(0, h);
  // The stack entry uses the handle's own storage, so the product 1 x 2 is read back through h and
  // not from a copy.
  renderer->multMatrix(0, scale);
  EXPECT_EQ(2.0f, maths->matrixHandleAddress(h)[0]);
  // Here the operand and the destination are the same storage, so the product must not read
  // entries it has already overwritten: 2 x 2 gives 4.
  renderer->multMatrixHandle(0, h);  // h x h
  EXPECT_EQ(4.0f, maths->matrixHandleAddress(h)[0]);
  renderer->popMatrix(0);
  Matrix4 after;
  renderer->getMatrix(0, after);
  EXPECT_EQ(0, memcmp(below.m, after.m, sizeof(after.m)));
  // Freed only after the pop, while no stack entry uses its storage any more.
  maths->freeMatrixHandle(h);
}

}  // namespace
