// The entity runtime on the application's road: scope events that the world
// posts reach the entity manager through its scope reactor, and bounds
// events reach the intersection manager through the reactors it adds for
// its bodies, each dispatched from the packet queue as a frame does.
#include "entity_fixture.h"
#include "queue/packetqueue.h"

namespace {

using namespace Zy;

const Box3f kUnit{{-1, -1, -1}, {1, 1, 1}};

class EntityApp : public EntityTest {
protected:
  void SetUp() override {
    EntityTest::SetUp();
    zone = Zone::create("yard", db);
    post = Group::create("post", zone.root(), db);
  }
  void TearDown() override {
    zone = Zone();
    post = Group();
    EntityTest::TearDown();
  }
  // The queued world events reach their reactors, then the listeners run.
  void dispatchAndFrame(double t) {
    ZytPacketQueue::instance()->dispatch((u32)-1);
    frame(t);
  }
  void deactivateAll() {
    scopes.clear();
    for (int i = 0; i < 2; ++i) {
      world->updateScopes();
      world->update(0.0f);
    }
  }

  Zone zone;
  Group post;
};

TEST_F(EntityApp, ScopeEventsOfTheWorldEmbodyAndReleaseInstances) {
  ComRef<EntityInstance> guard = create("guard", post, Object(), EntityInstance2::MOVE_WITH_MARKER);
  EXPECT_EQ(entityOf(guard.get()), nullptr);
  activate(zone.root());
  dispatchAndFrame(0.1);
  TestEntity* e = entityOf(guard.get());
  ASSERT_NE(e, nullptr) << "the start position's zone opened";
  deactivateAll();
  dispatchAndFrame(0.2);
  EXPECT_EQ(entityOf(guard.get()), nullptr) << "released once its zone closed";
  EXPECT_EQ(e->count("detach"), 1u);
  EXPECT_EQ(manager->instanceCount(), 0u);
}

TEST_F(EntityApp, BoundsEventsOfTheWorldReachTheEntities) {
  ComRef<IntersectionManager> intersections;
  ASSERT_GE(Com::createInstance(CLSID_IntersectionManagerImpl, nullptr, IntersectionManager::IID,
                                intersections.outVoid(), "zuvadodid"),
            0);
  const Region shape = Region::create("shape", kUnit, db);
  ASSERT_EQ(shape.setBoundsEvent(true), ZY_OK);
  const Group ga = Group::create("ga", zone.root(), db), gb = Group::create("gb", zone.root(), db),
              gc = Group::create("gc", zone.root(), db);
  gb.setLocalPosition(Vec3f{1.5f, 0, 0});
  gc.setLocalPosition(Vec3f{-20, 0, 0});
  const Instance ba = Instance::create("ba", shape, ga, db), bb = Instance::create("bb", shape, gb, db),
                 bc = Instance::create("bc", shape, gc, db);
  activate(zone.root());
  ComRef<EntityInstance> a = create("a", ga), b = create("b", gb), c = create("c", gc);
  for (const ComRef<EntityInstance>& i : {a, b, c}) ASSERT_EQ(i->embody(), ZY_OK);
  TestEntity* ea = entityOf(a.get());
  TestEntity* eb = entityOf(b.get());
  TestEntity* ec = entityOf(c.get());
  ASSERT_EQ(intersections->registerInstance(a.get(), ba, 7), ZY_OK);
  ASSERT_EQ(intersections->registerInstance(b.get(), bb, 8), ZY_OK);
  ASSERT_EQ(intersections->registerInstance(c.get(), bc, 9), ZY_OK);
  frame(0.1);  // the first update after start
  frame(0.2);
  EXPECT_EQ(ea->count("begin"), 1u) << "the overlap that was there";
  EXPECT_EQ(eb->count("begin"), 1u);

  // c comes to a and leaves again: the world's reports through each body's
  // reactor, both sides heard once.
  auto steps = [&](double t) {
    for (int i = 0; i < 3; ++i) {
      step();
      dispatchAndFrame(t + 0.01 * i);
    }
  };
  gc.setLocalPosition(Vec3f{-1.5f, 0, 0});
  steps(0.3);
  EXPECT_EQ(ec->count("begin"), 1u);
  EXPECT_EQ(ea->count("begin"), 2u);
  EntityEvent heard{};
  for (const EntityEvent& e : ec->events)
    if (e.what == "begin") heard = e;
  EXPECT_EQ(heard.ownTag, 9u);
  EXPECT_EQ(heard.other, a.get());
  EXPECT_EQ(heard.otherTag, 7u);
  EXPECT_EQ(implOf(c.get())->intersectionCount(9, implOf(a.get()), 7), 1u) << "counted once";
  gc.setLocalPosition(Vec3f{-20, 0, 0});
  steps(0.4);
  EXPECT_EQ(ec->count("end"), 1u);
  EXPECT_EQ(ea->count("end"), 1u);
  EXPECT_EQ(eb->count("end"), 0u);

  // The overlap a and b had when they registered: the world tests it from
  // the moment their reactors were added, so its end is heard, once.
  gb.setLocalPosition(Vec3f{30, 0, 0});
  steps(0.5);
  EXPECT_EQ(eb->count("end"), 1u);
  EXPECT_EQ(ea->count("end"), 2u);
  EXPECT_EQ(ea->count("begin"), 2u) << "never counted twice";
  gb.setLocalPosition(Vec3f{1.5f, 0, 0});
  steps(0.6);
  EXPECT_EQ(eb->count("begin"), 2u);
  EXPECT_EQ(implOf(b.get())->intersectionCount(8, implOf(a.get()), 7), 1u);

  EXPECT_EQ(intersections->unregisterInstance(a.get()), ZY_OK);
  EXPECT_EQ(eb->count("end"), 2u) << "a's bodies went: b hears the end";
  EXPECT_EQ(intersections->unregisterInstance(b.get()), ZY_OK);
  EXPECT_EQ(intersections->unregisterInstance(c.get()), ZY_OK);
  EXPECT_TRUE(ZytClientApp::instance()->boundsReceiver().isEmpty()) << "every reactor went back";
}

}  // namespace
