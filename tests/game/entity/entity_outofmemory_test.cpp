// Entity instances with every allocation failed in turn: a transient one
// made under a mover, given a scope, listed by a mover iterator, and
// destroyed; a stored one made with its record, and one read back from its
// record. Each call either does all it says or answers out of memory and
// leaves the manager's lists as they were; nothing is kept once the
// instance is gone.
#include <cstdio>
#include <functional>
#include <string>

#include "api/apiconcept.h"
#include "api/apiinst.h"
#include "api/apiregion.h"
#include "api/clip.h"
#include "api/zyimp.h"
#include "entity_fixture.h"
#include "game/entity/entityrecord.h"
#include "game/entity/tickmgr.h"
#include "game/script/oomwatch.h"
#include "kernel/store/vol.h"
#include "support/allocsweep.h"

namespace {

using namespace Zy;

class EntityOutOfMemory : public EntityTest {
protected:
  void SetUp() override {
    EntityTest::SetUp();
    zone = Zone::create("yard", db);
    mover = Group::create("post", zone.root(), db);
    scope = Group::create("porch", zone.root(), db);
  }
  void TearDown() override {
    zone = Zone();
    mover = Group();
    scope = Group();
    EntityTest::TearDown();
  }

  Zone zone;
  Group mover, scope;
};

struct Outcome {
  ZyResult made = ZY_OK, scoped = ZY_OK, listed = ZY_OK;
  bool named = false, transient = false, inScopeList = false, iteratorHasIt = false;
  u32 moverEntries = 0, scopeEntries = 0, scopeCount = 0;
};

TEST_F(EntityOutOfMemory, MakingScopingAndListingAnInstanceIsWholeOrLeavesTheListsAsTheyWere) {
  oomtest::ErrorChannelWatch watch;
  // The instance made, if any; destroyed by the caller with memory back.
  const auto exercise = [&](Outcome& out) {
    ComRef<EntityInstance> ghost;
    out.made = manager->createTransientInstance("ghost", mover, Object(), db, ghost.out());
    out.named = impl()->hasName("ghost");
    out.moverEntries = impl()->moverEntryCount(mover);
    if (!ghost) return ghost;
    out.transient = impl()->isTransientListed(ghost.get());
    out.scoped = ghost->addScope(0, scope);
    out.scopeEntries = impl()->scopeEntryCount(scope);
    out.scopeCount = ghost->scopeCount();
    ComRef<EntityIterator> it;
    out.listed = manager->createMoverIterator(mover, it.out());
    for (; it && it->isValid(); it->next()) {
      ComRef<EntityInstance> i;
      it->current(i.out());
      out.iteratorHasIt = out.iteratorHasIt || i.get() == ghost.get();
    }
    return ghost;
  };
  const auto destroy = [](ComRef<EntityInstance> ghost) {
    if (ghost) ghost->destroy();
  };
  const auto check = [&](const Outcome& out) {
    if (out.made >= 0) {
      EXPECT_TRUE(out.named && out.transient);
      EXPECT_EQ(out.moverEntries, 1u);
    } else {
      EXPECT_EQ(out.made, ZY_E_OUTOFMEMORY);
      EXPECT_FALSE(out.named) << "a registration half-made";
      EXPECT_EQ(out.moverEntries, 0u) << "a registration half-made";
      return;
    }
    if (out.scoped >= 0) {
      EXPECT_EQ(out.scopeEntries, 1u);
      EXPECT_EQ(out.scopeCount, 1u);
    } else {
      EXPECT_EQ(out.scoped, ZY_E_OUTOFMEMORY);
      EXPECT_EQ(out.scopeEntries, 0u) << "a scope entry half-made";
    }
    if (out.listed >= 0)
      EXPECT_TRUE(out.iteratorHasIt) << "an iterator short of its instance";
    else
      EXPECT_EQ(out.listed, ZY_E_OUTOFMEMORY);
    EXPECT_FALSE(impl()->hasName("ghost"));
    EXPECT_EQ(impl()->moverEntryCount(mover), 0u);
    EXPECT_EQ(impl()->scopeEntryCount(scope), 0u);
  };
  {
    Outcome out;
    destroy(exercise(out));
    ASSERT_EQ(out.made, ZY_OK);
    ASSERT_EQ(out.scoped, ZY_OK);
    ASSERT_EQ(out.listed, ZY_OK);
    check(out);
  }
  allocsweep::sweep("transient entity", [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    Outcome out;
    ComRef<EntityInstance> ghost = exercise(out);
    run.recover();
    destroy(ghost);
    ghost.reset();
    check(out);
    if (!run.reached()) {
      EXPECT_EQ(out.made, ZY_OK);
    }
    EXPECT_EQ(balance.kept(), 0) << "bytes kept once the instance was gone";
  });
}

// A stored instance: its concept and record clip are made with it, or
// nothing is, so that its name is free for the next try. With every request
// refused from some point on, the concept made earlier in the same call
// goes again with no memory at all: its label, its facts and their nodes.
TEST_F(EntityOutOfMemory, AStoredInstanceComesWithItsRecordOrLeavesNothing) {
  const char* const recordType = "application/x-zy-entityinstance";
  // The first instance fills the store's tables, which stay. Each run has
  // a name of its own, so that one run's leftovers do not refuse the next.
  bool warm = false;
  u32 serial = 0;
  // The spare node the database's free set may keep for its next range is
  // a reserve a run may use up or leave: not counted as kept.
  long long nodeBytes = 0;
  const auto spareNodeBytes = [&]() -> long long {
    const VolumeHeader* volume = databaseVolume(db);
    return volume && volume->freeSet().hasSpareNode() ? nodeBytes : 0;
  };
  const auto scenario = [&](const allocsweep::Run& run) {
    char name[32], conceptName[64], recordName[64];
    std::snprintf(name, sizeof name, "door%u", serial++);
    std::snprintf(conceptName, sizeof conceptName, "ZytEntityInstance$%s", name);
    std::snprintf(recordName, sizeof recordName, "__zygdk_ZytEntityInstance$%s", name);
    const long long spareBefore = spareNodeBytes();
    allocsweep::HeapBalance balance;
    ComRef<EntityInstance> door;
    const ZyResult made =
        manager->createInstance(name, mover, Object(), EntityInstance2::MOVE_WITH_START_MOVER, db, door.out());
    run.recover();
    {  // the handles looked up go before the heap is counted
      const bool named = impl()->hasName(name);
      const bool hasConcept = Concept::find(conceptName).isValid();
      const Clip record = Clip::find(recordName, recordType);
      if (made >= 0) {
        EXPECT_TRUE(named);
        EXPECT_TRUE(hasConcept);
        EXPECT_TRUE(record.isValid()) << "an instance without its record";
        if (record.isValid()) {
          u8 bytes[512];
          u32 got = 0;
          ASSERT_GE(record.read(0, bytes, sizeof bytes, &got), 0);
          EntityRecord back;
          ASSERT_TRUE(decodeRecord(bytes, got, &back));
          EXPECT_EQ(0, OID::compare(back.startMover, mover.oid())) << "a record short of its mover";
          EXPECT_EQ(0, OID::compare(back.uniqueId, Concept::find(conceptName).oid()));
        }
      } else {
        // The store's refusal to make the concept is the create failure.
        EXPECT_TRUE(made == ZY_E_OUTOFMEMORY || made == ZY_E_CREATE_FAILED) << std::hex << made;
        EXPECT_FALSE(door);
        EXPECT_FALSE(named) << "a registration half-made";
        EXPECT_FALSE(hasConcept) << "a concept left claiming the name";
        EXPECT_FALSE(record.isValid()) << "a record of no instance";
      }
    }
    if (door) door->destroy();
    door.reset();
    EXPECT_FALSE(Concept::find(conceptName).isValid());
    EXPECT_FALSE(Clip::find(recordName, recordType).isValid());
    EXPECT_FALSE(impl()->hasName(name));
    if (!run.reached()) {
      EXPECT_EQ(made, ZY_OK);
    }
    if (warm) {
      EXPECT_EQ(balance.kept() - (spareNodeBytes() - spareBefore), 0) << "bytes kept once the instance was gone";
    }
  };
  {
    allocsweep::HeapBalance node;
    // Kept where the compiler must store it, so that the pair is not left out.
    IntervalSet::Node* volatile spare = new (std::nothrow) IntervalSet::Node;
    nodeBytes = node.kept();
    delete spare;
  }
  scenario(allocsweep::Run{});
  // A refused concept logs under a category the log keeps from its first use.
  EXPECT_FALSE(Concept::create("", Concept(), db).isValid());
  warm = true;
  // Every request: the whole sweep takes about a fifth of a second.
  allocsweep::sweep("stored entity", scenario, /*stride=*/1);
}

}  // namespace

namespace {

// A stored instance read back from its record: the instance comes with all
// its record says (type, movers, markers, scopes, ticking), or the look-up
// answers out of memory and nothing of it is listed.
TEST_F(EntityOutOfMemory, AStoredInstanceIsReadWholeOrNotAtAll) {
  const Concept type = Concept::create("__zygd_ET_gate", Concept(), db);
  ASSERT_TRUE(type.isValid());
  struct Case {
    const char* name;
    EntityInstance2::MoveMode mode;
  };
  for (const Case& c : {Case{"marked_gate", EntityInstance2::MOVE_WITH_MARKER},
                        Case{"own_gate", EntityInstance2::MOVE_OWN_GROUP}}) {
    SCOPED_TRACE(c.name);
    {
      ComRef<EntityInstance> made;
      ASSERT_EQ(manager->createInstance(c.name, mover, type, c.mode, db, made.out()), ZY_OK);
      ASSERT_EQ(made->addScope(0, scope), ZY_OK);
      ASSERT_EQ(made->setTicking(false), ZY_OK);
      ASSERT_EQ(made->setTickDelay(3.0f), ZY_OK);
    }
    ASSERT_FALSE(impl()->hasName(c.name)) << "the instance is read afresh by each run";
    const Object marker = Instance::find((std::string("__zygdk_EI_startpos_") + c.name).c_str());
    ASSERT_TRUE(marker.isValid());
    bool warm = false;
    const auto scenario = [&](const allocsweep::Run& run) {
      allocsweep::HeapBalance balance;
      {
        ComRef<EntityInstance> gate;
        const ZyResult found = manager->findInstance(c.name, gate.out());
        run.recover();
        if (found >= 0) {
          ASSERT_TRUE(gate);
          EntityInstanceImpl* g = implOf(gate.get());
          EXPECT_EQ(gate->entityType(), type) << "an instance without its type";
          EXPECT_EQ(g->startMover(), mover);
          if (c.mode == EntityInstance2::MOVE_OWN_GROUP) {
            EXPECT_TRUE(gate->mover().isValid() && gate->mover() != mover) << "an own group";
            EXPECT_TRUE(g->region().isValid());
          } else {
            EXPECT_EQ(gate->mover(), mover);
          }
          EXPECT_EQ(g->startPosition(), marker);
          ASSERT_EQ(gate->scopeCount(), 1u);
          EXPECT_EQ(gate->scope(0), scope);
          EXPECT_EQ(impl()->scopeEntryCount(scope), 1u);
          EXPECT_FALSE(gate->isTicking());
          EXPECT_EQ(gate->tickDelay(), 3.0f);
          EXPECT_TRUE(impl()->hasName(c.name));
        } else {
          EXPECT_EQ(found, ZY_E_OUTOFMEMORY);
          EXPECT_FALSE(gate);
          EXPECT_FALSE(impl()->hasName(c.name)) << "a registration half-made";
          EXPECT_EQ(impl()->scopeEntryCount(scope), 0u);
        }
        if (!run.reached()) {
          EXPECT_EQ(found, ZY_OK);
        }
      }
      EXPECT_FALSE(impl()->hasName(c.name));
      if (warm) {
        EXPECT_EQ(balance.kept(), 0) << "bytes kept once the instance was let go of";
      }
    };
    // What the first read makes for good is made once first.
    scenario(allocsweep::Run{});
    warm = true;
    allocsweep::sweep((std::string("entity read ") + c.name).c_str(), scenario);
    if (HasFailure()) return;
  }
}

// An instance of a type no factory makes, embodied with each request
// refused in turn: it fails, and its warning names the type or says the
// name was not read (the name is a copy too), never "(null)".
TEST_F(EntityOutOfMemory, AnInstanceNotEmbodiedIsWarnedOfWithItsTypesName) {
  const Concept ghost = Concept::create("__zygd_ET_ghost", Concept(), db);
  factory->knownType = Concept::create("__zygd_ET_creature", Concept(), db);
  ComRef<EntityInstance> nobody = create("nobody", mover, ghost);
  ASSERT_TRUE(nobody);
  Utils::Log::global()->setVerbosity(1);
  const std::string said = "failed to embody nobody, failed to create an entity with the type ";
  // The factory's list of the types it was asked for: room kept ahead.
  factory->asked.reserve(4);
  allocsweep::sweep("embody without a factory", [&](const allocsweep::Run& run) {
    factory->asked.clear();
    warnings->lines.clear();
    const ZyResult r = nobody->embody();
    run.recover();
    EXPECT_LT(r, 0);
    EXPECT_EQ(entityOf(nobody.get()), nullptr);
    for (const std::string& line : warnings->lines) {
      const size_t at = line.find(said);
      if (at == std::string::npos) continue;
      const std::string type = line.substr(at + said.size());
      EXPECT_TRUE(type == "__zygd_ET_ghost" || type == "(name not read: out of memory)") << line;
    }
  });
  Utils::Log::global()->setVerbosity(0);
}

}  // namespace

namespace {

// A scope opening while memory runs short, and the frame after it: the
// instance in it is embodied whole (its entity attached, listed live and
// ticking) by the next frame with memory at the latest, never left
// disembodied in an open scope, nor embodied without its live entry or its
// ticks. Embodied at once, and queued by a limit of 0 raised before the
// frame; and closed again, when the entity must go.
TEST_F(EntityOutOfMemory, AnInstanceInAScopeOpenedWithoutMemoryIsEmbodiedWholeByALaterFrame) {
  ComRef<EntityInstance> ghost;
  ASSERT_EQ(manager->createTransientInstance("ghost", mover, Object(), db, ghost.out()), ZY_OK);
  ASSERT_EQ(ghost->addScope(0, scope), ZY_OK);
  TickListener* ticks = implOf(ghost.get())->tickListener();
  double t = 1.0;
  const auto whole = [&](const char* when) {
    TestEntity* e = entityOf(ghost.get());
    ASSERT_NE(e, nullptr) << "left disembodied in an open scope " << when;
    EXPECT_EQ(e->count("attach"), 1u) << when;
    EXPECT_EQ(e->count("detach"), 0u) << when;
    EXPECT_EQ(manager->instanceCount(), 1u) << "embodied but not listed live " << when;
    EXPECT_TRUE(TickManagerImpl::instance().isScheduled(ticks)) << "embodied but not ticking " << when;
  };
  // The scope closes and the entity goes with memory, for the next run.
  const auto closeScope = [&] {
    manager->setEmbodyLimit(0xFFFFFFFFu);
    impl()->scopeClosed(scope);
    frame(t += 0.1);
    EXPECT_EQ(entityOf(ghost.get()), nullptr);
    EXPECT_EQ(manager->instanceCount(), 0u);
    EXPECT_EQ(impl()->pendingEmbodyCount(), 0u);
    allocsweep::Unrefused own;
    factory->made.clear();
  };
  struct Case {
    const char* name;
    u32 limitAtOpening;
  };
  for (const Case& c : {Case{"at once", 0xFFFFFFFFu}, Case{"queued", 0}}) {
    SCOPED_TRACE(c.name);
    const auto scenario = [&](const allocsweep::Run& run) {
      manager->setEmbodyLimit(c.limitAtOpening);
      impl()->scopeOpened(scope);
      manager->setEmbodyLimit(0xFFFFFFFFu);
      frame(t += 0.1);
      run.recover();
      frame(t += 0.1);
      whole("after a frame with memory");
      closeScope();
    };
    scenario(allocsweep::Run{});
    if (HasFailure()) return;
    allocsweep::sweep((std::string("embodiment ") + c.name).c_str(), scenario);
    if (HasFailure()) return;
  }
  // Closed while short of memory: the entity goes by the next frame with
  // memory at the latest, never kept paused in a closed scope.
  allocsweep::sweep("scope closing", [&](const allocsweep::Run& run) {
    {
      allocsweep::Unrefused setUp;
      impl()->scopeOpened(scope);
      frame(t += 0.1);
    }
    whole("before the scope closes");
    impl()->scopeClosed(scope);
    frame(t += 0.1);
    run.recover();
    frame(t += 0.1);
    EXPECT_EQ(entityOf(ghost.get()), nullptr) << "an entity kept in a closed scope";
    EXPECT_EQ(manager->instanceCount(), 0u);
    allocsweep::Unrefused own;
    factory->made.clear();
  });
  ghost->destroy();
}

}  // namespace

namespace {

// A transient instance given a scope that is open (an instance in an
// active zone) with each request refused in turn, its embodiment asked for
// at once or queued by a limit of 0: addScope answers out of memory with
// nothing changed, or the instance is embodied whole (attached once, listed
// live, ticking, the scope known open) by the next frame with memory, though
// the manager's queue had no room for it. Each run has a manager of its
// own, whose queue has no room kept from an earlier run.
TEST_F(EntityOutOfMemory, AnInstanceGivenAnOpenScopeWithoutMemoryIsEmbodiedWholeByALaterFrame) {
  const Region shape = Region::create("spot", Box3f{{-1, -1, -1}, {1, 1, 1}}, db);
  const Instance spot = Instance::create("spot", shape, mover, db);
  activate(zone.root());
  ASSERT_TRUE(spot.inScope());
  const auto renewManager = [&] {
    manager.reset();
    resetEntitySingletons();
    ASSERT_GE(Com::createInstance(CLSID_EntityManagerImpl, nullptr, ZytEntityManager::IID, manager.outVoid(),
                                  "zuvadodid"),
              0);
    ASSERT_EQ(manager->registerEntityFactory(factory), ZY_OK);
  };
  double t = 1.0;
  struct Case {
    const char* name;
    u32 limit;
  };
  for (const Case& c : {Case{"open scope added, embodied at once", 0xFFFFFFFFu}, Case{"open scope added, queued", 0}}) {
    SCOPED_TRACE(c.name);
    allocsweep::sweep(c.name, [&](const allocsweep::Run& run) {
      ComRef<EntityInstance> ghost;
      {
        const allocsweep::Unrefused setUp;
        renewManager();
        ASSERT_EQ(manager->createTransientInstance("ghost", mover, Object(), db, ghost.out()), ZY_OK);
        manager->setEmbodyLimit(c.limit);
      }
      const ZyResult added = ghost->addScope(0, spot);
      run.recover();
      manager->setEmbodyLimit(0xFFFFFFFFu);
      frame(t += 0.1);
      TestEntity* e = entityOf(ghost.get());
      if (added >= 0) {
        EXPECT_EQ(ghost->scopeCount(), 1u);
        EXPECT_EQ(implOf(ghost.get())->activeScopeCount(), 1u) << "the open scope not known open";
        ASSERT_NE(e, nullptr) << "left disembodied in an open scope";
        EXPECT_EQ(e->count("attach"), 1u);
        EXPECT_EQ(manager->instanceCount(), 1u) << "embodied but not listed live";
        EXPECT_TRUE(TickManagerImpl::instance().isScheduled(implOf(ghost.get())->tickListener()))
            << "embodied but not ticking";
      } else {
        EXPECT_EQ(added, ZY_E_OUTOFMEMORY);
        EXPECT_EQ(ghost->scopeCount(), 0u);
        EXPECT_EQ(impl()->scopeEntryCount(spot), 0u) << "a scope entry half-made";
        EXPECT_EQ(implOf(ghost.get())->activeScopeCount(), 0u);
        EXPECT_EQ(e, nullptr);
      }
      if (!run.reached()) {
        EXPECT_EQ(added, ZY_OK);
      }
      const allocsweep::Unrefused tearDown;
      ghost->destroy();
      ghost.reset();
      factory->made.clear();
    });
    if (HasFailure()) return;
  }
}

}  // namespace

namespace {

// An instance that moves with a group of its own, embodied with each
// request refused in turn: embodied whole, with the start mover's world
// asset (a region) advised resident once, or out of memory with its group
// back and nothing advised; destroyed, no advice of it is left.
TEST_F(EntityOutOfMemory, AnOwnGroupsEmbodimentIsWholeOrTakesItsAdvicesBack) {
  const Region crate = Region::create("crate", Box3f{{-1, -1, -1}, {1, 1, 1}}, db);
  ASSERT_EQ(mover.addAsset(crate), ZY_OK);
  const ZytOIDRef<> asset(recordOf(crate));
  // The advices the world counts on the region.
  const auto advices = [&] {
    const WorldRefTable::Owner* owner = ZytWorld::instance()->references().findOwner(asset);
    return owner ? owner->count : 0;
  };
  u32 serial = 0;
  allocsweep::sweep("own group embodied", [&](const allocsweep::Run& run) {
    ComRef<EntityInstance> keeper;
    {
      const allocsweep::Unrefused setUp;
      const std::string name = "keeper" + std::to_string(serial++);
      keeper = create(name.c_str(), mover, Object(), EntityInstance2::MOVE_OWN_GROUP);
      ASSERT_TRUE(keeper);
      ASSERT_EQ(entityOf(keeper.get()), nullptr) << "its zone is not active: not embodied at once";
    }
    const ZyResult r = keeper->embody();
    run.recover();
    const Group own = Group::cast(keeper->mover());
    if (r >= 0) {
      EXPECT_NE(entityOf(keeper.get()), nullptr);
      EXPECT_EQ(advices(), 1) << "the asset not advised resident once";
      EXPECT_EQ(own.parent(), zone.root());
    } else {
      EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
      EXPECT_EQ(entityOf(keeper.get()), nullptr);
      EXPECT_EQ(advices(), 0) << "an advice kept for an embodiment that failed";
      EXPECT_FALSE(own.parent().isValid()) << "the group left in the zone";
    }
    if (!run.reached()) {
      EXPECT_EQ(r, ZY_OK);
    }
    const allocsweep::Unrefused tearDown;
    EXPECT_EQ(keeper->destroy(), ZY_OK);
    keeper.reset();
    factory->made.clear();
    EXPECT_EQ(advices(), 0) << "an advice left once the instance is gone";
  });
}

}  // namespace

namespace {

// Every entity let go at once (releaseAll) with each request refused in
// turn: each is detached once and none is left embodied or listed live.
TEST_F(EntityOutOfMemory, ReleasingEveryEntityWithoutMemoryLetsEachGo) {
  std::vector<ComRef<EntityInstance>> instances;
  for (const char* name : {"one", "two", "three"}) {
    ComRef<EntityInstance> made;
    ASSERT_EQ(manager->createTransientInstance(name, mover, Object(), db, made.out()), ZY_OK);
    instances.push_back(made);
  }
  allocsweep::sweep("every entity released", [&](const allocsweep::Run& run) {
    std::vector<TestEntity*> entities;
    {
      const allocsweep::Unrefused setUp;
      for (const ComRef<EntityInstance>& i : instances) ASSERT_EQ(i->embody(), ZY_OK);
      ASSERT_EQ(manager->instanceCount(), 3u);
      for (const ComRef<EntityInstance>& i : instances) entities.push_back(entityOf(i.get()));
    }
    EXPECT_EQ(manager->releaseAll(), ZY_OK);
    run.recover();
    EXPECT_EQ(manager->instanceCount(), 0u);
    for (size_t k = 0; k < instances.size(); ++k) {
      EXPECT_EQ(entityOf(instances[k].get()), nullptr) << "an entity kept embodied, listed nowhere";
      EXPECT_EQ(entities[k]->count("detach"), 1u);
    }
    const allocsweep::Unrefused own;
    factory->made.clear();
  });
  for (const ComRef<EntityInstance>& i : instances) i->destroy();
}

}  // namespace

namespace {

// Made persistent with each request refused in turn: listed by the manager
// and persistent, or out of memory with neither. The list is emptied after
// each run, so that every run asks for its room again.
TEST_F(EntityOutOfMemory, AnInstanceMadePersistentIsListedOrLeftAsItWas) {
  ComRef<EntityInstance> ghost = create("ghost", mover);
  ASSERT_TRUE(ghost);
  allocsweep::sweep("persistent instance", [&](const allocsweep::Run& run) {
    const ZyResult r = ghost->setPersistent(true);
    run.recover();
    if (r == ZY_OK) {
      EXPECT_TRUE(ghost->isPersistent());
      EXPECT_TRUE(impl()->isPersistentListed(ghost.get())) << "persistent but not listed";
    } else {
      EXPECT_TRUE(run.reached());
      EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
      EXPECT_FALSE(ghost->isPersistent());
      EXPECT_FALSE(impl()->isPersistentListed(ghost.get()));
    }
    ASSERT_EQ(ghost->setPersistent(false), ZY_OK);
    ASSERT_EQ(manager->releaseAll(), ZY_OK);
  });
  ghost->destroy();
}

// A live instance's tick settings changed with each request refused in
// turn: the setting changes and the ticks follow it, or the call answers
// out of memory with the setting and the ticks as they were. Each run has a
// fresh tick manager, whose schedule has no room yet.
TEST_F(EntityOutOfMemory, ATickSettingChangedWithoutMemoryIsFollowedOrLeftAsItWas) {
  struct Settings {
    bool ticking;
    float delay;
    s16 priority;
    bool operator==(const Settings& o) const {
      return ticking == o.ticking && delay == o.delay && priority == o.priority;
    }
  };
  const auto settingsOf = [](EntityInstance* i) {
    return Settings{i->isTicking(), i->tickDelay(), EntityInstanceImpl::of(i)->tickPriority()};
  };
  const struct {
    const char* name;
    Settings before, after;
    std::function<ZyResult(EntityInstance*)> change;
  } cases[] = {
      {"ticking switched on", {false, 0.5f, 2}, {true, 0.5f, 2},
       [](EntityInstance* i) { return i->setTicking(true); }},
      {"tick delay", {true, 0.5f, 2}, {true, 0.25f, 2}, [](EntityInstance* i) { return i->setTickDelay(0.25f); }},
      {"tick priority", {true, 0.5f, 2}, {true, 0.5f, 5},
       [](EntityInstance* i) { return EntityInstanceImpl::of(i)->setTickPriority(5); }},
  };
  u32 serial = 0;
  for (const auto& c : cases) {
    allocsweep::sweep(c.name, [&](const allocsweep::Run& run) {
      ComRef<EntityInstance> ticker;
      {
        const allocsweep::Unrefused setUp;
        TickManagerImpl::resetForTests();
        const std::string name = "ticker" + std::to_string(serial++);
        ticker = create(name.c_str(), mover);
        ASSERT_TRUE(ticker);
        ASSERT_EQ(ticker->setTicking(c.before.ticking), ZY_OK);
        ASSERT_EQ(ticker->setTickDelay(c.before.delay), ZY_OK);
        ASSERT_EQ(EntityInstanceImpl::of(ticker.get())->setTickPriority(c.before.priority), ZY_OK);
        ASSERT_EQ(EntityInstanceImpl::of(ticker.get())->embody(), ZY_OK);
      }
      const ZyResult r = c.change(ticker.get());
      run.recover();
      const bool scheduled =
          TickManagerImpl::instance().isScheduled(EntityInstanceImpl::of(ticker.get())->tickListener());
      if (r == ZY_OK) {
        EXPECT_TRUE(settingsOf(ticker.get()) == c.after);
        EXPECT_EQ(scheduled, c.after.ticking);
      } else {
        EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
        EXPECT_TRUE(settingsOf(ticker.get()) == c.before) << "a setting the ticks do not follow";
        EXPECT_EQ(scheduled, c.before.ticking) << "the ticking it had lost";
      }
      const allocsweep::Unrefused tearDown;
      EXPECT_EQ(ticker->destroy(), ZY_OK);
      ticker.reset();
      factory->made.clear();
    });
  }
}

// An instance that cannot be embodied (for want of memory, a type no
// factory makes, no type, an entity that refuses to attach) is warned of by
// its name, or as an unnamed instance when it has none (not by an empty
// name).
TEST_F(EntityOutOfMemory, AnInstanceNotEmbodiedIsWarnedOfByNameOrAsUnnamed) {
  enum How { OUT_OF_MEMORY, UNKNOWN_TYPE, NO_TYPE, ATTACH_REFUSED };
  struct Case {
    How how;
    const char* name;
    const char* said;
  };
  const Case cases[] = {
      {OUT_OF_MEMORY, nullptr, "warning|gamedev|entity:536|failed to embody an unnamed instance, out of memory"},
      {OUT_OF_MEMORY, "", "warning|gamedev|entity:536|failed to embody an unnamed instance, out of memory"},
      {OUT_OF_MEMORY, "ghost", "warning|gamedev|entity:536|failed to embody ghost, out of memory"},
      {UNKNOWN_TYPE, nullptr,
       "warning|gamedev|entity:536|failed to embody an unnamed instance, failed to create an entity with the type "
       "__zygd_ET_ghost"},
      {UNKNOWN_TYPE, "",
       "warning|gamedev|entity:536|failed to embody an unnamed instance, failed to create an entity with the type "
       "__zygd_ET_ghost"},
      {UNKNOWN_TYPE, "nobody",
       "warning|gamedev|entity:536|failed to embody nobody, failed to create an entity with the type __zygd_ET_ghost"},
      {NO_TYPE, nullptr,
       "warning|gamedev|entity:540|failed to embody an unnamed instance, failed to create an entity with an invalid "
       "type"},
      {NO_TYPE, "",
       "warning|gamedev|entity:540|failed to embody an unnamed instance, failed to create an entity with an invalid "
       "type"},
      {NO_TYPE, "untyped",
       "warning|gamedev|entity:540|failed to embody untyped, failed to create an entity with an invalid type"},
      {ATTACH_REFUSED, nullptr, "warning|gamedev|entity:577|failed to embody an unnamed instance"},
      {ATTACH_REFUSED, "", "warning|gamedev|entity:577|failed to embody an unnamed instance"},
      {ATTACH_REFUSED, "refused", "warning|gamedev|entity:577|failed to embody entity refused"},
  };
  const Concept creature = Concept::create("__zygd_ET_creature", Concept(), db);
  const Concept ghost = Concept::create("__zygd_ET_ghost", Concept(), db);
  ASSERT_TRUE(creature.isValid() && ghost.isValid());
  Utils::Log::global()->setVerbosity(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name ? c.name : "(null)") + ", case " + std::to_string(c.how));
    // Only creatures are made, unless every type is.
    factory->knownType = c.how == UNKNOWN_TYPE || c.how == NO_TYPE ? Object(creature) : Object();
    factory->refuseAttach = c.how == ATTACH_REFUSED;
    const Object type = c.how == UNKNOWN_TYPE ? Object(ghost) : c.how == ATTACH_REFUSED ? Object(creature) : Object();
    ComRef<EntityInstance> instance;
    ASSERT_EQ(manager->createTransientInstance(c.name, mover, type, db, instance.out()), ZY_OK);
    warnings->lines.clear();
    ZyResult r = ZY_OK;
    {
      allocsweep::Failing failing(c.how == OUT_OF_MEMORY ? 1 : 0, true);
      r = instance->embody();
    }
    EXPECT_EQ(r, c.how == OUT_OF_MEMORY ? ZY_E_OUTOFMEMORY : ZY_E_FAIL);
    EXPECT_EQ(warnings->lines, std::vector<std::string>{c.said});
    EXPECT_EQ(entityOf(instance.get()), nullptr);
    instance->destroy();
  }
  Utils::Log::global()->setVerbosity(0);
}

}  // namespace
