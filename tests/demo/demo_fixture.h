// Set-up of the demo game's tests: the world fixture of the API with a
// level database of the test's own, the entity types mirrored into it, the
// demo's two factories registered, every singleton of the framework and of
// the game fresh, and frames that run the listeners and step the world as
// the application's frame task does.
#pragma once

#include <memory>

#include "api/world_fixture.h"
#include "app/clientapp.h"
#include "demo/badtract.h"
#include "demo/factories.h"
#include "demo/gamestate.h"
#include "demo/projectile.h"
#include "demo/random.h"
#include "demo/skrittle.h"
#include "demoworld/demoworld.h"
#include "ee/eeclock.h"
#include "game/entity/entitymanager.h"
#include "game/entity/intersection.h"
#include "game/machine/animfactory.h"
#include "game/script/gamedev_fixture.h"
#include "queue/packetqueue.h"

#include "demo/cameras.h"
#include "demo/effects.h"
#include "demo/input.h"
#include "demo/waypoints.h"

// The game's singletons back to their start; the shared assets looked up
// again.
inline void resetDemoSingletons() {
  GameState::resetForTests();
  BadtractImpl::releaseShared();
  SkrittleImpl::releaseShared();
  ProjectileImpl::releaseStatics();
  ChunkTable::resetForTests();
  setRandomState(0);
  CameraManager::release();
  WaypointGraph::release();
  DestroyQueue::release();
  WallHitPool::release();
  SoundManager::release();
}

// The demo entity embodied by an instance, as its class; null when none.
template <class T>
T* entityAs(Zy::EntityInstance* instance) {
  if (!instance) return nullptr;
  Zy::ComRef<Zy::Entity> e;
  instance->entity(e.out());
  return e ? static_cast<T*>(static_cast<Zy::EntityBase*>(e.get())) : nullptr;
}

class DemoTest : public WorldApiTest {
protected:
  // A fresh application that init has been called on, as in the program.
  static void resetApplication() {
    Zy::ZytClientApp* app = Zy::ZytClientApp::instance();
    app->resetForTesting();
    int argc = 0;
    app->init(argc, nullptr);
  }

  void SetUp() override {
    WorldApiTest::SetUp();
    resetApplication();
    Zy::IntersectionManagerImpl::resetForTests();
    Zy::EntityManagerImpl::resetForTests();
    resetGamedevSingletons();
    resetDemoSingletons();
    clock.reset(new FrameClock);
    db = Zy::Database(path("level.zy").c_str(), 3);
    ASSERT_TRUE(db.isValid());
    ASSERT_EQ(demoworld::defineEntityTypes(db), ZY_OK);
    manager = Zy::createView<Zy::EntityManager2>(Zy::CLSID_EntityManagerImpl, "zuvadodid");
    ASSERT_TRUE(manager);
    creatures = new MyFactory;
    projectiles = new ProjectileFactory;
    manager->registerEntityFactory(creatures);
    manager->registerEntityFactory(projectiles);
  }

  void TearDown() override {
    checkQuiet();
    if (manager) manager->unregisterEntityFactory(creatures);
    if (manager) manager->unregisterEntityFactory(projectiles);
    Zy::ComRef<Zy::ZytEntityManager> z = Zy::queryView<Zy::ZytEntityManager>(manager.get());
    if (z) z->releaseAll();
    z.reset();
    manager.reset();
    Zy::IntersectionManagerImpl::resetForTests();
    Zy::EntityManagerImpl::resetForTests();
    resetGamedevSingletons();
    resetDemoSingletons();
    if (creatures) creatures->Release();
    if (projectiles) projectiles->Release();
    creatures = nullptr;
    projectiles = nullptr;
    resetApplication();
    db = Zy::Database();
    WorldApiTest::TearDown();
  }

  // The game logs no error while it plays, missing assets included; the
  // camera manager is made first, since without a screen its overlay logs
  // failures that are no concern of the creatures' tests.
  void expectQuietFromNowOn() {
    CameraManager::instance();
    errors->lines.clear();
    quiet = true;
  }
  void checkQuiet() {
    if (quiet)
      for (const std::string& line : errors->lines) ADD_FAILURE() << line;
  }

  // One frame of dt seconds: the queued packets, the application's
  // listeners (embodying, ticks, messages, intersections), then the world.
  void frame(float dt) {
    ZytPacketQueue::instance()->dispatch((u32)-1);
    now += dt;
    clock->set(now);
    Zy::GameApp::notifyUpdate(clock->now());
    step(dt);
  }
  void frames(int n, float dt) {
    for (int i = 0; i < n; ++i) frame(dt);
  }

  // A new instance of the named entity type placed at the group (move mode
  // 1, as the game makes them), embodied.
  Zy::ComRef<Zy::EntityInstance> spawn(const Zy::Object& type, const Zy::Group& at) {
    Zy::ComRef<Zy::EntityInstance> out;
    EXPECT_EQ(manager->createInstance(nullptr, at, type, Zy::EntityInstance2::MOVE_WITH_MARKER, Zy::Database(),
                                      out.out()),
              ZY_OK);
    if (out) {
      EXPECT_EQ(out->embody(), ZY_OK);
    }
    return out;
  }

  template <class T>
  static T* entityOf(Zy::EntityInstance* instance) {
    return entityAs<T>(instance);
  }

  Zy::Database db;
  Zy::ComRef<Zy::EntityManager2> manager;
  MyFactory* creatures = nullptr;
  ProjectileFactory* projectiles = nullptr;
  std::unique_ptr<FrameClock> clock;
  double now = 0;
  bool quiet = false;
};
