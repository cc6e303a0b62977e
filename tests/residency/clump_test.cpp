// Clumps over the stored scene: the build (initial and transition clumps,
// entry flags, console lines), the stored tree, and loading a clump whose
// element ranges come from the volume's own records: read-aheads, the
// yield to urgent loads, the report, and withdrawal at every step.
#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "kernel/kb/kbslice.h"
#include "kernel/store/oidinfo.h"
#include "residency/residency_fixture.h"
#include "support/allocsweep.h"
#include "support/logcapture.h"
#include "utils/result.h"

namespace {

using namespace ResidencyTest;

const u32 kLargestReadAhead = (0x100000 - 0x100000 / 10) / 2;

// Every read-ahead planned, and whether another was in flight meanwhile.
struct PrefetchLog {
  std::vector<std::pair<const ZytClump*, u32>> lengths;
  u32 overlapping = 0;
};
PrefetchLog& prefetches() {
  static PrefetchLog log;
  return log;
}
void notePrefetch(const ZytClump* clump, u32, u32 length) {
  if (ZytClumpLoadState::readAheadBusy()) ++prefetches().overlapping;
  prefetches().lengths.push_back(std::make_pair(clump, length));
}

// The objects the store restored, in order.
std::vector<OID>& restoreOrder() {
  static std::vector<OID> order;
  return order;
}
AfterLoadHook& hookBeforeNotes() {
  static AfterLoadHook hook = nullptr;
  return hook;
}
void noteRestore(const ZytOIDRefBase& record, u32 word) {
  if (hookBeforeNotes()) hookBeforeNotes()(record, word);
  if (!record.isNull()) restoreOrder().push_back(record.oid());
}

// A load that notes how many objects the store had restored when it ran.
u32& restored() {
  static u32 n = 0;
  return n;
}
class UrgentLoad : public ZytLoadObject {
public:
  explicit UrgentLoad(u32 sequence) : ZytLoadObject(sequence, 0, nullptr) {}
  bool load() override {
    ranAfter = (s32)restored();
    return true;
  }
  static s32 ranAfter;
};
s32 UrgentLoad::ranAfter = -1;

class ClumpTest : public ResidencyWorldTest {
protected:
  void SetUp() override {
    ResidencyWorldTest::SetUp();
    prefetches() = PrefetchLog();
    ZytClump::setPrefetchObserver(&notePrefetch);
    restoreOrder().clear();
  }
  void TearDown() override {
    if (s_restoreHookSet)
      MemoryBudget::instance().setHooks(MemoryBudget::instance().beforeLoadHook(), hookBeforeNotes());
    s_restoreHookSet = false;
    ZytClump::setPrefetchObserver(nullptr);
    prefetches() = PrefetchLog();
    s_queueUrgent = false;
    ResidencyWorldTest::TearDown();
  }

  // A load task on its own thread, as the world runs it; the world's
  // flushes sleep so that it can work.
  void useThreadedTask() {
    world->installLoadTask(nullptr);
    delete task;
    task = new ZytLoadTask();
    world->installLoadTask(task);
  }
  void useManualTask() {
    world->installLoadTask(nullptr);
    delete task;
    task = new ZytLoadTask();
    task->setManual(true);
    world->installLoadTask(task);
  }

  // The build over the whole scene; its console output.
  std::string buildAll() {
    useThreadedTask();
    testing::internal::CaptureStdout();
    EXPECT_EQ(ZytClumpTree::buildForAllCells(), ZY_OK);
    const std::string out = testing::internal::GetCapturedStdout();
    useManualTask();
    return out;
  }

  // The stored clump trees of the volume.
  std::vector<ZytOIDRef<>> storedTrees() {
    std::vector<ZytOIDRef<>> out;
    const ZytOIDRef<> cls = store->findNamed(String("ZytClumpTree"), nullptr);
    if (cls.isNull()) return out;
    for (ObjectStoreIterator it(volume, cls.oid()); it.isValid(); it.next()) out.push_back(it.current());
    return out;
  }
  ZytClumpTree* tree() {
    const std::vector<ZytOIDRef<>> trees = storedTrees();
    return trees.size() == 1 ? live<ZytClumpTree>(trees[0]) : nullptr;
  }
  ZytClump* clumpFor(const char* source, const char* destination) {
    ZytClumpTree* t = tree();
    if (!t) return nullptr;
    const ZytClumpSlot* slot = t->findSlot(source ? ref(source) : ZytOIDRef<>(), ref(destination));
    return slot ? live<ZytClump>(slot->clump) : nullptr;
  }
  // The entry of a scene object in a clump, or null.
  static const ZytClumpEntry* entryOf(const ZytClump* clump, const OID& object) {
    for (u32 i = 0; i < clump->entryCount(); ++i)
      if (clump->entry(i).object == object) return &clump->entry(i);
    return nullptr;
  }
  u32 flagsOf(const ZytClump* clump, const std::string& name) {
    const ZytClumpEntry* e = entryOf(clump, ids.at(name));
    return e ? e->flags : 0xFFFFFFFFu;
  }

  // What the commit would give: each entry's element where the volume
  // holds the object now, and the clump's data range around them.
  void giveRanges(ZytClump* clump) {
    u32 low = 0xFFFFFFFFu, high = 0;
    for (u32 i = 0; i < clump->entryCount(); ++i) {
      ZytOIDRef<> r;
      store->find(clump->entry(i).object, r, nullptr);
      ASSERT_FALSE(r.isNull());
      clump->setEntryRange(i, r->dataPosition(), r->dataSize());
      low = std::min(low, r->dataPosition());
      high = std::max(high, r->dataPosition() + r->dataSize());
    }
    clump->setDataRange(low, high);
    ASSERT_TRUE(clump->record()->save());
  }

  // The built scene with the initial clump of cell A given its ranges, its
  // entries and their flags noted, and the database opened afresh with the
  // tree registered.
  void committedClumpOfA(std::vector<OID>& entries, std::vector<u32>& flags, OID& clumpId) {
    buildScene();
    buildAll();
    ZytClump* a = clumpFor(nullptr, "cellA");
    ASSERT_NE(a, nullptr);
    giveRanges(a);
    for (u32 i = 0; i < a->entryCount(); ++i) {
      entries.push_back(a->entry(i).object);
      flags.push_back(a->entry(i).flags);
    }
    clumpId = a->oid();
    trees.push_back(storedTrees().at(0));
    reopenWithTrees();
  }

  // A want for an object by reference, loaded with the world's flags.
  ZytActivePathSeed* wantRef(const ZytOIDRefBase& object, s32 priority = 2) {
    StorablePtr hold;
    object.deref(hold);
    ZytActivePathSeed* seed = ZytActivePathSeed::create(hold.get(), &client);
    ZytSimpleLoadObject* load =
        ZytSimpleLoadObject::create(ZytLoadObject::nextSequence(), priority, seed, object, 0, 1);
    task->queueObject(load);
    Utils::releaseObject(load);
    return seed;
  }

  // A clump of the packets of a new clip of `bytes` random bytes, with its
  // ranges, in a stored tree registered with the world: the clip keys it.
  ZytOIDRef<> packetClump(u32 bytes, u32 seed, OID& clipId) {
    std::vector<unsigned char> data(bytes);
    std::mt19937 rng(seed);
    for (unsigned char& b : data) b = (unsigned char)rng();
    const ZytOIDRef<> clip = storeClip(data, "application/octet-stream", "data" + std::to_string(seed));
    clipId = clip.oid();
    StorablePtr hold;
    clip.deref(hold);
    const ZytClip* c = static_cast<ZytClip*>(hold.get());
    ZytClump* clump = pin(new ZytClump(ZytOIDRef<>(), clip));
    for (u32 i = 0; i < c->packetCount(); ++i) EXPECT_TRUE(clump->insertEntry(c->entryAt(i).packet, i));
    EXPECT_TRUE(store->intern(clump->record(), volume));
    store->flushAll();
    giveRanges(clump);
    ZytClumpTree* t = pin(new ZytClumpTree());
    ZytClumpSlot* slot = new ZytClumpSlot;
    slot->destination = clip;
    slot->clump = clump->record();
    Utils::Vector<ZytClumpSlot*> slots;
    EXPECT_GE(slots.append(slot), 0);
    EXPECT_TRUE(t->takeSlots(slots));
    delete slot;
    EXPECT_TRUE(store->intern(t->record(), volume));
    trees.push_back(ZytOIDRef<>(t->record()));
    return ZytOIDRef<>(clump->record());
  }
  // Writes everything, opens the database afresh and registers its trees.
  void reopenWithTrees() {
    for (const ZytOIDRef<>& t : trees) treeIds.push_back(t.oid());
    trees.clear();
    reopenWorld();
    useManualTask();
    for (const OID& id : treeIds) world->addClumpTree(find(id));
  }

  // Counts the clump's entries (packets) as the store restores them.
  static void afterLoad(const ZytOIDRefBase& record, u32 word) {
    if (s_previousHook) s_previousHook(record, word);
    StorablePtr instance;
    if (!record.isNull()) record->instanceFor(false, instance);
    if (!dynamic_cast<ZytPacket*>(instance.get())) return;
    ++restored();
    if (s_queueUrgent) {
      s_queueUrgent = false;
      UrgentLoad* urgent = new UrgentLoad(ZytLoadObject::nextSequence());
      urgent->addRef();
      Residency::queueLoadObject(urgent);
      Utils::releaseObject(urgent);
    }
  }

  // From now on the store's restores are noted in order.
  void noteRestores() {
    hookBeforeNotes() = MemoryBudget::instance().afterLoadHook();
    MemoryBudget::instance().setHooks(MemoryBudget::instance().beforeLoadHook(), &noteRestore);
    s_restoreHookSet = true;
  }
  // Whether entry i was restored in its turn: before every later entry
  // that is not visual-only (of those restored while restores were noted).
  // A skipped visual-only entry that a drawn body's caches restore later
  // comes after such an entry.
  static bool restoredInTurn(const std::vector<OID>& entries, const std::vector<u32>& flags, size_t i) {
    const std::vector<OID>& order = restoreOrder();
    const auto at = [&](const OID& id) { return std::find(order.begin(), order.end(), id) - order.begin(); };
    for (size_t j = i + 1; j < entries.size(); ++j)
      if (!(flags[j] & 0x4) && at(entries[j]) < at(entries[i])) return false;
    return true;
  }

  std::vector<ZytOIDRef<>> trees;
  std::vector<OID> treeIds;
  static bool s_restoreHookSet;
  static bool s_queueUrgent;
  static AfterLoadHook s_previousHook;
};
bool ClumpTest::s_queueUrgent = false;
bool ClumpTest::s_restoreHookSet = false;
AfterLoadHook ClumpTest::s_previousHook = nullptr;

TEST_F(ClumpTest, BuildGivesInitialAndTransitionClumpsWithTheirFlags) {
  buildScene();
  const std::string out = buildAll();
  EXPECT_EQ(out, "built 3 initial clumps\nbuilding clumps for 4 cell transitions\n");
  // The build's scopes are gone from the world, and its record.
  EXPECT_EQ(world->scopes().count(), 0u);
  EXPECT_EQ(world->clumpBuildState(), nullptr);
  ASSERT_EQ(storedTrees().size(), 1u);
  for (const auto& pair : std::vector<std::pair<const char*, const char*>>{
           {nullptr, "cellA"}, {nullptr, "cellB"}, {nullptr, "cellC"}, {"cellA", "cellB"},
           {"cellB", "cellA"}, {"cellB", "cellC"}, {"cellC", "cellB"}}) {
    const ZytClump* clump = clumpFor(pair.first, pair.second);
    ASSERT_NE(clump, nullptr) << (pair.first ? pair.first : "0") << "->" << pair.second;
    EXPECT_EQ(clump->source().isNull() ? OID() : clump->source().oid(), pair.first ? ids[pair.first] : OID());
    EXPECT_EQ(clump->destination().oid(), ids[pair.second]);
    EXPECT_NE(store->volumeOf(clump->record()), nullptr);
  }
  EXPECT_EQ(clumpFor("cellA", "cellC"), nullptr);

  const ZytClump* a = clumpFor(nullptr, "cellA");
  EXPECT_EQ(std::string(const_cast<ZytClump*>(a)->describe().cStr()), "0->cellA");
  // A drawn mesh loaded for its body is visual only; the body, its mover
  // and a light (even loaded as a body's geom) are not; the assets of the
  // knowledge base are flagged 0x8 and never visual only.
  StorablePtr mesh;
  ref("meshA").deref(mesh);
  const bool drawnOnly = !static_cast<ZytGeom*>(mesh.get())->hasCaps(0x4 | 0x8 | 0x10 | 0x20);
  EXPECT_EQ(flagsOf(a, "meshA"), drawnOnly ? 0x4u : 0u);
  EXPECT_EQ(flagsOf(a, "bodyA"), 0u);
  EXPECT_EQ(flagsOf(a, "moverA"), 0u);
  EXPECT_EQ(flagsOf(a, "light"), 0u);
  EXPECT_EQ(flagsOf(a, "extra"), 0x8u);
  EXPECT_EQ(flagsOf(a, "extraLight"), 0x8u);
  EXPECT_EQ(flagsOf(a, "cellA"), 0u);
  // Nothing of cell B's own bodies; its portal side was recorded for A.
  EXPECT_EQ(flagsOf(a, "bodyB"), 0xFFFFFFFFu);
  EXPECT_EQ(flagsOf(a, "portalB"), 0u);
  // Entries point into the class table.
  for (u32 i = 0; i < a->entryCount(); ++i) EXPECT_LT(a->entry(i).classIndex, a->classCount());

  // Into B from A: what A also recorded is flagged 0x1.
  const ZytClump* ab = clumpFor("cellA", "cellB");
  EXPECT_EQ(std::string(const_cast<ZytClump*>(ab)->describe().cStr()), "cellA->cellB");
  for (const char* inA : {"cellB", "moverB", "portalB", "portal"}) EXPECT_EQ(flagsOf(ab, inA) & 0x1u, 0x1u) << inA;
  for (const char* notInA : {"bodyB", "meshB", "rootB", "portalBC"}) EXPECT_EQ(flagsOf(ab, notInA) & 0x1u, 0u) << notInA;
}

// Fills the world's list of scopes to its capacity.
class FillerScope : public World::ZytScope {
public:
  ZytOIDRef<> target() override { return ZytOIDRef<>(); }
  u32 depth() override { return 0; }
};

TEST_F(ClumpTest, ABuildWhoseScopesFindNoMemoryAnswersOutOfMemory) {
  // Mended: a cell whose scope was not made, not listed by the world or not
  // kept by the build was left out of the tree, and the build answered
  // ZY_OK. The world's scope list full, the build run with each of its
  // first requests refused in turn: out of memory (any refusal during the
  // build is answered so) with no tree stored and the world's scopes as
  // they were; the build with memory then has every cell's initial clump.
  buildScene();
  FillerScope filler;
  while (world->scopes().count() < world->scopes().capacity()) world->addScope(&filler);
  const u32 fillers = world->scopes().count();
  const auto build = [&](u64 refused) {
    useThreadedTask();
    testing::internal::CaptureStdout();
    ZyResult r;
    {
      allocsweep::Failing failing(refused, false);
      r = ZytClumpTree::buildForAllCells();
    }
    testing::internal::GetCapturedStdout();
    useManualTask();
    return r;
  };
  for (u64 n = 1; n <= 40; ++n) {
    SCOPED_TRACE("request " + std::to_string(n) + " refused");
    EXPECT_EQ(build(n), ZY_E_OUTOFMEMORY);
    EXPECT_EQ(world->scopes().count(), fillers);
    EXPECT_EQ(storedTrees().size(), 0u);
  }
  ASSERT_EQ(build(0), ZY_OK);
  EXPECT_EQ(world->scopes().count(), fillers);
  for (const char* cell : {"cellA", "cellB", "cellC"}) EXPECT_NE(clumpFor(nullptr, cell), nullptr) << cell;
  for (u32 at = 0; world->scopes().find(&filler, &at);) world->removeScope(&filler);
}

// The whole build with each of its requests refused in turn (once, and
// from then on; the cells load on the load task's thread, whose requests
// count too): ZY_OK with the tree whole (every pair's clump with the
// entries, flags and classes of the build with memory, and its slice), or
// out of memory with no tree, clump or slice stored and nothing of the
// build left in the world. A build with memory afterwards is whole. Each
// run rewrites the database, so the heap's figure moves with the store's
// layout: the sanitizer build's leak check sees what a run leaks. K is
// about 9,800: every request up to 100, then every 67th.
TEST_F(ClumpTest, ABuildRefusedAnyRequestIsWholeOrStoresNothing) {
  buildScene();
  const auto storedCount = [&](const char* className) {
    const ZytOIDRef<> cls = store->findNamed(String(className), nullptr);
    size_t n = 0;
    if (!cls.isNull())
      for (ObjectStoreIterator it(volume, cls.oid()); it.isValid(); it.next()) ++n;
    return n;
  };
  // Each pair of the stored tree, by the names of its cells, with its
  // clump's entries and classes.
  const auto storedPairs = [&] {
    std::map<std::string, std::string> names;
    for (const auto& p : ids) names[OID::toString(p.second).cStr()] = p.first;
    const auto nameOf = [&](const ZytOIDRefBase& r) {
      return r.isNull() ? std::string("-") : names[OID::toString(r.oid()).cStr()];
    };
    std::vector<std::string> out;
    ZytClumpTree* t = tree();
    if (!t) return out;
    for (u32 i = 0; i < t->slotCount(); ++i) {
      const ZytClumpSlot& slot = t->slotAt(i);
      std::string line = nameOf(slot.source) + "->" + nameOf(slot.destination) + ":";
      const ZytClump* c = live<ZytClump>(slot.clump);
      if (!c) {
        out.push_back(line + " no clump");
        continue;
      }
      for (u32 e = 0; e < c->entryCount(); ++e)
        line += " " + nameOf(find(c->entry(e).object)) + "/" + std::to_string(c->entry(e).flags);
      line += " classes " + std::to_string(c->classCount());
      if (c->slice().isNull()) line += " no slice";
      out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  // The tree, its clumps and their slices out of the store again.
  const auto removeBuilt = [&] {
    ZytClumpTree* t = tree();
    if (!t) return;
    for (u32 i = 0; i < t->slotCount(); ++i)
      if (ZytClump* c = live<ZytClump>(t->slotAt(i).clump)) {
        if (!c->slice().isNull()) {
          EXPECT_TRUE(c->slice()->destroy(true, true));
        }
        EXPECT_EQ(c->destroy(), ZY_OK);
      }
    EXPECT_EQ(t->destroy(), ZY_OK);
  };
  // The build's objects (tree, clumps, slices) in memory in no volume: one
  // the build made and did not store is let go with its last holder.
  const auto unstoredInMemory = [&] {
    const allocsweep::Unrefused counting;
    Utils::Vector<ZytOIDRef<>> records;
    EXPECT_TRUE(store->collectInMemory(records));
    size_t n = 0;
    for (u32 i = 0; i < records.count(); ++i) {
      if (!records[i]->isLoaded()) continue;
      StorablePtr hold;
      records[i].deref(hold);
      const u32 type = hold.isNull() ? 0 : hold->typeId();
      if (type == ZytClump::TYPE_ID || type == ZytKBSlice::TYPE_ID || type == ZytClumpTree::TYPE_ID) ++n;
    }
    return n;
  };
  // The test's own set-up and capture take no request of the sweep.
  const auto build = [&] {
    {
      const allocsweep::Unrefused setUp;
      useThreadedTask();
      testing::internal::CaptureStdout();
    }
    const ZyResult r = ZytClumpTree::buildForAllCells();
    const allocsweep::Unrefused own;
    testing::internal::GetCapturedStdout();
    useManualTask();
    return r;
  };
  ASSERT_EQ(build(), ZY_OK);
  const std::vector<std::string> whole = storedPairs();
  ASSERT_EQ(whole.size(), 7u);
  removeBuilt();
  allocsweep::sweep("clump build", [&](const allocsweep::Run& run) {
    {
      const allocsweep::Unrefused setUp;
      reopenWorld();
      unloadAll();
    }
    const ZyResult r = build();
    run.recover();
    if (r == ZY_OK) {
      EXPECT_EQ(storedPairs(), whole);
      removeBuilt();
      return;
    }
    EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
    EXPECT_TRUE(run.reached());
    EXPECT_EQ(storedCount("ZytClumpTree"), 0u);
    EXPECT_EQ(storedCount("ZytClump"), 0u);
    EXPECT_EQ(storedCount("ZytKBSlice"), 0u);
    EXPECT_EQ(unstoredInMemory(), 0u) << "a tree, clump or slice of the build kept in memory";
    EXPECT_EQ(world->clumpBuildState(), nullptr);
    EXPECT_EQ(world->scopes().count(), 0u) << "a scope of the build left in the world";
  }, 67, 100);
  reopenWorld();
  ASSERT_EQ(build(), ZY_OK);
  EXPECT_EQ(storedPairs(), whole);
}

TEST_F(ClumpTest, TreeWrittenClosedAndReopenedFindsEveryPair) {
  buildScene();
  buildAll();
  ZytClumpTree* built = tree();
  ASSERT_NE(built, nullptr);
  struct Saved {
    const char* source;
    const char* destination;
    OID clump;
    std::vector<u32> flags;
    std::vector<OID> objects, classes;
  };
  std::vector<Saved> saved;
  for (const auto& pair : std::vector<std::pair<const char*, const char*>>{
           {nullptr, "cellA"}, {nullptr, "cellB"}, {nullptr, "cellC"}, {"cellA", "cellB"},
           {"cellB", "cellA"}, {"cellB", "cellC"}, {"cellC", "cellB"}}) {
    const ZytClump* c = clumpFor(pair.first, pair.second);
    ASSERT_NE(c, nullptr);
    Saved s{pair.first, pair.second, c->oid(), {}, {}, {}};
    for (u32 i = 0; i < c->entryCount(); ++i) {
      s.flags.push_back(c->entry(i).flags);
      s.objects.push_back(c->entry(i).object);
    }
    for (u32 i = 0; i < c->classCount(); ++i) s.classes.push_back(c->classAt(i));
    saved.push_back(s);
  }
  const OID treeId = built->oid();
  reopenWorld();
  world->addClumpTree(find(treeId));
  ASSERT_EQ(world->clumpTreeCount(), 1u);
  for (const Saved& s : saved) {
    const ZytOIDRef<> found = world->findClump(s.source ? ref(s.source) : ZytOIDRef<>(), ref(s.destination));
    ASSERT_FALSE(found.isNull()) << s.destination;
    EXPECT_EQ(found.oid(), s.clump);
    const ZytClump* c = live<ZytClump>(found);
    ASSERT_NE(c, nullptr);
    std::vector<u32> flags;
    std::vector<OID> objects, classes;
    for (u32 i = 0; i < c->entryCount(); ++i) {
      flags.push_back(c->entry(i).flags);
      objects.push_back(c->entry(i).object);
    }
    for (u32 i = 0; i < c->classCount(); ++i) classes.push_back(c->classAt(i));
    EXPECT_EQ(flags, s.flags);
    EXPECT_EQ(objects, s.objects);
    EXPECT_EQ(classes, s.classes);
    EXPECT_FALSE(c->slice().isNull());
  }
  EXPECT_TRUE(world->findClump(ref("cellA"), ref("cellC")).isNull());
}

TEST_F(ClumpTest, BuildRecordMergesEntriesAndReportsTransitionsWithoutAssets) {
  buildScene();
  // Stored objects of the scene, restored for the record.
  for (const char* n : {"meshA", "bodyA", "light", "cellA", "cellB", "cellC"}) keepResident(n);
  World::ZytClumpBuildState state;
  // Only stored objects are recorded.
  ZytClip* transient = pin(new ZytClip());
  EXPECT_FALSE(state.addAsset(ref("cellA"), transient->record(), 0));
  EXPECT_TRUE(state.addAsset(ref("cellA"), ref("meshA"), 4));
  EXPECT_TRUE(state.addAsset(ref("cellA"), ref("meshA"), 0));
  EXPECT_TRUE(state.addAsset(ref("cellA"), ref("bodyA"), 4));
  EXPECT_TRUE(state.addAsset(ref("cellA"), ref("bodyA"), 4));
  EXPECT_TRUE(state.addAsset(ref("cellA"), ref("light"), 4));
  state.addTransition(ref("cellA"), ref("cellB"));
  state.addTransition(ref("cellB"), ref("cellA"));
  state.addTransition(ref("cellB"), ref("cellC"));
  state.addTransition(ref("cellA"), ref("cellB"));
  EXPECT_EQ(state.transitions().count(), 3u);
  Utils::Vector<ZytOIDRef<>> clumps;
  testing::internal::CaptureStdout();
  state.buildClumps(clumps, nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  // The transitions are printed in the set's order, which is the run's.
  for (const char* line : {"built 1 initial clumps\n", "building clumps for 3 cell transitions\n",
                           "cellA -> cellB, no destination assets?\n", "cellB -> cellA, no source assets?\n",
                           "cellB -> cellC, no source or destination assets!\n"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "in\n" << out;
  ASSERT_EQ(clumps.count(), 1u);
  const ZytClump* a = live<ZytClump>(clumps[0]);
  ASSERT_NE(a, nullptr);
  // One entry per object, last recorded first; visual only when every
  // recording asked for it, and never for a light.
  ASSERT_EQ(a->entryCount(), 3u);
  EXPECT_EQ(a->entry(0).object, ids["light"]);
  EXPECT_EQ(a->entry(1).object, ids["bodyA"]);
  EXPECT_EQ(a->entry(2).object, ids["meshA"]);
  EXPECT_EQ(a->entry(0).flags, 0u);
  EXPECT_EQ(a->entry(1).flags, 0x4u);
  EXPECT_EQ(a->entry(2).flags, 0u);
  EXPECT_EQ(state.slotCount(), 1u);
}

TEST_F(ClumpTest, LoadingACellThroughItsClumpRestoresItsEntriesFromReadAheads) {
  std::vector<OID> entries;
  std::vector<u32> flags;
  OID clumpId;
  ASSERT_NO_FATAL_FAILURE(committedClumpOfA(entries, flags, clumpId));
  // The want restores the cell itself first.
  keepResident("cellA");
  ASSERT_NO_FATAL_FAILURE(noteRestores());
  ZytActivePathSeed* seed = want("cellA");
  drain();
  // Nothing of the clump is drawn yet: visual-only entries wait for the
  // caches to ask for them, which they do once a drawn body is interned
  // (body A's mesh needs its surface, textures and bitmaps); every entry
  // ends up resident.
  u32 visualOnly = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    ZytOIDRef<> r;
    store->find(entries[i], r, nullptr);
    ASSERT_FALSE(r.isNull());
    EXPECT_TRUE(r->isLoaded()) << i << " flags " << flags[i];
    if (!(flags[i] & 0x4)) continue;
    ++visualOnly;
    EXPECT_FALSE(restoredInTurn(entries, flags, i)) << i;
  }
  EXPECT_GE(visualOnly, 3u);
  const std::vector<std::pair<u32, OID>> posted = takeMessages();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].first, 7u);
  EXPECT_EQ(posted[0].second, clumpId);
  const ZytClumpSlot* slot = live<ZytClumpTree>(find(treeIds.at(0)))->findSlot(ZytOIDRef<>(), ref("cellA"));
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot->busy, 1u);
  u32 planned = 0;
  for (const auto& p : prefetches().lengths) {
    EXPECT_LE(p.second, kLargestReadAhead);
    planned += p.second;
  }
  EXPECT_GT(planned, 0u);
  EXPECT_EQ(slot->bytesRead, planned);
  EXPECT_GE(slot->totalSeconds, slot->readSeconds);
  EXPECT_GE(slot->totalSeconds, slot->loadSeconds);
  EXPECT_FALSE(slot->context.isNull());
  // Asked again while resident: the busy slot is not loaded twice.
  ZytActivePathSeed* again = want("cellA");
  drain();
  EXPECT_TRUE(takeMessages().empty());
  // Releasing the cell frees the slot and its knowledge context.
  world->releaseResident(ref("cellA"));
  EXPECT_EQ(slot->busy, 0u);
  EXPECT_TRUE(slot->context.isNull());
  seed->release();
  again->release();
}

TEST_F(ClumpTest, ResidencyReportOfACellHeldByAClumpWaitsBehindTheClumpsLoads) {
  std::vector<OID> entries;
  std::vector<u32> flags;
  OID clumpId;
  ASSERT_NO_FATAL_FAILURE(committedClumpOfA(entries, flags, clumpId));
  ZytActivePathSeed* seed = want("cellA", 1);
  ZytEventLoadObject* report = ZytEventLoadObject::create(ZytLoadObject::nextSequence(), 1, seed, ref("cellA"));
  task->queueObject(report);
  // The cell's load (sequence before the report's) finds the clump; the
  // report then queues itself again at priority 5, sequence 0.
  while (report->priority() == 1 && task->getQueueLength()) task->run();
  EXPECT_EQ(report->priority(), 5);
  EXPECT_EQ(report->sequence(), 0u);
  EXPECT_TRUE(takeMessages().empty());
  drain();
  const std::vector<std::pair<u32, OID>> posted = takeMessages();
  // The clump's message, then the cell's.
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(posted[0], std::make_pair(7u, clumpId));
  EXPECT_EQ(posted[1], std::make_pair(3u, ids["cellA"]));
  Utils::releaseObject(report);
  seed->release();
}

TEST_F(ClumpTest, VisualOnlyEntriesLoadWhileAnEntryAheadIsDrawn) {
  std::vector<OID> entries;
  std::vector<u32> flags, visual;
  OID clumpId;
  ASSERT_NO_FATAL_FAILURE(committedClumpOfA(entries, flags, clumpId));
  for (u32 i = 0; i < flags.size(); ++i)
    if (flags[i] & 0x4) visual.push_back(i);
  ASSERT_GE(visual.size(), 3u);
  const u32 drawn = visual[visual.size() / 2];
  // The manager holds a cache entry for a geom in the middle of the
  // visual-only entries, the mark of a holder that asked for it (no seed
  // holds its cell yet, so nothing is queued): the scan finds it, so they
  // load up to it; past it the scan finds nothing drawn any more.
  const ZytOIDRef<> marked = find(entries[drawn]);
  World::GeomHolder* holder = caches->getGeomHolder(marked);
  ASSERT_NE(holder, nullptr);
  EXPECT_FALSE(holder->render(nullptr, 0, nullptr, true));
  ASSERT_EQ(caches->findGeomCache(marked), nullptr);
  ASSERT_TRUE(caches->hasGeomEntry(marked));
  ASSERT_EQ(task->getQueueLength(), 0u);
  // The want restores the cell itself first.
  keepResident("cellA");
  ASSERT_NO_FATAL_FAILURE(noteRestores());
  ZytActivePathSeed* seed = want("cellA");
  drain();
  // Past the marked entry the visual-only ones wait until a drawn body's
  // caches ask for them.
  for (const u32 i : visual) EXPECT_EQ(restoredInTurn(entries, flags, i), i <= drawn) << i;
  seed->release();
}

TEST_F(ClumpTest, ReadAheadsStayWithinTheLimitAndNeverOverlapAcrossClumps) {
  OID clipA, clipB;
  packetClump(1500000, 1, clipA);
  packetClump(900000, 2, clipB);
  reopenWithTrees();
  ZytActivePathSeed* a = wantRef(world->findClump(ZytOIDRef<>(), find(clipA)));
  ZytActivePathSeed* b = wantRef(world->findClump(ZytOIDRef<>(), find(clipB)));
  drain();
  ASSERT_GE(prefetches().lengths.size(), 5u);
  for (const auto& p : prefetches().lengths) EXPECT_LE(p.second, kLargestReadAhead);
  EXPECT_EQ(prefetches().overlapping, 0u);
  // Every packet restored, each clump reported once.
  for (const OID& clip : {clipA, clipB}) {
    StorablePtr hold;
    find(clip).deref(hold);
    const ZytClip* c = static_cast<ZytClip*>(hold.get());
    for (u32 i = 0; i < c->packetCount(); ++i) EXPECT_TRUE(c->entryAt(i).packet->isLoaded()) << i;
  }
  EXPECT_EQ(takeMessages().size(), 2u);
  a->release();
  b->release();
}

TEST_F(ClumpTest, DamagedEntriesAreSkipped) {
  OID clip;
  const ZytOIDRef<> clumpRef = packetClump(700000, 5, clip);
  {
    ZytClump* clump = live<ZytClump>(clumpRef);
    ASSERT_GE(clump->entryCount(), 4u);
    // A class index past the table, an element past the end of the file,
    // one that wraps the 32-bit range.
    const_cast<ZytClumpEntry&>(clump->entry(1)).classIndex = clump->classCount() + 5;
    clump->setEntryRange(2, 0x7FFFFF00u, 0x1000u);
    clump->setEntryRange(3, 0xFFFFFF00u, 0x1000u);
    ASSERT_TRUE(clump->record()->save());
  }
  reopenWithTrees();
  ZytActivePathSeed* seed = wantRef(world->findClump(ZytOIDRef<>(), find(clip)));
  drain();
  StorablePtr hold;
  find(clip).deref(hold);
  const ZytClip* c = static_cast<ZytClip*>(hold.get());
  for (u32 i = 0; i < c->packetCount(); ++i) EXPECT_EQ(c->entryAt(i).packet->isLoaded(), i < 1 || i > 3) << i;
  const std::vector<std::pair<u32, OID>> posted = takeMessages();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].first, 7u);
  seed->release();
}

TEST_F(ClumpTest, LoaderYieldsToAnUrgentLoadBeforeItsNextEntry) {
  OID clip;
  packetClump(600000, 3, clip);
  reopenWithTrees();
  restored() = 0;
  UrgentLoad::ranAfter = -1;
  s_previousHook = MemoryBudget::instance().afterLoadHook();
  MemoryBudget::instance().setHooks(MemoryBudget::instance().beforeLoadHook(), &afterLoad);
  ZytActivePathSeed* seed = wantRef(world->findClump(ZytOIDRef<>(), find(clip)));
  // The clump and its continuation run; the first entry's restore queues
  // the urgent load.
  task->run();
  task->run();
  restored() = 0;
  s_queueUrgent = true;
  drain();
  MemoryBudget::instance().setHooks(MemoryBudget::instance().beforeLoadHook(), s_previousHook);
  EXPECT_EQ(UrgentLoad::ranAfter, 1);
  EXPECT_GT(restored(), 2u);
  seed->release();
}

// The continuation of a clump load runs at 0 for a want of 0, at 4 for
// wants of 1 to 4 and at 7 for the rest; its first turn queues the loader
// of the first entries one step more urgent (0 stays 0).
TEST_F(ClumpTest, AClumpLoadRunsInThePriorityBandOfItsWant) {
  OID clip;
  packetClump(200000, 5, clip);
  reopenWithTrees();
  const ZytOIDRef<> clump = world->findClump(ZytOIDRef<>(), find(clip));
  const struct {
    s32 want;
    s32 loader;
  } cases[] = {{0, 0}, {1, 3}, {4, 3}, {5, 6}, {6, 6}, {9, 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    world->releaseResident(find(clip));
    ZytClumpLoadState::resetForTesting();
    ZytActivePathSeed* seed = wantRef(clump, c.want);
    task->run();
    ASSERT_EQ(ZytClumpLoadState::startCount(), 1u);
    ASSERT_EQ(task->getQueueLength(), 1u);
    EXPECT_EQ(task->peek()->priority(), c.loader);
    seed->cancel();
    drain();
    seed->release();
  }
}

TEST_F(ClumpTest, WithdrawnAtAnyStepTheLoadEndsExactlyOnce) {
  OID clip;
  packetClump(1200000, 4, clip);
  reopenWithTrees();
  const ZytOIDRef<> clump = world->findClump(ZytOIDRef<>(), find(clip));
  // The steps of an undisturbed load.
  ZytClumpLoadState::resetForTesting();
  ZytActivePathSeed* whole = wantRef(clump);
  const u32 steps = drain();
  whole->release();
  ASSERT_EQ(ZytClumpLoadState::endCount(), 1u);
  ASSERT_EQ(ZytClumpLoadState::liveCount(), 0u);
  ASSERT_GT(steps, 3u);
  // Every early step, where the load's states change most, then a few
  // spread over the rest (most later steps poll a read-ahead).
  std::vector<u32> cuts;
  for (u32 k = 0; k <= 40 && k <= steps; ++k) cuts.push_back(k);
  for (u32 part = 1; part <= 8; ++part) cuts.push_back(steps * part / 8);
  for (u32 k : cuts) {
    world->releaseResident(find(clip));
    ZytClumpLoadState::resetForTesting();
    ZytActivePathSeed* seed = wantRef(clump);
    for (u32 i = 0; i < k; ++i) task->run();
    seed->cancel();
    drain();
    EXPECT_EQ(task->getQueueLength(), 0u);
    EXPECT_LE(ZytClumpLoadState::startCount(), 1u) << k;
    EXPECT_EQ(ZytClumpLoadState::endCount(), ZytClumpLoadState::startCount()) << k;
    EXPECT_EQ(ZytClumpLoadState::liveCount(), 0u) << k;
    EXPECT_FALSE(ZytClumpLoadState::readAheadBusy()) << k;
    EXPECT_EQ(seed->refCount(), 1u) << k;
    seed->release();
  }
}

// A clump load with each of its requests refused in turn (once, and from
// then on): the load ends, with its report (or, its message refused at
// every try, the loss logged), or with the out-of-memory error and its
// slot free, so that a later want loads the clump whole; never a step
// missing and the load polling for it. A load that ends has every entry
// pinned for its destination (as the load with memory pins them), never an
// entry whose pin was refused left out.
TEST_F(ClumpTest, OutOfMemoryAtAnyStepEndsTheLoadAndTheClumpMayBeAskedAgain) {
  OID clip;
  packetClump(300000, 6, clip);
  reopenWithTrees();
  const ZytOIDRef<> clump = world->findClump(ZytOIDRef<>(), find(clip));
  const ZytClumpSlot* slot = live<ZytClumpTree>(find(treeIds.at(0)))->findSlot(ZytOIDRef<>(), find(clip));
  ASSERT_NE(slot, nullptr);
  // The objects pinned for the destination, each once.
  auto pinned = [&] {
    std::set<const OIDInfo*> out;
    if (const WorldRefTable::Owner* o = world->references().findOwner(find(clip)))
      for (u32 i = 0; i < o->dependents.count(); ++i) out.insert(o->dependents[i]->ref.record());
    return out;
  };
  ZytActivePathSeed* whole = wantRef(clump);
  drain();
  whole->release();
  ASSERT_EQ(takeMessages().size(), 1u);
  const std::set<const OIDInfo*> entries = pinned();
  ASSERT_FALSE(entries.empty());
  TestLogger* log = captureChannel(Utils::LOG_ERROR);
  allocsweep::sweep("clump load", [&](const allocsweep::Run& run) {
    ZytActivePathSeed* seed = nullptr;
    {
      const allocsweep::Unrefused setUp;
      world->releaseResident(find(clip));
      ZytClumpLoadState::resetForTesting();
      Utils::clearLastError();
      seed = wantRef(clump);
    }
    // Read-aheads complete in their own time: a load left waiting for a
    // step is what keeps the queue from emptying within the drain's 30 s.
    drain();
    run.recover();
    EXPECT_EQ(task->getQueueLength(), 0u);
    EXPECT_EQ(ZytClumpLoadState::endCount(), ZytClumpLoadState::startCount());
    EXPECT_EQ(ZytClumpLoadState::liveCount(), 0u);
    EXPECT_FALSE(ZytClumpLoadState::readAheadBusy());
    const size_t reports = takeMessages().size();
    const size_t lost = log->countOf("Residency report of kind");
    log->lines.clear();
    if (slot->busy) {
      // Loaded: reported, or (refused at every try) the loss logged once.
      EXPECT_EQ(reports + lost, 1u);
      if (lost) {
        EXPECT_TRUE(run.persistent);
      }
      EXPECT_EQ(pinned(), entries);
    } else {
      // Ended for want of memory, and said so; asked again it loads.
      EXPECT_EQ(reports, 0u);
      EXPECT_EQ(Utils::lastError(), ZY_E_OUTOFMEMORY);
      ZytActivePathSeed* again = wantRef(clump);
      drain();
      EXPECT_EQ(slot->busy, 1u);
      EXPECT_EQ(takeMessages().size(), 1u);
      EXPECT_EQ(pinned(), entries);
      again->release();
    }
    task->clearQueue();
    seed->release();
  });
  Utils::Log::global()->setChannelLogger(Utils::LOG_ERROR, nullptr);
}

}  // namespace
