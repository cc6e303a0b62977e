#include "demo/factories.h"

#include "demo/badtract.h"
#include "demo/projectile.h"
#include "demo/skrittle.h"

ZyResult MyFactory::createEntity(const Zy::Object& type, Zy::Entity** out) {
  if (!type.sid()) return ZY_E_FAIL;
  if (type == skrittleType()) return createSkrittle(out);
  if (type == badtractType()) return createBadtract(out);
  return ZY_E_FAIL;
}

void MyFactory::releaseEntity(Zy::Entity*) {}

ProjectileFactory::~ProjectileFactory() { m_pool.clear(); }

ZyResult ProjectileFactory::createEntity(const Zy::Object& type, Zy::Entity** out) {
  if (!type.sid() || type != projectileType()) return ZY_E_FAIL;
  const u32 n = m_pool.count();
  if (n > 0) {
    *out = m_pool[n - 1].share();
    m_pool.removeAt(n - 1);
    return ZY_OK;
  }
  return createProjectile(out);
}

void ProjectileFactory::releaseEntity(Zy::Entity* entity) {
  if (entity) m_pool.append(Zy::ComRef<Zy::Entity>(entity));
}
