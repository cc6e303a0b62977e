// The voice-command queue of the PS2 audio device: one frame's voice and
// mixer records, built in place in 64-byte-aligned memory and sent to the
// IOP voice driver in one call (RPC server 300, function 0).
#pragma once

#include "ee/sif.h"
#include "utils/types.h"

namespace Audio {

class Ps2Device;

class Ps2CommandQueue {
public:
  // The voice driver receives at most this many bytes per call.
  static constexpr u32 kMaxSend = 16384;
  static constexpr u32 kReplyBytes = 208;

  Ps2CommandQueue(Ps2Device* device, u32 capacity);
  ~Ps2CommandQueue();

  bool isValid() const { return m_raw && m_reply; }
  // Empties the queue: only the length word remains.
  void reset();
  // Writes the opcode of a new record and answers its zeroed payload; null
  // when the queue could not grow.
  u8* append(u32 opcode);
  // Sends the records, at most kMaxSend bytes of whole records; whatever
  // does not fit waits for carryInto. 1 when the call was started, 0 when
  // it failed or there was nothing to send. The device's busy flag is set
  // before the call and cleared again when the call is refused.
  int flush(SifRpcClientData_t* client);
  // Appends the records the last flush left unsent to next.
  void carryInto(Ps2CommandQueue& next);

  const u32* reply() const { return m_reply; }
  // The bytes of the last flush's call (length word first) and their count.
  const u8* sent(u32* length) const;
  u32 capacity() const { return m_capacity; }
  // Bytes of the buffer from its length word to the end of the last record.
  u32 length() const { return m_used - m_shift; }

private:
  Ps2CommandQueue(const Ps2CommandQueue&) = delete;
  Ps2CommandQueue& operator=(const Ps2CommandQueue&) = delete;

  // Room for `bytes` more plus the rounding of the send size to 16.
  bool makeRoom(u32 bytes);
  bool grow();
  // The end of the whole records that fit in one call.
  u32 sendableLength() const;
  static void completed(void* queue);

  Ps2Device* m_device;
  u32 m_capacity;
  u8* m_raw;
  u8* m_start;  // m_raw rounded up to 64
  u32 m_shift;
  u8* m_write;
  u32 m_used;  // from m_raw: shift + buffer length
  u32 m_sentLength;
  u32* m_reply;
};

}  // namespace Audio
