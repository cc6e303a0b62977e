/*
 * Serves file reads, writes, prefetches and directory listings through the disc client. A read
 * first takes what the ring or the lease already holds, then transfers whole sectors into the
 * lease and copies the wanted bytes out. Each transfer ends in completeRead, which records the
 * valid bytes and sets the flag that readers poll. The handle's lock covers one transfer at a
 * time: readFrom releases it itself, while a prefetch returns with it held and leaves the release
 * to completeRead. The sysFile functions wrap these handles and answer a neutral or error value
 * for an invalid one.
 */
#include "sys/ps2/sysfile.h"

#include <cstring>
#include <new>

#include "sys/ps2/discwellclient.h"
#include "sys/ps2/readahead.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/systhread.h"

namespace {

constexpr u32 kSectorSize = 2048;
// The largest single read transfer: longer reads are served in steps so
// that the private buffer stays small.
constexpr u32 kMaxReadTransfer = 0x80000;

// 1 becomes 2048, 2048 stays 2048 and 0 stays 0.
u64 roundUpToSector(u64 n) { return (n + kSectorSize - 1) / kSectorSize * kSectorSize; }

// The handle value is the object's address; 0 and SYS_FILE_INVALID both become null, so callers
// need a single test.
Ps2FileHandle* fileOf(SysFileHandle file) {
  return file == 0 || file == SYS_FILE_INVALID ? nullptr : reinterpret_cast<Ps2FileHandle*>(file);
}

// The mapped path (owned by the caller's holder) or the path itself.
class MappedPath {
 public:
  // When sysMapPath answers null the caller's own pointer is used, so that string must outlive
  // this object.
  explicit MappedPath(const char* path) : m_mapped(sysMapPath(path)), m_path(m_mapped ? m_mapped : path) {}
  ~MappedPath() { delete[] m_mapped; }
  const char* get() const { return m_path; }

 private:
  MappedPath(const MappedPath&) = delete;
  MappedPath& operator=(const MappedPath&) = delete;
  char* m_mapped;
  const char* m_path;
};

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

constexpr int kMaxWildcardParts = 10;

struct Part {
  const char* text;
  int length;
};

// Splits at '.' into at most ten parts; text after the tenth '.' is dropped.
int splitParts(const char* s, Part* parts) {
  int count = 0;
  const char* start = s;
  for (const char* p = s;; ++p) {
    if (*p == '.' || *p == 0) {
      parts[count].text = start;
      parts[count].length = int(p - start);
      ++count;
      if (*p == 0 || count == kMaxWildcardParts) break;
      start = p + 1;
    }
  }
  return count;
}

bool partMatches(const Part& pattern, const Part& name) {
  int i = 0;
  for (; i < pattern.length && i < name.length; ++i) {
    // The star accepts the remainder of the name's part, and pattern text after it within the part
    // is ignored.
    if (pattern.text[i] == '*') return true;
    if (lowerAscii(pattern.text[i]) != lowerAscii(name.text[i])) return false;
  }
  return i == pattern.length && i == name.length;
}

}  // namespace

// Ps2FileHandle

Ps2FileHandle::Ps2FileHandle()
    : m_serverHandle(-1),
      m_size(0),
      m_position(0),
      m_deviceKind(SYS_DEVICE_OTHER),
      m_sectorStart(0),
      m_prefetching(0),
      m_prefixCount(0),
      m_readComplete(1),
      m_sectorSize(kSectorSize),
      m_lockEvent(sysCreateEvent(false, true)),
      m_client(DiscwellClient::instance()),
      m_cache(ReadAheadRing::instance()),
      m_lease(&m_cache, this),
      m_lastCount(0),
      m_lastPrefix(0),
      m_discId(0),
      m_writeError(0) {}

Ps2FileHandle::~Ps2FileHandle() {
  // A transfer in flight still writes into the lease and calls completeRead on this object, so it
  // has to end before anything is torn down.
  waitTransfer();
  if (m_serverHandle != -1) DiscwellClient::close(this);
  m_serverHandle = -1;
  sysDestroyEvent(m_lockEvent);
  m_cache.clear();
}

void Ps2FileHandle::lock() { sysWaitEvent(m_lockEvent); }

void Ps2FileHandle::unlock() { sysSetEvent(m_lockEvent); }

// A prefetch keeps the lock until completeRead, so obtaining it once means that transfer has
// ended.
void Ps2FileHandle::waitTransfer() {
  lock();
  unlock();
}

u32 Ps2FileHandle::alignPosition(u64 position) { return u32(position / kSectorSize * kSectorSize); }

bool Ps2FileHandle::open(const char* path, int mode) {
  lock();
  m_sectorSize = u32(DiscwellClient::sectorSize());
  m_deviceKind = sysDeviceKind(path);
  // A path of no known device never reaches the client; m_serverHandle then stays -1 and the open
  // fails.
  if (m_deviceKind != SYS_DEVICE_OTHER) DiscwellClient::open(path, mode, this);
  unlock();
  return m_serverHandle != -1;
}

void Ps2FileHandle::copyFromReadBuffer(u8* destination, const u8* source, u32 n) const {
  // The console reads aligned runs through the uncached-accelerated view;
  // on the host that view is the same memory.
  std::memcpy(destination, source, n);
}

s32 Ps2FileHandle::read(void* destination, s32 n) {
  u64 end = m_position;
  const s32 delivered = readFrom(m_position, destination, n, &end);
  // The position moves by the bytes delivered, not by n, so a short read resumes at the first
  // missing byte.
  m_position = u32(end);
  return delivered;
}

s32 Ps2FileHandle::readFrom(u64 start, void* destination, s32 n, u64* end) {
  *end = start;
  if (n <= 0) return 0;
  u8* out = static_cast<u8*>(destination);
  const u32 got = m_lease.copyOut(out, start, u32(n), false);
  if (got == u32(n)) {
    *end = start + got;
    return n;
  }
  u64 position = start + got;
  u32 rest = u32(n) - got;
  u32 delivered = got;
  // Each pass is one transfer. Reading 3,000 bytes at 5000 with nothing held starts at sector 4096
  // with offset 904, transfers roundUp(3904) = 4096 bytes and copies 3,000 of them from buffer +
  // 904.
  while (rest > 0 && position < m_size) {
    lock();
    m_readComplete = 0;
    m_sectorStart = alignPosition(position);
    const u32 offset = u32(position - m_sectorStart);
    u64 wanted = rest;
    if (wanted > m_size - position) wanted = m_size - position;
    u64 transfer = roundUpToSector(offset + wanted);
    if (transfer > kMaxReadTransfer) {
      transfer = kMaxReadTransfer;
      // The bytes in front of the wanted position use up part of the capped transfer: with offset
      // 904 this step delivers 524288 - 904 = 523384 bytes, and the loop fetches the rest.
      wanted = transfer - offset;
    }
    u8* buffer = m_lease.prepare(u32(transfer), false);
    if (!buffer) {
      // m_prefetching is 0 here, so completeRead does not release the lock and the unlock below is
      // still needed.
      completeRead(-1);
      unlock();
      break;
    }
    if (!DiscwellClient::readAsync(buffer, u32(transfer), this)) {
      // A failed start may already have reported its end; the test keeps completeRead from running
      // twice for one transfer.
      if (!m_readComplete) completeRead(-1);
      unlock();
      break;
    }
    while (!m_readComplete) sysYieldIfPreempted();
    // Signed, because a short transfer can end before the wanted offset: 512 valid bytes with
    // offset 904 give -392, hence a step of 0.
    const s64 available = s64(m_lease.valid()) - s64(offset);
    u32 step = 0;
    if (available > 0) step = u64(available) < wanted ? u32(available) : u32(wanted);
    if (out && step) copyFromReadBuffer(out + delivered, buffer + offset, step);
    position += step;
    delivered += step;
    rest -= step;
    unlock();
    if (u64(step) < wanted) break;  // the transfer failed or the file ended
  }
  *end = position;
  return s32(delivered);
}

// Ends a transfer for reads and prefetches alike. A count of 0 or less adds no bytes, but a prefix
// copied from the ring still counts as valid.
void Ps2FileHandle::completeRead(s32 count) {
  m_lastCount = count;
  m_lastPrefix = m_prefixCount;
  u64 bytes = count > 0 ? u64(count) : 0;
  // Nothing past the buffer or the file's end is data of the file.
  const u64 room = m_lease.bufferSize() > m_prefixCount ? m_lease.bufferSize() - m_prefixCount : 0;
  if (bytes > room) bytes = room;
  const u64 tail = m_size > m_sectorStart ? m_size - m_sectorStart : 0;
  if (bytes > tail) bytes = tail;
  // The buffer starts m_prefixCount bytes before m_sectorStart. In a 10,000-byte file with prefix
  // 4096 and sector start 4096, a count of 6144 is cut to the tail of 5904, so the lease holds
  // 10,000 bytes from offset 0.
  m_lease.complete(u64(m_sectorStart) - m_prefixCount, u32(bytes) + m_prefixCount);
  m_prefixCount = 0;
  // Set after the lease is filled in, because pollers read the lease as soon as they see this
  // flag.
  m_readComplete = 1;
  if (m_prefetching) {
    // Cleared before the unlock, so that the next holder's transfer is not taken for a prefetch
    // and its lock released early.
    m_prefetching = 0;
    unlock();
  }
}

void Ps2FileHandle::startPrefetch(u32 n) {
  // Poll for the previous transfer as reads do: cheaper than sleeping on
  // the lock when prefetches follow each other closely.
  while (!m_readComplete) sysYieldIfPreempted();
  lock();
  // Set before the early exits below, since completeRead releases the lock just for a prefetch.
  m_prefetching = 1;
  m_readComplete = 0;
  m_prefixCount = 0;
  const u64 position = m_position;
  u64 end = position + n;
  if (end > m_size) end = m_size;
  u64 sectorStart = alignPosition(position);
  m_sectorStart = u32(sectorStart);
  // Nothing to fetch: n is 0 or the position is at or past the end of the file.
  if (end <= position) {
    completeRead(0);
    return;
  }
  u64 transfer = roundUpToSector(end - sectorStart);
  const u32 ringSize = ReadAheadRing::instance() ? ReadAheadRing::instance()->size() : 0;
  // A request larger than the ring is shortened, not refused; later reads fetch the remainder
  // themselves.
  if (transfer > ringSize) transfer = ringSize;
  u8* buffer = transfer ? m_lease.prepare(u32(transfer), true) : nullptr;
  if (!buffer) {
    completeRead(-1);
    return;
  }
  // What the ring already holds from the sector start on is copied instead
  // of transferred again (whole sectors, so the transfer stays aligned).
  u32 prefix = m_lease.copyOut(buffer, sectorStart, u32(transfer), true);
  // 5,000 bytes held become a prefix of 4096; the partly held sector is transferred again whole.
  prefix -= prefix % kSectorSize;
  m_prefixCount = prefix;
  sectorStart += prefix;
  m_sectorStart = u32(sectorStart);
  if (prefix >= transfer || sectorStart >= end) {
    completeRead(0);
    return;
  }
  u64 rest = roundUpToSector(end - sectorStart);
  // Keeps the transfer inside the buffer when the ring size has shortened the request.
  if (rest > transfer - prefix) rest = transfer - prefix;
  if (!DiscwellClient::readAsync(buffer + prefix, u32(rest), this) && !m_readComplete) completeRead(-1);
}

int Ps2FileHandle::prefetchState() const {
  if (!m_readComplete) return 1;
  // A failed transfer that still had a prefix from the ring reports 0, as that part can be read.
  if (m_lastCount == -1 && m_lastPrefix == 0) return -1;
  return 0;
}

s32 Ps2FileHandle::write(const void* source, s32 n) {
  if (n <= 0 || !source) return 0;
  lock();
  const s32 written = DiscwellClient::write(source, n, this);
  if (written > 0) {
    // Data read before the write no longer matches the file there.
    m_cache.removeOverlapping(m_position, u64(written));
    const u64 leaseEnd = m_lease.offset() + m_lease.valid();
    // Half-open ranges: with a lease over [2048, 6144), a write at 6144 leaves it alone and one of
    // 100 bytes at 6000 drops it.
    if (!m_lease.busy() && m_lease.offset() < u64(m_position) + u64(written) && m_position < leaseEnd)
      m_lease.invalidate();
    // A short write advances by what was written; a result of 0 or less changes neither position
    // nor size.
    m_position += u32(written);
    if (m_position > m_size) m_size = m_position;
  }
  unlock();
  return written;
}

// The result is held to 0..0xFFFFFFFF but not to the file size, so a position past the end is
// accepted. An unknown whence leaves the position as it was.
s64 Ps2FileHandle::seek(s64 offset, int whence) {
  s64 next;
  switch (whence) {
    case 0:
      next = offset;
      break;
    case 1:
      next = s64(m_position) + offset;
      break;
    case 2:
      // Counts back from the end.
      next = s64(m_size) - offset;
      break;
    default:
      return m_position;
  }
  if (next < 0) next = 0;
  if (next > s64(0xFFFFFFFFu)) next = s64(0xFFFFFFFFu);
  m_position = u32(next);
  return next;
}

// The facade

void sysFileLayerInit() { ReadAheadRing::instance(); }

SysFileHandle sysFileOpen(const char* path, int mode, int) {
  if (!path) return SYS_FILE_INVALID;
  // A file is read through the ring: no ring, no file (its storage is the
  // engine heap's, so the refusal is counted as out of memory).
  const ReadAheadRing* ring = ReadAheadRing::instance();
  if (!ring || !ring->isValid()) return SYS_FILE_INVALID;
  const MappedPath mapped(path);
  Ps2FileHandle* handle = new (std::nothrow) Ps2FileHandle;
  if (!handle) return SYS_FILE_INVALID;
  if (!handle->open(mapped.get(), mode)) {
    // The destructor skips the server close here, because a failed open leaves the server handle
    // at -1.
    delete handle;
    return SYS_FILE_INVALID;
  }
  return reinterpret_cast<SysFileHandle>(handle);
}

int sysFileClose(SysFileHandle file) {
  delete fileOf(file);
  return 0;
}

s32 sysFileRead(SysFileHandle file, void* destination, s32 count) {
  Ps2FileHandle* h = fileOf(file);
  return h ? h->read(destination, count) : 0;
}

s32 sysFileReadAt(SysFileHandle file, u64 position, void* destination, s32 count) {
  Ps2FileHandle* h = fileOf(file);
  u64 end = 0;
  return h ? h->readFrom(position, destination, count, &end) : 0;
}

s32 sysFileWrite(SysFileHandle file, const void* source, s32 count) {
  Ps2FileHandle* h = fileOf(file);
  return h ? h->write(source, count) : 0;
}

int sysFileWriteError(SysFileHandle file) {
  const Ps2FileHandle* h = fileOf(file);
  return h ? h->writeError() : 0;
}

s64 sysFileSeek(SysFileHandle file, s64 offset, int whence) {
  Ps2FileHandle* h = fileOf(file);
  return h ? h->seek(offset, whence) : -1;
}

u32 sysFileSize(SysFileHandle file) {
  Ps2FileHandle* h = fileOf(file);
  return h ? h->size() : 0;
}

s64 sysFileTime(SysFileHandle) { return -1; }

// Nothing to do at this level: write() hands its bytes straight to the client and keeps none back.
int sysFileFlush(SysFileHandle) { return 0; }

SysFileHandle sysFilePrefetch(SysFileHandle file, u32 offset, u32 count) {
  Ps2FileHandle* h = fileOf(file);
  if (!h) return file;
  // startPrefetch reads from the handle's position, so the prefetch also moves where the next
  // sysFileRead begins.
  h->seek(offset, 0);
  h->startPrefetch(count);
  return file;
}

int sysFilePrefetchDone(SysFileHandle file, bool wait) {
  Ps2FileHandle* h = fileOf(file);
  if (!h) return -1;
  if (wait)
    while (!h->readComplete()) sysYieldIfPreempted();
  return h->prefetchState();
}

// Does not abort the transfer but waits for it to end, after which its buffer is no longer being
// written.
void sysFileCancelPrefetch(SysFileHandle file) {
  Ps2FileHandle* h = fileOf(file);
  if (h && !h->readComplete()) h->waitTransfer();
}

u32 sysFilePrefetchLimit() { return 0x100000; }

int sysFileRemove(const char* path) {
  if (!path) return -1;
  const MappedPath mapped(path);
  // Removal on the disc is refused here, without asking the server.
  if (std::strncmp(mapped.get(), "cdrom0:", 7) == 0) return -1;
  return DiscwellClient::remove(mapped.get()) ? 0 : -1;
}

int sysFindFirst(const char* directory, SysFindRecord* record) {
  if (!directory || !record) return -1;
  const MappedPath mapped(directory);
  record->client = DiscwellClient::instance();
  // Emptied first, so that a search that fails before filling in an entry reads as an exhausted
  // listing.
  record->path[0] = 0;
  return DiscwellClient::findFirst(mapped.get(), record) ? 0 : -1;
}

int sysFindNext(SysFindRecord* record) {
  if (!record || !record->client) return -1;
  return DiscwellClient::findNext(record) ? 0 : -1;
}

int sysFindClose(SysFindRecord* record) {
  if (!record || !record->client) return -1;
  return DiscwellClient::findClose(record) ? 0 : -1;
}

int sysMakeDirectory(const char* path) {
  if (!path) return -1;
  const MappedPath mapped(path);
  return DiscwellClient::makeDirectory(mapped.get()) ? 0 : -1;
}

int sysRemoveDirectory(const char* path) {
  if (!path) return -1;
  const MappedPath mapped(path);
  return DiscwellClient::removeDirectory(mapped.get()) ? 0 : -1;
}

int sysFileDeviceKind(SysFileHandle file) {
  Ps2FileHandle* h = fileOf(file);
  return h ? h->deviceKind() : SYS_DEVICE_OTHER;
}

int sysFileServerHandle(SysFileHandle file) {
  Ps2FileHandle* h = fileOf(file);
  return h ? h->serverHandle() : -1;
}

bool matchWildcard(const char* pattern, const char* entryPath) {
  if (!pattern || !entryPath) return false;
  if (std::strcmp(pattern, "*") == 0) return true;
  const char* slash = std::strrchr(entryPath, '/');
  const char* name = slash ? slash + 1 : entryPath;
  Part patternParts[kMaxWildcardParts];
  Part nameParts[kMaxWildcardParts];
  const int count = splitParts(pattern, patternParts);
  // The part counts must agree: "*.txt" accepts "dir/A.TXT" but not "dir/a.b.txt", which has three
  // parts.
  if (splitParts(name, nameParts) != count) return false;
  for (int i = 0; i < count; ++i)
    if (!partMatches(patternParts[i], nameParts[i])) return false;
  return true;
}

// Directory listings

DirectoryIterator::DirectoryIterator(const char* directory)
    : m_directory(directory && directory[0] ? directory : "."), m_record(new (std::nothrow) SysFindRecord) {
  // Loads the first entry at once, so callers look at entryName() before their first next().
  if (m_record) sysFindFirst(m_directory.cStr(), m_record);
}

DirectoryIterator::~DirectoryIterator() {
  if (!m_record) return;
  sysFindClose(m_record);
  delete m_record;
}

const char* DirectoryIterator::entryName() const { return m_record ? m_record->path : ""; }

int DirectoryIterator::entryKind() const { return m_record ? m_record->kind : 0; }

u32 DirectoryIterator::entrySize() const { return m_record ? m_record->size : 0; }

bool DirectoryIterator::next() {
  if (!m_record) return false;
  if (sysFindNext(m_record) == 0) return true;
  m_record->path[0] = 0;  // a failed read ends the listing
  return false;
}

// Skips ahead to the first match; the loop ends on an exhausted listing because matches() accepts
// an empty name.
DirectoryFilter::DirectoryFilter(const char* directory, const char* pattern, int kinds)
    : m_iterator(directory), m_pattern(pattern ? pattern : ""), m_kinds(kinds) {
  while (!matches()) m_iterator.next();
}

bool DirectoryFilter::matches() const {
  const char* name = m_iterator.entryName();
  // The end of the listing counts as a match; without this the loops that skip entries would never
  // stop there.
  if (!name[0]) return true;
  if ((m_iterator.entryKind() & m_kinds) == 0) return false;
  if (m_pattern.isEmpty()) return true;
  return matchWildcard(m_pattern.cStr(), name);
}

bool DirectoryFilter::next() {
  // Steps at least once, so the current match is left behind even though it still matches.
  do {
    m_iterator.next();
  } while (!matches());
  return m_iterator.entryName()[0] != 0;
}
