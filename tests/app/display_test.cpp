// The application on the PS2 display device over the host's hardware
// models: a run that ends when the display reports it closed (after the
// frame limit, or when the window under Xvfb is closed), and the pixels a
// vector-font text layer sets, against strokes computed from
// libhersheyfont's glyphs.
extern "C" {
#include <hersheyfont.h>
}

#include <cmath>

#include "app/screenapi.h"
#include "app/textlayer.h"
#include "drawps2/ps2_fixture.h"
#include "layer_fixture.h"
#include "run/frames.h"
#include "support/xserver.h"

namespace {

using namespace apptest;

// Stops the application when the display asks to close; counts frames.
struct StopOnClose : Zy::ApplicationListener {
  explicit StopOnClose(const Zy::Application& app) : app(app) {}
  void update(double) override {
    ++frames;
    if (onFrame) onFrame(frames);
  }
  void closeRequested() override {
    ++closes;
    app.stop();
  }
  Zy::Application app;
  int frames = 0, closes = 0;
  std::function<void(int)> onFrame;
};

class DisplayRun : public AppTest {
protected:
  void SetUp() override {
    ps2test::resetHost();
    AppTest::SetUp();
    int argc = 0;
    handle.init(argc, nullptr);
  }
  void TearDown() override {
    layers.clear();
    handle.quit();
    eeVblankStop();
    unsetenv("ZY_FRAMES_LIMIT");
    run::displayOutputReset();
    AppTest::TearDown();
  }
  Zy::Screen open() {
    return Zy::Screen::create(nullptr, nullptr, "PS2", Vec2f{640, 448}, Vec2f{640, 448}, 16);
  }
  std::vector<Zy::Layer> layers;
};

TEST_F(DisplayRun, TheFrameLimitEndsABlockingRun) {
  setenv("ZY_FRAMES_LIMIT", "6", 1);
  run::displayOutputReset();
  ASSERT_TRUE(open().isValid());
  StopOnClose listener(handle);
  handle.addListener(&listener);
  EXPECT_EQ(ZY_OK, handle.run(1));
  EXPECT_EQ(1, listener.closes);
  EXPECT_EQ(6u, run::displayOutput().shownFrames());
  EXPECT_EQ(ZY_OK, handle.quit());
  EXPECT_EQ(nullptr, app->screenTask());
}

// Distance from a point to a segment.
double segmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  const double dx = bx - ax, dy = by - ay, l2 = dx * dx + dy * dy;
  double t = l2 > 0 ? ((px - ax) * dx + (py - ay) * dy) / l2 : 0;
  t = std::max(0.0, std::min(1.0, t));
  const double x = ax + t * dx - px, y = ay + t * dy - py;
  return std::sqrt(x * x + y * y);
}

TEST_F(DisplayRun, VectorTextSetsPixelsOnlyAlongTheGlyphStrokes) {
  ASSERT_TRUE(open().isValid());
  Zy::ZytScreen* screen = static_cast<Zy::ZytScreen*>(app->screenTask()->screen());
  ASSERT_EQ(640.0f, screen->displaySize().x) << "the test maps logical units to pixels one to one";
  const u32 size = 76;  // scale 2
  const Vec2f at = {40, 300};
  const char* text = "Zy!";
  const Zy::TextLayer t = Zy::TextLayer::create(handle.screen(), text, Zy::Object(), size, 0, at, Vec2f{0, 0},
                                                Color4b{255, 255, 255, 255}, false, 0.0f);
  ASSERT_TRUE(t.isValid());
  layers.push_back(t);
  StopOnClose listener(handle);
  listener.onFrame = [&](int n) {
    if (n == 4) handle.stop();
  };
  handle.addListener(&listener);
  handle.run(1);
  gs::Picture pic;
  ASSERT_TRUE(hw::gsModel().readOut(pic));
  ASSERT_EQ(640u, pic.width());
  if (getenv("ZY_APP_DUMP")) run::writePng(getenv("ZY_APP_DUMP"), pic);
  // The strokes: libhersheyfont's paths, its base line one unit above the
  // engine's, scaled, the pen starting at the layer's top left less the
  // ascent; logical y up, pixels y down.
  hershey_font* font = hershey_jhf_font_load("/usr/share/hershey-fonts/rowmans.jhf");
  ASSERT_NE(nullptr, font);
  const double scale = size / 38.0, H = 448;
  const double top = at.y + size;  // the layer is as high as the text
  double penX = at.x, penY = top - 26 * scale;
  struct Segment {
    double ax, ay, bx, by;
  };
  std::vector<Segment> strokes;
  for (const char* c = text; *c; ++c) {
    const hershey_glyph* g = hershey_font_glyph(font, (unsigned char)*c);
    for (const hershey_path* p = g->paths; p; p = p->next)
      for (u32 i = 0; i + 1 < p->nverts; ++i) {
        auto px = [&](u32 k) { return penX + p->verts[k].x * scale; };
        auto py = [&](u32 k) { return H - (penY + (p->verts[k].y - 1) * scale); };
        strokes.push_back(Segment{px(i), py(i), px(i + 1), py(i + 1)});
      }
    penX += g->width * scale;
  }
  hershey_font_free(font);
  int lit = 0, stray = 0;
  auto on = [&](int x, int y) {
    if (x < 0 || y < 0 || x >= (int)pic.width() || y >= (int)pic.height()) return false;
    const uint8_t* p = pic.pixel((u32)x, (u32)y);
    return p[0] > 16 || p[1] > 16 || p[2] > 16;
  };
  for (u32 y = 0; y < pic.height(); ++y)
    for (u32 x = 0; x < pic.width(); ++x) {
      const uint8_t* p = pic.pixel(x, y);
      if (p[0] <= 16 && p[1] <= 16 && p[2] <= 16) continue;
      ++lit;
      double best = 1e9;
      for (const Segment& s : strokes) best = std::min(best, segmentDistance(x + 0.5, y + 0.5, s.ax, s.ay, s.bx, s.by));
      if (best > 1.5) ++stray;
    }
  EXPECT_GT(lit, 50);
  EXPECT_EQ(0, stray);
  // And every stroke is drawn: points along each have a lit pixel by them.
  int missing = 0;
  for (const Segment& s : strokes)
    for (double t : {0.25, 0.5, 0.75}) {
      const int x = (int)std::floor(s.ax + t * (s.bx - s.ax)), y = (int)std::floor(s.ay + t * (s.by - s.ay));
      bool found = false;
      for (int dy = -1; dy <= 1 && !found; ++dy)
        for (int dx = -1; dx <= 1 && !found; ++dx) found = on(x + dx, y + dy);
      missing += !found;
    }
  EXPECT_EQ(0, missing) << "of " << strokes.size() * 3 << " points along the strokes";
}

class WindowRun : public testx::XServer {
protected:
  void SetUp() override {
    testx::XServer::SetUp();
    ps2test::resetHost();
    eeClockSetDeterministic(true);
    sysThreadInit(nullptr);
    sysSetThreadPriority(sysCurrentThread(), 3);
    app = Zy::ZytClientApp::instance();
    app->resetForTesting();
    handle = Zy::Application::instance();
  }
  void TearDown() override {
    handle.quit();
    app->resetForTesting();
    eeVblankStop();
    handle = Zy::Application();
    testx::XServer::TearDown();
  }
  Zy::ZytClientApp* app = nullptr;
  Zy::Application handle;
};

TEST_F(WindowRun, ClosingTheWindowEndsABlockingRun) {
  setenv("ZY_DISPLAY", "window", 1);
  run::displayOutputReset();
  ASSERT_TRUE(Zy::Screen::create(nullptr, nullptr, "PS2", Vec2f{640, 448}, Vec2f{640, 448}, 16).isValid());
  ASSERT_TRUE(run::displayOutput().hasWindow());
  StopOnClose listener(handle);
  listener.onFrame = [&](int n) {
    if (n == 3) sendDeleteWindow(run::displayOutput().windowId());
    // The window manager's message arrives in its own time.
    if (n > 3) {
      EXPECT_TRUE(testx::waitFor([] { return run::displayOutput().closeRequested(); }, 10));
    }
  };
  handle.addListener(&listener);
  EXPECT_EQ(ZY_OK, handle.run(1));
  EXPECT_EQ(1, listener.closes);
  EXPECT_EQ(ZY_OK, handle.quit());
}

}  // namespace
