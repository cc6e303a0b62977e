// A stored database connected with every allocation refused in turn: the
// connect answers success with a connected handle, its concepts known and
// its clump tree registered with the world, or a failure with none. The
// file is whole, so a failure is the memory's; once the handle goes,
// nothing is kept and the world holds no tree of it.
#include <memory>

#include "api_fixture.h"
#include "api/nsid.h"
#include "residency/clump.h"
#include "support/allocsweep.h"
#include "utils/log.h"
#include "utils/result.h"

namespace {

using Zy::Concept;
using Zy::Database;

class ConnectOutOfMemory : public ApiTest {
protected:
  // A database of two concepts and a clump tree.
  void storeDatabase(const std::string& file) {
    Database db(file.c_str(), 3);
    ASSERT_TRUE(db.isValid());
    const Concept animal = Concept::create("Animal", Concept(), db);
    ASSERT_TRUE(Concept::create("Dog", animal, db).isValid());
    const Zy::Object tree = Zy::handleFor<Zy::Object>((new ::ZytClumpTree())->record());
    ASSERT_EQ(store->intern(recordOf(tree), nullptr), 1);
    ASSERT_EQ(db.flush(), ZY_OK);
  }
};

TEST_F(ConnectOutOfMemory, AConnectAnswersAHandleOrOutOfMemory) {
  const std::string file = path("stored.zy");
  ASSERT_NO_FATAL_FAILURE(storeDatabase(file));
  ZytWorld* world = ZytWorld::instance();
  ASSERT_EQ(world->clumpTreeCount(), 0u);
  Zy::SidTable& table = Zy::SidTable::instance();
  // What the first connect makes for good (the handle table's slots, the
  // log's categories) is made before the sweep.
  {
    Database warm;
    ASSERT_EQ(warm.connect(file.c_str(), 1), ZY_OK);
    ASSERT_EQ(world->clumpTreeCount(), 1u) << "the stored clump tree";
  }
  ASSERT_EQ(world->clumpTreeCount(), 0u);
  table.purge();
  leftLoaded.records.clear();
  Utils::raiseError(ZY_E_OUTOFMEMORY);  // the thread's last error, made for good
  // The log keeps each category it meets for good: the store's, whose
  // lines only a failure writes, before the sweep.
  ASSERT_GE(Utils::Log::global()->categoryIndex("database"), 0);
  Utils::clearLastError();
  allocsweep::sweep("database connect", [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    ZyResult code = ZY_OK;
    bool connected = false;
    {
      Database db;
      code = db.connect(file.c_str(), 1);
      connected = db.isValid();
      run.recover();
      // A connected database is there whole: its concepts are known and
      // its clump tree registered.
      EXPECT_EQ(world->clumpTreeCount(), connected ? 1u : 0u);
      if (connected) {
        const allocsweep::Unrefused checking;
        EXPECT_TRUE(Concept("Dog").isA(Concept("Animal")));
      }
    }
    EXPECT_EQ(world->clumpTreeCount(), 0u) << "a clump tree of a database that went";
    table.purge();
    // The records the fixture collects at each close are the fixture's.
    leftLoaded.records.clear();
    EXPECT_EQ(ZY_SUCCEEDED(code), connected) << std::hex << code;
    if (!connected) {
      EXPECT_EQ(code, ZY_E_OUTOFMEMORY) << std::hex << code;
    }
    EXPECT_EQ(store->volumeCount(), 0u) << "a volume left open by a handle that went";
    EXPECT_EQ(balance.kept(), 0);
  });
}

// A database closed with every request refused takes its clump tree back
// from the world all the same, though the store has let go of what the
// look-up of the tree reads.
TEST_F(ConnectOutOfMemory, AClosedDatabaseLeavesNoClumpTreeWithoutMemory) {
  const std::string file = path("stored.zy");
  ASSERT_NO_FATAL_FAILURE(storeDatabase(file));
  ZytWorld* world = ZytWorld::instance();
  auto db = std::make_unique<Database>();
  ASSERT_EQ(db->connect(file.c_str(), 1), ZY_OK);
  ASSERT_EQ(world->clumpTreeCount(), 1u);
  Zy::SidTable::instance().purge();
  store->purgeAll();
  {
    const allocsweep::Failing refused(1, true);
    db.reset();
  }
  EXPECT_EQ(world->clumpTreeCount(), 0u);
  EXPECT_EQ(store->volumeCount(), 0u);
  leftLoaded.records.clear();
}

}  // namespace
