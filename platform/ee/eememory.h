// EE main memory on the host: one region reserved at a fixed low virtual
// address so that an EE address equals the host address of the byte it
// names. The heap grows through eeSbrk from the region's base up to the
// limit (environment variable ZY_EE_HEAP_LIMIT, default 0x1FF0000).
#pragma once

#include <cstddef>
#include <cstdint>

// Lowest EE address of main memory on the host (where console programs load).
constexpr uint32_t EE_MEMORY_BASE = 0x00100000;
// Default upper limit of the heap, the console's.
constexpr uint32_t EE_MEMORY_DEFAULT_LIMIT = 0x01FF0000;
// EE main memory must stay below the first segment bit.
constexpr uint32_t EE_MEMORY_MAX_LIMIT = 0x10000000;

// Reserves the region on first use; false when it could not be mapped.
bool eeMemoryReady();
// The exclusive upper limit of EE main memory.
uint32_t eeMemoryLimit();
// The current break: memory in [EE_MEMORY_BASE, break) is usable.
uint32_t eeMemoryBreak();

// Extends the break by `bytes` (made readable and writable) and answers the
// previous break; answers null when the region cannot hold it.
void* eeSbrk(uint32_t bytes);

// True when [address, address + length) lies inside usable EE main memory.
bool eeMemoryContains(uint32_t address, uint32_t length);
bool eeMemoryContainsPtr(const void* p, size_t length);

// Reports a host pointer that has no EE address and ends the program.
[[noreturn]] void eeAddressOutside(const void* p);

// The one place where EE addresses and host pointers meet. A pointer
// outside EE memory (stack, host heap) would become a plausible address
// once cut to 32 bits: it fails loudly instead. One past the end is an
// address too.
inline void* eePointer(uint32_t address) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}
inline uint32_t eeAddress(const void* p) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  if (a < EE_MEMORY_BASE || a > eeMemoryLimit()) eeAddressOutside(p);
  return static_cast<uint32_t>(a);
}

// The view an EE program has of an address it may dereference: main memory
// through any of its segments (cached, uncached 0x20000000, uncached
// accelerated 0x30000000), the scratchpad (0x70000000) or a VU memory, for
// [address, address + bytes). On the host every segment of a main-memory
// block is the block itself. Anything else fails loudly.
void* eeView(uint32_t address, uint32_t bytes);

// Parses a limit setting (decimal or 0x hex); answers the default for a
// missing or unusable value and reports why on standard error.
uint32_t eeParseMemoryLimit(const char* text);
