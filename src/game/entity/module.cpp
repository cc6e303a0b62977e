/*
 * Registers a class factory and drops the caller's reference whether or not registration succeeds.
 */
#include "game/entity/module.h"

namespace Zy {

bool registerGamedevFactory(const Com::Guid& clsid, Com::ClassFactory* factory) {
  if (!factory) return false;
  const bool registered = Com::registerClassFactory(clsid, factory) >= 0;
  factory->Release();
  return registered;
}

}  // namespace Zy
