/*
 * Checks index arrays and the ray queries of models built on them. A ray test fills a vertex array
 * and an index array through their locks, casts a ray with the model's rayIntersect and compares
 * the hit flag, primitive number and distance with known values or with a brute-force search in
 * double precision. The search first expands a primitive kind into plain triangles by its own
 * reading of the indices. Rays whose outcome hangs on rounding are dropped from that comparison.
 * The test holds its models and has to release them.
 */
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <random>

#include "draw/parray.h"
#include "draw/varray.h"
#include "draw/vformat.h"
#include "renderer_fixture.h"
#include "utils/result.h"

using namespace DrawTest;

namespace {

// Starting from no room, a full array grows from c to c + c / 2 + 1 in whole numbers: 0, 1, 2, 4,
// 7, 11. Eleven adds end exactly at the last step.
TEST(PrimitiveArray, CapacitiesGrowByHalfPlusOne) {
  Draw::PrimitiveArray a(Draw::PRIM_TRIANGLES, 0);
  std::vector<u32> capacities;
  for (int i = 0; i < 11; ++i) {
    ASSERT_EQ(0, a.add(1, 2, (u16)i));
    if (capacities.empty() || capacities.back() != a.capacity()) capacities.push_back(a.capacity());
  }
  EXPECT_EQ((std::vector<u32>{1, 2, 4, 7, 11}), capacities);
  a.lock();
  EXPECT_EQ(10, a.getPrimitive(10)[2]);
  a.unlock();
  // Strips keep their lead indices in front of primitive 0.
  Draw::PrimitiveArray strip(Draw::PRIM_TRIANGLE_STRIP, 2);
  EXPECT_EQ(2u, strip.lead());
  // Two lead indices and two primitives of one index each make four entries, so primitive 1 begins
  // at entry 2 + 1 and reads 3.
  u16* d = strip.lock();
  for (u16 i = 0; i < 4; ++i) d[i] = i;
  EXPECT_EQ(3, strip.getPrimitive(1)[0]);
  strip.unlock();
  LogCapture log;
  EXPECT_EQ(nullptr, strip.getPrimitive(0));
  EXPECT_TRUE(log->saw("PrimitiveArray is unlocked"));
}

// ---------------------------------------------------------------- ray queries

struct Triangle {
  u32 a, b, c;
  u32 primitive;
};

// The triangles a kind's primitives stand for.
std::vector<Triangle> trianglesOf(u32 kind, const std::vector<u16>& d, u32 count) {
  std::vector<Triangle> out;
  for (u32 k = 0; k < count; ++k) {
    switch (kind) {
      case 2: out.push_back({d[3 * k], d[3 * k + 1], d[3 * k + 2], k}); break;
      case 3:
        // A quadrilateral is cut along the diagonal from its first to its third corner, and both
        // halves keep its winding and its primitive number.
        out.push_back({d[4 * k], d[4 * k + 1], d[4 * k + 2], k});
        out.push_back({d[4 * k], d[4 * k + 2], d[4 * k + 3], k});
        break;
      case 5:
        // Neighbouring strip triangles wind opposite ways, so odd ones swap their first two
        // indices to face the same side. Primitive 1 becomes d[2], d[1], d[3].
        if (k % 2 == 0)
          out.push_back({d[k], d[k + 1], d[k + 2], k});
        else
          out.push_back({d[k + 1], d[k], d[k + 2], k});
        break;
      // Each fan triangle starts at the shared first index: primitive 0 is d[0], d[1], d[2] and
      // primitive 1 is d[0], d[2], d[3].
      case 6: out.push_back({d[0], d[k + 1], d[k + 2], k}); break;
      case 7:
        // Each step uses two new indices and the two before them. Primitive 1 covers d[2] to d[5]
        // as the triangles 2, 3, 5 and 2, 5, 4; the last pair is swapped to go round the outline.
        out.push_back({d[2 * k], d[2 * k + 1], d[2 * k + 3], k});
        out.push_back({d[2 * k], d[2 * k + 3], d[2 * k + 2], k});
        break;
    }
  }
  return out;
}

using D3 = std::array<double, 3>;

D3 sub(const D3& a, const D3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
D3 cross(const D3& a, const D3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const D3& a, const D3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// Double-precision hit of a front-facing triangle: t and the barycentric
// weights of p1 and p2, or nothing. ambiguous is set near edges and t limits.
bool referenceHit(const D3& o, const D3& dir, const D3& p0, const D3& p1, const D3& p2,
                  double limit, double& t, double& b1, double& b2, bool& ambiguous) {
  const D3 e1 = sub(p1, p0), e2 = sub(p2, p0);
  const D3 n = cross(e1, e2);
  const double len = std::sqrt(dot(n, n));
  // Repeated indices give triangles without area. They cannot be hit, and the divisions by len and
  // det below would break down on them.
  if (len < 1e-9) return false;
  const double denom = dot(n, dir) / len;
  // Set before the back-face return, because rounding could give a nearly edge-on triangle either
  // sign. The flag is never cleared here, so it gathers over all triangles of one ray.
  if (std::fabs(denom) < 1e-6) ambiguous = true;  // nearly parallel
  if (denom >= 0) return false;
  // Distance along the normal divided by the ray's progress along it. With o at z = -1, direction
  // +z and a triangle at z = 0 facing -z, this is -1 / -1 = 1.
  t = dot(n, sub(p0, o)) / len / denom;
  const D3 h = sub({o[0] + t * dir[0], o[1] + t * dir[1], o[2] + t * dir[2]}, p0);
  // Solve h = b1 e1 + b2 e2 by least squares (h lies in the plane).
  const double a11 = dot(e1, e1), a12 = dot(e1, e2), a22 = dot(e2, e2);
  const double r1 = dot(h, e1), r2 = dot(h, e2);
  const double det = a11 * a22 - a12 * a12;
  b1 = (r1 * a22 - r2 * a12) / det;
  b2 = (a11 * r2 - a12 * r1) / det;
  const double b0 = 1 - b1 - b2;
  const double eps = 1e-4;
  if (std::fabs(b0) < eps || std::fabs(b1) < eps || std::fabs(b2) < eps) ambiguous = true;
  // 0.001 is the nearest distance a hit may have. The caller passes its best hit so far as limit,
  // so a hit nearly equal to that one is marked too.
  if (std::fabs(t - 0.001) < 1e-4 || std::fabs(t - limit) < 1e-4 * (1 + limit)) ambiguous = true;
  return b0 >= 0 && b1 >= 0 && b2 >= 0 && t >= 0.001 && t <= limit;
}

class RayQueries : public RendererTest {
protected:
  // Builds a held model of count primitives; the caller releases it. indices must hold the kind's
  // lead entries followed by those of count primitives, or be empty, as the copy goes straight
  // into the locked array.
  Draw::Model* makeModel(u32 format, const std::vector<std::vector<float>>& positions, u32 kind,
                         const std::vector<u16>& indices, u32 count) {
    Draw::VertexArray* va = renderer->createVertexArray(format, (u32)positions.size());
    u8* data = static_cast<u8*>(va->lock(1));
    const Draw::VertexFormat f(format);
    for (size_t i = 0; i < positions.size(); ++i)
      std::memcpy(data + i * f.stride + f.position, positions[i].data(), 12);
    va->unlock();
    Draw::Model* m = hold(renderer->createModel(va, kind, count));
    u16* d = m->lockIndices();
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!indices.empty()) std::memcpy(d, indices.data(), indices.size() * sizeof(u16));
    m->unlockIndices();
    return m;
  }
};

TEST_F(RayQueries, NearestFrontFaceAgainstBruteForceForEveryKind) {
  std::mt19937 rng(99);
  std::uniform_real_distribution<float> coord(-5, 5);
  std::uniform_real_distribution<double> unit(-1, 1);
  struct KindCase {
    // An index list holds lead + count * components entries: with 12 primitives that is 36, 48,
    // 14, 14 and 26 for the five kinds.
    u32 kind, lead, components;
  } kinds[] = {{2, 0, 3}, {3, 0, 4}, {5, 2, 1}, {6, 2, 1}, {7, 2, 2}};
  int hits = 0, checked = 0, skipped = 0;
  for (const KindCase& kc : kinds) {
    for (int mesh = 0; mesh < 6; ++mesh) {
      const u32 vertexCount = 14;
      std::vector<std::vector<float>> positions;
      for (u32 i = 0; i < vertexCount; ++i) positions.push_back({coord(rng), coord(rng), coord(rng)});
      const u32 count = 12;
      std::vector<u16> indices(kc.lead + count * kc.components);
      for (u16& i : indices) i = (u16)(rng() % vertexCount);
      Draw::Model* m = makeModel(0x001, positions, kc.kind, indices, count);
      const std::vector<Triangle> tris = trianglesOf(kc.kind, indices, count);
      for (int r = 0; r < 200; ++r) {
        const D3 o = {3 * unit(rng), 3 * unit(rng), 3 * unit(rng)};
        D3 dir = {unit(rng), unit(rng), unit(rng)};
        const double l = std::sqrt(dot(dir, dir));
        for (double& c : dir) c /= l;
        const double limit = 8.0;
        double best = limit;
        s32 expected = -1;
        bool ambiguous = false;
        std::vector<double> ts;
        for (const Triangle& t : tris) {
          const auto p = [&](u32 i) { return D3{positions[i][0], positions[i][1], positions[i][2]}; };
          double th, b1, b2;
          // best goes in as the limit and shrinks with each hit, so the last hit accepted is the
          // nearest.
          if (referenceHit(o, dir, p(t.a), p(t.b), p(t.c), best, th, b1, b2, ambiguous)) {
            // Hits this close to each other could swap places in single precision, so the ray does
            // not count.
            for (double other : ts)
              if (std::fabs(other - th) < 1e-4) ambiguous = true;
            ts.push_back(th);
            best = th;
            expected = (s32)t.primitive;
          }
        }
        if (ambiguous) {
          ++skipped;
          continue;
        }
        Ray ray;
        ray.origin = Vec3f{(float)o[0], (float)o[1], (float)o[2]};
        ray.direction = Vec3f{(float)dir[0], (float)dir[1], (float)dir[2]};
        // 99 is no primitive of this mesh, so a miss passes only if the query writes -1 itself.
        s32 primitive = 99;
        float distance = (float)limit;
        u8 out[12];
        const bool hit = m->rayIntersect(ray, &primitive, &distance, 0x001, out);
        ++checked;
        ASSERT_EQ(expected >= 0, hit) << "kind " << kc.kind << " ray " << r;
        ASSERT_EQ(expected, primitive) << "kind " << kc.kind << " ray " << r;
        if (hit) {
          ++hits;
          EXPECT_NEAR(best, distance, 1e-3);
          float p[3];
          std::memcpy(p, out, 12);
          EXPECT_NEAR(o[0] + best * dir[0], p[0], 1e-3);
        } else {
          EXPECT_EQ((float)limit, distance);
        }
      }
      Utils::releaseObject(m);
    }
  }
  // Keeps the comparison from passing on nothing: of 5 * 6 * 200 = 6000 rays, more than half must
  // be clear cases.
  EXPECT_GT(hits, 100) << skipped;
  EXPECT_GT(checked, 3000);
}

TEST_F(RayQueries, EdgeCasesOfTheTriangleTest) {
  // One triangle in the plane z = 0 facing -z (towards a ray going +z).
  const std::vector<std::vector<float>> p = {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 1, 0}, {1, 0, 0}};
  // Two identical triangles: equal hits report the later primitive.
  Draw::Model* m = makeModel(0x001, p, 2, {0, 1, 2, 0, 3, 4}, 2);
  struct Case {
    float oz, dz, distance;
    s32 primitive;
    float distanceAfter;
  } cases[] = {
      {-1.0f, 1.0f, 5.0f, 1, 1.0f},        // hit: the later of two equal hits
      {-0.0005f, 1.0f, 5.0f, -1, 5.0f},    // t below 0.001
      {1.0f, -1.0f, 5.0f, -1, 5.0f},       // from the back
      {-6.0f, 1.0f, 5.0f, -1, 5.0f},       // beyond the distance
  };
  for (const Case& c : cases) {
    Ray ray;
    // Well inside the triangle, with weights 0.6, 0.2 and 0.2, so that the height and direction
    // alone decide the case.
    ray.origin = Vec3f{0.2f, 0.2f, c.oz};
    ray.direction = Vec3f{0, 0, c.dz};
    s32 primitive = 42;
    float distance = c.distance;
    u8 out[12];
    EXPECT_EQ(c.primitive >= 0, m->rayIntersect(ray, &primitive, &distance, 0, out)) << c.oz;
    EXPECT_EQ(c.primitive, primitive) << c.oz;
    EXPECT_NEAR(c.distanceAfter, distance, 1e-6) << c.oz;
  }
  // A parallel ray misses.
  Ray parallel;
  // The ray runs in the triangle's own plane and across its area, so it misses by being parallel
  // and not by passing beside it.
  parallel.origin = Vec3f{-1, 0.2f, 0};
  parallel.direction = Vec3f{1, 0, 0};
  s32 primitive = 0;
  float distance = 5;
  EXPECT_FALSE(m->rayIntersect(parallel, &primitive, &distance, 0, nullptr));
  Utils::releaseObject(m);
}

// Index 60000 refers to none of the 3 vertices. Primitive 0 is passed over without ending the
// search, and the hit on primitive 1 keeps its number.
TEST_F(RayQueries, IndicesPastTheVertexCountAreSkipped) {
  const std::vector<std::vector<float>> p = {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}};
  Draw::Model* m = makeModel(0x001, p, 2, {0, 1, 60000, 0, 1, 2}, 2);
  Ray ray;
  ray.origin = Vec3f{0.2f, 0.2f, -1};
  ray.direction = Vec3f{0, 0, 1};
  s32 primitive = 0;
  float distance = 5;
  EXPECT_TRUE(m->rayIntersect(ray, &primitive, &distance, 0, nullptr));
  EXPECT_EQ(1, primitive);
  Utils::releaseObject(m);
}

TEST_F(RayQueries, KindsWithoutTrianglesAndEmptyArrays) {
  const std::vector<std::vector<float>> p = {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}};
  Ray ray;
  ray.origin = Vec3f{0.2f, 0.2f, -1};
  ray.direction = Vec3f{0, 0, 1};
  for (u32 kind : {0u, 1u, 4u}) {
    Draw::Model* m = makeModel(0x001, p, kind, {}, 0);
    LogCapture log;
    s32 primitive = 0;
    float distance = 5;
    EXPECT_FALSE(m->rayIntersect(ray, &primitive, &distance, 0, nullptr));
    EXPECT_EQ(-1, primitive);
    EXPECT_TRUE(log->saw("Can't ray intersect lines")) << kind;
    Utils::releaseObject(m);
  }
  Draw::Model* empty = makeModel(0x001, p, 2, {}, 0);
  LogCapture log;
  s32 primitive = 0;
  float distance = 5;
  EXPECT_FALSE(empty->rayIntersect(ray, &primitive, &distance, 0, nullptr));
  EXPECT_TRUE(log->saw("Bad model index"));
  // Both locks are free again.
  EXPECT_NE(nullptr, empty->getVertexArray()->lock(0));
  empty->getVertexArray()->unlock();
  Utils::releaseObject(empty);
}

TEST_F(RayQueries, InterpolatedAttributesMatchBarycentricReferences) {
  // Position, two values, normal, two colours, two texture sets.
  const u32 format = 0x9C9;
  const Draw::VertexFormat f(format);
  Draw::VertexArray* va = renderer->createVertexArray(format, 3);
  u8* data = static_cast<u8*>(va->lock(1));
  const float pos[3][3] = {{0, 0, 2}, {4, 0, 2}, {0, 4, 2}};
  const u32 colours[3] = {0x10203040u, 0xFF00FF00u, 0x80808080u};
  for (int i = 0; i < 3; ++i) {
    u8* v = data + i * f.stride;
    std::memcpy(v + f.position, pos[i], 12);
    const float normal[3] = {(float)i, 1.0f, -1.0f * (float)i};
    std::memcpy(v + f.normal, normal, 12);
    std::memcpy(v + f.colour, &colours[i], 4);
    const u32 second = ~colours[i];
    std::memcpy(v + f.colour2, &second, 4);
    const float tex[4] = {(float)i, 2.0f * (float)i, 0.5f, -(float)i};
    std::memcpy(v + f.texCoords[0], tex, 8);
    std::memcpy(v + f.texCoords[1], tex + 2, 8);
    const float values[2] = {10.0f * (float)i, 3.0f};
    std::memcpy(v + f.values[0], values, 8);
  }
  va->unlock();
  Draw::Model* m = hold(renderer->createModel(va, 2, 0));
  m->add(0, 2, 1);  // facing -z
  Ray ray;
  ray.origin = Vec3f{1.0f, 0.5f, 0.0f};
  ray.direction = Vec3f{0, 0, 1};
  s32 primitive = -5;
  float distance = 10;
  // Output with a third texture set the vertex array does not have.
  const Draw::VertexFormat of(0x0DC9 | 0x1000);
  // A filler other than zero, so the checks on the third texture set prove that zeros were
  // written.
  std::vector<u8> out(of.stride, 0xCD);
  ASSERT_TRUE(m->rayIntersect(ray, &primitive, &distance, of.flags, out.data()));
  EXPECT_EQ(0, primitive);
  EXPECT_NEAR(2.0f, distance, 1e-6);
  // Weights of vertices 1 and 2 at (1, 0.5): x / 4 and y / 4.
  const double b1 = 0.25, b2 = 0.125;
  auto lerp = [&](double a0, double a1, double a2) { return a0 + b1 * (a1 - a0) + b2 * (a2 - a0); };
  float normal[3];
  std::memcpy(normal, out.data() + of.normal, 12);
  EXPECT_NEAR(lerp(0, 1, 2), normal[0], 1e-5);
  EXPECT_NEAR(lerp(0, -1, -2), normal[2], 1e-5);
  for (int which = 0; which < 2; ++which) {
    u32 c;
    std::memcpy(&c, out.data() + (which ? of.colour2 : of.colour), 4);
    for (int shift = 0; shift < 32; shift += 8) {
      auto byte = [&](u32 w) { return (double)((((which ? ~w : w)) >> shift) & 0xFF); };
      // Lowest byte of the first colour: 64, 0 and 128 give 64 - 16 + 8 = 56. A difference of 1 is
      // allowed for rounding.
      const double expected = std::min(255.0, lerp(byte(colours[0]), byte(colours[1]), byte(colours[2])));
      EXPECT_NEAR(expected, (double)((c >> shift) & 0xFF), 1.0) << which << " " << shift;
    }
  }
  float tex[6];
  std::memcpy(tex, out.data() + of.texCoords[0], 8);
  std::memcpy(tex + 2, out.data() + of.texCoords[1], 8);
  std::memcpy(tex + 4, out.data() + of.texCoords[2], 8);
  EXPECT_NEAR(lerp(0, 1, 2), tex[0], 1e-5);
  EXPECT_NEAR(lerp(0, 2, 4), tex[1], 1e-5);
  EXPECT_NEAR(0.5, tex[2], 1e-5);
  EXPECT_NEAR(lerp(0, -1, -2), tex[3], 1e-5);
  EXPECT_EQ(0.0f, tex[4]);
  EXPECT_EQ(0.0f, tex[5]);
  float values[2];
  std::memcpy(values, out.data() + of.values[0], 8);
  EXPECT_NEAR(lerp(0, 10, 20), values[0], 1e-4);
  EXPECT_NEAR(3.0, values[1], 1e-5);
  // Without a position in the output the rest is still written.
  const Draw::VertexFormat noPosition(0x0080);
  u32 colourOnly = 0;
  // The query before cut this to about 2, the very distance of the hit, so it is widened again.
  distance = 10;
  ASSERT_TRUE(m->rayIntersect(ray, &primitive, &distance, noPosition.flags, &colourOnly));
  EXPECT_NE(0u, colourOnly);
  Utils::releaseObject(m);
}

}  // namespace
