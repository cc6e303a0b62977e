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

#include "vagcode.h"

namespace {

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
    file = vagcode::monoFile(x, pcm.rate, stemOf(argv[arg + 1]));
  } else {
    std::vector<int16_t> left(frames), right(frames);
    for (size_t i = 0; i < frames; ++i) {
      left[i] = pcm.samples[2 * i];
      right[i] = pcm.samples[2 * i + 1];
    }
    const std::vector<uint8_t> l = vagcode::encodeChannel(left), r = vagcode::encodeChannel(right);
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
