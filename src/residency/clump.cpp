#include "residency/clump.h"

#include <new>

#include "kernel/kb/kb.h"
#include "kernel/kb/kbscope.h"
#include "kernel/kb/kbslice.h"
#include "kernel/store/oididx.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/ramedia.h"
#include "kernel/store/storedarray.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "residency/clumpload.h"
#include "residency/residency.h"
#include "residency/scope.h"
#include "sys/ps2/sysfile.h"
#include "utils/allocator.h"
#include "utils/result.h"
#include "world/cell.h"
#include "world/world.h"
#include "world/worldref.h"

ZY_DECLARE_EMBEDDED(ZytClumpEntry, nullptr,
                    ZY_FIELD("I", flags),
                    ZY_FIELD("LOID;", object),
                    ZY_FIELD("I", position),
                    ZY_FIELD("I", size),
                    ZY_FIELD("I", classIndex))

ZY_DECLARE_STORED(ZytClump, "LZytStorable<LZytClump;>;",
                  ZY_FIELD("@", m_source),
                  ZY_FIELD("@", m_destination),
                  ZY_FIELD("I", m_dataStart),
                  ZY_FIELD("I", m_dataEnd),
                  ZY_FIELD("I", m_entryCount),
                  ZY_FIELD("*(entryCount)LZytClumpEntry;", m_entries),
                  ZY_TRANSIENT("I", m_entryRoom),
                  ZY_FIELD("I", m_classCount),
                  ZY_FIELD("*(classCount)LOID;", m_classes),
                  ZY_TRANSIENT("I", m_classRoom),
                  ZY_FIELD("@", m_slice))

ZY_DECLARE_EMBEDDED(ZytClumpSlot, nullptr,
                    ZY_FIELD("@", source),
                    ZY_FIELD("@", destination),
                    ZY_FIELD("@", clump),
                    ZY_FIELD("I", bytesRead),
                    ZY_FIELD("F", totalSeconds),
                    ZY_FIELD("F", readSeconds),
                    ZY_FIELD("F", loadSeconds),
                    ZY_TRANSIENT("I", busy),
                    ZY_TRANSIENT("*B", context))

// The world's interface is a second parent with a table of its own.
ZY_DECLARE_ABSTRACT(World::ZytClumpTree, nullptr)

ZY_DECLARE_STORED_DEFAULT(ZytClumpTree, "LZytStorable<LZytClumpTree;>; LWorld_ZytClumpTree;",
                          ZY_FIELD("I", m_slotCount),
                          ZY_FIELD("*(slotCount)LZytClumpSlot;", m_slots),
                          ZY_TRANSIENT("I", m_slotRoom),
                          ZY_TRANSIENT("I", m_sorted))

namespace {

enum : ZyResult {
  E_FAIL_ALL = (ZyResult)0x80000000,
  E_NOT_PERSISTED = (ZyResult)0x80040003,
  E_OLD_VOLUME = (ZyResult)0x80040706,
};

// The facts of a concept and the concept itself into the slice; out of
// memory (the slice as it was) is the only failure.
ZyResult addConceptFacts(ZytKBSlice* slice, const ZytOIDRefBase& concept, const ZytOIDRefBase& object) {
  if (!slice || concept.isNull()) return ZY_OK;
  const ZyResult added = slice->addObjectFacts(concept, object);
  return ZY_FAILED(added) ? added : ZY_OK;
}

ZytKBSlice* sliceOf(const ZytOIDRefBase& ref, StorablePtr& hold) {
  if (ref.isNull() || ZY_FAILED(ref.deref(hold))) return nullptr;
  return dynamic_cast<ZytKBSlice*>(hold.get());
}

}  // namespace

// ---- the clump ------------------------------------------------------------------

ZytClump::ZytClump(const ZytOIDRefBase& source, const ZytOIDRefBase& destination) {
  initFields();
  m_source = source;
  m_destination = destination;
}

ZytClump::ZytClump(const OID* id) : ZytStorable<ZytClump>(id) { initFields(); }

ZytClump::~ZytClump() {
  delete[] m_entries;
  delete[] m_classes;
}

void ZytClump::initFields() {
  m_dataStart = 0;
  m_dataEnd = 0;
  m_entryCount = 0;
  m_entries = nullptr;
  m_entryRoom = 0;
  m_classCount = 0;
  m_classes = nullptr;
  m_classRoom = 0;
}

String ZytClump::className() { return storedClassName<ZytClump>(); }

int ZytClump::onLoaded() {
  // A count without its block (a damaged database) counts nothing.
  if (!m_entries) m_entryCount = 0;
  if (!m_classes) m_classCount = 0;
  m_entryRoom = 0;
  m_classRoom = 0;
  return ZytStorable<ZytClump>::onLoaded();
}

void ZytClump::prepareSave(int flag) {
  storedArray(m_entries, m_entryCount, m_entryRoom).compact();
  storedArray(m_classes, m_classCount, m_classRoom).compact();
  ZytStorable<ZytClump>::prepareSave(flag);
}

void ZytClump::setDataRange(u32 start, u32 end) {
  m_dataStart = start;
  m_dataEnd = end;
  setModified(true);
}

s32 ZytClump::findEntry(const OID& object) const {
  for (u32 i = 0; i < m_entryCount; ++i)
    if (m_entries[i].object == object) return (s32)i;
  return -1;
}

s32 ZytClump::classIndex(const ZytOIDRefBase& classReference) {
  const OID& id = classReference.isNull() ? OID() : classReference.oid();
  for (u32 i = 0; i < m_classCount; ++i)
    if (m_classes[i] == id) return (s32)i;
  if (!storedArray(m_classes, m_classCount, m_classRoom).append(id)) return -1;
  setModified(true);
  return (s32)m_classCount - 1;
}

s32 ZytClump::addEntry(const ZytClumpAsset& asset, bool inSource) {
  if (asset.reference.isNull()) return -1;
  u32 flags = inSource ? (u32)ZytClumpEntry::IN_SOURCE : 0u;
  if ((asset.mode & World::ZytClumpBuildState::MODE_VISUAL) && !(asset.mode & World::ZytClumpBuildState::MODE_KNOWLEDGE))
    flags |= ZytClumpEntry::VISUAL_ONLY;
  if (asset.mode & World::ZytClumpBuildState::MODE_KNOWLEDGE) flags |= ZytClumpEntry::KNOWLEDGE_ASSET;
  const s32 existing = findEntry(asset.reference.oid());
  if (existing >= 0) {
    if (!(flags & ZytClumpEntry::VISUAL_ONLY)) m_entries[existing].flags &= ~(u32)ZytClumpEntry::VISUAL_ONLY;
    return existing;
  }
  const s32 cls = classIndex(asset.reference.metaClass());
  if (cls < 0) return -1;
  ZytClumpEntry entry;
  entry.flags = flags;
  entry.object = asset.reference.oid();
  entry.classIndex = (u32)cls;
  if (!storedArray(m_entries, m_entryCount, m_entryRoom).append(entry)) return -1;
  setModified(true);
  return (s32)m_entryCount - 1;
}

bool ZytClump::insertEntry(const ZytOIDRefBase& reference, u32 index) {
  if (reference.isNull() || index > m_entryCount) return false;
  const s32 cls = classIndex(reference.metaClass());
  if (cls < 0) return false;
  ZytClumpEntry entry;
  entry.object = reference.oid();
  entry.classIndex = (u32)cls;
  if (!storedArray(m_entries, m_entryCount, m_entryRoom).insertAt(entry, index)) return false;
  setModified(true);
  return true;
}

void ZytClump::setEntryRange(u32 index, u32 position, u32 size) {
  if (index >= m_entryCount) return;
  m_entries[index].position = position;
  m_entries[index].size = size;
  setModified(true);
}

void ZytClump::addEntryFlags(u32 index, u32 flags) {
  if (index >= m_entryCount) return;
  m_entries[index].flags |= flags;
  setModified(true);
}

void ZytClump::unloadWithSliceOnRelease() const {
  if (!m_slice.isNull()) m_slice.record()->setUnloadOnRelease();
  record()->setUnloadOnRelease();
}

ZyResult ZytClump::buildSlice() {
  const u32 refused = Utils::Allocator::refusedRequests();
  ZytKBSlice* slice = withRecord(new (std::nothrow) ZytKBSlice());
  KnowledgeBase* kb = KnowledgeBase::instance();
  if (!slice || !kb) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  const StorablePtr hold(slice);
  ObjectStore* store = ObjectStore::instance();
  for (u32 i = 0; i < m_entryCount; ++i) {
    ZytOIDRef<> object;
    store->find(m_entries[i].object, object, nullptr);
    ZytOIDRef<> concept;
    if (!object.isNull()) kb->conceptOfObject(object, concept);
    // An object or a concept not found for want of memory, or facts not
    // recorded whole: no slice rather than a short one.
    if (Utils::refusedSince(refused) || ZY_FAILED(addConceptFacts(slice, concept, object))) {
      // Transient and unlisted: it goes with the hold.
      slice->record()->setUnloadOnRelease();
      return Utils::raiseError(ZY_E_OUTOFMEMORY);
    }
  }
  m_slice = slice->record();
  setModified(true);
  return ZY_OK;
}

ZyResult ZytClump::addConceptToSlice(const ZytOIDRefBase& concept) {
  const u32 refused = Utils::Allocator::refusedRequests();
  StorablePtr hold;
  ZytKBSlice* slice = sliceOf(m_slice, hold);
  KnowledgeBase* kb = KnowledgeBase::instance();
  if (!slice || !kb) return Utils::refusedSince(refused) ? Utils::raiseError(ZY_E_OUTOFMEMORY) : ZY_OK;
  ZytOIDRef<> object;
  kb->objectOfConcept(concept, object);
  if (Utils::refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  return addConceptFacts(slice, concept, object);
}

String ZytClump::cellName(const ZytOIDRefBase& cell) {
  if (cell.isNull()) return String("");
  ZytOIDRef<> concept;
  KnowledgeBase::instance()->conceptOfObject(cell, concept);
  return KnowledgeBase::objectName(concept);
}

String ZytClump::describe() {
  String text = m_source.isNull() ? String("0") : cellName(m_source);
  text += "->";
  text += cellName(m_destination);
  return text;
}

VolumeHeader* ZytClump::volume() const {
  OIDIndex* index = record().isNull() ? nullptr : record()->owner();
  return index ? index->volume() : nullptr;
}

bool ZytClump::isRestorable(u32 index, u64 fileEnd) const {
  if (index >= m_entryCount) return false;
  const ZytClumpEntry& e = m_entries[index];
  // Damaged entries are skipped: a class outside the table, an element
  // outside the file.
  return e.classIndex < m_classCount && e.position != 0 && e.size != 0 && (u64)e.position + e.size <= fileEnd;
}

bool ZytClump::loadEntry(u32 index, const ZytOIDRefBase& reference, StorablePtr& instance) {
  instance.release();
  if (index >= m_entryCount || reference.isNull()) return false;
  const ZytClumpEntry& e = m_entries[index];
  VolumeHeader* v = volume();
  if (!v || !isRestorable(index, v->fileSize())) return false;
  ZytOIDRef<> cls;
  VolumeHeader* in = v;
  ObjectStore::instance()->find(m_classes[e.classIndex], cls, &in);
  if (cls.isNull()) return false;
  OIDInfo* made = OIDInfo::OIDInfoForElement(e.object, cls, e.position, e.size);
  if (!made) return false;
  const ZytOIDRef<> element(made);
  made->setOwner(record()->owner());
  if (ZY_FAILED(made->reloadInto(instance, reference.record()))) instance.release();
  made->setOwner(nullptr);
  return !instance.isNull();
}

ZyResult ZytClump::createKBContext(StorablePtr& out) {
  out.release();
  const u32 refused = Utils::Allocator::refusedRequests();
  StorablePtr hold;
  ZytKBSlice* slice = sliceOf(m_slice, hold);
  if (!slice) return Utils::refusedSince(refused) ? Utils::raiseError(ZY_E_OUTOFMEMORY) : ZY_OK;
  KnowledgeBase* kb = KnowledgeBase::instance();
  ZytKBContext* context = kb ? withRecord(new (std::nothrow) ZytKBContext()) : nullptr;
  StorablePtr made(context);
  ZyResult result = ZY_E_OUTOFMEMORY;
  if (context) {
    context->setHomeIndex(record().isNull() ? nullptr : record()->owner());
    // A context short of part of the slice would answer its objects'
    // facts as whole: it is dropped.
    result = slice->install(context);
    if (ZY_SUCCEEDED(result)) result = kb->addScope(context);
  } else {
    Utils::raiseError(result);
  }
  if (ZY_SUCCEEDED(result)) {
    context->trimStorage();
    context->setName(describe());
    out = made;
  }
  // Saved and dropped once the slice has no users.
  hold.release();
  if (!m_slice.isNull() && m_slice->isLoaded()) m_slice->unload();
  return result;
}

// ---- read-aheads ------------------------------------------------------------------

namespace {

ZytClump::PrefetchObserver g_prefetchObserver = nullptr;

}  // namespace

void ZytClump::setPrefetchObserver(PrefetchObserver observer) { g_prefetchObserver = observer; }

u32 ZytClump::largestReadAhead() {
  const u32 limit = sysFilePrefetchLimit();
  return (limit - limit / 10) / 2;
}

void ZytClump::planReadAhead(u32& position, u64 fileEnd, u32& start, u32& length) const {
  const u32 n = m_entryCount;
  const u64 largest = largestReadAhead();
  start = 0;
  length = 0;
  u32 i = position;
  while (i < n && (m_entries[i].flags & ZytClumpEntry::IN_SOURCE)) ++i;
  if (i >= n) {
    position = n;
    return;
  }
  const u64 first = m_entries[i].position;
  u64 end = first + m_entries[i].size;
  // An element at least as large as the largest read-ahead (or one that is
  // not in the file) is read without one.
  if (end - first >= largest || end > fileEnd) {
    position = i + 1;
    return;
  }
  u32 j = i + 1;
  for (; j < n; ++j) {
    const ZytClumpEntry& e = m_entries[j];
    if (e.flags & ZytClumpEntry::IN_SOURCE) continue;
    const u64 next = (u64)e.position + e.size;
    // Elements lie in entry order; one out of order or out of the file ends
    // the range before it.
    if (e.position < end || next > fileEnd || next - first >= largest) break;
    end = next;
  }
  position = j;
  start = (u32)first;
  length = (u32)(end - first);
}

bool ZytClump::startPrefetch(ZytClumpLoadState& state) {
  VolumeHeader* v = volume();
  // Never committed: no ranges to read ahead; the entries come from their
  // own records.
  if (m_dataStart >= m_dataEnd || !v) {
    state.prefetchPosition = m_entryCount;
    return true;
  }
  u32 start = 0, length = 0;
  planReadAhead(state.prefetchPosition, v->fileSize(), start, length);
  if (length == 0) return true;
  state.bytesRead += length;
  if (g_prefetchObserver) g_prefetchObserver(this, start, length);
  RAMedia* media = v->media();
  const intptr_t file = media ? media->fileHandle() : -1;
  if (file == -1) return true;
  const SysFileHandle handle = sysFilePrefetch((SysFileHandle)file, start, length);
  if (sysFilePrefetchDone(handle, false) == 1) {
    state.prefetchHandle = (u64)handle + 1;
    return false;
  }
  sysFileCancelPrefetch(handle);
  return true;
}

bool ZytClump::prefetchFinished(ZytClumpLoadState& state, bool wait) {
  if (!state.prefetchHandle) return true;
  const SysFileHandle handle = (SysFileHandle)(state.prefetchHandle - 1);
  if (sysFilePrefetchDone(handle, wait) == 1) return false;
  sysFileCancelPrefetch(handle);
  state.prefetchHandle = 0;
  return true;
}

// ---- slots and the tree -----------------------------------------------------------

ZytClumpKey ZytClumpSlot::key() const {
  ZytClumpKey k;
  k.source = source;
  k.destination = destination;
  return k;
}

void ZytClumpSlot::dropContext() {
  ZytKBContext* c = context.as<ZytKBContext>();
  if (c) {
    KnowledgeBase::instance()->removeScope(c);
    // An in-memory scope: deleted with its last user, not parked.
    if (!c->record().isNull()) c->record()->setUnloadOnRelease();
  }
  context.release();
}

void ZytClumpSlot::setContext(const StorablePtr& made) {
  dropContext();
  context = made;
}

ZytClumpTree::ZytClumpTree() : m_slotCount(0), m_slots(nullptr), m_slotRoom(0), m_sorted(1) {}

ZytClumpTree::ZytClumpTree(const OID* id)
    : ZytStorable<ZytClumpTree>(id), m_slotCount(0), m_slots(nullptr), m_slotRoom(0), m_sorted(0) {}

ZytClumpTree::~ZytClumpTree() {
  dropContexts();
  delete[] m_slots;
}

String ZytClumpTree::className() { return storedClassName<ZytClumpTree>(); }

int ZytClumpTree::onLoaded() {
  if (!m_slots) m_slotCount = 0;
  m_slotRoom = 0;
  m_sorted = 0;
  return ZytStorable<ZytClumpTree>::onLoaded();
}

void ZytClumpTree::prepareSave(int flag) {
  storedArray(m_slots, m_slotCount, m_slotRoom).compact();
  ZytStorable<ZytClumpTree>::prepareSave(flag);
}

void ZytClumpTree::dropContexts() {
  // A restore that failed can leave a count without its block.
  if (!m_slots) return;
  for (u32 i = 0; i < m_slotCount; ++i) m_slots[i].dropContext();
}

// Records are ordered by identity only within one run: a restored map is
// sorted on its first use.
void ZytClumpTree::sortSlots() {
  if (m_sorted) return;
  for (u32 i = 1; i < m_slotCount; ++i) {
    ZytClumpSlot moving = m_slots[i];
    const ZytClumpKey key = moving.key();
    u32 j = i;
    for (; j > 0 && ZytClumpKey::compare(key, m_slots[j - 1].key()) > 0; --j) m_slots[j] = m_slots[j - 1];
    m_slots[j] = moving;
  }
  m_sorted = 1;
}

ZytClumpSlot* ZytClumpTree::findSlot(const ZytOIDRefBase& source, const ZytOIDRefBase& destination) {
  sortSlots();
  ZytClumpKey key;
  key.source = source;
  key.destination = destination;
  u32 lo = 0, hi = m_slotCount;
  while (lo < hi) {
    const u32 mid = lo + (hi - lo) / 2;
    const int c = ZytClumpKey::compare(m_slots[mid].key(), key);
    if (c == 0) return &m_slots[mid];
    if (c > 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

bool ZytClumpTree::takeSlots(const Utils::Vector<ZytClumpSlot*>& slots) {
  ZytClumpSlot* block = slots.count() ? new (std::nothrow) ZytClumpSlot[slots.count()] : nullptr;
  if (slots.count() && !block) return false;
  for (u32 i = 0; i < slots.count(); ++i) block[i] = *slots[i];
  dropContexts();
  delete[] m_slots;
  m_slots = block;
  m_slotCount = slots.count();
  m_slotRoom = 0;
  m_sorted = 0;
  sortSlots();
  setModified(true);
  return true;
}

ZytOIDRef<> ZytClumpTree::findClump(const ZytOIDRefBase& wanting, const ZytOIDRefBase& object) {
  const ZytClumpSlot* slot = findSlot(wanting, object);
  return slot ? slot->clump : ZytOIDRef<>();
}

bool ZytClumpTree::releaseClump(const ZytOIDRefBase& key) {
  bool found = false;
  for (u32 i = 0; i < m_slotCount; ++i) {
    ZytClumpSlot& slot = m_slots[i];
    if (slot.destination != key) continue;
    found = true;
    slot.dropContext();
    slot.busy = 0;
  }
  return found;
}

World::ZytClumpInterval* ZytClumpTree::findInterval(const ZytOIDRefBase& key) {
  for (u32 i = 0; i < m_slotCount; ++i)
    if (m_slots[i].destination == key) return &m_slots[i];
  return nullptr;
}

// ---- the whole build ----------------------------------------------------------------

namespace {

// Makes the clump persistent with its knowledge slice (the slice first, so
// that its class description is there): in the preferred volume when that
// is a target for new objects, else (or when that fails) in the default
// one.
bool persistIn(ObjectStore* store, const ZytClump* clump, VolumeHeader* volume) {
  if (!clump->slice().isNull() && store->intern(clump->slice(), volume) != 1) return false;
  return store->intern(clump->record(), volume) == 1;
}

bool persist(ObjectStore* store, const ZytClump* clump, VolumeHeader* preferred) {
  if (preferred && (preferred->storeMode() & ObjectStore::MODE_TARGET) && persistIn(store, clump, preferred))
    return true;
  return persistIn(store, clump, nullptr);
}

// What a build that stores nothing made goes with its last holder: the
// tree, the clumps and their slices.
void letGo(ZytClumpTree* tree, const Utils::Vector<ZytOIDRef<>>& clumps) {
  tree->record()->setUnloadOnRelease();
  for (u32 i = 0; i < clumps.count(); ++i) {
    StorablePtr hold;
    clumps[i].deref(hold);
    if (const ZytClump* clump = dynamic_cast<ZytClump*>(hold.get())) clump->unloadWithSliceOnRelease();
  }
}

// A clump and its slice out of the store again, where they were stored.
void unstore(const ZytOIDRef<>& clumpRef) {
  ObjectStore* store = ObjectStore::instance();
  StorablePtr hold;
  clumpRef.deref(hold);
  const ZytClump* clump = dynamic_cast<ZytClump*>(hold.get());
  if (!clump) return;
  if (!clump->slice().isNull() && store->volumeOf(clump->slice())) (void)clump->slice().record()->destroy(true, false);
  if (store->volumeOf(clump->record())) (void)clump->record()->destroy(true, false);
}

// The build's scopes, destroyed with the list (not parked in the purge
// list, which would keep them in the world): their cells are released.
struct ScopeList {
  Utils::Vector<StorablePtr> list;
  ~ScopeList() {
    for (u32 i = 0; i < list.count(); ++i) {
      if (!list[i]->record().isNull()) list[i]->record()->setUnloadOnRelease();
      list[i].release();
    }
  }
};

}  // namespace

ZyResult ZytClumpTree::buildForAllCells() {
  ObjectStore* store = ObjectStore::instance();
  if (!store->allVolumesCurrent()) return E_OLD_VOLUME;
  // A request refused while the cells are found and their scopes made
  // would leave cells out of the tree: the build answers out of memory.
  // The cells and what they refer to load on the load task's thread, and
  // their assets are recorded there: a refusal on any thread counts.
  const u32 refused = Utils::refusedRequestsOfAllThreads();
  const auto lacked = [refused] { return Utils::refusedRequestsOfAllThreads() != refused; };
  const ZytOIDRef<> cellClass = store->findNamed(String("ZytCell"), nullptr);
  if (cellClass.isNull()) return lacked() ? (ZyResult)ZY_E_OUTOFMEMORY : (ZyResult)E_FAIL_ALL;

  // A depth-0 scope on the root mover of every stored cell makes the world
  // load the cell and everything it refers to.
  ScopeList scopes;
  for (ObjectStoreIterator it(store, cellClass.oid()); it.isValid(); it.next()) {
    StorablePtr cell;
    if (ZY_FAILED(it.current().deref(cell)) || cell.isNull()) continue;
    const ZytCell* c = dynamic_cast<ZytCell*>(cell.get());
    if (!c || c->rootMover().isNull()) continue;
    ZytScope* scope = withRecord(new (std::nothrow) ZytScope(c->rootMover(), 0));
    const StorablePtr hold(scope);
    // A scope not in the world or not kept: the ones made go with the list.
    if (scope && (!scope->isRegistered() || scopes.list.append(hold) < 0)) scope->record()->setUnloadOnRelease();
  }
  if (lacked()) return ZY_E_OUTOFMEMORY;

  ZytWorld* world = ZytWorld::instance();
  world->getClumpBuildState();
  u32 outstanding = 1;
  for (u32 round = 0; outstanding != 0 && round < 100000; ++round) world->flushLoads(outstanding, 0);

  ZytClumpTree* tree = withRecord(new (std::nothrow) ZytClumpTree());
  if (!tree) {
    discardClumpBuildState();
    return ZY_E_OUTOFMEMORY;
  }
  const StorablePtr treeHold(tree);
  Utils::Vector<ZytOIDRef<>> clumps;
  if (World::ZytClumpBuildState* state = world->clumpBuildState()) state->buildClumps(clumps, tree);
  discardClumpBuildState();
  // A request refused while the assets were recorded or the clumps made
  // (or an object loaded) would store a tree short of clumps or entries:
  // nothing is stored, and what was made goes with its last holder.
  if (lacked()) {
    letGo(tree, clumps);
    return ZY_E_OUTOFMEMORY;
  }

  // The clumps with their slices first and the tree last, so that a stored
  // tree finds every clump it names; when one cannot be stored, neither is
  // the tree, and the clumps and slices stored go again.
  u32 stored = 0;
  bool whole = true;
  for (; whole && stored < clumps.count(); ++stored) {
    StorablePtr hold;
    clumps[stored].deref(hold);
    const ZytClump* clump = dynamic_cast<ZytClump*>(hold.get());
    whole = clump && persist(store, clump, store->volumeOf(clump->destination()));
  }
  if (whole && store->intern(tree->record(), nullptr) == 1) return ZY_OK;
  for (u32 i = 0; i < stored; ++i) unstore(clumps[i]);
  letGo(tree, clumps);
  return lacked() ? (ZyResult)ZY_E_OUTOFMEMORY : (ZyResult)E_NOT_PERSISTED;
}
