// Textures on the real renderer over the recording display driver: mip
// chains unpacked a level at a time, lowest first, large levels in
// row-budgeted steps, the levels below the first stored one derived by
// halving (checked against ImageMagick's -scale 50%), levels the driver
// refuses, a mip chain that changes under an unpack, the format rules,
// the references that keep resident levels alive, replaced levels, and
// texture-coordinate transforms driven by playbacks.
#include <gtest/gtest.h>

#include <cmath>

#include "draw/objects.h"
#include "image/format.h"
#include "image/pixmap.h"
#include "image_fixture.h"
#include "maths/matrix.h"
#include "support/allocsweep.h"
#include "world/texture.h"

namespace {

using DrawTest::callLog;
using DrawTest::deviceConfig;

// A playback the store can hold: the stand-in with a record of its own.
class StoredPlayback : public ZytStorable<StoredPlayback>, public WorldFake::Playback {};

class TextureTest : public WorldImageTest {
protected:
  void TearDown() override {
    Utils::Log* log = Utils::Log::global();
    log->setCategoryEnabled(log->categoryIndex("textures"), false);
    WorldImageTest::TearDown();
  }

  // The recording device's texture behind a cache.
  static DrawTest::RecordingTexture* device(World::CacheTexture* cache) {
    Draw::TextureImpl* driver = static_cast<Draw::TextureImpl*>(cache->driverTexture());
    return static_cast<DrawTest::RecordingTexture*>(driver->deviceTexture());
  }
  // A cache of its own over a new driver texture of `levels` levels.
  CacheRef<World::CacheTexture> cacheFor(ZytTexture* texture, u32 levels, u32 loaded) {
    Draw::Texture* driver = Utils::retainObject(renderer->createTexture(levels, Image::getFormat(5), 0));
    CacheRef<World::CacheTexture> ref(
        World::CacheTexture::create(driver, true, manager, texture, loaded, texture->levelCount()));
    Utils::releaseObject(driver);
    return ref;
  }
  // The driver calls that take and give back levels, in order.
  static std::vector<std::string> levelCalls() { return callLog().filtered({"lockLevel", "commitLevel"}); }
  static std::vector<std::string> commits(u32 from, u32 to) {
    std::vector<std::string> out;
    for (u32 u = from; u <= to; ++u) out.push_back("commitLevel " + std::to_string(u));
    return out;
  }
  // The "textures" trace lines, from now on.
  TestLogger* traceTextures() {
    Utils::Log* log = Utils::Log::global();
    const int category = log->categoryIndex("textures");
    log->setCategoryEnabled(category, true);
    log->setCategoryLevel(category, 5);
    return captureChannel(Utils::LOG_DEBUG);
  }
  // ImageMagick's -scale 50% of a picture.
  std::vector<u32> magickHalf(const Image::Pixmap* level, const std::string& name) {
    std::vector<unsigned char> rgba;
    for (u32 c : pixelsOf(level))
      for (int s : {16, 8, 0, 24}) rgba.push_back((unsigned char)(c >> s));
    ImageTest::writeFile(work + "/" + name + ".rgba", rgba);
    const std::string size = std::to_string(level->width()) + "x" + std::to_string(level->height());
    EXPECT_TRUE(shell("convert -size " + size + " -depth 8 rgba:" + name + ".rgba -scale 50% " + name + ".png"));
    return magickPixels(name + ".png");
  }
  // Every level below `top` of the device is the 2 x 2 average of the one
  // above, within one unit.
  void expectHalvings(DrawTest::RecordingTexture* d, u32 top, u32 bottom = 0) {
    for (u32 k = top; k-- > bottom;) {
      SCOPED_TRACE(testing::Message() << "level " << k);
      ASSERT_NE(d->level(k), nullptr);
      EXPECT_LE(channelDistance(pixelsOf(d->level(k)), magickHalf(d->level(k + 1), "half" + std::to_string(k))), 1);
    }
  }
};

TEST_F(TextureTest, NineLevelsWithOnlyTheTopStoredAreDerivedFromOneDecode) {
  ZytTexture* texture = pin(new ZytTexture(9));
  ASSERT_EQ(texture->addMipLevel(8, squareBitmap(256, "l8.png")->record()), ZY_OK);
  EXPECT_EQ(texture->format(), Image::FORMAT_8888);
  EXPECT_EQ(texture->firstStoredLevel(), 8);
  EXPECT_EQ(texture->lowestLoadLevel(), 8);
  EXPECT_TRUE(texture->levelsChanged() == false);
  callLog().clear();
  const CacheRef<World::CacheTexture> cache = texture->createDriverTexture(manager, 0);
  ASSERT_FALSE(cache.isNull());
  EXPECT_EQ(texture->cache(), cache.get());
  EXPECT_EQ(cache->effect(), texture);
  EXPECT_EQ(cache->loadedLevels(), 9u);
  EXPECT_EQ(cache->wantedLevels(), 9u);
  EXPECT_TRUE(static_cast<WorldFake::TextureCache*>(cache.get())->hasAlpha);
  std::vector<std::string> expected;
  for (int l = 8; l >= 0; --l) expected.push_back("lockLevel " + std::to_string(l));
  for (const std::string& c : commits(0, 8)) expected.push_back(c);
  EXPECT_EQ(levelCalls(), expected);
  DrawTest::RecordingTexture* d = device(cache.get());
  EXPECT_EQ(pixelsOf(d->level(8)), magickPixels("l8.png"));
  expectHalvings(d, 8);
  EXPECT_FALSE(cache->pendingLoad());
  EXPECT_EQ(cache->unpackState(), nullptr);
  EXPECT_FALSE(texture->levelsChanged());
}

TEST_F(TextureTest, ALowestLoadLevelAboveTheFirstStoredLoadsEachLevelUpToIt) {
  ZytTexture* texture = pin(new ZytTexture(9));
  for (u32 l : {3u, 4u, 5u})
    ASSERT_EQ(texture->addMipLevel(l, squareBitmap(1u << l, "l" + std::to_string(l) + ".png")->record()), ZY_OK);
  EXPECT_EQ(texture->setLowestLoadLevel(6), ZY_E_INVALIDARG);
  ASSERT_EQ(texture->setLowestLoadLevel(5), ZY_OK);
  EXPECT_EQ(texture->firstStoredLevel(), 3);
  EXPECT_EQ(texture->lowestLoadLevel(), 5);

  WorldFake::LoadObject load(1, 9, nullptr, texture->record(), 0, 0);
  EXPECT_EQ(texture->queueDependencies(&load), 1);
  ASSERT_EQ(load.dependencies.size(), 3u);
  for (u32 i = 0; i < 3; ++i) EXPECT_EQ(load.dependencies[i], texture->getLevel(3 + i));

  callLog().clear();
  const CacheRef<World::CacheTexture> cache = texture->createDriverTexture(manager, 0);
  ASSERT_FALSE(cache.isNull());
  EXPECT_EQ(cache->loadedLevels(), 6u);
  const std::vector<std::string> expected = {"lockLevel 3",   "lockLevel 2",   "lockLevel 1",   "lockLevel 0",
                                             "commitLevel 0", "commitLevel 1", "commitLevel 2", "commitLevel 3",
                                             "lockLevel 4",   "commitLevel 4", "lockLevel 5",   "commitLevel 5"};
  EXPECT_EQ(levelCalls(), expected);
  DrawTest::RecordingTexture* d = device(cache.get());
  for (u32 l : {3u, 4u, 5u}) EXPECT_EQ(pixelsOf(d->level(l)), magickPixels("l" + std::to_string(l) + ".png")) << l;
  expectHalvings(d, 3);
}

TEST_F(TextureTest, RowBudget) {
  const std::pair<u32, u32> cases[] = {{0, 0}, {6, 0}, {7, 128}, {8, 64}, {9, 32}, {10, 16}, {13, 2}, {14, 1}};
  for (const auto& c : cases) EXPECT_EQ(ZytTexture::rowBudget(c.first), c.second) << c.first;
}

TEST_F(TextureTest, LevelNineUnpacksInSixteenCallsOfThirtyTwoRows) {
  ZytTexture* texture = pin(new ZytTexture(10));
  ASSERT_EQ(texture->addMipLevel(9, squareBitmap(512, "l9.png")->record()), ZY_OK);
  const CacheRef<World::CacheTexture> cache = cacheFor(texture, 10, 9);
  cache->setPendingLoad(true);
  TestLogger* trace = traceTextures();
  callLog().clear();
  for (int call = 1; call <= 15; ++call) {
    ASSERT_EQ(texture->unpackLevels(9, 9, ZytTexture::rowBudget(9)), 1) << call;
    EXPECT_TRUE(cache->pendingLoad());
    ASSERT_NE(cache->unpackState(), nullptr);
  }
  EXPECT_EQ(texture->unpackLevels(9, 9, ZytTexture::rowBudget(9)), 0);
  EXPECT_EQ(trace->countOf("Continuing load"), 15u);
  EXPECT_EQ(trace->countOf("Unpacking level into driver, more to come"), 15u);
  EXPECT_EQ(trace->countOf("Unpacking level into driver, complete"), 1u);
  EXPECT_EQ(levelCalls(), (std::vector<std::string>{"lockLevel 9", "commitLevel 9"}));
  EXPECT_FALSE(cache->pendingLoad());
  EXPECT_EQ(cache->unpackState(), nullptr);
  EXPECT_EQ(pixelsOf(device(cache.get())->level(9)), magickPixels("l9.png"));
}

TEST_F(TextureTest, LevelsTheDriverRefuses) {
  const struct {
    const char* name;
    int missing;
    u32 bottom;
    std::vector<std::string> commits;
    u32 firstDerived;  // the highest derived level the driver holds
    const char* trace;
  } cases[] = {
      {"all taken", -1, 0, commits(0, 8), 8, "Unpacking level into driver, complete"},
      // The top level into memory, reduced into the next.
      {"top refused", 8, 0, commits(0, 7), 7, "Driver didn't want level, unpacking into memory"},
      // The first refusal after a level was taken ends the derivation;
      // the range's low end is the refused level.
      {"bottom refused", -1, 3, commits(2, 8), 8, "Driver rejected level, stop unpacking"},
  };
  const ZytOIDRef<> top = squareBitmap(256, "l8.png")->record();
  const std::vector<u32> picture = magickPixels("l8.png");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deviceConfig().missingLevel = c.missing;
    deviceConfig().bottomLevel = c.bottom;
    ZytTexture* texture = pin(new ZytTexture(9));
    ASSERT_EQ(texture->addMipLevel(8, top), ZY_OK);
    TestLogger* trace = traceTextures();
    callLog().clear();
    const CacheRef<World::CacheTexture> cache = texture->createDriverTexture(manager, 0);
    ASSERT_FALSE(cache.isNull());
    const std::vector<std::string> calls = callLog().filtered({"commitLevel"});
    EXPECT_EQ(calls, c.commits);
    EXPECT_TRUE(trace->saw(c.trace));
    DrawTest::RecordingTexture* d = device(cache.get());
    if (c.missing == 8) {
      // The refused level's picture halved by ImageMagick.
      Image::Pixmap* whole = live<ZytBitmap>(top)->decodeInto();
      EXPECT_LE(channelDistance(pixelsOf(d->level(7)), magickHalf(whole, "top")), 1);
      Utils::releaseObject(whole);
    } else {
      EXPECT_EQ(pixelsOf(d->level(8)), picture);
    }
    expectHalvings(d, c.firstDerived, c.bottom);
  }
}

TEST_F(TextureTest, AMipChainThatChangesAbandonsTheUnpack) {
  ZytTexture* texture = pin(new ZytTexture(10));
  ASSERT_EQ(texture->addMipLevel(9, squareBitmap(512, "l9.png")->record()), ZY_OK);
  const CacheRef<World::CacheTexture> cache = cacheFor(texture, 10, 9);
  TestLogger* trace = traceTextures();
  cache->setPendingLoad(true);
  ASSERT_EQ(texture->unpackLevels(9, 9, 32), 1);
  callLog().clear();
  device(cache.get())->setLevelCount(12);
  EXPECT_EQ(texture->unpackLevels(9, 9, 32), 0);
  EXPECT_TRUE(trace->saw("Aborting load: driver mip chain changed."));
  // The handed-out level goes back to the driver; nothing else is taken.
  EXPECT_EQ(levelCalls(), (std::vector<std::string>{"commitLevel 9"}));
  EXPECT_EQ(cache->unpackState(), nullptr);
  EXPECT_FALSE(cache->pendingLoad());

  // A fresh start runs to its end; a level past the driver's chain, or an
  // abort half-way, leaves nothing pending.
  while (texture->unpackLevels(9, 9, 32) == 1) {
  }
  EXPECT_EQ(cache->unpackState(), nullptr);
  cache->setPendingLoad(true);
  EXPECT_EQ(texture->unpackLevels(13, 13, 1), 0);
  EXPECT_FALSE(cache->pendingLoad());
  ASSERT_EQ(texture->unpackLevels(9, 9, 32), 1);
  callLog().clear();
  texture->abortUnpack();
  EXPECT_EQ(levelCalls(), (std::vector<std::string>{"commitLevel 9"}));
  EXPECT_EQ(cache->unpackState(), nullptr);
}

TEST_F(TextureTest, ALowerLevelOfAnotherFormatIsRefusedAndChangesNothing) {
  ZytTexture* texture = pin(new ZytTexture(4));
  ASSERT_EQ(texture->addMipLevel(3, squareBitmap(8, "a.png")->record()), ZY_OK);
  const CacheRef<World::CacheTexture> cache = cacheFor(texture, 4, 4);
  texture->setLevelsChanged(false);
  ASSERT_TRUE(store->intern(texture->record(), volume));
  store->flushAll();
  ASSERT_FALSE(texture->record()->isModifiedFlag());
  TestLogger* errors = captureChannel(Utils::LOG_ERROR);
  EXPECT_EQ(texture->addMipLevel(2, squareBitmap(4, "b.png", "PNG24:")->record()), ZY_E_INVALIDARG);
  EXPECT_TRUE(errors->saw("Lower mip level does not match top mip level's format"));
  EXPECT_TRUE(texture->getLevel(2).isNull());
  EXPECT_FALSE(texture->record()->isModifiedFlag());
  EXPECT_FALSE(texture->levelsChanged());
  // A level of the same format is kept and marks the change.
  ASSERT_EQ(texture->addMipLevel(2, squareBitmap(4, "c.png")->record()), ZY_OK);
  EXPECT_FALSE(texture->getLevel(2).isNull());
  EXPECT_TRUE(texture->record()->isModifiedFlag());
  EXPECT_TRUE(texture->levelsChanged());
  // Not a bitmap, or past the chain: refused.
  EXPECT_EQ(texture->addMipLevel(1, texture->record()), ZY_E_INVALIDARG);
  EXPECT_EQ(texture->addMipLevel(4, texture->getLevel(2)), ZY_E_INVALIDARG);

  // Set before the top level, a lower level is not checked.
  ZytTexture* early = pin(new ZytTexture(4));
  EXPECT_EQ(early->addMipLevel(2, squareBitmap(4, "d.png", "PNG24:")->record()), ZY_OK);
  EXPECT_EQ(early->addMipLevel(3, squareBitmap(8, "e.png")->record()), ZY_OK);
  EXPECT_EQ(early->format(), Image::FORMAT_8888);
}

TEST_F(TextureTest, TheFormatComesFromAStoredLevelWhenTheTopIsUnsetOrAPalette) {
  const struct {
    const char* name;
    u32 level;  // of a texture of 9
    const char* make;
    const char* format;
    bool alpha;
  } cases[] = {
      {"8888 below an unset top", 3, "-size 8x8 xc:red", "PNG32:", true},
      {"888 below an unset top", 3, "-size 8x8 xc:red", "PNG24:", false},
      {"palette with a clear entry", 8, "-size 256x256 xc:red -fill blue -draw 'point 1,1' -transparent red", "PNG8:",
       true},
      {"opaque palette", 8, "-size 256x256 xc:red -fill blue -draw 'point 1,1'", "PNG8:", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "f" + std::to_string(n++) + ".png";
    ZytBitmap* bitmap = storeBitmap(convert(c.make, c.format + name), "image/png", name);
    ZytTexture* texture = pin(new ZytTexture(9));
    ASSERT_EQ(texture->addMipLevel(c.level, bitmap->record()), ZY_OK);
    EXPECT_EQ(texture->hasAlpha(), c.alpha);
    const CacheRef<World::CacheTexture> cache = texture->createDriverTexture(manager, 0);
    ASSERT_FALSE(cache.isNull());
    EXPECT_EQ(static_cast<WorldFake::TextureCache*>(cache.get())->hasAlpha, c.alpha);
    EXPECT_EQ(static_cast<Draw::TextureImpl*>(cache->driverTexture())->hasAlpha(), c.alpha ? 1 : 0);
    EXPECT_EQ(pixelsOf(device(cache.get())->level(c.level)), magickPixels(name));
  }
}

TEST_F(TextureTest, AnImageOfAnotherSizeIsNotTheLevels) {
  const struct {
    const char* name;
    u32 imageSide;
    u32 sideShift;  // the driver's level 5 is 32 << shift on a side
    int missing;     // a level the driver refuses
  } cases[] = {{"large", 64, 0, -1}, {"small", 32, 1, -1}, {"large, level refused", 64, 0, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    deviceConfig().levelSideShift = c.sideShift;
    deviceConfig().missingLevel = c.missing;
    ZytTexture* texture = pin(new ZytTexture(9));
    const std::string file = "size" + std::to_string(&c - cases) + ".png";
    ASSERT_EQ(texture->addMipLevel(5, squareBitmap(c.imageSide, file)->record()), ZY_OK);
    const CacheRef<World::CacheTexture> cache = cacheFor(texture, 9, 6);
    // The driver's levels 5 and 4 (the one it holds of them) as they were.
    Image::Pixmap* level = device(cache.get())->level(c.missing == 5 ? 4 : 5);
    for (u32 y = 0; y < level->height(); ++y)
      for (u32 x = 0; x < level->width(); ++x) level->format()->setPixel((int)x, (int)y, 0x12345678, level);
    const std::vector<u32> before = pixelsOf(level);
    callLog().clear();
    cache->setPendingLoad(true);
    EXPECT_EQ(texture->unpackLevels(5, 0, 0), 0);
    EXPECT_FALSE(cache->pendingLoad());
    EXPECT_EQ(cache->unpackState(), nullptr);
    EXPECT_EQ(pixelsOf(level), before);
    EXPECT_EQ(callLog().count("commitLevel 4"), 0u);
  }
}

TEST_F(TextureTest, ALevelThatFailsToDecodeIsAbandoned) {
  const std::vector<unsigned char> png = convert("-seed 5 -size 64x64 plasma:", "PNG32:whole.png");
  ZytBitmap* half =
      storeBitmap(std::vector<unsigned char>(png.begin(), png.begin() + png.size() / 2), "image/png", "half");
  ZytTexture* texture = pin(new ZytTexture(7));
  ASSERT_EQ(texture->addMipLevel(6, half->record()), ZY_OK);
  callLog().clear();
  const CacheRef<World::CacheTexture> cache = texture->createDriverTexture(manager, 0);
  ASSERT_FALSE(cache.isNull());
  // The handed-out level goes back; nothing is derived from it.
  EXPECT_EQ(levelCalls(), (std::vector<std::string>{"lockLevel 6", "commitLevel 6"}));
  EXPECT_EQ(cache->unpackState(), nullptr);
}

// A top level whose image is not read for want of memory fixes no format:
// with each request refused in turn the level is added with the image's
// format, or the answer is out of memory with the texture as it was (never
// a level kept with format 0, which no lower level or written level could
// match again).
TEST_F(TextureTest, ATopLevelNotReadForWantOfMemoryFixesNoFormat) {
  ZytBitmap* bitmap = squareBitmap(8, "oom.png");
  ZytTexture* warm = pin(new ZytTexture(4));
  ASSERT_EQ(warm->addMipLevel(3, bitmap->record()), ZY_OK);
  allocsweep::sweep("texture level", [&](const allocsweep::Run& run) {
    ZytTexture* texture;
    bool modified;
    {
      allocsweep::Unrefused setUp;
      texture = pin(new ZytTexture(4));
      texture->setModified(false);
      modified = texture->record()->isModifiedFlag();
    }
    const ZyResult r = texture->addMipLevel(3, bitmap->record());
    run.recover();
    if (r == ZY_OK) {
      EXPECT_EQ(texture->format(), Image::FORMAT_8888);
      EXPECT_FALSE(texture->getLevel(3).isNull());
    } else {
      EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
      EXPECT_EQ(texture->format(), 0);
      EXPECT_TRUE(texture->getLevel(3).isNull());
      EXPECT_EQ(texture->record()->isModifiedFlag(), modified);
      ASSERT_EQ(texture->addMipLevel(3, bitmap->record()), ZY_OK);
      EXPECT_EQ(texture->format(), Image::FORMAT_8888);
    }
  });
}

// A driver texture made with each request refused in turn: no cache at all
// (the texture without one, nothing kept), made whole once memory is back,
// or a cache over a driver texture that holds every level whole. A level
// unpacked into a cache with each request refused is whole, or is made
// whole by the next unpack with memory; no level is left handed out.
TEST_F(TextureTest, ADriverTextureWithoutMemoryIsMadeWholeOrNotAtAll) {
  ZytBitmap* bitmap = squareBitmap(8, "driver.png");
  const std::vector<u32> picture = magickPixels("driver.png");
  // The chain as it is derived, its halvings checked against ImageMagick.
  std::vector<std::vector<u32>> chain;
  {
    ZytTexture* texture = pin(new ZytTexture(4));
    ASSERT_EQ(texture->addMipLevel(3, bitmap->record()), ZY_OK);
    const CacheRef<World::CacheTexture> cache = texture->createDriverTexture(manager, 0);
    ASSERT_FALSE(cache.isNull());
    DrawTest::RecordingTexture* d = device(cache.get());
    ASSERT_EQ(pixelsOf(d->level(3)), picture);
    expectHalvings(d, 3);
    for (u32 l = 0; l < 4; ++l) chain.push_back(pixelsOf(d->level(l)));
  }
  // Made for good on first use: the thread's last error, the log's record
  // of a line and the categories of the lines.
  for (const char* category : {"image", "render", "world"}) Utils::Log::global()->categoryIndex(category);
  {
    allocsweep::Failing failing(1, false);
    Utils::releaseObject(bitmap->openDecoder());
  }
  const auto expectWhole = [&](World::CacheTexture* cache) {
    DrawTest::RecordingTexture* d = device(cache);
    ASSERT_NE(d, nullptr);
    for (u32 l = 0; l < 4; ++l) {
      ASSERT_NE(d->level(l), nullptr) << l;
      EXPECT_EQ(pixelsOf(d->level(l)), chain[l]) << "level " << l;
    }
    EXPECT_EQ(cache->unpackState(), nullptr);
    EXPECT_FALSE(cache->pendingLoad());
  };
  // A line about the levels names the texture, or says its name is not
  // known (the name is a copy too).
  TestLogger* errors = captureChannel(Utils::LOG_ERROR);
  const auto expectNamed = [&]() {
    for (const std::string& line : errors->lines)
      if (line.find("out of memory for its levels") != std::string::npos) {
        EXPECT_EQ(line.find("Texture :"), std::string::npos) << line;
      }
    errors->lines.clear();
  };
  // Made afresh by the driver texture's creation, or, as a level load does,
  // unpacked into a cache that is already there.
  for (const bool create : {true, false}) {
    allocsweep::sweep(create ? "driver texture" : "level unpack", [&](const allocsweep::Run& run) {
      ZytTexture* texture;
      CacheRef<World::CacheTexture> cache;
      {
        allocsweep::Unrefused setUp;
        texture = pin(new ZytTexture(4));
        ASSERT_EQ(texture->addMipLevel(3, bitmap->record()), ZY_OK);
      }
      const allocsweep::HeapBalance balance;
      if (!create) {
        allocsweep::Unrefused setUp;
        cache = cacheFor(texture, 4, 4);
      }
      if (create) {
        cache = texture->createDriverTexture(manager, 0);
      } else {
        cache->setPendingLoad(true);
        EXPECT_EQ(texture->unpackLevels(3, 0, 0), 0);
      }
      run.recover();
      expectNamed();
      // No level is left handed out (the screen would not swap).
      EXPECT_EQ(impl->lockedLevels(), 0u);
      if (cache.isNull()) {
        EXPECT_EQ(texture->cache(), nullptr);
        cache = texture->createDriverTexture(manager, 0);
        ASSERT_FALSE(cache.isNull());
      } else if (!create && pixelsOf(device(cache.get())->level(0)) != chain[0]) {
        EXPECT_EQ(cache->unpackState(), nullptr);
        EXPECT_FALSE(cache->pendingLoad());
        EXPECT_EQ(texture->unpackLevels(3, 0, 0), 0);
      }
      EXPECT_EQ(texture->cache(), cache.get());
      expectWhole(cache.get());
      cache.release();
      EXPECT_EQ(texture->cache(), nullptr);
      EXPECT_EQ(balance.kept(), 0);
    });
  }
}

TEST_F(TextureTest, NothingStored) {
  ZytTexture* empty = pin(new ZytTexture(9));
  EXPECT_EQ(empty->firstStoredLevel(), -1);
  EXPECT_TRUE(empty->createDriverTexture(manager, 0).isNull());
  WorldFake::LoadObject load(1, 9, nullptr, empty->record(), 0, 0);
  EXPECT_EQ(empty->queueDependencies(&load), -1);
  EXPECT_TRUE(load.dependencies.empty());
  EXPECT_EQ(empty->decodeLevel(manager), nullptr);
  EXPECT_FALSE(empty->hasAlpha());
  ZytTexture* none = pin(new ZytTexture((u8)0));
  EXPECT_EQ(none->levelCount(), 0u);
  EXPECT_EQ(none->firstStoredLevel(), -1);
  EXPECT_EQ(none->lowestLoadLevel(), -1);
  EXPECT_TRUE(none->getLevel(0).isNull());
  EXPECT_EQ(none->decodeLevel(manager), nullptr);
  // No cache: no unpack and nothing to replace.
  EXPECT_EQ(empty->unpackLevels(3, 0, 0), 0);
  Image::Pixmap* pixmap = Utils::retainObject(new Image::Pixmap(8, 8, Image::getFormat(5)));
  EXPECT_EQ(empty->writeLevelPixmap(3, pixmap), ZY_E_FAIL);
  Utils::releaseObject(pixmap);
}

TEST_F(TextureTest, ReferencesOfTheResidentLevels) {
  ZytTexture* texture = pin(new ZytTexture(9));
  ZytBitmap* levels[2] = {squareBitmap(8, "r3.png"), squareBitmap(16, "r4.png")};
  ASSERT_EQ(texture->addMipLevel(3, levels[0]->record()), ZY_OK);
  ASSERT_EQ(texture->addMipLevel(4, levels[1]->record()), ZY_OK);
  ASSERT_TRUE(store->intern(texture->record(), volume));
  const OID textureId = texture->oid(), level4 = levels[1]->oid();
  reopen();
  texture = live<ZytTexture>(find(textureId));
  ASSERT_NE(texture, nullptr);
  // Without a cache: the texture alone.
  Utils::Vector<ZytOIDRef<>> refs;
  texture->collectReferences(refs);
  ASSERT_EQ(refs.count(), 1u);
  EXPECT_EQ(refs[0].oid(), textureId);

  // Level 4 in memory, level 3 not: level 4's clip with its packets, the
  // level, then the texture.
  const CacheRef<World::CacheTexture> cache = cacheFor(texture, 9, 5);
  ZytBitmap* resident = live<ZytBitmap>(texture->getLevel(4));
  ASSERT_NE(resident, nullptr);
  ASSERT_FALSE(texture->getLevel(3)->isLoaded());
  ZytClip* clip = live<ZytClip>(resident->getClip());
  ASSERT_NE(clip, nullptr);
  Utils::Vector<ZytOIDRef<>> expected;
  for (u32 i = 0; i < clip->packetCount(); ++i) ASSERT_GE(expected.append(clip->entryAt(i).packet), 0);
  ASSERT_GE(expected.append(clip->record()), 0);
  ASSERT_GE(expected.append(texture->getLevel(4)), 0);
  ASSERT_GE(expected.append(texture->record()), 0);
  refs.clear();
  texture->collectReferences(refs);
  ASSERT_EQ(refs.count(), expected.count());
  for (u32 i = 0; i < refs.count(); ++i) EXPECT_EQ(refs[i].oid(), expected[i].oid()) << i;
  EXPECT_EQ(expected[expected.count() - 2].oid(), level4);
}

TEST_F(TextureTest, WritingALevelPixmapReplacesItAndTheLevelsBelow) {
  ZytTexture* texture = pin(new ZytTexture(4));
  ASSERT_EQ(texture->addMipLevel(3, squareBitmap(8, "w.png")->record()), ZY_OK);
  Image::Pixmap* grey = Utils::retainObject(new Image::Pixmap(8, 8, Image::getFormat(Image::FORMAT_888)));
  Image::Pixmap* picture = live<ZytBitmap>(texture->getLevel(3))->decodeInto();
  ASSERT_NE(picture, nullptr);
  for (u32 y = 0; y < 8; ++y)
    for (u32 x = 0; x < 8; ++x) picture->format()->setPixel((int)x, (int)y, 0xFF000000u | (x * 32) << 16 | y * 32, picture);

  for (int missing : {-1, 3}) {
    SCOPED_TRACE(missing);
    deviceConfig().missingLevel = missing;
    const CacheRef<World::CacheTexture> cache = cacheFor(texture, 4, 4);
    EXPECT_EQ(texture->writeLevelPixmap(3, grey), ZY_E_INVALIDARG);
    EXPECT_EQ(texture->writeLevelPixmap(4, picture), ZY_E_INVALIDARG);
    callLog().clear();
    EXPECT_EQ(texture->writeLevelPixmap(3, picture), ZY_OK);
    DrawTest::RecordingTexture* d = device(cache.get());
    if (missing < 0) {
      EXPECT_EQ(pixelsOf(d->level(3)), pixelsOf(picture));
      EXPECT_EQ(callLog().filtered({"commitLevel"}), commits(0, 3));
    } else {
      EXPECT_EQ(callLog().filtered({"commitLevel"}), commits(0, 2));
    }
    EXPECT_LE(channelDistance(pixelsOf(d->level(2)), magickHalf(picture, "p" + std::to_string(missing))), 1);
    expectHalvings(d, 2);
    texture->setCache(nullptr);
  }
  Utils::releaseObject(grey);
  Utils::releaseObject(picture);
}

TEST_F(TextureTest, TextureTransformsFollowTheirPlayback) {
  ZytTexture* texture = pin(new ZytTexture(1));
  StoredPlayback* playback = pin(new StoredPlayback());
  StoredPlayback* other = pin(new StoredPlayback());
  WorldFake::Track move;
  move.keys = {{0.0f, Vec4f{0, 0, 0, 0}}, {1.0f, Vec4f{1, 2, 0, 0}}};
  playback->tracks[0] = &move;
  const ZytOIDRef<> object = pin(new ZytClip())->record(), surface = pin(new ZytClip())->record();

  EXPECT_FALSE(texture->hasTextureTransform(object, surface));
  EXPECT_TRUE(texture->getTextureTransform(object, surface).isNull());
  ASSERT_EQ(texture->setTextureTransform(object, surface, playback->record()), ZY_OK);
  EXPECT_TRUE(texture->hasTextureTransform(object, surface));
  EXPECT_FALSE(texture->hasTextureTransform(surface, object));
  EXPECT_EQ(texture->getTextureTransform(object, surface), playback->record());
  ASSERT_EQ(playback->targets.size(), 3u);
  EXPECT_EQ(playback->targets[1].first->value.w, 1.0f);
  EXPECT_EQ(playback->targets[2].first->value.x, 1.0f);

  // A scale of 2 on x, a rotation of 90 degrees about z (given
  // unnormalised), and the translation the track reaches at t = 0.5.
  playback->targets[2].first->value = Vec4f{2, 1, 1, 1};
  playback->targets[1].first->value = Vec4f{0, 0, 3, 3};
  playback->update(0.5f);
  texture->pushTextureTransform(manager, object, surface);
  Matrix4 m;
  ASSERT_EQ(renderer->getMatrix(1, m), ZY_OK);
  Vec3f p;
  Matrix4::transformPoint(p, Vec3f{1, 0, 0}, m);
  EXPECT_NEAR(p.x, 0.5f, 1e-5f);
  EXPECT_NEAR(p.y, 1.0f + 2.0f, 1e-5f);
  EXPECT_NEAR(p.z, 0.0f, 1e-5f);
  Matrix4::transformPoint(p, Vec3f{0, 1, 0}, m);
  EXPECT_NEAR(p.x, 0.5f - 1.0f, 1e-5f);
  EXPECT_NEAR(p.y, 1.0f, 1e-5f);
  texture->popTextureTransform(manager);
  EXPECT_EQ(renderer->popMatrix(1), Draw::E_STACK_EMPTY);

  // Another playback gives the first one's targets back.
  ASSERT_EQ(texture->setTextureTransform(object, surface, other->record()), ZY_OK);
  EXPECT_EQ(playback->finished, 3u);
  EXPECT_EQ(other->targets.size(), 3u);
  ASSERT_EQ(texture->setTextureTransform(object, surface, ZytOIDRef<>()), ZY_OK);
  EXPECT_FALSE(texture->hasTextureTransform(object, surface));
  EXPECT_EQ(other->finished, 3u);
  // No record: nothing pushed.
  texture->pushTextureTransform(manager, object, surface);
  EXPECT_EQ(renderer->popMatrix(1), Draw::E_STACK_EMPTY);
}

}  // namespace
