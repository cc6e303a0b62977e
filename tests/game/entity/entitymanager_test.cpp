// The entity manager's life cycle of instances in deterministic engine
// time: embodiments and releases under the per-frame limit, scopes opening,
// closing and reopening, persistent, unnamed and transient instances,
// factories, iterators and the look-ups by name, id and entity.
#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "api/clip.h"
#include "entity_fixture.h"
#include "kernel/kb/kbquery.h"
#include "support/allocsweep.h"

namespace {

using namespace Zy;

// Drives the entity manager by hand: tests report scopes straight to the implementation with
// scopeOpened and scopeClosed, and step time with frame, which works off what the embodiment limit
// held back. Opening a scope asks for an entity for the instances listed under it; closing it
// pauses the entity and queues its release unless another scope is active or the instance is
// persistent. The outcome is read from the fixture's TestFactory and TestEntity records. A test
// must set the limit before it opens or closes the scope, because a request within the limit is
// met at once.
class EntityManagerTest : public EntityTest {
protected:
  // The base goes first because both objects are created in its db.
  void SetUp() override {
    EntityTest::SetUp();
    zone = Zone::create("yard", db);
    mover = Group::create("post", zone.root(), db);
  }
  // The handles are dropped before the base tears down, the reverse of SetUp.
  void TearDown() override {
    zone = Zone();
    mover = Group();
    EntityTest::TearDown();
  }

  // A stored instance with a scope object of its own.
  ComRef<EntityInstance> withScope(const char* name, const Object& scope) {
    // The first argument is a slot index, so this scope takes slot 0 and a test can add a second
    // one in slot 1. The check is an EXPECT because ASSERT macros cannot be used in a function
    // that returns a value.
    ComRef<EntityInstance> i = create(name, mover);
    EXPECT_EQ(i->addScope(0, scope), ZY_OK);
    return i;
  }
  // A plain group is enough for a scope here, since the tests report its opening and closing to
  // the manager themselves and need no active zone.
  Group scopeObject(const char* name) { return Group::create(name, zone.root(), db); }

  Zone zone;
  Group mover;
};

TEST_F(EntityManagerTest, TheComponentAnswersItsThreeInterfacesWithOneView) {
  void* views[4] = {};
  const Com::Guid* ids[4] = {&EntityManager::IID, &EntityManager2::IID, &ZytEntityManager::IID, &Com::Unknown::IID};
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(Com::createInstance(CLSID_EntityManagerImpl, nullptr, *ids[i], &views[i], "zuvadodid"), ZY_OK);
    EXPECT_EQ(views[i], views[0]);
    // Each successful request hands out a reference, which is given back here; afterwards the
    // pointers serve for comparison only.
    static_cast<Com::Unknown*>(views[i])->Release();
  }
  // Starts non-null, so the null check below proves that the failed query cleared it.
  void* none = &views[0];
  EXPECT_EQ(manager->QueryInterface(EntityInstance::IID, &none), ZY_E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  // Passing an outer object asks for aggregation, which the component refuses.
  EXPECT_EQ(Com::createInstance(CLSID_EntityManagerImpl, manager.get(), EntityManager::IID, &none, "zuvadodid"),
            ZY_E_NOAGGREGATION);
  // The default is the largest u32, so in tests that set no limit a scope that opens embodies its
  // instances without waiting for a frame.
  EXPECT_EQ(manager->embodyLimit(), 0xFFFFFFFFu);
}

// Limit 0: nothing is embodied or released until it is raised; then one
// per frame.
TEST_F(EntityManagerTest, LimitZeroQueuesUntilItIsRaised) {
  const Group s = scopeObject("s");
  ComRef<EntityInstance> a = withScope("a", s), b = withScope("b", s);
  // Must come before the scope opens: under the default limit both instances would be embodied
  // inside scopeOpened and nothing would be queued.
  manager->setEmbodyLimit(0);
  impl()->scopeOpened(s);
  EXPECT_EQ(impl()->pendingEmbodyCount(), 2u);
  frame(0.1);
  frame(0.2);
  EXPECT_EQ(manager->instanceCount(), 0u);
  EXPECT_EQ(entityOf(a.get()), nullptr);
  manager->setEmbodyLimit(1);
  // One frame at limit 1 takes one entry from the queue of two: a goes now, b in the frame at 0.4.
  frame(0.3);
  EXPECT_NE(entityOf(a.get()), nullptr) << "oldest first";
  EXPECT_EQ(entityOf(b.get()), nullptr);
  frame(0.4);
  EXPECT_NE(entityOf(b.get()), nullptr);
  EXPECT_EQ(manager->instanceCount(), 2u);

  // Releases wait as well while the limit is 0.
  manager->setEmbodyLimit(0);
  // Closing queues the releases but leaves both entities counted, so instanceCount stays at 2
  // until an update is allowed to work them off.
  impl()->scopeClosed(s);
  EXPECT_EQ(impl()->pendingReleaseCount(), 2u);
  frame(0.5);
  EXPECT_EQ(manager->instanceCount(), 2u);
  // 5 is more than the two that wait, so a single update clears the queue.
  manager->setEmbodyLimit(5);
  frame(0.6);
  EXPECT_EQ(manager->instanceCount(), 0u);
  EXPECT_EQ(factory->released.size(), 2u);
}

// Limit 1: one embodiment between two updates, whether requested or
// queued, and one release per update.
TEST_F(EntityManagerTest, LimitOneSpreadsEmbodimentsAndReleasesOverFrames) {
  const Group s = scopeObject("s");
  std::vector<ComRef<EntityInstance>> all;
  const char* names[] = {"a", "b", "c"};
  for (const char* n : names) all.push_back(withScope(n, s));
  manager->setEmbodyLimit(1);
  // Three requests meet a limit of 1: a is embodied inside this call, b and c are queued.
  impl()->scopeOpened(s);
  EXPECT_EQ(manager->instanceCount(), 1u) << "the first request embodies at once";
  EXPECT_EQ(impl()->pendingEmbodyCount(), 2u);
  // The embodiment made by scopeOpened has used up the allowance up to and including this update,
  // so b has to wait for the one at 0.2.
  frame(0.1);
  EXPECT_EQ(manager->instanceCount(), 1u) << "the request counted against this update's limit";
  frame(0.2);
  EXPECT_EQ(manager->instanceCount(), 2u);
  frame(0.3);
  EXPECT_EQ(manager->instanceCount(), 3u);
  EXPECT_EQ(impl()->pendingEmbodyCount(), 0u);

  // Unlike the first embodiment, no release happens inside the call; all three wait for updates.
  impl()->scopeClosed(s);
  // Frames 0.4, 0.5 and 0.6 must leave 2, 1 and 0 entities. The last --left wraps the unsigned
  // value, but f is 7 by then and the loop ends before it is read.
  for (u32 left = 2, f = 4; f < 7; ++f, --left) {
    frame(0.1 * f);
    EXPECT_EQ(manager->instanceCount(), left);
    EXPECT_EQ(impl()->pendingReleaseCount(), left);
  }
  for (const ComRef<EntityInstance>& i : all) EXPECT_EQ(entityOf(i.get()), nullptr);
}

// A closed scope pauses the entity; reopened before the release is worked
// off, the release is cancelled and the first tick after the pause gets the
// time that passed meanwhile.
TEST_F(EntityManagerTest, ReopeningAScopeCancelsThePendingReleaseAndPaysBackThePausedTime) {
  const Group s = scopeObject("s");
  ComRef<EntityInstance> a = withScope("a", s);
  // Matches the spacing of the frames below, so an unpaused entity ticks once in each of them.
  a->setTickDelay(0.1f);
  frame(1.0);
  impl()->scopeOpened(s);
  TestEntity* e = entityOf(a.get());
  ASSERT_NE(e, nullptr);
  frame(1.1);
  frame(1.2);
  EXPECT_EQ(e->ticks().size(), 2u);
  manager->setEmbodyLimit(0);  // keeps the release pending
  impl()->scopeClosed(s);
  // The pause takes effect in scopeClosed itself, not with the release, so the entity stops
  // ticking while it still exists.
  EXPECT_TRUE(implOf(a.get())->flags() & EntityInstanceImpl::PAUSED);
  frame(1.3);
  frame(1.4);
  frame(1.5);
  EXPECT_EQ(e->ticks().size(), 2u) << "paused: no ticks";
  impl()->scopeOpened(s);
  EXPECT_EQ(impl()->pendingReleaseCount(), 0u);
  EXPECT_FALSE(implOf(a.get())->flags() & EntityInstanceImpl::PAUSED);
  // With releases allowed again, an entry that had wrongly stayed in the queue would be worked off
  // in the next frame and show up as a detach.
  manager->setEmbodyLimit(1);
  frame(1.6);
  ASSERT_EQ(e->ticks().size(), 3u);
  EXPECT_EQ(entityOf(a.get()), e) << "the same entity object, never released";
  // 0.1 s of its own plus the 0.3 s kept back, as engine time counts it.
  const double expected = clock->seconds(1.6) - clock->seconds(1.2);
  // The last tick ran at 1.2 and this one at 1.6, so about 0.4 s is due; a tick that dropped the
  // pause would report only 0.1 s.
  EXPECT_NEAR(e->ticks()[2], expected, 1e-5);
  EXPECT_EQ(e->count("detach"), 0u);
}

TEST_F(EntityManagerTest, PersistentOrStillActiveInstancesOutliveAClosedScope) {
  const Group s1 = scopeObject("s1"), s2 = scopeObject("s2");
  ComRef<EntityInstance> both = withScope("both", s1), kept = withScope("kept", s1);
  // The second slot gives this instance two independent scopes, and one active scope is enough to
  // keep its entity.
  both->addScope(1, s2);
  kept->setPersistent(true);
  EXPECT_TRUE(impl()->isPersistentListed(kept.get()));
  impl()->scopeOpened(s1);
  impl()->scopeOpened(s2);
  // Nothing is queued here: both still has s2 active, and kept is persistent.
  impl()->scopeClosed(s1);
  EXPECT_EQ(impl()->pendingReleaseCount(), 0u);
  frame(0.1);
  EXPECT_EQ(manager->instanceCount(), 2u);
  // This was the last active scope of both, so its release is queued now and worked off in the
  // next frame, while kept stays.
  impl()->scopeClosed(s2);
  frame(0.2);
  EXPECT_EQ(entityOf(both.get()), nullptr);
  EXPECT_NE(entityOf(kept.get()), nullptr);
  // releaseAll lets every entity go and forgets the persistent list.
  EXPECT_EQ(manager->releaseAll(), ZY_OK);
  EXPECT_EQ(entityOf(kept.get()), nullptr);
  EXPECT_FALSE(impl()->isPersistentListed(kept.get()));
  // Tick records must go with the entities; one left behind would still refer to a released
  // entity.
  EXPECT_EQ(TickManagerImpl::instance().recordCount(), 0u);
}

TEST_F(EntityManagerTest, ATakenStoredNameIsRefusedWithItsErrorLine) {
  ComRef<EntityInstance> first = create("door", mover);
  // Logging is turned up just around the refused call, and earlier lines are cleared, so lines[0]
  // is the line of this refusal.
  Utils::Log::global()->setVerbosity(1);
  errors->lines.clear();
  ComRef<EntityInstance> second;
  // A marker value that is never dereferenced. It shows that createInstance leaves the out pointer
  // alone when it refuses a name.
  EntityInstance* untouched = reinterpret_cast<EntityInstance*>(0x1);
  EXPECT_EQ(manager->createInstance("door", mover, Object(), EntityInstance2::MOVE_WITH_START_MOVER, db, &untouched),
            ZY_E_NAME_EXISTS);
  Utils::Log::global()->setVerbosity(0);
  EXPECT_EQ(untouched, reinterpret_cast<EntityInstance*>(0x1));
  ASSERT_FALSE(errors->lines.empty());
  EXPECT_EQ(errors->lines[0], "error|gamedev|entitymanager:609|an entity with the name door has already been registered");
  EXPECT_EQ(Utils::lastError(), ZY_E_NAME_EXISTS);

  // Names whose record or marker name would be cut are refused.
  const std::string longest(223, 'x'), tooLong(224, 'x');
  EntityInstance* none = nullptr;
  EXPECT_EQ(manager->createInstance(tooLong.c_str(), mover, Object(), EntityInstance2::MOVE_WITH_MARKER, db, &none),
            ZY_E_INVALIDARG);
  // The length limit holds for transient instances too, although they get no record.
  EXPECT_EQ(manager->createTransientInstance(tooLong.c_str(), mover, Object(), db, &none), ZY_E_INVALIDARG);
  EXPECT_EQ(none, nullptr);
  ComRef<EntityInstance> fits = create(longest.c_str(), mover, Object(), EntityInstance2::MOVE_WITH_MARKER);
  ASSERT_TRUE(fits);
  const std::string recordName = "__zygdk_ZytEntityInstance$" + longest;
  // The prefix has 26 characters, so 26 + 223 = 249 is the longest record name accepted; a name of
  // 224 would make it 250 and is refused above. The marker's prefix is shorter, 20 characters, so
  // its name comes to 243.
  EXPECT_EQ(recordName.size(), 249u);
  EXPECT_TRUE(Clip::find(recordName.c_str(), "application/x-zy-entityinstance").isValid());
  EXPECT_TRUE(Instance::find(("__zygdk_EI_startpos_" + longest).c_str()).isValid());
}

TEST_F(EntityManagerTest, UnnamedAndTransientInstancesHaveNoStoredForm) {
  ComRef<EntityInstance> unnamed = create(nullptr, mover);
  EXPECT_FALSE(unnamed->concept().isValid());
  EXPECT_TRUE(unnamed->name().isNull());
  // Without a name, the id is what the manager can look the instance up by, so one is given even
  // though nothing is stored.
  EXPECT_TRUE(OID::isSet(unnamed->uniqueId()));
  EXPECT_TRUE(impl()->hasId(unnamed->uniqueId()));
  EXPECT_EQ(impl()->moverEntryCount(mover), 1u);
  ComRef<EntityInstance> byId;
  EXPECT_EQ(manager->findInstanceById(unnamed->uniqueId(), byId.out()), ZY_OK);
  EXPECT_EQ(byId.get(), unnamed.get());
  // This second reference has to go first, or the reset below would not end the instance.
  byId.reset();
  // Copied because the instance that owns the id is about to go.
  const OID gone = unnamed->uniqueId();
  unnamed.reset();
  EXPECT_FALSE(impl()->hasId(gone)) << "nobody holds it: gone with its registration";
  EXPECT_EQ(impl()->moverEntryCount(mover), 0u);

  {
    ComRef<EntityInstance> ghost;
    ASSERT_EQ(manager->createTransientInstance("ghost", mover, Object(), db, ghost.out()), ZY_OK);
    EXPECT_FALSE(ghost->concept().isValid());
    EXPECT_FALSE(Concept::find("ZytEntityInstance$ghost").isValid());
    EXPECT_FALSE(Clip::find("__zygdk_ZytEntityInstance$ghost", nullptr).isValid());
  }
  ComRef<EntityInstance> found;
  // The block above dropped the test's own reference, so finding the instance by name proves that
  // something else holds it.
  ASSERT_EQ(manager->findInstance("ghost", found.out()), ZY_OK) << "kept alive by the transient list";
  EXPECT_TRUE(impl()->isTransientListed(found.get()));
  // Takes the instance off the transient list and out of the name table at once, even though found
  // still holds the object.
  EXPECT_EQ(found->destroy(), ZY_OK);
  EXPECT_FALSE(impl()->isTransientListed(found.get()));
  EXPECT_FALSE(impl()->hasName("ghost"));
  found.reset();
  EntityInstance* none = nullptr;
  // This code is the manager's answer for a name or id it does not know; a null name or an unset
  // id is an invalid argument instead.
  EXPECT_EQ(manager->findInstance("ghost", &none), ZY_E_LISTENER_NOT_REGISTERED);
  EXPECT_EQ(manager->findInstance(nullptr, &none), ZY_E_INVALIDARG);
  EXPECT_EQ(manager->findInstanceById(OID(), &none), ZY_E_INVALIDARG);
}

// A stored instance that nobody holds is read again from its record, also
// after its database was closed and opened again.
TEST_F(EntityManagerTest, FindInstanceRebuildsAStoredInstanceFromItsRecord) {
  const Concept type = Concept::create("__zygd_ET_creature", Concept(), db);
  const Group s = scopeObject("s");
  OID id;
  {
    ComRef<EntityInstance> door = create("door", mover, type);
    id = door->uniqueId();
    door->setPersistent(true);
    door->setPersistent(false);
    door->setTickDelay(0.5f);
    door->setTicking(false);
    EntityInstanceImpl::of(door.get())->setTickPriority(-7);
    // Slot 0 is left empty on purpose. The gap has to survive the record: after reading back,
    // scopeCount is 2, scope(0) is invalid and scope(1) is s.
    door->addScope(1, s);
  }
  // With no live instance left, a later look-up by name has to go through the record.
  EXPECT_FALSE(impl()->hasName("door"));
  ASSERT_EQ(db.flush(), ZY_OK);
  const std::string volume = path("level.zy");
  // Dropping the handle and ending the frame closes the volume; the count of 0 confirms it before
  // the file is opened again.
  db = Database();
  endFrame();
  ASSERT_EQ(store->volumeCount(), 0u);
  // The singletons and the old manager go too, so nothing found below can come from state kept in
  // memory.
  resetEntitySingletons();
  manager.reset();
  db = Database(volume.c_str(), 3);
  ASSERT_TRUE(db.isValid());
  ASSERT_GE(Com::createInstance(CLSID_EntityManagerImpl, nullptr, ZytEntityManager::IID, manager.outVoid(), nullptr), 0);

  ComRef<EntityInstance> door;
  ASSERT_EQ(manager->findInstance("door", door.out()), ZY_OK);
  EntityInstanceImpl* d = EntityInstanceImpl::of(door.get());
  EXPECT_EQ(std::string(door->name().text()), "door");
  EXPECT_EQ(door->uniqueId(), id);
  // Compared with objects looked up by name, because the handles made earlier belong to the closed
  // database.
  EXPECT_EQ(d->startMover(), Group("post"));
  EXPECT_EQ(door->mover(), Group("post"));
  EXPECT_EQ(door->entityType(), Concept::find("__zygd_ET_creature"));
  EXPECT_FALSE(door->isTicking());
  EXPECT_EQ(door->tickDelay(), 0.5f);
  EXPECT_EQ(d->tickPriority(), -7);
  ASSERT_EQ(door->scopeCount(), 2u);
  EXPECT_FALSE(door->scope(0).isValid());
  EXPECT_EQ(door->scope(1), Group("s"));
  // The empty slot adds no entry; s is listed once for its own slot.
  EXPECT_EQ(impl()->scopeEntryCount(Group("s")), 1u);
  ComRef<EntityInstance> again, byId;
  ASSERT_EQ(manager->findInstance("door", again.out()), ZY_OK);
  EXPECT_EQ(again.get(), door.get()) << "a live instance is found by name";
  ASSERT_EQ(manager->findInstanceById(id, byId.out()), ZY_OK);
  EXPECT_EQ(byId.get(), door.get());
}

TEST_F(EntityManagerTest, DestroyRemovesEveryTraceOfAStoredInstance) {
  const Group s = scopeObject("s");
  ComRef<EntityInstance> door = withScope("door", s);
  impl()->scopeOpened(s);
  TestEntity* e = entityOf(door.get());
  ASSERT_NE(e, nullptr);
  // The id and the concept are fetched while the instance still has them, for the look-ups after
  // destroy.
  const OID id = door->uniqueId();
  const Concept concept = Concept::cast(door->concept());
  const Concept placement("__zygdk_EI_instance"), scopeRelation("__zygdk_EI_scope");
  // Checked first so that the absence after destroy means something. The facts run from the mover
  // and from the scope to the instance's concept, so both directions of look-up depend on them.
  ASSERT_TRUE(ZytClientQuery::hasFact(Concept(mover), placement, concept));
  ASSERT_TRUE(ZytClientQuery::hasFact(Concept(s), scopeRelation, concept));
  ASSERT_TRUE(Clip::find("__zygdk_ZytEntityInstance$door", "application/x-zy-entityinstance").isValid());

  EXPECT_EQ(door->destroy(), ZY_OK);
  ASSERT_EQ(e->count("detach"), 1u);
  // The flag lets an entity tell a detach caused by destroy from an ordinary release.
  EXPECT_TRUE(e->events.back().destroying);
  ASSERT_EQ(factory->released.size(), 1u);
  EXPECT_EQ(factory->released[0], static_cast<Entity*>(e));
  EXPECT_EQ(entityOf(door.get()), nullptr);
  EXPECT_FALSE(Clip::find("__zygdk_ZytEntityInstance$door", nullptr).isValid());
  EXPECT_FALSE(Concept::find("ZytEntityInstance$door").isValid());
  EXPECT_FALSE(ZytClientQuery::hasFact(Concept(mover), placement, Object()));
  EXPECT_FALSE(ZytClientQuery::hasFact(Concept(s), scopeRelation, Object()));
  EXPECT_FALSE(impl()->hasName("door"));
  EXPECT_FALSE(impl()->hasId(id));
  // The manager's tables in memory are separate from the facts and the record, so they are checked
  // on their own.
  EXPECT_EQ(impl()->moverEntryCount(mover), 0u);
  EXPECT_EQ(impl()->scopeEntryCount(s), 0u);
  EXPECT_EQ(manager->instanceCount(), 0u);
  EntityInstance* none = nullptr;
  EXPECT_EQ(manager->findInstance("door", &none), ZY_E_LISTENER_NOT_REGISTERED);
  EXPECT_EQ(manager->findInstanceById(id, &none), ZY_E_LISTENER_NOT_REGISTERED);
}

TEST_F(EntityManagerTest, FactoriesAreAskedInOrderAndFailuresWarn) {
  const Concept creature = Concept::create("__zygd_ET_creature", Concept(), db);
  const Concept rock = Concept::create("__zygd_ET_rock", Concept(), db);
  TestFactory* picky = new TestFactory;
  picky->knownType = rock;
  // Taken out and registered again behind picky, because factories are asked in the order of their
  // registration.
  manager->unregisterEntityFactory(factory);
  manager->registerEntityFactory(picky);
  factory->knownType = creature;
  manager->registerEntityFactory(factory);
  EXPECT_EQ(manager->registerEntityFactory(nullptr), ZY_E_INVALIDARG);
  EXPECT_EQ(manager->unregisterEntityFactory(nullptr), ZY_E_INVALIDARG);

  ComRef<EntityInstance> a = create("a", mover, creature);
  EXPECT_EQ(a->embody(), ZY_OK);
  EXPECT_EQ(picky->asked.size(), 1u) << "the first factory was asked and declined";
  EXPECT_NE(entityOf(a.get()), nullptr);
  // A repeated embody succeeds without asking for a second entity, as the single entry in made
  // shows.
  EXPECT_EQ(a->embody(), ZY_OK) << "embodied already";
  EXPECT_EQ(factory->made.size(), 1u);
  ComRef<EntityInstance> byEntity;
  ASSERT_EQ(manager->findInstanceByEntity(entityOf(a.get()), byEntity.out()), ZY_OK);
  EXPECT_EQ(byEntity.get(), a.get());

  Utils::Log::global()->setVerbosity(1);
  // Three failures follow, each with its own warning: a type that neither factory knows, no type
  // at all, and an entity that was made but refused to attach.
  ComRef<EntityInstance> nobody = create("nobody", mover, Concept::create("__zygd_ET_ghost", Concept(), db));
  EXPECT_EQ(nobody->embody(), ZY_E_FAIL);
  ComRef<EntityInstance> untyped = create("untyped", mover);
  EXPECT_EQ(untyped->embody(), ZY_E_FAIL);
  // The factory now accepts whatever type it is asked for, so the failure comes from the attach
  // and not from the creation.
  factory->knownType = Object();
  factory->refuseAttach = true;
  ComRef<EntityInstance> refused = create("refused", mover, creature);
  EXPECT_EQ(refused->embody(), ZY_E_FAIL);
  Utils::Log::global()->setVerbosity(0);
  const std::vector<std::string> expected = {
      "warning|gamedev|entity:536|failed to embody nobody, failed to create an entity with the type __zygd_ET_ghost",
      "warning|gamedev|entity:540|failed to embody untyped, failed to create an entity with an invalid type",
      "warning|gamedev|entity:577|failed to embody entity refused"};
  EXPECT_EQ(warnings->lines, expected);
  EXPECT_EQ(entityOf(refused.get()), nullptr);
  ASSERT_FALSE(factory->released.empty());
  EXPECT_EQ(factory->released.back(), factory->made.back().get()) << "the refused entity went back";
  // Failed embodiments leave nothing behind in the count; a is the one instance with an entity.
  EXPECT_EQ(manager->instanceCount(), 1u);
  // Gives back the reference that came with new; the test does not touch picky after this.
  picky->Release();
}

// A factory that hands out an entity whose earlier release is still
// pending: that release is worked off before the entity is attached again.
TEST_F(EntityManagerTest, AnEntityHandedOutAgainHasItsPendingReleaseWorkedOffFirst) {
  const Group s = scopeObject("s");
  ComRef<EntityInstance> a = withScope("a", s);
  impl()->scopeOpened(s);
  TestEntity* e = entityOf(a.get());
  ASSERT_NE(e, nullptr);
  // Keeps the release of a in the queue while the scope closes.
  manager->setEmbodyLimit(0);
  impl()->scopeClosed(s);
  ASSERT_EQ(impl()->pendingReleaseCount(), 1u);
  // Raised so that b may be embodied. No frame runs in between, so the release of a is still
  // pending when embody is called.
  manager->setEmbodyLimit(10);
  // Makes the factory return the entity that a still owns instead of a new one.
  factory->handBack = e->entityView();
  ComRef<EntityInstance> b = create("b", mover);
  // The embodiment of b finds its entity still attached to a, works off that release, then
  // attaches the entity to b. One detach and two attaches on the same object are the trace of it.
  ASSERT_EQ(b->embody(), ZY_OK);
  EXPECT_EQ(entityOf(a.get()), nullptr);
  EXPECT_EQ(entityOf(b.get()), e);
  EXPECT_EQ(impl()->pendingReleaseCount(), 0u);
  ASSERT_EQ(e->count("detach"), 1u);
  EXPECT_EQ(e->count("attach"), 2u);
  ComRef<EntityInstance> owner;
  // The look-up from entity to instance must follow the move and name b, not the former owner.
  ASSERT_EQ(manager->instanceOfEntity(e->entityView(), owner.out()), ZY_OK);
  EXPECT_EQ(owner.get(), b.get());
  factory->handBack = nullptr;
}

// Releases queued by game code while a release runs are neither lost nor
// worked off in the same walk.
TEST_F(EntityManagerTest, ReleasesQueuedDuringAReleaseWaitForTheNextUpdate) {
  const Group s1 = scopeObject("s1"), s2 = scopeObject("s2");
  ComRef<EntityInstance> a = withScope("a", s1), b = withScope("b", s2);
  impl()->scopeOpened(s1);
  impl()->scopeOpened(s2);
  // The hook is a plain function without captured state, so it reaches the manager through
  // existing() and the scope by its name.
  struct Closer {
    static void close(TestEntity*) {
      EntityManagerImpl::existing()->scopeClosed(Group("s2"));
    }
  };
  TestEntity* ea = entityOf(a.get());
  ea->onDetach = &Closer::close;
  impl()->scopeClosed(s1);
  // The update releases a, whose detach closes s2 and so queues b while the walk over the releases
  // is running.
  frame(0.1);
  EXPECT_EQ(entityOf(a.get()), nullptr);
  EXPECT_NE(entityOf(b.get()), nullptr) << "queued during the walk: not worked off in it";
  EXPECT_EQ(impl()->pendingReleaseCount(), 1u) << "and not lost";
  frame(0.2);
  EXPECT_EQ(entityOf(b.get()), nullptr);
  EXPECT_EQ(impl()->pendingReleaseCount(), 0u);
}

TEST_F(EntityManagerTest, IteratorsAreSnapshotsOfTheirInstances) {
  const Group s = scopeObject("s");
  ComRef<EntityInstance> a = withScope("a", s), b = withScope("b", s);
  ComRef<EntityInstance> c = create("c", mover);
  impl()->scopeOpened(s);
  // Takes over the iterator's reference and releases it, so an iterator passed in cannot be used
  // again. The instances are released as well; the returned pointers serve as identities and must
  // not be dereferenced unless the test holds the instance.
  auto collect = [](EntityIterator* it) {
    std::set<EntityInstance*> out;
    for (; it->isValid(); it->next()) {
      EntityInstance* i = nullptr;
      EXPECT_EQ(it->current(&i), ZY_OK);
      out.insert(i);
      i->Release();
    }
    // Non-null at first, to show that current() past the end both fails and clears the pointer.
    EntityInstance* past = reinterpret_cast<EntityInstance*>(1);
    EXPECT_EQ(it->current(&past), ZY_E_FAIL);
    EXPECT_EQ(past, nullptr);
    it->Release();
    return out;
  };
  EntityIterator* it = nullptr;
  // Lists a and b, which have entities at this moment; c has never been embodied. The entities are
  // released before the walk, yet both instances are still listed.
  ASSERT_EQ(manager->createIterator(&it), ZY_OK);
  impl()->scopeClosed(s);
  frame(0.1);
  EXPECT_EQ(collect(it), (std::set<EntityInstance*>{a.get(), b.get()})) << "filled when made";

  const OID cId = c->uniqueId();
  c.reset();  // only its record is left
  // c has to be rebuilt from its record for this. Its new address is unknown to the test, so c is
  // checked through the count of 3 and the other two by pointer.
  ASSERT_EQ(manager->createStoredIterator(&it), ZY_OK);
  std::set<EntityInstance*> stored = collect(it);
  EXPECT_EQ(stored.size(), 3u);
  EXPECT_TRUE(stored.count(a.get()) && stored.count(b.get()));
  EXPECT_FALSE(impl()->hasId(cId)) << "read for the iterator and let go with it";

  ASSERT_EQ(manager->createRelatedIterator(mover, &it), ZY_OK);
  EXPECT_EQ(collect(it).size(), 3u) << "placed under the mover: a, b and c";
  // Lists the live instances under the mover, whether embodied or not: a and b have lost their
  // entities by now but are still held, while c exists as a record alone.
  ASSERT_EQ(manager->createMoverIterator(mover, &it), ZY_OK);
  EXPECT_EQ(collect(it), (std::set<EntityInstance*>{a.get(), b.get()}));
  it = reinterpret_cast<EntityIterator*>(1);
  // A group that no instance is placed under gives a failure and a cleared pointer, not an empty
  // iterator.
  EXPECT_EQ(manager->createMoverIterator(s, &it), ZY_E_FAIL);
  EXPECT_EQ(it, nullptr);
  EXPECT_EQ(manager->createMoverIterator(Group(), &it), ZY_E_INVALIDARG);
  EXPECT_EQ(manager->createRelatedIterator(Object(), &it), ZY_E_INVALIDARG);
}

// Each kind of iterator made with every request refused in turn: it lists
// what the one made with memory lists, or it answers out of memory and is
// not made. An iterator short of an instance is never handed out.
TEST_F(EntityManagerTest, AnIteratorMadeWithoutMemoryListsEveryInstanceOrIsNotMade) {
  const Group s = scopeObject("s");
  ComRef<EntityInstance> a = withScope("a", s), b = withScope("b", s);
  create("c", mover);  // only its record is left
  // Gives a and b entities, so that the live iterator has something to list.
  impl()->scopeOpened(s);
  // Compares by sorted names: c may be a new object for each iterator, so its address is no use,
  // and the order of listing is not part of the check.
  auto names = [](EntityIterator* it) {
    std::vector<std::string> out;
    for (; it->isValid(); it->next()) {
      ComRef<EntityInstance> i;
      it->current(i.out());
      out.push_back(i->name().text());
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const struct {
    const char* name;
    std::function<ZyResult(EntityIterator**)> make;
  } cases[] = {
      {"live iterator", [&](EntityIterator** it) { return manager->createIterator(it); }},
      {"stored iterator", [&](EntityIterator** it) { return manager->createStoredIterator(it); }},
      {"related iterator", [&](EntityIterator** it) { return manager->createRelatedIterator(mover, it); }},
      {"mover iterator", [&](EntityIterator** it) { return manager->createMoverIterator(mover, it); }},
  };
  for (const auto& c : cases) {
    ComRef<EntityIterator> whole;
    ASSERT_EQ(c.make(whole.out()), ZY_OK) << c.name;
    const std::vector<std::string> expected = names(whole.get());
    // With fewer than two instances, a list cut short by a refused request could hardly be told
    // from a complete one.
    ASSERT_GE(expected.size(), 2u) << c.name;
    allocsweep::sweep(c.name, [&](const allocsweep::Run& run) {
      ComRef<EntityIterator> it;
      const ZyResult r = c.make(it.out());
      // Has to come before the checks, because collecting names needs memory of its own.
      run.recover();
      if (r == ZY_OK) {
        ASSERT_TRUE(it);
        EXPECT_EQ(names(it.get()), expected) << "an iterator short of an instance";
      } else {
        EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
        // Failure must leave the out pointer empty, so that a caller cannot walk a partly filled
        // iterator.
        EXPECT_FALSE(it);
      }
    });
  }
}

// An instance with a start position comes to life when the position's zone
// opens, found through the knowledge base when no live object holds it.
TEST_F(EntityManagerTest, AStartPositionInAnOpeningScopeBringsAStoredInstanceToLife) {
  {
    // MOVE_WITH_MARKER gives the instance a start position, stored under a fixed prefix followed
    // by the instance's name.
    ComRef<EntityInstance> guard = create("guard", mover, Object(), EntityInstance2::MOVE_WITH_MARKER);
    ASSERT_TRUE(EntityInstanceImpl::of(guard.get())->startPosition().isValid());
    EXPECT_EQ(manager->instanceCount(), 0u) << "its zone is not active";
  }
  EXPECT_FALSE(impl()->hasName("guard"));
  const Instance start = Instance::find("__zygdk_EI_startpos_guard");
  ASSERT_TRUE(start.isValid());
  // The start position itself is reported as the opened object; the manager has to get from it to
  // the stored instance, since no live one is registered.
  impl()->scopeOpened(start);
  ComRef<EntityInstance> guard;
  ASSERT_EQ(manager->findInstance("guard", guard.out()), ZY_OK);
  // This check carries the proof: findInstance alone would rebuild the instance from its record,
  // but would not give it an entity.
  EXPECT_NE(entityOf(guard.get()), nullptr);
  EXPECT_EQ(EntityInstanceImpl::of(guard.get())->moveMode(), EntityInstance2::MOVE_WITH_MARKER);

  // Made while its zone is active: embodied at once.
  activate(zone.root());
  // No scope is reported by hand and no frame runs here, so the entity must come from the creation
  // itself.
  ComRef<EntityInstance> sentry = create("sentry", mover, Object(), EntityInstance2::MOVE_WITH_MARKER);
  EXPECT_NE(entityOf(sentry.get()), nullptr);
}

}  // namespace
