// Meshes: editing and its refusals, the box and rod builders, the tree's
// stopping rules and contents, ray queries against Embree on grids,
// spheres and the builders' shapes, sphere overlap, bounds, and the
// reordering before a save.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "geom_fixture.h"
#include "geomfixtures.h"
#include "support/exhaustheap.h"
#include "world/mesh.h"
#include "world/surface.h"
#include "world/tolerance.h"

using namespace GeomFixtures;

namespace {

class MeshTest : public GeometryTest {
protected:
  ZytMesh* newMesh() {
    ZytMesh* m = new ZytMesh();
    held.emplace_back(m);
    return m;
  }
  ZytOIDRef<> newSurface() {
    ZytSurface* s = new ZytSurface();
    held.emplace_back(s);
    return ZytOIDRef<>(s->record());
  }
  // A wedge of a new position.
  static u16 wedgeAt(ZytMesh& m, const Vec3f& p, float u = 0) {
    return (u16)m.allocWedge(ZytWedge((u16)m.addPosition(p), Vec3f{0, 0, 1}, 0xFFFFFFFFu, u, 0));
  }
  // Everything a refused edit must leave alone.
  static std::vector<u32> snapshot(const ZytMesh& m) {
    std::vector<u32> s{m.triangleSlots(), m.usedCount(), m.freeTriangle()};
    const ZytWedgeAllocator& a = *m.allocator();
    for (u32 i = 0; i < a.wedgeCount(); ++i) s.push_back(a.wedgeRefs(i));
    for (u32 i = 0; i < a.positionCount(); ++i) s.push_back(a.positionRefs(i));
    return s;
  }
  // The triangles in use as (wedges, surface reference) records.
  static std::multiset<std::tuple<u16, u16, u16, OIDInfo*>> triangleSet(const ZytMesh& m) {
    std::multiset<std::tuple<u16, u16, u16, OIDInfo*>> out;
    for (u32 i = 0; i < m.usedCount(); ++i) {
      const ZytMesh::Triangle& t = m.triangle(m.usedTriangles()[i]);
      out.insert({t.wedge[0], t.wedge[1], t.wedge[2], m.surface(t.surface).record()});
    }
    return out;
  }
  static Query meshQuery(ZytMesh& m, u32 detail = 0x8) {
    return [&m, detail](const Ray& ray, bool nearest, ZytRayHit& hit, float tNear, float tFar) {
      return m.intersectRay(ray, nearest, detail, &hit, tNear, tFar);
    };
  }
};

TEST_F(MeshTest, ANewMeshIsEmptyWithCaps0x7EAndAnEmptyTree) {
  ZytMesh* m = newMesh();
  EXPECT_EQ(m->capsFlags(), 0x7Eu);
  EXPECT_EQ(m->meshFlags(), (u32)ZytMesh::TreeBuilt);
  ASSERT_EQ(m->treeNodeCount(), 1u);
  EXPECT_EQ(m->treeNodes()[0].word0, 1u);
  EXPECT_EQ(m->freeTriangle(), 63000u);
  Box3f b;
  m->getBounds(b);
  EXPECT_FALSE(Box3f::isValid(b));
  EXPECT_EQ(b.min.x, 3.40282347e38f);
  EXPECT_EQ(b.max.x, -3.40282347e38f);
  Ray ray{{0, 0, 0}, {0, 0, 1}, {0, 0, 0}, 0};
  Ray::init(ray);
  ZytRayHit hit;
  hit.distance = 1e30f;
  EXPECT_FALSE(m->intersectRay(ray, true, 0, &hit, 0, 1e30f));
}

// Every refusal answers 63000 and leaves slots, lists and counts alone.
TEST_F(MeshTest, TrianglesNamingBadCornersAreRefusedAndChangeNothing) {
  ZytMesh* m = newMesh();
  const u16 a = wedgeAt(*m, {0, 0, 0.5f}), b = wedgeAt(*m, {1, 0, 0}), c = wedgeAt(*m, {0, 1, 0});
  const u16 d = wedgeAt(*m, {1, 1, 0});
  ASSERT_EQ(m->addTriangle(a, b, c, 0), 0u);
  // A wedge whose count drops to none is freed; so is a position.
  const u16 freed = wedgeAt(*m, {5, 5, 5});
  ASSERT_TRUE(m->allocator()->referenceWedge(freed));
  ASSERT_TRUE(m->allocator()->releaseWedge(freed));
  ASSERT_TRUE(m->allocator()->isWedgeFree(freed));
  const u32 lonely = m->addPosition(Vec3f{7, 7, 7});
  const u16 onFreedPosition = (u16)m->allocWedge(ZytWedge((u16)lonely, Vec3f{0, 0, 1}, 0, 0, 0));
  ASSERT_TRUE(m->allocator()->referencePosition(lonely));
  ASSERT_TRUE(m->allocator()->releasePosition(lonely));
  // A wedge already at 255 references.
  const u16 busy = wedgeAt(*m, {2, 0, 0});
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(m->allocator()->referenceWedge(busy));
  // A position at 254 references, named by two wedges of one triangle.
  const u32 shared = m->addPosition(Vec3f{3, 3, 3});
  for (int i = 0; i < 254; ++i) ASSERT_TRUE(m->allocator()->referencePosition(shared));
  const u16 s1 = (u16)m->allocWedge(ZytWedge((u16)shared, Vec3f{0, 0, 1}, 0, 0, 0));
  const u16 s2 = (u16)m->allocWedge(ZytWedge((u16)shared, Vec3f{0, 0, 1}, 0, 0.5f, 0));
  const u16 outside = (u16)(m->allocator()->wedgeCount() + 3);
  const struct {
    u16 a, b, c;
    const char* why;
  } cases[] = {
      {5, 5, 7, "two equal wedges"},           {a, d, a, "first and third equal"},
      {a, b, freed, "a free wedge"},           {a, outside, c, "a wedge outside the pool"},
      {a, onFreedPosition, d, "a free position"}, {a, busy, d, "a wedge at 255 references"},
      {s1, s2, d, "a position needing its 256th reference"},
  };
  const std::vector<u32> before = snapshot(*m);
  for (const auto& k : cases) {
    EXPECT_EQ(m->addTriangle(k.a, k.b, k.c, 0), 63000u) << k.why;
    EXPECT_EQ(snapshot(*m), before) << k.why;
  }
  // One reference short of the limit is still taken.
  EXPECT_NE(m->addTriangle(s1, d, c, 0), 63000u);
}

TEST_F(MeshTest, RemovedSlotsAreReusedAndFreeSlotsCannotBeRemoved) {
  ZytMesh* m = newMesh();
  const u16 w[4] = {wedgeAt(*m, {0, 0, 0}, 0.1f), wedgeAt(*m, {1, 0, 0}), wedgeAt(*m, {0, 1, 0}),
                    wedgeAt(*m, {1, 1, 0})};
  ASSERT_EQ(m->addTriangle(w[0], w[1], w[2], 0), 0u);
  ASSERT_EQ(m->addTriangle(w[1], w[3], w[2], 0), 1u);
  ASSERT_EQ(m->addTriangle(w[0], w[1], w[3], 0), 2u);
  EXPECT_EQ(m->allocator()->wedgeRefs(w[1]), 3u);
  ASSERT_EQ(m->removeTriangle(1), ZY_OK);
  EXPECT_EQ(m->allocator()->wedgeRefs(w[1]), 2u);
  EXPECT_EQ(m->freeTriangle(), 1u);
  // The last triangle took the removed one's place in the drawing order.
  EXPECT_EQ(std::vector<u16>(m->usedTriangles(), m->usedTriangles() + m->usedCount()), (std::vector<u16>{0, 2}));
  const std::vector<u32> before = snapshot(*m);
  EXPECT_EQ(m->removeTriangle(1), ZY_E_INVALIDARG);
  EXPECT_EQ(m->removeTriangle(40), ZY_E_INVALIDARG);
  EXPECT_EQ(snapshot(*m), before);
  EXPECT_EQ(m->addTriangle(w[2], w[1], w[3], 0), 1u);
  EXPECT_EQ(m->freeTriangle(), 63000u);
}

TEST_F(MeshTest, AUnitBoxWeldsItsCornersAndIsHitFromAbove) {
  ZytMesh* m = newMesh();
  const ZytOIDRef<> s = newSurface();
  EXPECT_EQ(m->addBox(Box3f{{0, 0, 0}, {1, 1, 1}}, s), 11u);
  // The corner at the origin welds to the reserved position 0; the
  // reserved wedge has no equal.
  EXPECT_EQ(m->allocator()->positionCount(), 8u);
  EXPECT_EQ(m->allocator()->wedgeCount(), 1u + 24u);
  EXPECT_EQ(m->usedCount(), 12u);
  Ray ray{{0.5f, 2, 0.5f}, {0, -1, 0}, {0, 0, 0}, 0};
  Ray::init(ray);
  ZytRayHit hit;
  hit.distance = 1e30f;
  ASSERT_TRUE(m->intersectRay(ray, true, 0x8, &hit, 0, 1e30f));
  EXPECT_EQ(hit.distance, 1.0f);
  EXPECT_EQ(hit.corner.normal.y, 1.0f);
  EXPECT_EQ(hit.surface, s);
  // The same box again: only triangles are new.
  EXPECT_EQ(m->addBox(Box3f{{0, 0, 0}, {1, 1, 1}}, s), 23u);
  EXPECT_EQ(m->allocator()->positionCount(), 8u);
  EXPECT_EQ(m->allocator()->wedgeCount(), 25u);
  EXPECT_EQ(m->usedCount(), 24u);
  EXPECT_EQ(m->surfaceCount(), 1u);
}

#if !defined(ZY_SYSTEM_ALLOC)
// Made whole again (as a load does) with no memory to check the stored
// geometry: the mesh keeps it as it was, and its box is hit as before once
// memory is back.
TEST_F(MeshTest, WithoutMemoryToCheckItsGeometryALoadedMeshKeepsIt) {
  ZytMesh* m = newMesh();
  const ZytOIDRef<> s = newSurface();
  ASSERT_EQ(m->addBox(Box3f{{0, 0, 0}, {1, 1, 1}}, s), 11u);
  const std::vector<u32> before = snapshot(*m);
  Utils::retainObject(errors);
  struct QuietLogger : Utils::Logger {
    int write(int, const char*, va_list) override { return 1; }
  };
  Utils::Log::global()->setChannelLogger(Utils::LOG_ERROR, new QuietLogger());
  {
    ExhaustedHeap full;
    m->onLoaded();
  }
  Utils::Log::global()->setChannelLogger(Utils::LOG_ERROR, errors);
  Utils::releaseObject(errors);
  EXPECT_EQ(snapshot(*m), before);
  EXPECT_EQ(m->usedCount(), 12u);
  Ray ray{{0.5f, 2, 0.5f}, {0, -1, 0}, {0, 0, 0}, 0};
  Ray::init(ray);
  ZytRayHit hit;
  hit.distance = 1e30f;
  ASSERT_TRUE(m->intersectRay(ray, true, 0x8, &hit, 0, 1e30f));
  EXPECT_EQ(hit.distance, 1.0f);
}
#endif

// A flat box welds its top and bottom corners; its side faces keep wedges
// of their own (their texture coordinates differ), so their triangles are
// kept, with no area, and are never hit.
TEST_F(MeshTest, ZeroExtentsWeldPositionsAndLeaveFlatSidesUnhittable) {
  ZytMesh* m = newMesh();
  const ZytOIDRef<> s = newSurface();
  m->addBox(Box3f{{0, 2, 0}, {1, 2, 1}}, s);
  EXPECT_EQ(m->allocator()->positionCount(), 1u + 4u);
  EXPECT_EQ(m->allocator()->wedgeCount(), 1u + 24u);
  EXPECT_EQ(m->usedCount(), 12u);
  Box3f b;
  m->getBounds(b);
  EXPECT_EQ(b.min.y, 2.0f);
  EXPECT_EQ(b.max.y, 2.0f);
  for (const Vec3f& dir : {Vec3f{1, 0, 0}, Vec3f{-1, 0, 0}, Vec3f{0, 0, 1}, Vec3f{0, 0, -1}}) {
    Ray ray{{0.5f - 3 * dir.x, 2, 0.5f - 3 * dir.z}, dir, {0, 0, 0}, 0};
    Ray::init(ray);
    ZytRayHit hit;
    hit.distance = 1e30f;
    EXPECT_FALSE(m->intersectRay(ray, true, 0, &hit, 0, 1e30f));
  }
  // From above the top is hit; from below the bottom.
  for (float y : {5.0f, -5.0f}) {
    Ray ray{{0.5f, y, 0.5f}, {0, y > 0 ? -1.0f : 1.0f, 0}, {0, 0, 0}, 0};
    Ray::init(ray);
    ZytRayHit hit;
    hit.distance = 1e30f;
    ASSERT_TRUE(m->intersectRay(ray, true, 0x8, &hit, 0, 1e30f));
    EXPECT_EQ(hit.distance, std::fabs(y - 2));
    EXPECT_EQ(hit.corner.normal.y, y > 0 ? 1.0f : -1.0f);
  }
}

TEST_F(MeshTest, RodsSpanTheirSquareAroundTheAxis) {
  struct Case {
    Vec3f from, to;
    float r;
    Box3f bounds;
    Vec3f s1;  // the normal of the face coloured 0xFF0000FF
  };
  const Case cases[] = {
      {{0, 0, 0}, {0, 0, 5}, 1, {{-1, -1, 0}, {1, 1, 5}}, {1, 0, 0}},
      // Straight up: the reference is (0, 0, 1).
      {{0, 0, 0}, {0, 3, 0}, 0.5f, {{-0.5f, 0, -0.5f}, {0.5f, 3, 0.5f}}, {-1, 0, 0}},
      {{1, 2, 3}, {4, 2, 3}, 0.25f, {{1, 1.75f, 2.75f}, {4, 2.25f, 3.25f}}, {0, 0, -1}},
  };
  for (const Case& c : cases) {
    ZytMesh* m = newMesh();
    EXPECT_EQ(m->addRod(c.from, c.to, newSurface(), c.r), 11u);
    EXPECT_EQ(m->usedCount(), 12u);
    EXPECT_EQ(m->allocator()->positionCount(), 9u);
    Box3f b;
    m->getBounds(b);
    EXPECT_NEAR(b.min.x, c.bounds.min.x, 1e-4f);
    EXPECT_NEAR(b.min.y, c.bounds.min.y, 1e-4f);
    EXPECT_NEAR(b.min.z, c.bounds.min.z, 1e-4f);
    EXPECT_NEAR(b.max.x, c.bounds.max.x, 1e-4f);
    EXPECT_NEAR(b.max.y, c.bounds.max.y, 1e-4f);
    EXPECT_NEAR(b.max.z, c.bounds.max.z, 1e-4f);
    bool found = false;
    for (u32 i = 1; i < m->allocator()->wedgeCount(); ++i) {
      const ZytWedge& w = m->allocator()->wedge(i);
      if (w.colour != 0xFF0000FFu) continue;
      found = true;
      EXPECT_NEAR(w.normal.x, c.s1.x, 1e-6f);
      EXPECT_NEAR(w.normal.y, c.s1.y, 1e-6f);
      EXPECT_NEAR(w.normal.z, c.s1.z, 1e-6f);
    }
    EXPECT_TRUE(found);
  }
}

// Grids, a sphere, boxes and rods against Embree on the same triangles.
TEST_F(MeshTest, NearestAndFirstHitsAgreeWithEmbree) {
  const ZytOIDRef<> s1 = newSurface(), s2 = newSurface();
  ZytMesh* grid = newMesh();
  addShape(*grid, displacedGrid(60, 40, 30, 20, 1.5f), s1);
  ZytMesh* ball = newMesh();
  addShape(*ball, sphere(Vec3f{1, 2, 3}, 4, 16, 24), s2);
  ZytMesh* solids = newMesh();
  solids->addBox(Box3f{{-3, -1, -2}, {-1, 2, 1}}, s1);
  solids->addBox(Box3f{{0.5f, 0, 0}, {2, 0.5f, 3}}, s2);
  solids->addRod(Vec3f{-2, 0, 2}, Vec3f{3, 2, -1}, s1, 0.4f);
  solids->addRod(Vec3f{0, -2, 0}, Vec3f{0, 3, 0.1f}, s2, 0.3f);
  struct Case {
    ZytMesh* mesh;
    Box3f from, to;
  };
  const Case cases[] = {
      {grid, {{-5, 3, -5}, {35, 6, 25}}, {{0, -2, 0}, {30, 2, 20}}},
      {grid, {{-5, -4, -5}, {35, 4, 25}}, {{-2, -3, -2}, {32, 3, 22}}},
      {ball, {{-9, -9, -9}, {9, 9, 9}}, {{-3, -2, -1}, {5, 6, 7}}},
      {solids, {{-6, -5, -5}, {6, 5, 5}}, {{-3, -2, -2}, {3, 3, 3}}},
  };
  for (const Case& c : cases) {
    const EmbreeOracle oracle(meshTriangles(*c.mesh));
    RayCheck check;
    check.from = c.from;
    check.to = c.to;
    check.rays = 1500;
    ZytMesh* m = c.mesh;
    const u32 n = compareRays(oracle, meshQuery(*m), check, [m](const ZytRayHit& hit, unsigned tag) {
      EXPECT_EQ(hit.surface, m->surface(m->triangle(tag).surface));
    });
    EXPECT_GT(n, 200u);
  }
}

// Four triangles over the same corners never separate: the root's z split,
// then x, y and z once each; the next x split repeats the last one and
// makes leaves, 16 of them at depth 4.
TEST_F(MeshTest, SplittingStopsWhenAnAxisMakesNoProgress) {
  ZytMesh* m = newMesh();
  for (int i = 0; i < 4; ++i)
    ASSERT_NE(m->addTriangle(wedgeAt(*m, {0, 0, 0}, 0.1f * (float)i), wedgeAt(*m, {1, 0, 0}, 0.1f * (float)i),
                             wedgeAt(*m, {0, 1, 0}, 0.1f * (float)i), 0),
              63000u);
  m->update();
  ASSERT_EQ(m->treeNodeCount(), 31u);
  u32 leaves = 0;
  for (u32 i = 0; i < 31; ++i) {
    const ZytTreeNode& n = m->treeNodes()[i];
    if (!n.isLeaf()) continue;
    ++leaves;
    EXPECT_EQ(n.leafCount(), 4u);
  }
  EXPECT_EQ(leaves, 16u);
  // Interior records run z, x, y, z down every path.
  std::vector<std::pair<u32, u32>> stack{{0, 0}};
  while (!stack.empty()) {
    const auto [i, depth] = stack.back();
    stack.pop_back();
    const ZytTreeNode& n = m->treeNodes()[i];
    if (n.isLeaf()) {
      EXPECT_EQ(depth, 4u);
      continue;
    }
    static const u32 kAxis[4] = {2, 0, 1, 2};
    EXPECT_EQ(n.axis(), kAxis[depth]);
    stack.push_back({n.lower(), depth + 1});
    stack.push_back({n.upper(), depth + 1});
  }
  EXPECT_EQ(m->treeTriangleCount(), 64u);
}

// On a dense grid: no path is deeper than 13 records below the root, some
// leaf at that depth still holds 4 or more triangles (the depth stopped
// it), and every leaf holds exactly the triangles that overlap its box
// grown by the tolerance, in the used order.
TEST_F(MeshTest, LeavesHoldWhatOverlapsThemAndDepthStopsAt13) {
  ZytMesh* m = newMesh();
  addShape(*m, displacedGrid(100, 80, 40, 30, 0.2f), newSurface());
  m->update();
  Box3f bounds;
  m->getBounds(bounds);
  const ZytWedgeAllocator& a = *m->allocator();
  // The clip decides; a triangle whose box misses the grown box cannot
  // keep an area in it.
  std::vector<Box3f> boxes(m->triangleSlots());
  for (u32 t = 0; t < m->triangleSlots(); ++t) {
    Box3f::setEmpty(boxes[t]);
    for (int k = 0; k < 3; ++k) Box3f::extendByPoint(boxes[t], a.position(a.wedge(m->triangle(t).wedge[k]).position));
  }
  auto overlaps = [&](u32 t, const Box3f& box) {
    Box3f grown;
    Box3f::inflate(grown, box, geometryTolerance());
    if (!Box3f::overlaps(grown, boxes[t])) return false;
    Vec3f p[3];
    for (int k = 0; k < 3; ++k) p[k] = a.position(a.wedge(m->triangle(t).wedge[k]).position);
    return Box3f::intersectsPolygon(grown, p, 3);
  };
  struct Item {
    u32 node, depth;
    Box3f box;
  };
  std::vector<Item> stack{{0, 0, bounds}};
  u32 deepest = 0, fullAtLimit = 0, leaves = 0;
  while (!stack.empty()) {
    const Item it = stack.back();
    stack.pop_back();
    const ZytTreeNode& n = m->treeNodes()[it.node];
    if (!n.isLeaf()) {
      Box3f lo = it.box, hi = it.box;
      float* loMax = n.axis() == 0 ? &lo.max.x : (n.axis() == 1 ? &lo.max.y : &lo.max.z);
      float* hiMin = n.axis() == 0 ? &hi.min.x : (n.axis() == 1 ? &hi.min.y : &hi.min.z);
      *loMax = *hiMin = n.plane();
      stack.push_back({n.lower(), it.depth + 1, lo});
      stack.push_back({n.upper(), it.depth + 1, hi});
      continue;
    }
    ++leaves;
    deepest = std::max(deepest, it.depth);
    u16 inlineItems[3];
    const u16* items = n.leafItems(m->treeTriangles(), m->treeTriangleCount(), inlineItems);
    std::vector<u16> got(items, items + n.leafCount());
    std::vector<u16> expected;
    for (u32 i = 0; i < m->usedCount(); ++i)
      if (overlaps(m->usedTriangles()[i], it.box)) expected.push_back(m->usedTriangles()[i]);
    ASSERT_EQ(got, expected) << "leaf " << it.node;
    if (it.depth == 13 && got.size() >= 4) ++fullAtLimit;
  }
  EXPECT_EQ(deepest, 13u);
  EXPECT_GT(fullAtLimit, 0u);
  EXPECT_GT(leaves, 1000u);
}

// Random adds and removes, then the save's preparation: the same
// triangles, a table without free slots, the used list in table order,
// and a tree that answers every ray as before.
TEST_F(MeshTest, PreparingASaveKeepsTheTrianglesAndTheirAnswers) {
  ZytMesh* m = newMesh();
  const ZytOIDRef<> s1 = newSurface(), s2 = newSurface();
  const Shape grid = displacedGrid(30, 30, 15, 15, 1.0f);
  std::vector<u32> tris = addShape(*m, grid, s1);
  const std::vector<u32> more = addShape(*m, sphere(Vec3f{7, 3, 7}, 2, 8, 12), s2);
  tris.insert(tris.end(), more.begin(), more.end());
  std::mt19937 rng(9);
  std::vector<u32> live = tris;
  for (int step = 0; step < 1500; ++step) {
    if (!live.empty() && rng() % 3 != 0) {
      const size_t k = rng() % live.size();
      ASSERT_EQ(m->removeTriangle(live[k]), ZY_OK);
      live.erase(live.begin() + (long)k);
    } else {
      const auto& t = grid.triangles[rng() % grid.triangles.size()];
      // Wedges of the grid's points: the first point's wedge is 1.
      const u32 slot = m->addTriangle((u16)(t[0] + 1), (u16)(t[1] + 1), (u16)(t[2] + 1), (u8)(rng() % 2));
      if (slot != 63000u) live.push_back(slot);
    }
  }
  ASSERT_GT(m->freeTriangle(), 0u);
  ASSERT_LT(m->usedCount(), m->triangleSlots());
  const auto before = triangleSet(*m);
  RecordedRays rays;
  rays.record(meshQuery(*m, 0), Box3f{{-2, 4, -2}, {17, 8, 17}}, Box3f{{0, -2, 0}, {15, 2, 15}}, 600, 4);
  m->prepareSave(0);
  EXPECT_EQ(triangleSet(*m), before);
  EXPECT_EQ(m->triangleSlots(), m->usedCount());
  EXPECT_EQ(m->freeTriangle(), 63000u);
  for (u32 i = 0; i < m->usedCount(); ++i) EXPECT_EQ(m->usedTriangles()[i], i);
  EXPECT_EQ(m->meshFlags(), (u32)ZytMesh::TreeBuilt);
  rays.check(meshQuery(*m, 0));
  // Editing goes on from the compact table.
  const u32 slot = m->addTriangle(1, 2, 33, 0);
  EXPECT_EQ(slot, m->usedCount() - 1);
}

// The greedy pass on a strip: each next triangle shares two wedges with
// the cache, so the strip comes out in strip order whatever order it was
// added in.
TEST_F(MeshTest, ReorderingFollowsTheVertexCache) {
  ZytMesh* m = newMesh();
  std::vector<u16> w;
  for (int i = 0; i < 12; ++i) w.push_back(wedgeAt(*m, Vec3f{(float)(i / 2), (float)(i % 2), 0}));
  // Strip triangles i = (w[i], w[i+1], w[i+2]), added 0 first, then from
  // the far end.
  std::vector<int> order{0, 9, 8, 7, 6, 5, 4, 3, 2, 1};
  for (int i : order)
    ASSERT_NE(m->addTriangle(w[i], w[i + 1 + (i % 2)], w[i + 2 - (i % 2)], 0), 63000u);
  m->reorderTriangles();
  for (u32 k = 0; k < 10; ++k) {
    const ZytMesh::Triangle& t = m->triangle(k);
    const int i = (int)std::min({t.wedge[0], t.wedge[1], t.wedge[2]}) - w[0];
    EXPECT_EQ(i, (int)k) << k;
  }
}

TEST_F(MeshTest, SphereOverlapCountsOnlyCorners) {
  ZytMesh* m = newMesh();
  const u16 a = wedgeAt(*m, {0, 0, 0}), b = wedgeAt(*m, {10, 0, 0}), c = wedgeAt(*m, {0, 10, 0});
  ASSERT_NE(m->addTriangle(a, b, c, 0), 63000u);
  struct Case {
    Sphere s;
    bool overlaps;
  };
  const Case cases[] = {
      {{{3, 3, 0.1f}, 0.5f}, false},  // over the face, no corner inside
      {{{0.2f, 0.2f, 0.1f}, 0.5f}, true},
      {{{10, 0.3f, 0.3f}, 0.5f}, true},
      {{{0.2f, 0.2f, 1.0f}, 0.5f}, false},  // a corner near, the plane too far
      {{{3, 3, 0}, 100}, true},
  };
  for (const Case& k : cases) EXPECT_EQ(m->overlapsShape(k.s, 0), k.overlaps) << k.s.centre.x;
  m->setCollider(false);
  m->setCollidee(false);
  m->setBoundsEvent(false);
  EXPECT_FALSE(m->overlapsShape(Sphere{{3, 3, 0}, 100}, 0));
  m->setBoundsEvent(true);
  EXPECT_TRUE(m->overlapsShape(Sphere{{3, 3, 0}, 100}, 0));
}

// Freed positions hold their list link where x was: they are not bounds.
// A corner at the origin is the reserved position 0: the bounds reach it.
TEST_F(MeshTest, BoundsReachTheOriginWhenATriangleUsesIt) {
  ZytMesh* m = newMesh();
  const u16 a = wedgeAt(*m, {0, 0, 0}), b = wedgeAt(*m, {2, 1, 1}), c = wedgeAt(*m, {1, 2, 1});
  EXPECT_EQ(m->allocator()->wedge(a).position, 0u);
  ASSERT_EQ(m->addTriangle(a, b, c, 0), 0u);
  Box3f box;
  m->getBounds(box);
  EXPECT_EQ(box.min.x, 0.0f);
  EXPECT_EQ(box.min.z, 0.0f);
  Ray ray{{0.1f, 0.1f, -0.5f}, {0.9f, 0.9f, 1.5f}, {0, 0, 0}, 0};
  Ray::init(ray);
  ZytRayHit hit;
  hit.distance = 1e30f;
  // Aimed from below the plane side facing it, close to the origin corner.
  Plane plane;
  ZytMesh::trianglePlane(m->triangle(0), *m->allocator(), plane);
  if (Vec3f::dot(plane.normal, ray.direction) > 0) ray.direction = Vec3f{-ray.direction.x, -ray.direction.y, -ray.direction.z};
  ray.origin = Vec3f{0.3f - 2 * ray.direction.x, 0.3f - 2 * ray.direction.y, 0.2f - 2 * ray.direction.z};
  Ray::init(ray);
  EXPECT_TRUE(m->intersectRay(ray, true, 0, &hit, 0, 1e30f));
  ASSERT_EQ(m->removeTriangle(0), ZY_OK);
  m->getBounds(box);
  EXPECT_FALSE(Box3f::isValid(box));
}

TEST_F(MeshTest, BoundsCoverThePositionsInUseOnly) {
  ZytMesh* m = newMesh();
  const u16 a = wedgeAt(*m, {0, 0, 0}), b = wedgeAt(*m, {1, 0, 0}), c = wedgeAt(*m, {0, 1, 0});
  const u16 far = wedgeAt(*m, {-4000, 50, 9}), far2 = wedgeAt(*m, {-4000, 51, 9});
  ASSERT_EQ(m->addTriangle(a, b, c, 0), 0u);
  ASSERT_EQ(m->addTriangle(a, far, far2, 0), 1u);
  Box3f box;
  m->getBounds(box);
  EXPECT_EQ(box.min.x, -4000.0f);
  ASSERT_EQ(m->removeTriangle(1), ZY_OK);
  m->getBounds(box);
  EXPECT_EQ(box.min.x, 0.0f);
  EXPECT_EQ(box.max.x, 1.0f);
  EXPECT_EQ(box.max.y, 1.0f);
  EXPECT_EQ(box.max.z, 0.0f);
}

TEST_F(MeshTest, SwitchingIntersectableDropsAndRebuildsTheTree) {
  ZytMesh* m = newMesh();
  m->addBox(Box3f{{0, 0, 0}, {1, 1, 1}}, newSurface());
  Ray ray{{0.5f, 2, 0.5f}, {0, -1, 0}, {0, 0, 0}, 0};
  Ray::init(ray);
  ZytRayHit hit;
  hit.distance = 1e30f;
  ASSERT_TRUE(m->intersectRay(ray, true, 0, &hit, 0, 1e30f));
  m->setIntersectable(false);
  EXPECT_EQ(m->treeNodeCount(), 0u);
  EXPECT_EQ(m->meshFlags() & ZytMesh::TreeBuilt, 0u);
  hit.distance = 1e30f;
  EXPECT_FALSE(m->intersectRay(ray, true, 0, &hit, 0, 1e30f));
  // Not intersectable: the mesh is listed among its own references.
  Utils::Vector<ZytOIDRef<>> refs;
  m->collectReferences(refs);
  ASSERT_EQ(refs.count(), 2u);
  EXPECT_EQ(refs[1], m->record());
  m->setIntersectable(true);
  EXPECT_GT(m->treeNodeCount(), 1u);
  hit.distance = 1e30f;
  EXPECT_TRUE(m->intersectRay(ray, true, 0, &hit, 0, 1e30f));
}

}  // namespace

namespace {

// A mesh with free slots and two surfaces, saved and reopened: clean, with
// the tree it was saved with, the same triangles and the same answers.
TEST_F(MeshTest, AStoredMeshComesBackCleanWithItsTree) {
  VolumeHeader* v = openVolume("meshes.zy");
  OID id;
  std::multiset<std::tuple<u16, u16, u16, OID>> triangles;
  RecordedRays rays;
  {
    ZytMesh* m = newMesh();
    const ZytOIDRef<> s1 = newSurface(), s2 = newSurface();
    addShape(*m, displacedGrid(20, 20, 10, 10, 1), s1);
    m->addBox(Box3f{{2, 2, 2}, {4, 3, 5}}, s2);
    for (u32 t : {3u, 17u, 250u, 801u}) ASSERT_EQ(m->removeTriangle(t), ZY_OK);
    for (u32 i = 0; i < m->usedCount(); ++i) {
      const ZytMesh::Triangle& t = m->triangle(m->usedTriangles()[i]);
      triangles.insert({t.wedge[0], t.wedge[1], t.wedge[2], m->surface(t.surface).oid()});
    }
    rays.record(meshQuery(*m, 0), Box3f{{-1, 4, -1}, {11, 8, 11}}, Box3f{{0, -1, 0}, {10, 1, 10}}, 300, 8);
    for (const ZytOIDRef<>& s : {s1, s2}) ASSERT_TRUE(store->intern(s, v));
    ASSERT_TRUE(store->intern(m->record(), v));
    id = m->oid();
    held.clear();
  }
  closeVolume(v);
  v = openVolume("meshes.zy");
  StorablePtr hold;
  ZytMesh* m = find<ZytMesh>(id, hold);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->meshFlags(), (u32)ZytMesh::TreeBuilt);
  EXPECT_GT(m->treeNodeCount(), 1u);
  EXPECT_EQ(m->capsFlags(), 0x7Eu);
  EXPECT_EQ(m->freeTriangle(), 63000u);
  std::multiset<std::tuple<u16, u16, u16, OID>> back;
  for (u32 i = 0; i < m->usedCount(); ++i) {
    const ZytMesh::Triangle& t = m->triangle(m->usedTriangles()[i]);
    back.insert({t.wedge[0], t.wedge[1], t.wedge[2], m->surface(t.surface).oid()});
  }
  EXPECT_EQ(back, triangles);
  rays.check(meshQuery(*m, 0));
  // The stored tree answered: nothing was rebuilt.
  EXPECT_EQ(m->meshFlags(), (u32)ZytMesh::TreeBuilt);
  EXPECT_EQ(errors->lines.size(), 0u);
}

}  // namespace

// The ray tree against every triangle tested in used-list order (ties go
// to the later triangle, as such a loop keeps): random soups of crossing
// triangles, a displaced grid and a flat grid hit straight down through
// its shared corners and edges, nearest and first hits, with and without
// a window. Each triangle's wedges carry a texture coordinate of its own,
// so the interpolated corner names the triangle hit.
TEST_F(MeshTest, RayTreeAnswersAsEveryTriangleInListOrder) {
  std::mt19937 rng(5309);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  auto at = [&](float lo, float hi) { return lo + (hi - lo) * unit(rng); };
  std::vector<ZytOIDRef<>> surfaces;
  for (int i = 0; i < 5; ++i) surfaces.push_back(newSurface());

  // Triangles from corner lists, each with wedges of their own.
  auto build = [&](const std::vector<std::array<Vec3f, 3>>& tris) {
    ZytMesh* m = newMesh();
    for (size_t i = 0; i < tris.size(); ++i) {
      const u8 s = (u8)m->getSurfaceIndex(surfaces[i % surfaces.size()]);
      const u16 a = wedgeAt(*m, tris[i][0], (float)i), b = wedgeAt(*m, tris[i][1], (float)i),
                c = wedgeAt(*m, tris[i][2], (float)i);
      EXPECT_NE(m->addTriangle(a, b, c, s), (u32)ZytMesh::NO_TRIANGLE);
    }
    m->update();
    return m;
  };
  std::vector<std::array<Vec3f, 3>> soup;
  for (int i = 0; i < 3000; ++i) {
    const Vec3f c{at(-10, 10), at(-10, 10), at(-10, 10)};
    const float r = at(0.1f, 3.0f);
    soup.push_back({Vec3f{c.x + at(-r, r), c.y + at(-r, r), c.z + at(-r, r)},
                    Vec3f{c.x + at(-r, r), c.y + at(-r, r), c.z + at(-r, r)},
                    Vec3f{c.x + at(-r, r), c.y + at(-r, r), c.z + at(-r, r)}});
  }
  // Quads of unit cells, the first corner's height from height(i, j).
  auto grid = [](int n, float (*height)(int, int)) {
    std::vector<std::array<Vec3f, 3>> out;
    for (int j = 0; j < n; ++j)
      for (int i = 0; i < n; ++i) {
        const Vec3f a{(float)i, height(i, j), (float)j}, b{(float)i + 1, height(i + 1, j), (float)j},
            c{(float)i, height(i, j + 1), (float)j + 1}, d{(float)i + 1, height(i + 1, j + 1), (float)j + 1};
        out.push_back({a, c, b});
        out.push_back({b, c, d});
      }
    return out;
  };
  ZytMesh* meshes[] = {
      build(soup),
      build(grid(60, [](int i, int j) { return std::sin(0.3f * (float)i) * std::cos(0.2f * (float)j) * 3.0f; })),
      build(grid(30, [](int, int) { return 1.0f; })),
  };

  struct Probe {
    Ray ray;
    float tNear, tFar;
  };
  auto probe = [](const Vec3f& o, const Vec3f& to, float tNear, float tFar) {
    Probe p;
    p.ray.origin = o;
    Vec3f d{to.x - o.x, to.y - o.y, to.z - o.z};
    const float len = std::sqrt(Vec3f::dot(d, d));
    p.ray.direction = Vec3f{d.x / len, d.y / len, d.z / len};
    Ray::init(p.ray);
    p.tNear = tNear;
    p.tFar = tFar;
    return p;
  };
  std::vector<Probe> probes[3];
  for (int i = 0; i < 3000; ++i) {
    const Vec3f o{at(-14, 14), at(-14, 14), at(-14, 14)}, to{at(-8, 8), at(-8, 8), at(-8, 8)};
    probes[0].push_back(probe(o, to, 0.0f, 1e30f));
    if (i % 3 == 0) probes[0].push_back(probe(o, to, at(0, 8), at(8, 30)));
    const Vec3f g{at(-5, 65), at(4, 12), at(-5, 65)}, onto{at(0, 60), at(-3, 3), at(0, 60)};
    probes[1].push_back(probe(g, onto, 0.0f, 1e30f));
  }
  // Straight down through corners and edge midpoints of the flat grid
  // (inside its far sides, which the mesh's bounds decide first).
  for (int j = 0; j < 30; ++j)
    for (int i = 0; i < 30; ++i) {
      probes[2].push_back(probe(Vec3f{(float)i, 5, (float)j}, Vec3f{(float)i, 0, (float)j}, 0.0f, 1e30f));
      probes[2].push_back(probe(Vec3f{i + 0.5f, 5, (float)j}, Vec3f{i + 0.5f, 0, (float)j}, 0.0f, 1e30f));
      probes[2].push_back(probe(Vec3f{i + 0.5f, 5, j + 0.5f}, Vec3f{i + 0.5f, 0, j + 0.5f}, 0.0f, 1e30f));
    }

  for (int c = 0; c < 3; ++c) {
    ZytMesh& m = *meshes[c];
    u32 hits = 0;
    for (const Probe& p : probes[c]) {
      ZytRayHit expected;
      expected.distance = p.tFar;
      bool expectHit = false;
      for (u32 i = 0; i < m.usedCount(); ++i) {
        const ZytMesh::Triangle& t = m.triangle(m.usedTriangles()[i]);
        if (!ZytMesh::intersectTriangle(t, *m.allocator(), p.ray, RayDetailCorner, &expected, p.tNear, p.tFar))
          continue;
        expected.surface = m.surface(t.surface);
        expectHit = true;
      }
      ZytRayHit got;
      got.distance = p.tFar;
      ASSERT_EQ(m.intersectRay(p.ray, true, RayDetailCorner, &got, p.tNear, p.tFar), expectHit) << "mesh " << c;
      ZytRayHit first;
      first.distance = p.tFar;
      EXPECT_EQ(m.intersectRay(p.ray, false, 0, &first, p.tNear, p.tFar), expectHit) << "mesh " << c;
      if (!expectHit) continue;
      ++hits;
      EXPECT_EQ(got.distance, expected.distance) << "mesh " << c;
      EXPECT_EQ(got.corner.u, expected.corner.u) << "mesh " << c;
      EXPECT_EQ(got.surface, expected.surface) << "mesh " << c;
      EXPECT_TRUE(got.point.x == expected.point.x && got.point.y == expected.point.y &&
                  got.point.z == expected.point.z);
    }
    EXPECT_GT(hits, probes[c].size() / 4) << "mesh " << c;
  }
}

// Edits reach the ray tree: a removed triangle is no longer hit, moved
// corners are hit where they now lie, an added triangle is hit.
TEST_F(MeshTest, RaysSeeEditsOfTheMesh) {
  ZytMesh* m = newMesh();
  // Unit squares facing up at heights 1 and 2, made of two triangles each.
  auto square = [&](float y) {
    const u16 a = wedgeAt(*m, Vec3f{0, y, 0}), b = wedgeAt(*m, Vec3f{1, y, 0}), c = wedgeAt(*m, Vec3f{0, y, 1}),
              d = wedgeAt(*m, Vec3f{1, y, 1});
    return std::array<u32, 2>{m->addTriangle(a, c, b, 0), m->addTriangle(b, c, d, 0)};
  };
  square(1.0f);
  const std::array<u32, 2> upper = square(2.0f);
  Ray ray;
  ray.origin = Vec3f{0.3f, 5, 0.6f};
  ray.direction = Vec3f{0, -1, 0};
  Ray::init(ray);
  auto heightHit = [&]() {
    ZytRayHit hit;
    hit.distance = 1e30f;
    return m->intersectRay(ray, true, 0, &hit, 0.0f, 1e30f) ? hit.point.y : -1.0f;
  };
  EXPECT_EQ(heightHit(), 2.0f);
  ASSERT_EQ(m->removeTriangle(upper[0]), ZY_OK);
  ASSERT_EQ(m->removeTriangle(upper[1]), ZY_OK);
  EXPECT_EQ(heightHit(), 1.0f);
  ZytWedgeAllocator& pools = *m->allocator();
  for (u32 i = 0; i < pools.positionCount(); ++i)
    if (!pools.isPositionFree(i) && pools.position(i).y == 1.0f) pools.setPosition(i, Vec3f{pools.position(i).x, 0.5f, pools.position(i).z});
  m->geometryChanged();
  EXPECT_EQ(heightHit(), 0.5f);
  square(3.0f);
  EXPECT_EQ(heightHit(), 3.0f);
}

// A ray that the stored tree's front-to-back walk let pass over a
// displaced grid of 60,204 triangles, although a triangle lies in its way:
// the hit is the one every triangle in list order finds.
TEST_F(MeshTest, ARayOverALargeGridHitsWhatEveryTriangleFinds) {
  const u32 nx = 174, nz = 173;
  ZytMesh* m = newMesh();
  std::vector<u16> wedges;
  for (u32 j = 0; j <= nz; ++j)
    for (u32 i = 0; i <= nx; ++i) {
      const float x = 300.0f * (float)i / (float)nx, z = 300.0f * (float)j / (float)nz;
      wedges.push_back(wedgeAt(
          *m, Vec3f{x, 4.0f * std::sin(x * 0.05f) * std::cos(z * 0.07f) + std::sin(x * 0.31f + z * 0.23f), z}));
    }
  for (u32 j = 0; j < nz; ++j)
    for (u32 i = 0; i < nx; ++i) {
      const u32 a = j * (nx + 1) + i, b = a + 1, c = a + nx + 1, d = c + 1;
      m->addTriangle(wedges[a], wedges[c], wedges[b], 0);
      m->addTriangle(wedges[b], wedges[c], wedges[d], 0);
    }
  m->update();
  Ray ray;
  ray.origin = Vec3f{75.0f, 30.0f, 23.9761887f};
  ray.direction = Vec3f{-0.0878631771f, -0.158426911f, 0.983453572f};
  Ray::init(ray);
  ZytRayHit expected;
  expected.distance = 1e30f;
  bool expectHit = false;
  for (u32 i = 0; i < m->usedCount(); ++i)
    expectHit = ZytMesh::intersectTriangle(m->triangle(m->usedTriangles()[i]), *m->allocator(), ray, 0, &expected,
                                           0.0f, 1e30f) || expectHit;
  ASSERT_TRUE(expectHit);
  ZytRayHit hit;
  hit.distance = 1e30f;
  ASSERT_TRUE(m->intersectRay(ray, true, 0, &hit, 0.0f, 1e30f));
  EXPECT_EQ(hit.distance, expected.distance);
}
