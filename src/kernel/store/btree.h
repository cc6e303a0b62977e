// The store's persistent B-tree: the tree and its nodes are stored objects
// linked by references, so a tree loads node by node as cursors reach it
// and every changed node is written back like any other object. Updates
// report the nodes they create and drop, because only the caller knows the
// volume in which a node lives.
#pragma once

#include "kernel/store/classreg.h"
#include "kernel/store/dstream.h"
#include "kernel/store/oid.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/oidiref.h"
#include "kernel/store/oidref.h"
#include "kernel/store/storable.h"
#include "kernel/store/svector.h"
#include "utils/vector.h"

// Node lists handed to updates.
typedef Utils::Vector<ZytOIDRef<>> BTreeNodeList;

// Takes a node an insertion makes into the tree's volume before the tree
// links it; false refuses the insertion, which then changes nothing.
class BTreeNodeAdopter {
public:
  virtual ~BTreeNodeAdopter() {}
  virtual bool adopt(const ZytOIDRefBase& node) = 0;
  // Gives back a node adopted for an insertion that did not happen.
  virtual void giveBack(const ZytOIDRefBase& node) = 0;
};

// Key and value order and charged sizes.
template <typename T>
struct BTreeElement;

template <>
struct BTreeElement<OID> {
  static bool equal(const OID& a, const OID& b) {
    return a.words[0] == b.words[0] && a.words[1] == b.words[1] && a.words[2] == b.words[2];
  }
  static bool less(const OID& a, const OID& b) {
    for (int i = 0; i < 3; ++i)
      if (a.words[i] != b.words[i]) return a.words[i] < b.words[i];
    return false;
  }
  static u32 charge() { return 12; }
};

template <>
struct BTreeElement<ZytOIDiRef> {
  static const OID& idOf(const ZytOIDiRef& r) { return r.get() ? r.get()->oid() : OID::null(); }
  static bool equal(const ZytOIDiRef& a, const ZytOIDiRef& b) {
    return BTreeElement<OID>::equal(idOf(a), idOf(b));
  }
  static bool less(const ZytOIDiRef& a, const ZytOIDiRef& b) {
    return BTreeElement<OID>::less(idOf(a), idOf(b));
  }
  static u32 charge() { return 20; }
};

// A child or parent link. In a volume's OID index the links resolve among
// the index's own node records; elsewhere through the store.
template <bool IndexEntry>
class BTreeLink : public ZytOIDRef<> {
public:
  BTreeLink() {}
  BTreeLink(const ZytOIDRefBase& other) : ZytOIDRef<>(other) {}
  BTreeLink& operator=(const ZytOIDRefBase& other) {
    assign(other);
    return *this;
  }
  BTreeLink(const BTreeLink& other) : ZytOIDRef<>(other) {}
  BTreeLink& operator=(const BTreeLink& other) {
    assign(other);
    return *this;
  }
};

template <bool IndexEntry>
inline ZyResult writeStreamElement(DStream& s, const BTreeLink<IndexEntry>& v) {
  s.writeReference(v);
  return ZY_OK;
}
template <bool IndexEntry>
inline ZyResult readStreamElement(DStream& s, BTreeLink<IndexEntry>& v) {
  return IndexEntry ? s.readIndexEntry(v) : s.readReference(v);
}

template <typename K, typename V, bool allowDuplicates>
class BTreeCursor;

// Whether a tree's links are read as entries of the reading OID index.
template <typename K, typename V>
struct BTreeUsesIndexEntries {
  static const bool value = false;
};
template <>
struct BTreeUsesIndexEntries<OID, ZytOIDiRef> {
  static const bool value = true;
};

template <typename K, typename V, bool allowDuplicates>
class BTreeNode : public ZytStorable<BTreeNode<K, V, allowDuplicates>> {
public:
  typedef BTreeLink<BTreeUsesIndexEntries<K, V>::value> Link;

  // The factory's empty node: no record of its own (the loading record
  // adopts it).
  BTreeNode() : ZytStorable<BTreeNode>(static_cast<const OID*>(nullptr)), m_order(0), m_flags(0) {}
  // A new transient node with a fresh id.
  explicit BTreeNode(u16 order) : m_order(order), m_flags(0) {
    // Without memory for its record the node is not made: its maker checks.
    if (this->record().isNull()) return;
    this->record()->setClassReference(nativeClassRefOf<BTreeNode>());
    // Full size at once: growing by small steps scatters the heap. Where
    // that much is not to be had, the node grows as entries come.
    reserveFor(order);
  }
  // Room for n entries (and their n + 1 links), so that entries up to n go
  // in without memory; false when there is none to be had.
  bool reserveFor(u32 n) {
    return m_keys.vector().reserve(n) && m_values.vector().reserve(n) && m_children.vector().reserve(n + 1);
  }

  // Keys go out as an ordered vector and children as a vector of node
  // references, as the stored form names them; reading skips the ids, so
  // nodes stored under the plain vector ids read too.
  ZyResult write(DStream& stream) override {
    stream.writeUInt32(((u32)m_flags << 16) | m_order);
    stream.writeReference(m_parent);
    ZyResult r = writeStreamVectorAs<StreamableOrderedVector<K>>(stream, m_keys.vector());
    if (ZY_SUCCEEDED(r)) r = stream.writeObject(m_values);
    if (ZY_SUCCEEDED(r))
      r = writeStreamVectorAs<StreamableVector<ZytOIDRef<BTreeNode>>>(stream, m_children.vector());
    return r;
  }

  ZyResult read(DStream& stream) override;

  const ZytOIDRefBase& nativeClass() override { return nativeClassRefOf<BTreeNode>(); }
  String className() override { return storedClassName<BTreeNode>(); }
  int onLoaded() override;
  u32 memorySize() override {
    return 28 + m_keys.memoryUse(BTreeElement<K>::charge()) + m_values.memoryUse(BTreeElement<V>::charge()) +
           m_children.memoryUse(4);
  }
  bool canDisplace() override { return (m_flags & 1) != 0; }
  u32 typeId() override { return 349; }

  u32 count() const { return m_keys.vector().count(); }
  Utils::Vector<K>& keys() { return m_keys.vector(); }
  Utils::Vector<V>& values() { return m_values.vector(); }
  const Utils::Vector<K>& keys() const { return m_keys.vector(); }
  const Utils::Vector<V>& values() const { return m_values.vector(); }
  Utils::Vector<Link>& children() { return m_children.vector(); }
  const ZytOIDRefBase& parent() const { return m_parent; }
  void setParent(const ZytOIDRefBase& p) {
    m_parent = p;
    this->setModified(true);
  }
  u16 order() const { return m_order; }
  // Drops every entry and link, so that nodes linked both ways can go.
  void clearLinks() {
    m_keys.vector().clear();
    m_values.vector().clear();
    m_children.vector().clear();
    m_parent.release();
  }
  u16 flags() const { return m_flags; }
  void setFlags(u16 flags) { m_flags = flags; }

  // Binary search in the keys, or in the pairs when value is given.
  bool find(const K& key, const V* value, u32& at) const;
  // Position of a child record in the children.
  u32 positionOf(const ZytOIDRefBase& child) {
    u32 c = 0;
    auto& ch = children();
    while (c < ch.count() && ch[c].record() != child.record()) ++c;
    return c;
  }

private:
  u16 m_order;
  u16 m_flags;
  ZytOIDRef<> m_parent;
  StreamableVector<K> m_keys;
  StreamableVector<V> m_values;
  StreamableVector<Link> m_children;
};

template <typename K, typename V, bool allowDuplicates>
bool BTreeNode<K, V, allowDuplicates>::find(const K& key, const V* value, u32& at) const {
  const auto& ks = m_keys.vector();
  const auto& vs = m_values.vector();
  s64 lo = -1, hi = ks.count();
  while (hi - lo >= 2) {
    const u32 mid = (u32)((lo + hi) / 2);
    bool equal = BTreeElement<K>::equal(ks[mid], key);
    bool less;
    if (equal && value) {
      equal = BTreeElement<V>::equal(vs[mid], *value);
      less = !equal && BTreeElement<V>::less(vs[mid], *value);
    } else {
      less = !equal && BTreeElement<K>::less(ks[mid], key);
    }
    if (equal) {
      at = mid;
      return true;
    }
    if (less)
      lo = mid;
    else
      hi = mid;
  }
  at = (u32)hi;
  return false;
}

template <typename K, typename V, bool allowDuplicates>
ZyResult BTreeNode<K, V, allowDuplicates>::read(DStream& stream) {
  u32 word = 0;
  ZyResult r = stream.readUInt32(word);
  if (ZY_FAILED(r)) return r;
  m_order = (u16)word;
  m_flags = (u16)(word >> 16);
  Link parent;
  r = readStreamElement(stream, parent);
  if (ZY_FAILED(r)) return r;
  m_parent = parent;
  r = stream.readObject(m_keys);
  if (ZY_SUCCEEDED(r)) r = stream.readObject(m_values);
  if (ZY_SUCCEEDED(r)) r = stream.readObject(m_children);
  if (ZY_FAILED(r)) return r;
  // A node whose vectors disagree would send cursors out of bounds.
  if (m_values.vector().count() != count() || m_children.vector().count() != count() + 1 ||
      m_order < 3 || count() >= m_order)
    return stream.reportCorrupt();
  return ZY_OK;
}

template <typename K, typename V, bool allowDuplicates>
int BTreeNode<K, V, allowDuplicates>::onLoaded() {
  return 1;
}

// The tree: its root reference and order.
template <typename K, typename V, bool allowDuplicates>
class BTree : public ZytStorable<BTree<K, V, allowDuplicates>> {
public:
  typedef BTreeNode<K, V, allowDuplicates> Node;
  typedef BTreeCursor<K, V, allowDuplicates> Cursor;

  // No record: the factory's tree, or a tree held inside another object.
  BTree() : ZytStorable<BTree>(static_cast<const OID*>(nullptr)), m_order(0) {}
  explicit BTree(u32 order) : ZytStorable<BTree>(static_cast<const OID*>(nullptr)), m_order(order) {}

protected:
  // A new transient tree with a record of its own.
  struct NewObject {};
  BTree(u32 order, NewObject) : m_order(order) {}

public:

  ZyResult write(DStream& stream) override {
    stream.writeUInt32(m_order);
    stream.writeReference(m_root);
    return ZY_OK;
  }
  ZyResult read(DStream& stream) override {
    ZyResult r = stream.readUInt32(m_order);
    if (ZY_SUCCEEDED(r) && !orderSupported(m_order)) r = stream.reportCorrupt();
    typename Node::Link root;
    if (ZY_SUCCEEDED(r)) r = readStreamElement(stream, root);
    if (ZY_SUCCEEDED(r)) m_root = root;
    return r;
  }
  // Below 3 a split leaves an empty half; nodes keep the order in 16 bits.
  static bool orderSupported(u32 order) { return order >= 3 && order <= 0xFFFF; }
  const ZytOIDRefBase& nativeClass() override { return nativeClassRefOf<BTree>(); }
  String className() override { return storedClassName<BTree>(); }
  // 28, plus the root node's charge (loading it) when there is one.
  u32 memorySize() override;

  const ZytOIDRef<>& root() const { return m_root; }
  void setRoot(const ZytOIDRefBase& root) {
    m_root = root;
    noteChange();
    if (!this->record().isNull()) this->setModified(true);
  }
  u32 order() const { return m_order; }
  void setOrder(u32 order) { m_order = order; }
  // Counts the updates made through cursors (held in memory only), so that
  // a cursor kept between calls can tell whether its place still holds.
  u32 changes() const { return m_changes; }
  void noteChange() { ++m_changes; }

  ~BTree() override {
    unloadLoadedNodes();
    m_root.release();
  }

  bool remove(const K& key, BTreeNodeList* dropped);
  bool remove(const K& key, const V& value, BTreeNodeList* dropped);
  // Lets go of every node in memory below the root, saving the changed
  // ones that belong to a volume.
  void unloadLoadedNodes();
  // Unloads, bottom-up, every node in memory below the root whose children
  // are out of memory and whose values the callback lets go (it answers
  // true); the callback is called once with null after each unloaded node.
  // Answers how many nodes were unloaded.
  template <typename F>
  u32 purge(F& callback);

  // Visits every node reachable in the load mode, children first.
  template <typename F>
  void visitPostOrder(const ZytOIDRefBase& node, F& visitor, bool load);

private:
  ZytOIDRef<> m_root;
  u32 m_order;
  u32 m_changes = 0;
};

// Takes a node from its reference: loading it (load mode 1) or only when
// it is in memory (load mode 0). The holder pins it while in use. A stored
// reference to an object of another class counts as no node.
template <typename Node>
Node* btreeNodeOf(const ZytOIDRefBase& ref, StorablePtr& hold, bool load) {
  hold.release();
  if (ref.isNull()) return nullptr;
  if (load)
    ref.deref(hold);
  else
    ref.record()->instanceFor(false, hold);
  Node* node = dynamic_cast<Node*>(hold.get());
  if (!node) hold.release();
  return node;
}

template <typename K, typename V, bool allowDuplicates>
u32 BTree<K, V, allowDuplicates>::memorySize() {
  StorablePtr hold;
  Node* root = btreeNodeOf<Node>(m_root, hold, true);
  return 28 + (root ? root->memorySize() : 0);
}

template <typename K, typename V, bool allowDuplicates>
class BTreeCursor {
public:
  typedef BTreeNode<K, V, allowDuplicates> Node;
  typedef BTree<K, V, allowDuplicates> Tree;

  // On no tree: invalid until assigned a cursor on one.
  BTreeCursor() : m_tree(nullptr), m_index(0), m_load(true) {}
  BTreeCursor(Tree& tree, bool load) : m_tree(&tree), m_index(0), m_load(load) {
    toRoot();
    descendLeft();
    passEmptyLeaf();
  }

  void toRoot() {
    m_index = 0;
    m_node = m_tree->root();
  }
  void descendLeft() {
    StorablePtr hold;
    for (Node* n = node(hold); n;) {
      const ZytOIDRefBase& child = n->children()[m_index];
      StorablePtr next;
      Node* c = reach(child, next);
      if (!c) return;
      m_node = child;
      m_index = 0;
      hold = next;
      n = c;
    }
  }
  void descendRight() {
    StorablePtr hold;
    for (Node* n = node(hold); n;) {
      if (m_index + 1 >= n->children().count()) return;
      const ZytOIDRefBase& child = n->children()[m_index + 1];
      StorablePtr next;
      Node* c = reach(child, next);
      if (!c) return;
      m_node = child;
      m_index = c->count() - 1;
      hold = next;
      n = c;
    }
  }

  bool isValid() {
    StorablePtr hold;
    Node* n = node(hold);
    return n && m_index < n->count();
  }
  K currentKey() {
    StorablePtr hold;
    Node* n = node(hold);
    return n && m_index < n->count() ? n->keys()[m_index] : K();
  }
  V currentValue() {
    StorablePtr hold;
    Node* n = node(hold);
    return n && m_index < n->count() ? n->values()[m_index] : V();
  }
  const ZytOIDRef<>& nodeRef() const { return m_node; }
  u32 index() const { return m_index; }
  Tree* tree() const { return m_tree; }

  // A leaf left empty (a removal that had no memory to merge it) holds no
  // entry: forward from it is the entry above, after it in order.
  void passEmptyLeaf() {
    StorablePtr hold;
    Node* n = node(hold);
    if (n && n->count() == 0 && !n->parent().isNull()) climb();
  }

  // Where a search for an absent entry ends past its leaf's last entry,
  // goes on to the entry that follows in order (none past the end).
  void settle() {
    StorablePtr hold;
    Node* n = node(hold);
    if (n && m_index >= n->count()) climb();
  }
  // One entry forward inside the current node when it is a leaf that holds
  // one; the caller passes the node, which it holds. False: use step(1).
  bool stepInLeaf(Node* n) {
    if (m_index + 1 >= n->count() || !n->children()[m_index + 1].isNull()) return false;
    ++m_index;
    return true;
  }

  bool seek(const K& key) { return search(key, nullptr); }
  bool seekPair(const K& key, const V& value) { return search(key, &value); }
  // The first entry with the key in entry order (trees with equal keys).
  bool seekFirst(const K& key) {
    if (!seek(key)) return false;
    ZytOIDRef<> node = m_node;
    u32 index = m_index;
    for (;;) {
      {
        // Back along a leaf by index, without going through references.
        StorablePtr hold;
        Node* n = this->node(hold);
        if (n && n->children()[m_index].isNull()) {
          while (m_index > 0 && BTreeElement<K>::equal(n->keys()[m_index - 1], key)) --m_index;
          index = m_index;
        }
      }
      step(-1);
      if (!isValid() || !BTreeElement<K>::equal(currentKey(), key)) break;
      node = m_node;
      index = m_index;
    }
    m_node = node;
    m_index = index;
    return true;
  }

  void step(s32 n);

  // An insertion takes what it needs first and goes in whole, or answers
  // false and changes nothing. The adopter, when given, takes the new
  // nodes before they are linked.
  bool insert(const K& key, const V& value, BTreeNodeList* created, BTreeNodeAdopter* adopter = nullptr);
  bool insertOrAssign(const K& key, const V& value, BTreeNodeList* created, BTreeNodeAdopter* adopter = nullptr);
  bool removeCurrent(BTreeNodeList* dropped);

private:
  Node* node(StorablePtr& hold) { return btreeNodeOf<Node>(m_node, hold, m_load); }
  Node* reach(const ZytOIDRefBase& ref, StorablePtr& hold) { return btreeNodeOf<Node>(ref, hold, m_load); }

  bool search(const K& key, const V* value) {
    toRoot();
    StorablePtr hold;
    for (Node* n = node(hold); n;) {
      u32 at = 0;
      const bool found = n->find(key, value, at);
      m_index = at;
      if (found) return true;
      const ZytOIDRefBase& child = n->children()[at];
      StorablePtr next;
      Node* c = reach(child, next);
      if (!c) return false;
      m_node = child;
      hold = next;
      n = c;
    }
    return false;
  }

  // To the next entry above the current node; the node becomes null past
  // the end.
  void climb() {
    for (;;) {
      StorablePtr hold;
      Node* n = node(hold);
      StorablePtr parentHold;
      Node* p = n ? reach(n->parent(), parentHold) : nullptr;
      if (!p) {
        m_node.release();
        return;
      }
      m_index = p->positionOf(m_node);
      m_node = n->parent();
      if (m_index < p->count()) return;
    }
  }

  // What an insertion needs, taken before the tree changes, so that it
  // either happens whole or not at all: a whole new node for each level
  // that may split and for a new root, room in each node that takes an
  // entry, and those nodes and the children that may change parent held
  // in memory.
  struct InsertPlan {
    // A new node's record lets it go when the tree did not take it; the
    // records go after the pointers.
    Utils::Vector<ZytOIDRef<>> spareRecords;
    Utils::Vector<StorablePtr> spares;
    Utils::Vector<StorablePtr> held;
    u32 used = 0;
  };
  bool prepareInsert(Node* node, BTreeNodeList* created, BTreeNodeAdopter* adopter, InsertPlan& plan);
  // A new node for the tree, adopted when there is an adopter; null when
  // it cannot be had.
  static Node* newNode(u32 order, u32 room, BTreeNodeAdopter* adopter, InsertPlan& plan);
  static bool holdChildren(Node* node, InsertPlan& plan);
  Node* insertEntry(Node* node, const ZytOIDRefBase& nodeRef, const K& key, const V& value,
                    const ZytOIDRefBase& left, const ZytOIDRefBase& right, u32 i, BTreeNodeList* created,
                    ZytOIDRef<>& newRoot, InsertPlan& plan);
  void shiftRight(Node* node, Node* parent, u32 c, Node* sibling, const ZytOIDRefBase& siblingRef);
  void shiftLeft(Node* node, Node* parent, u32 c, Node* sibling, const ZytOIDRefBase& siblingRef);
  void split(Node* node, const ZytOIDRefBase& nodeRef, BTreeNodeList* created, ZytOIDRef<>& newRoot,
             InsertPlan& plan);
  void rebalance(BTreeNodeList* dropped);
  // A place of an entry in a chain of removal: its node (held by the
  // caller), the node's reference, the entry's index, the place above.
  struct Place {
    Node* node;
    ZytOIDRef<> ref;
    u32 index;
    const Place* up;
  };
  bool removeAt(const Place& at, BTreeNodeList* dropped);
  bool neighbourPlace(const Place& at, Place& out, StorablePtr& pin);
  static void adopt(Node* node, const ZytOIDRefBase& nodeRef, u32 from, u32 to);
  static void removeEntryLeft(Node* n, u32 i) {
    n->keys().removeAt(i);
    n->values().removeAt(i);
    n->children().removeAt(i);
    n->setModified(true);
  }
  static void removeEntryRight(Node* n, u32 i) {
    n->keys().removeAt(i);
    n->values().removeAt(i);
    n->children().removeAt(i + 1);
    n->setModified(true);
  }

  Tree* m_tree;
  ZytOIDRef<> m_node;
  u32 m_index;
  bool m_load;
};

#include "kernel/store/btree_impl.h"
