#include "queue/queuetask.h"

#include <new>

#include "sys/ps2/sysclock.h"
#include "sys/ps2/systhread.h"
#include "utils/log.h"

namespace {

// A wait for another engine thread polls in steps of this length: a kernel
// wait would hold the one processor, and a bare yield never lets a thread
// of lower priority run.
const float kPollSeconds = 0.015f;
// How long a locked-mode stop waits for the body (16.16 seconds).
const s64 kStopPatience = 0xA0000;

bool letOthersRun() { return sysSleep(kPollSeconds) == 0; }

// Takes the lock, letting other engine threads run while it is held.
void takeLock(Lock& lock) {
  const LockRep* rep = lock.rep();
  if (!rep) return;
  while (sysSemaphoreCount(rep->semaphore()) == 0) {
    if (!letOthersRun()) break;  // not an engine thread: a kernel wait is fine
  }
  lock.lock();
}

Utils::TimeValue since(Utils::TimeValue start) {
  return Utils::TimeValue(Utils::ScaledClock::realNow().value - start.value);
}

}  // namespace

// ---- TaskPacketQueue

TaskPacketQueue::TaskPacketQueue(u32 bound)
    : m_head(nullptr),
      m_tail(&m_head),
      m_available(new (std::nothrow) LockRep("TaskQueueAvailable")),
      m_space(new (std::nothrow) LockRep("TaskQueueSpace")),
      m_count(0),
      m_bound(bound),
      m_hold(0) {}

TaskPacketQueue::~TaskPacketQueue() {
  while (m_head) delete pop();
}

bool TaskPacketQueue::push(ZytQueuePacket* packet) {
  if (m_bound != 0 && m_count >= m_bound) return false;
  // A queue made without its locks could not wake its reader.
  if (!m_available.rep() || !m_space.rep()) return false;
  Node* node = new (std::nothrow) Node;
  if (!node) return false;
  node->packet = packet;
  node->next = nullptr;
  *m_tail = node;
  m_tail = &node->next;
  ++m_count;
  m_available.unlock();
  return true;
}

ZytQueuePacket* TaskPacketQueue::pop() {
  Node* node = m_head;
  if (!node) return nullptr;
  m_head = node->next;
  if (!m_head) m_tail = &m_head;
  ZytQueuePacket* packet = node->packet;
  delete node;
  // Counted here rather than in the blocking pop only, so that a bounded
  // queue drained by plain pops takes packets again.
  --m_count;
  return packet;
}

ZytQueuePacket* TaskPacketQueue::popBlocking() {
  for (;;) {
    takeLock(m_available);
    m_available.unlock();
    if (!m_hold && m_head) break;
    // Taken once more, so that the next take waits for a push.
    takeLock(m_available);
  }
  ZytQueuePacket* packet = pop();
  m_space.unlock();
  return packet;
}

// ---- ZytQueueTask

ZytQueueTask::ZytQueueTask(int mode)
    : m_mode(mode),
      m_running(0),
      m_stopRequested(0),
      m_threadId(-1),
      m_stackSize(-1),
      m_priority(0),
      m_packetQueue(nullptr),
      m_stepArgument(0),
      m_interval(0.0f),
      m_suspended(0),
      m_startEvent(-1),
      m_joining(0) {
  if (m_mode != THREAD_MODE) m_suspendLock = Lock(new (std::nothrow) LockRep("TaskSuspend"));
}

ZytQueueTask::~ZytQueueTask() {
  stop();
  reapThread();
  m_suspendLock.release();
}

void ZytQueueTask::threadBody(void* task) { static_cast<ZytQueueTask*>(task)->runThreadMode(); }

void ZytQueueTask::lockedBody(void* task) { static_cast<ZytQueueTask*>(task)->runLockedMode(); }

bool ZytQueueTask::onTaskThread() const {
  return m_threadId != -1 && sysCurrentThread() == threadIndex();
}

void ZytQueueTask::reapThread() {
  const int id = threadIndex();
  if (id < 0 || m_joining || m_running || onTaskThread()) return;
  // Only a thread whose entry has returned: never wait on a live body here.
  if (sysGetThreadPriority(id) >= 0) return;
  sysDestroyThread(id);
  m_threadId = -1;
}

int ZytQueueTask::start() {
  if (m_running) return 1;
  // A task made without its suspend lock could not be suspended.
  if (m_mode != THREAD_MODE && !m_suspendLock.rep()) return 0;
  reapThread();
  sysThreadInit(nullptr);
  s64 id = -1;
  if (m_mode == THREAD_MODE) {
    m_startEvent = sysCreateEvent(true, false);
    // Without its event the start could not wait for the thread's begin.
    if (m_startEvent < 0) return 0;
    if (sysCreateThreadRaw(threadBody, this, &id) < 0) {
      sysDestroyEvent(m_startEvent);
      m_startEvent = -1;
      return 0;
    }
    m_threadId = id;
    if (m_priority != 0) sysSetThreadPriority((int)id, m_priority);
    sysWaitEvent(m_startEvent);
  } else {
    const int result = m_priority != 0
                           ? sysCreateThread(lockedBody, this, &id, m_stackSize, m_priority)
                           : sysCreateThreadRaw(lockedBody, this, &id);
    if (result < 0) return m_running;
    m_threadId = id;
    // Also leaves when the body has already come and gone.
    while (!m_running && sysGetThreadPriority((int)id) >= 0) {
      if (!letOthersRun()) sysYield();
    }
  }
  if (!startHook()) {
    stop();
    return m_running;
  }
  return 1;
}

int ZytQueueTask::stop() {
  if (!m_running) {
    reapThread();
    return 1;
  }
  if (m_mode == THREAD_MODE && m_startEvent != -1) {
    sysDestroyEvent(m_startEvent);
    m_startEvent = -1;
  }
  const bool newRequest = !m_stopRequested;
  if (newRequest) {
    m_stopRequested = 1;
    stopHook();
  }
  if (onTaskThread()) return 1;
  if (m_mode != THREAD_MODE && m_packetQueue && newRequest) m_packetQueue->push(nullptr);
  // A stopper from outside always waits, even when the stop was asked
  // before (for example by the task itself): the caller may free the task.
  waitForStop();
  return 1;
}

void ZytQueueTask::waitForStop() {
  const int id = threadIndex();
  if (m_mode == THREAD_MODE) {
    if (id < 0 || onTaskThread()) return;
    if (m_joining) {
      // Another stopper is freeing the thread: wait for the body only.
      while (m_running && letOthersRun()) {
      }
      return;
    }
    m_joining = 1;
    m_suspended = 0;
    sysSetThreadSuspended(id, 0);
    sysSetThreadPriority(id, 4);
    sysDestroyThread(id);
    m_joining = 0;
    m_threadId = -1;
    return;
  }
  const Utils::TimeValue start = Utils::ScaledClock::realNow();
  while (m_running) {
    if (!letOthersRun()) sysYield();
    if (m_running && since(start).value > kStopPatience) {
      Utils::Log::writeNamed(nullptr, Utils::LOG_INFO, "flow", -1, "queuetask", 245,
                             "%s waiting for too long", name());
      m_running = 0;
      return;
    }
  }
  reapThread();
}

void ZytQueueTask::suspend() {
  m_suspended = 1;
  if (m_mode == THREAD_MODE && threadIndex() >= 0) sysSetThreadSuspended(threadIndex(), 1);
}

void ZytQueueTask::resume() {
  if (m_mode == THREAD_MODE) {
    m_suspended = 0;
    if (threadIndex() >= 0) sysSetThreadSuspended(threadIndex(), 0);
  } else {
    m_suspendLock.unlock();
  }
}

void ZytQueueTask::setPriority(int priority) {
  m_priority = priority;
  if (m_running && priority != 0) sysSetThreadPriority(threadIndex(), priority);
}

void ZytQueueTask::pace() {
  if (!(m_interval > 0.0f)) return;
  const float elapsed = since(m_stepStart).toSeconds();
  const float least = 0.12f * m_interval;
  float rest = m_interval - elapsed;
  if (rest < least) rest = least;
  sysSleep(rest);
}

void ZytQueueTask::runThreadMode() {
  begin();
  m_running = 1;
  if (m_startEvent != -1) sysSetEvent(m_startEvent);
  while (!m_stopRequested) {
    ZytQueuePacket* packet = nullptr;
    if (m_packetQueue) {
      if (m_packetQueue->isEmpty()) {
        sysYield();
        continue;
      }
      packet = m_packetQueue->pop();
    }
    m_stepStart = Utils::ScaledClock::realNow();
    step(&packet, m_stepArgument);
    m_processorTime = Utils::TimeValue::fromTicks(sysThreadTime(), sysTicksPerSecond());
    if (m_stopRequested) {
      delete packet;
      break;
    }
    sysYieldIfPreempted();
    pace();
    delete packet;
  }
  end();
  m_running = 0;
  m_stopRequested = 0;
}

void ZytQueueTask::runLockedMode() {
  begin();
  m_running = 1;
  takeLock(m_suspendLock);
  while (!m_stopRequested) {
    if (m_suspended) {
      takeLock(m_suspendLock);  // held until resume gives it back
      m_suspended = 0;
    }
    ZytQueuePacket* packet = nullptr;
    if (m_packetQueue) {
      packet = m_packetQueue->popBlocking();
      step(&packet, m_stepArgument);
    } else {
      m_stepStart = Utils::ScaledClock::realNow();
      step(&packet, m_stepArgument);
      const Utils::TimeValue interval = Utils::TimeValue::fromSeconds(m_interval);
      while (since(m_stepStart).value < interval.value) sysSleep(kPollSeconds);
      sysYield();
    }
    delete packet;
  }
  m_suspendLock.unlock();
  end();
  m_running = 0;
  m_stopRequested = 0;
}
