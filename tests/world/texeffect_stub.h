// A texture effect of no kind: every operation answers nothing, so tests
// override only what they look at.
#pragma once

#include "world/texeffect.h"

// The level queries answer as a texture without levels does: a count of 0, -1 for the first stored
// and lowest load level, and null for a level or a decoded picture. An override of one does not
// change the others, so a test must keep those it uses in agreement.
class StubTextureEffect : public ZytTextureEffect {
public:
  StubTextureEffect() {}
  explicit StubTextureEffect(const OID* id) : ZytTextureEffect(id) {}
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
  // Reports success but adds nothing, not even the effect's own record.
  bool collectReferences(Utils::Vector<ZytOIDRef<>>&) override { return true; }
  void refreshLevels(u32, u32) override {}
  // Zero means no more calls are needed, so a loop that repeats while the answer is 1 ends at
  // once.
  s32 unpackLevels(u32, u32, u32) override { return 0; }
  void abortUnpack() override {}
};
