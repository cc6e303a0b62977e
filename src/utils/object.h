// Reference counts and the counted object base.
#pragma once

#include <cstddef>
#include <new>

#include "utils/types.h"

namespace Utils {

// A plain (non-atomic) reference count. Cooperative threads make it safe;
// counts shared with interrupts use the atomic counters instead.
class Countable {
public:
  Countable() : m_count(0) {}

  void resetCount() { m_count = 0; }
  void addRef() { ++m_count; }
  // Answers the count after the decrement; the caller deletes at 0.
  s32 releaseCount() { return (s32)--m_count; }
  u32 refCount() const { return m_count; }

private:
  u32 m_count;
};

// Counted base of loggers, logs, versions, drivers and renderer objects.
// A new object's count is 0; the holder that drops the last reference
// deletes it through the virtual destructor.
class Object : public Countable {
public:
  Object() {}
  virtual ~Object() {}

  static void* operatorNew(size_t bytes);
  static void operatorDelete(void* p);

  // Non-throwing, so that every compiler checks for null before building.
  static void* operator new(size_t bytes) noexcept { return operatorNew(bytes); }
  static void* operator new(size_t bytes, const std::nothrow_t&) noexcept { return operatorNew(bytes); }
  static void* operator new(size_t, void* place) noexcept { return place; }
  static void operator delete(void* p) { operatorDelete(p); }
  static void operator delete(void* p, const std::nothrow_t&) { operatorDelete(p); }
  static void operator delete(void*, void*) {}

private:
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;
};

// Drops one reference to obj (null allowed); deletes it at 0.
inline void releaseObject(Object* obj) {
  if (obj && obj->releaseCount() == 0) delete obj;
}

// Takes one reference to obj (null allowed) and answers it.
template <typename T>
inline T* retainObject(T* obj) {
  if (obj) obj->addRef();
  return obj;
}

}  // namespace Utils
