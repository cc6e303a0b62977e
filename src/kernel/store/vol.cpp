#include "kernel/store/vol.h"

#include "kernel/store/ramedia.h"
#include "kernel/store/storelog.h"
#include "utils/result.h"

ZY_REGISTER_STORABLE(VolumeHeader)
ZY_REGISTER_STORABLE(VolumeRootEntry)
ZY_REGISTER_STORABLE(VolumeRootTable)
ZY_REGISTER_STORABLE_NAMED("SIntervalSet<unsigned int>", SIntervalSet)

namespace {

const char* const kSource = "vol";

u32 le32(const u8* p) { return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24); }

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
    : VolumeFile(path, accessMode, openFlags),
      m_rootTableModified(false),
      m_index(nullptr),
      m_storeMode(1),
      m_saveStrict(true),
      m_opener(nullptr) {}

VolumeHeader::~VolumeHeader() {}

ZyResult VolumeHeader::write(DStream& stream) {
  writeHeaderValues(stream);
  return ZY_OK;
}

ZyResult VolumeHeader::read(DStream& stream) { return readHeaderValues(stream); }

const ZytOIDRefBase& VolumeHeader::nativeClass() { return nativeClassRefOf<VolumeHeader>(); }

ZyResult VolumeHeader::freeElement(u32 dataPosition) {
  u32 tag = 0;
  const ZyResult r = freeElementTagged(dataPosition, tag);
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
  // The table's place first: a root written and not listed is lost.
  if (!m_rootTable.vector().reserve(m_rootTable.vector().count() + 1)) return refuseWrite(ZY_E_OUTOFMEMORY);
  const u32 dataPosition = writeNewElement(stream, flags | FLAG_NAMED_ROOT);
  if (dataPosition == 0) return 0;
  (void)m_rootTable.vector().insert(VolumeRootEntry(name, dataPosition, length));  // room reserved above
  m_rootTableModified = true;
  return dataPosition;
}

u32 VolumeHeader::rewriteRoot(DStream& stream, const String& name, u32 flags) {
  const u32 old = findRoot(name, nullptr);
  const u32 length = stream.remaining();
  if (old == 0 && !m_rootTable.vector().reserve(m_rootTable.vector().count() + 1))
    return refuseWrite(ZY_E_OUTOFMEMORY);
  const u32 dataPosition = rewriteElement(stream, old, flags | FLAG_NAMED_ROOT);
  if (dataPosition == 0) return 0;
  auto& table = m_rootTable.vector();
  u32 at = 0;
  if (table.findPosition(VolumeRootEntry(name, 0, 0), &at)) {
    table[at].m_position = dataPosition;
    table[at].m_size = length;
  } else {
    (void)table.insert(VolumeRootEntry(name, dataPosition, length));  // room reserved above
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
  if (!reserveFlush()) return Utils::raiseError(ZY_E_OUTOFMEMORY);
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
  FreeSetWrite freeSet = {0, 0, m_freeSetPosition, m_freeSetSize};
  ZyResult r = writeFreeSet(freeSet);
  DStream header;
  if (ZY_SUCCEEDED(r)) r = header.writeObject(*this);
  if (ZY_SUCCEEDED(r)) r = writeHeader(header);
  if (ZY_FAILED(r)) {
    // The file's header still names the old free set and root table.
    undoFreeSet(freeSet);
    // The new root table is fresh space: giving it up needs no memory
    // beyond the node reserved above. Kept otherwise, it is the one the
    // next flush replaces.
    if (m_rootPosition != savedRootPosition && ZY_SUCCEEDED(freeElement(m_rootPosition))) {
      m_rootPosition = savedRootPosition;
      m_rootSize = savedRootSize;
    }
    return Utils::raiseError(r);
  }
  settleFlush();
  m_rootTableModified = false;
  return ZY_OK;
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



ZyResult VolumeHeader::load() {
  DStream header;
  ZyResult r = readRaw(header, HEAD_SIZE, HEADER_SIZE - HEAD_SIZE);
  if (ZY_SUCCEEDED(r)) r = header.readObject(*this);
  r = checkHeaderValues(r);
  if (ZY_FAILED(r)) return r;
  clearSpace();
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
  settleLoad(recovered);
  m_rootTableModified = false;
  if (m_accessMode == 0) return ZY_OK;
  return checkWritable(header, freeSetEnd);
}

ZyResult VolumeHeader::loadRootTable(u32 dataPosition, u32 size) {
  DStream table;
  ZyResult r = readElement(table, dataPosition, size);
  if (ZY_SUCCEEDED(r) && !hasType(table, TYPE_ROOT_TABLE)) r = ZY_E_CORRUPT;
  if (ZY_SUCCEEDED(r)) r = table.remaining() ? table.readObject(m_rootTable) : ZY_E_FAIL;
  if (ZY_FAILED(r)) m_rootTable.vector().clear();
  return r;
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


