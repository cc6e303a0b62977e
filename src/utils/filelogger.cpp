#include "utils/filelogger.h"

#include "sys/ps2/sysfile.h"
#include "utils/format.h"

namespace Utils {

namespace {

constexpr int kLineSize = 479;
// One buffer for every file logger: engine threads are cooperative and no
// step of a write yields.
char s_line[kLineSize + 1];

}  // namespace

// Appending opens with the mode the disc server serves as read, write at
// the end and create when missing; mode 4 has no meaning there.
FileLogger::FileLogger(const char* fileName, bool append)
    : m_file(sysFileOpen(fileName, append ? SYS_FILE_READ : SYS_FILE_CREATE, 1)) {}

FileLogger::~FileLogger() {
  if (m_file != -1) sysFileClose(m_file);
  m_file = -1;
}

int FileLogger::write(int channel, const char* line, va_list args) {
  if (m_file == -1) return 0;
  int n = vformatString(s_line, kLineSize, line, args);
  s_line[n++] = '\n';
  s_line[n] = 0;
  const int written = sysFileWrite(m_file, s_line, n);
  if (channel == LOG_ERROR) sysFileFlush(m_file);
  return written;
}

}  // namespace Utils
