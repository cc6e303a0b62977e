// The load task: one cooperative thread that takes load objects from a
// leftist heap in priority order and loads them (or unloads them when
// their want was withdrawn). It runs at 4 while the world is stopped or an
// urgent (priority 0) load is queued, else at the world's 2, suspends
// itself when its queue is empty, and wakes on every queueing.
#pragma once

#include "queue/queuetask.h"
#include "residency/loadobj.h"
#include "utils/types.h"
#include "utils/zstring.h"
#include "world/reslink.h"

class ZytLoadTask : public ZytQueueTask, public World::ZytLoadTask {
public:
  enum : u32 { TRACE_ROOM = 31, PASSES_PER_ACTIVATION = 10, URGENT_PRIORITY = 4, NORMAL_PRIORITY = 2 };

  typedef ZytLoadHeapNode HeapNode;

  ZytLoadTask();
  // Stops the thread, then releases every queued object.
  ~ZytLoadTask() override;

  // ZytQueueTask
  void step(ZytQueuePacket** packet, int argument) override;
  const char* name() override { return "loadtask"; }

  // One activation: at most one real load, or ten trivial ones, besides
  // any number of unloads of cancelled objects.
  void run();

  // Queues an object unless the task is disabled: the heap takes a count,
  // an urgent object raises the thread, the thread is resumed.
  void queueObject(ZytLoadObject* object);
  // The heap: push takes a count; pop hands the heap's count over; peek
  // answers the top without a count (null when empty). An object's first
  // entry is its own node; only a second entry of an object already queued
  // takes memory, and without it push answers false (the object stays
  // queued once) with an error.
  bool push(ZytLoadObject* object);
  ZytLoadObject* pop();
  ZytLoadObject* peek() const { return m_root ? m_root->object : nullptr; }
  const HeapNode* heapRoot() const { return m_root; }

  // Activations run by the caller (tests): start makes no thread.
  void setManual(bool manual) { m_manual = manual ? 1 : 0; }

  bool isEnabled() const { return m_enabled != 0; }
  bool isUrgent() const { return m_urgent != 0; }
  s32 memoryReserve() const { return m_reserve; }
  u32 traceCount() const { return m_traceCount; }

  // World::ZytLoadTask
  void queue(World::ZytSimpleLoadObject* load) override;
  void clearQueue() override;
  u32 getQueueLength() override;
  String getTrace() override;
  bool isStoreMemoryLow() override;
  void setMemoryReserve(u32 bytes) override { m_reserve = (s32)bytes; }
  void setPriority(u32 priority) override { ZytQueueTask::setPriority((int)priority); }
  u32 priority() override { return (u32)ZytQueueTask::priority(); }
  bool start() override;
  void stop() override { ZytQueueTask::stop(); }
  bool started() override { return m_enabled != 0; }
  void setStarted(bool on) override { m_enabled = on ? 1 : 0; }
  void setStopRequested(bool on) override { m_stopAsked = on ? 1 : 0; }
  float loadTime() override;
  void resetPeriodCount() override { m_traceCount = 0; }
  u32 threadId() override { return (u32)threadIndex(); }

private:
  static HeapNode* merge(HeapNode* a, HeapNode* b);
  // Ends the urgent phase: back to the world's priority.
  void endUrgentPhase();
  void noteTrace(char letter);

  HeapNode* m_root;
  u32 m_length;  // entries in the heap
  char m_trace[TRACE_ROOM + 1];
  u32 m_traceCount;
  s32 m_reserve;
  // One byte each, so that the queue's count costs the task no memory.
  u8 m_enabled;
  u8 m_urgent;
  u8 m_stopAsked;
  u8 m_manual;
};
