// In-memory streams for the machine text reader and writer.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "net/stream.h"
#include "utils/result.h"

namespace machtest {

// Reads a text in chunks of at most `chunk` bytes. A stream may be told to
// fail after a number of bytes (answering failure with no count), or to
// report more than it was asked for.
class TextReadStream : public Com::ComObject<Net::ReadStream, TextReadStream> {
public:
  explicit TextReadStream(std::string text, size_t chunk = 1 << 20) : m_text(std::move(text)), m_chunk(chunk) {}

  size_t failAfter = std::string::npos;
  // A failing read raises the read error as a file stream's does.
  bool raiseOnFailure = false;
  size_t biggestRead = 0;
  int reads = 0;

  ZyResult getMediaObject(Net::MediaObject** out) override {
    *out = nullptr;
    return ZY_E_NOTIMPL;
  }
  int read(void* buffer, u32 n, u32* count) override {
    ++reads;
    biggestRead = std::max(biggestRead, (size_t)n);
    if (m_at >= failAfter) {
      if (raiseOnFailure) Utils::raiseError(ZY_E_DATA_NOT_READ);
      return 0;  // the count is left as it was
    }
    size_t take = std::min({(size_t)n, m_chunk, m_text.size() - m_at});
    if (failAfter != std::string::npos) take = std::min(take, failAfter - m_at);
    std::memcpy(buffer, m_text.data() + m_at, take);
    m_at += take;
    *count = (u32)take;
    return 1;
  }
  void setReader(Net::StreamReader*) override {}

private:
  std::string m_text;
  size_t m_chunk;
  size_t m_at = 0;
};

// Collects what is written; may refuse every write from a byte count on.
class TextWriteStream : public Com::ComObject<Net::WriteStream, TextWriteStream> {
public:
  std::string text;
  size_t failAfter = std::string::npos;
  int writes = 0;

  ZyResult getMediaObject(Net::MediaObject** out) override {
    *out = nullptr;
    return ZY_E_NOTIMPL;
  }
  int write(const void* buffer, u32 n, u32* count) override {
    ++writes;
    if (text.size() + n > failAfter) {
      if (count) *count = 0;
      return 0;
    }
    text.append(static_cast<const char*>(buffer), n);
    if (count) *count = n;
    return 1;
  }
  void setWriter(Com::Unknown*) override {}
};

}  // namespace machtest
