#include "iop/ioman.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "iop/iophost.h"
#include "run/outcome.h"
#include "run/startpath.h"

namespace iop {
namespace {

constexpr int kMaxFds = 32;

enum Kind { kFree = 0, kFile = 1, kDir = 2 };

struct Fd {
  Kind kind;
  int hostFd;
  // The file position: reads go to it without moving the host file's
  // offset (a seek then costs no system call); so do writes, except on an
  // appending file, whose writes land at its end and set that offset.
  off_t pos;
  bool append;
  DIR* dir;
  char dirPath[PATH_MAX];
  char root[PATH_MAX];  // the device directory a listing must not leave
};

// Paths are made in fixed buffers: the calls run on the IOP's threads and
// ask for no memory.
using Path = char[PATH_MAX];

Fd gFds[kMaxFds];

// A reboot closes every descriptor.
void closeAll() {
  for (Fd& f : gFds) {
    if (f.kind == kFile) ::close(f.hostFd);
    if (f.kind == kDir) closedir(f.dir);
    f.kind = kFree;
    f.dir = nullptr;
  }
}

struct RebootHook {
  RebootHook() { host::addRebootHook(closeAll); }
} gRebootHook;

int err(int e) { return e > 0 ? -e : -EIO; }

int freeSlot() {
  for (int i = 0; i < kMaxFds; ++i)
    if (gFds[i].kind == kFree) return i;
  return -1;
}

Fd* slot(int fd, Kind kind) {
  if (fd < 0 || fd >= kMaxFds || gFds[fd].kind != kind) return nullptr;
  return &gFds[fd];
}

// Whether the length bytes at device name it.
bool named(const char* device, size_t length, const char* name) {
  return std::strlen(name) == length && std::memcmp(device, name, length) == 0;
}

// The folder dir names, resolved into root: 0, or the errno that keeps it
// from use.
int hostFolder(const char* dir, Path& root) {
  struct stat st;
  if (!realpath(dir, root) || stat(root, &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// The host directory of a device prefix (length bytes at device); negative
// when absent.
int deviceRoot(const char* device, size_t length, Path& root) {
  const bool host0 = named(device, length, "host0");
  const char* var = nullptr;
  if (host0) var = "ZY_HOST0_DIR";
  else if (named(device, length, "mc00")) var = "ZY_MC00_DIR";
  else if (named(device, length, "mc01")) var = "ZY_MC01_DIR";
  else return -ENODEV;
  const char* dir = std::getenv(var);
  if (!dir || !*dir) {
    if (!host0) return -ENODEV;
    dir = ".";
  }
  const int error = hostFolder(dir, root);
  if (error != 0) {
    // The host folder is where the program's data lives: without it the
    // run cannot go on.
    if (host0) run::hostFailure("%s=%s: cannot use the folder: %s", var, dir, std::strerror(error));
    return -ENODEV;
  }
  if (host0) run::tellProgramOutside();
  return 0;
}

bool inside(const char* root, const char* path) {
  const size_t length = std::strlen(root);
  if (std::strncmp(path, root, length) != 0) return false;
  // The root itself, or below it ("/" ends in its separator).
  return path[length] == 0 || path[length] == '/' || (length > 0 && root[length - 1] == '/');
}

// Appends the n bytes at from to path (its length in *length); false when
// they do not fit.
bool append(Path& path, size_t* length, const char* from, size_t n) {
  if (*length + n >= sizeof(Path)) return false;
  std::memcpy(path + *length, from, n);
  *length += n;
  path[*length] = 0;
  return true;
}

// The folder of path (its last component cut off) into folder.
void folderOf(const char* path, Path& folder) {
  const size_t cut = size_t(std::strrchr(path, '/') - path);
  std::memcpy(folder, path, cut);
  folder[cut] = 0;
  if (cut == 0) std::memcpy(folder, "/", 2);
}

// Whether the nearest folder of path that exists lies inside root.
bool nearestInside(const char* root, const char* path) {
  Path at;
  std::memcpy(at, path, std::strlen(path) + 1);
  char real[PATH_MAX];
  while (!realpath(at, real)) {
    if (std::strcmp(at, "/") == 0) return false;
    Path up;
    folderOf(at, up);
    std::memcpy(at, up, std::strlen(up) + 1);
  }
  return inside(root, real);
}

// Whether a file made at path, which does not exist, would lie inside
// root: its folder's real location is, and a dangling link in its place is
// followed as a create follows it (to a missing file: the open then finds
// none). 0 inside, 1 outside, or the host's error.
int madeInside(const char* root, const char* path) {
  Path at;
  std::memcpy(at, path, std::strlen(path) + 1);
  // As many links as the host follows in one path.
  for (int links = 0; links <= 40; ++links) {
    Path folder;
    char real[PATH_MAX];
    folderOf(at, folder);
    if (!realpath(folder, real)) {
      // A link to a place whose folder is missing too leads out when the
      // nearest folder there is outside.
      const int error = errno;
      return links > 0 && error == ENOENT && !nearestInside(root, folder) ? 1 : err(error);
    }
    if (!inside(root, real)) return 1;
    struct stat st;
    if (lstat(at, &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
    Path target;
    const ssize_t n = readlink(at, target, sizeof target - 1);
    if (n <= 0) return err(errno);
    target[n] = 0;
    size_t length = 0;
    at[0] = 0;
    // A relative target is taken from the link's folder.
    if (target[0] != '/' && !(append(at, &length, real, std::strlen(real)) && append(at, &length, "/", 1)))
      return -ENAMETOOLONG;
    if (!append(at, &length, target, size_t(n))) return -ENAMETOOLONG;
  }
  return -ELOOP;
}

// Why resolve refused a path inside its device.
enum Refusal {
  kNoRefusal,
  kDotDot,   // a ".." component (the program's own making)
  kLinkOut,  // a symbolic link leading out of the device's directory
};

// Splits "dev:rest", joins the rest's components under the device's
// directory and checks that the result stays inside it. `isRoot` tells
// whether the path names the device directory itself. Once known, the
// device's directory is in rootOut and the host path in out, even when the
// path is refused (`refusal` says why when the sandbox refused it).
// A path too long for the host is refused as the host would refuse it.
int resolve(const char* name, Path& out, bool* isRoot = nullptr, Path* rootOut = nullptr,
            Refusal* refusal = nullptr) {
  out[0] = 0;
  if (rootOut) (*rootOut)[0] = 0;
  if (refusal) *refusal = kNoRefusal;
  const auto refuse = [refusal](Refusal why) {
    if (refusal) *refusal = why;
    return -EACCES;
  };
  if (!name) return -ENOENT;
  const char* colon = std::strchr(name, ':');
  if (!colon) return -ENODEV;
  Path root;
  const int rc = deviceRoot(name, size_t(colon - name), root);
  if (rc < 0) return rc;
  if (rootOut) std::memcpy(*rootOut, root, std::strlen(root) + 1);
  Path path;
  size_t length = 0;
  path[0] = 0;
  append(path, &length, root, std::strlen(root));
  int components = 0;
  for (const char* from = colon + 1;;) {
    const char* end = from;
    while (*end && *end != '/' && *end != '\\') ++end;
    const size_t n = size_t(end - from);
    if (n == 2 && from[0] == '.' && from[1] == '.') return refuse(kDotDot);
    if (n != 0 && !(n == 1 && from[0] == '.')) {
      if (path[length - 1] != '/' && !append(path, &length, "/", 1)) return -ENAMETOOLONG;
      if (!append(path, &length, from, n)) return -ENAMETOOLONG;
      ++components;
    }
    if (*end == 0) break;
    from = end + 1;
  }
  std::memcpy(out, path, length + 1);
  // Symbolic links must not lead out of the device's directory: check the
  // real location of the path, or where it would be made when it does not
  // exist yet.
  char real[PATH_MAX];
  if (realpath(path, real)) {
    if (!inside(root, real)) return refuse(kLinkOut);
  } else {
    if (errno != ENOENT) return err(errno);
    const int rc = madeInside(root, path);
    if (rc != 0) return rc > 0 ? refuse(kLinkOut) : rc;
  }
  if (isRoot) *isRoot = components == 0;
  return 0;
}

// The program learns only that an open failed: a file that is there but
// cannot be opened is told with the reason, and the host path once known,
// and counts against the run's exit code (a program may go on without it
// as without a missing one).
// A missing one is the program's own business (it probes for files), and
// so is a ".." it put in a path (a program at its folder's top is told
// where it starts, run/startpath.h); a host0 folder that cannot be used
// was told by deviceRoot.
void tellRefused(const char* name, const char* path, const char* root, int rc, Refusal refusal) {
  if (rc == -ENOENT || rc == -ENOTDIR || rc == -ENODEV || refusal == kDotDot) return;
  if (refusal == kLinkOut)
    run::hostFileRefused("cannot open %s (%s): a symbolic link leads out of the folder %s", name, path, root);
  else if (*path)
    run::hostFileRefused("cannot open %s (%s): %s", name, path, std::strerror(-rc));
  else
    run::hostFileRefused("cannot open %s: %s", name, std::strerror(-rc));
}

int hostFlags(int flags) {
  int f = 0;
  switch (flags & IO_RDWR) {
    case IO_RDONLY: f = O_RDONLY; break;
    case IO_WRONLY: f = O_WRONLY; break;
    case IO_RDWR: f = O_RDWR; break;
    default: return -1;
  }
  if (flags & IO_APPEND) f |= O_APPEND;
  if (flags & IO_CREAT) f |= O_CREAT;
  if (flags & IO_TRUNC) f |= O_TRUNC;
  if (flags & IO_EXCL) f |= O_EXCL;
  return f | O_CLOEXEC;
}

void fillStat(const struct stat& st, io_stat_t& out) {
  out = io_stat_t{};
  if (S_ISDIR(st.st_mode)) out.mode = FIO_S_IFDIR;
  else if (S_ISREG(st.st_mode)) out.mode = FIO_S_IFREG;
  out.mode |= st.st_mode & 0777;
  const uint64_t size = uint64_t(st.st_size);
  out.size = u32(size);
  out.hisize = u32(size >> 32);
}

}  // namespace

namespace {

// Opens name; a refusal is told unless quiet.
int openFile(const char* name, int flags, int mode, bool quiet) {
  Path path, root;
  Refusal refusal = kNoRefusal;
  const int rc = resolve(name, path, nullptr, &root, &refusal);
  if (rc < 0) {
    if (!quiet) tellRefused(name, path, root, rc, refusal);
    return rc;
  }
  const int hf = hostFlags(flags);
  if (hf < 0) return -EINVAL;
  const int i = freeSlot();
  if (i < 0) return -EMFILE;
  const int fd = ::open(path, hf, mode ? mode : 0666);
  struct stat st;
  const int error = fd < 0 ? errno : fstat(fd, &st) != 0 ? errno : S_ISDIR(st.st_mode) ? EISDIR : 0;
  if (error != 0) {
    if (fd >= 0) ::close(fd);
    if (!quiet) tellRefused(name, path, root, err(error), kNoRefusal);
    return err(error);
  }
  gFds[i].kind = kFile;
  gFds[i].hostFd = fd;
  gFds[i].pos = 0;
  gFds[i].append = (flags & IO_APPEND) != 0;
  return i;
}

}  // namespace

int open(const char* name, int flags, int mode) { return openFile(name, flags, mode, false); }

int close(int fd) {
  Fd* f = slot(fd, kFile);
  if (!f) return -EBADF;
  ::close(f->hostFd);
  f->kind = kFree;
  return 0;
}

int read(int fd, void* buf, int nbytes) {
  Fd* f = slot(fd, kFile);
  if (!f) return -EBADF;
  if (nbytes < 0 || !buf) return -EINVAL;
  size_t done = 0;
  while (done < size_t(nbytes)) {
    const ssize_t n =
        ::pread(f->hostFd, static_cast<char*>(buf) + done, size_t(nbytes) - done, f->pos + off_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (!done) return err(errno);
      break;
    }
    if (n == 0) break;
    done += size_t(n);
  }
  f->pos += off_t(done);
  return int(done);
}

int write(int fd, const void* buf, int nbytes) {
  Fd* f = slot(fd, kFile);
  if (!f) return -EBADF;
  if (nbytes < 0 || !buf) return -EINVAL;
  if (f->append && ::lseek(f->hostFd, f->pos, SEEK_SET) < 0) return err(errno);
  size_t done = 0;
  int result = 0;
  while (done < size_t(nbytes)) {
    const char* from = static_cast<const char*>(buf) + done;
    const ssize_t n = f->append ? ::write(f->hostFd, from, size_t(nbytes) - done)
                                : ::pwrite(f->hostFd, from, size_t(nbytes) - done, f->pos + off_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Stopped by an error: that is the answer, the bytes before it stay
      // written, so that the caller learns why (a full disk, a file size
      // limit) rather than a short count.
      result = err(errno);
      break;
    }
    done += size_t(n);
  }
  if (!f->append) {
    f->pos += off_t(done);
  } else {
    // An appending file wrote at its end: the position follows the host's.
    const off_t at = ::lseek(f->hostFd, 0, SEEK_CUR);
    if (at >= 0) f->pos = at;
  }
  return result < 0 ? result : int(done);
}

int lseek(int fd, int offset, int whence) {
  Fd* f = slot(fd, kFile);
  if (!f) return -EBADF;
  off_t base = 0;
  if (whence == IO_SEEK_CUR) {
    base = f->pos;
  } else if (whence == IO_SEEK_END) {
    struct stat st;
    if (fstat(f->hostFd, &st) != 0) return err(errno);
    base = st.st_size;
  } else if (whence != IO_SEEK_SET) {
    return -EINVAL;
  }
  const off_t pos = base + off_t(offset);
  if (pos < 0) return -EINVAL;
  f->pos = pos;
  if (pos > INT_MAX) return -EOVERFLOW;
  return int(pos);
}

int remove(const char* name) {
  Path path;
  bool isRoot = false;
  int rc = resolve(name, path, &isRoot);
  if (rc < 0) return rc;
  if (isRoot) return -EACCES;
  return ::unlink(path) == 0 ? 0 : err(errno);
}

int mkdir(const char* name, int mode) {
  Path path;
  bool isRoot = false;
  int rc = resolve(name, path, &isRoot);
  if (rc < 0) return rc;
  if (isRoot) return -EEXIST;
  return ::mkdir(path, mode_t(mode & 0777)) == 0 ? 0 : err(errno);
}

int rmdir(const char* name) {
  Path path;
  bool isRoot = false;
  int rc = resolve(name, path, &isRoot);
  if (rc < 0) return rc;
  if (isRoot) return -EACCES;
  return ::rmdir(path) == 0 ? 0 : err(errno);
}

int dopen(const char* name) {
  Path path, root;
  int rc = resolve(name, path, nullptr, &root);
  if (rc < 0) return rc;
  const int i = freeSlot();
  if (i < 0) return -EMFILE;
  DIR* d = opendir(path);
  if (!d) return err(errno);
  gFds[i].kind = kDir;
  gFds[i].dir = d;
  std::memcpy(gFds[i].dirPath, path, sizeof path);
  std::memcpy(gFds[i].root, root, sizeof root);
  return i;
}

int dclose(int fd) {
  Fd* f = slot(fd, kDir);
  if (!f) return -EBADF;
  closedir(f->dir);
  f->dir = nullptr;
  f->dirPath[0] = 0;
  f->kind = kFree;
  return 0;
}

int dread(int fd, io_dirent_t* entry) {
  Fd* f = slot(fd, kDir);
  if (!f || !entry) return -EBADF;
  errno = 0;
  const dirent* d = readdir(f->dir);
  if (!d) return errno ? err(errno) : 0;
  *entry = io_dirent_t{};
  std::snprintf(entry->name, sizeof entry->name, "%s", d->d_name);
  // An entry that is a link leading out of the device reports no kind.
  struct stat st;
  Path full;
  const bool fits = std::snprintf(full, sizeof full, "%s/%s", f->dirPath, d->d_name) < int(sizeof full);
  char real[PATH_MAX];
  if (fits && realpath(full, real) && inside(f->root, real) && stat(full, &st) == 0) fillStat(st, entry->stat);
  const int len = int(strlen(entry->name));
  return len > 0 ? len : 1;
}

namespace host {
int openQuietly(const char* name, int flags, int mode) { return openFile(name, flags, mode, true); }

bool host0Folder(char (&out)[PATH_MAX]) {
  const char* dir = std::getenv("ZY_HOST0_DIR");
  return hostFolder(dir && *dir ? dir : ".", out) == 0;
}

int iomanHostPath(const char* name, char* out, int outSize) {
  Path path;
  const int rc = resolve(name, path);
  if (rc < 0) return rc;
  const size_t length = std::strlen(path);
  if (outSize < 0 || length >= size_t(outSize)) return -ENAMETOOLONG;
  std::memcpy(out, path, length + 1);
  return 0;
}
}  // namespace host

}  // namespace iop
