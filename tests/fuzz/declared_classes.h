// The descriptions of every class declared in the program, built once into
// one index, so that a stored object's parents are found as the store finds
// them.
#pragma once

#include "kernel/store/classdecl.h"
#include "kernel/store/jclass_support.h"
#include "kernel/store/metaobj.h"

namespace fuzz {

inline ClassIndex& declaredClasses() {
  static ClassIndex* index = [] {
    ClassIndex* made = new ClassIndex();
    for (u32 i = 0; i < classDeclCount(); ++i) {
      const ZytOIDRef<> ref = buildClassDescription(*classDeclAt(i));
      if (ZytMetaObject* meta = instanceOf(ref)) made->insert(ref, meta->nativeClass());
    }
    return made;
  }();
  return *index;
}

}  // namespace fuzz
