// Texture caches and the manager's per-frame texture pass: the levels a
// prefetch asks for and the load it queues, the pass in the tree's order
// with one refusal a frame, priorities of drawn and idle textures, the
// refresh of replaced levels, and the default white texture.
#include <gtest/gtest.h>

#include <algorithm>

#include "../draw/recording_device.h"
#include "cache_fixture.h"
#include "draw/objects.h"

namespace {

using namespace CacheTest;

class TextureCacheTest : public CacheFixture {
protected:
  void TearDown() override {
    caches.clear();
    CacheFixture::TearDown();
    for (ScriptedTexture* t : drivers) Utils::releaseObject(t);
  }
  // A texture with a scripted renderer texture, its cache made through the
  // manager and kept by the test.
  TestTexture* texture(const std::string& name, u32 loaded, u32 wanted, s32 firstStored = 0) {
    TestTexture* t = keep(new TestTexture());
    ScriptedTexture* d = Utils::retainObject(new ScriptedTexture(name, loaded));
    drivers.push_back(d);
    t->driver = d;
    t->loaded = loaded;
    t->wanted = wanted;
    t->firstStored = firstStored;
    caches.push_back(manager->getTextureCache(t, 0));
    return t;
  }
  TextureCacheState* state(ZytTextureEffect* t) { return TextureCacheState::of(t->cache()); }
  ScriptedTexture* driverOf(ZytTextureEffect* t) { return static_cast<ScriptedTexture*>(t->cache()->driverTexture()); }
  static std::vector<std::string> calls(const std::string& what) {
    std::vector<std::string> out;
    for (const std::string& c : textureCalls())
      if (c.find(what) != std::string::npos) out.push_back(c);
    return out;
  }

  std::vector<CacheRef<World::CacheTexture>> caches;
  std::vector<ScriptedTexture*> drivers;
};

// The count of levels asked for and the mip-level request the load
// carries: (loaded << 8) | L, L the first stored level for a range, else
// the loaded count itself.
TEST_F(TextureCacheTest, APrefetchAsksForTheMissingLevelsAndQueuesOneLoad) {
  struct Case {
    u32 loaded, wanted;
    s32 firstStored;
    u32 count;
    uintptr_t request;
  };
  const Case cases[] = {
      {2, 8, 5, 4, 0x205},  // three levels short of the first stored one
      {3, 8, 0, 1, 0x303},  // one level short
      {3, 8, 3, 1, 0x303},  // at the first stored level
      {1, 8, 2, 2, 0x102},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.firstStored);
    textureCalls().clear();
    WorldFake::residency().loads.clear();
    TestTexture* t = texture("t", c.loaded, c.wanted, c.firstStored);
    state(t)->touch();
    manager->trim();
    EXPECT_EQ(calls("requestLevels"), (std::vector<std::string>{"t requestLevels " + std::to_string(c.count)}));
    const std::vector<WorldFake::LoadObject*> made = loads();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0]->object, t->record());
    EXPECT_EQ(made[0]->managerOrWord, c.request);
    EXPECT_EQ(made[0]->priority(), 9u) << "queued as a texture load";
    EXPECT_EQ(made[0]->owner, nullptr);
    EXPECT_EQ(made[0]->flags(), 0u);
    EXPECT_TRUE(t->cache()->pendingLoad());
    // Pending: drawn again, nothing more is asked until the unpack ends.
    state(t)->touch();
    manager->trim();
    EXPECT_EQ(calls("requestLevels").size(), 1u);
    t->cache()->setPendingLoad(false);
    state(t)->touch();
    manager->trim();
    EXPECT_EQ(calls("requestLevels").size(), 2u);
  }
}

TEST_F(TextureCacheTest, OnlyCompleteOrRefusedTexturesQueueNothing) {
  TestTexture* complete = texture("complete", 4, 4);
  TestTexture* refused = texture("refused", 1, 4);
  TestTexture* nothing = texture("nothing", 1, 4);
  driverOf(refused)->answers = {1};
  driverOf(nothing)->answers = {2};
  for (TestTexture* t : {complete, refused, nothing}) state(t)->touch();
  manager->trim();
  EXPECT_TRUE(loads().empty());
  EXPECT_TRUE(calls("complete requestLevels").empty());
  EXPECT_FALSE(refused->cache()->pendingLoad());
  EXPECT_FALSE(nothing->cache()->pendingLoad());
}

// Most loaded levels first, then fewest wanted, then the higher address;
// the first refusal stops the prefetches of the frame.
TEST_F(TextureCacheTest, ThePassRunsInTreeOrderAndStopsAtTheFirstRefusal) {
  struct Spec {
    const char* name;
    u32 loaded, wanted;
  };
  const Spec specs[] = {{"a", 2, 8}, {"b", 3, 8}, {"c", 2, 5}, {"d", 2, 5}, {"e", 3, 6}, {"f", 1, 4}};
  std::vector<TestTexture*> made;
  for (const Spec& s : specs) made.push_back(texture(s.name, s.loaded, s.wanted));
  ASSERT_EQ(manager->textureCount(), 6u);
  // The expected order, from the rule.
  std::vector<size_t> order = {0, 1, 2, 3, 4, 5};
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    if (specs[x].loaded != specs[y].loaded) return specs[x].loaded > specs[y].loaded;
    if (specs[x].wanted != specs[y].wanted) return specs[x].wanted < specs[y].wanted;
    return (uintptr_t)made[x]->cache() > (uintptr_t)made[y]->cache();
  });
  std::vector<std::string> expected;
  for (size_t i : order) expected.push_back(std::string(specs[i].name) + " requestLevels 1");
  for (TestTexture* t : made) state(t)->touch();
  manager->trim();
  EXPECT_EQ(calls("requestLevels"), expected);

  // Next frame: the fourth in order refuses; the rest wait.
  for (TestTexture* t : made) t->cache()->setPendingLoad(false);
  driverOf(made[order[3]])->answers = {1};
  textureCalls().clear();
  for (TestTexture* t : made) state(t)->touch();
  manager->trim();
  expected.resize(4);
  EXPECT_EQ(calls("requestLevels"), expected);
  // Only textures drawn in the frame ask: the last in order now.
  textureCalls().clear();
  state(made[order[5]])->touch();
  manager->trim();
  EXPECT_EQ(calls("requestLevels"), (std::vector<std::string>{std::string(specs[order[5]].name) + " requestLevels 1"}));
}

// A texture whose renderer texture gained levels moves to its new place.
TEST_F(TextureCacheTest, ALevelCountChangeMovesTheTextureInTheTree) {
  TestTexture* low = texture("low", 1, 8);
  TestTexture* high = texture("high", 3, 8);
  EXPECT_EQ(manager->firstTexture(), state(high));
  driverOf(low)->levels = 5;
  for (TestTexture* t : {low, high}) state(t)->touch();
  manager->trim();
  EXPECT_EQ(low->cache()->loadedLevels(), 5u);
  EXPECT_EQ(manager->firstTexture(), state(low));
  EXPECT_EQ(manager->nextTexture(state(low)), state(high));
  // The pass went on after the last texture that kept its place: the
  // moved one, now in front of it, waits for the next frame.
  EXPECT_EQ(calls("requestLevels"), (std::vector<std::string>{"high requestLevels 1"}));
}

TEST_F(TextureCacheTest, APriorityIsDroppedAfterFiftyOneIdleFramesNotFifty) {
  TestTexture* idle = texture("idle", 4, 4);
  TestTexture* drawn = texture("drawn", 4, 4);
  state(idle)->touch();
  state(drawn)->touch();
  EXPECT_EQ(calls("setPriority"), (std::vector<std::string>{"idle setPriority 1", "drawn setPriority 1"}));
  // Touched in frame 0; frames 1 to 50 leave it alone.
  for (int frame = 0; frame <= 50; ++frame) {
    manager->trim();
    state(drawn)->touch();
  }
  EXPECT_EQ(driverOf(idle)->priority, 1u);
  manager->trim();  // frame 51
  EXPECT_EQ(driverOf(idle)->priority, 0u);
  EXPECT_EQ(driverOf(drawn)->priority, 1u);
  EXPECT_EQ(calls("drawn setPriority").size(), 1u) << "drawn every frame: raised once";
  state(idle)->touch();
  EXPECT_EQ(driverOf(idle)->priority, 1u);
}

TEST_F(TextureCacheTest, ASecondTouchInAFrameChangesNothing) {
  TestTexture* t = texture("t", 2, 2);
  t->changed = true;
  const u32 before = manager->texturesTouched();
  state(t)->touch();
  t->changed = true;
  state(t)->touch();
  EXPECT_EQ(manager->texturesTouched(), before + 1);
  EXPECT_EQ(calls("setPriority").size(), 1u);
  // The replaced levels were unpacked once, from the loaded count down to 1.
  EXPECT_EQ(t->refreshes, (std::vector<std::pair<u32, u32>>{{2, 1}}));
  EXPECT_TRUE(t->changed) << "the second touch did not look";
  manager->trim();
  state(t)->touch();
  EXPECT_FALSE(t->changed);
  EXPECT_EQ(t->refreshes.size(), 2u);
}

TEST_F(TextureCacheTest, TexturesWithoutACacheDrawWhite) {
  TestTexture* none = keep(new TestTexture());
  EXPECT_EQ(manager->getTextureCache(none, 1).get(), manager->defaultTextureCache());
  EXPECT_EQ(none->made, 1u);
  EXPECT_EQ(none->madeFlags, 1u) << "the channel";
  EXPECT_EQ(manager->getTextureCache(ZytOIDRef<>(), 0).get(), manager->defaultTextureCache());
  // A cache made once is answered again.
  TestTexture* t = texture("t", 1, 1);
  EXPECT_EQ(manager->getTextureCache(t->record(), 0).get(), t->cache());
  EXPECT_EQ(t->made, 1u);
}

// The last reference takes the cache out of the tree and off the texture.
TEST_F(TextureCacheTest, ACacheLeavesTheTreeAndItsTextureWhenReleased) {
  TestTexture* a = texture("a", 1, 2);
  TestTexture* b = texture("b", 2, 2);
  ASSERT_EQ(manager->textureCount(), 2u);
  caches[0].release();
  EXPECT_EQ(a->cache(), nullptr);
  EXPECT_EQ(manager->textureCount(), 1u);
  EXPECT_EQ(manager->firstTexture(), state(b));
}

// The default texture lost its level (texture memory was reclaimed): the
// next trim asks for one level and paints it white again.
TEST_F(TextureCacheTest, TheDefaultTextureIsPaintedWhiteAgain) {
  Draw::TextureImpl* white = static_cast<Draw::TextureImpl*>(manager->defaultTextureCache()->driverTexture());
  ASSERT_NE(white, nullptr);
  auto* device = static_cast<DrawTest::RecordingTexture*>(white->deviceTexture());
  ASSERT_NE(device->level(0), nullptr);
  const Image::Pixmap* level = device->level(0);
  EXPECT_EQ(level->format()->getPixel(0, 0, level), 0xFFFFFFFFu);
  manager->trim();
  EXPECT_EQ(DrawTest::callLog().count("requestLevels"), 0u) << "nothing lost";
  device->setLevelCount(0);
  DrawTest::callLog().clear();
  manager->trim();
  EXPECT_EQ(DrawTest::callLog().filtered({"requestLevels", "lockLevel", "commitLevel"}),
            (std::vector<std::string>{"requestLevels 1", "lockLevel 0", "commitLevel 0"}));
  ASSERT_NE(device->level(0), nullptr);
  level = device->level(0);
  EXPECT_EQ(level->format()->getPixel(0, 0, level), 0xFFFFFFFFu);
}

}  // namespace
