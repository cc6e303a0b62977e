// The global allocation operators. Every form answers null instead of
// throwing. They use the engine heap, or the system allocator when
// ZY_SYSTEM_ALLOC is defined (so that the sanitizers see every block).
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "ee/allocfail.h"
#include "ee/eememory.h"
#include "hw/hostmem.h"
#include "sys/ps2/enginethread.h"
#include "utils/allocator.h"

namespace {

const size_t HEAP_ALIGNMENT = 16;

// Same limit as the engine heap's; a refusal counts as the heap's do.
inline void* systemAllocate(size_t size) {
  void* p = size > Utils::MemoryAllocator::MAX_REQUEST ? nullptr : std::malloc(size == 0 ? 1 : size);
  if (!p) Utils::Allocator::noteRefusedRequest();
  return p;
}

#if defined(ZY_SYSTEM_ALLOC)
// An engine thread's request counts as the heap's would, so that a test
// can make it fail.
inline void* allocate(size_t size) {
  if (sysOnEngineThread() && !hostmem::working() && eefail::refuseRequest()) {
    Utils::Allocator::noteRefusedRequest();
    return nullptr;
  }
  return systemAllocate(size);
}
inline void release(void* p) { std::free(p); }
#else
// The engine heap serves engine threads. The threads of the IOP model and
// the host layer stand for other processors and hardware, whose memory is
// not EE memory: their blocks come from the system allocator, so they never
// wait on the heap; so do the host layer's blocks made on an engine thread
// (hostmem::Scope). A block goes back to whichever allocator its address
// names.
inline bool inEngineHeap(const void* p) {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  return a >= EE_MEMORY_BASE && a < EE_MEMORY_MAX_LIMIT;
}
#if defined(ZY_FUZZ_ENGINE_HEAP)
// A libFuzzer program's own code shares the engine's thread: only while
// the engine handles an input do its blocks come from the engine heap.
std::atomic<bool> g_handlingInput{false};
inline bool engineHeapServes() { return g_handlingInput.load(std::memory_order_relaxed); }
#else
inline bool engineHeapServes() { return true; }
#endif
inline void* allocate(size_t size) {
  Utils::Allocator* heap = Utils::Allocator::global();  // the first use makes this an engine thread
  if (sysOnEngineThread() && !hostmem::working() && engineHeapServes()) return heap->alloc(size);
  return systemAllocate(size);
}
inline void release(void* p) {
  if (inEngineHeap(p))
    Utils::Allocator::global()->free(p);
  else
    std::free(p);
}
#endif

// Over-aligned blocks keep the address of the underlying block in the word
// just before the address handed out.
void* allocateAligned(size_t size, std::align_val_t alignment) {
  const size_t align = static_cast<size_t>(alignment);
  if (align <= HEAP_ALIGNMENT) return allocate(size);
  if (size > SIZE_MAX - align) return nullptr;
  void* base = allocate(size + align);
  if (base == nullptr) return nullptr;
  const uintptr_t p = (reinterpret_cast<uintptr_t>(base) + align) & ~(uintptr_t)(align - 1);
  reinterpret_cast<void**>(p)[-1] = base;
  return reinterpret_cast<void*>(p);
}

void releaseAligned(void* p, std::align_val_t alignment) {
  if (p == nullptr) return;
  if (static_cast<size_t>(alignment) <= HEAP_ALIGNMENT) {
    release(p);
    return;
  }
  release(reinterpret_cast<void**>(p)[-1]);
}

}  // namespace

namespace Utils {
#if defined(ZY_FUZZ_ENGINE_HEAP)
void setHandlingFuzzInput(bool on) { g_handlingInput.store(on, std::memory_order_relaxed); }
#endif
void* operatorNew(size_t size) { return allocate(size); }
void operatorDelete(void* p) {
  if (p != nullptr) release(p);
}
}  // namespace Utils

void* operator new(size_t size) { return Utils::operatorNew(size); }
void* operator new[](size_t size) { return Utils::operatorNew(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Utils::operatorNew(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Utils::operatorNew(size); }
void* operator new(size_t size, std::align_val_t a) { return allocateAligned(size, a); }
void* operator new[](size_t size, std::align_val_t a) { return allocateAligned(size, a); }
void* operator new(size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocateAligned(size, a);
}
void* operator new[](size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocateAligned(size, a);
}

void operator delete(void* p) noexcept { Utils::operatorDelete(p); }
void operator delete[](void* p) noexcept { Utils::operatorDelete(p); }
void operator delete(void* p, size_t) noexcept { Utils::operatorDelete(p); }
void operator delete[](void* p, size_t) noexcept { Utils::operatorDelete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Utils::operatorDelete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Utils::operatorDelete(p); }
void operator delete(void* p, std::align_val_t a) noexcept { releaseAligned(p, a); }
void operator delete[](void* p, std::align_val_t a) noexcept { releaseAligned(p, a); }
void operator delete(void* p, size_t, std::align_val_t a) noexcept { releaseAligned(p, a); }
void operator delete[](void* p, size_t, std::align_val_t a) noexcept { releaseAligned(p, a); }
void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  releaseAligned(p, a);
}
void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  releaseAligned(p, a);
}
