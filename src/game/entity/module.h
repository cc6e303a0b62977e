// Helpers shared by the framework's components: the module they are made
// under, registering their class factories, and the binary insertion of
// timed entries.
#pragma once

#include <cstring>
#include <new>

#include "api/apistring.h"
#include "com/com.h"
#include "utils/allocator.h"
#include "utils/types.h"
#include "utils/zstring.h"

namespace Zy {

// The module name under which the game-services classes are created.
constexpr const char* kGameServicesModule = "zuvadodid";

// Whether the text holds all of chars: a copy finds no memory silently.
inline bool holdsAll(const Utils::String& text, const char* chars) {
  return text.length() == (chars ? std::strlen(chars) : 0);
}

// `a` then `b`; the null string when the text finds no memory, never one
// cut short.
inline Zy::String joinedText(const char* a, const char* b) {
  Zy::String s(a);
  s.append(b ? b : "");
  if (!s.text() || s.length() != std::strlen(a) + (b ? std::strlen(b) : 0)) return Zy::String();
  return s;
}

// The node of the text in a map of texts in character order, found without
// making a key: a look-up needs no memory.
template <class Map>
auto findText(const Map& map, const char* text) -> decltype(map.find(Utils::String())) {
  return map.findWith(text ? text : "",
                      [](const char* probe, const Utils::String& key) { return std::strcmp(probe, key.cStr()); });
}

// Registers the factory under its class id; the registry keeps the only
// reference. False (the factory released) when it could not be registered.
bool registerGamedevFactory(const Com::Guid& clsid, Com::ClassFactory* factory);

// Makes a new T, made whole, for every request.
template <class T>
class GamedevFactory : public Com::ClassFactoryBase {
public:
  ZyResult CreateInstance(Com::Unknown* outer, const Com::Guid& iid, void** out) override {
    if (outer) return ZY_E_NOAGGREGATION;
    if (!out) return ZY_E_INVALIDARG;
    *out = nullptr;
    T* object = Utils::makeWhole<T>();
    if (!object) return ZY_E_OUTOFMEMORY;
    const ZyResult result = object->QueryInterface(iid, out);
    // Hands the creation reference over; a refused interface destroys it.
    object->Release();
    return result;
  }
};

// Hands out views of one T, made on the first request that can have it
// whole: a T that could not be made leaves nothing behind, and the next
// request tries again.
template <class T>
class GamedevSingletonFactory : public Com::ClassFactoryBase {
public:
  ~GamedevSingletonFactory() override { reset(); }

  ZyResult CreateInstance(Com::Unknown* outer, const Com::Guid& iid, void** out) override {
    if (outer) return ZY_E_NOAGGREGATION;
    if (!out) return ZY_E_INVALIDARG;
    *out = nullptr;
    if (!m_instance) m_instance = Utils::makeWhole<T>();
    if (!m_instance) return ZY_E_OUTOFMEMORY;
    return m_instance->QueryInterface(iid, out);
  }

  T* instance() const { return m_instance; }
  // Drops the factory's object; the next request makes a new one (tests
  // start afresh this way).
  void reset() {
    T* instance = m_instance;
    m_instance = nullptr;
    if (instance) instance->Release();
  }

private:
  T* m_instance = nullptr;
};

// Registers a GamedevFactory of T under the class id.
template <class T>
void registerGamedevClass(const Com::Guid& clsid) {
  registerGamedevFactory(clsid, new (std::nothrow) GamedevFactory<T>);
}

// Registers a GamedevSingletonFactory of T under the class id; the factory
// while the registry holds it, else null.
template <class T>
GamedevSingletonFactory<T>* registerGamedevSingleton(const Com::Guid& clsid) {
  GamedevSingletonFactory<T>* factory = new (std::nothrow) GamedevSingletonFactory<T>;
  return registerGamedevFactory(clsid, factory) ? factory : nullptr;
}

// Where an entry due at `due` goes in a list sorted by due time: after
// every entry due at the same time or earlier.
template <class List, class DueOf>
u32 positionAfterDue(const List& list, s64 due, DueOf dueOf) {
  s64 lo = -1, hi = list.count();
  while (hi - lo >= 2) {
    const s64 mid = (lo + hi) / 2;
    if (due < dueOf(list[(u32)mid]))
      hi = mid;
    else
      lo = mid;
  }
  return (u32)hi;
}

}  // namespace Zy
