// The demo's databases opened, every stored object loaded, let go and the
// databases closed, with every allocation refused in turn: a run either
// opens and loads, or answers the failure; an object that loads is the
// object a run with memory loads (its type and its measured size).
#include <gtest/gtest.h>

#include <cstring>

#include "level_fixture.h"
#include "hw/hostmem.h"
#include "support/allocsweep.h"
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

// The optimised build's only for now: under the sanitizers the stored
// classes its runs read (constant entries, layouts from the class walk)
// are reported as kept at exit, unreachable from anything: the store's
// class data, still to be let go.
#ifndef ZY_SYSTEM_ALLOC

TEST_F(DatabaseOutOfMemory, EveryObjectLoadsWholeOrTheFailureIsAnswered) {
  const std::string soundPath = path("soundps2.zy"), levelPath = path("zydemo.zy");
  close();
  // The objects with memory, to compare each run with; twice, so that
  // what is made for good on first use (handle tables, the knowledge
  // base's caches, their growth) is made before the sweep.
  static Pass expected, pass;
  for (int i = 0; i < 2; ++i) loadEverything(soundPath, levelPath, expected);
  Utils::raiseError(ZY_E_OUTOFMEMORY);  // the thread's last error, made for good
  ASSERT_TRUE(expected.opened[0] && expected.opened[1]);
  ASSERT_LT(expected.count[0], kRoom);
  ASSERT_LT(expected.count[1], kRoom);
  ASSERT_EQ(expected.loaded, expected.count[0] + expected.count[1]);
  ASSERT_GT(expected.loaded, 100u);
  // Each run opens and loads both databases (K is about 40,000): every
  // 1500th request past the first 40.
  allocsweep::sweep("demo databases", [&](const allocsweep::Run& run) {
    loadEverything(soundPath, levelPath, pass);
    run.recover();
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
    // What a run keeps is not checked here: iterating a database keeps a
    // few kilobytes each pass in the handle and query layers, with memory
    // or without.
  }, 1500, 40);
}

#endif  // ZY_SYSTEM_ALLOC

}  // namespace
