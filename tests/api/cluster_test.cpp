// Clusters, their transform iterator and cluster instances: the fixed-point
// rotations, parents before children, attachments, instance-only geoms,
// transforms relative to groups against Eigen through parent groups and
// parent transforms, and posing from an animation (also with each request
// refused).
#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <cmath>
#include <functional>
#include <random>

#include "support/allocsweep.h"
#include "world/cluster.h"
#include "world_fixture.h"

namespace {

using namespace Zy;

typedef Eigen::Matrix<double, 4, 4, Eigen::RowMajor> M4;
typedef Eigen::Matrix<double, 3, 3, Eigen::RowMajor> M3;

// The row-vector matrix of a pose: rotation rows of the quaternion (a
// fixed-point one is not quite of unit length and is taken as it is), the
// translation in the last row.
M4 poseMatrix(const Vec3f& t, const Quat4f& q) {
  const Eigen::Quaterniond e(q.w, q.x, q.y, q.z);
  M4 m = M4::Identity();
  m.block<3, 3>(0, 0) = e.toRotationMatrix().transpose();
  m(3, 0) = t.x;
  m(3, 1) = t.y;
  m(3, 2) = t.z;
  return m;
}

// The quaternion of a row-vector matrix's rotation rows, each row
// normalised first (products of fixed-point rotations are not quite
// orthonormal).
Eigen::Quaterniond quaternionOf(const M4& m) {
  M3 r = m.block<3, 3>(0, 0);
  for (int i = 0; i < 3; ++i) r.row(i).normalize();
  return Eigen::Quaterniond(M3(r.transpose()));
}

// Within a fixed-point step per component (either sign of the quaternion).
::testing::AssertionResult sameRotation(const Quat4f& q, const Eigen::Quaterniond& e, double tolerance) {
  const double s = q.x * e.x() + q.y * e.y() + q.z * e.z() + q.w * e.w() < 0 ? -1 : 1;
  const double d[4] = {q.x - s * e.x(), q.y - s * e.y(), q.z - s * e.z(), q.w - s * e.w()};
  for (double c : d)
    if (std::fabs(c) > tolerance)
      return ::testing::AssertionFailure() << "(" << q.x << ", " << q.y << ", " << q.z << ", " << q.w << ") vs ("
                                           << e.x() << ", " << e.y() << ", " << e.z() << ", " << e.w() << ")";
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult sameTranslation(const Vec3f& v, const M4& m, double tolerance = 1e-4) {
  return near3(v, m(3, 0), m(3, 1), m(3, 2), tolerance);
}

Quat4f randomUnit(std::mt19937& rng) {
  std::normal_distribution<double> n(0, 1);
  double v[4], l = 0;
  for (double& x : v) {
    x = n(rng);
    l += x * x;
  }
  l = std::sqrt(l);
  return Quat4f{(float)(v[0] / l), (float)(v[1] / l), (float)(v[2] / l), (float)(v[3] / l)};
}

// A stored fixed-point quaternion as floats.
Quat4f fixedPoint(const Quat4f& q) {
  auto f = [](float c) { return (float)(s16)(c * 16384.0f) / 16384.0f; };
  return Quat4f{f(q.x), f(q.y), f(q.z), f(q.w)};
}

class ClusterTest : public WorldApiTest {
protected:
  void SetUp() override {
    WorldApiTest::SetUp();
    db = Database(path("rig.zy").c_str(), 3);
    ASSERT_TRUE(db.isValid());
    zone = Zone::create("zone", db);
    box = Region::create("box", Box3f{{-1, -1, -1}, {1, 1, 1}}, db);
  }
  void TearDown() override {
    db = Database();
    zone = Zone();
    box = Region();
    WorldApiTest::TearDown();
  }
  Database db;
  Zone zone;
  Region box;
};

const Vec3f kOne{1, 1, 1};

TEST_F(ClusterTest, RotationsAreKeptInFixedPoint) {
  const Cluster cluster = Cluster::create("fixed", db);
  const TransformIterator it = cluster.transforms();
  const struct {
    Quat4f given;
    float read[4];
  } cases[] = {
      {{0, 0, 0.7071f, 0.7071f}, {0, 0, 0.70709228515625f, 0.70709228515625f}},
      {{0, 0, 0, 1}, {0, 0, 0, 1}},
      {{-0.5f, 0.5f, -0.5f, 0.5f}, {-0.5f, 0.5f, -0.5f, 0.5f}},
      // Truncated toward zero on both sides.
      {{-0.70711f, 0, 0, 0.70711f}, {-0.70709228515625f, 0, 0, 0.70709228515625f}},
  };
  for (const auto& c : cases) {
    const u32 index = it.addRoot(Vec3f{1, 2, 3}, Vec3f{1, 2, 0.5f}, c.given);
    ASSERT_TRUE(it.seek(index));
    const Quat4f q = it.rotation();
    EXPECT_TRUE(q.x == c.read[0] && q.y == c.read[1] && q.z == c.read[2] && q.w == c.read[3])
        << q.x << " " << q.y << " " << q.z << " " << q.w;
    EXPECT_TRUE(same3(it.translation(), Vec3f{1, 2, 3}));
    EXPECT_TRUE(same3(it.scale(), Vec3f{1, 2, 0.5f}));
  }
  const ZytCluster* c = implOf<ZytCluster>(cluster);
  EXPECT_EQ(c->transform(0).pose.rotation[2], 11585);
  EXPECT_EQ(c->transform(0).pose.rotation[3], 11585);
  EXPECT_EQ(c->transform(3).pose.rotation[0], -11585);
}

TEST_F(ClusterTest, ParentsComeBeforeTheirChildren) {
  const Cluster cluster = Cluster::create("chain", db);
  const TransformIterator it = cluster.transforms();
  EXPECT_FALSE(it.valid());
  const Quat4f q{0, 0, 0, 1};
  const char* const message = "The parent transform must precede the transform";
  expectCheckMessages({{message, [&] { return it.add(kOne, kOne, q, 0) == 0; }}});
  EXPECT_EQ(it.addRoot(kOne, kOne, q), 0u);
  EXPECT_EQ(it.add(kOne, kOne, q, 0), 1u);
  expectCheckMessages({
      {message, [&] { return it.add(kOne, kOne, q, 2) == 0; }},
      {message, [&] { return it.add(kOne, kOne, q, 0xFFFF) == 0; }},
  });
  EXPECT_EQ(cluster.transformCount(), 2u);
  u32 parent = 77;
  ASSERT_TRUE(it.seek(0));
  EXPECT_FALSE(it.parent(parent));
  EXPECT_EQ(parent, 77u);
  ASSERT_TRUE(it.seek(1));
  EXPECT_TRUE(it.parent(parent));
  EXPECT_EQ(parent, 0u);
  // Past the end the readers answer zeros.
  EXPECT_FALSE(it.seek(2));
  EXPECT_TRUE(same3(it.translation(), Vec3f{0, 0, 0}));
  EXPECT_FALSE(it.parent(parent));
  EXPECT_FALSE(it.geoms().isValid());
  EXPECT_EQ(it.next(), ZY_OK);
  // A null cluster gives an iterator over nothing.
  const TransformIterator none = Cluster().transforms();
  EXPECT_FALSE(none.valid());
  EXPECT_EQ(none.addRoot(kOne, kOne, q), 0u);
  EXPECT_EQ(Utils::lastError(), ZY_E_NULL_HANDLE);
}

TEST_F(ClusterTest, The65536thTransformIsRefused) {
  const Cluster cluster = Cluster::create("huge", db);
  const TransformIterator it = cluster.transforms();
  for (u32 i = 0; i < 0xFFFF; ++i) ASSERT_EQ(it.addRoot(kOne, kOne, Quat4f{0, 0, 0, 1}), i);
  Utils::clearLastError();
  EXPECT_EQ(it.addRoot(kOne, kOne, Quat4f{0, 0, 0, 1}), 0u);
  EXPECT_EQ(Utils::lastError(), ZY_E_INVALIDARG);
  EXPECT_EQ(it.add(kOne, kOne, Quat4f{0, 0, 0, 1}, 5), 0u);
  EXPECT_EQ(cluster.transformCount(), 0xFFFFu);
}

TEST_F(ClusterTest, AttachingGeomsToTransforms) {
  const Cluster cluster = Cluster::create("parts", db);
  const TransformIterator it = cluster.transforms();
  const Quat4f q{0, 0, 0, 1};
  it.addRoot(kOne, kOne, q);
  it.add(kOne, kOne, q, 0);
  const Region other = Region::create("other", Box3f{{0, 0, 0}, {1, 1, 1}}, db);
  const Light lamp = Light::create("lamp", db);
  it.seek(5);
  expectCheckMessages({
      {"Cannot add geom to invalid transform", [&] { return it.addGeom(box) == ZY_E_INVALIDARG; }},
      {"Cannot remove geom from invalid transform", [&] { return it.removeGeom(box) == ZY_E_INVALIDARG; }},
  });
  ASSERT_TRUE(it.seek(1));
  EXPECT_EQ(it.geoms().count(), 0u);
  EXPECT_TRUE(it.geoms().isValid());
  EXPECT_EQ(it.removeGeom(Geom()), ZY_E_FAIL);
  ASSERT_EQ(it.addGeom(other), ZY_OK);
  ASSERT_EQ(it.addGeom(box), ZY_OK);
  EXPECT_EQ(it.addGeom(box), ZY_E_FAIL);
  EXPECT_EQ(it.addGeom(lamp), ZY_E_INVALIDARG);
  EXPECT_EQ(it.addGeom(Geom()), ZY_E_NULL_HANDLE);
  const List on1 = it.geoms();
  ASSERT_EQ(on1.count(), 2u);
  EXPECT_EQ(on1.item(0), other);
  EXPECT_EQ(on1.item(1), box);
  // Each request refused in turn: both geoms, or no list and out of memory.
  sweepList(
      "geoms of a transform", [&] { return it.geoms(); },
      [&](const List& on) {
        ASSERT_EQ(on.count(), 2u) << "a list short of some geoms";
        EXPECT_EQ(on.item(0), other);
        EXPECT_EQ(on.item(1), box);
      });
  ASSERT_TRUE(it.seek(0));
  ASSERT_EQ(it.addGeom(box), ZY_OK);
  ASSERT_TRUE(it.seek(1));
  ASSERT_EQ(it.removeGeom(box), ZY_OK);
  ASSERT_EQ(it.geoms().count(), 1u);
  ASSERT_TRUE(it.seek(0));
  ASSERT_EQ(it.removeGeom(Geom()), ZY_OK);
  // Detached from every transform: no transform lists it.
  for (it.seek(0); it.valid(); it.next())
    for (u32 i = 0; i < it.geoms().count(); ++i) EXPECT_NE(it.geoms().item(i), box);
}

TEST_F(ClusterTest, InstancesKeepAStatePerTransform) {
  const Cluster cluster = Cluster::create("rig", db);
  const TransformIterator it = cluster.transforms();
  const Quat4f q{0, 0, 0, 1};
  it.addRoot(Vec3f{0, 1, 0}, kOne, q);
  it.add(Vec3f{0, 2, 0}, kOne, q, 0);
  it.add(Vec3f{1, 0, 0}, Vec3f{2, 2, 2}, q, 1);
  EXPECT_FALSE(ClusterInstance::create("no cluster", Cluster(), zone.root(), db).isValid());
  EXPECT_EQ(Utils::lastError(), ZY_E_NULL_HANDLE);
  EXPECT_FALSE(ClusterInstance::create("no group", cluster, Group(), db).isValid());
  const ClusterInstance rig = ClusterInstance::create("rigged", cluster, zone.root(), db);
  ASSERT_TRUE(rig.isValid());
  EXPECT_EQ(rig.transformCount(), 3u);
  for (u32 i = 0; i < 3; ++i) {
    EXPECT_EQ(rig.geoms(i).count(), 0u);
    EXPECT_FALSE(rig.playback(i).isValid());
  }
  Vec3f p, s;
  Quat4f r;
  bool overridden = true;
  Matrix4 m;
  expectCheckMessages({
      {"Transform index out of bounds", [&] { return rig.getTransform(Group(), 3, p, s, r, overridden) == ZY_E_INVALIDARG; }},
      {"Transform index out of bounds", [&] { return rig.getTransformMatrix(Group(), 3, m, overridden) == ZY_E_INVALIDARG; }},
      {"Transform index out of bounds", [&] { return rig.setTransformAt(3) == ZY_E_INVALIDARG; }},
      {"Transform index out of bounds", [&] { return !rig.geoms(3).isValid(); }},
      {"Transform index out of bounds", [&] { return !rig.playback(3).isValid(); }},
      {"Transform index out of bounds", [&] { return rig.addGeom(3, box) == ZY_E_INVALIDARG; }},
      {"Transform index out of bounds", [&] { return rig.bindPlayback(3, Playback()) == ZY_E_INVALIDARG; }},
  });
  ASSERT_EQ(rig.getTransform(Group(), 2, p, s, r, overridden), ZY_OK);
  EXPECT_FALSE(overridden);
  EXPECT_TRUE(same3(p, Vec3f{1, 0, 0}));
  EXPECT_TRUE(same3(s, Vec3f{2, 2, 2}));
  // In the instance's frame the chain adds up: (0, 1, 0) + (0, 2, 0) + (1, 0, 0).
  ASSERT_EQ(rig.getTransformMatrix(Group(), 2, m, overridden), ZY_OK);
  EXPECT_TRUE(near3(Vec3f{m.m[3][0], m.m[3][1], m.m[3][2]}, 1, 3, 0));

  // Written and read back without a reference.
  const Quat4f turn{0, 0.6f, 0, 0.8f};
  ASSERT_EQ(rig.setTransformRelative(Group(), 1, Vec3f{4, 5, 6}, Vec3f{1, 3, 1}, turn), ZY_OK);
  ASSERT_EQ(rig.getTransform(Group(), 1, p, s, r, overridden), ZY_OK);
  EXPECT_TRUE(overridden);
  EXPECT_TRUE(same3(p, Vec3f{4, 5, 6}));
  EXPECT_TRUE(same3(s, Vec3f{1, 3, 1}));
  EXPECT_TRUE(sameRotation(r, Eigen::Quaterniond(0.8, 0, 0.6, 0), 1.0 / 16384));
  ASSERT_EQ(rig.setTransformAt(1), ZY_OK);
  ASSERT_EQ(rig.getTransform(Group(), 1, p, s, r, overridden), ZY_OK);
  EXPECT_FALSE(overridden);
  EXPECT_TRUE(same3(p, Vec3f{0, 2, 0}));

  // Only groups are references.
  EXPECT_EQ(rig.getTransform(Group::cast(box), 0, p, s, r, overridden), ZY_OK) << "a cast to a group is null";
  Group notAGroup;
  notAGroup.setSid(box.sid());
  EXPECT_EQ(rig.getTransform(notAGroup, 0, p, s, r, overridden), ZY_E_WRONG_TYPE);
  EXPECT_EQ(rig.setTransformRelative(notAGroup, 0, p, s, r), ZY_E_WRONG_TYPE);

  // Instance-only geoms.
  const Light lamp = Light::create("lamp", db);
  EXPECT_EQ(rig.addGeom(1, lamp), ZY_E_INVALIDARG);
  ASSERT_EQ(rig.addGeom(1, box), ZY_OK);
  EXPECT_EQ(rig.addGeom(1, box), ZY_E_FAIL);
  const List own = rig.geoms(1);
  ASSERT_EQ(own.count(), 1u);
  EXPECT_EQ(own.item(0), box);
  EXPECT_EQ(rig.removeGeom(0, Geom()), ZY_E_FAIL);
  EXPECT_EQ(rig.removeGeom(2, lamp), ZY_E_FAIL);
  ASSERT_EQ(rig.removeGeom(1, box), ZY_OK);
  EXPECT_EQ(rig.geoms(1).count(), 0u);
}

// A two-level group chain above the instance, a reference group beside
// it, and a three-level transform chain: what is set relative to the
// reference reads back so, and the transforms' own values and world values
// agree with Eigen's products.
TEST_F(ClusterTest, TransformsRelativeToGroupsAgreeWithEigen) {
  std::mt19937 rng(4155);
  std::uniform_real_distribution<float> pos(-4, 4);
  const Group upper = Group::create("upper", zone.root(), db);
  const Group lower = Group::create("lower", upper, db);
  const Group reference = Group::create("reference", zone.root(), db);
  struct Placed {
    Group group;
    Vec3f t;
    Quat4f q;
  };
  Placed groups[3] = {{upper, {pos(rng), pos(rng), pos(rng)}, randomUnit(rng)},
                      {lower, {pos(rng), pos(rng), pos(rng)}, randomUnit(rng)},
                      {reference, {pos(rng), pos(rng), pos(rng)}, randomUnit(rng)}};
  for (const Placed& g : groups) {
    ASSERT_EQ(g.group.setLocalPosition(g.t), ZY_OK);
    ASSERT_EQ(g.group.setLocalOrientation(g.q), ZY_OK);
  }
  const M4 worldLower = poseMatrix(groups[1].t, groups[1].q) * poseMatrix(groups[0].t, groups[0].q);
  const M4 worldReference = poseMatrix(groups[2].t, groups[2].q);

  const Cluster cluster = Cluster::create("arm", db);
  const TransformIterator it = cluster.transforms();
  Vec3f t[3];
  Quat4f q[3];
  for (int i = 0; i < 3; ++i) {
    t[i] = Vec3f{pos(rng), pos(rng), pos(rng)};
    q[i] = randomUnit(rng);
  }
  it.addRoot(t[0], kOne, q[0]);
  it.add(t[1], kOne, q[1], 0);
  it.add(t[2], kOne, q[2], 1);
  const ClusterInstance arm = ClusterInstance::create("armed", cluster, lower, db);
  // The instance's frame of each transform, as the cluster holds them.
  M4 frame[3];
  for (int i = 0; i < 3; ++i) {
    const M4 local = poseMatrix(t[i], fixedPoint(q[i]));
    frame[i] = i ? M4(local * frame[i - 1]) : local;
  }
  Vec3f p, s;
  Quat4f r;
  bool overridden = false;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(arm.getTransform(zone.root(), (u32)i, p, s, r, overridden), ZY_OK);
    const M4 world = frame[i] * worldLower;
    EXPECT_TRUE(sameTranslation(p, world)) << i;
    // Each level adds its fixed-point and single-precision steps.
    const double chain = 3.0 / 16384;
    EXPECT_TRUE(sameRotation(r, quaternionOf(world), chain)) << i;
    ASSERT_EQ(arm.getTransform(reference, (u32)i, p, s, r, overridden), ZY_OK);
    const M4 relative = world * worldReference.inverse();
    EXPECT_TRUE(sameTranslation(p, relative)) << i;
    EXPECT_TRUE(sameRotation(r, quaternionOf(relative), chain)) << i;
  }

  // Set relative to the reference, from the last transform up so that
  // each parent still has the cluster's values when its child is set.
  for (int i = 2; i >= 0; --i) {
    const Vec3f given{pos(rng), pos(rng), pos(rng)};
    const Quat4f turn = randomUnit(rng);
    ASSERT_EQ(arm.setTransformRelative(reference, (u32)i, given, kOne, turn), ZY_OK);
    ASSERT_EQ(arm.getTransform(reference, (u32)i, p, s, r, overridden), ZY_OK);
    EXPECT_TRUE(overridden);
    EXPECT_TRUE(near3(p, given.x, given.y, given.z)) << i;
    EXPECT_TRUE(sameRotation(r, Eigen::Quaterniond(turn.w, turn.x, turn.y, turn.z), 1.0 / 16384)) << i;
    // Its own values: relative to its parent transform in the instance's
    // frame.
    const M4 world = poseMatrix(given, turn) * worldReference;
    const M4 inFrame = world * worldLower.inverse();
    const M4 own = i ? M4(inFrame * frame[i - 1].inverse()) : inFrame;
    ASSERT_EQ(arm.getTransform(Group(), (u32)i, p, s, r, overridden), ZY_OK);
    EXPECT_TRUE(sameTranslation(p, own)) << i;
    EXPECT_TRUE(sameRotation(r, quaternionOf(own), 2.0 / 16384)) << i;
  }
}

TEST_F(ClusterTest, PosingFromAnAnimationLeavesTheTransformAnimated) {
  const Cluster cluster = Cluster::create("puppet", db);
  const TransformIterator it = cluster.transforms();
  it.addRoot(Vec3f{0, 0, 0}, kOne, Quat4f{0, 0, 0, 1});
  it.add(Vec3f{0, 1, 0}, kOne, Quat4f{0, 0, 0, 1}, 0);
  const ClusterInstance puppet = ClusterInstance::create("posed", cluster, zone.root(), db);
  const Animation walk = Animation::create("walk", db);
  ASSERT_EQ(walk.open(), ZY_OK);
  // Transform 1: translation on track 3, rotation on track 4.
  walk.addKey(3, 0, Vec4f{0, 1, 0, 1}, 0);
  walk.addKey(3, 0, Vec4f{0, 3, 0, 1}, 2);
  walk.addKey(4, 0, Vec4f{0, 0, 0, 1}, 0);
  walk.addKey(4, 0, Vec4f{0, 0, 1, 0}, 2);
  ASSERT_EQ(walk.close(), ZY_OK);
  EXPECT_EQ(puppet.play(5, walk, 1), ZY_E_INVALIDARG);
  EXPECT_EQ(puppet.play(1, Animation(), 1), ZY_E_NULL_HANDLE);
  ASSERT_EQ(puppet.play(1, walk, 1), ZY_OK);
  Vec3f p, s;
  Quat4f r;
  bool overridden = false;
  ASSERT_EQ(puppet.getTransform(Group(), 1, p, s, r, overridden), ZY_OK);
  EXPECT_TRUE(overridden);
  EXPECT_TRUE(near3(p, 0, 2, 0));
  // Halfway between no turn and a half turn about z, normalised.
  EXPECT_TRUE(sameRotation(r, Eigen::Quaterniond(0.70710678, 0, 0, 0.70710678), 2.0 / 16384));
  EXPECT_FALSE(puppet.playback(1).isValid()) << "no playback stays bound";
  errors->lines.clear();
  EXPECT_EQ(puppet.setTransformAt(1), ZY_E_FAIL);
  EXPECT_TRUE(errors->saw("Transform is animated"));
  // The untouched transform can still be reset.
  EXPECT_EQ(puppet.setTransformAt(0), ZY_OK);
  // Every transform at once, and bound playbacks.
  const Playback playback = Playback::create();
  ASSERT_EQ(puppet.setPlayback(playback), ZY_OK);
  EXPECT_EQ(puppet.playback(0), playback);
  EXPECT_EQ(puppet.playback(1), playback);
  ASSERT_EQ(puppet.bindPlayback(0, Playback()), ZY_OK);
  EXPECT_FALSE(puppet.playback(0).isValid());
  ASSERT_EQ(puppet.setPlayback(Playback()), ZY_OK);
  ASSERT_EQ(puppet.play(walk, 2), ZY_OK);
  ASSERT_EQ(puppet.getTransform(Group(), 1, p, s, r, overridden), ZY_OK);
  EXPECT_TRUE(near3(p, 0, 3, 0));
}

// Posing one transform or all from an animation, and binding a playback to
// one or all, with each request refused in turn (once and from then on):
// ZY_OK with the pose of the animation (the playback bound), or out of
// memory with the transforms as they were (the rest pose, nothing bound).
TEST_F(ClusterTest, PosingOrBindingWithoutMemoryIsWholeOrUnchanged) {
  const Cluster cluster = Cluster::create("puppet", db);
  const TransformIterator it = cluster.transforms();
  it.addRoot(Vec3f{0, 0, 0}, kOne, Quat4f{0, 0, 0, 1});
  it.add(Vec3f{0, 1, 0}, kOne, Quat4f{0, 0, 0, 1}, 0);
  const Animation walk = Animation::create("walk", db);
  ASSERT_EQ(walk.open(), ZY_OK);
  // Transform 0 on tracks 0 and 1, transform 1 on tracks 3 and 4: a move
  // along y.
  walk.addKey(0, 0, Vec4f{0, 2, 0, 1}, 0);
  walk.addKey(0, 0, Vec4f{0, 4, 0, 1}, 2);
  walk.addKey(1, 0, Vec4f{0, 0, 0, 1}, 0);
  walk.addKey(3, 0, Vec4f{0, 1, 0, 1}, 0);
  walk.addKey(3, 0, Vec4f{0, 3, 0, 1}, 2);
  walk.addKey(4, 0, Vec4f{0, 0, 0, 1}, 0);
  ASSERT_EQ(walk.close(), ZY_OK);
  // Each run has an instance and a playback of its own.
  ClusterInstance puppet;
  Playback playback;
  // The local y of a transform (its pose, no reference group).
  auto localY = [&](u32 index, bool& overridden) {
    Vec3f p{0, 0, 0}, s;
    Quat4f r;
    EXPECT_EQ(puppet.getTransform(Group(), index, p, s, r, overridden), ZY_OK);
    return p.y;
  };
  struct Case {
    const char* name;
    std::function<ZyResult()> call;
    float posed[2];  // the local y of each transform once posed
    bool bound[2];
  };
  const Case cases[] = {
      {"pose one transform", [&] { return puppet.play(1, walk, 1); }, {0, 2}, {false, false}},
      {"pose every transform", [&] { return puppet.play(walk, 1); }, {3, 2}, {false, false}},
      {"bind one transform", [&] { return puppet.bindPlayback(1, playback); }, {0, 1}, {false, true}},
      {"bind every transform", [&] { return puppet.setPlayback(playback); }, {0, 1}, {true, true}},
  };
  for (const Case& c : cases) {
    allocsweep::sweep(c.name, [&](const allocsweep::Run& run) {
      {
        const allocsweep::Unrefused setUp;
        puppet = ClusterInstance::create(nullptr, cluster, zone.root(), db);
        playback = Playback::create();
        ASSERT_TRUE(puppet.isValid() && playback.isValid());
      }
      const ZyResult r = c.call();
      run.recover();
      const bool done = r == ZY_OK;
      if (!done) {
        EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
      }
      for (u32 i = 0; i < 2; ++i) {
        bool overridden = false;
        const float rest = i == 0 ? 0.0f : 1.0f;
        EXPECT_NEAR(localY(i, overridden), done ? c.posed[i] : rest, 1e-4) << i;
        EXPECT_EQ(puppet.playback(i), done && c.bound[i] ? playback : Playback()) << i;
      }
      ASSERT_EQ(puppet.setPlayback(Playback()), ZY_OK);
      ASSERT_EQ(puppet.destroy(), ZY_OK);
      puppet = ClusterInstance();
      playback = Playback();
    });
  }
}

}  // namespace
