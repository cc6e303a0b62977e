// The API families of world sound: refused positive decibels, loaded-only
// queries that load nothing, disposal after play through the running
// screen's speaker set, the speaker set's driver, settings and start; the
// description of a sound file against ffprobe; the sample iterator; clips
// through their handle.
#include "api/clip.h"
#include "sound/speakerset.h"
#include "sound_fixture.h"
#include "support/allocsweep.h"
#include "support/soundfiles.h"
#include "api/nsid.h"

namespace {

using namespace sndtest;

// Shared by three of the four setters in the decibel test. The test compares the whole logged
// line, so a change of wording in the sound code has to be made here as well.
const char kPositive[] = "Audio volume is in decibels and hence expressed with negative values";

// A running screen with a speaker set, as the application gives it.
class TestScreen : public Zy::ZytSoundScreen, public Zy::ZytSoundClient {
public:
  // A null renderer is enough, since these tests only use the screen for its speaker set and as
  // the running screen.
  Draw::Renderer* renderer() override { return nullptr; }
  // Borrowed, not owned: the fixture's speakers handle stands for the set, and this pointer has to
  // be set again whenever that handle is given another set.
  Zy::ZytSpeakerSet* speakerSet() override { return speakers; }
  Zy::ZytSoundScreen* runningScreen() override { return this; }
  Zy::ZytSpeakerSet* speakers = nullptr;
};

// Installs the screen as the sound client for the length of one test. Speakers are not started in
// SetUp, because several tests need a set that is unstarted, started under refused memory, or
// absent.
class SoundApiTest : public SoundTest {
protected:
  void SetUp() override {
    SoundTest::SetUp();
    // The client is a plain pointer to a member of this fixture, so TearDown has to install null
    // before the fixture goes.
    Zy::ZytSoundClient::install(&screen);
  }
  void TearDown() override {
    Zy::ZytSoundClient::install(nullptr);
    // The set is let go of before the base takes its audio down, the reverse of the order in which
    // they were made.
    speakers = Zy::SpeakerSet();
    SoundTest::TearDown();
  }
  // A speaker set on the test driver, started for the screen.
  void startSpeakers() {
    // The ASSERTs here return only from this helper, not from the test that called it. A failed
    // start shows as a failure, yet the calling test runs on.
    speakers = Zy::SpeakerSet::create("Recorder");
    ASSERT_TRUE(speakers.isValid());
    // The tests drive update and the counts on the implementation, while volumes and settings go
    // through the handle. Both reach the same speaker set.
    screen.speakers = Zy::implOf<Zy::ZytSpeakerSet>(speakers);
    ASSERT_EQ(screen.speakers->start(1, &screen), ZY_OK);
  }
  // A screen frame's audio part: the speaker set's update, then the
  // manager's.
  void screenFrame() {
    // The clock moves first, so that both updates see one sixtieth of a second gone by. No real
    // time is waited for.
    eeClockStepSeconds(1.0 / 60.0);
    screen.speakers->update();
    manager()->update();
  }
  // Marks each voice of the test driver as no longer playing. Nobody is told: the sound code
  // notices at a later screenFrame, so a test has to run frames afterwards before it checks what
  // was dropped.
  static void endVoices() {
    for (auto& v : autest::recorder().voicePlaying) v.second = false;
  }

  TestScreen screen;
  Zy::SpeakerSet speakers;
};

// One table pairs each setter with its getter, so the same steps run on an instance, a simple
// sound, the master volume and the ambient volume. Zero is the highest value allowed.
TEST_F(SoundApiTest, PositiveDecibelsAreRefused) {
  startSpeakers();
  const Zy::Sound sound = Zy::Sound::create("s", database);
  ZytMover* mover = stored(new ZytMover(), "g");
  const Zy::SoundInstance instance =
      Zy::SoundInstance::create("i", sound, Zy::handleFor<Zy::Object>(mover->record()), database);
  const Zy::SimpleSound simple = Zy::SimpleSound::create("ss", database);
  ASSERT_TRUE(instance.isValid() && simple.isValid());
  const struct {
    const char* what;
    std::function<ZyResult(float)> set;
    std::function<float()> get;
    const char* message;
  } cases[] = {
      {"instance", [&](float v) { return instance.setVolume(v); }, [&] { return instance.volume(); }, kPositive},
      {"simple sound", [&](float v) { return simple.setVolume(v); }, [&] { return simple.volume(); }, kPositive},
      {"master", [&](float v) { return speakers.setMasterVolume(v); }, [&] { return speakers.masterVolume(); },
       kPositive},
      {"ambient", [&](float v) { return Zy::SpeakerSet::setAmbientVolume(v); },
       [&] { return Zy::SpeakerSet::ambientVolume(); },
       "Ambient volume is in decibels and hence expressed with negative values"},
  };
  // For each row -6 and 0 are taken and 0.5 is refused. The getter must then still answer 0, the
  // last accepted value, which shows that a refusal leaves the old volume alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.set(-6.0f), ZY_OK);
    EXPECT_EQ(c.set(0.0f), ZY_OK);
    // Emptied after the two accepted calls, so that lines[0] can only be the message of the
    // refused one.
    errors->lines.clear();
    Utils::clearLastError();
    EXPECT_EQ(c.set(0.5f), ZY_E_INVALIDARG);
    ASSERT_FALSE(errors->lines.empty());
    EXPECT_EQ(errors->lines[0], soundError(c.message));
    EXPECT_EQ(Utils::lastError(), ZY_E_INVALIDARG);
    EXPECT_EQ(c.get(), 0.0f);
  }
}

// Each row gives create one bad argument and one good one, so the code that comes back belongs to
// the bad one. A wrong kind and a null handle have different codes.
TEST_F(SoundApiTest, AnInstanceIsMadeOnlyOfASoundUnderAGroup) {
  const Zy::Sound sound = Zy::Sound::create("s", database);
  const Zy::SimpleSound simple = Zy::SimpleSound::create("ss", database);
  const Zy::Object group = Zy::handleFor<Zy::Object>(stored(new ZytMover(), "g")->record());
  ASSERT_TRUE(sound.isValid() && simple.isValid() && group.isValid());
  // Copies the sid into a Sound handle without a cast. Sound::cast would give a null handle for
  // another kind, and create would then be tested on a null sound instead of a wrong one.
  auto asSound = [](const Zy::Object& o) {
    Zy::Sound s;
    s.setSid(o.sid());
    return s;
  };
  const ZyResult wrongKind = (ZyResult)0x80040704;
  const struct {
    const char* what;
    Zy::Object sound, group;
    ZyResult code;
  } cases[] = {
      {"a simple sound as the sound", simple, group, wrongKind},
      {"a group as the sound", group, group, wrongKind},
      {"a sound as the group", sound, sound, wrongKind},
      {"a simple sound as the group", sound, simple, wrongKind},
      {"no sound", Zy::Object(), group, ZY_E_NULL_HANDLE},
      {"no group", sound, Zy::Object(), ZY_E_NULL_HANDLE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Utils::clearLastError();
    EXPECT_FALSE(Zy::SoundInstance::create("bad", asSound(c.sound), c.group, database).isValid());
    EXPECT_EQ(Utils::lastError(), c.code);
    // A refused create must leave nothing under its name. The next row uses the name "bad" again,
    // so a leftover would also disturb that row.
    EXPECT_FALSE(Zy::SoundInstance::find("bad").isValid());
  }
  // The same sound and group succeed together, so the refusals above come from the swapped
  // arguments and not from the setup.
  const Zy::SoundInstance good = Zy::SoundInstance::create("good", sound, group, database);
  ASSERT_TRUE(good.isValid());
  EXPECT_EQ(good.sound(), sound);
}

TEST_F(SoundApiTest, AnUnloadedInstanceIsNotPlayingAndNothingIsLoaded) {
  startSpeakers();
  vagClip("c", vagOfSeconds(2));
  Zy::Sound sound = Zy::Sound::create("s", database);
  ZytSound* s = Zy::implOf<ZytSound>(sound);
  s->addSample("c");
  ZytMover* mover = stored(new ZytMover(), "g");
  Zy::SoundInstance instance =
      Zy::SoundInstance::create("i", sound, Zy::handleFor<Zy::Object>(mover->record()), database);
  // The instance has to be playing first. Otherwise the false answer after unloading would be no
  // different from that of an instance which had not been started.
  ASSERT_EQ(instance.play(0, 1, 0), ZY_OK);
  EXPECT_TRUE(instance.isPlaying());
  // Stored and let go of: the store unloads it.
  ASSERT_EQ(database.flush(), ZY_OK);
  // Holds the record itself, so that its loaded state can still be asked once the object behind it
  // has been let go.
  const ZytOIDRef<> record(Zy::recordOf(instance));
  Zy::SidTable::instance().purge();
  record->unload();
  store->purgeAll();
  // The rest of the test depends on this: with the object still in memory, isPlaying and stop
  // would say nothing about loading.
  ASSERT_FALSE(record->isLoaded());
  EXPECT_FALSE(instance.isPlaying());
  // Stopping an unloaded instance counts as success, as there is nothing to stop, and the record
  // must still be unloaded afterwards.
  EXPECT_EQ(instance.stop(), ZY_OK);
  EXPECT_FALSE(record->isLoaded());
  // Once loaded it answers for itself (a new object: not playing).
  EXPECT_EQ(instance.volume(), 0.0f);
  // Reading the volume does load the object, in contrast to isPlaying and stop. This also shows
  // that the record could have been loaded all along.
  EXPECT_TRUE(record->isLoaded());
  EXPECT_FALSE(instance.isPlaying());
}

// A handle that does not resolve (null, or its object destroyed) is
// answered with the handle table's code, also by the loaded-only stops;
// an effect that is gone is refused and the link stays.
TEST_F(SoundApiTest, AHandleThatDoesNotResolveIsAnsweredWithItsCode) {
  const Zy::Sound sound = Zy::Sound::create("s", database);
  const Zy::Object group = Zy::handleFor<Zy::Object>(stored(new ZytMover(), "g")->record());
  const Zy::SimpleSound simple = Zy::SimpleSound::create("ss", database);
  const Zy::SoundInstance instance = Zy::SoundInstance::create("i", sound, group, database);
  const Zy::SimpleSound goneSimple = Zy::SimpleSound::create("gone ss", database);
  const Zy::SoundInstance goneInstance = Zy::SoundInstance::create("gone i", sound, group, database);
  const Zy::AudioEffect effect = Zy::handleFor<Zy::AudioEffect>(stored(new ZytAudioEffect(), "e")->record());
  const Zy::AudioEffect goneEffect = Zy::handleFor<Zy::AudioEffect>(stored(new ZytAudioEffect(), "gone e")->record());
  ASSERT_TRUE(simple.isValid() && instance.isValid() && effect.isValid());
  // All three objects get a working effect first, so that the end of the test can tell a link left
  // as it was from one that was cleared.
  ASSERT_EQ(sound.setAudioEffect(effect), ZY_OK);
  ASSERT_EQ(simple.setAudioEffect(effect), ZY_OK);
  ASSERT_EQ(instance.setAudioEffect(effect), ZY_OK);
  // Destroyed through plain Object copies. The typed handles keep their sid, which no longer
  // resolves, and that is the state the table below needs.
  for (const Zy::Object& gone : {Zy::Object(goneSimple), Zy::Object(goneInstance), Zy::Object(goneEffect)})
    ASSERT_EQ(gone.destroy(), ZY_OK);
  const struct {
    const char* what;
    std::function<ZyResult()> call;
  } cases[] = {
      {"stop of a null simple sound", [] { return Zy::SimpleSound().stop(); }},
      {"stop of a destroyed simple sound", [&] { return goneSimple.stop(); }},
      {"stop of a null sound instance", [] { return Zy::SoundInstance().stop(); }},
      {"stop of a destroyed sound instance", [&] { return goneInstance.stop(); }},
      {"a destroyed effect for a sound", [&] { return sound.setAudioEffect(goneEffect); }},
      {"a destroyed effect for a simple sound", [&] { return simple.setAudioEffect(goneEffect); }},
      {"a destroyed effect for a sound instance", [&] { return instance.setAudioEffect(goneEffect); }},
  };
  for (const auto& c : cases) {
    // The last error is cleared per row, so a code left by the row before cannot pass for this
    // one's.
    Utils::clearLastError();
    EXPECT_EQ(c.call(), ZY_E_NULL_HANDLE) << c.what;
    EXPECT_EQ(Utils::lastError(), ZY_E_NULL_HANDLE) << c.what;
  }
  EXPECT_EQ(sound.audioEffect(), effect);
  EXPECT_EQ(simple.audioEffect(), effect);
  EXPECT_EQ(instance.audioEffect(), effect);
}

// Plays an instance once with disposal mode 1 and once with mode 2, then ends its voice. The
// microphone is shared by both passes, while the group and the instance are made anew because the
// pass destroys one or both.
TEST_F(SoundApiTest, DisposalAfterPlayDestroysTheInstanceOrItsGroup) {
  startSpeakers();
  vagClip("c", vagOfSeconds(1));
  Zy::Sound sound = Zy::Sound::create("s", database);
  Zy::implOf<ZytSound>(sound)->addSample("c");
  ZytCell* cell = newCell();
  ZytMover* micMover = newMover(cell);
  ZytMicrophone* mic = microphone(micMover);
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    ZytMover* group = newMover(cell);
    Zy::Object groupHandle = Zy::handleFor<Zy::Object>(group->record());
    // Made without a name, so the second pass cannot collide with the first.
    Zy::SoundInstance instance = Zy::SoundInstance::create(nullptr, sound, groupHandle, database);
    ASSERT_TRUE(instance.isValid());
    // The microphone has to hear the instance and be active with the manager before play, so that
    // the frames below have a listener for it.
    mic->hearSound(Zy::recordOf(instance));
    manager()->addActiveMicrophone(mic->record());
    ASSERT_EQ(instance.play(0, 0, mode), ZY_OK);
    EXPECT_EQ(screen.speakers->soundInstanceCount(), 1u);
    // Frames with the voice still playing must dispose of nothing: the set still counts one
    // instance.
    for (int k = 0; k < 3; ++k) screenFrame();
    EXPECT_TRUE(instance.isPlaying());
    EXPECT_EQ(screen.speakers->soundInstanceCount(), 1u);
    endVoices();
    // Only now may the set let go. Its update sees that the instance has ended, drops it from the
    // count and carries out the disposal.
    for (int k = 0; k < 3; ++k) screenFrame();
    EXPECT_EQ(screen.speakers->soundInstanceCount(), 0u);
    // Mode 1 destroys the instance alone, so the group stays valid but has no bodies left. Mode 2
    // destroys the group.
    if (mode == 1) {
      EXPECT_FALSE(instance.isValid());
      EXPECT_TRUE(groupHandle.isValid());
      EXPECT_EQ(group->getBodyCount(), 0u);
    } else {
      EXPECT_FALSE(groupHandle.isValid());
    }
    // Takes this pass's microphone entry away, so that the next pass starts with none and adds it
    // once.
    manager()->clearMicrophones();
  }
}

TEST_F(SoundApiTest, ASpeakerSetStartedWithoutMemoryAnswersOutOfMemory) {
  // Mended: a device that found no memory was reported as one that cannot
  // be initialised ("audio failed to initialize", a device error). On a
  // device whose initialise takes memory, started with each request refused
  // in turn: started, or out of memory (so logged) and not started, and a
  // start with memory then initialises the device once more.
  u32 refusals = 0;
  // The sweep runs this body again and again, refusing a later memory request each time.
  // Everything the body needs is therefore built afresh in each run.
  allocsweep::sweep("speaker set started", [&](const allocsweep::Run& run) {
    Zy::ZytSpeakerSet* s = nullptr;
    {
      // Requests in this block are not refused. It must close before start is called, or start
      // would be exempt as well.
      const allocsweep::Unrefused setUp;
      // A fresh manager: one initialised answers at once.
      speakers = Zy::SpeakerSet();
      // The old set, the world's sound, the device and the singletons go before a new manager is
      // created. A manager left over from the previous run would already be initialised, and start
      // would ask for no memory.
      exitWorldSound();
      audio.reset();
      Audio::resetSingletons();
      AudioData::resetManager();
      // Clearing the recorder also sets the count of "initialise" calls back to zero, on which the
      // sums below rest.
      autest::recorder().clear();
      autest::recorder().initTakesMemory = true;
      audio = WorldSound::createAudio<Audio::Manager2>(Audio::CLSID_ManagerImpl);
      ASSERT_TRUE(audio);
      speakers = Zy::SpeakerSet::create("Recorder");
      ASSERT_TRUE(speakers.isValid());
      s = Zy::implOf<Zy::ZytSpeakerSet>(speakers);
      errors->lines.clear();
    }
    Utils::clearLastError();
    const ZyResult r = s->start(1, &screen);
    // Memory is given back here, before the checks and the second start, which need to allocate
    // themselves.
    run.recover();
    if (r != ZY_OK) {
      ++refusals;
      EXPECT_EQ(ZY_E_OUTOFMEMORY, r);
      EXPECT_EQ(ZY_E_OUTOFMEMORY, Utils::lastError());
      EXPECT_EQ(1u, errors->countOf(soundError("audio failed to initialize, out of memory")));
      // A request refused before the device is reached gives 0 calls, one refused inside its
      // initialise gives 1. The retry must add exactly one: 0 becomes 1, or 1 becomes 2.
      const size_t tried = calls("initialise").size();
      EXPECT_LE(tried, 1u);
      EXPECT_EQ(ZY_OK, s->start(1, &screen));
      EXPECT_EQ(tried + 1, calls("initialise").size());
    }
    // Holds for both outcomes: by now the set is started, and starting it again is simply answered
    // with success.
    EXPECT_EQ(ZY_OK, s->start(1, &screen));
  });
  // Without this the test would pass even if no request had been refused and the failing branch
  // had not run.
  EXPECT_GT(refusals, 0u);
  // The recorder outlives this test, so the switch is put back for the tests that follow.
  autest::recorder().initTakesMemory = false;
}

TEST_F(SoundApiTest, TheSpeakerSetsDriverStartAndSettings) {
  // An unknown driver: the message and a null handle.
  Zy::SpeakerSet none = Zy::SpeakerSet::create("NoSuchDriver");
  EXPECT_FALSE(none.isValid());
  EXPECT_TRUE(errors->saw("failed to initialize audio, cannot find driver NoSuchDriver"));
  // The null handle can still be called: a query answers zero and a setter answers with the null
  // handle code.
  EXPECT_EQ(none.statistic(1), 0);
  EXPECT_EQ(none.setCacheSize(1000), ZY_E_NULL_HANDLE);

  speakers = Zy::SpeakerSet::create("Recorder");
  ASSERT_TRUE(speakers.isValid());
  Zy::ZytSpeakerSet* s = Zy::implOf<Zy::ZytSpeakerSet>(speakers);
  // Before start, update is an invalid call and playSample fails with a message naming the sample.
  EXPECT_EQ(s->update(), ZY_E_INVALIDARG);
  errors->lines.clear();
  EXPECT_EQ(s->playSample(Zy::SoundSample("c")), ZY_E_FAIL);
  EXPECT_EQ(errors->lines.at(0), soundError("cannot play sample c, audio has not been properly initialized"));
  EXPECT_EQ(s->start(0, &screen), ZY_OK);  // equal to the current value
  // The first start initialises the device. The second finds the value unchanged and succeeds
  // without a second "initialise" call. Going back to 0 after that is not implemented.
  EXPECT_EQ(s->start(1, &screen), ZY_OK);
  EXPECT_EQ(calls("initialise").size(), 1u);
  EXPECT_EQ(s->start(1, &screen), ZY_OK);
  EXPECT_EQ(calls("initialise").size(), 1u);
  EXPECT_EQ(s->start(0, &screen), ZY_E_NOTIMPL);

  // The cache size is truncated to what the device has.
  warnings->lines.clear();
  // 1810432 is what the test driver offers. Asking for 10000000 succeeds with a warning and stores
  // the maximum, while 500000 fits and is stored as given.
  EXPECT_EQ(speakers.maximumCacheSize(), 1810432u);
  EXPECT_EQ(speakers.setCacheSize(10000000), ZY_OK);
  ASSERT_FALSE(warnings->lines.empty());
  EXPECT_EQ(warnings->lines[0],
            soundWarning("Audio cache size truncated from 10000000 to the maximum size allowed 1810432"));
  EXPECT_EQ(speakers.cacheSize(), 1810432u);
  EXPECT_EQ(speakers.setCacheSize(500000), ZY_OK);
  EXPECT_EQ(speakers.cacheSize(), 500000u);

  // Speaker modes as the manager numbers them.
  const struct {
    s32 mode;
    int device;
  } modes[] = {{1, 0}, {2, 1}, {3, 2}, {4, 3}, {7, 1}};
  // The set gives back the mode it was given, not the device's number. Modes 2 and 7 both become
  // device mode 1, so the device value could not be turned back into the mode.
  for (const auto& m : modes) {
    EXPECT_EQ(speakers.setSpeakerMode(m.mode), ZY_OK);
    EXPECT_EQ(speakers.speakerMode(), m.mode);
    EXPECT_EQ(audio->speakerMode(), m.device) << m.mode;
  }
  // Index 7 answers 0 although the driver would answer its index, so this index does not get the
  // driver's value. Index 3 does.
  EXPECT_EQ(speakers.statistic(7), 0);
  EXPECT_EQ(speakers.statistic(3), 3);  // the test driver answers its index
  EXPECT_EQ(Zy::SpeakerSet::minimumVolume(), -60.0f);
  EXPECT_EQ(Zy::SpeakerSet::cast(speakers), speakers);
}

TEST_F(SoundApiTest, OneOffSamplesPlayAndGoWhenTheyEnd) {
  startSpeakers();
  vagClip("one", vagOfSeconds(1));
  vagClip("two", vagOfSeconds(2));
  speakers.playSample(Zy::SoundSample("one"), 0.0f);
  speakers.playSample(Zy::SoundSample("two"), 0.0f);
  // A sample without a clip is refused and not kept, so the count stays at the two that play.
  EXPECT_EQ(screen.speakers->playSample(Zy::SoundSample("missing")), ZY_E_INVALIDARG);
  EXPECT_EQ(screen.speakers->sampleSoundCount(), 2u);
  screenFrame();
  EXPECT_EQ(screen.speakers->sampleSoundCount(), 2u);
  endVoices();
  screenFrame();
  EXPECT_EQ(screen.speakers->sampleSoundCount(), 0u);
}

// A one-off sample without memory: it plays and the speaker set keeps it
// until it ends, or it answers out of memory with no voice playing. Each
// run has a speaker set of its own, whose list of samples has no room yet.
TEST_F(SoundApiTest, ASampleWithoutMemoryPlaysKeptOrNotAtAll) {
  vagClip("one", vagOfSeconds(1));
  // Counts voices still marked as playing. An ended voice keeps its entry in the recorder with the
  // value false, so the size of the map would not do.
  auto playing = [] {
    size_t n = 0;
    for (const auto& v : autest::recorder().voicePlaying) n += v.second ? 1 : 0;
    return n;
  };
  const Zy::SoundSample one("one");
  allocsweep::sweep("one-off sample", [&](const allocsweep::Run& run) {
    {
      // The set is created and started unrefused, so the refusals fall on playSample alone.
      allocsweep::Unrefused setUp;
      startSpeakers();
    }
    const ZyResult r = screen.speakers->playSample(one);
    // Has to come before the checks and the frame below, which may need memory themselves.
    run.recover();
    if (r == ZY_OK) {
      EXPECT_EQ(screen.speakers->sampleSoundCount(), 1u);
      EXPECT_EQ(playing(), 1u);
    } else {
      EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
      EXPECT_EQ(screen.speakers->sampleSoundCount(), 0u);
      EXPECT_EQ(playing(), 0u) << "a sample plays that the speaker set does not keep";
    }
    // Run after both outcomes: a kept sample must go once its voice ends, and after a refusal the
    // frame must find nothing to drop.
    endVoices();
    screenFrame();
    EXPECT_EQ(screen.speakers->sampleSoundCount(), 0u);
    // The borrowed pointer is cleared before the handle lets the set go, so that the screen does
    // not hand out a set that may be gone.
    screen.speakers = nullptr;
    speakers = Zy::SpeakerSet();
  });
}

TEST_F(SoundApiTest, FamiliesFindCastAndReadTheirObjects) {
  startSpeakers();
  Zy::Sound sound = Zy::Sound::create("s", database);
  ASSERT_TRUE(sound.isValid());
  EXPECT_EQ(Zy::Sound::find("s"), sound);
  EXPECT_EQ(Zy::Sound("s"), sound);
  EXPECT_EQ(sound.minDistance(), 10.0f);
  EXPECT_EQ(sound.maxDistance(), 100.0f);
  // A second sound named "s" is refused with the name-exists code, and the first keeps the name.
  EXPECT_FALSE(Zy::Sound::create("s", database).isValid());
  EXPECT_EQ(Utils::lastError(), ZY_E_NAME_EXISTS);
  // A cast looks at the kind of the object: a sound is no simple sound, and the result is a null
  // handle.
  EXPECT_FALSE(Zy::SimpleSound::cast(sound).isValid());
  EXPECT_EQ(Zy::Sound::cast(sound), sound);
  EXPECT_EQ(Zy::Sound().setMinDistance(1), ZY_E_NULL_HANDLE);
  EXPECT_EQ(Zy::Sound().minDistance(), 0.0f);

  // A simple sound from a file, and one from a clip.
  Zy::SimpleSound file = Zy::SimpleSound::createFromFile("host0:x.vag");
  Zy::String name;
  EXPECT_EQ(file.fileName(&name), ZY_OK);
  EXPECT_TRUE(name == "host0:x.vag");
  EXPECT_EQ(file.fileName(nullptr), ZY_E_INVALIDARG);
  EXPECT_FALSE(file.sample().exists());
  Zy::SimpleSound simple = Zy::SimpleSound::create("ss", database);
  errors->lines.clear();
  // fileName answers only for a sound made from a file. This one was made to use a clip, so it
  // fails with a message even before a sample is set.
  EXPECT_EQ(simple.fileName(&name), ZY_E_FAIL);
  EXPECT_EQ(errors->lines.at(0), soundError("this Zy::SimpleSound uses a Zy::Clip, not a file"));
  vagClip("c", vagOfSeconds(1));
  EXPECT_EQ(simple.setSample(Zy::SoundSample("c")), ZY_OK);
  EXPECT_TRUE(simple.sample().exists());
  EXPECT_TRUE(simple.sample().name() == "c");
  // A sample whose clip does not exist empties the source: playing fails.
  EXPECT_EQ(simple.setSample(Zy::SoundSample("nothing")), ZY_OK);
  EXPECT_EQ(Zy::implOf<ZytSimpleSound>(simple)->sourceName(), nullptr);
  EXPECT_EQ(simple.play(false), ZY_E_FAIL);
  EXPECT_FALSE(simple.isPlaying());

  // Effects through the families.
  ZytAudioEffect* effect = stored(new ZytAudioEffect(), "e");
  const Zy::AudioEffect e = Zy::handleFor<Zy::AudioEffect>(effect->record());
  EXPECT_EQ(sound.setAudioEffect(e), ZY_OK);
  EXPECT_EQ(sound.audioEffect(), e);
  EXPECT_EQ(simple.setAudioEffect(e), ZY_OK);
  EXPECT_EQ(simple.audioEffect(), e);
  // A null effect handle clears the link and succeeds, unlike the handle of a destroyed effect,
  // which is refused and leaves the link.
  EXPECT_EQ(sound.setAudioEffect(Zy::AudioEffect()), ZY_OK);
  EXPECT_FALSE(sound.audioEffect().isValid());
}

TEST_F(SoundApiTest, ASampleIteratorWalksTheSoundsNames) {
  for (const char* n : {"a", "b"}) vagClip(n, vagOfSeconds(1));
  Zy::Sound sound = Zy::Sound::create("s", database);
  Zy::SampleIterator it = sound.sampleIterator();
  ASSERT_TRUE(it.isValid());
  EXPECT_EQ(sound.sampleIterator(), it);  // the sound's one iterator
  ZytSampleIterator* impl = Zy::implOf<ZytSampleIterator>(it);
  EXPECT_EQ(impl->addName("a"), 0);
  EXPECT_EQ(impl->addName("b"), 1);
  // No clip is called "c". addName takes the name regardless, while setCurrent on the handle looks
  // for the clip first.
  EXPECT_EQ(impl->addName("c"), 2);
  EXPECT_EQ(it.count(), 3u);
  EXPECT_EQ(it.index(), 2);
  // The last one set to nothing shortens the list; an earlier one empties
  // its slot.
  impl->setCurrentName(nullptr);
  // The list went from three names to two, yet the index still stands at 2, now just past the end,
  // so there is no current sample.
  EXPECT_EQ(it.count(), 2u);
  EXPECT_FALSE(it.hasCurrent());
  EXPECT_TRUE(it.setIndex(0));
  EXPECT_TRUE(it.current().name() == "a");
  EXPECT_EQ(it.find(Zy::SoundSample("b")), 1);
  EXPECT_EQ(it.index(), 1);
  EXPECT_EQ(it.find(Zy::SoundSample("zz")), 1);  // not there: stays
  ASSERT_TRUE(it.setIndex(0));
  it.setCurrent(Zy::SoundSample("zz"));  // no such clip: cleared
  EXPECT_EQ(impl->currentName(), nullptr);
  // Clearing slot 0 of two leaves the count at 2, so "b" keeps its index.
  EXPECT_EQ(it.count(), 2u);
  it.setCurrent(Zy::SoundSample("b"));
  EXPECT_STREQ(impl->currentName(), "b");
  // False means that no name is there, not that the move was refused: the index is now 2. next
  // then answers 0 and moves on to 3 in the same way.
  EXPECT_FALSE(it.setIndex(2));
  EXPECT_EQ(it.index(), 2);
  EXPECT_FALSE(it.hasCurrent());
  EXPECT_EQ(it.next(), 0u);
  EXPECT_EQ(it.index(), 3);
  EXPECT_EQ(Zy::SampleIterator().index(), -1);
  EXPECT_EQ(Zy::SampleIterator().count(), 0u);
}

// Replace or insert: a description set just past the last name is added;
// one of a missing clip there, or one further on, changes nothing.
TEST_F(SoundApiTest, ASampleSetJustPastTheLastNameIsAdded) {
  for (const char* n : {"a", "b"}) vagClip(n, vagOfSeconds(1));
  Zy::Sound sound = Zy::Sound::create("s", database);
  Zy::SampleIterator it = sound.sampleIterator();
  // The list is empty, so index 0 is already just past its end, and setting "a" there makes the
  // count 1.
  it.setIndex(0);
  it.setCurrent(Zy::SoundSample("a"));
  EXPECT_EQ(it.count(), 1u);
  it.setIndex(1);
  it.setCurrent(Zy::SoundSample("zz"));
  EXPECT_EQ(it.count(), 1u);
  // With one name, index 3 lies two beyond the place for a new one. Nothing is added and the gap
  // is not filled. Index 1 equals the count, so "b" goes in there.
  it.setIndex(3);
  it.setCurrent(Zy::SoundSample("b"));
  EXPECT_EQ(it.count(), 1u);
  it.setIndex(1);
  it.setCurrent(Zy::SoundSample("b"));
  EXPECT_EQ(it.count(), 2u);
  ASSERT_TRUE(it.setIndex(0));
  EXPECT_TRUE(it.current().name() == "a");
  ASSERT_TRUE(it.setIndex(1));
  EXPECT_TRUE(it.current().name() == "b");
}

TEST_F(SoundApiTest, ASoundFileDescriptionReadsWhatFfprobeReads) {
  // A sox tone and an espeak-ng word, encoded by vagenc.
  const std::string tone = sndfiles::vagenc(sndfiles::soxSine(dir + "/tone.wav", 22050, 1, 0.5), dir + "/tone.vag");
  sndfiles::tool("espeak-ng -w '" + dir + "/word.wav' hello");
  sndfiles::tool("sox '" + dir + "/word.wav' -b 16 '" + dir + "/word16.wav'");
  const std::string word = sndfiles::vagenc(dir + "/word16.wav", dir + "/word.vag");
  for (const std::string& path : {tone, word}) {
    SCOPED_TRACE(path);
    const std::vector<uint8_t> bytes = sndfiles::readFile(path);
    // Asks ffprobe for one entry of the stream. The csv writer with p=0 prints the bare value
    // without a section name, so it can be parsed as a number.
    auto probe = [&](const char* entry) {
      return sndfiles::tool(std::string("ffprobe -v error -show_entries stream=") + entry + " -of csv=p=0 '" + path +
                            "'");
    };
    // Taken from the file and not assumed, because espeak-ng chooses the rate of the word by
    // itself.
    const u32 rate = (u32)std::stoul(probe("sample_rate"));
    const std::string name = path == tone ? "tone" : "word";
    vagClip(name.c_str(), bytes, rate);
    Zy::SoundSample d{Zy::Clip::find(name.c_str(), "audio")};
    EXPECT_TRUE(d.exists());
    EXPECT_EQ(d.sampleRate(), rate);
    EXPECT_EQ(d.channels(), std::stoul(probe("channels")));
    // ffprobe names the codec (4-bit ADPCM) and reports no bit depth.
    EXPECT_EQ(probe("codec_name"), "adpcm_psx");
    EXPECT_EQ(d.bitsPerSample(), 4u);
    EXPECT_EQ(d.frameCount(), std::stoul(probe("duration_ts")));
    // ffprobe prints the duration with six decimals, hence the tolerance.
    EXPECT_NEAR(d.duration(), std::stod(probe("duration")), 1e-6);
  }
  // Clips that are not audio, or no clip: never read. A clip without a
  // packet, or one in no volume: read as zeros.
  clip("picture", "image/png", std::vector<uint8_t>(100, 1));
  ZytClip* empty = new ZytClip();
  empty->setContentType(String("audio/x-vag/22050/mono"));
  stored(empty, "empty");
  // Kept and named but not stored, which is what leaves this clip without a volume although it has
  // a content type and bytes.
  ZytClip* loose = keep(new ZytClip());
  loose->setContentType(String("audio/x-vag/22050/mono"));
  const std::vector<uint8_t> vag = monoVag(22050, 10);
  loose->write(0, vag.data(), (u32)vag.size(), nullptr);
  ZytOIDRef<> looseRef(loose->record());
  kb->createNamedObject(looseRef, "loose", loose->className().cStr());
  const struct {
    const char* name;
    bool exists;
  } cases[] = {{"picture", false}, {"nothing", false}, {"empty", true}, {"loose", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Zy::SoundSample d(c.name);
    EXPECT_EQ(d.exists(), c.exists);
    // A name that leads to no audio clip answers all ones for the rate, and an audio clip that
    // cannot be read answers 0. The remaining queries answer 0 for both.
    EXPECT_EQ(d.sampleRate(), c.exists ? 0u : 0xFFFFFFFFu);
    EXPECT_EQ(d.bitsPerSample(), 0u);
    EXPECT_EQ(d.channels(), 0u);
    EXPECT_EQ(d.frameCount(), 0u);
    EXPECT_EQ(d.duration(), 0.0f);
  }
  Zy::SoundSample none;
  EXPECT_FALSE(none.exists());
  // A description without any name answers 0 here, not the all ones of a name that leads nowhere.
  EXPECT_EQ(none.sampleRate(), 0u);
}

TEST_F(SoundApiTest, ClipsAreFoundByNameAndTypeWithTheirDefault) {
  const std::vector<uint8_t> vag = monoVag(22050, 4);
  Zy::Clip made = Zy::Clip::create("tone", "audio/x-vag/22050/mono", vag.data(), (u32)vag.size(), database);
  ASSERT_TRUE(made.isValid());
  EXPECT_EQ(Zy::implOf<ZytClip>(made)->packetCount(), 1u);  // an audio clip keeps one packet
  EXPECT_EQ(Zy::Clip::find("tone", "audio"), made);
  // The type may be cut short only at a slash: "audio" and "audio/x-vag" find the clip, "aud" does
  // not. A null type matches whatever the type is.
  EXPECT_EQ(Zy::Clip::find("tone", "audio/x-vag"), made);
  EXPECT_FALSE(Zy::Clip::find("tone", "aud").isValid());
  EXPECT_FALSE(Zy::Clip::find("tone", "image").isValid());
  EXPECT_EQ(Zy::Clip::find("tone", nullptr), made);
  EXPECT_TRUE(made.majorType() == "audio");
  EXPECT_TRUE(made.minorType() == "x-vag");
  EXPECT_EQ(made.size(), (u32)vag.size());
  // No such name: the type's default, else 0x80040705.
  Utils::clearLastError();
  // The constructor that takes a name and type falls back to the clip named "default_audio", which
  // does not exist yet, so the handle is null and the error is set.
  EXPECT_FALSE(Zy::Clip("nothing", "audio").isValid());
  EXPECT_EQ(Utils::lastError(), ZY_E_LISTENER_NOT_REGISTERED);
  Zy::Clip fallback = Zy::Clip::create("default_audio", "audio/x-vag/22050/mono", vag.data(), 64, database);
  EXPECT_EQ(Zy::Clip("nothing", "audio"), fallback);
  Utils::clearLastError();
  // Without a type there is no default to look for: the handle is null, and the last error stays
  // clear.
  EXPECT_FALSE(Zy::Clip("nothing", nullptr).isValid());
  EXPECT_EQ(Utils::lastError(), ZY_OK);
  // Reading past the bytes: zeros, and no byte from a packet.
  u8 buffer[16];
  // Filled with a pattern, and got preset to 99, so that the zeros checked below must have been
  // written by read.
  memset(buffer, 0xAA, sizeof buffer);
  u32 got = 99;
  EXPECT_EQ(made.read(made.size(), buffer, 16, &got), ZY_E_FAIL);
  EXPECT_EQ(got, 0u);
  EXPECT_EQ(buffer[0], 0);
  EXPECT_EQ(made.destroy(), ZY_OK);
  EXPECT_FALSE(Zy::Clip::find("tone", "audio").isValid());
  EXPECT_EQ(Zy::Clip().size(), 0u);
  EXPECT_EQ(Zy::Clip().truncate(0), ZY_E_NULL_HANDLE);
}

}  // namespace
