// The screen's handle family: one screen at a time, a task that does not
// start, the ordering shortcuts of a null other layer, counters, casts.
#include "app/screenapi.h"
#include "app/screentask.h"
#include "residency/cachemgr.h"
#include "world/world.h"
#include "draw/recording_device.h"
#include "layer_fixture.h"
#include "support/allocsweep.h"

namespace {

using namespace apptest;

class ScreenApi : public AppTest {
protected:
  void SetUp() override {
    AppTest::SetUp();
    DrawTest::registerRecordingDriver("Recorder");
  }
  void TearDown() override {
    layers.clear();
    handle.quit();
    AppTest::TearDown();
  }
  Zy::Screen open() { return Zy::Screen::create(nullptr, nullptr, "Recorder", Vec2f{640, 448}, Vec2f{1280, 1024}, 32); }
  Zy::Layer layer(Zy::ZytScreen* s) {
    TestLayer* l = new TestLayer(s, Vec2f{0, 0}, Vec2f{10, 10}, Vec2f{0, 0});
    layers.push_back(Zy::handleFor<Zy::Layer>(l->record()));
    return layers.back();
  }
  std::vector<Zy::Layer> layers;
};

TEST_F(ScreenApi, OneScreenAtATime) {
  const Zy::Screen first = open();
  ASSERT_TRUE(first.isValid());
  EXPECT_EQ(first, handle.screen());
  EXPECT_EQ(first, Zy::Screen::cast(first));
  Zy::ZytScreenTask* task = app->screenTask();
  EXPECT_FALSE(task->isSuspended()) << "the window overload leaves the task running";
  EXPECT_FALSE(open().isValid());
  EXPECT_EQ(task, app->screenTask());
  EXPECT_EQ(first, handle.screen());
  EXPECT_FLOAT_EQ(1280.0f, first.size().x);
  EXPECT_FLOAT_EQ(640.0f, first.displaySize().x);
  EXPECT_FLOAT_EQ(448.0f, first.displaySize().y);
}

TEST_F(ScreenApi, TheDisplayNameOverloadSuspendsTheTaskUntilTheRun) {
  const Zy::Screen s =
      Zy::Screen::create("tv", nullptr, "Recorder", Vec2f{640, 448}, Vec2f{640, 448}, 32, 0);
  ASSERT_TRUE(s.isValid());
  EXPECT_TRUE(app->screenTask()->isSuspended());
  EXPECT_EQ(ZY_OK, handle.run(0));
  EXPECT_FALSE(app->screenTask()->isSuspended());
}

TEST_F(ScreenApi, AScreenTaskThatDoesNotStartIsDropped) {
  // Mended: it stayed the application's task, so a later run resumed a
  // task that never ran and a blocking run waited for ever.
  TestLogger* errors = captureChannel(Utils::LOG_ERROR);
  Utils::clearLastError();
  EXPECT_FALSE(
      Zy::Screen::create(nullptr, nullptr, "NoSuchDisplay", Vec2f{640, 448}, Vec2f{640, 448}, 32).isValid());
  EXPECT_EQ(1u, errors->countOf("Cannot start screen task"));
  EXPECT_EQ(ZY_E_INVALIDARG, Utils::lastError());
  EXPECT_EQ(nullptr, app->screenTask());
  EXPECT_FALSE(handle.screen().isValid());
  EXPECT_TRUE(open().isValid());
}

TEST_F(ScreenApi, ARunWithoutTheScreenItAskedForAnswersTheRefusal) {
  // Mended: the run started a swap task instead, and a blocking run waited
  // for frames for ever. Refused for a display driver that is missing, then
  // with each of the first requests of a create refused in turn (the names'
  // copies, the task, its thread, the screen): a refused create answers out
  // of memory, and so does every run until a screen is made.
  captureChannel(Utils::LOG_ERROR);
  u32 refusals = 0;
  for (u64 n = 0; n <= 12; ++n) {
    SCOPED_TRACE(n ? "request " + std::to_string(n) + " refused" : std::string("a missing display"));
    const char* driver = n ? "Recorder" : "NoSuchDisplay";
    const ZyResult answer = n ? ZY_E_OUTOFMEMORY : ZY_E_INVALIDARG;
    Utils::clearLastError();
    Zy::Screen made;
    {
      allocsweep::Failing failing(n, false);
      made = Zy::Screen::create(nullptr, nullptr, driver, Vec2f{640, 448}, Vec2f{640, 448}, 32);
    }
    if (!made.isValid()) {
      ++refusals;
      EXPECT_EQ(answer, Utils::lastError());
      EXPECT_EQ(nullptr, app->screenTask());
      const ZyResult ran = handle.run(0);
      EXPECT_EQ(answer, ran);
      EXPECT_EQ(nullptr, app->swapTask());
      // So does a blocking one (not tried once a task runs: it would wait).
      if (ran == answer) {
        EXPECT_EQ(answer, handle.run(1));
      }
      // A screen made after all runs.
      ASSERT_TRUE(open().isValid());
    } else {
      // On the driver asked for (a name copied short chose another).
      EXPECT_STREQ("Recorder", app->screenTask()->parameters().displayDriverName.cStr());
    }
    EXPECT_EQ(ZY_OK, handle.run(0));
    made = Zy::Screen();
    EXPECT_EQ(ZY_OK, handle.quit());
  }
  EXPECT_GT(refusals, 5u);
}

// A screen made with each request refused in turn is made whole, or not at
// all (out of memory): a screen whose cache manager is not among the live
// ones or lacks its defaults, or that is not the world's client, would
// show a world that never reaches it.
TEST_F(ScreenApi, AScreenIsMadeWholeOrNotAtAll) {
  captureChannel(Utils::LOG_ERROR);
  ASSERT_TRUE(open().isValid());
  ASSERT_EQ(ZY_OK, handle.quit());
  allocsweep::sweep("screen", [&](const allocsweep::Run& run) {
    Utils::clearLastError();
    Zy::Screen made = open();
    run.recover();
    if (made.isValid()) {
      Zy::ZytScreen* screen = Zy::implOf<Zy::ZytScreen>(made);
      ASSERT_NE(nullptr, screen);
      CacheManager* manager = screen->cacheManager();
      ASSERT_NE(nullptr, manager);
      EXPECT_EQ(manager, CacheManager::live(manager)) << "a cache manager no cache can reach";
      EXPECT_NE(nullptr, manager->defaultTextureCache());
      EXPECT_NE(nullptr, manager->defaultShaderCache());
      EXPECT_NE(nullptr, manager->backgroundModel());
      const ZytWorldClient* client = ZytWorld::instance()->currentClient();
      ASSERT_NE(nullptr, client) << "a screen that is not the world's client";
      EXPECT_EQ(static_cast<World::CacheManager*>(manager), client->manager);
    } else {
      EXPECT_TRUE(run.reached());
      EXPECT_EQ(ZY_E_OUTOFMEMORY, Utils::lastError());
    }
    made = Zy::Screen();
    EXPECT_EQ(ZY_OK, handle.quit());
    EXPECT_EQ(nullptr, ZytWorld::instance()->currentClient());
  });
}

TEST_F(ScreenApi, OrderingWithANullOtherLayer) {
  const Zy::Screen s = open();
  Zy::ZytScreen* impl = Zy::implOf<Zy::ZytScreen>(s);
  const Zy::Layer a = layer(impl), b = layer(impl), c = layer(impl);
  EXPECT_EQ(ZY_OK, s.placeAbove(c, Zy::Layer()));
  EXPECT_EQ(c, s.layerBelow(a)) << "above nothing is at the back";
  EXPECT_FALSE(s.layerBelow(c).isValid());
  EXPECT_EQ(ZY_OK, s.placeBelow(c, Zy::Layer()));
  EXPECT_EQ(c, s.layerAbove(b)) << "below nothing is at the front";
  EXPECT_TRUE(s.isAbove(c, a));
  EXPECT_EQ(ZY_OK, s.placeAbove(a, c));
  EXPECT_EQ(a, s.layerAbove(c));
  EXPECT_EQ(ZY_E_NULL_HANDLE, s.bringToFront(Zy::Layer()));
  EXPECT_EQ(ZY_E_NULL_HANDLE, Zy::Screen().bringToFront(a));
  EXPECT_FALSE(Zy::Screen::cast(a).isValid());
  EXPECT_FALSE(Zy::Screen().isAbove(a, b));
}

TEST_F(ScreenApi, CountersFocusAndCaches) {
  TestLogger* errors = captureChannel(Utils::LOG_ERROR);
  const Zy::Screen s = open();
  EXPECT_EQ(0u, s.counter(5));
  EXPECT_EQ(ZY_E_INVALIDARG, s.resetCounter(5));
  EXPECT_EQ(1u, errors->countOf("Unknown counter"));
  for (u32 i = 0; i <= 4; ++i) EXPECT_EQ(ZY_OK, s.resetCounter(i));
  EXPECT_EQ(0u, s.counter(1));
  EXPECT_EQ(ZY_OK, s.setRenderCacheLimit(12345));
  EXPECT_EQ(12345u, s.renderCacheLimit());
  EXPECT_EQ(0x200000u, s.textureCacheSize());
  EXPECT_EQ(ZY_OK, s.setPointerFocusMode(3));
  EXPECT_EQ(3u, s.pointerFocusMode());
  const Zy::Layer a = layer(Zy::implOf<Zy::ZytScreen>(s));
  EXPECT_EQ(ZY_OK, s.setKeyboardFocus(a));
  EXPECT_EQ(a, s.keyboardFocus());
  EXPECT_EQ(ZY_OK, s.setKeyboardFocus(Zy::Layer()));
  EXPECT_FALSE(s.keyboardFocus().isValid());
  EXPECT_EQ(ZY_OK, s.setDisplayFeature(1));
  EXPECT_EQ(1u, s.displayFeature());
  EXPECT_EQ(ZY_E_FAIL, Zy::Screen().setSpeakerSet(Zy::SpeakerSet()));
  EXPECT_EQ(ZY_E_INVALIDARG, s.setSpeakerSet(Zy::SpeakerSet()));
}

}  // namespace
