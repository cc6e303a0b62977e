// Set-up of the entity-runtime tests: the world fixture of the API with a
// database for new objects, every framework singleton fresh, the entity
// manager at hand, and entities and factories that record what reaches
// them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/world_fixture.h"
#include "app/clientapp.h"
#include "game/entity/entitymanager.h"
#include "game/entity/intersection.h"
#include "game/script/gamedev_fixture.h"
#include "support/allocsweep.h"

inline void resetEntitySingletons() {
  Zy::IntersectionManagerImpl::resetForTests();
  Zy::EntityManagerImpl::resetForTests();
  resetGamedevSingletons();
}

// What an entity heard, in order. The test's own records take no request
// of a sweep and are never refused.
struct EntityEvent {
  std::string what;  // "tick", "attach", "detach", "begin", "end"
  float seconds;
  bool destroying;
  u32 ownTag;
  Zy::EntityInstance* other;
  u32 otherTag;
  u64 serial = nextSerial();  // order across every entity of the test

  static u64 nextSerial() {
    static u64 n = 0;
    return ++n;
  }
};

class TestEntity : public Zy::EntityBase {
public:
  ZyResult receiveMessage(Zy::MessagePeer*, Zy::Message*, Com::Unknown*) override { return ZY_OK; }
  void tick(float seconds) override {
    record({"tick", seconds, false, 0, nullptr, 0});
    if (onTick) onTick(this);
  }
  bool attach(Zy::EntityInstance* instance) override {
    record({"attach", 0, false, 0, instance, 0});
    if (refuse) return false;
    return EntityBase::attach(instance);
  }
  void detach(bool destroying) override {
    record({"detach", 0, destroying, 0, nullptr, 0});
    if (onDetach) onDetach(this);
    EntityBase::detach(destroying);
  }
  void intersectionBegin(u32 ownTag, Zy::EntityInstance* other, u32 otherTag) override {
    events.push_back({"begin", 0, false, ownTag, other, otherTag});
  }
  void intersectionEnd(u32 ownTag, Zy::EntityInstance* other, u32 otherTag) override {
    events.push_back({"end", 0, false, ownTag, other, otherTag});
  }

  size_t count(const std::string& what) const {
    size_t n = 0;
    for (const EntityEvent& e : events) n += e.what == what;
    return n;
  }
  std::vector<float> ticks() const {
    std::vector<float> out;
    for (const EntityEvent& e : events)
      if (e.what == "tick") out.push_back(e.seconds);
    return out;
  }

  void record(const EntityEvent& event) {
    allocsweep::Unrefused own;
    events.push_back(event);
  }

  std::vector<EntityEvent> events;
  bool refuse = false;
  void (*onTick)(TestEntity* self) = nullptr;
  void (*onDetach)(TestEntity* self) = nullptr;
  void* context = nullptr;
};

// Makes a TestEntity for its one entity type (every type when none is
// set) and keeps each it made, so that tests can look at them afterwards.
class TestFactory : public Zy::EntityFactoryBase {
public:
  ZyResult createEntity(const Zy::Object& type, Zy::Entity** out) override {
    allocsweep::Unrefused own;
    asked.push_back(type);
    *out = nullptr;
    if (knownType.sid() && type != knownType) return ZY_E_FAIL;
    if (handBack) {
      *out = handBack;
      handBack->AddRef();
      return ZY_OK;
    }
    TestEntity* entity = new TestEntity;
    if (refuseAttach) entity->refuse = true;
    made.emplace_back(entity->entityView());
    *out = entity->entityView();
    return ZY_OK;
  }
  void releaseEntity(Zy::Entity* entity) override {
    allocsweep::Unrefused own;
    released.push_back(entity);
  }

  TestEntity* last() const { return made.empty() ? nullptr : static_cast<TestEntity*>(made.back().get()); }

  Zy::Object knownType;
  bool refuseAttach = false;
  Zy::Entity* handBack = nullptr;  // handed out instead of a new entity
  std::vector<Zy::Object> asked;
  std::vector<Zy::ComRef<Zy::Entity>> made;
  std::vector<Zy::Entity*> released;
};

class EntityTest : public WorldApiTest {
protected:
  // Back to a fresh application that init has been called on, as in a
  // program: later tests of the process open databases through it.
  static void resetApplication() {
    Zy::ZytClientApp* app = Zy::ZytClientApp::instance();
    app->resetForTesting();
    int argc = 0;
    app->init(argc, nullptr);
  }

  void SetUp() override {
    WorldApiTest::SetUp();
    resetApplication();
    resetEntitySingletons();
    clock.reset(new FrameClock);
    db = Zy::Database(path("level.zy").c_str(), 3);
    ASSERT_TRUE(db.isValid());
    ASSERT_GE(Com::createInstance(Zy::CLSID_EntityManagerImpl, nullptr, Zy::ZytEntityManager::IID,
                                  manager.outVoid(), "zuvadodid"),
              0);
    factory = new TestFactory;
    manager->registerEntityFactory(factory);
  }

  void TearDown() override {
    manager.reset();
    resetEntitySingletons();
    resetApplication();
    if (factory) factory->Release();
    factory = nullptr;
    db = Zy::Database();
    WorldApiTest::TearDown();
  }

  Zy::EntityManagerImpl* impl() const { return static_cast<Zy::EntityManagerImpl*>(manager.get()); }
  static Zy::EntityInstanceImpl* implOf(Zy::EntityInstance* instance) { return Zy::EntityInstanceImpl::of(instance); }

  // A frame of the application's listeners at engine time t.
  void frame(double t) {
    clock->set(t);
    Zy::GameApp::notifyUpdate(clock->now());
  }

  Zy::ComRef<Zy::EntityInstance> create(const char* name, const Zy::Object& mover = Zy::Object(),
                                        const Zy::Object& type = Zy::Object(),
                                        Zy::EntityInstance2::MoveMode mode = Zy::EntityInstance2::MOVE_WITH_START_MOVER) {
    Zy::ComRef<Zy::EntityInstance> out;
    EXPECT_EQ(manager->createInstance(name, mover, type, mode, db, out.out()), ZY_OK) << (name ? name : "(null)");
    return out;
  }

  // The entity of an instance as the test's class, or null.
  static TestEntity* entityOf(Zy::EntityInstance* instance) {
    Zy::Entity* e = nullptr;
    instance->entity(&e);
    if (!e) return nullptr;
    e->Release();
    return static_cast<TestEntity*>(e);
  }

  Zy::Database db;
  Zy::ComRef<Zy::ZytEntityManager> manager;
  TestFactory* factory = nullptr;
  std::unique_ptr<FrameClock> clock;
};
