// Host-side machinery of the IOP model, used by the IOP libraries, the EE's
// SIF calls and tests: the IOP CPU lock, blocking waits that release it,
// running code on an IOP thread from a foreign host thread, and the reboot.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "iop/iopkernel.h"

namespace iop {
namespace host {

// The IOP CPU lock. IOP threads hold it while they run.
std::mutex& cpuMutex();
// Woken whenever anything an IOP thread may wait for changes.
std::condition_variable& iopWake();
// Woken whenever anything a foreign (EE or test) host thread may wait for
// on the IOP changes.
std::condition_variable& hostWake();

// True on an IOP thread (a host thread holding the IOP CPU lock as a thread
// of the model).
bool onIopThread();
// The calling IOP thread's hold of the CPU lock.
std::unique_lock<std::mutex>& cpuHold();
// The IOP's generation: it grows at every reboot.
u32 generation();

// Blocks the calling IOP thread until pred() holds, releasing the CPU lock
// meanwhile. A thread whose IOP was rebooted while it waited never returns.
template <class Pred>
void blockUntil(Pred pred);
void blockUntilRaw(bool (*pred)(void*), void* arg);

// With the CPU lock held: true when every IOP thread is blocked in
// blockUntil and none of their waits is met (nothing can run until an
// interrupt, a timer or the EE brings something).
bool threadsIdle();

template <class Pred>
void blockUntil(Pred pred) {
  blockUntilRaw([](void* p) { return (*static_cast<Pred*>(p))(); }, &pred);
}

// Spins for at most `micros` microseconds until pred() holds, without any
// lock; true when it held. Callers spin before sleeping on a condition
// variable when the wake-up they expect usually comes within microseconds.
template <class Pred>
bool spinUntil(Pred pred, int micros);

// Like spinUntil, but gives the processor to any other runnable host thread
// between checks: for longer waits, which must not keep the thread they
// wait for from running on a busy machine.
template <class Pred>
bool yieldUntil(Pred pred, int micros);

// Takes the CPU lock (or another lock held for microseconds at a time),
// spinning a little first: sleeping on it costs a host wake-up each time.
void lockCpu(std::unique_lock<std::mutex>& lock);

// Runs fn(arg) on a fresh IOP thread and waits for its answer. From an IOP
// thread, fn runs at once on the caller.
int runOnIop(int (*fn)(void*), void* arg);

// Reboots the IOP: every IOP thread stops at its next wait, semaphores,
// threads, library exports and system memory are forgotten, and the hooks
// (RPC servers, loaded modules, drive) run. Takes the CPU lock itself.
void reboot();
// A hook run by every reboot, before the IOP's memory is given back, with
// the CPU lock held through rebootHold() (a hook may wait on it).
void addRebootHook(void (*fn)());
std::unique_lock<std::mutex>& rebootHold();

template <class Pred>
bool spinUntil(Pred pred, int micros) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (pred()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    if (std::chrono::steady_clock::now() >= until) return pred();
  }
}

template <class Pred>
bool yieldUntil(Pred pred, int micros) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return pred();
    std::this_thread::yield();
  }
}

}  // namespace host
}  // namespace iop
