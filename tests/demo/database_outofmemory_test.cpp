// The demo's databases opened, every stored object loaded, let go and the
// databases closed, with every allocation refused in turn: a run either
// opens and loads, or answers the failure; an object that loads is the
// object a run with memory loads (its type and its measured size), and a
// run keeps nothing on the heap once the databases are closed.
#include <gtest/gtest.h>

#include <cstring>

#include "level_fixture.h"
#include "ee/allocfail.h"
#include "hw/hostmem.h"
#include "support/allocsweep.h"
#include "utils/log.h"
#include "utils/result.h"

namespace {

using namespace Zy;

// One stored object as a run with memory sees it.
struct Seen {
  OID oid;
  u32 type;
  u32 size;
};

// Room for every object of a database; nothing grows during a run.
const u32 kRoom = 4096;

struct Pass {
  bool opened[2] = {false, false};
  u32 count[2] = {0, 0};  // objects met
  u32 loaded = 0;
  Seen seen[2][kRoom];
};

// Opens both databases, loads every object each stores and closes them.
void loadEverything(const std::string& soundPath, const std::string& levelPath, Pass& pass) {
  pass.loaded = 0;
  Database dbs[2] = {Database(soundPath.c_str(), 1), Database(levelPath.c_str(), 1)};
  for (int d = 0; d < 2; ++d) {
    pass.count[d] = 0;
    pass.opened[d] = dbs[d].isValid();
    if (!pass.opened[d]) continue;
    for (ObjectIterator it(Concept(), dbs[d]); it.valid() && pass.count[d] < kRoom; it.next()) {
      const Object o = it.current();
      Seen& s = pass.seen[d][pass.count[d]++];
      s.oid = o.oid();
      s.type = o.typeId();
      // Measured with memory: the measure is the store's, not the object's.
      const allocsweep::Unrefused measuring;
      s.size = s.type ? o.memorySize() : 0;
      pass.loaded += s.type != 0;
    }
  }
}

class DatabaseOutOfMemory : public LevelTest {};

// Closing databases whose objects are still loaded (idle, waiting in the
// purge list) with no memory left: the close cannot list them, yet lets
// them go; objects and the record each holds of itself would otherwise
// keep each other for good.
TEST_F(DatabaseOutOfMemory, ClosingWithoutMemoryLetsTheLoadedObjectsGo) {
  const std::string soundPath = path("soundps2.zy"), levelPath = path("zydemo.zy");
  close();
  static Pass pass;
  loadEverything(soundPath, levelPath, pass);
  leftLoaded.records.clear();
  const allocsweep::HeapBalance balance;
  {
    Database dbs[2] = {Database(soundPath.c_str(), 1), Database(levelPath.c_str(), 1)};
    u32 loaded = 0;
    for (int d = 0; d < 2; ++d) {
      ASSERT_TRUE(dbs[d].isValid());
      for (ObjectIterator it(Concept(), dbs[d]); it.valid(); it.next()) loaded += it.current().typeId() != 0;
    }
    EXPECT_EQ(loaded, pass.loaded);
    eefail::failRequest(1, true);
  }
  eefail::stop();
  // The fixture's own list of what was loaded at a close.
  leftLoaded.records.clear();
  EXPECT_EQ(balance.kept(), 0);
}

// Stored classes whose members name each other (an embedded object's or a
// pointee's class) are let go with their databases: once the first pass
// has made what is kept for good, each later pass over both databases
// (open, load every object, close) keeps nothing on the engine heap.
TEST_F(DatabaseOutOfMemory, WalkingTheDatabasesAgainKeepsNothing) {
  const std::string soundPath = path("soundps2.zy"), levelPath = path("zydemo.zy");
  close();
  static Pass pass;
  loadEverything(soundPath, levelPath, pass);
  leftLoaded.records.clear();
  ASSERT_TRUE(pass.opened[0] && pass.opened[1]);
  ASSERT_GT(pass.loaded, 100u);
  const u32 loaded = pass.loaded;
  long long kept[4];
  bool any = false;
  for (long long& k : kept) {
    const allocsweep::HeapBalance balance;
    loadEverything(soundPath, levelPath, pass);
    leftLoaded.records.clear();
    k = balance.kept();
    any = any || k != 0;
    EXPECT_EQ(pass.loaded, loaded);
  }
  EXPECT_FALSE(any) << "bytes kept by passes 2-5: " << kept[0] << " " << kept[1] << " " << kept[2] << " " << kept[3];
}

TEST_F(DatabaseOutOfMemory, EveryObjectLoadsWholeOrTheFailureIsAnswered) {
  const std::string soundPath = path("soundps2.zy"), levelPath = path("zydemo.zy");
  close();
  // The objects with memory, to compare each run with; twice, so that
  // what is made for good on first use (handle tables, the knowledge
  // base's caches, their growth) is made before the sweep.
  static Pass expected, pass;
  for (int i = 0; i < 2; ++i) loadEverything(soundPath, levelPath, expected);
  leftLoaded.records.clear();
  Utils::raiseError(ZY_E_OUTOFMEMORY);  // the thread's last error, made for good
  // The log keeps each category it meets for good: the store's, whose
  // lines only a failure writes, before the sweep.
  ASSERT_GE(Utils::Log::global()->categoryIndex("database"), 0);
  ASSERT_TRUE(expected.opened[0] && expected.opened[1]);
  ASSERT_LT(expected.count[0], kRoom);
  ASSERT_LT(expected.count[1], kRoom);
  ASSERT_EQ(expected.loaded, expected.count[0] + expected.count[1]);
  ASSERT_GT(expected.loaded, 100u);
  // Each run opens and loads both databases (K is about 40,000): every
  // 1500th request past the first 40.
  allocsweep::sweep("demo databases", [&](const allocsweep::Run& run) {
    const allocsweep::HeapBalance balance;
    loadEverything(soundPath, levelPath, pass);
    run.recover();
    leftLoaded.records.clear();
    EXPECT_EQ(balance.kept(), 0) << "bytes kept once the databases closed";
    // The checks' own blocks are the test's, off the heap and uncounted.
    hostmem::Scope host;
    if (run.n == 0) {
      EXPECT_EQ(pass.loaded, expected.loaded);
    }
    // Each object met is one the database stores, and one that loads is
    // whole: its type and measured size are those of a run with memory.
    // (An iteration that finds no memory may end early or step over an
    // object; that is the iterator's answer, not the object's.)
    u32 wrong = 0;
    for (int d = 0; d < 2; ++d) {
      EXPECT_LE(pass.count[d], expected.count[d]);
      for (u32 i = 0; i < pass.count[d]; ++i) {
        const Seen& s = pass.seen[d][i];
        // A handle that found no memory to resolve names nothing.
        if (!OID::isSet(s.oid) && s.type == 0) continue;
        const Seen* e = nullptr;
        for (u32 k = 0; k < expected.count[d] && !e; ++k)
          if (std::memcmp(&s.oid, &expected.seen[d][k].oid, sizeof(OID)) == 0) e = &expected.seen[d][k];
        if (!e || (s.type && (s.type != e->type || s.size != e->size))) {
          if (wrong++ < 3)
            ADD_FAILURE() << "database " << d << " object " << i << " of type " << (e ? e->type : 0)
                          << ": met type " << s.type << " size " << s.size << ", expected size " << (e ? e->size : 0);
        }
      }
    }
  }, 1500, 40);
}

}  // namespace

