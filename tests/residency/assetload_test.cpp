// Loads by class over the stored scene: what a cell's load makes resident
// and in which order, cancellation of a spread, bodies and their geoms,
// texture caches, the walk bound on cycles of "assets" facts.
#include <algorithm>

#include "residency/residency_fixture.h"

namespace {

using namespace ResidencyTest;

class AssetLoadTest : public ResidencyWorldTest {
protected:
  void TearDown() override {
    Residency::cacheHooks() = Residency::CacheHooks();
    madeTextureCaches().clear();
    ResidencyWorldTest::TearDown();
  }
  static std::vector<std::pair<World::CacheManager*, OID>>& madeTextureCaches() {
    static std::vector<std::pair<World::CacheManager*, OID>> made;
    return made;
  }
  static void recordTextureCache(World::CacheManager* manager, ZytTextureEffect* texture) {
    madeTextureCaches().push_back(std::make_pair(manager, texture->oid()));
  }
  // The trace cut into runs of the given lengths, each sorted: loads of
  // one priority and sequence may run in either order.
  static std::vector<std::string> groups(const std::string& trace, const std::vector<size_t>& lengths) {
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t n : lengths) {
      std::string g = trace.substr(at, n);
      std::sort(g.begin(), g.end());
      out.push_back(g);
      at += n;
    }
    return out;
  }
};

// Everything cell A reaches by reference and by its two facts, and nothing
// beyond its portal: bitmaps wait for the texture caches' level requests.
const std::set<std::string> kCellASpread = {"cellA", "rootA",   "moverA",   "bodyA",    "meshA",
                                            "surface", "texture1", "texture2", "lamp",     "light",
                                            "portalA", "portal",   "extra",    "extraLight"};

TEST_F(AssetLoadTest, CellLoadMakesItsSpreadResidentInPriorityAndSequenceOrder) {
  Residency::cacheHooks().makeTextureCache = &recordTextureCache;
  buildScene();
  ASSERT_TRUE(loadedNames().empty());
  ZytActivePathSeed* seed = want("cellA");
  drain();
  EXPECT_EQ(loadedNames(), kCellASpread);
  // The seed's own restore of the cell is no load of the task's. Then, by
  // sequence: the root mover (the cell's number), the "assets" and
  // "loadAssets" objects (numbers of their own), mover A (after them), body
  // A with its geom, the geom's surface and textures (the body's number),
  // the lamp with its light and body A's interning (the body's number + 1),
  // the portal instance with its geom and the lamp's interning, and the
  // portal instance's interning.
  const std::string trace = task->getTrace().cStr();
  EXPECT_EQ(groups(trace, {1, 1, 1, 1, 5, 3, 3, 1}),
            (std::vector<std::string>{"G", "m", "l", "G", "ITT^m", "Igl", "Pgp", "g"}))
      << trace;
  // Each texture asked the client's manager for its cache once.
  std::vector<std::pair<World::CacheManager*, OID>> expected = {{manager, ids["texture1"]},
                                                                {manager, ids["texture2"]}};
  EXPECT_EQ(madeTextureCaches(), expected);
  // The spread's loads held the seed; once they are gone it is the
  // caller's alone.
  EXPECT_EQ(seed->refCount(), 1u);
  seed->release();
  EXPECT_EQ(ZytActivePathSeed::getCount(), 0u);
}

TEST_F(AssetLoadTest, CancellingTheSeedMidwayUnloadsTheRestOfTheSpread) {
  buildScene();
  ZytActivePathSeed* seed = want("cellA");
  // The root mover, the two assets, mover A and body A.
  for (int i = 0; i < 5; ++i) task->run();
  const std::set<std::string> before = loadedNames();
  ASSERT_TRUE(before.count("bodyA"));
  ASSERT_FALSE(before.count("meshA"));
  const std::string traceBefore = task->getTrace().cStr();
  ASSERT_GT(task->getQueueLength(), 0u);
  ZytActivePathSeed::cancelForObject(seed->object());
  drain();
  EXPECT_EQ(task->getQueueLength(), 0u);
  EXPECT_EQ(loadedNames(), before);
  EXPECT_EQ(std::string(task->getTrace().cStr()), traceBefore);
  // Body A's interning was unloaded instead: the body forgot its cache
  // mark.
  StorablePtr body;
  ref("bodyA").deref(body);
  EXPECT_EQ(static_cast<ZytBody*>(body.get())->cache(), nullptr);
  EXPECT_EQ(seed->refCount(), 1u);
  seed->release();
}

TEST_F(AssetLoadTest, BodyLoadsItsGeomOnlyWithTheBodyFlag) {
  buildScene();
  ZytActivePathSeed* plain = want("bodyA", 2, 0);
  drain();
  EXPECT_FALSE(isLoaded("meshA"));
  ZytActivePathSeed* full = want("bodyA", 2, 1);
  drain();
  EXPECT_TRUE(isLoaded("meshA"));
  EXPECT_TRUE(isLoaded("surface"));
  plain->release();
  full->release();
}

TEST_F(AssetLoadTest, VisibleBodyWhoseGeomIsCachedGetsItsCacheAtOnce) {
  buildScene();
  keepResident("meshA");
  StorablePtr mesh;
  ref("meshA").deref(mesh);
  CacheObject* made = static_cast<ZytGeom*>(mesh.get())->createCache(manager);
  ASSERT_NE(made, nullptr);
  manager->addObject(made);
  manager->geomCaches[mesh->record().record()] = static_cast<CacheGeom*>(made);
  keepResident("bodyA");
  ZytActivePathSeed* seed = want("bodyA");
  // One activation: the body's load (trivial, the seed restored it) gives
  // it its cache; the geom's load follows.
  task->run();
  StorablePtr hold;
  ref("bodyA").deref(hold);
  const ZytBody* body = static_cast<ZytBody*>(hold.get());
  EXPECT_TRUE(body->hasLoadedCache());
  drain();
  // No interning callback ran.
  EXPECT_EQ(std::string(task->getTrace().cStr()).find('g'), std::string::npos) << task->getTrace().cStr();
  seed->release();
}

TEST_F(AssetLoadTest, ResidentObjectLoadedAgainForAnotherWantQueuesItsDependencies) {
  buildScene();
  ZytActivePathSeed* first = want("moverA");
  drain();
  ASSERT_TRUE(isLoaded("bodyA"));
  const std::string firstTrace = task->getTrace().cStr();
  task->resetPeriodCount();
  // A second want walks the resident mover again: its bodies' loads run,
  // trivially, and nothing new is read.
  ZytActivePathSeed* second = want("moverA");
  const u32 runs = drain();
  EXPECT_GE(runs, 1u);
  EXPECT_EQ(std::string(task->getTrace().cStr()), std::string("ggg")) << "first " << firstTrace;
  first->release();
  second->release();
}

TEST_F(AssetLoadTest, ClipsLoadTheirPacketsUnlessTheyAreSound) {
  buildScene();
  ZytActivePathSeed* data = want("dataClip");
  keepResident("moverB");
  data->setPinnedRef(ref("moverB"));
  ZytActivePathSeed* sound = want("audioClip");
  drain();
  for (const char* name : {"dataClip", "audioClip"}) {
    StorablePtr hold;
    ref(name).deref(hold);
    const ZytClip* clip = static_cast<ZytClip*>(hold.get());
    ASSERT_EQ(clip->packetCount(), 2u) << name;
    const bool audio = std::string(name) == "audioClip";
    for (u32 i = 0; i < 2; ++i) {
      const ZytOIDRef<>& packet = clip->entryAt(i).packet;
      EXPECT_EQ(packet->isLoaded(), !audio) << name << i;
      // Kept resident for the pinned object of the want.
      if (!audio) {
        EXPECT_EQ(world->references().findOwnerOf(packet), ref("moverB")) << i;
      }
    }
  }
  data->release();
  sound->release();
}

TEST_F(AssetLoadTest, CycleOfAssetsFactsComesToRest) {
  buildScene();
  // extra -> extraLight -> extra, besides cell A -> extra.
  const ZytOIDRef<> a = conceptOf(ref("extra")), b = conceptOf(ref("extraLight"));
  ASSERT_FALSE(a.isNull());
  ASSERT_FALSE(b.isNull());
  ASSERT_TRUE(kb->assertFact(a, kb->standardConcept(1), b, false));
  ASSERT_TRUE(kb->assertFact(b, kb->standardConcept(1), a, false));
  ZytActivePathSeed* seed = want("cellA");
  EXPECT_LT(drain(1000), 1000u);
  EXPECT_EQ(task->getQueueLength(), 0u);
  EXPECT_TRUE(isLoaded("extra"));
  EXPECT_TRUE(isLoaded("extraLight"));
  seed->release();
  // Without an owner the walk is bounded too, until the queue drains.
  ZytSimpleLoadObject* ownerless = ZytSimpleLoadObject::create(ZytLoadObject::nextSequence(), 2, nullptr,
                                                               ref("extra"), 0, 1);
  task->queueObject(ownerless);
  Utils::releaseObject(ownerless);
  EXPECT_LT(drain(1000), 1000u);
}

}  // namespace
