/* The grammar of schema text. The parser builds the syntax tree while it
   reduces; a syntax error is reported once, with the code of the innermost
   open block (1 top level or entity body, 3 placement, 7 instance
   definition, 8 template geometry, 9 transform, 10 asset list, 11 geometry
   marker, 12 puppet marker), and ends the parse. */
%{
#include <cstring>
#include <utility>

#include "game/schema/schemalex.h"
#include "game/schema/schemanode.h"
#include "game/schema/schemaparse.h"
#include "maths/scalar.h"

#undef yyparse
#define yyparse schemaParse
#undef yylex
#define yylex schemaLex
#undef yyerror
#define yyerror recordSchemaError
#define YYSTYPE SchemaValue

using namespace SchemaSyntax;

namespace {

ZyGSMultiNode* s_result;
char s_errorText[256];
// What the running parse has made: nodes (freed if the parse fails) and
// the scanner's texts (freed when it ends).
Utils::Vector<ZyGSNode*> s_nodes;
Utils::Vector<char*> s_texts;
bool s_outOfMemory;

// The list has room before the node is made: a node that could not be
// listed would be deleted with the inner nodes its constructor took.
template <class T, class... Args>
T* make(Args&&... args) {
  T* node = s_nodes.reserve(s_nodes.count() + 1) ? new (std::nothrow) T(std::forward<Args>(args)...) : nullptr;
  if (!node || !schemaKeepNode(node)) {
    s_outOfMemory = true;
    return nullptr;
  }
  return node;
}

// A node the tree does not keep.
void drop(ZyGSNode* node) {
  if (!node) return;
  for (u32 i = s_nodes.count(); i-- > 0;) {
    if (s_nodes[i] == node) {
      s_nodes.removeAt(i);
      break;
    }
  }
  delete node;
}

const char* text(const char* t) { return t ? t : ""; }

// The block's error alternative: one report, then the parse ends. A text
// the scanner could not read to its end fails for that reason, unreported.
void syntaxError(s32 code) {
  if (!schemaLexOutOfMemory() && !schemaLexReadFailed()) reportSchemaError(code, s_errorText, schemaLexLine());
}

ZyGSNode* listed(ZyGSNode* list, s32 kind) {
  if (list) list->kind = kind;
  return list;
}

ZyGSNode* appended(ZyGSNode* list, ZyGSNode* item) {
  if (list && !static_cast<ZyGSMultiNode*>(list)->append(item)) s_outOfMemory = true;
  return list;
}

ZyGSNode* definition(ZyGSNode* items, const char* name, ZyGSNode* extends) {
  ZyGSDefNode* def = static_cast<ZyGSDefNode*>(items);
  if (def) {
    def->kind = KIND_DEFINITION;
    def->name = text(name);
  }
  return appended(def, extends);
}

ZyGSNode* vec3(s32 kind, float x, float y, float z) { return make<Vec3fNode>(kind, x, y, z); }

ZyGSNode* value(s32 kind, ZyGSNode* inner) {
  if (!inner) return nullptr;
  ValueNode* node = make<ValueNode>(kind, inner);
  // The value node owns the inner node from now on.
  if (node) {
    for (u32 i = s_nodes.count(); i-- > 0;) {
      if (s_nodes[i] == inner) {
        s_nodes.removeAt(i);
        break;
      }
    }
  }
  return node;
}

ZyGSNode* attribute(const char* name, ZyGSNode* v) {
  if (!v) return nullptr;
  AttributeNode* node = make<AttributeNode>(text(name), static_cast<ValueNode*>(v));
  if (node) {
    for (u32 i = s_nodes.count(); i-- > 0;) {
      if (s_nodes[i] == v) {
        s_nodes.removeAt(i);
        break;
      }
    }
  }
  return node;
}

// Colours: numbers truncated toward zero as they are (meant to lie in 0 to
// 255), vector components scaled by 256 and capped at 255.
u32 byteOf(float v) { return (u32)saturatingCast<s64>(v); }
u32 scaledByteOf(float v) {
  const s32 c = saturatingCast<s32>(v * 256.0f);
  return (u32)(c >= 255 ? 255 : c);
}
ZyGSNode* colour(float r, float g, float b, float a) {
  return make<Color4bNode>((byteOf(a) << 24) | (byteOf(r) << 16) | (byteOf(g) << 8) | byteOf(b));
}
ZyGSNode* colourOf(ZyGSNode* vector, bool withAlpha) {
  if (!vector) return nullptr;
  u32 word;
  if (withAlpha) {
    const Vec4fNode* v = static_cast<const Vec4fNode*>(vector);
    word = (scaledByteOf(v->w) << 24) | (scaledByteOf(v->x) << 16) | (scaledByteOf(v->y) << 8) | scaledByteOf(v->z);
  } else {
    const Vec3fNode* v = static_cast<const Vec3fNode*>(vector);
    word = 0xFF000000u | (scaledByteOf(v->x) << 16) | (scaledByteOf(v->y) << 8) | scaledByteOf(v->z);
  }
  drop(vector);
  return make<Color4bNode>(word);
}

}  // namespace
%}

%token <text> IDENTIFIER 257
%token <num> NUMBER 258
%token RESERVED 259
%token <text> STRING 260
%token LBRACE 261 RBRACE 262 LPAREN 263 RPAREN 264 PLUS 265 MINUS 266 COLON 267 EQUALS 268
%token STAR 269 COMMA 270 ENTITY 271 PLACEMENT 272 EXTENDS 273 LBRACKET 274 RBRACKET 275
%token NORMAL_MESH 276 ACTIVE_MESH 277 NORMAL_SKIN 278 ACTIVE_SKIN 279 NORMAL_MESH_TRANS 280
%token NORMAL_MESH_ROT 281 ACTIVE_MESH_TRANS 282 ACTIVE_MESH_ROT 283 NORMAL_MESH_SCALE 284
%token ACTIVE_MESH_SCALE 285 CAN_MOVE 286 CANNOT_MOVE 287 MOVE_ON_DISEMBODY 288
%token MOVE_BACK_ON_DISEMBODY 289 PERSISTENT 290 NOT_PERSISTENT 291 TICKING 292 NOT_TICKING 293
%token TICK_DELAY 294 TICK_PRIORITY 295 ABSTRACT 296 TRUE_ 297 FALSE_ 298 TRANSFORM 299
%token LIFETIME_ASSETS 300 LOAD_ASSETS 301 ZYOBJECT 302 TRANSLATION 303 ROTATION 304 SCALE 305
%token MARKER_GEOM 306 MARKER_MODEL 307 MARKER_ANIM 308 MARKER_ZYAM 309 MARKER_ANIM_MODE 310
%token INSTANCE_DEF 311 NAME_PREFIX 312 NAME_SUFFIX 313 MARKER_PUPPET 314 DESCRIPTION 315
%token TEMPLATE_GEOM 316 USE_GEOM 317 VEC3F 318 VEC2F 319 QUAT4F 320 COLOR4B 321 VEC4F 322

%type <node> definitions definition entityItems entityItem extendsClause parent parentList
%type <node> placementItems placementItem instanceItems instanceItem attributes attribute
%type <node> markerGeomItems markerGeomItem markerPuppetItems markerPuppetItem transformBlock
%type <node> transformItems transformItem lifetimeAssetItems lifetimeAssetItem loadAssetItems
%type <node> loadAssetItem value boolValue vec2fValue vec3fValue vec4fValue quat4fValue color4bValue
%type <node> objectRef entityRef
%type <text> entityName name

%%

schema
  : definitions { s_result = static_cast<ZyGSMultiNode*>($1); }
  ;

definitions
  : definitions definition { $$ = appended($1, $2); }
  | /* empty */ { $$ = make<ZyGSMultiNode>(); }
  ;

definition
  : ENTITY entityName extendsClause LBRACE entityItems RBRACE { $$ = definition($5, $2, $3); }
  | error { syntaxError(1); YYABORT; }
  ;

entityItems
  : entityItems entityItem { $$ = appended($1, $2); }
  | /* empty */ { $$ = make<ZyGSDefNode>(); }
  ;

entityItem
  : ABSTRACT { $$ = make<ZyGSNode>(KIND_ABSTRACT); }
  | CAN_MOVE { $$ = make<ZyGSNode>(KIND_CAN_MOVE); }
  | CANNOT_MOVE { $$ = make<ZyGSNode>(KIND_CANNOT_MOVE); }
  | MOVE_ON_DISEMBODY { $$ = nullptr; }
  | MOVE_BACK_ON_DISEMBODY { $$ = nullptr; }
  | PERSISTENT { $$ = make<ZyGSNode>(KIND_PERSISTENT); }
  | NOT_PERSISTENT { $$ = make<ZyGSNode>(KIND_NOT_PERSISTENT); }
  | TICK_DELAY NUMBER { $$ = make<FloatNode>(KIND_TICK_DELAY, $2); }
  | TICK_PRIORITY NUMBER { $$ = make<FloatNode>(KIND_TICK_PRIORITY, $2); }
  | TICKING { $$ = make<ZyGSNode>(KIND_TICKING); }
  | NOT_TICKING { $$ = make<ZyGSNode>(KIND_NOT_TICKING); }
  | PLACEMENT LBRACE placementItems RBRACE { $$ = listed($3, KIND_PLACEMENT); }
  | INSTANCE_DEF LBRACE instanceItems RBRACE { $$ = listed($3, KIND_INSTANCE_DEF); }
  | LIFETIME_ASSETS LBRACE lifetimeAssetItems RBRACE { $$ = listed($3, KIND_LIFETIME_ASSETS); }
  | LOAD_ASSETS LBRACE loadAssetItems RBRACE { $$ = listed($3, KIND_LOAD_ASSETS); }
  | error { syntaxError(1); YYABORT; }
  ;

extendsClause
  : EXTENDS parentList { $$ = $2; }
  | /* empty */ { $$ = make<ZyGSMultiNode>(KIND_EXTENDS); }
  ;

parent
  : entityName { $$ = make<ExtendNode>(text($1)); }
  ;

parentList
  : parentList COMMA parent { $$ = appended($1, $3); }
  | parent { $$ = appended(make<ZyGSMultiNode>(KIND_EXTENDS), $1); }
  ;

placementItems
  : placementItems placementItem { $$ = appended($1, $2); }
  | /* empty */ { $$ = make<ZyGSMultiNode>(); }
  ;

placementItem
  : NORMAL_MESH name { $$ = make<StringNode>(KIND_NORMAL_MESH, text($2)); }
  | ACTIVE_MESH name { $$ = make<StringNode>(KIND_ACTIVE_MESH, text($2)); }
  | NORMAL_SKIN name { $$ = make<StringNode>(KIND_NORMAL_SKIN, text($2)); }
  | ACTIVE_SKIN name { $$ = make<StringNode>(KIND_ACTIVE_SKIN, text($2)); }
  | NORMAL_MESH_ROT NUMBER COMMA NUMBER COMMA NUMBER { $$ = vec3(KIND_NORMAL_MESH_ROT, $2, $4, $6); }
  | NORMAL_MESH_TRANS NUMBER COMMA NUMBER COMMA NUMBER { $$ = vec3(KIND_NORMAL_MESH_TRANS, $2, $4, $6); }
  | NORMAL_MESH_SCALE NUMBER COMMA NUMBER COMMA NUMBER { $$ = vec3(KIND_NORMAL_MESH_SCALE, $2, $4, $6); }
  | NORMAL_MESH_SCALE NUMBER { $$ = vec3(KIND_NORMAL_MESH_SCALE, $2, $2, $2); }
  | ACTIVE_MESH_ROT NUMBER COMMA NUMBER COMMA NUMBER { $$ = vec3(KIND_ACTIVE_MESH_ROT, $2, $4, $6); }
  | ACTIVE_MESH_TRANS NUMBER COMMA NUMBER COMMA NUMBER { $$ = vec3(KIND_ACTIVE_MESH_TRANS, $2, $4, $6); }
  | ACTIVE_MESH_SCALE NUMBER COMMA NUMBER COMMA NUMBER { $$ = vec3(KIND_ACTIVE_MESH_SCALE, $2, $4, $6); }
  | ACTIVE_MESH_SCALE NUMBER { $$ = vec3(KIND_ACTIVE_MESH_SCALE, $2, $2, $2); }
  | CAN_MOVE { $$ = make<ZyGSNode>(KIND_CAN_MOVE); }
  | MARKER_GEOM LBRACE markerGeomItems RBRACE { $$ = listed($3, KIND_MARKER_GEOM); }
  | MARKER_PUPPET LBRACE markerPuppetItems RBRACE { $$ = listed($3, KIND_MARKER_PUPPET); }
  | transformBlock { $$ = $1; }
  | error { syntaxError(3); YYABORT; }
  ;

instanceItems
  : instanceItems instanceItem { $$ = appended($1, $2); }
  | /* empty */ { $$ = make<ZyGSMultiNode>(); }
  ;

instanceItem
  : NAME_PREFIX name { $$ = make<StringNode>(KIND_NAME_PREFIX, text($2)); }
  | NAME_SUFFIX name { $$ = make<StringNode>(KIND_NAME_SUFFIX, text($2)); }
  | DESCRIPTION name { $$ = make<StringNode>(KIND_DESCRIPTION, text($2)); }
  | USE_GEOM objectRef { $$ = listed($2, KIND_USE_GEOM); }
  | TEMPLATE_GEOM LBRACE attributes RBRACE { $$ = listed($3, KIND_TEMPLATE_GEOM); }
  | transformBlock { $$ = $1; }
  | error { syntaxError(7); YYABORT; }
  ;

attributes
  : attributes attribute { $$ = appended($1, $2); }
  | /* empty */ { $$ = make<ZyGSMultiNode>(); }
  ;

attribute
  : name value { $$ = attribute($1, $2); }
  | error { syntaxError(8); YYABORT; }
  ;

markerGeomItems
  : markerGeomItems markerGeomItem { $$ = appended($1, $2); }
  | /* empty */ { $$ = make<ZyGSMultiNode>(); }
  ;

markerGeomItem
  : MARKER_MODEL objectRef { $$ = listed($2, KIND_MARKER_MODEL); }
  | error { syntaxError(11); YYABORT; }
  ;

markerPuppetItems
  : markerPuppetItems markerPuppetItem { $$ = appended($1, $2); }
  | /* empty */ { $$ = make<ZyGSMultiNode>(); }
  ;

markerPuppetItem
  : MARKER_MODEL objectRef { $$ = listed($2, KIND_MARKER_MODEL); }
  | MARKER_ANIM objectRef { $$ = listed($2, KIND_MARKER_ANIM); }
  | MARKER_ZYAM objectRef { $$ = listed($2, KIND_MARKER_ZYAM); }
  | MARKER_ANIM_MODE name { $$ = make<StringNode>(KIND_MARKER_ANIM_MODE, text($2)); }
  | error { syntaxError(12); YYABORT; }
  ;

transformBlock
  : TRANSFORM LBRACE transformItems RBRACE { $$ = listed($3, KIND_TRANSFORM); }
  ;

transformItems
  : transformItems transformItem { $$ = appended($1, $2); }
  | /* empty */ { $$ = make<ZyGSMultiNode>(); }
  ;

transformItem
  : TRANSLATION vec3fValue { $$ = listed($2, KIND_TRANSLATION); }
  | ROTATION vec3fValue { $$ = listed($2, KIND_ROTATION); }
  | SCALE NUMBER { $$ = vec3(KIND_SCALE, $2, $2, $2); }
  | SCALE vec3fValue { $$ = listed($2, KIND_SCALE); }
  | error { syntaxError(9); YYABORT; }
  ;

lifetimeAssetItems
  : lifetimeAssetItems lifetimeAssetItem { $$ = appended($1, $2); }
  | /* empty */ { $$ = make<ZyGSMultiNode>(); }
  ;

lifetimeAssetItem
  : objectRef { $$ = listed($1, KIND_LIFETIME_OBJECT); }
  | entityRef { $$ = listed($1, KIND_LIFETIME_ENTITY); }
  | error { syntaxError(10); YYABORT; }
  ;

loadAssetItems
  : loadAssetItems loadAssetItem { $$ = appended($1, $2); }
  | /* empty */ { $$ = make<ZyGSMultiNode>(); }
  ;

loadAssetItem
  : objectRef { $$ = listed($1, KIND_LOAD_OBJECT); }
  | entityRef { $$ = listed($1, KIND_LOAD_ENTITY); }
  | error { syntaxError(10); YYABORT; }
  ;

value
  : name { $$ = value(KIND_VALUE_STRING, make<StringNode>(KIND_NONE, text($1))); }
  | NUMBER { $$ = value(KIND_VALUE_NUMBER, make<FloatNode>(KIND_NONE, $1)); }
  | boolValue { $$ = value(KIND_VALUE_BOOLEAN, $1); }
  | vec2fValue { $$ = value(KIND_VALUE_VEC2F, $1); }
  | vec3fValue { $$ = value(KIND_VALUE_VEC3F, $1); }
  | vec4fValue { $$ = value(KIND_VALUE_VEC4F, $1); }
  | quat4fValue { $$ = value(KIND_VALUE_QUAT4F, $1); }
  | color4bValue { $$ = value(KIND_VALUE_COLOR4B, $1); }
  | objectRef { $$ = value(KIND_VALUE_OBJECT, $1); }
  ;

boolValue
  : TRUE_ { $$ = make<BoolNode>(1u); }
  | FALSE_ { $$ = make<BoolNode>(0u); }
  ;

vec2fValue
  : VEC2F LPAREN NUMBER COMMA NUMBER RPAREN { $$ = make<Vec2fNode>($3, $5); }
  ;

vec3fValue
  : VEC3F LPAREN NUMBER COMMA NUMBER COMMA NUMBER RPAREN { $$ = vec3(KIND_NONE, $3, $5, $7); }
  ;

vec4fValue
  : VEC4F LPAREN NUMBER COMMA NUMBER COMMA NUMBER COMMA NUMBER RPAREN { $$ = make<Vec4fNode>($3, $5, $7, $9); }
  ;

quat4fValue
  : QUAT4F LPAREN NUMBER COMMA NUMBER COMMA NUMBER COMMA NUMBER RPAREN { $$ = make<Quat4fNode>($3, $5, $7, $9); }
  ;

color4bValue
  : COLOR4B LPAREN NUMBER COMMA NUMBER COMMA NUMBER COMMA NUMBER RPAREN { $$ = colour($3, $5, $7, $9); }
  | COLOR4B LPAREN NUMBER COMMA NUMBER COMMA NUMBER RPAREN { $$ = colour($3, $5, $7, 255.0f); }
  | COLOR4B LPAREN vec3fValue RPAREN { $$ = colourOf($3, false); }
  | COLOR4B LPAREN vec4fValue RPAREN { $$ = colourOf($3, true); }
  ;

objectRef
  : ZYOBJECT LPAREN name COMMA name RPAREN { $$ = make<ZyObjectNode>(text($3), text($5)); }
  ;

entityRef
  : ENTITY LPAREN entityName RPAREN { $$ = make<StringNode>(KIND_NONE, text($3)); }
  ;

entityName
  : name { $$ = $1; }
  ;

name
  : IDENTIFIER { $$ = $1; }
  | STRING { $$ = $1; }
  ;

%%

void recordSchemaError(const char* message) {
  // At most 250 characters of the message.
  std::strncpy(s_errorText, message ? message : "", 250);
  s_errorText[250] = 0;
}

const char* lastSchemaError() { return s_errorText; }

bool schemaKeepText(char* t) {
  if (s_texts.append(t) >= 0) return true;
  delete[] t;
  return false;
}

bool schemaKeepNode(ZyGSNode* node) {
  if (s_nodes.append(node) >= 0) return true;
  delete node;
  return false;
}

namespace {

SchemaParseFailure s_failure = SCHEMA_PARSED;

// Children are listed too: each node is deleted once, on its own. Value and
// attribute nodes left their inner nodes' entries when they took them.
void freeNodes() {
  for (ZyGSNode* node : s_nodes) {
    if (ZyGSMultiNode* multi = dynamic_cast<ZyGSMultiNode*>(node)) multi->disown();
  }
  for (ZyGSNode* node : s_nodes) delete node;
  s_nodes.clear();
}

}  // namespace

void schemaDropTexts() {
  for (char* t : s_texts) delete[] t;
  s_texts.clear();
}

SchemaParseFailure lastSchemaParseFailure() { return s_failure; }

ZyGSMultiNode* parseSchemaText(Net::ReadStream* stream) {
  schemaLexRestart(stream);
  s_result = nullptr;
  s_outOfMemory = false;
  const int gaveUp = schemaParse();
  ZyGSMultiNode* root = s_result;
  s_result = nullptr;
  if (schemaLexReadFailed()) {
    s_failure = SCHEMA_READ_FAILED;
  } else if (s_outOfMemory || schemaLexOutOfMemory()) {
    s_failure = SCHEMA_OUT_OF_MEMORY;
  } else if (!root) {
    s_failure = gaveUp ? SCHEMA_STACK_EXHAUSTED : SCHEMA_SYNTAX_ERROR;
  } else {
    s_failure = SCHEMA_PARSED;
  }
  // A tree with a part missing, or of a text cut short, is no tree.
  if (s_failure != SCHEMA_PARSED) root = nullptr;
  if (root) {
    s_nodes.clear();
  } else {
    freeNodes();
  }
  schemaDropTexts();
  return root;
}
