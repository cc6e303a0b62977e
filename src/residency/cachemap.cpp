/*
 * Implements the tree behind the typed record maps. Lookups walk down from m_root by record
 * address, while ATreeCursor does the linking, balancing and stepping. A node stays at its address
 * until it is removed, since setting a known key only replaces its value.
 */
#include "residency/cachemap.h"

#include <cstddef>
#include <new>

// The offset of m_root lets the generic cursor code read and replace the root inside this class.
const Utils::ATreeOps CacheRecordMapBase::kOps = {offsetof(CacheRecordMapBase, m_root)};

namespace {

uintptr_t keyOf(const ZytOIDRefBase& ref) { return (uintptr_t)ref.record(); }

}  // namespace

CacheRecordMapBase::Node* CacheRecordMapBase::findNode(const ZytOIDRefBase& key) const {
  const uintptr_t k = keyOf(key);
  Node* n = static_cast<Node*>(m_root);
  while (n && keyOf(n->key) != k) n = static_cast<Node*>(k < keyOf(n->key) ? n->head.left : n->head.right);
  return n;
}

bool CacheRecordMapBase::set(const ZytOIDRefBase& key, void* value) {
  if (Node* found = findNode(key)) {
    found->value = value;
    return true;
  }
  Node* node = new (std::nothrow) Node();
  if (!node) return false;
  node->key.assign(key);
  node->value = value;
  const uintptr_t k = keyOf(key);
  Utils::ATreeCursor cursor(&kOps, &Utils::g_aTreeNodeHeadOps, this);
  cursor.toRoot();
  // Ends with pos_ at the new node's parent and insertAddr_ at the empty child link. For an empty
  // tree the loop is skipped, and insertAddr_ must be the root link left by toRoot.
  while (cursor.pos_) {
    Node* n = static_cast<Node*>(cursor.pos_);
    cursor.insertAddr_ = k < keyOf(n->key) ? cursor.leftLink(n) : cursor.rightLink(n);
    if (!*cursor.insertAddr_) break;
    cursor.pos_ = *cursor.insertAddr_;
  }
  node->head.balance_ = 0;
  node->head.parent = cursor.pos_;
  node->head.left = nullptr;
  node->head.right = nullptr;
  *cursor.insertAddr_ = node;
  if (cursor.pos_) cursor.rebalanceAfterInsert();
  ++m_count;
  return true;
}

void CacheRecordMapBase::removeNode(Node* node) {
  if (!node) return;
  Utils::ATreeCursor cursor(&kOps, &Utils::g_aTreeNodeHeadOps, this);
  cursor.pos_ = node;
  // The cursor reads the node's links, so the delete has to follow.
  cursor.remove();
  delete node;
  --m_count;
}

CacheRecordMapBase::Node* CacheRecordMapBase::first() const {
  Node* n = static_cast<Node*>(m_root);
  while (n && n->head.left) n = static_cast<Node*>(n->head.left);
  return n;
}

CacheRecordMapBase::Node* CacheRecordMapBase::next(Node* node) const {
  Utils::ATreeCursor cursor(&kOps, &Utils::g_aTreeNodeHeadOps, const_cast<CacheRecordMapBase*>(this));
  cursor.pos_ = node;
  cursor.step(true);
  return static_cast<Node*>(cursor.pos_);
}

CacheRecordMapBase::Node* CacheRecordMapBase::findValue(const void* value) const {
  for (Node* n = first(); n; n = next(n))
    if (n->value == value) return n;
  return nullptr;
}

void CacheRecordMapBase::deleteTree(Node* node) {
  if (!node) return;
  deleteTree(static_cast<Node*>(node->head.left));
  deleteTree(static_cast<Node*>(node->head.right));
  delete node;
}

void CacheRecordMapBase::clear() {
  deleteTree(static_cast<Node*>(m_root));
  // Resetting the root lets the destructor run clear again after an explicit one.
  m_root = nullptr;
  m_count = 0;
}
