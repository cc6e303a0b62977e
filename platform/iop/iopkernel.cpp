// The host IOP's kernel libraries (iop/iopkernel.h) and the machinery
// behind them (iop/iophost.h): the IOP CPU lock, running code on an IOP
// thread, the reboot, threads, semaphores, interrupt masking, system memory
// and the loader's library table.
#include "iop/iophost.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>

#include "hw/hostmem.h"
#include "iop/timrman.h"

namespace iop {
namespace {

constexpr int kMaxThreads = 64;
constexpr int kMaxSemas = 128;
constexpr int kMaxLibraries = 32;
constexpr int kMaxHooks = 16;
constexpr int kSleepSpinMicros = 10;
constexpr int kLockSpinMicros = 20;

struct ThreadSlot {
  bool used;
  bool started;
  iop_thread_t param;
  void* arg;
  int wakeups;
  u32 gen;
};

struct SemaSlot {
  bool used;
  int count;
  int max;
};

// Headers of blocks handed out by AllocSysMemory, kept in a list so that a
// reboot can give the whole IOP memory back.
struct MemBlock {
  MemBlock* prev;
  MemBlock* next;
  u32 size;
  u32 pad[11];
};
static_assert(sizeof(MemBlock) % 16 == 0, "blocks stay 16-byte aligned");

struct State {
  std::mutex cpu;
  std::condition_variable iopCv;
  std::condition_variable hostCv;
  std::condition_variable parkCv;
  u32 gen = 1;
  ThreadSlot threads[kMaxThreads] = {};
  SemaSlot semas[kMaxSemas] = {};
  iop_library_t* libs[kMaxLibraries] = {};
  void (*hooks[kMaxHooks])() = {};
  int hookCount = 0;
  // Grows at every wake-up, read without the lock by threads spinning
  // before they sleep.
  std::atomic<u32> wakeSeq{0};
  MemBlock* mem = nullptr;
  u32 memUsed = 0;
  int intrDepth = 0;
  // Host threads of this boot's IOP threads, and the waits of those blocked.
  std::atomic<int> live{0};
  struct Waiter {
    bool (*pred)(void*);
    void* arg;
  };
  Waiter waiters[kMaxThreads + 8] = {};
  int blocked = 0;
};

// Never destroyed: parked threads of an earlier boot still wait on its
// condition variables when the program exits.
State& st() { return hostmem::keptInCHeap<State>("the IOP's kernel"); }

thread_local std::unique_lock<std::mutex>* tlsHold = nullptr;
thread_local int tlsThreadId = 0;
thread_local u32 tlsGen = 0;

[[noreturn]] void park(std::unique_lock<std::mutex>& lk) {
  tlsHold = nullptr;
  for (;;) st().parkCv.wait(lk);
}

ThreadSlot* threadSlot(int thid) {
  if (thid < 1 || thid > kMaxThreads) return nullptr;
  ThreadSlot& t = st().threads[thid - 1];
  return t.used ? &t : nullptr;
}

SemaSlot* semaSlot(int semid) {
  if (semid < 1 || semid > kMaxSemas) return nullptr;
  SemaSlot& s = st().semas[semid - 1];
  return s.used ? &s : nullptr;
}

struct Launch {
  void (*entry)(void*);
  void* arg;
  int thid;
  u32 gen;
};

void* hostThreadMain(void* p) {
  const Launch l = *static_cast<Launch*>(p);
  std::free(p);
  std::unique_lock<std::mutex> lk(st().cpu);
  tlsHold = &lk;
  tlsThreadId = l.thid;
  tlsGen = l.gen;
  if (l.gen != st().gen) park(lk);
  l.entry(l.arg);
  // Returning from the entry ends the thread.
  if (l.gen == st().gen) {
    if (ThreadSlot* t = threadSlot(l.thid)) t->used = false;
    --st().live;
  }
  tlsHold = nullptr;
  return nullptr;
}

bool launchHostThread(void (*entry)(void*), void* arg, int thid, u32 gen) {
  Launch* l = static_cast<Launch*>(std::malloc(sizeof(Launch)));
  if (!l) return false;
  *l = Launch{entry, arg, thid, gen};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 1024 * 1024);
  pthread_t th;
  if (gen == st().gen) ++st().live;
  const int rc = pthread_create(&th, &attr, hostThreadMain, l);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    if (gen == st().gen) --st().live;
    std::free(l);
    return false;
  }
  return true;
}

}  // namespace

// ---- host machinery -------------------------------------------------------
namespace host {

std::mutex& cpuMutex() { return st().cpu; }
std::condition_variable& iopWake() { return st().iopCv; }
std::condition_variable& hostWake() { return st().hostCv; }
bool onIopThread() { return tlsHold != nullptr; }

void lockCpu(std::unique_lock<std::mutex>& lock) {
  if (spinUntil([&lock] { return lock.try_lock(); }, kLockSpinMicros)) return;
  lock.lock();
}
std::unique_lock<std::mutex>& cpuHold() { return *tlsHold; }
u32 generation() { return st().gen; }

void blockUntilRaw(bool (*pred)(void*), void* arg) {
  State& s = st();
  if (!tlsHold) {
    std::fprintf(stderr, "iop: blocking call outside an IOP thread\n");
    std::abort();
  }
  const u32 gen = tlsGen;
  if (s.gen != gen || pred(arg)) {
    if (s.gen != gen) park(*tlsHold);
    return;
  }
  // Registered while blocked, so that threadsIdle can look at the wait.
  int slot = 0;
  while (slot < int(sizeof s.waiters / sizeof s.waiters[0]) && s.waiters[slot].pred) ++slot;
  const bool registered = slot < int(sizeof s.waiters / sizeof s.waiters[0]);
  if (registered) {
    s.waiters[slot] = State::Waiter{pred, arg};
    ++s.blocked;
  }
  s.iopCv.wait(*tlsHold, [&] { return s.gen != gen || pred(arg); });
  if (registered && s.gen == gen) {
    s.waiters[slot] = State::Waiter{};
    --s.blocked;
  }
  if (s.gen != gen) park(*tlsHold);
}

bool threadsIdle() {
  State& s = st();
  if (s.blocked != s.live.load()) return false;
  for (const State::Waiter& w : s.waiters)
    if (w.pred && w.pred(w.arg)) return false;
  return true;
}

namespace {
struct RunCall {
  int (*fn)(void*);
  void* arg;
  int result;
  bool done;
};
void runCallEntry(void* p) {
  RunCall* c = static_cast<RunCall*>(p);
  c->result = c->fn(c->arg);
  c->done = true;
  st().hostCv.notify_all();
}
}  // namespace

int runOnIop(int (*fn)(void*), void* arg) {
  if (onIopThread()) return fn(arg);
  RunCall call{fn, arg, KE_ERROR, false};
  std::unique_lock<std::mutex> lk(st().cpu);
  const u32 gen = st().gen;
  const iop_thread_t param{0, 0, runCallEntry, 0x4000, 32};
  const int thid = CreateThread(&param);
  if (thid < 0) return thid;
  ThreadSlot* t = threadSlot(thid);
  t->started = true;
  if (!launchHostThread(runCallEntry, &call, thid, gen)) {
    t->used = false;
    return KE_NO_MEMORY;
  }
  st().hostCv.wait(lk, [&] { return call.done || st().gen != gen; });
  return call.done ? call.result : KE_ERROR;
}

void addRebootHook(void (*fn)()) {
  std::lock_guard<std::mutex> lk(st().cpu);
  State& s = st();
  for (int i = 0; i < s.hookCount; ++i)
    if (s.hooks[i] == fn) return;
  if (s.hookCount < kMaxHooks) s.hooks[s.hookCount++] = fn;
}

namespace {
std::unique_lock<std::mutex>* gRebootHold = nullptr;
}

std::unique_lock<std::mutex>& rebootHold() { return *gRebootHold; }

void reboot() {
  std::unique_lock<std::mutex> own(st().cpu, std::defer_lock);
  if (!tlsHold) own.lock();
  std::unique_lock<std::mutex>& hold = tlsHold ? *tlsHold : own;
  State& s = st();
  ++s.gen;
  // Hooks first: they may wait for work in flight (a disc transfer into IOP
  // memory) to end before that memory goes.
  gRebootHold = &hold;
  for (int i = 0; i < s.hookCount; ++i) s.hooks[i]();
  gRebootHold = nullptr;
  for (ThreadSlot& t : s.threads) t = ThreadSlot{};
  for (State::Waiter& w : s.waiters) w = State::Waiter{};
  s.blocked = 0;
  s.live = 0;
  for (SemaSlot& m : s.semas) m = SemaSlot{};
  for (iop_library_t*& l : s.libs) l = nullptr;
  while (s.mem) {
    MemBlock* b = s.mem;
    s.mem = b->next;
    std::free(b);
  }
  s.memUsed = 0;
  s.intrDepth = 0;
  s.iopCv.notify_all();
  s.hostCv.notify_all();
}

}  // namespace host

// ---- thbase ---------------------------------------------------------------
int CreateThread(const iop_thread_t* param) {
  if (!param || !param->thread) return KE_ERROR;
  State& s = st();
  for (int i = 0; i < kMaxThreads; ++i) {
    ThreadSlot& t = s.threads[i];
    if (t.used) continue;
    t = ThreadSlot{};
    t.used = true;
    t.param = *param;
    t.gen = s.gen;
    return i + 1;
  }
  return KE_NO_MEMORY;
}

int StartThread(int thid, void* arg) {
  ThreadSlot* t = threadSlot(thid);
  if (!t) return KE_UNKNOWN_THID;
  if (t->started) return KE_NOT_DORMANT;
  t->started = true;
  t->arg = arg;
  if (!launchHostThread(t->param.thread, arg, thid, t->gen)) {
    t->started = false;
    return KE_NO_MEMORY;
  }
  return KE_OK;
}

int GetThreadId() { return tlsHold ? tlsThreadId : KE_ERROR; }

int SleepThread() {
  const int me = tlsThreadId;
  ThreadSlot* self = threadSlot(me);
  if (self && self->wakeups == 0 && tlsHold) {
    // A server thread's next request usually follows within microseconds:
    // spin with the CPU released before sleeping on the host. Briefly: the
    // EE thread that is to make that request may share this host core.
    State& s = st();
    const u32 seq = s.wakeSeq.load(std::memory_order_acquire);
    tlsHold->unlock();
    host::spinUntil([&] { return s.wakeSeq.load(std::memory_order_acquire) != seq; }, kSleepSpinMicros);
    host::lockCpu(*tlsHold);
  }
  host::blockUntil([me] {
    ThreadSlot* t = threadSlot(me);
    return !t || t->wakeups > 0;
  });
  if (ThreadSlot* t = threadSlot(me)) --t->wakeups;
  return KE_OK;
}

int WakeupThread(int thid) {
  ThreadSlot* t = threadSlot(thid);
  if (!t) return KE_UNKNOWN_THID;
  ++t->wakeups;
  st().wakeSeq.fetch_add(1, std::memory_order_release);
  st().iopCv.notify_all();
  return KE_OK;
}

int iWakeupThread(int thid) { return WakeupThread(thid); }

int DelayThread(int usec) {
  State& s = st();
  if (!tlsHold) return KE_ERROR;
  if (host::clockIsModel()) {
    // On the model clock: the wake-up is one of the clock's events.
    const u64 until = host::clockNow() + host::clocksForMicros(u64(usec < 0 ? 0 : usec));
    const int slot = host::addWake(until);
    host::blockUntil([until] { return host::clockNow() >= until; });
    host::dropWake(slot);
    return KE_OK;
  }
  const u32 gen = tlsGen;
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(usec < 0 ? 0 : usec);
  while (s.gen == gen && std::chrono::steady_clock::now() < until)
    s.iopCv.wait_until(*tlsHold, until);
  if (s.gen != gen) park(*tlsHold);
  return KE_OK;
}

void USec2SysClock(u32 usec, iop_sys_clock_t* clock) {
  // The IOP's system clock runs at 36.864 MHz.
  const uint64_t ticks = uint64_t(usec) * 36864u / 1000u;
  clock->lo = u32(ticks);
  clock->hi = u32(ticks >> 32);
}

// ---- thsemap --------------------------------------------------------------
int CreateSema(const iop_sema_t* param) {
  if (!param || param->initial < 0 || param->max < 1 || param->initial > param->max) return KE_ERROR;
  State& s = st();
  for (int i = 0; i < kMaxSemas; ++i) {
    SemaSlot& m = s.semas[i];
    if (m.used) continue;
    m = SemaSlot{true, param->initial, param->max};
    return i + 1;
  }
  return KE_NO_MEMORY;
}

int DeleteSema(int semid) {
  SemaSlot* m = semaSlot(semid);
  if (!m) return KE_UNKNOWN_SEMID;
  m->used = false;
  st().iopCv.notify_all();
  return KE_OK;
}

int SignalSema(int semid) {
  SemaSlot* m = semaSlot(semid);
  if (!m) return KE_UNKNOWN_SEMID;
  if (m->count >= m->max) return KE_SEMA_OVF;
  ++m->count;
  st().iopCv.notify_all();
  return KE_OK;
}

int iSignalSema(int semid) { return SignalSema(semid); }

int WaitSema(int semid) {
  if (!semaSlot(semid)) return KE_UNKNOWN_SEMID;
  host::blockUntil([semid] {
    SemaSlot* m = semaSlot(semid);
    return !m || m->count > 0;
  });
  SemaSlot* m = semaSlot(semid);
  if (!m) return KE_UNKNOWN_SEMID;
  --m->count;
  return KE_OK;
}

int PollSema(int semid) {
  SemaSlot* m = semaSlot(semid);
  if (!m) return KE_UNKNOWN_SEMID;
  if (m->count == 0) return KE_ERROR;
  --m->count;
  return KE_OK;
}

// ---- intrman --------------------------------------------------------------
int CpuDisableIntr() {
  ++st().intrDepth;
  return KE_OK;
}

int CpuEnableIntr() {
  if (st().intrDepth > 0) --st().intrDepth;
  return KE_OK;
}

// ---- sysmem ---------------------------------------------------------------
void* AllocSysMemory(int /*mode*/, int size, void* /*addr*/) {
  State& s = st();
  if (size <= 0 || u32(size) > kIopMemorySize - s.memUsed) return nullptr;
  MemBlock* b = static_cast<MemBlock*>(std::malloc(sizeof(MemBlock) + size_t(size)));
  if (!b) return nullptr;
  b->prev = nullptr;
  b->next = s.mem;
  b->size = u32(size);
  if (s.mem) s.mem->prev = b;
  s.mem = b;
  s.memUsed += u32(size);
  return b + 1;
}

int FreeSysMemory(void* ptr) {
  if (!ptr) return KE_ERROR;
  State& s = st();
  MemBlock* target = static_cast<MemBlock*>(ptr) - 1;
  for (MemBlock* b = s.mem; b; b = b->next) {
    if (b != target) continue;
    if (b->prev) b->prev->next = b->next;
    else s.mem = b->next;
    if (b->next) b->next->prev = b->prev;
    s.memUsed -= b->size;
    std::free(b);
    return KE_OK;
  }
  return KE_ERROR;
}

u32 QueryAllocatedMemory() { return st().memUsed; }

// ---- loadcore -------------------------------------------------------------
void FlushDcache() {}

int RegisterLibraryEntries(iop_library_t* lib) {
  if (!lib || lib->magic != kExportTableMagic) return KE_ERROR;
  State& s = st();
  for (iop_library_t* l : s.libs)
    if (l && std::memcmp(l->name, lib->name, 8) == 0) return KE_ERROR;
  for (iop_library_t*& l : s.libs) {
    if (l) continue;
    l = lib;
    return KE_OK;
  }
  return KE_NO_MEMORY;
}

iop_export_fn FindLibraryEntry(const char* name, u16 version, int index) {
  char want[8] = {};
  for (int i = 0; i < 8 && name[i]; ++i) want[i] = name[i];
  for (iop_library_t* l : st().libs) {
    if (!l || std::memcmp(l->name, want, 8) != 0) continue;
    if ((l->version >> 8) != (version >> 8) || (l->version & 0xFF) < (version & 0xFF)) return nullptr;
    for (int i = 0; l->entries[i]; ++i)
      if (i == index) return l->entries[i];
    return nullptr;
  }
  return nullptr;
}

}  // namespace iop
