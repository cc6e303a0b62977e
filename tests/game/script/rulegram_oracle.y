/* An independent reading of the rule script grammar: for each input line
   (a mode word, S for a script or E for one expression, then tokens:
   IDENTIFIER:x, STRING:x, NUMBER:x (a float when it has a point) or a
   token's name) it prints
   the syntax tree in prefix form, or ERROR and the code of the error
   alternative that took the error (-1: none did). Built by the rule parser
   tests with bison. */
%{
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>
struct V {
  std::string s;                    /* a finished node, a text */
  std::vector<std::string> items;   /* children of a list being built */
  std::vector<std::string> params;  /* parameters of a function */
  int form = 0;
  int consistent = 1;
  int num = 0;
  bool pair = false;                /* this entry is a key-value entry */
};
static std::vector<std::string> tokens;
static size_t next;
static std::string result;
static int errorCode;
static int startToken;
int yylex();
void yyerror(const char*) {}
static std::string q(const std::string& s) { return "\"" + s + "\""; }
static std::string node(const std::string& head, const std::vector<std::string>& children) {
  std::string out = "(" + head;
  for (const std::string& c : children) out += " " + c;
  return out + ")";
}
static std::string op(int code, const std::string& a) { return node("9 " + std::to_string(code), {a}); }
static std::string op(int code, const std::string& a, const std::string& b) {
  return node("9 " + std::to_string(code), {a, b});
}
static std::string function(const V& params, const std::string& body) {
  std::string head = "20 [";
  for (size_t i = 0; i < params.params.size(); ++i) head += (i ? " " : "") + params.params[i];
  return node(head + "]", {body});
}
static std::string call(const std::string& name, const std::string& receiver, const V& args) {
  std::vector<std::string> children = {receiver};
  children.insert(children.end(), args.items.begin(), args.items.end());
  return node("15 " + q(name), children);
}
static std::string eventTerm(const std::string& receiver, const std::string& name, const V& patterns) {
  return node("3", {receiver, node("0 " + q(name), patterns.items)});
}
static std::string aggregate(int form, const V& entries) {
  return node("5 " + std::to_string(form) + " " + std::to_string(entries.consistent), entries.items);
}
static std::string rule(int named, int limit, const std::string& name, const std::string& e, const std::string& body) {
  return node("11 " + std::to_string(named) + " " + std::to_string(limit) + " " + q(name), {e, body});
}
%}
%define api.value.type {V}
/* A default reduction in every state that has reductions, as the
   parser under test makes them. */
%define lr.default-reduction most
%token START_SCRIPT START_EXPRESSION
%token IDENTIFIER FLOAT INTEGER STRING THEN FORK RECEIVER LPAREN RPAREN LBRACE RBRACE COMMA
%token RBRACKET LBRACKET DOT QUESTION AND OR IN NOT TRUE FALSE DO EQ NE LE LT GT GE ASSIGN AS
%token HASH FUNCTION ARROW IF ELSE EVENT DECLARE WHILE RETURN EXIT DOTDOT FOR TERMINATED RULE
%token COLON IMPORT ON AT PLUS MINUS STAR SLASH CARET PERCENT PLUS_ASSIGN MINUS_ASSIGN
%token STAR_ASSIGN SLASH_ASSIGN CARET_ASSIGN PERCENT_ASSIGN
%expect 6
%%
input
  : START_SCRIPT stmts { result = node("13", $2.items); }
  | START_EXPRESSION expr { result = $2.s; }
  ;
stmts: %empty { $$ = V(); } | stmts stmt { $$ = $1; $$.items.push_back($2.s); } ;
stmt
  : call asg expr { $$.s = op($2.num, $1.s, $3.s); }
  | call DOT IDENTIFIER LPAREN argl RPAREN { $$.s = call($3.s, $1.s, $5); }
  | IDENTIFIER LPAREN argl RPAREN { $$.s = call($1.s, "-", $3); }
  | IMPORT ipath { $$.s = node("22 " + q($2.s) + " 1", {}); }
  | WHILE expr DO stmt { $$.s = node("16", {$2.s, $4.s}); }
  | DO stmt WHILE expr { $$.s = node("17", {$2.s, $4.s}); }
  | FOR IDENTIFIER IN range DO stmt { $$.s = node("18 " + q($2.s), {$4.s, $6.s}); }
  | RULE rname ASSIGN expr ARROW limit LBRACE stmts RBRACE
      { $$.s = rule(1, $6.num, $2.s, $4.s, node("13", $8.items)); }
  | DECLARE IDENTIFIER { $$.s = op(298, node("2 " + q($2.s), {}), "-"); }
  | DECLARE IDENTIFIER mark ASSIGN expr { $$.s = op(298, node("2 " + q($2.s), {}), $5.s); }
  | IF expr THEN stmt { $$.s = node("14", {$2.s, $4.s, "-"}); }
  | IF expr THEN stmt ELSE stmt { $$.s = node("14", {$2.s, $4.s, $6.s}); }
  | LBRACE stmts RBRACE { $$.s = node("12", {node("13", $2.items)}); }
  | FORK stmt { $$.s = node("6", {function(V(), $2.s)}); }
  | RETURN expr { $$.s = node("21", {$2.s}); }
  | EXIT { $$.s = node("21", {"-"}); }
  | error { errorCode = 0; YYABORT; }
  ;
mark: %empty { $$ = V(); } ;
rname: IDENTIFIER { $$ = $1; } | %empty { $$ = V(); } ;
limit
  : LBRACKET INTEGER RBRACKET { $$.num = std::atoi($2.s.c_str()); }
  | %empty { $$.num = -1; }
  | error { errorCode = 1; YYABORT; }
  ;
ipath: ipath DOT IDENTIFIER { $$.s = $1.s + "/" + $3.s; } | IDENTIFIER { $$ = $1; } | STRING { $$ = $1; } ;
asg
  : ASSIGN { $$.num = 288; } | PLUS_ASSIGN { $$.num = 316; } | MINUS_ASSIGN { $$.num = 317; }
  | STAR_ASSIGN { $$.num = 318; } | SLASH_ASSIGN { $$.num = 319; } | CARET_ASSIGN { $$.num = 320; }
  | PERCENT_ASSIGN { $$.num = 321; }
  ;
range: expr { $$ = $1; } | expr DOTDOT expr { $$.s = node("7", {$1.s, $3.s}); } ;
ppart: LPAREN plist RPAREN { $$ = $2; } | %empty { $$ = V(); } ;
plist: params { $$ = $1; } | %empty { $$ = V(); } ;
params: params COMMA param { $$ = $1; $$.params.push_back($3.s); } | param { $$ = V(); $$.params.push_back($1.s); } ;
param: IDENTIFIER { $$.s = $1.s; } | AT IDENTIFIER { $$.s = "@" + $2.s; } ;
argl: args { $$ = $1; } | %empty { $$ = V(); } ;
args: args COMMA expr { $$ = $1; $$.items.push_back($3.s); } | expr { $$ = V(); $$.items.push_back($1.s); } ;
expr: cond { $$ = $1; } ;
cond
  : assign { $$ = $1; }
  | IF expr THEN expr { $$.s = node("14", {$2.s, $4.s, "-"}); }
  | IF expr THEN expr ELSE expr { $$.s = node("14", {$2.s, $4.s, $6.s}); }
  ;
assign: closure { $$ = $1; } | logical asg assign { $$.s = op($2.num, $1.s, $3.s); } ;
closure
  : logical { $$ = $1; }
  | ON expr DO limit LBRACE stmts RBRACE { $$.s = rule(0, $4.num, "", $2.s, node("13", $6.items)); }
  | FUNCTION ppart LBRACE stmts RBRACE { $$.s = function($2, node("13", $4.items)); }
  | FUNCTION ppart COLON expr { $$.s = function($2, $4.s); }
  ;
logical: or { $$ = $1; } ;
or: and { $$ = $1; } | or OR and { $$.s = op(276, $1.s, $3.s); } ;
and: not { $$ = $1; } | and AND not { $$.s = op(275, $1.s, $3.s); } ;
not: cmp { $$ = $1; } | NOT cmp { $$.s = op(278, $2.s); } ;
cmp: sum { $$ = $1; } | cmp cmpop sum { $$.s = op($2.num, $1.s, $3.s); } ;
cmpop
  : EQ { $$.num = 282; } | NE { $$.num = 283; } | GE { $$.num = 287; } | GT { $$.num = 286; }
  | LE { $$.num = 284; } | LT { $$.num = 285; }
  ;
sum: add { $$ = $1; } ;
add: mul { $$ = $1; } | add PLUS mul { $$.s = op(310, $1.s, $3.s); } | add MINUS mul { $$.s = op(311, $1.s, $3.s); } ;
mul: cast { $$ = $1; } | mul STAR pow { $$.s = op(312, $1.s, $3.s); } | mul SLASH pow { $$.s = op(313, $1.s, $3.s); } ;
cast
  : sign { $$ = $1; }
  | cast AS IDENTIFIER { $$.s = node("19 " + q($3.s), {$1.s}); }
  | cast AS EVENT { $$.s = node("19 \"event\"", {$1.s}); }
  | cast AS RULE { $$.s = node("19 \"rule\"", {$1.s}); }
  | cast AS FUNCTION { $$.s = node("19 \"function\"", {$1.s}); }
  ;
sign: pow { $$ = $1; } | MINUS sign { $$.s = op(290, $2.s); } | PLUS sign { $$.s = op(291, $2.s); } ;
pow: ev { $$ = $1; } | pow CARET ev { $$.s = op(314, $1.s, $3.s); } | pow PERCENT ev { $$.s = op(315, $1.s, $3.s); } ;
ev
  : call { $$ = $1; }
  | EVENT IDENTIFIER { $$.s = eventTerm("-", $2.s, V()); }
  | EVENT IDENTIFIER LPAREN pats RPAREN { $$.s = eventTerm("-", $2.s, $4); }
  | ev TERMINATED { $$.s = node("4", {$1.s}); }
  | ev RECEIVER IDENTIFIER { $$.s = eventTerm($1.s, $3.s, V()); }
  | ev RECEIVER IDENTIFIER LPAREN pats RPAREN { $$.s = eventTerm($1.s, $3.s, $5); }
  ;
call
  : member { $$ = $1; }
  | IDENTIFIER LPAREN argl RPAREN { $$.s = call($1.s, "-", $3); }
  | FORK LBRACE stmts RBRACE { $$.s = node("6", {function(V(), node("13", $3.items))}); }
  ;
member
  : index { $$ = $1; }
  | call DOT IDENTIFIER LPAREN argl RPAREN { $$.s = call($3.s, $1.s, $5); }
  | call DOT IDENTIFIER { $$.s = node("10 " + q($3.s), {$1.s}); }
  | call DOT STRING { $$.s = node("10 " + q($3.s), {$1.s}); }
  | call DOT TERMINATED { $$.s = node("10 \"terminated\"", {$1.s}); }
  ;
index: prim { $$ = $1; } | index LBRACKET expr RBRACKET { $$.s = op(272, $1.s, $3.s); } ;
prim
  : IDENTIFIER { $$.s = node("2 " + q($1.s), {}); }
  | STRING { $$.s = node("1 " + q($1.s), {}); }
  | INTEGER { $$.s = node("1 i" + $1.s, {}); }
  | FLOAT { $$.s = node("1 f" + $1.s, {}); }
  | TRUE { $$.s = node("1 b1", {}); }
  | FALSE { $$.s = node("1 b0", {}); }
  | HASH LPAREN COLON RPAREN { $$.s = aggregate(1, V()); }
  | HASH LPAREN elist RPAREN { $$.s = aggregate($3.form, $3); }
  | HASH LBRACKET elist RBRACKET { $$.s = aggregate(2, $3); }
  | LPAREN expr RPAREN { $$ = $2; }
  ;
elist: ents { $$ = $1; } | ents COMMA { $$ = $1; } | %empty { $$ = V(); } | COMMA { $$ = V(); } ;
ents
  : ents COMMA ent { $$ = $1; if ($3.pair != ($$.form == 1)) $$.consistent = 0; $$.items.push_back($3.s); }
  | ent { $$ = V(); $$.form = $1.pair ? 1 : 0; $$.items.push_back($1.s); }
  ;
ent: expr { $$ = $1; $$.pair = false; } | expr COLON expr { $$.s = node("23", {$1.s, $3.s}); $$.pair = true; } ;
pats: patl { $$ = $1; } | %empty { $$ = V(); } ;
patl: patl COMMA pat { $$ = $1; $$.items.push_back($3.s); } | pat { $$ = V(); $$.items.push_back($1.s); } ;
pat: bind { $$ = $1; } | expr { $$ = $1; } ;
bind: IDENTIFIER QUESTION { $$.s = node("8", {node("2 " + q($1.s), {})}); } | QUESTION { $$.s = node("8", {"-"}); } ;
%%
static const char* names[] = {"IDENTIFIER", "FLOAT", "INTEGER", "STRING", "THEN", "FORK", "RECEIVER",
  "LPAREN", "RPAREN", "LBRACE", "RBRACE", "COMMA", "RBRACKET", "LBRACKET", "DOT", "QUESTION", "AND", "OR",
  "IN", "NOT", "TRUE", "FALSE", "DO", "EQ", "NE", "LE", "LT", "GT", "GE", "ASSIGN", "AS", "HASH", "FUNCTION",
  "ARROW", "IF", "ELSE", "EVENT", "DECLARE", "WHILE", "RETURN", "EXIT", "DOTDOT", "FOR", "TERMINATED", "RULE",
  "COLON", "IMPORT", "ON", "AT", "PLUS", "MINUS", "STAR", "SLASH", "CARET", "PERCENT", "PLUS_ASSIGN",
  "MINUS_ASSIGN", "STAR_ASSIGN", "SLASH_ASSIGN", "CARET_ASSIGN", "PERCENT_ASSIGN"};
static const int codes[] = {IDENTIFIER, FLOAT, INTEGER, STRING, THEN, FORK, RECEIVER, LPAREN, RPAREN,
  LBRACE, RBRACE, COMMA, RBRACKET, LBRACKET, DOT, QUESTION, AND, OR, IN, NOT, TRUE, FALSE, DO, EQ, NE, LE, LT,
  GT, GE, ASSIGN, AS, HASH, FUNCTION, ARROW, IF, ELSE, EVENT, DECLARE, WHILE, RETURN, EXIT, DOTDOT, FOR,
  TERMINATED, RULE, COLON, IMPORT, ON, AT, PLUS, MINUS, STAR, SLASH, CARET, PERCENT, PLUS_ASSIGN,
  MINUS_ASSIGN, STAR_ASSIGN, SLASH_ASSIGN, CARET_ASSIGN, PERCENT_ASSIGN};
int yylex() {
  if (startToken) {
    const int t = startToken;
    startToken = 0;
    return t;
  }
  if (next >= tokens.size()) return 0;
  const std::string t = tokens[next++];
  const size_t colon = t.find(':');
  std::string kind = t.substr(0, colon);
  yylval = V();
  yylval.s = colon == std::string::npos ? "" : t.substr(colon + 1);
  if (kind == "NUMBER") kind = yylval.s.find('.') == std::string::npos ? "INTEGER" : "FLOAT";
  if (kind == "FLOAT") {
    char text[64];
    std::snprintf(text, sizeof(text), "%g", (double)(float)std::strtod(yylval.s.c_str(), nullptr));
    yylval.s = text;
  }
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
    in >> t;
    startToken = t == "E" ? START_EXPRESSION : START_SCRIPT;
    while (in >> t) tokens.push_back(t);
    result.clear();
    errorCode = -1;
    if (yyparse() == 0)
      std::cout << result << "\n";
    else
      std::cout << "ERROR " << errorCode << "\n";
  }
}
