#include "gamedev/tickmgr.h"

#include <algorithm>

namespace Zy {

namespace {

TickManagerImpl* s_tickManager = nullptr;
u32 s_randomState = 1234567;

typedef TickManagerImpl::Record Record;


// Binary insertion: a key equal to the one at mid goes in at mid; else the
// new record goes before an element it precedes.
template <class Before, class Same>
void insertSorted(Utils::Vector<Record*>& list, Record* record, Before before, Same same) {
  s64 lo = -1, hi = list.count();
  while (hi - lo >= 2) {
    const s64 mid = (lo + hi) / 2;
    const Record* e = list[(u32)mid];
    if (same(record, e)) {
      hi = mid;
      break;
    }
    if (before(record, e))
      hi = mid;
    else
      lo = mid;
  }
  list.insertAt(record, (u32)hi);
}

}  // namespace

TickManagerImpl& TickManagerImpl::instance() {
  if (!s_tickManager) s_tickManager = new TickManagerImpl;
  return *s_tickManager;
}

void TickManagerImpl::resetForTests() {
  if (s_tickManager) s_tickManager->clear();
  delete s_tickManager;
  s_tickManager = nullptr;
  s_randomState = 1234567;
}

TickManagerImpl::TickManagerImpl() : m_pass(nullptr) { GameApp::addListener(this); }

TickManagerImpl::~TickManagerImpl() {
  GameApp::removeListener(this);
  clear();
}

float TickManagerImpl::random() {
  s_randomState = s_randomState * 1664525u + 1013904223u;
  const u32 bits = (s_randomState & 0x7FFFFFu) | 0x40000000u;
  float f;
  static_assert(sizeof f == sizeof bits, "a float is one word");
  __builtin_memcpy(&f, &bits, sizeof f);
  return f * 0.5f - 1.0f;
}

TickManagerImpl::Record* TickManagerImpl::recordOf(const TickListener* listener) const {
  if (!listener) return nullptr;
  for (Record* r : m_records)
    if (r->listener == listener) return r;
  return nullptr;
}

bool TickManagerImpl::isScheduled(const TickListener* listener) const { return recordOf(listener) != nullptr; }

void TickManagerImpl::insertByDue(Record* record) {
  insertSorted(
      m_records, record, [](const Record* n, const Record* e) { return n->due.value < e->due.value; },
      [](const Record* n, const Record* e) { return n->due.value == e->due.value; });
}

void TickManagerImpl::schedule(TickListener* listener, s16 priority, float delay) {
  if (!listener) return;
  const Utils::TimeValue period = Utils::TimeValue::fromSeconds(delay);
  if (Record* old = recordOf(listener)) {
    if (old->period.value == period.value && old->priority == priority) return;
    old->listener = nullptr;
  }
  const Utils::TimeValue jitter = Utils::TimeValue::fromSeconds(random() * delay);
  const Utils::TimeValue now = Utils::TimeValue::fromSecondsDouble(GameApp::time());
  Record* record = new Record{now, Utils::TimeValue(now.value + jitter.value), listener, period, priority, false};
  if (record) insertByDue(record);
}

void TickManagerImpl::cancel(TickListener* listener) {
  if (Record* r = recordOf(listener)) r->listener = nullptr;
}

void TickManagerImpl::clear() {
  for (Record* r : m_records) {
    r->listener = nullptr;
    // A record the running pass holds is freed when the pass ends.
    if (m_pass && m_pass->find(r))
      r->orphan = true;
    else
      delete r;
  }
  m_records.clear();
}

void TickManagerImpl::runDue(double seconds) {
  if (m_records.isEmpty()) return;
  const Utils::TimeValue now = Utils::TimeValue::fromSecondsDouble(seconds);
  Record** records = m_records.data();
  const u32 count = m_records.count();
  u32 taken = 0;
  while (taken < count && records[taken]->due.value <= now.value) ++taken;
  if (taken == 0) return;

  // The due records by priority, higher first; equal priorities keep their
  // due order. Cancelled ones are freed.
  Utils::Vector<Record*> pass;
  pass.reserve(taken);
  for (u32 i = 0; i < taken; ++i) {
    Record* r = records[i];
    if (r->listener)
      pass.append(r);
    else
      delete r;
  }
  std::stable_sort(pass.begin(), pass.end(), [](const Record* a, const Record* b) { return a->priority > b->priority; });

  // Back into the schedule a period on, merged in place into the slots the
  // due records left at the front: each goes before the records already due
  // at the same time.
  Utils::Vector<Record*> again;
  again.assign(pass.data(), pass.count());
  for (Record* r : again) r->due = Utils::TimeValue(now.value + r->period.value);
  std::stable_sort(again.begin(), again.end(), [](const Record* a, const Record* b) { return a->due.value < b->due.value; });
  u32 out = 0, a = 0, rest = taken;
  const u32 back = again.count();
  while (a < back && rest < count)
    records[out++] = again[a]->due.value <= records[rest]->due.value ? again[a++] : records[rest++];
  while (a < back) records[out++] = again[a++];
  while (rest < count) records[out++] = records[rest++];
  if (out < count) m_records.removeRange(out, count);

  Utils::Vector<Record*>* outer = m_pass;
  m_pass = &pass;
  for (Record* r : pass) {
    // Cancelled or rescheduled by an earlier call of this pass: skipped.
    if (!r->listener) continue;
    const Utils::TimeValue elapsed(now.value - r->last.value);
    r->last = now;
    r->listener->onTick(elapsed.toSeconds());
  }
  m_pass = outer;
  for (Record* r : pass)
    if (r->orphan && !(outer && outer->find(r))) delete r;
}

}  // namespace Zy
