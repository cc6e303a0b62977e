#include "kernel/store/oididx.h"

#include <new>

#include <string.h>

#include "kernel/store/gindex.h"
#include "kernel/store/generic.h"
#include "kernel/store/jclink.h"
#include "kernel/store/jdparse.h"
#include "kernel/store/metaobj.h"
#include "kernel/store/ramedia.h"
#include "kernel/store/storei.h"
#include "kernel/store/storelog.h"
#include "kernel/store/vol.h"
#include "kernel/store/wnminfo.h"
#include "utils/allocator.h"
#include "utils/result.h"

ZY_REGISTER_STORABLE(OIDTree)
ZY_REGISTER_STORABLE(OIDTreeNode)
ZY_REGISTER_STORABLE(StreamableVector<OID>)
ZY_REGISTER_STORABLE(StreamableVector<ZytOIDiRef>)
ZY_REGISTER_STORABLE(StreamableVector<OIDTreeNode::Link>)
ZY_REGISTER_STORABLE(StreamableOrderedVector<ZytOIDiRef>)
ZY_REGISTER_STORABLE(StreamableOrderedVector<OID>)
ZY_REGISTER_STORABLE(StreamableVector<ZytOIDRef<OIDTreeNode>>)

namespace {
const char* const kSource = "oididx";

// The bytes of a stream, kept to tell whether a root would change.
// Without memory for the copy nothing is kept, and the next flush writes.
void keepBytes(Utils::Vector<u8>& kept, const DStream& stream) {
  if (!kept.assign(stream.data(), stream.length())) kept.clear();
}
bool sameBytes(const Utils::Vector<u8>& kept, const DStream& stream) {
  return kept.count() == stream.length() && (kept.count() == 0 || memcmp(kept.data(), stream.data(), kept.count()) == 0);
}

// Why a save answered false: the memory it could not get, or the write.
ZyResult savedFailure() {
  return Utils::lastError() == ZY_E_OUTOFMEMORY ? ZY_E_OUTOFMEMORY : ZY_E_SHORT_WRITE;
}

}

// Index nodes resolve the classes of the records they carry.
template <>
int BTreeNode<OID, ZytOIDiRef, false>::onLoaded() {
  auto& vs = values();
  for (u32 i = 0; i < vs.count(); ++i) {
    OIDInfo* record = vs[i].get();
    if (!record) continue;
    if (!record->owner()) record->setOwner(this->record()->owner());
    record->buildMeta();
  }
  return 1;
}

OIDIndexable::~OIDIndexable() {}

int OIDIndexable::internOne(const ZytOIDRefBase&, const ZytOIDRefBase&) { return 0; }

OIDInfo* OIDIndexable::findNodeRecord(const OID&) { return nullptr; }

OIDIndex::OIDIndex(VolumeHeader* volume)
    : OIDIndex(volume, String("masterIndex"), String("classNameIndex")) {}

OIDIndex::OIDIndex(VolumeHeader* volume, const String& masterRootName, const String& classRootName)
    : m_volume(volume), m_tree(ORDER), m_masterRootName(masterRootName), m_classRootName(classRootName) {}

OIDIndex::~OIDIndex() { shutdown(); }

const OID& OIDIndex::metaObjectClassOid() {
  static OID cached;
  if (!OID::isSet(cached)) {
    // Kept once the class is registered.
    const ZytOIDRefBase& ref = NativeClassRegistry::instance().findByName("ZytMetaObject", nullptr, nullptr);
    if (!ref.isNull()) cached = ref.oid();
  }
  return cached;
}

bool OIDIndex::nodeRecordPosition(const OID& oid, u32& at) const {
  const auto& v = m_nodeRecords.vector();
  s64 lo = -1, hi = v.count();
  while (hi - lo >= 2) {
    const u32 mid = (u32)((lo + hi) / 2);
    const OID& id = BTreeElement<ZytOIDiRef>::idOf(v[mid]);
    if (BTreeElement<OID>::equal(id, oid)) {
      at = mid;
      return true;
    }
    if (BTreeElement<OID>::less(id, oid))
      lo = mid;
    else
      hi = mid;
  }
  at = (u32)hi;
  return false;
}

OIDInfo* OIDIndex::findNodeRecord(const OID& oid) {
  u32 at = 0;
  return nodeRecordPosition(oid, at) ? m_nodeRecords.vector()[at].get() : nullptr;
}

ZyResult OIDIndex::open() {
  m_tree.setOrder(ORDER);
  if (!m_volume) return Utils::raiseError(ZY_E_FAIL);
  const ZyResult opened = m_volume->open();
  if (ZY_FAILED(opened)) return opened;
  if (m_volume->findRoot(m_masterRootName, nullptr) == 0) return opened;
  u32 refused = Utils::Allocator::refusedRequests();
  // What was read is let go of and the file closed: the volume is not opened.
  auto giveUp = [this]() {
    m_classNameIndex.release();
    m_tree.setRoot(ZytOIDRef<>());
    m_nodeRecords.vector().clear();
    m_volume->close();
  };
  DStream stream;
  stream.setOwner(this);
  ZyResult r = m_volume->readRoot(stream, m_masterRootName);
  if (ZY_SUCCEEDED(r)) keepBytes(m_writtenMaster, stream);
  u32 rootPosition = 0;
  if (ZY_SUCCEEDED(r)) r = stream.readObject(m_nodeRecords);
  if (ZY_SUCCEEDED(r)) r = stream.readUInt32(rootPosition);
  auto& records = m_nodeRecords.vector();
  for (u32 i = 0; ZY_SUCCEEDED(r) && i < records.count(); ++i) {
    OIDInfo* record = records[i].get();
    // Searches need the records in ascending order, each one present.
    if (!record || (i && !BTreeElement<ZytOIDiRef>::less(records[i - 1], records[i]))) {
      r = ZY_E_CORRUPT;
      break;
    }
    record->setOwner(this);
    record->buildMeta();
  }
  if (ZY_SUCCEEDED(r) && rootPosition < records.count()) {
    m_tree.setRoot(ZytOIDRef<>(records[rootPosition].get()));
    StorablePtr root;
    r = m_tree.root().deref(root);
    // A damaged file may name any object there.
    OIDTreeNode* node = dynamic_cast<OIDTreeNode*>(root.get());
    if (ZY_SUCCEEDED(r) && !node) r = ZY_E_CORRUPT;
    if (ZY_SUCCEEDED(r)) m_tree.setOrder(node->order());
  }
  if (ZY_FAILED(r)) {
    ZY_DB_ERROR(kSource, "Failed to restore %s", m_masterRootName.cStr());
    giveUp();
    // A root node or record that could not be read for want of memory is
    // no damage to the file.
    const bool lacked = r == ZY_E_OUTOFMEMORY || Utils::refusedSince(refused);
    return Utils::raiseError(lacked ? ZY_E_OUTOFMEMORY : ZY_E_CORRUPT);
  }
  if (m_volume->findRoot(m_classRootName, nullptr) != 0) {
    refused = Utils::Allocator::refusedRequests();
    DStream names;
    names.setOwner(this);
    r = m_volume->readRoot(names, m_classRootName);
    const bool named = ZY_SUCCEEDED(r) && names.remaining();
    if (named) r = names.readReference(m_classNameIndex);
    // Without its class names no class of the volume would be found by
    // name: a volume whose names could not be read for want of memory is
    // not opened.
    if (r == ZY_E_OUTOFMEMORY || Utils::refusedSince(refused)) {
      giveUp();
      return Utils::raiseError(ZY_E_OUTOFMEMORY);
    }
    if (named && ZY_SUCCEEDED(r) && m_classNameIndex.isNull()) {
      ZY_DB_ERROR(kSource, "Failed to restore %s", m_classRootName.cStr());
      Utils::raiseError(ZY_E_CORRUPT);
    }
  }
  return opened;
}

u32 OIDIndex::saveAll(bool* failed) {
  u32 written = 0;
  bool refused = false;
  auto visit = [&written, &refused](const ZytOIDRefBase&, OIDTreeNode* node) {
    auto& vs = node->values();
    for (u32 i = 0; i < vs.count(); ++i) {
      OIDInfo* record = vs[i].get();
      if (!record || !record->isModifiedFlag() || !record->isLoaded()) continue;
      if (record->save())
        ++written;
      else
        refused = true;
    }
  };
  if (!m_tree.root().isNull()) m_tree.visitPostOrder(m_tree.root(), visit, false);
  if (failed) *failed = refused;
  return written;
}

u32 OIDIndex::purge() {
  auto unused = [](const ZytOIDiRef* value) { return !value || !value->get() || !value->get()->isLoaded(); };
  return m_tree.purge(unused);
}

ZyResult OIDIndex::flush() {
  if (!m_volume || m_volume->accessMode() == 0) return ZY_OK;
  if (!m_classNameIndex.isNull() && m_classNameIndex->isModifiedFlag()) {
    DStream names;
    names.writeReference(m_classNameIndex);
    if (!m_volume->rewriteRoot(names, m_classRootName, VolumeHeader::TYPE_OBJECT)) return Utils::raiseError(savedFailure());
  }
  bool refused = false;
  saveAll(&refused);
  // The index must not name an object whose data was not written: nothing
  // more is written, and the file keeps its last flushed state.
  if (refused) return Utils::raiseError(savedFailure());
  auto& records = m_nodeRecords.vector();
  for (u32 i = 0; i < records.count(); ++i)
    if (records[i].get() && !records[i].get()->save()) return Utils::raiseError(savedFailure());
  u32 rootPosition = 0;
  if (!m_tree.root().isNull()) nodeRecordPosition(m_tree.root().oid(), rootPosition);
  DStream master;
  master.setOwner(this);
  ZyResult r = master.writeObject(m_nodeRecords);
  if (ZY_FAILED(r)) return r;
  master.writeUInt32(rootPosition);
  // An unchanged index root is not written again, so that a flush with
  // nothing to save leaves the file as it is.
  if (!sameBytes(m_writtenMaster, master)) {
    if (!m_volume->rewriteRoot(master, m_masterRootName, VolumeHeader::TYPE_OBJECT))
      return Utils::raiseError(savedFailure());
    keepBytes(m_writtenMaster, master);
  }
  return ZY_OK;
}

namespace {

// A loaded class description lets go of the classes its fields cached:
// descriptions naming each other (a pointee's class naming the first back)
// would otherwise keep each other once their records let them go.
void forgetClassLinks(OIDInfo* record) {
  if (!record || !record->isLoaded()) return;
  JavaClass* description = dynamic_cast<JavaClass*>(record->instance());
  if (description) description->forgetCachedClasses();
}

}  // namespace

void OIDIndex::shutdown() {
  if (!m_volume) return;
  if (m_volume->media() && m_volume->media()->isOpen() && ZY_SUCCEEDED(flush())) m_volume->flushIfWritable();
  if (!m_tree.root().isNull()) {
    Utils::Vector<ZytOIDRef<>> unload;
    bool unlisted = false;
    auto detach = [&unload, &unlisted](const ZytOIDRefBase&, OIDTreeNode* node) {
      auto& vs = node->values();
      for (u32 i = 0; i < vs.count(); ++i) {
        OIDInfo* record = vs[i].get();
        if (!record) continue;
        const bool loaded = record->isLoaded();
        record->destroy(false, false);
        if (loaded && unload.append(ZytOIDRef<>(record)) < 0) unlisted = true;
      }
    };
    m_tree.visitPostOrder(m_tree.root(), detach, false);
    // Unloaded with their last user, or now when they have none: idle
    // objects that name each other (or themselves, as a damaged volume's
    // index may), of stored and native classes alike, would otherwise keep
    // each other alive. None of them belongs to the volume any more, so
    // nothing loads again.
    for (u32 i = 0; i < unload.count(); ++i) forgetClassLinks(unload[i].record());
    for (u32 i = 0; i < unload.count(); ++i) unload[i]->detachInstance();
    unload.clear();
    if (unlisted) {
      // No memory to list them all: the rest from the tree itself, which
      // holds every record, so a detach frees no record under the visit.
      auto detachRest = [](const ZytOIDRefBase&, OIDTreeNode* node) {
        auto& vs = node->values();
        for (u32 i = 0; i < vs.count(); ++i) forgetClassLinks(vs[i].get());
      };
      m_tree.visitPostOrder(m_tree.root(), detachRest, false);
      auto detachLoaded = [](const ZytOIDRefBase&, OIDTreeNode* node) {
        auto& vs = node->values();
        for (u32 i = 0; i < vs.count(); ++i)
          if (vs[i].get() && vs[i].get()->isLoaded()) vs[i].get()->detachInstance();
      };
      m_tree.visitPostOrder(m_tree.root(), detachLoaded, false);
    }
    // Parents and children hold each other's records: cut the links.
    auto unlink = [](const ZytOIDRefBase&, OIDTreeNode* node) { node->clearLinks(); };
    m_tree.visitPostOrder(m_tree.root(), unlink, false);
  }
  m_tree.setRoot(ZytOIDRef<>());
  m_classNameIndex.release();
  auto& records = m_nodeRecords.vector();
  for (u32 i = 0; i < records.count(); ++i)
    if (records[i].get()) records[i].get()->setOwner(nullptr);
  records.clear();
  m_volume = nullptr;
}

OIDInfo* OIDIndex::find(const OID& oid) {
  OIDTree::Cursor c(m_tree, true);
  return c.seek(oid) ? c.currentValue().get() : nullptr;
}

OIDInfo* OIDIndex::findLoaded(const OID& oid) {
  OIDTree::Cursor c(m_tree, false);
  return c.seek(oid) ? c.currentValue().get() : nullptr;
}

ZytOIDRef<> OIDIndex::findByName(const String& name) {
  if (m_classNameIndex.isNull()) return ZytOIDRef<>();
  StorablePtr hold;
  m_classNameIndex.deref(hold);
  ZytGenericIndex* names = dynamic_cast<ZytGenericIndex*>(hold.get());
  if (!names) return ZytOIDRef<>();
  IndexKeyString* key = new (std::nothrow) IndexKeyString(name);
  if (!key) return ZytOIDRef<>();
  OID oid;
  if (!names->findFirst(key, oid)) return ZytOIDRef<>();
  return ZytOIDRef<>::fromIndex(oid, this);
}

ZytOIDRef<> OIDIndex::findClassByName(ZytStorableBase* object) {
  if (!object) return ZytOIDRef<>();
  const String descriptor = JDParser::typeToDescriptor(object->className().cStr());
  // "Lname;" without its first and last character.
  if (descriptor.length() < 2) return ZytOIDRef<>();
  return findByName(String(descriptor.cStr() + 1, descriptor.length() - 2));
}

int OIDIndex::internOne(const ZytOIDRefBase& reference, const ZytOIDRefBase& classReference) {
  if (reference.isNull()) return 0;
  if (reference->owner()) return 1;
  return insert(reference, classReference);
}

void OIDIndex::adoptNewNodes(const BTreeNodeList& created) {
  ObjectStore* store = ObjectStore::instance();
  auto& records = m_nodeRecords.vector();
  for (u32 i = 0; i < created.count(); ++i) {
    OIDInfo* record = created[i].record();
    if (!record) continue;
    if (store) store->removeInMemory(record);
    record->setOwner(this);
    record->buildMeta();
    u32 at = 0;
    // insert reserved a place for each node a split can add.
    if (!nodeRecordPosition(record->oid(), at)) (void)records.insertAt(ZytOIDiRef(record), at);
  }
}

void OIDIndex::dropNodes(const BTreeNodeList& dropped) {
  auto& records = m_nodeRecords.vector();
  for (u32 i = 0; i < dropped.count(); ++i) {
    OIDInfo* record = dropped[i].record();
    if (!record) continue;
    u32 at = 0;
    if (!nodeRecordPosition(record->oid(), at)) continue;
    // The node's element would otherwise stay allocated for good.
    if (m_volume && record->dataPosition()) m_volume->freeElement(record->dataPosition());
    record->setElement(0, 0);
    record->setOwner(nullptr);
    StorablePtr hold;
    OIDTreeNode* node = btreeNodeOf<OIDTreeNode>(dropped[i], hold, false);
    if (node) node->clearLinks();
    records.removeAt(at);
  }
}

// Files a class description under its class name, creating the volume's
// class-name index with the first one. The description takes its
// signature id first. ZY_E_OUTOFMEMORY when the name could not be filed
// for memory.
ZyResult OIDIndex::fileClassName(OIDInfo* record) {
  if (m_classNameIndex.isNull()) {
    ZytGenericIndex* created = wholeOrNull(new (std::nothrow) ZytGenericIndex(NAME_INDEX_ORDER));
    if (!created) return ZY_E_OUTOFMEMORY;
    StorablePtr pin(created);
    const ZytOIDRef<> ref(created->record());
    created->setModified(true);
    m_classNameIndex = ref;
    if (!insert(ref, nativeClassRefOf<ZytGenericIndex>())) {
      m_classNameIndex.release();
      return ZY_E_OUTOFMEMORY;
    }
  }
  StorablePtr hold;
  ZytOIDRef<>(record).deref(hold);
  ZytMetaObject* meta = dynamic_cast<ZytMetaObject*>(hold.get());
  if (!meta) return ZY_E_FAIL;
  const ZyResult signed_ = meta->applySignature();
  if (ZY_FAILED(signed_)) return signed_;
  StorablePtr namesHold;
  m_classNameIndex.deref(namesHold);
  ZytGenericIndex* names = dynamic_cast<ZytGenericIndex*>(namesHold.get());
  IndexKeyString* key = names ? new (std::nothrow) IndexKeyString(meta->className()) : nullptr;
  if (!key) return names ? ZY_E_OUTOFMEMORY : ZY_E_FAIL;
  return names->add(key, record->oid()) >= 0 ? ZY_OK : ZY_E_OUTOFMEMORY;
}

// Another record was stored under the id a class description took from
// its signature: the new record replaces it, and the old one's element
// is given back.
void OIDIndex::replaceStored(OIDInfo* stored, OIDInfo* record) {
  if (!stored || stored == record || stored->owner() != this) return;
  const u32 position = stored->dataPosition();
  const ZytOIDRef<> keep(stored);
  stored->destroy(false, false);
  if (position && m_volume) m_volume->freeElement(position);
}

int OIDIndex::insert(const ZytOIDRefBase& reference, const ZytOIDRefBase& classReference) {
  if (reference.isNull()) return 0;
  OIDInfo* record = reference.record();
  u32 levels = 0;
  {
    OIDTree::Cursor c(m_tree, true);
    if (c.seek(record->oid())) return 0;
    // The levels above the search's leaf are in memory: a split adds at
    // most one node to each, and one more for a new root.
    StorablePtr hold;
    for (OIDTreeNode* n = btreeNodeOf<OIDTreeNode>(c.nodeRef(), hold, false); n;
         n = btreeNodeOf<OIDTreeNode>(ZytOIDRef<>(n->parent()), hold, false))
      ++levels;
  }
  // The node list takes what a split adds without memory: an insertion
  // goes in whole or not at all.
  if (!m_nodeRecords.vector().reserve(m_nodeRecords.vector().count() + levels + 1)) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return 0;
  }
  ObjectStore* store = ObjectStore::instance();
  const ZytOIDRef<> oldClass(record->classReference());
  const u32 oldFlags = record->flags();
  if (record->classReference().isNull() && !classReference.isNull()) record->setClassReference(classReference);
  const OID& metaClass = metaObjectClassOid();
  const bool isDescription = OID::isSet(metaClass) && record->classOid() == metaClass;
  // A description takes its signature id below: it leaves the in-memory
  // table under the id it has now.
  if (isDescription && store) store->removeInMemory(record);
  record->setOwner(this);
  record->setFlags(record->flags() & ~OIDInfo::DELETED);
  if (isDescription && fileClassName(record) == ZY_E_OUTOFMEMORY) {
    // Not filed by its name: the description stays the transient one it was.
    record->setOwner(nullptr);
    record->setFlags(oldFlags);
    record->setClassReference(oldClass);
    if (store) store->addInMemory(record->oid(), record);
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return 0;
  }
  const OID oid = record->oid();
  OIDInfo* stored = nullptr;
  if (isDescription) {
    OIDTree::Cursor c(m_tree, true);
    if (c.seek(oid)) stored = c.currentValue().get();
  }
  const ZytOIDRef<> storedHold(stored);
  BTreeNodeList created;
  OIDTree::Cursor c(m_tree, true);
  if (!c.insertOrAssign(oid, ZytOIDiRef(record), &created) && !stored) {
    // Nothing went in: the record is the transient one it was.
    record->setOwner(nullptr);
    record->setFlags(oldFlags);
    record->setClassReference(oldClass);
    if (isDescription && store) store->addInMemory(record->oid(), record);
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return 0;
  }
  if (!isDescription && store) store->removeInMemory(record);
  adoptNewNodes(created);
  replaceStored(stored, record);
  ZytStorableBase* instance = record->instance();
  if (!isDescription && instance && instance->isPersistable() && instance->ZytStorableBase::memorySize() == 0) {
    // A size the measure found no memory for is measured when next asked:
    // the intern stands, and what the measure raised is not its answer.
    const ZyResult before = Utils::lastError();
    instance->setMemorySize(measure(reference));
    if (Utils::lastError() != before) {
      if (before == ZY_OK)
        Utils::clearLastError();
      else
        Utils::raiseError(before);
    }
  }
  return 1;
}

namespace {

// Carries the walk's result and the index into the reference callback.
class InternWalk : public JDContext {
public:
  explicit InternWalk(OIDIndex* index) : index(index), carried(1) {}
  OIDIndex* index;
  int carried;
};

ZyResult internReferenceOp(char code, const char* text, void* address, s32, JDContext* context) {
  if (code != '@' || !address) return ZY_OK;
  InternWalk* walk = static_cast<InternWalk*>(context);
  if (walk->carried == 0) return Utils::raiseError(ZY_E_FAIL);
  const ZytOIDRefBase& ref = *static_cast<const ZytOIDRefBase*>(address);
  if (ref.isNull() || ref->owner()) return ZY_OK;
  // The descriptor text names the class: "Lname;" (the first character
  // dropped, up to the ';').
  const char* name = text && *text ? text + 1 : "";
  const char* end = strchr(name, ';');
  const String className = end ? String(name, (u32)(end - name)) : String(name);
  ZytOIDRef<> cls = walk->index->findByName(className);
  // A class the volume holds no object of yet comes from the class files,
  // as the object's own does.
  if (cls.isNull() && ObjectStore::instance()) cls = ObjectStore::instance()->importClassOf(ref, walk->index->volume());
  if (cls.isNull()) {
    ZY_DB_ERROR(kSource, "intern: Can't locate referenced class \"%s\".\n", className.cStr());
    return Utils::raiseError(ZY_E_FAIL);
  }
  walk->carried = walk->index->internWithReferences(ref, cls);
  return ZY_OK;
}

// The description of a record whose class is a stored one, with the size
// of the object its native class makes (0: unknown).
ZytMetaObject* storedClassOf(OIDInfo* record, StorablePtr& hold, u32& limit) {
  limit = 0;
  if (!record || !record->isPersistentClass()) return nullptr;
  record->classMeta().deref(hold);
  ZytMetaObject* meta = dynamic_cast<ZytMetaObject*>(hold.get());
  if (!meta) return nullptr;
  const GenericClassInfo* info = findGenericClass(trueClassName(classDescriptor(meta->className())).cStr());
  if (info) limit = info->size;
  return meta;
}

}  // namespace

int OIDIndex::internWithReferences(const ZytOIDRefBase& reference, const ZytOIDRefBase& classReference) {
  if (reference.isNull() || reference->owner()) return 0;
  if (!insert(reference, classReference)) return 0;
  StorablePtr classHold;
  u32 limit = 0;
  ZytMetaObject* meta = storedClassOf(reference.record(), classHold, limit);
  if (!meta) return 1;
  StorablePtr instance;
  if (ZY_FAILED(reference->getInstance(instance)) || instance.isNull()) return 1;
  InternWalk walk(this);
  JDParser walker(meta, instance.get(), &internReferenceOp, &walk);
  walker.reportReferences = true;
  walker.nameReferenceTargets = true;
  if (limit) walker.setObjectLimit(limit);
  if (ZY_FAILED(walker.run(true, nullptr))) return 0;
  return walk.carried;
}

int OIDIndex::remove(const ZytOIDRefBase& reference) {
  if (reference.isNull()) return 0;
  const OID& metaClass = metaObjectClassOid();
  const bool named = !m_classNameIndex.isNull() && OID::isSet(metaClass) && reference->classOid() == metaClass;
  StorablePtr hold, namesHold;
  if (named) {
    reference.deref(hold);
    m_classNameIndex.deref(namesHold);
  }
  // The entry first: a node that cannot be loaded for want of memory
  // leaves the index as it was.
  const u32 refused = Utils::Allocator::refusedRequests();
  BTreeNodeList dropped;
  if (!m_tree.remove(reference.oid(), &dropped) && Utils::refusedSince(refused)) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return 0;
  }
  dropNodes(dropped);
  if (named) {
    ZytGenericIndex* names = dynamic_cast<ZytGenericIndex*>(namesHold.get());
    const String name = hold.isNull() ? OID::toString(reference.oid()) : hold->className();
    IndexKeyText key(name.cStr());
    if (!names || hold.isNull() || !names->remove(&key))
      ZY_DB_WARNING(kSource, "Failed to remove index key %s", name.cStr());
  }
  return 1;
}

ZyResult OIDIndex::readObjectElement(DStream& stream, u32 dataPosition, u32 size) {
  if (!m_volume) return Utils::raiseError(ZY_E_FAIL);
  const ZyResult r = m_volume->readElement(stream, dataPosition, size);
  stream.setOwner(this);
  return r;
}

u32 OIDIndex::writeObjectElement(DStream& stream, u32 oldDataPosition) {
  if (!m_volume) return 0;
  return m_volume->rewriteElement(stream, oldDataPosition, VolumeHeader::TYPE_OBJECT);
}

ZyResult OIDIndex::freeObjectElement(u32 dataPosition) {
  if (!m_volume) return Utils::raiseError(ZY_E_FAIL);
  return m_volume->freeElement(dataPosition);
}

bool OIDIndex::markEntryModified(const OID& oid) {
  OIDTree::Cursor c(m_tree, false);
  if (!c.seek(oid)) return false;
  StorablePtr hold;
  OIDTreeNode* node = btreeNodeOf<OIDTreeNode>(c.nodeRef(), hold, false);
  if (node) node->setModified(true);
  return node != nullptr;
}

u32 OIDIndex::measureFields(const ZytOIDRefBase& reference, bool* hasSizedArray, u32* maxAlignment) {
  if (hasSizedArray) *hasSizedArray = false;
  if (maxAlignment) *maxAlignment = 0;
  if (reference.isNull() || !reference->instance()) return 0;
  StorablePtr classHold;
  u32 limit = 0;
  ZytMetaObject* meta = storedClassOf(reference.record(), classHold, limit);
  if (!meta) return 0;
  JDParser walker(meta, reference->instance(), nullptr, nullptr);
  if (limit) walker.setObjectLimit(limit);
  if (ZY_FAILED(walker.walkClass())) return 0;
  if (hasSizedArray) *hasSizedArray = walker.fieldSizedArray;
  if (maxAlignment) *maxAlignment = walker.maxAlignment();
  return walker.offset();
}

u32 OIDIndex::measure(const ZytOIDRefBase& reference) {
  if (reference.isNull() || !reference->instance()) return 0;
  // A measure that met a refused request (a class not located, a name cut
  // short, a walk ended) is none: 0, not measured.
  const u32 refused = Utils::Allocator::refusedRequests();
  ZytStorableBase* instance = reference->instance();
  OIDInfo* record = reference.record();
  StorablePtr classHold;
  ZytMetaObject* meta = nullptr;
  if (record->classMeta().isNull()) {
    // No class of its own: the one its name finds.
    VolumeHeader* none = nullptr;
    ObjectStore* store = ObjectStore::instance();
    const ZytOIDRef<> located = store ? store->locateMeta(reference, &none, false) : ZytOIDRef<>();
    if (!located.isNull()) located.deref(classHold);
    meta = dynamic_cast<ZytMetaObject*>(classHold.get());
  } else if (record->isPersistentClass()) {
    record->classMeta().deref(classHold);
    meta = dynamic_cast<ZytMetaObject*>(classHold.get());
  }
  u32 size = 0;
  if (meta) {
    u32 limit = 0;
    const GenericClassInfo* info = findGenericClass(trueClassName(classDescriptor(meta->className())).cStr());
    if (info) limit = info->size;
    JDParser extent(meta, instance, nullptr, nullptr);
    if (limit) extent.setObjectLimit(limit);
    JDContext context;
    JDParser pointees(meta, instance, nullptr, &context);
    if (limit) pointees.setObjectLimit(limit);
    u32 pointeeBytes = 0;
    if (ZY_SUCCEEDED(extent.walkClass()) && ZY_SUCCEEDED(pointees.run(true, &pointeeBytes)))
      size = extent.offset() + pointeeBytes;
  }
  if (!size) size = instance->memorySize();
  return !Utils::refusedSince(refused) ? size : 0;
}
