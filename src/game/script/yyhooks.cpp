/*
 * Serves the scanners' memory hooks from one of two sources picked at build time: the C library's
 * heap under ZY_SYSTEM_ALLOC, otherwise the engine's global allocator.
 */
#include "game/script/yyhooks.h"

#include <cstring>

#include "utils/allocator.h"

#if defined(ZY_SYSTEM_ALLOC)
#include <cstdlib>
#include <malloc.h>
#endif

namespace {

#if defined(ZY_SYSTEM_ALLOC)
// Sanitizer builds: the system allocator, so the sanitizers see the blocks.
void* hookAlloc(size_t size) {
  if (size > Utils::MemoryAllocator::MAX_REQUEST) return nullptr;
  // malloc(0) may return null, which yyrealloc would take for a failure, so one byte is requested
  // instead.
  return std::malloc(size == 0 ? 1 : size);
}
void hookFree(void* block) { std::free(block); }
size_t hookBlockSize(void* block) { return malloc_usable_size(block); }
#else
void* hookAlloc(size_t size) { return Utils::Allocator::global()->alloc(size); }
void hookFree(void* block) { Utils::Allocator::global()->free(block); }
size_t hookBlockSize(void* block) { return Utils::Allocator::global()->blockSize(block); }
#endif

}  // namespace

void* yyalloc(size_t size) { return hookAlloc(size); }

void* yyrealloc(void* block, size_t size) {
  void* fresh = hookAlloc(size);
  if (!fresh) return nullptr;
  if (block) {
    const size_t old = hookBlockSize(block);
    // The smaller size bounds the copy: a block of 100 bytes grown to 200 copies 100, and shrunk
    // to 40 copies 40.
    std::memcpy(fresh, block, old < size ? old : size);
    hookFree(block);
  }
  return fresh;
}

void yyfree(void* block) {
  if (block) hookFree(block);
}
