/*
 * Drives one cursor from either of two sources: a set m_store means stored objects, filtered one
 * by one, and a null m_store means facts of the knowledge base found under m_key. The handle calls
 * at the end resolve their word to such a cursor and forward to it. Failure is remembered in
 * m_failed, which makes valid answer false until first clears it, and which the handle layer turns
 * into ZY_E_OUTOFMEMORY. A store walk has to rest on an acceptable object or at its end, so
 * construction, next and first finish with skipUnacceptable.
 */
#include "api/objiter.h"

#include <new>

#include "api/apiconcept.h"
#include "api/database.h"
#include "api/zyimp.h"
#include "kernel/kb/kb.h"
#include "kernel/kb/kbconst.h"
#include "kernel/store/storei.h"
#include "utils/allocator.h"
#include "utils/result.h"

namespace Zy {

namespace {

// A persistent engine object that is no concept; objects that cannot be
// loaded are passed over, unless memory was refused meanwhile (refused).
bool acceptable(const ZytOIDRefBase& reference, bool& refused) {
  // Read before the load, so that a null object can be told apart afterwards: a refusal since then
  // means memory ran out, none means the object simply cannot be loaded.
  const u32 before = Utils::Allocator::refusedRequests();
  StorablePtr object;
  reference.deref(object);
  if (object.isNull()) {
    refused = Utils::refusedSince(before);
    return false;
  }
  const u32 typeId = object->typeId();
  // Whole multiples of TYPE_OBJECT pass: were it 100, an id of 300 would be accepted and 305
  // passed over.
  return typeId % TYPE_OBJECT == 0 && typeId != TYPE_CONCEPT;
}

}  // namespace

ZytObjectIterator::ZytObjectIterator(const ZytOIDRefBase& tree, const ZytOIDRefBase& key, VolumeHeader* volume)
    : m_key(key), m_store(nullptr), m_failed(false) {
  // The key alone picks the source. On this path m_store stays null, which is how the other
  // methods recognise a fact walk.
  if (!key.isNull()) {
    startFacts(tree, KnowledgeBase::instance()->findScopeOfVolume(volume));
    return;
  }
  m_store = new (std::nothrow) StoreWalk(volume, OID::null());
  if (!m_store) {
    m_failed = true;
    return;
  }
  // The new walk already stands on the first stored object, which may be one to pass over.
  skipUnacceptable();
}

ZytObjectIterator::ZytObjectIterator(u32 typeId, VolumeHeader* volume) : m_store(nullptr), m_failed(false) {
  // A name, concept or walk refused for memory is no class without objects.
  const u32 refused = Utils::Allocator::refusedRequests();
  makeClassWalk(typeId, volume);
  m_failed = Utils::refusedSince(refused);
}

void ZytObjectIterator::makeClassWalk(u32 typeId, VolumeHeader* volume) {
  KnowledgeBase* kb = KnowledgeBase::instance();
  ZytKBScope* scope = kb->findScopeOfVolume(volume);
  const ::String className = TypeRegistry::className(typeId);
  if (className.isEmpty()) return;
  // findConcept receives the scope by address and could change it; the copy keeps the volume's own
  // scope for startFacts.
  ZytKBScope* where = scope;
  kb->findConcept(className.cStr(), m_key, &where);
  if (m_key.isNull()) return;
  startFacts(kb->standardConcept(KnowledgeBase::STD_ISA), scope);
}

ZytObjectIterator::~ZytObjectIterator() {
  delete m_store;
  m_facts.reset();
  m_key.release();
}

::String ZytObjectIterator::className() { return storedClassName<ZytObjectIterator>(); }

// Both forms read m_key, so it must be set before the call. Without a scope the walk runs on the
// knowledge base as a whole.
void ZytObjectIterator::startFacts(const ZytOIDRefBase& tree, ZytKBScope* scope) {
  if (scope)
    m_facts.init(scope, tree, m_key);
  else
    m_facts = KBFactIterator(KnowledgeBase::instance(), tree, m_key);
  // A tree that could not be loaded is no end of the walk.
  if (m_facts.failed()) m_failed = true;
}

void ZytObjectIterator::skipUnacceptable() {
  bool refused = false;
  while (m_store->isValid() && !acceptable(m_store->current(), refused)) {
    if (refused) {
      // The cursor is left on the object that could not be checked; m_failed is what ends the
      // walk.
      m_failed = true;
      return;
    }
    m_store->next();
  }
}

bool ZytObjectIterator::valid() const {
  // Tested first because after a failure the cursor may still stand on an object.
  if (m_failed) return false;
  return m_store ? m_store->isValid() : !m_facts.atEnd();
}

ZytOIDRef<> ZytObjectIterator::current() const {
  if (m_store) return m_store->current();
  ZytOIDRef<> object;
  if (m_facts.atEnd()) return object;
  const ZytOIDRef<> value = m_facts.value();
  // A value that is no concept, or has no object, gives null while valid still answers true, so
  // null here does not mean the end.
  if (isConcept(value)) KnowledgeBase::instance()->objectOfConcept(value, object);
  return object;
}

void ZytObjectIterator::next() {
  if (!m_store) {
    m_facts.next();
    if (m_facts.failed()) m_failed = true;
    return;
  }
  // A failed walk does not move on past the unchecked object; only first revives it.
  if (m_failed || !m_store->isValid()) return;
  m_store->next();
  skipUnacceptable();
}

void ZytObjectIterator::first() {
  if (!m_store) {
    // Without a key no fact walk was ever started, so there is nothing to restart and an earlier
    // failure stays.
    if (!m_key.isNull()) m_failed = false;
    m_facts.first();
    if (m_facts.failed()) m_failed = true;
    return;
  }
  m_failed = false;
  m_store->seek();
  skipUnacceptable();
}

void ZytObjectIterator::volumeClosing(VolumeHeader* volume) {
  if (m_store) {
    m_store->volumeClosing(volume);
    return;
  }
  // A walk standing in the closing database's scope ends there.
  ZytKBScope* scope = m_facts.scope();
  if (scope && scope->volume() == volume) m_facts.reset();
}

// ------------------------------------------------------------------ handles

namespace {

// Takes ownership, and accepts null so that callers can pass the result of a nothrow new directly.
// An empty walk still gets a handle here, unlike in the type id constructor.
ObjectIterator adoptIterator(ZytObjectIterator* iterator) {
  if (!iterator || iterator->record().isNull() || iterator->failed()) {
    delete iterator;
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return ObjectIterator();
  }
  return handleFor<ObjectIterator>(ZytOIDRef<>(iterator->record()));
}

}  // namespace

ObjectIterator::ObjectIterator(u32 typeId, const Database& database) {
  ZytObjectIterator* iterator = new (std::nothrow) ZytObjectIterator(typeId, databaseVolume(database));
  if (!iterator || iterator->record().isNull() || iterator->failed()) {
    delete iterator;
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return;
  }
  // Held here so that an empty walk is dropped with this reference.
  const ZytOIDRef<> reference(iterator->record());
  if (iterator->valid()) adoptSid(SidTable::instance().countedSid(reference));
}

ObjectIterator::ObjectIterator(const Concept& concept, const Database& database) {
  if (ZY_FAILED(optionalArgument(concept)) || ZY_FAILED(optionalArgument(database))) return;
  const ZytOIDRefBase& record = recordOf(concept);
  ZytOIDRef<> key;
  if (!record.isNull()) key = record;
  // A null key selects the store walk, which ignores the tree, so none is looked up.
  const ZytOIDRef<> tree = key.isNull() ? ZytOIDRef<>() : KnowledgeBase::instance()->standardConcept(KnowledgeBase::STD_ISA);
  *this = adoptIterator(new (std::nothrow) ZytObjectIterator(tree, key, databaseVolume(database)));
}

bool ObjectIterator::valid() const {
  const ZytObjectIterator* iterator = peekImpl<ZytObjectIterator>(*this);
  // The record test answers false for a handle whose reference no longer names a record, even if
  // an object was found.
  return iterator && recordOf(*this).record() && iterator->valid();
}

Object ObjectIterator::current() const {
  ZytObjectIterator* iterator = implOf<ZytObjectIterator>(*this);
  return iterator ? handleFor<Object>(iterator->current()) : Object();
}

ZyResult ObjectIterator::next() const {
  ZytObjectIterator* iterator = implOf<ZytObjectIterator>(*this);
  if (!iterator) return ZY_E_FAIL;
  // Only the step that fails raises. If the third object cannot be checked, the call leaving the
  // second reports it, and later calls return ZY_OK with valid false.
  const bool failedBefore = iterator->failed();
  iterator->next();
  return iterator->failed() && !failedBefore ? Utils::raiseError(ZY_E_OUTOFMEMORY) : ZY_OK;
}

void ObjectIterator::first() const {
  ZytObjectIterator* iterator = implOf<ZytObjectIterator>(*this);
  // The restart can fail again; no code is returned, so callers learn of it through valid.
  if (iterator) iterator->first();
}

ObjectIterator ObjectIterator::cast(const Object& object) {
  return castExact<ObjectIterator>(object, TYPE_OBJECT_ITERATOR);
}

// ----------------------------------------------------------- object assets

namespace {

// A walk of the object's concept's facts under "assets" or "loadAssets";
// the null iterator without a concept or a relation.
ObjectIterator assetWalk(const ZytOIDRefBase& record, bool load) {
  KnowledgeBase* kb = KnowledgeBase::instance();
  ZytOIDRef<> concept;
  if (isConcept(record))
    concept = record;
  else if (!record.isNull())
    kb->conceptOfObject(record, concept);
  if (concept.isNull()) return ObjectIterator();
  ZytOIDRef<> relation;
  if (load)
    kb->findConcept("loadAssets", relation, nullptr);
  else
    relation = kb->standardConcept(KnowledgeBase::STD_ASSETS);
  // A null relation must stop here: passed on as the key, it would start a walk over every stored
  // object.
  if (relation.isNull()) return ObjectIterator();
  // The roles are swapped against the "isa" walks: here the object's concept is the tree and the
  // relation is the key.
  return adoptIterator(new (std::nothrow) ZytObjectIterator(concept, relation, nullptr));
}

}  // namespace

ObjectIterator Object::assets() const { return assetWalk(recordOf(*this), false); }

ObjectIterator Object::loadAssets() const { return assetWalk(recordOf(*this), true); }

}  // namespace Zy
