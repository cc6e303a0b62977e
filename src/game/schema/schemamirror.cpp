// The knowledge-base mirror of entity-type definitions: each definition
// becomes a type concept with is-a links to its parents' and facts for its
// own properties and assets, written while its schema synchronises.
#include <cstring>

#include "api/apiconcept.h"
#include "api/apiquery.h"
#include "game/entity/gamedevlog.h"
#include "game/schema/schema.h"
#include "utils/result.h"

namespace Zy {

namespace {

// The value concept of a property's stored value.
Concept valueConcept(SchemaProperty property, u32 value) {
  // Stored values are raw 32-bit words, so each kind is turned back here. The priority keeps its
  // low 16 bits and regains its sign: a stored 0x0000FFFE becomes -2, not 65534.
  switch (property) {
    case PROPERTY_TICK_DELAY: return Concept(bitsFloat(value));
    case PROPERTY_TICK_PRIORITY: return Concept((s32)(s16)(u16)value);
    default: return Concept((s32)value);
  }
}

const char* assetRelation(SchemaAssetList list) {
  return list == ASSETS_LIFETIME ? SchemaLabel::kPreloadAsset : SchemaLabel::kLoadAsset;
}

const char* entityRelation(SchemaAssetList list) {
  return list == ASSETS_LIFETIME ? SchemaLabel::kPreloadEntityDef : SchemaLabel::kLoadEntityDef;
}

}  // namespace

const char* propertyRelationLabel(SchemaProperty property) {
  // Indexed by the enum value, so the labels must stand in the order of SchemaProperty. A property
  // added without a label here would yield a null pointer.
  static const char* const labels[PROPERTY_COUNT] = {
      SchemaLabel::kMoving,  SchemaLabel::kMoveMode,  SchemaLabel::kPersistent,
      SchemaLabel::kTicking, SchemaLabel::kTickDelay, SchemaLabel::kTickPriority,
  };
  return labels[property];
}

// A null name gives the bare prefix.
Utils::String entityTypeLabelOf(const char* name) {
  Utils::String label(SchemaLabel::kTypePrefix);
  label += name ? name : "";
  return label;
}

// Only the sid is carried over, with no check of what the object is, so callers test the result
// with isValid.
Concept conceptOf(const Object& object) {
  Concept c;
  c.setSid(object.sid());
  return c;
}

// An existing concept is returned as it stands: parent and database matter only when a new one is
// made. Failure raises ZY_E_CREATE_FAILED and returns an invalid concept, which callers must test
// for.
Concept findOrCreateConcept(const char* label, const Concept& parent, const Database& database) {
  Concept c = Concept::find(label);
  if (!c.isValid()) c = Concept::create(label, parent, database);
  if (!c.isValid()) {
    Utils::raiseError(ZY_E_CREATE_FAILED);
    return Concept();
  }
  return c;
}

Database SchemaEntityImpl::mirrorDatabase() const { return m_owner ? m_owner->database() : Database(); }

// Finds or makes the concept on first use and keeps it until unmirror drops it. A definition with
// an empty name gets an invalid object, though the root type concept has been made by then.
Object SchemaEntityImpl::typeConcept() {
  if (m_typeConcept.isValid()) return m_typeConcept;
  const Database database = mirrorDatabase();
  const Concept root = findOrCreateConcept(SchemaLabel::kEntityType, Concept(), database);
  if (!root.isValid() || m_name.isEmpty()) return Object();
  const Utils::String label = entityTypeLabelOf(m_name.cStr());
  m_typeConcept = findOrCreateConcept(label.cStr(), root, database);
  return m_typeConcept;
}

// Asking has a side effect: typeConcept creates the concept if it is missing. Without a valid
// concept the answer is false, so an unnamed definition is never mirrored.
bool SchemaEntityImpl::isMirrorWritable() {
  const Object type = typeConcept();
  return type.isValid() && Database::ofObject(type).flags() == 3;
}

ZyResult SchemaEntityImpl::mirror() {
  if (!isMirrorWritable()) {
    ZY_GAMEDEV_ERROR("schema", __LINE__, "Can't synchronise schema item '%s': read-only database", m_name.cStr());
    return ZY_E_CREATE_FAILED;
  }
  mirrorAbstract(m_abstract);
  // Unset properties go through too, so that a fact left from earlier is removed.
  for (u32 p = 0; p < PROPERTY_COUNT; ++p) mirrorProperty(static_cast<SchemaProperty>(p), m_has[p]);
  ZyResult last = ZY_OK;
  // A failed link does not stop the rest; the last failure is what the caller gets.
  const auto keep = [&last](ZyResult r) {
    if (ZY_FAILED(r)) last = r;
  };
  for (const EntityRef& p : m_parents) keep(mirrorParent(p.get(), true));
  for (u32 list = ASSETS_LIFETIME; list <= ASSETS_LOAD; ++list) {
    for (const EntityRef& e : m_entities[list]) keep(mirrorAssetEntity(static_cast<SchemaAssetList>(list), e.get(), true));
  }
  for (u32 list = ASSETS_LIFETIME; list <= ASSETS_LOAD; ++list) {
    for (const ObjRef<Object>& r : m_assets[list]) keep(mirrorAssetRef(static_cast<SchemaAssetList>(list), r, true));
  }
  return last;
}

// Takes back what mirror wrote, then destroys the type concept. The facts go first because each
// removal needs that concept as its subject.
ZyResult SchemaEntityImpl::unmirror() {
  if (!isMirrorWritable()) {
    ZY_GAMEDEV_ERROR("schema", __LINE__, "Can't synchronise schema item '%s': read-only database", m_name.cStr());
    return ZY_E_CREATE_FAILED;
  }
  ZyResult last = ZY_OK;
  const auto keep = [&last](ZyResult r) {
    if (ZY_FAILED(r)) last = r;
  };
  for (const EntityRef& p : m_parents) keep(mirrorParent(p.get(), false));
  for (u32 list = ASSETS_LIFETIME; list <= ASSETS_LOAD; ++list) {
    for (const EntityRef& e : m_entities[list])
      keep(mirrorAssetEntity(static_cast<SchemaAssetList>(list), e.get(), false));
  }
  for (u32 list = ASSETS_LIFETIME; list <= ASSETS_LOAD; ++list) {
    for (const ObjRef<Object>& r : m_assets[list]) keep(mirrorAssetRef(static_cast<SchemaAssetList>(list), r, false));
  }
  mirrorAbstract(false);
  for (u32 p = 0; p < PROPERTY_COUNT; ++p) mirrorProperty(static_cast<SchemaProperty>(p), false);
  if (m_typeConcept.isValid()) {
    conceptOf(m_typeConcept).destroy();
    // The handle must go with the concept, or typeConcept would keep returning the destroyed one.
    m_typeConcept = Object();
  }
  return last;
}

void SchemaEntityImpl::setOwner(SchemaImpl* schema) {
  if (schema == m_owner) return;
  // Must run before m_owner changes, because mirrorDatabase reaches the database through the
  // owner.
  if (synchronising()) unmirror();
  m_owner = schema;
  if (!synchronising()) return;
  const Utils::String label = entityTypeLabelOf(m_name.cStr());
  // Looked up before mirror runs, since mirror would silently adopt a concept of that label. If
  // one exists, the definition still gets its new owner but nothing is written.
  if (Concept::find(label.cStr()).isValid()) {
    ZY_GAMEDEV_ERROR("schema", __LINE__,
                     "Can't synchronise Schema item '%s': concept already exists and will produce unreliable results",
                     m_name.cStr());
  } else if (ZY_FAILED(mirror())) {
    ZY_GAMEDEV_ERROR("schema", __LINE__, "Couldn't synchronise Schema item '%s' with database", m_name.cStr());
  }
}

ZyResult SchemaEntityImpl::mirrorProperty(SchemaProperty property, bool set) {
  if (!isMirrorWritable()) return ZY_E_CREATE_FAILED;
  const Concept type = conceptOf(typeConcept());
  const Concept relation = findOrCreateConcept(propertyRelationLabel(property), Concept(), mirrorDatabase());
  // Needed even when clearing: an invalid value concept ends the call before the old fact is
  // removed.
  const Concept value = valueConcept(property, m_value[property]);
  if (!type.isValid() || !relation.isValid() || !value.isValid()) return ZY_E_CREATE_FAILED;
  // One fact at most: whatever stood there goes first.
  const Object query = ZytClientQuery::query(type, relation);
  while (ZytClientQuery::isValid(query)) {
    ZytClientQuery::remove(query);
    ZytClientQuery::next(query);
  }
  if (set) type.assertFact(relation, value);
  return ZY_OK;
}

ZyResult SchemaEntityImpl::mirrorAbstract(bool abstract) {
  if (!isMirrorWritable()) return ZY_E_CREATE_FAILED;
  // Being abstract is stored as an is-a link to a marker concept, so it shares the parent links'
  // code.
  return mirrorIsA(findOrCreateConcept(SchemaLabel::kAbstractEntityType, Concept(), mirrorDatabase()), abstract);
}

ZyResult SchemaEntityImpl::mirrorParent(SchemaEntityImpl* parent, bool add) {
  if (!isMirrorWritable()) return ZY_E_CREATE_FAILED;
  // Asking the parent for its concept creates it when needed, so a parent need not have been
  // mirrored first.
  return mirrorIsA(parent->typeConcept(), add);
}

// The direct is-a fact: one that only holds through another parent would
// be lost when that parent goes.
ZyResult SchemaEntityImpl::mirrorIsA(const Object& parent, bool add) {
  const Concept type = conceptOf(typeConcept());
  const Concept target = conceptOf(parent);
  if (!type.isValid() || !target.isValid()) return ZY_E_CREATE_FAILED;
  const Concept isa("isa");
  const bool holds = ZytClientQuery::hasFact(type, isa, target);
  // Adding a link that holds, or removing one that does not, changes nothing and still returns
  // ZY_OK.
  if (add && !holds) type.addParent(target);
  if (!add && holds) type.refute(isa, target);
  return ZY_OK;
}

ZyResult SchemaEntityImpl::mirrorAssetEntity(SchemaAssetList list, SchemaEntityImpl* entity, bool add) {
  if (!isMirrorWritable()) return ZY_E_CREATE_FAILED;
  // The fact points at the other definition's type concept, which this call creates if it is
  // missing.
  return mirrorFact(entityRelation(list), entity->typeConcept(), add);
}

ZyResult SchemaEntityImpl::mirrorAssetRef(SchemaAssetList list, const ObjRefBase& reference, bool add) {
  if (!isMirrorWritable()) return ZY_E_CREATE_FAILED;
  const Utils::String label = reference.conceptLabel();
  if (label.isEmpty()) return ZY_E_CREATE_FAILED;
  // Assets are only looked up, never created: a label that no concept bears gives an invalid
  // target, and mirrorFact answers ZY_E_CREATE_FAILED.
  return mirrorFact(assetRelation(list), Concept::find(label.cStr()), add);
}

ZyResult SchemaEntityImpl::mirrorFact(const char* relationLabel, const Object& value, bool add) {
  const Concept type = conceptOf(typeConcept());
  const Concept relation = findOrCreateConcept(relationLabel, Concept(), mirrorDatabase());
  const Concept target = conceptOf(value);
  if (!type.isValid() || !relation.isValid() || !target.isValid()) return ZY_E_CREATE_FAILED;
  // Unlike a property, a relation here may hold many values, so only the fact with this very
  // target is tested, added or refuted.
  const bool holds = ZytClientQuery::hasFact(type, relation, target);
  if (add && !holds) type.assertFact(relation, target);
  if (!add && holds) type.refute(relation, target);
  return ZY_OK;
}

}  // namespace Zy
