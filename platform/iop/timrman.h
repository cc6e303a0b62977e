// The host IOP's hardware timers (timrman) and the IOP clock that drives
// them and the SPU2.
//
// IOP time is counted in system clocks (36.864 MHz) and follows the EE's
// time base: the host's monotonic clock, or, with ZY_CLOCK=deterministic,
// the run's stepped clock. A host thread of ours runs what falls due in time
// order, holding the IOP CPU lock: the SPU2 renders 800 samples at every
// 1/60 s and a timer's handler runs at its compare time, in interrupt
// context. A handler answers the next compare value (0 stops the timer).
// With the stepped clock, a step moves from one IOP event to the next and
// lets the IOP settle after each (the IOP runs in no model time).
#pragma once

#include "iop/iopkernel.h"

namespace iop {

typedef unsigned int (*TimerHandler)(void* common);

// Timer sources and prescales the stand-in counts with.
enum { TC_SYSCLOCK = 1 };

// Answers a timer id (1 or more) or a negative code. Only the system clock
// is modelled; size is 16 or 32 bits; prescale 1, 8, 16 or 256.
int AllocHardTimer(int source, int size, int prescale);
int SetTimerHandler(int timid, unsigned long compare, TimerHandler handler, void* common);
int SetupHardTimer(int timid, int source, int mode, int prescale);
int StartHardTimer(int timid);

namespace host {

constexpr u64 kIopClockHz = 36864000;
// System clocks per 1/60 s: one SPU2 tick.
constexpr u64 kClocksPerTick = kIopClockHz / 60;
// IOP clocks in `micros` microseconds, rounded up.
constexpr u64 clocksForMicros(u64 micros) { return (micros * kIopClockHz + 999999) / 1000000; }

// True while a timer handler runs. Calls that may block fail loudly there.
bool inTimerInterrupt();
// Aborts with a message naming call when called from a timer handler.
void requireThreadContext(const char* call);

// Called with the CPU lock held at every 1/60 s tick (the SPU2's render).
void setTickHandler(void (*fn)());
// Starts the clock thread (idempotent); libsd's init and the timers do.
void startClock();
// IOP system clocks since the clock's time base began.
u64 clockNow();
// The first EE bus cycle at which the IOP clock reaches `clock`.
u64 eeCyclesReaching(u64 clock);

// True when IOP time is the run's deterministic clock (not a manual one):
// then DelayThread and sound transfers wait on it rather than on the host.
bool clockIsModel();

// Tests: a manual clock has no thread; time moves only by advanceClock,
// which runs what falls due on the caller (taking the CPU lock unless the
// caller is an IOP thread). Choosing starts the clock afresh: a clock thread
// ends, every timer is freed and time restarts; the next start (libsd's
// init, a timer) begins the tick schedule again.
void setManualClock(bool manual);
void advanceClock(u64 clocks);
// True when the IOP has run everything it can at the present time: every
// thread waits for something not yet come, no SIF DMA copy is queued and
// the clock thread has nothing due. Takes the CPU lock.
bool settled();
// Waits (host time, making queued SIF DMA copies meanwhile) until settled,
// for at most two seconds. Not on an IOP thread.
void waitSettled();
// The first EE bus cycle at which the IOP clock reaches its next timer
// handler, SPU2 tick or wake-up of a thread in DelayThread; UINT64_MAX for
// none or a manual clock.
u64 nextEventEeCycles();
// With the CPU lock held: registers a thread's wake-up at `clock` among the
// clock's events (the deterministic clock steps to it); answers a slot for
// dropWake, or -1 when none is free.
int addWake(u64 clock);
void dropWake(int slot);
// Tests: waits until the clock thread has run everything due at the time
// base's present value (at once for a manual clock or one not started).
void waitClockPass();
// Tests: the passes the clock thread has made over what fell due.
u64 clockPasses();

}  // namespace host
}  // namespace iop
