// The application object without a screen: the swap task's frames, the
// listener walks, the run loop's stop and quit, the settings its handle
// fronts, and what the lower areas ask of it.
#include <functional>

#include "api/clientlink.h"
#include "app/swaptask.h"
#include "app_fixture.h"
#include "sound/speakerset.h"
#include "support/allocsweep.h"
#include "sys/ps2/sysplatform.h"

namespace {

using namespace apptest;

// Notes the engine time of every update; runs the scenario's action.
class Recorder : public Zy::ApplicationListener {
public:
  void update(double seconds) override {
    times.push_back(seconds);
    if (onUpdate) onUpdate((int)times.size());
  }
  void closeRequested() override { ++closes; }
  std::vector<double> times;
  int closes = 0;
  std::function<void(int)> onUpdate;
};

void initApp(const Zy::Application& handle) {
  int argc = 0;
  handle.init(argc, nullptr);
}

TEST_F(AppTest, SwapTaskCallsListenersFromItsSecondStepWithTheScaledEngineTime) {
  initApp(handle);
  Recorder r;
  ASSERT_EQ(ZY_OK, handle.addListener(&r));
  ASSERT_EQ(ZY_OK, handle.setTimeScale(2.0f));
  int steps = 0;
  r.onUpdate = [&](int n) {
    EXPECT_NE(nullptr, app->swapTask());
    if (n < 4) {
      eeClockStepSeconds(n == 1 ? 0.25 : 0.75);  // no upper bound without a screen
      return;
    }
    steps = n;
    handle.stop();
  };
  EXPECT_EQ(ZY_OK, handle.run(1));
  EXPECT_EQ(4, steps);
  ASSERT_EQ(4u, r.times.size());
  EXPECT_NEAR(0.5, r.times[1] - r.times[0], 1e-4);
  EXPECT_NEAR(1.5, r.times[2] - r.times[1], 1e-4);
  EXPECT_NEAR(1.5, r.times[3] - r.times[2], 1e-4);
  // The engine clock stands still between frames.
  const double after = handle.time();
  eeClockStepSeconds(1.0);
  EXPECT_EQ(after, handle.time());
  EXPECT_EQ(ZY_OK, handle.quit());
  EXPECT_EQ(nullptr, app->swapTask());
  EXPECT_FALSE(app->quitFlag());
}

// Mended: init was void, so a program went on with root:/ never assigned
// and every file read as missing.
TEST_F(AppTest, InitWithoutMemoryForTheRootDirectoryAnswersOutOfMemoryAndChangesNothing) {
  const std::string rootBefore = sysRoot();
  const bool initialisedBefore = app->initialised();
  char program[] = "/usr/local/games/bin/zydemo";
  char* argv[] = {program, nullptr};
  int argc = 1;
  eefail::failRequest(1, true);
  const ZyResult result = handle.init(argc, argv);
  eefail::stop();
  EXPECT_EQ(ZY_E_OUTOFMEMORY, result);
  EXPECT_EQ(rootBefore, sysRoot());
  EXPECT_EQ(initialisedBefore, app->initialised());
}

TEST_F(AppTest, ListenerAddedTwiceIsCalledTwiceAndRemovingOnceLeavesOneCall) {
  Recorder a, b;
  ASSERT_EQ(ZY_OK, handle.addListener(&a));
  ASSERT_EQ(ZY_OK, handle.addListener(&a));
  ASSERT_EQ(ZY_OK, handle.addListener(&b));
  app->notifyUpdate(1.0);
  EXPECT_EQ(2u, a.times.size());
  EXPECT_EQ(1u, b.times.size());
  ASSERT_EQ(ZY_OK, handle.removeListener(&a));
  app->notifyUpdate(2.0);
  EXPECT_EQ(3u, a.times.size());
  ASSERT_EQ(ZY_OK, handle.removeListener(&a));
  EXPECT_EQ(ZY_E_LISTENER_NOT_REGISTERED, handle.removeListener(&a));
  EXPECT_EQ(ZY_E_LISTENER_NOT_REGISTERED, Utils::lastError());
  app->notifyCloseRequested();
  EXPECT_EQ(0, a.closes);
  EXPECT_EQ(1, b.closes);
}

TEST_F(AppTest, ListenerChangesDuringAWalk) {
  // Removing itself and a later listener: neither is called again in this
  // walk; one added during the walk is called in the same walk.
  Recorder first, second, late;
  first.onUpdate = [&](int) {
    handle.removeListener(&first);
    handle.removeListener(&second);
    handle.addListener(&late);
  };
  handle.addListener(&first);
  handle.addListener(&second);
  app->notifyUpdate(1.0);
  EXPECT_EQ(1u, first.times.size());
  EXPECT_EQ(0u, second.times.size());
  EXPECT_EQ(1u, late.times.size());
  app->notifyUpdate(2.0);
  EXPECT_EQ(1u, first.times.size());
  EXPECT_EQ(2u, late.times.size());
}

TEST_F(AppTest, ListenersAddedDuringAWalkAreCalledInThatWalk) {
  // The walk runs while its index is below the count: whatever is appended
  // before the walk ends is reached, at every position of the adder.
  const struct {
    const char* what;
    int adder;  // which of the three registered listeners adds
    int added;  // how many it adds
  } cases[] = {{"the first adds one", 0, 1}, {"the last adds one", 2, 1}, {"the middle adds two", 1, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder registered[3], late[2];
    registered[c.adder].onUpdate = [&](int n) {
      if (n == 1)
        for (int k = 0; k < c.added; ++k) handle.addListener(&late[k]);
    };
    for (Recorder& r : registered) handle.addListener(&r);
    app->notifyUpdate(1.0);
    for (int k = 0; k < c.added; ++k) EXPECT_EQ(1u, late[k].times.size()) << k;
    for (Recorder& r : registered) EXPECT_EQ(1u, r.times.size());
    app->notifyUpdate(2.0);
    for (int k = 0; k < c.added; ++k) EXPECT_EQ(2u, late[k].times.size()) << k;
    for (Recorder& r : registered) handle.removeListener(&r);
    for (int k = 0; k < c.added; ++k) handle.removeListener(&late[k]);
  }
}

TEST_F(AppTest, StopStopsTheSwapTaskAndASecondRunStartsNoSecondOne) {
  // The mended faults: before, stop left the swap task running and every
  // run made another one, so listeners were called twice per frame.
  initApp(handle);
  Recorder r;
  handle.addListener(&r);
  EXPECT_EQ(ZY_OK, handle.run(0));
  ZytQueueTask* first = app->swapTask();
  ASSERT_NE(nullptr, first);
  EXPECT_TRUE(first->isRunning());
  EXPECT_EQ(ZY_OK, handle.run(0));
  EXPECT_EQ(first, app->swapTask());
  r.onUpdate = [&](int n) {
    if (n == 5) handle.stop();
  };
  EXPECT_EQ(ZY_OK, handle.run(1));
  EXPECT_EQ(first, app->swapTask());
  EXPECT_EQ(5u, r.times.size());
  EXPECT_FALSE(first->isRunning());
  EXPECT_TRUE(app->quitFlag());
  EXPECT_EQ(ZY_OK, handle.quit());
  EXPECT_EQ(nullptr, app->swapTask());
  // A new run after quit starts a new task.
  r.onUpdate = [&](int) { handle.stop(); };
  EXPECT_EQ(ZY_OK, handle.run(1));
  EXPECT_EQ(6u, r.times.size());
  EXPECT_EQ(ZY_OK, handle.quit());
}

TEST_F(AppTest, ARunWithoutRoomForTheWorldsClientAnswersOutOfMemory) {
  // Mended: a run without a screen went on when the world had no room for
  // its stand-in client, and the world then asked for nothing (a residency
  // request answered at once with nothing asked). With each request
  // refused in turn (the world's list of clients empty): out of memory and
  // no swap task running, or the world's client in place; a run with memory
  // then starts whole.
  initApp(handle);
  ZytWorld* world = ZytWorld::instance();
  u32 refusals = 0;
  allocsweep::sweep("run without a screen", [&](const allocsweep::Run& run) {
    {
      const allocsweep::Unrefused setUp;
      world->resetForTesting();
    }
    Utils::clearLastError();
    const ZyResult ran = handle.run(0);
    run.recover();
    const ZytQueueTask* task = app->swapTask();
    if (ran == ZY_OK) {
      EXPECT_NE(nullptr, world->currentClient());
      EXPECT_TRUE(task && task->isRunning());
    } else {
      ++refusals;
      EXPECT_EQ(ZY_E_OUTOFMEMORY, ran);
      EXPECT_EQ(ZY_E_OUTOFMEMORY, Utils::lastError());
      EXPECT_EQ(nullptr, world->currentClient());
      EXPECT_FALSE(task && task->isRunning());
      EXPECT_EQ(ZY_OK, handle.run(0));
      EXPECT_NE(nullptr, world->currentClient());
    }
    EXPECT_EQ(ZY_OK, handle.quit());
  });
  EXPECT_GT(refusals, 0u);
  world->resetForTesting();
}

TEST_F(AppTest, BlockingRunBeforeInitLogsAndGoesOn) {
  TestLogger* errors = captureChannel(Utils::LOG_ERROR);
  Recorder r;
  r.onUpdate = [&](int) { handle.stop(); };
  handle.addListener(&r);
  EXPECT_EQ(ZY_OK, handle.run(1));
  EXPECT_EQ(1u, errors->countOf("Application::init has not been called"));
  EXPECT_EQ(1u, r.times.size());
  handle.quit();
  // Once initialised, nothing is logged.
  initApp(handle);
  errors->lines.clear();
  app->checkInit();
  EXPECT_TRUE(errors->lines.empty());
}

TEST_F(AppTest, TheApplicationFillsWhatTheLowerAreasAsk) {
  EXPECT_EQ(app, Zy::ZytClientLink::installed());
  EXPECT_EQ(app, Zy::ZytSoundClient::installed());
  // No screen: world sound finds no running screen.
  EXPECT_EQ(nullptr, app->runningScreen());
}

TEST_F(AppTest, HandleFamily) {
  EXPECT_EQ(Zy::Application::TYPE_ID, handle.typeId());
  EXPECT_EQ(handle, Zy::Application::cast(handle));
  EXPECT_FALSE(Zy::Application::cast(makeThing()).isValid());
  EXPECT_EQ(1, handle.yield());
  // A null handle answers the handle table's code, or a zero value.
  const Zy::Application none;
  Recorder r;
  EXPECT_EQ(ZY_E_NULL_HANDLE, none.addListener(&r));
  EXPECT_EQ(ZY_E_NULL_HANDLE, none.run(0));
  EXPECT_EQ(ZY_E_NULL_HANDLE, none.setMemoryBudget(1));
  EXPECT_EQ(0, none.memoryBudget());
  EXPECT_EQ(0.0, none.time());
  EXPECT_EQ(0, none.yield());
}

TEST_F(AppTest, MemoryBudget) {
  MemoryBudget& budget = MemoryBudget::instance();
  ASSERT_EQ(ZY_OK, handle.setMemoryBudget(0x200000));
  EXPECT_EQ(0x200000, handle.memoryBudget());
  EXPECT_EQ(0x300000u, budget.highMark());
  EXPECT_EQ(0, handle.memoryBudgetIncrease());
  budget.setExtraAllowance(0x1000);
  EXPECT_EQ(0x201000, handle.memoryBudgetFree());
  // Displaced objects hold more than low mark + increase: negative.
  ASSERT_EQ(ZY_OK, handle.setMemoryBudget(0));
  budget.setExtraAllowance(0);
  EXPECT_LE(handle.memoryBudgetFree(), 0);
  EXPECT_EQ(-(int)budget.heldBytes(), handle.memoryBudgetFree());
  ASSERT_EQ(ZY_OK, handle.setPurgeEnabled(0));
  EXPECT_EQ(0, handle.purgeEnabled());
  ASSERT_EQ(ZY_OK, handle.setPurgeEnabled(1));
  EXPECT_EQ(1, handle.purgeEnabled());
}

TEST_F(AppTest, TimeScaleKeepsTheEngineTimeContinuous) {
  const double before = handle.time();
  ASSERT_EQ(ZY_OK, handle.setTimeScale(3.0f));
  EXPECT_NEAR(before, handle.time(), 1e-4);
  EXPECT_NEAR(3.0f, handle.timeScale(), 1e-4);
  eeClockStepSeconds(0.5);
  EXPECT_NEAR(before + 1.5, handle.time(), 1e-3);
}

TEST_F(AppTest, ResidencyListenersHearTheirKinds) {
  struct Heard : Zy::ResidencyListener {
    void resident(const Zy::Object& o) override { objects.push_back(o); }
    std::vector<Zy::Object> objects;
  } created, clumps;
  ASSERT_EQ(ZY_OK, handle.addResidencyListener(&created));
  ASSERT_EQ(ZY_OK, handle.addClumpListener(&clumps));
  const Zy::Object a = makeThing(), b = makeThing();
  ZytPacketQueue* queue = ZytPacketQueue::instance();
  queue->post(message(PACKET_NEW_PERSISTENT_OBJECT, a), 1, nullptr);
  queue->post(message(PACKET_CLUMP_LOADED, b), 0, nullptr);
  queue->post(message(PACKET_OBJECT_RESIDENT, a), 0, nullptr);
  queue->dispatch((u32)-1);
  ASSERT_EQ(1u, created.objects.size());
  EXPECT_EQ(a, created.objects[0]);
  ASSERT_EQ(1u, clumps.objects.size());
  EXPECT_EQ(b, clumps.objects[0]);
  EXPECT_EQ(ZY_OK, handle.removeClumpListener(&clumps));
  EXPECT_EQ(ZY_E_LISTENER_NOT_REGISTERED, handle.removeClumpListener(&clumps));
  EXPECT_EQ(ZY_E_LISTENER_NOT_REGISTERED, handle.removeResidencyListener(&clumps));
}

}  // namespace
