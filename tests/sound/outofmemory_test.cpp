// World sound with every allocation made to fail in turn: an instance
// made, heard, played for a few frames and let go of, and a sample name
// added to its sound. The sound's names and the manager's record of them
// always agree, and once the instance is gone and the caches are emptied
// nothing is left on the heap.
#include <cstring>

#include "api/apigroup.h"
#include "sound/soundapi.h"
#include "sound_fixture.h"
#include "support/allocsweep.h"

namespace {

using namespace sndtest;

class SoundOutOfMemory : public SoundTest {
protected:
  void SetUp() override {
    SoundTest::SetUp();
    // The silent driver keeps no log of its own.
    ASSERT_EQ(audio->selectDriver("Null"), ZY_OK);
    ASSERT_EQ(audio->initialise(nullptr, nullptr), ZY_OK);
    cell = newCell();
    micMover = newMover(cell);
    soundMover = newMover(cell);
    group = Zy::handleFor<Zy::Group>(soundMover->record());
    mic = microphone(micMover);
    vagClip("two", vagOfSeconds(2));
    s = sound({"two"});
    manager()->addActiveMicrophone(mic->record());
  }
  void TearDown() override {
    group = Zy::Group();
    SoundTest::TearDown();
  }

  ZytCell* cell = nullptr;
  ZytMover* micMover = nullptr;
  ZytMover* soundMover = nullptr;
  ZytMicrophone* mic = nullptr;
  ZytSound* s = nullptr;
  Zy::Group group;
};

TEST_F(SoundOutOfMemory, EverySoundSessionEndsWhole) {
  bool warm = false;
  auto session = [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    {
      ZytSoundInstance* inst = new (std::nothrow) ZytSoundInstance(soundMover->record(), s->record());
      // Without a record nothing counts it: it goes at once.
      if (inst && inst->record().isNull()) {
        delete inst;
        inst = nullptr;
      }
      StorablePtr hold(inst);
      const bool made = inst && !inst->record().isNull();
      if (made) mic->hearSound(inst->record());
      const ZyResult played = made ? inst->play(0, 1) : ZY_E_FAIL;
      frame();
      const s32 added = s->addSample("four");
      frame();
      // The same families through their handles.
      Utils::clearLastError();
      const Zy::Sound sound = Zy::Sound::create(nullptr, database);
      const ZyResult soundRaised = Utils::lastError();
      Utils::clearLastError();
      const Zy::SoundInstance placed =
          sound.isValid() ? Zy::SoundInstance::create(nullptr, sound, group, database) : Zy::SoundInstance();
      const ZyResult placedRaised = Utils::lastError();
      run.recover();

      if (run.n == 0) {
        EXPECT_TRUE(made);
        EXPECT_EQ(played, ZY_OK);
        EXPECT_EQ(added, 1);
        EXPECT_TRUE(placed.isValid());
      }
      // A handle is handed out whole, or the failure is raised; a placed
      // instance hangs under its group.
      EXPECT_EQ(sound.isValid(), soundRaised == ZY_OK);
      if (sound.isValid()) {
        EXPECT_EQ(placed.isValid(), placedRaised == ZY_OK);
      }
      if (ZytSoundInstance* p = placed.isValid() ? Zy::implOf<ZytSoundInstance>(placed) : nullptr) {
        EXPECT_EQ(p->parentRef(), soundMover->record());
        p->setParent(ZytOIDRef<>());
      }
      // A name is added whole or not at all, and the record the playing
      // instances share lists the same names.
      ASSERT_EQ(s->sampleCount(), added >= 0 ? 2u : 1u);
      EXPECT_STREQ(s->sampleName(0), "two");
      if (added >= 0) {
        EXPECT_STREQ(s->sampleName(1), "four");
      }
      if (ZytSoundRecord* r = manager()->soundRecord(s->record())) {
        ASSERT_EQ(r->clipNames.count(), s->sampleCount());
        for (u32 i = 0; i < r->clipNames.count(); ++i) EXPECT_STREQ(r->clipNames[i].cStr(), s->sampleName(i));
      }
      EXPECT_LE(manager()->cachedBufferCount(), manager()->keyCount());
      if (added >= 0) s->removeSample(1);
      if (made) {
        inst->stop();
        frame();
        mic->loseSound(inst->record());
        inst->setParent(ZytOIDRef<>());
      }
    }
    manager()->clearBuffers();
    manager()->addActiveMicrophone(mic->record());
    if (warm) {
      EXPECT_EQ(balance.kept(), 0) << "bytes kept once the instance is gone";
    }
  };
  // What the session makes on first use and keeps (the manager's lists,
  // the sound's names) is made once first.
  session(allocsweep::Run{});
  warm = true;
  allocsweep::sweep("world sound", session);
}

}  // namespace

namespace {

using namespace sndtest;

// The sound manager's frame on the test sound driver, which records every
// device call: a looping instance heard and played with memory, then
// frames that move it with each request refused in turn. Once memory is
// back, a frame or two later the instance plays on exactly one voice of
// the device at its microphone's and its own volume; stopped and let go
// of, it leaves no voice and, with the cache emptied, no buffer behind.
class SoundFrameOutOfMemory : public MicAndSoundTest {
protected:
  void SetUp() override {
    MicAndSoundTest::SetUp();
    mic->setVolume(-2.0f);
    vagClip("two", vagOfSeconds(2));
    s = sound({"two"});
    inst = instance(s, soundMover);
    inst->setVolume(-4.0f);
    manager()->addActiveMicrophone(mic->record());
  }

  // Voices the device has handed out and not had back; those playing.
  static size_t voices() { return autest::recorder().voicePlaying.size(); }
  static size_t playingVoices() {
    size_t n = 0;
    for (const auto& v : autest::recorder().voicePlaying) n += v.second ? 1 : 0;
    return n;
  }

  ZytSound* s = nullptr;
  ZytSoundInstance* inst = nullptr;
};

TEST_F(SoundFrameOutOfMemory, APlayingInstanceIsHeardAgainOnceMemoryIsBack) {
  bool warm = false;
  auto session = [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    {
      allocsweep::Unrefused withMemory;
      mic->hearSound(inst->record());
      ASSERT_EQ(inst->play(0, 1), ZY_OK);
    }
    for (int k = 1; k <= 3; ++k) {
      soundMover->setPositionRelativeTo(ZytOIDRef<>(), WorldTest::v3(30.0f - 5.0f * k, 0, 0));
      frame();
    }
    run.recover();
    frame();
    frame();
    ASSERT_EQ(inst->stateCount(), 1u);
    EXPECT_EQ(inst->state(0).playingCount, 1) << "the playback lost for good";
    EXPECT_EQ(playingVoices(), 1u);
    EXPECT_EQ(voices(), 1u) << "a voice of a playback that failed kept";
    ASSERT_EQ(inst->state(0).playbacks.count(), 1u);
    Audio::Sound3D2* audio = inst->state(0).playbacks[0].sound.get();
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->getVolume(), -6.0f);

    inst->stop();
    for (int k = 0; k < 10 && inst->stateCount(); ++k) frame();
    EXPECT_EQ(inst->stateCount(), 0u);
    mic->loseSound(inst->record());
    frame();
    EXPECT_EQ(voices(), 0u) << "a voice never given back";
    manager()->clearBuffers();
    manager()->addActiveMicrophone(mic->record());
    EXPECT_EQ(autest::recorder().liveBufferRefs(), 0) << "a buffer never released";
    if (warm) {
      EXPECT_EQ(balance.kept(), 0) << "bytes kept once the instance is let go of";
    }
  };
  // What the first session makes and keeps (the manager's lists) is made
  // once first.
  session(allocsweep::Run{});
  warm = true;
  allocsweep::sweep("sound frame", session);
}

}  // namespace
