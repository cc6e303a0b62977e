// Content types: fields, channels, bytes per second and durations, the
// latter against sox's own measure of WAV files it made.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <iterator>

#include "clip_support.h"
#include "support/allocsweep.h"

namespace {

using ClipTypeTest = ClipFixture;

const struct TypeCase {
  const char* type;
  u32 channels;
  u32 bytesPerSecond;
  const char* field1;
} kTypeCases[] = {
      {"audio/x-vag/22050/stereo", 2, 0, "x-vag"},
      {"audio/pcm/22050/stereo", 2, 88200, "pcm"},
      {"audio/pcm/48000/mono", 1, 96000, "pcm"},
      {"audio/pcm/8000/6", 6, 96000, "pcm"},
      // A missing channel field reads the last field: the rate.
      {"audio/pcm/4", 4, 32, "pcm"},
      {"audio//pcm///11025/mono/", 1, 22050, "pcm"},
      // The type must begin with the major type itself.
      {"/audio/pcm/11025/mono", 0, 0, "pcm"},
      {"audio/pcm/11025/many", 0, 0, "pcm"},
      {"Audio/pcm/11025/mono", 0, 0, "pcm"},
      {"image/png", 0, 0, "png"},
      {"", 0, 0, ""},
};

TEST_F(ClipTypeTest, FieldsChannelsAndRates) {
  for (const auto& c : kTypeCases) {
    SCOPED_TRACE(c.type);
    ZytClip* clip = newClip();
    clip->setContentType(c.type);
    EXPECT_EQ(clip->channels(), c.channels);
    EXPECT_EQ(clip->bytesPerSecond(), c.bytesPerSecond);
    EXPECT_STREQ(clip->contentTypeField(1).cStr(), c.field1);
  }
  ZytClip* clip = newClip();
  clip->setContentType("a/b/c");
  EXPECT_STREQ(clip->contentTypeField(0).cStr(), "a");
  EXPECT_STREQ(clip->contentTypeField(2).cStr(), "c");
  EXPECT_STREQ(clip->contentTypeField(9).cStr(), "c");
}

// Channels and rates are read from the stored type in place: with every
// request refused they are what they are with memory (a copied field that
// came out empty once read as "no channels"). A field asked for as a copy
// is the field, or out of memory.
TEST_F(ClipTypeTest, ChannelsAndRatesNeedNoMemory) {
  for (const auto& c : kTypeCases) {
    SCOPED_TRACE(c.type);
    ZytClip* clip = newClip();
    ASSERT_TRUE(clip->setContentType(c.type));
    u32 channels = 0, rate = 0;
    {
      allocsweep::Failing failing(1, true);
      channels = clip->channels();
      rate = clip->bytesPerSecond();
    }
    EXPECT_EQ(channels, c.channels);
    EXPECT_EQ(rate, c.bytesPerSecond);
    // An empty type has no field to copy.
    if (!*c.type) continue;
    allocsweep::sweep("clip type field", [&](const allocsweep::Run& run) {
      String field;
      const ZyResult r = clip->contentTypeField(1, field);
      run.recover();
      if (r != ZY_E_OUTOFMEMORY) {
        EXPECT_EQ(r, ZY_OK);
        EXPECT_STREQ(field.cStr(), c.field1);
      }
    });
  }
}

TEST_F(ClipTypeTest, DurationIsSixteenSixteenSeconds) {
  ZytClip* clip = newClip();
  clip->setContentType("audio/pcm/1000/stereo");
  EXPECT_EQ(clip->duration().value, 0);
  std::vector<u8> data(8 * 1000, 1);
  clip->write(0, data.data(), (u32)data.size(), nullptr);
  EXPECT_EQ(clip->duration().value, 2 * 65536);
  clip->setContentType("audio/x-vag/1000/stereo");
  EXPECT_EQ(clip->duration().value, 0);
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

// The bytes of the "data" chunk of a RIFF WAVE file.
std::vector<u8> wavData(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<u8> file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t at = 12;
  while (at + 8 <= file.size()) {
    const u32 len = file[at + 4] | file[at + 5] << 8 | file[at + 6] << 16 | (u32)file[at + 7] << 24;
    if (memcmp(&file[at], "data", 4) == 0 && at + 8 + len <= file.size())
      return std::vector<u8>(file.begin() + at + 8, file.begin() + at + 8 + len);
    at += 8 + len + (len & 1);
  }
  return {};
}

TEST_F(ClipTypeTest, PcmDurationMatchesSox) {
  const struct {
    u32 rate;
    u32 channels;
    const char* seconds;
    const char* field;
  } cases[] = {
      {22050, 2, "1.2345", "stereo"},
      {44100, 1, "0.5", "mono"},
      {8000, 1, "3.0001", "1"},
      {11025, 4, "0.777", "4"},
      {48000, 2, "0.01", "stereo"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    const std::string path = dir + "/tone" + std::to_string(n++) + ".wav";
    const std::string make = "sox -V1 -D -n -r " + std::to_string(c.rate) + " -c " + std::to_string(c.channels) +
                             " -b 16 -e signed-integer " + path + " synth " + c.seconds + " sine 440";
    ASSERT_EQ(system(make.c_str()), 0) << make;
    const double soxSeconds = atof(run("soxi -D " + path).c_str());
    ASSERT_GT(soxSeconds, 0.0);
    const std::vector<u8> data = wavData(path);
    ASSERT_FALSE(data.empty());

    ZytClip* clip = newClip();
    clip->setContentType(String(("audio/pcm/" + std::to_string(c.rate) + "/" + c.field).c_str()));
    u32 written = 0;
    clip->write(0, data.data(), (u32)data.size(), &written);
    ASSERT_EQ(written, (u32)data.size());
    EXPECT_EQ(clip->packetCount(), 1u);
    EXPECT_NEAR((double)clip->duration().value / 65536.0, soxSeconds, 1.0 / 65536.0);
  }
}

}  // namespace
