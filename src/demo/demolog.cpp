#include "demo/demolog.h"

#include <cstring>
#include <new>

int sampleLogCategory = Utils::Log::global()->categoryIndex("sample");

namespace {

// The program's tee lives outside the engine heap, whose figures the
// statistics layer shows; made again when the log has let go of it.
alignas(TeeLogger) unsigned char g_teeStorage[sizeof(TeeLogger)];
TeeLogger* g_tee = nullptr;

}  // namespace

TeeLogger::~TeeLogger() {
  setLoggers(nullptr, nullptr);
  if (this == g_tee) g_tee = nullptr;
}

void TeeLogger::setLoggers(Utils::Logger* first, Utils::Logger* second) {
  // Take the new references first: the same logger may be set again.
  Utils::retainObject(first);
  Utils::retainObject(second);
  Utils::releaseObject(m_first);
  Utils::releaseObject(m_second);
  m_first = first;
  m_second = second;
}

int TeeLogger::write(int channel, const char* line, va_list args) {
  // The line lives in the log's per-thread buffer, which a line logged
  // from inside the first logger (its allocation failing) would overwrite
  // under the second: each gets this copy.
  char format[Utils::Log::LINE_LIMIT + 1];
  std::strncpy(format, line, sizeof format - 1);
  format[sizeof format - 1] = '\0';
  int written = 0;
  for (Utils::Logger* logger : {m_first, m_second}) {
    if (!logger) continue;
    // Each logger consumes its own copy of the arguments.
    va_list copy;
    va_copy(copy, args);
    written = logger->write(channel, format, copy);
    va_end(copy);
  }
  return written;
}

void showLogOnScreen(Utils::Logger* screen) {
  if (!screen) return;
  if (!g_tee) g_tee = ::new (g_teeStorage) TeeLogger();
  g_tee->setLoggers(screen, Utils::StdLogger::shared());
  Utils::Log* log = Utils::Log::global();
  log->setChannelLogger(Utils::LOG_INFO, screen);
  log->setChannelLogger(Utils::LOG_DEBUG, screen);
  log->setChannelLogger(Utils::LOG_ERROR, g_tee);
  log->setChannelLogger(Utils::LOG_WARNING, g_tee);
}
