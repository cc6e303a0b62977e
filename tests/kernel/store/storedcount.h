// How many objects of a volume are of a class, read from its object index.
#pragma once

#include "kernel/store/oididx.h"
#include "kernel/store/vol.h"

inline u32 storedObjectsOf(VolumeHeader* v, const OID& cls) {
  u32 count = 0;
  for (OIDTree::Cursor c(v->index()->tree(), true); c.isValid(); c.step(1)) {
    const ZytOIDiRef entry = c.currentValue();
    if (entry.get() && entry.get()->classOid() == cls) ++count;
  }
  return count;
}
