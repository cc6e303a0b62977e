// A target's input as a read stream handed out in small pieces, so that
// tokens and records cross the reader's refills. The stream is the
// target's, not the engine's: it lives outside the engine heap.
#pragma once

#include <cstdint>
#include <cstring>

#include "com/com.h"
#include "hw/hostmem.h"
#include "net/stream.h"

namespace fuzz {

class PieceInput : public Com::ComObject<Net::ReadStream, PieceInput>, public hostmem::Object {
public:
  PieceInput(const uint8_t* data, size_t size, size_t piece) : m_data(data), m_size(size), m_piece(piece) {}
  ZyResult getMediaObject(Net::MediaObject** out) override {
    *out = nullptr;
    return ZY_E_NOTIMPL;
  }
  int read(void* buffer, u32 n, u32* count) override {
    size_t take = m_size - m_at;
    if (take > n) take = n;
    if (take > m_piece) take = m_piece;
    std::memcpy(buffer, m_data + m_at, take);
    m_at += take;
    *count = (u32)take;
    return 1;
  }
  void setReader(Net::StreamReader*) override {}
  size_t at() const { return m_at; }

private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_piece;
  size_t m_at = 0;
};

}  // namespace fuzz
