// The start-up sequence on a small level: the phases in order, the loading
// dots, the opening animation's layers at their formulas, and the game
// step that follows.
#include <string>
#include <vector>

#include "demo/cameras.h"
#include "demo/input.h"
#include "demo/listener.h"
#include "screen_fixture.h"

namespace {

class StartUpTest : public ScreenTest {
protected:
  void SetUp() override {
    ScreenTest::SetUp();
    MyListener::setOpeningFrames(0);
  }
  void TearDown() override {
    Input::release();
    ScreenTest::TearDown();
  }
};

// Records the listener's phase into a shared list (registered before and
// after the listener: as each frame begins and ends).
struct PhaseWatch : Zy::ApplicationListener {
  PhaseWatch(const MyListener& l, std::vector<u32>& p) : listener(l), phases(p) {}
  void update(double) override { phases.push_back(listener.phase()); }
  void closeRequested() override {}
  const MyListener& listener;
  std::vector<u32>& phases;
};

void expectVec(const Vec2f& v, float x, float y, const char* what, int c) {
  EXPECT_EQ(v.x, x) << what << " at " << c;
  EXPECT_EQ(v.y, y) << what << " at " << c;
}

}  // namespace

TEST_F(StartUpTest, PhasesRunInOrderAndTheOpeningAnimationTakesFiftyOneFrames) {
  levelCamera(1, Vec3f{0, 2, -10});
  badtractAssets();
  // One badtract of the level, brought to life by the scope of the view.
  Zy::ComRef<Zy::EntityInstance> badtract;
  ASSERT_EQ(manager->createInstance("badtract_one", place(Vec3f{0, 0, 5}), badtractType(),
                                    Zy::EntityInstance2::MOVE_WITH_MARKER, db, badtract.out()),
            ZY_OK);
  open();
  const u32 errorsBefore = Utils::Log::global()->messageCount(Utils::LOG_ERROR);
  MyListener listener;
  std::vector<u32> phases;
  PhaseWatch before(listener, phases), after(listener, phases);
  Zy::Application::instance().addListener(&before);
  Zy::Application::instance().addListener(&listener);
  Zy::Application::instance().addListener(&after);
  for (int i = 0; i < 120 && listener.phase() != MyListener::kOpening; ++i) frame(0.02f);
  ASSERT_EQ(listener.phase(), (u32)MyListener::kOpening) << "the level never became resident";
  EXPECT_FALSE(listener.levelMissing());
  EXPECT_TRUE(listener.scope().isValid());
  EXPECT_TRUE(entityOf<BadtractImpl>(badtract.get()) != nullptr) << "the level's badtract is embodied";

  // The opening animation, checked at the counter values 0, 25 and 50
  // against the animation's formulas in 32-bit floats.
  int frames = 0;
  while (listener.phase() == MyListener::kOpening) {
    const int c = MyListener::openingFrames();
    frame(0.02f);
    ++frames;
    const float cf = (float)c;
    const float px = 640.0f + 8.24f * cf, py = 580.0f - 8.04f * cf;
    if (c == 0) {
      expectVec(listener.openingLogo().position(), px, py, "opening logo", c);
      expectVec(listener.openingLogo().size(), 25.0f * 1024.0f * 0.04f, 1024.0f, "opening logo size", c);
      EXPECT_TRUE(listener.openingLogo().isVisible());
      EXPECT_FALSE(listener.cameraLayer().isVisible());
      EXPECT_EQ(CameraManager::instance()->mode(), (u32)CameraManager::kFixed) << "the first camera shows";
    } else if (c == 25) {
      EXPECT_FALSE(listener.openingLogo().isVisible());
      EXPECT_TRUE(listener.engineLogo().isVisible());
      EXPECT_TRUE(listener.cameraLayer().isVisible());
      expectVec(listener.engineLogo().position(), px, py, "engine logo", c);
      expectVec(listener.engineLogo().size(), 0.0f, 256.0f, "engine logo size", c);
      expectVec(listener.cameraLayer().size(), 1280.0f, 5.0f, "camera layer size", c);
    } else if (c == 50) {
      expectVec(listener.engineLogo().position(), px, py, "engine logo", c);
      expectVec(listener.engineLogo().size(), 25.0f * 256.0f * 0.04f, 256.0f, "engine logo size", c);
      expectVec(listener.cameraLayer().size(), 1280.0f, 25.0f * 1024.0f * 0.04f, "camera layer size", c);
      EXPECT_NEAR(listener.engineLogo().position().x, 1052.0f, 0.01f);
      EXPECT_NEAR(listener.engineLogo().position().y, 178.0f, 0.01f);
    }
    ASSERT_LE(frames, 60);
  }
  EXPECT_EQ(frames, 51);
  // Missing logos, sounds and particle sources are met quietly (the log
  // layer takes the lines from the first frame on, so they are counted).
  EXPECT_EQ(Utils::Log::global()->messageCount(Utils::LOG_ERROR), errorsBefore);
  EXPECT_EQ(listener.phase(), (u32)MyListener::kGame);

  // The phases never go back, and each one was seen.
  std::vector<u32> distinct;
  for (u32 p : phases)
    if (distinct.empty() || distinct.back() != p) distinct.push_back(p);
  EXPECT_EQ(distinct, (std::vector<u32>{0, 1, 2, 3, 4}));

  // The game step runs: the camera manager's hold counts down by the frame
  // time once the previous frame's time is known.
  const float hold = CameraManager::instance()->holdRemaining();
  frame(0.02f);
  frame(0.02f);
  EXPECT_NEAR(CameraManager::instance()->holdRemaining(), hold - 0.04f, 1e-4f);

  // A late residency report does not build the game view again.
  const Zy::CameraLayer shown = listener.cameraLayer();
  listener.resident(Zy::Group::create(nullptr, Zy::Group(), db));
  EXPECT_EQ(listener.phase(), (u32)MyListener::kGame);
  frame(0.02f);
  EXPECT_TRUE(listener.cameraLayer() == shown);
  Zy::Application::instance().removeListener(&before);
  Zy::Application::instance().removeListener(&after);
  Zy::Application::instance().removeListener(&listener);
}

TEST_F(StartUpTest, LoadingDotsBounceBetweenNoneAndTwenty) {
  // No level zone: the game waits in the loading phase.
  MyListener listener;
  listener.update(0.0);
  ASSERT_EQ(listener.phase(), (u32)MyListener::kLoading);
  struct Case {
    int frames;
    u32 dots;
  };
  const Case cases[] = {{1, 1}, {20, 20}, {21, 19}, {40, 0}, {41, 1}, {60, 20}, {61, 19}};
  int done = 0;
  for (const Case& c : cases) {
    for (; done < c.frames; ++done) listener.update(0.02 * (done + 1));
    EXPECT_EQ(listener.dotCount(), c.dots) << c.frames;
    const Zy::TextLayer& loading = listener.loadingLayer();
    EXPECT_EQ(std::string(loading.text().text()), "Loading" + std::string(c.dots, '.')) << c.frames;
  }
  EXPECT_EQ(listener.phase(), (u32)MyListener::kLoading);
}

TEST_F(StartUpTest, TheGameStepUsesTheTimeSinceTheLastFrameAndSkipsAfterTimeZero) {
  MyListener listener;
  listener.setPhase(MyListener::kGame);
  DestroyQueue* queue = DestroyQueue::instance();
  listener.update(0.0);
  EXPECT_EQ(queue->clock(), 0.0f) << "no previous frame";
  listener.update(0.5);
  EXPECT_EQ(queue->clock(), 0.0f) << "the previous frame's time was exactly 0";
  listener.update(0.75);
  EXPECT_EQ(queue->clock(), 0.25f);
  listener.update(1.0);
  EXPECT_EQ(queue->clock(), 0.5f);
  EXPECT_EQ(CameraManager::instance()->mode(), (u32)CameraManager::kNone) << "no fixed camera in this level";
}

TEST_F(StartUpTest, EveryLightOfTheOpenDatabasesGetsAFlicker) {
  const Zy::Light a = Zy::Light::create("lamp_a", db), b = Zy::Light::create("lamp_b", db);
  a.setColor(Vec3f{1, 1, 1});
  b.setColor(Vec3f{0.5f, 0.5f, 0.5f});
  setRandomState(0);
  MyListener listener;
  ASSERT_EQ(listener.flickerCount(), 2u);
  bool seenA = false, seenB = false;
  for (u32 i = 0; i < 2; ++i) {
    seenA = seenA || listener.flicker(i).light == a;
    seenB = seenB || listener.flicker(i).light == b;
  }
  EXPECT_TRUE(seenA && seenB);
  // Five draws a light.
  u32 state = 0;
  for (int i = 0; i < 10; ++i) state = state * 1664525u + 1013904223u;
  EXPECT_EQ(randomState(), state);
}
