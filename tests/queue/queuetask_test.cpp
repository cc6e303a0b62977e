// Queue tasks on the cooperative thread manager, with the deterministic
// clock: each scenario records the order in which the threads ran.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ee/eeclock.h"
#include "queue/queuetask.h"
#include "sys/ps2/sysclock.h"
#include "sys/ps2/systhread.h"

namespace {

std::string g_trace;

void mark(const std::string& s) { g_trace += s + " "; }

double now() { return Utils::ScaledClock::realNow().toSecondsDouble(); }

// A task whose step runs a scenario's action; notes its hooks in the trace.
class ScriptTask : public ZytQueueTask {
public:
  explicit ScriptTask(int mode, float interval = 0.0f, int hookAnswer = 1)
      : ZytQueueTask(mode), m_hookAnswer(hookAnswer) {
    setInterval(interval);
  }
  ~ScriptTask() override { stop(); }

  void step(ZytQueuePacket** packet, int) override {
    ++steps;
    stepTimes.push_back(now());
    if (action) action(steps, packet);
  }
  const char* name() override { return "ScriptTask"; }
  int startHook() override {
    mark(m_hookAnswer ? "hook" : "hook0");
    return m_hookAnswer;
  }
  void begin() override { mark("begin"); }
  void end() override { mark("end"); }
  void stopHook() override { mark("stophook"); }

  void feed(TaskPacketQueue* queue) { setPacketQueue(queue); }

  int steps = 0;
  std::vector<double> stepTimes;
  std::function<void(int, ZytQueuePacket**)> action;

private:
  int m_hookAnswer;
};

class QueueTaskTest : public ::testing::Test {
protected:
  void SetUp() override {
    eeClockSetDeterministic(true);
    sysThreadInit(nullptr);
    g_trace.clear();
  }
};

TEST_F(QueueTaskTest, PacingSleepsTheRestOfTheIntervalButAtLeastTwelvePercent) {
  ScriptTask task(ZytQueueTask::THREAD_MODE, 0.1f);
  task.action = [&](int n, ZytQueuePacket**) {
    mark("s" + std::to_string(n));
    if (n == 1) eeClockStepSeconds(0.03);  // within the interval
    if (n == 2) eeClockStepSeconds(0.25);  // overruns it
    if (n == 3) task.stop();
  };
  mark("main");
  EXPECT_EQ(1, task.start());
  mark("started");
  sysSleep(2.0f);
  mark("woke");
  EXPECT_EQ("main begin s1 hook started s2 s3 stophook end woke ", g_trace);
  ASSERT_EQ(3u, task.stepTimes.size());
  EXPECT_NEAR(0.1, task.stepTimes[1] - task.stepTimes[0], 1e-3);
  EXPECT_NEAR(0.25 + 0.012, task.stepTimes[2] - task.stepTimes[1], 1e-3);
  EXPECT_GE(task.processorTime().toSecondsDouble(), 0.279);
  EXPECT_FALSE(task.isRunning());
  EXPECT_FALSE(task.stopRequested());
}

TEST_F(QueueTaskTest, IntervalZeroNeverSleeps) {
  ScriptTask task(ZytQueueTask::THREAD_MODE);
  task.setPriority(2);
  task.action = [&](int n, ZytQueuePacket**) {
    mark("s" + std::to_string(n));
    if (n == 4) task.stop();
  };
  EXPECT_EQ(1, task.start());
  mark("started");
  // The main thread outranks the task, so it went on at once; while it
  // sleeps the task steps without ever sleeping, so no time passes.
  sysSleep(1.0f);
  mark("woke");
  EXPECT_EQ("begin hook started s1 s2 s3 s4 stophook end woke ", g_trace);
  ASSERT_EQ(4u, task.stepTimes.size());
  EXPECT_EQ(task.stepTimes[0], task.stepTimes[3]);
}

TEST_F(QueueTaskTest, StopFromInsideAStepReturnsAtOnceAndTheBodyEndsAfterIt) {
  ScriptTask task(ZytQueueTask::THREAD_MODE, 0.05f);
  task.action = [&](int n, ZytQueuePacket**) {
    mark("s" + std::to_string(n));
    if (n == 2) {
      EXPECT_EQ(1, task.stop());
      mark("stopped");
      EXPECT_TRUE(task.isRunning());
      EXPECT_EQ(1, task.stop());  // asked already: no second hook
    }
  };
  EXPECT_EQ(1, task.start());
  sysSleep(1.0f);
  mark("main");
  EXPECT_EQ(1, task.stop());  // not running: nothing happens
  EXPECT_EQ("begin s1 hook s2 stophook stopped end main ", g_trace);
  EXPECT_EQ(2, task.steps);
}

// A stop asked by the task itself must not let another thread's stop
// return while the body still runs (the caller may free the task).
TEST_F(QueueTaskTest, OutsideStopWaitsForABodyThatAlreadyAskedToStop) {
  ScriptTask* task = new ScriptTask(ZytQueueTask::THREAD_MODE, 0.05f);
  task->action = [&](int n, ZytQueuePacket**) {
    mark("s" + std::to_string(n));
    if (n == 1) {
      task->stop();
      sysSleep(0.5f);  // the main thread runs meanwhile
      mark("step done");
    }
  };
  EXPECT_EQ(1, task->start());
  mark("started");
  EXPECT_EQ(1, task->stop());
  mark("stop returned");
  EXPECT_FALSE(task->isRunning());
  delete task;
  mark("deleted");
  EXPECT_EQ("begin s1 stophook hook started step done end stop returned deleted ", g_trace);
}

TEST_F(QueueTaskTest, StartHookRefusalLeavesTheTaskStopped) {
  ScriptTask task(ZytQueueTask::THREAD_MODE, 0.1f, 0);
  EXPECT_EQ(0, task.start());
  EXPECT_FALSE(task.isRunning());
  EXPECT_EQ("begin hook0 stophook end ", g_trace);
  EXPECT_EQ(1, task.steps);
}

TEST_F(QueueTaskTest, StoppedTaskStartsAgain) {
  ScriptTask task(ZytQueueTask::THREAD_MODE, 0.1f);
  task.action = [&](int n, ZytQueuePacket**) { mark("s" + std::to_string(n)); };
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(1, task.start());
    EXPECT_TRUE(task.isRunning());
    sysSleep(0.15f);
    EXPECT_EQ(1, task.stop());
    EXPECT_FALSE(task.isRunning());
    EXPECT_FALSE(task.stopRequested());
    mark("stopped");
  }
  EXPECT_EQ("begin s1 hook s2 stophook end stopped begin s3 hook s4 stophook end stopped ",
            g_trace);
}

// Steps at 0.1 s intervals; none while suspended.
void checkSuspension(int mode) {
  ScriptTask task(mode, 0.1f);
  task.action = [&](int n, ZytQueuePacket**) { mark("s" + std::to_string(n)); };
  const double t0 = now();
  EXPECT_EQ(1, task.start());
  sysSleep(0.25f);
  task.suspend();
  mark("suspend");
  sysSleep(0.5f);
  mark("resume");
  task.resume();
  sysSleep(0.25f);
  task.stop();
  EXPECT_EQ("begin s1 hook s2 s3 suspend resume s4 s5 s6 stophook end ", g_trace);
  ASSERT_EQ(6u, task.stepTimes.size());
  EXPECT_LT(task.stepTimes[2] - t0, 0.25);
  EXPECT_GT(task.stepTimes[3] - t0, 0.749);
  EXPECT_LT(task.stepTimes[3] - t0, 0.8);
}

TEST_F(QueueTaskTest, SuspendAndResumeInThreadMode) { checkSuspension(ZytQueueTask::THREAD_MODE); }

TEST_F(QueueTaskTest, SuspendAndResumeInLockedMode) { checkSuspension(ZytQueueTask::LOCKED_MODE); }

TEST_F(QueueTaskTest, LockedResumeWithoutSuspendLetsTheNextSuspendPass) {
  ScriptTask task(ZytQueueTask::LOCKED_MODE, 0.1f);
  EXPECT_EQ(1, task.start());
  task.resume();
  task.suspend();
  sysSleep(0.55f);
  EXPECT_FALSE(task.isSuspended());
  EXPECT_GE(task.steps, 5);
  task.stop();
  EXPECT_FALSE(task.isRunning());
}

// A packet-fed locked task steps once per packet and wakes for a stop.
TEST_F(QueueTaskTest, LockedTaskFedByAPacketQueue) {
  TaskPacketQueue queue;
  ScriptTask task(ZytQueueTask::LOCKED_MODE);
  task.feed(&queue);
  std::vector<u32> kinds;
  ZytQueuePacket* kept = nullptr;
  task.action = [&](int, ZytQueuePacket** packet) {
    kinds.push_back(*packet ? (*packet)->kind() : 99u);
    if (*packet && (*packet)->kind() == 2) {
      kept = *packet;  // taken out of the holder: the body leaves it alone
      *packet = nullptr;
    }
  };
  EXPECT_EQ(1, task.start());
  sysSleep(0.1f);
  EXPECT_TRUE(kinds.empty());
  for (u32 k = 1; k <= 3; ++k) EXPECT_TRUE(queue.push(new ZytQueuePacket(k)));
  sysSleep(0.1f);
  EXPECT_EQ((std::vector<u32>{1, 2, 3}), kinds);
  task.stop();
  EXPECT_FALSE(task.isRunning());
  EXPECT_EQ((std::vector<u32>{1, 2, 3, 99}), kinds);  // the stop's empty packet
  delete kept;
}

TEST(TaskPacketQueueTest, FirstInFirstOutWithABound) {
  TaskPacketQueue queue(2);
  ZytQueuePacket a(1), b(2), c(3);
  EXPECT_EQ(nullptr, queue.pop());
  EXPECT_TRUE(queue.push(&a));
  EXPECT_TRUE(queue.push(&b));
  EXPECT_FALSE(queue.push(&c));  // full: the caller keeps it
  EXPECT_EQ(2u, queue.count());
  EXPECT_EQ(&a, queue.pop());
  EXPECT_TRUE(queue.push(&c));
  EXPECT_EQ(&b, queue.pop());
  EXPECT_EQ(&c, queue.pop());
  EXPECT_EQ(nullptr, queue.pop());
  EXPECT_TRUE(queue.isEmpty());
  EXPECT_EQ(0u, queue.count());
}

}  // namespace
