// Loads by class over the stored scene: what a cell's load makes resident
// and in which order, cancellation of a spread, bodies and their geoms,
// texture caches, the walk bound on cycles of "assets" facts.
#include <algorithm>

#include "residency/cacheholder.h"
#include "residency/residency_fixture.h"
#include "support/allocsweep.h"
#include "support/logcapture.h"

namespace {

using namespace ResidencyTest;

class AssetLoadTest : public ResidencyWorldTest {
protected:
  void TearDown() override {
    madeTextureCaches().clear();
    ResidencyWorldTest::TearDown();
  }
  // Texture caches made through the service table: the manager, the
  // texture and the trace's length then.
  struct Made {
    World::CacheManager* manager;
    OID texture;
    size_t traceLength;
  };
  static std::vector<Made>& madeTextureCaches() {
    static std::vector<Made> made;
    return made;
  }
  static ZytLoadTask*& tracedTask() {
    static ZytLoadTask* task = nullptr;
    return task;
  }
  // Records each texture cache the render caches' own maker then makes.
  void recordTextureCaches() {
    tracedTask() = task;
    static decltype(World::Services::createTextureCache) maker;
    maker = World::services().createTextureCache;
    World::services().createTextureCache = [](Draw::Texture* driver, bool hasAlpha, World::CacheManager* manager,
                                              ZytTextureEffect* texture, u32 loaded, u32 wanted) {
      madeTextureCaches().push_back(Made{manager, texture->oid(), tracedTask()->getTrace().length()});
      return maker(driver, hasAlpha, manager, texture, loaded, wanted);
    };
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
// beyond its portal; a texture's cache unpacks its first stored level, so
// the bitmaps and their clips come with the textures' loads.
const std::set<std::string> kCellASpread = {"cellA",   "rootA",   "moverA",   "bodyA",   "meshA",
                                            "surface", "texture1", "texture2", "lamp",    "light",
                                            "portalA", "portal",  "extra",    "extraLight", "bitmap1",
                                            "bitmap2", "clip1",   "clip2"};

TEST_F(AssetLoadTest, CellLoadMakesItsSpreadResidentInPriorityAndSequenceOrder) {
  recordTextureCaches();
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
  // Each texture's own load made its cache through the client's manager
  // (and dropped it); body A's interning made both again for its surface.
  const std::vector<Made>& made = madeTextureCaches();
  ASSERT_EQ(made.size(), 4u);
  std::set<OID> byTheirLoads;
  for (size_t i = 0; i < made.size(); ++i) {
    EXPECT_EQ(made[i].manager, caches) << i;
    ASSERT_LT(made[i].traceLength, trace.size()) << i;
    // The letter of the load that made it comes next in the trace.
    if (trace[made[i].traceLength] == 'T') byTheirLoads.insert(made[i].texture);
  }
  EXPECT_EQ(byTheirLoads, (std::set<OID>{ids["texture1"], ids["texture2"]}));
  EXPECT_EQ(made[2].traceLength, made[3].traceLength);
  EXPECT_EQ(trace[made[3].traceLength], 'g') << trace;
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

// A visible body whose geom has a cache entry in the client's manager (a
// cache, or the mark of a request in flight) gets its cache in its own
// load: one activation (the seed restored the body), no interning
// callback.
TEST_F(AssetLoadTest, VisibleBodyWhoseGeomHasACacheEntryGetsItsCacheAtOnce) {
  buildScene();
  struct Case {
    const char* body;
    const char* mesh;
    bool requested;
  };
  for (const Case& c : {Case{"bodyA", "meshA", false}, Case{"bodyB", "meshB", true}}) {
    SCOPED_TRACE(c.body);
    keepResident(c.mesh);
    if (c.requested) {
      // A holder that asked for the geom (no seed holds a cell for it, so
      // nothing is queued).
      World::GeomHolder* holder = caches->getGeomHolder(ref(c.mesh));
      ASSERT_NE(holder, nullptr);
      EXPECT_FALSE(holder->render(nullptr, 0, nullptr, true));
      ASSERT_EQ(caches->findGeomCache(ref(c.mesh)), nullptr);
      ASSERT_EQ(task->getQueueLength(), 0u);
    } else {
      ASSERT_NE(caches->getGeomCache(ref(c.mesh)), nullptr);
    }
    keepResident(c.body);
    const size_t traced = task->getTrace().length();
    ZytActivePathSeed* seed = want(c.body);
    task->run();
    StorablePtr hold;
    ref(c.body).deref(hold);
    EXPECT_TRUE(static_cast<ZytBody*>(hold.get())->hasLoadedCache());
    EXPECT_NE(caches->findGeomCache(ref(c.mesh)), nullptr);
    drain();
    const std::string trace = std::string(task->getTrace().cStr()).substr(traced);
    EXPECT_EQ(trace.find('g'), std::string::npos) << trace;
    seed->release();
  }
}

// A geom holder's request carries its manager: the load builds the geom's
// cache into the holder once; asked again while the cache stands, nothing
// more is built; a request withdrawn before it runs unloads, and the
// holder lets go of its cache.
TEST_F(AssetLoadTest, HolderRequestBuildsTheGeomsCacheOnceAndItsWithdrawalUnlinksIt) {
  buildScene();
  keepResident("cellB");
  StorablePtr cell;
  ref("cellB").deref(cell);
  ZytActivePathSeed* seed = ZytActivePathSeed::create(cell.get(), &client);
  GeomHolder* holder = caches->findGeomHolder(ref("meshB"));
  ASSERT_EQ(holder, nullptr);
  holder = static_cast<GeomHolder*>(caches->getGeomHolder(ref("meshB")));
  ASSERT_NE(holder, nullptr);
  holder->requestResident(ref("cellB"), caches, false);
  ASSERT_EQ(task->getQueueLength(), 1u);
  drain();
  ASSERT_TRUE(holder->isLoaded());
  CacheGeom* built = holder->cache();
  EXPECT_EQ(caches->findGeomCache(ref("meshB")), built);
  const u32 cachesBefore = caches->objectCount();
  holder->requestResident(ref("cellB"), caches, false);
  drain();
  EXPECT_EQ(holder->cache(), built);
  EXPECT_EQ(caches->objectCount(), cachesBefore);
  holder->requestResident(ref("cellB"), caches, false);
  ASSERT_EQ(task->getQueueLength(), 1u);
  ZytActivePathSeed::cancelForObject(seed->object());
  drain();
  EXPECT_FALSE(holder->isLoaded());
  EXPECT_FALSE(caches->hasGeomEntry(ref("meshB")));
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
  // trivially, and nothing new is read. Body A and the portal instance
  // find their geoms' caches and take theirs at once; a light keeps no
  // geom cache, so the lamp's interning runs again.
  ZytActivePathSeed* second = want("moverA");
  const u32 runs = drain();
  EXPECT_GE(runs, 1u);
  EXPECT_EQ(std::string(task->getTrace().cStr()), std::string("g")) << "first " << firstTrace;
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

// A pinned want's data clip (clip and packets held in memory) loaded with
// each request refused in turn (once, and from then on): the clip and each
// packet end pinned for the pinned object, by a later turn of the load
// when a pin was refused; refused at every try, the loss is logged once.
// Never an object left unpinned without a word, and the queue empties.
TEST_F(AssetLoadTest, APinRefusedMemoryIsMadeOnALaterTurnOrItsLossLogged) {
  buildScene();
  keepResident("moverB");
  TestLogger* log = captureChannel(Utils::LOG_ERROR);
  std::vector<ZytOIDRef<>> objects{ref("dataClip")};
  keepResident("dataClip");
  const ZytClip* clip = static_cast<ZytClip*>(residents.back().get());
  ASSERT_EQ(clip->packetCount(), 2u);
  for (u32 i = 0; i < 2; ++i) {
    objects.push_back(clip->entryAt(i).packet);
    StorablePtr packet;
    ASSERT_TRUE(ZY_SUCCEEDED(objects.back().deref(packet)));
    residents.push_back(packet);
  }
  allocsweep::sweep("pinned clip load", [&](const allocsweep::Run& run) {
    ZytActivePathSeed* data = nullptr;
    {
      const allocsweep::Unrefused setUp;
      world->references().clear();
      data = want("dataClip");
      data->setPinnedRef(ref("moverB"));
      log->lines.clear();
    }
    drain();
    run.recover();
    EXPECT_EQ(task->getQueueLength(), 0u);
    const size_t lost = log->countOf("out of memory to keep it resident");
    if (lost) {
      EXPECT_TRUE(run.persistent);
      EXPECT_EQ(lost, 1u);
    } else {
      for (size_t i = 0; i < objects.size(); ++i)
        EXPECT_EQ(world->references().findOwnerOf(objects[i]), ref("moverB")) << "object " << i;
    }
    task->clearQueue();
    data->release();
  });
  Utils::Log::global()->setChannelLogger(Utils::LOG_ERROR, nullptr);
  world->references().clear();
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

// Stored mover links that close a cycle (a damaged volume): a cell's load
// walks each mover's children and next sibling once and comes to rest with
// the same spread, with and without an owner.
TEST_F(AssetLoadTest, StoredMoverCyclesComeToRest) {
  buildScene();
  {
    StorablePtr hold;
    ref("moverA").deref(hold);
    ZytMover* a = static_cast<ZytMover*>(hold.get());
    ASSERT_NE(a, nullptr);
    const_cast<ZytOIDRef<>&>(a->firstChild()) = a->record();
    const_cast<ZytOIDRef<>&>(a->nextSibling()) = a->record();
    a->setModified(true);
  }
  reopenWorld();
  ZytActivePathSeed* seed = want("cellA");
  EXPECT_LT(drain(1000), 1000u);
  EXPECT_EQ(task->getQueueLength(), 0u);
  EXPECT_EQ(loadedNames(), kCellASpread);
  {
    // The links as stored.
    StorablePtr hold;
    ref("moverA").deref(hold);
    const ZytMover* a = static_cast<ZytMover*>(hold.get());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->firstChild(), ref("moverA"));
    EXPECT_EQ(a->nextSibling(), ref("moverA"));
  }
  seed->release();
  ZytSimpleLoadObject* ownerless = ZytSimpleLoadObject::create(ZytLoadObject::nextSequence(), 2, nullptr,
                                                               ref("moverA"), 0, 1);
  task->queueObject(ownerless);
  Utils::releaseObject(ownerless);
  EXPECT_LT(drain(1000), 1000u);
  EXPECT_EQ(task->getQueueLength(), 0u);
}

}  // namespace
