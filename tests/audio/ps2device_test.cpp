// The PS2 audio device through the host IOP: voices, gains, pitch and
// volume words, stereo pairs, master volume and reverb presets as command
// buffers decoded byte for byte and as the voice driver applies them.
#include "iopmodules/voicebox/voicebox.h"
#include "ps2_fixture.h"
#include "support/allocsweep.h"
#include "support/logcapture.h"

namespace {

using namespace autest;

constexpr uint32_t kVoice = 0, kMixer = 2, kKeyOn = 3, kKeyOff = 4;

class Ps2DeviceTest : public Ps2Test {
protected:
  GroupHandle group() {
    GroupHandle g = nullptr;
    EXPECT_EQ(device->createGroup(0, 0, 0, 0, &g, 0.0f), ZY_OK);
    groups_.push_back(g);
    return g;
  }
  void TearDown() override {
    if (device)
      for (GroupHandle g : groups_) device->releaseGroup(g);
    Ps2Test::TearDown();
  }
  std::vector<GroupHandle> groups_;
};

TEST_F(Ps2DeviceTest, AnEmptyFrameSendsTheLengthWordAndGetsAReply) {
  startPs2();
  EXPECT_EQ(device->sampleMemorySize(), 1810432);
  EXPECT_EQ(device->hasUnboundedSampleMemory(), 0);
  EXPECT_FLOAT_EQ(device->minimumVolume(), -60.0f);
  frame();  // the master volume the manager sent at start
  EXPECT_EQ(manager->update(), ZY_OK);
  uint32_t length = 0;
  const uint8_t* bytes = device->sentQueue()->sent(&length);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(bytes[0], 4);
  EXPECT_EQ(device->isBusy(), 1);
  settle();
  EXPECT_EQ(device->isBusy(), 0);
  EXPECT_EQ(device->statistic(0), 0);
}

TEST_F(Ps2DeviceTest, AnInitialiseWithoutMemoryAnswersOutOfMemoryAndALaterOneStartsTheDevice) {
  // Mended: a command queue refused memory was answered as a device that
  // cannot be bound ("Could not initialise device", a device error), and a
  // queue made without its buffers was kept, so that no later initialise
  // started the device. A fresh manager on the PS2 device, initialised
  // with each request refused in turn: started, or out of memory (so
  // logged) with the device not started, a start having its data manager;
  // then started with memory, and a frame goes out and is answered.
  sndfiles::bootHost(dir);
  TestLogger* errors = captureChannel(Utils::LOG_ERROR);
  u32 refusals = 0;
  allocsweep::sweep("PS2 device initialised", [&](const allocsweep::Run& run) {
    {
      const allocsweep::Unrefused setUp;
      settle();
      device = nullptr;
      AudioData::release(samples.ptr);
      AudioData::release(manager.ptr);
      samples.ptr = nullptr;
      resetSingletons();
      AudioData::resetManager();
      manager.ptr = makeAudio<Manager2>(CLSID_ManagerImpl);
      ASSERT_EQ(manager->QueryInterface(Manager::IID, reinterpret_cast<void**>(&samples.ptr)), ZY_OK);
      ASSERT_EQ(manager->selectDriver("PS2"), ZY_OK);
      Device* d = nullptr;
      manager->getDevice(&d);
      device = static_cast<Ps2Device*>(d);
      Utils::releaseObject(d);
      errors->lines.clear();
    }
    const ZyResult r = manager->initialise(nullptr, nullptr);
    run.recover();
    if (r == ZY_OK) {
      // A started manager has its data manager: asking for it takes no memory.
      const uint64_t requests = eefail::requests();
      AudioData::Manager* data = nullptr;
      EXPECT_EQ(ZY_OK, AudioData::create(AudioData::CLSID_ManagerImpl, &data));
      EXPECT_EQ(requests, eefail::requests()) << "started without its data manager";
      AudioData::release(data);
    }
    if (r != ZY_OK) {
      ++refusals;
      EXPECT_EQ(ZY_E_OUTOFMEMORY, r);
      EXPECT_EQ(1u, errors->countOf("Could not initialise device, out of memory"));
      EXPECT_EQ(0, device->isInitialised());
      EXPECT_EQ(0, manager->isInitialised());
      EXPECT_EQ(ZY_OK, manager->initialise(nullptr, nullptr));
    }
    ASSERT_EQ(1, device->isInitialised());
    settle();
    EXPECT_EQ(manager->update(), ZY_OK);
    uint32_t length = 0;
    device->sentQueue()->sent(&length);
    EXPECT_GE(length, 4u);
    settle();
    EXPECT_EQ(device->isBusy(), 0);
  });
  EXPECT_GT(refusals, 0u);
  Utils::Log::global()->setChannelLogger(Utils::LOG_ERROR, nullptr);
}

}  // namespace

namespace {

using namespace autest;

// Tones in the host folder: one per rate, and a stereo one.
class Ps2VoiceTest : public Ps2DeviceTest {
protected:
  void SetUp() override {
    Ps2DeviceTest::SetUp();
    for (uint32_t rate : {48000u, 24000u, 44100u})
      sndfiles::writeFile(dir + "/T" + std::to_string(rate) + ".VAG", squareVag(rate, 200));
    sndfiles::vagenc(sndfiles::soxSine(dir + "/s.wav", 48000, 2, 0.1), dir + "/STEREO.VAG");
    startPs2();
    frame();
  }
  static uint16_t word(float v) { return uint16_t(uint32_t(v * 16383.0f) & 0x7FFF); }
  static voicebox::VoiceStatus status(int core, int voice) {
    return sndtest::onIop([&] { return voicebox::SpuVoiceStatus[core][voice]; });
  }
};

TEST_F(Ps2VoiceTest, FortyEightVoicesThenARefusalAndTheFreedVoiceAgain) {
  const GroupHandle g = group();
  VoiceHandle v = 0;
  EXPECT_EQ(device->allocVoice(nullptr, 0.0f, &v), ZY_E_FAIL);
  for (int i = 0; i < 48; ++i) {
    ASSERT_EQ(device->allocVoice(g, 0.0f, &v), ZY_OK);
    EXPECT_EQ(v, i + 1);
  }
  v = 7;
  EXPECT_EQ(device->allocVoice(g, 0.0f, &v), ZY_E_FAIL);
  EXPECT_EQ(v, 0);
  EXPECT_EQ(device->alloc3DVoice(g, 0.0f, &v), ZY_E_FAIL);
  device->freeVoice(30);
  ASSERT_EQ(device->allocVoice(g, -6.0f, &v), ZY_OK);
  EXPECT_EQ(v, 30);
  const std::vector<Command> voices = only(frame(), kVoice);
  ASSERT_EQ(voices.size(), 48u);
  for (int i = 0; i < 48; ++i) {
    const VoiceCommand c = voiceFields(voices[size_t(i)]);
    EXPECT_EQ(c.core, uint32_t(i / 24)) << i;
    EXPECT_EQ(c.voice, uint32_t(i % 24)) << i;
    EXPECT_EQ(c.mask, 5u);
    EXPECT_EQ(c.effect, 0u);
    const uint16_t expected = i == 29 ? 8210 : 16383;  // -6 dB, 0 dB
    EXPECT_EQ(c.left, expected) << i;
    EXPECT_EQ(c.right, expected) << i;
  }
  // The voice driver limits every volume target to 0x2000.
  EXPECT_EQ(status(1, 5).targetLeft, 0x2000);
  EXPECT_EQ(status(0, 0).targetRight, 0x2000);
  EXPECT_TRUE(only(frame(), kVoice).empty());  // nothing changed since
}

TEST_F(Ps2VoiceTest, GainWordsAndPitchWords) {
  const GroupHandle g = group();
  const struct {
    uint32_t rate;
    uint32_t pitch;
  } rates[] = {{48000, 4096}, {24000, 2048}, {44100, 3763}};
  Loaded tones[3];
  VoiceHandle v[3];
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(load("host0:T" + std::to_string(rates[i].rate) + ".VAG", tones[i]), ZY_OK);
    ASSERT_EQ(device->allocVoice(g, 0.0f, &v[i]), ZY_OK);
    ASSERT_EQ(device->playBuffer(v[i], tones[i].handle(), 0), ZY_OK);
  }
  const std::vector<Command> voices = only(frame(), kVoice);
  ASSERT_EQ(voices.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(voiceFields(voices[size_t(i)]).pitch, rates[i].pitch) << rates[i].rate;
    EXPECT_EQ(sndtest::onIop([&] { return spu2::machine().voiceParam(0, i, spu2::kPitch); }), rates[i].pitch);
  }
  const struct {
    float dB;
    uint16_t word;
  } volumes[] = {{0.0f, 16383}, {-6.0f, 8210}, {-100.0f, 0}, {-140.0f, 0}, {-20.0f, word(0.1f)}};
  for (const auto& vol : volumes) {
    device->setVoiceVolume(v[0], vol.dB);
    const std::vector<Command> one = only(frame(), kVoice);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(voiceFields(one[0]).left, vol.word) << vol.dB;
  }
}

TEST_F(Ps2VoiceTest, PositionalGainsFollowDistanceAndDirection) {
  const GroupHandle g = group();
  VoiceHandle v = 0, plain = 0;
  ASSERT_EQ(device->alloc3DVoice(g, 0.0f, &v), ZY_OK);
  ASSERT_EQ(device->allocVoice(g, 0.0f, &plain), ZY_OK);
  device->setVoiceDistances(v, 10.0f, 100.0f);
  frame();
  // The rule as stated: full gain between the distances, (max - min) /
  // (max - d) nearer, silence from the maximum on; a source to one side
  // fades the other channel by its direction.
  auto model = [](Vec3f p, float* left, float* right) {
    const float d = std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
    if (d >= 100.0f) {
      *left = *right = 0.0f;
      return;
    }
    const float g = std::min(1.0f, 90.0f / (100.0f - d));
    const float x = p.x / d;
    *left = x > 0 ? g * (1 - x) : g;
    *right = x <= 0 ? g * (1 + x) : g;
  };
  const Vec3f positions[] = {{0, 0, 50}, {0, 0, 5}, {0, 0, 100}, {0, 150, 0}, {30, 0, 40}, {-30, 0, 40}, {50, 0, 0}};
  for (const Vec3f& p : positions) {
    device->setVoicePosition(v, p);
    const std::vector<Command> voices = only(frame(), kVoice);
    ASSERT_EQ(voices.size(), 1u);
    float l, r;
    model(p, &l, &r);
    EXPECT_EQ(voiceFields(voices[0]).left, word(l)) << p.x << " " << p.y << " " << p.z;
    EXPECT_EQ(voiceFields(voices[0]).right, word(r)) << p.x << " " << p.y << " " << p.z;
  }
  EXPECT_EQ(word(90.0f / 95.0f), 15520);
  // The listener moved: only the positional voice is sent again. Turned a
  // quarter about y, the source on the x axis lies straight ahead.
  Quat4f turn;
  Quat4f::setAxisAngle(turn, Vec3f{0, 1, 0}, 1.5707964f);
  device->setListenerOrientation(turn);
  const std::vector<Command> resent = only(frame(), kVoice);
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(voiceFields(resent[0]).voice, 0u);
  const VoiceCommand c = voiceFields(resent[0]);
  EXPECT_NEAR(c.left, c.right, 2);
  EXPECT_GT(c.left, 16000);
}

TEST_F(Ps2VoiceTest, AMovedListenerSetsTheDistanceButNotTheDirection) {
  // The distance is measured from the listener, the direction from the
  // origin (the voice's own position, normalised), as the rule states.
  const GroupHandle g = group();
  VoiceHandle v = 0;
  ASSERT_EQ(device->alloc3DVoice(g, 0.0f, &v), ZY_OK);
  device->setVoiceDistances(v, 10.0f, 100.0f);
  frame();
  auto model = [](Vec3f p, Vec3f listener, float* left, float* right) {
    const float dx = p.x - listener.x, dy = p.y - listener.y, dz = p.z - listener.z;
    const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
    if (d >= 100.0f) {
      *left = *right = 0.0f;
      return;
    }
    const float g = std::min(1.0f, 90.0f / (100.0f - d));
    const float x = p.x / std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z);
    *left = x > 0 ? g * (1 - x) : g;
    *right = x <= 0 ? g * (1 + x) : g;
  };
  const struct {
    Vec3f listener, voice;
  } cases[] = {
      {{20, 0, 0}, {30, 0, 40}},     // a little right of the listener, more of the origin
      {{40, 0, 0}, {30, 0, 40}},     // left of the listener, right of the origin
      {{-25, 0, 40}, {-30, 0, 40}},  // nearer the listener than the minimum: attenuated, half left
      {{-90, 0, 0}, {30, 0, 40}},    // beyond the maximum from the listener: silent
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.listener.x << " " << c.listener.z << " / " << c.voice.x << " " << c.voice.z);
    device->setListenerPosition(c.listener);
    device->setVoicePosition(v, c.voice);
    const std::vector<Command> voices = only(frame(), kVoice);
    ASSERT_EQ(voices.size(), 1u);
    float l, r;
    model(c.voice, c.listener, &l, &r);
    EXPECT_EQ(voiceFields(voices[0]).left, word(l));
    EXPECT_EQ(voiceFields(voices[0]).right, word(r));
  }
}

TEST_F(Ps2VoiceTest, AStereoBufferPlaysOnAPairCountedOnce) {
  const GroupHandle g = group();
  Loaded stereo;
  ASSERT_EQ(load("host0:STEREO.VAG", stereo), ZY_OK);
  const Ps2BufferRecord* left = stereo.record();
  ASSERT_NE(left->right, nullptr);
  VoiceHandle v = 0;
  ASSERT_EQ(device->allocVoice(g, 0.0f, &v), ZY_OK);
  ASSERT_EQ(device->playBuffer(v, stereo.handle(), 1), ZY_OK);
  EXPECT_EQ(device->allocatedCount(), 2);
  const std::vector<Command> all = frame();
  const std::vector<Command> voices = only(all, kVoice), keys = only(all, kKeyOn);
  ASSERT_EQ(voices.size(), 2u);
  EXPECT_EQ(voiceFields(voices[0]).left, 16383);  // voice 0: hard left
  EXPECT_EQ(voiceFields(voices[0]).right, 0);
  EXPECT_EQ(voiceFields(voices[1]).voice, 1u);  // voice 1: hard right
  EXPECT_EQ(voiceFields(voices[1]).left, 0);
  EXPECT_EQ(voiceFields(voices[1]).right, 16383);
  ASSERT_EQ(keys.size(), 2u);
  const uint32_t addresses[2] = {left->spuAddress, left->right->spuAddress};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(keys[size_t(i)].u32at(0), 0u);                   // core
    EXPECT_EQ(keys[size_t(i)].u32at(4), uint32_t(i));          // voice
    EXPECT_EQ(keys[size_t(i)].u32at(8), 1u);                   // looping
    EXPECT_EQ(keys[size_t(i)].u32at(12), addresses[i]);        // start here
    EXPECT_EQ(keys[size_t(i)].u32at(16), addresses[i]);        // the sample's start
    EXPECT_EQ(keys[size_t(i)].u32at(20), left->spuSize);       // its area
  }
  frame();
  frame();
  EXPECT_EQ(device->statistic(0), 1);
  device->stopVoice(v);
  const std::vector<Command> offs = only(frame(), kKeyOff);
  ASSERT_EQ(offs.size(), 2u);
  EXPECT_EQ(offs[0].u32at(4), 0u);
  EXPECT_EQ(offs[1].u32at(4), 1u);
  device->freeVoice(v);
  EXPECT_EQ(device->allocatedCount(), 0);
}

// A voice taken in a group and played from a stereo buffer, each request
// refused in turn, in an empty group and in one already holding three
// voices (its list full: the pair's right voice makes it grow): a voice
// answered is listed by its group, and so is the right voice of its pair
// once played (the group's changes reach them); a refusal answers out of
// memory with no voice taken that its group does not list.
TEST_F(Ps2VoiceTest, VoicesAreListedByTheirGroupOrNotTaken) {
  Loaded stereo;
  ASSERT_EQ(load("host0:STEREO.VAG", stereo), ZY_OK);
  for (const u32 others : {0u, 3u}) {
    SCOPED_TRACE(::testing::Message() << others << " voices in the group before");
    allocsweep::sweep("voices in a group", [&](const allocsweep::Run& run) {
      GroupHandle g = nullptr;
      VoiceHandle before[3] = {0, 0, 0};
      {
        allocsweep::Unrefused unrefused;
        ASSERT_EQ(device->createGroup(0, 0, 0, 0, &g, 0.0f), ZY_OK);
        for (u32 i = 0; i < others; ++i) ASSERT_EQ(device->allocVoice(g, 0.0f, &before[i]), ZY_OK);
      }
      VoiceHandle v = 0;
      const ZyResult taken = device->allocVoice(g, 0.0f, &v);
      const ZyResult played = taken == ZY_OK ? device->playBuffer(v, stereo.handle(), 1) : taken;
      run.recover();
      const Utils::Vector<int>& listed = static_cast<Ps2Device::Group*>(g)->voices;
      const int count = int(others);
      if (taken != ZY_OK) {
        EXPECT_EQ(taken, ZY_E_OUTOFMEMORY);
        EXPECT_EQ(device->allocatedCount(), count);
        EXPECT_EQ(listed.count(), others);
      } else if (played != ZY_OK) {
        EXPECT_EQ(played, ZY_E_OUTOFMEMORY);
        EXPECT_EQ(device->allocatedCount(), count + 1);
        ASSERT_EQ(listed.count(), others + 1);
        EXPECT_EQ(listed[others], v - 1);
      } else {
        EXPECT_EQ(device->allocatedCount(), count + 2);
        ASSERT_EQ(listed.count(), others + 2) << "a voice of the pair not in its group";
        EXPECT_EQ(listed[others], v - 1);
        EXPECT_EQ(listed[others + 1], device->voice(v - 1).partner);
      }
      if (v) device->freeVoice(v);
      for (u32 i = 0; i < others; ++i) device->freeVoice(before[i]);
      EXPECT_EQ(device->allocatedCount(), 0);
      device->releaseGroup(g);
      frame();
    });
  }
}

TEST_F(Ps2VoiceTest, MasterVolumeWordsReachBothCores) {
  const GroupHandle g = group();
  VoiceHandle v = 0;
  ASSERT_EQ(device->allocVoice(g, 0.0f, &v), ZY_OK);
  frame();
  const struct {
    float dB;
    uint16_t word;
  } cases[] = {{-6.0f, 8210}, {0.0f, 16383}, {-120.0f, 0}, {-100.0f, 0}};
  for (const auto& c : cases) {
    manager->setMasterVolume(c.dB);
    const std::vector<Command> all = frame();
    const std::vector<Command> mixers = only(all, kMixer);
    ASSERT_EQ(mixers.size(), 2u) << c.dB;
    for (uint32_t core = 0; core < 2; ++core) {
      EXPECT_EQ(mixers[core].u32at(0), core);
      EXPECT_EQ(mixers[core].u32at(28), 4u);  // master volume only
      EXPECT_EQ(mixers[core].u16at(12), c.word) << c.dB;
      EXPECT_EQ(mixers[core].u16at(14), c.word) << c.dB;
    }
    EXPECT_EQ(sndtest::onIop([] { return voicebox::SpuMasterVolSet; }), c.word);
    // Every allocated voice is sent again with the master volume in its gain.
    const std::vector<Command> voices = only(all, kVoice);
    ASSERT_EQ(voices.size(), 1u);
    EXPECT_EQ(voiceFields(voices[0]).left, c.word);
  }
}

TEST_F(Ps2VoiceTest, ReverbPresetsSwitchBothCoresToTheirMode) {
  const GroupHandle g = group();
  EXPECT_EQ(device->setGroupEffectPreset(g, 0, 0, 0), ZY_E_FAIL);  // no reverb type yet
  ASSERT_EQ(device->setGroupEffectType(g, 3), ZY_OK);
  VoiceHandle v = 0;
  ASSERT_EQ(device->allocVoice(g, 0.0f, &v), ZY_OK);
  EXPECT_EQ(device->setGroupEffectFloat(g, 0, 0, 2.0f), ZY_E_FAIL);
  EXPECT_EQ(device->setGroupEffectPreset(g, 0, 0, 23), ZY_E_FAIL);
  const struct {
    int preset;
    uint32_t mode;
  } presets[] = {{0, 1}, {6, 4}, {8, 3}, {11, 5}, {15, 6}, {17, 7}, {21, 9}, {22, 8}};
  for (const auto& p : presets) {
    ASSERT_EQ(device->setGroupEffectPreset(g, 0, 0, p.preset), ZY_OK);
    const std::vector<Command> all = frame();
    const std::vector<Command> mixers = only(all, kMixer);
    ASSERT_EQ(mixers.size(), 2u);
    for (uint32_t core = 0; core < 2; ++core) {
      const Command& m = mixers[core];
      EXPECT_EQ(m.u32at(0), core);
      EXPECT_EQ(m.u16at(8), 16383);
      EXPECT_EQ(m.u16at(10), 16383);
      EXPECT_EQ(m.u32at(16), p.mode);
      EXPECT_EQ(m.u32at(20), 10u);
      EXPECT_EQ(m.u32at(24), 0u);
      EXPECT_EQ(m.u32at(28), 8u);
      EXPECT_EQ(sndtest::onIop([&] { return spu2::machine().effectAttr(int(core)).mode; }), int(p.mode)) << p.preset;
    }
    const std::vector<Command> voices = only(all, kVoice);
    ASSERT_EQ(voices.size(), 1u);
    EXPECT_EQ(voiceFields(voices[0]).effect, 1u);
  }
  EXPECT_NE(sndtest::onIop([] { return spu2::machine().switchValue(0, spu2::kEffectSendLeft); }) & 1u, 0u);
}

TEST_F(Ps2VoiceTest, AReleasedVoiceSendsItsStopEvenWhenTakenAgain) {
  const GroupHandle g = group();
  Loaded tone;
  ASSERT_EQ(load("host0:T48000.VAG", tone), ZY_OK);
  VoiceHandle v = 0;
  ASSERT_EQ(device->allocVoice(g, 0.0f, &v), ZY_OK);
  ASSERT_EQ(device->playBuffer(v, tone.handle(), 1), ZY_OK);
  frame();
  frame();
  ASSERT_NE(device->voice(0).flags & Ps2Device::VOICE_PLAYING, 0u);
  device->stopVoice(v);
  device->freeVoice(v);
  EXPECT_NE(device->voice(0).flags & Ps2Device::VOICE_RELEASED, 0u);
  VoiceHandle again = 0;
  ASSERT_EQ(device->allocVoice(g, 0.0f, &again), ZY_OK);
  EXPECT_EQ(again, v);
  EXPECT_NE(device->voice(0).flags & Ps2Device::VOICE_RELEASED, 0u);
  const std::vector<Command> all = frame();
  ASSERT_EQ(only(all, kKeyOff).size(), 1u);
  EXPECT_EQ(only(all, kKeyOff)[0].u32at(4), 0u);
  EXPECT_EQ(device->voice(0).flags & Ps2Device::VOICE_RELEASED, 0u);
  EXPECT_EQ(status(0, 0).state, voicebox::VOICE_IDLE);
}

TEST_F(Ps2VoiceTest, AFreedVoiceKeepsItsSampleInSoundMemoryUntilItFallsSilent) {
  const GroupHandle g = group();
  Loaded tone;
  ASSERT_EQ(load("host0:T48000.VAG", tone), ZY_OK);
  const u32 freeWhileLoaded = device->allocator().freePages();
  EXPECT_LT(freeWhileLoaded, 221u);
  VoiceHandle v = 0;
  ASSERT_EQ(device->allocVoice(g, 0.0f, &v), ZY_OK);
  ASSERT_EQ(device->playBuffer(v, tone.handle(), 1), ZY_OK);
  frame();
  frame();
  device->stopVoice(v);
  device->freeVoice(v);
  ASSERT_EQ(tone.sample->releaseBuffer(), ZY_OK);  // the device's own reference goes
  EXPECT_EQ(device->allocator().freePages(), freeWhileLoaded);
  for (int i = 0; i < 30 && device->allocator().freePages() != 221u; ++i) frame();
  EXPECT_EQ(device->allocator().freePages(), 221u);
  EXPECT_EQ(device->voice(0).buffer, nullptr);
}

TEST_F(Ps2VoiceTest, BuffersLargerThanTheDriverTakesAreSplitAtRecords) {
  const GroupHandle g = group();
  VoiceHandle v = 0;
  for (int i = 0; i < 48; ++i) ASSERT_EQ(device->allocVoice(g, 0.0f, &v), ZY_OK);
  EXPECT_EQ(device->currentQueue()->capacity(), 4096u);
  // 600 mixer records of 36 bytes and 48 voice records of 32: 23140 bytes.
  for (int i = 0; i < 300; ++i) manager->setMasterVolume(i % 2 ? -120.0f : 0.0f);
  EXPECT_EQ(device->currentQueue()->capacity(), 32768u);  // doubled three times
  std::vector<Command> first = frame();
  uint32_t length = 0;
  device->sentQueue()->sent(&length);
  EXPECT_LE(length, 16384u);
  EXPECT_GT(length, 16384u - 36u);
  const std::vector<Command> second = frame();
  first.insert(first.end(), second.begin(), second.end());
  ASSERT_EQ(first.size(), 600u + 48u);
  for (size_t i = 0; i < 600; ++i) {
    ASSERT_EQ(first[i].opcode, kMixer) << i;
    EXPECT_EQ(first[i].u32at(0), uint32_t(i % 2)) << i;
    EXPECT_EQ(first[i].u16at(12), (i / 2) % 2 ? 0 : 16383) << i;
  }
  for (size_t i = 600; i < first.size(); ++i) EXPECT_EQ(first[i].opcode, kVoice) << i;
  // Everything arrived: the last master volume and every voice's volume.
  EXPECT_EQ(sndtest::onIop([] { return voicebox::SpuMasterVolSet; }), 0);
  EXPECT_EQ(status(1, 23).targetLeft, 0);
  EXPECT_TRUE(frame().empty());
}

}  // namespace
