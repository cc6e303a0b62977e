/*
 * Drives a height-balanced binary search tree through a cursor and checks its shape after inserts,
 * removes and walks. The cursor holds a position (pos_) and the address of the link that was
 * followed to it or found empty (insertAddr_). An insert therefore runs in a fixed order: go to
 * the root, search, hang the node on the empty link, rebalance. Two recursive checkers recompute
 * heights from scratch and compare them with the stored balance factors and parent links. A second
 * node type with another field layout goes through the same cursor, steered by offset descriptors.
 */
#include "utils/atree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

using Utils::ATreeCursor;

namespace {

// An IntKeyTree map driven through the insertion protocol every map uses.
class IntMap {
public:
  // Flag 1 frees the top node along with its subtrees. The root may be null here, as it is after
  // the last key was removed.
  ~IntMap() { IntKeyTree::deleteSubtree(m_tree.root_, 1); }

  ATreeCursor cursor() { return ATreeCursor(&IntKeyTree::treeOps, &IntKeyTree::nodeOps(), &m_tree); }

  // A failed find leaves the cursor on the empty link where the key belongs, and insert hangs the
  // new node there. The rebalance must follow with the same cursor, since it starts from that
  // place. A key already present returns early and keeps its old value.
  bool insert(u32 key, uintptr_t value) {
    ATreeCursor c = cursor();
    c.toRoot();
    if (IntKeyTree::find(c, &key)) return false;
    EXPECT_TRUE(IntKeyTree::insert(c, &key, &value));
    c.rebalanceAfterInsert();
    return true;
  }

  bool remove(u32 key) {
    ATreeCursor c = cursor();
    c.toRoot();
    if (!IntKeyTree::find(c, &key)) return false;
    // The cursor unlinks the node and rebalances but does not free it. The caller owns the untyped
    // pointer and has to cast it back to the node type before deleting it.
    void* node = c.remove();
    EXPECT_NE(node, nullptr);
    delete static_cast<IntKeyTreeNode*>(node);
    return true;
  }

  // The answer points into the node itself, so it dies with the node when the key is removed.
  const uintptr_t* find(u32 key) {
    ATreeCursor c = cursor();
    c.toRoot();
    return IntKeyTree::find(c, &key) ? IntKeyTree::valueOf(c) : nullptr;
  }

  IntKeyTreeNode* root() const { return m_tree.root_; }
  IntKeyTree& tree() { return m_tree; }

  std::vector<u32> keysByStepping(bool forward) {
    std::vector<u32> keys;
    ATreeCursor c = cursor();
    c.toRoot();
    // An empty tree leaves no position, and the descent below needs a node to read links from.
    if (!c.pos_) return keys;
    while (void* next = forward ? c.leftOf(c.pos_) : c.rightOf(c.pos_)) c.pos_ = next;
    // The descent ended at the smallest key for a forward walk, or the largest for a backward one.
    // Stepping past the other end makes pos_ null, which ends the loop.
    for (; c.pos_; c.step(forward)) keys.push_back(static_cast<IntKeyTreeNode*>(c.pos_)->key);
    return keys;
  }

private:
  IntKeyTree m_tree;
};

IntKeyTreeNode* leftOf(const IntKeyTreeNode* n) { return static_cast<IntKeyTreeNode*>(n->head.left); }
IntKeyTreeNode* rightOf(const IntKeyTreeNode* n) { return static_cast<IntKeyTreeNode*>(n->head.right); }

// Checks balance factors, parent links and key order; answers the height.
int checkSubtree(const IntKeyTreeNode* n, const void* parent, std::vector<u32>& keys) {
  // An empty subtree has height 0, so a leaf comes out with height 1 and balance 0.
  if (!n) return 0;
  EXPECT_EQ(n->head.parent, parent) << "parent link of " << n->key;
  const int hl = checkSubtree(leftOf(n), n, keys);
  // Pushing between the two recursive calls collects the keys in order, which lets checkTree test
  // the ordering on a flat list.
  keys.push_back(n->key);
  const int hr = checkSubtree(rightOf(n), n, keys);
  // The balance is right height minus left height: a node with just a left leaf must store -1.
  EXPECT_EQ(n->head.balance_, hr - hl) << "balance of " << n->key;
  EXPECT_LE(std::abs(hr - hl), 1) << "height difference at " << n->key;
  return 1 + std::max(hl, hr);
}

std::vector<u32> checkTree(const IntKeyTreeNode* root) {
  std::vector<u32> keys;
  checkSubtree(root, nullptr, keys);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // is_sorted accepts equal neighbours, so duplicates need this separate check.
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
  return keys;
}

}  // namespace

TEST(ATree, AscendingKeysGiveAPerfectTree) {
  IntMap map;
  for (u32 k = 1; k <= 7; ++k) ASSERT_TRUE(map.insert(k, k * 10));
  EXPECT_EQ(checkTree(map.root()), (std::vector<u32>{1, 2, 3, 4, 5, 6, 7}));
  // Each new key lands at the far right and forces left rotations. Keys 1 to 3 put 2 at the root,
  // 5 lifts 4 above 3, and 6 then brings 4 to the root.
  EXPECT_EQ(map.root()->key, 4u);
  std::vector<const IntKeyTreeNode*> nodes = {map.root()};
  // The vector grows while it is walked, level by level. The loop uses an index because push_back
  // may invalidate iterators.
  for (size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(nodes[i]->head.balance_, 0);
    if (leftOf(nodes[i])) nodes.push_back(leftOf(nodes[i]));
    if (rightOf(nodes[i])) nodes.push_back(rightOf(nodes[i]));
  }
  EXPECT_EQ(nodes.size(), 7u);
}

TEST(ATree, DoubleRotationsOnInsert) {
  // In both orders the last key falls between the other two. For 3, 1, 2 a single right rotation
  // would put 1 on top with 3 and 2 still in a chain, so two rotations are needed to raise 2.
  const std::vector<u32> orders[] = {{3, 1, 2}, {1, 3, 2}};
  for (const auto& order : orders) {
    IntMap map;
    for (u32 k : order) map.insert(k, k);
    checkTree(map.root());
    EXPECT_EQ(map.root()->key, 2u);
  }
}

TEST(ATree, FindInsertAndValues) {
  IntMap map;
  ATreeCursor c = map.cursor();
  c.toRoot();
  // The top bit is set, so a signed comparison would take this key as negative and sort it before
  // 1.
  const u32 key = 0x80000002u;
  EXPECT_FALSE(IntKeyTree::find(c, &key));
  EXPECT_EQ(c.pos_, nullptr);
  // In an empty tree the open link is the root pointer itself, so the first insert needs no
  // special case.
  EXPECT_EQ(c.insertAddr_, reinterpret_cast<void**>(&map.tree().root_));

  ASSERT_TRUE(map.insert(0x80000002u, 42));
  ASSERT_TRUE(map.insert(1, 7));
  EXPECT_FALSE(map.insert(1, 8));  // the first value stays
  ASSERT_NE(map.find(1), nullptr);
  EXPECT_EQ(*map.find(1), 7u);
  EXPECT_EQ(*map.find(0x80000002u), 42u);  // keys compare unsigned
  ASSERT_EQ(map.root()->key, 0x80000002u);
  ASSERT_NE(leftOf(map.root()), nullptr);
  EXPECT_EQ(leftOf(map.root())->key, 1u);
  EXPECT_EQ(map.find(5), nullptr);

  // A cursor standing on a node has no empty link: nothing is inserted.
  c.toRoot();
  const u32 one = 1;
  const uintptr_t value = 9;
  ASSERT_TRUE(IntKeyTree::find(c, &one));
  EXPECT_FALSE(IntKeyTree::insert(c, &one, &value));
  EXPECT_EQ(IntKeyTree::valueOf(c), &leftOf(map.root())->value);
  checkTree(map.root());
  // This cursor was never sent to the root, so it has no position although the tree holds nodes.
  ATreeCursor empty = map.cursor();
  EXPECT_EQ(IntKeyTree::valueOf(empty), nullptr);
}

TEST(ATree, RemovingTheRootOfThreeNodesPromotesThePredecessor) {
  IntMap map;
  for (u32 k : {2u, 1u, 3u}) map.insert(k, k);
  ASSERT_TRUE(map.remove(2));
  // The left neighbour in key order, 1, takes the root's place and keeps 3 as its right child.
  EXPECT_EQ(map.root()->key, 1u);
  EXPECT_EQ(checkTree(map.root()), (std::vector<u32>{1, 3}));
  EXPECT_FALSE(map.remove(2));
}

TEST(ATree, StepWalksInOrderAndStopsAtTheEnds) {
  IntMap map;
  std::vector<u32> keys;
  for (u32 k = 0; k < 50; ++k) {
    // 101 is prime, so the 50 products leave distinct remainders: 0, 37, 74, 10 and so on. No
    // insert is refused, and keys matches the tree without a check.
    const u32 key = (k * 37u) % 101u;
    map.insert(key, k);
    keys.push_back(key);
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(map.keysByStepping(true), keys);
  std::reverse(keys.begin(), keys.end());
  EXPECT_EQ(map.keysByStepping(false), keys);

  IntMap one;
  one.insert(5, 5);
  ATreeCursor c = one.cursor();
  c.toRoot();
  c.step(true);
  EXPECT_EQ(c.pos_, nullptr);
  c.toRoot();
  c.step(false);
  EXPECT_EQ(c.pos_, nullptr);
}

TEST(ATree, RandomInsertsAndRemovesMatchStdMap) {
  // The fixed seed makes a failing step repeatable.
  std::mt19937 rng(7);
  IntMap map;
  std::map<u32, uintptr_t> model;
  for (int step = 0; step < 3000; ++step) {
    const u32 key = rng() % 300;
    // About two steps in three insert. With 300 possible keys, refused inserts and removes of
    // absent keys both come up.
    if (rng() % 3 != 0) {
      const bool added = map.insert(key, step);
      ASSERT_EQ(added, model.count(key) == 0);
      // A refused insert keeps the older value in the tree, so the model must not be overwritten
      // either.
      if (added) model[key] = step;
    } else {
      ASSERT_EQ(map.remove(key), model.erase(key) == 1);
    }
    const std::vector<u32> keys = checkTree(map.root());
    ASSERT_EQ(keys.size(), model.size());
    if (step % 50 == 0) {
      for (const auto& kv : model) {
        const uintptr_t* value = map.find(kv.first);
        ASSERT_NE(value, nullptr);
        ASSERT_EQ(*value, kv.second);
      }
    }
    // checkTree reports through EXPECT, which does not stop the test. Without this return one
    // broken link would be reported again at each later step.
    if (HasFailure()) return;
  }
}

TEST(ATree, RemovingEveryKeyLeavesAnEmptyTree) {
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    IntMap map;
    std::vector<u32> keys;
    for (u32 k = 0; k < 64; ++k) keys.push_back(k * 3);
    std::shuffle(keys.begin(), keys.end(), rng);
    for (u32 k : keys) map.insert(k, k);
    // The second shuffle makes the removal order independent of the insertion order.
    std::shuffle(keys.begin(), keys.end(), rng);
    for (u32 k : keys) {
      ASSERT_TRUE(map.remove(k));
      checkTree(map.root());
    }
    EXPECT_EQ(map.root(), nullptr);
  }
}

TEST(ATree, DeleteSubtreeKeepsTheNodeWithoutFlag) {
  IntMap map;
  for (u32 k = 1; k <= 5; ++k) map.insert(k, k);
  IntKeyTreeNode* root = map.root();
  IntKeyTree::deleteSubtree(root, 0);  // the subtrees go, the root stays
  // Inserting 3, 4, 5 rotated 4 above 3 and 5, which left 2 at the root.
  EXPECT_EQ(root->key, 2u);
  // The children are freed, and the map's destructor will start from this root again. Both links
  // must be null or it would follow them into freed memory.
  root->head.left = nullptr;
  root->head.right = nullptr;
  IntKeyTree::deleteSubtree(nullptr, 1);
}

namespace {

// A node type with its own link layout and a 64-bit key, walked through the
// generic cursor by its descriptors.
struct WideNode {
  // The descriptor below gives offsets for the three links and none for the balance, so moving
  // this field is not something the descriptor can express.
  s32 balance_;
  u64 key;
  void* right;
  void* parent;
  void* left;
};

// The integer in front gives root a non-zero offset. A write that ignored the offset would damage
// other, which the test reads back at the end.
struct WideOwner {
  int other;
  void* root;
};

const Utils::ATreeNodeOps kWideNodeOps = {offsetof(WideNode, parent), offsetof(WideNode, left),
                                          offsetof(WideNode, right)};
const Utils::ATreeOps kWideTreeOps = {offsetof(WideOwner, root)};

// Keeps the same bargain as IntKeyTree::find: true with the cursor on the node, or false with pos_
// on the future parent and insertAddr_ on its empty link. In an empty tree the loop is skipped and
// toRoot has already set insertAddr_.
bool findWide(ATreeCursor& c, u64 key) {
  c.toRoot();
  while (c.pos_) {
    const WideNode* n = static_cast<WideNode*>(c.pos_);
    if (n->key == key) return true;
    c.insertAddr_ = n->key < key ? c.rightLink(c.pos_) : c.leftLink(c.pos_);
    if (!*c.insertAddr_) return false;
    c.pos_ = *c.insertAddr_;
  }
  return false;
}

int checkWide(const WideNode* n, const void* parent, std::vector<u64>& keys) {
  if (!n) return 0;
  EXPECT_EQ(n->parent, parent);
  const int hl = checkWide(static_cast<WideNode*>(n->left), n, keys);
  keys.push_back(n->key);
  const int hr = checkWide(static_cast<WideNode*>(n->right), n, keys);
  EXPECT_EQ(n->balance_, hr - hl);
  return 1 + std::max(hl, hr);
}

}  // namespace

TEST(ATree, DescriptorsPlaceTheLinks) {
  WideOwner owner = {123, nullptr};
  // The tree links straight into this vector, so it is sized once and must not grow. The vector
  // owns the nodes, and nothing here deletes them.
  std::vector<WideNode> nodes(200);
  std::mt19937 rng(5);
  std::map<u64, WideNode*> model;
  for (auto& n : nodes) {
    // At most 50 * 3 = 150 different keys exist for 200 nodes, so duplicates are certain. The keys
    // differ above bit 32, so cutting them to 32 bits would leave just 0, 1 and 2.
    const u64 key = ((u64)(rng() % 50) << 40) | (rng() % 3);
    ATreeCursor c(&kWideTreeOps, &kWideNodeOps, &owner);
    if (findWide(c, key)) continue;
    // The search stopped on the parent, so pos_ becomes the parent link; it is null for the first
    // node.
    n = WideNode{0, key, nullptr, c.pos_, nullptr};
    *c.insertAddr_ = &n;
    c.rebalanceAfterInsert();
    model[key] = &n;
  }
  int removed = 0;
  for (auto it = model.begin(); it != model.end(); ++it) {
    // Odd counts are skipped, so the second, fourth, sixth key and so on are removed.
    if (++removed % 2) continue;
    ATreeCursor c(&kWideTreeOps, &kWideNodeOps, &owner);
    ASSERT_TRUE(findWide(c, it->first));
    EXPECT_EQ(c.remove(), it->second);
    // A null marks the key as removed without erasing the map entry that the loop's iterator
    // stands on.
    it->second = nullptr;
  }
  std::vector<u64> keys, expected;
  for (const auto& kv : model)
    if (kv.second) expected.push_back(kv.first);
  checkWide(static_cast<WideNode*>(owner.root), nullptr, keys);
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(owner.other, 123);
}

TEST(ATree, MisuseIsReportedAndChangesNothing) {
  IntMap map;
  map.insert(1, 1);
  ATreeCursor c = map.cursor();
  testing::internal::CaptureStdout();
  // A rotation rewrites the link that leads to its node, so without that address it must report
  // and leave the tree alone.
  c.insertAddr_ = nullptr;
  c.rotateLeft();
  c.pos_ = nullptr;
  EXPECT_EQ(c.remove(), nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("failed assertion `insertAddr_ && *insertAddr_'\n"), std::string::npos) << out;
  EXPECT_NE(out.find("failed assertion `pos_'\n"), std::string::npos) << out;
  // rfind with start 0 can match only at the beginning, so this tests the prefix of the output.
  EXPECT_EQ(out.rfind("atree:", 0), 0u) << out;
  EXPECT_EQ(checkTree(map.root()), (std::vector<u32>{1}));

  ATreeCursor noTree(nullptr, &IntKeyTree::nodeOps(), nullptr);
  testing::internal::CaptureStdout();
  noTree.toRoot();
  EXPECT_NE(testing::internal::GetCapturedStdout().find("`ops_'"), std::string::npos);
  EXPECT_EQ(noTree.pos_, nullptr);
}
