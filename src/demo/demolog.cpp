#include "demo/demolog.h"

int sampleLogCategory = Utils::Log::global()->categoryIndex("sample");

TeeLogger::TeeLogger(Utils::Logger* first, Utils::Logger* second)
    : m_first(Utils::retainObject(first)), m_second(Utils::retainObject(second)) {}

TeeLogger::~TeeLogger() {
  Utils::releaseObject(m_first);
  Utils::releaseObject(m_second);
}

int TeeLogger::write(int channel, const char* line, va_list args) {
  int written = 0;
  for (Utils::Logger* logger : {m_first, m_second}) {
    if (!logger) continue;
    // Each logger consumes its own copy of the arguments.
    va_list copy;
    va_copy(copy, args);
    written = logger->write(channel, line, copy);
    va_end(copy);
  }
  return written;
}

void showLogOnScreen(Utils::Logger* screen) {
  if (!screen) return;
  Utils::Log* log = Utils::Log::global();
  log->setChannelLogger(Utils::LOG_INFO, screen);
  log->setChannelLogger(Utils::LOG_DEBUG, screen);
  TeeLogger* both = new TeeLogger(screen, Utils::StdLogger::shared());
  if (!both) return;
  log->setChannelLogger(Utils::LOG_ERROR, both);
  log->setChannelLogger(Utils::LOG_WARNING, both);
}
