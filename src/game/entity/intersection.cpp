/*
 * Turns bounds overlaps of single bodies into begin and end calls between tagged entity instances.
 * A registration waits in m_pending until update attaches a bounds reactor and enters it in
 * m_boundsMap by body and m_instanceMap by instance. Reactor reports reach notifyPair, which
 * counts the pair through trackPair and calls the entity only when that returns 1. Lack of memory
 * is noticed by comparing the allocator's refused-request count before and after a step; the step
 * is then undone and left for a later update. Entity calls may re-enter the manager, so nodes and
 * queue entries are copied from or looked up again around them.
 */
#include "game/entity/intersection.h"

#include "api/apiinst.h"
#include "api/list.h"
#include "app/application.h"
#include "game/entity/entity.h"
#include "game/entity/gamedevlog.h"
#include "game/entity/module.h"
#include "utils/allocator.h"
#include "utils/result.h"

namespace Zy {

namespace {

GamedevSingletonFactory<IntersectionManagerImpl>* s_factory = nullptr;
// The first update after program start takes nothing into effect.
bool s_firstUpdate = true;

// Registers the factory during static initialisation and revokes it at program exit. s_factory is
// null before that, hence the check in resetForTests.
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
  // The reactor handles live in the map's nodes, so each reactor is detached from this listener
  // before m_boundsMap is cleared.
  for (BoundsMap::Node* node = m_boundsMap.first(); node; node = BoundsMap::next(node))
    detachReactor(node->value.reactor);
  m_counted.clear();
  m_boundsMap.clear();
  m_instanceMap.clear();
  m_pending.clear();
}

// Searches by raw pointer without building a ComRef for the probe. The comparison has to agree
// with the order the map is sorted by, or entries would be missed.
IntersectionManagerImpl::InstanceMap::Node* IntersectionManagerImpl::instanceNode(EntityInstance* instance) const {
  return m_instanceMap.findWith(instance, [](EntityInstance* const& probe, const ComRef<EntityInstance>& key) {
    return probe < key.get() ? -1 : (key.get() < probe ? 1 : 0);
  });
}

bool IntersectionManagerImpl::pendingHas(const Object& body) const {
  // Entries before m_nextPending were already taken by a running update. Their bodies are looked
  // up in m_boundsMap instead, which registerInstance does first.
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
  // The registrations removed below may hold the last references to the instance, which is still
  // used after they are gone.
  const ComRef<EntityInstance> hold(instance);
  bool removed = false;
  // Runs backwards so that a removal shifts only entries already visited: with m_nextPending 2 and
  // 5 entries it visits 4, 3, 2. Entries below m_nextPending stay, which keeps a running update's
  // index right.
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
      // Copied before the list entry goes, since unregisterBody still needs the handle.
      const Object body = bodies[i].body;
      bodies.removeAt(i);
      unregisterBody(body);
      dropped = true;
    }
    // Only registrations in effect can have counts on the instance; dropping queued ones leaves
    // nothing to end.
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
    // Taken from the entry, which goes.
    const Utils::Vector<InstanceBody> bodies = std::move(node->value);
    // Erased before the counts are cleared, so the loop over m_instanceMap below visits only the
    // instances that remain.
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

// Drops the body's reactor, its map entry and its pairs in either role, but not the counts kept on
// instances; the callers clear those. The body must not be a reference into the erased node,
// because its sid is read afterwards.
void IntersectionManagerImpl::unregisterBody(const Object& body) {
  BoundsMap::Node* node = m_boundsMap.find(body);
  if (!node) return;
  detachReactor(node->value.reactor);
  m_boundsMap.erase(node);
  const Sid sid = body.sid();
  for (CountedPairs::Node* n = m_counted.first(); n;) {
    // Fetched before the erase, which ends the current node.
    CountedPairs::Node* next = CountedPairs::next(n);
    if (n->key.body == sid || n->key.other == sid) m_counted.erase(n);
    n = next;
  }
}

// Pairs are directed: (A, B) counts on A's instance and (B, A) on B's. If bodies A1 and A2 of one
// instance and tag both touch B, the first begin returns 1 and the second 0; of the two ends, only
// the last returns 1. A repeated begin or an end never counted returns 0 without reaching the
// instance.
u32 IntersectionManagerImpl::trackPair(const Object& body, const Object& other, bool begin) {
  const BoundsMap::Node* own = m_boundsMap.find(body);
  const BoundsMap::Node* theirs = m_boundsMap.find(other);
  if (!own || !theirs) return 0;
  const BodyPair pair{body.sid(), other.sid()};
  if (begin) {
    // Not counted for want of memory: the refusal tells the caller.
    bool inserted = false;
    if (!m_counted.insert(pair, &inserted) || !inserted) return 0;
  } else if (!m_counted.erase(pair)) {
    return 0;
  }
  const u32 refused = Utils::Allocator::refusedRequests();
  const u32 first = implOf(own->value.instance)
                        ->trackIntersection(begin, own->value.tag, implOf(theirs->value.instance), theirs->value.tag);
  // A begin its instance found no memory to count is not counted here
  // either.
  if (begin && Utils::Allocator::refusedRequests() != refused) m_counted.erase(pair);
  return first;
}

void IntersectionManagerImpl::notifyPair(const Object& body, const Object& other, bool begin) {
  const BoundsMap::Node* own = m_boundsMap.find(body);
  const BoundsMap::Node* theirs = m_boundsMap.find(other);
  if (!own || !theirs) return;
  // Copied out of the nodes because the entity's handler may unregister either body and so erase
  // them.
  const ComRef<EntityInstance> i1 = own->value.instance, i2 = theirs->value.instance;
  const u32 t1 = own->value.tag, t2 = theirs->value.tag;
  // Bodies of one instance under one tag never report each other.
  if (i1 == i2 && t1 == t2) return;
  const u32 refused = Utils::Allocator::refusedRequests();
  if (trackPair(body, other, begin) == 0) {
    // A begin not counted for want of memory is told by a later update.
    if (begin && Utils::Allocator::refusedRequests() != refused) oweOverlaps(body);
    return;
  }
  const ComRef<Entity> entity = entityOf(i1);
  if (!entity) return;
  if (begin)
    entity->intersectionBegin(t1, i2.get(), t2);
  else
    entity->intersectionEnd(t1, i2.get(), t2);
}

// Asks the body for its present overlaps instead of waiting for reactor reports. A body no longer
// registered gives true, as nothing is owed for it.
bool IntersectionManagerImpl::tellOverlaps(const Object& body, bool eachSide) {
  const BoundsMap::Node* own = m_boundsMap.find(body);
  if (!own) return true;
  const ComRef<EntityInstance> instance = own->value.instance;
  const u32 tag = own->value.tag;
  const u32 refused = Utils::Allocator::refusedRequests();
  const List overlapping = Instance::cast(body).overlapping(Object());
  // An invalid list counts as nothing to tell unless a memory request was refused while getting
  // it.
  if (!overlapping.isValid()) return Utils::Allocator::refusedRequests() == refused;
  bool whole = true;
  for (u32 i = 0; i < overlapping.count(); ++i) {
    // A notification may have let the body go again.
    if (!m_boundsMap.find(body)) break;
    const Object b = overlapping.item(i);
    if (b == body) continue;
    const BoundsMap::Node* node = m_boundsMap.find(b);
    if (!node) continue;
    const ComRef<EntityInstance> i2 = node->value.instance;
    const u32 t2 = node->value.tag;
    if (i2 == instance && t2 == tag) continue;
    const BodyPair mine{body.sid(), b.sid()}, theirs{b.sid(), body.sid()};
    // Noted before counting, so that the rollback below takes back only what this call counted and
    // leaves a pair an earlier report had counted.
    const bool hadMine = m_counted.find(mine) != nullptr, hadTheirs = m_counted.find(theirs) != nullptr;
    const u32 first = trackPair(body, b, true);
    const u32 second = trackPair(b, body, true);
    const bool countedMine = !hadMine && m_counted.find(mine), countedTheirs = !hadTheirs && m_counted.find(theirs);
    if ((!hadMine && !countedMine) || (!hadTheirs && !countedTheirs)) {
      // A side found no memory to count the pair: neither keeps it, and it
      // is told by a later update.
      if (countedMine) trackPair(body, b, false);
      // Undone through trackPair so that the instance's own count falls together with the entry in
      // m_counted.
      if (countedTheirs) trackPair(b, body, false);
      whole = false;
      continue;
    }
    // A new registration tells both sides or neither; owed overlaps are
    // told to each side that counts its first begin now (the other side may
    // have counted the pair from its own report).
    const bool tellMine = eachSide ? first == 1 : first == 1 && second == 1;
    // If b's own report counted its side earlier, second is 0: without eachSide nobody is told,
    // with it this side still is when first is 1.
    const bool tellTheirs = eachSide ? second == 1 : tellMine;
    if (const ComRef<Entity> entity = tellMine ? entityOf(instance) : ComRef<Entity>())
      entity->intersectionBegin(tag, i2.get(), t2);
    if (const ComRef<Entity> entity = tellTheirs ? entityOf(i2) : ComRef<Entity>())
      entity->intersectionBegin(t2, instance.get(), tag);
  }
  return whole;
}

void IntersectionManagerImpl::oweOverlaps(const Object& body) {
  if (BoundsMap::Node* node = m_boundsMap.find(body)) {
    node->value.overlapsOwed = true;
    m_overlapsOwed = true;
  }
}

void IntersectionManagerImpl::update(double) {
  if (s_firstUpdate) {
    s_firstUpdate = false;
    return;
  }
  if (m_overlapsOwed) {
    // One at a time from the start: telling may register or let go others.
    m_overlapsOwed = false;
    // Ends when no body is flagged, or as soon as oweOverlaps sets m_overlapsOwed again. Without
    // that second stop, a body that keeps failing for memory would be retried forever within one
    // update.
    while (!m_overlapsOwed) {
      BoundsMap::Node* owed = m_boundsMap.first();
      while (owed && !owed->value.overlapsOwed) owed = BoundsMap::next(owed);
      if (!owed) break;
      // Cleared before telling, because a failure sets it again and the telling may erase the
      // node; the body is copied for the same reason.
      owed->value.overlapsOwed = false;
      const Object body = owed->key;
      if (!tellOverlaps(body, true)) oweOverlaps(body);
    }
  }
  // Registrations queued by the notifications below are taken in this
  // same update.
  while (m_nextPending < m_pending.count()) {
    // A copy, since handlers called below may append to m_pending and move its storage.
    const Pending r = m_pending[m_nextPending];
    const u32 refused = Utils::Allocator::refusedRequests();
    const BoundsReactor reactor = attachReactor(r.body);
    InstanceMap::Node* listed = m_instanceMap.insert(r.instance);
    const bool appended = listed && listed->value.append(InstanceBody{r.body, r.tag}) >= 0;
    BoundsMap::Node* bound = m_boundsMap.insert(r.body);
    if (bound) bound->value = BodyRegistration{reactor, r.instance, r.tag};
    if (Utils::Allocator::refusedRequests() != refused) {
      // Without memory nothing of the registration stays, and it is taken
      // again (with the ones after it) by the next update.
      if (bound) m_boundsMap.erase(bound);
      if (appended) listed->value.removeAt(listed->value.count() - 1);
      // The insert may have found an entry the instance already had, so the entry goes only when
      // no other body is left in it.
      if (listed && listed->value.isEmpty()) m_instanceMap.erase(listed);
      detachReactor(reactor);
      break;
    }
    // Advanced before telling, so a handler that unregisters or registers this body finds it in
    // m_boundsMap and no longer in the queue.
    ++m_nextPending;
    if (!tellOverlaps(r.body, false)) oweOverlaps(r.body);
  }
  // Taken entries are dropped together here, keeping indices steady during the loop. If the third
  // of 5 fails, m_nextPending is 2 and the last 3 stay queued.
  if (m_nextPending != 0) {
    if (m_nextPending == m_pending.count())
      m_pending.clear();
    else
      m_pending.removeRange(0, m_nextPending);
    m_nextPending = 0;
  }
}

BoundsReactor IntersectionManagerImpl::attachReactor(const Object& body) {
  const u32 refused = Utils::Allocator::refusedRequests();
  const BoundsReactor reactor = BoundsReactor::create(body);
  // A reactor or application handle that could not be had is not used.
  const bool heard = reactor.isValid() && reactor.addListener(this) >= 0;
  const Application app = reactor.isValid() ? applicationHandle() : Application();
  const bool added = app.isValid() && app.addBoundsReactor(reactor) >= 0;
  // Only a refused memory request undoes the attachment; a valid reactor is returned even if the
  // application handle was not to be had.
  if (reactor.isValid() && Utils::Allocator::refusedRequests() == refused) return reactor;
  // Without memory none of it stays.
  if (added) app.removeBoundsReactor(reactor);
  if (heard) reactor.removeListener(this);
  return BoundsReactor();
}

void IntersectionManagerImpl::detachReactor(const BoundsReactor& reactor) {
  // An empty handle is what attachReactor returns when it kept nothing, and such a registration
  // can still be in effect.
  if (!reactor.sid()) return;
  const Application app = applicationHandle();
  if (app.isValid()) app.removeBoundsReactor(reactor);
  reactor.removeListener(this);
}

}  // namespace Zy
