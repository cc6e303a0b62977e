#include "iopmodules/discwell/iopio.h"

#include "iop/ioman.h"

namespace discwell {

dirEntry ioDirEntry;

namespace {

constexpr int kModeReadWriteAppend = iop::IO_RDWR | iop::IO_APPEND;                 // 0x103
constexpr int kModeCreateTruncate = iop::IO_WRONLY | iop::IO_CREAT | iop::IO_TRUNC;  // 0x602
constexpr int kModeRead = iop::IO_RDONLY;
constexpr int kModeReadWrite = iop::IO_RDWR;
constexpr int kModeReadWriteCreate = iop::IO_RDWR | iop::IO_CREAT;
// Host error codes that count as read or write errors.
constexpr int kEio = -5;
constexpr int kDeviceIo = -65541;

}  // namespace

dirEntry* findFile(const char* fname, s32 flags) {
  // The opens a request tries in turn, until one succeeds. An open to read
  // must neither create nor empty a file: no fallback to creating it unless
  // the request also asks to create. A file that may not be written
  // (read-only, immutable) still opens for reading.
  int modes[3];
  int count = 0;
  if (flags & OPEN_READ) {
    modes[count++] = kModeReadWriteAppend;
    if (flags == OPEN_READ) modes[count++] = kModeRead;
    if (flags & OPEN_CREATE) modes[count++] = kModeCreateTruncate;
  } else if (flags & OPEN_WRITE) {
    modes[count++] = kModeReadWrite;
    modes[count++] = kModeReadWriteCreate;
  } else if (flags & OPEN_CREATE) {
    modes[count++] = kModeCreateTruncate;
  }
  // Only the last try's refusal is told: an earlier one has a fallback.
  int fd = -1;
  for (int i = 0; i < count && fd < 0; ++i)
    fd = i + 1 < count ? iop::host::openQuietly(fname, modes[i]) : iop::open(fname, modes[i]);
  if (fd < 0) {
    global_error = ERR_FILE;
    return nullptr;
  }
  const int size = iop::lseek(fd, 0, iop::IO_SEEK_END);
  if (size < 0 || iop::lseek(fd, 0, iop::IO_SEEK_SET) < 0) {
    iop::close(fd);
    global_error = ERR_FILE;
    return nullptr;
  }
  ioDirEntry.lsn = u32(fd);
  ioDirEntry.len = u32(size);
  ioDirEntry.isdir = 0;
  ioDirEntry.next = nullptr;
  ioDirEntry.son = nullptr;
  ioDirEntry.filename[0] = 0;
  return &ioDirEntry;
}

int closeFile(int fd) { return iop::close(fd); }

int deleteFile(const char* fname) { return iop::remove(fname) >= 0 ? 1 : 0; }

int issueRead(int fd, u32 offset, u32 sectorCount, void* buf, int printOut) {
  if (printOut)
    iop::printf("iop - reading %d sectors from offset %d for fd %d\n", int(sectorCount), int(offset), fd);
  const uint64_t pos = uint64_t(offset) * kSectorSize;
  const uint64_t bytes = uint64_t(sectorCount) * kSectorSize;
  if (pos > 0x7FFFFFFFu || bytes > 0x7FFFFFFFu || iop::lseek(fd, int(pos), iop::IO_SEEK_SET) < 0) {
    global_error = ERR_FILE;
    return 0;
  }
  const int n = iop::read(fd, buf, int(bytes));
  if (n < 0) global_error = (n == kEio || n == kDeviceIo) ? ERR_READ : ERR_FILE;
  // What was read is reported, 0 at the end of the file: never bytes that
  // were not delivered.
  return n;
}

int issueWrite(int fd, int offset, int bytes, const void* buf) {
  if (offset < 0 || iop::lseek(fd, offset, iop::IO_SEEK_SET) < 0) {
    global_error = ERR_FILE;
    return 0;
  }
  const int n = iop::write(fd, buf, bytes);
  if (n < 0) global_error = (n == kEio || n == kDeviceIo) ? ERR_WRITE : ERR_FILE;
  return n;
}

}  // namespace discwell
