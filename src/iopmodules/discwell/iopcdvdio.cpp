#include "iopmodules/discwell/iopcdvdio.h"

#include <cstdarg>
#include <cstdio>

#include "iop/iopkernel.h"

namespace discwell {

using namespace iop;

u32 global_status = STATUS_NOT_STARTED;
u32 global_error = ERR_NONE;
sceCdRMode global_cd_mode = {10, 0, 0, 0};
u32 global_cd_headpos = 0;
u8 volumeDescriptor[kSectorSize];
dirEntry* global_directory = nullptr;
u32 global_disc_generation = 0;

namespace {

// A refused read is issued again at most this many times.
constexpr int kMaxReissue = 16;
// Bounds that keep a corrupt disc from recursing or looping without end.
constexpr int kMaxDepth = 64;
constexpr int kMaxDetectPolls = 1000;
// The longest directory extent read whole: thousands of entries, whose
// nodes would already fill the IOP's memory. A longer one is refused.
constexpr u32 kMaxDirectoryBytes = 128 * kSectorSize;

// ISO 9660 directory record offsets.
constexpr int kRecLength = 0;
constexpr int kRecExtent = 2;
constexpr int kRecDataLength = 10;
constexpr int kRecFlags = 25;
constexpr int kRecIdLength = 32;
constexpr int kRecId = 33;
constexpr int kRootRecordOffset = 156;
// The volume's size in sectors (little-endian half of the both-endian field).
constexpr int kVolumeSpaceSizeOffset = 80;
constexpr u8 kFlagDirectory = 0x02;

// A read was issued whose outcome nobody has collected yet.
bool gReadOutstanding = false;

// The disc's catalogue was refused (and told): it is not read again until
// the tray changes.
bool gCatalogueRefused = false;

// The primary volume descriptor of the current disc generation: a disc
// whose descriptor matches it is the same disc put back.
u8 gGenerationDescriptor[kSectorSize];
bool gHaveGenerationDescriptor = false;

u32 le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

// An extent lies on the volume: its sectors end at or before the volume's
// last one. Anything else is a corrupt record.
bool extentOnVolume(u32 lsn, u32 len) {
  const uint64_t sectors = (uint64_t(len) + kSectorSize - 1) / kSectorSize;
  return uint64_t(lsn) + sectors <= le32(volumeDescriptor + kVolumeSpaceSizeOffset);
}

// Says once, naming the disc image, a corrupt catalogue that leaves the
// disc unusable; the run stops. With a path, the text follows "the
// directory" and its name: the path, or the directory a record of the path
// names when there is a record ("/" for the root).
__attribute__((format(printf, 3, 4))) void refuseCatalogue(const char* path, const u8* record, const char* format,
                                                           ...) {
  char what[512];
  int at = 0;
  if (path) {
    const char* id = record ? reinterpret_cast<const char*>(record + kRecId) : "";
    int n = 0;
    while (record && n < record[kRecIdLength] && u8(id[n]) > 1) ++n;
    at = snprintf(what, sizeof what, "the directory %s%.*s ", *path || n ? path : "/", n, id);
    if (at < 0 || at >= int(sizeof what)) at = 0;
  }
  va_list args;
  va_start(args, format);
  vsnprintf(what + at, sizeof what - size_t(at), format, args);
  va_end(args);
  host::cdCatalogueRefused("%s; the disc cannot be used", what);
}

// Says once, naming the disc image, a path too long for a node: the entry
// is left out of the tree.
void leaveOut(const char* path, const u8* id, int idLen) {
  host::cdCatalogueNotice("the path %s%.*s holds more than the %d characters the disc server keeps; it is left out",
                          path, idLen, reinterpret_cast<const char*>(id), kMaxPath - 1);
}

void* allocMemory(u32 size) {
  CpuDisableIntr();
  void* p = AllocSysMemory(ALLOC_FIRST, int(size), nullptr);
  CpuEnableIntr();
  return p;
}

void freeMemory(void* p) {
  CpuDisableIntr();
  FreeSysMemory(p);
  CpuEnableIntr();
}

// Says once, naming the disc image, a catalogue whose tree does not fit in
// the IOP's memory (every file and folder is a node of its own, and a
// directory's records are held while it is read).
void refuseForMemory(bool* refused) {
  refuseCatalogue(nullptr, nullptr,
                  "the catalogue does not fit in the IOP's %u MiB of memory (%u bytes for each file and folder)",
                  unsigned(kIopMemorySize >> 20), unsigned(sizeof(dirEntry)));
  *refused = true;
}

// A node, or null: a path too long is left out (and told), a node that
// finds no memory refuses the catalogue.
dirEntry* newNode(u32 lsn, u32 len, int isdir, const char* path, const u8* id, int idLen, bool* refused) {
  const int pathLen = int(strlen(path));
  if (pathLen + idLen >= kMaxPath) {
    leaveOut(path, id, idLen);
    return nullptr;
  }
  dirEntry* node = static_cast<dirEntry*>(allocMemory(sizeof(dirEntry)));
  if (!node) {
    refuseForMemory(refused);
    return nullptr;
  }
  node->lsn = lsn;
  node->len = len;
  node->isdir = isdir;
  node->next = nullptr;
  node->son = nullptr;
  memcpy(node->filename, path, size_t(pathLen));
  int n = pathLen;
  for (int i = 0; i < idLen && id[i]; ++i) node->filename[n++] = char(id[i]);
  node->filename[n] = 0;
  return node;
}

// The directories being built, from the root down: their nodes are not
// yet linked into their parents.
struct Ancestors {
  u32 lsn[kMaxDepth];
  const dirEntry* node[kMaxDepth];
  int depth;
};

dirEntry* buildDir(const char* path, const u8* record, Ancestors& up, bool* refused);

// The directory at lsn among the finished ones from first on and below
// them; null when none is.
const dirEntry* builtDirectory(const dirEntry* first, u32 lsn) {
  for (const dirEntry* e = first; e; e = e->next) {
    if (!e->isdir) continue;
    if (e->lsn == lsn) return e;
    if (const dirEntry* below = builtDirectory(e->son, lsn)) return below;
  }
  return nullptr;
}

// The directory at lsn among those built so far, the ones being built
// aside; null when none is.
const dirEntry* builtDirectory(const Ancestors& up, u32 lsn) {
  for (int i = 0; i < up.depth; ++i)
    if (const dirEntry* found = builtDirectory(up.node[i]->son, lsn)) return found;
  return nullptr;
}

// Reads a directory extent (1 byte to kMaxDirectoryBytes) into IOP memory;
// null on failure, with the catalogue refused when the memory was lacking.
u8* readExtent(u32 lsn, u32 len, u32* sectorsOut, bool* refused) {
  const uint64_t sectors = (uint64_t(len) + kSectorSize - 1) / kSectorSize;
  if (sectors == 0 || sectors * kSectorSize > kMaxDirectoryBytes) return nullptr;
  u8* buf = static_cast<u8*>(allocMemory(u32(sectors * kSectorSize)));
  if (!buf) {
    refuseForMemory(refused);
    return nullptr;
  }
  if (!cdvdIssueRead(lsn, 0, u32(sectors), buf, 0) || !cdvdReadStatus(1) || sceCdGetError() != SCECdErNO) {
    freeMemory(buf);
    return nullptr;
  }
  *sectorsOut = u32(sectors);
  return buf;
}

// Walks the records of one directory extent, building its children.
bool buildChildren(dirEntry* dir, const u8* buf, u32 len, Ancestors& up, bool* refused) {
  // A directory's path may hold 254 characters: room for its '/' and the
  // terminator (no child's path fits then, and none is built).
  char childPath[kMaxPath + 1];
  const int n = int(strlen(dir->filename));
  memcpy(childPath, dir->filename, size_t(n));
  childPath[n] = '/';
  childPath[n + 1] = 0;
  dirEntry* last = nullptr;
  u32 pos = 0;
  u32 records = 0;
  while (pos < len) {
    const u32 sectorEnd = (pos / kSectorSize + 1) * kSectorSize;
    const u8* rec = buf + pos;
    const u32 recLen = rec[kRecLength];
    if (recLen == 0) {
      if (records < 2) break;
      pos = sectorEnd;
      continue;
    }
    // A record lies within one sector and holds its identifier.
    const u32 idLen = recLen > u32(kRecIdLength) ? rec[kRecIdLength] : 0;
    if (recLen < u32(kRecId) + 1 || pos + recLen > sectorEnd || pos + recLen > len || kRecId + idLen > recLen ||
        idLen == 0) {
      refuseCatalogue(dir->filename, nullptr, "holds a corrupt record at sector %u, byte %u",
                      unsigned(dir->lsn + pos / kSectorSize), unsigned(pos % kSectorSize));
      *refused = true;
      return false;
    }
    if (!extentOnVolume(le32(rec + kRecExtent), le32(rec + kRecDataLength))) {
      refuseCatalogue(dir->filename, nullptr, "lists %.*s at sector %u, %u bytes, past the volume's %u sectors",
                      int(idLen), reinterpret_cast<const char*>(rec + kRecId), unsigned(le32(rec + kRecExtent)),
                      unsigned(le32(rec + kRecDataLength)), unsigned(le32(volumeDescriptor + kVolumeSpaceSizeOffset)));
      *refused = true;
      return false;
    }
    const u8* id = rec + kRecId;
    // The extent begins with the directory's own records, itself (0x00)
    // and then its parent (0x01): without them it is no directory.
    if (records < 2 && !((rec[kRecFlags] & kFlagDirectory) && idLen == 1 && id[0] == records)) break;
    ++records;
    dirEntry* child = nullptr;
    bool linked = true;
    if (rec[kRecFlags] & kFlagDirectory) {
      if (idLen == 1 && (id[0] == 0x00 || id[0] == 0x01)) {
        linked = false;
      } else if (n + 1 + int(idLen) >= kMaxPath) {
        leaveOut(childPath, id, int(idLen));
        linked = false;
      } else {
        child = buildDir(childPath, rec, up, refused);
        if (!child) return false;
      }
    } else {
      child = newNode(le32(rec + kRecExtent), le32(rec + kRecDataLength), 0, childPath, id, int(idLen), refused);
      if (!child) {
        if (*refused) return false;  // out of memory
        linked = false;              // name too long: skipped
      }
    }
    if (linked && child) {
      if (last) last->next = child;
      else dir->son = child;
      last = child;
    }
    pos += recLen;
  }
  if (records < 2) {
    refuseCatalogue(dir->filename, nullptr, "at sector %u does not begin with its own records (itself and its parent)",
                    unsigned(dir->lsn));
    *refused = true;
    return false;
  }
  return true;
}

dirEntry* buildDir(const char* path, const u8* record, Ancestors& up, bool* refused) {
  const u32 lsn = le32(record + kRecExtent);
  const u32 len = le32(record + kRecDataLength);
  const u8 idLen = record[kRecIdLength];
  // Every directory is read when the disc is mounted: one that cannot be
  // leaves the whole disc unusable.
  // A directory that contains itself or an ancestor would never end.
  for (int i = 0; i < up.depth; ++i) {
    if (up.lsn[i] == lsn) {
      refuseCatalogue(path, record, "at sector %u is one of the directories holding it: a loop", unsigned(lsn));
      *refused = true;
      return nullptr;
    }
  }
  if (up.depth >= kMaxDepth) {
    refuseCatalogue(path, record, "lies %d levels deep, more than the %d the disc server follows", up.depth,
                    kMaxDepth - 1);
    *refused = true;
    return nullptr;
  }
  if (!extentOnVolume(lsn, len)) {
    refuseCatalogue(path, record, "at sector %u, %u bytes, runs past the volume's %u sectors", unsigned(lsn),
                    unsigned(len), unsigned(le32(volumeDescriptor + kVolumeSpaceSizeOffset)));
    *refused = true;
    return nullptr;
  }
  if (len == 0) {
    refuseCatalogue(path, record, "at sector %u holds 0 bytes, not even its own records", unsigned(lsn));
    *refused = true;
    return nullptr;
  }
  if (len > kMaxDirectoryBytes) {
    refuseCatalogue(path, record, "at sector %u holds %u bytes, more than the %u the disc server reads whole",
                    unsigned(lsn), unsigned(len), unsigned(kMaxDirectoryBytes));
    *refused = true;
    return nullptr;
  }
  // A directory listed in two places would be built twice, and directories
  // each listing the next level's would multiply without end.
  if (const dirEntry* seen = builtDirectory(up, lsn)) {
    refuseCatalogue(path, record, "at sector %u is also listed as %s: a directory lies in one place only",
                    unsigned(lsn), seen->filename);
    *refused = true;
    return nullptr;
  }
  dirEntry* node = newNode(lsn, len, 1, path, record + kRecId, idLen, refused);
  if (!node) return nullptr;
  u32 sectors = 0;
  u8* buf = readExtent(lsn, len, &sectors, refused);
  if (!buf) {
    cdvdDeleteDir(node);
    return nullptr;
  }
  up.lsn[up.depth] = lsn;
  up.node[up.depth++] = node;
  const bool ok = buildChildren(node, buf, len, up, refused);
  --up.depth;
  freeMemory(buf);
  if (!ok) {
    cdvdDeleteDir(node);
    return nullptr;
  }
  return node;
}

// The tree below the directory record; *refused tells a catalogue refused
// (and told) from a read that failed.
dirEntry* buildTree(const char* path, const u8* record, bool* refused) {
  Ancestors up;
  up.depth = 0;
  return buildDir(path, record, up, refused);
}

// Whether the last path component of name[0, n) holds a dot.
bool hasExtension(const char* name, size_t n) {
  for (size_t i = n; i > 0 && name[i - 1] != '/'; --i)
    if (name[i - 1] == '.') return true;
  return false;
}

// The disc keeps a name without an extension as "NAME." before its version
// (";1"), so a name without a dot also matches that form.
bool nameMatches(const char* nodeName, const char* name, int has_version) {
  const char* fn = nodeName[0] == '/' ? nodeName + 1 : nodeName;
  const char* version = strchr(name, ';');
  if (has_version && !version) return strcmp(fn, name) == 0;
  const size_t n = has_version ? size_t(version - name) : strlen(name);
  if (strncmp(fn, name, n) != 0) return false;
  const char* rest = fn + n;
  if (rest[0] == '.' && rest[1] == ';' && !hasExtension(name, n)) ++rest;
  if (*rest != ';') return false;
  return !has_version || strcmp(rest, version) == 0;
}

dirEntry* findIn(const char* name, int has_version, dirEntry* dir, int depth) {
  if (depth > kMaxDepth) return nullptr;
  for (dirEntry* child = dir->son; child; child = child->next) {
    if (child->isdir) {
      if (dirEntry* hit = findIn(name, has_version, child, depth + 1)) return hit;
    } else if (nameMatches(child->filename, name, has_version)) {
      return child;
    }
  }
  return nullptr;
}

void dropDirectory() {
  if (global_directory) cdvdDeleteDir(global_directory);
  global_directory = nullptr;
  gCatalogueRefused = false;
}

// A new generation starts only when the descriptor just read is not the
// current generation's: files opened on a disc keep reading when that disc
// is put back.
void noteDescriptor() {
  if (gHaveGenerationDescriptor && memcmp(gGenerationDescriptor, volumeDescriptor, kSectorSize) == 0) return;
  memcpy(gGenerationDescriptor, volumeDescriptor, kSectorSize);
  gHaveGenerationDescriptor = true;
  if (++global_disc_generation == 0) global_disc_generation = 1;
}

}  // namespace

void cdvdStart() {
  gReadOutstanding = false;
  gCatalogueRefused = false;
  global_disc_generation = 0;
  gHaveGenerationDescriptor = false;
  global_cd_mode = sceCdRMode{10, 0, 0, 0};
  global_directory = nullptr;
  global_cd_headpos = 0;
}

int cdvdParseError() {
  const int code = sceCdGetError();
  switch (code) {
    case 0x00:
      global_error = ERR_NONE;
      return 0;
    case 0x01:
      global_error = ERR_NONE;
      return 1;
    case 0x20:
    case 0x30:
    case 0x32:
      global_error = ERR_READ;
      return 1;
    case 0x31:
      global_error = ERR_TRAY_OPEN;
      global_status = STATUS_TRAY_OPEN;
      return 1;
    default:
      global_error = ERR_DRIVE;
      return 1;
  }
}

int cdvdTrayOpen() { return sceCdStatus() == SCECdStatShellOpen ? 1 : 0; }

int cdvdTrayChanged() {
  u32 changed = 0;
  if (!sceCdTrayReq(2, &changed)) {
    global_status = STATUS_DRIVE_FAILURE;
    global_error = ERR_DRIVE;
    return 0;
  }
  return changed ? 1 : 0;
}

void cdvdInitMedia() {
  sceCdSync(0);
  // The tree and the cached sectors belong to the disc detected last; they
  // must not answer for whatever is in the drive now.
  dropDirectory();
  flushSectorCache();
  u32 changed = 0;
  if (!sceCdTrayReq(2, &changed)) {
    global_status = STATUS_DRIVE_FAILURE;
    global_error = ERR_DRIVE;
    return;
  }
  if (cdvdTrayOpen()) {
    global_status = STATUS_TRAY_OPEN;
    global_error = ERR_TRAY_OPEN;
    return;
  }
  int type = sceCdGetDiskType();
  for (int polls = 0; type == SCECdDETCT; ++polls) {
    if (cdvdTrayOpen() || polls >= kMaxDetectPolls) {
      global_status = STATUS_TRAY_OPEN;
      global_error = ERR_TRAY_OPEN;
      return;
    }
    type = sceCdGetDiskType();
  }
  int media = 0;
  switch (type) {
    case SCECdNODISC:
      global_status = STATUS_NO_DISC;
      global_error = ERR_NO_DISC;
      break;
    case SCECdPSCD:
    case SCECdPSCDDA:
    case SCECdPS2CD:
    case SCECdPS2CDDA:
    case SCECdCDDA:
      global_status = STATUS_READY;
      global_error = ERR_NONE;
      media = SCECdMmodeCd;
      break;
    case SCECdPS2DVD:
    case SCECdDVDV:
      global_status = STATUS_READY;
      global_error = ERR_NONE;
      media = SCECdMmodeDvd;
      break;
    default:
      global_status = STATUS_UNSUPPORTED;
      global_error = ERR_UNSUPPORTED_DISC;
      break;
  }
  if (global_status != STATUS_READY || global_error != ERR_NONE) return;
  if (!sceCdMmode(media)) {
    global_error = ERR_DRIVE;
    return;
  }
  const int accepted = sceCdRead(16, 1, volumeDescriptor, &global_cd_mode);
  gReadOutstanding = accepted != 0;
  if (!accepted || !cdvdReadStatus(1)) {
    cdvdParseError();
    return;
  }
  if (cdvdParseError()) return;
  noteDescriptor();
  cdvdBuildToc();
}

int cdvdCheckStatus() {
  if (global_status == STATUS_NOT_STARTED) {
    global_status = STATUS_INITIALISING;
    if (!sceCdInit(0)) {
      global_status = STATUS_DRIVE_FAILURE;
      global_error = ERR_DRIVE;
      return 0;
    }
    cdvdInitMedia();
    return 1;
  }
  if (global_status == STATUS_DRIVE_FAILURE) return 0;
  if (cdvdTrayChanged()) {
    cdvdInitMedia();
    return global_status >= STATUS_INITIALISING && global_status != STATUS_NOT_STARTED ? 1 : 0;
  }
  if (global_status == STATUS_READY && !global_directory && !gCatalogueRefused) {
    // A disc whose descriptor or tree could not be read (reads refused or
    // failing at the time) is read again, so the server recovers once the
    // drive works instead of waiting for a tray change. A catalogue refused
    // stays refused: reading it again would find the same.
    cdvdInitMedia();
    return global_status == STATUS_READY && global_directory ? 1 : 0;
  }
  if (global_error == ERR_DRIVE) return 0;
  return global_status >= STATUS_INITIALISING && global_status != STATUS_NOT_STARTED ? 1 : 0;
}

void cdvdBuildToc() {
  const u8* root = volumeDescriptor + kRootRecordOffset;
  dirEntry* tree = nullptr;
  bool refused = false;
  if (root[kRecLength] >= kRecId + 1 && root[kRecIdLength] == 1) {
    tree = buildTree("", root, &refused);
  } else {
    refuseCatalogue(nullptr, nullptr, "the root directory's record in the volume descriptor is corrupt");
    refused = true;
  }
  global_directory = tree;
  gCatalogueRefused = refused;
  if (!tree) global_error = ERR_DRIVE;
}

dirEntry* cdvdBuildDir(const char* path, const u8* record) {
  bool refused = false;
  return buildTree(path, record, &refused);
}

void cdvdDeleteDir(dirEntry* node) {
  if (!node) return;
  dirEntry* child = node->son;
  while (child) {
    dirEntry* next = child->next;
    cdvdDeleteDir(child);
    child = next;
  }
  freeMemory(node);
}

dirEntry* cdvdFindFile(const char* name, int has_version, dirEntry* start) {
  if (!start) start = global_directory;
  if (!start || !start->isdir || !name) return nullptr;
  return findIn(name, has_version, start, 0);
}

dirEntry* cdvdGetDir(const char* path) {
  char want[kMaxPath];
  int n = 0;
  if (!global_directory || !path) return nullptr;
  for (; path[n] && n < kMaxPath - 1; ++n) want[n] = char(toupper(static_cast<unsigned char>(path[n])));
  want[n] = 0;
  dirEntry* dir = global_directory;
  int pos = 0;
  while (want[pos]) {
    int end = pos;
    while (want[end] && want[end] != '/') ++end;
    dirEntry* found = nullptr;
    for (dirEntry* c = dir->son; c; c = c->next) {
      if (c->isdir && strncmp(c->filename + 1, want, size_t(end)) == 0 && c->filename[end + 1] == 0) {
        found = c;
        break;
      }
    }
    if (!found) return nullptr;
    dir = found;
    pos = want[end] ? end + 1 : end;
  }
  return dir;
}

u32 cdvdIssueRead(u32 startLsn, u32 lsnOffset, u32 sectorCount, void* buf, int printOut) {
  if (printOut)
    printf("iop - reading %d sectors from offset %d for fd %d\n", int(sectorCount), int(lsnOffset), int(startLsn));
  if (!cdvdSectorsAddressable(startLsn, lsnOffset, sectorCount)) {
    global_error = ERR_READ;
    return 0;
  }
  if (!cdvdReadStatus(1)) {
    cdvdParseError();
    return 0;
  }
  for (int attempt = 0;; ++attempt) {
    if (sceCdRead(startLsn + lsnOffset, sectorCount, buf, &global_cd_mode)) break;
    cdvdParseError();
    if (global_error != ERR_NONE && global_error != ERR_READ) return 0;
    if (attempt >= kMaxReissue) {
      global_error = ERR_READ;
      return 0;
    }
  }
  gReadOutstanding = true;
  global_cd_headpos = startLsn + lsnOffset + sectorCount;
  return sectorCount * kSectorSize;
}

bool cdvdSectorsAddressable(u32 first, u32 offset, u32 count) {
  return uint64_t(first) + offset + count <= uint64_t(UINT32_MAX) + 1;
}

int cdvdReadStatus(int block) {
  if (sceCdSync(block ? 0 : 1) == 0) {
    // Done: a read that ended with a drive error did not deliver its data.
    const bool collect = gReadOutstanding;
    gReadOutstanding = false;
    if (collect && sceCdGetError() != SCECdErNO) {
      cdvdParseError();
      return 0;
    }
    return 1;
  }
  if (sceCdGetError() != SCECdErNO) {
    if (!sceCdBreak()) cdvdParseError();
  }
  return 0;
}

}  // namespace discwell
