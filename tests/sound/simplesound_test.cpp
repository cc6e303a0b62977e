// Simple sounds on the test sound driver: the fade-out start of a one-shot
// play and how a new fade-out time moves it, the manager's automatic
// fade-out at that position, fades in from the floor, refused fade times,
// stopping twice, a missing clip, and a new source dropping the cached
// buffer.
#include "sound_fixture.h"
#include "support/exhaustheap.h"

namespace {

using namespace sndtest;

class SimpleSoundTest : public SoundTest {
protected:
  void SetUp() override {
    SoundTest::SetUp();
    startAudio();
    vagClip("ten", vagOfSeconds(10));
    vagClip("five", vagOfSeconds(5));
    s = keep(new ZytSimpleSound());
    s->setSource("ten", ZytSimpleSound::SOURCE_CLIP);
  }
  ZytSimpleSoundRecord* record() {
    ZytSimpleSoundRecord* r = nullptr;
    manager()->simpleSoundRecord(s->record(), &r);
    return r;
  }
  ZytSimpleSound* s = nullptr;
};

TEST_F(SimpleSoundTest, TheFadeOutStartFollowsTheFadeOutTime) {
  ASSERT_EQ(s->setFadeTimes(0.0f, 2.0f), ZY_OK);
  ASSERT_EQ(s->play(0), ZY_OK);
  ASSERT_NE(record(), nullptr);
  EXPECT_EQ(record()->fadeOutStart, 8.0f);
  ASSERT_EQ(s->setFadeTimes(0.0f, 3.0f), ZY_OK);
  EXPECT_EQ(record()->fadeOutStart, 7.0f);
  EXPECT_EQ(record()->fadeOutTime, 3.0f);
  ASSERT_EQ(s->setFadeTimes(0.0f, 0.0f), ZY_OK);
  EXPECT_EQ(record()->fadeOutStart, -1.0f);
  // A fade-out given while a play has none ends where the sample ends.
  ASSERT_EQ(s->setFadeTimes(0.0f, 2.0f), ZY_OK);
  EXPECT_EQ(record()->fadeOutStart, 8.0f);
  // Longer than the sample: from the start.
  ASSERT_EQ(s->setFadeTimes(0.0f, 12.0f), ZY_OK);
  ASSERT_EQ(s->play(0), ZY_OK);
  EXPECT_EQ(record()->fadeOutStart, 0.0f);
  // A looping play leaves the record's fade-out as it was (moved by the
  // new time: 0 + 12 - 1).
  ASSERT_EQ(s->setFadeTimes(0.0f, 1.0f), ZY_OK);
  EXPECT_EQ(record()->fadeOutStart, 11.0f);
  ASSERT_EQ(s->play(1), ZY_OK);
  EXPECT_EQ(record()->fadeOutStart, 11.0f);
  EXPECT_EQ(record()->fadeOutTime, 1.0f);
}

TEST_F(SimpleSoundTest, TheManagerFadesAOneShotOutWhereItsFadeOutStarts) {
  s->setSource("five", ZytSimpleSound::SOURCE_CLIP);
  ASSERT_EQ(s->setFadeTimes(0.0f, 2.0f), ZY_OK);
  ASSERT_EQ(s->play(0), ZY_OK);
  Audio::SimpleSound2* a = record()->sound.get();
  a->AddRef();
  autest::recorder().playTime = 2.99f;
  frame();
  EXPECT_FALSE(record()->stopping);
  EXPECT_EQ(a->getVolume(), 0.0f);
  autest::recorder().playTime = 3.0f;
  frame();
  EXPECT_TRUE(record()->stopping);
  for (int k = 0; k < 60; ++k) frame();
  EXPECT_NEAR(a->getVolume(), -30.0f, 0.01f);
  for (int k = 0; k < 61; ++k) frame();
  EXPECT_EQ(a->state(), Audio::STATE_STOPPED);
  EXPECT_EQ(record(), nullptr);  // the first update that finds it stopped
  a->Release();

  // Looping: never on its own. Without a fade-out time: plays to its end
  // and its record goes.
  ASSERT_EQ(s->play(1), ZY_OK);
  autest::recorder().playTime = 4.5f;
  frame();
  EXPECT_FALSE(record()->stopping);
  ASSERT_EQ(s->setFadeTimes(0.0f, 0.0f), ZY_OK);
  ASSERT_EQ(s->play(0), ZY_OK);
  frame();
  EXPECT_FALSE(record()->stopping);
  for (auto& v : autest::recorder().voicePlaying) v.second = false;
  frame();
  EXPECT_EQ(record(), nullptr);
}

TEST_F(SimpleSoundTest, FadesInFromTheFloorUnlessTheTargetIsBelowIt) {
  s->setVolume(-4.0f);
  s->setBaseVolume(-2.0f);
  ASSERT_EQ(s->setFadeTimes(1.0f, 0.0f), ZY_OK);
  ASSERT_EQ(s->play(1), ZY_OK);
  Audio::SimpleSound2* a = record()->sound.get();
  EXPECT_EQ(a->getVolume(), -60.0f);
  for (int k = 0; k < 30; ++k) frame();
  EXPECT_NEAR(a->getVolume(), -33.0f, 0.01f);
  // At or below the floor: at once.
  s->setBaseVolume(-56.0f);
  ASSERT_EQ(s->play(1), ZY_OK);
  EXPECT_EQ(record()->sound->getVolume(), -60.0f);
  s->setVolume(-10.0f);
  EXPECT_EQ(record()->sound->getVolume(), -66.0f);
}

TEST_F(SimpleSoundTest, RefusedFadeTimesAndStoppingTwice) {
  ASSERT_EQ(s->setFadeTimes(0.5f, 0.25f), ZY_OK);
  Utils::clearLastError();
  EXPECT_EQ(s->setFadeTimes(-1.0f, 0.0f), ZY_E_INVALIDARG);
  ASSERT_FALSE(errors->lines.empty());
  EXPECT_EQ(errors->lines[0], soundError("Fade durations can only be positive time values"));
  EXPECT_EQ(Utils::lastError(), ZY_E_INVALIDARG);
  EXPECT_EQ(s->fadeInTime(), 0.5f);
  EXPECT_EQ(s->fadeOutTime(), 0.25f);

  ASSERT_EQ(s->setFadeTimes(0.0f, 0.0f), ZY_OK);
  ASSERT_EQ(s->play(1), ZY_OK);
  EXPECT_EQ(s->stop(), ZY_OK);
  EXPECT_EQ(calls("stopVoice").size(), 1u);
  EXPECT_EQ(s->stop(), ZY_OK);
  EXPECT_EQ(calls("stopVoice").size(), 1u);
}

TEST_F(SimpleSoundTest, AMissingClipIsNamedAndANewSourceLoadsAnew) {
  ZytSimpleSound* gone = keep(new ZytSimpleSound());
  gone->setSource("nowhere", ZytSimpleSound::SOURCE_CLIP);
  Utils::clearLastError();
  EXPECT_EQ(gone->play(0), ZY_E_FAIL);
  ASSERT_FALSE(errors->lines.empty());
  EXPECT_EQ(errors->lines[0], soundError("Cannot allocate audio buffer, cannot find clip 'nowhere'"));
  EXPECT_EQ(Utils::lastError(), ZY_E_FAIL);

  ASSERT_EQ(s->play(0), ZY_OK);
  EXPECT_EQ(calls("loadBuffer").size(), 1u);
  // The playing sound goes on with the old sample; the next play after it
  // ended loads the new one.
  s->setSource("five", ZytSimpleSound::SOURCE_CLIP);
  EXPECT_TRUE(s->isPlaying());
  for (auto& v : autest::recorder().voicePlaying) v.second = false;
  frame();
  ASSERT_EQ(s->play(0), ZY_OK);
  EXPECT_EQ(calls("loadBuffer").size(), 2u);
  EXPECT_NEAR(record()->sound->getDuration(), 5.0f, 1e-6f);
}

// The sound manager and the effect registry are made on first use; when
// there is no memory for them, the sounds' calls answer out of memory or
// do nothing (they once wrote through null). A new source's name that
// cannot be copied is refused (it was once taken as set, and lost).
TEST_F(SimpleSoundTest, WithoutMemoryForTheManagerOrTheEffectsTheCallsAnswerOutOfMemory) {
  if (!ExhaustedHeap::available()) GTEST_SKIP() << "allocations do not come from the engine heap";
  ZytSound* positional = keep(new ZytSound());
  ZytSoundManager::destroyInstance();
  ZytAudioEffectRegistry::destroyInstance();
  ZyResult play = ZY_OK, buffer = ZY_OK, source = ZY_E_FAIL, volume = ZY_E_FAIL, stop = ZY_E_FAIL,
           distance = ZY_E_FAIL, fades = ZY_E_FAIL;
  bool playing = true;
  // The heap's own refusals are not logged into the captures (which need
  // memory of their own).
  Utils::ignoreError(ZY_E_OUTOFMEMORY);
  {
    ExhaustedHeap dry;
    ASSERT_EQ(ZytSoundManager::instance(), nullptr);
    ASSERT_EQ(ZytAudioEffectRegistry::instance(), nullptr);
    play = s->play(0);
    WorldSound::ComRef<Audio::Buffer2> b;
    buffer = s->allocateBuffer(b.out());
    source = s->setSource("five", ZytSimpleSound::SOURCE_CLIP);
    volume = s->setVolume(-3.0f);
    stop = s->stop();
    playing = s->isPlaying();
    distance = positional->setMinDistance(5.0f);
    fades = positional->setFadeTimes(1.0f, 2.0f);
    positional->setSampleName(0, "ten");
    positional->allocateBuffers();
  }
  Utils::unignoreError(ZY_E_OUTOFMEMORY);
  EXPECT_EQ(play, ZY_E_OUTOFMEMORY);
  EXPECT_EQ(buffer, ZY_E_OUTOFMEMORY);
  // The new source's name needs memory: refused, the old one stays.
  EXPECT_EQ(source, ZY_E_OUTOFMEMORY);
  EXPECT_STREQ(s->sourceName(), "ten");
  EXPECT_EQ(volume, ZY_OK);
  EXPECT_EQ(stop, ZY_OK);
  EXPECT_FALSE(playing);
  EXPECT_EQ(distance, ZY_OK);
  EXPECT_EQ(fades, ZY_OK);
  // With memory the two are made again.
  EXPECT_NE(ZytSoundManager::instance(), nullptr);
  EXPECT_NE(ZytAudioEffectRegistry::instance(), nullptr);
}

}  // namespace
