/*
 * Implements a geom that stands for a list of target geoms, and a body that shows one of them by
 * its position in that list. ZytTransitionInstance stores the position and passes it to
 * CacheTransition::setState, which keeps a current and a target position per body cache and key.
 * CacheTransition::render then draws from its holders, blending from current to target over the
 * transition time. On the geom itself, ray and overlap tests use the first target, while bounds
 * and enabling use the last. Holders must stay in the same order as the targets, because positions
 * index both lists.
 */
#include "world/transition.h"

#include <new>

#include "kernel/store/storedarray.h"
#include "sys/ps2/sysclock.h"
#include "world/cluster.h"
#include "world/skin.h"

ZY_DECLARE_STORED(ZytTransition, "LZytGeom;",
                  ZY_FIELD("I", m_geomCount),
                  ZY_FIELD("*(geomCount)@", m_geoms),
                  ZY_TRANSIENT("I", m_geomRoom),
                  ZY_FIELD("F", m_transitionTime),
                  ZY_TRANSIENT("Z", m_busy))

ZY_DECLARE_STORED(ZytTransitionInstance, "LZytBody;", ZY_FIELD("i", m_position))

// ---- transitions -------------------------------------------------------------------

ZytTransition::ZytTransition()
    : ZytGeom(CapsVisible | CapsIntersectable | CapsCollider | CapsCollidee | CapsBoundsEvent | CapsLightable),
      m_geomCount(0), m_geoms(nullptr), m_geomRoom(0), m_transitionTime(0), m_busy(false) {}

ZytTransition::ZytTransition(const OID* id)
    : ZytGeom(id), m_geomCount(0), m_geoms(nullptr), m_geomRoom(0), m_transitionTime(0), m_busy(false) {}

// The array is a raw member pair, so it is wrapped in a StoredArray here just to clear it.
ZytTransition::~ZytTransition() { StoredArray<ZytOIDRef<>>(m_geoms, m_geomCount, m_geomRoom).clear(); }

// Past the end, or with no array, this gives the null reference, so callers need no range check of
// their own.
const ZytOIDRef<>& ZytTransition::target(u32 position) const {
  return position < m_geomCount && m_geoms ? m_geoms[position] : ZytOIDRef<>::nullRef();
}

// While m_busy is set no target is given out. A target that leads back to this transition thus
// finds nothing and the recursion ends; callers set the flag around each call into a target.
ZytGeom* ZytTransition::loadTarget(u32 position, StorablePtr& hold) {
  return m_busy ? nullptr : loadGeom(target(position), hold);
}

// Writing past the end grows the list with null references: with 2 targets, position 5 appends
// four entries and the count becomes 6.
ZyResult ZytTransition::setTarget(u32 position, const ZytOIDRefBase& geom) {
  StoredArray<ZytOIDRef<>> list(m_geoms, m_geomCount, m_geomRoom);
  if (position >= m_geomCount) {
    // Room is reserved before anything is appended, so a failure leaves the list as it was.
    // Position 0xFFFFFFFF is refused first because adding 1 would wrap to 0.
    if (position == 0xFFFFFFFFu || !list.reserve(position + 1)) return ZY_E_OUTOFMEMORY;
    while (m_geomCount <= position) list.append(ZytOIDRef<>());
  }
  m_geoms[position] = geom;
  setModified(true);
  StorablePtr hold;
  // The first target lends the transition its capability flags, matching its use for hit tests. If
  // it can't be loaded, the old flags stay.
  if (position == 0 && !geom.isNull())
    if (ZytGeom* g = loadGeom(geom, hold)) setAllFlags(g->capsFlags());
  return ZY_OK;
}

void ZytTransition::setTransitionTime(float seconds) {
  m_transitionTime = seconds;
  setModified(true);
}

bool ZytTransition::intersectRay(const Ray& ray, bool findNearest, u32 detail, ZytRayHit* hit, float tNear,
                                 float tFar) {
  StorablePtr hold;
  ZytGeom* g = loadTarget(0, hold);
  if (!g) return false;
  m_busy = true;
  const bool r = g->intersectRay(ray, findNearest, detail, hit, tNear, tFar);
  m_busy = false;
  return r;
}

bool ZytTransition::overlapsShape(const Sphere& sphere, u32 extra) {
  StorablePtr hold;
  ZytGeom* g = loadTarget(0, hold);
  if (!g) return false;
  m_busy = true;
  const bool r = g->overlapsShape(sphere, extra);
  m_busy = false;
  return r;
}

void ZytTransition::queueDependencies(World::ZytSimpleLoadObject* load) {
  for (u32 i = 0; i < m_geomCount; ++i) World::ZytSimpleLoadObject::queueDependency(load, m_geoms[i]);
}

// A target that can't be loaded is skipped and does not count as a failure; false comes only from
// a target's own collection, and ends the walk there.
bool ZytTransition::collectReferences(Utils::Vector<ZytOIDRef<>>& out) {
  for (u32 i = 0; i < m_geomCount; ++i) {
    StorablePtr hold;
    ZytGeom* g = loadTarget(i, hold);
    if (!g) continue;
    m_busy = true;
    const bool whole = g->collectReferences(out);
    m_busy = false;
    if (!whole) return false;
  }
  return true;
}

// With no last target to load, the result is an empty box at the origin, so out is written in
// every case.
void ZytTransition::getBounds(Box3f& out) {
  StorablePtr hold;
  ZytGeom* g = m_geomCount ? loadTarget(m_geomCount - 1, hold) : nullptr;
  if (!g) {
    out = Box3f{{0, 0, 0}, {0, 0, 0}};
    return;
  }
  m_busy = true;
  g->getBounds(out);
  m_busy = false;
}

void ZytTransition::setEnabled(bool disabled, ZytBody* body) {
  StorablePtr hold;
  ZytGeom* g = m_geomCount ? loadTarget(m_geomCount - 1, hold) : nullptr;
  if (!g) return;
  m_busy = true;
  g->setEnabled(disabled, body);
  m_busy = false;
}

CacheGeom* ZytTransition::createCache(World::CacheManager* manager) { return new (std::nothrow) CacheTransition(manager, this); }

// ---- instances -----------------------------------------------------------------------

ZytTransitionInstance::ZytTransitionInstance(const ZytOIDRefBase& parent, const ZytOIDRefBase& transition)
    : ZytBody(parent, transition), m_position(0) {}

ZytTransitionInstance::ZytTransitionInstance(const OID* id) : ZytBody(id), m_position(0) {}

// The state is filed under this body's cache with key 0. The cast gives null for a geom cache of
// another kind, which is then left alone.
void ZytTransitionInstance::updateCacheState() {
  if (!hasLoadedCache()) return;
  if (CacheTransition* t = dynamic_cast<CacheTransition*>(cache()->geomCache())) t->setState(cache(), 0, m_position);
}

void ZytTransitionInstance::setPosition(u32 position) {
  m_position = position;
  setModified(true);
  updateCacheState();
}

// The position goes to the cache first, since a state that render has to make for itself starts at
// position 0.
void ZytTransitionInstance::requestResident(World::CacheManager* manager, bool cull) {
  updateCacheState();
  ZytBody::requestResident(manager, cull);
}

ZyResult ZytTransitionInstance::createInstance(ZytOIDRef<>& out, const ZytOIDRefBase& parent) {
  ZytTransitionInstance* i = new (std::nothrow) ZytTransitionInstance(parent, geomRef());
  if (!madeWhole(i, parent)) return ZY_E_OUTOFMEMORY;
  i->setPosition(m_position);
  i->setAllFlags(capsFlags());
  out = i->record();
  return ZY_OK;
}

// ---- the cache -------------------------------------------------------------------------

CacheTransition::CacheTransition(World::CacheManager* manager, ZytTransition* transition)
    : CacheGeom(manager, transition->record()), m_transitionTime(transition->transitionTime()) {
  makeHolders(transition);
}

// Builds one holder per target, with null for a null target so that later indexes still match. It
// is all or nothing: on failure the references taken are released and m_whole stays unset, which
// lets ensureHolders try again at a later render.
bool CacheTransition::makeHolders(ZytTransition* transition) {
  World::CacheManager* manager = m_manager;
  for (u32 i = 0; i < transition->targetCount(); ++i) {
    const ZytOIDRef<>& target = transition->target(i);
    StorablePtr hold;
    ZytGeom* g = loadGeom(target, hold);
    if (g && g->typeId() == ZytSkin::TYPE_ID) {
      const u32 bones = static_cast<ZytSkin*>(g)->getBoneCount();
      // Keeps the largest bone count among the skins: targets with 20, 35 and 30 bones give 35.
      if (bones > m_boneCount) m_boneCount = bones;
    }
    World::GeomHolder* h = manager && !target.isNull() ? manager->getGeomHolder(target) : nullptr;
    if (h) h->addRef();
    // A holder out of place would draw another position's target.
    if (m_holders.append(h) < 0) {
      // This holder never got into the list, so the loop below would miss its reference.
      if (h) h->release();
      for (World::GeomHolder* held : m_holders)
        if (held) held->release();
      m_holders.clear();
      return false;
    }
  }
  m_whole = true;
  // The last geom's cache is made first.
  if (m_holders.count() && m_holders[m_holders.count() - 1]) m_holders[m_holders.count() - 1]->resolve();
  return true;
}

CacheTransition::~CacheTransition() {
  for (World::GeomHolder* h : m_holders)
    if (h) h->release();
}

CacheTransition::State* CacheTransition::stateOf(CacheObject* bodyCache, u32 key) {
  for (State& s : m_states)
    if (s.bodyCache == bodyCache && s.key == key) return &s;
  return nullptr;
}

const CacheTransition::State* CacheTransition::findState(CacheObject* bodyCache, u32 key) const {
  return const_cast<CacheTransition*>(this)->stateOf(bodyCache, key);
}

void CacheTransition::setState(CacheObject* bodyCache, u32 key, u32 position) {
  // A position past what the state holds stays past the list (drawn as
  // nothing), never wrapped onto a geom of the list.
  const u16 p = position < 0xFFFFu ? (u16)position : (u16)0xFFFFu;
  State* s = stateOf(bodyCache, key);
  if (!s) {
    // Current and target start equal, so a new state shows its position at once without a blend.
    State fresh{bodyCache, key, Utils::TimeValue(), p, p};
    // Without room the next draw asks again (an instance sets its position
    // before each draw).
    (void)m_states.append(fresh);
    return;
  }
  if (s->targetPosition == p) return;
  if (m_transitionTime > 0) {
    // Only the target moves; currentPosition waits for render to finish the blend. A change in
    // mid-blend restarts the clock and blends from the old current position again.
    s->targetPosition = p;
    s->startTime = Utils::ScaledClock::global().now();
  } else {
    s->targetPosition = s->currentPosition = p;
  }
}

void CacheTransition::releaseUser(CacheObject* user) {
  for (u32 i = 0; i < m_states.count();) {
    if (m_states[i].bodyCache == user)
      m_states.removeAt(i);
    else
      ++i;
  }
}

bool CacheTransition::renderHolder(u32 position, CacheObject* user, u32 key, void* blend, bool request) {
  World::GeomHolder* h = position < m_holders.count() ? m_holders[position] : nullptr;
  return h && h->render(user, key, blend, request);
}

void CacheTransition::ensureHolders() {
  if (m_whole) return;
  StorablePtr hold;
  ZytGeom* g = m_geom.isLoaded(false) ? loadGeom(m_geom, hold) : nullptr;
  if (ZytTransition* t = dynamic_cast<ZytTransition*>(g)) makeHolders(t);
}

bool CacheTransition::render(CacheObject* user, u32 key, void*) {
  ensureHolders();
  State* s = stateOf(user, key);
  if (!s) {
    setState(user, key, 0);
    return false;
  }
  // The transition time is a copy, read again from the geom only when the manager's change counter
  // has moved.
  if (m_manager && (s32)m_manager->changeCounter() != m_state) {
    StorablePtr hold;
    ZytGeom* g = m_geom.isLoaded(false) ? loadGeom(m_geom, hold) : nullptr;
    if (ZytTransition* t = dynamic_cast<ZytTransition*>(g)) m_transitionTime = t->transitionTime();
    m_state = (s32)m_manager->changeCounter();
  }
  const u32 n = m_holders.count();
  // A position the list does not hold draws nothing.
  if (s->currentPosition >= n || s->targetPosition >= n) return false;
  World::GeomHolder* c = m_holders[s->currentPosition];
  World::GeomHolder* t = m_holders[s->targetPosition];
  bool drawn = false;
  if (s->currentPosition != s->targetPosition) {
    const Utils::TimeValue now = Utils::ScaledClock::global().now();
    const float elapsed = Utils::TimeValue(now.value - s->startTime.value).toSeconds();
    // With a time of 2 seconds, 0.5 seconds elapsed gives 0.25. Above 1 the target becomes current
    // and the blend is over.
    const float f = elapsed / m_transitionTime;
    if (f > 1.0f) {
      s->currentPosition = s->targetPosition;
      drawn = renderHolder(s->targetPosition, user, key, nullptr, true);
    } else if (t && c && t->isLoaded() && c->isLoaded()) {
      ZytBlend b{f, 0};
      // The current geom is drawn unblended first, then the target over it with the blend factor.
      renderHolder(s->currentPosition, user, key, nullptr, true);
      renderHolder(s->targetPosition, user, key, &b, true);
      drawn = true;
    } else if (!t || !t->isLoaded()) {
      // The result is ignored on purpose: drawn stays false, so the current geom is still drawn
      // below while the target is not loaded.
      renderHolder(s->targetPosition, user, key, nullptr, true);
    }
  }
  if (!drawn) drawn = renderHolder(s->currentPosition, user, key, nullptr, true);
  // As a fallback, the holders are tried in list order with request false until one draws; failing
  // that, the last one is tried with request true.
  for (u32 i = 0; !drawn && i < n; ++i) drawn = renderHolder(i, user, key, nullptr, false);
  if (!drawn && n) drawn = renderHolder(n - 1, user, key, nullptr, true);
  return drawn;
}
