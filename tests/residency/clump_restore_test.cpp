// Clump trees restored from damaged stored values: a count whose block
// never came, and restores that run out of memory part way.
#include <gtest/gtest.h>

#include "residency/clump.h"
#include "support/storedbytes.h"

namespace {

const String& treeClass() {
  static const String name = storedClassName<ZytClumpTree>();
  return name;
}

// Slots with null keys and clumps, the given statistics.
DStream treeOf(u32 slots, u32 blockId, u32 written) {
  DStream s;
  s.writeUInt32(slots);
  s.writeUInt32(blockId);
  for (u32 i = 0; i < written; ++i) {
    for (int ref = 0; ref < 3; ++ref) s.writeOid(OID());
    s.writeUInt32(100 + i);
    for (float f : {0.5f, 0.25f, 0.125f}) s.writeFloat(f);
  }
  return s;
}

// A tree whose restore failed after its count was read, before its block
// was made, goes without touching the slots it never had.
TEST(ClumpTreeRestore, ARefusedTreeGoesWithoutItsMissingSlots) {
  const struct {
    u32 slots;
    u32 written;
  } cases[] = {{3, 0}, {3, 2}, {1000, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.slots);
    ZytStorableBase* object = storedbytes::restore(treeClass(), treeOf(c.slots, 2, c.written));
    EXPECT_EQ(object, nullptr);
    delete object;
  }
  // Without a block, a count counts nothing.
  ZytClumpTree* tree = dynamic_cast<ZytClumpTree*>(storedbytes::restore(treeClass(), treeOf(3, 0, 0)));
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->slotCount(), 0u);
  delete tree;
}

#if !defined(ZY_SYSTEM_ALLOC)
TEST(ClumpTreeRestore, ARestoreOutOfMemoryAnywhereIsUndone) {
  storedbytes::restoreRunningOut(treeClass(), treeOf(2, 2, 2), [](ZytStorableBase* object) {
    if (!object) return;
    ZytClumpTree* tree = dynamic_cast<ZytClumpTree*>(object);
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(tree->slotCount(), 2u);
    EXPECT_EQ(tree->slotAt(1).bytesRead, 101u);
  });
}
#endif

}  // namespace
