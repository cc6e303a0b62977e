// Transitions and level-of-detail holders: the target list, blends on the
// deterministic scaled clock, restarts, positions the list lacks, level
// selection by distance, bias, an infinite or undefined level, holders
// without levels, and a cache made without memory.
#include <gtest/gtest.h>

#include "ee/eeclock.h"
#include "support/allocsweep.h"
#include "world/lod.h"
#include "world/mesh.h"
#include "world/skin.h"
#include "world/surface.h"
#include "cache_fixture.h"

using namespace WorldTest;

namespace {

class TransitionTest : public CacheTest {
protected:
  void SetUp() override {
    CacheTest::SetUp();
    eeClockSetDeterministic(true);
    manager->pushView();
  }
  void TearDown() override {
    eeClockSetDeterministic(false);
    CacheTest::TearDown();
  }
  ZytMesh* newBox(float x) {
    ZytMesh* m = keep(new ZytMesh());
    m->addBox(Box3f{{x, 0, 0}, {x + 1, 1, 1}}, ZytOIDRef<>(keep(new ZytSurface())->record()));
    return m;
  }
  // What each holder was asked to draw: its blend factors (-1: none).
  static std::vector<float> take(WorldFake::GeomHolder* h) {
    std::vector<float> out;
    out.swap(h->blends);
    h->drawnFor.clear();
    return out;
  }

};

TEST_F(TransitionTest, AnEmptyTransitionHasNothingToShow) {
  ZytTransition* t = keep(new ZytTransition());
  EXPECT_EQ(t->capsFlags(), 0x7Eu);
  EXPECT_EQ(t->transitionTime(), 0.0f);
  Box3f b;
  t->getBounds(b);
  EXPECT_EQ(b.min.x, 0.0f);
  EXPECT_EQ(b.max.z, 0.0f);
  Ray r{{0, 0, 5}, {0, 0, -1}, {0, 0, 0}, 0};
  Ray::init(r);
  ZytRayHit h;
  h.distance = 1e30f;
  EXPECT_FALSE(t->intersectRay(r, true, 0, &h, 0, 100));
  EXPECT_FALSE(t->overlapsShape(Sphere{{0, 0, 0}, 100}, 0));
  t->setEnabled(true, nullptr);
  EXPECT_EQ(t->capsFlags(), 0x7Eu);
  // Its cache has nothing to resolve and draws nothing.
  CacheTransition* c = own(new CacheTransition(manager, t));
  CacheBody* user = new CacheBody(newBody(newMover(cell), t), manager);
  EXPECT_FALSE(c->render(user, 0, nullptr));
  EXPECT_FALSE(c->render(user, 0, nullptr));
}

TEST_F(TransitionTest, TargetsGrowTheListAndTheFirstGivesTheCaps) {
  ZytTransition* t = keep(new ZytTransition());
  ZytMesh* a = newBox(0);
  ZytMesh* b = newBox(5);
  b->setIntersectable(false);
  ASSERT_EQ(t->setTarget(3, b->record()), ZY_OK);
  EXPECT_EQ(t->targetCount(), 4u);
  for (u32 p : {0u, 1u, 2u}) EXPECT_TRUE(t->target(p).isNull());
  EXPECT_EQ(t->capsFlags(), 0x7Eu);
  ASSERT_EQ(t->setTarget(0, b->record()), ZY_OK);
  EXPECT_EQ(t->capsFlags(), b->capsFlags());
  ASSERT_EQ(t->setTarget(0, a->record()), ZY_OK);
  // Bounds of the last, rays of the first.
  Box3f box;
  t->getBounds(box);
  EXPECT_EQ(box.min.x, 5.0f);
  Ray r{{0.5f, 5, 0.5f}, {0, -1, 0}, {0, 0, 0}, 0};
  Ray::init(r);
  ZytRayHit h;
  h.distance = 1e30f;
  EXPECT_TRUE(t->intersectRay(r, true, 0, &h, 0, 100));
  // The instance made from an instance shows the same position.
  ZytTransitionInstance* i = keep(new ZytTransitionInstance(newMover(cell)->record(), t->record()));
  i->setPosition(3);
  ZytOIDRef<> copy;
  ASSERT_EQ(i->createInstance(copy, newMover(cell)->record()), ZY_OK);
  StorablePtr hold;
  ASSERT_EQ(copy.deref(hold), ZY_OK);
  keep(hold.as<ZytTransitionInstance>());
  EXPECT_EQ(hold.as<ZytTransitionInstance>()->position(), 3u);
}

// Two seconds to change: one second in, the current geom and the target
// at blend 0.5; past two seconds the target alone, now current. A request
// for the target already aimed at does not restart; a third position
// keeps the current one and restarts the clock.
TEST_F(TransitionTest, ChangesBlendOverTheTransitionTime) {
  ZytTransition* t = keep(new ZytTransition());
  ZytMesh* g[3] = {newBox(0), newBox(2), newBox(4)};
  for (u32 i = 0; i < 3; ++i) t->setTarget(i, g[i]->record());
  t->setTransitionTime(2);
  WorldFake::GeomHolder* h[3];
  for (u32 i = 0; i < 3; ++i) h[i] = holderOf(g[i], true);
  ZytTransitionInstance* inst = keep(new ZytTransitionInstance(newMover(cell)->record(), t->record()));
  CacheTransition* c = own(new CacheTransition(manager, t));
  manager->geomCaches[t->record().record()] = c;
  CacheBody* user = inst->getCache(manager);
  // The first draw makes the state at position 0 and draws nothing.
  EXPECT_FALSE(c->render(user, 0, nullptr));
  ASSERT_NE(c->findState(user, 0), nullptr);
  EXPECT_TRUE(take(h[0]).empty());
  EXPECT_TRUE(c->render(user, 0, nullptr));
  EXPECT_EQ(take(h[0]), std::vector<float>{-1});
  inst->setPosition(1);
  eeClockStepSeconds(1.0);
  EXPECT_TRUE(c->render(user, 0, nullptr));
  EXPECT_EQ(take(h[0]), std::vector<float>{-1});
  const std::vector<float> blend = take(h[1]);
  ASSERT_EQ(blend.size(), 1u);
  EXPECT_NEAR(blend[0], 0.5f, 1e-4f);
  // The same target again: the clock runs on.
  inst->setPosition(1);
  eeClockStepSeconds(0.5);
  c->render(user, 0, nullptr);
  take(h[0]);
  EXPECT_NEAR(take(h[1])[0], 0.75f, 1e-4f);
  // A third position: current stays 0, the clock restarts.
  inst->setPosition(2);
  eeClockStepSeconds(0.5);
  c->render(user, 0, nullptr);
  EXPECT_EQ(c->findState(user, 0)->currentPosition, 0u);
  EXPECT_EQ(take(h[0]), std::vector<float>{-1});
  EXPECT_NEAR(take(h[2])[0], 0.25f, 1e-4f);
  eeClockStepSeconds(2.0);
  EXPECT_TRUE(c->render(user, 0, nullptr));
  EXPECT_TRUE(take(h[0]).empty());
  EXPECT_EQ(take(h[2]), std::vector<float>{-1});
  EXPECT_EQ(c->findState(user, 0)->currentPosition, 2u);
}

// A transition's cache of three targets made with each request refused in
// turn (once and from then on), then drawn with memory at position 2 (no
// transition time): each target's holder in its place, the third target
// drawn alone; once the cache is gone no holder is kept for it.
TEST_F(TransitionTest, ACacheMadeWithoutMemoryDrawsEachPositionsOwnTarget) {
  ZytTransition* t = keep(new ZytTransition());
  ZytMesh* g[3] = {newBox(0), newBox(2), newBox(4)};
  for (u32 i = 0; i < 3; ++i) t->setTarget(i, g[i]->record());
  WorldFake::GeomHolder* h[3];
  u32 counts[3];
  for (u32 i = 0; i < 3; ++i) {
    h[i] = holderOf(g[i], true);
    counts[i] = h[i]->count;
  }
  ZytTransitionInstance* inst = keep(new ZytTransitionInstance(newMover(cell)->record(), t->record()));
  CacheBody* user = inst->getCache(manager);
  allocsweep::sweep("transition cache", [&](const allocsweep::Run& run) {
    CacheTransition* c = new (std::nothrow) CacheTransition(manager, t);
    run.recover();
    if (c) {
      for (WorldFake::GeomHolder* each : h) take(each);
      c->setState(user, 0, 2);
      EXPECT_TRUE(c->render(user, 0, nullptr));
      ASSERT_EQ(c->holderCount(), 3u);
      for (u32 i = 0; i < 3; ++i) EXPECT_EQ(c->holder(i), h[i]) << i;
      EXPECT_TRUE(take(h[0]).empty());
      EXPECT_TRUE(take(h[1]).empty());
      EXPECT_EQ(take(h[2]), std::vector<float>{-1});
      delete c;
    }
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(h[i]->count, counts[i]) << "a holder kept: " << i;
  });
}

// Without a transition time a new position shows at the next draw; a
// target that is not resident is asked for while the current one shows.
TEST_F(TransitionTest, ImmediateChangesAndMissingTargets) {
  ZytTransition* t = keep(new ZytTransition());
  ZytMesh* a = newBox(0);
  ZytMesh* b = newBox(2);
  t->setTarget(0, a->record());
  t->setTarget(1, b->record());
  WorldFake::GeomHolder* ha = holderOf(a, true);
  WorldFake::GeomHolder* hb = holderOf(b, true);
  CacheTransition* c = own(new CacheTransition(manager, t));
  CacheBody* user = new CacheBody(newBody(newMover(cell), t), manager);
  c->render(user, 0, nullptr);
  c->setState(user, 0, 1);
  EXPECT_TRUE(c->render(user, 0, nullptr));
  EXPECT_TRUE(take(ha).empty());
  EXPECT_EQ(take(hb), std::vector<float>{-1});
  // With time, towards a target that is not resident: the target is asked
  // for, the current geom drawn.
  t->setTransitionTime(1);
  ++manager->changes;
  c->render(user, 0, nullptr);
  hb->cache = nullptr;
  c->setState(user, 0, 0);
  take(ha);
  take(hb);
  ha->cache = nullptr;
  hb->cache = reinterpret_cast<CacheGeom*>(this);
  const u32 requests = ha->requests;
  EXPECT_TRUE(c->render(user, 0, nullptr));
  EXPECT_EQ(ha->requests, requests + 1);
  EXPECT_EQ(take(hb).back(), -1);
  // A position beyond the list draws nothing.
  c->setState(user, 0, 7);
  c->setState(user, 7, 7);
  EXPECT_FALSE(c->render(user, 7, nullptr));
}

class LodTest : public TransitionTest {
protected:
  // A holder of n levels, each a resident box.
  ZytLodHolder* holder(u32 n, float range) {
    ZytLodHolder* l = keep(new ZytLodHolder());
    for (u32 i = 0; i < n; ++i) {
      ZytMesh* m = newBox((float)i);
      l->setTarget(i, m->record());
      levels.push_back(holderOf(m, true));
    }
    l->setLodRange(range);
    return l;
  }
  // The level shown for an instance at a distance on x from the eye.
  u32 levelAt(CacheLod* c, CacheBody* user, float distance) {
    Matrix4 m;
    Matrix4::setIdentity(m);
    Matrix4::setTranslation(m, Vec3f{distance, 0, 0});
    renderer->pushLoadMatrix(0, m);
    c->render(user, 0, nullptr);
    c->render(user, 0, nullptr);
    renderer->popMatrix(0);
    return c->findState(user, 0)->currentPosition;
  }
  std::vector<WorldFake::GeomHolder*> levels;
};

TEST_F(LodTest, LevelsFollowTheDistanceTheScaleAndTheBias) {
  ZytLodHolder* l = holder(5, 10);
  EXPECT_EQ(l->typeId(), 370u);
  manager->currentView()->cameraPosition = Vec3f{0, 0, 0};
  manager->currentView()->lodScale = 1;
  CacheLod* c = own(new CacheLod(manager, l));
  CacheBody* user = new CacheBody(newBody(newMover(cell), l), manager);
  struct Case {
    float distance;
    float bias;
    u32 level;
  };
  for (const Case& k : {Case{25, 0, 2}, Case{100, 0, 4}, Case{5, 0, 0}, Case{9.99f, 0, 0}, Case{10, 0, 1},
                        Case{5, 0.4f, 2}, Case{25, 0.4f, 4}, Case{25, 1, 4}})
  {
    manager->detail = k.bias;
    EXPECT_EQ(levelAt(c, user, k.distance), k.level) << k.distance << " " << k.bias;
  }
  // Four levels at bias 0.5: two levels further out.
  ZytLodHolder* four = holder(4, 10);
  CacheLod* c4 = own(new CacheLod(manager, four));
  manager->detail = 0.5f;
  EXPECT_EQ(levelAt(c4, user, 5), 2u);
  EXPECT_EQ(levelAt(c4, user, 15), 3u);
}

// A range of 0 makes the inverse infinite: any distance picks the last
// level, and at distance 0 the level is not a number, which picks the last
// level too.
TEST_F(LodTest, AZeroRangePicksTheLastLevel) {
  ZytLodHolder* l = holder(3, 0);
  manager->currentView()->lodScale = 1;
  CacheLod* c = own(new CacheLod(manager, l));
  EXPECT_TRUE(std::isinf(c->inverseRange()));
  CacheBody* user = new CacheBody(newBody(newMover(cell), l), manager);
  EXPECT_EQ(levelAt(c, user, 50), 2u);
  EXPECT_EQ(levelAt(c, user, 0), 2u);
  EXPECT_EQ(c->selectLevel(-3e38f, 1, 3), 2u);
  // A new range shows once the manager's change counter moves on.
  l->setLodRange(100);
  EXPECT_EQ(levelAt(c, user, 50), 2u);
  ++manager->changes;
  EXPECT_EQ(levelAt(c, user, 50), 0u);
}

TEST_F(LodTest, AHolderWithoutLevelsDrawsNothing) {
  ZytLodHolder* l = holder(0, 10);
  manager->currentView()->lodScale = 1;
  CacheLod* c = own(new CacheLod(manager, l));
  CacheBody* user = new CacheBody(newBody(newMover(cell), l), manager);
  EXPECT_FALSE(c->render(user, 0, nullptr));
  EXPECT_EQ(c->findState(user, 0), nullptr);
}

// A holder of three levels whose cache was made with each request refused
// in turn (once and from then on), then drawn with memory 25 units away
// (range 10): the third level shows; once the cache is gone no holder is
// kept for it.
TEST_F(LodTest, ACacheMadeWithoutMemoryShowsTheLevelOfItsDistance) {
  ZytLodHolder* l = holder(3, 10);
  manager->currentView()->cameraPosition = Vec3f{0, 0, 0};
  manager->currentView()->lodScale = 1;
  CacheBody* user = new CacheBody(newBody(newMover(cell), l), manager);
  std::vector<u32> counts;
  for (WorldFake::GeomHolder* h : levels) counts.push_back(h->count);
  allocsweep::sweep("level-of-detail cache", [&](const allocsweep::Run& run) {
    CacheLod* c = new (std::nothrow) CacheLod(manager, l);
    run.recover();
    if (c) {
      Matrix4 m;
      Matrix4::setIdentity(m);
      Matrix4::setTranslation(m, Vec3f{25, 0, 0});
      renderer->pushLoadMatrix(0, m);
      c->render(user, 0, nullptr);
      for (WorldFake::GeomHolder* h : levels) take(h);
      EXPECT_TRUE(c->render(user, 0, nullptr));
      renderer->popMatrix(0);
      ASSERT_NE(c->findState(user, 0), nullptr);
      EXPECT_EQ(c->findState(user, 0)->currentPosition, 2u);
      EXPECT_TRUE(take(levels[0]).empty());
      EXPECT_TRUE(take(levels[1]).empty());
      EXPECT_EQ(take(levels[2]), std::vector<float>{-1});
      delete c;
    }
    for (u32 i = 0; i < levels.size(); ++i) EXPECT_EQ(levels[i]->count, counts[i]) << "a holder kept: " << i;
  });
}

}  // namespace
