// Field-by-field storage of objects whose class is a stored class
// description, and the table of native classes restored that way (their
// size and how to make one on this host).
#pragma once

#include "kernel/store/classreg.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/storable.h"
#include "utils/types.h"
#include "utils/zstring.h"

class JDContext;

ZyResult displaceGenericOp(char code, const char* text, void* address, s32 count, JDContext* context);
ZyResult restoreGenericOp(char code, const char* text, void* address, s32 count, JDContext* context);

// Installed into the object records by this unit's static initialiser.
ZyResult genericWrite(OIDInfo& record, DStream& stream);
ZytStorableBase* genericRestore(OIDInfo& record, DStream& stream, StoreStartHook startHook,
                                u32* loadSize);

// A native class whose objects are restored over a new instance: a stored
// object, or a polymorphic object owned through a pointer.
struct GenericClassInfo {
  String name;
  u32 size;
  u32 alignment;
  ZytStreamable* (*make)();
};

// False, with ZY_E_OUTOFMEMORY raised, without memory to list the class.
bool registerGenericClass(const String& name, u32 size, u32 alignment, ZytStreamable* (*make)());
const GenericClassInfo* findGenericClass(const char* name);
u32 genericClassCount();
const GenericClassInfo* genericClassAt(u32 i);

template <typename C>
ZytStreamable* makeGenericInstance() {
  return new (std::nothrow) C();
}

template <typename C>
struct GenericClassRegistrar {
  GenericClassRegistrar() {
    static int counter = 0;
    if (++counter == 1) {
      registerGenericClass(storedClassName<C>(), (u32)sizeof(C), (u32)alignof(C),
                           &makeGenericInstance<C>);
      registerStorableClass(nativeClassRefOf<C>(), storedClassName<C>(), &makeEmptyInstance<C>,
                            nullptr, 0);
    }
  }
};

// Registers a native class that is stored field by field. Use at namespace
// scope.
#define ZY_REGISTER_GENERIC(...)                                                   \
  namespace {                                                                      \
  const GenericClassRegistrar<__VA_ARGS__> ZY_STORE_CONCAT(s_genericRegistrar, __LINE__); \
  }
