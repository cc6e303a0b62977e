/*
 * Keeps one-shot calls in a list sorted by due time and makes them from the application's update.
 * Scheduling inserts an entry, cancelling blanks its listener but leaves it in place, and firing
 * removes entries in due order. Serial numbers tell entries made during a pass from older ones.
 */
#include "game/entity/timer.h"

#include <new>

#include "game/entity/module.h"

namespace Zy {

namespace {

// The service lives in place here: making it never fails.
alignas(TimerImpl) unsigned char s_timerStorage[sizeof(TimerImpl)];
TimerImpl* s_timer = nullptr;

}  // namespace

TimerListener::~TimerListener() { TimerImpl::instance().cancel(this); }

TimerImpl& TimerImpl::instance() {
  if (!s_timer) {
    s_timer = new (s_timerStorage) TimerImpl;
    s_timer->listen();
  }
  return *s_timer;
}

void TimerImpl::resetForTests() {
  if (s_timer) s_timer->~TimerImpl();
  s_timer = nullptr;
}

TimerImpl::TimerImpl() : m_nextSerial(0), m_listening(false) {}

TimerImpl::~TimerImpl() {
  if (m_listening) GameApp::removeListener(this);
  m_entries.clear();
}

bool TimerImpl::listen() {
  if (!m_listening) m_listening = GameApp::addListener(this) >= 0;
  return m_listening;
}

ZyResult TimerImpl::schedule(TimerListener* listener, float delay) {
  // A service the application does not update would never fire.
  if (!listen()) return ZY_E_OUTOFMEMORY;
  const Entry entry = {Utils::TimeValue(Utils::TimeValue::fromSecondsDouble(GameApp::time()).value +
                                        Utils::TimeValue::fromSeconds(delay).value),
                       listener, m_nextSerial};
  // Equal due times fire in scheduling order: 20 put into 10, 20, 30 lands at index 2.
  const u32 at = positionAfterDue(m_entries, entry.due.value, [](const Entry& e) { return e.due.value; });
  if (!m_entries.insertAt(entry, at)) return ZY_E_OUTOFMEMORY;
  ++m_nextSerial;
  return ZY_OK;
}

void TimerImpl::cancel(TimerListener* listener) {
  if (!listener) return;
  for (Entry& e : m_entries)
    if (e.listener == listener) e.listener = nullptr;
}

void TimerImpl::fireDue(double seconds) {
  const Utils::TimeValue now = Utils::TimeValue::fromSecondsDouble(seconds);
  // With m_nextSerial at 5, entries 0 to 4 may fire; one scheduled by a callback gets 5 and waits,
  // even with no delay.
  const u64 limit = m_nextSerial;
  for (;;) {
    // The first entry of this pass still waiting; entries scheduled during
    // the pass are passed over.
    u32 i = 0;
    while (i < m_entries.count() && m_entries[i].due.value <= now.value && m_entries[i].serial >= limit) ++i;
    if (i >= m_entries.count() || m_entries[i].due.value > now.value) return;
    TimerListener* listener = m_entries[i].listener;
    // Removed before the call, since onTimer may schedule and so shift the list; the next search
    // starts again at index 0.
    m_entries.removeAt(i);
    if (listener) listener->onTimer(seconds);
  }
}

}  // namespace Zy
