// Every class declared for field-by-field storage in the program (the
// world's among them) against the compiler's layout, its class file and
// javap's reading of it.
#include <gtest/gtest.h>

#include "kernel/store/classdecl_check.h"
#include "world/region.h"
#include "world/texeffect.h"

namespace {

// A texture effect of no kind: the abstract base's members measured in a
// real object.
class PlainEffect : public ZytTextureEffect {
public:
  PlainEffect() : ZytTextureEffect(static_cast<const OID*>(nullptr)) {}
  bool hasAlpha() override { return false; }
  CacheRef<World::CacheTexture> createDriverTexture(World::CacheManager*, u32) override {
    return CacheRef<World::CacheTexture>();
  }
  void pushTextureTransform(World::CacheManager*, const ZytOIDRefBase&, const ZytOIDRefBase&) override {}
  void popTextureTransform(World::CacheManager*) override {}
  ZytOIDRef<> getLevel(u32) override { return ZytOIDRef<>(); }
  bool hasTextureTransform(const ZytOIDRefBase&, const ZytOIDRefBase&) override { return false; }
  u8 levelCount() override { return 0; }
  s32 firstStoredLevel() override { return -1; }
  s32 lowestLoadLevel() override { return -1; }
  Image::Pixmap* decodeLevel(World::CacheManager*) override { return nullptr; }
  bool levelsChanged() override { return false; }
  void setLevelsChanged(bool) override {}
  s32 queueDependencies(World::ZytSimpleLoadObject*) override { return -1; }
  void collectReferences(Utils::Vector<ZytOIDRef<>>&) override {}
  void refreshLevels(u32, u32) override {}
  s32 unpackLevels(u32, u32, u32) override { return 0; }
  void abortUnpack() override {}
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
