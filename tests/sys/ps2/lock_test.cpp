/*
 * Exercises locking from atomic word operations up through counted handles and recursive mutexes
 * to kernel semaphores. Blocking is observed without timing: a semaphore's count shows whether it
 * is held, and a trace string shows how far a second thread got. Threads are cooperative, so that
 * thread advances when the test yields.
 */
#include <gtest/gtest.h>

#include <string>

#include "ee/eeclock.h"
#include "ee/kernel.h"
#include "sys/ps2/syslock.h"
#include "sys/ps2/systhread.h"

namespace {

TEST(AtomicTest, OperationsAnswerTheNewWord) {
  volatile int w = 1;
  // The results chain through one word: 1-1=0, 0+6=6, 6|3=7, 7&~2=5.
  EXPECT_EQ(0, atomicSubtract(&w, 1));
  EXPECT_EQ(6, atomicAdd(&w, 6));
  EXPECT_EQ(7, atomicOr(&w, 3));
  EXPECT_EQ(5, atomicAndNot(&w, 2));
  EXPECT_TRUE(eeInterruptsEnabled());
}

TEST(AtomicTest, TestAndSetBitAnswersTheOldBit) {
  volatile u8 b = 0x08;
  // The answer is the masked bit, 1<<3 = 0x08, rather than 1.
  EXPECT_EQ(0x08, atomicTestAndSetBit(&b, 3));
  EXPECT_EQ(0x08, b);
  b = 0;
  EXPECT_EQ(0, atomicTestAndSetBit(&b, 3));
  EXPECT_EQ(0x08, b);
}

TEST(LockHandleTest, CountsAndDeletesWithTheLastHandle) {
  LockRep* rep = new LockRep("TaskSuspend");
  // Kept apart because the last handle deletes rep, which must not be touched afterwards.
  const int sema = rep->semaphore();
  {
    Lock a(rep);
    EXPECT_EQ(1, rep->count());
    Lock b;
    b = a;
    EXPECT_EQ(2, rep->count());
    Lock& alias = b;
    b = alias;  // self-assignment keeps the count
    EXPECT_EQ(2, rep->count());
    EXPECT_TRUE(a.lock());
    EXPECT_EQ(0, sysSemaphoreCount(sema));
    EXPECT_TRUE(b.unlock());
    EXPECT_EQ(1, sysSemaphoreCount(sema));
  }
  // The representation and its semaphore are gone.
  EXPECT_EQ(-1, sysSemaphoreCount(sema));
  Lock none;
  EXPECT_TRUE(none.lock());
  EXPECT_TRUE(none.unlock());
}

std::string g_trace;
RecursiveMutex* g_mutex;

void contender(void*) {
  g_trace += "w";
  g_mutex->lock();
  g_trace += "L";
  g_mutex->unlock();
}

TEST(RecursiveMutexTest, FreeOnlyAfterAsManyUnlocksAndWaiterRunsCooperatively) {
  eeClockSetDeterministic(true);
  RecursiveMutex m;
  g_mutex = &m;
  for (int i = 0; i < 3; ++i) m.lock();
  EXPECT_EQ(3, m.count());
  s64 id;
  ASSERT_EQ(0, sysCreateThread(contender, nullptr, &id, 0, 3));
  sysYield();
  EXPECT_EQ("w", g_trace);
  // Two unlocks bring the count from 3 to 1, so the contender stays blocked.
  m.unlock();
  m.unlock();
  sysYield();
  EXPECT_EQ("w", g_trace);
  m.unlock();
  // The last unlock leaves the mutex ownerless; the contender takes it at the next yield.
  EXPECT_EQ(-1, m.owner());
  sysYield();
  EXPECT_EQ("wL", g_trace);
  // The contender uses m through g_mutex, so it must end before m leaves scope.
  EXPECT_EQ(0, sysDestroyThread((int)id));
}

TEST(KernelLockTest, RecursiveLockByOwnerNeverBlocks) {
  SysRecursiveLock* lock = sysCreateRecursiveLock();
  sysLockRecursive(lock);
  sysLockRecursive(lock);
  EXPECT_EQ(2, lock->count);
  EXPECT_EQ(sysKernelThreadId(), lock->owner);
  sysUnlockRecursive(lock);
  sysUnlockRecursive(lock);
  EXPECT_EQ(-1, lock->owner);
  Utils::CriticalSection cs;
  {
    Utils::ScopedLock a(cs);
    Utils::ScopedLock b(cs);
  }
  sysDestroyRecursiveLock(lock);
}

TEST(KernelLockTest, SemaphoreFacade) {
  const int s = sysCreateSemaphore(2);
  EXPECT_EQ(0, sysSemaphoreCount(s));
  sysSignalSemaphore(s, 3);  // the third is refused at the maximum
  EXPECT_EQ(2, sysSemaphoreCount(s));
  sysWaitSemaphore(s);
  EXPECT_EQ(1, sysSemaphoreCount(s));
  sysDestroySemaphore(s);
  int n = 0;
  EXPECT_EQ(0, sysProcessorCount(&n));
  EXPECT_EQ(1, n);
}

}  // namespace
