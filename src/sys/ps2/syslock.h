// Atomic word operations, the kernel-semaphore facade, and the engine's
// locks: counted lock handles, the cooperative recursive mutex, and the
// Utils::Lock family.
#pragma once

#include "utils/types.h"

// The atomic-operation table: or, and-not, add, subtract, test-and-set-bit.
// Each is atomic with respect to interrupt handlers and other kernel threads.
typedef int (*AtomicOp)(volatile void* address, int operand);
struct AtomicOps {
  AtomicOp ops[5];
};
extern AtomicOps g_atomicOps;
void initAtomicOps();

int atomicOr(volatile void* address, int operand);      // answers the new word
int atomicAndNot(volatile void* address, int operand);  // answers the new word
int atomicAdd(volatile void* address, int operand);     // answers the new word
int atomicSubtract(volatile void* address, int operand);
// On the byte at address: answers (old byte & (1 << bit)) and sets the bit
// (bits 0 to 7; any other bit answers 0 and changes nothing).
int atomicTestAndSetBit(volatile void* address, int bit);

// Kernel semaphores.
int sysCreateMutex();
void sysLockMutex(int id);
void sysUnlockMutex(int id);
void sysDestroyMutex(int id);
int sysCreateSemaphore(int maximum);
void sysWaitSemaphore(int id);
void sysSignalSemaphore(int id, int n);
int sysSemaphoreCount(int id);  // -1 for a bad id
void sysDestroySemaphore(int id);

// Recursive lock owned by a kernel thread.
struct SysRecursiveLock {
  int semaphore;
  int owner;  // kernel thread id, -1 when free
  int count;
};
SysRecursiveLock* sysCreateRecursiveLock();
void sysLockRecursive(SysRecursiveLock* lock);
void sysUnlockRecursive(SysRecursiveLock* lock);
void sysDestroyRecursiveLock(SysRecursiveLock* lock);

int sysProcessorCount(int* count);
int sysKernelThreadId();

class ZytSpinLock {};

// A count changed only through the atomic operations.
class ZytMTCountable : public ZytSpinLock {
public:
  ZytMTCountable() : m_count(0) {}
  int atomicIncrement() { return atomicAdd(&m_count, 1); }
  int atomicDecrement() { return atomicSubtract(&m_count, 1); }
  int count() const { return m_count; }

private:
  volatile s32 m_count;
};

class LockRep : public ZytMTCountable {
public:
  explicit LockRep(const char* name);
  virtual ~LockRep();
  LockRep(const LockRep&) = delete;
  LockRep& operator=(const LockRep&) = delete;
  bool lock();
  bool unlock();
  const char* name() const { return m_name; }
  int semaphore() const { return m_semaphore; }

private:
  void createSemaphore();

  const char* m_name;
  int m_semaphore;
};

// A counted handle on a LockRep (null allowed).
class Lock {
public:
  Lock() : m_rep(nullptr) {}
  // Takes a newly made representation (its count becomes 1).
  explicit Lock(LockRep* rep);
  Lock(const Lock& other);
  ~Lock() { release(); }
  Lock& operator=(const Lock& other);
  void release();
  bool lock();
  bool unlock();
  LockRep* rep() const { return m_rep; }

private:
  LockRep* m_rep;
};

// Recursive lock owned by a cooperative thread; waiting lets other engine
// threads run.
class RecursiveMutex {
public:
  RecursiveMutex();
  ~RecursiveMutex();
  RecursiveMutex(const RecursiveMutex&) = delete;
  RecursiveMutex& operator=(const RecursiveMutex&) = delete;
  // A host thread that is no engine thread cannot take it (nothing happens).
  void lock();
  // Only the owner may unlock; other callers change nothing.
  void unlock();
  int count() const { return m_count; }
  s64 owner() const { return m_owner; }

private:
  int m_count;
  s64 m_owner;
  int m_event;
};

namespace Utils {

class Lock {
public:
  virtual ~Lock() {}
  virtual void lock() = 0;
  virtual void unlock() = 0;
};

// Not recursive: a second lock by the holder blocks for ever.
class Mutex : public Lock {
public:
  Mutex();
  ~Mutex() override;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() override;
  void unlock() override;

private:
  int m_semaphore;
};

class CriticalSection : public Lock {
public:
  CriticalSection();
  ~CriticalSection() override;
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  void lock() override;
  void unlock() override;

private:
  SysRecursiveLock* m_lock;
};

class ScopedLock {
public:
  // The two further words are the caller's and not used.
  explicit ScopedLock(Lock& lock, int = 0, int = 0) : m_lock(lock) { m_lock.lock(); }
  ~ScopedLock() { m_lock.unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

private:
  Lock& m_lock;
};

}  // namespace Utils
