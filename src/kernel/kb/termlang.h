// The term language: scanner, operator-precedence parser and the actions
// that fill a term's class description and code. One compile at a time.
#pragma once

#include "utils/types.h"
#include "utils/vector.h"

class ZytKBTerm;

namespace TermLang {

enum CompileResult { COMPILE_OK = 0, COMPILE_SYNTAX_ERROR = 1, COMPILE_STACK_OVERFLOW = 2, COMPILE_OUT_OF_MEMORY = 3 };

// Most symbols the parser stack may hold.
const u32 kMaxStack = 10000;

// Compiles the text into the term (the term's code is set on success).
int compile(ZytKBTerm* term, const char* text);

// The class the actions fill; with none they add nothing and yield 0.
void setCurrentClass(ZytKBTerm* term);
ZytKBTerm* currentClass();

// Pool indices of new constants (a text reuses an equal entry).
u16 integerConstant(s32 value);
u16 floatConstant(float value);
u16 textConstant(const char* text);
// Numbers (1-based) of the field or method of that name, added when missing.
u16 fieldNumber(const char* name);
u16 methodNumber(const char* name);

// Token classes of the scanner.
enum Token {
  TOK_END = 0,
  TOK_ERROR,
  TOK_CHAR,  // '(', ')', ',' or '-'
  TOK_IMPLIES,
  TOK_EQUALS,
  TOK_OR,
  TOK_AND,
  TOK_PLUS,
  TOK_MUL,
  TOK_POWER,
  TOK_NOT,
  TOK_INTEGER,
  TOK_FLOAT,
  TOK_STRING,
  TOK_IDENTIFIER,
};

struct TokenValue {
  Token token;
  char character;  // TOK_CHAR
  const char* text;  // heap copy for operators, names and strings
  s32 integer;
  double number;
};

// Reads tokens from a text; the token texts are owned by the caller.
class Scanner {
public:
  explicit Scanner(const char* text) : m_text(text), m_index(0) {}
  TokenValue next();

private:
  int get();
  void unget() { --m_index; }
  const char* m_text;
  u32 m_index;
};

}  // namespace TermLang
