/*
 * Implements entity definitions, the schemas that list them and the order in which a schema's
 * definitions are written. A definition links to others as parents or as lifetime and load
 * entities; addLink refuses circles, and the recursive walks rely on that to end. Properties are
 * stored as 32-bit values with a flag telling whether they are set locally. While the owning
 * schema synchronises, changes to links, assets and properties are also passed to the mirror
 * functions. An added item that is unresolved clears m_resolved, and resolve() then goes through
 * everything again.
 */
#include "game/schema/schema.h"

#include <cstring>

#include "game/schema/schemaplace.h"
#include "game/schema/schemareader.h"
#include "game/schema/schemawriter.h"
#include "game/script/variant.h"

namespace Zy {

namespace {

// The value a property has where nothing sets it.
u32 defaultValue(SchemaProperty property) {
  switch (property) {
    case PROPERTY_MOVE_MODE: return EntityInstance2::MOVE_OWN_GROUP;
    case PROPERTY_TICKING: return 1;
    // Properties share one u32 slot type, so a float is kept as its bit pattern: 1.0f is stored as
    // 0x3F800000, not as the integer 1.
    case PROPERTY_TICK_DELAY: return floatBits(1.0f);
    default: return 0;
  }
}

// A counted entry of the list through the view I.
template <class I, class T>
ZyResult entryAt(const Utils::Vector<ComRef<T>>& list, u32 index, I** out) {
  if (index >= list.count()) return ZY_E_INVALIDARG;
  shareOut<I>(list[index].get(), out);
  return ZY_OK;
}

template <class T>
bool contains(const Utils::Vector<T>& list, const T& item) {
  for (const T& entry : list) {
    if (entry == item) return true;
  }
  return false;
}

}  // namespace

u32 floatBits(float f) {
  u32 bits;
  // memcpy copies the bits without a numeric conversion and without breaking the aliasing rules,
  // as a pointer cast would.
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

float bitsFloat(u32 bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// ----------------------------------------------------------------- walks

bool CanMoveTreeOp::localValue(const SchemaEntityImpl* d, bool* out) const {
  u32 v;
  // False means that the definition itself sets nothing; out is then left untouched. The other
  // localValue functions below keep the same rule.
  if (!d->localValue(PROPERTY_CAN_MOVE, &v)) return false;
  *out = v != 0;
  return true;
}

bool MoveModeTreeOp::localValue(const SchemaEntityImpl* d, EntityInstance2::MoveMode* out) const {
  u32 v;
  if (!d->localValue(PROPERTY_MOVE_MODE, &v)) return false;
  *out = static_cast<EntityInstance2::MoveMode>(v);
  return true;
}

bool PersistentTreeOp::localValue(const SchemaEntityImpl* d, bool* out) const {
  u32 v;
  if (!d->localValue(PROPERTY_PERSISTENT, &v)) return false;
  *out = v != 0;
  return true;
}

bool TickingTreeOp::localValue(const SchemaEntityImpl* d, bool* out) const {
  u32 v;
  if (!d->localValue(PROPERTY_TICKING, &v)) return false;
  *out = v != 0;
  return true;
}

bool TickDelayTreeOp::localValue(const SchemaEntityImpl* d, float* out) const {
  u32 v;
  if (!d->localValue(PROPERTY_TICK_DELAY, &v)) return false;
  *out = bitsFloat(v);
  return true;
}

// Undoes the packing of setTickPriority: -5 is stored as 65531, and the casts through u16 and s16
// bring back -5.
bool TickPriorityTreeOp::localValue(const SchemaEntityImpl* d, s16* out) const {
  u32 v;
  if (!d->localValue(PROPERTY_TICK_PRIORITY, &v)) return false;
  *out = (s16)(u16)v;
  return true;
}

// ----------------------------------------------------------- definitions

SchemaEntityImpl::SchemaEntityImpl() : m_abstract(false), m_owner(nullptr), m_resolved(true) {
  for (u32 p = 0; p < PROPERTY_COUNT; ++p) {
    m_has[p] = false;
    m_value[p] = defaultValue(static_cast<SchemaProperty>(p));
  }
}

SchemaEntityImpl::~SchemaEntityImpl() {
  // The placement must not go on naming a definition that is gone.
  SchemaPlacementBase* placement = SchemaPlacementBase::from(m_placement.get());
  // Another definition may have taken the placement over since; its ownership must stay.
  if (placement && placement->owner() == this) placement->setOwner(nullptr);
}

// Gives null for null and for a definition of another implementation. The link functions need the
// concrete class and turn that null into ZY_E_INVALIDARG or false.
SchemaEntityImpl* SchemaEntityImpl::from(Com::Unknown* definition) {
  return definition ? dynamic_cast<SchemaEntityImpl*>(definition) : nullptr;
}

Object SchemaEntityImpl::entityType() {
  // Only a valid result ends the lookups: while the name is not found, or the factory cannot be
  // created, each call tries again.
  if (!m_typeConcept.isValid()) {
    ComRef<SchemaFactoryEd> factory =
        createView<SchemaFactoryEd>(CLSID_SchemaFactoryEdImpl, kGameServicesModule);
    Object found;
    if (factory) factory->findEntityType(m_name.cStr(), &found);
    m_typeConcept = found;
  }
  return m_typeConcept;
}

ZyResult SchemaEntityImpl::parent(u32 index, SchemaEntityDefEd** out) { return entryAt(m_parents, index, out); }
ZyResult SchemaEntityImpl::parent2(u32 index, SchemaEntityDefEd2** out) { return entryAt(m_parents, index, out); }

ZyResult SchemaEntityImpl::placement(bool inherit, SchemaPlacementEd** out) {
  // detach hands the counted reference to the caller. Without an out pointer the local reference
  // releases it on return.
  ComRef<SchemaPlacementEd2> found;
  placement2(inherit, found.out());
  if (out) *out = found.detach();
  return ZY_OK;
}

bool SchemaEntityImpl::resolve() {
  // The flag spares the walk until an add function or setPlacement brings in something unresolved.
  // Removing an item does not set it back to true; the next resolve() does.
  if (m_resolved) return true;
  bool resolved = true;
  // Every item gets its chance, also after a failure.
  for (const EntityRef& p : m_parents) resolved = p->resolve() && resolved;
  for (const EntityList& list : m_entities) {
    for (const EntityRef& e : list) resolved = e->resolve() && resolved;
  }
  for (Utils::Vector<ObjRef<Object>>& list : m_assets) {
    for (u32 i = 0; i < list.count(); ++i) resolved = list[i].resolve() && resolved;
  }
  for (const ComRef<SchemaInstanceDefEd>& instance : m_instances) resolved = instance->resolve() && resolved;
  if (m_placement) resolved = m_placement->resolve() && resolved;
  m_resolved = resolved;
  return m_resolved;
}

ZyResult SchemaEntityImpl::setName(const char* text) {
  m_name = text ? text : "";
  return ZY_OK;
}

ZyResult SchemaEntityImpl::removeParent(u32 index) {
  if (index >= m_parents.count()) return ZY_E_INVALIDARG;
  // The mirror needs the parent while the list still holds it, so this comes before removeAt,
  // which drops the list's reference.
  if (synchronising()) mirrorParent(m_parents[index].get(), false);
  m_parents.removeAt(index);
  return ZY_OK;
}

ZyResult SchemaEntityImpl::addParent(SchemaEntityDefEd2* parent) {
  // The asset list is only a filler here: with isParent true, addLink never looks at it.
  return addLink(m_parents, parent, true, ASSETS_LIFETIME);
}

ZyResult SchemaEntityImpl::addLifetimeEntity(SchemaEntityDefEd2* definition) {
  return addLink(m_entities[ASSETS_LIFETIME], definition, false, ASSETS_LIFETIME);
}

ZyResult SchemaEntityImpl::addLoadEntity(SchemaEntityDefEd2* definition) {
  return addLink(m_entities[ASSETS_LOAD], definition, false, ASSETS_LOAD);
}

// Common path for the three kinds of link. Duplicates, by identity or by name, are looked for in
// the given list only, so one definition may be both a parent and a load entity. The circle check
// covers all three lists: if A has parent B, adding A to B's load entities fails, because A
// already depends on B. Nothing is changed or mirrored until every check and the append have
// succeeded.
ZyResult SchemaEntityImpl::addLink(EntityList& list, SchemaEntityDefEd2* definition, bool isParent,
                                   SchemaAssetList assets) {
  SchemaEntityImpl* added = from(definition);
  if (!added) return ZY_E_INVALIDARG;
  for (const EntityRef& entry : list) {
    if (entry.get() == added || entry->nameRef() == added->nameRef()) return ZY_E_SCHEMA_DUPLICATE;
  }
  // A definition that depended on itself would send the walks round for
  // ever, hold itself through its counted lists, and write text whose
  // references could not be read back.
  if (added == this || added->dependsOn(this, false)) return ZY_E_INVALIDARG;
  if (list.append(EntityRef(added)) < 0) return ZY_E_OUTOFMEMORY;
  if (!added->isResolved()) m_resolved = false;
  if (synchronising()) {
    if (isParent)
      mirrorParent(added, true);
    else
      mirrorAssetEntity(assets, added, true);
  }
  return ZY_OK;
}

bool SchemaEntityImpl::inheritsFrom(SchemaEntityDefEd2* definition, bool directOnly) {
  SchemaEntityImpl* target = from(definition);
  // A definition does not inherit from itself, whereas dependsOn answers true for itself.
  if (!target || target == this) return false;
  for (const EntityRef& p : m_parents) {
    if (p.get() == target) return true;
    if (!directOnly && p->inheritsFrom(definition, false)) return true;
  }
  return false;
}

bool SchemaEntityImpl::dependsOn(SchemaEntityDefEd2* definition, bool directOnly) {
  SchemaEntityImpl* target = from(definition);
  if (!target) return false;
  if (target == this) return true;
  EntitySet seen;
  return reaches(target, directOnly, seen);
}

// Looks at all direct entries before going deeper, so a near target is found without walking whole
// branches. The set is shared by the whole recursion: an ancestor reached through two parents is
// walked once.
bool SchemaEntityImpl::reaches(const SchemaEntityImpl* target, bool directOnly, EntitySet& seen) const {
  const EntityList* lists[3] = {&m_parents, &m_entities[ASSETS_LIFETIME], &m_entities[ASSETS_LOAD]};
  for (const EntityList* list : lists) {
    for (const EntityRef& entry : *list) {
      if (entry.get() == target) return true;
    }
  }
  if (directOnly) return false;
  for (const EntityList* list : lists) {
    for (const EntityRef& entry : *list) {
      // The set only spares walking an entry twice: one it has no room for
      // is walked all the same (links never make a circle).
      bool fresh = false;
      const bool noted = seen.insert(entry.get(), &fresh) != nullptr;
      // Not fresh but noted means that an earlier branch has already walked this entry without
      // finding the target.
      if ((fresh || !noted) && entry->reaches(target, false, seen)) return true;
    }
  }
  return false;
}

// Appends each dependency after its own dependencies: if A has parent B and B has load entity C,
// A's result is C, B. A itself is not included. Duplicates are avoided within one call only; what
// out held before is not compared.
ZyResult SchemaEntityImpl::collectDependencies(EntityList& out, bool directOnly) {
  EntitySet seen;
  const u32 before = out.count();
  if (collectInto(out, seen, directOnly)) return ZY_OK;
  // Drops just what this call appended, so a caller gathering several results in one list keeps
  // the earlier ones.
  out.removeRange(before, out.count());
  return ZY_E_OUTOFMEMORY;
}

// Links never make a circle, so each entry's own dependencies are complete
// before it is appended.
bool SchemaEntityImpl::collectInto(EntityList& out, EntitySet& seen, bool directOnly) const {
  const EntityList* lists[3] = {&m_parents, &m_entities[ASSETS_LIFETIME], &m_entities[ASSETS_LOAD]};
  for (const EntityList* list : lists) {
    for (const EntityRef& entry : *list) {
      if (seen.find(entry.get())) continue;
      // The recursion comes before the append, which puts dependencies ahead of their users. With
      // directOnly only this definition's own entries are taken, in the order parents, lifetime,
      // load.
      if (!directOnly && !entry->collectInto(out, seen, false)) return false;
      if (!seen.insert(entry.get()) || out.append(entry) < 0) return false;
    }
  }
  return true;
}

void SchemaEntityImpl::setAbstract(bool abstract) {
  m_abstract = abstract;
  if (synchronising()) mirrorAbstract(abstract);
}

bool SchemaEntityImpl::localValue(SchemaProperty property, u32* out) const {
  if (!m_has[property]) return false;
  *out = m_value[property];
  return true;
}

void SchemaEntityImpl::setProperty(SchemaProperty property, bool has, u32 value) {
  m_has[property] = has;
  // Clearing ignores the value passed in and puts the default back, so m_value never holds a stale
  // setting behind a false flag.
  m_value[property] = has ? value : defaultValue(property);
  if (synchronising()) mirrorProperty(property, has);
}

void SchemaEntityImpl::clearCanMove() { setProperty(PROPERTY_CAN_MOVE, false, 0); }
bool SchemaEntityImpl::canMove() { return CanMoveTreeOp().effectiveValue(this); }
void SchemaEntityImpl::setCanMove(bool on) { setProperty(PROPERTY_CAN_MOVE, true, on ? 1 : 0); }
void SchemaEntityImpl::clearPersistent() { setProperty(PROPERTY_PERSISTENT, false, 0); }
bool SchemaEntityImpl::isPersistent() { return PersistentTreeOp().effectiveValue(this); }
void SchemaEntityImpl::setPersistent(bool on) { setProperty(PROPERTY_PERSISTENT, true, on ? 1 : 0); }
void SchemaEntityImpl::clearTicking() { setProperty(PROPERTY_TICKING, false, 0); }
bool SchemaEntityImpl::isTicking() { return TickingTreeOp().effectiveValue(this); }
void SchemaEntityImpl::setTicking(bool on) { setProperty(PROPERTY_TICKING, true, on ? 1 : 0); }
void SchemaEntityImpl::clearTickDelay() { setProperty(PROPERTY_TICK_DELAY, false, 0); }
float SchemaEntityImpl::tickDelay() { return TickDelayTreeOp().effectiveValue(this); }
void SchemaEntityImpl::setTickDelay(float seconds) { setProperty(PROPERTY_TICK_DELAY, true, floatBits(seconds)); }
void SchemaEntityImpl::clearTickPriority() { setProperty(PROPERTY_TICK_PRIORITY, false, 0); }
s16 SchemaEntityImpl::tickPriority() { return TickPriorityTreeOp().effectiveValue(this); }
// The cast to u16 keeps a negative priority within the low 16 bits; TickPriorityTreeOp restores
// the sign.
void SchemaEntityImpl::setTickPriority(s16 priority) { setProperty(PROPERTY_TICK_PRIORITY, true, (u16)priority); }
EntityInstance2::MoveMode SchemaEntityImpl::moveMode() { return MoveModeTreeOp().effectiveValue(this); }
void SchemaEntityImpl::clearMoveMode() { setProperty(PROPERTY_MOVE_MODE, false, 0); }
void SchemaEntityImpl::setMoveMode(EntityInstance2::MoveMode mode) { setProperty(PROPERTY_MOVE_MODE, true, mode); }

ZyResult SchemaEntityImpl::placement2(bool inherit, SchemaPlacementEd2** out) {
  if (!out) return ZY_OK;
  *out = nullptr;
  if (m_placement) {
    *out = m_placement.share();
  } else if (inherit) {
    // Parents are asked in list order, each with its own ancestors. A placement of the first
    // parent's grandparent therefore wins over one set directly on the second parent.
    for (const EntityRef& p : m_parents) {
      p->placement2(true, out);
      if (*out) break;
    }
  }
  return ZY_OK;
}

ZyResult SchemaEntityImpl::setPlacement(SchemaPlacementEd2* placement) {
  // Holds the former placement through the exchange: set may drop the last other reference, and
  // the owner is still read and cleared below.
  const ComRef<SchemaPlacementEd2> old(m_placement);
  m_placement.set(placement);
  // A dropped placement forgets this definition.
  SchemaPlacementBase* dropped = old.get() != placement ? SchemaPlacementBase::from(old.get()) : nullptr;
  if (dropped && dropped->owner() == this) dropped->setOwner(nullptr);
  SchemaPlacementBase* taken = SchemaPlacementBase::from(placement);
  if (taken) {
    taken->setOwner(this);
    if (!placement->isResolved()) m_resolved = false;
  }
  return ZY_OK;
}

ZyResult SchemaEntityImpl::asset(SchemaAssetList list, u32 index, Object* out) {
  if (index >= m_assets[list].count()) return ZY_E_INVALIDARG;
  if (out) *out = m_assets[list][index].handle();
  return ZY_OK;
}

ZyResult SchemaEntityImpl::removeAsset(SchemaAssetList list, u32 index) {
  if (index >= m_assets[list].count()) return ZY_E_INVALIDARG;
  // The mirror gets a reference into the list, which removeAt would make invalid, so the order
  // matters.
  if (synchronising()) mirrorAssetRef(list, m_assets[list][index], false);
  m_assets[list].removeAt(index);
  return ZY_OK;
}

ZyResult SchemaEntityImpl::addAsset(SchemaAssetList list, const Object& object) {
  if (!m_resolved || !object.isValid()) return ZY_OK;
  for (const ObjRef<Object>& entry : m_assets[list]) {
    // Only the handles are compared here, while addAssetRef compares the names as well.
    if (entry.handle() == object) return ZY_OK;
  }
  // A reference made from a valid object is bound at once, so m_resolved needs no update here,
  // unlike in addAssetRef.
  ObjRef<Object> reference;
  reference.setObject(object);
  if (m_assets[list].append(reference) < 0) return ZY_OK;
  if (synchronising()) mirrorAssetRef(list, reference, true);
  return ZY_OK;
}

ZyResult SchemaEntityImpl::addAssetRef(SchemaAssetList list, const ObjRef<Object>& reference) {
  for (const ObjRef<Object>& entry : m_assets[list]) {
    if (entry == reference) return ZY_OK;
  }
  if (m_assets[list].append(reference) < 0) return ZY_OK;
  // An unbound reference is kept with its names. Clearing the flag makes the next resolve() look
  // the object up again.
  if (!reference.isValid()) m_resolved = false;
  if (synchronising()) mirrorAssetRef(list, reference, true);
  return ZY_OK;
}

ZyResult SchemaEntityImpl::lifetimeEntity(u32 index, SchemaEntityDefEd2** out) {
  return entryAt(m_entities[ASSETS_LIFETIME], index, out);
}

ZyResult SchemaEntityImpl::loadEntity(u32 index, SchemaEntityDefEd2** out) {
  return entryAt(m_entities[ASSETS_LOAD], index, out);
}

ZyResult SchemaEntityImpl::removeAssetEntity(SchemaAssetList list, u32 index) {
  if (index >= m_entities[list].count()) return ZY_E_INVALIDARG;
  // Mirrored first, while the list still keeps the entity alive.
  if (synchronising()) mirrorAssetEntity(list, m_entities[list][index].get(), false);
  m_entities[list].removeAt(index);
  return ZY_OK;
}

ZyResult SchemaEntityImpl::instanceDef(u32 index, SchemaInstanceDefEd** out) {
  return entryAt(m_instances, index, out);
}

ZyResult SchemaEntityImpl::removeInstanceDef(u32 index) {
  if (index >= m_instances.count()) return ZY_E_INVALIDARG;
  m_instances.removeAt(index);
  return ZY_OK;
}

ZyResult SchemaEntityImpl::addInstanceDef(SchemaInstanceDefEd* instance) {
  if (!instance) return ZY_E_INVALIDARG;
  const ComRef<SchemaInstanceDefEd> entry(instance);
  if (contains(m_instances, entry)) return ZY_E_SCHEMA_DUPLICATE;
  if (m_instances.append(entry) < 0) return ZY_E_OUTOFMEMORY;
  // Without this, resolve() would return early and never reach the instance.
  if (!instance->isResolved()) m_resolved = false;
  return ZY_OK;
}

ZyResult SchemaEntityImpl::write(Net::WriteStream* stream, u32 options, Com::Unknown* context) {
  SchemaFileWriter writer(stream, options, context);
  return writer.writeEntityDef(this);
}

// A definition without an owner is never mirrored; its changes stay in its own fields.
bool SchemaEntityImpl::synchronising() const { return m_owner && m_owner->isSynchronising(); }

// --------------------------------------------------------------- schemas

SchemaImpl::SchemaImpl() : m_synchronising(false) {}

SchemaImpl::~SchemaImpl() {
  // The knowledge base keeps the mirror as it is.
  for (const EntityRef& e : m_entities) e->dropOwner(this);
}

ZyResult SchemaImpl::entity(u32 index, SchemaEntityDefEd** out) { return entryAt(m_entities, index, out); }
ZyResult SchemaImpl::entity2(u32 index, SchemaEntityDefEd2** out) { return entryAt(m_entities, index, out); }

ZyResult SchemaImpl::removeEntity(u32 index) {
  if (index >= m_entities.count()) return ZY_E_INVALIDARG;
  // The counted copy keeps the definition alive until the end, even when the list held the last
  // reference.
  const EntityRef removed = m_entities[index];
  // A definition another schema has taken over stays with that schema.
  if (removed->owner() == this) removed->setOwner(nullptr);
  m_entities.removeAt(index);
  return ZY_OK;
}

ZyResult SchemaImpl::addEntity(SchemaEntityDefEd2* definition) {
  SchemaEntityImpl* added = SchemaEntityImpl::from(definition);
  if (!added) return ZY_E_INVALIDARG;
  for (const EntityRef& e : m_entities) {
    // Names must be unique when a definition is added, since findEntity and links between
    // definitions go by name. A rename through setName is not checked again here.
    if (e.get() == added || e->nameRef() == added->nameRef()) return ZY_E_SCHEMA_DUPLICATE;
  }
  const EntityRef entry(added);
  if (m_entities.append(entry) < 0) return ZY_E_OUTOFMEMORY;
  // Taken over only after the append has succeeded, so a refused definition keeps its previous
  // owner.
  added->setOwner(this);
  return ZY_OK;
}

ZyResult SchemaImpl::write(Net::WriteStream* stream, u32 options, Com::Unknown* context) {
  SchemaFileWriter writer(stream, options, context);
  return writer.writeSchema(this);
}

ZyResult SchemaImpl::read(Net::ReadStream* stream, u32 mode, Com::Unknown* context) {
  SchemaTextReader reader(stream, mode, context);
  return reader.load(this);
}

// Turning synchronising on mirrors the definitions already in the schema; later changes go through
// their own setters. Turning it off stores the flag and the database and touches no definition.
ZyResult SchemaImpl::setDatabase(bool synchronise, const Database& database) {
  // Set before the loop, so that the definitions already see a synchronising owner and the new
  // database while they are mirrored.
  m_synchronising = synchronise;
  m_database = database;
  if (!synchronise) return ZY_OK;
  ZyResult last = ZY_OK;
  for (u32 i = 0; i < m_entities.count(); ++i) {
    const EntityRef e = m_entities[i];
    const ZyResult r = e->mirror();
    // One failure does not stop the others. The result is the last failure, even when later
    // definitions succeed.
    if (ZY_FAILED(r)) last = r;
  }
  return last;
}

EntityRef SchemaImpl::findEntity(const Utils::String& name) const {
  // A linear search: the first match in list order wins, and an empty reference means none.
  for (const EntityRef& e : m_entities) {
    if (e->nameRef() == name) return e;
  }
  return EntityRef();
}

// ---------------------------------------------------------------- writer

SchemaWriter::SchemaWriter(u32 options, Com::Unknown* context) : m_options(options), m_context(context) {}

SchemaWriter::~SchemaWriter() {}

ZyResult SchemaWriter::writeSchema(SchemaEd* schema) {
  if (!schema) return ZY_E_FAIL;
  // A whole schema is written with dependencies first whatever options were given. The flags stay
  // set in the writer afterwards.
  m_options |= WRITE_PARENTS_FIRST | WRITE_ASSET_ENTITIES_FIRST;
  ZyResult last = ZY_OK;
  const u32 n = schema->entityCount();
  for (u32 i = 0; i < n; ++i) {
    ComRef<SchemaEntityDefEd2> definition;
    schema->entity2(i, definition.out());
    // An entry that could not be fetched arrives as null and comes back as ZY_E_FAIL; the loop
    // still goes on to the rest.
    const ZyResult r = writeWithDependencies(definition.get());
    if (ZY_FAILED(r)) last = r;
  }
  return last;
}

// Writes depth first: with both options set, a definition with parent P and load entity L comes
// out as P, L, then itself. The written set lets a dependency shared by several definitions appear
// once.
ZyResult SchemaWriter::writeWithDependencies(SchemaEntityDefEd2* definition) {
  if (!definition) return ZY_E_FAIL;
  // A circle of asset lists comes back here: the definition follows once
  // its other dependencies are out.
  if (m_writtenSet.find(definition) || m_inProgress.find(definition)) return ZY_OK;
  if (!m_inProgress.insert(definition)) return ZY_E_OUTOFMEMORY;
  ZyResult r = ZY_OK;
  // The three getters have the same signature, so a member pointer lets one loop serve all the
  // lists.
  typedef ZyResult (SchemaEntityDefEd::*Get)(u32, SchemaEntityDefEd2**);
  struct Dependencies {
    u32 option;
    u32 count;
    Get get;
  };
  const Dependencies lists[3] = {
      {WRITE_PARENTS_FIRST, definition->parentCount(), &SchemaEntityDefEd::parent2},
      {WRITE_ASSET_ENTITIES_FIRST, definition->lifetimeEntityCount(), &SchemaEntityDefEd::lifetimeEntity},
      {WRITE_ASSET_ENTITIES_FIRST, definition->loadEntityCount(), &SchemaEntityDefEd::loadEntity},
  };
  for (const Dependencies& list : lists) {
    // Lifetime and load entities hang on one option. Without it they are skipped, and only parents
    // may be written ahead.
    if (!(m_options & list.option)) continue;
    for (u32 i = 0; i < list.count && ZY_SUCCEEDED(r); ++i) {
      ComRef<SchemaEntityDefEd2> dependency;
      (definition->*list.get)(i, dependency.out());
      r = writeWithDependencies(dependency.get());
    }
  }
  // Erased before the failure check: a definition left in the set would be taken for one in
  // progress and silently skipped by later calls.
  m_inProgress.erase(definition);
  // With a failed dependency the definition is neither written nor marked, so a later definition
  // that needs it tries again. A failure of writeEntityDef itself is different: that definition
  // still gets marked and is not tried again.
  if (ZY_FAILED(r)) return r;
  r = writeEntityDef(definition);
  // One not marked as written would be written again by the next
  // definition that depends on it.
  if (m_written.append(ComRef<SchemaEntityDefEd2>(definition)) < 0) return ZY_E_OUTOFMEMORY;
  // The set answers the lookups at the top, while m_written holds a counted reference that keeps
  // the definition alive.
  if (!m_writtenSet.insert(definition)) return ZY_E_OUTOFMEMORY;
  return r;
}

}  // namespace Zy
