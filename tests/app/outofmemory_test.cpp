// Layers made, changed and destroyed with every allocation made to fail in
// turn: a layer is on its screen exactly when its handle was handed out, a
// text changes only when the call says so, and nothing is left once the
// layers are gone. The screen has no display (the recording display keeps
// its log on the engine heap), so nothing is drawn.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/nsid.h"
#include "app/clientapp.h"
#include "app/imagelayer.h"
#include "app/textlayer.h"
#include "layer_fixture.h"
#include "ee/allocfail.h"
#include "support/allocsweep.h"
#include "support/logcapture.h"

namespace {

using namespace apptest;

const Color4b kWhite = {255, 255, 255, 255};

class LayersOutOfMemory : public LayerTest {
protected:
  void SetUp() override {
    LayerTest::SetUp();
    // The refusals' error lines are expected: kept, not printed.
    errors = captureChannel(Utils::LOG_ERROR);
    handle2 = Zy::handleFor<Zy::Screen>(screenRef);
  }
  void TearDown() override {
    handle2 = Zy::Screen();
    LayerTest::TearDown();
  }
  Zy::Screen handle2;
  TestLogger* errors = nullptr;
};

// What the last call raised, cleared for the next.
ZyResult raised() {
  const ZyResult r = Utils::lastError();
  Utils::clearLastError();
  return r;
}

TEST_F(LayersOutOfMemory, EveryLayerSessionEndsWhole) {
  const u32 before = screen->layerCount();
  bool warm = false;
  auto session = [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    Utils::clearLastError();
    {
      const Zy::TextLayer text = Zy::TextLayer::create(handle2, "score 12", Zy::Object(), 24, 0, Vec2f{40, 40},
                                                       Vec2f{0, 0}, kWhite, false, 2.0f);
      const ZyResult textRaised = raised();
      const ZyResult retexted = text.isValid() ? text.setText("score 345") : ZY_E_FAIL;
      const Zy::LogLayer log = Zy::LogLayer::create(handle2, Zy::Object(), 20, 0, Vec2f{0, 300}, Vec2f{400, 100},
                                                    Vec2f{0, 0}, kWhite, false, 2.0f);
      const ZyResult logRaised = raised();
      const ZyResult logged = log.isValid() ? log.addLine("a line") : ZY_E_FAIL;
      const Zy::ImageLayer image = Zy::ImageLayer::create(handle2, Zy::Shader(), Vec2f{100, 100}, Vec2f{64, 64},
                                                          Vec2f{0.5f, 0.5f}, kWhite, false);
      const ZyResult imageRaised = raised();
      run.recover();

      const Zy::Layer made[3] = {text, log, image};
      const ZyResult said[3] = {textRaised, logRaised, imageRaised};
      u32 valid = 0;
      for (int i = 0; i < 3; ++i) {
        if (made[i].isValid()) {
          ++valid;
        } else {
          EXPECT_NE(said[i], ZY_OK) << "layer " << i << ": none, and nothing said";
        }
      }
      // Only layers handed out are on the screen.
      EXPECT_EQ(screen->layerCount(), before + valid);
      if (run.n == 0) {
        EXPECT_EQ(valid, 3u);
        EXPECT_EQ(retexted, ZY_OK);
        EXPECT_EQ(logged, ZY_OK);
      }
      if (text.isValid()) {
        const Zy::String now = text.text();
        EXPECT_STREQ(now.text(), retexted == ZY_OK ? "score 345" : "score 12");
        if (retexted != ZY_OK) {
          EXPECT_EQ(retexted, ZY_E_OUTOFMEMORY);
        }
      }
      if (log.isValid()) {
        Zy::ZytLogLayer* l = Zy::implOf<Zy::ZytLogLayer>(log);
        ASSERT_NE(l, nullptr);
        // Room for (100 - 4) / 20 lines whatever the call answered.
        EXPECT_EQ(l->lineCount(), 4u);
        EXPECT_STREQ(l->line(3).cStr(), logged == ZY_OK ? "a line" : "");
      }
      for (const Zy::Layer& l : made) {
        if (l.isValid()) {
          EXPECT_EQ(l.destroy(), ZY_OK);
        }
      }
    }
    Zy::SidTable::instance().purge();
    Zy::SidTable::instance().purge();
    EXPECT_EQ(screen->layerCount(), before);
    if (warm) {
      EXPECT_EQ(balance.kept(), 0) << "bytes kept once the layers are gone";
    }
  };
  // The screen's caches made on first use stay: made once first.
  session(allocsweep::Run{});
  warm = true;
  allocsweep::sweep("layers", session);
}

// A screen's first layer: the list of its layers grows for it. A layer
// that finds no room there is refused whole (before, the count taken for
// its place was dropped while the layer was still being made, and let it
// go under its own constructor).
TEST_F(LayersOutOfMemory, AFirstLayerWithoutRoomIsRefusedWhole) {
  const Zy::ScreenParameters p = parameters();
  allocsweep::sweep("first layer", [&](const allocsweep::Run& run) {
    // A screen of the run's own, its list of layers still empty.
    Zy::ZytScreen* fresh = nullptr;
    ZytOIDRef<> freshRef;
    Zy::Screen freshHandle;
    {
      const allocsweep::Unrefused setUp;
      fresh = new (std::nothrow) Zy::ZytScreen(p);
      ASSERT_NE(fresh, nullptr);
      freshRef = fresh->record();
      freshHandle = Zy::handleFor<Zy::Screen>(freshRef);
    }
    Utils::clearLastError();
    {
      const Zy::ImageLayer image = Zy::ImageLayer::create(freshHandle, Zy::Shader(), Vec2f{100, 100},
                                                          Vec2f{64, 64}, Vec2f{0.5f, 0.5f}, kWhite, false);
      const ZyResult said = raised();
      run.recover();
      if (image.isValid()) {
        EXPECT_EQ(said, ZY_OK);
        EXPECT_EQ(image.destroy(), ZY_OK);
      } else {
        EXPECT_EQ(said, ZY_E_OUTOFMEMORY);
        EXPECT_EQ(fresh->layerCount(), 0u);
      }
    }
    Zy::SidTable::instance().purge();
    Zy::SidTable::instance().purge();
    fresh->removeAllLayers();
    freshHandle = Zy::Screen();
    freshRef.release();
  });
}

// The application, made once per process, with each request of its making
// refused in turn (a process each): none, or one with both of its
// residency reactors filed (without them it would never hear new objects
// or loaded clumps).
TEST(ApplicationOutOfMemory, TheApplicationIsMadeWithItsReactorsOrNotAtAll) {
  // Exit codes: 0 made whole, 1 refused, 2 made without a reactor, 3 made
  // whole before request n (the sweep's end), 4 made before (by an earlier
  // test of this process).
  const auto made = [](u64 n) -> int {
    const pid_t child = fork();
    if (child == 0) {
      eefail::reset();
      eefail::failRequest(n, false);
      Zy::ZytClientApp* app = Zy::ZytClientApp::instance();
      eefail::stop();
      const bool reached = eefail::requests() >= n;
      if (eefail::requests() == 0) std::_Exit(4);
      if (!app) std::_Exit(1);
      if (!app->creationReactor() || !app->clumpReactor()) std::_Exit(2);
      std::_Exit(reached ? 0 : 3);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  };
  if (made(0) == 4) GTEST_SKIP() << "the application was made by an earlier test of this process";
  u64 n = 1, refused = 0;
  int code = 0;
  for (; n < 1000; ++n) {
    code = made(n);
    if (code != 0 && code != 1) break;
    refused += code == 1;
  }
  EXPECT_EQ(code, 3) << "request " << n << " refused (2: made without a reactor)";
  EXPECT_GT(refused, 0u);
  std::printf("application made: %llu requests, %llu refused\n", (unsigned long long)(n - 1),
              (unsigned long long)refused);
}

}  // namespace
