// discwell's files through the IOP file manager (host and memory-card
// devices). Callers hold the module's entry semaphore.
#pragma once

#include "iopmodules/discwell/iopcdvdio.h"

namespace discwell {

// Open flags of a file request: 1 read, 2 create or replace, 4 read and
// write in place (a missing file is created empty, nothing is truncated).
enum : s32 { OPEN_READ = 0x1, OPEN_CREATE = 0x2, OPEN_WRITE = 0x4 };

extern dirEntry ioDirEntry;

// Opens a file: bit 0 opens an existing file (read-write, appending, or
// read-only when bit 0 alone is set and the file may not be written) and
// never creates one; bit 1 creates or truncates it for writing; bit 2 opens
// it for reading and writing in place, creating it empty when missing.
dirEntry* findFile(const char* fname, s32 flags);
int closeFile(int fd);
int deleteFile(const char* fname);
// Bytes read (0 at the end of the file) or a negative error.
int issueRead(int fd, u32 offset, u32 sectorCount, void* buf, int printOut);
int issueWrite(int fd, int offset, int bytes, const void* buf);

}  // namespace discwell
