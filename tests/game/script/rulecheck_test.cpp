// The semantic pass: every error it reports with its message form, the
// names it declares, shadows and captures, the temporaries it hands out and
// reuses, and the rewriting of rules; then what the checked and generated
// code does when it runs.
#include "game/script/rulecheck.h"
#include "game/script/scriptenv.h"
#include "game/script/scriptfixture.h"
#include "game/script/scripttree.h"

using namespace Zy;
using namespace scripttest;

namespace {

constexpr s32 R(u32 n) { return (s32)(0x08000000u | n); }

class SemanticPass : public ScriptTest {
protected:
  void TearDown() override {
    release();
    ScriptTest::TearDown();
  }

  // Parses and checks the text; the tree and root environment stay for
  // the test to look at.
  s32 check(const std::string& text) {
    release();
    auto stream = textStream(text);
    tree = manager->parse(0, stream.get(), recorder->reader());
    EXPECT_TRUE(tree) << text;
    root.adopt(newScriptEnvironment());
    root->setFunction(1);
    CheckerContext context;
    context.listener = recorder->reader();
    context.manager = manager.get();
    return checkScript(&context, tree, root.get(), nullptr, 1);
  }

  void release() {
    if (tree) dropPendingImports(tree, root.get());
    delete tree;
    tree = nullptr;
    root.reset();
  }

  // Statement i of the script.
  Node* statement(u32 i) const { return tree->child(i); }

  static EnvironmentRef environmentOf(Node* scope) {
    EnvironmentRef env;
    env.adopt(static_cast<ScopeNode*>(scope)->environment());
    return env;
  }

  static std::vector<std::string> names(ZytScriptEnvironment* env) {
    std::vector<std::string> out;
    for (u32 i = 0; i < env->nameCount(); ++i) out.push_back(env->nameAt(i)->name.cStr());
    return out;
  }

  Node* tree = nullptr;
  EnvironmentRef root;
};

struct ErrorCase {
  const char* script;
  s32 code;
  const char* message;
  ZyResult compiled;
};

TEST_F(SemanticPass, EachErrorIsReportedOnceWithItsCodeAndDetail) {
  const ErrorCase cases[] = {
      {"r := 3 as widget", 2, " (widget)", ZY_E_INVALIDARG},
      {"r := #[1, 2]", 3, "", ZY_E_INVALIDARG},
      {"r := #[1, 2, 3, 4, 5]", 3, "", ZY_E_INVALIDARG},
      {"y := z", 5, " (z)", ZY_E_INVALIDARG},
      {"declare x declare x", 6, " (x)", ZY_E_INVALIDARG},
      {"f := function (a, a) : a", 6, " (a)", ZY_E_INVALIDARG},
      {"r := on event hit(x?, x?) do { }", 6, " (x)", ZY_E_INVALIDARG},
      {"r := 3 as int", 9, " (int)", ZY_OK},
      {"f := 1 f(1)", 10, " (f)", ZY_OK},
      {"import nowhere.at.all", 11, " (nowhere/at/all)", ZY_E_INVALIDARG},
      {"m := #(1: 2, 3)", 18, "", ZY_E_INVALIDARG},
      {"f() := 3", 0, " (invalid assignment target)", ZY_E_INVALIDARG},
  };
  for (const ErrorCase& c : cases) {
    recorder->errors.clear();
    compile(c.script);
    EXPECT_EQ(c.compiled, lastResult) << c.script;
    ASSERT_EQ(1u, recorder->errors.size()) << c.script;
    EXPECT_EQ(c.code, recorder->errors[0].code) << c.script;
    EXPECT_EQ(c.message, recorder->errors[0].message) << c.script;
    EXPECT_EQ(1, recorder->errors[0].line) << c.script;
  }
}

TEST_F(SemanticPass, ErrorsCarryTheLineOfTheirNode) {
  compile("a := 1\nb := 2\n\nc := d");
  ASSERT_EQ(1u, recorder->errors.size());
  EXPECT_EQ(4, recorder->errors[0].line);
}

TEST_F(SemanticPass, CastsAndUncallableNamesAreReportedButTheCompileGoesOn) {
  // The cast's kind is the variable's, whether or not it was needed.
  ASSERT_GE(check("r := 3 as int"), 0);
  EXPECT_EQ(VARIANT_INTEGER, root->nameAt(0)->word);
  ASSERT_GE(check("r := 3 as float"), 0);
  EXPECT_EQ(VARIANT_FLOAT, root->nameAt(0)->word);
  EXPECT_EQ("30", evaluate("f := 1 g := function () : 30 r := g()"));
  recorder->errors.clear();
  check("g(1)");
  EXPECT_TRUE(recorder->errors.empty());  // an unknown callee is no error here
  EXPECT_EQ(0, static_cast<InvokeActionNode*>(statement(0))->resolved);
  check("f := function () : 1 f(1)");
  EXPECT_EQ(1, static_cast<InvokeActionNode*>(statement(1))->resolved);
  check("pause(1)");
  EXPECT_EQ(1, static_cast<InvokeActionNode*>(statement(0))->resolved);
}

TEST_F(SemanticPass, AssignmentDeclaresImplicitlyOnceWithTheValuesKind) {
  ASSERT_GE(check("x := 1"), 0);
  ASSERT_EQ(1u, root->nameCount());
  EXPECT_STREQ("x", root->nameAt(0)->name.cStr());
  EXPECT_EQ(VARIANT_INTEGER, root->nameAt(0)->word);
  EXPECT_EQ(1, root->nameAt(0)->defined);
  ASSERT_GE(check("x := 1 x := 2.5"), 0);
  ASSERT_EQ(1u, root->nameAt(0) ? root->nameCount() : 0u);
  EXPECT_EQ(VARIANT_INTEGER, root->nameAt(0)->word);
}

TEST_F(SemanticPass, DeclareShadowsAnOuterNameInsideABlock) {
  ASSERT_GE(check("x := 1 { declare x := 2.5 }"), 0);
  EnvironmentRef block = environmentOf(statement(1));
  EXPECT_EQ(std::vector<std::string>{"x"}, names(block.get()));
  EXPECT_EQ(0, block->nameAt(0)->defined);  // visible from the declaration on
  EXPECT_EQ(VARIANT_FLOAT, block->nameAt(0)->word);
  EXPECT_EQ(std::vector<std::string>{"x"}, names(root.get()));
  EXPECT_EQ("1", evaluate("x := 1 { declare x := 5 } r := x"));
  EXPECT_EQ("5", evaluate("r := 0 x := 1 { declare x := 5 r := x }"));
}

TEST_F(SemanticPass, TemporariesAreReusedStackWise) {
  ASSERT_GE(check("r := (1 + 2) * (3 + 4)"), 0);
  Node* product = statement(0)->child(1);
  EXPECT_EQ(R(0), product->child(0)->slot);
  EXPECT_EQ(R(1), product->child(1)->slot);
  EXPECT_EQ(R(0), product->slot);  // the left operand's index again
  ASSERT_GE(check("f := function (a) : (a + 2) * (a + 4)"), 0);
  EnvironmentRef fn = environmentOf(statement(0)->child(1));
  EXPECT_EQ(2, fn->registerCount());
  EXPECT_EQ(3u, fn->nameCount());  // a, then two places for saved registers
  EXPECT_EQ(R(0), statement(0)->child(1)->slot);  // the function's own value, in the outer frame
}

TEST_F(SemanticPass, OnlyFramesCaptureOuterNames) {
  ASSERT_GE(check("q := 1 f := function () { { r := q } }"), 0);
  Node* fn = statement(1)->child(1);
  EnvironmentRef f = environmentOf(fn);
  EXPECT_EQ(0, f->captureStart());
  EXPECT_EQ(1, f->captureCount());
  // q, then the place where the body's one register is saved
  EXPECT_EQ((std::vector<std::string>{"q", ""}), names(f.get()));
  EnvironmentRef block = environmentOf(fn->child(0)->child(0));
  EXPECT_EQ(std::vector<std::string>{"r"}, names(block.get()));

  ASSERT_GE(check("q := 1 f := function (a) { g := function (b) : q + a }"), 0);
  Node* outer = statement(1)->child(1);
  EnvironmentRef fo = environmentOf(outer);
  Node* inner = outer->child(0)->child(0)->child(1);
  EnvironmentRef fi = environmentOf(inner);
  EXPECT_EQ((std::vector<std::string>{"a", "q", "g", ""}), names(fo.get()));
  EXPECT_EQ(1, fo->captureCount());
  // b, then q and a in the order they were met, then one register save
  EXPECT_EQ((std::vector<std::string>{"b", "q", "a", ""}), names(fi.get()));
  EXPECT_EQ(2, fi->captureCount());
  EXPECT_EQ("7", evaluate("q := 3 f := function (a) { g := function (b) : q + a + b return g(1) } r := f(3)"));
}

TEST_F(SemanticPass, RulesAreRewrittenIntoTheirWaitingLoop) {
  ASSERT_GE(check("rule counter := event hit -> [2] { n := 1 }"), 0);
  RuleNode* rule = static_cast<RuleNode*>(statement(0));
  EXPECT_EQ(2, rule->runLimit);
  EXPECT_EQ(nullptr, rule->child(1));
  Node* loop = rule->child(0);
  ASSERT_TRUE(loop);
  EXPECT_EQ(NODE_WHILE, loop->kind);
  EXPECT_EQ(-1, loop->line);
  Node* condition = loop->child(0);
  EXPECT_EQ(276, static_cast<OperatorNode*>(condition)->op);
  Node* body = loop->child(1);
  ASSERT_EQ(3u, body->childCount());
  EXPECT_EQ(288, static_cast<OperatorNode*>(body->child(0))->op);
  EXPECT_EQ(NODE_IF, body->child(1)->kind);
  InvokeActionNode* wait = static_cast<InvokeActionNode*>(body->child(1)->child(1));
  EXPECT_STREQ("pause", wait->name.cStr());
  EXPECT_EQ(NODE_EVENT, wait->child(1)->kind);
  EXPECT_EQ(NODE_STATEMENTS, body->child(2)->kind);
  EnvironmentRef env = environmentOf(rule);
  EXPECT_EQ((std::vector<std::string>{"execution", "executionMaximum", "* eventEnabled", "n"}), names(env.get()));
  EXPECT_EQ(3, env->captureStart());
  EXPECT_EQ(R(0), rule->slot);  // a register even though its value is not used
}

TEST_F(SemanticPass, ForLoopsHoldTheirVariableAndTheirOwnPlaces) {
  ASSERT_GE(check("for i in 1 .. 3 do x := i for e in #(1) do y := e"), 0);
  EnvironmentRef range = environmentOf(statement(0));
  EnvironmentRef collection = environmentOf(statement(1));
  // The loop's own places come first; names its body declares follow.
  EXPECT_EQ((std::vector<std::string>{"i", "", "x"}), names(range.get()));
  EXPECT_EQ(VARIANT_INTEGER, range->nameAt(0)->word);
  EXPECT_EQ((std::vector<std::string>{"e", "", "", "y"}), names(collection.get()));
  EXPECT_EQ(R(0), static_cast<ForActionNode*>(statement(0))->iterationSlot);
}

struct RunCase {
  const char* script;
  const char* value;
};

TEST_F(SemanticPass, CheckedCodeRunsAsWritten) {
  const RunCase cases[] = {
      {"x := 1 + 2 r := x * 5", "15"},
      {"s := 0 for i in 1 .. 4 do s := s + i r := s", "10"},
      {"s := 0 for i in 2 + 1 .. 2 * 2 do s := s + i r := s", "7"},
      {"s := 0 for e in #(1, 2, 3) do s := s * 10 + e r := s", "123"},
      {"n := 0 for e in #() do n := n + 1 r := n", "0"},
      {"r := if 1 < 2 then 3 else 4", "3"},
      {"f := function (a, b) : a + b * 2 r := f(1, 3)", "7"},
      // (The function captures itself; "none" lets that cycle go.)
      {"fact := function (n) { if n < 2 then return 1 return n * fact(n - 1) } x := fact(5) fact := none r := x", "120"},
      {"g := function () : 7 f := function () { g() exit } r := f()", "7"},
      // Closures made in a range loop keep their own iteration's value.
      {"a := none b := none for i in 1 .. 2 do { if i = 1 then a := function () : i else b := function () : i } "
       "r := a() * 10 + b()",
       "12"},
      // A literal argument is the callee's own copy.
      {"f := function (@a) { a := a + 1 return a } g := function () : f(3) g() r := g()", "4"},
      // A by-reference parameter shares the caller's variable.
      {"f := function (@a) { a := a + 1 } x := 1 f(x) f(x) r := x", "3"},
      {"f := function (a) { a := a + 1 } x := 1 f(x) r := x", "1"},
      {"i := 0 do i := i + 2 while i < 7 r := i", "8"},
      // Functions held by outer scopes, called from inner ones.
      {"f := function (a) : a * 2 r := 0 { r := f(4) }", "8"},
      {"f := function (a) : a + 1 s := 0 for i in 1 .. 3 do { s := s + f(i) } r := s", "9"},
      {"i := 0 while i < 5 do i := i + 1 r := i", "5"},
      {"v := #[1, 2, 3] r := v", "#[ 1, 2, 3 ]"},
  };
  for (const RunCase& c : cases) {
    recorder->errors.clear();
    EXPECT_EQ(c.value, evaluate(c.script)) << c.script;
    for (const Report& e : recorder->errors) ADD_FAILURE() << c.script << ": " << e.code << " " << e.message;
  }
}

}  // namespace
