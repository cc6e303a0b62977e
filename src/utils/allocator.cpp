#include "utils/allocator.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "ee/allocfail.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/systhread.h"
#include "utils/result.h"
#include "utils/wtree.h"

namespace Utils {

// ---------------------------------------------------------------------------
// Allocator defaults

void* Allocator::allocTagged(size_t size, int) { return alloc(size); }
int Allocator::tagOf(const void*) const { return 0; }
ZyResult Allocator::chargeBlock(void*, int) { return ZY_E_NOTIMPL; }
bool Allocator::isValidBlock(const void*) const { return false; }
ZyResult Allocator::pushTag(int, int*) { return ZY_E_NOTIMPL; }
int Allocator::currentTag() const { return 0; }
u32 Allocator::bytesInUseForTag(int) const { return 0; }
u32 Allocator::bytesFreeForTag(int) const { return 0; }
u32 Allocator::adjustTagBytes(int, s32) { return 0; }
bool Allocator::growInPlace(void*, size_t) { return false; }

void Allocator::pushTag(int& saved, int tag) { global()->pushTag(tag, &saved); }
void Allocator::popTag(int saved) { global()->pushTag(saved, nullptr); }

namespace {

alignas(HostAllocator) unsigned char g_hostStorage[sizeof(HostAllocator)];
alignas(MemoryAllocator) unsigned char g_heapStorage[sizeof(MemoryAllocator)];
std::atomic<MemoryAllocator*> g_global{nullptr};
std::atomic<int> g_globalState{0};  // 0 none, 1 being created, 2 published
// Each thread's own count (AllocatorDetail::t_refused): a refusal on
// another thread (a host thread, another engine thread) is no lack of
// memory for this one's step. The total is the program's.
std::atomic<u32> g_refused{0};

}  // namespace

void Allocator::noteRefusedRequest() {
  ++AllocatorDetail::t_refused;
  g_refused.fetch_add(1, std::memory_order_relaxed);
}

u32 refusedRequestsOfAllThreads() { return g_refused.load(std::memory_order_relaxed); }

Allocator* Allocator::global() {
  MemoryAllocator* heap = g_global.load(std::memory_order_acquire);
  if (heap != nullptr) return heap;
  int expected = 0;
  if (g_globalState.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
    sysHeapMarkStart();
    HostAllocator* host = new (g_hostStorage) HostAllocator();
    heap = new (g_heapStorage) MemoryAllocator(host);
    // Publish first: initialisation brings up the thread manager, which
    // allocates through this heap. The heap never goes away, so no exit hook
    // tears it down under later static destructors.
    g_global.store(heap, std::memory_order_release);
    g_globalState.store(2, std::memory_order_release);
    heap->init();
    return heap;
  }
  // Another host thread is creating it.
  while ((heap = g_global.load(std::memory_order_acquire)) == nullptr) std::this_thread::yield();
  return heap;
}

// ---------------------------------------------------------------------------
// HostAllocator

void* HostAllocator::alloc(size_t size) {
  u32 granted = size > 0xffffffffu ? 0xffffffffu : static_cast<u32>(size);
  void* block = sysHeapGrow(&granted);
  m_lastSize = block != nullptr ? granted : 0;
  if (block == nullptr) {
    raiseError(ZY_E_OUTOFMEMORY);
    return nullptr;
  }
  return block;
}

// ---------------------------------------------------------------------------
// HeapLock

namespace {

thread_local char t_lockIdentity;

// Any address that differs per thread names the owner.
uintptr_t lockIdentity() { return reinterpret_cast<uintptr_t>(&t_lockIdentity); }

long membarrierCall(int command) { return syscall(SYS_membarrier, command, 0, 0); }

// With the process-wide barrier the engine side needs only a compiler
// barrier; without it (an old kernel) both sides fence.
bool registerAsymmetricBarrier() {
  const long commands = membarrierCall(MEMBARRIER_CMD_QUERY);
  if (commands < 0 || !(commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED)) return false;
  return membarrierCall(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}

bool asymmetricBarrier() {
  static const bool registered = registerAsymmetricBarrier();
  return registered;
}

void heavyBarrier() {
  if (asymmetricBarrier()) {
    if (membarrierCall(MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0) {
      std::fputs("heap: the process-wide memory barrier failed\n", stderr);
      std::abort();
    }
    return;
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
}

void pauseBriefly(u32 round) {
  if (round > 64) std::this_thread::yield();
}

}  // namespace

HeapLock::HeapLock()
    : m_asymmetric(asymmetricBarrier()),
      m_engineInside(0),
      m_engineDepth(0),
      m_hostActive(0),
      m_hostHeld(0),
      m_hostWaiters(0),
      m_engineWaiting(0),
      m_hostOwner(0),
      m_hostDepth(0) {}

void HeapLock::waitForHosts() {
  // A host thread is in or on its way in: step back until it has left.
  // Host threads that come later let this one in first.
  m_engineWaiting.store(1, std::memory_order_relaxed);
  for (;;) {
    m_engineInside.store(0, std::memory_order_release);
    for (u32 round = 0; m_hostActive.load(std::memory_order_acquire) != 0; ++round) pauseBriefly(round);
    m_engineInside.store(1, std::memory_order_relaxed);
    lightBarrier();
    if (m_hostActive.load(std::memory_order_acquire) == 0) break;
  }
  m_engineWaiting.store(0, std::memory_order_relaxed);
}

void HeapLock::lockHost() {
  const uintptr_t me = lockIdentity();
  if (m_hostOwner.load(std::memory_order_relaxed) == me) {
    ++m_hostDepth;
    return;
  }
  m_hostWaiters.fetch_add(1, std::memory_order_relaxed);
  for (u32 round = 0;; ++round) {
    u32 expected = 0;
    if (m_hostHeld.load(std::memory_order_relaxed) == 0 &&
        m_hostHeld.compare_exchange_weak(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
      break;
    pauseBriefly(round);
  }
  m_hostWaiters.fetch_sub(1, std::memory_order_relaxed);
  m_hostOwner.store(me, std::memory_order_relaxed);
  m_hostDepth = 1;
  // Handed over by another host thread: the engine threads stayed out.
  if (m_hostActive.load(std::memory_order_relaxed) != 0) return;
  for (u32 round = 0; m_engineWaiting.load(std::memory_order_relaxed) != 0; ++round) pauseBriefly(round);
  m_hostActive.store(1, std::memory_order_relaxed);
  // Either the engine thread's announcement is visible now, or it will see
  // this one and step back.
  heavyBarrier();
  for (u32 round = 0; m_engineInside.load(std::memory_order_acquire) != 0; ++round) pauseBriefly(round);
}

void HeapLock::unlockHost() {
  if (--m_hostDepth != 0) return;
  m_hostOwner.store(0, std::memory_order_relaxed);
  // With host threads waiting, the heap passes to them and the engine
  // threads stay out, unless one of them waits too.
  if (m_hostWaiters.load(std::memory_order_relaxed) == 0 || m_engineWaiting.load(std::memory_order_relaxed) != 0)
    m_hostActive.store(0, std::memory_order_release);
  m_hostHeld.store(0, std::memory_order_release);
}

namespace {

class HeapGuard {
public:
  explicit HeapGuard(HeapLock& lock) : m_lock(lock), m_engine(lock.enter()) {}
  ~HeapGuard() { m_lock.leave(m_engine); }

private:
  HeapLock& m_lock;
  const bool m_engine;
};

// ---------------------------------------------------------------------------
// Block format. A block is named by the 32-bit address of its header word.
//   header: size | in-use bit 0 | gap bit 1, tag in bits 26-31 while in use
//   footer (large blocks): size | 1 in the last word
//   free large block: words 1-3 the tree node, word 4 the last tag
//   free small block: word 1 the next block of its list, word 4 the last tag

const u32 SIZE_MASK = 0x3ffffff;
const u32 SIZE_BITS = 0x3fffff0;
const u32 IN_USE = 1;
const u32 GAP = 2;
const int TAG_SHIFT = 26;
const u32 SMALL_MAX = 64;
const u32 MIN_LARGE = 80;
const u32 MAX_BLOCK = 0x3fffff0;

// The one place where block addresses become pointers and back.
inline u32& word(u32 address) { return *reinterpret_cast<u32*>(static_cast<uintptr_t>(address)); }
inline u32 addressOf(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }
inline void* pointerOf(u32 address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }

inline u32& header(u32 b) { return word(b); }
inline u32 sizeOf(u32 b) { return word(b) & SIZE_BITS; }
inline u32& footer(u32 b, u32 size) { return word(b + size - 4); }
inline u32& lastTag(u32 b) { return word(b + 16); }
inline u32& smallNext(u32 b) { return word(b + 4); }

inline void writeInUse(u32 b, u32 size) {
  header(b) = size | IN_USE;
  footer(b, size) = size | IN_USE;
}

// The free tree's node is words 1-3 of a free block, its key word 4.
struct FreeNode {
  u32 weight;
  u32 left;
  u32 right;
};

struct FreeTraits {
  typedef FreeNode Node;
  typedef u32 Link;
  static Node* get(const Link& l) { return static_cast<Node*>(pointerOf(l)); }
  static void set(Link& l, Node* n) { l = addressOf(n); }
  static Link& left(Node* n) { return n->left; }
  static Link& right(Node* n) { return n->right; }
  static u32& weight(Node* n) { return n->weight; }
  static const void* key(const Node* n) { return n + 1; }
};

inline FreeNode* nodeOf(u32 b) { return static_cast<FreeNode*>(pointerOf(b + 4)); }
inline u32 blockOfKey(const void* key) { return addressOf(key) - 16; }

// Order by size, then address.
int compareFree(const void* treeKey, const void* searchKey) {
  const u32 t = blockOfKey(treeKey);
  const u32 s = blockOfKey(searchKey);
  const u32 ts = sizeOf(t);
  const u32 ss = sizeOf(s);
  if (ts != ss) return ss > ts ? 1 : -1;
  return s > t ? 1 : (s < t ? -1 : 0);
}

// The search key is a size: blocks of at least that size count as greater,
// so the smallest such block, lowest address first, is taken.
int compareFit(const void* treeKey, const void* searchKey) {
  const u32 needed = *static_cast<const u32*>(searchKey);
  return sizeOf(blockOfKey(treeKey)) < needed ? 1 : -1;
}

inline int smallClassOf(u32 size) { return size <= 32 ? 5 : 6; }

}  // namespace

// ---------------------------------------------------------------------------
// MemoryAllocator

MemoryAllocator::MemoryAllocator(Allocator* parent)
    : m_parent(parent),
      m_freeTree(0),
      m_heapStart(0),
      m_endMarker(0),
      m_freeBytes(0),
      m_small(),
      m_bytesInUse(0),
      m_tlsKey(-1),
      m_inUse(),
      m_free() {}

void MemoryAllocator::init() {
  // Every counter and list is clear before the key exists, so allocations
  // made while the thread manager comes up are kept.
  if (m_tlsKey < 0) m_tlsKey = sysAllocTlsKey();
}

MemoryAllocator::~MemoryAllocator() {
  if (m_tlsKey >= 0) sysFreeTlsKey(m_tlsKey);
}

int MemoryAllocator::currentTag() const {
  if (m_tlsKey < 0) return 0;
  return static_cast<int>(static_cast<s64>(sysGetTls(m_tlsKey)));
}

ZyResult MemoryAllocator::pushTag(int tag, int* saved) {
  if (saved != nullptr) *saved = currentTag();
  if (m_tlsKey >= 0) sysSetTls(m_tlsKey, static_cast<u64>(static_cast<s64>(tag)));
  return ZY_OK;
}

void* MemoryAllocator::alloc(size_t size) { return allocTagged(size, currentTag()); }

void* MemoryAllocator::allocTagged(size_t size, int tag) {
  u32 b = 0;
  if (size <= MAX_REQUEST) {
    HeapGuard guard(m_lock);
    if (!eefail::refuseRequest()) b = allocBlock(static_cast<u32>(size), tag);
  }
  if (b == 0) {
    noteRefusedRequest();
    return nullptr;
  }
  return pointerOf(b + 4);
}

void MemoryAllocator::free(void* p) {
  if (p == nullptr) return;
  HeapGuard guard(m_lock);
  m_bytesInUse -= freeBlock(addressOf(p) - 4);
}

u32 MemoryAllocator::allocBlock(u32 size, int tag) {
  u32 s = (size + 23) & ~15u;
  if (s > MAX_BLOCK) return 0;  // the header's size field cannot hold it
  if (s < 32) s = 32;
  u32 b = 0;
  if (s <= SMALL_MAX) {
    const int k = smallClassOf(s);
    b = smallAlloc(k);
    // Without a slab the request is served as the smallest large block, so
    // that no block of a small size ever lives outside a slab.
    if (b == 0) s = MIN_LARGE;
  }
  if (b == 0) b = takeBestFit(s);
  if (b == 0) b = newArena(s);
  if (b == 0) return 0;
  const u32 u = header(b) - 1;
  const u32 t = static_cast<u32>(tag) & 63;
  m_bytesInUse += u;
  header(b) |= t << TAG_SHIFT;
  m_inUse[t] += u;
  return b;
}

u32 MemoryAllocator::takeBestFit(u32 size) {
  FreeNode* n = WTreeAlgo::takeBestFit<FreeTraits>(&m_freeTree, &size, compareFit);
  if (n == nullptr) return 0;
  const u32 b = addressOf(n) - 4;
  const u32 bs = sizeOf(b);
  m_freeBytes -= bs;
  m_free[lastTag(b) & 63] -= bs;
  header(b) |= IN_USE;
  split(b, size);
  return b;
}

namespace {

// The heaps whose parents this thread is asking for an arena, innermost
// first.
struct Growing {
  const MemoryAllocator* heap;
  const Growing* outer;
};
thread_local const Growing* t_growing = nullptr;

}  // namespace

u32 MemoryAllocator::newArena(u32 s) {
  // A request the parent makes of this heap while it is asked (its failure
  // report allocates) does not ask it again: when the parent keeps failing
  // that recursed until the stack ran out (a small request refills its slab
  // from a new arena).
  for (const Growing* g = t_growing; g != nullptr; g = g->outer)
    if (g->heap == this) return 0;
  const Growing growing{this, t_growing};
  t_growing = &growing;
  void* arena = m_parent->alloc(s + 16);
  t_growing = growing.outer;
  if (arena == nullptr) return 0;
  const u32 a = addressOf(arena);
  const u32 z = m_parent->blockSize(arena);
  if (z < 16 || reinterpret_cast<uintptr_t>(arena) + z > 0x100000000ull) return 0;
  // The end marker word stays inside the arena.
  const u32 usableEnd = a + z - 4;
  const u32 end = m_endMarker.load(std::memory_order_relaxed);
  const bool adjacent = end != 0 && a + 4 == end;
  const u32 b = adjacent ? end : ((a + 15) & ~15u) + 12;
  if (usableEnd < b + MIN_LARGE) return 0;  // too small to hold any block
  // Arenas must follow one another upwards, leaving room for a gap block.
  if (end != 0 && !adjacent && (b < end + 16 || b - end > MAX_BLOCK)) return 0;
  u32 size = (usableEnd - b) & ~15u;
  if (size > MAX_BLOCK) size = MAX_BLOCK;

  if (end != 0 && !adjacent) {
    // A gap block fills the space between the old end and the new block.
    const u32 gap = b - end;
    header(end) = gap | IN_USE | GAP;
    footer(end, gap) = gap | IN_USE;
  }
  writeInUse(b, size);
  lastTag(b) = 0;
  // The start before the end, and the new blocks before either: a query
  // without the lock that sees the new end sees them too.
  if (end == 0) m_heapStart.store(b, std::memory_order_relaxed);
  m_endMarker.store(b + size, std::memory_order_release);
  if (size < s) {
    // Granted less than asked: keep it for smaller requests.
    insertFree(b);
    return 0;
  }
  split(b, s);
  return b;
}

void MemoryAllocator::split(u32 b, u32 s) {
  const u32 total = sizeOf(b);
  if (total - s <= SMALL_MAX) return;
  const u32 rest = b + s;
  writeInUse(rest, total - s);
  lastTag(rest) = lastTag(b);
  writeInUse(b, s);
  insertFree(rest);
}

void MemoryAllocator::insertFree(u32 b) {
  header(b) &= ~IN_USE;
  if (!WTreeAlgo::insert<FreeTraits>(nodeOf(b), &m_freeTree, compareFree)) return;
  const u32 size = sizeOf(b);
  m_freeBytes += size;
  m_free[lastTag(b) & 63] += size;
}

void MemoryAllocator::removeFree(u32 b) {
  WTreeAlgo::removeKey<FreeTraits>(&m_freeTree, FreeTraits::key(nodeOf(b)), compareFree);
  const u32 size = sizeOf(b);
  m_freeBytes -= size;
  m_free[lastTag(b) & 63] -= size;
}

u32 MemoryAllocator::smallAlloc(int k) {
  if (m_small[k] == 0 && !refillSmall(k)) return 0;
  const u32 c = 1u << k;
  const u32 b = m_small[k];
  m_small[k] = smallNext(b);
  m_freeBytes -= c;
  m_free[lastTag(b) & 63] -= c;
  header(b) |= IN_USE;
  return b;
}

u32 MemoryAllocator::largestFree() const {
  const FreeNode* n = FreeTraits::get(m_freeTree);
  if (n == nullptr) return 0;
  while (FreeTraits::get(n->right) != nullptr) n = FreeTraits::get(n->right);
  return sizeOf(blockOfKey(FreeTraits::key(n)));
}

bool MemoryAllocator::refillSmall(int k) {
  const u32 c = 1u << k;
  u32 slab = 0;
  u32 slabSize = 0;
  // The first free block in address order that can hold a small block. A
  // full heap has none: the walk over every block is skipped then, or each
  // refused small request would cost a walk of the whole heap.
  const u32 firstBlock = largestFree() >= c + 20 ? m_heapStart.load(std::memory_order_relaxed) : 0;
  const u32 end = m_endMarker.load(std::memory_order_relaxed);
  for (u32 b = firstBlock; b != 0 && b < end;) {
    const u32 h = header(b);
    const u32 size = (h & GAP) ? (h & SIZE_MASK) - 3 : (h & SIZE_MASK & ~IN_USE);
    if (size == 0 || b + size > end) break;
    if (!(h & IN_USE) && h >= c + 20) {
      removeFree(b);
      lastTag(b) = 0;
      header(b) |= IN_USE;
      if (h > SLAB_SIZE) split(b, SLAB_SIZE);
      slab = b + 4;
      slabSize = sizeOf(b) - 8;
      break;
    }
    b += size;
  }
  if (slab == 0) {
    const u32 b = allocBlock(SLAB_SIZE, 0);
    if (b == 0) return false;
    slab = b + 4;
    slabSize = SLAB_SIZE;
  }
  const u32 slabEnd = slab + slabSize;
  for (u32 b = ((slab + 4 + 15) & ~15u) - 4; slabEnd - b >= c && b < slabEnd; b += c) {
    header(b) = c;
    lastTag(b) = 0;
    smallNext(b) = m_small[k];
    m_small[k] = b;
    m_freeBytes += c;
    m_free[0] += c;
  }
  return m_small[k] != 0;
}

u32 MemoryAllocator::freeBlock(u32 b) {
  const u32 h = header(b);
  const u32 tag = h >> TAG_SHIFT;
  header(b) = h & SIZE_MASK;
  lastTag(b) = tag;
  const u32 u = (h & SIZE_MASK) - 1;
  m_inUse[tag] -= u;
  if (u <= SMALL_MAX) {
    header(b) = u;
    const int k = smallClassOf(u);
    smallNext(b) = m_small[k];
    m_small[k] = b;
    m_freeBytes += u;
    m_free[tag] += u;
    return u;
  }
  u32 merged = b;
  u32 size = u;
  const u32 next = b + u;
  if (next < m_endMarker.load(std::memory_order_relaxed) && !(header(next) & IN_USE)) {
    removeFree(next);
    size += sizeOf(next);
    writeInUse(merged, size);
  }
  if (b > m_heapStart.load(std::memory_order_relaxed)) {
    const u32 prev = b - word(b - 4) + 1;
    if (!(header(prev) & IN_USE)) {
      removeFree(prev);
      size += sizeOf(prev);
      merged = prev;
      writeInUse(merged, size);
    }
  }
  lastTag(merged) = tag;
  insertFree(merged);
  return u;
}

// ---------------------------------------------------------------------------
// Queries

bool MemoryAllocator::inHeap(const void* p) const {
  const uintptr_t a = reinterpret_cast<uintptr_t>(p);
  if (p == nullptr || (a & 15) != 0 || a > 0xffffffffu) return false;
  const u32 b = static_cast<u32>(a) - 4;
  // The end first: the heap's first arena sets the start before it.
  const u32 end = m_endMarker.load(std::memory_order_acquire);
  return b < end && b >= m_heapStart.load(std::memory_order_relaxed);
}

u32 MemoryAllocator::blockSize(const void* p) const {
  if (!inHeap(p)) return 0;
  const u32 h = header(addressOf(p) - 4);
  if ((h & (IN_USE | GAP)) != IN_USE) return 0;
  return (h & SIZE_MASK) - 9;
}

int MemoryAllocator::tagOf(const void* p) const {
  if (!inHeap(p)) return 0;
  const u32 h = header(addressOf(p) - 4);
  if ((h & (IN_USE | GAP)) != IN_USE) return 0;
  return static_cast<int>(h >> TAG_SHIFT);
}

bool MemoryAllocator::isValidBlock(const void* p) const {
  if (!inHeap(p)) return false;
  const u32 b = addressOf(p) - 4;
  const u32 h = header(b);
  if ((h & (IN_USE | GAP)) != IN_USE) return false;
  const u32 size = h & SIZE_BITS;
  if (size < 32 || size > m_endMarker.load(std::memory_order_relaxed) - b) return false;
  return footer(b, size) == (h & SIZE_MASK);
}

ZyResult MemoryAllocator::chargeBlock(void* p, int tag) {
  const u32 t = static_cast<u32>(tag) & 63;
  if (t == 0 || !inHeap(p)) return ZY_E_INVALIDARG;
  HeapGuard guard(m_lock);
  const u32 b = addressOf(p) - 4;
  const u32 h = header(b);
  if ((h & (IN_USE | GAP)) != IN_USE || (h >> TAG_SHIFT) != 0) return ZY_E_INVALIDARG;
  // Moves an untagged block's bytes to tag.
  const u32 u = (h & SIZE_MASK) - 1;
  header(b) = h | (t << TAG_SHIFT);
  m_inUse[0] -= u;
  m_inUse[t] += u;
  return ZY_OK;
}

u32 MemoryAllocator::adjustTagBytes(int tag, s32 delta) {
  HeapGuard guard(m_lock);
  const u32 previous = m_inUse[tag & 63];
  m_inUse[tag & 63] = previous + static_cast<u32>(delta);
  return previous;
}

bool MemoryAllocator::growInPlace(void* p, size_t size) {
  if (size > MAX_REQUEST || !inHeap(p)) return false;
  HeapGuard guard(m_lock);
  const u32 b = addressOf(p) - 4;
  const u32 h = header(b);
  const u32 have = h & SIZE_BITS;
  // Small blocks live inside their slab.
  if ((h & (IN_USE | GAP)) != IN_USE || have <= SMALL_MAX) return false;
  const u32 end = m_endMarker.load(std::memory_order_relaxed);
  if (have > end - b || footer(b, have) != (h & SIZE_MASK)) return false;
  const u32 s = (static_cast<u32>(size) + 23) & ~15u;
  if (s <= have) return true;
  if (s > MAX_BLOCK) return false;
  const u32 next = b + have;
  if (next >= end || (header(next) & IN_USE)) return false;
  const u32 total = have + sizeOf(next);
  if (total < s || total > MAX_BLOCK) return false;
  const u32 nextTag = lastTag(next);
  removeFree(next);
  // The rest stays free under the split rule of a fresh block.
  const u32 grown = total - s > SMALL_MAX ? s : total;
  const u32 t = h >> TAG_SHIFT;
  writeInUse(b, grown);
  header(b) |= t << TAG_SHIFT;
  if (grown < total) {
    const u32 rest = b + grown;
    writeInUse(rest, total - grown);
    lastTag(rest) = nextTag;
    insertFree(rest);
  }
  m_bytesInUse += grown - have;
  m_inUse[t] += grown - have;
  return true;
}

// ---------------------------------------------------------------------------
// Demangler hooks

void* demangleAlloc(size_t size) { return ::operator new[](size, std::nothrow); }

void* demangleRealloc(void* old, size_t oldSize, size_t newSize) {
  void* p = ::operator new[](newSize, std::nothrow);
  if (p == nullptr) return nullptr;
  if (old != nullptr) {
    std::memcpy(p, old, oldSize < newSize ? oldSize : newSize);
    ::operator delete[](old);
  }
  return p;
}

void demangleFree(void* p) { ::operator delete[](p); }

}  // namespace Utils
