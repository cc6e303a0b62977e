/*
 * Checks the tick clock, its conversion to seconds, calendar time and the scalable clock built on
 * it. The fixture makes the EE clock deterministic, so eeClockStep moves time by exact amounts and
 * most results can be compared without tolerance. eeCooperativePoint lets the pending timer
 * handler run, so the tests choose how far it lags behind the counter.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "ee/eeclock.h"
#include "ee/intc.h"
#include "ee/libcdvd.h"
#include "sys/ps2/sysclock.h"

namespace {

class ClockTest : public ::testing::Test {
protected:
  void SetUp() override {
    eeClockSetDeterministic(true);
    sysClock();
  }
};

TEST_F(ClockTest, RateAndSeconds) {
  EXPECT_EQ(585937u, sysTicksPerSecond());
  EXPECT_DOUBLE_EQ(1.0 / 585937, sysClock()->secondsPerTick());
  const double s0 = sysClockSeconds();
  eeClockStep(585937);
  EXPECT_NEAR(1.0, sysClockSeconds() - s0, 1e-9);
}

TEST_F(ClockTest, TicksStayExactWhateverTheTimerInterruptLag) {
  const u64 t0 = sysTicks();
  for (int i = 0; i < 10; ++i) {
    eeClockStep(1000);  // more than three compare periods each
    EXPECT_EQ(t0 + 1000u * (i + 1), sysTicks());
    // Runs at i = 0, 3, 6 and 9, so up to 3000 ticks pile up between handler runs and must still
    // be counted.
    if (i % 3 == 0) eeCooperativePoint();  // the handler runs now and then
  }
}

TEST_F(ClockTest, TicksNeverGoBackForAReaderOnAnotherHostThread) {
  std::atomic<bool> stop{false};
  std::atomic<bool> wentBack{false};
  std::thread reader([&] {
    u64 last = 0;
    while (!stop) {
      const u64 t = sysTicks();
      // Equal readings are fine; only a smaller one fails.
      if (t < last) wentBack = true;
      last = t;
    }
  });
  for (int i = 0; i < 20000; ++i) {
    eeClockStep(150);
    eeCooperativePoint();  // the timer handler moves base and counter
  }
  // Must come before join, since the reader loops until it sees the flag.
  stop = true;
  reader.join();
  EXPECT_FALSE(wentBack);
}

TEST_F(ClockTest, SamplingACopyLeavesTheSingletonUnchanged) {
  sysClock()->sample();
  const u64 sampled = *sysClock()->now();
  eeClockStep(500);
  EXPECT_EQ(sampled + 500, sysClockTicks());
  // now() keeps the last sample, while sysClockTicks reads the live count.
  EXPECT_EQ(sampled, *sysClock()->now());
  sysClock()->sample();
  EXPECT_EQ(sampled + 500, *sysClock()->now());
}

TEST(CalendarTest, DriveClockGivesSecondsSince1970) {
  // Fields are BCD, seconds first and year last: 0x56, 0x34, 0x12 is 12:34:56.
  struct Case {
    CdClock clock;
    double seconds;
  } cases[] = {
      {{0, 0x00, 0x00, 0x00, 0, 0x01, 0x01, 0x00}, 946684800.0},  // 2000-01-01
      {{0, 0x56, 0x34, 0x12, 0, 0x29, 0x02, 0x24}, 1709210096.0},  // 2024-02-29 12:34:56
      {{0, 0x59, 0x59, 0x23, 0, 0x31, 0x12, 0x99}, 4102444799.0},  // 2099-12-31 23:59:59
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(c.seconds, sysCalendarSeconds(c.clock));
}

TEST(CalendarTest, WallClockFollowsTheHost) {
  // The base is the host's UTC time when the clock started, at most as long
  // ago as this program has run.
  const double now = (double)time(nullptr);
  const double base = sysTimeSeconds() - (double)sysTicks() / 585937.0;
  // One second of slack, because time() drops the fraction.
  EXPECT_LE(base, now + 1);
  EXPECT_GE(base, now - 600);
  s64 out = 0;
  EXPECT_EQ((s64)(sysTimeSeconds() * 0.001), sysTimeScaled(&out));
  EXPECT_EQ(out, sysTimeScaled(nullptr));
}

using Utils::ScaledClock;
using Utils::TimeValue;

TEST_F(ClockTest, ScaledClockPauseResumeRateAdvance) {
  ScaledClock c;
  const TimeValue start = c.now();
  EXPECT_NEAR(ScaledClock::realNow().value, start.value, 1);
  const TimeValue atPause = c.pause();
  eeClockStep(2 * 585937);
  EXPECT_EQ(atPause, c.now());
  // TimeValue counts 65536 to the second, so two seconds of ticks give 131072.
  EXPECT_NEAR(2 * 65536, c.pausedFor().value, 2);
  c.resume();
  EXPECT_NEAR(atPause.value, c.now().value, 2);

  const TimeValue before = c.now();
  c.setRate(TimeValue(2 * 65536));
  // A new rate applies from here on and must not make the time jump.
  EXPECT_NEAR(before.value, c.now().value, 2);
  eeClockStep(585937);
  EXPECT_NEAR(before.value + 2 * 65536, c.now().value, 4);

  const TimeValue same = c.now();
  c.setRate(TimeValue(2 * 65536));
  EXPECT_EQ(same, c.now());

  EXPECT_EQ(0, c.advance(TimeValue(0)).value);
  EXPECT_EQ(0, c.advance(TimeValue(-5)).value);
  EXPECT_EQ(same, c.now());
  // The step is scaled by the rate: 65536 at double rate advances 131072.
  EXPECT_EQ(2 * 65536, c.advance(TimeValue(65536)).value);
  EXPECT_EQ(same.value + 2 * 65536, c.now().value);
}

}  // namespace
