// Sounds over the recording device, on the deterministic clock: states,
// fades linear in decibels, pause, resume, suspend, positions, contexts,
// 3D records and the per-frame processing.
#include <functional>
#include <string>

#include "audio_fixture.h"
#include "ee/eeclock.h"
#include "support/allocsweep.h"

namespace {

using namespace autest;

// Gives each test a running engine on the recording device, plus one sample already tied to a
// buffer of its size. Sounds are made per test by simple() and positional(), and frame() is what
// moves time and lets the manager act.
class AudioSoundTest : public AudioTest {
protected:
  void SetUp() override {
    AudioTest::SetUp();
    // Set before the engine starts, so that nothing in it begins on the real clock; from here time
    // moves only by explicit steps.
    eeClockSetDeterministic(true);
    start("Recorder");
    factory.ptr = makeAudio<BufferFactory2>(CLSID_BufferFactoryImpl);
    // A mono VAG sample of 2 s at 14000 samples per second.
    vag_ = adtest::monoHeader("VAGp", 0x20, 14000, 16000);
    // A VAG block of 16 bytes holds 28 samples, so 16000 bytes are 1000 blocks or 28000 samples,
    // which at 14000 per second last 2 s. The limits and wraps in the tests below rest on this
    // length.
    ASSERT_EQ(samples->createSampleFromMemory(vag_.data(), uint32_t(vag_.size()), KIND_VAG, sample.out()), ZY_OK);
    ASSERT_EQ(factory->createBufferOfSize(sample->dataSize(), nullptr, 0, buffer.out()), ZY_OK);
    ASSERT_EQ(sample->setBuffer(buffer.ptr), ZY_OK);
    // Drops only the log of the setup. No sound has played yet, so the tests can expect their
    // first voice to be number 1.
    recorder().calls.clear();
  }
  void TearDown() override {
    // The objects go in the reverse order of their making, and before the base class takes down
    // the engine they came from.
    AudioData::release(buffer.ptr);
    AudioData::release(sample.ptr);
    AudioData::release(factory.ptr);
    AudioTest::TearDown();
    eeClockSetDeterministic(false);
  }

  // The caller takes over the one reference and wraps it in a Held. A failure is reported without
  // ending the test, and the result is then null.
  SimpleSound* simple() {
    SimpleSound* s = nullptr;
    EXPECT_EQ(samples->createSound(sample.ptr, nullptr, &s), ZY_OK);
    return s;
  }
  Sound3D2* positional() {
    Buffer2* b2 = nullptr;
    EXPECT_EQ(buffer->QueryInterface(Buffer2::IID, reinterpret_cast<void**>(&b2)), ZY_OK);
    Sound3D2* s = nullptr;
    EXPECT_EQ(manager->createSound3DFromBuffer(b2, nullptr, &s), ZY_OK);
    // The Buffer2 view was needed only for the call above, so its reference is given back here.
    b2->Release();
    return s;
  }
  // One frame: the manager's update after the clock moved.
  void frame(double seconds) {
    // The clock must move first: update() then sees the whole step as elapsed, and a fade advances
    // within this same frame.
    eeClockStepSeconds(seconds);
    EXPECT_EQ(manager->update(), ZY_OK);
  }
  std::string lastVolume() const {
    const auto v = recorder().with("setVoiceVolume");
    return v.empty() ? "" : v.back();
  }

  Held<BufferFactory2> factory;
  Held<Sample> sample;
  Held<Buffer> buffer;
  // The sample was made from these bytes, which as a member stay in place until TearDown has
  // released it.
  std::vector<uint8_t> vag_;
};

TEST_F(AudioSoundTest, FadesRunLinearlyInDecibels) {
  Held<SimpleSound> first(simple());
  Held<SimpleSound2> s;
  // fadeTo and fadeOut are called through the SimpleSound2 view, while createSound hands out a
  // SimpleSound. Both holders keep their own reference to the sound.
  ASSERT_EQ(first->QueryInterface(SimpleSound2::IID, reinterpret_cast<void**>(s.out())), ZY_OK);
  ASSERT_EQ(s->play(), ZY_OK);
  recorder().calls.clear();
  EXPECT_EQ(s->fadeTo(0.0f, 1.0f), ZY_OK);  // to the present volume: nothing
  frame(0.1);
  EXPECT_TRUE(recorder().with("setVoiceVolume").empty());

  // From 0 to -20 dB in 2 s is 10 dB per second: -10 after 1 s, -15 after 1.5 s.
  EXPECT_EQ(s->fadeTo(-20.0f, 2.0f), ZY_OK);
  EXPECT_FLOAT_EQ(s->getVolume(), 0.0f);  // the first change comes with the next step
  frame(1.0);
  EXPECT_NEAR(s->getVolume(), -10.0f, 1e-3);
  frame(0.5);
  EXPECT_NEAR(s->getVolume(), -15.0f, 1e-3);
  // The extra millisecond keeps rounding in the clock from leaving this step just short of the
  // end. Once past it the volume is the target itself, hence the exact comparison.
  frame(0.501);  // the first step at or after the fade's end
  EXPECT_EQ(s->getVolume(), -20.0f);
  EXPECT_EQ(lastVolume(), "setVoiceVolume 1 -20");
  frame(0.5);
  EXPECT_EQ(s->getVolume(), -20.0f);
  EXPECT_EQ(s->state(), STATE_PLAYING);

  // setVolume cancels a fade; fadeOut stops at its end.
  EXPECT_EQ(s->fadeTo(-40.0f, 1.0f), ZY_OK);
  frame(0.5);
  EXPECT_EQ(s->setVolume(-5.0f), ZY_OK);
  // This step passes the time at which the cancelled fade would have reached -40, so a fade still
  // pending would show here.
  frame(0.5);
  EXPECT_EQ(s->getVolume(), -5.0f);
  EXPECT_EQ(s->fadeOut(-60.0f, 0.5f), ZY_OK);
  frame(0.501);
  EXPECT_EQ(s->state(), STATE_STOPPED);
  EXPECT_EQ(recorder().with("freeVoice"), (std::vector<std::string>{"freeVoice 1"}));

  // fadeOut to the present volume stops at once.
  ASSERT_EQ(s->play(), ZY_OK);
  // The volume is still -60 from the fade before, as neither stopping nor playing resets it. The
  // target is already met, and the sound stops without waiting for a frame.
  EXPECT_EQ(s->fadeOut(-60.0f, 1.0f), ZY_OK);
  EXPECT_EQ(s->state(), STATE_STOPPED);
}

TEST_F(AudioSoundTest, ValuesAreStoredWithinTheirRanges) {
  Held<SimpleSound> s(simple());
  // A value out of range is not an error: it is answered with ZY_OK and stored as the nearest
  // limit, here 0 dB.
  EXPECT_EQ(s->setVolume(3.0f), ZY_OK);
  EXPECT_EQ(s->getVolume(), 0.0f);
  // Pairs of the pan given and the pan stored: both ends are cut to 1 and -1, and 0.25 passes
  // unchanged.
  const float pans[][2] = {{2.0f, 1.0f}, {-5.0f, -1.0f}, {0.25f, 0.25f}};
  for (const auto& p : pans) {
    s->setPan(p[0]);
    EXPECT_EQ(s->getPan(), p[1]);
  }
  EXPECT_EQ(s->reservedSet(), ZY_E_NOTIMPL);
  EXPECT_EQ(s->getPlayPosition(), 0.0f);
  // Sound2 is served by the SimpleSound2 view; other interfaces are refused.
  void* view = nullptr;
  ASSERT_EQ(s->QueryInterface(Sound2::IID, &view), ZY_OK);
  SimpleSound2* simple2 = nullptr;
  ASSERT_EQ(s->QueryInterface(SimpleSound2::IID, reinterpret_cast<void**>(&simple2)), ZY_OK);
  EXPECT_EQ(view, static_cast<void*>(simple2));
  // Each successful QueryInterface added a reference, so both views are released. The refused one
  // below sets the pointer to null and leaves nothing to release.
  simple2->Release();
  static_cast<Sound2*>(view)->Release();
  EXPECT_EQ(s->QueryInterface(Listener::IID, &view), ZY_E_NOINTERFACE);
  EXPECT_EQ(view, nullptr);
}

TEST_F(AudioSoundTest, PlayAtWrapsLoopingSoundsAndRefusesOthersPastTheEnd) {
  Held<SimpleSound> s(simple());
  // One position lies before the start and one past the 2 s of the sample. Either refusal leaves
  // the sound stopped.
  EXPECT_EQ(s->playAt(-0.5f), ZY_E_INVALIDARG);
  EXPECT_EQ(s->playAt(2.5f), ZY_E_INVALIDARG);
  EXPECT_EQ(s->state(), STATE_STOPPED);
  s->setLooping(1);
  ASSERT_EQ(s->playAt(5.0f), ZY_OK);
  ASSERT_EQ(recorder().with("playBufferPos").size(), 1u);
  // The first number is the position, not the voice: 5 s in a loop of 2 s is two full rounds and 1
  // s more.
  EXPECT_EQ(recorder().with("playBufferPos")[0].substr(0, 16), "playBufferPos 1 ");
  // On a sound that holds a voice playAt changes nothing.
  EXPECT_EQ(s->playAt(0.5f), ZY_OK);
  EXPECT_EQ(recorder().with("playBufferPos").size(), 1u);
}

TEST_F(AudioSoundTest, PauseResumeAndPlayAfterPause) {
  Held<SimpleSound> s(simple());
  ASSERT_EQ(s->play(), ZY_OK);
  // The device's time does not run by itself, so this is the position that pause() finds and
  // keeps.
  recorder().playTime = 0.75f;
  EXPECT_EQ(s->pause(), ZY_OK);
  EXPECT_EQ(s->state(), STATE_PAUSED);
  EXPECT_EQ(s->getPlayPosition(), 0.75f);
  EXPECT_EQ(s->suspend(), ZY_E_NOTIMPL);
  EXPECT_EQ(s->resume(), ZY_OK);
  EXPECT_EQ(s->state(), STATE_PLAYING);
  const auto pos = recorder().with("playBufferPos");
  // The first play went out as playBuffer, which this prefix does not match, so the single line is
  // the resume.
  ASSERT_EQ(pos.size(), 1u);
  EXPECT_EQ(pos[0].substr(0, 21), "playBufferPos 0.75 1 ");  // the same voice
  EXPECT_EQ(s->pause(), ZY_OK);
  EXPECT_EQ(s->play(), ZY_OK);  // from the beginning, the same voice
  // After a pause, play() starts through playBufferPos at 0 rather than playBuffer. The number
  // after the position is the voice, still 1.
  EXPECT_EQ(recorder().with("playBufferPos").back().substr(0, 18), "playBufferPos 0 1 ");
  // Pausing holds on to the voice, where suspending, in the next test, gives it back.
  EXPECT_TRUE(recorder().with("freeVoice").empty());
  EXPECT_EQ(s->resume(), ZY_E_INVALIDARG);  // playing
}

TEST_F(AudioSoundTest, SuspendedLoopingSoundsResumeWhereTheyWouldBe) {
  Held<SimpleSound> s(simple());
  s->setLooping(1);
  ASSERT_EQ(s->play(), ZY_OK);
  recorder().playTime = 0.5f;
  EXPECT_EQ(s->suspend(), ZY_OK);
  EXPECT_EQ(s->state(), STATE_SUSPENDED);
  EXPECT_EQ(recorder().with("freeVoice").size(), 1u);
  EXPECT_EQ(s->pause(), ZY_E_NOTIMPL);
  // No frame is run here: the position of a suspended sound is worked out from the clock when
  // asked, 0.5 + 0.35 = 0.85 and then 1.2.
  eeClockStepSeconds(0.35);
  EXPECT_NEAR(s->getPlayPosition(), 0.85f, 1e-4);
  eeClockStepSeconds(0.35);
  EXPECT_NEAR(s->getPlayPosition(), 1.2f, 1e-4);
  EXPECT_EQ(s->resume(), ZY_OK);
  EXPECT_EQ(s->state(), STATE_PLAYING);
  const std::string start = recorder().with("playBufferPos").back();
  // The first 14 characters are the name and its space; stof reads the seconds after them and
  // stops at the next space.
  EXPECT_NEAR(std::stof(start.substr(14)), 1.2f, 1e-4) << start;
  // Suspended past its end, a looping sound wraps; a one-shot stays stopped.
  recorder().playTime = 1.5f;
  EXPECT_EQ(s->suspend(), ZY_OK);
  // 1.5 + 1.0 = 2.5 s, which is 0.5 s into the second round of the 2 s loop.
  eeClockStepSeconds(1.0);
  EXPECT_EQ(s->resume(), ZY_OK);
  EXPECT_NEAR(std::stof(recorder().with("playBufferPos").back().substr(14)), 0.5f, 1e-4);
  s->setLooping(0);
  EXPECT_EQ(s->suspend(), ZY_OK);
  // 1.5 + 3.0 = 4.5 s is past the end, and without looping there is no place left to resume from.
  eeClockStepSeconds(3.0);
  EXPECT_EQ(s->resume(), ZY_E_INVALIDARG);
  EXPECT_EQ(s->state(), STATE_STOPPED);
}

TEST_F(AudioSoundTest, ContextChangesKeepThePlayPosition) {
  Held<SimpleSound2> s;
  {
    Buffer2* b2 = nullptr;
    ASSERT_EQ(buffer->QueryInterface(Buffer2::IID, reinterpret_cast<void**>(&b2)), ZY_OK);
    ASSERT_EQ(manager->createSoundFromBuffer(b2, nullptr, s.out()), ZY_OK);
    b2->Release();
  }
  ASSERT_EQ(s->play(), ZY_OK);
  Held<Context2> context(makeAudio<Context2>(CLSID_ContextImpl));
  recorder().playTime = 1.25f;
  // The first play made the default group, so the log is emptied to leave the context's own group
  // as the first createGroup line.
  recorder().calls.clear();
  EXPECT_EQ(s->setContext(context.ptr), ZY_OK);
  EXPECT_EQ(context->isActive(), 1);
  // The handle is the text behind the last space of the line.
  const std::string group = recorder().with("createGroup")[0].substr(recorder().with("createGroup")[0].rfind(' ') + 1);
  // A voice is allocated into a group, so changing the context of a playing sound takes a new
  // voice. The whole list is compared, to show that exactly one was asked for, in the context's
  // group and at 0 dB.
  EXPECT_EQ(recorder().with("allocVoice"), (std::vector<std::string>{"allocVoice " + group + " 0"}));
  // The new voice starts at the 1.25 s that the old one had reached.
  EXPECT_EQ(recorder().with("playBufferPos")[0].substr(0, 19), "playBufferPos 1.25 ");
  EXPECT_EQ(s->state(), STATE_PLAYING);
  Held<Context2> got;
  EXPECT_EQ(s->getContext(got.out()), ZY_OK);
  EXPECT_EQ(got.ptr, context.ptr);
}

TEST_F(AudioSoundTest, PositionalRecordsReachOnlyPlayingVoices) {
  Held<Sound3D2> s(positional());
  recorder().calls.clear();
  EXPECT_EQ(s->getMinDistance(), 1.0f);
  EXPECT_EQ(s->getMaxDistance(), 1000.0f);
  s->setPosition(Vec3f{1, 0, 0});
  EXPECT_TRUE(recorder().calls.empty());  // stored until it plays
  ASSERT_EQ(s->play(), ZY_OK);
  // The default group is made on the first start of a sound without a context.
  const std::vector<std::string> start = {"createGroup 0 0", "alloc3DVoice", "setVoicePosition 1 1 0 0",
                                          "setVoiceVelocity 1 0 0 0", "setVoiceDistances 1 1 1000", "playBuffer 1"};
  // The order counts: the group exists before the voice, and position, velocity and distances are
  // set before the voice starts. Only the start of each line is compared, because the handles
  // behind it vary. The size is asserted first so that the loop cannot index past the log.
  ASSERT_EQ(recorder().calls.size(), start.size());
  for (size_t i = 0; i < start.size(); ++i)
    EXPECT_EQ(recorder().calls[i].substr(0, start[i].size()), start[i]) << recorder().calls[i];
  recorder().calls.clear();
  // Setting a value that is already stored sends nothing to the device.
  s->setPosition(Vec3f{1, 0, 0});
  s->setMaxDistance(1000.0f);
  EXPECT_TRUE(recorder().calls.empty());
  // Changing one distance sends both, so the line carries the unchanged minimum of 1 as well.
  s->setMaxDistance(50.0f);
  s->setVelocity(Vec3f{0, 2, 0});
  EXPECT_EQ(recorder().calls,
            (std::vector<std::string>{"setVoiceDistances 1 1 50", "setVoiceVelocity 1 0 2 0"}));
  recorder().calls.clear();
  ASSERT_EQ(s->pause(), ZY_OK);
  s->setPosition(Vec3f{0, 0, 3});
  // A paused sound still holds its voice, yet the new position is only stored; the getter returns
  // it all the same.
  EXPECT_EQ(recorder().with("setVoicePosition").size(), 0u);
  EXPECT_EQ(s->getPosition().z, 3.0f);
}

TEST_F(AudioSoundTest, EndedAndFailedVoicesLeaveTheManagersList) {
  Held<SimpleSound> ends(simple()), fails(simple());
  ASSERT_EQ(ends->play(), ZY_OK);
  ASSERT_EQ(fails->play(), ZY_OK);
  frame(0.1);
  // Voices are numbered in order of play, so 1 belongs to ends. The manager learns that it has
  // finished by asking the device in the next frame.
  recorder().voicePlaying[1] = false;
  frame(0.1);
  EXPECT_EQ(ends->state(), STATE_STOPPED);
  EXPECT_EQ(ends->getPlayPosition(), 0.0f);
  // This answer holds for every voice, but ends has already left the list, so only fails is asked
  // about and fails.
  recorder().playingAnswer = ZY_E_FAIL;
  frame(0.1);
  EXPECT_EQ(fails->state(), STATE_FAILED);
  EXPECT_EQ(fails->getPlayPosition(), 0.0f);
  recorder().playingAnswer = ZY_OK;
  recorder().calls.clear();
  frame(0.1);
  EXPECT_TRUE(recorder().calls.empty());  // neither is processed any more

  // A refused voice leaves the state alone; a refused play fails the sound.
  recorder().allocAnswer = ZY_E_FAIL;
  EXPECT_EQ(ends->play(), ZY_E_FAIL);
  EXPECT_EQ(ends->state(), STATE_STOPPED);
  recorder().allocAnswer = ZY_OK;
  recorder().playAnswer = ZY_E_FAIL;
  EXPECT_EQ(ends->play(), ZY_E_FAIL);
  EXPECT_EQ(ends->state(), STATE_FAILED);
  // The log was cleared before both attempts. The refused allocation had no voice to free; the
  // refused play had one, and it was given back.
  EXPECT_EQ(recorder().with("freeVoice").size(), 1u);
}

TEST_F(AudioSoundTest, ClonesShareBufferAndValues) {
  Held<Sound3D2> s(positional());
  s->setVolume(-7.0f);
  s->setLooping(1);
  s->setUserValue(42);
  s->setPosition(Vec3f{4, 5, 6});
  Held<Sound2> copy;
  ASSERT_EQ(s->clone(copy.out()), ZY_OK);
  EXPECT_EQ(copy->getVolume(), -7.0f);
  EXPECT_EQ(copy->isLooping(), 1);
  EXPECT_EQ(copy->getUserValue(), 42);
  EXPECT_EQ(copy->state(), STATE_STOPPED);
  // The copy of a positional sound answers through its Sound3D2 view.
  Sound3D2* as3d = static_cast<Sound3D2*>(copy.ptr);
  // The cast above is not checked at run time: it holds only because cloning a positional sound
  // yields another positional one.
  EXPECT_EQ(as3d->getPosition().y, 5.0f);
  // Moving the original after the copy was made tells a record of its own from a shared one.
  s->setPosition(Vec3f{0, 0, 0});
  EXPECT_EQ(as3d->getPosition().y, 5.0f);  // its own record
  Held<Buffer2> a, b;
  s->getBuffer(a.out());
  copy->getBuffer(b.out());
  // Both sounds answer with the same buffer object, so cloning does not copy the sample data.
  EXPECT_EQ(a.ptr, b.ptr);
}

// Each step with every request refused in turn, on a fresh manager (whose
// list of sounds has no room yet) and fresh objects: the step is whole, or
// it answers out of memory with nothing of it left to act later.
TEST_F(AudioSoundTest, AStepWithoutMemoryIsWholeOrLeavesNothingBehind) {
  // Counts the voices that play. A voice that is allocated but silent does not count, so leaks are
  // looked for in the map itself.
  const auto playingVoices = [] {
    size_t n = 0;
    for (const auto& v : recorder().voicePlaying) n += v.second ? 1 : 0;
    return n;
  };
  // A row of the table: take runs while requests may be refused, and check runs once memory is
  // back and is told which way it went.
  struct Step {
    const char* name;
    // The step; then the checks, with memory back, of a step done (true)
    // or refused.
    std::function<ZyResult()> take;
    std::function<void(bool done)> check;
  };
  // These live outside the loop because the steps capture them by reference; each run puts fresh
  // objects into the same holders.
  Held<SimpleSound> sound;
  Held<Context2> context;
  Held<BufferFactory> factory1;
  u32 freeBefore = 0;
  const Step steps[] = {
      {"sound made",
       [&] { return samples->createSound(sample.ptr, nullptr, sound.out()); },
       [&](bool done) {
         if (!done) return;
         // Its buffer knows it: a sound it does not list is not seen playing.
         ASSERT_EQ(sound->play(), ZY_OK);
         Held<Buffer2> b2;
         ASSERT_EQ(buffer->QueryInterface(Buffer2::IID, reinterpret_cast<void**>(b2.out())), ZY_OK);
         EXPECT_EQ(b2->isPlaying(), 1) << "a sound its buffer does not list";
       }},
      {"sound played", [&] { return sound->play(); },
       [&](bool done) {
         // The state and the device must agree: either the sound plays on exactly one voice, or it
         // does not play and holds none.
         EXPECT_EQ(sound->state() == STATE_PLAYING, done);
         EXPECT_EQ(playingVoices(), done ? 1u : 0u);
         if (!done) {
           EXPECT_TRUE(recorder().voicePlaying.empty()) << "a voice kept for a sound that does not play";
         }
       }},
      {"sound faded",
       [&] {
         Held<SimpleSound2> two;
         EXPECT_EQ(sound->QueryInterface(SimpleSound2::IID, reinterpret_cast<void**>(two.out())), ZY_OK);
         return two->fadeTo(-20.0f, 1.0f);
       },
       [&](bool done) {
         // Played with memory: a fade refused never runs later.
         ASSERT_EQ(sound->play(), ZY_OK);
         // Half of a 1 s fade to -20 dB gives -10. The sound is first played in this check, so a
         // fade left pending by a refused request would start to move here.
         frame(0.5);
         if (done) {
           EXPECT_NEAR(sound->getVolume(), -10.0f, 1e-3);
         } else {
           EXPECT_EQ(sound->getVolume(), 0.0f) << "a refused fade ran";
         }
       }},
      {"context parameter", [&] { return context->setFloatParameter(3, 1, 0.5f); },
       [&](bool done) { EXPECT_EQ(context->floatParameter(3, 1), done ? 0.5f : 0.0f); }},
      {"reserved buffer",
       [&] {
         // The buffer is released when the step returns, so its room must be free again whether it
         // was made or refused; the check therefore ignores the outcome.
         Held<Buffer> reserved;
         return factory1->createReservedEmptyBuffer(1, 4096, 0, reserved.out());
       },
       [&](bool) { EXPECT_EQ(factory->freeSize(), freeBefore) << "room kept by a buffer no longer held"; }},
  };
  for (const Step& step : steps) {
    allocsweep::sweep(step.name, [&](const allocsweep::Run& run) {
      {
        // Ends with this block, so the preparation cannot be refused, while the step after it can.
        allocsweep::Unrefused setUp;
        sound.ptr = nullptr;
        context.ptr = nullptr;
        factory1.ptr = nullptr;
        // Undoes the fixture's own SetUp on the first run and that of the previous run later on,
        // which gives each run a manager that has not yet grown its list.
        TearDown();
        SetUp();
        // The step named here makes the sound itself; the others need one ready, made while
        // nothing is refused.
        if (std::string(step.name) != "sound made") {
          ASSERT_EQ(samples->createSound(sample.ptr, nullptr, sound.out()), ZY_OK);
        }
        context.ptr = makeAudio<Context2>(CLSID_ContextImpl);
        ASSERT_EQ(factory->QueryInterface(BufferFactory::IID, reinterpret_cast<void**>(factory1.out())), ZY_OK);
        // Read after all the preparation, so that any difference later comes from the step alone.
        freeBefore = factory->freeSize();
      }
      const ZyResult r = step.take();
      // Comes before the checks because they play sounds and query interfaces, which may need
      // memory themselves.
      run.recover();
      if (r != ZY_OK) {
        // A step may still succeed with a request refused, but if it fails, no other error is
        // accepted.
        EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
      }
      step.check(r == ZY_OK);
      allocsweep::Unrefused tearDown;
      // The sound is stopped and the manager updated once while the reference is still held,
      // before the objects are released.
      if (sound.ptr) sound->stop();
      manager->update();
      AudioData::release(sound.ptr);
      AudioData::release(context.ptr);
      AudioData::release(factory1.ptr);
      // The holders outlive the run, so they are emptied to keep the released objects from being
      // reached again.
      sound.ptr = nullptr;
      context.ptr = nullptr;
      factory1.ptr = nullptr;
    });
  }
}

}  // namespace
