/*
 * Keeps each string's text in one heap buffer that the string alone owns and frees. Calls that
 * copy new text in build the new buffer before they free the old one, so the argument may point
 * into the old text and a failed allocation changes nothing.
 */
#include "api/apistring.h"

#include <cstring>
#include <new>

#include "utils/result.h"

namespace Zy {

// The extra byte holds the terminator: a length of 3 takes 4 bytes. The caller owns the result.
char* String::copyOf(const char* text, u32 length) {
  char* buffer = new (std::nothrow) char[length + 1];
  if (!buffer) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return nullptr;
  }
  std::memcpy(buffer, text, length);
  buffer[length] = '\0';
  return buffer;
}

String::String(const char* text) : m_text(text ? copyOf(text, (u32)std::strlen(text)) : nullptr) {}

String::String(const String& other) : String(other.m_text) {}

String::~String() { delete[] m_text; }

String& String::operator=(String&& other) noexcept {
  // Without this test a self-move would free the text it is meant to keep.
  if (this != &other) {
    delete[] m_text;
    m_text = other.m_text;
    other.m_text = nullptr;
  }
  return *this;
}

String& String::assign(const char* text) {
  if (text == m_text) return *this;
  // The copy is made first: the text may lie inside the old buffer.
  char* copy = text ? copyOf(text, (u32)std::strlen(text)) : nullptr;
  // Without memory the old text stays.
  if (text && !copy) return *this;
  delete[] m_text;
  m_text = copy;
  return *this;
}

String& String::append(const char* text) {
  if (!text) return *this;
  // A null string has nothing to join, so this is a plain copy; appending "" makes it the empty
  // text.
  if (!m_text) return assign(text);
  const u32 oldLength = (u32)std::strlen(m_text);
  const u32 addLength = (u32)std::strlen(text);
  char* joined = new (std::nothrow) char[oldLength + addLength + 1];
  if (!joined) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return *this;
  }
  std::memcpy(joined, m_text, oldLength);
  // The appended text may lie inside the old buffer, which is still there.
  std::memcpy(joined + oldLength, text, addLength);
  joined[oldLength + addLength] = '\0';
  delete[] m_text;
  m_text = joined;
  return *this;
}

String& String::truncate(u32 index) {
  // Cuts in place without shrinking the buffer: "hello" cut at 2 is "he", and 5 or more changes
  // nothing.
  if (m_text && index < length()) m_text[index] = '\0';
  return *this;
}

u32 String::length() const { return m_text ? (u32)std::strlen(m_text) : 0; }

bool String::operator==(const char* text) const {
  // Equal pointers include two nulls; past the next line strcmp never gets a null.
  if (text == m_text) return true;
  if (!text || !m_text) return false;
  return std::strcmp(m_text, text) == 0;
}

}  // namespace Zy
