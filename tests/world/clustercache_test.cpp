// Cluster render caches on the real renderer: holders for visible geoms
// only, parts whose holders are loaded, the rebuild after the cluster's
// geoms change, balanced matrix stacks, bone matrices (identity without an
// instance, bind x current with one, identity for bones past the last
// transform), an instance's own geoms, and a cache made without memory.
#include <gtest/gtest.h>

#include <Eigen/Dense>

#include "maths/fastmaths.h"
#include "support/allocsweep.h"
#include "world/clustercache.h"
#include "world/clusterinst.h"
#include "world/mesh.h"
#include "world/skin.h"
#include "world/surface.h"
#include "cache_fixture.h"

using namespace WorldTest;

namespace {

typedef Eigen::Matrix<double, 4, 4, Eigen::RowMajor> EMat4;

EMat4 slotMatrix(u16 slot) {
  const float* f = ZyFastMaths::MathsManager::instance()->matrixHandleAddress(slot);
  EMat4 e;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) e(i, j) = f[4 * i + j];
  return e;
}

::testing::AssertionResult near(const EMat4& a, const EMat4& b) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      if (std::fabs(a(i, j) - b(i, j)) > 0.001 * std::max(1.0, std::fabs(b(i, j))))
        return ::testing::AssertionFailure() << "[" << i << "][" << j << "] " << a(i, j) << " vs " << b(i, j);
  return ::testing::AssertionSuccess();
}

class ClusterCacheTest : public CacheTest {
protected:
  ZytOIDRef<> newSurface() { return ZytOIDRef<>(keep(new ZytSurface())->record()); }
  ZytMesh* newBox() {
    ZytMesh* m = keep(new ZytMesh());
    m->addBox(Box3f{{-1, -1, -1}, {1, 1, 1}}, newSurface());
    return m;
  }
  WorldFake::GeomHolder* loaded(ZytGeom* g, u32 data = 0) { return CacheTest::holderOf(g, true, data); }
  WorldFake::GeomHolder* holderOf(ZytGeom* g) {
    return static_cast<WorldFake::GeomHolder*>(manager->getGeomHolder(g->record()));
  }
  // Transforms 0..n-1, each under the one before, one unit apart on x.
  ZytCluster* chain(u32 n) {
    ZytCluster* c = keep(new ZytCluster());
    for (u32 t = 0; t < n; ++t)
      c->addTransform(Vec3f{1, 0, 0}, Vec3f{1, 1, 1}, Quat4f{0, 0, 0, 1}, t ? (u16)(t - 1) : (u16)0xFFFF);
    return c;
  }
  CacheCluster* cacheOf(ZytCluster* c) {
    CacheCluster* cc = own(new CacheCluster(c, manager));
    manager->geomCaches[c->record().record()] = cc;
    return cc;
  }
  u32 stackDepth() {
    // Popping past the bottom is refused with an error line.
    DrawTest::LogCapture quiet;
    u32 depth = 0;
    while (renderer->popMatrix(0) == ZY_OK) ++depth;
    for (u32 i = 0; i < depth; ++i) renderer->pushMatrix(0);
    return depth;
  }

};

TEST_F(ClusterCacheTest, OnlyVisibleGeomsWithLoadedHoldersAreDrawn) {
  ZytCluster* c = chain(3);
  ZytMesh *a = newBox(), *hidden = newBox(), *later = newBox();
  hidden->setVisible(false);
  c->addGeom(0, a->record());
  c->addGeom(1, hidden->record());
  c->addGeom(2, later->record());
  c->addGeom(2, a->record());
  WorldFake::GeomHolder* ha = loaded(a);
  CacheCluster* cc = cacheOf(c);
  EXPECT_EQ(c->clusterFlags() & ZytCluster::ClusterCacheDirty, 0u);
  ASSERT_EQ(cc->holderCount(), 3u);
  EXPECT_NE(cc->holder(0), nullptr);
  EXPECT_EQ(cc->holder(1), nullptr);
  EXPECT_NE(cc->holder(2), nullptr);
  EXPECT_EQ(holderOf(later)->resolves, 1u);
  // Only the parts of the loaded holder: transforms 0 and 2.
  ASSERT_EQ(cc->partCount(), 2u);
  EXPECT_EQ(cc->drawPart(0).transform, 0u);
  EXPECT_EQ(cc->drawPart(1).transform, 2u);
  EXPECT_EQ(cc->bonePairs(), nullptr);
  // Drawn for a plain body: the cluster's own matrices, the stack as it
  // was.
  ZytMover* m = newMover(cell);
  ZytBody* body = newBody(m, c);
  CacheBody* bodyCache = new CacheBody(body, manager);
  const u32 depth = stackDepth();
  cc->render(bodyCache, 0, nullptr);
  EXPECT_EQ(stackDepth(), depth);
  EXPECT_EQ(ha->drawnFor.size(), 2u);
  EXPECT_EQ(ha->drawnFor[0], bodyCache);
}

// A change of the cluster's geoms rebuilds the shared cache at the next
// draw through an instance, once.
TEST_F(ClusterCacheTest, GeomChangesRebuildAtTheNextInstanceDraw) {
  ZytCluster* c = chain(2);
  ZytMesh *a = newBox(), *b = newBox();
  c->addGeom(0, a->record());
  loaded(a);
  CacheCluster* cc = cacheOf(c);
  ASSERT_EQ(cc->partCount(), 1u);
  ZytClusterInstance* i = keep(new ZytClusterInstance(newMover(cell)->record(), c->record()));
  CacheBody* ic = i->getCache(manager);
  loaded(b);
  c->addGeom(1, b->record());
  EXPECT_TRUE(c->clusterFlags() & ZytCluster::ClusterCacheDirty);
  cc->render(ic, 0, nullptr);
  EXPECT_EQ(cc->partCount(), 2u);
  EXPECT_EQ(c->clusterFlags() & ZytCluster::ClusterCacheDirty, 0u);
  EXPECT_EQ(holderOf(b)->resolves, 1u);
  cc->render(ic, 0, nullptr);
  EXPECT_EQ(holderOf(b)->resolves, 1u);
}

// A skin of four bones on transform 2 takes its bones from transforms 2 to
// 5: identities without an instance, bind x current with one. Bones past
// the last transform draw with the identity.
TEST_F(ClusterCacheTest, SkinsGetBoneMatricesFromConsecutiveTransforms) {
  ZytCluster* c = chain(6);
  ZytSkin* skin = keep(new ZytSkin(2));
  skin->addBox(Box3f{{0, 0, 0}, {1, 1, 1}}, newSurface());
  for (u32 w = 1; w < 5; ++w) skin->setWeight(w, (s32)(w - 1), 0.5f);
  ASSERT_EQ(skin->getBoneCount(), 4u);
  c->addGeom(2, skin->record());
  c->addGeom(4, skin->record());
  loaded(skin, 4);
  CacheCluster* cc = cacheOf(c);
  ASSERT_NE(cc->bonePairs(), nullptr);
  for (u32 t = 0; t < 6; ++t) EXPECT_EQ(cc->bonePairs()[t].currentSlot != 0xFFFF, t >= 2) << t;
  // Transform 4's bones 2 and 3 would be transforms 6 and 7.
  EXPECT_NE(cc->identitySlot(), 0xFFFF);
  EXPECT_TRUE(near(slotMatrix(cc->identitySlot()), EMat4::Identity()));
  ZytBody* body = newBody(newMover(cell), c);
  CacheBody* plain = new CacheBody(body, manager);
  cc->render(plain, 0, nullptr);
  EXPECT_EQ(renderer->getRecordedStateCount(), 4u);
  // The last part drawn was on transform 4.
  EXPECT_EQ(renderer->getStateValue(0), cc->bonePairs()[4].currentSlot);
  EXPECT_EQ(renderer->getStateValue(1), cc->bonePairs()[5].currentSlot);
  EXPECT_EQ(renderer->getStateValue(2), cc->identitySlot());
  EXPECT_EQ(renderer->getStateValue(3), cc->identitySlot());
  for (u32 t = 2; t < 6; ++t) EXPECT_TRUE(near(slotMatrix(cc->bonePairs()[t].currentSlot), EMat4::Identity())) << t;

  // Through an instance with transform 3 posed: bone = inverse bind x the
  // instance's matrix.
  std::vector<EMat4> bind;
  for (u32 t = 0; t < 6; ++t) bind.push_back(slotMatrix(c->transform(t).matrixHandle).inverse());
  ZytClusterInstance* i = keep(new ZytClusterInstance(newMover(cell)->record(), c->record()));
  ZytClusterPose p;
  p.translation = Vec3f{1, 2, 0};
  p.scale = Vec3f{1, 1, 2};
  p.rotation[0] = 0;
  p.rotation[1] = ZytClusterPose::quantise(0.70710678f);
  p.rotation[2] = 0;
  p.rotation[3] = ZytClusterPose::quantise(0.70710678f);
  ASSERT_EQ(i->setTransformPose(3, p), ZY_OK);
  CacheBody* ic = i->getCache(manager);
  cc->render(ic, 0, nullptr);
  for (u32 t = 2; t < 6; ++t)
    EXPECT_TRUE(near(slotMatrix(cc->bonePairs()[t].currentSlot), bind[t] * slotMatrix(i->state(t).matrixHandle)))
        << t;
  // The posed transform and those under it moved away from the bind pose.
  EXPECT_FALSE(near(slotMatrix(cc->bonePairs()[4].currentSlot), EMat4::Identity()));
  EXPECT_TRUE(near(slotMatrix(cc->bonePairs()[2].currentSlot), EMat4::Identity()));
}

// An instance draws the shared cache, then its own geoms under its own
// matrices; its own skins are not drawn; two changes between draws
// rebuild once.
TEST_F(ClusterCacheTest, InstancesDrawTheirOwnGeoms) {
  ZytCluster* c = chain(2);
  ZytMesh* shared = newBox();
  c->addGeom(0, shared->record());
  WorldFake::GeomHolder* hs = loaded(shared);
  cacheOf(c);
  ZytClusterInstance* i = keep(new ZytClusterInstance(newMover(cell)->record(), c->record()));
  ZytMesh* own = newBox();
  ZytSkin* ownSkin = keep(new ZytSkin(1));
  ownSkin->addBox(Box3f{{0, 0, 0}, {1, 1, 1}}, newSurface());
  WorldFake::GeomHolder* ho = loaded(own);
  WorldFake::GeomHolder* hk = loaded(ownSkin, 3);
  auto* ic = static_cast<CacheClusterInstance*>(i->getCache(manager));
  ASSERT_EQ(i->addGeom(1, own->record()), ZY_OK);
  ASSERT_EQ(i->addGeom(1, ownSkin->record()), ZY_OK);
  const u32 resolves = ho->resolves;
  const u32 depth = stackDepth();
  renderer->pushMatrix(0);
  ic->render(true);
  EXPECT_EQ(stackDepth(), depth);
  EXPECT_EQ(ho->resolves, resolves + 1);
  EXPECT_EQ(ic->partCount(), 2u);
  EXPECT_EQ(hs->drawnFor.size(), 1u);
  EXPECT_EQ(ho->drawnFor.size(), 1u);
  EXPECT_EQ(ho->drawnFor[0], ic);
  EXPECT_EQ(hk->drawnFor.size(), 0u);
  renderer->pushMatrix(0);
  ic->render(true);
  EXPECT_EQ(ho->resolves, resolves + 1);
}

// A cluster's shared cache made with each request refused in turn (once
// and from then on), then drawn through an instance with memory: it holds
// a holder for each visible geom in place (a box on transform 0, a hidden
// one on 1, another box on 2), each part draws its own geom once, and once
// the cache is gone no holder is kept for it. The same for an instance's
// own cache.
TEST_F(ClusterCacheTest, ACacheMadeWithoutMemoryIsWholeByItsNextDraw) {
  ZytCluster* c = chain(3);
  ZytMesh *a = newBox(), *hidden = newBox(), *b = newBox();
  hidden->setVisible(false);
  c->addGeom(0, a->record());
  c->addGeom(1, hidden->record());
  c->addGeom(2, b->record());
  WorldFake::GeomHolder* ha = loaded(a);
  WorldFake::GeomHolder* hb = loaded(b);
  ZytClusterInstance* i = keep(new ZytClusterInstance(newMover(cell)->record(), c->record()));
  CacheBody* ic = i->getCache(manager);
  const u32 countA = ha->count, countB = hb->count;
  allocsweep::sweep("cluster cache", [&](const allocsweep::Run& run) {
    CacheCluster* cc = new (std::nothrow) CacheCluster(c, manager);
    run.recover();
    if (cc) {
      ha->drawnFor.clear();
      hb->drawnFor.clear();
      cc->render(ic, 0, nullptr);
      ASSERT_EQ(cc->holderCount(), 3u);
      EXPECT_EQ(cc->holder(0), ha);
      EXPECT_EQ(cc->holder(1), nullptr);
      EXPECT_EQ(cc->holder(2), hb);
      ASSERT_EQ(cc->partCount(), 2u);
      EXPECT_EQ(cc->drawPart(0).transform, 0u);
      EXPECT_EQ(cc->drawPart(1).transform, 2u);
      EXPECT_EQ(ha->drawnFor.size(), 1u);
      EXPECT_EQ(hb->drawnFor.size(), 1u);
      delete cc;
    }
    EXPECT_EQ(ha->count, countA) << "a holder kept";
    EXPECT_EQ(hb->count, countB) << "a holder kept";
  });
  // An instance's own cache (its own box on transform 1) made the same way,
  // then drawn with memory: its own box drawn once.
  ZytMesh* own = newBox();
  WorldFake::GeomHolder* ho = loaded(own);
  ASSERT_EQ(i->addGeom(1, own->record()), ZY_OK);
  const u32 countOwn = ho->count;
  allocsweep::sweep("cluster instance cache", [&](const allocsweep::Run& run) {
    CacheClusterInstance* ci = new (std::nothrow) CacheClusterInstance(i, manager);
    run.recover();
    if (ci) {
      ho->drawnFor.clear();
      renderer->pushMatrix(0);
      ci->render(true);
      EXPECT_EQ(ci->partCount(), 1u);
      EXPECT_EQ(ho->drawnFor.size(), 1u);
      manager->removeObject(ci);
    }
    EXPECT_EQ(ho->count, countOwn) << "a holder kept";
  });
}

}  // namespace
