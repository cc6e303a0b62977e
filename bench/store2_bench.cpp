// Object store: OID index lookups against std::map, and loading objects
// from a volume file against reading the same records from SQLite.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "benchmain.h"
#include "kernel/store/oididx.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "sys/ps2/sysplatform.h"

namespace {

// 100 data bytes per object.
class Record100 : public ZytStorable<Record100> {
public:
  // Leaves the data bytes unset: whoever uses this constructor fills them afterwards, as the
  // SQLite benchmark does with memcpy.
  Record100() : ZytStorable<Record100>(static_cast<const OID*>(nullptr)) {}
  explicit Record100(u32 n) {
    // Byte i is n + i cut to 8 bits, so a record's content follows from its number. Record 254 has
    // 1 in bytes[3], the byte both load benchmarks add up.
    for (u32 i = 0; i < sizeof(bytes); ++i) bytes[i] = (u8)(n + i);
  }
  ZyResult write(DStream& s) override {
    s.writeBytes(bytes, sizeof(bytes));
    return ZY_OK;
  }
  // Must take exactly the bytes that write() puts out. A stream that runs short is reported
  // through the result of readBytes.
  ZyResult read(DStream& s) override { return s.readBytes(bytes, sizeof(bytes)); }
  const ZytOIDRefBase& nativeClass() override { return nativeClassRefOf<Record100>(); }
  String className() override { return storedClassName<Record100>(); }
  u32 memorySize() override { return 32 + sizeof(bytes); }
  u8 bytes[100 - 6];  // the block's type byte and length make it 100
};
ZY_REGISTER_STORABLE(Record100)

// The peer and the bench's own tables live in the system heap, as they
// would outside the engine; the EE heap holds only the store.
template <typename T>
struct SystemAllocator {
  // The allocator has no state, so memory from one instance may be freed by another, which is what
  // the equality operators state. The converting constructor is needed because std::map rebinds
  // the allocator to its own node type.
  typedef T value_type;
  SystemAllocator() {}
  template <typename U>
  SystemAllocator(const SystemAllocator<U>&) {}
  T* allocate(size_t n) { return static_cast<T*>(::malloc(n * sizeof(T))); }
  void deallocate(T* p, size_t) { ::free(p); }
  bool operator==(const SystemAllocator&) const { return true; }
  bool operator!=(const SystemAllocator&) const { return false; }
};
template <typename T>
using SysVector = std::vector<T, SystemAllocator<T>>;

// Orders the std::map by the store's own comparison of ids, so the peer needs no second definition
// of their order.
struct OidLess {
  bool operator()(const OID& a, const OID& b) const { return BTreeElement<OID>::less(a, b); }
};

// Empty until bootFiles() has run. loadSet() uses it to put the SQLite file in the same directory
// as the volumes.
std::string g_dir;

// Starts the engine once per process, however many benchmarks ask for it. mkdtemp replaces the X's
// in place, so it needs a writable string, and the directory is put in the environment before
// sysStartup runs.
void bootFiles() {
  static bool booted = false;
  if (booted) return;
  booted = true;
  std::string templ = "/tmp/store2benchXXXXXX";
  g_dir = mkdtemp(&templ[0]);
  setenv("ZY_HOST0_DIR", g_dir.c_str(), 1);
  sysStartup("");
}

// Returns the ids in creation order, so ids[n] belongs to Record100(n). Nothing is flushed here:
// the caller must do that before it closes the volume.
std::vector<OID> makeObjects(VolumeHeader* volume, u32 count) {
  std::vector<OID> ids;
  ids.reserve(count);
  ObjectStore* store = ObjectStore::instance();
  for (u32 n = 0; n < count; ++n) {
    Record100* r = new Record100(n);
    // Holds the new object through this pass, so it is alive while its record is interned and
    // marked for unloading.
    StorablePtr pin(r);
    const ZytOIDRef<> ref = r->record();
    store->intern(ref, volume);
    ids.push_back(ref.oid());
    // Written at the next flush, then let go.
    ref->setUnloadOnRelease();
  }
  return ids;
}

// ---------------------------------------------------------------- lookups

// A million records (128-byte cells each, plus their index entries) do not
// fit the EE heap's largest setting; half a million do.
const u32 kLookupObjects = 500000;

// The index and the map hold the same ids, and both lookup benchmarks run through the same probes
// in the same order.
struct LookupSet {
  VolumeHeader* volume = nullptr;
  SysVector<OID> ids;
  SysVector<OID> probes;
  std::map<OID, OIDInfo*, OidLess, SystemAllocator<std::pair<const OID, OIDInfo*>>> map;
};

// A global and not a static of lookupSet(), because loadSet() has to free it and set it back to
// null.
LookupSet* g_lookup = nullptr;

LookupSet& lookupSet() {
  // A reference to the global pointer, so the assignment below fills g_lookup itself. After
  // loadSet() has cleared it, another call would build the set again.
  LookupSet*& set = g_lookup;
  if (set) return *set;
  bootFiles();
  set = new LookupSet();
  ObjectStore::instance()->openVolume(String("host0:lookup.zy"), 4, 1, 7, &set->volume);
  // Records alone: the lookups never load the objects.
  OIDIndex* index = set->volume->index();
  set->ids.reserve(kLookupObjects);
  for (u32 n = 0; n < kLookupObjects; ++n) {
    OID id;
    OID::generate(id);
    const ZytOIDRef<> ref(OIDInfo::OIDInfoForElement(id, nativeClassRefOf<Record100>(), 0, 0));
    // Only ids whose insert reports success are kept, so the map and the probes are drawn from
    // those alone.
    if (index->insert(ref, nativeClassRefOf<Record100>())) set->ids.push_back(id);
  }
  for (const OID& id : set->ids) set->map[id] = set->volume->index()->find(id);
  std::mt19937 rng(7);
  // One million draws with repeats from 500,000 ids, about two per id, in random order. Every
  // probe is a known id, so the benchmarks measure hits and not misses.
  for (u32 i = 0; i < 1000000; ++i) set->probes.push_back(set->ids[rng() % set->ids.size()]);
  return *set;
}

void BM_OidIndexFind(benchmark::State& state) {
  LookupSet& set = lookupSet();
  OIDIndex* index = set.volume->index();
  for (auto _ : state) {
    u32 found = 0;
    // Counting the hits gives each lookup a result that is used, so the compiler can't drop the
    // calls.
    for (const OID& id : set.probes) found += index->find(id) != nullptr;
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * set.probes.size());
  state.counters["objects"] = (double)set.ids.size();
}
BENCHMARK(BM_OidIndexFind)->Unit(benchmark::kMillisecond);

void BM_StdMapFind(benchmark::State& state) {
  LookupSet& set = lookupSet();
  for (auto _ : state) {
    u32 found = 0;
    for (const OID& id : set.probes) found += set.map.find(id) != set.map.end();
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * set.probes.size());
}
BENCHMARK(BM_StdMapFind)->Unit(benchmark::kMillisecond);

// ------------------------------------------------------------------ loads

const u32 kLoadCount = 100000;

// The same 100,000 records twice, in the volume and in SQLite. ids[n] on one side and row id n on
// the other hold equal bytes.
struct LoadSet {
  VolumeHeader* volume = nullptr;
  std::vector<OID> ids;
  sqlite3* db = nullptr;
};

LoadSet& loadSet() {
  static LoadSet* set = nullptr;
  if (set) return *set;
  bootFiles();
  if (g_lookup) {
    // Make room: the lookup table is not written anywhere.
    g_lookup->volume->setAccessMode(0);
    ObjectStore::instance()->closeVolume(g_lookup->volume);
    delete g_lookup;
    g_lookup = nullptr;
  }
  set = new LoadSet();
  ObjectStore* store = ObjectStore::instance();
  VolumeHeader* v = nullptr;
  store->openVolume(String("host0:load.zy"), 4, 1, 7, &v);
  set->ids = makeObjects(v, kLoadCount);
  // Flushing, closing and opening again leaves the objects in the file only, so the first pass of
  // the benchmark has to load them. The ids stay valid across this because they are values, not
  // pointers.
  store->flushAll();
  store->closeVolume(v);
  store->openVolume(String("host0:load.zy"), 0, 1, 1, &set->volume);

  const std::string dbPath = g_dir + "/load.sqlite";
  sqlite3_open(dbPath.c_str(), &set->db);
  sqlite3_exec(set->db, "CREATE TABLE o (id INTEGER PRIMARY KEY, data BLOB)", nullptr, nullptr, nullptr);
  // One transaction around all the inserts. Without it each insert would commit on its own, and
  // the set-up would take far longer.
  sqlite3_exec(set->db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(set->db, "INSERT INTO o VALUES (?, ?)", -1, &insert, nullptr);
  for (u32 n = 0; n < kLoadCount; ++n) {
    Record100 r(n);
    sqlite3_bind_int64(insert, 1, n);
    // The binding outlives r, which dies at the end of the pass, so SQLite is told to take its own
    // copy.
    sqlite3_bind_blob(insert, 2, r.bytes, sizeof(r.bytes), SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(set->db, "COMMIT", nullptr, nullptr, nullptr);
  return *set;
}

void BM_VolumeLoad100k(benchmark::State& state) {
  LoadSet& set = loadSet();
  OIDIndex* index = set.volume->index();
  for (auto _ : state) {
    u32 sum = 0;
    for (const OID& id : set.ids) {
      // A record, once found, leads to its object through getInstance, which loads it when it is
      // not in memory.
      OIDInfo* record = index->find(id);
      StorablePtr p;
      record->getInstance(p);
      sum += static_cast<Record100*>(p.get())->bytes[3];
      // Marked while p still holds the object, so it is unloaded when p goes at the end of the
      // pass. Without this, later iterations would find the objects in memory and measure no
      // loading.
      record->setUnloadOnRelease();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * set.ids.size());
}
BENCHMARK(BM_VolumeLoad100k)->Unit(benchmark::kMillisecond);

void BM_SqliteLoad100k(benchmark::State& state) {
  LoadSet& set = loadSet();
  sqlite3_stmt* select = nullptr;
  // Prepared once outside the loop, so the time covers binding, stepping and copying but no SQL
  // parsing.
  sqlite3_prepare_v2(set.db, "SELECT data FROM o WHERE id = ?", -1, &select, nullptr);
  for (auto _ : state) {
    u32 sum = 0;
    for (u32 n = 0; n < kLoadCount; ++n) {
      sqlite3_bind_int64(select, 1, n);
      if (sqlite3_step(select) == SQLITE_ROW) {
        Record100 r;
        // The blob pointer is valid only until the statement is stepped or reset, so the bytes are
        // copied out before the reset below. The size matches because loadSet() stored exactly
        // this array.
        memcpy(r.bytes, sqlite3_column_blob(select, 0), sizeof(r.bytes));
        sum += r.bytes[3];
      }
      sqlite3_reset(select);
    }
    benchmark::DoNotOptimize(sum);
  }
  sqlite3_finalize(select);
  state.SetItemsProcessed(state.iterations() * kLoadCount);
}
BENCHMARK(BM_SqliteLoad100k)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // A million records need more than the default EE heap.
  return runWithHeapLimit(argc, argv, "0x10000000");
}
