// The sample clips of soundps2.zy: each is a mono VAG file whose header
// lays out the magic, the big-endian data size and rate (and agrees with
// the clip's content type), and which ffmpeg's vag demuxer decodes to the
// length the header promises, with sound in it.
#include <cmath>
#include <cstring>
#include <fstream>

#include "level_fixture.h"
#include "net/stream.h"
#include "sound/soundapi.h"

namespace {

using namespace Zy;

std::string text(const Zy::String& s) { return s.text() ? s.text() : ""; }

u32 be32(const unsigned char* p) { return (u32)p[0] << 24 | (u32)p[1] << 16 | (u32)p[2] << 8 | p[3]; }

std::string clipBytes(const Clip& clip) {
  std::string out;
  Net::ReadStream* stream = nullptr;
  if (clip.openStream(&stream) < 0 || !stream) return out;
  char buffer[8192];
  u32 n = 0;
  while (stream->read(buffer, sizeof buffer, &n) && n > 0) {
    out.append(buffer, n);
    n = 0;
  }
  stream->Release();
  return out;
}

TEST_F(LevelTest, SampleClipsAreMonoVagFilesThatFfmpegDecodes) {
  const std::string scratch = leveltest::keptScratch("vag");
  ASSERT_FALSE(scratch.empty());
  for (const char* name : {"fire", "steps", "skrittle", "chunk_splat", "wall_hit"}) {
    const SampleIterator it = Sound::find(name).sampleIterator();
    ASSERT_GT(it.count(), 0u) << name;
    for (u32 i = 0; it.setIndex(i); ++i) {
      const std::string clipName = it.current().name().text();
      const Clip clip = Clip::find(clipName.c_str(), "audio");
      ASSERT_TRUE(clip.isValid()) << clipName;
      const std::string bytes = clipBytes(clip);
      ASSERT_GT(bytes.size(), 48u) << clipName;
      const unsigned char* h = reinterpret_cast<const unsigned char*>(bytes.data());
      EXPECT_EQ(std::memcmp(h, "VAGp", 4), 0) << clipName;
      const u32 dataSize = be32(h + 12), rate = be32(h + 16);
      EXPECT_EQ(dataSize, bytes.size() - 48) << clipName;
      EXPECT_EQ(dataSize % 16, 0u) << clipName;
      EXPECT_EQ(text(clip.mimeType()), "audio/x-vag/" + std::to_string(rate) + "/mono") << clipName;

      const std::string file = scratch + "/" + clipName + ".vag";
      std::ofstream(file, std::ios::binary).write(bytes.data(), (std::streamsize)bytes.size());
      const std::vector<int16_t> pcm = ffmpegDecodeVag(file);
      std::remove((file + ".raw").c_str());
      // Every block but the closing marker holds 28 samples; a decoder may
      // or may not play the marker as silence.
      const size_t meant = (dataSize / 16 - 1) * 28;
      EXPECT_TRUE(pcm.size() == meant || pcm.size() == meant + 28) << clipName << ": " << pcm.size() << " of " << meant;
      double energy = 0;
      for (size_t k = 0; k < pcm.size() && k < meant; ++k) energy += (double)pcm[k] * pcm[k];
      EXPECT_GT(std::sqrt(energy / (double)meant), 300.0) << clipName << " is silent";
    }
  }
}

}  // namespace
