// bankfill: the IOP sample loader. RPC server 200 takes one load request per
// sample, reads the sample on the IOP through the disc server's exported
// read entry, marks its ADPCM blocks for playback and moves it into SPU2
// memory by libsd voice transfers while the next piece is read. The records
// below are the wire format (32-bit little-endian fields) shared with the
// EE's audio device.
#pragma once

#include <cstdint>

namespace bankfill {

typedef uint8_t u8;
typedef uint32_t u32;
typedef int32_t s32;

constexpr int kRpcServer = 200;
constexpr int kRecvSize = 16384;
constexpr int kReplySize = 16;
constexpr u32 kCommandLoad = 1;

constexpr u32 kSectorSize = 2048;
constexpr u32 kBlockBytes = 16;
constexpr u32 kGroupBytes = 64;
constexpr u32 kMonoHeader = 48;
constexpr u32 kStereoHeader = 64;
constexpr u32 kBufferBytes = 0x10800;
constexpr u32 kOnePieceMax = 0x20000;
constexpr u32 kChunkBytes = 0x10000;
constexpr u32 kShiftedFirstChunk = 0xF800;
constexpr u32 kSoundMemoryBytes = 2u * 1024u * 1024u;
constexpr u32 kPathBytes = 256;

// Block flag bytes written by the loader.
enum : u8 { BLOCK_END = 1, BLOCK_LOOP_START = 6 };

// The sample part of a load request (after the command word).
struct SampleLoadParam {
  char path[kPathBytes];
  u32 location;
  u32 offset;
  u32 size;
  u32 reservedSize;
  u32 spuAddr;
  u32 spuAddrRight;
  u32 mediaType;
  u32 stereo;
  u32 stereoLayout;
  u8 unused[8];
};
static_assert(sizeof(SampleLoadParam) == 300, "SampleLoadParam layout");

struct LoadRequest {
  u32 command;
  SampleLoadParam sample;
};
static_assert(sizeof(LoadRequest) == 304, "LoadRequest layout");
// Bytes of a request the loader reads.
constexpr int kRequestBytes = 296;

struct LoadReturn {
  u32 status;
  u32 bytes;
  u32 unused[2];
};
static_assert(sizeof(LoadReturn) == 16, "LoadReturn layout");

// Status; bit 0 clear with bit 1 set would be fatal.
extern s32 global_status;

// Module start: 0 to stay resident, 1 when the thread failed or the disc
// server's export is missing.
int start(int argc, char** argv);

// The server's function.
void* loaderFunc(int fno, void* data, int size);

// One sample: the bytes moved into sound memory, 0 when nothing was loaded.
u32 issueSampleLoad(const SampleLoadParam& req);

// One run of ADPCM data from the file into SPU2 memory at spuAddr: the run's
// bytes sent (a closing partial group goes padded with zero bytes), 0 on a
// read failure.
u32 loadSoundSampleToSpu(u32 location, u32 offset, u32 size, u32 reservedSize, u32 mediaType, u32 spuAddr);

// Flags the byteCount / 16 blocks at `blocks`: the first block 6 when
// `first`, every other 0; when `last`, the end is set before the last
// sounding block and the blocks from there on are cleared.
void setLoopPoints(u8* blocks, u32 byteCount, bool first, bool last);
// Clears a block's shift/filter and flag bytes.
void nullVagDataBlock(u8* block);
// True when a block's data (all but the flag byte) is zero.
bool silentBlock(const u8* block);

void setError(s32 status);
int error();
s32 getStatusCode();

}  // namespace bankfill
