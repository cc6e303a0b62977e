// Longest match, earlier rule first: comments, keywords (any letter case),
// punctuation, strings, identifiers, numbers, newlines; any other character
// is skipped. Keywords are whole identifiers, so 'machine-x' and 'machines'
// are names while 'user-action' is the keyword.
#include "gamedev/machlex.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gamedev/machnode.h"
#include "gamedev/machparse.h"
#include "gamedev/yyhooks.h"
#include "net/stream.h"
#include "utils/zstring.h"
// The generated token numbers come last: they are plain macros.
#include "gamedev/machgram.h"


namespace {

const u32 kBufferSize = 16384;
const u32 kEndMarks = 2;
const u32 kReadSize = 8192;

struct Scanner {
  Net::ReadStream* stream;
  char* buffer;
  u32 capacity;  // characters, without the end marks
  u32 pos;       // the next character
  u32 end;       // one past the last character read
  bool atEnd;    // the stream has nothing more
  bool failed;
  bool inString;
  s32 line;
};

Scanner s = {nullptr, nullptr, 0, 0, 0, false, false, false, 1};

void fail(const char* text) {
  s.failed = true;
  reportParseError(0, text, s.line);
}

// Makes room behind the data: drops what was scanned, or doubles the
// buffer when one token fills it.
bool makeRoom() {
  if (!s.buffer) {
    s.buffer = static_cast<char*>(yyalloc(kBufferSize + kEndMarks));
    if (!s.buffer) {
      fail("out of dynamic memory in yy_create_buffer()");
      return false;
    }
    s.capacity = kBufferSize;
    s.pos = s.end = 0;
  }
  if (s.end < s.capacity) return true;
  if (s.pos > 0) {
    std::memmove(s.buffer, s.buffer + s.pos, s.end - s.pos);
    s.end -= s.pos;
    s.pos = 0;
    return true;
  }
  const u32 grown = s.capacity * 2;
  char* bigger = grown > s.capacity ? static_cast<char*>(yyrealloc(s.buffer, (size_t)grown + kEndMarks)) : nullptr;
  if (!bigger) {
    fail("fatal error - scanner input buffer overflow");
    return false;
  }
  s.buffer = bigger;
  s.capacity = grown;
  return true;
}

// One read of at most kReadSize bytes. A read that fails ends the input
// after the bytes it reports: streams over stored clips answer failure at
// their end.
bool readMore() {
  if (s.atEnd || s.failed || !s.stream || !makeRoom()) return false;
  u32 room = s.capacity - s.end;
  if (room > kReadSize) room = kReadSize;
  u32 count = 0;
  const int ok = s.stream->read(s.buffer + s.end, room, &count);
  if (count > room) count = room;
  s.end += count;
  if (!ok || count == 0) s.atEnd = true;
  return count > 0;
}

// The character `ahead` places after the next one, or -1 past the input.
int peek(u32 ahead) {
  while (s.pos + ahead >= s.end) {
    if (!readMore()) return -1;
  }
  return (u8)s.buffer[s.pos + ahead];
}

int next() {
  const int c = peek(0);
  if (c >= 0) ++s.pos;
  return c;
}

bool isLetter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(int c) { return c >= '0' && c <= '9'; }
bool isNameChar(int c) { return isLetter(c) || isDigit(c) || c == '_' || c == '-'; }

struct Keyword {
  const char* text;
  int token;
};

const Keyword kKeywords[] = {
    {"state", STATE},     {"sequence", SEQUENCE},     {"transitions", TRANSITIONS}, {"modes", MODES},
    {"event", EVENT},     {"machine", MACHINE},       {"binding", BINDING},         {"target", BINDING},
    {"branch", BRANCH},   {"merge", MERGE},           {"user-action", USER_ACTION}, {"speed", SPEED},
    {"start", START},     {"extends", EXTENDS},       {"failures", FAILURES},       {"transition", TRANSITION},
    {"fail", FAIL},       {"none", NONE},
};

// The keyword token of text[0, n), letter case ignored; 0 for a name.
int keywordOf(const char* text, u32 n) {
  for (const Keyword& k : kKeywords) {
    if (std::strlen(k.text) != n) continue;
    u32 i = 0;
    while (i < n && (text[i] | 0x20) == k.text[i]) ++i;
    if (i == n) return k.token;
  }
  return 0;
}

int nameOrKeyword() {
  u32 n = 1;
  while (isNameChar(peek(n))) ++n;
  const char* text = s.buffer + s.pos;
  const int keyword = keywordOf(text, n);
  if (keyword) {
    s.pos += n;
    return keyword;
  }
  Utils::String* name = new Utils::String(text, n);
  s.pos += n;
  if (!machineKeepString(name)) {
    fail("out of dynamic memory");
    return 0;
  }
  machinelval.str = name;
  return NAME;
}

// The length of the number at the next character: [+-]?[0-9]*\.?[0-9]+,
// longest match; 0 when none starts there.
u32 numberLength() {
  u32 n = 0;
  if (peek(0) == '+' || peek(0) == '-') n = 1;
  const u32 digitsFrom = n;
  while (isDigit(peek(n))) ++n;
  if (peek(n) == '.' && isDigit(peek(n + 1))) {
    n += 2;
    while (isDigit(peek(n))) ++n;
    return n;
  }
  return n > digitsFrom ? n : 0;
}

int number(u32 n) {
  // The end marks leave room for a terminator behind the text.
  char* text = s.buffer + s.pos;
  const char saved = text[n];
  text[n] = 0;
  const double value = std::strtod(text, nullptr);
  machinelval.num = value > FLT_MAX ? HUGE_VALF : value < -FLT_MAX ? -HUGE_VALF : (float)value;
  text[n] = saved;
  s.pos += n;
  return NUMBER;
}

void blockComment() {
  const s32 startLine = s.line;
  s.pos += 2;
  for (;;) {
    int c = next();
    if (c < 0) {
      char message[100];
      std::snprintf(message, sizeof(message), "/* .. */ comment started at line %d", (int)startLine);
      reportParseError(14, message, s.line);
      return;
    }
    if (c == '\n') ++s.line;
    if (c != '*') continue;
    while (peek(0) == '*') ++s.pos;
    if (peek(0) == '/') {
      ++s.pos;
      return;
    }
  }
}

void lineComment() {
  while (peek(0) >= 0 && peek(0) != '\n') ++s.pos;
}

// After the opening quote: the text up to the closing one.
int quoted() {
  Utils::String* text = new Utils::String();
  if (!machineKeepString(text)) {
    fail("out of dynamic memory");
    return 0;
  }
  s.inString = true;
  for (;;) {
    const int c = next();
    if (c < 0) return 0;  // an open string ends the tokens
    if (c == '"') break;
    if (c == '\n') {
      machineError("invalid string");
      continue;
    }
    if (c == '\\') {
      const int e = peek(0);
      if (e == 'n' || e == 't' || e == '"') {
        ++s.pos;
        text->appendChar(e == 'n' ? '\n' : e == 't' ? '\t' : '"');
        continue;
      }
    }
    // A zero byte cannot be part of a text.
    if (c != 0) text->appendChar((char)c);
  }
  s.inString = false;
  machinelval.str = text;
  return STRING;
}

int punctuation(int c) {
  switch (c) {
    case '{': return LBRACE;
    case '}': return RBRACE;
    case '(': return LPAREN;
    case ')': return RPAREN;
    case '[': return LBRACKET;
    case ']': return RBRACKET;
    case '+': return PLUS;
    case '-': return MINUS;
    case '$': return DOLLAR;
    case ':': return COLON;
    case '=': return EQUALS;
    case '*': return STAR;
    case ',': return COMMA;
    default: return 0;
  }
}

}  // namespace

int machineLex() {
  for (;;) {
    if (s.failed) return 0;
    const int c = peek(0);
    if (c < 0) return 0;
    if (c == '/' && peek(1) == '*') {
      blockComment();
      continue;
    }
    if (c == '/' && peek(1) == '/') {
      lineComment();
      continue;
    }
    if (isLetter(c)) return nameOrKeyword();
    // A sign directly before digits belongs to the number.
    if (const u32 n = numberLength()) return number(n);
    if (const int token = punctuation(c)) {
      ++s.pos;
      return token;
    }
    ++s.pos;
    if (c == '"') return quoted();
    if (c == '\n') ++s.line;
  }
}

void machineLexRestart(Net::ReadStream* stream) {
  s.stream = stream;
  s.pos = s.end = 0;
  s.atEnd = false;
  s.failed = false;
  s.line = 1;
}

void machineLexBegin() { s.inString = false; }

void machineLexEnd() {
  yyfree(s.buffer);
  s.buffer = nullptr;
  s.capacity = 0;
  s.pos = s.end = 0;
  s.stream = nullptr;
}

s32 machineLexLine() { return s.line; }

bool machineLexFailed() { return s.failed; }
