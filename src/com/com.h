// The component object model: the root interface, reference-counted
// implementation bases and templates, class factories, and the process-wide
// class registry through which components are created by class id.
//
// An interface derives from Com::Unknown and names its id as a static member
// `IID`; an implementation derives from Com::ComObject<IFoo, FooImpl> (or
// ComObject2..4 for more interfaces), which supplies QueryInterface, AddRef
// and Release for every interface view.
#pragma once

#include <new>
#include <type_traits>
#include <utility>

#include "com/guid.h"
#include "utils/result.h"
#include "utils/types.h"

namespace Com {

class Unknown {
public:
  // {00000000-0000-0000-C000-000000000046}
  static constexpr Guid IID = {0x00000000, 0x0000, 0x0000,
                               {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

  // Stores an added-reference view in *out, or answers ZY_E_NOINTERFACE.
  virtual ZyResult QueryInterface(const Guid& iid, void** out) = 0;
  // The new count.
  virtual u32 AddRef() = 0;
  // The remaining count; 0 once the object is gone.
  virtual u32 Release() = 0;

protected:
  ~Unknown() {}
};

// The count every component object shares between its views. Starts at 1:
// the creator holds the first reference. Not safe against concurrent use.
class ComObjectBase {
public:
  ComObjectBase() : m_refCount(1) {}
  virtual ~ComObjectBase() {}

  u32 addRefCore() { return ++m_refCount; }
  // Destroys the object at 0.
  u32 releaseCore() {
    const u32 count = --m_refCount;
    if (count == 0) delete this;
    return count;
  }
  u32 refCount() const { return m_refCount; }

private:
  ComObjectBase(const ComObjectBase&) = delete;
  ComObjectBase& operator=(const ComObjectBase&) = delete;

  u32 m_refCount;
};

namespace Detail {

// Finds the first of Is whose id is iid; view receives it from self.
template <class Impl>
inline bool findView(Impl*, const Guid&, void**) {
  return false;
}
template <class Impl, class I, class... Rest>
inline bool findView(Impl* self, const Guid& iid, void** view) {
  if (iid == I::IID) {
    *view = static_cast<I*>(self);
    return true;
  }
  return findView<Impl, Rest...>(self, iid, view);
}

// Serves the interfaces First, Rest... from one count; the root id answers
// First's view.
template <class Impl, class First, class... Rest>
class ComObjectN : public First, public Rest..., public ComObjectBase {
public:
  ZyResult QueryInterface(const Guid& iid, void** out) override {
    if (!out) return ZY_E_INVALIDARG;
    *out = nullptr;
    Impl* self = static_cast<Impl*>(this);
    void* view = nullptr;
    if (iid == First::IID || iid == Unknown::IID) {
      view = static_cast<First*>(self);
    } else if (!findView<Impl, Rest...>(self, iid, &view)) {
      return ZY_E_NOINTERFACE;
    }
    addRefCore();
    *out = view;
    return ZY_OK;
  }
  u32 AddRef() override { return addRefCore(); }
  u32 Release() override { return releaseCore(); }
};

}  // namespace Detail

template <class I, class Impl>
using ComObject = Detail::ComObjectN<Impl, I>;
template <class I1, class I2, class Impl>
using ComObject2 = Detail::ComObjectN<Impl, I1, I2>;
template <class I1, class I2, class I3, class Impl>
using ComObject3 = Detail::ComObjectN<Impl, I1, I2, I3>;
template <class I1, class I2, class I3, class I4, class Impl>
using ComObject4 = Detail::ComObjectN<Impl, I1, I2, I3, I4>;

// As ComObjectN, with the first interface's view answering also for Base,
// the interface it extends (both keep the same slots).
template <class Base, class Impl, class First, class... Rest>
class ComObjectExtending : public Detail::ComObjectN<Impl, First, Rest...> {
public:
  ZyResult QueryInterface(const Guid& iid, void** out) override {
    if (out && iid == Base::IID) {
      this->addRefCore();
      *out = static_cast<First*>(static_cast<Impl*>(this));
      return ZY_OK;
    }
    return Detail::ComObjectN<Impl, First, Rest...>::QueryInterface(iid, out);
  }
};

// The core of an object that may live inside an outer object: the
// delegating operations forward to the outer object; the non-delegating
// release counts the inner object itself.
class AggregatableComObjectBase {
public:
  explicit AggregatableComObjectBase(Unknown* outer) : m_refCount(1), m_outer(outer) {}
  virtual ~AggregatableComObjectBase() {}

  // Without an outer object there is nothing to delegate to.
  ZyResult delegatingQueryInterface(const Guid& iid, void** out) {
    if (!m_outer) {
      if (out) *out = nullptr;
      return ZY_E_NOINTERFACE;
    }
    return m_outer->QueryInterface(iid, out);
  }
  u32 delegatingAddRef() { return m_outer ? m_outer->AddRef() : 0; }
  u32 delegatingRelease() { return m_outer ? m_outer->Release() : 0; }
  u32 nonDelegatingRelease() {
    const u32 count = --m_refCount;
    if (count == 0) delete this;
    return count;
  }

private:
  AggregatableComObjectBase(const AggregatableComObjectBase&) = delete;
  AggregatableComObjectBase& operator=(const AggregatableComObjectBase&) = delete;

  u32 m_refCount;
  Unknown* m_outer;
};

class ClassFactory : public Unknown {
public:
  // {00000001-0000-0000-C000-000000000046}
  static constexpr Guid IID = {0x00000001, 0x0000, 0x0000,
                               {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

  // outer: the would-be outer object, or null.
  virtual ZyResult CreateInstance(Unknown* outer, const Guid& iid, void** out) = 0;
  virtual ZyResult LockServer(bool lock) = 0;

protected:
  ~ClassFactory() {}
};

// The shared part of factories; the count starts at 1.
class ClassFactoryBase : public ClassFactory {
public:
  ClassFactoryBase() : m_refCount(1) {}

  // Any id but the factory's and the root's: ZY_E_NOINTERFACE, *out untouched.
  ZyResult QueryInterface(const Guid& iid, void** out) override;
  u32 AddRef() override;
  u32 Release() override;
  ZyResult LockServer(bool lock) override;
  virtual ~ClassFactoryBase() {}

  u32 refCount() const { return m_refCount; }

private:
  ClassFactoryBase(const ClassFactoryBase&) = delete;
  ClassFactoryBase& operator=(const ClassFactoryBase&) = delete;

  u32 m_refCount;
};

// Makes a new T for every call.
template <class T>
class NonAggregatableClassFactory : public ClassFactoryBase {
public:
  ZyResult CreateInstance(Unknown* outer, const Guid& iid, void** out) override {
    if (outer) return ZY_E_NOAGGREGATION;
    if (!out) return ZY_E_INVALIDARG;
    T* object = new (std::nothrow) T;
    if (!object) {
      *out = nullptr;
      return ZY_E_OUTOFMEMORY;
    }
    const ZyResult result = object->QueryInterface(iid, out);
    // Hands the creation reference over; a refused interface destroys it.
    object->Release();
    return result;
  }
};

// Whether a T that has isWhole() says it was made whole (one without it is).
template <class T, class = void>
struct HasIsWhole : std::false_type {};
template <class T>
struct HasIsWhole<T, decltype(void(std::declval<const T&>().isWhole()))> : std::true_type {};
template <class T>
bool madeWhole(const T& object) {
  if constexpr (HasIsWhole<T>::value)
    return object.isWhole();
  else
    return true;
}

// Hands out views of one T, made on the first call. A T made short of
// memory (isWhole() false) is given up with ZY_E_OUTOFMEMORY; the next call
// tries again.
template <class T>
class SingletonClassFactory : public ClassFactoryBase {
public:
  SingletonClassFactory() : m_instance(nullptr) {}
  ~SingletonClassFactory() override {
    if (m_instance) m_instance->Release();
    m_instance = nullptr;
  }

  ZyResult CreateInstance(Unknown* outer, const Guid& iid, void** out) override {
    if (outer) return ZY_E_NOAGGREGATION;
    if (!out) return ZY_E_INVALIDARG;
    if (!m_instance) {
      T* made = new (std::nothrow) T;
      if (!made) {
        *out = nullptr;
        return ZY_E_OUTOFMEMORY;
      }
      if (!madeWhole(*made)) {
        made->Release();
        *out = nullptr;
        return Utils::raiseError(ZY_E_OUTOFMEMORY);
      }
      m_instance = made;
    }
    return m_instance->QueryInterface(iid, out);
  }

  T* instance() const { return m_instance; }
  // Drops the factory's object; the next request makes a new one (tests
  // start afresh this way).
  void reset() {
    if (m_instance) m_instance->Release();
    m_instance = nullptr;
  }

private:
  T* m_instance;
};

// Adds a factory under clsid; the first registration of an id wins and
// later ones are ignored. A registered factory is never destroyed.
ZyResult registerClassFactory(const Guid& clsid, ClassFactory* factory);
// ZY_E_CLASSNOTAVAILABLE when clsid is not registered.
ZyResult revokeClassFactory(const Guid& clsid);
// Asks clsid's factory for an object serving iid. An unknown class with a
// module name gets one attempt to load that module before the lookup is
// repeated; still unknown: ZY_E_CLASSNOTAVAILABLE with *out null.
ZyResult createInstance(const Guid& clsid, Unknown* outer, const Guid& iid, void** out,
                        const char* moduleName);
// 0 when the platform loaded the module, ZY_E_INVALIDARG when it did not.
ZyResult loadModule(const char* moduleName);

// An object made by class id (no module is loaded for it) and held for the
// length of a scope through view I, seen as T; null when the class is not
// registered.
template <class T, class I = T>
class ScopedInstance {
public:
  explicit ScopedInstance(const Guid& clsid) : m_object(nullptr) {
    I* view = nullptr;
    if (createInstance(clsid, nullptr, I::IID, reinterpret_cast<void**>(&view), nullptr) >= 0)
      m_object = static_cast<T*>(view);
  }
  ~ScopedInstance() {
    if (m_object) m_object->Release();
  }
  T* operator->() const { return m_object; }
  T* get() const { return m_object; }
  explicit operator bool() const { return m_object != nullptr; }

private:
  ScopedInstance(const ScopedInstance&) = delete;
  ScopedInstance& operator=(const ScopedInstance&) = delete;

  T* m_object;
};

// Empties and frees the registry (the module's static destructor does this
// at exit; tests may call it to start afresh).
void destroyClassRegistry();

}  // namespace Com
