// The API's text value: one owned, zero-terminated copy of the characters,
// which the caller may keep or change without touching engine data. A null
// string (no buffer) is distinct from the empty text.
#pragma once

#include "utils/types.h"

namespace Zy {

// No call raises a code: without memory a new copy is the null string and
// append leaves the text as it was.
class String {
public:
  String() : m_text(nullptr) {}
  String(const char* text);
  String(const String& other);
  String(String&& other) noexcept : m_text(other.m_text) { other.m_text = nullptr; }
  ~String();

  String& operator=(const String& other) { return assign(other.m_text); }
  String& operator=(String&& other) noexcept;
  // Text inside this string's own buffer is copied before the buffer goes.
  String& assign(const char* text);
  String& append(const char* text);
  // Cuts the text at the index when the index lies inside it.
  String& truncate(u32 index);

  u32 length() const;
  bool isNull() const { return m_text == nullptr; }
  // The characters; null for a null string.
  const char* text() const { return m_text; }
  bool operator==(const char* text) const;
  bool operator!=(const char* text) const { return !(*this == text); }

private:
  static char* copyOf(const char* text, u32 length);

  char* m_text;
};

}  // namespace Zy
