// MD5 message digest (RFC 1321), used to derive object ids from names.
#pragma once

#include "utils/types.h"

class Md5 {
public:
  static constexpr u32 kDigestSize = 16;

  Md5() { reset(); }

  void reset();
  void update(const void* data, size_t size);
  // Writes the 16 digest bytes in the standard's output order.
  void finish(u8 digest[kDigestSize]);

  static void digest(const void* data, size_t size, u8 out[kDigestSize]);

private:
  void transform(const u8* block);

  u32 m_state[4];
  u64 m_length;      // bytes hashed so far
  u8 m_buffer[64];   // pending partial block
};
