// The IOP file manager over sandboxed host directories. Devices:
//   "host0:"  the directory named by ZY_HOST0_DIR (default: the working
//             directory)
//   "mc00:", "mc01:"  the directories named by ZY_MC00_DIR, ZY_MC01_DIR
//             (absent when unset)
// A path after the device is relative to its directory (leading '/' or '\\'
// ignored, '\\' taken as '/'); a ".." component, or a path whose real
// location leaves the device's directory through a symbolic link, is
// refused. Failures answer negative error numbers (-2 no such file, -5 I/O
// error, -13 refused, -19 no such device, -24 no free descriptor...).
#pragma once

#include <climits>

#include "iop/iopkernel.h"

namespace iop {

enum {
  IO_RDONLY = 0x0001,
  IO_WRONLY = 0x0002,
  IO_RDWR = 0x0003,
  IO_NBLOCK = 0x0010,
  IO_APPEND = 0x0100,
  IO_CREAT = 0x0200,
  IO_TRUNC = 0x0400,
  IO_EXCL = 0x0800,
};

enum { IO_SEEK_SET = 0, IO_SEEK_CUR = 1, IO_SEEK_END = 2 };

// Entry kinds in bits 12-14 of io_stat_t::mode.
enum { FIO_S_IFMT = 0xF000, FIO_S_IFLNK = 0x4000, FIO_S_IFREG = 0x2000, FIO_S_IFDIR = 0x1000 };

// The status block of a directory entry.
struct io_stat_t {
  u32 mode;
  u32 attr;
  u32 size;  // low 32 bits of the size
  u8 ctime[8];
  u8 atime[8];
  u8 mtime[8];
  u32 hisize;  // high 32 bits of the size
};
static_assert(sizeof(io_stat_t) == 40, "status block layout");

struct io_dirent_t {
  io_stat_t stat;
  char name[256];
  void* unknown;
};

int open(const char* name, int flags, int mode = 0);
int close(int fd);
int read(int fd, void* buf, int nbytes);
int write(int fd, const void* buf, int nbytes);
int lseek(int fd, int offset, int whence);
int remove(const char* name);
int mkdir(const char* name, int mode = 0x1FF);
int rmdir(const char* name);
int dopen(const char* name);
int dclose(int fd);
// Positive when an entry was read, 0 at the end, negative on failure.
int dread(int fd, io_dirent_t* entry);

namespace host {
// Opens as open() does, but tells nothing of a refusal: for a try that the
// caller follows with another open of the same file when it fails, so that
// only the open that finally fails is told.
int openQuietly(const char* name, int flags, int mode = 0);
// Resolves a device path to its host path inside the device's directory
// (the same checks as every call above). Answers 0 or a negative error.
int iomanHostPath(const char* name, char* out, int outSize);
// The folder behind host0: (ZY_HOST0_DIR, else the working directory),
// resolved; false, telling nothing, when it cannot be used.
bool host0Folder(char (&out)[PATH_MAX]);
}  // namespace host

}  // namespace iop
