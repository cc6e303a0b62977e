// The screen task's frame over the recording display driver, on the
// deterministic clock: the order of one frame, packets that wait for the
// next frame, the first frame, the 0.1 s clamp, pacing, a stop from a
// listener, the close notification and the averaged timings.
#include <functional>

#include "app/screen.h"
#include "app/screenapi.h"
#include "app/screentask.h"
#include "draw/recording_device.h"
#include "draw/rendererimpl.h"
#include "layer_fixture.h"
#include "world/reslink.h"

namespace {

using namespace apptest;

// What ran, in order, with the number of presents so far.
std::vector<std::string> g_trace;
// Presents before the first frame (the display's own start-up).
size_t g_presentsBefore = 0;

void note(const std::string& what) {
  g_trace.push_back(what + " p" + std::to_string(DrawTest::callLog().count("present") - g_presentsBefore));
}

struct TraceScope : World::ZytScope {
  ZytOIDRef<> target() override {
    note("residency");
    return ZytOIDRef<>();
  }
  u32 depth() override { return 0; }
};

struct TracePlayback : World::ZytPlayback {
  void update(float) override {
    note("world");
    if (onUpdate) onUpdate();
  }
  bool isPlaying() override { return true; }
  const Vec4f& timeBasis() override { return basis; }
  World::ZytPlaybackTarget* acquireTarget(u32) override { return nullptr; }
  void releaseTarget(World::ZytPlaybackTarget*) override {}
  Vec4f basis = {1, 0, 0, 0};
  std::function<void()> onUpdate;
};

class TraceLayer : public Zy::ZytLayer {
public:
  TraceLayer(Zy::ZytScreen* s) : ZytLayer(s, Vec2f{0, 0}, Vec2f{100, 100}, Vec2f{0, 0}, false) {}
  void draw(const Box2f&) override {
    note("draw");
    if (onDraw) onDraw();
  }
  std::function<void()> onDraw;
};

struct TraceKeys : Zy::KeyboardListener {
  void keyPressed(const Zy::Layer&, int key) override { note("key" + std::to_string(key)); }
  void keyReleased(const Zy::Layer&, int) override {}
  void keyboardFocusChanged(const Zy::Layer&, int) override {}
  void keyCharacter(const Zy::Layer&, signed char) override {}
};

struct TraceReceiver : ZytMsgReceiver {
  void receive(ZytQueuePacket* p) override { note("packet" + std::to_string((int)static_cast<ZytAPIMessage*>(p)->value())); }
};

struct TraceListener : Zy::ApplicationListener {
  void update(double seconds) override {
    times.push_back(seconds);
    realTimes.push_back(Utils::ScaledClock::realNow().toSecondsDouble());
    note("update");
    if (onUpdate) onUpdate((int)times.size());
  }
  void closeRequested() override {
    note("close");
    if (onClose) onClose();
  }
  std::vector<double> times, realTimes;
  std::function<void(int)> onUpdate;
  std::function<void()> onClose;
};

const u32 kTraceKind = 100;

class FrameTest : public AppTest {
protected:
  void SetUp() override {
    AppTest::SetUp();
    g_trace.clear();
    world = ZytWorld::instance();
    world->resetForTesting();
    DrawTest::registerRecordingDriver("Recorder");
    ZytPacketQueue::instance()->subscribe(kTraceKind, &receiver);
  }
  void TearDown() override {
    handle.quit();
    ZytPacketQueue::instance()->unsubscribe(kTraceKind);
    world->resetForTesting();
    if (queue) Utils::releaseObject(queue);
    AppTest::TearDown();
  }
  // The screen over the recording driver, its task running; the renderer's
  // event queue is held once more so that the frame polls it.
  void openScreen(const Vec2f& size = Vec2f{640, 448}) {
    screenHandle = Zy::Screen::create(nullptr, nullptr, "Recorder", size, size, 32);
    ASSERT_TRUE(screenHandle.isValid());
    screen = static_cast<Zy::ZytScreen*>(app->screenTask()->screen());
    ASSERT_NE(nullptr, screen);
    queue = Utils::retainObject(Draw::RendererImpl::fromFace(screen->renderer())->eventQueue());
    g_presentsBefore = DrawTest::callLog().count("present");
    int argc = 0;
    handle.init(argc, nullptr);
  }
  void post(u32 kind, u32 word) {
    Draw::InputEvent e = {};
    e.deviceClass = 2;
    e.kind = kind;
    e.payload[0] = word;
    queue->post(e);
  }
  void postPacket(float value) {
    ZytPacketQueue::instance()->post(new ZytAPIMessage(kTraceKind, ZytOIDRef<>(), ZytOIDRef<>(), value), 0, nullptr);
  }
  std::vector<std::string> traceFrom(const std::string& first) const {
    std::vector<std::string> out;
    bool on = false;
    for (const std::string& s : g_trace) {
      on = on || s == first;
      if (on) out.push_back(s);
    }
    return out;
  }

  ZytWorld* world = nullptr;
  TraceReceiver receiver;
  Zy::Screen screenHandle;
  Zy::ZytScreen* screen = nullptr;
  Draw::EventQueue* queue = nullptr;
};

TEST_F(FrameTest, OneFrameInItsOrder) {
  TraceScope scope;
  world->addScope(&scope);
  TracePlayback playback;
  world->addPlayback(&playback);
  openScreen();
  TraceLayer* layer = new TraceLayer(screen);
  const Zy::Layer layerHandle = Zy::handleFor<Zy::Layer>(layer->record());
  TraceKeys keys;
  layer->addKeyboardListener(&keys);
  screen->setKeyboardFocus(layer->record());
  TraceListener listener;
  listener.onUpdate = [&](int n) {
    if (n == 1) {
      // Posted by a listener: heard in the next frame.
      postPacket(2);
      return;
    }
    handle.stop();
  };
  handle.addListener(&listener);
  // The first frame only records the time: these wait for the second.
  post(7, 42);
  postPacket(1);
  EXPECT_EQ(ZY_OK, handle.run(1));
  const std::vector<std::string> expected = {"residency p0", "key42 p0", "packet1 p0", "update p0", "world p0",
                                             "draw p0", "packet2 p1", "update p1"};
  EXPECT_EQ(expected, g_trace);
  world->removeScope(&scope);
}

TEST_F(FrameTest, PacketsPostedDuringTheDispatchWaitForTheNextFrame) {
  struct Reposting : ZytMsgReceiver {
    void receive(ZytQueuePacket* p) override {
      const int v = (int)static_cast<ZytAPIMessage*>(p)->value();
      note("packet" + std::to_string(v));
      if (v < 3) ZytPacketQueue::instance()->post(new ZytAPIMessage(kTraceKind, ZytOIDRef<>(), ZytOIDRef<>(), v + 1.0f), 0, nullptr);
    }
  } reposting;
  ZytPacketQueue::instance()->subscribe(kTraceKind, &reposting);
  openScreen();
  TraceListener listener;
  listener.onUpdate = [&](int n) {
    if (n == 3) handle.stop();
  };
  handle.addListener(&listener);
  postPacket(1);
  handle.run(1);
  EXPECT_EQ((std::vector<std::string>{"packet1 p0", "update p0", "packet2 p1", "update p1", "packet3 p2",
                                      "update p2"}),
            g_trace);
}

TEST_F(FrameTest, TheEngineTimeIsClampedAfterALongFrame) {
  openScreen();
  ASSERT_EQ(ZY_OK, handle.setTimeScale(2.0f));
  TraceListener listener;
  listener.onUpdate = [&](int n) {
    if (n == 2) eeClockStepSeconds(0.5);
    if (n == 4) handle.stop();
  };
  handle.addListener(&listener);
  handle.run(1);
  ASSERT_EQ(4u, listener.times.size());
  // At 32 frames per second: 1/32 s of real time a frame, doubled.
  EXPECT_NEAR(2.0 / 32, listener.times[1] - listener.times[0], 1e-4);
  // The 0.5 s pause counts as the float just below 0.1 s, doubled.
  EXPECT_NEAR(2 * 6553 / 65536.0, listener.times[2] - listener.times[1], 1e-4);
  EXPECT_NEAR(2.0 / 32, listener.times[3] - listener.times[2], 1e-4);
}

TEST_F(FrameTest, Pacing) {
  // A limit set before the screen exists applies when it does.
  ASSERT_EQ(ZY_OK, handle.setFrameRateLimit(10.0f));
  openScreen();
  EXPECT_FLOAT_EQ(0.1f, app->screenTask()->interval());
  ASSERT_EQ(ZY_OK, handle.setFrameRateLimit(32.0f));
  EXPECT_FLOAT_EQ(1.0f / 32, app->screenTask()->interval());
  // A negative limit leaves the pace alone.
  ASSERT_EQ(ZY_OK, handle.setFrameRateLimit(-1.0f));
  EXPECT_FLOAT_EQ(1.0f / 32, app->screenTask()->interval());
  TraceListener listener;
  listener.onUpdate = [&](int n) {
    if (n == 2) eeClockStepSeconds(0.05);  // overruns the interval
    if (n == 4) handle.setFrameRateLimit(0.0f);
    if (n == 6) handle.stop();
  };
  handle.addListener(&listener);
  handle.run(1);
  ASSERT_EQ(6u, listener.realTimes.size());
  const double interval = 1.0 / 32;
  EXPECT_NEAR(interval, listener.realTimes[1] - listener.realTimes[0], 1e-4);
  // A frame that overran still sleeps 12% of the interval.
  EXPECT_NEAR(0.05 + 0.12 * interval, listener.realTimes[2] - listener.realTimes[1], 1e-4);
  EXPECT_NEAR(interval, listener.realTimes[3] - listener.realTimes[2], 1e-4);
  // No limit from the fourth frame on: the next ones follow without a
  // sleep.
  EXPECT_NEAR(0.0, listener.realTimes[4] - listener.realTimes[3], 1e-4);
  EXPECT_NEAR(0.0, listener.realTimes[5] - listener.realTimes[4], 1e-4);
}

TEST_F(FrameTest, AStopFromAListenerEndsTheFrameBeforeTheWorldUpdate) {
  TracePlayback playback;
  world->addPlayback(&playback);
  openScreen();
  TraceLayer* layer = new TraceLayer(screen);
  const Zy::Layer keep = Zy::handleFor<Zy::Layer>(layer->record());
  TraceListener listener;
  listener.onUpdate = [&](int n) {
    if (n == 2) handle.stop();
  };
  handle.addListener(&listener);
  handle.run(1);
  EXPECT_EQ((std::vector<std::string>{"update p0", "world p0", "draw p0", "update p1"}), g_trace);
}

TEST_F(FrameTest, ACloseRequestReachesTheListenersNotTheScreen) {
  openScreen();
  TraceLayer* layer = new TraceLayer(screen);
  const Zy::Layer keep = Zy::handleFor<Zy::Layer>(layer->record());
  TraceKeys keys;
  layer->addKeyboardListener(&keys);
  screen->setKeyboardFocus(layer->record());
  TraceListener listener;
  listener.onClose = [&]() { handle.stop(); };
  handle.addListener(&listener);
  post(Zy::ZytScreen::EVENT_CLOSE, 7);
  post(7, 8);
  handle.run(1);
  // The stop ended the frame at the close event: the key event waits.
  EXPECT_EQ((std::vector<std::string>{"close p0"}), g_trace);
  EXPECT_TRUE(listener.times.empty());
}

TEST_F(FrameTest, AveragedTimingsOnTheFrameThreadsProcessorTime) {
  TracePlayback playback;
  playback.onUpdate = []() { eeClockStepSeconds(0.002); };
  world->addPlayback(&playback);
  openScreen();
  TraceLayer* layer = new TraceLayer(screen);
  const Zy::Layer keep = Zy::handleFor<Zy::Layer>(layer->record());
  layer->onDraw = []() { eeClockStepSeconds(0.001); };
  TraceListener listener;
  listener.onUpdate = [&](int n) {
    eeClockStepSeconds(0.004);
    if (n == 3) handle.stop();
  };
  handle.addListener(&listener);
  Zy::FrameStatistics before = {};
  ASSERT_EQ(ZY_OK, handle.frameStatistics(&before));
  EXPECT_EQ(0.0f, before.renderMilliseconds);
  handle.run(1);
  // Two whole frames: each new value is the mean of the sample and the old
  // value, from 0. (The third frame stopped before its timings.)
  const float* a = app->screenTask()->averages();
  EXPECT_NEAR(1.5, a[Zy::ZytScreenTask::AVERAGE_WORLD], 0.02);
  EXPECT_NEAR(0.75, a[Zy::ZytScreenTask::AVERAGE_RENDER], 0.02);
  EXPECT_NEAR(3.0, a[Zy::ZytScreenTask::AVERAGE_APPLICATION], 0.02);
  EXPECT_EQ(0.0f, a[3]);
  Zy::FrameStatistics stats = {};
  ASSERT_EQ(ZY_OK, handle.frameStatistics(&stats));
  EXPECT_FLOAT_EQ(a[Zy::ZytScreenTask::AVERAGE_RENDER], stats.renderMilliseconds);
}

}  // namespace
