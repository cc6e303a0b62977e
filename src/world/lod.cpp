/*
 * Chooses a level of detail from an instance's distance to the camera and leaves the drawing to
 * the transition cache. render refreshes the cached inverse range if needed, calls ensureHolders
 * before counting levels, sets the chosen level as the state for that user and key, and only then
 * calls the base class.
 */
#include "world/lod.h"

#include <cmath>
#include <new>

#include "draw/draw.h"
#include "maths/scalar.h"
#include "world/cluster.h"

ZY_DECLARE_STORED(ZytLodHolder, "LZytTransition;", ZY_FIELD("F", m_lodRange), ZY_FIELD("F", m_reserved))

ZytLodHolder::ZytLodHolder() : m_lodRange(0), m_reserved(0) {}

ZytLodHolder::ZytLodHolder(const OID* id) : ZytTransition(id), m_lodRange(0), m_reserved(0) {}

void ZytLodHolder::setLodRange(float range) {
  m_lodRange = range;
  setModified(true);
}

CacheGeom* ZytLodHolder::createCache(World::CacheManager* manager) { return new (std::nothrow) CacheLod(manager, this); }

CacheLod::CacheLod(World::CacheManager* manager, ZytLodHolder* holder)
    : CacheTransition(manager, holder), m_inverseRange(1.0f / holder->lodRange()) {}

u32 CacheLod::selectLevel(float distance, float viewScale, u32 levels) const {
  const float bias = m_manager ? m_manager->detailFactor() : 0.0f;
  // With range 10, scale 1, distance 25 and 4 levels, x is 2.5 and level 2 is chosen; a detail
  // factor of 0.25 adds 1 and gives level 3.
  const float x = distance * viewScale * m_inverseRange + (float)levels * bias;
  if (std::isnan(x)) return levels - 1;
  const u32 level = (u32)saturatingCast<s32>(x);
  // The caller must pass at least one level, or levels - 1 wraps. An x of -1 or less also ends at
  // the last level, because the cast to u32 makes it huge.
  return level < levels - 1 ? level : levels - 1;
}

bool CacheLod::render(CacheObject* user, u32 key, void* blend) {
  if (m_manager && (s32)m_manager->changeCounter() != m_state) {
    StorablePtr hold;
    // The range is read again only from a holder that is already loaded; otherwise the old value
    // stays in use.
    ZytGeom* g = m_geom.isLoaded(false) ? loadGeom(m_geom, hold) : nullptr;
    if (ZytLodHolder* h = dynamic_cast<ZytLodHolder*>(g)) m_inverseRange = 1.0f / h->lodRange();
  }
  ensureHolders();
  const u32 levels = holderCount();
  // A holder without levels selects and draws nothing.
  if (levels == 0) return false;
  Draw::Renderer* renderer = m_manager ? m_manager->renderer() : nullptr;
  CacheView* view = m_manager ? m_manager->currentView() : nullptr;
  if (renderer && view) {
    Matrix4 model;
    renderer->getMatrix(0, model);
    const Vec3f p{model.m[3][0], model.m[3][1], model.m[3][2]};
    setState(user, key, selectLevel(Vec3f::distance(p, view->cameraPosition), view->lodScale, levels));
  }
  return CacheTransition::render(user, key, blend);
}
