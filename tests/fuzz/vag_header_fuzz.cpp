// The mono VAG header readers on arbitrary bytes in memory: the sound
// helper's, and the audio-data codec's through a memory location.
#include <cstddef>
#include <cstdint>

#include "audio/soundfile.h"
#include "audio_codec_fuzz.h"
#include "hw/hostmem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  // An exact-size copy, so that any read past the block is caught; the
  // system's block, where the sanitizer sees it, not the engine heap's.
  hostmem::Vector<uint8_t> block(data, data + size);
  Audio::SoundInfo info{};
  Audio::readVagHeader(Audio::MemorySource(block.data(), uint32_t(block.size())), &info);
  readWithCodec(AudioData::CLSID_Ps2CodecImpl, block);
  return 0;
}
