/*
 * Keeps a long run of bytes as separately stored packets, found through m_entries, an array
 * ordered by start offset whose gaps read as zeros. read and write enter it through floorEntry, a
 * binary search, and walk forward, so changes to the map must preserve that order. write alters
 * packets in place where it covers them partly and leaves the rest to makePackets, which enters
 * new packets through insertPacket. The content type is a slash-separated string from which
 * channel count, byte rate and duration are worked out. restoreFromPackets repacks the whole map
 * at the current capacity.
 */
#include "clip/clip.h"

#include <string.h>
#include <time.h>

#include <new>

#include "kernel/store/oidinfo.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "utils/allocator.h"
#include "utils/result.h"

namespace {

// Julian day number of the Unix epoch.
const double kUnixEpochJulian = 2440587.5;

// A day has 86400 seconds, and Julian days begin at noon: a Unix time of 43200 gives 2440588.0.
double julianNow() { return kUnixEpochJulian + (double)time(nullptr) / 86400.0; }

// Takes 64-bit values so that entry ends past 32 bits compare correctly; callers pass at least one
// value that fits, which makes the cast exact.
u32 minU32(u64 a, u64 b) { return (u32)(a < b ? a : b); }

// Widened before adding, since start and size together can pass 32 bits.
u64 entryEnd(const ZytClipEntry& e) { return (u64)e.start + e.size; }

// The packet behind a reference, loaded; null when it is not a packet.
ZytPacket* packetOf(const ZytOIDRefBase& ref, StorablePtr& hold) {
  if (ref.isNull() || ZY_FAILED(ref.deref(hold)) || hold.isNull()) return nullptr;
  return dynamic_cast<ZytPacket*>(hold.get());
}

// Decimal value of the leading digits; 0 when there are none.
// The leading digits of n characters as a number; 0 past 32 bits.
u32 decimalValue(const char* p, u32 n) {
  u64 value = 0;
  for (u32 i = 0; i < n && p[i] >= '0' && p[i] <= '9'; ++i) {
    value = value * 10 + (u64)(p[i] - '0');
    // Checked after each digit, so value never grows far enough to wrap its 64 bits.
    if (value > 0xFFFFFFFFu) return 0;
  }
  return (u32)value;
}

}  // namespace

ZY_DECLARE_EMBEDDED(ZytClipEntry, nullptr,
                    ZY_FIELD("I", start),
                    ZY_FIELD("@", packet),
                    ZY_FIELD("I", size))

ZY_DECLARE_STORED(ZytClip, "LZytStorable<LZytClip;>;",
                  ZY_FIELD("D", m_creationDate),
                  ZY_FIELD("D", m_modificationDate),
                  ZY_FIELD("I", m_typeLength),
                  ZY_FIELD("*(typeLength)B", m_contentType),
                  ZY_FIELD("I", m_entryCount),
                  ZY_FIELD("*(entryCount)LZytClipEntry;", m_entries),
                  ZY_FIELD("I", m_packetCapacity),
                  ZY_FIELD("I", m_reserved),
                  ZY_TRANSIENT("I", m_entrySlots),
                  ZY_TRANSIENT("*B", m_slotsBlock))

String clipClassName() { return storedClassName<ZytClip>(); }
String packetClassName() { return storedClassName<ZytPacket>(); }

ZytClip::ZytClip() {
  initFields();
  m_creationDate = OID::creationJulianDate(oid());
  m_modificationDate = m_creationDate;
}

// Leaves both dates at 0, where the default constructor takes them from the new object's id.
ZytClip::ZytClip(const OID* id) : ZytKnowable<ZytClip>(id) { initFields(); }

ZytClip::~ZytClip() {
  delete[] m_contentType;
  delete[] m_entries;
}

void ZytClip::initFields() {
  m_creationDate = 0;
  m_modificationDate = 0;
  m_typeLength = 0;
  m_contentType = nullptr;
  m_entryCount = 0;
  m_entries = nullptr;
  m_packetCapacity = DEFAULT_PACKET_CAPACITY;
  m_reserved = 0;
  m_entrySlots = 0;
  m_slotsBlock = nullptr;
}

// Clears a count whose array is null, because the loops over the map and the content type trust
// the counts and would read through the null pointer.
int ZytClip::onLoaded() {
  if (!m_contentType) m_typeLength = 0;
  if (!m_entries) m_entryCount = 0;
  return ZytKnowable<ZytClip>::onLoaded();
}

// The packets are stored objects of their own, so truncate(0) destroys them before the clip itself
// goes.
ZyResult ZytClip::destroy() {
  truncate(0);
  return ZytKnowable<ZytClip>::destroy();
}

// ------------------------------------------------------------ the map

s32 ZytClip::floorEntry(u32 offset) const {
  // Finds the last entry that starts at or before offset, or -1 when there is none. With starts 0,
  // 100 and 250, offset 120 ends with lo at 2 and returns 1. The entry found may still end before
  // the offset, so callers must test entryEnd themselves.
  u32 lo = 0, hi = m_entryCount;
  while (lo < hi) {
    const u32 mid = lo + (hi - lo) / 2;
    if (m_entries[mid].start <= offset)
      lo = mid + 1;
    else
      hi = mid;
  }
  return (s32)lo - 1;
}

bool ZytClip::reserveEntries(u32 count) {
  // A map the store restored (or any block this clip did not size) holds
  // exactly its entries.
  const u32 slots = m_entries == m_slotsBlock ? m_entrySlots : m_entryCount;
  if (count <= slots) return true;
  // Grows by half so that repeated inserts do not copy the map each time: 4, 6, 9, 13 slots. The
  // requested count wins when it is larger.
  u32 grown = slots < 4 ? 4 : slots + slots / 2;
  if (grown < count) grown = count;
  ZytClipEntry* block = new (std::nothrow) ZytClipEntry[grown];
  if (!block) return false;
  for (u32 i = 0; i < m_entryCount; ++i) block[i] = m_entries[i];
  delete[] m_entries;
  m_entries = block;
  m_slotsBlock = block;
  m_entrySlots = grown;
  return true;
}

bool ZytClip::insertPacket(u32 start, const ZytOIDRef<>& packet, u32 size) {
  const s32 at = floorEntry(start);
  // Two entries may not share a start; write therefore removes a covered packet before makePackets
  // enters its replacement.
  if (at >= 0 && m_entries[at].start == start) return false;
  // Room is made before the packet is interned, so no allocation of the map can fail once the
  // packet is in the volume.
  if (!reserveEntries(m_entryCount + 1)) return false;
  // A clip in a volume keeps its packets in the same volume: a packet that
  // cannot go in is not entered.
  ObjectStore* store = ObjectStore::instance();
  VolumeHeader* volume = store->volumeOf(record());
  if (volume && !packet->owner()) {
    ZytOIDRef<> meta = store->findNamed(packetClassName(), &volume);
    if (!meta.isNull()) packet->setClassReference(meta);
    if (store->intern(packet, volume) != 1) return false;
  }
  // Placing it directly behind the floor entry keeps the starts ascending; a floor of -1 gives
  // slot 0. The shift runs from the back so that no entry is overwritten before it has moved.
  const u32 slot = (u32)(at + 1);
  for (u32 i = m_entryCount; i > slot; --i) m_entries[i] = m_entries[i - 1];
  m_entries[slot].start = start;
  m_entries[slot].packet = packet;
  m_entries[slot].size = size;
  ++m_entryCount;
  setModified(true);
  return true;
}

void ZytClip::removeEntry(u32 index) {
  // Gives up only the map's reference. A caller that wants the packet destroyed must copy the
  // reference first, as write and truncate do.
  m_entries[index].packet.release();
  for (u32 i = index + 1; i < m_entryCount; ++i) m_entries[i - 1] = m_entries[i];
  --m_entryCount;
  // After the shift the last slot still repeats its neighbour's reference, which would otherwise
  // stay held in the spare slot.
  m_entries[m_entryCount].packet.release();
  if (m_entryCount == 0) {
    delete[] m_entries;
    m_entries = nullptr;
    m_slotsBlock = nullptr;
    m_entrySlots = 0;
  }
}

// On success offset is moved back to the packet's start: with an entry covering 100 to 150, offset
// 120 becomes 100. In a gap the result is a null reference, and offset and size are untouched.
ZytOIDRef<> ZytClip::findPacket(u32& offset, u32* size) const {
  const s32 at = floorEntry(offset);
  if (at < 0 || offset >= entryEnd(m_entries[at])) return ZytOIDRef<>();
  offset = m_entries[at].start;
  if (size) *size = m_entries[at].size;
  return m_entries[at].packet;
}

u32 ZytClip::size() const {
  if (!m_entryCount) return 0;
  // The order of the map makes the last entry's end the clip's size; it is capped because that end
  // may pass 32 bits.
  return minU32(entryEnd(m_entries[m_entryCount - 1]), 0xFFFFFFFFu);
}

// ------------------------------------------------------------ read and write

bool ZytClip::read(u32 offset, void* buffer, u32 count, u32* bytesRead) {
  if (bytesRead) *bytesRead = 0;
  if ((u64)offset + count > 0xFFFFFFFFull) return false;
  u8* out = static_cast<u8*>(buffer);
  const u32 end = offset + count;
  u32 position = offset;
  u32 got = 0;
  s32 at = floorEntry(offset);
  // An offset before the first entry starts the walk at entry 0, and the gap in front is zeroed
  // there.
  if (at < 0) at = 0;
  for (u32 i = (u32)at; i < m_entryCount && position < end; ++i) {
    const ZytClipEntry& e = m_entries[i];
    if (e.start >= end) break;
    const u64 packetEnd = entryEnd(e);
    // Entries that end before the position (or overlap an earlier one in
    // a damaged map) give nothing more.
    if (packetEnd <= position) continue;
    const u32 s = e.start > position ? e.start : position;
    // Zeros the gap between the bytes delivered so far and this entry. For entries 0 to 100 and
    // 200 to 300, reading 200 bytes from 50 copies 50, zeros 100 and copies 50.
    memset(out + (position - offset), 0, s - position);
    const u32 stop = minU32(end, packetEnd);
    StorablePtr hold;
    const ZytPacket* packet = packetOf(e.packet, hold);
    // The packet may hold fewer bytes than the map says: the rest is zero.
    const u32 copied = packet ? packet->readAt(s - e.start, out + (s - offset), stop - s) : 0;
    memset(out + (s - offset) + copied, 0, stop - s - copied);
    got += copied;
    position = stop;
  }
  if (position < end) memset(out + (position - offset), 0, end - position);
  if (bytesRead) *bytesRead = got;
  // Only bytes that came from packets count, so a range lying wholly in a gap returns false
  // although the buffer has been zeroed.
  return got != 0;
}

bool ZytClip::write(u32 offset, const void* bytes, u32 count, u32* bytesWritten) {
  if (bytesWritten) *bytesWritten = 0;
  if ((u64)offset + count > 0xFFFFFFFFull) return false;
  const u8* in = static_cast<const u8*>(bytes);
  u32 end = offset + count;
  u32 position = offset;
  u32 written = 0;
  const s32 floor = floorEntry(offset);
  u32 i = 0;
  if (floor >= 0) {
    const ZytClipEntry& e = m_entries[floor];
    i = (u32)floor;
    // A packet that starts at the offset joins the walk below, where a
    // write that covers it wholly replaces it.
    if (e.start < offset) {
      if (offset < entryEnd(e) && count) {
        const u32 stop = minU32(end, entryEnd(e));
        StorablePtr hold;
        ZytPacket* packet = packetOf(e.packet, hold);
        if (packet) written += packet->writeAt(offset - e.start, in, stop - offset);
        position = stop;
      }
      ++i;
    }
  }
  // Walks the entries after the first partial one. With packets at 0 to 100, 100 to 150 and 150 to
  // 250, writing 150 bytes at 50 puts 50 into the first above, removes the second here, and puts
  // the last 50 into the third. That pulls end back to 150, leaving 100 to 150 for makePackets.
  while (i < m_entryCount && position < end) {
    const ZytClipEntry& e = m_entries[i];
    if (end <= e.start) break;
    if (end <= entryEnd(e)) {
      const u32 s = e.start > position ? e.start : position;
      StorablePtr hold;
      ZytPacket* packet = packetOf(e.packet, hold);
      if (packet) written += packet->writeAt(s - e.start, in + (s - offset), end - s);
      end = s;
      break;
    }
    // Wholly inside the written range: replaced by new packets.
    ZytOIDRef<> gone = e.packet;
    // A copy of the reference is needed because removeEntry releases the map's own and shifts the
    // next entry into e. For the same reason i does not advance.
    removeEntry(i);
    gone.destroy();
    setModified(true);
  }
  if (position < end) makePackets(position, in + (position - offset), end - position, &written);
  if (bytesWritten) *bytesWritten = written;
  if (written) {
    m_modificationDate = julianNow();
    setModified(true);
  }
  return !(floor < 0 && count == 0);
}

bool ZytClip::makePackets(u32 position, const u8* bytes, u32 remaining, u32* written) {
  const bool audio = contentTypeFieldIs(0, "audio");
  // A damaged capacity of 0 would never fill a packet.
  const u32 capacity = m_packetCapacity ? m_packetCapacity : (u32)DEFAULT_PACKET_CAPACITY;
  u32 done = 0;
  while (done < remaining) {
    const u32 rest = remaining - done;
    u32 size = rest;
    if (audio) {
      // Audio goes into one packet whatever its length, and the capacity follows it;
      // restoreFromPackets later uses that capacity as its buffer size.
      m_packetCapacity = size;
    } else if (capacity <= rest && (u64)(rest - capacity) * 2 >= capacity) {
      // A full packet is cut only if at least half a capacity remains after it, which avoids tiny
      // tail packets. With a capacity of 1000, 2600 bytes become 1000, 1000 and 600, while 2400
      // become 1000 and 1400.
      size = capacity;
    }
    ZytPacket* packet = wholeOrNull(new (std::nothrow) ZytPacket());
    if (!packet) return false;
    ZytOIDRef<> ref(packet->record());
    if (!packet->allocate(size)) {
      // The packet is not in the map yet, so nothing else would remove it.
      ref.destroy();
      return false;
    }
    packet->writeAt(0, bytes + done, size);
    if (!insertPacket(position + done, ref, size)) {
      ref.destroy();
      return false;
    }
    *written += size;
    done += size;
    if (audio) ref.save();
  }
  return true;
}

void ZytClip::truncate(u32 newSize) {
  u32 i = 0;
  while (i < m_entryCount && entryEnd(m_entries[i]) <= newSize) ++i;
  // A size at or past the end changes nothing: truncate never lengthens a clip.
  if (i == m_entryCount) return;
  // Only the entry that straddles the new end is shortened. With entries 0 to 100, 100 to 200 and
  // 200 to 300, truncate(150) cuts the second to 50 bytes and destroys the third; truncate(100)
  // destroys both.
  if (m_entries[i].start < newSize) {
    ZytClipEntry& e = m_entries[i];
    StorablePtr hold;
    ZytPacket* packet = packetOf(e.packet, hold);
    if (packet) packet->resize(newSize - e.start);
    e.size = newSize - e.start;
    ++i;
  }
  // Removing from the back spares removeEntry any shifting.
  while (m_entryCount > i) {
    ZytOIDRef<> gone = m_entries[m_entryCount - 1].packet;
    removeEntry(m_entryCount - 1);
    gone.destroy();
  }
  setModified(true);
}

// ------------------------------------------------------------ content type

String ZytClip::contentType() const {
  return m_typeLength ? String(m_contentType, m_typeLength) : String();
}

bool ZytClip::setContentType(const String& type) {
  char* block = type.length() ? new (std::nothrow) char[type.length()] : nullptr;
  // Without memory for the new type the clip keeps its old one.
  if (type.length() && !block) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return false;
  }
  if (block) memcpy(block, type.cStr(), type.length());
  delete[] m_contentType;
  m_contentType = block;
  m_typeLength = type.length();
  setModified(true);
  return true;
}

void ZytClip::setPacketCapacity(u32 bytes) {
  m_packetCapacity = bytes;
  setModified(true);
}

String ZytClip::contentTypeField(u32 index) const {
  String field;
  contentTypeField(index, field);
  return field;
}

ZyResult ZytClip::contentTypeField(u32 index, String& last) const {
  // Each field on the way is copied, as the callers have always had it.
  last = String();
  bool whole = true;
  u32 field = 0;
  u32 i = 0;
  while (i < m_typeLength) {
    while (i < m_typeLength && m_contentType[i] == '/') ++i;
    if (i == m_typeLength) break;
    const u32 begin = i;
    while (i < m_typeLength && m_contentType[i] != '/') ++i;
    last = String(m_contentType + begin, i - begin);
    whole = !last.isNull() && last.length() == i - begin;
    // Runs of slashes count as one separator, so empty fields are not numbered. If index lies past
    // the last field, last keeps that final field.
    if (field++ == index) break;
  }
  return whole ? ZY_OK : Utils::raiseError(ZY_E_OUTOFMEMORY);
}

// Walks the type as contentTypeField does but copies nothing, so it needs no memory. For
// "audio/pcm/44100/stereo", index 2 gives begin 10 and length 5. An index past the end leaves the
// last field's bounds, and an empty type leaves both at 0.
void ZytClip::fieldBounds(u32 index, u32& begin, u32& length) const {
  begin = length = 0;
  u32 field = 0;
  u32 i = 0;
  while (i < m_typeLength) {
    while (i < m_typeLength && m_contentType[i] == '/') ++i;
    if (i == m_typeLength) break;
    begin = i;
    while (i < m_typeLength && m_contentType[i] != '/') ++i;
    length = i - begin;
    if (field++ == index) break;
  }
}

bool ZytClip::contentTypeFieldIs(u32 index, const char* text) const {
  u32 begin = 0, length = 0;
  fieldBounds(index, begin, length);
  // Lengths are compared first because the stored type has no terminator to stop a comparison.
  return strlen(text) == length && (length == 0 || memcmp(m_contentType + begin, text, length) == 0);
}

u32 ZytClip::contentTypeDecimal(u32 index) const {
  u32 begin = 0, length = 0;
  fieldBounds(index, begin, length);
  return length ? decimalValue(m_contentType + begin, length) : 0;
}

u32 ZytClip::channels() const {
  if (m_typeLength < 5 || memcmp(m_contentType, "audio", 5) != 0) return 0;
  if (contentTypeFieldIs(3, "mono")) return 1;
  if (contentTypeFieldIs(3, "stereo")) return 2;
  return contentTypeDecimal(3);
}

u32 ZytClip::bytesPerSecond() const {
  const u32 ch = channels();
  if (!ch || !contentTypeFieldIs(1, "pcm")) return 0;
  // For "audio/pcm/44100/stereo" this is 2 * 44100 * 2 = 176400. A product past 32 bits gives 0,
  // which duration treats as no known rate.
  const u64 value = (u64)ch * contentTypeDecimal(2) * 2;
  return value > 0xFFFFFFFFull ? 0 : (u32)value;
}

Utils::TimeValue ZytClip::duration() const {
  const u32 rate = bytesPerSecond();
  if (!rate) return Utils::TimeValue(0);
  // The result counts in 65536ths of a second: 352800 bytes at 176400 a second give 131072, two
  // seconds. The multiplication needs 64 bits, as a 32-bit size times 65536 can reach 48.
  return Utils::TimeValue((s64)(((u64)size() * 65536u) / rate));
}

// ------------------------------------------------------------ store support

bool ZytClip::appendReferences(Utils::Vector<ZytOIDRef<>>& out) const {
  for (u32 i = 0; i < m_entryCount; ++i)
    if (out.append(m_entries[i].packet) < 0) return false;
  // The clip's own reference goes last, behind its packets.
  return out.append(ZytOIDRef<>(record())) >= 0;
}

void ZytClip::unloadPacketsBefore(u32 from, u32 to, s64 time) {
  s32 at = floorEntry(from);
  // If from lies in a gap or before the first entry, the walk starts at the next entry; a floor of
  // -1 becomes 0.
  if (at < 0 || from >= entryEnd(m_entries[at])) ++at;
  for (u32 i = (u32)at; i < m_entryCount; ++i) {
    const ZytClipEntry& e = m_entries[i];
    if (e.packet.isNull()) continue;
    StorablePtr hold;
    if (ZY_FAILED(e.packet->instanceFor(false, hold)) || hold.isNull()) continue;
    // Stops at the first packet that reaches past to, so one only partly inside the range is kept.
    // Entries without an instance were already passed over.
    if ((u64)to < entryEnd(e)) break;
    ZytPacket* packet = dynamic_cast<ZytPacket*>(hold.get());
    if (packet && packet->timeStamp() < time) {
      // Saved before it is marked, so that the instance is not let go with changes the store has
      // not received.
      e.packet.save();
      e.packet->setUnloadOnRelease();
    }
  }
}

ZyResult ZytClip::restoreFromPackets() {
  ZytClipEntry* old = m_entries;
  const u32 oldCount = m_entryCount;
  const u32 oldSlots = m_entrySlots;
  const ZytClipEntry* oldSlotsBlock = m_slotsBlock;
  if (!oldCount) return ZY_OK;
  // A damaged capacity of 0 would never fill the buffer.
  const u32 capacity = m_packetCapacity ? m_packetCapacity : (u32)DEFAULT_PACKET_CAPACITY;
  u8* buffer = new (std::nothrow) u8[capacity];
  if (!buffer) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  // Detaching the old array makes insertPacket build a new map from nothing. The old one stays
  // reachable through old, both as the source of the bytes and for the way back on failure.
  m_entries = nullptr;
  m_entryCount = 0;
  // Repacked whole or not at all: a packet that cannot be made undoes it.
  bool whole = true;
  u32 filled = 0;
  u32 bufferStart = old[0].start;
  u64 lastEnd = old[0].start;
  // Turns the buffered bytes into one packet at bufferStart and moves bufferStart past them, so
  // that bytes which follow without a gap continue there. After a failure it does nothing.
  auto flush = [&]() {
    if (!filled || !whole) return;
    ZytPacket* packet = wholeOrNull(new (std::nothrow) ZytPacket());
    ZytOIDRef<> ref(packet ? packet->record() : ZytOIDRef<>());
    if (!packet || !packet->allocate(filled)) {
      whole = false;
      return;
    }
    packet->writeAt(0, buffer, filled);
    if (!insertPacket(bufferStart, ref, filled)) {
      ref.destroy();
      whole = false;
      return;
    }
    bufferStart += filled;
    filled = 0;
  };
  // With a capacity of 600 and old entries 0 to 300, 300 to 800 and 1000 to 1100, the buffer fills
  // at 600 and is flushed, the next 200 bytes are flushed when the gap at 800 is met, and the last
  // 100 by the final flush. The new entries start at 0, 600 and 1000.
  for (u32 i = 0; i < oldCount && whole; ++i) {
    const ZytClipEntry& e = old[i];
    // Bytes already covered by an earlier (overlapping) entry are skipped.
    const u32 skip = e.start < lastEnd ? minU32(lastEnd - e.start, e.size) : 0;
    // A gap ends the current packet, because one packet can hold only consecutive bytes.
    if (e.start > lastEnd || i == 0) {
      flush();
      bufferStart = e.start;
    }
    StorablePtr hold;
    const u32 refused = Utils::Allocator::refusedRequests();
    const ZytPacket* packet = packetOf(e.packet, hold);
    // A packet not loaded for want of memory is no hole: nothing is repacked.
    if (!packet && Utils::refusedSince(refused)) {
      whole = false;
      break;
    }
    // Capped at the entry's size so that surplus bytes in a packet do not run into the next entry.
    const u32 held = packet ? minU32(packet->size(), e.size) : 0;
    u32 offset = skip;
    while (offset < held && whole) {
      const u32 take = minU32(held - offset, capacity - filled);
      packet->readAt(offset, buffer + filled, take);
      filled += take;
      offset += take;
      if (filled == capacity) flush();
    }
    // Counts the bytes really held. A packet holding 60 of its 100 bytes ends at 60, so the next
    // entry at 100 is seen as lying behind a gap and keeps its place.
    const u64 end = (u64)e.start + (held > skip ? held : skip);
    if (end > lastEnd) lastEnd = end;
  }
  // The last bytes rarely fill the buffer exactly, so what is left goes out here.
  flush();
  delete[] buffer;
  if (!whole) {
    // The new packets go again and the old map comes back.
    for (u32 i = 0; i < m_entryCount; ++i) {
      // Copied first, so the packet can still be destroyed after the map has let go of it.
      const ZytOIDRef<> made = m_entries[i].packet;
      m_entries[i].packet.release();
      made.destroy();
    }
    delete[] m_entries;
    m_entries = old;
    m_entryCount = oldCount;
    m_entrySlots = oldSlots;
    m_slotsBlock = oldSlotsBlock;
    return Utils::raiseError(ZY_E_OUTOFMEMORY);
  }
  delete[] old;
  setModified(true);
  return ZY_OK;
}
