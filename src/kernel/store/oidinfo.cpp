#include "kernel/store/oidinfo.h"

#include <new>

#include "kernel/store/budget.h"
#include "kernel/store/classreg.h"
#include "kernel/store/dstream.h"
#include "kernel/store/metaobj.h"
#include "kernel/store/oididx.h"
#include "kernel/store/storei.h"
#include "kernel/store/storelog.h"
#include "kernel/store/vol.h"
#include "kernel/store/wnminfo.h"
#include "sys/ps2/syslock.h"
#include "utils/allocator.h"
#include "utils/lumpalloc.h"
#include "utils/result.h"
#include "utils/kept.h"

ZY_REGISTER_STORABLE(OIDInfo)

namespace {

const char kSource[] = "oidinfo";
const int kLoadTag = 3;

const GenericStorage* g_genericStorage = nullptr;
// Elements that could not be read (any record's): a load during which one
// failed may succeed later.
u32 g_unreadElements = 0;

// Holds the store lock for a scope.
class DemandLock {
public:
  DemandLock() { OIDInfo::storeLock().lock(); }
  ~DemandLock() { OIDInfo::storeLock().unlock(); }
};

// Answers a load of `oid` that made nothing: out of memory when a request
// was refused since `refused`, else no data.
ZyResult loadFailed(const OID& oid, u32 refused) {
  char text[OID::kTextSize];
  if (Utils::refusedSince(refused)) {
    ZY_DB_ERROR(kSource, "out of memory loading object %s", OID::format(oid, text));
    return Utils::raiseError(ZY_E_OUTOFMEMORY);
  }
  ZY_DB_ERROR(kSource, "object %s has no persistent data.", OID::format(oid, text));
  return ZY_E_DATA_NOT_READ;
}

}  // namespace

OIDInfo::OIDInfo()
    : m_flags(0), m_dataPosition(0), m_dataSize(0), m_instance(nullptr), m_owner(nullptr) {}

OIDInfo::OIDInfo(const OID& oid)
    : m_flags(0), m_oid(oid), m_dataPosition(0), m_dataSize(0), m_instance(nullptr),
      m_owner(nullptr) {}

OIDInfo::~OIDInfo() {
  MemoryBudget::instance().retake(this);
  m_instance = nullptr;
  m_classRef.release();
}

OIDInfo* OIDInfo::OIDInfoForInstance(ZytStorableBase* instance) {
  OID id;
  OID::generate(id);
  OIDInfo* record = new (std::nothrow) OIDInfo(id);
  if (record) record->m_instance = instance;
  return record;
}

OIDInfo* OIDInfo::OIDInfoForElement(const OID& oid, const ZytOIDRefBase& classReference,
                                    u32 dataPosition, u32 dataSize) {
  OIDInfo* record = new (std::nothrow) OIDInfo(oid);
  if (!record) return nullptr;
  record->setClassReference(classReference);
  record->m_dataPosition = dataPosition;
  record->m_dataSize = dataSize;
  return record;
}

// Records come from cells, as on the console, in every build but the address
// sanitizer's, which sees each record as a block of its own. Lists sorted by
// a record's address (the sounds a microphone hears, for one) then keep the
// console's order whichever allocator serves the rest.
#if defined(ZY_SYSTEM_ALLOC) && defined(__SANITIZE_ADDRESS__)
#define ZY_RECORD_BLOCKS 1
#elif defined(ZY_SYSTEM_ALLOC) && defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZY_RECORD_BLOCKS 1
#endif
#endif

#ifndef ZY_RECORD_BLOCKS
namespace {
// Cells of 64-byte multiples (64 on the console; the host's record is
// larger).
const u32 kRecordCell = (u32)((sizeof(OIDInfo) + 63) & ~(size_t)63);

Utils::LumpAllocator& recordCells() {
  static Utils::LumpAllocator* cells = Utils::keptObject<Utils::LumpAllocator>(kRecordCell, 0x100000, 0x40000, 64);
  return *cells;
}
}  // namespace

void* OIDInfo::operator new(size_t size) noexcept { return recordCells().alloc(size); }

void OIDInfo::operator delete(void* cell) { recordCells().free(cell); }
#else
void* OIDInfo::operator new(size_t size) noexcept { return ::operator new(size, std::nothrow); }

void OIDInfo::operator delete(void* cell) { ::operator delete(cell); }
#endif

ZyResult OIDInfo::write(DStream& stream) {
  stream.writeOid(m_oid);
  stream.writeOid(m_classOid);
  stream.writeUInt8((u8)(m_flags >> 16));
  stream.writeUInt32(m_dataPosition);
  stream.writeUInt32(m_dataSize);
  stream.writeUInt16((u16)(m_flags & CHANGE_MASK));
  return ZY_OK;
}

ZyResult OIDInfo::read(DStream& stream) {
  m_flags = 0;
  m_dataPosition = 0;
  m_dataSize = 0;
  m_instance = nullptr;
  m_owner = nullptr;
  u8 flagByte = 0;
  u16 changes = 0;
  ZyResult r;
  if (ZY_FAILED(r = stream.readOid(m_oid))) return r;
  if (ZY_FAILED(r = stream.readOid(m_classOid))) return r;
  if (ZY_FAILED(r = stream.readUInt8(flagByte))) return r;
  if (ZY_FAILED(r = stream.readUInt32(m_dataPosition))) return r;
  if (ZY_FAILED(r = stream.readUInt32(m_dataSize))) return r;
  if (ZY_FAILED(r = stream.readUInt16(changes))) return r;
  m_flags = (u32)changes | ((u32)flagByte << 16);
  m_owner = stream.owner();
  return ZY_OK;
}

const ZytOIDRefBase& OIDInfo::nativeClass() { return nativeClassRefOf<OIDInfo>(); }

String OIDInfo::className() { return storedClassName<OIDInfo>(); }

void OIDInfo::setClassReference(const ZytOIDRefBase& ref) {
  if (refuseClass(ref)) return;
  m_classRef.assign(ref);
  m_classOid = ref.oid();
  m_flags &= ~UNRESTORABLE;
}

// Records count their classes, so a chain of classes that came back to
// this record (only damaged data names such classes) would keep every
// record on it alive.
bool OIDInfo::refuseClass(const ZytOIDRefBase& candidate) const {
  for (const OIDInfo* at = candidate.record(); at; at = at->m_classRef.record()) {
    if (at != this) continue;
    const String text = OID::toString(m_oid);
    ZY_DB_ERROR(kSource, "The classes of %s lead back to it", text.cStr());
    return true;
  }
  return false;
}

const ZytOIDRefBase& OIDInfo::classMeta() {
  if (m_classRef.isNull() && m_instance) {
    const ZytOIDRefBase& native = m_instance->nativeClass();
    if (!native.isNull()) setClassReference(native);
  }
  return m_classRef;
}

const OID& OIDInfo::classOid() {
  if (!OID::isSet(m_classOid)) classMeta();
  return m_classOid;
}

bool OIDInfo::isPersistentClass() {
  if (m_classRef.isNull()) return false;
  const OID& meta = OIDIndex::metaObjectClassOid();
  return OID::isSet(meta) && m_classRef->classOid() == meta;
}

String OIDInfo::name() {
  if (OID::isPlainKind(m_oid)) return NativeClassRegistry::instance().nameOfId(m_oid);
  // A class description answers the name of the class it describes.
  if (OID::isSet(OIDIndex::metaObjectClassOid()) && m_classOid == OIDIndex::metaObjectClassOid()) {
    StorablePtr p;
    getInstance(p);
    if (!p.isNull()) return p->className();
  }
  return String("instance");
}

u32 OIDInfo::measure() {
  StorablePtr p;
  getInstance(p);
  u32 size = 0;
  if (!p.isNull() && m_owner) size = m_owner->measure(ZytOIDRef<>(this));
  if (size == 0) {
    const String name = p.isNull() ? String() : p->className();
    ZY_DB_WARNING(kSource, "Failed to size %s", name.cStr());
  }
  return size;
}

void OIDInfo::setModified(bool flag) {
  if (flag) {
    m_flags = (m_flags & ~CHANGE_MASK) | ((m_flags + 1) & CHANGE_MASK) | MODIFIED;
  } else {
    m_flags &= ~MODIFIED;
  }
}

bool OIDInfo::inPurgeList() const { return MemoryBudget::instance().contains(this); }

ZyResult OIDInfo::getInstance(StorablePtr& out) {
  out.release();
  if (m_instance) {
    out.construct(m_instance);
    MemoryBudget::instance().retake(this);
    return ZY_OK;
  }
  DemandLock lock;
  if (m_instance) {
    // Another thread made it live meanwhile.
    out.construct(m_instance);
    MemoryBudget::instance().retake(this);
    return ZY_OK;
  }
  MemoryBudget& budget = MemoryBudget::instance();
  StoreStartHook startHook = nullptr;
  if (budget.beforeLoadHook()) budget.beforeLoadHook()(m_classRef, &startHook);
  const u32 refused = Utils::Allocator::refusedRequests();
  ZytStorableBase* object = load(startHook);
  if (object) {
    out.construct(object);
    m_instance = object;
    object->onLoaded();
    if (budget.afterLoadHook()) budget.afterLoadHook()(object->record(), 0);
  }
  return m_instance ? ZY_OK : loadFailed(m_oid, refused);
}

ZyResult OIDInfo::instanceFor(bool load, StorablePtr& out) {
  out.release();
  if (load) return getInstance(out);
  if (m_instance) {
    if (m_instance->refCount() == 0) MemoryBudget::instance().retake(this);
    out.construct(m_instance);
  }
  return ZY_OK;
}

ZytStorableBase* OIDInfo::load(StoreStartHook startHook) {
  if (!m_dataPosition || !m_owner) return nullptr;
  // A damaged file can make an object's load need the object itself (its
  // class, or a class its description embeds): refuse the inner load.
  if (m_flags & LOADING) {
    const String text = OID::toString(m_oid);
    ZY_DB_ERROR(kSource, "Loading %s leads back into its own load", text.cStr());
    return nullptr;
  }
  // A damaged element gives the same answer every time: it is not read and
  // restored again on every use.
  if (m_flags & UNRESTORABLE) return nullptr;
  m_flags |= LOADING;
  const u32 refused = Utils::Allocator::refusedRequests();
  const u32 unread = g_unreadElements;
  DStream stream;
  ZytStorableBase* object = readElement(stream) ? restoreElement(stream, startHook) : nullptr;
  m_flags &= ~LOADING;
  // A load that lacked memory, an element (its own, a class's) that could
  // not be read, or a class not found yet may succeed later.
  if (!object && !m_classRef.isNull() && !Utils::refusedSince(refused) && unread == g_unreadElements)
    m_flags |= UNRESTORABLE;
  return object;
}

bool OIDInfo::readElement(DStream& stream) {
  if (ZY_FAILED(m_owner->readObjectElement(stream, m_dataPosition, m_dataSize))) {
    ++g_unreadElements;
    return false;
  }
  if (stream.length() == 0) {
    ++g_unreadElements;
    const String text = OID::toString(m_oid);
    ZY_DB_ERROR(kSource, "no persistent data read for %s", text.cStr());
    return false;
  }
  return true;
}

ZytStorableBase* OIDInfo::restoreElement(DStream& stream, StoreStartHook startHook) {
  int savedTag = 0;
  Utils::Allocator::pushTag(savedTag, kLoadTag);
  ZytStorableBase* object = nullptr;
  u32 loadSize = 0;
  if (OID::kind(classOid()) == 0) {
    ZytStreamable* made = nullptr;
    const ZyResult r = stream.readPolymorphic(made);
    object = dynamic_cast<ZytStorableBase*>(made);
    if (ZY_FAILED(r) || !object) {
      // A partly read object is never handed out.
      delete made;
      object = nullptr;
    } else {
      loadSize = object->memorySize();
      if (loadSize == 0) {
        const String name = m_classRef.name();
        ZY_DB_WARNING(kSource, "no loadsize for %s", name.cStr());
      }
    }
  } else {
    object = restoreGeneric(stream, startHook, &loadSize);
  }
  if (object) {
    object->setRecord(ZytOIDRef<>(this));
    object->setMemorySize(loadSize);
  }
  Utils::Allocator::popTag(savedTag);
  return object;
}

bool OIDInfo::detachInstance() {
  ZytStorableBase* instance = m_instance;
  if (!instance) return false;
  if (instance->refCount() == 0) MemoryBudget::instance().retake(this);
  m_flags |= UNLOAD_ON_RELEASE;
  StorablePtr hold(instance);
  // Releasing may destroy the instance and with it this record.
  hold.release();
  return true;
}

bool OIDInfo::unload() {
  if (!m_owner) return false;
  if (!save()) return false;
  if (!m_instance) return false;
  StorablePtr p;
  instanceFor(false, p);
  m_flags |= UNLOAD_ON_RELEASE;
  // Releasing may destroy the instance and with it this record.
  p.release();
  return true;
}

ZyResult OIDInfo::reloadInto(StorablePtr& out, OIDInfo* targetRecord) {
  out.release();
  DemandLock lock;
  MemoryBudget& budget = MemoryBudget::instance();
  StoreStartHook startHook = nullptr;
  if (budget.beforeLoadHook()) budget.beforeLoadHook()(m_classRef, &startHook);
  const u32 refused = Utils::Allocator::refusedRequests();
  ZytStorableBase* object = load(startHook);
  if (object) {
    out.construct(object);
    targetRecord->m_instance = object;
    object->setRecord(ZytOIDRef<>(targetRecord));
    object->onLoaded();
    if (budget.afterLoadHook()) budget.afterLoadHook()(object->record(), 0);
  }
  return targetRecord->m_instance ? ZY_OK : loadFailed(m_oid, refused);
}

ZyResult OIDInfo::destroyInstance() {
  StorablePtr p;
  getInstance(p);
  if (p.isNull()) return ZY_E_FAIL;
  return p->destroy();
}

bool OIDInfo::volumeWritable(u32 bits) const {
  const VolumeHeader* volume = m_owner ? m_owner->volume() : nullptr;
  if (!volume) return false;
  return bits ? (volume->accessMode() & bits) != 0 : volume->accessMode() != 0;
}

ZyResult OIDInfo::writeObjectData(DStream& stream) {
  if (OID::kind(classOid()) == 0) return stream.writeObject(*m_instance);
  return writeGeneric(stream);
}

bool OIDInfo::save() {
  StorablePtr hold;
  if (ZY_FAILED(instanceFor(false, hold))) return false;
  if (!m_instance || !m_owner || !(m_flags & MODIFIED)) return true;
  m_flags &= ~MODIFIED;
  if (!volumeWritable(0)) {
    // A read-only volume keeps the change and reports the failure while
    // it saves strictly; otherwise the change is dropped.
    if (!m_owner->volume() || m_owner->volume()->saveStrict()) {
      setModified(true);
      return false;
    }
    return true;
  }
  m_instance->prepareSave(0);
  if (!m_instance->preparedForSave()) {
    m_flags |= MODIFIED;
    return false;
  }
  DStream stream;
  stream.setOwner(m_owner);
  // A write that fails leaves the stored element as it was and the object
  // modified.
  if (ZY_FAILED(writeObjectData(stream))) {
    m_flags |= MODIFIED;
    return false;
  }
  const u32 position = m_owner->writeObjectElement(stream, m_dataPosition);
  if (position == 0) {
    m_flags |= MODIFIED;
    return false;
  }
  m_dataSize = stream.length();
  m_dataPosition = position;
  m_owner->markEntryModified(m_oid);
  return true;
}

DStream* OIDInfo::readElementData() {
  DStream* stream = new (std::nothrow) DStream();
  if (!stream || !m_owner || !m_dataPosition) return stream;
  if (ZY_FAILED(m_owner->readObjectElement(*stream, m_dataPosition, m_dataSize))) {
    stream->clear();
    return stream;
  }
  stream->discardRead();
  return stream;
}

bool OIDInfo::destroy(bool remove, bool keep) {
  OIDIndex* owner = m_owner;
  if (!owner) return true;
  // A class description leaves the class-name index by its name: load it
  // while its element can still be read.
  StorablePtr description;
  const OID& metaClass = OIDIndex::metaObjectClassOid();
  if (remove && OID::isSet(metaClass) && classOid() == metaClass) getInstance(description);
  ObjectStore* store = ObjectStore::instance();
  // Kept in memory only if the store can list it there; else nothing changes.
  const bool listed = keep && store && store->findInMemory(m_oid) == this;
  if (keep && store && !store->addInMemory(m_oid, this)) return false;
  MemoryBudget& budget = MemoryBudget::instance();
  const bool displaced = budget.contains(this);
  budget.retake(this);
  const u32 position = m_dataPosition, size = m_dataSize, flags = m_flags;
  const bool writable = volumeWritable(VolumeHeader::ACCESS_WRITE);
  m_dataPosition = 0;
  m_dataSize = 0;
  m_owner = nullptr;
  m_flags |= DELETED;
  if (!remove) return true;
  if (!writable) return false;
  DemandLock lock;
  const int removed = owner->remove(ZytOIDRef<>(this));
  if (!removed) {
    ZY_DB_WARNING(kSource, "Destroy failed.");
    // Still in its index (no memory to reach the entry): as it was.
    m_dataPosition = position;
    m_dataSize = size;
    m_owner = owner;
    m_flags = flags;
    if (displaced) budget.displace(this);
    if (keep && store && !listed) store->removeInMemory(this);
  } else if (position) {
    owner->freeObjectElement(position);
  }
  return removed != 0;
}

void OIDInfo::buildMeta() {
  if (m_classRef.isNull() && OID::isSet(m_classOid)) {
    ZytOIDRef<> found;
    ObjectStore* store = ObjectStore::instance();
    if (store) store->find(m_classOid, found, nullptr);
    if (found.isNull() && m_owner) found = ZytOIDRef<>::fromIndex(m_classOid, m_owner);
    if (!found.isNull() && !refuseClass(found)) m_classRef = found;
  }
  if (m_classRef.isNull()) ZY_DB_ERROR(kSource, "OIDInfo::loaded, failed to build meta");
}

ZytOIDRef<> OIDInfo::ensureClassIn(VolumeHeader* targetVolume) {
  ObjectStore* store = ObjectStore::instance();
  if (!targetVolume || !store) return ZytOIDRef<>();
  ZytOIDRef<> found;
  VolumeHeader* in = targetVolume;
  store->find(classOid(), found, &in);
  if (!found.isNull() || m_classRef.isNull()) return found;
  StorablePtr sourceHold;
  m_classRef.deref(sourceHold);
  ZytMetaObject* source = dynamic_cast<ZytMetaObject*>(sourceHold.get());
  if (!source) return ZytOIDRef<>();
  // A declared class comes with the classes its fields and parents name,
  // without which the target could not read the object back.
  CONSTANT_Class_info* self = source->thisClassEntry();
  if (self && !self->name.isNull()) {
    const ZytOIDRef<> imported = store->importClassNamed(self->name->value(), targetVolume);
    if (!imported.isNull() && imported.oid() == classOid()) return imported;
  }
  ZytMetaObject* copy = wholeOrNull(new (std::nothrow) ZytMetaObject());
  if (!copy) return ZytOIDRef<>();
  StorablePtr pin(copy);
  const ZytOIDRef<> copyRef(copy->record());
  if (!source->copyInto(copy)) return ZytOIDRef<>();
  copy->setModified(true);
  if (!store->internInVolume(copyRef, m_classRef->classMeta(), targetVolume, false)) return ZytOIDRef<>();
  return copyRef;
}

ZytOIDRef<> OIDInfo::transferInstance(ZytStorableBase* instance, VolumeHeader* targetVolume) {
  if (!instance || instance != m_instance || !targetVolume || !targetVolume->index()) return ZytOIDRef<>();
  if (m_classRef.isNull()) return ZytOIDRef<>();
  const OID& metaClass = OIDIndex::metaObjectClassOid();
  if (OID::isSet(metaClass) && classOid() == metaClass) return ZytOIDRef<>();
  const ZytOIDRef<> cls = ensureClassIn(targetVolume);
  if (cls.isNull()) return ZytOIDRef<>();
  OIDInfo* moved = new (std::nothrow) OIDInfo(m_oid);
  if (!moved) return ZytOIDRef<>();
  const ZytOIDRef<> movedRef(moved);
  const ZytOIDRef<> self(this);
  MemoryBudget::instance().retake(this);
  moved->setClassReference(cls);
  moved->m_instance = instance;
  m_instance = nullptr;
  instance->setRecord(movedRef);
  instance->setModified(true);
  if (targetVolume->index()->internOne(movedRef, cls)) return movedRef;
  // The target refused it (its id is taken there): the instance stays here.
  moved->m_instance = nullptr;
  m_instance = instance;
  instance->setRecord(self);
  return ZytOIDRef<>();
}

void OIDInfo::setGenericStorage(const GenericStorage* storage) { g_genericStorage = storage; }

ZyResult OIDInfo::writeGeneric(DStream& stream) {
  if (!isPersistentClass()) return ZY_E_FAIL;
  if (!g_genericStorage) return ZY_E_NOTIMPL;
  return g_genericStorage->write(*this, stream);
}

ZytStorableBase* OIDInfo::restoreGeneric(DStream& stream, StoreStartHook startHook, u32* loadSize) {
  if (!g_genericStorage) return nullptr;
  return g_genericStorage->restore(*this, stream, startHook, loadSize);
}

RecursiveMutex& OIDInfo::storeLock() {
  // Made on first use and kept: records may be released by static
  // destructors after the thread manager has gone.
  static RecursiveMutex* demand = Utils::keptObject<RecursiveMutex>();
  return *demand;
}
