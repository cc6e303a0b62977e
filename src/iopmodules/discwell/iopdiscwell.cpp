/*
 * Serves disc and host file requests from the EE over SIF RPC, and sector reads from other IOP
 * modules through an export table. start prepares the buffers, semaphore and drive, then a server
 * thread hands RPC requests to respFunc, while other modules call discwellIOPEntry. Both entries
 * hold global_entrySemaphore as they work, since they share the sector cache, the last error and
 * the drive. Small loads go through the cache; larger ones empty it and use its memory as two
 * alternating halves. An export disc read returns once issued, so its caller needs EXPORT_WAIT
 * before using the data.
 */
#include "iopmodules/discwell/iopdiscwell.h"

#include "iop/iopmodule.h"
#include "iop/sifcmd.h"
#include "iopmodules/discwell/iopcdvdio.h"
#include "iopmodules/discwell/iopdirectory.h"
#include "iopmodules/discwell/iopio.h"

namespace discwell {

using namespace iop;

// Entries 0 to global_cacheCount - 1 describe runs of sectors packed back to back from the start
// of readBuffer, with startLsn and endLsn both inclusive. The count, the sectors used and the
// write position must change together, or a later hit would point at the wrong bytes.
SectorCache global_sectCache[kCacheSectors];
int global_cacheCount = 0;
u32 global_cacheSectorsUsed = 0;
u8* global_cacheBufferPos = nullptr;

namespace {

// 262208 is 128 sectors of 2048 bytes plus 64 bytes that align64 may skip; kRecvAreaSize likewise
// is kRecvSize plus 64.
constexpr int kReadAreaSize = 262208;
constexpr int kRecvAreaSize = 8256;
constexpr int kRecvSize = 8192;
constexpr int kReplySize = 512;
constexpr u32 kThreadAttr = 0x2000000;
constexpr u32 kThreadStack = 0x4000;
constexpr u32 kThreadPriority = 123;

alignas(64) u8 readArea[kReadAreaSize];
alignas(64) u8 recvArea[kRecvAreaSize];
alignas(64) u32 rpcReply[kReplySize / 4];
// Holds the cached sectors and also the two halves of rpcDBLoad, so the cache must be flushed
// before a large load writes here.
u8* readBuffer = nullptr;
u8* gRpcArg = nullptr;

int global_entrySemaphore = -1;
u32 global_dmaId = 0;

// One sector an export read asked to keep, copied into the cache at the
// next export call.
u32 cacheLsn = 0;
// Points into the export caller's own buffer, so that buffer must stay valid and unchanged until
// the next export call has copied the sector. Null means nothing is pending.
u8* cacheData = nullptr;

SifRpcDataQueue_t rpcQueue;
SifRpcServerData_t rpcServer;

// Rounds up to the next multiple of 64: 0x1001 becomes 0x1040, and 0x1040 stays as it is.
u8* align64(u8* p) { return reinterpret_cast<u8*>((reinterpret_cast<uintptr_t>(p) + 63) & ~uintptr_t(63)); }

void nullRoutine() {}

// The first four slots of an IOP export table are reserved for the system, so discwellIOPEntry is
// function number 4 for importers. The null entry ends the table.
const iop_export_fn exportEntries[] = {
    nullRoutine, nullRoutine, nullRoutine, nullRoutine,
    reinterpret_cast<iop_export_fn>(&discwellIOPEntry), nullptr,
};

iop_library_t discwell_entry = {kExportTableMagic, nullptr, kExportVersion, 0,
                                {'d', 'i', 's', 'c', 'w', 'e', 'l', 'l'}, exportEntries};

// ---- SIF DMA to the EE ------------------------------------------------------

// 1 queued, 2 running, 3 done.
int dmaStatus(u32 id) {
  // Id 0 stands for no transfer, so dmaWait returns at once before the first send and after
  // dmaFinish.
  if (id == 0) return 3;
  const int s = sceSifDmaStat(id);
  return s > 0 ? 1 : s == 0 ? 2 : 3;
}

void dmaWait() {
  while (dmaStatus(global_dmaId) != 3) {
  }
}

// Sends exactly `bytes`: the caller's buffer holds no more than it asked for.
u32 dmaToEE(const void* buf, u32 bytes, u32 eeDestAddr) {
  // One transfer is in flight at a time. Waiting here, before the send and not after it, lets
  // rpcDBLoad read the next chunk while the previous one is still on its way.
  dmaWait();
  SifDmaTransfer_t t{buf, eeDestAddr, int(bytes), 0};
  // sceSifSetDma has to be called with interrupts disabled. It returns 0 when the transfer could
  // not be queued, which callers treat as a failed send.
  CpuDisableIntr();
  const u32 id = sceSifSetDma(&t, 1);
  CpuEnableIntr();
  global_dmaId = id;
  return id;
}

// ---- loads -----------------------------------------------------------------

// Checks before a disc load: sector numbers that exist, a usable drive (the
// check notices a changed disc, which empties the cache), and a file opened
// on the disc now in the drive.
bool discLoadAllowed(const DataLoadParam* p) {
  if (!cdvdSectorsAddressable(p->lsn, p->offset, p->sCount)) {
    global_error = ERR_READ;
    return false;
  }
  if (!cdvdCheckStatus()) return false;
  // A discId of 0 skips the generation test. The test comes after cdvdCheckStatus because that
  // call may detect a new disc and raise the generation.
  if (p->discId != 0 && p->discId != global_disc_generation) {
    global_error = ERR_DISC_CHANGED;
    return false;
  }
  return true;
}

// Waits for the transfer in flight, so that what a reply reports sent is in
// EE memory when the reply goes.
void dmaFinish() {
  dmaWait();
  global_dmaId = 0;
}

void rpcSectorCacheLoad(const DataLoadParam* p, DataLoadReturn* r) {
  r->ok = 0;
  r->lsn = p->lsn;
  r->bytesRead = 0;
  r->eeDestAddr = p->eeDestAddr;
  // An empty load succeeds without touching the drive or the EE.
  if (p->sCount == 0) {
    r->ok = 1;
    return;
  }
  const bool disc = p->mediaType >= MEDIA_DISC;
  // This has to run before the cache lookup, or sectors of a removed disc could still be found.
  if (disc && !discLoadAllowed(p)) return;
  const u32 first = p->lsn + p->offset;
  const u8* src = nullptr;
  u32 length = 0;
  if (disc) {
    const int hit = findInSectorCache(first, p->sCount);
    if (hit >= 0) {
      // Skips to the wanted sector inside the run: for a run starting at 100 and first = 104, the
      // source is 4 x 2048 = 8192 bytes past bufPos.
      src = global_sectCache[hit].bufPos + (first - global_sectCache[hit].startLsn) * kSectorSize;
      length = p->sCount * kSectorSize;
    }
  }
  if (!src) {
    // The run must fit in one piece behind the cached ones; if it does not, the whole cache is
    // dropped and filling starts again at readBuffer.
    if (kCacheSectors - global_cacheSectorsUsed < p->sCount) flushSectorCache();
    // Taken before addToSectorCache moves the position on. A failed read or a host read adds no
    // entry, so the next load reuses the same space.
    u8* dst = global_cacheBufferPos;
    if (disc) {
      if (!cdvdIssueRead(p->lsn, p->offset, p->sCount, dst, 0)) return;
      if (!cdvdReadStatus(1)) return;
      addToSectorCache(first, p->sCount);
      length = p->sCount * kSectorSize;
    } else {
      const int n = issueRead(int(p->lsn), p->offset, p->sCount, dst, 0);
      if (n <= 0) return;
      length = u32(n);
    }
    src = dst;
  }
  if (!dmaToEE(src, length, p->eeDestAddr)) {
    global_error = ERR_TRANSFER;
    return;
  }
  // Until the transfer ends, a later flush and read could overwrite the bytes still being sent.
  dmaFinish();
  r->ok = 1;
  r->bytesRead = length;
}

void rpcDBLoad(const DataLoadParam* p, DataLoadReturn* r) {
  r->ok = 0;
  r->lsn = p->lsn;
  r->bytesRead = 0;
  r->eeDestAddr = p->eeDestAddr;
  const bool disc = p->mediaType >= MEDIA_DISC;
  if (disc && !discLoadAllowed(p)) return;
  // Both halves lie over the cached sectors, so the entries must go before the first read.
  flushSectorCache();
  u8* const halves[2] = {readBuffer, readBuffer + kSmallLoadSectors * kSectorSize};
  int half = 0;
  u32 remaining = p->sCount;
  u32 offset = p->offset;
  u32 ee = p->eeDestAddr;
  while (remaining > 0) {
    // The tail is split evenly so that no very small last chunk remains. With K for
    // kSmallLoadSectors (even), 2K + 10 sectors go as K, then K/2 + 5, then K/2 + 5.
    const u32 chunk = remaining >= 2 * kSmallLoadSectors ? kSmallLoadSectors
                      : remaining > kSmallLoadSectors    ? remaining / 2
                                                         : remaining;
    u8* dst = halves[half];
    u32 bytes = 0;
    if (disc) {
      // Even on failure the previous chunk may still be in flight, and bytesRead already counts
      // it, so dmaFinish runs before returning with ok left at 0.
      if (!cdvdIssueRead(p->lsn, offset, chunk, dst, 0) || !cdvdReadStatus(1)) return dmaFinish();
      bytes = chunk * kSectorSize;
    } else {
      const int n = issueRead(int(p->lsn), offset, chunk, dst, 0);
      if (n <= 0) return dmaFinish();
      bytes = u32(n);
    }
    remaining -= chunk;
    offset += chunk;
    if (!dmaToEE(dst, bytes, ee)) {
      global_error = ERR_TRANSFER;
      return dmaFinish();
    }
    ee += bytes;
    r->bytesRead += bytes;
    // The half just sent is still being read by the DMA. The other one is free, because dmaToEE
    // waited for its transfer before starting this one.
    half ^= 1;
    // A short host read is the end of the file: what was read is the answer.
    if (!disc && bytes < chunk * kSectorSize) break;
  }
  dmaFinish();
  r->ok = 1;
}

// ---- other commands --------------------------------------------------------

void rpcFileClose(const FileCloseParam* p, FileCloseReturn* r) {
  r->ok = 1;
  // Disc files hold nothing open here, so closing one succeeds without any call.
  if (p->mediaType < MEDIA_DISC && closeFile(int(p->fd)) < 0) r->ok = 0;
}

void rpcWriteFile(const DataWriteParam* p, DataWriteReturn* r) {
  // Lengths outside 0 to kWriteChunk are refused before any data is touched, with -1 as the count.
  if (p->bytes < 0 || p->bytes > kWriteChunk) {
    global_error = ERR_FILE;
    r->bytesWritten = -1;
    return;
  }
  r->bytesWritten = issueWrite(p->fd, p->offset, p->bytes, p->data);
}

void rpcDeleteFile(const FileInfoParam* p, FileInfoReturn* r) { r->ok = u32(deleteFile(p->filename)); }

void rpcGetLastError(GetLastErrorReturn* r) { r->error = global_error; }

// The bytes of each request record the server reads.
int requestSize(int command) {
  // Commands without a case, such as CMD_LAST_ERROR, need no record, so respFunc clears nothing
  // for them.
  switch (command) {
    case CMD_FILE_INFO: return int(sizeof(FileInfoParam));
    case CMD_LOAD: return int(sizeof(DataLoadParam));
    case CMD_CLOSE: return int(sizeof(FileCloseParam));
    case CMD_WRITE: return int(sizeof(DataWriteParam));
    case CMD_DELETE: return int(sizeof(FileInfoParam));
    case CMD_DIR_OPEN:
    case CMD_DIR_CREATE:
    case CMD_DIR_DELETE: return int(sizeof(DirectoryNameParam));
    case CMD_DIR_READ:
    case CMD_DIR_CLOSE: return int(sizeof(DirectoryFdParam));
    default: return 0;
  }
}

// Names in requests are cut to their field, terminated.
void terminateNames(int command, void* data) {
  if (command == CMD_FILE_INFO || command == CMD_DELETE)
    static_cast<FileInfoParam*>(data)->filename[sizeof(FileInfoParam::filename) - 1] = 0;
  if (command == CMD_DIR_OPEN || command == CMD_DIR_CREATE || command == CMD_DIR_DELETE)
    static_cast<DirectoryNameParam*>(data)->path[sizeof(DirectoryNameParam::path) - 1] = 0;
}

void mainThread(void*) {
  sceSifInit();
  sceSifInitRpc(0);
  RegisterLibraryEntries(&discwell_entry);
  // The queue is tied to this thread, which is the one woken when a request arrives.
  sceSifSetRpcQueue(&rpcQueue, GetThreadId());
  rpcServer.buffSize = kRecvSize;
  rpcServer.replySize = kReplySize;
  sceSifRegisterRpc(&rpcServer, kRpcServer, respFunc, gRpcArg, nullptr, nullptr, &rpcQueue);
  for (;;) {
    while (SifRpcServerData_t* sd = sceSifGetNextRequest(&rpcQueue)) sceSifExecRequest(sd);
    // Wakeups are counted, so a request that arrives between the last empty check and this call
    // still ends the sleep.
    SleepThread();
  }
}

// Copies the sector an export read asked to keep into the cache. False when
// the read that delivers it failed.
bool keepPendingSector() {
  if (!cacheData) return true;
  bool ok = true;
  if (findInSectorCache(cacheLsn, 1) < 0) {
    // Room is made first, since a flush moves global_cacheBufferPos, the target of the copy.
    if (global_cacheSectorsUsed >= u32(kCacheSectors)) flushSectorCache();
    // The export read was only issued, so the sector may not have arrived yet; it is copied once
    // the read has finished.
    if (!cdvdReadStatus(1)) {
      ok = false;
    } else {
      memcpy(global_cacheBufferPos, cacheData, kSectorSize);
      addToSectorCache(cacheLsn, 1);
    }
  }
  // Cleared on failure too, so a failed read is reported to one export call and does not block the
  // ones after it.
  cacheData = nullptr;
  cacheLsn = 0;
  return ok;
}

int exportRead(const IopGetSectorsParam* p, u8* ret) {
  // Host reads are complete on return, and cacheLastSector_ is ignored for them.
  if (p->mediaType_ < MEDIA_DISC)
    return issueRead(int(p->start_), p->offset_, p->sectorCount_, ret, 0) > 0 ? 1 : 0;
  // Must return here, as sectorCount_ - 1 below would wrap for 0.
  if (p->sectorCount_ == 0) return 1;
  if (!cdvdSectorsAddressable(p->start_, p->offset_, p->sectorCount_)) {
    global_error = ERR_READ;
    return 0;
  }
  const u32 first = p->start_ + p->offset_;
  // Sectors the last disc read already brought in, kept in the cache.
  u32 k = global_cd_headpos > first ? global_cd_headpos - first : 0;
  // With first = 100, a head position of 103 and 8 sectors asked for, k is 3: sectors 100 to 102
  // come from the cache, and 103 to 107 are read to ret + 6144.
  if (k > p->sectorCount_) k = p->sectorCount_;
  if (k > 0) {
    const int hit = findInSectorCache(first, k);
    if (hit >= 0) {
      memcpy(ret, global_sectCache[hit].bufPos + (first - global_sectCache[hit].startLsn) * kSectorSize,
             k * kSectorSize);
    } else {
      // The cache holds no single run with all k sectors, so the whole range is read from the
      // disc.
      k = 0;
    }
  }
  int result = 1;
  if (k < p->sectorCount_) result = cdvdIssueRead(first + k, 0, p->sectorCount_ - k, ret + k * kSectorSize, 0) ? 1 : 0;
  // Only the address is noted, because the data may still be arriving; keepPendingSector copies it
  // at the next export call.
  if (result && p->cacheLastSector_) {
    cacheLsn = first + p->sectorCount_ - 1;
    cacheData = ret + (p->sectorCount_ - 1) * kSectorSize;
  }
  return result;
}

}  // namespace

// Returns the index of a single entry that covers the whole range, or -1. With an entry for 100 to
// 107, 4 sectors from 104 hit, but 4 from 106 miss, even if another entry begins at 108.
int findInSectorCache(u32 lsn, u32 sCount) {
  if (sCount == 0) return -1;
  // Computed in 64 bits so that a range running past the last sector number misses instead of
  // wrapping to a low one.
  const uint64_t last = uint64_t(lsn) + sCount - 1;
  for (int i = 0; i < global_cacheCount; ++i)
    if (global_sectCache[i].startLsn <= lsn && last <= global_sectCache[i].endLsn) return i;
  return -1;
}

// Records sectors already stored at global_cacheBufferPos and moves the position past them. The
// caller must have made room and must pass at least one sector.
void addToSectorCache(u32 lsn, u32 sCount) {
  if (global_cacheCount >= kCacheSectors) return;
  global_sectCache[global_cacheCount++] = SectorCache{lsn, lsn + sCount - 1, global_cacheBufferPos};
  global_cacheSectorsUsed += sCount;
  global_cacheBufferPos += sCount * kSectorSize;
}

// Forgets the entries without clearing the bytes. Pointers taken from the cache earlier may be
// overwritten by the next load.
void flushSectorCache() {
  global_cacheCount = 0;
  global_cacheSectorsUsed = 0;
  global_cacheBufferPos = readBuffer;
}

// Looks a file up on the host or the disc and answers its size, lsn and disc generation. For a
// disc file the name is changed to upper case in the caller's record.
void rpcFileInfo(FileInfoParam* param, FileInfoReturn* ret) {
  dirEntry* node = nullptr;
  if (param->mediaType < MEDIA_DISC) {
    node = findFile(param->filename, param->flags);
  } else {
    char* name = param->filename;
    const int hasVersion = strchr(name, ';') ? 1 : 0;
    if (!cdvdCheckStatus()) {
      ret->ok = 0;
      return;
    }
    const int len = int(strlen(name));
    for (int i = 7; i < len; ++i) name[i] = char(toupper(static_cast<unsigned char>(name[i])));
    // The first 7 characters are taken as the device prefix: "cdrom0:\data\a.bin;1" is searched as
    // "DATA\A.BIN;1". A shorter name gives an empty path instead of a pointer past its end.
    const char* path = len >= 7 ? name + 7 : name + len;
    if (*path == '/' || *path == '\\') ++path;
    node = cdvdFindFile(path, hasVersion, nullptr);
  }
  if (!node) {
    global_error = ERR_FILE;
    ret->ok = 0;
    return;
  }
  ret->ok = 1;
  ret->size = node->len;
  ret->lsn = node->lsn;
  // Host files get 0, the value that turns off the generation test in discLoadAllowed.
  ret->discId = param->mediaType < MEDIA_DISC ? 0 : global_disc_generation;
}

// Runs on the server thread for each RPC request. The returned pointer is the shared rpcReply,
// which the next request overwrites.
void* respFunc(int command, void* data, int size) {
  WaitSema(global_entrySemaphore);
  // Fields a short request left out read as zero, not as an older request.
  const int need = requestSize(command);
  if (size < need) memset(static_cast<u8*>(data) + (size < 0 ? 0 : size), 0, size_t(need - (size < 0 ? 0 : size)));
  terminateNames(command, data);
  void* reply = rpcReply;
  switch (command) {
    case CMD_FILE_INFO:
      rpcFileInfo(static_cast<FileInfoParam*>(data), static_cast<FileInfoReturn*>(reply));
      break;
    case CMD_LOAD: {
      const DataLoadParam* p = static_cast<const DataLoadParam*>(data);
      // A load of exactly kSmallLoadSectors still goes through the cache.
      if (p->sCount <= kSmallLoadSectors) rpcSectorCacheLoad(p, static_cast<DataLoadReturn*>(reply));
      else rpcDBLoad(p, static_cast<DataLoadReturn*>(reply));
      break;
    }
    case CMD_CLOSE:
      rpcFileClose(static_cast<const FileCloseParam*>(data), static_cast<FileCloseReturn*>(reply));
      break;
    case CMD_WRITE:
      rpcWriteFile(static_cast<const DataWriteParam*>(data), static_cast<DataWriteReturn*>(reply));
      break;
    case CMD_DELETE:
      rpcDeleteFile(static_cast<const FileInfoParam*>(data), static_cast<FileInfoReturn*>(reply));
      break;
    case CMD_DIR_OPEN:
      iopdirectoryOpen(static_cast<const DirectoryNameParam*>(data), static_cast<DirectoryReturn*>(reply));
      break;
    case CMD_DIR_READ:
      iopdirectoryRead(static_cast<const DirectoryFdParam*>(data), static_cast<DirectoryReadReturn*>(reply));
      break;
    case CMD_DIR_CLOSE:
      iopdirectoryClose(static_cast<const DirectoryFdParam*>(data), static_cast<DirectoryReturn*>(reply));
      break;
    case CMD_DIR_CREATE:
      iopdirectoryCreate(static_cast<const DirectoryNameParam*>(data), static_cast<DirectoryReturn*>(reply));
      break;
    case CMD_DIR_DELETE:
      iopdirectoryDelete(static_cast<const DirectoryNameParam*>(data), static_cast<DirectoryReturn*>(reply));
      break;
    case CMD_LAST_ERROR:
      rpcGetLastError(static_cast<GetLastErrorReturn*>(reply));
      break;
    default:
      break;
  }
  SignalSema(global_entrySemaphore);
  return reply;
}

int discwellIOPEntry(int type, void* param, void* ret) {
  WaitSema(global_entrySemaphore);
  // The pending sector is saved before anything else, since this call may reuse the buffer it lies
  // in. If its read failed, the call answers 0 and the requested operation is not carried out.
  if (!keepPendingSector()) {
    SignalSema(global_entrySemaphore);
    return 0;
  }
  int result = 0;
  switch (type) {
    case EXPORT_READ:
      result = exportRead(static_cast<const IopGetSectorsParam*>(param), static_cast<u8*>(ret));
      break;
    case EXPORT_WAIT:
      // Host reads were already finished by EXPORT_READ, so only a disc has anything to wait for.
      result = *static_cast<const u32*>(param) < MEDIA_DISC ? 1 : cdvdReadStatus(1);
      break;
    case EXPORT_FILE_INFO: {
      FileInfoParam* p = static_cast<FileInfoParam*>(param);
      p->filename[sizeof p->filename - 1] = 0;
      rpcFileInfo(p, static_cast<FileInfoReturn*>(ret));
      // 1 means that the query was carried out; whether the file exists is in the ok field of ret.
      result = 1;
      break;
    }
    case EXPORT_CLOSE: {
      const FileCloseParam* p = static_cast<const FileCloseParam*>(param);
      if (p->mediaType < MEDIA_DISC) closeFile(int(p->fd));
      result = 1;
      break;
    }
    default:
      break;
  }
  SignalSema(global_entrySemaphore);
  return result;
}

int start(int, char**) {
  readBuffer = align64(readArea);
  gRpcArg = align64(recvArea);
  // Has to follow the alignment of readBuffer, from which it takes the first write position.
  flushSectorCache();
  cacheLsn = 0;
  cacheData = nullptr;
  global_dmaId = 0;
  rpcQueue = SifRpcDataQueue_t{};
  rpcServer = SifRpcServerData_t{};
  // The initial and maximum counts are both 1, so one caller at a time gets in, and it must not
  // take the semaphore again while holding it.
  const iop_sema_t sema{SA_THPRI, 0, 1, 1};
  global_entrySemaphore = CreateSema(&sema);
  global_error = ERR_NONE;
  global_status = STATUS_NOT_STARTED;
  FlushDcache();
  cdvdStart();
  // The thread is created last, because it can serve requests as soon as it runs and needs the
  // buffers, semaphore and drive ready.
  const iop_thread_t thread{kThreadAttr, 0, mainThread, kThreadStack, kThreadPriority};
  const int thid = CreateThread(&thread);
  if (thid <= 0) return NO_RESIDENT_END;
  StartThread(thid, nullptr);
  return RESIDENT_END;
}

namespace {
const ModuleRegistration registration("discwell.irx", start);
}

}  // namespace discwell
