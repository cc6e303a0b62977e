// Animations stored in a volume and opened again come back field by field.
#include <gtest/gtest.h>

#include <cstring>

#include "anim/animation.h"
#include "anim/store_fixture.h"

namespace {

using AnimationStore = StoreFixture;

// Stores an animation that is still open, then checks the copy read back after reopen().
TEST_F(AnimationStore, TracksKeysAndSegmentsComeBack) {
  OID id;
  {
    ZytAnimation* a = new ZytAnimation();
    StorablePtr pin(a);
    ASSERT_EQ(a->open(), ZY_OK);
    EXPECT_EQ(a->addKey(0, 7, Vec4f{1, 2, 3, 4}, 0.5f), 0);
    EXPECT_EQ(a->addKey(0, 8, Vec4f{5, 6, 7, 8}, 1.5f), 1);
    // Adding to track 3 grows the animation to four tracks and leaves 1 and 2 without keys, so the
    // test also covers empty slots between filled ones.
    EXPECT_EQ(a->addKey(3, 9, Vec4f{0, 0, 0, 1}, -2.0f), 0);
    ASSERT_EQ(a->setQuaternionTrack(3, 1), ZY_OK);
    EXPECT_EQ(a->addSegment("walk", 0.25f, 1.0f), 0);
    EXPECT_EQ(a->addSegment("", 2.0f, 3.0f), 1);
    id = keep(a);
  }
  reopen();
  StorablePtr hold;
  ZytAnimation* a = load<ZytAnimation>(id, hold);
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->getTrackCount(), 4u);
  // The open() before storing had no matching close(), yet the restored animation must not count
  // as open.
  EXPECT_EQ(a->openCount(), 0u);
  const u32 counts[4] = {2, 0, 0, 1};
  for (u32 t = 0; t < 4; ++t) EXPECT_EQ(a->getKeyCount(t), counts[t]) << t;
  u32 tag = 0;
  float time = 0;
  Vec4f v{};
  ASSERT_TRUE(a->getKey(0, 1, &tag, &time, &v));
  EXPECT_EQ(tag, 8u);
  EXPECT_EQ(time, 1.5f);
  EXPECT_EQ(v.w, 8.0f);
  ASSERT_TRUE(a->getKey(3, 0, &tag, &time, &v));
  EXPECT_EQ(tag, 9u);
  EXPECT_EQ(time, -2.0f);
  EXPECT_EQ(a->isQuaternionTrack(3), 1u);
  EXPECT_EQ(a->getSegmentCount(), 2u);
  String name;
  float s = 0, e = 0;
  ASSERT_EQ(a->getSegment(0, &name, &s, &e), ZY_OK);
  EXPECT_STREQ(name.cStr(), "walk");
  EXPECT_EQ(s, 0.25f);
  ASSERT_EQ(a->getSegment(1, &name, &s, &e), ZY_OK);
  EXPECT_STREQ(name.cStr(), "");
  EXPECT_EQ(e, 3.0f);
  // A restored animation edits on.
  ASSERT_EQ(a->open(), ZY_OK);
  // Time 1.0 falls between the restored keys at 0.5 and 1.5, so index 1 shows that their order by
  // time survived.
  EXPECT_EQ(a->addKey(0, 1, Vec4f{}, 1.0f), 1);
  // Track 9 lies beyond the four restored ones, so the animation must grow to ten.
  EXPECT_EQ(a->addKey(9, 1, Vec4f{}, 1.0f), 0);
  EXPECT_EQ(a->getTrackCount(), 10u);
}

}  // namespace
