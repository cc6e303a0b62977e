// Intersection meshes: plane-frame triangles, the palette, the tree's leaf
// and node rules, rays against Embree, edits after a
// tree, trees too large for their records, a mesh stored and reopened
// with its copies folded and renumbered, and rays answered through the
// leaves' hierarchies exactly as by testing each leaf in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "geom_fixture.h"
#include "geomfixtures.h"
#include "support/exhaustheap.h"
#include "world/imesh.h"
#include "world/surface.h"

using namespace GeomFixtures;

namespace {

class IMeshTest : public GeometryTest {
protected:
  ZytIntersectionMesh* newMesh() {
    ZytIntersectionMesh* m = new ZytIntersectionMesh();
    held.emplace_back(m);
    return m;
  }
  ZytOIDRef<> newSurface() {
    ZytSurface* s = new ZytSurface();
    held.emplace_back(s);
    return ZytOIDRef<>(s->record());
  }
  // The shape's triangles, every nth on surface b and the others on a.
  static void addShape(ZytIntersectionMesh& m, const Shape& g, size_t nth, const ZytOIDRef<>& a,
                       const ZytOIDRef<>& b) {
    for (size_t i = 0; i < g.triangles.size(); ++i) {
      const auto& t = g.triangles[i];
      m.addTriangle(g.points[t[0]], g.points[t[1]], g.points[t[2]], i % nth ? a : b);
    }
  }
  // Interns the surfaces and the mesh in the volume, keeps the mesh's id,
  // lets go of everything held and opens the volume again.
  VolumeHeader* storeAndReopen(VolumeHeader* v, const char* name, std::initializer_list<ZytOIDRef<>> surfaces,
                               ZytIntersectionMesh* m, OID& id) {
    for (const ZytOIDRef<>& s : surfaces) EXPECT_TRUE(store->intern(s, v));
    EXPECT_TRUE(store->intern(m->record(), v));
    id = m->oid();
    held.clear();
    closeVolume(v);
    return openVolume(name);
  }
  // The working triangles as the oracle sees them, tagged by number.
  static std::vector<EmbreeOracle::Triangle> triangles(ZytIntersectionMesh& m) {
    std::vector<EmbreeOracle::Triangle> out;
    m.ensureArrays();
    for (u32 i = 0; i < m.triangleCount(); ++i) {
      EmbreeOracle::Triangle t;
      u32 s;
      m.getTriangle(i, t.p[0], t.p[1], t.p[2], s);
      t.tag = i;
      out.push_back(t);
    }
    return out;
  }
  static Query query(ZytIntersectionMesh& m) {
    return [&m](const Ray& r, bool nearest, ZytRayHit& h, float a, float b) {
      return m.intersectRay(r, nearest, 0x8, &h, a, b);
    };
  }
};

TEST_F(IMeshTest, FrameTrianglesGiveBackTheirCornersAndFaceTheirNormal) {
  std::mt19937 rng(21);
  std::uniform_real_distribution<float> u(-20.0f, 20.0f);
  for (int i = 0; i < 500; ++i) {
    const Vec3f p[3] = {{u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)}, {u(rng), u(rng), u(rng)}};
    Vec3f n;
    cross(n, Vec3f{p[1].x - p[0].x, p[1].y - p[0].y, p[1].z - p[0].z},
          Vec3f{p[2].x - p[0].x, p[2].y - p[0].y, p[2].z - p[0].z});
    const float len = std::sqrt(Vec3f::dot(n, n));
    if (len < 1) continue;
    const ZytIMeshTriangle t(p[0], p[1], p[2]);
    const Vec3f frameNormal = t.normal();
    EXPECT_NEAR(frameNormal.x, n.x / len, 1e-5f);
    EXPECT_NEAR(frameNormal.y, n.y / len, 1e-5f);
    EXPECT_NEAR(frameNormal.z, n.z / len, 1e-5f);
    Vec3f back[3];
    t.worldCorners(back);
    for (int k = 0; k < 3; ++k) {
      EXPECT_NEAR(back[k].x, p[k].x, 1e-4f);
      EXPECT_NEAR(back[k].y, p[k].y, 1e-4f);
      EXPECT_NEAR(back[k].z, p[k].z, 1e-4f);
    }
  }
}

TEST_F(IMeshTest, TriangleTestsAreSingleSidedAndKeepTheNearerHit) {
  const ZytIMeshTriangle t(Vec3f{0, 0, 0}, Vec3f{1, 0, 0}, Vec3f{0, 1, 0});
  auto cast = [&t](const Vec3f& o, const Vec3f& d, float distance) {
    Ray r{o, d, {0, 0, 0}, 0};
    Ray::init(r);
    ZytRayHit h;
    h.distance = distance;
    const bool hit = t.intersectRay(r, 0x2, &h, 0, 100);
    return std::make_pair(hit, h);
  };
  EXPECT_TRUE(cast({0.2f, 0.2f, 3}, {0, 0, -1}, 1e30f).first);
  EXPECT_FALSE(cast({0.2f, 0.2f, -3}, {0, 0, 1}, 1e30f).first);
  const auto [hit, h] = cast({0.2f, 0.2f, 3}, {0, 0, -1}, 1e30f);
  EXPECT_EQ(h.distance, 3.0f);
  EXPECT_NEAR(h.corner.normal.z, 1.0f, 1e-6f);
  EXPECT_EQ(h.corner.colour, 0u);
  // A hit held nearer than this one stays; a farther one is replaced.
  EXPECT_FALSE(cast({0.2f, 0.2f, 3}, {0, 0, -1}, 2.5f).first);
  EXPECT_TRUE(cast({0.2f, 0.2f, 3}, {0, 0, -1}, 3.5f).first);
  // Edges count as inside; just outside does not.
  EXPECT_TRUE(cast({0.5f, 0.5f, 3}, {0, 0, -1}, 1e30f).first);
  EXPECT_FALSE(cast({0.5f, 0.501f, 3}, {0, 0, -1}, 1e30f).first);
}

TEST_F(IMeshTest, ANewMeshIsIntersectableButFindsNothing) {
  ZytIntersectionMesh* m = newMesh();
  EXPECT_EQ(m->capsFlags(), 0x4u);
  EXPECT_EQ(m->typeId(), 3310u);
  Box3f b;
  m->getBounds(b);
  EXPECT_FALSE(Box3f::isValid(b));
  EXPECT_EQ(m->nodeCount(), 0u);
  Ray r{{0, 0, 5}, {0, 0, -1}, {0, 0, 0}, 0};
  Ray::init(r);
  ZytRayHit h;
  h.distance = 1e30f;
  EXPECT_FALSE(m->intersectRay(r, true, 0, &h, 0, 100));
}

TEST_F(IMeshTest, TrianglesAreNumberedAndTheirSurfacesFormAPalette) {
  ZytIntersectionMesh* m = newMesh();
  const ZytOIDRef<> a = newSurface(), b = newSurface();
  EXPECT_EQ(m->addTriangle({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, a), 0u);
  EXPECT_EQ(m->addTriangle({5, 0, 0}, {6, 0, 0}, {5, 1, 2}, b), 1u);
  EXPECT_EQ(m->addTriangle({0, -3, 0}, {1, 0, 0}, {0, 1, 0}, a), 2u);
  EXPECT_EQ(m->surfaceCount(), 2u);
  EXPECT_EQ(m->triangleSurface(1), 1u);
  EXPECT_EQ(m->triangleSurface(2), 0u);
  Box3f box;
  m->getBounds(box);
  EXPECT_LE(box.min.y, -3.0f);
  EXPECT_GE(box.max.x, 6.0f);
  EXPECT_GE(box.max.z, 2.0f);
  EXPECT_EQ(m->setTriangleMaterial(2, b), ZY_OK);
  EXPECT_EQ(m->triangleSurface(2), 1u);
  EXPECT_EQ(m->setTriangleMaterial(3, b), ZY_E_INVALIDARG);
  Vec3f p0, p1, p2;
  u32 s;
  EXPECT_FALSE(m->getTriangle(3, p0, p1, p2, s));
}

// At most 32 triangles make a single leaf; 33 split the root.
TEST_F(IMeshTest, ThirtyThreeTrianglesSplitTheRoot) {
  TestLogger* info = captureChannel(Utils::LOG_INFO);
  for (u32 n : {32u, 33u}) {
    ZytIntersectionMesh* m = newMesh();
    const ZytOIDRef<> s = newSurface();
    for (u32 i = 0; i < n; ++i)
      m->addTriangle(Vec3f{(float)i, 0, 0}, Vec3f{(float)i + 0.5f, 0, 0}, Vec3f{(float)i, 1, 0}, s);
    m->buildTree();
    if (n == 32) {
      EXPECT_EQ(m->nodeCount(), 1u);
      EXPECT_EQ(m->storedCount(), 32u);
      EXPECT_TRUE(info->saw(" has 32 triangles, makes 1 nodes of 32 triangles"));
    } else {
      EXPECT_EQ(m->nodeCount(), 3u);
      EXPECT_FALSE(m->nodes()[0].isLeaf());
      EXPECT_EQ(m->nodes()[0].a & 0x3FFF, 1u);
      EXPECT_EQ(m->nodes()[0].b & 0x3FFF, 2u);
    }
    // One surface: no per-triangle surfaces are stored.
    EXPECT_EQ(m->storedSurfaces(), nullptr);
  }
}

// Rays against Embree, nearest and first hit, with the surface of the
// triangle hit: a displaced grid and a soup of random triangles over a
// palette.
TEST_F(IMeshTest, RaysAgreeWithEmbree) {
  ZytIntersectionMesh* grid = newMesh();
  const ZytOIDRef<> surfaces[3] = {newSurface(), newSurface(), newSurface()};
  const Shape g = displacedGrid(40, 30, 20, 15, 1.5f);
  for (size_t i = 0; i < g.triangles.size(); ++i) {
    const auto& t = g.triangles[i];
    grid->addTriangle(g.points[t[0]], g.points[t[1]], g.points[t[2]], surfaces[i % 3]);
  }
  ZytIntersectionMesh* soup = newMesh();
  std::mt19937 rng(6);
  std::uniform_real_distribution<float> u(-10.0f, 10.0f), small(-1.5f, 1.5f);
  for (int i = 0; i < 1500; ++i) {
    const Vec3f c{u(rng), u(rng), u(rng)};
    soup->addTriangle(c, Vec3f{c.x + small(rng), c.y + small(rng), c.z + small(rng)},
                      Vec3f{c.x + small(rng), c.y + small(rng), c.z + small(rng)}, surfaces[i % 2]);
  }
  struct Case {
    ZytIntersectionMesh* mesh;
    Box3f from, to;
  };
  for (const Case& c : {Case{grid, {{-3, 3, -3}, {23, 6, 18}}, {{0, -2, 0}, {20, 2, 15}}},
                        Case{soup, {{-14, -14, -14}, {14, 14, 14}}, {{-10, -10, -10}, {10, 10, 10}}}}) {
    c.mesh->buildTree();
    ASSERT_GT(c.mesh->nodeCount(), 1u);
    const EmbreeOracle oracle(triangles(*c.mesh));
    RayCheck check;
    check.from = c.from;
    check.to = c.to;
    check.rays = 1500;
    ZytIntersectionMesh* m = c.mesh;
    EXPECT_GT(compareRays(oracle, query(*m), check,
                          [m](const ZytRayHit& hit, unsigned tag) {
                            EXPECT_EQ(hit.surface, m->surface(m->triangleSurface(tag)));
                          }),
              200u);
  }
}

// An edit drops the stored arrays and the tree that indexes them: rays
// find nothing until the tree is built again.
TEST_F(IMeshTest, EditsDropTheTreeUntilItIsBuiltAgain) {
  ZytIntersectionMesh* m = newMesh();
  const ZytOIDRef<> s = newSurface(), other = newSurface();
  for (int i = 0; i < 50; ++i)
    m->addTriangle(Vec3f{(float)i, 0, 0}, Vec3f{(float)i + 1, 0, 0}, Vec3f{(float)i, 1, 0}, s);
  m->buildTree();
  ASSERT_GT(m->nodeCount(), 0u);
  Ray r{{100.2f, 0.2f, 4}, {0, 0, -1}, {0, 0, 0}, 0};
  Ray::init(r);
  ZytRayHit h;
  m->addTriangle(Vec3f{100, 0, 0}, Vec3f{101, 0, 0}, Vec3f{100, 1, 0}, other);
  EXPECT_EQ(m->nodeCount(), 0u);
  EXPECT_EQ(m->storedCount(), 0u);
  h.distance = 1e30f;
  EXPECT_FALSE(m->intersectRay(r, true, 0, &h, 0, 100));
  m->buildTree();
  h.distance = 1e30f;
  ASSERT_TRUE(m->intersectRay(r, true, 0, &h, 0, 100));
  EXPECT_EQ(h.surface, other);
  m->setTriangleMaterial(50, s);
  EXPECT_EQ(m->nodeCount(), 0u);
  m->buildTree();
  h.distance = 1e30f;
  ASSERT_TRUE(m->intersectRay(r, true, 0, &h, 0, 100));
  EXPECT_EQ(h.surface, s);
}

// Saved with its tree, opened again: the copies the leaves hold fold back
// into one triangle each, numbered by first appearance in the leaves.
TEST_F(IMeshTest, AStoredMeshFoldsItsCopiesAndAnswersAsBefore) {
  VolumeHeader* v = openVolume("imeshes.zy");
  OID id;
  std::vector<ZytIMeshTriangle> expected;
  std::vector<u32> expectedSurfaces;
  RecordedRays rays;
  u32 count = 0, stored = 0;
  {
    ZytIntersectionMesh* m = newMesh();
    const ZytOIDRef<> s1 = newSurface(), s2 = newSurface();
    const Shape g = displacedGrid(20, 16, 10, 8, 1);
    addShape(*m, g, 5, s1, s2);
    m->prepareSave(0);
    count = m->triangleCount();
    stored = m->storedCount();
    ASSERT_GT(stored, count);
    for (u32 k = 0; k < stored; ++k) {
      bool seen = false;
      for (const ZytIMeshTriangle& e : expected) seen = seen || e == m->storedTriangles()[k];
      if (seen) continue;
      expected.push_back(m->storedTriangles()[k]);
      expectedSurfaces.push_back(m->storedSurfaces()[k]);
    }
    rays.record(query(*m), Box3f{{-1, 3, -1}, {11, 6, 9}}, Box3f{{0, -1, 0}, {10, 1, 8}}, 300, 12);
    v = storeAndReopen(v, "imeshes.zy", {s1, s2}, m, id);
  }
  StorablePtr hold;
  ZytIntersectionMesh* m = find<ZytIntersectionMesh>(id, hold);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->storedCount(), stored);
  EXPECT_EQ(m->capsFlags(), 0x4u);
  rays.check(query(*m));
  m->ensureArrays();
  ASSERT_EQ(m->triangleCount(), count);
  ASSERT_EQ(expected.size(), count);
  for (u32 i = 0; i < count; ++i) {
    Vec3f p[3], q[3];
    u32 s;
    ASSERT_TRUE(m->getTriangle(i, p[0], p[1], p[2], s));
    expected[i].worldCorners(q);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(std::memcmp(&p[k], &q[k], sizeof(Vec3f)), 0) << i;
    EXPECT_EQ(s, expectedSurfaces[i]) << i;
  }
}

// At the records' 14-bit limit: a grid of 12,000 triangles stores more
// references than 14 bits count, but every leaf starts within them, and
// the triangles stored past the limit are hit; a grid of 14,000, whose
// tree built level by level would start leaves past the limit, keeps a
// tree that fits with small leaves (a tree split evenly into at least 16
// leaves), and rays agree with Embree on both.
TEST_F(IMeshTest, TreesAtTheRecordsLimitFitAndKeepSmallLeaves) {
  for (u32 rows : {60u, 70u}) {
    SCOPED_TRACE(rows);
    ZytIntersectionMesh* m = newMesh();
    const Shape g = displacedGrid(100, rows, 100, (float)rows, 0.5f);
    for (const auto& t : g.triangles) m->addTriangle(g.points[t[0]], g.points[t[1]], g.points[t[2]], ZytOIDRef<>());
    m->buildTree();
    const u32 triangleCount = (u32)g.triangles.size();
    ASSERT_GT(m->nodeCount(), 1u);
    u32 largest = 0;
    for (u32 i = 0; i < m->nodeCount(); ++i) {
      const ZytIMeshNode& n = m->nodes()[i];
      if (!n.isLeaf()) {
        EXPECT_LT((u32)(n.b & 0x3FFF), m->nodeCount());
        continue;
      }
      const u32 first = n.a & 0x3FFF, count = n.b & 0x3FFF;
      EXPECT_LE(first + count, m->storedCount());
      largest = std::max(largest, count);
    }
    EXPECT_LE(largest, triangleCount / 16);
    // Straight down onto each of the last stored triangles.
    for (u32 i = m->storedCount() > 8 ? m->storedCount() - 8 : 0; i < m->storedCount(); ++i) {
      Vec3f c[3];
      m->storedTriangles()[i].worldCorners(c);
      const Vec3f n = m->storedTriangles()[i].normal();
      const Vec3f centre{(c[0].x + c[1].x + c[2].x) / 3, (c[0].y + c[1].y + c[2].y) / 3, (c[0].z + c[1].z + c[2].z) / 3};
      Ray r{{centre.x + n.x * 0.01f, centre.y + n.y * 0.01f, centre.z + n.z * 0.01f}, {-n.x, -n.y, -n.z}, {0, 0, 0}, 0};
      Ray::init(r);
      ZytRayHit h;
      h.distance = 1e30f;
      ASSERT_TRUE(m->intersectRay(r, true, 0, &h, 0, 1)) << "stored triangle " << i;
      EXPECT_NEAR(h.distance, 0.01f, 1e-4f);
    }
    const EmbreeOracle oracle(triangles(*m));
    RayCheck check;
    check.from = Box3f{{-5, 3, -5}, {105, 6, (float)rows + 5}};
    check.to = Box3f{{0, -1, 0}, {100, 1, (float)rows}};
    check.rays = 1500;
    EXPECT_GT(compareRays(oracle, query(*m), check, [](const ZytRayHit&, unsigned) {}), 1000u);
  }
}

// A tree whose stored triangles would pass the records' 14-bit fields is
// refused with an error: the triangles are stored without a tree, come
// back whole, and rays find nothing.
TEST_F(IMeshTest, ATreeTooLargeForItsRecordsIsRefusedAndNothingIsLost) {
  VolumeHeader* v = openVolume("large.zy");
  OID id;
  {
    ZytIntersectionMesh* m = newMesh();
    const ZytOIDRef<> s = newSurface();
    // Big enough that the leaves made once the node limit is reached
    // start past the records' 14 bits.
    const Shape g = displacedGrid(140, 130, 70, 65, 0.5f);
    for (const auto& t : g.triangles) m->addTriangle(g.points[t[0]], g.points[t[1]], g.points[t[2]], s);
    m->prepareSave(0);
    EXPECT_EQ(m->nodeCount(), 0u);
    EXPECT_EQ(m->storedCount(), (u32)g.triangles.size());
    EXPECT_TRUE(errors->saw("would not fit"));
    v = storeAndReopen(v, "large.zy", {s}, m, id);
  }
  StorablePtr hold;
  ZytIntersectionMesh* m = find<ZytIntersectionMesh>(id, hold);
  ASSERT_NE(m, nullptr);
  m->ensureArrays();
  EXPECT_EQ(m->triangleCount(), 140u * 130u * 2u);
  Ray r{{10.1f, 5, 10.3f}, {0, -1, 0}, {0, 0, 0}, 0};
  Ray::init(r);
  ZytRayHit h;
  h.distance = 1e30f;
  EXPECT_FALSE(m->intersectRay(r, true, 0, &h, 0, 100));
}

// ---- the leaves' hierarchies against the walk testing each leaf in order ----

// One answer with every field a ray writes, compared bit for bit.
struct Answer {
  bool hit;
  u32 distance, point[3], normal[3], colour;
  const void* surface;
  bool operator==(const Answer& o) const {
    return hit == o.hit && distance == o.distance && std::equal(point, point + 3, o.point) &&
           std::equal(normal, normal + 3, o.normal) && colour == o.colour && surface == o.surface;
  }
};

u32 bitsOf(float f) {
  u32 b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// The ways a ray is asked: nearest or first hit, each detail, ranges that
// start before the origin or end inside the mesh, and a hit already held
// at exactly the nearest distance (a tie with it) or just beyond.
struct Ask {
  bool nearest;
  u32 detail;
  float tNear, tFar;
  int held;  // 0: none; 1: at the nearest hit's distance; 2: a little beyond it
};
const Ask kAsks[] = {{true, 0x8, 0, 1e30f, 0},  {false, 0, 0, 1e30f, 0},     {true, 0x2, 0.5f, 9, 0},
                     {false, 0x8, -2, 6, 0},     {true, 0, -2, 1e30f, 1},     {false, 0x2, 0, 1e30f, 1},
                     {true, 0x8, 0, 1e30f, 2}};

Answer ask(ZytIntersectionMesh& m, bool inOrder, const Ray& r, const Ask& a, float held) {
  ZytRayHit h;
  h.distance = held;
  h.point = Vec3f{-7, -7, -7};
  h.corner.normal = Vec3f{-5, -5, -5};
  h.corner.colour = 0xABCDu;
  const bool hit = inOrder ? m.intersectRayInOrder(r, a.nearest, a.detail, &h, a.tNear, a.tFar)
                           : m.intersectRay(r, a.nearest, a.detail, &h, a.tNear, a.tFar);
  return Answer{hit,
                bitsOf(h.distance),
                {bitsOf(h.point.x), bitsOf(h.point.y), bitsOf(h.point.z)},
                {bitsOf(h.corner.normal.x), bitsOf(h.corner.normal.y), bitsOf(h.corner.normal.z)},
                h.corner.colour,
                h.surface.record()};
}

// Every ray asked every way through the hierarchies and in order; answers
// the hits so that a caller can see the rays met the mesh.
u32 expectSameAnswers(ZytIntersectionMesh& m, const std::vector<Ray>& rays) {
  u32 hits = 0;
  for (size_t i = 0; i < rays.size(); ++i) {
    ZytRayHit nearest;
    nearest.distance = 1e30f;
    const bool any = m.intersectRayInOrder(rays[i], true, 0, &nearest, 0, 1e30f);
    hits += any;
    for (const Ask& a : kAsks) {
      if (a.held && !any) continue;
      const float held = a.held == 0 ? 1e30f : a.held == 1 ? nearest.distance : nearest.distance * 1.0001f + 1e-4f;
      const Answer expected = ask(m, true, rays[i], a, held), got = ask(m, false, rays[i], a, held);
      if (!(got == expected)) {
        ADD_FAILURE() << "ray " << i << " nearest " << a.nearest << " detail " << a.detail << " range " << a.tNear
                      << ".." << a.tFar << " held " << a.held << ": hit " << got.hit << " at bits " << got.distance
                      << ", in order " << expected.hit << " at bits " << expected.distance;
        return hits;
      }
    }
  }
  return hits;
}

Ray rayFrom(const Vec3f& o, const Vec3f& d) {
  Ray r{o, d, {0, 0, 0}, 0};
  Ray::init(r);
  return r;
}

// Random rays between two boxes, and rays straight down (and slanted) onto
// the lattice points of the x-z plane, where edges and corners meet.
std::vector<Ray> raysOver(const Box3f& from, const Box3f& to, u32 count, u32 seed, float step) {
  std::mt19937 rng(seed);
  std::vector<Ray> rays;
  for (u32 i = 0; i < count; ++i) {
    const Vec3f o = pick(rng, from), t = pick(rng, to);
    Vec3f d{t.x - o.x, t.y - o.y, t.z - o.z};
    const float len = std::sqrt(Vec3f::dot(d, d));
    if (len == 0) continue;
    if (i % 3) d = Vec3f{d.x / len, d.y / len, d.z / len};  // some rays keep their length
    rays.push_back(rayFrom(o, d));
  }
  std::uniform_int_distribution<int> ix((int)(to.min.x / step), (int)(to.max.x / step)),
      iz((int)(to.min.z / step), (int)(to.max.z / step));
  for (u32 i = 0; i < count / 2; ++i) {
    const float x = (float)ix(rng) * step, z = (float)iz(rng) * step;
    rays.push_back(rayFrom(Vec3f{x, from.max.y, z}, Vec3f{0, -1, 0}));
    rays.push_back(rayFrom(Vec3f{x - 3 * step, from.max.y, z}, Vec3f{3 * step, to.min.y - from.max.y, 0}));
  }
  return rays;
}

// A soup on an integer lattice, so that triangles share corners, edges and
// planes: each also added again with another surface, some reversed,
// some collinear or with repeated corners, some thin slivers, and rays
// along their edges as well as onto the lattice.
TEST_F(IMeshTest, LeafHierarchiesAnswerAsTheLeavesTestedInOrderOnALatticeSoup) {
  ZytIntersectionMesh* m = newMesh();
  const ZytOIDRef<> surfaces[4] = {newSurface(), newSurface(), newSurface(), newSurface()};
  std::mt19937 rng(53);
  std::uniform_int_distribution<int> lattice(0, 8), kind(0, 9), pickSurface(0, 3);
  auto point = [&] { return Vec3f{(float)lattice(rng), (float)lattice(rng) * 0.5f, (float)lattice(rng)}; };
  std::vector<std::array<Vec3f, 3>> added;
  for (int i = 0; i < 900; ++i) {
    std::array<Vec3f, 3> t = {point(), point(), point()};
    const int k = kind(rng);
    if (k == 0) t[2] = Vec3f{2 * t[1].x - t[0].x, 2 * t[1].y - t[0].y, 2 * t[1].z - t[0].z};  // collinear
    if (k == 1) t[2] = t[0];                                                                   // a corner twice
    if (k == 2) t[2] = Vec3f{t[1].x + 1e-4f, t[1].y, t[1].z + 2e-4f};                          // a sliver
    if (k == 3 && !added.empty()) t = added[rng() % added.size()];                              // a copy
    if (k == 4) std::swap(t[1], t[2]);
    added.push_back(t);
    ASSERT_NE(m->addTriangle(t[0], t[1], t[2], surfaces[pickSurface(rng)]), ZytIntersectionMesh::NO_TRIANGLE);
  }
  m->buildTree();
  ASSERT_GT(m->nodeCount(), 1u);
  std::vector<Ray> rays = raysOver(Box3f{{-2, -2, -2}, {10, 8, 10}}, Box3f{{0, 0, 0}, {8, 4, 8}}, 1500, 9, 1);
  for (size_t i = 0; i < 200; ++i) {
    // Along an edge, from before its first corner.
    const auto& t = added[i];
    const Vec3f e{t[1].x - t[0].x, t[1].y - t[0].y, t[1].z - t[0].z};
    rays.push_back(rayFrom(Vec3f{t[0].x - e.x, t[0].y - e.y, t[0].z - e.z}, e));
  }
  EXPECT_GT(expectSameAnswers(*m, rays), 500u);
}

// Grids at the records' limit and past it, where the stored trees hold
// few leaves of many triangles, with rays onto the grid's corners.
TEST_F(IMeshTest, LeafHierarchiesAnswerAsTheLeavesTestedInOrderOnLargeGrids) {
  const ZytOIDRef<> a = newSurface(), b = newSurface();
  for (u32 rows : {60u, 80u}) {
    SCOPED_TRACE(rows);
    ZytIntersectionMesh* m = newMesh();
    const Shape g = displacedGrid(100, rows, 100, (float)rows, 0.5f);
    addShape(*m, g, 7, a, b);
    m->buildTree();
    ASSERT_GT(m->nodeCount(), 1u);
    const std::vector<Ray> rays =
        raysOver(Box3f{{-5, 3, -5}, {105, 6, (float)rows + 5}}, Box3f{{0, -1, 0}, {100, 1, (float)rows}}, 800, rows, 1);
    EXPECT_GT(expectSameAnswers(*m, rays), 700u);
  }
}

// Stored and opened again: the hierarchies are made from the stored
// leaves as they load.
TEST_F(IMeshTest, LeafHierarchiesOfAStoredMeshAnswerAsTheLeavesTestedInOrder) {
  VolumeHeader* v = openVolume("rays.zy");
  OID id;
  {
    ZytIntersectionMesh* m = newMesh();
    const ZytOIDRef<> s1 = newSurface(), s2 = newSurface();
    const Shape g = displacedGrid(30, 24, 15, 12, 1);
    addShape(*m, g, 3, s1, s2);
    m->prepareSave(0);
    v = storeAndReopen(v, "rays.zy", {s1, s2}, m, id);
  }
  StorablePtr hold;
  ZytIntersectionMesh* m = find<ZytIntersectionMesh>(id, hold);
  ASSERT_NE(m, nullptr);
  ASSERT_GT(m->nodeCount(), 1u);
  const std::vector<Ray> rays =
      raysOver(Box3f{{-1, 3, -1}, {16, 6, 13}}, Box3f{{0, -1, 0}, {15, 1, 12}}, 600, 5, 0.5f);
  EXPECT_GT(expectSameAnswers(*m, rays), 500u);
}

#if !defined(ZY_SYSTEM_ALLOC)
// With no memory for the hierarchies, rays are answered by the leaves
// tested in order; once memory is back the hierarchies are made again.
TEST_F(IMeshTest, RaysWithoutMemoryForTheHierarchiesAnswerAsBefore) {
  ZytIntersectionMesh* m = newMesh();
  const ZytOIDRef<> s1 = newSurface(), s2 = newSurface();
  const Shape g = displacedGrid(40, 30, 20, 15, 1.5f);
  addShape(*m, g, 2, s1, s2);
  m->buildTree();
  const std::vector<Ray> rays =
      raysOver(Box3f{{-3, 3, -3}, {23, 6, 18}}, Box3f{{0, -2, 0}, {20, 2, 15}}, 300, 4, 0.5f);
  std::vector<Answer> expected, dry(rays.size());
  for (const Ray& r : rays) expected.push_back(ask(*m, true, r, kAsks[0], 1e30f));
  // The error capture keeps its lines on the heap: a quiet logger stands in
  // while the heap is dry.
  struct QuietLogger : Utils::Logger {
    int write(int, const char*, va_list) override { return 1; }
  };
  Utils::retainObject(errors);
  Utils::Log::global()->setChannelLogger(Utils::LOG_ERROR, new QuietLogger());
  {
    ExhaustedHeap full;
    // Made again as a load makes it, with no memory.
    m->onLoaded();
    for (size_t i = 0; i < rays.size(); ++i) dry[i] = ask(*m, false, rays[i], kAsks[0], 1e30f);
  }
  Utils::Log::global()->setChannelLogger(Utils::LOG_ERROR, errors);
  Utils::releaseObject(errors);
  for (size_t i = 0; i < rays.size(); ++i) EXPECT_TRUE(dry[i] == expected[i]) << "ray " << i;
  EXPECT_GT(std::count_if(expected.begin(), expected.end(), [](const Answer& a) { return a.hit; }), 250);
  expectSameAnswers(*m, rays);
}
#endif

}  // namespace
