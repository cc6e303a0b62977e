// The schema text parser: turns the scanner's tokens into a syntax tree.
// Its state is process-wide: one text is parsed at a time.
#pragma once

#include "utils/types.h"

namespace Net {
class ReadStream;
}
namespace SchemaSyntax {
class ZyGSNode;
class ZyGSMultiNode;
}  // namespace SchemaSyntax

// Why the last parse gave no tree.
enum SchemaParseFailure : u32 {
  SCHEMA_PARSED = 0,
  SCHEMA_SYNTAX_ERROR = 1,
  // The stack could not grow (deeper than 10,000 entries, or no memory).
  SCHEMA_STACK_EXHAUSTED = 2,
  SCHEMA_OUT_OF_MEMORY = 3,
  // A read of the stream failed: the text is not all there.
  SCHEMA_READ_FAILED = 4,
};

// Parses the stream's text: the root list of the definitions (the caller
// deletes it), or null when the parse failed; what it made before is freed.
SchemaSyntax::ZyGSMultiNode* parseSchemaText(Net::ReadStream* stream);
SchemaParseFailure lastSchemaParseFailure();
// The parse itself: 0 when it accepted the text or an error production
// ended it, 1 when it gave up.
int schemaParse();
// Keeps at most 250 characters of the text as the last error text.
void recordSchemaError(const char* text);
const char* lastSchemaError();

// The scanner's texts live until the end of the parse; false (the text
// freed) when it cannot be listed.
bool schemaKeepText(char* text);
// Frees the texts the scanner has handed over (a parse does it at its end;
// a caller of the scanner alone does it itself).
void schemaDropTexts();
// Nodes are listed while a parse runs, so that a failed parse frees them;
// false (the node deleted) when it cannot be listed.
bool schemaKeepNode(SchemaSyntax::ZyGSNode* node);

// The error sink of the scanner, the parser and the builders: the current
// reader's context hears (code, text, line).
void reportSchemaError(s32 code, const char* text, s32 line);
