// discwell: the IOP disc file server. RPC server 100 answers the EE's file
// requests (open, sector loads, close, write, delete, directories) from the
// disc image and the file manager's devices, and library "discwell" exports
// a read entry for other IOP modules. The records below are the wire format
// (32-bit little-endian fields) shared with the EE client.
#pragma once

#include <cstdint>

namespace discwell {

typedef uint8_t u8;
typedef uint32_t u32;
typedef int32_t s32;

constexpr int kRpcServer = 100;
constexpr u32 kSectorSize = 2048;

// Media types: below 2 files of the file manager, 2 and up the disc.
enum : u32 { MEDIA_HOST = 0, MEDIA_MEMORY_CARD = 1, MEDIA_DISC = 2 };

// RPC commands.
enum : int {
  CMD_FILE_INFO = 1,
  CMD_LOAD = 2,
  CMD_CLOSE = 3,
  CMD_WRITE = 4,
  CMD_DELETE = 5,
  CMD_DIR_OPEN = 6,
  CMD_DIR_READ = 7,
  CMD_DIR_CLOSE = 8,
  CMD_DIR_CREATE = 9,
  CMD_DIR_DELETE = 10,
  CMD_LAST_ERROR = 11,
};

// The module's last error.
enum IopCdError : u32 {
  ERR_NONE = 0,
  ERR_DRIVE = 1,
  ERR_NO_DISC = 2,
  ERR_TRAY_OPEN = 4,
  ERR_READ = 5,
  ERR_UNSUPPORTED_DISC = 6,
  ERR_FILE = 7,
  ERR_TRANSFER = 8,
  ERR_WRITE = 9,
  // A load named a disc file opened on an earlier disc (see
  // DataLoadParam::discId); it reads nothing until opened again.
  ERR_DISC_CHANGED = 10,
};

struct FileInfoParam {
  char filename[255];
  u8 align0;
  u32 mediaType;
  s32 flags;
  char pad[17];
  u8 align1[3];
};
static_assert(sizeof(FileInfoParam) == 284, "FileInfoParam layout");

struct FileInfoReturn {
  u32 ok;
  u32 size;
  u32 lsn;
  u32 discId;  // a disc file's disc (its disc generation); 0 otherwise
};
static_assert(sizeof(FileInfoReturn) == 16, "FileInfoReturn layout");

struct FileCloseParam {
  u32 fd;
  u32 mediaType;
  u32 pad[2];
};
static_assert(sizeof(FileCloseParam) == 16, "FileCloseParam layout");

struct FileCloseReturn {
  u32 ok;
  u32 pad[3];
};
static_assert(sizeof(FileCloseReturn) == 16, "FileCloseReturn layout");

struct DataLoadParam {
  u32 lsn;
  u32 offset;
  u32 sCount;
  u32 eeDestAddr;
  u32 mediaType;
  u32 discId;  // the open's discId: a disc load from another disc fails; 0 checks nothing
  u32 pad[2];
};
static_assert(sizeof(DataLoadParam) == 32, "DataLoadParam layout");

struct DataLoadReturn {
  u32 ok;
  u32 lsn;
  u32 bytesRead;
  u32 eeDestAddr;
};
static_assert(sizeof(DataLoadReturn) == 16, "DataLoadReturn layout");

constexpr int kWriteChunk = 1024;

struct DataWriteParam {
  s32 fd;
  s32 offset;
  s32 bytes;
  s32 pad;
  char data[kWriteChunk];
};
static_assert(sizeof(DataWriteParam) == 1040, "DataWriteParam layout");

struct DataWriteReturn {
  s32 bytesWritten;
  u32 pad[3];
};
static_assert(sizeof(DataWriteReturn) == 16, "DataWriteReturn layout");

struct DirectoryNameParam {
  char path[255];
  char pad[5];
};
static_assert(sizeof(DirectoryNameParam) == 260, "DirectoryNameParam layout");

struct DirectoryFdParam {
  s32 fd;
  s32 pad[3];
};
static_assert(sizeof(DirectoryFdParam) == 16, "DirectoryFdParam layout");

struct DirectoryReturn {
  s32 fd;
  s32 ok;
  s32 pad[2];
};
static_assert(sizeof(DirectoryReturn) == 16, "DirectoryReturn layout");

struct DirectoryReadReturn {
  char ok;
  char path[255];
  s32 isDir;
  s32 size;
  s32 createTime;
  s32 modifyTime;
};
static_assert(sizeof(DirectoryReadReturn) == 272, "DirectoryReadReturn layout");

struct GetLastErrorReturn {
  u32 error;
  char pad[12];
};
static_assert(sizeof(GetLastErrorReturn) == 16, "GetLastErrorReturn layout");

// Passed by address to the export entry (IOP only).
struct IopGetSectorsParam {
  u32 start_;
  u32 offset_;
  u32 sectorCount_;
  u32 cacheLastSector_;
  u32 mediaType_;
};
static_assert(sizeof(IopGetSectorsParam) == 20, "IopGetSectorsParam layout");

// Export entry types.
enum : int { EXPORT_READ = 0, EXPORT_WAIT = 1, EXPORT_FILE_INFO = 2, EXPORT_CLOSE = 3 };
// Index of the read entry in the "discwell" export table.
constexpr int kExportEntryIndex = 4;
constexpr uint16_t kExportVersion = 0x0101;

// The export entry: 1 on success, 0 on failure.
int discwellIOPEntry(int type, void* param, void* ret);
typedef int (*DiscwellEntryFn)(int type, void* param, void* ret);

// The server's dispatch (RPC function of server 100).
void* respFunc(int command, void* data, int size);

// Module start: 0 to stay resident, 1 when the server thread failed.
int start(int argc, char** argv);

// Sector cache: 128 sectors, runs appended in arrival order.
constexpr int kCacheSectors = 128;
constexpr u32 kSmallLoadSectors = 64;

struct SectorCache {
  u32 startLsn;
  u32 endLsn;  // inclusive
  u8* bufPos;
};

int findInSectorCache(u32 lsn, u32 sCount);  // entry index or -1
void addToSectorCache(u32 lsn, u32 sCount);
void flushSectorCache();
extern SectorCache global_sectCache[kCacheSectors];
extern int global_cacheCount;
extern u32 global_cacheSectorsUsed;
extern u8* global_cacheBufferPos;

void rpcFileInfo(FileInfoParam* param, FileInfoReturn* ret);

}  // namespace discwell
