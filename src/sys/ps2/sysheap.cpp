// The platform heap the allocator grows, address checks, assertions, and the
// services this platform lacks.
#include "sys/ps2/sysplatform.h"

#include <cstdio>
#include <cstdlib>

#include "ee/eememory.h"

namespace {

constexpr u32 FIRST_GROWTH = 0x1800000;
constexpr u32 MIN_GROWTH = 0x200000;

struct HeapMarks {
  u32 end = 0;  // cached heap end; 0 until first read
  u32 start = 0;
  bool startMarked = false;
  bool firstGrowth = true;
};

HeapMarks g_heap;

u32 cachedEnd() {
  if (g_heap.end == 0) g_heap.end = eeMemoryBreak();
  return g_heap.end;
}

}  // namespace

void* sysHeapEnd(u32 n) {
  if (n == 0) return eePointer(cachedEnd());
  void* previous = eeSbrk(n);
  if (previous == nullptr) return nullptr;
  g_heap.end = eeAddress(previous) + n;
  return previous;
}

void sysHeapMarkStart() {
  if (g_heap.startMarked) return;
  g_heap.start = cachedEnd();
  g_heap.startMarked = true;
}

u32 sysHeapUsed() {
  const u32 start = g_heap.startMarked ? g_heap.start : EE_MEMORY_BASE;
  return cachedEnd() - start;
}

u32 sysHeapGrantSize(u32 end, u32 size, bool first, u32 limit, u32* pad) {
  const u32 align = (0u - end) & 15u;
  *pad = align;
  if (end >= limit || limit - end <= align) return 0;
  const u32 room = limit - end - align;
  const u32 asked = size;
  if (first) {
    if (size < FIRST_GROWTH) size = FIRST_GROWTH;
  } else {
    if (static_cast<u64>(size) + align < MIN_GROWTH) size = MIN_GROWTH;
    // Everything up to the limit, or the minimum growth when even that is
    // less than was asked for.
    if (size != room) size = room < asked ? MIN_GROWTH : room;
  }
  // Never past the limit: the caller then gets less than it asked for.
  return size < room ? size : room;
}

void* sysHeapGrow(u32* size) {
  u32 pad = 0;
  const u32 grant = sysHeapGrantSize(cachedEnd(), *size, g_heap.firstGrowth, eeMemoryLimit(), &pad);
  if (grant == 0 || (pad > 0 && sysHeapEnd(pad) == nullptr)) {
    *size = 0;
    return nullptr;
  }
  void* block = sysHeapEnd(grant);
  if (block == nullptr) {
    *size = 0;
    return nullptr;
  }
  g_heap.firstGrowth = false;
  *size = grant;
  return block;
}

int sysIsValidAddress(u32 address) {
  const u32 segment = address & 0xF0000000u;
  const u32 offset = address & 0x0FFFFFFFu;
  if (segment != 0 && segment != 0x20000000u && segment != 0x30000000u && segment != 0x70000000u)
    return -1;
  if (address & 1u) return -1;
  if (segment == 0x70000000u && offset >= 0x4000u) return -1;
  return 0;
}

void sysAssertFailed(const char* expression, const char* file, int line) {
  std::fprintf(stderr, "Assert failed: %s, file %s, line %d\n", expression, file, line);
  std::fflush(stderr);
  std::abort();
}

const char* sysGetEnv(const char*) { return nullptr; }
int sysLoadLibrary(const char*) { return -1; }
const char* sysLibraryError() { return nullptr; }
int sysUnloadLibrary(int) { return -1; }
int sysGetIntSetting(const char*, int*) { return -1; }
int sysGetStringSetting(const char*, char*, int) { return -1; }
