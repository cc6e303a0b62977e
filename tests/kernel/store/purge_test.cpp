// Load on demand under a memory budget: a volume of 100,000 small objects,
// far larger than the budget, is made and then walked end to end through
// its OID index; after every purge the bytes the budget holds are under its
// mark.
#include <gtest/gtest.h>

#include <vector>

#include "blob.h"
#include "fake_store.h"
#include "kernel/store/budget.h"
#include "kernel/store/oididx.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "memmedia.h"

namespace {

RAMedia* memMedia(const String& path) { return new MemMedia(path.cStr()); }

class PurgeTest : public ::testing::Test {
protected:
  void SetUp() override {
    MemFiles::reset();
    VolumeHeader::setMediaFactory(&memMedia);
    ObjectStore::setInstance(nullptr);
    store = ObjectStore::instance();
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

}  // namespace
