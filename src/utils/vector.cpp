/*
 * A growable array whose element type is unknown here: allocation, moves, assignment and
 * comparison go through the VectorElementOps table passed in, so one vector needs a matching table
 * on each call. The insert paths call reserve before they shift the tail, and the appends are
 * inserts at the count. Removals keep the array and reset the slots they vacate, which matters
 * because resize can raise the count over such slots without writing to them.
 */
#include "utils/vector.h"

namespace Utils {

namespace {

// Below 17 the capacity doubles, starting from 4 if there is none: capacity 4 and n 5 give 8. From
// 17 on it is about a tenth above n: 17 gives 19, 100 gives 111.
u32 grownCapacity(u32 capacity, u32 n) {
  if (n < 17) {
    u32 c = capacity ? capacity : 4;
    while (c < n) c *= 2;
    return c;
  }
  const u64 c = (110ull * n + 110ull) / 100ull;
  return c > 0xffffffffull ? 0xffffffffu : (u32)c;
}

// The largest array the heap hands out; bigger requests fail here, whatever
// the allocator behind the global operators.
const u64 kMaxArrayBytes = 0x3ffffff;

// The product is taken in 64 bits, so a large n cannot wrap round and pass.
bool fits(const VectorElementOps* ops, u32 n) { return (u64)n * ops->elementSize <= kMaxArrayBytes; }

// A private copy of n elements, for sources that lie inside the vector.
void* copyOf(const VectorElementOps* ops, const void* array, u32 n) {
  // The caller frees the copy with deleteArray.
  void* copy = ops->newArray(n, ops, nullptr);
  if (!copy) return nullptr;
  for (u32 i = 0; i < n; ++i)
    ops->assign(static_cast<char*>(copy) + (size_t)i * ops->elementSize,
                static_cast<const char*>(array) + (size_t)i * ops->elementSize);
  return copy;
}

}  // namespace

bool VectorBase::reserve(const VectorElementOps* ops, u32 n) {
  if (m_capacity >= n) return true;
  u32 capacity = grownCapacity(m_capacity, n);
  // With 4-byte elements, n 16000000 grows to 17600001, which is over the limit, so exactly n is
  // tried.
  if (!fits(ops, capacity)) {
    if (!fits(ops, n)) return false;
    capacity = n;  // no headroom at the very top
  }
  // The new array is had before anything changes, so a failure leaves the vector as it was.
  void* array = ops->newArray(capacity, ops, this);
  if (!array) return false;
  for (u32 i = 0; i < m_count; ++i)
    ops->move(static_cast<char*>(array) + (size_t)i * ops->elementSize, elementAt(ops, i));
  ops->deleteArray(m_data);
  m_data = array;
  m_capacity = capacity;
  return true;
}

s32 VectorBase::append(const VectorElementOps* ops, const void* value) {
  // insertAt has already raised the count, so the new element's index is one below it.
  return insertAt(ops, value, m_count) ? (s32)(m_count - 1) : -1;
}

bool VectorBase::insertAt(const VectorElementOps* ops, const void* value, u32 index) {
  if (index > m_count || m_count == 0xffffffffu) return false;
  // A value taken from this vector is found again by its index after the
  // array moves or the tail shifts.
  const char* base = static_cast<const char*>(m_data);
  const char* v = static_cast<const char*>(value);
  const bool inside = m_data && v >= base && v < base + (size_t)m_count * ops->elementSize;
  u32 source = inside ? (u32)((size_t)(v - base) / ops->elementSize) : 0;
  if (!reserve(ops, m_count + 1)) return false;
  // Runs from the end down, so that no element is overwritten before it has moved.
  for (u32 i = m_count; i > index; --i) ops->move(elementAt(ops, i), elementAt(ops, i - 1));
  ++m_count;
  if (inside) {
    // The shift moved the source up one if it lay at or after index: inserting element 2 at index
    // 1 reads it from slot 3.
    if (source >= index) ++source;
    if (source != index) ops->assign(elementAt(ops, index), elementAt(ops, source));
  } else {
    ops->assign(elementAt(ops, index), value);
  }
  return true;
}

bool VectorBase::insertRange(const VectorElementOps* ops, const void* array, u32 n, u32 index) {
  if (index > m_count || n > 0xffffffffu - m_count) return false;
  if (n == 0) return true;
  if (!array) return false;
  const char* base = static_cast<const char*>(m_data);
  const char* a = static_cast<const char*>(array);
  const size_t bytes = (size_t)m_capacity * ops->elementSize;
  void* copy = nullptr;
  // Any overlap with the allocated array, spare slots included, forces a copy, since reserve may
  // free that array and the shift may overwrite it.
  if (m_data && a < base + bytes && a + (size_t)n * ops->elementSize > base) {
    copy = copyOf(ops, array, n);
    if (!copy) return false;
    array = copy;
  }
  bool done = reserve(ops, m_count + n);
  if (done) {
    // With count 5, index 2 and n 3, elements 4, 3 and 2 go to slots 7, 6 and 5, in that order.
    for (u32 i = m_count; i > index; --i)
      ops->move(elementAt(ops, i - 1 + n), elementAt(ops, i - 1));
    for (u32 i = 0; i < n; ++i)
      ops->assign(elementAt(ops, index + i),
                  static_cast<const char*>(array) + (size_t)i * ops->elementSize);
    m_count += n;
  }
  // copy is null here when the source lay outside the vector.
  ops->deleteArray(copy);
  return done;
}

bool VectorBase::appendRange(const VectorElementOps* ops, const void* array, u32 n) {
  return insertRange(ops, array, n, m_count);
}

bool VectorBase::assign(const VectorElementOps* ops, const void* array, u32 n) {
  if (array == m_data && n == m_count) return true;
  if (n && !array) return false;
  const char* base = static_cast<const char*>(m_data);
  const char* a = static_cast<const char*>(array);
  void* copy = nullptr;
  if (n && m_data && a < base + (size_t)m_capacity * ops->elementSize &&
      a + (size_t)n * ops->elementSize > base) {
    // Copied before clear, which frees the array the source lies in.
    copy = copyOf(ops, array, n);
    if (!copy) return false;
    array = copy;
  }
  clear(ops);
  // The old elements are gone by now, so a failure here leaves the vector empty.
  const bool done = insertRange(ops, array, n, 0);
  ops->deleteArray(copy);
  return done;
}

bool VectorBase::find(const VectorElementOps* ops, const void* value, u32* index) const {
  u32 i = 0;
  while (i < m_count && !ops->equals(elementAt(ops, i), value)) ++i;
  // When nothing matches, index receives the count.
  if (index) *index = i;
  return i < m_count;
}

bool VectorBase::differs(const VectorElementOps* ops, const void* array, u32 n) const {
  if (n != m_count) return true;
  for (u32 i = 0; i < n; ++i)
    if (!ops->equals(elementAt(ops, i),
                     static_cast<const char*>(array) + (size_t)i * ops->elementSize))
      return true;
  return false;
}

bool VectorBase::removeAt(const VectorElementOps* ops, u32 index) {
  if (index >= m_count) return false;
  --m_count;
  for (u32 i = index; i < m_count; ++i) ops->move(elementAt(ops, i), elementAt(ops, i + 1));
  // The last slot is now past the count and must not keep its old value.
  ops->reset(elementAt(ops, m_count));
  return true;
}

// Removes first up to but not including last: with count 6, first 1 and last 3, elements 3 to 5
// move to 1 to 3, and slots 4 and 5 are reset.
bool VectorBase::removeRange(const VectorElementOps* ops, u32 first, u32 last) {
  if (first >= last || last > m_count) return false;
  const u32 gap = last - first;
  for (u32 i = last; i < m_count; ++i) ops->move(elementAt(ops, i - gap), elementAt(ops, i));
  for (u32 i = m_count - gap; i < m_count; ++i) ops->reset(elementAt(ops, i));
  m_count -= gap;
  return true;
}

bool VectorBase::resize(const VectorElementOps* ops, u32 n) {
  if (n >= m_count) {
    if (!reserve(ops, n)) return false;
  } else {
    for (u32 i = n; i < m_capacity; ++i) ops->reset(elementAt(ops, i));
  }
  m_count = n;
  return true;
}

// Sets the count as well as the capacity: a vector of 3 elements set to 8 then counts 8. Zero
// frees the array.
bool VectorBase::setCapacity(const VectorElementOps* ops, u32 n) {
  if (n == 0) {
    clear(ops);
    return true;
  }
  if (n != m_capacity) {
    if (!fits(ops, n)) return false;
    void* array = ops->newArray(n, ops, this);
    if (!array) return false;
    const u32 keep = m_count < n ? m_count : n;
    for (u32 i = 0; i < keep; ++i)
      ops->move(static_cast<char*>(array) + (size_t)i * ops->elementSize, elementAt(ops, i));
    ops->deleteArray(m_data);
    m_data = array;
    m_capacity = n;
  }
  m_count = n;
  return true;
}

void VectorBase::clear(const VectorElementOps* ops) {
  ops->deleteArray(m_data);
  m_count = 0;
  m_capacity = 0;
  m_data = nullptr;
}

void VectorBase::popAll(const VectorElementOps* ops) {
  while (m_count) {
    // Lowered first, so the slot is already outside the vector while it is reset; the array itself
    // is kept, unlike in clear.
    --m_count;
    ops->reset(elementAt(ops, m_count));
  }
}

}  // namespace Utils
