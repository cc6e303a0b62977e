// The OID index of a volume: the table from object id to object record,
// a persistent B-tree whose nodes are stored objects of the volume, with
// the records of its own nodes kept beside it.
#pragma once

#include "kernel/store/btree.h"
#include "kernel/store/oid.h"
#include "kernel/store/oidiref.h"
#include "kernel/store/oidref.h"
#include "kernel/store/svector.h"
#include "utils/types.h"
#include "utils/zstring.h"

class DStream;
class OIDInfo;
class VolumeHeader;

// The interface of an index.
class OIDIndexable {
public:
  virtual ~OIDIndexable();
  // The record indexed under the id, loading index nodes as needed.
  virtual OIDInfo* find(const OID& oid) = 0;
  // The same, looking only in nodes already in memory.
  virtual OIDInfo* findLoaded(const OID& oid) = 0;
  virtual int internOne(const ZytOIDRefBase& reference, const ZytOIDRefBase& classReference);
  // 1 when removed, 0 for a null reference or when the entry could not be
  // reached for want of memory (the index as it was).
  virtual int remove(const ZytOIDRefBase& reference) = 0;
  virtual ZytOIDRef<> findByName(const String& name) = 0;
  virtual OIDInfo* findNodeRecord(const OID& oid);
};

typedef BTree<OID, ZytOIDiRef, false> OIDTree;
typedef BTreeNode<OID, ZytOIDiRef, false> OIDTreeNode;

class OIDIndex : public OIDIndexable {
public:
  enum : u32 { ORDER = 1020, NAME_INDEX_ORDER = 120 };

  explicit OIDIndex(VolumeHeader* volume);
  OIDIndex(VolumeHeader* volume, const String& masterRootName, const String& classRootName);
  // Whether the index was made whole (its root names had memory).
  bool isWhole() const { return !m_masterRootName.isEmpty() && !m_classRootName.isEmpty(); }
  ~OIDIndex() override;

  VolumeHeader* volume() const { return m_volume; }

  ZyResult open();
  ZyResult flush();
  // Flushes an open volume and detaches every loaded record from it.
  void shutdown();

  OIDInfo* find(const OID& oid) override;
  OIDInfo* findLoaded(const OID& oid) override;
  OIDInfo* findNodeRecord(const OID& oid) override;
  ZytOIDRef<> findByName(const String& name) override;
  // The description of the object's class filed in this volume.
  ZytOIDRef<> findClassByName(ZytStorableBase* object);
  int internOne(const ZytOIDRefBase& reference, const ZytOIDRefBase& classReference) override;
  // 1 when inserted; 0 when the tree already holds the id.
  virtual int insert(const ZytOIDRefBase& reference, const ZytOIDRefBase& classReference);
  // Inserts the object and, through its description, every object it
  // references that is in no volume yet. 0 when the object was already
  // owned, or when a referenced object could not be interned.
  int internWithReferences(const ZytOIDRefBase& reference, const ZytOIDRefBase& classReference);
  int remove(const ZytOIDRefBase& reference) override;
  // Saves every modified object in loaded nodes; answers how many. failed
  // is set when one could not be saved.
  u32 saveAll(bool* failed = nullptr);
  // Unloads the index nodes in memory whose objects are all out of memory
  // (the root stays); answers how many went.
  u32 purge();

  // Element access for the records.
  virtual ZyResult readObjectElement(DStream& stream, u32 dataPosition, u32 size);
  // Writes the stream as the new version of an element; answers the new
  // data position, 0 when the write failed (position 0 is the volume's
  // header, never an object).
  virtual u32 writeObjectElement(DStream& stream, u32 oldDataPosition);
  virtual ZyResult freeObjectElement(u32 dataPosition);
  virtual bool markEntryModified(const OID& oid);
  // The memory size of an object; 0 when it could not be measured (no
  // memory).
  virtual u32 measure(const ZytOIDRefBase& reference);
  // The extent of the object's own fields walked with its description.
  u32 measureFields(const ZytOIDRefBase& reference, bool* hasSizedArray, u32* maxAlignment);
  const ZytOIDRefBase& classNameIndex() const { return m_classNameIndex; }

  OIDTree& tree() { return m_tree; }
  u32 nodeRecordCount() const { return m_nodeRecords.vector().count(); }

  // The class id of "ZytMetaObject", looked up once in the native class
  // registry.
  static const OID& metaObjectClassOid();

private:
  bool nodeRecordPosition(const OID& oid, u32& at) const;
  void adoptNewNodes(const BTreeNodeList& created);
  void dropNodes(const BTreeNodeList& dropped);
  ZyResult fileClassName(OIDInfo* record);
  void replaceStored(OIDInfo* stored, OIDInfo* record);

  VolumeHeader* m_volume;
  OIDTree m_tree;
  StreamableOrderedVector<ZytOIDiRef> m_nodeRecords;
  ZytOIDRef<> m_classNameIndex;
  String m_masterRootName;
  String m_classRootName;
  // The index root as the file holds it.
  Utils::Vector<u8> m_writtenMaster;
};
