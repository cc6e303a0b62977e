// The light flicker against the flicker rule's arithmetic over a model of the
// random sequence, the wall-hit pool, the sound keeper, the keyboard
// listener and the timed destroy queue.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "apisound/apimic.h"
#include "app/statslayer.h"
#include "demo/effects.h"
#include "demo/input.h"
#include "demo/listener.h"
#include "game/script/msgqueue.h"
#include "screen_fixture.h"
#include "sound/speakerset.h"
#include "support/allocsweep.h"
#include "support/tools.h"

namespace {

// The game's generator, written from its rule.
struct RandomModel {
  // Unsigned, so the step below wraps modulo 2^32 as the game's does. A test starts it from the
  // game's own state and later compares the two, which also shows how many draws were taken.
  u32 state;
  float next() {
    // One linear congruential step, then the low 23 bits become the fraction of a float whose
    // exponent is fixed for [2, 4); taking 3 away gives [-1, 1). From state 0 the new state is
    // 1013904223, the fraction 0.8668, the float 3.7336 and the result 0.7336.
    state = state * 1664525u + 1013904223u;
    const u32 bits = (state & 0x007FFFFFu) | 0x40000000u;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f - 3.0f;
  }
};

// Adds only a light maker and the release of the Input singleton to the screen fixture; database,
// frames and sounds come from the base.
class EffectsTest : public ScreenTest {
protected:
  // Input is shared by the whole process and one test hands it a layer of this fixture's screen,
  // so it goes before the base takes the screen down.
  void TearDown() override {
    Input::release();
    ScreenTest::TearDown();
  }
  // Each call makes a new unnamed light in the fixture's database, so a colour changed by one
  // flicker is not carried into the next case.
  Zy::Light light(const Vec3f& colour) {
    const Zy::Light l = Zy::Light::create(nullptr, db);
    l.setColor(colour);
    return l;
  }
};

// The tolerance leaves room for rounding where the expected colour is worked out in another order
// or in double.
void expectColour(const Vec3f& c, float r, float g, float b) {
  EXPECT_NEAR(c.x, r, 1e-6f);
  EXPECT_NEAR(c.y, g, 1e-6f);
  EXPECT_NEAR(c.z, b, 1e-6f);
}

}  // namespace

// Init must draw in exactly this order, since one sequence feeds every value: a swapped or extra
// draw shifts all that follow. The model is stepped beside it, so its calls here must keep the
// same order too.
TEST_F(EffectsTest, LightFlickerInitDrawsPeriodThreeDimsAndCountdownInOrder) {
  const Vec3f base{0.8f, 0.6f, 0.4f};
  for (u32 seed : {0u, 99u, 0xDEADBEEFu}) {
    setRandomState(seed);
    RandomModel model{seed};
    LightFlicker f;
    f.light = light(base);
    f.init();
    // Compared exactly: the same float expression over the same draw. With seed 0 it is 0.7336 *
    // 0.15 + 0.35, about 0.46.
    EXPECT_EQ(f.period, model.next() * 0.15f + 0.35f);
    expectColour(f.baseColor, base.x, base.y, base.z);
    // Each channel is dimmed by its own amount in [0, 0.15), so the dim colour lies at or below
    // the base in every channel.
    const float dr = model.next() * 0.075f + 0.075f;
    const float dg = model.next() * 0.075f + 0.075f;
    // From here to the end of the loop body this name hides the fixture's database; light() has to
    // be called before it, as it is above.
    const float db = model.next() * 0.075f + 0.075f;
    expectColour(f.dimColor, base.x - dr, base.y - dg, base.z - db);
    EXPECT_EQ(f.phase, 0.0f);
    EXPECT_EQ(f.countdown, model.next() * 0.5f + 0.5f);
    EXPECT_EQ(randomState(), model.state) << "five draws";
    // The draw's range [-1, 1) scaled by 0.15 about 0.35 gives these bounds.
    EXPECT_GE(f.period, 0.2f);
    EXPECT_LT(f.period, 0.5f);
  }
}

// The fields are set by hand instead of by init(), so that each wrap and expiry falls on a chosen
// number. Every step goes on from the phase and countdown the step before it left.
TEST_F(EffectsTest, LightFlickerUpdates) {
  const Vec3f base{1.0f, 0.5f, 0.25f};
  LightFlicker f;
  f.light = light(base);
  f.period = 0.4f;
  f.baseColor = base;
  f.dimColor = Vec3f{0.9f, 0.4f, 0.15f};
  f.phase = 0.35f;
  f.countdown = 10.0f;
  // No time and no expiry: nothing changes.
  setRandomState(3);
  // The state set just above must still be 3 afterwards: an update that does not expire draws
  // nothing.
  f.update(0.0f);
  EXPECT_EQ(f.phase, 0.35f);
  expectColour(f.light.color(), base.x, base.y, base.z);
  EXPECT_EQ(randomState(), 3u);
  // 0.35 + 0.1 wraps to 0.05: the colour for f = 0.125.
  f.update(0.1f);
  EXPECT_NEAR(f.phase, 0.05f, 1e-6f);
  // The phase runs half a sine wave over one period: base colour at both ends, dim colour in the
  // middle. 0.05 / 0.4 is 0.125, whose sine is 0.3827, and base and dim differ by 0.1 in each
  // channel, so red becomes 0.9617.
  const double s = std::sin(0.125 * 3.1415925);
  expectColour(f.light.color(), (float)(1.0 - 0.1 * s), (float)(0.5 - 0.1 * s), (float)(0.25 - 0.1 * s));
  EXPECT_NEAR(f.countdown, 9.9f, 1e-5f);
  // Countdown over: a random phase in [0, period) and a new countdown.
  f.countdown = 0.05f;
  // Taken just before the update, so that the model's next two draws are the ones the update
  // makes: first the phase, then the countdown.
  RandomModel model{randomState()};
  f.update(0.1f);
  // Half the period plus a signed draw times half the period. With the state still 3 the draw is
  // about -0.0758, so this is 0.1848.
  const float jumped = 0.2f + model.next() * 0.4f / 2.0f;
  EXPECT_EQ(f.countdown, model.next() * 0.5f + 0.5f);
  // The elapsed time is added after the jump, not lost by it: 0.1 + 0.1848 is 0.2848. The sum
  // stays below 0.5, so one period at most is taken off.
  float t = 0.1f + jumped;
  while (t > 0.4f) t -= 0.4f;
  EXPECT_NEAR(f.phase, t, 1e-6f);
  const double s2 = std::sin((double)(t / 0.4f) * 3.1415925);
  expectColour(f.light.color(), (float)(1.0 - 0.1 * s2), (float)(0.5 - 0.1 * s2), (float)(0.25 - 0.1 * s2));
}

// Follows the two counts through the pool's life; their sum grows to 3 and stays there, as
// finished effects go back to the free list.
TEST_F(EffectsTest, WallHitPoolRecyclesAndNeverShrinks) {
  WallHitPool* pool = WallHitPool::instance();
  WallHit* fresh = pool->acquire();
  ASSERT_NE(fresh, nullptr) << "an empty free list builds one";
  EXPECT_EQ(pool->activeCount(), 1u);
  // Adds to the free list without touching the active effect; the next acquire() then takes one of
  // these instead of building a fourth.
  pool->preallocate(2);
  EXPECT_EQ(pool->freeCount(), 2u);
  WallHit* second = pool->acquire();
  EXPECT_NE(second, fresh);
  EXPECT_EQ(pool->freeCount(), 1u);

  const Zy::Group where = place(Vec3f{1, 2, 3});
  Quat4f turn;
  Quat4f::setAxisAngle(turn, Vec3f{0, 1, 0}, 0.5f);
  second->place(Vec3f{4, 5, 6}, turn, where);
  EXPECT_TRUE(second->group().parent() == where);
  // The position is relative to the new parent, so the parent's own offset of (1, 2, 3) must not
  // show in it.
  const Vec3f local = second->group().localPosition();
  EXPECT_EQ(local.x, 4.0f);
  EXPECT_EQ(local.z, 6.0f);
  // No sound plays here: each effect ends once its time is over.
  fresh->start(0, 0.5f);
  second->start(1, 0.2f);
  // 0.3 s is past the second effect's 0.2 s but short of the first one's 0.5 s; the next 0.3 s
  // brings that to 0.6 s and ends it.
  pool->update(0.3f);
  EXPECT_EQ(pool->activeCount(), 1u);
  EXPECT_EQ(pool->freeCount(), 2u);
  EXPECT_FALSE(second->group().parent().isValid()) << "a finished effect leaves the world";
  pool->update(0.3f);
  EXPECT_EQ(pool->activeCount(), 0u);
  EXPECT_EQ(pool->freeCount(), 3u);
  // The last freed is taken first.
  EXPECT_EQ(pool->acquire(), fresh);
}

// Without room in the active list an effect is not handed out: it stays
// in the free list, to be taken once there is memory. A new effect whose
// group found no memory is not handed out either.
TEST_F(EffectsTest, AWallHitWithoutRoomInTheActiveListStaysFree) {
  WallHitPool* pool = WallHitPool::instance();
  // The counts below are absolute, so the singleton must come to this test empty.
  ASSERT_EQ(pool->freeCount() + pool->activeCount(), 0u);
  // Built while memory is still to be had, so acquire() under refusal already has an effect and
  // lacks only room in the active list.
  pool->preallocate(1);
  ASSERT_EQ(pool->freeCount(), 1u);
  {
    // The block ends the refusal before the counts are read and before the acquire() that has to
    // succeed.
    allocsweep::Failing dry(1, true);
    EXPECT_EQ(pool->acquire(), nullptr);
  }
  EXPECT_EQ(pool->freeCount(), 1u);
  EXPECT_EQ(pool->activeCount(), 0u);
  EXPECT_NE(pool->acquire(), nullptr);
  EXPECT_EQ(pool->freeCount(), 0u);
  EXPECT_EQ(pool->activeCount(), 1u);
  // A new effect, each request of a fresh pool refused in turn: none, or
  // one with its group, listed as active.
  WallHitPool::release();
  allocsweep::sweep("wall hit", [&](const allocsweep::Run& run) {
    WallHitPool* fresh = WallHitPool::instance();
    WallHit* effect = fresh ? fresh->acquire() : nullptr;
    // Comes before the checks, which may need memory themselves.
    run.recover();
    if (effect) {
      EXPECT_TRUE(effect->group().isValid()) << "an effect handed out without its group";
      EXPECT_EQ(fresh->activeCount(), 1u);
    }
    // Each run needs a fresh pool: one kept over would have a free effect or list room already,
    // and the requests being refused would no longer be made.
    WallHitPool::release();
  });
}

TEST_F(EffectsTest, SoundManagerDestroysFinishedSoundsAtItsCheck) {
  SoundManager* manager = nullptr;
  SoundManager::instance(&manager);
  ASSERT_NE(manager, nullptr);
  const Zy::Sound sound = Zy::Sound::create("quiet", db);
  const Zy::SoundInstance a = Zy::SoundInstance::create(nullptr, sound, place(Vec3f{0, 0, 0}), db);
  const Zy::SoundInstance b = Zy::SoundInstance::create(nullptr, sound, place(Vec3f{1, 0, 0}), db);
  ASSERT_TRUE(a.isValid() && b.isValid());
  // Other messages may be waiting already, so only the difference from this count is checked.
  const u32 queued = Zy::ZytMessageQueue::instance().queuedCount();
  // Neither sound was ever started, so both count as finished when the check comes.
  manager->play(a);
  manager->play(b);
  EXPECT_EQ(manager->count(), 2u);
  EXPECT_EQ(Zy::ZytMessageQueue::instance().queuedCount(), queued + 1) << "one check for both";
  // 0.9 s, then 1.2 s in all: both sides of the one-second check, with no frame count resting on a
  // rounded sum of exactly 1.0.
  frames(9, 0.1f);
  EXPECT_EQ(manager->count(), 2u) << "checked once a second";
  frames(3, 0.1f);
  EXPECT_EQ(manager->count(), 0u);
  EXPECT_EQ(Zy::ZytMessageQueue::instance().queuedCount(), queued) << "no further check once empty";
  EXPECT_FALSE(a.isValid());
  EXPECT_FALSE(b.isValid());
  manager->Release();
}

// The tone lasts 1.5 s, between the checks at about 1 s and 2 s: it must survive the first and be
// destroyed at the second.
TEST_F(EffectsTest, SoundManagerKeepsAPlayingSoundAndChecksAgain) {
  const Zy::SpeakerSet speakers = Zy::SpeakerSet::create(nullptr);
  ASSERT_TRUE(speakers.isValid());
  ASSERT_EQ(screen.setSpeakerSet(speakers), ZY_OK);
  Zy::Microphone::create(nullptr, place(Vec3f{0, 1, -2}), db);
  const Zy::Sound tone = toneSound("tone", 1.5f);
  const Zy::SoundInstance playing = Zy::SoundInstance::create(nullptr, tone, place(Vec3f{0, 1, 0}), db);
  const Zy::SoundInstance silent = Zy::SoundInstance::create(nullptr, tone, place(Vec3f{1, 1, 0}), db);
  open();
  playing.play(0, 0);
  SoundManager* manager = nullptr;
  SoundManager::instance(&manager);
  manager->play(playing);
  // The manager's play() takes a sound into its keeping without starting it; this one was never
  // started itself, unlike the tone above.
  manager->play(silent);
  frames(11, 0.1f);
  EXPECT_EQ(manager->count(), 1u) << "the silent one goes at the first check";
  EXPECT_TRUE(playing.isValid());
  EXPECT_FALSE(silent.isValid());
  frames(10, 0.1f);
  EXPECT_EQ(manager->count(), 0u) << "the tone has ended by the second check";
  EXPECT_FALSE(playing.isValid());
  manager->Release();
}

TEST_F(EffectsTest, TheStartKeyTogglesTheStatisticsLayer) {
  const Zy::StatsLayer stats = Zy::StatsLayer::create(screen, Zy::Object(), 40, Vec2f{100, 924}, Vec2f{0, 1},
                                                      Color4b{255, 255, 255, 255}, Color4b{0, 0, 0, 255}, false, 0);
  ASSERT_TRUE(stats.isValid());
  stats.setCompact(true);
  Input* input = Input::instance();
  input->setStatsLayer(stats);
  EXPECT_TRUE(input->statsLayer() == stats);
  const Zy::Layer none;
  struct Case {
    int key;
    u32 compact;
  };
  // The value beside each key is the state after it, and each row builds on the one before. The
  // layer starts compact, so the first 101 turns it off; the other keys leave it as it is.
  const Case cases[] = {{101, 0}, {100, 0}, {102, 0}, {101, 1}, {13, 1}, {101, 0}};
  for (const Case& c : cases) {
    input->keyPressed(none, c.key);
    EXPECT_EQ(stats.isCompact(), c.compact) << c.key;
  }
  // Acting on the release as well would undo every toggle.
  input->keyReleased(none, 101);
  EXPECT_EQ(stats.isCompact(), 0u);
}

TEST_F(EffectsTest, DestroyQueueDestroysInDueOrder) {
  DestroyQueue* queue = DestroyQueue::instance();
  const Zy::Group first = place(Vec3f{0, 0, 0}), second = place(Vec3f{1, 0, 0}), third = place(Vec3f{2, 0, 0});
  // Time passes before anything is queued: a delay must count from its schedule() call, or the 0.5
  // and 0.9 below would be overdue at once.
  queue->update(1.0f);
  queue->schedule(first, 0.9f);
  queue->schedule(second, 0.5f);
  // Same due time as the first, queued after an earlier one: both must go in the same update, and
  // neither may displace the other.
  queue->schedule(third, 0.9f);
  queue->update(0.4f);
  EXPECT_TRUE(first.isValid() && second.isValid() && third.isValid());
  queue->update(0.1f);
  EXPECT_FALSE(second.isValid());
  EXPECT_TRUE(first.isValid() && third.isValid());
  queue->update(0.3f);
  EXPECT_TRUE(first.isValid() && third.isValid()) << "0.8 of 0.9";
  queue->update(0.1f);
  EXPECT_FALSE(first.isValid());
  EXPECT_FALSE(third.isValid());
  EXPECT_EQ(queue->pending(), 0u);
  // Due exactly now: an update of nothing destroys it.
  const Zy::Group now = place(Vec3f{3, 0, 0});
  queue->schedule(now, 0.0f);
  queue->update(0.0f);
  EXPECT_FALSE(now.isValid());
}

TEST_F(EffectsTest, LoadCallbackLogsConceptsAndObjectsOnTheWarningChannel) {
  // The count of two below must come from the two calls alone.
  warnings->lines.clear();
  const Zy::Concept concept = Zy::Concept::create("crate", Zy::Concept(), db);
  ASSERT_TRUE(concept.isValid());
  loadCallback.resident(concept);
  const Zy::Group group = Zy::Group::create("lift_group", root, db);
  loadCallback.resident(group);
  ASSERT_EQ(warnings->lines.size(), 2u);
  EXPECT_NE(warnings->lines[0].find("sample"), std::string::npos);
  EXPECT_NE(warnings->lines[0].find("loaded concept crate"), std::string::npos) << warnings->lines[0];
  EXPECT_NE(warnings->lines[1].find("loaded object 'lift_group' of type '"), std::string::npos) << warnings->lines[1];
}

TEST_F(EffectsTest, AWallHitStaysActiveWhileItsSoundPlaysPastItsTime) {
  // Made before the pool builds an effect, because the effect must already have a valid sound when
  // it is acquired.
  ASSERT_TRUE(toneSound("wall_hit", 1.0f).isValid());
  // Heard from a microphone through the screen's speakers.
  const Zy::SpeakerSet speakers = Zy::SpeakerSet::create(nullptr);
  ASSERT_TRUE(speakers.isValid());
  ASSERT_EQ(screen.setSpeakerSet(speakers), ZY_OK);
  Zy::Microphone::create(nullptr, place(Vec3f{0, 1, -2}), db);
  open();
  WallHitPool* pool = WallHitPool::instance();
  WallHit* hit = pool->acquire();
  ASSERT_TRUE(hit->sound().isValid());
  hit->place(Vec3f{0, 1, 0}, Quat4f{0, 0, 0, 1}, root);
  hit->start(0, 0.5f);
  int steps = 0;
  // Screen and pool advance by the same 0.05 s, so steps can be read as time; the limit of 100
  // keeps a sound that never ends from hanging the test.
  while (pool->activeCount() > 0 && steps < 100) {
    frame(0.05f);
    pool->update(0.05f);
    ++steps;
    if (steps == 12) {
      EXPECT_TRUE(hit->sound().isPlaying()) << "0.6 s into a 1 s tone";
      EXPECT_EQ(pool->activeCount(), 1u) << "past its 0.5 s, the sound still plays";
    }
  }
  // 20 steps are 1.0 s, the tone's length; ending at the effect's own 0.5 s would give about 10.
  EXPECT_GE(steps, 20) << "ended with the sound, after " << steps;
  EXPECT_LT(steps, 100);
  EXPECT_EQ(pool->freeCount(), 1u);
}
