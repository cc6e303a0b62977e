// The creatures in the level the builder writes: a skrittle set down on a
// spawn point walks on the level's surfaces with the level's model, the
// spawner keeps the level's skrittles in bounds, and a badtract driven by
// the level's machine text fires at a skrittle in front of it and ends its
// attack.
#include <cmath>

#include "demo/badtract.h"
#include "demo/factories.h"
#include "demo/gamestate.h"
#include "demo/input.h"
#include "demo/settings.h"
#include "demo/skrittle.h"
#include "demo_fixture.h"
#include "level_fixture.h"

namespace {

using Zy::ComRef;
using Zy::EntityInstance;

// Runs the demo's own factories and singletons on the level fixture's manager, in the one active
// zone. Tests make creatures with put() and move everything on with gameFrame().
class LevelCreatures : public LevelTest {
protected:
  void SetUp() override {
    LevelTest::SetUp();
    // The demo's state is global; without this a count or a queued destroy from an earlier test
    // would reach this one.
    resetDemoSingletons();
    // The game's factories instead of the framework test's own.
    manager->unregisterEntityFactory(factory);
    // The fixture keeps its own reference to both factories until TearDown() releases them, after
    // the manager has let them go.
    creatures = new MyFactory;
    projectiles = new ProjectileFactory;
    manager->registerEntityFactory(creatures);
    manager->registerEntityFactory(projectiles);
    zone = Zy::Zone::find("zone_owlift01");
    ASSERT_TRUE(zone.isValid());
    activate(zone.root());
  }
  void TearDown() override {
    // Undone from the outside in: the manager forgets the factories and releases its instances,
    // then the demo's state goes, and only then the factories. The zone handle is dropped before
    // the base fixture takes the level down.
    manager->unregisterEntityFactory(creatures);
    manager->unregisterEntityFactory(projectiles);
    manager->releaseAll();
    resetDemoSingletons();
    creatures->Release();
    projectiles->Release();
    zone = Zy::Zone();
    LevelTest::TearDown();
  }

  // Waiting packets are delivered first, so creatures act on them in this frame. frame() is given
  // the running time here, but step() the length of the step.
  void gameFrame(float dt = 0.05f) {
    ZytPacketQueue::instance()->dispatch((u32)-1);
    t += dt;
    frame(t);
    step(dt);
  }
  // A new instance at a group of its own copied from the given pose.
  ComRef<EntityInstance> put(const Zy::Object& type, const Vec3f& at, const Quat4f& facing, float tick) {
    // The group hangs directly under the zone's root, so the pose must be given in the root's
    // coordinates, as the callers do.
    const Zy::Group g = Zy::Group::create(nullptr, zone.root(), Zy::Database());
    g.setLocalPosition(at);
    g.setLocalOrientation(facing);
    ComRef<EntityInstance> out;
    EXPECT_EQ(manager->createInstance(nullptr, g, type, Zy::EntityInstance2::MOVE_WITH_MARKER, Zy::Database(),
                                      out.out()),
              ZY_OK);
    if (out) {
      // Set before the instance is embodied; 0 leaves the tick as the instance came with it.
      if (tick > 0) out->setTickDelay(tick);
      EXPECT_EQ(out->embody(), ZY_OK);
    }
    return out;
  }

  Zy::Zone zone;
  MyFactory* creatures = nullptr;
  ProjectileFactory* projectiles = nullptr;
  double t = 0;
};

TEST_F(LevelCreatures, ASkrittleOnASpawnPointWalksOnTheLevel) {
  const Zy::Group spawn = Zy::Group::find("spawn_01");
  ASSERT_TRUE(spawn.isValid());
  ComRef<EntityInstance> s =
      put(skrittleType(), spawn.position(zone.root()), spawn.orientation(zone.root()), 0);
  SkrittleImpl* c = entityAs<SkrittleImpl>(s.get());
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c->puppet(), nullptr) << "the level's template assets";
  EXPECT_GT(c->reach(), 0.0f);
  // Far longer than the 2 s walked here (40 frames of 0.05 s), so old age cannot end the walk.
  c->setLifeTime(100);
  for (int i = 0; i < 40; ++i) gameFrame();
  EXPECT_NE(c->state(), SkrittleFall);
  EXPECT_NE(c->state(), SkrittleSplat);
}

TEST_F(LevelCreatures, TwentySecondsOfSpawningKeepEveryCreatureInTheLevel) {
  // The limits are globals of the game; they are put back before the first check, so other tests
  // find them unchanged.
  const u32 savedMin = minimumSkrittleCount, savedMax = maximumSkrittleCount;
  minimumSkrittleCount = 10;
  maximumSkrittleCount = 20;
  const Box3f box = zone.box();
  // 400 frames of 0.05 s are the 20 s. Spawning and the timed destroy queue are not part of
  // gameFrame(), so the loop drives both by the same step.
  for (int i = 0; i < 400; ++i) {
    gameFrame();
    spawnSkrittles(0.05f);
    DestroyQueue::instance()->update(0.05f);
  }
  minimumSkrittleCount = savedMin;
  maximumSkrittleCount = savedMax;
  const u32 live = GameState::instance()->liveSkrittles;
  EXPECT_GE(live, 10u);
  EXPECT_LE(live, 20u);
  // Every creature stands somewhere finite inside the zone, turned by a
  // finite rotation.
  u32 creaturesSeen = 0;
  Zy::ComRef<Zy::EntityIterator> it;
  manager->createIterator(it.out());
  for (; it && it->isValid(); it->next()) {
    ComRef<EntityInstance> i;
    it->current(i.out());
    // Instances of other types, such as projectiles, are passed over.
    if (i->entityType() != skrittleType() && i->entityType() != badtractType()) continue;
    ++creaturesSeen;
    const Zy::Group mover = Zy::Group::cast(i->mover());
    const Vec3f p = mover.position(zone.root());
    const Quat4f q = mover.orientation(zone.root());
    EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
    EXPECT_TRUE(std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w));
    // One unit of slack on each side, as it is the mover's origin that is tested against the box.
    EXPECT_TRUE(p.x >= box.min.x - 1 && p.x <= box.max.x + 1 && p.y >= box.min.y - 1 && p.y <= box.max.y + 1 &&
                p.z >= box.min.z - 1 && p.z <= box.max.z + 1)
        << p.x << " " << p.y << " " << p.z;
  }
  // Not an equality: Badtracts are counted here too, while the live count covers Skrittles alone.
  EXPECT_GE(creaturesSeen, live);
}

TEST_F(LevelCreatures, TheLevelsMachineDrivesABadtractsAttack) {
  const Zy::Group spawn = Zy::Group::find("spawn_01");
  const Vec3f at = spawn.position(zone.root());
  const Quat4f facing = spawn.orientation(zone.root());
  // A tick of 0.05 s matches gameFrame()'s step.
  ComRef<EntityInstance> b = put(badtractType(), at, facing, 0.05f);
  BadtractImpl* c = entityAs<BadtractImpl>(b.get());
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c->puppet(), nullptr) << "the level's template assets";
  ASSERT_TRUE(c->hasGun());
  // A skrittle 3 units ahead of it.
  const Zy::Group mover = Zy::Group::cast(b->mover());
  Quat4f q = mover.orientation(zone.root());
  // The mover's local z axis, turned by q and scaled to 3 units, with the height left out. The
  // identity gives (0, 0, 3); a quarter turn about y, q = (0, 0.7071, 0, 0.7071), gives (3, 0, 0).
  const Vec3f ahead{2 * (q.x * q.z + q.w * q.y) * 3, 0, (1 - 2 * (q.x * q.x + q.y * q.y)) * 3};
  ComRef<EntityInstance> s = put(skrittleType(), Vec3f{at.x + ahead.x, at.y, at.z + ahead.z}, facing, 0);
  entityAs<SkrittleImpl>(s.get())->setLifeTime(100);
  // Reports the Skrittle's entry by hand, so the attack starts now and does not depend on the
  // creature being sensed.
  c->intersectionBegin(0, s.get(), 0);
  ASSERT_EQ(c->state(), BadtractAttack);
  // Ends with the attack; the limit, 20 s of game time, makes an attack that never ends fail at
  // the last check instead of hanging.
  for (int i = 0; i < 400 && c->state() == BadtractAttack; ++i) gameFrame();
  EXPECT_EQ(c->shotsFired(), 5u) << "the machine's fire events";
  EXPECT_NE(c->state(), BadtractAttack);
}

}  // namespace
