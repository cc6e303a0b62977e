// A stored packet: one block of a clip's bytes, loaded and unloaded on its
// own. The byte block is the last stored field, so its bytes end the
// packet's element in the volume.
#pragma once

#include "kernel/store/classdecl.h"
#include "kernel/store/storable.h"
#include "utils/types.h"
#include "utils/zstring.h"

class ZytPacket : public ZytStorable<ZytPacket> {
public:
  enum : u32 { TYPE_ID = 317 };

  ZytPacket();
  explicit ZytPacket(const OID* id);
  explicit ZytPacket(u32 size);
  ~ZytPacket() override;

  String className() override;
  u32 typeId() override { return TYPE_ID; }

  void init();
  // Fresh block of n bytes (contents undefined); not marked modified.
  // False when the block cannot be had (the packet is then empty).
  bool allocate(u32 n);
  // Keeps the leading bytes, zeroes new ones.
  bool resize(u32 n);
  // Both stop at the held size; answer the bytes copied.
  u32 writeAt(u32 offset, const void* bytes, u32 count);
  u32 readAt(u32 offset, void* buffer, u32 count) const;
  void setTimeStamp(s64 stamp) { m_timeStamp = stamp; }

  // Bytes held: a restored record without its block holds none.
  u32 size() const { return m_data ? m_size : 0; }
  s64 timeStamp() const { return m_timeStamp; }
  const u8* data() const { return m_data; }

private:
  // Tests build damaged records through it.
  friend struct ZytClipInspector;
  ZY_STORED_CLASS;

  ZytPacket(const ZytPacket&) = delete;
  ZytPacket& operator=(const ZytPacket&) = delete;

  // Stored fields, in stored order.
  u32 m_size;
  s64 m_timeStamp;
  u8* m_data;  // m_size bytes, owned
};
