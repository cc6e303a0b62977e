/*
 * Balanced (AVL) tree operations on untyped nodes whose links are reached through offset tables,
 * and a map from u32 keys to uintptr_t values built on them. A cursor carries the shared state:
 * pos_, the current node, and insertAddr_, the address of a link, either the root pointer or a
 * child field. An insertion runs toRoot, find, insert, then rebalanceAfterInsert, each starting
 * from the pair the previous one left. A removal needs only pos_; it rebalances on its own and
 * hands the node back without freeing it. A node's balance is right height minus left height, kept
 * within -1 to 1 between operations.
 */
#include "utils/atree.h"

#include <cstdio>
#include <new>

namespace Utils {

const ATreeNodeOps g_aTreeNodeHeadOps = {
    offsetof(ATreeNode, parent),
    offsetof(ATreeNode, left),
    offsetof(ATreeNode, right),
};

// A macro so that __LINE__ names the failing check, and an expression so that the caller can bail
// out on its result.
#define ATREE_CHECK(cond, text) check((cond), (text), __LINE__)

bool ATreeCursor::check(bool cond, const char* text, unsigned line) {
  // A failed check means a corrupted tree or a misused cursor; the
  // operation reports it and gives up without touching the tree further.
  if (!cond) std::printf("%s:%u: failed assertion `%s'\n", "atree", line, text);
  return cond;
}

// Yields the address of the root pointer, not the root, so that rotations and removals can rewrite
// it like any child link.
void** ATreeCursor::rootLink() const {
  if (!ATREE_CHECK(ops_ != nullptr, "ops_")) return nullptr;
  return reinterpret_cast<void**>(static_cast<char*>(tree_) + ops_->rootOffset);
}

void ATreeCursor::toRoot() {
  insertAddr_ = rootLink();
  pos_ = insertAddr_ ? *insertAddr_ : nullptr;
}

// Leaves pos_ where it is and only aims insertAddr_ at the link holding it; callers move pos_
// afterwards. Answers -1 for a left child, 1 for a right child, 0 at the root.
s32 ATreeCursor::toParent(void*** sibling) {
  if (sibling) *sibling = nullptr;
  if (!ATREE_CHECK(pos_ != nullptr, "pos_")) return 0;
  void* parent = parentOf(pos_);
  if (!parent) {
    insertAddr_ = rootLink();
    return 0;
  }
  if (leftOf(parent) == pos_) {
    insertAddr_ = leftLink(parent);
    if (sibling) *sibling = rightLink(parent);
    return -1;
  }
  insertAddr_ = rightLink(parent);
  if (sibling) *sibling = leftLink(parent);
  return 1;
}

// In-order step: the nearest node down the wanted side, else the first ancestor reached from its
// other side. pos_ becomes null past either end, and insertAddr_ is not updated.
void ATreeCursor::step(bool forward) {
  if (!pos_) return;
  void* down = forward ? rightOf(pos_) : leftOf(pos_);
  if (down) {
    while (void* next = forward ? leftOf(down) : rightOf(down)) down = next;
    pos_ = down;
    return;
  }
  void* node = pos_;
  void* parent = parentOf(node);
  while (parent && (forward ? rightOf(parent) : leftOf(parent)) == node) {
    node = parent;
    parent = parentOf(node);
  }
  pos_ = parent;
}

// Expects insertAddr_ to be the child link of pos_ whose subtree just grew by one level. True
// means that pos_'s subtree grew too, so its parent must be adjusted next.
bool ATreeCursor::balanceAfterInsert() {
  if (!pos_ || !insertAddr_) return false;
  s32& balance = balanceOf(pos_);
  const s32 before = balance;
  if (insertAddr_ == rightLink(pos_)) {
    if (++balance == 2) fixRightHeavy();
  } else if (insertAddr_ == leftLink(pos_)) {
    if (--balance == -2) fixLeftHeavy();
  } else {
    return false;
  }
  // From 0 the node now leans and is one level taller; from -1 or 1 it was evened out or rotated
  // back to its old height.
  return before == 0;
}

void ATreeCursor::rebalanceAfterInsert() {
  while (balanceAfterInsert()) {
    if (!parentOf(pos_)) break;
    void* parent = parentOf(pos_);
    toParent();
    pos_ = parent;
  }
}

// Turns the subtree hanging from *insertAddr_, with pos_ as that subtree's parent (null at the
// root). Balances are untouched, so callers set them themselves.
void ATreeCursor::rotate(bool left) {
  if (!ATREE_CHECK(insertAddr_ && *insertAddr_, "insertAddr_ && *insertAddr_")) return;
  void* node = *insertAddr_;
  void* child = left ? rightOf(node) : leftOf(node);
  if (left) {
    if (!ATREE_CHECK(child != nullptr, "rChild")) return;
  } else {
    if (!ATREE_CHECK(child != nullptr, "lChild")) return;
  }
  void** childInner = left ? leftLink(child) : rightLink(child);
  void* inner = *childInner;
  *(left ? rightLink(node) : leftLink(node)) = inner;
  if (inner) *parentLink(inner) = node;
  *childInner = node;
  *parentLink(node) = child;
  *insertAddr_ = child;
  *parentLink(child) = pos_;
}

void ATreeCursor::rotateLeft() { rotate(true); }
void ATreeCursor::rotateRight() { rotate(false); }

// Inserting 10, 30, 20 brings 10 to balance 2 with 30 at -1: rotateRight lifts 20 over 30, then
// rotateLeft lifts 20 over 10, and all three end at 0.
void ATreeCursor::fixRightHeavy() {
  if (!ATREE_CHECK(pos_ != nullptr, "pos_")) return;
  if (!ATREE_CHECK(insertAddr_ && *insertAddr_, "insertAddr_ && *insertAddr_")) return;
  void* right = *insertAddr_;
  if (balanceOf(right) == 1) {
    balanceOf(pos_) = 0;
    balanceOf(right) = 0;
  } else {
    void* inner = leftOf(right);
    if (!ATREE_CHECK(inner != nullptr, "leftNode")) return;
    const s32 b = balanceOf(inner);
    // The inner node's two subtrees are shared out between pos_ and right; whichever receives the
    // shorter one leans away from it.
    balanceOf(pos_) = b > 0 ? -1 : 0;
    balanceOf(right) = b < 0 ? 1 : 0;
    balanceOf(inner) = 0;
    rotateRight();
  }
  // The second rotation turns pos_ itself, so the cursor must first move up to the link holding
  // it.
  void* parent = parentOf(pos_);
  toParent();
  pos_ = parent;
  rotateLeft();
}

void ATreeCursor::fixLeftHeavy() {
  if (!ATREE_CHECK(pos_ != nullptr, "pos_")) return;
  if (!ATREE_CHECK(insertAddr_ && *insertAddr_, "insertAddr_ && *insertAddr_")) return;
  void* left = *insertAddr_;
  if (balanceOf(left) == -1) {
    balanceOf(pos_) = 0;
    balanceOf(left) = 0;
  } else {
    void* inner = rightOf(left);
    if (!ATREE_CHECK(inner != nullptr, "rightNode")) return;
    const s32 b = balanceOf(inner);
    balanceOf(pos_) = b < 0 ? 1 : 0;
    balanceOf(left) = b > 0 ? -1 : 0;
    balanceOf(inner) = 0;
    rotateLeft();
  }
  void* parent = parentOf(pos_);
  toParent();
  pos_ = parent;
  rotateRight();
}

// Needs both children. Relinks nodes instead of copying contents, so pointers into other nodes
// stay valid; node ends with at most a left child.
void ATreeCursor::swapWithPredecessor() {
  void* node = pos_;
  void* pred = leftOf(node);
  while (rightOf(pred)) pred = rightOf(pred);

  void* nodeParent = parentOf(node);
  void* nodeLeft = leftOf(node);
  void* nodeRight = rightOf(node);
  void* predParent = parentOf(pred);
  void* predLeft = leftOf(pred);

  toParent();  // insertAddr_ = the link holding node
  *insertAddr_ = pred;
  *parentLink(pred) = nodeParent;
  *rightLink(pred) = nodeRight;
  *parentLink(nodeRight) = pred;
  // Balance belongs to the place in the tree, not to the node, so the two are exchanged.
  const s32 b = balanceOf(pred);
  balanceOf(pred) = balanceOf(node);
  balanceOf(node) = b;
  // When pred is node's own left child, copying nodeLeft across would make pred its own child.
  if (nodeLeft == pred) {
    *leftLink(pred) = node;
    *parentLink(node) = pred;
  } else {
    *leftLink(pred) = nodeLeft;
    *parentLink(nodeLeft) = pred;
    *rightLink(predParent) = node;
    *parentLink(node) = predParent;
  }
  *leftLink(node) = predLeft;
  if (predLeft) *parentLink(predLeft) = node;
  *rightLink(node) = nullptr;
}

void* ATreeCursor::remove() {
  if (!ATREE_CHECK(pos_ != nullptr, "pos_")) return nullptr;
  if (leftOf(pos_) && rightOf(pos_)) swapWithPredecessor();
  return removeOneChild();
}

void* ATreeCursor::removeOneChild() {
  void* node = pos_;
  void** sibling = nullptr;
  // Taken before unlinking, since toParent finds the side by comparing the parent's link with
  // pos_.
  const s32 side = toParent(&sibling);
  if (!ATREE_CHECK(insertAddr_ != nullptr, "node")) return nullptr;
  void* child = leftOf(node) ? leftOf(node) : rightOf(node);
  void* parent = parentOf(node);
  *insertAddr_ = child;
  if (child) *parentLink(child) = parent;
  *leftLink(node) = nullptr;
  *rightLink(node) = nullptr;
  *parentLink(node) = nullptr;
  balanceOf(node) = 0;
  pos_ = parent;
  if (parent) rebalanceAfterRemove(-side);
  return node;
}

// d > 0: pos_'s left side got shorter; d < 0: its right side.
void ATreeCursor::rebalanceAfterRemove(s32 d) {
  while (pos_) {
    const s32 b = balanceOf(pos_);
    // An even node merely starts to lean; its height is unchanged, so nothing above is affected.
    if (b == 0) {
      balanceOf(pos_) = d;
      return;
    }
    void* node = pos_;
    void* parent = parentOf(node);
    // The taller side shrank: the node is even but one level shorter, so the climb goes on.
    if ((b > 0 && d < 0) || (b < 0 && d > 0)) {
      balanceOf(node) = 0;
      d = -toParent();
      pos_ = parent;
      continue;
    }
    // Tilted away from the shrunken side: rotate toward it.
    const bool leftShrank = d > 0;
    void* heavy = leftShrank ? rightOf(node) : leftOf(node);
    if (!ATREE_CHECK(heavy != nullptr, "sibNode")) return;
    const s32 hb = balanceOf(heavy);
    // Read before rotating, while node still hangs directly from parent.
    const s32 side = toParent();  // insertAddr_ = the link holding node
    void** nodeLink = insertAddr_;
    // With an even sibling the rotation keeps the subtree's height, so the climb ends; node
    // rightly keeps its balance.
    if (hb == 0) {
      balanceOf(heavy) = leftShrank ? -1 : 1;
      pos_ = parent;
      rotate(leftShrank);
      return;
    }
    // Removing 10 from 20 with children 10 and 30, where 30 has right child 40, gives b = hb = 1:
    // one left rotation puts 30 on top, both at 0.
    if (hb == b) {
      balanceOf(node) = 0;
      balanceOf(heavy) = 0;
      pos_ = parent;
      rotate(leftShrank);
    } else {
      void* inner = leftShrank ? leftOf(heavy) : rightOf(heavy);
      if (!ATREE_CHECK(inner != nullptr, leftShrank ? "leftNode" : "rightNode")) return;
      const s32 ib = balanceOf(inner);
      if (leftShrank) {
        balanceOf(node) = ib > 0 ? -1 : 0;
        balanceOf(heavy) = ib < 0 ? 1 : 0;
      } else {
        balanceOf(node) = ib < 0 ? 1 : 0;
        balanceOf(heavy) = ib > 0 ? -1 : 0;
      }
      balanceOf(inner) = 0;
      insertAddr_ = leftShrank ? rightLink(node) : leftLink(node);
      pos_ = node;
      rotate(!leftShrank);
      insertAddr_ = nodeLink;
      pos_ = parent;
      rotate(leftShrank);
    }
    // Both of these rotations leave the subtree one level shorter, so the parent sees its own side
    // shrink; at the root pos_ is null and the loop ends.
    d = -side;
  }
}

}  // namespace Utils

const Utils::ATreeOps IntKeyTree::treeOps = {offsetof(IntKeyTree, root_)};

// Searches from pos_, so call toRoot first. On a miss, pos_ is the would-be parent and insertAddr_
// the empty link; on a hit, the link is occupied and insert refuses the duplicate.
bool IntKeyTree::find(Utils::ATreeCursor& cursor, const u32* key) {
  while (cursor.pos_) {
    const IntKeyTreeNode* node = static_cast<const IntKeyTreeNode*>(cursor.pos_);
    if (node->key == *key) return true;
    cursor.insertAddr_ = node->key < *key ? cursor.rightLink(cursor.pos_) : cursor.leftLink(cursor.pos_);
    if (!*cursor.insertAddr_) return false;
    cursor.pos_ = *cursor.insertAddr_;
  }
  return false;
}

// Links a leaf but leaves the cursor on its parent and does not rebalance. False, with the tree
// unchanged, on an occupied link or lack of memory.
bool IntKeyTree::insert(Utils::ATreeCursor& cursor, const u32* key, const uintptr_t* value) {
  // Only an empty link takes a node: anything else would lose a subtree.
  if (!cursor.insertAddr_ || *cursor.insertAddr_) return false;
  IntKeyTreeNode* node = new (std::nothrow) IntKeyTreeNode;
  if (!node) return false;
  node->head.balance_ = 0;
  node->head.parent = cursor.pos_;
  node->head.left = nullptr;
  node->head.right = nullptr;
  node->key = *key;
  node->value = *value;
  *cursor.insertAddr_ = node;
  return true;
}

// Points into the node itself, so it holds until that node is deleted; rotations do not move it.
uintptr_t* IntKeyTree::valueOf(const Utils::ATreeCursor& cursor) {
  return cursor.pos_ ? &static_cast<IntKeyTreeNode*>(cursor.pos_)->value : nullptr;
}

// Children go first because their links are read from node. Bit 0 of flags decides whether node
// itself is deleted; descendants always are.
void IntKeyTree::deleteSubtree(IntKeyTreeNode* node, u32 flags) {
  if (!node) return;
  deleteSubtree(static_cast<IntKeyTreeNode*>(node->head.left), 1);
  deleteSubtree(static_cast<IntKeyTreeNode*>(node->head.right), 1);
  if (flags & 1) delete node;
}
