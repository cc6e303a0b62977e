// Sounds made resident by residency's loads reach world sound through the
// hooks it fills at start-up: a clump's sound has its clips' samples made
// ready, a simple sound's own load makes its sample, and while clumps are
// built a simple sound's clip is recorded as an asset instead.
#include "residency/clump.h"
#include "residency/clumpbuild.h"
#include "residency/clumpload.h"
#include "residency/loadtask.h"
#include "residency/residency.h"
#include "residency/seed.h"
#include "residency/simpleload.h"
#include "sound_fixture.h"
#include "sys/ps2/systhread.h"
#include "world/world.h"

namespace {

using namespace sndtest;

class SoundLoadTest : public SoundTest {
protected:
  void SetUp() override {
    SoundTest::SetUp();
    startAudio();
    // Residency's own seeds, loads and load task instead of the world
    // base's stand-ins; the base puts the table back as it found it.
    Residency::install();
    ZytActivePathSeed::resetForTesting();
    world = ZytWorld::instance();
    task = new ZytLoadTask();
    task->setManual(true);
    world->installLoadTask(task);
  }
  void TearDown() override {
    task->clearQueue();
    discardClumpBuildState();
    world->installLoadTask(nullptr);
    delete task;
    ZytActivePathSeed::resetForTesting();
    ZytClumpLoadState::resetForTesting();
    SoundTest::TearDown();
  }

  // A want of the object on behalf of the client, as the world makes one.
  ZytActivePathSeed* want(ZytStorableBase* object) {
    ZytActivePathSeed* seed = ZytActivePathSeed::create(object, &client);
    ZytSimpleLoadObject* load =
        ZytSimpleLoadObject::create(ZytLoadObject::nextSequence(), 2, seed, object->record(), 0, 1);
    task->queueObject(load);
    Utils::releaseObject(load);
    return seed;
  }
  void drain() {
    for (u32 n = 0; task->getQueueLength() && n < 10000; ++n) {
      task->run();
      sysYieldIfPreempted();
    }
    ASSERT_EQ(task->getQueueLength(), 0u);
  }

  // The cached sample of the owner's index: its duration, or -1 when the
  // cache has none.
  float cachedSeconds(ZytStorableBase* owner, s32 index) {
    ComRef<Audio::Buffer2> buffer;
    if (ZY_FAILED(manager()->findBuffer(ZytBufferKey(owner->record(), index), buffer.out())) || !buffer) return -1;
    EXPECT_TRUE(buffer->isLoaded());
    return buffer->duration();
  }

  ZytWorld* world = nullptr;
  ZytLoadTask* task = nullptr;
  ZytWorldClient client;
};

TEST_F(SoundLoadTest, ClumpedSoundInstanceHasTheSamplesOfItsClipsMadeReady) {
  vagClip("tone", vagOfSeconds(1));
  vagClip("word", vagOfSeconds(2));
  ZytSound* s = stored(sound({"tone", "word"}));
  ZytMover* mover = newMover(newCell()->rootMover());
  ZytSoundInstance* placed = stored(instance(s, mover));
  // A clump of the instance and its sound, entries restored from their
  // own records, in a tree the world knows.
  ZytClump* clump = stored(keep(new ZytClump(ZytOIDRef<>(), placed->record())));
  ASSERT_TRUE(clump->insertEntry(placed->record(), 0));
  ASSERT_TRUE(clump->insertEntry(s->record(), 1));
  ZytClumpTree* tree = stored(keep(new ZytClumpTree()));
  ZytClumpSlot slot;
  slot.destination = placed->record();
  slot.clump = clump->record();
  Utils::Vector<ZytClumpSlot*> slots;
  ASSERT_GE(slots.append(&slot), 0);
  ASSERT_TRUE(tree->takeSlots(slots));
  world->addClumpTree(tree->record());
  ASSERT_EQ(world->findClump(ZytOIDRef<>(), placed->record()), ZytOIDRef<>(clump->record()));

  EXPECT_EQ(cachedSeconds(s, 0), -1.0f);
  ZytActivePathSeed* seed = want(clump);
  ASSERT_NO_FATAL_FAILURE(drain());
  EXPECT_EQ(cachedSeconds(s, 0), 1.0f);
  EXPECT_EQ(cachedSeconds(s, 1), 2.0f);
  EXPECT_TRUE(errors->lines.empty());
  seed->release();
}

TEST_F(SoundLoadTest, SimpleSoundLoadMakesItsSampleOrRecordsItsClipWhileClumpsAreBuilt) {
  ZytClip* tone = vagClip("tone", vagOfSeconds(1));
  ZytSimpleSound* simple = stored(keep(new ZytSimpleSound()));
  ASSERT_EQ(simple->setSource("tone", ZytSimpleSound::SOURCE_CLIP), ZY_OK);

  // Building clumps: the clip is recorded as an asset of the want's
  // object, and no sample is made.
  ZytCell* cell = newCell();
  World::ZytClumpBuildState* build = world->getClumpBuildState();
  ASSERT_NE(build, nullptr);
  ZytActivePathSeed* building = ZytActivePathSeed::create(cell, &client);
  ZytSimpleLoadObject* load =
      ZytSimpleLoadObject::create(ZytLoadObject::nextSequence(), 2, building, simple->record(), 0, 1);
  task->queueObject(load);
  Utils::releaseObject(load);
  ASSERT_NO_FATAL_FAILURE(drain());
  const Utils::Vector<ZytClumpAsset>* assets = build->assetsOf(cell->record());
  ASSERT_NE(assets, nullptr);
  // The simple sound as the load's own object, then its clip.
  ASSERT_EQ(assets->count(), 2u);
  EXPECT_EQ((*assets)[0].reference, ZytOIDRef<>(simple->record()));
  EXPECT_EQ((*assets)[1].reference, ZytOIDRef<>(tone->record()));
  EXPECT_EQ((*assets)[1].mode, 0u);
  EXPECT_EQ(cachedSeconds(simple, 0), -1.0f);
  building->release();
  discardClumpBuildState();

  // Otherwise its load makes the sample.
  ZytActivePathSeed* seed = want(simple);
  ASSERT_NO_FATAL_FAILURE(drain());
  EXPECT_EQ(cachedSeconds(simple, 0), 1.0f);
  EXPECT_TRUE(errors->lines.empty());
  seed->release();
}

}  // namespace
