// Objects that name each other (a mover and its bodies) never drop to
// their last reference by themselves: the loaded instances of a database
// are let go before it closes, so that nothing outlives it.
#pragma once

#include "kernel/store/oidinfo.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"

// At most `limit` objects are visited (a damaged index may be long).
inline void letGoOfLoaded(VolumeHeader* volume, u32 limit = 0xFFFFFFFFu) {
  u32 n = 0;
  for (ObjectStoreIterator it(volume, OID::null()); it.isValid() && n < limit; it.next(), ++n) {
    const ZytOIDRef<> ref = it.current();
    if (!ref.isNull() && ref->isLoaded()) ref->detachInstance();
  }
}
