#include "gamedev/tickmgr.h"

#include <algorithm>

namespace Zy {

namespace {

TickManagerImpl* s_tickManager = nullptr;
u32 s_randomState = 1234567;

typedef TickManagerImpl::Record Record;

// Where the binary insertion puts a key among n sorted elements of which
// `less` have a lower key and `same` the same key: a probe that meets the
// same key takes that slot, so the place among equals depends on the
// probes.
u32 insertionPoint(u32 n, u32 less, u32 same) {
  s64 lo = -1, hi = n;
  while (hi - lo >= 2) {
    const s64 mid = (lo + hi) / 2;
    if (mid < (s64)less)
      lo = mid;
    else if (mid < (s64)less + same)
      return (u32)mid;
    else
      hi = mid;
  }
  return (u32)hi;
}

// The records of the sorted array with a key lower than k, and those with
// the same key.
template <class Key>
void keyRange(Record* const* sorted, u32 count, s64 k, Key key, u32* less, u32* same) {
  Record* const* end = sorted + count;
  Record* const* lower = std::lower_bound(sorted, end, k, [&](const Record* r, s64 v) { return key(r) < v; });
  Record* const* upper = std::upper_bound(lower, end, k, [&](s64 v, const Record* r) { return v < key(r); });
  *less = (u32)(lower - sorted);
  *same = (u32)(upper - lower);
}

s64 dueKey(const Record* r) { return r->due.value; }
// Higher priorities first.
s64 priorityKey(const Record* r) { return -(s64)r->priority; }

// A frame's worth of binary insertions planned at once: the items, taken
// in order, go one by one into the sorted base. Each item's slot among the
// records of its key is found from the counts alone, so the array is
// written once instead of shifted per item.
class InsertionPlan {
public:
  // False, with nothing planned, when the plan's memory cannot be had.
  template <class BaseKey, class ItemKey>
  bool make(Record* const* base, u32 baseCount, Record* const* items, u32 itemCount, BaseKey baseKey,
            ItemKey itemKey);
  // Base and items in their final order; out may be the base's own array
  // moved down by at least the item count.
  void write(Record** out, Record* const* base, Record* const* items);

private:
  // The records of one item key: the base's before it and of it, the
  // items of it and where their indexes start in m_grouped.
  struct KeyRun {
    s64 key;
    u32 baseLess, baseSame, items, start;
  };
  // Items of a lower key than the j-th key so far (a Fenwick tree).
  u32 itemsBelow(u32 j) const {
    u32 n = 0;
    for (u32 x = j; x > 0; x -= x & (0u - x)) n += m_tree[x];
    return n;
  }
  void countItem(u32 j) {
    for (u32 x = j + 1; x < m_tree.count(); x += x & (0u - x)) ++m_tree[x];
  }

  Utils::Vector<KeyRun> m_runs;  // one per distinct item key, ascending
  Utils::Vector<u32> m_tree;
  Utils::Vector<u32> m_offset;   // per item: its slot among its key's records when inserted
  Utils::Vector<u32> m_grouped;  // item indexes by key, each key's in item order
  Utils::Vector<Record*> m_run;  // one key's records while written; null for a base record
  u32 m_baseCount = 0;
};

template <class BaseKey, class ItemKey>
bool InsertionPlan::make(Record* const* base, u32 baseCount, Record* const* items, u32 itemCount, BaseKey baseKey,
                         ItemKey itemKey) {
  m_baseCount = baseCount;
  Utils::Vector<s64> keys;
  Utils::Vector<u32> rank;
  if (!keys.resize(itemCount) || !rank.resize(itemCount) || !m_offset.resize(itemCount) ||
      !m_grouped.resize(itemCount))
    return false;
  for (u32 i = 0; i < itemCount; ++i) keys[i] = itemKey(items[i]);
  std::sort(keys.begin(), keys.end());
  const u32 distinct = (u32)(std::unique(keys.begin(), keys.end()) - keys.begin());
  if (!m_runs.resize(distinct) || !m_tree.resize(distinct + 1)) return false;
  std::fill(m_tree.begin(), m_tree.end(), 0u);
  for (u32 j = 0; j < distinct; ++j) {
    KeyRun& run = m_runs[j];
    run = KeyRun{keys[j], 0, 0, 0, 0};
    keyRange(base, baseCount, run.key, baseKey, &run.baseLess, &run.baseSame);
  }
  for (u32 i = 0; i < itemCount; ++i) {
    const u32 j = (u32)(std::lower_bound(keys.begin(), keys.begin() + distinct, itemKey(items[i])) - keys.begin());
    KeyRun& run = m_runs[j];
    const u32 less = run.baseLess + itemsBelow(j);
    m_offset[i] = insertionPoint(baseCount + i, less, run.baseSame + run.items) - less;
    rank[i] = j;
    countItem(j);
    ++run.items;
  }
  u32 start = 0, longest = 0;
  for (KeyRun& run : m_runs) {
    run.start = start;
    start += run.items;
    longest = std::max(longest, run.baseSame + run.items);
  }
  std::fill(m_tree.begin(), m_tree.end(), 0u);
  for (u32 i = 0; i < itemCount; ++i) m_grouped[m_runs[rank[i]].start + m_tree[rank[i]]++] = i;
  return m_run.reserve(longest);
}

void InsertionPlan::write(Record** out, Record* const* base, Record* const* items) {
  u32 w = 0, b = 0;
  for (const KeyRun& run : m_runs) {
    while (b < run.baseLess) out[w++] = base[b++];
    // Within the reserve: no allocation once writing has begun.
    m_run.resize(0);
    for (u32 s = 0; s < run.baseSame; ++s) m_run.append(nullptr);
    for (u32 k = 0; k < run.items; ++k) {
      const u32 i = m_grouped[run.start + k];
      m_run.insertAt(items[i], m_offset[i]);
    }
    for (Record* r : m_run) out[w++] = r ? r : base[b++];
  }
  while (b < m_baseCount) out[w++] = base[b++];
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

bool TickManagerImpl::insertByDue(Record* record) {
  u32 less = 0, same = 0;
  keyRange(m_records.data(), m_records.count(), record->due.value, dueKey, &less, &same);
  return m_records.insertAt(record, insertionPoint(m_records.count(), less, same));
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
  if (record && !insertByDue(record)) delete record;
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
  const u32 count = m_records.count();
  u32 taken = 0;
  while (taken < count && m_records[taken]->due.value <= now.value) ++taken;
  if (taken == 0) return;

  // Every block the pass needs is had before the schedule changes; short of
  // memory, the due records stay due for the next frame.
  Utils::Vector<Record*> due, pass;
  if (!due.reserve(taken)) return;
  for (u32 i = 0; i < taken; ++i)
    if (m_records[i]->listener) due.append(m_records[i]);
  // The live due records inserted one by one, in schedule order, into the
  // pass by priority.
  InsertionPlan byPriority;
  if (!pass.resize(due.count()) ||
      !byPriority.make(nullptr, 0, due.data(), due.count(), priorityKey, priorityKey))
    return;
  byPriority.write(pass.data(), nullptr, due.data());
  // Then, in pass order, back into the schedule a period on.
  const auto nextDue = [now](const Record* r) { return now.value + r->period.value; };
  Record** records = m_records.data();
  InsertionPlan byDue;
  if (!byDue.make(records + taken, count - taken, pass.data(), pass.count(), dueKey, nextDue)) return;
  for (u32 i = 0; i < taken; ++i)
    if (!records[i]->listener) delete records[i];
  byDue.write(records, records + taken, pass.data());
  for (Record* r : pass) r->due = Utils::TimeValue(nextDue(r));
  const u32 kept = count - taken + pass.count();
  if (kept < count) m_records.removeRange(kept, count);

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
