// Every class declared for field-by-field storage in the program (the
// world's among them) against the compiler's layout, its class file and
// javap's reading of it.
#include <gtest/gtest.h>

#include "kernel/store/classdecl_check.h"
#include "texeffect_stub.h"
#include "world/region.h"

namespace {

// A texture effect of no kind: the abstract base's members measured in a
// real object.
class PlainEffect : public StubTextureEffect {
public:
  PlainEffect() : StubTextureEffect(static_cast<const OID*>(nullptr)) {}
};

TEST(WorldDeclarations, EachDescriptionIsItsNativeClass) {
  PlainEffect effect;
  const ZytTextureEffect& base = effect;
  // A region's geom part stands for the abstract geom.
  ZytRegion region(static_cast<const OID*>(nullptr));
  const ZytGeom& geom = region;
  // WeldHolder is the wedge tests' own class.
  checkDeclaredClasses({{"ZytTextureEffect", &base}, {"ZytGeom", &geom}}, {"WeldHolder"});
}

}  // namespace
