// Cells: bodies near an opening kept in the index behind it, sound
// instances spread on through chained portals, a purge that leaves the
// neighbours' bodies alone, the bodies and bounds of an inactive cell, the
// first update's registration, and movers and bodies taken apart.
#include <algorithm>

#include "support/allocsweep.h"
#include "world_fixture.h"

namespace {

using namespace WorldTest;

const float kQuarter = 1.5707964f;

// A body of the sound-instance kind.
class SoundInstance : public ZytBody {
public:
  SoundInstance(const ZytOIDRefBase& parent, const ZytOIDRefBase& geom) : ZytBody(parent, geom) {}
  u32 typeId() override { return SOUND_INSTANCE_TYPE_ID; }
};

bool indexes(ZytCell* cell, ZytBody* body) {
  for (NBTreeNode* n = cell->index()->tree().firstPostOrder(); n; n = cell->index()->tree().nextPostOrder(n))
    if (n->item.body.get() == body) return true;
  return false;
}

class CellTest : public WorldTestBase {
protected:
  ZytPortalInstance* portalAt(ZytCell* c, float x, float turn) {
    ZytMover* m = newMover(c);
    m->setPositionRelativeTo(ZytOIDRef<>(), v3(x, 0, 0));
    m->setRotationRelativeTo(ZytOIDRef<>(), turnY(turn));
    return newPortalInstance(m, portal);
  }
  void join(ZytPortalInstance* a, ZytPortalInstance* b) {
    a->setDestination(b->record());
    b->setDestination(a->record());
  }
  // Three cells: a joined to b at x = 10, b joined to c just behind.
  void SetUp() override {
    WorldTestBase::SetUp();
    portal = newPortal();
    for (ZytCell*& c : cells) c = newCell();
    join(portalAt(cells[0], 10, -kQuarter), portalAt(cells[1], 10, kQuarter));
    join(portalAt(cells[1], 10.2f, -kQuarter), portalAt(cells[2], 10.2f, kQuarter));
    origin = newMover(cells[0]);
    newScope(origin->record(), 2);
    for (int i = 0; i < 4; ++i) {
      world->tickResidency(1);
      world->update(0);
    }
  }
  ZytPortal* portal = nullptr;
  ZytCell* cells[3] = {};
  ZytMover* origin = nullptr;
};

TEST_F(CellTest, BodiesByAnOpeningAreIndexedBehindItSoundsFurther) {
  ASSERT_TRUE(world->isCellActive(cells[2]->record()));
  ZytRegion* shape = newRegion(box(-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f));
  ZytMover* plainMover = newMover(cells[0]);
  ZytMover* soundMover = newMover(cells[0]);
  for (ZytMover* m : {plainMover, soundMover}) m->setPositionRelativeTo(ZytOIDRef<>(), v3(5, 0, 0));
  ZytBody* plain = newBody(plainMover, shape);
  ZytBody* sound = keep(new SoundInstance(soundMover->record(), shape->record()));
  world->update(0);
  for (ZytBody* b : {plain, sound}) {
    EXPECT_TRUE(indexes(cells[0], b));
    EXPECT_FALSE(indexes(cells[1], b));
  }
  // By the opening: indexed behind it; the sound also behind the next.
  for (ZytMover* m : {plainMover, soundMover}) m->setPositionRelativeTo(ZytOIDRef<>(), v3(9.8f, 0, 0));
  world->update(0);
  EXPECT_TRUE(indexes(cells[0], plain));
  EXPECT_TRUE(indexes(cells[1], plain));
  EXPECT_FALSE(indexes(cells[2], plain));
  EXPECT_TRUE(indexes(cells[1], sound));
  EXPECT_TRUE(indexes(cells[2], sound));
  EXPECT_EQ(plain->cellRef(), cells[0]->record());

  // Purging the cell behind leaves the bodies of the first alone.
  cells[1]->purge();
  EXPECT_FALSE(indexes(cells[1], plain));
  EXPECT_TRUE(indexes(cells[0], plain));
  EXPECT_TRUE(Box3f::isValid(plain->worldBox()));
  EXPECT_EQ(plain->cellRef(), cells[0]->record());
  world->update(0);

  // Away from the opening and back: out of the index behind it and in again.
  for (ZytMover* m : {plainMover, soundMover}) m->setPositionRelativeTo(ZytOIDRef<>(), v3(3, 0, 0));
  world->update(0);
  for (ZytMover* m : {plainMover, soundMover}) m->setPositionRelativeTo(ZytOIDRef<>(), v3(9.8f, 0, 0));
  world->update(0);
  EXPECT_TRUE(indexes(cells[1], plain));
  EXPECT_TRUE(indexes(cells[2], sound));
  for (ZytMover* m : {plainMover, soundMover}) m->setPositionRelativeTo(ZytOIDRef<>(), v3(3, 0, 0));
  world->update(0);
  for (ZytBody* b : {plain, sound}) {
    EXPECT_TRUE(indexes(cells[0], b));
    EXPECT_FALSE(indexes(cells[1], b));
    EXPECT_FALSE(indexes(cells[2], b));
  }
}

TEST_F(CellTest, TheFirstUpdateRegistersTheTreeAndAStillTreeIdles) {
  ZytCell* cell = newCell();
  ZytMover* top = newMover(cell);
  ZytMover* inner = newMover(top->record());
  ZytBody* a = newBody(top, newRegion(box(0, 0, 0, 1, 1, 1)));
  ZytBody* b = newBody(inner, newRegion(box(0, 0, 0, 1, 1, 1)));
  newScope(top->record(), 0);
  world->tickResidency(1);
  world->update(0);
  EXPECT_TRUE(cell->pending()->registered());
  EXPECT_TRUE(indexes(cell, a));
  EXPECT_TRUE(indexes(cell, b));
  // Root, two movers and two bodies were stepped: two world boxes.
  EXPECT_EQ(world->frameCounter(0), 2u);
  world->update(0);
  EXPECT_EQ(world->frameCounter(0), 0u) << "nothing moves, nothing is stepped";
  EXPECT_EQ(cell->pending()->count(0) + cell->pending()->count(1), 0u);
}

TEST_F(CellTest, AnInactiveCellCollectsItsBodiesAndBounds) {
  ZytCell* cell = newCell();
  ZytMover* m = newMover(cell);
  m->setPositionRelativeTo(ZytOIDRef<>(), v3(-3, 2, 1));
  ZytMover* n = newMover(cell);
  n->setPositionRelativeTo(ZytOIDRef<>(), v3(4, -1, 0));
  ZytBody* a = newBody(m, newRegion(box(0, 0, 0, 1, 1, 1)));
  ZytBody* b = newBody(n, newRegion(box(-1, -1, -1, 1, 1, 1)));
  ZytBodyPtrList bodies;
  cell->collectBodies(bodies);
  ASSERT_EQ(bodies.count(), 2u);
  EXPECT_TRUE((bodies[0].get() == a && bodies[1].get() == b) || (bodies[0].get() == b && bodies[1].get() == a));
  EXPECT_EQ(cell->pending()->count(0) + cell->pending()->count(1), 0u);
  Box3f bounds;
  cell->getBounds(bounds);
  EXPECT_EQ(bounds.min.x, -3.0f);
  EXPECT_EQ(bounds.min.y, -2.0f);
  EXPECT_EQ(bounds.min.z, -1.0f);
  EXPECT_EQ(bounds.max.x, 5.0f);
  EXPECT_EQ(bounds.max.y, 3.0f);
  EXPECT_EQ(bounds.max.z, 2.0f);
  ZytCell* empty = newCell();
  empty->getBounds(bounds);
  EXPECT_EQ(bounds.max.x, 0.0f);
}

// Walks over a cell's bodies (five, on a mover and its child) with each
// request refused in turn (once, and from then on): every body, or false;
// never a list cut short answered as whole. Rows: the index's bodies, and
// the static bodies of the mover tree.
TEST_F(CellTest, BodyWalksWithoutMemoryAreWholeOrRefused) {
  ZytCell* cell = newCell();
  ZytMover* m = newMover(cell);
  ZytMover* child = newMover(m->record());
  std::vector<ZytBody*> bodies;
  for (int i = 0; i < 5; ++i) {
    bodies.push_back(newBody(i < 3 ? m : child, newRegion(box(0, 0, 0, 1, 1, 1))));
    ASSERT_EQ(bodies.back()->setAllFlags(CapsStatic | CapsIntersectable), ZY_OK);
  }
  {
    // Indexed first: the walks alone are refused.
    ZytBodyPtrList indexed;
    ASSERT_TRUE(cell->collectBodies(indexed));
    ASSERT_EQ(indexed.count(), 5u);
  }
  auto same = [&](const std::vector<ZytStorableBase*>& got) {
    std::vector<ZytStorableBase*> want(bodies.begin(), bodies.end());
    std::vector<ZytStorableBase*> sorted = got;
    std::sort(want.begin(), want.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted == want;
  };
  allocsweep::sweep("cell bodies", [&](const allocsweep::Run& run) {
    ZytBodyPtrList list;
    const bool whole = cell->collectBodies(list);
    run.recover();
    std::vector<ZytStorableBase*> got;
    for (u32 i = 0; i < list.count(); ++i) got.push_back(list[i].get());
    EXPECT_TRUE(whole ? same(got) : run.reached()) << got.size() << " bodies";
  });
  allocsweep::sweep("static bodies", [&](const allocsweep::Run& run) {
    Utils::Vector<StorablePtr> list;
    const bool whole = m->collectStaticBodies(list);
    run.recover();
    std::vector<ZytStorableBase*> got;
    for (u32 i = 0; i < list.count(); ++i) got.push_back(list[i].get());
    EXPECT_TRUE(whole ? same(got) : run.reached()) << got.size() << " bodies";
  });
}

TEST_F(CellTest, ANewLocalBoxLeavesTheIndexAndComesBack) {
  ZytMover* m = newMover(cells[0]);
  ZytBody* b = newBody(m, newRegion(box(0, 0, 0, 1, 1, 1)));
  world->update(0);
  takePosted();
  b->setLocalBox(box(0, 0, 0, 2, 2, 2), true);
  EXPECT_FALSE(indexes(cells[0], b));
  world->update(0);
  EXPECT_TRUE(indexes(cells[0], b));
  EXPECT_EQ(b->worldBox().max.x, 2.0f);
  // Left and entered within one dispatch: the two messages cancel.
  EXPECT_TRUE(takePosted().empty());
}

TEST_F(CellTest, DestroyingAMoverTakesItsSubtreeAndBodiesApart) {
  ZytMover* top = newMover(cells[0]);
  ZytMover* child = newMover(top->record());
  ZytMover* grandchild = newMover(child->record());
  ZytBody* b = newBody(top, newRegion(box(0, 0, 0, 1, 1, 1)));
  ZytBody* c = newBody(grandchild, newRegion(box(0, 0, 0, 1, 1, 1)));
  world->update(0);
  ASSERT_TRUE(indexes(cells[0], b));
  EXPECT_EQ(top->destroy(), ZY_OK);
  EXPECT_TRUE(top->parentRef().isNull());
  EXPECT_EQ(top->getBodyCount(), 0u);
  EXPECT_TRUE(b->parentRef().isNull());
  EXPECT_TRUE(child->parentRef().isNull());
  EXPECT_TRUE(grandchild->parentRef().isNull());
  EXPECT_TRUE(c->parentRef().isNull());
  EXPECT_FALSE(indexes(cells[0], b));
  StorablePtr rootHold;
  ZytMover* root = ZytMover::load(cells[0]->rootMover(), rootHold);
  for (ZytOIDRef<> k = root->firstChild(); !k.isNull();) {
    EXPECT_NE(k, top->record());
    StorablePtr h;
    k = ZytMover::load(k, h)->nextSibling();
  }
  world->update(0);
}

}  // namespace
