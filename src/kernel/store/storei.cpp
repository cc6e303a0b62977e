#include "kernel/store/storei.h"

#include "kernel/store/oididx.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/ramedia.h"
#include "kernel/store/storelog.h"
#include "kernel/store/vol.h"
#include "utils/result.h"

namespace {

const char* const kSource = "storei";

ObjectStore* g_store = nullptr;

void destroyVolume(VolumeHeader* volume) {
  OIDIndex* index = volume->index();
  if (index) {
    index->shutdown();
    delete index;
    volume->setIndex(nullptr);
  }
  delete volume;
}

}  // namespace

ObjectStore::ObjectStore() : m_inMemory(1000), m_resolver(nullptr) {}

ObjectStore::~ObjectStore() {
  if (g_store == this) g_store = nullptr;
  for (u32 i = 0; i < m_volumes.count(); ++i) destroyVolume(m_volumes[i]);
  m_volumes.clear();
  m_inMemory.clear();
}

ObjectStore* ObjectStore::instance() {
  if (!g_store) g_store = new ObjectStore();
  return g_store;
}

void ObjectStore::setInstance(ObjectStore* store) { g_store = store; }

ZyResult ObjectStore::openVolume(const String& path, u32 accessMode, u32 openFlags, u32 storeMode,
                                 VolumeHeader** volumeOut) {
  for (u32 i = 0; i < m_volumes.count(); ++i)
    if (m_volumes[i]->path() == path) return ZY_E_DB_CONNECTED;
  VolumeHeader* volume = new VolumeHeader(path, accessMode, openFlags);
  OIDIndex* index = volume ? new OIDIndex(volume) : nullptr;
  if (!volume || !index || !volume->media()) {
    delete index;
    delete volume;
    return Utils::raiseError(ZY_E_OUTOFMEMORY);
  }
  volume->setIndex(index);
  const ZyResult r = index->open();
  if (ZY_FAILED(r)) {
    destroyVolume(volume);
    return r;
  }
  if (!volume->media()->isOpen()) {
    destroyVolume(volume);
    return ZY_E_FAIL;
  }
  const u32 mode = volume->accessMode() == 0 ? (u32)MODE_READ : storeMode;
  volume->setStoreMode(mode);
  u32 at = 0;
  while (at < m_volumes.count() && m_volumes[at]->storeMode() >= mode) ++at;
  m_volumes.insertAt(volume, at);
  if (volumeOut) *volumeOut = volume;
  return r;
}

int ObjectStore::closeVolume(VolumeHeader* volume) {
  for (u32 i = 0; i < m_volumes.count(); ++i) {
    if (m_volumes[i] != volume) continue;
    m_volumes.removeAt(i);
    destroyVolume(volume);
    return 1;
  }
  return 0;
}

VolumeHeader* ObjectStore::volumeAt(u32 position) const {
  return position == 0 || position > m_volumes.count() ? nullptr : m_volumes[position - 1];
}

void ObjectStore::flushAll() {
  for (u32 i = 0; i < m_volumes.count(); ++i) {
    VolumeHeader* v = m_volumes[i];
    if (v->storeMode() == MODE_READ) continue;
    if (v->index()) v->index()->flush();
    v->flushIfWritable();
  }
}

bool ObjectStore::allVolumesCurrent() const {
  for (u32 i = 0; i < m_volumes.count(); ++i)
    if (!m_volumes[i]->isCurrentFormat()) return false;
  return true;
}

VolumeHeader* ObjectStore::volumeOf(const ZytOIDRefBase& reference) const {
  if (reference.isNull() || !reference->owner()) return nullptr;
  for (u32 i = 0; i < m_volumes.count(); ++i)
    if (m_volumes[i]->index() == reference->owner()) return m_volumes[i];
  return nullptr;
}

void ObjectStore::find(const OID& oid, ZytOIDRefBase& referenceOut, VolumeHeader** volumeInOut) {
  referenceOut.release();
  if (volumeInOut && *volumeInOut) {
    referenceOut = ZytOIDRef<>::fromIndex(oid, (*volumeInOut)->index());
    return;
  }
  for (u32 i = 0; i < m_volumes.count(); ++i) {
    referenceOut = ZytOIDRef<>::fromIndex(oid, m_volumes[i]->index());
    if (!referenceOut.isNull()) {
      if (volumeInOut) *volumeInOut = m_volumes[i];
      return;
    }
  }
}

void ObjectStore::resolve(const OID& oid, ZytOIDRefBase& referenceOut) {
  referenceOut.release();
  if (m_resolver) referenceOut = m_resolver(oid);
  if (!referenceOut.isNull()) return;
  OIDInfo* record = findInMemory(oid);
  if (record) referenceOut = ZytOIDRef<>(record);
}

void ObjectStore::addInMemory(const OID& oid, OIDInfo* record) { m_inMemory.insertOrAssign(oid, record); }

bool ObjectStore::removeInMemory(OIDInfo* record) {
  if (!record) return false;
  decltype(m_inMemory)::Cursor c(m_inMemory);
  if (!c.seek(record->oid())) return false;
  return c.removeCurrent();
}

OIDInfo* ObjectStore::findInMemory(const OID& oid) {
  if (OID::kind(oid) == 15) return nullptr;
  OIDInfo* const* record = m_inMemory.find(oid);
  return record ? *record : nullptr;
}

int ObjectStore::intern(const ZytOIDRefBase& reference, VolumeHeader* volume) {
  if (reference.isNull()) return 0;
  if (reference->owner()) return 1;
  for (u32 i = 0; !volume && i < m_volumes.count(); ++i)
    if (m_volumes[i]->storeMode() & MODE_TARGET) volume = m_volumes[i];
  if (!volume || !volume->index()) return 0;
  const ZytOIDRefBase& meta = reference->classMeta();
  if (meta.isNull()) {
    const String text = OID::toString(reference.oid());
    ZY_DB_ERROR(kSource, "Intern, can't locate meta object for %s", text.cStr());
    return 0;
  }
  if (volume->index()->insert(reference, meta)) return 1;
  // Another object is stored under this id: never drop the new one silently.
  const String text = OID::toString(reference.oid());
  ZY_DB_ERROR(kSource, "Intern, id %s is already stored", text.cStr());
  Utils::raiseError(ZY_E_NAME_EXISTS);
  return 0;
}

// ------------------------------------------------------------- iterators

void VolumeIterator::begin(ObjectStore* store) {
  m_store = store ? store : ObjectStore::instance();
  m_position = m_store->volumeCount() ? 1 : 0;
}

void VolumeIterator::next() {
  if (m_position == 0) return;
  m_position = m_position < m_store->volumeCount() ? m_position + 1 : 0;
}

ObjectStoreIterator::ObjectStoreIterator(ObjectStore* store, const OID& classOid)
    : m_volumes(store), m_cursor(nullptr), m_class(classOid), m_fixed(nullptr) {
  seek();
}

ObjectStoreIterator::ObjectStoreIterator(VolumeHeader* volume, const OID& classOid)
    : m_volumes(nullptr), m_cursor(nullptr), m_class(classOid), m_fixed(volume) {
  seek();
}

ObjectStoreIterator::~ObjectStoreIterator() { dropCursor(); }

void ObjectStoreIterator::dropCursor() {
  delete m_cursor;
  m_cursor = nullptr;
}

bool ObjectStoreIterator::isValid() const { return m_cursor && m_cursor->isValid(); }

ZytOIDRef<> ObjectStoreIterator::current() const {
  if (!isValid()) return ZytOIDRef<>();
  return ZytOIDRef<>(m_cursor->currentValue().get());
}

bool ObjectStoreIterator::matches() const {
  if (!isValid()) return false;
  if (!OID::isSet(m_class)) return true;
  OIDInfo* record = m_cursor->currentValue().get();
  return record && InMemoryOrder::keyEqual(record->classOid(), m_class);
}

void ObjectStoreIterator::startOn(VolumeHeader* volume) {
  dropCursor();
  if (volume && volume->index()) m_cursor = new OIDTree::Cursor(volume->index()->tree(), true);
}

void ObjectStoreIterator::seek() {
  dropCursor();
  if (m_fixed) {
    startOn(m_fixed);
    while (isValid() && !matches()) next();
    return;
  }
  m_volumes.begin(nullptr);
  startOn(m_volumes.current());
  if (!matches()) next();
}

void ObjectStoreIterator::next() {
  for (;;) {
    while (isValid()) {
      m_cursor->step(1);
      if (matches()) return;
    }
    dropCursor();
    if (m_fixed) return;
    m_volumes.next();
    VolumeHeader* volume = m_volumes.current();
    if (!volume) return;
    startOn(volume);
    if (matches()) return;
  }
}
