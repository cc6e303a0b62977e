// The EE kernel on the host: threads, semaphores, interrupt masking and
// interrupt handlers. Every EE thread is a host thread, but only one of them
// runs at a time: it holds the EE CPU until it waits (SleepThread, WaitSema)
// or ends, and then the ready thread of best priority (lowest number, first
// come first served) gets it. A thread made ready by another call therefore
// runs only once the caller waits, unless it has a better priority.
//
// A host thread that makes its first kernel call becomes an EE thread and
// waits for the CPU like any other; host-layer threads (IOP, devices) call
// eeMarkHostThread() first so that they never do. On such a thread
// SignalSema acts as iSignalSema and WaitSema blocks the host thread only.
#pragma once

#include <cstdint>

// Thread calls. Ids are 1 to 255; 0 means the calling thread where a call
// accepts it. Failures answer -1 and change nothing.
struct EeThreadParam {
  void (*entry)(void* argument);
  void* stack;          // kept for the caller; host threads use their own
  int32_t stackSize;
  void* globalPointer;  // kept for the caller
  int32_t initPriority; // 0 (best) to 127
  uint32_t attr;
  uint32_t option;
};

constexpr int EE_THREAD_MAX = 256;
constexpr int EE_PRIORITY_LOWEST = 127;

// A new dormant thread's id.
int CreateThread(const EeThreadParam* param);
// Makes a dormant thread ready; its entry runs with argument. Answers id.
int StartThread(int id, void* argument);
// Waits until another thread releases the caller (ReleaseWaitThread).
// Answers the caller's id.
int SleepThread();
// Ends the wait of a thread in SleepThread or WaitSema (which then answers
// -1). Answers id, or -1 when the thread is not waiting.
int ReleaseWaitThread(int id);
// The calling thread's id; -1 on a host-layer thread.
int GetThreadId();
// Answers the previous priority.
int ChangeThreadPriority(int id, int priority);
// Stops another thread wherever it is (its host thread unwinds and ends);
// the thread becomes dormant. Answers id.
int TerminateThread(int id);
// Frees a dormant thread. Answers id.
int DeleteThread(int id);

// Semaphores. Ids are 1 to 255.
struct EeSemaParam {
  int32_t initCount;
  int32_t maxCount;
  uint32_t attr;
  uint32_t option;
};

struct EeSemaStatus {
  int32_t count;
  int32_t maxCount;
  int32_t initCount;
  int32_t waitThreads;
  uint32_t attr;
  uint32_t option;
};

constexpr int EE_SEMA_MAX = 256;

// A new semaphore's id; -1 for a bad count or when none is free.
int CreateSema(const EeSemaParam* param);
// Waiters are released (their WaitSema answers -1). Answers id.
int DeleteSema(int id);
// Takes one count, waiting while there is none. Answers id, or -1 when the
// semaphore was deleted or the wait released.
int WaitSema(int id);
// Takes one count when there is one: answers id; otherwise -1.
int PollSema(int id);
// Wakes the first waiter or adds one count; -1 (nothing changed) when the
// count is already at its maximum.
int SignalSema(int id);
// SignalSema for interrupt handlers and host-layer threads: never switches.
int iSignalSema(int id);
int ReferSemaStatus(int id, EeSemaStatus* status);

// Interrupt masking for the EE CPU. DI answers 1 when interrupts were
// enabled. Nothing is delivered between DI and EI.
int DI();
void EI();
bool eeInterruptsEnabled();

// Interrupt handlers. Causes 0 to 14 (2 vertical-blank start, 3 end, 5 VIF1,
// 9 to 12 timers 0 to 3). A handler answers 0 to let the later handlers of
// its cause run; anything else ends the chain for this delivery.
constexpr int INTC_VBLANK_START = 2;
constexpr int INTC_VBLANK_END = 3;
constexpr int INTC_VIF1 = 5;
constexpr int INTC_TIMER0 = 9;
constexpr int INTC_TIMER1 = 10;
constexpr int INTC_CAUSE_COUNT = 15;

typedef int (*IntcHandler)(int cause);
typedef int (*IntcHandler2)(int cause, void* argument);

// next 0 appends the handler after those of its cause; any other value puts
// it first. Answers a handler id (1 or more) or -1.
int AddIntcHandler(int cause, IntcHandler handler, int next);
int AddIntcHandler2(int cause, IntcHandler2 handler, int next, void* argument);
// Answers 0, or -1 for an unknown handler.
int RemoveIntcHandler(int cause, int handlerId);
// Answer 1 when the mask changed, 0 when it already was so, -1 for a bad
// cause. A disabled cause stays pending until it is enabled.
int EnableIntc(int cause);
int DisableIntc(int cause);

// Host layer: marks the calling host thread as a host-layer thread.
void eeMarkHostThread();
