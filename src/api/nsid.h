// The handle table: every API handle is one word naming an entry of this
// one table. An entry keeps the object's record (a persistent reference)
// and, for the current frame only, the loaded object; the purge at each
// frame's start drops the loaded objects, so handles never keep an object
// in memory across frames.
#pragma once

#include <stdint.h>

#include "kernel/store/oid.h"
#include "kernel/store/oidref.h"
#include "utils/atree.h"
#include "utils/types.h"

class OIDIndex;
class OIDInfo;

namespace Zy {

// A handle's word: the address of its entry; 0 is the null handle. Never
// stored or sent.
typedef uintptr_t Sid;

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

  Sid sid() const { return reinterpret_cast<Sid>(this); }
  static SidEntry* of(Sid sid) { return reinterpret_cast<SidEntry*>(sid); }
};

class SidTable {
public:
  // Built on first use and never destroyed: handles held by static objects
  // are released after every other static is gone.
  static SidTable& instance() { return s_table ? *s_table : create(); }

  // The entry's record, without loading; the shared null reference for
  // SID 0. Required: an empty record raises 0x80040703.
  ZyResult resolveRef(Sid sid, const ZytOIDRefBase*& out, bool required);
  // The loaded object, loaded on demand and kept until the next purge.
  // Required: SID 0, a forgotten entry or an object that cannot be loaded
  // raise 0x80040703.
  ZyResult resolveImpl(Sid sid, ZytStorableBase*& out, bool required);
  // Finds or makes the entry of the reference's object; counts nothing.
  Sid sidFor(const ZytOIDRefBase& reference);
  // sidFor followed by addRef: the word of a new handle.
  Sid countedSid(const ZytOIDRefBase& reference);
  bool addRef(Sid sid) {
    if (!sid) return false;
    SidEntry* e = SidEntry::of(sid);
    // A counted entry is on the in-use list already.
    if (e->count == 0) moveToInUse(e);
    ++e->count;
    return true;
  }
  // True when the entry was freed or parked.
  bool release(Sid sid) {
    SidEntry* e = SidEntry::of(sid);
    if (sid && e->count > 1) {
      --e->count;
      return false;
    }
    return releaseLast(sid);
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
  SidTable();
  ~SidTable() = delete;
  SidTable(const SidTable&) = delete;
  SidTable& operator=(const SidTable&) = delete;

  void moveToInUse(SidEntry* e);
  bool releaseLast(Sid sid);
  static void link(SidEntry*& head, SidEntry* e);
  static void unlink(SidEntry* e);
  void linkResident(SidEntry* e);
  static void unlinkResident(SidEntry* e);
  Utils::ATreeCursor cursor();
  SidEntry* findMapped(const OID& oid);
  bool insertMapped(SidEntry* e);
  void removeMapped(SidEntry* e);
  void freeEntry(SidEntry* e);
  bool shouldPark(const SidEntry* e) const;
  // The slot of the record index for a record.
  SidEntry*& recordSlot(const OIDInfo* record);

  SidEntry* m_inUse;
  SidEntry* m_parked[2];
  SidEntry* m_resident;
  u32 m_generation;
  void* m_mapRoot;
  u32 m_deferral;
  u32 m_entryCount;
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

}  // namespace Zy
