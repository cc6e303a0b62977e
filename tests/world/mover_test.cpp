// Movers: world matrices of random hierarchies against Eigen's composition
// in the row-vector convention (p' = p x M: scale, rotate, translate, then
// the parent's world unless the parent is a cell root), the kind words and
// the scale rule, re-parenting and its refusals, accessors relative to a
// reference mover, invalidation, and the frame step with its motion and
// playback binding.
#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <cmath>
#include <chrono>
#include <random>

#include "support/allocsweep.h"
#include "world_fixture.h"

namespace {

using namespace WorldTest;

typedef Eigen::Matrix<double, 4, 4, Eigen::RowMajor> EMat4;
typedef Eigen::Matrix<double, 3, 3, Eigen::RowMajor> EMat3;
typedef Eigen::Matrix<double, 1, 3> ERow3;

EMat4 localOf(const Vec3f& t, const Quat4f& q, const Vec3f& s) {
  EMat4 scale = EMat4::Identity();
  scale(0, 0) = s.x;
  scale(1, 1) = s.y;
  scale(2, 2) = s.z;
  // A column-vector rotation matrix, transposed for row vectors.
  const Eigen::Quaterniond e(q.w, q.x, q.y, q.z);
  EMat4 rot = EMat4::Identity();
  rot.block<3, 3>(0, 0) = e.normalized().toRotationMatrix().transpose();
  EMat4 trans = EMat4::Identity();
  trans(3, 0) = t.x;
  trans(3, 1) = t.y;
  trans(3, 2) = t.z;
  return scale * rot * trans;
}

::testing::AssertionResult near4(const Matrix4& m, const EMat4& e, double tolerance = 0.001) {
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 4; ++j)
      if (!(std::fabs(m.m[i][j] - e(i, j)) <= tolerance * std::max(1.0, std::fabs(e(i, j)))))
        return ::testing::AssertionFailure() << "[" << i << "][" << j << "] is " << m.m[i][j] << ", expected "
                                             << e(i, j);
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult near3(const Vec3f& v, const ERow3& e, double tolerance = 0.001) {
  const double d[3] = {v.x - e(0), v.y - e(1), v.z - e(2)};
  for (int i = 0; i < 3; ++i)
    if (!(std::fabs(d[i]) <= tolerance * std::max(1.0, std::fabs(e(i)))))
      return ::testing::AssertionFailure() << "(" << v.x << ", " << v.y << ", " << v.z << ") vs (" << e(0) << ", "
                                           << e(1) << ", " << e(2) << ")";
  return ::testing::AssertionSuccess();
}

EMat3 rotationRows(const EMat4& m) { return m.block<3, 3>(0, 0); }
ERow3 row(const Vec3f& v) { return ERow3(v.x, v.y, v.z); }

class MoverTest : public WorldTestBase {
protected:
  // The reference world matrix of a mover from the movers' own fields.
  EMat4 expectedWorld(ZytMover* m) {
    EMat4 local = localOf(m->translation(), m->rotation(), m->hasFlags(ZytMover::MoverScaled) ? m->getScale()
                                                                                                 : Vec3f{1, 1, 1});
    StorablePtr hold;
    ZytMover* p = ZytMover::load(m->parentRef(), hold);
    if (!p || p->isCellRoot() || m->hasFlags(ZytMover::MoverTopLevel)) return local;
    return local * expectedWorld(p);
  }
  void place(ZytMover* m, const Vec3f& t, const Quat4f& q = Quat4f{0, 0, 0, 1}) {
    m->setPositionRelativeTo(ZytOIDRef<>(), t);
    m->setRotationRelativeTo(ZytOIDRef<>(), q);
  }
  // Every walk down the children from the top mover; the movers it must
  // reach get the flags.
  void walkSubtree(ZytCell* cell, ZytMover* top, const std::vector<ZytMover*>& reached) {
    top->setFlagsInSubtree(ZytMover::MoverFrozen, true);
    for (size_t i = 0; i < reached.size(); ++i) EXPECT_TRUE(reached[i]->hasFlags(ZytMover::MoverFrozen)) << i;
    top->setFlagsInSubtree(ZytMover::MoverFrozen, false);
    top->markChildrenDirty();
    top->markSubtreeMoved();
    Utils::Vector<StorablePtr> statics;
    top->collectStaticBodies(statics);
    top->registerTreeWithCell(cell->pending());
    cell->clearPendingLists();
    top->setFlags(ZytMover::MoverCellDirty);
    top->refreshCell();
    top->purge();
  }
};

TEST_F(MoverTest, RandomHierarchiesMatchEigen) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> pos(-10, 10), scale(0.5f, 2.0f);
  std::uniform_int_distribution<int> kind(0, 2);
  ZytCell* cell = newCell();
  std::vector<ZytMover*> movers;
  for (int i = 0; i < 40; ++i) {
    ZytOIDRef<> parent = cell->rootMover();
    if (!movers.empty() && rng() % 4 != 0) {
      parent = movers[rng() % movers.size()]->record();
    }
    ZytMover* m = newMover(parent);
    place(m, draw3(pos, rng), randomRotation(rng));
    switch (kind(rng)) {
      case 1:
        m->setUniformScale(scale(rng));
        break;
      case 2:
        m->setScale(draw3(scale, rng));
        break;
      default:
        break;
    }
    movers.push_back(m);
  }
  auto check = [&](const char* when) {
    for (size_t i = 0; i < movers.size(); ++i) {
      movers[i]->updateIfDirty();
      const Matrix4 w = movers[i]->getWorldMatrix();
      EXPECT_TRUE(near4(w, expectedWorld(movers[i]))) << when << ", mover " << i;
      // Scaled when the mover or one above it (below the root) scales.
      bool scaled = false;
      for (ZytMover* m = movers[i]; m && !m->isCellRoot();) {
        scaled = scaled || m->hasFlags(ZytMover::MoverScaled);
        if (m->hasFlags(ZytMover::MoverTopLevel)) break;
        StorablePtr up;
        m = ZytMover::load(m->parentRef(), up);
      }
      EXPECT_EQ(w.kind, scaled ? 11u : 3u) << when << ", mover " << i;
    }
  };
  check("built");
  // Re-parenting keeps the local transform; refused moves change nothing.
  for (int i = 0; i < 30; ++i) {
    ZytMover* m = movers[rng() % movers.size()];
    ZytMover* p = movers[rng() % movers.size()];
    const ZytOIDRef<> before = m->parentRef();
    const ZyResult r = m->setParent(rng() % 5 == 0 ? cell->rootMover() : p->record(), true, false);
    if (r != ZY_OK) {
      EXPECT_EQ(m->parentRef(), before);
    }
  }
  check("re-parented");
  // The frame step computes the same matrices through the parents' slots.
  newScope(cell->rootMover(), 0);
  world->tickResidency(0.0f);
  ASSERT_TRUE(world->isCellActive(cell->record()));
  movers[0]->getMotion()->velocity = v3(1, 2, 3);
  world->update(0.25f);
  for (size_t i = 0; i < movers.size(); ++i) {
    const Matrix4 w = movers[i]->getWorldMatrix();
    EXPECT_TRUE(near4(w, expectedWorld(movers[i]))) << "stepped, mover " << i;
  }
}

TEST_F(MoverTest, NewMoverDefaultsKindWordsAndTheScaleRule) {
  ZytMover* m = keep(new ZytMover());
  EXPECT_EQ(m->flags(), 0x83u);
  EXPECT_EQ(m->getScale().x, 1.0f);
  EXPECT_EQ(m->rotation().w, 1.0f);
  EXPECT_NE(m->matrixHandle(), 65535u);
  m->updateIfDirty();
  EXPECT_EQ(m->getWorldMatrix().kind, 3u);

  struct Case {
    Vec3f scale;
    bool scaled;
  } cases[] = {
      {v3(1.0005f, 1.0005f, 1.0005f), false}, {v3(1.002f, 1.002f, 1.002f), true}, {v3(2, 2, 2.0005f), true},
      {v3(1, 1, 1.5f), true},                 {v3(1, 1.0009f, 1), false},          {v3(1, 1.0011f, 1), true},
  };
  for (const Case& c : cases) {
    m->setScale(c.scale);
    EXPECT_EQ(m->hasFlags(ZytMover::MoverScaled), c.scaled) << c.scale.x << " " << c.scale.y << " " << c.scale.z;
    m->updateIfDirty();
    EXPECT_EQ(m->getWorldMatrix().kind, c.scaled ? 11u : 3u);
  }
  m->setUniformScale(1.0005f);
  EXPECT_FALSE(m->hasFlags(ZytMover::MoverScaled));
  m->setUniformScale(1.002f);
  EXPECT_TRUE(m->hasFlags(ZytMover::MoverScaled));
}

TEST_F(MoverTest, ReParentingUnderItselfOrADescendantIsRefused) {
  ZytCell* cell = newCell();
  ZytMover* a = newMover(cell);
  ZytMover* b = newMover(a->record());
  ZytMover* c = newMover(b->record());
  for (ZytMover* target : {a, b, c}) {
    EXPECT_EQ(a->setParent(target->record(), true, false), ZY_E_INVALIDARG);
    EXPECT_EQ(a->parentRef(), cell->rootMover());
  }
  EXPECT_EQ(b->setParent(c->record(), false, false), ZY_E_INVALIDARG);
  EXPECT_EQ(b->parentRef(), a->record());
  EXPECT_EQ(a->firstChild(), b->record());
  EXPECT_EQ(b->firstChild(), c->record());
  // The hierarchy is still a tree: every walk up ends.
  EXPECT_EQ(c->getCellRef(), cell->record());
  EXPECT_TRUE(c->isAncestorOf(a->record()));
  EXPECT_FALSE(a->isAncestorOf(c->record()));
  EXPECT_FALSE(a->isAncestorOf(a->record()));
  EXPECT_FALSE(a->isAncestorOf(ZytOIDRef<>()));
  // The current parent again changes nothing.
  b->clearFlags(ZytMover::MoverLocalDirty);
  EXPECT_EQ(b->setParent(a->record(), true, false), ZY_OK);
  EXPECT_FALSE(b->hasFlags(ZytMover::MoverLocalDirty));
}

// setParent refuses a cycle, but a volume's stored parent may close the
// chain on itself: every climb up it still ends, and finds no cell.
TEST_F(MoverTest, AStoredParentCycleEndsEveryClimb) {
  ZytCell* cell = newCell();
  ZytMover* a = newMover(cell);
  ZytMover* b = newMover(a->record());
  ZytMover* c = newMover(b->record());
  ZytMover* below = newMover(c->record());
  // As a restored field would have it: b's parent is its own child.
  ZytOIDRef<>& parentOfB = const_cast<ZytOIDRef<>&>(b->parentRef());
  parentOfB = c->record();
  for (ZytMover* m : {b, c, below}) {
    m->setFlags(ZytMover::MoverLocalDirty);
    m->updateIfDirty();
    EXPECT_FALSE(m->hasFlags(ZytMover::MoverLocalDirty));
    EXPECT_TRUE(m->currentCell().isNull());
    EXPECT_TRUE(m->getCellRef().isNull());
  }
  // A chain deeper than the point where the climb checks for a cycle, but
  // a tree: its top's change still reaches the bottom, and so does its cell.
  parentOfB = a->record();
  ZytMover* bottom = c;
  for (int i = 0; i < 100; ++i) bottom = newMover(bottom->record());
  place(a, v3(5, 6, 7));
  bottom->updateIfDirty();
  EXPECT_TRUE(near4(bottom->getWorldMatrix(), expectedWorld(bottom)));
  EXPECT_EQ(bottom->currentCell(), cell->record());
}

// The climbs that answer about the whole chain of parents (is a mover
// above, is the chain scaled) go once round a stored cycle, whose every
// mover they then have seen, and give the answers they gave after a
// million steps, at once; also where the cycle begins past the point where
// they check for it.
TEST_F(MoverTest, ClimbsGoOnceRoundAStoredParentCycle) {
  ZytCell* cell = newCell();
  ZytMover* a = newMover(cell);
  ZytMover* b = newMover(a->record());
  ZytMover* c = newMover(b->record());
  ZytMover* bottom = c;
  std::vector<ZytMover*> chain;
  for (int i = 0; i < 100; ++i) chain.push_back(bottom = newMover(bottom->record()));
  // b's parent is its own child c.
  const_cast<ZytOIDRef<>&>(b->parentRef()) = c->record();
  const ZytMover* dummy = newMover(cell);
  struct Case {
    ZytMover* from;
    const ZytMover* above;
    bool answer;
  } cases[] = {{c, b, true}, {c, c, true}, {b, b, true}, {c, a, false}, {bottom, chain[0], true},
               {bottom, c, true}, {bottom, b, true}, {bottom, a, false}, {bottom, dummy, false}};
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < 100; ++round) {
    for (const Case& k : cases) EXPECT_EQ(k.from->isAncestorOf(k.above->record()), k.answer) << round;
    EXPECT_FALSE(bottom->isChainScaled());
    EXPECT_EQ(bottom->getWorldMatrix().kind, 3u);
  }
  // Before, a million steps each: seconds, not milliseconds.
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took.count(), 2000.0);
  b->setUniformScale(2);
  EXPECT_TRUE(bottom->isChainScaled());
  EXPECT_TRUE(c->isChainScaled());
}

// Restored child and sibling references may close a cycle that setParent
// would refuse: every walk down the children and along the siblings ends.
TEST_F(MoverTest, StoredChildAndSiblingCyclesEndEveryWalk) {
  ZytCell* cell = newCell();
  ZytMover* a = newMover(cell);
  ZytMover* x = newMover(a->record());
  ZytMover* b = newMover(a->record());
  ZytMover* c = newMover(a->record());
  newBody(b, newRegion(box(0, 0, 0, 1, 1, 1)));
  // a's children, as setParent links them: c, b, x.
  ASSERT_EQ(a->firstChild(), c->record());
  ASSERT_EQ(c->nextSibling(), b->record());
  ASSERT_EQ(b->nextSibling(), x->record());
  ZytOIDRef<>& nextOfB = const_cast<ZytOIDRef<>&>(b->nextSibling());
  ZytOIDRef<>& firstOfB = const_cast<ZytOIDRef<>&>(b->firstChild());
  const auto walkAll = [&] { walkSubtree(cell, a, {b, c}); };
  const struct {
    const char* name;
    ZytOIDRef<>& link;
    ZytOIDRef<> to;
  } cycles[] = {
      {"b's next sibling is c, before it", nextOfB, c->record()},
      {"b's first child is a, above it", firstOfB, a->record()},
      {"b's first child is b", firstOfB, b->record()},
  };
  for (const auto& cycle : cycles) {
    SCOPED_TRACE(cycle.name);
    const ZytOIDRef<> kept = cycle.link;
    cycle.link = cycle.to;
    walkAll();
    cycle.link = kept;
  }
  // Along a sibling cycle that leaves it out, x is still detached.
  nextOfB = c->record();
  ASSERT_EQ(x->setParent(ZytOIDRef<>(), false, false), ZY_OK);
  EXPECT_TRUE(x->parentRef().isNull());
  nextOfB = ZytOIDRef<>();

  // Trees longer and deeper than the point where the walks check for a
  // cycle: every mover still gets the flags.
  ZytMover* bottom = c;
  for (int i = 0; i < 100; ++i) bottom = newMover(bottom->record());
  ZytMover* last = nullptr;
  for (int i = 0; i < 100; ++i) last = newMover(b->record());
  a->setFlagsInSubtree(ZytMover::MoverFrozen, true);
  EXPECT_TRUE(bottom->hasFlags(ZytMover::MoverFrozen));
  EXPECT_TRUE(last->hasFlags(ZytMover::MoverFrozen));
}

// Restored child references may lead two movers' rows into one row, as
// setParent never would: a walk takes each mover once, from the row of its
// own stored parent, instead of once for every path down to it.
TEST_F(MoverTest, RowsThatShareChildrenAreWalkedOnce) {
  ZytCell* cell = newCell();
  ZytMover* a = newMover(cell);
  const auto walkAll = [&](const std::vector<ZytMover*>& reached) { walkSubtree(cell, a, reached); };
  // Levels of two, each row's second mover leading into the next level's
  // row too (no cycle): 2^40 paths down to the bottom.
  std::vector<ZytMover*> levels;
  ZytMover* u = a;
  ZytMover* v = nullptr;
  for (int i = 0; i < 40; ++i) {
    ZytMover* nextU = newMover(u->record());
    ZytMover* nextV = newMover(u->record());
    ASSERT_EQ(u->firstChild(), nextV->record());
    if (v) const_cast<ZytOIDRef<>&>(v->firstChild()) = nextV->record();
    levels.push_back(nextU);
    levels.push_back(nextV);
    u = nextU;
    v = nextV;
  }
  walkAll(levels);
  // The row under a, q then p: p's first child is q, and q's is q.
  ZytMover* p = newMover(cell);
  ZytMover* q = newMover(cell);
  ASSERT_EQ(p->setParent(ZytOIDRef<>(a->record()), false, false), ZY_OK);
  ASSERT_EQ(q->setParent(ZytOIDRef<>(a->record()), false, false), ZY_OK);
  const_cast<ZytOIDRef<>&>(p->firstChild()) = q->record();
  const_cast<ZytOIDRef<>&>(q->firstChild()) = q->record();
  levels.push_back(p);
  levels.push_back(q);
  walkAll(levels);
}

TEST_F(MoverTest, TopLevelFollowsTheParent) {
  ZytCell* cell = newCell();
  ZytMover* parent = newMover(cell);
  ZytMover* m = newMover(cell);
  place(parent, v3(10, 0, 0), axisAngle(v3(0, 0, 1), 0.5f));
  place(m, v3(1, 2, 3));
  EXPECT_TRUE(m->hasFlags(ZytMover::MoverTopLevel));
  ASSERT_EQ(m->setParent(parent->record(), true, false), ZY_OK);
  EXPECT_FALSE(m->hasFlags(ZytMover::MoverTopLevel));
  m->updateIfDirty();
  EXPECT_TRUE(near4(m->getWorldMatrix(), localOf(m->translation(), m->rotation(), v3(1, 1, 1)) *
                                             localOf(parent->translation(), parent->rotation(), v3(1, 1, 1))));
  ASSERT_EQ(m->setParent(cell->rootMover(), true, false), ZY_OK);
  EXPECT_TRUE(m->hasFlags(ZytMover::MoverTopLevel));
  m->updateIfDirty();
  EXPECT_TRUE(near4(m->getWorldMatrix(), localOf(m->translation(), m->rotation(), v3(1, 1, 1))));
}

TEST_F(MoverTest, BodiesAttachOnceAndTheLastDetachDropsTheList) {
  ZytCell* cell = newCell();
  ZytMover* top = newMover(cell);
  ZytMover* inner = newMover(top->record());
  EXPECT_EQ(inner->getBodyCount(), 0u);
  EXPECT_TRUE(inner->getBody(0).isNull());
  ZytRegion* r = newRegion(box(0, 0, 0, 1, 1, 1));
  ZytBody* b = newBody(inner, r);
  EXPECT_EQ(inner->getBodyCount(), 1u);
  EXPECT_FALSE(inner->addBody(b->record()));
  EXPECT_EQ(inner->getBodyCount(), 1u);
  inner->cacheCellRef(cell->record());
  EXPECT_EQ(inner->cachedCell(), cell->record());
  EXPECT_TRUE(inner->removeBody(b->record()));
  EXPECT_EQ(inner->bodyList(), nullptr);
  // Neither a cell root nor top-level: the cached cell goes with the list.
  EXPECT_TRUE(inner->cachedCell().isNull());
  EXPECT_FALSE(inner->removeBody(b->record()));
  // Room for a first body refused (each request in turn): no list is left.
  allocsweep::sweep("first body's room", [&](const allocsweep::Run& run) {
    ZytMover* bare = nullptr;
    {
      const allocsweep::Unrefused setUp;
      bare = newMover(top->record());
    }
    const bool room = bare->reserveBody();
    run.recover();
    if (!room) {
      EXPECT_TRUE(run.reached());
      EXPECT_EQ(bare->bodyList(), nullptr) << "an empty body list kept";
    }
  });
}

TEST_F(MoverTest, RelativeAccessorsFollowTheirFormulas) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> pos(-5, 5);
  ZytCell* cell = newCell();
  ZytMover* p = newMover(cell);
  ZytMover* m = newMover(p->record());
  ZytMover* ref = newMover(cell);
  ZytMover* refChild = newMover(ref->record());
  place(p, draw3(pos, rng), randomRotation(rng));
  place(m, draw3(pos, rng), randomRotation(rng));
  place(ref, draw3(pos, rng), randomRotation(rng));
  place(refChild, draw3(pos, rng), randomRotation(rng));
  const ZytOIDRef<> root = cell->rootMover();

  for (ZytMover* r : {ref, refChild}) {
    m->updateIfDirty();
    r->updateIfDirty();
    const EMat4 W = expectedWorld(m), R = expectedWorld(r), P = expectedWorld(p);
    // Positions: relative to the root is the world position.
    EXPECT_TRUE(near3(m->getPositionRelativeTo(root), W.block<1, 3>(3, 0)));
    EXPECT_EQ(m->getPositionRelativeTo(ZytOIDRef<>()).x, m->translation().x);
    EXPECT_EQ(m->getPositionRelativeTo(p->record()).y, m->translation().y);
    Eigen::Matrix<double, 1, 4> w4(W(3, 0), W(3, 1), W(3, 2), 1);
    EXPECT_TRUE(near3(m->getPositionRelativeTo(r->record()), (w4 * R.inverse()).head<3>()));
    // Setting a position relative to the reference and reading it back.
    const Vec3f target = draw3(pos, rng);
    m->setPositionRelativeTo(r->record(), target);
    Eigen::Matrix<double, 1, 4> t4(target.x, target.y, target.z, 1);
    EXPECT_TRUE(near3(m->translation(), (t4 * R * P.inverse()).head<3>()));
    EXPECT_TRUE(near3(m->getPositionRelativeTo(r->record()), row(target)));
    // Rotations round-trip too.
    const Quat4f q = randomRotation(rng);
    m->setRotationRelativeTo(r->record(), q);
    const Quat4f back = m->getRotationRelativeTo(r->record());
    EXPECT_NEAR(std::fabs(back.x * q.x + back.y * q.y + back.z * q.z + back.w * q.w), 1.0, 1e-3);
    // The world rotation is the rotation q in the reference's frame.
    m->updateIfDirty();
    const EMat3 expected = rotationRows(localOf(v3(0, 0, 0), q, v3(1, 1, 1))) * rotationRows(R);
    const Matrix4 w = m->getWorldMatrix();
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(w.m[i][j], expected(i, j), 1e-3);
  }
}

TEST_F(MoverTest, VelocitiesApplyThisRotationsInverseFirstAndTheReferencesSecond) {
  ZytCell* cell = newCell();
  ZytMover* m = newMover(cell);
  ZytMover* ref = newMover(cell);
  EXPECT_EQ(m->getVelocityRelativeTo(ZytOIDRef<>()).x, 0.0f);
  EXPECT_EQ(m->motion(), nullptr);
  EXPECT_EQ(m->getSpinRate(), 0.0f);
  const Vec3f v = v3(1, 2, 3);
  struct Case {
    const char* name;
    Vec3f axisThis, axisRef;
    bool roundTrips;
  } cases[] = {{"common axis", v3(0, 0, 1), v3(0, 0, 1), true}, {"different axes", v3(0, 0, 1), v3(1, 0, 0), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    place(m, v3(1, 0, 0), axisAngle(c.axisThis, 0.7f));
    place(ref, v3(0, 3, 0), axisAngle(c.axisRef, 1.1f));
    m->setVelocityRelativeTo(ref->record(), v);
    ASSERT_NE(m->motion(), nullptr);
    m->updateIfDirty();
    ref->updateIfDirty();
    const EMat3 Rt = rotationRows(expectedWorld(m)), Rr = rotationRows(expectedWorld(ref));
    const ERow3 stored = row(v) * Rt.inverse() * Rr;
    EXPECT_TRUE(near3(m->motion()->velocity, stored));
    const ERow3 read = stored * Rt * Rr.inverse();
    EXPECT_TRUE(near3(m->getVelocityRelativeTo(ref->record()), read));
    EXPECT_EQ((read - row(v)).norm() < 1e-3, c.roundTrips);
  }
  // World values through the root, for a mover below another: its own
  // world rotation only. (For a top-level mover the root is its parent,
  // which means local values.)
  ZytMover* deep = newMover(ref->record());
  place(deep, v3(0, 0, 1), axisAngle(v3(0, 1, 0), 0.4f));
  deep->setSpinAxisRelativeTo(cell->rootMover(), v);
  deep->updateIfDirty();
  const EMat3 Rd = rotationRows(expectedWorld(deep));
  EXPECT_TRUE(near3(deep->motion()->spinAxis, row(v) * Rd.inverse()));
  EXPECT_TRUE(near3(deep->getSpinAxisRelativeTo(cell->rootMover()), row(v)));
  EXPECT_TRUE(near3(m->getVelocityRelativeTo(cell->rootMover()), row(m->motion()->velocity)));
  // The motion record made the mover animated for good.
  EXPECT_TRUE(m->hasFlags(ZytMover::MoverAnimated));
  ZytMover* fresh = newMover(cell);
  fresh->setVelocityRelativeTo(ZytOIDRef<>(), v);
  EXPECT_EQ(fresh->motion()->spinAxis.z, 1.0f);
  EXPECT_TRUE(fresh->hasFlags(ZytMover::MoverAnimated));
  fresh->setSpinRate(2.5f);
  EXPECT_EQ(fresh->getSpinRate(), 2.5f);
}

TEST_F(MoverTest, InvalidationNeedsAnActiveRegisteredCell) {
  ZytCell* cell = newCell();
  ZytMover* m = newMover(cell);
  ZytMover* child = newMover(m->record());
  for (ZytMover* x : {m, child}) x->clearFlags(ZytMover::MoverUpdateOnce | ZytMover::MoverAnimated);
  const u16 before = child->flags();
  child->invalidate(false, false);
  EXPECT_EQ(child->flags(), before);
  newScope(cell->rootMover(), 0);
  world->tickResidency(0);
  child->invalidate(false, false);
  EXPECT_EQ(child->flags(), before) << "the tree is not registered yet";
  world->update(0);
  for (ZytMover* x : {m, child}) x->clearFlags(ZytMover::MoverUpdateOnce);
  child->invalidate(false, false);
  // The climb stops at the top-level mover: its subtree is queued once.
  EXPECT_TRUE(m->hasFlags(ZytMover::MoverUpdateOnce));
  EXPECT_TRUE(child->hasFlags(ZytMover::MoverUpdateOnce));
  const ZytCellPendingLists* lists = cell->pending();
  const u32 next = 1 - lists->current();
  ASSERT_GE(lists->count(next), 2u);
  EXPECT_EQ(lists->head(next)->object.get(), m);
}

// The climb to the subtree to queue, on a stored parent cycle in an active
// cell: a mover with a body knows its cell, but the chain above has no top.
TEST_F(MoverTest, InvalidationOnAStoredParentCycleEnds) {
  ZytCell* cell = newCell();
  ZytMover* a = newMover(cell);
  ZytMover* b = newMover(a->record());
  ZytMover* c = newMover(b->record());
  newBody(b, newRegion(box(0, 0, 0, 1, 1, 1)));
  ASSERT_EQ(b->currentCell(), cell->record());
  newScope(cell->rootMover(), 0);
  world->tickResidency(0);
  world->update(0);
  ZytOIDRef<>& parentOfB = const_cast<ZytOIDRef<>&>(b->parentRef());
  parentOfB = c->record();
  for (ZytMover* x : {a, b, c}) x->clearFlags(ZytMover::MoverUpdateOnce | ZytMover::MoverAnimated);
  const ZytCellPendingLists* lists = cell->pending();
  const u32 next = 1 - lists->current();
  const u32 queued = lists->count(next);
  b->invalidate(false, false);
  EXPECT_FALSE(b->hasFlags(ZytMover::MoverUpdateOnce));
  EXPECT_EQ(lists->count(next), queued);
  parentOfB = a->record();
  b->invalidate(false, false);
  EXPECT_TRUE(b->hasFlags(ZytMover::MoverUpdateOnce)) << "once a tree again, the climb queues a's subtree";
}

class StoredPlayback : public ZytStorable<StoredPlayback>, public WorldFake::Playback {};

TEST_F(MoverTest, StepIntegratesMotionAndPullsAnimation) {
  ZytCell* cell = newCell();
  ZytMover* m = newMover(cell);
  ZytMover* frozen = newMover(cell);
  newScope(cell->rootMover(), 0);
  world->tickResidency(0);
  m->getMotion()->velocity = v3(1, 0, 0);
  frozen->getMotion()->velocity = v3(1, 0, 0);
  frozen->setFlags(ZytMover::MoverFrozen);
  for (int i = 0; i < 4; ++i) world->update(0.5f);
  EXPECT_FLOAT_EQ(m->translation().x, 2.0f);
  EXPECT_FLOAT_EQ(m->getWorldPosition().x, 2.0f);
  EXPECT_EQ(frozen->translation().x, 0.0f);

  // A bound playback drives the transform; a zero rotation sample keeps
  // the rotation that was there.
  WorldFake::Track moves, turns, grows;
  moves.keys = {{0, {0, 0, 0, 1}}, {1, {4, 0, 0, 1}}};
  const Quat4f half = axisAngle(v3(0, 1, 0), 1.0f);
  turns.keys = {{0, {half.x * 2, half.y * 2, half.z * 2, half.w * 2}}, {1, {0, 0, 0, 0}}, {2, {0, 0, 0, 0}}};
  grows.keys = {{0, {1, 1, 1, 1}}, {1, {3, 3, 3, 1}}};
  StoredPlayback* playback = keep(new StoredPlayback());
  playback->tracks = {{6, &moves}, {7, &turns}, {8, &grows}};
  EXPECT_EQ(m->bindPlayback(playback->record(), 6), ZY_OK);
  EXPECT_EQ(playback->targets.size(), 3u);
  EXPECT_EQ(m->getPlaybackTarget(), 6u);
  EXPECT_EQ(m->getPlayback(), playback->record());
  EXPECT_EQ(m->bindPlayback(playback->record(), 6), ZY_OK);
  EXPECT_EQ(playback->targets[6].second, 1u) << "binding the same playback again acquires nothing";

  playback->update(0.5f);
  m->getMotion()->velocity = v3(0, 0, 0);
  world->update(0.0f);
  EXPECT_FLOAT_EQ(m->translation().x, 2.0f);
  EXPECT_NEAR(m->rotation().y, half.y, 1e-5);  // normalised back to unit length
  EXPECT_NEAR(m->rotation().w, half.w, 1e-5);
  EXPECT_FLOAT_EQ(m->getScale().x, 2.0f);
  EXPECT_TRUE(m->hasFlags(ZytMover::MoverScaled));
  playback->update(1.0f);
  world->update(0.0f);
  EXPECT_NEAR(m->rotation().y, half.y, 1e-5);
  EXPECT_TRUE(std::isfinite(m->getWorldMatrix().m[0][0]));

  EXPECT_EQ(m->bindPlayback(ZytOIDRef<>(), 0), ZY_OK);
  EXPECT_TRUE(m->getPlayback().isNull());
  EXPECT_EQ(m->getPlaybackTarget(), 6u);
  EXPECT_TRUE(playback->targets.empty());
}

TEST_F(MoverTest, SmallMovesAddUpAndTheSmoothedVelocityDecays) {
  ZytCell* cell = newCell();
  ZytMover* m = newMover(cell);
  ZytRegion* r = newRegion(box(-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f));
  newBody(m, r);
  newScope(cell->rootMover(), 0);
  world->tickResidency(0);
  m->getMotion();
  world->update(0.1f);  // records the reference point
  const float start = m->lastPosition().x;
  m->getMotion()->velocity = v3(0.04f, 0, 0);
  world->update(0.1f);  // 0.004
  world->update(0.1f);  // 0.008
  EXPECT_EQ(m->lastPosition().x, start);
  world->update(0.1f);  // 0.012: past 0.01, recorded
  EXPECT_NEAR(m->lastPosition().x, start + 0.012f, 1e-6);
  const float before = m->bodyList()->smoothedVelocity.x;
  EXPECT_GT(before, 0.0f);
  m->getMotion()->velocity = v3(0, 0, 0);
  world->update(0.0f);
  EXPECT_FLOAT_EQ(m->bodyList()->smoothedVelocity.x, before * 7 / 8);
}

}  // namespace
