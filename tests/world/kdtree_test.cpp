// The flattened tree walk: leaves front to back along the ray, the far
// side kept for later, and trees far deeper than any the builders make.
#include <gtest/gtest.h>

#include <vector>

#include "world/kdtree.h"

namespace {

// A tree given as plain records.
struct Record {
  bool leaf;
  u32 axis;
  float plane;
  u32 lower, upper;
  int name;  // a leaf's
};

struct Records {
  const std::vector<Record>* r;
  bool isLeaf(u32 i) const { return (*r)[i].leaf; }
  u32 axis(u32 i) const { return (*r)[i].axis; }
  float plane(u32 i) const { return (*r)[i].plane; }
  u32 lower(u32 i) const { return (*r)[i].lower; }
  u32 upper(u32 i) const { return (*r)[i].upper; }
};

Ray rayAlongX(float x, float direction) {
  Ray ray{{x, 0.5f, 0.5f}, {direction, 0, 0}, {0, 0, 0}, 0};
  Ray::init(ray);
  return ray;
}

// A chain of depth levels whose near children are all interior: node i
// splits x at levels - i, its lower child is node i + 1 and its upper
// child a leaf named i. A ray along +x from 0 keeps every upper leaf
// waiting: the walk needs a stack as deep as the tree.
std::vector<Record> chain(u32 levels) {
  std::vector<Record> r;
  for (u32 i = 0; i < levels; ++i) {
    const u32 self = (u32)r.size();
    r.push_back(Record{false, 0, (float)(levels - i), 0, 0, -1});
    r[self].upper = (u32)r.size();
    r.push_back(Record{true, 0, 0, 0, 0, (int)i});
    r[self].lower = (u32)r.size();
  }
  r.push_back(Record{true, 0, 0, 0, 0, (int)levels});  // x below 1
  return r;
}

TEST(TreeWalk, DeepChainsAreWalkedFrontToBackToTheLastLeaf) {
  for (u32 levels : {3u, 13u, 14u, 40u, 200u}) {
    const std::vector<Record> r = chain(levels);
    std::vector<int> visited;
    std::vector<std::pair<float, float>> ranges;
    const bool hit = walkTree(Records{&r}, (u32)r.size(), rayAlongX(0, 1), 0.0f, 1e6f,
                              [&](u32 node, float tNear, float tFar) {
                                visited.push_back(r[node].name);
                                ranges.push_back({tNear, tFar});
                                return false;
                              });
    EXPECT_FALSE(hit);
    // The bottom leaf first, then the waiting upper leaves nearest first.
    std::vector<int> expected{(int)levels};
    for (int i = (int)levels - 1; i >= 0; --i) expected.push_back(i);
    EXPECT_EQ(visited, expected) << levels;
    // Each leaf is tested over its own stretch of the ray.
    EXPECT_EQ(ranges[0].first, 0.0f);
    EXPECT_EQ(ranges[0].second, 1.0f);
    EXPECT_EQ(ranges[1].first, 1.0f);
    EXPECT_EQ(ranges[1].second, 2.0f);
    EXPECT_EQ(ranges.back().first, (float)levels);
    EXPECT_EQ(ranges.back().second, 1e6f);
  }
}

TEST(TreeWalk, TheWalkEndsAtTheFirstLeafThatHits) {
  const std::vector<Record> r = chain(40);
  std::vector<int> visited;
  EXPECT_TRUE(walkTree(Records{&r}, (u32)r.size(), rayAlongX(0, 1), 0.0f, 1e6f, [&](u32 node, float, float) {
    visited.push_back(r[node].name);
    return r[node].name == 30;
  }));
  EXPECT_EQ(visited.size(), 11u);
  // Going the other way the upper leaves come first.
  visited.clear();
  walkTree(Records{&r}, (u32)r.size(), rayAlongX(50, -1), 0.0f, 1e6f, [&](u32 node, float, float) {
    visited.push_back(r[node].name);
    return false;
  });
  ASSERT_EQ(visited.size(), 41u);
  EXPECT_EQ(visited.front(), 0);
  EXPECT_EQ(visited.back(), 40);
}

// Records naming a child before themselves or outside the table end their
// branch instead of looping.
TEST(TreeWalk, BrokenRecordsEndTheirBranch) {
  std::vector<Record> r = chain(5);
  r[4].lower = 0;   // back to the root
  r[6].upper = 99;  // outside
  std::vector<int> visited;
  walkTree(Records{&r}, (u32)r.size(), rayAlongX(0, 1), 0.0f, 1e6f, [&](u32 node, float, float) {
    visited.push_back(r[node].name);
    return false;
  });
  EXPECT_EQ(visited, (std::vector<int>{1, 0}));
}

}  // namespace
