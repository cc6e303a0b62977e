// A logger that keeps every line it is given, for tests that check what the
// engine logs.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "hw/hostmem.h"
#include "utils/log.h"

class TestLogger : public Utils::Logger {
public:
  int write(int channel, const char* line, va_list args) override {
    // The capture's own memory is the test's: a test that makes the engine
    // heap refuse its requests still sees the lines.
    const hostmem::Scope host;
    char text[2048];
    va_list copy;
    va_copy(copy, args);
    vsnprintf(text, sizeof text, line, copy);
    va_end(copy);
    channels.push_back(channel);
    formats.push_back(line);
    lines.push_back(text);
    return 1;
  }
  bool saw(const std::string& text) const { return countOf(text) != 0; }
  size_t countOf(const std::string& text) const {
    size_t n = 0;
    for (const std::string& l : lines)
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }
  std::vector<int> channels;
  std::vector<std::string> formats;
  std::vector<std::string> lines;
};

// Puts a new capture on one channel of the global log; the channel holds it.
inline TestLogger* captureChannel(int channel) {
  TestLogger* logger = new TestLogger();
  Utils::Log::global()->setChannelLogger(channel, logger);
  return logger;
}
