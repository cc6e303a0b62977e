// The sound helper: recognises WAV, mono VAG and stereo VAG data, reads
// their headers, and loads sound files into buffers kept in numbered slots.
#pragma once

#include "audio/audio.h"
#include "utils/vector.h"

namespace Audio {

class SoundHelperImpl : public Com::ComObject<SoundHelper, SoundHelperImpl> {
public:
  SoundHelperImpl();
  ~SoundHelperImpl() override;

  ZyResult mimeSubtype(int kind, String& out) override;
  ZyResult kindOfFile(const char* path, u32 baseOffset, u32 unused, int* kind) override;
  ZyResult kindOfOpenFile(SysFileHandle file, u32 baseOffset, u32 unused, int* kind) override;
  ZyResult kindOfMemory(const void* block, u32 size, int* kind) override;
  ZyResult infoOfFile(const char* path, u32 baseOffset, u32 unused, int expectedKind, SoundInfo* info) override;
  ZyResult infoOfMemory(const void* block, u32 size, int expectedKind, SoundInfo* info) override;
  ZyResult loadFile(const char* path, u32 unused1, u32 unused2, int kind, int mode, u32* slot) override;
  ZyResult loadOpenFile(SysFileHandle file, u32 baseOffset, u32 size, int kind, int mode, u32* slot) override;
  ZyResult getLoaded(u32 slot, Sample** sample, Buffer** buffer) override;
  ZyResult releaseLoaded(u32 slot) override;

  static void registerFactory();
  static void resetFactory();

  // One loaded sound: counted references to its buffer and sample; free
  // while the buffer is null.
  struct Slot {
    Slot() : buffer(nullptr), sample(nullptr) {}
    Slot(Buffer* b, Sample* s);
    Slot(const Slot& other) : Slot(other.buffer, other.sample) {}
    Slot& operator=(const Slot& other);
    ~Slot();
    bool operator==(const Slot& other) const { return buffer == other.buffer && sample == other.sample; }

    Buffer* buffer;
    Sample* sample;
  };

private:
  bool haveServices();
  // Gives a loaded sample a buffer of its data size and keeps both.
  ZyResult keep(ZyResult made, Sample* sample, int mode, u32* slot);

  Utils::Vector<Slot> m_slots;
  Manager* m_manager;
  BufferFactory* m_factory;
};

}  // namespace Audio
