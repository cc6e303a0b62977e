// Shapes for the geometry tests and the check of a ray query against
// Embree on the same triangles.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "embree_oracle.h"
#include "maths/bounds.h"
#include "world/mesh.h"
#include "world/rayhit.h"

namespace GeomFixtures {

// Points of a shape and its triangles (counter-clockwise from outside).
struct Shape {
  std::vector<Vec3f> points;
  std::vector<std::array<u32, 3>> triangles;
};

// An nx x ny grid over [0, sx] x [0, sy] in the x-z plane facing +y,
// displaced in y by a few sine waves.
inline Shape displacedGrid(u32 nx, u32 ny, float sx, float sy, float height) {
  Shape s;
  for (u32 j = 0; j <= ny; ++j)
    for (u32 i = 0; i <= nx; ++i) {
      const float x = sx * (float)i / (float)nx, z = sy * (float)j / (float)ny;
      const float y = height * (std::sin(x * 0.7f) * std::cos(z * 0.45f) + 0.3f * std::sin(x * 2.3f + z * 1.7f));
      s.points.push_back(Vec3f{x, y, z});
    }
  for (u32 j = 0; j < ny; ++j)
    for (u32 i = 0; i < nx; ++i) {
      const u32 a = j * (nx + 1) + i, b = a + 1, c = a + nx + 1, d = c + 1;
      // Seen from +y, x to the right and z towards the viewer: a, c, b runs
      // counter-clockwise.
      s.triangles.push_back({a, c, b});
      s.triangles.push_back({b, c, d});
    }
  return s;
}

// A sphere of rings x segments quads (triangles at the poles).
inline Shape sphere(const Vec3f& centre, float radius, u32 rings, u32 segments) {
  Shape s;
  const float pi = 3.14159265f;
  for (u32 r = 0; r <= rings; ++r) {
    const float phi = pi * (float)r / (float)rings;
    for (u32 g = 0; g < segments; ++g) {
      const float theta = 2 * pi * (float)g / (float)segments;
      s.points.push_back(Vec3f{centre.x + radius * std::sin(phi) * std::cos(theta), centre.y + radius * std::cos(phi),
                               centre.z + radius * std::sin(phi) * std::sin(theta)});
    }
  }
  for (u32 r = 0; r < rings; ++r)
    for (u32 g = 0; g < segments; ++g) {
      const u32 a = r * segments + g, b = r * segments + (g + 1) % segments;
      const u32 c = a + segments, d = b + segments;
      if (r > 0) s.triangles.push_back({a, b, c});
      if (r + 1 < rings) s.triangles.push_back({b, d, c});
    }
  return s;
}

// Adds a shape to a mesh with one wedge per point and the given surface;
// answers the triangle indices.
inline std::vector<u32> addShape(ZytMesh& mesh, const Shape& s, const ZytOIDRefBase& surface) {
  const u32 surfaceIndex = mesh.getSurfaceIndex(surface);
  std::vector<u32> wedges;
  for (size_t i = 0; i < s.points.size(); ++i) {
    const u32 p = mesh.addPosition(s.points[i]);
    wedges.push_back(mesh.allocWedge(ZytWedge((u16)p, Vec3f{0, 1, 0}, 0xFFFFFFFFu, (float)(i % 97) * 0.01f,
                                              (float)(i / 97) * 0.01f)));
  }
  std::vector<u32> out;
  for (const auto& t : s.triangles)
    out.push_back(mesh.addTriangle((u16)wedges[t[0]], (u16)wedges[t[1]], (u16)wedges[t[2]], (u8)surfaceIndex));
  return out;
}

// The mesh's triangles in use as the oracle sees them, tagged by slot.
inline std::vector<EmbreeOracle::Triangle> meshTriangles(const ZytMesh& mesh) {
  std::vector<EmbreeOracle::Triangle> out;
  const ZytWedgeAllocator& a = *mesh.allocator();
  for (u32 i = 0; i < mesh.usedCount(); ++i) {
    const u32 t = mesh.usedTriangles()[i];
    EmbreeOracle::Triangle e;
    for (int k = 0; k < 3; ++k) e.p[k] = a.position(a.wedge(mesh.triangle(t).wedge[k]).position);
    e.tag = t;
    out.push_back(e);
  }
  return out;
}

// A query of the object under test: the hit record is reset before each.
typedef std::function<bool(const Ray& ray, bool nearest, ZytRayHit& hit, float tNear, float tFar)> Query;
// Checks a hit's extra fields against the triangle the oracle hit.
typedef std::function<void(const ZytRayHit& hit, unsigned tag)> HitCheck;

struct RayCheck {
  // Rays start in this box and aim at points in the target box.
  Box3f from, to;
  u32 rays = 2000;
  u32 seed = 1;
  // Hits within these bands of an edge or of grazing are not compared.
  double edgeBand = 1e-4;
  double grazingBand = 1e-3;
  float tolerance = 2e-4f;
};

inline Vec3f pick(std::mt19937& rng, const Box3f& b) {
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  return Vec3f{b.min.x + u(rng) * (b.max.x - b.min.x), b.min.y + u(rng) * (b.max.y - b.min.y),
               b.min.z + u(rng) * (b.max.z - b.min.z)};
}

// For each ray: nearest mode gives Embree's distance and point (and the
// named triangle through check); first-hit mode hits exactly when Embree
// finds a front face in range. Answers the number of hits compared.
inline u32 compareRays(const EmbreeOracle& oracle, const Query& query, const RayCheck& c,
                       const HitCheck& check = HitCheck()) {
  std::mt19937 rng(c.seed);
  u32 compared = 0;
  for (u32 i = 0; i < c.rays; ++i) {
    Ray ray;
    ray.origin = pick(rng, c.from);
    const Vec3f target = pick(rng, c.to);
    ray.direction = Vec3f{target.x - ray.origin.x, target.y - ray.origin.y, target.z - ray.origin.z};
    const float len = std::sqrt(Vec3f::dot(ray.direction, ray.direction));
    if (len == 0) continue;
    ray.direction = Vec3f{ray.direction.x / len, ray.direction.y / len, ray.direction.z / len};
    Ray::init(ray);
    const float tNear = (i % 3 == 0) ? 0.5f : 0.0f;
    const float tFar = (i % 5 == 0) ? len * 0.8f : 1e6f;
    const EmbreeOracle::Hit e = oracle.nearest(ray.origin, ray.direction, tNear, tFar);
    ZytRayHit hit;
    hit.distance = 1e30f;
    const bool ours = query(ray, true, hit, tNear, tFar);
    SCOPED_TRACE(testing::Message() << "ray " << i);
    if (e.hit && (e.edgeMargin < c.edgeBand || e.cosine < c.grazingBand || e.t < tNear + 1e-3f ||
                  e.t > tFar - 1e-3f))
      continue;
    if (ours && !e.hit) {
      // Ours may only hit where the oracle's single precision could miss.
      // The triangle it lies on: the one it is most inside of among those
      // whose plane holds it.
      double margin = -1, cosine = 1;
      for (const auto& t : oracle.triangles()) {
        double m, cs, pd;
        EmbreeOracle::measure(t, hit.point, ray.direction, m, cs, &pd);
        if (pd < 1e-3 * (1 + hit.distance) && m > margin) {
          margin = m;
          cosine = cs;
        }
      }
      if (margin < c.edgeBand || cosine < c.grazingBand || hit.distance < tNear + 1e-3f ||
          hit.distance > tFar - 1e-3f)
        continue;
    }
    EXPECT_EQ(ours, e.hit);
    if (ours && e.hit) {
      ++compared;
      EXPECT_NEAR(hit.distance, e.t, c.tolerance * std::fmax(1.0f, e.t));
      EXPECT_NEAR(hit.point.x, e.point.x, c.tolerance * std::fmax(1.0f, e.t));
      EXPECT_NEAR(hit.point.y, e.point.y, c.tolerance * std::fmax(1.0f, e.t));
      EXPECT_NEAR(hit.point.z, e.point.z, c.tolerance * std::fmax(1.0f, e.t));
      if (check) check(hit, e.tag);
    }
    ZytRayHit first;
    first.distance = 1e30f;
    const bool any = query(ray, false, first, tNear, tFar);
    EXPECT_EQ(any, oracle.any(ray.origin, ray.direction, tNear, tFar));
    if (::testing::Test::HasFailure()) return compared;
  }
  return compared;
}

// Answers recorded for random rays, to be asked again of the same object
// after it changed form (reordered, saved and reopened).
struct RecordedRays {
  std::vector<Ray> rays;
  std::vector<std::pair<bool, float>> answers;

  void record(const Query& query, const Box3f& from, const Box3f& to, u32 count, u32 seed) {
    std::mt19937 rng(seed);
    for (u32 i = 0; i < count; ++i) {
      Ray r;
      r.origin = pick(rng, from);
      const Vec3f target = pick(rng, to);
      r.direction = Vec3f{target.x - r.origin.x, target.y - r.origin.y, target.z - r.origin.z};
      Ray::init(r);
      ZytRayHit h;
      h.distance = 1e30f;
      const bool hit = query(r, true, h, 0, 1e30f);
      answers.push_back({hit, h.distance});
      rays.push_back(r);
    }
  }
  // The same hits at the same distances.
  void check(const Query& query) const {
    for (size_t i = 0; i < rays.size(); ++i) {
      ZytRayHit h;
      h.distance = 1e30f;
      EXPECT_EQ(query(rays[i], true, h, 0, 1e30f), answers[i].first) << i;
      if (answers[i].first) {
        EXPECT_EQ(h.distance, answers[i].second) << i;
      }
    }
  }
};

}  // namespace GeomFixtures
