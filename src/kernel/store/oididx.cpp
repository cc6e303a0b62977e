#include "kernel/store/oididx.h"

#include "kernel/store/wnminfo.h"

OIDIndexable::~OIDIndexable() {}

int OIDIndexable::internOne(const ZytOIDRefBase&, const ZytOIDRefBase&) { return 0; }

OIDInfo* OIDIndexable::findNodeRecord(const OID&) { return nullptr; }

const OID& OIDIndex::metaObjectClassOid() {
  static OID cached;
  if (!OID::isSet(cached)) {
    // Kept once the class is registered.
    const ZytOIDRefBase& ref = NativeClassRegistry::instance().findByName("ZytMetaObject", nullptr, nullptr);
    if (!ref.isNull()) cached = ref.oid();
  }
  return cached;
}
