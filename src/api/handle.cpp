/*
 * Keeps the handle table's counts behind handle words and carries out the object calls on top of
 * them. An object call turns its word into a store record with recordOf; some answer from the
 * record alone, others deref it, which loads the object. Names and asset facts belong to concepts
 * in the knowledge base, so those calls go on through conceptFor. Asset edits and memorySize tell
 * a want of memory from other failures by the allocator's refusal count.
 */
#include "api/handle.h"

#include <cstring>

#include "api/nsid.h"
#include "api/zyimp.h"
#include "kernel/kb/kb.h"
#include "kernel/kb/kbconst.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/storei.h"
#include "utils/allocator.h"
#include "utils/result.h"

namespace Zy {

// ----------------------------------------------------------------- handles

void SidHandle::addRef() const {
  if (m_sid) SidTable::instance().addRef(m_sid);
}

void SidHandle::release() const {
  if (m_sid) SidTable::instance().release(m_sid);
}

SidHandle& SidHandle::operator=(SidHandle&& other) noexcept {
  if (this != &other) {
    // The source gives up its word before the old count is released, so the count has one holder
    // if that release runs other code.
    const Sid taken = other.m_sid;
    other.m_sid = 0;
    adoptSid(taken);
  }
  return *this;
}

// The new count is taken before the old one is dropped: freeing the old entry may release its
// object and the handles inside it, one of which may hold the last other count on sid. m_sid is
// switched first too, so code run by the release sees the new word.
void SidHandle::setSid(Sid sid) {
  if (sid == m_sid) return;
  SidTable& table = SidTable::instance();
  if (sid) table.addRef(sid);
  const Sid old = m_sid;
  m_sid = sid;
  if (old) table.release(old);
}

// No addRef here: the caller's count becomes this handle's. Adopting the word already held works
// too: with one count here and one from the caller, the release takes 2 down to 1.
void SidHandle::adoptSid(Sid sid) {
  const Sid old = m_sid;
  m_sid = sid;
  if (old) SidTable::instance().release(old);
}

bool SidHandle::isValid() const {
  const SidEntry* e = SidTable::instance().entryOf(m_sid);
  // detach and forget empty the reference while handles still count the entry, so finding an entry
  // is not enough.
  return e && !e->reference.isNull();
}

// Loads the object to ask it, so this can cost a read; the local pin keeps it loaded until the
// type id is out.
u32 SidHandle::typeId() const {
  const ZytOIDRefBase& record = recordOf(*this);
  if (record.isNull()) return 0;
  StorablePtr object;
  record.deref(object);
  return object.isNull() ? 0 : object->typeId();
}

// ------------------------------------------------------------------ objects

namespace {

// The object itself when it is a concept, else the concept naming it.
ZytOIDRef<> conceptFor(const ZytOIDRefBase& record) {
  if (isConcept(record)) return ZytOIDRef<>(record);
  ZytOIDRef<> concept;
  if (!record.isNull()) KnowledgeBase::instance()->conceptOfObject(record, concept);
  return concept;
}

// Whether the record is a value of the knowledge base: a constant or a
// term.
bool isKnowledgeValue(const ZytOIDRefBase& record, ZytStorableBase* object) {
  return !asTerm(record).isNull() || dynamic_cast<ZytKBConstValue*>(object) != nullptr;
}

const char* const kLoadAssets = "loadAssets";

// The relation of asset edits: "assets", or "loadAssets" made when missing.
ZytOIDRef<> assetRelation(bool load) {
  KnowledgeBase* kb = KnowledgeBase::instance();
  if (!load) return kb->standardConcept(KnowledgeBase::STD_ASSETS);
  ZytOIDRef<> relation;
  ZytKBScope* scope = nullptr;
  kb->findConcept(kLoadAssets, relation, &scope);
  // This also runs for a removal, so removing a load asset can be what creates the relation.
  if (relation.isNull()) kb->createConcept(kLoadAssets, relation, scope);
  return relation;
}

ZyResult editAsset(const Object& self, const Object& other, bool add, bool load) {
  // A concept not found, or a fact refused, for want of memory: nothing
  // changed.
  const u32 refused = Utils::Allocator::refusedRequests();
  // A request refused since the count was taken at entry makes the failure one of memory, which is
  // raised; otherwise the code is returned without raising.
  auto refusal = [refused] {
    return Utils::refusedSince(refused) ? Utils::raiseError(ZY_E_OUTOFMEMORY) : ZY_E_INVALIDARG;
  };
  const ZytOIDRef<> otherConcept = conceptFor(recordOf(other));
  const ZytOIDRef<> concept = conceptFor(recordOf(self));
  if (concept.isNull() || otherConcept.isNull()) return refusal();
  const ZytOIDRef<> relation = assetRelation(load);
  if (relation.isNull()) return refusal();
  KnowledgeBase* kb = KnowledgeBase::instance();
  const bool done = add ? kb->assertFact(concept, relation, otherConcept, true)
                        : kb->refuteFact(concept, relation, otherConcept, true);
  return done ? ZY_OK : refusal();
}

}  // namespace

bool Object::resident() const {
  const ZytOIDRefBase& record = recordOf(*this);
  return !record.isNull() && record->isLoaded();
}

ZyResult Object::addAsset(const Object& other) const { return editAsset(*this, other, true, false); }
ZyResult Object::removeAsset(const Object& other) const { return editAsset(*this, other, false, false); }
ZyResult Object::addLoadAsset(const Object& other) const { return editAsset(*this, other, true, true); }
ZyResult Object::removeLoadAsset(const Object& other) const { return editAsset(*this, other, false, true); }

ZyResult Object::destroy() const {
  // A counted copy: destroying the object may empty the table entry's own reference while the
  // record is still in use here.
  const ZytOIDRef<> record(recordOf(*this));
  if (record.isNull()) return Utils::raiseError(ZY_E_NULL_HANDLE);
  StorablePtr object;
  record.deref(object);
  // What cannot be loaded cannot be destroyed.
  if (object.isNull()) return Utils::raiseError(ZY_E_NULL_HANDLE);
  SidTable& table = SidTable::instance();
  if (object->typeId() != TYPE_CONCEPT && !isKnowledgeValue(record, object.get())) {
    const ZyResult r = object->destroy();
    // The pin goes before the detach, so this call does not keep the object loaded once the entry
    // lets go. The detach follows whatever destroy answered.
    object.release();
    table.detach(m_sid);
    return r;
  }
  object.release();
  if (!asConcept(record).isNull()) {
    KnowledgeBase::instance()->destroyConcept(record);
    table.detach(m_sid);
    return ZY_OK;
  }
  table.detach(m_sid);
  return argumentError("Can't destroy values");
}

OID Object::oid() const { return recordOf(*this).oid(); }

Object Object::fromOid(const OID& oid) {
  ZytOIDRef<> found;
  if (OID::isSet(oid)) ObjectStore::instance()->find(oid, found, nullptr);
  return handleFor<Object>(found);
}

Object Object::find(const char* name, u32 typeId) {
  const ::String className = TypeRegistry::className(typeId);
  if (className.isEmpty()) return Object();
  return findByName<Object>(name, className);
}

Object Object::find(const char* name, const Object& classConcept) {
  const ZytOIDRefBase& record = recordOf(classConcept);
  if (!isConcept(record)) return Object();
  return findByName<Object>(name, KnowledgeBase::conceptLabel(record));
}

String Object::name() const {
  const ZytOIDRefBase& record = recordOf(*this);
  if (record.isNull()) return String("");
  if (isConcept(record)) return String(KnowledgeBase::conceptLabel(record).cStr());
  return String(KnowledgeBase::objectName(conceptFor(record)).cStr());
}

bool Object::rename(const char* text) const {
  if (!text || !*text) return false;
  const ZytOIDRefBase& record = recordOf(*this);
  const ZytOIDRef<> concept = conceptFor(record);
  if (concept.isNull()) return false;
  KnowledgeBase* kb = KnowledgeBase::instance();
  if (isConcept(record)) return kb->relabelConcept(concept, text);
  // An object keeps the class part of its name, so that look-ups by class
  // and name still find it.
  const ::String label = KnowledgeBase::conceptLabel(concept);
  // Renaming "Zone$Hall" to "Cellar" finds the dollar at offset 4, so className is "Zone" and the
  // new label is made from "Cellar" and "Zone". A label without a dollar has no class part to keep
  // and is replaced whole.
  const char* dollar = std::strchr(label.cStr(), '$');
  if (!dollar) return kb->relabelConcept(concept, text);
  const ::String className(label.cStr(), (u32)(dollar - label.cStr()));
  return kb->relabelConcept(concept, makeObjectLabel(text, className.cStr()).cStr());
}

u16 Object::generation() const {
  const ZytOIDRefBase& record = recordOf(*this);
  return record.isNull() ? 0 : record->changeCount();
}

bool Object::isPersistent() const {
  const ZytOIDRefBase& record = recordOf(*this);
  return !record.isNull() && record->owner() != nullptr;
}

u32 Object::diskSize() const {
  const ZytOIDRefBase& record = recordOf(*this);
  return record.isNull() ? 0 : record->dataSize();
}

u32 Object::memorySize() const {
  const ZytOIDRefBase& record = recordOf(*this);
  if (record.isNull()) return 0;
  // Measured loaded: the store measures only a live instance. A measure
  // refused memory says so: its 0 alone would read as "no bytes".
  const u32 refused = Utils::Allocator::refusedRequests();
  StorablePtr object;
  record.deref(object);
  const u32 size = object.isNull() ? 0 : ObjectStore::instance()->remeasure(record);
  // A size other than 0 is returned as it is, even if a request was refused on the way.
  if (size == 0 && Utils::refusedSince(refused)) Utils::raiseError(ZY_E_OUTOFMEMORY);
  return size;
}

}  // namespace Zy
