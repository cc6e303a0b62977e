/* An independent reading of the machine text grammar: for each input line
   of tokens (NAME:x, STRING:x, NUMBER:x or a token's name) it prints the
   syntax tree in prefix form, or ERROR and the code of the construct that
   took the error. Built by the machine parser tests with bison. */
%{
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
%}
%define api.value.type {std::string}
/* Default reductions only where a state has nothing else to do, as
   traditional yacc parsers make them: an error is found before a
   construct that the wrong token cannot continue is closed. */
%define lr.default-reduction consistent
%token NAME NUMBER STRING STATE SEQUENCE TRANSITIONS MODES LBRACE RBRACE LPAREN RPAREN
%token PLUS MINUS DOLLAR COLON EQUALS STAR COMMA EVENT MACHINE BINDING BRANCH MERGE
%token USER_ACTION SPEED START EXTENDS FAILURES LBRACKET RBRACKET TRANSITION FAIL NONE
%left PLUS
%left MINUS
%%
file: definitions { result = "(file" + $1 + ")"; } ;
definitions: %empty { $$ = ""; } | definitions definition { $$ = $1 + " " + $2; } ;
definition
  : MACHINE optName LBRACE machineItems RBRACE { $$ = "(machine " + q($2) + $4 + ")"; }
  | BINDING name EQUALS indexExpr { $$ = "(binding " + q($2) + " " + $4 + ")"; }
  | error { errorCode = 0; YYABORT; }
  ;
machineItems: %empty { $$ = ""; } | machineItems machineItem { $$ = $1 + " " + $2; } ;
machineItem
  : STATE optName optExtends LBRACE stateItems RBRACE { $$ = "(state " + q($2) + " " + q($3) + $5 + ")"; }
  | BINDING EQUALS indexExpr { $$ = "(binding \"\" " + $3 + ")"; }
  | MODES LBRACE nameList RBRACE { $$ = "(modes" + $3 + ")"; }
  | FAILURES LBRACE nameList RBRACE { $$ = "(failures" + $3 + ")"; }
  | START EQUALS name { $$ = "(start " + q($3) + ")"; }
  | SPEED EQUALS NUMBER { $$ = "(speed " + $3 + ")"; }
  | definition
  ;
optExtends: EXTENDS name { $$ = $2; } | %empty { $$ = ""; } ;
stateItems: %empty { $$ = ""; } | stateItems stateItem { $$ = $1 + " " + $2; } ;
stateItem
  : SEQUENCE EQUALS sequence { $$ = "(seq 0" + $3 + ")"; }
  | TRANSITIONS LBRACE transitionList RBRACE { $$ = "(transitions" + $3 + ")"; }
  | error { errorCode = 1; YYABORT; }
  ;
sequence
  : firstAction moreActions { $$ = " " + $1 + $2; }
  | NONE { $$ = ""; }
  | error { errorCode = 2; YYABORT; }
  ;
firstAction: signedAction | action ;
moreActions: %empty { $$ = ""; } | moreActions signedAction { $$ = $1 + " " + $2; } ;
signedAction
  : PLUS action { $$ = $2; }
  | MINUS action {
      // A play's speed changes sign.
      if ($2.compare(0, 6, "(play ") == 0) {
        std::istringstream in($2.substr(6));
        double speed;
        in >> speed;
        std::string rest;
        std::getline(in, rest);
        char text[64];
        std::snprintf(text, sizeof(text), "%g", (double)(float)-speed);
        $$ = "(play " + std::string(text) + rest;
      } else {
        $$ = $2;
      }
    }
  ;
action
  : name { $$ = "(play 1 " + q($1) + ")"; }
  | NUMBER STAR name { $$ = "(play " + $1 + " " + q($3) + ")"; }
  | EVENT LPAREN name RPAREN { $$ = "(event " + q($3) + ")"; }
  | TRANSITION LPAREN name RPAREN { $$ = "(mode " + q($3) + ")"; }
  | BRANCH LPAREN name RPAREN { $$ = "(branch " + q($3) + " 0 \"\")"; }
  | BRANCH LPAREN name COMMA NUMBER RPAREN { $$ = "(branch " + q($3) + " " + $5 + " \"\")"; }
  | BRANCH LPAREN name COMMA NUMBER COMMA name RPAREN { $$ = "(branch " + q($3) + " " + $5 + " " + q($7) + ")"; }
  | MERGE { $$ = "merge"; }
  | USER_ACTION LPAREN name COMMA name RPAREN { $$ = "(user " + q($3) + " " + q($5) + ")"; }
  ;
transitionList: %empty { $$ = ""; } | transitionList transition { $$ = $1 + " " + $2; } ;
transition: keys COLON target { $$ = "(tr (keys" + $1 + ") " + $3 + ")"; } ;
target
  : DOLLAR PLUS sequence { $$ = "(seq -1" + $3 + ")"; }
  | NUMBER PLUS sequence { $$ = "(seq " + $1 + $3 + ")"; }
  | sequence { $$ = "(seq 0" + $1 + ")"; }
  | FAIL { $$ = "fail"; }
  ;
keys: key { $$ = " " + $1; } | keys COMMA key { $$ = $1 + " " + $3; } ;
key: name optWeight { $$ = q($1) + "[" + $2 + "]"; } ;
optWeight
  : LBRACKET NUMBER RBRACKET { $$ = std::to_string((long)std::strtod($2.c_str(), nullptr)); }
  | %empty { $$ = "1"; }
  ;
nameList: %empty { $$ = ""; } | nameList name { $$ = $1 + " " + q($2); } ;
indexExpr
  : name { $$ = q($1); }
  | LBRACKET name RBRACKET { $$ = "[" + q($2) + "]"; }
  | indexExpr PLUS indexExpr { $$ = "(+ " + $1 + " " + $3 + ")"; }
  | indexExpr MINUS indexExpr { $$ = "(- " + $1 + " " + $3 + ")"; }
  | LPAREN indexExpr RPAREN { $$ = $2; }
  | error { errorCode = 3; YYABORT; }
  ;
optName: name | %empty { $$ = ""; } ;
name: NAME | STRING ;
%%
static const char* names[] = {"NAME", "NUMBER", "STRING", "STATE", "SEQUENCE", "TRANSITIONS", "MODES",
  "LBRACE", "RBRACE", "LPAREN", "RPAREN", "PLUS", "MINUS", "DOLLAR", "COLON", "EQUALS", "STAR", "COMMA",
  "EVENT", "MACHINE", "BINDING", "BRANCH", "MERGE", "USER_ACTION", "SPEED", "START", "EXTENDS", "FAILURES",
  "LBRACKET", "RBRACKET", "TRANSITION", "FAIL", "NONE"};
static const int codes[] = {NAME, NUMBER, STRING, STATE, SEQUENCE, TRANSITIONS, MODES, LBRACE, RBRACE,
  LPAREN, RPAREN, PLUS, MINUS, DOLLAR, COLON, EQUALS, STAR, COMMA, EVENT, MACHINE, BINDING, BRANCH, MERGE,
  USER_ACTION, SPEED, START, EXTENDS, FAILURES, LBRACKET, RBRACKET, TRANSITION, FAIL, NONE};
int yylex() {
  if (next >= tokens.size()) return 0;
  const std::string t = tokens[next++];
  const size_t colon = t.find(':');
  const std::string kind = t.substr(0, colon);
  yylval = colon == std::string::npos ? "" : t.substr(colon + 1);
  if (kind == "NUMBER") {
    char text[64];
    std::snprintf(text, sizeof(text), "%g", (double)(float)std::strtod(yylval.c_str(), nullptr));
    yylval = text;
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
    while (in >> t) tokens.push_back(t);
    result.clear();
    errorCode = -1;
    if (yyparse() == 0)
      std::cout << result << "\n";
    else
      std::cout << "ERROR " << errorCode << "\n";
  }
}
