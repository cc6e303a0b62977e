// The demo's two entity factories registered with a manager made for the
// purpose, with every allocation refused in turn: both are registered, in
// the order the manager asks them, or the call answers out of memory and
// the manager (when one was made) knows neither.
#include "demo_fixture.h"
#include "support/allocsweep.h"

namespace {

class FactoriesOutOfMemory : public DemoTest {
protected:
  // No manager until a run makes one; the fixture's factories go with it.
  void dropManager() {
    if (manager) {
      manager->unregisterEntityFactory(creatures);
      manager->unregisterEntityFactory(projectiles);
    }
    manager.reset();
    Zy::EntityManagerImpl::resetForTests();
  }
};

TEST_F(FactoriesOutOfMemory, BothFactoriesAreRegisteredOrNeither) {
  dropManager();
  // The application keeps a removed listener's or reactor's slot, nulled,
  // until its next walk of the list; none comes here, so each run ends with
  // one: the listeners are asked to close (none of this test's does
  // anything then), and the scope reactors' list, which holds only the
  // managers' slots, is emptied.
  Zy::ZytClientApp* app = Zy::ZytClientApp::instance();
  ASSERT_EQ(app->scopeReceiver().slotCount(Zy::Object()), 1u) << "the dropped manager's slot only";
  const auto walkAppLists = [app] {
    app->notifyCloseRequested();
    app->scopeReceiver().clear();
  };
  walkAppLists();
  bool warm = false;
  const auto scenario = [&](const allocsweep::Run& run) {
    ASSERT_EQ(Zy::EntityManagerImpl::existing(), nullptr);
    allocsweep::HeapBalance balance;
    MyFactory* madeCreatures = nullptr;
    ProjectileFactory* madeProjectiles = nullptr;
    const ZyResult registered = registerDemoFactories(&madeCreatures, &madeProjectiles);
    run.recover();
    Zy::EntityManagerImpl* made = Zy::EntityManagerImpl::existing();
    if (registered >= 0) {
      ASSERT_NE(madeCreatures, nullptr);
      ASSERT_NE(madeProjectiles, nullptr);
      ASSERT_NE(made, nullptr);
      ASSERT_EQ(made->factoryCount(), 2u);
      EXPECT_EQ(made->factoryAt(0), madeCreatures) << "the creatures are asked first";
      EXPECT_EQ(made->factoryAt(1), madeProjectiles);
      made->unregisterEntityFactory(madeCreatures);
      made->unregisterEntityFactory(madeProjectiles);
      madeCreatures->Release();
      madeProjectiles->Release();
    } else {
      EXPECT_EQ(registered, ZY_E_OUTOFMEMORY);
      EXPECT_EQ(madeCreatures, nullptr);
      EXPECT_EQ(madeProjectiles, nullptr);
      if (made) {
        EXPECT_EQ(made->factoryCount(), 0u) << "a factory registered half";
      }
    }
    if (!run.reached()) {
      EXPECT_EQ(registered, ZY_OK);
    }
    Zy::EntityManagerImpl::resetForTests();
    walkAppLists();
    if (warm) {
      EXPECT_EQ(balance.kept(), 0) << "bytes kept once the manager is gone";
    }
  };
  // What the first manager makes for good (the application's lists) is
  // made once first.
  scenario(allocsweep::Run{});
  warm = true;
  allocsweep::sweep("demo factories", scenario);
}

}  // namespace
