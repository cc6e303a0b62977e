#include "iop/cdvdman.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "hw/hostfile.h"
#include "hw/hostmem.h"
#include "iop/iophost.h"
#include "run/outcome.h"

namespace iop {
namespace {

constexpr u32 kSector = 2048;

struct Drive {
  bool configured = false;
  int imageFd = -1;
  u64 imageBytes = 0;
  hostmem::String imagePath;
  int discType = SCECdNODISC;
  bool trayOpen = false;
  bool trayChanged = false;
  int error = SCECdErNO;
  // The accepted command whose data arrives at the next sync.
  bool pending = false;
  bool inProgress = false;
  u32 lsn = 0;
  u32 sectors = 0;
  void* buf = nullptr;
  // Injected faults.
  int refuseCount = 0;
  int refuseError = SCECdErNO;
  int injectError = SCECdErNO;
  int injectSkip = 0;
  bool failInit = false;
  bool failTrayQuery = false;
  int readCommands = 0;
  int sectorsRead = 0;
  // Accepted commands not yet taken, oldest first from readsFirst: a
  // fixed ring, so that a read asks for no memory on the IOP's thread.
  host::CdRead reads[256];
  size_t readsFirst = 0, readsCount = 0;
};

constexpr size_t kKeptReads = sizeof(Drive::reads) / sizeof(Drive::reads[0]);

Drive gDrive;
// Signalled when a transfer ends, for host threads that change the disc.
std::condition_variable gTransferDone;

void openImage(const char* path, int type) {
  if (gDrive.imageFd >= 0) ::close(gDrive.imageFd);
  gDrive.imageFd = -1;
  gDrive.imageBytes = 0;
  gDrive.imagePath.clear();
  gDrive.discType = SCECdNODISC;
  if (!path || !*path) return;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) {
    std::fprintf(stderr, "cdvdman: cannot open disc image %s\n", path);
    if (fd >= 0) ::close(fd);
    return;
  }
  gDrive.imageFd = fd;
  gDrive.imageBytes = u64(st.st_size);
  gDrive.imagePath = path;
  gDrive.discType = type;
}

// ---- the image's catalogue, to name what a short image lacks -------------

// Directory sectors one look-up reads at most: a damaged catalogue (loops,
// huge sizes) ends the walk, not the run.
constexpr int kMaxCatalogueSectors = 4096;
constexpr int kMaxCatalogueDepth = 8;

u32 le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

bool readImageSector(int fd, u64 imageBytes, u32 lsn, u8* out) {
  if ((u64(lsn) + 1) * kSector > imageBytes) return false;
  return ::pread(fd, out, kSector, off_t(lsn) * kSector) == ssize_t(kSector);
}

// Fixed buffers only: a look-up is made when a read fails, without asking
// for memory.
struct CatalogueWalk {
  int fd;
  u64 imageBytes;
  u32 sector;  // the sector whose file is wanted
  int sectorsLeft;
  // The path walked from the root; once found, the file's. A name is at
  // most 255 bytes, and a directory at most kMaxCatalogueDepth deep.
  char path[(kMaxCatalogueDepth + 2) * 256];
  size_t length;
  bool directory;  // the sector found lies in a directory's records
};

bool holds(u32 extent, u32 size, u32 sector) {
  return sector >= extent && u64(sector) < u64(extent) + (u64(size) + kSector - 1) / kSector;
}

// Walks one directory's records (ISO 9660: length, extent at 2, size at
// 10, flags at 25, name length at 32, name at 33); true once the file, or
// the directory whose records, hold the sector.
bool walkDirectory(CatalogueWalk& w, u32 extent, u32 size, int depth) {
  if (depth > kMaxCatalogueDepth) return false;
  if (holds(extent, size, w.sector)) {
    w.directory = true;
    return true;
  }
  const u32 sectors = u32((u64(size) + kSector - 1) / kSector);
  u8 sector[kSector];
  for (u32 s = 0; s < sectors; ++s) {
    if (--w.sectorsLeft < 0 || !readImageSector(w.fd, w.imageBytes, extent + s, sector)) return false;
    for (u32 at = 0; at + 34 <= kSector;) {
      const u8* record = sector + at;
      const u32 length = record[0];
      // 0: the rest of the sector is padding; a record never crosses one.
      if (length < 34 || at + length > kSector || 33u + record[32] > length) break;
      at += length;
      const u32 nameLength = record[32];
      const char* name = reinterpret_cast<const char*>(record + 33);
      if (nameLength == 1 && (name[0] == 0 || name[0] == 1)) continue;  // the directory and its parent
      const void* version = std::memchr(name, ';', nameLength);
      const size_t kept = version ? size_t(static_cast<const char*>(version) - name) : nameLength;
      const size_t parent = w.length;
      w.path[parent] = '/';
      std::memcpy(w.path + parent + 1, name, kept);
      w.length = parent + 1 + kept;
      w.path[w.length] = 0;
      const u32 start = le32(record + 2), bytes = le32(record + 10);
      if (record[25] & 2) {
        if (walkDirectory(w, start, bytes, depth + 1)) return true;
      } else if (holds(start, bytes, w.sector)) {
        return true;
      }
      w.length = parent;
      w.path[parent] = 0;
    }
  }
  return false;
}

// Whether a file of the catalogue, or a directory's records, hold
// walk.sector, its path then in walk.path; false when none does or the
// catalogue cannot be read.
bool entryAtSector(CatalogueWalk& walk) {
  u8 descriptor[kSector];
  if (!readImageSector(walk.fd, walk.imageBytes, 16, descriptor) || descriptor[0] != 1 ||
      std::memcmp(descriptor + 1, "CD001", 5) != 0)
    return false;
  const u8* root = descriptor + 156;
  walk.sectorsLeft = kMaxCatalogueSectors;
  walk.length = 0;
  walk.path[0] = 0;
  walk.directory = false;
  return walkDirectory(walk, le32(root + 2), le32(root + 10), 0);
}

// A read past the image's end: the image is shorter than its catalogue
// says. Named once, with the file or directory that asked for the first
// sector the image lacks when the catalogue tells it; the run stops.
void reportShortImage(const hostmem::String& image, int fd, u64 imageBytes, u32 lsn) {
  const u32 held = u32(imageBytes / kSector);
  const u32 missing = lsn > held ? lsn : held;
  CatalogueWalk walk;
  walk.fd = fd;
  walk.imageBytes = imageBytes;
  walk.sector = missing;
  const bool named = entryAtSector(walk);
  const char* what = !named ? "the disc" : walk.directory ? "the directory " : "";
  const char* path = !named ? "" : walk.length == 0 ? "/" : walk.path;
  run::hostFailure("ZY_DISC_IMAGE=%s: the disc image is cut short: it holds %u sectors, but %s%s needs sector %u",
                   image.c_str(), unsigned(held), what, path, unsigned(missing));
}

// Reads the settings on first use. A disc image asked for that cannot be
// read is a host failure: the run stops rather than boot from elsewhere.
Drive& drive() {
  if (!gDrive.configured) {
    gDrive.configured = true;
    const char* type = std::getenv("ZY_DISC_TYPE");
    const char* image = std::getenv("ZY_DISC_IMAGE");
    char why[host::kCdWhyLength];
    if (image && *image && !host::cdCheckImage(image, why)) {
      run::hostFailure("ZY_DISC_IMAGE=%s: cannot use the disc image: %s", image, why);
      image = nullptr;
    }
    openImage(image, host::cdParseDiscType(type));
  }
  return gDrive;
}

// Delivers the pending command's data. Runs without the CPU lock held.
int transfer(const hostmem::String& image, int fd, u64 imageBytes, u32 lsn, u32 sectors, void* buf) {
  const u64 offset = u64(lsn) * kSector;
  const u64 bytes = u64(sectors) * kSector;
  if (fd < 0) return SCECdErTRMOPN;
  if (offset + bytes > imageBytes) {
    reportShortImage(image, fd, imageBytes, lsn);
    return SCECdErEOM;
  }
  u64 done = 0;
  while (done < bytes) {
    const ssize_t n = ::pread(fd, static_cast<char*>(buf) + done, size_t(bytes - done), off_t(offset + done));
    if (n <= 0) return SCECdErREAD;
    done += u64(n);
  }
  return SCECdErNO;
}

// Completes the pending command. On an IOP thread the CPU lock is released
// during the transfer.
void complete() {
  Drive& d = drive();
  if (host::onIopThread()) host::blockUntil([] { return !gDrive.inProgress; });
  if (!d.pending) return;
  d.pending = false;
  int error = SCECdErNO;
  if (d.injectError != SCECdErNO && d.injectSkip-- <= 0) {
    error = d.injectError;
    d.injectError = SCECdErNO;
  }
  if (error == SCECdErNO) {
    d.inProgress = true;
    const int fd = d.imageFd;
    const u64 bytes = d.imageBytes;
    // Stays as it is: the image is not changed while a transfer reads it.
    const hostmem::String& image = d.imagePath;
    const u32 lsn = d.lsn, sectors = d.sectors;
    void* buf = d.buf;
    const bool iopThread = host::onIopThread();
    if (iopThread) host::cpuHold().unlock();
    error = transfer(image, fd, bytes, lsn, sectors, buf);
    if (iopThread) host::lockCpu(host::cpuHold());
    d.inProgress = false;
    host::iopWake().notify_all();
    gTransferDone.notify_all();
    if (iopThread) host::blockUntil([] { return true; });  // stops here after a reboot
    if (error == SCECdErNO) d.sectorsRead += int(sectors);
  }
  d.error = error;
}

void resetOnReboot() {
  // A transfer still reading into IOP memory ends before that memory goes.
  gTransferDone.wait(host::rebootHold(), [] { return !gDrive.inProgress; });
  gDrive.pending = false;
  gDrive.error = SCECdErNO;
}

struct RebootHook {
  RebootHook() { host::addRebootHook(resetOnReboot); }
} gRebootHook;

}  // namespace

int sceCdInit(int) {
  Drive& d = drive();
  return d.failInit ? 0 : 1;
}

int sceCdRead(u32 lsn, u32 sectors, void* buf, const sceCdRMode*) {
  Drive& d = drive();
  if (d.pending || d.inProgress || !buf || sectors == 0) return 0;
  if (d.refuseCount != 0) {
    if (d.refuseCount > 0) --d.refuseCount;
    d.error = d.refuseError;
    return 0;
  }
  if (d.trayOpen || d.imageFd < 0) {
    d.error = d.trayOpen ? SCECdErTRMOPN : SCECdErREAD;
    return 0;
  }
  d.error = SCECdErNO;
  d.pending = true;
  d.lsn = lsn;
  d.sectors = sectors;
  d.buf = buf;
  ++d.readCommands;
  if (d.readsCount == kKeptReads) {
    d.readsFirst = (d.readsFirst + 1) % kKeptReads;
    --d.readsCount;
  }
  d.reads[(d.readsFirst + d.readsCount++) % kKeptReads] = host::CdRead{lsn, sectors};
  return 1;
}

int sceCdGetError() { return drive().error; }

int sceCdSync(int mode) {
  Drive& d = drive();
  complete();
  (void)mode;
  return d.pending ? 1 : 0;
}

int sceCdGetDiskType() {
  Drive& d = drive();
  return d.trayOpen ? SCECdNODISC : d.discType;
}

int sceCdTrayReq(int param, u32* traychk) {
  Drive& d = drive();
  if (d.failTrayQuery) return 0;
  switch (param) {
    case 0: d.trayOpen = true; d.trayChanged = true; break;
    case 1: d.trayOpen = false; d.trayChanged = true; break;
    case 2:
      if (traychk) *traychk = d.trayChanged ? 1 : 0;
      d.trayChanged = false;
      break;
    default: return 0;
  }
  return 1;
}

int sceCdStatus() {
  Drive& d = drive();
  if (d.trayOpen) return SCECdStatShellOpen;
  return d.pending ? SCECdStatPause : SCECdStatStop;
}

int sceCdBreak() {
  Drive& d = drive();
  if (!d.pending) return 0;
  d.pending = false;
  d.error = SCECdErABRT;
  return 1;
}

int sceCdMmode(int media) { return media == SCECdMmodeCd || media == SCECdMmodeDvd ? 1 : 0; }

namespace host {
namespace {
template <class F>
void locked(F f) {
  if (onIopThread()) {
    f(drive());
  } else {
    std::lock_guard<std::mutex> lk(cpuMutex());
    f(drive());
  }
}
}  // namespace

void cdSetImage(const char* path, int discType) {
  if (!onIopThread()) {
    // Not while a transfer reads the old image.
    std::unique_lock<std::mutex> lk(cpuMutex());
    drive();
    gTransferDone.wait(lk, [] { return !gDrive.inProgress; });
    openImage(path, discType);
    gDrive.trayChanged = true;
    return;
  }
  locked([&](Drive& d) {
    openImage(path, discType);
    d.trayChanged = true;
  });
}
void cdRefuseReads(int count, int error) {
  locked([&](Drive& d) {
    d.refuseCount = count;
    d.refuseError = error;
  });
}
void cdInjectError(int error, int skip) {
  locked([&](Drive& d) {
    d.injectError = error;
    d.injectSkip = skip;
  });
}
void cdSetTrayOpen(bool open) {
  locked([&](Drive& d) {
    d.trayOpen = open;
    d.trayChanged = true;
  });
}
void cdFailInit(bool fail) {
  locked([&](Drive& d) { d.failInit = fail; });
}
void cdFailTrayQuery(bool fail) {
  locked([&](Drive& d) { d.failTrayQuery = fail; });
}
int cdReadCommands() {
  int n = 0;
  locked([&](Drive& d) { n = d.readCommands; });
  return n;
}
int cdSectorsRead() {
  int n = 0;
  locked([&](Drive& d) { n = d.sectorsRead; });
  return n;
}
std::vector<CdRead> cdTakeReads() {
  std::vector<CdRead> taken;
  taken.reserve(kKeptReads);
  locked([&](Drive& d) {
    for (size_t i = 0; i < d.readsCount; ++i) taken.push_back(d.reads[(d.readsFirst + i) % kKeptReads]);
    d.readsFirst = d.readsCount = 0;
  });
  return taken;
}
int cdDiscTypeForEe() {
  int t = 0;
  locked([&](Drive& d) { t = d.trayOpen ? SCECdNODISC : d.discType; });
  return t;
}
bool cdCheckImage(const char* path, char (&why)[kCdWhyLength]) {
  why[0] = 0;
  const auto tell = [&why](const char* reason) { std::snprintf(why, sizeof why, "%s", reason); };
  // Refused before an open that would wait for a FIFO's writer.
  struct stat st;
  if (stat(path, &st) == 0 && hostfile::notInPlace(st.st_mode)) {
    tell(hostfile::notInPlace(st.st_mode));
    return false;
  }
  const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    tell(std::strerror(errno));
    return false;
  }
  char id[6] = {};
  ssize_t got = -1;
  if (fstat(fd, &st) != 0) tell(std::strerror(errno));
  else if (hostfile::notInPlace(st.st_mode)) tell(hostfile::notInPlace(st.st_mode));
  else if (S_ISDIR(st.st_mode)) tell(std::strerror(EISDIR));
  else if ((got = ::pread(fd, id, sizeof id, off_t(16) * kSector)) < 0) tell(std::strerror(errno));
  else if (got != ssize_t(sizeof id) || std::memcmp(id + 1, "CD001", 5) != 0)
    tell("not an ISO 9660 image (no volume descriptor at sector 16)");
  ::close(fd);
  return why[0] == 0;
}

bool cdCheckImage(const char* path, std::string& why) {
  char reason[kCdWhyLength];
  const bool usable = cdCheckImage(path, reason);
  why = reason;
  return usable;
}

namespace {

// Tells what a module found in the catalogue after the image's setting:
// as a failure that stops the run, or as a notice.
void tellCatalogue(bool unusable, const char* format, va_list args) {
  char what[512];
  std::vsnprintf(what, sizeof what, format, args);
  if (unusable) run::hostFailure("ZY_DISC_IMAGE=%s: %s", gDrive.imagePath.c_str(), what);
  else run::hostNotice("ZY_DISC_IMAGE=%s: %s", gDrive.imagePath.c_str(), what);
}

}  // namespace

void cdCatalogueRefused(const char* format, ...) {
  va_list args;
  va_start(args, format);
  tellCatalogue(true, format, args);
  va_end(args);
}

void cdCatalogueNotice(const char* format, ...) {
  va_list args;
  va_start(args, format);
  tellCatalogue(false, format, args);
  va_end(args);
}

int cdParseDiscType(const char* setting) {
  if (!setting || !*setting || strcasecmp(setting, "dvd") == 0) return SCECdPS2DVD;
  if (strcasecmp(setting, "cd") == 0) return SCECdPS2CD;
  std::fprintf(stderr, "ZY_DISC_TYPE=%s: expected cd or dvd; using dvd\n", setting);
  return SCECdPS2DVD;
}

}  // namespace host

}  // namespace iop
