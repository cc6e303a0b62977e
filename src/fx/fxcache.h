// The render cache of a cuboid particle source: one particle system per
// instance that draws the source, advanced each time the instance is
// drawn, and the shader its particles are drawn with (made for the texture
// and blend flag of the sequence's first class).
#pragma once

#include "fx/fxsystem.h"
#include "kernel/store/oidref.h"
#include "residency/cachemap.h"
#include "utils/types.h"
#include "world/cacheobj.h"
#include "world/geom.h"
#include "world/reslink.h"

class ZytFxSourceCuboid;

// The particle systems of one source's cache by the instance's own record
// (compared as an unsigned number); the map owns the systems.
class FxSystemMap {
public:
  FxSystemMap() {}
  ~FxSystemMap() { clear(); }

  CacheFxInstanceState* find(const ZytOIDRefBase& instance) const { return m_map.find(instance); }
  // Takes the system; false (the system deleted) without memory.
  bool insert(const ZytOIDRefBase& instance, CacheFxInstanceState* system);
  // Deletes the instance's system.
  void erase(const ZytOIDRefBase& instance);
  void clear();
  u32 count() const { return m_map.count(); }

private:
  FxSystemMap(const FxSystemMap&) = delete;
  FxSystemMap& operator=(const FxSystemMap&) = delete;

  CacheRecordMap<CacheFxInstanceState> m_map;
};

class CacheFxSourceCuboid : public CacheGeom {
public:
  // Not linked into the manager's list: the creator adds it.
  CacheFxSourceCuboid(ZytFxSourceCuboid* source, World::CacheManager* manager);
  ~CacheFxSourceCuboid() override;

  // Advances the particle system of the drawing body cache's body and draws
  // its particles, in world space. False when the user is not a body cache
  // or the source is gone.
  bool render(CacheObject* user, u32 key, void* blend) override;
  // The body cache's system goes.
  void releaseUser(CacheObject* user) override;

  // A new shader when forced or when the first class's texture changed.
  void updateShader(bool force);

  World::CacheShader* shaderCache() const { return m_shader.get(); }
  const ZytOIDRef<>& textureRef() const { return m_texture; }
  // Null when the instance has not been drawn.
  CacheFxInstanceState* systemOf(const ZytOIDRefBase& instance) const { return m_systems.find(instance); }
  u32 systemCount() const { return m_systems.count(); }

private:
  StorablePtr m_source;
  CacheRef<World::CacheShader> m_shader;
  ZytOIDRef<> m_texture;
  FxSystemMap m_systems;
};
