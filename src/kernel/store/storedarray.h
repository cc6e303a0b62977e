// A growable array kept as a stored class keeps a vector: a count field, an
// owned pointer to the elements ("*(count)X") and a transient capacity.
// After a restore the capacity is 0 and the block holds exactly count
// elements, as the walker made it; the block is always one made by new[]
// of T (or the walker's equivalent), freed by delete[].
#pragma once

#include <algorithm>
#include <new>
#include <type_traits>
#include <utility>

#include "utils/types.h"

namespace storedarray {

// Whether elements trade places without allocating (a copy of a text
// could find no memory): they are traded then, copied otherwise.
template <typename T, typename = void>
struct Trades : std::false_type {};
template <typename T>
struct Trades<T, decltype(std::declval<T&>().swap(std::declval<T&>()))> : std::true_type {};

template <typename T>
void moveElement(T& to, T& from) {
  if constexpr (Trades<T>::value)
    to.swap(from);
  else
    to = from;
}

}  // namespace storedarray

// Whether a copy of an element is whole; a type whose copy can come out
// short of memory gives its own check.
template <typename T>
bool storedCopyWhole(const T&, const T&) {
  return true;
}

template <typename T>
struct StoredArray {
  T*& data;
  u32& count;
  u32& capacity;

  StoredArray(T*& data, u32& count, u32& capacity) : data(data), count(count), capacity(capacity) {}

  u32 room() const { return capacity > count ? capacity : count; }

  // Room for at least n elements; false (nothing changed) without memory.
  bool reserve(u32 n) {
    if (n <= room()) return true;
    T* grown = new (std::nothrow) T[n];
    if (!grown) return false;
    for (u32 i = 0; i < count; ++i) storedarray::moveElement(grown[i], data[i]);
    delete[] data;
    data = grown;
    capacity = n;
    return true;
  }

  // Room for one more element, doubling as the array fills.
  bool reserveOneMore() {
    if (count < room()) return true;
    const u64 wanted = count < 4 ? 4 : (u64)count * 2;
    return wanted <= 0xFFFFFFFFu && reserve((u32)wanted);
  }

  // False (nothing changed) without memory for the room or the copy.
  bool append(const T& value) {
    if (!reserveOneMore()) return false;
    data[count] = value;
    if (!storedCopyWhole(data[count], value)) {
      data[count] = T();
      return false;
    }
    ++count;
    return true;
  }

  // Shifts the tail up from index (at most count); false (nothing changed)
  // without memory.
  bool insertAt(const T& value, u32 index) {
    if (index > count) return false;
    if (!append(value)) return false;
    // Traded elements carry the new one down to its place.
    for (u32 i = count - 1; i > index; --i) storedarray::moveElement(data[i], data[i - 1]);
    if constexpr (!storedarray::Trades<T>::value) data[index] = value;
    return true;
  }

  // Shifts the tail down; the freed last slot gets a default element.
  void removeAt(u32 index) {
    if (index >= count) return;
    for (u32 i = index + 1; i < count; ++i) storedarray::moveElement(data[i - 1], data[i]);
    data[--count] = T();
  }

  // Exactly count elements (none: no block).
  bool compact() {
    if (capacity == 0 || capacity == count) {
      capacity = 0;
      return true;
    }
    T* exact = nullptr;
    if (count) {
      exact = new (std::nothrow) T[count];
      if (!exact) return false;
      for (u32 i = 0; i < count; ++i) storedarray::moveElement(exact[i], data[i]);
    }
    delete[] data;
    data = exact;
    capacity = 0;
    return true;
  }

  void clear() {
    delete[] data;
    data = nullptr;
    count = 0;
    capacity = 0;
  }
};

template <typename T>
StoredArray<T> storedArray(T*& data, u32& count, u32& capacity) {
  return StoredArray<T>(data, count, capacity);
}

// Stored pointer ids can make two slots of a restored object point at one
// block, which each would free: every slot after the first of a block
// forgets it (blockOf(i) gives slot i's block, forget(i) drops it unfreed).
// Without memory for the sort each slot is compared with those before it.
template <typename BlockOf, typename Forget>
void forgetSharedBlocks(u32 n, BlockOf blockOf, Forget forget) {
  struct Slot {
    const void* block;
    u32 index;
  };
  if (n < 2) return;
  Slot* slots = new (std::nothrow) Slot[n];
  if (!slots) {
    for (u32 i = 1; i < n; ++i) {
      const void* b = blockOf(i);
      for (u32 j = 0; b && j < i; ++j) {
        if (blockOf(j) != b) continue;
        forget(i);
        break;
      }
    }
    return;
  }
  u32 m = 0;
  for (u32 i = 0; i < n; ++i)
    if (const void* b = blockOf(i)) slots[m++] = Slot{b, i};
  std::sort(slots, slots + m, [](const Slot& a, const Slot& b) {
    return a.block != b.block ? (uintptr_t)a.block < (uintptr_t)b.block : a.index < b.index;
  });
  for (u32 i = 1; i < m; ++i)
    if (slots[i].block == slots[i - 1].block) forget(slots[i].index);
  delete[] slots;
}
