// The intersection manager and the instances' pair counts, driven by
// bounds reports as the application's reactors give them and checked
// against a brute-force reference of which instance pairs intersect.
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "entity_fixture.h"
#include "support/sweeptools.h"

namespace {

using namespace Zy;

const Box3f kUnit{{-1, -1, -1}, {1, 1, 1}};

// What an entity heard of an intersection, from its own side.
typedef std::tuple<std::string, u32, EntityInstance*, u32> Heard;
Heard heard(const EntityEvent& e) { return Heard(e.what, e.ownTag, e.other, e.otherTag); }
Heard heard(const char* what, u32 ownTag, EntityInstance* other, u32 otherTag) {
  return Heard(what, ownTag, other, otherTag);
}
std::set<Heard> heardSet(const std::vector<EntityEvent>& events) {
  std::set<Heard> out;
  for (const EntityEvent& e : events) out.insert(heard(e));
  return out;
}

class Intersections : public EntityTest {
protected:
  void SetUp() override {
    EntityTest::SetUp();
    ASSERT_GE(Com::createInstance(CLSID_IntersectionManagerImpl, nullptr, IntersectionManager::IID,
                                  intersections.outVoid(), "zuvadodid"),
              0);
    zone = Zone::create("arena", db);
    region = Region::create("unit", kUnit, db);
  }
  void TearDown() override {
    intersections.reset();
    instances.clear();
    bodies.clear();
    region = Region();
    zone = Zone();
    EntityTest::TearDown();
  }

  IntersectionManagerImpl* im() const { return static_cast<IntersectionManagerImpl*>(intersections.get()); }

  // An embodied transient instance.
  EntityInstance* addInstance() {
    ComRef<EntityInstance> instance;
    EXPECT_EQ(manager->createInstance(nullptr, Object(), Object(), EntityInstance2::MOVE_WITH_START_MOVER, db,
                                      instance.out()),
              ZY_OK);
    EXPECT_EQ(instance->embody(), ZY_OK);
    instances.push_back(instance);
    return instance.get();
  }

  // A placed body at x along the zone's root.
  Object addBody(float x) {
    const Group group = Group::create(nullptr, zone.root(), db);
    group.setLocalPosition(Vec3f{x, 0, 0});
    const Instance body = Instance::create(nullptr, region, group, db);
    bodies.push_back(body);
    return body;
  }

  // Runs updates until the first-update rule is past.
  void settle() {
    im()->update(0);
    im()->update(0);
  }

  static std::vector<EntityEvent> drain(EntityInstance* instance) {
    TestEntity* e = entityOf(instance);
    std::vector<EntityEvent> out;
    if (!e) return out;
    for (const EntityEvent& ev : e->events)
      if (ev.what == "begin" || ev.what == "end") out.push_back(ev);
    e->events.clear();
    return out;
  }

  ComRef<IntersectionManager> intersections;
  std::vector<ComRef<EntityInstance>> instances;
  std::vector<Object> bodies;
  Zone zone;
  Region region;
};

TEST_F(Intersections, RegistrationsWaitForTheUpdateAfterTheFirst) {
  EntityInstance* a = addInstance();
  const Object body = addBody(0);
  ASSERT_EQ(intersections->registerInstance(a, body, 1), ZY_OK);
  im()->update(0);
  EXPECT_EQ(im()->pendingCount(), 1u) << "the first update after start takes nothing";
  EXPECT_FALSE(im()->isRegistered(body));
  im()->update(0);
  EXPECT_EQ(im()->pendingCount(), 0u);
  EXPECT_TRUE(im()->isRegistered(body));

  // Registered and dropped again before an update: never in effect.
  const Object other = addBody(10);
  ASSERT_EQ(intersections->registerInstance(a, other, 2), ZY_OK);
  EXPECT_EQ(intersections->unregisterTag(a, 2), ZY_OK);
  im()->update(0);
  EXPECT_FALSE(im()->isRegistered(other));

  Utils::clearLastError();
  EXPECT_EQ(intersections->unregisterTag(a, 7), ZY_E_LISTENER_NOT_REGISTERED);
  EXPECT_EQ(Utils::lastError(), ZY_E_LISTENER_NOT_REGISTERED);
  EXPECT_EQ(intersections->unregisterInstance(nullptr), ZY_E_INVALIDARG);
  EXPECT_EQ(intersections->registerInstance(nullptr, other, 0), ZY_E_INVALIDARG);
  EXPECT_EQ(intersections->registerInstance(a, Object(), 0), ZY_E_INVALIDARG);
  EXPECT_EQ(intersections->unregisterInstance(a), ZY_OK);
  EXPECT_EQ(intersections->unregisterInstance(a), ZY_E_LISTENER_NOT_REGISTERED);
}

TEST_F(Intersections, ASecondRegistrationOfABodyWarnsWithItsLine) {
  Utils::Log::global()->setVerbosity(1);
  EntityInstance* a = addInstance();
  Group group = Group::create("holder", zone.root(), db);
  const Instance body = Instance::create("crate", region, group, db);
  ASSERT_EQ(intersections->registerInstance(a, body, 0), ZY_OK);
  EXPECT_EQ(intersections->registerInstance(a, body, 1), ZY_E_NAME_EXISTS);
  settle();
  EXPECT_EQ(intersections->registerInstance(a, body, 1), ZY_E_NAME_EXISTS);
  Utils::Log::global()->setVerbosity(0);
  const std::vector<std::string> expected = {
      "warning|gamedev|intersection:195|instance (crate) is already registered for intersections",
      "warning|gamedev|intersection:187|instance (crate) is already registered for intersections"};
  EXPECT_EQ(warnings->lines, expected);
  EXPECT_EQ(intersections->unregisterInstance(a), ZY_OK);
}

// Two bodies of A under tag 1 against one of B under tag 2: one begin when
// the first pair starts, one end when the last stops; the counts in
// between.
TEST_F(Intersections, PairCountsTellTheFirstBeginAndTheLastEnd) {
  EntityInstance* a = addInstance();
  EntityInstance* b = addInstance();
  const Object a1 = addBody(0), a2 = addBody(1), b1 = addBody(2);
  intersections->registerInstance(a, a1, 1);
  intersections->registerInstance(a, a2, 1);
  intersections->registerInstance(b, b1, 2);
  settle();
  EntityInstanceImpl* ia = implOf(a);
  EntityInstanceImpl* ib = implOf(b);

  im()->notifyPair(a1, b1, true);
  im()->notifyPair(b1, a1, true);
  im()->notifyPair(a2, b1, true);
  im()->notifyPair(b1, a2, true);
  EXPECT_EQ(ia->intersectionCount(1, ib, 2), 2u);
  EXPECT_EQ(ib->intersectionCount(2, ia, 1), 2u);
  std::vector<EntityEvent> ea = drain(a), eb = drain(b);
  ASSERT_EQ(ea.size(), 1u);
  EXPECT_EQ(heard(ea[0]), heard("begin", 1u, b, 2u));
  ASSERT_EQ(eb.size(), 1u);
  EXPECT_EQ(heard(eb[0]), heard("begin", 2u, a, 1u));

  // A report repeated for a pair already counted does not count it again.
  im()->notifyPair(a1, b1, true);
  EXPECT_EQ(ia->intersectionCount(1, ib, 2), 2u);

  im()->notifyPair(a1, b1, false);
  im()->notifyPair(b1, a1, false);
  EXPECT_TRUE(drain(a).empty());
  EXPECT_EQ(ia->intersectionCount(1, ib, 2), 1u);
  im()->notifyPair(b1, a2, false);
  im()->notifyPair(a2, b1, false);
  ea = drain(a);
  ASSERT_EQ(ea.size(), 1u);
  EXPECT_EQ(ea[0].what, "end");
  EXPECT_EQ(drain(b).size(), 1u);
  EXPECT_FALSE(ia->hasIntersectionsWith(ib));
  EXPECT_FALSE(ib->hasIntersectionsWith(ia));

  // An end never begun, and a report against an unregistered body.
  EXPECT_EQ(ia->trackIntersection(false, 1, ib, 2), 0u);
  const Object stray = addBody(3);
  im()->notifyPair(a1, stray, true);
  im()->notifyPair(stray, a1, true);
  EXPECT_TRUE(drain(a).empty());
  EXPECT_FALSE(ia->hasIntersectionsWith(ib));
  intersections->unregisterInstance(a);
  intersections->unregisterInstance(b);
}

// Two bodies of one instance: under one tag they never report each other;
// under tags 1 and 2 the instance hears both sides, and dropping its
// bodies ends both once.
TEST_F(Intersections, AnInstanceIntersectingItself) {
  EntityInstance* a = addInstance();
  const Object s1 = addBody(0), s2 = addBody(0.5f), t2 = addBody(1);
  intersections->registerInstance(a, s1, 1);
  intersections->registerInstance(a, s2, 1);
  intersections->registerInstance(a, t2, 2);
  settle();
  im()->notifyPair(s1, s2, true);
  im()->notifyPair(s2, s1, true);
  EXPECT_TRUE(drain(a).empty());
  im()->notifyPair(s1, t2, true);
  im()->notifyPair(t2, s1, true);
  std::vector<EntityEvent> e = drain(a);
  EXPECT_EQ(e.size(), 2u);
  EXPECT_EQ(heardSet(e), (std::set<Heard>{heard("begin", 1u, a, 2u), heard("begin", 2u, a, 1u)}));
  ASSERT_EQ(intersections->unregisterInstance(a), ZY_OK);
  e = drain(a);
  EXPECT_EQ(e.size(), 2u);
  EXPECT_EQ(heardSet(e), (std::set<Heard>{heard("end", 1u, a, 2u), heard("end", 2u, a, 1u)}));
}

// Dropping A's tag-1 bodies while they intersect B: both hear the end, B
// keeps nothing under A with tag 1, A's other tags stay registered.
TEST_F(Intersections, UnregisteringATagEndsItsIntersectionsOnBothSides) {
  EntityInstance* a = addInstance();
  EntityInstance* b = addInstance();
  const Object a1 = addBody(0), a3 = addBody(0.2f), b2 = addBody(1);
  intersections->registerInstance(a, a1, 1);
  intersections->registerInstance(a, a3, 3);
  intersections->registerInstance(b, b2, 2);
  settle();
  for (const Object& x : {a1, a3}) {
    im()->notifyPair(x, b2, true);
    im()->notifyPair(b2, x, true);
  }
  drain(a);
  drain(b);
  ASSERT_EQ(intersections->unregisterTag(a, 1), ZY_OK);
  std::vector<EntityEvent> ea = drain(a), eb = drain(b);
  ASSERT_EQ(ea.size(), 1u);
  EXPECT_EQ(heard(ea[0]), heard("end", 1u, b, 2u));
  ASSERT_EQ(eb.size(), 1u);
  EXPECT_EQ(heard(eb[0]), heard("end", 2u, a, 1u));
  EXPECT_EQ(implOf(b)->intersectionCount(2, implOf(a), 1), 0u);
  EXPECT_EQ(implOf(b)->intersectionCount(2, implOf(a), 3), 1u);
  EXPECT_FALSE(im()->isRegistered(a1));
  EXPECT_TRUE(im()->isRegistered(a3));
  intersections->unregisterInstance(a);
  intersections->unregisterInstance(b);
}

// Overlaps that exist when a registration takes effect are reported by the
// update: the new instance's entity first, then the other's, once each.
TEST_F(Intersections, TheUpdateReportsOverlapsThatAlreadyExist) {
  EntityInstance* a = addInstance();
  EntityInstance* b = addInstance();
  const Object old = addBody(0), fresh = addBody(1.5f), apart = addBody(10);
  activate(zone.root());
  intersections->registerInstance(a, old, 0);
  intersections->registerInstance(a, apart, 5);
  settle();
  entityOf(a)->events.clear();
  intersections->registerInstance(b, fresh, 0);
  im()->update(0);
  std::vector<EntityEvent> ea = drain(a), eb = drain(b);
  ASSERT_EQ(eb.size(), 1u);
  EXPECT_EQ(heard(eb[0]), heard("begin", 0u, a, 0u));
  ASSERT_EQ(ea.size(), 1u);
  EXPECT_EQ(heard(ea[0]), heard("begin", 0u, b, 0u));
  EXPECT_LT(eb[0].serial, ea[0].serial) << "the new instance's entity hears it first";
  // The reactors' own reports of the same overlap count nothing twice, and
  // one end report from each side ends it.
  im()->notifyPair(fresh, old, true);
  im()->notifyPair(old, fresh, true);
  EXPECT_EQ(implOf(a)->intersectionCount(0, implOf(b), 0), 1u);
  im()->notifyPair(fresh, old, false);
  im()->notifyPair(old, fresh, false);
  EXPECT_EQ(drain(a).size(), 1u);
  EXPECT_EQ(drain(b).size(), 1u);
  EXPECT_FALSE(implOf(a)->hasIntersectionsWith(implOf(b)));
  intersections->unregisterInstance(a);
  intersections->unregisterInstance(b);
}

// An update short of memory: out of memory is the only code raised (a
// reactor or handle that could not be had is not used), a registration it
// could not take whole waits for the next update, and its instance lets go
// of it whole.
TEST_F(Intersections, AnUpdateShortOfMemoryRaisesOutOfMemoryAlone) {
  EntityInstance* a = addInstance();
  EntityInstance* b = addInstance();
  const Object placed = addBody(0), fresh = addBody(1.5f);
  activate(zone.root());
  intersections->registerInstance(a, placed, 0);
  settle();
  RaisedCodes raised;
  allocsweep::sweep("intersection update", [&](const allocsweep::Run& run) {
    {
      const allocsweep::Unrefused setUp;
      ASSERT_EQ(intersections->registerInstance(b, fresh, 0), ZY_OK);
      raised.take();
    }
    im()->update(0);
    run.recover();
    for (const ZyResult code : raised.take()) EXPECT_EQ(code, ZY_E_OUTOFMEMORY);
    // A registration the update could not take is taken by the next one,
    // and a report of the overlap counts it on both sides.
    im()->update(0);
    EXPECT_TRUE(raised.take().empty());
    im()->notifyPair(fresh, placed, true);
    im()->notifyPair(placed, fresh, true);
    EXPECT_TRUE(implOf(a)->hasIntersectionsWith(implOf(b)));
    EXPECT_TRUE(implOf(b)->hasIntersectionsWith(implOf(a)));
    EXPECT_EQ(intersections->unregisterInstance(b), ZY_OK);
    for (const ZyResult code : raised.take()) ADD_FAILURE() << "unregistering raised " << std::hex << code;
    EXPECT_FALSE(implOf(a)->hasIntersectionsWith(implOf(b)));
    drain(a);
    drain(b);
  });
  intersections->unregisterInstance(a);
}

// A registration taken into effect by an update with each request refused
// in turn (once and from then on), then two updates with memory: the
// registration is in effect whole (its body registered, its instance
// listed), and the overlap that exists is told to both sides once and
// counted once; unregistered, each side hears its end once.
TEST_F(Intersections, ARegistrationTakenWithoutMemoryIsInEffectWholeByALaterUpdate) {
  EntityInstance* a = addInstance();
  EntityInstance* b = addInstance();
  const Object old = addBody(0), fresh = addBody(1.5f);
  activate(zone.root());
  settle();
  allocsweep::sweep("intersection registration", [&](const allocsweep::Run& run) {
    {
      const allocsweep::Unrefused setUp;
      ASSERT_EQ(intersections->registerInstance(a, old, 0), ZY_OK);
      im()->update(0);
      ASSERT_EQ(intersections->registerInstance(b, fresh, 0), ZY_OK);
    }
    im()->update(0);
    run.recover();
    // Whatever the refused update made: each side counts what it was told.
    for (EntityInstance* side : {a, b}) {
      EntityInstance* other = side == a ? b : a;
      const u32 counted = implOf(side)->intersectionCount(0, implOf(other), 0);
      EXPECT_EQ(implOf(side)->hasIntersectionsWith(implOf(other)), counted > 0) << "an empty count kept";
      EXPECT_EQ(entityOf(side)->count("begin"), counted) << "told without being counted, or counted untold";
    }
    im()->update(0);
    im()->update(0);
    EXPECT_EQ(im()->pendingCount(), 0u);
    EXPECT_TRUE(im()->isRegistered(fresh)) << "a registration lost";
    EXPECT_EQ(im()->registeredInstanceCount(), 2u);
    const std::vector<EntityEvent> ea = drain(a), eb = drain(b);
    ASSERT_EQ(ea.size(), 1u) << "the overlap not told";
    ASSERT_EQ(eb.size(), 1u) << "the overlap not told";
    EXPECT_EQ(heard(ea[0]), heard("begin", 0u, b, 0u));
    EXPECT_EQ(heard(eb[0]), heard("begin", 0u, a, 0u));
    EXPECT_EQ(implOf(a)->intersectionCount(0, implOf(b), 0), 1u);
    EXPECT_EQ(implOf(b)->intersectionCount(0, implOf(a), 0), 1u);
    const allocsweep::Unrefused tearDown;
    EXPECT_EQ(intersections->unregisterInstance(b), ZY_OK);
    EXPECT_EQ(intersections->unregisterInstance(a), ZY_OK);
    const std::vector<EntityEvent> endsA = drain(a), endsB = drain(b);
    ASSERT_EQ(endsA.size(), 1u);
    ASSERT_EQ(endsB.size(), 1u);
    EXPECT_EQ(heard(endsA[0]), heard("end", 0u, b, 0u));
    EXPECT_EQ(heard(endsB[0]), heard("end", 0u, a, 0u));
  });
}

// Two registered bodies come together and the world's reports of it (one
// for each side) are heard with each request refused in turn (once and
// from then on); then an update with memory: each side has been told the
// begin once and counts it once; the reports that they parted tell each
// side its end once.
TEST_F(Intersections, AReportCountedWithoutMemoryIsToldByALaterUpdate) {
  EntityInstance* a = addInstance();
  EntityInstance* b = addInstance();
  const Object old = addBody(0);
  const Group moving = Group::create(nullptr, zone.root(), db);
  moving.setLocalPosition(Vec3f{10, 0, 0});
  const Instance fresh = Instance::create(nullptr, region, moving, db);
  activate(zone.root());
  ASSERT_EQ(intersections->registerInstance(a, old, 0), ZY_OK);
  ASSERT_EQ(intersections->registerInstance(b, fresh, 0), ZY_OK);
  settle();
  ASSERT_TRUE(drain(a).empty());
  const auto moveTo = [&](float x) {
    moving.setLocalPosition(Vec3f{x, 0, 0});
    step();
  };
  allocsweep::sweep("intersection report", [&](const allocsweep::Run& run) {
    {
      const allocsweep::Unrefused setUp;
      moveTo(1.5f);
    }
    im()->notifyPair(fresh, old, true);
    im()->notifyPair(old, fresh, true);
    run.recover();
    for (EntityInstance* side : {a, b}) {
      EntityInstance* other = side == a ? b : a;
      EXPECT_EQ(entityOf(side)->count("begin"), implOf(side)->intersectionCount(0, implOf(other), 0))
          << "told without being counted, or counted untold";
    }
    im()->update(0);
    std::vector<EntityEvent> ea = drain(a), eb = drain(b);
    ASSERT_EQ(ea.size(), 1u) << "a begin lost";
    ASSERT_EQ(eb.size(), 1u) << "a begin lost";
    EXPECT_EQ(heard(ea[0]), heard("begin", 0u, b, 0u));
    EXPECT_EQ(heard(eb[0]), heard("begin", 0u, a, 0u));
    EXPECT_EQ(implOf(a)->intersectionCount(0, implOf(b), 0), 1u);
    EXPECT_EQ(implOf(b)->intersectionCount(0, implOf(a), 0), 1u);
    const allocsweep::Unrefused tearDown;
    moveTo(10);
    im()->notifyPair(fresh, old, false);
    im()->notifyPair(old, fresh, false);
    ea = drain(a);
    eb = drain(b);
    ASSERT_EQ(ea.size(), 1u);
    ASSERT_EQ(eb.size(), 1u);
    EXPECT_EQ(heard(ea[0]), heard("end", 0u, b, 0u));
    EXPECT_EQ(heard(eb[0]), heard("end", 0u, a, 0u));
  });
  intersections->unregisterInstance(a);
  intersections->unregisterInstance(b);
}

// An instance intersecting another under two tags of its own is
// unregistered (whole, or one tag) with each request refused in turn (once
// and from then on): the bodies let go of are no longer registered, and
// each side has been told each end once and counts what is left.
TEST_F(Intersections, AnInstanceUnregisteredWithoutMemoryTellsEveryEnd) {
  EntityInstance* a = addInstance();
  EntityInstance* b = addInstance();
  const Object first = addBody(0), other = addBody(1.5f), second = addBody(3);
  activate(zone.root());
  ASSERT_EQ(intersections->registerInstance(b, other, 0), ZY_OK);
  settle();
  allocsweep::sweep("intersections ended", [&](const allocsweep::Run& run) {
    {
      const allocsweep::Unrefused setUp;
      ASSERT_EQ(intersections->registerInstance(a, first, 1), ZY_OK);
      ASSERT_EQ(intersections->registerInstance(a, second, 2), ZY_OK);
      im()->update(0);
      ASSERT_EQ(drain(a).size(), 2u);
      ASSERT_EQ(drain(b).size(), 2u);
    }
    const ZyResult r = intersections->unregisterInstance(a);
    run.recover();
    EXPECT_EQ(r, ZY_OK);
    EXPECT_FALSE(im()->isRegistered(first)) << "a body left registered";
    EXPECT_FALSE(im()->isRegistered(second)) << "a body left registered";
    EXPECT_EQ(im()->registeredInstanceCount(), 1u);
    const std::vector<EntityEvent> ea = drain(a), eb = drain(b);
    EXPECT_EQ(heardSet(ea), (std::set<Heard>{heard("end", 1u, b, 0u), heard("end", 2u, b, 0u)})) << "an end lost";
    EXPECT_EQ(heardSet(eb), (std::set<Heard>{heard("end", 0u, a, 1u), heard("end", 0u, a, 2u)})) << "an end lost";
    EXPECT_EQ(ea.size(), 2u);
    EXPECT_EQ(eb.size(), 2u);
    EXPECT_FALSE(implOf(a)->hasIntersectionsWith(implOf(b)));
    EXPECT_FALSE(implOf(b)->hasIntersectionsWith(implOf(a)));
  });
  // One tag of a unregistered: that tag's end told to each side, the
  // other tag's pair still counted.
  allocsweep::sweep("intersections of a tag ended", [&](const allocsweep::Run& run) {
    {
      const allocsweep::Unrefused setUp;
      ASSERT_EQ(intersections->registerInstance(a, first, 1), ZY_OK);
      ASSERT_EQ(intersections->registerInstance(a, second, 2), ZY_OK);
      im()->update(0);
      ASSERT_EQ(drain(a).size(), 2u);
      ASSERT_EQ(drain(b).size(), 2u);
    }
    const ZyResult r = intersections->unregisterTag(a, 1);
    run.recover();
    EXPECT_EQ(r, ZY_OK);
    EXPECT_FALSE(im()->isRegistered(first)) << "the tag's body left registered";
    EXPECT_TRUE(im()->isRegistered(second));
    const std::vector<EntityEvent> ea = drain(a), eb = drain(b);
    EXPECT_EQ(heardSet(ea), (std::set<Heard>{heard("end", 1u, b, 0u)})) << "an end lost";
    EXPECT_EQ(heardSet(eb), (std::set<Heard>{heard("end", 0u, a, 1u)})) << "an end lost";
    EXPECT_EQ(ea.size(), 1u);
    EXPECT_EQ(eb.size(), 1u);
    EXPECT_EQ(implOf(a)->intersectionCount(1, implOf(b), 0), 0u);
    EXPECT_EQ(implOf(b)->intersectionCount(0, implOf(a), 1), 0u) << "the other side still counts the tag";
    EXPECT_EQ(implOf(a)->intersectionCount(2, implOf(b), 0), 1u);
    EXPECT_EQ(implOf(b)->intersectionCount(0, implOf(a), 2), 1u);
    const allocsweep::Unrefused tearDown;
    EXPECT_EQ(intersections->unregisterInstance(a), ZY_OK);
    EXPECT_EQ(drain(a).size(), 1u);
    EXPECT_EQ(drain(b).size(), 1u);
  });
  intersections->unregisterInstance(b);
}

// Random registrations, reports and unregistrations over several
// instances, tags and bodies; after every step each entity has heard
// exactly the begins and ends by which the set of intersecting (instance,
// tag, instance, tag) pairs of a brute-force reference changed.
TEST_F(Intersections, RandomReportsMatchABruteForceReference) {
  std::mt19937 rng(20240613);
  const int kInstances = 4, kBodies = 12;
  std::vector<EntityInstance*> inst;
  for (int i = 0; i < kInstances; ++i) inst.push_back(addInstance());
  std::vector<Object> body;
  for (int i = 0; i < kBodies; ++i) body.push_back(addBody((float)(10 * i)));
  settle();

  // Reference: the registration of each body in effect, and the body pairs
  // reported overlapping (unordered, both in effect).
  struct Reg {
    int instance;
    u32 tag;
  };
  std::map<int, Reg> live, pending;
  std::set<std::pair<int, int>> overlapping;
  typedef std::tuple<EntityInstance*, u32, EntityInstance*, u32> Key;
  auto counted = [&]() {
    std::map<Key, u32> out;
    for (const auto& p : overlapping) {
      const Reg& x = live.at(p.first);
      const Reg& y = live.at(p.second);
      if (x.instance == y.instance && x.tag == y.tag) continue;
      ++out[Key(inst[x.instance], x.tag, inst[y.instance], y.tag)];
      ++out[Key(inst[y.instance], y.tag, inst[x.instance], x.tag)];
    }
    return out;
  };
  auto dropBody = [&](int k) {
    for (auto it = overlapping.begin(); it != overlapping.end();)
      it = (it->first == k || it->second == k) ? overlapping.erase(it) : std::next(it);
    live.erase(k);
  };

  std::map<Key, u32> before;
  for (int step = 0; step < 3000; ++step) {
    const int op = (int)(rng() % 10);
    const int k = (int)(rng() % kBodies);
    if (op == 0) {
      // Register a free body under a random instance and tag.
      if (live.count(k) || pending.count(k)) continue;
      const Reg r{(int)(rng() % kInstances), (u32)(rng() % 3)};
      ASSERT_EQ(intersections->registerInstance(inst[r.instance], body[k], r.tag), ZY_OK);
      pending[k] = r;
    } else if (op == 1) {
      im()->update(0);
      for (const auto& p : pending) live[p.first] = p.second;
      pending.clear();
    } else if (op <= 6) {
      // A begin or end between two bodies, reported from both sides in a
      // random order, sometimes twice.
      const int j = (int)(rng() % kBodies);
      if (j == k) continue;
      const std::pair<int, int> key(std::min(j, k), std::max(j, k));
      const bool begin = op <= 4;
      const bool both = live.count(j) && live.count(k);
      if (both) {
        if (begin)
          overlapping.insert(key);
        else
          overlapping.erase(key);
      }
      // Each side's reactor reports once; now and then one repeats.
      const bool forwardFirst = (rng() % 2) == 0;
      im()->notifyPair(body[forwardFirst ? j : k], body[forwardFirst ? k : j], begin);
      im()->notifyPair(body[forwardFirst ? k : j], body[forwardFirst ? j : k], begin);
      if (rng() % 3 == 0) {
        const bool forward = (rng() % 2) == 0;
        im()->notifyPair(body[forward ? j : k], body[forward ? k : j], begin);
      }
    } else if (op == 7) {
      const int i = (int)(rng() % kInstances);
      const u32 tag = (u32)(rng() % 3);
      bool any = false;
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->second.instance == i && it->second.tag == tag) {
          it = pending.erase(it);
          any = true;
        } else {
          ++it;
        }
      }
      std::vector<int> drop;
      for (const auto& p : live)
        if (p.second.instance == i && p.second.tag == tag) drop.push_back(p.first);
      for (int d : drop) dropBody(d);
      any = any || !drop.empty();
      EXPECT_EQ(intersections->unregisterTag(inst[i], tag), any ? ZY_OK : ZY_E_LISTENER_NOT_REGISTERED);
    } else if (op == 8) {
      const int i = (int)(rng() % kInstances);
      bool any = false;
      for (auto it = pending.begin(); it != pending.end();) {
        if (it->second.instance == i) {
          it = pending.erase(it);
          any = true;
        } else {
          ++it;
        }
      }
      std::vector<int> drop;
      for (const auto& p : live)
        if (p.second.instance == i) drop.push_back(p.first);
      for (int d : drop) dropBody(d);
      any = any || !drop.empty();
      EXPECT_EQ(intersections->unregisterInstance(inst[i]), any ? ZY_OK : ZY_E_LISTENER_NOT_REGISTERED);
    } else {
      continue;
    }

    const std::map<Key, u32> after = counted();
    // Expected calls per receiving instance: its side of every key that
    // appeared or went.
    std::multiset<std::tuple<std::string, EntityInstance*, u32, EntityInstance*, u32>> want, got;
    for (const auto& e : after)
      if (!before.count(e.first))
        want.insert(std::tuple_cat(std::make_tuple(std::string("begin")), e.first));
    for (const auto& e : before)
      if (!after.count(e.first)) want.insert(std::tuple_cat(std::make_tuple(std::string("end")), e.first));
    for (EntityInstance* x : inst)
      for (const EntityEvent& ev : drain(x)) got.insert(std::make_tuple(ev.what, x, ev.ownTag, ev.other, ev.otherTag));
    ASSERT_EQ(got, want) << "step " << step;
    // The counts are the numbers of intersecting body pairs.
    for (const auto& e : after)
      ASSERT_EQ(implOf(std::get<0>(e.first))->intersectionCount(std::get<1>(e.first), implOf(std::get<2>(e.first)),
                                                                std::get<3>(e.first)),
                e.second)
          << "step " << step;
    before = after;
  }
  for (EntityInstance* x : inst) intersections->unregisterInstance(x);
}

}  // namespace
