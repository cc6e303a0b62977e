// Numbers in the host's settings and scripts: decimal, or hexadecimal after
// "0x". The whole text counts: no sign, no blank, no octal for a leading 0,
// no value clamped at an overflow, nothing after a NUL byte ignored.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace hostnumber {

enum class Read { kNumber, kNotANumber, kTooLarge };

// The number the size bytes at text spell into *out, when it is one and no
// larger than max.
inline Read read(const char* text, size_t size, uint64_t max, uint64_t* out) {
  const char* last = text + size;
  const bool hex = size > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* first = text + (hex ? 2 : 0);
  uint64_t n = 0;
  const std::from_chars_result r = std::from_chars(first, last, n, hex ? 16 : 10);
  if (r.ptr != last || first == last) return Read::kNotANumber;
  if (r.ec == std::errc::result_out_of_range) return Read::kTooLarge;
  if (r.ec != std::errc()) return Read::kNotANumber;
  if (n > max) return Read::kTooLarge;
  *out = n;
  return Read::kNumber;
}

// The same for a NUL-terminated text.
inline Read read(const char* text, uint64_t max, uint64_t* out) { return read(text, std::strlen(text), max, out); }

}  // namespace hostnumber
