// A stored texture's levels reach the renderer through its cache: the
// first driver texture, then one level per prefetch as the load task
// unpacks it (the pending-load flag and the progressive unpack are the
// cache's), and the range below the first stored level after the device
// let levels go. Level pictures come from ImageMagick.
#include <gtest/gtest.h>

#include <cctype>

#include "../world/image_fixture.h"
#include "draw/objects.h"
#include "hw/hostmem.h"
#include "residency/cachemgr.h"
#include "residency/cachetex.h"
#include "support/allocsweep.h"
#include "utils/result.h"
#include "world/texture.h"
#include "world/world.h"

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

  // Every load queued since the last call, run as the load task would;
  // their requests.
  static std::vector<uintptr_t> runQueuedLoads(ZytTexture* texture) {
    std::vector<uintptr_t> requests;
    {
      hostmem::Scope host;
      for (WorldFake::LoadObject* l : WorldFake::residency().loads)
        if (l) requests.push_back(l->managerOrWord);
    }
    WorldFake::residency().loads.clear();
    for (uintptr_t request : requests) runLoad(texture, request);
    WorldFake::residency().task->clearQueue();
    return requests;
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

// A level load without memory: the frame that asks for level 3 and the
// load of it, with request N refused (once, or from N on). The level is
// not counted as loaded, and once memory is back the frames that follow
// unpack every level whole; every line logged says memory.
TEST_F(TextureLoadTest, ALevelLoadWithoutMemoryIsMadeWholeOnceMemoryIsBack) {
  ZytTexture* texture = pin(new ZytTexture(6));
  ZytBitmap* bitmaps[6] = {};
  for (u32 l : {2u, 3u, 4u, 5u}) {
    bitmaps[l] = squareBitmap(1u << l, "l" + std::to_string(l) + ".png");
    ASSERT_EQ(texture->addMipLevel(l, bitmaps[l]->record()), ZY_OK);
  }
  ASSERT_EQ(texture->setLowestLoadLevel(2), ZY_OK);
  std::vector<std::vector<u32>> pictures(6);
  for (u32 l : {2u, 3u, 4u, 5u}) pictures[l] = magickPixels("l" + std::to_string(l) + ".png");
  ZytWorld::instance()->loadTask();
  WorldFake::LoadTask* task = WorldFake::residency().task;
  ASSERT_NE(task, nullptr);
  TestLogger* errors = captureChannel(Utils::LOG_ERROR);
  const auto frame = [&](TextureCacheState* state) {
    state->touch();
    caches->trim();
    runQueuedLoads(texture);
  };
  bool checkBalance = true;
  const auto scenario = [&](const allocsweep::Run& run) {
    const allocsweep::HeapBalance balance;
    CacheRef<World::CacheTexture> cache;
    {
      allocsweep::Unrefused setUp;
      cache = caches->getTextureCache(texture, 0);
    }
    ASSERT_FALSE(cache.isNull());
    ASSERT_EQ(cache->loadedLevels(), 3u);
    TextureCacheState* state = TextureCacheState::of(cache.get());
    ASSERT_NE(state, nullptr);
    frame(state);
    run.recover();
    EXPECT_EQ(impl->lockedLevels(), 0u);
    for (std::string line : errors->lines) {
      for (char& c : line) c = (char)std::tolower((unsigned char)c);
      EXPECT_TRUE(line.find("memory") != std::string::npos || line.find("failure #0x80000002") != std::string::npos)
          << line;
    }
    errors->lines.clear();
    for (int frames = 0; frames < 12 && (cache->loadedLevels() < 6 || cache->pendingLoad()); ++frames) frame(state);
    caches->trim();
    EXPECT_EQ(cache->loadedLevels(), 6u);
    EXPECT_FALSE(cache->pendingLoad());
    EXPECT_EQ(cache->unpackState(), nullptr);
    DrawTest::RecordingTexture* d = device(cache.get());
    for (u32 l : {2u, 3u, 4u, 5u}) {
      ASSERT_NE(d->level(l), nullptr) << l;
      EXPECT_EQ(pixelsOf(d->level(l)), pictures[l]) << "level " << l;
    }
    EXPECT_TRUE(errors->lines.empty());
    errors->lines.clear();
    cache.release();
    EXPECT_EQ(caches->textureCount(), 0u);
    if (checkBalance) {
      EXPECT_EQ(balance.kept(), 0);
    }
  };
  // Once with memory first: what is made for good on first use.
  {
    const allocsweep::Unrefused warmUp;
    CacheRef<World::CacheTexture> cache = caches->getTextureCache(texture, 0);
    for (int frames = 0; frames < 8; ++frames) frame(TextureCacheState::of(cache.get()));
    Utils::raiseError(ZY_E_OUTOFMEMORY);
  }
  // The log keeps a record of each line on first use: a first pass over
  // the same plan makes them, and its heap balance is not checked.
  checkBalance = false;
  allocsweep::sweep("level load (first pass)", scenario);
  checkBalance = true;
  {
    errors->lines.clear();
  }
  allocsweep::sweep("level load", scenario);
}

// A prefetch whose load finds no memory, over three frames with request N
// refused (once, or from N on): the level is asked for again on each frame
// the texture is drawn, and the failure is told once, not once a frame; a
// frame with memory then queues the load.
TEST_F(TextureLoadTest, APrefetchWhoseLoadFindsNoMemoryIsToldOnceAndAskedForAgain) {
  ZytTexture* texture = pin(new ZytTexture(6));
  for (u32 l : {2u, 3u, 4u, 5u})
    ASSERT_EQ(texture->addMipLevel(l, squareBitmap(1u << l, "l" + std::to_string(l) + ".png")->record()), ZY_OK);
  ASSERT_EQ(texture->setLowestLoadLevel(2), ZY_OK);
  ZytWorld::instance()->loadTask();
  WorldFake::LoadTask* task = WorldFake::residency().task;
  ASSERT_NE(task, nullptr);
  const std::string name = texture->record().name().cStr();
  ASSERT_FALSE(name.empty());
  TestLogger* errors = captureChannel(Utils::LOG_ERROR);
  const std::string told = ": out of memory to load its level 3; asked for again";
  u32 runsTold = 0;
  allocsweep::sweep("prefetch", [&](const allocsweep::Run& run) {
    errors->lines.clear();
    CacheRef<World::CacheTexture> cache;
    {
      allocsweep::Unrefused setUp;
      cache = caches->getTextureCache(texture, 0);
    }
    ASSERT_FALSE(cache.isNull());
    TextureCacheState* state = TextureCacheState::of(cache.get());
    ASSERT_NE(state, nullptr);
    for (int frames = 0; frames < 3; ++frames) {
      state->touch();
      caches->trim();
    }
    run.recover();
    u32 lines = 0;
    for (const std::string& line : errors->lines) {
      const size_t at = line.find(told);
      if (at == std::string::npos) continue;
      ++lines;
      const bool named = line.find("Texture " + name + told) != std::string::npos ||
                         line.find("Texture (name not read: out of memory)" + told) != std::string::npos;
      EXPECT_TRUE(named) << line;
    }
    EXPECT_LE(lines, 1u) << "told once, not once a frame";
    runsTold += lines;
    std::vector<uintptr_t> queued = runQueuedLoads(texture);
    if (queued.empty() && cache->loadedLevels() < 4) {
      // Asked for again with memory.
      caches->trim();
      state->touch();
      caches->trim();
      queued = runQueuedLoads(texture);
      ASSERT_EQ(queued.size(), 1u);
    }
    caches->trim();
    EXPECT_GE(cache->loadedLevels(), 4u);
    errors->lines.clear();
    cache.release();
    EXPECT_EQ(caches->textureCount(), 0u);
  });
  EXPECT_GT(runsTold, 0u) << "a refused load was told";
}

}  // namespace
