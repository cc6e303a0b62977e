// Shared by the VAG header fuzz targets: one codec of the audio-data
// component reads a block's header through a memory location.
#pragma once

#include <cstdint>

#include "audiodata/audiodata.h"
#include "hw/hostmem.h"

inline void readWithCodec(const Com::Guid& clsid, hostmem::Vector<uint8_t>& block) {
  AudioData::Codec* codec = nullptr;
  AudioData::AudioDataLocation* location = nullptr;
  AudioData::Format* format = nullptr;
  if (AudioData::create(clsid, &codec) >= 0 && AudioData::create(AudioData::CLSID_AudioDataLocationImpl, &location) >= 0 &&
      AudioData::create(AudioData::CLSID_FormatImpl, &format) >= 0) {
    location->setMemory(block.data(), uint32_t(block.size()));
    u32 dataSize = 0;
    codec->readHeader(location, format, &dataSize);
  }
  AudioData::release(format);
  AudioData::release(location);
  AudioData::release(codec);
}
