// Generic indexes: stored B-trees from keys to object ids, several ids
// allowed under one key. A volume files its class descriptions by name in
// one; the knowledge base keeps its labels in others.
#pragma once

#include <string.h>

#include "kernel/store/btree.h"
#include "kernel/store/svector.h"
#include "utils/object.h"
#include "utils/zstring.h"

class OIDIndexable;

// Interns the nodes a stored tree's insertion makes into the tree's volume
// before they are linked, and destroys them again when the insertion does
// not happen. Without a volume it takes every node as it is.
class VolumeNodeAdopter : public BTreeNodeAdopter {
public:
  VolumeNodeAdopter(OIDIndexable* index, const ZytOIDRefBase& classReference)
      : m_index(index), m_class(classReference) {}
  bool adopt(const ZytOIDRefBase& node) override;
  void giveBack(const ZytOIDRefBase& node) override;

private:
  OIDIndexable* m_index;
  const ZytOIDRefBase& m_class;
};

// A counted, streamable key; keys of a greater kind order first.
class IndexKey : public ZytStreamable, public Utils::Countable {
public:
  explicit IndexKey(u32 kind) : m_kind(kind) {}

  virtual s32 compareSameKind(const IndexKey& other) const = 0;
  virtual const void* value() const = 0;

  u32 kind() const { return m_kind; }
  // Negative when a orders before b.
  static s32 compare(const IndexKey& a, const IndexKey& b) {
    if (a.m_kind != b.m_kind) return (s32)(b.m_kind - a.m_kind);
    return a.compareSameKind(b);
  }
  bool operator==(const IndexKey& o) const { return compare(*this, o) == 0; }
  bool operator<(const IndexKey& o) const { return compare(*this, o) < 0; }

private:
  u32 m_kind;
};

class IndexKeyString : public IndexKey {
public:
  enum : u32 { KIND = 1 };
  IndexKeyString() : IndexKey(KIND) {}
  explicit IndexKeyString(const String& text) : IndexKey(KIND), m_value(text) {}

  ZyResult write(DStream& stream) override {
    stream.writeString(m_value);
    return ZY_OK;
  }
  ZyResult read(DStream& stream) override { return stream.readString(m_value); }
  const ZytOIDRefBase& nativeClass() override { return nativeClassRefOf<IndexKeyString>(); }
  String className() override { return "IndexKeyString"; }

  // In strcmp order, as String compares.
  s32 compareSameKind(const IndexKey& other) const override {
    const s32 order = strcmp(chars(), static_cast<const IndexKeyString&>(other).chars());
    return order < 0 ? -1 : (order > 0 ? 1 : 0);
  }
  const void* value() const override { return &m_value; }
  const String& text() const { return m_value; }
  virtual const char* chars() const { return m_value.cStr(); }

private:
  String m_value;
};

// A search key over text its maker keeps, made where it is used: it needs
// no memory, and holds a count of its own so that no holder deletes it.
// Never stored.
class IndexKeyText : public IndexKeyString {
public:
  explicit IndexKeyText(const char* text) : m_text(text ? text : "") { addRef(); }
  const char* chars() const override { return m_text; }

private:
  const char* m_text;
};

template <>
struct BTreeElement<POS<IndexKey>> {
  static s32 order(const POS<IndexKey>& a, const POS<IndexKey>& b) {
    if (!a.get() || !b.get()) return a.get() ? 1 : (b.get() ? -1 : 0);
    return IndexKey::compare(*a.get(), *b.get());
  }
  static bool equal(const POS<IndexKey>& a, const POS<IndexKey>& b) { return order(a, b) == 0; }
  static bool less(const POS<IndexKey>& a, const POS<IndexKey>& b) { return order(a, b) < 0; }
  static u32 charge() { return 16; }
};

typedef BTree<POS<IndexKey>, OID, false> GenericIndexTree;

class ZytGenericIndex : public GenericIndexTree {
public:
  // The factory's empty index: no root, order 0, no record.
  ZytGenericIndex() {}
  // A new transient index.
  explicit ZytGenericIndex(u32 order) : GenericIndexTree(order, NewObject()) {
    // Without memory for its record the index is not made: its maker checks.
    if (!record().isNull()) record()->setClassReference(nativeClassRefOf<ZytGenericIndex>());
  }

  const ZytOIDRefBase& nativeClass() override { return nativeClassRefOf<ZytGenericIndex>(); }
  String className() override { return storedClassName<ZytGenericIndex>(); }
  // An index nobody holds is unloaded, never parked.
  bool canDisplace() override { return false; }

  // 1 when the pair was added, 0 when it was already there, -1 when it
  // could not be (out of memory; the index is as it was).
  int add(IndexKey* key, const OID& oid);
  // The id of an entry under the key; false when there is none.
  bool findFirst(IndexKey* key, OID& out);
  // Removes one entry under the key.
  bool remove(IndexKey* key);
};
