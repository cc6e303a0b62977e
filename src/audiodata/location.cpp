/*
 * Describes where sound data lie and reads bytes from there. The last setter called decides the
 * kind, and a getter for another kind fails with E_WRONG_LOCATION. File handles and memory blocks
 * are only borrowed: nothing here closes or frees them, so they must outlive the location and its
 * copies. Copying and reading go through the interface, so they work on any implementation of it.
 */
#include "audiodata/location.h"

#include <cstring>
#include <new>

namespace AudioData {

AudioDataLocationImpl::AudioDataLocationImpl()
    : m_kind(LOCATION_NONE), m_file(SYS_FILE_INVALID), m_memory(nullptr), m_offset(0), m_size(0) {}

void AudioDataLocationImpl::registerFactory() {
  Com::registerClassFactory(CLSID_AudioDataLocationImpl, new (std::nothrow) Com::NonAggregatableClassFactory<AudioDataLocationImpl>);
}

ZyResult AudioDataLocationImpl::setPath(const char* path) {
  m_kind = LOCATION_PATH;
  m_path = path;
  return ZY_OK;
}

// m_size is shared with setMemory, so kind must be checked before it is given a meaning; the
// getters do that.
ZyResult AudioDataLocationImpl::setFile(SysFileHandle file, u32 offset, u32 size) {
  m_kind = LOCATION_FILE;
  m_file = file;
  m_offset = offset;
  m_size = size;
  return ZY_OK;
}

ZyResult AudioDataLocationImpl::setMemory(void* block, u32 size) {
  m_kind = LOCATION_MEMORY;
  m_memory = block;
  m_size = size;
  return ZY_OK;
}

ZyResult AudioDataLocationImpl::getPath(String& out) {
  if (m_kind != LOCATION_PATH) return E_WRONG_LOCATION;
  out = m_path;
  return ZY_OK;
}

// Any of the out pointers may be null when the caller does not need that value.
ZyResult AudioDataLocationImpl::getFile(SysFileHandle* file, u32* offset, u32* size) {
  if (m_kind != LOCATION_FILE) return E_WRONG_LOCATION;
  if (file) *file = m_file;
  if (offset) *offset = m_offset;
  if (size) *size = m_size;
  return ZY_OK;
}

ZyResult AudioDataLocationImpl::getMemory(void** block, u32* size) {
  if (m_kind != LOCATION_MEMORY) return E_WRONG_LOCATION;
  if (block) *block = m_memory;
  if (size) *size = m_size;
  return ZY_OK;
}

// A null source yields an empty location. A copy of a file or memory location refers to the same
// handle or block, not to a duplicate of the data.
AudioDataLocation* copyLocation(AudioDataLocation* source) {
  AudioDataLocation* copy = nullptr;
  if (ZY_FAILED(create(CLSID_AudioDataLocationImpl, &copy)) || !source) return copy;
  switch (source->kind()) {
    case LOCATION_PATH: {
      String path;
      source->getPath(path);
      copy->setPath(path.cStr());
      break;
    }
    case LOCATION_FILE: {
      SysFileHandle file = SYS_FILE_INVALID;
      u32 offset = 0, size = 0;
      source->getFile(&file, &offset, &size);
      copy->setFile(file, offset, size);
      break;
    }
    case LOCATION_MEMORY: {
      void* block = nullptr;
      u32 size = 0;
      source->getMemory(&block, &size);
      copy->setMemory(block, size);
      break;
    }
    default:
      break;
  }
  return copy;
}

bool readLocation(AudioDataLocation* location, u32 position, void* buffer, u32 count) {
  if (!location) return false;
  switch (location->kind()) {
    case LOCATION_PATH: {
      String path;
      location->getPath(path);
      const SysFileHandle file = sysFileOpen(path.cStr(), SYS_FILE_READ, 0);
      if (file < 0) return false;
      // A path has no region to check against, so a read past the end of the file shows up only as
      // a short count, which is reported as false.
      const bool ok = sysFileReadAt(file, position, buffer, s32(count)) == s32(count);
      sysFileClose(file);
      return ok;
    }
    case LOCATION_FILE: {
      SysFileHandle file = SYS_FILE_INVALID;
      u32 offset = 0, size = 0;
      location->getFile(&file, &offset, &size);
      // The sum is made in 64 bits because it could wrap in 32: position 0xFFFFFFF0 plus count
      // 0x20 would become 0x10 and pass. With size 100, position 90 allows a count of 10 but not
      // 11.
      if (u64(position) + count > size) return false;
      return sysFileReadAt(file, u64(offset) + position, buffer, s32(count)) == s32(count);
    }
    case LOCATION_MEMORY: {
      void* block = nullptr;
      u32 size = 0;
      location->getMemory(&block, &size);
      if (!block || u64(position) + count > size) return false;
      std::memcpy(buffer, static_cast<const u8*>(block) + position, count);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace AudioData
