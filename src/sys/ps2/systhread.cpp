// The facade: every call reaches the one manager.
#include "sys/ps2/systhread.h"

#include <cstdlib>
#include <new>

#include "sys/ps2/coopthread.h"
#include "sys/ps2/sysclock.h"

namespace {

// Static storage keeps the manager off the heap, whose own init() asks for a thread-local key and
// so comes here.
alignas(Ps2ThreadManagerThreads) unsigned char g_storage[sizeof(Ps2ThreadManagerThreads)];
Ps2ThreadManagerThreads* g_manager = nullptr;

void sysThreadManagerAtExit() {
  // Placement new brings no automatic destruction, so the destructor is called by hand.
  if (g_manager) g_manager->~Ps2ThreadManagerThreads();
}

// Creates and publishes the manager; facade calls made while it attaches
// its first thread already reach it.
Ps2ThreadManagerThreads* manager() {
  if (!g_manager) {
    Ps2ThreadManagerThreads* m = new (g_storage) Ps2ThreadManagerThreads(sysClock());
    g_manager = m;
    std::atexit(sysThreadManagerAtExit);
  }
  return g_manager;
}

// The manager for scheduling calls: only engine threads may make them.
Ps2ThreadManagerThreads* engine() {
  Ps2ThreadManagerThreads* m = manager();
  // Attaching comes before the test so that the first caller, as thread 0, passes it; later
  // attaches change nothing.
  m->attachMainThread(nullptr);
  return sysOnEngineThread() ? m : nullptr;
}

}  // namespace

CoopThreadManagerImpl* sysThreadManager() {
  Ps2ThreadManagerThreads* m = manager();
  m->attachMainThread(nullptr);
  return m;
}

int sysThreadInit(void* argument) {
  // The argument counts only if no earlier facade call has attached the thread, since those attach
  // with null.
  manager()->attachMainThread(argument);
  return 0;
}

int sysCreateThreadRaw(SysThreadEntry entry, void* argument, s64* outId) {
  Ps2ThreadManagerThreads* m = engine();
  return m ? m->createThread(entry, argument, outId) : -1;
}

int sysCreateThread(SysThreadEntry entry, void* argument, s64* outId, int, int priority) {
  // Stays -1 when creation is refused off an engine thread, because sysCreateThreadRaw then leaves
  // the id alone.
  s64 id = -1;
  const int result = sysCreateThreadRaw(entry, argument, &id);
  // engine() cannot be null here: a result of 0 came through it. A thread given priority 0 does
  // not run until its priority is raised.
  if (result == 0) engine()->setPriority((int)id, priority);
  if (outId) *outId = id;
  return result;
}

int sysGetThreadPriority(int id) {
  Ps2ThreadManagerThreads* m = engine();
  return m ? m->priority(id) : -1;
}

int sysSetThreadPriority(int id, int priority) {
  Ps2ThreadManagerThreads* m = engine();
  return m ? m->setPriority(id, priority) : -1;
}

bool sysIsThreadBlocked(int id) {
  Ps2ThreadManagerThreads* m = engine();
  return m && m->isBlocked(id);
}

int sysSetThreadSuspended(int id, int suspend) {
  Ps2ThreadManagerThreads* m = engine();
  return m ? m->setSuspended(id, suspend != 0) : -1;
}

int sysSleep(float seconds) {
  Ps2ThreadManagerThreads* m = engine();
  return m ? m->sleep(seconds) : -1;
}

int sysSleepSeconds(double seconds) { return sysSleep((float)seconds); }

int sysYield() {
  Ps2ThreadManagerThreads* m = engine();
  return m ? m->yield() : 0;
}

int sysThreadYield() { return sysYield(); }

int sysYieldIfPreempted() {
  Ps2ThreadManagerThreads* m = engine();
  return m ? m->yieldIfPreempted() : 0;
}

int sysAddPollHook(SysPollHook function, void* argument) {
  Ps2ThreadManagerThreads* m = engine();
  return m ? m->addPollHook(function, argument) : -1;
}

void sysRemovePollHook(SysPollHook function, void* argument) {
  if (Ps2ThreadManagerThreads* m = engine()) m->removePollHook(function, argument);
}

// These never create the manager: host threads that are no engine threads
// (IOP, host layer) reach them through the allocator.
int sysCurrentThread() {
  // Before the manager exists the answer is also -1, even on the thread that later becomes thread
  // 0.
  if (!g_manager || !sysOnEngineThread()) return -1;
  return g_manager->currentThread();
}

int sysThreadId() { return sysCurrentThread(); }

u64 sysGetTls(int key) {
  // The heap keeps its current tag in such a slot, so allocations on a host thread read 0 and are
  // charged to tag 0.
  if (!g_manager || !sysOnEngineThread()) return 0;
  return g_manager->getTls(key);
}

void sysSetTls(int key, u64 value) {
  if (g_manager && sysOnEngineThread()) g_manager->setTls(key, value);
}

u64 sysThreadTime() {
  Ps2ThreadManagerThreads* m = engine();
  return m ? m->threadTime() : 0;
}

int sysDestroyThread(int id) {
  Ps2ThreadManagerThreads* m = engine();
  return m ? m->destroyThread(id) : -1;
}

// Skips the engine-thread test, because the global heap takes its key on whichever thread first
// uses it.
int sysAllocTlsKey() { return sysThreadManager()->allocTlsKey(); }

void sysFreeTlsKey(int key) { sysThreadManager()->freeTlsKey(key); }

int sysCreateEvent(bool manualReset, bool signalled) {
  Ps2ThreadManagerThreads* m = engine();
  return m ? m->createEvent(manualReset, signalled) : -1;
}

void sysSetEvent(int id) {
  if (Ps2ThreadManagerThreads* m = engine()) m->setEvent(id);
}

void sysResetEvent(int id) {
  if (Ps2ThreadManagerThreads* m = engine()) m->resetEvent(id);
}

void sysWaitEvent(int id) {
  // Returns without waiting off an engine thread, so the return alone does not prove the event was
  // signalled; RecursiveMutex::lock turns such callers away first.
  if (Ps2ThreadManagerThreads* m = engine()) m->waitEvent(id);
}

void sysDestroyEvent(int id) {
  if (Ps2ThreadManagerThreads* m = engine()) m->destroyEvent(id);
}

bool sysWaitEventTimeout(int id, double seconds) {
  Ps2ThreadManagerThreads* m = engine();
  // Also false when the caller is no engine thread, in which case nothing is waited for.
  return m && m->waitEventTimeout(id, seconds);
}
