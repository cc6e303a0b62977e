/*
 * Keeps the open volumes in one list, ordered by store mode, and the records of new objects in an
 * in-memory table, and finds objects by id or name across them. Placing a new object in a volume
 * first needs its class description: locateMeta looks for one, importDeclaredClass brings it in
 * when there is none, and internInVolume then hands the record to the volume's index. A record
 * with an owner is one an index already holds, and that is the test for "already stored"
 * throughout. The iterators at the end walk the volumes in list order and can filter by class.
 */
#include "kernel/store/storei.h"

#include <new>

#include <string.h>

#include <typeinfo>


#include "kernel/store/budget.h"
#include "kernel/store/classdecl.h"
#include "kernel/store/dstream.h"
#include "kernel/store/jclass.h"
#include "kernel/store/jcloader.h"
#include "kernel/store/oididx.h"
#include "kernel/store/wnminfo.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/ramedia.h"
#include "kernel/store/storelog.h"
#include "kernel/store/vol.h"
#include "utils/kept.h"
#include "utils/result.h"

namespace {

const char* const kSource = "storei";

ObjectStore* g_store = nullptr;

// The index was built on the volume, so it is shut down and deleted while the volume still exists.
// The volume's pointer to it is cleared before the volume itself goes.
void destroyVolume(VolumeHeader* volume) {
  OIDIndex* index = volume->index();
  if (index) {
    index->shutdown();
    delete index;
    volume->setIndex(nullptr);
  }
  delete volume;
}

// The volumes' look-up of an encrypted element's key: an object of the
// store under the id the element names.
bool openWithKey(const OID& key, DStream& stream, ZyResult& result) {
  ZytOIDRef<> keyRef;
  ObjectStore* store = ObjectStore::instance();
  if (store) store->find(key, keyRef, nullptr);
  // False means no key object was found and leaves result untouched. True means only that
  // decryption was tried; result tells whether it worked.
  if (keyRef.isNull()) return false;
  result = stream.decryptWithKey(keyRef);
  return true;
}

}  // namespace

ObjectStore::ObjectStore() : m_inMemory(1000), m_resolver(nullptr) { VolumeHeader::setKeyLookup(&openWithKey); }

ObjectStore::~ObjectStore() {
  // Cleared only when it names this store, so the end of a second store does not unseat the
  // installed one.
  if (g_store == this) g_store = nullptr;
  for (u32 i = 0; i < m_volumes.count(); ++i) destroyVolume(m_volumes[i]);
  m_volumes.clear();
  m_inMemory.clear();
}

ObjectStore* ObjectStore::instance() {
  if (!g_store) g_store = Utils::keptObject<ObjectStore>();
  return g_store;
}

// Only the pointer changes hands; the store installed before is not deleted here.
void ObjectStore::setInstance(ObjectStore* store) { g_store = store; }

ZyResult ObjectStore::openVolume(const String& path, u32 accessMode, u32 openFlags, u32 storeMode,
                                 VolumeHeader** volumeOut) {
  for (u32 i = 0; i < m_volumes.count(); ++i)
    if (m_volumes[i]->path() == path) return ZY_E_DB_CONNECTED;
  VolumeHeader* volume = new (std::nothrow) VolumeHeader(path, accessMode, openFlags);
  OIDIndex* index = volume ? new (std::nothrow) OIDIndex(volume) : nullptr;
  // Until setIndex below, the volume does not know its index, so the two are deleted separately
  // here; after it, destroyVolume takes care of both.
  if (!volume || !index || !volume->media() || !index->isWhole()) {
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
  // Access mode 0 overrides the mode the caller asked for, so such a volume is listed as read only
  // and flushAll passes it by.
  const u32 mode = volume->accessMode() == 0 ? (u32)MODE_READ : storeMode;
  volume->setStoreMode(mode);
  // The list runs from the highest store mode to the lowest, and a volume goes behind those of
  // equal mode. With modes 6, 2, 2 listed, a new 2 goes in at index 3 and a new 4 at index 1.
  // Every search that takes the first match depends on this order.
  u32 at = 0;
  while (at < m_volumes.count() && m_volumes[at]->storeMode() >= mode) ++at;
  // A volume the list has no room for is closed again: open and listed
  // nowhere, it would never be.
  if (!m_volumes.insertAt(volume, at)) {
    destroyVolume(volume);
    return Utils::raiseError(ZY_E_OUTOFMEMORY);
  }
  if (volumeOut) *volumeOut = volume;
  return r;
}

int ObjectStore::closeVolume(VolumeHeader* volume) {
  for (u32 i = 0; i < m_volumes.count(); ++i) {
    if (m_volumes[i] != volume) continue;
    // Taken off the list before it is destroyed, so the list does not hold a dead volume while the
    // index shuts down.
    m_volumes.removeAt(i);
    destroyVolume(volume);
    return 1;
  }
  return 0;
}

// Positions count from 1, and 0 or a position past the end gives null; VolumeIterator uses 0 as
// its end mark.
VolumeHeader* ObjectStore::volumeAt(u32 position) const {
  return position == 0 || position > m_volumes.count() ? nullptr : m_volumes[position - 1];
}

ZyResult ObjectStore::flushAll() {
  ZyResult result = ZY_OK;
  for (u32 i = 0; i < m_volumes.count(); ++i) {
    VolumeHeader* v = m_volumes[i];
    if (v->storeMode() == MODE_READ) continue;
    // A volume whose index could not be written keeps its last header.
    ZyResult r = v->index() ? v->index()->flush() : ZY_OK;
    if (ZY_SUCCEEDED(r)) r = v->flushIfWritable();
    // The first failure is the one reported, but the remaining volumes are still flushed.
    if (ZY_FAILED(r) && ZY_SUCCEEDED(result)) result = r;
  }
  return result;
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

// With a volume given, only that one is searched and the pointer stays as it was, found or not.
// Otherwise the first volume in list order that knows the id wins and is passed back.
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

// Unlike find, this accepts from the volumes only records whose object is already loaded. The
// resolver, if set, is asked first, and the table of new objects last.
void ObjectStore::resolve(const OID& oid, ZytOIDRefBase& referenceOut) {
  referenceOut.release();
  if (m_resolver) referenceOut = m_resolver(oid);
  if (!referenceOut.isNull()) return;
  for (u32 i = 0; i < m_volumes.count(); ++i) {
    OIDIndex* index = m_volumes[i]->index();
    OIDInfo* record = index ? index->findLoaded(oid) : nullptr;
    if (record && record->isLoaded()) {
      referenceOut = ZytOIDRef<>(record);
      return;
    }
  }
  OIDInfo* record = findInMemory(oid);
  if (record) referenceOut = ZytOIDRef<>(record);
}

ZytOIDRef<> ObjectStore::findNamed(const String& name, VolumeHeader** volumeInOut) {
  const void* data = nullptr;
  u32 length = 0;
  const ZytOIDRefBase& native = NativeClassRegistry::instance().findByName(name.cStr(), &data, &length);
  // A registered class without data is answered by its registry record. One with data is described
  // in a volume, so the search goes on there.
  if (!native.isNull() && !data) return ZytOIDRef<>(native);
  if (volumeInOut && *volumeInOut)
    return (*volumeInOut)->index() ? (*volumeInOut)->index()->findByName(name) : ZytOIDRef<>();
  for (u32 i = 0; i < m_volumes.count(); ++i) {
    if (!m_volumes[i]->index()) continue;
    ZytOIDRef<> found = m_volumes[i]->index()->findByName(name);
    if (found.isNull()) continue;
    if (volumeInOut) *volumeInOut = m_volumes[i];
    return found;
  }
  return ZytOIDRef<>();
}

ZytOIDRef<> ObjectStore::insertElementData(DStream& stream, const OID& oid,
                                           const ZytOIDRefBase& classReference, VolumeHeader* volume) {
  for (u32 i = 0; !volume && i < m_volumes.count(); ++i)
    if (m_volumes[i]->storeMode() & MODE_TARGET) volume = m_volumes[i];
  if (!volume || !volume->index() || classReference.isNull()) return ZytOIDRef<>();
  ZytOIDRef<> existing;
  // find gets a copy that is already set, which confines the search to this volume; the same id in
  // another volume does not count.
  VolumeHeader* in = volume;
  find(oid, existing, &in);
  // An element already stored under the id is returned as it is, and the stream's data is not
  // written.
  if (!existing.isNull()) return existing;
  // Measured before the write, which is handed the stream and may move its position.
  const u32 length = stream.remaining();
  const u32 position = volume->writeNewElement(stream, VolumeHeader::TYPE_OBJECT);
  if (position == 0) return ZytOIDRef<>();
  const ZytOIDRef<> ref(OIDInfo::OIDInfoForElement(oid, classReference, position, length));
  if (ref.isNull() || !volume->index()->internOne(ref, classReference)) return ZytOIDRef<>();
  return ref;
}

u32 ObjectStore::remeasure(const ZytOIDRefBase& reference) {
  if (reference.isNull()) return 0;
  StorablePtr p;
  reference->instanceFor(false, p);
  if (p.isNull()) return 0;
  OIDIndex* index = reference->owner();
  // A record without an index keeps the object's own figure, so nothing changes below.
  const u32 size = index ? index->measure(reference) : p->memorySize();
  // Not measured (no memory): the figure the budget holds stays.
  if (size == 0) return 0;
  if (size != p->memorySize()) {
    MemoryBudget& budget = MemoryBudget::instance();
    const bool listed = budget.contains(reference.record());
    // The record leaves the budget while the object still reports its old size and returns once it
    // reports the new one. If the size went from 100 to 140 while it was listed, the amount taken
    // off later would not be the amount put on.
    if (listed) budget.retake(reference.record());
    p->setMemorySize(size);
    if (listed) budget.displace(reference.record());
  }
  return size;
}

void ObjectStore::purgeAll() { OIDInfo::purge(true); }

bool ObjectStore::addInMemory(const OID& oid, OIDInfo* record) {
  decltype(m_inMemory)::Cursor c(m_inMemory);
  // A pair that is already listed counts as success and is not entered twice. The search is by id
  // and record together, so a different record under the same id gets an entry of its own.
  return (m_inMemory.count() && c.seekPair(oid, record)) || c.insert(oid, record);
}

bool ObjectStore::collectInMemory(Utils::Vector<ZytOIDRef<>>& out) {
  // Reserving for the whole table up front means a failure leaves out untouched rather than partly
  // filled.
  if (!out.reserve(out.count() + m_inMemory.count())) return false;
  for (decltype(m_inMemory)::Cursor c(m_inMemory); c.isValid(); c.step(1))
    if (c.currentValue()) (void)out.append(ZytOIDRef<>(c.currentValue()));  // room reserved above
  return true;
}

bool ObjectStore::removeInMemory(OIDInfo* record) {
  if (!record) return false;
  // Only this record's entry: another record may be listed under its id.
  decltype(m_inMemory)::Cursor c(m_inMemory);
  // The entry is sought under the record's present id, so a record has to be removed before its id
  // is changed.
  if (!c.seekPair(record->oid(), record)) return false;
  return c.removeCurrent();
}

OIDInfo* ObjectStore::findInMemory(const OID& oid) {
  // Ids of kind 15 get null without a search, even if a record is listed under one.
  if (OID::kind(oid) == 15) return nullptr;
  OIDInfo* const* record = m_inMemory.find(oid);
  return record ? *record : nullptr;
}

ZytOIDRef<> ObjectStore::locateMeta(const ZytOIDRefBase& reference, VolumeHeader** volumeInOut,
                                    bool writableOnly) {
  if (reference.isNull()) return ZytOIDRef<>();
  // The class name is only needed when the record has no class of its own.
  ZytOIDRef<> meta(reference->classMeta());
  String name;
  if (meta.isNull()) {
    StorablePtr instance;
    reference->getInstance(instance);
    if (!instance.isNull()) name = instance->className();
    if (name.isEmpty()) return ZytOIDRef<>();
  }
  if (volumeInOut && *volumeInOut) {
    if (meta.isNull()) meta = findNamed(name, volumeInOut);
    return meta;
  }
  for (u32 i = 0; i < m_volumes.count(); ++i) {
    VolumeHeader* volume = m_volumes[i];
    if (writableOnly && !(volume->storeMode() & MODE_TARGET)) continue;
    // Written before the search, so when no volume has the class the caller's pointer is left at
    // the last one tried; internObject sets its own back for that reason. If the class was known
    // from the start, the first volume that passes the filter is chosen without checking that it
    // holds the description.
    if (volumeInOut) *volumeInOut = volume;
    // The local pointer is set, so findNamed looks in this volume only.
    if (meta.isNull()) meta = findNamed(name, &volume);
    if (!meta.isNull()) break;
  }
  return meta;
}

int ObjectStore::intern(const ZytOIDRefBase& reference, VolumeHeader* volume) {
  return internObject(reference, volume, false);
}

int ObjectStore::internWithReferences(const ZytOIDRefBase& reference, VolumeHeader* volume) {
  return internObject(reference, volume, true);
}

namespace {

bool isNativeBase(const String& name) {
  // The prefix test covers ZytStorableBase and the ZytStorable<T> layers; these end the import
  // walk, as no description is brought in for them.
  return name.startsWithChars("ZytStorable") || name == String("ZytStreamable");
}

// The class a field descriptor's term names ("L" name ";" after any array,
// pointer and size prefixes), or an empty text.
String namedClassOf(const char* s) {
  // Skips prefixes until the type itself: "*(count)LFoo;" loses the star and then "(count)", and
  // "[12LFoo;" loses the bracket and the digits, so both give "Foo". A term that does not go on
  // with L names no class.
  while (*s == '[' || *s == '*' || *s == '&') {
    ++s;
    if (*s == '(') {
      while (*s && *s != ')') ++s;
      if (*s) ++s;
    }
    while (*s >= '0' && *s <= '9') ++s;
  }
  if (*s != 'L') return String();
  const char* start = ++s;
  // Only a semicolon outside angle brackets ends the name: "LFoo<LBar;>;" gives "Foo<LBar;>". Text
  // that ends before such a semicolon gives an empty name.
  int depth = 0;
  for (; *s && !(*s == ';' && depth == 0); ++s) {
    if (*s == '<') ++depth;
    if (*s == '>') --depth;
  }
  return *s ? String(start, (u32)(s - start)) : String();
}

// Imports a declared class and everything an object of it may need later:
// its parents, the classes its fields name (behind pointers too) and the
// declared classes derived from each, as a polymorphic pointee may be one.
// False when a class could not be marked as met for want of memory: the
// walk stops there (it would meet the class again, without end).
bool importClass(JCLoader& loader, const String& name, Utils::Vector<String>& done) {
  if (name.isEmpty() || isNativeBase(name)) return true;
  u32 at = 0;
  if (done.find(name, &at)) return true;
  // Marked before its parents and fields are visited, so classes that refer to each other do not
  // recurse for ever.
  if (done.append(name) < 0) return false;
  // Declared parents first: a description's layout is worked out when it is
  // filed, and a parent the volume does not hold yet would be missed.
  if (const ClassDecl* decl = findClassDecl(name.cStr())) {
    // namedClassOf stops at the end of the first descriptor, so p is moved past the next blank to
    // reach the following parent.
    for (const char* p = decl->super; p && *p;) {
      if (!importClass(loader, namedClassOf(p), done)) return false;
      p = strchr(p, ' ');
      while (p && *p == ' ') ++p;
    }
  }
  const ZytOIDRef<> found = loader.find(name);
  StorablePtr hold;
  // A class the loader cannot supply is no failure of the walk. True says only that the walk was
  // completed, and importClassNamed looks the name up afterwards to learn whether the class is
  // there.
  if (found.isNull() || ZY_FAILED(found.deref(hold))) return true;
  JavaClass* cls = dynamic_cast<JavaClass*>(hold.get());
  if (!cls) return true;
  u32 cursor = 0;
  for (String parent; ZY_SUCCEEDED(cls->nextParentName(cursor, parent)) && !parent.isEmpty();)
    if (!importClass(loader, parent, done)) return false;
  for (u32 i = 0; i < cls->fieldCount(); ++i) {
    FieldInfo* field = cls->field(i);
    if (field && !field->isStatic() && !importClass(loader, namedClassOf(field->descriptor().cStr()), done))
      return false;
  }
  String asParent("L");
  asParent += name;
  asParent.appendChar(';');
  // Not made whole for want of memory: an empty or short text would match
  // anywhere (and past a text's end).
  if (asParent.length() != name.length() + 2) return false;
  for (u32 i = 0; i < classDeclCount(); ++i) {
    const ClassDecl* decl = classDeclAt(i);
    if (!decl->super) continue;
    // The parents are blank-separated descriptors.
    for (const char* p = strstr(decl->super, asParent.cStr()); p; p = strstr(p + 1, asParent.cStr())) {
      const char after = p[asParent.length()];
      // The match has to be a whole entry of the list. Looking for "LFoo;" in "LBar<LFoo;>;
      // LFoo;", the first hit follows a '<' and is passed over, while the second follows a blank
      // and ends the text, so it counts.
      if ((p == decl->super || p[-1] == ' ') && (after == 0 || after == ' ')) {
        if (!importClass(loader, decl->name(), done)) return false;
        break;
      }
    }
  }
  return true;
}

// An object of a class declared for field-by-field storage whose
// description no volume holds yet: the description is imported from its
// class file into the volume the object goes to (the given one, else the
// first target volume).
ZytOIDRef<> importDeclaredClass(ObjectStore& store, const ZytOIDRefBase& reference, VolumeHeader*& volume) {
  StorablePtr instance;
  reference->instanceFor(false, instance);
  if (instance.isNull()) return ZytOIDRef<>();
  String name = instance->className();
  // An object that gives no stored name is known by its C++ type. typeid is applied to the object,
  // not the pointer, to get the derived class.
  if (name.isEmpty()) {
    const ZytStorableBase& object = *instance.get();
    name = normaliseTypeName(typeid(object).name());
  }
  VolumeHeader* target = volume;
  for (u32 i = 1; !target && i <= store.volumeCount(); ++i)
    if (store.volumeAt(i)->storeMode() & ObjectStore::MODE_TARGET) target = store.volumeAt(i);
  const ZytOIDRef<> meta = store.importClassNamed(name, target);
  // The caller's volume changes only on success, so after a failure it still holds what was passed
  // in.
  if (!meta.isNull()) volume = target;
  return meta;
}

}  // namespace

ZytOIDRef<> ObjectStore::importClassNamed(const String& name, VolumeHeader* volume) {
  const void* data = nullptr;
  u32 length = 0;
  // Only a registered class that comes with data can be imported; other names give null.
  if (NativeClassRegistry::instance().findByName(name.cStr(), &data, &length).isNull() || !data)
    return ZytOIDRef<>();
  if (!volume || !volume->index()) return ZytOIDRef<>();
  JCLoader loader(volume->index());
  loader.setVolume(volume);
  Utils::Vector<String> done;
  // A walk cut short leaves a class it needs unimported: no answer.
  if (!importClass(loader, name, done)) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return ZytOIDRef<>();
  }
  return volume->index()->findByName(name);
}

ZytOIDRef<> ObjectStore::importClassOf(const ZytOIDRefBase& reference, VolumeHeader* volume) {
  if (reference.isNull()) return ZytOIDRef<>();
  return importDeclaredClass(*this, reference, volume);
}

int ObjectStore::internObject(const ZytOIDRefBase& reference, VolumeHeader* volume, bool withReferences) {
  if (reference.isNull()) return 0;
  // A record that any index owns counts as placed, whichever volume was asked for.
  if (reference->owner()) return 1;
  VolumeHeader* in = volume;
  ZytOIDRef<> meta = locateMeta(reference, &in, true);
  // A native class with a prototype is stored by its description, never by
  // its registry record (whose objects write nothing).
  const void* data = nullptr;
  u32 length = 0;
  // Dropping the reference here sends such a class through the import below, which files its
  // description in a volume.
  if (!meta.isNull() && OID::kind(meta.oid()) == 0 &&
      NativeClassRegistry::instance().findDataById(meta.oid(), &data, &length))
    meta.release();
  if (meta.isNull()) {
    in = volume;
    meta = importDeclaredClass(*this, reference, in);
    // The record is given the imported class before it is placed, so that later look-ups find it
    // on the record itself.
    if (!meta.isNull()) reference->setClassReference(meta);
  }
  if (meta.isNull()) {
    StorablePtr instance;
    reference->instanceFor(false, instance);
    const String name = instance.isNull() ? OID::toString(reference.oid()) : instance->className();
    ZY_DB_ERROR(kSource, "Intern, can't locate meta object for %s", name.cStr());
    return 0;
  }
  return internInVolume(reference, meta, in, withReferences);
}

int ObjectStore::internInVolume(const ZytOIDRefBase& reference, const ZytOIDRefBase& meta,
                                VolumeHeader* volume, bool withReferences) {
  if (reference.isNull()) return 0;
  if (reference->owner()) return 1;
  // The index holds the description when it finds its id as find does: a
  // native class id through the class registry.
  for (u32 i = 0; !volume && i < m_volumes.count(); ++i) {
    VolumeHeader* v = m_volumes[i];
    // With no volume chosen, the object goes to the first target volume whose index can find the
    // class description, so that the two can be read together.
    if ((v->storeMode() & MODE_TARGET) && v->index() && !meta.isNull() &&
        !ZytOIDRef<>::fromIndex(meta.oid(), v->index()).isNull())
      volume = v;
  }
  if (!volume || !volume->index()) return 0;
  OIDIndex* index = volume->index();
  const OID& metaClass = OIDIndex::metaObjectClassOid();
  // The first test is for an object that is itself a class description, the second for one whose
  // class has a stored description. Both require the metaclass id to be set, since otherwise two
  // unset ids would compare equal.
  const bool isDescription = !meta.isNull() && OID::isSet(metaClass) && meta.oid() == metaClass;
  const bool storedClass = !meta.isNull() && OID::isSet(metaClass) && meta->classOid() == metaClass;
  int answer = 0;
  // References are followed only for objects with a stored description, and never for a
  // description itself; the rest are placed alone.
  if (!isDescription && withReferences && storedClass) {
    answer = index->internWithReferences(reference, meta);
    // Placed, but something it references could not be.
    if (!answer && reference->owner() == index) return 0;
  } else {
    answer = index->internOne(reference, meta);
  }
  if (answer) return 1;
  // Another object is stored under this id: never drop the new one silently.
  const String text = OID::toString(reference.oid());
  ZY_DB_ERROR(kSource, "Intern, id %s is already stored", text.cStr());
  Utils::raiseError(ZY_E_NAME_EXISTS);
  return 0;
}

// Null is returned when the record has no owner or class, or when source and target are the same
// volume. A move needs both volumes to be targets, as the source loses the object.
ZytOIDRef<> ObjectStore::transferObject(const ZytOIDRefBase& reference, VolumeHeader* target, bool move) {
  if (!target || !target->index() || reference.isNull() || !reference->owner()) return ZytOIDRef<>();
  OIDInfo* record = reference.record();
  if (record->classMeta().isNull()) return ZytOIDRef<>();
  VolumeHeader* source = volumeOf(reference);
  if (!source || source == target) return ZytOIDRef<>();
  if (!(target->storeMode() & MODE_TARGET)) return ZytOIDRef<>();
  if (move && !(source->storeMode() & MODE_TARGET)) return ZytOIDRef<>();
  // A copy leaves the source in place, so changes still pending there are saved before it is made.
  if (!move && record->isModifiedFlag()) record->save();
  ZytOIDRef<> result;
  if (record->isLoaded()) {
    StorablePtr instance;
    record->instanceFor(false, instance);
    result = record->transferInstance(instance.get(), target);
  } else {
    DStream* data = record->readElementData();
    if (!data) return ZytOIDRef<>();
    // The class has to be in the target first: insertElementData refuses a null class reference.
    // The data is passed on as stored bytes, without making an instance.
    const ZytOIDRef<> cls = record->ensureClassIn(target);
    if (data->remaining() && !cls.isNull()) result = insertElementData(*data, record->oid(), cls, target);
    delete data;
  }
  // The source goes only once the target has answered with a record, so a failed move leaves the
  // object where it was.
  if (move && !result.isNull()) record->destroy(true, false);
  return result;
}

// ------------------------------------------------------------- iterators

void VolumeIterator::begin(ObjectStore* store) {
  m_store = store ? store : ObjectStore::instance();
  m_position = m_store->volumeCount() ? 1 : 0;
}

void VolumeIterator::next() {
  if (m_position == 0) return;
  // With 3 volumes the positions run 1, 2, 3 and then 0, where the iterator stays.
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
  // An unset class id means no filter, so every valid position matches.
  if (!OID::isSet(m_class)) return true;
  OIDInfo* record = m_cursor->currentValue().get();
  return record && InMemoryOrder::keyEqual(record->classOid(), m_class);
}

void ObjectStoreIterator::startOn(VolumeHeader* volume) {
  dropCursor();
  // Without an index or memory the cursor stays null, which isValid reports as exhausted; a walk
  // over several volumes then goes on to the next one.
  if (volume && volume->index()) m_cursor = new (std::nothrow) OIDTree::Cursor(volume->index()->tree(), true);
}

void ObjectStoreIterator::seek() {
  dropCursor();
  if (m_fixed) {
    // If the first entry does not match, next moves on to one that does or drops the cursor, which
    // ends the loop.
    startOn(m_fixed);
    while (isValid() && !matches()) next();
    return;
  }
  m_volumes.begin(m_volumes.store());
  startOn(m_volumes.current());
  // Also taken when the first volume is empty, as next then crosses to the following volumes.
  if (!matches()) next();
}

void ObjectStoreIterator::next() {
  for (;;) {
    while (isValid()) {
      // Steps before testing, so the entry the iterator stands on is not returned again. A volume
      // just entered is tested at its first entry instead, and if that does not match the outer
      // loop comes back here to step past it.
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
