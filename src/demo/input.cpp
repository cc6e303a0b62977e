/*
 * Toggles the statistics layer on a key press, and destroys groups once a clock summed from frame
 * times reaches their due time. The queue stays sorted by due time, so update only has to look at
 * its front.
 */
#include "demo/input.h"

#include <new>

#include "demo/singleton.h"

Input* Input::instance() {
  return DemoSingleton<Input>::get([] { return new (std::nothrow) Input(); });
}

void Input::release() { DemoSingleton<Input>::release(); }

void Input::keyPressed(const Zy::Layer&, int key) {
  if (key != kToggleKey) return;
  m_statsLayer.setCompact(m_statsLayer.isCompact() == 0);
}

DestroyQueue* DestroyQueue::instance() {
  return DemoSingleton<DestroyQueue>::get([] { return new (std::nothrow) DestroyQueue(); });
}

void DestroyQueue::release() { DemoSingleton<DestroyQueue>::release(); }

void DestroyQueue::schedule(const Zy::Group& group, float delay) {
  const float due = m_clock + delay;
  // After every entry due no later than this one.
  u32 lo = 0, hi = m_entries.count();
  while (lo < hi) {
    const u32 mid = (lo + hi) / 2;
    // With <= a new entry lands behind its equals: due times 1, 2, 2, 3 and a new 2 give index 3.
    if (m_entries[mid].due <= due)
      lo = mid + 1;
    else
      hi = mid;
  }
  // Left standing without memory: a refusal ends the run after this frame.
  (void)m_entries.insertAt(Entry{due, group}, lo);
}

void DestroyQueue::update(float seconds) {
  m_clock += seconds;
  u32 due = 0;
  while (due < m_entries.count() && m_entries[due].due <= m_clock) {
    m_entries[due].group.destroy();
    ++due;
  }
  // Removed in one call after the loop, so the indexes stay put while the loop walks them.
  if (due > 0) m_entries.removeRange(0, due);
}
