/*
 * Formats printf-style text into a caller's buffer, the variadic form handing its arguments to the
 * va_list form.
 */
#include "utils/format.h"

#include <cstdio>

namespace Utils {

int formatString(char* buffer, int size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int n = vformatString(buffer, size, format, args);
  va_end(args);
  return n;
}

int vformatString(char* buffer, int size, const char* format, va_list args) {
  if (!buffer || size < 1) return 0;
  const int n = vsnprintf(buffer, (size_t)size, format, args);
  if (n < 0) {
    buffer[0] = '\0';
    return 0;
  }
  // vsnprintf answers the untruncated length: ten characters with size 8 leave 7.
  return n < size ? n : size - 1;
}

}  // namespace Utils
