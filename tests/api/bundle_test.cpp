// Animation bundles: binding all entries or one, posing all or one from an
// animation, the index check, and the copy of the figure; a group's own
// binding and pose.
#include "world/mover.h"
#include "world_fixture.h"

namespace {

using Zy::Animation;
using Zy::AnimationBundle;
using Zy::Database;
using Zy::Group;
using Zy::Instance;
using Zy::Playback;
using Zy::Region;

const double kHalf = 0.70710678118654752;

class Bundles : public WorldApiTest {
protected:
  void SetUp() override {
    WorldApiTest::SetUp();
    db = Database(path("figure.zy").c_str(), 3);
    // Tracks k, k + 1, k + 2 for offsets 0 and 3: at time 1 translation
    // (1, 2, 3) / (10, 20, 30), a quarter turn about z / x, scale 2 / 3.
    pose = Animation::create("pose", db);
    pose.open();
    key(0, {0, 0, 0, 1}, {2, 4, 6, 1});
    key(1, {0, 0, 0, 1}, {0, 0, 1, 0});
    key(2, {1, 1, 1, 1}, {3, 3, 3, 1});
    key(3, {0, 0, 0, 1}, {20, 40, 60, 1});
    key(4, {0, 0, 0, 1}, {1, 0, 0, 0});
    key(5, {1, 1, 1, 1}, {5, 5, 5, 1});
    pose.close();
  }
  void TearDown() override {
    pose = Animation();
    db = Database();
    WorldApiTest::TearDown();
  }
  void key(u32 track, Vec4f at0, Vec4f at2) {
    pose.addKey(track, 0, at0, 0);
    pose.addKey(track, 0, at2, 2);
  }
  static ::testing::AssertionResult posed(const Group& g, int which) {
    const double t[2][3] = {{1, 2, 3}, {10, 20, 30}};
    const double q[2][4] = {{0, 0, kHalf, kHalf}, {kHalf, 0, 0, kHalf}};
    const double s[2] = {2, 3};
    ::testing::AssertionResult r = near3(g.localPosition(), t[which][0], t[which][1], t[which][2]);
    if (!r) return r;
    const Quat4f o = g.localOrientation();
    const double d = std::fabs(o.x * q[which][0] + o.y * q[which][1] + o.z * q[which][2] + o.w * q[which][3]);
    if (std::fabs(d - 1) > 1e-5) return ::testing::AssertionFailure() << "rotation " << o.x << " " << o.y << " " << o.z;
    return near3(g.scaleVec(), s[which], s[which], s[which]);
  }

  Database db;
  Animation pose;
};

TEST_F(Bundles, BindingAndPosing) {
  const Group g0 = Group::create("bone0", Group(), db), g1 = Group::create("bone1", Group(), db);
  const AnimationBundle b = AnimationBundle::create("figure", db);
  EXPECT_EQ(b.addEntry(g0, 0), 0);
  const Playback p = Playback::create();
  ASSERT_EQ(b.setPlayback(p), ZY_OK);
  EXPECT_EQ(b.entryPlayback(0), p);
  // Added later: bound at once.
  EXPECT_EQ(b.addEntry(g1, 3), 1);
  EXPECT_EQ(b.entryPlayback(1), p);
  EXPECT_EQ(b.animationCount(), 2u);
  Group g;
  u32 offset = 0;
  ASSERT_EQ(b.entry(1, g, offset), ZY_OK);
  EXPECT_EQ(g, g1);
  EXPECT_EQ(offset, 3u);
  expectCheckMessages({
      {"AnimationBundle index out of bounds", [&] { return b.entry(2, g, offset) == ZY_E_INVALIDARG; }},
      {"AnimationBundle index out of bounds", [&] { return !b.entryPlayback(2).isValid(); }},
      {"AnimationBundle index out of bounds", [&] { return b.bindEntry(5, p) == ZY_E_INVALIDARG; }},
      {"AnimationBundle index out of bounds", [&] { return b.play(2, pose, 1) == ZY_E_INVALIDARG; }},
  });
  // One entry: that group alone is posed and unbound.
  ASSERT_EQ(b.play(1, pose, 1), ZY_OK);
  EXPECT_TRUE(posed(g1, 1));
  EXPECT_FALSE(b.entryPlayback(1).isValid());
  EXPECT_EQ(b.entryPlayback(0), p);
  EXPECT_TRUE(near3(g0.localPosition(), 0, 0, 0));
  // All: every group posed from its offset, no playback left.
  ASSERT_EQ(b.play(pose, 1), ZY_OK);
  EXPECT_TRUE(posed(g0, 0));
  EXPECT_TRUE(posed(g1, 1));
  EXPECT_FALSE(b.entryPlayback(0).isValid());
  EXPECT_FALSE(b.entryPlayback(1).isValid());
  // One entry bound alone.
  ASSERT_EQ(b.bindEntry(0, p), ZY_OK);
  EXPECT_EQ(b.entryPlayback(0), p);
  EXPECT_FALSE(b.entryPlayback(1).isValid());
  ASSERT_EQ(b.setPlayback(Playback()), ZY_OK);
  // Required handles.
  EXPECT_EQ(b.addEntry(Group(), 0), 0);
  EXPECT_EQ(b.animationCount(), 2u);
  EXPECT_EQ(b.play(Animation(), 1), ZY_E_NULL_HANDLE);
  EXPECT_EQ(AnimationBundle().play(pose, 1), ZY_E_NULL_HANDLE);
}

TEST_F(Bundles, AGroupsOwnBindingAndPose) {
  const Group g = Group::create(nullptr, Group(), db);
  const Playback p = Playback::create(), q = Playback::create();
  ASSERT_EQ(g.setPlayback(p, 3), ZY_OK);
  ASSERT_EQ(g.setPlayback(p, 6), ZY_OK);
  EXPECT_EQ(g.playbackTrackOffset(), 3);
  EXPECT_EQ(g.playback(), p);
  ASSERT_EQ(g.setPlayback(q, 0), ZY_OK);
  ASSERT_EQ(g.play(pose, 3, 1), ZY_OK);
  EXPECT_FALSE(g.playback().isValid());
  EXPECT_EQ(g.playbackTrackOffset(), 0);
  EXPECT_TRUE(posed(g, 1));
  Utils::clearLastError();
  EXPECT_EQ(g.play(Animation(), 0, 1), ZY_E_NULL_HANDLE);
}

TEST_F(Bundles, Copies) {
  const Region shape = Region::create(nullptr, Box3f{{0, 0, 0}, {1, 1, 1}}, db);
  const Group p1 = Group::create("p1", Group(), db), p2 = Group::create("p2", Group(), db);
  const Group e1 = Group::create("e1", p1, db), e2 = Group::create("e2", p2, db);
  const Group below = Group::create("below", e1, db);
  const Group inner = Group::create("inner", e1, db);
  ASSERT_EQ(e1.setLocalPosition(Vec3f{1, 2, 3}), ZY_OK);
  ASSERT_EQ(below.setLocalPosition(Vec3f{4, 5, 6}), ZY_OK);
  ASSERT_EQ(below.setScale(2), ZY_OK);
  Instance::create(nullptr, shape, below, db);

  // An empty bundle copies to an empty one.
  const AnimationBundle empty = AnimationBundle::create(nullptr, db);
  const AnimationBundle emptyCopy = empty.copy();
  ASSERT_TRUE(emptyCopy.isValid());
  EXPECT_NE(emptyCopy, empty);
  EXPECT_EQ(emptyCopy.animationCount(), 0u);

  // Entries: e1 twice at two offsets, e2, and inner (an entry's group
  // below another's) before and after its parent's entry.
  const AnimationBundle b = AnimationBundle::create("figure", db);
  b.addEntry(inner, 9);
  b.addEntry(e1, 0);
  b.addEntry(e2, 3);
  b.addEntry(e1, 6);
  for (bool attach : {true, false}) {
    SCOPED_TRACE(attach ? "attached" : "loose");
    const AnimationBundle c = b.copy(attach);
    ASSERT_EQ(c.animationCount(), 4u);
    Group copies[4];
    u32 offsets[4];
    for (u32 i = 0; i < 4; ++i) ASSERT_EQ(c.entry(i, copies[i], offsets[i]), ZY_OK);
    EXPECT_EQ((std::vector<u32>{offsets[0], offsets[1], offsets[2], offsets[3]}), (std::vector<u32>{9, 0, 3, 6}));
    EXPECT_EQ(copies[1], copies[3]);
    for (const Group& g : copies) {
      EXPECT_FALSE(g.isPersistent());
      EXPECT_FALSE(g.playback().isValid());
    }
    EXPECT_NE(copies[1], e1);
    // The roots hang where their sources hang, with the same transform.
    EXPECT_EQ(copies[1].parent(), attach ? p1 : Group());
    EXPECT_EQ(copies[2].parent(), attach ? p2 : Group());
    EXPECT_TRUE(near3(copies[1].localPosition(), 1, 2, 3));
    // An entry's group below another entry's group hangs under its copy.
    EXPECT_EQ(copies[0].parent(), copies[1]);
    // A group that is no entry's is copied under its parent's copy, with
    // its transform and instances.
    const Zy::List children = copies[1].children(0);
    ASSERT_EQ(children.count(), 2u);
    Group belowCopy;
    for (u32 i = 0; i < 2; ++i)
      if (Group::cast(children.item(i)) != copies[0]) belowCopy = Group::cast(children.item(i));
    ASSERT_TRUE(belowCopy.isValid());
    EXPECT_TRUE(near3(belowCopy.localPosition(), 4, 5, 6));
    EXPECT_TRUE(near3(belowCopy.scaleVec(), 2, 2, 2));
    ASSERT_EQ(belowCopy.instances().count(), 1u);
    EXPECT_EQ(Instance::cast(belowCopy.instances().item(0)).geom(), shape);
  }
  // The sources keep their own children; their parents gained the
  // attached copies.
  EXPECT_EQ(e1.children(0).count(), 2u);
  EXPECT_EQ(p1.children(0).count(), 2u);
  EXPECT_EQ(p2.children(0).count(), 2u);
}

// Restored child and sibling references may close a cycle that setParent
// refuses, or list a group in two rows: the copy of the figure ends there
// and fails as damaged data, with a logged line, and hangs nothing into
// the world.
TEST_F(Bundles, StoredChildCyclesFailTheCopy) {
  const Group p = Group::create("p", Group(), db);
  const Group e1 = Group::create("e1", p, db);
  const Group x = Group::create("x", e1, db), k = Group::create("k", e1, db);
  const Group e2 = Group::create("e2", k, db);
  const AnimationBundle b = AnimationBundle::create("figure", db);
  b.addEntry(e1, 0);
  b.addEntry(e2, 3);
  ZytMover* mk = Zy::implOf<ZytMover>(k);
  ZytMover* me2 = Zy::implOf<ZytMover>(e2);
  // e1's children, as setParent links them: k, x.
  ASSERT_EQ(mk->nextSibling(), Zy::recordOf(x));
  ZytOIDRef<>& nextOfX = const_cast<ZytOIDRef<>&>(Zy::implOf<ZytMover>(x)->nextSibling());
  ZytOIDRef<>& firstOfK = const_cast<ZytOIDRef<>&>(mk->firstChild());
  ZytOIDRef<>& firstOfE2 = const_cast<ZytOIDRef<>&>(me2->firstChild());
  const struct {
    const char* name;
    ZytOIDRef<>& link;
    Group to;
  } cycles[] = {
      {"x's next sibling is k, before it", nextOfX, k},
      {"k's first child is k", firstOfK, k},
      {"e2's first child is e1, an entry above it", firstOfE2, e1},
      {"e2's first child is k, no entry, above it", firstOfE2, k},
      {"k's first child is x, also e1's child", firstOfK, x},
  };
  for (const auto& cycle : cycles) {
    SCOPED_TRACE(cycle.name);
    const ZytOIDRef<> kept = cycle.link;
    cycle.link = Zy::recordOf(cycle.to);
    for (bool attach : {true, false}) {
      errors->lines.clear();
      Utils::clearLastError();
      EXPECT_FALSE(b.copy(attach).isValid()) << attach;
      EXPECT_EQ(Utils::lastError(), ZY_E_CORRUPT) << attach;
      EXPECT_TRUE(errors->saw("error|api|The stored children of a bundle's groups are no tree")) << attach;
      EXPECT_EQ(p.children(0).count(), 1u) << attach;
    }
    cycle.link = kept;
  }
  // The figure as it was: copied whole and hung beside its source.
  const AnimationBundle c = b.copy(true);
  ASSERT_TRUE(c.isValid());
  EXPECT_EQ(p.children(0).count(), 2u);
  Group copies[2];
  u32 offset = 0;
  for (u32 i = 0; i < 2; ++i) ASSERT_EQ(c.entry(i, copies[i], offset), ZY_OK);
  EXPECT_EQ(copies[0].children(-1).count(), 3u);
  EXPECT_EQ(copies[1].parent().parent(), copies[0]);
}

TEST_F(Bundles, AnEntryWhoseGroupIsGoneCopiesToAnEmptyEntry) {
  const Group parent = Group::create("parent", Group(), db);
  const Group kept = Group::create("kept", parent, db), gone = Group::create("gone", parent, db);
  const AnimationBundle b = AnimationBundle::create("figure", db);
  b.addEntry(gone, 0);
  b.addEntry(kept, 3);
  ASSERT_EQ(gone.destroy(), ZY_OK);
  endFrame();
  const AnimationBundle c = b.copy(true);
  ASSERT_EQ(c.animationCount(), 2u);
  Group g;
  u32 offset = 0;
  ASSERT_EQ(c.entry(0, g, offset), ZY_OK);
  EXPECT_FALSE(g.isValid());
  EXPECT_EQ(offset, 0u);
  ASSERT_EQ(c.entry(1, g, offset), ZY_OK);
  EXPECT_EQ(g.parent(), parent);
  EXPECT_EQ(parent.children(0).count(), 2u);
}

}  // namespace
