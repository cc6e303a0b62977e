/*
 * Builds atomic operations and several kinds of lock from interrupt masking and kernel semaphores.
 * The atomic functions go through g_atomicOps, and the count that decides when a LockRep dies
 * changes through them. LockRep and Utils::Mutex sit on a semaphore of maximum 1, CriticalSection
 * on a recursive lock keyed by kernel thread id. RecursiveMutex waits on a cooperative event
 * instead, so its owner is an engine thread id, and the two kinds of id must not be mixed.
 */
#include "sys/ps2/syslock.h"

#include <new>

#include "ee/kernel.h"
#include "sys/ps2/systhread.h"

namespace {

// With interrupts disabled the read-modify-write cannot be cut by a handler;
// the host's atomic builtins also keep it whole against other host threads.
template <typename Fn>
int masked(Fn fn) {
  // Interrupts come back on only if DI found them enabled, so a call made with interrupts already
  // off leaves them off for its caller.
  const int wasEnabled = DI();
  const int result = fn();
  if (wasEnabled) EI();
  return result;
}

int opOr(volatile void* p, int v) {
  return masked([&] { return __atomic_or_fetch((volatile int*)p, v, __ATOMIC_SEQ_CST); });
}
int opAndNot(volatile void* p, int v) {
  return masked([&] { return __atomic_and_fetch((volatile int*)p, ~v, __ATOMIC_SEQ_CST); });
}
int opAdd(volatile void* p, int v) {
  return masked([&] { return __atomic_add_fetch((volatile int*)p, v, __ATOMIC_SEQ_CST); });
}
// Answers the word after the subtraction, which Lock::release relies on: a count going from 1 to 0
// answers 0 and the rep is deleted.
int opSubtract(volatile void* p, int v) {
  return masked([&] { return __atomic_sub_fetch((volatile int*)p, v, __ATOMIC_SEQ_CST); });
}
int opTestAndSetBit(volatile void* p, int bit) {
  // The answer is the masked old bit, not 0 or 1: bit 3 on byte 0x05 gives mask 8, answers 0 and
  // leaves 0x0D; a second call answers 8.
  const u8 mask = bit >= 0 && bit < 8 ? (u8)(1u << bit) : 0;
  return masked([&] { return (int)(__atomic_fetch_or((volatile u8*)p, mask, __ATOMIC_SEQ_CST) & mask); });
}

}  // namespace

// One processor: the masking variants from program start.
AtomicOps g_atomicOps = {{opOr, opAndNot, opAdd, opSubtract, opTestAndSetBit}};

void initAtomicOps() {
  int processors = 1;
  sysProcessorCount(&processors);
  g_atomicOps = AtomicOps{{opOr, opAndNot, opAdd, opSubtract, opTestAndSetBit}};
}

int atomicOr(volatile void* a, int v) { return g_atomicOps.ops[0](a, v); }
int atomicAndNot(volatile void* a, int v) { return g_atomicOps.ops[1](a, v); }
int atomicAdd(volatile void* a, int v) { return g_atomicOps.ops[2](a, v); }
int atomicSubtract(volatile void* a, int v) { return g_atomicOps.ops[3](a, v); }
int atomicTestAndSetBit(volatile void* a, int bit) { return g_atomicOps.ops[4](a, bit); }

int sysCreateMutex() {
  const EeSemaParam param{1, 1, 0, 0};
  return CreateSema(&param);
}
void sysLockMutex(int id) { WaitSema(id); }
void sysUnlockMutex(int id) { SignalSema(id); }
void sysDestroyMutex(int id) { DeleteSema(id); }

int sysCreateSemaphore(int maximum) {
  const EeSemaParam param{0, maximum, 0, 0};
  return CreateSema(&param);
}
void sysWaitSemaphore(int id) { WaitSema(id); }
void sysSignalSemaphore(int id, int n) {
  for (int i = 0; i < n; ++i) SignalSema(id);
}
int sysSemaphoreCount(int id) {
  EeSemaStatus status;
  return ReferSemaStatus(id, &status) < 0 ? -1 : status.count;
}
void sysDestroySemaphore(int id) { DeleteSema(id); }

SysRecursiveLock* sysCreateRecursiveLock() {
  SysRecursiveLock* lock = new (std::nothrow) SysRecursiveLock;
  if (!lock) return nullptr;
  const EeSemaParam param{1, 100, 0, 0};
  lock->semaphore = CreateSema(&param);
  lock->owner = -1;
  lock->count = 0;
  return lock;
}

void sysLockRecursive(SysRecursiveLock* lock) {
  if (!lock) return;
  // Polling first settles the free case. If it fails, the owner test tells nesting from
  // contention: with thread 5 holding the lock, its second call raises the count to 2, while
  // thread 6 goes on to WaitSema. Waiting before that test would block the owner on itself.
  if (PollSema(lock->semaphore) == lock->semaphore) {
    lock->owner = GetThreadId();
    lock->count = 1;
    return;
  }
  if (lock->owner == GetThreadId()) {
    ++lock->count;
    return;
  }
  WaitSema(lock->semaphore);
  lock->owner = GetThreadId();
  lock->count = 1;
}

void sysUnlockRecursive(SysRecursiveLock* lock) {
  if (!lock || lock->count <= 0 || lock->owner != GetThreadId()) return;
  if (--lock->count == 0) {
    // The owner is cleared while the semaphore is still held; after the signal another thread may
    // already have written its own id here.
    lock->owner = -1;
    SignalSema(lock->semaphore);
  }
}

void sysDestroyRecursiveLock(SysRecursiveLock* lock) {
  if (!lock) return;
  DeleteSema(lock->semaphore);
  delete lock;
}

int sysProcessorCount(int* count) {
  if (count) *count = 1;
  return 0;
}

int sysKernelThreadId() { return GetThreadId(); }

LockRep::LockRep(const char* name) : m_name(name), m_semaphore(-1) { createSemaphore(); }

LockRep::~LockRep() { sysDestroyMutex(m_semaphore); }

void LockRep::createSemaphore() { m_semaphore = sysCreateMutex(); }

bool LockRep::lock() {
  sysLockMutex(m_semaphore);
  return true;
}

bool LockRep::unlock() {
  sysUnlockMutex(m_semaphore);
  return true;
}

Lock::Lock(LockRep* rep) : m_rep(rep) {
  if (m_rep) m_rep->atomicIncrement();
}

Lock::Lock(const Lock& other) : m_rep(other.m_rep) {
  if (m_rep) m_rep->atomicIncrement();
}

Lock& Lock::operator=(const Lock& other) {
  // Counting the new one first keeps self-assignment safe.
  LockRep* rep = other.m_rep;
  if (rep) rep->atomicIncrement();
  release();
  m_rep = rep;
  return *this;
}

void Lock::release() {
  // Detaching first makes a repeated release harmless: the destructor after an explicit release
  // finds null and does not count down twice.
  LockRep* rep = m_rep;
  m_rep = nullptr;
  if (rep && rep->atomicDecrement() == 0) delete rep;
}

bool Lock::lock() { return m_rep ? m_rep->lock() : true; }

bool Lock::unlock() { return m_rep ? m_rep->unlock() : true; }

// The event is auto-reset and starts signalled, so it acts as one token: the first lock takes it
// and the last unlock puts it back.
RecursiveMutex::RecursiveMutex() : m_count(0), m_owner(-1), m_event(sysCreateEvent(false, true)) {}

RecursiveMutex::~RecursiveMutex() { sysDestroyEvent(m_event); }

void RecursiveMutex::lock() {
  const s64 me = sysCurrentThread();
  // Only engine threads can wait cooperatively.
  if (me < 0) return;
  if (me == m_owner && m_count > 0) {
    ++m_count;
    return;
  }
  sysWaitEvent(m_event);
  m_count = 1;
  m_owner = me;
}

void RecursiveMutex::unlock() {
  // Off an engine thread sysCurrentThread answers -1, which cannot match the owner while the count
  // is above 0.
  if (m_count <= 0 || m_owner != (s64)sysCurrentThread()) return;
  if (--m_count == 0) {
    m_owner = -1;
    sysSetEvent(m_event);
  }
}

namespace Utils {

Mutex::Mutex() : m_semaphore(sysCreateMutex()) {}
Mutex::~Mutex() { sysDestroyMutex(m_semaphore); }
void Mutex::lock() { sysLockMutex(m_semaphore); }
void Mutex::unlock() { sysUnlockMutex(m_semaphore); }

CriticalSection::CriticalSection() : m_lock(sysCreateRecursiveLock()) {}
CriticalSection::~CriticalSection() { sysDestroyRecursiveLock(m_lock); }
void CriticalSection::lock() { sysLockRecursive(m_lock); }
void CriticalSection::unlock() { sysUnlockRecursive(m_lock); }

}  // namespace Utils
