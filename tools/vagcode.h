// The SPU2 ADPCM encoder of the tools: one channel of 16-bit samples into
// whole 16-byte blocks (each block the best of every filter and shift),
// the last block flagged as the end and followed by the end-marker block;
// and the mono VAG file around it (48-byte big-endian header).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hw/spu2.h"

namespace vagcode {

constexpr int32_t kFilterPos[5] = {0, 60, 115, 98, 122};
constexpr int32_t kFilterNeg[5] = {0, 0, -52, -55, -60};
constexpr int kBlockSamples = spu2::kBlockSamples;
constexpr int kBlockBytes = spu2::kBlockBytes;
constexpr size_t kMonoHeaderBytes = 48;

inline int32_t clamp16(int32_t v) { return v < -32768 ? -32768 : (v > 32767 ? 32767 : v); }

// Encodes one block with the given filter and shift from the history;
// answers the squared error and fills data (the block's bytes 2-15) and
// the decoded history.
inline int64_t tryBlock(const int16_t* x, int filter, int shift, int32_t& s1, int32_t& s2, uint8_t* data) {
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

// One channel into whole blocks followed by the end marker.
inline std::vector<uint8_t> encodeChannel(const std::vector<int16_t>& x) {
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

inline void putBe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// A mono VAG file: the header (magic, version 0x20, data size and rate
// big-endian, up to 16 bytes of name) and the encoded samples.
inline std::vector<uint8_t> monoFile(const std::vector<int16_t>& samples, uint32_t rate, const std::string& name) {
  const std::vector<uint8_t> data = encodeChannel(samples);
  std::vector<uint8_t> file(kMonoHeaderBytes + data.size(), 0);
  std::memcpy(file.data(), "VAGp", 4);
  putBe32(file.data() + 4, 0x20);
  putBe32(file.data() + 12, uint32_t(data.size()));
  putBe32(file.data() + 16, rate);
  std::memcpy(file.data() + 32, name.data(), name.size() < 16 ? name.size() : 16);
  std::memcpy(file.data() + kMonoHeaderBytes, data.data(), data.size());
  return file;
}

}  // namespace vagcode
