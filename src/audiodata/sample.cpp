/*
 * Ties a location to a format and gives byte access to the data behind it. openForReading and
 * openForWriting replace location, format, sizes and mode together; read and write then choose
 * file or memory access by the location's kind. The kind also decides who owns m_file: a path's
 * handle is opened and closed here, an open file's handle is only borrowed. For that reason
 * closeFile has to run while m_location still describes m_file. Locations and formats go out as
 * copies, which the caller releases.
 */
#include "audiodata/sample.h"

#include <cstring>
#include <new>

#include "audiodata/format.h"
#include "audiodata/location.h"

namespace AudioData {

// A new sample is in reading mode with an empty location. The total of 0xFFFFFFFF stands for an
// unknown size and keeps the bounds check in read from refusing ordinary ranges.
SampleImpl::SampleImpl()
    : m_mode(MODE_READING),
      m_location(nullptr),
      m_format(newFormat()),
      m_totalSize(0xFFFFFFFFu),
      m_dataSize(0),
      m_file(SYS_FILE_INVALID) {
  create(CLSID_AudioDataLocationImpl, &m_location);
}

SampleImpl::~SampleImpl() {
  // Must precede the release of m_location, whose kind tells closeFile whether the handle is the
  // sample's to close.
  closeFile();
  release(m_format);
  release(m_location);
}

void SampleImpl::registerFactory() {
  Com::registerClassFactory(CLSID_SampleImpl, new (std::nothrow) Com::NonAggregatableClassFactory<SampleImpl>);
}

void SampleImpl::closeFile() {
  // A handle that came with an open-file location is the caller's.
  if (m_file >= 0 && m_location && m_location->kind() == LOCATION_PATH) sysFileClose(m_file);
  // Reset for a borrowed handle too, so a second closeFile finds nothing to close.
  m_file = SYS_FILE_INVALID;
}

ZyResult SampleImpl::attachFile(AudioDataLocation* location, bool forWriting) {
  // A sample made without memory for its empty location has none.
  switch (location ? location->kind() : LOCATION_NONE) {
    case LOCATION_PATH: {
      String path;
      location->getPath(path);
      const SysFileHandle file = sysFileOpen(path.cStr(), forWriting ? SYS_FILE_UPDATE : SYS_FILE_READ, 0);
      // m_file is assigned only after a successful open, so a failure leaves it as closeFile set
      // it.
      if (file < 0) return E_CANNOT_OPEN;
      m_file = file;
      return ZY_OK;
    }
    case LOCATION_FILE:
      location->getFile(&m_file, nullptr, nullptr);
      return ZY_OK;
    default:
      return ZY_OK;
  }
}

ZyResult SampleImpl::openForReading(AudioDataLocation* location) {
  if (!location) return ZY_E_INVALIDARG;
  closeFile();
  Format* format = newFormat();
  if (!format) return ZY_E_OUTOFMEMORY;
  // An empty location has no header to read, so the former data size carries over. Other kinds
  // start at 0 and let readFrom fill it in.
  u32 dataSize = m_dataSize;
  const u32 kind = location->kind();
  if (kind != LOCATION_NONE) {
    dataSize = 0;
    const ZyResult r = format->readFrom(location, &dataSize);
    if (ZY_FAILED(r)) {
      release(format);
      return r;
    }
  }
  // The copy and the new format stay in locals until the last step that can fail, so an error
  // leaves the former location, format and sizes in place.
  AudioDataLocation* copy = copyLocation(location);
  if (!copy) {
    release(format);
    return ZY_E_OUTOFMEMORY;
  }
  u32 total = 0xFFFFFFFFu;
  SysFileHandle file = SYS_FILE_INVALID;
  switch (kind) {
    case LOCATION_PATH: {
      const ZyResult r = attachFile(copy, false);
      if (ZY_FAILED(r)) {
        release(copy);
        release(format);
        return r;
      }
      // attachFile stored the handle in m_file; it is carried in the local because the common
      // assignment below sets m_file for all kinds.
      file = m_file;
      total = sysFileSize(file);
      break;
    }
    case LOCATION_FILE:
      copy->getFile(&file, nullptr, &total);
      break;
    case LOCATION_MEMORY:
      copy->getMemory(nullptr, &total);
      break;
    default:
      break;
  }
  // Zero means the header gave no data size. A mono file of 1048 bytes with a 48-byte header gives
  // 1000; with no header size in the format, or one larger than the total, the whole total counts
  // as data.
  if (dataSize == 0)
    dataSize = (format->validMask() & FORMAT_HEADER_SIZE) && total >= format->headerSize()
                   ? total - format->headerSize()
                   : total;
  release(m_location);
  m_location = copy;
  release(m_format);
  m_format = format;
  m_file = file;
  m_totalSize = total;
  m_dataSize = dataSize;
  m_mode = MODE_READING;
  return ZY_OK;
}

ZyResult SampleImpl::openForWriting(AudioDataLocation* location, Format* format) {
  if (!location) return ZY_E_INVALIDARG;
  closeFile();
  AudioDataLocation* copy = copyLocation(location);
  Format* f = copyFormat(format);
  if (!copy || !f) {
    release(copy);
    release(f);
    return ZY_E_OUTOFMEMORY;
  }
  release(m_location);
  // The sample keeps its own copy, so the caller's location can be released after the call.
  m_location = copy;
  release(m_format);
  m_format = f;
  m_mode = MODE_WRITING;
  m_totalSize = 0;
  m_dataSize = 0;
  return attachFile(m_location, true);
}

ZyResult SampleImpl::handOutLocation(u32 mode, AudioDataLocation** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  // The output is already null here, so a caller that ignores the error does not hold a stale
  // pointer.
  if (m_mode != mode) return E_WRONG_MODE;
  *out = copyLocation(m_location);
  return *out ? ZY_OK : ZY_E_OUTOFMEMORY;
}

ZyResult SampleImpl::locationForReading(AudioDataLocation** out) { return handOutLocation(MODE_READING, out); }

ZyResult SampleImpl::locationForWriting(AudioDataLocation** out) { return handOutLocation(MODE_WRITING, out); }

ZyResult SampleImpl::getFormat(Format** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = copyFormat(m_format);
  return *out ? ZY_OK : ZY_E_OUTOFMEMORY;
}

ZyResult SampleImpl::mergeFormat(Format* format) { return m_format ? m_format->merge(format) : ZY_E_OUTOFMEMORY; }

// Reopens rather than reuses the file, because a path is opened with different access for reading
// and for writing. The sizes are left alone, and m_mode changes only once the file is attached.
ZyResult SampleImpl::switchMode(u32 mode) {
  if (m_mode == mode) return ZY_OK;
  closeFile();
  const ZyResult r = attachFile(m_location, mode == MODE_WRITING);
  if (ZY_FAILED(r)) return r;
  m_mode = mode;
  return ZY_OK;
}

ZyResult SampleImpl::beginWriting() { return switchMode(MODE_WRITING); }

ZyResult SampleImpl::beginReading() { return switchMode(MODE_READING); }

ZyResult SampleImpl::read(u32 offset, void* buffer, u32 count) {
  // The sum is taken in 64 bits so that it cannot wrap: offset 0xFFFFFFF0 with count 0x20 is out
  // of bounds, not a small offset.
  if (u64(offset) + count > m_totalSize) return E_OUT_OF_BOUNDS;
  switch (m_location ? m_location->kind() : LOCATION_NONE) {
    case LOCATION_PATH:
      return sysFileReadAt(m_file, offset, buffer, s32(count)) == s32(count) ? ZY_OK : E_READ_FAILED;
    case LOCATION_FILE: {
      u32 start = 0;
      m_location->getFile(nullptr, &start, nullptr);
      // Offsets count from the location's start inside the open file: start 2048 and offset 16
      // read at 2064. A short read counts as a failure.
      return sysFileReadAt(m_file, u64(start) + offset, buffer, s32(count)) == s32(count) ? ZY_OK : E_READ_FAILED;
    }
    case LOCATION_MEMORY: {
      void* block = nullptr;
      m_location->getMemory(&block, nullptr);
      if (count) std::memcpy(buffer, static_cast<const u8*>(block) + offset, count);
      return ZY_OK;
    }
    default:
      return ZY_OK;
  }
}

ZyResult SampleImpl::write(u32 offset, const void* buffer, u32 count) {
  if (m_mode != MODE_WRITING) return E_WRONG_MODE;
  switch (m_location ? m_location->kind() : LOCATION_NONE) {
    case LOCATION_PATH:
    case LOCATION_FILE: {
      u32 start = 0, size = 0;
      if (m_location->kind() == LOCATION_FILE) {
        m_location->getFile(nullptr, &start, &size);
        if (u64(offset) + count >= size) return E_OUT_OF_BOUNDS;
      }
      // start stays 0 for a path, so both file kinds share this seek and write.
      const s64 at = s64(start) + offset;
      if (sysFileSeek(m_file, at, 0) != at) return E_WRITE_FAILED;
      return sysFileWrite(m_file, buffer, s32(count)) == s32(count) ? ZY_OK : E_WRITE_FAILED;
    }
    case LOCATION_MEMORY: {
      void* block = nullptr;
      u32 size = 0;
      m_location->getMemory(&block, &size);
      // The block is the caller's: writing never grows it.
      if (u64(offset) + count > size) return E_OUT_OF_BOUNDS;
      if (count) std::memcpy(static_cast<u8*>(block) + offset, buffer, count);
      return ZY_OK;
    }
    default:
      return ZY_OK;
  }
}

}  // namespace AudioData
