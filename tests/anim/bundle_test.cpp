// Movers animated by a real playback, alone and through a bundle: the
// world's update advances a playback that began, each bound mover pulls
// its translation, rotation and scale from its own track triple; bundles
// bind on setting a playback or adding a mover, entries bound elsewhere,
// and a stored bundle.
#include <gtest/gtest.h>

#include <cmath>

#include "anim/bundle.h"
#include "anim/playback.h"
#include "anim/store_fixture.h"
#include "queue/packetqueue.h"
#include "world/mover.h"
#include "world/world.h"

namespace {

class BundleTest : public StoreFixture {
protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // Tracks 0-2 for one mover, 3-5 for another: translation along x at
    // 1 a second, a quarter turn about z over 1 s, scale 1 to 3.
    animation = new ZytAnimation();
    holdAnimation = StorablePtr(animation);
    animation->open();
    for (u32 base : {0u, 3u}) {
      const float k = base ? -1.0f : 1.0f;
      animation->addKey(base, 0, Vec4f{0, 0, 0, 1}, 0);
      animation->addKey(base, 0, Vec4f{k * 2, 0, 0, 1}, 2);
      animation->addKey(base + 1, 0, Vec4f{0, 0, 0, 1}, 0);
      animation->addKey(base + 1, 0, Vec4f{0, 0, std::sqrt(0.5f), std::sqrt(0.5f)}, 1);
      animation->setQuaternionTrack(base + 1, 1);
      animation->addKey(base + 2, 0, Vec4f{1, 1, 1, 1}, 0);
      animation->addKey(base + 2, 0, Vec4f{3, 3, 3, 1}, 2);
    }
    animation->close();
    playback = new ZytPlayback();
    holdPlayback = StorablePtr(playback);
    for (int i = 0; i < 2; ++i) {
      movers[i] = new ZytMover();
      holdMovers[i] = StorablePtr(movers[i]);
    }
  }
  void TearDown() override {
    for (int i = 0; i < 2; ++i) movers[i]->bindPlayback(ZytOIDRef<>(), 0);
    playback->play(0, nullptr, 1, 0, 0, 0);
    ZytWorld::instance()->update(0);
    ZytPacketQueue::instance()->dispatch((u32)-1);
    for (auto& h : holdMovers) letGo(h);
    letGo(holdPlayback);
    letGo(holdAnimation);
    StoreFixture::TearDown();
  }

  ZytAnimation* animation = nullptr;
  ZytPlayback* playback = nullptr;
  ZytMover* movers[2] = {};
  StorablePtr holdAnimation, holdPlayback, holdMovers[2];
};

TEST_F(BundleTest, TheWorldAdvancesAPlaybackAndMoversPullTheirTracks) {
  ASSERT_EQ(movers[0]->bindPlayback(playback->record(), 0), ZY_OK);
  ASSERT_EQ(movers[1]->bindPlayback(playback->record(), 3), ZY_OK);
  EXPECT_EQ(playback->targetCount(), 6u);
  playback->play(0, animation, 1, 0, 0, 2);
  ZytWorld::instance()->update(0.5f);
  EXPECT_FLOAT_EQ(playback->getLocalTime(), 0.5f);
  for (ZytMover* m : movers) m->pullAnimation();
  EXPECT_FLOAT_EQ(movers[0]->translation().x, 0.5f);
  EXPECT_FLOAT_EQ(movers[1]->translation().x, -0.5f);
  // Halfway through the quarter turn, normalised: an eighth turn.
  EXPECT_NEAR(movers[0]->rotation().z, std::sin(M_PI / 8), 1e-6);
  EXPECT_NEAR(movers[0]->rotation().w, std::cos(M_PI / 8), 1e-6);
  // The playback ends and leaves the world's set; the movers keep the pose
  // of the last update before the end.
  for (int i = 0; i < 4; ++i) ZytWorld::instance()->update(0.5f);
  EXPECT_EQ(playback->state(), 0u);
  for (ZytMover* m : movers) m->pullAnimation();
  EXPECT_FLOAT_EQ(movers[0]->translation().x, 1.5f);
}

TEST_F(BundleTest, BundlesBindTheirMovers) {
  ZytAnimationBundle* bundle = own(new ZytAnimationBundle());
  EXPECT_EQ(bundle->typeId(), 1465u);
  EXPECT_EQ(bundle->addMover(movers[0]->record(), 0), 0);
  EXPECT_TRUE(movers[0]->getPlayback().isNull());
  ASSERT_EQ(bundle->setPlayback(playback->record()), ZY_OK);
  EXPECT_TRUE(movers[0]->getPlayback() == playback->record());
  // Added with a playback set: bound at once.
  EXPECT_EQ(bundle->addMover(movers[1]->record(), 3), 1);
  EXPECT_TRUE(movers[1]->getPlayback() == playback->record());
  // The same mover twice: it stays at the offset of its first binding.
  EXPECT_EQ(bundle->addMover(movers[0]->record(), 9), 2);
  EXPECT_EQ(movers[0]->getPlaybackTarget(), 0u);
  EXPECT_EQ(bundle->getCount(), 3u);
  ZytOIDRef<> mover;
  u32 offset = 0;
  ASSERT_EQ(bundle->getEntry(1, &mover, &offset), ZY_OK);
  EXPECT_TRUE(mover == movers[1]->record());
  EXPECT_EQ(offset, 3u);
  playback->play(0, animation, 1, 0, 0, 2);
  ZytWorld::instance()->update(1.0f);
  for (ZytMover* m : movers) m->pullAnimation();
  EXPECT_FLOAT_EQ(movers[1]->translation().x, -1.0f);
  EXPECT_FLOAT_EQ(movers[1]->translation().x * -1, movers[0]->translation().x);
  // One entry bound to another playback: the bundle keeps its own.
  ZytPlayback* other = own(new ZytPlayback());
  ASSERT_EQ(bundle->bindEntry(1, other->record()), ZY_OK);
  EXPECT_TRUE(bundle->getEntryPlayback(1) == other->record());
  EXPECT_TRUE(bundle->getEntryPlayback(0) == playback->record());
  EXPECT_TRUE(bundle->playback() == playback->record());
  // A null playback unbinds every mover.
  ASSERT_EQ(bundle->setPlayback(ZytOIDRef<>()), ZY_OK);
  EXPECT_TRUE(movers[0]->getPlayback().isNull());
  EXPECT_TRUE(movers[1]->getPlayback().isNull());
}

TEST_F(BundleTest, StoredBundleComesBack) {
  OID id, moverIds[2], playbackId;
  {
    ZytAnimationBundle* bundle = new ZytAnimationBundle();
    StorablePtr hold(bundle);
    for (int i = 0; i < 2; ++i) moverIds[i] = keep(movers[i]);
    playbackId = keep(playback);
    bundle->addMover(movers[0]->record(), 0);
    bundle->addMover(movers[1]->record(), 3);
    bundle->setPlayback(playback->record());
    id = keep(bundle);
  }
  for (int i = 0; i < 2; ++i) movers[i]->bindPlayback(ZytOIDRef<>(), 0);
  reopen();
  StorablePtr hold;
  ZytAnimationBundle* back = load<ZytAnimationBundle>(id, hold);
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->getCount(), 2u);
  for (u32 i = 0; i < 2; ++i) {
    ZytOIDRef<> mover;
    u32 offset = 0;
    back->getEntry(i, &mover, &offset);
    EXPECT_TRUE(mover.oid() == moverIds[i]);
    EXPECT_EQ(offset, 3 * i);
  }
  EXPECT_TRUE(back->playback().oid() == playbackId);
}

}  // namespace
