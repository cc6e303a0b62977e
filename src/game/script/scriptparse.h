// The rule parser: turns a rule script, or one stand-alone expression,
// into a syntax tree. Its state is static: one text is parsed at a time.
#pragma once

#include "com/com.h"
#include "utils/types.h"

namespace Net {
class ReadStream;
}
namespace Utils {
class String;
}

namespace Zy {

class Node;
class ScriptVariableEd;

// Hears what the compiler finds in a script: its top-level variables and
// its errors (code, message, line).
class ScriptReaderListenerEd : public Com::Unknown {
public:
  // {4BD08D46-D0CB-4A42-B157-B27B911AC6B6}
  static constexpr Com::Guid IID = {0x4BD08D46, 0xD0CB, 0x4A42, {0xB1, 0x57, 0xB2, 0x7B, 0x91, 0x1A, 0xC6, 0xB6}};

  virtual ZyResult variable(ScriptVariableEd* variable) = 0;
  virtual ZyResult error(s32 code, const char* message, s32 line) = 0;

protected:
  ~ScriptReaderListenerEd() {}
};

// What a parse reads.
enum ParseMode : s32 {
  PARSE_SCRIPT = 0,      // a whole script: the root is its statement list
  PARSE_EXPRESSION = 1,  // one expression: the root is the expression
};

// Error codes of the parser and the scanner.
enum ParseErrorCode : s32 {
  PARSE_ERROR_STATEMENT = 0,  // a syntax error in a statement
  PARSE_ERROR_RUN_LIMIT = 1,  // a bad run limit of a rule
  PARSE_ERROR_SCANNER = 8,    // an open comment, or input that could not be read
};

// The root of the tree for the stream's text (the caller deletes it), or
// null when the parse failed: the listener (may be null) has then heard
// one error at most. Any mode other than PARSE_EXPRESSION reads a script.
Node* parseRuleScript(s32 mode, Net::ReadStream* stream, ScriptReaderListenerEd* listener);

}  // namespace Zy

// The parse's internals, shared by the scanner and the parser.
// The parse itself: 0 when it accepted the text, 1 when it stopped.
int ruleParse();
// Keeps the text (at most 249 characters) as the last error text.
void ruleError(const char* text);
const char* ruleErrorText();
// Passes an error to the listener of the running parse, when there is one.
void reportRuleError(s32 code, const char* text, s32 line);
// Strings the scanner hands over live until the end of the parse; a null
// one fails, and one that cannot be listed is deleted: false.
bool ruleKeepString(Utils::String* string);
// A kept string of the name text[0, n): the same one for each time the
// name occurs (readers must not change it). Null when out of memory.
Utils::String* ruleKeepName(const char* text, u32 n);
// Frees the strings the scanner has handed over (a parse does it at its
// end; a caller of the scanner alone does it itself).
void ruleDropStrings();
