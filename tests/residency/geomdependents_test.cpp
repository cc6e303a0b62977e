// The references of a geom recorded for a clump's cell when the
// geom's surface and textures lie on disc: the walk that loads them is
// refused memory in turn, and pins them all or none, never a list cut
// short that leaves a texture unpinned.
#include <gtest/gtest.h>

#include <set>

#include "clumpload_stub.h"
#include "residency/cacheholder.h"
#include "residency/residency_fixture.h"
#include "support/allocsweep.h"

namespace {

using namespace ResidencyTest;

class GeomDependents : public ResidencyWorldTest {};

TEST_F(GeomDependents, AWalkRefusedMemoryRecordsAllOrNone) {
  buildScene();
  const ZytOIDRef<> cell = ref("cellA");
  std::vector<ZytOIDRef<>> onDisc;
  for (const char* name : {"surface", "texture1", "texture2", "bitmap1", "bitmap2"}) onDisc.push_back(ref(name));
  const std::set<OIDInfo*> reach = {ref("surface").record(), ref("texture1").record(), ref("texture2").record()};
  keepResident("meshA");
  StorablePtr hold;
  ref("meshA").deref(hold);
  ZytMesh* mesh = static_cast<ZytMesh*>(hold.get());
  ClumpLoad load(cell);
  WorldRefTable& table = world->references();
  const auto pinned = [&] {
    const WorldRefTable::Owner* owner = table.findOwner(cell);
    std::set<OIDInfo*> out;
    for (OIDInfo* r : reach)
      if (table.findOwnerOf(ZytOIDRef<>(r)) == cell) out.insert(r);
    return std::make_pair(owner ? owner->dependents.count() : 0u, out);
  };
  allocsweep::sweep("geom dependents from disc", [&](const allocsweep::Run& run) {
    {
      const allocsweep::Unrefused setUp;
      table.clear();
      for (const ZytOIDRef<>& r : onDisc)
        if (r->isLoaded()) r->unload();
      store->purgeAll();
      for (const ZytOIDRef<>& r : onDisc) ASSERT_FALSE(r->isLoaded());
      Utils::clearLastError();
    }
    world->setCurrentLoad(&load);
    const bool recorded = caches->recordGeomDependents(mesh);
    world->setCurrentLoad(nullptr);
    const ZyResult raised = Utils::lastError();
    run.recover();
    const auto got = pinned();
    if (recorded) {
      EXPECT_EQ(got.first, reach.size()) << "a list cut short";
      EXPECT_EQ(got.second, reach);
    } else {
      EXPECT_EQ(got.first, 0u);
      EXPECT_EQ(raised, ZY_E_OUTOFMEMORY);
      EXPECT_TRUE(run.reached());
    }
  });
  table.clear();
}

}  // namespace
