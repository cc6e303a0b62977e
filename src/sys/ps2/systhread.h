// The cooperative thread manager's flat facade. Every engine thread is a
// kernel thread; exactly one runs at a time and control changes hands only
// inside these calls (yield, sleep, event wait, suspend, resume, priority
// change, destroy). Priorities are 0 (never runs) to 4 (highest); new
// threads start at 3. On a host thread that is no engine thread (IOP and
// host-layer threads) every call but sysThreadManager, sysThreadInit and the
// key calls does nothing and answers its failure (-1, false, 0).
#pragma once

#include "utils/types.h"

class CoopThreadManagerImpl;

typedef void (*SysThreadEntry)(void* argument);
// Called at every yield; answers non-zero to ask for a reschedule.
typedef int (*SysPollHook)(void* argument);

// The one manager, created (and the calling thread attached as thread 0) on
// first use.
CoopThreadManagerImpl* sysThreadManager();

// 0; attaches the calling thread as thread 0 (no effect once attached).
int sysThreadInit(void* argument);

// 0; the new thread's id (sign-extended) through outId when given. The new
// thread is ready at priority 3 and runs when a reschedule picks it.
int sysCreateThreadRaw(SysThreadEntry entry, void* argument, s64* outId);
// As sysCreateThreadRaw, then sets the priority. The stack size is ignored.
int sysCreateThread(SysThreadEntry entry, void* argument, s64* outId, int stackSize, int priority);

// -1 for an invalid or finished thread.
int sysGetThreadPriority(int id);
// 0, or -1 for an invalid or finished thread or a priority outside 0 to 4.
int sysSetThreadPriority(int id, int priority);
// False for an invalid or finished id.
bool sysIsThreadBlocked(int id);
// 0, or -1 for an invalid or finished thread.
int sysSetThreadSuspended(int id, int suspend);

// 0 (returns at once for seconds <= 0); -1 when the caller is no live
// thread, or a poll hook or interrupt handler (which cannot give the
// processor away).
int sysSleep(float seconds);
int sysSleepSeconds(double seconds);

int sysYield();
int sysThreadYield();
// Runs the poll hooks; switches only when a thread of higher priority
// became ready.
int sysYieldIfPreempted();

// 0, or -1 when the hook table (five entries) is full; nothing is added then.
int sysAddPollHook(SysPollHook function, void* argument);
void sysRemovePollHook(SysPollHook function, void* argument);

// The running thread's id; -1 on a host thread that is no engine thread.
int sysCurrentThread();
// Same as sysCurrentThread.
int sysThreadId();
// Ticks the running thread has run, including its current slice.
u64 sysThreadTime();

// Waits until the thread's entry function has returned, then frees the
// thread (one that already finished is freed at once); 0, or -1 for an
// invalid id, the calling thread or thread 0.
int sysDestroyThread(int id);

// Thread-local slots: 32 keys of 64-bit values per thread. A host thread
// that is no engine thread reads 0 and its writes are ignored; so is an
// invalid key.
int sysAllocTlsKey();  // 0 to 31, -1 when all are taken
void sysFreeTlsKey(int key);
u64 sysGetTls(int key);
void sysSetTls(int key, u64 value);

// Cooperative events, ids from 1. Bad ids are ignored. Destroying an event
// readies its waiters, whose waits then end.
int sysCreateEvent(bool manualReset, bool signalled);
void sysSetEvent(int id);
void sysResetEvent(int id);
void sysWaitEvent(int id);
void sysDestroyEvent(int id);
// True when signalled, false on time-out or a bad id.
bool sysWaitEventTimeout(int id, double seconds);
