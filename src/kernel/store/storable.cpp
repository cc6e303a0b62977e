/*
 * Ties storable objects to a record that carries their id and flags, and writes and reads objects
 * in a stream behind the id of their class. A constructor makes the record first and then enters
 * it in the store's in-memory table; if either step fails the object is left with a null record,
 * which wholeOrNull takes as a failed construction. The modified flag lives in the record, so an
 * object without one reports itself unmodified. The streamable base supplies defaults that do
 * nothing.
 */
#include "kernel/store/storable.h"

#include <new>

#include "kernel/store/dstream.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/storei.h"
#include "kernel/store/wnminfo.h"
#include "utils/result.h"

namespace {
KnowableForgetHook g_forgetHook = nullptr;
}

void setKnowableForgetHook(KnowableForgetHook hook) { g_forgetHook = hook; }
KnowableForgetHook knowableForgetHook() { return g_forgetHook; }

ZytStreamable::~ZytStreamable() {}
ZyResult ZytStreamable::write(DStream&) { return ZY_OK; }
ZyResult ZytStreamable::read(DStream&) { return ZY_OK; }
const ZytOIDRefBase& ZytStreamable::nativeClass() { return defaultNativeClass(); }
const ZytOIDRefBase& ZytStreamable::metaClass() { return nativeClass(); }
bool ZytStreamable::isModified() { return false; }
void ZytStreamable::setModified(bool) {}
String ZytStreamable::className() { return String(); }
int ZytStreamable::onLoaded() { return 0; }
void ZytStreamable::prepareSave(int) {}
bool ZytStreamable::preparedForSave() { return true; }
u32 ZytStreamable::memorySize() { return 0; }
bool ZytStreamable::isPersistable() { return false; }
const ZytOIDRefBase& ZytStreamable::defaultNativeClass() { return ZytOIDRef<>::nullRef(); }

ZytStorableBase::ZytStorableBase() : m_memorySize(0) {
  makeRecord(nullptr);
  registerNew();
}

// The look-up covers the open volumes alone. When one of them holds the id, null is passed on and
// makeRecord generates another, so the caller has to read the real id back from oid().
ZytStorableBase::ZytStorableBase(const OID* id) : m_memorySize(0) {
  if (!id) return;
  ObjectStore* store = ObjectStore::instance();
  ZytOIDRef<> existing;
  if (store) store->find(*id, existing, nullptr);
  makeRecord(existing.isNull() ? id : nullptr);
  registerNew();
}

ZytStorableBase::~ZytStorableBase() {
  // A record must not keep pointing at a deleted instance.
  if (!m_record.isNull() && m_record->instance() == this) m_record->setInstance(nullptr);
}

void ZytStorableBase::makeRecord(const OID* id) {
  if (id) {
    OIDInfo* record = new (std::nothrow) OIDInfo(*id);
    if (record) record->setInstance(this);
    m_record = ZytOIDRef<>(record);
    return;
  }
  OIDInfo* record = OIDInfo::OIDInfoForInstance(this);
  // A generated id must not name a record the store already holds.
  ObjectStore* store = ObjectStore::instance();
  // registerNew runs later, so a hit here is another object's record; ids are drawn until one is
  // free.
  while (record && store && store->findInMemory(record->oid())) {
    OID fresh;
    OID::generate(fresh);
    record->setOid(fresh);
  }
  m_record = ZytOIDRef<>(record);
}

void ZytStorableBase::registerNew() {
  m_memorySize = 0;
  setModified(true);
  ObjectStore* store = ObjectStore::instance();
  if (!store || m_record.isNull() || store->addInMemory(m_record.oid(), m_record.record())) return;
  // A record the store cannot find would let another object take its id:
  // the object goes without one, as when the record cannot be made.
  m_record->setInstance(nullptr);
  m_record = ZytOIDRef<>();
  Utils::raiseError(ZY_E_OUTOFMEMORY);
}

const ZytOIDRefBase& ZytStorableBase::metaClass() {
  return m_record.isNull() ? ZytOIDRef<>::nullRef() : m_record->classMeta();
}

bool ZytStorableBase::isModified() {
  return !m_record.isNull() && (m_record->flags() & OIDInfo::MODIFIED);
}

void ZytStorableBase::setModified(bool flag) {
  if (!m_record.isNull()) m_record->setModified(flag);
}

u32 ZytStorableBase::memorySize() { return m_memorySize; }
bool ZytStorableBase::isPersistable() { return true; }

ZyResult ZytStorableBase::destroy() {
  if (m_record.isNull()) return ZY_E_INVALIDARG;
  return m_record->destroy(true, true) ? ZY_OK : ZY_E_FAIL;
}

void ZytStorableBase::purge() {}
bool ZytStorableBase::canDisplace() { return true; }
u32 ZytStorableBase::typeId() { return 1; }

void ZytStorableBase::clearHeader() {
  resetCount();
  // The slot holds no counted reference yet.
  new (&m_record) ZytOIDRef<>();
  m_memorySize = 0;
}

// ---------------------------------------------------------------- objects in a stream

ZyResult DStream::writeObject(ZytStreamable& obj) {
  writeOid(obj.metaClass().oid());
  const ZyResult r = obj.write(*this);
  if (ZY_SUCCEEDED(r) && m_outOfMemory) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  return r;
}

ZyResult DStream::readObject(ZytStreamable& obj) {
  OID classId;
  // The id is only consumed: the type of obj decides the layout, and the class read is not
  // compared with it.
  const ZyResult r = readOid(classId);
  if (ZY_FAILED(r)) return r;
  return obj.read(*this);
}

ZyResult DStream::readPolymorphic(ZytStreamable*& out) {
  out = nullptr;
  OID classId;
  ZyResult r = readOid(classId);
  if (ZY_FAILED(r)) return r;
  const NativeClassRegistry& registry = NativeClassRegistry::instance();
  out = registry.createInstance(classId);
  // A class the registry cannot create gives ZY_OK with out null and the rest of the object
  // unread, so success alone does not mean there is an object. A class it can create but did not
  // is taken as lack of memory.
  if (!out) return registry.canCreate(classId) ? Utils::raiseError(ZY_E_OUTOFMEMORY) : ZY_OK;
  r = out->read(*this);
  // out stays set when the read fails, so the caller still has the created object to deal with.
  if (ZY_FAILED(r)) return r;
  out->setModified(false);
  return ZY_OK;
}
