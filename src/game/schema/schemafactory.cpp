#include "game/schema/schemafactory.h"

#include "api/apiconcept.h"
#include "api/apiquery.h"
#include "api/detail/list.h"
#include "api/zyimp.h"
#include "game/entity/module.h"
#include "game/schema/schema.h"
#include "game/schema/schemaplace.h"
#include "game/schema/schemareader.h"
#include "game/script/variant.h"
#include "utils/allocator.h"
#include "utils/result.h"

namespace Zy {

namespace {

// Every schema class, in the order the module registers them.
struct Registration {
  Registration() {
    registerGamedevClass<SchemaImpl>(CLSID_SchemaImpl);
    registerGamedevClass<SchemaEntityImpl>(CLSID_SchemaEntityImpl);
    registerGamedevClass<SchemaTransformImpl>(CLSID_SchemaTransformImpl);
    registerGamedevClass<SchemaPlacementGeomImpl>(CLSID_SchemaPlacementGeomImpl);
    registerGamedevClass<SchemaPlacementPuppetImpl>(CLSID_SchemaPlacementPuppetImpl);
    registerGamedevClass<SchemaInstanceImpl>(CLSID_SchemaInstanceImpl);
    registerGamedevSingleton<SchemaFactoryImpl>(CLSID_SchemaFactoryImpl);
    registerGamedevSingleton<SchemaFactoryEdImpl>(CLSID_SchemaFactoryEdImpl);
  }
  ~Registration() {
    const Com::Guid* ids[] = {&CLSID_SchemaFactoryEdImpl,      &CLSID_SchemaFactoryImpl,
                              &CLSID_SchemaInstanceImpl,       &CLSID_SchemaPlacementPuppetImpl,
                              &CLSID_SchemaPlacementGeomImpl,  &CLSID_SchemaTransformImpl,
                              &CLSID_SchemaEntityImpl,         &CLSID_SchemaImpl};
    for (const Com::Guid* id : ids) Com::revokeClassFactory(*id);
  }
};
const Registration s_registration;

// The concept behind a handle, or null when the handle names none.
Concept typeConceptOf(const Object& object) { return Concept::cast(object); }

// Whether the concept is an entity type: is-a "__zygd_EntityType".
bool isEntityType(const Concept& concept) {
  const Concept root = Concept::find(SchemaLabel::kEntityType);
  return concept.isValid() && root.isValid() && concept.isA(root);
}

// The value of the first fact (concept, relation), searched on the concept
// and then on its is-a parents depth first. Concepts on the current path
// are not entered again, so that a circle of is-a facts ends; without room
// on the path the search ends there (the refusal is counted).
bool lookupIn(const Concept& concept, const Concept& relation, const Concept& isa, Utils::Vector<Object>& path,
              Object* out) {
  if (!isEntityType(concept)) return false;
  for (const Object& on : path) {
    if (on == concept) return false;
  }
  const Object query = ZytClientQuery::query(concept, relation);
  if (ZytClientQuery::isValid(query)) {
    *out = ZytClientQuery::value(query);
    return true;
  }
  if (path.append(concept) < 0) return false;
  bool found = false;
  const Object parents = ZytClientQuery::query(concept, isa);
  for (; !found && ZytClientQuery::isValid(parents); ZytClientQuery::next(parents))
    found = lookupIn(Concept::cast(ZytClientQuery::value(parents)), relation, isa, path, out);
  path.removeAt(path.count() - 1);
  return found;
}

// The value concept of the inherited property, or null.
bool lookupTypeProperty(const Object& object, SchemaProperty property, Concept* value) {
  const Concept relation = Concept::find(propertyRelationLabel(property));
  if (!relation.isValid()) return false;
  Utils::Vector<Object> path;
  Object found;
  if (!lookupIn(typeConceptOf(object), relation, Concept("isa"), path, &found)) return false;
  *value = conceptOf(found);
  return true;
}

s32 intProperty(const Object& object, SchemaProperty property, s32 fallback) {
  Concept value;
  return lookupTypeProperty(object, property, &value) ? value.intValue() : fallback;
}

// The facts hold the concepts that name the assets; the lists get the
// objects they stand for. False without memory.
bool addUnique(Utils::Vector<Object>& list, const Object& value) {
  const Object named = Concept::cast(value).object();
  const Object& object = named.isValid() ? named : value;
  if (!object.isValid()) return true;
  for (const Object& o : list) {
    if (o == object) return true;
  }
  return list.append(object) >= 0;
}

// Every value of the facts (concept, relation label); false without memory.
bool valuesOf(const Concept& concept, const char* label, Utils::Vector<Object>& out) {
  const Concept relation = Concept::find(label);
  if (!relation.isValid()) return true;
  const Object query = ZytClientQuery::query(concept, relation);
  for (; ZytClientQuery::isValid(query); ZytClientQuery::next(query))
    if (out.append(ZytClientQuery::value(query)) < 0) return false;
  return true;
}

// Gathers what the type needs into the lifetime and load lists (either may
// be null): its own assets, its parents', and everything of the types its
// asset lists name, all of a lifetime type's needs being lifetime needs.
// False without memory, the lists then short.
bool gather(const Concept& type, Utils::Vector<Object>* lifetime, Utils::Vector<Object>* load,
            Utils::Vector<Object>& path) {
  if (!isEntityType(type)) return true;
  for (const Object& on : path) {
    if (on == type) return true;
  }
  if (path.append(type) < 0) return false;
  bool whole = true;
  Utils::Vector<Object> values;
  if (lifetime) whole = valuesOf(type, SchemaLabel::kPreloadAsset, values);
  for (u32 i = 0; whole && i < values.count(); ++i) whole = addUnique(*lifetime, values[i]);
  values.clear();
  if (whole && load) whole = valuesOf(type, SchemaLabel::kLoadAsset, values);
  for (u32 i = 0; whole && i < values.count(); ++i) whole = addUnique(*load, values[i]);
  values.clear();
  if (whole) whole = valuesOf(type, "isa", values);
  for (u32 i = 0; whole && i < values.count(); ++i) whole = gather(Concept::cast(values[i]), lifetime, load, path);
  if (whole && lifetime) {
    values.clear();
    whole = valuesOf(type, SchemaLabel::kPreloadEntityDef, values);
    for (u32 i = 0; whole && i < values.count(); ++i)
      whole = gather(Concept::cast(values[i]), lifetime, lifetime, path);
  }
  if (whole && load) {
    values.clear();
    whole = valuesOf(type, SchemaLabel::kLoadEntityDef, values);
    for (u32 i = 0; whole && i < values.count(); ++i) whole = gather(Concept::cast(values[i]), load, load, path);
  }
  path.removeAt(path.count() - 1);
  return whole;
}

// The list object behind the handle; null, nothing raised, when the handle
// names no list.
ZytList* listOf(const List& list) { return List::cast(list).isValid() ? implOf<ZytList>(list) : nullptr; }

// Room in the two lists (one, when both handles name it) for what they hold
// and the objects to come, so that appending these asks for no memory.
// False, the lists' entries as they were, without it.
bool makeRoom(const List& first, u32 firstMore, const List& second, u32 secondMore) {
  ZytList* a = listOf(first);
  ZytList* b = listOf(second);
  auto room = [](ZytList* list, u64 more) {
    return !list || (list->count() + more <= 0xFFFFFFFFu && list->reserve((u32)(list->count() + more)));
  };
  if (a && a == b) return room(a, (u64)firstMore + secondMore);
  return room(a, firstMore) && room(b, secondMore);
}

// Appends the objects after the list's entries; false when the list did
// not take them all. (A handle that names no list takes nothing, the
// handle's code raised, as before.)
bool appendTo(const List& list, const Utils::Vector<Object>& objects) {
  if (!list.isValid()) return true;
  const u32 at = list.count();
  for (u32 i = 0; i < objects.count(); ++i) list.setItem(at + i, objects[i]);
  return !listOf(list) || list.count() == at + objects.count();
}

}  // namespace

// ------------------------------------------------------ authoring factory

ZyResult SchemaFactoryEdImpl::createSchema(Net::ReadStream* stream, Com::Unknown* context, SchemaEd** out) {
  if (!stream) return ZY_E_INVALIDARG;
  SchemaImpl* schema = new (std::nothrow) SchemaImpl;
  if (!schema) return ZY_E_OUTOFMEMORY;
  if (out) *out = schema;
  ZyResult r;
  {
    SchemaTextReader reader(stream, 0, context);
    r = reader.load(schema);
  }
  if (!out) schema->Release();
  return r;
}

ZyResult SchemaFactoryEdImpl::entityTypeName(const Object& object, Utils::String* out) {
  const Concept concept = typeConceptOf(object);
  const size_t prefix = std::strlen(SchemaLabel::kTypePrefix);
  if (isEntityType(concept)) {
    const Zy::String label = concept.name();
    const char* text = label.text() ? label.text() : "";
    if (std::strncmp(text, SchemaLabel::kTypePrefix, prefix) == 0) {
      if (out) *out = text + prefix;
      return ZY_OK;
    }
  }
  return Utils::raiseError(ZY_E_NOT_ENTITY_TYPE);
}

ZyResult SchemaFactoryEdImpl::findEntityType(const char* name, Object* out) {
  const Concept concept = Concept::find(entityTypeLabelOf(name).cStr());
  if (out) *out = concept;
  return concept.isValid() ? ZY_OK : Utils::raiseError(ZY_E_LISTENER_NOT_REGISTERED);
}

ZyResult SchemaFactoryEdImpl::entityTypeLabel(const char* name, Utils::String* out) {
  if (out) *out = entityTypeLabelOf(name);
  return ZY_OK;
}

// The type's own is-a fact: a type that extends an abstract one is not
// abstract itself.
bool SchemaFactoryEdImpl::isAbstractType(const Object& object) {
  const Concept concept = typeConceptOf(object);
  const Concept abstractType = Concept::find(SchemaLabel::kAbstractEntityType);
  return concept.isValid() && abstractType.isValid() && ZytClientQuery::hasFact(concept, Concept("isa"), abstractType);
}

bool SchemaFactoryEdImpl::isMirrored() {
  for (u32 p = 0; p < PROPERTY_COUNT; ++p) {
    if (Concept::find(propertyRelationLabel(static_cast<SchemaProperty>(p))).isValid()) return true;
  }
  return false;
}

bool SchemaFactoryEdImpl::typeCanMove(const Object& concept) { return intProperty(concept, PROPERTY_CAN_MOVE, 0) == 1; }

bool SchemaFactoryEdImpl::typeIsPersistent(const Object& concept) {
  return intProperty(concept, PROPERTY_PERSISTENT, 0) == 1;
}

bool SchemaFactoryEdImpl::typeIsTicking(const Object& concept) { return intProperty(concept, PROPERTY_TICKING, 1) == 1; }

float SchemaFactoryEdImpl::typeTickDelay(const Object& concept) {
  Concept value;
  return lookupTypeProperty(concept, PROPERTY_TICK_DELAY, &value) ? value.valueAsFloat() : 1.0f;
}

s16 SchemaFactoryEdImpl::typeTickPriority(const Object& concept) {
  return (s16)intProperty(concept, PROPERTY_TICK_PRIORITY, 0);
}

u32 SchemaFactoryEdImpl::typeMoveMode(const Object& concept) {
  return (u32)intProperty(concept, PROPERTY_MOVE_MODE, 2);
}

ZyResult SchemaFactoryEdImpl::collectAssets(const Object& concept, const List& lifetime, const List& load) {
  if (!lifetime.isValid() && !load.isValid()) return ZY_E_INVALIDARG;
  Utils::Vector<Object> lifetimeObjects, loadObjects, path;
  // Short lists are never handed out as whole ones: a query refused memory
  // finds nothing, so any refusal on the way counts.
  const u32 refused = Utils::Allocator::refusedRequests();
  if (!gather(typeConceptOf(concept), lifetime.isValid() ? &lifetimeObjects : nullptr,
              load.isValid() ? &loadObjects : nullptr, path) ||
      Utils::refusedSince(refused))
    return ZY_E_OUTOFMEMORY;
  // Room first: the lists get every object, or are left as they were.
  if (!makeRoom(lifetime, lifetimeObjects.count(), load, loadObjects.count())) return ZY_E_OUTOFMEMORY;
  const bool whole = appendTo(lifetime, lifetimeObjects) && appendTo(load, loadObjects);
  return whole ? ZY_OK : ZY_E_OUTOFMEMORY;
}

// -------------------------------------------------------- runtime factory

namespace {

ComRef<SchemaFactoryEd> authoringFactory() {
  return createView<SchemaFactoryEd>(CLSID_SchemaFactoryEdImpl, kGameServicesModule);
}

}  // namespace

ZyResult SchemaFactoryImpl::entityTypeName(const Object& concept, Utils::String* out) {
  const ComRef<SchemaFactoryEd> factory = authoringFactory();
  return factory ? factory->entityTypeName(concept, out) : ZY_E_CLASSNOTAVAILABLE;
}

ZyResult SchemaFactoryImpl::findEntityType(const char* name, Object* out) {
  const ComRef<SchemaFactoryEd> factory = authoringFactory();
  return factory ? factory->findEntityType(name, out) : ZY_E_CLASSNOTAVAILABLE;
}

}  // namespace Zy
