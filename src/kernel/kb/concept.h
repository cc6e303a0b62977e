// Concepts: the named units of knowledge. A concept is a persistent tree of
// its facts (relation id -> value id); the object map links engine objects
// and their concepts both ways.
#pragma once

#include "kernel/store/btree.h"
#include "utils/dlist.h"

template <>
struct BTreeElement<OID2> : BTreeElement<OID> {};
template <>
struct BTreeElement<OID3> : BTreeElement<OID> {};

typedef BTree<OID2, OID, true> ZytFactTree;
typedef BTree<OID3, OID, false> ZytObjectMapTree;

// Loaded fact-tree nodes may be displaced; new ones stay until saved.
template <>
int BTreeNode<OID2, OID, true>::onLoaded();

class ZytConcept : public ZytFactTree {
public:
  enum : u32 { FLAG_COMPLETE = 1, FLAG_FIXED = 2 };
  enum : u32 { KIND = 13, ORDER = 1000 };

  // No record: search keys and the restore path.
  ZytConcept();
  // A new concept with a fresh id of kind 13, kept out of the in-memory
  // table (concept ids resolve through the knowledge base).
  explicit ZytConcept(const char* label);
  // The same under a given id.
  ZytConcept(const char* label, const OID& oid);
  // A new concept made whole (its record and its label), under a fresh id
  // or the one given; null, out of memory raised, when it cannot be.
  static ZytConcept* make(const char* label, const OID* oid);

  // The tree's size and root, then the flags and the label.
  ZyResult write(DStream& stream) override;
  ZyResult read(DStream& stream) override;
  const ZytOIDRefBase& nativeClass() override;
  String className() override;
  u32 memorySize() override;
  u32 typeId() override { return 955; }

  const char* label() const { return m_label.cStr(); }
  const OwnedCString& labelText() const { return m_label; }
  void setLabel(const char* text);

  u32 flags() const { return m_flags; }
  void setFlags(u32 flags);
  void setComplete(bool on);
  void setFixed(bool on);
  bool isComplete() const { return (m_flags & FLAG_COMPLETE) != 0; }
  bool isFixed() const { return (m_flags & FLAG_FIXED) != 0; }
  bool hasConceptKind() const { return OID::kind(oid()) == KIND; }

private:
  void makeConceptRecord(const char* label, const OID* given);

  u32 m_flags;
  OwnedCString m_label;
};

bool isConceptOid(const OID& oid);
bool isConcept(const ZytOIDRefBase& reference);
// The live concept behind a reference; null when it is none.
ZytConcept* conceptOf(const ZytOIDRefBase& reference, StorablePtr& hold);

class ZytKBObjectMap : public ZytObjectMapTree {
public:
  ZytKBObjectMap() : ZytObjectMapTree(ZytConcept::ORDER) {}
  struct New {};
  explicit ZytKBObjectMap(New);
  const ZytOIDRefBase& nativeClass() override;
  String className() override;
};
