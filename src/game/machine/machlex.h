// The machine text scanner: pulls characters from a read stream and hands
// the parser one token a call. Its state is static: one text is scanned at
// a time.
#pragma once

#include "utils/types.h"

namespace Net {
class ReadStream;
}
namespace Utils {
class String;
}
namespace MachineSyntax {
class Node;
}

// The parser's value of a token or of a grammar symbol.
union MachineValue {
  MachineSyntax::Node* node;
  Utils::String* str;
  float num;
};

// The value the scanner leaves for the parser with each token.
extern MachineValue machinelval;

// The next token (0 at the end of input); NAME and STRING leave a new
// String in machinelval.str, which the parse frees at its end; NUMBER
// leaves its value in machinelval.num.
int machineLex();
// Binds the stream (not counted) and starts reading it from its beginning,
// on the kept buffer when there is one; the line counter becomes 1.
void machineLexRestart(Net::ReadStream* stream);
// The normal start condition (outside a string).
void machineLexBegin();
// Frees the input buffer; the next scan starts with a fresh one.
void machineLexEnd();
// The line counter.
s32 machineLexLine();
// True once the scanner could not go on (no memory for its buffer, or a
// failed read): it has reported the error and returns only the end of
// input until it is restarted.
bool machineLexFailed();
