// Knowledge base: asserting 100,000 facts into a database scope and walking
// them by subject, against SQLite holding the same triples in an indexed
// table.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "benchmain.h"
#include "kernel/kb/kb.h"
#include "kernel/kb/kbfact.h"
#include "kernel/kb/kbscope.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "sys/ps2/sysplatform.h"

namespace {

// Times building and reading the same set of triples in the engine's knowledge base and in an
// in-memory SQLite table. On the engine side freshScope opens a new database, makeConcepts creates
// the concepts, assertAll joins them into facts and closeScope shuts the database again. The
// SQLite side follows the same path with openTriples and insertTriples, using plain integers for
// concepts. Creating databases and concepts is kept out of the timed parts. The nested loops run
// in the same order on both sides, so the two must be changed together.
const int kSubjects = 1000;
const int kRelations = 10;
const int kValuesPerRelation = 10;  // 1000 x 10 x 10 = 100,000 facts

struct Concepts {
  std::vector<ZytOIDRef<>> subjects, relations, values;
};

std::string g_dir;

// Each call makes a database of its own: the framework may run a benchmark
// function more than once.
ZytKBScope* freshScope(const char* stem) {
  // The serial number keeps file names apart, even between calls with the same stem.
  static int serial = 0;
  const std::string name = std::string(stem) + std::to_string(serial++) + ".zy";
  // An empty g_dir also means that the system has not been started, so the directory, the
  // environment variable and sysStartup are set up once per process, in that order.
  if (g_dir.empty()) {
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer and not a
    // literal.
    std::string templ = "/tmp/kbbenchXXXXXX";
    g_dir = mkdtemp(&templ[0]);
    setenv("ZY_HOST0_DIR", g_dir.c_str(), 1);
    sysStartup("");
  }
  VolumeHeader* volume = nullptr;
  ObjectStore::instance()->openVolume(String(("host0:" + name).c_str()), VolumeHeader::ACCESS_WRITE, 1, 7, &volume);
  // A null result tells the caller that some step failed; both engine benchmarks then skip with an
  // error.
  if (!volume) return nullptr;
  ZytOIDRef<> ref;
  if (!ZytKBScope::createForVolume(volume, ref)) return nullptr;
  ObjectStore::instance()->flushAll();
  KnowledgeBase* kb = KnowledgeBase::instance();
  const ZyResult r = kb->openVolumeScope(volume);
  if (r != ZY_OK) return nullptr;
  return kb->scopeOfVolume(volume);
}

// Closes the database the scope lives in, so the next one starts alone.
void closeScope(ZytKBScope* scope) {
  ObjectStore* store = ObjectStore::instance();
  KnowledgeBase* kb = KnowledgeBase::instance();
  // Volumes are numbered from 1, so the last valid index equals volumeCount.
  for (u32 i = 1; i <= store->volumeCount(); ++i) {
    VolumeHeader* volume = store->volumeAt(i);
    if (kb->scopeOfVolume(volume) != scope) continue;
    // The knowledge base lets go of the volume before the store closes it. The function returns
    // straight after, so the loop does not go on over a list that has just changed.
    kb->closeVolumeScope(volume);
    store->closeVolume(volume);
    return;
  }
}

// Labels run s0 to s999, r0 to r9 and v0 to v99. The position in each vector equals the number in
// the label, which assertAll relies on when it computes an index.
Concepts makeConcepts(ZytKBScope* scope) {
  Concepts c;
  char label[32];
  auto make = [&](std::vector<ZytOIDRef<>>& out, const char* prefix, int n) {
    for (int i = 0; i < n; ++i) {
      snprintf(label, sizeof label, "%s%d", prefix, i);
      ZytOIDRef<> ref;
      scope->findOrCreateConcept(label, ref);
      out.push_back(ref);
    }
  };
  make(c.subjects, "s", kSubjects);
  make(c.relations, "r", kRelations);
  make(c.values, "v", kRelations * kValuesPerRelation);
  return c;
}

void assertAll(ZytKBScope* scope, const Concepts& c) {
  for (int s = 0; s < kSubjects; ++s) {
    for (int r = 0; r < kRelations; ++r)
      for (int v = 0; v < kValuesPerRelation; ++v)
        scope->assertFact(c.subjects[s], c.relations[r], c.values[r * kValuesPerRelation + v], false);
  }
}

void BM_KbAssert100k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // A new database on each pass means that the facts asserted are not already there.
    ZytKBScope* scope = freshScope("assert");
    if (!scope) {
      state.SkipWithError("no database scope");
      return;
    }
    const Concepts c = makeConcepts(scope);
    state.ResumeTiming();
    assertAll(scope, c);
    state.PauseTiming();
    closeScope(scope);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_KbAssert100k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_KbIterateBySubject(benchmark::State& state) {
  ZytKBScope* scope = freshScope("iterate");
  if (!scope) {
    state.SkipWithError("no database scope");
    return;
  }
  const Concepts c = makeConcepts(scope);
  assertAll(scope, c);
  KnowledgeBase* kb = KnowledgeBase::instance();
  for (auto _ : state) {
    u64 seen = 0;
    for (int s = 0; s < kSubjects; ++s)
      for (int r = 0; r < kRelations; ++r)
        for (KBFactIterator it(kb, c.subjects[s], c.relations[r]); !it.atEnd(); it.next()) ++seen;
    // Checks the walk against the full 100,000, so a run that lost facts is reported as an error
    // and not as a fast time.
    if (seen != (u64)kSubjects * kRelations * kValuesPerRelation) {
      state.SkipWithError("facts missing");
    }
    benchmark::DoNotOptimize(seen);
  }
  closeScope(scope);
}
BENCHMARK(BM_KbIterateBySubject)->Unit(benchmark::kMillisecond);

sqlite3* openTriples() {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE f (s INTEGER, r INTEGER, v INTEGER)", nullptr, nullptr, nullptr);
  // The index holds all three columns, so the query for v by s and r can be answered from the
  // index alone.
  sqlite3_exec(db, "CREATE INDEX fsr ON f (s, r, v)", nullptr, nullptr, nullptr);
  return db;
}

void insertTriples(sqlite3* db) {
  // One transaction covers all the inserts; without it SQLite would commit after each one.
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO f VALUES (?, ?, ?)", -1, &insert, nullptr);
  for (int s = 0; s < kSubjects; ++s)
    for (int r = 0; r < kRelations; ++r)
      for (int v = 0; v < kValuesPerRelation; ++v) {
        // SQLite numbers parameters from 1. The value uses the same formula as assertAll, so
        // relation 3 again owns 30 to 39.
        sqlite3_bind_int(insert, 1, s);
        sqlite3_bind_int(insert, 2, r);
        sqlite3_bind_int(insert, 3, r * kValuesPerRelation + v);
        sqlite3_step(insert);
        // A statement must be reset before it can be bound and stepped again.
        sqlite3_reset(insert);
      }
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

void BM_SqliteAssert100k(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3* db = openTriples();
    state.ResumeTiming();
    insertTriples(db);
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SqliteAssert100k)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SqliteIterateBySubject(benchmark::State& state) {
  sqlite3* db = openTriples();
  insertTriples(db);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT v FROM f WHERE s = ? AND r = ?", -1, &select, nullptr);
  for (auto _ : state) {
    u64 seen = 0;
    for (int s = 0; s < kSubjects; ++s)
      for (int r = 0; r < kRelations; ++r) {
        sqlite3_bind_int(select, 1, s);
        sqlite3_bind_int(select, 2, r);
        while (sqlite3_step(select) == SQLITE_ROW) ++seen;
        sqlite3_reset(select);
      }
    benchmark::DoNotOptimize(seen);
  }
  // SQLite refuses to close a connection that still has open statements, so this comes first.
  sqlite3_finalize(select);
  sqlite3_close(db);
}
BENCHMARK(BM_SqliteIterateBySubject)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Several databases of 100,000 facts stay open: more than the default heap.
  return runWithHeapLimit(argc, argv, "0x10000000");
}
