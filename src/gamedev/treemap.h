// An ordered map over the engine's intrusive AVL tree: each node holds its
// key and value after the tree links. Order::compare(a, b) answers below,
// at or above 0.
#pragma once

#include <cstdint>
#include <new>

#include "utils/atree.h"
#include "utils/zstring.h"

namespace Zy {

// Keys compared by address: raw pointers, or counted ones (get()).
struct AddressOrder {
  template <class T>
  static uintptr_t address(T* p) {
    return reinterpret_cast<uintptr_t>(p);
  }
  template <class P>
  static uintptr_t address(const P& p) {
    return reinterpret_cast<uintptr_t>(p.get());
  }
  template <class A, class B>
  static int compare(const A& a, const B& b) {
    const uintptr_t x = address(a), y = address(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
};

// Engine strings in byte order, the empty string first.
struct StringOrder {
  static int compare(const Utils::String& a, const Utils::String& b) { return a.compare(b); }
};

template <class K, class V, class Order>
class TreeMap {
public:
  struct Node {
    Utils::ATreeNode head;
    K key;
    V value;
  };

  TreeMap() : m_count(0) { m_tree.root = nullptr; }
  ~TreeMap() { clear(); }

  u32 count() const { return m_count; }
  bool isEmpty() const { return m_count == 0; }

  // Q: any type Order compares with K.
  template <class Q>
  V* find(const Q& key) const {
    Utils::ATreeCursor cursor = this->cursor();
    return search(cursor, key) ? &nodeAt(cursor)->value : nullptr;
  }

  // The value of key; a missing key is entered with a default value first
  // (*inserted tells). Null when out of memory.
  V* findOrInsert(const K& key, bool* inserted = nullptr) {
    if (inserted) *inserted = false;
    Utils::ATreeCursor cursor = this->cursor();
    if (search(cursor, key)) return &nodeAt(cursor)->value;
    Node* node = new (std::nothrow) Node{{0, cursor.pos_, nullptr, nullptr}, key, V()};
    if (!node) return nullptr;
    *cursor.insertAddr_ = node;
    if (cursor.pos_) cursor.rebalanceAfterInsert();
    ++m_count;
    if (inserted) *inserted = true;
    return &node->value;
  }

  template <class Q>
  bool remove(const Q& key) {
    Utils::ATreeCursor cursor = this->cursor();
    if (!search(cursor, key)) return false;
    delete static_cast<Node*>(cursor.remove());
    --m_count;
    return true;
  }

  void clear() {
    deleteSubtree(static_cast<Node*>(m_tree.root));
    m_tree.root = nullptr;
    m_count = 0;
  }

  // In key order.
  Node* first() const {
    Node* node = static_cast<Node*>(m_tree.root);
    while (node && node->head.left) node = static_cast<Node*>(node->head.left);
    return node;
  }
  static Node* next(Node* node) {
    if (node->head.right) {
      node = static_cast<Node*>(node->head.right);
      while (node->head.left) node = static_cast<Node*>(node->head.left);
      return node;
    }
    Node* parent = static_cast<Node*>(node->head.parent);
    while (parent && parent->head.right == node) {
      node = parent;
      parent = static_cast<Node*>(node->head.parent);
    }
    return parent;
  }

private:
  struct Root {
    void* root;
  };

  TreeMap(const TreeMap&) = delete;
  TreeMap& operator=(const TreeMap&) = delete;

  Utils::ATreeCursor cursor() const {
    static const Utils::ATreeOps ops = {0};
    Utils::ATreeCursor c(&ops, &Utils::g_aTreeNodeHeadOps, const_cast<Root*>(&m_tree));
    c.toRoot();
    return c;
  }

  static Node* nodeAt(const Utils::ATreeCursor& cursor) { return static_cast<Node*>(cursor.pos_); }

  // Found: the cursor stands on the key. Not found: on the parent to be,
  // with the empty link where the key belongs.
  template <class Q>
  static bool search(Utils::ATreeCursor& cursor, const Q& key) {
    while (cursor.pos_) {
      const int c = Order::compare(key, nodeAt(cursor)->key);
      if (c == 0) return true;
      cursor.insertAddr_ = c > 0 ? cursor.rightLink(cursor.pos_) : cursor.leftLink(cursor.pos_);
      if (!*cursor.insertAddr_) return false;
      cursor.pos_ = *cursor.insertAddr_;
    }
    return false;
  }

  static void deleteSubtree(Node* node) {
    while (node) {
      deleteSubtree(static_cast<Node*>(node->head.left));
      Node* right = static_cast<Node*>(node->head.right);
      delete node;
      node = right;
    }
  }

  Root m_tree;
  u32 m_count;
};

}  // namespace Zy
