/*
 * Checks how the platform layer hands out EE memory: the arithmetic that sizes a growth, the
 * growth itself, the allocator built on it, and the parsing of the limit that bounds it. The heap
 * end is shared by the whole process and moves up as memory is granted, so the tests that use up
 * the memory run in a child process and report through exit codes. The remaining tests cover
 * address checks, services the platform answers with failure, and the assert message.
 */
#include "sys/ps2/sysplatform.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "ee/eememory.h"
#include "utils/allocator.h"
#include "utils/result.h"

namespace {

TEST(SysHeapTest, GrantSizes) {
  // With this limit, a heap ending at 0x1900000 has 0x1FF0000 - 0x1900000 = 0x6F0000 bytes left. A
  // request that fits receives all of them, while 0x700000 does not fit and is granted 2 MiB, or
  // whatever is left if that is smaller. A caller must therefore compare the grant with what it
  // asked for.
  const u32 limit = 0x1FF0000;
  struct Case {
    u32 end, size;
    bool first;
    u32 limit, grant, pad;
  } cases[] = {
      {0x100000, 0x100000, true, limit, 0x1800000, 0},    // first growth is at least 24 MiB
      {0x100000, 0x1900000, true, limit, 0x1900000, 0},
      {0x100000, 0x100, true, 0x1000000, 0xF00000, 0},    // a lower limit caps it
      {0x1900000, 0x1000, false, limit, 0x6F0000, 0},     // later: everything up to the limit
      {0x1900000, 0x6F0000, false, limit, 0x6F0000, 0},   // ends exactly at the limit
      {0x1900000, 0x700000, false, limit, 0x200000, 0},   // does not fit: 2 MiB, less than asked
      {0x1F00000, 0x200000, false, limit, 0xF0000, 0},    // never past the limit
      {0x1900008, 0x1000, false, limit, 0x6F0000 - 16, 8}, // alignment pad comes first
      {0x1FF0000, 0x10, false, limit, 0, 0},              // full
      {0x1FEFFF8, 0x10, false, limit, 0, 8},              // only the pad would fit
  };
  for (const Case& c : cases) {
    // Starts at a value no case expects, so a pad left unwritten shows up even when the grant is
    // 0.
    u32 pad = 99;
    EXPECT_EQ(sysHeapGrantSize(c.end, c.size, c.first, c.limit, &pad), c.grant)
        << std::hex << c.end << " " << c.size << " " << c.first;
    EXPECT_EQ(pad, c.pad) << std::hex << c.end;
  }
}

TEST(SysHeapTest, ValidAddresses) {
  struct Case {
    u32 address;
    int result;
  } cases[] = {{0x100000, 0},     {0x20100000, 0},  {0x30000010, 0},  {0x70000000, 0},
               {0x70003FF0, 0},   {0x70004000, -1}, {0x7000FFF0, -1}, {0x100001, -1},
               {0x70000001, -1},  {0x10000000, -1}, {0x40000000, -1}, {0x80000000, -1},
               {0xF0000000, -1}};
  // The window at 0x70000000 is 16 KiB long: 0x70003FF0 is inside and 0x70004000 is just past it.
  // Odd addresses are refused even where the region itself is accepted.
  for (const Case& c : cases) EXPECT_EQ(sysIsValidAddress(c.address), c.result) << std::hex << c.address;
}

TEST(SysHeapTest, GlobalHeapLivesInEeMemory) {
  Utils::Allocator* g = Utils::Allocator::global();
  void* p = g->alloc(100);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(eeMemoryContainsPtr(p, 100));
  EXPECT_EQ(sysIsValidAddress(eeAddress(p)), 0);
  // The first arena took the first growth.
  EXPECT_GE(sysHeapUsed(), 0x1800000u);
  // An amount of 0 reads the current end without moving it.
  EXPECT_EQ(sysHeapEnd(0), eePointer(eeMemoryBreak()));
  g->free(p);
}

TEST(SysHeapTest, GrowthIsAlignedWritableAndStopsAtTheLimit) {
  EXPECT_EXIT(
      {
        u32 total = 0;
        for (int i = 0; i < 100; ++i) {
          const u32 usedBefore = sysHeapUsed();
          // In and out: the request goes in, the granted size comes back, and 0 comes back with a
          // null block.
          u32 size = 0x1000;
          char* block = static_cast<char*>(sysHeapGrow(&size));
          if (block == nullptr) {
            if (size != 0) std::exit(2);
            break;
          }
          if (eeAddress(block) % 16 != 0 || size < 0x1000) std::exit(3);
          // The block must end exactly at the new heap end. Use may rise by more than the grant,
          // because an alignment pad can precede the block.
          if (sysHeapEnd(0) != block + size || sysHeapUsed() < usedBefore + size) std::exit(4);
          // Touching the first and last byte shows that the whole grant is backed by writable
          // memory.
          block[0] = 1;
          block[size - 1] = 2;
          total += size;
        }
        if (eeMemoryBreak() > eeMemoryLimit() || total == 0) std::exit(5);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SysHeapTest, HostAllocatorReportsGrantsAndRunningOut) {
  EXPECT_EXIT(
      {
        Utils::HostAllocator host;
        for (int i = 0; i < 1000; ++i) {
          void* block = host.alloc(0x100000);
          if (block == nullptr) {
            // After a failed request the reported grant is 0, not the size of the previous one.
            const bool ok = host.blockSize(nullptr) == 0 && Utils::lastError() == ZY_E_OUTOFMEMORY;
            std::exit(ok ? 0 : 2);
          }
          // The grant, whatever block is named.
          if (host.blockSize(nullptr) < 0x10 || sysHeapEnd(0) != static_cast<char*>(block) + host.blockSize(block))
            std::exit(3);
        }
        std::exit(4);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SysHeapTest, HeapEndExtendsByTheAmountAsked) {
  char* before = static_cast<char*>(sysHeapEnd(0));
  // Extending answers the old end, which is the start of the new 64 bytes.
  char* got = static_cast<char*>(sysHeapEnd(64));
  ASSERT_EQ(got, before);
  EXPECT_EQ(sysHeapEnd(0), before + 64);
  std::memset(got, 0x5A, 64);
  // More than is left answers null and changes nothing.
  EXPECT_EQ(sysHeapEnd(eeMemoryLimit()), nullptr);
  EXPECT_EQ(sysHeapEnd(0), before + 64);
}

TEST(EeMemoryTest, ContainsChecksTheWholeRange) {
  // Moves the break above the base, so that the ranges below have memory to lie in.
  void* block = Utils::Allocator::global()->alloc(16);  // the heap's first growth
  ASSERT_NE(block, nullptr);
  EXPECT_TRUE(eeMemoryContainsPtr(block, 16));
  const u32 brk = eeMemoryBreak();
  EXPECT_TRUE(eeMemoryContains(EE_MEMORY_BASE, 16));
  EXPECT_FALSE(eeMemoryContains(EE_MEMORY_BASE - 1, 1));
  EXPECT_TRUE(eeMemoryContains(brk - 8, 8));
  EXPECT_FALSE(eeMemoryContains(brk - 8, 9));
  // These two ranges wrap past 32 bits: 0xFFFFFFF0 + 0x20 gives 0x10, so comparing a wrapped end
  // with the break would wrongly accept them.
  EXPECT_FALSE(eeMemoryContains(0xFFFFFFF0u, 0x20));
  EXPECT_FALSE(eeMemoryContains(EE_MEMORY_BASE, 0xFFFFFFFFu));
  int local = 0;
  EXPECT_FALSE(eeMemoryContainsPtr(&local, sizeof local));
}

TEST(EeMemoryTest, LimitSetting) {
  struct Case {
    const char* text;
    u32 limit;
  } cases[] = {{nullptr, 0x1FF0000},   {"", 0x1FF0000},          {"0x2000000", 0x2000000},
               {"33554432", 0x2000000}, {"0x2000100", 0x2000000}, {"0x10000000", 0x10000000},
               {"0x10001000", 0x1FF0000}, {"junk", 0x1FF0000},    {"0x2000000x", 0x1FF0000},
               {"0x100000", 0x1FF0000},   {"-1", 0x1FF0000},
               // Decimal, whatever its leading zeros (as octal, 0x100000).
               {"04000000", 0x3D0000},   {"+33554432", 0x1FF0000}, {"0X2000000", 0x2000000}};
  // Accepted values are rounded down to a page: decimal 4000000 is 0x3D0900 and becomes 0x3D0000.
  // Signs, trailing characters and values out of range fall back to 0x1FF0000.
  for (const Case& c : cases) EXPECT_EQ(eeParseMemoryLimit(c.text), c.limit) << (c.text ? c.text : "null");
  // A refused value is told with the range it must lie in: a limit below
  // 0x101000 leaves no page of memory once rounded down (0x100fff was once
  // said to lie outside (0x100000, 0x10000000]).
  ASSERT_EQ(getpagesize(), 4096);
  // The lower bound applies after rounding, as 0x100fff becomes 0x100000 and is refused. The upper
  // bound applies before it, since 0x10000001 would otherwise round to the accepted 0x10000000.
  for (const char* text : {"0x100fff", "0x10000001"}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(eeParseMemoryLimit(text), 0x1FF0000u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("ZY_EE_HEAP_LIMIT: \"") + text +
                  "\" is not an address from 0x101000 to 0x10000000 (rounded down to a page, it must lie above "
                  "0x100000); using 0x1ff0000\n");
  }
  EXPECT_EQ(eeParseMemoryLimit("0x101fff"), 0x101000u);
}

TEST(SysPlatformTest, AbsentServices) {
  int value = 7;
  char buffer[8] = "x";
  EXPECT_EQ(sysGetEnv("HOME"), nullptr);
  EXPECT_EQ(sysLoadLibrary("libx.so"), -1);
  EXPECT_EQ(sysLibraryError(), nullptr);
  EXPECT_EQ(sysUnloadLibrary(3), -1);
  EXPECT_EQ(sysGetIntSetting("ZyUtils.Log.Level", &value), -1);
  // A setting that is not found leaves the caller's variable alone, so a default stored beforehand
  // survives.
  EXPECT_EQ(value, 7);
  EXPECT_EQ(sysGetStringSetting("ZyUtils.Log.Logger", buffer, sizeof buffer), -1);
  EXPECT_STREQ(buffer, "x");
}

TEST(SysPlatformDeathTest, AssertPrintsAndAborts) {
  // The expected text is a regular expression matched against the child's stderr, hence the
  // escaped dots.
  EXPECT_DEATH(sysAssertFailed("count > 0", "thing.cpp", 42),
               "Assert failed: count > 0, file thing\\.cpp, line 42");
}

}  // namespace
