// Active path seeds: the registry of standing wants, its searches and
// sweeps, and the counts a seed holds.
#include <gtest/gtest.h>

#include "anim/store_fixture.h"
#include "clip/clip.h"
#include "residency/seed.h"

namespace {

class SeedTest : public StoreFixture {
protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ZytActivePathSeed::resetForTesting();
  }
  void TearDown() override {
    ZytActivePathSeed::resetForTesting();
    StoreFixture::TearDown();
  }
  ZytStorableBase* object() { return own(new ZytClip()); }
  static std::vector<ZytActivePathSeed*> registered() {
    std::vector<ZytActivePathSeed*> out;
    for (u32 i = 0; i < ZytActivePathSeed::getCount(); ++i) out.push_back(ZytActivePathSeed::registered(i));
    return out;
  }
};

ZytWorldClient* client(uintptr_t n) { return reinterpret_cast<ZytWorldClient*>(n); }

TEST_F(SeedTest, RegistryHoldsLiveUncancelledSeedsInCreationOrder) {
  ZytStorableBase* a = object();
  ZytActivePathSeed* s1 = ZytActivePathSeed::create(a, client(1));
  ZytActivePathSeed* s2 = ZytActivePathSeed::create(a, client(2));
  ZytActivePathSeed* s3 = ZytActivePathSeed::createLike(s2, object());
  EXPECT_EQ(s1->seedId(), 1u);
  EXPECT_EQ(s2->seedId(), 2u);
  EXPECT_EQ(s3->seedId(), 2u);
  EXPECT_EQ(s3->owner(), client(2));
  EXPECT_EQ(registered(), (std::vector<ZytActivePathSeed*>{s1, s2, s3}));
  // The older of two seeds for one object is found.
  EXPECT_EQ(ZytActivePathSeed::findForObject(a), s1);
  EXPECT_EQ(ZytActivePathSeed::findForRecord(a->record().record()), s1);

  s2->cancel();
  EXPECT_EQ(registered(), (std::vector<ZytActivePathSeed*>{s1, s3}));
  // Twice changes nothing.
  s2->cancel();
  EXPECT_TRUE(s2->isCancelled());
  EXPECT_EQ(registered(), (std::vector<ZytActivePathSeed*>{s1, s3}));
  // Destroying a seed that was never cancelled takes it out.
  s1->release();
  EXPECT_EQ(registered(), std::vector<ZytActivePathSeed*>{s3});
  s2->release();
  s3->release();
  EXPECT_EQ(ZytActivePathSeed::getCount(), 0u);
}

TEST_F(SeedTest, SweepsCancelEveryMatchWithoutSkippingNeighbours) {
  ZytStorableBase* a = object();
  ZytStorableBase* b = object();
  std::vector<ZytActivePathSeed*> seeds;
  // Matches next to each other, so each removal moves the next one into
  // the place just examined.
  for (ZytStorableBase* o : {a, a, b, a, a}) seeds.push_back(ZytActivePathSeed::create(o, client(o == a ? 1 : 2)));
  ZytActivePathSeed::cancelForObject(a);
  EXPECT_EQ(registered(), std::vector<ZytActivePathSeed*>{seeds[2]});
  for (u32 i : {0u, 1u, 3u, 4u}) EXPECT_TRUE(seeds[i]->isCancelled());

  std::vector<ZytActivePathSeed*> more;
  for (uintptr_t c : {3, 3, 4, 3}) more.push_back(ZytActivePathSeed::create(b, client(c)));
  ZytActivePathSeed::cancelForOwner(client(3));
  EXPECT_EQ(registered(), (std::vector<ZytActivePathSeed*>{seeds[2], more[2]}));
  ZytActivePathSeed::cancelForRecord(b->record().record());
  EXPECT_EQ(ZytActivePathSeed::getCount(), 0u);
  for (ZytActivePathSeed* s : seeds) s->release();
  for (ZytActivePathSeed* s : more) s->release();
}

TEST_F(SeedTest, SeedHoldsItsObjectAndPinnedReference) {
  ZytStorableBase* a = object();
  ZytStorableBase* pinned = object();
  const u32 before = a->refCount();
  ZytActivePathSeed* s = ZytActivePathSeed::create(a, client(1));
  EXPECT_EQ(a->refCount(), before + 1);
  EXPECT_EQ(s->getObjectRef(), a->record());
  s->setPinnedRef(pinned->record());
  EXPECT_EQ(s->getPinnedRef(), pinned->record());
  // A cancelled seed still counts its object until it dies.
  s->cancel();
  EXPECT_EQ(a->refCount(), before + 1);
  s->release();
  EXPECT_EQ(a->refCount(), before);
  ZytActivePathSeed* none = ZytActivePathSeed::create(nullptr, client(1));
  EXPECT_TRUE(none->getObjectRef().isNull());
  none->release();
}

}  // namespace
