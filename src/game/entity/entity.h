// Entity instances: placed game objects of an entity type, stored as a
// knowledge-base concept with a record clip or kept at run time only, which
// the entity manager embodies with an entity object from a factory while
// one of their scopes is open.
#pragma once

#include <cstring>

#include "api/handle.h"
#include "com/com.h"
#include "game/entity/comref.h"
#include "game/entity/instanceif.h"
#include "game/entity/tickmgr.h"
#include "game/entity/treemap.h"
#include "utils/vector.h"

namespace Zy {

class Database;

// Clip content type and name prefixes of stored instances.
extern const char* const kEntityRecordType;
extern const char* const kEntityConceptPrefix;  // "ZytEntityInstance$"
extern const char* const kEntityRootConcept;    // "ZytEntityInstance"
extern const char* const kScopeRelation;        // "__zygdk_EI_scope"
extern const char* const kPlacementRelation;    // "__zygdk_EI_instance"

// Whether the names made from an instance name ("__zygdk_" + its concept's
// name, "__zygdk_EI_startpos_" + name) fit in 249 characters.
bool entityNameFits(const char* name);

class EntityInstanceImpl : public Com::ComObjectExtending<EntityInstance, EntityInstanceImpl, EntityInstance2>,
                           public TickListener {
public:
  typedef EntityInstance2::MoveMode MoveMode;

  // EMBODIMENT_OWED: asked to be embodied when the manager's queue had no
  // room for it.
  enum Flags : u8 { REGISTERED = 1, EMBODIED = 2, PAUSED = 4, EMBODIMENT_OWED = 8 };

  // A new instance; a mode other than 0 sets up its markers.
  EntityInstanceImpl(const Object& concept, const char* name, const Object& entityType, const Object& startMover,
                     const OID& uniqueId, bool transient, MoveMode mode);
  // An instance of a stored concept, to be read from its record next
  // (readRecord).
  EntityInstanceImpl(const Object& concept, const char* name);
  ~EntityInstanceImpl() override;

  // The implementation behind an instance view (every instance is one).
  static EntityInstanceImpl* of(EntityInstance* instance) { return static_cast<EntityInstanceImpl*>(instance); }
  EntityInstance* view() { return static_cast<EntityInstance2*>(this); }

  // EntityInstance
  Zy::String name() const override;
  // Whether the instance holds all of the name it was made with (a copy
  // finds no memory silently); an instance that does not is no instance.
  bool holdsName(const char* name) const {
    return !name || (m_name.text() && std::strcmp(m_name.text(), name) == 0);
  }
  // Reads the record clip into the fields, set only once everything the
  // record names has been found. A missing or damaged record leaves the
  // instance with its concept and name only. ZY_E_OUTOFMEMORY when a
  // request was refused: the instance then holds part of its record at most
  // and is let go of.
  ZyResult readRecord();
  Object mover() const override { return m_mover; }
  Object entityType() const override { return m_entityType; }
  u32 scopeCount() const override { return m_scopes.count(); }
  Object scope(u32 index) const override;
  ZyResult addScope(u32 index, const Object& scope) override;
  ZyResult removeScope(u32 index) override;
  Object concept() const override { return m_concept; }
  OID uniqueId() const override { return m_uniqueId; }
  ZyResult entity(Entity** out) const override;
  bool isPersistent() const override { return m_persistent; }
  ZyResult setPersistent(bool persistent) override;
  bool isTicking() const override { return m_ticking; }
  ZyResult setTicking(bool ticking) override;
  float tickDelay() const override { return m_tickDelay; }
  ZyResult setTickDelay(float seconds) override;
  ZyResult embody() override;
  ZyResult destroy() override;
  // EntityInstance2
  Object startMover() const override { return m_startMover; }
  MoveMode moveMode() const override { return m_moveMode; }
  ZyResult setMoveMode(MoveMode mode) override;
  s16 tickPriority() const override { return m_tickPriority; }
  ZyResult setTickPriority(s16 priority) override;

  // TickListener: hands the entity its seconds, and the time kept back
  // while paused.
  void onTick(float seconds) override;
  TickListener* tickListener() { return this; }

  // Writes the record clip into the database: 0, ZY_E_INVALIDARG without a
  // concept, ZY_E_FAIL when the clip could not be made.
  ZyResult writeRecord(const Database& database);
  // Detaches and releases the entity object (destroying: the instance
  // itself goes).
  void releaseEntityObject(bool destroying);
  // Records a scope as open or closed; answers whether the instance should
  // be alive.
  bool scopeChanged(const Object& scope, bool opened);
  void setPaused(bool paused);
  void setEmbodimentOwed(bool owed);
  void setEntity(Entity* entity);

  Object startPosition() const { return m_startPosition; }
  Object region() const { return m_region; }
  const Utils::Vector<Object>& scopes() const { return m_scopes; }
  u8 flags() const { return m_flags; }
  // Test view: the open scopes the instance is known to lie in.
  u32 activeScopeCount() const { return m_activeScopes.count(); }
  bool isTransient() const { return m_transient; }
  // With a reference, or null.
  EntityFactory* factory() const { return m_factory.share(); }
  void setFactory(EntityFactory* factory) { m_factory.set(factory); }
  // The entity without a reference, or null.
  Entity* entityObject() const { return m_entity.get(); }

  // Intersection pair counts, per other instance and pair of tags.
  // 1 for the first begin or the last end of a pair.
  u32 trackIntersection(bool begin, u32 ownTag, EntityInstanceImpl* other, u32 otherTag);
  void forgetIntersectionsWith(EntityInstanceImpl* other);
  void forgetIntersectionsWithTag(EntityInstanceImpl* other, u32 otherTag);
  // Ends every intersection of the instance's bodies, or of those under a
  // tag, telling the entities of both sides.
  void endAllIntersections();
  void endIntersectionsOfTag(u32 tag);
  // The body pairs counted now for (ownTag, other, otherTag); 0 when none.
  u32 intersectionCount(u32 ownTag, const EntityInstanceImpl* other, u32 otherTag) const;
  bool hasIntersectionsWith(const EntityInstanceImpl* other) const;

private:
  struct PairCount {
    u32 ownTag;
    u32 otherTag;
    u32 count;
    bool operator==(const PairCount& o) const {
      return ownTag == o.ownTag && otherTag == o.otherTag && count == o.count;
    }
  };
  struct EndNote {
    u32 ownTag;
    ComRef<EntityInstance> other;
    u32 otherTag;
    bool operator==(const EndNote& o) const {
      return ownTag == o.ownTag && other == o.other && otherTag == o.otherTag;
    }
  };
  typedef TreeMap<EntityInstanceImpl*, Utils::Vector<PairCount>> Intersections;

  // The record clip, or a null clip.
  Object recordClip() const;
  // Hands the tick settings given to the manager while embodied.
  ZyResult rescheduleTicks(bool ticking, s16 priority, float delay);
  // The record clip when it may be written into (it exists, was not found
  // damaged and fits), with the type name's length; else a null clip.
  Object writableRecord(u32* nameLength) const;
  // Writes bytes into the record clip when the concept and clip exist.
  void patchRecord(u32 offset, const void* bytes, u32 size) const;
  // Rewrites the ids of entries first..last (inclusive) behind the type
  // name; a record that does not fit its clip is left alone.
  void rewriteScopeIds(u32 first, u32 last, u32 newCount, bool writeCount) const;
  void applyMoveMode(u32 mode);
  void createStartPosition(const char* name);
  void makeOwnGroup();
  void destroyOwnGroup();
  // An own group's embodiment undone: the group out of the zone, the
  // residency advices taken back.
  void returnOwnGroup();
  void deliverEnds(Utils::Vector<EndNote>& notes);
  // Tells both sides of one end (the instance held by the caller).
  void deliverEnd(const EndNote& note);
  void endIntersectionsInTurn();
  void endIntersectionsOfTagInTurn(u32 tag);
  void forgetTagWith(EntityInstanceImpl* other, u32 tag);

  Object m_concept;
  Zy::String m_name;
  Object m_mover;
  Object m_startMover;
  Object m_entityType;
  OID m_uniqueId;
  ComRef<Entity> m_entity;
  bool m_persistent;
  ComRef<EntityFactory> m_factory;
  bool m_ticking;
  float m_tickDelay;
  s16 m_tickPriority;
  Utils::Vector<Object> m_activeScopes;
  Utils::Vector<Object> m_scopes;
  Object m_startPosition;
  Object m_region;
  Utils::Vector<Object> m_advisedAssets;
  u8 m_flags;
  bool m_transient;
  MoveMode m_moveMode;
  Intersections m_intersections;
  float m_savedTime;
  // The record clip was there but damaged when read: it is neither
  // believed nor written into.
  bool m_recordDamaged;
};

}  // namespace Zy
