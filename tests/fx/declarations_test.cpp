// Every class declared for field-by-field storage in the program (the
// particle classes among them) against the compiler's layout, its class
// file and javap's reading of it.
#include <gtest/gtest.h>

#include "fx/fxclass.h"
#include "kernel/store/classdecl_check.h"

namespace {

TEST(FxDeclarations, EachDescriptionIsItsNativeClass) {
  ZytFxClassParticle particle(static_cast<const OID*>(nullptr));
  const ZytFxClass& base = particle;
  checkDeclaredClasses({{"ZytFxClass", &base}});
}

}  // namespace
