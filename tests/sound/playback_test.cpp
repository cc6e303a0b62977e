// Sound-instance playback on the test sound driver and the deterministic
// clock: fades in decibels from the manager's floor, losing and regaining
// a microphone, the start of a looping sound heard late, non-polyphonic
// switching and polyphonic states, the expiry of one-shots nobody hears,
// and a state stopped with a fade-out that is heard to its end.
#include <cmath>
#include <cstdio>
#include <new>

#include "kernel/store/oidinfo.h"
#include "sound_fixture.h"

namespace {

using namespace sndtest;

class PlaybackTest : public MicAndSoundTest {
protected:
  void SetUp() override {
    MicAndSoundTest::SetUp();
    vagClip("two", vagOfSeconds(2));
    vagClip("four", vagOfSeconds(4));
    s = sound({"two", "four"});
    inst = instance(s, soundMover);
    manager()->addActiveMicrophone(mic->record());
  }

  // The volume of the audio sound of state i's first playback.
  float volumeOf(u32 state = 0) {
    if (inst->stateCount() <= state || !inst->state(state).playbacks.count()) return NAN;
    Audio::Sound3D2* a = inst->state(state).playbacks[0].sound.get();
    return a ? a->getVolume() : NAN;
  }
  Audio::Sound3D2* audioOf(u32 state = 0) {
    if (inst->stateCount() <= state || !inst->state(state).playbacks.count()) return nullptr;
    return inst->state(state).playbacks[0].sound.get();
  }
  // Lets the driver's voice of an audio sound end.
  static void endVoice(int voice) { autest::recorder().voicePlaying[voice] = false; }

  ZytSound* s = nullptr;
  ZytSoundInstance* inst = nullptr;
};

TEST_F(PlaybackTest, FadesInLinearlyInDecibelsFromTheManagersFloor) {
  const struct {
    float fadeIn;
    float micVolume, instanceVolume;
  } cases[] = {{0.0f, -2.0f, -4.0f}, {1.5f, -2.0f, -4.0f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fadeIn);
    s->setFadeTimes(c.fadeIn, 0.0f);
    mic->setVolume(c.micVolume);
    inst->setVolume(c.instanceVolume);
    mic->hearSound(inst->record());
    ASSERT_EQ(inst->play(0, 1), ZY_OK);
    frame();
    const float target = c.micVolume + c.instanceVolume;
    ASSERT_EQ(inst->stateCount(), 1u);
    EXPECT_EQ(inst->state(0).playingCount, 1);
    if (c.fadeIn == 0.0f) {
      EXPECT_EQ(volumeOf(), target);
    } else {
      // From -60 dB (the floor of the test driver) to the target in 1.5 s,
      // on the straight line in decibels; the fade began at this update.
      EXPECT_EQ(volumeOf(), -60.0f);
      for (int k = 1; k <= 90; ++k) {
        frame();
        const float expected = k < 90 ? -60.0f + (target + 60.0f) * (k / 60.0f) / 1.5f : target;
        ASSERT_NEAR(volumeOf(), expected, 0.01f) << k;
      }
      frame();
      EXPECT_EQ(volumeOf(), target);
    }
    inst->stop();
    frame();
    EXPECT_EQ(inst->stateCount(), 0u);
    mic->loseSound(inst->record());
  }
}

TEST_F(PlaybackTest, ALostMicrophoneFadesOutAndARegainedOneFadesBackIn) {
  s->setFadeTimes(0.5f, 2.0f);
  mic->hearSound(inst->record());
  ASSERT_EQ(inst->play(0, 1), ZY_OK);
  for (int k = 0; k < 40; ++k) frame();
  EXPECT_EQ(volumeOf(), 0.0f);

  // Lost: the playback fades out over 2 s and the microphone keeps the
  // instance (count 0) while it does.
  mic->loseSound(inst->record());
  ASSERT_EQ(mic->heardCount(), 1u);
  EXPECT_EQ(mic->heard(0).count, 0u);
  for (int k = 1; k <= 60; ++k) frame();
  EXPECT_NEAR(volumeOf(), -30.0f, 0.01f);  // half way to -60
  ASSERT_EQ(mic->heardCount(), 1u);

  // Regained during the fade: back to 0 dB over the fade-in time, from
  // where it was.
  mic->hearSound(inst->record());
  EXPECT_EQ(mic->heard(0).count, 1u);
  for (int k = 1; k <= 15; ++k) frame();
  EXPECT_NEAR(volumeOf(), -15.0f, 0.5f);
  for (int k = 1; k <= 20; ++k) frame();
  EXPECT_EQ(volumeOf(), 0.0f);

  // Lost again and let go: when the fade ends the sound stops, the
  // playback goes and the microphone drops the instance.
  mic->loseSound(inst->record());
  for (int k = 1; k <= 125 && mic->heardCount(); ++k) frame();
  EXPECT_EQ(mic->heardCount(), 0u);
  EXPECT_EQ(inst->stateCount(), 1u);  // still looping, for nobody
  EXPECT_EQ(inst->state(0).playbacks.count(), 0u);
  EXPECT_EQ(calls("stopVoice").size(), 1u);
}

TEST_F(PlaybackTest, ALoopingSoundHeardLateStartsWhereItWouldBe) {
  ASSERT_EQ(inst->play(0, 1), ZY_OK);  // two seconds, looping
  const Utils::TimeValue started = inst->state(0).startTime;
  eeClockStepSeconds(5.5);
  mic->hearSound(inst->record());
  clearCalls();
  frame(0.0);
  const std::vector<std::string> starts = calls("playBufferPos");
  ASSERT_EQ(starts.size(), 1u);
  // Two whole lengths are taken off: 1.5 s in (the clock may have moved a
  // little more while threads waited), and the start time moved by 4 s.
  EXPECT_NEAR(std::stod(starts[0].substr(14)), 1.5, 0.05);
  EXPECT_NEAR(double(inst->state(0).startTime.value - started.value), 4.0 * 65536.0, 2.0);
}

TEST_F(PlaybackTest, ALoopingSoundOfNoLengthStartsFromItsBeginning) {
  vagClip("empty", monoVag(28000, 0));
  ZytSound* quiet = sound({"empty"});
  ZytSoundInstance* i = instance(quiet, soundMover);
  ASSERT_EQ(i->play(0, 1), ZY_OK);
  eeClockStepSeconds(3.0);
  mic->hearSound(i->record());
  clearCalls();
  frame(0.0);
  EXPECT_EQ(calls("playBufferPos").size(), 0u);
  EXPECT_EQ(calls("playBuffer ").size(), 1u);
}

TEST_F(PlaybackTest, ANonPolyphonicInstanceSwitchesAndAPolyphonicOneHoldsBoth) {
  mic->hearSound(inst->record());
  ASSERT_EQ(inst->play(0, 1), ZY_OK);
  frame();
  ASSERT_EQ(calls("playBuffer").size(), 1u);

  // The same number again while it plays: not restarted, start time reset.
  frame(0.25);
  clearCalls();
  ASSERT_EQ(inst->play(0, 1), ZY_OK);
  EXPECT_EQ(inst->state(0).startTime.value, Utils::ScaledClock::global().now().value);
  frame();
  EXPECT_EQ(calls("playBuffer").size(), 0u);
  EXPECT_EQ(calls("stopVoice").size(), 0u);

  // Another number: the first stops (no fade-out time) and its state goes,
  // the second starts.
  ASSERT_EQ(inst->play(1, 0), ZY_OK);
  frame();
  EXPECT_EQ(calls("stopVoice").size(), 1u);
  ASSERT_EQ(inst->stateCount(), 1u);
  EXPECT_EQ(inst->state(0).soundIndex, 1);
  EXPECT_EQ(calls("playBuffer").size(), 1u);

  // Polyphonic: two plays of one number hold two states and two sounds.
  inst->stop();
  frame();
  ASSERT_EQ(inst->stateCount(), 0u);
  ASSERT_EQ(inst->setPolyphonic(1), ZY_OK);
  clearCalls();
  ASSERT_EQ(inst->play(0, 1), ZY_OK);
  ASSERT_EQ(inst->play(0, 1), ZY_OK);
  frame();
  ASSERT_EQ(inst->stateCount(), 2u);
  EXPECT_EQ(inst->state(0).playingCount, 1);
  EXPECT_EQ(inst->state(1).playingCount, 1);
  EXPECT_EQ(calls("alloc3DVoice").size(), 2u);
  EXPECT_EQ(calls("playBuffer").size(), 2u);
}

TEST_F(PlaybackTest, AFailedPlayStillStopsTheOtherSoundsOfANonPolyphonicInstance) {
  mic->hearSound(inst->record());
  ASSERT_EQ(inst->play(0, 1), ZY_OK);
  frame();
  errors->lines.clear();
  EXPECT_EQ(inst->play(5, 1), ZY_E_INVALIDARG);
  ASSERT_FALSE(errors->lines.empty());
  EXPECT_EQ(errors->lines[0], soundError("Invalid sound index (5): SoundInstance only contains 2 sounds"));
  frame();
  EXPECT_EQ(inst->stateCount(), 0u);
  EXPECT_EQ(calls("stopVoice").size(), 1u);
}

TEST_F(PlaybackTest, AOneShotNobodyHearsExpiresScaledByItsEffect) {
  // A type-1 effect of factor 2 on the instance: the 4-second sound is
  // over after 2 seconds.
  ZytAudioEffect* effect = keep(new ZytAudioEffect());
  ASSERT_EQ(effect->setType(1), ZY_OK);
  effect->setFloatParameter(0, 0, 2.0f);
  ZytAudioEffectRegistry::instance()->setInstanceEffect(inst, effect->record());
  float factor = 0;
  ASSERT_TRUE(inst->timeScale(&factor));
  EXPECT_EQ(factor, 2.0f);

  ASSERT_EQ(inst->play(1, 0), ZY_OK);
  eeClockStepSeconds(1.9);
  inst->requestResident(nullptr, true);
  EXPECT_TRUE(inst->isPlaying());
  EXPECT_EQ(inst->stateCount(), 1u);
  eeClockStepSeconds(0.2);
  inst->requestResident(nullptr, true);
  EXPECT_EQ(inst->stateCount(), 0u);
  EXPECT_FALSE(inst->isPlaying());

  // Without the effect a state that nobody hears lasts its duration;
  // isPlaying clears it when it finds it over.
  ZytAudioEffectRegistry::instance()->setInstanceEffect(inst, ZytOIDRef<>());
  ASSERT_EQ(inst->play(1, 0), ZY_OK);
  eeClockStepSeconds(3.9);
  EXPECT_TRUE(inst->isPlaying());
  eeClockStepSeconds(0.2);
  EXPECT_FALSE(inst->isPlaying());
}

TEST_F(PlaybackTest, IsPlayingScalesTheElapsedTimeByTheEffectWithoutAnUpdate) {
  // A 4-second one-shot nobody hears, asked between updates: with a type-1
  // effect of factor f it is over once f times the elapsed time reaches 4 s.
  const struct {
    float factor;
    double before, after;  // seconds still playing, seconds over
  } cases[] = {{2.0f, 1.9, 2.1}, {0.5f, 7.9, 8.1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.factor);
    ZytAudioEffect* effect = keep(new ZytAudioEffect());
    ASSERT_EQ(effect->setType(1), ZY_OK);
    effect->setFloatParameter(0, 0, c.factor);
    ZytAudioEffectRegistry::instance()->setInstanceEffect(inst, effect->record());
    ASSERT_EQ(inst->play(1, 0), ZY_OK);
    eeClockStepSeconds(c.before);
    EXPECT_TRUE(inst->isPlaying());
    eeClockStepSeconds(c.after - c.before);
    EXPECT_FALSE(inst->isPlaying());
    EXPECT_EQ(inst->stateCount(), 1u);  // found over, not yet dropped
    inst->requestResident(nullptr, true);
    EXPECT_EQ(inst->stateCount(), 0u);
  }
}

TEST_F(PlaybackTest, AMicrophoneVolumeChangeReachesSteadyPlaybacksAtTheNextUpdate) {
  mic->hearSound(inst->record());
  ASSERT_EQ(inst->play(0, 1), ZY_OK);
  frame();
  mic->setVolume(-12.0f);
  EXPECT_EQ(volumeOf(), 0.0f);
  frame();
  EXPECT_EQ(volumeOf(), -12.0f);
  EXPECT_FALSE(mic->volumeChanged());
  // The instance's volume applies at once.
  inst->setVolume(-3.0f);
  EXPECT_EQ(volumeOf(), -15.0f);
}

TEST_F(PlaybackTest, AStoppedStateFadesOutToItsEnd) {
  s->setFadeTimes(0.0f, 1.0f);
  mic->hearSound(inst->record());
  ASSERT_EQ(inst->play(0, 1), ZY_OK);
  frame();
  Audio::Sound3D2* a = audioOf();
  ASSERT_NE(a, nullptr);
  a->AddRef();
  inst->stop();
  frame();
  // The state is gone; the sound fades on with the manager.
  EXPECT_EQ(inst->stateCount(), 0u);
  EXPECT_EQ(manager()->fadingCount(), 1u);
  EXPECT_EQ(calls("stopVoice").size(), 0u);
  for (int k = 1; k <= 30; ++k) frame();
  EXPECT_NEAR(a->getVolume(), -30.0f, 0.01f);
  for (int k = 1; k <= 32; ++k) frame();
  EXPECT_EQ(a->state(), Audio::STATE_STOPPED);
  EXPECT_EQ(calls("stopVoice").size(), 1u);
  EXPECT_EQ(manager()->fadingCount(), 0u);
  a->Release();
}

TEST_F(PlaybackTest, AnInstanceOutlivesTheShutdownOfWorldSound) {
  mic->hearSound(inst->record());
  ASSERT_EQ(inst->play(0, 1), ZY_OK);
  frame();
  ZytSoundRecord* before = inst->soundRecord();
  ASSERT_NE(before, nullptr);
  shutdownWorldSound();
  EXPECT_EQ(manager()->soundRecordCount(), 0u);
  // The record it holds stays readable; a new play takes a fresh one.
  EXPECT_TRUE(inst->isPlaying());
  float factor = 0;
  EXPECT_FALSE(inst->timeScale(&factor));
  inst->stop();
  manager()->addActiveMicrophone(mic->record());
  frame();
  ASSERT_EQ(inst->play(1, 1), ZY_OK);
  EXPECT_EQ(manager()->soundRecordCount(), 1u);
  EXPECT_TRUE(inst->soundRecord()->inManager);
  frame();
  EXPECT_EQ(inst->state(0).playingCount, 1);
}

// A microphone keeps the instances it hears sorted by their records'
// addresses, so the sounds of one frame start, and take their voices, in
// that order, and which voice a sound gets is heard (the voice driver ramps
// a voice's volume from its last sound's). Records come from cells of their
// own, as on the console: a record made after one was released takes the
// released one's cell, whatever was allocated in between, so that the order
// does not follow the rest of the program's allocations. (Not in the address
// sanitizer's build, where each record is a block of its own.)
TEST(RecordCells, ARecordTakesTheCellOfTheOneReleasedBeforeItWhateverWasAllocatedBetween) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "each record is a block of its own under the address sanitizer";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  GTEST_SKIP() << "each record is a block of its own under the address sanitizer";
#endif
#endif
  for (u32 i = 0; i < 3; ++i) {
    OIDInfo* first = new (std::nothrow) OIDInfo(OID(7, 0x50, 2 * i));
    ASSERT_NE(first, nullptr);
    void* const cell = first;
    delete first;
    // A block of the record's size from the general allocator: a record
    // taken from the same allocator would no longer get the freed block.
    void* other = ::operator new(sizeof(OIDInfo), std::nothrow);
    ASSERT_NE(other, nullptr);
    OIDInfo* second = new (std::nothrow) OIDInfo(OID(7, 0x50, 2 * i + 1));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(static_cast<void*>(second), cell) << i;
    delete second;
    ::operator delete(other);
  }
}

}  // namespace
