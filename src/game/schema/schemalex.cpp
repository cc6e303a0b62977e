// Longest match, earlier rule first: comments, keywords (any letter case),
// punctuation, strings, identifiers, numbers, newlines; any other character
// is skipped. Keywords are whole identifiers, so 'entity1' and 'entity-x'
// are identifiers.
#include "game/schema/schemalex.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "game/schema/schemanode.h"
#include "game/schema/schemaparse.h"
#include "game/script/textscan.h"
// The generated token numbers come last: they are plain macros.
#include "game/schema/schemagram.h"

namespace {

// The buffer comes from the C runtime heap and is kept for the program's
// life.
void* heapAlloc(size_t size) { return std::malloc(size); }
void* heapGrow(void* block, size_t size) { return std::realloc(block, size); }
void heapFree(void* block) { std::free(block); }
const Zy::TextScanner::Memory kHeapMemory = {heapAlloc, heapGrow, heapFree};

struct Scanner {
  Zy::TextScanner input{kHeapMemory};
  bool outOfMemory = false;
};

Scanner s;

const Zy::ScanKeyword kKeywords[] = {
    {"entity", ENTITY},
    {"placement", PLACEMENT},
    {"extends", EXTENDS},
    {"normalMesh", NORMAL_MESH},
    {"activeMesh", ACTIVE_MESH},
    {"normalSkin", NORMAL_SKIN},
    {"activeSkin", ACTIVE_SKIN},
    {"normalMeshTrans", NORMAL_MESH_TRANS},
    {"normalMeshRot", NORMAL_MESH_ROT},
    {"activeMeshTrans", ACTIVE_MESH_TRANS},
    {"activeMeshRot", ACTIVE_MESH_ROT},
    {"normalMeshScale", NORMAL_MESH_SCALE},
    {"activeMeshScale", ACTIVE_MESH_SCALE},
    {"canMove", CAN_MOVE},
    {"cannotMove", CANNOT_MOVE},
    {"moveOnDisembody", MOVE_ON_DISEMBODY},
    {"moveBackOnDisembody", MOVE_BACK_ON_DISEMBODY},
    {"persistent", PERSISTENT},
    {"notPersistent", NOT_PERSISTENT},
    {"ticking", TICKING},
    {"notTicking", NOT_TICKING},
    {"tickDelay", TICK_DELAY},
    {"tickPriority", TICK_PRIORITY},
    {"abstract", ABSTRACT},
    {"true", TRUE_},
    {"false", FALSE_},
    {"transform", TRANSFORM},
    {"lifetimeAssets", LIFETIME_ASSETS},
    {"preloadAssets", LIFETIME_ASSETS},
    {"loadAssets", LOAD_ASSETS},
    {"zyobject", ZYOBJECT},
    {"translation", TRANSLATION},
    {"rotation", ROTATION},
    {"scale", SCALE},
    {"markerGeom", MARKER_GEOM},
    {"markerModel", MARKER_MODEL},
    {"markerAnim", MARKER_ANIM},
    {"markerZYAM", MARKER_ZYAM},
    {"markerAnimMode", MARKER_ANIM_MODE},
    {"instanceDef", INSTANCE_DEF},
    {"namePrefix", NAME_PREFIX},
    {"nameSuffix", NAME_SUFFIX},
    {"markerPuppet", MARKER_PUPPET},
    {"description", DESCRIPTION},
    {"templateGeom", TEMPLATE_GEOM},
    {"useGeom", USE_GEOM},
    {"vec3f", VEC3F},
    {"vec2f", VEC2F},
    {"quat4f", QUAT4F},
    {"color4b", COLOR4B},
    {"vec4f", VEC4F},
};

int punctuation(int c) {
  switch (c) {
    case '{': return LBRACE;
    case '}': return RBRACE;
    case '(': return LPAREN;
    case ')': return RPAREN;
    case '+': return PLUS;
    case '-': return MINUS;
    case ':': return COLON;
    case '=': return EQUALS;
    case '*': return STAR;
    case ',': return COMMA;
    case '[': return LBRACKET;
    case ']': return RBRACKET;
    default: return 0;
  }
}

// A new character array holding the text, listed for the parse to free;
// null (the scanner failed) when there is no memory for it.
char* copyText(const char* text, u32 n) {
  char* copy = new (std::nothrow) char[(size_t)n + 1];
  if (!copy || !schemaKeepText(copy)) {
    s.outOfMemory = true;
    return nullptr;
  }
  std::memcpy(copy, text, n);
  copy[n] = 0;
  return copy;
}

int identifierOrKeyword(u32 n) {
  const char* text = s.input.text();
  const int keyword = Zy::keywordToken(kKeywords, sizeof kKeywords / sizeof kKeywords[0], text, n);
  if (keyword) {
    s.input.skip(n);
    return keyword;
  }
  schemalval.text = copyText(text, n);
  s.input.skip(n);
  return schemalval.text ? IDENTIFIER : 0;
}

// After the opening quote: the characters up to the next double quote that
// no backslash stands before. Nothing is translated.
int stringLiteral() {
  Utils::Vector<char> text;
  for (;;) {
    const int c = s.input.next();
    if (c < 0) return 0;  // an open literal ends the tokens
    if (c == '"') break;
    if (c == '\n') {
      recordSchemaError("invalid string");
      s.input.newLine();
    }
    bool kept = text.append((char)c) >= 0;
    if (c == '\\' && s.input.peek(0) == '"') {
      s.input.skip(1);
      kept = kept && text.append('"') >= 0;
    }
    if (!kept) {
      s.outOfMemory = true;
      return 0;
    }
  }
  schemalval.text = copyText(text.data() ? text.data() : "", text.count());
  return schemalval.text ? STRING : 0;
}

// An unterminated block comment ends the scan with a report.
void openComment(s32 startLine) {
  char message[100];
  std::snprintf(message, sizeof message, "/* .. */ comment started at line %d", (int)startLine);
  reportSchemaError(0, message, s.input.line());
}

}  // namespace

int schemaLex() {
  if (s.outOfMemory) return 0;
  const Zy::TextScanner::Lexeme next = s.input.nextLexeme(punctuation, openComment);
  switch (next.kind) {
    case Zy::TextScanner::LEXEME_NAME: return identifierOrKeyword(next.length);
    case Zy::TextScanner::LEXEME_NUMBER: schemalval.num = s.input.takeNumber(next.length); return NUMBER;
    case Zy::TextScanner::LEXEME_PUNCTUATION: return next.token;
    case Zy::TextScanner::LEXEME_STRING: return stringLiteral();
    default: return 0;
  }
}

void schemaLexRestart(Net::ReadStream* stream) {
  s.input.restart(stream);
  s.outOfMemory = false;
}

s32 schemaLexLine() { return s.input.line(); }

bool schemaLexOutOfMemory() { return s.outOfMemory || s.input.outOfMemory(); }

bool schemaLexReadFailed() { return s.input.readFailed(); }
