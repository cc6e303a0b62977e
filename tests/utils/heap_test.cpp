#include "utils/allocator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <new>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ee/allocfail.h"
#include "hw/hostmem.h"
#include "support/allocsweep.h"
#include "support/exhaustheap.h"
#include "sys/ps2/systhread.h"
#include "utils/kept.h"

namespace {

using Utils::Allocator;
using Utils::MemoryAllocator;

// Arenas for a private heap, cut from one buffer of the global heap (whose
// addresses fit the heap's 32-bit words).
class TestParent : public Allocator {
public:
  explicit TestParent(u32 capacity) : m_capacity(capacity) {
    m_buffer = static_cast<unsigned char*>(Allocator::global()->alloc(capacity));
    m_next = m_buffer;
  }
  ~TestParent() override { Allocator::global()->free(m_buffer); }

  void* alloc(size_t size) override {
    ++calls;
    lastAsked = static_cast<u32>(size);
    if (fail) {
      // Reports the failure the way the engine's parent does, which
      // allocates from the heap that asked (at most eight deep here).
      if (reenter && depth < 8) {
        ++depth;
        if (depth > deepest) deepest = depth;
        reenter->free(reenter->alloc(48));
        --depth;
      }
      return nullptr;
    }
    u32 grant = static_cast<u32>(size) < minGrant ? minGrant : static_cast<u32>(size);
    if (grantOnly != 0) grant = grantOnly;
    unsigned char* a = m_next + skip;
    if (overlapNext) a = m_next - 8;  // starts 4 bytes before the heap's end marker
    if (a + grant > m_buffer + m_capacity) return nullptr;
    m_next = a + grant;
    m_lastSize = grant;
    return a;
  }
  void free(void*) override {}
  u32 blockSize(const void*) const override { return m_lastSize; }
  u32 bytesInUse() const override { return 0; }
  u32 bytesFree() const override { return 0; }

  int calls = 0;
  u32 lastAsked = 0;
  bool fail = false;
  u32 minGrant = 65536;
  u32 grantOnly = 0;  // grant exactly this, whatever is asked
  u32 skip = 0;       // bytes left out before the next arena
  bool overlapNext = false;
  Allocator* reenter = nullptr;  // asked for a block while failing
  int depth = 0, deepest = 0;

private:
  u32 m_capacity;
  unsigned char* m_buffer;
  unsigned char* m_next;
  u32 m_lastSize = 0;
};

inline u32 at(u32 address) { return *reinterpret_cast<const u32*>(static_cast<uintptr_t>(address)); }
inline u32 addr(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

struct Live {
  size_t size;
  int tag;
  u32 usable;
  unsigned char fill;
};

struct HeapView {
  std::set<u32> freeLarge;     // header addresses
  std::set<u32> slabs;         // in-use blocks holding small blocks
  std::vector<u32> gaps;
  u32 smallFree = 0;
};

// Walks the tree below node; checks weights, order and balance.
void walkTree(u32 node, std::vector<u32>& blocks) {
  if (node == 0) return;
  const u32 left = at(node + 4), right = at(node + 8);
  walkTree(left, blocks);
  blocks.push_back(node - 4);
  walkTree(right, blocks);
  const u32 wl = left ? at(left) : 1, wr = right ? at(right) : 1;
  if (at(node) != wl + wr || 70u * wr < 29u * wl || 239u * wl < 99u * wr)
    ADD_FAILURE() << "tree node " << node << ": weight " << at(node) << ", sides " << wl << " and " << wr;
}

// Checks every invariant of the heap's layout and counters; with a ledger,
// also the live blocks and the per-tag counts of tags other than 0.
void checkHeap(const MemoryAllocator& heap, const std::map<void*, Live>* ledger, HeapView* view = nullptr) {
  HeapView local;
  HeapView& v = view ? *view : local;
  std::map<int, u32> freeByTag;
  std::set<u32> inUse;
  u32 freeSum = 0;
  bool previousFree = false;
  u32 b = heap.heapStart();
  while (b != 0 && b < heap.endMarker()) {
    const u32 h = at(b);
    u32 size;
    if (h & 2) {
      size = (h & 0x3ffffff) - 3;
      ASSERT_EQ(h & 1, 1u) << "gap block not in use at " << b;
      v.gaps.push_back(b);
    } else {
      size = h & 0x3fffff0;
      ASSERT_GE(size, 80u) << "large block too small at " << b;
    }
    ASSERT_EQ(size % 16, 0u);
    ASSERT_LE(b + size, heap.endMarker()) << "block passes the end marker at " << b;
    ASSERT_EQ(at(b + size - 4), size | 1) << "footer of block " << b;
    if (!(h & 1)) {
      ASSERT_EQ(h >> 26, 0u) << "free block keeps a tag";
      ASSERT_FALSE(previousFree) << "two free neighbours at " << b;
      v.freeLarge.insert(b);
      freeByTag[at(b + 16) & 63] += size;
      freeSum += size;
    } else if (!(h & 2)) {
      inUse.insert(b);
    }
    previousFree = !(h & 1);
    b += size;
  }
  ASSERT_EQ(b, heap.endMarker());

  std::vector<u32> treeBlocks;
  walkTree(heap.freeTreeRoot(), treeBlocks);
  for (size_t i = 1; i < treeBlocks.size(); ++i) {
    const u32 s0 = at(treeBlocks[i - 1]) & 0x3fffff0, s1 = at(treeBlocks[i]) & 0x3fffff0;
    ASSERT_TRUE(s0 < s1 || (s0 == s1 && treeBlocks[i - 1] < treeBlocks[i])) << "tree out of order";
  }
  ASSERT_EQ(std::set<u32>(treeBlocks.begin(), treeBlocks.end()), v.freeLarge);
  ASSERT_EQ(treeBlocks.size(), v.freeLarge.size());

  for (int k = 5; k <= 6; ++k) {
    const u32 c = 1u << k;
    u32 count = 0;
    for (u32 s = heap.smallListHead(k); s != 0; s = at(s + 4)) {
      ASSERT_LT(++count, 10000000u) << "small list loops";
      ASSERT_EQ(at(s), c) << "small free block header";
      ASSERT_EQ((s + 4) % 16, 0u);
      auto slab = inUse.upper_bound(s);
      ASSERT_NE(slab, inUse.begin()) << "small block outside any slab";
      --slab;
      ASSERT_LE(s + c, *slab + (at(*slab) & 0x3fffff0) - 4) << "small block outside its slab";
      v.slabs.insert(*slab);
      freeByTag[at(s + 16) & 63] += c;
      freeSum += c;
      v.smallFree += c;
    }
  }
  ASSERT_EQ(heap.bytesFree(), freeSum);
  u32 inUseSum = 0;
  for (int t = 0; t < 64; ++t) {
    ASSERT_EQ(heap.bytesFreeForTag(t), freeByTag[t]) << "free counter of tag " << t;
    inUseSum += heap.bytesInUseForTag(t);
  }
  ASSERT_EQ(heap.bytesInUse(), inUseSum);
  if (ledger == nullptr) return;

  std::map<int, u32> usedByTag;
  for (const auto& e : *ledger) {
    const unsigned char* p = static_cast<const unsigned char*>(e.first);
    ASSERT_EQ(addr(p) % 16, 0u);
    ASSERT_EQ(heap.blockSize(p), e.second.usable);
    ASSERT_EQ(heap.tagOf(p), e.second.tag);
    if (e.second.usable > 56) {
      ASSERT_TRUE(heap.isValidBlock(p));
    }
    usedByTag[e.second.tag] += e.second.usable + 8;
  }
  for (int t = 1; t < 64; ++t) ASSERT_EQ(heap.bytesInUseForTag(t), usedByTag[t]) << "tag " << t;
}

// The usable size a fresh heap gives for a request.
u32 expectedUsable(size_t size) {
  u32 s = static_cast<u32>((size + 23) & ~size_t(15));
  if (s < 32) s = 32;
  if (s <= 64) s = s <= 32 ? 32 : 64;
  return s - 8;
}

class HeapTest : public ::testing::Test {
protected:
  HeapTest() : parent(4 << 20), heap(&parent) { heap.init(); }

  void* allocate(size_t size, int tag) {
    void* p = heap.allocTagged(size, tag);
    if (p != nullptr) {
      const unsigned char fill = static_cast<unsigned char>(rng());
      std::memset(p, fill, size);
      ledger[p] = Live{size, tag, heap.blockSize(p), fill};
    }
    return p;
  }
  // A block's contents must survive until it is freed.
  void release(void* p) {
    const Live& live = ledger.at(p);
    const unsigned char* bytes = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < live.size; ++i)
      ASSERT_EQ(bytes[i], live.fill) << "block " << addr(p) << " overwritten at " << i;
    ledger.erase(p);
    heap.free(p);
  }
  void check() { checkHeap(heap, &ledger); }

  TestParent parent;
  MemoryAllocator heap;
  std::map<void*, Live> ledger;
  std::mt19937 rng{7};
};

TEST_F(HeapTest, BlockSizesAndClasses) {
  struct Case {
    size_t request;
    u32 usable;
  } cases[] = {{0, 24},   {1, 24},   {24, 24},     {25, 56},     {56, 56},
               {57, 72},  {72, 72},  {73, 88},     {100, 104},   {1000, 1000},
               {4000, 4008}, {10240, 10248}, {100000, 100008}};
  for (const Case& c : cases) {
    TestParent p(1 << 20);
    MemoryAllocator h(&p);
    h.init();
    void* a = h.allocTagged(c.request, 1);
    ASSERT_NE(a, nullptr) << c.request;
    EXPECT_EQ(h.blockSize(a), c.usable) << c.request;
    EXPECT_EQ(h.blockSize(a), expectedUsable(c.request)) << c.request;
    EXPECT_EQ(addr(a) % 16, 0u);
    EXPECT_EQ(h.bytesInUseForTag(1), c.usable + 8) << c.request;
    checkHeap(h, nullptr);
  }
}

TEST_F(HeapTest, RequestsBeyondTheSizeFieldAnswerNull) {
  for (size_t size : {size_t(0x4000000), size_t(0x3ffffff), size_t(0x3ffffe9), ~size_t(0)}) {
    EXPECT_EQ(heap.alloc(size), nullptr) << size;
    EXPECT_EQ(heap.allocTagged(size, 2), nullptr) << size;
  }
  EXPECT_EQ(parent.calls, 0);
  EXPECT_EQ(heap.bytesInUse(), 0u);
}

TEST_F(HeapTest, FirstSmallBlockComesFromANewSlab) {
  void* p = allocate(10, 3);
  ASSERT_NE(p, nullptr);
  // The slab is a 10,240-byte request charged to tag 0.
  EXPECT_EQ(heap.bytesInUseForTag(0), 10256u);
  EXPECT_EQ(heap.bytesInUseForTag(3), 32u);
  EXPECT_EQ(heap.bytesInUse(), 10256u + 32u);
  check();
  // Freed small blocks go back to their list: the next one is the same.
  release(p);
  EXPECT_EQ(heap.bytesInUseForTag(3), 0u);
  EXPECT_EQ(heap.bytesFreeForTag(3), 32u);
  check();
  EXPECT_EQ(allocate(20, 4), p);
  EXPECT_EQ(heap.bytesFreeForTag(3), 0u);
  check();
}

TEST_F(HeapTest, SlabTakenFromAFreeBlockIsNotCountedInUse) {
  void* big = allocate(20000, 1);
  void* guard = allocate(200, 1);
  ASSERT_NE(guard, nullptr);
  release(big);
  const u32 parentCalls = parent.calls;
  void* s = allocate(40, 2);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(parent.calls, parentCalls);
  EXPECT_EQ(heap.bytesInUseForTag(0), 0u);
  EXPECT_EQ(heap.bytesInUseForTag(2), 64u);
  // The slab lies where the freed block was.
  EXPECT_GE(addr(s), addr(big));
  EXPECT_LT(addr(s), addr(big) + 10240);
  check();
  // What is left of the freed block, under a slab's size, is the heap's
  // largest free block once the arena's tail is taken: the other small
  // class's slab comes from it too, not from a new arena.
  HeapView view;
  checkHeap(heap, &ledger, &view);
  ASSERT_EQ(view.freeLarge.size(), 2u);
  const u32 tail = *view.freeLarge.rbegin();
  ASSERT_GT(tail, addr(guard));
  ASSERT_NE(allocate((at(tail) & 0x3fffff0) - 8, 1), nullptr);
  HeapView taken;
  checkHeap(heap, &ledger, &taken);
  ASSERT_EQ(taken.freeLarge.size(), 1u);
  const u32 left = *taken.freeLarge.begin(), leftSize = at(left) & 0x3fffff0;
  ASSERT_LT(leftSize, 10240u);
  void* t = allocate(20, 3);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(parent.calls, parentCalls);
  EXPECT_EQ(heap.bytesInUseForTag(3), 32u);
  EXPECT_GE(addr(t), left);
  EXPECT_LT(addr(t), left + leftSize);
  check();
}

TEST_F(HeapTest, FreeMergesBothNeighbours) {
  void* a = allocate(500, 1);
  void* b = allocate(600, 1);
  void* c = allocate(700, 1);
  void* guard = allocate(100, 1);
  ASSERT_NE(guard, nullptr);
  release(a);
  release(c);
  check();
  release(b);
  HeapView view;
  checkHeap(heap, &ledger, &view);
  ASSERT_TRUE(view.freeLarge.count(addr(a) - 4));
  EXPECT_EQ(at(addr(a) - 4), 512u + 608u + 720u);
  void* again = allocate(1800, 5);
  EXPECT_EQ(again, a);
  check();
}

TEST_F(HeapTest, ExactFitAndSplitThresholds) {
  void* x = allocate(1064, 1);  // block 1072
  void* guard = allocate(100, 1);
  ASSERT_NE(guard, nullptr);
  release(x);
  // A block 64 bytes larger than needed is handed out whole.
  void* y = allocate(1000, 2);  // needs 1008
  EXPECT_EQ(y, x);
  EXPECT_EQ(heap.blockSize(y), 1064u);
  release(y);
  // 80 bytes larger: split, leaving an 80-byte free block.
  void* z = allocate(984, 2);  // needs 992
  EXPECT_EQ(z, x);
  EXPECT_EQ(heap.blockSize(z), 984u);
  HeapView view;
  checkHeap(heap, &ledger, &view);
  const u32 rest = addr(z) - 4 + 992;
  ASSERT_TRUE(view.freeLarge.count(rest));
  EXPECT_EQ(at(rest), 80u);
}

TEST_F(HeapTest, ArenasApartAreJoinedByAGapThatNeverMerges) {
  parent.minGrant = 4096;
  // Fill the first arena exactly so that the next request needs a new one.
  void* a = allocate(4096 - 16 - 8, 1);
  ASSERT_NE(a, nullptr);
  parent.skip = 48;
  void* b = allocate(4096 - 16 - 8, 1);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(parent.calls, 2);
  HeapView view;
  checkHeap(heap, &ledger, &view);
  ASSERT_EQ(view.gaps.size(), 1u);
  EXPECT_EQ(view.gaps[0], addr(a) - 4 + 4080);  // at the old end marker
  EXPECT_EQ(at(view.gaps[0]), (addr(b) - 4 - view.gaps[0]) | 3);
  release(a);
  release(b);
  view = HeapView();
  checkHeap(heap, &ledger, &view);
  EXPECT_EQ(view.freeLarge, (std::set<u32>{addr(a) - 4, addr(b) - 4}));
}

TEST_F(HeapTest, ArenaStartingAtTheEndMarkerContinuesTheHeap) {
  parent.minGrant = 4096;
  void* a = allocate(4096 - 16 - 8, 1);
  parent.overlapNext = true;
  void* b = allocate(2000, 1);
  ASSERT_NE(b, nullptr);
  // The new block begins at the old end marker, with no gap.
  EXPECT_EQ(addr(b) - 4, addr(a) - 4 + 4080);
  HeapView view;
  checkHeap(heap, &ledger, &view);
  EXPECT_TRUE(view.gaps.empty());
  release(a);
  release(b);
  view = HeapView();
  checkHeap(heap, &ledger, &view);
  EXPECT_EQ(view.freeLarge.size(), 1u);
}

TEST_F(HeapTest, ArenaSmallerThanAskedIsKeptForSmallerRequests) {
  parent.minGrant = 0;
  parent.grantOnly = 1024;
  EXPECT_EQ(allocate(5000, 1), nullptr);
  EXPECT_EQ(parent.calls, 1);
  check();
  EXPECT_EQ(heap.bytesInUse(), 0u);
  EXPECT_EQ(heap.bytesFree(), 1024u - 16u);
  // A smaller request is served from it without asking the parent again.
  void* p = allocate(500, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(parent.calls, 1);
  check();
  // An arena too small for any block is not used at all.
  parent.grantOnly = 64;
  EXPECT_EQ(allocate(5000, 1), nullptr);
  check();
}

TEST_F(HeapTest, ParentFailureAnswersNull) {
  parent.fail = true;
  EXPECT_EQ(heap.alloc(10), nullptr);
  EXPECT_EQ(heap.alloc(1000), nullptr);
  EXPECT_EQ(heap.bytesInUse(), 0u);
  check();
}

// A parent that allocates from the heap while it fails (its error report)
// gets null for that request, and the heap does not ask it again from
// inside: that recursed until the stack ran out.
// A full heap refuses small requests at once: the search for a free block
// to cut a slab from is not a walk of every block when none can hold one
// (a frame that asked thousands of times never ended). A freed block
// serves the next small request again. (A heap without tags: each test
// heap that has them holds one of the few thread-slot keys for good.)
TEST(FullHeapTest, AFullHeapRefusesSmallRequestsWithoutWalkingIt) {
  TestParent parent(4 << 20);
  MemoryAllocator heap(&parent);
  std::vector<void*> large;
  for (void* p; (p = heap.alloc(100)) != nullptr;) large.push_back(p);
  for (const size_t small : {24u, 56u})
    while (heap.alloc(small) != nullptr) {
    }
  ASSERT_GT(large.size(), 20000u);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100000; ++i) {
    ASSERT_EQ(heap.alloc(24), nullptr);
    ASSERT_EQ(heap.alloc(56), nullptr);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A walk of every block for each request takes minutes here.
  EXPECT_LT(seconds, 2.0);
  heap.free(large[large.size() / 2]);
  EXPECT_NE(heap.alloc(24), nullptr);
  checkHeap(heap, nullptr);
}

TEST_F(HeapTest, AParentThatFailsAndAllocatesIsNotAskedAgainFromInside) {
  parent.fail = true;
  parent.reenter = &heap;
  for (size_t size : {10u, 40u, 1000u}) {
    parent.calls = 0;
    parent.deepest = 0;
    EXPECT_EQ(heap.alloc(size), nullptr) << size;
    EXPECT_EQ(parent.deepest, 1) << size;
    // The slab refill and the large block: two arenas asked for at most.
    EXPECT_LE(parent.calls, 2) << size;
  }
  EXPECT_EQ(heap.bytesInUse(), 0u);
  check();
  // With memory again the heap grows as before.
  parent.fail = false;
  void* p = allocate(40, 0);
  EXPECT_NE(p, nullptr);
  release(p);
  check();
}

// A table made once and kept is never null: without heap it takes its own
// static place, and a second such call answers that same object.
TEST(KeptObjectTest, WithoutHeapTheObjectTakesItsStaticPlace) {
  if (!ExhaustedHeap::available()) GTEST_SKIP() << "allocations do not come from the engine heap";
  struct Table {
    int value = 7;
  };
  Table* spare = nullptr;
  Table* again = nullptr;
  {
    ExhaustedHeap dry;
    spare = Utils::keptObject<Table>();
    again = Utils::keptObject<Table>();
  }
  ASSERT_NE(spare, nullptr);
  EXPECT_EQ(spare, again);
  EXPECT_EQ(spare->value, 7);
  // With heap the object is a heap block of its own.
  Table* made = Utils::keptObject<Table>();
  ASSERT_NE(made, nullptr);
  EXPECT_NE(made, spare);
  EXPECT_EQ(made->value, 7);
  delete made;
}

TEST_F(HeapTest, TagsFollowTheThreadSlot) {
  int saved = -1;
  EXPECT_EQ(heap.pushTag(3, &saved), ZY_OK);
  EXPECT_EQ(saved, 0);
  EXPECT_EQ(heap.currentTag(), 3);
  void* p = heap.alloc(100);
  EXPECT_EQ(heap.tagOf(p), 3);
  EXPECT_EQ(heap.bytesInUseForTag(3), 112u);
  heap.pushTag(saved);
  EXPECT_EQ(heap.currentTag(), 0);
  heap.free(p);
  EXPECT_EQ(heap.bytesInUseForTag(3), 0u);
  // Merged with the arena's free tail, whose bytes now count for tag 3.
  EXPECT_EQ(heap.bytesFreeForTag(3), heap.bytesFree());
  // Tags are kept modulo 64.
  void* q = heap.allocTagged(100, 64 + 5);
  EXPECT_EQ(heap.tagOf(q), 5);
  EXPECT_EQ(heap.bytesInUseForTag(5), 112u);
  EXPECT_EQ(heap.adjustTagBytes(5, -12), 112u);
  EXPECT_EQ(heap.bytesInUseForTag(5), 100u);
}

// A heap gives its thread-slot key back when it goes: more heaps made and
// dropped one after another than there are keys (32) all keep their tags.
TEST(HeapKeyTest, HeapsMadeInTurnAllKeepTheirTags) {
  for (int i = 0; i < 40; ++i) {
    TestParent p(1 << 20);
    MemoryAllocator h(&p);
    h.init();
    int saved = -1;
    h.pushTag(7, &saved);
    EXPECT_EQ(h.currentTag(), 7) << "heap " << i;
    void* b = h.alloc(40);
    EXPECT_EQ(h.tagOf(b), 7) << "heap " << i;
    h.free(b);
    h.pushTag(saved);
  }
}

TEST_F(HeapTest, ForeignPointersAreRefusedAndChangeNothing) {
  void* large = allocate(300, 0);
  void* small = allocate(16, 0);
  const u32 inUse = heap.bytesInUse(), freeBytes = heap.bytesFree();
  int onStack = 0;
  alignas(16) static unsigned char outside[64];
  const void* foreign[] = {nullptr, &onStack, outside, static_cast<char*>(large) + 1,
                           static_cast<char*>(large) + 8,
                           reinterpret_cast<void*>(uintptr_t(heap.endMarker()) + 4),
                           reinterpret_cast<void*>(uintptr_t(heap.heapStart()) - 12)};
  for (const void* p : foreign) {
    EXPECT_EQ(heap.blockSize(p), 0u) << p;
    EXPECT_EQ(heap.tagOf(p), 0) << p;
    EXPECT_FALSE(heap.isValidBlock(p)) << p;
    EXPECT_EQ(heap.chargeBlock(const_cast<void*>(p), 1), ZY_E_INVALIDARG) << p;
  }
  EXPECT_TRUE(heap.isValidBlock(large));
  // A freed block answers as absent.
  void* gone = allocate(400, 0);
  release(gone);
  EXPECT_EQ(heap.blockSize(gone), 0u);
  EXPECT_FALSE(heap.isValidBlock(gone));
  EXPECT_EQ(heap.chargeBlock(gone, 1), ZY_E_INVALIDARG);
  // chargeBlock refuses tag 0 and blocks that already carry a tag.
  EXPECT_EQ(heap.chargeBlock(large, 64), ZY_E_INVALIDARG);
  void* tagged = allocate(300, 2);
  EXPECT_EQ(heap.chargeBlock(tagged, 1), ZY_E_INVALIDARG);
  heap.free(nullptr);
  ledger.erase(tagged);
  heap.free(tagged);
  EXPECT_EQ(heap.bytesInUse(), inUse);
  EXPECT_EQ(heap.bytesFree(), freeBytes);
  check();
  // An untagged block moves to the tag it is charged to.
  EXPECT_EQ(heap.chargeBlock(small, 4), ZY_OK);
  EXPECT_EQ(heap.tagOf(small), 4);
  EXPECT_EQ(heap.bytesInUseForTag(4), 32u);
  ledger[small].tag = 4;
  check();
}

// Random allocations and frees against a ledger, every invariant checked
// after each step.
TEST_F(HeapTest, RandomWorkloadKeepsEveryInvariant) {
  parent.minGrant = 32768;
  std::vector<void*> live;
  for (int step = 0; step < 2500; ++step) {
    const u32 r = rng() % 100;
    if (r < 55 || live.empty()) {
      size_t size;
      const u32 kind = rng() % 10;
      if (kind < 5) size = rng() % 57;
      else if (kind < 9) size = 57 + rng() % 2000;
      else size = 2000 + rng() % 40000;
      if ((step / 500) % 3 == 1) parent.skip = 16 * (rng() % 4);
      void* p = allocate(size, 1 + static_cast<int>(rng() % 7));
      ASSERT_NE(p, nullptr) << "step " << step;
      ASSERT_EQ(heap.blockSize(p) >= size, true);
      live.push_back(p);
    } else {
      const size_t i = rng() % live.size();
      ASSERT_NO_FATAL_FAILURE(release(live[i]));
      live[i] = live.back();
      live.pop_back();
    }
    check();
    if (HasFatalFailure() || HasFailure()) FAIL() << "step " << step;
  }
  for (void* p : live) release(p);
  HeapView view;
  checkHeap(heap, &ledger, &view);
  for (int t = 1; t < 64; ++t) EXPECT_EQ(heap.bytesInUseForTag(t), 0u);
  EXPECT_EQ(heap.bytesInUse(), heap.bytesInUseForTag(0));
}

// Growth in place: the block takes the free block after it, split as a
// fresh block of the new size would be; anything else leaves it alone.
TEST_F(HeapTest, GrowInPlaceTakesTheFreeBlockAfterIt) {
  struct Case {
    const char* name;
    size_t first;     // the block that grows
    size_t neighbour;  // the block after it, freed unless kept
    bool keep;
    size_t grow;
    bool grows;
    u32 usable;  // after the call
    u32 rest;    // the free block left after it (0: none)
  } cases[] = {
      {"split", 1000, 2000, false, 2500, true, 2504, 512},
      {"whole neighbour", 1000, 2000, false, 3000, true, 3016, 0},
      {"within 64 bytes taken whole", 1000, 2000, false, 2960, true, 3016, 0},
      {"80 bytes left split off", 1000, 2000, false, 2936, true, 2936, 80},
      {"too small", 1000, 2000, false, 3017, false, 1000, 2016},
      {"neighbour in use", 1000, 2000, true, 1500, false, 1000, 0},
      {"already fits", 1000, 2000, false, 1000, true, 1000, 2016},
  };
  for (const Case& c : cases) {
    // Tags are given with each request: no thread slot taken for them.
    TestParent p(1 << 20);
    MemoryAllocator h(&p);
    void* a = h.allocTagged(c.first, 3);
    void* b = h.allocTagged(c.neighbour, 4);
    void* guard = h.allocTagged(100, 1);
    ASSERT_TRUE(a && b && guard) << c.name;
    std::memset(a, 0x5A, c.first);
    if (!c.keep) h.free(b);
    const u32 inUse = h.bytesInUse(), freeBytes = h.bytesFree();
    const u32 before = h.blockSize(a);
    EXPECT_EQ(h.growInPlace(a, c.grow), c.grows) << c.name;
    EXPECT_EQ(h.blockSize(a), c.usable) << c.name;
    EXPECT_EQ(h.tagOf(a), 3) << c.name;
    EXPECT_EQ(h.bytesInUseForTag(3), c.usable + 8) << c.name;
    EXPECT_EQ(h.bytesInUse(), inUse + c.usable - before) << c.name;
    EXPECT_EQ(h.bytesFree(), freeBytes - (c.usable - before)) << c.name;
    const unsigned char* bytes = static_cast<const unsigned char*>(a);
    for (size_t i = 0; i < c.first; ++i) ASSERT_EQ(bytes[i], 0x5A) << c.name << " byte " << i;
    HeapView view;
    checkHeap(h, nullptr, &view);
    const u32 after = addr(a) - 4 + c.usable + 8;
    if (c.rest) {
      ASSERT_TRUE(view.freeLarge.count(after)) << c.name;
      EXPECT_EQ(at(after), c.rest) << c.name;
      EXPECT_EQ(h.bytesFreeForTag(4), c.rest) << c.name;
    } else {
      EXPECT_FALSE(view.freeLarge.count(after)) << c.name;
    }
  }
}

TEST_F(HeapTest, GrowInPlaceRefusesWhatIsNotAWholeLargeBlock) {
  void* small = allocate(16, 2);
  void* large = allocate(300, 2);
  void* after = allocate(2000, 2);
  void* guard = allocate(100, 2);
  ASSERT_TRUE(small && large && after && guard);
  release(after);
  const u32 inUse = heap.bytesInUse(), freeBytes = heap.bytesFree();
  alignas(16) static unsigned char outside[64];
  const void* refused[] = {small, nullptr, outside, static_cast<char*>(large) + 16, after};
  for (const void* p : refused) EXPECT_FALSE(heap.growInPlace(const_cast<void*>(p), 1000)) << p;
  // Beyond what a block's size field holds.
  EXPECT_FALSE(heap.growInPlace(large, 0x4000000));
  EXPECT_EQ(heap.bytesInUse(), inUse);
  EXPECT_EQ(heap.bytesFree(), freeBytes);
  check();
}

// Growth mixed into random allocations and frees, every invariant checked
// after each step; a grown block keeps its bytes.
TEST_F(HeapTest, RandomGrowthKeepsEveryInvariant) {
  parent.minGrant = 32768;
  std::vector<void*> live;
  for (int step = 0; step < 2000; ++step) {
    const u32 r = rng() % 100;
    if (r < 45 || live.empty()) {
      const size_t size = rng() % 3 ? 57 + rng() % 2000 : rng() % 57;
      void* p = allocate(size, 1 + static_cast<int>(rng() % 7));
      ASSERT_NE(p, nullptr) << "step " << step;
      live.push_back(p);
    } else if (r < 75) {
      void* p = live[rng() % live.size()];
      Live& l = ledger.at(p);
      const size_t wanted = l.size + 1 + rng() % 3000;
      const bool large = l.usable > 56;
      const bool fits = wanted <= l.usable;
      if (heap.growInPlace(p, wanted)) {
        ASSERT_TRUE(large) << "step " << step;
        ASSERT_GE(heap.blockSize(p), wanted) << "step " << step;
        if (fits) {
          ASSERT_EQ(heap.blockSize(p), l.usable) << "step " << step;
        }
        std::memset(static_cast<char*>(p) + l.size, l.fill, wanted - l.size);
        l.size = wanted;
        l.usable = heap.blockSize(p);
      } else {
        ASSERT_FALSE(large && fits) << "step " << step;
        ASSERT_EQ(heap.blockSize(p), l.usable) << "step " << step;
      }
    } else {
      const size_t i = rng() % live.size();
      ASSERT_NO_FATAL_FAILURE(release(live[i]));
      live[i] = live.back();
      live.pop_back();
    }
    check();
    if (HasFatalFailure() || HasFailure()) FAIL() << "step " << step;
  }
  for (void* p : live) release(p);
  check();
}

TEST(AllocatorTest, BaseDefaults) {
  TestParent base(4096);
  base.minGrant = 0;
  EXPECT_NE(base.allocTagged(64, 3), nullptr);  // forwards to alloc, ignoring the tag
  EXPECT_EQ(base.calls, 1);
  EXPECT_EQ(base.lastAsked, 64u);
  int saved = 9;
  EXPECT_EQ(base.pushTag(2, &saved), ZY_E_NOTIMPL);
  EXPECT_EQ(saved, 9);
  EXPECT_EQ(base.currentTag(), 0);
  EXPECT_EQ(base.chargeBlock(&saved, 1), ZY_E_NOTIMPL);
  EXPECT_FALSE(base.isValidBlock(&saved));
  EXPECT_EQ(base.tagOf(&saved), 0);
  EXPECT_EQ(base.bytesInUseForTag(1), 0u);
  EXPECT_EQ(base.bytesFreeForTag(1), 0u);
  EXPECT_EQ(base.adjustTagBytes(1, 100), 0u);
  EXPECT_EQ(base.bytesInUseForTag(1), 0u);
}

TEST(GlobalHeapTest, PushAndPopTagAroundWork) {
  Allocator* g = Allocator::global();
  ASSERT_EQ(Allocator::global(), g);
  // No test macro between push and pop: they may allocate under the tag.
  int saved = -1;
  Allocator::pushTag(saved, 3);
  const u32 before = g->bytesInUseForTag(3);
  void* p = g->alloc(100);
  const int tag = g->tagOf(p);
  const u32 usable = g->blockSize(p);
  const u32 during = g->bytesInUseForTag(3);
  g->free(p);
  const u32 after = g->bytesInUseForTag(3);
  Allocator::popTag(saved);
  EXPECT_EQ(saved, 0);
  EXPECT_EQ(g->currentTag(), 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(addr(p) % 16, 0u);
  EXPECT_EQ(tag, 3);
  // A used heap may hand out a free block up to 64 bytes larger, whole.
  EXPECT_GE(usable, 104u);
  EXPECT_LE(usable, 104u + 64u);
  EXPECT_EQ(during, before + usable + 8);
  EXPECT_EQ(after, before);
}

TEST(GlobalHeapTest, OperatorsAnswerNullAndAlign) {
  volatile size_t huge = size_t(1) << 40;
  EXPECT_EQ(::operator new(huge, std::nothrow), nullptr);
  EXPECT_EQ(::operator new[](huge), nullptr);
  EXPECT_EQ(::operator new(size_t(0x4000000)), nullptr);
  for (size_t align : {size_t(16), size_t(32), size_t(64), size_t(4096)}) {
    void* p = ::operator new(100, std::align_val_t(align));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % align, 0u) << align;
    std::memset(p, 0xAB, 100);
    ::operator delete(p, std::align_val_t(align));
  }
  int* v = new int[10];
  EXPECT_EQ(reinterpret_cast<uintptr_t>(v) % 16, 0u);
#if !defined(ZY_SYSTEM_ALLOC)
  EXPECT_TRUE(Allocator::global()->blockSize(v) >= 40);
#endif
  delete[] v;
}

#if !defined(ZY_SYSTEM_ALLOC)
// The host layer's work on an engine thread takes nothing from the engine
// heap, so the heap's figures count the engine's blocks only; a block goes
// back where it came from whichever side frees it.
TEST(GlobalHeapTest, HostWorkOnAnEngineThreadLeavesTheHeapAlone) {
  // Through volatile pointers: a compiler may elide a new/delete pair it
  // sees whole, and then no heap sees the block.
  void* (*volatile allocate)(std::size_t) = ::operator new[];
  void (*volatile release)(void*) noexcept = ::operator delete[];
  Allocator* g = Allocator::global();  // makes this an engine thread
  const u32 before = g->bytesInUse();
  void* engine = allocate(100);
  const u32 withEngineBlock = g->bytesInUse();
  EXPECT_GT(withEngineBlock, before);
  u32 inScope = 0;
  void* host = nullptr;
  {
    hostmem::Scope outer;
    {
      hostmem::Scope nested;
      std::string text(300, 'x');
      host = allocate(200);
      inScope = g->bytesInUse();
    }
    release(engine);  // an engine block freed during host work
  }
  EXPECT_EQ(inScope, withEngineBlock);
  EXPECT_EQ(g->bytesInUse(), before);
  release(host);  // a host block freed outside
  EXPECT_EQ(g->bytesInUse(), before);
  // Made in host memory, its own blocks too.
  struct Device {
    std::vector<int> state = std::vector<int>(1000);
  };
  Device* d = hostmem::make<Device>();
  EXPECT_EQ(g->bytesInUse(), before);
  delete d;
  // Out of every scope, the heap serves again.
  void* after = allocate(4000);
  EXPECT_GT(g->bytesInUse(), before);
  release(after);
}
#endif

// The test hook refuses the chosen request of an engine thread, once, from
// then on, or once and then once more a given count later; it counts every
// request, refused or not; host work on the engine thread and a host
// thread's requests are not the engine's.
TEST(GlobalHeapTest, ChosenRequestsAreRefusedAndCounted) {
  Allocator::global();  // makes this an engine thread
  struct Case {
    uint64_t nth;
    bool persistent;
    uint64_t then;     // failRequestThen's second refusal, that many after nth
    bool answered[5];  // five requests in a row
  };
  const Case cases[] = {
      {0, false, 0, {true, true, true, true, true}},
      {1, false, 0, {false, true, true, true, true}},
      {3, false, 0, {true, true, false, true, true}},
      {3, true, 0, {true, true, false, false, false}},
      {9, true, 0, {true, true, true, true, true}},
      {1, false, 1, {false, false, true, true, true}},
      {2, false, 2, {true, false, true, false, true}},
      {4, false, 3, {true, true, true, false, true}},
      {0, false, 1, {true, true, true, true, true}},
  };
  for (const Case& c : cases) {
    eefail::reset();
    const u32 refusedBefore = Allocator::refusedRequests();
    // Nothing else may allocate between the requests: no container here.
    bool answered[5];
    if (c.then != 0)
      eefail::failRequestThen(c.nth, c.then);
    else
      eefail::failRequest(c.nth, c.persistent);
    for (int i = 0; i < 5; ++i) {
      void* p = ::operator new(24 + 100 * i, std::nothrow);
      answered[i] = p != nullptr;
      ::operator delete(p);
    }
    eefail::stop();
    EXPECT_EQ(eefail::requests(), 5u);
    u32 refused = 0;
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(answered[i], c.answered[i])
          << c.nth << (c.persistent ? "+" : "") << " then " << c.then << " request " << i + 1;
      refused += c.answered[i] ? 0 : 1;
    }
    EXPECT_EQ(Allocator::refusedRequests() - refusedBefore, refused);
  }
  // Counted from the call, not from the reset.
  eefail::reset();
  ::operator delete(::operator new(8));
  eefail::failRequest(1, false);
  EXPECT_EQ(::operator new(8, std::nothrow), nullptr);
  EXPECT_EQ(eefail::requests(), 2u);
  eefail::failRequest(1, true);
  {
    hostmem::Scope host;
    void* p = ::operator new(8);
    EXPECT_NE(p, nullptr);
    ::operator delete(p);
  }
  void* fromHost = nullptr;
  {
    hostmem::Scope host;  // the thread's own state is the host's
    std::thread([&fromHost] { fromHost = ::operator new(8); }).join();
  }
  EXPECT_NE(fromHost, nullptr);
  ::operator delete(fromHost);
  EXPECT_EQ(eefail::requests(), 2u);
  EXPECT_EQ(::operator new(8, std::nothrow), nullptr);
  eefail::reset();
}

namespace {

// Refuses one request of the engine heap (by the test hook) and one the
// heap cannot serve, then one of the global operators: answers how many
// the calling thread's count grew by.
u32 refuseThree() {
  const u32 start = Allocator::refusedRequests();
  eefail::failRequest(1, false);
  Allocator::global()->free(Allocator::global()->alloc(64));
  Allocator::global()->free(Allocator::global()->alloc(size_t(MemoryAllocator::MAX_REQUEST) + 1));
  ::operator delete(::operator new(size_t(MemoryAllocator::MAX_REQUEST) + 1, std::nothrow));
  return Allocator::refusedRequests() - start;
}

void refuseOnEngineThread(void* grew) { *static_cast<u32*>(grew) = refuseThree(); }

}  // namespace

// A refusal counts for the thread that made the request: a step that
// compares this thread's count before and after is not told of requests
// refused meanwhile on a host thread (served on the heap's lock or by the
// system allocator) or on another engine thread.
TEST(GlobalHeapTest, RefusalsCountForTheThreadThatMadeThem) {
  Allocator::global();
  sysThreadManager();
  eefail::reset();
  const u32 mine = Allocator::refusedRequests(), all = Utils::refusedRequestsOfAllThreads();
  u32 grewOnHost = 0;
  {
    hostmem::Scope host;  // the thread's own state is the host's
    std::thread([&grewOnHost] { grewOnHost = refuseThree(); }).join();
  }
  EXPECT_EQ(grewOnHost, 3u);
  EXPECT_EQ(Allocator::refusedRequests(), mine) << "a host thread's refusals";
  u32 grewOnEngine = 0;
  s64 id = -1;
  ASSERT_EQ(sysCreateThread(refuseOnEngineThread, &grewOnEngine, &id, 0, 3), 0);
  ASSERT_EQ(sysDestroyThread((int)id), 0);
  EXPECT_EQ(grewOnEngine, 3u);
  EXPECT_EQ(Allocator::refusedRequests(), mine) << "another engine thread's refusals";
  EXPECT_EQ(refuseThree(), 3u);
  // The program's total counts them all.
  EXPECT_EQ(Utils::refusedRequestsOfAllThreads() - all, 9u);
  eefail::reset();
}

// A sweep runs the scenario once to count, then with each request refused
// in turn, once and from then on.
TEST(GlobalHeapTest, SweepRefusesEachRequestInTurn) {
  Allocator::global();
  int runs = 0;
  int seen[2][4] = {};  // [persistent][refused request] -> runs that saw it refused
  const uint64_t k = allocsweep::sweep("three blocks", [&](const allocsweep::Run& run) {
    ++runs;
    void* blocks[3];
    for (void*& b : blocks) b = ::operator new(40, std::nothrow);
    for (int i = 0; i < 3; ++i)
      if (!blocks[i]) ++seen[run.persistent][i + 1];
    run.recover();
    for (void* b : blocks) ::operator delete(b);
    if (run.n != 0) {
      EXPECT_TRUE(run.reached());
      EXPECT_EQ(blocks[run.n - 1], nullptr);
    }
  });
  EXPECT_EQ(k, 3u);
  EXPECT_EQ(runs, 7);
  const int once[4] = {0, 1, 1, 1}, from[4] = {0, 1, 2, 3};
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(seen[0][i], once[i]) << i;
    EXPECT_EQ(seen[1][i], from[i]) << i;
  }
  const std::vector<uint64_t> ns = allocsweep::plan(1000);
  if (!allocsweep::fullSweep()) {
    EXPECT_EQ(ns.size(), 200u + 800u / 7 + 1);  // the last one too
    EXPECT_EQ(ns[200], 207u);
    EXPECT_EQ(ns.back(), 1000u);
  }
}

TEST(GlobalHeapTest, DemanglerHooksCopyAndRelease) {
  char* a = static_cast<char*>(Utils::demangleAlloc(8));
  ASSERT_NE(a, nullptr);
  std::memcpy(a, "abcdefgh", 8);
  char* b = static_cast<char*>(Utils::demangleRealloc(a, 8, 200));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(std::memcmp(b, "abcdefgh", 8), 0);
  char* c = static_cast<char*>(Utils::demangleRealloc(b, 200, 4));
  EXPECT_EQ(std::memcmp(c, "abcd", 4), 0);
  Utils::demangleFree(c);
}

// Host threads that are no engine threads allocate at the same time as the
// engine thread (this one); the heap stays whole, the host threads' blocks
// carry tag 0 and the engine thread's its own tag.
TEST_F(HeapTest, HostThreadsAllocateSafely) {
  ASSERT_TRUE(sysOnEngineThread());
  parent.minGrant = 256 << 10;
  std::atomic<int> wrongTags{0};
  std::atomic<int> failures{0};
  std::atomic<int> overwritten{0};
  std::atomic<int> running{0};
  // Each block is filled with its owner's byte and checked before it goes
  // back: a block handed out twice shows.
  auto work = [this, &wrongTags, &failures, &overwritten](int seed, int tag) {
    std::mt19937 r(seed);
    std::vector<std::pair<u8*, u32>> mine;
    mine.reserve(64);
    const u8 fill = u8(0x40 + seed);
    for (int i = 0; i < 20000; ++i) {
      if (mine.size() < 64 && r() % 2) {
        const u32 size = r() % 3000;
        u8* p = static_cast<u8*>(heap.alloc(size));
        if (p == nullptr) {
          ++failures;
          continue;
        }
        if (heap.tagOf(p) != tag) ++wrongTags;
        std::memset(p, fill, size);
        mine.emplace_back(p, size);
      } else if (!mine.empty()) {
        const std::pair<u8*, u32> b = mine.back();
        for (u32 k = 0; k < b.second; ++k)
          if (b.first[k] != fill) {
            ++overwritten;
            break;
          }
        heap.free(b.first);
        mine.pop_back();
      }
    }
    for (const auto& b : mine) heap.free(b.first);
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&work, &running, t] {
      ++running;
      work(t, 0);
    });
  }
  while (running.load() < 4) std::this_thread::yield();
  int saved = 0;
  heap.pushTag(5, &saved);
  work(99, 5);
  heap.pushTag(saved);
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(wrongTags.load(), 0);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(overwritten.load(), 0);
  check();
  for (int t = 1; t < 64; ++t) EXPECT_EQ(heap.bytesInUseForTag(t), 0u);
}

// The heap's lock alone: the engine thread (this one) and host threads
// never hold it at the same time, whichever side comes first. The host
// threads go on while the engine thread takes its rounds, pausing between
// theirs so that it gets in, and it stays inside for longer than a host
// thread takes to come in, so that a side coming in too early is caught.
TEST(HeapLockTest, EngineAndHostThreadsExcludeEachOther) {
  ASSERT_TRUE(sysOnEngineThread());
  static Utils::HeapLock lock;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<bool> engineDone{false};
  volatile long counter = 0;
  const int kHosts = 1, kEngineRounds = 1000, kHostSteps = 2000, kEngineSteps = 5000;
  auto round = [&](int steps) {
    lock.lock();
    if (inside.exchange(1, std::memory_order_relaxed) != 0) ++overlaps;
    for (int k = 0; k < steps; ++k) counter = counter + 1;
    inside.store(0, std::memory_order_relaxed);
    lock.unlock();
  };
  std::atomic<long> hostRounds{0};
  std::atomic<int> running{0};
  std::vector<std::thread> hosts;
  for (int t = 0; t < kHosts; ++t)
    hosts.emplace_back([&] {
      ++running;
      while (!engineDone.load()) {
        round(kHostSteps);
        ++hostRounds;
        for (volatile int k = 0; k < 500; k = k + 1) {
        }
      }
    });
  while (running.load() < kHosts) std::this_thread::yield();
  for (int i = 0; i < kEngineRounds; ++i) round(kEngineSteps);
  engineDone = true;
  for (std::thread& t : hosts) t.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, hostRounds.load() * kHostSteps + long(kEngineRounds) * kEngineSteps);
}

// Whichever side holds the lock, the other waits until it lets go.
TEST(HeapLockTest, WhoeverIsInsideKeepsTheOtherSideOut) {
  ASSERT_TRUE(sysOnEngineThread());
  static Utils::HeapLock lock;
  for (const bool engineFirst : {true, false}) {
    SCOPED_TRACE(engineFirst ? "engine first" : "host first");
    std::atomic<int> hostState{0};  // 1 holds the lock, 2 has let it go
    std::atomic<bool> hostInside{false};
    std::atomic<bool> released{false};
    if (engineFirst) lock.lock();
    std::thread host([&] {
      if (engineFirst) {
        lock.lock();
        hostInside = true;
        lock.unlock();
        return;
      }
      lock.lock();
      hostState = 1;
      while (!released.load()) std::this_thread::yield();
      hostState = 2;
      lock.unlock();
    });
    if (engineFirst) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      EXPECT_FALSE(hostInside.load());  // still waiting
      lock.unlock();
      host.join();
      EXPECT_TRUE(hostInside.load());
      continue;
    }
    while (hostState.load() != 1) std::this_thread::yield();
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      released = true;
    });
    lock.lock();
    EXPECT_EQ(hostState.load(), 2);  // in only once the host let go
    lock.unlock();
    releaser.join();
    host.join();
  }
}

TEST(GlobalHeapTest, OperatorsFromHostThreadsBalance) {
  Allocator* g = Allocator::global();
  const u32 before = g->bytesInUse();
  {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t] {
        std::mt19937 r(t);
        for (int i = 0; i < 20000; ++i) {
          char* p = new char[r() % 2000];
          delete[] p;
        }
      });
    }
    for (std::thread& t : threads) t.join();
  }
  EXPECT_EQ(g->bytesInUse(), before);
}

}  // namespace
