// The schema of entity types: schemas, entity-type definitions with their
// six inherited properties, and the base of the schema text writer.
#pragma once

#include "api/apiconcept.h"
#include "game/entity/comref.h"
#include "game/entity/instanceif.h"
#include "game/entity/treemap.h"
#include "game/machine/machcom.h"
#include "game/schema/objref.h"
#include "game/schema/schemaif.h"
#include "utils/vector.h"

namespace Zy {

class SchemaImpl;
class SchemaEntityImpl;
class SchemaPlacementBase;

typedef ComRef<SchemaEntityImpl> EntityRef;
typedef Utils::Vector<EntityRef> EntityList;
typedef TreeMap<const SchemaEntityImpl*, bool> EntitySet;

// The labels of the knowledge-base mirror.
namespace SchemaLabel {
constexpr const char* kEntityType = "__zygd_EntityType";
constexpr const char* kAbstractEntityType = "__zygd_AbstractEntityType";
constexpr const char* kMoving = "__zygd_MovingEntityType";
constexpr const char* kMoveMode = "__zygd_MoveModeEntityType";
constexpr const char* kPersistent = "__zygd_PersistentEntityType";
constexpr const char* kTicking = "__zygd_TickingEntityType";
constexpr const char* kTickDelay = "__zygd_TickDelayEntityType";
constexpr const char* kTickPriority = "__zygd_TickPriorityEntityType";
constexpr const char* kPreloadAsset = "__zygd_PreloadAsset";
constexpr const char* kLoadAsset = "__zygd_LoadAsset";
constexpr const char* kPreloadEntityDef = "__zygd_PreloadEntityDef";
constexpr const char* kLoadEntityDef = "__zygd_LoadEntityDef";
// The type concept of a definition is this followed by its name.
constexpr const char* kTypePrefix = "__zygd_ET_";
}  // namespace SchemaLabel

// The six properties a definition sets itself or inherits.
enum SchemaProperty : u32 {
  PROPERTY_CAN_MOVE = 0,
  PROPERTY_MOVE_MODE = 1,
  PROPERTY_PERSISTENT = 2,
  PROPERTY_TICKING = 3,
  PROPERTY_TICK_DELAY = 4,
  PROPERTY_TICK_PRIORITY = 5,
  PROPERTY_COUNT = 6,
};

// The two asset lists of a definition.
enum SchemaAssetList : u32 { ASSETS_LIFETIME = 0, ASSETS_LOAD = 1 };

// Property values are kept as words: the tick delay by its bits.
u32 floatBits(float f);
float bitsFloat(u32 bits);

// The relation under which the mirror keeps a property.
const char* propertyRelationLabel(SchemaProperty property);
// "__zygd_ET_" followed by the name.
Utils::String entityTypeLabelOf(const char* name);
// The object's handle as a concept handle (values included).
Concept conceptOf(const Object& object);
// The concept of the label in any scope, else a new one in the database
// (is-a the parent when given); a null concept, ZY_E_CREATE_FAILED raised,
// when neither can be had.
Concept findOrCreateConcept(const char* label, const Concept& parent, const Database& database);

// One walk over the extends graph for one property: the first definition
// met depth first, parents in the order they were added, that sets the
// property gives the value.
template <class T>
class TreeOp {
public:
  virtual ~TreeOp() {}
  // True, with the value, when the definition sets the property itself.
  virtual bool localValue(const SchemaEntityImpl* definition, T* out) const = 0;
  virtual T defaultValue() const = 0;

  T effectiveValue(const SchemaEntityImpl* definition) const;

private:
  bool find(const SchemaEntityImpl* definition, T* out) const;
};

class SchemaEntityImpl : public ComChain<SchemaEntityImpl, SchemaEntityDefEd2, Also<SchemaEntityDefEd>> {
public:
  SchemaEntityImpl();
  ~SchemaEntityImpl() override;

  // The implementation behind a view, or null for another class.
  static SchemaEntityImpl* from(Com::Unknown* definition);

  Utils::String name() override { return m_name; }
  Object entityType() override;
  u32 parentCount() override { return m_parents.count(); }
  ZyResult parent(u32 index, SchemaEntityDefEd** out) override;
  bool isConcrete() override { return !m_abstract; }
  ZyResult placement(bool inherit, SchemaPlacementEd** out) override;
  bool isResolved() override { return m_resolved; }
  bool resolve() override;
  ZyResult setName(const char* text) override;
  ZyResult parent2(u32 index, SchemaEntityDefEd2** out) override;
  ZyResult removeParent(u32 index) override;
  ZyResult addParent(SchemaEntityDefEd2* parent) override;
  bool inheritsFrom(SchemaEntityDefEd2* definition, bool directOnly) override;
  bool dependsOn(SchemaEntityDefEd2* definition, bool directOnly) override;
  bool isAbstract() override { return m_abstract; }
  void setAbstract(bool abstract) override;

  bool hasCanMove() override { return m_has[PROPERTY_CAN_MOVE]; }
  void clearCanMove() override;
  bool canMove() override;
  void setCanMove(bool on) override;
  bool hasPersistent() override { return m_has[PROPERTY_PERSISTENT]; }
  void clearPersistent() override;
  bool isPersistent() override;
  void setPersistent(bool on) override;
  bool hasTicking() override { return m_has[PROPERTY_TICKING]; }
  void clearTicking() override;
  bool isTicking() override;
  void setTicking(bool on) override;
  bool hasTickDelay() override { return m_has[PROPERTY_TICK_DELAY]; }
  void clearTickDelay() override;
  float tickDelay() override;
  void setTickDelay(float seconds) override;
  bool hasTickPriority() override { return m_has[PROPERTY_TICK_PRIORITY]; }
  void clearTickPriority() override;
  s16 tickPriority() override;
  void setTickPriority(s16 priority) override;

  // The move mode: no interface reaches it.
  bool hasMoveMode() const { return m_has[PROPERTY_MOVE_MODE]; }
  EntityInstance2::MoveMode moveMode();
  void clearMoveMode();
  void setMoveMode(EntityInstance2::MoveMode mode);

  ZyResult placement2(bool inherit, SchemaPlacementEd2** out) override;
  ZyResult setPlacement(SchemaPlacementEd2* placement) override;

  u32 lifetimeAssetCount() override { return m_assets[ASSETS_LIFETIME].count(); }
  ZyResult lifetimeAsset(u32 index, Object* out) override { return asset(ASSETS_LIFETIME, index, out); }
  ZyResult removeLifetimeAsset(u32 index) override { return removeAsset(ASSETS_LIFETIME, index); }
  ZyResult addLifetimeAsset(const Object& object) override { return addAsset(ASSETS_LIFETIME, object); }
  u32 loadAssetCount() override { return m_assets[ASSETS_LOAD].count(); }
  ZyResult loadAsset(u32 index, Object* out) override { return asset(ASSETS_LOAD, index, out); }
  ZyResult removeLoadAsset(u32 index) override { return removeAsset(ASSETS_LOAD, index); }
  ZyResult addLoadAsset(const Object& object) override { return addAsset(ASSETS_LOAD, object); }
  u32 lifetimeEntityCount() override { return m_entities[ASSETS_LIFETIME].count(); }
  ZyResult lifetimeEntity(u32 index, SchemaEntityDefEd2** out) override;
  ZyResult removeLifetimeEntity(u32 index) override { return removeAssetEntity(ASSETS_LIFETIME, index); }
  ZyResult addLifetimeEntity(SchemaEntityDefEd2* definition) override;
  u32 loadEntityCount() override { return m_entities[ASSETS_LOAD].count(); }
  ZyResult loadEntity(u32 index, SchemaEntityDefEd2** out) override;
  ZyResult removeLoadEntity(u32 index) override { return removeAssetEntity(ASSETS_LOAD, index); }
  ZyResult addLoadEntity(SchemaEntityDefEd2* definition) override;
  u32 instanceDefCount() override { return m_instances.count(); }
  ZyResult instanceDef(u32 index, SchemaInstanceDefEd** out) override;
  ZyResult removeInstanceDef(u32 index) override;
  ZyResult addInstanceDef(SchemaInstanceDefEd* instance) override;
  ZyResult write(Net::WriteStream* stream, u32 options, Com::Unknown* context) override;

  // Appends a copy of the reference unless an equal one is listed.
  ZyResult addLifetimeAssetRef(const ObjRef<Object>& reference) { return addAssetRef(ASSETS_LIFETIME, reference); }
  ZyResult addLoadAssetRef(const ObjRef<Object>& reference) { return addAssetRef(ASSETS_LOAD, reference); }

  // Read access for the walks, the writer and the mirror.
  bool localValue(SchemaProperty property, u32* out) const;
  const EntityList& parents() const { return m_parents; }
  const EntityList& assetEntities(SchemaAssetList list) const { return m_entities[list]; }
  const Utils::Vector<ObjRef<Object>>& assetRefs(SchemaAssetList list) const { return m_assets[list]; }
  const Utils::Vector<ComRef<SchemaInstanceDefEd>>& instances() const { return m_instances; }
  SchemaPlacementEd2* ownPlacement() const { return m_placement.get(); }
  const Utils::String& nameRef() const { return m_name; }

  // Every definition this one extends or lists, each after what it depends
  // on (recursive unless directOnly), each once, appended to out; without
  // memory ZY_E_OUTOFMEMORY and out as it was.
  ZyResult collectDependencies(EntityList& out, bool directOnly);

  // The knowledge-base mirror.
  SchemaImpl* owner() const { return m_owner; }
  // Forgets the schema without touching the mirror (the schema goes).
  void dropOwner(SchemaImpl* schema) {
    if (m_owner == schema) m_owner = nullptr;
  }
  // Joins or leaves a schema, mirrored or unmirrored as its schema
  // synchronises.
  void setOwner(SchemaImpl* schema);
  // The type concept, found or made in the owner's mirror database.
  Object typeConcept();
  bool isMirrorWritable();
  ZyResult mirror();
  ZyResult unmirror();

private:
  ZyResult asset(SchemaAssetList list, u32 index, Object* out);
  ZyResult removeAsset(SchemaAssetList list, u32 index);
  ZyResult addAsset(SchemaAssetList list, const Object& object);
  ZyResult addAssetRef(SchemaAssetList list, const ObjRef<Object>& reference);
  ZyResult assetEntity(SchemaAssetList list, u32 index, SchemaEntityDefEd2** out);
  ZyResult removeAssetEntity(SchemaAssetList list, u32 index);
  // Adds to the parents or to an asset list's definitions.
  ZyResult addLink(EntityList& list, SchemaEntityDefEd2* definition, bool isParent, SchemaAssetList assets);
  void setProperty(SchemaProperty property, bool has, u32 value);
  bool collectInto(EntityList& out, EntitySet& seen, bool directOnly) const;
  bool reaches(const SchemaEntityImpl* target, bool directOnly, EntitySet& seen) const;
  bool synchronising() const;

  // The mirror's single updates; each answers ZY_E_CREATE_FAILED when the
  // mirror cannot be written.
  // The property's fact as the property stands (set: has-flag), or gone.
  ZyResult mirrorProperty(SchemaProperty property, bool set);
  ZyResult mirrorAbstract(bool abstract);
  ZyResult mirrorParent(SchemaEntityImpl* parent, bool add);
  ZyResult mirrorAssetEntity(SchemaAssetList list, SchemaEntityImpl* entity, bool add);
  ZyResult mirrorAssetRef(SchemaAssetList list, const ObjRefBase& reference, bool add);
  ZyResult mirrorFact(const char* relationLabel, const Object& value, bool add);
  ZyResult mirrorIsA(const Object& parent, bool add);
  Database mirrorDatabase() const;

  Utils::String m_name;
  EntityList m_parents;
  EntityList m_entities[2];
  Utils::Vector<ObjRef<Object>> m_assets[2];
  Utils::Vector<ComRef<SchemaInstanceDefEd>> m_instances;
  ComRef<SchemaPlacementEd2> m_placement;
  bool m_abstract;
  bool m_has[PROPERTY_COUNT];
  // canMove, move mode, persistent, ticking, the tick delay's bits and the
  // tick priority's bits, by property.
  u32 m_value[PROPERTY_COUNT];
  SchemaImpl* m_owner;
  Object m_typeConcept;
  bool m_resolved;
};

class SchemaImpl : public ComChain<SchemaImpl, SchemaEd2, Also<SchemaEd>> {
public:
  SchemaImpl();
  ~SchemaImpl() override;

  u32 entityCount() override { return m_entities.count(); }
  ZyResult entity(u32 index, SchemaEntityDefEd** out) override;
  ZyResult synchronise(const Database& database) override { return setDatabase(true, database); }
  ZyResult entity2(u32 index, SchemaEntityDefEd2** out) override;
  ZyResult removeEntity(u32 index) override;
  ZyResult addEntity(SchemaEntityDefEd2* definition) override;
  ZyResult write(Net::WriteStream* stream, u32 options, Com::Unknown* context) override;
  ZyResult read(Net::ReadStream* stream, u32 mode, Com::Unknown* context) override;
  ZyResult setDatabase(bool synchronise, const Database& database) override;
  bool isSynchronising() override { return m_synchronising; }
  Database database() override { return m_database; }

  // The implementation behind a view, or null for another class.
  static SchemaImpl* from(Com::Unknown* schema) { return schema ? dynamic_cast<SchemaImpl*>(schema) : nullptr; }
  // The first definition of exactly that name (counted), or null.
  EntityRef findEntity(const Utils::String& name) const;

private:
  EntityList m_entities;
  bool m_synchronising;
  Database m_database;
};

// Writes definitions each after what it depends on, each once.
class SchemaWriter {
public:
  enum Options : u32 {
    WRITE_PARENTS_FIRST = 0x01,
    WRITE_ASSETS = 0x02,
    WRITE_INSTANCES = 0x04,
    WRITE_PLACEMENT = 0x08,
    WRITE_ASSET_ENTITIES_FIRST = 0x10,
  };

  SchemaWriter(u32 options, Com::Unknown* context);
  virtual ~SchemaWriter();

  // Every definition of the schema; the last failure, else 0.
  virtual ZyResult writeSchema(SchemaEd* schema);
  virtual ZyResult writeEntityDef(SchemaEntityDefEd2* definition) = 0;

  ZyResult writeWithDependencies(SchemaEntityDefEd2* definition);
  u32 options() const { return m_options; }

private:
  SchemaWriter(const SchemaWriter&) = delete;
  SchemaWriter& operator=(const SchemaWriter&) = delete;

  u32 m_options;
  ComRef<Com::Unknown> m_context;
  Utils::Vector<ComRef<SchemaEntityDefEd2>> m_written;
  // The written ones by address, and those whose dependencies are being
  // written (definitions of another implementation might name each other
  // in a circle, which ends there).
  TreeMap<const SchemaEntityDefEd2*, bool> m_writtenSet;
  TreeMap<const SchemaEntityDefEd2*, bool> m_inProgress;
};

// The walk classes of the six properties.
class CanMoveTreeOp : public TreeOp<bool> {
public:
  bool localValue(const SchemaEntityImpl* d, bool* out) const override;
  bool defaultValue() const override { return false; }
};
class MoveModeTreeOp : public TreeOp<EntityInstance2::MoveMode> {
public:
  bool localValue(const SchemaEntityImpl* d, EntityInstance2::MoveMode* out) const override;
  EntityInstance2::MoveMode defaultValue() const override { return EntityInstance2::MOVE_OWN_GROUP; }
};
class PersistentTreeOp : public TreeOp<bool> {
public:
  bool localValue(const SchemaEntityImpl* d, bool* out) const override;
  bool defaultValue() const override { return false; }
};
class TickingTreeOp : public TreeOp<bool> {
public:
  bool localValue(const SchemaEntityImpl* d, bool* out) const override;
  bool defaultValue() const override { return true; }
};
class TickDelayTreeOp : public TreeOp<float> {
public:
  bool localValue(const SchemaEntityImpl* d, float* out) const override;
  float defaultValue() const override { return 1.0f; }
};
class TickPriorityTreeOp : public TreeOp<s16> {
public:
  bool localValue(const SchemaEntityImpl* d, s16* out) const override;
  s16 defaultValue() const override { return 0; }
};

template <class T>
T TreeOp<T>::effectiveValue(const SchemaEntityImpl* definition) const {
  T value;
  if (localValue(definition, &value)) return value;
  for (const EntityRef& p : definition->parents()) {
    // Held for the length of its visit.
    const EntityRef held(p);
    if (find(held.get(), &value)) return value;
  }
  return defaultValue();
}

template <class T>
bool TreeOp<T>::find(const SchemaEntityImpl* definition, T* out) const {
  if (localValue(definition, out)) return true;
  for (const EntityRef& p : definition->parents()) {
    const EntityRef held(p);
    if (find(held.get(), out)) return true;
  }
  return false;
}

}  // namespace Zy
