/*
 * Keeps track of entity instances and decides when each gets or loses its entity object. Scope
 * events mark instances as active or not: an opened scope asks for embodiment or takes back a
 * queued release, a closed one pauses the instance and queues its release, and update works off
 * both queues within one limit per frame. Look-ups go through maps by name, id, mover and scope,
 * and a stored instance that is not registered yet is made from its concept on demand. Those maps
 * hold plain pointers, so an instance has to be unregistered before it goes; the live, transient,
 * persistent and pending lists hold references. Work that was refused memory is remembered as owed
 * and tried again at the next update.
 */
#include "game/entity/entitymanager.h"

#include <cstring>
#include <utility>

#include "api/apiconcept.h"
#include "api/apiinst.h"
#include "api/database.h"
#include "api/zyimp.h"
#include "app/application.h"
#include "app/clientapp.h"
#include "game/entity/gamedevlog.h"
#include "game/entity/module.h"
#include "kernel/kb/kbquery.h"
#include "utils/allocator.h"
#include "utils/log.h"
#include "utils/result.h"

namespace Zy {

namespace {

// Both pointers are null before any constructor of this file runs, so what the registration below
// stores in s_factory is not overwritten afterwards.
GamedevSingletonFactory<EntityManagerImpl>* s_factory = nullptr;
EntityManagerImpl* s_live = nullptr;

// Ties the class factory to the program's lifetime: registered during static initialisation,
// revoked when statics are destroyed.
struct EntityManagerRegistration {
  EntityManagerRegistration() {
    s_factory = registerGamedevSingleton<EntityManagerImpl>(CLSID_EntityManagerImpl);
  }
  ~EntityManagerRegistration() { Com::revokeClassFactory(CLSID_EntityManagerImpl); }
};
const EntityManagerRegistration s_registration;

// The answer of the look-ups by name, id and entity when nothing matches. ZY_E_OUTOFMEMORY is kept
// apart from it, so that a caller does not take a failed search for a free name.
const ZyResult kNotFound = ZY_E_LISTENER_NOT_REGISTERED;

// The instance name of a stored instance concept: its label without the
// prefix.
Zy::String nameOfConcept(const Concept& concept) {
  const Zy::String label = concept.name();
  const u32 prefix = (u32)std::strlen(kEntityConceptPrefix);
  // With the prefix "ZytEntityInstance$", the label "ZytEntityInstance$door" gives "door". A label
  // without the prefix comes back whole, and one without text comes back as it is.
  if (label.text() && std::strncmp(label.text(), kEntityConceptPrefix, prefix) == 0)
    return Zy::String(label.text() + prefix);
  return label;
}

// Tells concepts of stored instances from other concepts; findInstanceById relies on it, because
// an id may belong to any object.
bool hasEntityPrefix(const Concept& concept) {
  const Zy::String label = concept.name();
  return label.text() && std::strncmp(label.text(), kEntityConceptPrefix, std::strlen(kEntityConceptPrefix)) == 0;
}

// Compares addresses only and takes out one entry at most. It returns right after removeAt, since
// the entries behind have moved and the index no longer fits.
void removeFirstPointer(Utils::Vector<EntityInstance*>& list, const EntityInstance* instance) {
  for (u32 i = 0; i < list.count(); ++i) {
    if (list[i] == instance) {
      list.removeAt(i);
      return;
    }
  }
}

}  // namespace

// May return an invalid handle after raising the error, so callers test isValid before using it.
Application applicationHandle() {
  const ZytOIDRef<> app = ZytClientApp::instanceRef();
  const Application handle = handleFor<Application>(app);
  // No application names nothing; one whose handle could not be had is out
  // of memory.
  if (!handle.isValid()) Utils::raiseError(app.isNull() ? ZY_E_NULL_HANDLE : ZY_E_OUTOFMEMORY);
  return handle;
}

// ------------------------------------------------------------ iterators

ZyResult EntityIteratorImpl::current(EntityInstance** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  // Past the end the answer is ZY_E_FAIL with a null out; otherwise the caller receives a
  // reference of its own and has to release it.
  if (!isValid()) return ZY_E_FAIL;
  *out = m_instances[m_position].share();
  return ZY_OK;
}

ZyResult EntityIteratorImpl::next() {
  // Stops at the count, so further calls at the end change nothing. The answer is ZY_OK there too:
  // the end shows in isValid and current, not here.
  if (m_position < m_instances.count()) ++m_position;
  return ZY_OK;
}

// False means one thing only, that the list could not grow. Null and instances already present
// count as success, which lets callers merge several sources without checking for overlap. The
// scan makes filling a list quadratic in its length.
bool EntityIteratorImpl::add(EntityInstance* instance) {
  if (!instance) return true;
  for (const ComRef<EntityInstance>& present : m_instances)
    if (present.get() == instance) return true;
  return m_instances.append(ComRef<EntityInstance>(instance)) >= 0;
}

// ------------------------------------------------------------ the manager

EntityManagerImpl* EntityManagerImpl::existing() { return s_live; }

void EntityManagerImpl::resetForTests() {
  if (s_factory) s_factory->reset();
}

// The default limit is the largest u32, in effect no limit. Each step of the set-up runs only when
// the one before succeeded, and the three flags record how far it got, so that the destructor
// undoes just that much.
EntityManagerImpl::EntityManagerImpl() : m_embodyLimit(0xFFFFFFFFu), m_embodiedSinceUpdate(0) {
  s_live = this;
  // A manager that hears no scope or frame would never embody anything.
  m_scopeReactor = ScopeReactor::create(Object());
  m_hearsScopes = m_scopeReactor.isValid() && m_scopeReactor.addListener(this) >= 0;
  if (m_hearsScopes) {
    const Application app = applicationHandle();
    m_reactorAdded = app.isValid() && app.addScopeReactor(m_scopeReactor) >= 0;
  }
  m_hearsFrames = m_reactorAdded && GameApp::addListener(this) >= 0;
}

EntityManagerImpl::~EntityManagerImpl() {
  // References taken while the manager goes must not free it a second time.
  addRefCore();
  // Listeners go first, so that no scope or frame event reaches the manager while entities are
  // being released. s_live is cleared only after releaseAll, so code run by a release still gets
  // the manager from existing(). The containers are emptied last, when no entity is live any more.
  if (m_reactorAdded) {
    const Application app = applicationHandle();
    if (app.isValid()) app.removeScopeReactor(m_scopeReactor);
  }
  if (m_hearsScopes) m_scopeReactor.removeListener(this);
  m_scopeReactor = ScopeReactor();
  if (m_hearsFrames) GameApp::removeListener(this);
  releaseAll();
  s_live = nullptr;
  m_instancesByName.clear();
  m_instancesByMover.clear();
  m_instancesById.clear();
  m_instancesByScope.clear();
  m_pendingReleases.clear();
  m_pendingEmbodies.clear();
  m_scopesOwed.clear();
  m_transientInstances.clear();
  m_persistentInstances.clear();
  m_liveInstances.clear();
  m_factories.clear();
}

ZyResult EntityManagerImpl::QueryInterface(const Com::Guid& iid, void** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  if (iid != EntityManager::IID && iid != EntityManager2::IID && iid != ZytEntityManager::IID &&
      iid != Com::Unknown::IID)
    return ZY_E_NOINTERFACE;
  // The same pointer goes out for each of the four ids accepted above, with a reference that the
  // caller has to release.
  addRefCore();
  *out = static_cast<ZytEntityManager*>(this);
  return ZY_OK;
}

// The limit bounds embodiments and releases separately. With 0 both stand still: requestEmbody
// only queues, and update returns before it reaches the releases.
ZyResult EntityManagerImpl::setEmbodyLimit(u32 limit) {
  m_embodyLimit = limit;
  return ZY_OK;
}

ZyResult EntityManagerImpl::registerEntityFactory(EntityFactory* factory) {
  if (!factory) return ZY_E_INVALIDARG;
  // The order of registration is the order of asking: createEntity stops at the first factory that
  // supplies an entity. A factory registered twice is listed twice, and unregistering takes away
  // one entry per call.
  return m_factories.append(ComRef<EntityFactory>(factory)) < 0 ? ZY_E_OUTOFMEMORY : ZY_OK;
}

ZyResult EntityManagerImpl::unregisterEntityFactory(EntityFactory* factory) {
  if (!factory) return ZY_E_INVALIDARG;
  for (u32 i = 0; i < m_factories.count(); ++i) {
    if (m_factories[i].get() == factory) {
      m_factories.removeAt(i);
      break;
    }
  }
  // A factory that was not listed is no error.
  return ZY_OK;
}

// ------------------------------------------------------------ creation

ZyResult EntityManagerImpl::createTransientInstance(const char* name, const Object& startMover,
                                                    const Object& entityType, const Database& database,
                                                    EntityInstance** out) {
  // A transient instance gets no concept and no record, so the name check against stored concepts
  // does not apply to it.
  return createInstanceCore(name, startMover, entityType, true, EntityInstance2::MOVE_WITH_START_MOVER, database,
                            out);
}

ZyResult EntityManagerImpl::createInstance(const char* name, const Object& startMover, const Object& entityType,
                                           EntityInstance2::MoveMode mode, const Database& database,
                                           EntityInstance** out) {
  return createInstanceCore(name, startMover, entityType, false, mode, database, out);
}

ZyResult EntityManagerImpl::createInstanceCore(const char* name, const Object& startMover, const Object& entityType,
                                               bool transient, EntityInstance2::MoveMode mode,
                                               const Database& database, EntityInstance** out) {
  if (!out) return ZY_E_INVALIDARG;
  // A cut name would share its record and markers with another.
  if (!entityNameFits(name)) return ZY_E_INVALIDARG;
  Concept concept;
  OID id;
  // Without a name nothing is stored, even when the caller did not ask for a transient instance:
  // the concept stays null and the id is generated.
  const bool stored = name && !transient;
  if (stored) {
    const Zy::String conceptName = joinedText(kEntityConceptPrefix, name);
    if (!conceptName.text()) return ZY_E_OUTOFMEMORY;
    // The concept itself reserves the name, so a stored instance that is not loaded at the moment
    // still blocks it.
    if (Concept::find(conceptName.text()).isValid()) {
      ZY_GAMEDEV_ERROR("entitymanager", 609, "an entity with the name %s has already been registered", name);
      return Utils::raiseError(ZY_E_NAME_EXISTS);
    }
    // The root is made with the first stored instance. createStoredIterator finds the stored
    // instances through their relation to it.
    Concept root = Concept::find(kEntityRootConcept);
    if (!root.isValid()) root = Concept::create(kEntityRootConcept, Concept(), database);
    // A root neither found nor made: a look-up that found no memory.
    if (!root.isValid()) return ZY_E_OUTOFMEMORY;
    concept = Concept::create(conceptName.text(), root, database);
    if (!concept.isValid()) {
      // The name was free: a concept of it now is a half-made one of ours.
      const Concept halfMade = Concept::find(conceptName.text());
      if (halfMade.isValid()) halfMade.destroy();
      ZY_GAMEDEV_ERROR("entitymanager", 624, "cannot create entity instance with name %s", name);
      return Utils::raiseError(ZY_E_CREATE_FAILED);
    }
    // A stored instance takes its concept's id, which lets findInstanceById get from the id back
    // to the concept when the instance is not registered.
    id = concept.oid();
    // A concept its name does not find (the label not listed for want of
    // memory) would leave the instance nameless after a reload.
    if (OID::compare(Concept::find(conceptName.text()).oid(), id) != 0) {
      concept.destroy();
      return ZY_E_OUTOFMEMORY;
    }
  } else {
    // No concept stands behind a generated id, so the instance is found by it only while it is
    // registered.
    OID::generate(id);
  }
  EntityInstanceImpl* instance =
      new (std::nothrow) EntityInstanceImpl(concept, name, entityType, startMover, id, transient, mode);
  if (!instance) {
    if (stored) concept.destroy();
    return ZY_E_OUTOFMEMORY;
  }
  // An instance that cannot be made whole leaves no concept behind to claim
  // its name; one whose record could not be stored would come back without
  // its settings.
  // The record is written last: undoing a registration takes no memory.
  ZyResult whole = instance->holdsName(name) ? ZY_OK : ZY_E_OUTOFMEMORY;
  if (whole >= 0 && !registerInstance(instance, name, instance->mover(), id, instance->startPosition(),
                                      instance->region(), transient))
    whole = ZY_E_OUTOFMEMORY;
  if (whole >= 0 && stored) whole = instance->writeRecord(database);
  if (whole < 0) {
    // Drops the creation reference, the one that would have gone to the caller. The concept is
    // destroyed after it, which frees the name for another try.
    instance->view()->Release();
    if (stored) concept.destroy();
    if (whole == ZY_E_OUTOFMEMORY) return whole;
    ZY_GAMEDEV_ERROR("entitymanager", 624, "cannot create entity instance with name %s", name);
    return Utils::raiseError(ZY_E_CREATE_FAILED);
  }
  // A scope that is already open sends no new opening event for this instance, so the embodiment
  // is asked for here. Its outcome does not change the answer: the instance exists whether or not
  // it could be embodied now.
  const Instance start = Instance::cast(instance->startPosition());
  if (start.isValid() && start.inScope()) requestEmbody(instance->view());
  *out = instance->view();
  return ZY_OK;
}

// Enters the instance into the maps by name, mover, id and scope, each step running only while the
// ones before succeeded. The answer is false only for want of memory, and then the entries made so
// far are taken out again.
bool EntityManagerImpl::registerInstance(EntityInstanceImpl* instance, const char* name, const Object& mover,
                                         const OID& id, const Object& startPosition, const Object& region,
                                         bool transient) {
  EntityInstance* view = instance->view();
  bool whole = true;
  if (name) {
    const Utils::String key(name);
    // The key is a copy that may have come out short without memory; entering it would file the
    // instance under a wrong name. An entry that exists already is taken over by the newer
    // instance.
    ByName::Node* node = holdsAll(key, name) ? m_instancesByName.insert(key) : nullptr;
    if (node)
      node->value = view;
    else
      whole = false;
    // The other maps do not keep an instance alive; this list does. Only a named transient
    // instance gets into it.
    if (transient && whole && m_transientInstances.append(ComRef<EntityInstance>(view)) < 0) whole = false;
  }
  if (whole && mover.isValid()) {
    ByHandle::Node* node = m_instancesByMover.insert(mover);
    whole = node && node->value.append(view) >= 0;
    // A list that could not take its first entry is removed at once, so that no mover is left with
    // an empty list.
    if (node && node->value.isEmpty()) m_instancesByMover.erase(node);
  }
  if (whole) {
    ById::Node* node = m_instancesById.insert(id);
    if (node)
      node->value = view;
    else
      whole = false;
  }
  whole = whole && addToScope(startPosition, view) && addToScope(region, view);
  if (whole) return true;
  // Nothing of a half-made registration stays.
  const Utils::Vector<Object> none;
  // Works on a partial registration too, since it removes only entries that point to this instance
  // and passes over missing ones.
  unregisterInstance(view, name, mover, id, startPosition, region, none);
  if (transient) removeFrom(m_transientInstances, view);
  return false;
}

// Gives the registered instance of a concept or makes one from its record. checkName is false only
// when the caller has just searched the name map itself. Either way the caller receives a
// reference: an added one for a registered instance, the creation reference for a new one.
ZyResult EntityManagerImpl::instanceFromConcept(const Object& concept, EntityInstance** out, bool checkName) {
  const Concept c = Concept::cast(concept);
  if (!c.isValid()) return ZY_E_INVALIDARG;
  // Strings and look-ups run out of memory silently and come back empty. Comparing the allocator's
  // count of refusals before and after tells such an empty result from a real one.
  const u32 refused = Utils::Allocator::refusedRequests();
  const Zy::String name = nameOfConcept(c);
  // A label that could not be had would make a nameless instance.
  if (Utils::refusedSince(refused)) return ZY_E_OUTOFMEMORY;
  // Found without making a key: a key refused memory would find nothing
  // and make a second instance of a live one.
  if (checkName && name.text()) {
    if (ByName::Node* node = findText(m_instancesByName, name.text())) {
      node->value->AddRef();
      *out = node->value;
      return ZY_OK;
    }
  }
  EntityInstanceImpl* instance = new (std::nothrow) EntityInstanceImpl(c, name.text());
  if (!instance) return ZY_E_OUTOFMEMORY;
  // Other failures of readRecord are let through: a missing or damaged record still gives an
  // instance with its concept and name.
  if (instance->readRecord() == ZY_E_OUTOFMEMORY || !instance->holdsName(name.text())) {
    instance->view()->Release();
    return ZY_E_OUTOFMEMORY;
  }
  bool whole = registerInstance(instance, name.text(), instance->mover(), instance->uniqueId(),
                                instance->startPosition(), instance->region(), false);
  // registerInstance has entered the start position and the region; the scopes from the record
  // follow here. Without these entries closeScope would not find the instance.
  for (u32 i = 0; whole && i < instance->scopeCount(); ++i) whole = addToScope(instance->scope(i), instance->view());
  if (!whole) {
    Utils::Vector<Object> scopes;
    // The first ones in order: the rest are taken one by one below.
    for (u32 i = 0; i < instance->scopeCount(); ++i)
      if (scopes.append(instance->scope(i)) < 0) break;
    unregisterInstance(instance->view(), name.text(), instance->mover(), instance->uniqueId(),
                       instance->startPosition(), instance->region(), scopes);
    // Scopes the list had no room for are looked for one by one.
    for (u32 i = scopes.count(); i < instance->scopeCount(); ++i) removeFromScope(instance->scope(i), instance->view());
    instance->view()->Release();
    return ZY_E_OUTOFMEMORY;
  }
  *out = instance->view();
  return ZY_OK;
}

// ------------------------------------------------------------ look-ups

ZyResult EntityManagerImpl::findInstance(const char* name, EntityInstance** out) {
  if (!name || !out) return ZY_E_INVALIDARG;
  // A registered instance is answered first. Only when the name is not in the map does the concept
  // search follow, and that may make and register a new instance.
  if (ByName::Node* node = findText(m_instancesByName, name)) {
    node->value->AddRef();
    *out = node->value;
    return ZY_OK;
  }
  const Zy::String conceptName = joinedText(kEntityConceptPrefix, name);
  if (!conceptName.text()) return ZY_E_OUTOFMEMORY;
  const u32 refused = Utils::Allocator::refusedRequests();
  const Concept concept = Concept::find(conceptName.text());
  // A look-up refused memory is no answer that the name is free.
  if (!concept.isValid()) return Utils::refusedSince(refused) ? ZY_E_OUTOFMEMORY : kNotFound;
  return instanceFromConcept(concept, out, false);
}

ZyResult EntityManagerImpl::findInstanceById(const OID& id, EntityInstance** out) {
  if (!OID::isSet(id) || !out) return ZY_E_INVALIDARG;
  if (ById::Node* node = m_instancesById.find(id)) {
    node->value->AddRef();
    *out = node->value;
    return ZY_OK;
  }
  const u32 refused = Utils::Allocator::refusedRequests();
  const Concept concept = Concept::cast(Object::fromOid(id));
  // Only a stored instance's concept becomes an instance.
  if (!concept.isValid() || !hasEntityPrefix(concept))
    return Utils::refusedSince(refused) ? ZY_E_OUTOFMEMORY : kNotFound;
  return instanceFromConcept(concept, out, true);
}

ZyResult EntityManagerImpl::findInstanceByEntity(Entity* entity, EntityInstance** out) {
  return instanceOfEntity(entity, out);
}

// Walks the live instances, so an entity is found only while its instance is listed as embodied.
// The cost grows with the number of live instances.
ZyResult EntityManagerImpl::instanceOfEntity(Entity* entity, EntityInstance** out) {
  if (!out) return ZY_E_INVALIDARG;
  for (LiveInstances::Node* node = m_liveInstances.first(); node; node = LiveInstances::next(node)) {
    if (node->value.get() == entity) {
      *out = node->key.share();
      return ZY_OK;
    }
  }
  return kNotFound;
}

// Iterators are handed out whole: one short of an instance would pass for
// the whole list.
ZyResult EntityManagerImpl::createIterator(EntityIterator** out) {
  if (!out) return ZY_E_INVALIDARG;
  ComRef<EntityIteratorImpl> iterator;
  iterator.adopt(new (std::nothrow) EntityIteratorImpl);
  if (!iterator) return ZY_E_OUTOFMEMORY;
  // Lists embodied instances only; createStoredIterator is the one that also reaches those without
  // an entity.
  for (LiveInstances::Node* node = m_liveInstances.first(); node; node = LiveInstances::next(node))
    if (!iterator->add(node->key.get())) return ZY_E_OUTOFMEMORY;
  *out = iterator.detach();
  return ZY_OK;
}

// Adds the instances that stand in the given relation to a concept, loading those not registered
// yet. A missing concept or relation means there is nothing to add and counts as success, as does
// a value that gives no instance; false is kept for want of memory.
bool EntityManagerImpl::addConceptInstances(const Object& concept, const char* relation,
                                            EntityIteratorImpl* iterator) {
  const Concept relationConcept = Concept::find(relation);
  if (!concept.isValid() || !relationConcept.isValid()) return true;
  const Object query = ZytClientQuery::query(concept, relationConcept);
  for (; ZytClientQuery::isValid(query); ZytClientQuery::next(query)) {
    ComRef<EntityInstance> instance;
    const ZyResult found = instanceFromConcept(ZytClientQuery::value(query), instance.out(), true);
    if (found == ZY_E_OUTOFMEMORY || (found >= 0 && !iterator->add(instance.get()))) return false;
  }
  return true;
}

ZyResult EntityManagerImpl::createStoredIterator(EntityIterator** out) {
  if (!out) return ZY_E_INVALIDARG;
  ComRef<EntityIteratorImpl> iterator;
  iterator.adopt(new (std::nothrow) EntityIteratorImpl);
  if (!iterator) return ZY_E_OUTOFMEMORY;
  // The stored instances come first, which registers them as a side effect. The walk by id then
  // adds the registered ones without a concept, such as transient ones; add drops those met twice.
  if (Concept::find(kEntityRootConcept).isValid() &&
      !addConceptInstances(Concept::find("isa"), kEntityRootConcept, iterator.get()))
    return ZY_E_OUTOFMEMORY;
  for (ById::Node* node = m_instancesById.first(); node; node = ById::next(node))
    if (!iterator->add(node->value)) return ZY_E_OUTOFMEMORY;
  *out = iterator.detach();
  return ZY_OK;
}

ZyResult EntityManagerImpl::createRelatedIterator(const Object& object, EntityIterator** out) {
  if (!out) return ZY_E_INVALIDARG;
  if (!object.isValid()) return ZY_E_INVALIDARG;
  ComRef<EntityIteratorImpl> iterator;
  iterator.adopt(new (std::nothrow) EntityIteratorImpl);
  if (!iterator || !addConceptInstances(Concept(object), kPlacementRelation, iterator.get()))
    return ZY_E_OUTOFMEMORY;
  // An instance may be tied to the object by a stored relation, by having it as its mover, or
  // both. The iterator takes it once.
  if (ByHandle::Node* node = m_instancesByMover.find(object))
    for (EntityInstance* instance : node->value)
      if (!iterator->add(instance)) return ZY_E_OUTOFMEMORY;
  *out = iterator.detach();
  return ZY_OK;
}

ZyResult EntityManagerImpl::createMoverIterator(const Object& group, EntityIterator** out) {
  if (!out) return ZY_E_INVALIDARG;
  if (!group.isValid()) return ZY_E_INVALIDARG;
  // Looks at registered instances only and loads nothing. Unlike the other iterators, an empty
  // result is answered with ZY_E_FAIL and null.
  ByHandle::Node* node = m_instancesByMover.find(group);
  if (!node || node->value.isEmpty()) {
    *out = nullptr;
    return ZY_E_FAIL;
  }
  ComRef<EntityIteratorImpl> iterator;
  iterator.adopt(new (std::nothrow) EntityIteratorImpl);
  if (!iterator) return ZY_E_OUTOFMEMORY;
  for (EntityInstance* instance : node->value)
    if (!iterator->add(instance)) return ZY_E_OUTOFMEMORY;
  *out = iterator.detach();
  return ZY_OK;
}

// ------------------------------------------------------------ entities

ZyResult EntityManagerImpl::createEntity(const Object& entityType, Entity** outEntity, EntityFactory** outFactory) {
  if (!outEntity) return ZY_E_INVALIDARG;
  EntityFactory* asked = nullptr;
  // An entity passed in is kept and no factory is asked; the factory answer is then null.
  if (!*outEntity) {
    // The game may change its factories while one of them works.
    Utils::Vector<ComRef<EntityFactory>> factories;
    if (!factories.copyFrom(m_factories)) {
      if (outFactory) *outFactory = nullptr;
      return ZY_E_OUTOFMEMORY;
    }
    for (const ComRef<EntityFactory>& factory : factories) {
      asked = factory.get();
      factory->createEntity(entityType, outEntity);
      if (*outEntity) break;
    }
    // The reference has to be taken here, while the copied list still holds the factory: the
    // factory may have been unregistered during its own createEntity. Without an entity, asked is
    // the last factory tried.
    if (asked) asked->AddRef();
  }
  if (outFactory)
    *outFactory = asked;
  else if (asked)
    asked->Release();
  if (*outEntity) {
    // An entity handed out again before its earlier release was worked off.
    if (PendingReleases::Node* node = m_pendingReleases.find(*outEntity)) releaseEntity(node);
  }
  return ZY_OK;
}

ZyResult EntityManagerImpl::cancelPendingRelease(Entity* entity) {
  // Removes the entry whether it is still waiting or already worked off; an entity without an
  // entry is no error.
  m_pendingReleases.erase(entity);
  return ZY_OK;
}

// Searches by plain pointer, so no reference is taken just to build a key. The comparison has to
// agree with the order in which the tree keeps its keys, otherwise present entries would be
// missed.
EntityManagerImpl::LiveInstances::Node* EntityManagerImpl::liveNode(EntityInstance* instance) const {
  return m_liveInstances.findWith(instance, [](EntityInstance* const& probe, const ComRef<EntityInstance>& key) {
    return probe < key.get() ? -1 : (key.get() < probe ? 1 : 0);
  });
}

// Lists or unlists an instance as live. A listed entry holds references to both the instance and
// the entity it had at that moment; a second call with true leaves the entry as it is. False is
// returned only when the entry could not be made.
bool EntityManagerImpl::setEmbodied(EntityInstance* instance, bool embodied) {
  if (!instance) return true;
  LiveInstances::Node* node = liveNode(instance);
  if (!embodied) {
    if (node) m_liveInstances.erase(node);
    return true;
  }
  if (node) return true;
  ComRef<Entity> entity;
  instance->entity(entity.out());
  LiveInstances::Node* made = m_liveInstances.insert(ComRef<EntityInstance>(instance));
  if (!made) return false;
  made->value = entity;
  return true;
}

void EntityManagerImpl::removeFrom(Utils::Vector<ComRef<EntityInstance>>& list, EntityInstance* instance) {
  for (u32 i = 0; i < list.count(); ++i) {
    if (list[i].get() == instance) {
      list.removeAt(i);
      return;
    }
  }
}

bool EntityManagerImpl::contains(const Utils::Vector<ComRef<EntityInstance>>& list, const EntityInstance* instance) {
  for (const ComRef<EntityInstance>& entry : list)
    if (entry.get() == instance) return true;
  return false;
}

bool EntityManagerImpl::setPersistent(EntityInstance* instance, bool persistent) {
  if (!instance) return true;
  if (!persistent) {
    removeFrom(m_persistentInstances, instance);
    return true;
  }
  // Listed at most once, so that a single removal is enough to drop the manager's reference.
  return contains(m_persistentInstances, instance) || m_persistentInstances.append(ComRef<EntityInstance>(instance)) >= 0;
}

ZyResult EntityManagerImpl::setTicking(EntityInstance* instance, bool on, s16 priority, float delay) {
  if (!instance) return ZY_E_INVALIDARG;
  // The tick manager knows the instance by its listener, so scheduling and cancelling both have to
  // go through this same pointer.
  TickListener* listener = EntityInstanceImpl::of(instance)->tickListener();
  if (on) return TickManagerImpl::instance().schedule(listener, priority, delay);
  TickManagerImpl::instance().cancel(listener);
  return ZY_OK;
}

ZyResult EntityManagerImpl::removeInstance(EntityInstance* instance, bool dropTransient) {
  if (!instance) return ZY_E_INVALIDARG;
  // The lists below may hold the last references. This one keeps the instance usable until the
  // function returns.
  const ComRef<EntityInstance> hold(instance);
  setEmbodied(instance, false);
  if (instance->isTicking()) TickManagerImpl::instance().cancel(EntityInstanceImpl::of(instance)->tickListener());
  removeFrom(m_persistentInstances, instance);
  removeFrom(m_pendingEmbodies, instance);
  if (dropTransient) removeFrom(m_transientInstances, instance);
  return ZY_OK;
}

ZyResult EntityManagerImpl::unregisterInstance(EntityInstance* instance, const char* name, const Object& mover,
                                               const OID& id, const Object& startPosition, const Object& region,
                                               const Utils::Vector<Object>& scopes) {
  if (!instance) return ZY_E_INVALIDARG;
  // Only the instance's own entries go: a later instance of the same name
  // or id keeps its own.
  // Found without memory: an instance that goes always leaves its name.
  if (name) {
    ByName::Node* node = findText(m_instancesByName, name);
    if (node && node->value == instance) m_instancesByName.erase(node);
  }
  // Tested by key and not by validity, so that a mover destroyed in the meantime still gives up
  // its entry.
  if (mover.sid()) {
    if (ByHandle::Node* node = m_instancesByMover.find(mover)) {
      removeFirstPointer(node->value, instance);
      if (node->value.isEmpty()) m_instancesByMover.erase(node);
    }
  }
  ById::Node* node = m_instancesById.find(id);
  if (node && node->value == instance) m_instancesById.erase(node);
  removeFromScope(startPosition, instance);
  removeFromScope(region, instance);
  for (const Object& scope : scopes) removeFromScope(scope, instance);
  return ZY_OK;
}

// Enters the instance under a scope once, however often it is called. An invalid scope counts as
// done, so callers may pass a start position or region that does not exist; false means want of
// memory.
bool EntityManagerImpl::addToScope(const Object& scope, EntityInstance* instance) {
  if (!scope.isValid() || !instance) return true;
  ByHandle::Node* node = m_instancesByScope.insert(scope);
  if (!node) return false;
  for (EntityInstance* present : node->value)
    if (present == instance) return true;
  if (node->value.append(instance) >= 0) return true;
  if (node->value.isEmpty()) m_instancesByScope.erase(node);
  return false;
}

void EntityManagerImpl::removeFromScope(const Object& scope, EntityInstance* instance) {
  // By key alone: a scope object destroyed meanwhile still leaves its entry.
  if (!scope.sid() || !instance) return;
  ByHandle::Node* node = m_instancesByScope.find(scope);
  if (!node) return;
  removeFirstPointer(node->value, instance);
  if (node->value.isEmpty()) m_instancesByScope.erase(node);
}

void EntityManagerImpl::requestEmbody(EntityInstance* instance) {
  if (!instance) return;
  // Embodies at once while the frame's share lasts and queues otherwise. With a limit of 2, a
  // third request before the next update goes to the queue.
  if (m_embodiedSinceUpdate < m_embodyLimit) {
    const ComRef<EntityInstance> hold(instance);
    // Counted before the call, so that requests made from within the embodiment see the share
    // already used. A failed attempt uses it up as well.
    ++m_embodiedSinceUpdate;
    // One that lacked memory waits for the next update.
    if (instance->embody() != ZY_E_OUTOFMEMORY || contains(m_pendingEmbodies, instance)) return;
  }
  // Without room in the queue the instance owes it, needing no memory: the
  // next update looks for it.
  if (m_pendingEmbodies.append(ComRef<EntityInstance>(instance)) >= 0) return;
  EntityInstanceImpl::of(instance)->setEmbodimentOwed(true);
  m_embodimentsOwed = true;
}

void EntityManagerImpl::requestOwedEmbodiments() {
  m_embodimentsOwed = false;
  // One at a time from the start: embodying may make or drop instances.
  while (!m_embodimentsOwed) {
    // The flag is lowered before the request and raised again only when the queue has no room.
    // That ends the loop, which would otherwise pick the same instance again and again without
    // memory.
    EntityInstance* owed = nullptr;
    for (ById::Node* node = m_instancesById.first(); node && !owed; node = ById::next(node))
      if (EntityInstanceImpl::of(node->value)->flags() & EntityInstanceImpl::EMBODIMENT_OWED) owed = node->value;
    if (!owed) return;
    const ComRef<EntityInstance> hold(owed);
    EntityInstanceImpl::of(owed)->setEmbodimentOwed(false);
    requestEmbody(owed);
  }
}

// ------------------------------------------------------------ releases

bool EntityManagerImpl::releaseEntity(PendingReleases::Node* entry) {
  if (!entry || !entry->value) return false;
  // Moving the instance out marks the entry as done but leaves it in the map for update to erase.
  // The entry is not touched after this line, because game code run by the release may change the
  // map.
  const ComRef<EntityInstance> instance(std::move(entry->value));
  setEmbodied(instance.get(), false);
  EntityInstanceImpl* impl = EntityInstanceImpl::of(instance.get());
  if (instance->isTicking()) TickManagerImpl::instance().cancel(impl->tickListener());
  impl->releaseEntityObject(false);
  return true;
}

ZyResult EntityManagerImpl::releaseAll() {
  m_pendingReleases.clear();
  m_scopesOwed.clear();
  // Repeated until no instance is live, because releasing an entity may embody another instance.
  while (!m_liveInstances.isEmpty()) {
    Utils::Vector<ComRef<EntityInstance>> taken;
    bool listed = true;
    for (LiveInstances::Node* node = m_liveInstances.first(); node && listed; node = LiveInstances::next(node))
      listed = taken.append(node->key) >= 0;
    if (!listed) {
      // Without memory for the list each goes in turn.
      const ComRef<EntityInstance> instance = m_liveInstances.first()->key;
      m_liveInstances.erase(m_liveInstances.first());
      EntityInstanceImpl::of(instance.get())->releaseEntityObject(false);
      continue;
    }
    // Emptied before the releases run, so that they do not change a list that is being walked. The
    // copies in taken keep the instances alive meanwhile.
    m_liveInstances.clear();
    for (const ComRef<EntityInstance>& instance : taken)
      EntityInstanceImpl::of(instance.get())->releaseEntityObject(false);
  }
  m_persistentInstances.clear();
  TickManagerImpl::instance().clear();
  return ZY_OK;
}

u32 EntityManagerImpl::pendingReleaseCount() const {
  u32 n = 0;
  for (PendingReleases::Node* node = m_pendingReleases.first(); node; node = PendingReleases::next(node))
    if (node->value) ++n;
  return n;
}

void EntityManagerImpl::update(double) {
  if (!m_scopesOwed.isEmpty()) {
    // From a copy: working one may owe or settle others. Without memory
    // for it they stay owed to the next update.
    Utils::Vector<OwedScope> owed;
    if (owed.copyFrom(m_scopesOwed))
      for (const OwedScope& event : owed) scopeEvent(event.scope, event.opened);
  }
  // Owed scopes and owed embodiments come before the queue, since both may add to it and so still
  // get a share of this frame.
  if (m_embodimentsOwed) requestOwedEmbodiments();
  // The count includes embodiments done since the last update. With a limit of 5 and 3 done
  // directly, up to 2 are taken from the queue here; the count then returns to 0 for the next
  // frame.
  while (!m_pendingEmbodies.isEmpty() && m_embodiedSinceUpdate < m_embodyLimit) {
    // Taken from the front one at a time: embodying may queue or drop
    // others.
    const ComRef<EntityInstance> instance = m_pendingEmbodies[0];
    m_pendingEmbodies.removeAt(0);
    ++m_embodiedSinceUpdate;
    // An instance may have been unregistered while it waited. It is passed over, though it has
    // used one of the frame's share.
    if ((EntityInstanceImpl::of(instance.get())->flags() & EntityInstanceImpl::REGISTERED) &&
        instance->embody() == ZY_E_OUTOFMEMORY) {
      // First again at the next update (in the room it just left, unless
      // the embodiment queued others there: then it owes it).
      if (!m_pendingEmbodies.insertAt(instance, 0)) {
        EntityInstanceImpl::of(instance.get())->setEmbodimentOwed(true);
        m_embodimentsOwed = true;
      }
      // Another try in the same update would meet the same shortage, so the rest of the queue
      // waits.
      break;
    }
  }
  m_embodiedSinceUpdate = 0;
  if (m_pendingReleases.isEmpty() || m_embodyLimit == 0) return;

  // The walk covers the releases queued before it; game code run by a
  // release may queue or cancel others, which it neither loses nor touches.
  Utils::Vector<Entity*> keys;
  // A release without room in the list waits for the next update's walk.
  for (PendingReleases::Node* node = m_pendingReleases.first(); node; node = PendingReleases::next(node))
    (void)keys.append(node->key);
  u32 budget = m_embodyLimit;
  u32 walked = 0;
  while (walked < keys.count() && budget > 0) {
    PendingReleases::Node* node = m_pendingReleases.find(keys[walked++]);
    // Entries already worked off cost no budget. With 5 releases and a limit of 2, the first
    // update does two, the second passes those and does two more, and the third does the last and
    // reaches the end.
    if (node && releaseEntity(node)) --budget;
  }
  if (walked < keys.count()) return;
  for (Entity* key : keys) {
    PendingReleases::Node* node = m_pendingReleases.find(key);
    // Entries are cleared only after a walk that reached the end. One with a value again was
    // queued anew during the walk and has to stay.
    if (node && !node->value) m_pendingReleases.erase(node);
  }
}

// ------------------------------------------------------------ scopes

void EntityManagerImpl::scopeEvent(const Object& object, bool opened) {
  const u32 refused = Utils::Allocator::refusedRequests();
  if (opened)
    openScope(object);
  else
    closeScope(object);
  const bool whole = !Utils::refusedSince(refused);
  u32 index = 0;
  bool listed = false;
  for (; index < m_scopesOwed.count() && !listed; ++index) listed = m_scopesOwed[index].scope == object;
  if (listed) {
    // The loop steps once more after the match: found at 2, it ends with index 3, so one step back
    // gives the entry.
    --index;
    if (whole)
      m_scopesOwed.removeAt(index);
    else
      m_scopesOwed[index].opened = opened;
    return;
  }
  if (!whole && m_scopesOwed.append(OwedScope{object, opened}) < 0)
    ZY_GAMEDEV_ERROR("entitymanager", __LINE__, "a scope %s lost its entities' changes: out of memory",
                     opened ? "opened" : "closed");
}

void EntityManagerImpl::openScope(const Object& object) {
  // The instances are collected with references first, because the work below may embody, make or
  // drop instances and so change the scope's list.
  EntityIteratorImpl* collected = new (std::nothrow) EntityIteratorImpl;
  if (!collected) return;
  // Short of memory, the instances collected so far still open (and the
  // event is worked again).
  addConceptInstances(Concept(object), kScopeRelation, collected);
  if (ByHandle::Node* node = m_instancesByScope.find(object))
    for (EntityInstance* instance : node->value)
      if (!collected->add(instance)) break;
  for (; collected->isValid(); collected->next()) {
    ComRef<EntityInstance> instance;
    collected->current(instance.out());
    EntityInstanceImpl* impl = EntityInstanceImpl::of(instance.get());
    // An instance without an entity needs one; an instance that still has its entity only needs
    // its queued release undone.
    Entity* entity = impl->entityObject();
    const bool active = impl->scopeChanged(object, true);
    if (!entity) {
      if (active) requestEmbody(instance.get());
      continue;
    }
    PendingReleases::Node* node = m_pendingReleases.find(entity);
    // An emptied entry means the release was already carried out, so there is nothing to take back
    // and no pause to end.
    if (node && node->value) {
      m_pendingReleases.erase(node);
      impl->setPaused(false);
    }
  }
  collected->Release();
}

void EntityManagerImpl::closeScope(const Object& object) {
  ByHandle::Node* node = m_instancesByScope.find(object);
  if (!node) return;
  // References to a copy of the list, since the list may change while the instances are told. A
  // copy cut short by memory is noticed by scopeEvent, which owes the closing.
  Utils::Vector<ComRef<EntityInstance>> instances;
  for (EntityInstance* instance : node->value)
    if (instances.append(ComRef<EntityInstance>(instance)) < 0) break;
  for (const ComRef<EntityInstance>& instance : instances) {
    EntityInstanceImpl* impl = EntityInstanceImpl::of(instance.get());
    // scopeChanged has to run for each instance, persistent ones included, so that its record of
    // open scopes stays right. Only one that should no longer be alive and is not persistent goes
    // on to a release.
    if (impl->scopeChanged(object, false) || instance->isPersistent()) continue;
    // Paused only with its release queued: reopening finds the one to undo.
    PendingReleases::Node* entry = m_pendingReleases.insert(impl->entityObject());
    if (!entry) continue;
    impl->setPaused(true);
    entry->value = instance;
  }
}

// ------------------------------------------------------------ test views

bool EntityManagerImpl::isPersistentListed(const EntityInstance* instance) const {
  return contains(m_persistentInstances, instance);
}

bool EntityManagerImpl::isTransientListed(const EntityInstance* instance) const {
  return contains(m_transientInstances, instance);
}

bool EntityManagerImpl::hasName(const char* name) const {
  return name && findText(m_instancesByName, name) != nullptr;
}

bool EntityManagerImpl::hasId(const OID& id) const { return m_instancesById.find(id) != nullptr; }

u32 EntityManagerImpl::moverEntryCount(const Object& mover) const {
  const ByHandle::Node* node = m_instancesByMover.find(mover);
  return node ? node->value.count() : 0;
}

u32 EntityManagerImpl::scopeEntryCount(const Object& scope) const {
  const ByHandle::Node* node = m_instancesByScope.find(scope);
  return node ? node->value.count() : 0;
}

}  // namespace Zy
