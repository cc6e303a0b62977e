// The world's interfaces to residency, animation and world sound: calls
// without a service log and answer nothing; the stand-ins behind the
// interfaces do what they report (view records queued, merged and dropped,
// seeds counted, loads held, targets sampled from tracks, hearing
// recorded); cache objects keep their manager's LRU order and counted
// references keep their count in the object.
#include <gtest/gtest.h>

#include <tuple>

#include "../draw/renderer_fixture.h"
#include "fakes.h"
#include "image/format.h"
#include "image/pixmap.h"
#include "kernel/store/storable.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/storei.h"
#include "support/logcapture.h"

namespace {

class Thing : public ZytStorable<Thing> {};

class SeamTest : public DrawTest::RendererTest {
protected:
  void SetUp() override {
    DrawTest::RendererTest::SetUp();
    // The store is dropped before the first Thing is made, so records from earlier work do not
    // reach this test.
    delete ObjectStore::instance();
    for (auto& t : things) {
      t = new Thing();
      // The pin keeps the object alive; things holds plain pointers that ref() follows throughout
      // the test.
      pins.emplace_back(t);
    }
    WorldFake::install();
  }
  void TearDown() override {
    WorldFake::uninstall();
    // Marked while the pins still hold the objects, because the mark has to be in place when the
    // last reference goes. The store is deleted after that, and the renderer fixture goes last.
    for (StorablePtr& p : pins) p->record()->setUnloadOnRelease();
    pins.clear();
    delete ObjectStore::instance();
    DrawTest::RendererTest::TearDown();
  }
  const ZytOIDRefBase& ref(int i) const { return things[i]->record(); }

  Thing* things[4] = {};
  std::vector<StorablePtr> pins;
};

// The caller owns the new entry until renderCell() accepts it by returning true; after a refusal
// the caller has to delete it.
CacheCellEntry* entryFor(const ZytOIDRefBase& cell, float x0, float y0, float x1, float y1) {
  CacheCellEntry* e = new CacheCellEntry();
  e->cell = ZytOIDRef<>(cell);
  e->window = ZytRect{x0, y0, x1, y1};
  return e;
}

TEST(WorldServices, ACallWithoutItsServiceLogsAndAnswersNothing) {
  // The entries other areas filled come back when the test ends.
  const World::Services saved = World::services();
  World::resetServices();
  TestLogger* errors = captureChannel(Utils::LOG_ERROR);
  const ZytOIDRef<> none;
  EXPECT_EQ(World::ZytActivePathSeed::create(none, nullptr), nullptr);
  EXPECT_EQ(World::ZytActivePathSeed::getCount(), 0u);
  EXPECT_EQ(World::ZytSimpleLoadObject::create(1, 2, nullptr, none, 0, 1), nullptr);
  EXPECT_EQ(World::ZytLoadTask::create(), nullptr);
  EXPECT_EQ(World::ZytSoundManager::instance(), nullptr);
  EXPECT_EQ(World::ZytAmbientSoundRegistry::instance(), nullptr);
  EXPECT_EQ(World::ZytAudioEffectRegistry::instance(), nullptr);
  Vec4f value = {7, 7, 7, 7};
  u32 key = 3;
  // There is no return value to check here, so value and key start with recognisable numbers that
  // must come through unchanged.
  World::ZytAnimation::sampleTrack(nullptr, Vec4f{1, 0, 0, 0}, value, key);
  EXPECT_EQ(value.x, 7.0f);
  EXPECT_EQ(key, 3u);
  for (const char* call : {"ZytActivePathSeed::create", "ZytActivePathSeed::getCount", "ZytSimpleLoadObject::create",
                           "ZytLoadTask::create", "ZytSoundManager::instance", "ZytAmbientSoundRegistry::instance",
                           "ZytAudioEffectRegistry::instance", "ZytAnimation::sampleTrack"})
    EXPECT_TRUE(errors->saw(std::string("No service for ") + call)) << call;
  // The checks above are EXPECT and not ASSERT, so a failure still reaches this line and the table
  // is restored for later tests.
  World::services() = saved;
}

// Serves by its address alone: the test compares table entries and does not call it.
void ownSampler(const ZytAnimationTrack*, const Vec4f&, Vec4f& value, u32&) { value.x = 42; }
bool ownDependencies(ZytStorableBase*, Utils::Vector<ZytOIDRef<>>&) { return true; }

TEST(WorldServices, TheStandInsGiveBackOnlyWhatTheyReplaced) {
  const World::Services saved = World::services();
  // As areas above the world fill their entries when they start.
  World::services().sampleTrack = &ownSampler;
  World::services().fxDependencies = &ownDependencies;
  WorldFake::install();
  EXPECT_NE(World::services().sampleTrack, &ownSampler);
  EXPECT_NE(World::services().createSeed, nullptr);
  WorldFake::install();  // a second set replaces the first
  // One uninstall after two installs must bring back the test's own entries. Had the second
  // install saved the first set of fakes as the originals, they would reappear here.
  WorldFake::uninstall();
  EXPECT_EQ(World::services().sampleTrack, &ownSampler);
  EXPECT_EQ(World::services().fxDependencies, &ownDependencies);
  // Entries the test did not fill return to what they held before, not to null by default.
  EXPECT_EQ(World::services().createSeed, saved.createSeed);
  World::services() = saved;
}

TEST_F(SeamTest, ViewRecordsAreQueuedMergedOrDropped) {
  WorldFake::CacheManager manager(renderer);
  // The manager accepts records for these two cells; ref(2) is left out on purpose for the refusal
  // below.
  manager.activeCells = {ref(0).record(), ref(1).record()};
  EXPECT_EQ(manager.currentView(), nullptr);
  manager.pushView();
  CacheView* view = manager.currentView();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view->environmentPending, 1u);
  EXPECT_TRUE(manager.renderCell(entryFor(ref(0), 0, 0, 10, 10)));
  EXPECT_TRUE(manager.renderCell(entryFor(ref(1), 100, 100, 110, 110)));
  // A second record for a listed cell widens its window.
  EXPECT_TRUE(manager.renderCell(entryFor(ref(0), 5, -5, 20, 8)));
  // An inactive cell's record stays the caller's.
  CacheCellEntry* inactive = entryFor(ref(2), 0, 0, 1, 1);
  EXPECT_FALSE(manager.renderCell(inactive));
  delete inactive;
  // Three records were accepted, but the second one for ref(0) was merged, so two entries remain.
  ASSERT_EQ(view->cells.count(), 2u);
  const CacheCellEntry* first = view->find(ref(0));
  ASSERT_NE(first, nullptr);
  // Merging keeps the entry in its old place at the head instead of moving it behind ref(1).
  EXPECT_EQ(first, view->cells.head());
  // The window is the union of both: (0, 0, 10, 10) and (5, -5, 20, 8) give (0, -5, 20, 10).
  EXPECT_EQ(first->window.minX, 0.0f);
  EXPECT_EQ(first->window.minY, -5.0f);
  EXPECT_EQ(first->window.maxX, 20.0f);
  EXPECT_EQ(first->window.maxY, 10.0f);
  EXPECT_EQ(first->transform.kind, 0u);
  // The scale: |x1 - x0| / (2 x front clip).
  view->frontClip = 0.5f;
  view->x0 = -1.0f;
  view->x1 = 3.0f;
  // |3 - (-1)| / (2 * 0.5) = 4.
  EXPECT_EQ(manager.getViewLodScale(), 4.0f);
  // A camera texture's view inside the camera's.
  manager.pushView();
  // Views stack: the inner one starts empty, and popping it makes the outer view current again, as
  // the same object.
  EXPECT_NE(manager.currentView(), view);
  EXPECT_EQ(manager.currentView()->cells.count(), 0u);
  manager.popView();
  EXPECT_EQ(manager.currentView(), view);
  manager.popView();
  EXPECT_EQ(manager.currentView(), nullptr);
}

struct CountedCache : public CacheObject {
  explicit CountedCache(World::CacheManager* m) : CacheObject(m) {}
  // Counts destructions, which is how the test sees a deletion without touching the deleted
  // object.
  ~CountedCache() override { ++gone; }
  static int gone;
};
int CountedCache::gone = 0;

TEST_F(SeamTest, CacheObjectsKeepTheirManagersLeastRecentlyUsedOrder) {
  // The counter is static and would carry over if the test ran again in the same process.
  CountedCache::gone = 0;
  {
    WorldFake::CacheManager manager(renderer);
    CountedCache* a = new CountedCache(&manager);
    CountedCache* b = new CountedCache(&manager);
    CountedCache* c = new CountedCache(&manager);
    for (CacheObject* o : {(CacheObject*)a, (CacheObject*)b, (CacheObject*)c}) manager.addObject(o);
    a->markUsed();
    // The front is the least recently used. Adding gives a, b, c, and marking a moves it to the
    // back.
    EXPECT_EQ(manager.lru(), (std::vector<CacheObject*>{b, c, a}));
    c->release();
    EXPECT_EQ(CountedCache::gone, 1);
    // Releasing c also took it out of the list, so the manager holds no pointer to a deleted
    // object.
    EXPECT_EQ(manager.lru(), (std::vector<CacheObject*>{b, a}));
    // Without a manager a release only deletes.
    (new CountedCache(nullptr))->release();
    EXPECT_EQ(CountedCache::gone, 2);
  }
  // The manager's end deletes the two objects still listed, a and b: 1 + 1 + 2 = 4. The inner
  // block exists so that this happens before the check.
  EXPECT_EQ(CountedCache::gone, 4);
}

// Out of line: the compiler cannot see that the count never reaches 0.
__attribute__((noinline)) void assignItself(CacheRef<World::CacheTexture>& r) { r.assign(r.get()); }

TEST_F(SeamTest, SharedCachesCountInTheObject) {
  WorldFake::CacheManager manager(renderer);
  // The count runs on across tests, so the checks below use differences from this start.
  const u32 texturesBefore = WorldFake::TextureCache::deleted();
  Draw::Texture* driver = renderer->createTexture(3, Image::getFormat(4), 0);
  WorldFake::TextureCache* texture = new WorldFake::TextureCache(&manager, driver, 1, 3);
  WorldFake::TextureCache* other = new WorldFake::TextureCache(&manager, driver, 1, 3);
  {
    CacheRef<World::CacheTexture> a(texture);
    CacheRef<World::CacheTexture> b = a;
    EXPECT_EQ(texture->useCount(), 2u);
    // Counting comes first: assigning an object to itself keeps it.
    assignItself(b);
    EXPECT_EQ(a->useCount(), 2u);
    // Moves b from texture to other: texture falls from 2 to 1 and other rises from 0 to 1.
    b.assign(other);
    EXPECT_EQ(a->useCount(), 1u);
    EXPECT_EQ(b->useCount(), 1u);
    a.release();
    EXPECT_TRUE(a.isNull());
    // That was the last reference to texture, so it is deleted at once, while other lives on
    // through b.
    EXPECT_EQ(WorldFake::TextureCache::deleted(), texturesBefore + 1);
    // The unpack state is the cache's.
    World::TextureUnpackState* state = new World::TextureUnpackState();
    state->pixmap = Utils::retainObject(new Image::Pixmap(4, 4, Image::getFormat(5)));
    state->level = 2;
    other->setPendingLoad(true);
    other->setUnpackState(state);
    EXPECT_EQ(other->unpackState(), state);
    EXPECT_TRUE(other->pendingLoad());
    EXPECT_EQ(other->driverTexture(), driver);
  }
  // Leaving the block ends b, the last reference to other, which goes although its load is pending
  // and an unpack state is attached.
  EXPECT_EQ(WorldFake::TextureCache::deleted(), texturesBefore + 2);

  const u32 shadersBefore = WorldFake::ShaderCache::deleted();
  WorldFake::ShaderCache* shader = new WorldFake::ShaderCache(&manager);
  CacheRef<World::CacheShader> s(shader);
  manager.shaderCaches[ref(0).record()] = shader;
  manager.lookupShaderCache(ref(0))->applySurface(ref(0));
  EXPECT_EQ(shader->applied, std::vector<OIDInfo*>{ref(0).record()});
  manager.removeShaderCache(ref(0));
  EXPECT_EQ(manager.lookupShaderCache(ref(0)), nullptr);
  // The manager no longer finds the cache, but s still refers to it; this release is what
  // completes the deletion counted next.
  s.release();
  EXPECT_EQ(WorldFake::ShaderCache::deleted(), shadersBefore + 1);
}

TEST_F(SeamTest, SeedsAndLoadsThroughTheServiceTable) {
  WorldFake::Residency& r = WorldFake::residency();
  World::ZytLoadTask* task = World::ZytLoadTask::create();
  ASSERT_NE(task, nullptr);
  World::ZytActivePathSeed* seed = World::ZytActivePathSeed::create(ref(0), nullptr);
  ASSERT_NE(seed, nullptr);
  EXPECT_EQ(World::ZytActivePathSeed::getCount(), 1u);
  EXPECT_EQ(World::ZytActivePathSeed::findForObject(ref(0)), seed);
  EXPECT_EQ(World::ZytActivePathSeed::findForObject(ref(1)), nullptr);

  const u32 first = World::ZytSimpleLoadObject::nextSequence();
  EXPECT_EQ(World::ZytSimpleLoadObject::nextSequence(), first + 1);
  World::ZytSimpleLoadObject* load = World::ZytSimpleLoadObject::create(first, 1, seed, ref(0), 0, 1);
  ASSERT_NE(load, nullptr);
  EXPECT_EQ(load->flags(), 1u);
  task->queue(load);
  // Set before the dependency is queued, so that the new load has a changed priority to copy.
  load->setPriority(World::ZytSimpleLoadObject::TEXTURE_PRIORITY);
  EXPECT_EQ(task->getQueueLength(), 1u);
  // A dependency is a new load of the same sequence, priority and owner;
  // a null one loads nothing.
  World::ZytSimpleLoadObject::queueDependency(load, ref(1));
  World::ZytSimpleLoadObject::queueDependency(load, ZytOIDRef<>());
  // One load plus one dependency; the null reference added nothing.
  EXPECT_EQ(task->getQueueLength(), 2u);
  ASSERT_EQ(r.loads.size(), 2u);
  EXPECT_EQ(r.loads[1]->sequence, first);
  EXPECT_EQ(r.loads[1]->priority(), World::ZytSimpleLoadObject::TEXTURE_PRIORITY);
  EXPECT_EQ(r.loads[1]->owner, seed);
  EXPECT_EQ(r.loads[1]->object, ref(1));

  // Cancelled seeds want nothing; the queue lets its loads go.
  World::ZytActivePathSeed::cancelForObject(ref(0));
  // Cancelling takes the seed out of the count and the lookup, but the object stays until it is
  // released at the end.
  EXPECT_EQ(World::ZytActivePathSeed::getCount(), 0u);
  EXPECT_EQ(World::ZytActivePathSeed::findForObject(ref(0)), nullptr);
  // Gives up the test's own reference first; clearing the queue then drops what the queue holds.
  load->release();
  task->clearQueue();
  EXPECT_EQ(task->getQueueLength(), 0u);
  // A deleted load leaves a null in its slot, so the indices of the other loads stay valid.
  EXPECT_EQ(r.loads[0], nullptr);
  EXPECT_EQ(r.loads[1], nullptr);
  seed->release();
  EXPECT_TRUE(r.seeds.empty());
}

TEST_F(SeamTest, PlaybackTargetsSampleTheirTracks) {
  WorldFake::Track track;
  // Keys are a time and a value. The first span changes x, y and z, the second changes w alone, so
  // a sample shows which span it came from.
  track.keys = {{0.0f, {0, 0, 0, 1}}, {2.0f, {2, 4, 6, 1}}, {4.0f, {2, 4, 6, 0}}};
  WorldFake::Playback playback;
  playback.tracks[1] = &track;
  playback.length = 3.0f;
  World::ZytPlaybackTarget* rotation = playback.acquireTarget(1);
  ASSERT_NE(rotation, nullptr);
  // Asking again for the same target returns the same object and counts as another use, which is
  // why it is released twice below.
  EXPECT_EQ(playback.acquireTarget(1), rotation);
  World::ZytPlaybackTarget* still = playback.acquireTarget(2);
  EXPECT_EQ(still->track, nullptr);
  still->value = Vec4f{9, 9, 9, 9};
  playback.update(1.0f);
  EXPECT_EQ(playback.timeBasis().y, 1.0f);
  World::ZytAnimation::sampleTrack(rotation->track, playback.timeBasis(), rotation->value, rotation->keyIndex);
  // Time 1 is halfway between the keys at 0 and 2, so (0, 0, 0) and (2, 4, 6) give (1, 2, 3).
  EXPECT_EQ(rotation->value.x, 1.0f);
  EXPECT_EQ(rotation->value.y, 2.0f);
  EXPECT_EQ(rotation->value.z, 3.0f);
  EXPECT_EQ(rotation->keyIndex, 0u);
  World::ZytAnimation::sampleTrack(still->track, playback.timeBasis(), still->value, still->keyIndex);
  // With no track the sampler leaves the target's value as it was.
  EXPECT_EQ(still->value.x, 9.0f);
  // update() takes a step, not an absolute time: 1 + 2 = 3, which reaches the length and ends the
  // playback.
  playback.update(2.0f);
  EXPECT_FALSE(playback.isPlaying());
  World::ZytAnimation::sampleTrack(rotation->track, playback.timeBasis(), rotation->value, rotation->keyIndex);
  // Time 3 is halfway between the keys at 2 and 4, so w falls from 1 to 0.5, and the key index
  // moves on to 1.
  EXPECT_EQ(rotation->value.w, 0.5f);
  EXPECT_EQ(rotation->keyIndex, 1u);
  playback.releaseTarget(rotation);
  // The first release leaves one use of the target open, so it is not finished yet.
  EXPECT_EQ(playback.finished, 0u);
  playback.releaseTarget(rotation);
  playback.releaseTarget(still);
  EXPECT_EQ(playback.finished, 2u);
  EXPECT_TRUE(playback.targets.empty());
}

TEST_F(SeamTest, GeomHoldersAndMeshElements) {
  const u32 holdersBefore = WorldFake::GeomHolder::deleted();
  {
    WorldFake::CacheManager manager(renderer);
    World::GeomHolder* holder = manager.getGeomHolder(ref(0));
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(manager.getGeomHolder(ref(0)), holder);
    EXPECT_FALSE(holder->isLoaded());
    // Rendering before the geometry is loaded draws nothing and returns false, but it is recorded
    // as one request.
    EXPECT_FALSE(holder->render(nullptr, 0, nullptr, true));
    EXPECT_EQ(static_cast<WorldFake::GeomHolder*>(holder)->requests, 1u);

    // The test keeps its own reference, so the array outlives the element and is released after
    // it.
    Draw::VertexArray* vertices = Utils::retainObject(renderer->createVertexArray(0x001, 4));
    World::MeshElement* element = World::MeshElement::create(vertices, &manager, ref(1));
    ASSERT_NE(element, nullptr);
    ASSERT_NE(element->model(), nullptr);
    EXPECT_TRUE(element->addTriangle(0, 1, 2));
    // Shares the edge between 1 and 2 with the first triangle and runs along it the other way, so
    // both have the same winding.
    EXPECT_TRUE(element->addTriangle(2, 1, 3));
    EXPECT_EQ(element->model()->getPrimitiveCount(), 2u);
    EXPECT_EQ(element->model()->getVertexArray(), vertices);
    delete element;
    Utils::releaseObject(vertices);
  }
  // The test never released the holder; it belongs to the manager and went with it at the end of
  // the block.
  EXPECT_EQ(WorldFake::GeomHolder::deleted(), holdersBefore + 1);
}

TEST_F(SeamTest, HearingAndActiveMicrophonesReachTheSoundSide) {
  World::ZytSoundManager* sound = World::ZytSoundManager::instance();
  ASSERT_NE(sound, nullptr);
  sound->addActiveMicrophone(ref(0));
  sound->addActiveMicrophone(ref(0));
  World::ZytMicrophone::hearSound(ref(0), ref(1));
  World::ZytMicrophone::loseSound(ref(0), ref(1));
  // Added twice but listed once: an active microphone is not entered again.
  EXPECT_EQ(WorldFake::sound().activeMicrophones, std::vector<OIDInfo*>{ref(0).record()});
  ASSERT_EQ(WorldFake::sound().hearing.size(), 2u);
  // The last member tells hearing (true) from losing (false), and the entries keep the order of
  // the calls.
  EXPECT_EQ(WorldFake::sound().hearing[0], std::make_tuple(ref(0).record(), ref(1).record(), true));
  EXPECT_EQ(WorldFake::sound().hearing[1], std::make_tuple(ref(0).record(), ref(1).record(), false));
}

}  // namespace
