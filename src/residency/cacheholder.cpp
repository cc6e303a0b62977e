/*
 * Links each geom to its render cache through a shared holder, and queues the loads that fill an
 * empty one. A holder's cache pointer is null, the manager's requested mark or a real cache:
 * render goes from null to the mark when it asks for a load, and setCache puts in the real one.
 * Holder and cache point at each other, so code that changes one end has to keep the other in
 * step. The two Residency functions serve body loads too and share the manager's refused flag,
 * which limits the error messages.
 */
#include "residency/cacheholder.h"

#include "residency/cachemgr.h"
#include "utils/loggedname.h"
#include "world/body.h"
#include "world/clustercache.h"
#include "world/geom.h"
#include "world/mover.h"
#include "world/world.h"
#include "world/worldlog.h"

namespace Residency {

bool requestForCell(const ZytOIDRefBase& cell, const ZytOIDRefBase& object, u32 priority, uintptr_t manager,
                    bool lowPriority) {
  ZytWorld* world = ZytWorld::instance();
  World::ZytActivePathSeed* seed = World::ZytActivePathSeed::findForObject(cell);
  bool made = false;
  // A seed is made only for an active cell while the world has a current client. Otherwise nothing
  // is queued and the answer is still true, since false is kept for running out of memory.
  if (!seed && !cell.isNull() && world->currentClient() && world->isCellActive(cell)) {
    seed = World::ZytActivePathSeed::create(cell, world->currentClient());
    made = seed != nullptr;
    if (!made) return noMemoryForLoad(object, manager);
  }
  if (!seed) return true;
  const u32 sequence = World::ZytSimpleLoadObject::nextSequence();
  World::ZytSimpleLoadObject* load = World::ZytSimpleLoadObject::create(sequence, priority, seed, object, manager, 1);
  if (load) {
    if (lowPriority)
      world->queueTextureLoad(load);
    else
      world->queueLoad(load);
    load->release();
  }
  // Only a seed created here holds a reference to give back; one that findForObject returned is
  // left alone.
  if (made) seed->release();
  if (!load) return noMemoryForLoad(object, manager);
  if (CacheManager* m = CacheManager::live(reinterpret_cast<World::CacheManager*>(manager))) m->setLoadRefused(false);
  return true;
}

bool noMemoryForLoad(const ZytOIDRefBase& object, uintptr_t manager) {
  CacheManager* m = CacheManager::live(reinterpret_cast<World::CacheManager*>(manager));
  // With no live manager there is no flag to remember the last refusal, so each one is logged.
  if (!m || !m->loadRefused()) {
    const String name = object.name();
    ZY_WORLD_ERROR("residency", "Object %s: out of memory to load it; asked for again", Utils::loggedName(name.cStr()));
  }
  if (m) m->setLoadRefused(true);
  return false;
}

}  // namespace Residency

GeomHolder::GeomHolder(CacheManager* manager, const ZytOIDRefBase& geom)
    : m_dependentsOwed(false), m_manager(manager), m_geom(geom), m_cache(nullptr) {}

GeomHolder::~GeomHolder() {
  CacheGeom* cache = m_cache;
  if (CacheManager::isRealCache(cache)) {
    // Unlinking comes before the release, so a cache that dies there has no link back to this
    // dying holder.
    setCache(nullptr);
    cache->release();
  }
  m_geom.release();
}

void GeomHolder::release() {
  if (releaseCount() == 0) delete this;
}

void GeomHolder::cacheDestroyed(CacheGeom* cache) {
  // A cache that was already replaced must not clear its successor.
  if (m_cache == cache) m_cache = nullptr;
}

void GeomHolder::setCache(CacheGeom* cache) {
  if (CacheManager::isRealCache(m_cache) && m_cache->holder() == this) m_cache->setHolder(nullptr);
  m_cache = cache;
  if (CacheManager::isRealCache(cache)) cache->setHolder(this);
}

bool GeomHolder::isLoaded() { return CacheManager::isRealCache(m_cache); }

u32 GeomHolder::getCacheData() { return isLoaded() ? m_cache->boneCount() : 0; }

void GeomHolder::resolve() {
  if (m_geom.isNull() || !CacheManager::live(m_manager)) return;
  // A non-null value stops here, the requested mark included, so a waiting holder builds no cache
  // of its own.
  if (m_cache) {
    if (m_dependentsOwed) (void)m_manager->settleGeomDependents(m_geom);  // else owed still
    return;
  }
  StorablePtr hold;
  if (ZY_FAILED(m_geom.deref(hold)) || !ZytGeom::isGeom(hold.get())) return;
  ZytGeom* geom = static_cast<ZytGeom*>(hold.get());
  CacheGeom* cache = geom->createCache(m_manager);
  if (!cache) return;
  setCache(cache);
  m_dependentsOwed = !m_manager->recordGeomDependents(geom);
  m_manager->addObject(cache);
}

namespace {

// The cell a load for the drawing body is charged to: its mover's, else
// the one the current view is drawing.
ZytOIDRef<> chargedCell(CacheObject* bodyCache, World::CacheManager* manager) {
  if (CacheBody* body = dynamic_cast<CacheBody*>(bodyCache)) {
    ZytMover* mover = body->getMover().as<ZytMover>();
    const ZytOIDRef<> cell = mover ? mover->currentCell() : ZytOIDRef<>();
    if (!cell.isNull()) return cell;
  }
  CacheView* view = manager ? manager->currentView() : nullptr;
  return view && view->current ? view->current->cell : ZytOIDRef<>();
}

}  // namespace

bool GeomHolder::render(CacheObject* bodyCache, u32 key, void* blend, bool request) {
  if (!m_cache) {
    if (!request) return false;
    World::CacheManager* manager = bodyCache ? bodyCache->manager() : m_manager;
    const ZytOIDRef<> cell = chargedCell(bodyCache, manager);
    // The mark makes further draws return false below instead of queueing the same load again.
    m_cache = CacheManager::requestedMark();
    // Without memory for the load, asked for again on a later draw.
    if (!requestResident(cell, CacheManager::live(manager), true)) m_cache = nullptr;
    return false;
  }
  if (m_cache == CacheManager::requestedMark()) return false;
  m_cache->markUsed();
  m_cache->render(bodyCache, key, blend);
  return true;
}

void GeomHolder::prefetch(u32 argument) {
  // A missing or merely requested cache is passed as null, so the cast fails just as it does for a
  // geom that is no cluster.
  if (CacheCluster* cluster = dynamic_cast<CacheCluster*>(isLoaded() ? m_cache : nullptr)) cluster->prefetch(argument);
}

void GeomHolder::releaseBody(CacheObject* bodyCache) {
  if (isLoaded()) m_cache->releaseUser(bodyCache);
}

bool GeomHolder::requestResident(const ZytOIDRefBase& cell, CacheManager* manager, bool lowPriority) {
  if (m_geom.isNull()) return true;
  return Residency::requestForCell(cell, m_geom, 2, (uintptr_t)manager, lowPriority);
}
