#include "kernel/kb/kbscope.h"

#include "kernel/kb/kbconst.h"
#include "kernel/kb/kbfact.h"

#include <string.h>

#include <new>

#include "kernel/store/oididx.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "utils/allocator.h"
#include "utils/log.h"
#include "utils/result.h"

ZY_REGISTER_STORABLE(ZytKBScope)

namespace {

const char* const kStandardLabels[2] = {"isa", "assets"};
const char* const kRootName = "KBScope";

u32 byteReversed(u32 w) {
  return (w >> 24) | ((w >> 8) & 0xFF00u) | ((w << 8) & 0xFF0000u) | (w << 24);
}

OID reversedOid(const OID& oid) {
  return OID(byteReversed(oid.words[0]), byteReversed(oid.words[1]), byteReversed(oid.words[2]));
}

String labelText(const ZytOIDRefBase& concept) {
  StorablePtr hold;
  ZytConcept* c = conceptOf(concept, hold);
  return String(c ? c->label() : "");
}

// A concept's label copied whole; false, out of memory raised, when the
// copy found no memory (an empty copy of a label is not an empty label).
bool copyLabel(const ZytOIDRefBase& concept, String& out) {
  StorablePtr hold;
  ZytConcept* c = conceptOf(concept, hold);
  const char* text = c ? c->label() : "";
  out = String(text);
  if (out.length() == strlen(text)) return true;
  Utils::raiseError(ZY_E_OUTOFMEMORY);
  return false;
}

// Dropped nodes lose their links first, so that nodes linked both ways can
// go; those of a volume are deleted from it without being listed in memory
// (nobody finds a dropped node again), which would need memory: a node kept
// in the volume for want of it would stay there unreachable.
template <typename Node>
void destroyNodes(BTreeNodeList& dropped) {
  for (u32 i = 0; i < dropped.count(); ++i) {
    if (dropped[i].isNull()) continue;
    StorablePtr hold;
    Node* node = btreeNodeOf<Node>(dropped[i], hold, false);
    if (node) node->clearLinks();
    hold.release();
    if (dropped[i]->owner()) dropped[i]->destroy(true, false);
  }
}

// The label index's key for a label; null, out of memory raised, when it
// cannot be made whole. The index takes it over.
IndexKeyString* labelKey(const String& label) {
  IndexKeyString* key = new (std::nothrow) IndexKeyString(label);
  if (!key) Utils::raiseError(ZY_E_OUTOFMEMORY);
  return key;
}

IndexKeyString* labelKey(const char* label) {
  const String text(label);
  if (text.length() != strlen(label)) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return nullptr;
  }
  return labelKey(text);
}

bool conceptComplete(const ZytOIDRefBase& concept) {
  StorablePtr hold;
  ZytConcept* c = conceptOf(concept, hold);
  return c && c->isComplete();
}

ZytKBConstValue* constantOf(const ZytOIDRefBase& reference, StorablePtr& hold) {
  hold.release();
  if (reference.isNull() || isConcept(reference) || reference.deref(hold) != ZY_OK) return nullptr;
  return dynamic_cast<ZytKBConstValue*>(hold.get());
}

}  // namespace

OwnedCString makeObjectLabel(const char* name, const char* className) {
  if (!name) name = "";
  if (!className) className = "";
  String text(className);
  text.appendChar('$');
  for (const char* p = name; *p; ++p) text.appendChar(*p == '$' ? '_' : *p);
  OwnedCString label(text.cStr());
  // A label cut short would name another object.
  if (label.length() == strlen(className) + 1 + strlen(name)) return label;
  Utils::raiseError(ZY_E_OUTOFMEMORY);
  return OwnedCString();
}

// ------------------------------------------------------------------ scope

ZytKBScope::ZytKBScope()
    : ZytStorable<ZytKBScope>(static_cast<const OID*>(nullptr)), m_volume(nullptr), m_standardCreated(0) {}

ZytKBScope::ZytKBScope(New) : m_volume(nullptr), m_standardCreated(0) {
  // Without memory for its record the scope is not made: its maker checks.
  if (!record().isNull()) record()->setClassReference(nativeClassRefOf<ZytKBScope>());
}

ZytKBScope::~ZytKBScope() {
  m_objectMapLive.release();
  m_standard[0].release();
  m_standard[1].release();
  m_objectMap.release();
  m_labelIndex.release();
}

ZyResult ZytKBScope::write(DStream& stream) {
  stream.writeReference(m_labelIndex);
  stream.writeReference(m_objectMap);
  return ZY_OK;
}

ZyResult ZytKBScope::read(DStream& stream) {
  ZyResult r = stream.readReference(m_labelIndex);
  if (ZY_SUCCEEDED(r)) r = stream.readReference(m_objectMap);
  return r;
}

const ZytOIDRefBase& ZytKBScope::nativeClass() { return nativeClassRefOf<ZytKBScope>(); }

String ZytKBScope::className() { return storedClassName<ZytKBScope>(); }

int ZytKBScope::onLoaded() {
  initTransients();
  return 1;
}

namespace {
// Only an object map is held: anything else a stored reference names (the
// scope itself among them, which would then never go) would be read as one.
void holdObjectMap(const ZytOIDRefBase& map, StorablePtr& live) {
  if (!map.isNull()) map.deref(live);
  if (!live.isNull() && !dynamic_cast<ZytKBObjectMap*>(live.get())) live.release();
}
}  // namespace

void ZytKBScope::initTransients() {
  m_volume = nullptr;
  m_standardCreated = 0;
  m_objectMapLive.release();
  holdObjectMap(m_objectMap, m_objectMapLive);
}

OIDIndex* ZytKBScope::volumeIndex() const { return m_volume ? m_volume->index() : nullptr; }

bool ZytKBScope::ownsReference(const ZytOIDRefBase& reference) const {
  OIDIndex* index = volumeIndex();
  return index && !reference.isNull() && reference->owner() == index;
}

bool ZytKBScope::internHere(const ZytOIDRefBase& reference, const ZytOIDRefBase& classReference) {
  OIDIndex* index = volumeIndex();
  if (!index) return true;
  return index->internOne(reference, classReference) != 0;
}


ZytGenericIndex* ZytKBScope::labelIndexLive(StorablePtr& hold) {
  hold.release();
  if (m_labelIndex.isNull() || m_labelIndex.deref(hold) != ZY_OK) return nullptr;
  return hold.as<ZytGenericIndex>();
}

ZytKBObjectMap* ZytKBScope::objectMapLive() {
  if (m_objectMap.isNull()) return nullptr;
  if (m_objectMapLive.isNull()) holdObjectMap(m_objectMap, m_objectMapLive);
  return m_objectMapLive.as<ZytKBObjectMap>();
}

const ZytOIDRef<>& ZytKBScope::nullReference() { return ZytOIDRef<>::nullRef(); }

void ZytKBScope::createConcept(const char* label, ZytOIDRef<>& out) {
  out.release();
  ZytConcept* c = ZytConcept::make(label, nullptr);
  if (!c) return;
  const ZytOIDRef<> made = c->record();  // frees it when refused
  StorablePtr pin(c);
  addConcept(c->record(), out);
}

void ZytKBScope::addConcept(const ZytOIDRefBase& concept, ZytOIDRef<>& out) {
  out.release();
  String label;
  if (!copyLabel(concept, label)) return;
  if (label.isEmpty()) {
    out = concept;
    return;
  }
  if (m_labelIndex.isNull()) {
    ZytGenericIndex* index = wholeOrNull(new (std::nothrow) ZytGenericIndex(ZytConcept::ORDER));
    if (!index) return;
    const ZytOIDRef<> made = index->record();  // frees it when refused
    StorablePtr pin(index);
    if (!internHere(index->record(), nativeClassRefOf<ZytGenericIndex>())) return;
    m_labelIndex = index->record();
    setModified(true);
  }
  StorablePtr indexHold;
  ZytGenericIndex* index = labelIndexLive(indexHold);
  if (!index) return;
  // A second concept under a taken label could never be found by it. The
  // label's key is made first: a concept that goes in goes in with it.
  IndexKeyString* probe = labelKey(label);
  IndexKeyString* key = probe ? labelKey(label) : nullptr;
  if (!key) {
    delete probe;
    return;
  }
  OID existing;
  if (index->findFirst(probe, existing)) {
    delete key;
    Utils::Log::writeNamed(nullptr, Utils::LOG_WARNING, "database", -2, "kbscope", 318,
                           "addConcept, label exists: %s", label.cStr());
    return;
  }
  if (!internHere(concept, nativeClassRefOf<ZytConcept>())) {
    delete key;
    Utils::Log::writeNamed(nullptr, Utils::LOG_ERROR, "database", -3, "kbscope", 305,
                           "KBScope, intern failure for %s", OID::toString(concept.oid()).cStr());
    return;
  }
  if (index->add(key, concept.oid()) != 1) {
    // Without its label the concept could never be found: it goes again.
    if (ownsReference(concept)) ZytOIDRef<>(concept).destroy();
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return;
  }
  out = concept;
  holdObject(out);
}

void ZytKBScope::findConcept(const char* label, ZytOIDRef<>& out) {
  out.release();
  if (!label || !*label) return;
  StorablePtr hold;
  ZytGenericIndex* index = labelIndexLive(hold);
  OID id;
  if (!index || !index->findFirst(labelKey(label), id)) return;
  const ZytOIDRef<> found = resolve(id);
  if (isConcept(found)) out = found;
}

void ZytKBScope::findOrCreateConcept(const char* label, ZytOIDRef<>& out) {
  const u32 refused = Utils::Allocator::refusedRequests();
  findConcept(label, out);
  // A look-up refused memory may have missed the concept: none is made
  // beside it.
  if (out.isNull() && !Utils::refusedSince(refused)) createConcept(label, out);
}

ZytOIDRef<> ZytKBScope::resolve(const OID& oid) {
  ZytOIDRef<> out;
  if (!OID::isSet(oid)) return out;
  OIDIndex* index = volumeIndex();
  OIDInfo* rec = index ? index->find(oid) : nullptr;
  if (rec) return ZytOIDRef<>(rec);
  ObjectStore::instance()->find(oid, out, nullptr);
  return out;
}

int ZytKBScope::releaseHeld(const OID&) { return 0; }

int ZytKBScope::holdObject(const ZytOIDRefBase&) { return 0; }

// Takes no memory: the label is searched for as the concept holds it.
void ZytKBScope::dropLabel(const ZytOIDRefBase& concept) {
  StorablePtr conceptHold;
  const ZytConcept* c = conceptOf(concept, conceptHold);
  const char* label = c ? c->label() : "";
  if (!*label) return;
  StorablePtr hold;
  ZytGenericIndex* index = labelIndexLive(hold);
  IndexKeyText key(label);
  OID id;
  // Only this concept's own entry goes.
  if (index && index->findFirst(&key, id) && id == concept.oid() && index->remove(&key)) return;
  Utils::Log::writeNamed(nullptr, Utils::LOG_WARNING, "database", -2, "kbscope", 356,
                         "removeConcept, unable to remove label %s", label);
}

void ZytKBScope::removeConcept(const ZytOIDRefBase& concept) {
  if (concept.isNull()) return;
  const ZytOIDRef<> keep = concept;
  dropLabel(keep);
  releaseHeld(keep.oid());
  if (keep->owner()) keep.destroy();
}

bool ZytKBScope::relabelConcept(const ZytOIDRefBase& concept, const char* label) {
  if (!label || !*label || concept.isNull()) return false;
  StorablePtr hold;
  ZytGenericIndex* index = labelIndexLive(hold);
  StorablePtr conceptHold;
  ZytConcept* c = conceptOf(concept, conceptHold);
  if (!c) return false;
  // Every key is made before the index changes.
  IndexKeyString* probe = index ? labelKey(label) : nullptr;
  IndexKeyString* key = probe ? labelKey(label) : nullptr;
  if (!key) {
    delete probe;
    return false;
  }
  OID id;
  if (index->findFirst(probe, id)) {
    delete key;
    return false;
  }
  if (index->add(key, concept.oid()) != 1) return false;
  const String old(c->label());
  if (!old.isEmpty() && index->findFirst(labelKey(old), id) && id == concept.oid()) index->remove(labelKey(old));
  setModified(true);
  c->setLabel(label);
  return true;
}

const ZytOIDRef<>& ZytKBScope::standardConcepts(u32 index, bool create) {
  if (index > 1) return ZytOIDRef<>::nullRef();
  if (!m_standard[index].isNull() || m_standardCreated) return m_standard[index];
  bool all = true;
  for (u32 i = 0; i < 2; ++i) {
    if (!m_standard[i].isNull()) continue;
    if (create)
      findOrCreateConcept(kStandardLabels[i], m_standard[i]);
    else
      findConcept(kStandardLabels[i], m_standard[i]);
    all = all && !m_standard[i].isNull();
  }
  // A failed creation is tried again next time.
  if (create && all) m_standardCreated = 1;
  return m_standard[index];
}

// ---------------------------------------------------------- volume roots

ZyResult ZytKBScope::restore(VolumeHeader* volume, ZytOIDRef<>& out) {
  out.release();
  if (!volume) return ZY_OK;
  // Without its name the root would read as absent.
  const String name(kRootName);
  if (name.isEmpty()) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  if (volume->findRoot(name, nullptr) == 0) return ZY_OK;
  DStream stream;
  ZyResult r = volume->readRoot(stream, name);
  if (ZY_FAILED(r)) return r;
  ZytOIDRef<> ref;
  if (stream.remaining() > 0) {
    OID stored;
    r = stream.readOid(stored);
    if (ZY_FAILED(r)) return r;
    const OID id = reversedOid(stored);
    OIDInfo* rec = OID::isSet(id) && volume->index() ? volume->index()->find(id) : nullptr;
    if (rec) ref = ZytOIDRef<>(rec);
  }
  StorablePtr live;
  const u32 refused = Utils::Allocator::refusedRequests();
  r = ref.isNull() ? ZY_OK : ref.deref(live);
  if (r == ZY_E_OUTOFMEMORY) return r;
  // A scope that could not be loaded for want of memory is no damage.
  if (live.isNull() && Utils::refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  if (!ref.isNull() && r == ZY_OK && !live.isNull() && live->typeId() == 163) {
    live.as<ZytKBScope>()->setVolume(volume);
    out = ref;
    return ZY_OK;
  }
  Utils::Log::writeNamed(nullptr, Utils::LOG_ERROR, "database", -3, "kbscope", 78, "Failed to restore KBScope");
  return Utils::raiseError((ZyResult)0x80040004);
}

bool ZytKBScope::createForVolume(VolumeHeader* volume, ZytOIDRef<>& out) {
  out.release();
  if (!volume || !(volume->storeMode() & ObjectStore::MODE_TARGET) || !volume->index()) return false;
  const String name(kRootName);
  ZytKBScope* scope = name.isEmpty() ? nullptr : wholeOrNull(new (std::nothrow) ZytKBScope(New()));
  if (!scope) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return false;
  }
  const ZytOIDRef<> made = scope->record();  // frees it when refused
  StorablePtr pin(scope);
  scope->setVolume(volume);
  if (!scope->internHere(scope->record(), nativeClassRefOf<ZytKBScope>())) return false;
  DStream stream;
  stream.writeOid(reversedOid(scope->oid()));
  if (volume->writeRoot(stream, name, VolumeHeader::TYPE_OBJECT) == 0) {
    scope->record().destroy();
    return false;
  }
  out = scope->record();
  // The root must never name a scope the file does not hold yet: the file
  // takes the root only with the index that holds the scope.
  if (ZY_SUCCEEDED(volume->index()->flush())) volume->flushIfWritable();
  return true;
}

// ------------------------------------------------------------ fact trees

bool ZytKBScope::valuesOf(const ZytOIDRefBase& concept, const OID& relation, Utils::Vector<OID>& out) {
  const u32 refused = Utils::Allocator::refusedRequests();
  StorablePtr hold;
  ZytConcept* c = conceptOf(concept, hold);
  if (!c || c->root().isNull()) return !Utils::refusedSince(refused);
  ZytFactTree::Cursor cursor(*c, true);
  const OID2 key(relation);
  if (!cursor.seekFirst(key)) return !Utils::refusedSince(refused);
  while (cursor.isValid() && BTreeElement<OID>::equal(cursor.currentKey(), key)) {
    if (out.append(cursor.currentValue()) < 0) return false;
    cursor.step(1);
  }
  return !Utils::refusedSince(refused);
}

bool ZytKBScope::pairsOf(const ZytOIDRefBase& concept, Utils::Vector<OID>& keys, Utils::Vector<OID>& values) {
  const u32 refused = Utils::Allocator::refusedRequests();
  StorablePtr hold;
  ZytConcept* c = conceptOf(concept, hold);
  if (!c || c->root().isNull()) return !Utils::refusedSince(refused);
  ZytFactTree::Cursor cursor(*c, true);
  while (cursor.isValid()) {
    if (keys.append(cursor.currentKey()) < 0 || values.append(cursor.currentValue()) < 0) return false;
    cursor.step(1);
  }
  return !Utils::refusedSince(refused);
}

bool ZytKBScope::insertPair(const ZytOIDRefBase& concept, const OID& key, const OID& value) {
  StorablePtr hold;
  ZytConcept* c = conceptOf(concept, hold);
  if (!c) return false;
  ZytFactTree::Cursor cursor(*c, true);
  if (cursor.seekPair(OID2(key), value)) return true;
  VolumeNodeAdopter adopter(volumeIndex(), nativeClassRefOf<ZytFactTree::Node>());
  return cursor.insert(OID2(key), value, nullptr, &adopter);
}

void ZytKBScope::reachPair(const ZytOIDRefBase& concept, const OID& key, const OID& value) {
  StorablePtr hold;
  ZytConcept* c = conceptOf(concept, hold);
  if (!c || c->root().isNull()) return;
  // The pair's place, and its neighbours in order: one of them takes its
  // place when it is in an inner node.
  for (const s32 side : {1, -1}) {
    ZytFactTree::Cursor cursor(*c, true);
    if (cursor.seekPair(OID2(key), value)) cursor.step(side);
  }
}

bool ZytKBScope::removePair(const ZytOIDRefBase& concept, const OID& key, const OID& value) {
  StorablePtr hold;
  ZytConcept* c = conceptOf(concept, hold);
  if (!c || c->root().isNull()) return false;
  BTreeNodeList dropped;
  const bool removed = c->remove(OID2(key), value, &dropped);
  destroyNodes<ZytFactTree::Node>(dropped);
  return removed;
}

bool ZytKBScope::hasFact(const ZytOIDRefBase& subject, const ZytOIDRefBase& relation,
                         const ZytOIDRefBase& value, bool* complete) {
  if (complete) *complete = false;
  const ZytOIDRef<> s = localConcept(subject);
  if (s.isNull()) return false;
  if (complete && conceptComplete(s)) *complete = true;
  if (relation.isNull()) return true;
  const ZytOIDRef<> r = localConcept(relation);
  if (r.isNull()) return false;
  StorablePtr hold;
  ZytConcept* c = conceptOf(s, hold);
  if (!c || c->root().isNull()) return false;
  ZytFactTree::Cursor cursor(*c, true);
  if (value.isNull()) return cursor.seek(OID2(r.oid()));
  const ZytOIDRef<> v = localValue(value);
  return !v.isNull() && cursor.seekPair(OID2(r.oid()), v.oid());
}

KBFactIterator ZytKBScope::instancesOf(const char* classLabel) {
  ZytOIDRef<> klass;
  findConcept(classLabel, klass);
  const ZytOIDRef<> isa = standardConcepts(0, false);
  if (klass.isNull() || isa.isNull()) return KBFactIterator::empty();
  KBFactIterator it;
  it.init(this, isa, klass);
  return it;
}

bool ZytKBScope::insertFact(const ZytOIDRefBase& subject, const ZytOIDRefBase& relation,
                            const ZytOIDRefBase& value, bool inverse) {
  if (!insertPair(subject, relation.oid(), value.oid())) return false;
  if (inverse && !insertPair(relation, value.oid(), subject.oid())) {
    removePair(subject, relation.oid(), value.oid());
    return false;
  }
  return true;
}

bool ZytKBScope::addFactIfAbsent(const ZytOIDRefBase& subject, const ZytOIDRefBase& relation,
                                 const ZytOIDRefBase& value, bool inverse) {
  if (hasFact(subject, relation, value, nullptr)) return false;
  return insertFact(subject, relation, value, inverse);
}

bool ZytKBScope::assertFact(const ZytOIDRefBase& subject, const ZytOIDRefBase& relation,
                            const ZytOIDRefBase& value, bool inverse) {
  if (!isConcept(subject) || !isConcept(relation) || value.isNull()) return false;
  if (conceptComplete(subject)) return false;
  const ZytOIDRef<> s = importConcept(subject);
  const ZytOIDRef<> r = importConcept(relation);
  if (s.isNull() || r.isNull()) return false;
  // A value that could not be stored here must not be named by a fact.
  const ZytOIDRef<> v = importValue(value);
  if (v.isNull()) return false;
  return addFactIfAbsent(s, r, v, inverse);
}

bool ZytKBScope::assertValueFact(const ZytOIDRefBase& subject, const ZytOIDRefBase& relation,
                                 const ZytOIDRefBase& value, bool inverse) {
  if (value.isNull() || !isConcept(subject) || !isConcept(relation)) return false;
  bool complete = false;
  if (hasFact(subject, relation, value, &complete) || complete) return false;
  if (conceptComplete(subject)) return false;
  const ZytOIDRef<> s = importConcept(subject);
  const ZytOIDRef<> r = importConcept(relation);
  if (s.isNull() || r.isNull()) return false;
  StorablePtr given;
  const ZytKBConstValue* constant = constantOf(value, given);
  if (constant) {
    // One relation may carry several constants, but never two equal ones.
    Utils::Vector<OID> values;
    valuesOf(s, r.oid(), values);
    for (u32 i = 0; i < values.count(); ++i) {
      StorablePtr hold;
      const ZytKBConstValue* there = constantOf(resolve(values[i]), hold);
      if (there && ZytKBConstValue::equals(there, constant)) return false;
    }
  }
  const ZytOIDRef<> v = importValue(value);
  if (v.isNull() || hasFact(s, r, v, nullptr)) return false;
  return insertFact(s, r, v, inverse);
}

bool ZytKBScope::removeForwardFacts(const ZytOIDRefBase& subject, const ZytOIDRefBase& relation,
                                    const OID& value) {
  return removeFact(subject, relation, value, false);
}

bool ZytKBScope::removeFact(const ZytOIDRefBase& subject, const ZytOIDRefBase& relation, const OID& value,
                            bool inverse) {
  bool removed = false;
  removeFacts(subject, relation, value, inverse, &removed);
  return removed;
}

// A pair is there once at most: a set value removes one fact, the null
// value every fact of the relation (listed first). Every node the removals
// reach is loaded before anything changes: the removals then take no
// memory. A fact just asserted has its nodes in memory already, so that
// taking it back needs none.
ZyResult ZytKBScope::removeFacts(const ZytOIDRefBase& subject, const ZytOIDRefBase& relation, const OID& value,
                                 bool inverse, bool* removed) {
  *removed = false;
  const u32 refused = Utils::Allocator::refusedRequests();
  Utils::Vector<OID> values;
  bool found = false;
  if (OID::isSet(value)) {
    StorablePtr hold;
    ZytConcept* c = conceptOf(subject, hold);
    if (c && !c->root().isNull()) found = ZytFactTree::Cursor(*c, true).seekPair(OID2(relation.oid()), value);
  } else if (!valuesOf(subject, relation.oid(), values)) {
    return Utils::raiseError(ZY_E_OUTOFMEMORY);
  }
  const OID* list = found ? &value : values.data();
  const u32 count = found ? 1 : values.count();
  reachRemovals(subject, relation, list, count, inverse);
  if (Utils::refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  *removed = removeValues(subject, relation, list, count, inverse);
  return ZY_OK;
}

bool ZytKBScope::replaceFacts(const ZytOIDRefBase& subject, const ZytOIDRefBase& relation,
                              const ZytOIDRefBase& value, bool inverse) {
  const u32 refused = Utils::Allocator::refusedRequests();
  Utils::Vector<OID> olds;
  const bool listed = valuesOf(subject, relation.oid(), olds);
  // The value's own form here, when it has one: a fact of it stays.
  const ZytOIDRef<> local = value.isNull() ? ZytOIDRef<>() : localValue(value);
  bool there = false;
  u32 kept = 0;
  for (u32 i = 0; i < olds.count(); ++i) {
    if (!local.isNull() && olds[i] == local.oid())
      there = true;
    else
      olds[kept++] = olds[i];
  }
  (void)olds.resize(kept);  // a shrink
  reachRemovals(subject, relation, olds.data(), olds.count(), inverse);
  if (!listed || Utils::refusedSince(refused)) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return false;
  }
  // The new fact before the old ones go: refused, they stay. What it adds
  // is in memory, so the removals still take none.
  if (!value.isNull() && !there && !assertValueFact(subject, relation, value, inverse)) {
    if (Utils::refusedSince(refused)) Utils::raiseError(ZY_E_OUTOFMEMORY);
    return false;
  }
  removeValues(subject, relation, olds.data(), olds.count(), inverse);
  return true;
}

void ZytKBScope::reachRemovals(const ZytOIDRefBase& subject, const ZytOIDRefBase& relation, const OID* values,
                               u32 count, bool inverse) {
  for (u32 i = 0; i < count; ++i) {
    reachPair(subject, relation.oid(), values[i]);
    if (inverse && isConceptOid(values[i])) reachPair(relation, values[i], subject.oid());
  }
}

bool ZytKBScope::removeValues(const ZytOIDRefBase& subject, const ZytOIDRefBase& relation, const OID* values,
                              u32 count, bool inverse) {
  bool removed = false;
  for (u32 i = 0; i < count; ++i) {
    if (inverse && isConceptOid(values[i])) removePair(relation, values[i], subject.oid());
    removed = removePair(subject, relation.oid(), values[i]);
  }
  return removed;
}

// Loads what undoing a concept reaches, before anything changes: every
// node of its fact tree, each inverse pair's place in its relation's tree
// (with the neighbour that may take it), its label's place; and lists the
// concept in memory, as its destroy will. False when a request was
// refused; *listed tells whether the listing was made here.
bool ZytKBScope::reachForRemoval(const ZytOIDRefBase& concept, bool* listed) {
  *listed = false;
  const u32 refused = Utils::Allocator::refusedRequests();
  {
    StorablePtr hold;
    ZytConcept* c = conceptOf(concept, hold);
    if (c && !c->root().isNull()) {
      for (ZytFactTree::Cursor cursor(*c, true); cursor.isValid(); cursor.step(1)) {
        const OID2 key = cursor.currentKey();
        const OID value = cursor.currentValue();
        if (!isConceptOid(key) || !isConceptOid(value)) continue;
        reachPair(resolve(key), value, concept.oid());
      }
    }
    const char* label = c ? c->label() : "";
    StorablePtr indexHold;
    ZytGenericIndex* index = *label ? labelIndexLive(indexHold) : nullptr;
    if (index && !index->root().isNull()) {
      IndexKeyText key(label);
      const POS<IndexKey> held(&key);
      GenericIndexTree::Cursor place(*index, true);
      if (place.seek(held)) place.step(1);
    }
  }
  ObjectStore* store = ObjectStore::instance();
  if (store && concept->owner() && !Utils::refusedSince(refused) &&
      store->findInMemory(concept.oid()) != concept.record()) {
    *listed = store->addInMemory(concept.oid(), concept.record());
  }
  return !Utils::refusedSince(refused);
}

// Takes no memory once what it reaches is loaded, so that a concept made
// in a call that then ran out of memory can go again: the facts go one at
// a time from the front, each with its inverse.
bool ZytKBScope::reachConceptFacts(const ZytOIDRefBase& concept, bool* listed) {
  if (reachForRemoval(concept, listed)) return true;
  if (*listed) ObjectStore::instance()->removeInMemory(concept.record());
  *listed = false;
  Utils::raiseError(ZY_E_OUTOFMEMORY);
  return false;
}

ZyResult ZytKBScope::removeConceptFacts(const ZytOIDRefBase& concept) {
  if (concept.isNull()) return ZY_OK;
  const ZytOIDRef<> keep = concept;
  bool listed = false;
  if (!reachForRemoval(keep, &listed)) {
    if (listed) ObjectStore::instance()->removeInMemory(keep.record());
    return Utils::raiseError(ZY_E_OUTOFMEMORY);
  }
  OID2 skippedKey;
  OID skippedValue;
  bool skipping = false;
  for (;;) {
    OID2 key;
    OID value;
    {
      StorablePtr hold;
      ZytConcept* c = conceptOf(keep, hold);
      if (!c || c->root().isNull()) break;
      ZytFactTree::Cursor cursor(*c, true);
      // Past the term facts already stepped over, which stay.
      if (skipping) {
        if (!cursor.seekPair(skippedKey, skippedValue)) break;
        cursor.step(1);
      }
      if (!cursor.isValid()) break;
      key = cursor.currentKey();
      value = cursor.currentValue();
    }
    if (!isConceptOid(key)) {
      Utils::Log::writeNamed(nullptr, Utils::LOG_WARNING, "database", -2, "kbscope", 984,
                             "Don't know how to remove term facts.");
      skippedKey = key;
      skippedValue = value;
      skipping = true;
      continue;
    }
    const ZytOIDRef<> relation = resolve(key);
    if (!relation.isNull() && isConceptOid(value)) removePair(relation, value, keep.oid());
    // A pair that does not go would be met again.
    if (!removePair(keep, key, value)) break;
  }
  dropEmptyRoot(keep);
  removeConcept(keep);
  return ZY_OK;
}

// A tree whose last entry went keeps its empty root when the removal had
// no room to list it: a concept that goes takes it along.
void ZytKBScope::dropEmptyRoot(const ZytOIDRefBase& concept) {
  StorablePtr hold;
  ZytConcept* c = conceptOf(concept, hold);
  if (!c || c->root().isNull()) return;
  const ZytOIDRef<> rootRef = c->root();
  StorablePtr rootHold;
  ZytFactTree::Node* root = btreeNodeOf<ZytFactTree::Node>(rootRef, rootHold, false);
  if (!root || root->count() != 0 || !root->children()[0].isNull()) return;
  root->clearLinks();
  rootHold.release();
  c->setRoot(ZytOIDRef<>());
  if (rootRef->owner()) rootRef.destroy();
}

String ZytKBScope::typeLabel(const ZytOIDRefBase& concept) {
  const ZytOIDRef<> isa = standardConcepts(0, false);
  const ZytOIDRef<> s = localConcept(concept);
  if (isa.isNull() || s.isNull()) return String();
  Utils::Vector<OID> values;
  valuesOf(s, isa.oid(), values);
  if (values.count() == 0) return String();
  const ZytOIDRef<> v = resolve(values[0]);
  return isConcept(v) ? labelText(v) : String();
}

// --------------------------------------------------- values and concepts

ZytOIDRef<> ZytKBScope::localConcept(const ZytOIDRefBase& concept) {
  ZytOIDRef<> out;
  if (concept.isNull()) return out;
  if (ownsReference(concept)) return ZytOIDRef<>(concept);
  findConcept(labelText(concept).cStr(), out);
  return out;
}

ZytOIDRef<> ZytKBScope::localValue(const ZytOIDRefBase& value) {
  if (isConcept(value)) return localConcept(value);
  return ZytOIDRef<>(value);
}

ZytOIDRef<> ZytKBScope::importConcept(const ZytOIDRefBase& concept) {
  ZytOIDRef<> out;
  if (concept.isNull()) return out;
  if (ownsReference(concept)) return ZytOIDRef<>(concept);
  String label;
  if (!copyLabel(concept, label)) return out;
  findConcept(label.cStr(), out);
  if (!out.isNull()) return out;
  ZytConcept* c = ZytConcept::make(label.cStr(), &concept.oid());
  if (!c) return out;
  const ZytOIDRef<> made = c->record();  // frees it when refused
  StorablePtr pin(c);
  addConcept(c->record(), out);
  return out;
}

ZytOIDRef<> ZytKBScope::importValue(const ZytOIDRefBase& value) {
  if (value.isNull()) return ZytOIDRef<>();
  if (isConcept(value)) return importConcept(value);
  if (ownsReference(value)) return ZytOIDRef<>(value);
  StorablePtr hold;
  const ZytKBConstValue* constant = constantOf(value, hold);
  if (constant) {
    // Each fact gets its own copy of a constant.
    ZytKBConstValue* copy = ZytKBConstValue::copy(constant);
    if (!copy) return ZytOIDRef<>();
    const ZytOIDRef<> made = copy->record();
    StorablePtr pin(copy);
    return addObject(made) ? made : ZytOIDRef<>();
  }
  if (!addObject(value)) return ZytOIDRef<>();
  return ZytOIDRef<>(value);
}

bool ZytKBScope::addObject(const ZytOIDRefBase& object) {
  if (object.isNull()) return false;
  if (m_volume) {
    if (!ObjectStore::instance()->intern(object, m_volume)) return false;
    // An object another database holds cannot become a value here.
    if (!ownsReference(object)) return false;
  }
  holdObject(object);
  return true;
}

bool ZytKBScope::addInstance(const ZytOIDRefBase& object) {
  StorablePtr live;
  if (object.isNull() || object.deref(live) != ZY_OK || live.isNull()) return false;
  if (!internHere(object, live->nativeClass().isNull() ? object->classReference() : live->nativeClass()))
    return false;
  holdObject(object);
  ZytOIDRef<> classConcept;
  findOrCreateConcept(live->className().cStr(), classConcept);
  const ZytOIDRef<> isa = standardConcepts(0, true);
  if (classConcept.isNull() || isa.isNull()) return false;
  return insertPair(isa, classConcept.oid(), object.oid());
}

// ------------------------------------------------------ named objects

bool ZytKBScope::mapLookup(const OID& key, OID& out) {
  ZytKBObjectMap* map = objectMapLive();
  if (!map || map->root().isNull()) return false;
  ZytObjectMapTree::Cursor cursor(*map, true);
  if (!cursor.seek(OID3(key))) return false;
  out = cursor.currentValue();
  return true;
}

bool ZytKBScope::internObjectMap(const OID& object, const OID& concept) {
  if (m_objectMap.isNull()) {
    ZytKBObjectMap* map = wholeOrNull(new (std::nothrow) ZytKBObjectMap(ZytKBObjectMap::New()));
    if (!map) return false;
    const ZytOIDRef<> made = map->record();  // frees it when refused
    StorablePtr pin(map);
    if (!internHere(map->record(), nativeClassRefOf<ZytKBObjectMap>())) {
      // A map only in memory would lose every name at the next load.
      Utils::Log::writeNamed(nullptr, Utils::LOG_ERROR, "database", -3, "kbscope", 844,
                             "Failed to intern kbobjectmap");
      return false;
    }
    m_objectMap = map->record();
    m_objectMapLive = pin;
    setModified(true);
  }
  ZytKBObjectMap* map = objectMapLive();
  if (!map) return false;
  // Both ways or neither.
  VolumeNodeAdopter adopter(volumeIndex(), nativeClassRefOf<ZytObjectMapTree::Node>());
  {
    ZytObjectMapTree::Cursor cursor(*map, true);
    if (!cursor.insert(OID3(object), concept, nullptr, &adopter)) return false;
  }
  ZytObjectMapTree::Cursor cursor(*map, true);
  if (cursor.insert(OID3(concept), object, nullptr, &adopter)) return true;
  BTreeNodeList dropped;
  map->remove(OID3(object), concept, &dropped);
  destroyNodes<ZytObjectMapTree::Node>(dropped);
  return false;
}

int ZytKBScope::mapObject(const ZytOIDRefBase& concept, const ZytOIDRefBase& object) {
  OID found;
  if (mapLookup(concept.oid(), found) || mapLookup(object.oid(), found)) return 0;
  return internObjectMap(object.oid(), concept.oid()) ? 1 : 0;
}

int ZytKBScope::unmapObject(const ZytOIDRefBase& object, const ZytOIDRefBase& concept) {
  ZytKBObjectMap* map = objectMapLive();
  if (!map) return 0;
  BTreeNodeList dropped;
  map->remove(OID3(object.oid()), &dropped);
  const bool second = map->remove(OID3(concept.oid()), &dropped);
  destroyNodes<ZytObjectMapTree::Node>(dropped);
  return second ? 1 : 0;
}

void ZytKBScope::objectOfConcept(const ZytOIDRefBase& concept, ZytOIDRef<>& out) {
  out.release();
  OID id;
  if (concept.isNull() || !mapLookup(concept.oid(), id)) return;
  OIDIndex* index = volumeIndex();
  OIDInfo* rec = index ? index->find(id) : nullptr;
  if (rec)
    out = ZytOIDRef<>(rec);
  else
  {
    VolumeHeader* where = m_volume;
    ObjectStore::instance()->find(id, out, where ? &where : nullptr);
  }
}

void ZytKBScope::conceptOfObject(const ZytOIDRefBase& object, ZytOIDRef<>& out) {
  OID id;
  if (object.isNull() || !mapLookup(object.oid(), id)) return;
  const ZytOIDRef<> found = resolve(id);
  if (isConcept(found)) out = found;
}

bool ZytKBScope::createObject(const ZytOIDRefBase& object, const char* name, const char* className) {
  if (object.isNull()) return false;
  ZytOIDRef<> classConcept;
  findOrCreateConcept(className, classConcept);
  const ZytOIDRef<> isa = standardConcepts(0, true);
  if (classConcept.isNull() || isa.isNull()) return false;
  const OwnedCString label = makeObjectLabel(name, className);
  if (!label.chars()) return false;
  ZytOIDRef<> concept;
  const u32 refused = Utils::Allocator::refusedRequests();
  findConcept(label.cStr(), concept);
  // Named already, or a look-up refused memory that may have missed it.
  if (!concept.isNull() || Utils::refusedSince(refused)) return false;
  createConcept(label.cStr(), concept);
  if (concept.isNull()) return false;
  if (!mapNewObject(concept, object)) {
    removeConcept(concept);
    return false;
  }
  // Without its class fact the object is taken back: a refused insertion
  // leaves the concept no fact, at most an empty root.
  if (addFactIfAbsent(concept, isa, classConcept, true)) return true;
  unmapNewObject(concept, object);
  dropEmptyRoot(concept);
  removeConcept(concept);
  return false;
}

bool ZytKBScope::mapNewObject(const ZytOIDRefBase& concept, const ZytOIDRefBase& object) {
  return internObjectMap(object.oid(), concept.oid());
}

void ZytKBScope::unmapNewObject(const ZytOIDRefBase& concept, const ZytOIDRefBase& object) {
  unmapObject(object, concept);
}

void ZytKBScope::forgetObject(const ZytOIDRefBase& object) {
  ZytOIDRef<> concept;
  conceptOfObject(object, concept);
  if (concept.isNull()) return;
  const ZytOIDRef<> keepObject = object;
  const OID conceptId = concept.oid();
  removeConceptFacts(concept);
  ZytKBObjectMap* map = objectMapLive();
  if (!map) return;
  BTreeNodeList dropped;
  map->remove(OID3(keepObject.oid()), &dropped);
  map->remove(OID3(conceptId), &dropped);
  destroyNodes<ZytObjectMapTree::Node>(dropped);
}

void ZytKBScope::findNamedObject(const char* name, const char* className, ZytOIDRef<>& out) {
  out.release();
  const OwnedCString label = makeObjectLabel(name, className);
  ZytOIDRef<> concept;
  findConcept(label.cStr(), concept);
  if (!concept.isNull()) objectOfConcept(concept, out);
}
