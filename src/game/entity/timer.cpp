#include "game/entity/timer.h"

#include "game/entity/module.h"

namespace Zy {

namespace {

TimerImpl* s_timer = nullptr;

}  // namespace

TimerListener::~TimerListener() { TimerImpl::instance().cancel(this); }

TimerImpl& TimerImpl::instance() {
  if (!s_timer) s_timer = new TimerImpl;
  return *s_timer;
}

void TimerImpl::resetForTests() {
  delete s_timer;
  s_timer = nullptr;
}

TimerImpl::TimerImpl() : m_nextSerial(0) { GameApp::addListener(this); }

TimerImpl::~TimerImpl() {
  GameApp::removeListener(this);
  m_entries.clear();
}

void TimerImpl::schedule(TimerListener* listener, float delay) {
  const Entry entry = {Utils::TimeValue(Utils::TimeValue::fromSecondsDouble(GameApp::time()).value +
                                        Utils::TimeValue::fromSeconds(delay).value),
                       listener, m_nextSerial++};
  m_entries.insertAt(entry, positionAfterDue(m_entries, entry.due.value, [](const Entry& e) { return e.due.value; }));
}

void TimerImpl::cancel(TimerListener* listener) {
  if (!listener) return;
  for (Entry& e : m_entries)
    if (e.listener == listener) e.listener = nullptr;
}

void TimerImpl::fireDue(double seconds) {
  const Utils::TimeValue now = Utils::TimeValue::fromSecondsDouble(seconds);
  const u64 limit = m_nextSerial;
  for (;;) {
    // The first entry of this pass still waiting; entries scheduled during
    // the pass are passed over.
    u32 i = 0;
    while (i < m_entries.count() && m_entries[i].due.value <= now.value && m_entries[i].serial >= limit) ++i;
    if (i >= m_entries.count() || m_entries[i].due.value > now.value) return;
    TimerListener* listener = m_entries[i].listener;
    m_entries.removeAt(i);
    if (listener) listener->onTimer(seconds);
  }
}

}  // namespace Zy
