#include "utils/lumpalloc.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

using Utils::LumpAllocator;

TEST(LumpAllocatorTest, CellSizesFollowElementAndAlignment) {
  struct Case {
    u32 element, alignment, cell;
  } cases[] = {{1, 1, 4}, {3, 1, 4}, {5, 1, 5}, {40, 4, 40}, {41, 4, 44}, {64, 64, 64}, {65, 64, 128}, {1, 16, 16}};
  for (const Case& c : cases) {
    LumpAllocator lumps(c.element, 4096, 1024, c.alignment);
    EXPECT_EQ(lumps.cellSize(), c.cell) << c.element << "/" << c.alignment;
    // Cells are carved in address order at the alignment.
    char* a = static_cast<char*>(lumps.alloc(0));
    char* b = static_cast<char*>(lumps.alloc(0));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(b - a, static_cast<ptrdiff_t>(c.cell));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % c.alignment, 0u);
  }
}

TEST(LumpAllocatorTest, FreedCellsAreReusedLatestFirst) {
  LumpAllocator lumps(64, 0x100000, 0x40000, 64);
  void* a = lumps.alloc(64);
  void* b = lumps.alloc(64);
  EXPECT_EQ(lumps.bytesFree(), 0u);
  lumps.free(a);
  lumps.free(b);
  EXPECT_EQ(lumps.bytesFree(), 128u);
  EXPECT_EQ(lumps.alloc(64), b);
  EXPECT_EQ(lumps.alloc(64), a);
  EXPECT_EQ(lumps.bytesFree(), 0u);
  EXPECT_EQ(lumps.bytesInUse(), 0x100000u);
  EXPECT_EQ(lumps.blockSize(a), 0u);
}

TEST(LumpAllocatorTest, AddressesOutsideCarvedCellsAreIgnored) {
  LumpAllocator lumps(16, 1024, 1024, 16);
  char* a = static_cast<char*>(lumps.alloc(0));
  int local = 0;
  void* bad[] = {nullptr, &local, a + 1, a + 8, a - 16 /* the lump header */, a + 16 /* not carved yet */,
                 a + 4096};
  for (void* p : bad) lumps.free(p);
  EXPECT_EQ(lumps.bytesFree(), 0u);
  char* b = static_cast<char*>(lumps.alloc(0));
  EXPECT_EQ(b, a + 16);
}

TEST(LumpAllocatorTest, FullLumpAddsOneOfTheLumpSize) {
  // A first lump with room for exactly two 40-byte cells after its header.
  LumpAllocator sized(40, 24 + 80, 512, 8);
  void* a = sized.alloc(0);
  void* b = sized.alloc(0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const u32 lumpsBefore = LumpAllocator::extraLumpCount();
  EXPECT_EQ(sized.bytesInUse(), 104u);
  void* c = sized.alloc(0);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(LumpAllocator::extraLumpCount(), lumpsBefore + 1);
  EXPECT_EQ(sized.bytesInUse(), 104u + 512u);
  // A cell of the older lump still returns to the free list.
  sized.free(a);
  EXPECT_EQ(sized.alloc(0), a);
  // A lump too small for one cell answers null.
  LumpAllocator tiny(40, 16, 16, 8);
  EXPECT_EQ(tiny.alloc(0), nullptr);
}

TEST(LumpAllocatorTest, LumpsAreChargedToTagZero) {
  Utils::Allocator* g = Utils::Allocator::global();
  int saved = 0;
  Utils::Allocator::pushTag(saved, 3);
  const u32 tag0 = g->bytesInUseForTag(0);
  const u32 lumpsBefore = LumpAllocator::extraLumpCount();
  LumpAllocator lumps(32, 8192, 4096, 16);
  std::vector<void*> cells(1000);
  for (void*& cell : cells) cell = lumps.alloc(0);
  Utils::Allocator::popTag(saved);
  EXPECT_EQ(std::set<void*>(cells.begin(), cells.end()).size(), 1000u);
  // 255 cells in the first lump, 127 in each further one.
  EXPECT_EQ(LumpAllocator::extraLumpCount(), lumpsBefore + 6);
  EXPECT_EQ(lumps.bytesInUse(), 8192u + 6 * 4096u);
  EXPECT_EQ(g->bytesInUseForTag(0) - tag0, 8208u + 6 * 4112u);
}

}  // namespace
