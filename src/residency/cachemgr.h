// The cache manager: one per screen. It keeps the render caches of the
// resident world (a least-recently-used list evicted by the memory the
// renderer charges to tag 1), the geom holders and shader caches by their
// world object, the texture caches in the order their levels are wanted,
// and drives one world render: the view stack, the cells a view draws and
// each cell's environment (fog, sky box, background).
#pragma once

#include "kernel/store/oidref.h"
#include "residency/cachemap.h"
#include "utils/dlist.h"
#include "utils/types.h"
#include "utils/wtree.h"
#include "world/cacheobj.h"
#include "world/reslink.h"

namespace Draw {
class DynamicModel;
class Renderer;
class Texture;
}  // namespace Draw

class CacheGeom;
class CacheLight;
class CacheShader;
class CacheTexture;
class GeomHolder;
class TextureCacheState;
class ZytBody;
class ZytEnvironment;
class ZytGeom;
class ZytTextureEffect;

class CacheManager : public World::CacheManager {
public:
  enum : u32 {
    DEFAULT_MEMORY_LIMIT = 0x800000,
    // The memory tag the renderer charges its objects to.
    RENDER_TAG = 1,
    INITIAL_FOG_MODE = 0x40,
    // Set in the fog mode word while the cell drawn has fog on.
    FOG_ON = 0x80,
    // A texture not touched for more frames than this loses its priority.
    IDLE_TEXTURE_FRAMES = 50,
    MAX_VIEWS = 2,
  };

  explicit CacheManager(Draw::Renderer* renderer);
  ~CacheManager() override;

  // The most recently constructed manager still alive, or null.
  static CacheManager* current();
  // The manager when it is one of residency's and still alive; null for
  // anything else (a load object's word may outlive its manager).
  static CacheManager* live(World::CacheManager* manager);
  // The mark of a cache slot whose residency was requested (or whose cache
  // could not be made).
  static CacheGeom* requestedMark() { return reinterpret_cast<CacheGeom*>(~(uintptr_t)0); }
  // A cache that is neither null nor the requested mark.
  static bool isRealCache(const void* cache) { return cache && cache != (const void*)requestedMark(); }

  // ---- the world's interface ---------------------------------------------
  Draw::Renderer* renderer() override { return m_renderer; }
  u32 changeCounter() override { return m_changes; }
  u32 flags() override { return m_flags; }
  void setFlags(u32 flags) override { m_flags = flags; }
  float detailFactor() override { return m_detailFactor; }

  void pushView() override;
  void popView() override;
  CacheView* currentView() override;
  float getViewLodScale() override;
  bool renderCell(CacheCellEntry* entry) override;
  void applyEnvironment(const ZytOIDRefBase& environment, const ZytOIDRefBase& cell) override;

  void addObject(CacheObject* cache) override;
  void removeObject(CacheObject* cache) override;
  // Null for a geom whose residency was requested but has no cache yet.
  CacheGeom* findGeomCache(const ZytOIDRefBase& geom) override;
  CacheGeom* getGeomCache(const ZytOIDRefBase& geom) override;
  // Null for a null reference or without memory.
  World::GeomHolder* getGeomHolder(const ZytOIDRefBase& geom) override;
  void detachGeomHolders(CacheObject* cache) override;
  World::CacheLight* getLightCache(const ZytOIDRefBase& lightBody) override;
  World::CacheShader* lookupShaderCache(const ZytOIDRefBase& surface) override;
  // Forgets the surface's entry (its shader cache stays).
  void removeShaderCache(const ZytOIDRefBase& surface) override;

  // ---- memory and frames -------------------------------------------------
  // Bytes in use under the renderer's tag.
  u32 getAllocatedMemory() const;
  // The end of a frame: eviction, the texture pass, the default texture
  // kept white, the next frame number.
  void trim();
  void updateTextures();
  void setDetailFactor(float value);
  // 0 turns eviction off.
  void setMemoryLimit(u32 bytes) { m_memoryLimit = bytes; }
  u32 memoryLimit() const { return m_memoryLimit; }
  u32 frameNumber() const { return m_frameNumber; }
  u32 texturesTouched() const { return m_texturesTouched; }
  void countTextureTouch() { ++m_texturesTouched; }
  void resetTexturesTouched() { m_texturesTouched = 0; }
  u32 fogMode() const { return m_fogMode; }
  bool isShuttingDown() const { return m_shuttingDown; }
  // A load asked for found no memory, and none was queued since (its
  // line is told once).
  bool loadRefused() const { return m_loadRefused; }
  void setLoadRefused(bool refused) { m_loadRefused = refused; }
  // Views pushed and not popped, those refused past the second included.
  u32 viewDepth() const { return m_viewTop + 1 + m_viewOverflow; }
  // The render caches in the list, least recently used first.
  u32 objectCount() const { return m_lru.count(); }
  CacheObject* leastRecentlyUsed() const { return static_cast<CacheObject*>(m_lru.head()); }

  // ---- caches by world object --------------------------------------------
  // The geom's holder, or null when the map has none.
  GeomHolder* findGeomHolder(const ZytOIDRefBase& geom) const;
  // Whether the geom has a cache entry: a cache, or the mark of a request
  // in flight or of a failed build (which findGeomCache does not answer).
  bool hasGeomEntry(const ZytOIDRefBase& geom) const;
  // The geom's holder, when there is one, lets go of its cache.
  void unlinkGeomCache(const ZytOIDRefBase& geom);
  void setGeomCache(const ZytOIDRefBase& geom, CacheGeom* cache);
  // While a clump load is current, the references the geom holds are
  // pinned for the clump's destination (ZytWorld::addDependent). False
  // (out of memory raised, nothing pinned) when the list could not be made
  // whole or pinned; the geom's holder then owes them.
  bool recordGeomDependents(ZytGeom* geom);
  // The geom's holder records the dependents it owes (a record refused
  // memory) again; true when it owes none.
  bool settleGeomDependents(const ZytOIDRefBase& geom);
  // The texture's cache, made on first use (channel 0 for a first map, 1
  // for a second); the default white texture's when there is no texture
  // or it makes none.
  CacheRef<World::CacheTexture> getTextureCache(const ZytOIDRefBase& texture, u32 channel);
  CacheRef<World::CacheTexture> getTextureCache(ZytTextureEffect* texture, u32 channel);
  // A new shader cache for flat drawing with the surface's first texture
  // and blend, unregistered and without material; the caller owns it.
  CacheShader* createShaderForSurface(const ZytOIDRefBase& surface);
  void registerShaderCache(CacheShader* cache, const ZytOIDRefBase& surface);
  // Takes out the first entry that holds the cache.
  void removeShaderCache(CacheShader* cache);
  // Draws a body through its cache, or requests its residency for the
  // cell's seed.
  void touchBody(ZytBody* body, const ZytOIDRefBase& cell);
  // Around a world render; nothing to do.
  void beginRender() {}
  void endRender() {}

  CacheShader* defaultShaderCache() const;
  World::CacheTexture* defaultTextureCache() const;
  // The background quad's model.
  Draw::DynamicModel* backgroundModel() const { return m_background; }

  // ---- the texture tree (texture caches call these) ----------------------
  void insertTexture(TextureCacheState* texture);
  void removeTexture(TextureCacheState* texture);
  u32 textureCount() const { return Utils::wbTreeCount(m_textures); }
  // In tree order (most levels first); null past the end.
  TextureCacheState* firstTexture() const;
  TextureCacheState* nextTexture(const TextureCacheState* texture) const;

  // ---- light caches (the light cache keeps its entry) ---------------------
  void forgetLightCache(const ZytOIDRefBase& lightBody, CacheLight* cache);

private:
  CacheManager(const CacheManager&) = delete;
  CacheManager& operator=(const CacheManager&) = delete;

  void buildDefaults();
  // Records the geom's dependents; the holder owes them when refused.
  bool noteGeomDependents(GeomHolder* holder, ZytGeom* geom);
  // Writes the texture's one texel white and commits it.
  static void paintDefaultTextureOn(Draw::Texture* texture);
  void drawSkyBox(CacheView* view, const ZytEnvironment* environment, const ZytOIDRefBase& cell);
  void drawBackground(CacheView* view);
  // A moved texture goes back in at its new place; answers whether the
  // loaded count changed.
  bool refreshLevelCount(TextureCacheState* texture);
  // Priority dropped or levels prefetched; answers false once a prefetch
  // found no room.
  bool passTexture(TextureCacheState* texture, bool mayStart);

  DList m_lru;
  CacheRecordMap<GeomHolder> m_geoms;
  Utils::WTreeNodeBase* m_textures;
  CacheRecordMap<World::CacheShader> m_shaders;
  CacheRecordMap<CacheLight> m_lights;
  Draw::Renderer* m_renderer;
  u32 m_frameNumber;
  float m_detailFactor;
  bool m_shuttingDown;
  bool m_loadRefused = false;
  Draw::DynamicModel* m_background;
  CacheRef<World::CacheShader> m_defaultShader;
  u32 m_fogMode;
  u32 m_texturesTouched;
  CacheRef<World::CacheTexture> m_defaultTexture;
  u32 m_memoryLimit;
  CacheView* m_views[MAX_VIEWS];
  s32 m_viewTop;
  u32 m_viewOverflow;
  u32 m_changes;
  u32 m_flags;
};

namespace Residency {

// Puts the render caches' makers in the world's service table (mesh
// elements, texture, camera-texture and shader caches). Part of residency's
// install; tests that empty the table call it again.
void installCacheServices();

}  // namespace Residency
