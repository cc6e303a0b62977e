// The platform facade: start-up, IOP modules, paths and devices, the heap
// end, address checks, and the services this platform lacks.
#pragma once

#include "utils/types.h"

// Device kinds answered by sysDeviceKind (the media type the disc server
// receives).
enum : int {
  SYS_DEVICE_HOST = 0,
  SYS_DEVICE_MEMORY_CARD = 1,
  SYS_DEVICE_CD = 2,
  SYS_DEVICE_DVD = 3,
  SYS_DEVICE_OTHER = 4,
};

// Start-up and the IOP.
void sysStartup(const char* directory);
void sysInitIop();
void sysRebootIop();
bool sysLoadIopModule(const char* name, int argLength, const char* args);

// The root device every relative path resolves against.
void sysSetRoot(const char* path);
const char* sysRoot();

// A newly allocated device path (free it with delete[]), or null when the
// path needs no mapping.
char* sysMapPath(const char* path);
int sysDeviceKind(const char* path);

// The platform heap. sysHeapEnd(n) with n > 0 extends the heap by n bytes
// and answers the previous end; with n == 0 it answers the current end.
// Null when the heap cannot be extended.
void* sysHeapEnd(u32 n);
void sysHeapMarkStart();
// Grows the heap for the allocator: answers the start of the new block and
// stores the granted size in *size (0 and null when nothing can be given).
void* sysHeapGrow(u32* size);
u32 sysHeapUsed();

// The size sysHeapGrow grants for a request of `size` when the heap ends at
// `end` below `limit`; *pad receives the alignment bytes placed before it.
u32 sysHeapGrantSize(u32 end, u32 size, bool first, u32 limit, u32* pad);

// 0 for a usable EE address, -1 otherwise.
int sysIsValidAddress(u32 address);

[[noreturn]] void sysAssertFailed(const char* expression, const char* file, int line);

// Services this platform does not have: every call answers "absent".
const char* sysGetEnv(const char* name);
int sysLoadLibrary(const char* path);
const char* sysLibraryError();
int sysUnloadLibrary(int handle);
int sysGetIntSetting(const char* name, int* value);
int sysGetStringSetting(const char* name, char* buffer, int size);
