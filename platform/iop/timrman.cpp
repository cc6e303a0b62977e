#include "iop/timrman.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <new>
#include <thread>

#include "ee/eeclock.h"
#include "hw/hostmem.h"
#include "iop/iophost.h"
#include "iop/sifcmd.h"

namespace iop {
namespace {

constexpr int kTimers = 4;
// Threads in DelayThread on the model clock.
constexpr int kWakes = 72;
constexpr u64 kNoEvent = ~u64(0);

struct Timer {
  bool used;
  bool started;
  int prescale;
  u32 compare;
  TimerHandler handler;
  void* common;
  u64 due;  // IOP clock of the next handler call
};

struct Clock {
  Timer timers[kTimers] = {};
  void (*tick)() = nullptr;
  u64 nextTick = 0;
  bool running = false;  // thread started, or manual time began
  bool manual = false;
  u64 manualNow = 0;
  u64 generation = 0;  // a clock thread of an older generation ends
  u64 passes = 0;      // passes of the clock thread over what fell due
  std::condition_variable passDone;
  // Wakes the clock thread for a pass before its time: the model clock
  // moved on an IOP thread, a timer started, or someone waits for a pass.
  bool kicked = false;
  std::condition_variable kick;
  u64 wakes[kWakes] = {};  // IOP clocks of delayed threads' wake-ups; 0 free
};

Clock& clk() { return hostmem::keptInCHeap<Clock>("the IOP's clock"); }

thread_local bool tlsInterrupt = false;

Timer* timerOf(int timid) {
  if (timid < 1 || timid > kTimers) return nullptr;
  Timer& t = clk().timers[timid - 1];
  return t.used ? &t : nullptr;
}

bool prescaleValid(int p) { return p == 1 || p == 8 || p == 16 || p == 256; }

u64 eeToIop(uint64_t cycles) {
  return u64((unsigned __int128)cycles * host::kIopClockHz / EE_BUS_HZ);
}

// Runs every event due at or before now, earliest first; at equal times the
// timers go before the SPU2's tick.
void runDue(u64 now) {
  Clock& c = clk();
  for (;;) {
    Timer* first = nullptr;
    for (Timer& t : c.timers)
      if (t.used && t.started && t.handler && t.due <= now && (!first || t.due < first->due)) first = &t;
    if (first && (!c.running || first->due <= c.nextTick)) {
      tlsInterrupt = true;
      const unsigned int next = first->handler(first->common);
      tlsInterrupt = false;
      if (next == 0) first->started = false;
      else first->due += u64(next) * u64(first->prescale);
      continue;
    }
    if (!c.running || c.nextTick > now) break;
    c.nextTick += host::kClocksPerTick;
    if (c.tick) c.tick();
  }
  for (const u64 w : c.wakes)
    if (w && w <= now) {
      host::iopWake().notify_all();
      break;
    }
}

// The IOP clock of the earliest timer, tick or delayed thread's wake-up at
// or after `from`; kNoEvent when there is none.
u64 nextEvent(u64 from = 0) {
  Clock& c = clk();
  u64 next = kNoEvent;
  const auto consider = [&](u64 at) {
    if (at >= from && at < next) next = at;
  };
  if (c.running) consider(c.nextTick);
  for (const Timer& t : c.timers)
    if (t.used && t.started && t.handler) consider(t.due);
  for (const u64 w : c.wakes)
    if (w) consider(w);
  return next;
}

// The earliest event after `now`, in EE cycles on the step lattice of
// `from` (the deterministic clock moves in steps of 256 cycles), or
// UINT64_MAX.
uint64_t nextEventCycles(u64 now, uint64_t from) {
  const u64 next = nextEvent(now + 1);
  if (next == kNoEvent) return UINT64_MAX;
  const uint64_t exact = host::eeCyclesReaching(next);
  return exact <= from ? from : from + (exact - from + 255) / 256 * 256;
}

// Runs what is due at the present time, then waits until the IOP has run
// all it can before time moves on.
void runDueAndSettle() {
  {
    std::lock_guard<std::mutex> lk(host::cpuMutex());
    if (!clk().manual) runDue(host::clockNow());
  }
  host::waitSettled();
}

// With the CPU lock held: the clock thread makes a pass as soon as it can.
void kickClock() {
  Clock& c = clk();
  c.kicked = true;
  c.kick.notify_one();
}

// The deterministic clock's stepping: time moves from event to event of
// the IOP, which runs what each one brings before the next, so where the
// IOP's work lands in model time does not depend on the host's speed.
void advanceModelTime(uint64_t target) {
  if (host::onIopThread()) {
    // The IOP cannot wait for itself: the clock thread runs what falls due.
    eeClockAdvanceTo(target);
    kickClock();
    return;
  }
  runDueAndSettle();
  const uint64_t from = eeClockCycles();
  for (;;) {
    uint64_t next;
    {
      std::lock_guard<std::mutex> lk(host::cpuMutex());
      if (clk().manual) break;
      next = nextEventCycles(host::clockNow(), from);
    }
    if (next > target) break;
    eeClockAdvanceTo(next);
    runDueAndSettle();
  }
  eeClockAdvanceTo(target);
  runDueAndSettle();
}

const bool kAdvanceHooked = (eeClockSetAdvanceHandler(advanceModelTime), true);

// Longest sleep of the clock thread: the host clock's next event may come
// sooner when a timer starts, and the clock may change modes.
constexpr u64 kLongestSleepMicros = 5000;

void clockThread(uint64_t generation) {
  Clock& c = clk();
  std::unique_lock<std::mutex> lk(host::cpuMutex());
  for (;;) {
    if (c.generation != generation) return;
    const u64 now = host::clockNow();
    runDue(now);
    ++c.passes;
    c.passDone.notify_all();
    // The stepped clock moves under someone else's hand, who runs what falls
    // due or kicks this thread; on the host clock, sleep until the next event.
    u64 us = kLongestSleepMicros;
    if (!eeClockDeterministic()) {
      const u64 next = nextEvent();
      us = std::min(us, (next > now ? next - now : 0) * 1000000 / host::kIopClockHz);
    }
    c.kicked = false;
    c.kick.wait_for(lk, std::chrono::microseconds(us), [&] { return c.kicked || c.generation != generation; });
  }
}

void onReboot() {
  for (Timer& t : clk().timers) t = Timer{};
  for (u64& w : clk().wakes) w = 0;
}

const bool kRebootHooked = (host::addRebootHook(onReboot), true);

}  // namespace

int AllocHardTimer(int source, int size, int prescale) {
  if (source != TC_SYSCLOCK || (size != 16 && size != 32) || !prescaleValid(prescale)) return KE_ERROR;
  for (int i = 0; i < kTimers; ++i) {
    Timer& t = clk().timers[i];
    if (t.used) continue;
    t = Timer{};
    t.used = true;
    t.prescale = prescale;
    return i + 1;
  }
  return KE_NO_MEMORY;
}

int SetTimerHandler(int timid, unsigned long compare, TimerHandler handler, void* common) {
  Timer* t = timerOf(timid);
  if (!t) return KE_ERROR;
  if (compare == 0 || compare > 0xFFFFFFFFul) return KE_ERROR;
  t->compare = u32(compare);
  t->handler = handler;
  t->common = common;
  return KE_OK;
}

int SetupHardTimer(int timid, int source, int /*mode*/, int prescale) {
  Timer* t = timerOf(timid);
  if (!t || source != TC_SYSCLOCK || !prescaleValid(prescale)) return KE_ERROR;
  t->prescale = prescale;
  return KE_OK;
}

int StartHardTimer(int timid) {
  Timer* t = timerOf(timid);
  if (!t || !t->handler) return KE_ERROR;
  host::startClock();
  t->started = true;
  t->due = host::clockNow() + u64(t->compare) * u64(t->prescale);
  if (host::onIopThread() && !clk().manual) kickClock();
  return KE_OK;
}

namespace host {

constexpr int kSettleLimitMicros = 2000000;

bool inTimerInterrupt() { return tlsInterrupt; }

void requireThreadContext(const char* call) {
  if (!tlsInterrupt) return;
  std::fprintf(stderr, "iop: %s called from a timer handler (interrupt context)\n", call);
  std::abort();
}

void setTickHandler(void (*fn)()) { clk().tick = fn; }

u64 eeCyclesReaching(u64 clock) {
  return u64(((unsigned __int128)clock * EE_BUS_HZ + kIopClockHz - 1) / kIopClockHz);
}

bool clockIsModel() { return !clk().manual && eeClockDeterministic(); }

u64 clockNow() {
  const Clock& c = clk();
  return c.manual ? c.manualNow : eeToIop(eeClockCycles());
}

void startClock() {
  Clock& c = clk();
  if (c.running) return;
  c.running = true;
  c.nextTick = clockNow() + kClocksPerTick;
  if (!c.manual) hostmem::startHostThread(clockThread, c.generation, nullptr);
}

void setManualClock(bool manual) {
  Clock& c = clk();
  std::lock_guard<std::mutex> lk(cpuMutex());
  ++c.generation;
  c.kick.notify_all();  // an older clock thread ends
  for (Timer& t : c.timers) t = Timer{};
  c.running = false;
  c.nextTick = 0;
  c.manualNow = 0;
  c.manual = manual;
}

void waitClockPass() {
  Clock& c = clk();
  std::unique_lock<std::mutex> lk(cpuMutex());
  if (c.manual || !c.running) return;
  // The lock is held between passes, so the next one to end began after now.
  const u64 seen = c.passes;
  kickClock();
  c.passDone.wait(lk, [&] { return c.passes != seen; });
}

u64 clockPasses() {
  std::lock_guard<std::mutex> lk(cpuMutex());
  return clk().passes;
}

bool settled() {
  Clock& c = clk();
  std::lock_guard<std::mutex> lk(cpuMutex());
  if (!threadsIdle() || !sifDmaIdle()) return false;
  return c.manual || nextEvent() > clockNow();
}

void waitSettled() {
  // Bounded, so that an IOP thread that never waits cannot hang the EE.
  yieldUntil(
      [] {
        sifDmaHelp();
        return settled();
      },
      kSettleLimitMicros);
}

u64 nextEventEeCycles() {
  Clock& c = clk();
  std::lock_guard<std::mutex> lk(cpuMutex());
  const u64 next = c.manual ? kNoEvent : nextEvent();
  return next == kNoEvent ? UINT64_MAX : eeCyclesReaching(next);
}

int addWake(u64 clock) {
  for (int i = 0; i < kWakes; ++i) {
    u64& w = clk().wakes[i];
    if (w) continue;
    w = clock ? clock : 1;
    return i;
  }
  return -1;
}

void dropWake(int slot) {
  if (slot >= 0 && slot < kWakes) clk().wakes[slot] = 0;
}

void advanceClock(u64 clocks) {
  Clock& c = clk();
  std::unique_lock<std::mutex> lk(cpuMutex(), std::defer_lock);
  if (!onIopThread()) lk.lock();
  c.manualNow += clocks;
  runDue(c.manualNow);
}

}  // namespace host
}  // namespace iop
