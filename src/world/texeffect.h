// The base of everything a surface can name as a map: stored mip levels,
// frames cut out of another texture, or a camera's picture. One interface
// of eighteen operations through which the render caches, the load task
// and surfaces drive all three kinds. Their type ids are multiples of 565.
#pragma once

#include "kernel/store/classdecl.h"
#include "kernel/store/storable.h"
#include "utils/types.h"
#include "utils/vector.h"
#include "world/cacheobj.h"
#include "world/reslink.h"

class ZytTextureEffect : public ZytKnowable<ZytTextureEffect> {
public:
  enum : u32 { TYPE_FACTOR = 565 };

  ZytTextureEffect() : m_cache(nullptr) {}
  explicit ZytTextureEffect(const OID* id) : ZytKnowable<ZytTextureEffect>(id), m_cache(nullptr) {}
  ~ZytTextureEffect() override;

  static bool isTextureEffect(ZytStorableBase* object) {
    return object && object->typeId() % TYPE_FACTOR == 0;
  }

  // The cache attached now (not owned), or null.
  World::CacheTexture* cache() const { return m_cache; }

  virtual void setCache(World::CacheTexture* cache);
  virtual bool hasAlpha() = 0;
  // The driver texture and its cache (flags 0 for a diffuse map, 1 for a
  // specular one); null when nothing is stored.
  virtual CacheRef<World::CacheTexture> createDriverTexture(World::CacheManager* manager, u32 flags) = 0;
  // The texture-coordinate transform of an object drawn with a surface,
  // pushed on and popped off matrix stack 1.
  virtual void pushTextureTransform(World::CacheManager* manager, const ZytOIDRefBase& keyA,
                                    const ZytOIDRefBase& keyB) = 0;
  virtual void popTextureTransform(World::CacheManager* manager) = 0;
  // The bitmap of a level; null when the level is not stored.
  virtual ZytOIDRef<> getLevel(u32 level) = 0;
  virtual bool hasTextureTransform(const ZytOIDRefBase& keyA, const ZytOIDRefBase& keyB) = 0;
  virtual u8 levelCount() = 0;
  // -1 when no level is stored.
  virtual s32 firstStoredLevel() = 0;
  virtual s32 lowestLoadLevel() = 0;
  // The top level decoded into a new pixmap (one count for the caller), or
  // null.
  virtual Image::Pixmap* decodeLevel(World::CacheManager* manager) = 0;
  virtual bool levelsChanged() = 0;
  virtual void setLevelsChanged(bool changed) = 0;
  // Queues the loads a first driver texture needs; -1 when nothing is
  // stored.
  virtual s32 queueDependencies(World::ZytSimpleLoadObject* load) = 0;
  // Appends the references that keep the resident levels alive, then the
  // effect's own; false (out of memory) when the list could not be made
  // whole.
  virtual bool collectReferences(Utils::Vector<ZytOIDRef<>>& out) = 0;
  virtual void refreshLevels(u32 level, u32 low) = 0;
  // Decodes a stored level into the driver and derives the levels below it
  // down to low: 0 done (or given up), 1 more rows to come.
  virtual s32 unpackLevels(u32 level, u32 low, u32 rowBudget) = 0;
  // Drops a half-done unpack.
  virtual void abortUnpack() = 0;

private:
  ZytTextureEffect(const ZytTextureEffect&) = delete;
  ZytTextureEffect& operator=(const ZytTextureEffect&) = delete;
  ZY_STORED_CLASS;

  World::CacheTexture* m_cache;  // runtime
};
