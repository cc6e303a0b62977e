/*
 * Manages the byte block behind a stored packet. Each constructor starts from init(); allocate()
 * and resize() replace the block, while readAt() and writeAt() copy within it. Copy bounds come
 * from size(), which is 0 without a block, rather than from m_size.
 */
#include "clip/packet.h"

#include <string.h>

#include <new>

// The byte block is the last stored field, so a packet's bytes end its
// element in the volume.
ZY_DECLARE_STORED(ZytPacket, "LZytStorable<LZytPacket;>;",
                  ZY_FIELD("I", m_size),
                  ZY_FIELD("J", m_timeStamp),
                  ZY_FIELD("*(size)B", m_data))

ZytPacket::ZytPacket() { init(); }

ZytPacket::ZytPacket(const OID* id) : ZytStorable<ZytPacket>(id) { init(); }

ZytPacket::ZytPacket(u32 size) {
  init();
  allocate(size);
}

ZytPacket::~ZytPacket() { delete[] m_data; }

String ZytPacket::className() { return storedClassName<ZytPacket>(); }

void ZytPacket::init() {
  m_size = 0;
  m_timeStamp = 0;
  m_data = nullptr;
}

bool ZytPacket::allocate(u32 n) {
  // The old block goes before the new one is requested, so its bytes are lost even when allocation
  // fails; resize() keeps them in that case.
  delete[] m_data;
  m_data = n ? new (std::nothrow) u8[n] : nullptr;
  m_size = m_data ? n : 0;
  return m_size == n;
}

bool ZytPacket::resize(u32 n) {
  // A record with m_size 8 but no block does not return here: it gets 8 zeroed bytes.
  if (n == m_size && (m_data || !n)) return true;
  u8* block = n ? new (std::nothrow) u8[n] : nullptr;
  if (n && !block) return false;
  const u32 held = size();
  const u32 kept = n < held ? n : held;
  if (kept) memcpy(block, m_data, kept);
  if (n > kept) memset(block + kept, 0, n - kept);
  delete[] m_data;
  m_data = block;
  m_size = n;
  setModified(true);
  return true;
}

u32 ZytPacket::writeAt(u32 offset, const void* bytes, u32 count) {
  const u32 held = size();
  if (offset >= held) return 0;
  // Subtracting avoids overflow in offset + count: with 10 bytes held, offset 8 and count 5 copy
  // 2.
  const u32 n = count > held - offset ? held - offset : count;
  if (n) memcpy(m_data + offset, bytes, n);
  setModified(true);
  return n;
}

u32 ZytPacket::readAt(u32 offset, void* buffer, u32 count) const {
  const u32 held = size();
  if (offset >= held) return 0;
  const u32 n = count > held - offset ? held - offset : count;
  if (n) memcpy(buffer, m_data + offset, n);
  return n;
}
