// Helpers the world's classes share: the live object behind a reference as
// a class, and single-precision constants given by their bits.
#pragma once

#include <cstring>

#include "kernel/store/oidinfo.h"
#include "kernel/store/oidref.h"
#include "utils/types.h"

// A storable just made, or null when it was not made or found no memory
// for its record (then it goes again: nothing counts such an object).
template <typename T>
T* withRecord(T* made) {
  if (made && made->record().isNull()) {
    delete made;
    return nullptr;
  }
  return made;
}

// The object of a reference as T, loaded when needed; null when it cannot
// be had or is no T. hold keeps it.
template <typename T>
T* loadAs(const ZytOIDRefBase& ref, StorablePtr& hold) {
  hold.release();
  if (ref.isNull()) return nullptr;
  ref.deref(hold);
  T* object = dynamic_cast<T*>(hold.get());
  if (!object) hold.release();
  return object;
}

// The same for an object already in memory; nothing is loaded.
template <typename T>
T* liveAs(const ZytOIDRefBase& ref, StorablePtr& hold) {
  hold.release();
  if (ref.isNull() || !ref->isLoaded()) return nullptr;
  return loadAs<T>(ref, hold);
}

inline float floatFromBits(u32 bits) {
  float f;
  memcpy(&f, &bits, sizeof f);
  return f;
}

// 0.001 rounded down in single precision: the world's geometry tolerance.
inline float geometryTolerance() { return floatFromBits(0x3A83126Eu); }
