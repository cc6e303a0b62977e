/*
 * Exercises the weight-balanced tree's insert, remove, next and best-fit calls on nodes embedded
 * in test items. The fixture owns 1000 items whose keys equal their indices, so an expected result
 * can be given as the address of an item. inOrder walks the tree, collects the keys and reports
 * nodes whose weight or balance is wrong. The last test repeats the calls next to a std::set and
 * compares the two after each step.
 */
#include "utils/wtree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

namespace {

using Utils::WTreeNodeBase;

struct Item : WTreeNodeBase {
  int key;
};

// Both pointers are read straight as ints, so the tree has to pass the address of the key, not of
// the node. The sign tells the way down: 30 in the tree against 40 sought gives 1, to the right.
int compareItems(const void* treeKey, const void* searchKey) {
  const int t = *static_cast<const int*>(treeKey);
  const int s = *static_cast<const int*>(searchKey);
  return s > t ? 1 : (s < t ? -1 : 0);
}

// An absent side weighs 1, so a leaf weighs 1 + 1 = 2 and a tree of n items weighs n + 1.
u32 weightOf(const WTreeNodeBase* n) { return n ? n->weight : 1; }

// Checks weights, order and the balance ratios; answers the keys in order.
void checkTree(const WTreeNodeBase* n, std::vector<int>& keys) {
  if (n == nullptr) return;
  checkTree(n->left, keys);
  keys.push_back(static_cast<const Item*>(n)->key);
  checkTree(n->right, keys);
  const u32 wl = weightOf(n->left);
  const u32 wr = weightOf(n->right);
  // One side may weigh at most about 2.41 times the other, tested in whole numbers. Sides of 1 and
  // 2 pass, as 239 is not below 99 * 2 = 198; sides of 1 and 3 fail, as 239 is below 297.
  if (n->weight != wl + wr || 70u * wr < 29u * wl || 239u * wl < 99u * wr)
    ADD_FAILURE() << "key " << static_cast<const Item*>(n)->key << ": weight " << n->weight
                  << ", sides " << wl << " and " << wr;
}

class WTreeTest : public ::testing::Test {
protected:
  // The vector gets its full size here and never grows, because the tree keeps pointers to its
  // elements.
  WTreeTest() : items(1000), root(nullptr) {
    for (size_t i = 0; i < items.size(); ++i) items[i].key = static_cast<int>(i);
  }

  bool insert(int key) { return Utils::wbTreeInsert(&items[key], &root, compareItems); }

  Item probe(int key) const {
    Item p{};
    p.key = key;
    return p;
  }

  std::vector<int> inOrder() {
    std::vector<int> keys;
    checkTree(root, keys);
    return keys;
  }

  std::vector<Item> items;
  WTreeNodeBase* root;
};

TEST_F(WTreeTest, FirstInsertAndDuplicates) {
  EXPECT_EQ(Utils::wbTreeFirst(&root), nullptr);
  EXPECT_TRUE(insert(5));
  EXPECT_EQ(root, &items[5]);
  EXPECT_EQ(root->weight, 2u);
  EXPECT_EQ(Utils::wbTreeCount(root), 1u);
  EXPECT_EQ(Utils::wbTreeHeight(root), 1u);

  Item twin = probe(5);
  EXPECT_FALSE(Utils::wbTreeInsert(&twin, &root, compareItems));
  EXPECT_EQ(root, &items[5]);
  EXPECT_EQ(root->weight, 2u);
  EXPECT_EQ(root->left, nullptr);
  EXPECT_EQ(root->right, nullptr);
}

TEST_F(WTreeTest, AscendingAndDescendingInsertsStayBalanced) {
  for (int k = 0; k < 1000; ++k) ASSERT_TRUE(insert(k));
  std::vector<int> keys = inOrder();
  ASSERT_EQ(keys.size(), 1000u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(Utils::wbTreeCount(root), 1000u);
  // Each step down keeps at most about 0.707 of the weight, so from 1001 to a leaf's 2 takes at
  // most 17 steps, a height of 18.
  EXPECT_LE(Utils::wbTreeHeight(root), 20u);

  // Only the root is dropped: the items go in again with the first tree's links and weights still
  // in them.
  root = nullptr;
  for (int k = 999; k >= 0; --k) ASSERT_TRUE(insert(k));
  EXPECT_EQ(inOrder().size(), 1000u);
  EXPECT_LE(Utils::wbTreeHeight(root), 20u);
}

TEST_F(WTreeTest, BestFitAndNext) {
  for (int k : {10, 20, 30, 40, 50}) insert(k);
  Item key = probe(51);
  EXPECT_EQ(Utils::wbTreeTakeBestFit(&root, &key, compareItems), nullptr);
  key = probe(30);
  EXPECT_EQ(Utils::wbTreeTakeBestFit(&root, &key, compareItems), &items[30]);
  key = probe(31);
  EXPECT_EQ(Utils::wbTreeTakeBestFit(&root, &key, compareItems), &items[40]);
  EXPECT_EQ(inOrder(), (std::vector<int>{10, 20, 50}));

  EXPECT_EQ(Utils::wbTreeFirst(&root), &items[10]);
  EXPECT_EQ(Utils::wbTreeNext(&items[10], root, compareItems), &items[20]);
  EXPECT_EQ(Utils::wbTreeNext(&items[50], root, compareItems), nullptr);
  key = probe(25);  // not in the tree: the smallest greater key
  EXPECT_EQ(Utils::wbTreeNext(&key, root, compareItems), &items[50]);
}

TEST_F(WTreeTest, RemoveNodeWithTwoChildrenKeepsOrder) {
  for (int k : {50, 30, 70, 20, 40, 60, 80, 35, 45}) insert(k);
  // The nodes are the items themselves, so the answer must be the item asked for, not the one that
  // takes its place.
  EXPECT_EQ(Utils::wbTreeRemoveNode(&root, &items[30], compareItems), &items[30]);
  EXPECT_EQ(inOrder(), (std::vector<int>{20, 35, 40, 45, 50, 60, 70, 80}));
  EXPECT_EQ(Utils::wbTreeRemoveNode(&root, &items[50], compareItems), &items[50]);
  EXPECT_EQ(inOrder(), (std::vector<int>{20, 35, 40, 45, 60, 70, 80}));
  Item missing = probe(33);
  EXPECT_EQ(Utils::wbTreeRemoveNode(&root, &missing, compareItems), nullptr);
  EXPECT_EQ(Utils::wbTreeCount(root), 7u);
}

// Random operations against std::set, every invariant checked after each.
TEST_F(WTreeTest, MatchesModelUnderRandomOperations) {
  std::mt19937 rng(12345);
  std::set<int> model;
  for (int step = 0; step < 6000; ++step) {
    const int key = static_cast<int>(rng() % items.size());
    switch (rng() % 4) {
      case 0:
      case 1:
        if (model.count(key)) {
          Item twin = probe(key);
          EXPECT_FALSE(Utils::wbTreeInsert(&twin, &root, compareItems));
        } else {
          EXPECT_TRUE(insert(key));
          model.insert(key);
        }
        break;
      case 2: {
        WTreeNodeBase* removed = Utils::wbTreeRemoveNode(&root, &items[key], compareItems);
        EXPECT_EQ(removed, model.erase(key) ? &items[key] : nullptr);
        break;
      }
      case 3: {
        Item k = probe(key);
        auto it = model.lower_bound(key);
        // Next is asked before best fit takes a node out. With 5 and 9 stored and 5 sought, next
        // gives 9 and best fit takes 5.
        WTreeNodeBase* next = Utils::wbTreeNext(&k, root, compareItems);
        auto after = model.upper_bound(key);
        EXPECT_EQ(next, after == model.end() ? nullptr : &items[*after]);
        WTreeNodeBase* fit = Utils::wbTreeTakeBestFit(&root, &k, compareItems);
        if (it == model.end()) {
          EXPECT_EQ(fit, nullptr);
        } else {
          EXPECT_EQ(fit, &items[*it]);
          model.erase(it);
        }
        break;
      }
    }
    const std::vector<int> keys = inOrder();
    ASSERT_EQ(keys, std::vector<int>(model.begin(), model.end())) << "step " << step;
    ASSERT_EQ(Utils::wbTreeCount(root), model.size());
    // checkTree only adds non-fatal failures, so this stops the run at the first bad step and
    // names it.
    if (::testing::Test::HasFailure()) FAIL() << "step " << step;
  }
  // An in-order walk by first/next visits the model's keys.
  std::vector<int> walked;
  for (WTreeNodeBase* n = Utils::wbTreeFirst(&root); n; n = Utils::wbTreeNext(n, root, compareItems))
    walked.push_back(static_cast<Item*>(n)->key);
  EXPECT_EQ(walked, std::vector<int>(model.begin(), model.end()));
}

}  // namespace
