// The host IOP's kernel libraries: threads (thbase), semaphores (thsemap),
// interrupt masking (intrman), system memory (sysmem), the loader's library
// table (loadcore), console output (stdio) and the C helpers (sysclib).
//
// IOP threads are host threads that run only while holding the one IOP CPU
// lock; every blocking call here releases it while it waits. The calls live
// in namespace iop so they never clash with the EE kernel's calls of the same
// names.
#pragma once

#include <cctype>
#include <cstdint>
#include <cstring>
#include <cstdio>

namespace iop {

typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef uint64_t u64;

// Kernel error codes (negative answers).
enum {
  KE_OK = 0,
  KE_ERROR = -1,
  KE_NO_MEMORY = -400,
  KE_ILLEGAL_THID = -406,
  KE_UNKNOWN_THID = -407,
  KE_UNKNOWN_SEMID = -408,
  KE_SEMA_OVF = -420,
  KE_NOT_DORMANT = -414,
};

// ---- thbase -------------------------------------------------------------
enum { TH_C = 0x02000000 };

struct iop_thread_t {
  u32 attr;
  u32 option;
  void (*thread)(void* arg);
  u32 stacksize;
  u32 priority;
};

struct iop_sys_clock_t {
  u32 lo;
  u32 hi;
};

int CreateThread(const iop_thread_t* param);
int StartThread(int thid, void* arg);
int GetThreadId();
int SleepThread();
int WakeupThread(int thid);
int iWakeupThread(int thid);
int DelayThread(int usec);
void USec2SysClock(u32 usec, iop_sys_clock_t* clock);

// ---- thsemap ------------------------------------------------------------
enum { SA_THFIFO = 0, SA_THPRI = 1 };

struct iop_sema_t {
  u32 attr;
  u32 option;
  int initial;
  int max;
};

int CreateSema(const iop_sema_t* param);
int DeleteSema(int semid);
int SignalSema(int semid);
int iSignalSema(int semid);
int WaitSema(int semid);
int PollSema(int semid);

// ---- intrman ------------------------------------------------------------
// Interrupt handlers take the IOP CPU lock too, so a running IOP thread is
// never interrupted: masking only has to keep its nesting count.
int CpuDisableIntr();
int CpuEnableIntr();

// ---- sysmem -------------------------------------------------------------
enum { ALLOC_FIRST = 0, ALLOC_LAST = 1, ALLOC_ADDRESS = 2 };
// The IOP's memory: 2 MiB shared by every module.
constexpr u32 kIopMemorySize = 2u * 1024u * 1024u;

void* AllocSysMemory(int mode, int size, void* addr);
int FreeSysMemory(void* ptr);
// Bytes currently allocated through AllocSysMemory.
u32 QueryAllocatedMemory();

// ---- loadcore -----------------------------------------------------------
typedef void (*iop_export_fn)();

constexpr u32 kExportTableMagic = 0x41C00000u;

// A library export table. Entries are pointer-sized on the host; the list
// ends with a null entry.
struct iop_library_t {
  u32 magic;
  iop_library_t* next;
  u16 version;
  u16 flags;
  char name[8];  // exactly 8 characters, no terminator
  const iop_export_fn* entries;
};

void FlushDcache();
int RegisterLibraryEntries(iop_library_t* lib);
// Finds entry `index` of the library `name` (8 characters) whose major
// version matches and whose minor version is at least the asked one (the
// loader's import binding). Null when absent.
iop_export_fn FindLibraryEntry(const char* name, u16 version, int index);

// ---- stdio / sysclib ----------------------------------------------------
// The IOP console is the host's standard output; the C helpers are the host's.
using ::memcpy;
using ::memset;
using ::printf;
using ::strcmp;
using ::strcpy;
using ::strlen;
using ::strncmp;
using ::strstr;
using ::toupper;

}  // namespace iop
