/*
 * Holds file data read ahead of need and serves it by file offset. A lease prepares a buffer, the
 * transfer fills it, and completing the lease lists a ring buffer's bytes in the file's cache,
 * where copyOut finds them. Ring and caches must agree: evicting a block removes its range from
 * the owning cache, and a cache that drops ranges releases their blocks. The two are matched by
 * start address. Private heap buffers skip both and are served by the lease itself.
 */
#include "sys/ps2/readahead.h"

#include <cstring>
#include <new>

#include "sys/ps2/systhread.h"
#include "utils/allocator.h"

namespace {

constexpr u32 kRingSize = 0x100000;
constexpr u32 kRingAlignment = 128;
constexpr u32 kBufferAlignment = 128;

ReadAheadRing* s_ring = nullptr;

u8* alignUp(u8* p, u32 alignment) {
  // The alignment must be a power of two. With 128, 0x1001 becomes 0x1080 and 0x1080 stays.
  const uintptr_t a = (reinterpret_cast<uintptr_t>(p) + alignment - 1) & ~uintptr_t(alignment - 1);
  return reinterpret_cast<u8*>(a);
}

}  // namespace

// ReadAheadCache

bool ReadAheadCache::add(u64 offset, u32 length, u8* address) {
  ReadAheadRange* range = new (std::nothrow) ReadAheadRange;
  if (!range) return false;
  range->offset = offset;
  range->length = length;
  range->address = address;
  range->next = nullptr;
  // Appends at the end, so lookup meets ranges in the order they were added.
  ReadAheadRange** link = &m_first;
  while (*link) link = &(*link)->next;
  *link = range;
  return true;
}

// The first range that holds all the wanted bytes wins; otherwise the last one containing the
// offset is used and wanted shrinks to what it has. With ranges 0-99 and 50-149, offset 80 and 60
// wanted, the first has 20 and the second 70, so the second serves it whole. On a miss wanted
// becomes 0.
u8* ReadAheadCache::lookup(u64 offset, u32* wanted) const {
  const ReadAheadRange* partial = nullptr;
  u64 partialAvailable = 0;
  for (const ReadAheadRange* r = m_first; r; r = r->next) {
    if (offset < r->offset || offset >= r->offset + r->length) continue;
    const u64 available = r->offset + r->length - offset;
    if (available >= *wanted) return r->address + (offset - r->offset);
    partial = r;
    partialAvailable = available;
  }
  *wanted = u32(partialAvailable);
  return partial ? partial->address + (offset - partial->offset) : nullptr;
}

// Called by the ring while it evicts a block, so unlike removeOverlapping it does not release the
// block back to the ring.
void ReadAheadCache::removeAddress(const u8* address) {
  for (ReadAheadRange** link = &m_first; *link; link = &(*link)->next) {
    if ((*link)->address == address) {
      ReadAheadRange* gone = *link;
      *link = gone->next;
      delete gone;
      return;
    }
  }
}

void ReadAheadCache::removeOverlapping(u64 offset, u64 length) {
  for (ReadAheadRange** link = &m_first; *link;) {
    ReadAheadRange* r = *link;
    // Ends are exclusive: a range starting at 150 survives a removal of 100 to 149. A range that
    // overlaps at all is dropped whole, not trimmed.
    if (r->offset < offset + length && offset < r->offset + r->length) {
      *link = r->next;
      if (m_ring) m_ring->release(r->address);
      delete r;
    } else {
      link = &r->next;
    }
  }
}

void ReadAheadCache::clear() {
  while (m_first) {
    ReadAheadRange* r = m_first;
    m_first = r->next;
    delete r;
  }
  // Also the blocks of transfers that never completed into the list.
  if (m_ring) m_ring->releaseOwner(this);
}

// ReadAheadRing

ReadAheadRing::ReadAheadRing(u32 size, u32 alignment)
    : m_size(size),
      m_alignment(alignment),
      m_storage(nullptr),
      m_base(nullptr),
      m_half0(nullptr),
      m_half1(nullptr),
      m_end(nullptr),
      m_next0(nullptr),
      m_next1(nullptr),
      m_currentHalf(0),
      m_blocks(nullptr) {
  takeStorage();
}

bool ReadAheadRing::takeStorage() {
  if (m_base) return true;
  // The storage comes from the engine heap: the IOP writes into it by its
  // EE address.
  m_storage = static_cast<u8*>(Utils::Allocator::global()->alloc(size_t(m_size) + m_alignment));
  if (!m_storage) return false;
  // Adding 1 before rounding leaves at least one byte ahead of the base for the distance stored
  // there. That distance is at most the alignment, 128 here, which fits a byte and the extra space
  // allocated.
  u8* const base = alignUp(m_storage + 1, m_alignment);
  base[-1] = u8(base - m_storage);
  m_half0 = base;
  m_half1 = base + m_size / 2;
  m_end = base + m_size;
  m_next0 = m_half0;
  m_next1 = m_half1;
  // A non-null m_base is the sign that the storage is usable, so it is set once the other pointers
  // are.
  m_base = base;
  return true;
}

ReadAheadRing::~ReadAheadRing() {
  while (m_blocks) {
    Block* b = m_blocks;
    m_blocks = b->next;
    delete b;
  }
  if (m_storage) Utils::Allocator::global()->free(m_storage);
}

ReadAheadRing* ReadAheadRing::instance() {
  if (!s_ring) s_ring = new (std::nothrow) ReadAheadRing(kRingSize, kRingAlignment);
  // A ring made without its storage asks for it again at the next use.
  else if (!s_ring->isValid()) s_ring->takeStorage();
  return s_ring;
}

// Calls alternate between the halves, each with its own next position that wraps to the half's
// start. A request above half the ring always begins at the base: 0xA0000 bytes reach 0x20000 into
// the second half and leave m_next0 past its limit, so the next use of half 0 wraps.
u8* ReadAheadRing::allocate(u32 n, ReadAheadCache* owner) {
  if (!m_base || n == 0 || n > m_size) return nullptr;
  const int half = n > m_size / 2 ? 0 : m_currentHalf;
  u8* const base = half == 0 ? m_half0 : m_half1;
  u8* const limit = half == 0 ? m_half1 : m_end;
  u8*& next = half == 0 ? m_next0 : m_next1;
  u8* start;
  if (next + n > limit) {
    start = base;
  } else {
    start = next;
  }
  next = start + n;
  m_currentHalf ^= 1;

  // Every block the new one overlaps is evicted (a large block reaches
  // into half 1, so overlap, not only a start inside, decides).
  u8* const end = start + n;
  for (Block** link = &m_blocks; *link;) {
    Block* b = *link;
    if (b->start < end && start < b->start + b->length) {
      *link = b->next;
      // The owner must forget the range before the memory is refilled, or lookup would serve
      // another transfer's bytes.
      if (b->owner) b->owner->removeAddress(b->start);
      delete b;
    } else {
      link = &b->next;
    }
  }
  Block* block = new (std::nothrow) Block;
  if (!block) return nullptr;
  block->start = start;
  block->length = n;
  block->owner = owner;
  // Keeps the list sorted by start address.
  Block** link = &m_blocks;
  while (*link && (*link)->start < start) link = &(*link)->next;
  block->next = *link;
  *link = block;
  return start;
}

// Only drops the listing; the next positions do not move back, so the space is reused when the
// ring comes round to it.
void ReadAheadRing::release(const u8* address) {
  for (Block** link = &m_blocks; *link; link = &(*link)->next) {
    if ((*link)->start == address) {
      Block* gone = *link;
      *link = gone->next;
      delete gone;
      return;
    }
  }
}

void ReadAheadRing::releaseOwner(const ReadAheadCache* owner) {
  for (Block** link = &m_blocks; *link;) {
    Block* b = *link;
    if (b->owner == owner) {
      *link = b->next;
      delete b;
    } else {
      link = &b->next;
    }
  }
}

// Listed blocks never overlap, so one match on the start settles it. A different owner means the
// memory has been given away since.
bool ReadAheadRing::isListed(const u8* address, const ReadAheadCache* owner) const {
  for (const Block* b = m_blocks; b; b = b->next)
    if (b->start == address) return b->owner == owner;
  return false;
}

// ReadLease

ReadLease::ReadLease(ReadAheadCache* cache, ReadHost* owner)
    : m_busy(false),
      m_fromRing(false),
      m_storage(nullptr),
      m_buffer(nullptr),
      m_size(0),
      m_offset(0),
      m_valid(0),
      m_cache(cache),
      m_owner(owner) {}

ReadLease::~ReadLease() { freePrivate(); }

void ReadLease::freePrivate() {
  if (m_storage) Utils::Allocator::global()->free(m_storage);
  m_storage = nullptr;
  // A ring buffer belongs to the ring, so its pointer is kept.
  if (!m_fromRing) m_buffer = nullptr;
}

u8* ReadLease::prepare(u32 n, bool fromRing) {
  // Old bytes stop being valid before the buffer is refilled or replaced.
  m_valid = 0;
  if (fromRing) {
    freePrivate();
    m_buffer = m_cache->ring() ? m_cache->ring()->allocate(n, m_cache) : nullptr;
  } else if (!(m_storage && !m_fromRing && m_size == n)) {
    freePrivate();
    m_storage = Utils::Allocator::global()->alloc(size_t(n) + kBufferAlignment - 1);
    m_buffer = m_storage ? alignUp(static_cast<u8*>(m_storage), kBufferAlignment) : nullptr;
  }
  m_fromRing = fromRing;
  m_size = m_buffer ? n : 0;
  m_busy = m_buffer != nullptr;
  return m_buffer;
}

void ReadLease::complete(u64 offset, u32 bytes) {
  // Nothing was prepared for this completion (a prefetch with nothing to
  // read): the buffer still holds the transfer before, whose ring block is
  // listed with its bytes and must stay so.
  if (!m_busy) return;
  m_busy = false;
  m_offset = offset;
  m_valid = bytes;
  // A ring block evicted while its transfer was in flight is no longer
  // this handle's: its bytes may be another file's.
  if (!m_fromRing || !m_cache->ring() || !m_cache->ring()->isListed(m_buffer, m_cache)) return;
  // With no bytes, or no memory for the range, the block is released because no cache entry would
  // refer to it.
  if (bytes == 0 || !m_cache->add(offset, bytes, m_buffer)) m_cache->ring()->release(m_buffer);
}

// May return fewer bytes than asked for, and 0 when nothing is held at the offset. A null
// destination copies nothing but still gets the count.
u32 ReadLease::copyOut(u8* destination, u64 offset, u32 n, bool noWait) {
  if (n == 0) return 0;
  if (!m_cache->isEmpty() || m_busy) {
    for (;;) {
      // Set again on each pass, since a miss in lookup leaves it 0.
      u32 got = n;
      const u8* found = m_cache->lookup(offset, &got);
      if (found && got > 0) {
        if (destination) std::memcpy(destination, found, got);
        return got;
      }
      if (noWait || !m_busy) break;
      // Lets other threads run until the transfer completes and clears m_busy, then looks again.
      sysYield();
    }
  }
  if (noWait) return 0;
  // Ring buffers are served only through the cache list, which drops them
  // when the ring reuses their memory.
  m_owner->lock();
  u32 got = 0;
  if (!m_fromRing && m_buffer && offset >= m_offset && offset < m_offset + m_valid) {
    const u64 available = m_offset + m_valid - offset;
    got = available < n ? u32(available) : n;
    if (destination) std::memcpy(destination, m_buffer + (offset - m_offset), got);
  }
  m_owner->unlock();
  return got;
}
