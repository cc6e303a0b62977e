// Handles: the one-word value under every API class (Zy::SidHandle), and
// the API base of every persistent engine object (Zy::Object). Copies add
// and destructions drop a count of the handle table's entry.
#pragma once

#include <stdint.h>

#include "api/apistring.h"
#include "kernel/store/oid.h"
#include "utils/types.h"

namespace Zy {

// A handle's word: the index of its entry's slot in the handle table in the
// low half, the slot's generation in the high half; 0 is the null handle. A
// slot's generation moves on when its entry is freed, so a word that
// outlives its entry names nothing. Never stored or sent.
typedef uintptr_t Sid;
static_assert(sizeof(Sid) >= 8, "a handle word holds a 32-bit slot index and a 32-bit generation");

class Database;
class ObjectIterator;
class ResidencyListener;

class SidHandle {
public:
  SidHandle() : m_sid(0) {}
  SidHandle(const SidHandle& other) : m_sid(other.m_sid) { addRef(); }
  // A move hands the count over.
  SidHandle(SidHandle&& other) noexcept : m_sid(other.m_sid) { other.m_sid = 0; }
  ~SidHandle() { release(); }
  SidHandle& operator=(const SidHandle& other) {
    setSid(other.m_sid);
    return *this;
  }
  SidHandle& operator=(SidHandle&& other) noexcept;

  // As assignment, from a raw SID (the answer of a cast).
  void setSid(Sid sid);
  // Takes over a SID whose count the caller already holds.
  void adoptSid(Sid sid);
  Sid sid() const { return m_sid; }
  // A count more or less on the handle table's entry (none for 0).
  void addRef() const;
  void release() const;

  bool operator==(const SidHandle& o) const { return m_sid == o.m_sid; }
  bool operator!=(const SidHandle& o) const { return m_sid != o.m_sid; }
  bool operator<(const SidHandle& o) const { return m_sid < o.m_sid; }
  bool operator<=(const SidHandle& o) const { return m_sid <= o.m_sid; }

  // A non-zero SID whose entry still names its object.
  bool isValid() const;
  // The object's own type id; 0 for a null handle, an empty record or an
  // object that cannot be loaded.
  u32 typeId() const;

protected:
  Sid m_sid;
};

// The codes the calls answer (raised unless marked "not raised"):
// | call                          | codes                                                  |
// | SidHandle's calls             | none                                                   |
// | resident, oid, fromOid, find, | none (false, null or 0)                                |
// | name, rename, generation,     |                                                        |
// | isPersistent, diskSize,       |                                                        |
// | memorySize, assets, loadAssets|                                                        |
// | adviseResidency               | ZY_E_NULL_HANDLE the handle names nothing;             |
// |                               | ZY_E_INVALIDARG another mode (not raised);             |
// |                               | ZY_E_OUTOFMEMORY no memory for the world's count or    |
// |                               | the load                                               |
// | addAsset ... removeLoadAsset  | ZY_E_INVALIDARG (not raised) either object has no      |
// |                               | concept, or the fact is refused; ZY_E_OUTOFMEMORY no   |
// |                               | memory for the change (nothing changed)                |
// | destroy                       | ZY_E_NULL_HANDLE nothing loadable; the object's own    |
// |                               | destroy (ZY_E_FAIL, not raised, when the store         |
// |                               | refuses); ZY_E_INVALIDARG a knowledge-base value       |
// | copyToDatabase, moveToDatabase| ZY_E_NULL_HANDLE the database does not resolve; not    |
// |                               | raised: ZY_E_INVALIDARG no open database, the object   |
// |                               | is not stored or the store refuses;                    |
// |                               | TRANSFER_ALREADY_THERE there already;                  |
// |                               | TRANSFER_CLIP_NAME_TAKEN a clip whose name is taken;   |
// |                               | TRANSFER_FACTS_LEFT copied without its facts;          |
// |                               | TRANSFER_MOVE_NAME_TAKEN a move whose name is taken;   |
// |                               | raised: ZY_E_OUTOFMEMORY no memory for the object or a |
// |                               | move's facts (nothing done; a copy whose facts find    |
// |                               | none answers TRANSFER_FACTS_LEFT)                      |
class Object : public SidHandle {
public:
  Object() {}

  // Whether the object is loaded; false for a null handle.
  bool resident() const;
  // A residency request. Mode 1 lets the world's hold on the object go
  // (level 1 also unloads it now); modes 2 (the object) and 3 (its
  // dependencies) ask for it to be loaded at a priority from the level (1
  // urgent, 2 high, else low); the listener (not owned, may be null) hears
  // when it is resident, at once when the world holds it already. Other
  // modes answer ZY_E_INVALIDARG.
  ZyResult adviseResidency(s32 mode, s32 level, ResidencyListener* listener) const;
  // The values of the object's concept under "assets" / "loadAssets".
  ObjectIterator assets() const;
  ObjectIterator loadAssets() const;
  ZyResult addAsset(const Object& other) const;
  ZyResult removeAsset(const Object& other) const;
  ZyResult addLoadAsset(const Object& other) const;
  ZyResult removeLoadAsset(const Object& other) const;
  // Destroys the object; every handle of it stops resolving.
  ZyResult destroy() const;
  // The null id for a null handle or an empty record.
  OID oid() const;
  static Object fromOid(const OID& oid);
  // The object of that name whose class is the type id's class.
  static Object find(const char* name, u32 typeId);
  // The same with the class named by a class concept.
  static Object find(const char* name, const Object& classConcept);
  // The object's name: the text after the first "$" of its concept's label
  // (a concept's whole label); "" when the handle does not resolve.
  String name() const;
  // Names the object anew (a concept takes the bare text).
  bool rename(const char* text) const;
  u16 generation() const;
  bool isPersistent() const;
  // Copies or moves the object, with the facts that name and relate it,
  // into another open database; after a move every handle of it names it
  // there. TRANSFER_ALREADY_THERE when it is there already; ZY_E_INVALIDARG
  // when either database refuses.
  ZyResult copyToDatabase(const Database& database) const;
  ZyResult moveToDatabase(const Database& database) const;
  u32 diskSize() const;
  // Measured afresh; 0 for an object that cannot be loaded.
  u32 memorySize() const;
};

}  // namespace Zy
