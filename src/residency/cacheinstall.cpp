// The render caches behind the world's service table.
#include <new>

#include "residency/cachemgr.h"
#include "residency/cacheshader.h"
#include "residency/cachetex.h"
#include "world/services.h"

namespace {

// The makers in this group turn the world's manager pointer into the concrete one through
// CacheManager::live, which compares it with the managers alive. A null or already destroyed
// manager therefore yields null instead of a cache, and so does a failed nothrow allocation.
World::MeshElement* makeMeshElement(Draw::VertexArray* vertices, World::CacheManager* manager,
                                    const ZytOIDRefBase& surface) {
  CacheManager* owner = CacheManager::live(manager);
  return owner ? new (std::nothrow) MeshElement(vertices, owner, surface) : nullptr;
}

World::CacheTexture* makeTextureCache(Draw::Texture* driver, bool hasAlpha, World::CacheManager* manager,
                                      ZytTextureEffect* texture, u32 loadedLevels, u32 wantedLevels) {
  // A texture cache needs its driver texture as well; without one nothing is allocated and the
  // result is null.
  CacheManager* owner = CacheManager::live(manager);
  return owner && driver
             ? new (std::nothrow) CacheTexture(driver, hasAlpha, owner, texture, loadedLevels, wantedLevels)
             : nullptr;
}

World::CacheCameraTexture* makeCameraTextureCache(Draw::Texture* driver, World::CacheManager* manager,
                                                  ZytTextureEffect* texture, Draw::Buffer* buffer) {
  CacheManager* owner = CacheManager::live(manager);
  // The buffer is as necessary here as the driver texture; if either is null, so is the result.
  return owner && driver && buffer ? new (std::nothrow) CacheCameraTexture(driver, owner, texture, buffer) : nullptr;
}

World::CacheShader* makeShaderCache(const ZytOIDRefBase& surface, const ZytOIDRefBase& firstTexture,
                                    const ZytOIDRefBase& secondTexture, World::CacheManager* manager, bool additive,
                                    bool withMaterial) {
  CacheManager* owner = CacheManager::live(manager);
  return owner ? new (std::nothrow) CacheShader(surface, firstTexture, secondTexture, owner, additive, withMaterial)
               : nullptr;
}

}  // namespace

void Residency::installCacheServices() {
  // The slots are plain function pointers, so code that knows only the World types can make these
  // caches, and a second call just writes the same values.
  World::Services& s = World::services();
  s.createMeshElement = &makeMeshElement;
  s.createTextureCache = &makeTextureCache;
  s.createCameraTextureCache = &makeCameraTextureCache;
  s.createShaderCache = &makeShaderCache;
}
