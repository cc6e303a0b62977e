// Allocation of counted objects: a block the heap refuses builds nothing,
// whatever the compiler's handling of null from an allocation function.
#include <gtest/gtest.h>

#include <new>

#include "utils/allocator.h"
#include "utils/object.h"

namespace {

struct Oversized : public Utils::Object {
  Oversized() { ++built; }
  static int built;
  char bytes[Utils::MemoryAllocator::MAX_REQUEST + 16];
};
int Oversized::built = 0;

TEST(ObjectAllocation, RefusedBlockBuildsNothing) {
  static_assert(noexcept(Utils::Object::operator new(size_t(16))), "answers null, so must not throw");
  static_assert(noexcept(Utils::Object::operator new(size_t(16), std::nothrow)), "answers null");
  Oversized::built = 0;
  EXPECT_EQ(new Oversized, nullptr);
  EXPECT_EQ(new (std::nothrow) Oversized, nullptr);
  EXPECT_EQ(Oversized::built, 0);
}

}  // namespace
