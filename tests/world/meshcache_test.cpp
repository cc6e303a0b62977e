// The render caches of meshes, skins and intersection meshes on the real
// renderer over the recording driver: vertex formats and contents per
// wedge, one element per surface in reverse order, packed bones, the
// skin's matrix handling, the rebuild after a failed draw, and a cache made
// without memory.
#include <gtest/gtest.h>

#include <cstring>

#include "draw/vformat.h"
#include "support/allocsweep.h"
#include "utils/result.h"
#include "world/imesh.h"
#include "world/meshcache.h"
#include "world/mesh.h"
#include "world/skin.h"
#include "world/surface.h"
#include "world_fixture.h"

namespace {

class MeshCacheTest : public WorldTest::WorldTestBase {
protected:
  void SetUp() override {
    WorldTest::WorldTestBase::SetUp();
    manager = new WorldFake::CacheManager(renderer);
  }
  void TearDown() override {
    delete manager;
    WorldTest::WorldTestBase::TearDown();
  }
  ZytOIDRef<> newSurface() { return ZytOIDRef<>(keep(new ZytSurface())->record()); }
  // A cache of m made with each request refused in turn (once and from then
  // on), drawn once with memory and checked by check; once the cache is gone
  // nothing it made is kept. What the renderer makes once for its first
  // draws, and the error service for its first out-of-memory answer, are
  // made before the sweep.
  template <class Geom, class Check>
  void sweepCacheOf(const char* name, Geom* m, Check check) {
    {
      CacheMesh first(m, manager);
      first.render(nullptr, 0, nullptr);
      Utils::raiseError(ZY_E_OUTOFMEMORY);
    }
    allocsweep::sweep(name, [&](const allocsweep::Run& run) {
      const allocsweep::HeapBalance balance;
      CacheMesh* cache = new (std::nothrow) CacheMesh(m, manager);
      run.recover();
      if (cache) {
        cache->render(nullptr, 0, nullptr);
        DrawTest::callLog().clear();
        EXPECT_TRUE(cache->render(nullptr, 0, nullptr));
        check(*cache);
        delete cache;
      }
      EXPECT_EQ(balance.kept(), 0) << "kept once the cache is gone";
    });
  }
  static u16 wedge(ZytMesh& m, const Vec3f& p, const Vec3f& n, u32 colour, float u, float v) {
    return (u16)m.allocWedge(ZytWedge((u16)m.addPosition(p), n, colour, u, v));
  }
  // A vertex of an element's array, read back under a lock.
  template <typename F>
  static void readVertices(World::MeshElement* e, F&& f) {
    Draw::VertexArray* va = static_cast<WorldFake::MeshElement*>(e)->vertices;
    ASSERT_NE(va, nullptr);
    ASSERT_NE(va->lock(1), nullptr);
    f(va);
    va->unlock();
  }
  static WorldFake::MeshElement* fake(World::MeshElement* e) { return static_cast<WorldFake::MeshElement*>(e); }

  WorldFake::CacheManager* manager = nullptr;
};

// Two surfaces: two elements, the second surface's first, each with only
// its own triangles; every wedge in use written to its vertex; a freed
// wedge's vertex left alone and never drawn.
TEST_F(MeshCacheTest, MeshesGiveOneElementPerSurfaceOverOneArray) {
  ZytMesh* m = keep(new ZytMesh());
  const ZytOIDRef<> s1 = newSurface(), s2 = newSurface();
  const u8 i1 = (u8)m->getSurfaceIndex(s1), i2 = (u8)m->getSurfaceIndex(s2);
  const u16 a = wedge(*m, {1, 2, 3}, {0, 0, 1}, 0x11223344u, 0.25f, 0.5f);
  const u16 b = wedge(*m, {4, 5, 6}, {0, 1, 0}, 0x55667788u, 0.75f, 1);
  const u16 c = wedge(*m, {7, 8, 9}, {1, 0, 0}, 0x99AABBCCu, 0, 0.125f);
  const u16 d = wedge(*m, {2, 2, 2}, {0, 0, -1}, 0xDDEEFF00u, 1, 1);
  const u16 gone = wedge(*m, {9, 9, 9}, {0, 0, 1}, 0xFFFFFFFFu, 0, 0);
  ASSERT_NE(m->addTriangle(a, b, c, i1), 63000u);
  ASSERT_NE(m->addTriangle(a, c, d, i2), 63000u);
  ASSERT_NE(m->addTriangle(b, d, c, i2), 63000u);
  const u32 t = m->addTriangle(gone, b, d, i1);
  ASSERT_EQ(m->removeTriangle(t), ZY_OK);
  ASSERT_TRUE(m->isWedgeFree(gone));
  const u32 n = m->allocator()->wedgeCount();
  DrawTest::callLog().clear();
  CacheMesh cache(m, manager);
  EXPECT_EQ(DrawTest::callLog().count("createVertexArray 4c1 " + std::to_string(n + 1)), 1u);
  ASSERT_EQ(cache.elementCount(), 2u);
  EXPECT_EQ(fake(cache.element(0))->surface, s2);
  EXPECT_EQ(fake(cache.element(1))->surface, s1);
  EXPECT_EQ(fake(cache.element(0))->triangles, (std::vector<u16>{a, c, d, b, d, c}));
  EXPECT_EQ(fake(cache.element(1))->triangles, (std::vector<u16>{a, b, c}));
  // The two models share one array.
  EXPECT_EQ(fake(cache.element(0))->vertices, fake(cache.element(1))->vertices);
  Box3f bounds;
  m->getBounds(bounds);
  EXPECT_EQ(cache.element(0)->model()->getBounds().min.x, bounds.min.x);
  EXPECT_EQ(cache.element(1)->model()->getBounds().max.z, bounds.max.z);
  const Draw::VertexFormat format(0x4C1);
  readVertices(cache.element(0), [&](Draw::VertexArray* va) {
    EXPECT_EQ(va->getCount(), n + 1);
    for (u16 w : {a, b, c, d}) {
      const u8* v = static_cast<const u8*>(va->getVertex(w));
      const ZytWedge& expected = m->allocator()->wedge(w);
      EXPECT_EQ(std::memcmp(v + format.position, &m->allocator()->position(expected.position), 12), 0) << w;
      EXPECT_EQ(std::memcmp(v + format.normal, &expected.normal, 12), 0) << w;
      EXPECT_EQ(std::memcmp(v + format.colour, &expected.colour, 4), 0) << w;
      const float uv[2] = {expected.u, expected.v};
      EXPECT_EQ(std::memcmp(v + format.texCoords[0], uv, 8), 0) << w;
    }
    // The freed wedge's position is not written there.
    const u8* v = static_cast<const u8*>(va->getVertex(gone));
    float x;
    std::memcpy(&x, v + format.position, 4);
    EXPECT_NE(x, 9.0f);
  });
  // Drawing draws both elements.
  DrawTest::callLog().clear();
  EXPECT_TRUE(cache.render(nullptr, 0, nullptr));
  EXPECT_EQ(DrawTest::callLog().count("draw u=0 m="), 2u);
}

// A failed draw drops the elements and rebuilds them from the mesh; the
// elements after the failed one are not drawn that time.
TEST_F(MeshCacheTest, AFailedDrawRebuildsTheCache) {
  ZytMesh* m = keep(new ZytMesh());
  m->addBox(Box3f{{0, 0, 0}, {1, 1, 1}}, newSurface());
  m->addBox(Box3f{{2, 0, 0}, {3, 1, 1}}, newSurface());
  CacheMesh cache(m, manager);
  ASSERT_EQ(cache.elementCount(), 2u);
  const u32 models = DrawTest::deviceModelsMade();
  DrawTest::modelAnswers().push_back((ZyResult)0x80000000);
  DrawTest::callLog().clear();
  EXPECT_FALSE(cache.render(nullptr, 0, nullptr));
  EXPECT_EQ(DrawTest::callLog().count("draw u="), 1u);
  EXPECT_EQ(DrawTest::deviceModelsMade(), models + 2);
  ASSERT_EQ(cache.elementCount(), 2u);
  DrawTest::callLog().clear();
  EXPECT_TRUE(cache.render(nullptr, 0, nullptr));
  EXPECT_EQ(DrawTest::callLog().count("draw u="), 2u);
}

// A mesh of three boxes, each of its own surface, cached with each request
// refused in turn (once and from then on), then drawn with memory: three
// elements, last surface first, each with its box's twelve triangles, all
// drawn; once the cache is gone nothing it made is kept.
TEST_F(MeshCacheTest, ACacheMadeWithoutMemoryIsWholeByItsNextDraw) {
  ZytMesh* m = keep(new ZytMesh());
  ZytOIDRef<> surfaces[3];
  for (int i = 0; i < 3; ++i) {
    surfaces[i] = newSurface();
    m->addBox(Box3f{{2.0f * i, 0, 0}, {2.0f * i + 1, 1, 1}}, surfaces[i]);
  }
  sweepCacheOf("mesh cache", m, [&](CacheMesh& cache) {
    EXPECT_EQ(DrawTest::callLog().count("draw u=0 m="), 3u);
    ASSERT_EQ(cache.elementCount(), 3u);
    for (u32 i = 0; i < 3; ++i) {
      EXPECT_EQ(fake(cache.element(i))->surface, surfaces[2 - i]) << i;
      EXPECT_EQ(fake(cache.element(i))->triangles.size(), 36u) << i;
    }
  });
}

// Formats per slot count, weights for all slots but the last, and the
// bone of slot s in bits 8s to 8s + 7.
TEST_F(MeshCacheTest, SkinsPackTheirBonesAndWeights) {
  struct Case {
    u32 k;
    u32 format;
  };
  for (const Case& c : {Case{1, 0x461}, Case{2, 0x465}, Case{3, 0x469}, Case{4, 0x46D}}) {
    ZytSkin* s = keep(new ZytSkin(c.k));
    const u8 surface = (u8)s->getSurfaceIndex(newSurface());
    const u16 a = wedge(*s, {0, 0, 0.5f}, {0, 0, 1}, 7, 0.5f, 0.25f);
    const u16 b = wedge(*s, {1, 0, 0}, {0, 0, 1}, 7, 1, 0);
    const u16 w = wedge(*s, {0, 1, 0}, {0, 1, 0}, 7, 0, 1);
    ASSERT_NE(s->addTriangle(a, b, w, surface), 63000u);
    const s32 bones[4] = {3, 7, 0, 1};
    const float weights[4] = {0.125f, 0.25f, 0.5f, 0.125f};
    for (u32 slot = 0; slot < c.k; ++slot) {
      // Bone 0 weighs nothing at the empty slot it would also match.
      ASSERT_EQ(s->setWeight(w, bones[slot], weights[slot]), ZY_OK);
    }
    DrawTest::callLog().clear();
    CacheSkin cache(s, manager);
    EXPECT_EQ(DrawTest::callLog().count("createVertexArray " + [&] {
      char t[16];
      std::snprintf(t, sizeof t, "%x", c.format);
      return std::string(t);
    }() + " " + std::to_string(s->allocator()->wedgeCount())),
              1u)
        << c.k;
    EXPECT_EQ(cache.boneCount(), c.k == 1 ? 4u : 8u);
    ASSERT_EQ(cache.elementCount(), 1u);
    const Draw::VertexFormat format(c.format);
    readVertices(cache.element(0), [&](Draw::VertexArray* va) {
      const u8* v = static_cast<const u8*>(va->getVertex(w));
      u32 packed;
      std::memcpy(&packed, v + format.word5, 4);
      const u32 expected[5] = {0, 0x03, 0x0703, 0x000703, 0x01000703};
      EXPECT_EQ(packed, expected[c.k]) << c.k;
      for (u32 slot = 0; slot + 1 < c.k; ++slot) {
        float x;
        std::memcpy(&x, v + format.values[slot], 4);
        EXPECT_EQ(x, weights[slot]) << c.k << " " << slot;
      }
      const float uv[2] = {0, 1};
      EXPECT_EQ(std::memcmp(v + format.texCoords[0], uv, 8), 0);
    });
  }
}

// The skin draws under the matrix below the model's own and pushes a copy
// of that afterwards: the depth is unchanged.
TEST_F(MeshCacheTest, SkinsDrawUnderTheMatrixBelowAndKeepTheStackDepth) {
  ZytSkin* s = keep(new ZytSkin(2));
  s->addBox(Box3f{{0, 0, 0}, {1, 1, 1}}, newSurface());
  CacheSkin cache(s, manager);
  Matrix4 below, body;
  Matrix4::setIdentity(below);
  Matrix4::setTranslation(below, Vec3f{1, 2, 3});
  Matrix4::setIdentity(body);
  Matrix4::setTranslation(body, Vec3f{10, 20, 30});
  ASSERT_EQ(renderer->pushLoadMatrix(0, below), ZY_OK);
  ASSERT_EQ(renderer->pushLoadMatrix(0, body), ZY_OK);
  std::vector<float> seen;
  DrawTest::drawHook() = [&](uintptr_t) {
    Matrix4 top;
    renderer->getMatrix(0, top);
    seen.push_back(top.m[3][0]);
  };
  EXPECT_TRUE(cache.render(nullptr, 0, nullptr));
  DrawTest::drawHook() = nullptr;
  EXPECT_EQ(seen, std::vector<float>{1.0f});
  Matrix4 top;
  renderer->getMatrix(0, top);
  EXPECT_EQ(top.m[3][0], 1.0f);
  // Two pops leave the stack as it was; a third finds it empty.
  EXPECT_EQ(renderer->popMatrix(0), ZY_OK);
  EXPECT_EQ(renderer->popMatrix(0), ZY_OK);
}

// The debugging view of an intersection mesh: three vertices a triangle,
// positions and the unnormalised face normal, one red half-transparent
// element.
TEST_F(MeshCacheTest, IntersectionMeshesAreDrawnFlatInRed) {
  ZytIntersectionMesh* m = keep(new ZytIntersectionMesh());
  const ZytOIDRef<> s = newSurface();
  m->addTriangle({0, 0, 0}, {2, 0, 0}, {0, 2, 0}, s);
  m->addTriangle({5, 0, 1}, {5, 3, 1}, {5, 0, 4}, s);
  DrawTest::callLog().clear();
  CacheMesh cache(m, manager);
  EXPECT_EQ(DrawTest::callLog().count("createVertexArray 41 6"), 1u);
  ASSERT_EQ(cache.elementCount(), 1u);
  WorldFake::MeshElement* e = fake(cache.element(0));
  EXPECT_EQ(e->triangles, (std::vector<u16>{0, 1, 2, 3, 4, 5}));
  StorablePtr hold;
  ASSERT_EQ(e->surface.deref(hold), ZY_OK);
  const ZytSurface* red = dynamic_cast<ZytSurface*>(hold.get());
  ASSERT_NE(red, nullptr);
  EXPECT_EQ(red->ambientColor()[0], 1.0f);
  EXPECT_EQ(red->diffuseColor()[1], 0.0f);
  EXPECT_EQ(red->diffuseColor()[3], 0.5f);
  EXPECT_TRUE(red->diffuseMap().isNull());
  const Draw::VertexFormat format(0x41);
  readVertices(e, [&](Draw::VertexArray* va) {
    float n[3];
    std::memcpy(n, static_cast<const u8*>(va->getVertex(4)) + format.normal, 12);
    // (B - A) x (C - A) for (5, 0, 1), (5, 3, 1), (5, 0, 4).
    EXPECT_NEAR(n[0], 9.0f, 1e-4f);
    EXPECT_NEAR(n[1], 0.0f, 1e-4f);
    EXPECT_NEAR(n[2], 0.0f, 1e-4f);
    float p[3];
    std::memcpy(p, static_cast<const u8*>(va->getVertex(1)) + format.position, 12);
    EXPECT_NEAR(p[0], 2.0f, 1e-5f);
    EXPECT_NEAR(p[1], 0.0f, 1e-5f);
  });
}

// An intersection mesh of two triangles cached with each request refused
// in turn (once and from then on), then drawn with memory: one element of
// six corners, drawn; once the cache is gone nothing it made is kept (an
// element that found no room in the cache's list included).
TEST_F(MeshCacheTest, AnIntersectionMeshCacheMadeWithoutMemoryKeepsNothingOnceGone) {
  ZytIntersectionMesh* m = keep(new ZytIntersectionMesh());
  const ZytOIDRef<> s = newSurface();
  ASSERT_EQ(m->addTriangle({0, 0, 0}, {2, 0, 0}, {0, 2, 0}, s), 0u);
  ASSERT_EQ(m->addTriangle({5, 0, 1}, {5, 3, 1}, {5, 0, 4}, s), 1u);
  sweepCacheOf("intersection mesh cache", m, [&](CacheMesh& cache) {
    ASSERT_EQ(cache.elementCount(), 1u);
    EXPECT_EQ(fake(cache.element(0))->triangles, (std::vector<u16>{0, 1, 2, 3, 4, 5}));
  });
}

}  // namespace
