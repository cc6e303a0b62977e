/*
 * Checks thread and semaphore calls by letting started threads append letters to one shared trace
 * string, so the order of execution can be compared as text. The test thread stores its own id and
 * a semaphore's id in globals before starting a thread, because the thread entries read them. The
 * later tests start no thread and compare return values, the id on success and -1 on refusal.
 */
#include <gtest/gtest.h>

#include <string>

#include "ee/kernel.h"

namespace {

std::string g_trace;
int g_back;
int g_main;

void signaller(void*) {
  g_trace += "w";
  SignalSema(g_back);
}

void sleeper(void*) {
  g_trace += "s";
  // Ends the test thread's SleepThread, but that thread resumes only when this one sleeps, so it
  // sees "s" without "r".
  ReleaseWaitThread(g_main);
  SleepThread();
  g_trace += "r";
  SignalSema(g_back);
}

int startThread(void (*entry)(void*)) {
  EeThreadParam tp{};
  tp.entry = entry;
  tp.initPriority = 7;
  const int t = CreateThread(&tp);
  EXPECT_GT(t, 0);
  EXPECT_EQ(t, StartThread(t, nullptr));
  return t;
}

TEST(KernelTest, StartedOrReleasedThreadRunsOnlyOnceTheCallerWaits) {
  g_main = GetThreadId();
  ASSERT_GT(g_main, 0);
  // Matches the started threads' priority of 7, so readying one does not preempt the test.
  ChangeThreadPriority(0, 7);
  const EeSemaParam p{0, 1, 0, 0};
  g_back = CreateSema(&p);

  const int w = startThread(signaller);
  g_trace += "m";
  EXPECT_EQ(g_back, WaitSema(g_back));
  g_trace += "M";
  EXPECT_EQ("mwM", g_trace);
  EXPECT_EQ(w, DeleteThread(w));  // dormant once its entry returned

  g_trace.clear();
  const int s = startThread(sleeper);
  EXPECT_EQ(g_main, SleepThread());
  EXPECT_EQ("s", g_trace);
  EXPECT_EQ(s, ReleaseWaitThread(s));
  // The sleeper is ready but has not run; the WaitSema below lets it add "r".
  EXPECT_EQ("s", g_trace);
  EXPECT_EQ(g_back, WaitSema(g_back));
  EXPECT_EQ("sr", g_trace);
  DeleteThread(s);
  DeleteSema(g_back);
}

TEST(KernelTest, SemaphoreCountsAndRefusesBeyondItsMaximum) {
  // Starts at 1 of 2: one signal fills it, two takes empty it.
  const EeSemaParam p{1, 2, 0, 0};
  const int sema = CreateSema(&p);
  EXPECT_EQ(sema, SignalSema(sema));
  EXPECT_EQ(-1, SignalSema(sema));
  EeSemaStatus st{};
  EXPECT_EQ(sema, ReferSemaStatus(sema, &st));
  EXPECT_EQ(2, st.count);
  EXPECT_EQ(2, st.maxCount);
  EXPECT_EQ(1, st.initCount);
  EXPECT_EQ(sema, PollSema(sema));
  EXPECT_EQ(sema, WaitSema(sema));
  EXPECT_EQ(-1, PollSema(sema));
  EXPECT_EQ(sema, DeleteSema(sema));
  EXPECT_EQ(-1, PollSema(sema));
}

TEST(KernelTest, BadIdsAnswerMinusOneAndChangeNothing) {
  for (int id : {-1, 0, 255, 256, 4000}) {
    EXPECT_EQ(-1, StartThread(id, nullptr));
    EXPECT_EQ(-1, ReleaseWaitThread(id));
    EXPECT_EQ(-1, TerminateThread(id));
    EXPECT_EQ(-1, DeleteThread(id));
    EXPECT_EQ(-1, DeleteSema(id));
    EXPECT_EQ(-1, WaitSema(id));
    EXPECT_EQ(-1, PollSema(id));
    EXPECT_EQ(-1, SignalSema(id));
    EXPECT_EQ(-1, iSignalSema(id));
    EeSemaStatus st{};
    EXPECT_EQ(-1, ReferSemaStatus(id, &st));
  }
  EXPECT_EQ(-1, CreateThread(nullptr));
  EeThreadParam tp{};
  EXPECT_EQ(-1, CreateThread(&tp));  // no entry
  // Initial count 2 exceeds the maximum of 1.
  const EeSemaParam bad{2, 1, 0, 0};
  EXPECT_EQ(-1, CreateSema(&bad));
  EXPECT_EQ(-1, ChangeThreadPriority(0, 128));
  EXPECT_EQ(-1, TerminateThread(GetThreadId()));
}

}  // namespace
