// The demo's two entity factories: one for the creatures, one that makes
// projectiles and keeps released ones for reuse.
#pragma once

#include "game/entity/comref.h"
#include "game/script/bases.h"
#include "utils/vector.h"

class MyFactory : public Zy::EntityFactoryBase {
public:
  // A skrittle or a badtract; ZY_E_FAIL (out untouched) for other types.
  ZyResult createEntity(const Zy::Object& type, Zy::Entity** out) override;
  void releaseEntity(Zy::Entity* entity) override;
};

class ProjectileFactory : public Zy::EntityFactoryBase {
public:
  ~ProjectileFactory() override;
  // A pooled projectile when there is one, else a new one.
  ZyResult createEntity(const Zy::Object& type, Zy::Entity** out) override;
  // Pools the projectile.
  void releaseEntity(Zy::Entity* entity) override;

  u32 pooled() const { return m_pool.count(); }

private:
  Utils::Vector<Zy::ComRef<Zy::Entity>> m_pool;
};

// Makes the demo's two factories and registers them with the entity manager
// (made on first use), creatures first: the manager asks its factories in
// registration order. ZY_E_OUTOFMEMORY (or why the manager could not be
// had) leaves neither made nor registered.
ZyResult registerDemoFactories(MyFactory** creatures, ProjectileFactory** projectiles);
