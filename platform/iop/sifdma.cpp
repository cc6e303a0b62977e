// SIF DMA from IOP memory to EE memory. On the console the channel copies
// beside both CPUs: the IOP goes on (reads the next sectors, say) while a
// transfer runs, and learns that it ended through sceSifDmaStat. Here the
// channel's queue is copied, in order, by whichever host threads get there
// with nothing else to do: an EE thread waiting for an RPC answer or at a
// cooperative point, and the IOP thread that waits on the transfer. A
// transfer is copied in pieces that such threads take in turn, so that an
// IOP thread waiting on it copies beside the EE thread already at it; the
// next transfer starts only once the one before has landed whole. No thread
// of its own: one the host has not scheduled yet would hold up every waiter.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "ee/eememory.h"
#include "iop/iophost.h"
#include "iop/sifcmd.h"

namespace iop {
namespace {

// Transfers queued and not yet copied; a caller that finds the queue full
// copies first.
constexpr u32 kQueueSlots = 32;
// The most one thread copies of a transfer at a time.
constexpr size_t kPieceBytes = 16 * 1024;

struct Transfer {
  u8* dest;
  const u8* src;
  size_t size;
  size_t taken;   // bytes handed to copying threads
  size_t landed;  // bytes copied
  u64 id;         // the id of the call that queued it
};

class DmaChannel {
 public:
  // Queues the transfers (destinations already checked) under one id.
  u64 submit(const SifDmaTransfer_t* trans, int count);
  // 1 queued, 0 running, -1 done, for an id sceSifSetDma answered.
  int stat(u32 id) const;
  // Copies pieces of the oldest transfer while any are left to take; false
  // when this thread copied nothing.
  bool pump();
  bool idle() const { return m_count.load(std::memory_order_acquire) == 0; }

 private:
  // With the lock held: whether the oldest transfer has pieces to take.
  void refreshTakeable();

  std::mutex m_lock;
  Transfer m_queue[kQueueSlots];
  u32 m_head = 0;               // the oldest, being copied
  std::atomic<u32> m_count{0};  // queued and not yet landed whole
  // Read without the lock by threads that only look for work.
  std::atomic<bool> m_takeable{false};
  u64 m_nextId = 1;
  std::atomic<u64> m_issued{0};    // the id given out last
  std::atomic<u64> m_started{0};   // id of the transfer begun last
  std::atomic<u64> m_finished{0};  // every id up to this one is done
};

void DmaChannel::refreshTakeable() {
  const bool any = m_count.load(std::memory_order_relaxed) > 0 && m_queue[m_head].taken < m_queue[m_head].size;
  m_takeable.store(any, std::memory_order_release);
}

u64 DmaChannel::submit(const SifDmaTransfer_t* trans, int count) {
  std::unique_lock<std::mutex> lk(m_lock, std::defer_lock);
  host::lockCpu(lk);
  // Ids go out as their low 32 bits, which are never 0.
  if (u32(m_nextId) == 0) ++m_nextId;
  const u64 id = m_nextId++;
  for (int i = 0; i < count; ++i) {
    if (trans[i].size <= 0) continue;
    while (m_count.load(std::memory_order_relaxed) == kQueueSlots) {
      lk.unlock();
      if (!pump()) std::this_thread::yield();
      host::lockCpu(lk);
    }
    m_queue[(m_head + m_count.load(std::memory_order_relaxed)) % kQueueSlots] =
        Transfer{static_cast<u8*>(eePointer(trans[i].dest)), static_cast<const u8*>(trans[i].src),
                 size_t(trans[i].size), 0, 0, id};
    m_count.fetch_add(1, std::memory_order_release);
    refreshTakeable();
  }
  // Given out once all its transfers are queued: copies made meanwhile (the
  // queue was full) finish the calls before it, not this one. A call that
  // queued nothing is done once everything before it is.
  m_issued.store(id, std::memory_order_release);
  if (m_count.load(std::memory_order_relaxed) == 0) m_finished.store(id, std::memory_order_release);
  return id;
}

int DmaChannel::stat(u32 id) const {
  // The latest id given out with these low bits.
  const u64 issued = m_issued.load(std::memory_order_acquire);
  const u64 full = issued - u32(u32(issued) - id);
  if (m_finished.load(std::memory_order_acquire) >= full) return -1;
  return m_started.load(std::memory_order_acquire) >= full ? 0 : 1;
}

bool DmaChannel::pump() {
  if (!m_takeable.load(std::memory_order_acquire)) return false;
  bool copied = false;
  std::unique_lock<std::mutex> lk(m_lock, std::defer_lock);
  host::lockCpu(lk);
  while (m_count.load(std::memory_order_relaxed) > 0) {
    // Only the oldest transfer is copied: a later one may write over it.
    Transfer& t = m_queue[m_head];
    if (t.taken == t.size) break;  // the rest of it is being copied
    const size_t at = t.taken;
    const size_t n = t.size - at < kPieceBytes ? t.size - at : kPieceBytes;
    t.taken += n;
    if (t.taken == t.size) m_takeable.store(false, std::memory_order_relaxed);
    m_started.store(t.id, std::memory_order_release);
    lk.unlock();
    std::memcpy(t.dest + at, t.src + at, n);
    copied = true;
    host::lockCpu(lk);
    // The slot stays until every piece has landed: t is still this one.
    t.landed += n;
    if (t.landed < t.size) continue;
    m_head = (m_head + 1) % kQueueSlots;
    m_count.fetch_sub(1, std::memory_order_release);
    // Every call before the next entry's is done (calls that queued
    // nothing among them); with none left, every call is.
    const u64 done = m_count.load(std::memory_order_relaxed) == 0 ? m_issued.load(std::memory_order_relaxed)
                                                                    : m_queue[m_head].id - 1;
    m_finished.store(done, std::memory_order_release);
    refreshTakeable();
  }
  return copied;
}

DmaChannel gChannel;

// A transfer still to copy from IOP memory is made before that memory goes.
void drainOnReboot() {
  while (!gChannel.idle())
    if (!gChannel.pump()) std::this_thread::yield();
}

struct RebootHook {
  RebootHook() { host::addRebootHook(drainOnReboot); }
} gRebootHook;

}  // namespace

u32 sceSifSetDma(const SifDmaTransfer_t* trans, int count) {
  if (!trans || count <= 0) return 0;
  for (int i = 0; i < count; ++i) {
    const SifDmaTransfer_t& t = trans[i];
    if (t.size < 0 || !t.src || !eeMemoryContains(t.dest, u32(t.size))) {
      std::fprintf(stderr, "iop: SIF DMA refused: %d bytes to EE address 0x%08x lie outside EE memory\n",
                   t.size, unsigned(t.dest));
      return 0;
    }
  }
  return u32(gChannel.submit(trans, count));
}

int sceSifDmaStat(u32 id) {
  if (id == 0) return -1;
  const int state = gChannel.stat(id);
  if (state < 0) return state;
  // Nobody else is copying: the waiter does.
  if (!gChannel.pump()) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  return gChannel.stat(id);
}

namespace host {

bool sifDmaHelp() { return gChannel.pump(); }

bool sifDmaIdle() { return gChannel.idle(); }

}  // namespace host
}  // namespace iop
