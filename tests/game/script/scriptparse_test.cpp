// The rule parser: the trees it builds, the layering of its operators, its
// error reports, and a comparison with a parser that bison generates from
// the same productions.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "game/script/machstreams.h"
#include "game/script/rulereports.h"
#include "game/script/scriptparse.h"
#include "game/script/scripttree.h"
#include "game/script/tokenstreams.h"
#include "game/script/variant.h"
#include "hw/hostmem.h"
#include "support/allocsweep.h"

namespace {

using namespace Zy;

std::string q(const Utils::String& s) { return "\"" + std::string(s.cStr()) + "\""; }

// Prefix form: (kind fields children...), a null child as "-".
std::string printed(const Node* node) {
  if (!node) return "-";
  std::string out = "(" + std::to_string(node->kind);
  char number[64];
  switch (node->kind) {
    case NODE_EVENT_NAME:
    case NODE_NAME:
    case NODE_MEMBER:
    case NODE_CAST: out += " " + q(static_cast<const StringNode*>(node)->text); break;
    case NODE_LITERAL: {
      const ZytVariant* value = static_cast<const ValueNode*>(node)->value.get();
      if (!value) {
        out += " null";
      } else if (value->kind() == VARIANT_STRING) {
        out += " " + q(value->toString());
      } else if (value->kind() == VARIANT_INTEGER) {
        out += " i" + std::to_string(value->asInteger());
      } else if (value->kind() == VARIANT_FLOAT) {
        std::snprintf(number, sizeof number, " f%g", (double)value->asFloat());
        out += number;
      } else {
        out += " b" + std::to_string(value->asBoolean() ? 1 : 0);
      }
      break;
    }
    case NODE_OPERATOR: out += " " + std::to_string(static_cast<const OperatorNode*>(node)->op); break;
    case NODE_AGGREGATE: {
      const VectorNode* v = static_cast<const VectorNode*>(node);
      out += " " + std::to_string(v->form) + " " + std::to_string(v->consistent);
      break;
    }
    case NODE_IMPORT: {
      const ImportNode* i = static_cast<const ImportNode*>(node);
      out += " " + q(i->path) + " " + std::to_string(i->load);
      break;
    }
    case NODE_RULE: {
      const RuleNode* r = static_cast<const RuleNode*>(node);
      out += " " + std::to_string(r->named) + " " + std::to_string(r->runLimit) + " " + q(r->name);
      break;
    }
    case NODE_FOR: out += " " + q(static_cast<const ForActionNode*>(node)->variableName); break;
    case NODE_FUNCTION: {
      out += " [";
      const FunctionDeclarationNode* f = static_cast<const FunctionDeclarationNode*>(node);
      for (u32 i = 0; i < f->parameters.count(); ++i)
        out += (i ? " " : "") + std::string(f->parameters[i].plain ? "" : "@") + f->parameters[i].name.cStr();
      out += "]";
      break;
    }
    case NODE_CALL: out += " " + q(static_cast<const InvokeActionNode*>(node)->name); break;
    default: break;
  }
  for (u32 i = 0; i < node->childCount(); ++i) out += " " + printed(node->child(i));
  return out + ")";
}

using ruletest::Reports;

struct Parsed {
  std::string tree;  // the printed tree, or "ERROR <code>" (-1: nothing reported)
  std::vector<Reports::Report> reports;
};

Parsed parse(const std::string& text, s32 mode = PARSE_SCRIPT, Node** keep = nullptr) {
  Reports reports;
  machtest::TextReadStream stream(text);
  Node* root = parseRuleScript(mode, &stream, &reports);
  Parsed out;
  out.reports = reports.reports;
  if (root) {
    out.tree = printed(root);
  } else {
    out.tree = "ERROR " + std::to_string(reports.reports.empty() ? -1 : reports.reports[0].code);
  }
  if (keep)
    *keep = root;
  else
    delete root;
  return out;
}

std::string expression(const std::string& text) { return parse(text, PARSE_EXPRESSION).tree; }

struct Case {
  const char* text;
  const char* tree;
};

TEST(RuleParser, BuildsTheNodesOfEachConstruct) {
  const Case expressions[] = {
      {"#(1: 2, 3)", "(5 1 0 (23 (1 i1) (1 i2)) (1 i3))"},
      {"#[1, 2, 3]", "(5 2 1 (1 i1) (1 i2) (1 i3))"},
      {"#(1, 2, 3,)", "(5 0 1 (1 i1) (1 i2) (1 i3))"},
      {"#(k: 1, 2)", "(5 1 0 (23 (2 \"k\") (1 i1)) (1 i2))"},
      {"#(1, k: 2)", "(5 0 0 (1 i1) (23 (2 \"k\") (1 i2)))"},
      {"#[ ]", "(5 2 1)"},
      {"#()", "(5 0 1)"},
      {"#(,)", "(5 0 1)"},
      {"#(:)", "(5 1 1)"},
      {"obj >> hit", "(3 (2 \"obj\") (0 \"hit\"))"},
      {"event hit(x?, 3, ?)", "(3 - (0 \"hit\" (8 (2 \"x\")) (1 i3) (8 -)))"},
      {"event hit()", "(3 - (0 \"hit\"))"},
      {"a >> hit(1) terminated", "(4 (3 (2 \"a\") (0 \"hit\" (1 i1))))"},
      {"o.m(1, 2)", "(15 \"m\" (2 \"o\") (1 i1) (1 i2))"},
      {"o.\"a b\".terminated", "(10 \"terminated\" (10 \"a b\" (2 \"o\")))"},
      {"x as Mesh as event as rule as function",
       "(19 \"function\" (19 \"rule\" (19 \"event\" (19 \"Mesh\" (2 \"x\")))))"},
      {"function (a, @b) : a + b", "(20 [a @b] (9 310 (2 \"a\") (2 \"b\")))"},
      {"function { return 1 }", "(20 [] (13 (21 (1 i1))))"},
      {"function () { }", "(20 [] (13))"},
      {"on event go do [3] { exit }", "(11 0 3 \"\" (3 - (0 \"go\")) (13 (21 -)))"},
      {"fork { exit }", "(6 (20 [] (13 (21 -))))"},
      {"\"s\" = 1.5 or true and false", "(9 276 (9 282 (1 \"s\") (1 f1.5)) (9 275 (1 b1) (1 b0)))"},
      {"if a then b", "(14 (2 \"a\") (2 \"b\") -)"},
      {"if a then if b then c else d", "(14 (2 \"a\") (14 (2 \"b\") (2 \"c\") (2 \"d\")) -)"},
      {"x += y -= 2", "(9 316 (2 \"x\") (9 317 (2 \"y\") (1 i2)))"},
  };
  for (const Case& c : expressions) EXPECT_EQ(expression(c.text), c.tree) << c.text;

  const Case scripts[] = {
      {"", "(13)"},
      {"import a.b", "(13 (22 \"a/b\" 1))"},
      {"import a.b.c import \"x/y.zysc\"", "(13 (22 \"a/b/c\" 1) (22 \"x/y.zysc\" 1))"},
      {"rule := e -> { }", "(13 (11 1 -1 \"\" (2 \"e\") (13)))"},
      {"rule r := event hit -> [2] { x := 1 }",
       "(13 (11 1 2 \"r\" (3 - (0 \"hit\")) (13 (9 288 (2 \"x\") (1 i1)))))"},
      {"x := y := 1", "(13 (9 288 (2 \"x\") (9 288 (2 \"y\") (1 i1))))"},
      {"x := if a then b else c", "(13 (9 288 (2 \"x\") (14 (2 \"a\") (2 \"b\") (2 \"c\"))))"},
      {"f(1)", "(13 (15 \"f\" - (1 i1)))"},
      {"o.m()", "(13 (15 \"m\" (2 \"o\")))"},
      {"fork exit", "(13 (6 (20 [] (21 -))))"},
      {"fork { exit }", "(13 (6 (20 [] (12 (13 (21 -))))))"},
      {"declare x declare y := 2", "(13 (9 298 (2 \"x\") -) (9 298 (2 \"y\") (1 i2)))"},
      {"while a do { } do f() while b",
       "(13 (16 (2 \"a\") (12 (13))) (17 (15 \"f\" -) (2 \"b\")))"},
      {"for i in 1 .. n do s(i) for e in list do exit",
       "(13 (18 \"i\" (7 (1 i1) (2 \"n\")) (15 \"s\" - (2 \"i\"))) (18 \"e\" (2 \"list\") (21 -)))"},
      {"if a then if b then f() else g()",
       "(13 (14 (2 \"a\") (14 (2 \"b\") (15 \"f\" -) (15 \"g\" -)) -))"},
      {"a[1].b := 2 return x", "(13 (9 288 (10 \"b\" (9 272 (2 \"a\") (1 i1))) (1 i2)) (21 (2 \"x\")))"},
  };
  for (const Case& c : scripts) EXPECT_EQ(parse(c.text).tree, c.tree) << c.text;
}

TEST(RuleParser, LayeringOfTheOperators) {
  const Case cases[] = {
      {"a * -b", "ERROR -1"},
      {"a * b as t", "ERROR -1"},
      {"a - b as t", "(9 311 (2 \"a\") (19 \"t\" (2 \"b\")))"},
      {"a as t * b", "(9 312 (19 \"t\" (2 \"a\")) (2 \"b\"))"},
      {"a ^ b ^ c", "(9 314 (9 314 (2 \"a\") (2 \"b\")) (2 \"c\"))"},
      {"a ^ b % c", "(9 315 (9 314 (2 \"a\") (2 \"b\")) (2 \"c\"))"},
      {"-a ^ b", "(9 290 (9 314 (2 \"a\") (2 \"b\")))"},
      {"a ^ -b", "ERROR -1"},
      {"-a as t", "(19 \"t\" (9 290 (2 \"a\")))"},
      {"a < b < c", "(9 285 (9 285 (2 \"a\") (2 \"b\")) (2 \"c\"))"},
      {"not a = b", "(9 278 (9 282 (2 \"a\") (2 \"b\")))"},
      {"not not a", "ERROR -1"},
      {"a = not b", "ERROR -1"},
      {"a or b and c", "(9 276 (2 \"a\") (9 275 (2 \"b\") (2 \"c\")))"},
      {"a + b * c - d", "(9 311 (9 310 (2 \"a\") (9 312 (2 \"b\") (2 \"c\"))) (2 \"d\"))"},
      {"a[1][2]", "(9 272 (9 272 (2 \"a\") (1 i1)) (1 i2))"},
      {"(a.b)[1]", "(9 272 (10 \"b\" (2 \"a\")) (1 i1))"},
      {"a.b[1]", "ERROR -1"},
      {"f(x)[1]", "ERROR -1"},
      {"f()()", "ERROR -1"},
      {"(function : 1)()", "ERROR -1"},
      {"a or b := c", "(9 288 (9 276 (2 \"a\") (2 \"b\")) (2 \"c\"))"},
      {"x := if a then b else c", "ERROR -1"},
      {"#[ : ]", "ERROR -1"},
      {"", "ERROR -1"},
      // An error inside a function body is a statement error.
      {"function { x }", "ERROR 0"},
  };
  for (const Case& c : cases) {
    const Parsed p = parse(c.text, PARSE_EXPRESSION);
    EXPECT_EQ(p.tree, c.tree) << c.text;
    if (p.tree == "ERROR -1") {
      EXPECT_TRUE(p.reports.empty()) << c.text;
    }
  }
  // Statements: a bare expression is none, and "return" needs a value.
  const Case statements[] = {
      {"a.b", "ERROR 0"},   {"x", "ERROR 0"},      {"(x)", "ERROR 0"},
      {"return", "ERROR 0"}, {"x := a * -b", "ERROR 0"}, {"exit exit", "(13 (21 -) (21 -))"},
  };
  for (const Case& c : statements) EXPECT_EQ(parse(c.text).tree, c.tree) << c.text;
}

TEST(RuleParser, OneReportPerSyntaxError) {
  struct ErrorCase {
    const char* text;
    s32 code;
    s32 line;
  };
  const ErrorCase cases[] = {
      {"x := 1\ny := )\nz := 2 )", 0, 2},
      {"rule r := event hit -> [ ] { }", 1, 1},
      {"rule r := event hit ->\n[x] { }", 1, 2},
      {"x := 1\n\n\nrule := e -> { y := }", 0, 4},
      {"x := on e do [\n1.5] { }", 1, 2},
      {"f(1,\n2,\n)", 0, 3},
  };
  for (const ErrorCase& c : cases) {
    const Parsed p = parse(c.text);
    EXPECT_EQ(p.tree, "ERROR " + std::to_string(c.code)) << c.text;
    ASSERT_EQ(p.reports.size(), 1u) << c.text;
    EXPECT_EQ(p.reports[0].code, c.code) << c.text;
    EXPECT_EQ(p.reports[0].message, "syntax error") << c.text;
    EXPECT_EQ(p.reports[0].line, c.line) << c.text;
  }
}

TEST(RuleParser, LinesOfNodesAndLiterals) {
  Node* root = nullptr;
  parse("x := 1\n\ndeclare y\n:= 2\nf(\"a\")", PARSE_SCRIPT, &root);
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(root->childCount(), 3u);
  // The name of a declaration carries the line of its ":=".
  const Node* declare = root->child(1);
  EXPECT_EQ(declare->child(0)->line, 4);
  EXPECT_EQ(root->child(0)->child(0)->line, 1);
  // Literal values are variants of their kind.
  const ValueNode* literal = static_cast<const ValueNode*>(root->child(2)->child(1));
  ASSERT_NE(literal->value.get(), nullptr);
  EXPECT_EQ(literal->value->kind(), VARIANT_STRING);
  delete root;
}

TEST(RuleParser, DeepNestingWithinTheStackAndBeyondIt) {
  const std::string fits = "x := " + std::string(3000, '(') + "a" + std::string(3000, ')');
  EXPECT_EQ(parse(fits).tree, "(13 (9 288 (2 \"x\") (2 \"a\")))");
  // Beyond the stack: no tree and nothing reported.
  const std::string deep = "x := " + std::string(12000, '(') + "a" + std::string(12000, ')');
  const Parsed p = parse(deep);
  EXPECT_EQ(p.tree, "ERROR -1");
}

// Random token streams, valid and damaged, rendered as text for the parser
// and as token names for the oracle.
class RandomStreams : public parsertest::TokenStreams {
public:
  explicit RandomStreams(unsigned seed) : TokenStreams(seed) {}
  bool expressionMode = false;

private:
  void generate() override {
    if (expressionMode) {
      expr(3);
      return;
    }
    const int n = pick(4);
    for (int i = 0; i < n; ++i) stmt(3);
  }
  void ident() {
    static const char* names[] = {"a", "b", "x1", "_t", "Speed", "hit", "o"};
    put("IDENTIFIER", names[pick(7)]);
  }
  void stmts(int d) {
    put("LBRACE");
    const int n = d > 0 ? pick(3) : 0;
    for (int i = 0; i < n; ++i) stmt(d - 1);
    put("RBRACE");
  }
  void asg() {
    static const char* ops[] = {"ASSIGN", "ASSIGN", "PLUS_ASSIGN", "MINUS_ASSIGN", "STAR_ASSIGN",
                                "SLASH_ASSIGN", "CARET_ASSIGN", "PERCENT_ASSIGN"};
    put(ops[pick(8)]);
  }
  void limit() {
    if (pick(2)) return;
    put("LBRACKET");
    put("NUMBER", std::to_string(pick(5)));
    put("RBRACKET");
  }
  void args(int d) {
    put("LPAREN");
    const int n = pick(3);
    for (int i = 0; i < n; ++i) {
      if (i) put("COMMA");
      expr(d - 1);
    }
    put("RPAREN");
  }
  void stmt(int d) {
    switch (d > 0 ? pick(16) : pick(3)) {
      case 0: call(d); asg(); expr(d - 1); return;
      case 1: ident(); args(d); return;
      case 2: put("EXIT"); return;
      case 3: call(d); put("DOT"); ident(); args(d); return;
      case 4: put("IMPORT"); if (pick(3) == 0) { put("STRING", "lib/x"); } else { ident(); for (int i = pick(3); i > 0; --i) { put("DOT"); ident(); } } return;
      case 5: put("WHILE"); expr(d - 1); put("DO"); stmt(d - 1); return;
      case 6: put("DO"); stmt(d - 1); put("WHILE"); expr(d - 1); return;
      case 7: put("FOR"); ident(); put("IN"); expr(d - 1); if (pick(2)) { put("DOTDOT"); expr(d - 1); } put("DO"); stmt(d - 1); return;
      case 8: put("RULE"); if (pick(2)) ident(); put("ASSIGN"); expr(d - 1); put("ARROW"); limit(); stmts(d - 1); return;
      case 9: put("DECLARE"); ident(); if (pick(2)) { put("ASSIGN"); expr(d - 1); } return;
      case 10: put("IF"); expr(d - 1); put("THEN"); stmt(d - 1); if (pick(2)) { put("ELSE"); stmt(d - 1); } return;
      case 11: stmts(d - 1); return;
      case 12: put("FORK"); stmt(d - 1); return;
      case 13: put("RETURN"); expr(d - 1); return;
      default: call(d); asg(); expr(d - 1); return;
    }
  }
  void expr(int d) {
    if (d > 0 && pick(10) == 0) {
      put("IF"); expr(d - 1); put("THEN"); expr(d - 1);
      if (pick(2)) { put("ELSE"); expr(d - 1); }
      return;
    }
    assign(d);
  }
  void assign(int d) {
    if (d > 0 && pick(8) == 0) {
      logical(d - 1); asg(); assign(d - 1);
      return;
    }
    switch (d > 0 ? pick(14) : 9) {
      case 0: put("ON"); expr(d - 1); put("DO"); limit(); stmts(d - 1); return;
      case 1:
        put("FUNCTION");
        if (pick(2)) {
          put("LPAREN");
          const int n = pick(3);
          for (int i = 0; i < n; ++i) { if (i) put("COMMA"); if (pick(3) == 0) put("AT"); ident(); }
          put("RPAREN");
        }
        if (pick(2)) { stmts(d - 1); } else { put("COLON"); expr(d - 1); }
        return;
      default: logical(d);
    }
  }
  void logical(int d) {
    static const char* ops[] = {"OR", "AND", "EQ", "NE", "LE", "LT", "GT", "GE", "PLUS", "MINUS", "STAR", "SLASH", "CARET", "PERCENT"};
    if (d > 0 && pick(3) == 0) {
      // A binary operator of any level: the oracle decides what parses.
      unary(d - 1); put(ops[pick(14)]); unary(d - 1);
      return;
    }
    unary(d);
  }
  void unary(int d) {
    switch (d > 0 ? pick(12) : 11) {
      case 0: put("NOT"); unary(d - 1); return;
      case 1: put("MINUS"); unary(d - 1); return;
      case 2: put("PLUS"); unary(d - 1); return;
      case 3: unary(d - 1); put("AS"); if (pick(4)) ident(); else put(pick(2) ? "EVENT" : "FUNCTION"); return;
      case 4: put("EVENT"); ident(); if (pick(2)) patterns(d); return;
      case 5: unary(d - 1); put("RECEIVER"); ident(); if (pick(2)) patterns(d); return;
      case 6: unary(d - 1); put("TERMINATED"); return;
      default: call(d);
    }
  }
  void patterns(int d) {
    put("LPAREN");
    const int n = pick(3);
    for (int i = 0; i < n; ++i) {
      if (i) put("COMMA");
      const int k = pick(4);
      if (k == 0) { put("QUESTION"); } else if (k == 1) { ident(); put("QUESTION"); } else { expr(d - 1); }
    }
    put("RPAREN");
  }
  void call(int d) {
    switch (d > 0 ? pick(12) : 11) {
      case 0: ident(); args(d); return;
      case 1: put("FORK"); stmts(d - 1); return;
      case 2: call(d - 1); put("DOT"); ident(); if (pick(2)) args(d); return;
      case 3: call(d - 1); put("DOT"); if (pick(2)) put("STRING", "m"); else put("TERMINATED"); return;
      case 4: call(d - 1); put("LBRACKET"); expr(d - 1); put("RBRACKET"); return;
      default: primary(d);
    }
  }
  void primary(int d) {
    static const char* floats[] = {"1.5", ".25", "0.5", "10.75"};
    switch (d > 0 ? pick(12) : pick(6)) {
      case 0: put("STRING", pick(2) ? "txt" : ""); return;
      case 1: put("NUMBER", std::to_string(pick(100))); return;
      case 2: put("NUMBER", floats[pick(4)]); return;
      case 3: put(pick(2) ? "TRUE" : "FALSE"); return;
      case 6: put("LPAREN"); expr(d - 1); put("RPAREN"); return;
      case 7: put("HASH"); put("LPAREN"); put("COLON"); put("RPAREN"); return;
      case 8:
      case 9: {
        const bool vector = pick(2);
        put("HASH"); put(vector ? "LBRACKET" : "LPAREN");
        const int n = pick(4);
        for (int i = 0; i < n; ++i) {
          if (i) put("COMMA");
          expr(d - 1);
          if (pick(3) == 0) { put("COLON"); expr(d - 1); }
        }
        if (pick(4) == 0) put("COMMA");
        put(vector ? "RBRACKET" : "RPAREN");
        return;
      }
      default: ident();
    }
  }
  Tok anyToken() override {
    static const char* kinds[] = {"THEN", "FORK", "RECEIVER", "LPAREN", "RPAREN", "LBRACE", "RBRACE", "COMMA",
      "RBRACKET", "LBRACKET", "DOT", "QUESTION", "AND", "OR", "IN", "NOT", "TRUE", "DO", "EQ", "LT", "ASSIGN",
      "AS", "HASH", "FUNCTION", "ARROW", "IF", "ELSE", "EVENT", "DECLARE", "WHILE", "RETURN", "EXIT", "DOTDOT",
      "FOR", "TERMINATED", "RULE", "COLON", "IMPORT", "ON", "AT", "PLUS", "MINUS", "STAR", "CARET",
      "PLUS_ASSIGN", "IDENTIFIER", "NUMBER"};
    const std::string kind = kinds[pick(47)];
    if (kind == "IDENTIFIER") return {kind, "z"};
    if (kind == "NUMBER") return {kind, "4"};
    return {kind, ""};
  }
  std::string spelling(const std::string& kind) override {
    static const std::pair<const char*, const char*> punct[] = {
        {"RECEIVER", ">>"}, {"LPAREN", "("}, {"RPAREN", ")"}, {"LBRACE", "{"}, {"RBRACE", "}"},
        {"COMMA", ","}, {"RBRACKET", "]"}, {"LBRACKET", "["}, {"DOT", "."}, {"QUESTION", "?"},
        {"EQ", "="}, {"NE", "!="}, {"LE", "<="}, {"LT", "<"}, {"GT", ">"}, {"GE", ">="}, {"ASSIGN", ":="},
        {"HASH", "#"}, {"ARROW", "->"}, {"DOTDOT", ".."}, {"COLON", ":"}, {"AT", "@"}, {"PLUS", "+"},
        {"MINUS", "-"}, {"STAR", "*"}, {"SLASH", "/"}, {"CARET", "^"}, {"PERCENT", "%"},
        {"PLUS_ASSIGN", "+="}, {"MINUS_ASSIGN", "-="}, {"STAR_ASSIGN", "*="}, {"SLASH_ASSIGN", "/="},
        {"CARET_ASSIGN", "^="}, {"PERCENT_ASSIGN", "%="}};
    for (const auto& p : punct) {
      if (kind == p.first) return p.second;
    }
    std::string word = kind;
    // Keywords in any letter case.
    for (char& c : word) {
      if (pick(2)) c = (char)(c | 0x20);
    }
    return word;
  }
};

TEST(RuleParser, MatchesTheGeneratedParserOnRandomStreams) {
  RandomStreams random(20261213);
  std::vector<std::vector<RandomStreams::Tok>> streams;
  std::vector<bool> expressionMode;
  for (int i = 0; i < 3000; ++i) {
    random.expressionMode = i % 3 == 0;
    streams.push_back(i % 5 < 3 ? random.valid() : random.damaged());
    expressionMode.push_back(random.expressionMode);
  }
  // The oracle reads the mode as the first word of a line.
  std::vector<std::vector<RandomStreams::Tok>> lines = streams;
  for (size_t i = 0; i < lines.size(); ++i)
    lines[i].insert(lines[i].begin(), RandomStreams::Tok{expressionMode[i] ? "E" : "S", ""});
  std::vector<std::string> expected;
  std::string log;
  ASSERT_TRUE(parsertest::runOracle("game/script/rulegram_oracle.y", lines, &expected, &log)) << log;
  ASSERT_EQ(expected.size(), streams.size());
  int accepted = 0;
  int refused[3] = {0, 0, 0};
  for (size_t i = 0; i < streams.size(); ++i) {
    const std::string text = random.text(streams[i]);
    const Parsed mine = parse(text, expressionMode[i] ? PARSE_EXPRESSION : PARSE_SCRIPT);
    EXPECT_EQ(mine.tree, expected[i]) << text;
    EXPECT_EQ(mine.reports.size(), mine.tree == "ERROR -1" || mine.tree[0] == '(' ? 0u : 1u) << text;
    if (expected[i][0] == '(') {
      ++accepted;
    } else {
      const int code = std::atoi(expected[i].c_str() + 6);
      if (code >= -1 && code <= 1) ++refused[code + 1];
    }
  }
  // Both sides of the comparison are exercised.
  EXPECT_GT(accepted, 500);
  for (int code = -1; code <= 1; ++code) EXPECT_GT(refused[code + 1], 10) << "code " << code;
}

// Counts the reports, and those that say memory ran out; asks for no memory.
class CountedReports : public Com::ComObject<ScriptReaderListenerEd, CountedReports> {
public:
  int reports = 0, outOfMemory = 0;
  ZyResult variable(ScriptVariableEd*) override { return 0; }
  ZyResult error(s32, const char* message, s32) override {
    ++reports;
    if (message && std::strstr(message, "out of dynamic memory")) ++outOfMemory;
    return 0;
  }
};

TEST(RuleParserOutOfMemory, AnImportPathIsWholeOrTheParseSaysItRanOutOfMemory) {
  // Each segment of the dotted path makes a longer string; by hand.
  const char* const text = "import a.b.c.d.e.f.g import \"x/y.zysc\"";
  const std::string whole = "(13 (22 \"a/b/c/d/e/f/g\" 1) (22 \"x/y.zysc\" 1))";
  ASSERT_EQ(parse(text).tree, whole);
  allocsweep::sweep("import path", [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    CountedReports reports;
    std::string tree;
    {
      std::optional<machtest::TextReadStream> stream;
      {
        allocsweep::Unrefused unrefused;
        stream.emplace(text);
      }
      Node* root = parseRuleScript(PARSE_SCRIPT, &*stream, &reports);
      run.recover();
      if (root) {
        hostmem::Scope tests;  // the printed tree is the test's
        tree = printed(root);
      }
      delete root;
    }
    if (!tree.empty()) {
      EXPECT_EQ(tree, whole) << "a tree short of memory came back as whole";
    } else {
      EXPECT_TRUE(run.reached());
      EXPECT_LE(reports.reports, 1);
      EXPECT_EQ(reports.outOfMemory, reports.reports);
    }
    EXPECT_EQ(balance.kept(), 0);
  });
}

}  // namespace
