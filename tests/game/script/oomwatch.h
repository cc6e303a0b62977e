// What the sweeps of the script, machine and schema readers watch while
// every allocation of a scenario fails in turn: the out-of-memory lines of
// the error channel, and texts recorded in host memory, so that recording
// takes nothing from the heap under test.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "ee/allocfail.h"
#include "hw/hostmem.h"
#include "net/stream.h"
#include "utils/log.h"

namespace oomtest {

// Counts the error lines that say memory ran out, and the others (but the
// out-of-memory code raised); keeps nothing else.
class OutOfMemoryLines : public Utils::Logger {
public:
  int write(int, const char* line, va_list args) override {
    char text[512];
    va_list copy;
    va_copy(copy, args);
    std::vsnprintf(text, sizeof text, line, copy);
    va_end(copy);
    if (std::strstr(text, "out of memory") || std::strstr(text, "out of dynamic memory"))
      ++count;
    else if (!std::strstr(text, "Failure #0x80000002"))  // the out-of-memory code raised
      ++others;
    return 1;
  }
  unsigned count = 0;
  unsigned others = 0;
};

// The global log's error channel goes to a counter while this lives; the
// logger it had comes back after.
class ErrorChannelWatch {
public:
  ErrorChannelWatch() {
    Utils::Log* log = Utils::Log::global();
    m_old = Utils::retainObject(log->channelLogger(Utils::LOG_ERROR));
    m_lines = Utils::retainObject(new (std::nothrow) OutOfMemoryLines);
    log->setChannelLogger(Utils::LOG_ERROR, m_lines);
  }
  ~ErrorChannelWatch() {
    Utils::Log::global()->setChannelLogger(Utils::LOG_ERROR, m_old);
    Utils::releaseObject(m_old);
    Utils::releaseObject(m_lines);
  }
  ErrorChannelWatch(const ErrorChannelWatch&) = delete;
  ErrorChannelWatch& operator=(const ErrorChannelWatch&) = delete;

  // Out-of-memory lines logged since this was made.
  unsigned outOfMemoryLines() const { return m_lines ? m_lines->count : 0; }
  // Error lines that do not say so.
  unsigned otherLines() const { return m_lines ? m_lines->others : 0; }

private:
  Utils::Logger* m_old = nullptr;
  OutOfMemoryLines* m_lines = nullptr;
};

// What the test itself asks of the engine while a run is short of memory
// (the text of a message it records): neither counted nor refused, so that
// the run's own requests keep their numbers. Host memory serves the test's
// own containers meanwhile.
class TestsOwn {
public:
  TestsOwn()
      : m_requests(eefail::detail::g_requests.load()),
        m_target(eefail::detail::g_target.load()),
        m_persistent(eefail::detail::g_persistent.load()) {
    eefail::detail::g_target.store(0);
  }
  ~TestsOwn() {
    eefail::detail::g_requests.store(m_requests);
    eefail::detail::g_persistent.store(m_persistent);
    eefail::detail::g_target.store(m_target);
  }
  TestsOwn(const TestsOwn&) = delete;
  TestsOwn& operator=(const TestsOwn&) = delete;

private:
  hostmem::Scope m_host;
  uint64_t m_requests, m_target;
  bool m_persistent;
};

using Text = hostmem::String;
using Texts = hostmem::Vector<hostmem::String>;

// Whether the text says memory ran out.
inline bool saysOutOfMemory(const Text& text) {
  return text.find("out of memory") != Text::npos || text.find("out of dynamic memory") != Text::npos;
}

// The texts joined by newlines, for a failure message.
inline std::string joined(const Texts& texts) {
  std::string out;
  for (const Text& t : texts) out += std::string(t.c_str()) + "\n";
  return out;
}

// Reads a constant text; takes no memory, so that it can live on the stack
// of a run.
class TextSource : public Com::ComObject<Net::ReadStream, TextSource> {
public:
  explicit TextSource(const char* text) : m_text(text), m_left(std::strlen(text)) {}
  ZyResult getMediaObject(Net::MediaObject** out) override {
    *out = nullptr;
    return ZY_E_NOTIMPL;
  }
  int read(void* buffer, u32 n, u32* count) override {
    const size_t take = n < m_left ? n : m_left;
    std::memcpy(buffer, m_text, take);
    m_text += take;
    m_left -= take;
    *count = (u32)take;
    return 1;
  }
  void setReader(Net::StreamReader*) override {}

private:
  const char* m_text;
  size_t m_left;
};

// Records what is written in host memory, outside the count, so that it
// can live on the stack of a run.
class TextSink : public Com::ComObject<Net::WriteStream, TextSink> {
public:
  ZyResult getMediaObject(Net::MediaObject** out) override {
    *out = nullptr;
    return ZY_E_NOTIMPL;
  }
  int write(const void* buffer, u32 n, u32* count) override {
    {
      TestsOwn own;
      text.append(static_cast<const char*>(buffer), n);
    }
    if (count) *count = n;
    return 1;
  }
  void setWriter(Com::Unknown*) override {}
  // Emptied with the test's own memory.
  void clear() {
    TestsOwn own;
    text.clear();
    text.shrink_to_fit();
  }
  Text text;
};

}  // namespace oomtest
