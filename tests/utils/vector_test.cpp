/*
 * Checks the growable array Vector and its sorted variant OrderedVector against hand-worked
 * capacities, explicit contents and the standard containers. Most tests on int lists end in
 * expectMatches, which compares elements and also looks at the slots beyond the count, so a stale
 * value left by an edit shows up. Later tests switch the element type to shared strings, counted
 * objects and elements that own lists, where a wrong copy or release shows in reference counts,
 * live counts or lost contents. The last two run their edits inside allocsweep::sweep and accept
 * just two results: the whole edit, or false with the old contents.
 */
#include "utils/vector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "support/allocsweep.h"
#include "utils/zstring.h"

using Utils::OrderedVector;
using Utils::Vector;

namespace {

// Live elements match the model and every spare slot holds the reset value.
void expectMatches(const Vector<int>& v, const std::vector<int>& model) {
  // The two counts are compared first because the loops index by v.count(); a failed ASSERT leaves
  // this helper at once, before model[i] could be read past its end. The calling test still
  // carries on.
  ASSERT_EQ(v.count(), model.size());
  ASSERT_GE(v.capacity(), v.count());
  for (u32 i = 0; i < v.count(); ++i) ASSERT_EQ(v[i], model[i]) << "at " << i;
  for (u32 i = v.count(); i < v.capacity(); ++i) ASSERT_EQ(v.data()[i], 0) << "spare slot " << i;
}

// Fills by single appends, so the capacity follows the growth rule: 3 values leave 4 slots and 5
// values leave 8, which several tests rely on. EXPECT is used since ASSERT needs a function that
// returns void.
Vector<int> makeVector(std::initializer_list<int> values) {
  Vector<int> v;
  for (int x : values) EXPECT_GE(v.append(x), 0);
  return v;
}

}  // namespace

// Capacity goes 4, 8, 16, and from 17 elements on it is (110 n + 110) / 100 in whole numbers. The
// 17th append gives 1980 / 100 = 19, the 20th 2310 / 100 = 23, the 32nd 3630 / 100 = 36. Each pair
// of rows checks the append that grows the array and the one that just fills it.
TEST(VectorGrowth, AppendOneAtATimeFollowsTheGrowthRule) {
  // count after the append -> capacity
  const std::pair<u32, u32> table[] = {{1, 4},   {4, 4},   {5, 8},   {8, 8},   {9, 16},
                                       {16, 16}, {17, 19}, {19, 19}, {20, 23}, {23, 23},
                                       {24, 27}, {27, 27}, {28, 31}, {31, 31}, {32, 36}};
  Vector<int> v;
  u32 next = 0;
  for (const auto& row : table) {
    while (v.count() < row.first) {
      ASSERT_EQ(v.append((int)next), (s32)next);
      ++next;
    }
    EXPECT_EQ(v.capacity(), row.second) << "after " << row.first << " elements";
  }
}

TEST(VectorGrowth, ReserveUsesDoublingBelow17AndTenPercentAbove) {
  Vector<int> v;
  ASSERT_TRUE(v.setCapacity(12));
  // setCapacity(12) also made 12 elements; dropping them keeps the 12 slots, so reserve(13) starts
  // its doubling from 12.
  EXPECT_TRUE(v.resize(0));
  EXPECT_TRUE(v.reserve(13));
  EXPECT_EQ(v.capacity(), 24u);  // doubles from the current capacity
  EXPECT_TRUE(v.reserve(10));
  EXPECT_EQ(v.capacity(), 24u);  // never shrinks
  Vector<int> w;
  EXPECT_TRUE(w.reserve(100));
  EXPECT_EQ(w.capacity(), 111u);
  EXPECT_TRUE(w.reserve(17));
  EXPECT_EQ(w.capacity(), 111u);
  // (110 n + 110) / 100 for n of 17 and more, worked by hand; the rows
  // ending in 9 tell + 110 from + 100.
  const std::pair<u32, u32> table[] = {{17, 19}, {19, 22}, {29, 33}, {99, 110}, {999, 1100}, {5000, 5501}};
  for (const auto& row : table) {
    Vector<int> x;
    EXPECT_TRUE(x.reserve(row.first));
    EXPECT_EQ(x.capacity(), row.second) << "reserve " << row.first;
  }
}

TEST(VectorEdit, RemoveAtOutsideTheRangeChangesNothing) {
  Vector<int> v = makeVector({7, 8, 9});
  EXPECT_FALSE(v.removeAt(3));
  // The largest u32 is tried because index + 1 wraps to 0 and would slip past a bounds check
  // written that way.
  EXPECT_FALSE(v.removeAt(0xffffffffu));
  expectMatches(v, {7, 8, 9});
  Vector<int> one = makeVector({5});
  EXPECT_TRUE(one.removeAt(0));
  expectMatches(one, {});
  // Removing the last element keeps the array: the count is 0 but the 4 slots stay.
  EXPECT_EQ(one.capacity(), 4u);
}

TEST(VectorEdit, ResizeDownResetsEverySlotUpToTheCapacity) {
  Vector<int> v = makeVector({1, 2, 3, 4, 5});
  ASSERT_EQ(v.capacity(), 8u);
  // The slots that held 3, 4 and 5 must be zeroed here. The resize to 6 fits in the same 8 slots,
  // so leftovers would come back as elements.
  EXPECT_TRUE(v.resize(2));
  expectMatches(v, {1, 2});
  EXPECT_TRUE(v.resize(6));  // grown elements hold the reset value
  expectMatches(v, {1, 2, 0, 0, 0, 0});
  EXPECT_TRUE(v.resize(20));
  EXPECT_EQ(v.capacity(), 23u);
  EXPECT_EQ(v.count(), 20u);
}

// Unlike reserve, setCapacity moves the count as well: 3 cuts off the last two elements, 6 adds
// three zero elements, and 0 gives up the array so that data() is null.
TEST(VectorEdit, SetCapacityLeavesExactlyNElements) {
  Vector<int> v = makeVector({1, 2, 3, 4, 5});
  ASSERT_TRUE(v.setCapacity(3));
  EXPECT_EQ(v.capacity(), 3u);
  expectMatches(v, {1, 2, 3});
  ASSERT_TRUE(v.setCapacity(6));
  EXPECT_EQ(v.capacity(), 6u);
  expectMatches(v, {1, 2, 3, 0, 0, 0});
  EXPECT_TRUE(v.setCapacity(0));
  EXPECT_EQ(v.capacity(), 0u);
  EXPECT_EQ(v.data(), nullptr);
  expectMatches(v, {});
}

TEST(VectorEdit, BadIndexesAndRangesChangeNothing) {
  Vector<int> v = makeVector({1, 2, 3});
  const int more[] = {8, 9};
  EXPECT_FALSE(v.insertAt(4, 4));
  // Position 3, the count, would still be valid and mean the end; 4 is the first bad one. For
  // removeRange the end is exclusive, and an empty range such as (1, 1) is refused too.
  EXPECT_FALSE(v.insertRange(more, 2, 4));
  EXPECT_FALSE(v.removeRange(2, 1));
  EXPECT_FALSE(v.removeRange(1, 1));
  EXPECT_FALSE(v.removeRange(1, 4));
  expectMatches(v, {1, 2, 3});
  EXPECT_EQ(v.capacity(), 4u);
}

TEST(VectorEdit, ImpossibleSizesFailAndChangeNothing) {
  Vector<int> v = makeVector({1, 2, 3});
  // Byte sizes are the trap here: 0x40000000 ints of 4 bytes make 2^32 bytes, which wraps to 0 in
  // 32 bits.
  EXPECT_FALSE(v.resize(0x7fffffffu));
  EXPECT_FALSE(v.setCapacity(0xffffffffu));
  EXPECT_FALSE(v.reserve(0x40000000u));
  expectMatches(v, {1, 2, 3});
  EXPECT_EQ(v.capacity(), 4u);
}

TEST(VectorEdit, ValuesTakenFromTheVectorItselfSurviveGrowth) {
  Vector<int> v = makeVector({1, 2, 3, 4});
  ASSERT_EQ(v.capacity(), 4u);
  EXPECT_GE(v.append(v[0]), 0);  // the array moves while the value is read
  expectMatches(v, {1, 2, 3, 4, 1});
  // No growth this time, since 5 elements sit in 8 slots, but the shift overwrites the source
  // slot: read after it, slot 4 would give 4 instead of 1.
  EXPECT_TRUE(v.insertAt(v[4], 0));
  expectMatches(v, {1, 1, 2, 3, 4, 1});
  EXPECT_TRUE(v.insertAt(v[1], 3));
  expectMatches(v, {1, 1, 2, 1, 3, 4, 1});
  EXPECT_TRUE(v.appendRange(v.data(), v.count()));
  expectMatches(v, {1, 1, 2, 1, 3, 4, 1, 1, 1, 2, 1, 3, 4, 1});
  // Source and destination overlap: elements 4 to 6, which are 3, 4, 1, move to the front of the
  // same array.
  EXPECT_TRUE(v.assign(v.data() + 4, 3));
  expectMatches(v, {3, 4, 1});
  EXPECT_TRUE(v.insertRange(v.data(), 2, 1));
  expectMatches(v, {3, 3, 4, 4, 1});
}

TEST(VectorModel, RandomEditsMatchStdVector) {
  // The fixed seed yields the same sequence of edits on each run, so a failing step can be
  // repeated.
  std::mt19937 rng(1234);
  Vector<int> v;
  std::vector<int> model;
  for (int step = 0; step < 4000; ++step) {
    // Values start at 1, so none equals the 0 that expectMatches demands in spare slots.
    const int value = (int)(rng() % 1000) + 1;
    const u32 n = (u32)model.size();
    const u32 index = (u32)(rng() % (n + 3));  // sometimes outside the range
    switch (rng() % 9) {
      case 0:
      case 1:
        ASSERT_EQ(v.append(value), (s32)n);
        model.push_back(value);
        break;
      case 2:
        ASSERT_EQ(v.insertAt(value, index), index <= n);
        if (index <= n) model.insert(model.begin() + index, value);
        break;
      case 3:
        ASSERT_EQ(v.removeAt(index), index < n);
        if (index < n) model.erase(model.begin() + index);
        break;
      case 4: {
        const u32 last = (u32)(rng() % (n + 2));
        // The range is half-open and must hold at least one element; last can reach n + 1, so ends
        // beyond the count are tried as well.
        const bool ok = index < last && last <= n;
        ASSERT_EQ(v.removeRange(index, last), ok);
        if (ok) model.erase(model.begin() + index, model.begin() + last);
        break;
      }
      case 5: {
        const int range[] = {value, value + 1, value + 2};
        const u32 k = (u32)(rng() % 4);
        // k may be 0: inserting nothing at a valid position still answers true, while removing an
        // empty range answers false.
        ASSERT_EQ(v.insertRange(range, k, index), index <= n);
        if (index <= n) model.insert(model.begin() + index, range, range + k);
        break;
      }
      case 6: {
        const u32 size = (u32)(rng() % 40);
        EXPECT_TRUE(v.resize(size));
        model.resize(size, 0);
        break;
      }
      case 7: {
        u32 at = 0;
        const auto it = std::find(model.begin(), model.end(), value);
        ASSERT_EQ(v.find(value, &at), it != model.end());
        // On a hit this is the first equal element. On a miss std::find gives end(), so find has
        // to store the count in at.
        ASSERT_EQ(at, (u32)(it - model.begin()));
        ASSERT_EQ(v.differs(model.data(), (u32)model.size()), false);
        break;
      }
      case 8:
        // Emptying happens in one of eight such draws, which lets the list grow longer between
        // clears.
        if (rng() % 8 == 0) {
          v.popAll();
          model.clear();
        }
        break;
    }
    expectMatches(v, model);
  }
}

TEST(VectorModel, DiffersComparesCountAndElements) {
  Vector<int> v = makeVector({1, 2, 3});
  const int same[] = {1, 2, 3};
  const int other[] = {1, 5, 3};
  EXPECT_FALSE(v.differs(same, 3));
  EXPECT_TRUE(v.differs(same, 2));
  EXPECT_TRUE(v.differs(other, 3));
}

TEST(VectorWords, IntAndPointerInstances) {
  Vector<int> ignore;
  EXPECT_GE(ignore.append((int)0x80000003), 0);
  EXPECT_GE(ignore.append(7), 0);
  EXPECT_GE(ignore.append((int)0x80000003), 0);
  u32 at = 0;
  ASSERT_TRUE(ignore.find((int)0x80000003, &at));
  // Just one of the two equal values goes; the other must still be found, and the slot freed at
  // the end must read 0.
  EXPECT_TRUE(ignore.removeAt(at));
  EXPECT_TRUE(ignore.find((int)0x80000003));
  EXPECT_EQ(ignore.count(), 2u);
  EXPECT_EQ(ignore.data()[2], 0);

  Vector<unsigned int> words;
  EXPECT_EQ(words.append(5u), 0);
  EXPECT_EQ(words.append(6u), 1);

  int a = 1;
  Vector<int*> pages;
  EXPECT_TRUE(pages.resize(3));
  EXPECT_EQ(pages.count(), 3u);
  EXPECT_EQ(pages[2], nullptr);
  pages[1] = &a;
  EXPECT_TRUE(pages.resize(5));
  EXPECT_EQ(pages[1], &a);
  EXPECT_EQ(pages[4], nullptr);
}

TEST(VectorStrings, ElementsShareAndReleaseTheirText) {
  String name("alpha");
  Vector<String> names;
  EXPECT_EQ(names.append(name), 0);
  EXPECT_EQ(name.rep()->refCount, 2u);  // the element shares the text
  EXPECT_EQ(names.append(String("beta")), 1);
  for (int i = 0; i < 20; ++i) EXPECT_GE(names.append(String("x")), 0);  // growth copies counted handles
  // Still 2 after the array has moved several times: each move has to release the old array's
  // handles as it takes new ones, or the count would climb.
  EXPECT_EQ(name.rep()->refCount, 2u);
  EXPECT_TRUE(names.find(String("beta")));  // equal text, other representation
  u32 at = 99;
  EXPECT_TRUE(names.find(String("alpha"), &at));
  EXPECT_EQ(at, 0u);
  EXPECT_TRUE(names.removeAt(0));
  EXPECT_EQ(name.rep()->refCount, 1u);
  EXPECT_TRUE(names[0].equalsCString("beta"));
  EXPECT_TRUE(names.data()[names.count()].isNull());  // the freed slot is reset

  Vector<String> copy;
  ASSERT_TRUE(copy.copyFrom(names));
  // The copy shares the text rather than duplicating it, so "beta" counts 2 until clear() releases
  // the copy's handle.
  EXPECT_EQ(copy[0].rep(), names[0].rep());
  EXPECT_EQ(names[0].rep()->refCount, 2u);
  copy.clear();
  EXPECT_EQ(names[0].rep()->refCount, 1u);
}

namespace {

// Records constructions and the order of destructions.
struct Tracked {
  static std::vector<int>* destroyed;
  static int live;
  static int serial;
  int id;
  int value = 0;
  Tracked() : id(serial++) { ++live; }
  Tracked(const Tracked& o) : id(serial++), value(o.value) { ++live; }
  Tracked& operator=(const Tracked& o) {
    value = o.value;
    return *this;
  }
  ~Tracked() {
    --live;
    if (destroyed) destroyed->push_back(id);
  }
  bool operator==(const Tracked& o) const { return value == o.value; }
};
std::vector<int>* Tracked::destroyed = nullptr;
int Tracked::live = 0;
int Tracked::serial = 0;

struct NoEquality {
  int x = 0;
};

}  // namespace

TEST(VectorClassElements, ArraysConstructEverySlotAndDestroyInReverse) {
  std::vector<int> destroyed;
  {
    Vector<Tracked> v;
    Tracked t;
    t.value = 3;
    EXPECT_GE(v.append(t), 0);
    EXPECT_EQ(Tracked::live, 1 + 4);  // t and the four slots of the array
    const int first = v.data()[0].id;
    // Recording is switched on for clear() alone; otherwise temporaries and t would add their ids
    // to the list.
    Tracked::destroyed = &destroyed;
    v.clear();
    Tracked::destroyed = nullptr;
    EXPECT_EQ(destroyed, (std::vector<int>{first + 3, first + 2, first + 1, first}));
    EXPECT_EQ(Tracked::live, 1);
  }
  EXPECT_EQ(Tracked::live, 0);
}

// Without an operator== the vector still compiles, but find answers false and differs answers
// true, even for a copy of the same element.
TEST(VectorClassElements, ElementsWithoutEqualityNeverMatch) {
  Vector<NoEquality> v;
  NoEquality e;
  EXPECT_GE(v.append(e), 0);
  EXPECT_FALSE(v.find(e));
  EXPECT_TRUE(v.differs(&e, 1));
}

TEST(OrderedVector, FindPositionAndInsertInFrontOfEqual) {
  OrderedVector<int> v;
  EXPECT_GE(v.insert(5), 0);
  EXPECT_GE(v.insert(1), 0);
  EXPECT_GE(v.insert(3), 0);
  expectMatches(v, {1, 3, 5});
  u32 position = 99;
  EXPECT_FALSE(v.findPosition(4, &position));
  // On a miss the position is where the value would be inserted: 4 goes before the 5 at index 2, 9
  // goes to the end at 3, and 0 to the front.
  EXPECT_EQ(position, 2u);
  EXPECT_TRUE(v.findPosition(5, &position));
  EXPECT_EQ(position, 2u);
  EXPECT_FALSE(v.findPosition(9, &position));
  EXPECT_EQ(position, 3u);
  EXPECT_FALSE(v.findPosition(0, &position));
  EXPECT_EQ(position, 0u);

  // The new 3 goes in front of the one found; tell them apart by address.
  OrderedVector<String> names;
  String old("b");
  EXPECT_GE(names.insert(String("a")), 0);
  EXPECT_GE(names.insert(old), 0);
  EXPECT_GE(names.insert(String("c")), 0);
  String fresh("b");
  EXPECT_EQ(names.insert(fresh), 1);
  EXPECT_EQ(names[1].rep(), fresh.rep());
  EXPECT_EQ(names[2].rep(), old.rep());
}

TEST(OrderedVector, RandomInsertsMatchStdMultiset) {
  std::mt19937 rng(99);
  OrderedVector<int> v;
  std::multiset<int> model;
  for (int step = 0; step < 1500; ++step) {
    const int value = (int)(rng() % 200) - 100;
    u32 position = 0;
    const bool found = v.findPosition(value, &position);
    ASSERT_EQ(found, model.count(value) > 0);
    // Among equal values any one may be reported, so a hit is checked by value; a miss must give
    // the exact insertion point.
    if (found) {
      ASSERT_EQ(v[position], value);
    } else {
      ASSERT_EQ(position, (u32)std::distance(model.begin(), model.lower_bound(value)));
    }
    const s32 at = v.insert(value);
    model.insert(value);
    ASSERT_GE(at, 0);
    ASSERT_EQ(v[(u32)at], value);
    if (step % 7 == 0 && v.count() > 0) {
      const u32 drop = (u32)(rng() % v.count());
      // Erasing through an iterator takes out one copy, where erasing by value would drop all
      // equal ones. It must run before removeAt, since it reads v[drop].
      model.erase(model.find(v[drop]));
      v.removeAt(drop);
    }
    ASSERT_EQ(std::vector<int>(v.begin(), v.end()), std::vector<int>(model.begin(), model.end()));
  }
}

namespace {

// An element that owns a list of its own: element k holds k, k + 1, ...
// (k % 4 + 1 numbers).
struct Owner {
  int key = -1;
  Vector<int> items;
};

// Key 3 gives 3, 4, 5, 6 and key 4 gives just 4, so neighbouring lists differ in both length and
// contents and a mix-up shows.
bool fill(Owner& o, int key) {
  o.key = key;
  for (int i = 0; i <= key % 4; ++i)
    if (o.items.append(key + i) < 0) return false;
  return true;
}

// Every element holds its own whole list, the keys in the order given.
void expectOwners(const Vector<Owner>& v, std::initializer_list<int> keys) {
  ASSERT_EQ(v.count(), keys.size());
  u32 at = 0;
  for (int key : keys) {
    const Owner& o = v[at++];
    ASSERT_EQ(o.key, key);
    ASSERT_EQ(o.items.count(), (u32)(key % 4 + 1)) << "the list of element " << key;
    for (u32 i = 0; i < o.items.count(); ++i) ASSERT_EQ(o.items[i], key + (int)i);
  }
}

}  // namespace

// Elements owning lists, with each request refused in turn while the vector
// grows past its capacity, takes slots out and is given an exact capacity:
// an edit is done whole or answers false with the vector as it was; no
// element ever loses its list on the way.
TEST(VectorOwningElements, GrowthAndShiftsKeepEveryElementsList) {
  Utils::Allocator::global();  // an engine thread: its requests can be refused
  allocsweep::sweep("owning elements", [&](const allocsweep::Run& run) {
    Vector<Owner> v;
    {
      // The inner scope ends the protection right after the set-up, so that the resize below can
      // be refused.
      allocsweep::Unrefused withMemory;
      ASSERT_TRUE(v.resize(4));
      for (int k = 0; k < 4; ++k) ASSERT_TRUE(fill(v[(u32)k], k));
    }
    const bool grown = v.resize(6);  // past the capacity of 4
    if (grown) {
      // The new slots are fresh elements.
      EXPECT_EQ(v[4].key, -1);
      EXPECT_TRUE(v[5].items.isEmpty());
      allocsweep::Unrefused withMemory;
      ASSERT_TRUE(fill(v[4], 4) && fill(v[5], 5));
    }
    if (grown) {
      expectOwners(v, {0, 1, 2, 3, 4, 5});
      // The shifts must succeed even while requests are refused. Taking out index 1 leaves keys 0,
      // 2, 3, 4, 5, and dropping the first two then leaves 3, 4, 5.
      EXPECT_TRUE(v.removeAt(1));
      expectOwners(v, {0, 2, 3, 4, 5});
      EXPECT_TRUE(v.removeRange(0, 2));
      expectOwners(v, {3, 4, 5});
    } else {
      expectOwners(v, {0, 1, 2, 3});
    }
    const u32 before = v.count();
    const bool exact = v.setCapacity(before + 9);
    run.recover();
    if (exact) {
      ASSERT_EQ(v.count(), before + 9);
      // setCapacity turned the 9 extra slots into elements (3 + 9 = 12, or 4 + 9 = 13), so they
      // are cut off again before the owners are compared.
      ASSERT_TRUE(v.resize(before));
    }
    if (grown) {
      expectOwners(v, {3, 4, 5});
    } else {
      expectOwners(v, {0, 1, 2, 3});
    }
    // In run 0 both edits have to succeed; without this check, a vector that refused everything
    // would pass.
    if (run.n == 0) {
      EXPECT_TRUE(grown);
      EXPECT_TRUE(exact);
    }
  });
}

// A copy into a vector that holds elements already: the source's elements
// exactly, or false with the destination as it was.
TEST(VectorCopy, ACopyIsWholeOrLeavesTheDestinationAsItWas) {
  Utils::Allocator::global();
  const Vector<int> source = makeVector({1, 2, 3, 4, 5, 6, 7, 8, 9});
  allocsweep::sweep("vector copy", [&](const allocsweep::Run& run) {
    Vector<int> into;
    if (into.append(7) < 0 || into.append(8) < 0) return;  // the refusal fell on the test's own set-up
    Vector<int> empty;
    // Nine elements do not fit in the 4 slots of into, so this copy needs a new array, and a
    // refusal must leave 7 and 8 in place.
    const bool copied = into.copyFrom(source);
    const bool emptied = into.count() != 0 && empty.copyFrom(into);
    run.recover();
    if (copied) {
      expectMatches(into, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    } else {
      expectMatches(into, {7, 8});
    }
    if (emptied) {
      EXPECT_FALSE(empty.differs(into.data(), into.count()));
    } else {
      EXPECT_TRUE(empty.isEmpty());
    }
    // Copying a vector onto itself must answer true and keep its elements, whichever contents the
    // run left.
    EXPECT_TRUE(into.copyFrom(into));
    EXPECT_EQ(into.count(), copied ? 9u : 2u);
  });
}
