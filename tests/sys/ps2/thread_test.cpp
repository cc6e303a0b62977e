// Scheduling scenarios: each records the order in which threads ran.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "ee/eeclock.h"
#include "ee/intc.h"
#include "ee/kernel.h"
#include "sys/ps2/coopthread.h"
#include "sys/ps2/systhread.h"
#include "support/allocsweep.h"

namespace {

std::string g_trace;

void mark(const char* s) { g_trace += s; }

struct Step {
  const char* name;
  int rounds;
};

// Marks its name, then yields, `rounds` times.
void yielder(void* arg) {
  const Step* s = static_cast<const Step*>(arg);
  for (int i = 0; i < s->rounds; ++i) {
    mark(s->name);
    sysYield();
  }
}

int spawn(SysThreadEntry entry, void* arg, int priority = 3) {
  s64 id = -1;
  EXPECT_EQ(0, sysCreateThread(entry, arg, &id, 0, priority));
  return (int)id;
}

class ThreadTest : public ::testing::Test {
protected:
  void SetUp() override {
    eeClockSetDeterministic(true);
    sysThreadManager();
    g_trace.clear();
  }
};

TEST_F(ThreadTest, MainIsThreadZeroAndTlsStartsAtZero) {
  EXPECT_EQ(0, sysCurrentThread());
  EXPECT_EQ(3, sysGetThreadPriority(0));
  const int key = sysAllocTlsKey();
  ASSERT_GE(key, 0);
  EXPECT_EQ(0u, sysGetTls(key));
  sysSetTls(key, 0x1234567890ull);
  EXPECT_EQ(0x1234567890ull, sysGetTls(key));
  sysFreeTlsKey(key);
}

TEST_F(ThreadTest, EqualPrioritiesRoundRobinAndNewThreadGoesFirst) {
  Step a{"a", 3}, b{"b", 3};
  const int ia = spawn(yielder, &a);
  const int ib = spawn(yielder, &b);
  // Main yields: b was pushed last at the head, so b runs first.
  mark("m");
  sysYield();
  mark("m");
  Step c{"c", 1};
  const int ic = spawn(yielder, &c);
  sysYield();
  mark("m");
  EXPECT_EQ(0, sysDestroyThread(ia));
  EXPECT_EQ(0, sysDestroyThread(ib));
  EXPECT_EQ(0, sysDestroyThread(ic));
  EXPECT_EQ("mbamcbamba", g_trace.substr(0, 10));
}

TEST_F(ThreadTest, PriorityZeroNeverRunsUntilRaised) {
  Step z{"z", 1};
  const int iz = spawn(yielder, &z, 0);
  sysYield();
  sysYield();
  EXPECT_EQ("", g_trace);
  EXPECT_FALSE(sysIsThreadBlocked(iz));
  // Outranks the main thread (3): runs at once.
  EXPECT_EQ(0, sysSetThreadPriority(iz, 4));
  EXPECT_EQ("z", g_trace);
  EXPECT_EQ(0, sysDestroyThread(iz));
}

void sleeper(void* arg) {
  const Step* s = static_cast<const Step*>(arg);
  sysSleep(s->rounds * 0.01f);
  mark(s->name);
}

TEST_F(ThreadTest, SleepersWakeInTickOrderAndLaterWokenRunsFirst) {
  Step a{"a", 2}, b{"b", 1}, c{"c", 2};
  const int ia = spawn(sleeper, &a), ib = spawn(sleeper, &b), ic = spawn(sleeper, &c);
  const u64 before = sysClockTicks();
  mark("m");
  sysSleep(0.1f);
  mark("m");
  // The deterministic clock jumped to each deadline in turn.
  EXPECT_GE(sysClockTicks() - before, 58593u);
  EXPECT_LT(sysClockTicks() - before, 58593u + 10);
  for (int id : {ia, ib, ic}) EXPECT_EQ(0, sysDestroyThread(id));
  // c ran first and went to sleep before a: both wake in one check, c first,
  // so a, pushed at the head after it, runs first.
  EXPECT_EQ("mbacm", g_trace);
}

TEST_F(ThreadTest, SleepOfZeroOrLessDoesNotYield) {
  Step a{"a", 1};
  const int ia = spawn(yielder, &a);
  EXPECT_EQ(0, sysSleep(0));
  EXPECT_EQ(0, sysSleep(-1));
  EXPECT_EQ("", g_trace);
  EXPECT_EQ(0, sysDestroyThread(ia));
  EXPECT_EQ("a", g_trace);
}

struct Waiter {
  const char* name;
  int event;
};

void waiter(void* arg) {
  const Waiter* w = static_cast<const Waiter*>(arg);
  sysWaitEvent(w->event);
  mark(w->name);
}

TEST_F(ThreadTest, AutoResetEventWakesLastWaiterOnly) {
  const int ev = sysCreateEvent(false, false);
  Waiter a{"a", ev}, b{"b", ev}, c{"c", ev};
  const int ia = spawn(waiter, &a), ib = spawn(waiter, &b), ic = spawn(waiter, &c);
  sysYield();  // c, b, a start waiting in that order
  EXPECT_TRUE(sysIsThreadBlocked(ia));
  sysSetEvent(ev);
  EXPECT_EQ("", g_trace);  // same priority: no switch
  sysYield();
  EXPECT_EQ("a", g_trace);
  sysSetEvent(ev);
  sysYield();
  sysSetEvent(ev);
  for (int id : {ia, ib, ic}) EXPECT_EQ(0, sysDestroyThread(id));
  EXPECT_EQ("abc", g_trace);
  sysDestroyEvent(ev);
}

TEST_F(ThreadTest, ManualResetEventWakesAllAndStaysSignalled) {
  const int ev = sysCreateEvent(true, false);
  Waiter a{"a", ev}, b{"b", ev};
  const int ia = spawn(waiter, &a), ib = spawn(waiter, &b);
  sysYield();  // b, then a start waiting
  sysSetEvent(ev);
  sysYield();
  // Each woken waiter is pushed at the head of its ready list.
  EXPECT_EQ("ba", g_trace);
  EXPECT_TRUE(sysWaitEventTimeout(ev, 0));  // still signalled
  for (int id : {ia, ib}) EXPECT_EQ(0, sysDestroyThread(id));
}

TEST_F(ThreadTest, SetEventOfHigherPriorityWaiterSwitchesAtOnce) {
  const int ev = sysCreateEvent(false, false);
  Waiter h{"h", ev};
  const int ih = spawn(waiter, &h, 4);
  sysYield();
  mark("m");
  sysSetEvent(ev);
  mark("m");
  EXPECT_EQ("mhm", g_trace);
  EXPECT_EQ(0, sysDestroyThread(ih));
}

void timedWaiter(void* arg) {
  const Waiter* w = static_cast<const Waiter*>(arg);
  g_trace += sysWaitEventTimeout(w->event, 0.5) ? "T" : "F";
}

TEST_F(ThreadTest, TimedWaitTimesOutOrSeesTheEvent) {
  const int ev = sysCreateEvent(false, false);
  Waiter w{"", ev};
  int id = spawn(timedWaiter, &w);
  const u64 before = sysClockTicks();
  EXPECT_EQ(0, sysDestroyThread(id));
  EXPECT_EQ("F", g_trace);
  EXPECT_GE(sysClockTicks() - before, 585937u / 2);

  id = spawn(timedWaiter, &w);
  sysYield();
  // Resumed before the deadline: waits again.
  EXPECT_EQ(0, sysSetThreadSuspended(id, 0));
  sysYield();
  EXPECT_EQ("F", g_trace);
  sysSetEvent(ev);
  EXPECT_EQ(0, sysDestroyThread(id));
  EXPECT_EQ("FT", g_trace);
  EXPECT_FALSE(sysWaitEventTimeout(ev, 0));  // the waiter consumed it
  EXPECT_FALSE(sysWaitEventTimeout(999, 1));
}

TEST_F(ThreadTest, SuspendedThreadDoesNotRunUntilResumed) {
  Step a{"a", 2};
  const int ia = spawn(yielder, &a);
  EXPECT_EQ(0, sysSetThreadSuspended(ia, 1));
  EXPECT_TRUE(sysIsThreadBlocked(ia));
  sysYield();
  EXPECT_EQ("", g_trace);
  EXPECT_EQ(0, sysSetThreadSuspended(ia, 0));
  sysYield();
  EXPECT_EQ("a", g_trace);
  EXPECT_EQ(0, sysDestroyThread(ia));
}

int g_hookCalls = 0;
int countingHook(void* arg) {
  ++g_hookCalls;
  mark(static_cast<const char*>(arg));
  return 0;
}

TEST_F(ThreadTest, PollHooksRunInOrderAtEveryYieldAndASixthIsRefused) {
  static const char* names[] = {"1", "2", "3", "4", "5", "6"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(0, sysAddPollHook(countingHook, (void*)names[i]));
  EXPECT_EQ(-1, sysAddPollHook(countingHook, (void*)names[5]));
  sysYield();
  EXPECT_EQ("12345", g_trace);
  sysRemovePollHook(countingHook, (void*)names[1]);
  EXPECT_EQ(0, sysAddPollHook(countingHook, (void*)names[5]));
  g_trace.clear();
  sysYieldIfPreempted();
  EXPECT_EQ("13456", g_trace);
  for (int i = 0; i < 6; ++i) sysRemovePollHook(countingHook, (void*)names[i]);
}

TEST_F(ThreadTest, ThreadLocalSlotsArePerThread) {
  const int key = sysAllocTlsKey();
  sysSetTls(key, 7);
  static int k;
  k = key;
  static u64 seen;
  const int id = spawn([](void*) {
    seen = sysGetTls(k);
    sysSetTls(k, 99);
  }, nullptr);
  EXPECT_EQ(0, sysDestroyThread(id));
  EXPECT_EQ(0u, seen);
  EXPECT_EQ(7u, sysGetTls(key));
  EXPECT_EQ(0u, sysGetTls(-1));
  EXPECT_EQ(0u, sysGetTls(32));
  sysSetTls(40, 1);  // ignored
}

TEST_F(ThreadTest, AllKeysTakenAnswersMinusOne) {
  int keys[32];
  int taken = 0;
  for (int k; (k = sysAllocTlsKey()) >= 0;) keys[taken++] = k;
  EXPECT_EQ(-1, sysAllocTlsKey());
  ASSERT_GT(taken, 0);
  sysFreeTlsKey(keys[taken - 1]);
  EXPECT_EQ(keys[taken - 1], sysAllocTlsKey());
  for (int i = 0; i < taken; ++i) sysFreeTlsKey(keys[i]);
}

TEST_F(ThreadTest, InvalidIdsAnswerTheirErrors) {
  for (int id : {-1, 7, 1000}) {
    EXPECT_EQ(-1, sysGetThreadPriority(id));
    EXPECT_EQ(-1, sysSetThreadPriority(id, 2));
    EXPECT_FALSE(sysIsThreadBlocked(id));
    EXPECT_EQ(-1, sysSetThreadSuspended(id, 1));
    EXPECT_EQ(-1, sysDestroyThread(id));
  }
  EXPECT_EQ(-1, sysSetThreadPriority(0, 5));
  EXPECT_EQ(-1, sysSetThreadPriority(0, -1));
  EXPECT_EQ(3, sysGetThreadPriority(0));
  EXPECT_EQ(-1, sysDestroyThread(0));  // the running thread
  sysSetEvent(0);
  sysSetEvent(500);
  sysWaitEvent(-3);  // returns at once
}

TEST_F(ThreadTest, DestroyWaitsForTheEntryAndIdIsReused) {
  Step a{"a", 3};
  const int ia = spawn(yielder, &a);
  EXPECT_EQ(0, sysDestroyThread(ia));
  EXPECT_EQ("aaa", g_trace);
  EXPECT_EQ(-1, sysGetThreadPriority(ia));
  const int again = spawn(yielder, &a);
  EXPECT_EQ(ia, again);
  EXPECT_EQ(0, sysDestroyThread(again));
}

TEST_F(ThreadTest, FinishedThreadIsReclaimedByDestroy) {
  Step a{"a", 1};
  const int ia = spawn(yielder, &a);
  sysYield();
  sysYield();
  EXPECT_EQ("a", g_trace);
  EXPECT_EQ(-1, sysGetThreadPriority(ia));  // finished
  EXPECT_EQ(0, sysDestroyThread(ia));
  EXPECT_EQ(-1, sysDestroyThread(ia));
  // Many threads come and go without running out of kernel threads.
  for (int i = 0; i < 300; ++i) {
    const int id = spawn(yielder, &a);
    ASSERT_GE(id, 0);
    ASSERT_EQ(0, sysDestroyThread(id));
  }
}

TEST_F(ThreadTest, ThreadTimeCountsOnlyTheRunningThread) {
  eeClockStep(1000);
  const u64 t0 = sysThreadTime();
  const int id = spawn([](void*) { eeClockStep(5000); }, nullptr);
  EXPECT_EQ(0, sysDestroyThread(id));
  eeClockStep(100);
  const u64 t1 = sysThreadTime();
  EXPECT_EQ(100u, t1 - t0);
}

TEST_F(ThreadTest, YieldIfPreemptedSwitchesOnlyForAHigherPriority) {
  Step same{"s", 1};
  const int is = spawn(sleeper, &same);  // sleeps 0.01 s at priority 3
  sysYield();
  static Step high{"h", 1};
  const int ih = spawn(sleeper, &high, 4);
  sysYield();  // h runs (priority 4) and sleeps
  eeClockStepSeconds(0.02);
  mark("m");
  // h is due and outranks main; once it ends, s (woken at the head of list
  // 3) comes before main (appended at the tail).
  sysYieldIfPreempted();
  mark("m");
  EXPECT_EQ("mhsm", g_trace);
  for (int id : {is, ih}) EXPECT_EQ(0, sysDestroyThread(id));
}

int g_event;
int setEventFromHandler(int) {
  sysSetEvent(g_event);
  return 0;
}

TEST_F(ThreadTest, InterruptRunsAtTheNextCooperativePointOnly) {
  g_event = sysCreateEvent(false, false);
  Waiter h{"h", g_event};
  const int ih = spawn(waiter, &h, 4);
  sysYield();  // h waits
  const int handler = AddIntcHandler(INTC_VBLANK_START, setEventFromHandler, 0);
  std::thread host([] {
    eeMarkHostThread();
    eeRaiseInterrupt(INTC_VBLANK_START);
  });
  host.join();
  mark("m");
  EXPECT_EQ("m", g_trace);  // nothing ran while the EE did not yield
  sysYieldIfPreempted();
  mark("m");
  EXPECT_EQ("mhm", g_trace);
  RemoveIntcHandler(INTC_VBLANK_START, handler);
  EXPECT_EQ(0, sysDestroyThread(ih));
}

TEST_F(ThreadTest, HostThreadsAreNoEngineThreads) {
  const int key = sysAllocTlsKey();
  sysSetTls(key, 5);
  u64 seen = 1;
  int id = 0;
  std::thread host([&] {
    seen = sysGetTls(key);
    sysSetTls(key, 9);
    id = sysCurrentThread();
  });
  host.join();
  EXPECT_EQ(0u, seen);
  EXPECT_EQ(-1, id);
  EXPECT_EQ(5u, sysGetTls(key));
  EXPECT_EQ(0, sysCurrentThread());
}

int yieldingHook(void*) {
  mark("Y(");
  sysYield();  // runs the other hooks, never this one, and never switches
  mark(")");
  return 0;
}

TEST_F(ThreadTest, HookThatYieldsRunsTheOthersButNotItselfAndDoesNotSwitch) {
  Step a{"a", 1};
  const int ia = spawn(yielder, &a);
  ASSERT_EQ(0, sysAddPollHook(yieldingHook, nullptr));
  ASSERT_EQ(0, sysAddPollHook(countingHook, (void*)"2"));
  sysYield();
  // Main's yield: hook 1 yields (hook 2 runs inside), hook 2, then a runs.
  EXPECT_EQ("Y(2)2a", g_trace.substr(0, 6));
  sysRemovePollHook(yieldingHook, nullptr);
  sysRemovePollHook(countingHook, (void*)"2");
  EXPECT_EQ(0, sysDestroyThread(ia));
}

void countRuns(void* arg) { ++*static_cast<int*>(arg); }

TEST_F(ThreadTest, AThreadMadeWithEveryRequestRefusedInTurnRunsOrIsRefused) {
  // Mended: the first start of a thread took a block from a bare new and
  // ran the thread on a null one. A create either answers -1 with nothing
  // made, or its thread runs once it is switched to; nothing is kept.
  allocsweep::sweep("thread", [](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    int runs = 0;
    s64 id = -1;
    const int made = sysCreateThread(countRuns, &runs, &id, 0, 3);
    if (made == 0) sysYield();
    run.recover();
    if (made == 0) {
      EXPECT_EQ(1, runs);
      EXPECT_EQ(0, sysDestroyThread((int)id));
    } else {
      EXPECT_EQ(-1, made);
      EXPECT_EQ(0, runs);
    }
    if (run.n == 0) {
      EXPECT_EQ(0, made);
    }
    EXPECT_EQ(0, balance.kept());
  });
}

// Sleeps in a loop until told to stop; counts its sleeps and the refused.
struct LoopingSleeper {
  volatile bool stop = false;
  int sleeps = 0;
  int refused = 0;
};

void sleepLoop(void* arg) {
  LoopingSleeper* s = static_cast<LoopingSleeper*>(arg);
  while (!s->stop && s->sleeps < 1000) {
    ++s->sleeps;
    if (sysSleep(100.0f) != 0) ++s->refused;
  }
}

TEST_F(ThreadTest, ASleepNeverNeedsMemory) {
  // Mended: a sleep whose waking time could not be noted returned at once,
  // and a thread waiting in a loop of sleeps kept the processor for ever.
  // The thread table keeps room for a sleep of each of its threads: with
  // every request refused, each new sleeper still falls asleep at its first
  // sleep and the waiting thread gets the processor back.
  LoopingSleeper sleepers[64];
  int ids[64];
  int made = 0;
  for (; made < 64; ++made) {
    ids[made] = spawn(sleepLoop, &sleepers[made]);
    ASSERT_GE(ids[made], 0);
    {
      allocsweep::Failing failing(1, true);
      sysYield();
    }
    EXPECT_EQ(1, sleepers[made].sleeps) << "sleeper " << made;
    EXPECT_EQ(0, sleepers[made].refused) << "sleeper " << made;
    EXPECT_TRUE(sysIsThreadBlocked(ids[made])) << "sleeper " << made;
  }
  for (int i = 0; i < made; ++i) sleepers[i].stop = true;
  for (int i = 0; i < made; ++i) EXPECT_EQ(0, sysDestroyThread(ids[i]));
}

}  // namespace
