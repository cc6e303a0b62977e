// The schema text scanner: pulls characters from a read stream and hands
// the parser one token a call. Its state is process-wide: one text is
// scanned at a time.
#pragma once

#include "utils/types.h"

namespace Net {
class ReadStream;
}
namespace SchemaSyntax {
class ZyGSNode;
}

// The parser's value of a token or of a grammar symbol.
union SchemaValue {
  SchemaSyntax::ZyGSNode* node;
  char* text;
  float num;
};

// The value the scanner leaves for the parser with each token.
extern SchemaValue schemalval;

// The next token (0 at the end of input, or once the scanner has failed);
// IDENTIFIER and STRING leave a new character array in schemalval.text,
// which the parse frees at its end; NUMBER leaves its value in
// schemalval.num.
int schemaLex();
// Binds the stream (not counted) and starts reading it from its beginning,
// on the kept buffer; line 1, the normal start state.
void schemaLexRestart(Net::ReadStream* stream);
s32 schemaLexLine();
// The scanner could not go on: no memory for its buffer or a text.
bool schemaLexOutOfMemory();
// A read of the stream failed: the text is not all there.
bool schemaLexReadFailed();
