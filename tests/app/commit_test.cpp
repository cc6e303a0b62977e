// The application's commit of databases: building the clump trees of every
// zone and flushing them to disk, and filling a database with each clump's
// objects laid out one after the other, over a stored level of two zones
// joined by a portal, loaded by the residency layer's own load task.
#include <filesystem>

#include "../api/clump_layout.h"
#include "../api/world_fixture.h"
#include "api/apiclump.h"
#include "api/apiportal.h"
#include "api/apiregion.h"
#include "app/application.h"
#include "ee/eeclock.h"
#include "residency/clump.h"
#include "residency/loadtask.h"
#include "residency/seed.h"
#include "sys/ps2/systhread.h"

namespace {

using namespace Zy;

class Commit : public WorldApiTest {
protected:
  void SetUp() override {
    WorldApiTest::SetUp();
    eeClockSetDeterministic(true);
    sysThreadInit(nullptr);
    ZytActivePathSeed::resetForTesting();
    task = new ZytLoadTask();
    world->installLoadTask(task);
    world->startLoadTask();
    world->addClient(&worldClient);
  }
  void TearDown() override {
    world->removeClient(&worldClient);
    task->clearQueue();
    world->installLoadTask(nullptr);
    delete task;
    world->resetForTesting();
    ZytActivePathSeed::resetForTesting();
    eeClockSetDeterministic(false);
    WorldApiTest::TearDown();
  }

  // Zones a and b, each with a box instance of one shared region, joined
  // by a pair of portal instances; stored and closed.
  void storeLevel(const char* file) {
    {
      const Database db(path(file).c_str(), 3);
      const Region box = Region::create("box", Box3f{{-1, -1, -1}, {1, 1, 1}}, db);
      const Vec3f square[4] = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
      const Portal door = Portal::create("door", db);
      ASSERT_EQ(door.setPolygon(4, square, Vec3f{0, 0, 1}), ZY_OK);
      for (const char* z : {"a", "b"}) {
        const Zone zone = Zone::create(z, db);
        const Group g = Group::create((std::string(z) + "Group").c_str(), zone.root(), db);
        Instance::create((std::string(z) + "Box").c_str(), box, g, db);
      }
      const PortalInstance p = PortalInstance::create("ab", door, Zone("a").root(), db);
      const PortalInstance q = PortalInstance::create("ba", door, Zone("b").root(), db);
      ASSERT_EQ(p.setNeighbour(q), ZY_OK);
      ASSERT_EQ(q.setNeighbour(p), ZY_OK);
      ASSERT_EQ(p.setLoadThrough(true), ZY_OK);
      ASSERT_EQ(q.setLoadThrough(true), ZY_OK);
      ASSERT_EQ(db.flush(), ZY_OK);
    }
    endFrame();
  }

  // The clumps stored in the volume.
  std::vector<ZytOIDRef<>> clumpsIn(VolumeHeader* volume) {
    std::vector<ZytOIDRef<>> out;
    const ZytOIDRef<> cls = store->findNamed(::String("ZytClump"), nullptr);
    if (cls.isNull()) return out;
    for (ObjectStoreIterator it(volume, cls.oid()); it.isValid(); it.next()) out.push_back(it.current());
    return out;
  }

  ZytLoadTask* task = nullptr;
  ZytWorldClient worldClient;
};

// The trees are on disk as soon as the commit answers: a copy of the file
// taken then, opened alone, finds an initial clump for each zone and a
// transition clump each way through the portal.
TEST_F(Commit, DatabasesAreFlushedWithTheirClumpTrees) {
  storeLevel("level.zy");
  {
    const Database db(path("level.zy").c_str(), 3);
    ASSERT_TRUE(db.isValid());
    EXPECT_FALSE(db.hasClumpTree());
    ASSERT_EQ(Application::commitDatabases(), ZY_OK);
    std::filesystem::copy_file(hostDir + "/level.zy", hostDir + "/copy.zy");
  }
  endFrame();
  const Database copy(path("copy.zy").c_str(), 1);
  ASSERT_TRUE(copy.isValid());
  EXPECT_TRUE(copy.hasClumpTree());
  for (const char* z : {"a", "b"}) {
    const Clump initial = Clump::find(Zone(), Zone(z));
    ASSERT_TRUE(initial.isValid()) << z;
    EXPECT_EQ(initial.toZone(), Zone(z));
    EXPECT_FALSE(initial.fromZone().isValid());
  }
  const Clump ab = Clump::find(Zone("a"), Zone("b")), ba = Clump::find(Zone("b"), Zone("a"));
  ASSERT_TRUE(ab.isValid() && ba.isValid());
  EXPECT_EQ(ab.fromZone(), Zone("a"));
  EXPECT_EQ(ab.toZone(), Zone("b"));
  EXPECT_EQ(ba.fromZone(), Zone("b"));
  EXPECT_EQ(ba.toZone(), Zone("a"));
}

// The codes of the application's commit, then a commit into a new
// database: each clump there has its elements side by side from its
// first position on, and every entry loads from that database alone.
TEST_F(Commit, ClumpsAreCommittedIntoADatabaseThatTakesNewObjects) {
  storeLevel("level.zy");
  storeLevel("other.zy");
  {
    const Database level(path("level.zy").c_str(), 3);
    ASSERT_EQ(Application::commitDatabases(), ZY_OK);
    const Database reading(path("other.zy").c_str(), 1);
    {
      const Database target(path("target.zy").c_str(), 3);
      (void)target;
    }
    const Database writing(path("target.zy").c_str(), 2);
    // A handle of the database family naming a zone.
    Database zone;
    zone.setSid(Zone("a").sid());
    struct Row {
      const char* what;
      Database database;
      ZyResult code;
      bool raised;
    };
    const Row rows[] = {
        {"null handle", Database(), ZY_E_NULL_HANDLE, true},
        {"not a database", zone, ZY_E_WRONG_TYPE, true},
        {"opened with flags 1", reading, ZY_E_INVALIDARG, false},
        {"opened with flags 2", writing, ZY_E_INVALIDARG, false},
    };
    for (const Row& row : rows) {
      Utils::clearLastError();
      EXPECT_EQ(Application::commitClumps(row.database), row.code) << row.what;
      EXPECT_EQ(Utils::lastError(), row.raised ? row.code : 0) << row.what;
    }
    EXPECT_TRUE(clumpsIn(databaseVolume(writing)).empty());
  }
  endFrame();
  {
    const Database level(path("level.zy").c_str(), 1);
    const Database target(path("target.zy").c_str(), 3);
    ASSERT_EQ(Application::commitClumps(target), ZY_OK);
    ASSERT_EQ(target.flush(), ZY_OK);
  }
  endFrame();
  const Database target(path("target.zy").c_str(), 1);
  const std::vector<ZytOIDRef<>> clumps = clumpsIn(databaseVolume(target));
  EXPECT_EQ(clumps.size(), 4u);
  for (const ZytOIDRef<>& ref : clumps) {
    StorablePtr hold;
    ASSERT_EQ(ref.deref(hold), ZY_OK);
    ZytClump* clump = dynamic_cast<ZytClump*>(hold.get());
    ASSERT_NE(clump, nullptr);
    expectContiguous(clump);
    expectEntriesLoadFrom(clump, databaseVolume(target));
  }
}

}  // namespace
