// Helpers shared by the fuzz targets.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "hw/hostmem.h"
#include "utils/allocator.h"
#include "utils/log.h"

namespace fuzz {

// The target's own work (copies of the input, reference models, buffers it
// checks) is not the engine's: while one of these lives, the allocation
// operators serve it from the system, so that on a limited engine heap the
// limit falls on the engine's work alone and no container of the target
// meets a refused block. Blocks go back by address, wherever they are freed.
using OwnMemory = hostmem::Scope;

// Formats every line (so that a bad argument still shows under the
// sanitizers) and drops it: a fuzz run logs thousands of refusals.
class QuietLogger : public Utils::Logger {
public:
  int write(int, const char* line, va_list args) override {
    char text[1024];
    va_list copy;
    va_copy(copy, args);
    std::vsnprintf(text, sizeof text, line, copy);
    va_end(copy);
    return 1;
  }
};

inline void quietLog() {
  for (int c = 0; c < Utils::LOG_CHANNEL_COUNT; ++c) Utils::Log::global()->setChannelLogger(c, new QuietLogger());
}

// A property the target checks failed: stop with the message, as a crash,
// so the fuzzer keeps the input.
[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  std::abort();
}

inline void check(bool ok, const char* what) {
  if (!ok) fail(what);
}

// Whether the engine was refused memory since this was made: a call may then
// answer that it failed (and only that) where it otherwise must succeed.
class Refusals {
public:
  Refusals() : m_before(Utils::refusedRequestsOfAllThreads()) {}
  bool seen() const { return Utils::refusedRequestsOfAllThreads() != m_before; }

private:
  u32 m_before;
};

// The input as text: its bytes up to the first NUL.
inline std::string text(const uint8_t* data, size_t size) {
  OwnMemory own;
  std::string s(reinterpret_cast<const char*>(data), size);
  const size_t nul = s.find('\0');
  return nul == std::string::npos ? s : s.substr(0, nul);
}

// A copy of bytes the engine holds, in the target's own memory.
inline std::string bytes(const void* data, size_t size) {
  OwnMemory own;
  return std::string(static_cast<const char*>(data), size);
}

}  // namespace fuzz
