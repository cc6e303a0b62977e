// The file layer: every file on the disc, the host or a memory card is read
// and written through the disc server. Reads move whole 2,048-byte sectors
// into an EE buffer (the handle's lease) and copy the wanted bytes out; a
// prefetch fills the shared 1 MiB read-ahead ring so that later reads of
// that range need no transfer.
#pragma once

#include "utils/types.h"
#include "utils/zstring.h"

class DiscwellClient;
class Ps2FileHandle;

// An open file; SYS_FILE_INVALID when an open failed.
typedef intptr_t SysFileHandle;
constexpr SysFileHandle SYS_FILE_INVALID = -1;

// Open modes handed to the disc server.
enum : int {
  SYS_FILE_READ = 1,     // read, or read and write at the end
  SYS_FILE_CREATE = 2,   // create or truncate for writing
  SYS_FILE_UPDATE = 4,   // read and write in place, created when missing
};

// Entry kinds of a find record.
enum : int { SYS_FIND_FILE = 1, SYS_FIND_DIRECTORY = 2 };

constexpr int kSysFindPathSize = 1024;

// Filled by sysFindFirst and sysFindNext.
struct SysFindRecord {
  SysFindRecord() : handle(0), kind(0), size(0), client(nullptr) { path[0] = 0; }

  u64 handle;               // the server's directory handle + 1; 0 when none
  int kind;                 // SYS_FIND_FILE or SYS_FIND_DIRECTORY
  String directory;         // the (mapped) directory being listed
  char path[kSysFindPathSize];  // current entry's full path; empty at the end
  u32 size;
  DiscwellClient* client;
};

SysFileHandle sysFileOpen(const char* path, int mode, int unused);
int sysFileClose(SysFileHandle file);
// Bytes delivered; a null destination skips them.
s32 sysFileRead(SysFileHandle file, void* destination, s32 count);
// Bytes delivered from `position`; the handle's read position stays where
// it was, so readers sharing a handle do not move each other.
s32 sysFileReadAt(SysFileHandle file, u64 position, void* destination, s32 count);
s32 sysFileWrite(SysFileHandle file, const void* source, s32 count);
// Why the file's last write stopped short: the host's error (an errno
// value, as the disc server answered it), 0 when it gave none.
int sysFileWriteError(SysFileHandle file);
// whence 0: from the start; 1: from the position; 2: back from the end
// (size - offset). The new position, never below 0.
s64 sysFileSeek(SysFileHandle file, s64 offset, int whence);
u32 sysFileSize(SysFileHandle file);
s64 sysFileTime(SysFileHandle file);
int sysFileFlush(SysFileHandle file);

// Starts a background read of [offset, offset + count) into the ring.
SysFileHandle sysFilePrefetch(SysFileHandle file, u32 offset, u32 count);
// 1 while a transfer is in flight, -1 when the last one failed, else 0.
int sysFilePrefetchDone(SysFileHandle file, bool wait);
void sysFileCancelPrefetch(SysFileHandle file);
u32 sysFilePrefetchLimit();

int sysFileRemove(const char* path);
int sysFindFirst(const char* directory, SysFindRecord* record);
int sysFindNext(SysFindRecord* record);
int sysFindClose(SysFindRecord* record);
int sysMakeDirectory(const char* path);
int sysRemoveDirectory(const char* path);
int sysFileDeviceKind(SysFileHandle file);
int sysFileServerHandle(SysFileHandle file);

// Creates the read-ahead ring (done on first use).
void sysFileLayerInit();

// Case-insensitive match of the entry's name (after its last '/') against
// a pattern of '.'-separated parts with '*' ending a part.
bool matchWildcard(const char* pattern, const char* entryPath);

class DirectoryIterator {
 public:
  explicit DirectoryIterator(const char* directory);
  ~DirectoryIterator();

  // Empty once the listing is exhausted (or could not be opened).
  const char* entryName() const;
  int entryKind() const;
  u32 entrySize() const;
  // False at the end of the listing.
  bool next();

 private:
  DirectoryIterator(const DirectoryIterator&) = delete;
  DirectoryIterator& operator=(const DirectoryIterator&) = delete;

  String m_directory;
  SysFindRecord* m_record;
};

class DirectoryFilter {
 public:
  // kinds: 1 files, 2 directories, 3 both. Positions on the first match.
  DirectoryFilter(const char* directory, const char* pattern, int kinds);

  bool matches() const;
  // Moves to the next matching entry; false at the end.
  bool next();
  const char* entryName() const { return m_iterator.entryName(); }
  int entryKind() const { return m_iterator.entryKind(); }

 private:
  DirectoryIterator m_iterator;
  String m_pattern;
  int m_kinds;
};
