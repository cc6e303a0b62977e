// The creatures in the level the builder writes: a skrittle set down on a
// spawn point walks on the level's surfaces with the level's model.
#include "demo/badtract.h"
#include "demo/factories.h"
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

}  // namespace
