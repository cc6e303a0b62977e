// The target controller: which machine's playback drives each index of the
// target, against a brute-force reading of the rule on random trees.
#include <random>

#include "game/machine/markup.h"
#include "machfixture.h"
#include "support/allocsweep.h"

namespace {

using namespace machtest;

// Checks which machine's playback a target controller hands to each target index. Setting a target
// on the root evaluates the bindings into records; a later setActive makes the controller
// arbitrate among them and call the target. The fake target stores the sids it receives and the
// fixed bindings supply chosen indices, so a test can compare both with expected values. The last
// test flips machines in random trees and compares with a reference that works the rule out from
// the tree itself. This sentinel tells an index that was never assigned from one that was given 0.
const Sid kUntouched = 0xFFFFFFFFu;

// Records what each index was given: the playback's id, 0 for none.
class FakeTarget : public Com::ComObject<AnimationTargetEd, FakeTarget> {
public:
  explicit FakeTarget(u32 n) : given(n, kUntouched) {}
  std::vector<Sid> given;
  ZyResult markupSet(const char*, s32, IndexSetEd** out) override {
    *out = nullptr;
    return ZY_E_INVALIDARG;
  }
  u32 targetCount() override { return (u32)given.size(); }
  ZyResult setPlayback(u32 index, const Playback& playback) override {
    if (index >= given.size()) return ZY_E_INVALIDARG;
    given[index] = playback.sid();
    return ZY_OK;
  }
  void forget() { std::fill(given.begin(), given.end(), kUntouched); }
};

// A binding that selects fixed indices, or fails.
class FixedBinding : public Com::ComObject<IndexNodeEd, FixedBinding> {
public:
  FixedBinding(std::vector<u32> indices, bool fails = false) : indices(std::move(indices)), fails(fails) {}
  std::vector<u32> indices;
  bool fails;
  // Ignores the target and its count, so the set may hold indices past the target's end. The new
  // set's reference passes to the caller.
  ZyResult evaluate(IndexMarkerEd*, u32, IndexSetEd** out) override {
    *out = nullptr;
    if (fails) return ZY_E_FAIL;
    IndexSetImpl* set = IndexSetImpl::create();
    if (!set) return ZY_E_OUTOFMEMORY;
    for (u32 i : indices) set->add(i);
    *out = set;
    return ZY_OK;
  }
};

ComRef<IndexNodeEd> binding(std::vector<u32> indices, bool fails = false) {
  ComRef<IndexNodeEd> b;
  // Adopting takes over the reference the new object starts with, so the returned ComRef is its
  // only owner.
  b.adopt(new FixedBinding(std::move(indices), fails));
  return b;
}

class Controllers : public MachineTest {};

TEST_F(Controllers, TheDeepestActiveMachineDrives) {
  ComRef<MachineImpl> r = machine(), c = machine();
  r->addChild(c.get());
  r->setBinding(binding({0, 1, 2}).get());
  c->setBinding(binding({1}).get());
  FakeTarget target(4);
  ASSERT_EQ(r->setTarget(&target), ZY_OK);
  // Records only: nothing assigned yet.
  EXPECT_EQ(target.given, (std::vector<Sid>(4, kUntouched)));
  r->setActive(1);
  const Sid R = r->playback().sid(), C = c->playback().sid();
  // Index 3 has no record but follows an active one, so it is given 0 instead of being left
  // untouched.
  EXPECT_EQ(target.given, (std::vector<Sid>{R, R, R, 0}));
  c->setActive(1);
  // Both machines have a record for index 1; the child at depth 1 beats the root at depth 0.
  EXPECT_EQ(target.given, (std::vector<Sid>{R, C, R, 0}));
  // The child merges: the root takes the index back.
  c->setActive(0);
  EXPECT_EQ(target.given, (std::vector<Sid>{R, R, R, 0}));
  // The same target again keeps the records, even of a changed binding.
  c->setBinding(binding({3}).get());
  r->setTarget(&target);
  c->setActive(1);
  // Records rebuilt from the changed binding would give {R, R, R, C} here.
  EXPECT_EQ(target.given, (std::vector<Sid>{R, C, R, 0}));
  // The target is a local destroyed before the machines, so the controller has to let go of it
  // first.
  r->setTarget(nullptr);
  EXPECT_EQ(r->controller()->recordCount(), 0u);
}

TEST_F(Controllers, ASubMachineOfAnUnboundParentDrivesNothing) {
  ComRef<MachineImpl> r = machine(), c = machine(), g = machine();
  r->addChild(c.get());
  c->addChild(g.get());
  r->setBinding(binding({0}).get());
  g->setBinding(binding({1}).get());
  FakeTarget target(2);
  r->setTarget(&target);
  // The walk stops at c, which has no binding, so g's index 1 is never recorded and only the
  // root's index 0 remains.
  EXPECT_EQ(r->controller()->recordCount(), 1u);
  c->setBinding(binding({1}, true).get());
  // Setting the same target again would keep the old records; going through null forces the
  // bindings to be evaluated anew, now with c's failing.
  r->setTarget(nullptr);
  r->setTarget(&target);
  EXPECT_EQ(r->controller()->recordCount(), 1u);
  r->setTarget(nullptr);
}

TEST_F(Controllers, RecordsFollowAMachineThatLeavesTheTree) {
  ComRef<MachineImpl> r = machine();
  r->setBinding(binding({0, 1}).get());
  FakeTarget target(2);
  {
    ComRef<MachineImpl> c = machine();
    r->addChild(c.get());
    c->setBinding(binding({1}).get());
    r->setTarget(&target);
    // The child leaves while active: a record of it left behind would win index 1 over the root.
    c->setActive(1);
    ASSERT_EQ(r->controller()->recordCount(), 3u);
    r->removeChild(c.get());
  }
  // The child is gone; arbitration must not reach it.
  EXPECT_EQ(r->controller()->recordCount(), 2u);
  r->setActive(1);
  const Sid R = r->playback().sid();
  EXPECT_EQ(target.given, (std::vector<Sid>{R, R}));
  r->setTarget(nullptr);
}

// Short of memory a new target comes with all its records or is refused,
// the old target and records kept; a child that leaves takes its records
// along either way, and those of the others stay.
TEST_F(Controllers, WithoutMemoryTheRecordsAreWholeOrAsTheyWere) {
  ComRef<MachineImpl> r = machine(), c = machine();
  ASSERT_EQ(r->addChild(c.get()), ZY_OK);
  r->setBinding(binding({0, 1, 2}).get());
  c->setBinding(binding({1}).get());
  FakeTarget first(4), second(3);
  // Ascending index, the deeper machine first.
  const auto expectRecords = [&](std::vector<std::pair<u32, MachineImpl*>> expected) {
    ZytTargetController* controller = r->controller();
    ASSERT_EQ(controller->recordCount(), expected.size());
    for (u32 i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(controller->record(i).index, expected[i].first) << i;
      EXPECT_EQ(controller->record(i).machine, expected[i].second) << i;
    }
  };
  const std::vector<std::pair<u32, MachineImpl*>> whole = {{0, r.get()}, {1, c.get()}, {1, r.get()}, {2, r.get()}};
  const std::vector<std::pair<u32, MachineImpl*>> rootOnly = {{0, r.get()}, {1, r.get()}, {2, r.get()}};
  ASSERT_EQ(r->setTarget(&first), ZY_OK);
  expectRecords(whole);
  allocsweep::sweep("target records", [&](const allocsweep::Run& run) {
    const ZyResult taken = r->setTarget(&second);
    // Ends the refusal of memory, so that the checks and the restoring below can allocate.
    run.recover();
    if (taken == ZY_OK) {
      EXPECT_EQ(r->controller()->target(), &second);
    } else {
      // A refusal is accepted only if this run really had an allocation fail.
      EXPECT_TRUE(run.reached());
      EXPECT_EQ(taken, ZY_E_OUTOFMEMORY);
      EXPECT_EQ(r->controller()->target(), &first);
    }
    expectRecords(whole);
    // Puts the first target back so that the next run starts from the same state.
    ASSERT_EQ(r->setTarget(&first), ZY_OK);
  });
  allocsweep::sweep("records of a leaving child", [&](const allocsweep::Run& run) {
    ASSERT_EQ(r->removeChild(c.get()), ZY_OK);
    run.recover();
    expectRecords(rootOnly);
    ASSERT_EQ(r->addChild(c.get()), ZY_OK);
    // With the first target still set, setting it again would keep the records made without the
    // child; null clears them first.
    ASSERT_EQ(r->setTarget(nullptr), ZY_OK);
    ASSERT_EQ(r->setTarget(&first), ZY_OK);
  });
  r->setTarget(nullptr);
}

// What the rule gives for one target, computed from the tree alone.
struct Reference {
  struct Rec {
    u32 index, depth, order;
    MachineImpl* machine;
  };
  std::vector<Rec> records;

  // Visits the tree parent first. A machine whose binding is missing or fails ends the walk for
  // its whole subtree, not just for itself.
  void collect(MachineImpl* m, u32 depth, u32* order, u32 count, FakeTarget* target) {
    ComRef<IndexNodeEd> b;
    m->binding(b.out());
    const u32 mine = (*order)++;
    if (!b) return;
    ComRef<IndexSetEd> set;
    if (ZY_FAILED(b->evaluate(target, count, set.out()))) return;
    // Indices at or past the target's count are kept too: they count towards recordCount and can
    // keep the walk in expect going.
    for (u32 i = 0; i < set->count(); ++i) records.push_back({set->at(i), depth, mine, m});
    for (u32 i = 0; i < m->childCount(); ++i) collect(m->childImpl(i), depth + 1, order, count, target);
  }

  std::vector<Sid> expect(u32 n) const {
    std::vector<Sid> out(n, kUntouched);
    for (u32 i = 0; i < n; ++i) {
      // The walk ends once no record can stand at or after this index.
      bool goesOn = !records.empty();
      // Index 0 is visited whenever there is a record at all, active or not.
      if (i > 0) {
        bool activeBefore = false, later = false;
        for (const Rec& r : records) {
          if (r.index == i - 1 && r.machine->isActive()) activeBefore = true;
          if (r.index > i - 1) later = true;
        }
        // Example: the only record is at index 1 of four. Inactive, indices 0 and 1 get 0 and the
        // walk stops at 2. Active, index 2 also gets 0 and the walk stops at 3.
        goesOn = activeBefore || later;
      }
      if (!goesOn) break;
      const Rec* best = nullptr;
      for (const Rec& r : records) {
        if (r.index != i || !r.machine->isActive()) continue;
        // Greater depth wins; at equal depth the machine met earlier in the walk does, so order 1
        // beats order 3.
        if (!best || r.depth > best->depth || (r.depth == best->depth && r.order < best->order)) best = &r;
      }
      out[i] = best ? best->machine->playback().sid() : 0;
    }
    return out;
  }
};

TEST_F(Controllers, RandomTreesMatchTheRule) {
  // A fixed seed makes a failing round repeatable.
  std::mt19937 random(33);
  for (int round = 0; round < 150; ++round) {
    const u32 count = random() % 9;
    const u32 size = 1 + random() % 10;
    std::vector<ComRef<MachineImpl>> machines;
    for (u32 i = 0; i < size; ++i) {
      machines.push_back(machine());
      // The parent is picked among earlier machines, so all hang under machine 0 without a cycle.
      if (i > 0) machines[random() % i]->addChild(machines[i].get());
      const u32 kind = random() % 10;
      if (kind == 0) continue;  // no binding
      std::vector<u32> indices;
      // Goes two past the target's count, to cover records that the target has no index for.
      for (u32 k = 0; k < count + 2; ++k)
        if (random() % 3 == 0) indices.push_back(k);
      // Shuffled so that the result can't depend on the order in which a binding adds its indices.
      std::shuffle(indices.begin(), indices.end(), random);
      machines[i]->setBinding(binding(indices, kind == 1).get());
    }
    FakeTarget target(count);
    machines[0]->setTarget(&target);
    Reference reference;
    u32 order = 0;
    reference.collect(machines[0].get(), 0, &order, count, &target);
    ASSERT_EQ(machines[0]->controller()->recordCount(), reference.records.size());
    for (int flip = 0; flip < 8; ++flip) {
      MachineImpl* m = machines[random() % size].get();
      // Without this, values from the previous flip would hide indices that the walk no longer
      // reaches.
      target.forget();
      // The machine may have no records of its own; the flip must still give what the reference
      // expects.
      m->setActive(m->isActive() ? 0 : 1);
      ASSERT_EQ(target.given, reference.expect(count)) << "round " << round << " flip " << flip;
    }
    machines[0]->setTarget(nullptr);
  }
}

}  // namespace
