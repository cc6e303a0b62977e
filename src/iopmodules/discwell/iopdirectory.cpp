#include "iopmodules/discwell/iopdirectory.h"

#include "iop/ioman.h"

namespace discwell {

void iopdirectoryOpen(const DirectoryNameParam* param, DirectoryReturn* ret) {
  const int fd = iop::dopen(param->path);
  ret->fd = fd < 0 ? -1 : fd;
  ret->ok = fd < 0 ? 0 : 1;
}

void iopdirectoryRead(const DirectoryFdParam* param, DirectoryReadReturn* ret) {
  iop::io_dirent_t entry;
  int kind = 0;
  for (;;) {
    if (iop::dread(param->fd, &entry) <= 0) {
      ret->ok = 0;
      ret->isDir = 0;
      ret->size = 0;
      ret->path[0] = 0;
      return;
    }
    // Names beginning with '.' are passed over, and so are entries that are
    // neither directories nor files: the client takes a "not ok" answer for
    // the end of the listing.
    kind = int((entry.stat.mode >> 12) & 7);
    if (entry.name[0] != '.' && (kind == 1 || kind == 2)) break;
  }
  const int n = int(iop::strlen(entry.name));
  const int keep = n < int(sizeof ret->path) - 1 ? n : int(sizeof ret->path) - 1;
  iop::memcpy(ret->path, entry.name, size_t(keep));
  ret->path[keep] = 0;
  ret->ok = 1;
  ret->isDir = kind == 1 ? 1 : 0;
  // The entry's size: its low 32 bits.
  ret->size = s32(entry.stat.size);
}

void iopdirectoryClose(const DirectoryFdParam* param, DirectoryReturn* ret) {
  ret->ok = iop::dclose(param->fd) < 0 ? 0 : 1;
}

void iopdirectoryCreate(const DirectoryNameParam* param, DirectoryReturn* ret) {
  ret->ok = iop::mkdir(param->path, 0x1FF) != 0 ? 0 : 1;
  ret->fd = 0;
}

void iopdirectoryDelete(const DirectoryNameParam* param, DirectoryReturn* ret) {
  ret->ok = iop::rmdir(param->path) != 0 ? 0 : 1;
}

}  // namespace discwell
