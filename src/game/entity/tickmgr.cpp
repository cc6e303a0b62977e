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

bool keyBefore(const Keyed& x, const Keyed& y) { return x.key < y.key; }

// Sorts n items by key, equal keys keeping their order, between a and the
// scratch b; answers which of the two holds them sorted. A few are sorted
// by insertion, more by their keys less the least, a byte at a time.
Keyed* radixByKey(Keyed* a, Keyed* b, u32 n) {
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

// Sorts n items by key, equal keys keeping their order. The heap is asked
// for a scratch of half the items, as a standard stable sort asks, so that
// its blocks lie as they did: each half sorted by radix, then the halves
// merged. Without the scratch, the items are sorted in place.
void sortByKey(Keyed* items, u32 n) {
  if (n == 0) return;
  const u32 half = (n + 1) / 2;
  Keyed* scratch = static_cast<Keyed*>(::operator new(half * sizeof(Keyed), std::nothrow));
  if (!scratch) {
    std::stable_sort(items, items + n, keyBefore);
    return;
  }
  const u32 first = n / 2;
  for (const auto& [at, count] : {std::pair<u32, u32>{0, first}, std::pair<u32, u32>{first, n - first}}) {
    const Keyed* sorted = radixByKey(items + at, scratch, count);
    if (sorted != items + at) std::copy(sorted, sorted + count, items + at);
  }
  // The first half from the scratch, merged forward with the second.
  std::copy(items, items + first, scratch);
  u32 i = 0, j = first, w = 0;
  while (i < first && j < n) items[w++] = keyBefore(items[j], scratch[i]) ? items[j++] : scratch[i++];
  while (i < first) items[w++] = scratch[i++];
  ::operator delete(scratch);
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
// in order, go one by one into the sorted base. Each item's slot among the
// records of its key at its insertion is found from counts alone, and only
// the records of one key are shifted in a scratch array, so the whole
// array is written once instead of shifted per item.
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
  // items of it, where their indexes start in m_grouped, and how many of
  // them the planning has inserted so far.
  struct KeyRun {
    s64 key;
    u32 baseLess, baseSame, items, start, inserted;
  };

  Utils::Vector<KeyRun> m_runs;  // one per distinct item key, ascending
  Utils::Vector<u32> m_offset;   // per item: its slot among its key's records when inserted
  Utils::Vector<u32> m_grouped;  // item indexes by key, each key's in item order
  Utils::Vector<Record*> m_slots;  // one key's records while written; null for a base record
  Counts m_counts;
  u32 m_baseCount = 0;
};

template <class BaseKey, class ItemKey>
bool InsertionPlan::make(Record* const* base, u32 baseCount, Record* const* items, u32 itemCount, BaseKey baseKey,
                         ItemKey itemKey) {
  m_baseCount = baseCount;
  // The items by key, each key's in item order.
  Utils::Vector<Keyed> sorted;
  Utils::Vector<u32> rank;
  if (!sorted.resize(itemCount) || !rank.resize(itemCount) || !m_offset.resize(itemCount) ||
      !m_grouped.resize(itemCount))
    return false;
  for (u32 i = 0; i < itemCount; ++i) sorted[i] = Keyed{itemKey(items[i]), i};
  sortByKey(sorted.data(), itemCount);
  u32 distinct = 0;
  for (u32 k = 0; k < itemCount; ++k) {
    if (k == 0 || sorted[k].key != sorted[k - 1].key) ++distinct;
    rank[sorted[k].item] = distinct - 1;
    m_grouped[k] = sorted[k].item;
  }
  if (!m_runs.resize(distinct)) return false;
  // The base's records below and at each key, in one walk.
  u32 b = 0, longest = 0;
  for (u32 k = 0, j = 0; k < itemCount; ++k) {
    if (k > 0 && sorted[k].key == sorted[k - 1].key) {
      ++m_runs[j - 1].items;
      continue;
    }
    KeyRun& run = m_runs[j++];
    run = KeyRun{sorted[k].key, 0, 0, 1, k, 0};
    // Those of the key come last among those not above it.
    u32 same = 0;
    for (; b < baseCount; ++b) {
      const s64 key = baseKey(base[b]);
      if (key > run.key) break;
      same += key == run.key;
    }
    run.baseLess = b - same;
    run.baseSame = same;
  }
  for (const KeyRun& run : m_runs) longest = std::max(longest, run.baseSame + run.items);
  for (u32 i = 0; i < itemCount; ++i) m_offset[i] = 0;
  // With every key once, the order is plain; otherwise each item's slot
  // among its equals follows the probes its insertion would make.
  if (longest > 1) {
    if (!m_counts.reserve(distinct)) return false;
    m_counts.reset(distinct);  // items inserted so far, by key
    for (u32 i = 0; i < itemCount; ++i) {
      const u32 j = rank[i];
      KeyRun& run = m_runs[j];
      if (run.baseSame + run.items > 1) {
        const u32 less = run.baseLess + m_counts.before(j);
        m_offset[i] = insertionPoint(baseCount + i, less, run.baseSame + run.inserted) - less;
      }
      m_counts.add(j);
      ++run.inserted;
    }
  }
  return m_slots.resize(longest);
}

void InsertionPlan::write(Record** out, Record* const* base, Record* const* items) {
  u32 w = 0, b = 0;
  Record** slots = m_slots.data();
  for (const KeyRun& run : m_runs) {
    while (b < run.baseLess) out[w++] = base[b++];
    const u32 n = run.baseSame + run.items;
    if (n == 1) {
      out[w++] = items[m_grouped[run.start]];
      continue;
    }
    // The key's records as the insertions leave them: the base's first
    // (null here), then each item at its offset, the rest moving up.
    u32 filled = run.baseSame;
    for (u32 s = 0; s < filled; ++s) slots[s] = nullptr;
    for (u32 k = 0; k < run.items; ++k, ++filled) {
      const u32 i = m_grouped[run.start + k];
      std::copy_backward(slots + m_offset[i], slots + filled, slots + filled + 1);
      slots[m_offset[i]] = items[i];
    }
    for (u32 s = 0; s < n; ++s) out[w++] = slots[s] ? slots[s] : base[b++];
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
    if (m_records[i]->listener) (void)due.append(m_records[i]);  // room reserved above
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
