/*
 * Loads sound samples from disc into SPU2 memory on request from the EE. start binds the disc
 * server's entry and creates one thread, which registers the RPC server and then runs requests one
 * after another. A request passes through loaderFunc, which checks it, and issueSampleLoad, which
 * finds the file and checks the target area, to loadSoundSampleToSpu. That function alternates two
 * halves of a static buffer, so a read can fill one while the other is sent. The buffers, the
 * reply and the pending flag are shared without a lock and rely on that single thread.
 */
#include "iopmodules/bankfill/bankfill.h"

#include "iop/iopmodule.h"
#include "iop/libsd.h"
#include "iop/sifcmd.h"
#include "iopmodules/discwell/iopdiscwell.h"
#include "iopmodules/discwell/iopio.h"

namespace bankfill {

using namespace iop;

s32 global_status = 1;

namespace {

constexpr u32 kThreadAttr = 0x2000000;
constexpr u32 kThreadStack = 0x2000;
constexpr u32 kThreadPriority = 123;
constexpr s16 kTransferChannel = 0;
constexpr u32 kImportMagic = 0x41E00000u;

// The import of the disc server's read entry, bound at start.
struct ImportTable {
  u32 magic;
  u16 version;
  char name[8];
  discwell::DiscwellEntryFn entry4;
};

ImportTable discwellImport = {kImportMagic, discwell::kExportVersion, {'d', 'i', 's', 'c', 'w', 'e', 'l', 'l'},
                              nullptr};

// A sample read in one piece may run across both halves: at most 0x20000 bytes including the
// shift, against 0x21000 here.
alignas(64) u8 dataArea[2 * kBufferBytes];
alignas(64) u8 gRpcArg[kRecvSize];
// Static because loaderFunc returns its address and the RPC layer reads it after the function has
// ended.
alignas(64) LoadReturn rpcLoadReturn;

SifRpcDataQueue_t rpcQueue;
SifRpcServerData_t rpcServer;
bool transferPending = false;

u8* buffer(int index) { return dataArea + u32(index) * kBufferBytes; }

int callDiscwell(int type, void* param, void* ret) { return discwellImport.entry4(type, param, ret); }

int readSectors(u32 location, u32 sector, u32 bytes, u32 cacheLastSector_, u32 mediaType, u8* into) {
  // The division drops any remainder, so callers pass whole sectors.
  discwell::IopGetSectorsParam p{location, sector, bytes / kSectorSize, cacheLastSector_, mediaType};
  return callDiscwell(discwell::EXPORT_READ, &p, into);
}

int waitRead(u32 mediaType) { return callDiscwell(discwell::EXPORT_WAIT, &mediaType, nullptr); }

void waitTransfer() {
  if (!transferPending) return;
  sceSdVoiceTransStatus(kTransferChannel, kSdTransWait);
  transferPending = false;
}

void startTransfer(u8* from, u32 spuAddr, u32 bytes, u32 mediaType) {
  // Transfers share one channel, so the earlier one has to end first. The bytes at `from` must
  // stay unchanged until the next waitTransfer.
  waitTransfer();
  sceSdVoiceTrans(kTransferChannel, kSdTransWrite, from, spuAddr, bytes);
  transferPending = true;
  if (mediaType == discwell::MEDIA_HOST) waitTransfer();
}

u32 roundUp(u32 n, u32 to) { return (n + to - 1) / to * to; }

// [addr, addr + bytes padded to a group) inside both the reserved area and
// sound memory.
bool areaFits(u32 addr, u32 bytes, u32 reservedSize) {
  // The 64-bit sum keeps a size near 4 GiB from wrapping to a small one. Below, subtracting addr
  // after checking its range avoids a wrap as well: 100 bytes pad to 128 and do not fit 64 bytes
  // before the end.
  const uint64_t padded = (uint64_t(bytes) + kGroupBytes - 1) / kGroupBytes * kGroupBytes;
  return padded <= reservedSize && addr < kSoundMemoryBytes && padded <= kSoundMemoryBytes - addr;
}

void loaderThread(void*) {
  sceSifInit();
  sceSifInitRpc(0);
  sceSifSetRpcQueue(&rpcQueue, GetThreadId());
  rpcServer.buffSize = kRecvSize;
  rpcServer.replySize = kReplySize;
  sceSifRegisterRpc(&rpcServer, kRpcServer, loaderFunc, gRpcArg, nullptr, nullptr, &rpcQueue);
  for (;;) {
    // Requests already queued are run before the thread sleeps again.
    SifRpcServerData_t* sd = sceSifGetNextRequest(&rpcQueue);
    if (sd) sceSifExecRequest(sd);
    else SleepThread();
  }
}

}  // namespace

void setError(s32 status) { global_status = status; }
int error() { return (global_status & 1) == 0 ? 1 : 0; }
s32 getStatusCode() { return global_status; }

bool silentBlock(const u8* block) {
  if (block[0] != 0) return false;
  for (u32 i = 2; i < kBlockBytes; ++i)
    if (block[i] != 0) return false;
  return true;
}

void nullVagDataBlock(u8* block) {
  block[0] = 0;
  block[1] = 0;
}

void setLoopPoints(u8* blocks, u32 byteCount, bool first, bool last) {
  const u32 n = byteCount / kBlockBytes;
  if (n == 0) return;
  for (u32 i = 0; i < n; ++i) blocks[i * kBlockBytes + 1] = 0;
  if (first) blocks[1] = BLOCK_LOOP_START;
  if (!last) return;
  u32 i = n;
  // Silence is searched for within this part alone; silentBlock ignores the flag byte, so flags
  // set above do not matter.
  while (i > 0 && silentBlock(blocks + (i - 1) * kBlockBytes)) {
    nullVagDataBlock(blocks + (i - 1) * kBlockBytes);
    --i;
  }
  if (i == 0) {
    // Nothing sounds: the part's last block ends the sample.
    blocks[(n - 1) * kBlockBytes + 1] = BLOCK_END;
  } else if (i == 1) {
    // Only the first block sounds and nothing precedes it here: it ends the
    // sample itself and keeps its data.
    blocks[1] = BLOCK_END;
  } else {
    // With four blocks of which the last is silent, i is 3: block 2, the last one sounding, is
    // cleared and block 1 gets the end flag.
    nullVagDataBlock(blocks + (i - 1) * kBlockBytes);
    blocks[(i - 2) * kBlockBytes + 1] = BLOCK_END;
  }
}

u32 loadSoundSampleToSpu(u32 location, u32 offset, u32 size, u32 /*reservedSize*/, u32 mediaType, u32 spuAddr) {
  if (size == 0) return 0;
  const u32 inSector = offset % kSectorSize;
  // Shifts the read so that the sample's first byte lies on a 64-byte boundary: offset 2096 gives
  // inSector 48 and shift 16, so the data starts at 64.
  const u32 shift = offset % kGroupBytes ? kGroupBytes - offset % kGroupBytes : 0;
  u32 toRead = roundUp(size + inSector, kSectorSize);
  u32 cacheLastSector_;
  u32 chunk;
  if (toRead + shift <= kOnePieceMax) {
    chunk = toRead;
    cacheLastSector_ = 1;
  } else {
    chunk = shift ? kShiftedFirstChunk : kChunkBytes;
    cacheLastSector_ = 0;
  }
  u32 sector = offset / kSectorSize;
  int cur = 0;
  if (!readSectors(location, sector, chunk, cacheLastSector_, mediaType, buffer(cur) + shift)) return 0;

  u32 dataStart = inSector + shift;
  u32 usable = chunk - inSector;
  // Only whole 64-byte groups are sent; the tail is carried to the next chunk. At offset 2096 a
  // first chunk of 0xF800 bytes leaves 63440 usable: 63424 are sent and 16 carried.
  u32 xfer = usable & ~(kGroupBytes - 1);
  u32 carry = usable & (kGroupBytes - 1);
  u32 remaining = size;
  u32 answer = 0;
  bool first = true;
  for (;;) {
    toRead -= chunk;
    sector += chunk / kSectorSize;
    u32 next = 0;
    if (toRead > 0) {
      next = toRead > kChunkBytes ? kChunkBytes : toRead;
      if (toRead <= kChunkBytes) cacheLastSector_ = 1;
    }
    const bool last = next == 0;
    // The current chunk must be in before its bytes are used, and the other
    // buffer's transfer done before that buffer is filled again.
    if (!waitRead(mediaType)) {
      waitTransfer();
      return 0;
    }
    u8* const here = buffer(cur);
    if (!last) {
      waitTransfer();
      u8* const other = buffer(cur ^ 1);
      // The read lands behind the space for the carried tail, so copying the tail in front of it
      // does not touch the incoming data.
      if (!readSectors(location, sector, next, cacheLastSector_, mediaType, other + carry)) return 0;
      if (carry) memcpy(other, here + dataStart + xfer, carry);
    }
    u32 send = xfer;
    if (send > remaining) send = remaining;
    u32 padded = send;
    if (last) {
      // The closing bytes of the sample go too, padded to a whole group.
      send = remaining;
      padded = roundUp(send, kGroupBytes);
      memset(here + dataStart + send, 0, padded - send);
    }
    if (padded > 0) {
      setLoopPoints(here + dataStart, padded, first, last);
      startTransfer(here + dataStart, spuAddr, padded, mediaType);
      first = false;
    }
    remaining -= send;
    spuAddr += send;
    answer += send;
    dataStart = 0;
    if (last) break;
    xfer = (next + carry) & ~(kGroupBytes - 1);
    carry = (next + carry) & (kGroupBytes - 1);
    chunk = next;
    cur ^= 1;
  }
  // The reply must not go out, nor the next request reuse the buffer, while the last transfer is
  // running.
  waitTransfer();
  return answer;
}

u32 issueSampleLoad(const SampleLoadParam& req) {
  // strlen below needs a terminator inside the field.
  if (!memchr(req.path, 0, sizeof req.path)) {
    printf("### bankfill, sample path not terminated\n");
    return 0;
  }
  // Read as signed, so a location with the top bit set counts as no file and loads nothing.
  s32 location = s32(req.location);
  bool opened = false;
  if (req.path[0]) {
    discwell::FileInfoParam p{};
    const size_t len = strlen(req.path);
    if (len >= sizeof p.filename) {
      printf("### bankfill, sample path too long\n");
      return 0;
    }
    memcpy(p.filename, req.path, len + 1);
    p.mediaType = req.mediaType;
    // Read only: a lookup must never create or empty a file.
    p.flags = discwell::OPEN_READ;
    discwell::FileInfoReturn r{};
    // A failed call gives up on the sample. A call that succeeds with r.ok zero keeps the location
    // from the request, and nothing is closed afterwards.
    if (!callDiscwell(discwell::EXPORT_FILE_INFO, &p, &r)) {
      location = -1;
    } else if (r.ok) {
      location = s32(r.lsn);
      opened = true;
    }
  }
  u32 bytes = 0;
  if (location >= 0) {
    if (!req.stereo) {
      // The size test comes first because the unsigned subtraction would wrap for a size below the
      // header's.
      if (req.size >= kMonoHeader && areaFits(req.spuAddr, req.size - kMonoHeader, req.reservedSize))
        bytes = loadSoundSampleToSpu(u32(location), req.offset + kMonoHeader, req.size - kMonoHeader,
                                     req.reservedSize, req.mediaType, req.spuAddr);
      else
        printf("### bankfill, sample of %u bytes does not fit at 0x%x\n", req.size, req.spuAddr);
    } else if (req.stereoLayout == 1) {
      // Both channels follow one header: a size of 10064 gives 5000 bytes each, the left at offset
      // + 64 and the right at offset + 5064. Both areas are checked before anything is sent.
      const u32 half = req.size >= kStereoHeader ? (req.size - kStereoHeader) / 2 : 0;
      if (req.size >= kStereoHeader && areaFits(req.spuAddr, half, req.reservedSize) &&
          areaFits(req.spuAddrRight, half, req.reservedSize)) {
        const u32 left = loadSoundSampleToSpu(u32(location), req.offset + kStereoHeader, half, req.reservedSize,
                                              req.mediaType, req.spuAddr);
        const u32 right = loadSoundSampleToSpu(u32(location), req.offset + kStereoHeader + half, half,
                                               req.reservedSize, req.mediaType, req.spuAddrRight);
        // Half a stereo sample is no sample.
        bytes = left && right ? left + right : 0;
      } else {
        printf("### bankfill, stereo sample of %u bytes does not fit at 0x%x / 0x%x\n", req.size, req.spuAddr,
               req.spuAddrRight);
      }
    }
  }
  if (opened) {
    discwell::FileCloseParam c{u32(location), req.mediaType, {0, 0}};
    callDiscwell(discwell::EXPORT_CLOSE, &c, nullptr);
  }
  return bytes;
}

void* loaderFunc(int, void* data, int size) {
  rpcLoadReturn.status = u32(global_status);
  rpcLoadReturn.bytes = 0;
  // Status 2 refuses the load, while 0, 1 and 3 go on. The reply then holds the status and 0
  // bytes.
  if ((global_status & 1) == 0 && (global_status & 2) != 0) return &rpcLoadReturn;
  if (size < kRequestBytes) {
    printf("### bankfill, load request of %d bytes is short\n", size);
    return &rpcLoadReturn;
  }
  LoadRequest req;
  // A request may come without its last 8 bytes, which are zeroed here instead of being read.
  memcpy(&req, data, kRequestBytes);
  memset(req.sample.unused, 0, sizeof req.sample.unused);
  if (req.command == kCommandLoad) rpcLoadReturn.bytes = issueSampleLoad(req.sample);
  return &rpcLoadReturn;
}

int start(int, char**) {
  global_status = 1;
  transferPending = false;
  rpcQueue = SifRpcDataQueue_t{};
  rpcServer = SifRpcServerData_t{};
  // The lookup finds a library that is already resident, so the disc server has to be started
  // before this module.
  discwellImport.entry4 = reinterpret_cast<discwell::DiscwellEntryFn>(
      FindLibraryEntry(discwellImport.name, discwellImport.version, discwell::kExportEntryIndex));
  if (!discwellImport.entry4) {
    printf("bankfill: library discwell is not resident\n");
    return NO_RESIDENT_END;
  }
  FlushDcache();
  const iop_thread_t thread{kThreadAttr, 0, loaderThread, kThreadStack, kThreadPriority};
  const int thid = CreateThread(&thread);
  if (thid <= 0) return NO_RESIDENT_END;
  StartThread(thid, nullptr);
  return RESIDENT_END;
}

namespace {
const ModuleRegistration registration("bankfill.irx", start);
}

}  // namespace bankfill
