// Animations: editing and its refusals, sampling against numpy's linear
// interpolation (with the extrapolation before the first key and the hold
// after the last), sampling with a cached key index against sampling from
// scratch, keys at equal times.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "anim/animation.h"
#include "anim/store_fixture.h"
#include "support/interporacle.h"
#include "world/services.h"

namespace {

class AnimationTest : public StoreFixture {
protected:
  // A fresh animation, open for editing.
  ZytAnimation* edited() {
    ZytAnimation* a = own(new ZytAnimation());
    a->open();
    return a;
  }
};

bool same(const Vec4f& a, const Vec4f& b) { return memcmp(&a, &b, sizeof a) == 0; }

TEST_F(AnimationTest, NewAnimationIsEmpty) {
  ZytAnimation* const a = edited();
  EXPECT_EQ(a->getTrackCount(), 0u);
  EXPECT_EQ(a->getStartTime(), 1e37f);
  EXPECT_EQ(a->getEndTime(), 0.0f);
  EXPECT_EQ(a->typeId(), 1405u);
}

TEST_F(AnimationTest, KeysAreInsertedByTime) {
  ZytAnimation* const a = edited();
  EXPECT_EQ(a->addKey(0, 1, Vec4f{2, 0, 0, 0}, 2.0f), 0);
  EXPECT_EQ(a->addKey(0, 2, Vec4f{0, 0, 0, 0}, 0.0f), 0);
  EXPECT_EQ(a->addKey(0, 3, Vec4f{1, 0, 0, 0}, 1.0f), 1);
  // A second key at time 1 goes before the first one.
  EXPECT_EQ(a->addKey(0, 4, Vec4f{9, 0, 0, 0}, 1.0f), 1);
  const u32 tags[] = {2, 4, 3, 1};
  const float times[] = {0, 1, 1, 2};
  for (u32 i = 0; i < 4; ++i) {
    u32 tag = 0;
    float time = -1;
    ASSERT_TRUE(a->getKey(0, i, &tag, &time, nullptr));
    EXPECT_EQ(tag, tags[i]) << i;
    EXPECT_EQ(time, times[i]) << i;
  }
  EXPECT_TRUE(a->removeKey(0, 1));
  u32 tag = 0;
  ASSERT_TRUE(a->getKey(0, 1, &tag, nullptr, nullptr));
  EXPECT_EQ(tag, 3u);
}

TEST_F(AnimationTest, TracksGrowToTheIndexAndEmptyOnesAreAbsent) {
  ZytAnimation* const a = edited();
  ASSERT_EQ(a->addKey(1, 0, Vec4f{}, 0.0f), 0);
  ASSERT_EQ(a->getTrackCount(), 2u);
  const ZytAnimationTrack* first = a->getTrack(1);
  ASSERT_EQ(a->addKey(5, 0, Vec4f{}, 3.0f), 0);
  EXPECT_EQ(a->getTrackCount(), 6u);
  for (u32 t = 2; t < 5; ++t) {
    EXPECT_EQ(a->getTrack(t), nullptr) << t;
    EXPECT_EQ(a->getKeyCount(t), 0u) << t;
  }
  // Tracks stay where they were while the vector grows.
  EXPECT_EQ(a->getTrack(1), first);
  EXPECT_EQ(a->getStartTime(), 0.0f);
  EXPECT_EQ(a->getEndTime(), 3.0f);
}

TEST_F(AnimationTest, RefusalsChangeNothing) {
  ZytAnimation* const a = edited();
  ASSERT_EQ(a->addKey(0, 0, Vec4f{}, -3.0f), 0);
  // Index checks with neutral answers.
  EXPECT_EQ(a->getKeyCount(7), 0u);
  EXPECT_EQ(a->isQuaternionTrack(7), 0u);
  EXPECT_EQ(a->setQuaternionTrack(7, 1), ZY_E_FAIL);
  EXPECT_FALSE(a->getKey(0, 1, nullptr, nullptr, nullptr));
  EXPECT_FALSE(a->removeKey(0, 1));
  EXPECT_EQ(a->getSegment(0, nullptr, nullptr, nullptr), ZY_E_INDEX_RANGE);
  EXPECT_EQ(a->findSegment("x", nullptr, nullptr), ZY_E_INDEX_RANGE);
  // Keys all before 0: the end time stays 0.
  EXPECT_EQ(a->getEndTime(), 0.0f);
  // No track beyond what a 16-bit target reaches.
  EXPECT_EQ(a->addKey(0xFFFF, 0, Vec4f{}, 0.0f), 0);
  EXPECT_EQ(a->addKey(0x10000, 0, Vec4f{}, 0.0f), -1);
  EXPECT_EQ(a->addKey(0xFFFFFFFFu, 0, Vec4f{}, 0.0f), -1);
  EXPECT_EQ(a->getTrackCount(), 0x10000u);
  // Edits of a closed animation.
  ASSERT_EQ(a->close(), ZY_OK);
  EXPECT_EQ(a->close(), ZY_E_FAIL);
  EXPECT_TRUE(errors->saw("can't close animation when not open"));
  EXPECT_EQ(a->addKey(0, 0, Vec4f{}, 1.0f), -1);
  EXPECT_FALSE(a->removeKey(0, 0));
  EXPECT_EQ(errors->countOf("attempted to edit non-open animation"), 2u);
  EXPECT_EQ(a->getKeyCount(0), 1u);
  // Start and stop bracket plays; open is refused meanwhile.
  EXPECT_EQ(a->stop(), ZY_E_FAIL);
  ASSERT_EQ(a->start(), ZY_OK);
  EXPECT_EQ(a->open(), ZY_E_FAIL);
  EXPECT_TRUE(errors->saw("can't open animation while playing"));
  ASSERT_EQ(a->stop(), ZY_OK);
  ASSERT_EQ(a->open(), ZY_OK);
  EXPECT_EQ(a->start(), ZY_E_FAIL);
  // A missing or empty track samples as zeros with an error.
  Vec4f v{1, 1, 1, 1};
  EXPECT_EQ(a->sample(3, v, 0.0f), ZY_E_INVALIDARG);
  EXPECT_TRUE(same(v, Vec4f{0, 0, 0, 0}));
  EXPECT_EQ(a->sample(1, v, 0.0f), ZY_E_INVALIDARG);
}

TEST_F(AnimationTest, SegmentsAreFoundByWholeName) {
  ZytAnimation* const a = edited();
  EXPECT_EQ(a->addSegment("walk", 0, 1), 0);
  EXPECT_EQ(a->addSegment("walker", 5, 6), 1);
  EXPECT_EQ(a->addSegment("walk", 2, 3), 2);
  float s = -1, t = -1;
  ASSERT_EQ(a->findSegment("walk", &s, &t), ZY_OK);
  EXPECT_EQ(s, 0.0f);
  EXPECT_EQ(t, 1.0f);
  ASSERT_EQ(a->findSegment("walker", &s, &t), ZY_OK);
  EXPECT_EQ(s, 5.0f);
  EXPECT_EQ(a->findSegment("wal", &s, &t), ZY_E_INDEX_RANGE);
  EXPECT_EQ(a->getSegmentCount(), 3u);
}

// ---- sampling ------------------------------------------------------------

using SampleCase = interp::Case;

std::vector<double> numpyExpected(const std::vector<SampleCase>& cases) {
  return interp::numpyExpected(cases, ::testing::TempDir(), ZY_SOURCE_DIR);
}

SampleCase randomCase(std::mt19937& rng, bool quaternion) {
  std::uniform_int_distribution<int> count(1, 12);
  std::uniform_real_distribution<float> gap(0.01f, 2.0f), value(-3.0f, 3.0f), unit(0.0f, 1.0f);
  SampleCase k;
  k.quaternion = quaternion;
  const int n = count(rng);
  float t = value(rng);
  for (int i = 0; i < n; ++i) {
    k.times.push_back(t);
    k.values.push_back(Vec4f{value(rng), value(rng), value(rng), value(rng)});
    t += gap(rng);
  }
  const float first = k.times.front(), last = k.times.back();
  for (float key : k.times) k.queries.push_back(key);
  for (int i = 0; i < 20; ++i) k.queries.push_back(first + (last - first) * unit(rng));
  k.queries.push_back(first - 1.5f);
  k.queries.push_back(last + 2.0f);
  return k;
}

ZytAnimationTrack trackOf(const SampleCase& k) {
  ZytAnimationTrack track(0);
  track.quaternion = k.quaternion ? 1 : 0;
  for (size_t i = 0; i < k.times.size(); ++i) track.addKey(0, k.values[i], k.times[i]);
  return track;
}

TEST_F(AnimationTest, SamplesAgreeWithNumpy) {
  std::mt19937 rng(1405);
  std::vector<SampleCase> cases;
  // The worked examples: halfway, after the end, before the start; the
  // rotation that must not pass through zero.
  cases.push_back({{0, 1}, {{0, 0, 0, 0}, {1, 1, 1, 1}}, false, {0.5f, 2.0f, -1.0f}});
  cases.push_back({{0, 1}, {{0, 0, 0, 1}, {0, 0, 0, -1}}, true, {0.5f, 0.25f}});
  // Rotations at right angles (a dot product of exactly 0): not negated.
  cases.push_back({{0, 1}, {{1, 0, 0, 0}, {0, 1, 0, 0}}, true, {0.5f, 0.25f}});
  cases.push_back({{0, 1}, {{0.5f, 0.5f, 0, 0}, {-0.5f, 0.5f, 0, 0}}, true, {0.5f}});
  for (int i = 0; i < 60; ++i) cases.push_back(randomCase(rng, i % 3 == 0));
  const std::vector<double> expected = numpyExpected(cases);
  size_t wanted = 0;
  for (const SampleCase& k : cases) wanted += 4 * k.queries.size();
  ASSERT_EQ(expected.size(), wanted) << "/usr/bin/python3 with numpy is needed (scripts/setup.sh)";

  EXPECT_NEAR(expected[0], 0.5, 1e-12);
  EXPECT_NEAR(expected[4], 1.0, 1e-12);
  EXPECT_NEAR(expected[8], -1.0, 1e-12);
  size_t at = 0;
  for (const SampleCase& k : cases) {
    const ZytAnimationTrack track = trackOf(k);
    for (float q : k.queries) {
      Vec4f v{};
      u32 none = ZytAnimation::NO_KEY;
      ZytAnimation::sampleTrackAt(&track, q, v, none);
      const float got[4] = {v.x, v.y, v.z, v.w};
      for (int c = 0; c < 4; ++c, ++at)
        EXPECT_NEAR(got[c], expected[at], 2e-5 * (1.0 + std::fabs(expected[at]))) << "t=" << q << " c=" << c;
    }
  }
  // The world samples through its service.
  const ZytAnimationTrack track = trackOf(cases[0]);
  Vec4f v{};
  u32 index = ZytAnimation::NO_KEY;
  World::ZytAnimation::sampleTrack(&track, Vec4f{1, 0.5f, 0.25f, 0.125f}, v, index);
  EXPECT_TRUE(same(v, Vec4f{0.5f, 0.5f, 0.5f, 0.5f}));
  EXPECT_EQ(index, 0u);
}

// The cached index is only a shortcut: whatever it holds, the value and
// the index found are those of a search from scratch.
TEST_F(AnimationTest, CachedIndexGivesTheSameAsASearch) {
  std::mt19937 rng(77);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int c = 0; c < 40; ++c) {
    const SampleCase k = randomCase(rng, c % 2 == 0);
    const ZytAnimationTrack track = trackOf(k);
    const float first = k.times.front() - 0.5f, span = k.times.back() - first + 1.0f;
    std::vector<float> times;
    for (int i = 0; i <= 200; ++i) times.push_back(first + span * (float)i / 200.0f);  // forward
    for (int i = 200; i >= 0; --i) times.push_back(first + span * (float)i / 200.0f);  // backward
    for (int i = 0; i < 200; ++i) times.push_back(first + span * unit(rng));           // anywhere
    for (float key : k.times) times.push_back(key);                                   // on keys
    u32 cached = ZytAnimation::NO_KEY;
    for (float t : times) {
      Vec4f withCache{}, fresh{};
      u32 none = ZytAnimation::NO_KEY;
      const u32 i1 = ZytAnimation::sampleTrackAt(&track, t, withCache, cached);
      const u32 i2 = ZytAnimation::sampleTrackAt(&track, t, fresh, none);
      ASSERT_EQ(i1, i2) << "t=" << t;
      ASSERT_EQ(cached, i1);
      ASSERT_TRUE(same(withCache, fresh)) << "t=" << t;
    }
    // Stale indexes, past the end included, fall back to the search.
    for (u32 stale : {0u, 1u, 3u, 11u, 12u, 1000u}) {
      Vec4f a{}, b{};
      u32 s = stale, none = ZytAnimation::NO_KEY;
      ZytAnimation::sampleTrackAt(&track, k.queries[5], a, s);
      ZytAnimation::sampleTrackAt(&track, k.queries[5], b, none);
      ASSERT_TRUE(same(a, b));
    }
  }
  // An empty track gives zeros and leaves the index alone.
  ZytAnimationTrack empty(0);
  Vec4f v{1, 1, 1, 1};
  u32 index = 5;
  ZytAnimation::sampleTrackAt(&empty, 1.0f, v, index);
  EXPECT_TRUE(same(v, Vec4f{0, 0, 0, 0}));
  EXPECT_EQ(index, 5u);
}

// Keys at one time make a segment of no length, which the search reaches
// at a time on or before a shared first time and on a shared last time:
// the later key's value, never 0 / 0.
TEST_F(AnimationTest, KeysAtEqualTimesGiveTheLaterValue) {
  const struct {
    float times[3];
    float t;
    u32 index;
    u32 valueOf;  // the key whose value is answered
  } cases[] = {{{0, 0, 1}, 0.0f, 1, 1},
               {{0, 0, 1}, -1.0f, 0, 1},
               {{0, 1, 1}, 1.0f, 2, 2},
               {{2, 2, 2}, 2.0f, 2, 2},
               {{2, 2, 2}, 1.0f, 0, 1}};
  for (const auto& c : cases) {
    for (u32 quaternion : {0u, 1u}) {
      ZytAnimationTrack track(0);
      track.quaternion = quaternion;
      for (int k = 0; k < 3; ++k) track.addKey(0, Vec4f{(float)k, 1, -1, 0.5f * (float)k}, c.times[k]);
      for (u32 cached : {(u32)ZytAnimation::NO_KEY, 0u, 1u}) {
        Vec4f v{};
        const u32 i = ZytAnimation::sampleTrackAt(&track, c.t, v, cached);
        ASSERT_EQ(i, c.index) << c.t;
        EXPECT_TRUE(same(v, track.keys[c.valueOf].value)) << c.t << " " << v.x;
      }
    }
  }
  // Around the shared time everything stays finite.
  ZytAnimationTrack track(0);
  for (float t : {0.0f, 1.0f, 1.0f, 1.0f, 2.0f}) track.addKey(0, Vec4f{t, t, t, t}, t);
  u32 cached = ZytAnimation::NO_KEY;
  for (int i = -10; i <= 30; ++i) {
    Vec4f v{};
    ZytAnimation::sampleTrackAt(&track, (float)i * 0.1f, v, cached);
    ASSERT_TRUE(std::isfinite(v.x)) << i;
  }
}

}  // namespace
