// Ordered maps: intrusive AVL trees walked, extended and rebalanced through
// Utils::ATreeCursor. Each node holds the tree links, then its key and its
// value. Order::compare(a, b) answers below, at or above 0.
#pragma once

#include <new>

#include "utils/atree.h"
#include "utils/types.h"

namespace Zy {

// Key order by the key type's own <.
template <class K>
struct LessOrder {
  static int compare(const K& a, const K& b) { return a < b ? -1 : (b < a ? 1 : 0); }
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

  // The node of an equal key, or null.
  Node* find(const K& key) const { return findWith(key, &Order::compare); }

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
  // out of memory); inserted tells which.
  Node* insert(const K& key, bool* inserted = nullptr) {
    if (inserted) *inserted = false;
    Utils::ATreeCursor cursor(&kTreeOps, &Utils::g_aTreeNodeHeadOps, &m_root);
    cursor.toRoot();
    while (cursor.pos_) {
      Node* node = static_cast<Node*>(cursor.pos_);
      const int c = Order::compare(key, node->key);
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
    if (cursor.pos_) cursor.rebalanceAfterInsert();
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

  // In key order.
  Node* first() const {
    Node* node = m_root;
    while (node && node->head.left) node = static_cast<Node*>(node->head.left);
    return node;
  }
  static Node* next(Node* node) {
    if (!node) return nullptr;
    Utils::ATreeCursor cursor(&kTreeOps, &Utils::g_aTreeNodeHeadOps, nullptr);
    cursor.pos_ = node;
    cursor.step(true);
    return static_cast<Node*>(cursor.pos_);
  }

  u32 count() const {
    u32 n = 0;
    for (Node* node = first(); node; node = next(node)) ++n;
    return n;
  }

  void clear() {
    Node* root = m_root;
    m_root = nullptr;
    deleteSubtree(root);
  }

private:
  TreeMap(const TreeMap&) = delete;
  TreeMap& operator=(const TreeMap&) = delete;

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
