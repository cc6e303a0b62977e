// The voice driver over RPC server 300: command streams built record by
// record, the tick stepped by hand on a manual IOP clock, and the SPU2
// model's registers, the key writes and the reply checked after each step.
#include <array>
#include <string>

#include "iop/libsd.h"
#include "iopmodules/voicebox/sound_harness.h"

namespace {

using namespace sndtest;
using voicebox::OP_PLAY_VOICE;
using voicebox::OP_SET_MIXER;
using voicebox::OP_SET_VOICE;
using voicebox::OP_STOP_VOICE;

// Checks the voice driver from the EE side: a command stream goes out through send, the driver
// answers with a status and one address per voice, and the tests then read the SPU2 model and the
// driver's own VoiceStatus under the IOP CPU lock. The clock is manual and advances through tick,
// so values after a given number of ticks are exact. By default send ticks once before its call,
// and that tick counts. Key switches keep their last written value, so tests clear them before the
// step they watch. The fatal cases boot their own IOP because start-up must fail there.
constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kTone = 0x2000;

class VoiceDriver : public ::testing::Test {
 protected:
  // The clock is made manual before the reboot, so the driver does not tick on real time once it
  // is up. The reboot gives each test a driver in its start-up state.
  void SetUp() override {
    iop::host::setManualClock(true);
    sceSifRebootIop("host0:test");
    ASSERT_GE(sceSifLoadModule("host0:/iop/bin/libsd.irx", 0, nullptr), 0);
    ASSERT_GE(sceSifLoadModule("host0:/iop/bin/voicebox.irx", 0, nullptr), 0);
    ASSERT_TRUE(bindServer(cd_, voicebox::kRpcServer));
  }

  // Sends a stream right after a tick and answers the reply.
  Reply send(const std::vector<uint8_t>& stream, bool afterTick = true) {
    if (afterTick) tick();
    Reply r;
    // Filled with 0xAB so that a word the server leaves unwritten cannot pass for status 1 or for
    // kNone.
    std::memset(&r, 0xAB, sizeof r);
    EXPECT_EQ(sceSifCallRpc(&cd_, 0, 0, stream.data(), int(stream.size()), &r, int(sizeof r), nullptr, nullptr), 0);
    return r;
  }
  Reply send(const Stream& s) { return send(s.build()); }

  static uint32_t keySwitch(int core, spu2::Switch s) {
    return onIop([&] { return spu2::machine().switchValue(core, s); });
  }
  // Forgets the last key writes so the next ones show.
  static void clearKeyWrites() {
    // Zero masks name no voice, so voices that are sounding go on; what is cleared is the last
    // written value that keySwitch reads.
    onIop([] {
      for (int c = 0; c < 2; ++c) {
        spu2::machine().setSwitch(c, spu2::kKeyOn, 0);
        spu2::machine().setSwitch(c, spu2::kKeyOff, 0);
      }
    });
  }
  static voicebox::VoiceStatus status(int core, int voice) {
    return onIop([&] { return voicebox::SpuVoiceStatus[core][voice]; });
  }
  static uint16_t voiceReg(int core, int voice, spu2::VoiceParam p) {
    return onIop([&] { return spu2::machine().voiceParam(core, voice, p); });
  }
  static uint32_t voiceAddr(int core, int voice, spu2::VoiceAddr a) {
    return onIop([&] { return spu2::machine().voiceAddr(core, voice, a); });
  }

  SifRpcClientData_t cd_{};
};

TEST_F(VoiceDriver, StartUpStateAndTheBareStream) {
  onIop([] {
    const spu2::Spu2& chip = spu2::machine();
    for (int c = 0; c < 2; ++c) {
      EXPECT_EQ(chip.switchValue(c, spu2::kPitchMod), 0u) << c;  // no voice bends its neighbour
      EXPECT_EQ(chip.coreParam(c, spu2::kInputLeft), 0x7FFF);
      EXPECT_EQ(chip.coreAttr(c, 2), 1) << c;  // effect unit on in mode 0
      EXPECT_EQ(chip.effectAttr(c).mode, 0);
      EXPECT_EQ(chip.switchValue(c, spu2::kEffectSendLeft), 0u);
      for (int v = 0; v < 24; ++v) {
        EXPECT_EQ(chip.voiceParam(c, v, spu2::kPitch), 0x1000);
        EXPECT_EQ(chip.voiceParam(c, v, spu2::kAdsr1), 15);
        // The resting value. A looping play writes 0x1FDF and a one-shot 0x1FCD, and the end of a
        // one-shot brings 0x1FC0 back.
        EXPECT_EQ(chip.voiceParam(c, v, spu2::kAdsr2), 0x1FC0);
        EXPECT_EQ(voicebox::SpuVoiceStatus[c][v].targetLeft, 0x2000);
      }
    }
    // The starts are 0x20000 apart, the same distance as between the two end addresses, 0x1FFFFF
    // and 0x1DFFFF, when both effect units run.
    EXPECT_EQ(chip.coreAddr(0, spu2::kEffectStart), 0x1C7F80u);
    EXPECT_EQ(chip.coreAddr(1, spu2::kEffectStart), 0x1E7F80u);
    // Both cores start in mode 0, so neither pushes the other's area down.
    EXPECT_EQ(chip.coreAddr(0, spu2::kEffectEnd), 0x1FFFFFu);
    EXPECT_EQ(chip.coreAddr(1, spu2::kEffectEnd), 0x1FFFFFu);
    EXPECT_EQ(voicebox::SpuMasterVolSet, 0x3FFF);
  });

  const Reply r = send(Stream());
  EXPECT_EQ(r.status, 1u);
  for (uint32_t a : r.addr) EXPECT_EQ(a, kNone);
  // The master volume ramps toward 0x3FFF in steps of 0xFFF.
  const uint16_t expected[] = {0x1FFE, 0x2FFD, 0x3FFC, 0x3FFF, 0x3FFF};
  // send has already spent one tick, which took the volume from 0 to 0xFFF, so the first value
  // here is 2 * 0xFFF = 0x1FFE. From 0x3FFC a full step would pass the target, and the ramp stops
  // at 0x3FFF.
  for (uint16_t want : expected) {
    tick();
    EXPECT_EQ(onIop([] { return spu2::machine().coreParam(1, spu2::kMasterRight); }), want);
  }
}

// Every voice scenario runs on both cores alike.
class VoiceDriverCore : public VoiceDriver, public ::testing::WithParamInterface<int> {};

// The records say play, then stop, and the driver's books end up idle accordingly. The key-off
// reaches the chip before the key-on, though, so the voice starts all the same, and a later tick
// finds its envelope and marks it sounding.
TEST_P(VoiceDriverCore, PlayThenStopInOneStreamWritesKeyOffBeforeKeyOn) {
  const int core = GetParam();
  writeTone(kTone, 400, 3);
  clearKeyWrites();
  const Reply r = send(Stream().add(OP_PLAY_VOICE, play(core, 3, kTone, false)).add(OP_STOP_VOICE, stop(core, 3)));
  EXPECT_EQ(r.at(core, 3), kNone);  // idle in the driver's books
  EXPECT_EQ(keySwitch(core, spu2::kKeyOff), 1u << 3);
  EXPECT_EQ(keySwitch(core, spu2::kKeyOn), 1u << 3);
  EXPECT_EQ(keySwitch(core ^ 1, spu2::kKeyOn), 0u);
  // Key-on came last, so the voice sounds: the next ticks find its envelope.
  tick(2);
  EXPECT_NE(voiceReg(core, 3, spu2::kEnvelope), 0);
  EXPECT_EQ(status(core, 3).state, voicebox::VOICE_SOUNDING);
  const Reply r2 = send(Stream());
  // The clock has not moved since the reply was made, so its address must equal the register
  // exactly.
  EXPECT_EQ(r2.at(core, 3), voiceAddr(core, 3, spu2::kCurrentAddr));
  EXPECT_NE(r2.at(core, 3), kNone);
}

TEST_P(VoiceDriverCore, LoopingVoiceIsKeyedOnAgainAtItsEnd) {
  const int core = GetParam();
  // Without the repeat flag the chip ends the voice here, so the looping is the driver's work. At
  // 28 samples a block the tone has 112 samples, against about 800 in one tick at 48 kHz.
  writeTone(kTone, 4, spu2::kFlagEnd);  // ends within the first render
  const Reply r = send(Stream().add(OP_PLAY_VOICE, play(core, 9, kTone, true)));
  EXPECT_NE(r.at(core, 9), kNone);
  EXPECT_EQ(voiceReg(core, 9, spu2::kAdsr2), 0x1FDF);
  EXPECT_EQ(voiceAddr(core, 9, spu2::kStartAddr), kTone);
  clearKeyWrites();
  tick();  // the render ends the sample, the tick sees the end flag
  EXPECT_EQ(keySwitch(core, spu2::kKeyOn), 1u << 9);
  EXPECT_EQ(status(core, 9).state, voicebox::VOICE_KEYED_ON);
  EXPECT_EQ(status(core, 9).loopState, voicebox::LOOP_LOOPING);
  EXPECT_EQ(onIop([&] { return spu2::machine().switchValue(core, spu2::kEndFlags); }), 0u);
  clearKeyWrites();
  tick();
  EXPECT_EQ(keySwitch(core, spu2::kKeyOn), 1u << 9);  // and again
}

TEST_P(VoiceDriverCore, OneShotParksItsLoopAndIsKeyedOffAtItsEnd) {
  const int core = GetParam();
  // Ends with repeat, so it keeps sounding from its loop address.
  writeTone(kTone, 60, spu2::kFlagEnd | spu2::kFlagRepeat);
  send(Stream().add(OP_PLAY_VOICE, play(core, 0, kTone, false)));
  EXPECT_EQ(voiceReg(core, 0, spu2::kAdsr2), 0x1FCD);
  EXPECT_EQ(status(core, 0).loopState, voicebox::LOOP_ONESHOT_NEW);
  tick();
  // The tone's 960 bytes run from 0x2000 to 0x23BF, so the parked address lies outside it: after
  // the last block the voice goes on from 0x5000 instead of repeating the tone, until the driver
  // keys it off.
  EXPECT_EQ(voiceAddr(core, 0, spu2::kLoopAddr), 0x5000u);
  EXPECT_EQ(status(core, 0).loopState, voicebox::LOOP_ONESHOT);
  EXPECT_EQ(status(core, 0).state, voicebox::VOICE_SOUNDING);
  clearKeyWrites();
  tick(3);  // 60 blocks last about 2 renders
  EXPECT_EQ(keySwitch(core, spu2::kKeyOff), 1u);
  EXPECT_EQ(voiceReg(core, 0, spu2::kAdsr2), 0x1FC0);
  EXPECT_EQ(status(core, 0).loopState, voicebox::LOOP_NONE);
}

TEST_P(VoiceDriverCore, VolumesAreClampedAndRampedInQuarterSteps) {
  const int core = GetParam();
  writeTone(kTone, 400, 3);
  send(Stream()
           .add(OP_SET_VOICE, setVoice(core, 20, 0x0800, 0x3FFF, 0x1000, voicebox::VOICE_SET_VOLUME |
                                                                              voicebox::VOICE_SET_PITCH))
           .add(OP_PLAY_VOICE, play(core, 20, kTone, true)));
  EXPECT_EQ(voiceReg(core, 20, spu2::kPitch), 0x0800);
  // The requested 0x3FFF is cut to 0x2000. The step is a quarter of the way from the current 0:
  // 0x2000 / 4 = 0x800 on the left and 0x1000 / 4 = 0x400 on the right, so four ticks reach the
  // target and the fifth must not move.
  EXPECT_EQ(status(core, 20).targetLeft, 0x2000);
  EXPECT_EQ(status(core, 20).stepLeft, 0x800);
  EXPECT_EQ(status(core, 20).stepRight, 0x400);
  const uint16_t left[] = {0x800, 0x1000, 0x1800, 0x2000, 0x2000};
  const uint16_t right[] = {0x400, 0x800, 0xC00, 0x1000, 0x1000};
  for (int i = 0; i < 5; ++i) {
    tick();
    EXPECT_EQ(voiceReg(core, 20, spu2::kVolLeft), left[i]) << i;
    EXPECT_EQ(voiceReg(core, 20, spu2::kVolRight), right[i]) << i;
  }
  // A change under 4 units gives a step of 0: the value stays put and is
  // written again at every tick.
  send(Stream().add(OP_SET_VOICE, setVoice(core, 20, 0, 0x1FFD, 0x1000, voicebox::VOICE_SET_VOLUME)));
  EXPECT_EQ(voiceReg(core, 20, spu2::kPitch), 0x0800);  // pitch flag clear
  for (int i = 0; i < 3; ++i) {
    // The target is 3 below the current 0x2000, and -3 / 4 is 0 in integer division. The stray
    // 0x1234 makes the rewrite visible: an untouched register would otherwise look the same as one
    // written again.
    onIop([&] { spu2::machine().setVoiceParam(core, 20, spu2::kVolLeft, 0x1234); });
    tick();
    EXPECT_EQ(voiceReg(core, 20, spu2::kVolLeft), 0x2000) << i;
    EXPECT_EQ(status(core, 20).curLeft, 0x2000);
  }
  // An idle voice's volume does not move.
  EXPECT_EQ(voiceReg(core, 21, spu2::kVolLeft), 0);
}

// The effect word needs no flag: with flags 0, the values 1 and 7 both switch the send on and 0
// switches it off. Voice 4 goes on and off within one stream, which leaves bit 23 alone.
TEST_P(VoiceDriverCore, EffectSendFollowsTheSetVoiceWord) {
  const int core = GetParam();
  send(Stream()
           .add(OP_SET_VOICE, setVoice(core, 4, 0, 0, 0, 0, 1))
           .add(OP_SET_VOICE, setVoice(core, 23, 0, 0, 0, 0, 7))
           .add(OP_SET_VOICE, setVoice(core, 4, 0, 0, 0, 0, 0)));
  EXPECT_EQ(keySwitch(core, spu2::kEffectSendLeft), 1u << 23);
  EXPECT_EQ(keySwitch(core, spu2::kEffectSendRight), 1u << 23);
  EXPECT_EQ(keySwitch(core ^ 1, spu2::kEffectSendLeft), 0u);
}

INSTANTIATE_TEST_SUITE_P(BothCores, VoiceDriverCore, ::testing::Values(0, 1));

// The steps build on each other, so their order matters. A core's area ends at 0x1FFFFF unless the
// other core has a mode other than 0 and its own area ends there; then it goes 0x20000 lower, to
// 0x1DFFFF. A change on one core does not move the other: core 1 keeps the top in the last step
// because core 0 went below it in the step before.
TEST_F(VoiceDriver, EffectsOnBothCoresShareTheTopOfSoundMemory) {
  struct Step {
    uint32_t core, flags, mode;
    uint32_t wantEnd;
    int wantOn;
  } steps[] = {
      {0, 0x02, 2, 0x1FFFFF, 1},  // the other core is in mode 0: the top area
      {1, 0x08, 3, 0x1DFFFF, 1},  // below the first
      {1, 0x00, 0, 0x1DFFFF, 0},  // off
      {0, 0x00, 0, 0x1FFFFF, 0},  // both off
      {1, 0x02, 7, 0x1FFFFF, 1},  // core 0's area ends at the top but its mode is 0
      {0, 0x20, 5, 0x1DFFFF, 1},  // below core 1
      {1, 0x10, 9, 0x1FFFFF, 1},  // a new mode on core 1: core 0 now sits below
  };
  for (const Step& s : steps) {
    send(Stream().add(OP_SET_MIXER, mixer(s.core, s.flags, s.mode, 0x1111, 0x2222)));
    onIop([&] {
      const spu2::Spu2& chip = spu2::machine();
      EXPECT_EQ(chip.coreAddr(int(s.core), spu2::kEffectEnd), s.wantEnd) << s.core << " " << s.mode;
      EXPECT_EQ(chip.coreAttr(int(s.core), 2), s.wantOn);
      EXPECT_EQ(chip.effectAttr(int(s.core)).mode, int(s.mode));
      // With the unit off the return volumes read 0, although the record still carries 0x1111 and
      // 0x2222.
      EXPECT_EQ(chip.coreParam(int(s.core), spu2::kEffectLeft), s.wantOn ? 0x1111 : 0);
      EXPECT_EQ(chip.coreParam(int(s.core), spu2::kEffectRight), s.wantOn ? 0x2222 : 0);
    });
  }
  // Master volume and input volumes by their flags.
  voicebox::SetMixerParam m = mixer(1, voicebox::MIXER_SET_MASTER | voicebox::MIXER_SET_INPUT | 0x10, 9);
  m.masterVol = 0x1000;
  m.inputLeft = 0x0123;
  m.inputRight = 0x0456;
  send(Stream().add(OP_SET_MIXER, m));
  onIop([] {
    EXPECT_EQ(voicebox::SpuMasterVolSet, 0x1000);
    EXPECT_EQ(spu2::machine().coreParam(1, spu2::kInputLeft), 0x0123);
    EXPECT_EQ(spu2::machine().coreParam(1, spu2::kInputRight), 0x0456);
  });
}

TEST_F(VoiceDriver, BadEffectSkipsOnlyTheEffectChangeOfItsMixerRecord) {
  send(Stream().add(OP_SET_MIXER, mixer(0, 0x02, 3, 0x1111, 0x2222)));
  // Each case breaks one limit. Mode 9 is accepted in the test above and 10 is not; the delay and
  // feedback cases use mode 4, so the mode is not what gets them skipped.
  struct Case {
    const char* name;
    uint32_t mode, delay, feedback;
  } cases[] = {{"mode 10", 10, 0, 0}, {"delay 128", 4, 128, 0}, {"feedback 200", 4, 0, 200}};
  // Changes per case, to 0x0100, 0x0200 and 0x0300, so a volume left by the case before cannot
  // pass for one just set.
  uint16_t volume = 0x0100;
  for (const Case& c : cases) {
    voicebox::SetMixerParam m =
        mixer(0, voicebox::MIXER_SET_MASTER | voicebox::MIXER_SET_INPUT | 0x02, c.mode, 0x0333, 0x0444);
    m.effectDelay = c.delay;
    m.effectFeedback = c.feedback;
    m.masterVol = volume;
    m.inputLeft = uint16_t(volume + 1);
    m.inputRight = uint16_t(volume + 2);
    testing::internal::CaptureStdout();
    send(Stream().add(OP_SET_MIXER, m));
    std::fflush(stdout);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("effect change skipped"), std::string::npos) << c.name << ": " << out;
    onIop([&] {
      const spu2::Spu2& chip = spu2::machine();
      EXPECT_EQ(voicebox::SpuMasterVolSet, volume) << c.name;
      EXPECT_EQ(chip.coreParam(0, spu2::kInputLeft), volume + 1) << c.name;
      EXPECT_EQ(chip.coreParam(0, spu2::kInputRight), volume + 2) << c.name;
      // The effect unit keeps its mode, area and return volumes.
      EXPECT_EQ(chip.coreAttr(0, 2), 1) << c.name;
      EXPECT_EQ(chip.effectAttr(0).mode, 3) << c.name;
      EXPECT_EQ(chip.coreAddr(0, spu2::kEffectEnd), 0x1FFFFFu) << c.name;
      EXPECT_EQ(chip.coreParam(0, spu2::kEffectLeft), 0x1111) << c.name;
      EXPECT_EQ(chip.coreParam(0, spu2::kEffectRight), 0x2222) << c.name;
    });
    volume = uint16_t(volume + 0x0100);
  }
}

TEST_F(VoiceDriver, MalformedStreamsStopOrSkipAndTheServerAnswersOn) {
  writeTone(kTone, 400, 3);
  constexpr uint32_t kShort = 0x3000;
  writeTone(kShort, 2, spu2::kFlagEnd);
  // A long stream leaves a play of voice 7 in the receive buffer; its sample
  // ends at once, so the voice is idle again after a few ticks.
  Stream longOne;
  // With the total word, three NOP records of 4 + 16 bytes push the play of voice 7 to byte 64 of
  // the buffer, far past the 16 bytes that the short stream below sends.
  for (int i = 0; i < 3; ++i) longOne.add(voicebox::OP_NOP, std::array<uint8_t, 16>{});
  longOne.add(OP_PLAY_VOICE, play(0, 7, kShort, false));
  const std::vector<uint8_t> stale = longOne.build();
  EXPECT_NE(send(stale).at(0, 7), kNone);
  tick(3);
  ASSERT_EQ(status(0, 7).state, voicebox::VOICE_IDLE);
  clearKeyWrites();

  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
  };
  // Claims the 96 bytes of the long stream but sends 16. A reader that went by the total would run
  // on into the old records and start voice 7 again.
  std::vector<uint8_t> claimsMore = Stream().build(uint32_t(stale.size()));  // 16 bytes sent
  std::vector<uint8_t> huge = Stream().build(0xFFFFFFFFu);
  std::vector<uint8_t> cut = Stream().add(OP_PLAY_VOICE, play(0, 1, kTone, false)).build();
  cut.resize(4 + 4 + 16);  // the play record lacks its last 8 bytes
  // Sets the total word, low byte first, to 0x40 = 64, while 24 bytes are sent and a whole play
  // needs 4 + 4 + 24 = 32.
  std::memcpy(cut.data(), "\x40\x00\x00\x00", 4);
  const Case cases[] = {
      {"total past the received bytes", claimsMore},
      {"total past the buffer", huge},
      {"record cut by the end", cut},
      {"core 2", Stream().add(OP_PLAY_VOICE, play(2, 1, kTone, false)).build()},
      {"voice 24", Stream().add(OP_PLAY_VOICE, play(0, 24, kTone, false)).add(OP_STOP_VOICE, stop(1, 99)).build()},
      {"set voice on core 5", Stream().add(OP_SET_VOICE, setVoice(5, 1, 0x100, 0, 0, 7)).build()},
      {"mixer on core 3", Stream().add(OP_SET_MIXER, mixer(3, 0x3F, 1)).build()},
      {"effect mode 12", Stream().add(OP_SET_MIXER, mixer(0, 0x02, 12)).build()},
      {"opcode 9", Stream().word(9).add(OP_PLAY_VOICE, play(0, 2, kTone, false)).build()},
      {"start far past sound memory", Stream().add(OP_PLAY_VOICE, play(0, 1, 0x00FFFFFF, false)).build()},
      {"start just past sound memory", Stream().add(OP_PLAY_VOICE, play(1, 4, spu2::kMemoryBytes, false)).build()},
      {"refused opcodes", Stream().add(voicebox::OP_LOAD, std::array<uint8_t, 292>{})
                              .add(voicebox::OP_FREE, std::array<uint8_t, 8>{}).build()},
  };
  // One outcome is expected throughout: a normal status, no voice with an address, no key-on, and
  // core 0 still in effect mode 0. The cases share one running driver, so a voice started by one
  // could also show in the next.
  for (const Case& c : cases) {
    const Reply r = send(c.bytes);
    EXPECT_EQ(r.status, 1u) << c.name;
    for (uint32_t a : r.addr) EXPECT_EQ(a, kNone) << c.name;
    EXPECT_EQ(keySwitch(0, spu2::kKeyOn), 0u) << c.name;
    EXPECT_EQ(keySwitch(1, spu2::kKeyOn), 0u) << c.name;
    EXPECT_EQ(onIop([] { return spu2::machine().effectAttr(0).mode; }), 0) << c.name;
  }
  // A skipped record does not stop the ones after it.
  const Reply r = send(Stream().add(OP_PLAY_VOICE, play(1, 30, kTone, false)).add(OP_PLAY_VOICE, play(1, 2, kTone, false)));
  EXPECT_NE(r.at(1, 2), kNone);
  EXPECT_EQ(keySwitch(1, spu2::kKeyOn), 1u << 2);
  // Nor does one that starts past sound memory.
  const Reply r2 = send(Stream()
                            .add(OP_PLAY_VOICE, play(0, 5, spu2::kMemoryBytes, true))
                            .add(OP_PLAY_VOICE, play(0, 6, spu2::kMemoryBytes - 16, false)));
  EXPECT_EQ(r2.at(0, 5), kNone);
  EXPECT_NE(r2.at(0, 6), kNone);
  // The bound is exact: a start equal to kMemoryBytes is skipped, while the last 16-byte block
  // below it is accepted.
  EXPECT_EQ(voiceAddr(0, 6, spu2::kStartAddr), spu2::kMemoryBytes - 16);
}

TEST(VoiceDriverFatal, FailedSoundLibraryGivesStatusOnlyReplies) {
  iop::host::setManualClock(true);
  // Set before the reboot and still in force when the module loads. It has to be taken back at the
  // end, or later tests in this process would start with a failing library.
  iop::host::sdFailInit(true);
  sceSifRebootIop("host0:test");
  ASSERT_GE(sceSifLoadModule("host0:/iop/bin/voicebox.irx", 0, nullptr), 0);
  SifRpcClientData_t cd{};
  ASSERT_TRUE(bindServer(cd, voicebox::kRpcServer));
  testing::internal::CaptureStdout();
  // Two calls, because the fatal state has to last: the second is answered with status 10 like the
  // first, not with the usual 1.
  for (int i = 0; i < 2; ++i) {
    const std::vector<uint8_t> s = Stream().add(OP_PLAY_VOICE, play(0, 1, kTone, false)).build();
    Reply r;
    ASSERT_EQ(sceSifCallRpc(&cd, 0, 0, s.data(), int(s.size()), &r, int(sizeof r), nullptr, nullptr), 0);
    EXPECT_EQ(r.status, 10u);
  }
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("### voicebox rpc handler, last error was fatal."), std::string::npos) << out;
  iop::host::sdFailInit(false);
}

// Runs on the IOP and takes timers until the allocator has none left to give. The ids are dropped,
// so nothing here returns them.
int takeAllTimers(void*) {
  while (iop::AllocHardTimer(iop::TC_SYSCLOCK, 32, 1) > 0) {
  }
  return 0;
}

TEST(VoiceDriverFatal, NoTimerAnswersFatallyInsteadOfWaiting) {
  iop::host::setManualClock(true);
  sceSifRebootIop("host0:test");
  // Done between the reboot and the load, so that the driver finds no timer left when it asks for
  // its own.
  ASSERT_EQ(iop::host::runOnIop(takeAllTimers, nullptr), 0);
  testing::internal::CaptureStdout();
  ASSERT_GE(sceSifLoadModule("host0:/iop/bin/voicebox.irx", 0, nullptr), 0);
  SifRpcClientData_t cd{};
  ASSERT_TRUE(bindServer(cd, voicebox::kRpcServer));
  const std::vector<uint8_t> s = Stream().build();
  Reply r;
  ASSERT_EQ(sceSifCallRpc(&cd, 0, 0, s.data(), int(s.size()), &r, int(sizeof r), nullptr, nullptr), 0);
  std::fflush(stdout);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(r.status, uint32_t(voicebox::STATUS_NO_TIMER));
  EXPECT_NE(out.find("Can NOT allocate hard timer ...\n"), std::string::npos) << out;
}

}  // namespace
