#include "game/entity/tickmgr.h"

#include <algorithm>
#include <new>

namespace Zy {

namespace {

// The manager lives in place here: making it never fails.
alignas(TickManagerImpl) unsigned char s_tickStorage[sizeof(TickManagerImpl)];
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

const auto dueKey = [](const Record* r) { return r->due.value; };
// Higher priorities first.
const auto priorityKey = [](const Record* r) { return -(s64)r->priority; };

// An item of a plan with its key.
struct Keyed {
  s64 key;
  u32 item;
};

// Sorts n items by key, equal keys keeping their order, between a and the
// scratch b; answers which of the two holds them sorted. A few are sorted
// by insertion, more by their keys less the least, a byte at a time.
Keyed* sortByKey(Keyed* a, Keyed* b, u32 n) {
  if (n <= 16) {
    for (u32 i = 1; i < n; ++i) {
      const Keyed x = a[i];
      u32 j = i;
      for (; j > 0 && a[j - 1].key > x.key; --j) a[j] = a[j - 1];
      a[j] = x;
    }
    return a;
  }
  s64 lo = a[0].key, hi = a[0].key;
  for (u32 i = 1; i < n; ++i) {
    lo = std::min(lo, a[i].key);
    hi = std::max(hi, a[i].key);
  }
  const u64 span = (u64)hi - (u64)lo;
  for (u32 shift = 0; shift < 64 && (span >> shift) != 0; shift += 8) {
    const auto digit = [lo, shift](const Keyed& k) { return (u32)((((u64)k.key - (u64)lo) >> shift) & 0xFF); };
    u32 start[256] = {};
    for (u32 i = 0; i < n; ++i) ++start[digit(a[i])];
    // A byte every key shares moves nothing.
    if (start[digit(a[0])] == n) continue;
    for (u32 d = 0, sum = 0; d < 256; ++d) {
      const u32 c = start[d];
      start[d] = sum;
      sum += c;
    }
    for (u32 i = 0; i < n; ++i) b[start[digit(a[i])]++] = a[i];
    std::swap(a, b);
  }
  return a;
}

// Counts at positions 0 to n - 1 with the sum before a position (a
// Fenwick tree). Sized once; reset within that size allocates nothing.
class Counts {
public:
  bool reserve(u32 n) { return m_tree.resize(n + 1); }
  void reset(u32 n) {
    m_size = n;
    for (u32 x = 1; x <= n; ++x) m_tree[x] = 0;
  }
  u32 before(u32 j) const {
    u32 n = 0;
    for (u32 x = j; x > 0; x -= x & (0u - x)) n += m_tree[x];
    return n;
  }
  void add(u32 j) {
    for (u32 x = j + 1; x <= m_size; x += x & (0u - x)) ++m_tree[x];
  }

private:
  Utils::Vector<u32> m_tree;
  u32 m_size = 0;
};

// A frame's worth of binary insertions planned at once: the items, taken
// in order, go one by one into the sorted base. The plan needs the items
// alone; the base is read once, as base and items are written out in
// their final order. Each item's slot among the records of its key at its
// insertion is found from counts alone, so the whole array is written
// once instead of shifted per item.
class InsertionPlan {
public:
  // False, with nothing planned, when the plan's memory cannot be had.
  template <class ItemKey>
  bool make(u32 baseCount, Record* const* items, u32 itemCount, ItemKey itemKey);
  // Base and items in their final order; out may be the base's own array
  // moved down by at least the item count.
  template <class BaseKey>
  void write(Record** out, Record* const* base, Record* const* items, BaseKey baseKey);

private:
  // The items of one key, and where their indexes start in m_grouped.
  struct KeyRun {
    s64 key;
    u32 items, start;
  };

  Utils::Vector<KeyRun> m_runs;  // one per distinct item key, ascending
  Utils::Vector<u32> m_grouped;  // item indexes by key, each key's in item order
  Utils::Vector<u32> m_lower;    // per item: the items before it with a lower key
  Utils::Vector<u64> m_placed;   // one key's items beside base records: slot << 32 | item
  u32 m_baseCount = 0;
};

template <class ItemKey>
bool InsertionPlan::make(u32 baseCount, Record* const* items, u32 itemCount, ItemKey itemKey) {
  m_baseCount = baseCount;
  // The items by key, each key's in item order, sorted beside a scratch
  // copy.
  Utils::Vector<Keyed> keyed;
  Utils::Vector<u32> rank;
  if (itemCount > 0x7FFFFFFFu || !keyed.resize(2 * itemCount) || !rank.resize(itemCount) ||
      !m_grouped.resize(itemCount) || !m_lower.resize(itemCount) || !m_placed.resize(itemCount))
    return false;
  for (u32 i = 0; i < itemCount; ++i) keyed[i] = Keyed{itemKey(items[i]), i};
  const Keyed* sorted = sortByKey(keyed.data(), keyed.data() + itemCount, itemCount);
  u32 distinct = 0;
  for (u32 k = 0; k < itemCount; ++k) {
    if (k == 0 || sorted[k].key != sorted[k - 1].key) ++distinct;
    rank[sorted[k].item] = distinct - 1;
    m_grouped[k] = sorted[k].item;
  }
  Counts inserted;  // items inserted so far, by key
  if (!m_runs.resize(distinct) || !inserted.reserve(distinct)) return false;
  for (u32 k = 0, j = 0; k < itemCount; ++k) {
    if (k > 0 && sorted[k].key == sorted[k - 1].key)
      ++m_runs[j - 1].items;
    else
      m_runs[j++] = KeyRun{sorted[k].key, 1, k};
  }
  inserted.reset(distinct);
  for (u32 i = 0; i < itemCount; ++i) {
    m_lower[i] = inserted.before(rank[i]);
    inserted.add(rank[i]);
  }
  return true;
}

template <class BaseKey>
void InsertionPlan::write(Record** out, Record* const* base, Record* const* items, BaseKey baseKey) {
  u32 w = 0, b = 0;
  for (const KeyRun& run : m_runs) {
    while (b < m_baseCount && baseKey(base[b]) < run.key) out[w++] = base[b++];
    u32 same = 0;
    while (b + same < m_baseCount && baseKey(base[b + same]) == run.key) ++same;
    if (same + run.items == 1) {
      out[w++] = items[m_grouped[run.start]];
      continue;
    }
    // Each item's slot among the key's records as the insertions leave
    // them: the base's first, then each item where its probes meet the key,
    // the records at or after that slot moving up.
    const u32 less = b;
    const auto slotOf = [&](u32 k, u32 i) {
      const u32 lower = less + m_lower[i];
      return insertionPoint(m_baseCount + i, lower, same + k) - lower;
    };
    if (same == 0) {
      // Items alone: inserted where they go, before any base record unread.
      for (u32 k = 0; k < run.items; ++k) {
        const u32 i = m_grouped[run.start + k];
        const u32 slot = slotOf(k, i);
        std::copy_backward(out + w + slot, out + w + k, out + w + k + 1);
        out[w + slot] = items[i];
      }
      w += run.items;
      continue;
    }
    u64* placed = m_placed.data();
    for (u32 k = 0; k < run.items; ++k) {
      const u32 i = m_grouped[run.start + k];
      const u64 slot = slotOf(k, i);
      for (u32 e = 0; e < k; ++e) placed[e] += (u64)((placed[e] >> 32) >= slot) << 32;
      placed[k] = slot << 32 | i;
    }
    std::sort(placed, placed + run.items);
    // The base's records of the key, in their order, in the slots the
    // items leave.
    for (u32 s = 0, k = 0; s < same + run.items; ++s)
      out[w++] = k < run.items && (placed[k] >> 32) == s ? items[(u32)placed[k++]] : base[b++];
  }
  while (b < m_baseCount) out[w++] = base[b++];
}

}  // namespace

TickManagerImpl& TickManagerImpl::instance() {
  if (!s_tickManager) {
    s_tickManager = new (s_tickStorage) TickManagerImpl;
    s_tickManager->listen();
  }
  return *s_tickManager;
}

void TickManagerImpl::resetForTests() {
  if (s_tickManager) {
    s_tickManager->clear();
    s_tickManager->~TickManagerImpl();
  }
  s_tickManager = nullptr;
  s_randomState = 1234567;
}

TickManagerImpl::TickManagerImpl() : m_pass(nullptr), m_listening(false) {}

TickManagerImpl::~TickManagerImpl() {
  if (m_listening) GameApp::removeListener(this);
  clear();
}

bool TickManagerImpl::listen() {
  if (!m_listening) m_listening = GameApp::addListener(this) >= 0;
  return m_listening;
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

ZyResult TickManagerImpl::schedule(TickListener* listener, s16 priority, float delay) {
  if (!listener) return ZY_E_INVALIDARG;
  const Utils::TimeValue period = Utils::TimeValue::fromSeconds(delay);
  Record* old = recordOf(listener);
  if (old && old->period.value == period.value && old->priority == priority) return ZY_OK;
  // A manager the application does not update would never tick.
  if (!listen()) return ZY_E_OUTOFMEMORY;
  const Utils::TimeValue jitter = Utils::TimeValue::fromSeconds(random() * delay);
  const Utils::TimeValue now = Utils::TimeValue::fromSecondsDouble(GameApp::time());
  Record* record =
      new (std::nothrow) Record{now, Utils::TimeValue(now.value + jitter.value), listener, period, priority, false};
  if (!record || !insertByDue(record)) {
    // The listener keeps the ticking it had.
    delete record;
    return ZY_E_OUTOFMEMORY;
  }
  if (old) old->listener = nullptr;
  return ZY_OK;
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
  if (!pass.resize(due.count()) || !byPriority.make(0, due.data(), due.count(), priorityKey)) return;
  byPriority.write(pass.data(), nullptr, due.data(), priorityKey);
  // Then, in pass order, back into the schedule a period on.
  const auto nextDue = [now](const Record* r) { return now.value + r->period.value; };
  Record** records = m_records.data();
  InsertionPlan byDue;
  if (!byDue.make(count - taken, pass.data(), pass.count(), nextDue)) return;
  for (u32 i = 0; i < taken; ++i)
    if (!records[i]->listener) delete records[i];
  byDue.write(records, records + taken, pass.data(), dueKey);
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
