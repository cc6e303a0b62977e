// Texture caches: a stored texture (or a frame or camera texture) joined
// to the renderer texture that holds its mip levels. Levels come
// progressively: each frame in which the texture is drawn the manager's
// texture pass may ask the device for the next levels and queue a
// low-priority load of their data; a texture nobody drew for a while
// becomes evictable in texture memory. A camera texture's content is
// rendered instead: once per frame in which it is drawn, the world as its
// camera sees it.
#pragma once

#include "kernel/store/oidref.h"
#include "utils/types.h"
#include "utils/wtree.h"
#include "world/reslink.h"

namespace Draw {
class Buffer;
class Texture;
}  // namespace Draw

class CacheManager;
class ZytTextureEffect;

// Residency's side of every texture cache: its place in the manager's
// texture tree, the stored texture it keeps loaded, and the frame and
// priority state of the texture pass.
class TextureCacheState {
public:
  // The tree node; the key behind it is the owner.
  struct TreeNode {
    Utils::WTreeNodeBase link;
    TextureCacheState* owner;
  };

  TextureCacheState(World::CacheTexture* cache, CacheManager* manager, ZytTextureEffect* texture, bool hasAlpha);
  virtual ~TextureCacheState();

  // Residency's state of a texture cache, or null for another kind.
  static TextureCacheState* of(World::CacheTexture* cache);

  // Called when a shader using the texture begins: at most once a frame.
  virtual void touch() = 0;
  // The texture pass asks for more levels: 1 when the device had no room
  // (no further prefetch this frame), else 0.
  virtual int prefetch() = 0;

  World::CacheTexture* cache() const { return m_cache; }
  CacheManager* owner() const { return m_owner; }
  // The stored texture, or null (the manager's default texture).
  ZytTextureEffect* storedTexture() const;
  bool hasAlpha() const { return m_hasAlpha; }
  u32 lastTouchedFrame() const { return m_lastTouched; }
  bool priorityRaised() const { return m_priorityRaised; }
  // The renderer texture's priority back to 0 (evictable).
  void lowerPriority();
  // The manager keeps the tree order: only while the cache is out of it.
  virtual void setLoadedLevels(u32 levels) = 0;

  TreeNode node;
  bool inTree;

protected:
  // One touch a frame: false when the cache was touched in this frame
  // already.
  bool markTouched();
  // Gives back a level an unfinished unpack holds locked, and drops the
  // unpack.
  void dropUnpack();

  World::CacheTexture* m_cache;
  CacheManager* m_owner;
  StorablePtr m_texture;
  bool m_hasAlpha;
  bool m_priorityRaised;
  u32 m_lastTouched;

private:
  TextureCacheState(const TextureCacheState&) = delete;
  TextureCacheState& operator=(const TextureCacheState&) = delete;
};

class CacheTexture : public World::CacheTexture, public TextureCacheState {
public:
  // Holds the renderer texture and the texture, attaches itself to the
  // texture and takes its place in the manager's texture tree (the
  // manager's default texture, without texture, stays out of it).
  CacheTexture(Draw::Texture* driver, bool hasAlpha, CacheManager* manager, ZytTextureEffect* texture,
               u32 loadedLevels, u32 wantedLevels);
  ~CacheTexture() override;

  void touch() override;
  int prefetch() override;
  void setLoadedLevels(u32 levels) override { m_loadedLevels = levels; }

  u32 firstStoredLevel() const { return m_firstStored; }

private:
  // The last prefetch found no memory for its load (told once).
  bool m_loadRefused = false;
};

class CacheCameraTexture : public World::CacheCameraTexture, public TextureCacheState {
public:
  // One loaded and wanted level, no alpha, the render buffer held.
  CacheCameraTexture(Draw::Texture* driver, CacheManager* manager, ZytTextureEffect* cameraTexture,
                     Draw::Buffer* buffer);
  ~CacheCameraTexture() override;

  // Renders once a frame; not inside another camera texture's view.
  void touch() override;
  int prefetch() override { return 0; }
  void setLoadedLevels(u32 levels) override { m_loadedLevels = levels; }
  // Renders the world from the camera into the buffer now. Refused (the
  // picture stays as it was) while a camera texture's view is being
  // rendered: the view stack holds two views.
  void render() override;

  Draw::Buffer* buffer() const { return m_buffer; }
  u32 renderCount() const { return m_renders; }

private:
  Draw::Buffer* m_buffer;
  u32 m_renders;
};
