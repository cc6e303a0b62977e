// The open-file object of the file layer, its transfer buffer (the lease),
// its list of data held in the read-ahead ring, and the ring itself.
#pragma once

#include "sys/ps2/sysfile.h"
#include "utils/types.h"

class ReadAheadRing;
class Ps2FileHandle;

class ReadHost {
 public:
  virtual void lock() = 0;
  virtual void unlock() = 0;
  virtual ~ReadHost() {}
};

// One range of a file held in the ring.
struct ReadAheadRange {
  u64 offset;
  u32 length;
  u8* address;
  ReadAheadRange* next;
};

// The ranges of one handle's data currently in the ring, in the order added.
class ReadAheadCache {
 public:
  explicit ReadAheadCache(ReadAheadRing* ring) : m_first(nullptr), m_ring(ring) {}
  ~ReadAheadCache() { clear(); }

  bool isEmpty() const { return m_first == nullptr; }
  bool add(u64 offset, u32 length, u8* address);
  // The ring address of `offset`; *wanted is cut to the bytes available
  // there (a full hit keeps it). Null (and 0) when no range holds offset.
  u8* lookup(u64 offset, u32* wanted) const;
  // Forgets the range stored at this ring address (the ring evicted it).
  void removeAddress(const u8* address);
  // Forgets every range that overlaps [offset, offset + length).
  void removeOverlapping(u64 offset, u64 length);
  // Forgets every range and gives its block back to the ring.
  void clear();
  ReadAheadRing* ring() const { return m_ring; }

 private:
  ReadAheadCache(const ReadAheadCache&) = delete;
  ReadAheadCache& operator=(const ReadAheadCache&) = delete;

  ReadAheadRange* m_first;
  ReadAheadRing* m_ring;
};

// The program's read-ahead ring: two halves, used alternately.
class ReadAheadRing {
 public:
  ReadAheadRing(u32 size, u32 alignment);
  ~ReadAheadRing();

  static ReadAheadRing* instance();  // created on first use

  bool isValid() const { return m_base != nullptr; }
  u32 size() const { return m_size; }
  u32 alignment() const { return m_alignment; }
  // A block of n bytes owned by `owner`; blocks it overlaps are evicted
  // from their owners. Null when n is 0 or larger than the ring.
  u8* allocate(u32 n, ReadAheadCache* owner);
  void release(const u8* address);
  // Drops every block owned by owner.
  void releaseOwner(const ReadAheadCache* owner);
  // Whether a block at this address still belongs to owner.
  bool isListed(const u8* address, const ReadAheadCache* owner) const;
  const u8* base() const { return m_base; }

 private:
  // The ring's storage from the engine heap; false when it cannot be had.
  bool takeStorage();
  struct Block {
    u8* start;
    u32 length;
    ReadAheadCache* owner;
    Block* next;
  };

  ReadAheadRing(const ReadAheadRing&) = delete;
  ReadAheadRing& operator=(const ReadAheadRing&) = delete;

  u32 m_size;
  u32 m_alignment;
  u8* m_storage;
  u8* m_base;
  u8* m_half0;
  u8* m_half1;
  u8* m_end;
  u8* m_next0;
  u8* m_next1;
  u8 m_currentHalf;
  Block* m_blocks;
};

// The handle's current transfer buffer.
class ReadLease {
 public:
  ReadLease(ReadAheadCache* cache, ReadHost* owner);
  ~ReadLease();

  // A buffer of n bytes, from the ring or private; null when none.
  u8* prepare(u32 n, bool fromRing);
  void complete(u64 offset, u32 bytes);
  // Copies what the ring or the buffer holds of [offset, offset + n);
  // answers the byte count (0 on a miss).
  u32 copyOut(u8* destination, u64 offset, u32 n, bool noWait);
  // Drops the buffer's data (it no longer matches the file).
  void invalidate() { m_valid = 0; }

  bool busy() const { return m_busy; }
  bool fromRing() const { return m_fromRing; }
  u8* buffer() const { return m_buffer; }
  u32 bufferSize() const { return m_size; }
  u64 offset() const { return m_offset; }
  u32 valid() const { return m_valid; }

 private:
  ReadLease(const ReadLease&) = delete;
  ReadLease& operator=(const ReadLease&) = delete;
  void freePrivate();

  volatile bool m_busy;
  bool m_fromRing;
  void* m_storage;
  u8* m_buffer;
  u32 m_size;
  u64 m_offset;
  u32 m_valid;
  ReadAheadCache* m_cache;
  ReadHost* m_owner;
};

class Ps2FileHandle : public ReadHost {
 public:
  Ps2FileHandle();
  ~Ps2FileHandle() override;

  void lock() override;
  void unlock() override;

  // Opens through the client; false when the server refused.
  bool open(const char* path, int mode);
  s32 read(void* destination, s32 n);
  // Reads from `start` without moving the handle's position; *end receives
  // the position after the last byte delivered.
  s32 readFrom(u64 start, void* destination, s32 n, u64* end);
  s32 write(const void* source, s32 n);
  s64 seek(s64 offset, int whence);
  void startPrefetch(u32 n);
  int prefetchState() const;
  // Called with the server's byte count, or -1, when a transfer ends.
  void completeRead(s32 count);
  void waitTransfer();

  int serverHandle() const { return m_serverHandle; }
  void setServerHandle(int h) { m_serverHandle = h; }
  u32 size() const { return m_size; }
  void setSize(u32 size) { m_size = size; }
  u32 position() const { return m_position; }
  void setPosition(u32 position) { m_position = position; }
  int deviceKind() const { return m_deviceKind; }
  // The disc a disc file was opened on (from the server's open reply).
  u32 discId() const { return m_discId; }
  void setDiscId(u32 id) { m_discId = id; }
  u32 sectorStart() const { return m_sectorStart; }
  // Why the last write stopped short: the server's error (an errno value),
  // 0 when the write was whole or the server gave no reason.
  int writeError() const { return m_writeError; }
  void setWriteError(int error) { m_writeError = error; }
  bool readComplete() const { return m_readComplete != 0; }

  static u32 alignPosition(u64 position);

 private:
  Ps2FileHandle(const Ps2FileHandle&) = delete;
  Ps2FileHandle& operator=(const Ps2FileHandle&) = delete;
  void copyFromReadBuffer(u8* destination, const u8* source, u32 n) const;

  int m_serverHandle;
  u32 m_size;
  u32 m_position;
  int m_deviceKind;
  u32 m_sectorStart;
  volatile int m_prefetching;
  u32 m_prefixCount;
  volatile int m_readComplete;
  u32 m_sectorSize;
  int m_lockEvent;
  DiscwellClient* m_client;
  ReadAheadCache m_cache;
  ReadLease m_lease;
  s32 m_lastCount;
  u32 m_lastPrefix;
  u32 m_discId;
  int m_writeError;
};
