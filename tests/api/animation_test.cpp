// Animations through their handles: random tracks sampled against numpy's
// linear interpolation, editing and its refusals, segments, every edit
// marked for saving; playbacks sampling an animation edited while played.
#include "anim/animation.h"
#include "support/interporacle.h"
#include "world_fixture.h"

namespace {

using Zy::Animation;
using Zy::Database;
using Zy::Group;
using Zy::Playback;

using Track = interp::Case;

// Opens a database of its own for each test and gives the tests a way past the handle to the
// implementation's modified flag, which modified() reads and settle() clears.
class Animations : public WorldApiTest {
protected:
  void SetUp() override {
    WorldApiTest::SetUp();
    db = Database(path("moves.zy").c_str(), 3);
  }
  // The database handle goes before the base class tears down, because that step purges the handle
  // table and expects it to be empty. A handle still held in db would be reported as having
  // outlived its test.
  void TearDown() override {
    db = Database();
    WorldApiTest::TearDown();
  }
  static bool modified(const Animation& a) { return Zy::implOf<ZytAnimation>(a)->isModified(); }
  static void settle(const Animation& a) { Zy::implOf<ZytAnimation>(a)->setModified(false); }
  Database db;
};

// Builds 40 random tracks from a fixed seed, so a failure repeats, then asks numpy for the
// expected values in one call and compares them with sample(). The oracle's answer is one flat
// list, four numbers a query, in the order the queries were pushed.
TEST_F(Animations, SamplesAgreeWithNumpy) {
  std::mt19937 rng(281);
  std::uniform_int_distribution<int> count(1, 10);
  std::uniform_real_distribution<float> gap(0.01f, 2.0f), value(-3, 3), unit(0, 1);
  const Animation a = Animation::create("walk", db);
  ASSERT_EQ(a.open(), ZY_OK);
  std::vector<Track> tracks;
  for (u32 t = 0; t < 40; ++t) {
    Track k;
    // Tracks 1, 4, 7 and so on up to 37 are quaternion tracks; the others stay in mode 0, which is
    // checked further down.
    k.quaternion = t % 3 == 1;
    const int n = count(rng);
    float time = value(rng);
    for (int i = 0; i < n; ++i) {
      k.times.push_back(time);
      k.values.push_back(Vec4f{value(rng), value(rng), value(rng), value(rng)});
      // The gap is at least 0.01, so times strictly increase and no two keys tie. The order by
      // time is then the same for the animation and for numpy.
      time += gap(rng);
    }
    // Given in a shuffled order: the animation keeps them by time.
    std::vector<int> order(n);
    for (int i = 0; i < n; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    // The index that addKey returns depends on which keys are already in, so only a refusal (-1)
    // is ruled out here.
    for (int i : order) EXPECT_GE(a.addKey(t, (u32)i, k.values[i], k.times[i]), 0);
    if (k.quaternion) {
      EXPECT_EQ(a.setTrackMode(t, 1), ZY_OK);
    }
    // Queries cover the inside of the range, the exact key times and both outsides. A track of 10
    // keys gets 25 + 10 + 1 + 1 = 37. With a single key first equals last, so all 25 random
    // queries land on that key.
    const float first = k.times.front(), last = k.times.back();
    for (int i = 0; i < 25; ++i) k.queries.push_back(first + (last - first) * unit(rng));
    for (float key : k.times) k.queries.push_back(key);
    if (n > 1) k.queries.push_back(first - 1.25f);
    k.queries.push_back(last + 3.0f);
    tracks.push_back(k);
  }
  ASSERT_EQ(a.close(), ZY_OK);
  const std::vector<double> expected = interp::numpyExpected(tracks, ::testing::TempDir(), ZY_SOURCE_DIR);
  size_t want = 0;
  for (const Track& k : tracks) want += 4 * k.queries.size();
  // Must stop the test on a mismatch, since the loops below index expected without a check of
  // their own.
  ASSERT_EQ(expected.size(), want) << "the numpy oracle did not answer";
  size_t at = 0;
  for (u32 t = 0; t < tracks.size(); ++t) {
    EXPECT_EQ(a.trackMode(t), tracks[t].quaternion ? 1u : 0u);
    // The offset runs on across tracks and is not reset, matching the flat list.
    for (size_t q = 0; q < tracks[t].queries.size(); ++q, at += 4) {
      Vec4f v;
      ASSERT_EQ(a.sample(t, v, tracks[t].queries[q]), ZY_OK);
      const float got[4] = {v.x, v.y, v.z, v.w};
      // The tolerance is 1e-5 up to magnitude 1 and grows with the value above that: an expected 3
      // allows 3e-5.
      for (int c = 0; c < 4; ++c)
        EXPECT_NEAR(got[c], expected[at + c], 1e-5 * std::max(1.0, std::fabs(expected[at + c])))
            << "track " << t << " query " << q;
    }
  }
}

TEST_F(Animations, EditingAndItsRefusals) {
  const Animation a = Animation::create("jump", db);
  EXPECT_EQ(a.trackCount(), 0u);
  EXPECT_EQ(a.segmentCount(), 0u);
  // With no keys the start is a huge 1e37 and the end 0. The first key, added at time 1 below,
  // brings both to 1.
  EXPECT_EQ(a.startTime(), 1e37f);
  EXPECT_EQ(a.endTime(), 0.0f);
  const Vec4f v{1, 2, 3, 4};
  errors->lines.clear();
  EXPECT_EQ(a.addKey(0, 0, v, 1), -1);
  EXPECT_EQ(a.trackCount(), 0u);
  ASSERT_FALSE(errors->lines.empty());
  EXPECT_EQ(errors->lines[0], "error|world|attempted to edit non-open animation");
  EXPECT_FALSE(a.removeKey(0, 0));
  ASSERT_EQ(a.open(), ZY_OK);
  // Opens are counted: this second one succeeds and needs its own close at the end of the test.
  ASSERT_EQ(a.open(), ZY_OK);
  // Adding to track 2 of an empty animation creates tracks 0 and 1 as well, both without keys. The
  // result is the key's index within its track, not the track number.
  EXPECT_EQ(a.addKey(2, 0, v, 1.0f), 0);
  EXPECT_EQ(a.trackCount(), 3u);
  EXPECT_EQ(a.keyCount(0), 0u);
  EXPECT_EQ(a.startTime(), 1.0f);
  EXPECT_EQ(a.endTime(), 1.0f);
  // Key order; a second key at an equal time goes before the first.
  EXPECT_EQ(a.addKey(0, 10, Vec4f{2, 0, 0, 0}, 2), 0);
  EXPECT_EQ(a.addKey(0, 11, Vec4f{0, 0, 0, 0}, 0), 0);
  EXPECT_EQ(a.addKey(0, 12, Vec4f{1, 0, 0, 0}, 1), 1);
  EXPECT_EQ(a.addKey(0, 13, Vec4f{5, 0, 0, 0}, 1), 1);
  // Tag 10 goes in at time 2, 11 before it at time 0, and 12 between them at index 1. Tag 13 ties
  // with 12 and takes index 1, pushing 12 to index 2.
  const u32 tags[] = {11, 13, 12, 10};
  for (u32 i = 0; i < 4; ++i) {
    u32 tag = 0;
    float time = 0;
    Vec4f value;
    ASSERT_TRUE(a.key(0, i, tag, time, value));
    EXPECT_EQ(tag, tags[i]);
  }
  // Marker values show that a refused lookup leaves the caller's variables as they were.
  u32 tag = 99;
  float time = 99;
  Vec4f value{9, 9, 9, 9};
  EXPECT_FALSE(a.key(0, 4, tag, time, value));
  EXPECT_FALSE(a.key(7, 0, tag, time, value));
  EXPECT_EQ(tag, 99u);
  // At the equal times the later key's value.
  Vec4f s;
  ASSERT_EQ(a.sample(0, s, 1.0f), ZY_OK);
  EXPECT_EQ(s.x, 1.0f);
  // Halfway between tag 12 (value 1 at time 1) and tag 10 (value 2 at time 2), so 1.5. Tag 13's
  // value 5 plays no part on this side of the tie.
  ASSERT_EQ(a.sample(0, s, 1.5f), ZY_OK);
  EXPECT_EQ(s.x, 1.5f);
  // Tracks beyond what a playback can reach are refused with the code.
  for (u32 track : {0xFFFFFFFFu, 0x10000u}) {
    Utils::clearLastError();
    EXPECT_EQ(a.addKey(track, 0, v, 0), -1) << track;
    EXPECT_EQ(Utils::lastError(), ZY_E_INVALIDARG) << track;
  }
  EXPECT_EQ(a.trackCount(), 3u);
  // An empty track or one beyond the table samples zeros with the code.
  for (u32 track : {1u, 3u}) {
    // Filled with sevens so that the zeros can only come from sample() itself.
    Vec4f z{7, 7, 7, 7};
    Utils::clearLastError();
    EXPECT_EQ(a.sample(track, z, 0), ZY_E_INVALIDARG);
    EXPECT_EQ(Utils::lastError(), ZY_E_INVALIDARG);
    EXPECT_EQ((std::vector<float>{z.x, z.y, z.z, z.w}), std::vector<float>(4, 0.0f));
  }
  // Unlike addKey, setTrackMode does not grow the table: track 3 is just past the three that
  // exist.
  EXPECT_EQ(a.setTrackMode(3, 1), ZY_E_FAIL);
  // Keys are removed by index, not by tag, so this takes out tag 13. Three keys remain, which puts
  // index 3 out of range.
  EXPECT_TRUE(a.removeKey(0, 1));
  EXPECT_FALSE(a.removeKey(0, 3));
  EXPECT_EQ(a.keyCount(0), 3u);
  // Two opens, two closes; a third is refused.
  EXPECT_EQ(a.close(), ZY_OK);
  EXPECT_EQ(a.close(), ZY_OK);
  errors->lines.clear();
  EXPECT_EQ(a.close(), ZY_E_FAIL);
  ASSERT_FALSE(errors->lines.empty());
  EXPECT_EQ(errors->lines[0], "error|world|can't close animation when not open");
  EXPECT_FALSE(a.removeKey(0, 0));
}

// Segments are added here without open(), which addKey insists on. They are numbered in the order
// added, and names need not be unique.
TEST_F(Animations, Segments) {
  const Animation a = Animation::create(nullptr, db);
  EXPECT_EQ(a.addSegment("run", 0, 1), 0);
  EXPECT_EQ(a.addSegment("stop", 1, 2), 1);
  EXPECT_EQ(a.addSegment("run", 5, 6), 2);
  EXPECT_EQ(a.addSegment("", 7, 8), 3);
  EXPECT_EQ(a.segmentCount(), 4u);
  Zy::String name;
  float start = -1, end = -1;
  ASSERT_EQ(a.segment(1, name, start, end), ZY_OK);
  EXPECT_EQ(name, "stop");
  EXPECT_EQ(start, 1.0f);
  EXPECT_EQ(end, 2.0f);
  // Of the two segments called "run" the lookup gives the first, 0 to 1, not the one at 5.
  ASSERT_EQ(a.segmentByName("run", start, end), ZY_OK);
  EXPECT_EQ(start, 0.0f);
  ASSERT_EQ(a.segmentByName("", start, end), ZY_OK);
  EXPECT_EQ(start, 7.0f);
  Utils::clearLastError();
  start = end = -1;
  EXPECT_EQ(a.segment(4, name, start, end), ZY_E_INDEX_RANGE);
  // Names are compared with case. Both failed lookups leave the outputs untouched and, unlike
  // sample() on a bad track, return their code without setting the last error.
  EXPECT_EQ(a.segmentByName("Run", start, end), ZY_E_INDEX_RANGE);
  EXPECT_EQ(start, -1.0f);
  EXPECT_EQ(name, "stop");
  EXPECT_EQ(Utils::lastError(), ZY_OK);
}

TEST_F(Animations, EveryEditIsMarkedForSaving) {
  const Animation a = Animation::create("marked", db);
  ASSERT_EQ(a.open(), ZY_OK);
  const Vec4f v{1, 1, 1, 1};
  // The edits run in this order and build on each other: setTrackMode needs the track 4 made by
  // the second entry, and removeKey needs the key added by the first.
  const std::vector<std::pair<const char*, std::function<void()>>> edits = {
      {"addKey", [&] { a.addKey(0, 0, v, 0); }},
      {"addKey on a new track", [&] { a.addKey(4, 0, v, 1); }},
      {"setTrackMode", [&] { a.setTrackMode(4, 1); }},
      {"removeKey", [&] { a.removeKey(0, 0); }},
      {"addSegment", [&] { a.addSegment("s", 0, 1); }},
  };
  for (const auto& e : edits) {
    // Cleared before every edit, so the flag seen afterwards belongs to that edit alone.
    settle(a);
    e.second();
    EXPECT_TRUE(modified(a)) << e.first;
  }
}

TEST_F(Animations, APlaybackFollowsEditsOfWhatItPlays) {
  const Animation a = Animation::create(nullptr, db);
  ASSERT_EQ(a.open(), ZY_OK);
  // The two keys make x equal to the animation time, 0 to 10, so the position shows directly how
  // far playback has come.
  a.addKey(0, 0, Vec4f{0, 0, 0, 0}, 0);
  a.addKey(0, 0, Vec4f{10, 0, 0, 0}, 10);
  // Groups take their pose in the step of an active zone.
  const Zy::Zone zone = Zy::Zone::create(nullptr, db);
  const Group g = Group::create(nullptr, zone.root(), db);
  activate(zone.root());
  const Playback p = Playback::create();
  ASSERT_EQ(g.setPlayback(p, 0), ZY_OK);
  ASSERT_EQ(p.play(0, a, 1, 0, 0, 10), ZY_OK);
  step(2);
  EXPECT_TRUE(near3(g.localPosition(), 2, 0, 0));
  // Tracks added behind the played ones, while the table grows, leave the
  // played track in place.
  for (u32 t = 1; t < 40; ++t) a.addKey(t, 0, Vec4f{1, 1, 1, 1}, 0);
  step(1);
  EXPECT_TRUE(near3(g.localPosition(), 3, 0, 0));
  // A key taken out of the played track: the rest are sampled.
  a.addKey(0, 0, Vec4f{100, 0, 0, 0}, 5);
  // Time is now 4, between 0 at time 0 and the new 100 at time 5, hence 4 * 100 / 5 = 80.
  step(1);
  EXPECT_TRUE(near3(g.localPosition(), 4 * 100.0 / 5, 0, 0));
  ASSERT_TRUE(a.removeKey(0, 1));
  // With the key at 5 gone the line from 0 to 10 is back, and time 5 gives 5.
  step(1);
  EXPECT_TRUE(near3(g.localPosition(), 5, 0, 0));
  EXPECT_EQ(g.setPlayback(Playback(), 0), ZY_OK);
}

}  // namespace
