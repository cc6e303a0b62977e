// Where sound data lie: a file by path, a region of an already open file,
// or a memory block.
#pragma once

#include "audiodata/audiodata.h"

namespace AudioData {

class CAudioDataLocation {};

class AudioDataLocationImpl : public CAudioDataLocation,
                              public Com::ComObject<AudioDataLocation, AudioDataLocationImpl> {
public:
  AudioDataLocationImpl();

  ZyResult setPath(const char* path) override;
  ZyResult setFile(SysFileHandle file, u32 offset, u32 size) override;
  ZyResult setMemory(void* block, u32 size) override;
  ZyResult reservedSetter() override { return ZY_E_NOTIMPL; }
  u32 kind() override { return m_kind; }
  ZyResult getPath(String& out) override;
  ZyResult getFile(SysFileHandle* file, u32* offset, u32* size) override;
  ZyResult getMemory(void** block, u32* size) override;
  ZyResult reservedGetter() override { return ZY_E_NOTIMPL; }
  ZyResult reservedQuery() override { return ZY_E_NOTIMPL; }

  static void registerFactory();

private:
  u32 m_kind;
  String m_path;
  SysFileHandle m_file;
  void* m_memory;
  u32 m_offset;
  u32 m_size;
};

// A new location of the same kind and values (an empty one for kind 0);
// null when none can be made.
AudioDataLocation* copyLocation(AudioDataLocation* source);

// Reads count bytes at `position` bytes into the location's data (its
// region for an open file, its block for memory, the file itself for a
// path): true when all of them came. Never reads outside the region or
// block. The file of a path is opened and closed here.
bool readLocation(AudioDataLocation* location, u32 position, void* buffer, u32 count);

}  // namespace AudioData
