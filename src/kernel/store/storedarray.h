// A growable array kept as a stored class keeps a vector: a count field, an
// owned pointer to the elements ("*(count)X") and a transient capacity.
// After a restore the capacity is 0 and the block holds exactly count
// elements, as the walker made it; the block is always one made by new[]
// of T (or the walker's equivalent), freed by delete[].
#pragma once

#include <new>

#include "utils/types.h"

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
    for (u32 i = 0; i < count; ++i) grown[i] = data[i];
    delete[] data;
    data = grown;
    capacity = n;
    return true;
  }

  bool append(const T& value) {
    if (count == room()) {
      const u64 wanted = count < 4 ? 4 : (u64)count * 2;
      if (wanted > 0xFFFFFFFFu || !reserve((u32)wanted)) return false;
    }
    data[count++] = value;
    return true;
  }

  // Shifts the tail up from index (at most count); false (nothing changed)
  // without memory.
  bool insertAt(const T& value, u32 index) {
    if (index > count) return false;
    if (!append(value)) return false;
    for (u32 i = count - 1; i > index; --i) data[i] = data[i - 1];
    data[index] = value;
    return true;
  }

  // Shifts the tail down; the freed last slot gets a default element.
  void removeAt(u32 index) {
    if (index >= count) return;
    for (u32 i = index + 1; i < count; ++i) data[i - 1] = data[i];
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
      for (u32 i = 0; i < count; ++i) exact[i] = data[i];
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
