// A logger that appends its lines to a file through the file layer.
#pragma once

#include <cstdarg>

#include "utils/log.h"

namespace Utils {

class FileLogger : public Logger {
public:
  // append: keep what the file holds and add to its end; otherwise the file
  // is replaced.
  FileLogger(const char* fileName, bool append);
  ~FileLogger() override;

  bool isOpen() const { return m_file != -1; }
  // Formats at most 478 characters, adds a newline and writes them; the
  // error channel is flushed.
  int write(int channel, const char* line, va_list args) override;

private:
  intptr_t m_file;
};

}  // namespace Utils
