// The SPU2 model's ADPCM decoder and the vagenc tool, against ffmpeg's VAG
// demuxer and PSX ADPCM decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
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

std::string workDir() {
  const std::string dir = std::string(ZY_TEST_WORK_DIR) + "/spu2_adpcm";
  std::system(("mkdir -p '" + dir + "'").c_str());
  return dir;
}

std::string vagenc() { return builtTool("vagenc"); }

void requireTool(const char* tool) {
  const std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << tool << " is missing: run scripts/setup.sh";
}

void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::vector<uint8_t> out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

std::vector<int16_t> toSamples(const std::vector<uint8_t>& raw) {
  std::vector<int16_t> s(raw.size() / 2);
  for (size_t i = 0; i < s.size(); ++i) s[i] = int16_t(raw[2 * i] | (raw[2 * i + 1] << 8));
  return s;
}

void be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

std::vector<uint8_t> monoVag(const std::vector<uint8_t>& blocks, uint32_t rate) {
  std::vector<uint8_t> f(48 + blocks.size(), 0);
  std::memcpy(f.data(), "VAGp", 4);
  be32(f.data() + 4, 0x20);
  be32(f.data() + 12, uint32_t(blocks.size()));
  be32(f.data() + 16, rate);
  if (!blocks.empty()) std::memcpy(f.data() + 48, blocks.data(), blocks.size());
  return f;
}

// Decodes a mono VAG file through ffmpeg into 16-bit samples.
std::vector<int16_t> ffmpegDecode(const std::string& vag) {
  std::vector<int16_t> samples = ffmpegDecodeVag(vag);
  EXPECT_FALSE(samples.empty()) << "ffmpeg could not decode " << vag;
  return samples;
}

std::vector<int16_t> modelDecode(const std::vector<uint8_t>& blocks) {
  std::vector<int16_t> out(blocks.size() / spu2::kBlockBytes * spu2::kBlockSamples);
  spu2::AdpcmHistory h;
  for (size_t b = 0; b * spu2::kBlockBytes < blocks.size(); ++b)
    spu2::decodeBlock(blocks.data() + b * spu2::kBlockBytes, h, out.data() + b * spu2::kBlockSamples);
  return out;
}

double snrDb(const std::vector<int16_t>& ref, const std::vector<int16_t>& got, size_t n) {
  double sig = 0, noise = 0;
  for (size_t i = 0; i < n; ++i) {
    sig += double(ref[i]) * ref[i];
    const double d = double(ref[i]) - got[i];
    noise += d * d;
  }
  return 10.0 * std::log10(sig / (noise > 0 ? noise : 1e-9));
}

constexpr int32_t kF0[5] = {0, 60, 115, 98, 122};
constexpr int32_t kF1[5] = {0, 0, -52, -55, -60};

// Random blocks over every filter and shift 0-12 whose samples stay inside
// 16 bits, with each flag value a sample carries. A flag byte of 7 is left
// out: ffmpeg puts out silence for such a block (its end-of-data marker),
// while the model decodes it like any other and acts on its flags.
std::vector<uint8_t> gentleBlocks() {
  std::mt19937 rng(1234);
  std::vector<uint8_t> blocks;
  const uint8_t flags[] = {0, 2, 4, 6, 1, 3, 5};
  int32_t s1 = 0, s2 = 0;
  int n = 0;
  for (int filter = 0; filter <= 4; ++filter) {
    for (int shift = 0; shift <= 12; ++shift) {
      for (int rep = 0; rep < 2; ++rep) {
        uint8_t b[16] = {};
        b[0] = uint8_t((filter << 4) | shift);
        b[1] = flags[n++ % 7];
        for (int i = 0; i < 28; ++i) {
          // The nibble that lands nearest a random target keeps the wave
          // moving without leaving 16 bits.
          const int32_t target = int32_t(rng() % 24001) - 12000;
          const int32_t pred = (s1 * kF0[filter] + s2 * kF1[filter]) / 64;
          int nibble = 0;
          int32_t v = 0;
          for (int q = -8; q <= 7; ++q) {
            const int32_t c = (q * 4096 >> shift) + pred;
            if (q == -8 || std::abs(c - target) < std::abs(v - target)) {
              nibble = q;
              v = c;
            }
          }
          EXPECT_TRUE(v >= -32768 && v <= 32767);
          b[2 + i / 2] |= uint8_t((nibble & 15) << ((i & 1) * 4));
          s2 = s1;
          s1 = v;
        }
        blocks.insert(blocks.end(), b, b + 16);
      }
    }
  }
  return blocks;
}

TEST(Spu2Adpcm, DecodesLikeFfmpeg) {
  requireTool("ffmpeg");
  const std::vector<uint8_t> blocks = gentleBlocks();
  ASSERT_EQ(blocks.size(), 5u * 13 * 2 * 16);
  const std::string path = workDir() + "/filters.vag";
  writeFile(path, monoVag(blocks, 48000));
  const std::vector<int16_t> ref = ffmpegDecode(path);
  const std::vector<int16_t> got = modelDecode(blocks);
  ASSERT_EQ(ref.size(), got.size());
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(got[i], ref[i]) << "sample " << i << " of block " << i / 28 << " (byte 0 = 0x" << std::hex
                              << int(blocks[i / 28 * 16]) << ")";
}

// Runs of the largest steps drive every predicting filter into saturation. Both sides
// agree up to and including the first clamped sample. After it the model
// deliberately differs: it predicts from the 16-bit samples it put out, as a
// decoder with 16-bit history does, while ffmpeg predicts from the value
// before clamping.
TEST(Spu2Adpcm, SaturatesLikeFfmpegUpToTheFirstClamp) {
  requireTool("ffmpeg");
  for (int filter = 1; filter <= 4; ++filter) {
    for (uint8_t fill : {uint8_t(0x77)}) {
      std::vector<uint8_t> blocks(4 * 16, fill);
      for (int b = 0; b < 4; ++b) {
        blocks[b * 16] = uint8_t(filter << 4);
        blocks[b * 16 + 1] = 0;
      }
      const std::string path = workDir() + "/saturate" + std::to_string(filter) + "_" + std::to_string(fill) + ".vag";
      writeFile(path, monoVag(blocks, 48000));
      const std::vector<int16_t> ref = ffmpegDecode(path);
      const std::vector<int16_t> got = modelDecode(blocks);
      ASSERT_EQ(ref.size(), got.size());
      size_t i = 0;
      for (; i < got.size(); ++i) {
        ASSERT_EQ(got[i], ref[i]) << "filter " << filter << " fill " << int(fill) << " sample " << i;
        if (ref[i] == 32767 || ref[i] == -32768) break;
      }
      EXPECT_LT(i, got.size()) << "filter " << filter << ": the data never saturated";
    }
  }
}

// A sine made by sox and a sentence spoken by espeak-ng survive vagenc and
// ffmpeg's decoder: 4-bit ADPCM with the best filter and shift per block
// keeps the sine above 45 dB and the speech above 28 dB.
struct EncodeCase {
  const char* name;
  const char* make;  // shell command writing $OUT as 16-bit mono WAV
  double minSnr;
};

class VagEncode : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(VagEncode, RoundTripsThroughFfmpeg) {
  const EncodeCase& c = GetParam();
  requireTool("ffmpeg");
  requireTool("sox");
  requireTool("espeak-ng");
  const std::string dir = workDir();
  const std::string wav = dir + "/" + c.name + ".wav", vag = dir + "/" + c.name + ".vag";
  run("OUT='" + wav + "'; " + c.make);
  run("'" + vagenc() + "' '" + wav + "' '" + vag + "'");
  // The source as plain samples, through sox.
  run("sox '" + wav + "' -t raw -e signed -b 16 -L '" + wav + ".raw'");
  const std::vector<int16_t> src = toSamples(readFile(wav + ".raw"));
  const std::vector<int16_t> dec = ffmpegDecode(vag);
  ASSERT_GT(src.size(), 1000u);
  // Whole blocks, then the end-marker block.
  ASSERT_EQ(dec.size(), (src.size() + 27) / 28 * 28 + 28);
  EXPECT_GT(snrDb(src, dec, src.size()), c.minSnr);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, VagEncode,
    ::testing::Values(EncodeCase{"sine", "sox -n -r 22050 -c 1 -b 16 \"$OUT\" synth 1.0 sine 440 vol 0.8", 45.0},
                      EncodeCase{"speech",
                                 "espeak-ng -w \"$OUT.tmp.wav\" 'The quick brown fox jumps over the lazy dog' && "
                                 "sox \"$OUT.tmp.wav\" -b 16 -c 1 \"$OUT\"",
                                 28.0}),
    [](const ::testing::TestParamInfo<EncodeCase>& i) { return std::string(i.param.name); });

// A stereo input gives a 64-byte little-endian header and two channels of
// equal size, each closing with the end marker.
TEST(VagEncodeStereo, WritesLayoutOneHeader) {
  requireTool("sox");
  const std::string dir = workDir();
  const std::string wav = dir + "/stereo.wav", vag = dir + "/stereo.vag";
  run("sox -n -r 32000 -c 2 -b 16 '" + wav + "' synth 0.1 sine 300 sine 500");
  run("'" + vagenc() + "' '" + wav + "' '" + vag + "'");
  const std::vector<uint8_t> f = readFile(vag);
  ASSERT_GE(f.size(), 64u);
  auto word = [&](int i) { return uint32_t(f[4 * i] | f[4 * i + 1] << 8 | f[4 * i + 2] << 16 | f[4 * i + 3] << 24); };
  EXPECT_EQ(word(0), 64u);
  EXPECT_EQ(word(2), 2u);
  EXPECT_EQ(word(3), 32000u);
  EXPECT_EQ(word(5), 1u);
  const uint32_t per = word(4);
  const uint32_t blocks = (3200 + 27) / 28 + 1;
  EXPECT_EQ(per, blocks * 16);
  ASSERT_EQ(f.size(), 64 + 2 * per);
  for (int ch = 0; ch < 2; ++ch) {
    const uint8_t* data = f.data() + 64 + ch * per;
    EXPECT_EQ(data[per - 16 + 1], 7) << "end marker of channel " << ch;
    EXPECT_EQ(data[per - 32 + 1], spu2::kFlagEnd) << "last block of channel " << ch;
  }
}

}  // namespace
