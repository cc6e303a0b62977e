// Cluster instances: states shared until a pose is set, the carries-geoms
// marks and the bounds they dirty, resets, playback bindings with their
// target ids and one sampling per world frame, rays through posed and
// scaled transforms against Embree, and instance-only geoms.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <random>

#include "embree_oracle.h"
#include "geomfixtures.h"
#include "maths/fastmaths.h"
#include "world/clusterinst.h"
#include "world/light.h"
#include "world/mesh.h"
#include "world/surface.h"
#include "world_fixture.h"

using namespace WorldTest;
using namespace GeomFixtures;

namespace {

// Matrices here act on row vectors: a point is multiplied from the left and translation sits in
// row 3, so in a product the leftmost factor applies first.
typedef Eigen::Matrix<double, 4, 4, Eigen::RowMajor> EMat4;

// Rebuilds a pose's matrix independently of the engine: scale, then rotation, then translation.
// Rotation components are stored as integers with 16384 standing for 1, so 11585 reads back as
// about 0.7071.
EMat4 poseMatrix(const ZytClusterPose& pose) {
  EMat4 scale = EMat4::Identity();
  scale(0, 0) = pose.scale.x;
  scale(1, 1) = pose.scale.y;
  scale(2, 2) = pose.scale.z;
  const double k = 1.0 / 16384;
  // Eigen's constructor takes w first while the pose keeps it last, hence index 3 in front.
  const Eigen::Quaterniond q(pose.rotation[3] * k, pose.rotation[0] * k, pose.rotation[1] * k, pose.rotation[2] * k);
  EMat4 rot = EMat4::Identity();
  // Eigen builds rotations for column vectors; the transpose turns this one round for the row
  // vectors used here.
  rot.block<3, 3>(0, 0) = q.toRotationMatrix().transpose();
  EMat4 trans = EMat4::Identity();
  trans(3, 0) = pose.translation.x;
  trans(3, 1) = pose.translation.y;
  trans(3, 2) = pose.translation.z;
  return scale * rot * trans;
}

EMat4 fromMatrix(const Matrix4& m) {
  EMat4 e;
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j) e(i, j) = m.m[i][j];
  // The fourth column is set rather than taken from the source, so the result is affine whatever m
  // holds there.
  e(0, 3) = e(1, 3) = e(2, 3) = 0;
  e(3, 3) = 1;
  return e;
}

// Drops the fourth component, which stays 1 as long as m's last column is 0, 0, 0, 1.
Vec3f apply(const EMat4& m, const Vec3f& p) {
  const Eigen::Matrix<double, 1, 4> r = Eigen::Matrix<double, 1, 4>(p.x, p.y, p.z, 1) * m;
  return Vec3f{(float)r(0), (float)r(1), (float)r(2)};
}

// Rotations are rounded to the stored integers here, so a test that reads a pose back must expect
// the rounded value and not the float it passed.
ZytClusterPose pose(const Vec3f& t, const Vec3f& s, const Quat4f& q) {
  ZytClusterPose p;
  p.translation = t;
  p.scale = s;
  p.rotation[0] = ZytClusterPose::quantise(q.x);
  p.rotation[1] = ZytClusterPose::quantise(q.y);
  p.rotation[2] = ZytClusterPose::quantise(q.z);
  p.rotation[3] = ZytClusterPose::quantise(q.w);
  return p;
}

// A playback that is a stored object, as the animation area's is.
class StoredPlayback : public ZytStorable<StoredPlayback>, public WorldFake::Playback {};

// Counts the track samplings the instances ask for.
u32 g_samples = 0;
// The sampler that was installed before the counting one. It has to be set before anything
// samples, since countingSample calls it without a check.
void (*g_sampler)(const ZytAnimationTrack*, const Vec4f&, Vec4f&, u32&) = nullptr;
void countingSample(const ZytAnimationTrack* track, const Vec4f& basis, Vec4f& value, u32& key) {
  ++g_samples;
  g_sampler(track, basis, value, key);
}

class InstanceTest : public WorldTestBase {
protected:
  // The current sampler is saved before it is replaced; in the other order countingSample would
  // forward to itself without end.
  void SetUp() override {
    WorldTestBase::SetUp();
    g_samples = 0;
    g_sampler = World::services().sampleTrack;
    World::services().sampleTrack = &countingSample;
    cell = newCell();
    newScope(cell->rootMover(), 0);
    world->tickResidency(0);
  }

  ZytOIDRef<> newSurface() { return ZytOIDRef<>(keep(new ZytSurface())->record()); }
  ZytMesh* newBox(const Box3f& b) {
    ZytMesh* m = keep(new ZytMesh());
    m->addBox(b, newSurface());
    return m;
  }
  // Transforms 0 (root), 1 under 0 with a box, 2 under 0, 3 under 2.
  ZytCluster* smallCluster() {
    // The only box hangs on transform 1 at x = 2 and reaches 1 to each side, so the cluster spans
    // x from 1 to 3. Transforms 2 and 3 have no geom at or below them, which gives the tests a
    // branch whose poses cannot move a part.
    ZytCluster* c = keep(new ZytCluster());
    const Quat4f none{0, 0, 0, 1};
    c->addTransform(Vec3f{0, 0, 0}, Vec3f{1, 1, 1}, none, 0xFFFF);
    c->addTransform(Vec3f{2, 0, 0}, Vec3f{1, 1, 1}, none, 0);
    c->addTransform(Vec3f{0, 3, 0}, Vec3f{1, 1, 1}, none, 0);
    c->addTransform(Vec3f{0, 0, 4}, Vec3f{1, 1, 1}, none, 2);
    EXPECT_EQ(c->addGeom(1, newBox(Box3f{{-1, -1, -1}, {1, 1, 1}})->record()), ZY_OK);
    return c;
  }
  // Without a mover the instance gets a new one in the test's cell, so instances made this way do
  // not share a mover.
  ZytClusterInstance* newInstance(ZytCluster* c, ZytMover* m = nullptr) {
    if (!m) m = newMover(cell);
    return keep(new ZytClusterInstance(m->record(), c->record()));
  }
  StoredPlayback* newPlayback() { return keep(new StoredPlayback()); }

  ZytCell* cell = nullptr;
};

TEST_F(InstanceTest, ANewInstanceSharesTheClusterSlots) {
  ZytCluster* c = smallCluster();
  ZytClusterInstance* i = newInstance(c);
  ASSERT_EQ(i->stateCount(), 4u);
  // Transforms 0 and 1 have the extra 0x20 because the box is on 1 and 0 is its parent. Transforms
  // 2 and 3 lead to no geom and have 0x10 alone.
  const u32 flags[4] = {0x30, 0x30, 0x10, 0x10};
  for (u32 t = 0; t < 4; ++t) {
    EXPECT_EQ(i->state(t).flags, flags[t]) << t;
    EXPECT_EQ(i->state(t).matrixHandle, c->transform(t).matrixHandle) << t;
    EXPECT_TRUE(i->getTransformPlayback(t).isNull());
  }
  EXPECT_EQ(i->typeId(), 4155u);
  EXPECT_EQ(i->animated(), false);
}

// A pose below which no part lies leaves the box alone; one that moves a
// part dirties it, and the next world-box update takes the new box once.
TEST_F(InstanceTest, PosesDirtyTheBoxOnlyWhereTheyMoveParts) {
  ZytCluster* c = smallCluster();
  ZytClusterInstance* i = newInstance(c);
  world->update(0);
  // The box's centre at x = 2 plus its half width of 1.
  EXPECT_EQ(i->localBox().max.x, 3.0f);
  // Nothing hangs on transform 3, so the pose is noted as a change but the bounds stay valid.
  ASSERT_EQ(i->setTransformPose(3, pose({0, 0, 9}, {1, 1, 1}, {0, 0, 0, 1})), ZY_OK);
  EXPECT_EQ(i->instanceFlags() & ZytClusterInstance::InstanceBoundsDirty, 0u);
  EXPECT_TRUE(i->instanceFlags() & ZytClusterInstance::InstancePoseChanged);
  // Scaled by 2 on x and moved to 10, the box runs from 10 - 2 = 8 to 10 + 2 = 12, the values
  // checked after the world update.
  ASSERT_EQ(i->setTransformPose(1, pose({10, 0, 0}, {2, 1, 1}, {0, 0, 0, 1})), ZY_OK);
  EXPECT_TRUE(i->instanceFlags() & ZytClusterInstance::InstanceBoundsDirty);
  // Posed states take their own slots at the next update.
  i->updateTransforms();
  EXPECT_TRUE(i->state(1).flags & ZytClusterTransformState::StateOwnsSlot);
  EXPECT_NE(i->state(1).matrixHandle, c->transform(1).matrixHandle);
  // Transform 0 was never posed, so it goes on using the cluster's slot while its child has one of
  // its own.
  EXPECT_EQ(i->state(0).matrixHandle, c->transform(0).matrixHandle);
  world->update(0);
  EXPECT_EQ(i->instanceFlags() & ZytClusterInstance::InstanceBoundsDirty, 0u);
  EXPECT_FLOAT_EQ(i->localBox().max.x, 12.0f);
  EXPECT_FLOAT_EQ(i->localBox().min.x, 8.0f);
  // The cluster itself is not moved.
  Box3f clusterBox;
  c->getBounds(clusterBox);
  EXPECT_EQ(clusterBox.max.x, 3.0f);
}

TEST_F(InstanceTest, ResetsDropPosesButNotBindings) {
  ZytCluster* c = smallCluster();
  ZytClusterInstance* i = newInstance(c);
  i->setTransformPose(2, pose({5, 5, 5}, {1, 1, 1}, {0, 0, 0, 1}));
  i->updateTransforms();
  // Shows that the state really had its own slot, without which the equality after the reset would
  // prove nothing.
  ASSERT_NE(i->state(2).matrixHandle, c->transform(2).matrixHandle);
  EXPECT_EQ(i->resetTransform(2), ZY_OK);
  EXPECT_EQ(i->state(2).matrixHandle, c->transform(2).matrixHandle);
  // The reset leaves no flag at all, not even the 0x10 that this state has in a new instance.
  EXPECT_EQ(i->state(2).flags, 0u);
  StoredPlayback* p = newPlayback();
  ASSERT_EQ(i->bindPlayback(1, p->record()), ZY_OK);
  // Taken after the binding, so the last check shows that the refused reset released no target.
  const u32 uses = p->targets.size();
  DrawTest::LogCapture log;
  EXPECT_EQ(i->resetTransform(1), ZY_E_FAIL);
  EXPECT_TRUE(log->saw("Transform is animated"));
  EXPECT_EQ(i->getTransformPlayback(1), p->record());
  EXPECT_EQ(p->targets.size(), uses);
}

// A transform's target ids start at three times its index: translation, rotation, scale. Transform
// 2 therefore uses 6, 7 and 8.
TEST_F(InstanceTest, BindingsUseTargetsThreeAPieceSeededWithThePose) {
  ZytCluster* c = smallCluster();
  ZytClusterInstance* i = newInstance(c);
  StoredPlayback* p = newPlayback();
  const ZytClusterPose own = pose({1, 2, 3}, {2, 2, 2}, {0.70710678f, 0, 0, 0.70710678f});
  i->setTransformPose(2, own);
  ASSERT_EQ(i->bindPlayback(2, p->record()), ZY_OK);
  EXPECT_TRUE(i->animated());
  ASSERT_EQ(p->targets.size(), 3u);
  for (u32 id : {6u, 7u, 8u}) ASSERT_EQ(p->targets.count(id), 1u) << id;
  const Vec4f t = p->targets[6].first->value, r = p->targets[7].first->value, s = p->targets[8].first->value;
  EXPECT_EQ(t.x, 1.0f);
  EXPECT_EQ(t.z, 3.0f);
  EXPECT_EQ(t.w, 1.0f);
  // The seed comes from the stored pose: 0.70710678 x 16384 is about 11585.2, kept as 11585, so
  // the target holds 11585 / 16384 and not the original float.
  EXPECT_FLOAT_EQ(r.x, 11585.0f / 16384.0f);
  EXPECT_FLOAT_EQ(r.w, 11585.0f / 16384.0f);
  EXPECT_EQ(s.y, 2.0f);
  // The same playback again changes nothing.
  EXPECT_EQ(i->bindPlayback(2, p->record()), ZY_OK);
  // The count beside the target is still 1, so binding the same playback again did not add a
  // second use.
  EXPECT_EQ(p->targets[6].second, 1u);
  // A track moves the translation; unbinding pulls the last value into
  // the pose and releases the targets.
  WorldFake::Track track;
  // The keys run from x = 0 at time 0 to x = 4 at time 2, so an update by 1 lands halfway, at x =
  // 2. That is the translation expected in the pose after unbinding.
  track.keys = {{0, Vec4f{0, 0, 0, 1}}, {2, Vec4f{4, 0, 0, 1}}};
  // The pointer is good only for a sampler that reads it back as a WorldFake::Track, and the track
  // must outlive the updates that use it.
  p->targets[6].first->track = reinterpret_cast<const ZytAnimationTrack*>(&track);
  p->update(1);
  ASSERT_EQ(i->bindPlayback(2, ZytOIDRef<>()), ZY_OK);
  EXPECT_TRUE(i->getTransformPlayback(2).isNull());
  EXPECT_EQ(p->targets.size(), 0u);
  EXPECT_EQ(p->finished, 3u);
  EXPECT_EQ(i->state(2).pose.translation.x, 2.0f);
  // Rotation had no track, so its seed comes back to the same integer: the trip through the target
  // loses nothing.
  EXPECT_EQ(i->state(2).pose.rotation[0], 11585);
}

TEST_F(InstanceTest, BindingEverythingGivesEveryStateAPoseAndASlot) {
  ZytCluster* c = smallCluster();
  ZytClusterInstance* i = newInstance(c);
  StoredPlayback* p = newPlayback();
  ASSERT_EQ(i->bindPlaybackAll(p->record()), ZY_OK);
  // Four transforms with three targets each.
  EXPECT_EQ(p->targets.size(), 12u);
  world->update(0);
  i->updateTransforms();
  // No target has a track here. The binding alone must give each state its own pose and slot,
  // including the transforms that carry no geom.
  for (u32 t = 0; t < 4; ++t) {
    EXPECT_TRUE(i->state(t).flags & ZytClusterTransformState::StateOwnPose) << t;
    EXPECT_TRUE(i->state(t).flags & ZytClusterTransformState::StateOwnsSlot) << t;
    EXPECT_NE(i->state(t).matrixHandle, c->transform(t).matrixHandle) << t;
  }
}

// An animated instance samples its tracks once per world frame however
// often it is asked.
TEST_F(InstanceTest, AnimatedInstancesSampleOncePerWorldFrame) {
  ZytCluster* c = smallCluster();
  ZytClusterInstance* i = newInstance(c);
  StoredPlayback* p = newPlayback();
  WorldFake::Track track;
  track.keys = {{0, Vec4f{0, 0, 0, 1}}, {1, Vec4f{1, 0, 0, 1}}};
  ASSERT_EQ(i->bindPlayback(1, p->record()), ZY_OK);
  // Id 3 is the translation of transform 1 (3 x 1 + 0). It is the only target with a track, so one
  // pass over the instance adds exactly one to the counter.
  p->targets[3].first->track = reinterpret_cast<const ZytAnimationTrack*>(&track);
  world->update(0.5f);
  // Read after the world update, so samplings made during the update itself are not counted
  // against the instance.
  const u32 before = g_samples;
  i->updateTransforms();
  EXPECT_EQ(g_samples, before + 1);
  // The whole word equals the frame number: no flag bit is left set, and the frame just sampled is
  // what remains. Asking again in that frame samples nothing, through getBounds as well.
  EXPECT_EQ(i->instanceFlags(), world->frameNumber());
  i->updateTransforms();
  Box3f box;
  i->getBounds(box);
  EXPECT_EQ(g_samples, before + 1);
  world->update(0.5f);
  i->updateTransforms();
  // A lower bound, because the second count also takes in whatever is sampled inside the world
  // update.
  EXPECT_GE(g_samples, before + 2);
}

// A posed, scaled and rotated instance under a rotated mover: rays in the
// world against Embree on the parts placed by Eigen (pose chain times the
// mover's world matrix); posed descendants are tested where they are.
TEST_F(InstanceTest, RaysThroughPosedAndScaledTransformsAgreeWithEmbree) {
  // The fixed seed gives the same sequence of numbers on each run, so a failure can be repeated.
  std::mt19937 rng(44);
  std::uniform_real_distribution<float> u(-2, 2), s(0.5f, 1.8f);
  // Four normal deviates scaled to unit length give rotations spread evenly over all orientations.
  auto rotation = [&rng]() {
    std::normal_distribution<float> n(0, 1);
    Quat4f q{n(rng), n(rng), n(rng), n(rng)};
    const float k = 1.0f / std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
    return Quat4f{q.x * k, q.y * k, q.z * k, q.w * k};
  };
  ZytCluster* c = keep(new ZytCluster());
  // A parent is drawn from the transforms before it (rng() % t is below t), so a single forward
  // pass can build the matrices. Transform 0 has no parent.
  for (u32 t = 0; t < 6; ++t)
    c->addTransform(Vec3f{u(rng), u(rng), u(rng)}, Vec3f{s(rng), s(rng), s(rng)}, rotation(),
                    t == 0 ? (u16)0xFFFF : (u16)(rng() % t));
  ZytMesh* ball = keep(new ZytMesh());
  addShape(*ball, sphere(Vec3f{0, 0, 0}, 0.8f, 8, 10), newSurface());
  ZytMesh* slab = newBox(Box3f{{-1, -0.2f, -0.6f}, {1, 0.2f, 0.6f}});
  // Odd transforms get the slab and even ones the ball; the model below picks its mesh by the same
  // rule.
  for (u32 t = 0; t < 6; ++t) ASSERT_EQ(c->addGeom(t, (t % 2 ? slab : ball)->record()), ZY_OK);
  ZytMover* m = newMover(cell);
  m->setPositionRelativeTo(ZytOIDRef<>(), v3(3, -1, 2));
  m->setRotationRelativeTo(ZytOIDRef<>(), rotation());
  ZytClusterInstance* i = newInstance(c, m);
  // Only two states get their own pose, so the chain mixes the instance's poses with the
  // cluster's.
  for (u32 t : {1u, 3u})
    ASSERT_EQ(i->setTransformPose(t, pose({u(rng), u(rng), u(rng)}, {s(rng), s(rng), s(rng)}, rotation())), ZY_OK);
  world->update(0);
  // The model: each transform's pose (the instance's where it has one).
  std::vector<EMat4> matrices;
  // Poses are read back from the instance and the cluster, not from the random numbers, so the
  // model uses the same rounded rotations as the code under test.
  for (u32 t = 0; t < 6; ++t) {
    const ZytClusterPose& p = (i->state(t).flags & ZytClusterTransformState::StateOwnPose) ? i->state(t).pose
                                                                                            : c->transform(t).pose;
    const EMat4 local = poseMatrix(p);
    const u16 parent = c->transform(t).parent;
    // A root's 0xFFFF fails the comparison and keeps its local matrix. Otherwise the parent's
    // matrix goes on the right, to apply after the local one.
    matrices.push_back(parent < t ? EMat4(local * matrices[parent]) : local);
  }
  const EMat4 world = fromMatrix(m->getWorldMatrix());
  std::vector<EmbreeOracle::Triangle> triangles;
  Box3f bounds;
  Box3f::setEmpty(bounds);
  for (u32 k = 0; k < c->geomList().partCount; ++k) {
    const ZytClusterPart& part = c->geomList().parts[k];
    ZytMesh* mesh = part.transform % 2 ? slab : ball;
    for (const EmbreeOracle::Triangle& t : meshTriangles(*mesh)) {
      // The tag is the index in the part table, which the check at the end compares with the hit's
      // partIndex.
      EmbreeOracle::Triangle w{{}, k};
      for (int v = 0; v < 3; ++v) {
        w.p[v] = apply(matrices[part.transform] * world, t.p[v]);
        Box3f::extendByPoint(bounds, w.p[v]);
      }
      triangles.push_back(w);
    }
  }
  const EmbreeOracle oracle(triangles);
  RayCheck check;
  // This box is 4 units larger on each side than the parts' bounds, while the other one is the
  // bounds themselves.
  check.from = Box3f{{bounds.min.x - 4, bounds.min.y - 4, bounds.min.z - 4},
                     {bounds.max.x + 4, bounds.max.y + 4, bounds.max.z + 4}};
  check.to = bounds;
  check.rays = 2000;
  check.tolerance = 5e-4f;
  EXPECT_GT(compareRays(oracle,
                        [i](const Ray& r, bool nearest, ZytRayHit& h, float a, float b) {
                          return i->intersectRay(r, nearest, 0x9, nullptr, &h, a, b);
                        },
                        check,
                        [i, c](const ZytRayHit& hit, unsigned part) {
                          EXPECT_EQ(hit.partIndex, part);
                          EXPECT_EQ(hit.body, i->record());
                          EXPECT_EQ(hit.part, c->geomList().geom(c->geomList().parts[part].geom));
                        }),
            200u);
}

// In first-hit mode the part first in the table answers, even behind
// another.
TEST_F(InstanceTest, FirstHitsComeInPartOrder) {
  // Part 0 is the farther box for a ray coming down from z = 20: its top is at z = -4, a distance
  // of 24, while part 1's top is at z = 6, a distance of 14.
  ZytCluster* c = keep(new ZytCluster());
  c->addTransform(Vec3f{0, 0, -5}, Vec3f{1, 1, 1}, Quat4f{0, 0, 0, 1}, 0xFFFF);
  c->addTransform(Vec3f{0, 0, 5}, Vec3f{1, 1, 1}, Quat4f{0, 0, 0, 1}, 0xFFFF);
  c->addGeom(0, newBox(Box3f{{-1, -1, -1}, {1, 1, 1}})->record());
  c->addGeom(1, newBox(Box3f{{-1, -1, -1}, {1, 1, 1}})->record());
  ZytClusterInstance* i = newInstance(c);
  world->update(0);
  Ray r{{0, 0, 20}, {0, 0, -1}, {0, 0, 0}, 0};
  Ray::init(r);
  ZytRayHit nearest, first;
  // Both distances start far beyond the range of 0 to 100 passed below, so the values checked can
  // only come from a hit.
  nearest.distance = first.distance = 1e30f;
  ASSERT_TRUE(i->intersectRay(r, true, 0, nullptr, &nearest, 0, 100));
  EXPECT_EQ(nearest.partIndex, 1u);
  EXPECT_EQ(nearest.distance, 14.0f);
  ASSERT_TRUE(i->intersectRay(r, false, 0, nullptr, &first, 0, 100));
  EXPECT_EQ(first.partIndex, 0u);
  EXPECT_EQ(first.distance, 24.0f);
}

// Geoms of the instance's own count as changes, never in its box or its
// ray test.
TEST_F(InstanceTest, InstanceOnlyGeomsStayOutOfBoxesAndRays) {
  ZytCluster* c = smallCluster();
  ZytClusterInstance* i = newInstance(c);
  world->update(0);
  const Box3f before = i->localBox();
  // Well clear of the cluster's own box, which ends at x = 3, so any share in the bounds would
  // show in max.x.
  ZytMesh* extra = newBox(Box3f{{20, 20, 20}, {22, 22, 22}});
  EXPECT_EQ(i->addGeom(0, extra->record()), ZY_OK);
  EXPECT_EQ(i->geomChanges(), 1u);
  // The same geom on the same transform is refused, and a refused call does not count as a change.
  EXPECT_EQ(i->addGeom(0, extra->record()), ZY_E_FAIL);
  EXPECT_EQ(i->geomChanges(), 1u);
  ZytLight* light = keep(new ZytLight());
  EXPECT_EQ(i->addGeom(0, light->record()), ZY_E_INVALIDARG);
  world->update(0);
  Box3f box;
  i->getBounds(box);
  EXPECT_EQ(box.max.x, before.max.x);
  // Aimed straight through the extra box, whose top would be 18 away and within range, so a miss
  // shows that the box is not tested.
  Ray r{{21, 21, 40}, {0, 0, -1}, {0, 0, 0}, 0};
  Ray::init(r);
  ZytRayHit h;
  h.distance = 1e30f;
  EXPECT_FALSE(i->intersectRay(r, true, 0, nullptr, &h, 0, 100));
  EXPECT_EQ(i->removeGeom(0, extra->record()), ZY_OK);
  // A removal counts as a change just as an addition does.
  EXPECT_EQ(i->geomChanges(), 2u);
  EXPECT_EQ(i->removeGeom(0, extra->record()), ZY_E_FAIL);
}

}  // namespace
