// Helpers for the audio-data tests: objects by class id, locations of the
// three kinds over one file, and hand-built VAG headers.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "audiodata/audiodata.h"
#include "sys/ps2/sysfile.h"

namespace adtest {

using namespace AudioData;

// A counted interface released at the end of the scope.
template <class I>
struct Held {
  Held() = default;
  explicit Held(I* p) : ptr(p) {}
  ~Held() { release(ptr); }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
  I* operator->() const { return ptr; }
  I** out() {
    release(ptr);
    return &ptr;
  }
  I* ptr = nullptr;
};

template <class I>
I* make(const Com::Guid& clsid) {
  I* p = nullptr;
  EXPECT_EQ(create(clsid, &p), ZY_OK);
  return p;
}

inline AudioDataLocation* pathLocation(const std::string& path) {
  AudioDataLocation* l = make<AudioDataLocation>(CLSID_AudioDataLocationImpl);
  l->setPath(path.c_str());
  return l;
}

inline AudioDataLocation* fileLocation(SysFileHandle file, uint32_t offset, uint32_t size) {
  AudioDataLocation* l = make<AudioDataLocation>(CLSID_AudioDataLocationImpl);
  l->setFile(file, offset, size);
  return l;
}

inline AudioDataLocation* memoryLocation(std::vector<uint8_t>& block) {
  AudioDataLocation* l = make<AudioDataLocation>(CLSID_AudioDataLocationImpl);
  l->setMemory(block.data(), uint32_t(block.size()));
  return l;
}

inline void putLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
inline void putBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

// A stereo VAG header of the given sixteen words followed by `data` bytes.
inline std::vector<uint8_t> stereoHeader(const std::vector<uint32_t>& words, uint32_t data) {
  std::vector<uint8_t> b(64 + data, 0);
  for (size_t i = 0; i < words.size() && i < 16; ++i) putLe32(b.data() + 4 * i, words[i]);
  return b;
}

// A mono VAG header: magic, version, data size and rate, then `data` bytes.
inline std::vector<uint8_t> monoHeader(const char* magic, uint32_t version, uint32_t rate, uint32_t data) {
  std::vector<uint8_t> b(48 + data, 0);
  std::memcpy(b.data(), magic, 4);
  putBe32(b.data() + 4, version);
  putBe32(b.data() + 12, data);
  putBe32(b.data() + 16, rate);
  return b;
}

// The format the codecs recognise at a location (null when none does).
inline Format* recognise(AudioDataLocation* location, u32* dataSize, ZyResult* result) {
  Format* f = make<Format>(CLSID_FormatImpl);
  *result = f->readFrom(location, dataSize);
  return f;
}

}  // namespace adtest
