// The triangle helpers of meshes: plane and projection axes from a table,
// the ray test against Embree on random triangles outside the tolerance
// bands, edges, ranges, and the corner the hit record receives.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "embree_oracle.h"
#include "world/mesh.h"

namespace {

// Three wedges over three positions in a fresh allocator, with their own
// normals and texture coordinates.
struct OneTriangle {
  ZytWedgeAllocator pools;
  ZytMesh::Triangle t;
  Vec3f p[3];

  explicit OneTriangle(const Vec3f& a, const Vec3f& b, const Vec3f& c) {
    const Vec3f in[3] = {a, b, c};
    for (int k = 0; k < 3; ++k) {
      const u32 pos = pools.addPosition(in[k]);
      p[k] = pools.position(pos);
      const ZytWedge w((u16)pos, Vec3f{(float)k, 1.0f - (float)k, 0.5f * (float)k}, 0x11223344u, 0.25f * (float)k,
                       1.0f - 0.5f * (float)k);
      t.wedge[k] = (u16)pools.allocWedge(w);
    }
    t.surface = 0;
    ZytMesh::resetAxisFlags(t, pools);
  }
  bool cast(const Vec3f& o, const Vec3f& d, u32 detail, ZytRayHit& hit, float tNear = 0, float tFar = 1e6f) {
    Ray ray;
    ray.origin = o;
    ray.direction = d;
    Ray::init(ray);
    return ZytMesh::intersectTriangle(t, pools, ray, detail, &hit, tNear, tFar);
  }
};

ZytRayHit freshHit() {
  ZytRayHit h;
  h.distance = 1e30f;
  h.corner = ZytWedge(7, Vec3f{9, 9, 9}, 0xABCDEF01u, 5, 6);
  return h;
}

TEST(MeshTriangle, PlaneAndAxesFollowTheLargestNormalComponent) {
  struct Case {
    Vec3f a, b, c;
    Vec3f normal;
    u8 axes;
  };
  const float r = 1.0f / std::sqrt(2.0f);
  const Case cases[] = {
      {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, 4},      // facing +z: x and y
      {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 0, -1}, 4},     // facing -z
      {{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}, 8},      // facing +y: x and z
      {{0, 0, 0}, {0, 1, 0}, {0, 0, 1}, {1, 0, 0}, 9},      // facing +x: y and z
      {{0, 0, 0}, {0, 0, 1}, {1, -1, 0}, {r, r, 0}, 9},   // x and y tie: x
      {{0, 0, 0}, {1, 0, 0}, {0, 1, -1}, {0, r, r}, 8},     // y and z tie: y
      {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {0, 0, 0}, 9},      // collinear
      {{3, 3, 3}, {3, 3, 3}, {3, 3, 3}, {0, 0, 0}, 9},      // a point
  };
  for (const Case& c : cases) {
    OneTriangle one(c.a, c.b, c.c);
    Plane plane;
    ZytMesh::trianglePlane(one.t, one.pools, plane);
    EXPECT_NEAR(plane.normal.x, c.normal.x, 1e-6f);
    EXPECT_NEAR(plane.normal.y, c.normal.y, 1e-6f);
    EXPECT_NEAR(plane.normal.z, c.normal.z, 1e-6f);
    EXPECT_NEAR(plane.d, -Vec3f::dot(c.normal, one.p[0]), 1e-5f);
    EXPECT_EQ(one.t.axes, c.axes);
    // Degenerate triangles are never hit, from either side.
    if (c.normal.x == 0 && c.normal.y == 0 && c.normal.z == 0) {
      ZytRayHit hit = freshHit();
      EXPECT_FALSE(one.cast(Vec3f{1, 1, -5}, Vec3f{0, 0, 1}, 0x8, hit));
      EXPECT_FALSE(one.cast(Vec3f{1, 1, 5}, Vec3f{0, 0, -1}, 0x8, hit));
    }
  }
}

// Random triangles and rays: the same hits and distances as Embree (back
// faces filtered out) wherever neither the grazing limit, the edges nor
// the tNear slack can decide differently.
TEST(MeshTriangle, HitsAgreeWithEmbreeOutsideTheToleranceBands) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-4.0f, 4.0f), w(0.0f, 1.0f);
  u32 compared = 0, hits = 0;
  for (int tri = 0; tri < 300; ++tri) {
    OneTriangle one(Vec3f{u(rng), u(rng), u(rng)}, Vec3f{u(rng), u(rng), u(rng)}, Vec3f{u(rng), u(rng), u(rng)});
    const EmbreeOracle oracle({{{one.p[0], one.p[1], one.p[2]}, 0}});
    Vec3f n;
    cross(n, Vec3f{one.p[1].x - one.p[0].x, one.p[1].y - one.p[0].y, one.p[1].z - one.p[0].z},
          Vec3f{one.p[2].x - one.p[0].x, one.p[2].y - one.p[0].y, one.p[2].z - one.p[0].z});
    if (Vec3f::dot(n, n) < 1e-3f) continue;
    for (int r = 0; r < 40; ++r) {
      // Aimed at a point of the triangle's plane around the triangle.
      const Vec3f o{u(rng) * 2, u(rng) * 2, u(rng) * 2};
      const float b1 = w(rng) * 1.4f - 0.2f, b2 = w(rng) * 1.4f - 0.2f, b0 = 1 - b1 - b2;
      Vec3f d{b0 * one.p[0].x + b1 * one.p[1].x + b2 * one.p[2].x - o.x,
              b0 * one.p[0].y + b1 * one.p[1].y + b2 * one.p[2].y - o.y,
              b0 * one.p[0].z + b1 * one.p[1].z + b2 * one.p[2].z - o.z};
      const float len = std::sqrt(Vec3f::dot(d, d));
      if (len < 1e-3f) continue;
      d = Vec3f{d.x / len, d.y / len, d.z / len};
      const float tNear = (r % 4 == 0) ? 2.0f : 0.0f;
      const EmbreeOracle::Hit e = oracle.nearest(o, d, tNear, 1e6f);
      ZytRayHit hit = freshHit();
      const bool ours = one.cast(o, d, 0, hit, tNear);
      // The grazing limit is on the unnormalised normal; the edges and
      // tNear - 0.0001 are where the two may differ.
      const double grazing = std::fabs(Vec3f::dot(n, d));
      double margin = 1, cosine = 1;
      const Vec3f at = ours ? hit.point : e.point;
      if (ours || e.hit) EmbreeOracle::measure(oracle.triangles()[0], at, d, margin, cosine);
      const float t = ours ? hit.distance : e.t;
      if ((ours || e.hit) && (grazing < 1e-5 || margin < 1e-5 || std::fabs(t - tNear) < 2e-4f)) continue;
      ++compared;
      ASSERT_EQ(ours, e.hit) << tri << " " << r;
      if (!ours) continue;
      ++hits;
      EXPECT_NEAR(hit.distance, e.t, 1e-4f * std::fmax(1.0f, e.t));
      // The corner was not asked for.
      EXPECT_EQ(hit.corner.colour, 0xABCDEF01u);
    }
  }
  EXPECT_GT(hits, 500u);
  EXPECT_GT(compared, 5000u);
}

// The edges of a square split along its diagonal are exact in single
// precision: rays through the shared edge hit both halves.
TEST(MeshTriangle, RaysThroughASharedEdgeHitBothTriangles) {
  OneTriangle lower(Vec3f{0, 0, 0}, Vec3f{1, 0, 0}, Vec3f{1, 1, 0});
  OneTriangle upper(Vec3f{0, 0, 0}, Vec3f{1, 1, 0}, Vec3f{0, 1, 0});
  for (float s : {0.0f, 0.125f, 0.5f, 0.75f, 1.0f}) {
    ZytRayHit a = freshHit(), b = freshHit();
    EXPECT_TRUE(lower.cast(Vec3f{s, s, 3}, Vec3f{0, 0, -1}, 0, a)) << s;
    EXPECT_TRUE(upper.cast(Vec3f{s, s, 3}, Vec3f{0, 0, -1}, 0, b)) << s;
    EXPECT_EQ(a.distance, 3.0f);
    EXPECT_EQ(b.distance, 3.0f);
  }
  // The outer edges count too; just outside them nothing is hit.
  ZytRayHit h = freshHit();
  EXPECT_TRUE(lower.cast(Vec3f{0.5f, 0, 3}, Vec3f{0, 0, -1}, 0, h));
  h = freshHit();
  EXPECT_FALSE(lower.cast(Vec3f{0.5f, -0.001f, 3}, Vec3f{0, 0, -1}, 0, h));
}

TEST(MeshTriangle, BackFacesAndRaysInThePlaneMiss) {
  OneTriangle one(Vec3f{0, 0, 0}, Vec3f{1, 0, 0}, Vec3f{0, 1, 0});
  ZytRayHit h = freshHit();
  EXPECT_TRUE(one.cast(Vec3f{0.2f, 0.2f, 1}, Vec3f{0, 0, -1}, 0, h));
  h = freshHit();
  EXPECT_FALSE(one.cast(Vec3f{0.2f, 0.2f, -1}, Vec3f{0, 0, 1}, 0, h));
  h = freshHit();
  EXPECT_FALSE(one.cast(Vec3f{-1, 0.2f, 0}, Vec3f{1, 0, 0}, 0, h));
}

TEST(MeshTriangle, TheRangeAllowsTNearSlackButNeverPassesTheHitDistance) {
  OneTriangle one(Vec3f{0, 0, 0}, Vec3f{1, 0, 0}, Vec3f{0, 1, 0});
  const Vec3f o{0.2f, 0.2f, 4}, down{0, 0, -1};
  struct Case {
    float tNear, tFar, distance;
    bool hit;
  };
  const Case cases[] = {
      {4.00005f, 10, 1e30f, true},   // just below tNear, inside the slack
      {4.001f, 10, 1e30f, false},    // below tNear by more
      {0, 3.99f, 1e30f, false},      // beyond tFar
      {0, 10, 3.5f, false},          // beyond the hit already held
      {0, 10, 4.5f, true},           // nearer than the hit held
  };
  for (const Case& c : cases) {
    ZytRayHit h = freshHit();
    h.distance = c.distance;
    EXPECT_EQ(one.cast(o, down, 0, h, c.tNear, c.tFar), c.hit) << c.tNear << " " << c.tFar << " " << c.distance;
    const float expected = c.hit ? 4.0f : c.distance;
    EXPECT_EQ(h.distance, expected);
  }
}

// Detail 0x8 gives the unit face normal, 0x2 the interpolated corner, both
// the face normal; without either the corner is left alone.
TEST(MeshTriangle, TheCornerFollowsTheDetailBits) {
  OneTriangle one(Vec3f{0, 0, 0}, Vec3f{2, 0, 0}, Vec3f{0, 2, 0});
  const Vec3f at{0.5f, 0.5f, 0};
  ZytWedge expected;
  ZytMesh::interpolateCorner(one.t, one.pools, at, expected);
  struct Case {
    u32 detail;
    bool face, interpolated;
  };
  for (const Case& c : {Case{0, false, false}, Case{0x8, true, false}, Case{0x2, false, true},
                        Case{0xA, true, false}, Case{0x1, false, false}}) {
    ZytRayHit h = freshHit();
    ASSERT_TRUE(one.cast(Vec3f{0.5f, 0.5f, 2}, Vec3f{0, 0, -1}, c.detail, h));
    if (c.face) {
      EXPECT_EQ(h.corner.normal.x, 0.0f);
      EXPECT_EQ(h.corner.normal.y, 0.0f);
      EXPECT_EQ(h.corner.normal.z, 1.0f);
      EXPECT_EQ(h.corner.colour, 0u);
      EXPECT_EQ(h.corner.u, 5.0f);
    } else if (c.interpolated) {
      EXPECT_EQ(h.corner.normal.x, expected.normal.x);
      EXPECT_EQ(h.corner.u, expected.u);
      EXPECT_EQ(h.corner.colour, 0u);
      EXPECT_EQ(h.corner.position, 7u);
    } else {
      EXPECT_EQ(h.corner.normal.x, 9.0f);
      EXPECT_EQ(h.corner.colour, 0xABCDEF01u);
    }
  }
}

// At the corners the corner's own normal and coordinates; inside, the
// barycentric blend (computed here in double).
TEST(MeshTriangle, InterpolatedCornersAreExactAtCornersAndLinearBetween) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f), w(0.0f, 1.0f);
  for (int i = 0; i < 200; ++i) {
    OneTriangle one(Vec3f{u(rng), u(rng), u(rng)}, Vec3f{u(rng), u(rng), u(rng)}, Vec3f{u(rng), u(rng), u(rng)});
    Vec3f n;
    cross(n, Vec3f{one.p[1].x - one.p[0].x, one.p[1].y - one.p[0].y, one.p[1].z - one.p[0].z},
          Vec3f{one.p[2].x - one.p[0].x, one.p[2].y - one.p[0].y, one.p[2].z - one.p[0].z});
    if (Vec3f::dot(n, n) < 0.5f) continue;
    for (int k = 0; k < 3; ++k) {
      ZytWedge c;
      ZytMesh::interpolateCorner(one.t, one.pools, one.p[k], c);
      const ZytWedge& own = one.pools.wedge(one.t.wedge[k]);
      EXPECT_NEAR(c.normal.x, own.normal.x, 1e-4f);
      EXPECT_NEAR(c.normal.y, own.normal.y, 1e-4f);
      EXPECT_NEAR(c.u, own.u, 1e-4f);
      EXPECT_NEAR(c.v, own.v, 1e-4f);
    }
    double b1 = w(rng), b2 = w(rng);
    if (b1 + b2 > 1) {
      b1 = 1 - b1;
      b2 = 1 - b2;
    }
    const double b0 = 1 - b1 - b2;
    const Vec3f at{(float)(b0 * one.p[0].x + b1 * one.p[1].x + b2 * one.p[2].x),
                   (float)(b0 * one.p[0].y + b1 * one.p[1].y + b2 * one.p[2].y),
                   (float)(b0 * one.p[0].z + b1 * one.p[1].z + b2 * one.p[2].z)};
    ZytWedge c;
    ZytMesh::interpolateCorner(one.t, one.pools, at, c);
    const ZytWedge* ws[3] = {&one.pools.wedge(one.t.wedge[0]), &one.pools.wedge(one.t.wedge[1]),
                             &one.pools.wedge(one.t.wedge[2])};
    EXPECT_NEAR(c.normal.x, b0 * ws[0]->normal.x + b1 * ws[1]->normal.x + b2 * ws[2]->normal.x, 2e-3);
    EXPECT_NEAR(c.normal.z, b0 * ws[0]->normal.z + b1 * ws[1]->normal.z + b2 * ws[2]->normal.z, 2e-3);
    EXPECT_NEAR(c.u, b0 * ws[0]->u + b1 * ws[1]->u + b2 * ws[2]->u, 2e-3);
    EXPECT_NEAR(c.v, b0 * ws[0]->v + b1 * ws[1]->v + b2 * ws[2]->v, 2e-3);
  }
}

}  // namespace
