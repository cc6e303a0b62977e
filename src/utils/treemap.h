// Ordered maps: intrusive AVL trees walked, extended and rebalanced
// through Utils::ATreeCursor. Each node holds the tree links, then its key
// and its value.
#pragma once

#include <new>

#include "utils/atree.h"
#include "utils/types.h"
#include "utils/zstring.h"

namespace Zy {

// Key order by the key type's own < (numbers, pointers, handles).
template <class K>
struct LessOrder {
  static int compare(const K& a, const K& b) { return a < b ? -1 : (b < a ? 1 : 0); }
};

// Texts in character order, the empty text first.
struct StringOrder {
  static int compare(const Utils::String& a, const Utils::String& b) { return a.compare(b); }
};

template <class K, class V, class Order = LessOrder<K>>
class TreeMap {
public:
  struct Node {
    Utils::ATreeNode head;
    K key;
    V value;
  };

  TreeMap() : m_root(nullptr) {}
  ~TreeMap() { clear(); }

  bool isEmpty() const { return m_root == nullptr; }
  Node* root() const { return m_root; }

  // The node of an equal key, or null.
  Node* find(const K& key) const { return findWith(key, &compareKeys); }

  // Descends with cmp(probe, node key): 0 stops, negative goes left.
  template <class Q, class Cmp>
  Node* findWith(const Q& probe, Cmp cmp) const {
    Node* node = m_root;
    while (node) {
      const int c = cmp(probe, node->key);
      if (c == 0) return node;
      node = static_cast<Node*>(c < 0 ? node->head.left : node->head.right);
    }
    return nullptr;
  }

  // The node of the key, made with a default value when absent (null when
  // out of memory). inserted tells which.
  ZY_MUST_CHECK Node* insert(const K& key, bool* inserted = nullptr) { return insertWith(key, &compareKeys, inserted); }

  template <class Cmp>
  ZY_MUST_CHECK Node* insertWith(const K& key, Cmp cmp, bool* inserted = nullptr) {
    if (inserted) *inserted = false;
    Utils::ATreeCursor cursor(&kTreeOps, &Utils::g_aTreeNodeHeadOps, &m_root);
    cursor.toRoot();
    while (cursor.pos_) {
      Node* node = static_cast<Node*>(cursor.pos_);
      const int c = cmp(key, node->key);
      if (c == 0) return node;
      cursor.insertAddr_ = c < 0 ? cursor.leftLink(node) : cursor.rightLink(node);
      if (!*cursor.insertAddr_) break;
      cursor.pos_ = *cursor.insertAddr_;
    }
    Node* node = new (std::nothrow) Node{};
    if (!node) return nullptr;
    node->key = key;
    node->head.parent = cursor.pos_;
    *cursor.insertAddr_ = node;
    cursor.rebalanceAfterInsert();
    if (inserted) *inserted = true;
    return node;
  }

  // Unlinks the node, rebalances and deletes it.
  void erase(Node* node) {
    if (!node) return;
    Utils::ATreeCursor cursor(&kTreeOps, &Utils::g_aTreeNodeHeadOps, &m_root);
    cursor.pos_ = node;
    delete static_cast<Node*>(cursor.remove());
  }
  bool erase(const K& key) {
    Node* node = find(key);
    if (!node) return false;
    erase(node);
    return true;
  }

  Node* first() const { return extreme(m_root, false); }
  Node* last() const { return extreme(m_root, true); }
  static Node* next(Node* node) { return stepFrom(node, true); }
  static Node* prev(Node* node) { return stepFrom(node, false); }

  u32 count() const {
    u32 n = 0;
    for (Node* node = first(); node; node = next(node)) ++n;
    return n;
  }

  // Frees every node: subtrees first, then the node.
  void clear() {
    Node* root = m_root;
    m_root = nullptr;
    deleteSubtree(root);
  }

  // Hands every node to the caller's tree, leaving this one empty.
  void swap(TreeMap& other) {
    Node* r = m_root;
    m_root = other.m_root;
    other.m_root = r;
  }

private:
  TreeMap(const TreeMap&) = delete;
  // Order::compare may be a template: named through a plain function.
  static int compareKeys(const K& a, const K& b) { return Order::compare(a, b); }
  TreeMap& operator=(const TreeMap&) = delete;

  static Node* extreme(Node* node, bool right) {
    if (!node) return nullptr;
    while (Node* n = static_cast<Node*>(right ? node->head.right : node->head.left)) node = n;
    return node;
  }
  static Node* stepFrom(Node* node, bool forward) {
    if (!node) return nullptr;
    Utils::ATreeCursor cursor(&kTreeOps, &Utils::g_aTreeNodeHeadOps, nullptr);
    cursor.pos_ = node;
    cursor.step(forward);
    return static_cast<Node*>(cursor.pos_);
  }
  static void deleteSubtree(Node* node) {
    if (!node) return;
    deleteSubtree(static_cast<Node*>(node->head.left));
    deleteSubtree(static_cast<Node*>(node->head.right));
    delete node;
  }

  static const Utils::ATreeOps kTreeOps;
  Node* m_root;
};

// The tree object handed to the cursor is the root link itself.
template <class K, class V, class Order>
const Utils::ATreeOps TreeMap<K, V, Order>::kTreeOps = {0};

}  // namespace Zy
