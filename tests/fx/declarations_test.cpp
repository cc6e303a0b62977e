// Every class declared for field-by-field storage in the program (the
// particle classes among them) against the compiler's layout, its class
// file and javap's reading of it.
#include <gtest/gtest.h>

#include "fx/fxclass.h"
#include "fx/fxsource.h"
#include "kernel/store/classdecl_check.h"

namespace {

TEST(FxDeclarations, EachDescriptionIsItsNativeClass) {
  ZytFxClassParticle particle(static_cast<const OID*>(nullptr));
  const ZytFxClass& base = particle;
  ZytFxSourceCuboid cuboid(static_cast<const OID*>(nullptr));
  const ZytFxSource& source = cuboid;
  checkDeclaredClasses({{"ZytFxClass", &base}, {"ZytFxSource", &source}});
}

}  // namespace
