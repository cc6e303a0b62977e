// The byte streams the codecs read from and write to. Streams of the stream
// layer reach the codecs through small adapters; memory streams serve tools.
#pragma once

#include "utils/object.h"
#include "utils/types.h"

namespace Image {

class InputStream : public Utils::Object {
public:
  // Reads up to size bytes; *count gets the bytes read (0 at the end).
  // False on a device error.
  virtual bool read(void* buffer, u32 size, u32* count) = 0;
};

class OutputStream : public Utils::Object {
public:
  // Writes size bytes; *count gets the bytes accepted. False on an error.
  virtual bool write(const void* buffer, u32 size, u32* count) = 0;
};

// Reads up to size bytes of the stream for a decoder: the bytes read, 0
// when none came. *noMemory, when asked for, then says whether a request
// for memory was refused on the way: the input goes on, it did not end.
u32 readInput(InputStream* stream, void* buffer, u32 size, bool* noMemory = nullptr);

// Reads a caller-owned block of memory, at most `chunk` bytes a call
// (0: no limit). The memory must outlive the stream.
class MemoryInputStream : public InputStream {
public:
  MemoryInputStream(const void* data, u32 size, u32 chunk = 0)
      : m_data(static_cast<const u8*>(data)), m_size(size), m_position(0), m_chunk(chunk) {}
  bool read(void* buffer, u32 size, u32* count) override;
  u32 position() const { return m_position; }

private:
  const u8* m_data;
  u32 m_size;
  u32 m_position;
  u32 m_chunk;
};

}  // namespace Image
