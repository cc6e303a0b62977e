// The input of the rule script targets as a read stream, in odd-sized
// pieces so that tokens cross the scanner's refills.
#pragma once

#include <cstdint>
#include <cstring>

#include "com/com.h"
#include "net/stream.h"

namespace fuzz {

class RuleInput : public Com::ComObject<Net::ReadStream, RuleInput> {
public:
  RuleInput(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  ZyResult getMediaObject(Net::MediaObject** out) override {
    *out = nullptr;
    return ZY_E_NOTIMPL;
  }
  int read(void* buffer, u32 n, u32* count) override {
    size_t take = m_size - m_at;
    if (take > n) take = n;
    if (take > 61) take = 61;
    std::memcpy(buffer, m_data + m_at, take);
    m_at += take;
    *count = (u32)take;
    return 1;
  }
  void setReader(Net::StreamReader*) override {}

private:
  const uint8_t* m_data;
  size_t m_size;
  size_t m_at = 0;
};

}  // namespace fuzz
