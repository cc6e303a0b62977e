// Transient entity instances with every allocation failed in turn: one
// made under a mover, given a scope, listed by a mover iterator, and
// destroyed. Each call either does all it says or answers out of memory
// and leaves the manager's lists as they were; nothing is kept once the
// instance is gone.
#include "entity_fixture.h"
#include "game/script/oomwatch.h"
#include "support/allocsweep.h"

namespace {

using namespace Zy;

class EntityOutOfMemory : public EntityTest {
protected:
  void SetUp() override {
    EntityTest::SetUp();
    zone = Zone::create("yard", db);
    mover = Group::create("post", zone.root(), db);
    scope = Group::create("porch", zone.root(), db);
  }
  void TearDown() override {
    zone = Zone();
    mover = Group();
    scope = Group();
    EntityTest::TearDown();
  }

  Zone zone;
  Group mover, scope;
};

struct Outcome {
  ZyResult made = ZY_OK, scoped = ZY_OK, listed = ZY_OK;
  bool named = false, transient = false, inScopeList = false, iteratorHasIt = false;
  u32 moverEntries = 0, scopeEntries = 0, scopeCount = 0;
};

TEST_F(EntityOutOfMemory, MakingScopingAndListingAnInstanceIsWholeOrLeavesTheListsAsTheyWere) {
  oomtest::ErrorChannelWatch watch;
  // The instance made, if any; destroyed by the caller with memory back.
  const auto exercise = [&](Outcome& out) {
    ComRef<EntityInstance> ghost;
    out.made = manager->createTransientInstance("ghost", mover, Object(), db, ghost.out());
    out.named = impl()->hasName("ghost");
    out.moverEntries = impl()->moverEntryCount(mover);
    if (!ghost) return ghost;
    out.transient = impl()->isTransientListed(ghost.get());
    out.scoped = ghost->addScope(0, scope);
    out.scopeEntries = impl()->scopeEntryCount(scope);
    out.scopeCount = ghost->scopeCount();
    ComRef<EntityIterator> it;
    out.listed = manager->createMoverIterator(mover, it.out());
    for (; it && it->isValid(); it->next()) {
      ComRef<EntityInstance> i;
      it->current(i.out());
      out.iteratorHasIt = out.iteratorHasIt || i.get() == ghost.get();
    }
    return ghost;
  };
  const auto destroy = [](ComRef<EntityInstance> ghost) {
    if (ghost) ghost->destroy();
  };
  const auto check = [&](const Outcome& out) {
    if (out.made >= 0) {
      EXPECT_TRUE(out.named && out.transient);
      EXPECT_EQ(out.moverEntries, 1u);
    } else {
      EXPECT_EQ(out.made, ZY_E_OUTOFMEMORY);
      EXPECT_FALSE(out.named) << "a registration half-made";
      EXPECT_EQ(out.moverEntries, 0u) << "a registration half-made";
      return;
    }
    if (out.scoped >= 0) {
      EXPECT_EQ(out.scopeEntries, 1u);
      EXPECT_EQ(out.scopeCount, 1u);
    } else {
      EXPECT_EQ(out.scoped, ZY_E_OUTOFMEMORY);
      EXPECT_EQ(out.scopeEntries, 0u) << "a scope entry half-made";
    }
    if (out.listed >= 0)
      EXPECT_TRUE(out.iteratorHasIt) << "an iterator short of its instance";
    else
      EXPECT_EQ(out.listed, ZY_E_OUTOFMEMORY);
    EXPECT_FALSE(impl()->hasName("ghost"));
    EXPECT_EQ(impl()->moverEntryCount(mover), 0u);
    EXPECT_EQ(impl()->scopeEntryCount(scope), 0u);
  };
  {
    Outcome out;
    destroy(exercise(out));
    ASSERT_EQ(out.made, ZY_OK);
    ASSERT_EQ(out.scoped, ZY_OK);
    ASSERT_EQ(out.listed, ZY_OK);
    check(out);
  }
  allocsweep::sweep("transient entity", [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    Outcome out;
    ComRef<EntityInstance> ghost = exercise(out);
    run.recover();
    destroy(ghost);
    ghost.reset();
    check(out);
    if (!run.reached()) {
      EXPECT_EQ(out.made, ZY_OK);
    }
    EXPECT_EQ(balance.kept(), 0) << "bytes kept once the instance was gone";
  });
}

}  // namespace
