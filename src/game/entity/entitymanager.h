// The entity manager: keeps the game's entity instances, finds them by name,
// id, entity object, mover and scope, asks the registered factories for
// entity objects, and embodies and releases instances as their scopes open
// and close, a limited number per frame.
#pragma once

#include "api/handle.h"
#include "app/reactors.h"
#include "com/com.h"
#include "game/entity/applink.h"
#include "game/entity/comref.h"
#include "game/entity/entity.h"
#include "game/entity/treemap.h"
#include "kernel/store/oid.h"
#include "utils/vector.h"

namespace Zy {

class Application;
class Database;

// A handle of the application object that goes with its last copy (the
// application's own instance handle stays for the program's life).
Application applicationHandle();

class EntityIterator : public Com::Unknown {
public:
  // {C6C398B5-FF58-45B1-A9A4-B1396F8DD710}
  static constexpr Com::Guid IID = {0xC6C398B5, 0xFF58, 0x45B1, {0xA9, 0xA4, 0xB1, 0x39, 0x6F, 0x8D, 0xD7, 0x10}};

  // The instance at the position with a reference; null past the end.
  virtual ZyResult current(EntityInstance** out) = 0;
  virtual ZyResult next() = 0;
  virtual bool isValid() const = 0;

protected:
  ~EntityIterator() {}
};

class EntityManager : public Com::Unknown {
public:
  // {8DA08E2B-C989-40D6-A5EC-AA7EEB1E2114}
  static constexpr Com::Guid IID = {0x8DA08E2B, 0xC989, 0x40D6, {0xA5, 0xEC, 0xAA, 0x7E, 0xEB, 0x1E, 0x21, 0x14}};

  // Most embodiments between two updates, and most releases per update;
  // 0 stops both.
  virtual u32 embodyLimit() const = 0;
  virtual ZyResult setEmbodyLimit(u32 limit) = 0;
  // Factories are asked in registration order; one may be registered twice.
  virtual ZyResult registerEntityFactory(EntityFactory* factory) = 0;
  virtual ZyResult unregisterEntityFactory(EntityFactory* factory) = 0;
  // The number of embodied instances.
  virtual u32 instanceCount() const = 0;
  // Iterators are snapshots handed out with a reference.
  virtual ZyResult createIterator(EntityIterator** out) = 0;
  virtual ZyResult createStoredIterator(EntityIterator** out) = 0;
  virtual ZyResult findInstance(const char* name, EntityInstance** out) = 0;
  virtual ZyResult findInstanceById(const OID& id, EntityInstance** out) = 0;
  // The stored instances placed under the object, and those it moves.
  virtual ZyResult createRelatedIterator(const Object& object, EntityIterator** out) = 0;
  virtual ZyResult findInstanceByEntity(Entity* entity, EntityInstance** out) = 0;

protected:
  ~EntityManager() {}
};

class EntityManager2 : public EntityManager {
public:
  // {754ED563-E521-4F42-A6E6-286B18FD28CD}
  static constexpr Com::Guid IID = {0x754ED563, 0xE521, 0x4F42, {0xA6, 0xE6, 0x28, 0x6B, 0x18, 0xFD, 0x28, 0xCD}};

  // No concept and no record; a named one stays alive until removed.
  virtual ZyResult createTransientInstance(const char* name, const Object& startMover, const Object& entityType,
                                           const Database& database, EntityInstance** out) = 0;
  virtual ZyResult releaseAll() = 0;
  // A stored instance when named, else one with a run-time id.
  virtual ZyResult createInstance(const char* name, const Object& startMover, const Object& entityType,
                                  EntityInstance2::MoveMode mode, const Database& database,
                                  EntityInstance** out) = 0;
  // ZY_E_FAIL and null when the group moves no instance.
  virtual ZyResult createMoverIterator(const Object& group, EntityIterator** out) = 0;

protected:
  ~EntityManager2() {}
};

// What the instances ask of their manager.
class ZytEntityManager : public EntityManager2 {
public:
  // {42DA706A-8681-4331-AC6F-D4DAB4D8F23F}
  static constexpr Com::Guid IID = {0x42DA706A, 0x8681, 0x4331, {0xAC, 0x6F, 0xD4, 0xDA, 0xB4, 0xD8, 0xF2, 0x3F}};

  // Asks the factories in order; outFactory receives the one that
  // delivered (or the last asked) with a reference.
  virtual ZyResult createEntity(const Object& entityType, Entity** outEntity, EntityFactory** outFactory) = 0;
  virtual ZyResult instanceOfEntity(Entity* entity, EntityInstance** out) = 0;
  virtual ZyResult cancelPendingRelease(Entity* entity) = 0;
  virtual ZyResult removeInstance(EntityInstance* instance, bool dropTransient) = 0;
  // False (not listed) when out of memory.
  virtual bool setEmbodied(EntityInstance* instance, bool embodied) = 0;
  // False (not listed) when out of memory.
  virtual bool setPersistent(EntityInstance* instance, bool persistent) = 0;
  // ZY_E_OUTOFMEMORY leaves the instance's ticking as it was.
  virtual ZyResult setTicking(EntityInstance* instance, bool on, s16 priority, float delay) = 0;
  virtual ZyResult unregisterInstance(EntityInstance* instance, const char* name, const Object& mover, const OID& id,
                                      const Object& startPosition, const Object& region,
                                      const Utils::Vector<Object>& scopes) = 0;
  // False (nothing listed) when out of memory.
  virtual bool addToScope(const Object& scope, EntityInstance* instance) = 0;
  virtual void removeFromScope(const Object& scope, EntityInstance* instance) = 0;
  virtual void requestEmbody(EntityInstance* instance) = 0;

protected:
  ~ZytEntityManager() {}
};

// {19320585-D662-43FF-A6D5-304F4311E6B3}
constexpr Com::Guid CLSID_EntityManagerImpl = {0x19320585, 0xD662, 0x43FF, {0xA6, 0xD5, 0x30, 0x4F, 0x43, 0x11, 0xE6, 0xB3}};

class EntityIteratorImpl : public Com::ComObject<EntityIterator, EntityIteratorImpl> {
public:
  EntityIteratorImpl() : m_position(0) {}
  ZyResult current(EntityInstance** out) override;
  ZyResult next() override;
  bool isValid() const override { return m_position < m_instances.count(); }
  // Appends unless null or present; false when out of memory.
  bool add(EntityInstance* instance);
  u32 count() const { return m_instances.count(); }

private:
  Utils::Vector<ComRef<EntityInstance>> m_instances;
  u32 m_position;
};

// Handles ordered by their SID word; ids by OID comparison.
struct HandleOrder {
  static int compare(const Object& a, const Object& b) { return a.sid() < b.sid() ? -1 : (b.sid() < a.sid() ? 1 : 0); }
};
struct OidOrder {
  static int compare(const OID& a, const OID& b) { return OID::compare(a, b); }
};
struct InstanceRefOrder {
  static int compare(const ComRef<EntityInstance>& a, const ComRef<EntityInstance>& b) {
    return a.get() < b.get() ? -1 : (b.get() < a.get() ? 1 : 0);
  }
};

// One view answers the three manager interfaces.
class EntityManagerImpl : public ZytEntityManager,
                          public ScopeListener,
                          public ApplicationListener,
                          public Com::ComObjectBase {
public:
  EntityManagerImpl();
  // Whether the manager hears scopes and frames (the factory hands out
  // whole managers only).
  bool madeWhole() const { return m_hearsFrames; }
  ~EntityManagerImpl() override;

  ZyResult QueryInterface(const Com::Guid& iid, void** out) override;
  u32 AddRef() override { return addRefCore(); }
  u32 Release() override { return releaseCore(); }

  // The manager while it lives, without a reference; null before the first
  // request and after its factory let it go.
  static EntityManagerImpl* existing();
  // Drops the manager; the next request makes a new one (tests).
  static void resetForTests();

  u32 embodyLimit() const override { return m_embodyLimit; }
  ZyResult setEmbodyLimit(u32 limit) override;
  ZyResult registerEntityFactory(EntityFactory* factory) override;
  ZyResult unregisterEntityFactory(EntityFactory* factory) override;
  u32 instanceCount() const override { return m_liveInstances.count(); }
  ZyResult createIterator(EntityIterator** out) override;
  ZyResult createStoredIterator(EntityIterator** out) override;
  ZyResult findInstance(const char* name, EntityInstance** out) override;
  ZyResult findInstanceById(const OID& id, EntityInstance** out) override;
  ZyResult createRelatedIterator(const Object& object, EntityIterator** out) override;
  ZyResult findInstanceByEntity(Entity* entity, EntityInstance** out) override;

  ZyResult createTransientInstance(const char* name, const Object& startMover, const Object& entityType,
                                   const Database& database, EntityInstance** out) override;
  ZyResult releaseAll() override;
  ZyResult createInstance(const char* name, const Object& startMover, const Object& entityType,
                          EntityInstance2::MoveMode mode, const Database& database, EntityInstance** out) override;
  ZyResult createMoverIterator(const Object& group, EntityIterator** out) override;

  ZyResult createEntity(const Object& entityType, Entity** outEntity, EntityFactory** outFactory) override;
  ZyResult instanceOfEntity(Entity* entity, EntityInstance** out) override;
  ZyResult cancelPendingRelease(Entity* entity) override;
  ZyResult removeInstance(EntityInstance* instance, bool dropTransient) override;
  bool setEmbodied(EntityInstance* instance, bool embodied) override;
  bool setPersistent(EntityInstance* instance, bool persistent) override;
  ZyResult setTicking(EntityInstance* instance, bool on, s16 priority, float delay) override;
  ZyResult unregisterInstance(EntityInstance* instance, const char* name, const Object& mover, const OID& id,
                              const Object& startPosition, const Object& region,
                              const Utils::Vector<Object>& scopes) override;
  bool addToScope(const Object& scope, EntityInstance* instance) override;
  void removeFromScope(const Object& scope, EntityInstance* instance) override;
  void requestEmbody(EntityInstance* instance) override;

  // Scope listener: an object came into an active scope, or left it. An
  // event that lacked memory is worked again by the next update.
  void scopeOpened(const Object& object) { scopeEvent(object, true); }
  void scopeClosed(const Object& object) { scopeEvent(object, false); }
  void scopeOpened(const ScopeReactor&, const Object& object) override { scopeOpened(object); }
  void scopeClosed(const ScopeReactor&, const Object& object) override { scopeClosed(object); }

  // Application listener: works off the queued embodiments and releases.
  void update(double seconds) override;
  void closeRequested() override {}

  // Test views.
  u32 pendingEmbodyCount() const { return m_pendingEmbodies.count(); }
  // The registered factories in the order they are asked.
  u32 factoryCount() const { return m_factories.count(); }
  EntityFactory* factoryAt(u32 index) const { return index < m_factories.count() ? m_factories[index].get() : nullptr; }
  // Entries of the release map that still hold an instance.
  u32 pendingReleaseCount() const;
  bool isPersistentListed(const EntityInstance* instance) const;
  bool isTransientListed(const EntityInstance* instance) const;
  // Instances the maps by name, id, mover and scope hold for the key.
  bool hasName(const char* name) const;
  bool hasId(const OID& id) const;
  u32 moverEntryCount(const Object& mover) const;
  u32 scopeEntryCount(const Object& scope) const;

private:
  typedef Utils::Vector<EntityInstance*> InstanceList;
  typedef TreeMap<Entity*, ComRef<EntityInstance>> PendingReleases;
  typedef TreeMap<Utils::String, EntityInstance*, StringOrder> ByName;
  typedef TreeMap<Object, InstanceList, HandleOrder> ByHandle;
  typedef TreeMap<OID, EntityInstance*, OidOrder> ById;
  typedef TreeMap<ComRef<EntityInstance>, ComRef<Entity>, InstanceRefOrder> LiveInstances;

  ZyResult createInstanceCore(const char* name, const Object& startMover, const Object& entityType, bool transient,
                              EntityInstance2::MoveMode mode, const Database& database, EntityInstance** out);
  // Lists the instance under its name, mover, id and scopes; false (none
  // of them kept) when out of memory.
  bool registerInstance(EntityInstanceImpl* instance, const char* name, const Object& mover, const OID& id,
                        const Object& startPosition, const Object& region, bool transient);
  ZyResult instanceFromConcept(const Object& concept, EntityInstance** out, bool checkName);
  // Works off one pending release; false when the entry held none.
  bool releaseEntity(PendingReleases::Node* entry);
  // Adds instanceFromConcept of every value of (concept, relation); false
  // when out of memory.
  bool addConceptInstances(const Object& concept, const char* relation, EntityIteratorImpl* iterator);
  LiveInstances::Node* liveNode(EntityInstance* instance) const;
  void scopeEvent(const Object& object, bool opened);
  // Asks again for the embodiments the queue had no room for (marked on
  // their instances); stops when one is owed again.
  void requestOwedEmbodiments();
  void openScope(const Object& object);
  void closeScope(const Object& object);
  static void removeFrom(Utils::Vector<ComRef<EntityInstance>>& list, EntityInstance* instance);
  static bool contains(const Utils::Vector<ComRef<EntityInstance>>& list, const EntityInstance* instance);

  Utils::Vector<ComRef<EntityFactory>> m_factories;
  PendingReleases m_pendingReleases;
  Utils::Vector<ComRef<EntityInstance>> m_pendingEmbodies;
  // Scope events that lacked memory, the last of each scope.
  struct OwedScope {
    Object scope;
    bool opened;
  };
  Utils::Vector<OwedScope> m_scopesOwed;
  Utils::Vector<ComRef<EntityInstance>> m_persistentInstances;
  Utils::Vector<ComRef<EntityInstance>> m_transientInstances;
  ByName m_instancesByName;
  ByHandle m_instancesByMover;
  ById m_instancesById;
  ByHandle m_instancesByScope;
  LiveInstances m_liveInstances;
  u32 m_embodyLimit;
  u32 m_embodiedSinceUpdate;
  // What the construction could set up: the scope reactor heard, added to
  // the application, the frames heard.
  bool m_hearsScopes = false;
  bool m_reactorAdded = false;
  bool m_hearsFrames = false;
  // Some instance is marked as owed an embodiment.
  bool m_embodimentsOwed = false;
  // Hears the scope events of every object.
  ScopeReactor m_scopeReactor;
};

}  // namespace Zy
