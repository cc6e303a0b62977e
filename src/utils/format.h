// printf-style formatting into a caller's buffer.
#pragma once

#include <cstdarg>

namespace Utils {

// Formats into buffer, keeping at most size - 1 characters and always
// terminating it (size >= 1). Answers the length of the text in buffer.
int formatString(char* buffer, int size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int vformatString(char* buffer, int size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

}  // namespace Utils
