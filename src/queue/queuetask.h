// Long-running engine tasks: a body on its own cooperative thread that
// calls step again and again, paced by an interval, until asked to stop.
#pragma once

#include "queue/packetqueue.h"
#include "sys/ps2/syslock.h"
#include "utils/int64.h"
#include "utils/types.h"

// A first-in first-out list of packets that may feed a task.
class TaskPacketQueue {
public:
  // bound 0: unbounded.
  explicit TaskPacketQueue(u32 bound = 0);
  // Deletes the packets still queued.
  ~TaskPacketQueue();
  TaskPacketQueue(const TaskPacketQueue&) = delete;
  TaskPacketQueue& operator=(const TaskPacketQueue&) = delete;

  // False when full (or out of memory): the caller keeps the packet.
  bool push(ZytQueuePacket* packet);
  // The head packet, null when empty.
  ZytQueuePacket* pop();
  // Waits, letting other threads run, until a packet is there and the
  // queue is not held.
  ZytQueuePacket* popBlocking();

  u32 count() const { return m_count; }
  bool isEmpty() const { return m_head == nullptr; }
  u32 bound() const { return m_bound; }
  // While held, blocking pops wait even when packets are queued.
  void setHold(bool hold) { m_hold = hold ? 1 : 0; }

private:
  struct Node {
    ZytQueuePacket* packet;
    Node* next;
  };

  Node* m_head;
  Node** m_tail;
  Lock m_available;
  Lock m_space;
  u32 m_count;
  u32 m_bound;
  s32 m_hold;
};

class ZytQueueTask {
public:
  enum Mode { LOCKED_MODE = 0, THREAD_MODE = 1 };

  explicit ZytQueueTask(int mode);
  // Stops the task. A derived destructor stops it first, while its own
  // hooks are still in place.
  virtual ~ZytQueueTask();
  ZytQueueTask(const ZytQueueTask&) = delete;
  ZytQueueTask& operator=(const ZytQueueTask&) = delete;

  // One unit of work. *packet is the packet taken from the task's queue
  // (null without one); a step may take it, the body deletes what is left.
  virtual void step(ZytQueuePacket** packet, int argument) = 0;
  virtual const char* name() = 0;
  // Called by start once the body runs; 0 makes start stop the task.
  virtual int startHook() { return 1; }
  // First and last thing the body does, on the task's thread.
  virtual void begin() {}
  virtual void end() {}
  // Called once per stop request, on the stopping thread.
  virtual void stopHook() {}

  // Answers the running flag.
  int start();
  // Always 1. From another thread it waits until the body has ended; from
  // the task's own thread it only asks the body to leave after this step.
  int stop();
  void waitForStop();
  void suspend();
  void resume();
  // Applied at once to a running thread when non-zero.
  void setPriority(int priority);

  int mode() const { return m_mode; }
  bool isRunning() const { return m_running != 0; }
  bool stopRequested() const { return m_stopRequested != 0; }
  bool isSuspended() const { return m_suspended != 0; }
  s64 threadId() const { return m_threadId; }
  int threadIndex() const { return (int)(s32)m_threadId; }
  int priority() const { return m_priority; }
  Utils::TimeValue processorTime() const { return m_processorTime; }
  Utils::TimeValue stepStart() const { return m_stepStart; }
  float interval() const { return m_interval; }
  TaskPacketQueue* packetQueue() const { return m_packetQueue; }

protected:
  void setInterval(float seconds) { m_interval = seconds; }
  // Not owned.
  void setPacketQueue(TaskPacketQueue* queue) { m_packetQueue = queue; }
  void setStepArgument(int argument) { m_stepArgument = argument; }

private:
  static void threadBody(void* task);
  static void lockedBody(void* task);
  void runThreadMode();
  void runLockedMode();
  void pace();
  bool onTaskThread() const;
  // Frees a thread whose body has ended but which nobody waited for.
  void reapThread();

  s32 m_mode;
  volatile s32 m_running;
  volatile s32 m_stopRequested;
  s64 m_threadId;
  s32 m_stackSize;
  s32 m_priority;
  Utils::TimeValue m_processorTime;
  TaskPacketQueue* m_packetQueue;
  s32 m_stepArgument;
  float m_interval;
  Utils::TimeValue m_stepStart;
  volatile s32 m_suspended;
  s32 m_startEvent;
  Lock m_suspendLock;
  // Set while a stopper waits for the thread, so that a second stopper
  // waits for the body instead of freeing the thread twice.
  volatile s32 m_joining;
};
