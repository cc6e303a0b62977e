/*
 * Backs the cooperative scheduler with EE kernel threads that share one kernel priority. A switch
 * readies the target and then puts the caller to sleep, which hands over the processor. A created
 * thread has its stack and kernel thread from the beginning but first runs when a switch starts
 * it; from then on switches release it from its sleep.
 */
#include <cstring>
#include <new>

#include "ee/kernel.h"
#include "sys/ps2/coopthread.h"

namespace {

Ps2ThreadRecord* newRecord() {
  Ps2ThreadRecord* r = new (std::nothrow) Ps2ThreadRecord;
  // The zeros carry meaning: started is false until the thread runs, and a null stackBlock marks
  // an attached thread.
  if (r) memset(static_cast<void*>(r), 0, sizeof *r);
  return r;
}

}  // namespace

CoopThreadRecord* Ps2ThreadManagerThreads::attachCurrentThread(void*) {
  const int kernelId = GetThreadId();
  if (kernelId < 0) return nullptr;
  Ps2ThreadRecord* r = newRecord();
  if (!r) return nullptr;
  r->kernelId = kernelId;
  r->started = true;
  ChangeThreadPriority(kernelId, KERNEL_PRIORITY);
  sysdetail::t_engineThread = true;
  return r;
}

CoopThreadRecord* Ps2ThreadManagerThreads::createThread(void*) {
  Ps2ThreadRecord* r = newRecord();
  if (!r) return nullptr;
  unsigned char* block = new (std::nothrow) unsigned char[STACK_SIZE + 15];
  if (!block) {
    delete r;
    return nullptr;
  }
  memset(block, 0xD0, STACK_SIZE + 15);
  r->stackBlock = block;
  r->manager = this;
  r->kernelEntry = threadEntry;
  // Rounds up to 16 bytes. The 15 extra bytes allocated keep the full STACK_SIZE available: a
  // block at an address ending in 8 loses 8.
  r->stack = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(block) + 15) & ~(uintptr_t)15);
  r->stackSize = STACK_SIZE;
  r->globalPointer = nullptr;
  r->initPriority = KERNEL_PRIORITY;
  EeThreadParam param{};
  param.entry = r->kernelEntry;
  param.stack = r->stack;
  param.stackSize = r->stackSize;
  param.globalPointer = r->globalPointer;
  param.initPriority = r->initPriority;
  r->kernelId = CreateThread(&param);
  if (r->kernelId < 0) {
    delete[] block;
    delete r;
    return nullptr;
  }
  return r;
}

void Ps2ThreadManagerThreads::destroyThread(CoopThreadRecord* record) {
  if (!record) return;
  Ps2ThreadRecord* r = static_cast<Ps2ThreadRecord*>(record);
  // An attached thread has no stack block, so its kernel thread is left alone and just the record
  // is freed.
  if (r->stackBlock) {
    TerminateThread(r->kernelId);
    DeleteThread(r->kernelId);
  }
  delete[] static_cast<unsigned char*>(r->stackBlock);
  delete r;
}

void Ps2ThreadManagerThreads::switchThread(CoopThreadRecord*, CoopThreadRecord* to) {
  Ps2ThreadRecord* next = static_cast<Ps2ThreadRecord*>(to);
  if (next->started) {
    ReleaseWaitThread(next->kernelId);
  } else {
    StartThread(next->kernelId, next);
  }
  // The released or started thread runs once this one sleeps.
  SleepThread();
}

void Ps2ThreadManagerThreads::threadEntry(void* record) {
  Ps2ThreadRecord* r = static_cast<Ps2ThreadRecord*>(record);
  Ps2ThreadManagerThreads* manager = r->manager;
  r->started = true;
  sysdetail::t_engineThread = true;
  manager->threadMain(r);
}
