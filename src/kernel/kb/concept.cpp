/*
 * Builds concepts and the object map on top of the persistent B-tree, and registers the node and
 * vector types those trees are stored in. A new concept passes from make through a constructor to
 * makeConceptRecord, which replaces the id its record was born with and then sets the label; make
 * afterwards checks that the allocations held. Stored concepts come back through read, which must
 * take the fields in the order write put them. A reference is turned into a live concept by
 * conceptOf, which filters by id kind before loading and by type id after.
 */
#include "kernel/kb/concept.h"

#include <new>

#include "kernel/store/storei.h"
#include "utils/result.h"

ZY_REGISTER_STORABLE(ZytConcept)
ZY_REGISTER_STORABLE(ZytFactTree::Node)
ZY_REGISTER_STORABLE(StreamableVector<OID2>)
ZY_REGISTER_STORABLE(ZytKBObjectMap)
ZY_REGISTER_STORABLE(ZytObjectMapTree::Node)
ZY_REGISTER_STORABLE(StreamableVector<OID3>)
ZY_REGISTER_STORABLE(StreamableVector<ZytFactTree::Node::Link>)
ZY_REGISTER_STORABLE(ZytFactTree)
ZY_REGISTER_STORABLE(ZytObjectMapTree)
ZY_REGISTER_STORABLE(StreamableOrderedVector<OID2>)
ZY_REGISTER_STORABLE(StreamableOrderedVector<OID3>)
ZY_REGISTER_STORABLE(StreamableVector<ZytOIDRef<ZytFactTree::Node>>)
ZY_REGISTER_STORABLE(StreamableVector<ZytOIDRef<ZytObjectMapTree::Node>>)

template <>
int BTreeNode<OID2, OID, true>::onLoaded() {
  setFlags(1);
  return 1;
}

ZytConcept::ZytConcept() : ZytFactTree(ORDER), m_flags(0) {}

ZytConcept::ZytConcept(const char* label) : ZytFactTree(ORDER, NewObject()), m_flags(0) {
  makeConceptRecord(label, nullptr);
}

ZytConcept::ZytConcept(const char* label, const OID& oid) : ZytFactTree(ORDER, NewObject()), m_flags(0) {
  makeConceptRecord(label, &oid);
}

ZytConcept* ZytConcept::make(const char* label, const OID* oid) {
  ZytConcept* made = oid ? new (std::nothrow) ZytConcept(label, *oid) : new (std::nothrow) ZytConcept(label);
  made = wholeOrNull(made);
  // A null or empty label is accepted as it stands; a non-empty one that left m_label without
  // characters means the text could not be stored.
  if (made && label && *label && !made->m_label.chars()) {
    // The record lets the concept go.
    const ZytOIDRef<> record(made->record());
    made = nullptr;
  }
  if (!made) Utils::raiseError(ZY_E_OUTOFMEMORY);
  return made;
}

void ZytConcept::makeConceptRecord(const char* label, const OID* given) {
  OIDInfo* rec = record().record();
  if (rec) {
    // Taken out of the table first, while the record still carries the id it was created with. The
    // new id is the given one, or one derived from the old id with kind 13.
    ObjectStore::instance()->removeInMemory(rec);
    OID id;
    if (given)
      id = *given;
    else
      OID::setKind(id, rec->oid(), KIND);
    rec->setOid(id);
    rec->setClassReference(nativeClassRefOf<ZytConcept>());
  }
  m_label.assign(label);
}

ZyResult ZytConcept::write(DStream& stream) {
  ZyResult r = ZytFactTree::write(stream);
  if (ZY_FAILED(r)) return r;
  stream.writeUInt32(m_flags);
  stream.writeString(String(m_label.cStr()));
  return ZY_OK;
}

ZyResult ZytConcept::read(DStream& stream) {
  ZyResult r = ZytFactTree::read(stream);
  if (ZY_SUCCEEDED(r)) r = stream.readUInt32(m_flags);
  String text;
  if (ZY_SUCCEEDED(r)) r = stream.readString(text);
  if (ZY_SUCCEEDED(r)) {
    m_label.assign(text.cStr());
    // A label cut short would make the concept another one, or none.
    if (m_label.length() != text.length()) r = Utils::raiseError(ZY_E_OUTOFMEMORY);
  }
  return r;
}

const ZytOIDRefBase& ZytConcept::nativeClass() { return nativeClassRefOf<ZytConcept>(); }

String ZytConcept::className() { return storedClassName<ZytConcept>(); }

u32 ZytConcept::memorySize() {
  u32 size = 28;
  // The root node counts only when it is already in memory, so asking for the size does not load
  // it.
  if (!root().isNull() && root()->isLoaded()) size += root()->instance()->memorySize();
  return size;
}

void ZytConcept::setLabel(const char* text) {
  m_label.assign(text);
  setModified(true);
}

void ZytConcept::setFlags(u32 flags) {
  m_flags = flags;
  setModified(true);
}

void ZytConcept::setComplete(bool on) { setFlags(on ? (m_flags | FLAG_COMPLETE) : (m_flags & ~FLAG_COMPLETE)); }

void ZytConcept::setFixed(bool on) { setFlags(on ? (m_flags | FLAG_FIXED) : (m_flags & ~FLAG_FIXED)); }

bool isConceptOid(const OID& oid) {
  // Kind 14 passes here as well, although new concepts get 13 and hasConceptKind accepts 13 alone.
  const u32 kind = OID::kind(oid);
  return kind == 13 || kind == 14;
}

bool isConcept(const ZytOIDRefBase& reference) { return isConceptOid(reference.oid()); }

// The caller must keep hold alive for as long as it uses the returned pointer, since hold is what
// pins the object.
ZytConcept* conceptOf(const ZytOIDRefBase& reference, StorablePtr& hold) {
  hold.release();
  if (!isConcept(reference)) return nullptr;
  if (reference.deref(hold) != ZY_OK || hold.isNull()) return nullptr;
  if (hold->typeId() != 955) {
    hold.release();
    return nullptr;
  }
  return hold.as<ZytConcept>();
}

ZytKBObjectMap::ZytKBObjectMap(New) : ZytObjectMapTree(ZytConcept::ORDER, NewObject()) {
  // Without memory for its record the map is not made: its maker checks.
  if (!record().isNull()) record()->setClassReference(nativeClassRefOf<ZytKBObjectMap>());
}

const ZytOIDRefBase& ZytKBObjectMap::nativeClass() { return nativeClassRefOf<ZytKBObjectMap>(); }

String ZytKBObjectMap::className() { return storedClassName<ZytKBObjectMap>(); }
