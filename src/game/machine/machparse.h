// The machine text parser: turns the scanner's tokens into a syntax tree.
// Its state is static: one text is parsed at a time.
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
class MultiNode;
}

// Parses the stream's text: the root of the tree (the caller deletes it),
// or null when the text has a syntax error, the parser ran out of stack or
// the scanner could not read on.
MachineSyntax::MultiNode* parseMachineText(Net::ReadStream* stream);
// The parse itself: 0 when it accepted the text or stopped after a syntax
// error, 1 when it ran out of stack.
int machineParse();
// Keeps the text (at most 249 characters) as the last error text.
void machineError(const char* text);
const char* machineErrorText();

// Strings the scanner hands over live until the end of the parse; a null
// one fails, and one that cannot be listed is deleted: false.
bool machineKeepString(Utils::String* string);
// Frees the strings the scanner has handed over (a parse does it at its
// end; a caller of the scanner alone does it itself).
void machineDropStrings();
// Nodes are listed while a parse runs, so that a failed parse frees them;
// a node that cannot be listed is deleted and false answered.
bool machineKeepNode(MachineSyntax::Node* node);

// The error hook of the scanner and the parser, filled by the reader: an
// error code, a text and a line.
void reportParseError(s32 code, const char* text, s32 line);
