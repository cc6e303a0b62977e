#include "game/entity/intersection.h"

#include "api/apiinst.h"
#include "api/list.h"
#include "app/application.h"
#include "game/entity/entity.h"
#include "game/entity/gamedevlog.h"
#include "game/entity/module.h"
#include "utils/result.h"

namespace Zy {

namespace {

GamedevSingletonFactory<IntersectionManagerImpl>* s_factory = nullptr;
// The first update after program start takes nothing into effect.
bool s_firstUpdate = true;

struct IntersectionRegistration {
  IntersectionRegistration() {
    s_factory = registerGamedevSingleton<IntersectionManagerImpl>(CLSID_IntersectionManagerImpl);
  }
  ~IntersectionRegistration() { Com::revokeClassFactory(CLSID_IntersectionManagerImpl); }
};
const IntersectionRegistration s_registration;

EntityInstanceImpl* implOf(const ComRef<EntityInstance>& instance) { return EntityInstanceImpl::of(instance.get()); }

// The entity of an instance with a reference, or null.
ComRef<Entity> entityOf(const ComRef<EntityInstance>& instance) {
  ComRef<Entity> entity;
  if (instance) instance->entity(entity.out());
  return entity;
}

}  // namespace

void IntersectionManagerImpl::resetForTests() {
  if (s_factory) s_factory->reset();
  s_firstUpdate = true;
}

IntersectionManagerImpl::IntersectionManagerImpl() : m_nextPending(0) { GameApp::addListener(this); }

IntersectionManagerImpl::~IntersectionManagerImpl() {
  GameApp::removeListener(this);
  for (BoundsMap::Node* node = m_boundsMap.first(); node; node = BoundsMap::next(node))
    detachReactor(node->value.reactor);
  m_counted.clear();
  m_boundsMap.clear();
  m_instanceMap.clear();
  m_pending.clear();
}

IntersectionManagerImpl::InstanceMap::Node* IntersectionManagerImpl::instanceNode(EntityInstance* instance) const {
  return m_instanceMap.findWith(instance, [](EntityInstance* const& probe, const ComRef<EntityInstance>& key) {
    return probe < key.get() ? -1 : (key.get() < probe ? 1 : 0);
  });
}

bool IntersectionManagerImpl::pendingHas(const Object& body) const {
  for (u32 i = m_nextPending; i < m_pending.count(); ++i)
    if (m_pending[i].body == body) return true;
  return false;
}

ZyResult IntersectionManagerImpl::registerInstance(EntityInstance* instance, const Object& body, u32 tag) {
  if (!instance || !body.isValid()) return ZY_E_INVALIDARG;
  if (m_boundsMap.find(body)) {
    ZY_GAMEDEV_WARNING("intersection", 187, "instance (%s) is already registered for intersections",
                       body.name().text());
    return Utils::raiseError(ZY_E_NAME_EXISTS);
  }
  if (pendingHas(body)) {
    ZY_GAMEDEV_WARNING("intersection", 195, "instance (%s) is already registered for intersections",
                       body.name().text());
    return Utils::raiseError(ZY_E_NAME_EXISTS);
  }
  return m_pending.append(Pending{ComRef<EntityInstance>(instance), body, tag}) < 0 ? ZY_E_OUTOFMEMORY : ZY_OK;
}

ZyResult IntersectionManagerImpl::unregisterTag(EntityInstance* instance, u32 tag) {
  if (!instance) return ZY_E_INVALIDARG;
  const ComRef<EntityInstance> hold(instance);
  bool removed = false;
  for (u32 i = m_pending.count(); i-- > m_nextPending;) {
    if (m_pending[i].instance.get() == instance && m_pending[i].tag == tag) {
      m_pending.removeAt(i);
      removed = true;
    }
  }
  if (InstanceMap::Node* node = instanceNode(instance)) {
    Utils::Vector<InstanceBody>& bodies = node->value;
    bool dropped = false;
    for (u32 i = bodies.count(); i-- > 0;) {
      if (bodies[i].tag != tag) continue;
      const Object body = bodies[i].body;
      bodies.removeAt(i);
      unregisterBody(body);
      dropped = true;
    }
    if (dropped) {
      if (bodies.isEmpty()) m_instanceMap.erase(node);
      EntityInstanceImpl::of(instance)->endIntersectionsOfTag(tag);
      removed = true;
    }
  }
  return removed ? ZY_OK : Utils::raiseError(ZY_E_LISTENER_NOT_REGISTERED);
}

ZyResult IntersectionManagerImpl::unregisterInstance(EntityInstance* instance) {
  if (!instance) return ZY_E_INVALIDARG;
  const ComRef<EntityInstance> hold(instance);
  bool removed = false;
  for (u32 i = m_pending.count(); i-- > m_nextPending;) {
    if (m_pending[i].instance.get() == instance) {
      m_pending.removeAt(i);
      removed = true;
    }
  }
  if (InstanceMap::Node* node = instanceNode(instance)) {
    Utils::Vector<InstanceBody> bodies = node->value;
    m_instanceMap.erase(node);
    for (u32 i = bodies.count(); i-- > 0;) unregisterBody(bodies[i].body);
    EntityInstanceImpl* impl = EntityInstanceImpl::of(instance);
    impl->endAllIntersections();
    // No registered instance keeps counts under one that is gone.
    for (InstanceMap::Node* n = m_instanceMap.first(); n; n = InstanceMap::next(n))
      implOf(n->key)->forgetIntersectionsWith(impl);
    removed = true;
  }
  return removed ? ZY_OK : Utils::raiseError(ZY_E_LISTENER_NOT_REGISTERED);
}

void IntersectionManagerImpl::unregisterBody(const Object& body) {
  BoundsMap::Node* node = m_boundsMap.find(body);
  if (!node) return;
  detachReactor(node->value.reactor);
  m_boundsMap.erase(node);
  const Sid sid = body.sid();
  for (CountedPairs::Node* n = m_counted.first(); n;) {
    CountedPairs::Node* next = CountedPairs::next(n);
    if (n->key.body == sid || n->key.other == sid) m_counted.erase(n);
    n = next;
  }
}

u32 IntersectionManagerImpl::trackPair(const Object& body, const Object& other, bool begin) {
  const BoundsMap::Node* own = m_boundsMap.find(body);
  const BoundsMap::Node* theirs = m_boundsMap.find(other);
  if (!own || !theirs) return 0;
  const BodyPair pair{body.sid(), other.sid()};
  if (begin) {
    bool inserted = false;
    CountedPairs::Node* counted = m_counted.insert(pair, &inserted);
    if (!counted) {
      Utils::raiseError(ZY_E_OUTOFMEMORY);
      return 0;
    }
    if (!inserted) return 0;
    // Counted on both or on neither: a later report counts it then.
    bool outOfMemory = false;
    const u32 first = implOf(own->value.instance)
                          ->trackIntersection(true, own->value.tag, implOf(theirs->value.instance),
                                              theirs->value.tag, &outOfMemory);
    if (outOfMemory) {
      m_counted.erase(counted);
      Utils::raiseError(ZY_E_OUTOFMEMORY);
    }
    return first;
  }
  if (!m_counted.erase(pair)) return 0;
  return implOf(own->value.instance)
      ->trackIntersection(false, own->value.tag, implOf(theirs->value.instance), theirs->value.tag);
}

void IntersectionManagerImpl::notifyPair(const Object& body, const Object& other, bool begin) {
  const BoundsMap::Node* own = m_boundsMap.find(body);
  const BoundsMap::Node* theirs = m_boundsMap.find(other);
  if (!own || !theirs) return;
  const ComRef<EntityInstance> i1 = own->value.instance, i2 = theirs->value.instance;
  const u32 t1 = own->value.tag, t2 = theirs->value.tag;
  // Bodies of one instance under one tag never report each other.
  if (i1 == i2 && t1 == t2) return;
  if (trackPair(body, other, begin) == 0) return;
  const ComRef<Entity> entity = entityOf(i1);
  if (!entity) return;
  if (begin)
    entity->intersectionBegin(t1, i2.get(), t2);
  else
    entity->intersectionEnd(t1, i2.get(), t2);
}

void IntersectionManagerImpl::update(double) {
  if (s_firstUpdate) {
    s_firstUpdate = false;
    return;
  }
  // Registrations queued by the notifications below are taken in this
  // same update.
  while (m_nextPending < m_pending.count()) {
    const Pending r = m_pending[m_nextPending];
    // Short of memory: this registration and the later ones wait for the
    // next update.
    if (!takeRegistration(r)) break;
    ++m_nextPending;

    const List overlapping = Instance::cast(r.body).overlapping(Object());
    // No list without memory: the body's overlaps are not told this time.
    const u32 count = overlapping.isValid() ? overlapping.count() : 0;
    for (u32 i = 0; i < count; ++i) {
      // A notification may have let the new body go again.
      if (!m_boundsMap.find(r.body)) break;
      const Object b = overlapping.item(i);
      if (b == r.body) continue;
      const BoundsMap::Node* node = m_boundsMap.find(b);
      if (!node) continue;
      const ComRef<EntityInstance> i2 = node->value.instance;
      const u32 t2 = node->value.tag;
      if (i2 == r.instance && t2 == r.tag) continue;
      const u32 first = trackPair(r.body, b, true);
      const u32 second = trackPair(b, r.body, true);
      if (first != 1 || second != 1) continue;
      if (const ComRef<Entity> entity = entityOf(r.instance)) entity->intersectionBegin(r.tag, i2.get(), t2);
      if (const ComRef<Entity> entity = entityOf(i2)) entity->intersectionBegin(t2, r.instance.get(), r.tag);
    }
  }
  if (m_nextPending == m_pending.count())
    m_pending.clear();
  else if (m_nextPending != 0)
    m_pending.removeRange(0, m_nextPending);
  m_nextPending = 0;
}

bool IntersectionManagerImpl::takeRegistration(const Pending& r) {
  const BoundsReactor reactor = attachReactor(r.body);
  if (!reactor.isValid()) return false;
  bool newInstance = false;
  InstanceMap::Node* instance = m_instanceMap.insert(r.instance, &newInstance);
  bool newBody = false;
  BoundsMap::Node* body = instance && instance->value.append(InstanceBody{r.body, r.tag}) >= 0
                              ? m_boundsMap.insert(r.body, &newBody)
                              : nullptr;
  if (body) {
    if (!newBody) detachReactor(body->value.reactor);
    body->value = BodyRegistration{reactor, r.instance, r.tag};
    return true;
  }
  // Not taken: the reactor goes, the instance keeps what it had.
  if (instance) {
    Utils::Vector<InstanceBody>& bodies = instance->value;
    if (!bodies.isEmpty() && bodies[bodies.count() - 1].body == r.body) bodies.removeAt(bodies.count() - 1);
    if (newInstance) m_instanceMap.erase(instance);
  }
  detachReactor(reactor);
  Utils::raiseError(ZY_E_OUTOFMEMORY);
  return false;
}

BoundsReactor IntersectionManagerImpl::attachReactor(const Object& body) {
  const BoundsReactor reactor = BoundsReactor::create(body);
  // Not made or not attached (out of memory, raised): the body has none.
  if (!reactor.isValid() || ZY_FAILED(reactor.addListener(this))) return BoundsReactor();
  const Application app = applicationHandle();
  if (!app.isValid() || ZY_FAILED(app.addBoundsReactor(reactor))) {
    reactor.removeListener(this);
    return BoundsReactor();
  }
  return reactor;
}

void IntersectionManagerImpl::detachReactor(const BoundsReactor& reactor) {
  if (!reactor.sid()) return;
  const Application app = applicationHandle();
  if (app.isValid()) app.removeBoundsReactor(reactor);
  reactor.removeListener(this);
}

}  // namespace Zy
