// The world object's own bookkeeping: the reference table against a
// model, dependents pinned for a clump load, playbacks, the load task's
// control, the pause handshake between two cooperative threads, the
// after-load hook, invalid test pairs and the polling flush.
#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "support/allocsweep.h"
#include "support/logcapture.h"
#include "sys/ps2/systhread.h"
#include "world_fixture.h"

namespace {

using namespace WorldTest;

class WorldObjectTest : public WorldTestBase {};

TEST_F(WorldObjectTest, TheReferenceTableAgreesWithAModel) {
  std::mt19937 rng(9);
  std::vector<ZytRegion*> objects, owners;
  for (int i = 0; i < 8; ++i) objects.push_back(newRegion(box(0, 0, 0, 1, 1, 1)));
  for (int i = 0; i < 4; ++i) owners.push_back(newRegion(box(0, 0, 0, 1, 1, 1)));
  WorldRefTable& table = world->references();
  // Owner -> holds and the pinned objects in order.
  struct OwnerModel {
    int count = 0;
    std::vector<int> objects;
  };
  std::map<int, OwnerModel> model;
  for (int step = 0; step < 3000; ++step) {
    const int o = rng() % owners.size(), x = rng() % objects.size();
    const ZytOIDRef<> owner = owners[o]->record(), object = objects[x]->record();
    switch (rng() % 5) {
      case 0:
      case 1: {
        world->registerResident(object, owner);
        OwnerModel& m = model[o];
        if (m.count == 0) m.count = 1;
        m.objects.push_back(x);
        break;
      }
      case 2: {
        const bool had = model.count(o) != 0;
        EXPECT_EQ(world->addReferenceCount(owner), had);
        if (had)
          ++model[o].count;
        else
          model[o].count = 1;
        break;
      }
      case 3: {
        const bool released = table.release(owner);
        bool expected = false;
        auto it = model.find(o);
        if (it != model.end() && --it->second.count == 0) {
          model.erase(it);
          expected = true;
        }
        EXPECT_EQ(released, expected);
        break;
      }
      default: {
        Utils::Vector<ZytOIDRef<>> list;
        ASSERT_GE(list.append(object), 0);
        table.releaseDependents(owner, list);
        auto it = model.find(o);
        if (it != model.end()) {
          auto& v = it->second.objects;
          auto at = std::find(v.begin(), v.end(), x);
          if (at != v.end()) v.erase(at);
        }
        break;
      }
    }
    // Pinned exactly while some owner lists the object.
    for (int i = 0; i < (int)objects.size(); ++i) {
      bool listed = false;
      for (const auto& m : model)
        listed = listed || std::find(m.second.objects.begin(), m.second.objects.end(), i) != m.second.objects.end();
      const WorldRefTable::PinNode* pin = table.findPin(objects[i]->record());
      ASSERT_EQ(pin != nullptr, listed) << "step " << step << ", object " << i;
      if (pin) {
        EXPECT_EQ(pin->instance.get(), objects[i]);
        int entries = 0;
        for (const auto& m : model) entries += (int)std::count(m.second.objects.begin(), m.second.objects.end(), i);
        EXPECT_EQ(pin->count, 1 + entries);
      }
    }
    for (int i = 0; i < (int)owners.size(); ++i) {
      const WorldRefTable::Owner* rec = table.findOwner(owners[i]->record());
      ASSERT_EQ(rec != nullptr, model.count(i) != 0) << "step " << step;
      if (rec) {
        EXPECT_EQ(rec->count, model[i].count);
      }
    }
    const int x0 = rng() % objects.size();
    const ZytOIDRef<> first = table.findOwnerOf(objects[x0]->record());
    if (!first.isNull()) {
      int o0 = -1;
      for (int i = 0; i < (int)owners.size(); ++i)
        if (owners[i]->record() == first) o0 = i;
      ASSERT_GE(o0, 0);
      const auto& v = model[o0].objects;
      EXPECT_NE(std::find(v.begin(), v.end(), x0), v.end());
    }
  }
  world->reset();
  EXPECT_TRUE(table.isEmpty());
}

// The load in progress as the load task would report it.
struct CurrentLoad : public World::ZytCurrentLoad {
  ZytOIDRef<> object() override { return what; }
  ZytOIDRef<> owner() override { return whose; }
  ZytOIDRef<> clumpDestination() override { return destination; }
  ZytOIDRef<> what, whose, destination;
};

TEST_F(WorldObjectTest, DependentsArePinnedOnlyDuringAClumpLoad) {
  ZytRegion* cell = newRegion(box(0, 0, 0, 1, 1, 1));
  ZytRegion* a = newRegion(box(0, 0, 0, 1, 1, 1));
  ZytRegion* b = newRegion(box(0, 0, 0, 1, 1, 1));
  Utils::Vector<ZytOIDRef<>> refs;
  ASSERT_GE(refs.append(a->record()), 0);
  ASSERT_GE(refs.append(b->record()), 0);
  WorldRefTable& table = world->references();
  world->addDependent(refs);
  EXPECT_TRUE(table.isEmpty()) << "no load";
  CurrentLoad load;
  load.whose = cell->record();
  world->setCurrentLoad(&load);
  world->addDependent(refs);
  EXPECT_TRUE(table.isEmpty()) << "a load that is not a clump's";
  load.destination = cell->record();
  world->addDependent(refs);
  ASSERT_NE(table.findPin(a->record()), nullptr);
  ASSERT_NE(table.findOwner(cell->record()), nullptr);
  EXPECT_EQ(table.findOwnerOf(b->record()), cell->record());
  // A geom holder took a over from the loading owner.
  Utils::Vector<ZytOIDRef<>> taken;
  ASSERT_GE(taken.append(a->record()), 0);
  world->releaseGeomDependents(taken);
  EXPECT_EQ(table.findPin(a->record()), nullptr);
  EXPECT_NE(table.findPin(b->record()), nullptr);
  world->setCurrentLoad(nullptr);
  Utils::Vector<ZytOIDRef<>> rest;
  ASSERT_GE(rest.append(b->record()), 0);
  world->releaseGeomDependents(rest);
  EXPECT_NE(table.findPin(b->record()), nullptr) << "outside a load nothing changes";
  EXPECT_TRUE(world->releaseReference(cell->record()));
  EXPECT_TRUE(table.isEmpty());
  EXPECT_FALSE(world->releaseReference(cell->record()));
}

// What the table holds for some objects and owners: each pin's holds and
// each owner's holds and listed objects.
std::vector<long> tableState(WorldRefTable& table, const std::vector<ZytRegion*>& objects,
                             const std::vector<ZytRegion*>& owners) {
  const allocsweep::Unrefused unrefused;
  std::vector<long> state;
  for (ZytRegion* x : objects) {
    const WorldRefTable::PinNode* pin = table.findPin(x->record());
    state.push_back(pin ? pin->count : -1);
  }
  for (ZytRegion* o : owners) {
    const WorldRefTable::Owner* owner = table.findOwner(o->record());
    state.push_back(owner ? owner->count : -1);
    if (!owner) continue;
    for (u32 i = 0; i < owner->dependents.count(); ++i)
      for (size_t x = 0; x < objects.size(); ++x)
        if (owner->dependents[i]->ref == objects[x]->record()) state.push_back((long)x);
  }
  return state;
}

// Pins made for an owner with each request refused in turn: the pin is
// made whole (the object held once more, listed last by its owner) or the
// answer is false and the table is as it was; the same for a clump load's
// dependents, all or none. Rows: the object pinned or not, its owner known
// or not (a pinned object for its own owner takes no memory).
TEST_F(WorldObjectTest, APinWithoutMemoryIsRefusedWithTheTableAsItWas) {
  ZytRegion* known = newRegion(box(0, 0, 0, 1, 1, 1));
  ZytRegion* fresh = newRegion(box(0, 0, 0, 1, 1, 1));
  ZytRegion* pinned = newRegion(box(0, 0, 0, 1, 1, 1));
  ZytRegion* loose = newRegion(box(0, 0, 0, 1, 1, 1));
  ZytRegion* other = newRegion(box(0, 0, 0, 1, 1, 1));
  const std::vector<ZytRegion*> objects{pinned, loose, other}, owners{known, fresh};
  WorldRefTable& table = world->references();
  // Before: known holds pinned (pin 2 holds: the tree and known).
  auto setUp = [&] {
    const allocsweep::Unrefused unrefused;
    table.clear();
    ASSERT_TRUE(table.add(pinned->record(), known->record()));
  };
  const std::vector<long> before{2, -1, -1, 1, 0, -1};
  struct Row {
    const char* name;
    ZytRegion* object;
    ZytRegion* owner;
    std::vector<long> after;
  };
  const Row rows[] = {
      {"pinned object, new owner", pinned, fresh, {3, -1, -1, 1, 0, 1, 0}},
      {"loose object, known owner", loose, known, {2, 2, -1, 1, 0, 1, -1}},
      {"loose object, new owner", loose, fresh, {2, 2, -1, 1, 0, 1, 1}},
  };
  for (const Row& row : rows) {
    allocsweep::sweep(row.name, [&](const allocsweep::Run& run) {
      const allocsweep::HeapBalance heap;
      setUp();
      ASSERT_EQ(tableState(table, objects, owners), before);
      const bool added = table.add(row.object->record(), row.owner->record());
      run.recover();
      EXPECT_EQ(tableState(table, objects, owners), added ? row.after : before) << "added " << added;
      EXPECT_TRUE(added || run.reached());
      table.clear();
      EXPECT_EQ(heap.kept(), 0);
    });
  }
  // A clump load's dependents: pinned, loose and other for each owner.
  Utils::Vector<ZytOIDRef<>> refs;
  ASSERT_TRUE(refs.append(pinned->record()) >= 0 && refs.append(loose->record()) >= 0 &&
              refs.append(other->record()) >= 0);
  const Row loads[] = {
      {"dependents for a known owner", nullptr, known, {3, 2, 2, 1, 0, 0, 1, 2, -1}},
      {"dependents for a new owner", nullptr, fresh, {3, 2, 2, 1, 0, 1, 0, 1, 2}},
  };
  CurrentLoad load;
  for (const Row& row : loads) {
    load.whose = load.destination = row.owner->record();
    allocsweep::sweep(row.name, [&](const allocsweep::Run& run) {
      const allocsweep::HeapBalance heap;
      setUp();
      world->setCurrentLoad(&load);
      const bool added = world->addDependent(refs);
      world->setCurrentLoad(nullptr);
      run.recover();
      EXPECT_EQ(tableState(table, objects, owners), added ? row.after : before) << "added " << added;
      EXPECT_TRUE(added || run.reached());
      table.clear();
      EXPECT_EQ(heap.kept(), 0);
    });
  }
}

TEST_F(WorldObjectTest, StoppedPlaybacksLeaveWithoutAnotherStep) {
  WorldFake::Playback playing, stopping;
  stopping.length = 0.15f;
  world->addPlayback(&playing);
  world->addPlayback(&stopping);
  world->addPlayback(&playing);
  EXPECT_EQ(world->playbackCount(), 2u);
  world->update(0.1f);
  world->update(0.1f);  // stopping ends here
  EXPECT_EQ(world->playbackCount(), 2u);
  const float stoppedAt = stopping.time;
  world->update(0.1f);
  EXPECT_EQ(world->playbackCount(), 1u);
  EXPECT_EQ(stopping.time, stoppedAt);
  EXPECT_FLOAT_EQ(playing.time, 0.3f);
  world->resetForTesting();
}

// A playback joins the world with each request refused in turn (once and
// from then on) through its first update, then two updates with memory
// (joining again on the way, as a playback does that begins again): it
// steps once in each of the three, is listed once, and leaves once
// stopped.
TEST_F(WorldObjectTest, APlaybackJoiningWithoutMemoryStepsFromItsFirstUpdate) {
  allocsweep::sweep("playback joined", [&](const allocsweep::Run& run) {
    {
      // The world's list starts without room.
      const allocsweep::Unrefused setUp;
      world->resetForTesting();
    }
    WorldFake::Playback p;
    world->addPlayback(&p);
    world->update(0.1f);
    run.recover();
    world->update(0.1f);
    world->addPlayback(&p);
    world->update(0.1f);
    EXPECT_FLOAT_EQ(p.time, 0.3f) << "not stepped in each update";
    EXPECT_EQ(world->playbackCount(), 1u);
    p.playing = false;
    world->update(0.1f);
    EXPECT_EQ(world->playbackCount(), 0u);
    EXPECT_FLOAT_EQ(p.time, 0.3f);
  });
  world->resetForTesting();
}

TEST_F(WorldObjectTest, LoadTaskControl) {
  World::ZytLoadTask* task = world->loadTask();
  ASSERT_NE(task, nullptr);
  WorldFake::LoadTask* fake = WorldFake::residency().task;
  EXPECT_EQ(fake->reserve, 0x80000u);
  EXPECT_EQ(fake->priority(), 4u);
  EXPECT_TRUE(fake->running);
  EXPECT_TRUE(fake->started());
  world->startLoadTask();
  EXPECT_EQ(fake->priority(), 2u);
  WorldFake::LoadObject* load = new WorldFake::LoadObject(1, 2, nullptr, ZytOIDRef<>(), 0, 1);
  load->addRef();
  world->queueTextureLoad(load);
  EXPECT_EQ(load->priority(), 9u);
  EXPECT_EQ(fake->getQueueLength(), 1u);
  world->resumeLoadTask();
  EXPECT_EQ(fake->getQueueLength(), 0u);
  EXPECT_EQ(fake->priority(), 4u);
  load->release();
  ZytLoadStatistics stats;
  world->getLoadStatistics(stats);
  EXPECT_EQ(stats.queueLength, 0u);
  u32 memory[5];
  world->getMemoryStatistics(memory);
  EXPECT_EQ(memory[2], 0u);
  world->stopLoadTask();
  EXPECT_TRUE(fake->stopRequested);
  EXPECT_FALSE(fake->running);
  EXPECT_FALSE(fake->started());
}

// Mended: a task that could not start was installed and marked started,
// and nothing was ever loaded.
TEST_F(WorldObjectTest, LoadTaskThatCannotStartIsNotInstalled) {
  WorldFake::LoadTask refused;
  refused.refuseStart = true;
  EXPECT_EQ(ZY_E_OUTOFMEMORY, world->installLoadTask(&refused));
  EXPECT_FALSE(refused.started());
  // The next use asks residency for a task again.
  World::ZytLoadTask* task = world->loadTask();
  ASSERT_NE(task, nullptr);
  EXPECT_NE(task, &refused);
  EXPECT_TRUE(task->started());
  EXPECT_EQ(ZY_OK, world->makeLoadTask());
}

// The world thread: updates until told to stop.
struct WorldLoop {
  volatile bool stop = false;
  volatile int updates = 0;
  static void run(void* argument) {
    WorldLoop* loop = static_cast<WorldLoop*>(argument);
    ZytWorld::instance()->setWorldThread(sysCurrentThread());
    while (!loop->stop) {
      ZytWorld::instance()->update(0.0f);
      ++loop->updates;
      sysYield();
    }
  }
};

TEST_F(WorldObjectTest, ThePauseHandshakeStopsTheWorldThreadAfterAnUpdate) {
  // With no world thread recorded, a pause holds at once.
  world->setPaused(true);
  EXPECT_TRUE(world->pauseAcknowledged());
  world->setPaused(false);
  EXPECT_FALSE(world->pauseAcknowledged());
  // On the world thread itself, too: nothing is suspended.
  world->setWorldThread(sysCurrentThread());
  world->setPaused(true);
  EXPECT_TRUE(world->pauseAcknowledged());
  world->update(0);
  world->setPaused(false);
  world->setWorldThread(ZytWorld::NO_THREAD);

  WorldLoop loop;
  s64 id = -1;
  ASSERT_EQ(sysCreateThread(&WorldLoop::run, &loop, &id, 0x8000, 3), 0);
  for (int i = 0; i < 1000 && loop.updates < 3; ++i) sysYield();
  ASSERT_GE(loop.updates, 3);
  world->setPaused(true);
  EXPECT_FALSE(world->pauseAcknowledged());
  for (int i = 0; i < 1000 && !world->pauseAcknowledged(); ++i) sysYield();
  ASSERT_TRUE(world->pauseAcknowledged());
  const int paused = loop.updates;
  for (int i = 0; i < 20; ++i) sysYield();
  EXPECT_EQ(loop.updates, paused) << "the world thread sits suspended";
  world->setPaused(false);
  for (int i = 0; i < 1000 && loop.updates == paused; ++i) sysYield();
  EXPECT_GT(loop.updates, paused);
  loop.stop = true;
  EXPECT_EQ(sysDestroyThread((int)id), 0);
  world->setWorldThread(ZytWorld::NO_THREAD);
}

TEST_F(WorldObjectTest, ObjectsLoadedOnTheWorldThreadAreAnnounced) {
  ZytRegion* r = newRegion(box(0, 0, 0, 1, 1, 1));
  ZytWorld::onObjectCreated(r->record(), 0);
  EXPECT_TRUE(takePosted().empty()) << "no world thread";
  world->setWorldThread(sysCurrentThread() + 1);
  ZytWorld::onObjectCreated(r->record(), 0);
  EXPECT_TRUE(takePosted().empty()) << "another thread";
  world->setWorldThread(sysCurrentThread());
  ZytWorld::onObjectCreated(r->record(), 0);
  const std::vector<Posted> posted = takePosted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].kind, 6u);
  EXPECT_EQ(posted[0].first, r->record().record());
  // Not a persistent engine object: type id 1.
  class Plain : public ZytStorable<Plain> {};
  Plain* plain = keep(new Plain());
  ZytWorld::onObjectCreated(plain->record(), 0);
  EXPECT_TRUE(takePosted().empty());
  world->setWorldThread(ZytWorld::NO_THREAD);
  // The store calls it after each load; the start hook yields.
  EXPECT_EQ(MemoryBudget::instance().afterLoadHook(), &ZytWorld::onObjectCreated);
  EXPECT_EQ(ZytWorld::loadStartHook(), 0);
}

TEST_F(WorldObjectTest, APairWithoutItsMoverIsDroppedWithALogLine) {
  ZytCell* cell = newCell();
  ZytMover* m = newMover(cell);
  ZytRegion* g = newRegion(box(0, 0, 0, 1, 1, 1), CapsCollider);
  ZytBody* a = newBody(m, g);
  ZytBody* loose = keep(new ZytBody(ZytOIDRef<>(), g->record()));
  Utils::Vector<StorablePtr> watched;
  ASSERT_GE(watched.append(StorablePtr(a)), 0);
  world->setBoundsSources(watched);
  world->addTestPair(a, loose);
  world->addTestPair(loose, a);
  ASSERT_EQ(world->testPairs().count(), 1u);
  EXPECT_EQ(world->testPairs()[0].count, 2);
  TestLogger* errors = captureChannel(Utils::LOG_ERROR);
  world->update(0);
  EXPECT_TRUE(errors->saw("Invalid test pair detected"));
  Utils::Log::global()->setChannelLogger(Utils::LOG_ERROR, nullptr);
  EXPECT_EQ(world->testPairs().count(), 0u);
  EXPECT_TRUE(takePosted().empty());
}

TEST_F(WorldObjectTest, TheFlushPollsUntilNoSeedIsLeft) {
  ZytWorldClient client;
  world->addClient(&client);
  ZytCell* cell = newCell();
  newScope(cell->rootMover(), 0);
  u32 count = 99;
  EXPECT_EQ(world->flushLoads(count, 7), ZY_OK);
  EXPECT_EQ(world->flushArgument(), 7u);
  EXPECT_EQ(count, 1u) << "the scope's cell is wanted";
  // The load completes: its seed goes.
  World::ZytActivePathSeed::cancelForObject(cell->record());
  EXPECT_EQ(world->flushLoads(count, 0), ZY_OK);
  EXPECT_EQ(count, 0u);
  world->removeClient(&client);
}

}  // namespace
