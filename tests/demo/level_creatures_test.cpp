// The creatures in the level the builder writes: a skrittle set down on a
// spawn point walks on the level's surfaces with the level's model.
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

class LevelCreatures : public LevelTest {
protected:
  void SetUp() override {
    LevelTest::SetUp();
    resetDemoSingletons();
    // The game's factories instead of the framework test's own.
    manager->unregisterEntityFactory(factory);
    creatures = new MyFactory;
    projectiles = new ProjectileFactory;
    manager->registerEntityFactory(creatures);
    manager->registerEntityFactory(projectiles);
    zone = Zy::Zone::find("zone_owlift01");
    ASSERT_TRUE(zone.isValid());
    activate(zone.root());
  }
  void TearDown() override {
    manager->unregisterEntityFactory(creatures);
    manager->unregisterEntityFactory(projectiles);
    manager->releaseAll();
    resetDemoSingletons();
    creatures->Release();
    projectiles->Release();
    zone = Zy::Zone();
    LevelTest::TearDown();
  }

  void gameFrame(float dt = 0.05f) {
    ZytPacketQueue::instance()->dispatch((u32)-1);
    t += dt;
    frame(t);
    step(dt);
  }
  // A new instance at a group of its own copied from the given pose.
  ComRef<EntityInstance> put(const Zy::Object& type, const Vec3f& at, const Quat4f& facing, float tick) {
    const Zy::Group g = Zy::Group::create(nullptr, zone.root(), Zy::Database());
    g.setLocalPosition(at);
    g.setLocalOrientation(facing);
    ComRef<EntityInstance> out;
    EXPECT_EQ(manager->createInstance(nullptr, g, type, Zy::EntityInstance2::MOVE_WITH_MARKER, Zy::Database(),
                                      out.out()),
              ZY_OK);
    if (out) {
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
  c->setLifeTime(100);
  for (int i = 0; i < 40; ++i) gameFrame();
  EXPECT_NE(c->state(), SkrittleFall);
  EXPECT_NE(c->state(), SkrittleSplat);
}

TEST_F(LevelCreatures, TwentySecondsOfSpawningKeepEveryCreatureInTheLevel) {
  const u32 savedMin = minimumSkrittleCount, savedMax = maximumSkrittleCount;
  minimumSkrittleCount = 10;
  maximumSkrittleCount = 20;
  const Box3f box = zone.box();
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
    if (i->entityType() != skrittleType() && i->entityType() != badtractType()) continue;
    ++creaturesSeen;
    const Zy::Group mover = Zy::Group::cast(i->mover());
    const Vec3f p = mover.position(zone.root());
    const Quat4f q = mover.orientation(zone.root());
    EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
    EXPECT_TRUE(std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w));
    EXPECT_TRUE(p.x >= box.min.x - 1 && p.x <= box.max.x + 1 && p.y >= box.min.y - 1 && p.y <= box.max.y + 1 &&
                p.z >= box.min.z - 1 && p.z <= box.max.z + 1)
        << p.x << " " << p.y << " " << p.z;
  }
  EXPECT_GE(creaturesSeen, live);
}

}  // namespace
