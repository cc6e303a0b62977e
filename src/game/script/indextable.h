// An open-addressing hash table of indexes into an array its owner keeps:
// it finds the index of the element with a key without storing the keys,
// only each entry's hash. No entry is allocated on its own.
#pragma once

#include "utils/types.h"
#include "utils/vector.h"

namespace Zy {

class IndexTable {
public:
  static u32 hashBytes(const char* p, u32 n) {
    u32 h = 2166136261u;
    for (u32 i = 0; i < n; ++i) h = (h ^ (u8)p[i]) * 16777619u;
    return h;
  }
  static u32 hashPointer(const void* p) {
    const u64 v = (u64)(uintptr_t)p;
    return (u32)((v ^ (v >> 29)) * 0x9E3779B97F4A7C15ull >> 32);
  }

  u32 count() const { return m_count; }

  // The index of the first entry of that hash for which matches(index) holds,
  // -1 when none does.
  template <class Matches>
  s32 find(u32 hash, Matches matches) const {
    if (!m_count) return -1;
    const u32 mask = m_slots.count() - 1;
    for (u32 i = hash & mask;; i = (i + 1) & mask) {
      const Slot& s = m_slots[i];
      if (!s.index) return -1;
      if (s.hash == hash && matches(s.index - 1)) return (s32)(s.index - 1);
    }
  }

  // Adds the index under the hash (no check for one already there); false
  // when out of memory.
  bool insert(u32 hash, u32 index) {
    if ((m_count + 1) * 2 > m_slots.count() && !rehash(m_slots.count() ? m_slots.count() * 2 : 16)) return false;
    place(hash, index);
    ++m_count;
    return true;
  }

  // Removes the entry of that hash and index, if there is one.
  void erase(u32 hash, u32 index) {
    if (!m_count) return;
    const u32 mask = m_slots.count() - 1;
    u32 i = hash & mask;
    for (;; i = (i + 1) & mask) {
      const Slot& s = m_slots[i];
      if (!s.index) return;
      if (s.hash == hash && s.index == index + 1) break;
    }
    // Later entries of the probe run move back into the gap.
    for (u32 j = (i + 1) & mask; m_slots[j].index; j = (j + 1) & mask) {
      const u32 home = m_slots[j].hash & mask;
      const bool between = i <= j ? (home > i && home <= j) : (home > i || home <= j);
      if (between) continue;
      m_slots[i] = m_slots[j];
      i = j;
    }
    m_slots[i] = Slot();
    --m_count;
  }

  void clear() {
    m_slots.clear();
    m_count = 0;
  }

private:
  struct Slot {
    u32 hash = 0;
    u32 index = 0;  // the array index + 1; 0 for a free slot
  };

  void place(u32 hash, u32 index) {
    const u32 mask = m_slots.count() - 1;
    u32 i = hash & mask;
    while (m_slots[i].index) i = (i + 1) & mask;
    m_slots[i].hash = hash;
    m_slots[i].index = index + 1;
  }

  bool rehash(u32 size) {
    Utils::Vector<Slot> old(static_cast<Utils::Vector<Slot>&&>(m_slots));
    if (!m_slots.resize(size)) {
      m_slots = static_cast<Utils::Vector<Slot>&&>(old);
      return false;
    }
    for (const Slot& s : old)
      if (s.index) place(s.hash, s.index - 1);
    return true;
  }

  Utils::Vector<Slot> m_slots;
  u32 m_count = 0;
};

}  // namespace Zy
