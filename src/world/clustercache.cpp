/*
 * Draws clusters from lists prepared in advance. CacheCluster::build() takes holders for a
 * cluster's visible geoms, notes the parts whose holders are loaded and sets up matrix slots for
 * transforms that skins use as bones. Its render() refreshes those slots for the body at hand,
 * then draws the parts under their transforms' matrices. CacheClusterInstance lets CacheBody draw
 * first and then adds the geoms that belong to one instance. Both remember an incomplete build and
 * try it again at a later draw. Matrix slots are freed by hand, while holders are reference
 * counted.
 */
#include "world/clustercache.h"

#include <new>

#include "draw/draw.h"
#include "maths/fastmaths.h"
#include "world/cluster.h"
#include "world/clusterinst.h"

namespace {

// Stands for "no slot". CacheCluster::transformSlot() returns the same value past its end, so the
// two must change together.
const u16 kNone = 0xFFFF;

ZyFastMaths::MathsManager* maths() { return ZyFastMaths::MathsManager::instance(); }

u16 newSlot() {
  ZyFastMaths::MatrixHandle h;
  return ZY_SUCCEEDED(maths()->allocMatrixHandle(h)) ? (u16)h : kNone;
}

void storeIdentity(u16 slot) {
  Matrix4 identity;
  Matrix4::setIdentity(identity);
  maths()->loadMatrix(identity);
  maths()->storeMatrixHandle(slot);
}

}  // namespace

// ---- holders and parts ----------------------------------------------------------------

void CacheClusterParts::clear() {
  for (World::GeomHolder* h : holders)
    if (h) h->release();
  holders.clear();
  drawParts.clear();
}

bool CacheClusterParts::build(const ZytClusterGeomList& list, World::CacheManager* manager) {
  // Dropping the old references first lets the same object be built again without leaking holders.
  clear();
  for (u32 i = 0; i < list.geomCount; ++i) {
    World::GeomHolder* h = nullptr;
    StorablePtr hold;
    ZytGeom* g = loadGeom(list.geoms[i], hold);
    // Geoms that are not visible get no holder and are never drawn.
    if (g && manager && g->hasCaps(CapsVisible)) {
      h = manager->getGeomHolder(list.geoms[i]);
      if (h) {
        h->addRef();
        h->resolve();
      }
    }
    // A holder out of place would draw another geom's parts.
    if (holders.append(h) < 0) {
      // This holder never got into the vector, so clear() would not release its reference.
      if (h) h->release();
      clear();
      return false;
    }
  }
  for (u32 i = 0; i < list.partCount; ++i) {
    const ZytClusterPart& p = list.parts[i];
    // holders has one entry per geom of the list, null ones included, so a part's geom number
    // indexes it directly.
    World::GeomHolder* h = p.geom < holders.count() ? holders[p.geom] : nullptr;
    if (h && h->isLoaded() && drawParts.append(CacheClusterDrawPart{p.transform, p.geom}) < 0) {
      clear();
      return false;
    }
  }
  return true;
}

// ---- the shared cache -----------------------------------------------------------------------

CacheCluster::CacheCluster(ZytCluster* cluster, World::CacheManager* manager)
    : CacheGeom(manager, cluster->record()), m_transformCount(0), m_bonePairs(nullptr), m_identitySlot(kNone),
      m_whole(false) {
  // After a failed build the cluster stays marked dirty and m_whole stays false, so render()
  // builds again.
  if (build(cluster)) cluster->clearCacheDirty();
}

CacheCluster::~CacheCluster() { freeBones(); }

void CacheCluster::freeBones() {
  if (m_bonePairs) {
    for (u32 t = 0; t < m_transformCount; ++t) {
      // A bind slot is only ever allocated for a pair that has a current slot, so a pair without
      // one has nothing to free.
      if (m_bonePairs[t].currentSlot == kNone) continue;
      maths()->freeMatrixHandle(m_bonePairs[t].currentSlot);
      if (m_bonePairs[t].bindSlot != kNone) maths()->freeMatrixHandle(m_bonePairs[t].bindSlot);
    }
    delete[] m_bonePairs;
    m_bonePairs = nullptr;
  }
  if (m_identitySlot != kNone) maths()->freeMatrixHandle(m_identitySlot);
  m_identitySlot = kNone;
}

bool CacheCluster::build(ZytCluster* cluster) {
  m_whole = false;
  // The bind pose is the cluster's pose when the pairs are first made.
  if (m_bonePairs && cluster->transformCount() != m_transformCount) freeBones();
  m_transformCount = cluster->transformCount();
  m_transformSlots.popAll();
  bool whole = true;
  for (u32 t = 0; t < m_transformCount && whole; ++t)
    whole = m_transformSlots.append(cluster->getTransformMatrixHandle(t)) >= 0;
  // A transform without its slot draws nothing.
  if (!whole) m_transformSlots.popAll();
  // The parts are built even if the slot list failed; the call stands first so that && cannot skip
  // it.
  whole = m_parts.build(cluster->geomList(), m_manager) && whole;
  cluster->update();
  for (const CacheClusterDrawPart& p : m_parts.drawParts) {
    // A count of zero means the geom takes no bones and needs no pairs.
    const u32 n = ZytCluster::maxBoneCount(cluster->geomList().geom(p.geom));
    if (n == 0) continue;
    if (!m_bonePairs) {
      m_bonePairs = new (std::nothrow) BonePair[m_transformCount ? m_transformCount : 1];
      if (!m_bonePairs) return false;
      for (u32 t = 0; t < m_transformCount; ++t) m_bonePairs[t] = BonePair{kNone, kNone};
    }
    // Bones past the last transform get no slot: they draw with the
    // identity.
    for (u32 b = 0; b < n && p.transform + b < m_transformCount; ++b) {
      // Parts may share bones, so a slot that an earlier part or build made is kept.
      BonePair& pair = m_bonePairs[p.transform + b];
      if (pair.currentSlot == kNone) pair.currentSlot = newSlot();
    }
    for (u32 b = 0; b < n && p.transform + b < m_transformCount; ++b) {
      const u32 t = p.transform + b;
      BonePair& pair = m_bonePairs[t];
      // An existing bind slot is left alone: a rebuild must not replace the bind pose with
      // whatever pose the cluster has by then.
      if (pair.bindSlot != kNone || pair.currentSlot == kNone) continue;
      pair.bindSlot = newSlot();
      if (pair.bindSlot == kNone) continue;
      Matrix4 m, inverse;
      maths()->loadMatrixHandle(m_transformSlots[t]);
      maths()->storeMatrix(m);
      // A matrix without an inverse, such as one with a zero scale, counts as an identity bind
      // pose.
      if (!Matrix4::invert(inverse, m)) Matrix4::setIdentity(inverse);
      maths()->loadMatrix(inverse);
      maths()->storeMatrixHandle(pair.bindSlot);
    }
    // With 7 transforms, a part at transform 5 with 4 bones gets pairs for 5 and 6; bones 7 and 8
    // do not exist, and 5 + 4 > 7 asks for the identity slot.
    if (p.transform + n > m_transformCount && m_identitySlot == kNone) {
      m_identitySlot = newSlot();
      if (m_identitySlot != kNone) storeIdentity(m_identitySlot);
    }
  }
  m_whole = whole;
  return whole;
}

u16 CacheCluster::boneSlot(u32 t, u32 b) const {
  const u32 bone = t + b;
  if (!m_bonePairs || bone >= m_transformCount || m_bonePairs[bone].currentSlot == kNone) return m_identitySlot;
  return m_bonePairs[bone].currentSlot;
}

void CacheCluster::prefetch(u32 argument) {
  for (const CacheClusterDrawPart& p : m_parts.drawParts)
    if (World::GeomHolder* h = m_parts.holders[p.geom]) h->prefetch(argument);
}

bool CacheCluster::render(CacheObject* user, u32, void* blend) {
  CacheBody* bodyCache = dynamic_cast<CacheBody*>(user);
  ZytStorableBase* body = bodyCache ? bodyCache->getBody().get() : nullptr;
  ZytClusterInstance* instance =
      body && body->typeId() == ZytClusterInstance::TYPE_ID ? static_cast<ZytClusterInstance*>(body) : nullptr;
  // This must come before slotOf() reads the states, since it may give a state another slot as
  // well as a new matrix.
  if (instance) instance->updateTransforms();
  // A body that is not a cluster instance gets a rebuild only after an incomplete build; an
  // instance also gets one when the cluster is marked dirty.
  if (instance || !m_whole) {
    StorablePtr hold;
    ZytCluster* cluster = m_geom.isLoaded(false) ? dynamic_cast<ZytCluster*>(loadGeom(m_geom, hold)) : nullptr;
    if (cluster && (!m_whole || (cluster->clusterFlags() & ZytCluster::ClusterCacheDirty)) && build(cluster))
      cluster->clearCacheDirty();
  }
  // The slot a transform's matrix is in for this draw.
  auto slotOf = [&](u32 t) -> u16 {
    if (instance) return t < instance->stateCount() ? instance->state(t).matrixHandle : kNone;
    return transformSlot(t);
  };
  if (m_bonePairs) {
    for (u32 t = 0; t < m_transformCount; ++t) {
      const BonePair& pair = m_bonePairs[t];
      if (pair.currentSlot == kNone) continue;
      const u16 current = slotOf(t);
      // The inverse bind matrix is applied first and the instance's matrix second, leaving the
      // bone's movement away from the bind pose. Without an instance there is no such movement,
      // hence the identity. The slots are shared by all users of this cache, so they are rewritten
      // for each draw.
      if (instance && pair.bindSlot != kNone && current != kNone)
        maths()->multiplyMatrixHandles(pair.bindSlot, current, pair.currentSlot);
      else
        storeIdentity(pair.currentSlot);
    }
  }
  Draw::Renderer* renderer = m_manager ? m_manager->renderer() : nullptr;
  if (!renderer) return false;
  bool drawn = false;
  for (const CacheClusterDrawPart& p : m_parts.drawParts) {
    World::GeomHolder* h = p.geom < m_parts.holders.count() ? m_parts.holders[p.geom] : nullptr;
    const u16 slot = slotOf(p.transform);
    if (!h || slot == kNone) continue;
    renderer->pushMatrix(0);
    renderer->multMatrixHandle(0, slot);
    if (m_bonePairs) {
      const u32 n = h->getCacheData();
      renderer->setRecordedStateCount(n);
      for (u32 b = 0; b < n; ++b) renderer->setStateValue(b, boneSlot(p.transform, b));
    }
    // The call stands left of the || so that later parts are still drawn once one has succeeded.
    drawn = h->render(user, p.transform, blend, true) || drawn;
    renderer->popMatrix(0);
  }
  return drawn;
}

// ---- an instance's cache ----------------------------------------------------------------------

CacheClusterInstance::CacheClusterInstance(ZytClusterInstance* instance, World::CacheManager* manager)
    : CacheBody(instance, manager), m_geomChanges(0), m_whole(false) {
  build(instance);
}

void CacheClusterInstance::build(ZytClusterInstance* instance) {
  m_geomChanges = instance->geomChanges();
  m_whole = m_parts.build(instance->geomList(), m_manager);
}

void CacheClusterInstance::render(bool popAtEnd) {
  // Passing false leaves the instance's matrix pushed, so the instance's own geoms are placed
  // relative to it.
  CacheBody::render(false);
  ZytClusterInstance* instance = getBody().as<ZytClusterInstance>();
  Draw::Renderer* renderer = m_manager ? m_manager->renderer() : nullptr;
  if (instance && renderer) {
    // A changed count means geoms were added to or removed from the instance since the last build.
    if (!m_whole || instance->geomChanges() != m_geomChanges) build(instance);
    for (const CacheClusterDrawPart& p : m_parts.drawParts) {
      World::GeomHolder* h = p.geom < m_parts.holders.count() ? m_parts.holders[p.geom] : nullptr;
      if (!h || p.transform >= instance->stateCount()) continue;
      renderer->pushMatrix(0);
      renderer->multMatrixHandle(0, instance->state(p.transform).matrixHandle);
      // Skins need the shared cache's bone matrices: not drawn here.
      if (h->getCacheData() == 0) h->render(this, p.transform, nullptr, true);
      renderer->popMatrix(0);
    }
  }
  if (popAtEnd && renderer) renderer->popMatrix(0);
}

CacheGeom* ZytCluster::createCache(World::CacheManager* manager) { return new (std::nothrow) CacheCluster(this, manager); }
