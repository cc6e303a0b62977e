/*
 * Makes entities by type and registers the two factories that do so. The creature factory builds a
 * new entity for each request, while the projectile factory first hands out what releaseEntity()
 * has put in its pool. Registration is all or nothing: a failure at the second factory undoes the
 * first.
 */
#include "demo/factories.h"

#include <new>

#include "demo/badtract.h"
#include "demo/projectile.h"
#include "demo/skrittle.h"
#include "game/entity/entitymanager.h"
#include "game/entity/module.h"

ZyResult MyFactory::createEntity(const Zy::Object& type, Zy::Entity** out) {
  // Refused before the comparisons, so that an empty type cannot match a creature type that is
  // itself empty.
  if (!type.sid()) return ZY_E_FAIL;
  if (type == skrittleType()) return createSkrittle(out);
  if (type == badtractType()) return createBadtract(out);
  return ZY_E_FAIL;
}

// This factory keeps no pool, so there is nothing to take back.
void MyFactory::releaseEntity(Zy::Entity*) {}

ProjectileFactory::~ProjectileFactory() { m_pool.clear(); }

ZyResult ProjectileFactory::createEntity(const Zy::Object& type, Zy::Entity** out) {
  if (!type.sid() || type != projectileType()) return ZY_E_FAIL;
  // Takes the projectile released last. The caller's reference is made before removeAt() drops the
  // pool's, since that one may be the last.
  const u32 n = m_pool.count();
  if (n > 0) {
    *out = m_pool[n - 1].share();
    m_pool.removeAt(n - 1);
    return ZY_OK;
  }
  return createProjectile(out);
}

void ProjectileFactory::releaseEntity(Zy::Entity* entity) {
  // The pool only saves making one again: without room the entity goes.
  if (entity) (void)m_pool.append(Zy::ComRef<Zy::Entity>(entity));
}

namespace {

// The entity manager, made on first use; *made says why there is none.
Zy::ComRef<Zy::EntityManager> entityManager(ZyResult* made) {
  Zy::ComRef<Zy::EntityManager> manager;
  *made = Com::createInstance(Zy::CLSID_EntityManagerImpl, nullptr, Zy::EntityManager::IID,
                              reinterpret_cast<void**>(manager.out()), Zy::kGameServicesModule);
  return manager;
}

// Registers the factory with the entity manager; the manager's answer, or
// why there is no manager.
ZyResult registerFactory(Zy::EntityFactory* factory) {
  ZyResult made = ZY_OK;
  const Zy::ComRef<Zy::EntityManager> manager = entityManager(&made);
  // No manager despite a successful result is reported as out of memory, so the caller does not
  // take it for a registration.
  if (!manager) return ZY_FAILED(made) ? made : ZY_E_OUTOFMEMORY;
  return manager->registerEntityFactory(factory);
}

void unregisterFactory(Zy::EntityFactory* factory) {
  ZyResult made = ZY_OK;
  if (const Zy::ComRef<Zy::EntityManager> manager = entityManager(&made)) manager->unregisterEntityFactory(factory);
}

}  // namespace

ZyResult registerDemoFactories(MyFactory** creatures, ProjectileFactory** projectiles) {
  *creatures = nullptr;
  *projectiles = nullptr;
  MyFactory* c = new (std::nothrow) MyFactory();
  if (!c) return ZY_E_OUTOFMEMORY;
  ZyResult result = registerFactory(c);
  if (ZY_FAILED(result)) {
    c->Release();
    return result;
  }
  ProjectileFactory* p = new (std::nothrow) ProjectileFactory();
  result = p ? registerFactory(p) : ZY_E_OUTOFMEMORY;
  // The creature factory is registered by now and must be unregistered before its reference is
  // dropped. The projectile factory is not registered on this path and only needs releasing, if it
  // was made at all.
  if (ZY_FAILED(result)) {
    unregisterFactory(c);
    c->Release();
    if (p) p->Release();
    return result;
  }
  *creatures = c;
  *projectiles = p;
  return ZY_OK;
}
