// The six inherited properties: their defaults, the cases the walk must
// get right, and random acyclic extends graphs against a brute-force
// depth-first reference.
#include "game/schema/schema_fixture.h"

#include <random>

namespace {

using namespace schematest;
using Zy::ComRef;
using Zy::SchemaEntityDefEd2;
using Zy::SchemaEntityImpl;

// With no parents and nothing set, the getters still answer built-in values while the has... calls
// stay false. So a caller can tell "not set here" from "set to the default". The move mode of 2 is
// the same number as entry 1 of kDefaults below.
TEST_F(SchemaTest, DefaultsWithoutParents) {
  const ComRef<SchemaEntityDefEd2> d = newDefinition("plain");
  EXPECT_FALSE(d->canMove());
  EXPECT_FALSE(d->isPersistent());
  EXPECT_TRUE(d->isTicking());
  EXPECT_EQ(d->tickDelay(), 1.0f);
  EXPECT_EQ(d->tickPriority(), 0);
  EXPECT_EQ(SchemaEntityImpl::from(d.get())->moveMode(), 2u);
  EXPECT_FALSE(d->hasCanMove() || d->hasPersistent() || d->hasTicking() || d->hasTickDelay() || d->hasTickPriority());
  EXPECT_FALSE(d->isAbstract());
  EXPECT_TRUE(d->isConcrete());
}

TEST_F(SchemaTest, TheWalkOrderDecides) {
  // D extends (B, C), B extends E: the order is D, B, E, C.
  const ComRef<SchemaEntityDefEd2> d = newDefinition("d"), b = newDefinition("b"), c = newDefinition("c");
  const ComRef<SchemaEntityDefEd2> e = newDefinition("e");
  b->addParent(e.get());
  d->addParent(b.get());
  d->addParent(c.get());
  c->setTickDelay(3.0f);
  EXPECT_EQ(d->tickDelay(), 3.0f);
  // E is two levels up and C is a direct parent of D, yet E's 2 beats C's 3, because the walk
  // finishes B's branch before it turns to C. A breadth-first walk would still answer 3.
  e->setTickDelay(2.0f);
  EXPECT_EQ(d->tickDelay(), 2.0f);
  // Clearing on the grandparent restores what the other parent says.
  e->clearTickDelay();
  EXPECT_FALSE(e->hasTickDelay());
  EXPECT_EQ(d->tickDelay(), 3.0f);
  c->clearTickDelay();
  EXPECT_EQ(d->tickDelay(), 1.0f);

  // Setting the default value still counts as set.
  c->setTicking(false);
  EXPECT_FALSE(d->isTicking());
  // D's own true equals the default but hides C's false. Once it is cleared, false shows through
  // again.
  d->setTicking(true);
  EXPECT_TRUE(d->isTicking());
  EXPECT_TRUE(d->hasTicking());
  d->clearTicking();
  EXPECT_FALSE(d->isTicking());

  e->setCanMove(true);
  // Clearing a property D never set changes nothing: the true still comes from E, through B.
  d->clearCanMove();
  EXPECT_FALSE(d->hasCanMove());
  EXPECT_TRUE(d->canMove());

  d->setTickPriority(-5);
  EXPECT_EQ(d->tickPriority(), -5);
  SchemaEntityImpl::from(e.get())->setMoveMode(Zy::EntityInstance2::MOVE_WITH_MARKER);
  EXPECT_EQ(SchemaEntityImpl::from(d.get())->moveMode(), Zy::EntityInstance2::MOVE_WITH_MARKER);
}

// The reference: plain records walked depth first, parents in order.
struct Node {
  std::vector<int> parents;
  // Both arrays are indexed by property: 0 canMove, 1 moveMode, 2 persistent, 3 ticking, 4
  // tickDelay, 5 tickPriority. For the delay, value holds an index into the test's delays table,
  // not the delay.
  bool has[6] = {};
  u32 value[6] = {};
};

// Same index order as Node. The delay's entry is not used, since the test looks the delay up with
// find and falls back to 1.0f itself.
const u32 kDefaults[6] = {0, 2, 0, 1, 0, 0};

// Writes *out just when it returns true. The recursion has no guard of its own and ends because
// the graph has no circle; a node reached by two paths is simply searched twice.
bool find(const std::vector<Node>& nodes, int n, int p, u32* out) {
  if (nodes[n].has[p]) {
    *out = nodes[n].value[p];
    return true;
  }
  for (int parent : nodes[n].parents) {
    if (find(nodes, parent, p, out)) return true;
  }
  return false;
}

u32 effective(const std::vector<Node>& nodes, int n, int p) {
  u32 v;
  return find(nodes, n, p, &v) ? v : kDefaults[p];
}

TEST_F(SchemaTest, RandomExtendsGraphsMatchADepthFirstReference) {
  std::mt19937 random(34);
  // The last entry equals the default, so a delay that is set but looks unset also comes up.
  const float delays[] = {0.25f, 0.5f, 2.0f, 1.0f};
  for (int round = 0; round < 40; ++round) {
    const int count = 3 + (int)(random() % 12);
    std::vector<Node> nodes(count);
    std::vector<ComRef<SchemaEntityDefEd2>> defs;
    for (int i = 0; i < count; ++i) defs.push_back(newDefinition(("d" + std::to_string(i)).c_str()));
    // Parents only among earlier definitions, in random order: no circle.
    for (int i = 1; i < count; ++i) {
      const int n = (int)(random() % 4);
      for (int k = 0; k < n; ++k) {
        const int p = (int)(random() % i);
        // The same earlier definition can be drawn twice. The reference takes a parent only when
        // the definition accepted it, which keeps both graphs equal.
        if (defs[i]->addParent(defs[p].get()) == ZY_OK) nodes[i].parents.push_back(p);
      }
    }
    for (int i = 0; i < count; ++i) {
      SchemaEntityImpl* d = SchemaEntityImpl::from(defs[i].get());
      for (int p = 0; p < 6; ++p) {
        if (random() % 3) continue;
        nodes[i].has[p] = true;
        switch (p) {
          case 0: d->setCanMove((nodes[i].value[p] = random() % 2) != 0); break;
          case 1: d->setMoveMode((Zy::EntityInstance2::MoveMode)(nodes[i].value[p] = random() % 3)); break;
          case 2: d->setPersistent((nodes[i].value[p] = random() % 2) != 0); break;
          case 3: d->setTicking((nodes[i].value[p] = random() % 2) != 0); break;
          case 4: d->setTickDelay(delays[nodes[i].value[p] = random() % 4]); break;
          // Priorities run from -100 to 99 and are stored sign-extended: -5 is kept as 0xFFFFFFFB,
          // and the cast to s16 in the comparison gives -5 back.
          default: d->setTickPriority((s16)(nodes[i].value[p] = (u32)(s32)((int)(random() % 200) - 100))); break;
        }
      }
      // Some are cleared again.
      if (nodes[i].has[3] && random() % 4 == 0) {
        d->clearTicking();
        nodes[i].has[3] = false;
      }
    }
    for (int i = 0; i < count; ++i) {
      SchemaEntityImpl* d = SchemaEntityImpl::from(defs[i].get());
      SCOPED_TRACE("round " + std::to_string(round) + " definition " + std::to_string(i));
      EXPECT_EQ(d->canMove(), effective(nodes, i, 0) != 0);
      EXPECT_EQ((u32)d->moveMode(), effective(nodes, i, 1));
      EXPECT_EQ(d->isPersistent(), effective(nodes, i, 2) != 0);
      EXPECT_EQ(d->isTicking(), effective(nodes, i, 3) != 0);
      u32 delay;
      // The delay index is uninitialised until find succeeds, so it may be used only in the true
      // branch.
      EXPECT_EQ(d->tickDelay(), find(nodes, i, 4, &delay) ? delays[delay] : 1.0f);
      EXPECT_EQ(d->tickPriority(), (s16)effective(nodes, i, 5));
    }
  }
}

}  // namespace
