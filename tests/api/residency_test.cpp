// Scopes, residency requests and clumps through their handles, with the
// residency layer's load task on the cooperative threads: the zones a
// scope reaches breadth first, zones active while a scope lives, reports
// once the loads queued before them have run, the request modes, and
// clumps built over a stored world of four zones.
#include <algorithm>
#include <functional>
#include <map>

#include "api/clientlink.h"
#include "hw/hostmem.h"
#include "support/allocsweep.h"
#include "ee/eeclock.h"
#include "residency/clump.h"
#include "residency/clumpbuild.h"
#include "residency/loadobj.h"
#include "residency/loadtask.h"
#include "residency/seed.h"
#include "sys/ps2/systhread.h"
#include "world/cell.h"
#include "world_fixture.h"
#include "api/nsid.h"

namespace {

using namespace Zy;

// The application's part: residency messages of kind 3 reach the
// listeners watching their object. A watch takes one engine request, as
// the application's reactor does; the list itself is the test's.
class TestClient : public ZytClientLink, public ZytMsgReceiver {
public:
  void checkInit() override {}
  ZyResult watchResidency(const Object& object, ResidencyListener* listener) override {
    char* reactor = new (std::nothrow) char[32];
    if (!reactor) return Utils::raiseError(ZY_E_OUTOFMEMORY);
    delete[] reactor;
    const hostmem::Scope host;
    watchers.push_back(std::make_pair(object, listener));
    return ZY_OK;
  }
  void unwatchResidency(const Object& object, ResidencyListener* listener) override {
    for (size_t i = watchers.size(); i-- > 0;) {
      if (watchers[i].first != object || watchers[i].second != listener) continue;
      watchers.erase(watchers.begin() + (long)i);
      return;
    }
  }
  void receive(ZytQueuePacket* packet) override {
    const ZytAPIMessage* m = dynamic_cast<const ZytAPIMessage*>(packet);
    if (!m) return;
    const std::vector<std::pair<Object, ResidencyListener*>> now = watchers;
    for (const auto& w : now)
      if (recordOf(w.first) == m->first()) w.second->resident(w.first);
  }
  std::vector<std::pair<Object, ResidencyListener*>> watchers;
};

// Notes what it hears and what was queued at that moment.
class Heard : public ResidencyListener {
public:
  void resident(const Object& object) override {
    objects.push_back(object);
    seedsThen.push_back(ZytActivePathSeed::getCount());
  }
  std::vector<Object> objects;
  std::vector<u32> seedsThen;
};

class ResidencyApi : public WorldApiTest {
protected:
  void SetUp() override {
    WorldApiTest::SetUp();
    eeClockSetDeterministic(true);
    sysThreadInit(nullptr);
    ZytActivePathSeed::resetForTesting();
    installTask(false);
    world->addClient(&worldClient);
    ZytClientLink::install(&client);
    ZytPacketQueue::instance()->subscribe(PACKET_OBJECT_RESIDENT, &client);
  }
  void TearDown() override {
    heard.objects.clear();
    client.watchers.clear();
    ZytPacketQueue::instance()->unsubscribe(PACKET_OBJECT_RESIDENT);
    ZytClientLink::install(nullptr);
    world->removeClient(&worldClient);
    dropTask();
    world->resetForTesting();
    ZytActivePathSeed::resetForTesting();
    eeClockSetDeterministic(false);
    WorldApiTest::TearDown();
  }

  // The world's load task, on its own thread at the running world's
  // priority (below the test's), or run by the test.
  void installTask(bool manual) {
    task = new ZytLoadTask();
    task->setManual(manual);
    world->installLoadTask(task);
    world->startLoadTask();
  }
  void dropTask() {
    task->clearQueue();
    world->installLoadTask(nullptr);
    delete task;
    task = nullptr;
  }

  // Four zones: a reaches b through two portals, b reaches c, and a
  // reaches d through a portal closed for loading. Each zone holds a group
  // with a box instance, all named by the zone.
  void author(const Database& db) {
    const Region box = Region::create("box", Box3f{{-1, -1, -1}, {1, 1, 1}}, db);
    const Vec3f square[4] = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
    const Portal door = Portal::create("door", db);
    ASSERT_EQ(door.setPolygon(4, square, Vec3f{0, 0, 1}), ZY_OK);
    for (const char* z : {"a", "b", "c", "d"}) {
      const Zone zone = Zone::create(z, db);
      const Group g = Group::create((std::string(z) + "Group").c_str(), zone.root(), db);
      Instance::create((std::string(z) + "Box").c_str(), box, g, db);
    }
    link(db, "a", "b", 1, true);
    link(db, "a", "b", 2, true);
    link(db, "b", "c", 1, true);
    link(db, "a", "d", 1, false);
  }
  // A pair of portal instances between the zones' root groups; from's
  // side loads through or not.
  void link(const Database& db, const char* from, const char* to, int n, bool loadThrough) {
    const std::string there = std::string(from) + to + std::to_string(n), back = std::string(to) + from + std::to_string(n);
    const PortalInstance p = PortalInstance::create(there.c_str(), Portal("door"), Zone(from).root(), db);
    const PortalInstance q = PortalInstance::create(back.c_str(), Portal("door"), Zone(to).root(), db);
    ASSERT_EQ(p.setNeighbour(q), ZY_OK);
    ASSERT_EQ(q.setNeighbour(p), ZY_OK);
    ASSERT_EQ(p.setLoadThrough(loadThrough), ZY_OK);
  }
  // The level stored and opened again for reading: nothing of it in
  // memory.
  Database storedLevel() {
    {
      const Database db(path("level.zy").c_str(), 3);
      author(db);
      EXPECT_EQ(db.flush(), ZY_OK);
    }
    endFrame();
    return Database(path("level.zy").c_str(), 1);
  }
  // Lets the load task run until the listener has heard, dispatching the
  // frame's packets between.
  void runUntilHeard(size_t count) {
    for (int i = 0; i < 400 && heard.objects.size() < count; ++i) {
      sysSleep(0.01f);
      ZytPacketQueue::instance()->dispatch((u32)-1);
    }
  }

  static std::vector<std::string> names(const List& list) {
    std::vector<std::string> out;
    for (u32 i = 0; i < list.count(); ++i) out.push_back(list.item(i).name().text());
    return out;
  }

  ZytLoadTask* task = nullptr;
  ZytWorldClient worldClient;
  TestClient client;
  Heard heard;
};

// Hops from each zone to each zone it reaches through portal instances
// that load through: a to d is closed on a's side only.
int hops(const std::string& from, const std::string& to) {
  static const std::map<std::string, std::map<std::string, int>> table = {
      {"a", {{"a", 0}, {"b", 1}, {"c", 2}}},
      {"b", {{"b", 0}, {"a", 1}, {"c", 1}}},
      {"c", {{"c", 0}, {"b", 1}, {"a", 2}}},
      {"d", {{"d", 0}, {"a", 1}, {"b", 2}, {"c", 3}}},
  };
  const auto& row = table.at(from);
  const auto found = row.find(to);
  return found == row.end() ? -1 : found->second;
}

TEST_F(ResidencyApi, ScopeCellsBreadthFirst) {
  const Database db(path("level.zy").c_str(), 3);
  author(db);
  // The zones step once a scope reaches them all: their portal instances
  // are known from then on.
  const Scope all = Scope::create(Zone("d").root(), 100);
  for (int i = 0; i < 4; ++i) {
    world->updateScopes();
    world->update(0);
  }
  for (const char* z : {"a", "b", "c", "d"}) EXPECT_TRUE(world->isCellActive(recordOf(Zone(z)))) << z;
  for (const char* from : {"a", "b", "c", "d"}) {
    for (const s32 depth : {-3, 0, 1, 2, 3, 32767}) {
      SCOPED_TRACE(::testing::Message() << from << " depth " << depth);
      const Group target = Zone(from).root();
      const Scope scope = Scope::create(target, depth);
      ASSERT_TRUE(scope.isValid());
      EXPECT_EQ(scope.target(), target);
      EXPECT_EQ(scope.depth(), depth);
      const std::vector<std::string> cells = names(scope.cells());
      // Every zone within the depth once, nearest first, the target's own
      // zone at the head.
      std::vector<std::string> expected;
      for (const char* z : {"a", "b", "c", "d"}) {
        const int h = hops(from, z);
        if (h >= 0 && h <= std::max(depth, 0)) expected.push_back(z);
      }
      ASSERT_EQ(cells.size(), expected.size());
      EXPECT_EQ(std::set<std::string>(cells.begin(), cells.end()), std::set<std::string>(expected.begin(), expected.end()));
      EXPECT_EQ(cells[0], from);
      for (size_t i = 1; i < cells.size(); ++i) EXPECT_LE(hops(from, cells[i - 1]), hops(from, cells[i])) << i;
    }
  }
  // A group in no zone has no cells; the scope of a null handle has no
  // list.
  // Each request refused in turn: every zone, or no list and out of memory.
  const Scope wide = Scope::create(Zone("d").root(), 3);
  sweepList(
      "scope cells", [&] { return wide.cells(); },
      [&](const List& cells) {
        const std::vector<std::string> got = names(cells);
        EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), (std::set<std::string>{"a", "b", "c", "d"}))
            << "a list short of some zones";
      });
  const Scope loose = Scope::create(Group::create(nullptr, Group(), db), 1);
  ASSERT_TRUE(loose.isValid());
  EXPECT_TRUE(loose.cells().isValid());
  EXPECT_EQ(loose.cells().count(), 0u);
  Utils::clearLastError();
  EXPECT_FALSE(Scope().cells().isValid());
  EXPECT_EQ(Utils::lastError(), ZY_OK);
}

TEST_F(ResidencyApi, ScopeTargetsMustBeGroups) {
  const Database db(path("level.zy").c_str(), 3);
  author(db);
  struct Case {
    const char* what;
    Object target;
    ZyResult error;
  } cases[] = {
      {"null", Object(), ZY_E_NULL_HANDLE},
      {"an instance", Instance("aBox"), ZY_E_WRONG_TYPE},
      {"a zone", Zone("a"), ZY_E_WRONG_TYPE},
      {"a geom", Region("box"), ZY_E_WRONG_TYPE},
  };
  const u32 scopes = world->scopes().count();
  for (const Case& c : cases) {
    Utils::clearLastError();
    EXPECT_FALSE(Scope::create(c.target, 1).isValid()) << c.what;
    EXPECT_EQ(Utils::lastError(), c.error) << c.what;
    EXPECT_EQ(world->scopes().count(), scopes) << c.what;
  }
  EXPECT_EQ(Scope::cast(Zone("a")), Scope());
  const Scope s = Scope::create(Zone("a").root(), 0);
  EXPECT_EQ(Scope::cast(s), s);
  EXPECT_EQ(s.typeId(), 785u);
}

// Fills the world's list of scopes to its capacity.
class FillerScope : public World::ZytScope {
public:
  ZytOIDRef<> target() override { return ZytOIDRef<>(); }
  u32 depth() override { return 0; }
};

TEST_F(ResidencyApi, AScopeTheWorldHasNoRoomForIsNotMade) {
  // Mended: made without room in the world's list, the scope was a valid
  // handle that kept no zone resident. With each request refused in turn,
  // the list full: a valid scope is listed, a refused one answers out of
  // memory with the list as it was.
  const Database db(path("level.zy").c_str(), 3);
  author(db);
  const Group target = Zone("b").root();
  FillerScope filler;
  u32 refusals = 0;
  allocsweep::sweep("scope created", [&](const allocsweep::Run& run) {
    {
      const allocsweep::Unrefused setUp;
      while (world->scopes().count() < world->scopes().capacity()) world->addScope(&filler);
    }
    const u32 before = world->scopes().count();
    Utils::clearLastError();
    Scope scope = Scope::create(target, 1);
    run.recover();
    if (scope.isValid()) {
      EXPECT_EQ(before + 1, world->scopes().count());
    } else {
      ++refusals;
      EXPECT_EQ(ZY_E_OUTOFMEMORY, Utils::lastError());
      EXPECT_EQ(before, world->scopes().count());
    }
    scope = Scope();
    EXPECT_EQ(before, world->scopes().count());
    for (u32 at = 0; world->scopes().find(&filler, &at);) world->removeScope(&filler);
  });
  EXPECT_GT(refusals, 0u);
}

// A scope keeps the zones it reaches active while it lives; its last
// handle going deactivates them at once.
TEST_F(ResidencyApi, ReleasingTheLastScopeHandleDeactivatesItsZones) {
  const Database db(path("level.zy").c_str(), 3);
  author(db);
  Scope scope = Scope::create(Zone("b").root(), 1);
  for (int i = 0; i < 3; ++i) {
    world->updateScopes();
    world->update(0);
  }
  for (const char* z : {"a", "b", "c"}) EXPECT_TRUE(world->isCellActive(recordOf(Zone(z)))) << z;
  EXPECT_FALSE(world->isCellActive(recordOf(Zone("d"))));
  Scope copy = scope;
  scope = Scope();
  EXPECT_TRUE(world->isCellActive(recordOf(Zone("b"))));
  copy = Scope();
  for (const char* z : {"a", "b", "c"}) EXPECT_FALSE(world->isCellActive(recordOf(Zone(z)))) << z;
  EXPECT_EQ(world->scopes().count(), 0u);
}

// A frame's purge of the handle table lets go of what the handles had
// resolved; a scope that a handle still names stays, with its zones.
TEST_F(ResidencyApi, AScopeOutlivesTheFramesPurgeWhileAHandleNamesIt) {
  const Database db(path("level.zy").c_str(), 3);
  author(db);
  const Scope scope = Scope::create(Zone("b").root(), 1);
  for (int i = 0; i < 3; ++i) {
    // Used in the frame (as the demo processes its scope), then purged.
    EXPECT_EQ(scope.depth(), 1);
    Zy::SidTable::instance().purge();
    world->updateScopes();
    world->update(0);
  }
  errors->lines.clear();
  EXPECT_EQ(scope.depth(), 1);
  EXPECT_TRUE(errors->lines.empty()) << errors->lines.front();
  EXPECT_EQ(world->scopes().count(), 1u);
  for (const char* z : {"a", "b", "c"}) EXPECT_TRUE(world->isCellActive(recordOf(Zone(z)))) << z;
}

// Processing scopes over a stored level nothing of which is in memory:
// the listener hears each once, after the loads queued before its report
// have run, with the zones the scope reaches resident.
TEST_F(ResidencyApi, ProcessReportsOnceTheZonesAreResident) {
  const Database db = storedLevel();
  const Instance aBox("aBox"), bBox("bBox");
  ASSERT_FALSE(aBox.resident());
  const Scope near = Scope::create(Zone("a").root(), 0);
  ASSERT_EQ(near.process(&heard), ZY_OK);
  ASSERT_EQ(client.watchers.size(), 1u);
  EXPECT_GT(task->getQueueLength(), 1u);
  ZytPacketQueue::instance()->dispatch((u32)-1);
  EXPECT_TRUE(heard.objects.empty()) << "nothing has loaded yet";
  runUntilHeard(1);
  ASSERT_EQ(heard.objects.size(), 1u);
  EXPECT_EQ(heard.objects[0], near);
  EXPECT_EQ(heard.seedsThen[0], 0u) << "every load queued before the report ran first";
  EXPECT_TRUE(aBox.resident());
  EXPECT_FALSE(bBox.resident());
  // The zone steps once: its portal instances are known. A scope one hop
  // further reaches the next zone.
  world->update(0);
  const Scope far = Scope::create(Zone("a").root(), 1);
  ASSERT_EQ(far.process(&heard), ZY_OK);
  EXPECT_GT(task->getQueueLength(), 1u);
  ZytPacketQueue::instance()->dispatch((u32)-1);
  EXPECT_EQ(heard.objects.size(), 1u);
  runUntilHeard(2);
  ASSERT_EQ(heard.objects.size(), 2u);
  EXPECT_EQ(heard.objects[1], far);
  EXPECT_EQ(heard.seedsThen[1], 0u);
  EXPECT_TRUE(bBox.resident());
  EXPECT_TRUE(world->isCellActive(recordOf(Zone("b"))));
  EXPECT_FALSE(world->isCellActive(recordOf(Zone("c"))));
  // Nothing more is heard.
  runUntilHeard(3);
  EXPECT_EQ(heard.objects.size(), 2u);
  // A null scope is not processed and registers nobody.
  EXPECT_EQ(Scope().process(&heard), ZY_E_NULL_HANDLE);
  EXPECT_EQ(client.watchers.size(), 2u);
}

TEST_F(ResidencyApi, AdviseResidencyModes) {
  const Database db = storedLevel();
  const Instance bBox("bBox");
  // Bad modes and handles queue nothing.
  for (const s32 mode : {0, 4, -1}) {
    Utils::clearLastError();
    EXPECT_EQ(bBox.adviseResidency(mode, 1, &heard), ZY_E_INVALIDARG) << mode;
  }
  EXPECT_EQ(Object().adviseResidency(2, 1, &heard), ZY_E_NULL_HANDLE);
  EXPECT_EQ(task->getQueueLength(), 0u);
  EXPECT_TRUE(client.watchers.empty());
  EXPECT_FALSE(bBox.resident());
  // Mode 2: the object's load and then its report.
  ASSERT_EQ(bBox.adviseResidency(2, 3, &heard), ZY_OK);
  EXPECT_EQ(task->getQueueLength(), 2u);
  runUntilHeard(1);
  ASSERT_EQ(heard.objects.size(), 1u);
  EXPECT_EQ(heard.objects[0], bBox);
  EXPECT_TRUE(bBox.resident());
  // Mode 3 without a listener: a load, no report.
  const Instance cBox("cBox");
  ASSERT_EQ(cBox.adviseResidency(3, 2, nullptr), ZY_OK);
  EXPECT_EQ(task->getQueueLength(), 1u);
  runUntilHeard(2);
  EXPECT_EQ(heard.objects.size(), 1u);
  EXPECT_TRUE(cBox.resident());
}

// Scope::process and adviseResidency with a listener, each request of the
// call refused in turn (once and from then on): a call that answers ZY_OK
// has registered its listener and queued its work (an advice counted by
// the world); one that answers out of memory has registered no listener,
// and a refused request has queued no load and left no hold on the object
// (a later request is not answered at once as resident).
TEST_F(ResidencyApi, AWatchingCallWithoutMemoryRegistersAndQueuesNothing) {
  const Database db = storedLevel();
  dropTask();
  installTask(true);
  const Scope near = Scope::create(Zone("a").root(), 0);
  const Instance bBox("bBox");
  struct Call {
    const char* name;
    std::function<ZyResult()> call;
  };
  const Call calls[] = {{"scope process", [&]() { return near.process(&heard); }},
                        {"advise residency", [&]() { return bBox.adviseResidency(2, 3, &heard); }}};
  for (const Call& c : calls) {
    allocsweep::sweep(c.name, [&](const allocsweep::Run& run) {
      const size_t watchersBefore = client.watchers.size();
      const u32 queuedBefore = task->getQueueLength();
      const ZyResult r = c.call();
      run.recover();
      const bool advise = &c == &calls[1];
      if (r == ZY_OK) {
        EXPECT_EQ(client.watchers.size(), watchersBefore + 1);
        EXPECT_GT(task->getQueueLength(), queuedBefore);
        // The world counts the request (its release below lets it go).
        if (advise) {
          EXPECT_NE(world->references().findOwner(recordOf(bBox)), nullptr);
        }
      } else {
        EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
        EXPECT_EQ(client.watchers.size(), watchersBefore);
        // (The scope's own update may have asked for its zones.)
        if (advise) {
          EXPECT_EQ(task->getQueueLength(), queuedBefore);
          EXPECT_EQ(world->references().findOwner(recordOf(bBox)), nullptr);
        }
      }
      task->clearQueue();
      if (advise) bBox.adviseResidency(1, 0, nullptr);
      const hostmem::Scope host;
      client.watchers.clear();
      heard.objects.clear();
      heard.seedsThen.clear();
    });
  }
}

// The priority of the load follows the level: 1 urgent, 2 high, else low.
TEST_F(ResidencyApi, AdviseResidencyPriorities) {
  const Database db = storedLevel();
  const Instance bBox("bBox");
  // Urgent loads would run at once on the task's thread.
  dropTask();
  installTask(true);
  for (const auto& row : std::vector<std::pair<s32, s32>>{{1, 0}, {2, 1}, {3, 8}, {0, 8}, {-5, 8}}) {
    ASSERT_EQ(bBox.adviseResidency(2, row.first, nullptr), ZY_OK);
    ASSERT_EQ(task->getQueueLength(), 1u) << row.first;
    EXPECT_EQ(task->peek()->priority(), row.second) << row.first;
    task->clearQueue();
    // The world's hold goes again, so the next request loads anew.
    ASSERT_EQ(bBox.adviseResidency(1, 0, nullptr), ZY_OK);
  }
}

// A second request for an object the world holds for a first is heard at
// once and queues nothing; without a residency client nothing is queued
// either, but the listener is still registered.
TEST_F(ResidencyApi, AdviseResidencyReferencedAndWithoutAClient) {
  const Database db = storedLevel();
  const Instance aBox("aBox");
  ASSERT_EQ(aBox.adviseResidency(2, 2, &heard), ZY_OK);
  runUntilHeard(1);
  ASSERT_EQ(heard.objects.size(), 1u);
  ASSERT_TRUE(aBox.resident());
  // The object's geom is held for it too.
  EXPECT_TRUE(world->references().findPin(recordOf(Region("box"))) != nullptr);
  ASSERT_EQ(aBox.adviseResidency(2, 1, &heard), ZY_OK);
  ASSERT_EQ(heard.objects.size(), 2u);
  EXPECT_EQ(heard.objects[1], aBox);
  EXPECT_EQ(task->getQueueLength(), 0u);
  EXPECT_EQ(client.watchers.size(), 1u) << "heard at once: no reactor";
  // Two holds: the first release leaves the object held.
  EXPECT_EQ(aBox.adviseResidency(1, 0, nullptr), ZY_OK);
  EXPECT_TRUE(world->references().findPin(recordOf(Region("box"))) != nullptr);
  EXPECT_EQ(aBox.adviseResidency(1, 0, nullptr), ZY_OK);
  EXPECT_TRUE(world->references().findPin(recordOf(Region("box"))) == nullptr);

  world->removeClient(&worldClient);
  const Instance dBox("dBox");
  EXPECT_EQ(dBox.adviseResidency(3, 1, &heard), ZY_OK);
  EXPECT_EQ(task->getQueueLength(), 0u);
  EXPECT_EQ(client.watchers.size(), 2u);
  runUntilHeard(3);
  EXPECT_EQ(heard.objects.size(), 2u);
  EXPECT_FALSE(dBox.resident());
  world->addClient(&worldClient);
}
// Mode 1 at level 1 unloads the object now: saved, and gone once nothing
// holds it.
TEST_F(ResidencyApi, AdviseResidencyReleaseAndUnload) {
  const Database db(path("level.zy").c_str(), 3);
  author(db);
  Instance aBox("aBox");
  ASSERT_EQ(aBox.setCollider(true), ZY_OK);
  ASSERT_TRUE(aBox.resident());
  EXPECT_EQ(aBox.adviseResidency(1, 1, nullptr), ZY_OK);
  const OID id = aBox.oid();
  aBox = Instance();
  endFrame();
  const Object again = Object::fromOid(id);
  ASSERT_TRUE(again.isValid());
  EXPECT_FALSE(again.resident());
  EXPECT_TRUE(Instance::cast(again).collider()) << "the change was saved";
}

// ---- clumps ----------------------------------------------------------------------------

// What a clump's assets name, by name ("" for an unnamed object).
std::set<std::string> assetNames(const Clump& clump) {
  std::set<std::string> out;
  const List assets = clump.assets();
  for (u32 i = 0; i < assets.count(); ++i) out.insert(assets.item(i).name().text());
  return out;
}

// The pair of zone names of each clump ("" for no zone).
std::set<std::pair<std::string, std::string>> pairs(const List& clumps) {
  std::set<std::pair<std::string, std::string>> out;
  for (u32 i = 0; i < clumps.count(); ++i) {
    const Clump c = Clump::cast(clumps.item(i));
    out.insert(std::make_pair(c.fromZone().name().text(), c.toZone().name().text()));
  }
  return out;
}

class Clumps : public ResidencyApi {
protected:
  // Checks the clumps of the stored level built from zone a, and the
  // world as the build left it: its scopes back, running, no build state.
  void expectBuilt(const List& clumps, const std::vector<World::ZytScope*>& scopesBefore) {
    ASSERT_TRUE(clumps.isValid());
    const auto got = pairs(clumps);
    // An initial clump for every zone reachable from a (through the portal
    // closed for loading too) ...
    for (const char* z : {"a", "b", "c", "d"}) EXPECT_EQ(got.count(std::make_pair(std::string(), std::string(z))), 1u) << z;
    // ... and transition clumps only between zones that a portal joins.
    const std::set<std::pair<std::string, std::string>> joined = {{"a", "b"}, {"b", "a"}, {"b", "c"},
                                                                 {"c", "b"}, {"a", "d"}, {"d", "a"}};
    u32 transitions = 0;
    for (const auto& p : got) {
      if (p.first.empty()) continue;
      ++transitions;
      EXPECT_EQ(joined.count(p), 1u) << p.first << "->" << p.second;
    }
    EXPECT_GT(transitions, 0u);
    for (u32 i = 0; i < clumps.count(); ++i) {
      const Clump c = Clump::cast(clumps.item(i));
      ASSERT_TRUE(c.isValid());
      const std::string to = c.toZone().name().text();
      const std::set<std::string> names = assetNames(c);
      // A zone's own objects, never another zone's.
      for (const char* z : {"a", "b", "c", "d"}) {
        const std::string box = std::string(z) + "Box";
        EXPECT_EQ(names.count(box), to == z ? 1u : 0u) << box << " in the clump of " << to;
      }
      // The shared geom is resident through the source already.
      EXPECT_EQ(names.count("box"), c.fromZone().isValid() ? 0u : 1u) << to;
      EXPECT_TRUE(c.knowledge().isValid());
    }
    const Utils::Vector<World::ZytScope*>& after = world->scopes();
    ASSERT_EQ(after.count(), scopesBefore.size());
    for (u32 i = 0; i < after.count(); ++i) EXPECT_EQ(after[i], scopesBefore[i]);
    EXPECT_FALSE(world->pauseRequested());
    EXPECT_FALSE(world->pauseAcknowledged());
    EXPECT_EQ(world->clumpBuildState(), nullptr);
  }
  std::vector<World::ZytScope*> scopesNow() const {
    std::vector<World::ZytScope*> out;
    for (u32 i = 0; i < world->scopes().count(); ++i) out.push_back(world->scopes()[i]);
    return out;
  }
};

TEST_F(Clumps, BuildRecordsTheReachableZonesAndPutsTheScopesBack) {
  const Database db = storedLevel();
  const Scope keep = Scope::create(Zone("c").root(), 0);
  const Scope other = Scope::create(Zone("d").root(), 1);
  const std::vector<World::ZytScope*> before = scopesNow();
  ASSERT_EQ(before.size(), 2u);
  const List clumps = Clump::build(Zone("a"));
  expectBuilt(clumps, before);
  // The world runs on: a scope's report still comes.
  ASSERT_EQ(keep.process(&heard), ZY_OK);
  runUntilHeard(1);
  EXPECT_EQ(heard.objects.size(), 1u);
}

// While a build is under way a second one answers an empty list; a null
// zone a null list.
TEST_F(Clumps, BuildRefusals) {
  const Database db(path("level.zy").c_str(), 3);
  author(db);
  world->getClumpBuildState();
  const List busy = Clump::build(Zone("a"));
  EXPECT_TRUE(busy.isValid());
  EXPECT_EQ(busy.count(), 0u);
  discardClumpBuildState();
  Utils::clearLastError();
  EXPECT_FALSE(Clump::build(Zone()).isValid());
  EXPECT_EQ(Utils::lastError(), ZY_E_INVALIDARG);
  Utils::clearLastError();
  EXPECT_FALSE(Clump::build(Zy::Zone::cast(Region("box"))).isValid());
  EXPECT_EQ(Utils::lastError(), ZY_E_INVALIDARG);
}

// A build on another engine thread: with no world thread the pause holds
// at once; with the world's own thread it waits until that thread's next
// update acknowledges it, and lets the world thread go on at the end.
struct Builder {
  Database* db = nullptr;
  List clumps;
  bool done = false;
  static void run(void* self) {
    Builder* b = static_cast<Builder*>(self);
    b->clumps = Clump::build(Zone("a"));
    b->done = true;
  }
};

TEST_F(Clumps, BuildOnAnotherThread) {
  // The builder yields until the pause holds: on the deterministic clock
  // no time would pass for this thread's sleep meanwhile.
  eeClockSetDeterministic(false);
  const Database db = storedLevel();
  const Scope keep = Scope::create(Zone("b").root(), 0);
  const std::vector<World::ZytScope*> before = scopesNow();
  for (const bool worldThread : {false, true}) {
    SCOPED_TRACE(worldThread ? "the world's thread updates" : "no world thread");
    world->setWorldThread(worldThread ? sysCurrentThread() : ZytWorld::NO_THREAD);
    Builder builder;
    s64 id = 0;
    ASSERT_EQ(sysCreateThread(&Builder::run, &builder, &id, 0, 3), 0);
    u32 updates = 0;
    for (int i = 0; i < 2000 && !builder.done; ++i) {
      sysSleep(0.01f);
      if (worldThread && world->pauseRequested()) {
        // The update acknowledges and stops this thread until the build
        // ends.
        world->update(0);
        ++updates;
      }
    }
    ASSERT_TRUE(builder.done);
    EXPECT_EQ(sysDestroyThread((int)id), 0);
    EXPECT_EQ(updates, worldThread ? 1u : 0u);
    expectBuilt(builder.clumps, before);
    builder.clumps = List();
  }
  world->setWorldThread(ZytWorld::NO_THREAD);
}

// Statistics and look-ups through a clump tree registered with the world.
TEST_F(Clumps, StatisticsAndFind) {
  const Database db(path("level.zy").c_str(), 3);
  author(db);
  ::ZytClump* made = new ::ZytClump(ZytOIDRef<>(), recordOf(Zone("b")));
  const Clump clump = handleFor<Clump>(made->record());
  const Clump loose = handleFor<Clump>((new ::ZytClump(ZytOIDRef<>(), recordOf(Zone("c"))))->record());
  ::ZytClumpTree* tree = new ::ZytClumpTree();
  const Object treeHandle = handleFor<Object>(tree->record());
  ZytClumpSlot slot;
  slot.destination = recordOf(Zone("b"));
  slot.clump = recordOf(clump);
  slot.bytesRead = 3145728;
  slot.totalSeconds = 0.75f;
  slot.readSeconds = 0.5f;
  slot.loadSeconds = 0.125f;
  Utils::Vector<ZytClumpSlot*> slots;
  ASSERT_GE(slots.append(&slot), 0);
  ASSERT_TRUE(tree->takeSlots(slots));
  world->addClumpTree(tree->record());
  const std::pair<s32, float> kinds[] = {{0, 3145728.0f}, {1, 0.75f}, {2, 0.5f}, {3, 0.125f}, {4, 0}, {-1, 0}};
  for (const auto& k : kinds) {
    EXPECT_EQ(clump.loadStatistic(k.first), k.second) << k.first;
    EXPECT_EQ(loose.loadStatistic(k.first), 0.0f) << "held by no tree, kind " << k.first;
    EXPECT_EQ(Clump().loadStatistic(k.first), 0.0f);
  }
  EXPECT_EQ(Clump::find(Zone(), Zone("b")), clump);
  EXPECT_EQ(Clump::find(Zone("a"), Zone("b")), Clump());
  EXPECT_EQ(Clump::find(Zone(), Zone("c")), Clump());
  Utils::clearLastError();
  EXPECT_EQ(Clump::find(Zone(), Object()), Clump());
  EXPECT_EQ(Utils::lastError(), ZY_E_NULL_HANDLE);
  EXPECT_EQ(clump.toZone(), Zone("b"));
  EXPECT_FALSE(clump.fromZone().isValid());
  EXPECT_EQ(Clump::cast(clump), clump);
  EXPECT_EQ(Clump::cast(Zone("b")), Clump());
  world->removeClumpTree(tree->record());
}

// A clump's assets leave out the entries resident through the source and
// the ids no open database holds, in entry order otherwise.
TEST_F(Clumps, AssetsSkipFlaggedAndUnknownEntries) {
  const Database db(path("level.zy").c_str(), 3);
  author(db);
  ::ZytClump* made = new ::ZytClump(recordOf(Zone("a")), recordOf(Zone("b")));
  const Clump clump = handleFor<Clump>(made->record());
  {
    const Database other(path("other.zy").c_str(), 3);
    const ThingHandle gone = makeThing("gone", other);
    ASSERT_EQ(other.flush(), ZY_OK);
    ASSERT_GE(made->addEntry(ZytClumpAsset{recordOf(gone), 0}, false), 0);
  }
  endFrame();
  ASSERT_EQ(store->volumeCount(), 1u) << "the other database closed";
  ASSERT_GE(made->addEntry(ZytClumpAsset{recordOf(Instance("cBox")), 0}, false), 0);
  ASSERT_GE(made->addEntry(ZytClumpAsset{recordOf(Region("box")), 0}, true), 0);
  ASSERT_GE(made->addEntry(ZytClumpAsset{recordOf(Instance("bBox")), 0}, false), 0);
  ASSERT_EQ(made->entryCount(), 4u);
  const List assets = clump.assets();
  ASSERT_EQ(assets.count(), 2u);
  EXPECT_EQ(assets.item(0), Instance("cBox"));
  EXPECT_EQ(assets.item(1), Instance("bBox"));
  // Each request refused in turn: both assets, or no list and out of memory.
  sweepList(
      "clump assets", [&] { return clump.assets(); },
      [&](const List& listed) {
        ASSERT_EQ(listed.count(), 2u) << "a list short of some assets";
        EXPECT_EQ(listed.item(0), Instance("cBox"));
        EXPECT_EQ(listed.item(1), Instance("bBox"));
      });
  EXPECT_EQ(clump.fromZone(), Zone("a"));
  // A clump that does not resolve has no list.
  Utils::clearLastError();
  EXPECT_FALSE(Clump().assets().isValid());
  EXPECT_EQ(Utils::lastError(), ZY_E_INVALIDARG);
}

}  // namespace
