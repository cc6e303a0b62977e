// The box tree: the median rule node by node, a randomized model of every
// operation against brute force, overlap queries against Boost.Geometry's
// R-tree, and trees made deep by equal keys and by insertions after a
// rebuild.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <vector>

// Boost.Geometry's maths headers include a Boost header that Boost itself
// marks deprecated; allowing it keeps that note out of the build output.
#define BOOST_ALLOW_DEPRECATED_HEADERS
#include <boost/geometry.hpp>
#include <boost/geometry/index/rtree.hpp>

#include "kernel/store/storable.h"
#include "support/exhaustheap.h"
#include "world/nbtree.h"

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;

namespace {

class TreeBody : public ZytStorable<TreeBody> {
public:
  TreeBody() : ZytStorable<TreeBody>(static_cast<const OID*>(nullptr)) {}
};

// Bodies outlive every tree of a test.
struct Bodies {
  std::vector<std::unique_ptr<TreeBody>> all;
  TreeBody* make() {
    all.emplace_back(new TreeBody());
    return all.back().get();
  }
};

Box3f box(float x0, float y0, float z0, float x1, float y1, float z1) { return Box3f{{x0, y0, z0}, {x1, y1, z1}}; }

NBTreeItem item(const Box3f& b, TreeBody* body) {
  NBTreeItem i;
  i.box = b;
  i.body = StorablePtr(body);
  return i;
}

float keyOf(const Box3f& b, u32 d) { return reinterpret_cast<const float*>(&b)[d]; }

// The 6-D range of the boxes that overlap s (touching counts).
void overlapRange(const Box3f& s, float lo[6], float hi[6]) {
  const float far = 4000000.0f;
  const float l[6] = {-far, -far, -far, s.min.x, s.min.y, s.min.z};
  const float h[6] = {s.max.x, s.max.y, s.max.z, far, far, far};
  std::copy(l, l + 6, lo);
  std::copy(h, h + 6, hi);
}

typedef std::vector<std::pair<std::vector<float>, const void*>> Found;

std::vector<float> keysOf(const Box3f& b) { return std::vector<float>(&b.min.x, &b.min.x + 6); }

Found queryTree(const NBTree& tree, const float lo[6], const float hi[6]) {
  Found out;
  tree.query(lo, hi,
             [](const NBTreeItem& i, void* a) {
               static_cast<Found*>(a)->emplace_back(keysOf(i.box), i.body.get());
               return 1;
             },
             &out);
  std::sort(out.begin(), out.end());
  return out;
}

// Every node's subtrees keep to its split: left keys at most its key, right
// keys greater, in the node's dimension.
void expectSplits(const NBTreeNode* n, u32 d) {
  if (!n) return;
  std::vector<const NBTreeNode*> pending;
  const float k = n->item.key(d);
  for (int side = 0; side < 2; ++side) {
    pending.assign(1, side ? n->r_ : n->l_);
    while (!pending.empty()) {
      const NBTreeNode* m = pending.back();
      pending.pop_back();
      if (!m) continue;
      if (side)
        ASSERT_GT(m->item.key(d), k);
      else
        ASSERT_LE(m->item.key(d), k);
      pending.push_back(m->l_);
      pending.push_back(m->r_);
    }
  }
  expectSplits(n->l_, (d + 1) % 6);
  expectSplits(n->r_, (d + 1) % 6);
}

void postOrder(const NBTreeNode* n, std::vector<const NBTreeNode*>& out) {
  if (!n) return;
  postOrder(n->l_, out);
  postOrder(n->r_, out);
  if (!n->dead) out.push_back(n);
}

// A list of stack nodes in the given order, keys in dimension 0.
struct NodeList {
  std::vector<NBTreeNode> nodes;
  explicit NodeList(const std::vector<float>& keys) : nodes(keys.size()) {
    for (size_t i = 0; i < keys.size(); ++i) {
      nodes[i].dead = 0;
      nodes[i].item.box = box(keys[i], 0, 0, 0, 0, 0);
      nodes[i].l_ = i + 1 < keys.size() ? &nodes[i + 1] : nullptr;
      nodes[i].r_ = nullptr;
    }
  }
  const NBTreeNode* at(int i) const { return i < 0 ? nullptr : &nodes[(size_t)i]; }
};

// Builds the first n nodes of a list linked through l_ in the rebuild's way:
// their entries in list order, sorted with scratch room.
NBTreeNode* buildList(NBTreeNode* list, u32 n, u32* depth) {
  std::vector<NBTreeEntry> entries(2 * n);
  std::vector<u64> pairs(2 * n);
  for (u32 i = 0; i < n; ++i, list = list->l_) {
    std::copy(&list->item.box.min.x, &list->item.box.min.x + 6, entries[i].key);
    entries[i].node = list;
  }
  for (u32 i = 0; i < n; ++i) entries[i].node->l_ = nullptr;
  NBTreeScratch scratch = {pairs.data(), pairs.data() + n, entries.data() + n};
  return NBTree::buildSorted(entries.data(), n, 0, 1, depth, &scratch);
}

// Each built node's children, as indices into the list (-1: none).
struct Shape {
  int node, left, right;
};

TEST(NBTreeMedian, SplitNodesFollowTheCandidateRule) {
  const struct {
    const char* name;
    std::vector<float> keys;
    int root;
    std::vector<Shape> shape;
  } cases[] = {
      // All keys equal: the first over the others; the rest split on y.
      {"1,1,1", {1, 1, 1}, 0, {{0, 2, -1}, {2, 1, -1}, {1, -1, -1}}},
      // Lower 0 against upper 3: 3 - 2 < 2 - 0 takes the upper.
      {"1,2,2,2,3", {1, 2, 2, 2, 3}, 3, {{3, 0, 4}, {0, 2, -1}, {2, 1, -1}, {4, -1, -1}}},
      // The run of 2 reaches the end: the lower candidate.
      {"1,1,2,2,2", {1, 1, 2, 2, 2}, 1, {{1, 0, 2}, {0, -1, -1}, {2, 4, -1}, {4, 3, -1}}},
      // Equal distances go to the lower candidate.
      {"1,1,2,2,3", {1, 1, 2, 2, 3}, 1, {{1, 0, 2}, {2, 4, -1}, {4, 3, -1}}},
      // Two equal keys: the second is the root.
      {"5,5", {5, 5}, 1, {{1, 0, -1}, {0, -1, -1}}},
      {"6,5", {6, 5}, 0, {{0, 1, -1}, {1, -1, -1}}},
      // Sorted stably first: 1(2) 2(1) 2(3) 2(4) 3(0).
      {"3,2,1,2,2", {3, 2, 1, 2, 2}, 4, {{4, 2, 0}, {2, 3, -1}, {3, 1, -1}, {0, -1, -1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NodeList list(c.keys);
    u32 depth = 0;
    const NBTreeNode* root = buildList(&list.nodes[0], (u32)c.keys.size(), &depth);
    EXPECT_EQ(root, list.at(c.root));
    for (const Shape& s : c.shape) {
      SCOPED_TRACE(s.node);
      EXPECT_EQ(list.nodes[(size_t)s.node].l_, list.at(s.left));
      EXPECT_EQ(list.nodes[(size_t)s.node].r_, list.at(s.right));
    }
  }
}

// Shape of a built tree as parent-child index pairs.
std::vector<std::pair<int, int>> shapeOf(const std::vector<NBTreeNode>& nodes, const NBTreeNode* root) {
  std::vector<std::pair<int, int>> out;
  auto index = [&](const NBTreeNode* n) { return n ? (int)(n - nodes.data()) : -1; };
  out.emplace_back(-1, index(root));
  for (const NBTreeNode& n : nodes) {
    out.emplace_back(index(n.l_), index(n.r_));
  }
  return out;
}

// The median rule as it reads, on node indices: a stable sort by the key,
// the lower candidate walking back from the middle, the upper one at the
// end of the middle's run, the nearer (the lower on a tie). Fills each
// node's children in out (offset by one: entry 0 holds the root) and
// answers the subtree's root and depth.
int modelBuild(const std::vector<NBTreeNode>& nodes, std::vector<int> list, u32 d,
               std::vector<std::pair<int, int>>& out, u32& depth) {
  depth = 0;
  const size_t n = list.size();
  if (n == 0) return -1;
  auto key = [&](int i) { return nodes[(size_t)i].item.key(d); };
  int root = list[0];
  std::vector<int> left, right;
  if (n == 2) {
    if (key(list[0]) <= key(list[1])) {
      root = list[1];
      left = {list[0]};
    } else {
      left = {list[1]};
    }
  } else if (n > 2) {
    std::stable_sort(list.begin(), list.end(), [&](int a, int b) { return key(a) < key(b); });
    const size_t h = n / 2;
    const float k = key(list[h]);
    long lower = (long)h - 1;
    while (lower >= 0 && key(list[(size_t)lower]) == k) --lower;
    size_t upper = h;
    while (upper + 1 < n && key(list[upper + 1]) == k) ++upper;
    const bool hasUpper = upper + 1 < n;
    size_t c = n;
    if (lower >= 0 && hasUpper)
      c = upper - h < h - (size_t)lower ? upper : (size_t)lower;
    else if (lower >= 0)
      c = (size_t)lower;
    else if (hasUpper)
      c = upper;
    if (c == n) {
      left.assign(list.begin() + 1, list.end());
    } else {
      root = list[c];
      left.assign(list.begin(), list.begin() + (long)c);
      right.assign(list.begin() + (long)c + 1, list.end());
    }
  }
  u32 leftDepth = 0, rightDepth = 0;
  const int l = modelBuild(nodes, left, (d + 1) % 6, out, leftDepth);
  const int r = modelBuild(nodes, right, (d + 1) % 6, out, rightDepth);
  out[(size_t)root + 1] = {l, r};
  depth = 1 + std::max(leftDepth, rightDepth);
  return root;
}

// The rebuild sorts an array of keys by radix; with every kind of tie
// (both zeros among them) it makes the very tree the median rule makes,
// and so does its insertion sort.
TEST(NBTreeMedian, TheArrayBuildMakesTheListsTree) {
  std::mt19937 rng(31);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const u32 n = 1 + rng() % 600;
    const int spread = 1 + (int)(rng() % 6);
    std::vector<NBTreeNode> listNodes(n), arrayNodes(n), insertionNodes(n);
    std::vector<int> order(n);
    std::vector<NBTreeEntry> entries(n), plain(n);
    for (u32 i = 0; i < n; ++i) {
      float k[6];
      for (float& v : k) {
        const int r = (int)(rng() % (unsigned)(2 * spread + 1)) - spread;
        v = r == 0 && rng() % 2 ? -0.0f : (float)r * 0.5f;
      }
      for (std::vector<NBTreeNode>* set : {&listNodes, &arrayNodes, &insertionNodes}) {
        NBTreeNode& node = (*set)[i];
        node.dead = 0;
        node.item.box = box(k[0], k[1], k[2], k[3], k[4], k[5]);
        node.l_ = i + 1 < n ? &(*set)[i + 1] : nullptr;
        node.r_ = nullptr;
      }
      order[i] = (int)i;
      std::copy(k, k + 6, entries[i].key);
      entries[i].node = &arrayNodes[i];
      plain[i] = entries[i];
      plain[i].node = &insertionNodes[i];
    }
    u32 listDepth = 0, arrayDepth = 0, plainDepth = 0;
    std::vector<std::pair<int, int>> listShape(n + 1);
    listShape[0] = {-1, modelBuild(listNodes, order, 0, listShape, listDepth)};
    std::vector<u64> pairs(2 * n);
    std::vector<NBTreeEntry> spare(n);
    NBTreeScratch scratch = {pairs.data(), pairs.data() + n, spare.data()};
    const NBTreeNode* arrayRoot = NBTree::buildSorted(entries.data(), n, 0, 1, &arrayDepth, &scratch);
    const NBTreeNode* plainRoot = NBTree::buildSorted(plain.data(), n, 0, 1, &plainDepth, nullptr);
    ASSERT_EQ(shapeOf(arrayNodes, arrayRoot), listShape);
    ASSERT_EQ(shapeOf(insertionNodes, plainRoot), listShape);
    EXPECT_EQ(arrayDepth, listDepth);
  }
}

TEST(NBTree, RemovedEntriesAreGoneBeforeAnyRebuild) {
  Bodies bodies;
  NBTree tree;
  TreeBody* a = bodies.make();
  TreeBody* b = bodies.make();
  const Box3f unit = box(0, 0, 0, 1, 1, 1);
  NBTreeNode* first = tree.insert(item(unit, a));
  NBTreeNode* second = tree.insert(item(unit, a));
  tree.insert(item(unit, b));
  EXPECT_NE(first, second);
  EXPECT_EQ(tree.countLive(), 3u);
  // The same item twice: find meets the first node on the descent.
  NBTreeNode* found = nullptr;
  ASSERT_TRUE(tree.find(item(unit, a), &found));
  EXPECT_EQ(found, first);
  ASSERT_TRUE(tree.remove(item(unit, b)));
  EXPECT_EQ(tree.countLive(), 2u);
  EXPECT_FALSE(tree.find(item(unit, b), nullptr));
  float lo[6], hi[6];
  overlapRange(unit, lo, hi);
  const Found seen = queryTree(tree, lo, hi);
  EXPECT_EQ(seen.size(), 2u);
  for (const auto& s : seen) EXPECT_EQ(s.second, a);
  // A null body matches any.
  EXPECT_TRUE(tree.find(item(unit, nullptr), nullptr));
  EXPECT_FALSE(tree.remove(item(box(0, 0, 0, 1, 1, 2), nullptr)));
}

struct ModelItem {
  Box3f box;
  TreeBody* body;
};

Box3f randomBox(std::mt19937& rng) {
  // Coarse coordinates make equal keys common.
  std::uniform_int_distribution<int> pos(-20, 20), size(0, 6);
  const float x = (float)pos(rng), y = (float)pos(rng), z = (float)pos(rng);
  return box(x, y, z, x + (float)size(rng), y + (float)size(rng), z + (float)size(rng));
}

Found bruteRange(const std::vector<ModelItem>& model, const float lo[6], const float hi[6]) {
  Found out;
  for (const ModelItem& m : model) {
    bool in = true;
    for (u32 d = 0; d < 6 && in; ++d) in = lo[d] <= keyOf(m.box, d) && keyOf(m.box, d) <= hi[d];
    if (in) out.emplace_back(keysOf(m.box), m.body);
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(NBTree, EveryOperationAgreesWithBruteForce) {
  std::mt19937 rng(1234);
  Bodies bodies;
  std::vector<TreeBody*> pool;
  for (int i = 0; i < 40; ++i) pool.push_back(bodies.make());
  NBTree tree;
  std::vector<ModelItem> live;
  std::vector<ModelItem> removed;
  std::uniform_int_distribution<int> op(0, 99);
  for (int step = 0; step < 4000; ++step) {
    SCOPED_TRACE(step);
    const int o = op(rng);
    if (o < 45 || live.empty()) {
      const ModelItem m{randomBox(rng), pool[rng() % pool.size()]};
      ASSERT_NE(tree.insert(item(m.box, m.body)), nullptr);
      live.push_back(m);
    } else if (o < 70) {
      const size_t i = rng() % live.size();
      ASSERT_TRUE(tree.remove(item(live[i].box, live[i].body)));
      removed.push_back(live[i]);
      live.erase(live.begin() + (long)i);
    } else if (o < 75) {
      tree.rebuild();
      expectSplits(tree.root, 0);
    } else {
      Box3f q = randomBox(rng);
      float lo[6], hi[6];
      overlapRange(q, lo, hi);
      ASSERT_EQ(queryTree(tree, lo, hi), bruteRange(live, lo, hi));
    }
    ASSERT_EQ(tree.countLive(), live.size());
    if (step % 50 != 0) continue;
    // Live items are found; an item removed and not there again never is.
    for (const ModelItem& m : live) ASSERT_TRUE(tree.find(item(m.box, m.body), nullptr));
    for (const ModelItem& r : removed) {
      const bool again = std::any_of(live.begin(), live.end(), [&](const ModelItem& m) {
        return m.body == r.body && keysOf(m.box) == keysOf(r.box);
      });
      ASSERT_EQ(tree.find(item(r.box, r.body), nullptr), again);
    }
    expectSplits(tree.root, 0);
    for (u32 d = 0; d < 6; ++d) {
      const NBTreeItem* mn = tree.findMin(d);
      const NBTreeItem* mx = tree.findMax(d);
      if (live.empty()) {
        EXPECT_EQ(mn, nullptr);
        continue;
      }
      float bmin = keyOf(live[0].box, d), bmax = bmin;
      for (const ModelItem& m : live) {
        bmin = std::min(bmin, keyOf(m.box, d));
        bmax = std::max(bmax, keyOf(m.box, d));
      }
      ASSERT_NE(mn, nullptr);
      ASSERT_NE(mx, nullptr);
      EXPECT_EQ(mn->key(d), bmin) << d;
      EXPECT_EQ(mx->key(d), bmax) << d;
    }
    // The post-order walk without parent links, against a recursive one.
    std::vector<const NBTreeNode*> expected, walked;
    postOrder(tree.root, expected);
    for (const NBTreeNode* n = tree.firstPostOrder(); n; n = tree.nextPostOrder(n)) walked.push_back(n);
    ASSERT_EQ(walked, expected);
  }
}

// The list a rebuild sorts when it has no memory: the live nodes in
// pre-order, the dead ones freed.
TEST(NBTree, FlattenListsTheLiveNodesInPreOrder) {
  std::mt19937 rng(8);
  Bodies bodies;
  NBTree tree;
  std::vector<ModelItem> items;
  for (int i = 0; i < 300; ++i) {
    items.push_back({randomBox(rng), bodies.make()});
    tree.insert(item(items.back().box, items.back().body));
  }
  for (int i = 0; i < 300; i += 3) ASSERT_TRUE(tree.remove(item(items[(size_t)i].box, items[(size_t)i].body)));
  std::vector<const NBTreeNode*> expected;
  std::vector<const NBTreeNode*> stack{tree.root};
  while (!stack.empty()) {
    const NBTreeNode* n = stack.back();
    stack.pop_back();
    if (!n) continue;
    if (!n->dead) expected.push_back(n);
    stack.push_back(n->r_);
    stack.push_back(n->l_);
  }
  NBTreeNode* list = tree.root;
  ASSERT_EQ(NBTree::flatten(list), 200u);
  std::vector<const NBTreeNode*> got;
  for (const NBTreeNode* n = list; n; n = n->l_) {
    got.push_back(n);
    EXPECT_EQ(n->r_, nullptr);
  }
  EXPECT_EQ(got, expected);
  // The list builds back into a tree that the tree frees.
  u32 depth = 0;
  tree.root = buildList(list, 200, &depth);
  expectSplits(tree.root, 0);
}

// A key that is no number cannot be sorted: the rebuild falls back to the
// list, and every other entry is found as before.
TEST(NBTree, ARebuildWithANaNKeyKeepsTheRest) {
  Bodies bodies;
  NBTree tree;
  std::vector<ModelItem> items;
  std::mt19937 rng(3);
  for (int i = 0; i < 50; ++i) {
    items.push_back({randomBox(rng), bodies.make()});
    tree.insert(item(items.back().box, items.back().body));
  }
  tree.insert(item(box(std::nanf(""), 0, 0, 1, 1, 1), bodies.make()));
  tree.rebuild();
  EXPECT_EQ(tree.countLive(), 51u);
  for (const ModelItem& m : items) EXPECT_TRUE(tree.find(item(m.box, m.body), nullptr));
}

// Keys that are no number, of either sign, even at the middle of a sort:
// every body with numbers is still found and reported, whatever its place.
TEST(NBTree, RebuildsWithManyNaNKeysKeepTheRest) {
  const struct {
    int nans;
    float nan;
  } cases[] = {{20, std::nanf("")}, {40, std::nanf("")}, {40, -std::nanf("")}, {70, -std::nanf("")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nans);
    Bodies bodies;
    NBTree tree;
    std::vector<ModelItem> items;
    std::mt19937 rng(5);
    for (int i = 0; i < 70; ++i) {
      Box3f b = randomBox(rng);
      if (i < c.nans) (&b.min.x)[i % 6] = c.nan;
      ASSERT_NE(tree.insert(item(b, bodies.make())), nullptr);
      if (i >= c.nans) items.push_back({b, bodies.all.back().get()});
    }
    tree.rebuild();
    EXPECT_EQ(tree.countLive(), 70u);
    for (const ModelItem& m : items) EXPECT_TRUE(tree.find(item(m.box, m.body), nullptr));
    float lo[6], hi[6];
    overlapRange(box(-30, -30, -30, 30, 30, 30), lo, hi);
    EXPECT_EQ(queryTree(tree, lo, hi), bruteRange(items, lo, hi));
  }
}

// A box with no number in it, inserted first, routes every later insertion
// to one side: a query still looks there.
TEST(NBTree, QueriesLookPastAKeyThatIsNoNumber) {
  Bodies bodies;
  NBTree tree;
  const float nan = std::nanf("");
  tree.insert(item(box(nan, nan, nan, nan, nan, nan), bodies.make()));
  std::vector<ModelItem> items;
  std::mt19937 rng(6);
  for (int i = 0; i < 30; ++i) {
    items.push_back({randomBox(rng), bodies.make()});
    tree.insert(item(items.back().box, items.back().body));
  }
  float lo[6], hi[6];
  overlapRange(box(-30, -30, -30, 30, 30, 30), lo, hi);
  EXPECT_EQ(queryTree(tree, lo, hi), bruteRange(items, lo, hi));
  EXPECT_EQ(queryTree(tree, lo, hi).size(), items.size());
}

// findMin past a dead node of its own dimension still finds the live key
// beyond it.
TEST(NBTree, ExtremesLookPastDeadSplitNodes) {
  Bodies bodies;
  NBTree tree;
  TreeBody* a = bodies.make();
  tree.insert(item(box(5, 0, 0, 5, 0, 0), a));
  tree.insert(item(box(7, 0, 0, 9, 0, 0), a));
  ASSERT_TRUE(tree.remove(item(box(5, 0, 0, 5, 0, 0), a)));
  ASSERT_NE(tree.findMin(0), nullptr);
  EXPECT_EQ(tree.findMin(0)->key(0), 7.0f);
  ASSERT_NE(tree.findMax(0), nullptr);
  EXPECT_EQ(tree.findMax(0)->key(0), 7.0f);
}

typedef bg::model::point<float, 3, bg::cs::cartesian> Point3;
typedef bg::model::box<Point3> Box3;

TEST(NBTree, OverlapQueriesAgreeWithBoostRTree) {
  std::mt19937 rng(99);
  Bodies bodies;
  NBTree tree;
  std::vector<std::pair<Box3, size_t>> values;
  std::vector<TreeBody*> byIndex;
  std::uniform_real_distribution<float> pos(-300.0f, 300.0f), size(0.0f, 40.0f);
  size_t total = 0;
  for (size_t i = 0; i < 3000; ++i) {
    const float x = pos(rng), y = pos(rng), z = pos(rng);
    const Box3f b = box(x, y, z, x + size(rng), y + size(rng), z + size(rng));
    TreeBody* body = bodies.make();
    tree.insert(item(b, body));
    byIndex.push_back(body);
    values.emplace_back(Box3(Point3(b.min.x, b.min.y, b.min.z), Point3(b.max.x, b.max.y, b.max.z)), i);
    if (i == 1500) tree.rebuild();
  }
  bgi::rtree<std::pair<Box3, size_t>, bgi::rstar<16>> reference(values.begin(), values.end());
  for (int q = 0; q < 300; ++q) {
    const float x = pos(rng), y = pos(rng), z = pos(rng), s = size(rng) * 3;
    const Box3f qb = box(x, y, z, x + s, y + s, z + s);
    std::vector<std::pair<Box3, size_t>> hits;
    reference.query(bgi::intersects(Box3(Point3(qb.min.x, qb.min.y, qb.min.z), Point3(qb.max.x, qb.max.y, qb.max.z))),
                    std::back_inserter(hits));
    std::set<const void*> expected;
    for (const auto& h : hits) expected.insert(byIndex[h.second]);
    float lo[6], hi[6];
    overlapRange(qb, lo, hi);
    std::set<const void*> seen;
    for (const auto& f : queryTree(tree, lo, hi)) seen.insert(f.second);
    ASSERT_EQ(seen, expected) << q;
    total += seen.size();
  }
  EXPECT_GT(total, 300u);
}

// 64 boxes and a rebuild, then 200 insertions of descending keys, each
// followed by one just above it: each goes left past a pending right child,
// so a query holds one pending entry per level. Answers the depth after the
// rebuild.
u32 growDeepTree(NBTree& tree, std::vector<ModelItem>& live, Bodies& bodies, float offset) {
  for (int i = 0; i < 64; ++i) {
    const float t = (float)(i * 7 % 64) + 1000.0f + offset;
    live.push_back({box(t, t, t, t, t, t), bodies.make()});
    tree.insert(item(live.back().box, live.back().body));
  }
  tree.rebuild();
  const u32 rebuiltDepth = tree.depth();
  for (int i = 0; i < 100; ++i) {
    for (float t : {100.0f - (float)i + offset, 100.5f - (float)i + offset}) {
      live.push_back({box(t, t, t, t, t, t), bodies.make()});
      tree.insert(item(live.back().box, live.back().body));
    }
  }
  return rebuiltDepth;
}

// Thousands of equal boxes make one long chain; a run of insertions after
// a rebuild, each going left past a pending right child, makes a query hold
// one pending entry per level.
TEST(NBTree, DeepTreesAreWalkedWhole) {
  Bodies bodies;
  {
    NBTree tree;
    TreeBody* body = bodies.make();
    const Box3f same = box(1, 2, 3, 4, 5, 6);
    for (int i = 0; i < 2000; ++i) tree.insert(item(same, body));
    EXPECT_EQ(tree.depth(), 2000u);
    float lo[6], hi[6];
    overlapRange(same, lo, hi);
    EXPECT_EQ(queryTree(tree, lo, hi).size(), 2000u);
    for (int i = 0; i < 500; ++i) ASSERT_TRUE(tree.remove(item(same, body)));
    tree.rebuild();
    EXPECT_EQ(tree.countLive(), 1500u);
    EXPECT_EQ(queryTree(tree, lo, hi).size(), 1500u);
    u32 walked = 0;
    for (const NBTreeNode* n = tree.firstPostOrder(); n; n = tree.nextPostOrder(n)) ++walked;
    EXPECT_EQ(walked, 1500u);
  }
  NBTree tree;
  std::vector<ModelItem> live;
  const u32 rebuiltDepth = growDeepTree(tree, live, bodies, 0.0f);
  EXPECT_GT(tree.depth(), 100u);
  EXPECT_LT(rebuiltDepth, 10u);
  float lo[6], hi[6];
  overlapRange(box(-1e5f, -1e5f, -1e5f, 1e5f, 1e5f, 1e5f), lo, hi);
  EXPECT_EQ(queryTree(tree, lo, hi), bruteRange(live, lo, hi));
  for (u32 d = 0; d < 6; ++d) EXPECT_EQ(tree.findMin(d)->key(d), 1.0f);
}

}  // namespace

namespace {

int collectBodyInRoom(const NBTreeItem& i, void* a) {
  std::vector<const void*>* seen = static_cast<std::vector<const void*>*>(a);
  if (seen->size() < seen->capacity()) seen->push_back(i.body.get());
  return 1;
}

}  // namespace

// With the engine heap run dry, a query and the extremes of a tree deeper
// than any fixed stack still see every body, and a rebuild that gets its
// two sort arrays and nothing more, or nothing at all, keeps every body.
TEST(NBTree, DeepTreesNeedNoHeapToWalkOrRebuild) {
  if (!ExhaustedHeap::available()) GTEST_SKIP() << "allocations do not come from the engine heap";
  Bodies bodies;
  NBTree tree;
  std::vector<ModelItem> live;
  growDeepTree(tree, live, bodies, 0.0f);
  ASSERT_GT(tree.depth(), 100u);
  float lo[6], hi[6];
  overlapRange(box(-1e5f, -1e5f, -1e5f, 1e5f, 1e5f, 1e5f), lo, hi);
  std::vector<const void*> seen;
  seen.reserve(live.size() + 1);
  float extremes[12] = {};
  {
    ExhaustedHeap dry;
    tree.query(lo, hi, &collectBodyInRoom, &seen);
    for (u32 d = 0; d < 6; ++d) {
      extremes[d] = tree.findMin(d)->key(d);
      extremes[6 + d] = tree.findMax(d)->key(d);
    }
  }
  EXPECT_EQ(seen.size(), live.size());
  for (u32 d = 0; d < 6; ++d) {
    EXPECT_EQ(extremes[d], 1.0f);
    EXPECT_EQ(extremes[6 + d], 1063.0f);
  }

  const size_t slots = 2 * tree.countLive() + 2;
  {
    ExhaustedHeap dry({slots * sizeof(NBTreeEntry), slots * sizeof(u64)});
    tree.rebuild();
  }
  EXPECT_EQ(tree.countLive(), (u32)live.size());
  EXPECT_EQ(queryTree(tree, lo, hi), bruteRange(live, lo, hi));

  growDeepTree(tree, live, bodies, 0.25f);
  {
    ExhaustedHeap dry;
    tree.rebuild();
  }
  EXPECT_EQ(tree.countLive(), (u32)live.size());
  EXPECT_EQ(queryTree(tree, lo, hi), bruteRange(live, lo, hi));
  Box3f probe = box(40, 40, 40, 60.25f, 60.25f, 60.25f);
  overlapRange(probe, lo, hi);
  EXPECT_EQ(queryTree(tree, lo, hi), bruteRange(live, lo, hi));
}
