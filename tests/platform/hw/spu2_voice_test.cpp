// The SPU2 model's voices: playback at the sample's own rate, loop and end
// flags, resampling, the envelope's release, the echo and checked transfers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "hw/spu2.h"
#include "support/tools.h"

namespace {

constexpr uint32_t kSample = 0x10000;  // where the fixtures' blocks go
constexpr uint16_t kAdsr1Fast = 0x000F;  // attack in one sample, sustain at full level
constexpr uint16_t kAdsr2Hold = 0x1FC0;  // sustain held, fastest release

struct Block {
  uint8_t bytes[16];
};

// A filter-0 block of random nibbles at shift 4 (samples in steps of 256).
Block randomBlock(std::mt19937& rng, uint8_t flags) {
  Block b;
  b.bytes[0] = 0x04;
  b.bytes[1] = flags;
  for (int i = 2; i < 16; ++i) b.bytes[i] = uint8_t(rng());
  return b;
}

class Spu2Voice : public ::testing::Test {
 protected:
  void SetUp() override {
    spu.setCoreParam(0, spu2::kMasterLeft, 0x3FFF);
    spu.setCoreParam(0, spu2::kMasterRight, 0x3FFF);
  }

  void place(const std::vector<Block>& blocks, uint32_t addr = kSample) {
    spu.writeMemory(addr, blocks.data(), uint32_t(blocks.size() * 16));
  }

  // Voice v of core 0 over the sample at addr.
  void keyOn(int v, uint16_t pitch = 0x1000, uint32_t addr = kSample) {
    spu.setVoiceParam(0, v, spu2::kVolLeft, 0x3FFF);
    spu.setVoiceParam(0, v, spu2::kVolRight, 0x3FFF);
    spu.setVoiceParam(0, v, spu2::kPitch, pitch);
    spu.setVoiceParam(0, v, spu2::kAdsr1, kAdsr1Fast);
    spu.setVoiceParam(0, v, spu2::kAdsr2, kAdsr2Hold);
    spu.setVoiceAddr(0, v, spu2::kStartAddr, addr);
    spu.setSwitch(0, spu2::kKeyOn, 1u << v);
  }

  std::vector<int16_t> renderLeft(int frames) {
    std::vector<int16_t> st(size_t(frames) * 2);
    spu.render(st.data(), frames);
    std::vector<int16_t> left(static_cast<size_t>(frames));
    for (int i = 0; i < frames; ++i) left[size_t(i)] = st[size_t(2 * i)];
    return left;
  }

  static std::vector<int16_t> decode(const std::vector<Block>& blocks) {
    std::vector<int16_t> out(blocks.size() * 28);
    spu2::AdpcmHistory h;
    for (size_t b = 0; b < blocks.size(); ++b) spu2::decodeBlock(blocks[b].bytes, h, out.data() + b * 28);
    return out;
  }

  spu2::Spu2 spu;
};

// At pitch 0x1000 the voice puts out the decoded samples one per output
// sample, one sample late (the interpolation starts from silence), at unity
// gain give or take the rounding of envelope, voice and master volume; then
// it falls silent, raises its end flag and sits at its loop address.
TEST_F(Spu2Voice, OneShotPlaysSampleForSample) {
  std::mt19937 rng(7);
  std::vector<Block> blocks;
  for (int i = 0; i < 8; ++i) blocks.push_back(randomBlock(rng, i == 7 ? spu2::kFlagEnd : 0));
  place(blocks);
  spu.setVoiceAddr(0, 3, spu2::kLoopAddr, 0x5000);
  keyOn(3);
  const std::vector<int16_t> want = decode(blocks);
  const std::vector<int16_t> got = renderLeft(int(want.size()) + 200);
  EXPECT_EQ(got[0], 0);
  for (size_t k = 1; k <= want.size(); ++k) ASSERT_NEAR(got[k], want[k - 1], 3) << "output sample " << k;
  for (size_t k = want.size() + 1; k < got.size(); ++k) ASSERT_EQ(got[k], 0) << "output sample " << k;
  EXPECT_EQ(spu.switchValue(0, spu2::kEndFlags), 1u << 3);
  EXPECT_EQ(spu.voiceAddr(0, 3, spu2::kCurrentAddr), 0x5000u);
  EXPECT_EQ(spu.voiceParam(0, 3, spu2::kEnvelope), 0);
}

// The flag byte decides what happens at a block's end: a loop start records
// the loop address, an end with repeat jumps there and plays on, an end
// without repeat stops the voice. Each case plays 4 filter-0 blocks; the
// loop block's samples must recur with the period of the loop.
struct LoopCase {
  const char* name;
  uint8_t flags[4];
  int loopBlock;       // first block of the loop, -1 when the voice stops
  bool endAfterPass;   // end flag raised after the first pass
};

class Spu2Loop : public Spu2Voice, public ::testing::WithParamInterface<LoopCase> {};

TEST_P(Spu2Loop, FollowsTheFlags) {
  const LoopCase& c = GetParam();
  std::mt19937 rng(11);
  std::vector<Block> blocks;
  for (int i = 0; i < 4; ++i) {
    Block b = randomBlock(rng, c.flags[i]);
    b.bytes[0] = 0x04;  // filter 0: a block decodes the same wherever it is entered from
    blocks.push_back(b);
  }
  place(blocks);
  keyOn(0);
  const std::vector<int16_t> src = decode(blocks);
  const int frames = 4 * 28 * 3;
  const std::vector<int16_t> got = renderLeft(frames);
  EXPECT_EQ(spu.switchValue(0, spu2::kEndFlags) != 0, c.endAfterPass);
  if (c.loopBlock < 0) {
    for (int k = 4 * 28 + 2; k < frames; ++k) ASSERT_EQ(got[size_t(k)], 0) << k;
    EXPECT_EQ(spu.voiceParam(0, 0, spu2::kEnvelope), 0);
    return;
  }
  EXPECT_EQ(spu.voiceAddr(0, 0, spu2::kLoopAddr), kSample + 16u * uint32_t(c.loopBlock));
  EXPECT_NE(spu.voiceParam(0, 0, spu2::kEnvelope), 0);
  // Output k + 1 plays source position k; after the first pass the position
  // cycles through the loop blocks.
  const int loopStart = c.loopBlock * 28, loopLen = (4 - c.loopBlock) * 28;
  for (int k = 0; k + 1 < frames; ++k) {
    const int pos = k < 4 * 28 ? k : loopStart + (k - 4 * 28) % loopLen;
    ASSERT_NEAR(got[size_t(k + 1)], src[size_t(pos)], 3) << "output " << k + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Flags, Spu2Loop,
    ::testing::Values(LoopCase{"EndStops", {0, 0, 0, 1}, -1, true},
                      LoopCase{"LoopWholeSample", {6, 0, 0, 3}, 0, true},
                      LoopCase{"LoopFromThirdBlock", {0, 0, 4, 3}, 2, true},
                      LoopCase{"LoopStartWithoutRepeatStops", {4, 0, 0, 1}, -1, true}),
    [](const ::testing::TestParamInfo<LoopCase>& i) { return std::string(i.param.name); });

// A one-shot keyed on again by the end flag (the driver's looping) starts over
// from its start address with the end flag cleared.
TEST_F(Spu2Voice, KeyOnClearsTheEndFlagAndRestarts) {
  std::mt19937 rng(5);
  std::vector<Block> blocks{randomBlock(rng, 0), randomBlock(rng, spu2::kFlagEnd)};
  place(blocks);
  keyOn(5);
  renderLeft(100);
  ASSERT_EQ(spu.switchValue(0, spu2::kEndFlags), 1u << 5);
  spu.setSwitch(0, spu2::kKeyOn, 1u << 5);
  EXPECT_EQ(spu.switchValue(0, spu2::kEndFlags), 0u);
  EXPECT_EQ(spu.voiceAddr(0, 5, spu2::kCurrentAddr), kSample);
  const std::vector<int16_t> got = renderLeft(57);
  const std::vector<int16_t> want = decode(blocks);
  for (int k = 1; k < 57; ++k) ASSERT_NEAR(got[size_t(k)], want[size_t(k - 1)], 3);
}

// Key-off releases: the level falls while the voice still sounds and reaches
// zero within the release time of the rate, after which the voice is silent.
TEST_F(Spu2Voice, KeyOffReleasesToZero) {
  std::vector<Block> blocks(64);
  for (Block& b : blocks) {
    b.bytes[0] = 0x00;  // filter 0, shift 0: every nibble 0x3 is 12288
    b.bytes[1] = 0;
    std::memset(b.bytes + 2, 0x33, 14);
  }
  blocks.back().bytes[1] = spu2::kFlagEnd | spu2::kFlagRepeat;
  blocks.front().bytes[1] = spu2::kFlagLoopStart;
  place(blocks);
  keyOn(9);
  spu.setVoiceParam(0, 9, spu2::kAdsr2, 0x1FC0 | 0x0D);  // release rate 13
  renderLeft(100);
  EXPECT_EQ(spu.voiceParam(0, 9, spu2::kEnvelope), 0x7FFF);
  spu.setSwitch(0, spu2::kKeyOff, 1u << 9);
  const std::vector<int16_t> rel = renderLeft(40);
  const uint16_t mid = spu.voiceParam(0, 9, spu2::kEnvelope);
  EXPECT_GT(mid, 0);
  EXPECT_LT(mid, 0x7FFF);
  EXPECT_LT(rel[39], rel[0]);
  const std::vector<int16_t> rest = renderLeft(2000);
  EXPECT_EQ(spu.voiceParam(0, 9, spu2::kEnvelope), 0);
  EXPECT_EQ(rest.back(), 0);
  // A slower release takes longer: rate 31 is still sounding at that point.
  keyOn(9);
  spu.setVoiceParam(0, 9, spu2::kAdsr2, 0x1FC0 | 0x1F);
  renderLeft(100);
  spu.setSwitch(0, spu2::kKeyOff, 1u << 9);
  renderLeft(2040);
  EXPECT_GT(spu.voiceParam(0, 9, spu2::kEnvelope), 0);
}

// At any pitch, output k interpolates linearly between source samples i - 1
// and i, where i + f = k * pitch / 4096 (one sample late, from silence).
TEST_F(Spu2Voice, PitchInterpolatesLinearly) {
  std::mt19937 rng(21);
  std::vector<Block> blocks;
  for (int i = 0; i < 40; ++i) blocks.push_back(randomBlock(rng, 0));
  place(blocks);
  const std::vector<int16_t> src = decode(blocks);
  for (uint16_t pitch : {0x0400, 0x0800, 0x0C35, 0x1000, 0x1800, 0x2000, 0x2A3D, 0x3000, 0x3FFF}) {
    keyOn(1, pitch);
    const int frames = 250;
    const std::vector<int16_t> got = renderLeft(frames);
    for (int k = 0; k < frames; ++k) {
      const uint64_t pos = uint64_t(k) * pitch;
      const size_t i = size_t(pos >> 12);
      const int32_t f = int32_t(pos & 0xFFF);
      const int32_t a = i == 0 ? 0 : src[i - 1], b = src[i];
      ASSERT_NEAR(got[size_t(k)], a + (((b - a) * f) >> 12), 3) << "pitch 0x" << std::hex << pitch << std::dec
                                                                  << " output " << k;
    }
  }
}

std::string vagenc() { return builtTool("vagenc"); }

TEST_F(Spu2Voice, ResampledSineKeepsFrequencyAndLength) {
  ASSERT_EQ(std::system("command -v sox >/dev/null 2>&1"), 0) << "sox is missing: run scripts/setup.sh";
  const std::string dir = std::string(ZY_TEST_WORK_DIR) + "/spu2_voice";
  const std::string wav = dir + "/sine22k.wav", vag = dir + "/sine22k.vag";
  ASSERT_EQ(std::system(("mkdir -p '" + dir + "' && sox -n -r 22050 -c 1 -b 16 '" + wav +
                         "' synth 0.5 sine 1000 vol 0.5 && '" + vagenc() + "' '" + wav + "' '" + vag + "'")
                            .c_str()),
            0);
  std::FILE* f = std::fopen(vag.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::vector<Block> blocks(1024);
  ASSERT_EQ(std::fread(blocks.data(), 1, 48, f), 48u);
  blocks.resize(std::fread(blocks.data(), 16, blocks.size(), f));
  std::fclose(f);
  ASSERT_GT(blocks.size(), 300u);
  place(blocks);
  keyOn(0, uint16_t(std::lround(22050.0 / 48000.0 * 4096.0)));
  const std::vector<int16_t> out = renderLeft(48000);
  // Length: the last sounding output sample.
  size_t last = out.size();
  while (last > 0 && out[last - 1] == 0) --last;
  const double seconds = double(last) / 48000.0;
  const double samples = double(blocks.size() - 1) * 28;  // the end marker is not played
  EXPECT_NEAR(seconds, samples / 22050.0, 0.002);
  // Frequency: rising zero crossings over the steady middle.
  int crossings = 0;
  size_t first = 0, lastCross = 0;
  for (size_t i = 2400; i + 1 < 21600; ++i) {
    if (out[i] < 0 && out[i + 1] >= 0) {
      if (crossings == 0) first = i;
      lastCross = i;
      ++crossings;
    }
  }
  ASSERT_GT(crossings, 10);
  const double hz = 48000.0 * (crossings - 1) / double(lastCross - first);
  EXPECT_NEAR(hz, 1000.0, 2.0);
}

// The echo: a click sent to the effect comes back after the delay, at the
// effect return volume, and its echoes fade by the feedback.
TEST_F(Spu2Voice, EchoRepeatsASentClick) {
  std::vector<Block> blocks(2);
  std::memset(blocks.data(), 0, sizeof(Block) * 2);
  blocks[0].bytes[2] = 0x07;  // one sample of 7 << 12
  blocks[1].bytes[1] = spu2::kFlagEnd;
  place(blocks);
  spu.setCoreAddr(0, spu2::kEffectEnd, 0x1FFFFF);
  spu2::EffectAttr fx;
  fx.mode = 1;
  fx.delay = 63;  // half the area: 0x2000 / 4 / 2 frames
  fx.feedback = 64;
  spu.setEffectAttr(0, fx);
  spu.clearEffectArea(0, 1);
  spu.setCoreAttr(0, 2, 1);
  spu.setCoreParam(0, spu2::kEffectLeft, 0x3FFF);
  spu.setSwitch(0, spu2::kEffectSendLeft, 1);
  keyOn(0);
  const std::vector<int16_t> out = renderLeft(4000);
  const int delay = 0x2000 / 4 * 64 / 128;
  EXPECT_NEAR(out[1], 28672, 8);
  EXPECT_NEAR(out[1 + delay], 28672, 16);
  EXPECT_NEAR(out[1 + 2 * delay], 14336, 16);
  EXPECT_EQ(out[delay / 2], 0);
  // The echo lives in sound memory, inside the work area.
  const uint32_t first = spu.effectAreaFirst(0);
  EXPECT_EQ(first, 0x200000u - 0x2000u);
}

using Spu2Death = Spu2Voice;

TEST_F(Spu2Death, TransfersStayInMemoryAndOutOfActiveEffectAreas) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  uint8_t buf[64] = {};
  EXPECT_DEATH(spu.writeMemory(spu2::kMemoryBytes - 32, buf, 64), "outside sound memory");
  EXPECT_DEATH(spu.writeMemory(0xFFFFFFF0u, buf, 64), "outside sound memory");
  spu.setCoreAddr(1, spu2::kEffectEnd, 0x1FFFFF);
  spu2::EffectAttr fx;
  fx.mode = 9;
  spu.setEffectAttr(1, fx);
  const uint32_t first = 0x200000u - spu2::effectAreaSize(9);
  spu.writeMemory(first, buf, 64);  // the effect is off: the area is plain memory
  spu.setCoreAttr(1, 2, 1);
  EXPECT_DEATH(spu.writeMemory(first - 32, buf, 64), "effect work area");
  spu.writeMemory(first - 64, buf, 64);
  EXPECT_DEATH(spu.setVoiceAddr(0, 0, spu2::kStartAddr, spu2::kMemoryBytes), "past sound memory");
}

}  // namespace
