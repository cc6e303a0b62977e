// Level-of-detail holders: transitions whose positions are levels, the
// first used nearest the viewer and each next one a level range further
// away. Their render cache picks the level of every drawn instance from
// its distance to the view and then draws as a transition cache, so level
// changes blend over the transition time.
#pragma once

#include "world/transition.h"

class ZytLodHolder : public ZytTransition {
public:
  enum : u32 { TYPE_ID = 370 };

  // Range 0.
  ZytLodHolder();
  explicit ZytLodHolder(const OID* id);

  u32 typeId() override { return TYPE_ID; }
  String className() override { return storedClassName<ZytLodHolder>(); }
  CacheGeom* createCache(World::CacheManager* manager) override;

  float lodRange() const { return m_lodRange; }
  void setLodRange(float range);

private:
  ZY_STORED_CLASS;

  float m_lodRange;
  float m_reserved;
};

class CacheLod : public CacheTransition {
public:
  CacheLod(World::CacheManager* manager, ZytLodHolder* holder);

  // Picks the level for the body cache's instance, then draws as a
  // transition cache.
  bool render(CacheObject* user, u32 key, void* blend) override;
  // The level for a distance under the current settings: a level
  // computation that overflows, or is not a number, picks the last level.
  u32 selectLevel(float distance, float viewScale, u32 levels) const;

  float inverseRange() const { return m_inverseRange; }

private:
  float m_inverseRange;
};
