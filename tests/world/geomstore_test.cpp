// Geometry written to a volume and opened again: cluster instances with
// their own poses and geoms, transitions, their instances and
// level-of-detail holders; and stored meshes and intersection meshes whose
// indices point outside their tables, refused part by part when loaded;
// clusters and instances whose restore fails partway.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "geom_fixture.h"
#include "geomfixtures.h"
#include "maths/fastmaths.h"
#include "support/allocsweep.h"
#include "world/clusterinst.h"
#include "world/imesh.h"
#include "world/lod.h"
#include "world/mesh.h"
#include "world/mover.h"
#include "world/surface.h"

using namespace GeomFixtures;

namespace {

class GeomStoreTest : public GeometryTest {
protected:
  template <typename T, typename... A>
  T* make(A&&... args) {
    T* object = new T(std::forward<A>(args)...);
    held.emplace_back(object);
    return object;
  }
  ZytOIDRef<> newSurface() { return ZytOIDRef<>(make<ZytSurface>()->record()); }
  ZytMesh* newBox(const Box3f& b) {
    ZytMesh* m = make<ZytMesh>();
    m->addBox(b, newSurface());
    return m;
  }
  // Writes every object made so far into the volume, closes and reopens
  // it.
  VolumeHeader* saveAll(VolumeHeader* v, const char* name) {
    for (StorablePtr& h : held) EXPECT_TRUE(store->intern(h->record(), v));
    held.clear();
    closeVolume(v);
    return openVolume(name);
  }
};

// An instance's own pose is back after reopening and takes effect without
// being set again; its own geoms are back too.
TEST_F(GeomStoreTest, ClusterInstancesKeepTheirPosesAndGeoms) {
  VolumeHeader* v = openVolume("instances.zy");
  OID id;
  {
    ZytCluster* c = make<ZytCluster>();
    c->addTransform(Vec3f{0, 0, 0}, Vec3f{1, 1, 1}, Quat4f{0, 0, 0, 1}, 0xFFFF);
    c->addTransform(Vec3f{2, 0, 0}, Vec3f{1, 1, 1}, Quat4f{0, 0, 0, 1}, 0);
    c->addGeom(1, newBox(Box3f{{-1, -1, -1}, {1, 1, 1}})->record());
    ZytMover* m = make<ZytMover>();
    ZytClusterInstance* i = make<ZytClusterInstance>(m->record(), c->record());
    ZytClusterPose p;
    p.translation = Vec3f{10, 0, 0};
    p.scale = Vec3f{1, 1, 1};
    p.rotation[0] = p.rotation[1] = p.rotation[2] = 0;
    p.rotation[3] = 16384;
    ASSERT_EQ(i->setTransformPose(1, p), ZY_OK);
    ASSERT_EQ(i->addGeom(0, newBox(Box3f{{5, 5, 5}, {6, 6, 6}})->record()), ZY_OK);
    Box3f posed;
    i->getBounds(posed);
    ASSERT_EQ(posed.max.x, 11.0f);
    id = i->oid();
  }
  v = saveAll(v, "instances.zy");
  StorablePtr hold;
  ZytClusterInstance* i = find<ZytClusterInstance>(id, hold);
  ASSERT_NE(i, nullptr);
  ASSERT_NE(i->cluster(), nullptr);
  ASSERT_EQ(i->stateCount(), 2u);
  // Slots are the cluster's until an update runs.
  EXPECT_EQ(i->state(1).matrixHandle, i->cluster()->transform(1).matrixHandle);
  EXPECT_TRUE(i->state(1).flags & ZytClusterTransformState::StateOwnPose);
  EXPECT_TRUE(i->state(1).flags & ZytClusterTransformState::StateNeedsSlot);
  EXPECT_EQ(i->state(1).pose.translation.x, 10.0f);
  EXPECT_EQ(i->geomList().geomCount, 1u);
  EXPECT_EQ(i->geomList().partCount, 1u);
  Box3f box;
  i->getBounds(box);
  EXPECT_EQ(box.max.x, 11.0f);
  EXPECT_NE(i->state(1).matrixHandle, i->cluster()->transform(1).matrixHandle);
}

TEST_F(GeomStoreTest, TransitionsHoldersAndTheirInstancesComeBackEqual) {
  VolumeHeader* v = openVolume("transitions.zy");
  OID transitionId, holderId, instanceId;
  {
    ZytTransition* t = make<ZytTransition>();
    t->setTarget(0, newBox(Box3f{{0, 0, 0}, {1, 1, 1}})->record());
    t->setTarget(2, newBox(Box3f{{0, 0, 0}, {2, 2, 2}})->record());
    t->setTransitionTime(1.5f);
    ZytLodHolder* l = make<ZytLodHolder>();
    l->setTarget(0, newBox(Box3f{{0, 0, 0}, {3, 3, 3}})->record());
    l->setLodRange(12.5f);
    l->setTransitionTime(0.25f);
    ZytTransitionInstance* i = make<ZytTransitionInstance>(make<ZytMover>()->record(), t->record());
    i->setPosition(2);
    transitionId = t->oid();
    holderId = l->oid();
    instanceId = i->oid();
  }
  v = saveAll(v, "transitions.zy");
  StorablePtr h1, h2, h3;
  ZytTransition* t = find<ZytTransition>(transitionId, h1);
  ZytLodHolder* l = find<ZytLodHolder>(holderId, h2);
  ZytTransitionInstance* i = find<ZytTransitionInstance>(instanceId, h3);
  ASSERT_NE(t, nullptr);
  ASSERT_NE(l, nullptr);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(t->targetCount(), 3u);
  EXPECT_TRUE(t->target(1).isNull());
  EXPECT_EQ(t->transitionTime(), 1.5f);
  EXPECT_EQ(t->capsFlags(), 0x7Eu);
  Box3f b;
  t->getBounds(b);
  EXPECT_EQ(b.max.x, 2.0f);
  EXPECT_EQ(l->lodRange(), 12.5f);
  EXPECT_EQ(l->transitionTime(), 0.25f);
  EXPECT_EQ(l->targetCount(), 1u);
  EXPECT_EQ(i->position(), 2u);
  EXPECT_EQ(i->geomRef().oid(), transitionId);
}

// A stored mesh whose triangle names a wedge outside its pool, and whose
// used list and tree name a slot the table lacks: the bad triangle and
// entries are dropped with an error, the tree is rebuilt from what is
// left, and every ray answers as Embree does for the remaining triangles.
TEST_F(GeomStoreTest, DamagedMeshesAreRefusedPartByPart) {
  VolumeHeader* v = openVolume("damaged.zy");
  OID id;
  u16 badWedge = 0;
  {
    ZytMesh* m = make<ZytMesh>();
    addShape(*m, displacedGrid(30, 30, 15, 15, 1), newSurface());
    m->prepareSave(0);
    // A wedge of a triangle (its value may also be a wedge's position:
    // that wedge goes too), and the last triangle's number, which only the
    // used list and the tree hold.
    badWedge = m->triangle(1234).wedge[0];
    id = m->oid();
  }
  v = saveAll(v, "damaged.zy");
  ASSERT_TRUE(patchElement(id, [&](std::string& bytes) {
    EXPECT_GT(replaceU16(bytes, badWedge, 0xFFF0), 0u);
    EXPECT_GT(replaceU16(bytes, 1799, 9000), 0u);
  }));
  StorablePtr hold;
  ZytMesh* m = find<ZytMesh>(id, hold);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(errors->saw("stored geometry is inconsistent"));
  EXPECT_LT(m->usedCount(), 1800u);
  for (u32 i = 0; i < m->usedCount(); ++i) ASSERT_LT(m->usedTriangles()[i], m->triangleSlots());
  const EmbreeOracle oracle(meshTriangles(*m));
  RayCheck check;
  check.from = Box3f{{-2, 3, -2}, {17, 6, 17}};
  check.to = Box3f{{0, -2, 0}, {15, 2, 15}};
  check.rays = 800;
  EXPECT_GT(compareRays(oracle,
                        [m](const Ray& r, bool nearest, ZytRayHit& h, float a, float b) {
                          return m->intersectRay(r, nearest, 0, &h, a, b);
                        },
                        check),
            200u);
}

// An intersection mesh whose leaf runs past its stored triangles loses its
// tree (rays find nothing) and keeps its triangles.
// The check of a loaded mesh with each request refused in turn: a line
// that says it found no memory names the mesh or says its name was not
// read (the name is a copy too).
TEST_F(GeomStoreTest, AMeshCheckedWithoutMemoryIsNamedInItsLine) {
  ZytMesh* m = newBox(Box3f{{0, 0, 0}, {1, 1, 1}});
  allocsweep::sweep("mesh check", [&](const allocsweep::Run& run) {
    errors->lines.clear();
    m->onLoaded();
    run.recover();
    for (const std::string& line : errors->lines)
      if (line.find("out of memory to check its stored geometry") != std::string::npos) {
        EXPECT_EQ(line.find("Mesh :"), std::string::npos) << line;
      }
  });
  errors->lines.clear();
}

// Trees built with every request refused in turn: a line telling that a
// tree could not be had names its object, or says that its name (a copy
// made for the line) could not be read, never an empty name. Refused from
// the tree's first request on, the name's copy is refused too.
TEST_F(GeomStoreTest, TreesBuiltWithoutMemoryAreNamedInTheirLines) {
  struct Case {
    const char* sweep;
    const char* kind;  // the line's first word(s)
    const char* tail;  // what the line says after the name
    std::function<ZytStorableBase*()> make;  // with memory, before each run
    std::function<void(ZytStorableBase*)> build;
    std::function<void(ZytStorableBase*)> check;  // after the run, with memory
  };
  const Case cases[] = {
      {"mesh tree", "Mesh", ": no memory for its tree",
       [&] {
         ZytMesh* m = newBox(Box3f{{0, 0, 0}, {1, 1, 1}});
         m->update();
         return m;
       },
       [](ZytStorableBase* s) { static_cast<ZytMesh*>(s)->buildTree(); }, nullptr},
      {"intersection mesh tree", "Intersection mesh", ": out of memory for its tree",
       [&] {
         ZytIntersectionMesh* m = make<ZytIntersectionMesh>();
         const ZytOIDRef<> s = newSurface();
         for (int i = 0; i < 32; ++i)
           m->addTriangle(Vec3f{(float)i, 0, 0}, Vec3f{(float)i + 1, 0, 0}, Vec3f{(float)i, 1, 0}, s);
         return m;
       },
       [](ZytStorableBase* s) { static_cast<ZytIntersectionMesh*>(s)->buildTree(); }, nullptr},
      {"cluster tree", "Cluster", ": no tree could be built",
       [&] {
         ZytCluster* c = make<ZytCluster>();
         // Six parts: the list of parts handed to the tree's builder
         // grows past its first four.
         for (u16 t = 0; t < 6; ++t) {
           c->addTransform(Vec3f{3.0f * t, 0, 0}, Vec3f{1, 1, 1}, Quat4f{0, 0, 0, 1}, 0xFFFF);
           c->addGeom(t, newBox(Box3f{{-1, -1, -1}, {1, 1, 1}})->record());
         }
         c->setIntersectable(false);
         c->update();  // bounds and matrices made with memory
         return c;
       },
       [](ZytStorableBase* s) { static_cast<ZytCluster*>(s)->setIntersectable(true); },
       // No tree, or one whose leaves hold every part and nothing else.
       [](ZytStorableBase* s) {
         const ZytCluster* c = static_cast<ZytCluster*>(s);
         std::set<u32> listed;
         for (u32 i = 0; i < c->treeNodeCount(); ++i) {
           const ZytTreeNode& node = c->treeNodes()[i];
           if (!node.isLeaf()) continue;
           u16 inlineItems[ZytTreeNode::INLINE_ITEMS];
           const u16* items = node.leafItems(c->treeParts(), c->treePartCount(), inlineItems);
           ASSERT_NE(items, nullptr);
           listed.insert(items, items + node.leafCount());
         }
         if (c->treeNodeCount() != 0) {
           EXPECT_EQ(listed, (std::set<u32>{0, 1, 2, 3, 4, 5}));
         }
       }},
  };
  const std::string unread = "(name not read: out of memory)";
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sweep);
    u32 named = 0, notRead = 0;
    allocsweep::sweep(k.sweep, [&](const allocsweep::Run& run) {
      ZytStorableBase* object = nullptr;
      std::string name;
      {
        const allocsweep::Unrefused setUp;
        object = k.make();
        name = object->record().name().cStr();
      }
      ASSERT_FALSE(name.empty());
      errors->lines.clear();
      k.build(object);
      run.recover();
      if (k.check) k.check(object);
      for (const std::string& line : errors->lines) {
        const size_t tail = line.find(k.tail);
        if (tail == std::string::npos) continue;
        const size_t at = line.find(std::string(k.kind) + " ");
        ASSERT_NE(at, std::string::npos) << line;
        const size_t from = at + std::strlen(k.kind) + 1;
        const std::string said = line.substr(from, tail - from);
        if (said == name)
          ++named;
        else if (said == unread)
          ++notRead;
        else
          ADD_FAILURE() << "named \"" << said << "\": " << line;
      }
      errors->lines.clear();
      // The run's objects go with their last reference.
      const allocsweep::Unrefused off;
      for (StorablePtr& p : held) p->record()->setUnloadOnRelease();
      held.clear();
    });
    // Both outcomes were seen: the line with the name copied, and with
    // the copy refused.
    EXPECT_GT(named, 0u);
    EXPECT_GT(notRead, 0u);
  }
}

TEST_F(GeomStoreTest, DamagedIntersectionMeshesLoseTheirTree) {
  VolumeHeader* v = openVolume("damaged-imesh.zy");
  OID id;
  {
    ZytIntersectionMesh* m = make<ZytIntersectionMesh>();
    const ZytOIDRef<> s = newSurface();
    for (int i = 0; i < 32; ++i) m->addTriangle(Vec3f{(float)i, 0, 0}, Vec3f{(float)i + 1, 0, 0}, Vec3f{(float)i, 1, 0}, s);
    m->buildTree();
    ASSERT_EQ(m->nodeCount(), 1u);
    id = m->oid();
  }
  v = saveAll(v, "damaged-imesh.zy");
  ASSERT_TRUE(patchElement(id, [](std::string& bytes) { EXPECT_EQ(replaceU16(bytes, 0x8020, 0xBFFF), 1u); }));
  StorablePtr hold;
  ZytIntersectionMesh* m = find<ZytIntersectionMesh>(id, hold);
  ASSERT_NE(m, nullptr);
  EXPECT_TRUE(errors->saw("stored tree is inconsistent"));
  EXPECT_EQ(m->nodeCount(), 0u);
  m->ensureArrays();
  EXPECT_EQ(m->triangleCount(), 32u);
  Ray r{{0.2f, 0.2f, 4}, {0, 0, -1}, {0, 0, 0}, 0};
  Ray::init(r);
  ZytRayHit h;
  h.distance = 1e30f;
  EXPECT_FALSE(m->intersectRay(r, true, 0, &h, 0, 100));
  // Building again brings the rays back.
  m->buildTree();
  h.distance = 1e30f;
  EXPECT_TRUE(m->intersectRay(r, true, 0, &h, 0, 100));
}

}  // namespace

// Clusters and instances whose restore fails partway (a bad value at the
// end of their element) are let go before they were ever loaded: their matrix slots were
// never taken, so none is given back and the maths manager hands out each
// slot once.
TEST_F(GeomStoreTest, RestoresThatFailGiveBackNoMatrixSlots) {
  VolumeHeader* v = openVolume("failing.zy");
  OID clusterId, instanceId;
  {
    ZytCluster* c = make<ZytCluster>();
    for (u16 t = 0; t < 4; ++t)
      c->addTransform(Vec3f{(float)t, 0, 0}, Vec3f{1, 1, 1}, Quat4f{0, 0, 0, 1}, t ? (u16)(t - 1) : 0xFFFF);
    c->addGeom(3, newBox(Box3f{{-1, -1, -1}, {1, 1, 1}})->record());
    ZytClusterInstance* i = make<ZytClusterInstance>(make<ZytMover>()->record(), c->record());
    ZytClusterPose p;
    p.translation = Vec3f{0, 2, 0};
    p.scale = Vec3f{1, 1, 1};
    p.rotation[0] = p.rotation[1] = p.rotation[2] = 0;
    p.rotation[3] = 16384;
    for (u32 t = 0; t < 4; ++t) ASSERT_EQ(i->setTransformPose(t, p), ZY_OK);
    i->updateTransforms();
    clusterId = c->oid();
    instanceId = i->oid();
  }
  v = saveAll(v, "failing.zy");
  for (const OID& id : {clusterId, instanceId}) {
    // The last value's type becomes one that does not exist.
    ASSERT_TRUE(patchElement(id, [](std::string& bytes) {
      const size_t at = bytes[bytes.size() - 5] == (char)DStream::TYPE_UINT32 ? bytes.size() - 5 : bytes.size() - 3;
      EXPECT_TRUE(bytes[at] == (char)DStream::TYPE_UINT32 || bytes[at] == (char)DStream::TYPE_UINT16);
      bytes[at] = 1;
    }));
    StorablePtr hold;
    EXPECT_EQ(find<ZytStorableBase>(id, hold), nullptr);
  }
  ZyFastMaths::MathsManager* maths = ZyFastMaths::MathsManager::instance();
  std::set<u16> taken;
  for (int n = 0; n < 8; ++n) {
    ZyFastMaths::MatrixHandle h;
    ASSERT_EQ(maths->allocMatrixHandle(h), ZY_OK);
    EXPECT_TRUE(taken.insert(h).second) << "slot " << h << " handed out twice";
  }
  for (u16 h : taken) maths->freeMatrixHandle(h);
}
