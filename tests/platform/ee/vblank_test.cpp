// Vertical blank, VIF1 and timer-1 interrupts reaching the EE at its
// cooperative points, in both clock modes, and deterministic replay.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "ee/eeclock.h"
#include "ee/intc.h"
#include "ee/kernel.h"
#include "ee/libgraph.h"
#include "hw/vif.h"
#include "hw/vu.h"
#include "platform/hw/dma_fixture.h"

using namespace dmatest;

namespace {

std::string g_trace;
int traceHandler(int cause) {
  g_trace += std::to_string(cause) + " ";
  if (cause == INTC_VIF1) hw::regWrite32(hw::VIF1_FBRST, 8);
  if (cause == INTC_TIMER1) hw::regWrite32(hw::T1_MODE, hw::regRead32(hw::T1_MODE) | 0x400);
  return 0;
}

class VblankTest : public HardwareTest {
 protected:
  void SetUp() override {
    HardwareTest::SetUp();
    GetThreadId();  // this thread is the EE
    eeCooperativePoint();  // nothing left over from an earlier test
    g_trace.clear();
  }
  void TearDown() override {
    eeVblankStop();
    HardwareTest::TearDown();
  }
};

TEST_F(VblankTest, DeterministicModeGivesOneVerticalBlankPerWait) {
  eeClockSetDeterministic(true);
  const int h = AddIntcHandler(INTC_VBLANK_START, traceHandler, 0);
  gsResetGraph(0, 1, 2, 0);
  EXPECT_EQ(2, gsLastReset().video);
  const uint64_t before = eeVblankCount();
  eeVblankPoll();  // no time has passed: nothing due
  eeCooperativePoint();
  EXPECT_EQ("", g_trace);
  for (int i = 0; i < 3; ++i) {
    const uint64_t t0 = eeClockCycles();
    const size_t delivered = g_trace.size();
    eeVblankIdle();
    EXPECT_EQ(before + i + 1, eeVblankCount());
    EXPECT_EQ(delivered, g_trace.size());  // not before the cooperative point
    eeCooperativePoint();
    EXPECT_LE(eeClockCycles() - t0, EE_BUS_HZ / 59 + 256);
  }
  EXPECT_EQ("2 2 2 ", g_trace);
  // Time passing by itself: one vertical blank per period.
  eeClockStepSeconds(1.0 / 59.94 + 1e-4);
  eeVblankPoll();
  eeVblankPoll();
  eeCooperativePoint();
  EXPECT_EQ("2 2 2 2 ", g_trace);
  RemoveIntcHandler(INTC_VBLANK_START, h);
}

TEST_F(VblankTest, RealTimeModeFollowsTheHostClockAtTheChosenRate) {
  eeClockSetDeterministic(false);
  for (int video : {2, 3}) {
    // Twelve vertical blanks never come sooner than the rate allows; a busy
    // host may only make them late.
    const auto t0 = std::chrono::steady_clock::now();
    const uint64_t start = eeVblankCount();
    gsResetGraph(0, 1, video, 0);
    while (eeVblankCount() - start < 12 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double rate = video == 2 ? 59.94 : 50.0;
    EXPECT_GE(eeVblankCount() - start, 12u) << "video " << video;
    EXPECT_GE(seconds, 12 / rate) << "video " << video;
    EXPECT_LT(seconds, 12 / rate + 2.0) << "video " << video;
    eeVblankStop();
  }
}

TEST_F(VblankTest, HandlersRunOnlyAtCooperativePointsAndInOrder) {
  eeClockSetDeterministic(true);
  const int hv = AddIntcHandler(INTC_VBLANK_START, traceHandler, 0);
  const int h5 = AddIntcHandler(INTC_VIF1, traceHandler, 0);
  const int h10 = AddIntcHandler(INTC_TIMER1, traceHandler, 0);
  EnableIntc(INTC_TIMER1);
  gsResetGraph(0, 1, 2, 0);
  // Timer 1: bus clock / 16, compare 100, clear on compare, interrupt.
  hw::regWrite32(hw::T1_COMP, 100);
  hw::regWrite32(hw::T1_COUNT, 0);
  hw::regWrite32(hw::T1_MODE, 0x1C1);
  // VIF1 stalls on a NOP with its interrupt bit.
  const Block b = wordBlock({0x80000000u, 0, 0, 0});
  sendNormal(1, b.address(), b.count);
  EXPECT_NE(0u, hw::regRead32(hw::VIF1_STAT) & (1u << 10));  // raises cause 5
  eeVblankIdle();                                           // cause 2
  eeClockStep(10 * 1600 / 256);                             // ten timer periods
  EXPECT_EQ("", g_trace);
  EXPECT_TRUE(running(1));
  eeCooperativePoint();
  EXPECT_EQ("5 2 10 ", g_trace);  // timer 1: at most one pending
  EXPECT_FALSE(running(1));      // the handler's STC released VIF1
  RemoveIntcHandler(INTC_VBLANK_START, hv);
  RemoveIntcHandler(INTC_VIF1, h5);
  RemoveIntcHandler(INTC_TIMER1, h10);
}

// A fragment that kicks a one-register packet naming the quadword at TOP.
hw::VuStep kickTop(hw::Vu& vu) {
  const Qword t = gifTag(1, true, 0, 1, 0xE);
  std::memcpy(vu.word(500), t.w, 16);
  const Qword ad = adWrite(0x62, vu.word(vu.top())[0]);
  std::memcpy(vu.word(501), ad.w, 16);
  vu.xgkick(500);
  return hw::VuStep::end();
}

std::vector<Recorder::Event> runScenario(Recorder& recorder) {
  hw::resetHardware();
  recorder.events.clear();
  eeDmaReset(1);
  uint64_t code[2];
  hw::vuFragmentCode(920, code);
  std::vector<uint32_t> w = {0x03000058, 0x02000082, 0, 0x4A020000 | 10,
                             uint32_t(code[0]), uint32_t(code[0] >> 32), uint32_t(code[1]), uint32_t(code[1] >> 32)};
  for (uint32_t i = 0; i < 4; ++i) {
    w.insert(w.end(), {0x01000404, 0x05000000, 0, 0x6C018000 | 0x8000, i * 7, 0, 0, 0});
    w.insert(w.end(), {0, 0, 0, (i == 2 ? 0x80000000u : 0) | 0x1400000A});
  }
  const Block b = wordBlock(w);
  arm(1);
  sendNormal(1, b.address(), b.count);
  for (int frame = 0; frame < 3; ++frame) {
    eeVblankIdle();
    eeCooperativePoint();
  }
  eeCop0Wait();
  return recorder.events;
}

TEST_F(VblankTest, TwoDeterministicRunsGiveTheSameStreamOfGsWrites) {
  eeClockSetDeterministic(true);
  static const bool registered = hw::vuRegisterFragment(920, "kick_top", 2, kickTop);
  ASSERT_TRUE(registered);
  const int h5 = AddIntcHandler(INTC_VIF1, traceHandler, 0);
  const int hv = AddIntcHandler(INTC_VBLANK_START, traceHandler, 0);
  gsResetGraph(0, 1, 2, 0);
  const std::vector<Recorder::Event> first = runScenario(recorder);
  const std::string firstTrace = g_trace;
  g_trace.clear();
  const std::vector<Recorder::Event> second = runScenario(recorder);
  ASSERT_EQ(4u, first.size());
  ASSERT_EQ(first.size(), second.size());
  for (size_t i = 0; i < first.size(); ++i) {
    EXPECT_EQ(first[i].reg, second[i].reg);
    EXPECT_EQ(first[i].value, second[i].value);
    EXPECT_EQ(uint64_t(i * 7), first[i].value);
  }
  EXPECT_EQ(firstTrace, g_trace);
  RemoveIntcHandler(INTC_VIF1, h5);
  RemoveIntcHandler(INTC_VBLANK_START, hv);
}

}  // namespace
