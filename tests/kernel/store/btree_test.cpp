// The persistent B-tree against std::map: random inserts and removes at the
// orders in use, checking after every step the entry order, the fill of
// every node, parent links, equal leaf depth, and that the lists of created
// and dropped nodes name exactly the nodes that came and went.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "kernel/store/btree.h"
#include "kernel/store/oididx.h"
#include "kernel/store/storei.h"
#include "support/freshstore.h"

namespace {

// Runs the same random operations on the tree and on a standard map, then walks the whole tree
// after each step. The walk collects entries and nodes while it checks the shape, so one pass
// serves both the comparison with the map and the check of the created and dropped lists. Smaller
// tests cover refused orders, the first split, a root of the wrong class and trees that allow
// equal pairs. Each test calls freshObjectStore before it builds a tree.
typedef OIDTree Tree;
typedef OIDTreeNode Node;

// Different numbers give different ids, since multiplying by an odd constant modulo 2^32 never
// maps two numbers to one. The last word does not follow the order of n: 1 gives 2654435761, but 2
// wraps to 1013904226.
OID idOf(u32 n) { return OID(0x10000000u + (n >> 8), 0x20000000u, n * 2654435761u); }

struct Walk {
  std::vector<std::pair<OID, OIDInfo*>> entries;
  std::set<OIDInfo*> nodes;
  std::set<u32> leafDepths;
};

// Visits child i before entry i, so the entries come out in key order. The fatal checks need a
// function that returns void, which is why the results go through w. A failed check leaves only
// the current call, and the callers above it carry on.
void walk(const ZytOIDRefBase& ref, const ZytOIDRefBase& parent, u32 depth, u32 order, bool isRoot, Walk& w) {
  StorablePtr hold;
  Node* n = btreeNodeOf<Node>(ref, hold, true);
  ASSERT_NE(n, nullptr);
  w.nodes.insert(ref.record());
  ASSERT_EQ(n->parent().record(), parent.record());
  ASSERT_EQ(n->values().count(), n->count());
  ASSERT_EQ(n->children().count(), n->count() + 1);
  ASSERT_LE(n->count(), order - 1);
  // A node other than the root holds at least order / 2 - 1 entries, and never fewer than one. For
  // order 4 that is 1 to 3 entries, for order 120 it is 59 to 119.
  const u32 min = order / 2 - 1 > 0 ? order / 2 - 1 : 1;
  ASSERT_GE(n->count(), isRoot ? 1u : min);
  const bool leaf = n->children()[0].isNull();
  for (u32 i = 0; i <= n->count(); ++i) {
    ASSERT_EQ(n->children()[i].isNull(), leaf);
    if (!leaf) walk(n->children()[i], ref, depth + 1, order, false, w);
    if (i < n->count()) w.entries.push_back({n->keys()[i], n->values()[i].get()});
  }
  if (leaf) w.leafDepths.insert(depth);
}

Walk walkTree(Tree& tree) {
  Walk w;
  // An empty tree has a null root and gives an empty walk, so a root that exists must hold at
  // least one entry.
  if (!tree.root().isNull()) walk(tree.root(), ZytOIDRef<>(), 0, tree.order(), true, w);
  EXPECT_LE(w.leafDepths.size(), 1u);
  return w;
}

// The map sorts with the tree's own comparison, so both sequences can be compared entry by entry.
struct OidLess {
  bool operator()(const OID& a, const OID& b) const { return BTreeElement<OID>::less(a, b); }
};

// Orders below 3 (a split would leave an empty half) or past 16 bits (the
// nodes keep theirs in 16) are refused: nothing is inserted, and a stored
// tree that names one is corrupt.
TEST(BTreeOrders, UnsupportedOrdersAreRefused) {
  freshObjectStore();
  for (u32 order : {0u, 1u, 2u, 0x10000u, 3u}) {
    // Order 3 is the smallest one supported and shows that the same steps succeed when the order
    // is valid.
    const bool supported = order == 3;
    Tree tree(order);
    Tree::Cursor c(tree, true);
    EXPECT_EQ(c.insert(idOf(1), ZytOIDiRef(), nullptr), supported) << order;
    EXPECT_EQ(tree.root().isNull(), !supported) << order;
    DStream stored;
    stored.writeUInt32(order);
    stored.writeOid(OID::null());
    Tree read;
    EXPECT_EQ(ZY_SUCCEEDED(read.read(stored)), supported) << order;
  }
}

class PersistentBTree : public ::testing::TestWithParam<u32> {
protected:
  void SetUp() override { freshObjectStore(); }
};

TEST_P(PersistentBTree, MatchesMapAndReportsNodesThatComeAndGo) {
  const u32 order = GetParam();
  Tree tree(order);
  std::map<OID, ZytOIDiRef, OidLess> model;
  // The seed depends only on the order, so a failing step can be reproduced.
  std::mt19937 rng(order * 7 + 1);
  const u32 keySpace = order * 3;
  const int steps = order < 200 ? 2500 : 2200;
  std::set<OIDInfo*> before;
  for (int step = 0; step < steps; ++step) {
    const u32 n = rng() % keySpace;
    const OID key = idOf(n);
    // The first two thirds of the steps mostly insert and the rest mostly remove, so the tree
    // first grows and then shrinks.
    const bool grow = (rng() % 100) < (step < steps * 2 / 3 ? 80u : 15u);
    BTreeNodeList created, dropped;
    if (grow) {
      // Every insert makes a new record, even for a key already present. The pointer comparison
      // below therefore notices if an assignment kept the old value.
      ZytOIDiRef value(new OIDInfo(key));
      Tree::Cursor c(tree, true);
      const bool added = c.insertOrAssign(key, value, &created);
      ASSERT_EQ(added, model.count(key) == 0);
      model[key] = value;
    } else {
      ASSERT_EQ(tree.remove(key, &dropped), model.erase(key) == 1);
    }
    const Walk w = walkTree(tree);
    ASSERT_EQ(w.entries.size(), model.size()) << "step " << step;
    size_t k = 0;
    for (const auto& e : model) {
      ASSERT_TRUE(BTreeElement<OID>::equal(w.entries[k].first, e.first)) << "step " << step;
      ASSERT_EQ(w.entries[k].second, e.second.get());
      ++k;
    }
    // The nodes that came and went are worked out from two walks, without using the lists the tree
    // reported. A node missing from a list, or wrongly named in it, makes the sets differ.
    std::set<OIDInfo*> came, went, reportedCame, reportedWent;
    for (OIDInfo* r : w.nodes)
      if (!before.count(r)) came.insert(r);
    for (OIDInfo* r : before)
      if (!w.nodes.count(r)) went.insert(r);
    for (u32 i = 0; i < created.count(); ++i) reportedCame.insert(created[i].record());
    for (u32 i = 0; i < dropped.count(); ++i) reportedWent.insert(dropped[i].record());
    ASSERT_EQ(came, reportedCame) << "step " << step;
    ASSERT_EQ(went, reportedWent) << "step " << step;
    before = w.nodes;
  }
  // A cursor walks every entry forward and back.
  Tree::Cursor c(tree, true);
  size_t seen = 0;
  for (; c.isValid(); c.step(1)) ++seen;
  EXPECT_EQ(seen, model.size());
  if (!model.empty()) {
    Tree::Cursor b(tree, true);
    ASSERT_TRUE(b.seek(model.rbegin()->first));
    size_t back = 0;
    for (; b.isValid(); b.step(-1)) ++back;
    EXPECT_EQ(back, model.size());
  }
}

// Order 4 draws from only 12 keys, so its small nodes change all the time. The large orders draw
// from about 3000 keys and take 2200 steps instead of 2500.
INSTANTIATE_TEST_SUITE_P(Orders, PersistentBTree, ::testing::Values(4u, 120u, 1000u, 1020u));

TEST(PersistentBTreeShapes, FirstEntriesAndFirstSplit) {
  freshObjectStore();
  Tree tree(4);
  BTreeNodeList created;
  Tree::Cursor c(tree, true);
  // The first entry has to create the root, which then has one entry and two null children.
  c.insertOrAssign(OID(1, 0, 0), ZytOIDiRef(new OIDInfo(OID(1, 0, 0))), &created);
  ASSERT_EQ(created.count(), 1u);
  EXPECT_EQ(created[0].record(), tree.root().record());
  {
    StorablePtr hold;
    Node* root = btreeNodeOf<Node>(tree.root(), hold, true);
    EXPECT_EQ(root->children().count(), 2u);
    EXPECT_TRUE(root->record()->isModifiedFlag());
  }
  // Without this the root made by the first insert would be counted among the nodes of the split.
  created.clear();
  for (u32 k = 2; k <= 4; ++k) {
    const OID id(k, 0, 0);
    Tree::Cursor d(tree, true);
    d.insertOrAssign(id, ZytOIDiRef(new OIDInfo(id)), &created);
  }
  // The fourth entry splits: the left half and then the new root are new.
  ASSERT_EQ(created.count(), 2u);
  EXPECT_EQ(created[1].record(), tree.root().record());
  StorablePtr hold;
  Node* root = btreeNodeOf<Node>(tree.root(), hold, true);
  ASSERT_EQ(root->count(), 1u);
  // Four entries exceed the limit of three. Entry 3 moves up, 1 and 2 go to the new left node, and
  // 4 stays in the old node, which becomes the right child and is not reported as created.
  EXPECT_EQ(root->keys()[0].words[0], 3u);
  EXPECT_EQ(root->children()[0].record(), created[0].record());
}

class NotANode : public ZytStorable<NotANode> {};

// A stored tree whose root names an object of another class has no node
// there: nothing is taken for one.
TEST(PersistentBTreeShapes, ARootOfAnotherClassIsNoNode) {
  freshObjectStore();
  StorablePtr other(new NotANode());
  Tree tree(4);
  tree.setRoot(other->record());
  StorablePtr hold;
  EXPECT_EQ(btreeNodeOf<Node>(tree.root(), hold, true), nullptr);
  EXPECT_TRUE(hold.isNull());
  EXPECT_EQ(tree.memorySize(), 28u);
  // The tree stops naming the object before the test gives it up.
  tree.setRoot(ZytOIDRef<>());
  other->record()->setUnloadOnRelease();
}

TEST(PersistentBTreeShapes, EqualPairsInATreeThatAllowsThem) {
  freshObjectStore();
  typedef BTree<OID, OID, true> Facts;
  Facts facts(4);
  std::multiset<std::pair<u32, u32>> model;
  std::mt19937 rng(3);
  // There are only 20 * 3 = 60 different pairs, so at least 540 of the 600 inserts repeat one that
  // is already there. Each must still be accepted as an entry of its own.
  for (int i = 0; i < 600; ++i) {
    const u32 k = rng() % 20, val = rng() % 3;
    Facts::Cursor c(facts, true);
    ASSERT_TRUE(c.insert(OID(k, 0, 0), OID(val, 0, 0), nullptr));
    model.insert({k, val});
  }
  std::vector<std::pair<u32, u32>> seen;
  for (Facts::Cursor c(facts, true); c.isValid(); c.step(1))
    seen.push_back({c.currentKey().words[0], c.currentValue().words[0]});
  // The multiset sorts by key and then by value, so the comparison also requires the tree to keep
  // equal keys in value order.
  const std::vector<std::pair<u32, u32>> expect(model.begin(), model.end());
  EXPECT_EQ(seen, expect);
  for (u32 k = 0; k < 20; ++k) {
    Facts::Cursor c(facts, true);
    // A key that was never drawn has nothing to find and is skipped.
    if (!model.count({k, 0}) && !model.count({k, 1}) && !model.count({k, 2})) continue;
    ASSERT_TRUE(c.seekFirst(OID(k, 0, 0)));
    // A copy of the cursor steps back, so c stays where it was for the value check. Landing on a
    // smaller key, or before the start, proves that c was at the first of the equal keys. With
    // values 1, 1 and 2 under a key, c must read 1.
    Facts::Cursor before(c);
    before.step(-1);
    EXPECT_TRUE(!before.isValid() || before.currentKey().words[0] < k) << k;
    EXPECT_EQ(c.currentValue().words[0], model.lower_bound({k, 0})->second);
  }
}

}  // namespace
