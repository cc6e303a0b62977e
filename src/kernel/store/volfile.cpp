#include "kernel/store/volfile.h"

#include <new>

#include "kernel/store/dstream.h"
#include "kernel/store/ramedia.h"
#include "kernel/store/storelog.h"
#include "utils/allocator.h"
#include "utils/result.h"

namespace {

// The volume's log lines, whichever part of it writes them.
const char* const kSource = "vol";

// Remainders below this are given to the element instead of kept free.
const u32 kSplitMinimum = 128;
// Bytes read at a time when looking for heads inside a span.
const u32 kScanWindow = 4096;
// How far the end mark may lie past the file's data on a writable open.
const u64 kEndSlack = 0x10000;

u32 le32(const u8* p) { return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24); }

bool headTagOk(u32 tag) { return (tag & VolumeFile::ELEMENT_TAG) == VolumeFile::ELEMENT_TAG; }

VolumeFile::MediaFactory g_mediaFactory = nullptr;
VolumeFile::KeyLookup g_keyLookup = nullptr;

RAMedia* makeMedia(const String& path) {
  return g_mediaFactory ? g_mediaFactory(path) : new (std::nothrow) RAMedia(path);
}

void emptyStream(DStream& stream) { stream = DStream(0, String(), stream.owner()); }

}  // namespace

VolumeFile::VolumeFile(const String& path, u32 accessMode, u32 openFlags)
    : m_media(makeMedia(path)),
      m_endMark(HEADER_SIZE),
      m_accessMode(accessMode),
      m_openFlags(openFlags),
      m_appendOnly(false),
      m_currentFormat(true),
      m_writeFailure(ZY_E_SHORT_WRITE),
      m_diskFreeSetPosition(0),
      m_diskRootPosition(0),
      m_fileSize(0),
      m_unflushed(true) {
  resetValues();
}

VolumeFile::~VolumeFile() {
  close();
  delete m_media;
}

void VolumeFile::resetValues() {
  m_magic = MAGIC;
  m_major = VERSION_MAJOR;
  m_minor = VERSION_MINOR;
  m_freeSetPosition = 0;
  m_freeSetSize = 0;
  m_rootPosition = 0;
  m_rootSize = 0;
}

void VolumeFile::setMediaFactory(MediaFactory factory) { g_mediaFactory = factory; }

void VolumeFile::setKeyLookup(KeyLookup lookup) { g_keyLookup = lookup; }

void VolumeFile::setMedia(RAMedia* media) {
  if (media == m_media) return;
  close();
  delete m_media;
  m_media = media;
}

const String& VolumeFile::path() const {
  static const String empty;
  return m_media ? m_media->name() : empty;
}

void VolumeFile::close() {
  if (m_media) m_media->close();
}

// ------------------------------------------------------------------ elements

u32 VolumeFile::allocate(u32& size) {
  // Positions are stored in 32 bits: a volume never passes 4 GiB.
  if (size > 0xFFFFFFFFu - HEAD_SIZE) return refuseFull(size);
  size += HEAD_SIZE;
  if (!m_appendOnly) {
    for (IntervalSet::Cursor c(m_freeSet); c.current(); c.next()) {
      const u32 start = c.current()->start;
      const u32 length = c.current()->end - start;
      if (length < size) continue;
      if (length - size < kSplitMinimum) {
        size = length;
        c.erase();
      } else {
        c.moveStart(start + size);
      }
      noteFresh(start, size);
      return start;
    }
  }
  if (m_endMark > 0xFFFFFFFFu - size) return refuseFull(size);
  const u32 position = m_endMark;
  m_endMark += size;
  noteFresh(position, size);
  return position;
}

void VolumeFile::noteFresh(u32 position, u32 size) {
  // Without memory to note it, the space counts as reached by the file's
  // header: given up, it waits for the next flush like older elements.
  (void)m_fresh.insert(position, position + size);
}

void VolumeFile::giveBack(u32 position, u32 size) {
  if (position + size == m_endMark) {
    m_endMark = position;
    return;
  }
  // Space just taken from a free range touches what is left of it, or the
  // set kept the range's node: giving it back needs no memory.
  (void)m_freeSet.insert(position, position + size);
}

bool VolumeFile::reserveRelease() {
  return m_pending.reserve(m_pending.count() + 1) && m_freeSet.reserveNode();
}

u32 VolumeFile::refuseFull(u32 size) {
  ZY_DB_ERROR(kSource, "Volume %s is full, %u bytes refused", path().cStr(), (unsigned)size);
  return refuseWrite(ZY_E_SHORT_WRITE);
}

u32 VolumeFile::refuseWrite(ZyResult code) {
  m_writeFailure = code;
  Utils::raiseError(code);
  return 0;
}

u32 VolumeFile::writeElement(DStream& stream, u32 elementPosition, u32 allocatedSize, u32 flags) {
  const u32 length = stream.remaining();
  if (!m_media || allocatedSize < HEAD_SIZE || allocatedSize - HEAD_SIZE < length) return refuseWrite(ZY_E_SHORT_WRITE);
  // A stream that ran out of memory while it was written is not whole.
  if (stream.outOfMemory()) return refuseWrite(ZY_E_OUTOFMEMORY);
  DStream out;
  out.writeRaw32(ELEMENT_TAG | flags);
  out.writeRaw32(allocatedSize);
  out.writeRaw32(0);
  out.writeRaw32(stream.checksum());
  if (stream.position() == 0) {
    out.append(stream);
  } else {
    out.append(DStream(0, String(reinterpret_cast<const char*>(stream.data()) + stream.position(), length), nullptr));
  }
  if (out.outOfMemory()) return refuseWrite(ZY_E_OUTOFMEMORY);
  u32 moved = 0;
  // A failed write must not hand out a position that holds nothing.
  if (ZY_FAILED(m_media->writeAt(elementPosition, out.data(), out.length(), moved))) return refuseWrite(ZY_E_SHORT_WRITE);
  noteWritten(elementPosition, out.length());
  return elementPosition + HEAD_SIZE;
}

u32 VolumeFile::writeNewElement(DStream& stream, u32 flags) {
  u32 size = stream.remaining();
  const u32 position = allocate(size);
  if (position == 0) return 0;
  const u32 dataPosition = writeElement(stream, position, size, flags);
  if (dataPosition == 0) giveBack(position, size);
  return dataPosition;
}

u32 VolumeFile::rewriteElement(DStream& stream, u32 oldDataPosition, u32 flags) {
  // The new version goes to fresh space; the old one stays intact until
  // nothing stored reaches it any more. The old one is checked before
  // anything is written (reading it may need memory), so that giving it up
  // afterwards takes none.
  u32 tag = 0, allocated = 0;
  ZyResult check = ZY_OK;
  if (oldDataPosition != 0) {
    if (!reserveRelease()) return refuseWrite(ZY_E_OUTOFMEMORY);
    check = checkRelease(oldDataPosition - HEAD_SIZE, tag, allocated);
    if (check == ZY_E_OUTOFMEMORY) return refuseWrite(check);
  }
  const u32 dataPosition = writeNewElement(stream, flags);
  if (dataPosition == 0 || oldDataPosition == 0 || ZY_FAILED(check)) return dataPosition;
  commitRelease(oldDataPosition - HEAD_SIZE, tag, allocated);
  return dataPosition;
}

bool VolumeFile::readBytes(u32 position, void* out, u32 n) {
  if (!m_media || !m_media->isOpen() || position > m_fileSize || n > m_fileSize - position) return false;
  u32 moved = 0;
  return ZY_SUCCEEDED(m_media->readAt(position, out, n, moved)) && moved == n;
}

bool VolumeFile::readHead(u32 position, u32& tag, u32& allocated) {
  u8 head[HEAD_SIZE];
  if (!readBytes(position, head, HEAD_SIZE)) return false;
  tag = le32(head);
  allocated = le32(head + 4);
  return headTagOk(tag);
}

ZyResult VolumeFile::releaseElement(u32 position, u32* tagOut) {
  u32 tag = 0, allocated = 0;
  const ZyResult r = checkRelease(position, tag, allocated);
  if (ZY_FAILED(r)) return r;
  if (tagOut) *tagOut = tag;
  return commitRelease(position, tag, allocated);
}

ZyResult VolumeFile::checkRelease(u32 position, u32& tag, u32& allocated) {
  tag = 0;
  allocated = 0;
  // A read the file layer refused for memory says nothing of the file.
  const u32 refused = Utils::Allocator::refusedRequests();
  if (position < HEADER_SIZE || !readHead(position, tag, allocated) || allocated < HEAD_SIZE ||
      allocated > m_endMark || position > m_endMark - allocated || (tag & FLAG_FREED) ||
      m_freeSet.overlaps(position, position + allocated)) {
    if (Utils::refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
    // Never free space on the word of a head that does not look right.
    ZY_DB_ERROR(kSource, "Corrupt file element, invalid type %d", (int)tag);
    return Utils::raiseError(ZY_E_CORRUPT);
  }
  if (coversLiveHead(position, allocated)) {
    if (Utils::refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
    ZY_DB_ERROR(kSource, "Corrupt file element at %d, size %d covers another element", (int)position,
                (int)allocated);
    return Utils::raiseError(ZY_E_CORRUPT);
  }
  return ZY_OK;
}

ZyResult VolumeFile::commitRelease(u32 position, u32 tag, u32 allocated) {
  m_unflushed = true;
  if (m_fresh.contains(position, position + allocated)) {
    if (!m_freeSet.insert(position, position + allocated)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
    markFreed(position, tag);
    return ZY_OK;
  }
  const Extent extent = {position, allocated};
  if (!m_pending.find(extent) && m_pending.append(extent) < 0) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  return ZY_OK;
}

// The span and the elements in it are read a window at a time, so that
// giving space up never needs memory.
bool VolumeFile::coversLiveHead(u32 position, u32 allocated) {
  // Bytes past the file's end were never written and hold no head.
  const u32 n = m_fileSize - position < allocated ? (u32)(m_fileSize - position) : allocated;
  if (n < 2 * HEAD_SIZE) return false;
  u8 window[kScanWindow + HEAD_SIZE];
  // Offsets [from, from + kScanWindow) are tested; a head at the last of
  // them needs HEAD_SIZE - 1 bytes more.
  for (u32 from = HEAD_SIZE; from + HEAD_SIZE <= n; from += kScanWindow) {
    const u32 last = n - HEAD_SIZE < from + kScanWindow - 1 ? n - HEAD_SIZE : from + kScanWindow - 1;
    const u32 span = last - from + HEAD_SIZE;
    // Unreadable bytes count as a live head: nothing is freed on them.
    if (!readBytes(position + from, window, span)) return true;
    for (u32 at = 0; from + at <= last; ++at) {
      const u8* head = window + at;
      const u32 tag = le32(head);
      if (!headTagOk(tag) || (tag & FLAG_FREED) || le32(head + 8) != 0) continue;
      const u32 size = le32(head + 4);
      if (size < HEAD_SIZE || size > m_endMark - (position + from + at)) continue;
      if (isLiveElement(position + from + at, size, le32(head + 12))) return true;
    }
  }
  return false;
}

bool VolumeFile::isLiveElement(u32 position, u32 allocated, u32 checksum) {
  const u64 room = m_fileSize - position - HEAD_SIZE;
  const u32 n = allocated - HEAD_SIZE < room ? allocated - HEAD_SIZE : (u32)room;
  // The data's length is not stored: any length up to the allocated size
  // whose checksum matches makes it an element.
  u32 crc = 0;
  if (crc == checksum) return true;
  u8 window[kScanWindow];
  for (u32 done = 0; done < n;) {
    const u32 step = n - done < kScanWindow ? n - done : kScanWindow;
    if (!readBytes(position + HEAD_SIZE + done, window, step)) return false;
    for (u32 i = 0; i < step; ++i) {
      crc = DStream::crc32Xfer(window + i, 1, crc);
      if (crc == checksum) return true;
    }
    done += step;
  }
  return false;
}

void VolumeFile::noteWritten(u32 position, u32 n) {
  if ((u64)position + n > m_fileSize) m_fileSize = (u64)position + n;
  m_unflushed = true;
}

void VolumeFile::markFreed(u32 position, u32 tag) {
  u8 bytes[4];
  const u32 v = tag | FLAG_FREED;
  for (int i = 0; i < 4; ++i) bytes[i] = (u8)(v >> (8 * i));
  u32 moved = 0;
  if (m_media && ZY_SUCCEEDED(m_media->writeAt(position, bytes, 4, moved))) noteWritten(position, 4);
}

void VolumeFile::settlePending() {
  // An extent the free set has no memory for stays pending: the next
  // flush lists it again.
  u32 kept = 0;
  for (u32 i = 0; i < m_pending.count(); ++i) {
    const Extent e = m_pending[i];
    u32 tag = 0, allocated = 0;
    if (readHead(e.position, tag, allocated) && allocated == e.size) markFreed(e.position, tag);
    if (!m_freeSet.insert(e.position, e.position + e.size)) m_pending[kept++] = e;
  }
  if (kept)
    (void)m_pending.resize(kept);  // a shrink
  else
    m_pending.clear();
  m_fresh.clear();
}

ZyResult VolumeFile::readRaw(DStream& stream, u32 position, u32 n) {
  emptyStream(stream);
  if (!m_media || !m_media->isOpen()) return Utils::raiseError(ZY_E_FAIL);
  if (position > m_fileSize || n > m_fileSize - position) {
    ZY_DB_ERROR("ramedia", "Read %s, of %d bytes failed.", path().cStr(), (int)n);
    return Utils::raiseError(ZY_E_DATA_NOT_READ);
  }
  char* buffer = new (std::nothrow) char[n ? n : 1];
  if (!buffer) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  u32 moved = 0;
  ZyResult r = m_media->readAt(position, buffer, n, moved);
  if (ZY_SUCCEEDED(r)) stream = DStream(0, String(buffer, n), stream.owner());
  delete[] buffer;
  // Without memory for the copy the stream comes back short.
  if (ZY_SUCCEEDED(r) && stream.length() != n) {
    emptyStream(stream);
    r = Utils::raiseError(ZY_E_OUTOFMEMORY);
  }
  return r;
}

ZyResult VolumeFile::readElement(DStream& stream, u32 dataPosition, u32 size) {
  if (dataPosition < HEADER_SIZE + HEAD_SIZE || size > 0xFFFFFFFFu - HEAD_SIZE) {
    emptyStream(stream);
    ZY_DB_ERROR(kSource, "Corrupt file element, expected %d not %d", (int)size, 0);
    return Utils::raiseError(ZY_E_CORRUPT);
  }
  ZyResult r = readRaw(stream, dataPosition - HEAD_SIZE, size + HEAD_SIZE);
  if (ZY_FAILED(r)) return r;
  const u32 tag = le32(stream.data());
  if (!headTagOk(tag)) {
    ZY_DB_ERROR(kSource, "Corrupt file element, invalid type %d", (int)tag);
    emptyStream(stream);
    return Utils::raiseError(ZY_E_CORRUPT);
  }
  const u32 allocated = le32(stream.data() + 4);
  if (allocated < HEAD_SIZE || allocated - HEAD_SIZE < size) {
    ZY_DB_ERROR(kSource, "Corrupt file element, expected %d not %d", (int)size,
                (int)(allocated - HEAD_SIZE));
    emptyStream(stream);
    return Utils::raiseError(ZY_E_CORRUPT);
  }
  const u32 stored = le32(stream.data() + 12);
  stream.setPosition(HEAD_SIZE);
  if (tag & FLAG_ENCRYPTED) {
    OID key;
    r = stream.readOid(key);
    ZyResult opened = ZY_OK;
    if (ZY_FAILED(r) || !g_keyLookup || !g_keyLookup(key, stream, opened)) {
      ZY_DB_ERROR(kSource, "Missing key %s for encrypted object.", OID::toString(key).cStr());
      emptyStream(stream);
      return Utils::raiseError(ZY_E_CORRUPT);
    }
    return opened;
  }
  if (stream.checksum() != stored) {
    ZY_DB_ERROR(kSource, "Volume data CRC fail.");
    emptyStream(stream);
    return Utils::raiseError(ZY_E_CORRUPT);
  }
  return ZY_OK;
}

bool VolumeFile::listPending(IntervalSet& listed) const {
  if (!listed.assign(m_freeSet)) return false;
  for (const Extent& e : m_pending)
    if (!listed.insert(e.position, e.position + e.size)) return false;
  return true;
}

bool VolumeFile::versionKnown() {
  if (m_major == VERSION_MAJOR && m_minor == VERSION_MINOR) return true;
  m_currentFormat = false;
  return m_major == VERSION_MAJOR && m_minor == VERSION_MINOR_OLD;
}

ZyResult VolumeFile::failOpen(ZyResult code) {
  close();
  return Utils::raiseError(code);
}

ZyResult VolumeFile::loadFreeSet(bool& recovered, u32& freeSetEnd) {
  DStream freeSet;
  ZyResult r = readElement(freeSet, m_freeSetPosition, m_freeSetSize);
  if (ZY_SUCCEEDED(r) && !hasType(freeSet, TYPE_FREE_SET)) r = ZY_E_CORRUPT;
  if (ZY_FAILED(r)) return r;
  // Keep the free-set element itself inside handed-out space.
  const u64 spanEnd = (u64)m_freeSetPosition - HEAD_SIZE + le32(freeSet.data() + 4);
  freeSetEnd = spanEnd > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)spanEnd;
  if (freeSet.remaining() == 0) {
    recover();
    recovered = true;
    return ZY_OK;
  }
  r = freeSet.readUInt32(m_endMark);
  if (ZY_SUCCEEDED(r)) r = m_freeSet.read(freeSet);
  // The element itself and every free extent lie inside handed-out space.
  const IntervalSet::Node* last = m_freeSet.first();
  while (last && last->next) last = last->next;
  if (ZY_SUCCEEDED(r) &&
      (m_endMark < HEADER_SIZE || (m_freeSet.first() && m_freeSet.first()->start < HEADER_SIZE) ||
       (last && last->end > m_endMark)))
    r = ZY_E_CORRUPT;
  if (ZY_FAILED(r)) {
    m_freeSet.clear();
    return r;
  }
  if (m_endMark < freeSetEnd && freeSetEnd <= m_fileSize) m_endMark = freeSetEnd;
  // A writer may list the free-set element's own space as free (the set
  // is taken before the element is placed). The file's header names
  // that element until the next flush has written a new one, so the
  // space is held until then, as for any element given up.
  if (!m_freeSet.remove(m_freeSetPosition - HEAD_SIZE, freeSetEnd)) {
    m_freeSet.clear();
    return Utils::raiseError(ZY_E_OUTOFMEMORY);
  }
  return ZY_OK;
}

bool VolumeFile::hasType(const DStream& element, u32 type) {
  const u32 tag = le32(element.data());
  return (tag & TYPE_MASK) == type && !(tag & FLAG_FREED);
}

ZyResult VolumeFile::checkHeaderChecksum(const DStream& header) {
  DStream head;
  const ZyResult r = readRaw(head, 0, HEAD_SIZE);
  if (ZY_FAILED(r)) return r == ZY_E_OUTOFMEMORY ? r : ZY_E_CORRUPT;
  return le32(head.data() + 12) == DStream::crc32Xfer(header.data(), header.position()) ? ZY_OK : ZY_E_CORRUPT;
}

// ------------------------------------------------------------ header bytes

void VolumeFile::writeHeaderValues(DStream& stream) const {
  stream.writeUInt32(m_magic);
  stream.writeUInt32(m_major);
  stream.writeUInt32(m_minor);
  stream.writeUInt32(m_freeSetPosition);
  stream.writeUInt32(m_freeSetSize);
  stream.writeUInt32(m_rootPosition);
  stream.writeUInt32(m_rootSize);
}

ZyResult VolumeFile::readHeaderValues(DStream& stream) {
  resetValues();
  u32* const fields[] = {&m_magic,        &m_major,        &m_minor,   &m_freeSetPosition,
                         &m_freeSetSize, &m_rootPosition, &m_rootSize};
  for (u32* field : fields) {
    const ZyResult r = stream.readUInt32(*field);
    if (ZY_FAILED(r)) return r;
  }
  return ZY_OK;
}

ZyResult VolumeFile::freeElementTagged(u32 dataPosition, u32& tag) {
  tag = 0;
  if (dataPosition == 0) return ZY_OK;
  if (dataPosition < HEADER_SIZE + HEAD_SIZE) return Utils::raiseError(ZY_E_CORRUPT);
  if (!reserveRelease()) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  return releaseElement(dataPosition - HEAD_SIZE, &tag);
}

// ------------------------------------------------------------------- flush

bool VolumeFile::reserveFlush() { return m_pending.reserve(m_pending.count() + 2) && m_freeSet.reserveNode(); }

ZyResult VolumeFile::writeFreeSet(FreeSetWrite& written) {
  // The free-set element the file's header names becomes free with the new
  // header, so the new free set lists it.
  if (m_diskFreeSetPosition >= HEADER_SIZE + HEAD_SIZE) {
    u32 tag = 0, allocated = 0;
    const u32 at = m_diskFreeSetPosition - HEAD_SIZE;
    if (readHead(at, tag, allocated) && allocated >= HEAD_SIZE && allocated <= m_endMark &&
        at <= m_endMark - allocated) {
      const Extent extent = {at, allocated};
      if (!m_pending.find(extent)) (void)m_pending.append(extent);  // reserveFlush made room
    }
  }
  // Sized for the set as written, where given-up spans merge with free ones
  // and with each other; taking this element's own space from a range can
  // split it in two.
  ZyResult r = ZY_OK;
  IntervalSet listed;
  if (!listPending(listed)) r = ZY_E_OUTOFMEMORY;
  if (ZY_SUCCEEDED(r)) {
    written.size = 10 + 10 * (listed.count() + 1);
    written.position = allocate(written.size);
    if (written.position == 0) r = m_writeFailure;
  }
  if (ZY_SUCCEEDED(r) && !listPending(listed)) r = ZY_E_OUTOFMEMORY;
  if (ZY_SUCCEEDED(r)) {
    DStream freeSet;
    freeSet.writeUInt32(m_endMark);
    listed.write(freeSet);
    m_freeSetSize = freeSet.length();
    m_freeSetPosition = writeElement(freeSet, written.position, written.size, TYPE_FREE_SET);
    if (m_freeSetPosition == 0) r = m_writeFailure;
  }
  return r;
}

void VolumeFile::undoFreeSet(const FreeSetWrite& written) {
  if (written.position) giveBack(written.position, written.size);
  m_freeSetPosition = written.savedPosition;
  m_freeSetSize = written.savedSize;
}

ZyResult VolumeFile::writeHeader(DStream& header) {
  return writeElement(header, 0, HEADER_SIZE, TYPE_HEADER) == 0 ? m_writeFailure : ZY_OK;
}

void VolumeFile::settleFlush() {
  m_diskFreeSetPosition = m_freeSetPosition;
  m_diskRootPosition = m_rootPosition;
  settlePending();
  m_unflushed = false;
}

// -------------------------------------------------------------------- load

ZyResult VolumeFile::checkHeaderValues(ZyResult r) {
  // A read that found no memory says nothing about the file.
  if (r == ZY_E_OUTOFMEMORY) return failOpen(r);
  if (ZY_FAILED(r)) {
    ZY_DB_ERROR(kSource, "Failed to open database \"%s\", invalid format", path().cStr());
    return failOpen(ZY_E_CORRUPT);
  }
  const bool magicOk = m_magic == MAGIC;
  if (!(magicOk && versionKnown() && m_freeSetPosition != 0 && m_freeSetSize != 0)) {
    if (!magicOk)
      ZY_DB_ERROR(kSource, "Failed to open database \"%s\", invalid magic header.", path().cStr());
    else if (m_major == VERSION_MAJOR && m_minor == VERSION_MINOR)
      ZY_DB_ERROR(kSource, "Failed to open database \"%s\", corrupt header", path().cStr());
    else
      ZY_DB_ERROR(kSource, "Failed to open database \"%s\", version is %d.%03d, expecting %d.%03d.",
                  path().cStr(), (int)m_major, (int)m_minor, (int)VERSION_MAJOR, (int)VERSION_MINOR);
    return failOpen(ZY_E_CORRUPT);
  }
  return ZY_OK;
}

void VolumeFile::clearSpace() {
  m_freeSet.clear();
  m_fresh.clear();
  m_pending.clear();
}

void VolumeFile::settleLoad(bool recovered) {
  m_diskFreeSetPosition = m_freeSetPosition;
  m_diskRootPosition = m_rootPosition;
  // What was just read is what the file says; a recovery rebuilt it.
  m_unflushed = recovered;
}

ZyResult VolumeFile::checkWritable(const DStream& header, u32 freeSetEnd) {
  // A torn header write can leave parts of two headers, which read well
  // enough but would lose objects once written to: such a file is only read,
  // and a writable open of it fails rather than drop what is written later.
  const ZyResult checked = checkHeaderChecksum(header);
  // A read that found no memory says nothing about the file.
  if (checked == ZY_E_OUTOFMEMORY) return failOpen(checked);
  if (ZY_FAILED(checked)) {
    ZY_DB_ERROR(kSource, "Volume %s header checksum fails, it can only be opened read only", path().cStr());
    return failOpen(ZY_E_CORRUPT);
  }
  // New elements go to the end mark: one far past the file's data would
  // make writes land out there and grow the file to match. (The last
  // element may own a little unwritten room: the free set keeps slots to
  // grow into, and small remainders of a free extent go to the element.)
  // Earlier writers sized the free-set element far beyond its data; such an
  // element ends the handed-out space, the next flush gives it back, and the
  // file is sound as long as no other element lies in its span.
  const u32 freeSetAt = m_freeSetPosition - HEAD_SIZE;
  if (m_endMark > m_fileSize + kEndSlack &&
      (m_endMark != freeSetEnd || coversLiveHead(freeSetAt, freeSetEnd - freeSetAt))) {
    ZY_DB_ERROR(kSource, "Volume %s records its end at %u, past its %llu bytes, it can only be opened read only",
                path().cStr(), (unsigned)m_endMark, (unsigned long long)m_fileSize);
    return failOpen(ZY_E_CORRUPT);
  }
  return ZY_OK;
}

// ----------------------------------------------------------------- recover

ZyResult VolumeFile::recover() {
  ZY_DB_INFO(kSource, "Attempt to recover volume %s", path().cStr());
  m_unflushed = true;
  m_freeSet.clear();
  m_fresh.clear();
  m_pending.clear();
  if (!m_media) return Utils::raiseError(ZY_E_FAIL);
  if (!m_media->isOpen()) {
    const ZyResult r = m_media->open(1, 1);
    if (ZY_FAILED(r)) return r;
  }
  const s64 sized = m_media->size();
  m_fileSize = sized > 0 ? (u64)sized : 0;
  // No element lies past the last 32-bit position.
  const u32 fileSize = m_fileSize > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)m_fileSize;
  u32 position = HEADER_SIZE;
  while (position < fileSize && fileSize - position >= HEAD_SIZE) {
    DStream head;
    readRaw(head, position, HEAD_SIZE);
    if (head.length() < HEAD_SIZE) {
      ZY_DB_ERROR(kSource, "Recovery failed to read element head");
      break;
    }
    const u32 tag = le32(head.data());
    const u32 allocated = le32(head.data() + 4);
    // A size below a head would never advance the walk.
    if (!headTagOk(tag) || allocated < HEAD_SIZE || allocated > fileSize - position) {
      ZY_DB_ERROR(kSource, "Recovery found a corrupt element head, tag 0x%08x size %d at %d",
                  (unsigned)tag, (int)allocated, (int)position);
      break;
    }
    if (tag & FLAG_FREED) m_freeSet.insert(position, position + allocated);
    position += allocated;
  }
  m_endMark = fileSize < HEADER_SIZE ? HEADER_SIZE : fileSize;
  return ZY_OK;
}
