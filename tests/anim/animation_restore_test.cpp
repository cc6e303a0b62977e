// Animations restored from damaged stored values: counts larger than the
// bytes that follow, blocks shared between slots, and restores that run
// out of memory part way.
#include <gtest/gtest.h>

#include "anim/animation.h"
#include "support/storedbytes.h"

namespace {

const String& animationClass() {
  static const String name = storedClassName<ZytAnimation>();
  return name;
}

// Three tracks whose second shares the first's block and whose third
// shares the first's keys, and one segment "walk".
DStream sharedBlocks() {
  DStream s;
  for (u32 v : {3u, 2u, 1u, 3u}) s.writeUInt32(v);  // tracks, their block, segments, theirs
  for (u32 id : {4u, 4u, 5u}) s.writeUInt32(id);    // the track slots
  s.writeUInt32(5);                                 // the segment: a name of 5 bytes
  s.writeUInt32(6);
  s.writeFloat(0.25f);
  s.writeFloat(1.0f);
  for (u32 v : {0u, 0u, 2u, 7u}) s.writeUInt32(v);  // track 4: two keys in block 7
  for (u32 v : {0u, 1u, 2u, 7u}) s.writeUInt32(v);  // track 5: the same block
  s.writeBytes("walk", 5);
  for (u32 k = 0; k < 2; ++k) {
    s.writeUInt32(10 + k);
    s.writeFloat((float)k);
    for (float c : {1.0f, 2.0f, 3.0f, (float)k}) s.writeFloat(c);
  }
  return s;
}

TEST(AnimationRestore, SharedBlocksStayWithTheirFirstSlot) {
  ZytStorableBase* object = storedbytes::restore(animationClass(), sharedBlocks());
  ZytAnimation* a = dynamic_cast<ZytAnimation*>(object);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->getTrackCount(), 3u);
  EXPECT_EQ(a->getKeyCount(0), 2u);
  EXPECT_EQ(a->getKeyCount(1), 0u);
  EXPECT_EQ(a->getKeyCount(2), 0u);
  u32 tag = 0;
  float time = 0;
  Vec4f v{};
  ASSERT_TRUE(a->getKey(0, 1, &tag, &time, &v));
  EXPECT_EQ(tag, 11u);
  EXPECT_EQ(v.w, 1.0f);
  String name;
  ASSERT_EQ(a->getSegment(0, &name, nullptr, nullptr), ZY_OK);
  EXPECT_STREQ(name.cStr(), "walk");
  delete a;
}

// A track count of a million or more in 31 bytes: the five bytes a slot
// takes cannot follow, so the restore is refused before the million slots
// are made (with the engine heap, 8 MB of EE memory and more).
TEST(AnimationRestore, ACountBeyondTheBytesLeftIsRefusedBeforeItsBlock) {
  for (u32 count : {1000000u, 1100000u, 0x7FFFFFFFu}) {
    SCOPED_TRACE(count);
    DStream s;
    for (u32 v : {count, 2u, 0u, 0u, 0u, 0u}) s.writeUInt32(v);
    s.writeRaw8('i');
    ASSERT_EQ(s.length(), 31u);
    EXPECT_LT(storedbytes::heldByRefusedRestore(animationClass(), s), 1u << 20);
  }
  // Up to the bytes that follow, a count is restored.
  DStream s;
  for (u32 v : {2u, 2u, 0u, 0u, 0u, 0u}) s.writeUInt32(v);
  ZytAnimation* a = dynamic_cast<ZytAnimation*>(storedbytes::restore(animationClass(), s));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->getTrackCount(), 2u);
  delete a;
}

#if !defined(ZY_SYSTEM_ALLOC)
// Out of memory at any point of the restore: the object is either refused
// or whole, and a refused one gives back every block it made without
// needing memory to find which blocks its slots share.
TEST(AnimationRestore, ARestoreOutOfMemoryAnywhereIsUndone) {
  storedbytes::restoreRunningOut(animationClass(), sharedBlocks(), [](ZytStorableBase* object) {
    if (!object) return;
    ZytAnimation* a = dynamic_cast<ZytAnimation*>(object);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->getTrackCount(), 3u);
    EXPECT_EQ(a->getKeyCount(0), 2u);
  });
}

// Made whole without memory: the shared blocks are still found (each slot
// against those before it), so the first slot keeps its track and keys,
// and the animation ends before the first track it cannot make (slot 1,
// whose block is slot 0's).
TEST(AnimationRestore, MadeWholeWithoutMemoryEndsBeforeTheTracksItCannotMake) {
  ZytStorableBase* object = storedbytes::restoreOnly(animationClass(), sharedBlocks(), nullptr);
  ZytAnimation* a = dynamic_cast<ZytAnimation*>(object);
  ASSERT_NE(a, nullptr);
  {
    ExhaustedHeap full;
    a->onLoaded();
  }
  ASSERT_EQ(a->getTrackCount(), 1u);
  EXPECT_EQ(a->getKeyCount(0), 2u);
  delete a;
}
#endif

}  // namespace
