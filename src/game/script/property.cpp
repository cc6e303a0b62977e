/*
 * Reads and writes single knowledge base values as script properties and calls listeners around a
 * set. A property keeps a query on its fact (concept, relation, value) and renews it after storing
 * or when its target changes. Adding a listener puts the property in a process-wide table keyed by
 * the pair; the table's counted reference keeps it alive and lets later look-ups get the same
 * object. The factory's look-ups go by the "_Variable" declarations, prefer the table's object and
 * otherwise create a property through the class registered at static initialisation.
 */
#include "game/script/property.h"

#include "api/apiconcept.h"
#include "api/database.h"
#include "api/zyimp.h"
#include "game/entity/module.h"
#include "game/entity/treemap.h"
#include "game/script/variant.h"
#include "kernel/kb/kbquery.h"
#include "utils/allocator.h"

namespace Zy {

namespace {

struct PropertyKey {
  Object concept;
  Object relation;
};

// Orders by the concept's sid, then by the relation's: (3, 9) comes before (4, 1), and (4, 1)
// before (4, 2).
struct PropertyKeyOrder {
  static int compare(const PropertyKey& a, const PropertyKey& b) {
    if (a.concept.sid() != b.concept.sid()) return a.concept.sid() < b.concept.sid() ? -1 : 1;
    if (a.relation.sid() != b.relation.sid()) return a.relation.sid() < b.relation.sid() ? -1 : 1;
    return 0;
  }
};

typedef TreeMap<PropertyKey, ComRef<PropertyImpl>, PropertyKeyOrder> PropertyTable;

// Made on first use and kept: handles in it must not outlive the API at
// exit, so it is emptied by whoever ends the knowledge base's use.
PropertyTable& propertyTable() {
  alignas(PropertyTable) static unsigned char storage[sizeof(PropertyTable)];
  // Placement new into raw storage registers no destructor, so the entries are not released at
  // process exit.
  static PropertyTable* table = new (storage) PropertyTable;
  return *table;
}

PropertyKey keyOf(const Object& concept, const Object& relation) {
  PropertyKey key;
  key.concept = concept;
  key.relation = relation;
  return key;
}

// A property of the pair with a reference: the watched one, or null.
PropertyImpl* tableEntry(const Object& concept, const Object& relation) {
  PropertyTable::Node* node = propertyTable().find(keyOf(concept, relation));
  return node ? node->value.share() : nullptr;
}

GamedevSingletonFactory<PropertyFactoryImpl>* s_factory = nullptr;

// Its one static instance registers both classes before they are needed and revokes them at exit;
// the factory reference is dropped last.
struct Registrar {
  Registrar() {
    // Kept past its revocation: properties may still ask for it then.
    s_factory = registerGamedevSingleton<PropertyFactoryImpl>(CLSID_PropertyFactoryImpl);
    if (s_factory) s_factory->AddRef();
    registerGamedevClass<PropertyImpl>(CLSID_PropertyImpl);
  }
  ~Registrar() {
    Com::revokeClassFactory(CLSID_PropertyImpl);
    Com::revokeClassFactory(CLSID_PropertyFactoryImpl);
    if (s_factory) s_factory->Release();
  }
} s_registrar;

const char kVariable[] = "_Variable";

// Any object as a concept handle: values are constants, which no concept
// cast accepts.
Concept asConcept(const Object& object) { return handleFor<Concept>(recordOf(object)); }

Concept findOrCreateConcept(const char* name) {
  Concept c = Concept::find(name);
  if (!c.isValid()) c = Concept::create(name, Concept(), Database());
  return c;
}

// Uses find, not create, so asking about a variable adds nothing to the knowledge base; without
// the "_Variable" concept the answer is false.
bool isDeclaredVariable(const Object& concept, const Object& relation) {
  const Concept variable = Concept::find(kVariable);
  return variable.isValid() && ZytClientQuery::hasFact(concept, variable, relation);
}

ZytProperty* newProperty(const Object& concept, const Object& relation) {
  ZytProperty* p = nullptr;
  if (Com::createInstance(CLSID_PropertyImpl, nullptr, ZytProperty::IID, reinterpret_cast<void**>(&p), nullptr) < 0)
    return nullptr;
  // The result can be ignored: a new property is not watched, so setTarget has no table entry to
  // insert and cannot fail.
  p->setTarget(concept, relation);
  return p;
}

}  // namespace

PropertyFactory* obtainPropertyFactory() {
  PropertyFactory* f = nullptr;
  if (Com::createInstance(CLSID_PropertyFactoryImpl, nullptr, PropertyFactory::IID, reinterpret_cast<void**>(&f),
                          kGameServicesModule) < 0)
    return nullptr;
  return f;
}

// -------------------------------------------------------------- property

PropertyImpl::~PropertyImpl() {
  // Must come before the concept and relation are cleared, because the table key is built from
  // them.
  setWatched(false);
  m_query = Object();
  m_relation = Object();
  m_concept = Object();
}

bool PropertyImpl::hasFact() const { return m_query.sid() != 0 && ZytClientQuery::isValid(m_query); }

Object PropertyImpl::currentValue() const { return hasFact() ? ZytClientQuery::value(m_query) : Object(); }

// Run after a store or a change of target, as the old query may stand on a fact that no longer
// applies. An incomplete pair leaves an empty query, which hasFact() reports as no value.
void PropertyImpl::requery() {
  if (m_concept.isValid() && m_relation.isValid())
    m_query = ZytClientQuery::query(m_concept, m_relation);
  else
    m_query = Object();
}

s32 PropertyImpl::type() const {
  if (!hasFact()) return 0;
  const Concept value = asConcept(currentValue());
  if (!value.isValid()) return 0;
  switch (value.type()) {
    case 1: return VARIANT_OBJECT;
    case 2: return VARIANT_STRING;
    case 3: return VARIANT_INTEGER;
    case 4:
    case 5: return VARIANT_FLOAT;
    default: return 0;
  }
}

bool PropertyImpl::boolValue() const { return hasFact() && asConcept(currentValue()).intValue() != 0; }

s32 PropertyImpl::intValue() const { return hasFact() ? asConcept(currentValue()).intValue() : 0; }

float PropertyImpl::floatValue() const {
  return hasFact() ? (float)asConcept(currentValue()).doubleValue() : 0.0f;
}

Zy::String PropertyImpl::stringValue() const {
  if (!hasFact()) return Zy::String("(null)");
  return asConcept(currentValue()).textValue();
}

Object PropertyImpl::conceptValue() const { return currentValue(); }

void PropertyImpl::tellChanging() {
  // The count is read once and runs downwards, so with three listeners the indices are 2, 1, 0.
  for (u32 i = observerCount(); i-- > 0;)
    if (PropertyListener* l = observerAt(i)) l->propertyChanging(this);
}

void PropertyImpl::tellChanged() {
  for (u32 i = observerCount(); i-- > 0;)
    if (PropertyListener* l = observerAt(i)) l->propertyChanged(this);
}

// An existing fact has its value replaced through the query; otherwise a first fact is asserted,
// provided both halves of the pair are valid.
void PropertyImpl::storeValue(const Concept& value) {
  if (hasFact())
    ZytClientQuery::setCurrent(m_query, value);
  else if (m_concept.isValid() && m_relation.isValid())
    asConcept(m_concept).assertFact(asConcept(m_relation), value);
  requery();
}

ZyResult PropertyImpl::storeTelling(const Concept& value) {
  // A listener may remove itself and so drop the table's reference, perhaps the last one; this
  // extra reference keeps the object alive until both rounds of calls are done.
  AddRef();
  tellChanging();
  storeValue(value);
  tellChanged();
  Release();
  return ZY_OK;
}

ZyResult PropertyImpl::setBoolValue(bool value) {
  if (hasFact() && boolValue() == value) return ZY_OK;
  return storeTelling(Concept((s32)(value ? 1 : 0)));
}

ZyResult PropertyImpl::setIntValue(s32 value) {
  // Without a fact intValue() reads 0, so the hasFact() test is what lets a first setIntValue(0)
  // store its value instead of passing as unchanged. The other plain setters rely on the same
  // test.
  if (hasFact() && intValue() == value) return ZY_OK;
  return storeTelling(Concept(value));
}

ZyResult PropertyImpl::setFloatValue(float value) {
  if (hasFact() && floatValue() == value) return ZY_OK;
  return storeTelling(Concept(value));
}

ZyResult PropertyImpl::setStringValue(const char* value) {
  if (!value) value = "";
  if (hasFact() && stringValue() == value) return ZY_OK;
  return storeTelling(Concept::fromText(value));
}

ZyResult PropertyImpl::setConceptValue(const Object& value) {
  const Object current = currentValue();
  // Compared by sid, so setting the concept already held changes nothing and calls no listener.
  if (current.sid() == value.sid()) return ZY_OK;
  AddRef();
  tellChanging();
  const Concept subject = asConcept(m_concept);
  const Concept relation = asConcept(m_relation);
  // The old fact is refuted before the new one is asserted, so the relation does not end up with
  // both values; the query is then renewed to find the new fact.
  if (hasFact()) subject.refute(relation, asConcept(current));
  subject.assertFact(relation, asConcept(value));
  requery();
  tellChanged();
  Release();
  return ZY_OK;
}

ZyResult PropertyImpl::remove() {
  // Erasing the table entry below can drop the last reference, while the members are still needed
  // for the refutations.
  AddRef();
  PropertyTable::Node* node = propertyTable().find(keyOf(m_concept, m_relation));
  if (node && node->value.get() == this) propertyTable().erase(node);
  const Concept variable = findOrCreateConcept(kVariable);
  const Concept subject = asConcept(m_concept);
  if (variable.isValid()) subject.refute(variable, asConcept(m_relation));
  if (hasFact()) subject.refute(asConcept(m_relation), asConcept(currentValue()));
  Release();
  return ZY_OK;
}

ZyResult PropertyImpl::setTarget(const Object& concept, const Object& relation) {
  AddRef();
  // A watched property moves its table entry to the new pair.
  const bool watched = m_watched != 0;
  // The entry has to go while the members still hold the old pair, since setWatched() finds it by
  // them.
  if (watched) setWatched(false);
  m_concept = concept;
  m_relation = relation;
  requery();
  // If the table has no room for the new entry, the property already has its new target but is no
  // longer watched, and the caller gets ZY_E_OUTOFMEMORY.
  const bool rewatched = !watched || setWatched(true);
  Release();
  return rewatched ? ZY_OK : ZY_E_OUTOFMEMORY;
}

bool PropertyImpl::setWatched(bool watched) {
  if ((m_watched != 0) == watched) return true;
  PropertyTable& table = propertyTable();
  if (watched) {
    PropertyTable::Node* node = table.insert(keyOf(m_concept, m_relation));
    if (!node) return false;
    node->value.set(this);
    m_watched = 1;
    return true;
  }
  // Cleared before the erase: that may destroy this property, and its destructor calls
  // setWatched(false) again, which then returns at once.
  m_watched = 0;
  // Only this property's own entry goes.
  PropertyTable::Node* node = table.find(keyOf(m_concept, m_relation));
  if (node && node->value.get() == this) table.erase(node);
  return true;
}

ZyResult PropertyImpl::addListener(PropertyListener* listener) {
  if (!listener || isObserving(listener)) return ZY_OK;
  if (!addObserver(listener)) return ZY_E_OUTOFMEMORY;
  if (!setWatched(true)) {
    // Undoes the addition, so a failed call leaves no listener on a property the table does not
    // hold.
    removeObserver(listener);
    return ZY_E_OUTOFMEMORY;
  }
  return ZY_OK;
}

ZyResult PropertyImpl::removeListener(PropertyListener* listener) {
  if (!listener) return ZY_OK;
  AddRef();
  // The last listener to leave takes the property out of the table; from then on it lives only by
  // its holders' references, hence the AddRef around this step.
  if (removeObserver(listener) && observerCount() == 0) setWatched(false);
  Release();
  return ZY_OK;
}

// -------------------------------------------------------------- iterator

ZyResult PropertyIteratorImpl::current(Property** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  // Past the end the result is still ZY_OK, with out left null.
  if (m_index < m_properties.count()) shareOut(m_properties[m_index].get(), out);
  return ZY_OK;
}

// --------------------------------------------------------------- factory

ZyResult PropertyFactoryImpl::property(const Object& concept, const Object& relation, Property** out) {
  if (!out || !isDeclaredVariable(concept, relation)) return ZY_E_INVALIDARG;
  // The reference taken by tableEntry() passes straight to the caller, who shares the watched
  // object and its listeners.
  if (PropertyImpl* watched = tableEntry(concept, relation)) {
    *out = watched;
    return ZY_OK;
  }
  ZytProperty* p = newProperty(concept, relation);
  if (!p) return ZY_E_OUTOFMEMORY;
  *out = p;
  return ZY_OK;
}

ZyResult PropertyFactoryImpl::properties(const Object& concept, PropertyIterator** out) {
  if (!out) return ZY_E_INVALIDARG;
  // A look-up or query refused memory finds nothing: any refusal on the way
  // answers out of memory, never a list short of a variable.
  const u32 refused = Utils::Allocator::refusedRequests();
  const Concept variable = Concept::find(kVariable);
  if (!variable.isValid()) return Utils::refusedSince(refused) ? ZY_E_OUTOFMEMORY : ZY_E_INVALIDARG;
  ComRef<PropertyIteratorImpl> it;
  it.adopt(new (std::nothrow) PropertyIteratorImpl);
  if (!it) return ZY_E_OUTOFMEMORY;
  // Walks the facts (concept, "_Variable", relation), one property for each. A concept that
  // declares nothing gives an empty iterator and ZY_OK, and an early return releases the partial
  // list through the local reference.
  for (Object q = ZytClientQuery::query(concept, variable); ZytClientQuery::isValid(q); ZytClientQuery::next(q)) {
    const Object relation = ZytClientQuery::value(q);
    ComRef<Property> p;
    if (PropertyImpl* watched = tableEntry(concept, relation))
      p.adopt(watched);
    else
      p.adopt(newProperty(concept, relation));
    // An iterator short of a property would pass for the whole list.
    if (!p || it->properties().append(p) < 0) return ZY_E_OUTOFMEMORY;
  }
  // Checked again after the loop, since a refused request could have ended the walk early and look
  // like its normal end.
  if (Utils::refusedSince(refused)) return ZY_E_OUTOFMEMORY;
  *out = it.detach();
  return ZY_OK;
}

ZyResult PropertyFactoryImpl::declareVariable(const Object& concept, const Object& relation, Property** out) {
  if (!out || !concept.isValid() || !relation.isValid()) return ZY_E_INVALIDARG;
  const Concept variable = findOrCreateConcept(kVariable);
  // Writes only the declaration. The value's own fact comes with the first set, so type() answers
  // 0 until then unless such a fact already exists.
  asConcept(concept).assertFact(variable, asConcept(relation));
  ZytProperty* p = newProperty(concept, relation);
  if (!p) return ZY_E_OUTOFMEMORY;
  *out = p;
  return ZY_OK;
}

void PropertyFactoryImpl::resetForTests() {
  PropertyTable emptied;
  // Swapping first means the properties are destroyed with the local table, while their
  // destructors look into the live one, by then empty, and not into a tree being torn down.
  propertyTable().swap(emptied);
}

u32 PropertyFactoryImpl::watchedCount() { return propertyTable().count(); }

}  // namespace Zy
