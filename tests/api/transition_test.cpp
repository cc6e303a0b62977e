// Transitions, transition instances and level-of-detail holders through
// their handles: the target list and its refusals, the flag copy at
// position 0, levels stored as given, every stored change marked; levels
// reaching the render cache on the deterministic clock, and the level a
// holder's cache selects by distance.
#include <cmath>

#include "ee/eeclock.h"
#include "world/fakes.h"
#include "world/lod.h"
#include "world/transition.h"
#include "world_fixture.h"

namespace {

using Zy::Database;
using Zy::Geom;
using Zy::Instance;
using Zy::Group;
using Zy::LodHolder;
using Zy::Region;
using Zy::Transition;
using Zy::TransitionInstance;

const Box3f kUnit{{-1, -1, -1}, {1, 1, 1}};

class Transitions : public WorldApiTest {
protected:
  void SetUp() override {
    WorldApiTest::SetUp();
    db = Database(path("levels.zy").c_str(), 3);
    shape = Region::create(nullptr, kUnit, db);
    other = Region::create(nullptr, kUnit, db);
    // A word no new geom has: disabled, intersectable, collidee.
    const bool bits[7] = {true, false, true, false, true, false, false};
    ASSERT_EQ(other.setDisabled(bits[0]), ZY_OK);
    ASSERT_EQ(other.setVisible(bits[1]), ZY_OK);
    ASSERT_EQ(other.setIntersectable(bits[2]), ZY_OK);
    ASSERT_EQ(other.setCollider(bits[3]), ZY_OK);
    ASSERT_EQ(other.setCollidee(bits[4]), ZY_OK);
    ASSERT_EQ(other.setBoundsEvent(bits[5]), ZY_OK);
    ASSERT_EQ(other.setLightable(bits[6]), ZY_OK);
    ASSERT_EQ(capsWord(other), kOtherCaps);
  }
  // The seven settable capability bits as the getters read them.
  static u32 capsWord(const Geom& g) {
    return (g.disabled() ? 0x1u : 0) | (g.visible() ? 0x2u : 0) | (g.intersectable() ? 0x4u : 0) |
           (g.collider() ? 0x8u : 0) | (g.collidee() ? 0x10u : 0) | (g.boundsEvent() ? 0x20u : 0) |
           (g.lightable() ? 0x40u : 0);
  }
  static constexpr u32 kNewCaps = 0x7E;
  static constexpr u32 kOtherCaps = 0x15;
  void TearDown() override {
    shape = other = Region();
    db = Database();
    WorldApiTest::TearDown();
  }
  template <typename T>
  static bool marked(const Zy::Object& o) {
    return Zy::implOf<T>(o)->isModified();
  }
  template <typename T>
  static void settle(const Zy::Object& o) {
    Zy::implOf<T>(o)->setModified(false);
  }
  Database db;
  Region shape, other;
};

TEST_F(Transitions, TheTargetList) {
  const Transition t = Transition::create("fade", db);
  EXPECT_EQ(t.geomCount(), 0u);
  EXPECT_EQ(capsWord(t), kNewCaps);
  expectCheckMessages({
      {"Transition: invalid position", [&] { return !t.geom(0).isValid(); }},
  });
  settle<ZytTransition>(t);
  EXPECT_EQ(t.addGeom(3, shape), ZY_OK);
  EXPECT_TRUE(marked<ZytTransition>(t));
  EXPECT_EQ(t.geomCount(), 4u);
  errors->lines.clear();
  for (u32 p = 0; p < 3; ++p) EXPECT_FALSE(t.geom(p).isValid()) << p;
  EXPECT_TRUE(errors->lines.empty());
  EXPECT_EQ(t.geom(3), shape);
  EXPECT_EQ(capsWord(t), kNewCaps);
  // Position 0 gives the whole capability word; another position none.
  EXPECT_EQ(t.addGeom(0, other), ZY_OK);
  EXPECT_EQ(capsWord(t), kOtherCaps);
  EXPECT_EQ(t.addGeom(1, shape), ZY_OK);
  EXPECT_EQ(capsWord(t), kOtherCaps);
  expectCheckMessages({
      {"Transition: invalid position", [&] { return !t.geom(4).isValid(); }},
      {"Transition: invalid position", [&] { return !t.geom(0xFFFFFFFFu).isValid(); }},
      {"Transition: invalid position", [&] { return t.addGeom(0xFFFFFFFFu, shape) == ZY_E_INVALIDARG; }},
  });
  Utils::clearLastError();
  EXPECT_EQ(t.addGeom(5, Geom()), ZY_E_NULL_HANDLE);
  EXPECT_EQ(t.geomCount(), 4u);
  // The time, stored as given and marked.
  settle<ZytTransition>(t);
  EXPECT_EQ(t.setTransitionTime(-1), ZY_OK);
  EXPECT_EQ(t.transitionTime(), -1.0f);
  EXPECT_TRUE(marked<ZytTransition>(t));
  EXPECT_FALSE(Transition::cast(shape).isValid());
  EXPECT_EQ(Geom::cast(t), t);
}

TEST_F(Transitions, InstancesAndTheirLevels) {
  const Transition t = Transition::create(nullptr, db);
  t.addGeom(2, shape);
  const Group g = Group::create(nullptr, Group(), db);
  const TransitionInstance i = TransitionInstance::create("shown", t, g, db);
  ASSERT_TRUE(i.isValid());
  EXPECT_EQ(i.level(), 0u);
  EXPECT_EQ(i.geom(), t);
  // The level is stored with the instance: marked for saving.
  settle<ZytTransitionInstance>(i);
  EXPECT_EQ(i.setLevel(9), ZY_OK);
  EXPECT_EQ(i.level(), 9u);
  EXPECT_TRUE(marked<ZytTransitionInstance>(i));
  EXPECT_EQ(i.setLevel(9), ZY_OK);
  EXPECT_EQ(i.level(), 9u);
  // A holder is no transition to place: only a handle forced onto one
  // reaches create, which refuses it.
  const LodHolder holder = LodHolder::create(nullptr, db);
  Transition forced;
  forced.setSid(holder.sid());
  Utils::clearLastError();
  EXPECT_FALSE(TransitionInstance::create(nullptr, forced, g, db).isValid());
  EXPECT_EQ(Utils::lastError(), ZY_E_WRONG_TYPE);
  for (int which = 0; which < 2; ++which) {
    Utils::clearLastError();
    EXPECT_FALSE(TransitionInstance::create("x", which ? Transition() : t, which ? g : Group(), db).isValid());
    EXPECT_EQ(Utils::lastError(), ZY_E_NULL_HANDLE);
  }
  EXPECT_EQ(g.instances().count(), 1u);
  EXPECT_EQ(Zy::Instance::cast(i), i);
  EXPECT_FALSE(TransitionInstance::cast(g).isValid());
}

TEST_F(Transitions, LevelOfDetailHolders) {
  const LodHolder h = LodHolder::create("far", db);
  EXPECT_EQ(h.lodCount(), 0u);
  EXPECT_EQ(h.lodRange(), 0.0f);
  expectCheckMessages({{"LodHolder: invalid lod", [&] { return !h.lod(0).isValid(); }}});
  settle<ZytLodHolder>(h);
  EXPECT_EQ(h.addLod(2, shape), ZY_OK);
  EXPECT_TRUE(marked<ZytLodHolder>(h));
  EXPECT_EQ(h.lodCount(), 3u);
  errors->lines.clear();
  EXPECT_FALSE(h.lod(0).isValid());
  EXPECT_FALSE(h.lod(1).isValid());
  EXPECT_TRUE(errors->lines.empty());
  EXPECT_EQ(h.lod(2), shape);
  EXPECT_EQ(h.addLod(1, other), ZY_OK);
  EXPECT_EQ(capsWord(h), kNewCaps);
  EXPECT_EQ(h.addLod(0, other), ZY_OK);
  EXPECT_EQ(capsWord(h), kOtherCaps);
  Utils::clearLastError();
  EXPECT_EQ(h.addLod(4, Geom()), ZY_E_NULL_HANDLE);
  EXPECT_EQ(h.lodCount(), 3u);
  // Range and fade time are stored as given and marked.
  for (int which = 0; which < 2; ++which) {
    settle<ZytLodHolder>(h);
    EXPECT_EQ(which ? h.setLodTransitionTime(2) : h.setLodRange(-10), ZY_OK);
    EXPECT_TRUE(marked<ZytLodHolder>(h)) << which;
  }
  EXPECT_EQ(h.lodRange(), -10.0f);
  EXPECT_EQ(h.lodTransitionTime(), 2.0f);
  // A holder is a geom, but no transition for the casts.
  EXPECT_FALSE(Transition::cast(h).isValid());
  EXPECT_EQ(Geom::cast(h), h);
  EXPECT_EQ(LodHolder::cast(h), h);
}

}  // namespace

namespace {

// The render caches of the world over a stand-in cache manager whose geom
// holders record what they were asked to draw, on the deterministic clock.
class TransitionCaches : public Transitions {
protected:
  void SetUp() override {
    Transitions::SetUp();
    eeClockSetDeterministic(true);
    manager = new WorldFake::CacheManager(nullptr);
    for (u32 i = 0; i < 3; ++i) targets[i] = Region::create(nullptr, kUnit, db);
  }
  void TearDown() override {
    // The caches go before the objects they draw, the bodies' first: they
    // let go of the geom caches they draw.
    for (CacheObject* o : manager->lru())
      if (dynamic_cast<CacheBody*>(o)) manager->removeObject(o);
    delete manager;
    eeClockSetDeterministic(false);
    for (Region& r : targets) r = Region();
    Transitions::TearDown();
  }
  // The cache the geom makes for itself, known to the manager.
  template <typename C>
  C* cacheOf(const Geom& g) {
    ZytGeom* geom = Zy::implOf<ZytGeom>(g);
    C* c = static_cast<C*>(geom->createCache(manager));
    manager->addObject(c);
    manager->geomCaches[geom->record().record()] = c;
    return c;
  }
  WorldFake::GeomHolder* holderOf(const Geom& g) {
    auto* h = static_cast<WorldFake::GeomHolder*>(manager->getGeomHolder(Zy::recordOf(g)));
    h->cache = reinterpret_cast<CacheGeom*>(&standIn);
    return h;
  }
  // The blend factors a holder was asked to draw with since the last look
  // (-1: drawn plainly).
  static std::vector<float> take(WorldFake::GeomHolder* h) {
    std::vector<float> out;
    out.swap(h->blends);
    return out;
  }

  WorldFake::CacheManager* manager = nullptr;
  Region targets[3];
  int standIn = 0;
};

// For each transition time: a level set before the instance has a cache
// record shows at once; a change then fades over the time when it is
// positive and switches at once otherwise.
TEST_F(TransitionCaches, SetLevelReachesTheRenderCache) {
  for (const float time : {2.0f, 0.0f, -1.0f}) {
    SCOPED_TRACE(time);
    const Transition t = Transition::create(nullptr, db);
    for (u32 p = 0; p < 3; ++p) ASSERT_EQ(t.addGeom(p, targets[p]), ZY_OK);
    ASSERT_EQ(t.setTransitionTime(time), ZY_OK);
    WorldFake::GeomHolder* h[3];
    for (u32 p = 0; p < 3; ++p) h[p] = holderOf(targets[p]);
    CacheTransition* c = cacheOf<CacheTransition>(t);
    EXPECT_EQ(c->transitionTime(), time);
    const TransitionInstance i = TransitionInstance::create(nullptr, t, Group::create(nullptr, Group(), db), db);
    CacheObject* user = Zy::implOf<ZytTransitionInstance>(i)->getCache(manager);
    ASSERT_EQ(c->findState(user, 0), nullptr);

    ASSERT_EQ(i.setLevel(1), ZY_OK);
    const CacheTransition::State* s = c->findState(user, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->currentPosition, 1u);
    EXPECT_EQ(s->targetPosition, 1u);
    EXPECT_TRUE(c->render(user, 0, nullptr));
    EXPECT_EQ(take(h[1]), std::vector<float>{-1});

    ASSERT_EQ(i.setLevel(2), ZY_OK);
    s = c->findState(user, 0);
    EXPECT_EQ(s->targetPosition, 2u);
    if (time <= 0) {
      EXPECT_EQ(s->currentPosition, 2u);
      EXPECT_TRUE(c->render(user, 0, nullptr));
      EXPECT_TRUE(take(h[1]).empty());
      EXPECT_EQ(take(h[2]), std::vector<float>{-1});
      continue;
    }
    EXPECT_EQ(s->currentPosition, 1u);
    // Half-way the old level is drawn and the new one over it at 0.5.
    eeClockStepSeconds(1.0);
    EXPECT_TRUE(c->render(user, 0, nullptr));
    EXPECT_EQ(take(h[1]), std::vector<float>{-1});
    std::vector<float> blend = take(h[2]);
    ASSERT_EQ(blend.size(), 1u);
    EXPECT_NEAR(blend[0], 0.5f, 1e-4f);
    // The level being changed to again: the clock runs on.
    ASSERT_EQ(i.setLevel(2), ZY_OK);
    eeClockStepSeconds(0.5);
    EXPECT_TRUE(c->render(user, 0, nullptr));
    take(h[1]);
    blend = take(h[2]);
    ASSERT_EQ(blend.size(), 1u);
    EXPECT_NEAR(blend[0], 0.75f, 1e-4f);
    // Past the time only the new level is drawn.
    eeClockStepSeconds(0.6);
    EXPECT_TRUE(c->render(user, 0, nullptr));
    EXPECT_TRUE(take(h[1]).empty());
    EXPECT_EQ(take(h[2]), std::vector<float>{-1});
    EXPECT_EQ(c->findState(user, 0)->currentPosition, 2u);
  }
}

// A level beyond the list is stored as given and draws nothing, also one
// that a 16-bit cache record would have wrapped onto a level of the list.
TEST_F(TransitionCaches, LevelsBeyondTheListDrawNothing) {
  const Transition t = Transition::create(nullptr, db);
  for (u32 p = 0; p < 3; ++p) ASSERT_EQ(t.addGeom(p, targets[p]), ZY_OK);
  WorldFake::GeomHolder* h[3];
  for (u32 p = 0; p < 3; ++p) h[p] = holderOf(targets[p]);
  CacheTransition* c = cacheOf<CacheTransition>(t);
  const TransitionInstance i = TransitionInstance::create(nullptr, t, Group::create(nullptr, Group(), db), db);
  CacheObject* user = Zy::implOf<ZytTransitionInstance>(i)->getCache(manager);
  for (const u32 level : {3u, 0x10001u, 0xFFFFFFFFu}) {
    ASSERT_EQ(i.setLevel(level), ZY_OK);
    EXPECT_EQ(i.level(), level);
    EXPECT_FALSE(c->render(user, 0, nullptr)) << level;
    for (WorldFake::GeomHolder* each : h) EXPECT_TRUE(take(each).empty()) << level;
  }
}

// The level a holder made through its handle selects for an instance at a
// distance: 1 / range taken when the cache is built, the view's scale and
// the manager's bias; a new holder (range 0) picks its last level at any
// distance, 0 included.
TEST_F(TransitionCaches, HoldersSelectLevelsByDistance) {
  const LodHolder five = LodHolder::create(nullptr, db);
  const LodHolder fresh = LodHolder::create(nullptr, db);
  for (u32 l = 0; l < 5; ++l) ASSERT_EQ(five.addLod(l, targets[l % 3]), ZY_OK);
  for (u32 l = 0; l < 3; ++l) ASSERT_EQ(fresh.addLod(l, targets[l]), ZY_OK);
  ASSERT_EQ(five.setLodRange(10), ZY_OK);
  ASSERT_EQ(five.setLodTransitionTime(1), ZY_OK);
  CacheLod* c5 = cacheOf<CacheLod>(five);
  CacheLod* c0 = cacheOf<CacheLod>(fresh);
  EXPECT_EQ(c5->transitionTime(), 1.0f);
  EXPECT_EQ(c0->transitionTime(), 0.0f);
  EXPECT_TRUE(std::isinf(c0->inverseRange()));
  struct Case {
    CacheLod* cache;
    u32 levels;
    float distance, scale, bias;
    u32 level;
  };
  const Case cases[] = {
      {c5, 5, 25, 1, 0, 2},     {c5, 5, 100, 1, 0, 4},  {c5, 5, 0, 1, 0, 0},      {c5, 5, 9.99f, 1, 0, 0},
      {c5, 5, 10, 1, 0, 1},     {c5, 5, 25, 2, 0, 4},   {c5, 5, 25, 0.5f, 0, 1},  {c5, 4, 5, 1, 0.5f, 2},
      {c5, 4, 15, 1, 0.5f, 3},  {c5, 4, 0, 1, 0.5f, 2}, {c5, 5, 25, 1, 1, 4},     {c0, 3, 0, 1, 0, 2},
      {c0, 3, 0.001f, 1, 0, 2}, {c0, 3, 1e30f, 1, 0, 2}, {c0, 3, 50, 0, 0, 2},
  };
  for (const Case& k : cases) {
    manager->detail = k.bias;
    EXPECT_EQ(k.cache->selectLevel(k.distance, k.scale, k.levels), k.level)
        << k.levels << " levels at " << k.distance << " scale " << k.scale << " bias " << k.bias;
  }
  // A new range shows once the manager's change counter has moved on.
  manager->detail = 0;
  const Instance far = Instance::create(nullptr, fresh, Group::create(nullptr, Group(), db), db);
  CacheObject* user = Zy::implOf<ZytBody>(far)->getCache(manager);
  c0->render(user, 0, nullptr);
  c0->render(user, 0, nullptr);
  ASSERT_EQ(fresh.setLodRange(100), ZY_OK);
  c0->render(user, 0, nullptr);
  EXPECT_EQ(c0->selectLevel(50, 1, 3), 2u);
  ++manager->changes;
  c0->render(user, 0, nullptr);
  EXPECT_EQ(c0->selectLevel(50, 1, 3), 0u);
}

}  // namespace
