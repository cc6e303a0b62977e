// Wedges and the wedge allocator: the worked cases, bit-exact grid
// snapping against a double-precision model of the single-precision steps,
// refusals that change nothing, a randomized model of every operation, and
// an allocator stored inside an object and used again after reopening.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <vector>

#include "kernel/store/classdecl.h"
#include "kernel/store/metaobj.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "support/allocsweep.h"
#include "support/classfiles.h"
#include "support/logcapture.h"
#include "support/soundfiles.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/sysstartup.h"
#include "world/valloc.h"
#include "support/scratchdir.h"

// An object that keeps an allocator, as a mesh does.
class WeldHolder : public ZytStorable<WeldHolder> {
public:
  WeldHolder() {}
  // The id goes to the pools as well as to the base, so the embedded allocator is constructed from
  // the same id as the object around it.
  explicit WeldHolder(const OID* id) : ZytStorable<WeldHolder>(id), pools(id) {}
  ZytWedgeAllocator pools;
};
// The pools are the one field declared for the store. WedgeStore looks this declaration up by the
// string "WeldHolder", so the class name here and that string have to stay the same.
ZY_DECLARE_STORED(WeldHolder, "LZytStorable<LWeldHolder;>;", ZY_FIELD("LZytWedgeAllocator;", pools))

namespace {

// Gives the float's bit pattern, so comparisons built on it tell 0.0 from -0.0 and accept no
// rounding difference. The copy through memcpy avoids reading a float through a pointer of another
// type.
u32 bitsOf(float f) {
  u32 b;
  memcpy(&b, &f, sizeof b);
  return b;
}

// The snapping steps, each single-precision operation done exactly in
// double and rounded to float once.
float snapModel(float c) {
  float s = c;
  // Four separate roundings, which need not equal one multiplication by 10000. A float's 24-bit
  // significand times ten fits a double exactly, so the cast back is the one place where each step
  // rounds.
  for (int i = 0; i < 4; ++i) s = (float)((double)s * 10.0);
  // floor(c + 0.5) in float: the sum rounds first.
  float r = (float)std::floor((double)(float)((double)s + 0.5));
  // Adding and then subtracting 786432 leaves a whole r alone while the sum stays below 2^24.
  // Above that, from coordinates of about 1599.08 on, neighbouring floats are 2 or more apart and
  // r can move. The two lines must not be folded into nothing.
  r = (float)((double)r + 786432.0);
  r = (float)((double)r - 786432.0);
  // Multiplies by the float nearest to 1/10000 instead of dividing by 10000, which can differ in
  // the last bit. For 1.00004 the steps give about 10000.4, then 10000, then 1.0.
  return (float)((double)r * (double)(float)(1.0 / 10000.0));
}

TEST(WedgeSnap, SnappingIsBitExact) {
  std::vector<float> values = {0.0f,      1.00004f,  -1.00004f, 0.00005f, -0.00005f, 0.00015f, 2.0009f,
                               1234.5678f, -987.6543f, 3355.443f, 3355.4431f, -3355.443f, 6710.8862f, 0.49995f};
  // A fixed seed, so that a failing value comes up again on the next run.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> wide(-20000.0f, 20000.0f), narrow(-2.0f, 2.0f);
  for (int i = 0; i < 20000; ++i) values.push_back(i % 2 ? wide(rng) : narrow(rng));
  // Around 2^25 / 10000, where adding 786432 crosses into a coarser grid.
  for (float f = 3355.0f; f < 3356.0f; f = std::nextafter(f, 4000.0f)) values.push_back(f);
  for (float c : values) ASSERT_EQ(bitsOf(ZytWedgeAllocator::snap(c)), bitsOf(snapModel(c))) << c;
  EXPECT_EQ(ZytWedgeAllocator::snap(1.00004f), 1.0f);
}

// Captures the error channel before each test, so a test can check that a refusal was logged as
// well as returned.
class WedgeTest : public ::testing::Test {
protected:
  void SetUp() override { errors = captureChannel(Utils::LOG_ERROR); }
  TestLogger* errors = nullptr;
};

TEST_F(WedgeTest, WorkedCases) {
  ZytWedgeAllocator a;
  // A new pool already holds its reserved slot 0, hence the count of 1. A free list head of 0
  // means an empty list, which is unambiguous because slot 0 never goes on one.
  EXPECT_EQ(a.positionCount(), 1u);
  EXPECT_EQ(a.wedgeCount(), 1u);
  EXPECT_EQ(a.freePositionHead(), 0u);
  EXPECT_EQ(a.freeWedgeHead(), 0u);
  EXPECT_EQ(a.wedge(0).colour, 0xFFFFFFFFu);
  // The origin welds to the reserved slot. Welding hands out the index without taking a reference,
  // so the count stays at 1.
  EXPECT_EQ(a.addPosition(Vec3f{0, 0, 0}), 0u);
  EXPECT_EQ(a.positionRefs(0), 1u);
  EXPECT_EQ(a.positionCount(), 1u);

  const u32 one = a.addPosition(Vec3f{1.00004f, 0, 0});
  EXPECT_EQ(one, 1u);
  EXPECT_EQ(a.position(one).x, 1.0f);
  EXPECT_EQ(a.addPosition(Vec3f{1.0f, 0, 0}), one);
  const u32 two = a.addPosition(Vec3f{2.0f, 0, 0});
  // The weld distance lies between these two cases: 0.0009 away from 2.0 gives the same slot,
  // 0.0011 away gives a slot of its own.
  EXPECT_EQ(a.addPosition(Vec3f{2.0009f, 0, 0}), two);
  EXPECT_EQ(a.addPosition(Vec3f{2.0011f, 0, 0}), 3u);

  const u32 w = a.allocWedge(ZytWedge((u16)one, Vec3f{0, 0, 1}, 0x11223344u, 0.5f, 0.25f));
  EXPECT_EQ(w, 1u);
  // Colour is no part of the welding key. The second wedge gets the first one's slot, and the
  // colour stored first stays.
  EXPECT_EQ(a.allocWedge(ZytWedge((u16)one, Vec3f{0, 0, 1}, 0x55667788u, 0.5f, 0.25f)), w);
  EXPECT_EQ(a.wedge(w).colour, 0x11223344u);
  EXPECT_NE(a.allocWedge(ZytWedge((u16)two, Vec3f{0, 0, 1}, 0x11223344u, 0.5f, 0.25f)), w);

  // A fresh wedge starts with count 0, so one reference and one release bring it back to 0, and
  // that frees it. The next wedge that welds to nothing then gets this slot again.
  ASSERT_TRUE(a.referenceWedge(w));
  ASSERT_TRUE(a.releaseWedge(w));
  EXPECT_TRUE(a.isWedgeFree(w));
  EXPECT_FALSE(a.referenceWedge(w));
  EXPECT_TRUE(errors->saw("Referencing free wedge"));
  EXPECT_EQ(a.allocWedge(ZytWedge((u16)two, Vec3f{1, 0, 0}, 0, 0.75f, 0)), w);

  // Neither the add nor the later weld counted as a reference, so exactly 255 fit before the limit
  // refuses the next.
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(a.referencePosition(one)) << i;
  EXPECT_FALSE(a.referencePosition(one));
  EXPECT_EQ(a.positionRefs(one), 255u);

  // Freeing every position leaves the bounds as they grew.
  const Box3f grown = a.bounds();
  EXPECT_EQ(grown.max.x, 2.0011f);
  // A count of 0 does not mean free: slots 2 and 3 were never referenced and still need one
  // release each, while slot 1 needs 255. Slot 0 is left out because its last reference cannot be
  // released.
  for (u32 i = 1; i < a.positionCount(); ++i)
    while (a.positionRefs(i) > 0 || !a.isPositionFree(i)) ASSERT_TRUE(a.releasePosition(i));
  EXPECT_EQ(a.bounds().max.x, grown.max.x);
  EXPECT_EQ(a.bounds().min.x, grown.min.x);
}

// A weld index's slots listed with each request refused in turn (once,
// and from then on): all forty, or false; never a list cut short answered
// as whole.
TEST_F(WedgeTest, IndexSlotsWithoutMemoryAreWholeOrRefused) {
  ZytWedgeAllocator a;
  // None of these points is near the origin, so each takes a slot of its own beside slot 0, which
  // makes 41 in use.
  for (int i = 0; i < 40; ++i) ASSERT_NE(a.addPosition(Vec3f{(float)i, 1, 2}), ZytWedgeAllocator::NONE);
  allocsweep::sweep("weld index slots", [&](const allocsweep::Run& run) {
    Utils::Vector<u32> slots;
    const bool whole = a.positionIndexSlots(slots);
    // Recovers before the checks, since the vectors below need memory themselves.
    run.recover();
    if (!whole) {
      // False is accepted only in a run where a request really was refused. With memory available
      // the list has to come back.
      EXPECT_TRUE(run.reached());
      return;
    }
    std::vector<u32> got(slots.data(), slots.data() + slots.count());
    // The index lists slots in key order. This test is about completeness, so both lists are
    // compared in slot order.
    std::sort(got.begin(), got.end());
    // Every slot in use, each once.
    std::vector<u32> want;
    for (u32 i = 0; i < a.positionCount(); ++i)
      if (!a.isPositionFree(i)) want.push_back(i);
    EXPECT_GE(want.size(), 40u);
    EXPECT_EQ(got, want);
  });
}

TEST_F(WedgeTest, RefusalsChangeNothing) {
  ZytWedgeAllocator a;
  const u32 p = a.addPosition(Vec3f{5, 5, 5});
  const u32 q = a.addPosition(Vec3f{6, 5, 5});
  ASSERT_TRUE(a.releasePosition(p));  // count 0: freed
  EXPECT_EQ(a.freePositionHead(), p);
  // A second release would list the slot twice.
  EXPECT_FALSE(a.releasePosition(p));
  EXPECT_FALSE(a.referencePosition(p));
  EXPECT_FALSE(a.setPosition(p, Vec3f{1, 1, 1}));
  // The refused calls must leave the free list as the first release made it: p at the head and
  // nothing behind it.
  EXPECT_EQ(a.freePositionHead(), p);
  EXPECT_EQ(a.nextFreePosition(p), 0u);
  // Out of the pool.
  EXPECT_FALSE(a.referencePosition(99));
  EXPECT_FALSE(a.releasePosition(99));
  EXPECT_FALSE(a.referenceWedge(99));
  EXPECT_FALSE(a.releaseWedge(99));
  // A wedge naming no position of the pool.
  EXPECT_EQ(a.allocWedge(ZytWedge(40, Vec3f{0, 0, 0}, 0, 0, 0)), ZytWedgeAllocator::NONE);
  // The position pool has three slots here, so position 40 is out of range. The refusal must come
  // before a wedge slot is taken.
  EXPECT_EQ(a.wedgeCount(), 1u);
  EXPECT_FALSE(a.setWedge(0, ZytWedge(40, Vec3f{0, 0, 0}, 0, 0, 0)));
  // The reserved slots never go on a free list.
  EXPECT_FALSE(a.releasePosition(0));
  EXPECT_FALSE(a.releaseWedge(0));
  EXPECT_EQ(a.positionRefs(0), 1u);
  EXPECT_FALSE(a.isWedgeFree(0));
  // 255 references and no more; the releases then free it only at the end.
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(a.referencePosition(q));
  EXPECT_FALSE(a.referencePosition(q));
  // q began at count 0 and now stands at 255. After 254 releases one reference is left and the
  // slot is still live; the last release frees it.
  for (int i = 0; i < 254; ++i) ASSERT_TRUE(a.releasePosition(q));
  EXPECT_FALSE(a.isPositionFree(q));
  ASSERT_TRUE(a.releasePosition(q));
  EXPECT_TRUE(a.isPositionFree(q));
}

// The pools hold 65,536 slots, the reserved slot 0 among them: the last
// free slot is taken, the next add is refused and the pool stays as it
// was; what a full pool already holds is still found.
TEST_F(WedgeTest, PoolsHoldSixtyFiveThousandFiveHundredAndThirtySixSlots) {
  ZytWedgeAllocator a;
  // A grid of 256 by 256 points half a unit apart, far beyond the weld distance, at z = 1 so that
  // none meets the origin in slot 0. Index 77 gives (38.5, 0, 1).
  auto at = [](u32 i) { return Vec3f{(float)(i % 256) * 0.5f, (float)(i / 256) * 0.5f, 1.0f}; };
  for (u32 i = 1; i < 0x10000; ++i) ASSERT_EQ(a.addPosition(at(i)), i);
  EXPECT_EQ(a.positionCount(), 0x10000u);
  EXPECT_EQ(a.addPosition(Vec3f{-3, -3, -3}), ZytWedgeAllocator::NONE);
  EXPECT_EQ(a.positionCount(), 0x10000u);
  EXPECT_EQ(a.addPosition(at(77)), 77u);
  // The highest slot, 65535, still fits the 16-bit position of a wedge.
  for (u32 i = 1; i < 0x10000; ++i) ASSERT_EQ(a.allocWedge(ZytWedge((u16)i, Vec3f{0, 1, 0}, 0, 0, 0)), i);
  EXPECT_EQ(a.wedgeCount(), 0x10000u);
  // Position 1 is known but the vector differs, so this wedge welds to nothing and would need a
  // new slot. The later one for position 9 matches in full and is found without one.
  EXPECT_EQ(a.allocWedge(ZytWedge(1, Vec3f{1, 0, 0}, 0, 0, 0)), ZytWedgeAllocator::NONE);
  EXPECT_EQ(a.wedgeCount(), 0x10000u);
  EXPECT_EQ(a.allocWedge(ZytWedge(9, Vec3f{0, 1, 0}, 0, 0, 0)), 9u);
}

// ---- the randomized model -------------------------------------------------

struct SlotModel {
  // Kept apart from refs, because a slot just handed out is in use with count 0.
  bool used = false;
  float key[6] = {};  // the welding key: grid values, distinct ones 0.01 apart
  u32 refs = 0;
};

struct PoolModel {
  std::vector<SlotModel> slots;
  std::vector<u32> freeStack;  // the head last
  std::map<std::vector<int>, u32> holder;  // key class -> stored slot
  // The index is made by the first add or set, not by references or releases. Until then the
  // allocator must report that it has none.
  bool built = false;

  static std::vector<int> classOf(const SlotModel& s, int n) {
    std::vector<int> c;
    // Rounding to hundredths puts a grid value and its jittered copies in one class: 0.0397 and
    // 0.0403 both give 4. The vectors compare element by element, so the map runs in key order.
    for (int i = 0; i < n; ++i) c.push_back((int)std::lround(s.key[i] * 100.0f));
    return c;
  }
};

// Free list walked with a step limit: its order, or a marker of a loop.
std::vector<u32> walk(u32 head, u32 count, u32 (*next)(const ZytWedgeAllocator&, u32), const ZytWedgeAllocator& a) {
  std::vector<u32> out;
  for (u32 at = head; at != 0; at = next(a, at)) {
    // An index outside the pool or more steps than slots means a damaged list. The marker cannot
    // equal a real free list, so the comparison fails instead of the walk running forever.
    if (at >= count || out.size() > count) return {0xFFFFFFFFu};
    out.push_back(at);
  }
  return out;
}

u32 nextPosition(const ZytWedgeAllocator& a, u32 i) { return a.nextFreePosition(i); }
u32 nextWedge(const ZytWedgeAllocator& a, u32 i) { return a.nextFreeWedge(i); }

// Each step picks an operation at random, works out the expected answer from the model, compares
// it with the allocator's and then compares the state of both pools. The model must therefore
// change exactly when the allocator does, including the moment its index is built.
TEST_F(WedgeTest, EveryOperationAgreesWithAModel) {
  std::mt19937 rng(2024);
  ZytWedgeAllocator a;
  PoolModel pos, wed;
  pos.slots.resize(1);
  pos.slots[0].used = true;
  pos.slots[0].refs = 1;
  wed.slots = pos.slots;
  Box3f bounds;
  Box3f::setEmpty(bounds);
  // Few distinct values, so that welds and repeated keys are frequent: grid(4) gives nine, from
  // -0.04 to 0.04.
  auto grid = [&rng](int n) { return (float)((int)(rng() % (unsigned)(2 * n + 1)) - n) * 0.01f; };
  // At most 0.0003 either way. Two offers of one grid point differ by at most 0.0006 and weld,
  // while neighbouring points stay at least 0.0094 apart.
  auto jitter = [&rng]() { return ((float)(rng() % 7) - 3.0f) * 0.0001f; };
  auto buildIndex = [](PoolModel& m, int n) {
    if (m.built) return;
    m.built = true;
    for (u32 i = 0; i < m.slots.size(); ++i)
      if (m.slots[i].used) m.holder[PoolModel::classOf(m.slots[i], n)] = i;
  };
  // The slot freed last is used first, and the pool grows only when the free list is empty. The
  // caller fills in the key and enters it in the index.
  auto takeSlot = [](PoolModel& m) {
    u32 slot;
    if (!m.freeStack.empty()) {
      slot = m.freeStack.back();
      m.freeStack.pop_back();
    } else {
      slot = (u32)m.slots.size();
      m.slots.emplace_back();
    }
    m.slots[slot].used = true;
    m.slots[slot].refs = 0;
    return slot;
  };
  auto release = [](PoolModel& m, u32 i, int n) {
    if (i >= m.slots.size() || !m.slots[i].used) return false;
    // Slot 0 can give back references taken beyond its first, but never that first one.
    if (i == 0 && m.slots[i].refs <= 1) return false;
    if (m.slots[i].refs > 0) --m.slots[i].refs;
    if (m.slots[i].refs == 0) {
      m.slots[i].used = false;
      auto h = m.holder.find(PoolModel::classOf(m.slots[i], n));
      // A set can give two slots the same key, and the index then names only the one set last.
      // Freeing the other must not remove that entry.
      if (h != m.holder.end() && h->second == i) m.holder.erase(h);
      m.freeStack.push_back(i);
    }
    return true;
  };
  auto reference = [](PoolModel& m, u32 i) {
    if (i >= m.slots.size() || !m.slots[i].used || m.slots[i].refs == 255) return false;
    ++m.slots[i].refs;
    return true;
  };
  auto set = [](PoolModel& m, u32 i, const float* key, int n) {
    // The old entry has to go before the key is overwritten, as it is found by the old key. If
    // another slot already holds the new key, slot i takes over the entry, and the other stays in
    // use but is no longer found by welding.
    auto h = m.holder.find(PoolModel::classOf(m.slots[i], n));
    if (h != m.holder.end() && h->second == i) m.holder.erase(h);
    std::copy(key, key + n, m.slots[i].key);
    m.holder[PoolModel::classOf(m.slots[i], n)] = i;
  };

  for (int step = 0; step < 6000; ++step) {
    SCOPED_TRACE(step);
    const u32 op = rng() % 100;
    // Reaches up to two past the end, so that indexes outside the pool are tried too.
    const u32 anyPos = (u32)(rng() % (pos.slots.size() + 2));
    const u32 anyWedge = (u32)(rng() % (wed.slots.size() + 2));
    if (op < 25) {
      const float key[3] = {grid(4), grid(4), grid(2)};
      const Vec3f given = {key[0] + jitter(), key[1] + jitter(), key[2] + jitter()};
      const Vec3f snapped = {snapModel(given.x), snapModel(given.y), snapModel(given.z)};
      buildIndex(pos, 3);
      SlotModel probe;
      std::copy(key, key + 3, probe.key);
      auto h = pos.holder.find(PoolModel::classOf(probe, 3));
      u32 expected;
      if (h != pos.holder.end()) {
        expected = h->second;
      } else {
        expected = takeSlot(pos);
        // A new slot stores the snapped jittered value, not the clean grid value, so the bit
        // comparison below also checks the snapping.
        pos.slots[expected].key[0] = snapped.x;
        pos.slots[expected].key[1] = snapped.y;
        pos.slots[expected].key[2] = snapped.z;
        pos.holder[PoolModel::classOf(pos.slots[expected], 3)] = expected;
        Box3f::extendByPoint(bounds, snapped);
      }
      ASSERT_EQ(a.addPosition(given), expected);
    } else if (op < 40) {
      ASSERT_EQ(a.referencePosition(anyPos), reference(pos, anyPos));
    } else if (op < 55) {
      ASSERT_EQ(a.releasePosition(anyPos), release(pos, anyPos, 3));
    } else if (op < 60) {
      const bool ok = anyPos < pos.slots.size() && pos.slots[anyPos].used;
      const float key[3] = {grid(4), grid(4), grid(2)};
      // Built before the answer is known: a refused set still leaves the index made.
      buildIndex(pos, 3);
      ASSERT_EQ(a.setPosition(anyPos, Vec3f{key[0], key[1], key[2]}), ok);
      // The model's bounds are not extended here, so the comparison at the end of the step also
      // requires that setPosition leaves them alone.
      if (ok) set(pos, anyPos, key, 3);
    } else if (op < 75) {
      // A wedge of a live position, or of none.
      const u32 p = (u32)(rng() % (pos.slots.size() + 1));
      // The order of the welding key: position, the two trailing floats, then the vector. It
      // matters because the index is compared in key order. The random colour is left out, so it
      // must not affect the result.
      const float key[6] = {(float)p, grid(3), grid(3), grid(1), grid(1), grid(1)};
      const ZytWedge w((u16)p, Vec3f{key[3], key[4], key[5]}, (u32)rng(), key[1], key[2]);
      buildIndex(wed, 6);
      u32 expected = ZytWedgeAllocator::NONE;
      // Only the range is asked, so p may be a live or a freed slot. A p equal to the pool's size
      // must give NONE.
      if (p < pos.slots.size()) {
        SlotModel probe;
        std::copy(key, key + 6, probe.key);
        auto h = wed.holder.find(PoolModel::classOf(probe, 6));
        if (h != wed.holder.end()) {
          expected = h->second;
        } else {
          expected = takeSlot(wed);
          std::copy(key, key + 6, wed.slots[expected].key);
          wed.holder[PoolModel::classOf(wed.slots[expected], 6)] = expected;
        }
      }
      ASSERT_EQ(a.allocWedge(w), expected);
    } else if (op < 85) {
      ASSERT_EQ(a.referenceWedge(anyWedge), reference(wed, anyWedge));
    } else if (op < 95) {
      ASSERT_EQ(a.releaseWedge(anyWedge), release(wed, anyWedge, 6));
    } else {
      const bool ok = anyWedge < wed.slots.size() && wed.slots[anyWedge].used;
      const u32 p = (u32)(rng() % pos.slots.size());
      const float key[6] = {(float)p, grid(3), grid(3), grid(1), grid(1), grid(1)};
      buildIndex(wed, 6);
      ASSERT_EQ(a.setWedge(anyWedge, ZytWedge((u16)p, Vec3f{key[3], key[4], key[5]}, 7, key[1], key[2])), ok);
      if (ok) set(wed, anyWedge, key, 6);
    }

    // Pools, counts, free lists and weld indexes against the model.
    ASSERT_EQ(a.positionCount(), pos.slots.size());
    ASSERT_EQ(a.wedgeCount(), wed.slots.size());
    // The model keeps the head at the back, so the stack is reversed to match a walk from the
    // head.
    const std::vector<u32> freePositions(pos.freeStack.rbegin(), pos.freeStack.rend());
    const std::vector<u32> freeWedges(wed.freeStack.rbegin(), wed.freeStack.rend());
    ASSERT_EQ(walk(a.freePositionHead(), a.positionCount(), nextPosition, a), freePositions);
    ASSERT_EQ(walk(a.freeWedgeHead(), a.wedgeCount(), nextWedge, a), freeWedges);
    for (u32 i = 0; i < pos.slots.size(); ++i) {
      if (!pos.slots[i].used) continue;
      ASSERT_EQ(a.positionRefs(i), pos.slots[i].refs) << i;
      ASSERT_EQ(bitsOf(a.position(i).x), bitsOf(pos.slots[i].key[0])) << i;
    }
    for (u32 i = 0; i < wed.slots.size(); ++i) {
      if (!wed.slots[i].used) continue;
      ASSERT_EQ(a.wedgeRefs(i), wed.slots[i].refs) << i;
      ASSERT_EQ(a.wedge(i).position, (u16)wed.slots[i].key[0]) << i;
    }
    for (PoolModel* m : {&pos, &wed}) {
      Utils::Vector<u32> slots;
      const bool built = m == &pos ? a.positionIndexSlots(slots) : a.wedgeIndexSlots(slots);
      // The return value tells whether an index exists at all, which is checked apart from its
      // contents.
      ASSERT_EQ(built, m->built);
      // The index holds the stored slot of each key, in key order.
      std::vector<u32> expected;
      for (const auto& h : m->holder) expected.push_back(h.second);
      std::vector<u32> got(slots.data(), slots.data() + slots.count());
      ASSERT_EQ(got, expected);
    }
    ASSERT_EQ(bitsOf(a.bounds().min.x), bitsOf(bounds.min.x));
    ASSERT_EQ(bitsOf(a.bounds().max.z), bitsOf(bounds.max.z));
  }
}

// Pools with freed slots, stored in an object and opened again: the same
// slots, counts and free lists, and welding and reuse go on where they were.
TEST(WedgeStore, PoolsAndFreeListsComeBackAndWeldingGoesOn) {
  const scratch::Dir scratchDir("wedge");
  const std::string& dir = scratchDir.path;
  ASSERT_FALSE(dir.empty());
  ASSERT_TRUE(installClassFiles(dir));
  {
    // The class description is built here and written as a class file under the scratch directory,
    // before the host boots on that directory.
    const ZytOIDRef<> meta = buildClassDescription(*findClassDecl("WeldHolder"));
    StorablePtr hold;
    meta.deref(hold);
    const ZytMetaObject* description = dynamic_cast<ZytMetaObject*>(hold.get());
    std::ofstream out(dir + "/classes/WeldHolder.class", std::ios::binary);
    out.write(reinterpret_cast<const char*>(description->bytes()), description->byteLength());
  }
  sndfiles::bootHost(dir);
  // A store of this test's own: the old one goes (its destructor forgets
  // it as the instance).
  delete ObjectStore::instance();
  ObjectStore* store = ObjectStore::instance();
  VolumeHeader* v = nullptr;
  ASSERT_EQ(store->openVolume(String("host0:wedges.zy"), VolumeHeader::ACCESS_WRITE, 1, 7, &v), ZY_OK);
  OID id;
  std::vector<Vec3f> points;
  std::vector<u32> refs;
  {
    WeldHolder* holder = new WeldHolder();
    StorablePtr pin(holder);
    ZytWedgeAllocator& a = holder->pools;
    for (int i = 1; i <= 12; ++i) {
      const u32 p = a.addPosition(Vec3f{(float)i, 0.5f * (float)i, -1.0f});
      // One reference each, so that the single release below brings a position to 0 and frees it.
      // The wedges stay at 0, and one release frees wedge 4.
      ASSERT_TRUE(a.referencePosition(p));
      ASSERT_NE(a.allocWedge(ZytWedge((u16)p, Vec3f{0, 1, 0}, (u32)i, 0.1f * (float)i, 0)), ZytWedgeAllocator::NONE);
    }
    // Each freed slot becomes the new head, so this order leaves the list 5, 7, 3.
    for (u32 p : {3u, 7u, 5u}) ASSERT_TRUE(a.releasePosition(p));
    ASSERT_TRUE(a.releaseWedge(4));
    ASSERT_EQ(store->intern(holder->record(), v), 1);
    id = holder->oid();
    // Freed slots are copied too, since the comparison after reopening covers the whole pool byte
    // for byte.
    for (u32 i = 0; i < a.positionCount(); ++i) {
      points.push_back(a.position(i));
      refs.push_back(a.positionRefs(i));
    }
  }
  store->flushAll();
  ASSERT_EQ(store->closeVolume(v), 1);

  ASSERT_EQ(store->openVolume(String("host0:wedges.zy"), VolumeHeader::ACCESS_WRITE, 1, 7, &v), ZY_OK);
  ZytOIDRef<> ref;
  store->find(id, ref, nullptr);
  StorablePtr hold;
  ASSERT_EQ(ref.deref(hold), ZY_OK);
  WeldHolder* back = dynamic_cast<WeldHolder*>(hold.get());
  ASSERT_NE(back, nullptr);
  ZytWedgeAllocator& a = back->pools;
  ASSERT_EQ(a.positionCount(), points.size());
  for (u32 i = 0; i < a.positionCount(); ++i) {
    EXPECT_EQ(memcmp(&a.position(i), &points[i], sizeof(Vec3f)), 0) << i;
    EXPECT_EQ(a.positionRefs(i), refs[i]) << i;
  }
  EXPECT_EQ(a.freePositionHead(), 5u);
  EXPECT_EQ(a.nextFreePosition(5), 7u);
  EXPECT_EQ(a.nextFreePosition(7), 3u);
  EXPECT_TRUE(a.isWedgeFree(4));
  EXPECT_EQ(a.wedge(6).colour, 6u);
  Utils::Vector<u32> slots;
  // The index is not there after reopening. The next add has to build it from the stored slots.
  EXPECT_FALSE(a.positionIndexSlots(slots));
  // Welding rebuilds its index; the freed slots come back last-freed first.
  EXPECT_EQ(a.addPosition(Vec3f{2, 1, -1}), 2u);
  EXPECT_EQ(a.addPosition(Vec3f{40, 0, 0}), 5u);
  EXPECT_EQ(a.addPosition(Vec3f{41, 0, 0}), 7u);
  // The same position, vector and floats as the second wedge stored, so it welds to slot 2
  // although the colour differs. The next one has another vector and takes the freed slot 4.
  EXPECT_EQ(a.allocWedge(ZytWedge(2, Vec3f{0, 1, 0}, 99, 0.2f, 0)), 2u);
  EXPECT_EQ(a.allocWedge(ZytWedge(2, Vec3f{0, 0, 1}, 99, 0.2f, 0)), 4u);
  // Past the restored size the pools grow again.
  for (int i = 0; i < 20; ++i) ASSERT_NE(a.addPosition(Vec3f{100.0f + (float)i, 0, 0}), ZytWedgeAllocator::NONE);
  // Slot 3 was still free and takes the first of the twenty points. The other 19 extend the pool
  // from 13 slots to 32.
  EXPECT_EQ(a.positionCount(), points.size() + 19);
  // The test lets go of the object and its reference before the volumes are closed and the store
  // is deleted.
  hold.release();
  ref.release();
  while (store->volumeCount()) store->closeVolume(store->volumeAt(1));
  delete store;
  sysStartupReset();
}

}  // namespace
