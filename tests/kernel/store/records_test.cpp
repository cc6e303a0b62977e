// Object records and references over a fake volume: load on demand, pins,
// releases, saving, deleting, and the purge under a memory budget.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "ee/allocfail.h"
#include "fake_store.h"
#include "kernel/store/oidiref.h"
#include "kernel/store/svector.h"
#include "support/freshstore.h"
#include "sys/ps2/syslock.h"

namespace {

// Records come from cells that run out: the allocation function answers
// null without throwing, so no compiler builds a record on null.
static_assert(noexcept(OIDInfo::operator new(sizeof(OIDInfo))), "record allocation answers null");

struct Counters {
  int live = 0;
  int loaded = 0;
};
Counters counters;

}  // namespace

// A native stored class: value and a memory size it reports.
class Thing : public ZytStorable<Thing> {
public:
  Thing() : ZytStorable<Thing>(nullptr) { ++counters.live; }
  explicit Thing(u32 v) : value(v) { ++counters.live; }
  ~Thing() override { --counters.live; }

  ZyResult write(DStream& s) override {
    s.writeUInt32(value);
    s.writeUInt32(bytes);
    return failWrite ? ZY_E_FAIL : ZY_OK;
  }
  ZyResult read(DStream& s) override {
    // A restore that needs a block of that size on the way.
    if (s_scratch) {
      void* block = ::operator new(s_scratch, std::nothrow);
      if (!block) return ZY_E_OUTOFMEMORY;
      ::operator delete(block);
    }
    ZyResult r = s.readUInt32(value);
    return ZY_SUCCEEDED(r) ? s.readUInt32(bytes) : r;
  }
  const ZytOIDRefBase& nativeClass() override { return nativeClassRefOf<Thing>(); }
  String className() override { return storedClassName<Thing>(); }
  int onLoaded() override {
    ++counters.loaded;
    return 0;
  }
  u32 memorySize() override { return bytes; }
  bool canDisplace() override { return displaceable; }

  u32 value = 0;
  u32 bytes = 0;
  bool failWrite = false;
  bool displaceable = true;
  static size_t s_scratch;
};
size_t Thing::s_scratch = 0;
ZY_REGISTER_STORABLE(Thing)

// Registered here and in classreg_test.cpp.
class SharedThing : public ZytStorable<SharedThing> {
public:
  SharedThing() : ZytStorable<SharedThing>(nullptr) {}
  const ZytOIDRefBase& nativeClass() override { return nativeClassRefOf<SharedThing>(); }
};
ZY_REGISTER_STORABLE(PS<SharedThing>)

class RecordsTest : public ::testing::Test {
protected:
  void SetUp() override {
    counters = Counters();
    MemoryBudget::instance().resetForTesting();
    store.index = &index;
    useOwnStore(&store);
    // Stored objects whose class is a class description qualify for the
    // purge list: give Thing such a description.
    NativeClassRegistry::instance().registerClass(String("ZytMetaObject"), nullptr, nullptr, 0);
    OIDInfo* description = new OIDInfo(WNMInfo::oidOfName("Thing"));
    description->setClassOid(OIDIndex::metaObjectClassOid());
    describedThing = ZytOIDRef<>(description);
    errors = captureChannel(Utils::LOG_ERROR);
    warnings = captureChannel(Utils::LOG_WARNING);
  }
  void TearDown() override {
    entries.clear();
    // Released while the fixture's store is the instance: a release with
    // none makes the program's own store, which the next test's set-up
    // then leaves unreachable.
    describedThing = ZytOIDRef<>();
    MemoryBudget::instance().resetForTesting();
    ObjectStore::setInstance(nullptr);
  }

  // A stored Thing in the fake volume; the fixture holds its index entry.
  ZytOIDRef<> stored(u32 value, u32 bytes, bool described = true) {
    DStream element;
    element.writeOid(WNMInfo::oidOfName("Thing"));
    element.writeUInt32(value);
    element.writeUInt32(bytes);
    const u32 position = index.addElement(element);
    OID id(0xC0D1F1ED, 0x40000000, nextId++);
    const ZytOIDRefBase& classRef =
        described ? (const ZytOIDRefBase&)describedThing : nativeClassRefOf<Thing>();
    OIDInfo* record = OIDInfo::OIDInfoForElement(id, classRef, position, element.length());
    record->setOwner(&index);
    index.records[id] = record;
    entries.emplace_back(record);
    return ZytOIDRef<>(record);
  }

  static Thing* thingOf(const StorablePtr& p) { return p.as<Thing>(); }

  VolumeHeader volume{VolumeHeader::ACCESS_WRITE};
  FakeIndex index{&volume};
  FakeStore store;
  ZytOIDRef<> describedThing;
  std::vector<ZytOIDiRef> entries;
  u32 nextId = 1;
  CaptureLogger* errors = nullptr;
  CaptureLogger* warnings = nullptr;
};

TEST_F(RecordsTest, LoadsOnDemandOnceAndRunsTheHooks) {
  static int before = 0, after = 0, lockDepth = 0;
  static OID beforeClass;
  before = after = 0;
  MemoryBudget::instance().setHooks(
      [](const ZytOIDRefBase& classRef, StoreStartHook*) {
        ++before;
        beforeClass = classRef.oid();
        lockDepth = OIDInfo::storeLock().count();
      },
      [](const ZytOIDRefBase&, u32) { ++after; });
  ZytOIDRef<> ref = stored(42, 100);
  EXPECT_FALSE(ref.isLoaded(false));
  {
    StorablePtr p = StorablePtr::fromRef(ref);
    ASSERT_FALSE(p.isNull());
    EXPECT_EQ(thingOf(p)->value, 42u);
    EXPECT_EQ(p->memorySize(), 100u);
    EXPECT_EQ(p->oid(), ref.oid());
    EXPECT_FALSE(p->isModified());
    StorablePtr q = StorablePtr::fromRef(ref);
    EXPECT_EQ(q.get(), p.get());
    EXPECT_EQ(p->refCount(), 2u);
  }
  EXPECT_EQ(counters.loaded, 1);
  EXPECT_EQ(before, 1);
  EXPECT_EQ(after, 1);
  EXPECT_EQ(beforeClass, describedThing.oid());
  EXPECT_TRUE(ref.isLoaded(false));
  // The load ran under the store lock, which is free again.
  EXPECT_EQ(lockDepth, 1);
  EXPECT_EQ(OIDInfo::storeLock().count(), 0);
}

// An element that was read but cannot be restored gives the same answer
// every time: it is not read again until it changes. An element that could
// not be read, or a restore that lacked memory, may succeed later: each
// use tries again. A restore that lacked memory says so.
TEST_F(RecordsTest, AnUnrestorableElementIsNotRestoredAgainUntilItChanges) {
  enum Fault { DAMAGED, UNREAD, NO_MEMORY };
  const struct {
    Fault fault;
    int readsForTwoUses;
    ZyResult answer;
    const char* line;
  } cases[] = {{DAMAGED, 1, ZY_E_DATA_NOT_READ, "has no persistent data."},
               {UNREAD, 2, ZY_E_DATA_NOT_READ, "has no persistent data."},
               {NO_MEMORY, 2, ZY_E_OUTOFMEMORY, "out of memory loading object "}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    errors->lines.clear();
    ZytOIDRef<> ref = stored(7, 64, false);
    OIDInfo* record = ref.record();
    const u32 position = record->dataPosition();
    const std::string whole = index.elements[position];
    if (c.fault == DAMAGED) index.elements[position] = whole.substr(0, whole.size() - 5);
    if (c.fault == UNREAD) index.elements.erase(position);
    if (c.fault == NO_MEMORY) Thing::s_scratch = size_t(1) << 40;
    index.reads = 0;
    for (int use = 0; use < 2; ++use) {
      StorablePtr p;
      EXPECT_EQ(record->getInstance(p), c.answer);
      EXPECT_TRUE(p.isNull());
    }
    EXPECT_EQ(index.reads, c.readsForTwoUses);
    EXPECT_EQ(errors->countOf(c.line), 2u);
    EXPECT_EQ(errors->countOf("has no persistent data.") + errors->countOf("out of memory loading"), 2u);
    // Mended: a new version of the element (or the element back, or
    // memory to spare) loads.
    Thing::s_scratch = 0;
    if (c.fault == DAMAGED) {
      index.elements.erase(position);
      DStream element(0, String(whole.data(), (u32)whole.size()), nullptr);
      record->setElement(index.addElement(element), element.length());
    } else {
      index.elements[position] = whole;
    }
    StorablePtr p;
    ASSERT_EQ(record->getInstance(p), ZY_OK);
    EXPECT_EQ(thingOf(p)->value, 7u);
  }
}

// The message names the id whether or not memory is left to format it.
TEST_F(RecordsTest, ARecordWithoutDataLoadsNothing) {
  for (const bool memory : {true, false}) {
    SCOPED_TRACE(memory ? "with memory" : "every request refused");
    errors->lines.clear();
    OIDInfo* record = new OIDInfo(OID(1, 2, 3));
    ZytOIDRef<> ref(record);
    StorablePtr p;
    if (!memory) eefail::failRequest(1, true);
    const ZyResult loaded = record->getInstance(p);
    eefail::reset();
    EXPECT_EQ(loaded, ZY_E_DATA_NOT_READ);
    EXPECT_TRUE(p.isNull());
    EXPECT_TRUE(errors->saw("object 00000001000000023 has no persistent data.")) << errors->lines.size();
  }
}

TEST_F(RecordsTest, AnUnreadableElementFailsTheLoadAndLeavesTheRecord) {
  ZytOIDRef<> ref = stored(1, 10);
  // Damage the element: the value's type byte is wrong.
  index.elements[ref->dataPosition()][16] = 'X';
  StorablePtr p;
  EXPECT_EQ(ref->getInstance(p), ZY_E_DATA_NOT_READ);
  EXPECT_FALSE(ref->isLoaded());
  EXPECT_EQ(counters.live, 0);  // the partly read object is not kept
  EXPECT_TRUE(errors->saw("corrupt file"));
}

TEST_F(RecordsTest, UnusedDescribedObjectsWaitInThePurgeList) {
  MemoryBudget& budget = MemoryBudget::instance();
  ZytOIDRef<> ref = stored(7, 300);
  StorablePtr p = StorablePtr::fromRef(ref);
  EXPECT_EQ(budget.listedCount(), 0u);
  p.release();
  EXPECT_EQ(budget.listedCount(), 1u);
  EXPECT_EQ(budget.heldBytes(), 300u);
  EXPECT_TRUE(ref->inPurgeList());
  // Used again: it leaves the list without being read again.
  p = StorablePtr::fromRef(ref);
  EXPECT_EQ(budget.listedCount(), 0u);
  EXPECT_EQ(budget.heldBytes(), 0u);
  EXPECT_EQ(counters.loaded, 1);
}

TEST_F(RecordsTest, ObjectsThatDoNotQualifyNeverEnterTheList) {
  MemoryBudget& budget = MemoryBudget::instance();
  // A native class (no class description).
  ZytOIDRef<> native = stored(1, 100, false);
  StorablePtr p = StorablePtr::fromRef(native);
  p.release();
  EXPECT_TRUE(native->isLoaded());
  // A class that will not be displaced.
  ZytOIDRef<> pinned = stored(2, 100);
  p = StorablePtr::fromRef(pinned);
  thingOf(p)->displaceable = false;
  p.release();
  // A transient object: no volume.
  Thing* transient = new Thing(3);
  StorablePtr t(transient);
  t.release();
  EXPECT_EQ(transient->refCount(), 0u);
  EXPECT_EQ(budget.listedCount(), 0u);
  EXPECT_EQ(budget.heldBytes(), 0u);
  EXPECT_EQ(counters.live, 3);
  // The transient object goes once an outside reference to it is dropped
  // and only its own back reference is left.
  ZytOIDRef<>(transient->record()).release();
  EXPECT_EQ(counters.live, 2);
}

TEST_F(RecordsTest, PurgeUnloadsTheOldestWhileOverTheMark) {
  MemoryBudget& budget = MemoryBudget::instance();
  ZytOIDRef<> refs[3] = {stored(1, 400), stored(2, 400), stored(3, 400)};
  for (auto& r : refs) StorablePtr::fromRef(r);  // load and release
  ASSERT_EQ(budget.heldBytes(), 1200u);
  budget.setSize(1200);
  OIDInfo::purge(false);  // equal to the mark: nothing
  EXPECT_EQ(budget.listedCount(), 3u);
  budget.setSize(1000);
  EXPECT_EQ(budget.purgeMark(), 1000u);
  EXPECT_EQ(budget.highMark(), 1000u + 0x100000);
  OIDInfo::purge(false);
  EXPECT_FALSE(refs[0]->isLoaded());
  EXPECT_TRUE(refs[1]->isLoaded());
  EXPECT_TRUE(refs[2]->isLoaded());
  EXPECT_EQ(budget.heldBytes(), 800u);
  EXPECT_EQ(counters.live, 2);
  // Unchanged objects are not written back.
  EXPECT_EQ(index.writes, 0);
  // The record stays; the next use loads the object again.
  StorablePtr p = StorablePtr::fromRef(refs[0]);
  EXPECT_EQ(thingOf(p)->value, 1u);
}

TEST_F(RecordsTest, DisabledBudgetPurgesOnlyWhenForced) {
  MemoryBudget& budget = MemoryBudget::instance();
  ZytOIDRef<> a = stored(1, 10), b = stored(2, 10);
  StorablePtr::fromRef(a);
  StorablePtr::fromRef(b);
  budget.setSize(0);
  budget.setEnabled(false);
  OIDInfo::purge(false);
  EXPECT_EQ(budget.listedCount(), 2u);
  OIDInfo::purge(true);
  EXPECT_EQ(budget.listedCount(), 0u);
  EXPECT_EQ(budget.heldBytes(), 0u);
  EXPECT_FALSE(a->isLoaded());
  EXPECT_FALSE(b->isLoaded());
}

TEST_F(RecordsTest, PurgeNeverUnloadsPinnedObjects) {
  MemoryBudget& budget = MemoryBudget::instance();
  ZytOIDRef<> a = stored(1, 500), b = stored(2, 500);
  StorablePtr pinned = StorablePtr::fromRef(a);
  StorablePtr::fromRef(b);
  budget.setSize(0);
  OIDInfo::purge(true);
  EXPECT_TRUE(a->isLoaded());
  EXPECT_FALSE(b->isLoaded());
  EXPECT_EQ(thingOf(pinned)->value, 1u);
}

TEST_F(RecordsTest, PurgeSavesModifiedObjectsBeforeUnloading) {
  MemoryBudget& budget = MemoryBudget::instance();
  ZytOIDRef<> ref = stored(5, 64);
  const u32 oldPosition = ref->dataPosition();
  {
    StorablePtr p = StorablePtr::fromRef(ref);
    thingOf(p)->value = 99;
    p->setModified(true);
  }
  budget.setSize(0);
  OIDInfo::purge(false);
  EXPECT_FALSE(ref->isLoaded());
  EXPECT_EQ(index.writes, 1);
  EXPECT_NE(ref->dataPosition(), oldPosition);
  EXPECT_EQ(ref->dataSize(), index.elements[ref->dataPosition()].size());
  ASSERT_EQ(index.marked.size(), 1u);
  EXPECT_EQ(index.marked[0], ref.oid());
  StorablePtr again = StorablePtr::fromRef(ref);
  EXPECT_EQ(thingOf(again)->value, 99u);
  EXPECT_FALSE(again->isModified());
}

TEST_F(RecordsTest, UnsavableObjectsGoBackToTheListAndStayLoaded) {
  MemoryBudget& budget = MemoryBudget::instance();
  volume.setAccessMode(VolumeHeader::ACCESS_READ_ONLY);
  ZytOIDRef<> a = stored(1, 100), b = stored(2, 100);
  for (ZytOIDRef<>* r : {&a, &b}) {
    StorablePtr p = StorablePtr::fromRef(*r);
    p->setModified(true);
  }
  ASSERT_EQ(budget.listedCount(), 2u);
  budget.setSize(0);
  OIDInfo::purge(true);
  // Neither could be saved: both stay loaded, modified, listed and counted.
  EXPECT_TRUE(a->isLoaded());
  EXPECT_TRUE(b->isLoaded());
  EXPECT_TRUE(a->isModifiedFlag());
  EXPECT_EQ(budget.listedCount(), 2u);
  EXPECT_EQ(budget.heldBytes(), 200u);
  EXPECT_TRUE(a->inPurgeList());
  EXPECT_TRUE(b->inPurgeList());
  // Once writable, the next purge saves and unloads them.
  volume.setAccessMode(VolumeHeader::ACCESS_WRITE);
  OIDInfo::purge(true);
  EXPECT_FALSE(a->isLoaded());
  EXPECT_FALSE(b->isLoaded());
  EXPECT_EQ(budget.listedCount(), 0u);
}

TEST_F(RecordsTest, SaveCases) {
  ZytOIDRef<> ref = stored(3, 8);
  StorablePtr p = StorablePtr::fromRef(ref);
  // Nothing to write.
  EXPECT_TRUE(ref.save());
  EXPECT_EQ(index.writes, 0);

  // A read-only volume keeps the object modified and counts a change.
  p->setModified(true);
  const u16 changes = ref->changeCount();
  volume.setAccessMode(VolumeHeader::ACCESS_READ_ONLY);
  EXPECT_FALSE(ref.save());
  EXPECT_TRUE(p->isModified());
  EXPECT_EQ(ref->changeCount(), (u16)(changes + 1));
  volume.setAccessMode(VolumeHeader::ACCESS_WRITE);

  // A failing element write keeps the good element and the flag.
  const u32 position = ref->dataPosition();
  const u32 size = ref->dataSize();
  const std::string good = index.elements[position];
  thingOf(p)->value = 77;
  index.failWrites = true;
  EXPECT_FALSE(ref.save());
  EXPECT_EQ(ref->dataPosition(), position);
  EXPECT_EQ(ref->dataSize(), size);
  EXPECT_EQ(index.elements[position], good);
  EXPECT_TRUE(p->isModified());
  index.failWrites = false;

  // An object whose own write fails does not replace its element.
  thingOf(p)->failWrite = true;
  const int writes = index.writes;
  EXPECT_FALSE(ref.save());
  EXPECT_EQ(index.writes, writes);
  EXPECT_EQ(index.elements[position], good);
  EXPECT_TRUE(p->isModified());
  thingOf(p)->failWrite = false;

  // A good save writes a new version.
  EXPECT_TRUE(ref.save());
  EXPECT_FALSE(p->isModified());
  EXPECT_NE(ref->dataPosition(), position);
  EXPECT_EQ(ref->dataSize(), index.elements[ref->dataPosition()].size());
}

TEST_F(RecordsTest, StreamFormOfARecord) {
  OIDInfo* record = new OIDInfo(OID(1, 2, 3));
  ZytOIDRef<> ref(record);
  record->setClassOid(OID(4, 5, 6));
  record->setElement(0x1234, 0x56);
  for (int i = 0; i < 5; ++i) record->setModified(true);
  DStream s;
  ASSERT_EQ(record->write(s), ZY_OK);
  DStream expected;
  expected.writeOid(OID(1, 2, 3));
  expected.writeOid(OID(4, 5, 6));
  expected.writeUInt8(0x02);
  expected.writeUInt32(0x1234);
  expected.writeUInt32(0x56);
  expected.writeUInt16(5);
  ASSERT_EQ(s.length(), expected.length());
  EXPECT_EQ(memcmp(s.data(), expected.data(), s.length()), 0);

  DStream in(0, s.buffer(), &index);
  OIDInfo copy;
  copy.setInstance(reinterpret_cast<ZytStorableBase*>(8));
  ASSERT_EQ(copy.read(in), ZY_OK);
  EXPECT_EQ(copy.oid(), OID(1, 2, 3));
  EXPECT_EQ(copy.flags(), OIDInfo::MODIFIED | 5u);
  EXPECT_EQ(copy.dataPosition(), 0x1234u);
  EXPECT_EQ(copy.dataSize(), 0x56u);
  EXPECT_EQ(copy.owner(), &index);
  EXPECT_EQ(copy.instance(), nullptr);
}

TEST_F(RecordsTest, IndexEntriesStreamAsRecords) {
  ZytOIDRef<> ref = stored(1, 1);
  ZytOIDiRef entry(ref.record());
  EXPECT_EQ(ref->refCount(), 3u);  // ref, fixture entry, this entry
  DStream s;
  ASSERT_EQ(entry.write(s), ZY_OK);
  DStream in(0, s.buffer(), &index);
  ZytOIDiRef back;
  ASSERT_EQ(back.read(in), ZY_OK);
  ASSERT_NE(back.get(), nullptr);
  EXPECT_EQ(back->oid(), ref.oid());
  EXPECT_EQ(back->owner(), &index);
  EXPECT_EQ(back->refCount(), 1u);
  entry.release();
  EXPECT_EQ(ref->refCount(), 2u);
}

TEST_F(RecordsTest, DestroyDetachesAndRemoves) {
  // Without remove: only detached, kept in memory.
  ZytOIDRef<> a = stored(1, 1);
  EXPECT_TRUE(a->destroy(false, true));
  EXPECT_EQ(a->owner(), nullptr);
  EXPECT_EQ(a->dataPosition(), 0u);
  EXPECT_TRUE(a->flags() & OIDInfo::DELETED);
  EXPECT_EQ(store.findInMemory(a.oid()), a.record());
  EXPECT_EQ(index.removals, 0);

  // Remove on a read-only volume: detached, then refused.
  volume.setAccessMode(VolumeHeader::ACCESS_READ_ONLY);
  ZytOIDRef<> b = stored(2, 1);
  EXPECT_FALSE(b->destroy(true, false));
  EXPECT_EQ(b->owner(), nullptr);
  EXPECT_EQ(index.removals, 0);
  volume.setAccessMode(VolumeHeader::ACCESS_WRITE);

  // Remove on a writable volume frees the element.
  ZytOIDRef<> c = stored(3, 1);
  const u32 position = c->dataPosition();
  StorablePtr p = StorablePtr::fromRef(c);
  EXPECT_EQ(p->destroy(), ZY_OK);
  EXPECT_EQ(index.removals, 1);
  ASSERT_EQ(index.freed.size(), 1u);
  EXPECT_EQ(index.freed[0], position);

  // A refused removal is reported.
  ZytOIDRef<> d = stored(4, 1);
  index.refuseRemove = true;
  EXPECT_FALSE(d->destroy(true, false));
  EXPECT_TRUE(warnings->saw("Destroy failed."));

  // An object without a record cannot be destroyed.
  Thing loose;
  EXPECT_EQ(loose.destroy(), ZY_E_INVALIDARG);
}

TEST_F(RecordsTest, ReleasingTheLastOutsideReferenceUnloadsTheObject) {
  // A transient object: its record goes with it and leaves the table.
  Thing* transient = new Thing(5);
  const OID id = transient->oid();
  EXPECT_EQ(store.findInMemory(id), transient->record().record());
  EXPECT_TRUE(transient->isModified());
  ZytOIDRef<> outside(transient->record());
  EXPECT_EQ(counters.live, 1);
  outside.release();
  EXPECT_EQ(counters.live, 0);
  EXPECT_EQ(store.findInMemory(id), nullptr);

  // A stored native object, loaded and unused, goes with its last reference.
  ZytOIDRef<> ref = stored(1, 1, false);
  StorablePtr::fromRef(ref);
  EXPECT_EQ(counters.live, 1);
  entries.clear();
  ref.release();
  EXPECT_EQ(counters.live, 0);
}

TEST_F(RecordsTest, ModifiedDescribedObjectsOutliveTheirReferencesUntilPurged) {
  MemoryBudget& budget = MemoryBudget::instance();
  ZytOIDRef<> ref = stored(1, 50);
  {
    StorablePtr p = StorablePtr::fromRef(ref);
    thingOf(p)->value = 11;
    p->setModified(true);
  }
  OIDInfo* record = ref.record();
  const OID id = ref.oid();
  entries.clear();
  ref.release();  // only the instance's back reference is left
  EXPECT_EQ(counters.live, 1);
  EXPECT_TRUE(budget.contains(record));
  budget.setSize(0);
  OIDInfo::purge(false);
  EXPECT_EQ(counters.live, 0);
  EXPECT_EQ(budget.listedCount(), 0u);
  // The saved element holds the change.
  ASSERT_EQ(index.marked.size(), 1u);
  EXPECT_EQ(index.marked[0], id);
}

TEST_F(RecordsTest, ReferenceBasics) {
  ZytOIDRef<> ref = stored(1, 1);
  const u32 count = ref->refCount();
  ZytOIDRef<>& same = ref;
  ref = same;
  ref.assign(same);
  EXPECT_EQ(ref->refCount(), count);

  ZytOIDRef<> null;
  EXPECT_STREQ(null.name().cStr(), "undefined");
  EXPECT_EQ(null.oid(), OID());
  EXPECT_EQ(null.destroy(), ZY_E_FAIL);
  EXPECT_FALSE(null.save());
  EXPECT_FALSE(null.isLoaded(true));
  EXPECT_STREQ(ref.name().cStr(), "instance");

  // Kind-0 ids resolve through the registry, never the index.
  const OID thingClass = WNMInfo::oidOfName("Thing");
  EXPECT_EQ(ZytOIDRef<>::fromIndex(thingClass, nullptr), nativeClassRefOf<Thing>());
  EXPECT_STREQ(ZytOIDRef<>::fromIndex(thingClass, &index).name().cStr(), "Thing");
  EXPECT_EQ(ZytOIDRef<>::fromIndex(ref.oid(), &index), ref);
  EXPECT_TRUE(ZytOIDRef<>::fromIndex(OID(9, 9, 9), &index).isNull());
}

TEST_F(RecordsTest, ReferencesReadFromAStreamResolveThroughItsIndex) {
  ZytOIDRef<> ref = stored(1, 1);
  DStream s;
  s.writeReference(ref);
  s.writeReference(ZytOIDRef<>());
  s.writeOid(WNMInfo::oidOfName("Thing"));
  s.writeOid(OID(0xC0D1F1ED, 0x40000000, 0xFFFF));
  DStream in(0, s.buffer(), &index);
  ZytOIDRef<> a, b, c, d;
  ASSERT_EQ(in.readReference(a), ZY_OK);
  ASSERT_EQ(in.readReference(b), ZY_OK);
  ASSERT_EQ(in.readReference(c), ZY_OK);
  ASSERT_EQ(in.readReference(d), ZY_OK);
  EXPECT_EQ(a, ref);
  EXPECT_TRUE(b.isNull());
  EXPECT_EQ(c, nativeClassRefOf<Thing>());
  EXPECT_TRUE(d.isNull());
  EXPECT_TRUE(warnings->saw("Could not resolve persistent reference C0D1F1ED40000000FFFF"));
}

TEST_F(RecordsTest, NewObjectsGetUniqueIdsAndGivenIdsAreNotStolen) {
  // A generated id the store already holds is not handed out again.
  OID::resetGenerator(0x77);
  Thing* first = new Thing(1);
  OID::resetGenerator(0x77);
  Thing* second = new Thing(2);
  EXPECT_NE(first->oid(), second->oid());
  EXPECT_EQ(store.inMemory.size(), 2u);
  // An id that an open volume holds gets a generated one instead.
  ZytOIDRef<> ref = stored(1, 1);
  const OID taken = ref.oid();
  class WithId : public ZytStorable<WithId> {
  public:
    explicit WithId(const OID* id) : ZytStorable<WithId>(id) {}
  };
  WithId* clash = new WithId(&taken);
  EXPECT_NE(clash->oid(), taken);
  const OID fresh(1, 2, 3);
  WithId* unknown = new WithId(&fresh);
  EXPECT_EQ(unknown->oid(), fresh);
  EXPECT_TRUE(unknown->isModified());
  for (ZytStorableBase* o : {(ZytStorableBase*)first, (ZytStorableBase*)second,
                             (ZytStorableBase*)clash, (ZytStorableBase*)unknown})
    ZytOIDRef<>(o->record()).release();
  EXPECT_EQ(counters.live, 0);
}

class Named : public ZytKnowable<Named> {
public:
  Named() {}
  u32 typeId() override { return 15; }
};

TEST_F(RecordsTest, KnowableObjectsAreForgottenWhenDestroyed) {
  static OID forgotten;
  forgotten = OID();
  setKnowableForgetHook([](const ZytOIDRefBase& record) { forgotten = record.oid(); });
  Named* named = new Named();
  EXPECT_STREQ(named->className().cStr(), "Named");
  // Placed instances (3) of the persistent family (5), not geometry (2).
  EXPECT_EQ(named->typeId() % 3, 0u);
  EXPECT_EQ(named->typeId() % 5, 0u);
  EXPECT_NE(named->typeId() % 2, 0u);
  const OID id = named->oid();
  EXPECT_EQ(named->destroy(), ZY_OK);  // a transient object: nothing to remove
  EXPECT_EQ(forgotten, id);
  setKnowableForgetHook(nullptr);
  ZytOIDRef<>(named->record()).release();
}

TEST_F(RecordsTest, DeletingAnInstanceClearsItsRecord) {
  Thing* thing = new Thing(1);
  ZytOIDRef<> ref(thing->record());
  delete thing;
  EXPECT_FALSE(ref->isLoaded());
  EXPECT_EQ(counters.live, 0);
  ref.release();  // the record goes without touching the deleted object
  EXPECT_TRUE(store.inMemory.empty());
}

TEST_F(RecordsTest, IndexEntriesReadFromAStreamAreTheIndexsNodeRecords) {
  OIDInfo* node = new OIDInfo(OID(0xC0D1F1ED, 0x40000001, 1));
  ZytOIDRef<> held(node);
  index.nodeRecords[node->oid()] = node;
  DStream s;
  s.writeOid(node->oid());
  s.writeOid(OID());
  s.writeOid(OID(5, 5, 5));
  DStream in(0, s.buffer(), &index);
  ZytOIDRef<> a, b, c;
  ASSERT_EQ(in.readIndexEntry(a), ZY_OK);
  ASSERT_EQ(in.readIndexEntry(b), ZY_OK);
  ASSERT_EQ(in.readIndexEntry(c), ZY_OK);
  EXPECT_EQ(a.record(), node);
  EXPECT_EQ(node->owner(), &index);
  EXPECT_TRUE(b.isNull());
  EXPECT_TRUE(c.isNull());
}

// A damaged index can give records classes that name each other, or a
// record itself as its class. Each record counts its class, so such a ring
// would keep all of its records alive: the link that closes it is refused.
TEST_F(RecordsTest, AClassLeadingBackToItsOwnRecordIsRefused) {
  auto indexed = [this](u32 word) {
    OIDInfo* record = new OIDInfo(OID(0xC0D1F1ED, 0x40000000, word));
    record->setOwner(&index);
    index.records[record->oid()] = record;
    entries.emplace_back(record);
    return record;
  };
  OIDInfo* a = indexed(0x901);
  OIDInfo* b = indexed(0x902);
  OIDInfo* self = indexed(0x903);
  OIDInfo* c = indexed(0x904);
  a->setClassOid(b->oid());
  b->setClassOid(a->oid());
  self->setClassOid(self->oid());
  c->setClassOid(a->oid());
  for (OIDInfo* r : {a, b, self, c}) r->buildMeta();
  EXPECT_EQ(a->classReference().record(), b);
  EXPECT_TRUE(b->classReference().isNull());
  EXPECT_TRUE(self->classReference().isNull());
  // A chain into the ring from outside is no ring.
  EXPECT_EQ(c->classReference().record(), a);
  EXPECT_TRUE(errors->saw("The classes of C0D1F1ED40000000902 lead back to it"));
  EXPECT_TRUE(errors->saw("The classes of C0D1F1ED40000000903 lead back to it"));
  EXPECT_EQ(errors->countOf("lead back to it"), 2u);
  // Only the index entries and the classes in use count the records.
  EXPECT_EQ(a->refCount(), 2u);
  EXPECT_EQ(b->refCount(), 2u);
  EXPECT_EQ(self->refCount(), 1u);

  // Set directly, the same link is refused and the record keeps its class.
  ZytOIDRef<>(b).setClass(describedThing);
  ZytOIDRef<>(b).setClass(ZytOIDRef<>(c));
  EXPECT_EQ(b->classReference().record(), describedThing.record());
  EXPECT_EQ(b->classOid(), describedThing.oid());
  EXPECT_EQ(errors->countOf("lead back to it"), 3u);
}
