// Groups: placement relative to any reference group against Eigen's
// row-vector composition of random hierarchies; the frame rules' edge
// cases; the hierarchy's lists, copies and destruction.
#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <functional>

#include "support/allocsweep.h"
#include "world_fixture.h"

namespace {

using Zy::Database;
using Zy::Group;
using Zy::List;
using Zy::Zone;

typedef Eigen::Matrix<double, 4, 4, Eigen::RowMajor> M4;
typedef Eigen::Matrix<double, 3, 3, Eigen::RowMajor> M3;
typedef Eigen::Matrix<double, 1, 3> R3;

enum { NONE = -1, ZONE_A = -2, ZONE_B = -3 };

// One group of the model: what the test gave it.
struct Node {
  int parent;
  int depth;
  Vec3f t;
  Quat4f q;
  Vec3f s;  // (1, 1, 1): not scaled
  bool uniform;
  bool motion;
  Vec3f velocity;
  Vec3f axis;
  Group group;
};

R3 row(const Vec3f& v) { return R3(v.x, v.y, v.z); }
Vec3f vec(const R3& r) { return Vec3f{(float)r(0), (float)r(1), (float)r(2)}; }

// Row-vector rotation of a unit quaternion (x, y, z, w).
M3 rotationOf(const Quat4f& q) {
  const Eigen::Quaterniond e(q.w, q.x, q.y, q.z);
  return e.normalized().toRotationMatrix().transpose();
}

// The quaternion of a row-vector matrix that is a rotation times a scalar.
Eigen::Quaterniond quaternionOf(const M3& m) {
  const double c = std::cbrt(m.determinant());
  return Eigen::Quaterniond(M3(m / c).transpose());
}

::testing::AssertionResult sameRotation(const Quat4f& q, const Eigen::Quaterniond& e, double tolerance = 1e-4) {
  const double n = std::sqrt((double)q.x * q.x + (double)q.y * q.y + (double)q.z * q.z + (double)q.w * q.w);
  const double d = (q.x * e.x() + q.y * e.y() + q.z * e.z() + q.w * e.w()) / n;
  if (std::fabs(std::fabs(d) - 1.0) <= tolerance) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "(" << q.x << ", " << q.y << ", " << q.z << ", " << q.w << ") vs ("
                                       << e.x() << ", " << e.y() << ", " << e.z() << ", " << e.w() << ")";
}

Quat4f randomUnit(std::mt19937& rng) {
  std::normal_distribution<double> n(0, 1);
  double v[4];
  double l = 0;
  for (double& x : v) {
    x = n(rng);
    l += x * x;
  }
  l = std::sqrt(l);
  return Quat4f{(float)(v[0] / l), (float)(v[1] / l), (float)(v[2] / l), (float)(v[3] / l)};
}

class Groups : public WorldApiTest {
protected:
  void SetUp() override {
    WorldApiTest::SetUp();
    zoneA = Zone::create(nullptr, Database());
    zoneB = Zone::create(nullptr, Database());
    rootA = zoneA.root();
    rootB = zoneB.root();
  }
  void TearDown() override {
    nodes.clear();
    zoneA = zoneB = Zone();
    rootA = rootB = Group();
    WorldApiTest::TearDown();
  }

  Group groupOf(int index) const {
    if (index == ZONE_A) return rootA;
    if (index == ZONE_B) return rootB;
    return index >= 0 ? nodes[index].group : Group();
  }

  M4 local(const Node& n) const {
    M4 m = M4::Identity();
    M3 s = M3::Identity();
    s(0, 0) = n.s.x;
    s(1, 1) = n.s.y;
    s(2, 2) = n.s.z;
    m.block<3, 3>(0, 0) = s * rotationOf(n.q);
    m.block<1, 3>(3, 0) = row(n.t);
    return m;
  }
  // W = L x W(parent); a group without a parent, or under a zone root,
  // is a transform root whose world matrix is its local one.
  M4 world(int i) const {
    const Node& n = nodes[i];
    return n.parent < 0 ? local(n) : M4(local(n) * world(n.parent));
  }
  bool uniformChain(int i) const {
    for (; i >= 0; i = nodes[i].parent)
      if (!nodes[i].uniform) return false;
    return true;
  }
  bool unscaledChain(int i) const {
    for (; i >= 0; i = nodes[i].parent)
      if (nodes[i].s.x != 1 || nodes[i].s.y != 1 || nodes[i].s.z != 1) return false;
    return true;
  }
  bool inSubtree(int i, int top) const {
    for (; i >= 0; i = nodes[i].parent)
      if (i == top) return true;
    return false;
  }
  // The reference frame: null when the reference selects local values
  // (null or the parent), the identity for a zone root.
  bool isLocal(int i, int r) const { return r == NONE || r == nodes[i].parent; }
  M4 frame(int r) const { return r < 0 ? M4(M4::Identity()) : world(r); }

  void build(std::mt19937& rng, int count) {
    std::uniform_real_distribution<float> pos(-5, 5), scale(0.8f, 1.25f), vel(-3, 3);
    for (int i = 0; i < count; ++i) {
      Node n;
      const int pick = (int)(rng() % 8);
      n.parent = pick == 0 ? NONE : pick == 1 ? ZONE_A : pick == 2 ? ZONE_B : i ? (int)(rng() % i) : ZONE_A;
      if (n.parent >= 0 && nodes[n.parent].depth >= 6) n.parent = ZONE_A;
      n.depth = n.parent >= 0 ? nodes[n.parent].depth + 1 : 1;
      n.t = Vec3f{pos(rng), pos(rng), pos(rng)};
      n.q = randomUnit(rng);
      const int kind = (int)(rng() % 3);
      n.uniform = kind != 2;
      if (kind == 0) {
        n.s = Vec3f{1, 1, 1};
      } else if (kind == 1) {
        const float s = scale(rng);
        n.s = Vec3f{s, s, s};
      } else {
        n.s = Vec3f{scale(rng), scale(rng), scale(rng)};
      }
      n.motion = rng() % 2 == 0;
      n.velocity = Vec3f{vel(rng), vel(rng), vel(rng)};
      n.axis = Vec3f{vel(rng), vel(rng), vel(rng)};
      n.group = Group::create(nullptr, groupOf(n.parent), Database());
      EXPECT_EQ(n.group.setLocalPosition(n.t), ZY_OK);
      EXPECT_EQ(n.group.setLocalOrientation(n.q), ZY_OK);
      EXPECT_EQ(n.group.setScaleVec(n.s), ZY_OK);
      if (n.motion) {
        EXPECT_EQ(n.group.setLocalVelocity(n.velocity), ZY_OK);
        EXPECT_EQ(n.group.setLocalRotationAxis(n.axis), ZY_OK);
      }
      nodes.push_back(n);
    }
  }

  int randomReference(std::mt19937& rng, int i) const {
    switch (rng() % 5) {
      case 0: return NONE;
      case 1: return nodes[i].parent;
      case 2: return rng() % 2 ? ZONE_A : ZONE_B;
      default: return (int)(rng() % nodes.size());
    }
  }

  // Every relative getter of group i against the model.
  void checkReadings(int i, int r, const char* when) {
    const Node& n = nodes[i];
    const Group g = n.group, ref = groupOf(r);
    SCOPED_TRACE(::testing::Message() << when << ": group " << i << " relative to " << r);
    if (isLocal(i, r)) {
      EXPECT_TRUE(same3(g.position(ref), n.t));
      EXPECT_TRUE(sameRotation(g.orientation(ref), Eigen::Quaterniond(n.q.w, n.q.x, n.q.y, n.q.z)));
    } else {
      const M4 w = world(i);
      const M4 rel = r < 0 ? w : M4(w * frame(r).inverse());
      EXPECT_TRUE(same3(g.position(ref), vec(rel.block<1, 3>(3, 0))));
      if (uniformChain(i) && (r < 0 || uniformChain(r))) {
        EXPECT_TRUE(sameRotation(g.orientation(ref), quaternionOf(rel.block<3, 3>(0, 0))));
      }
    }
    if (!n.motion) {
      EXPECT_TRUE(near3(g.velocity(ref), 0, 0, 0));
      EXPECT_TRUE(near3(g.rotationAxis(ref), 0, 0, 1));
      return;
    }
    for (int which = 0; which < 2; ++which) {
      const Vec3f stored = which ? n.axis : n.velocity;
      const Vec3f got = which ? g.rotationAxis(ref) : g.velocity(ref);
      if (isLocal(i, r)) {
        EXPECT_TRUE(same3(got, stored)) << which;
        continue;
      }
      R3 v = row(stored) * M3(world(i).block<3, 3>(0, 0));
      if (r >= 0) v = v * M3(frame(r).block<3, 3>(0, 0)).inverse();
      EXPECT_TRUE(same3(got, vec(v))) << which;
    }
  }

  Zone zoneA, zoneB;
  Group rootA, rootB;
  std::vector<Node> nodes;
};

TEST_F(Groups, ReadingsRelativeToAnyGroupAgreeWithEigen) {
  for (unsigned seed : {1u, 2u, 3u}) {
    std::mt19937 rng(seed);
    nodes.clear();
    build(rng, 40);
    for (int k = 0; k < 400; ++k) {
      const int i = (int)(rng() % nodes.size());
      checkReadings(i, randomReference(rng, i), "built");
    }
  }
}

TEST_F(Groups, SetThenReadRelativeToOneGroupGivesTheInput) {
  std::mt19937 rng(11);
  build(rng, 40);
  std::uniform_real_distribution<float> pos(-5, 5);
  int orientations = 0;
  for (int k = 0; k < 300; ++k) {
    const int i = (int)(rng() % nodes.size());
    const int r = randomReference(rng, i);
    // A reference below the group would move with it.
    if (r >= 0 && inSubtree(r, i)) continue;
    Node& n = nodes[i];
    const Group g = n.group, ref = groupOf(r);
    SCOPED_TRACE(::testing::Message() << "group " << i << " relative to " << r);
    const Vec3f p{pos(rng), pos(rng), pos(rng)};
    ASSERT_EQ(g.setPosition(ref, p), ZY_OK);
    EXPECT_TRUE(same3(g.position(ref), p));
    // The model's new translation, from the same frames.
    R3 t = row(p);
    if (!isLocal(i, r)) {
      if (r >= 0) t = (R3)(Eigen::Matrix<double, 1, 4>(t(0), t(1), t(2), 1) * frame(r)).head<3>();
      if (n.parent >= 0) t = (R3)(Eigen::Matrix<double, 1, 4>(t(0), t(1), t(2), 1) * world(n.parent).inverse()).head<3>();
    }
    n.t = vec(t);
    EXPECT_TRUE(same3(g.position(rootA), vec(world(i).block<1, 3>(3, 0))));

    if (unscaledChain(i) && (r < 0 || unscaledChain(r))) {
      const Quat4f u = randomUnit(rng);
      ASSERT_EQ(g.setOrientation(ref, u), ZY_OK);
      EXPECT_TRUE(sameRotation(g.orientation(ref), Eigen::Quaterniond(u.w, u.x, u.y, u.z)));
      M3 m = rotationOf(u);
      if (!isLocal(i, r)) {
        if (r >= 0) m = m * M3(frame(r).block<3, 3>(0, 0));
        if (n.parent >= 0) m = m * M3(world(n.parent).block<3, 3>(0, 0)).inverse();
      }
      const Eigen::Quaterniond e = quaternionOf(m);
      n.q = Quat4f{(float)e.x(), (float)e.y(), (float)e.z(), (float)e.w()};
      ++orientations;
    }
    const Vec3f v{pos(rng), pos(rng), pos(rng)};
    ASSERT_EQ(g.setVelocity(ref, v), ZY_OK);
    EXPECT_TRUE(same3(g.velocity(ref), v, 1e-3));
    ASSERT_EQ(g.setRotationAxis(ref, v), ZY_OK);
    EXPECT_TRUE(same3(g.rotationAxis(ref), v, 1e-3));
    R3 stored = row(v);
    if (!isLocal(i, r)) {
      if (r >= 0) stored = stored * M3(frame(r).block<3, 3>(0, 0));
      stored = stored * M3(world(i).block<3, 3>(0, 0)).inverse();
    }
    n.motion = true;
    n.velocity = n.axis = vec(stored);
  }
  EXPECT_GT(orientations, 10);
  // Every reading still agrees with the model after the changes.
  for (size_t i = 0; i < nodes.size(); ++i)
    for (int r : std::vector<int>{NONE, ZONE_A, nodes[i].parent, (int)((i * 7) % nodes.size())})
      checkReadings((int)i, r, "after the changes");
}

TEST_F(Groups, FrameRulesAtTheEdges) {
  const Group a = Group::create(nullptr, rootA, Database());
  const Group b = Group::create(nullptr, a, Database());
  ASSERT_EQ(rootA.setLocalPosition(Vec3f{100, 0, 0}), ZY_OK);
  ASSERT_EQ(a.setLocalPosition(Vec3f{1, 2, 3}), ZY_OK);
  ASSERT_EQ(b.setLocalPosition(Vec3f{4, 5, 6}), ZY_OK);
  // The zone root's own transform is never applied.
  EXPECT_TRUE(near3(a.position(rootA), 1, 2, 3));
  EXPECT_TRUE(near3(b.position(rootA), 5, 7, 9));
  // Null and the parent read the stored values.
  EXPECT_TRUE(near3(b.position(Group()), 4, 5, 6));
  EXPECT_TRUE(near3(b.position(a), 4, 5, 6));
  EXPECT_TRUE(near3(a.position(b), -4, -5, -6));

  struct Normalising {
    Quat4f in, out;
  } quaternions[] = {
      {{0, 0, 0, 2}, {0, 0, 0, 1}},
      {{0, 0, 0, 0}, {0, 0, 0, 0}},
      {{0, 3, 0, 4}, {0, 0.6f, 0, 0.8f}},
  };
  for (const Normalising& c : quaternions) {
    ASSERT_EQ(b.setLocalOrientation(c.in), ZY_OK);
    const Quat4f q = b.localOrientation();
    EXPECT_FLOAT_EQ(q.x, c.out.x);
    EXPECT_FLOAT_EQ(q.y, c.out.y);
    EXPECT_FLOAT_EQ(q.z, c.out.z);
    EXPECT_FLOAT_EQ(q.w, c.out.w);
  }
  ASSERT_EQ(b.setLocalOrientation(Quat4f{0, 0, 0, 1}), ZY_OK);

  // A group is scaled only past the tolerance: a child 1000 units out shows
  // whether the scale is applied.
  ASSERT_EQ(a.setLocalPosition(Vec3f{0, 0, 0}), ZY_OK);
  ASSERT_EQ(b.setLocalPosition(Vec3f{1000, 0, 0}), ZY_OK);
  struct Scaling {
    float s;
    Vec3f v;
    bool vector;
    double x;
  } scales[] = {
      {1.0005f, {}, false, 1000.0}, {1.002f, {}, false, 1002.0},
      {0, {2, 2, 2}, true, 2000.0}, {0, {1, 1, 1.0005f}, true, 1000.0},
  };
  for (const Scaling& c : scales) {
    ASSERT_EQ(c.vector ? a.setScaleVec(c.v) : a.setScale(c.s), ZY_OK);
    EXPECT_TRUE(near3(b.position(rootA), c.x, 0, 0, 1e-6)) << c.s << " " << c.v.z;
  }

  // No motion record: the defaults, whatever the reference.
  for (const Group& r : {Group(), a, rootA}) {
    EXPECT_TRUE(near3(b.velocity(r), 0, 0, 0));
    EXPECT_TRUE(near3(b.rotationAxis(r), 0, 0, 1));
  }
  EXPECT_EQ(b.rotation(), 0.0f);
  ASSERT_EQ(b.setRotation(2.5f), ZY_OK);
  EXPECT_EQ(b.rotation(), 2.5f);
  EXPECT_TRUE(near3(b.localRotationAxis(), 0, 0, 1));
  EXPECT_TRUE(near3(b.localVelocity(), 0, 0, 0));
}

// A playback bound to a group (to a group without one, and in place of
// another), and a pose from an animation, with each request refused in
// turn (once and from then on): ZY_OK with the group driven by the new
// playback (its pose pulled when it is let go) or posed, or out of memory
// with the group as it was: its own pose, the playback bound before still
// bound and driving it.
TEST_F(Groups, BindingOrPosingWithoutMemoryIsWholeOrUnchanged) {
  const Zy::Animation walk = Zy::Animation::create(nullptr, Database());
  ASSERT_EQ(walk.open(), ZY_OK);
  // Tracks 0-2: translation, rotation, scale, from the rest pose at 0 to
  // the end pose at 2.
  walk.addKey(0, 0, Vec4f{0, 0, 0, 1}, 0);
  walk.addKey(0, 0, Vec4f{0, 4, 0, 1}, 2);
  walk.addKey(1, 0, Vec4f{0, 0, 0, 1}, 0);
  walk.addKey(1, 0, Vec4f{0, 0, 0.6f, 0.8f}, 2);
  walk.addKey(2, 0, Vec4f{1, 1, 1, 1}, 0);
  walk.addKey(2, 0, Vec4f{2, 2, 2, 1}, 2);
  ASSERT_EQ(walk.close(), ZY_OK);
  // Each run has a group and playbacks of its own.
  Group group;
  Zy::Playback before, after;
  // Whether the group's local pose is the end pose (else the rest pose).
  auto expectPose = [&](bool end, const char* what) {
    const Vec3f p = group.localPosition(), s = group.scaleVec();
    const Quat4f q = group.localOrientation();
    EXPECT_TRUE(near3(p, 0, end ? 4 : 0, 0, 1e-4)) << what;
    EXPECT_NEAR(q.z, end ? 0.6f : 0.0f, 1e-4) << what;
    EXPECT_NEAR(q.w, end ? 0.8f : 1.0f, 1e-4) << what;
    EXPECT_TRUE(near3(s, end ? 2 : 1, end ? 2 : 1, end ? 2 : 1, 1e-4)) << what;
  };
  struct Case {
    const char* name;
    bool boundBefore;
    std::function<ZyResult()> call;
    bool binds;  // else it poses
  };
  const Case cases[] = {
      {"bind a playback", false, [&] { return group.setPlayback(after, 0); }, true},
      {"bind another playback", true, [&] { return group.setPlayback(after, 0); }, true},
      {"pose from an animation", false, [&] { return group.play(walk, 0, 2); }, false},
  };
  for (const Case& c : cases) {
    allocsweep::sweep(c.name, [&](const allocsweep::Run& run) {
      {
        const allocsweep::Unrefused setUp;
        group = Group::create(nullptr, rootA, Database());
        before = Zy::Playback::create();
        after = Zy::Playback::create();
        ASSERT_TRUE(group.isValid() && before.isValid() && after.isValid());
        if (c.boundBefore) {
          ASSERT_EQ(group.setPlayback(before, 0), ZY_OK);
        }
      }
      const ZyResult r = c.call();
      run.recover();
      const bool done = r == ZY_OK;
      if (!done) {
        EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
      }
      // The playback that should drive the group, posed at the end and let
      // go of: its pose is pulled.
      const Zy::Playback driving = done && c.binds ? after : c.boundBefore ? before : Zy::Playback();
      EXPECT_EQ(group.playback(), driving);
      if (driving.isValid()) {
        ASSERT_EQ(driving.seek(walk, 2), ZY_OK);
        ASSERT_EQ(group.setPlayback(Zy::Playback(), 0), ZY_OK);
      }
      expectPose(driving.isValid() || (done && !c.binds), "after the call");
      ASSERT_EQ(group.setPlayback(Zy::Playback(), 0), ZY_OK);
      ASSERT_EQ(group.destroy(), ZY_OK);
      group = Group();
      before = after = Zy::Playback();
    });
  }
}

}  // namespace
