/*
 * Backs EE main memory with one private mapping at the EE's own addresses, which is what lets a
 * plain cast translate between the two. The first call that needs the state reserves the range up
 * to the limit with no access rights. eeSbrk then opens it in whole pages as the break rises;
 * nothing here lowers the break. The lock guards the break and the committed end, while the limit
 * and the ready flag stay fixed once the reservation has run.
 */
#include "ee/eememory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "hw/hostnumber.h"
#include "hw/regbus.h"

#ifndef MAP_FIXED_NOREPLACE
#define MAP_FIXED_NOREPLACE 0x100000
#endif

namespace {

struct EeMemory {
  bool ready = false;
  uint32_t limit = EE_MEMORY_DEFAULT_LIMIT;
  uint32_t brk = EE_MEMORY_BASE;
  uint32_t committed = EE_MEMORY_BASE;  // page-aligned end of the writable part
  std::mutex lock;
};

EeMemory& memory() {
  // Never freed, so calls made while static objects are being destroyed still find it.
  static EeMemory* m = new (std::malloc(sizeof(EeMemory))) EeMemory();
  return *m;
}

uint32_t pageSize() {
  static const uint32_t size = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
  return size;
}

void reserve(EeMemory& m) {
  m.limit = eeParseMemoryLimit(std::getenv("ZY_EE_HEAP_LIMIT"));
  const size_t length = m.limit - EE_MEMORY_BASE;
  void* want = eePointer(EE_MEMORY_BASE);
  void* got = mmap(want, length, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
  // A kernel that doesn't know the no-replace flag treats the address as a hint and may map
  // elsewhere, so a misplaced region is given back.
  if (got == MAP_FAILED || got != want) {
    if (got != MAP_FAILED) munmap(got, length);
    std::fprintf(stderr, "EE memory: cannot reserve 0x%08x-0x%08x: %s\n", EE_MEMORY_BASE,
                 m.limit, got == MAP_FAILED ? std::strerror(errno) : "address taken");
    return;
  }
  m.ready = true;
}

EeMemory& readyMemory() {
  // A failed reservation is not retried: ready stays false and eeSbrk keeps answering null.
  static std::once_flag once;
  EeMemory& m = memory();
  std::call_once(once, [&m] { reserve(m); });
  return m;
}

}  // namespace

uint32_t eeParseMemoryLimit(const char* text) {
  if (text == nullptr || *text == '\0') return EE_MEMORY_DEFAULT_LIMIT;
  uint64_t value = 0;
  const uint32_t page = pageSize();
  if (hostnumber::read(text, EE_MEMORY_MAX_LIMIT, &value) != hostnumber::Read::kNumber ||
      value < EE_MEMORY_BASE + page) {
    std::fprintf(stderr,
                 "ZY_EE_HEAP_LIMIT: \"%s\" is not an address from 0x%x to 0x%x (rounded down to a page, it must "
                 "lie above 0x%x); using 0x%x\n",
                 text, EE_MEMORY_BASE + page, EE_MEMORY_MAX_LIMIT, EE_MEMORY_BASE, EE_MEMORY_DEFAULT_LIMIT);
    return EE_MEMORY_DEFAULT_LIMIT;
  }
  // With 4096-byte pages 0x101234 becomes 0x101000. The check above keeps the result at least one
  // page above the base.
  return static_cast<uint32_t>(value) & ~(page - 1);
}

bool eeMemoryReady() { return readyMemory().ready; }

void eeAddressOutside(const void* p) {
  std::fprintf(stderr, "EE memory: host pointer %p lies outside EE memory (0x%08x-0x%08x): it has no EE address\n", p,
               EE_MEMORY_BASE, eeMemoryLimit());
  std::abort();
}

uint32_t eeMemoryLimit() { return readyMemory().limit; }

uint32_t eeMemoryBreak() {
  EeMemory& m = readyMemory();
  std::lock_guard<std::mutex> guard(m.lock);
  return m.brk;
}

void* eeSbrk(uint32_t bytes) {
  EeMemory& m = readyMemory();
  if (!m.ready) return nullptr;
  std::lock_guard<std::mutex> guard(m.lock);
  // Compared by subtraction because brk + bytes could wrap; brk never exceeds the limit.
  if (bytes > m.limit - m.brk) return nullptr;
  const uint32_t old = m.brk;
  const uint32_t newBreak = old + bytes;
  if (newBreak > m.committed) {
    const uint32_t page = pageSize();
    // With 4096-byte pages, a first request of 0x1801 bytes moves the break to 0x101801 and
    // commits up to 0x102000; a further 0x100 bytes then need no mprotect.
    const uint32_t end = (newBreak + page - 1) & ~(page - 1);
    if (mprotect(eePointer(m.committed), end - m.committed, PROT_READ | PROT_WRITE) != 0) {
      std::fprintf(stderr, "EE memory: cannot commit 0x%08x-0x%08x: %s\n", m.committed, end,
                   std::strerror(errno));
      return nullptr;
    }
    m.committed = end;
  }
  m.brk = newBreak;
  return eePointer(old);
}

bool eeMemoryContains(uint32_t address, uint32_t length) {
  const uint32_t brk = eeMemoryBreak();
  // The order matters: address <= brk keeps the subtraction from wrapping. The break itself passes
  // with length 0.
  return address >= EE_MEMORY_BASE && address <= brk && length <= brk - address;
}

bool eeMemoryContainsPtr(const void* p, size_t length) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  // Checked before the casts, which would turn 0x100101000 into the plausible 0x101000.
  if (a > UINT32_MAX || length > UINT32_MAX) return false;
  return eeMemoryContains(static_cast<uint32_t>(a), static_cast<uint32_t>(length));
}

void* eeView(uint32_t address, uint32_t bytes) { return hw::dmaHostPointer(address, bytes, "EE view"); }
