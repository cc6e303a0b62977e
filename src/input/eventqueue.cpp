// The input event queue (EventQueue, input/input.h): the ring that input
// devices post to and the screen task takes from, and device ids.
#include <cstring>

#include "input/input.h"
#include "sys/ps2/syslock.h"
#include "sys/ps2/systhread.h"

namespace Draw {

namespace {
u32 g_nextDeviceId = 1;
}

EventQueue::EventQueue()
    : m_mutex(sysCreateMutex()),
      m_available(sysCreateSemaphore(CAPACITY)),
      m_posted(sysCreateEvent(true, false)),
      m_writeIndex(0),
      m_readIndex(0),
      m_count(0) {
  std::memset(m_ring, 0, sizeof(m_ring));
}

EventQueue::~EventQueue() {
  sysDestroyEvent(m_posted);
  sysDestroySemaphore(m_available);
  sysDestroyMutex(m_mutex);
}

void EventQueue::get(InputEvent& out, int wait) {
  sysLockMutex(m_mutex);
  if (!wait && m_count == 0) {
    sysUnlockMutex(m_mutex);
    out.deviceClass = 0;
    out.kind = 0;
    out.deviceId = 0;
    return;
  }
  sysUnlockMutex(m_mutex);
  // A bare kernel wait would hold the cooperative baton and starve the
  // posting thread, and a yield loop keeps a waiter that outranks the poster
  // running: the waiter sleeps in the thread manager until a post.
  while (sysSemaphoreCount(m_available) <= 0) {
    sysResetEvent(m_posted);
    sysWaitEvent(m_posted);
  }
  sysWaitSemaphore(m_available);
  sysLockMutex(m_mutex);
  out = m_ring[m_readIndex];
  m_readIndex = (m_readIndex + 1) % CAPACITY;
  --m_count;
  sysUnlockMutex(m_mutex);
}

void EventQueue::post(const InputEvent& event) {
  sysLockMutex(m_mutex);
  if (m_count == CAPACITY) {
    sysUnlockMutex(m_mutex);
    return;
  }
  m_ring[m_writeIndex] = event;
  m_writeIndex = (m_writeIndex + 1) % CAPACITY;
  ++m_count;
  sysUnlockMutex(m_mutex);
  sysSignalSemaphore(m_available, 1);
  sysSetEvent(m_posted);
}

u32 EventQueue::newDeviceId() { return g_nextDeviceId++; }

}  // namespace Draw
