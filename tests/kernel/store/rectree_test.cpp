// The in-memory B-tree against std::map and std::multimap models: random
// inserts and removes at the orders in use, checking after every step the
// entry order, the fill of every node, the parent links and equal leaf depth.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "kernel/store/oid.h"
#include "kernel/store/rectree.h"
#include "support/exhaustheap.h"

namespace {

typedef RecordTree<u32, u32> Tree;
typedef Tree::Node Node;

// Walks the tree; fails the test on any broken invariant.
void walk(const Node* node, const Node* parent, u32 depth, u32 order, bool isRoot,
          std::vector<std::pair<u32, u32>>& out, std::set<u32>& leafDepths) {
  ASSERT_EQ(node->parent, parent);
  ASSERT_EQ(node->values.count(), node->keys.count());
  ASSERT_EQ(node->children.count(), node->keys.count() + 1);
  ASSERT_LE(node->count(), order - 1);
  const u32 min = order / 2 - 1 > 0 ? order / 2 - 1 : 1;
  if (isRoot)
    ASSERT_GE(node->count(), 1u);
  else
    ASSERT_GE(node->count(), min);
  const bool leaf = node->children[0] == nullptr;
  for (u32 i = 0; i <= node->count(); ++i) {
    ASSERT_EQ(node->children[i] == nullptr, leaf) << "mixed leaf and inner children";
    if (!leaf) walk(node->children[i], node, depth + 1, order, false, out, leafDepths);
    if (i < node->count()) out.push_back({node->keys[i], node->values[i]});
  }
  if (leaf) leafDepths.insert(depth);
}

std::vector<std::pair<u32, u32>> contents(const Tree& tree) {
  std::vector<std::pair<u32, u32>> out;
  std::set<u32> depths;
  if (tree.root()) walk(tree.root(), nullptr, 0, tree.order(), true, out, depths);
  EXPECT_LE(depths.size(), 1u) << "leaves at different depths";
  return out;
}

// Entries in cursor order, forward and backward.
void expectCursorOrder(Tree& tree, const std::vector<std::pair<u32, u32>>& expect) {
  Tree::Cursor c(tree);
  size_t k = 0;
  for (; c.isValid(); c.step(1), ++k) {
    ASSERT_LT(k, expect.size());
    ASSERT_EQ(c.currentKey(), expect[k].first);
    ASSERT_EQ(c.currentValue(), expect[k].second);
  }
  ASSERT_EQ(k, expect.size());
  if (expect.empty()) return;
  Tree::Cursor b(tree);
  ASSERT_TRUE(b.seekPair(expect.back().first, expect.back().second));
  for (size_t j = expect.size(); j-- > 0; b.step(-1)) {
    ASSERT_TRUE(b.isValid());
    ASSERT_EQ(b.currentKey(), expect[j].first);
  }
  ASSERT_FALSE(b.isValid());
}

class RecordTreeModel : public ::testing::TestWithParam<u32> {};

TEST_P(RecordTreeModel, UniqueKeysMatchMap) {
  const u32 order = GetParam();
  Tree tree(order);
  std::map<u32, u32> model;
  std::mt19937 rng(order);
  const u32 keySpace = order * 3;
  for (int step = 0; step < 3000; ++step) {
    const u32 key = rng() % keySpace;
    // Grow for the first two thirds, then shrink.
    const bool grow = (rng() % 100) < (step < 2000 ? 75u : 20u);
    if (grow) {
      const bool added = tree.insertOrAssign(key, key * 2 + 1);
      ASSERT_EQ(added, model.count(key) == 0);
      model[key] = key * 2 + 1;
    } else {
      ASSERT_EQ(tree.remove(key), model.erase(key) == 1);
    }
    std::vector<std::pair<u32, u32>> expect(model.begin(), model.end());
    ASSERT_EQ(contents(tree), expect) << "step " << step;
    if (step % 97 == 0) expectCursorOrder(tree, expect);
  }
  for (const auto& e : model) {
    const u32* v = tree.find(e.first);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, e.second);
  }
  while (!model.empty()) {
    ASSERT_TRUE(tree.remove(model.begin()->first));
    model.erase(model.begin());
  }
  EXPECT_EQ(tree.root(), nullptr);
  EXPECT_FALSE(tree.remove(1));
}

TEST_P(RecordTreeModel, SharedKeysMatchMultimap) {
  const u32 order = GetParam();
  Tree tree(order);
  std::multiset<std::pair<u32, u32>> model;
  std::mt19937 rng(order + 1);
  const u32 keySpace = order;  // many values under each key
  for (int step = 0; step < 3000; ++step) {
    const u32 key = rng() % keySpace;
    const bool grow = (rng() % 100) < (step < 2000 ? 70u : 25u);
    if (grow) {
      const u32 value = rng() % 8;
      const bool added = tree.insertOrAssign(key, value);
      ASSERT_EQ(added, model.count({key, value}) == 0);
      if (added) model.insert({key, value});
    } else {
      Tree::Cursor c(tree);
      const bool found = c.seek(key);
      auto it = model.lower_bound({key, 0});
      ASSERT_EQ(found, it != model.end() && it->first == key);
      if (found) {
        const u32 value = c.currentValue();
        ASSERT_TRUE(c.removeCurrent());
        ASSERT_EQ(model.erase({key, value}), 1u);
      }
    }
    std::vector<std::pair<u32, u32>> expect(model.begin(), model.end());
    ASSERT_EQ(contents(tree), expect) << "step " << step;
  }
  EXPECT_EQ(tree.count(), model.size());
}

// The shape every tree keeps, balanced or not: parent links, a child more
// than entries, leaves at one depth and no empty node below the root.
void walkShape(const Node* node, const Node* parent, u32 depth, std::vector<std::pair<u32, u32>>& out,
               std::set<u32>& leafDepths) {
  ASSERT_EQ(node->parent, parent);
  ASSERT_EQ(node->values.count(), node->keys.count());
  ASSERT_EQ(node->children.count(), node->keys.count() + 1);
  ASSERT_GE(node->count(), 1u);
  const bool leaf = node->children[0] == nullptr;
  for (u32 i = 0; i <= node->count(); ++i) {
    ASSERT_EQ(node->children[i] == nullptr, leaf) << "mixed leaf and inner children";
    if (!leaf) walkShape(node->children[i], node, depth + 1, out, leafDepths);
    if (i < node->count()) out.push_back({node->keys[i], node->values[i]});
  }
  if (leaf) leafDepths.insert(depth);
}

// Inserts and removes with the heap run dry, in rounds: an insert is kept
// whole or refused, a remove always works, and nothing else moves. Between
// rounds (with memory) the entries must be the model's, in order.
TEST_P(RecordTreeModel, WithoutMemoryNothingIsLostOrBroken) {
  if (!ExhaustedHeap::available()) GTEST_SKIP() << "allocations do not come from the engine heap";
  const u32 order = GetParam();
  Tree tree(order);
  std::multiset<std::pair<u32, u32>> model;
  std::mt19937 rng(order + 2);
  const u32 keySpace = order * 4;
  for (u32 i = 0; i < order * 6; ++i) {
    const u32 key = rng() % keySpace, value = rng() % 4;
    if (tree.insertOrAssign(key, value)) model.insert({key, value});
  }
  struct Step {
    bool grow;
    u32 key, value;
    bool held;  // after an insert: the pair is in the tree
    bool found, removed;
  };
  u32 refused = 0;
  for (int round = 0; round < 12; ++round) {
    std::vector<Step> steps(300);
    for (Step& s : steps)
      s = Step{(rng() % 100) < (round % 2 ? 30u : 70u), u32(rng() % keySpace), u32(rng() % 4), false, false, false};
    {
      ExhaustedHeap dry;
      for (Step& s : steps) {
        Tree::Cursor c(tree);
        if (s.grow) {
          tree.insertOrAssign(s.key, s.value);
          s.held = c.seekPair(s.key, s.value);
        } else if ((s.found = c.seek(s.key))) {
          s.value = c.currentValue();
          s.removed = c.removeCurrent();
        }
      }
    }
    for (const Step& s : steps) {
      if (s.grow) {
        if (s.held)
          model.insert({s.key, s.value});
        else
          ++refused;
        // insertOrAssign keeps one of each pair.
        while (model.count({s.key, s.value}) > 1) model.erase(model.find({s.key, s.value}));
      } else {
        const auto it = model.lower_bound({s.key, 0});
        ASSERT_EQ(s.found, it != model.end() && it->first == s.key) << "round " << round;
        if (!s.found) continue;
        ASSERT_TRUE(s.removed) << "round " << round;
        ASSERT_EQ(model.erase({s.key, s.value}), 1u);
      }
    }
    std::vector<std::pair<u32, u32>> seen;
    std::set<u32> depths;
    if (tree.root()) walkShape(tree.root(), nullptr, 0, seen, depths);
    ASSERT_LE(depths.size(), 1u) << "leaves at different depths, round " << round;
    const std::vector<std::pair<u32, u32>> expect(model.begin(), model.end());
    ASSERT_EQ(seen, expect) << "round " << round;
    expectCursorOrder(tree, expect);
  }
  EXPECT_GT(refused, 0u) << "no insert needed memory";
}

INSTANTIATE_TEST_SUITE_P(Orders, RecordTreeModel, ::testing::Values(4u, 120u, 1000u, 1020u));

TEST(RecordTree, FirstSplitAndShifts) {
  // Order 4: 1, 2, 3 fit the root leaf; 4 splits it at half = 2.
  Tree tree(4);
  for (u32 k = 1; k <= 3; ++k) tree.insertOrAssign(k, 0);
  ASSERT_EQ(tree.root()->count(), 3u);
  tree.insertOrAssign(4, 0);
  const Node* root = tree.root();
  ASSERT_EQ(root->count(), 1u);
  EXPECT_EQ(root->keys[0], 3u);
  EXPECT_EQ(root->children[0]->count(), 2u);
  EXPECT_EQ(root->children[1]->count(), 1u);

  // A full leaf with room in its right sibling shifts instead of splitting:
  // keep = (4 + 1) / 2 entries stay, the rest and the separator move right.
  Tree shift(4);
  for (u32 k : {10u, 20u, 30u, 40u, 5u, 15u}) shift.insertOrAssign(k, 0);
  const Node* top = shift.root();
  ASSERT_EQ(top->count(), 1u);
  EXPECT_EQ(top->keys[0], 15u);
  EXPECT_EQ(top->children[0]->count(), 2u);
  ASSERT_EQ(top->children[1]->count(), 3u);
  EXPECT_EQ(top->children[1]->keys[0], 20u);
  // Removing the only entry of a one-node tree empties it.
  Tree one(4);
  one.insertOrAssign(1, 1);
  EXPECT_TRUE(one.remove(1));
  EXPECT_EQ(one.root(), nullptr);
  EXPECT_EQ(one.count(), 0u);
}

TEST(RecordTree, OidKeysWithRecordAddresses) {
  RecordTree<OID, const int*> tree(1000);
  const int a = 0, b = 0;
  const OID id(1, 2, 3);
  EXPECT_TRUE(tree.insertOrAssign(id, &a));
  EXPECT_FALSE(tree.insertOrAssign(id, &a));
  EXPECT_TRUE(tree.insertOrAssign(id, &b));
  EXPECT_EQ(tree.count(), 2u);
  EXPECT_TRUE(tree.removePair(id, &a));
  ASSERT_TRUE(tree.find(id));
  EXPECT_EQ(*tree.find(id), &b);
  EXPECT_FALSE(tree.find(OID(1, 2, 4)));
}

}  // namespace
