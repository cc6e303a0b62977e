// The rule script scanner: pulls characters from a read stream and hands
// the rule parser one token a call. Its state is static: one script is
// scanned at a time.
#pragma once

#include "utils/types.h"

namespace Net {
class ReadStream;
}
namespace Utils {
class String;
}
namespace Zy {
class Node;
struct ParameterRecord;
}

// The parser's value of a token or of a grammar symbol.
union RuleValue {
  Zy::Node* node;
  Utils::String* str;
  Zy::ParameterRecord* parameter;
  s32 integer;
  float number;
};

// The value the scanner leaves for the parser with each token.
extern RuleValue rulelval;

// The next token number (0 at the end of input). Identifiers and strings
// leave a new String in rulelval.str, which the parse frees at its end;
// integers leave rulelval.integer (digits beyond the 32-bit range give
// 2147483647), floats rulelval.number.
int ruleLex();
// Binds the stream (not counted) and starts reading it from its
// beginning; the line counter becomes 1.
void ruleLexRestart(Net::ReadStream* stream);
// The normal start condition (outside a string).
void ruleLexBegin();
// Frees the input buffer; the next scan starts with a fresh one.
void ruleLexEnd();
// The line counter.
s32 ruleLexLine();
// True once the scanner could not go on (no memory for its buffer, or a
// read that failed): it has reported the error with code 8 and returns
// only the end of input until it is restarted.
bool ruleLexFailed();
