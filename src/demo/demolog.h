// The demo's log category "sample", its call-site helpers, and the logger
// that shows a line in two places.
#pragma once

#include "utils/log.h"

// Index of the category "sample" in the global log, registered before main.
extern int sampleLogCategory;

// By name when the category could not be registered before main (no
// memory): the line still goes out.
#define DEMO_LOG(channel, level, ...)                                                                   \
  (sampleLogCategory >= 0                                                                             \
       ? Utils::Log::write(nullptr, (channel), sampleLogCategory, (level), "zydemo", __LINE__, __VA_ARGS__) \
       : Utils::Log::writeNamed(nullptr, (channel), "sample", (level), "zydemo", __LINE__, __VA_ARGS__))
#define DEMO_ERROR(...) DEMO_LOG(Utils::LOG_ERROR, -3, __VA_ARGS__)
#define DEMO_WARNING(...) DEMO_LOG(Utils::LOG_WARNING, -2, __VA_ARGS__)

// Hands every line to both loggers, first to second; holds a reference on
// each.
class TeeLogger : public Utils::Logger {
public:
  TeeLogger() : m_first(nullptr), m_second(nullptr) {}
  ~TeeLogger() override;
  // The program's tee lives in static storage: its last release runs the
  // destructor (which lets go of both loggers) and frees nothing.
  static void operator delete(void*) {}
  void setLoggers(Utils::Logger* first, Utils::Logger* second);
  int write(int channel, const char* line, va_list args) override;

private:
  Utils::Logger* m_first;
  Utils::Logger* m_second;
};

// From here on every line of the global log goes to the on-screen logger,
// and errors and warnings also to standard error, so that a fault seen on
// the screen also reaches the terminal.
void showLogOnScreen(Utils::Logger* screen);
