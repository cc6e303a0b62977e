// EE addresses of host pointers: memory in the EE region maps to itself,
// anything else fails loudly.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

#include "ee/eememory.h"

namespace {

TEST(EeAddressDeathTest, PointersOutsideEeMemoryFailLoudly) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ASSERT_TRUE(eeMemoryReady());
  int onStack = 0;
  void* onHostHeap = std::malloc(16);  // the system heap, not the engine's
  static int inData = 0;
  const void* outside[] = {
      &onStack,
      onHostHeap,
      &inData,
      nullptr,
      eePointer(EE_MEMORY_BASE - 16),
      eePointer(eeMemoryLimit() + 16),
      reinterpret_cast<const void*>(uintptr_t(0x100000000ull) + EE_MEMORY_BASE),  // an EE address plus 4 GiB
  };
  for (const void* p : outside) EXPECT_DEATH(eeAddress(p), "outside EE memory") << p;
  std::free(onHostHeap);
}

TEST(EeAddress, EeMemoryMapsToItself) {
  ASSERT_TRUE(eeMemoryReady());
  const uint32_t inside = eeMemoryBreak() - 16;
  EXPECT_EQ(eeAddress(eePointer(inside)), inside);
  EXPECT_EQ(eeAddress(eePointer(EE_MEMORY_BASE)), EE_MEMORY_BASE);
  EXPECT_EQ(eeAddress(eePointer(eeMemoryLimit())), eeMemoryLimit());  // one past the end
}

}  // namespace
