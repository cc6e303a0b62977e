// Longest match, earlier rule first: comments, keywords (any letter case),
// punctuation, strings, identifiers, numbers, newlines; any other character
// is skipped. Keywords are whole identifiers, so 'machine-x' and 'machines'
// are names while 'user-action' is the keyword.
#include "game/machine/machlex.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "game/machine/machnode.h"
#include "game/machine/machparse.h"
#include "game/script/textscan.h"
#include "game/script/yyhooks.h"
#include "net/stream.h"
#include "utils/zstring.h"
// The generated token numbers come last: they are plain macros.
#include "game/machine/machgram.h"


namespace {

const Zy::TextScanner::Memory kEngineMemory = {yyalloc, yyrealloc, yyfree};

struct Scanner {
  Zy::TextScanner input{kEngineMemory};
  bool failed = false;
  bool inString = false;
};

Scanner s;

void fail(const char* text) {
  s.failed = true;
  reportParseError(0, text, s.input.line());
}

// The character `ahead` places after the next one, or -1 past the input; a
// buffer that cannot be had is reported once.
int peek(u32 ahead) {
  const int c = s.input.peek(ahead);
  if (c < 0 && s.input.outOfMemory() && !s.failed) fail(s.input.outOfMemoryMessage());
  return c;
}

int next() {
  const int c = peek(0);
  if (c >= 0) s.input.skip(1);
  return c;
}

const Zy::ScanKeyword kKeywords[] = {
    {"state", STATE},     {"sequence", SEQUENCE},     {"transitions", TRANSITIONS}, {"modes", MODES},
    {"event", EVENT},     {"machine", MACHINE},       {"binding", BINDING},         {"target", BINDING},
    {"branch", BRANCH},   {"merge", MERGE},           {"user-action", USER_ACTION}, {"speed", SPEED},
    {"start", START},     {"extends", EXTENDS},       {"failures", FAILURES},       {"transition", TRANSITION},
    {"fail", FAIL},       {"none", NONE},
};

int nameOrKeyword(u32 n) {
  const char* text = s.input.text();
  const int keyword = Zy::keywordToken(kKeywords, sizeof kKeywords / sizeof kKeywords[0], text, n);
  if (keyword) {
    s.input.skip(n);
    return keyword;
  }
  Utils::String* name = new (std::nothrow) Utils::String(text, n);
  s.input.skip(n);
  // A name whose characters could not be copied is no name.
  if (name && name->length() != n) {
    delete name;
    name = nullptr;
  }
  if (!machineKeepString(name)) {
    fail("out of dynamic memory");
    return 0;
  }
  machinelval.str = name;
  return NAME;
}

void openComment(s32 startLine) {
  char message[100];
  std::snprintf(message, sizeof(message), "/* .. */ comment started at line %d", (int)startLine);
  reportParseError(14, message, s.input.line());
}

const Zy::QuotedText kQuoted = {next, peek, [] { machineError("invalid string"); }, false};

// After the opening quote: the text up to the closing one.
int quoted() {
  Utils::String* text = new (std::nothrow) Utils::String();
  if (!machineKeepString(text)) {
    fail("out of dynamic memory");
    return 0;
  }
  s.inString = true;
  bool outOfMemory = false;
  if (!Zy::scanQuoted(kQuoted, text, &outOfMemory)) {
    if (outOfMemory) fail("out of dynamic memory");
    return 0;  // an open string ends the tokens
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
  if (s.failed) return 0;
  const Zy::TextScanner::Lexeme next = s.input.nextLexeme(punctuation, openComment);
  switch (next.kind) {
    case Zy::TextScanner::LEXEME_NAME: return nameOrKeyword(next.length);
    case Zy::TextScanner::LEXEME_NUMBER: machinelval.num = s.input.takeNumber(next.length); return NUMBER;
    case Zy::TextScanner::LEXEME_PUNCTUATION: return next.token;
    case Zy::TextScanner::LEXEME_STRING: return quoted();
    default:
      // A buffer that cannot be had is reported once.
      if (s.input.outOfMemory()) fail(s.input.outOfMemoryMessage());
      return 0;
  }
}

void machineLexRestart(Net::ReadStream* stream) {
  s.input.restart(stream);
  s.failed = false;
}

void machineLexBegin() { s.inString = false; }

void machineLexEnd() { s.input.releaseBuffer(); }

s32 machineLexLine() { return s.input.line(); }

bool machineLexFailed() { return s.failed; }
