/* The grammar of machine text. The parser builds the syntax tree while it
   reduces; a syntax error is reported once, with the code of the innermost
   open construct (0 definition, 1 state item, 2 sequence, 3 index
   expression), and ends the parse. */
%{
#include <cstring>
#include <utility>

#include "game/machine/machlex.h"
#include "game/machine/machnode.h"
#include "game/machine/machparse.h"
#include "maths/scalar.h"

#undef yyparse
#define yyparse machineParse
#undef yylex
#define yylex machineLex
#undef yyerror
#define yyerror machineError
#define YYSTYPE MachineValue

using namespace MachineSyntax;

namespace {

MultiNode* s_result;
char s_errorText[250];
// What the running parse has made: nodes (freed if the parse fails) and
// the scanner's strings (freed when it ends).
Utils::Vector<Node*> s_nodes;
Utils::Vector<Utils::String*> s_strings;
bool s_outOfMemory;

// The list has room before the node is made: a node that could not be
// listed would be deleted with the children its constructor took.
template <class T, class... Args>
T* make(Args&&... args) {
  T* node = s_nodes.reserve(s_nodes.count() + 1) ? new (std::nothrow) T(std::forward<Args>(args)...) : nullptr;
  if (!node || !machineKeepNode(node)) {
    s_outOfMemory = true;
    return nullptr;
  }
  return node;
}

const Utils::String& text(const Utils::String* s) {
  static const Utils::String empty;
  return s ? *s : empty;
}

// The construct's error alternative: one report, then the parse ends. A
// scanner that could not go on has reported already.
void syntaxError(s32 code) {
  if (!machineLexFailed()) reportParseError(code, s_errorText, machineLexLine());
}

Node* listed(Node* list, s32 kind) {
  if (list) list->kind = kind;
  return list;
}

Node* appended(Node* list, Node* item) {
  if (list && !static_cast<MultiNode*>(list)->append(item)) s_outOfMemory = true;
  return list;
}

Node* operation(s32 op, Node* left, Node* right) {
  return appended(appended(make<OpNode>(op), left), right);
}

DefNode* machineBlock(Node* items, const Utils::String* name) {
  DefNode* block = static_cast<DefNode*>(items);
  if (block) {
    block->kind = KIND_MACHINE;
    block->name = text(name);
  }
  return block;
}

DefNode* bindingDefinition(const Utils::String* name, Node* expression) {
  DefNode* def = make<DefNode>(KIND_BINDING);
  if (def) def->name = text(name);
  return static_cast<DefNode*>(appended(def, expression));
}

Node* withBlend(Node* sequence, float blend) {
  if (sequence) static_cast<SequenceNode*>(sequence)->blend = blend;
  return sequence;
}

Node* branch(const Utils::String* machine, float blend, const Utils::String* state) {
  return make<BranchNode>(text(machine), blend, text(state));
}

}  // namespace
%}

%token <str> NAME 257
%token <num> NUMBER 258
%token RESERVED 259
%token <str> STRING 260
%token STATE 261 SEQUENCE 262 TRANSITIONS 263 MODES 264
%token LBRACE 265 RBRACE 266 LPAREN 267 RPAREN 268
%token PLUS 269 MINUS 270 DOLLAR 271 COLON 272 EQUALS 273 STAR 274 COMMA 275
%token EVENT 276 MACHINE 277 BINDING 278 BRANCH 279 MERGE 280 USER_ACTION 281
%token SPEED 282 START 283 EXTENDS 284 FAILURES 285 LBRACKET 286 RBRACKET 287
%token TRANSITION 288 FAIL 289 NONE 290

%left PLUS
%left MINUS

%type <node> definitions definition machineItems machineItem stateItems stateItem
%type <node> sequence firstAction moreActions signedAction action
%type <node> transitionList transition target keys key nameList indexExpr
%type <str> name optName optExtends
%type <num> optWeight

%%

file
  : definitions { s_result = static_cast<MultiNode*>($1); }
  ;

definitions
  : /* empty */ { $$ = make<MultiNode>(); }
  | definitions definition { $$ = appended($1, $2); }
  ;

definition
  : MACHINE optName LBRACE machineItems RBRACE { $$ = machineBlock($4, $2); }
  | BINDING name EQUALS indexExpr { $$ = bindingDefinition($2, $4); }
  | error { syntaxError(0); YYABORT; }
  ;

machineItems
  : /* empty */ { $$ = make<DefNode>(); }
  | machineItems machineItem { $$ = appended($1, $2); }
  ;

machineItem
  : STATE optName optExtends LBRACE stateItems RBRACE
      {
        StateDefNode* state = static_cast<StateDefNode*>($5);
        if (state) {
          state->kind = KIND_STATE;
          state->name = text($2);
          state->base = text($3);
        }
        $$ = state;
      }
  | BINDING EQUALS indexExpr { $$ = bindingDefinition(nullptr, $3); }
  | MODES LBRACE nameList RBRACE { $$ = listed($3, KIND_MODES); }
  | FAILURES LBRACE nameList RBRACE { $$ = listed($3, KIND_FAILURES); }
  | START EQUALS name { $$ = make<StringNode>(KIND_START, text($3)); }
  | SPEED EQUALS NUMBER { $$ = make<NumberNode>(KIND_SPEED, $3); }
  | definition { $$ = $1; }
  ;

optExtends
  : EXTENDS name { $$ = $2; }
  | /* empty */ { $$ = nullptr; }
  ;

stateItems
  : /* empty */ { $$ = make<StateDefNode>(); }
  | stateItems stateItem { $$ = appended($1, $2); }
  ;

stateItem
  : SEQUENCE EQUALS sequence { $$ = $3; }
  | TRANSITIONS LBRACE transitionList RBRACE { $$ = $3; }
  | error { syntaxError(1); YYABORT; }
  ;

sequence
  : firstAction moreActions
      {
        SequenceNode* sequence = static_cast<SequenceNode*>($2);
        if (sequence && $1 && !sequence->children.insertAt($1, 0)) s_outOfMemory = true;
        $$ = sequence;
      }
  | NONE { $$ = make<SequenceNode>(); }
  | error { syntaxError(2); YYABORT; }
  ;

firstAction
  : signedAction { $$ = $1; }
  | action { $$ = $1; }
  ;

moreActions
  : /* empty */ { $$ = make<SequenceNode>(); }
  | moreActions signedAction { $$ = appended($1, $2); }
  ;

signedAction
  : PLUS action { $$ = $2; }
  | MINUS action
      {
        if ($2 && $2->kind == KIND_PLAY) static_cast<EditNode*>($2)->speed = -static_cast<EditNode*>($2)->speed;
        $$ = $2;
      }
  ;

action
  : name { $$ = make<EditNode>(KIND_PLAY, 1.0f, text($1)); }
  | NUMBER STAR name { $$ = make<EditNode>(KIND_PLAY, $1, text($3)); }
  | EVENT LPAREN name RPAREN { $$ = make<EditNode>(KIND_EVENT, 1.0f, text($3)); }
  | TRANSITION LPAREN name RPAREN { $$ = make<EditNode>(KIND_MODE, 1.0f, text($3)); }
  | BRANCH LPAREN name RPAREN { $$ = branch($3, 0.0f, nullptr); }
  | BRANCH LPAREN name COMMA NUMBER RPAREN { $$ = branch($3, $5, nullptr); }
  | BRANCH LPAREN name COMMA NUMBER COMMA name RPAREN { $$ = branch($3, $5, $7); }
  | MERGE { $$ = make<Node>(KIND_MERGE); }
  | USER_ACTION LPAREN name COMMA name RPAREN
      {
        MultiStringNode* user = make<MultiStringNode>(KIND_USER_ACTION);
        if (user && (user->texts.append(text($3)) < 0 || user->texts.append(text($5)) < 0)) s_outOfMemory = true;
        $$ = user;
      }
  ;

transitionList
  : /* empty */ { $$ = make<MultiNode>(KIND_TRANSITIONS); }
  | transitionList transition { $$ = appended($1, $2); }
  ;

transition
  : keys COLON target
      {
        MultiNode* transition = make<MultiNode>();
        $$ = appended(appended(transition, $1), $3);
      }
  ;

target
  : DOLLAR PLUS sequence { $$ = withBlend($3, -1.0f); }
  | NUMBER PLUS sequence { $$ = withBlend($3, $1); }
  | sequence { $$ = $1; }
  | FAIL { $$ = make<Node>(KIND_FAIL); }
  ;

keys
  : key { $$ = appended(make<MultiNode>(), $1); }
  | keys COMMA key { $$ = appended($1, $3); }
  ;

key
  : name optWeight { $$ = make<WeightStringNode>(text($1), saturatingCast<s32>($2)); }
  ;

optWeight
  : LBRACKET NUMBER RBRACKET { $$ = $2; }
  | /* empty */ { $$ = 1.0f; }
  ;

nameList
  : /* empty */ { $$ = make<MultiStringNode>(); }
  | nameList name
      {
        if ($1 && static_cast<MultiStringNode*>($1)->texts.append(text($2)) < 0) s_outOfMemory = true;
        $$ = $1;
      }
  ;

indexExpr
  : name { $$ = make<BindingDefNode>(text($1), 0); }
  | LBRACKET name RBRACKET { $$ = make<BindingDefNode>(text($2), 1); }
  | indexExpr PLUS indexExpr { $$ = operation(PLUS, $1, $3); }
  | indexExpr MINUS indexExpr { $$ = operation(MINUS, $1, $3); }
  | LPAREN indexExpr RPAREN { $$ = $2; }
  | error { syntaxError(3); YYABORT; }
  ;

optName
  : name { $$ = $1; }
  | /* empty */ { $$ = nullptr; }
  ;

name
  : NAME { $$ = $1; }
  | STRING { $$ = $1; }
  ;

%%

void machineError(const char* message) {
  std::strncpy(s_errorText, message ? message : "", sizeof(s_errorText) - 1);
  s_errorText[sizeof(s_errorText) - 1] = 0;
}

const char* machineErrorText() { return s_errorText; }

bool machineKeepString(Utils::String* string) {
  if (!string) return false;
  if (s_strings.append(string) >= 0) return true;
  delete string;
  return false;
}

bool machineKeepNode(Node* node) {
  if (s_nodes.append(node) >= 0) return true;
  delete node;
  return false;
}

void machineDropStrings() {
  for (Utils::String* s : s_strings) delete s;
  s_strings.clear();
}

namespace {

// Children are listed too: each node is deleted once, on its own.
void freeNodes() {
  for (Node* node : s_nodes) {
    if (MultiNode* multi = dynamic_cast<MultiNode*>(node)) multi->disown();
  }
  for (Node* node : s_nodes) delete node;
  s_nodes.clear();
}

}  // namespace

MultiNode* parseMachineText(Net::ReadStream* stream) {
  machineLexRestart(stream);
  s_result = nullptr;
  s_outOfMemory = false;
  machineLexBegin();
  machineParse();
  MultiNode* root = s_result;
  s_result = nullptr;
  // A tree with a part missing is no tree, the root's included; a scanner
  // that could not go on has reported already.
  if (machineLexFailed()) {
    root = nullptr;
  } else if (s_outOfMemory) {
    reportParseError(0, "out of dynamic memory", machineLexLine());
    root = nullptr;
  }
  if (root) {
    s_nodes.clear();
  } else {
    freeNodes();
  }
  machineDropStrings();
  return root;
}
