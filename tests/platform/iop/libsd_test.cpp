// The host IOP's sound library and hardware timers over the SPU2 model.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "clock_model.h"
#include "ee/eeclock.h"
#include "hw/spu2.h"
#include "iop/iophost.h"
#include "iop/iopmodule.h"
#include "iop/libsd.h"
#include "iop/timrman.h"
#include "support/nomemory.h"

namespace {

using namespace iop;

std::atomic<long> gFrames{0};
void countFrames(const int16_t*, int count) { gFrames += count; }

// Tests run the library on the test's thread with a hand-moved clock.
class Libsd : public ::testing::Test {
 protected:
  void SetUp() override {
    host::setManualClock(true);
    ASSERT_EQ(sceSdInit(0), 0);
  }
  spu2::Spu2& chip() { return spu2::machine(); }
};

// Each selector reaches its register of the right core and voice.
TEST_F(Libsd, SelectorsReachTheirRegisters) {
  sceSdSetParam(kSdVolLeft | sdVoice(1, 23), 0x1234);
  sceSdSetParam(kSdPitch | sdVoice(0, 5), 0x0759);
  sceSdSetParam(kSdAdsr2 | sdVoice(1, 0), 0x1FCD);
  sceSdSetParam(kSdMasterVolRight | 1, 0x3FFF);
  sceSdSetParam(kSdEffectVolLeft | 0, 0x2000);
  sceSdSetSwitch(kSdEffectSendLeft | 1, 0xABCDEF);
  sceSdSetSwitch(kSdPitchMod | 0, 0x1FFFFFE);
  sceSdSetAddr(kSdStartAddr | sdVoice(1, 2), 0x5010);
  sceSdSetAddr(kSdLoopAddr | sdVoice(0, 22), 0x6000);
  sceSdSetAddr(kSdEffectEnd | 0, 0x1DFFFF);
  sceSdSetCoreAttr(kSdCoreEffectEnable | 1, 1);

  EXPECT_EQ(chip().voiceParam(1, 23, spu2::kVolLeft), 0x1234);
  EXPECT_EQ(chip().voiceParam(0, 23, spu2::kVolLeft), 0);
  EXPECT_EQ(chip().voiceParam(0, 5, spu2::kPitch), 0x0759);
  EXPECT_EQ(chip().voiceParam(1, 0, spu2::kAdsr2), 0x1FCD);
  EXPECT_EQ(chip().coreParam(1, spu2::kMasterRight), 0x3FFF);
  EXPECT_EQ(chip().coreParam(0, spu2::kEffectLeft), 0x2000);
  EXPECT_EQ(chip().switchValue(1, spu2::kEffectSendLeft), 0xABCDEFu);
  EXPECT_EQ(chip().switchValue(0, spu2::kPitchMod), 0xFFFFFEu);  // 24 voices
  EXPECT_EQ(chip().voiceAddr(1, 2, spu2::kStartAddr), 0x5010u);
  EXPECT_EQ(chip().voiceAddr(0, 22, spu2::kLoopAddr), 0x6000u);
  EXPECT_EQ(chip().coreAddr(0, spu2::kEffectEnd), 0x1DFFFFu);
  EXPECT_TRUE(chip().effectActive(1));
  EXPECT_FALSE(chip().effectActive(0));

  EXPECT_EQ(sceSdGetParam(kSdVolLeft | sdVoice(1, 23)), 0x1234);
  EXPECT_EQ(sceSdGetParam(kSdEnvelope | sdVoice(1, 23)), 0);
  EXPECT_EQ(sceSdGetSwitch(kSdEffectSendLeft | 1), 0xABCDEFu);
  EXPECT_EQ(sceSdGetAddr(kSdLoopAddr | sdVoice(0, 22)), 0x6000u);
  EXPECT_EQ(sceSdGetAddr(kSdEffectEnd | 0), 0x1DFFFFu);
}

TEST(LibsdDeath, MisuseIsLoud) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  host::setManualClock(true);
  EXPECT_DEATH(sceSdSetParam(kSdPitch, 0x1000), "before sceSdInit");
  ASSERT_EQ(sceSdInit(0), 0);
  struct Case {
    void (*call)();
    const char* message;
  };
  const Case cases[] = {
      {[] { sceSdSetParam(0x0600, 1); }, "unknown or read-only selector"},
      {[] { sceSdSetParam(kSdEnvelope | sdVoice(0, 1), 1); }, "unknown or read-only selector"},
      {[] { sceSdSetParam(kSdPitch | (24 << 1), 1); }, "names voice 24"},
      {[] { sceSdGetParam(0x0F80); }, "unknown selector"},
      {[] { sceSdSetSwitch(0x1400, 1); }, "unknown switch selector"},
      {[] { sceSdSetAddr(kSdCurrentAddr | sdVoice(0, 1), 0); }, "unknown or read-only selector"},
      {[] { sceSdSetAddr(0x2340, 0); }, "unknown or read-only selector"},
      {[] { sceSdGetAddr(0x1E00); }, "unknown selector"},
      {[] { sceSdSetCoreAttr(12, 1); }, "unknown attribute selector"},
      {[] { sceSdSetAddr(kSdStartAddr, 0x200000); }, "past sound memory"},
  };
  for (const Case& c : cases) EXPECT_DEATH(c.call(), c.message);
}

TEST(LibsdInit, CanBeMadeToFail) {
  host::setManualClock(true);
  host::sdFailInit(true);
  EXPECT_LT(sceSdInit(0), 0);
  host::sdFailInit(false);
  EXPECT_EQ(sceSdInit(0), 0);
}

// A transfer completes later: its data reach sound memory only then, and the
// status tells when. A read brings sound memory back.
TEST_F(Libsd, VoiceTransferCompletesLater) {
  // 1 MiB takes tens of milliseconds: still running when looked at at once.
  std::vector<uint8_t> data(1024 * 1024);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + 1);
  ASSERT_EQ(sceSdVoiceTrans(0, kSdTransWrite, data.data(), 0x4000, uint32_t(data.size())), int(data.size()));
  EXPECT_EQ(sceSdVoiceTransStatus(0, kSdTransCheck), 0u);
  EXPECT_EQ(chip().memory()[0x4000], 0);
  EXPECT_EQ(sceSdVoiceTransStatus(1, kSdTransCheck), 1u);  // the other channel is idle
  EXPECT_EQ(sceSdVoiceTransStatus(0, kSdTransWait), 1u);
  EXPECT_EQ(std::memcmp(chip().memory() + 0x4000, data.data(), data.size()), 0);

  std::vector<uint8_t> back(256);
  sceSdVoiceTrans(1, kSdTransRead, back.data(), 0x4000 + 512, 256);
  EXPECT_EQ(sceSdVoiceTransStatus(1, kSdTransWait), 1u);
  EXPECT_EQ(std::memcmp(back.data(), data.data() + 512, 256), 0);
}

TEST_F(Libsd, BadTransfersAreLoud) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<uint8_t> data(0x1000);
  EXPECT_DEATH(sceSdVoiceTrans(0, kSdTransWrite, data.data(), 0x1FF800, 0x1000), "outside sound memory");
  EXPECT_DEATH(sceSdVoiceTrans(2, kSdTransWrite, data.data(), 0, 0x1000), "no transfer channel");
  // The effect area of mode 1 below 0x1DFFFF, switched on as the driver does.
  sceSdSetAddr(kSdEffectEnd | 0, 0x1DFFFF);
  const SdEffectAttr fx{1, 0, 0, 0, 0};
  sceSdSetEffectAttr(0, &fx);
  sceSdClearEffectWorkArea(0, 0, 1);
  sceSdSetCoreAttr(kSdCoreEffectEnable | 0, 1);
  const uint32_t first = 0x1E0000 - spu2::effectAreaSize(1);
  EXPECT_DEATH(sceSdVoiceTrans(0, kSdTransWrite, data.data(), first - 0x800, 0x1000), "effect work area");
  sceSdVoiceTrans(0, kSdTransWrite, data.data(), first - 0x1000, 0x1000);
  EXPECT_DEATH(sceSdVoiceTrans(0, kSdTransWrite, data.data(), 0, 0x10), "still busy");
  EXPECT_EQ(sceSdVoiceTransStatus(0, kSdTransWait), 1u);
}

// The timer calls its handler in interrupt context at its compare period;
// the handler's answer re-arms it, 0 stops it. The SPU2 renders 800 samples
// at every 1/60 s alongside.
struct TimerLog {
  int calls = 0;
  int stopAfter = 0;
  bool interrupt = true;
  u32 period = 0;
};

unsigned int tick(void* p) {
  TimerLog* log = static_cast<TimerLog*>(p);
  ++log->calls;
  log->interrupt = log->interrupt && host::inTimerInterrupt();
  return log->calls == log->stopAfter ? 0 : log->period;
}

TEST_F(Libsd, TimerTicksWithTheSpu2) {
  gFrames = 0;
  spu2::setOutput(countFrames);
  iop_sys_clock_t clock;
  USec2SysClock(16666, &clock);
  TimerLog log;
  log.period = clock.lo;
  log.stopAfter = 12;
  const int id = AllocHardTimer(TC_SYSCLOCK, 32, 1);
  ASSERT_GT(id, 0);
  ASSERT_EQ(SetTimerHandler(id, clock.lo, tick, &log), KE_OK);
  ASSERT_EQ(SetupHardTimer(id, TC_SYSCLOCK, 0, 1), KE_OK);
  ASSERT_EQ(StartHardTimer(id), KE_OK);
  EXPECT_FALSE(host::inTimerInterrupt());
  host::advanceClock(host::kClocksPerTick * 10);
  EXPECT_EQ(log.calls, 10);
  EXPECT_TRUE(log.interrupt);
  EXPECT_EQ(gFrames.load(), 10 * spu2::kSamplesPerTick);
  host::advanceClock(host::kClocksPerTick * 10);
  EXPECT_EQ(log.calls, 12);  // stopped by its answer 0
  EXPECT_EQ(gFrames.load(), 20 * spu2::kSamplesPerTick);
  EXPECT_LT(AllocHardTimer(2, 32, 1), 0);  // only the system clock is modelled
  EXPECT_LT(AllocHardTimer(TC_SYSCLOCK, 32, 3), 0);
}

// Handlers that make a blocking call; each must fail loudly.
unsigned int waitTransferTick(void*) {
  sceSdVoiceTransStatus(0, kSdTransWait);
  return 0;
}
unsigned int clearAreaTick(void*) {
  sceSdClearEffectWorkArea(0, 0, 0);
  return 0;
}
unsigned int waitSemaTick(void* sema) {
  WaitSema(*static_cast<int*>(sema));
  return 0;
}

TEST_F(Libsd, BlockingInATimerHandlerIsLoud) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static int sema = -1;
  const iop_sema_t param{0, 0, 0, 1};
  sema = CreateSema(&param);
  struct Case {
    TimerHandler handler;
    const char* message;
  };
  const Case cases[] = {
      {waitTransferTick, "timer handler"},
      {clearAreaTick, "timer handler"},
      {waitSemaTick, "blocking call outside an IOP thread"},
  };
  for (const Case& c : cases) {
    EXPECT_DEATH(
        {
          const int id = AllocHardTimer(TC_SYSCLOCK, 32, 1);
          SetTimerHandler(id, 1000, c.handler, &sema);
          StartHardTimer(id);
          host::advanceClock(2000);
        },
        c.message);
  }
}

// On an IOP thread, waiting for a transfer lets other IOP work run.
TEST(LibsdThreads, WaitingReleasesTheIopCpu) {
  static std::vector<uint8_t> data(1u << 20);
  std::atomic<bool> waiting{false};
  std::atomic<int> grabbed{0};
  std::thread iopSide([&] {
    static std::atomic<bool>* w = &waiting;
    host::runOnIop(
        [](void*) {
          if (sceSdInit(0) != 0) return -1;
          sceSdVoiceTrans(0, kSdTransWrite, data.data(), 0, u32(data.size()));
          *w = true;
          return int(sceSdVoiceTransStatus(0, kSdTransWait));
        },
        nullptr);
    waiting = false;
  });
  while (!waiting) std::this_thread::yield();
  while (waiting) {
    if (host::cpuMutex().try_lock()) {
      ++grabbed;
      host::cpuMutex().unlock();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  iopSide.join();
  EXPECT_GT(grabbed.load(), 0);
}

// In the deterministic mode the SPU2 renders one tick per 1/60 s of the run's
// stepped clock and nothing while the clock stands still.
TEST(LibsdClock, DeterministicTicksFollowTheRunsClock) {
  eeClockSetDeterministic(true);
  host::setManualClock(false);  // the clock thread on the run's clock
  gFrames = 0;
  spu2::setOutput(countFrames);
  ASSERT_EQ(host::runOnIop([](void*) { return sceSdInit(0); }, nullptr), 0);
  host::waitClockPass();
  EXPECT_EQ(gFrames.load(), 0);
  eeClockStepSeconds(0.5 + 1e-4);
  host::waitClockPass();
  EXPECT_EQ(gFrames.load(), 30 * spu2::kSamplesPerTick);
  eeClockStepSeconds(1.0 / 60 - 2e-4);  // just short of the 31st tick
  host::waitClockPass();
  EXPECT_EQ(gFrames.load(), 30 * spu2::kSamplesPerTick);
  eeClockSetDeterministic(false);
}

// While the deterministic clock stands, nothing falls due: the clock thread
// stays asleep instead of looking every half millisecond (it may look at
// most once per 5 ms), and still runs what a step brings.
TEST(LibsdClock, DeterministicClockThreadSleepsWhileTheClockStands) {
  eeClockSetDeterministic(true);
  host::setManualClock(false);
  gFrames = 0;
  spu2::setOutput(countFrames);
  ASSERT_EQ(host::runOnIop([](void*) { return sceSdInit(0); }, nullptr), 0);
  host::waitClockPass();
  const u64 before = host::clockPasses();
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const u64 passes = host::clockPasses() - before;
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LE(double(passes), ms / 5 + 2) << passes << " passes in " << ms << " ms";
  // An IOP thread moving the clock has what falls due run for it.
  ASSERT_EQ(host::runOnIop(
                [](void*) {
                  eeClockStepSeconds(0.1 + 1e-4);
                  return 0;
                },
                nullptr),
            0);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (gFrames.load() < 6 * spu2::kSamplesPerTick && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  EXPECT_EQ(gFrames.load(), 6 * spu2::kSamplesPerTick);
  eeClockSetDeterministic(false);
}

// The IOP clock where the deterministic clock, stepping from `from` in
// steps of 256 EE cycles, first reaches IOP clock `due`.
u64 iopClockReaching(u64 due, uint64_t from) {
  return clockmodel::iopClockAt(clockmodel::eeCyclesReaching(due, from));
}

struct Stamps {
  std::atomic<bool> started{false};
  std::atomic<u64> start{0};
  std::atomic<bool> ended{false};
  std::atomic<u64> end{0};
};

// Deterministic clock: runs fn on an IOP thread (fn stamps the IOP clock
// before and after what it waits for), lets 50 ms of host time pass with
// the run's clock standing, then steps the clock by 0.5 s. Answers the EE
// cycles before the step.
uint64_t runAcrossAStep(int (*fn)(void*), Stamps* stamps) {
  std::thread iopSide([fn, stamps] { host::runOnIop(fn, stamps); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!stamps->started && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(stamps->started);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(stamps->ended) << "ended by host time";
  const uint64_t from = eeClockCycles();
  eeClockStepSeconds(0.5);
  iopSide.join();
  return from;
}

void stampStart(Stamps* s) {
  s->start = host::clockNow();
  s->started = true;
}

void stampEnd(Stamps* s) {
  s->end = host::clockNow();
  s->ended = true;
}

// With the deterministic clock a thread in DelayThread wakes on the run's
// clock: host time alone never wakes it, and a long step stops at its time
// for it, so it sees the clock at its wake-up (2 ms = 73,728 IOP clocks).
TEST(IopClock, DeterministicDelayWakesAtTheRunsTime) {
  eeClockSetDeterministic(true);
  host::setManualClock(false);
  Stamps stamps;
  const uint64_t from = runAcrossAStep(
      [](void* p) {
        Stamps* s = static_cast<Stamps*>(p);
        stampStart(s);
        DelayThread(2000);
        stampEnd(s);
        return 0;
      },
      &stamps);
  ASSERT_TRUE(stamps.ended);
  EXPECT_EQ(stamps.end.load(), iopClockReaching(stamps.start + 73728, from));
  eeClockSetDeterministic(false);
}

// With the deterministic clock a voice transfer ends on the run's clock:
// 64 KiB at about 16 MiB/s take about 3.9 ms of it, however long the host
// takes, and a thread waiting for the transfer wakes at its end.
TEST(LibsdClock, DeterministicTransferEndsOnTheRunsClock) {
  eeClockSetDeterministic(true);
  host::setManualClock(false);
  ASSERT_EQ(host::runOnIop([](void*) { return sceSdInit(0); }, nullptr), 0);
  Stamps stamps;
  runAcrossAStep(
      [](void* p) {
        static uint8_t data[64 * 1024];
        std::memset(data, 0x5A, sizeof data);
        Stamps* s = static_cast<Stamps*>(p);
        stampStart(s);
        sceSdVoiceTrans(0, kSdTransWrite, data, 0x4000, sizeof data);
        sceSdVoiceTransStatus(0, kSdTransWait);
        stampEnd(s);
        return 0;
      },
      &stamps);
  ASSERT_TRUE(stamps.ended);
  const double ms = double(stamps.end - stamps.start) * 1000.0 / double(host::kIopClockHz);
  EXPECT_GT(ms, 3.9);
  EXPECT_LT(ms, 4.0);
  EXPECT_EQ(spu2::machine().memory()[0x4000 + 0x100], 0x5A);
  eeClockSetDeterministic(false);
}

TEST(LibsdModule, LoadsAsAConsoleModule) {
  EXPECT_GT(host::loadModule("cdrom0:\\MODULES\\LIBSD.IRX;1", 0, nullptr), 0);
  EXPECT_TRUE(host::moduleLoaded("libsd.irx"));
}

// The clock's thread cannot be done without: with no room for it the run
// ends through the host's out-of-memory path. (Aborted: std::thread's
// failure to start, uncaught.)
TEST(LibsdClock, NoRoomForTheClocksThreadEndsTheRunWithAMessage) {
#if !ZY_NO_MEMORY_TESTS
  GTEST_SKIP() << "the sanitizers' allocator reports a refused block itself";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        host::setManualClock(false);
        takeAllMemory();
        {
          std::lock_guard<std::mutex> hold(host::cpuMutex());
          host::startClock();
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "host: out of memory for a host thread");
#endif
}

}  // namespace
