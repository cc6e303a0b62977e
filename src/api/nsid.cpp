#include "api/nsid.h"

#include <cstddef>
#include <new>

#include "kernel/store/oidinfo.h"
#include "utils/log.h"
#include "utils/result.h"
#include "utils/vector.h"

namespace Zy {

const Utils::ATreeOps SidTable::s_mapOps = {offsetof(SidTable, m_mapRoot)};

SidTable::SidTable()
    : m_inUse(nullptr),
      m_resident(nullptr),
      m_generation(0),
      m_mapRoot(nullptr),
      m_deferral(0),
      m_entryCount(0),
      m_freeSlot(0) {
  m_parked[0] = m_parked[1] = nullptr;
  for (SidEntry*& slot : m_byRecord) slot = nullptr;
}

SidTable* SidTable::s_table = nullptr;

SidTable& SidTable::create() {
  // Every handle call goes through it: never null, even without memory.
  if (!s_table) s_table = Utils::keptObject<SidTable>();
  return *s_table;
}

// ------------------------------------------------------------------ lists

void SidTable::link(SidEntry*& head, SidEntry* e) {
  e->next = head;
  if (head) head->prevLink = &e->next;
  e->prevLink = &head;
  head = e;
}

void SidTable::unlink(SidEntry* e) {
  *e->prevLink = e->next;
  if (e->next) e->next->prevLink = e->prevLink;
  e->next = nullptr;
  e->prevLink = nullptr;
}

void SidTable::linkResident(SidEntry* e) {
  e->residentNext = m_resident;
  if (m_resident) m_resident->residentPrevLink = &e->residentNext;
  e->residentPrevLink = &m_resident;
  m_resident = e;
}

void SidTable::unlinkResident(SidEntry* e) {
  if (!e->residentPrevLink) return;
  *e->residentPrevLink = e->residentNext;
  if (e->residentNext) e->residentNext->residentPrevLink = e->residentPrevLink;
  e->residentNext = nullptr;
  e->residentPrevLink = nullptr;
}

// ------------------------------------------------------------------ slots

namespace {

// A slot whose generation would wrap is never handed out again, so that
// no old word can name a later entry.
const u32 kLastGeneration = 0xFFFFFFFFu;

}  // namespace

bool SidTable::takeSlot(SidEntry* e) {
  u32 index = m_freeSlot;
  if (index) {
    m_freeSlot = m_slots[index].nextFree;
  } else {
    if (m_slots.isEmpty() && m_slots.append(Slot{nullptr, 0, 0}) < 0) return false;
    const s32 appended = m_slots.append(Slot{nullptr, 0, 0});
    if (appended < 0) return false;
    index = (u32)appended;
  }
  Slot& slot = m_slots[index];
  slot.entry = e;
  slot.nextFree = 0;
  e->self = ((Sid)slot.generation << 32) | index;
  return true;
}

void SidTable::freeSlot(const SidEntry* e) {
  const u32 index = (u32)e->self;
  Slot& slot = m_slots[index];
  slot.entry = nullptr;
  if (++slot.generation == kLastGeneration) return;
  slot.nextFree = m_freeSlot;
  m_freeSlot = index;
}

// ---------------------------------------------------------------- the map

Utils::ATreeCursor SidTable::cursor() { return Utils::ATreeCursor(&s_mapOps, &Utils::g_aTreeNodeHeadOps, this); }

namespace {

// Equal words first, then the id order.
int compareKeys(const OID& a, const OID& b) {
  if (a.words[0] == b.words[0] && a.words[1] == b.words[1] && a.words[2] == b.words[2]) return 0;
  return OID::compare(a, b);
}

}  // namespace

SidEntry* SidTable::findMapped(const OID& oid) {
  SidEntry* e = static_cast<SidEntry*>(m_mapRoot);
  while (e) {
    const int c = compareKeys(oid, e->key);
    if (c == 0) return e;
    // compare answers 1 when the first orders before the second.
    e = static_cast<SidEntry*>(c > 0 ? e->node.left : e->node.right);
  }
  return nullptr;
}

bool SidTable::insertMapped(SidEntry* e) {
  Utils::ATreeCursor c = cursor();
  c.toRoot();
  while (c.pos_) {
    const int order = compareKeys(e->key, static_cast<SidEntry*>(c.pos_)->key);
    if (order == 0) return false;
    c.insertAddr_ = order > 0 ? c.leftLink(c.pos_) : c.rightLink(c.pos_);
    if (!*c.insertAddr_) break;
    c.pos_ = *c.insertAddr_;
  }
  e->node.balance_ = 0;
  e->node.parent = c.pos_;
  e->node.left = nullptr;
  e->node.right = nullptr;
  *c.insertAddr_ = e;
  c.rebalanceAfterInsert();
  e->mapped = true;
  return true;
}

void SidTable::removeMapped(SidEntry* e) {
  if (!e->mapped) return;
  if (!e->reference.isNull()) {
    SidEntry*& slot = recordSlot(e->reference.record());
    if (slot == e) slot = nullptr;
  }
  Utils::ATreeCursor c = cursor();
  c.pos_ = e;
  c.remove();
  e->mapped = false;
}

// -------------------------------------------------------------- resolving

// A word that names nothing live (its entry freed or forgotten) is never
// taken for the null handle: it fails whether or not it is required.
ZyResult SidTable::resolveRef(Sid sid, const ZytOIDRefBase*& out, bool required) {
  const SidEntry* e = entryOf(sid);
  out = e ? &e->reference : &ZytOIDRef<>::nullRef();
  if ((required || sid) && out->isNull()) return Utils::raiseError(ZY_E_NULL_HANDLE);
  return ZY_OK;
}

ZyResult SidTable::resolveLoading(Sid sid, ZytStorableBase*& out, bool required) {
  out = nullptr;
  SidEntry* e = entryOf(sid);
  if (!e) return required || sid ? Utils::raiseError(ZY_E_NULL_HANDLE) : ZY_OK;
  if (e->reference.isNull()) return Utils::raiseError(ZY_E_NULL_HANDLE);
  if (e->loaded.isNull() && !e->reference.isNull()) {
    e->reference.deref(e->loaded);
    if (!e->loaded.isNull()) linkResident(e);
  }
  out = e->loaded.get();
  if (!out && required) return Utils::raiseError(ZY_E_NULL_HANDLE);
  return ZY_OK;
}

// ---------------------------------------------------------------- entries

Sid SidTable::sidFor(const ZytOIDRefBase& reference) {
  const SidEntry* e = entryFor(reference);
  return e ? e->sid() : 0;
}

SidEntry* SidTable::entryOutsideRecordIndex(const ZytOIDRefBase& reference) {
  if (reference.isNull()) return nullptr;
  const OIDInfo* record = reference.record();
  SidEntry*& slot = recordSlot(record);
  if (slot && slot->reference.record() == record) return slot;
  const OID& oid = reference.oid();
  if (SidEntry* found = findMapped(oid)) {
    if (found->reference.record() == record) slot = found;
    return found;
  }
  // Without memory for the entry the object has no handle: said so.
  SidEntry* e = new (std::nothrow) SidEntry();
  if (!e) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return nullptr;
  }
  e->key = oid;
  e->mapped = false;
  e->count = 0;
  e->residentNext = nullptr;
  e->residentPrevLink = nullptr;
  e->reference = reference;
  if (!takeSlot(e)) {
    delete e;
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return nullptr;
  }
  if (!insertMapped(e)) {
    freeSlot(e);
    delete e;
    return nullptr;
  }
  slot = e;
  link(m_parked[m_generation], e);
  ++m_entryCount;
  return e;
}

Sid SidTable::countedSid(const ZytOIDRefBase& reference) {
  // The entry found is counted as it is, not looked up again by its word.
  SidEntry* e = entryFor(reference);
  if (!e) return 0;
  countEntry(e);
  return e->sid();
}

void SidTable::moveToInUse(SidEntry* e) {
  unlink(e);
  link(m_inUse, e);
}

bool SidTable::shouldPark(const SidEntry* e) const {
  if (!m_deferral || e->reference.isNull()) return false;
  const OIDInfo* record = e->reference.record();
  // A transient object that only this entry and its own instance hold
  // goes at once.
  return record->owner() != nullptr || record->refCount() != 2;
}

bool SidTable::noSuchSid(Sid sid) const {
  // A word whose entry is gone is named by its slot.
  const Utils::LogSite site = {nullptr, 178, "nsid", Utils::LOG_ERROR, -3};
  Utils::Log::writeNamedAt(site, "api", "sid %d does not exist", (int)(u32)sid);
  return false;
}

bool SidTable::releaseLast(SidEntry* e) {
  if (shouldPark(e)) {
    unlink(e);
    link(m_parked[m_generation], e);
  } else {
    freeEntry(e);
  }
  return true;
}

void SidTable::freeEntry(SidEntry* e) {
  // Everything that reaches the entry goes first: releasing the object may
  // release other handles, which re-enter the table.
  unlinkResident(e);
  unlink(e);
  removeMapped(e);
  StorablePtr loaded(e->loaded);
  e->loaded.release();
  ZytOIDRef<> reference(static_cast<ZytOIDRefBase&&>(e->reference));
  freeSlot(e);
  delete e;
  --m_entryCount;
  loaded.release();
  reference.release();
}

void SidTable::purge() {
  // One entry at a time from the head, so that releases re-entering the
  // table find consistent lists.
  while (SidEntry* e = m_resident) {
    unlinkResident(e);
    StorablePtr loaded(e->loaded);
    e->loaded.release();
    loaded.release();
  }
  m_generation ^= 1;
  while (SidEntry* e = m_parked[m_generation]) freeEntry(e);
}

Sid SidTable::findEntry(const ZytOIDRefBase& reference) const {
  if (reference.isNull()) return 0;
  SidEntry* e = const_cast<SidTable*>(this)->findMapped(reference.oid());
  return e ? e->sid() : 0;
}

bool SidTable::rebind(const ZytOIDRefBase& a, const ZytOIDRefBase& b) {
  if (a.oid() != b.oid()) return false;
  SidEntry* e = a.isNull() ? nullptr : findMapped(a.oid());
  if (!e) return false;
  SidEntry*& slot = recordSlot(e->reference.record());
  if (slot == e) slot = nullptr;
  e->reference = b;
  return true;
}

bool SidTable::forget(const ZytOIDRefBase& reference) {
  if (reference.isNull()) return false;
  SidEntry* e = findMapped(reference.oid());
  if (!e) return false;
  removeMapped(e);
  ZytOIDRef<> dropped(static_cast<ZytOIDRefBase&&>(e->reference));
  dropped.release();
  return true;
}

void SidTable::detach(Sid sid) {
  if (SidEntry* e = entryOf(sid)) detachEntry(e);
}

void SidTable::detachEntry(SidEntry* e) {
  removeMapped(e);
  ZytOIDRef<> dropped(static_cast<ZytOIDRefBase&&>(e->reference));
  StorablePtr loaded(e->loaded);
  e->loaded.release();
  unlinkResident(e);
  loaded.release();
  dropped.release();
}

namespace {

// The record an entry names, or its loaded object's.
const OIDInfo* recordOfEntry(const SidEntry* e) {
  return !e->reference.isNull() ? e->reference.record() : !e->loaded.isNull() ? e->loaded->record().record() : nullptr;
}

}  // namespace

SidEntry* SidTable::firstOfIndex(const OIDIndex* index) const {
  const SidEntry* const heads[3] = {m_inUse, m_parked[0], m_parked[1]};
  for (const SidEntry* head : heads)
    for (const SidEntry* e = head; e; e = e->next) {
      const OIDInfo* record = recordOfEntry(e);
      if (record && record->owner() == index) return const_cast<SidEntry*>(e);
    }
  return nullptr;
}

void SidTable::detachIndex(const OIDIndex* index) {
  if (!index) return;
  // The entries let go of their objects only after the walk: releasing an
  // object may release handles and change the lists.
  u32 n = 0;
  const SidEntry* const heads[3] = {m_inUse, m_parked[0], m_parked[1]};
  for (const SidEntry* head : heads)
    for (const SidEntry* e = head; e; e = e->next) {
      const OIDInfo* record = recordOfEntry(e);
      if (record && record->owner() == index) ++n;
    }
  Utils::Vector<ZytOIDRef<>> references;
  Utils::Vector<StorablePtr> objects;
  if (!references.reserve(n) || !objects.reserve(n)) {
    // Without room to keep them, one entry at a time, the walk starting
    // again after each release.
    while (SidEntry* e = firstOfIndex(index)) detachEntry(e);
    return;
  }
  for (SidEntry* head : {m_inUse, m_parked[0], m_parked[1]}) {
    for (SidEntry* e = head; e; e = e->next) {
      const OIDInfo* record = recordOfEntry(e);
      if (!record || record->owner() != index) continue;
      removeMapped(e);
      // Kept by the vectors (room reserved), the counts drop here without
      // side effects.
      (void)references.append(e->reference);
      e->reference.release();
      if (!e->loaded.isNull()) {
        (void)objects.append(e->loaded);
        e->loaded.release();
        unlinkResident(e);
      }
    }
  }
  objects.clear();
  references.clear();
}

}  // namespace Zy
