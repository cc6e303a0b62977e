// Geom holders: the one shared record per geom through which the caches
// that draw other geoms (clusters, transitions, level-of-detail holders)
// reach that geom's cache. Every user of a geom shares its cache; one
// eviction empties it for all of them, and the next draw asks for the
// geom's residency again.
#pragma once

#include "kernel/store/oidref.h"
#include "utils/object.h"
#include "utils/types.h"
#include "world/reslink.h"

class CacheGeom;
class CacheManager;
class CacheObject;

class GeomHolder : public World::GeomHolder, public Utils::Countable {
public:
  // The manager's map takes the first count.
  GeomHolder(CacheManager* manager, const ZytOIDRefBase& geom);
  ~GeomHolder() override;

  void addRef() override { Utils::Countable::addRef(); }
  void release() override;

  // The dying cache is let go without being touched.
  void cacheDestroyed(CacheGeom* cache) override;
  void resolve() override;
  bool isLoaded() override;
  u32 getCacheData() override;
  // Draws the geom's cache for the body cache; with no cache, and request
  // set, marks the holder requested and asks for the geom's residency at
  // the lowest priority. True when the cache was drawn.
  bool render(CacheObject* bodyCache, u32 key, void* blend, bool request) override;
  void prefetch(u32 argument) override;

  // The old cache's link to the holder is cleared, the new one's set.
  void setCache(CacheGeom* cache);
  // The body cache is going away: the held cache forgets it.
  void releaseBody(CacheObject* bodyCache);
  // Queues a load of the geom for the cell's seed (made for the world's
  // current client when the cell is active and has none). False when the
  // load found no memory.
  bool requestResident(const ZytOIDRefBase& cell, CacheManager* manager, bool lowPriority);

  CacheGeom* cache() const { return m_cache; }
  const ZytOIDRef<>& geom() const { return m_geom; }
  // The manager's map lets go of the holder after its cache died.
  void clearCache() { m_cache = nullptr; }
  // The geom's dependents were refused memory: recorded again at the
  // holder's next use.
  bool dependentsOwed() const { return m_dependentsOwed; }
  void setDependentsOwed(bool owed) { m_dependentsOwed = owed; }

private:
  GeomHolder(const GeomHolder&) = delete;
  GeomHolder& operator=(const GeomHolder&) = delete;

  // First: it fits beside the count, the holder no larger.
  bool m_dependentsOwed;
  CacheManager* m_manager;
  ZytOIDRef<> m_geom;
  CacheGeom* m_cache;
};

namespace Residency {

// Queues a load of the object for the cell's active-path seed, made for
// the world's current client when the cell is active and has none: a
// texture-priority load when lowPriority is set. Nothing without a seed.
// False when the load or its seed found no memory: nothing was queued, and
// the caller asks again later.
bool requestForCell(const ZytOIDRefBase& cell, const ZytOIDRefBase& object, u32 priority, uintptr_t manager,
                    bool lowPriority);
// Tells that the object's load found no memory, once until a load of the
// manager's is queued again; answers false.
bool noMemoryForLoad(const ZytOIDRefBase& object, uintptr_t manager);

}  // namespace Residency
