// Readers of sound-file headers: RIFF WAVE, mono VAG and stereo VAG, over
// a file region or a memory block. Every read is bounded by the data; no
// size taken from a file decides an allocation.
#pragma once

#include "audio/audio.h"

namespace Audio {

// Bytes counted from a base position.
class ByteSource {
public:
  virtual ~ByteSource() {}
  virtual u64 size() const = 0;
  // True when all count bytes at position were read.
  virtual bool read(u64 position, void* out, u32 count) const = 0;
};

class MemorySource : public ByteSource {
public:
  MemorySource(const void* block, u32 size) : m_block(static_cast<const u8*>(block)), m_size(block ? size : 0) {}
  u64 size() const override { return m_size; }
  bool read(u64 position, void* out, u32 count) const override;

private:
  const u8* m_block;
  u32 m_size;
};

// An open file from a base offset; reads at explicit positions, so the
// handle's own position never moves.
class FileSource : public ByteSource {
public:
  FileSource(SysFileHandle file, u32 base);
  u64 size() const override { return m_size; }
  bool read(u64 position, void* out, u32 count) const override;

private:
  SysFileHandle m_file;
  u32 m_base;
  u64 m_size;
};

// The kind of the data (KIND_WAV for RIFF WAVE, 0 for another RIFF form,
// KIND_VAG, KIND_SVAG); E_READ when too short, E_UNKNOWN_KIND otherwise.
ZyResult detectSoundKind(const ByteSource& source, int* kind);

ZyResult readWaveHeader(const ByteSource& source, SoundInfo* info);
ZyResult readVagHeader(const ByteSource& source, SoundInfo* info);
ZyResult readStereoVagHeader(const ByteSource& source, SoundInfo* info);

// Detects the kind, checks it against expectedKind (0: any) and reads the
// header of that kind.
ZyResult readSoundInfo(const ByteSource& source, int expectedKind, SoundInfo* info);

}  // namespace Audio
