// The handle table against a reference model: random sidFor, addRef,
// release, purge, forget, detach, rebind and resolve over stored, kept
// transient and unkept transient objects, with deferral off and on; after
// every step each entry's count, list, record, loaded object and map entry,
// the lists' links, which transient objects are still alive and how often
// each stored object was loaded are compared with the model. Words of freed
// entries, and releases once too often, must name nothing and change
// nothing, also once their slots serve new entries.
#include <map>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "api_fixture.h"
#include "api/nsid.h"

namespace {

using Zy::Sid;
using Zy::SidEntry;
using Zy::SidTable;

std::map<const OIDInfo*, int>& loadCounts() {
  static std::map<const OIDInfo*, int> counts;
  return counts;
}

void countLoad(const ZytOIDRefBase& record, u32) { ++loadCounts()[record.record()]; }

typedef std::tuple<u32, u32, u32> Key;
Key keyOf(const OID& oid) { return Key(oid.words[0], oid.words[1], oid.words[2]); }

struct ModelObject {
  ZytOIDRef<> keeper;  // stored and kept transient objects
  Thing* instance;     // transient objects
  u32 number;
  OID oid;
  bool stored;
};

struct ModelEntry {
  Sid sid;
  int object;  // the object the entry names; -1 once forgotten
  u32 count;
  int list;  // 0 in use, 1 + g parked in generation g
  int loaded;  // the object whose instance the entry holds; -1
};

class HandleTableModel : public ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    loadCounts().clear();
    VolumeHeader* first = nullptr;
    VolumeHeader* second = nullptr;
    ASSERT_EQ(store->openVolume(String(path("a.zy").c_str()), VolumeHeader::ACCESS_WRITE, 1, 7, &first), ZY_OK);
    ASSERT_EQ(store->openVolume(String(path("b.zy").c_str()), VolumeHeader::ACCESS_WRITE, 1, 7, &second), ZY_OK);
    for (u32 i = 0; i < 150; ++i) {
      Thing* thing = new Thing(i);
      ModelObject o{ZytOIDRef<>(thing->record()), nullptr, i, thing->oid(), true};
      ASSERT_TRUE(store->intern(o.keeper, first));
      objects.push_back(o);
    }
    // Twins: the same ids stored in the second volume.
    for (u32 i = 0; i < 20; ++i) {
      objects[i].keeper.save();
      ModelObject twin{store->transferObject(objects[i].keeper, second, false), nullptr, i, objects[i].oid, true};
      ASSERT_FALSE(twin.keeper.isNull());
      twins[i] = (int)objects.size();
      objects.push_back(twin);
    }
    for (u32 i = 0; i < 60; ++i) {
      Thing* thing = new Thing(1000 + i);
      objects.push_back(ModelObject{ZytOIDRef<>(thing->record()), thing, 1000 + i, thing->oid(), false});
    }
    store->flushAll();
    for (ModelObject& o : objects) {
      if (o.stored && o.keeper->isLoaded()) {
        ASSERT_TRUE(o.keeper->unload());
      }
      ASSERT_EQ(o.keeper->isLoaded(), !o.stored);
    }
    MemoryBudget::instance().setHooks(nullptr, &countLoad);
  }

  void TearDown() override {
    for (ModelEntry& e : entries)
      while (e.count--) table().release(e.sid);
    entries.clear();
    table().setDeferral(0);
    table().purge();
    table().purge();
    objects.clear();
    MemoryBudget::instance().setHooks(nullptr, nullptr);
    ApiTest::TearDown();
  }

  static SidTable& table() { return SidTable::instance(); }

  // ------------------------------------------------------------ the model

  bool kept(int o) const { return !objects[o].keeper.isNull(); }
  bool aliveModel(int o) const {
    if (kept(o)) return true;
    for (const ModelEntry& e : entries)
      if (e.object == o || e.loaded == o) return true;
    return false;
  }
  bool aliveActual(int o) const {
    const Thing* t = objects[o].instance;
    return liveThings().count(t) && t->number == objects[o].number;
  }
  // The record an object's handles name (null for a dead transient).
  const OIDInfo* recordOf(int o) const {
    if (kept(o)) return objects[o].keeper.record();
    return aliveActual(o) ? objects[o].instance->record().record() : nullptr;
  }
  int mappedEntry(const OID& oid) const {
    auto it = map.find(keyOf(oid));
    return it == map.end() ? -1 : it->second;
  }
  int findEntryIndex(Sid sid) const {
    for (size_t i = 0; i < entries.size(); ++i)
      if (entries[i].sid == sid) return (int)i;
    return -1;
  }
  void dropEntry(int i) {
    stale.push_back(entries[i].sid);
    staleSet.insert(entries[i].sid);
    if (entries[i].object >= 0) map.erase(keyOf(objects[entries[i].object].oid));
    entries.erase(entries.begin() + i);
    for (auto& m : map)
      if (m.second > i) --m.second;
  }

  // ------------------------------------------------------------ the steps

  // An unkept transient object is reached only while an entry names it: one
  // that only a forgotten entry's loaded pointer keeps is on its way out.
  bool reachable(int o) const { return kept(o) || mappedEntry(objects[o].oid) >= 0; }

  void sidFor(int o) {
    if (!reachable(o)) return;
    const ZytOIDRef<> ref(kept(o) ? objects[o].keeper : ZytOIDRef<>(objects[o].instance->record()));
    const int mapped = mappedEntry(objects[o].oid);
    const Sid sid = table().sidFor(ref);
    if (mapped >= 0) {
      ASSERT_EQ(sid, entries[mapped].sid);
      return;
    }
    ASSERT_NE(sid, 0u);
    ASSERT_EQ(findEntryIndex(sid), -1) << "a live SID handed out twice";
    if (withMisuse) {
      ASSERT_FALSE(staleSet.count(sid)) << "an old word names a new entry";
    }
    entries.push_back(ModelEntry{sid, o, 0, 1 + (int)table().generation(), -1});
    map[keyOf(objects[o].oid)] = (int)entries.size() - 1;
  }

  void newUnkept() {
    const u32 number = nextNumber++;
    Thing* thing = new Thing(number);
    objects.push_back(ModelObject{ZytOIDRef<>(), thing, number, thing->oid(), false});
    const int o = (int)objects.size() - 1;
    {
      const ZytOIDRef<> ref(thing->record());
      const Sid sid = table().sidFor(ref);
      if (withMisuse) {
        ASSERT_FALSE(staleSet.count(sid)) << "an old word names a new entry";
      }
      table().addRef(sid);
      entries.push_back(ModelEntry{sid, o, 1, 0, -1});
      map[keyOf(thing->oid())] = (int)entries.size() - 1;
    }
  }

  void addRef(int i) {
    ASSERT_TRUE(table().addRef(entries[i].sid));
    ++entries[i].count;
    entries[i].list = 0;
  }

  void release(int i) {
    ModelEntry& e = entries[i];
    if (e.count == 0) return;
    const bool freedOrParked = table().release(e.sid);
    ASSERT_EQ(freedOrParked, e.count == 1);
    if (--e.count) return;
    // Only a transient object that this entry alone holds goes at once.
    const bool park = table().deferral() && e.object >= 0 && kept(e.object);
    if (park)
      e.list = 1 + (int)table().generation();
    else
      dropEntry(i);
  }

  void purge() {
    table().purge();
    store->purgeAll();
    loadedThisFrame.clear();
    for (ModelEntry& e : entries) e.loaded = -1;
    const int freed = 1 + (int)table().generation();
    for (int i = (int)entries.size() - 1; i >= 0; --i)
      if (entries[i].list == freed) dropEntry(i);
  }

  void forget(int o) {
    if (!reachable(o)) return;
    const ZytOIDRef<> ref(kept(o) ? objects[o].keeper : ZytOIDRef<>(objects[o].instance->record()));
    const int mapped = mappedEntry(objects[o].oid);
    ASSERT_EQ(table().forget(ref), mapped >= 0);
    if (mapped < 0) return;
    map.erase(keyOf(objects[o].oid));
    entries[mapped].object = -1;
  }

  void detach(int i) {
    table().detach(entries[i].sid);
    if (entries[i].object >= 0) map.erase(keyOf(objects[entries[i].object].oid));
    entries[i].object = -1;
    entries[i].loaded = -1;
  }

  void rebind(int a, int b) {
    const bool sameId = objects[a].oid == objects[b].oid;
    const int mapped = mappedEntry(objects[a].oid);
    ASSERT_EQ(table().rebind(objects[a].keeper, objects[b].keeper), sameId && mapped >= 0);
    if (sameId && mapped >= 0) entries[mapped].object = b;
  }

  void resolveImpl(int i, bool required) {
    ModelEntry& e = entries[i];
    Utils::clearLastError();
    ZytStorableBase* out = nullptr;
    const ZyResult r = table().resolveImpl(e.sid, out, required);
    // A forgotten entry names nothing live: the null-handle error, required
    // or not, and no object.
    if (e.object < 0) {
      ASSERT_EQ(r, ZY_E_NULL_HANDLE);
      ASSERT_EQ(out, nullptr);
      return;
    }
    ASSERT_EQ(r, ZY_OK);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->record().record(), recordOf(e.object));
    if (e.loaded < 0) {
      const OIDInfo* record = recordOf(e.object);
      if (objects[e.object].stored && !loadedThisFrame.count(record)) {
        loadedThisFrame.insert(record);
        ++expectedLoads[record];
      }
      e.loaded = e.object;
    }
  }

  // Every holder of the entry lets go at once, and one more release comes
  // from a holder that had none: it finds a parked entry or no entry.
  void releaseTooMany(int i) {
    const Sid sid = entries[i].sid;
    while (findEntryIndex(sid) == i && entries[i].count) {
      release(i);
      if (HasFatalFailure()) return;
    }
    ASSERT_FALSE(table().release(sid));
  }

  // A word whose entry is gone: resolves to nothing with the null-handle
  // error, required or not (it is never the null handle), is counted by
  // nothing and detaches nothing.
  void useStale(Sid sid, int how) {
    Utils::clearLastError();
    const bool required = how & 1;
    const ZyResult expected = ZY_E_NULL_HANDLE;
    switch (how) {
      case 0:
      case 1: {
        const ZytOIDRefBase* record = nullptr;
        ASSERT_EQ(table().resolveRef(sid, record, required), expected);
        ASSERT_TRUE(record && record->isNull());
        break;
      }
      case 2:
      case 3: {
        ZytStorableBase* out = reinterpret_cast<ZytStorableBase*>(&out);
        ASSERT_EQ(table().resolveImpl(sid, out, required), expected);
        ASSERT_EQ(out, nullptr);
        break;
      }
      case 4:
        ASSERT_FALSE(table().addRef(sid));
        break;
      case 5:
        ASSERT_FALSE(table().release(sid));
        break;
      default:
        table().detach(sid);
        break;
    }
    ASSERT_EQ(Utils::lastError(), how < 4 ? ZY_E_NULL_HANDLE : ZY_OK);
  }

  // ------------------------------------------------------------ the check

  void check() {
    SidTable& t = table();
    ASSERT_EQ(t.entryCount(), entries.size());
    // Walk the lists: links, counts, and which list holds each entry.
    std::map<Sid, int> listOf;
    const SidEntry* heads[3] = {t.inUseHead(), t.parkedHead(0), t.parkedHead(1)};
    for (int l = 0; l < 3; ++l) {
      const SidEntry* previous = nullptr;
      for (const SidEntry* e = heads[l]; e; previous = e, e = e->next) {
        if (previous) {
          ASSERT_EQ(e->prevLink, &previous->next);
        }
        ASSERT_EQ(*e->prevLink, e);
        ASSERT_EQ(l == 0, e->count > 0);
        ASSERT_FALSE(listOf.count(e->sid())) << "an entry on two lists";
        listOf[e->sid()] = l;
      }
    }
    size_t resident = 0;
    for (const SidEntry* e = t.residentHead(); e; e = e->residentNext) {
      ASSERT_EQ(*e->residentPrevLink, e);
      ASSERT_FALSE(e->loaded.isNull());
      ++resident;
    }
    size_t expectedResident = 0;
    for (const ModelEntry& m : entries) {
      const SidEntry* e = SidEntry::of(m.sid);
      ASSERT_EQ(listOf.at(m.sid), m.list);
      ASSERT_EQ(e->count, m.count);
      ASSERT_EQ(e->reference.record(), m.object < 0 ? nullptr : recordOf(m.object));
      ASSERT_EQ(e->residentPrevLink != nullptr, m.loaded >= 0);
      if (m.loaded >= 0) {
        ++expectedResident;
        ASSERT_EQ(e->loaded->oid(), objects[m.loaded].oid);
      } else {
        ASSERT_TRUE(e->loaded.isNull());
      }
    }
    ASSERT_EQ(resident, expectedResident);
    for (size_t o = 0; o < objects.size(); ++o) {
      const int i = (int)o;
      if (!objects[o].stored) {
        ASSERT_EQ(aliveActual(i), aliveModel(i)) << "transient object " << o;
      }
      if (!kept(i) && !aliveActual(i)) continue;
      const ZytOIDRef<> ref(kept(i) ? objects[o].keeper : ZytOIDRef<>(objects[o].instance->record()));
      const int mapped = mappedEntry(objects[o].oid);
      ASSERT_EQ(t.findEntry(ref), mapped < 0 ? 0 : entries[mapped].sid);
    }
    for (const auto& c : expectedLoads) ASSERT_EQ(loadCounts()[c.first], c.second);
    ASSERT_EQ(loadCounts().size(), expectedLoads.size());
  }

  void run(std::mt19937& random, int steps) {
    for (int step = 0; step < steps; ++step) {
      const int objectCount = (int)objects.size();
      const int pick = std::uniform_int_distribution<int>(0, 99)(random);
      const int o = std::uniform_int_distribution<int>(0, objectCount - 1)(random);
      const int i = entries.empty() ? -1 : std::uniform_int_distribution<int>(0, (int)entries.size() - 1)(random);
      const int misuse = withMisuse ? std::uniform_int_distribution<int>(0, 99)(random) : 100;
      if (misuse < 4) {
        if (i >= 0) releaseTooMany(i);
      } else if (misuse < 20) {
        if (!stale.empty())
          useStale(stale[std::uniform_int_distribution<size_t>(0, stale.size() - 1)(random)],
                   std::uniform_int_distribution<int>(0, 6)(random));
      } else if (pick < 22) {
        sidFor(o);
      } else if (pick < 26) {
        newUnkept();
      } else if (pick < 44) {
        if (i >= 0) addRef(i);
      } else if (pick < 66) {
        if (i >= 0) release(i);
      } else if (pick < 70) {
        purge();
      } else if (pick < 73) {
        forget(o);
      } else if (pick < 75) {
        if (i >= 0) detach(i);
      } else if (pick < 78) {
        const int twin = std::uniform_int_distribution<int>(0, 19)(random);
        // Mostly a twin pair, sometimes two different ids.
        rebind(pick < 77 ? twin : twin + 1, twins.at(twin));
      } else {
        if (i >= 0) resolveImpl(i, pick < 90);
      }
      if (HasFatalFailure()) return;
      check();
      if (HasFatalFailure()) {
        ADD_FAILURE() << "after step " << step << " (" << pick << ")";
        return;
      }
    }
  }

  std::vector<ModelObject> objects;
  std::map<int, int> twins;
  std::vector<ModelEntry> entries;
  std::map<Key, int> map;
  std::set<const OIDInfo*> loadedThisFrame;
  std::map<const OIDInfo*, int> expectedLoads;
  u32 nextNumber = 5000;
  // The words of freed entries.
  std::vector<Sid> stale;
  std::set<Sid> staleSet;
  bool withMisuse = false;
};

TEST_F(HandleTableModel, RandomStepsWithoutDeferral) {
  std::mt19937 random(1);
  run(random, 3000);
}

TEST_F(HandleTableModel, RandomStepsWithDeferral) {
  std::mt19937 random(2);
  table().setDeferral(1);
  run(random, 3000);
}

TEST_F(HandleTableModel, DeferralSwitchedOnMidway) {
  std::mt19937 random(3);
  run(random, 1000);
  table().setDeferral(1);
  run(random, 2000);
}

TEST_F(HandleTableModel, ReleasesTooManyAndWordsOfFreedEntries) {
  for (const u32 deferral : {0u, 1u}) {
    SCOPED_TRACE(deferral);
    std::mt19937 random(4 + deferral);
    withMisuse = true;
    table().setDeferral(deferral);
    run(random, 3000);
    if (HasFatalFailure()) return;
    ASSERT_GT(stale.size(), 100u);
  }
}

// --------------------------------------------------------------- edge cases

class HandleTableEdges : public ApiTest {
protected:
  static SidTable& table() { return SidTable::instance(); }
  void openVolume() {
    VolumeHeader* v = nullptr;
    ASSERT_EQ(store->openVolume(String(path("e.zy").c_str()), VolumeHeader::ACCESS_WRITE, 1, 7, &v), ZY_OK);
    volume = v;
  }
  ZytOIDRef<> storedThing() {
    Thing* thing = new Thing(7);
    ZytOIDRef<> ref(thing->record());
    EXPECT_TRUE(store->intern(ref, volume));
    return ref;
  }
  VolumeHeader* volume = nullptr;
};

TEST_F(HandleTableEdges, TheEdgeCasesOfTheTable) {
  openVolume();
  const ZytOIDRef<> stored = storedThing();
  SidTable& t = table();

  // Null arguments.
  TestLogger* lines = captureChannel(Utils::LOG_ERROR);
  Utils::Log::global()->setVerbosity(1);
  EXPECT_FALSE(t.release(0));
  Utils::Log::global()->setVerbosity(0);
  ASSERT_EQ(lines->lines.size(), 1u);
  EXPECT_EQ(lines->lines[0], "error|api|nsid:178|sid 0 does not exist");
  EXPECT_FALSE(t.addRef(0));
  EXPECT_EQ(t.sidFor(ZytOIDRef<>()), 0u);
  EXPECT_EQ(t.findEntry(ZytOIDRef<>()), 0u);
  const ZytOIDRefBase* record = nullptr;
  EXPECT_EQ(t.resolveRef(0, record, false), ZY_OK);
  EXPECT_TRUE(record->isNull());
  EXPECT_EQ(t.resolveRef(0, record, true), ZY_E_NULL_HANDLE);
  Thing unrecorded(static_cast<const OID*>(nullptr));
  ZytStorableBase* object = &unrecorded;
  EXPECT_EQ(t.resolveImpl(0, object, true), ZY_E_NULL_HANDLE);
  EXPECT_EQ(object, nullptr);

  // The same object gives the same SID; a released entry parked with
  // deferral on is revived by a later sidFor in the same frame.
  t.setDeferral(1);
  const Sid sid = t.sidFor(stored);
  EXPECT_EQ(t.sidFor(stored), sid);
  t.addRef(sid);
  EXPECT_TRUE(t.release(sid));
  EXPECT_EQ(t.sidFor(stored), sid);
  t.addRef(sid);
  EXPECT_EQ(SidEntry::of(sid)->count, 1u);

  // Parked, it survives the next purge and goes with the one after.
  t.release(sid);
  t.purge();
  EXPECT_EQ(t.findEntry(stored), sid);
  t.purge();
  EXPECT_EQ(t.findEntry(stored), 0u);

  // Without deferral the last release frees at once.
  t.setDeferral(0);
  const Sid once = t.sidFor(stored);
  t.addRef(once);
  t.release(once);
  EXPECT_EQ(t.findEntry(stored), 0u);
  EXPECT_EQ(t.entryCount(), 0u);

  // A transient object held only by its entry goes at once, also with
  // deferral on, and takes its instance with it.
  t.setDeferral(1);
  Thing* transient = new Thing(99);
  const Sid tsid = t.sidFor(ZytOIDRef<>(transient->record()));
  t.addRef(tsid);
  EXPECT_TRUE(liveThings().count(transient));
  t.release(tsid);
  EXPECT_EQ(t.entryCount(), 0u);
  EXPECT_FALSE(liveThings().count(transient));

  // Resolving in two frames loads the object in each; the purge between
  // drops the entry's pointer.
  const Sid rsid = t.sidFor(stored);
  t.addRef(rsid);
  store->flushAll();
  ASSERT_TRUE(stored->unload());
  ZytStorableBase* first = nullptr;
  ASSERT_EQ(t.resolveImpl(rsid, first, true), ZY_OK);
  endFrame();
  EXPECT_TRUE(SidEntry::of(rsid)->loaded.isNull());
  EXPECT_FALSE(stored->isLoaded());
  ZytStorableBase* second = nullptr;
  ASSERT_EQ(t.resolveImpl(rsid, second, true), ZY_OK);
  EXPECT_TRUE(stored->isLoaded());

  // Forgotten: the SID stays, resolves to nothing with the null-handle
  // error whether required or not (a word that names nothing live is never
  // the null handle), equals itself and is freed as usual.
  EXPECT_TRUE(t.forget(stored));
  EXPECT_FALSE(t.forget(stored));
  for (const bool required : {false, true}) {
    record = &stored;
    EXPECT_EQ(t.resolveRef(rsid, record, required), ZY_E_NULL_HANDLE) << required;
    EXPECT_TRUE(record->isNull()) << required;
    ZytStorableBase* kept = second;
    EXPECT_EQ(t.resolveImpl(rsid, kept, required), ZY_E_NULL_HANDLE) << required;
    EXPECT_EQ(kept, nullptr) << required;
  }
  endFrame();
  ZytStorableBase* kept = second;
  EXPECT_EQ(t.resolveImpl(rsid, kept, false), ZY_E_NULL_HANDLE);
  EXPECT_EQ(kept, nullptr);
  EXPECT_NE(t.sidFor(stored), rsid);  // a new entry for the same object
  t.release(rsid);

  // rebind refuses references of different ids.
  const ZytOIDRef<> other = storedThing();
  t.sidFor(stored);
  EXPECT_FALSE(t.rebind(stored, other));
  EXPECT_EQ(SidEntry::of(t.findEntry(stored))->reference.record(), stored.record());
}

}  // namespace
