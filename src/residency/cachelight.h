// Light caches: the renderer light of one placed light, kept in step with
// the light's settings and its mover's transform at most once a frame,
// sending only what changed.
#pragma once

#include "kernel/store/oidref.h"
#include "maths/vec.h"
#include "utils/types.h"
#include "world/reslink.h"

namespace Draw {
class Light;
}

class CacheManager;
class ZytBody;
class ZytLight;

class CacheLight : public World::CacheLight {
public:
  enum : u32 { KIND_POINT = 1, KIND_SPOT = 2 };

  // Holds the body, makes a point or spot light for its light geom, joins
  // the manager's list and updates.
  CacheLight(ZytBody* body, CacheManager* manager);
  ~CacheLight() override;

  void update() override;
  Draw::Light* driverLight() override { return m_light; }

  const ZytOIDRef<>& body() const { return m_bodyRef; }

private:
  CacheLight(const CacheLight&) = delete;
  CacheLight& operator=(const CacheLight&) = delete;

  // Everything the light has, sent again.
  void setUp(const ZytLight* light, const Vec3f& position, const Vec3f& direction);
  // The mover's world matrix as the transform table holds it.
  void readTransform(Vec3f& position, Vec3f& direction) const;

  StorablePtr m_body;
  ZytOIDRef<> m_bodyRef;
  Draw::Light* m_light;
  u32 m_lastFlags;
  Vec3f m_position;
  Vec3f m_direction;
  u32 m_lastFrame;
  u16 m_slot;
};
