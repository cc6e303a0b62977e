// Helpers of the animation components: views by interface, creation and
// registration by class id, chains of interfaces that share one view, and
// the key order by address for ordered maps.
#pragma once

#include <cstdint>

#include "com/com.h"
#include "game/entity/comref.h"
#include "game/entity/module.h"
#include "game/entity/treemap.h"
#include "utils/zstring.h"

namespace Zy {

// The object's view I (counted), or null when it has none.
template <class I>
ComRef<I> queryView(Com::Unknown* object) {
  ComRef<I> view;
  if (object) object->QueryInterface(I::IID, reinterpret_cast<void**>(view.out()));
  return view;
}

// A new object of a registered class through view I; null when the class
// is missing or refuses the view.
template <class I>
ComRef<I> createView(const Com::Guid& clsid, const char* moduleName = nullptr) {
  ComRef<I> view;
  Com::createInstance(clsid, nullptr, I::IID, reinterpret_cast<void**>(view.out()), moduleName);
  return view;
}

// Registers a factory of T under the class id.
template <class T>
void registerComponent(const Com::Guid& clsid) {
  registerGamedevClass<T>(clsid);
}

// Hands a counted pointer out through an out parameter: 0.
template <class T>
ZyResult handOut(T* p, T** out) {
  shareOut(p, out);
  return ZY_OK;
}

// Keys compared by address: raw pointers, or counted ones.
struct AddressOrder {
  template <class T>
  static uintptr_t address(T* p) {
    return reinterpret_cast<uintptr_t>(p);
  }
  template <class P>
  static uintptr_t address(const P& p) {
    return reinterpret_cast<uintptr_t>(p.get());
  }
  template <class A, class B>
  static int compare(const A& a, const B& b) {
    const uintptr_t x = address(a), y = address(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
};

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
