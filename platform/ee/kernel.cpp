#include "ee/kernel.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>

#include "ee/eeclock.h"
#include "ee/intc.h"
#include "ee/libgraph.h"
#include "ee/sif.h"
#include "hw/hostmem.h"
#include "iop/sifcmd.h"
#include "iop/timrman.h"

namespace {

enum ThreadState { TS_FREE, TS_DORMANT, TS_READY, TS_RUN, TS_WAIT };
enum WaitKind { WK_NONE, WK_SLEEP, WK_SEMA };

// Who holds the EE CPU besides a thread id.
constexpr int CPU_IDLE = -1;
constexpr int CPU_INTERRUPT = -2;

// The main thread of a console program starts at a high priority.
constexpr int ADOPTED_PRIORITY = 1;
constexpr size_t HOST_STACK_SIZE = 4u << 20;
constexpr int SPIN_ROUNDS = 50;

struct KThread {
  ThreadState state = TS_FREE;
  int priority = 0;
  WaitKind wait = WK_NONE;
  int waitSema = 0;
  int waitResult = 0;
  int64_t order = 0;  // place among ready threads or semaphore waiters
  uint32_t generation = 0;
  bool adopted = false;
  EeThreadParam param{};
  void* argument = nullptr;
  std::condition_variable wake;
};

struct KSema {
  bool used = false;
  int count = 0;
  int maxCount = 0;
  int initCount = 0;
  int waiters = 0;
  uint32_t attr = 0;
  uint32_t option = 0;
  uint32_t generation = 0;
};

struct Kernel {
  std::mutex lock;
  std::condition_variable hostSemaWake;  // host-layer threads in WaitSema
  std::condition_variable idleWake;      // eeIdleWait
  std::atomic<int> running{CPU_IDLE};
  std::atomic<int> interruptsDisabled{0};
  int64_t tailOrder = 0;
  int64_t headOrder = 0;
  KThread threads[EE_THREAD_MAX];
  KSema semas[EE_SEMA_MAX];
};

Kernel* makeKernel(void* storage) {
  // Made on the first thread to use the EE: the EE threads started from
  // then on inherit its short slices.
  hostmem::preferShortSlices();
  return new (storage) Kernel;
}

// Never destroyed: host threads may still wait on it while the program exits.
Kernel& kernel() {
  alignas(Kernel) static unsigned char storage[sizeof(Kernel)];
  static Kernel* k = makeKernel(storage);
  return *k;
}

// 0 not yet known, -1 host-layer thread, otherwise the EE thread id.
thread_local int t_id = 0;

typedef std::unique_lock<std::mutex> Guard;

bool threadIdInRange(int id) { return id > 0 && id < EE_THREAD_MAX; }
bool semaIdInRange(int id) { return id > 0 && id < EE_SEMA_MAX; }

KSema* findSema(Kernel& k, int id) {
  if (!semaIdInRange(id) || !k.semas[id].used) return nullptr;
  return &k.semas[id];
}

void makeReady(Kernel& k, KThread& t, bool atHead) {
  t.state = TS_READY;
  t.wait = WK_NONE;
  t.order = atHead ? --k.headOrder : ++k.tailOrder;
}

int bestReady(Kernel& k) {
  int best = 0;
  for (int i = 1; i < EE_THREAD_MAX; ++i) {
    const KThread& t = k.threads[i];
    if (t.state != TS_READY) continue;
    if (!best || t.priority < k.threads[best].priority ||
        (t.priority == k.threads[best].priority && t.order < k.threads[best].order))
      best = i;
  }
  return best;
}

// Hands an idle CPU to the best ready thread; with none ready, lets a
// waiting thread's host thread deliver what is pending.
void dispatch(Kernel& k) {
  if (k.running.load() != CPU_IDLE) return;
  const int next = bestReady(k);
  if (next) {
    k.threads[next].state = TS_RUN;
    k.running.store(next);
    k.threads[next].wake.notify_one();
    return;
  }
  if (!eeIntcDeliverable()) return;
  for (int i = 1; i < EE_THREAD_MAX; ++i) {
    if (k.threads[i].state == TS_WAIT) {
      k.threads[i].wake.notify_one();
      return;
    }
  }
}

// Waits until the CPU is handed to thread id; false when the thread was
// terminated meanwhile.
bool waitForCpu(Kernel& k, Guard& guard, int id, uint32_t generation) {
  KThread& t = k.threads[id];
  bool spun = false;
  for (;;) {
    if (t.generation != generation) return false;
    if (k.running.load() == id) return true;
    if (k.running.load() == CPU_IDLE && eeIntcDeliverable()) {
      k.running.store(CPU_INTERRUPT);
      guard.unlock();
      eeIntcDeliver();
      guard.lock();
      k.running.store(CPU_IDLE);
      dispatch(k);
      continue;
    }
    // A hand-over usually comes within microseconds: spin briefly once
    // before sleeping on the host (and check everything again after it).
    if (!spun) {
      spun = true;
      guard.unlock();
      for (int i = 0; i < SPIN_ROUNDS && k.running.load() != id; ++i) sched_yield();
      guard.lock();
      continue;
    }
    t.wake.wait(guard);
  }
}

[[noreturn]] void endHostThread(Guard& guard) {
  guard.unlock();
  t_id = 0;
  pthread_exit(nullptr);
}

// The running thread `id` has set its new state; gives the CPU away and
// answers its wait result once it runs again.
int giveUpCpu(Kernel& k, Guard& guard, int id) {
  KThread& t = k.threads[id];
  const uint32_t generation = t.generation;
  k.running.store(CPU_IDLE);
  dispatch(k);
  if (!waitForCpu(k, guard, id, generation)) endHostThread(guard);
  return t.waitResult;
}

// After a call made a thread ready: the calling running thread steps aside
// when that thread has a better priority.
void preemptCheck(Kernel& k, Guard& guard) {
  if (k.running.load() == CPU_IDLE) {
    dispatch(k);
    return;
  }
  const int me = t_id;
  if (me <= 0 || k.running.load() != me || eeInInterrupt()) return;
  const int next = bestReady(k);
  if (!next || k.threads[next].priority >= k.threads[me].priority) return;
  makeReady(k, k.threads[me], true);
  giveUpCpu(k, guard, me);
}

void* hostThreadMain(void* packed) {
  const uintptr_t value = reinterpret_cast<uintptr_t>(packed);
  const int id = (int)(value & 0xFFFF);
  const uint32_t generation = (uint32_t)(value >> 16);
  Kernel& k = kernel();
  t_id = id;
  Guard guard(k.lock);
  KThread& t = k.threads[id];
  if (!waitForCpu(k, guard, id, generation)) {
    t_id = 0;
    return nullptr;
  }
  void (*entry)(void*) = t.param.entry;
  void* argument = t.argument;
  guard.unlock();
  entry(argument);
  guard.lock();
  if (t.generation == generation) {
    t.state = TS_DORMANT;
    t.wait = WK_NONE;
    k.running.store(CPU_IDLE);
    dispatch(k);
  }
  t_id = 0;
  return nullptr;
}

// The calling host thread's EE thread id, making it an EE thread (and
// waiting for the CPU) on its first call; -1 on a host-layer thread.
int currentThread() {
  if (t_id != 0) return t_id;
  Kernel& k = kernel();
  Guard guard(k.lock);
  int id = 0;
  for (int i = 1; i < EE_THREAD_MAX && !id; ++i)
    if (k.threads[i].state == TS_FREE) id = i;
  if (!id) return -1;
  KThread& t = k.threads[id];
  t.priority = ADOPTED_PRIORITY;
  t.adopted = true;
  t.param = EeThreadParam{};
  t.param.initPriority = ADOPTED_PRIORITY;
  ++t.generation;
  makeReady(k, t, false);
  t_id = id;
  dispatch(k);
  waitForCpu(k, guard, id, t.generation);
  return id;
}

bool isRunning(Kernel& k, int id) { return id > 0 && k.running.load() == id; }

int signalSema(int id, bool mayPreempt) {
  Kernel& k = kernel();
  Guard guard(k.lock);
  KSema* s = findSema(k, id);
  if (!s) return -1;
  int waiter = 0;
  for (int i = 1; i < EE_THREAD_MAX; ++i) {
    const KThread& t = k.threads[i];
    if (t.state == TS_WAIT && t.wait == WK_SEMA && t.waitSema == id &&
        (!waiter || t.order < k.threads[waiter].order))
      waiter = i;
  }
  if (waiter) {
    --s->waiters;
    k.threads[waiter].waitResult = id;
    makeReady(k, k.threads[waiter], false);
    if (mayPreempt)
      preemptCheck(k, guard);
    else
      dispatch(k);
    return id;
  }
  if (s->count >= s->maxCount) return -1;
  ++s->count;
  k.hostSemaWake.notify_all();
  return id;
}

}  // namespace

int CreateThread(const EeThreadParam* param) {
  if (!param || !param->entry || param->initPriority < 0 || param->initPriority > EE_PRIORITY_LOWEST)
    return -1;
  Kernel& k = kernel();
  Guard guard(k.lock);
  for (int i = 1; i < EE_THREAD_MAX; ++i) {
    KThread& t = k.threads[i];
    if (t.state != TS_FREE) continue;
    t.state = TS_DORMANT;
    t.priority = param->initPriority;
    t.wait = WK_NONE;
    t.adopted = false;
    t.param = *param;
    t.argument = nullptr;
    ++t.generation;
    return i;
  }
  return -1;
}

int StartThread(int id, void* argument) {
  Kernel& k = kernel();
  Guard guard(k.lock);
  if (!threadIdInRange(id) || k.threads[id].state != TS_DORMANT) return -1;
  KThread& t = k.threads[id];
  const uint32_t generation = ++t.generation & 0xFFFF;
  t.generation = generation;
  t.argument = argument;
  t.priority = t.param.initPriority;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, HOST_STACK_SIZE);
  pthread_t host;
  const uintptr_t packed = ((uintptr_t)generation << 16) | (uintptr_t)id;
  const int failed = pthread_create(&host, &attr, hostThreadMain, reinterpret_cast<void*>(packed));
  pthread_attr_destroy(&attr);
  if (failed) return -1;
  makeReady(k, t, false);
  preemptCheck(k, guard);
  return id;
}

int SleepThread() {
  const int me = currentThread();
  if (me <= 0) return -1;
  eeCooperativePoint();
  Kernel& k = kernel();
  Guard guard(k.lock);
  if (!isRunning(k, me)) return -1;
  KThread& t = k.threads[me];
  t.state = TS_WAIT;
  t.wait = WK_SLEEP;
  t.waitResult = me;
  return giveUpCpu(k, guard, me);
}

int ReleaseWaitThread(int id) {
  Kernel& k = kernel();
  Guard guard(k.lock);
  if (!threadIdInRange(id) || k.threads[id].state != TS_WAIT) return -1;
  KThread& t = k.threads[id];
  if (t.wait == WK_SEMA) {
    if (KSema* s = findSema(k, t.waitSema)) --s->waiters;
    t.waitResult = -1;
  } else {
    t.waitResult = id;
  }
  makeReady(k, t, false);
  preemptCheck(k, guard);
  return id;
}

int GetThreadId() { return currentThread(); }

int ChangeThreadPriority(int id, int priority) {
  if (id == 0) id = currentThread();
  if (priority < 0 || priority > EE_PRIORITY_LOWEST) return -1;
  Kernel& k = kernel();
  Guard guard(k.lock);
  if (!threadIdInRange(id)) return -1;
  KThread& t = k.threads[id];
  if (t.state == TS_FREE) return -1;
  const int previous = t.priority;
  t.priority = priority;
  if (t.state == TS_READY) {
    t.order = ++k.tailOrder;
    preemptCheck(k, guard);
  } else if (t.state == TS_RUN && isRunning(k, id) && id == t_id && !eeInInterrupt()) {
    const int next = bestReady(k);
    if (next && k.threads[next].priority < priority) {
      makeReady(k, t, false);
      giveUpCpu(k, guard, id);
    }
  }
  return previous;
}

int TerminateThread(int id) {
  Kernel& k = kernel();
  Guard guard(k.lock);
  if (!threadIdInRange(id) || id == t_id || isRunning(k, id)) return -1;
  KThread& t = k.threads[id];
  if (t.state != TS_READY && t.state != TS_WAIT) return -1;
  if (t.adopted) return -1;
  if (t.state == TS_WAIT && t.wait == WK_SEMA)
    if (KSema* s = findSema(k, t.waitSema)) --s->waiters;
  t.state = TS_DORMANT;
  t.wait = WK_NONE;
  t.generation = (t.generation + 1) & 0xFFFF;
  t.wake.notify_all();
  return id;
}

int DeleteThread(int id) {
  Kernel& k = kernel();
  Guard guard(k.lock);
  if (!threadIdInRange(id) || id == t_id || k.threads[id].state != TS_DORMANT) return -1;
  k.threads[id].state = TS_FREE;
  return id;
}

int CreateSema(const EeSemaParam* param) {
  if (!param || param->maxCount < 1 || param->initCount < 0 || param->initCount > param->maxCount)
    return -1;
  Kernel& k = kernel();
  Guard guard(k.lock);
  for (int i = 1; i < EE_SEMA_MAX; ++i) {
    KSema& s = k.semas[i];
    if (s.used) continue;
    s.used = true;
    s.count = s.initCount = param->initCount;
    s.maxCount = param->maxCount;
    s.waiters = 0;
    s.attr = param->attr;
    s.option = param->option;
    ++s.generation;
    return i;
  }
  return -1;
}

int DeleteSema(int id) {
  Kernel& k = kernel();
  Guard guard(k.lock);
  KSema* s = findSema(k, id);
  if (!s) return -1;
  for (int i = 1; i < EE_THREAD_MAX; ++i) {
    KThread& t = k.threads[i];
    if (t.state == TS_WAIT && t.wait == WK_SEMA && t.waitSema == id) {
      t.waitResult = -1;
      makeReady(k, t, false);
    }
  }
  s->used = false;
  s->waiters = 0;
  ++s->generation;
  k.hostSemaWake.notify_all();
  dispatch(k);
  return id;
}

int WaitSema(int id) {
  const int me = currentThread();
  if (me > 0) eeCooperativePoint();
  Kernel& k = kernel();
  Guard guard(k.lock);
  KSema* s = findSema(k, id);
  if (!s) return -1;
  if (s->count > 0) {
    --s->count;
    return id;
  }
  if (me < 0) {
    const uint32_t generation = s->generation;
    while (s->used && s->generation == generation && s->count == 0) k.hostSemaWake.wait(guard);
    if (!s->used || s->generation != generation) return -1;
    --s->count;
    return id;
  }
  if (!isRunning(k, me)) return -1;
  KThread& t = k.threads[me];
  t.state = TS_WAIT;
  t.wait = WK_SEMA;
  t.waitSema = id;
  t.order = ++k.tailOrder;
  ++s->waiters;
  return giveUpCpu(k, guard, me);
}

int PollSema(int id) {
  if (currentThread() > 0) eeCooperativePoint();
  Kernel& k = kernel();
  Guard guard(k.lock);
  KSema* s = findSema(k, id);
  if (!s || s->count <= 0) return -1;
  --s->count;
  return id;
}

int SignalSema(int id) { return signalSema(id, t_id > 0 && !eeInInterrupt()); }

int iSignalSema(int id) { return signalSema(id, false); }

int ReferSemaStatus(int id, EeSemaStatus* status) {
  Kernel& k = kernel();
  Guard guard(k.lock);
  KSema* s = findSema(k, id);
  if (!s || !status) return -1;
  status->count = s->count;
  status->maxCount = s->maxCount;
  status->initCount = s->initCount;
  status->waitThreads = s->waiters;
  status->attr = s->attr;
  status->option = s->option;
  return id;
}

int DI() { return kernel().interruptsDisabled.exchange(1) == 0 ? 1 : 0; }

void EI() { kernel().interruptsDisabled.store(0); }

bool eeInterruptsEnabled() { return kernel().interruptsDisabled.load() == 0; }

void eeMarkHostThread() {
  if (t_id == 0) t_id = -1;
}

namespace {

// Cooperative points closer together than this are a poll loop.
constexpr int64_t kPollLoopGapNs = 2000;
// How long a poll loop that waits on the IOP spins before each further
// point sleeps until the IOP posts something, or this long at most (timer
// compares are raised by the points themselves, so not for long).
constexpr int64_t kPollSpinNs = 50000;
constexpr int64_t kPollSleepNs = 100000;

// The EE's current run of points that found nothing to do (one EE CPU).
struct PollRun {
  int64_t start = -1;
  int64_t last = 0;
};
PollRun g_pollRun;

int64_t hostNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A point that found nothing to do while a call to the IOP is unanswered:
// once the EE has only polled for a while, it sleeps until the IOP posts,
// so that the IOP thread it waits for runs even when the two share a host
// core (where spinning would hold the IOP off until the host scheduler
// steps in). The IOP then makes its SIF DMA copies itself.
void idlePoint(Kernel& k) {
  if (sifCallsPending() == 0 || eeClockDeterministic()) {
    g_pollRun.start = -1;
    return;
  }
  const int64_t now = hostNanos();
  if (g_pollRun.start < 0 || now - g_pollRun.last > kPollLoopGapNs) g_pollRun.start = now;
  g_pollRun.last = now;
  if (now - g_pollRun.start < kPollSpinNs) return;
  {
    Guard guard(k.lock);
    if (!eeIntcDeliverable()) k.idleWake.wait_for(guard, std::chrono::nanoseconds(kPollSleepNs));
  }
  g_pollRun.last = hostNanos();
}

}  // namespace

void eeCooperativePoint() {
  const int me = currentThread();
  Kernel& k = kernel();
  if (!isRunning(k, me) || eeInInterrupt() || !eeInterruptsEnabled()) return;
  // SIF DMA copies the IOP has queued are made here rather than on the IOP
  // thread, which meanwhile reads what comes next.
  const bool copied = iop::host::sifDmaHelp();
  eeTimersPoll();
  if (eeIntcDeliverable()) {
    eeIntcDeliver();
    g_pollRun.start = -1;
  } else if (copied) {
    g_pollRun.start = -1;
  } else {
    idlePoint(k);
  }
}

void eeKernelInterruptRaised() {
  Kernel& k = kernel();
  Guard guard(k.lock);
  dispatch(k);
  k.idleWake.notify_all();
}

void eeIdleWait(uint64_t ticks) {
  if (eeClockDeterministic()) {
    if (ticks != UINT64_MAX) {
      eeClockStep(ticks);
      eeVblankPoll();
      return;
    }
    // Nothing else can wake the EE: the next vertical blank comes now.
    eeVblankIdle();
  }
  // Short enough that callers polling the IOP through hooks see no delay.
  const uint64_t capNs = 200000;
  uint64_t waitNs = capNs;
  if (!eeClockDeterministic() && ticks < capNs * EE_TIMER_HZ / 1000000000u)
    waitNs = ticks * 1000000000u / EE_TIMER_HZ;
  if (waitNs == 0) return;
  Kernel& k = kernel();
  Guard guard(k.lock);
  if (eeIntcDeliverable()) return;
  k.idleWake.wait_for(guard, std::chrono::nanoseconds(waitNs));
}

void eeYieldIdle(uint64_t ticks) {
  if (!eeClockDeterministic() || sifCallsPending() == 0) return;
  if (eeInInterrupt() || !eeInterruptsEnabled()) return;
  // Host time only: model time stands still until the IOP has settled, so
  // where the answer lands does not depend on the host's speed.
  for (;;) {
    eeCooperativePoint();
    if (sifCallsPending() == 0) return;
    // A settled IOP has posted all it will; what is posted goes first.
    if (iop::host::settled() && !eeIntcDeliverable()) break;
    sched_yield();
  }
  const uint64_t now = eeClockCycles();
  uint64_t target = eeCyclesAfterSteps(now, ticks);
  target = std::min({target, eeVblankNextCycles(), iop::host::nextEventEeCycles()});
  if (target == UINT64_MAX || target <= now) return;
  // The step runs what falls due on the IOP and lets it settle.
  eeClockStepTo(target);
  eeVblankPoll();
}
