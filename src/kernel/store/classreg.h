// Storable class registration: stored class names made from the compiler's
// run-time type names, and the static-initialiser step that enters classes
// into the native class registry.
#pragma once

#include <new>
#include <typeinfo>

#include "kernel/store/oidref.h"
#include "utils/types.h"
#include "utils/zstring.h"

class ZytStreamable;

typedef ZytStreamable* (*StorableFactory)();

// Demangles a run-time type name and normalises it: no "> ", ", ",
// "struct " or "class "; "false"/"true" become "0"/"1"; "::" becomes "_".
String normaliseTypeName(const char* typeName);

// Enters the class into the native class registry and points
// nativeClassRef at its record. data and length are both given or both 0.
ZytOIDRefBase& registerStorableClass(ZytOIDRefBase& nativeClassRef, const String& name,
                                     StorableFactory factory, const void* data, u32 length);

// Raised by forgetStoredClassNames: names made before are made again.
inline u32 g_storedClassNamesRound = 0;

// For tests: every stored class name (and class id) is made again on its
// next use.
inline void forgetStoredClassNames() { ++g_storedClassNamesRound; }

// The stored class name of C, computed once; empty without memory for it
// (and then made again on the next call).
template <typename C>
String storedClassName() {
  static String cached;
  static u32 round = 0;
  if (cached.isEmpty() || round != g_storedClassNamesRound) {
    const String made = normaliseTypeName(typeid(C).name());
    if (made.isEmpty()) return made;
    cached = made;
    round = g_storedClassNamesRound;
  }
  return cached;
}

// The class id of a stored class name (kind 0).
OID classIdOfName(const String& name);

// The class id of C's stored class name, whether or not C is registered;
// not set while the name cannot be made.
template <typename C>
const OID& storedClassId() {
  static OID id;
  static u32 round = 0;
  if (!OID::isSet(id) || round != g_storedClassNamesRound) {
    const String name = storedClassName<C>();
    if (name.isEmpty()) {
      id = OID();
      return id;
    }
    id = classIdOfName(name);
    round = g_storedClassNamesRound;
  }
  return id;
}

// A class's native class reference: static storage that lives until the
// program ends (registrations are never undone).
template <typename C>
ZytOIDRefBase& nativeClassRefOf() {
  alignas(ZytOIDRefBase) static unsigned char storage[sizeof(ZytOIDRefBase)];
  static ZytOIDRefBase* ref = new (storage) ZytOIDRefBase();
  return *ref;
}

template <typename C>
ZytStreamable* makeEmptyInstance() {
  return new (std::nothrow) C();
}

// The registration step of a storable class with a factory; runs once per
// translation unit that defines a registrar for it.
template <typename C>
struct StorableRegistrar {
  StorableRegistrar() {
    static int counter = 0;
    if (++counter == 1)
      registerStorableClass(nativeClassRefOf<C>(), storedClassName<C>(), &makeEmptyInstance<C>,
                            nullptr, 0);
  }
};

// The same under a stored name given in full (a class whose stored name is
// not its type name).
template <typename C>
struct NamedStorableRegistrar {
  explicit NamedStorableRegistrar(const char* name) {
    static int counter = 0;
    if (++counter == 1)
      registerStorableClass(nativeClassRefOf<C>(), String(name), &makeEmptyInstance<C>, nullptr, 0);
  }
};

#define ZY_STORE_CONCAT2(a, b) a##b
#define ZY_STORE_CONCAT(a, b) ZY_STORE_CONCAT2(a, b)
// Registers a storable class with a factory from this unit's static
// initialiser. Use at namespace scope.
#define ZY_REGISTER_STORABLE(...)                                              \
  namespace {                                                                  \
  const StorableRegistrar<__VA_ARGS__> ZY_STORE_CONCAT(s_storableRegistrar, __LINE__); \
  }
#define ZY_REGISTER_STORABLE_NAMED(name, ...)                                  \
  namespace {                                                                  \
  const NamedStorableRegistrar<__VA_ARGS__> ZY_STORE_CONCAT(s_storableRegistrar, __LINE__)(name); \
  }
