// World sound with every allocation made to fail in turn: an instance
// made, heard, played for a few frames and let go of, and a sample name
// added to its sound. The sound's names and the manager's record of them
// always agree, and once the instance is gone and the caches are emptied
// nothing is left on the heap. The manager's frame, its buffer cache and
// its ambient sounds on the recording driver, each answered whole or heard
// again once memory is back.
#include <cstring>
#include <functional>

#include "api/apigroup.h"
#include "sound/soundapi.h"
#include "sound_fixture.h"
#include "support/allocsweep.h"
#include "world/environ.h"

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

// A polyphonic instance playing four states, each heard by the
// microphone, then a fifth played with each request refused in turn (the
// state list grows past its room for four). The four play on, each on the
// very sound it had; the fifth plays or the play answers out of memory.
TEST_F(SoundFrameOutOfMemory, APolyphonicInstanceKeepsEveryPlaybackWhileItsStatesGrow) {
  soundMover->setPositionRelativeTo(ZytOIDRef<>(), WorldTest::v3(1, 0, 0));
  allocsweep::sweep("polyphonic states", [&](const allocsweep::Run& run) {
    // A fresh instance each run: its state list starts with room for four.
    ZytSoundInstance* poly = nullptr;
    Audio::Sound3D2* sounds[4] = {};
    {
      allocsweep::Unrefused withMemory;
      poly = instance(s, soundMover);
      ASSERT_EQ(poly->setPolyphonic(1), ZY_OK);
      mic->hearSound(poly->record());
      for (int k = 0; k < 4; ++k) ASSERT_EQ(poly->play(0, 1), ZY_OK);
      frame();
      ASSERT_EQ(poly->stateCount(), 4u);
      for (u32 i = 0; i < 4; ++i) {
        ASSERT_EQ(poly->state(i).playbacks.count(), 1u);
        sounds[i] = poly->state(i).playbacks[0].sound.get();
      }
    }
    const ZyResult fifth = poly->play(0, 1);
    run.recover();
    EXPECT_TRUE(fifth == ZY_OK || fifth == ZY_E_OUTOFMEMORY) << fifth;
    ASSERT_EQ(poly->stateCount(), fifth == ZY_OK ? 5u : 4u);
    for (u32 i = 0; i < 4; ++i) {
      ASSERT_EQ(poly->state(i).playbacks.count(), 1u) << "state " << i << " lost its playback";
      EXPECT_EQ(poly->state(i).playbacks[0].sound.get(), sounds[i]) << "state " << i;
      EXPECT_EQ(poly->state(i).playingCount, 1) << "state " << i;
    }
    frame();
    EXPECT_EQ(playingVoices(), fifth == ZY_OK ? 5u : 4u);

    poly->stop();
    for (int k = 0; k < 10 && poly->stateCount(); ++k) frame();
    EXPECT_EQ(poly->stateCount(), 0u);
    mic->loseSound(poly->record());
    frame();
    EXPECT_EQ(voices(), 0u) << "a voice never given back";
    poly->setParent(ZytOIDRef<>());
  });
}

// A microphone unplugged (purged) while it hears a playing instance, with
// each request refused in turn: the instance stops for it all the same,
// and no voice plays on for a microphone that is gone.
TEST_F(SoundFrameOutOfMemory, AnUnpluggedMicrophoneStopsWhatItHearsWithoutMemory) {
  soundMover->setPositionRelativeTo(ZytOIDRef<>(), WorldTest::v3(1, 0, 0));
  allocsweep::sweep("unplugged microphone", [&](const allocsweep::Run& run) {
    ZytMicrophone* unplugged = nullptr;
    {
      allocsweep::Unrefused withMemory;
      unplugged = microphone(micMover);
      unplugged->hearSound(inst->record());
      ASSERT_EQ(inst->play(0, 1), ZY_OK);
      frameWith({unplugged});
      ASSERT_EQ(inst->stateCount(), 1u);
      ASSERT_EQ(inst->state(0).playbacks.count(), 1u);
      ASSERT_EQ(inst->state(0).playbacks[0].microphone.get(), unplugged);
      ASSERT_EQ(playingVoices(), 1u);
    }
    unplugged->purge();
    run.recover();
    EXPECT_EQ(unplugged->heardCount(), 0u);
    for (u32 i = 0; i < inst->stateCount(); ++i)
      for (u32 k = 0; k < inst->state(i).playbacks.count(); ++k)
        EXPECT_NE(inst->state(i).playbacks[k].microphone.get(), unplugged) << "still played for the microphone";
    EXPECT_EQ(playingVoices(), 0u) << "a voice plays on for a microphone that is gone";

    mic->hearSound(inst->record());
    inst->stop();
    for (int k = 0; k < 10 && inst->stateCount(); ++k) frameWith({mic});
    EXPECT_EQ(inst->stateCount(), 0u);
    mic->loseSound(inst->record());
    frameWith({mic});
    EXPECT_EQ(voices(), 0u) << "a voice never given back";
  });
}

}  // namespace

namespace {

using namespace sndtest;

// The buffer factory's refusal is the one sound message a lack of memory
// may give: no clip is said to be missing or broken for it.
void expectOnlyRefusalsReported(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (line.compare(0, 12, "error|sound|") == 0) {
      EXPECT_NE(line.find("allocation failed"), std::string::npos) << "a refusal reported as something else: " << line;
    }
  }
}

// The buffer cache with each request refused in turn: two instances of one
// sound share the playing buffer of its first clip, a third plays its
// second clip alone, and two more clips are loaded into a cache with room
// for three, so that the last evicts the least recently used. A load
// without memory answers out of memory and leaves no key behind (never one
// remembered as failed), and no buffer is let go of while it plays. Once
// memory is back the last clip loads, the three instances play on their
// two buffers, and with everything let go of no buffer, reservation or
// byte is kept.
class BufferCacheOutOfMemory : public MicAndSoundTest {
protected:
  void SetUp() override {
    MicAndSoundTest::SetUp();
    const std::vector<uint8_t> vag = vagOfSeconds(1);
    clipSize = (u32)vag.size();
    for (const char* n : {"a", "b", "c", "d"}) vagClip(n, vag);
    ASSERT_EQ(factory()->setCacheSize(3 * clipSize + 10), ZY_OK);
    s = sound({"a", "b", "c", "d"});
    secondMover = newMover(cell);
    secondMover->setPositionRelativeTo(ZytOIDRef<>(), WorldTest::v3(0, 0, 20));
    ZytMover* loneMover = newMover(cell);
    loneMover->setPositionRelativeTo(ZytOIDRef<>(), WorldTest::v3(0, 10, 0));
    // Made first, so that on the engine heap the microphone lists it first
    // (by identity): the touch a refused list entry would lose is its own.
    lone = instance(s, loneMover);
    first = instance(s, soundMover);
    second = instance(s, secondMover);
    manager()->addActiveMicrophone(mic->record());
  }

  static ComRef<Audio::BufferFactory2> factory() {
    return WorldSound::createAudio<Audio::BufferFactory2>(Audio::CLSID_BufferFactoryImpl);
  }
  static size_t playingVoices() {
    size_t n = 0;
    for (const auto& v : autest::recorder().voicePlaying) n += v.second ? 1 : 0;
    return n;
  }
  // Clip i of the sound through its record, as a play asks for it; out of
  // memory when no play could make the record.
  ZyResult request(s32 i, ComRef<Audio::Buffer2>* out = nullptr) {
    ZytSoundRecord* record = manager()->soundRecord(s->record());
    if (!record) return ZY_E_OUTOFMEMORY;
    ComRef<Audio::Buffer2> b;
    const ZyResult r = manager()->allocateInstanceBuffers(record, i, b.out());
    if (ZY_SUCCEEDED(r) && !b) ADD_FAILURE() << "clip " << i << " answered without a buffer";
    if (out) *out = b;
    return r;
  }
  // The cached buffer of clip i, null when it has none.
  ComRef<Audio::Buffer2> cached(s32 i) {
    ComRef<Audio::Buffer2> b;
    manager()->findBuffer(ZytBufferKey(s->record(), i), b.out());
    return b;
  }
  // Every key holds a loaded buffer, and the factory has reserved exactly
  // the room of those buffers.
  void expectWholeCache() {
    EXPECT_EQ(manager()->keyCount(), manager()->cachedBufferCount()) << "a key remembered as failed";
    Utils::Vector<ZytBufferKey> keys;
    ASSERT_TRUE(manager()->cachedKeys(keys));
    for (u32 k = 0; k < keys.count(); ++k) {
      ComRef<Audio::Buffer2> b;
      manager()->findBuffer(keys[k], b.out());
      EXPECT_TRUE(b && b->isLoaded()) << "clip " << keys[k].index << " cached without its samples";
    }
    EXPECT_EQ(factory()->freeSize(), factory()->cacheSize() - keys.count() * clipSize) << "room reserved for nothing";
  }

  u32 clipSize = 0;
  ZytSound* s = nullptr;
  ZytMover* secondMover = nullptr;
  ZytSoundInstance* first = nullptr;
  ZytSoundInstance* second = nullptr;
  ZytSoundInstance* lone = nullptr;
};

// Two microphones, each hearing one playing instance (clip 0, clip 1), and
// clip 2 loaded after a frame: a frame whose rendering lists the second
// microphone first, with each request refused in turn, then a load of
// clip 3 into the room of one. A microphone the frame's list had no memory
// for still keeps the buffer it plays recent: the idle clip 2 goes, never
// a playing one.
TEST_F(BufferCacheOutOfMemory, AMicrophoneTheFramesListLacksKeepsItsBuffersPlaying) {
  ZytMicrophone* other = nullptr;
  {
    const allocsweep::Unrefused setUp;
    other = microphone(newMover(cell));
  }
  allocsweep::sweep("unlisted microphone", [&](const allocsweep::Run& run) {
    {
      const allocsweep::Unrefused withMemory;
      mic->hearSound(first->record());
      other->hearSound(lone->record());
      ASSERT_EQ(first->play(0, 1), ZY_OK);
      ASSERT_EQ(lone->play(1, 1), ZY_OK);
      frameWith({mic, other});
      ASSERT_EQ(request(2), ZY_OK);
      warnings->lines.clear();
    }
    frameWith({other, mic});
    const ZyResult r = request(3);
    run.recover();
    EXPECT_TRUE(r == ZY_OK || r == ZY_E_OUTOFMEMORY) << std::hex << r;
    EXPECT_EQ(warnings->countOf("sound cache overflow"), 0u) << "a playing buffer was evicted";
    EXPECT_TRUE(cached(0) && cached(1)) << "a playing clip evicted";
    for (ZytSoundInstance* inst : {first, lone}) {
      ASSERT_EQ(inst->stateCount(), 1u);
      EXPECT_EQ(inst->state(0).playingCount, 1);
    }
    {
      const allocsweep::Unrefused tearDown;
      for (ZytSoundInstance* inst : {first, lone}) inst->stop();
      for (int k = 0; k < 10 && first->stateCount() + lone->stateCount(); ++k) frameWith({mic, other});
      mic->loseSound(first->record());
      other->loseSound(lone->record());
      frameWith({mic, other});
      manager()->clearBuffers();
      EXPECT_EQ(autest::recorder().voicePlaying.size(), 0u) << "a voice never given back";
    }
  });
}

// Two sound instances (heard within 5 units) and a new microphone come
// together (the instances moving, or the microphone), with the cell's
// steps having requests refused (each in turn, once and from then on),
// then steps with memory: a hearing that found no memory is made by a
// later step (the move waits for it), so the microphone hears each
// instance once, counted once; moved apart with memory, it hears nothing.
TEST_F(MicAndSoundTest, AHearingWithoutMemoryIsMadeByALaterStep) {
  ZytSoundInstance* insts[2] = {};
  ZytMover* movers[2] = {soundMover, nullptr};
  {
    const allocsweep::Unrefused setUp;
    ZytSound* s = sound({"a"});
    ASSERT_EQ(s->setMaxDistance(5.0f), ZY_OK);
    movers[1] = newMover(cell);
    for (int i = 0; i < 2; ++i) insts[i] = instance(s, movers[i]);
  }
  float row = 0;
  ZytMover* micMover = nullptr;
  // The microphone at (micX, row), the instances at (soundX, row) and
  // (soundX, row + 1); every body of the cell is stepped (the cell is in no
  // world scope).
  const auto step = [&](float micX, float soundX) {
    {
      const allocsweep::Unrefused moving;
      if (micMover) micMover->setPositionRelativeTo(ZytOIDRef<>(), WorldTest::v3(micX, row, 0));
      for (int i = 0; i < 2; ++i) movers[i]->setPositionRelativeTo(ZytOIDRef<>(), WorldTest::v3(soundX, row + i, 0));
      cell->clearPendingLists();
    }
    cell->update(0.1f);
  };
  struct Case {
    const char* name;
    float micFrom, micTo, soundFrom, soundTo;
  };
  for (const Case& c : {Case{"instances moved onto a microphone", 0, 0, 30, 2},
                        Case{"microphone moved onto instances", 0, 28, 30, 30}}) {
    allocsweep::sweep(c.name, [&](const allocsweep::Run& run) {
      ZytMicrophone* m = nullptr;
      {
        const allocsweep::Unrefused setUp;
        row += 20;
        micMover = newMover(cell);
        m = microphone(micMover);
        step(c.micFrom, c.soundFrom);
        ASSERT_EQ(m->heardCount(), 0u);
      }
      for (int i = 0; i < 3; ++i) step(c.micTo, c.soundTo);
      run.recover();
      for (int i = 0; i < 3; ++i) step(c.micTo, c.soundTo);
      ASSERT_EQ(m->heardCount(), 2u) << "an instance unheard";
      for (u32 k = 0; k < 2; ++k) {
        EXPECT_TRUE(m->heard(k).instance == insts[0]->record() || m->heard(k).instance == insts[1]->record());
        EXPECT_EQ(m->heard(k).count, 1u);
      }
      for (int i = 0; i < 3; ++i) step(c.micFrom, c.soundFrom);
      EXPECT_EQ(m->heardCount(), 0u);
      {
        // The cell as it was: each run makes the same requests.
        const allocsweep::Unrefused tearDown;
        micMover->destroy();
        micMover = nullptr;
        step(c.micFrom, c.soundFrom);
      }
    });
  }
}

TEST_F(BufferCacheOutOfMemory, ALoadWithoutMemoryLeavesNoKeyAndEvictsNothingThatPlays) {
  bool warm = false;
  auto session = [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    {
      allocsweep::Unrefused withMemory;
      for (ZytSoundInstance* inst : {first, second, lone}) mic->hearSound(inst->record());
    }
    errors->lines.clear();
    warnings->lines.clear();
    ZyResult answers[5];
    answers[0] = first->play(0, 1);
    answers[1] = second->play(0, 1);
    answers[2] = lone->play(1, 1);
    frame();
    answers[3] = request(2);
    frame();
    // Room for one more: clip 2 goes, never a playing clip.
    answers[4] = request(3);
    frame();
    run.recover();

    for (const ZyResult r : answers) EXPECT_TRUE(r == ZY_OK || r == ZY_E_OUTOFMEMORY) << std::hex << r;
    expectOnlyRefusalsReported(errors->lines);
    EXPECT_EQ(warnings->countOf("sound cache overflow"), 0u) << "a playing buffer was evicted";
    expectWholeCache();
    // With memory what failed is tried anew: the last clip is had, in the
    // room of one that does not play.
    for (ZytSoundInstance* inst : {first, second, lone}) {
      if (!inst->stateCount()) {
        EXPECT_EQ(inst->play(inst == lone ? 1 : 0, 1), ZY_OK);
      }
    }
    frame();
    EXPECT_EQ(request(3), ZY_OK);
    frame();
    expectWholeCache();
    {
      const ComRef<Audio::Buffer2> shared = cached(0), alone = cached(1);
      EXPECT_TRUE(shared && alone) << "a playing clip evicted";
      for (ZytSoundInstance* inst : {first, second, lone}) {
        ASSERT_EQ(inst->stateCount(), 1u);
        EXPECT_EQ(inst->state(0).playingCount, 1);
        EXPECT_EQ(inst->state(0).buffer.get(), inst == lone ? alone.get() : shared.get());
      }
    }
    EXPECT_EQ(playingVoices(), 3u);
    EXPECT_EQ(autest::recorder().voicePlaying.size(), 3u) << "a voice of a failed start kept";

    for (ZytSoundInstance* inst : {first, second, lone}) inst->stop();
    for (int k = 0; k < 10 && first->stateCount() + second->stateCount() + lone->stateCount(); ++k) frame();
    EXPECT_EQ(first->stateCount() + second->stateCount() + lone->stateCount(), 0u);
    for (ZytSoundInstance* inst : {first, second, lone}) mic->loseSound(inst->record());
    frame();
    EXPECT_EQ(autest::recorder().voicePlaying.size(), 0u) << "a voice never given back";
    // The instances give their record back when they go; here they stay, so
    // the manager's shutdown clearing lets it go with the buffers.
    manager()->clearBuffers();
    manager()->addActiveMicrophone(mic->record());
    EXPECT_EQ(autest::recorder().liveBufferRefs(), 0) << "a buffer never released";
    EXPECT_EQ(factory()->freeSize(), factory()->cacheSize()) << "room never given back";
    if (warm) {
      EXPECT_EQ(balance.kept(), 0) << "bytes kept once everything is let go of";
    }
  };
  session(allocsweep::Run{});
  warm = true;
  allocsweep::sweep("buffer cache", session);
}

}  // namespace

namespace {

using namespace sndtest;

// Ambient sounds with each request refused in turn: an environment's wind
// heard by a microphone in one of its cells, then by two, lost when only a
// microphone elsewhere is rendered, heard again, and given a new ambient
// volume. A refusal never stops the wind while a microphone of its
// environment is rendered, and never leaves it silent once memory is back:
// two frames later it plays on exactly one voice at its own and the
// ambient volume; lost again, it stops, and nothing is kept.
class AmbientOutOfMemory : public MicAndSoundTest {
protected:
  void SetUp() override {
    MicAndSoundTest::SetUp();
    env = keep(new ZytEnvironment());
    for (ZytCell*& c : windy) {
      c = newCell();
      c->setEnvironment(env->record());
    }
    vagClip("wind", vagOfSeconds(2));
    wind = keep(new ZytSimpleSound());
    ASSERT_EQ(wind->setSource("wind", ZytSimpleSound::SOURCE_CLIP), ZY_OK);
    ASSERT_EQ(wind->setVolume(-3.0f), ZY_OK);
    ZytAmbientSoundRegistry::instance()->setAmbientSound(env->record(), wind->record());
    for (int i = 0; i < 2; ++i) inWind[i] = microphone(newMover(windy[i]));
  }
  Audio::SimpleSound2* playing() { return playingSound(wind); }
  static size_t playingVoices() {
    size_t n = 0;
    for (const auto& v : autest::recorder().voicePlaying) n += v.second ? 1 : 0;
    return n;
  }

  ZytEnvironment* env = nullptr;
  ZytCell* windy[2] = {nullptr, nullptr};
  ZytSimpleSound* wind = nullptr;
  ZytMicrophone* inWind[2] = {nullptr, nullptr};
};

TEST_F(AmbientOutOfMemory, TheWindPlaysWhileItsEnvironmentIsHeardAndStopsWhenItIsNot) {
  ZytAmbientSoundRegistry* registry = ZytAmbientSoundRegistry::instance();
  bool warm = false;
  auto session = [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    clearCalls();
    errors->lines.clear();
    frameWith({inWind[0]});
    frameWith({inWind[0], inWind[1]});
    const size_t stopsInRange = calls("stopVoice").size();
    frameWith({mic});
    frameWith({inWind[1]});
    registry->setAmbientVolume(-10.0f);
    frameWith({inWind[1]});
    const size_t stops = calls("stopVoice").size();
    run.recover();

    expectOnlyRefusalsReported(errors->lines);
    EXPECT_EQ(stopsInRange, 0u) << "the wind stopped while heard";
    EXPECT_LE(stops, 1u) << "the wind stopped while heard";
    frameWith({inWind[1]});
    frameWith({inWind[1]});
    EXPECT_EQ(manager()->ambientSounds().count(), 1u);
    EXPECT_TRUE(wind->isPlaying()) << "the wind silent with memory back";
    ASSERT_NE(playing(), nullptr);
    EXPECT_EQ(playing()->isLooping(), 1);
    EXPECT_EQ(playing()->getVolume(), -13.0f);
    EXPECT_EQ(playingVoices(), 1u);
    EXPECT_EQ(autest::recorder().voicePlaying.size(), 1u) << "a voice of a failed start kept";

    frameWith({mic});
    EXPECT_EQ(manager()->ambientSounds().count(), 0u);
    EXPECT_FALSE(wind->isPlaying());
    frameWith({mic});
    EXPECT_EQ(manager()->simpleSoundRecordCount(), 0u);
    EXPECT_EQ(autest::recorder().voicePlaying.size(), 0u) << "a voice never given back";
    registry->setAmbientVolume(0.0f);
    frameWith({mic});
    manager()->clearBuffers();
    EXPECT_EQ(autest::recorder().liveBufferRefs(), 0) << "a buffer never released";
    if (warm) {
      EXPECT_EQ(balance.kept(), 0) << "bytes kept once the wind is let go of";
    }
  };
  session(allocsweep::Run{});
  warm = true;
  allocsweep::sweep("ambient", session);
}

// Two environments, each with its ambient sound and a microphone in one of
// its cells, both rendered each frame. A frame that lost a wanted sound or
// a microphone for want of memory stops neither: each is still heard. The
// two are swapped between the cells for a second pass, so that the sound
// lost is once the first and once the second in the manager's order.
TEST_F(AmbientOutOfMemory, AFrameShortOfMemoryStopsNoAmbientSoundStillHeard) {
  ZytEnvironment* sea = keep(new ZytEnvironment());
  ZytCell* shore = newCell();
  vagClip("surf", vagOfSeconds(2));
  ZytSimpleSound* surf = keep(new ZytSimpleSound());
  ASSERT_EQ(surf->setSource("surf", ZytSimpleSound::SOURCE_CLIP), ZY_OK);
  ZytAmbientSoundRegistry::instance()->setAmbientSound(sea->record(), surf->record());
  ZytMicrophone* onShore = microphone(newMover(shore));
  for (int swapped = 0; swapped < 2; ++swapped) {
    SCOPED_TRACE(swapped ? "swapped" : "as made");
    windy[0]->setEnvironment((swapped ? sea : env)->record());
    shore->setEnvironment((swapped ? env : sea)->record());
    allocsweep::sweep(swapped ? "two ambient sounds swapped" : "two ambient sounds", [&](const allocsweep::Run& run) {
      {
        allocsweep::Unrefused withMemory;
        frameWith({inWind[0], onShore});
        ASSERT_TRUE(wind->isPlaying() && surf->isPlaying());
      }
      frameWith({inWind[0], onShore});
      run.recover();
      EXPECT_TRUE(wind->isPlaying()) << "an ambient sound stopped while heard";
      EXPECT_TRUE(surf->isPlaying()) << "an ambient sound stopped while heard";
    });
  }
  frameWith({mic});
  frameWith({mic});
  EXPECT_FALSE(wind->isPlaying() || surf->isPlaying());
  EXPECT_EQ(manager()->ambientSounds().count(), 0u);
}

}  // namespace

namespace {

using namespace sndtest;

// A sound's samples changed with each request refused in turn, while an
// instance of it plays (so that the manager keeps a record of its names):
// a sample added is in the sound and the record, or in neither; a sample
// renamed has its new name whole or its old one; a sample iterator is had,
// or none, and with memory back one is had. The sound has four samples,
// so that the record's list of names is full and must grow.
class SoundSamplesOutOfMemory : public MicAndSoundTest {};

TEST_F(SoundSamplesOutOfMemory, ASampleChangedWithoutMemoryIsInTheSoundAndItsRecordOrInNeither) {
  vagClip("a", vagOfSeconds(1));
  const auto names = [&](ZytSound* s) {
    std::vector<std::string> out;
    for (u32 i = 0; i < s->sampleCount(); ++i) out.push_back(s->sampleName(i) ? s->sampleName(i) : "(null)");
    return out;
  };
  const auto recordNames = [&](ZytSound* s) {
    std::vector<std::string> out;
    ZytSoundRecord* r = manager()->soundRecord(s->record());
    for (u32 i = 0; r && i < r->clipNames.count(); ++i) out.push_back(r->clipNames[i].cStr());
    return out;
  };
  const std::vector<std::string> before{"a", "a", "a", "a"};
  const struct {
    const char* name;
    std::function<bool(ZytSound*)> change;  // whether it answered success
    std::vector<std::string> after;
  } cases[] = {
      {"sample added", [](ZytSound* s) { return s->addSample("a") >= 0; }, {"a", "a", "a", "a", "a"}},
      {"sample renamed",
       [](ZytSound* s) {
         Utils::clearLastError();
         s->setSampleName(2, "a-sample-of-a-longer-name");
         return Utils::lastError() != ZY_E_OUTOFMEMORY;
       },
       {"a", "a", "a-sample-of-a-longer-name", "a"}},
  };
  for (const auto& c : cases) {
    allocsweep::sweep(c.name, [&](const allocsweep::Run& run) {
      ZytSound* s = nullptr;
      ZytSoundInstance* inst = nullptr;
      {
        allocsweep::Unrefused setUp;
        s = sound({"a", "a", "a", "a"});
        inst = instance(s, soundMover);
        ASSERT_EQ(inst->play(0, 1), ZY_OK);
        ASSERT_EQ(recordNames(s), before);
      }
      const bool done = c.change(s);
      run.recover();
      EXPECT_EQ(names(s), done ? c.after : before);
      EXPECT_EQ(recordNames(s), names(s)) << "the record's names out of step with the sound's";
      inst->stop();
      for (int k = 0; k < 10 && inst->stateCount(); ++k) frame();
    });
  }
  allocsweep::sweep("sample iterator", [&](const allocsweep::Run& run) {
    ZytSound* s = nullptr;
    {
      allocsweep::Unrefused setUp;
      s = sound({"a"});
    }
    const ZytOIDRef<> it = s->sampleIterator();
    run.recover();
    EXPECT_FALSE(s->sampleIterator().isNull()) << "no iterator with memory back";
    if (!it.isNull()) {
      EXPECT_EQ(s->sampleIterator().record(), it.record());
    }
  });
}

}  // namespace
