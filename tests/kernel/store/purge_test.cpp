// Load on demand under a memory budget: a volume of 100,000 small objects,
// far larger than the budget, is made and then walked end to end through
// its OID index; after every purge the bytes the budget holds are under its
// mark.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <cstring>
#include <vector>

#include "blob.h"
#include "fake_store.h"
#include "jclass_support.h"
#include "kernel/store/generic.h"
#include "kernel/store/budget.h"
#include "kernel/store/oididx.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "memmedia.h"
#include "support/freshstore.h"

// A class stored field by field, described here.
struct PurgeNote : public ZytStorable<PurgeNote> {
  int number = 0;
  char text[20] = {};
  int edits = 0;
};
ZY_REGISTER_GENERIC(PurgeNote)

// A native stored object that names another: a number and a partner.
class Linked : public ZytStorable<Linked> {
public:
  Linked() : ZytStorable<Linked>(static_cast<const OID*>(nullptr)) { ++live; }
  explicit Linked(u32 n) : number(n) { ++live; }
  ~Linked() override { --live; }

  ZyResult write(DStream& s) override {
    s.writeUInt32(number);
    s.writeReference(partner);
    return ZY_OK;
  }
  ZyResult read(DStream& s) override {
    const ZyResult r = s.readUInt32(number);
    return ZY_SUCCEEDED(r) ? s.readReference(partner) : r;
  }
  const ZytOIDRefBase& nativeClass() override { return nativeClassRefOf<Linked>(); }
  String className() override { return storedClassName<Linked>(); }
  u32 memorySize() override { return 64; }

  u32 number = 0;
  ZytOIDRef<> partner;
  static int live;
};
int Linked::live = 0;
ZY_REGISTER_STORABLE(Linked)

namespace {

RAMedia* memMedia(const String& path) { return new MemMedia(path.cStr()); }

class PurgeTest : public ::testing::Test {
protected:
  void SetUp() override {
    MemFiles::reset();
    VolumeHeader::setMediaFactory(&memMedia);
    store = freshObjectStore();
    MemoryBudget::instance().resetForTesting();
    MemoryBudget::instance().setSize(kMark);
    // Objects whose class is a stored class description may be displaced;
    // give Blob such a description.
    NativeClassRegistry& registry = NativeClassRegistry::instance();
    if (registry.findByName("ZytMetaObject", nullptr, nullptr).isNull())
      registry.registerClass(String("ZytMetaObject"), nullptr, nullptr, 0);
    OIDInfo* description = new OIDInfo(nativeClassRefOf<Blob>().oid());
    description->setClassOid(OIDIndex::metaObjectClassOid());
    describedBlob = ZytOIDRef<>(description);
  }
  void TearDown() override {
    while (store->volumeCount()) store->closeVolume(store->volumeAt(1));
    MemoryBudget::instance().resetForTesting();
    VolumeHeader::setMediaFactory(nullptr);
  }

  // Purges when due; answers the bytes held afterwards.
  static u32 purgeIfDue() {
    MemoryBudget& budget = MemoryBudget::instance();
    if (budget.needsPurge()) OIDInfo::purge(false);
    return budget.heldBytes();
  }

  static constexpr u32 kMark = 64 * 1024;
  static constexpr u32 kObjects = 100000;
  ObjectStore* store = nullptr;
  ZytOIDRef<> describedBlob;
};

TEST_F(PurgeTest, HundredThousandObjectsWalkUnderTheBudget) {
  VolumeHeader* v = nullptr;
  ASSERT_EQ(store->openVolume(String("big.zy"), VolumeHeader::ACCESS_WRITE, 1, 7, &v), ZY_OK);
  u32 most = 0;
  for (u32 n = 0; n < kObjects; ++n) {
    Blob* b = new Blob(n, "12345678");
    StorablePtr pin(b);
    // Sized already: the stand-in description has nothing to measure with.
    b->setMemorySize(b->memorySize());
    const ZytOIDRef<> ref = b->record();
    ref->setClassReference(describedBlob);
    ASSERT_EQ(store->intern(ref, v), 1);
    pin.release();
    const u32 held = purgeIfDue();
    if (held > most) most = held;
  }
  EXPECT_LE(most, kMark);
  store->flushAll();
  ASSERT_EQ(store->closeVolume(v), 1);
  const size_t fileSize = MemFiles::files()["big.zy"].size();
  EXPECT_GT(fileSize, 40u * kMark);

  ASSERT_EQ(store->openVolume(String("big.zy"), 0, 1, 1, &v), ZY_OK);
  std::vector<bool> seen(kObjects);
  u32 count = 0;
  most = 0;
  OIDTree::Cursor c(v->index()->tree(), true);
  for (; c.isValid(); c.step(1)) {
    const ZytOIDiRef entry = c.currentValue();
    OIDInfo* record = entry.get();
    ASSERT_NE(record, nullptr);
    record->setClassReference(describedBlob);
    StorablePtr p;
    ASSERT_EQ(record->getInstance(p), ZY_OK) << count;
    const Blob* b = p.as<Blob>();
    ASSERT_LT(b->number, kObjects);
    ASSERT_FALSE(seen[b->number]);
    seen[b->number] = true;
    EXPECT_EQ(b->bytes, "12345678");
    ++count;
    p.release();
    const u32 held = purgeIfDue();
    if (held > most) most = held;
  }
  EXPECT_EQ(count, kObjects);
  EXPECT_LE(most, kMark);

  // With every object out of memory, the index lets go of its nodes too.
  OIDInfo::purge(true);
  auto loadedNodes = [&v]() {
    u32 n = 0;
    auto visit = [&n](const ZytOIDRefBase&, OIDTreeNode*) { ++n; };
    v->index()->tree().visitPostOrder(v->index()->tree().root(), visit, false);
    return n;
  };
  const u32 before = loadedNodes();
  EXPECT_GT(before, 50u);
  EXPECT_EQ(v->index()->purge(), before - 1);
  EXPECT_EQ(loadedNodes(), 1u);
  // They load again on demand.
  u32 again = 0;
  for (OIDTree::Cursor k(v->index()->tree(), true); k.isValid(); k.step(1)) ++again;
  EXPECT_EQ(again, kObjects);
}

// Objects stored field by field through a description in the volume:
// created, changed and left unsaved, all under the budget. The purge saves
// each change before it unloads the object, and everything comes back,
// also after the volume is closed and opened again.
TEST_F(PurgeTest, FieldByFieldObjectsAreSavedBeforeTheyAreUnloaded) {
  VolumeHeader* v = nullptr;
  ASSERT_EQ(store->openVolume(String("notes.zy"), VolumeHeader::ACCESS_WRITE, 1, 7, &v), ZY_OK);
  const ZytOIDRef<> meta = storeClass(store, v, "PurgeNote", "LZytStorable<LPurgeNote;>;",
                                      {{"I", "number", 0}, {"[20B", "text", 0}, {"I", "edits", 0}});
  ASSERT_FALSE(meta.isNull());
  const u32 kNotes = 4000;
  auto textOf = [](u32 n) { return "note " + std::to_string(n); };
  std::vector<OID> ids;
  u32 most = 0;
  for (u32 n = 0; n < kNotes; ++n) {
    PurgeNote* note = new PurgeNote();
    StorablePtr pin(note);
    note->number = (int)n;
    snprintf(note->text, sizeof note->text, "%s", textOf(n).c_str());
    note->record()->setClassReference(meta);
    ASSERT_EQ(store->intern(note->record(), v), 1);
    ids.push_back(note->oid());
    pin.release();
    most = std::max(most, purgeIfDue());
  }
  EXPECT_LE(most, kMark);
  EXPECT_GT(MemFiles::files()["notes.zy"].size(), 2u * kMark);

  // Change every note and let it go without saving.
  auto visit = [&](const std::function<void(u32, PurgeNote*)>& check) {
    for (u32 n = 0; n < kNotes; ++n) {
      ZytOIDRef<> ref;
      VolumeHeader* in = v;
      store->find(ids[n], ref, &in);
      ASSERT_FALSE(ref.isNull()) << n;
      StorablePtr p;
      ASSERT_EQ(ref.deref(p), ZY_OK) << n;
      PurgeNote* note = dynamic_cast<PurgeNote*>(p.get());
      ASSERT_NE(note, nullptr) << n;
      ASSERT_EQ(note->number, (int)n);
      ASSERT_EQ(textOf(n), note->text);
      check(n, note);
      p.release();
      most = std::max(most, purgeIfDue());
    }
  };
  most = 0;
  visit([](u32 n, PurgeNote* note) {
    note->edits = (int)n * 3;
    note->setModified(true);
  });
  EXPECT_LE(most, kMark);
  OIDInfo::purge(true);
  EXPECT_EQ(MemoryBudget::instance().heldBytes(), 0u);
  visit([](u32 n, PurgeNote* note) { EXPECT_EQ(note->edits, (int)n * 3) << n; });

  store->flushAll();
  ASSERT_EQ(store->closeVolume(v), 1);
  ASSERT_EQ(store->openVolume(String("notes.zy"), 0, 1, 1, &v), ZY_OK);
  visit([](u32 n, PurgeNote* note) { EXPECT_EQ(note->edits, (int)n * 3) << n; });
}

// Stored objects that name each other and that nobody uses any more are
// unloaded when their volume closes: each holds the other's record, so
// nothing else would ever let them go.
TEST_F(PurgeTest, IdleObjectsNamingEachOtherAreUnloadedWhenTheirVolumeCloses) {
  OIDInfo* description = new OIDInfo(nativeClassRefOf<Linked>().oid());
  description->setClassOid(OIDIndex::metaObjectClassOid());
  const ZytOIDRef<> describedLinked(description);
  Linked::live = 0;
  VolumeHeader* v = nullptr;
  ASSERT_EQ(store->openVolume(String("ring.zy"), VolumeHeader::ACCESS_WRITE, 1, 7, &v), ZY_OK);
  OID ids[3];
  {
    Linked* made[3];
    StorablePtr used[3];
    for (u32 n = 0; n < 3; ++n) {
      made[n] = new Linked(n + 1);
      used[n] = StorablePtr(made[n]);
      // Sized already: the stand-in description has nothing to measure with.
      made[n]->setMemorySize(made[n]->memorySize());
      made[n]->record()->setClassReference(describedLinked);
      ASSERT_EQ(store->intern(made[n]->record(), v), 1);
      ids[n] = made[n]->oid();
    }
    // A ring of three, changed after interning and left unsaved.
    for (u32 n = 0; n < 3; ++n) {
      made[n]->partner = made[(n + 1) % 3]->record();
      made[n]->setModified(true);
    }
  }
  ASSERT_EQ(Linked::live, 3);
  ASSERT_EQ(store->closeVolume(v), 1);
  EXPECT_EQ(Linked::live, 0);

  // Their changes were written before they went.
  ASSERT_EQ(store->openVolume(String("ring.zy"), 0, 1, 1, &v), ZY_OK);
  for (u32 n = 0; n < 3; ++n) {
    ZytOIDRef<> ref;
    VolumeHeader* in = v;
    store->find(ids[n], ref, &in);
    ref->setClassReference(describedLinked);
    StorablePtr p;
    ASSERT_EQ(ref.deref(p), ZY_OK) << n;
    EXPECT_EQ(p.as<Linked>()->number, n + 1);
    EXPECT_EQ(p.as<Linked>()->partner.oid(), ids[(n + 1) % 3]) << n;
  }
  ASSERT_EQ(store->closeVolume(v), 1);
  EXPECT_EQ(Linked::live, 0);
}

}  // namespace
