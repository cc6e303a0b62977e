// Growable vectors: one type-erased engine (Utils::VectorBase) driven by a
// constant per-type element table (VectorElementOps), with typed faces.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "utils/types.h"

namespace Utils {
class VectorBase;
}

// How a vector creates, copies, compares and clears its elements.
struct VectorElementOps {
  u32 elementSize;
  // n elements in their reset state (null when out of memory).
  void* (*newArray)(u32 n, const VectorElementOps* ops, Utils::VectorBase* owner);
  // Destroys the elements and frees the array; null is allowed.
  void (*deleteArray)(void* array);
  // Copies an element; null where the element type has no copy (such a
  // vector gets its elements by resize and moves).
  void (*assign)(void* dst, const void* src);
  // Moves an element to another slot, for the vector's own shifts and
  // growth: no element copy that could be refused memory.
  void (*move)(void* dst, void* src);
  bool (*equals)(const void* a, const void* b);
  void (*reset)(void* element);
  // Where capacity and data lie in the owning vector.
  u32 capacityOffset;
  u32 dataOffset;
};

namespace Utils {

// {count, capacity, data}: elements [0, count) are live, [count, capacity)
// exist and hold the reset value.
class VectorBase {
public:
  VectorBase() : m_count(0), m_capacity(0), m_data(nullptr) {}

  u32 count() const { return m_count; }
  u32 capacity() const { return m_capacity; }
  bool isEmpty() const { return m_count == 0; }

  // The growth rule: below 17 the capacity doubles from 4, from 17 on it
  // becomes (110 n + 110) / 100. False when out of memory.
  bool reserve(const VectorElementOps* ops, u32 n);
  // The new element's index, or -1 when out of memory.
  s32 append(const VectorElementOps* ops, const void* value);
  // False (and no change) for index > count or out of memory.
  bool insertAt(const VectorElementOps* ops, const void* value, u32 index);
  bool insertRange(const VectorElementOps* ops, const void* array, u32 n, u32 index);
  bool appendRange(const VectorElementOps* ops, const void* array, u32 n);
  bool assign(const VectorElementOps* ops, const void* array, u32 n);
  // index receives the position, or count when absent.
  bool find(const VectorElementOps* ops, const void* value, u32* index) const;
  bool differs(const VectorElementOps* ops, const void* array, u32 n) const;
  // False (and no change) for index >= count.
  bool removeAt(const VectorElementOps* ops, u32 index);
  // Needs first < last <= count, else nothing changes.
  bool removeRange(const VectorElementOps* ops, u32 first, u32 last);
  bool resize(const VectorElementOps* ops, u32 n);
  // Exactly n slots, the first min(count, n) kept; count becomes n.
  bool setCapacity(const VectorElementOps* ops, u32 n);
  void clear(const VectorElementOps* ops);
  void popAll(const VectorElementOps* ops);

  void* elementAt(const VectorElementOps* ops, u32 i) const {
    return static_cast<char*>(m_data) + (size_t)i * ops->elementSize;
  }

protected:
  void swapWith(VectorBase& other) {
    std::swap(m_count, other.m_count);
    std::swap(m_capacity, other.m_capacity);
    std::swap(m_data, other.m_data);
  }

  u32 m_count;
  u32 m_capacity;
  void* m_data;

private:
  VectorBase(const VectorBase&) = delete;
  VectorBase& operator=(const VectorBase&) = delete;
};

namespace VectorDetail {

template <typename T, typename = void>
struct HasEquals : std::false_type {};
template <typename T>
struct HasEquals<T, decltype((void)(std::declval<const T&>() == std::declval<const T&>()))> : std::true_type {};

// Plain values (integers, pointers, plain records) are one zeroed block;
// class elements are constructed behind the array's hidden count word.
template <typename T, bool Plain = std::is_trivially_copyable<T>::value && std::is_trivially_destructible<T>::value>
struct Storage {
  static void* newArray(u32 n, const VectorElementOps*, VectorBase*) {
    T* a = new (std::nothrow) T[n]();
    return a;
  }
  static void deleteArray(void* array) { delete[] static_cast<T*>(array); }
};

template <typename T>
struct Storage<T, false> {
  static void* newArray(u32 n, const VectorElementOps*, VectorBase*) { return new (std::nothrow) T[n]; }
  static void deleteArray(void* array) { delete[] static_cast<T*>(array); }
};

template <typename T>
bool equals(const void* a, const void* b) {
  if constexpr (HasEquals<T>::value) {
    return *static_cast<const T*>(a) == *static_cast<const T*>(b);
  } else {
    (void)a;
    (void)b;
    return false;  // elements without an equality never compare equal
  }
}

template <typename T>
void assign(void* dst, const void* src) {
  *static_cast<T*>(dst) = *static_cast<const T*>(src);
}

template <typename T>
void move(void* dst, void* src) {
  *static_cast<T*>(dst) = static_cast<T&&>(*static_cast<T*>(src));
}

typedef void (*AssignFunction)(void* dst, const void* src);

template <typename T>
constexpr AssignFunction assignOf() {
  if constexpr (std::is_copy_assignable<T>::value)
    return &assign<T>;
  else
    return nullptr;
}

template <typename T>
void reset(void* element) {
  *static_cast<T*>(element) = T();
}

}  // namespace VectorDetail

template <typename T>
struct VectorOps {
  static const VectorElementOps table;
};

template <typename T>
const VectorElementOps VectorOps<T>::table = {
    (u32)sizeof(T),
    &VectorDetail::Storage<T>::newArray,
    &VectorDetail::Storage<T>::deleteArray,
    VectorDetail::assignOf<T>(),
    &VectorDetail::move<T>,
    &VectorDetail::equals<T>,
    &VectorDetail::reset<T>,
    (u32)sizeof(u32),
    (u32)(2 * sizeof(u32)),
};

// The typed face of VectorBase. T needs a default constructor and move
// assignment; the calls that copy elements in need copy assignment. Elements
// compare with T's == when it has one.
template <typename T>
class Vector : public VectorBase {
public:
  Vector() {}
  // A copy can be refused memory: copy with assign or copyFrom and check.
  Vector(const Vector&) = delete;
  Vector(Vector&& other) noexcept : VectorBase() { swapWith(other); }
  ~Vector() { clear(); }

  Vector& operator=(const Vector&) = delete;
  Vector& operator=(Vector&& other) noexcept {
    if (this != &other) {
      clear();
      swapWith(other);
    }
    return *this;
  }

  static const VectorElementOps* ops() { return &VectorOps<T>::table; }

  T* data() { return static_cast<T*>(m_data); }
  const T* data() const { return static_cast<const T*>(m_data); }
  T& operator[](u32 i) { return data()[i]; }
  const T& operator[](u32 i) const { return data()[i]; }
  T* begin() { return data(); }
  T* end() { return data() + m_count; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + m_count; }

  ZY_MUST_CHECK bool reserve(u32 n) { return VectorBase::reserve(ops(), n); }
  ZY_MUST_CHECK s32 append(const T& value) { return VectorBase::append(copyOps(), &value); }
  ZY_MUST_CHECK bool insertAt(const T& value, u32 index) { return VectorBase::insertAt(copyOps(), &value, index); }
  ZY_MUST_CHECK bool insertRange(const T* array, u32 n, u32 index) {
    return VectorBase::insertRange(copyOps(), array, n, index);
  }
  ZY_MUST_CHECK bool appendRange(const T* array, u32 n) { return VectorBase::appendRange(copyOps(), array, n); }
  ZY_MUST_CHECK bool assign(const T* array, u32 n) { return VectorBase::assign(copyOps(), array, n); }
  // Becomes a copy of other, or answers false (out of memory) as it was.
  ZY_MUST_CHECK bool copyFrom(const Vector& other) {
    if (isEmpty() || this == &other) return assign(other.data(), other.count());
    Vector copy;
    if (!copy.assign(other.data(), other.count())) return false;
    *this = std::move(copy);
    return true;
  }
  bool find(const T& value, u32* index = nullptr) const { return VectorBase::find(ops(), &value, index); }
  bool differs(const T* array, u32 n) const { return VectorBase::differs(ops(), array, n); }
  bool removeAt(u32 index) { return VectorBase::removeAt(ops(), index); }
  bool removeRange(u32 first, u32 last) { return VectorBase::removeRange(ops(), first, last); }
  ZY_MUST_CHECK bool resize(u32 n) { return VectorBase::resize(ops(), n); }
  ZY_MUST_CHECK bool setCapacity(u32 n) { return VectorBase::setCapacity(ops(), n); }
  void clear() { VectorBase::clear(ops()); }
  void popAll() { VectorBase::popAll(ops()); }

private:
  static const VectorElementOps* copyOps() {
    static_assert(std::is_copy_assignable<T>::value, "copying elements in needs their copy assignment");
    return ops();
  }
};

template <typename T>
struct OrderByLess {
  static bool less(const T& a, const T& b) { return a < b; }
  static bool equal(const T& a, const T& b) { return a == b; }
};

// A vector kept in ascending order by inserting only through insert.
template <typename T, typename Order = OrderByLess<T>>
class OrderedVector : public Vector<T> {
public:
  // Binary search: position is the index of an equal element when found,
  // else of the first greater element (count when none).
  bool findPosition(const T& value, u32* position) const {
    s64 lo = -1;
    s64 hi = this->count();
    bool found = false;
    while (hi - lo >= 2) {
      const s64 mid = (lo + hi) / 2;
      const T& e = (*this)[(u32)mid];
      if (Order::equal(e, value)) {
        hi = mid;
        found = true;
        break;
      }
      if (Order::less(e, value))
        lo = mid;
      else
        hi = mid;
    }
    if (position) *position = (u32)hi;
    return found;
  }

  // An equal value goes in front of the equal element found. Answers the
  // position, or -1 when out of memory.
  ZY_MUST_CHECK s32 insert(const T& value) {
    u32 position = 0;
    findPosition(value, &position);
    return this->insertAt(value, position) ? (s32)position : -1;
  }
};

}  // namespace Utils
