/*
 * Turns either the host's monotonic clock or a manually stepped count into bus cycles, and derives
 * four timers from it on demand. Nothing ticks in the background: a running timer stores the tick
 * at which its counter was 0, and its count, flags and interrupts are computed from the time
 * elapsed since. Writing a counter or changing a mode moves that origin. Interrupts go out only
 * when eeTimersPoll runs, so a due event waits for the next poll. One mutex guards the timers; the
 * clock itself uses atomics.
 */
#include "ee/eeclock.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <time.h>

#include "ee/intc.h"
#include "ee/kernel.h"

namespace {

int64_t hostNanoseconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

// 0 undecided, 1 host clock, 2 deterministic.
std::atomic<int> g_mode{0};
std::atomic<int64_t> g_hostStart{0};
std::atomic<uint64_t> g_steppedCycles{0};
std::atomic<void (*)(uint64_t)> g_advance{nullptr};

int mode() {
  int m = g_mode.load(std::memory_order_acquire);
  if (m != 0) return m;
  const int chosen = eeClockParseSetting(getenv("ZY_CLOCK")) ? 2 : 1;
  int expected = 0;
  if (g_mode.compare_exchange_strong(expected, chosen)) {
    g_hostStart.store(hostNanoseconds());
    return chosen;
  }
  // Another thread chose first; the failed exchange has loaded its choice into expected.
  return expected;
}

struct Timer {
  uint32_t mode = 0;
  uint32_t comp = 0;
  uint32_t frozen = 0;    // the counter while not counting
  int64_t origin = 0;     // timer ticks at which the counter was 0 (may precede time 0)
  uint64_t ackedCompare = 0;
  uint64_t ackedOverflow = 0;
  // Set once the interrupt is raised, until the event is acknowledged or the timer rebased, so
  // repeated polls raise it once.
  bool raisedCompare = false;
  bool raisedOverflow = false;
};

std::mutex g_timerLock;
Timer g_timers[4];

uint64_t timerTicks(uint32_t mode) {
  const uint64_t cycles = eeClockCycles();
  switch (mode & 3) {
    case EE_TMODE_CLKS_BUS: return cycles;
    case EE_TMODE_CLKS_BUS16: return cycles / 16;
    case EE_TMODE_CLKS_BUS256: return cycles / 256;
    // Multiplying before dividing avoids accumulated rounding: one tick is about 9533.5 cycles.
    default: return (uint64_t)((unsigned __int128)cycles * EE_HBLANK_HZ / EE_BUS_HZ);
  }
}

bool counting(const Timer& t) { return (t.mode & EE_TMODE_CUE) != 0; }
bool clearsOnCompare(const Timer& t) { return (t.mode & EE_TMODE_ZRET) != 0; }
uint64_t period(const Timer& t) { return t.comp ? t.comp : 0x10000; }

uint64_t elapsed(const Timer& t) {
  if (!counting(t)) return t.frozen;
  const int64_t e = (int64_t)timerTicks(t.mode) - t.origin;
  return e > 0 ? (uint64_t)e : 0;
}

// Compares reached since the origin. A free-running counter meets comp once per 0x10000 ticks:
// with comp 0x100 and 0x10100 elapsed, that is 2. Clearing on compare, the answer is just 0 or 1,
// since each acknowledgement moves the origin.
uint64_t compareEvents(const Timer& t) {
  const uint64_t e = elapsed(t);
  if (clearsOnCompare(t)) return e >= period(t) ? 1 : 0;
  return e >= t.comp ? (e - t.comp) / 0x10000 + 1 : 0;
}

uint64_t overflowEvents(const Timer& t) {
  if (clearsOnCompare(t) && t.comp) return 0;
  return elapsed(t) >> 16;
}

uint32_t counter(const Timer& t) {
  const uint64_t e = elapsed(t);
  return clearsOnCompare(t) ? (uint32_t)e : (uint32_t)(e & 0xFFFF);
}

// Restarts the counter at value, keeping no unacknowledged events.
void rebase(Timer& t, uint32_t value) {
  t.frozen = value;
  // The origin goes negative when value exceeds the ticks so far: writing 500 at tick 100 gives
  // -400, so tick 150 reads 550.
  t.origin = (int64_t)timerTicks(t.mode) - (int64_t)value;
  t.ackedCompare = clearsOnCompare(t) ? 0 : compareEvents(t);
  t.ackedOverflow = overflowEvents(t);
  t.raisedCompare = t.raisedOverflow = false;
}

uint32_t modeWithFlags(const Timer& t) {
  uint32_t m = t.mode & 0x3FF;
  if (compareEvents(t) > t.ackedCompare) m |= EE_TMODE_EQUF;
  if (overflowEvents(t) > t.ackedOverflow) m |= EE_TMODE_OVFF;
  return m;
}

}  // namespace

bool eeClockParseSetting(const char* setting) {
  if (!setting || !*setting || strcmp(setting, "host") == 0) return false;
  if (strcmp(setting, "deterministic") == 0) return true;
  fprintf(stderr, "ZY_CLOCK=%s: expected deterministic or host; using the host clock\n", setting);
  return false;
}

uint64_t eeClockCycles() {
  if (mode() == 2) return g_steppedCycles.load(std::memory_order_acquire);
  const int64_t ns = hostNanoseconds() - g_hostStart.load(std::memory_order_relaxed);
  // 128 bits are needed: the product would overflow 64 bits after about 123 seconds.
  return (uint64_t)((unsigned __int128)(ns > 0 ? ns : 0) * EE_BUS_HZ / 1000000000u);
}

uint64_t eeClockTicks() { return eeClockCycles() / 256; }

bool eeClockDeterministic() { return mode() == 2; }

void eeClockSetDeterministic(bool deterministic) {
  // Time continues from where it is in either direction.
  const uint64_t cycles = eeClockCycles();
  g_steppedCycles.store(cycles);
  const int64_t ns = (int64_t)((unsigned __int128)cycles * 1000000000u / EE_BUS_HZ);
  // Back-dates the start so that the host clock reads the same cycles now. The mode is stored
  // last, with release, so a reader that sees it also sees both bases.
  g_hostStart.store(hostNanoseconds() - ns);
  g_mode.store(deterministic ? 2 : 1, std::memory_order_release);
}

void eeClockSetAdvanceHandler(void (*fn)(uint64_t cycles)) { g_advance.store(fn); }

void eeClockAdvanceTo(uint64_t cycles) {
  uint64_t now = g_steppedCycles.load(std::memory_order_acquire);
  // A failed exchange reloads now, so a concurrent later time ends the loop and the clock is never
  // set back.
  while (now < cycles && !g_steppedCycles.compare_exchange_weak(now, cycles, std::memory_order_acq_rel)) {
  }
}

void eeClockStep(uint64_t ticks) {
  if (mode() != 2) return;
  if (void (*advance)(uint64_t) = g_advance.load()) {
    // The handler gets an absolute target, not a distance, and must move the clock itself.
    advance(eeCyclesAfterSteps(g_steppedCycles.load(std::memory_order_acquire), ticks));
    return;
  }
  g_steppedCycles.fetch_add(ticks * 256, std::memory_order_acq_rel);
}

void eeClockStepTo(uint64_t cycles) {
  const uint64_t now = eeClockCycles();
  // Rounds up to whole steps: 300 cycles ahead gives (300 + 255) / 256 = 2 steps, or 512 cycles.
  if (cycles > now) eeClockStep((cycles - now + 255) / 256);
}

void eeClockStepSeconds(double seconds) {
  if (seconds > 0) eeClockStep((uint64_t)(seconds * (double)EE_TIMER_HZ));
}

uint32_t eeTimerRead(int timer, EeTimerRegister reg) {
  if (timer < 0 || timer > 3) return 0;
  std::lock_guard<std::mutex> lock(g_timerLock);
  const Timer& t = g_timers[timer];
  switch (reg) {
    case EE_TIMER_COUNT: return counter(t);
    case EE_TIMER_MODE: return modeWithFlags(t);
    case EE_TIMER_COMP: return t.comp;
    default: return 0;
  }
}

void eeTimerWrite(int timer, EeTimerRegister reg, uint32_t value) {
  if (timer < 0 || timer > 3) return;
  std::lock_guard<std::mutex> lock(g_timerLock);
  Timer& t = g_timers[timer];
  switch (reg) {
    case EE_TIMER_COUNT:
      rebase(t, value & 0xFFFF);
      break;
    case EE_TIMER_COMP:
      t.comp = value & 0xFFFF;
      break;
    case EE_TIMER_MODE: {
      // Taken before the mode changes, because the new clock source or flags would give other
      // results for the same origin.
      const uint32_t kept = counter(t);
      const uint64_t compares = compareEvents(t);
      const uint64_t overflows = overflowEvents(t);
      const uint32_t settings = value & 0x3FF;
      if (settings != t.mode) {
        t.mode = settings;
        rebase(t, kept);
      }
      if (value & EE_TMODE_EQUF) {
        // Takes off one period, not all the elapsed time: with comp 100 and 250 elapsed, the
        // counter drops to 150 and the flag stays set; a second acknowledgement leaves 50.
        if (clearsOnCompare(t) && compares > 0 && counting(t)) t.origin += (int64_t)period(t);
        // Clearing on compare, the flag is "counter past the compare value".
        t.ackedCompare = clearsOnCompare(t) ? 0 : compares;
        t.raisedCompare = false;
      }
      if (value & EE_TMODE_OVFF) {
        t.ackedOverflow = overflows;
        t.raisedOverflow = false;
      }
      break;
    }
    default:
      break;
  }
}

void eeTimersPoll() {
  int due[4];
  int count = 0;
  {
    std::lock_guard<std::mutex> lock(g_timerLock);
    for (int i = 0; i < 4; ++i) {
      Timer& t = g_timers[i];
      if (!counting(t)) continue;
      bool raise = false;
      if ((t.mode & EE_TMODE_CMPE) && !t.raisedCompare && compareEvents(t) > t.ackedCompare) {
        t.raisedCompare = true;
        raise = true;
      }
      if ((t.mode & EE_TMODE_OVFE) && !t.raisedOverflow && overflowEvents(t) > t.ackedOverflow) {
        t.raisedOverflow = true;
        raise = true;
      }
      // A timer gets one entry even when both its compare and overflow are due, so four slots
      // suffice.
      if (raise) due[count++] = INTC_TIMER0 + i;
    }
  }
  // Raised after the lock is released: the mutex is not recursive, so a handler run from here that
  // touched a timer register would deadlock.
  for (int i = 0; i < count; ++i) eeRaiseInterrupt(due[i]);
}
