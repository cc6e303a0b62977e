// Intrusive AVL trees: a cursor that walks, extends and rebalances any tree
// whose link positions are given by two constant descriptors.
#pragma once

#include <cstddef>

#include "utils/types.h"

namespace Utils {

// Where the root link lies in the tree's owning object.
struct ATreeOps {
  size_t rootOffset;
};

// Where the links lie in a node; the node starts with its s32 balance_
// (height of the right subtree minus height of the left).
struct ATreeNodeOps {
  size_t parentOffset;
  size_t leftOffset;
  size_t rightOffset;
};

// The usual head of a node: {balance_, parent, left, right}, then the key
// and value of the map.
struct ATreeNode {
  s32 balance_;
  void* parent;
  void* left;
  void* right;
};

// Descriptor for nodes that start with an ATreeNode.
extern const ATreeNodeOps g_aTreeNodeHeadOps;

class ATreeCursor {
public:
  ATreeCursor(const ATreeOps* ops, const ATreeNodeOps* nodeOps, void* tree)
      : ops_(ops), nodeOps_(nodeOps), tree_(tree), pos_(nullptr), insertAddr_(nullptr) {}

  // insertAddr_ = the root link, pos_ = the root.
  void toRoot();
  // insertAddr_ = the link holding pos_; answers -1 for a left child, +1 for
  // a right child, 0 at the root; sibling receives the parent's other link.
  s32 toParent(void*** sibling = nullptr);
  // In-order successor (forward) or predecessor; null past the end.
  void step(bool forward);
  // After a subtree under pos_ (on insertAddr_'s side) grew: answers whether
  // pos_'s subtree grew taller.
  bool balanceAfterInsert();
  void fixRightHeavy();
  void fixLeftHeavy();
  // Rotate the subtree held by *insertAddr_; the new subtree root's parent
  // becomes pos_.
  void rotateLeft();
  void rotateRight();
  // Unlinks pos_ and rebalances; answers the removed node (null without a
  // position). The position afterwards is undefined: search again.
  void* remove();

  // Runs the insertion protocol's rebalancing after a new node was stored
  // into *insertAddr_ under pos_.
  void rebalanceAfterInsert();

  // Link access through the node descriptor.
  void** parentLink(void* node) const { return link(node, nodeOps_->parentOffset); }
  void** leftLink(void* node) const { return link(node, nodeOps_->leftOffset); }
  void** rightLink(void* node) const { return link(node, nodeOps_->rightOffset); }
  void* parentOf(void* node) const { return *parentLink(node); }
  void* leftOf(void* node) const { return *leftLink(node); }
  void* rightOf(void* node) const { return *rightLink(node); }
  static s32& balanceOf(void* node) { return *static_cast<s32*>(node); }
  void** rootLink() const;

  const ATreeOps* ops_;
  const ATreeNodeOps* nodeOps_;
  void* tree_;
  void* pos_;
  void** insertAddr_;

private:
  static void** link(void* node, size_t offset) {
    return reinterpret_cast<void**>(static_cast<char*>(node) + offset);
  }
  // Prints the failed condition; answers cond.
  static bool check(bool cond, const char* text, unsigned line);
  void rotate(bool left);
  void* removeOneChild();
  void rebalanceAfterRemove(s32 d);
  void swapWithPredecessor();
};

}  // namespace Utils

// Node of a map from a 32-bit key to a word (pointer-sized, as the word may
// hold a pointer).
struct IntKeyTreeNode {
  Utils::ATreeNode head;
  u32 key;
  uintptr_t value;
};

// A tree of IntKeyTreeNode; the owner embeds it (or its root link).
struct IntKeyTree {
  IntKeyTreeNode* root_ = nullptr;

  static const Utils::ATreeOps treeOps;  // root_ of this struct
  static const Utils::ATreeNodeOps& nodeOps() { return Utils::g_aTreeNodeHeadOps; }

  // Key search from a cursor at the root. Not found: pos_ is the parent to
  // be and insertAddr_ the empty link where the key belongs.
  static bool find(Utils::ATreeCursor& cursor, const u32* key);
  // After a failed find: links a new node into the cursor's insertion link.
  // False when there is no empty link or no memory. The caller rebalances.
  static bool insert(Utils::ATreeCursor& cursor, const u32* key, const uintptr_t* value);
  // The value word of the cursor's node (null without a position).
  static uintptr_t* valueOf(const Utils::ATreeCursor& cursor);
  // Deletes the node's subtrees, then the node itself when flags bit 0 is set.
  static void deleteSubtree(IntKeyTreeNode* node, u32 flags);
};
