// Object records: the in-memory record of one stored object (id, class,
// place in its volume, flags, live instance), and the operations that load,
// save, unload and delete the object behind it.
#pragma once

#include "kernel/store/oid.h"
#include "kernel/store/oidref.h"
#include "kernel/store/storable.h"
#include "utils/dlist.h"
#include "utils/object.h"
#include "utils/types.h"

class DStream;
class OIDIndex;
class RecursiveMutex;
class VolumeHeader;

// Called under the store lock before a load, with the class reference and
// a start-hook slot the hook may fill; the start hook runs at the start of
// every class walk of a field-by-field restore.
typedef int (*StoreStartHook)();
typedef void (*BeforeLoadHook)(const ZytOIDRefBase& classReference, StoreStartHook* startHook);
// Called after each successful load with the record and 0.
typedef void (*AfterLoadHook)(const ZytOIDRefBase& record, u32 word);

// Field-by-field storage of objects whose class is a stored class
// description; supplied by the class-description layer. Without it such
// objects cannot be written or restored.
struct GenericStorage {
  ZyResult (*write)(OIDInfo& record, DStream& stream);
  // Answers the new object (or null) and its memory size.
  ZytStorableBase* (*restore)(OIDInfo& record, DStream& stream, StoreStartHook startHook,
                              u32* loadSize);
};

class OIDInfo : public ZytStreamable, public Utils::Countable, public DListRec {
public:
  enum : u32 {
    CHANGE_MASK = 0xFFFF,
    UNLOAD_ON_RELEASE = 0x10000,
    MODIFIED = 0x20000,
    MARK = 0x80000,
    DELETED = 0x100000,
    // Run-time only, never written: the object is being read in.
    LOADING = 0x1000000,
    // Run-time only: the element was read but could not be restored, with
    // memory and reads to spare; it is not restored again until it changes.
    UNRESTORABLE = 0x2000000,
  };

  OIDInfo();
  explicit OIDInfo(const OID& oid);
  ~OIDInfo() override;

  static OIDInfo* OIDInfoForInstance(ZytStorableBase* instance);
  static OIDInfo* OIDInfoForElement(const OID& oid, const ZytOIDRefBase& classReference,
                                    u32 dataPosition, u32 dataSize);

  // Stream form: '@' id, '@' class id, 'B' flag byte, 'i' position,
  // 'i' size, 's' change counter.
  ZyResult write(DStream& stream) override;
  ZyResult read(DStream& stream) override;
  const ZytOIDRefBase& nativeClass() override;
  String className() override;

  bool isLoaded() const { return m_instance != nullptr; }
  // The class reference, resolved from a live instance on first need. (The
  // streamable slot metaClass keeps its default, so that a record streams
  // as an OIDInfo.)
  const ZytOIDRefBase& classMeta();
  const OID& classOid();
  bool isPersistentClass();
  String name();
  u32 measure();

  void setModified(bool flag) override;
  void setUnloadOnRelease() { m_flags |= UNLOAD_ON_RELEASE; }

  ZyResult getInstance(StorablePtr& out);
  ZyResult instanceFor(bool load, StorablePtr& out);
  ZytStorableBase* load(StoreStartHook startHook);
  bool detachInstance();
  bool unload();
  ZyResult reloadInto(StorablePtr& out, OIDInfo* targetRecord);
  ZyResult destroyInstance();

  bool save();
  DStream* readElementData();
  // Detaches the record from its index, removing its entry and element
  // when remove is set. False when the entry could not be removed (a
  // read-only volume; no memory, the record then as it was).
  bool destroy(bool remove, bool keep);
  void buildMeta();
  // The reference to this object's class description in another volume,
  // copied there first when missing; null when it cannot be had.
  ZytOIDRef<> ensureClassIn(VolumeHeader* targetVolume);
  // Moves the live instance to a new record of the same id in another
  // volume; answers that record, null when refused.
  ZytOIDRef<> transferInstance(ZytStorableBase* instance, VolumeHeader* targetVolume);
  // Field-by-field write and restore through the installed GenericStorage.
  ZyResult writeGeneric(DStream& stream);
  ZytStorableBase* restoreGeneric(DStream& stream, StoreStartHook startHook, u32* loadSize);

  // The purge run: saves and unloads the oldest listed objects while the
  // budget is over its mark (all of them when forced).
  static void purge(bool force);

  static void setGenericStorage(const GenericStorage* storage);

  // The store's recursive "demand" lock around loading objects and
  // deleting them from volumes.
  static RecursiveMutex& storeLock();

  // Accessors.
  const OID& oid() const { return m_oid; }
  u32 flags() const { return m_flags; }
  void setFlags(u32 flags) { m_flags = flags; }
  u16 changeCount() const { return (u16)(m_flags & CHANGE_MASK); }
  bool isModifiedFlag() const { return (m_flags & MODIFIED) != 0; }
  u32 dataPosition() const { return m_dataPosition; }
  u32 dataSize() const { return m_dataSize; }
  void setElement(u32 position, u32 size) {
    m_dataPosition = position;
    m_dataSize = size;
    m_flags &= ~UNRESTORABLE;
  }
  ZytStorableBase* instance() const { return m_instance; }
  void setInstance(ZytStorableBase* instance) {
    m_instance = instance;
    m_flags &= ~UNRESTORABLE;
  }
  OIDIndex* owner() const { return m_owner; }
  void setOwner(OIDIndex* owner) { m_owner = owner; }
  void setOid(const OID& oid) { m_oid = oid; }
  void setClassOid(const OID& oid) { m_classOid = oid; }
  void setClassReference(const ZytOIDRefBase& ref);
  const ZytOIDRefBase& classReference() const { return m_classRef; }
  bool inPurgeList() const;

  // Records order by id.
  bool operator==(const OIDInfo& o) const { return m_oid == o.m_oid; }
  bool operator<(const OIDInfo& o) const { return m_oid < o.m_oid; }

  // Null when no cell is left; non-throwing, so nothing is built on null.
  static void* operator new(size_t size) noexcept;
  static void* operator new(size_t size, const std::nothrow_t&) noexcept { return operator new(size); }
  static void operator delete(void* cell);

private:
  // The element into the stream; false (counted) when it cannot be read.
  bool readElement(DStream& stream);
  ZytStorableBase* restoreElement(DStream& stream, StoreStartHook startHook);
  bool refuseClass(const ZytOIDRefBase& candidate) const;
  OIDInfo(const OIDInfo&) = delete;
  OIDInfo& operator=(const OIDInfo&) = delete;

  bool volumeWritable(u32 bit) const;
  ZyResult writeObjectData(DStream& stream);

  u32 m_flags;
  OID m_oid;
  OID m_classOid;
  ZytOIDRef<> m_classRef;
  u32 m_dataPosition;
  u32 m_dataSize;
  ZytStorableBase* m_instance;  // not counted
  OIDIndex* m_owner;
};
