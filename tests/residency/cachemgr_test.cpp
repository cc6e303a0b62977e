// The cache manager's list and maps: eviction by the memory charged to the
// renderer's tag, geom caches and their holders shared by every user and
// emptied by eviction, the residency a holder asks for, the dependents a
// new geom cache records, light caches, and the order of destruction.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "cache_fixture.h"
#include "clumpload_stub.h"
#include "residency/cacheholder.h"
#include "residency/cachelight.h"
#include "support/allocsweep.h"
#include "support/logcapture.h"
#include "utils/allocator.h"
#include "world/light.h"
#include "world/mesh.h"
#include "world/surface.h"
#include "world/transition.h"

namespace {

using namespace CacheTest;

// A cache that holds a block charged to the renderer's tag.
class TaggedCache : public CacheObject {
public:
  TaggedCache(World::CacheManager* manager, u32 bytes, std::vector<int>* gone, int id)
      : CacheObject(manager), m_gone(gone), m_id(id) {
    m_block = Utils::Allocator::global()->allocTagged(bytes, CacheManager::RENDER_TAG);
  }
  ~TaggedCache() override {
    Utils::Allocator::global()->free(m_block);
    m_gone->push_back(m_id);
  }

private:
  std::vector<int>* m_gone;
  int m_id;
  void* m_block;
};

class CacheManagerTest : public CacheFixture {
protected:
  std::vector<TaggedCache*> tagged(u32 count, u32 bytes) {
    std::vector<TaggedCache*> out;
    for (u32 i = 0; i < count; ++i) {
      out.push_back(new TaggedCache(manager, bytes, &gone, (int)i));
      manager->addObject(out.back());
    }
    return out;
  }
  // A cell made active by a scope over a mover in it.
  ZytCell* activeCell() {
    ZytCell* c = newCell();
    newScope(newMover(c)->record(), 0);
    for (int i = 0; i < 3; ++i) {
      world->tickResidency(1.0f);
      world->update(0.0f);
    }
    EXPECT_TRUE(world->isCellActive(c->record()));
    return c;
  }
  // The geom's holder, with a count for the test.
  // Every object evicted: each trim runs with the limit just below the
  // memory in use, so the list's head goes; a block of the renderer's
  // memory at the most recent end makes the memory fall at the last.
  void evictAll() {
    std::vector<int> unused;
    manager->addObject(new TaggedCache(manager, 4096, &unused, 0));
    for (int i = 0; i < 100 && manager->objectCount(); ++i) {
      manager->setMemoryLimit(manager->getAllocatedMemory() - 100);
      manager->trim();
    }
    manager->setMemoryLimit(0);
    EXPECT_EQ(manager->objectCount(), 0u);
  }
  GeomHolder* holderOf(ZytGeom* g) {
    GeomHolder* h = static_cast<GeomHolder*>(manager->getGeomHolder(g->record()));
    if (h) h->addRef();
    return h;
  }

  std::vector<int> gone;
};

TEST_F(CacheManagerTest, EvictionTakesTheLeastRecentlyUsedWhileTheTagIsOverTheLimit) {
  const std::vector<TaggedCache*> caches = tagged(4, 4096);
  // Used since: 1, 3, 0, 2 from least to most recent.
  caches[0]->markUsed();
  caches[2]->markUsed();
  const u32 used = manager->getAllocatedMemory();
  // Room for a little more than two of them.
  manager->setMemoryLimit(used - 2 * 4096 + 100);
  manager->trim();
  EXPECT_EQ(gone, (std::vector<int>{1, 3}));
  EXPECT_LE(manager->getAllocatedMemory(), manager->memoryLimit());
  EXPECT_EQ(manager->leastRecentlyUsed(), caches[0]);
  // At the limit exactly: nothing more goes.
  manager->setMemoryLimit(manager->getAllocatedMemory());
  manager->trim();
  EXPECT_EQ(gone.size(), 2u);
}

TEST_F(CacheManagerTest, ALimitOfZeroNeverEvicts) {
  tagged(3, 100000);
  manager->setMemoryLimit(0);
  for (int i = 0; i < 3; ++i) manager->trim();
  EXPECT_TRUE(gone.empty());
  EXPECT_EQ(manager->objectCount(), 3u);
  // Any other limit below the memory in use empties the list.
  manager->setMemoryLimit(1);
  manager->trim();
  EXPECT_EQ(gone.size(), 3u);
  EXPECT_EQ(manager->objectCount(), 0u);
}

TEST_F(CacheManagerTest, AGeomCacheIsMadeOnceAndKeptInTheGeomsHolder) {
  ZytRegion* region = newRegion(WorldTest::box(0, 0, 0, 1, 1, 1), CapsVisible);
  EXPECT_EQ(manager->findGeomCache(region->record()), nullptr);
  CacheGeom* cache = manager->getGeomCache(region->record());
  ASSERT_NE(cache, nullptr);
  EXPECT_EQ(manager->getGeomCache(region->record()), cache);
  EXPECT_EQ(manager->findGeomCache(region->record()), cache);
  GeomHolder* holder = manager->findGeomHolder(region->record());
  ASSERT_NE(holder, nullptr);
  EXPECT_EQ(holder->cache(), cache);
  EXPECT_EQ(cache->holder(), holder);
  EXPECT_EQ(manager->leastRecentlyUsed(), cache);
  EXPECT_EQ(manager->getGeomCache(ZytOIDRef<>()), nullptr);
  // Evicted: the holder is empty and, held by the map alone, gone.
  evictAll();
  EXPECT_EQ(manager->findGeomHolder(region->record()), nullptr);
  EXPECT_EQ(manager->findGeomCache(region->record()), nullptr);
  EXPECT_NE(manager->getGeomCache(region->record()), nullptr) << "made again";
}

// Two transitions over the same geom share its holder and its cache; one
// eviction empties the holder for both.
TEST_F(CacheManagerTest, HoldersAreSharedAndEmptiedByEvictionForEveryUser) {
  ZytRegion* shared = newRegion(WorldTest::box(0, 0, 0, 1, 1, 1), CapsVisible);
  ZytTransition* a = keep(new ZytTransition());
  ZytTransition* b = keep(new ZytTransition());
  a->setTarget(0, shared->record());
  b->setTarget(0, shared->record());
  CacheGeom* ca = manager->getGeomCache(a->record());
  CacheGeom* cb = manager->getGeomCache(b->record());
  ASSERT_NE(ca, nullptr);
  ASSERT_NE(cb, nullptr);
  World::GeomHolder* ha = static_cast<CacheTransition*>(ca)->holder(0);
  World::GeomHolder* hb = static_cast<CacheTransition*>(cb)->holder(0);
  EXPECT_EQ(ha, hb);
  EXPECT_EQ(ha, manager->findGeomHolder(shared->record()));
  // The map and the two transitions.
  EXPECT_EQ(static_cast<GeomHolder*>(ha)->refCount(), 3u);
  ASSERT_TRUE(ha->isLoaded()) << "the transition resolved its last geom";
  CacheGeom* member = manager->findGeomCache(shared->record());
  ASSERT_NE(member, nullptr);
  // Keep the transitions' caches, let the member's go.
  manager->removeObject(member);
  EXPECT_FALSE(ha->isLoaded());
  EXPECT_FALSE(hb->isLoaded());
  EXPECT_EQ(manager->findGeomHolder(shared->record()), ha) << "still used";
  ha->resolve();
  EXPECT_TRUE(hb->isLoaded());
  EXPECT_EQ(static_cast<GeomHolder*>(hb)->cache(), manager->findGeomCache(shared->record()));
}

TEST_F(CacheManagerTest, AHolderDrawsItsCacheOrAsksForTheGeomOnce) {
  ZytCell* cell = activeCell();
  ZytRegion* region = newRegion(WorldTest::box(0, 0, 0, 1, 1, 1), CapsVisible);
  ZytBody* body = newBody(newMover(cell), region);
  CacheBody* bodyCache = body->getCache(manager);
  ASSERT_NE(bodyCache, nullptr);
  // The body's own geom has a cache now; another geom is asked for.
  ZytRegion* other = newRegion(WorldTest::box(0, 0, 0, 2, 2, 2), CapsVisible);
  GeomHolder* holder = holderOf(other);
  WorldFake::residency().loads.clear();
  EXPECT_FALSE(holder->render(bodyCache, 0, nullptr, false)) << "check only";
  EXPECT_TRUE(loads().empty());
  EXPECT_EQ(holder->cache(), nullptr);
  EXPECT_FALSE(holder->render(bodyCache, 0, nullptr, true));
  ASSERT_EQ(loads().size(), 1u);
  WorldFake::LoadObject* load = loads()[0];
  EXPECT_EQ(load->object, other->record());
  EXPECT_EQ(load->priority(), 9u) << "the lowest priority";
  EXPECT_EQ(load->flags(), 1u);
  EXPECT_EQ(load->managerOrWord, (uintptr_t)manager);
  ASSERT_NE(load->owner, nullptr);
  EXPECT_EQ(static_cast<WorldFake::Seed*>(load->owner)->object, cell->record()) << "the body's cell";
  EXPECT_EQ(static_cast<WorldFake::Seed*>(load->owner)->owner, &client);
  // Requested: nothing more is asked.
  EXPECT_FALSE(holder->render(bodyCache, 0, nullptr, true));
  EXPECT_EQ(loads().size(), 1u);
  // The load task built the cache: it draws.
  CacheGeom* made = manager->getGeomCache(other->record());
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(holder->cache(), made);
  EXPECT_TRUE(holder->render(bodyCache, 0, nullptr, true));
  holder->release();
}

// A geom a holder draws, a body the manager draws and a body asking for
// itself, drawn on two frames with request N refused (once, or from N on):
// a load that found no memory leaves nothing marked as asked for, so the
// next draw with memory asks again; the failure is told once, naming what
// was to be loaded.
TEST_F(CacheManagerTest, ALoadThatFindsNoMemoryIsToldAndAskedForAgain) {
  ZytCell* cell = activeCell();
  ZytRegion* region = newRegion(WorldTest::box(0, 0, 0, 1, 1, 1), CapsVisible);
  CacheBody* bodyCache = newBody(newMover(cell), region)->getCache(manager);
  ASSERT_NE(bodyCache, nullptr);
  TestLogger* errors = captureChannel(Utils::LOG_ERROR);
  const std::string told = ": out of memory to load it; asked for again";
  struct Case {
    const char* sweep;
    // Makes what is drawn (with memory); answers its object.
    std::function<ZytOIDRef<>()> make;
    // Draws it, asking for it; answers whether it is marked as asked for.
    std::function<bool()> draw;
  };
  GeomHolder* holder = nullptr;
  ZytBody* body = nullptr;
  const Case cases[] = {
      {"geom asked for by its holder",
       [&] {
         ZytRegion* other = newRegion(WorldTest::box(0, 0, 0, 2, 2, 2), CapsVisible);
         holder = holderOf(other);
         return ZytOIDRef<>(other->record());
       },
       [&] {
         holder->render(bodyCache, 0, nullptr, true);
         return holder->cache() == CacheManager::requestedMark();
       }},
      {"body asked for by the manager",
       [&] {
         body = newBody(newMover(cell), newRegion(WorldTest::box(0, 0, 0, 2, 2, 2), CapsVisible));
         return ZytOIDRef<>(body->record());
       },
       [&] {
         manager->touchBody(body, cell->record());
         return body->cache() == ZytBody::pendingCache();
       }},
      {"body asking for itself",
       [&] {
         body = newBody(newMover(cell), newRegion(WorldTest::box(0, 0, 0, 2, 2, 2), CapsVisible));
         return ZytOIDRef<>(body->record());
       },
       [&] {
         body->requestResident(manager, false);
         return body->cache() == ZytBody::pendingCache();
       }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sweep);
    u32 runsTold = 0;
    allocsweep::sweep(k.sweep, [&](const allocsweep::Run& run) {
      std::string name;
      {
        const allocsweep::Unrefused setUp;
        name = k.make().name().cStr();
        WorldFake::residency().loads.clear();
        errors->lines.clear();
      }
      k.draw();
      const bool marked = k.draw();
      run.recover();
      u32 lines = 0;
      for (const std::string& line : errors->lines) {
        if (line.find(told) == std::string::npos) continue;
        ++lines;
        EXPECT_TRUE(line.find("Object " + name + told) != std::string::npos ||
                    line.find("Object (name not read: out of memory)" + told) != std::string::npos)
            << line;
      }
      EXPECT_LE(lines, 1u);
      runsTold += lines;
      if (loads().empty()) {
        EXPECT_FALSE(marked) << "nothing was queued";
        EXPECT_TRUE(k.draw());
        EXPECT_EQ(loads().size(), 1u) << "asked for again";
      } else {
        EXPECT_TRUE(marked);
        EXPECT_EQ(loads().size(), 1u);
      }
      const allocsweep::Unrefused off;
      WorldFake::residency().loads.clear();
      if (holder) holder->release();
      holder = nullptr;
      errors->lines.clear();
    });
    EXPECT_GT(runsTold, 0u) << "a refused load was told";
  }
}

// A drawing cache without a body of its own charges the load to the cell
// the view is drawing; an inactive cell gets no seed and nothing is queued.
TEST_F(CacheManagerTest, ALoadWithoutABodyCellIsChargedToTheCellDrawn) {
  ZytCell* cell = activeCell();
  ZytRegion* other = newRegion(WorldTest::box(0, 0, 0, 2, 2, 2), CapsVisible);
  GeomHolder* holder = holderOf(other);
  manager->pushView();
  CacheCellEntry* entry = new CacheCellEntry();
  entry->cell = cell->record();
  ASSERT_TRUE(manager->renderCell(entry));
  manager->currentView()->current = entry;
  WorldFake::residency().loads.clear();
  std::vector<int> unused;
  TaggedCache user(manager, 16, &unused, 0);
  EXPECT_FALSE(holder->render(&user, 0, nullptr, true));
  ASSERT_EQ(loads().size(), 1u);
  EXPECT_EQ(static_cast<WorldFake::Seed*>(loads()[0]->owner)->object, cell->record());

  ZytCell* idle = newCell();
  entry->cell = idle->record();
  GeomHolder* second = holderOf(newRegion(WorldTest::box(0, 0, 0, 3, 3, 3)));
  EXPECT_FALSE(second->render(&user, 0, nullptr, true));
  EXPECT_EQ(loads().size(), 1u);
  EXPECT_EQ(second->cache(), CacheManager::requestedMark()) << "marked, so never asked again";
  manager->popView();
  holder->release();
  second->release();
}

TEST_F(CacheManagerTest, ANewGeomCacheRecordsWhatTheGeomHolds) {
  ZytCell* destination = newCell();
  ZytSurface* surface = keep(new ZytSurface());
  ZytMesh* mesh = keep(new ZytMesh());
  mesh->getSurfaceIndex(surface->record());
  ClumpLoad load(destination->record());
  world->setCurrentLoad(&load);
  ASSERT_NE(manager->getGeomCache(mesh->record()), nullptr);
  world->setCurrentLoad(nullptr);
  // The surface's references, pinned for the clump's cell.
  EXPECT_NE(world->references().findPin(surface->record()), nullptr);
  EXPECT_EQ(world->references().findOwnerOf(surface->record()), destination->record());
  world->references().clear();
}

// A geom cache made during a clump load with each request refused in turn
// (once, and from then on): the geom's references (six surfaces) are
// pinned for the clump's cell all or none, never a list cut short; when
// none, the geom's holder owes them, and its next use with memory pins
// them all. Rows: the next use is another body's cache (getGeomCache) or
// a holder's draw (resolve).
TEST_F(CacheManagerTest, DependentsRefusedMemoryArePinnedWholeAtTheGeomsNextUse) {
  ZytCell* destination = newCell();
  ClumpLoad load(destination->record());
  WorldRefTable& table = world->references();
  auto pinned = [&](const std::vector<ZytSurface*>& surfaces) {
    u32 n = 0;
    for (ZytSurface* s : surfaces) n += table.findOwnerOf(s->record()) == destination->record();
    return n;
  };
  for (const bool byHolder : {false, true}) {
    allocsweep::sweep(byHolder ? "geom dependents, next draw" : "geom dependents, next cache",
                      [&](const allocsweep::Run& run) {
      ZytMesh* mesh = nullptr;
      std::vector<ZytSurface*> surfaces;
      {
        const allocsweep::Unrefused setUp;
        table.clear();
        mesh = keep(new ZytMesh());
        for (int i = 0; i < 6; ++i) {
          surfaces.push_back(keep(new ZytSurface()));
          ASSERT_EQ(mesh->getSurfaceIndex(surfaces.back()->record()), (u32)i);
        }
      }
      world->setCurrentLoad(&load);
      CacheGeom* made = manager->getGeomCache(mesh->record());
      run.recover();
      const u32 first = pinned(surfaces);
      EXPECT_TRUE(first == 0 || first == 6) << first << " of 6 pinned";
      const WorldRefTable::Owner* owner = table.findOwner(destination->record());
      EXPECT_EQ(owner ? owner->dependents.count() : 0u, first) << "nothing else pinned";
      GeomHolder* held = manager->findGeomHolder(mesh->record());
      if (made && first == 0 && held && held->cache() == made) {
        EXPECT_TRUE(held->dependentsOwed());
      }
      // The next use, with memory.
      if (byHolder) {
        GeomHolder* holder = holderOf(mesh);
        ASSERT_NE(holder, nullptr);
        holder->resolve();
        EXPECT_FALSE(holder->dependentsOwed());
        holder->release();
      } else {
        ASSERT_NE(manager->getGeomCache(mesh->record()), nullptr);
        ASSERT_NE(manager->findGeomHolder(mesh->record()), nullptr);
        EXPECT_FALSE(manager->findGeomHolder(mesh->record())->dependentsOwed());
      }
      world->setCurrentLoad(nullptr);
      EXPECT_EQ(pinned(surfaces), 6u);
      // A cache its holder could not keep is made again, and pins again.
      owner = table.findOwner(destination->record());
      EXPECT_EQ(owner ? owner->dependents.count() % 6 : 1u, 0u) << "the surfaces only";
      table.clear();
    });
  }
}

// The manager goes: its list first, each geom cache still detaching its
// holder; a holder a user keeps is left empty.
TEST_F(CacheManagerTest, DestroyingTheManagerDetachesHoldersBeforeItShutsDown) {
  ZytRegion* region = newRegion(WorldTest::box(0, 0, 0, 1, 1, 1), CapsVisible);
  GeomHolder* kept = holderOf(region);
  kept->resolve();
  ASSERT_TRUE(kept->isLoaded());
  tagged(2, 64);
  delete manager;
  manager = nullptr;
  client.manager = nullptr;
  EXPECT_EQ(gone, (std::vector<int>{0, 1}));
  EXPECT_FALSE(kept->isLoaded());
  EXPECT_EQ(CacheManager::live(reinterpret_cast<World::CacheManager*>(kept)), nullptr);
  kept->release();
}

// ---- light caches ------------------------------------------------------------------

class LightCacheTest : public CacheManagerTest {
protected:
  void SetUp() override {
    CacheManagerTest::SetUp();
    cell = newCell();
    mover = newMover(cell);
    light = keep(new ZytLight());
    light->setColor(Vec3f{0.25f, 0.5f, 0.75f});
    light->setRadius(12.0f);
    body = newBody(mover, light);
  }
  Draw::Light* driver() {
    World::CacheLight* c = manager->getLightCache(body->record());
    return c ? c->driverLight() : nullptr;
  }
  void place(const Vec3f& at, float turn) {
    mover->setPositionRelativeTo(ZytOIDRef<>(), at);
    mover->setRotationRelativeTo(ZytOIDRef<>(), WorldTest::turnY(turn));
    mover->updateIfDirty();
  }
  static void expectNear(const Vec3f& got, const Vec3f& want) {
    EXPECT_NEAR(got.x, want.x, 1e-5f);
    EXPECT_NEAR(got.y, want.y, 1e-5f);
    EXPECT_NEAR(got.z, want.z, 1e-5f);
  }

  ZytCell* cell = nullptr;
  ZytMover* mover = nullptr;
  ZytLight* light = nullptr;
  ZytBody* body = nullptr;
};

TEST_F(LightCacheTest, ALightFollowsItsSettingsAndMoverOnceAFrame) {
  light->setMinAngle(0.25f);
  light->setMaxAngle(0.5f);
  ASSERT_TRUE(light->isSpot());
  place(WorldTest::v3(1, 2, 3), 0.5f);
  Draw::Light* l = driver();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->getKind(), 2);
  EXPECT_EQ(l->isEnabled(), 1);
  const Matrix4 world = mover->getWorldMatrix();
  expectNear(l->getPosition(), Vec3f{world.m[3][0], world.m[3][1], world.m[3][2]});
  Vec3f axis;
  Matrix4::rotateVector(axis, Vec3f{0, 0, 1}, world);
  expectNear(l->getDirection(), axis);
  EXPECT_EQ(l->getRange(), 12.0f);
  expectNear(l->getColour(), Vec3f{0.25f, 0.5f, 0.75f});
  EXPECT_EQ(l->getInnerAngle(), 0.25f);
  EXPECT_EQ(l->getOuterAngle(), 0.5f);
  EXPECT_EQ(l->getAttenuation().x, 1.0f / light->intensityO());
  EXPECT_EQ(l->getAttenuation().z, light->attenuation());
  // Moved within the frame: not seen until the next one.
  place(WorldTest::v3(4, 5, 6), 0.5f);
  EXPECT_EQ(driver(), l);
  expectNear(l->getPosition(), Vec3f{world.m[3][0], world.m[3][1], world.m[3][2]});
  manager->trim();
  driver();
  expectNear(l->getPosition(), WorldTest::v3(4, 5, 6));
}

TEST_F(LightCacheTest, ADisabledBodySwitchesTheLightOffAndSendsNothingElse) {
  place(WorldTest::v3(1, 0, 0), 0);
  Draw::Light* l = driver();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->getKind(), 1);
  body->setDisabled(true);
  place(WorldTest::v3(9, 9, 9), 0);
  light->setColor(Vec3f{1, 1, 1});
  manager->trim();
  driver();
  EXPECT_EQ(l->isEnabled(), 0);
  expectNear(l->getPosition(), WorldTest::v3(1, 0, 0));
  expectNear(l->getColour(), Vec3f{0.25f, 0.5f, 0.75f});
  // Enabled again, with new settings: all sent again.
  body->setDisabled(false);
  manager->trim();
  driver();
  EXPECT_EQ(l->isEnabled(), 1);
  expectNear(l->getPosition(), WorldTest::v3(9, 9, 9));
  expectNear(l->getColour(), Vec3f{1, 1, 1});
  // The light geom disabled (a change of the light): black, no range.
  light->setEnabled(true, nullptr);
  ASSERT_TRUE(light->hasCaps(CapsDisabled));
  manager->trim();
  driver();
  expectNear(l->getColour(), Vec3f{0, 0, 0});
  EXPECT_EQ(l->getRange(), 0.0f);
}

TEST_F(LightCacheTest, AnEvictedLightIsMadeAgain) {
  World::CacheLight* first = manager->getLightCache(body->record());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(manager->getLightCache(body->record()), first);
  evictAll();
  EXPECT_EQ(manager->objectCount(), 0u);
  World::CacheLight* again = manager->getLightCache(body->record());
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->driverLight(), nullptr);
}

// A lit body's cache drew with the light; the light was evicted and the
// body was not: the next frame finds the light made again, never the one
// that went.
TEST_F(LightCacheTest, ALitBodyFindsItsEvictedLightMadeAgain) {
  ZytMover* m = newMover(cell);
  ZytBody* lit = newBody(m, newRegion(WorldTest::box(0, 0, 0, 1, 1, 1), CapsVisible | CapsLightable));
  lit->addContact(body);
  CacheBody* cache = lit->getCache(manager);
  ASSERT_NE(cache, nullptr);
  lit->requestResident(manager, false);
  Draw::LightList* list = cache->lightList();
  ASSERT_EQ(list->getCount(), 1u);
  World::CacheLight* first = manager->getLightCache(body->record());
  EXPECT_EQ(list->getLight(0), first->driverLight());
  manager->trim();
  // The list, least recent first: the light, a block of the renderer's
  // memory, the body's cache. Evicting the first two is enough.
  std::vector<int> unused;
  TaggedCache* block = new TaggedCache(manager, 4096, &unused, 0);
  manager->addObject(block);
  cache->markUsed();
  cache->geomCache()->markUsed();
  manager->setMemoryLimit(manager->getAllocatedMemory() - 100);
  manager->trim();
  ASSERT_EQ(unused.size(), 1u);
  ASSERT_EQ(lit->cache(), cache) << "the body's cache stays";
  manager->setMemoryLimit(0);
  lit->requestResident(manager, false);
  World::CacheLight* again = manager->getLightCache(body->record());
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(list->getCount(), 1u);
  EXPECT_EQ(list->getLight(0), again->driverLight());
}

}  // namespace
