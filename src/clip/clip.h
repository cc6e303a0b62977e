// A stored clip: a file's worth of bytes with their MIME content type,
// kept in packets mapped by their start offset. Gaps between packets read
// as zeros.
#pragma once

#include "clip/packet.h"
#include "kernel/store/classdecl.h"
#include "kernel/store/storable.h"
#include "utils/int64.h"
#include "utils/types.h"
#include "utils/vector.h"
#include "utils/zstring.h"

// One packet of a clip's map: its start offset and recorded size.
struct ZytClipEntry {
  u32 start;
  ZytOIDRef<> packet;
  u32 size;
};

class ZytClip : public ZytKnowable<ZytClip> {
public:
  enum : u32 { TYPE_ID = 535, DEFAULT_PACKET_CAPACITY = 0x1ffe0 };

  ZytClip();
  explicit ZytClip(const OID* id);
  ~ZytClip() override;

  ZyResult destroy() override;
  u32 typeId() override { return TYPE_ID; }
  // Stored counts without their blocks (a damaged database) count nothing.
  int onLoaded() override;

  // The stream forms stay reachable beside the byte operations.
  using ZytStreamable::read;
  using ZytStreamable::write;

  // Gaps and the part past the end read as zeros and do not count; true
  // when any byte came from a packet. A range past 4 GiB is refused.
  bool read(u32 offset, void* buffer, u32 count, u32* bytesRead);
  // Fills existing packets and makes new ones for the rest.
  bool write(u32 offset, const void* bytes, u32 count, u32* bytesWritten);
  u32 size() const;
  void truncate(u32 newSize);
  u32 packetCount() const { return m_entryCount; }

  String contentType() const;
  // Field index of the '/'-separated type (the last one when there are
  // fewer), as a copy: empty without memory for it.
  String contentTypeField(u32 index) const;
  // The same; out of memory when the copy could not be made.
  ZyResult contentTypeField(u32 index, String& field) const;
  // Tests over the stored type that need no memory: whether the field is
  // text, and the field read as a decimal number (0 when it is none).
  bool contentTypeFieldIs(u32 index, const char* text) const;
  u32 contentTypeDecimal(u32 index) const;
  // False, the old type kept, without memory for the new one.
  bool setContentType(const String& type);
  u32 packetCapacity() const { return m_packetCapacity; }
  void setPacketCapacity(u32 bytes);

  ZytOIDRef<> findPacket(u32& offset, u32* size) const;
  ZytOIDRef<> packetAtOffset(u32& offset) const { return findPacket(offset, nullptr); }
  const ZytClipEntry& entryAt(u32 i) const { return m_entries[i]; }

  u32 channels() const;
  u32 bytesPerSecond() const;
  Utils::TimeValue duration() const;

  double creationDate() const { return m_creationDate; }
  double modificationDate() const { return m_modificationDate; }

  bool appendReferences(Utils::Vector<ZytOIDRef<>>& out) const;
  void unloadPacketsBefore(u32 from, u32 to, s64 time);
  // Repacks the packets into full ones; out of memory, the clip is as it
  // was.
  ZyResult restoreFromPackets();

private:
  // Tests build damaged maps through it.
  friend struct ZytClipInspector;
  ZY_STORED_CLASS;

  ZytClip(const ZytClip&) = delete;
  ZytClip& operator=(const ZytClip&) = delete;

  void initFields();
  // Index of the entry with the greatest start not above offset; -1 when
  // every entry starts after it.
  s32 floorEntry(u32 offset) const;
  // Room for count entries; the map grows by half again when full.
  bool reserveEntries(u32 count);
  bool insertPacket(u32 start, const ZytOIDRef<>& packet, u32 size);
  void removeEntry(u32 index);
  // Takes the entries from first on out, last first, destroying their
  // packets; false when a packet could not be destroyed.
  bool dropPacketsFrom(u32 first);
  bool makePackets(u32 position, const u8* bytes, u32 count, u32* written);
  // Where field index lies in the stored type (length 0 when the type is
  // empty).
  void fieldBounds(u32 index, u32& begin, u32& length) const;

  // Stored fields, in stored order.
  double m_creationDate;
  double m_modificationDate;
  u32 m_typeLength;
  char* m_contentType;  // m_typeLength bytes, owned, no terminator
  u32 m_entryCount;
  ZytClipEntry* m_entries;  // ordered by start, owned
  u32 m_packetCapacity;
  u32 m_reserved;

  // Not stored: the slots of the map's block, valid while m_entries is the
  // block they were counted for.
  u32 m_entrySlots;
  const ZytClipEntry* m_slotsBlock;
};

// The stored class names of the module's classes.
String clipClassName();
String packetClassName();
