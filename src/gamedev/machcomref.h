// A counted pointer to a component interface: copies AddRef, destruction
// and reassignment Release.
#pragma once

#include <utility>

#include "com/com.h"

namespace Zy {

template <class T>
class ComRef {
public:
  ComRef() : m_p(nullptr) {}
  // Takes a reference of its own.
  explicit ComRef(T* p) : m_p(p) {
    if (m_p) m_p->AddRef();
  }
  ComRef(const ComRef& other) : ComRef(other.m_p) {}
  ComRef(ComRef&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
  ~ComRef() { reset(); }

  ComRef& operator=(const ComRef& other) {
    set(other.m_p);
    return *this;
  }
  ComRef& operator=(ComRef&& other) noexcept {
    if (this != &other) adopt(other.detach());
    return *this;
  }

  // The new pointer gains a reference before the old one loses its own.
  void set(T* p) {
    if (p) p->AddRef();
    adopt(p);
  }
  // Takes over a reference the caller already holds.
  void adopt(T* p) {
    T* old = m_p;
    m_p = p;
    if (old) old->Release();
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
    if (m_p) m_p->AddRef();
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

// Stores an added reference to p in *out (out may be null).
template <class T>
inline void shareOut(T* p, T** out) {
  if (!out) return;
  if (p) p->AddRef();
  *out = p;
}

}  // namespace Zy
