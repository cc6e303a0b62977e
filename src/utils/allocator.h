// The engine's tagged allocators: the abstract interface, the platform-heap
// parent and the heap every engine allocation comes from.
#pragma once

#include <atomic>
#include <cstddef>

#include "utils/types.h"

namespace Utils {

class Allocator {
public:
  virtual void* alloc(size_t size) = 0;
  virtual void free(void* block) = 0;
  virtual u32 blockSize(const void* block) const = 0;
  virtual u32 bytesInUse() const = 0;
  virtual void* allocTagged(size_t size, int tag);
  virtual u32 bytesFree() const = 0;
  virtual int tagOf(const void* block) const;
  virtual ZyResult chargeBlock(void* block, int tag);
  virtual bool isValidBlock(const void* block) const;
  // Makes tag the calling thread's current tag; the previous one goes to
  // *saved when given.
  virtual ZyResult pushTag(int tag, int* saved = nullptr);
  virtual int currentTag() const;
  virtual u32 bytesInUseForTag(int tag) const;
  virtual u32 bytesFreeForTag(int tag) const;
  // Adds delta to the in-use count of tag; answers the previous count.
  virtual u32 adjustTagBytes(int tag, s32 delta);
  virtual ~Allocator() {}

  // The heap behind every engine allocation, created on first use.
  static Allocator* global();
  // Bracket a subsystem's allocations: pushTag(saved, tag) ... popTag(saved).
  static void pushTag(int& saved, int tag);
  static void popTag(int saved);
};

// The parent of the global heap: grows the platform heap. Memory is never
// given back.
class HostAllocator : public Allocator {
public:
  HostAllocator() : m_lastSize(0) {}
  void* alloc(size_t size) override;
  void free(void*) override {}
  // The size of the most recent block handed out, whatever block is named.
  u32 blockSize(const void*) const override { return m_lastSize; }
  u32 bytesInUse() const override { return 0; }
  u32 bytesFree() const override { return 0; }

private:
  u32 m_lastSize;
};

// Recursive spin lock for host threads that allocate; the heap re-enters it
// during its own initialisation.
class HeapLock {
public:
  HeapLock() : m_owner(0), m_depth(0) {}
  void lock() {
    const uintptr_t me = identity();
    uintptr_t expected = 0;
    if (m_owner.compare_exchange_strong(expected, me, std::memory_order_acquire,
                                        std::memory_order_relaxed)) {
      m_depth = 1;
    } else if (expected == me) {
      ++m_depth;
    } else {
      wait(me);
    }
  }
  void unlock() {
    if (--m_depth == 0) m_owner.store(0, std::memory_order_release);
  }

private:
  static uintptr_t identity();
  void wait(uintptr_t me);

  std::atomic<uintptr_t> m_owner;
  u32 m_depth;
};

// Small requests come from 32- and 64-byte classes carved out of slabs; the
// rest by best fit from a weight-balanced tree of free blocks, with boundary
// tags so that freed neighbours merge. Arenas come from the parent. Every
// block word is a 32-bit address: the heap must live below 4 GiB.
class MemoryAllocator final : public Allocator {
public:
  static const u32 MAX_REQUEST = 0x3ffffff;
  static const u32 SLAB_SIZE = 10240;
  static const int TAG_COUNT = 64;

  explicit MemoryAllocator(Allocator* parent);
  // Creates the thread-local key of the current tag. Run once, after the
  // heap is reachable: the key's creation may allocate through it.
  void init();

  void* alloc(size_t size) override;
  void free(void* block) override;
  u32 blockSize(const void* block) const override;
  u32 bytesInUse() const override { return m_bytesInUse; }
  void* allocTagged(size_t size, int tag) override;
  u32 bytesFree() const override { return m_freeBytes; }
  int tagOf(const void* block) const override;
  ZyResult chargeBlock(void* block, int tag) override;
  bool isValidBlock(const void* block) const override;
  ZyResult pushTag(int tag, int* saved = nullptr) override;
  int currentTag() const override;
  u32 bytesInUseForTag(int tag) const override { return m_inUse[tag & 63]; }
  u32 bytesFreeForTag(int tag) const override { return m_free[tag & 63]; }
  u32 adjustTagBytes(int tag, s32 delta) override;
  ~MemoryAllocator() override {}

  // Read-only views of the layout, for diagnostics and tests.
  u32 heapStart() const { return m_heapStart; }
  u32 endMarker() const { return m_endMarker; }
  u32 freeTreeRoot() const { return m_freeTree; }
  u32 smallListHead(int sizeClass) const { return m_small[sizeClass]; }

private:
  u32 allocBlock(u32 size, int tag);
  u32 freeBlock(u32 block);
  u32 smallAlloc(int sizeClass);
  bool refillSmall(int sizeClass);
  u32 takeBestFit(u32 size);
  u32 newArena(u32 size);
  void split(u32 block, u32 size);
  void insertFree(u32 block);
  void removeFree(u32 block);
  bool inHeap(const void* block) const;

  Allocator* m_parent;
  u32 m_freeTree;
  u32 m_heapStart;
  u32 m_endMarker;
  u32 m_freeBytes;
  u32 m_small[7];
  u32 m_bytesInUse;
  int m_tlsKey;
  u32 m_inUse[TAG_COUNT];
  u32 m_free[TAG_COUNT];
  HeapLock m_lock;
};

// The global allocation operators' implementation.
void* operatorNew(size_t size);
void operatorDelete(void* p);

// Memory hooks of the demangler.
void* demangleAlloc(size_t size);
void* demangleRealloc(void* old, size_t oldSize, size_t newSize);
void demangleFree(void* p);

}  // namespace Utils
