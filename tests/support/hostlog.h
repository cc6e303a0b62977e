// A logger for out-of-memory tests: it keeps its lines in host memory, so
// that it goes on working while the engine heap refuses every request.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "hw/hostmem.h"
#include "utils/log.h"

class HostLogger : public Utils::Logger {
public:
  int write(int, const char* line, va_list args) override {
    char text[1024];
    va_list copy;
    va_copy(copy, args);
    vsnprintf(text, sizeof text, line, copy);
    va_end(copy);
    lines.emplace_back(text);
    return 1;
  }
  // The first line holding text, or null.
  const char* find(const char* text) const {
    for (const hostmem::String& l : lines)
      if (std::strstr(l.c_str(), text)) return l.c_str();
    return nullptr;
  }
  hostmem::Vector<hostmem::String> lines;
};

// Puts a new host logger on one channel of the global log; the channel
// holds it. Made before the heap is made to fail.
inline HostLogger* captureOnHost(int channel) {
  HostLogger* logger = new HostLogger();
  Utils::Log::global()->setChannelLogger(channel, logger);
  return logger;
}
