// Helpers for out-of-memory tests that take nothing from the engine heap,
// so that they go on working while it refuses every request: a logger that
// keeps its lines in host memory, a listener that keeps the codes raised,
// and a file copy.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "hw/hostmem.h"
#include "utils/log.h"
#include "utils/result.h"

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

// Copies a file byte for byte; false when it cannot.
inline bool copyFileOnHost(const char* from, const char* to) {
  const int in = open(from, O_RDONLY);
  const int out = open(to, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  bool ok = in >= 0 && out >= 0;
  char buffer[4096];
  for (ssize_t n; ok && (n = read(in, buffer, sizeof buffer)) != 0;) ok = n > 0 && write(out, buffer, n) == n;
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  return ok;
}

// The codes raised while it lives, kept in host memory (made before the
// heap is made to fail: registering asks the heap).
class RaisedCodes : public Utils::ErrorListener {
public:
  RaisedCodes() { Utils::addErrorListener(this); }
  ~RaisedCodes() override { Utils::removeErrorListener(this); }
  RaisedCodes(const RaisedCodes&) = delete;
  RaisedCodes& operator=(const RaisedCodes&) = delete;
  void onError(ZyResult code) override { codes.push_back(code); }
  // The codes heard so far, forgotten here.
  hostmem::Vector<ZyResult> take() {
    hostmem::Vector<ZyResult> out;
    out.swap(codes);
    return out;
  }
  hostmem::Vector<ZyResult> codes;
};
