/*
 * Gives the weight-balanced tree templates a fixed form for nodes linked by plain pointers.
 * Inserting, removing and walking hand their work to the templates through one traits type, while
 * counting and height read the nodes directly.
 */
#include "utils/wtree.h"

namespace Utils {
namespace {

struct PointerTraits {
  typedef WTreeNodeBase Node;
  typedef WTreeNodeBase* Link;
  static Node* get(const Link& l) { return l; }
  static void set(Link& l, Node* n) { l = n; }
  static Link& left(Node* n) { return n->left; }
  static Link& right(Node* n) { return n->right; }
  static u32& weight(Node* n) { return n->weight; }
  static const void* key(const Node* n) { return n + 1; }
};

}  // namespace

bool wbTreeInsert(WTreeNodeBase* node, WTreeNodeBase** link, WTreeCompare compare) {
  return WTreeAlgo::insert<PointerTraits>(node, link, compare);
}

// Searches from the root by node's key, as nodes hold no parent link; what is unlinked and
// answered is the node whose key compares equal, or null when none does.
WTreeNodeBase* wbTreeRemoveNode(WTreeNodeBase** link, WTreeNodeBase* node, WTreeCompare compare) {
  if (node == nullptr) return nullptr;
  return WTreeAlgo::removeKey<PointerTraits>(link, PointerTraits::key(node), compare);
}

WTreeNodeBase* wbTreeTakeBestFit(WTreeNodeBase** link, const WTreeNodeBase* keyNode,
                                 WTreeCompare compare) {
  return WTreeAlgo::takeBestFit<PointerTraits>(link, PointerTraits::key(keyNode), compare);
}

WTreeNodeBase* wbTreeFirst(WTreeNodeBase** link) {
  return WTreeAlgo::first<PointerTraits>(*link);
}

WTreeNodeBase* wbTreeNext(const WTreeNodeBase* node, WTreeNodeBase* root, WTreeCompare compare) {
  return WTreeAlgo::next<PointerTraits>(PointerTraits::key(node), root, compare);
}

// Weight is one above the node count, so a tree of three nodes weighs 4 and answers 3.
u32 wbTreeCount(const WTreeNodeBase* node) {
  return node ? node->weight - 1 : 0;
}

u32 wbTreeHeight(const WTreeNodeBase* node) {
  if (node == nullptr) return 0;
  const u32 l = wbTreeHeight(node->left);
  const u32 r = wbTreeHeight(node->right);
  return 1 + (l > r ? l : r);
}

}  // namespace Utils
