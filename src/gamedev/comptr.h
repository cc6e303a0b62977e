// A counted component pointer: holds one reference of a component view.
#pragma once

#include <utility>

#include "com/com.h"

namespace Zy {

template <class T>
class ComPtr {
public:
  ComPtr() : m_p(nullptr) {}
  // Adds a reference.
  ComPtr(T* p) : m_p(p) {
    if (m_p) m_p->AddRef();
  }
  ComPtr(const ComPtr& other) : ComPtr(other.m_p) {}
  ComPtr(ComPtr&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
  ~ComPtr() { reset(); }

  ComPtr& operator=(const ComPtr& other) {
    set(other.m_p);
    return *this;
  }
  ComPtr& operator=(ComPtr&& other) noexcept {
    if (this != &other) {
      T* old = m_p;
      m_p = other.m_p;
      other.m_p = nullptr;
      if (old) old->Release();
    }
    return *this;
  }
  bool operator==(const ComPtr& other) const { return m_p == other.m_p; }

  // Holds p (adding a reference) and lets the old one go afterwards, so
  // setting the pointer already held is safe.
  void set(T* p) {
    if (p) p->AddRef();
    T* old = m_p;
    m_p = p;
    if (old) old->Release();
  }
  // Takes over a reference the caller already holds.
  void adopt(T* p) {
    T* old = m_p;
    m_p = p;
    if (old) old->Release();
  }
  void reset() { adopt(nullptr); }
  // Gives the reference away.
  T* detach() {
    T* p = m_p;
    m_p = nullptr;
    return p;
  }
  // The slot for an out parameter; what was held is let go first.
  T** out() {
    reset();
    return &m_p;
  }
  // Copies the pointer into *out with a reference of its own.
  void copyTo(T** out) const {
    if (!out) return;
    if (m_p) m_p->AddRef();
    *out = m_p;
  }

  T* get() const { return m_p; }
  T* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }

private:
  T* m_p;
};

// The object's view I (counted), or null when it has none.
template <class I>
ComPtr<I> queryView(Com::Unknown* object) {
  ComPtr<I> view;
  if (object) object->QueryInterface(I::IID, reinterpret_cast<void**>(view.out()));
  return view;
}

// A new object of a registered class through view I; null when the class
// is missing or refuses the view.
template <class I>
ComPtr<I> createView(const Com::Guid& clsid, const char* moduleName = nullptr) {
  ComPtr<I> view;
  Com::createInstance(clsid, nullptr, I::IID, reinterpret_cast<void**>(view.out()), moduleName);
  return view;
}

// Registers a non-aggregatable class factory of T under the class id.
template <class T>
void registerComponent(const Com::Guid& clsid) {
  Com::registerClassFactory(clsid, new Com::NonAggregatableClassFactory<T>);
}

// Hands a counted pointer out through an optional out parameter: 0.
template <class T>
ZyResult handOut(T* p, T** out) {
  if (!out) return ZY_E_INVALIDARG;
  if (p) p->AddRef();
  *out = p;
  return ZY_OK;
}

}  // namespace Zy

namespace Zy {

// Interfaces that a chain's top interface extends: they share its table and
// are answered with its view.
template <class... Is>
struct Also {};

namespace Detail {
template <class... Is>
struct AnyId {
  static bool matches(const Com::Guid&) { return false; }
};
template <class I, class... Rest>
struct AnyId<I, Rest...> {
  static bool matches(const Com::Guid& iid) { return iid == I::IID || AnyId<Rest...>::matches(iid); }
};
}  // namespace Detail

// As Com::ComObjectN over Top and Rest, with Top's view answering also for
// the interfaces in AlsoList.
template <class Impl, class Top, class AlsoList, class... Rest>
class ComChain;

template <class Impl, class Top, class... Bases, class... Rest>
class ComChain<Impl, Top, Also<Bases...>, Rest...> : public Com::Detail::ComObjectN<Impl, Top, Rest...> {
public:
  ZyResult QueryInterface(const Com::Guid& iid, void** out) override {
    if (out && Detail::AnyId<Bases...>::matches(iid)) {
      this->addRefCore();
      *out = static_cast<Top*>(static_cast<Impl*>(this));
      return ZY_OK;
    }
    return Com::Detail::ComObjectN<Impl, Top, Rest...>::QueryInterface(iid, out);
  }
};

}  // namespace Zy
