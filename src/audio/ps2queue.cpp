/*
 * Builds a buffer of opcode records behind a length word and sends it to the IOP in one
 * non-blocking RPC call. append grows the buffer as needed, flush stamps the length and makes the
 * call, and completed hands the reply to the device. One send is limited to kMaxSend bytes, so
 * carryInto moves the rest to the next queue, which must have been reset first. The device's busy
 * flag is set from the call until its completion.
 */
#include "audio/ps2queue.h"

#include <cstring>
#include <new>

#include "audio/ps2device.h"
#include "ee/libdma.h"
#include "iopmodules/voicebox/voicebox.h"
#include "sys/ps2/systhread.h"
#include "utils/log.h"

namespace Audio {

namespace {

constexpr u32 kAlign = 64;
constexpr u32 kLengthWord = 4;

u32 roundUp16(u32 n) { return (n + 15) & ~15u; }

u8* alignUp(u8* p) { return reinterpret_cast<u8*>((reinterpret_cast<uintptr_t>(p) + kAlign - 1) & ~uintptr_t(kAlign - 1)); }

// 0 marks an unknown opcode: append refuses it, and sendableLength stops there.
u32 recordBytes(u32 opcode) { return opcode < voicebox::OP_COUNT ? 4 + voicebox::rpcBCommandSize[opcode] : 0; }

}  // namespace

Ps2CommandQueue::Ps2CommandQueue(Ps2Device* device, u32 capacity)
    : m_device(device),
      m_capacity(capacity),
      m_raw(new (std::nothrow) u8[capacity]),
      m_start(nullptr),
      m_shift(0),
      m_write(nullptr),
      m_used(0),
      m_sentLength(0),
      m_reply(new (std::nothrow) u32[kReplyBytes / 4]) {
  if (m_raw) {
    m_start = alignUp(m_raw);
    m_shift = u32(m_start - m_raw);
  }
  if (m_reply) std::memset(m_reply, 0, kReplyBytes);
  reset();
}

Ps2CommandQueue::~Ps2CommandQueue() {
  while (m_device && m_device->isBusy()) sysYield();
  delete[] m_raw;
  delete[] m_reply;
}

void Ps2CommandQueue::reset() {
  if (!m_raw) return;
  m_write = m_start + kLengthWord;
  // m_used counts from m_raw, alignment gap included, so it compares directly with m_capacity; the
  // content length is m_used - m_shift. With a gap of 48 it starts at 52.
  m_used = m_shift + kLengthWord;
  m_sentLength = 0;
}

bool Ps2CommandQueue::grow() {
  const u32 capacity = m_capacity * 2;
  u8* raw = new (std::nothrow) u8[capacity];
  if (!raw) return false;
  u8* start = alignUp(raw);
  const u32 length = m_used - m_shift;
  std::memcpy(start, m_start, length);
  delete[] m_raw;
  m_raw = raw;
  m_start = start;
  // The new block may need a different gap, so the shift and m_used are worked out again.
  m_shift = u32(start - raw);
  m_write = start + length;
  m_used = length + m_shift;
  m_capacity = capacity;
  return true;
}

bool Ps2CommandQueue::makeRoom(u32 bytes) {
  // The call sends the buffer rounded up to 16 bytes: keep that much
  // allocated behind the last record.
  while (u64(m_used) + bytes + 16 > m_capacity)
    if (!grow()) return false;
  return true;
}

u8* Ps2CommandQueue::append(u32 opcode) {
  const u32 size = recordBytes(opcode);
  if (!m_raw || size == 0 || !makeRoom(size)) return nullptr;
  u8* record = m_write;
  m_write += size;
  m_used += size;
  std::memcpy(record, &opcode, 4);
  std::memset(record + 4, 0, size - 4);
  return record + 4;
}

u32 Ps2CommandQueue::sendableLength() const {
  const u32 length = m_used - m_shift;
  if (length <= kMaxSend) return length;
  u32 end = kLengthWord;
  for (;;) {
    u32 opcode = 0;
    std::memcpy(&opcode, m_start + end, 4);
    const u32 bytes = recordBytes(opcode);
    const u32 next = end + bytes;
    // The cut falls between records, so the driver never gets half of one.
    if (bytes == 0 || next > kMaxSend) return end;
    end = next;
  }
}

const u8* Ps2CommandQueue::sent(u32* length) const {
  if (length) *length = m_sentLength;
  return m_start;
}

int Ps2CommandQueue::flush(SifRpcClientData_t* client) {
  const u32 length = m_used - m_shift;
  // A queue without records still has its length word and is sent: the reply is what refreshes the
  // voices.
  if (!m_raw || length == 0) return 0;
  const u32 send = sendableLength();
  std::memcpy(m_start, &send, 4);
  // Nothing of an earlier frame goes out in the rounding bytes.
  if (send == length) std::memset(m_start + send, 0, roundUp16(send) - send);
  // DMA reads memory, not the cache, so this must follow the last write to the buffer. The start
  // is 64-byte aligned, so the rounding bytes share the last cache line written back.
  eeSyncDCache(m_start, m_start + send - 1);
  while (m_device->isBusy()) sysYield();
  while (sceSifCheckStatRpc(client)) sysYield();
  m_sentLength = send;
  // Set before the call, because the reply may arrive before the call returns; setting it
  // afterwards could leave it set for good.
  m_device->setBusy(1);
  const int r = sceSifCallRpc(client, 0, SIF_RPC_M_NOWAIT, m_start, int(roundUp16(send)), m_reply, int(kReplyBytes),
                              completed, this);
  if (r < 0) {
    Utils::Log::writeNamed(nullptr, Utils::LOG_ERROR, "audio", -3, "ps2queue", __LINE__,
                           "cannot send the voice commands to the IOP (%d): the frame's commands are dropped", r);
    // No reply will come to clear it.
    m_device->setBusy(0);
    m_sentLength = length;  // the frame's records are dropped, not carried
    return 0;
  }
  return 1;
}

void Ps2CommandQueue::carryInto(Ps2CommandQueue& next) {
  const u32 length = m_used - m_shift;
  if (m_sentLength >= length) return;
  const u32 rest = length - m_sentLength;
  if (!next.makeRoom(rest)) return;
  std::memcpy(next.m_write, m_start + m_sentLength, rest);
  next.m_write += rest;
  next.m_used += rest;
}

void Ps2CommandQueue::completed(void* queue) {
  Ps2CommandQueue* q = static_cast<Ps2CommandQueue*>(queue);
  q->m_device->handleReply(q->m_reply);
}

}  // namespace Audio
