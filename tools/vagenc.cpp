// vagenc: encodes a 16-bit PCM WAV file into SPU2 ADPCM in a VAG file.
//
//   vagenc [--mono] input.wav output.vag
//
// A mono input gives a mono VAG file (48-byte big-endian header); a stereo
// input gives a stereo VAG file (64-byte little-endian header, layout 1: the
// left channel's blocks, then the right channel's), or with --mono a mono
// file of the channels' average. Each channel's last block carries the end
// flag and is followed by the usual end-marker block.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "hw/spu2.h"

namespace {

constexpr int32_t kFilterPos[5] = {0, 60, 115, 98, 122};
constexpr int32_t kFilterNeg[5] = {0, 0, -52, -55, -60};
constexpr int kBlockSamples = spu2::kBlockSamples;
constexpr int kBlockBytes = spu2::kBlockBytes;

struct Pcm {
  uint32_t rate = 0;
  int channels = 0;
  std::vector<int16_t> samples;  // interleaved
};

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t(p[3]) << 24); }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

bool readWav(const char* path, Pcm* pcm) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) {
    std::fprintf(stderr, "vagenc: cannot open %s\n", path);
    return false;
  }
  std::vector<uint8_t> bytes;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
  std::fclose(f);
  if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    std::fprintf(stderr, "vagenc: %s is not a WAV file\n", path);
    return false;
  }
  bool haveFmt = false;
  size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const uint8_t* c = bytes.data() + pos;
    uint32_t size = le32(c + 4);
    const size_t avail = bytes.size() - pos - 8;
    if (size > avail) size = uint32_t(avail);  // a stream's header may say more than there is
    if (std::memcmp(c, "fmt ", 4) == 0 && size >= 16) {
      const uint16_t format = le16(c + 8);
      pcm->channels = le16(c + 10);
      pcm->rate = le32(c + 12);
      const uint16_t bits = le16(c + 22);
      if ((format != 1 && format != 0xFFFE) || bits != 16 || pcm->channels < 1 || pcm->channels > 2 ||
          pcm->rate == 0) {
        std::fprintf(stderr, "vagenc: %s: only 16-bit PCM with 1 or 2 channels is supported\n", path);
        return false;
      }
      haveFmt = true;
    } else if (std::memcmp(c, "data", 4) == 0 && haveFmt) {
      const size_t count = size / 2;
      pcm->samples.resize(count - count % size_t(pcm->channels));
      for (size_t i = 0; i < pcm->samples.size(); ++i) pcm->samples[i] = int16_t(le16(c + 8 + 2 * i));
      return true;
    }
    pos += 8 + size + (size & 1);
  }
  std::fprintf(stderr, "vagenc: %s has no PCM data\n", path);
  return false;
}

int32_t clamp16(int32_t v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }

// Encodes one block with the given filter and shift from the history; answers
// the squared error and fills out (the block's bytes 2-15) and the decoded
// history.
int64_t tryBlock(const int16_t* x, int filter, int shift, int32_t& s1, int32_t& s2, uint8_t* data) {
  const int32_t f0 = kFilterPos[filter], f1 = kFilterNeg[filter];
  const int32_t step = 1 << (12 - shift);
  int64_t err = 0;
  std::memset(data, 0, 14);
  for (int i = 0; i < kBlockSamples; ++i) {
    const int32_t pred = (s1 * f0 + s2 * f1) / 64;
    const int32_t diff = x[i] - pred;
    int32_t q = diff >= 0 ? (diff + step / 2) / step : -((-diff + step / 2 - 1) / step);
    if (q > 7) q = 7;
    if (q < -8) q = -8;
    const int32_t s = clamp16(q * step + pred);
    const int64_t e = int64_t(x[i]) - s;
    err += e * e;
    data[i >> 1] |= uint8_t((q & 0x0F) << ((i & 1) * 4));
    s2 = s1;
    s1 = s;
  }
  return err;
}

// Encodes one channel into whole blocks followed by the end marker.
std::vector<uint8_t> encodeChannel(const std::vector<int16_t>& x) {
  const size_t blocks = (x.size() + kBlockSamples - 1) / kBlockSamples;
  std::vector<uint8_t> out((blocks + 1) * kBlockBytes, 0);
  int32_t s1 = 0, s2 = 0;
  for (size_t b = 0; b < blocks; ++b) {
    int16_t in[kBlockSamples] = {};
    for (int i = 0; i < kBlockSamples && b * kBlockSamples + i < x.size(); ++i) in[i] = x[b * kBlockSamples + i];
    int64_t best = INT64_MAX;
    uint8_t* block = out.data() + b * kBlockBytes;
    int32_t bs1 = s1, bs2 = s2;
    for (int filter = 0; filter < 5; ++filter) {
      for (int shift = 0; shift <= 12; ++shift) {
        int32_t t1 = s1, t2 = s2;
        uint8_t data[14];
        const int64_t err = tryBlock(in, filter, shift, t1, t2, data);
        if (err >= best) continue;
        best = err;
        block[0] = uint8_t((filter << 4) | shift);
        std::memcpy(block + 2, data, 14);
        bs1 = t1;
        bs2 = t2;
      }
    }
    s1 = bs1;
    s2 = bs2;
  }
  if (blocks > 0) out[(blocks - 1) * kBlockBytes + 1] = spu2::kFlagEnd;
  uint8_t* marker = out.data() + blocks * kBlockBytes;
  marker[1] = 7;
  std::memset(marker + 2, 0x77, 14);
  return out;
}

void be32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

std::string stemOf(const char* path) {
  std::string s(path);
  const size_t slash = s.find_last_of('/');
  if (slash != std::string::npos) s = s.substr(slash + 1);
  const size_t dot = s.find_last_of('.');
  if (dot != std::string::npos && dot > 0) s = s.substr(0, dot);
  return s;
}

bool writeFile(const char* path, const std::vector<uint8_t>& bytes) {
  std::FILE* f = std::fopen(path, "wb");
  if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) {
    std::fprintf(stderr, "vagenc: cannot write %s\n", path);
    if (f) std::fclose(f);
    return false;
  }
  return std::fclose(f) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool mono = false;
  int arg = 1;
  if (arg < argc && std::strcmp(argv[arg], "--mono") == 0) {
    mono = true;
    ++arg;
  }
  if (argc - arg != 2) {
    std::fprintf(stderr, "usage: vagenc [--mono] input.wav output.vag\n");
    return 2;
  }
  Pcm pcm;
  if (!readWav(argv[arg], &pcm)) return 1;
  const size_t frames = pcm.samples.size() / size_t(pcm.channels);
  std::vector<uint8_t> file;
  if (pcm.channels == 1 || mono) {
    std::vector<int16_t> x(frames);
    for (size_t i = 0; i < frames; ++i) {
      int32_t sum = 0;
      for (int c = 0; c < pcm.channels; ++c) sum += pcm.samples[i * pcm.channels + c];
      x[i] = int16_t(sum / pcm.channels);
    }
    const std::vector<uint8_t> data = encodeChannel(x);
    file.assign(48, 0);
    std::memcpy(file.data(), "VAGp", 4);
    be32(file.data() + 4, 0x20);
    be32(file.data() + 12, uint32_t(data.size()));
    be32(file.data() + 16, pcm.rate);
    const std::string name = stemOf(argv[arg + 1]);
    std::memcpy(file.data() + 32, name.data(), name.size() < 16 ? name.size() : 16);
    file.insert(file.end(), data.begin(), data.end());
  } else {
    std::vector<int16_t> left(frames), right(frames);
    for (size_t i = 0; i < frames; ++i) {
      left[i] = pcm.samples[2 * i];
      right[i] = pcm.samples[2 * i + 1];
    }
    const std::vector<uint8_t> l = encodeChannel(left), r = encodeChannel(right);
    file.assign(64, 0);
    put32(file.data(), 64);
    put32(file.data() + 8, 2);
    put32(file.data() + 12, pcm.rate);
    put32(file.data() + 16, uint32_t(l.size()));
    put32(file.data() + 20, 1);
    file.insert(file.end(), l.begin(), l.end());
    file.insert(file.end(), r.begin(), r.end());
  }
  return writeFile(argv[arg + 1], file) ? 0 : 1;
}
