// A texture: a chain of mip levels, each a stored bitmap, unpacked into the
// display driver a level at a time, lowest first. Level i is 2^i pixels on
// a side; levels below the first stored one are derived by halving it.
#pragma once

#include "kernel/store/classdecl.h"
#include "world/texeffect.h"

namespace Draw {
class Texture;
}
namespace Image {
class Format;
class Pixmap;
class Source;
}  // namespace Image

struct ZytTextureTransforms;

class ZytTexture : public ZytTextureEffect {
public:
  enum : u32 { TYPE_ID = 71755, MAX_LEVELS = 15 };
  enum : u8 { LEVELS_CHANGED = 0x1 };

  explicit ZytTexture(u8 levelCount);
  explicit ZytTexture(const OID* id);
  ~ZytTexture() override;

  String className() override;
  u32 typeId() override { return TYPE_ID; }

  // Sets a level's bitmap (null clears it). A lower level whose format is
  // not the top level's is refused with ZY_E_INVALIDARG and nothing changes.
  ZyResult addMipLevel(u32 level, const ZytOIDRefBase& bitmap);
  // Replaces a resident level's image and the derived levels below it.
  ZyResult writeLevelPixmap(u32 level, Image::Pixmap* pixmap);
  // Accepted for a stored level only (else ZY_E_INVALIDARG).
  ZyResult setLowestLoadLevel(u8 level);
  u8 format() const { return m_format; }

  // The playback that drives the transform of (key A, key B), replacing
  // the pair's earlier one; null clears it.
  ZyResult setTextureTransform(const ZytOIDRefBase& keyA, const ZytOIDRefBase& keyB, const ZytOIDRefBase& playback);
  ZytOIDRef<> getTextureTransform(const ZytOIDRefBase& keyA, const ZytOIDRefBase& keyB);

  // Rows of level i decoded per call: 2^(14 - i) from level 7 up, 0 (all)
  // below; at most 16,384 pixels a call.
  static u32 rowBudget(u32 level);
  // The format a driver texture of this texture takes: the shared format
  // of a shared id, else the format of the reader opened on the given
  // level (or, failing that, on the first stored one), which *reader then
  // holds. Null when there is none.
  Image::Format* driverFormat(s32 level, Image::Source** reader);

  // The texture effect operations.
  bool hasAlpha() override;
  CacheRef<World::CacheTexture> createDriverTexture(World::CacheManager* manager, u32 flags) override;
  void pushTextureTransform(World::CacheManager* manager, const ZytOIDRefBase& keyA,
                            const ZytOIDRefBase& keyB) override;
  void popTextureTransform(World::CacheManager* manager) override;
  ZytOIDRef<> getLevel(u32 level) override;
  bool hasTextureTransform(const ZytOIDRefBase& keyA, const ZytOIDRefBase& keyB) override;
  u8 levelCount() override { return m_levelCount; }
  s32 firstStoredLevel() override;
  s32 lowestLoadLevel() override;
  Image::Pixmap* decodeLevel(World::CacheManager* manager) override;
  bool levelsChanged() override { return (m_flags & LEVELS_CHANGED) != 0; }
  void setLevelsChanged(bool changed) override;
  s32 queueDependencies(World::ZytSimpleLoadObject* load) override;
  bool collectReferences(Utils::Vector<ZytOIDRef<>>& out) override;
  void refreshLevels(u32 level, u32 low) override { unpackLevels(level, low, 0); }
  s32 unpackLevels(u32 level, u32 low, u32 rowBudget) override;
  void abortUnpack() override;

  // The driver-texture steps every stored-level kind shares: a driver
  // texture of levels 0 to the effect's lowest load level in the format
  // of `levels`, its cache made for `effect`, the first stored level
  // unpacked whole with the levels below it derived, then each level up
  // to the lowest load level in row-budgeted steps.
  static CacheRef<World::CacheTexture> buildDriverTexture(ZytTextureEffect* effect, ZytTexture* levels,
                                                          World::CacheManager* manager, u32 flags);
  // Halves pix into the driver's levels below `level` down to `low` (into
  // memory while the driver wants none yet, stopping at the first it
  // refuses once it took one), then commits the range it took, lowest
  // first. taking: the driver already took `level` itself. False when a
  // level found no memory: the levels below it are not filled.
  static bool deriveLevels(Draw::Texture* driver, Image::Pixmap* pix, u32 level, u32 low, bool taking);
  // One call's work of unpackLevels: 1 more to come, 2 done with levels
  // that could not be derived, else 0.
  s32 unpackStep(World::CacheTexture* cache, u32 level, u32 low, u32 rows);

private:
  ZytTexture(const ZytTexture&) = delete;
  ZytTexture& operator=(const ZytTexture&) = delete;
  void noMemoryForLevels();
  ZY_STORED_CLASS;

  // The level's bitmap when it is stored and a bitmap.
  class ZytBitmap* levelBitmap(u32 level, StorablePtr& hold);
  // A new unpack of a stored level of the level's size, held by the cache;
  // null (nothing pending any more) when there is none.
  World::TextureUnpackState* startUnpack(World::CacheTexture* cache, Draw::Texture* driver, u32 level);

  u8 m_levelCount;
  u8 m_flags;
  u8 m_format;
  u8 m_lowestLoadLevel;
  ZytOIDRef<>* m_levels;  // m_levelCount entries, owned
  ZytTextureTransforms* m_transforms;  // owned, runtime
};
