// The markup helper: the transforms below a transform of a cluster and the
// bundle entries whose groups lie below an entry's group, against walks of
// the parent links.
#include <algorithm>
#include <random>

#include "api/apicluster.h"
#include "api/world_fixture.h"
#include "game/machine/markup.h"

namespace {

using namespace Zy;

// Sorted because the tests compare which indices are in the set, not the order the helper adds
// them in. The set must not be null.
std::vector<u32> sorted(IndexSetEd* set) {
  std::vector<u32> out;
  for (u32 i = 0; i < set->count(); ++i) out.push_back(set->at(i));
  std::sort(out.begin(), out.end());
  return out;
}

class MarkupHelper : public WorldApiTest {
protected:
  void SetUp() override {
    WorldApiTest::SetUp();
    helper = createView<IndexMarkupHelperEd>(CLSID_IndexMarkupHelperImpl);
    ASSERT_TRUE(helper);
    db = Database(path("markup.zy").c_str(), 3);
    ASSERT_TRUE(db.isValid());
  }
  void TearDown() override {
    helper.reset();
    db = Database();
    WorldApiTest::TearDown();
  }
  // A cluster whose transforms have the parents given (0xFFFF: none).
  Object cluster(const std::vector<u16>& parents) {
    const Cluster c = Cluster::create(nullptr, db);
    const TransformIterator it = c.transforms();
    // Position in the list becomes the transform's index, so a parent must stand earlier in the
    // list than its children.
    for (u16 p : parents) {
      if (p == 0xFFFF)
        it.addRoot(Vec3f{0, 0, 0}, Vec3f{1, 1, 1}, Quat4f{0, 0, 0, 1});
      else
        it.add(Vec3f{0, 0, 0}, Vec3f{1, 1, 1}, Quat4f{0, 0, 0, 1}, p);
    }
    EXPECT_EQ(c.transformCount(), parents.size());
    return c;
  }
  // Returns the set even when the helper fails, so callers that expect a failure read the result
  // instead.
  ComRef<IndexSetEd> below(const Object& c, u32 start, ZyResult* result = nullptr) {
    ComRef<IndexSetEd> set;
    // Takes over the reference that create() returns, so the set is freed with the last ComRef.
    set.adopt(IndexSetImpl::create());
    const ZyResult r = helper->addTransformDescendants(c, start, set.get());
    if (result) *result = r;
    return set;
  }

  ComRef<IndexMarkupHelperEd> helper;
  Database db;
};

TEST_F(MarkupHelper, TransformsBelowATransform) {
  // 4 and 5 hang below 3, 6 below 0.
  const Object c = cluster({0xFFFF, 0, 1, 1, 3, 4, 0});
  // 5 is found through 4, whose parent is 3. The start itself is not part of the answer.
  EXPECT_EQ(sorted(below(c, 3).get()), (std::vector<u32>{4, 5}));
  EXPECT_EQ(sorted(below(c, 0).get()), (std::vector<u32>{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(sorted(below(c, 6).get()).empty());
  ZyResult r = ZY_OK;
  // The cluster has transforms 0 to 6, so 7 is the first index out of range.
  below(c, 7, &r);
  EXPECT_EQ(r, ZY_E_FAIL);
  below(Object(), 0, &r);
  EXPECT_EQ(r, ZY_E_INVALIDARG);
  // The one helper of the program.
  EXPECT_EQ(createView<IndexMarkupHelperEd>(CLSID_IndexMarkupHelperImpl), helper);
}

TEST_F(MarkupHelper, RandomClustersMatchAWalkUpTheParents) {
  // A fixed seed gives the same clusters on each run, so a reported round and start can be
  // reproduced.
  std::mt19937 random(11);
  for (int round = 0; round < 60; ++round) {
    const u32 n = 1 + random() % 40;
    std::vector<u16> parents;
    // The first transform is always a root, which also keeps random() % i from dividing by zero.
    // Other parents are drawn below i, so no cycle can arise.
    for (u32 i = 0; i < n; ++i) parents.push_back(i == 0 || random() % 5 == 0 ? 0xFFFF : (u16)(random() % i));
    const Object c = cluster(parents);
    for (u32 start = 0; start < n; ++start) {
      std::vector<u32> expected;
      // Parents have lower indices than their children, so nothing before start can lie below it,
      // and expected comes out already sorted. With parents {none, 0, 1} and start 0, transform 2
      // climbs to 1, then to 0, and is taken.
      for (u32 i = start + 1; i < n; ++i) {
        for (u32 p = parents[i]; p != 0xFFFF; p = parents[p]) {
          if (p == start) {
            expected.push_back(i);
            break;
          }
        }
      }
      ASSERT_EQ(sorted(below(c, start).get()), expected) << "round " << round << " start " << start;
    }
  }
}

TEST_F(MarkupHelper, BundleEntriesBelowAnEntry) {
  std::mt19937 random(5);
  for (int round = 0; round < 12; ++round) {
    const u32 n = 2 + random() % 14;
    std::vector<Group> groups;
    std::vector<int> parent;
    for (u32 i = 0; i < n; ++i) {
      // -1 marks a group without a parent; any other value names a group already created, as the
      // next lines need.
      const int p = i == 0 || random() % 4 == 0 ? -1 : (int)(random() % i);
      parent.push_back(p);
      groups.push_back(Group::create(nullptr, p < 0 ? Group() : groups[p], db));
    }
    const AnimationBundle bundle = AnimationBundle::create(nullptr, db);
    // Some groups twice (the later entry wins), some not at all.
    std::vector<u32> entryGroup;
    for (u32 e = 0; e < n + 3; ++e) {
      const u32 g = random() % n;
      entryGroup.push_back(g);
      bundle.addEntry(groups[g], 3 * e);
    }
    for (u32 start = 0; start < entryGroup.size(); ++start) {
      std::vector<u32> expected;
      for (u32 g = 0; g < n; ++g) {
        bool inside = false;
        // The walk begins at the parent, so the entry's own group is not inside, nor is another
        // entry of that same group.
        for (int p = parent[g]; p >= 0 && !inside; p = parent[p]) inside = (u32)p == entryGroup[start];
        if (!inside) continue;
        // Searches from the last entry down, and the test before the decrement stops it at 0
        // without wrapping. With entry groups {0, 1, 1} and group 1 below group 0, start 0 expects
        // {2}, not 1. A group without an entry adds nothing.
        for (u32 e = (u32)entryGroup.size(); e-- > 0;) {
          if (entryGroup[e] != g) continue;
          expected.push_back(e);
          break;
        }
      }
      // Entries were collected in group order, which need not be entry order.
      std::sort(expected.begin(), expected.end());
      ComRef<IndexSetEd> set;
      set.adopt(IndexSetImpl::create());
      ASSERT_EQ(helper->addEntryDescendants(bundle, start, set.get()), ZY_OK);
      ASSERT_EQ(sorted(set.get()), expected) << "round " << round << " start " << start;
    }
  }
  ComRef<IndexSetEd> set;
  set.adopt(IndexSetImpl::create());
  EXPECT_EQ(helper->addEntryDescendants(Object(), 0, set.get()), ZY_E_INVALIDARG);
}

}  // namespace
