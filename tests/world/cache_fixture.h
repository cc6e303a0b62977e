// The render-cache tests' set-up: the world's fixture with a stand-in cache
// manager over the real renderer, a cell to place bodies in, geom caches
// the test makes, and geom holders set resident or not.
#pragma once

#include <algorithm>
#include <vector>

#include "world_fixture.h"

class CacheTest : public WorldTest::WorldTestBase {
protected:
  void SetUp() override {
    WorldTest::WorldTestBase::SetUp();
    manager = new WorldFake::CacheManager(renderer);
    cell = newCell();
  }
  void TearDown() override {
    // Body caches first: they let go of the geom caches they draw. Geom
    // caches that were used sit in the list too and go with the manager.
    for (CacheObject* o : manager->lru())
      if (dynamic_cast<CacheBody*>(o)) manager->removeObject(o);
    const std::vector<CacheObject*> linked = manager->lru();
    for (CacheGeom* c : owned)
      if (std::find(linked.begin(), linked.end(), c) == linked.end()) delete c;
    delete manager;
    WorldTest::WorldTestBase::TearDown();
  }
  // A geom cache the test made, taken apart at the end.
  template <typename C>
  C* own(C* c) {
    owned.push_back(c);
    return c;
  }
  // The manager's holder of a geom, resident (with a stand-in cache
  // reporting the data word) or not.
  WorldFake::GeomHolder* holderOf(ZytGeom* g, bool resident, u32 data = 0) {
    auto* h = static_cast<WorldFake::GeomHolder*>(manager->getGeomHolder(g->record()));
    h->cache = resident ? reinterpret_cast<CacheGeom*>(&m_standIn) : nullptr;
    h->cacheData = data;
    return h;
  }

  WorldFake::CacheManager* manager = nullptr;
  ZytCell* cell = nullptr;
  std::vector<CacheGeom*> owned;

private:
  int m_standIn = 0;
};
