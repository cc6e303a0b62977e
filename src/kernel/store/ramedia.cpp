/*
 * Carries out named-file access on top of the platform's file layer, or on stubs that refuse every
 * open when that layer is not there. Small wrappers turn the layer's handle into one integer word,
 * with -1 for closed, and RAMedia builds its transfers on them. A file must be opened before it is
 * read or written, and sequential and positioned transfers share one file position. Failures are
 * logged, then raised as result codes that keep lack of memory apart from a missing file or unread
 * data.
 */
#include "kernel/store/ramedia.h"

#include <cstring>
#include <type_traits>

#include "kernel/store/storelog.h"
#include "utils/allocator.h"
#include "utils/result.h"

#if __has_include("sys/ps2/sysfile.h")
#include "sys/ps2/sysfile.h"
#define ZY_HAVE_SYSFILE 1
#else
#define ZY_HAVE_SYSFILE 0
#endif

namespace {

const char* const kSource = "ramedia";

#if ZY_HAVE_SYSFILE
// Taken from the function itself, so the code compiles whether the layer hands out pointers or
// integers.
typedef decltype(sysFileOpen("", 0, 0)) FileHandle;

// A null pointer handle becomes -1, which lets isOpen make the same test for both handle types.
intptr_t toWord(FileHandle h) {
  if constexpr (std::is_pointer<FileHandle>::value) {
    return h ? reinterpret_cast<intptr_t>(h) : -1;
  } else {
    return static_cast<intptr_t>(h);
  }
}

FileHandle fromWord(intptr_t w) {
  if constexpr (std::is_pointer<FileHandle>::value) {
    return reinterpret_cast<FileHandle>(w);
  } else {
    return static_cast<FileHandle>(w);
  }
}

intptr_t fileOpen(const char* path, u32 mode, u32 flags) {
  return toWord(sysFileOpen(path, (int)mode, (int)flags));
}
int fileClose(intptr_t h) { return (int)sysFileClose(fromWord(h)); }
s64 fileRead(intptr_t h, void* p, u32 n) { return (s64)sysFileRead(fromWord(h), p, n); }
s64 fileWrite(intptr_t h, const void* p, u32 n) {
  return (s64)sysFileWrite(fromWord(h), const_cast<void*>(p), n);
}
int fileWriteError(intptr_t h) { return sysFileWriteError(fromWord(h)); }
s64 fileSeek(intptr_t h, s64 offset, int whence) {
  return (s64)sysFileSeek(fromWord(h), offset, whence);
}
void filePrefetch(intptr_t h, u32 offset, u32 count) { sysFilePrefetch(fromWord(h), offset, count); }
#else
// Without the file layer nothing opens.
intptr_t fileOpen(const char*, u32, u32) { return -1; }
int fileClose(intptr_t) { return 0; }
s64 fileRead(intptr_t, void*, u32) { return 0; }
s64 fileWrite(intptr_t, const void*, u32) { return 0; }
int fileWriteError(intptr_t) { return 0; }
s64 fileSeek(intptr_t, s64, int) { return -1; }
void filePrefetch(intptr_t, u32, u32) {}
#endif

const int kSeekSet = 0;
const int kSeekEnd = 2;

}  // namespace

Media::~Media() {}

s64 Media::size() { return -1; }

// In a destructor the call binds to RAMedia's own close, not to an override in a derived class.
RAMedia::~RAMedia() { close(); }

ZyResult RAMedia::open(u32 mode, u32 flags) {
  if (isOpen()) close();
  // The count of refused allocations is noted before the call; if it has grown by the time the
  // open fails, memory was the cause.
  const u32 refused = Utils::Allocator::refusedRequests();
  m_handle = fileOpen(m_name.cStr(), mode, flags);
  if (m_handle == -1) {
    // The file layer answers no handle for both: a file there all along
    // must not be reported missing.
    if (Utils::refusedSince(refused)) {
      ZY_DB_ERROR(kSource, "failed to open \"%s\", out of memory", m_name.cStr());
      return Utils::raiseError(ZY_E_OUTOFMEMORY);
    }
    ZY_DB_ERROR(kSource, "failed to open \"%s\", cannot find or access it", m_name.cStr());
    return Utils::raiseError(ZY_E_FILE_NOT_FOUND);
  }
  return ZY_OK;
}

// Closing a closed media succeeds, so the destructor can call this without checking.
ZyResult RAMedia::close() {
  if (!isOpen()) return ZY_OK;
  if (fileClose(m_handle) != 0) {
    ZY_DB_ERROR(kSource, "Close %s, failed", m_name.cStr());
    return Utils::raiseError(ZY_E_FAIL);
  }
  m_handle = -1;
  return ZY_OK;
}

// All or nothing: asking for 100 bytes with 60 left is a failure, and transferred is not set.
ZyResult RAMedia::read(void* buffer, u32 count, u32& transferred) {
  const u32 refused = Utils::Allocator::refusedRequests();
  const s64 got = isOpen() ? fileRead(m_handle, buffer, count) : -1;
  // Compared as 64-bit values, so the -1 of a closed file cannot match even a count of 0xFFFFFFFF.
  if (got != (s64)count) {
    // The file layer's buffers can lack memory: the bytes are still there.
    if (Utils::refusedSince(refused)) {
      ZY_DB_ERROR(kSource, "Read %s, of %d bytes failed, out of memory", m_name.cStr(), (int)count);
      return Utils::raiseError(ZY_E_OUTOFMEMORY);
    }
    ZY_DB_ERROR(kSource, "Read %s, of %d bytes failed.", m_name.cStr(), (int)count);
    return Utils::raiseError(ZY_E_DATA_NOT_READ);
  }
  transferred = count;
  return ZY_OK;
}

ZyResult RAMedia::write(const void* buffer, u32 count, u32& transferred) {
  const s64 put = isOpen() ? fileWrite(m_handle, buffer, count) : -1;
  if (put != (s64)count) {
    // The system's reason, when the file layer has one (a full disk, a
    // file size limit).
    const int reason = isOpen() ? fileWriteError(m_handle) : 0;
    if (reason != 0)
      ZY_DB_ERROR(kSource, "Write to %s, of %d bytes failed: %s.", m_name.cStr(), (int)count, std::strerror(reason));
    else
      ZY_DB_ERROR(kSource, "Write to %s, of %d bytes failed.", m_name.cStr(), (int)count);
    return Utils::raiseError(ZY_E_SHORT_WRITE);
  }
  transferred = count;
  return ZY_OK;
}

// The unsigned position widens to 64 bits, so offsets of 2 GB and more do not turn negative.
s64 RAMedia::seek(u32 position) {
  const s64 at = isOpen() ? fileSeek(m_handle, position, kSeekSet) : -1;
  if (at == -1) {
    ZY_DB_ERROR(kSource, "Seek in %s, to %u, failed", m_name.cStr(), (unsigned)position);
    return -1;
  }
  return at;
}

// The length is the position reached by seeking to the end. A closed file answers 0, not the -1 of
// the base class.
s64 RAMedia::size() {
  if (!isOpen()) return 0;
  const s64 length = fileSeek(m_handle, 0, kSeekEnd);
  fileSeek(m_handle, 0, kSeekSet);
  return length < 0 ? 0 : length;
}

// Moves the shared position: a plain read afterwards continues behind these bytes.
ZyResult RAMedia::readAt(u32 position, void* buffer, u32 count, u32& transferred) {
  if (seek(position) == -1) return Utils::raiseError(ZY_E_DATA_NOT_READ);
  return read(buffer, count, transferred);
}

void RAMedia::prefetch(u32 position, u32 count) {
  if (m_handle != -1) filePrefetch(m_handle, position, count);
}

ZyResult RAMedia::writeAt(u32 position, const void* buffer, u32 count, u32& transferred) {
  if (seek(position) == -1) return Utils::raiseError(ZY_E_SHORT_WRITE);
  return write(buffer, count, transferred);
}

// Uses a handle of its own, so an open file keeps its handle and position.
bool RAMedia::exists() {
  const intptr_t h = fileOpen(m_name.cStr(), 1, 0);
  if (h == -1) return false;
  fileClose(h);
  return true;
}
