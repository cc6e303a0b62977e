// A stored texture's levels reach the renderer through its cache: the
// first driver texture, then one level per prefetch as the load task
// unpacks it (the pending-load flag and the progressive unpack are the
// cache's), and the range below the first stored level after the device
// let levels go. Level pictures come from ImageMagick.
#include <gtest/gtest.h>

#include "../world/image_fixture.h"
#include "draw/objects.h"
#include "residency/cachemgr.h"
#include "residency/cachetex.h"
#include "world/texture.h"

namespace {

class TextureLoadTest : public WorldImageTest {
protected:
  void SetUp() override {
    WorldImageTest::SetUp();
    Residency::installCacheServices();
    caches = new CacheManager(renderer);
  }
  void TearDown() override {
    delete caches;
    WorldImageTest::TearDown();
  }
  static DrawTest::RecordingTexture* device(World::CacheTexture* cache) {
    return static_cast<DrawTest::RecordingTexture*>(
        static_cast<Draw::TextureImpl*>(cache->driverTexture())->deviceTexture());
  }
  // The one load the texture pass queued since the last call: its
  // mip-level request.
  uintptr_t takeRequest() {
    std::vector<WorldFake::LoadObject*> made;
    for (WorldFake::LoadObject* l : WorldFake::residency().loads)
      if (l) made.push_back(l);
    WorldFake::residency().loads.clear();
    EXPECT_EQ(made.size(), 1u);
    return made.empty() ? 0 : made[0]->managerOrWord;
  }
  // What the load task does with a request: unpack level L down to the
  // low level, a row budget at a time.
  static void runLoad(ZytTexture* texture, uintptr_t request) {
    const u32 level = (u32)(request & 0xFF), low = (u32)(request >> 8);
    for (int calls = 0; calls < 100 && texture->unpackLevels(level, low, ZytTexture::rowBudget(level)) == 1; ++calls) {
    }
  }

  CacheManager* caches = nullptr;
};

TEST_F(TextureLoadTest, LevelsArriveOnePrefetchAtATimeThroughTheLoadTask) {
  ZytTexture* texture = pin(new ZytTexture(6));
  for (u32 l : {2u, 3u, 4u, 5u})
    ASSERT_EQ(texture->addMipLevel(l, squareBitmap(1u << l, "l" + std::to_string(l) + ".png")->record()), ZY_OK);
  ASSERT_EQ(texture->setLowestLoadLevel(2), ZY_OK);
  CacheRef<World::CacheTexture> cache = caches->getTextureCache(texture, 0);
  ASSERT_FALSE(cache.isNull());
  ASSERT_NE(cache.get(), caches->defaultTextureCache());
  TextureCacheState* state = TextureCacheState::of(cache.get());
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(caches->firstTexture(), state);
  EXPECT_EQ(cache->loadedLevels(), 3u);
  EXPECT_EQ(cache->wantedLevels(), 6u);
  DrawTest::RecordingTexture* d = device(cache.get());

  // Drawn: one more level asked for, its data loaded at the lowest priority.
  state->touch();
  caches->trim();
  const uintptr_t third = takeRequest();
  EXPECT_EQ(third, 0x303u);
  EXPECT_TRUE(cache->pendingLoad());
  runLoad(texture, third);
  EXPECT_FALSE(cache->pendingLoad());
  ASSERT_NE(d->level(3), nullptr);
  EXPECT_EQ(pixelsOf(d->level(3)), magickPixels("l3.png"));
  // The next frame sees the level; drawn again, the next one comes.
  state->touch();
  caches->trim();
  EXPECT_EQ(cache->loadedLevels(), 4u);
  state->touch();
  caches->trim();
  const uintptr_t fourth = takeRequest();
  EXPECT_EQ(fourth, 0x404u);

  // A level of 32 rows in steps: the unpack waits in the cache between
  // the load task's steps.
  runLoad(texture, fourth);
  state->touch();
  caches->trim();
  state->touch();
  caches->trim();
  const uintptr_t fifth = takeRequest();
  EXPECT_EQ(fifth, 0x505u);
  EXPECT_EQ(texture->unpackLevels(5, 5, 16), 1);
  EXPECT_NE(cache->unpackState(), nullptr);
  EXPECT_TRUE(cache->pendingLoad());
  while (texture->unpackLevels(5, 5, 16) == 1) {
  }
  EXPECT_EQ(cache->unpackState(), nullptr);
  EXPECT_FALSE(cache->pendingLoad());
  EXPECT_EQ(pixelsOf(d->level(5)), magickPixels("l5.png"));
  caches->trim();
  EXPECT_EQ(cache->loadedLevels(), 6u);
  state->touch();
  caches->trim();
  EXPECT_TRUE(WorldFake::residency().loads.empty()) << "complete";

  // The device let all but one level go: the range up to the first stored
  // level is asked for at once, decoded from it and halved below it.
  d->setLevelCount(1);
  caches->trim();
  EXPECT_EQ(cache->loadedLevels(), 1u);
  DrawTest::callLog().clear();
  state->touch();
  caches->trim();
  EXPECT_EQ(DrawTest::callLog().filtered({"requestLevels"}), (std::vector<std::string>{"requestLevels 2"}));
  const uintptr_t range = takeRequest();
  EXPECT_EQ(range, 0x102u);
  runLoad(texture, range);
  EXPECT_EQ(pixelsOf(d->level(2)), magickPixels("l2.png"));
  ASSERT_NE(d->level(1), nullptr);
  cache.release();
  EXPECT_EQ(texture->cache(), nullptr);
  EXPECT_EQ(caches->textureCount(), 0u);
}

}  // namespace
