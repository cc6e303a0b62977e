// Clusters: transform matrices against Eigen's composition, the fixed-point
// rotations, the geom list and part table against a model, rays through
// parts on scaled and rotated transforms against Embree, the capability
// copies of parts, and clusters stored and reopened (bad transforms and
// parts dropped).
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <map>
#include <random>
#include <set>

#include "geom_fixture.h"
#include "geomfixtures.h"
#include "maths/fastmaths.h"
#include "support/allocsweep.h"
#include "world/cluster.h"
#include "world/imesh.h"
#include "world/light.h"
#include "world/mesh.h"
#include "world/surface.h"

using namespace GeomFixtures;

namespace {

typedef Eigen::Matrix<double, 4, 4, Eigen::RowMajor> EMat4;

// Scale, then rotate, then translate, for row vectors; the rotation as the
// cluster stores it.
EMat4 localOf(const ZytClusterPose& pose) {
  EMat4 scale = EMat4::Identity();
  scale(0, 0) = pose.scale.x;
  scale(1, 1) = pose.scale.y;
  scale(2, 2) = pose.scale.z;
  const double k = 1.0 / 16384;
  const Eigen::Quaterniond q(pose.rotation[3] * k, pose.rotation[0] * k, pose.rotation[1] * k, pose.rotation[2] * k);
  EMat4 rot = EMat4::Identity();
  rot.block<3, 3>(0, 0) = q.toRotationMatrix().transpose();
  EMat4 trans = EMat4::Identity();
  trans(3, 0) = pose.translation.x;
  trans(3, 1) = pose.translation.y;
  trans(3, 2) = pose.translation.z;
  return scale * rot * trans;
}

// Every transform's matrix in the cluster frame: local x parent's.
std::vector<EMat4> modelMatrices(const ZytCluster& c) {
  std::vector<EMat4> out;
  for (u32 i = 0; i < c.transformCount(); ++i) {
    const ZytClusterTransform& t = c.transform(i);
    const EMat4 local = localOf(t.pose);
    out.push_back(t.parent < i ? EMat4(local * out[t.parent]) : local);
  }
  return out;
}

Vec3f apply(const EMat4& m, const Vec3f& p) {
  const Eigen::Matrix<double, 1, 4> r = Eigen::Matrix<double, 1, 4>(p.x, p.y, p.z, 1) * m;
  return Vec3f{(float)r(0), (float)r(1), (float)r(2)};
}

Quat4f randomRotation(std::mt19937& rng) {
  std::normal_distribution<float> n(0, 1);
  Quat4f q{n(rng), n(rng), n(rng), n(rng)};
  const float s = 1.0f / std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
  return Quat4f{q.x * s, q.y * s, q.z * s, q.w * s};
}

class ClusterTest : public GeometryTest {
protected:
  template <typename T, typename... A>
  T* make(A&&... args) {
    T* object = new T(std::forward<A>(args)...);
    held.emplace_back(object);
    return object;
  }
  ZytOIDRef<> newSurface() { return ZytOIDRef<>(make<ZytSurface>()->record()); }
  // A random hierarchy: each transform under one of the earlier ones or
  // none, with a scale that is uniform, non-uniform or mirrored.
  void randomTransforms(ZytCluster& c, u32 n, std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-3, 3), s(0.4f, 2.0f);
    for (u32 i = 0; i < n; ++i) {
      const u16 parent = i == 0 || rng() % 4 == 0 ? (u16)0xFFFF : (u16)(rng() % i);
      Vec3f scale{s(rng), s(rng), s(rng)};
      if (i % 3 == 0) scale = Vec3f{scale.x, scale.x, scale.x};
      EXPECT_EQ(c.addTransform(Vec3f{u(rng), u(rng), u(rng)}, scale, randomRotation(rng), parent), i);
    }
  }
  // The geom's triangles in the cluster frame, tagged with the part index.
  static void partTriangles(ZytCluster& c, const std::vector<EMat4>& m, std::vector<EmbreeOracle::Triangle>& out) {
    const ZytClusterGeomList& list = c.geomList();
    for (u32 i = 0; i < list.partCount; ++i) {
      const ZytClusterPart& part = list.parts[i];
      StorablePtr hold;
      ZytGeom* g = loadGeom(list.geom(part.geom), hold);
      if (ZytMesh* mesh = dynamic_cast<ZytMesh*>(g)) {
        for (const EmbreeOracle::Triangle& t : meshTriangles(*mesh))
          out.push_back({{apply(m[part.transform], t.p[0]), apply(m[part.transform], t.p[1]),
                          apply(m[part.transform], t.p[2])},
                         i});
      } else if (ZytIntersectionMesh* im = dynamic_cast<ZytIntersectionMesh*>(g)) {
        im->ensureArrays();
        for (u32 k = 0; k < im->triangleCount(); ++k) {
          Vec3f p[3];
          u32 s;
          im->getTriangle(k, p[0], p[1], p[2], s);
          out.push_back({{apply(m[part.transform], p[0]), apply(m[part.transform], p[1]),
                          apply(m[part.transform], p[2])},
                         i});
        }
      }
    }
  }
};

TEST_F(ClusterTest, ANewClusterIsEmptyAndFindsNothing) {
  ZytCluster* c = make<ZytCluster>();
  EXPECT_EQ(c->capsFlags(), 0x7Eu);
  EXPECT_EQ(c->clusterFlags(), 0u);
  EXPECT_EQ(c->transformCount(), 0u);
  ASSERT_EQ(c->treeNodeCount(), 1u);
  EXPECT_EQ(c->treeNodes()[0].word0, 1u);
  EXPECT_EQ(c->treeNodes()[0].word1, 0u);
  Ray r{{0, 0, 5}, {0, 0, -1}, {0, 0, 0}, 0};
  Ray::init(r);
  ZytRayHit h;
  h.distance = 1e30f;
  EXPECT_FALSE(c->intersectRay(r, true, 0, &h, 0, 100));
}

TEST_F(ClusterTest, RotationsAreStoredInFixedPoint) {
  struct Case {
    float c;
    s16 stored;
  };
  for (const Case& k : {Case{0.70710678f, 11585}, Case{-0.5f, -8192}, Case{1.0f, 16384}, Case{-0.70710678f, -11585},
                        Case{0.00005f, 0}, Case{-0.99999f, -16383}})
    EXPECT_EQ(ZytClusterPose::quantise(k.c), k.stored) << k.c;
  ZytCluster* c = make<ZytCluster>();
  EXPECT_EQ(c->addTransform(Vec3f{0, 0, 0}, Vec3f{1, 1, 1}, Quat4f{0.70710678f, 0, -0.5f, 0.5f}, 0xFFFF), 0u);
  EXPECT_EQ(c->transform(0).pose.rotation[0], 11585);
  EXPECT_EQ(c->transform(0).pose.rotation[2], -8192);
  EXPECT_EQ(c->transform(0).pose.rotation[3], 8192);
  EXPECT_EQ(c->transform(0).matrixHandle, 0xFFFF);
}

// Random hierarchies: each slot holds local x parent as Eigen composes it.
TEST_F(ClusterTest, TransformMatricesAreTheComposedPoses) {
  std::mt19937 rng(31);
  for (int round = 0; round < 20; ++round) {
    ZytCluster* c = make<ZytCluster>();
    randomTransforms(*c, 12, rng);
    EXPECT_TRUE(c->clusterFlags() & ZytCluster::ClusterMatricesDirty);
    Box3f b;
    c->getBounds(b);
    const std::vector<EMat4> expected = modelMatrices(*c);
    for (u32 i = 0; i < c->transformCount(); ++i) {
      const float* slot = ZyFastMaths::MathsManager::instance()->matrixHandleAddress(c->transform(i).matrixHandle);
      ASSERT_NE(slot, nullptr);
      for (int r = 0; r < 4; ++r)
        for (int k = 0; k < 4; ++k)
          EXPECT_NEAR(slot[4 * r + k], expected[i](r, k), 0.001 * std::max(1.0, std::fabs(expected[i](r, k))))
              << round << " transform " << i << " [" << r << "][" << k << "]";
    }
  }
}

// The geom list and part table against a model of (transform, geom)
// pairs under random adds and removes; the slot rules by example.
TEST_F(ClusterTest, TheGeomListAndPartTableFollowTheirRules) {
  ZytCluster* c = make<ZytCluster>();
  for (int i = 0; i < 6; ++i) c->addTransform(Vec3f{(float)i, 0, 0}, Vec3f{1, 1, 1}, Quat4f{0, 0, 0, 1}, 0xFFFF);
  std::vector<ZytOIDRef<>> geoms;
  for (int i = 0; i < 5; ++i) {
    ZytMesh* m = make<ZytMesh>();
    m->addBox(Box3f{{0, 0, 0}, {1, 1, 1}}, newSurface());
    geoms.push_back(m->record());
  }
  // The same pair twice: refused, nothing changed.
  ASSERT_EQ(c->addGeom(2, geoms[0]), ZY_OK);
  EXPECT_EQ(c->addGeom(2, geoms[0]), ZY_E_FAIL);
  EXPECT_EQ(c->geomList().partCount, 1u);
  // On a second transform the geom keeps its slot.
  ASSERT_EQ(c->addGeom(4, geoms[0]), ZY_OK);
  ASSERT_EQ(c->addGeom(1, geoms[1]), ZY_OK);
  EXPECT_EQ(c->geomList().geomCount, 2u);
  EXPECT_EQ(c->geomList().parts[0].transform, 1u);
  EXPECT_EQ(c->geomList().parts[0].geom, 1u);
  EXPECT_EQ(c->geomList().parts[0].capsKnown, 1u);
  EXPECT_EQ(c->geomList().parts[0].caps, 0x7Eu);
  // Off its only transform a geom's slot becomes null, and the next new
  // geom takes that slot.
  ASSERT_EQ(c->removeGeom(1, geoms[1]), ZY_OK);
  EXPECT_TRUE(c->geomList().geoms[1].isNull());
  ASSERT_EQ(c->addGeom(3, geoms[2]), ZY_OK);
  EXPECT_EQ(c->geomList().geoms[1], geoms[2]);
  EXPECT_EQ(c->removeGeom(3, geoms[3]), ZY_E_FAIL);
  // Every geom off a transform; none there to take off.
  ASSERT_EQ(c->addGeom(3, geoms[3]), ZY_OK);
  EXPECT_EQ(c->removeGeom(3, ZytOIDRef<>()), ZY_OK);
  EXPECT_EQ(c->removeGeom(3, ZytOIDRef<>()), ZY_E_FAIL);
  EXPECT_TRUE(c->geomList().geoms[1].isNull());
  EXPECT_TRUE(c->geomList().geoms[2].isNull());
  // Lights are refused.
  ZytLight* light = make<ZytLight>();
  const u32 parts = c->geomList().partCount;
  EXPECT_EQ(c->addGeom(0, light->record()), ZY_E_INVALIDARG);
  EXPECT_EQ(c->geomList().partCount, parts);
  EXPECT_EQ(c->geomList().find(light->record()), c->geomList().geomCount);

  // A model under random edits.
  std::set<std::pair<u32, u32>> model;  // (transform, geom number)
  for (u32 i = 0; i < c->geomList().partCount; ++i) {
    const ZytClusterPart& p = c->geomList().parts[i];
    for (u32 g = 0; g < geoms.size(); ++g)
      if (c->geomList().geoms[p.geom] == geoms[g]) model.insert({p.transform, g});
  }
  std::mt19937 rng(17);
  for (int step = 0; step < 400; ++step) {
    const u32 t = rng() % 6, g = rng() % 5;
    if (rng() % 2) {
      const bool fresh = !model.count({t, g});
      EXPECT_EQ(c->addGeom(t, geoms[g]), fresh ? ZY_OK : ZY_E_FAIL);
      model.insert({t, g});
    } else {
      const bool listed = c->geomList().find(geoms[g]) != c->geomList().geomCount;
      EXPECT_EQ(c->removeGeom(t, geoms[g]), listed ? ZY_OK : ZY_E_FAIL);
      model.erase({t, g});
    }
    const ZytClusterGeomList& list = c->geomList();
    std::set<std::pair<u32, u32>> seen;
    for (u32 i = 0; i < list.partCount; ++i) {
      const ZytClusterPart& p = list.parts[i];
      if (i) {
        const ZytClusterPart& q = list.parts[i - 1];
        ASSERT_TRUE(q.transform < p.transform || (q.transform == p.transform && q.geom < p.geom)) << step;
      }
      for (u32 k = 0; k < geoms.size(); ++k)
        if (list.geoms[p.geom] == geoms[k]) seen.insert({p.transform, k});
    }
    ASSERT_EQ(seen, model) << step;
    // A slot is null exactly when no part uses it.
    for (u32 s = 0; s < list.geomCount; ++s) {
      bool used = false;
      for (u32 i = 0; i < list.partCount; ++i) used = used || list.parts[i].geom == s;
      ASSERT_EQ(list.geoms[s].isNull(), !used) << step << " slot " << s;
    }
  }
}

// A geom added to a transform, and every geom taken off a transform, with
// each request refused in turn (once and from then on): the add answers
// ZY_OK with the new geom listed and placed, or fails with the list and the
// parts as they were; the removal answers ZY_OK with the transform's parts
// gone and every slot no part uses null.
TEST_F(ClusterTest, GeomsAddedOrTakenOffWithoutMemoryLeaveTheListWhole) {
  std::vector<ZytOIDRef<>> geoms;
  for (int i = 0; i < 3; ++i) {
    ZytMesh* m = make<ZytMesh>();
    m->addBox(Box3f{{0, 0, 0}, {1, 1, 1}}, newSurface());
    geoms.push_back(m->record());
  }
  const auto slotsFollowParts = [](const ZytClusterGeomList& list) {
    for (u32 s = 0; s < list.geomCount; ++s) {
      bool used = false;
      for (u32 i = 0; i < list.partCount; ++i) used = used || list.parts[i].geom == s;
      EXPECT_EQ(list.geoms[s].isNull(), !used) << "slot " << s;
    }
  };
  allocsweep::sweep("cluster geom added", [&](const allocsweep::Run& run) {
    ZytCluster* c = nullptr;
    u32 parts = 0;
    {
      // The first geom on transforms from 0 on until the part table is full:
      // the next part needs more room.
      const allocsweep::Unrefused setUp;
      c = make<ZytCluster>();
      for (int i = 0; i < 40; ++i) c->addTransform(Vec3f{0, 0, 0}, Vec3f{1, 1, 1}, Quat4f{0, 0, 0, 1}, 0xFFFF);
      for (u32 t = 0; t < 39 && (t == 0 || c->geomList().partCount < c->geomList().partRoom); ++t)
        ASSERT_EQ(c->addGeom(t, geoms[0]), ZY_OK);
      parts = c->geomList().partCount;
    }
    const ZyResult r = c->addGeom(39, geoms[1]);
    run.recover();
    const ZytClusterGeomList& list = c->geomList();
    if (r == ZY_OK) {
      ASSERT_EQ(list.geomCount, 2u);
      EXPECT_EQ(list.geoms[1], geoms[1]);
      ASSERT_EQ(list.partCount, parts + 1);
      EXPECT_EQ(list.parts[parts].transform, 39u);
      EXPECT_EQ(list.parts[parts].geom, 1u);
    } else {
      EXPECT_EQ(list.geomCount, 1u) << "a slot left to a geom that was not added";
      EXPECT_EQ(list.partCount, parts);
    }
    EXPECT_EQ(list.geoms[0], geoms[0]);
    slotsFollowParts(list);
  });
  allocsweep::sweep("cluster geoms taken off", [&](const allocsweep::Run& run) {
    ZytCluster* c = nullptr;
    {
      const allocsweep::Unrefused setUp;
      c = make<ZytCluster>();
      for (int i = 0; i < 3; ++i) c->addTransform(Vec3f{0, 0, 0}, Vec3f{1, 1, 1}, Quat4f{0, 0, 0, 1}, 0xFFFF);
      ASSERT_EQ(c->addGeom(1, geoms[0]), ZY_OK);
      ASSERT_EQ(c->addGeom(1, geoms[1]), ZY_OK);
      ASSERT_EQ(c->addGeom(2, geoms[2]), ZY_OK);
    }
    EXPECT_EQ(c->removeGeom(1, ZytOIDRef<>()), ZY_OK);
    run.recover();
    const ZytClusterGeomList& list = c->geomList();
    ASSERT_EQ(list.partCount, 1u);
    EXPECT_EQ(list.parts[0].transform, 2u);
    slotsFollowParts(list);
  });
}

// The part index has 8 bits: the 257th geom is refused and changes
// nothing.
TEST_F(ClusterTest, The257thGeomIsRefused) {
  ZytCluster* c = make<ZytCluster>();
  c->addTransform(Vec3f{0, 0, 0}, Vec3f{1, 1, 1}, Quat4f{0, 0, 0, 1}, 0xFFFF);
  ZytIntersectionMesh* last = nullptr;
  for (int i = 0; i < 257; ++i) {
    ZytIntersectionMesh* m = make<ZytIntersectionMesh>();
    if (i < 256) {
      ASSERT_EQ(c->addGeom(0, m->record()), ZY_OK) << i;
    } else {
      last = m;
    }
  }
  EXPECT_EQ(c->addGeom(0, last->record()), ZY_E_FAIL);
  EXPECT_EQ(c->geomList().geomCount, 256u);
  EXPECT_EQ(c->geomList().partCount, 256u);
  // A freed slot makes room again.
  ASSERT_EQ(c->removeGeom(0, c->geomList().geoms[17]), ZY_OK);
  EXPECT_EQ(c->addGeom(0, last->record()), ZY_OK);
  EXPECT_EQ(c->geomList().geoms[17], last->record());
}

// Meshes and an intersection mesh on scaled, mirrored and rotated
// transforms: rays in the cluster frame against Embree on the same
// triangles placed by Eigen's matrices; the part hit names its geom.
TEST_F(ClusterTest, RaysThroughPartsAgreeWithEmbree) {
  std::mt19937 rng(5);
  ZytCluster* c = make<ZytCluster>();
  randomTransforms(*c, 8, rng);
  std::vector<ZytOIDRef<>> geoms;
  for (int i = 0; i < 3; ++i) {
    ZytMesh* m = make<ZytMesh>();
    addShape(*m, sphere(Vec3f{0, 0, 0}, 1 + 0.3f * (float)i, 8, 12), newSurface());
    geoms.push_back(m->record());
  }
  ZytMesh* box = make<ZytMesh>();
  box->addBox(Box3f{{-1, -0.5f, -0.25f}, {1, 0.5f, 0.25f}}, newSurface());
  geoms.push_back(box->record());
  ZytIntersectionMesh* im = make<ZytIntersectionMesh>();
  const Shape g = displacedGrid(8, 8, 3, 3, 0.4f);
  for (const auto& t : g.triangles) im->addTriangle(g.points[t[0]], g.points[t[1]], g.points[t[2]], newSurface());
  im->buildTree();
  geoms.push_back(im->record());
  for (u32 t = 0; t < 8; ++t)
    for (u32 k = 0; k < 2; ++k) ASSERT_EQ(c->addGeom(t, geoms[(t + 2 * k) % geoms.size()]), ZY_OK);
  Box3f bounds;
  c->getBounds(bounds);
  ASSERT_GT(c->treeNodeCount(), 1u);
  std::vector<EmbreeOracle::Triangle> triangles;
  partTriangles(*c, modelMatrices(*c), triangles);
  const EmbreeOracle oracle(triangles);
  RayCheck check;
  check.from = Box3f{{bounds.min.x - 3, bounds.min.y - 3, bounds.min.z - 3},
                     {bounds.max.x + 3, bounds.max.y + 3, bounds.max.z + 3}};
  check.to = bounds;
  check.rays = 2500;
  check.tolerance = 5e-4f;
  EXPECT_GT(compareRays(oracle,
                        [c](const Ray& r, bool nearest, ZytRayHit& h, float a, float b) {
                          return c->intersectRay(r, nearest, 0x9, &h, a, b);
                        },
                        check,
                        [c](const ZytRayHit& hit, unsigned part) {
                          EXPECT_EQ(hit.part, c->geomList().geom(c->geomList().parts[part].geom));
                        }),
            300u);
}

// A part keeps the capability word its geom had when it was added: a part
// added while its geom was not intersectable stays untested.
TEST_F(ClusterTest, PartsKeepTheCapabilitiesTheyWereAddedWith) {
  ZytCluster* c = make<ZytCluster>();
  c->addTransform(Vec3f{0, 0, 0}, Vec3f{1, 1, 1}, Quat4f{0, 0, 0, 1}, 0xFFFF);
  c->addTransform(Vec3f{5, 0, 0}, Vec3f{1, 1, 1}, Quat4f{0, 0, 0, 1}, 0xFFFF);
  ZytMesh* a = make<ZytMesh>();
  a->addBox(Box3f{{-1, -1, -1}, {1, 1, 1}}, newSurface());
  ZytMesh* b = make<ZytMesh>();
  b->addBox(Box3f{{-1, -1, -1}, {1, 1, 1}}, newSurface());
  b->setIntersectable(false);
  ASSERT_EQ(c->addGeom(0, a->record()), ZY_OK);
  ASSERT_EQ(c->addGeom(1, b->record()), ZY_OK);
  b->setIntersectable(true);
  auto hits = [c](float x) {
    Ray r{{x, 5, 0}, {0, -1, 0}, {0, 0, 0}, 0};
    Ray::init(r);
    ZytRayHit h;
    h.distance = 1e30f;
    return c->intersectRay(r, true, 0, &h, 0, 100);
  };
  EXPECT_TRUE(hits(0));
  EXPECT_FALSE(hits(5));
  // Switching the cluster off empties its tree; on again rebuilds it.
  c->setIntersectable(false);
  EXPECT_EQ(c->treeNodeCount(), 0u);
  EXPECT_FALSE(hits(0));
  c->setIntersectable(true);
  EXPECT_GT(c->treeNodeCount(), 0u);
  EXPECT_TRUE(hits(0));
}

// Saved and reopened: new matrix slots, the saved box as it was, the same
// answers; transforms whose parent does not come first and parts naming a
// transform the table lacks are dropped with an error.
TEST_F(ClusterTest, AStoredClusterComesBackWithNewSlotsAndItsBadPartsDropped) {
  VolumeHeader* v = openVolume("clusters.zy");
  OID id;
  Box3f savedBounds;
  RecordedRays rays;
  std::set<u32> stale;
  {
    std::mt19937 rng(77);
    ZytCluster* c = make<ZytCluster>();
    randomTransforms(*c, 6, rng);
    ZytMesh* m = make<ZytMesh>();
    addShape(*m, sphere(Vec3f{0, 0, 0}, 1, 8, 12), newSurface());
    for (u32 t = 0; t < 6; ++t) ASSERT_EQ(c->addGeom(t, m->record()), ZY_OK);
    c->getBounds(savedBounds);
    const Query q = [c](const Ray& r, bool nearest, ZytRayHit& h, float a, float b) {
      return c->intersectRay(r, nearest, 0, &h, a, b);
    };
    rays.record(q, Box3f{{-12, -12, -12}, {12, 12, 12}}, savedBounds, 300, 3);
    for (u32 t = 0; t < 6; ++t) stale.insert(c->transform(t).matrixHandle);
    // What the table should never hold: a part on transform 9 and a
    // transform whose parent comes after it.
    ASSERT_EQ(c->addGeom(9, m->record()), ZY_OK);
    c->addTransform(Vec3f{0, 0, 0}, Vec3f{1, 1, 1}, Quat4f{0, 0, 0, 1}, 8);
    for (StorablePtr& h : held) ASSERT_TRUE(store->intern(h->record(), v));
    id = c->oid();
    held.clear();
  }
  closeVolume(v);
  v = openVolume("clusters.zy");
  StorablePtr hold;
  ZytCluster* c = find<ZytCluster>(id, hold);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(errors->saw("are inconsistent"));
  EXPECT_EQ(c->transform(6).parent, 0xFFFF);
  EXPECT_EQ(c->geomList().partCount, 6u);
  for (u32 t = 0; t < 6; ++t) EXPECT_NE(c->transform(t).matrixHandle, 0xFFFF);
  Box3f b = c->storedBounds();
  EXPECT_EQ(std::memcmp(&b, &savedBounds, sizeof b), 0);
  rays.check([c](const Ray& r, bool nearest, ZytRayHit& h, float a, float t) {
    return c->intersectRay(r, nearest, 0, &h, a, t);
  });
}

// A part's sphere against a ray's range: a hit when the ray's line passes
// strictly inside the sphere and the interval where it is inside meets the
// range, both closed. The sphere at (0, 0, 10) of radius 1 is crossed over
// [9, 11] along +z, over [4.5, 5.5] with a direction twice as long.
TEST(ClusterSphere, ARayMeetsASphereWhereItsCrossingMeetsTheRange) {
  const struct {
    Vec3f origin, direction;
    float t0, t1;
    bool hit;
  } cases[] = {
      {{0, 0, 0}, {0, 0, 1}, 0, 100, true},
      {{0, 0, 0}, {0, 0, 1}, 0, 9, true},     // the range ends at the entry
      {{0, 0, 0}, {0, 0, 1}, 11, 20, true},   // the range starts at the exit
      {{0, 0, 0}, {0, 0, 1}, 10, 10, true},   // an empty range inside
      {{0, 0, 0}, {0, 0, 1}, 0, 8.5f, false},
      {{0, 0, 0}, {0, 0, 1}, 11.5f, 20, false},
      {{0.5f, 0, 0}, {0, 0, 1}, 0, 100, true},
      {{1, 0, 0}, {0, 0, 1}, 0, 100, false},  // tangent: never strictly inside
      {{0, 0, 0}, {0, 0, 2}, 0, 4.5f, true},
      {{0, 0, 0}, {0, 0, 2}, 5.5f, 6, true},
      {{0, 0, 0}, {0, 0, 2}, 0, 4.25f, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "origin x " << c.origin.x << ", direction z " << c.direction.z << ", ["
                                    << c.t0 << ", " << c.t1 << "]");
    Ray ray{c.origin, c.direction, {0, 0, 0}, 0};
    Ray::init(ray);
    EXPECT_EQ(raySphereOverlap(Vec3f{0, 0, 10}, 1.0f, ray, c.t0, c.t1), c.hit);
  }
}

}  // namespace
