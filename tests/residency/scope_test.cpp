// Scopes over the stored scene (cells A - B - C in a row): the cells a
// scope collects by depth, the residency report, what leaving the world
// releases, and the stored form.
#include "residency/residency_fixture.h"

#include <functional>

#include "residency/loadobj.h"
#include "support/allocsweep.h"
#include "support/logcapture.h"
#include "utils/result.h"

namespace {

using namespace ResidencyTest;

class ScopeTest : public ResidencyWorldTest {
protected:
  ZytScope* newScope(const std::string& target, s32 depth) {
    ZytScope* scope = new ZytScope(ref(target), depth);
    scopes.push_back(StorablePtr(scope));
    return scope;
  }
  // Destroys a scope of the test's own now.
  void destroy(ZytScope* scope) {
    for (size_t i = 0; i < scopes.size(); ++i)
      if (scopes[i].get() == scope) {
        scopes[i]->record()->setUnloadOnRelease();
        scopes.erase(scopes.begin() + (long)i);
        return;
      }
  }
  std::set<std::string> cellNames(const ZytCellSet& cells) {
    std::set<std::string> out;
    for (u32 i = 0; i < cells.count(); ++i)
      for (const char* n : {"cellA", "cellB", "cellC"})
        if (cells[i]->oid() == ids[n]) out.insert(n);
    return out;
  }
  void TearDown() override {
    for (StorablePtr& s : scopes) s->record()->setUnloadOnRelease();
    ResidencyWorldTest::TearDown();
  }
};

TEST_F(ScopeTest, DepthCountsPortalHopsFromTheTargetsCell) {
  buildScene();
  // Portals are found through the portal instances that active cells'
  // updates have registered: a wide scope makes all three active.
  newScope("moverA", 5);
  for (int round = 0; round < 4; ++round) {
    world->updateScopes();
    drain();
    world->update(0.01f);
  }
  ASSERT_EQ(world->activeCells().count(), 3u);
  const struct {
    s32 depth;
    std::set<std::string> cells;
  } table[] = {
      {0, {"cellA"}},
      {1, {"cellA", "cellB"}},
      {2, {"cellA", "cellB", "cellC"}},
      {5, {"cellA", "cellB", "cellC"}},
      // A damaged depth counts as none.
      {-3, {"cellA"}},
  };
  for (const auto& row : table) {
    ZytCellSet cells;
    newScope("moverA", row.depth)->collectCells(cells);
    EXPECT_EQ(cellNames(cells), row.cells) << row.depth;
  }
  ZytCellSet fromB;
  newScope("moverB", 1)->collectCells(fromB);
  EXPECT_EQ(cellNames(fromB), (std::set<std::string>{"cellA", "cellB", "cellC"}));
  // A target that cannot be restored contributes nothing.
  ZytCellSet none;
  ZytScope* lost = new ZytScope(ZytOIDRef<>(), 2);
  scopes.push_back(StorablePtr(lost));
  lost->collectCells(none);
  EXPECT_EQ(none.count(), 0u);
}

TEST_F(ScopeTest, ReportIsPostedOnceAfterTheLoadsItWaitedFor) {
  buildScene();
  ZytScope* scope = newScope("moverA", 0);
  scope->process();
  // The update asked for cell A at priority 2; the report waits at 8.
  ASSERT_GT(task->getQueueLength(), 1u);
  EXPECT_TRUE(takeMessages().empty());
  drain();
  const std::vector<std::pair<u32, OID>> posted = takeMessages();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].first, 3u);
  EXPECT_EQ(posted[0].second, scope->oid());
  for (const char* n : {"cellA", "moverA", "bodyA", "meshA", "extra"}) EXPECT_TRUE(isLoaded(n)) << n;
  // The report ran last.
  const std::string trace = task->getTrace().cStr();
  EXPECT_EQ(trace.back(), 'S') << trace;
  // Asked again with everything resident: posted at the first report.
  scope->process();
  drain();
  EXPECT_EQ(takeMessages().size(), 1u);
}

TEST_F(ScopeTest, ReportRequeuesItselfWhileTheUpdateAsksForMore) {
  buildScene();
  ZytScope* scope = newScope("moverA", 0);
  // Made before the scope's cell is wanted: its first update asks for cell
  // A, so it queues a second report behind that load.
  ZytScopeProcessObject* report = ZytScopeProcessObject::create(scope->record());
  EXPECT_TRUE(report->load());
  Utils::releaseObject(report);
  EXPECT_TRUE(takeMessages().empty());
  drain();
  const std::vector<std::pair<u32, OID>> posted = takeMessages();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].second, scope->oid());
}

// With each request refused in turn (once, and from then on) while a
// report is made, queued and run: a make that found no memory answers
// null; a report whose message found no memory tries again on later turns,
// so a request refused once loses nothing; refused from then on, the
// report gives up after its tries and the loss is logged, once. Nothing
// is retried without end, and nothing is kept.
TEST_F(ScopeTest, ReportOutOfMemoryIsRetriedOnLaterTurnsThenLogged) {
  buildScene();
  ZytScope* scope = newScope("moverA", 0);
  scope->process();
  drain();
  ASSERT_EQ(takeMessages().size(), 1u);
  // The scope report runs the world's scope update, which may give up
  // cells for want of memory: its heap balance is the world's to keep.
  const struct {
    const char* name;
    std::function<ZytLoadObject*()> make;
    OID reported;
    bool balanced;
  } cases[] = {
      {"scope report", [&] { return ZytScopeProcessObject::create(scope->record()); }, scope->oid(), false},
      {"resident object report",
       [&] { return ZytEventLoadObject::create(ZytLoadObject::nextSequence(), 5, nullptr, ref("moverA")); },
       ids["moverA"], true},
  };
  // The thread's last-error entry is made on first use: before any balance.
  Utils::lastError();
  TestLogger* log = captureChannel(Utils::LOG_ERROR);
  const char* const lost = "Residency report of kind";
  // What a run saw: the message delivered, or its loss logged.
  auto check = [&](const allocsweep::Run& run, bool made, OID reported, u32& losses) {
    const std::vector<std::pair<u32, OID>> posted = takeMessages();
    const size_t lines = log->countOf(lost);
    log->lines.clear();
    EXPECT_LE(lines, 1u);
    if (lines) {
      EXPECT_TRUE(made && run.persistent);
      EXPECT_EQ(posted.size(), 0u);
      ++losses;
      return;
    }
    ASSERT_EQ(posted.size(), made ? 1u : 0u);
    if (made) {
      EXPECT_EQ(posted[0], std::make_pair((u32)PACKET_OBJECT_RESIDENT, reported));
    }
  };
  for (const auto& c : cases) {
    u32 losses = 0;
    allocsweep::sweep(c.name, [&](const allocsweep::Run& run) {
      const allocsweep::HeapBalance balance;
      ZytLoadObject* report = c.make();
      const bool made = report != nullptr;
      task->queueObject(report);
      Utils::releaseObject(report);
      // A report runs in one activation (a few when it waits for loads).
      EXPECT_LE(drain(100), 10u);
      EXPECT_EQ(task->getQueueLength(), 0u);
      run.recover();
      check(run, made, c.reported, losses);
      if (c.balanced) {
        EXPECT_EQ(balance.kept(), 0);
      }
    });
    // Some runs refused the message at every try.
    EXPECT_GT(losses, 0u) << c.name;
  }
  // A report made before its scope's cell is wanted queues itself again
  // behind the load its update asks for, and still reports.
  u32 behind = 0;
  allocsweep::sweep("scope report behind its loads", [&](const allocsweep::Run& run) {
    ZytScope* fresh = nullptr;
    {
      const allocsweep::Unrefused setUp;
      fresh = newScope("moverB", 0);
    }
    const OID id = fresh->oid();
    ZytLoadObject* report = ZytScopeProcessObject::create(fresh->record());
    const bool made = report != nullptr;
    task->queueObject(report);
    Utils::releaseObject(report);
    drain(1000);
    EXPECT_EQ(task->getQueueLength(), 0u);
    run.recover();
    check(run, made, id, behind);
    destroy(fresh);
    drain();
  });
  Utils::Log::global()->setChannelLogger(Utils::LOG_ERROR, nullptr);
}

// A report refused memory on each of its turns: delivered on its last turn
// when that one finds memory, its loss logged when every turn is refused.
// Each activation of the load task is one turn; every request of the
// refused turns is refused, so the report's later tries are refused too.
TEST_F(ScopeTest, AReportIsTriedOnEachOfItsTurnsBeforeItsLossIsLogged) {
  buildScene();
  TestLogger* log = captureChannel(Utils::LOG_ERROR);
  for (const u32 refusedTurns : {1u, (u32)Residency::REPORT_TRIES - 1, (u32)Residency::REPORT_TRIES}) {
    SCOPED_TRACE(std::to_string(refusedTurns) + " turns refused");
    ZytLoadObject* report = ZytEventLoadObject::create(ZytLoadObject::nextSequence(), 5, nullptr, ref("moverA"));
    ASSERT_NE(report, nullptr);
    task->queueObject(report);
    Utils::releaseObject(report);
    for (u32 turn = 0; turn < refusedTurns && task->getQueueLength(); ++turn) {
      const allocsweep::Failing failing(1, true);
      task->run();
    }
    drain();
    const std::vector<std::pair<u32, OID>> posted = takeMessages();
    const bool lost = refusedTurns >= Residency::REPORT_TRIES;
    EXPECT_EQ(posted.size(), lost ? 0u : 1u);
    EXPECT_EQ(log->countOf("Residency report of kind"), lost ? 1u : 0u);
    log->lines.clear();
  }
  Utils::Log::global()->setChannelLogger(Utils::LOG_ERROR, nullptr);
}

// A stand-in that fills the world's list of scopes to its capacity.
class Filler : public World::ZytScope {
public:
  ZytOIDRef<> target() override { return ZytOIDRef<>(); }
  u32 depth() override { return 0; }
};

TEST_F(ScopeTest, AScopeTheWorldHasNoRoomForIsNotRegistered) {
  // Mended: a scope made without room in the world's list thought itself
  // registered, though the world never kept a cell for it. Made with each
  // request refused in turn, the list full: registered exactly when the
  // world lists it, and gone from the list once destroyed.
  buildScene();
  const ZytOIDRef<> target = ref("moverB");
  Filler filler;
  u32 unlisted = 0;
  allocsweep::sweep("scope made", [&](const allocsweep::Run& run) {
    {
      const allocsweep::Unrefused setUp;
      while (world->scopes().count() < world->scopes().capacity()) world->addScope(&filler);
    }
    const u32 before = world->scopes().count();
    ZytScope* scope = new (std::nothrow) ZytScope(target, 1);
    run.recover();
    if (!scope) {
      EXPECT_TRUE(run.reached());
      EXPECT_EQ(before, world->scopes().count());
    } else {
      u32 at = 0;
      const bool listed = world->scopes().find(static_cast<World::ZytScope*>(scope), &at);
      EXPECT_EQ(listed, scope->isRegistered());
      EXPECT_EQ(before + (listed ? 1u : 0u), world->scopes().count());
      if (!listed) ++unlisted;
      if (scope->record().isNull()) {
        delete scope;
      } else {
        StorablePtr hold(scope);
        scope->record()->setUnloadOnRelease();
      }
    }
    EXPECT_EQ(before, world->scopes().count());
    for (u32 at = 0; world->scopes().find(&filler, &at);) world->removeScope(&filler);
    EXPECT_EQ(0u, world->scopes().count());
  });
  EXPECT_GT(unlisted, 0u);
}

TEST_F(ScopeTest, DestroyingAScopeReleasesTheCellsOnlyItWanted) {
  buildScene();
  ZytScope* a = newScope("moverA", 0);
  ZytScope* b = newScope("moverB", 0);
  world->updateScopes();
  drain();
  EXPECT_TRUE(world->isCellActive(ref("cellA")));
  EXPECT_TRUE(world->isCellActive(ref("cellB")));
  EXPECT_TRUE(a->isRegistered());
  destroy(b);
  // At once, without a tick.
  EXPECT_TRUE(world->isCellActive(ref("cellA")));
  EXPECT_FALSE(world->isCellActive(ref("cellB")));
  EXPECT_EQ(world->scopes().count(), 1u);
}

TEST_F(ScopeTest, StoredScopeComesBackEqualAndUnregistered) {
  buildScene();
  ZytScope* scope = newScope("moverB", 2);
  ASSERT_TRUE(store->intern(scope->record(), volume));
  const OID id = scope->oid();
  destroy(scope);
  reopenWorld();
  const u32 registered = world->scopes().count();
  ZytScope* back = live<ZytScope>(find(id));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->target().oid(), ids["moverB"]);
  EXPECT_EQ(back->depth(), 2u);
  EXPECT_FALSE(back->isRegistered());
  EXPECT_EQ(world->scopes().count(), registered);
  EXPECT_EQ(back->typeId(), 785u);
  EXPECT_EQ(std::string(back->className().cStr()), "ZytScope");
}

}  // namespace
