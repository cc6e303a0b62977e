// The cooperative thread manager: all scheduling logic over a back end that
// owns the kernel threads. Exactly one engine thread is awake; control
// changes only inside the manager's calls.
#pragma once

#include "sys/ps2/enginethread.h"

#include "sys/ps2/sysclock.h"
#include "sys/ps2/systhread.h"
#include "utils/types.h"

constexpr int COOP_PRIORITY_COUNT = 5;
constexpr int COOP_DEFAULT_PRIORITY = 3;
constexpr int COOP_TLS_SLOTS = 32;
constexpr int COOP_POLL_HOOKS = 5;

struct CoopThreadRecord {
  SysThreadEntry entry;
  void* argument;
  u64 runTime;     // ticks spent running, summed over all slices
  u64 sliceStart;  // tick count at which it last became the running thread
  int priority;
  int id;
  u8 blocked;   // in no ready list: suspended, sleeping, waiting or finished
  u8 sleeping;  // has an entry in the sleeper array
  u8 finished;  // its entry function has returned
  int joinEvent;
  CoopThreadRecord* next;
  CoopThreadRecord** backLink;  // the link that points at this record
  u64 slots[COOP_TLS_SLOTS];
};

struct CoopEvent {
  bool manualReset;
  bool signalled;
  int id;
  CoopThreadRecord* waiters;
};

class CoopThreadManagerImpl {
public:
  explicit CoopThreadManagerImpl(SysClock* clock);
  // Releases nothing: the manager lives until the program ends.
  virtual ~CoopThreadManagerImpl();

  // Back end.
  virtual CoopThreadRecord* attachCurrentThread(void* argument) = 0;
  virtual CoopThreadRecord* createThread(void* argument) = 0;
  virtual void destroyThread(CoopThreadRecord* record) = 0;
  virtual void switchThread(CoopThreadRecord* from, CoopThreadRecord* to) = 0;

  // 0; attaches the calling thread as thread 0 once.
  int attachMainThread(void* argument);
  bool attached() const { return m_threads != nullptr; }
  bool attaching() const { return m_attaching; }

  int createThread(SysThreadEntry entry, void* argument, s64* outId);
  // Waits for the thread's entry function to return, then frees the thread
  // (a thread that already finished is freed at once). -1 for an invalid
  // id, the running thread or the attached thread.
  int destroyThread(int id);

  int priority(int id) const;
  int setPriority(int id, int priority);
  bool isBlocked(int id) const;
  int setSuspended(int id, bool suspended);

  int sleep(float seconds);
  int yield();
  int yieldIfPreempted();

  // 0, or -1 (logged, nothing added) when all five hooks are in use.
  int addPollHook(SysPollHook function, void* argument);
  void removePollHook(SysPollHook function, void* argument);
  int pollHookCount() const { return m_hookCount; }

  int currentThread() const { return m_current; }
  u64 threadTime();

  int allocTlsKey();
  void freeTlsKey(int key);
  // The running thread's slot; 0 (and writes ignored) for a bad key or
  // before a thread is attached.
  u64 getTls(int key) const;
  void setTls(int key, u64 value);

  int createEvent(bool manualReset, bool signalled);
  void setEvent(int id);
  void resetEvent(int id);
  void waitEvent(int id);
  bool waitEventTimeout(int id, double seconds);
  void destroyEvent(int id);

  // The record of a live (not destroyed) thread id, or null.
  CoopThreadRecord* record(int id) const;
  SysClock* clock() const { return m_clock; }

protected:
  // Runs on each created thread's own kernel thread; never returns.
  void threadMain(CoopThreadRecord* record);

private:
  struct Sleeper {
    CoopThreadRecord* thread;
    u64 wakeTick;
  };
  struct PollHook {
    SysPollHook function;
    void* argument;
    bool busy;
  };

  static void linkThread(CoopThreadRecord** head, CoopThreadRecord* record);
  static void unlinkThread(CoopThreadRecord* record);
  static void appendThread(CoopThreadRecord** head, CoopThreadRecord* record);

  CoopThreadRecord* liveRecord(int id) const;  // not finished
  CoopThreadRecord* running() const;
  u64 nowTicks() const { return *m_clock->now(); }
  void makeReady(CoopThreadRecord* record);

  void reschedule();
  bool wakeSleepers();
  bool runPollHooks();
  void waitForRunnable();
  bool anyRunnable() const;
  // False, nothing added, without memory to note the waking time.
  bool addSleeper(CoopThreadRecord* record, u64 wakeTick);
  void removeSleeper(CoopThreadRecord* record);
  CoopEvent* event(int id) const;
  void growEvents(int capacity);

  int m_current;
  SysClock* m_clock;
  int m_threadCapacity;
  CoopThreadRecord** m_threads;
  CoopThreadRecord* m_ready[COOP_PRIORITY_COUNT];
  CoopThreadRecord* m_blocked;
  int m_sleeperCount;
  int m_sleeperCapacity;
  Sleeper* m_sleepers;
  bool m_schedulerBusy;
  int m_hookCount;
  PollHook m_hooks[COOP_POLL_HOOKS];
  u32 m_keyMask;
  int m_eventCapacity;
  CoopEvent** m_events;
  bool m_attaching;
};

// The back end over EE kernel threads.
class Ps2ThreadManagerThreads : public CoopThreadManagerImpl {
public:
  static constexpr int STACK_SIZE = 32768;
  static constexpr int KERNEL_PRIORITY = 7;

  explicit Ps2ThreadManagerThreads(SysClock* clock) : CoopThreadManagerImpl(clock) {}

  using CoopThreadManagerImpl::createThread;
  using CoopThreadManagerImpl::destroyThread;

  CoopThreadRecord* attachCurrentThread(void* argument) override;
  CoopThreadRecord* createThread(void* argument) override;
  void destroyThread(CoopThreadRecord* record) override;
  void switchThread(CoopThreadRecord* from, CoopThreadRecord* to) override;

private:
  static void threadEntry(void* record);
};

// Kernel thread details kept with each record.
struct Ps2ThreadRecord : CoopThreadRecord {
  void (*kernelEntry)(void*);
  void* stack;
  int stackSize;
  void* globalPointer;
  int initPriority;
  int kernelId;
  bool started;
  void* stackBlock;
  // The manager the thread starts under: the record is the thread's start
  // argument, so that starting it takes no memory.
  Ps2ThreadManagerThreads* manager;
};
