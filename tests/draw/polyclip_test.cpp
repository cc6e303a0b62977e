#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "draw/polyclip.h"
#include "draw/varray.h"
#include "renderer_fixture.h"

using namespace DrawTest;

namespace {

class PolygonClipping : public RendererTest {
protected:
  void TearDown() override {
    Utils::releaseObject(source);
    Utils::releaseObject(result);
    RendererTest::TearDown();
  }
  // Clips the polygon of these world positions; answers the result's points.
  int clip(const std::vector<Vec3f>& polygon, std::vector<Vec3f>& out) {
    Utils::releaseObject(source);
    Utils::releaseObject(result);
    result = nullptr;
    source = hold(renderer->createVertexArray(0x001, (u32)polygon.size()));
    u8* data = static_cast<u8*>(source->lock(1));
    std::memcpy(data, polygon.data(), polygon.size() * 12);
    source->unlock();
    std::vector<u16> indices;
    for (u16 i = 0; i < polygon.size(); ++i) indices.push_back(i);
    Draw::VertexArray* made = nullptr;
    const int r = renderer->clipPolygon(source, (u32)polygon.size(), indices.data(), &made);
    out.clear();
    if (r) {
      result = hold(made);
      const float* p = static_cast<const float*>(made->lock(0));
      for (u32 i = 0; i < made->getCount(); ++i) out.push_back(Vec3f{p[3 * i], p[3 * i + 1], p[3 * i + 2]});
      made->unlock();
    } else {
      EXPECT_EQ(nullptr, made);
    }
    return r;
  }
  // Window pixels of a world point in front of the camera.
  Vec3f project(const Vec3f& p) {
    Vec4f c;
    u32 code;
    renderer->getPointOutcode(p, c, code);
    return Vec3f{c.x / c.w, c.y / c.w, c.z / c.w};
  }

  Draw::VertexArray* source = nullptr;
  Draw::VertexArray* result = nullptr;
};

TEST_F(PolygonClipping, ThePartsCases) {
  std::vector<Vec3f> out;
  // Wholly inside: unchanged, divided by w.
  const std::vector<Vec3f> inside = {{-1, -1, 10}, {1, -1, 10}, {0, 1, 12}};
  ASSERT_EQ(1, clip(inside, out));
  ASSERT_EQ(3u, out.size());
  for (int i = 0; i < 3; ++i) {
    const Vec3f e = project(inside[(size_t)i]);
    EXPECT_NEAR(e.x, out[(size_t)i].x, 1e-3);
    EXPECT_NEAR(e.z, out[(size_t)i].z, 1e-5);
  }
  // Wholly left of the window: nothing, no array.
  EXPECT_EQ(0, clip({{-30, 0, 10}, {-20, 0, 10}, {-25, 1, 10}}, out));
  EXPECT_EQ(1u, impl->assetCount());  // the source array only
  // Crossing the left side: a quadrilateral.
  ASSERT_EQ(1, clip({{-8, -1, 10}, {1, -1, 10}, {1, 1, 10}}, out));
  EXPECT_EQ(4u, out.size());
  for (const Vec3f& p : out) EXPECT_GE(p.x, -1e-3);
  // Crossing the near plane: cut at depth 0.
  ASSERT_EQ(1, clip({{0, 0, 0.5f}, {0.2f, 0, 5}, {0, 0.2f, 5}}, out));
  EXPECT_EQ(4u, out.size());
  int onNear = 0;
  for (const Vec3f& p : out) {
    EXPECT_GE(p.z, -1e-5);
    if (std::fabs(p.z) < 1e-5) ++onNear;
  }
  EXPECT_EQ(2, onNear);
}

TEST_F(PolygonClipping, VertexLimits) {
  std::vector<Vec3f> ring, wide;
  for (int i = 0; i < 33; ++i) {
    const float a = 2.0f * 3.14159265f * (float)i / 33.0f;
    ring.push_back(Vec3f{std::cos(a), std::sin(a), 10});
    wide.push_back(Vec3f{20 * std::cos(a), 20 * std::sin(a), 10});
  }
  std::vector<Vec3f> out;
  {
    LogCapture log;
    EXPECT_EQ(0, clip(ring, out));
    EXPECT_TRUE(log->saw("Polygon too large for clipping"));
  }
  ring.pop_back();
  wide.pop_back();
  EXPECT_EQ(1, clip(ring, out));
  EXPECT_EQ(32u, out.size());
  LogCapture log;
  EXPECT_EQ(0, clip(wide, out));
  EXPECT_TRUE(log->saw("Polygon too big for clipping"));
}

TEST_F(PolygonClipping, RandomPolygonsStayInsideTheWindowAndDepthRange) {
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> u(-1, 1);
  int clipped = 0, refused = 0;
  for (int n = 0; n < 400; ++n) {
    const u32 count = 3 + rng() % 29;
    const bool star = n % 2 == 1;
    const Vec3f centre{12 * u(rng), 9 * u(rng), 12 + 14 * u(rng)};
    const Vec3f e1{u(rng), u(rng), u(rng)}, e2{u(rng), u(rng), u(rng)};
    const float radius = 1 + 15 * std::fabs(u(rng));
    std::vector<Vec3f> polygon;
    for (u32 i = 0; i < count; ++i) {
      const float a = 2.0f * 3.14159265f * (float)i / (float)count;
      const float r = star && (i % 2) ? radius * 0.2f : radius;
      const float c = r * std::cos(a), s = r * std::sin(a);
      polygon.push_back(Vec3f{centre.x + c * e1.x + s * e2.x, centre.y + c * e1.y + s * e2.y,
                              centre.z + c * e1.z + s * e2.z});
    }
    std::vector<Vec3f> out;
    if (!clip(polygon, out)) {
      ++refused;
      continue;
    }
    ++clipped;
    EXPECT_GE(out.size(), 3u);
    EXPECT_LE(out.size(), (size_t)Draw::CLIP_WORK_VERTICES);
    for (const Vec3f& p : out) {
      EXPECT_GE(p.x, -0.05f);
      EXPECT_LE(p.x, 640.05f);
      EXPECT_GE(p.y, -0.05f);
      EXPECT_LE(p.y, 448.05f);
      EXPECT_GE(p.z, -1e-4f);
      EXPECT_LE(p.z, 1.0001f);
    }
  }
  EXPECT_GT(clipped, 100);
  EXPECT_GT(refused, 10);
}

TEST(PlaneClipper, ANonConvexPolygonThatWouldOverrunIsRefused) {
  // A comb crossing x = 0 at every tooth gains a vertex per crossing.
  const float rect[4] = {0, 0, 100, 100};
  Draw::ClipVertex in[31];
  for (int i = 0; i < 31; ++i) {
    in[i] = Draw::ClipVertex{(i % 2) ? 1.0f : -1.0f, (float)i, 0.5f, 1.0f, 0};
    in[i].outcode = Draw::clipOutcode(in[i], rect);
  }
  const float plane[4] = {1, 0, 0, 0};
  Draw::ClipVertex out[Draw::CLIP_WORK_VERTICES + 8];
  const u32 roomy = Draw::clipPolygonAgainstPlane(31, in, out, 1, plane, rect, 46);
  EXPECT_GT(roomy, (u32)Draw::CLIP_WORK_VERTICES);
  EXPECT_EQ(0u, Draw::clipPolygonAgainstPlane(31, in, out, 1, plane, rect));
  Draw::ClipVertex polygon[Draw::CLIP_WORK_VERTICES];
  std::memcpy(polygon, in, sizeof(in));
  EXPECT_EQ(0u, Draw::clipPolygonAgainstWindow(1, 31, polygon, rect));
}

}  // namespace
