#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "ee/eeclock.h"
#include "ee/intc.h"
#include "ee/kernel.h"
#include "ee/libcdvd.h"
#include "support/nomemory.h"

#include <ctime>

namespace {

std::string g_trace;

int handlerA(int cause) {
  g_trace += "A" + std::to_string(cause);
  return 0;
}
int handlerB(int cause) {
  g_trace += "B" + std::to_string(cause);
  return 0;
}
int stopper(int) {
  g_trace += "S";
  return 1;
}
void deferred(void* arg) { g_trace += static_cast<const char*>(arg); }

TEST(IntcTest, DeliveredOnlyAtCooperativePointsInOrder) {
  GetThreadId();  // this thread is the EE
  const int a = AddIntcHandler(INTC_VIF1, handlerA, 0);
  const int b = AddIntcHandler(INTC_VIF1, handlerB, 0);
  const int a2 = AddIntcHandler(INTC_VBLANK_START, handlerA, 0);
  std::thread host([] {
    eeMarkHostThread();
    eeRaiseInterrupt(INTC_VBLANK_START);
    eePostDeferred(deferred, (void*)"d");
    eeRaiseInterrupt(INTC_VIF1);
    eeRaiseInterrupt(INTC_VBLANK_START);  // still pending: coalesced
  });
  host.join();
  EXPECT_EQ("", g_trace);
  eeCooperativePoint();
  EXPECT_EQ("A2dA5B5", g_trace);
  RemoveIntcHandler(INTC_VIF1, a);
  RemoveIntcHandler(INTC_VIF1, b);
  RemoveIntcHandler(INTC_VBLANK_START, a2);
}

// A host thread raises an interrupt, and posts a deferred call in a node it
// keeps (as a finished SIF call's server does), asking for no memory: with
// none left both are queued and delivered. (The interrupt's node was
// allocated: abort, signal 6.)
TEST(IntcTest, AHostThreadWithoutMemoryRaisesAnInterrupt) {
#if !ZY_NO_MEMORY_TESTS
  GTEST_SKIP() << "the sanitizers' allocator reports a refused block itself";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static int heard;
  EXPECT_EXIT(
      {
        GetThreadId();
        const int id = AddIntcHandler(INTC_VBLANK_START, [](int) { return ++heard, 0; }, 0);
        static EeDeferredNode kept;
        static int ten = 10;
        onHostThreadWithoutMemory([] {
          eeMarkHostThread();
          eeRaiseInterrupt(INTC_VBLANK_START);
          eePostDeferredNode(&kept, [](void* by) { heard += *static_cast<int*>(by); }, &ten);
        });
        eeCooperativePoint();
        RemoveIntcHandler(INTC_VBLANK_START, id);
        std::_Exit(heard == 11 ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "");
#endif
}

TEST(IntcTest, ChainOrderStopAndMasking) {
  GetThreadId();
  g_trace.clear();
  const int a = AddIntcHandler(INTC_VIF1, handlerA, 0);
  const int s = AddIntcHandler(INTC_VIF1, stopper, 1);  // first
  EXPECT_EQ(1, DisableIntc(INTC_VIF1));
  EXPECT_EQ(0, DisableIntc(INTC_VIF1));
  eeRaiseInterrupt(INTC_VIF1);
  eeCooperativePoint();
  EXPECT_EQ("", g_trace);
  EXPECT_EQ(1, EnableIntc(INTC_VIF1));
  const int wasEnabled = DI();
  EXPECT_EQ(1, wasEnabled);
  eeCooperativePoint();
  EXPECT_EQ("", g_trace);
  EI();
  eeCooperativePoint();
  EXPECT_EQ("S", g_trace);
  EXPECT_EQ(0, RemoveIntcHandler(INTC_VIF1, s));
  EXPECT_EQ(-1, RemoveIntcHandler(INTC_VIF1, s));
  eeRaiseInterrupt(INTC_VIF1);
  eeCooperativePoint();
  EXPECT_EQ("SA5", g_trace);
  RemoveIntcHandler(INTC_VIF1, a);
  EXPECT_EQ(-1, AddIntcHandler(99, handlerA, 0));
  EXPECT_EQ(-1, EnableIntc(-1));
}

int g_sema;
int signalFromHandler(int) {
  iSignalSema(g_sema);
  return 0;
}

TEST(IntcTest, WaitingEeDeliversAndWakes) {
  GetThreadId();
  g_trace.clear();
  const EeSemaParam p{0, 1, 0, 0};
  g_sema = CreateSema(&p);
  const int h = AddIntcHandler(INTC_VBLANK_START, signalFromHandler, 0);
  std::thread host([] {
    eeMarkHostThread();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    eeRaiseInterrupt(INTC_VBLANK_START);
  });
  EXPECT_EQ(g_sema, WaitSema(g_sema));  // every EE thread waits: delivered here
  host.join();
  RemoveIntcHandler(INTC_VBLANK_START, h);
  DeleteSema(g_sema);
}

TEST(TimerTest, CompareInterruptAdvancesAndAcknowledges) {
  eeClockSetDeterministic(true);
  eeTimerWrite(1, EE_TIMER_COUNT, 0);
  eeTimerWrite(1, EE_TIMER_COMP, 100);
  eeTimerWrite(1, EE_TIMER_MODE, EE_TMODE_CLKS_BUS256 | EE_TMODE_ZRET | EE_TMODE_CUE | EE_TMODE_CMPE);
  EXPECT_EQ(0u, eeTimerRead(1, EE_TIMER_COUNT));
  eeClockStep(250);
  EXPECT_EQ(250u, eeTimerRead(1, EE_TIMER_COUNT));
  EXPECT_TRUE(eeTimerRead(1, EE_TIMER_MODE) & EE_TMODE_EQUF);
  eeTimerWrite(1, EE_TIMER_MODE, eeTimerRead(1, EE_TIMER_MODE));  // acknowledge one period
  EXPECT_EQ(150u, eeTimerRead(1, EE_TIMER_COUNT));
  eeTimerWrite(1, EE_TIMER_MODE, eeTimerRead(1, EE_TIMER_MODE));
  EXPECT_EQ(50u, eeTimerRead(1, EE_TIMER_COUNT));
  EXPECT_FALSE(eeTimerRead(1, EE_TIMER_MODE) & EE_TMODE_EQUF);
  eeTimerWrite(1, EE_TIMER_MODE, 0);
}

TEST(TimerTest, FreeRunningCounterWrapsAndRaisesOverflow) {
  eeClockSetDeterministic(true);
  eeTimerWrite(2, EE_TIMER_COUNT, 0xFFF0);
  eeTimerWrite(2, EE_TIMER_MODE, EE_TMODE_CLKS_BUS256 | EE_TMODE_CUE | EE_TMODE_OVFE);
  eeClockStep(0x20);
  EXPECT_EQ(0x10u, eeTimerRead(2, EE_TIMER_COUNT));
  EXPECT_TRUE(eeTimerRead(2, EE_TIMER_MODE) & EE_TMODE_OVFF);
  eeTimerWrite(2, EE_TIMER_MODE, eeTimerRead(2, EE_TIMER_MODE));
  EXPECT_FALSE(eeTimerRead(2, EE_TIMER_MODE) & EE_TMODE_OVFF);
  eeTimerWrite(2, EE_TIMER_MODE, 0);
}

TEST(CdClockTest, ReadsTheHostUtcTimeInPackedDecimal) {
  CdClock c{};
  const time_t before = time(nullptr);
  ASSERT_EQ(1, sceCdReadClock(&c));
  tm utc;
  gmtime_r(&before, &utc);
  auto dec = [](uint8_t v) { return (v >> 4) * 10 + (v & 15); };
  EXPECT_EQ(utc.tm_year % 100, dec(c.year));
  EXPECT_EQ(utc.tm_mon + 1, dec(c.month));
  EXPECT_EQ(utc.tm_mday, dec(c.day));
  EXPECT_EQ(utc.tm_hour, dec(c.hour));
  EXPECT_LE(dec(c.second), 59);
  EXPECT_EQ(0, sceCdReadClock(nullptr));
}

}  // namespace
