#include "iop/timrman.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <new>
#include <thread>

#include "ee/eeclock.h"
#include "iop/iophost.h"
#include "iop/sifcmd.h"

namespace iop {
namespace {

constexpr int kTimers = 4;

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
};

Clock& clk() {
  static Clock* c = new (std::malloc(sizeof(Clock))) Clock();
  return *c;
}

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
    if (first && first->due <= c.nextTick) {
      tlsInterrupt = true;
      const unsigned int next = first->handler(first->common);
      tlsInterrupt = false;
      if (next == 0) first->started = false;
      else first->due += u64(next) * u64(first->prescale);
      continue;
    }
    if (c.nextTick > now) return;
    c.nextTick += host::kClocksPerTick;
    if (c.tick) c.tick();
  }
}

u64 nextEvent() {
  Clock& c = clk();
  u64 next = c.nextTick;
  for (const Timer& t : c.timers)
    if (t.used && t.started && t.handler && t.due < next) next = t.due;
  return next;
}

void clockThread(u64 generation) {
  std::mutex& m = host::cpuMutex();
  Clock& c = clk();
  for (;;) {
    std::unique_lock<std::mutex> lk(m);
    if (c.generation != generation) return;
    const u64 now = host::clockNow();
    runDue(now);
    ++c.passes;
    c.passDone.notify_all();
    const u64 wait = nextEvent() > now ? nextEvent() - now : 0;
    lk.unlock();
    // The stepped clock moves under someone else's hand: look again soon.
    u64 us = eeClockDeterministic() ? 500 : wait * 1000000 / host::kIopClockHz;
    if (us > 5000) us = 5000;
    std::this_thread::sleep_for(std::chrono::microseconds(us));
  }
}

void onReboot() {
  for (Timer& t : clk().timers) t = Timer{};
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
  return KE_OK;
}

namespace host {

bool inTimerInterrupt() { return tlsInterrupt; }

void requireThreadContext(const char* call) {
  if (!tlsInterrupt) return;
  std::fprintf(stderr, "iop: %s called from a timer handler (interrupt context)\n", call);
  std::abort();
}

void setTickHandler(void (*fn)()) { clk().tick = fn; }

u64 clockNow() {
  const Clock& c = clk();
  return c.manual ? c.manualNow : eeToIop(eeClockCycles());
}

void startClock() {
  Clock& c = clk();
  if (c.running) return;
  c.running = true;
  c.nextTick = clockNow() + kClocksPerTick;
  if (!c.manual) std::thread(clockThread, c.generation).detach();
}

void setManualClock(bool manual) {
  Clock& c = clk();
  std::lock_guard<std::mutex> lk(cpuMutex());
  ++c.generation;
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
  c.passDone.wait(lk, [&] { return c.passes != seen; });
}

bool settled() {
  Clock& c = clk();
  std::lock_guard<std::mutex> lk(cpuMutex());
  if (!threadsIdle() || !sifDmaIdle()) return false;
  return c.manual || !c.running || nextEvent() > clockNow();
}

u64 nextEventClock() {
  Clock& c = clk();
  std::lock_guard<std::mutex> lk(cpuMutex());
  if (c.manual || !c.running) return ~u64(0);
  return nextEvent();
}

void advanceClock(u64 clocks) {
  Clock& c = clk();
  std::unique_lock<std::mutex> lk(cpuMutex(), std::defer_lock);
  if (!onIopThread()) lk.lock();
  c.manualNow += clocks;
  if (c.running) runDue(c.manualNow);
}

}  // namespace host
}  // namespace iop
