// The object store: the open volumes in search order, the table of records
// that belong to no volume, and the store-wide lookups and interning.
//
// Layers of the store, bottom up: ids (oid), the typed data stream
// (dstream), the interval set, media (ramedia) and the volume file
// (volfile: elements, checksums, free set, header bytes) include nothing
// above them. Everything else is one include cycle, by nature: a record
// (oidinfo) loads its object through its volume's index (oididx); the
// index, the stored volume header (vol) and the class descriptions
// (metaobj, jclass, classdecl, generic, wnminfo) are themselves stored
// objects with records and references (storable, oidref, svector, btree);
// and the store (this file) finds records in the indexes of its volumes.
// Callbacks keep the bottom free of it: the volume file looks an encrypted
// element's key up through the look-up the store sets.
#pragma once

#include <stdint.h>

#include "kernel/store/oid.h"
#include "kernel/store/oidref.h"
#include "kernel/store/rectree.h"
#include "utils/types.h"
#include "utils/vector.h"
#include "utils/zstring.h"

class DStream;
class OIDInfo;
class OIDIndex;
class VolumeHeader;
class ZytOIDiRef;
template <typename K, typename V, bool allowDuplicates>
class BTreeCursor;

// Order of the in-memory table: by id, then by record address.
struct InMemoryOrder {
  static bool keyEqual(const OID& a, const OID& b) {
    return a.words[0] == b.words[0] && a.words[1] == b.words[1] && a.words[2] == b.words[2];
  }
  static bool keyLess(const OID& a, const OID& b) {
    for (int i = 0; i < 3; ++i)
      if (a.words[i] != b.words[i]) return a.words[i] < b.words[i];
    return false;
  }
  static bool valueEqual(OIDInfo* a, OIDInfo* b) { return a == b; }
  static bool valueLess(OIDInfo* a, OIDInfo* b) { return (uintptr_t)a < (uintptr_t)b; }
};

typedef ZytOIDRef<> (*StoreResolverHook)(const OID& oid);

class ObjectStore {
public:
  // Store modes of a volume.
  enum : u32 { MODE_READ = 1, MODE_WRITE = 2, MODE_TARGET = 4 };

  ObjectStore();
  virtual ~ObjectStore();

  // The store, created on first use unless one was installed.
  static ObjectStore* instance();
  // Installs a store (tests); null makes the next instance() a fresh one.
  static void setInstance(ObjectStore* store);

  ZyResult openVolume(const String& path, u32 accessMode, u32 openFlags, u32 storeMode,
                      VolumeHeader** volumeOut);
  // 1 when the volume was open here (it is then destroyed), else 0.
  int closeVolume(VolumeHeader* volume);
  VolumeHeader* volumeAt(u32 position) const;
  u32 volumeCount() const { return m_volumes.count(); }
  // Writes every writable volume; the first failure is answered, and a
  // volume that failed keeps its file's last flushed state.
  ZyResult flushAll();
  bool allVolumesCurrent() const;
  VolumeHeader* volumeOf(const ZytOIDRefBase& reference) const;

  // With a volume: that volume's answer. Without one: every open volume in
  // order; the volume found is written back.
  virtual void find(const OID& oid, ZytOIDRefBase& referenceOut, VolumeHeader** volumeInOut);
  // The knowledge base's hook first, then live objects of the volumes
  // (index nodes in memory only), then the in-memory table.
  void resolve(const OID& oid, ZytOIDRefBase& referenceOut);
  // The class description called name: a native class without a data
  // block, else the volume's (or the first volume's) filed description.
  ZytOIDRef<> findNamed(const String& name, VolumeHeader** volumeInOut);
  // Stores raw element data as a new object of a volume (the first target
  // volume when none is given); an object already held under the id is
  // answered as it is.
  ZytOIDRef<> insertElementData(DStream& stream, const OID& oid, const ZytOIDRefBase& classReference,
                                VolumeHeader* volume);
  // The object's memory size measured again; the budget follows. 0 when
  // it could not be measured (no memory): the budget's figure stays.
  u32 remeasure(const ZytOIDRefBase& reference);
  // Unloads every displaced instance.
  void purgeAll();
  void setResolverHook(StoreResolverHook hook) { m_resolver = hook; }

  // False when the table has no memory for the entry (nothing is added).
  virtual bool addInMemory(const OID& oid, OIDInfo* record);
  virtual bool removeInMemory(OIDInfo* record);
  virtual OIDInfo* findInMemory(const OID& oid);
  u32 inMemoryCount() const { return m_inMemory.count(); }
  // Appends a reference to every record in memory that belongs to no
  // volume; false (out as it was) without memory for them all.
  bool collectInMemory(Utils::Vector<ZytOIDRef<>>& out);

  // The class description to use for an object (its own, else the one
  // its class name finds), and the volume to put it in when none is given
  // (the first one, or the first target volume when writableOnly is set).
  ZytOIDRef<> locateMeta(const ZytOIDRefBase& reference, VolumeHeader** volumeInOut, bool writableOnly);
  // Makes a transient object persistent in a volume (the first target
  // volume when none is given). 1 when it is (or already was) stored.
  int intern(const ZytOIDRefBase& reference, VolumeHeader* volume);
  // The same with every object it references that is in no volume yet; 0
  // also when one of those could not be interned.
  int internWithReferences(const ZytOIDRefBase& reference, VolumeHeader* volume);
  int internObject(const ZytOIDRefBase& reference, VolumeHeader* volume, bool withReferences);
  // Files the description of the object's declared class in the volume (or
  // the first target volume) from the build's class files; null when the
  // class is not declared or the volume takes no class.
  ZytOIDRef<> importClassOf(const ZytOIDRefBase& reference, VolumeHeader* volume);
  // The same by the class's name, with the classes it refers to; null
  // when the class is not declared or the volume takes no class.
  ZytOIDRef<> importClassNamed(const String& name, VolumeHeader* volume);
  // Interning with the class description already known.
  int internInVolume(const ZytOIDRefBase& reference, const ZytOIDRefBase& meta, VolumeHeader* volume,
                     bool withReferences);
  // Copies (or moves) a stored object to another target volume under the
  // same id; answers the object there, or null when refused.
  ZytOIDRef<> transferObject(const ZytOIDRefBase& reference, VolumeHeader* target, bool move);

private:
  ObjectStore(const ObjectStore&) = delete;
  ObjectStore& operator=(const ObjectStore&) = delete;

  Utils::Vector<VolumeHeader*> m_volumes;
  RecordTree<OID, OIDInfo*, InMemoryOrder> m_inMemory;
  StoreResolverHook m_resolver;
};

// Walks the volumes in search order.
class VolumeIterator {
public:
  explicit VolumeIterator(ObjectStore* store = nullptr) { begin(store); }
  void begin(ObjectStore* store);
  void next();
  VolumeHeader* current() const { return m_store->volumeAt(m_position); }
  ObjectStore* store() const { return m_store; }

private:
  ObjectStore* m_store;
  u32 m_position;
};

// Walks the stored objects of every volume (or of one), in each volume's
// index order, optionally only those of one class.
class ObjectStoreIterator {
public:
  ObjectStoreIterator(ObjectStore* store, const OID& classOid);
  ObjectStoreIterator(VolumeHeader* volume, const OID& classOid);
  ~ObjectStoreIterator();

  bool isValid() const;
  ZytOIDRef<> current() const;
  void next();
  void seek();

private:
  ObjectStoreIterator(const ObjectStoreIterator&) = delete;
  ObjectStoreIterator& operator=(const ObjectStoreIterator&) = delete;

  bool matches() const;
  void startOn(VolumeHeader* volume);
  void dropCursor();

  VolumeIterator m_volumes;
  BTreeCursor<OID, ZytOIDiRef, false>* m_cursor;
  OID m_class;
  VolumeHeader* m_fixed;
};
