// Texts of the host's settings and scripts as messages quote them: a byte
// that would not show (a NUL, a control such as a newline, one above 0x7E)
// as \xHH, so that the text is seen whole, on one line.
#pragma once

#include <cstddef>
#include <cstdio>

namespace hosttext {

// What shows byte b, NUL-terminated.
inline void showByte(unsigned char b, char (&out)[5]) {
  if (b >= 0x20 && b < 0x7F) {
    out[0] = char(b);
    out[1] = 0;
    return;
  }
  std::snprintf(out, sizeof out, "\\x%02X", unsigned(b));
}

// The NUL-terminated text as shown, into room bytes; a text too long for
// them is cut short and ends in "...".
inline void show(const char* text, char* out, size_t room) {
  size_t used = 0;
  for (; *text; ++text) {
    char b[5];
    showByte(static_cast<unsigned char>(*text), b);
    size_t n = 0;
    while (b[n]) ++n;
    if (used + n + 4 > room) {
      for (const char c : {'.', '.', '.'}) out[used++] = c;
      break;
    }
    for (size_t i = 0; i < n; ++i) out[used++] = b[i];
  }
  out[used] = 0;
}

}  // namespace hosttext
