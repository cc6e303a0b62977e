/* The grammar of rule scripts. The parser builds the syntax tree while it
   reduces; a node's line is the scanner's line when its production is
   reduced. A syntax error inside a statement is reported with code 0, one
   inside a rule's run limit with code 1, and the parse ends; an error that
   no statement encloses (in an expression read alone) ends it silently. */
%{
#include <cstring>
#include <utility>

#include "game/script/indextable.h"
#include "game/script/operators.h"
#include "game/script/rulelex.h"
#include "game/script/scriptparse.h"
#include "game/script/scripttree.h"
#include "game/script/variant.h"
#include "game/script/vecgrow.h"
#include "utils/zstring.h"

#undef yyparse
#define yyparse ruleParse
#undef yylex
#define yylex ruleNextToken
#undef yyerror
#define yyerror ruleError
#define YYSTYPE RuleValue
#define YYMAXDEPTH 10000

using namespace Zy;

namespace {

Node* s_result;
int s_startToken;
char s_errorText[250];
ScriptReaderListenerEd* s_listener;
// What the running parse has made: nodes (freed if the parse fails), the
// scanner's strings and the parameter records (freed when it ends).
Utils::Vector<Node*> s_nodes;
Utils::Vector<Utils::String*> s_strings;
Utils::Vector<ParameterRecord*> s_records;
bool s_outOfMemory;
// The names among s_strings, by their text: each distinct name is made once.
IndexTable s_names;
Utils::Vector<Utils::String*> s_nameStrings;

int ruleNextToken();

s32 line() { return ruleLexLine(); }

bool keep(Node* node) {
  roomForOneMore(s_nodes);
  if (node && s_nodes.append(node) >= 0) return true;
  delete node;
  s_outOfMemory = true;
  return false;
}

// The list has room before the node is made: a node that could not be
// listed would be deleted with the children its constructor took.
template <class T, class... Args>
T* make(Args&&... args) {
  roomForOneMore(s_nodes);
  T* node = s_nodes.reserve(s_nodes.count() + 1) ? new (std::nothrow) T(std::forward<Args>(args)...) : nullptr;
  return keep(node) ? node : nullptr;
}

const Utils::String& text(const Utils::String* s) {
  static const Utils::String empty;
  return s ? *s : empty;
}

Node* appended(Node* list, Node* child) {
  if (list && !list->appendChild(child)) s_outOfMemory = true;
  return list;
}

Node* plain(s32 kind, Node* a) { return appended(make<Node>(kind, line()), a); }
Node* plain(s32 kind, Node* a, Node* b) { return appended(plain(kind, a), b); }
Node* plain(s32 kind, Node* a, Node* b, Node* c) { return appended(plain(kind, a, b), c); }

Node* operation(s32 op, Node* a) { return appended(make<OperatorNode>(line(), op), a); }
Node* operation(s32 op, Node* a, Node* b) { return appended(operation(op, a), b); }

Node* stringNode(s32 kind, const Utils::String& value) { return make<StringNode>(kind, line(), value); }

// A node whose constructor took children: all of them, or out of memory.
Node* whole(Node* node, u32 children) {
  if (node && node->childCount() != children) s_outOfMemory = true;
  return node;
}

Node* withChild(Node* node, u32 index, Node* child) {
  if (node && !node->setChild(index, child)) s_outOfMemory = true;
  return node;
}

// A call node named and with its receiver (null for a plain call).
Node* namedCall(Node* call, const Utils::String* name, Node* receiver) {
  if (call) static_cast<InvokeActionNode*>(call)->name = text(name);
  return withChild(call, 0, receiver);
}

Node* fork(Node* body) { return plain(NODE_FORK, withChild(make<FunctionDeclarationNode>(line()), 0, body)); }

Node* rule(s32 named, const Utils::String* name, Node* event, s32 limit, Node* body) {
  RuleNode* node = make<RuleNode>(line(), named, event, body);
  if (node) {
    if (limit >= 0) node->runLimit = limit;
    if (name && !name->isEmpty()) node->name = *name;
  }
  return whole(node, 2);
}

Node* event(Node* receiver, const Utils::String* name, Node* patterns) {
  if (!patterns) patterns = stringNode(NODE_EVENT_NAME, Utils::String());
  if (patterns) static_cast<StringNode*>(patterns)->text = text(name);
  return plain(NODE_EVENT, receiver, patterns);
}

Node* literal(ZytVariant* value) {
  Node* node = make<ValueNode>(line(), value);
  if (value) value->Release();
  return node;
}

ParameterRecord* parameter(const Utils::String* name, s32 plain) {
  ParameterRecord* record = new (std::nothrow) ParameterRecord;
  roomForOneMore(s_records);
  if (!record || s_records.append(record) < 0) {
    delete record;
    s_outOfMemory = true;
    return nullptr;
  }
  record->name = text(name);
  record->plain = plain;
  return record;
}

Node* withParameter(Node* function, const ParameterRecord* record) {
  if (function && record && static_cast<FunctionDeclarationNode*>(function)->parameters.append(*record) < 0)
    s_outOfMemory = true;
  return function;
}

Node* firstEntry(Node* entry) {
  VectorNode* aggregate = make<VectorNode>(line());
  if (aggregate && entry && entry->kind == NODE_PAIR) aggregate->form = FORM_MAP;
  return appended(aggregate, entry);
}

Node* nextEntry(Node* list, Node* entry) {
  VectorNode* aggregate = static_cast<VectorNode*>(list);
  if (aggregate && entry && (entry->kind == NODE_PAIR) != (aggregate->form == FORM_MAP)) aggregate->consistent = 0;
  return appended(list, entry);
}

Node* withForm(Node* aggregate, s32 form) {
  if (aggregate) static_cast<VectorNode*>(aggregate)->form = form;
  return aggregate;
}

// path/name, kept with the scanner's strings; null when out of memory (a
// string the list had no room for is gone already).
Utils::String* joinedPath(const Utils::String* path, const Utils::String* name) {
  Utils::String* joined = new (std::nothrow) Utils::String(text(path));
  if (joined) {
    joined->appendChar('/');
    joined->appendChars(text(name).cStr(), text(name).length());
    if (joined->length() != text(path).length() + 1 + text(name).length()) {
      delete joined;
      joined = nullptr;
    }
  }
  if (ruleKeepString(joined)) return joined;
  s_outOfMemory = true;
  return nullptr;
}

// The error alternatives: one report, then the parse ends. A scanner that
// could not go on has reported already.
void syntaxError(s32 code) {
  if (!ruleLexFailed()) reportRuleError(code, s_errorText, line());
}

}  // namespace
%}

%token RT_START_SCRIPT 257 RT_START_EXPRESSION 258
%token <str> RT_IDENTIFIER 259
%token <number> RT_FLOAT 260
%token <integer> RT_INTEGER 261
%token <str> RT_STRING 262
%token RT_THEN 263 RT_FORK 264 RT_RECEIVER 265 RT_LPAREN 266 RT_RPAREN 267
%token RT_LBRACE 268 RT_RBRACE 269 RT_COMMA 270 RT_RBRACKET 271 RT_LBRACKET 272
%token RT_DOT 273 RT_QUESTION 274 RT_AND 275 RT_OR 276 RT_IN 277 RT_NOT 278
%token RT_TRUE 279 RT_FALSE 280 RT_DO 281 RT_EQ 282 RT_NE 283 RT_LE 284
%token RT_LT 285 RT_GT 286 RT_GE 287 RT_ASSIGN 288 RT_AS 289
%token RT_UNARY_MINUS 290 RT_UNARY_PLUS 291 RT_HASH 292 RT_FUNCTION 293
%token RT_ARROW 294 RT_IF 295 RT_ELSE 296 RT_EVENT 297 RT_DECLARE 298
%token RT_WHILE 299 RT_RETURN 300 RT_EXIT 301 RT_DOTDOT 302 RT_FOR 303
%token RT_TERMINATED 304 RT_RULE 305 RT_COLON 306 RT_IMPORT 307 RT_ON 308
%token RT_AT 309 RT_PLUS 310 RT_MINUS 311 RT_STAR 312 RT_SLASH 313
%token RT_CARET 314 RT_PERCENT 315 RT_PLUS_ASSIGN 316 RT_MINUS_ASSIGN 317
%token RT_STAR_ASSIGN 318 RT_SLASH_ASSIGN 319 RT_CARET_ASSIGN 320
%token RT_PERCENT_ASSIGN 321

%type <node> statements statement range parameterPart parameterList parameters
%type <node> argumentList arguments expression conditional assignment closure
%type <node> logical disjunction conjunction negation comparison sum additive
%type <node> multiplicative cast signed power eventTerm call member indexed
%type <node> primary entryList entries entry patternList patterns pattern
%type <node> bindingPattern
%type <str> ruleName importPath
%type <integer> executionLimit assignOp comparisonOp declareMark
%type <parameter> parameter

/* "else" binds to the nearest "if", in statements and in expressions; an
   identifier before "(" is a call, never a statement's end followed by a
   parenthesised target. */
%expect 6

%%

input
  : RT_START_SCRIPT statements { s_result = $2; }
  | RT_START_EXPRESSION expression { s_result = $2; }
  ;

statements
  : statements statement { $$ = $2 ? appended($1, $2) : $1; }
  | /* empty */ { $$ = make<Node>(NODE_STATEMENTS, line()); }
  ;

statement
  : call assignOp expression { $$ = operation($2, $1, $3); }
  | call RT_DOT RT_IDENTIFIER RT_LPAREN argumentList RT_RPAREN { $$ = namedCall($5, $3, $1); }
  | RT_IDENTIFIER RT_LPAREN argumentList RT_RPAREN { $$ = namedCall($3, $1, nullptr); }
  | RT_IMPORT importPath { $$ = make<ImportNode>(line(), text($2)); }
  | RT_WHILE expression RT_DO statement { $$ = plain(NODE_WHILE, $2, $4); }
  | RT_DO statement RT_WHILE expression { $$ = plain(NODE_DO_WHILE, $2, $4); }
  | RT_FOR RT_IDENTIFIER RT_IN range RT_DO statement
      { $$ = whole(make<ForActionNode>(line(), text($2), $4, $6), 2); }
  | RT_RULE ruleName RT_ASSIGN expression RT_ARROW executionLimit RT_LBRACE statements RT_RBRACE
      { $$ = rule(1, $2, $4, $6, $8); }
  | RT_DECLARE RT_IDENTIFIER { $$ = operation(RT_DECLARE, stringNode(NODE_NAME, text($2)), nullptr); }
  | RT_DECLARE RT_IDENTIFIER declareMark RT_ASSIGN expression
      {
        Node* name = make<StringNode>(NODE_NAME, $3, text($2));
        $$ = operation(RT_DECLARE, name, $5);
      }
  | RT_IF expression RT_THEN statement { $$ = plain(NODE_IF, $2, $4, nullptr); }
  | RT_IF expression RT_THEN statement RT_ELSE statement { $$ = plain(NODE_IF, $2, $4, $6); }
  | RT_LBRACE statements RT_RBRACE { $$ = whole(make<BlockNode>(line(), $2), 1); }
  | RT_FORK statement { $$ = fork($2); }
  | RT_RETURN expression { $$ = plain(NODE_RETURN, $2); }
  | RT_EXIT { $$ = plain(NODE_RETURN, nullptr); }
  | error { syntaxError(PARSE_ERROR_STATEMENT); YYABORT; }
  ;

declareMark
  : /* empty */ { $$ = line(); }
  ;

ruleName
  : RT_IDENTIFIER { $$ = $1; }
  | /* empty */ { $$ = nullptr; }
  ;

executionLimit
  : RT_LBRACKET RT_INTEGER RT_RBRACKET { $$ = $2; }
  | /* empty */ { $$ = -1; }
  | error { syntaxError(PARSE_ERROR_RUN_LIMIT); YYABORT; }
  ;

importPath
  : importPath RT_DOT RT_IDENTIFIER { $$ = joinedPath($1, $3); }
  | RT_IDENTIFIER { $$ = $1; }
  | RT_STRING { $$ = $1; }
  ;

assignOp
  : RT_ASSIGN { $$ = RT_ASSIGN; }
  | RT_PLUS_ASSIGN { $$ = RT_PLUS_ASSIGN; }
  | RT_MINUS_ASSIGN { $$ = RT_MINUS_ASSIGN; }
  | RT_STAR_ASSIGN { $$ = RT_STAR_ASSIGN; }
  | RT_SLASH_ASSIGN { $$ = RT_SLASH_ASSIGN; }
  | RT_CARET_ASSIGN { $$ = RT_CARET_ASSIGN; }
  | RT_PERCENT_ASSIGN { $$ = RT_PERCENT_ASSIGN; }
  ;

range
  : expression { $$ = $1; }
  | expression RT_DOTDOT expression { $$ = plain(NODE_RANGE, $1, $3); }
  ;

parameterPart
  : RT_LPAREN parameterList RT_RPAREN { $$ = $2; }
  | /* empty */ { $$ = make<FunctionDeclarationNode>(line()); }
  ;

parameterList
  : parameters { $$ = $1; }
  | /* empty */ { $$ = make<FunctionDeclarationNode>(line()); }
  ;

parameters
  : parameters RT_COMMA parameter { $$ = withParameter($1, $3); }
  | parameter { $$ = withParameter(make<FunctionDeclarationNode>(line()), $1); }
  ;

parameter
  : RT_IDENTIFIER { $$ = parameter($1, 1); }
  | RT_AT RT_IDENTIFIER { $$ = parameter($2, 0); }
  ;

argumentList
  : arguments { $$ = $1; }
  | /* empty */ { $$ = make<InvokeActionNode>(line()); }
  ;

arguments
  : arguments RT_COMMA expression { $$ = appended($1, $3); }
  | expression { $$ = appended(whole(make<InvokeActionNode>(line()), 1), $1); }
  ;

expression
  : conditional { $$ = $1; }
  ;

conditional
  : assignment { $$ = $1; }
  | RT_IF expression RT_THEN expression { $$ = plain(NODE_IF, $2, $4, nullptr); }
  | RT_IF expression RT_THEN expression RT_ELSE expression { $$ = plain(NODE_IF, $2, $4, $6); }
  ;

assignment
  : closure { $$ = $1; }
  | logical assignOp assignment { $$ = operation($2, $1, $3); }
  ;

closure
  : logical { $$ = $1; }
  | RT_ON expression RT_DO executionLimit RT_LBRACE statements RT_RBRACE { $$ = rule(0, nullptr, $2, $4, $6); }
  | RT_FUNCTION parameterPart RT_LBRACE statements RT_RBRACE { $$ = withChild($2, 0, $4); }
  | RT_FUNCTION parameterPart RT_COLON expression { $$ = withChild($2, 0, $4); }
  ;

logical
  : disjunction { $$ = $1; }
  ;

disjunction
  : conjunction { $$ = $1; }
  | disjunction RT_OR conjunction { $$ = operation(RT_OR, $1, $3); }
  ;

conjunction
  : negation { $$ = $1; }
  | conjunction RT_AND negation { $$ = operation(RT_AND, $1, $3); }
  ;

negation
  : comparison { $$ = $1; }
  | RT_NOT comparison { $$ = operation(RT_NOT, $2); }
  ;

comparison
  : sum { $$ = $1; }
  | comparison comparisonOp sum { $$ = operation($2, $1, $3); }
  ;

comparisonOp
  : RT_EQ { $$ = RT_EQ; }
  | RT_NE { $$ = RT_NE; }
  | RT_GE { $$ = RT_GE; }
  | RT_GT { $$ = RT_GT; }
  | RT_LE { $$ = RT_LE; }
  | RT_LT { $$ = RT_LT; }
  ;

sum
  : additive { $$ = $1; }
  ;

additive
  : multiplicative { $$ = $1; }
  | additive RT_PLUS multiplicative { $$ = operation(RT_PLUS, $1, $3); }
  | additive RT_MINUS multiplicative { $$ = operation(RT_MINUS, $1, $3); }
  ;

multiplicative
  : cast { $$ = $1; }
  | multiplicative RT_STAR power { $$ = operation(RT_STAR, $1, $3); }
  | multiplicative RT_SLASH power { $$ = operation(RT_SLASH, $1, $3); }
  ;

cast
  : signed { $$ = $1; }
  | cast RT_AS RT_IDENTIFIER { $$ = appended(stringNode(NODE_CAST, text($3)), $1); }
  | cast RT_AS RT_EVENT { $$ = appended(stringNode(NODE_CAST, Utils::String("event")), $1); }
  | cast RT_AS RT_RULE { $$ = appended(stringNode(NODE_CAST, Utils::String("rule")), $1); }
  | cast RT_AS RT_FUNCTION { $$ = appended(stringNode(NODE_CAST, Utils::String("function")), $1); }
  ;

signed
  : power { $$ = $1; }
  | RT_MINUS signed { $$ = operation(RT_UNARY_MINUS, $2); }
  | RT_PLUS signed { $$ = operation(RT_UNARY_PLUS, $2); }
  ;

power
  : eventTerm { $$ = $1; }
  | power RT_CARET eventTerm { $$ = operation(RT_CARET, $1, $3); }
  | power RT_PERCENT eventTerm { $$ = operation(RT_PERCENT, $1, $3); }
  ;

eventTerm
  : call { $$ = $1; }
  | RT_EVENT RT_IDENTIFIER { $$ = event(nullptr, $2, nullptr); }
  | RT_EVENT RT_IDENTIFIER RT_LPAREN patternList RT_RPAREN { $$ = event(nullptr, $2, $4); }
  | eventTerm RT_TERMINATED { $$ = plain(NODE_TERMINATED, $1); }
  | eventTerm RT_RECEIVER RT_IDENTIFIER { $$ = event($1, $3, nullptr); }
  | eventTerm RT_RECEIVER RT_IDENTIFIER RT_LPAREN patternList RT_RPAREN { $$ = event($1, $3, $5); }
  ;

call
  : member { $$ = $1; }
  | RT_IDENTIFIER RT_LPAREN argumentList RT_RPAREN { $$ = namedCall($3, $1, nullptr); }
  | RT_FORK RT_LBRACE statements RT_RBRACE { $$ = fork($3); }
  ;

member
  : indexed { $$ = $1; }
  | call RT_DOT RT_IDENTIFIER RT_LPAREN argumentList RT_RPAREN { $$ = namedCall($5, $3, $1); }
  | call RT_DOT RT_IDENTIFIER { $$ = appended(stringNode(NODE_MEMBER, text($3)), $1); }
  | call RT_DOT RT_STRING { $$ = appended(stringNode(NODE_MEMBER, text($3)), $1); }
  | call RT_DOT RT_TERMINATED { $$ = appended(stringNode(NODE_MEMBER, Utils::String("terminated")), $1); }
  ;

indexed
  : primary { $$ = $1; }
  | indexed RT_LBRACKET expression RT_RBRACKET { $$ = operation(RT_LBRACKET, $1, $3); }
  ;

primary
  : RT_IDENTIFIER { $$ = stringNode(NODE_NAME, text($1)); }
  | RT_STRING
      {
        $$ = literal(newStringVariant(text($1)));
      }
  | RT_INTEGER
      {
        ZytVariant* value = newVariant();
        if (value) *value->integerRef() = $1;
        $$ = literal(value);
      }
  | RT_FLOAT
      {
        ZytVariant* value = newVariant();
        if (value) *value->floatRef() = $1;
        $$ = literal(value);
      }
  | RT_TRUE
      {
        ZytVariant* value = newVariant();
        if (value) *value->booleanRef() = 1;
        $$ = literal(value);
      }
  | RT_FALSE
      {
        ZytVariant* value = newVariant();
        if (value) *value->booleanRef() = 0;
        $$ = literal(value);
      }
  | RT_HASH RT_LPAREN RT_COLON RT_RPAREN { $$ = withForm(make<VectorNode>(line()), FORM_MAP); }
  | RT_HASH RT_LPAREN entryList RT_RPAREN { $$ = $3; }
  | RT_HASH RT_LBRACKET entryList RT_RBRACKET { $$ = withForm($3, FORM_VECTOR); }
  | RT_LPAREN expression RT_RPAREN { $$ = $2; }
  ;

entryList
  : entries { $$ = $1; }
  | entries RT_COMMA { $$ = $1; }
  | /* empty */ { $$ = make<VectorNode>(line()); }
  | RT_COMMA { $$ = make<VectorNode>(line()); }
  ;

entries
  : entries RT_COMMA entry { $$ = nextEntry($1, $3); }
  | entry { $$ = firstEntry($1); }
  ;

entry
  : expression { $$ = $1; }
  | expression RT_COLON expression { $$ = plain(NODE_PAIR, $1, $3); }
  ;

patternList
  : patterns { $$ = $1; }
  | /* empty */ { $$ = stringNode(NODE_EVENT_NAME, Utils::String()); }
  ;

patterns
  : patterns RT_COMMA pattern { $$ = appended($1, $3); }
  | pattern { $$ = appended(stringNode(NODE_EVENT_NAME, Utils::String()), $1); }
  ;

pattern
  : bindingPattern { $$ = $1; }
  | expression { $$ = $1; }
  ;

bindingPattern
  : RT_IDENTIFIER RT_QUESTION { $$ = plain(NODE_BINDING, stringNode(NODE_NAME, text($1))); }
  | RT_QUESTION { $$ = plain(NODE_BINDING, nullptr); }
  ;

%%

namespace {

// The start code first, then the scanner's tokens; a negative one ends the
// input.
int ruleNextToken() {
  if (s_startToken) {
    const int start = s_startToken;
    s_startToken = 0;
    return start;
  }
  const int token = ruleLex();
  return token < 0 ? 0 : token;
}

// Children are listed too: each node is deleted once, on its own.
void freeNodes() {
  for (Node* node : s_nodes) node->children.clear();
  for (Node* node : s_nodes) delete node;
  s_nodes.clear();
}

void dropRecords() {
  for (ParameterRecord* record : s_records) delete record;
  s_records.clear();
}

}  // namespace

void ruleError(const char* message) {
  std::strncpy(s_errorText, message ? message : "", sizeof(s_errorText) - 1);
  s_errorText[sizeof(s_errorText) - 1] = 0;
}

const char* ruleErrorText() { return s_errorText; }

void reportRuleError(s32 code, const char* text, s32 line) {
  if (s_listener) s_listener->error(code, text, line);
}

bool ruleKeepString(Utils::String* string) {
  if (!string) return false;
  roomForOneMore(s_strings);
  if (s_strings.append(string) >= 0) return true;
  delete string;
  return false;
}

Utils::String* ruleKeepName(const char* text, u32 n) {
  const u32 hash = IndexTable::hashBytes(text, n);
  const s32 known = s_names.find(hash, [&](u32 i) {
    const Utils::String& name = *s_nameStrings[i];
    return name.length() == n && std::memcmp(name.cStr(), text, n) == 0;
  });
  if (known >= 0) return s_nameStrings[(u32)known];
  Utils::String* name = new (std::nothrow) Utils::String(text, n);
  if (name && name->length() != n) {
    delete name;
    name = nullptr;
  }
  if (!ruleKeepString(name)) return nullptr;
  roomForOneMore(s_nameStrings);
  // Not listed by text: the name is still kept, only made again next time.
  if (s_nameStrings.append(name) >= 0 && !s_names.insert(hash, s_nameStrings.count() - 1))
    s_nameStrings.removeAt(s_nameStrings.count() - 1);
  return name;
}

void ruleDropStrings() {
  s_names.clear();
  s_nameStrings.clear();
  for (Utils::String* s : s_strings) delete s;
  s_strings.clear();
}

namespace Zy {

Node* parseRuleScript(s32 mode, Net::ReadStream* stream, ScriptReaderListenerEd* listener) {
  s_listener = listener;
  ruleLexRestart(stream);
  ruleLexBegin();
  s_result = nullptr;
  s_outOfMemory = false;
  s_errorText[0] = 0;
  s_startToken = mode == PARSE_EXPRESSION ? RT_START_EXPRESSION : RT_START_SCRIPT;
  const int status = ruleParse();
  Node* root = status == 0 ? s_result : nullptr;
  s_result = nullptr;
  if (ruleLexFailed()) root = nullptr;
  // A tree with a part missing is no tree.
  if (root && s_outOfMemory) {
    reportRuleError(PARSE_ERROR_STATEMENT, "out of dynamic memory", ruleLexLine());
    root = nullptr;
  }
  if (root) {
    s_nodes.clear();
  } else {
    freeNodes();
  }
  ruleDropStrings();
  dropRecords();
  ruleLexEnd();
  s_listener = nullptr;
  return root;
}

}  // namespace Zy
