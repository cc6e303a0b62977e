/*
 * Implements the counting rules behind the two kinds of handle, and the passing of references
 * through streams. A persistent reference counts a record, and dropping it can unload the live
 * instance or free the record. Dereferencing yields an instance pointer, which counts the instance
 * itself; its last release either deletes the instance or hands its record to the memory budget.
 * Index entries hold record counts too and give them up by the same path. Streams carry plain ids,
 * resolved on reading through the stream's owning index and, for ordinary references, the store as
 * well.
 */
#include "kernel/store/oidref.h"

#include "kernel/store/budget.h"
#include "kernel/store/dstream.h"
#include "kernel/store/oididx.h"
#include "kernel/store/oidiref.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/storable.h"
#include "kernel/store/storei.h"
#include "kernel/store/wnminfo.h"
#include "kernel/store/storelog.h"

ZY_REGISTER_STORABLE(ZytOIDiRef)
ZY_REGISTER_STORABLE(POS<OIDInfo>)
ZY_REGISTER_STORABLE(PS<OIDInfo>)
ZY_REGISTER_STORABLE(StreamableVector<OID>)
ZY_REGISTER_STORABLE(StreamableOrderedVector<ZytOIDiRef>)

ZytOIDRefBase::ZytOIDRefBase(OIDInfo* record) : m_record(record) {
  if (m_record) m_record->addRef();
}

ZytOIDRefBase::ZytOIDRefBase(const ZytOIDRefBase& other) : m_record(other.m_record) {
  if (m_record) m_record->addRef();
}

// The count moves with the pointer, so no addRef is needed. The source is emptied before the old
// record is released, because that release can unload or delete objects.
ZytOIDRefBase& ZytOIDRefBase::operator=(ZytOIDRefBase&& other) noexcept {
  if (this != &other) {
    OIDInfo* taken = other.m_record;
    other.m_record = nullptr;
    release();
    m_record = taken;
  }
  return *this;
}

ZytOIDRefBase ZytOIDRefBase::adopt(OIDInfo* record) {
  ZytOIDRefBase ref;
  ref.m_record = record;
  return ref;
}

void ZytOIDRefBase::assign(const ZytOIDRefBase& other) {
  OIDInfo* record = other.m_record;
  if (record) record->addRef();
  release();
  m_record = record;
}

// A loaded record held by two references counts 3, the instance's own included: the first release
// leaves 2 and does nothing more, the second leaves 1 and detaches the instance.
void ZytOIDRefBase::release() {
  OIDInfo* record = m_record;
  if (!record) return;
  // Cleared before the count drops, so whatever the unloading below sets off finds this reference
  // already null.
  m_record = nullptr;
  const s32 count = record->releaseCount();
  if (count == 1 && record->isLoaded()) {
    // The remaining count is the instance's back reference: let the
    // instance go when nobody else uses it.
    record->detachInstance();
  } else if (count == 0) {
    ObjectStore* store = ObjectStore::instance();
    if (store) store->removeInMemory(record);
    delete record;
  }
}

const OID& ZytOIDRefBase::oid() const { return m_record ? m_record->oid() : OID::null(); }

// A null reference answers ZY_OK with a null pointer, so callers must test the pointer as well as
// the result.
ZyResult ZytOIDRefBase::deref(StorablePtr& out) const {
  out.release();
  if (!m_record) return ZY_OK;
  ZytStorableBase* instance = m_record->instance();
  // An instance waiting in the purge list is not handed out directly; it takes the getInstance
  // path, as one not in memory does.
  if (instance && !m_record->inPurgeList()) {
    out.construct(instance);
    return ZY_OK;
  }
  return m_record->getInstance(out);
}

// With load set this may bring the object in; the pin is dropped again on return, so true does not
// promise that the instance stays.
bool ZytOIDRefBase::isLoaded(bool load) const {
  if (!m_record) return false;
  if (!load) return m_record->isLoaded();
  StorablePtr p;
  deref(p);
  return !p.isNull();
}

bool ZytOIDRefBase::save() const { return m_record ? m_record->save() : false; }

ZyResult ZytOIDRefBase::destroy() const {
  if (!m_record) return ZY_E_FAIL;
  StorablePtr p;
  deref(p);
  if (p.isNull()) return ZY_E_FAIL;
  return p->destroy();
}

const ZytOIDRefBase& ZytOIDRefBase::metaClass() const { return m_record->classMeta(); }

const OID& ZytOIDRefBase::classOid() const { return m_record->classOid(); }

void ZytOIDRefBase::setClass(const ZytOIDRefBase& classReference) const {
  m_record->setClassReference(classReference);
}

bool ZytOIDRefBase::isMarked() const { return m_record && (m_record->flags() & OIDInfo::MARK); }

void ZytOIDRefBase::copyIdWithKind(OIDInfo* record, u32 kind) const {
  OID id;
  OID::setKind(id, oid(), kind);
  record->setOid(id);
}

String ZytOIDRefBase::name() const { return m_record ? m_record->name() : String("undefined"); }

ZytOIDRef<> oidRefFromIndex(const OID& oid, OIDIndex* index, bool loadedOnly) {
  if (OID::isPlainKind(oid)) return NativeClassRegistry::instance().refOfId(oid);
  if (!index) return ZytOIDRef<>();
  return ZytOIDRef<>(loadedOnly ? index->findLoaded(oid) : index->find(oid));
}

const ZytOIDRef<>& oidNullRef() {
  // Made in place, never destroyed: static destructors may still release
  // references, and a first use short of memory must still find it.
  alignas(ZytOIDRef<>) static unsigned char storage[sizeof(ZytOIDRef<>)];
  static const ZytOIDRef<>* shared = new (storage) ZytOIDRef<>();
  return *shared;
}

// Counting first keeps self-assignment harmless: a sole pointer goes from 1 to 2 and back to 1,
// never reaching the 0 that would park or unload the instance.
StorablePtr& StorablePtr::operator=(const StorablePtr& other) {
  ZytStorableBase* instance = other.m_instance;
  if (instance) instance->addRef();
  release();
  m_instance = instance;
  return *this;
}

StorablePtr StorablePtr::fromRef(const ZytOIDRefBase& ref) {
  StorablePtr p;
  ref.deref(p);
  return p;
}

// Overwrites the pointer without releasing it, so it must be empty here; deref releases its target
// first for this reason.
void StorablePtr::construct(ZytStorableBase* instance) {
  m_instance = instance;
  if (instance) instance->addRef();
}

void StorablePtr::release() {
  ZytStorableBase* instance = m_instance;
  if (!instance) return;
  m_instance = nullptr;
  OIDInfo* record = instance->record().record();
  // Objects without a record are not counted.
  if (!record) return;
  if (instance->releaseCount() != 0) return;
  const u32 flags = record->flags();
  if (flags & OIDInfo::UNLOAD_ON_RELEASE) {
    if ((flags & OIDInfo::MODIFIED) && record->owner()) {
      // Unsaved changes stay in memory until saved.
      record->setFlags(flags & ~OIDInfo::UNLOAD_ON_RELEASE);
    } else {
      // The record is updated before the delete, since the instance holds a count on it and the
      // record may go with it. Nothing touches either afterwards.
      record->setInstance(nullptr);
      record->setFlags(flags & ~OIDInfo::UNLOAD_ON_RELEASE);
      delete instance;
      return;
    }
  }
  if (record->owner()) MemoryBudget::instance().displace(record);
}

ZytOIDiRef& ZytOIDiRef::operator=(const ZytOIDiRef& other) {
  OIDInfo* record = other.get();
  if (record) record->addRef();
  releaseRecord();
  // The count taken above becomes this entry's.
  m_ptr = P<OIDInfo>(record);
  if (record) record->releaseCount();
  return *this;
}

void ZytOIDiRef::releaseRecord() {
  // The entry's count passes to a temporary reference, whose release
  // follows the persistent reference rules.
  ZytOIDRefBase::adopt(m_ptr.detach()).release();
}

// Reading an object of another type deletes it and leaves the entry empty, though the result may
// still be success.
ZyResult ZytOIDiRef::read(DStream& stream) {
  releaseRecord();
  ZytStreamable* made = nullptr;
  const ZyResult r = stream.readPolymorphic(made);
  OIDInfo* record = dynamic_cast<OIDInfo*>(made);
  if (ZY_SUCCEEDED(r) && record) {
    m_ptr = P<OIDInfo>(record);
  } else if (made) {
    delete made;
  }
  return r;
}

void ZytOIDiRef::buildMeta() {
  if (get()) get()->buildMeta();
}

// ---------------------------------------------------------------- references in a stream

namespace {
// Stream reads report under the stream's name.
const char kStreamSource[] = "dstream";
}  // namespace

void DStream::writeReference(const ZytOIDRefBase& ref) { writeOid(ref.oid()); }

// A failed id read leaves the target as it was; an unset id makes it null. An id that resolves
// nowhere is logged and also gives null with ZY_OK, so one lost object does not stop the rest of
// the stream.
ZyResult DStream::readReference(ZytOIDRefBase& out) {
  OID oid;
  const ZyResult r = readOid(oid);
  if (ZY_FAILED(r)) return r;
  out.release();
  if (!OID::isSet(oid)) return ZY_OK;
  if (OID::kind(oid) != 15) out = ZytOIDRef<>::fromIndex(oid, m_owner);
  if (out.isNull()) {
    ObjectStore* store = ObjectStore::instance();
    if (store) store->find(oid, out, nullptr);
  }
  if (out.isNull()) {
    const String text = OID::toString(oid);
    ZY_DB_WARNING(kStreamSource, "Could not resolve persistent reference %s", text.cStr());
  }
  return ZY_OK;
}

// Unlike readReference, this looks in the owning index alone, with no store lookup and no warning.
ZyResult DStream::readIndexEntry(ZytOIDRefBase& out) {
  OID oid;
  const ZyResult r = readOid(oid);
  if (ZY_FAILED(r)) return r;
  out.release();
  if (!OID::isSet(oid) || !m_owner) return ZY_OK;
  OIDInfo* record = m_owner->findNodeRecord(oid);
  if (record) {
    record->setOwner(m_owner);
    out = ZytOIDRef<>(record);
  }
  return ZY_OK;
}
