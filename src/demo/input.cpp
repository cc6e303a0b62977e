#include "demo/input.h"

#include <cstdlib>

namespace {

Input* g_input = nullptr;
DestroyQueue* g_destroyQueue = nullptr;

// Each registered after its singleton is made.
void releaseInputAtExit() { Input::release(); }
void releaseDestroyQueueAtExit() { DestroyQueue::release(); }

}  // namespace

Input* Input::instance() {
  if (!g_input) {
    g_input = new Input();
    static const bool registered = (std::atexit(releaseInputAtExit), true);
    (void)registered;
  }
  return g_input;
}

void Input::release() {
  delete g_input;
  g_input = nullptr;
}

void Input::keyPressed(const Zy::Layer&, int key) {
  if (key != kToggleKey) return;
  m_statsLayer.setCompact(m_statsLayer.isCompact() == 0);
}

DestroyQueue* DestroyQueue::instance() {
  if (!g_destroyQueue) {
    g_destroyQueue = new DestroyQueue();
    static const bool registered = (std::atexit(releaseDestroyQueueAtExit), true);
    (void)registered;
  }
  return g_destroyQueue;
}

void DestroyQueue::release() {
  delete g_destroyQueue;
  g_destroyQueue = nullptr;
}

void DestroyQueue::schedule(const Zy::Group& group, float delay) {
  const float due = m_clock + delay;
  // After every entry due no later than this one.
  u32 lo = 0, hi = m_entries.count();
  while (lo < hi) {
    const u32 mid = (lo + hi) / 2;
    if (m_entries[mid].due <= due)
      lo = mid + 1;
    else
      hi = mid;
  }
  m_entries.insertAt(Entry{due, group}, lo);
}

void DestroyQueue::update(float seconds) {
  m_clock += seconds;
  u32 due = 0;
  while (due < m_entries.count() && m_entries[due].due <= m_clock) {
    m_entries[due].group.destroy();
    ++due;
  }
  if (due > 0) m_entries.removeRange(0, due);
}
