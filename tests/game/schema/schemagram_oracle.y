/* An independent reading of the schema text grammar: for each input line
   of tokens (IDENTIFIER:x, STRING:x, NUMBER:x or a token's name) it prints
   the syntax tree in prefix form, or ERROR and the code of the block that
   took the error. Built by the schema parser tests with bison. */
%{
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>
static std::vector<std::string> tokens;
static size_t next;
static std::string result;
static int errorCode;
int yylex();
void yyerror(const char*) {}
static std::string q(const std::string& s) { return "\"" + s + "\""; }
static float f(const std::string& s) { return (float)std::strtod(s.c_str(), nullptr); }
static std::string n(float v) {
  char text[64];
  std::snprintf(text, sizeof(text), "%g", (double)v);
  return text;
}
static std::string v3(const std::string& a, const std::string& b, const std::string& c) { return a + " " + b + " " + c; }
static std::string hex(unsigned w) {
  char text[16];
  std::snprintf(text, sizeof(text), "%08X", w);
  return text;
}
/* The colour rule: numbers truncated toward zero as they are; vector
   components times 256, truncated, 255 at most. */
static unsigned byteOf(const std::string& s) { return (unsigned)(long long)std::trunc((double)f(s)); }
static unsigned scaled(float v) {
  long long c = (long long)std::trunc((double)(v * 256.0f));
  return (unsigned)(c >= 255 ? 255 : c);
}
static std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  std::string x;
  while (in >> x) w.push_back(x);
  return w;
}
%}
%define api.value.type {std::string}
/* Default reductions only where a state has nothing else to do, as
   traditional yacc parsers make them: an error is found before a
   construct that the wrong token cannot continue is closed. */
%define lr.default-reduction consistent
%token IDENTIFIER NUMBER STRING LBRACE RBRACE LPAREN RPAREN PLUS MINUS COLON EQUALS STAR COMMA
%token ENTITY PLACEMENT EXTENDS LBRACKET RBRACKET NORMAL_MESH ACTIVE_MESH NORMAL_SKIN ACTIVE_SKIN
%token NORMAL_MESH_TRANS NORMAL_MESH_ROT ACTIVE_MESH_TRANS ACTIVE_MESH_ROT NORMAL_MESH_SCALE
%token ACTIVE_MESH_SCALE CAN_MOVE CANNOT_MOVE MOVE_ON_DISEMBODY MOVE_BACK_ON_DISEMBODY PERSISTENT
%token NOT_PERSISTENT TICKING NOT_TICKING TICK_DELAY TICK_PRIORITY ABSTRACT TRUE FALSE TRANSFORM
%token LIFETIME_ASSETS LOAD_ASSETS ZYOBJECT TRANSLATION ROTATION SCALE MARKER_GEOM MARKER_MODEL
%token MARKER_ANIM MARKER_ZYAM MARKER_ANIM_MODE INSTANCE_DEF NAME_PREFIX NAME_SUFFIX MARKER_PUPPET
%token DESCRIPTION TEMPLATE_GEOM USE_GEOM VEC3F VEC2F QUAT4F COLOR4B VEC4F
%%
schema: definitions { result = "(schema" + $1 + ")"; } ;
definitions: definitions definition { $$ = $1 + " " + $2; } | %empty { $$ = ""; } ;
definition
  : ENTITY entityName extendsClause LBRACE entityItems RBRACE { $$ = "(entity " + q($2) + $5 + " (extends" + $3 + "))"; }
  | error { errorCode = 1; YYABORT; }
  ;
entityItems: entityItems entityItem { $$ = $1 + $2; } | %empty { $$ = ""; } ;
entityItem
  : ABSTRACT { $$ = " abstract"; }
  | CAN_MOVE { $$ = " canMove"; }
  | CANNOT_MOVE { $$ = " cannotMove"; }
  | MOVE_ON_DISEMBODY { $$ = ""; }
  | MOVE_BACK_ON_DISEMBODY { $$ = ""; }
  | PERSISTENT { $$ = " persistent"; }
  | NOT_PERSISTENT { $$ = " notPersistent"; }
  | TICK_DELAY NUMBER { $$ = " (tickDelay " + $2 + ")"; }
  | TICK_PRIORITY NUMBER { $$ = " (tickPriority " + $2 + ")"; }
  | TICKING { $$ = " ticking"; }
  | NOT_TICKING { $$ = " notTicking"; }
  | PLACEMENT LBRACE placementItems RBRACE { $$ = " (placement" + $3 + ")"; }
  | INSTANCE_DEF LBRACE instanceItems RBRACE { $$ = " (instance" + $3 + ")"; }
  | LIFETIME_ASSETS LBRACE lifetimeAssetItems RBRACE { $$ = " (lifetime" + $3 + ")"; }
  | LOAD_ASSETS LBRACE loadAssetItems RBRACE { $$ = " (load" + $3 + ")"; }
  | error { errorCode = 1; YYABORT; }
  ;
extendsClause: EXTENDS parentList { $$ = $2; } | %empty { $$ = ""; } ;
parent: entityName { $$ = " " + q($1); } ;
parentList: parentList COMMA parent { $$ = $1 + $3; } | parent ;
placementItems: placementItems placementItem { $$ = $1 + $2; } | %empty { $$ = ""; } ;
placementItem
  : NORMAL_MESH name { $$ = " (normalMesh " + q($2) + ")"; }
  | ACTIVE_MESH name { $$ = " (activeMesh " + q($2) + ")"; }
  | NORMAL_SKIN name { $$ = " (normalSkin " + q($2) + ")"; }
  | ACTIVE_SKIN name { $$ = " (activeSkin " + q($2) + ")"; }
  | NORMAL_MESH_ROT NUMBER COMMA NUMBER COMMA NUMBER { $$ = " (normalMeshRot " + v3($2, $4, $6) + ")"; }
  | NORMAL_MESH_TRANS NUMBER COMMA NUMBER COMMA NUMBER { $$ = " (normalMeshTrans " + v3($2, $4, $6) + ")"; }
  | NORMAL_MESH_SCALE NUMBER COMMA NUMBER COMMA NUMBER { $$ = " (normalMeshScale " + v3($2, $4, $6) + ")"; }
  | NORMAL_MESH_SCALE NUMBER { $$ = " (normalMeshScale " + v3($2, $2, $2) + ")"; }
  | ACTIVE_MESH_ROT NUMBER COMMA NUMBER COMMA NUMBER { $$ = " (activeMeshRot " + v3($2, $4, $6) + ")"; }
  | ACTIVE_MESH_TRANS NUMBER COMMA NUMBER COMMA NUMBER { $$ = " (activeMeshTrans " + v3($2, $4, $6) + ")"; }
  | ACTIVE_MESH_SCALE NUMBER COMMA NUMBER COMMA NUMBER { $$ = " (activeMeshScale " + v3($2, $4, $6) + ")"; }
  | ACTIVE_MESH_SCALE NUMBER { $$ = " (activeMeshScale " + v3($2, $2, $2) + ")"; }
  | CAN_MOVE { $$ = " canMove"; }
  | MARKER_GEOM LBRACE markerGeomItems RBRACE { $$ = " (markerGeom" + $3 + ")"; }
  | MARKER_PUPPET LBRACE markerPuppetItems RBRACE { $$ = " (markerPuppet" + $3 + ")"; }
  | transformBlock
  | error { errorCode = 3; YYABORT; }
  ;
instanceItems: instanceItems instanceItem { $$ = $1 + $2; } | %empty { $$ = ""; } ;
instanceItem
  : NAME_PREFIX name { $$ = " (namePrefix " + q($2) + ")"; }
  | NAME_SUFFIX name { $$ = " (nameSuffix " + q($2) + ")"; }
  | DESCRIPTION name { $$ = " (description " + q($2) + ")"; }
  | USE_GEOM objectRef { $$ = " (useGeom " + $2 + ")"; }
  | TEMPLATE_GEOM LBRACE attributes RBRACE { $$ = " (templateGeom" + $3 + ")"; }
  | transformBlock
  | error { errorCode = 7; YYABORT; }
  ;
attributes: attributes attribute { $$ = $1 + $2; } | %empty { $$ = ""; } ;
attribute
  : name value { $$ = " (attr " + q($1) + " " + $2 + ")"; }
  | error { errorCode = 8; YYABORT; }
  ;
markerGeomItems: markerGeomItems markerGeomItem { $$ = $1 + $2; } | %empty { $$ = ""; } ;
markerGeomItem
  : MARKER_MODEL objectRef { $$ = " (markerModel " + $2 + ")"; }
  | error { errorCode = 11; YYABORT; }
  ;
markerPuppetItems: markerPuppetItems markerPuppetItem { $$ = $1 + $2; } | %empty { $$ = ""; } ;
markerPuppetItem
  : MARKER_MODEL objectRef { $$ = " (markerModel " + $2 + ")"; }
  | MARKER_ANIM objectRef { $$ = " (markerAnim " + $2 + ")"; }
  | MARKER_ZYAM objectRef { $$ = " (markerZYAM " + $2 + ")"; }
  | MARKER_ANIM_MODE name { $$ = " (markerAnimMode " + q($2) + ")"; }
  | error { errorCode = 12; YYABORT; }
  ;
transformBlock: TRANSFORM LBRACE transformItems RBRACE { $$ = " (transform" + $3 + ")"; } ;
transformItems: transformItems transformItem { $$ = $1 + $2; } | %empty { $$ = ""; } ;
transformItem
  : TRANSLATION vec3fValue { $$ = " (translation " + $2 + ")"; }
  | ROTATION vec3fValue { $$ = " (rotation " + $2 + ")"; }
  | SCALE NUMBER { $$ = " (scale " + v3($2, $2, $2) + ")"; }
  | SCALE vec3fValue { $$ = " (scale " + $2 + ")"; }
  | error { errorCode = 9; YYABORT; }
  ;
lifetimeAssetItems: lifetimeAssetItems lifetimeAssetItem { $$ = $1 + $2; } | %empty { $$ = ""; } ;
lifetimeAssetItem
  : objectRef { $$ = " (object " + $1 + ")"; }
  | entityRef { $$ = " (entity " + $1 + ")"; }
  | error { errorCode = 10; YYABORT; }
  ;
loadAssetItems: loadAssetItems loadAssetItem { $$ = $1 + $2; } | %empty { $$ = ""; } ;
loadAssetItem
  : objectRef { $$ = " (object " + $1 + ")"; }
  | entityRef { $$ = " (entity " + $1 + ")"; }
  | error { errorCode = 10; YYABORT; }
  ;
value
  : name { $$ = "(string " + q($1) + ")"; }
  | NUMBER { $$ = "(number " + $1 + ")"; }
  | boolValue { $$ = "(bool " + $1 + ")"; }
  | vec2fValue { $$ = "(vec2 " + $1 + ")"; }
  | vec3fValue { $$ = "(vec3 " + $1 + ")"; }
  | vec4fValue { $$ = "(vec4 " + $1 + ")"; }
  | quat4fValue { $$ = "(quat " + $1 + ")"; }
  | color4bValue { $$ = "(color " + $1 + ")"; }
  | objectRef { $$ = "(object " + $1 + ")"; }
  ;
boolValue: TRUE { $$ = "1"; } | FALSE { $$ = "0"; } ;
vec2fValue: VEC2F LPAREN NUMBER COMMA NUMBER RPAREN { $$ = $3 + " " + $5; } ;
vec3fValue: VEC3F LPAREN NUMBER COMMA NUMBER COMMA NUMBER RPAREN { $$ = v3($3, $5, $7); } ;
vec4fValue: VEC4F LPAREN NUMBER COMMA NUMBER COMMA NUMBER COMMA NUMBER RPAREN { $$ = $3 + " " + $5 + " " + $7 + " " + $9; } ;
quat4fValue: QUAT4F LPAREN NUMBER COMMA NUMBER COMMA NUMBER COMMA NUMBER RPAREN { $$ = $3 + " " + $5 + " " + $7 + " " + $9; } ;
color4bValue
  : COLOR4B LPAREN NUMBER COMMA NUMBER COMMA NUMBER COMMA NUMBER RPAREN
      { $$ = hex((byteOf($9) << 24) | (byteOf($3) << 16) | (byteOf($5) << 8) | byteOf($7)); }
  | COLOR4B LPAREN NUMBER COMMA NUMBER COMMA NUMBER RPAREN
      { $$ = hex(0xFF000000u | (byteOf($3) << 16) | (byteOf($5) << 8) | byteOf($7)); }
  | COLOR4B LPAREN vec3fValue RPAREN
      {
        const std::vector<std::string> c = words($3);
        $$ = hex(0xFF000000u | (scaled(f(c[0])) << 16) | (scaled(f(c[1])) << 8) | scaled(f(c[2])));
      }
  | COLOR4B LPAREN vec4fValue RPAREN
      {
        const std::vector<std::string> c = words($3);
        $$ = hex((scaled(f(c[3])) << 24) | (scaled(f(c[0])) << 16) | (scaled(f(c[1])) << 8) | scaled(f(c[2])));
      }
  ;
objectRef: ZYOBJECT LPAREN name COMMA name RPAREN { $$ = q($3) + " " + q($5); } ;
entityRef: ENTITY LPAREN entityName RPAREN { $$ = q($3); } ;
entityName: name ;
name: IDENTIFIER | STRING ;
%%
static const char* names[] = {"IDENTIFIER", "NUMBER", "STRING", "LBRACE", "RBRACE", "LPAREN", "RPAREN",
  "PLUS", "MINUS", "COLON", "EQUALS", "STAR", "COMMA", "ENTITY", "PLACEMENT", "EXTENDS", "LBRACKET",
  "RBRACKET", "NORMAL_MESH", "ACTIVE_MESH", "NORMAL_SKIN", "ACTIVE_SKIN", "NORMAL_MESH_TRANS",
  "NORMAL_MESH_ROT", "ACTIVE_MESH_TRANS", "ACTIVE_MESH_ROT", "NORMAL_MESH_SCALE", "ACTIVE_MESH_SCALE",
  "CAN_MOVE", "CANNOT_MOVE", "MOVE_ON_DISEMBODY", "MOVE_BACK_ON_DISEMBODY", "PERSISTENT", "NOT_PERSISTENT",
  "TICKING", "NOT_TICKING", "TICK_DELAY", "TICK_PRIORITY", "ABSTRACT", "TRUE", "FALSE", "TRANSFORM",
  "LIFETIME_ASSETS", "LOAD_ASSETS", "ZYOBJECT", "TRANSLATION", "ROTATION", "SCALE", "MARKER_GEOM",
  "MARKER_MODEL", "MARKER_ANIM", "MARKER_ZYAM", "MARKER_ANIM_MODE", "INSTANCE_DEF", "NAME_PREFIX",
  "NAME_SUFFIX", "MARKER_PUPPET", "DESCRIPTION", "TEMPLATE_GEOM", "USE_GEOM", "VEC3F", "VEC2F", "QUAT4F",
  "COLOR4B", "VEC4F"};
static const int codes[] = {IDENTIFIER, NUMBER, STRING, LBRACE, RBRACE, LPAREN, RPAREN, PLUS, MINUS, COLON,
  EQUALS, STAR, COMMA, ENTITY, PLACEMENT, EXTENDS, LBRACKET, RBRACKET, NORMAL_MESH, ACTIVE_MESH, NORMAL_SKIN,
  ACTIVE_SKIN, NORMAL_MESH_TRANS, NORMAL_MESH_ROT, ACTIVE_MESH_TRANS, ACTIVE_MESH_ROT, NORMAL_MESH_SCALE,
  ACTIVE_MESH_SCALE, CAN_MOVE, CANNOT_MOVE, MOVE_ON_DISEMBODY, MOVE_BACK_ON_DISEMBODY, PERSISTENT,
  NOT_PERSISTENT, TICKING, NOT_TICKING, TICK_DELAY, TICK_PRIORITY, ABSTRACT, TRUE, FALSE, TRANSFORM,
  LIFETIME_ASSETS, LOAD_ASSETS, ZYOBJECT, TRANSLATION, ROTATION, SCALE, MARKER_GEOM, MARKER_MODEL, MARKER_ANIM,
  MARKER_ZYAM, MARKER_ANIM_MODE, INSTANCE_DEF, NAME_PREFIX, NAME_SUFFIX, MARKER_PUPPET, DESCRIPTION,
  TEMPLATE_GEOM, USE_GEOM, VEC3F, VEC2F, QUAT4F, COLOR4B, VEC4F};
int yylex() {
  if (next >= tokens.size()) return 0;
  const std::string t = tokens[next++];
  const size_t colon = t.find(':');
  const std::string kind = t.substr(0, colon);
  yylval = colon == std::string::npos ? "" : t.substr(colon + 1);
  if (kind == "NUMBER") yylval = n(f(yylval));
  for (size_t i = 0; i < sizeof(codes) / sizeof(codes[0]); ++i) {
    if (kind == names[i]) return codes[i];
  }
  return 1;  /* unknown: never produced by the tests */
}
int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    tokens.clear();
    next = 0;
    std::istringstream in(line);
    std::string t;
    while (in >> t) tokens.push_back(t);
    result.clear();
    errorCode = -1;
    if (yyparse() == 0)
      std::cout << result << "\n";
    else
      std::cout << "ERROR " << errorCode << "\n";
  }
}
