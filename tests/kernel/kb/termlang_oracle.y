/* An independent reading of the term grammar: prints each input line's
   parse tree in prefix form, or ERROR. Built by the term language tests. */
%{
#include <cctype>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
static const char* in;
static std::string result;
int yylex();
void yyerror(const char*) {}
%}
%define api.value.type {std::string}
%token IMPLIES EQUALS OR AND PLUS MUL POWER NOT INTEGER IDENTIFIER
%left IMPLIES
%left EQUALS
%left OR
%left AND
%left PLUS '-'
%left MUL
%left POWER
%precedence NOT PREFIX
%%
term: expression { result = $1; } ;
expression: atom
  | name '(' arguments ')' { $$ = $3.empty() ? $1 : $1 + "(" + $3 + ")"; }
  | expression IMPLIES expression { $$ = $2 + "(" + $1 + ", " + $3 + ")"; }
  | expression EQUALS expression { $$ = $2 + "(" + $1 + ", " + $3 + ")"; }
  | expression OR expression { $$ = $2 + "(" + $1 + ", " + $3 + ")"; }
  | expression AND expression { $$ = $2 + "(" + $1 + ", " + $3 + ")"; }
  | expression PLUS expression { $$ = $2 + "(" + $1 + ", " + $3 + ")"; }
  | expression MUL expression { $$ = $2 + "(" + $1 + ", " + $3 + ")"; }
  | expression POWER expression { $$ = $2 + "(" + $1 + ", " + $3 + ")"; }
  | '(' expression ')' { $$ = $2; }
  | expression '-' expression { $$ = "-(" + $1 + ", " + $3 + ")"; }
  | '-' expression %prec PREFIX { $$ = "-(" + $2 + ")"; }
  | NOT expression { $$ = "~(" + $2 + ")"; }
  ;
arguments: %empty { $$ = ""; }
  | expression { $$ = $1; }
  | arguments ',' expression { $$ = $1.empty() ? $3 : $1 + ", " + $3; }
  ;
atom: name | INTEGER ;
name: IDENTIFIER ;
%%
int yylex() {
  while (*in == ' ') ++in;
  if (!*in) return 0;
  // A word runs over letters, digits and '_'; one led by a digit is an
  // integer of its leading digits.
  if (std::isalnum((unsigned char)*in) || *in == '_') {
    const char* s = in;
    while (std::isalnum((unsigned char)*in) || *in == '_') ++in;
    yylval.assign(s, in - s);
    if (std::isdigit((unsigned char)*s)) {
      size_t n = 0;
      while (n < yylval.size() && std::isdigit((unsigned char)yylval[n])) ++n;
      yylval = std::to_string(std::stol(yylval.substr(0, n)));
      return INTEGER;
    }
    if (yylval == "or") { yylval = "|"; return OR; }
    if (yylval == "and") { yylval = "&"; return AND; }
    if (yylval == "not") { yylval = "~"; return NOT; }
    return IDENTIFIER;
  }
  if (in[0] == '-' && in[1] == '>') { in += 2; yylval = "->"; return IMPLIES; }
  const char c = *in++;
  yylval = std::string(1, c);
  switch (c) {
    case '=': return EQUALS;
    case '|': return OR;
    case '&': return AND;
    case '+': return PLUS;
    case '*': case '/': return MUL;
    case '^': return POWER;
    case '~': return NOT;
    default: return c;
  }
}
int main() {
  std::string line;
  while (std::getline(std::cin, line)) {
    in = line.c_str();
    result.clear();
    std::cout << (yyparse() == 0 ? result : std::string("ERROR")) << "\n";
  }
  return 0;
}
