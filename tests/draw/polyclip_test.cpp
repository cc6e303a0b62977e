#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "draw/buffer.h"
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

// A clip-space vertex of the reference clipper.
struct RefVertex {
  double x, y, z, w;
};

// What the reference makes of one polygon: the window points, or nothing;
// close marks a polygon with a vertex so near a plane that single precision
// may take the other side of it.
struct RefClip {
  std::vector<RefVertex> points;
  bool close = false;
};

// Sutherland-Hodgman in double precision against the window x0 <= x/w <= x1,
// y0 <= y/w <= y1 and the depth range 0 <= z <= w, plane by plane in the
// order left, right, top, bottom, near, far, over the planes some vertex
// lies outside of. A pass leaving fewer than 3 vertices, or more than the
// clipper's work buffers hold, leaves nothing.
RefClip referenceClip(const std::vector<RefVertex>& polygon, const double rect[4]) {
  auto distance = [&](int plane, const RefVertex& v) {
    switch (plane) {
      case 0: return v.x - rect[0] * v.w;
      case 1: return rect[2] * v.w - v.x;
      case 2: return v.y - rect[1] * v.w;
      case 3: return rect[3] * v.w - v.y;
      case 4: return v.z;
      default: return v.w - v.z;
    }
  };
  RefClip result;
  std::vector<RefVertex> current = polygon;
  bool any[6] = {};
  for (const RefVertex& v : polygon)
    for (int plane = 0; plane < 6; ++plane) {
      const double d = distance(plane, v);
      any[plane] = any[plane] || d < 0;
      const double scale = std::fabs(v.w) + std::fabs(v.x) + std::fabs(v.y) + std::fabs(v.z);
      result.close = result.close || std::fabs(d) < 1e-5 * scale;
    }
  for (int plane = 0; plane < 6; ++plane) {
    if (!any[plane]) continue;
    std::vector<RefVertex> next;
    for (size_t i = 0; i < current.size(); ++i) {
      const RefVertex& v = current[i];
      const RefVertex& prev = current[i == 0 ? current.size() - 1 : i - 1];
      const double dv = distance(plane, v), dp = distance(plane, prev);
      if ((dv < 0) != (dp < 0)) {
        const double s = dv / (dv - dp);
        next.push_back(RefVertex{v.x + s * (prev.x - v.x), v.y + s * (prev.y - v.y), v.z + s * (prev.z - v.z),
                                 v.w + s * (prev.w - v.w)});
      }
      if (dv >= 0) next.push_back(v);
    }
    if (next.size() < 3 || next.size() > (size_t)Draw::CLIP_WORK_VERTICES) return result;
    current = next;
  }
  for (const RefVertex& v : current) result.points.push_back(RefVertex{v.x / v.w, v.y / v.w, v.z / v.w, 1});
  return result;
}

template <typename Point>
double shoelaceArea(const std::vector<Point>& points) {
  double twice = 0;
  for (size_t i = 0; i < points.size(); ++i) {
    const Point& a = points[i];
    const Point& b = points[(i + 1) % points.size()];
    twice += (double)a.x * (double)b.y - (double)b.x * (double)a.y;
  }
  return twice / 2;
}

TEST_F(PolygonClipping, RandomPolygonsMatchADoublePrecisionReferenceClip) {
  const float* window = static_cast<Draw::BufferImpl*>(renderer->getRenderTarget())->view().clip;
  const double rect[4] = {window[0], window[1], window[2], window[3]};
  ASSERT_EQ(640.0, rect[2]);
  // The model-to-window transform, column by column, to carry the polygons
  // into clip space in double precision.
  Vec4f origin, axis[3];
  u32 code;
  renderer->getPointOutcode(Vec3f{0, 0, 0}, origin, code);
  renderer->getPointOutcode(Vec3f{1, 0, 0}, axis[0], code);
  renderer->getPointOutcode(Vec3f{0, 1, 0}, axis[1], code);
  renderer->getPointOutcode(Vec3f{0, 0, 1}, axis[2], code);
  auto toClip = [&](const Vec3f& p) {
    const double c[3] = {p.x, p.y, p.z};
    RefVertex v{origin.x, origin.y, origin.z, origin.w};
    for (int k = 0; k < 3; ++k) {
      v.x += c[k] * ((double)axis[k].x - origin.x);
      v.y += c[k] * ((double)axis[k].y - origin.y);
      v.z += c[k] * ((double)axis[k].z - origin.z);
      v.w += c[k] * ((double)axis[k].w - origin.w);
    }
    return v;
  };

  std::mt19937 rng(17);
  std::uniform_real_distribution<float> u(-1, 1);
  int compared = 0, refused = 0;
  for (int n = 0; n < 400; ++n) {
    SCOPED_TRACE(n);
    const u32 count = 3 + rng() % 29;
    const bool star = n % 2 == 1;
    const Vec3f centre{12 * u(rng), 9 * u(rng), 12 + 14 * u(rng)};
    const Vec3f e1{u(rng), u(rng), u(rng)}, e2{u(rng), u(rng), u(rng)};
    const float radius = 1 + 15 * std::fabs(u(rng));
    std::vector<Vec3f> polygon;
    std::vector<RefVertex> inClip;
    for (u32 i = 0; i < count; ++i) {
      const float a = 2.0f * 3.14159265f * (float)i / (float)count;
      const float r = star && (i % 2) ? radius * 0.2f : radius;
      const float c = r * std::cos(a), s = r * std::sin(a);
      polygon.push_back(Vec3f{centre.x + c * e1.x + s * e2.x, centre.y + c * e1.y + s * e2.y,
                              centre.z + c * e1.z + s * e2.z});
      inClip.push_back(toClip(polygon.back()));
    }
    const RefClip expected = referenceClip(inClip, rect);
    std::vector<Vec3f> out;
    const int answer = clip(polygon, out);
    if (expected.close) continue;  // single precision may decide a vertex either way
    ASSERT_EQ(answer, expected.points.empty() ? 0 : 1);
    if (!answer) {
      ++refused;
      continue;
    }
    ++compared;
    ASSERT_EQ(out.size(), expected.points.size());
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_NEAR(out[i].x, expected.points[i].x, 0.01) << "vertex " << i;
      EXPECT_NEAR(out[i].y, expected.points[i].y, 0.01) << "vertex " << i;
      EXPECT_NEAR(out[i].z, expected.points[i].z, 1e-4) << "vertex " << i;
    }
    const double area = shoelaceArea(expected.points);
    EXPECT_NEAR(shoelaceArea(out), area, 1e-4 * std::fabs(area) + 0.05);
  }
  EXPECT_GT(compared, 100);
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
