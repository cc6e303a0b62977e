/*
 * Turns a read stream into lexemes through a sliding buffer: looking ahead triggers a refill,
 * which compacts or enlarges the buffer when it is full and then reads one chunk. Names and
 * numbers are only measured when found, so the caller still has to take their characters before
 * asking for the next lexeme. A refill may move the buffer, so a pointer into the text holds only
 * until the next look ahead. Keyword lookup and string literals stand apart from the scanner and
 * work on text or callbacks handed to them.
 */
#include "game/script/textscan.h"

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "net/stream.h"
#include "utils/result.h"
#include "utils/zstring.h"

namespace Zy {

namespace {

// The end marks leave room for a terminator behind the last character.
const u32 kEndMarks = 2;

// Hears whether anything raises an error while a read runs.
class RaiseWatch : public Utils::ErrorListener {
public:
  RaiseWatch() { Utils::addErrorListener(this); }
  ~RaiseWatch() override { Utils::removeErrorListener(this); }
  void onError(ZyResult code) override {
    if (ZY_FAILED(code)) raised = true;
  }
  bool raised = false;
};

}  // namespace

TextScanner::TextScanner(const Memory& memory)
    : m_memory(memory),
      m_stream(nullptr),
      m_buffer(nullptr),
      m_capacity(0),
      m_pos(0),
      m_end(0),
      m_atEnd(false),
      m_readFailed(false),
      m_outOfMemory(nullptr),
      m_line(1) {}

// The buffer outlives the scanner's owner only at program end.
TextScanner::~TextScanner() {}

void TextScanner::restart(Net::ReadStream* stream) {
  m_stream = stream;
  m_pos = m_end = 0;
  m_atEnd = false;
  m_readFailed = false;
  m_outOfMemory = nullptr;
  m_line = 1;
}

void TextScanner::releaseBuffer() {
  if (m_buffer) m_memory.free(m_buffer);
  m_buffer = nullptr;
  m_capacity = 0;
  m_pos = m_end = 0;
  // Without a stream every refill fails, so the scanner reads as ended until restart.
  m_stream = nullptr;
}

// Makes room behind the data: drops what was scanned, or doubles the
// buffer when one token fills it.
bool TextScanner::makeRoom() {
  if (!m_buffer) {
    m_buffer = static_cast<char*>(m_memory.alloc(kBufferSize + kEndMarks));
    if (!m_buffer) {
      m_outOfMemory = "out of dynamic memory in yy_create_buffer()";
      return false;
    }
    // The capacity leaves out the end marks, so takeNumber can write its terminator even when a
    // number ends at the last character of a full buffer.
    m_capacity = kBufferSize;
    m_pos = m_end = 0;
  }
  if (m_end < m_capacity) return true;
  if (m_pos > 0) {
    std::memmove(m_buffer, m_buffer + m_pos, m_end - m_pos);
    m_end -= m_pos;
    m_pos = 0;
    return true;
  }
  const u32 grown = m_capacity * 2;
  // Doubling goes 16384, 32768 and so on; a doubled size that wraps around is not larger and
  // counts as no memory.
  char* bigger = grown > m_capacity ? static_cast<char*>(m_memory.grow(m_buffer, (size_t)grown + kEndMarks)) : nullptr;
  if (!bigger) {
    m_outOfMemory = "fatal error - scanner input buffer overflow";
    return false;
  }
  m_buffer = bigger;
  m_capacity = grown;
  return true;
}

// One read of at most kReadSize bytes. A read that answers failure ends
// the input after the bytes it reports.
bool TextScanner::readMore() {
  if (m_atEnd || m_outOfMemory || !m_stream || !makeRoom()) return false;
  u32 room = m_capacity - m_end;
  if (room > kReadSize) room = kReadSize;
  u32 count = 0;
  int ok;
  {
    RaiseWatch watch;
    ok = m_stream->read(m_buffer + m_end, room, &count);
    // Must be asked while the watch is still registered, as it hears only errors raised during
    // this read.
    if (!ok && watch.raised) m_readFailed = true;
  }
  if (count > room) count = room;
  m_end += count;
  if (!ok || count == 0) m_atEnd = true;
  return count > 0;
}

int TextScanner::peek(u32 ahead) {
  // One read may bring fewer bytes than asked for, so refills repeat until the place is covered or
  // the input ends.
  while (m_pos + ahead >= m_end) {
    if (!readMore()) return -1;
  }
  return (u8)m_buffer[m_pos + ahead];
}

int TextScanner::next() {
  const int c = peek(0);
  if (c >= 0) ++m_pos;
  return c;
}

u32 TextScanner::nameLength() {
  if (!isLetter(peek(0))) return 0;
  u32 n = 1;
  while (isNameChar(peek(n))) ++n;
  return n;
}

u32 TextScanner::numberLength() {
  u32 n = 0;
  if (peek(0) == '+' || peek(0) == '-') n = 1;
  const u32 digitsFrom = n;
  while (isDigit(peek(n))) ++n;
  // A point counts only with a digit behind it: "12." measures 2 and leaves the point, "-.5"
  // measures 3, a lone "+" 0.
  if (peek(n) == '.' && isDigit(peek(n + 1))) {
    n += 2;
    while (isDigit(peek(n))) ++n;
    return n;
  }
  return n > digitsFrom ? n : 0;
}

float TextScanner::takeNumber(u32 n) {
  char* digits = text();
  const char saved = digits[n];
  // strtod needs a terminator; without it, it could read on into an exponent such as the "e5" of
  // "1e5", which numberLength leaves out.
  digits[n] = 0;
  const double value = std::strtod(digits, nullptr);
  digits[n] = saved;
  m_pos += n;
  return value > FLT_MAX ? HUGE_VALF : value < -FLT_MAX ? -HUGE_VALF : (float)value;
}

// From the "/*" to the "*/" (a run of stars may close it), counting its
// lines. False when the input ends inside it.
bool TextScanner::skipBlockComment(s32* startLine) {
  *startLine = m_line;
  m_pos += 2;
  for (;;) {
    const int c = next();
    if (c < 0) return false;
    if (c == '\n') ++m_line;
    if (c != '*') continue;
    while (peek(0) == '*') ++m_pos;
    if (peek(0) == '/') {
      ++m_pos;
      return true;
    }
  }
}

TextScanner::Lexeme TextScanner::nextLexeme(int (*punctuation)(int c), void (*openComment)(s32 startLine)) {
  for (;;) {
    const int c = peek(0);
    if (c < 0) return {LEXEME_END, 0, 0};
    if (c == '/' && peek(1) == '*') {
      s32 startLine;
      if (skipBlockComment(&startLine)) continue;
      // Running out of memory also makes peek answer -1; that is not reported as an open comment.
      if (!m_outOfMemory) openComment(startLine);
      return {LEXEME_END, 0, 0};
    }
    if (c == '/' && peek(1) == '/') {
      // To the line feed, which is scanned on its own.
      while (peek(0) >= 0 && peek(0) != '\n') ++m_pos;
      continue;
    }
    if (isLetter(c)) return {LEXEME_NAME, nameLength(), 0};
    // Tried before punctuation, so "3-1" gives the numbers 3 and -1, with no minus between them.
    if (const u32 n = numberLength()) return {LEXEME_NUMBER, n, 0};
    ++m_pos;
    if (const int token = punctuation(c)) return {LEXEME_PUNCTUATION, 0, token};
    if (c == '"') return {LEXEME_STRING, 0, 0};
    if (c == '\n') ++m_line;
  }
}

int keywordToken(const ScanKeyword* table, u32 count, const char* text, u32 n) {
  for (u32 k = 0; k < count; ++k) {
    const char* word = table[k].text;
    u32 i = 0;
    while (i < n && word[i] && (text[i] | 0x20) == (word[i] | 0x20)) ++i;
    // Both must end together: "i" or "iff" does not match a keyword "if".
    if (i == n && !word[i]) return table[k].token;
  }
  return 0;
}

bool scanQuoted(const QuotedText& how, Utils::String* text, bool* outOfMemory) {
  for (;;) {
    const int c = how.next();
    if (c < 0) return false;
    if (c == '"') return true;
    if (c == '\n') {
      how.lineFeed();
      continue;
    }
    char kept = (char)c;
    if (c == '\\') {
      // Only peeked at: after an unknown escape such as \q the backslash is kept and the q is read
      // in the next round.
      const int e = how.peek(0);
      if (e == 'n' || e == 't' || e == '"' || (e == '\\' && how.escapedBackslash)) {
        how.next();
        kept = e == 'n' ? '\n' : e == 't' ? '\t' : (char)e;
      }
    }
    if (kept == 0) continue;
    const u32 before = text->length();
    text->appendChar(kept);
    // An append that failed shows only in the unchanged length.
    if (outOfMemory && text->length() == before) {
      *outOfMemory = true;
      return false;
    }
  }
}

}  // namespace Zy
