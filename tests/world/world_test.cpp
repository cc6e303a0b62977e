// The world object over a fixture of five cells in a row, each joined to
// the next by a pair of portals: scope depths and the active and reachable
// sets, requests and releases, clumps of cell transitions, the bulk load,
// movers crossing portals, the breadth-first view walk and the portal view
// test; test-pair messages, the reference table against a model, the
// residency tick, playbacks, the pause handshake and the after-load hook.
#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "support/allocsweep.h"
#include "support/logcapture.h"
#include "sys/ps2/systhread.h"
#include "world_fixture.h"

namespace {

using namespace WorldTest;

const float kHalfTurn = 1.5707964f;

// A clump tree that groups one object for one wanting cell.
class FakeClumpTree : public ZytStorable<FakeClumpTree>, public World::ZytClumpTree {
public:
  ZytOIDRef<> findClump(const ZytOIDRefBase& wanting, const ZytOIDRefBase& object) override {
    return wanting == wantingCell && object == wanted ? clump : ZytOIDRef<>();
  }
  bool releaseClump(const ZytOIDRefBase& key) override {
    released.push_back(key.record());
    return true;
  }
  World::ZytClumpInterval* findInterval(const ZytOIDRefBase&) override { return nullptr; }
  ZytOIDRef<> wantingCell, wanted, clump;
  std::vector<OIDInfo*> released;
};

class FiveCells : public WorldTestBase {
protected:
  void SetUp() override {
    WorldTestBase::SetUp();
    world->addClient(&client);
    portal = newPortal();
    for (int i = 0; i < 5; ++i) cells[i] = newCell();
    for (int i = 0; i < 4; ++i) {
      forward[i] = portalAt(cells[i], 10.0f * (i + 1), -kHalfTurn);
      backward[i] = portalAt(cells[i + 1], 10.0f * (i + 1), kHalfTurn);
      forward[i]->setDestination(backward[i]->record());
      backward[i]->setDestination(forward[i]->record());
    }
    // Something each cell keeps resident, to see its release.
    for (int i = 0; i < 5; ++i) {
      tokens[i] = newRegion(box(0, 0, 0, 1, 1, 1));
      world->registerResident(tokens[i]->record(), cells[i]->record());
    }
    target = newMover(cells[0]);
    target->setPositionRelativeTo(ZytOIDRef<>(), v3(5, 0, 0));
    newBody(target, newRegion(box(-0.25f, -0.25f, -0.25f, 0.25f, 0.25f, 0.25f)));
  }
  void TearDown() override {
    world->removeClient(&client);
    WorldTestBase::TearDown();
  }

  // A portal instance at (x, y, 0) in the cell, turned about y (facing -x
  // for a negative quarter turn).
  ZytPortalInstance* portalAt(ZytCell* c, float x, float turn, float y = 0) {
    ZytMover* m = newMover(c);
    m->setPositionRelativeTo(ZytOIDRef<>(), v3(x, y, 0));
    m->setRotationRelativeTo(ZytOIDRef<>(), turnY(turn));
    return newPortalInstance(m, portal);
  }

  // A pair of portals at x = 10 on a row of their own, leading from cell
  // `from` to cell `to` and back.
  std::pair<ZytPortalInstance*, ZytPortalInstance*> portalPairAt(float row, int from = 0, int to = 1) {
    ZytPortalInstance* out = portalAt(cells[from], 10, -kHalfTurn, row);
    ZytPortalInstance* back = portalAt(cells[to], 10, kHalfTurn, row);
    out->setDestination(back->record());
    back->setDestination(out->record());
    return {out, back};
  }

  // The movers of the bodies destroyed, then an update.
  void destroyMoversOf(std::initializer_list<ZytBody*> bodies) {
    for (ZytBody* gone : bodies) {
      StorablePtr hold;
      if (ZytMover* mover = ZytMover::load(gone->parentRef(), hold)) mover->destroy();
    }
    world->update(0.1f);
    takePosted();
  }

  // A watched pair on a row of its own (row moves on by 4): a collider at
  // x, watched, and a collidee at 7, in a world reset so that its pair list
  // has no room; made with memory and updated once.
  struct WatchedPair {
    ZytMover* mover;
    ZytBody* collider;
    ZytBody* collidee;
  };
  WatchedPair watchedPair(float& row, float x, u32 colliderCaps = 0, u32 collideeCaps = 0) {
    const allocsweep::Unrefused setUp;
    world->reset();
    row += 4;
    ZytMover* a = newMover(cells[0]);
    ZytMover* b = newMover(cells[0]);
    a->setPositionRelativeTo(ZytOIDRef<>(), v3(x, row, 0));
    b->setPositionRelativeTo(ZytOIDRef<>(), v3(7, row, 0));
    const WatchedPair pair{a, newBody(a, newRegion(box(-1, -1, -1, 1, 1, 1), CapsCollider | colliderCaps)),
                           newBody(b, newRegion(box(-1, -1, -1, 1, 1, 1), CapsCollidee | collideeCaps))};
    Utils::Vector<StorablePtr> watched;
    EXPECT_GE(watched.append(StorablePtr(pair.collider)), 0);
    world->setBoundsSources(watched);
    world->update(0.1f);
    return pair;
  }

  // The kinds of the bounds messages delivered since the last call.
  std::vector<u32> boundsKinds() {
    std::vector<u32> kinds;
    for (const Posted& p : takePosted())
      if (p.kind == 1 || p.kind == 2) kinds.push_back(p.kind);
    return kinds;
  }

  // The reports counted for the body's light contact with other (0: none).
  static u32 reportsOf(const ZytBody* body, const ZytBody* other) {
    for (u32 i = 0; i < body->getContactCount(); ++i)
      if (body->getContact(i).other.get() == other) return body->getContact(i).count;
    return 0;
  }

  // The live entries of a body in a cell's index; *boxes is set false when
  // one of them is not under the body's world box.
  u32 entriesOf(ZytCell* c, ZytBody* b, bool* boxes) {
    u32 n = 0;
    for (NBTreeNode* e = c->index()->tree().firstPostOrder(); e; e = c->index()->tree().nextPostOrder(e)) {
      if (e->dead || e->item.body.get() != b) continue;
      ++n;
      if (std::memcmp(&e->item.box, &b->worldBox(), sizeof(Box3f)) != 0) *boxes = false;
    }
    return n;
  }

  // Residency updates and frames until the sets settle.
  void settle(int rounds = 6) {
    for (int i = 0; i < rounds; ++i) {
      world->tickResidency(1.0f);
      world->update(0.0f);
    }
  }

  std::set<int> indexesOf(const ZytCellSet& set) {
    std::set<int> out;
    for (u32 i = 0; i < set.count(); ++i)
      for (int c = 0; c < 5; ++c)
        if (set[i].get() == cells[c]) out.insert(c);
    return out;
  }
  std::set<int> active() { return indexesOf(world->activeCells()); }
  std::set<int> reachable() { return indexesOf(world->reachableCells()); }
  bool resident(int c) { return world->references().findOwner(cells[c]->record()) != nullptr; }
  // The cells the fake residency was asked to load, in order.
  std::vector<OIDInfo*> requested() {
    std::vector<OIDInfo*> out;
    for (WorldFake::LoadObject* l : WorldFake::residency().loads)
      if (l) out.push_back(l->object.record());
    return out;
  }
  int cellIndex(OIDInfo* record) {
    for (int c = 0; c < 5; ++c)
      if (cells[c]->record().record() == record) return c;
    return -1;
  }

  ZytWorldClient client;
  ZytPortal* portal = nullptr;
  ZytCell* cells[5] = {};
  ZytPortalInstance* forward[4] = {};
  ZytPortalInstance* backward[4] = {};
  ZytRegion* tokens[5] = {};
  ZytMover* target = nullptr;
};

TEST_F(FiveCells, ScopeDepthsGiveTheActiveAndReachableSets) {
  Scope* scope = newScope(target->record(), 0);
  struct Case {
    u32 depth;
    std::set<int> active, reachable;
  } cases[] = {
      {0, {0}, {0, 1}},
      {1, {0, 1}, {0, 1, 2}},
      {2, {0, 1, 2}, {0, 1, 2, 3}},
      {4, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.depth);
    scope->setDepth(c.depth);
    settle();
    EXPECT_EQ(active(), c.active);
    EXPECT_EQ(reachable(), c.reachable);
  }
}

TEST_F(FiveCells, NewlyReachableCellsAreRequestedAndLeaversReleasedOnTime) {
  FakeClumpTree* tree = keep(new FakeClumpTree());
  ZytRegion* clump = newRegion(box(0, 0, 0, 1, 1, 1));
  tree->wantingCell = cells[1]->record();
  tree->wanted = cells[2]->record();
  tree->clump = clump->record();
  world->addClumpTree(tree->record());
  world->addClumpTree(tree->record());
  EXPECT_EQ(world->clumpTreeCount(), 1u);

  Scope* scope = newScope(target->record(), 2);
  settle();
  // Each cell asked for once, the step from 1 to 2 as its clump.
  std::map<OIDInfo*, int> asked;
  for (OIDInfo* r : requested()) ++asked[r];
  for (int c : {0, 1, 3}) EXPECT_EQ(asked[cells[c]->record().record()], 1) << c;
  EXPECT_EQ(asked[clump->record().record()], 1);
  EXPECT_EQ(asked.count(cells[2]->record().record()), 0u);
  EXPECT_EQ(asked.count(cells[4]->record().record()), 0u);
  for (WorldFake::LoadObject* l : WorldFake::residency().loads)
    if (l) {
      EXPECT_EQ(l->priority(), 2u);
      EXPECT_EQ(l->flags(), 1u);
    }

  // Depth 0: cell 3 was only reachable and goes at once; cell 2 was active
  // and goes one update later.
  scope->setDepth(0);
  world->updateScopes();
  EXPECT_EQ(active(), (std::set<int>{0}));
  EXPECT_EQ(reachable(), (std::set<int>{0, 1}));
  EXPECT_FALSE(resident(3));
  EXPECT_TRUE(resident(2));
  ASSERT_EQ(world->pendingReleases().count(), 1u);
  EXPECT_EQ(world->pendingReleases()[0], cells[2]->record());
  world->updateScopes();
  EXPECT_FALSE(resident(2));
  EXPECT_TRUE(resident(0));
  EXPECT_TRUE(resident(1));
  // The clump trees heard of the releases.
  EXPECT_NE(std::find(tree->released.begin(), tree->released.end(), cells[2]->record().record()),
            tree->released.end());

  // Removing the last scope purges the active cells: released next time.
  scopes.clear();
  EXPECT_TRUE(active().empty());
  EXPECT_TRUE(resident(0));
  world->updateScopes();
  EXPECT_FALSE(resident(0));
  world->removeClumpTree(tree->record());
  EXPECT_EQ(world->clumpTreeCount(), 0u);
}

// The scope widens from depth 0 to 2, then narrows to 0 again, each with
// three residency ticks and world updates having requests refused (each in
// turn, once and from then on), then three with memory. Every cell the
// scope reaches is resident or asked for (a live seed for it), however its
// request fared; every cell it no longer reaches is released, its seeds
// cancelled, no release left pending. The scope's own cell stays active
// throughout.
TEST_F(FiveCells, ScopeChangesWithoutMemoryAskForEachReachableCellAndReleaseTheRest) {
  Scope* scope = newScope(target->record(), 0);
  settle();
  const auto asked = [&](int c) {
    for (const WorldFake::Seed* s : WorldFake::residency().seeds)
      if (!s->cancelled && s->object == cells[c]->record()) return true;
    return false;
  };
  const auto expectKept = [&](const std::set<int>& wanted) {
    EXPECT_EQ(reachable(), wanted);
    for (int c = 0; c < 5; ++c) {
      if (wanted.count(c))
        EXPECT_TRUE(resident(c) || asked(c)) << "cell " << c << " reachable, neither resident nor asked for";
      else
        EXPECT_FALSE(resident(c) || asked(c)) << "cell " << c << " not reachable, kept";
    }
    EXPECT_EQ(world->pendingReleases().count(), 0u);
  };
  for (const bool widen : {true, false}) {
    allocsweep::sweep(widen ? "scope widened" : "scope narrowed", [&](const allocsweep::Run& run) {
      {
        const allocsweep::Unrefused setUp;
        scope->setDepth(widen ? 0 : 2);
        settle();
        // The cells reachable start resident, the others not.
        const int reached = widen ? 2 : 4;
        for (int c = 0; c < 5; ++c) {
          if (c < reached && !resident(c)) world->registerResident(tokens[c]->record(), cells[c]->record());
          while (c >= reached && resident(c)) world->references().release(cells[c]->record());
        }
        settle();
        scope->setDepth(widen ? 2 : 0);
      }
      for (int i = 0; i < 3; ++i) {
        world->tickResidency(1.0f);
        EXPECT_TRUE(world->isCellActive(cells[0]->record())) << "the scope's own cell purged";
        world->update(0.0f);
      }
      run.recover();
      settle(3);
      EXPECT_EQ(active(), widen ? (std::set<int>{0, 1, 2}) : (std::set<int>{0}));
      expectKept(widen ? std::set<int>{0, 1, 2, 3} : std::set<int>{0, 1});
    });
  }
}

// A cell that leaves the active set is purged: its body index lets go of
// every body; the cells still active keep theirs.
TEST_F(FiveCells, CellsLeavingTheActiveSetDropTheirBodyIndexes) {
  Scope* scope = newScope(target->record(), 2);
  settle();
  ASSERT_EQ(active(), (std::set<int>{0, 1, 2}));
  for (int c : {0, 1, 2}) ASSERT_GT(cells[c]->index()->tree().countLive(), 0u) << c;
  scope->setDepth(0);
  world->updateScopes();
  EXPECT_EQ(active(), (std::set<int>{0}));
  EXPECT_GT(cells[0]->index()->tree().countLive(), 0u);
  for (int c : {1, 2}) EXPECT_EQ(cells[c]->index()->tree().countLive(), 0u) << c;
}

TEST_F(FiveCells, NoLoadThroughPortalsStopTheScopeButNotTheBulkLoad) {
  Scope* scope = newScope(target->record(), 2);
  settle();
  forward[1]->setNoLoadThrough(true);
  settle();
  EXPECT_EQ(active(), (std::set<int>{0, 1}));
  EXPECT_EQ(reachable(), (std::set<int>{0, 1}));

  WorldFake::residency().loads.clear();
  world->loadAllReachable(scope);
  std::set<int> loaded;
  for (OIDInfo* r : requested()) loaded.insert(cellIndex(r));
  EXPECT_EQ(loaded, (std::set<int>{0, 1, 2}));
  ASSERT_NE(WorldFake::residency().task, nullptr);
  EXPECT_EQ(WorldFake::residency().task->priority(), 2u);
}

TEST_F(FiveCells, ATopLevelMoverCrossingAPortalMovesIntoTheNextCell) {
  newScope(target->record(), 1);
  settle();
  // A disabled opening carries nobody across.
  forward[0]->setDisabled(true);
  target->getMotion()->velocity = v3(20, 0, 0);
  for (int i = 0; i < 3; ++i) world->update(0.1f);
  EXPECT_EQ(target->parentRef(), cells[0]->rootMover());
  target->getMotion()->velocity = v3(-20, 0, 0);
  for (int i = 0; i < 3; ++i) world->update(0.1f);
  forward[0]->setDisabled(false);
  target->getMotion()->velocity = v3(20, 0, 0);
  for (int i = 0; i < 3; ++i) world->update(0.1f);
  // From 5 to 11: across the portal at 10.
  EXPECT_EQ(target->parentRef(), cells[1]->rootMover());
  EXPECT_EQ(target->cachedCell(), cells[1]->record());
  EXPECT_TRUE(target->hasFlags(ZytMover::MoverTopLevel));
  settle(2);
  EXPECT_EQ(active(), (std::set<int>{0, 1, 2}));
}

// A top-level mover of cell 0 crosses the portal at x = 10 while the
// world's updates have requests refused (each in turn, once and from then
// on), then updates with memory: a crossing whose move into the next cell
// found no memory is made by a later update, and the mover hangs under
// cell 1's root, its own cell 1.
TEST_F(FiveCells, ATopLevelMoverCrossingAPortalWithoutMemoryMovesIntoTheNextCell) {
  newScope(target->record(), 1);
  settle();
  allocsweep::sweep("portal crossed", [&](const allocsweep::Run& run) {
    ZytMover* m = nullptr;
    {
      const allocsweep::Unrefused setUp;
      m = newMover(cells[0]);
      m->setPositionRelativeTo(ZytOIDRef<>(), v3(5, 0.5f, 0));
      newBody(m, newRegion(box(-0.25f, -0.25f, -0.25f, 0.25f, 0.25f, 0.25f)));
      world->update(0.1f);
      m->getMotion()->velocity = v3(20, 0, 0);
    }
    for (int i = 0; i < 3; ++i) world->update(0.1f);
    run.recover();
    // Past the portal (a refused step may have held the mover back), and
    // short of the next one at 20.
    for (int i = 0; i < 4 && m->getWorldPosition().x < 10.5f; ++i) world->update(0.1f);
    {
      const allocsweep::Unrefused stop;
      m->getMotion()->velocity = v3(0, 0, 0);
    }
    for (int i = 0; i < 2; ++i) world->update(0.1f);
    ASSERT_GT(m->getWorldPosition().x, 10.0f);
    ASSERT_LT(m->getWorldPosition().x, 20.0f);
    EXPECT_EQ(m->parentRef(), cells[1]->rootMover()) << "left under the old cell's root";
    EXPECT_EQ(m->cachedCell(), cells[1]->record());
    EXPECT_TRUE(m->hasFlags(ZytMover::MoverTopLevel));
    {
      const allocsweep::Unrefused tearDown;
      m->destroy();
      world->update(0.1f);
      takePosted();
    }
  });
}

// A cache manager that keeps what each view held when it ends.
class KeepingManager : public WorldFake::CacheManager {
public:
  explicit KeepingManager(Draw::Renderer* r) : WorldFake::CacheManager(r) {}
  void popView() override {
    if (CacheView* v = currentView()) {
      kept.emplace_back();
      DListRec* head = v->cells.head();
      for (DListRec* rec = head; rec; rec = rec->next == head ? nullptr : rec->next) {
        const CacheCellEntry* e = static_cast<const CacheCellEntry*>(rec);
        kept.back().emplace_back(e->cell.record(), e->window);
      }
    }
    WorldFake::CacheManager::popView();
  }
  std::vector<std::vector<std::pair<OIDInfo*, ZytRect>>> kept;
};

TEST_F(FiveCells, TheViewWalksCellsBreadthFirstOneRecordEach) {
  // A second pair between cells 0 and 1, off to the side.
  ZytPortalInstance* side = portalAt(cells[0], 10, -kHalfTurn);
  ZytPortalInstance* sideBack = portalAt(cells[1], 10, kHalfTurn);
  StorablePtr h;
  ZytMover::load(side->parentRef(), h)->setPositionRelativeTo(ZytOIDRef<>(), v3(10, 3, 0));
  ZytMover::load(sideBack->parentRef(), h)->setPositionRelativeTo(ZytOIDRef<>(), v3(10, 3, 0));
  side->setDestination(sideBack->record());
  sideBack->setDestination(side->record());

  ZytMover* eye = newMover(cells[0]);
  eye->setPositionRelativeTo(ZytOIDRef<>(), v3(1, 1, 0));
  eye->setRotationRelativeTo(ZytOIDRef<>(), turnY(kHalfTurn));
  ZytCameraInstance* camera = keep(new ZytCameraInstance(eye->record()));
  camera->setViewParameters(ZytCameraInstance::ViewParameters{1.0f, 60.0f, -0.5f, 0.5f, 0.5f, -0.5f});
  newScope(target->record(), 4);
  settle();

  KeepingManager manager(renderer);
  for (u32 i = 0; i < world->activeCells().count(); ++i)
    manager.activeCells.insert(world->activeCells()[i]->record().record());
  eye->updateIfDirty();
  renderer->loadMatrix(2, eye->getWorldMatrix());
  world->renderView(&manager, camera->record());

  // Each cell rendered once, in the breadth-first order 0 to 4.
  std::vector<int> order;
  for (const auto& e : manager.environments) order.push_back(cellIndex(e.second));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  ASSERT_EQ(manager.kept.size(), 1u);
  const auto& records = manager.kept[0];
  ASSERT_EQ(records.size(), 5u);
  const float* whole = renderer->getRenderTarget()->getClipRect();
  EXPECT_EQ(records[0].second.minX, whole[0]);
  EXPECT_EQ(records[0].second.maxY, whole[3]);
  // Cell 1 is seen through both openings: its window spans the
  // projections of all eight corners.
  ZytRect expected{1e30f, 1e30f, -1e30f, -1e30f};
  for (float y0 : {0.0f, 3.0f})
    for (float y : {-1.0f, 1.0f})
      for (float z : {-1.0f, 1.0f}) {
        Vec4f c;
        u32 code;
        renderer->getPointOutcode(v3(10, y0 + y, z), c, code);
        ASSERT_EQ(code, 0u);
        expected.minX = std::min(expected.minX, c.x / c.w);
        expected.maxX = std::max(expected.maxX, c.x / c.w);
        expected.minY = std::min(expected.minY, c.y / c.w);
        expected.maxY = std::max(expected.maxY, c.y / c.w);
      }
  const ZytRect& got = records[1].second;
  EXPECT_EQ(cellIndex(records[1].first), 1);
  EXPECT_NEAR(got.minX, expected.minX, 1e-2);
  EXPECT_NEAR(got.maxX, expected.maxX, 1e-2);
  EXPECT_NEAR(got.minY, expected.minY, 1e-2);
  EXPECT_NEAR(got.maxY, expected.maxY, 1e-2);
}

TEST_F(FiveCells, ThePortalViewTestWindows) {
  newScope(target->record(), 4);
  settle();
  WorldFake::CacheManager manager(renderer);
  for (u32 i = 0; i < world->activeCells().count(); ++i)
    manager.activeCells.insert(world->activeCells()[i]->record().record());
  const float* whole = renderer->getRenderTarget()->getClipRect();
  // A far plane beyond the distances below.
  const float window[4] = {-0.5f, -0.5f, 0.5f, 0.5f};
  renderer->setPerspective(window, 1.0f, 10000.0f);
  // The eye on the x axis looking along +x at the portal at x = 10, which
  // faces -x. The window pushed for cell 1, if any.
  auto windowFrom = [&](float eyeX, ZytRect* out) {
    Matrix4 camera;
    Matrix4::setIdentity(camera);
    Matrix4::setRotationFromQuat(camera, turnY(kHalfTurn));
    Matrix4::setTranslation(camera, v3(eyeX, 0, 0));
    renderer->loadMatrix(2, camera);
    manager.pushView();
    CacheView* view = manager.currentView();
    CacheCellEntry* root = new CacheCellEntry();
    root->cell = cells[0]->record();
    manager.renderCell(root);
    view->current = root;
    forward[0]->requestResident(&manager, true);
    const CacheCellEntry* pushed = view->find(cells[1]->record());
    const bool found = pushed != nullptr;
    if (found) {
      EXPECT_EQ(pushed->portal, backward[0]->record());
      *out = pushed->window;
    }
    view->current = nullptr;
    manager.popView();
    return found;
  };
  ZytRect r;
  auto isWhole = [&](const ZytRect& w) {
    return w.minX == whole[0] && w.minY == whole[1] && w.maxX == whole[2] && w.maxY == whole[3];
  };
  ASSERT_TRUE(windowFrom(5.0f, &r));
  EXPECT_FALSE(isWhole(r));
  const float width5 = r.maxX - r.minX;
  ASSERT_GT(width5, 2.0f);
  // In the opening: the whole viewport; further behind: nothing.
  ASSERT_TRUE(windowFrom(10.005f, &r));
  EXPECT_TRUE(isWhole(r));
  EXPECT_FALSE(windowFrom(10.02f, &r));
  // The projection shrinks with distance: 0.8 units wide pushes nothing,
  // 1.25 units wide pushes a window.
  EXPECT_FALSE(windowFrom(10.0f - 5.0f * width5 / 0.8f, &r));
  ASSERT_TRUE(windowFrom(10.0f - 5.0f * width5 / 1.25f, &r));
  EXPECT_NEAR(r.maxX - r.minX, 1.25f, 0.01f);
  // A disabled instance opens nothing.
  forward[0]->setDisabled(true);
  EXPECT_FALSE(windowFrom(5.0f, &r));
  forward[0]->setDisabled(false);
}

TEST_F(FiveCells, WatchedBodiesGiveOneBeginAndOneEndPerContact) {
  newScope(target->record(), 0);
  settle();
  ZytMover* a = newMover(cells[0]);
  ZytMover* b = newMover(cells[0]);
  a->setPositionRelativeTo(ZytOIDRef<>(), v3(3, 5, 0));
  b->setPositionRelativeTo(ZytOIDRef<>(), v3(7, 5, 0));
  ZytBody* ba = newBody(a, newRegion(box(-1, -1, -1, 1, 1, 1), CapsCollider));
  ZytBody* bb = newBody(b, newRegion(box(-1, -1, -1, 1, 1, 1), CapsCollidee));
  Utils::Vector<StorablePtr> watched;
  ASSERT_GE(watched.append(StorablePtr(ba)), 0);
  world->setBoundsSources(watched);
  EXPECT_EQ(watched.count(), 0u);
  world->update(0.1f);
  takePosted();
  auto messages = [&]() {
    std::vector<u32> kinds;
    for (const Posted& p : takePosted())
      if (p.kind == 1 || p.kind == 2) {
        kinds.push_back(p.kind);
        // A begin names (body A, body B), the lower address first; an end
        // from the last separation names the bodies as reported.
        if (p.kind == 1) {
          EXPECT_EQ(p.first, std::min(ba, bb) == ba ? ba->record().record() : bb->record().record());
        }
        EXPECT_NE(p.first, p.second);
      }
    return kinds;
  };
  for (int round = 0; round < 2; ++round) {
    a->setPositionRelativeTo(ZytOIDRef<>(), v3(6, 5, 0));
    for (int i = 0; i < 3; ++i) world->update(0.1f);
    EXPECT_EQ(messages(), (std::vector<u32>{1}));
    a->setPositionRelativeTo(ZytOIDRef<>(), v3(3, 5, 0));
    for (int i = 0; i < 3; ++i) world->update(0.1f);
    EXPECT_EQ(messages(), (std::vector<u32>{2}));
  }
  // Bodies nobody watches make no pair.
  Utils::Vector<StorablePtr> none;
  world->setBoundsSources(none);
  a->setPositionRelativeTo(ZytOIDRef<>(), v3(6, 5, 0));
  for (int i = 0; i < 3; ++i) world->update(0.1f);
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(world->testPairs().isEmpty());
}

// A contact begun and ended while requests are refused (each in turn, once
// and from then on): a begin or end whose message finds no memory is
// posted by an update after memory is back, so the game hears one begin
// and then one end, or (the contact never seen) neither. Each run has
// bodies of its own, made and moved with memory, a row apart.
TEST_F(FiveCells, BoundsMessagesOutOfMemoryArePostedByALaterUpdate) {
  newScope(target->record(), 0);
  settle();
  takePosted();
  recorder.posted.reserve(4096);
  float row = 5;
  allocsweep::sweep("bounds messages", [&](const allocsweep::Run& run) {
    // The pair list without room: its growth is among the requests.
    ZytMover* a = watchedPair(row, 3).mover;
    {
      const allocsweep::Unrefused moving;
      a->setPositionRelativeTo(ZytOIDRef<>(), v3(6, row, 0));
    }
    for (int i = 0; i < 3; ++i) world->update(0.1f);
    {
      const allocsweep::Unrefused moving;
      a->setPositionRelativeTo(ZytOIDRef<>(), v3(3, row, 0));
    }
    for (int i = 0; i < 3; ++i) world->update(0.1f);
    run.recover();
    for (int i = 0; i < 3; ++i) world->update(0.1f);
    std::vector<u32> kinds;
    for (const Posted& p : takePosted())
      if (p.kind == 1 || p.kind == 2) kinds.push_back(p.kind);
    if (!kinds.empty()) {
      EXPECT_EQ(kinds, (std::vector<u32>{1, 2}));
    }
    // A separation the body index could not note for want of memory is
    // noted at the body's next move: a pair may stay, but not in contact.
    for (const ZytTestPair& pair : world->testPairs()) EXPECT_EQ(pair.state & ZytTestPair::CONTACT, 0u);
    recorder.posted.reserve(4096);
  });
}

// A watched pair touches (from apart), or parts and touches again (from
// contact), while the world's updates have requests refused (each in turn,
// once and from then on); then the world updates with memory while the
// pair touches. What the body index or the pair list could not note for
// want of memory is noted by a later update: the game hears ends and
// begins in turn, the last a begin, and the pair is in contact; parted with
// memory, the game hears its end.
TEST_F(FiveCells, AWatchedPairsContactIsNotLostWhenAnUpdateFindsNoMemory) {
  newScope(target->record(), 0);
  settle();
  takePosted();
  recorder.posted.reserve(4096);
  float row = 5;
  struct Phase {
    const char* name;
    float from;
    std::vector<float> moves;
  };
  for (const Phase& phase : {Phase{"watched contact begun", 3, {6}}, Phase{"watched contact ended and begun", 6, {3, 6}}}) {
    const bool touching = phase.from == 6;
    allocsweep::sweep(phase.name, [&](const allocsweep::Run& run) {
      // The pair list without room: its growth is among the requests.
      const WatchedPair pair = watchedPair(row, phase.from);
      ZytMover* a = pair.mover;
      ZytBody* ba = pair.collider;
      ZytBody* bb = pair.collidee;
      {
        const allocsweep::Unrefused setUp;
        EXPECT_EQ(boundsKinds(), touching ? std::vector<u32>{1} : std::vector<u32>{});
      }
      const auto moveTo = [&](float x) {
        const allocsweep::Unrefused moving;
        a->setPositionRelativeTo(ZytOIDRef<>(), v3(x, row, 0));
      };
      for (float x : phase.moves) {
        moveTo(x);
        for (int i = 0; i < 3; ++i) world->update(0.1f);
      }
      run.recover();
      for (int i = 0; i < 3; ++i) world->update(0.1f);
      bool contact = touching;
      const std::vector<u32> kinds = boundsKinds();
      for (size_t i = 0; i < kinds.size(); ++i) {
        ASSERT_EQ(kinds[i], contact ? 2u : 1u) << "event " << i;
        contact = !contact;
      }
      EXPECT_TRUE(contact) << "the contact was never heard";
      ZytTestPair key;
      key.bodyA.construct((uintptr_t)ba < (uintptr_t)bb ? ba : bb);
      key.bodyB.construct((uintptr_t)ba < (uintptr_t)bb ? bb : ba);
      u32 inContact = 0;
      for (const ZytTestPair& pair : world->testPairs())
        if (ZytTestPair::compare(pair, key) == 0 && (pair.state & ZytTestPair::CONTACT)) ++inContact;
      EXPECT_EQ(inContact, 1u);
      moveTo(3);
      for (int i = 0; i < 3; ++i) world->update(0.1f);
      EXPECT_EQ(boundsKinds(), (std::vector<u32>{2}));
      for (const ZytTestPair& pair : world->testPairs()) EXPECT_EQ(pair.state & ZytTestPair::CONTACT, 0u);
      recorder.posted.reserve(4096);
    });
  }
}

// A body enters the world's cells, leaves them and enters again, with the
// world's requests refused (each in turn, once and from then on) in its
// steps and its leaving; then the world updates with memory. A scope
// message that found no memory is posted by a later update, and one about
// the same body cancels it as the queue cancels a queued one: the game
// hears the body enter, once.
TEST_F(FiveCells, ABodysScopeMessagesWithoutMemoryArePostedByALaterUpdate) {
  newScope(target->record(), 0);
  settle();
  takePosted();
  recorder.posted.reserve(4096);
  float row = 5;
  allocsweep::sweep("scope messages", [&](const allocsweep::Run& run) {
    ZytMover* m = nullptr;
    ZytBody* body = nullptr;
    {
      const allocsweep::Unrefused setUp;
      row += 4;
      m = newMover(cells[0]);
      m->setPositionRelativeTo(ZytOIDRef<>(), v3(3, row, 0));
      body = newBody(m, newRegion(box(-1, -1, -1, 1, 1, 1)));
    }
    for (int i = 0; i < 3; ++i) world->update(0.1f);
    body->leaveIndexAndNotify();
    {
      const allocsweep::Unrefused moving;
      m->setPositionRelativeTo(ZytOIDRef<>(), v3(4, row, 0));
    }
    for (int i = 0; i < 3; ++i) world->update(0.1f);
    run.recover();
    for (int i = 0; i < 3; ++i) world->update(0.1f);
    std::vector<float> heard;
    for (const Posted& p : takePosted())
      if (p.kind == PACKET_SCOPE && p.first == body->record().record()) heard.push_back(p.value);
    EXPECT_EQ(heard, std::vector<float>{1.0f});
    EXPECT_EQ(world->owedScopeMessages(), 0u);
    EXPECT_EQ(body->cellRef(), cells[0]->record());
    {
      // The cell as it was: each run makes the same requests.
      const allocsweep::Unrefused tearDown;
      m->destroy();
      world->update(0.1f);
      takePosted();
      recorder.posted.reserve(4096);
    }
  });
}

// A body of a touching pair (the other a light on it) leaves the index
// outside an update, by its purge, a change of visibility or a new local
// box, with requests refused (each in turn, once and from then on) in that
// call and the updates after it; then the world updates with memory. The
// removal needs no memory: the body is indexed once under the box it has
// (not at all when purged), the pair's contact is heard to end and begin
// as the bodies now lie, and no light contact outlives the visible body.
TEST_F(FiveCells, ABodyLeavesTheIndexOutsideAnUpdateWithoutMemory) {
  newScope(target->record(), 0);
  settle();
  takePosted();
  recorder.posted.reserve(4096);
  float row = 5;
  struct Case {
    const char* name;
    void (*leave)(ZytBody*);
    bool indexed;
    bool touching;
  };
  const Case cases[] = {
      {"body purged", [](ZytBody* b) { b->purge(); }, false, false},
      {"body made invisible", [](ZytBody* b) { b->setVisible(false); }, true, true},
      {"body given a box apart", [](ZytBody* b) { b->setLocalBox(box(2, 2, 2, 2.5f, 2.5f, 2.5f), true); }, true, false},
  };
  for (const Case& c : cases) {
    allocsweep::sweep(c.name, [&](const allocsweep::Run& run) {
      const WatchedPair pair = watchedPair(row, 6, CapsLightSource, CapsLightable | CapsVisible);
      ZytBody* leaving = pair.collidee;
      {
        const allocsweep::Unrefused setUp;
        ASSERT_EQ(boundsKinds(), std::vector<u32>{1});
        ASSERT_EQ(pair.collider->getContactCount(), 1u);
      }
      c.leave(leaving);
      for (int i = 0; i < 3; ++i) world->update(0.1f);
      run.recover();
      for (int i = 0; i < 3; ++i) world->update(0.1f);
      bool contact = true;
      const std::vector<u32> kinds = boundsKinds();
      for (size_t i = 0; i < kinds.size(); ++i) {
        ASSERT_EQ(kinds[i], contact ? 2u : 1u) << "event " << i;
        contact = !contact;
      }
      EXPECT_EQ(contact, c.touching);
      u32 inContact = 0;
      for (const ZytTestPair& p : world->testPairs())
        if (p.state & ZytTestPair::CONTACT) ++inContact;
      EXPECT_EQ(inContact, c.touching ? 1u : 0u);
      EXPECT_EQ(pair.collider->getContactCount(), 0u);
      EXPECT_EQ(leaving->getContactCount(), 0u);
      bool boxes = true;
      EXPECT_EQ(entriesOf(cells[0], leaving, &boxes), c.indexed ? 1u : 0u);
      EXPECT_TRUE(boxes) << "an entry under a box the body no longer has";
      EXPECT_EQ(leaving->cellRef().isNull(), !c.indexed);
      recorder.posted.reserve(4096);
    });
  }
}

// A light and a visible, lightable body come to touch (the light moving
// in, the lit body moving in, or the pair parting and touching again)
// while the world's updates have requests refused (each in turn, once and
// from then on); then the world updates with memory. A contact whose entry
// found no memory is made by a later update: each body holds the other
// once, counted once; parted with memory, neither holds any.
TEST_F(FiveCells, ALightContactIsNotLostWhenItsEntryFindsNoMemory) {
  newScope(target->record(), 0);
  settle();
  takePosted();
  recorder.posted.reserve(4096);
  float row = 5;
  struct Case {
    const char* name;
    bool lightMoves;
    float from;
    std::vector<float> moves;
  };
  const Case cases[] = {
      {"light moved onto a lit body", true, 3, {6}},
      {"lit body moved onto a light", false, 3, {6}},
      {"light parted and moved back", true, 6, {3, 6}},
  };
  for (const Case& c : cases) {
    allocsweep::sweep(c.name, [&](const allocsweep::Run& run) {
      const u32 lightCaps = CapsLightSource, litCaps = CapsLightable | CapsVisible;
      const WatchedPair pair = watchedPair(row, c.from, c.lightMoves ? lightCaps : litCaps,
                                           c.lightMoves ? litCaps : lightCaps);
      ZytBody* moving = pair.collider;
      ZytBody* still = pair.collidee;
      const auto moveTo = [&](float x) {
        const allocsweep::Unrefused setUp;
        pair.mover->setPositionRelativeTo(ZytOIDRef<>(), v3(x, row, 0));
      };
      for (float x : c.moves) {
        moveTo(x);
        for (int i = 0; i < 3; ++i) world->update(0.1f);
      }
      run.recover();
      for (int i = 0; i < 3; ++i) world->update(0.1f);
      for (const auto& [body, other] : {std::pair{moving, still}, std::pair{still, moving}}) {
        EXPECT_EQ(body->getContactCount(), 1u) << (body == moving ? "the moving body" : "the body touched");
        EXPECT_EQ(reportsOf(body, other), 1u) << (body == moving ? "the moving body" : "the body touched");
      }
      moveTo(3);
      for (int i = 0; i < 3; ++i) world->update(0.1f);
      EXPECT_EQ(moving->getContactCount(), 0u);
      EXPECT_EQ(still->getContactCount(), 0u);
      {
        const allocsweep::Unrefused tearDown;
        takePosted();
        recorder.posted.reserve(4096);
      }
    });
  }
}

// A body that the portal at x = 10 has indexed in the next cell too is
// purged with requests refused (each in turn, once and from then on): it
// leaves both indexes, the walk that parts its pairs without memory
// telling the portal it left.
TEST_F(FiveCells, APurgedBodyLeavesTheCellBehindAPortalWithoutMemory) {
  newScope(target->record(), 1);
  settle();
  allocsweep::sweep("body purged by a portal", [&](const allocsweep::Run& run) {
    ZytMover* m = nullptr;
    ZytBody* b = nullptr;
    bool boxes = true;
    {
      const allocsweep::Unrefused setUp;
      m = newMover(cells[0]);
      m->setPositionRelativeTo(ZytOIDRef<>(), v3(7, 0, 0));
      b = newBody(m, newRegion(box(-1, -1, -1, 1, 1, 1)));
      world->update(0.1f);
      m->setPositionRelativeTo(ZytOIDRef<>(), v3(9.5f, 0, 0));
      world->update(0.1f);
      ASSERT_EQ(entriesOf(cells[1], b, &boxes), 1u) << "the body behind the portal";
    }
    b->purge();
    run.recover();
    EXPECT_EQ(entriesOf(cells[0], b, &boxes), 0u);
    EXPECT_EQ(entriesOf(cells[1], b, &boxes), 0u) << "left behind the portal";
    {
      const allocsweep::Unrefused tearDown;
      m->destroy();
      world->update(0.1f);
      takePosted();
    }
  });
}

// A light in cell 0 comes to touch the portal at x = 10 (from apart, or
// moving out of its loose box sideways while it touches it) while the world's updates have requests
// refused (each in turn, once and from then on); then the world updates
// with memory. An entry or a move behind the portal that found no memory
// is made by a later update: the light is indexed once in the next cell,
// under its own box (the two portals lie at one place, so the crossing
// moves nothing), and lights the body there; moved away with memory, it
// leaves that cell.
TEST_F(FiveCells, AnEntryBehindAPortalRefusedOnAMoveIsMadeByALaterUpdate) {
  newScope(target->record(), 1);
  settle();
  struct Case {
    const char* name;
    float from, toX, toY;
  };
  for (const Case& c :
       {Case{"light entered behind a portal", 7, 9.6f, 0}, Case{"light moved behind a portal", 9.3f, 9.3f, -0.6f}}) {
    allocsweep::sweep(c.name, [&](const allocsweep::Run& run) {
      ZytMover* m = nullptr;
      ZytMover* litMover = nullptr;
      ZytBody* light = nullptr;
      ZytBody* lit = nullptr;
      bool boxes = true;
      const auto moveTo = [&](float x, float y) {
        const allocsweep::Unrefused moving;
        m->setPositionRelativeTo(ZytOIDRef<>(), v3(x, y, 0));
      };
      {
        const allocsweep::Unrefused setUp;
        litMover = newMover(cells[1]);
        litMover->setPositionRelativeTo(ZytOIDRef<>(), v3(10.35f, 0, 0));
        lit = newBody(litMover, newRegion(box(-0.25f, -0.25f, -0.25f, 0.25f, 0.25f, 0.25f),
                                          CapsLightable | CapsVisible));
        m = newMover(cells[0]);
        m->setPositionRelativeTo(ZytOIDRef<>(), v3(7, 0, 0));
        light = newBody(m, newRegion(box(-1, -1, -1, 1, 1, 1), CapsLightSource));
        world->update(0.1f);
        m->setPositionRelativeTo(ZytOIDRef<>(), v3(c.from, 0, 0));
        world->update(0.1f);
        ASSERT_EQ(entriesOf(cells[1], light, &boxes), c.from > 9 ? 1u : 0u);
      }
      moveTo(c.toX, c.toY);
      for (int i = 0; i < 3; ++i) world->update(0.1f);
      run.recover();
      for (int i = 0; i < 3; ++i) world->update(0.1f);
      EXPECT_EQ(entriesOf(cells[0], light, &boxes), 1u);
      EXPECT_EQ(entriesOf(cells[1], light, &boxes), 1u) << "missing behind the portal";
      EXPECT_TRUE(boxes) << "an entry under a box the light no longer has";
      EXPECT_EQ(reportsOf(lit, light), 1u);
      EXPECT_EQ(reportsOf(light, lit), 1u);
      moveTo(5, 0);
      for (int i = 0; i < 3; ++i) world->update(0.1f);
      EXPECT_EQ(entriesOf(cells[1], light, &boxes), 0u);
      EXPECT_EQ(lit->getContactCount(), 0u);
      EXPECT_EQ(light->getContactCount(), 0u);
      {
        const allocsweep::Unrefused tearDown;
        m->destroy();
        litMover->destroy();
        world->update(0.1f);
        takePosted();
      }
    });
  }
}

// A cell of a light and a lit body, the lit body then hung under a mover
// of another cell (so its entry here is not under the cell's root tree),
// purged with requests refused (each in turn, once and from then on): the
// purge of the cell's own bodies that its root tree did not reach takes
// it out all the same (without memory for their list, as the walk meets
// it): it is in no cell, and neither body holds a light contact.
TEST_F(FiveCells, APurgedCellTakesOutItsBodiesBeyondItsRootTreeWithoutMemory) {
  allocsweep::sweep("cell purged", [&](const allocsweep::Run& run) {
    ZytCell* c = nullptr;
    ZytBody* lit = nullptr;
    ZytBody* light = nullptr;
    ZytMover* away = nullptr;
    {
      const allocsweep::Unrefused setUp;
      c = newCell();
      ZytMover* litMover = newMover(c);
      ZytMover* lightMover = newMover(c);
      lit = newBody(litMover, newRegion(box(-1, -1, -1, 1, 1, 1), CapsLightable | CapsVisible));
      light = newBody(lightMover, newRegion(box(-1, -1, -1, 1, 1, 1), CapsLightSource));
      c->update(0.1f);
      bool boxes = true;
      ASSERT_EQ(entriesOf(c, lit, &boxes), 1u);
      ASSERT_EQ(reportsOf(lit, light), 1u);
      away = newMover(cells[4]);
      ASSERT_EQ(lit->setParent(away->record()), ZY_OK);
      ASSERT_EQ(lit->cellRef(), c->record());
    }
    c->purge();
    run.recover();
    EXPECT_TRUE(lit->cellRef().isNull()) << "the body hung elsewhere still thinks itself in the purged cell";
    EXPECT_EQ(lit->getContactCount(), 0u);
    EXPECT_EQ(light->getContactCount(), 0u);
    {
      const allocsweep::Unrefused tearDown;
      away->destroy();
      takePosted();
    }
  });
}

// A portal purged with requests refused (each in turn, once and from then
// on): the body its region had indexed in the next cell leaves that
// cell's index all the same. Each run has a portal pair and a body of its
// own, a row apart.
TEST_F(FiveCells, APurgedPortalTakesItsRegionsBodiesOutWithoutMemory) {
  newScope(target->record(), 1);
  settle();
  float row = 5;
  allocsweep::sweep("portal purged", [&](const allocsweep::Run& run) {
    ZytPortalInstance* out = nullptr;
    ZytPortalInstance* back = nullptr;
    ZytMover* m = nullptr;
    ZytBody* b = nullptr;
    bool boxes = true;
    {
      const allocsweep::Unrefused setUp;
      row += 4;
      std::tie(out, back) = portalPairAt(row);
      m = newMover(cells[0]);
      m->setPositionRelativeTo(ZytOIDRef<>(), v3(7, row, 0));
      b = newBody(m, newRegion(box(-1, -1, -1, 1, 1, 1)));
      world->update(0.1f);
      m->setPositionRelativeTo(ZytOIDRef<>(), v3(9.5f, row, 0));
      world->update(0.1f);
      ASSERT_EQ(entriesOf(cells[1], b, &boxes), 1u) << "the body behind the portal";
    }
    out->purge();
    run.recover();
    EXPECT_EQ(entriesOf(cells[1], b, &boxes), 0u) << "left behind the purged portal";
    {
      const allocsweep::Unrefused tearDown;
      destroyMoversOf({out, back, b});
    }
  });
}

// A portal at x = 10 enters its cell's index again (after a purge) while
// a moving body of the next cell (on an animated mover, or on a mover
// moved once and not yet stepped) lies in its region, with the world's
// updates having requests refused (each in turn, once and from then on);
// then the world updates with memory. The portal's entry copies the body
// into its own cell; a copy that found no memory is made by a later step:
// the body is indexed once in each cell, under its own box; moved away
// with memory, it leaves the portal's cell.
TEST_F(FiveCells, ABodyAPortalRegionCopiesWithoutMemoryIsIndexedByALaterStep) {
  newScope(target->record(), 1);
  settle();
  float row = 5;
  struct Case {
    const char* name;
    bool animated;
  };
  for (const Case& c : {Case{"region copy of an animated body", true}, Case{"region copy of a body moved once", false}}) {
    allocsweep::sweep(c.name, [&](const allocsweep::Run& run) {
      ZytPortalInstance* out = nullptr;
      ZytPortalInstance* back = nullptr;
      ZytMover* m = nullptr;
      ZytBody* b = nullptr;
      bool boxes = true;
      {
        const allocsweep::Unrefused setUp;
        row += 4;
        std::tie(out, back) = portalPairAt(row);
        world->update(0.1f);
        m = newMover(cells[1]);
        m->setPositionRelativeTo(ZytOIDRef<>(), v3(10.3f, row, 0));
        b = newBody(m, newRegion(box(-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f)));
        world->update(0.1f);
        // A first entry spreads nowhere: only the region's copy brings the
        // body into the portal's cell.
        ASSERT_EQ(entriesOf(cells[1], b, &boxes), 1u);
        ASSERT_EQ(entriesOf(cells[0], b, &boxes), 0u);
        out->purge();
        StorablePtr hold;
        ZytMover::load(out->parentRef(), hold)->setPositionRelativeTo(ZytOIDRef<>(), v3(10, row, 0));
        if (c.animated)
          m->setVelocityRelativeTo(ZytOIDRef<>(), v3(0.1f, 0, 0));
        else
          m->setPositionRelativeTo(ZytOIDRef<>(), v3(10.2f, row, 0));
      }
      for (int i = 0; i < 3; ++i) world->update(0.1f);
      run.recover();
      for (int i = 0; i < 3; ++i) world->update(0.1f);
      EXPECT_EQ(entriesOf(cells[1], b, &boxes), 1u);
      EXPECT_EQ(entriesOf(cells[0], b, &boxes), 1u) << "missing from the portal's cell";
      EXPECT_TRUE(boxes) << "an entry under a box the body no longer has";
      {
        const allocsweep::Unrefused moving;
        m->setVelocityRelativeTo(ZytOIDRef<>(), v3(0, 0, 0));
        m->setPositionRelativeTo(ZytOIDRef<>(), v3(14, row, 0));
      }
      for (int i = 0; i < 3; ++i) world->update(0.1f);
      EXPECT_EQ(entriesOf(cells[0], b, &boxes), 0u) << "left in the portal's cell";
      {
        const allocsweep::Unrefused tearDown;
        destroyMoversOf({out, back, b});
      }
    });
  }
}

// Cells meet at one region in a chain: the portal at x = 10 of each cell
// from the body's own cell down leads into the cell below it, on the same
// row (in one case a pair also leads round a loop, from cell 1 to cell 3).
// A moving body of cell 2, 3 or 4 (on an animated mover, or on a mover
// moved once and not yet stepped) enters the region and so the cell behind
// its own cell's portal; each portal of the cells below, down to cell 1,
// entering its cell's index again copies it on. Cell 0's portal then
// enters its cell's index again, with the world's updates having requests
// refused (each in turn, once and from then on), then updates with memory.
// The portal's region copies the body from cell 1 into cell 0; a copy that
// found no memory is made by a later step, however many portals away the
// body's own cell is: the body is indexed once in each cell of the chain,
// under its own box; moved away with memory, it leaves them.
TEST_F(FiveCells, ABodyCopiedFromBehindAnotherPortalWithoutMemoryIsIndexedByALaterStep) {
  newScope(target->record(), 4);
  settle();
  float row = 5;
  struct Case {
    const char* name;
    bool animated;
    int own;    // the body's cell
    bool loop;  // a pair between cell 1 and the cell behind the own cell's portal too
  };
  for (const Case& c : {Case{"copy from behind a portal, animated body", true, 2, false},
                        Case{"copy from behind a portal, body moved once", false, 2, false},
                        Case{"copy from behind two portals, animated body", true, 3, false},
                        Case{"copy from behind two portals, body moved once", false, 3, false},
                        Case{"copy from behind portals round a loop", true, 4, true}}) {
    allocsweep::sweep(c.name, [&](const allocsweep::Run& run) {
      // pairs[k]: the portals between cells k and k + 1 (k < own); the
      // loop's pair last.
      std::pair<ZytPortalInstance*, ZytPortalInstance*> pairs[5] = {};
      const int pairCount = c.loop ? c.own + 1 : c.own;
      ZytMover* m = nullptr;
      ZytBody* b = nullptr;
      bool boxes = true;
      const auto moveOn = [&](float x) {
        if (c.animated)
          m->setVelocityRelativeTo(ZytOIDRef<>(), v3(0.1f, 0, 0));
        else
          m->setPositionRelativeTo(ZytOIDRef<>(), v3(x, row, 0));
      };
      // The portal of cell k into cell k + 1 enters its cell's index again.
      const auto enterAgain = [&](int k) {
        pairs[k].first->purge();
        StorablePtr hold;
        ZytMover::load(pairs[k].first->parentRef(), hold)->setPositionRelativeTo(ZytOIDRef<>(), v3(10, row, 0));
      };
      {
        const allocsweep::Unrefused setUp;
        row += 4;
        for (int k = 0; k < c.own; ++k) pairs[k] = portalPairAt(row, k, k + 1);
        if (c.loop) pairs[c.own] = portalPairAt(row, 1, c.own - 1);
        world->update(0.1f);
        m = newMover(cells[c.own]);
        m->setPositionRelativeTo(ZytOIDRef<>(), v3(13, row, 0));
        b = newBody(m, newRegion(box(-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f)));
        world->update(0.1f);
        m->setPositionRelativeTo(ZytOIDRef<>(), v3(10.3f, row, 0));
        world->update(0.1f);
        // A move within its cell enters the body behind its cell's portal
        // only: the regions' copies bring it further.
        ASSERT_EQ(entriesOf(cells[c.own], b, &boxes), 1u);
        ASSERT_EQ(entriesOf(cells[c.own - 1], b, &boxes), 1u);
        for (int k = c.own - 2; k >= 1; --k) {
          ASSERT_EQ(entriesOf(cells[k], b, &boxes), 0u);
          enterAgain(k);
          moveOn(10.25f);
          world->update(0.1f);
          ASSERT_EQ(entriesOf(cells[k], b, &boxes), 1u) << "cell " << k;
        }
        ASSERT_EQ(entriesOf(cells[0], b, &boxes), 0u);
        enterAgain(0);
        moveOn(10.2f);
      }
      for (int i = 0; i < 3; ++i) world->update(0.1f);
      run.recover();
      for (int i = 0; i < 3; ++i) world->update(0.1f);
      for (int k = c.own; k >= 1; --k) EXPECT_EQ(entriesOf(cells[k], b, &boxes), 1u) << "cell " << k;
      EXPECT_EQ(entriesOf(cells[0], b, &boxes), 1u) << "missing from the portal's cell";
      EXPECT_TRUE(boxes) << "an entry under a box the body no longer has";
      {
        const allocsweep::Unrefused moving;
        m->setVelocityRelativeTo(ZytOIDRef<>(), v3(0, 0, 0));
        m->setPositionRelativeTo(ZytOIDRef<>(), v3(14, row, 0));
      }
      for (int i = 0; i < 3; ++i) world->update(0.1f);
      for (int k = c.own - 1; k >= 1; --k) EXPECT_EQ(entriesOf(cells[k], b, &boxes), 0u) << "left in cell " << k;
      EXPECT_EQ(entriesOf(cells[0], b, &boxes), 0u) << "left in the portal's cell";
      {
        const allocsweep::Unrefused tearDown;
        for (int k = 0; k < pairCount; ++k)
          for (ZytBody* p : {pairs[k].first, pairs[k].second}) {
            StorablePtr hold;
            ZytMover::load(p->parentRef(), hold)->destroy();
          }
        destroyMoversOf({b});
      }
    });
  }
}

// A new portal pair at x = 10 is made while an animated body of the next
// cell lies in its region, and the world's updates (which list the cells'
// movers again) have requests refused (each in turn, once and from then
// on); then the world updates with memory. A mover the listing found no
// memory for takes its bodies with it to the next pass: none steps under
// a matrix its mover has not made, so the portal's first entry lies where
// the portal is and copies the body from its region.
TEST_F(FiveCells, ABodyWhoseMoverWasNotListedStepsWithItsMover) {
  newScope(target->record(), 1);
  settle();
  float row = 5;
  allocsweep::sweep("portal listed without memory", [&](const allocsweep::Run& run) {
    ZytPortalInstance* out = nullptr;
    ZytPortalInstance* back = nullptr;
    ZytMover* m = nullptr;
    ZytBody* b = nullptr;
    bool boxes = true;
    {
      const allocsweep::Unrefused setUp;
      row += 4;
      m = newMover(cells[1]);
      m->setPositionRelativeTo(ZytOIDRef<>(), v3(10.3f, row, 0));
      b = newBody(m, newRegion(box(-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f)));
      world->update(0.1f);
      m->setVelocityRelativeTo(ZytOIDRef<>(), v3(0.1f, 0, 0));
      std::tie(out, back) = portalPairAt(row);
    }
    for (int i = 0; i < 3; ++i) world->update(0.1f);
    run.recover();
    for (int i = 0; i < 3; ++i) world->update(0.1f);
    EXPECT_EQ(entriesOf(cells[0], out, &boxes), 1u);
    EXPECT_TRUE(boxes) << "the portal indexed under a box it does not have";
    EXPECT_EQ(entriesOf(cells[0], b, &boxes), 1u) << "the body in the portal's region not copied";
    {
      const allocsweep::Unrefused tearDown;
      destroyMoversOf({out, back, b});
    }
  });
}

// An animated mover moving at 1 a second, with a body, and the world's
// updates of 0.1 s with requests refused (each in turn, once and from then
// on), then with memory: the mover steps at most once in each update (an
// entry without memory may cost it a step), and exactly once in each
// update with memory, though its cell is listed again after a refusal.
TEST_F(FiveCells, AnAnimatedMoverStepsOncePerUpdateAfterARefusedEntry) {
  newScope(target->record(), 0);
  settle();
  float row = 5;
  allocsweep::sweep("mover steps", [&](const allocsweep::Run& run) {
    ZytMover* m = nullptr;
    {
      const allocsweep::Unrefused setUp;
      row += 4;
      m = newMover(cells[0]);
      m->setPositionRelativeTo(ZytOIDRef<>(), v3(3, row, 0));
      newBody(m, newRegion(box(-1, -1, -1, 1, 1, 1)));
      m->setVelocityRelativeTo(ZytOIDRef<>(), v3(1, 0, 0));
      world->update(0.1f);
    }
    float x = m->getWorldPosition().x;
    for (int i = 0; i < 4; ++i) {
      world->update(0.1f);
      const float now = m->getWorldPosition().x;
      EXPECT_LE(now - x, 0.1f + 1e-4f) << "update " << i;
      x = now;
    }
    run.recover();
    for (int i = 0; i < 3; ++i) {
      world->update(0.1f);
      const float now = m->getWorldPosition().x;
      EXPECT_NEAR(now - x, 0.1f, 1e-4f) << "update with memory " << i;
      x = now;
    }
    {
      // The cell as it was: each run makes the same requests.
      const allocsweep::Unrefused tearDown;
      m->destroy();
      world->update(0.1f);
      takePosted();
    }
  });
}

// A scope message that finds no memory is tried by each update, eight
// times in all; memory back by then, it arrives; after the eighth refused
// try its loss is logged, once, and nothing arrives.
TEST_F(FiveCells, AScopeMessageIsLostOnlyAfterItsEighthTryAndTheLossIsLogged) {
  newScope(target->record(), 0);
  settle();
  struct Case {
    int refusedUpdates;
    std::vector<float> heard;
    size_t lossLines;
  };
  for (const Case& c : {Case{6, {0.0f}, 0}, Case{7, {}, 1}}) {
    SCOPED_TRACE(c.refusedUpdates);
    ZytMover* m = newMover(cells[0]);
    m->setPositionRelativeTo(ZytOIDRef<>(), v3(3, 9, 0));
    ZytBody* body = newBody(m, newRegion(box(-1, -1, -1, 1, 1, 1)));
    world->update(0.1f);
    takePosted();
    TestLogger* errors = captureChannel(Utils::LOG_ERROR);
    u32 owed = 0;
    {
      const allocsweep::Failing refused(1, true);
      body->leaveIndexAndNotify();
      owed = world->owedScopeMessages();
      for (int i = 0; i < c.refusedUpdates; ++i) world->update(0.1f);
    }
    EXPECT_EQ(owed, 1u);
    for (int i = 0; i < 3; ++i) world->update(0.1f);
    std::vector<float> heard;
    for (const Posted& p : takePosted())
      if (p.kind == PACKET_SCOPE && p.first == body->record().record()) heard.push_back(p.value);
    EXPECT_EQ(heard, c.heard);
    EXPECT_EQ(errors->countOf("Scope message lost: out of memory for it 8 times"), c.lossLines);
    EXPECT_EQ(world->owedScopeMessages(), 0u);
  }
}

// Many scope messages lost while memory stays short: the first loss of an
// update is logged, the rest counted and said in one line by the next
// update, so a flood of losses is not a line each. Nineteen bodies leave
// with every request refused: sixteen are owed (three lost at once), and
// the owed ones are lost together by their eighth try.
TEST_F(FiveCells, ScopeMessagesLostInAnUpdateAreLoggedOnceThenCounted) {
  newScope(target->record(), 0);
  settle();
  std::vector<ZytBody*> bodies;
  for (int i = 0; i < 20; ++i) {
    ZytMover* m = newMover(cells[0]);
    m->setPositionRelativeTo(ZytOIDRef<>(), v3(3, 9, 0));
    bodies.push_back(newBody(m, newRegion(box(-1, -1, -1, 1, 1, 1))));
  }
  world->update(0.1f);
  takePosted();
  TestLogger* errors = captureChannel(Utils::LOG_ERROR);
  {
    const allocsweep::Failing refused(1, true);
    for (int i = 0; i < 19; ++i) bodies[i]->leaveIndexAndNotify();
    for (int i = 0; i < 10; ++i) world->update(0.1f);
  }
  EXPECT_EQ(world->owedScopeMessages(), 0u);
  bodies[19]->leaveIndexAndNotify();
  world->update(0.1f);
  unsigned said = 0;
  for (const std::string& line : errors->lines) {
    const size_t more = line.find(" more scope messages lost");
    if (line.find("Scope message lost") != std::string::npos) {
      ++said;
    } else if (more != std::string::npos) {
      size_t digits = more;
      while (digits > 0 && isdigit((unsigned char)line[digits - 1])) --digits;
      said += (unsigned)std::stoul(line.substr(digits, more - digits));
    }
  }
  EXPECT_EQ(errors->countOf("Scope message lost"), 2u);
  EXPECT_EQ(errors->countOf("more scope messages lost: out of memory for them"), 2u);
  EXPECT_EQ(said, 19u);
  bool heard = false;
  for (const Posted& p : takePosted())
    if (p.kind == PACKET_SCOPE && p.first == bodies[19]->record().record()) heard = true;
  EXPECT_TRUE(heard);
}

TEST_F(FiveCells, TheResidencyTickAndTheScopeList) {
  EXPECT_EQ(world->residencyCountdown(), 0.0f);
  world->tickResidency(0.016f);
  EXPECT_NEAR(world->residencyCountdown(), 0.1f, 1e-6);
  Scope* scope = newScope(target->record(), 0);
  EXPECT_EQ(world->scopes().count(), 1u);
  EXPECT_EQ(world->scopes()[0], scope);
  EXPECT_EQ(world->residencyCountdown(), 0.0f) << "a new scope updates at the next tick";
  EXPECT_TRUE(active().empty());
  world->tickResidency(0.016f);
  EXPECT_EQ(active(), (std::set<int>{0}));
  world->tickResidency(0.05f);
  EXPECT_GT(world->residencyCountdown(), 0.0f);
  scopes.clear();
  EXPECT_TRUE(active().empty()) << "removing a scope updates at once";
  EXPECT_NEAR(world->residencyCountdown(), 0.1f, 1e-6);
}

}  // namespace
