#include "kernel/store/vol.h"

#include <new>

#include "kernel/store/ramedia.h"
#include "kernel/store/storelog.h"
#include "utils/result.h"

ZY_REGISTER_STORABLE(VolumeHeader)
ZY_REGISTER_STORABLE(VolumeRootEntry)
ZY_REGISTER_STORABLE(VolumeRootTable)
ZY_REGISTER_STORABLE_NAMED("SIntervalSet<unsigned int>", SIntervalSet)

namespace {

const char* const kSource = "vol";

// Remainders below this are given to the element instead of kept free.
const u32 kSplitMinimum = 128;
// Bytes read at a time when looking for heads inside a span.
const u32 kScanWindow = 4096;
// How far the end mark may lie past the file's data on a writable open.
const u64 kEndSlack = 0x10000;

u32 le32(const u8* p) { return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24); }

bool headTagOk(u32 tag) { return (tag & VolumeHeader::ELEMENT_TAG) == VolumeHeader::ELEMENT_TAG; }

VolumeHeader::MediaFactory g_mediaFactory = nullptr;
VolumeHeader::KeyLookup g_keyLookup = nullptr;

RAMedia* makeMedia(const String& path) {
  return g_mediaFactory ? g_mediaFactory(path) : new (std::nothrow) RAMedia(path);
}

void emptyStream(DStream& stream) { stream = DStream(0, String(), stream.owner()); }

}  // namespace

// ---------------------------------------------------------------- SIntervalSet

const ZytOIDRefBase& SIntervalSet::nativeClass() { return nativeClassRefOf<SIntervalSet>(); }

// ------------------------------------------------------------- VolumeRootEntry

ZyResult VolumeRootEntry::write(DStream& stream) {
  stream.writeString(m_name);
  stream.writeUInt32(m_position);
  stream.writeUInt32(m_size);
  return ZY_OK;
}

ZyResult VolumeRootEntry::read(DStream& stream) {
  m_position = 0;
  m_size = 0;
  ZyResult r = stream.readString(m_name);
  if (ZY_SUCCEEDED(r)) r = stream.readUInt32(m_position);
  if (ZY_SUCCEEDED(r)) r = stream.readUInt32(m_size);
  return r;
}

const ZytOIDRefBase& VolumeRootEntry::nativeClass() { return nativeClassRefOf<VolumeRootEntry>(); }

// ---------------------------------------------------------------- VolumeHeader

VolumeHeader::VolumeHeader() : VolumeHeader(String(), ACCESS_READ_ONLY, 0) {}

VolumeHeader::VolumeHeader(u32 accessMode) : VolumeHeader(String(), accessMode, 0) {}

VolumeHeader::VolumeHeader(const String& path, u32 accessMode, u32 openFlags)
    : m_media(makeMedia(path)),
      m_endMark(HEADER_SIZE),
      m_rootTableModified(false),
      m_accessMode(accessMode),
      m_openFlags(openFlags),
      m_appendOnly(false),
      m_currentFormat(true),
      m_writeFailure(ZY_E_SHORT_WRITE),
      m_diskFreeSetPosition(0),
      m_diskRootPosition(0),
      m_fileSize(0),
      m_index(nullptr),
      m_storeMode(1),
      m_saveStrict(true),
      m_opener(nullptr),
      m_unflushed(true) {
  resetValues();
}

VolumeHeader::~VolumeHeader() {
  close();
  delete m_media;
}

void VolumeHeader::resetValues() {
  m_magic = MAGIC;
  m_major = VERSION_MAJOR;
  m_minor = VERSION_MINOR;
  m_freeSetPosition = 0;
  m_freeSetSize = 0;
  m_rootPosition = 0;
  m_rootSize = 0;
}

void VolumeHeader::setMediaFactory(MediaFactory factory) { g_mediaFactory = factory; }

void VolumeHeader::setKeyLookup(KeyLookup lookup) { g_keyLookup = lookup; }

void VolumeHeader::setMedia(RAMedia* media) {
  if (media == m_media) return;
  close();
  delete m_media;
  m_media = media;
}

const String& VolumeHeader::path() const {
  static const String empty;
  return m_media ? m_media->name() : empty;
}

void VolumeHeader::close() {
  if (m_media) m_media->close();
}

ZyResult VolumeHeader::write(DStream& stream) {
  stream.writeUInt32(m_magic);
  stream.writeUInt32(m_major);
  stream.writeUInt32(m_minor);
  stream.writeUInt32(m_freeSetPosition);
  stream.writeUInt32(m_freeSetSize);
  stream.writeUInt32(m_rootPosition);
  stream.writeUInt32(m_rootSize);
  return ZY_OK;
}

ZyResult VolumeHeader::read(DStream& stream) {
  resetValues();
  u32* const fields[] = {&m_magic,        &m_major,        &m_minor,   &m_freeSetPosition,
                         &m_freeSetSize, &m_rootPosition, &m_rootSize};
  for (u32* field : fields) {
    const ZyResult r = stream.readUInt32(*field);
    if (ZY_FAILED(r)) return r;
  }
  return ZY_OK;
}

const ZytOIDRefBase& VolumeHeader::nativeClass() { return nativeClassRefOf<VolumeHeader>(); }

// ------------------------------------------------------------------ elements

u32 VolumeHeader::allocate(u32& size) {
  // Positions are stored in 32 bits: a volume never passes 4 GiB.
  if (size > 0xFFFFFFFFu - HEAD_SIZE) return refuseFull(size);
  size += HEAD_SIZE;
  if (!m_appendOnly) {
    for (SIntervalSet::Cursor c(m_freeSet); c.current(); c.next()) {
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

void VolumeHeader::noteFresh(u32 position, u32 size) {
  // Without memory to note it, the space counts as reached by the file's
  // header: given up, it waits for the next flush like older elements.
  (void)m_fresh.insert(position, position + size);
}

void VolumeHeader::giveBack(u32 position, u32 size) {
  if (position + size == m_endMark) {
    m_endMark = position;
    return;
  }
  // Space just taken from a free range touches what is left of it, or the
  // set kept the range's node: giving it back needs no memory.
  (void)m_freeSet.insert(position, position + size);
}

bool VolumeHeader::reserveRelease() {
  return m_pending.reserve(m_pending.count() + 1) && m_freeSet.reserveNode();
}

u32 VolumeHeader::refuseFull(u32 size) {
  ZY_DB_ERROR(kSource, "Volume %s is full, %u bytes refused", path().cStr(), (unsigned)size);
  return refuseWrite(ZY_E_SHORT_WRITE);
}

u32 VolumeHeader::refuseWrite(ZyResult code) {
  m_writeFailure = code;
  Utils::raiseError(code);
  return 0;
}

u32 VolumeHeader::writeElement(DStream& stream, u32 elementPosition, u32 allocatedSize, u32 flags) {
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

u32 VolumeHeader::writeNewElement(DStream& stream, u32 flags) {
  u32 size = stream.remaining();
  const u32 position = allocate(size);
  if (position == 0) return 0;
  const u32 dataPosition = writeElement(stream, position, size, flags);
  if (dataPosition == 0) giveBack(position, size);
  return dataPosition;
}

u32 VolumeHeader::rewriteElement(DStream& stream, u32 oldDataPosition, u32 flags) {
  // The new version goes to fresh space; the old one stays intact until
  // nothing stored reaches it any more. Giving it up then takes no memory.
  if (oldDataPosition != 0 && !reserveRelease()) return refuseWrite(ZY_E_OUTOFMEMORY);
  const u32 dataPosition = writeNewElement(stream, flags);
  if (dataPosition == 0 || oldDataPosition == 0) return dataPosition;
  releaseElement(oldDataPosition - HEAD_SIZE, nullptr);
  return dataPosition;
}

bool VolumeHeader::readBytes(u32 position, void* out, u32 n) {
  if (!m_media || !m_media->isOpen() || position > m_fileSize || n > m_fileSize - position) return false;
  u32 moved = 0;
  return ZY_SUCCEEDED(m_media->readAt(position, out, n, moved)) && moved == n;
}

bool VolumeHeader::readHead(u32 position, u32& tag, u32& allocated) {
  u8 head[HEAD_SIZE];
  if (!readBytes(position, head, HEAD_SIZE)) return false;
  tag = le32(head);
  allocated = le32(head + 4);
  return headTagOk(tag);
}

ZyResult VolumeHeader::releaseElement(u32 position, u32* tagOut) {
  u32 tag = 0, allocated = 0;
  if (position < HEADER_SIZE || !readHead(position, tag, allocated) || allocated < HEAD_SIZE ||
      allocated > m_endMark || position > m_endMark - allocated || (tag & FLAG_FREED) ||
      m_freeSet.overlaps(position, position + allocated)) {
    // Never free space on the word of a head that does not look right.
    ZY_DB_ERROR(kSource, "Corrupt file element, invalid type %d", (int)tag);
    return Utils::raiseError(ZY_E_CORRUPT);
  }
  if (coversLiveHead(position, allocated)) {
    ZY_DB_ERROR(kSource, "Corrupt file element at %d, size %d covers another element", (int)position,
                (int)allocated);
    return Utils::raiseError(ZY_E_CORRUPT);
  }
  if (tagOut) *tagOut = tag;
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
bool VolumeHeader::coversLiveHead(u32 position, u32 allocated) {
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

bool VolumeHeader::isLiveElement(u32 position, u32 allocated, u32 checksum) {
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

void VolumeHeader::noteWritten(u32 position, u32 n) {
  if ((u64)position + n > m_fileSize) m_fileSize = (u64)position + n;
  m_unflushed = true;
}

void VolumeHeader::markFreed(u32 position, u32 tag) {
  u8 bytes[4];
  const u32 v = tag | FLAG_FREED;
  for (int i = 0; i < 4; ++i) bytes[i] = (u8)(v >> (8 * i));
  u32 moved = 0;
  if (m_media && ZY_SUCCEEDED(m_media->writeAt(position, bytes, 4, moved))) noteWritten(position, 4);
}

void VolumeHeader::settlePending() {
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
    m_pending.resize(kept);
  else
    m_pending.clear();
  m_fresh.clear();
}

ZyResult VolumeHeader::readRaw(DStream& stream, u32 position, u32 n) {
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

ZyResult VolumeHeader::readElement(DStream& stream, u32 dataPosition, u32 size) {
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

ZyResult VolumeHeader::freeElement(u32 dataPosition) {
  if (dataPosition == 0) return ZY_OK;
  if (dataPosition < HEADER_SIZE + HEAD_SIZE) return Utils::raiseError(ZY_E_CORRUPT);
  if (!reserveRelease()) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  u32 tag = 0;
  const ZyResult r = releaseElement(dataPosition - HEAD_SIZE, &tag);
  if (ZY_FAILED(r)) return r;
  if (tag & FLAG_NAMED_ROOT) {
    auto& table = m_rootTable.vector();
    for (u32 i = 0; i < table.count(); ++i) {
      if (table[i].m_position == dataPosition) {
        table.removeAt(i);
        m_rootTableModified = true;
        break;
      }
    }
  }
  return ZY_OK;
}

// ------------------------------------------------------------------- roots

u32 VolumeHeader::findRoot(const String& name, u32* size) const {
  u32 at = 0;
  if (!m_rootTable.vector().findPosition(VolumeRootEntry(name, 0, 0), &at)) return 0;
  const VolumeRootEntry& entry = m_rootTable.vector()[at];
  if (size) *size = entry.m_size;
  return entry.m_position;
}

u32 VolumeHeader::writeRoot(DStream& stream, const String& name, u32 flags) {
  const u32 length = stream.remaining();
  const u32 dataPosition = writeNewElement(stream, flags | FLAG_NAMED_ROOT);
  if (dataPosition == 0) return 0;
  m_rootTable.vector().insert(VolumeRootEntry(name, dataPosition, length));
  m_rootTableModified = true;
  return dataPosition;
}

u32 VolumeHeader::rewriteRoot(DStream& stream, const String& name, u32 flags) {
  const u32 old = findRoot(name, nullptr);
  const u32 length = stream.remaining();
  const u32 dataPosition = rewriteElement(stream, old, flags | FLAG_NAMED_ROOT);
  if (dataPosition == 0) return 0;
  auto& table = m_rootTable.vector();
  u32 at = 0;
  if (table.findPosition(VolumeRootEntry(name, 0, 0), &at)) {
    table[at].m_position = dataPosition;
    table[at].m_size = length;
  } else {
    table.insert(VolumeRootEntry(name, dataPosition, length));
  }
  m_rootTableModified = true;
  return dataPosition;
}

ZyResult VolumeHeader::readRoot(DStream& stream, const String& name) {
  u32 size = 0;
  const u32 position = findRoot(name, &size);
  if (position == 0) {
    emptyStream(stream);
    return ZY_OK;
  }
  return readElement(stream, position, size);
}

// ------------------------------------------------------------------- flush

ZyResult VolumeHeader::flushIfWritable() {
  if (!m_media || !m_media->isOpen() || m_accessMode == 0) return ZY_OK;
  return flush();
}

ZyResult VolumeHeader::flush() {
  if (m_accessMode == 0 || !m_media || !m_media->isOpen()) return Utils::raiseError(ZY_E_FAIL);
  // The file already says everything: a flush writes nothing.
  if (!m_unflushed && !m_rootTableModified) return ZY_OK;
  // Memory for what the flush gives up (the old root table and free set),
  // taken before anything changes.
  if (!m_pending.reserve(m_pending.count() + 2) || !m_freeSet.reserveNode())
    return Utils::raiseError(ZY_E_OUTOFMEMORY);
  const u32 savedRootPosition = m_rootPosition, savedRootSize = m_rootSize;
  if (m_rootTableModified) {
    DStream table;
    ZyResult r = table.writeObject(m_rootTable);
    if (ZY_FAILED(r)) return r;
    const u32 length = table.length();
    const u32 position = rewriteElement(table, m_rootPosition, TYPE_ROOT_TABLE);
    if (position == 0) return Utils::raiseError(m_writeFailure);
    m_rootPosition = position;
    m_rootSize = length;
  }
  // The free-set element the file's header names becomes free with the new
  // header, so the new free set lists it.
  if (m_diskFreeSetPosition >= HEADER_SIZE + HEAD_SIZE) {
    u32 tag = 0, allocated = 0;
    const u32 at = m_diskFreeSetPosition - HEAD_SIZE;
    if (readHead(at, tag, allocated) && allocated >= HEAD_SIZE && allocated <= m_endMark &&
        at <= m_endMark - allocated) {
      const Extent extent = {at, allocated};
      if (!m_pending.find(extent)) m_pending.append(extent);  // reserved above
    }
  }
  // Sized for the set as written, where given-up spans merge with free ones
  // and with each other; taking this element's own space from a range can
  // split it in two.
  ZyResult r = ZY_OK;
  u32 position = 0, size = 0;
  SIntervalSet listed;
  if (!listPending(listed)) r = ZY_E_OUTOFMEMORY;
  if (ZY_SUCCEEDED(r)) {
    size = 10 + 10 * (listed.count() + 1);
    position = allocate(size);
    if (position == 0) r = m_writeFailure;
  }
  if (ZY_SUCCEEDED(r) && !listPending(listed)) r = ZY_E_OUTOFMEMORY;
  const u32 savedFreePosition = m_freeSetPosition, savedFreeSize = m_freeSetSize;
  if (ZY_SUCCEEDED(r)) {
    DStream freeSet;
    freeSet.writeUInt32(m_endMark);
    listed.write(freeSet);
    m_freeSetSize = freeSet.length();
    m_freeSetPosition = writeElement(freeSet, position, size, TYPE_FREE_SET);
    if (m_freeSetPosition == 0) r = m_writeFailure;
  }
  DStream header;
  if (ZY_SUCCEEDED(r)) r = header.writeObject(*this);
  if (ZY_SUCCEEDED(r) && writeElement(header, 0, HEADER_SIZE, TYPE_HEADER) == 0) r = m_writeFailure;
  if (ZY_FAILED(r)) {
    // The file's header still names the old free set and root table.
    if (position) giveBack(position, size);
    m_freeSetPosition = savedFreePosition;
    m_freeSetSize = savedFreeSize;
    // The new root table is fresh space: giving it up needs no memory
    // beyond the node reserved above. Kept otherwise, it is the one the
    // next flush replaces.
    if (m_rootPosition != savedRootPosition && ZY_SUCCEEDED(freeElement(m_rootPosition))) {
      m_rootPosition = savedRootPosition;
      m_rootSize = savedRootSize;
    }
    return Utils::raiseError(r);
  }
  m_diskFreeSetPosition = m_freeSetPosition;
  m_diskRootPosition = m_rootPosition;
  settlePending();
  m_rootTableModified = false;
  m_unflushed = false;
  return ZY_OK;
}

bool VolumeHeader::listPending(SIntervalSet& listed) const {
  if (!listed.assign(m_freeSet)) return false;
  for (const Extent& e : m_pending)
    if (!listed.insert(e.position, e.position + e.size)) return false;
  return true;
}

// -------------------------------------------------------------------- open

ZyResult VolumeHeader::open() {
  if (!m_media) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  if (m_media->isOpen()) return ZY_OK;
  u32 mode = m_accessMode ? m_accessMode : 1;
  const bool existed = m_media->exists();
  bool fellBack = false;
  if (m_accessMode != 0 && existed) {
    const ZyResult r = m_media->open(mode, m_openFlags);
    // Only a file the media refuses to write is opened read-only instead.
    if (r == ZY_E_OUTOFMEMORY) return r;
    if (ZY_FAILED(r)) {
      ZY_DB_INFO(kSource, "Opening volume %s only read only", path().cStr());
      m_accessMode = 0;
      mode = 1;
      fellBack = true;
    }
  }
  if (!m_media->isOpen()) {
    const ZyResult r = m_media->open(mode, m_openFlags);
    if (ZY_FAILED(r)) return r;
  }
  const s64 length = m_media->size();
  m_fileSize = length > 0 ? (u64)length : 0;
  // A probe that found no memory reads as a missing file; the open does not
  // truncate, so a file that opens with bytes in it is loaded all the same.
  if (!existed && m_fileSize == 0) return ZY_OK;
  const ZyResult r = load();
  if (ZY_FAILED(r)) return r;
  return fellBack ? ZY_S_READ_ONLY : r;
}

bool VolumeHeader::versionKnown() {
  if (m_major == VERSION_MAJOR && m_minor == VERSION_MINOR) return true;
  m_currentFormat = false;
  return m_major == VERSION_MAJOR && m_minor == VERSION_MINOR_OLD;
}

ZyResult VolumeHeader::failOpen(ZyResult code) {
  close();
  return Utils::raiseError(code);
}

ZyResult VolumeHeader::load() {
  DStream header;
  ZyResult r = readRaw(header, HEAD_SIZE, HEADER_SIZE - HEAD_SIZE);
  if (ZY_SUCCEEDED(r)) r = header.readObject(*this);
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
  m_freeSet.clear();
  m_fresh.clear();
  m_pending.clear();
  bool recovered = false;
  u32 freeSetEnd = 0;
  const ZyResult freeSetRead = loadFreeSet(recovered, freeSetEnd);
  ZyResult rootRead = ZY_OK;
  if (m_rootPosition != 0 && (ZY_SUCCEEDED(freeSetRead) || m_accessMode == 0))
    rootRead = loadRootTable(m_rootPosition, m_rootSize);
  if (freeSetRead == ZY_E_OUTOFMEMORY || rootRead == ZY_E_OUTOFMEMORY) {
    m_freeSet.clear();
    m_rootTable.vector().clear();
    return failOpen(ZY_E_OUTOFMEMORY);
  }
  if (ZY_FAILED(freeSetRead) || ZY_FAILED(rootRead)) {
    // A header torn while it was written can name an element that is no
    // free set or root table although every object is still there: such a
    // file is read through what its element heads show.
    if (m_accessMode != 0 || ZY_FAILED(readThroughHeads(ZY_SUCCEEDED(freeSetRead), ZY_SUCCEEDED(rootRead)))) {
      ZY_DB_ERROR(kSource, "Failed to open database \"%s\", corrupt source", path().cStr());
      m_freeSet.clear();
      return failOpen(ZY_E_CORRUPT);
    }
    recovered = true;
  }
  m_diskFreeSetPosition = m_freeSetPosition;
  m_diskRootPosition = m_rootPosition;
  m_rootTableModified = false;
  // What was just read is what the file says; a recovery rebuilt it.
  m_unflushed = recovered;
  if (m_accessMode == 0) return ZY_OK;
  // A torn header write can leave parts of two headers, which read well
  // enough but would lose objects once written to: such a file is only read,
  // and a writable open of it fails rather than drop what is written later.
  if (!headerChecksumOk(header)) {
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

ZyResult VolumeHeader::loadFreeSet(bool& recovered, u32& freeSetEnd) {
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
  const SIntervalSet::Node* last = m_freeSet.first();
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

ZyResult VolumeHeader::loadRootTable(u32 dataPosition, u32 size) {
  DStream table;
  ZyResult r = readElement(table, dataPosition, size);
  if (ZY_SUCCEEDED(r) && !hasType(table, TYPE_ROOT_TABLE)) r = ZY_E_CORRUPT;
  if (ZY_SUCCEEDED(r)) r = table.remaining() ? table.readObject(m_rootTable) : ZY_E_FAIL;
  if (ZY_FAILED(r)) m_rootTable.vector().clear();
  return r;
}

bool VolumeHeader::hasType(const DStream& element, u32 type) {
  const u32 tag = le32(element.data());
  return (tag & TYPE_MASK) == type && !(tag & FLAG_FREED);
}

ZyResult VolumeHeader::readThroughHeads(bool freeSetRead, bool rootTableRead) {
  if (!freeSetRead) {
    ZY_DB_WARNING(kSource, "Volume %s names no valid free set, rebuilding it from the element heads", path().cStr());
    recover();
  }
  if (rootTableRead) return ZY_OK;
  const u32 found = newestRootTable();
  u32 length = 0;
  if (found == 0 || !rootTableLength(found - HEAD_SIZE, length)) return Utils::raiseError(ZY_E_CORRUPT);
  ZY_DB_WARNING(kSource, "Volume %s names no valid root table, reading it only through the one at %u",
                path().cStr(), (unsigned)(found - HEAD_SIZE));
  m_rootPosition = found;
  m_rootSize = length;
  return loadRootTable(found, length);
}

u32 VolumeHeader::newestRootTable() {
  const u32 fileSize = m_fileSize > 0xFFFFFFFFu ? 0xFFFFFFFFu : (u32)m_fileSize;
  const SIntervalSet::Node* free = m_freeSet.first();
  u32 found = 0;
  u32 position = HEADER_SIZE;
  while (position < fileSize && fileSize - position >= HEAD_SIZE) {
    // A free range may hold no head where it starts: the walk steps over it.
    while (free && free->end <= position) free = free->next;
    if (free && free->start <= position) {
      position = free->end;
      continue;
    }
    u32 tag = 0, allocated = 0;
    if (!readHead(position, tag, allocated) || allocated < HEAD_SIZE || allocated > fileSize - position) break;
    u32 length = 0;
    // Later in the walk counts as newer; with the file's free set known, an
    // older table lies in a range it lists and is stepped over.
    if ((tag & TYPE_MASK) == TYPE_ROOT_TABLE && !(tag & FLAG_FREED) && rootTableLength(position, length))
      found = position + HEAD_SIZE;
    position += allocated;
  }
  return found;
}

bool VolumeHeader::rootTableLength(u32 position, u32& length) {
  DStream element;
  u32 tag = 0, allocated = 0;
  if (!readHead(position, tag, allocated) || allocated < HEAD_SIZE ||
      ZY_FAILED(readRaw(element, position, allocated)))
    return false;
  // The data's length is not stored: it is what a table reads.
  element.setPosition(HEAD_SIZE);
  VolumeRootTable table;
  if (ZY_FAILED(element.readObject(table))) return false;
  length = element.position() - HEAD_SIZE;
  return DStream::crc32Xfer(element.data() + HEAD_SIZE, length) == le32(element.data() + 12);
}

bool VolumeHeader::headerChecksumOk(const DStream& header) {
  DStream head;
  if (ZY_FAILED(readRaw(head, 0, HEAD_SIZE))) return false;
  return le32(head.data() + 12) == DStream::crc32Xfer(header.data(), header.position());
}

// ----------------------------------------------------------------- recover

ZyResult VolumeHeader::recover() {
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
