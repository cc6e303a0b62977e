// Longest match at each call: comments and ignored characters are skipped,
// then a name (a keyword in any letter case wins over the identifier), a
// number, a string or an operator in its longest form. A character that
// starts no token is ignored.
#include "game/script/rulelex.h"

#include <cstdio>

#include "game/script/scriptparse.h"
#include "game/script/scripttree.h"
#include "game/script/textscan.h"
#include "game/script/yyhooks.h"
#include "net/stream.h"
#include "utils/zstring.h"
// The generated token numbers come last: they are plain macros.
#include "game/script/rulegram.h"

namespace {

const Zy::TextScanner::Memory kEngineMemory = {yyalloc, yyrealloc, yyfree};

struct Scanner {
  Zy::TextScanner input{kEngineMemory};
  bool failed = false;
  bool inString = false;
};

Scanner s;

// The first failure ends the scan; only it is reported.
void fail(const char* text) {
  if (s.failed) return;
  s.failed = true;
  reportRuleError(Zy::PARSE_ERROR_SCANNER, text, s.input.line());
}

// The character `ahead` places after the next one, or -1 past the input.
// A buffer that cannot be had, or a read that failed, is reported once.
int peek(u32 ahead) {
  const int c = s.input.peek(ahead);
  if (c < 0 && !s.failed) {
    if (s.input.outOfMemory())
      fail(s.input.outOfMemoryMessage());
    else if (s.input.readFailed())
      fail("the script text could not be read");
  }
  return c;
}

int next() {
  const int c = peek(0);
  if (c >= 0) s.input.skip(1);
  return c;
}

bool isNameStart(int c) { return Zy::TextScanner::isLetter(c) || c == '_'; }
bool isNameChar(int c) { return isNameStart(c) || Zy::TextScanner::isDigit(c); }

const Zy::ScanKeyword kKeywords[] = {
    {"then", RT_THEN},         {"fork", RT_FORK},         {"and", RT_AND},
    {"or", RT_OR},             {"in", RT_IN},             {"not", RT_NOT},
    {"true", RT_TRUE},         {"false", RT_FALSE},       {"do", RT_DO},
    {"as", RT_AS},             {"function", RT_FUNCTION}, {"if", RT_IF},
    {"else", RT_ELSE},         {"event", RT_EVENT},       {"declare", RT_DECLARE},
    {"while", RT_WHILE},       {"return", RT_RETURN},     {"exit", RT_EXIT},
    {"for", RT_FOR},           {"terminated", RT_TERMINATED}, {"rule", RT_RULE},
    {"import", RT_IMPORT},     {"on", RT_ON},
};

int nameOrKeyword() {
  u32 n = 1;
  while (isNameChar(peek(n))) ++n;
  const char* text = s.input.text();
  const int keyword = Zy::keywordToken(kKeywords, sizeof kKeywords / sizeof kKeywords[0], text, n);
  if (keyword) {
    s.input.skip(n);
    return keyword;
  }
  Utils::String* name = ruleKeepName(text, n);
  s.input.skip(n);
  if (!name) {
    fail("out of dynamic memory");
    return 0;
  }
  rulelval.str = name;
  return RT_IDENTIFIER;
}

// Digits, and a point followed by digits: a float; digits alone: an
// integer, which saturates beyond the 32-bit range.
int number() {
  u32 n = 0;
  while (Zy::TextScanner::isDigit(peek(n))) ++n;
  if (peek(n) == '.' && Zy::TextScanner::isDigit(peek(n + 1))) {
    n += 2;
    while (Zy::TextScanner::isDigit(peek(n))) ++n;
    rulelval.number = s.input.takeNumber(n);
    return RT_FLOAT;
  }
  const char* digits = s.input.text();
  s64 value = 0;
  for (u32 i = 0; i < n; ++i) {
    value = value * 10 + (digits[i] - '0');
    if (value > 0x7FFFFFFF) value = 0x80000000LL;  // stays beyond the range
  }
  s.input.skip(n);
  rulelval.integer = value > 0x7FFFFFFF ? 0x7FFFFFFF : (s32)value;
  return RT_INTEGER;
}

void openComment(s32 startLine) {
  char message[100];
  std::snprintf(message, sizeof(message), "/* .. */ comment started at line %d", (int)startLine);
  reportRuleError(Zy::PARSE_ERROR_SCANNER, message, s.input.line());
}

// From the "/*" to the next "*/", counting its lines. False when the input
// ends inside it.
bool blockComment() {
  const s32 startLine = s.input.line();
  s.input.skip(2);
  for (;;) {
    const int c = next();
    if (c < 0) {
      if (!s.failed) openComment(startLine);
      return false;
    }
    if (c == '\n') s.input.newLine();
    if (c == '*' && peek(0) == '/') {
      s.input.skip(1);
      return true;
    }
  }
}

// A line feed in a string is not counted: the string goes on.
const Zy::QuotedText kQuoted = {next, peek, [] { ruleError("invalid string"); }, true};

// After the opening quote: the text up to the closing one.
int quoted() {
  Utils::String* text = new (std::nothrow) Utils::String();
  if (!ruleKeepString(text)) {
    fail("out of dynamic memory");
    return 0;
  }
  s.inString = true;
  bool outOfMemory = false;
  if (!Zy::scanQuoted(kQuoted, text, &outOfMemory)) {
    if (outOfMemory) fail("out of dynamic memory");
    return 0;  // an open string ends the input
  }
  s.inString = false;
  rulelval.str = text;
  return RT_STRING;
}

// The token of one or two characters at c (already taken), 0 for none.
int operatorToken(int c) {
  const int d = peek(0);
  int two = 0;
  int one = 0;
  switch (c) {
    case '>': two = d == '>' ? RT_RECEIVER : d == '=' ? RT_GE : 0; one = RT_GT; break;
    case '<': two = d == '=' ? RT_LE : 0; one = RT_LT; break;
    case '!': two = d == '=' ? RT_NE : 0; break;
    case ':': two = d == '=' ? RT_ASSIGN : 0; one = RT_COLON; break;
    case '-': two = d == '>' ? RT_ARROW : d == '=' ? RT_MINUS_ASSIGN : 0; one = RT_MINUS; break;
    case '+': two = d == '=' ? RT_PLUS_ASSIGN : 0; one = RT_PLUS; break;
    case '*': two = d == '=' ? RT_STAR_ASSIGN : 0; one = RT_STAR; break;
    case '/': two = d == '=' ? RT_SLASH_ASSIGN : 0; one = RT_SLASH; break;
    case '^': two = d == '=' ? RT_CARET_ASSIGN : 0; one = RT_CARET; break;
    case '%': two = d == '=' ? RT_PERCENT_ASSIGN : 0; one = RT_PERCENT; break;
    case '.': two = d == '.' ? RT_DOTDOT : 0; one = RT_DOT; break;
    case '=': one = RT_EQ; break;
    case '(': one = RT_LPAREN; break;
    case ')': one = RT_RPAREN; break;
    case '{': one = RT_LBRACE; break;
    case '}': one = RT_RBRACE; break;
    case '[': one = RT_LBRACKET; break;
    case ']': one = RT_RBRACKET; break;
    case ',': one = RT_COMMA; break;
    case '?': one = RT_QUESTION; break;
    case '#': one = RT_HASH; break;
    case '@': one = RT_AT; break;
    default: break;
  }
  if (two) {
    s.input.skip(1);
    return two;
  }
  return one;
}

}  // namespace

int ruleLex() {
  if (s.failed) return 0;
  for (;;) {
    const int c = peek(0);
    if (c < 0) return 0;
    if (c == '\n') {
      s.input.skip(1);
      s.input.newLine();
      continue;
    }
    if (c == '/' && peek(1) == '*') {
      if (!blockComment()) return 0;
      continue;
    }
    if (c == '/' && peek(1) == '/') {
      // To the line feed, which is scanned on its own.
      while (peek(0) >= 0 && peek(0) != '\n') s.input.skip(1);
      continue;
    }
    if (isNameStart(c)) return nameOrKeyword();
    if (Zy::TextScanner::isDigit(c) || (c == '.' && Zy::TextScanner::isDigit(peek(1)))) return number();
    s.input.skip(1);
    if (c == '"') return quoted();
    if (const int token = operatorToken(c)) return token;
  }
}

void ruleLexRestart(Net::ReadStream* stream) {
  s.input.restart(stream);
  s.failed = false;
}

void ruleLexBegin() { s.inString = false; }

void ruleLexEnd() { s.input.releaseBuffer(); }

s32 ruleLexLine() { return s.input.line(); }

bool ruleLexFailed() { return s.failed; }
