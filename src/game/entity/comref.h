// A counted pointer to a component interface: copies AddRef, destruction
// and reassignment Release. Vectors and tree nodes of counted interfaces
// hold their elements through it.
#pragma once

#include <utility>

#include "com/com.h"
#include "utils/object.h"

namespace Zy {

// Out of line, so that the compiler does not guess at the object's class.
void comAddRef(Com::Unknown* p);
void comRelease(Com::Unknown* p);

template <class T>
class ComRef {
public:
  ComRef() : m_p(nullptr) {}
  // Takes a reference of its own.
  explicit ComRef(T* p) : m_p(p) {
    if (m_p) comAddRef(m_p);
  }
  ComRef(const ComRef& other) : m_p(other.m_p) {
    if (m_p) comAddRef(m_p);
  }
  ComRef(ComRef&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
  ~ComRef() {
    if (m_p) comRelease(m_p);
  }
  ComRef& operator=(const ComRef& other) {
    set(other.m_p);
    return *this;
  }
  ComRef& operator=(ComRef&& other) noexcept {
    if (this != &other) {
      T* old = m_p;
      m_p = other.m_p;
      other.m_p = nullptr;
      if (old) comRelease(old);
    }
    return *this;
  }

  // The new pointer gains a reference before the old one loses its own.
  void set(T* p) {
    if (p) comAddRef(p);
    T* old = m_p;
    m_p = p;
    if (old) comRelease(old);
  }
  // Takes over a reference the caller already holds.
  void adopt(T* p) {
    T* old = m_p;
    m_p = p;
    if (old) comRelease(old);
  }
  // Hands the reference to the caller.
  T* detach() {
    T* p = m_p;
    m_p = nullptr;
    return p;
  }
  void reset() { adopt(nullptr); }
  // For out parameters: releases what is held first.
  T** out() {
    reset();
    return &m_p;
  }
  void** outVoid() { return reinterpret_cast<void**>(out()); }
  // A new reference for the caller.
  T* share() const {
    if (m_p) comAddRef(m_p);
    return m_p;
  }

  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  bool operator==(const ComRef& other) const { return m_p == other.m_p; }
  bool operator!=(const ComRef& other) const { return m_p != other.m_p; }

private:
  T* m_p;
};

// A counted holder of a Utils::Object (count starts at 0, deleted at 0):
// copies take a count, destruction drops one.
template <class T>
struct ObjectRef {
  T* p = nullptr;
  ObjectRef() {}
  ObjectRef(const ObjectRef& o) : p(Utils::retainObject(o.p)) {}
  ObjectRef& operator=(const ObjectRef& o) {
    T* old = p;
    p = Utils::retainObject(o.p);
    Utils::releaseObject(old);
    return *this;
  }
  ~ObjectRef() { Utils::releaseObject(p); }
  // Takes over a count the caller holds.
  void adopt(T* q) {
    T* old = p;
    p = q;
    Utils::releaseObject(old);
  }
};

// Stores an added reference to p in *out (out may be null).
template <class T>
inline void shareOut(T* p, T** out) {
  if (!out) return;
  if (p) comAddRef(p);
  *out = p;
}

}  // namespace Zy
