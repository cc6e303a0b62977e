// The engine's tagged allocators: the abstract interface, the platform-heap
// parent and the heap every engine allocation comes from.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

#include "sys/ps2/enginethread.h"
#include "utils/types.h"

namespace Utils {

namespace AllocatorDetail {
// The calling thread's refused requests: read inline on hot paths.
inline thread_local u32 t_refused = 0;
}  // namespace AllocatorDetail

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
  // Grows the block where it lies to hold size bytes, taking from the free
  // memory right after it; false (the block unchanged) when that is not
  // free or not enough.
  virtual bool growInPlace(void* block, size_t size);
  virtual ~Allocator() {}

  // The heap behind every engine allocation, created on first use.
  static Allocator* global();
  // Bracket a subsystem's allocations: pushTag(saved, tag) ... popTag(saved).
  static void pushTag(int& saved, int tag);
  static void popTag(int saved);

  // How many of the calling thread's requests the engine's allocators have
  // answered with null, so that a step can tell its own failure for lack of
  // memory from another (a refusal on another thread is none of its).
  static u32 refusedRequests() { return AllocatorDetail::t_refused; }
  // Counts a refusal for the calling thread (and the program's total).
  static void noteRefusedRequest();
};

// Whether the calling thread had a request refused since it took `before`
// from Allocator::refusedRequests(): a step that failed then failed for
// lack of memory.
inline bool refusedSince(u32 before) { return Allocator::refusedRequests() != before; }

namespace WholeDetail {
template <class T, class = void>
struct HasMadeWhole : std::false_type {};
template <class T>
struct HasMadeWhole<T, decltype(void(std::declval<const T&>().madeWhole()))> : std::true_type {};
template <class T, class = void>
struct CountsItself : std::false_type {};
template <class T>
struct CountsItself<T, decltype(void(std::declval<T&>().Release()))> : std::true_type {};
}  // namespace WholeDetail

// new (std::nothrow) T(args...) made whole or not at all: null, with nothing
// left, when the object or any request its constructor made was refused, or
// when a T that can tell (madeWhole()) says it was left short. A half-made T
// is let go of the way it is held: Release() when it has its own count (it
// starts at one), else delete.
template <class T, class... Args>
T* makeWhole(Args&&... args) {
  const u32 refused = Allocator::refusedRequests();
  T* made = new (std::nothrow) T(std::forward<Args>(args)...);
  if (!made) return nullptr;
  bool whole = !refusedSince(refused);
  if constexpr (WholeDetail::HasMadeWhole<T>::value) whole = whole && made->madeWhole();
  if (whole) return made;
  if constexpr (WholeDetail::CountsItself<T>::value)
    made->Release();
  else
    delete made;
  return nullptr;
}

// Refused requests counted over every thread, for a program that ends once
// any of its threads was refused memory. A step that must tell its own
// failure for lack of memory compares Allocator::refusedRequests() instead.
u32 refusedRequestsOfAllThreads();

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

// The heap's lock. Engine threads run one at a time, so among themselves
// they need no lock: an engine thread only announces that it is inside,
// with plain stores and loads. A host thread (the IOP model, the host
// layer) takes a host mutex, announces itself and waits until no engine
// thread is inside; an engine thread that sees a host thread announced
// steps back until it has left. The two announcements meet through an
// asymmetric barrier: the host side's process-wide barrier stands in for
// the fence the engine side leaves out. Both sides may re-enter (the heap
// logs, and so allocates, when its parent fails).
class HeapLock {
public:
  HeapLock();
  // Answers which side entered, for leave.
  bool enter() {
    const bool engine = onEngineThread();
    if (engine)
      lockEngine();
    else
      lockHost();
    return engine;
  }
  void leave(bool engine) {
    if (engine)
      unlockEngine();
    else
      unlockHost();
  }
  void lock() { enter(); }
  void unlock() { leave(onEngineThread()); }

private:
  static bool onEngineThread() { return sysOnEngineThread(); }
  void lockEngine() {
    if (m_engineDepth++ != 0) return;
    m_engineInside.store(1, std::memory_order_relaxed);
    lightBarrier();
    if (m_hostActive.load(std::memory_order_acquire) != 0) waitForHosts();
  }
  void unlockEngine() {
    if (--m_engineDepth == 0) m_engineInside.store(0, std::memory_order_release);
  }
  void lightBarrier() const {
    if (m_asymmetric)
      std::atomic_signal_fence(std::memory_order_seq_cst);
    else
      std::atomic_thread_fence(std::memory_order_seq_cst);
  }
  void waitForHosts();
  void lockHost();
  void unlockHost();

  bool m_asymmetric;  // the host side has the process-wide barrier
  std::atomic<u32> m_engineInside;
  u32 m_engineDepth;  // touched by the engine thread inside only
  std::atomic<u32> m_hostActive;   // a host thread holds the heap or is taking it
  std::atomic<u32> m_hostHeld;     // the host threads' own mutex
  std::atomic<u32> m_hostWaiters;  // host threads waiting for that mutex
  std::atomic<u32> m_engineWaiting;  // an engine thread waits for the host threads to leave
  std::atomic<uintptr_t> m_hostOwner;
  u32 m_hostDepth;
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
  bool growInPlace(void* block, size_t size) override;
  // Gives the thread-local key back: a heap made and dropped (a test's, a
  // private one) would otherwise hold one of the 32 for good.
  ~MemoryAllocator() override;

  // Read-only views of the layout, for diagnostics and tests.
  u32 heapStart() const { return m_heapStart.load(std::memory_order_relaxed); }
  u32 endMarker() const { return m_endMarker.load(std::memory_order_relaxed); }
  u32 freeTreeRoot() const { return m_freeTree; }
  u32 smallListHead(int sizeClass) const { return m_small[sizeClass]; }

private:
  u32 allocBlock(u32 size, int tag);
  u32 freeBlock(u32 block);
  u32 smallAlloc(int sizeClass);
  bool refillSmall(int sizeClass);
  // The size of the largest free block; 0 when none is free.
  u32 largestFree() const;
  u32 takeBestFit(u32 size);
  u32 newArena(u32 size);
  void split(u32 block, u32 size);
  void insertFree(u32 block);
  void removeFree(u32 block);
  bool inHeap(const void* block) const;

  Allocator* m_parent;
  u32 m_freeTree;
  // The heap's bounds, changed under the lock only and only outwards: the
  // start is set once, with the first arena, and the end only grows. The
  // queries on a block (tagOf, blockSize, isValidBlock, and the checks
  // before chargeBlock and growInPlace take the lock) read them without
  // the lock: for a block the caller holds, any end seen since it was
  // handed out still encloses it. A new end is published after the start
  // and the arena's blocks.
  std::atomic<u32> m_heapStart;
  std::atomic<u32> m_endMarker;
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
