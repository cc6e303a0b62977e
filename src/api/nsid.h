// The handle table: every API handle is one word naming an entry of this
// one table. An entry keeps the object's record (a persistent reference)
// and, for the current frame only, the loaded object; the purge at each
// frame's start drops the loaded objects, so handles never keep an object
// in memory across frames.
#pragma once

#include <stdint.h>

#include "api/handle.h"
#include "kernel/store/oid.h"
#include "kernel/store/oidref.h"
#include "utils/atree.h"
#include "utils/kept.h"
#include "utils/types.h"
#include "utils/vector.h"

class OIDIndex;
class OIDInfo;

namespace Zy {

struct SidEntry {
  // The OID map's node comes first: the tree reads a node's balance at the
  // node's address.
  Utils::ATreeNode node;
  OID key;
  bool mapped;
  // Exactly one of the in-use list and the two generation lists.
  SidEntry* next;
  SidEntry** prevLink;
  // The resident list; prevLink null while the entry is not on it.
  SidEntry* residentNext;
  SidEntry** residentPrevLink;
  u32 count;
  ZytOIDRef<> reference;
  StorablePtr loaded;
  Sid self;

  Sid sid() const { return self; }
  // The entry a word names; null for 0 and for a word whose entry is gone.
  static SidEntry* of(Sid sid);
};

class SidTable {
public:
  // Built on first use and never destroyed: handles held by static objects
  // are released after every other static is gone.
  static SidTable& instance() { return s_table ? *s_table : create(); }

  // The entry's record, without loading; the shared null reference for
  // SID 0. A word whose entry is gone or forgotten raises ZY_E_NULL_HANDLE,
  // and so does SID 0 when required.
  ZyResult resolveRef(Sid sid, const ZytOIDRefBase*& out, bool required);
  // The loaded object, loaded on demand and kept until the next purge.
  // A word whose entry is gone or forgotten raises ZY_E_NULL_HANDLE;
  // required, so do SID 0 and an object that cannot be loaded.
  ZyResult resolveImpl(Sid sid, ZytStorableBase*& out, bool required) {
    // An object already resolved this frame is answered at once.
    const SidEntry* e = entryOf(sid);
    if (e && !e->loaded.isNull() && !e->reference.isNull()) {
      out = e->loaded.get();
      return ZY_OK;
    }
    return resolveLoading(sid, out, required);
  }
  // Finds or makes the entry of the reference's object; counts nothing.
  Sid sidFor(const ZytOIDRefBase& reference);
  // sidFor followed by addRef: the word of a new handle.
  Sid countedSid(const ZytOIDRefBase& reference);
  // False for 0 and for a word whose entry is gone.
  bool addRef(Sid sid) {
    SidEntry* e = entryOf(sid);
    if (!e) return false;
    countEntry(e);
    return true;
  }
  // True when the entry was freed or parked. 0 and a word whose entry is
  // gone are logged and change nothing.
  bool release(Sid sid) {
    SidEntry* e = entryOf(sid);
    if (!e) return noSuchSid(sid);
    // An entry no handle counts cannot lose one.
    if (e->count == 0) return false;
    if (--e->count > 0) return false;
    return releaseLast(e);
  }
  // The record a live entry holds; the shared null reference otherwise.
  // Raises nothing.
  const ZytOIDRefBase& liveRecord(Sid sid) const {
    const SidEntry* e = entryOf(sid);
    return e ? e->reference : ZytOIDRef<>::nullRef();
  }
  // The entry a word names, or null.
  SidEntry* entryOf(Sid sid) const {
    const u32 index = (u32)sid;
    if (index >= m_slots.count()) return nullptr;
    const Slot& slot = m_slots[index];
    return slot.generation == (u32)(sid >> 32) ? slot.entry : nullptr;
  }
  // The frame's purge: drops every loaded pointer, frees the entries parked
  // two purges ago.
  void purge();
  Sid findEntry(const ZytOIDRefBase& reference) const;
  // Moves the entry of a onto b when both name the same id.
  bool rebind(const ZytOIDRefBase& a, const ZytOIDRefBase& b);
  // The entry keeps its SID and count but no longer names the object.
  bool forget(const ZytOIDRefBase& reference);
  // forget, and the loaded pointer dropped.
  void detach(Sid sid);
  // Detaches every entry whose object lies in the index's volume (a
  // database is closing).
  void detachIndex(const OIDIndex* index);

  // 0: an entry whose last handle goes is freed at once; otherwise it may
  // be parked until the second purge after.
  void setDeferral(u32 flag) { m_deferral = flag; }
  u32 deferral() const { return m_deferral; }

  // For inspection.
  const SidEntry* inUseHead() const { return m_inUse; }
  const SidEntry* parkedHead(u32 generation) const { return m_parked[generation & 1]; }
  const SidEntry* residentHead() const { return m_resident; }
  u32 generation() const { return m_generation; }
  u32 entryCount() const { return m_entryCount; }

private:
  template <class T, class... Args>
  friend T* Utils::keptObject(Args&&... args);
  SidTable();
  ~SidTable() = delete;
  SidTable(const SidTable&) = delete;
  SidTable& operator=(const SidTable&) = delete;

  // A slot per live entry; slot 0 stays empty so that no word is 0.
  struct Slot {
    SidEntry* entry;  // null while free
    u32 generation;
    u32 nextFree;  // 0 ends the free list
  };

  void moveToInUse(SidEntry* e);
  void countEntry(SidEntry* e) {
    if (m_inUse != e) moveToInUse(e);
    ++e->count;
  }
  // sidFor's entry; null for a null reference or without memory. The
  // record index answers most questions without a call.
  SidEntry* entryFor(const ZytOIDRefBase& reference) {
    const OIDInfo* record = reference.record();
    SidEntry* slot = record ? recordSlot(record) : nullptr;
    return slot && slot->reference.record() == record ? slot : entryOutsideRecordIndex(reference);
  }
  SidEntry* entryOutsideRecordIndex(const ZytOIDRefBase& reference);
  ZyResult resolveLoading(Sid sid, ZytStorableBase*& out, bool required);
  bool releaseLast(SidEntry* e);
  bool noSuchSid(Sid sid) const;
  // Gives the entry a slot and its word; false when the slots cannot grow.
  bool takeSlot(SidEntry* e);
  void freeSlot(const SidEntry* e);
  static void link(SidEntry*& head, SidEntry* e);
  static void unlink(SidEntry* e);
  void linkResident(SidEntry* e);
  static void unlinkResident(SidEntry* e);
  Utils::ATreeCursor cursor();
  SidEntry* findMapped(const OID& oid);
  bool insertMapped(SidEntry* e);
  void removeMapped(SidEntry* e);
  void freeEntry(SidEntry* e);
  // detach's work on one entry.
  void detachEntry(SidEntry* e);
  // The first entry whose object lies in the index's volume; null when none.
  SidEntry* firstOfIndex(const OIDIndex* index) const;
  bool shouldPark(const SidEntry* e) const;
  // The slot of the record index for a record.
  SidEntry*& recordSlot(const OIDInfo* record) {
    // Fibonacci hashing of the address; its low bits are alignment.
    const u64 h = (u64)(uintptr_t)record * 0x9E3779B97F4A7C15ull;
    return m_byRecord[(u32)(h >> 32) & (RECORD_SLOTS - 1)];
  }

  SidEntry* m_inUse;
  SidEntry* m_parked[2];
  SidEntry* m_resident;
  u32 m_generation;
  void* m_mapRoot;
  u32 m_deferral;
  u32 m_entryCount;
  Utils::Vector<Slot> m_slots;
  u32 m_freeSlot;
  // Mapped entries by their record, in front of the OID map: a handle is
  // most often asked for an object's live record. A slot holds only a
  // mapped entry whose reference names that record; a collision just
  // sends the look-up to the map.
  enum : u32 { RECORD_SLOTS = 8192 };
  SidEntry* m_byRecord[RECORD_SLOTS];

  static SidTable& create();

  static const Utils::ATreeOps s_mapOps;
  static SidTable* s_table;
};

inline SidEntry* SidEntry::of(Sid sid) { return SidTable::instance().entryOf(sid); }

}  // namespace Zy
