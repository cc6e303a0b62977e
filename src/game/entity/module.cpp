#include "game/entity/module.h"

namespace Zy {

void registerGamedevFactory(const Com::Guid& clsid, Com::ClassFactory* factory) {
  if (!factory) return;
  Com::registerClassFactory(clsid, factory);
  factory->Release();
}

}  // namespace Zy
