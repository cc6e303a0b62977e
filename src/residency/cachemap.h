// The cache manager's maps from a world object to what it caches for it:
// AVL trees keyed by the object's stored-object record, compared as an
// unsigned number. Each node keeps a reference to the record it is keyed
// by; the values are not owned.
#pragma once

#include "kernel/store/oidref.h"
#include "utils/atree.h"
#include "utils/types.h"

class CacheRecordMapBase {
public:
  struct Node {
    Utils::ATreeNode head;
    ZytOIDRef<> key;
    void* value;
  };

  CacheRecordMapBase() : m_root(nullptr), m_count(0) {}
  ~CacheRecordMapBase() { clear(); }

  Node* findNode(const ZytOIDRefBase& key) const;
  // Sets the key's value, adding a node when the key is new; false without
  // memory (nothing changed).
  bool set(const ZytOIDRefBase& key, void* value);
  void removeNode(Node* node);
  // In key order; null past the end.
  Node* first() const;
  Node* next(Node* node) const;
  // The first node (in key order) that holds the value, or null.
  Node* findValue(const void* value) const;
  u32 count() const { return m_count; }
  // Drops every node; the values stay the caller's.
  void clear();

private:
  CacheRecordMapBase(const CacheRecordMapBase&) = delete;
  CacheRecordMapBase& operator=(const CacheRecordMapBase&) = delete;

  static const Utils::ATreeOps kOps;
  static void deleteTree(Node* node);

  void* m_root;
  u32 m_count;
};

template <typename V>
class CacheRecordMap : public CacheRecordMapBase {
public:
  V* find(const ZytOIDRefBase& key) const {
    const Node* n = findNode(key);
    return n ? static_cast<V*>(n->value) : nullptr;
  }
  static V* valueOf(const Node* node) { return static_cast<V*>(node->value); }
};
