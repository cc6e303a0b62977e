// The WAV header reader of the sound helper on arbitrary bytes in memory:
// kind detection, then the RIFF chunk walk and the "fmt " and "data" reads.
#include <cstddef>
#include <cstdint>

#include "audio/soundfile.h"
#include "hw/hostmem.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  // An exact-size copy, so that any read past the block is caught; the
  // system's block, where the sanitizer sees it, not the engine heap's.
  const hostmem::Vector<uint8_t> block(data, data + size);
  const Audio::MemorySource source(block.data(), uint32_t(block.size()));
  Audio::SoundInfo info{};
  Audio::readWaveHeader(source, &info);
  Audio::readSoundInfo(source, Audio::KIND_WAV, &info);
  int kind = 0;
  Audio::detectSoundKind(source, &kind);
  return 0;
}
