// An intersection mesh built, stored, opened again and cast at with every
// allocation refused in turn: an edit that finds no memory leaves the
// triangles added before it, a store either holds the whole mesh or none
// of it, and a mesh found after the reopen answers every ray as its
// triangles do.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "geom_fixture.h"
#include "geomfixtures.h"
#include "hw/hostmem.h"
#include "support/allocsweep.h"
#include "support/asflushed.h"
#include "utils/result.h"
#include "world/imesh.h"
#include "world/rayhit.h"
#include "world/surface.h"
#include "world/worldref.h"

using namespace GeomFixtures;

namespace {

// A ray straight down through a triangle's centroid hits it at the height
// above the centroid; one beside the grid hits nothing.
struct Probe {
  Ray ray;
  bool hit;
  float distance;
  u32 surface;  // 0 or 1
};

const float kAbove = 10.0f;

std::vector<Probe> probesOf(const Shape& g) {
  std::vector<Probe> out;
  auto down = [](float x, float z) {
    Ray r;
    r.origin = Vec3f{x, kAbove, z};
    r.direction = Vec3f{0, -1, 0};
    Ray::init(r);
    return r;
  };
  for (size_t i = 0; i < g.triangles.size(); ++i) {
    double c[3] = {0, 0, 0};
    for (u32 k : g.triangles[i]) {
      c[0] += g.points[k].x;
      c[1] += g.points[k].y;
      c[2] += g.points[k].z;
    }
    out.push_back(Probe{down((float)(c[0] / 3), (float)(c[2] / 3)), true, (float)(kAbove - c[1] / 3), (u32)(i % 2)});
  }
  out.push_back(Probe{down(-1.0f, 1.0f), false, 0, 0});
  out.push_back(Probe{down(2.0f, 9.0f), false, 0, 0});
  return out;
}

// What one run did, in plain storage: nothing grows while requests fail.
struct Outcome {
  bool opened = false;
  bool made = false;
  u32 added = 0;           // triangles the mesh took
  ZyResult refusal = ZY_OK;  // the answer of the one it refused
  u32 heldAfterRefusal = 0;
  bool interned = false;
  bool reopened = false;
  bool found = false;
  u32 foundTriangles = 0;
  bool listed = false;     // its working list could be made
  u32 wrongRays = 0;
  int firstWrongRay = -1;
  ZyResult edit = ZY_OK;   // one more triangle on the mesh found
  u32 afterEdit = 0;
  u32 wrongAfterRefusedEdit = 0;
};

// Casts every probe at the mesh; the number answered wrong.
u32 castAll(ZytIntersectionMesh& m, const std::vector<Probe>& probes, const OID surfaceIds[2], int* firstWrong) {
  u32 wrong = 0;
  for (u32 i = 0; i < probes.size(); ++i) {
    const Probe& p = probes[i];
    ZytRayHit h;
    h.distance = 1e30f;
    const bool hit = m.intersectRay(p.ray, true, 0x8, &h, 0, 1e30f);
    const bool right =
        hit == p.hit && (!hit || (std::fabs(h.distance - p.distance) < 1e-4f && h.surface.oid() == surfaceIds[p.surface]));
    if (!right && firstWrong && *firstWrong < 0) *firstWrong = (int)i;
    wrong += !right;
  }
  return wrong;
}

class IMeshOutOfMemory : public GeometryTest {};

TEST_F(IMeshOutOfMemory, BuiltStoredReopenedAndCastWholeOrNotAtAll) {
  // 48 triangles: the root splits.
  const Shape g = displacedGrid(6, 4, 6, 4, 0.5f);
  const std::vector<Probe> probes = probesOf(g);
  const u32 total = (u32)g.triangles.size();
  const String path((std::string("host0:") + "imeshoom.zy").c_str());
  const std::string file = dir + "/imeshoom.zy";
  Outcome o;
  bool warming = true;
  auto scenario = [&](const allocsweep::Run& run) {
    o = Outcome();
    const allocsweep::HeapBalance balance;
    VolumeHeader* v = nullptr;
    OID id, surfaceIds[2];
    AsFlushed asFlushed;
    {
      // A fresh volume and the classes it files are the store's own set-up,
      // swept with the store: made here with memory, off the count.
      const allocsweep::Unrefused setUp;
      o.opened = ZY_SUCCEEDED(store->openVolume(path, VolumeHeader::ACCESS_WRITE, 1, 7, &v)) && v &&
                 !store->importClassNamed(storedClassName<ZytSurface>(), v).isNull() &&
                 !store->importClassNamed(storedClassName<ZytIntersectionMesh>(), v).isNull();
    }
    if (o.opened) {
      StorablePtr surfaces[2] = {StorablePtr(withRecord(new (std::nothrow) ZytSurface())),
                                 StorablePtr(withRecord(new (std::nothrow) ZytSurface()))};
      ZytIntersectionMesh* m = withRecord(new (std::nothrow) ZytIntersectionMesh());
      StorablePtr mesh(m);
      o.made = m && !surfaces[0].isNull() && !surfaces[1].isNull();
      for (u32 i = 0; o.made && i < total; ++i) {
        const auto& t = g.triangles[i];
        u32 number = 0;
        const ZyResult r = m->addTriangle(g.points[t[0]], g.points[t[1]], g.points[t[2]],
                                          surfaces[i % 2]->record(), number);
        if (ZY_FAILED(r)) {
          o.refusal = r;
          o.heldAfterRefusal = m->triangleCount();
          break;
        }
        ++o.added;
      }
      if (o.made && o.added == total) {
        o.interned = store->intern(surfaces[0]->record(), v) && store->intern(surfaces[1]->record(), v) &&
                     store->intern(m->record(), v);
        id = m->oid();
        surfaceIds[0] = surfaces[0]->oid();
        surfaceIds[1] = surfaces[1]->oid();
      }
      for (StorablePtr* p : {&surfaces[0], &surfaces[1], &mesh})
        if (!p->isNull()) (*p)->record()->setUnloadOnRelease();
      surfaces[0] = StorablePtr();
      surfaces[1] = StorablePtr();
      mesh = StorablePtr();
      const ZyResult flushed = store->flushAll();
      if (o.interned) asFlushed.take(v, flushed);
    }
    if (v) {
      letGoOfLoaded(v);
      store->closeVolume(v);
      v = nullptr;
    }
    if (o.interned) {
      o.reopened = ZY_SUCCEEDED(store->openVolume(path, VolumeHeader::ACCESS_WRITE, 1, 7, &v)) && v;
      StorablePtr hold;
      ZytIntersectionMesh* m = o.reopened ? find<ZytIntersectionMesh>(id, hold) : nullptr;
      o.found = m != nullptr;
      if (m) {
        o.wrongRays = castAll(*m, probes, surfaceIds, &o.firstWrongRay);
        o.listed = m->ensureArrays();
        o.foundTriangles = m->triangleCount();
        // An edit of the stored mesh: taken whole, or refused with the
        // stored triangles and their tree as they were.
        u32 number = 0;
        const auto& t = g.triangles[0];
        o.edit = m->addTriangle(g.points[t[0]], g.points[t[1]], g.points[t[2]], m->surface(0), number);
        o.afterEdit = m->triangleCount();
        if (ZY_FAILED(o.edit)) o.wrongAfterRefusedEdit = castAll(*m, probes, surfaceIds, nullptr);
        hold->record()->setUnloadOnRelease();
      }
      hold = StorablePtr();
      if (v) {
        letGoOfLoaded(v);
        store->closeVolume(v);
      }
    }
    run.recover();
    // The file as a flush that answered success left it holds the mesh
    // whole (the close flushes again, with memory back).
    if (asFlushed.taken()) {
      VolumeHeader* copy = nullptr;
      EXPECT_EQ(store->openVolume(String(asFlushed.name()), VolumeHeader::ACCESS_WRITE, 1, 7, &copy), ZY_OK);
      if (copy) {
        StorablePtr hold;
        ZytIntersectionMesh* m = find<ZytIntersectionMesh>(id, hold);
        EXPECT_NE(m, nullptr) << "a flush answered success and the mesh is not in the file";
        if (m) {
          EXPECT_EQ(castAll(*m, probes, surfaceIds, nullptr), 0u);
          EXPECT_TRUE(m->ensureArrays());
          EXPECT_EQ(m->triangleCount(), total) << "a flush answered success and the mesh is short";
          hold->record()->setUnloadOnRelease();
        }
        hold = StorablePtr();
        letGoOfLoaded(copy);
        store->closeVolume(copy);
      }
      asFlushed.forget();
    }
    // The checks' own blocks are the test's, off the heap and uncounted.
    hostmem::Scope host;
    std::error_code ignored;
    std::filesystem::remove(file, ignored);
    if (run.n == 0) {
      EXPECT_TRUE(o.found) << "with memory the mesh is stored and found";
      EXPECT_EQ(o.foundTriangles, total);
    }
    if (o.made && o.added < total) {
      EXPECT_EQ(o.refusal, ZY_E_OUTOFMEMORY);
      EXPECT_EQ(o.heldAfterRefusal, o.added) << "a refused edit keeps the triangles added before it";
    }
    if (o.found) {
      EXPECT_EQ(o.wrongRays, 0u) << "first wrong ray " << o.firstWrongRay;
      if (o.listed) {
        EXPECT_EQ(o.foundTriangles, total) << "a stored mesh holds every triangle";
      }
      if (ZY_SUCCEEDED(o.edit)) {
        EXPECT_EQ(o.afterEdit, total + 1);
      } else {
        EXPECT_EQ(o.edit, ZY_E_OUTOFMEMORY);
        EXPECT_EQ(o.wrongAfterRefusedEdit, 0u) << "a refused edit keeps the stored triangles";
        if (o.listed) {
          EXPECT_EQ(o.afterEdit, total);
        }
      }
    }
    EXPECT_EQ(store->volumeCount(), 0u);
    if (!warming) {
      EXPECT_EQ(balance.kept(), 0);
    }
  };
  // The store's tables, the log's categories and the thread's last error
  // are made for good on first use (the tables grow once more on a second
  // run): before the sweep, so that no run keeps them.
  for (int i = 0; i < 2; ++i) scenario(allocsweep::Run{});
  Utils::raiseError(ZY_E_OUTOFMEMORY);
  ASSERT_FALSE(HasFailure());
  warming = false;
  // Each run writes and reads a volume: every 40th request past the first
  // 200 (the tree's own sweep below takes every request of a build).
  allocsweep::sweep("intersection mesh", scenario, 40);
}

// The tree built for a save with each request refused in turn: the mesh
// either holds a whole tree that answers every ray, or none, its working
// triangles as they were and its save refused.
TEST_F(IMeshOutOfMemory, ATreeIsBuiltWholeOrNotAtAll) {
  // 160 triangles: a tree of a few levels, every request of its build run.
  const Shape g = displacedGrid(10, 8, 10, 8, 1.0f);
  const std::vector<Probe> probes = probesOf(g);
  const u32 total = (u32)g.triangles.size();
  ZytSurface* surfaces[2] = {new ZytSurface(), new ZytSurface()};
  held.emplace_back(surfaces[0]);
  held.emplace_back(surfaces[1]);
  const OID surfaceIds[2] = {surfaces[0]->oid(), surfaces[1]->oid()};
  ZytIntersectionMesh* m = new ZytIntersectionMesh();
  held.emplace_back(m);
  for (u32 i = 0; i < total; ++i) {
    const auto& t = g.triangles[i];
    ASSERT_NE(m->addTriangle(g.points[t[0]], g.points[t[1]], g.points[t[2]], surfaces[i % 2]->record()),
              ZytIntersectionMesh::NO_TRIANGLE);
  }
  // Made for good on first use: the thread's last error, and what the
  // build's report looks up.
  Utils::raiseError(ZY_E_OUTOFMEMORY);
  m->prepareSave(0);
  m->setTriangleMaterial(0, surfaces[0]->record());
  allocsweep::sweep("intersection mesh tree", [&](const allocsweep::Run& run) {
    const allocsweep::HeapBalance balance;
    m->prepareSave(0);
    const bool prepared = m->preparedForSave();
    const u32 nodes = m->nodeCount();
    int firstWrong = -1;
    const u32 wrong = castAll(*m, probes, surfaceIds, &firstWrong);
    run.recover();
    hostmem::Scope host;
    if (run.n == 0) {
      EXPECT_TRUE(prepared);
      EXPECT_GT(nodes, 1u);
    }
    if (prepared) {
      EXPECT_GT(nodes, 1u);
      EXPECT_EQ(wrong, 0u) << "first wrong ray " << firstWrong;
    } else {
      EXPECT_EQ(nodes, 0u);
      EXPECT_EQ(m->storedCount(), 0u);
    }
    EXPECT_EQ(m->triangleCount(), total) << "the working triangles stay";
    // Back to no tree for the next run: an edit drops it.
    m->setTriangleMaterial(0, surfaces[0]->record());
    EXPECT_EQ(m->nodeCount(), 0u);
    EXPECT_EQ(balance.kept(), 0);
  }, 1);
}

}  // namespace
