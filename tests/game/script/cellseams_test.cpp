// Programs at the seams between the interpreter's ways: each runs the plain
// way (one instruction at a time, the reference) and the fast way, with and
// without a listener hearing every line (and reading the top-level
// variables at each), compiled with LINE instructions and without; each
// gives the value worked out by hand, and every way leaves what the plain
// way leaves; locations sharing a value stay in step. Then what only shows
// across runs: a budget spent over many
// starts of one execution and over calls that each end, code changed under a function between calls, a
// call that begins inside a function and returns across code units, and
// stacks deep enough to reach the top of the fast way's cells.
#include <functional>
#include <string>
#include <vector>

#include "game/script/ruleways.h"
#include "game/script/scriptfixture.h"

namespace {

using namespace Zy;
using namespace ruleprograms;

// Far more than any of these programs takes.
constexpr u64 kBudget = 20000000;

class CellSeams : public scripttest::ScriptTest {
protected:
  void TearDown() override {
    setPlainRunForTests(false);
    setStepBudgetForTests(~(u64)0);
    ScriptTest::TearDown();
  }

  // The value the top level of a new code unit of the text answers, run
  // the way given (null when it does not compile); the unit in *unit.
  VariantRef topValue(const std::string& text, Way way, ComRef<ZytScript>* unit) {
    *unit = compile(text);
    if (!*unit) return VariantRef();
    setPlainRunForTests(way == Way::Plain);
    VariantRef value = run(unit->get());
    setPlainRunForTests(false);
    return value;
  }

  // Appends the text's code to the unit.
  void appendTo(ZytScript* unit, const std::string& text) {
    auto stream = scripttest::textStream(text);
    ASSERT_GE(manager->compileInto(0, stream.get(), nullptr, 0, unit), 0) << text;
  }

  struct Case {
    const char* text;
    const char* expected;
  };
  // Each case run the fast way gives its value, and the count does not
  // move.
  template <size_t N>
  void expectFastWithoutCount(const Case (&cases)[N], u64 (*count)()) {
    for (const Case& c : cases) {
      ComRef<ZytScript> unit;
      const u64 before = count();
      const VariantRef value = topValue(c.text, Way::Fast, &unit);
      ASSERT_TRUE(value) << c.text;
      EXPECT_EQ(textOf(value.get()), c.expected) << c.text;
      EXPECT_EQ(count(), before) << c.text;
    }
  }
};

// The program every way: the plain way gives the value, and every other
// way leaves what the plain way leaves.
void expectEveryWay(const std::string& text, const std::string& expected, const std::string& name) {
  for (const bool lines : {false, true}) {
    const std::string form = lines ? ", with LINE" : ", without LINE";
    const Outcome plain = runProgram(text, Way::Plain, lines, kBudget);
    ASSERT_TRUE(plain.compiled) << name << listed(plain.compileReports);
    EXPECT_TRUE(plain.finished && !plain.ranOut) << name << form;
    EXPECT_EQ(plain.result, expected) << name << ", plain" << form;
    for (const Way way : {Way::Fast, Way::FastHeard, Way::FastRead}) {
      if (way == Way::FastRead && !lines) continue;
      const Outcome other = runProgram(text, way, lines, kBudget);
      EXPECT_EQ(differences(plain, other, way), "") << name << form;
    }
  }
}

// An execution's run the way given, woken each time it waits (at most
// mostWakes times, `before` told each wake's number first): what it leaves
// (but for variables and reads).
Outcome runWoken(ZytExecution* e, Way way, u64 budget, u32 mostWakes,
                 const std::function<void(u32)>& before = std::function<void(u32)>()) {
  Outcome out;
  ComRef<RunListener> heard;
  heard.adopt(new RunListener);
  if (!heard) return out;
  runExecution(e, way, heard.get(), budget, mostWakes, &out, before);
  if (!out.finished) e->terminate();
  if (way != Way::Fast) e->removeListener(heard.get());
  hostmem::Scope own;
  out.reports = std::move(heard->reports);
  out.lines = std::move(heard->lines);
  return out;
}

const Way kWays[] = {Way::Plain, Way::Fast, Way::FastHeard};

// An execution of the function's branch for the arguments, made as game
// code makes it.
ComRef<ZytExecution> callOf(ZytVariant* function, std::initializer_list<ZytVariant*> arguments) {
  ComRef<ScriptFunctionCallEd> call;
  call.adopt(createRuntimeObject<ScriptFunctionCallEd>(CLSID_ScriptFunctionCallImpl));
  ComRef<ZytExecution> e;
  if (!call) return e;
  call->setFunction(function);
  for (ZytVariant* a : arguments) call->addArgument(a);
  call->createExecution(e.out());
  return e;
}

VariantRef integerValue(s32 i) {
  VariantRef v;
  v.adopt(newIntegerVariant(i));
  return v;
}

VariantRef booleanValue(bool b) {
  VariantRef v;
  v.adopt(newBooleanVariant(b));
  return v;
}

// --------------------------------------------------------------- cases

// Seventy top-level variables, a general step (a power) on that deep a
// stack, more variables, then a call whose callee calls another and
// returns into code no run decoded before. By hand: g(1) = 2, so
// (2 >= 1) and (5 >= 2) is true; 5 * 2 - (5 * 3 + g(1)) = 10 - 17 = -7.
TEST_F(CellSeams, AReturnIntoCodeNoRunDecodedOnADeepStackGivesTheCalleesAnswer) {
  std::string before, after;
  for (int i = 0; i < 70; ++i) before += "v" + std::to_string(i) + " := " + std::to_string(i) + "\n";
  for (int i = 0; i < 50; ++i) after += "u" + std::to_string(i) + " := " + std::to_string(i) + "\n";
  const struct {
    const char* f;
    const char* expected;
  } cases[] = {
      {"f := function(d, p) { x := g(d) return (x >= 1) and (p >= 2) }", "true"},
      {"f := function(d, q) { return (q * 2) - ((q * 3) + g(d)) }", "-7"},
  };
  for (const auto& c : cases) {
    const std::string text =
        before + "g := function(n) : n + 1\n" + c.f + "\nz := 2 ^ 2\n" + after + "r := f(1, 5)\n";
    expectEveryWay(text, c.expected, c.f);
  }
}

// Each turn of a loop has a counter of its own, whatever runs between:
// a general step (a power) in some turns only. By hand: s goes 1, 12, 123;
// the closures made in the turns keep 1, 2 and 3.
TEST_F(CellSeams, EachTurnOfALoopHasACounterOfItsOwn) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"s := 0 for i in 1 .. 3 do { if i = 2 then p := 2 ^ 2 s := s * 10 + (if i > 0 then i else 0) } r := s", "123"},
      {"fs := #(0, 0, 0) for i in 1 .. 3 do { if i = 2 then p := 2 ^ 2 fs[i] := function() : i } "
       "a := fs[1] b := fs[2] c := fs[3] r := a() * 100 + b() * 10 + c()",
       "123"},
      {"s := 0 for e in #(1, 2, 3) do { if e = 2 then p := 2 ^ 2 s := s * 10 + e e := 0 } r := s", "123"},
  };
  for (const auto& c : cases) expectEveryWay(c.text, c.expected, c.text);
}

// One call site calling many functions in turn enters each one's own code:
// four taken from a collection in rotation, and three made anew each turn
// (a function made may lie where one let go of lay). By hand (a model of
// the loops): 902 and 680.
TEST_F(CellSeams, ACallSiteCallingManyFunctionsEntersEachOnesCode) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"ops := #(function(x) : x + 1, function(x) : x * 2, function(x) : x + 7, function(x) : 1000 - x) s := 1 "
       "for i in 1 .. 20 do { f := ops[i % 4 + 1] s := f(s) % 1000 } r := s",
       "902"},
      {"call := function(h, x) : h(x)  s := 0 for i in 1 .. 40 do { a := function(x) : x + 1 "
       "b := function(x) : x * 2  c := function(x) : x + 100  s := (call(a, s) + call(b, i) + call(c, 0)) % 1000 } "
       "r := s",
       "680"},
  };
  for (const auto& c : cases) expectEveryWay(c.text, c.expected, c.text);
}

// Programs of the instructions the fast way takes itself: arithmetic and
// comparisons in a loop, calls whose results are arguments and operands,
// a text's character, assignments, a collection made and indexed, "and",
// "or" and "not", texts joined and compared, a closure writing what it
// captures, recursion. Each gives the value worked out by hand, and the
// fast way hands none of their instructions to the general way.
TEST_F(CellSeams, TheFastWayTakesTheseInstructionsItself) {
  const Case cases[] = {
      {"s := 0 for i in 1 .. 10 do s := s + i * 2 r := s", "110"},
      {"f := function(x) : x + 1 r := f(f(1))", "3"},
      {"f := function(a, b) : a - b g := function(x) : x * 2 r := f(g(1), g(5))", "-8"},
      {"t := \"abc\" r := t[2]", "b"},
      {"x := 1 x := x + 1 r := x", "2"},
      {"c := #(1, 2, 3) r := c[2] + c.count", "5"},
      {"r := (1 < 2) and (3 > 4) or not false", "true"},
      {"s := \"\" for i in 1 .. 3 do s := s + i r := s = \"123\"", "true"},
      {"x := 0 inc := function() { x := x + 1 } inc() inc() r := x", "2"},
      {"f := function(n) { if n <= 1 then return n return f(n - 1) + f(n - 2) } r := f(10)", "55"},
      {"m := #(:) m[\"a\"] := 1 r := m[\"a\"]", "1"},
      {"m := #(:) m[\"a\"] := 1 m[\"a\"] := 2 r := m[\"a\"]", "2"},
      {"m := #(:) m[1] := 1 r := m[1]", "1"},
      {"c := 5 f := function() : \"n\" + c r := f()", "n5"},
      {"x := 1 x += 2 x *= 5 x -= 1 x /= 2 x %= 4 r := x", "3"},
      {"x := 2 y := 2.0 n := none r := #(x = y, x != y, n = none, x = n, y != n)", "#(true, false, false, false, true)"},
  };
  expectFastWithoutCount(cases, instructionsRunTheGeneralWay);
}

// Arithmetic and comparisons of integers and of floats, arithmetic of an
// integer and a float, equality of booleans and a collection's elements
// written by index take the quick forms alone. By hand.
TEST_F(CellSeams, NumbersBooleansAndElementWritesTakeTheQuickForms) {
  const Case cases[] = {
      {"x := 7 y := 2 r := #(x + y, x - y, x * y, x / y, x % y, x < y, x <= y, x > y, x >= y, x = y, x != y)",
       "#(9, 5, 14, 3, 1, false, false, true, true, false, true)"},
      {"a := 2.5 b := 0.5 r := #(a + b, a - b, a * b, a / b, a < b, a <= b, a > b, a >= b, a = b, a != b)",
       "#(3.0, 2.0, 1.25, 5.0, false, false, true, true, false, true)"},
      {"i := 3 f := 0.5 r := #(i * f + f, f * i, i - f)", "#(2.0, 1.5, 2.5)"},
      {"p := true q := false r := #(p = q, p != q, p = true, q != false)", "#(false, true, true, false)"},
      {"c := #(1, 2, 3) c[2] := 5 c[3] := c[1] + 1 r := c", "#(1, 5, 2)"},
  };
  expectFastWithoutCount(cases, stepsPastTheQuickForms);
  if (HasFatalFailure()) return;
  // A text joined with a number is taken past them, and counted once.
  ComRef<ZytScript> unit;
  const u64 before = stepsPastTheQuickForms();
  const VariantRef value = topValue("t := \"a\" r := t + 1", Way::Fast, &unit);
  ASSERT_TRUE(value);
  EXPECT_EQ(textOf(value.get()), "a1");
  EXPECT_EQ(stepsPastTheQuickForms(), before + 1);
}

// Locations sharing one value stay in step however many share it and
// whatever leaves: a parameter taken by reference across calls whose frames
// come and go, three holders passing it on, and more holders than the
// links keep (the value then held by a variant). By hand: a goes 8, then
// 14 with g giving 28; a steps 1 to 5; thirteen calls each add one; a
// number and a text the callee writes over with a collection and a
// vector. Then
// a function of 33 parameters, the first taken by reference, the others
// by value, all passed from variables: two calls add the 33rd, y = 5, to
// x = 1 each.
TEST_F(CellSeams, LocationsSharingAValueStayInStep) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"g := function(@x, y) { x := x + y return x * 2 } a := 2 c := 6 b := g(a, c) b := g(a, c) r := #(a, b, c)",
       "#(14, 28, 6)"},
      {"h := function(@x) { x := x + 1 return 0 } g := function(@x) { h(x) h(x) return 0 } a := 1 g(a) g(a) r := a",
       "5"},
      {"f := function(@x, n) { if n > 0 then f(x, n - 1) x := x + 1 return 0 } a := 0 f(a, 12) r := a", "13"},
      {"f := function(@x, @y) { x := #(1, 2) y := #[1.0, 2.0, 3.0] return 0 } a := 5 b := \"t\" f(a, b) "
       "r := #(a, b)",
       "#(#(1, 2), #[ 1, 2, 3 ])"},
  };
  for (const auto& c : cases) expectEveryWay(c.text, c.expected, c.text);
  std::string parameters, zeros;
  for (int i = 1; i <= 31; ++i) {
    parameters += ", b" + std::to_string(i);
    zeros += ", z";
  }
  const std::string call = "f(x" + zeros + ", y) ";
  expectEveryWay("f := function(@a" + parameters + ", c) { a := a + c return 0 } x := 1 y := 5 z := 0 " + call + call +
                     "r := x",
                 "11", "33 parameters, the first by reference");
}

// A collection grown by "c := c + x" and a map's value written by
// "m[k] := v" may change where they lie only while nothing else holds
// them: another name of the old collection keeps it as it was, a
// collection added to itself doubles, a parameter bound to a map's value
// keeps the value it was bound to, and a collection's name passed by
// reference grows with it. Each "#()" is a new empty collection, also
// where one made for an appended element went unused just before.
TEST_F(CellSeams, AValueWrittenWhereItLiesIsOneNothingElseHolds) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"c := #(1) d := c c := c + #(2) r := #(c, d)", "#(#(1, 2), #(1))"},
      {"c := #(1) for i in 1 .. 3 do c := c + #(i) r := c", "#(1, 1, 2, 3)"},
      {"c := #(1, 2) c := c + c r := c", "#(1, 2, 1, 2)"},
      {"f := function(@c) { c := c + #(9) return 0 } a := #(1) f(a) f(a) r := a", "#(1, 9, 9)"},
      {"e := 0 c := #() for i in 1 .. 3 do { c := c + #(i) e := c } e := e + #(7) r := #(c, e)",
       "#(#(1, 2, 3), #(1, 2, 3, 7))"},
      {"m := #(:) m[1] := 0 k := m[1] m[1] := m[1] + 5 r := #(k, m[1])", "#(0, 5)"},
      {"m := #(:) f := function(@x) { m[1] := 7 return x } m[1] := 3 r := f(m[1]) + m[1]", "10"},
      {"m := #(:) for i in 1 .. 6 do m[i % 2] := i r := #(m[0], m[1])", "#(6, 5)"},
      {"a := #() a := a + #(1) b := #() b := b + #(2) d := #() r := #(a, b, d, #())", "#(#(1), #(2), #(), #())"},
      {"s := 0 for k in 1 .. 3 do { c := #() for i in 1 .. 4 do c := c + #(i * k) d := #() e := d + #(k) "
       "s := s + c.count * 100 + d.count * 10 + e.count + c[4] * 1000 } r := s",
       "25203"},
  };
  for (const auto& c : cases) expectEveryWay(c.text, c.expected, c.text);
}

// "and" and "or" read each operand that is no event as a boolean, of any
// kind: a text is true when not empty, a collection when it has an
// element, a vector when a component is set (a negative zero counts), a
// map never.
TEST_F(CellSeams, AndAndOrReadValuesOfEveryKindAsBooleans) {
  expectEveryWay("m := #(:) m[1] := 1 t := \"a\" e := \"\" x := 2.5 "
                 "r := #(t and true, e or false, #(1) and t, #() or 0, m or true, m and true, "
                 "#[0.0, -0.0, 0.0] and 1, #[0.0, 0.0, 0.0] or false, x and t, t or x)",
                 "#(true, false, true, false, true, false, true, false, true, true)", "and, or of every kind");
}

// A key or an index a failed call left without a value (the call is
// reported): "m[k] := v" puts nothing, "c[k] := v" changes no element, and
// a read by it gives none.
TEST_F(CellSeams, AKeyWithoutAValuePutsNothingAndReadsNone) {
  const struct {
    const char* text;
    const char* expected;
  } cases[] = {
      {"m := #(:) m[1] := 5 m[nosuch(1)] := 7 r := m", "#(1 : 5)"},
      {"c := #(1, 2) c[nosuch(1)] := 7 r := c", "#(1, 2)"},
      {"m := #(:) m[1] := 5 x := m[nosuch(1)] r := #(m, x)", "#(#(1 : 5), none)"},
  };
  for (const auto& c : cases) expectEveryWay(c.text, c.expected, c.text);
}

// A vector has the members x, y and z; its w is reported and read as none.
TEST_F(CellSeams, AVectorsMemberPastZIsNone) {
  expectEveryWay("v := #[1.0, 2.0, 3.0] a := v.z r := v.w", "none", "a vector's w");
}

// A run that never ends runs out of the tests' step budget every way:
// over many starts of the execution, each after a wait (at the top, deep
// in a recursion), the budget carried from each to the next; and in one
// start that keeps crossing to the general way (a power, a message nobody
// takes). A budget of 300 is spent within 300 starts; 5000 are allowed.
// The first failure ends the test: a run whose budget is lost in one start
// would never end.
TEST_F(CellSeams, ARunThatNeverEndsRunsOutOfTheBudgetOverAnyNumberOfStarts) {
  const char* const programs[] = {
      "p := 0 while true do { p := 2 ^ 2 pause(0) }",
      "p := 0 while true do { pause(0) p := p + 1 }",
      "f := function(n) { if n <= 0 then { pause(0) return 0 } return f(n - 1) + 1 } while true do q := f(40)",
      "p := 0 while true do p := 2 ^ 2",
      "p := 0 while true do p := nosuch(p)",
      "f := function(x) : x ^ 2 p := 0 while true do p := f(p) % 7",
  };
  for (const char* text : programs) {
    for (const Way way : kWays) {
      if (HasFailure()) return;
      ComRef<ZytScript> code = compile(text);
      ASSERT_TRUE(code) << text;
      ComRef<ZytExecution> e;
      e.adopt(createRuntimeObject<ZytExecution>(CLSID_ExecutionImpl));
      e->setScript(code.get());
      const Outcome w = runWoken(e.get(), way, 300, 5000);
      EXPECT_TRUE(w.ranOut && !w.finished) << text << ", " << wayName(way) << ": " << w.wakes << " wakes";
    }
  }
}

// The budget is spent over calls from game code that each end: f(50)
// takes fifty turns of its loop, a step at least each, so a budget of 300
// runs out within the seventh call; each call before gives 1 + ... + 50 =
// 1275.
TEST_F(CellSeams, TheBudgetIsSpentOverCallsThatEachEnd) {
  for (const Way way : kWays) {
    SCOPED_TRACE(wayName(way));
    ComRef<ZytScript> unit;
    VariantRef f = topValue("f := function(n) { s := 0 for i in 1 .. n do s := s + i return s }", way, &unit);
    ASSERT_TRUE(f && f->kind() == VARIANT_FUNCTION);
    ComRef<RunListener> heard;
    heard.adopt(new RunListener);
    ASSERT_TRUE(heard);
    u32 calls = 0;
    setPlainRunForTests(way == Way::Plain);
    setStepBudgetForTests(300);
    while (calls < 20 && !stepBudgetRanOutForTests()) {
      ComRef<ZytExecution> e = callOf(f.get(), {integerValue(50).get()});
      ASSERT_TRUE(e);
      if (way != Way::Fast) e->addListener(heard.get());
      e->run();
      ++calls;
      if (stepBudgetRanOutForTests()) {
        e->terminate();
      } else {
        EXPECT_FALSE(e->isRunning());
        VariantRef value;
        ComRef<MessageResult> result;
        e->result(result.out());
        if (result) result->getValue(value.out());
        EXPECT_EQ(textOf(value.get()), "1275");
      }
      if (way != Way::Fast) e->removeListener(heard.get());
    }
    const bool ranOut = stepBudgetRanOutForTests();
    setStepBudgetForTests(~(u64)0);
    setPlainRunForTests(false);
    EXPECT_TRUE(ranOut) << calls << " calls";
    EXPECT_LE(calls, 7u);
  }
}

// Points the addition in the unit that adds the pooled integer `from` at
// the pooled integer `to` instead; false unless exactly one does.
bool repointAddition(ZytScript* unit, s32 from, s32 to) {
  s32 fromIndex = -1, toIndex = -1;
  for (u32 i = 0;; ++i) {
    VariantRef v;
    if (unit->constant(i, v.out()) < 0) break;
    if (!v || v->kind() != VARIANT_INTEGER) continue;
    if (v->asInteger() == from && fromIndex < 0) fromIndex = (s32)i;
    if (v->asInteger() == to && toIndex < 0) toIndex = (s32)i;
  }
  if (fromIndex < 0 || toIndex < 0) return false;
  const u32 addition = Bytecode::operatorWord(OP_ADD);
  const u32 operandFrom = Bytecode::operand(Bytecode::CONSTANT, (u32)fromIndex);
  u32 at = 0, found = 0;
  for (u32 pc = 0; pc + 3 < unit->codeSize(); ++pc) {
    if (unit->code(pc) == addition && unit->code(pc + 3) == operandFrom) {
      at = pc + 3;
      ++found;
    }
  }
  return found == 1 && unit->setCode(at, Bytecode::operand(Bytecode::CONSTANT, (u32)toIndex)) >= 0;
}

// g, compiled in a code unit of its own, calls f, of another unit, from
// one call site; between calls f's unit has code appended (a script
// compiled into it) or the word of f's addition changed: the next call
// runs f as its code now is, also from an execution waiting between its
// calls. By hand: f(i) = i + 1000, so 1001 + 1002 + 1003 = 3006; with
// 2000, 6006; 2001 + 1002 + 1003 = 4006 when f changes back after the
// first call.
TEST_F(CellSeams, CodeChangedUnderAFunctionRunsAsItNowIsAtTheNextCall) {
  for (const Way way : kWays) {
    SCOPED_TRACE(wayName(way));
    ComRef<ZytScript> a, b;
    VariantRef f = topValue("f := function(n) : n + 1000", way, &a);
    VariantRef g = topValue("g := function(f, k, w) {\ns := 0\nfor i in 1 .. k do {\ns := s + f(i)\n"
                            "if w then pause(0)\n}\nreturn s\n}",
                            way, &b);
    ASSERT_TRUE(f && g && f->kind() == VARIANT_FUNCTION && g->kind() == VARIANT_FUNCTION);
    auto calls = [&](bool wait, const std::function<void(u32)>& before = std::function<void(u32)>()) {
      ComRef<ZytExecution> e = callOf(g.get(), {f.get(), integerValue(3).get(), booleanValue(wait).get()});
      if (!e) return std::string("no execution");
      const Outcome w = runWoken(e.get(), way, kBudget, 8, before);
      EXPECT_TRUE(w.finished && !w.ranOut && w.reports.empty());
      return w.result;
    };
    EXPECT_EQ(calls(false), "3006");
    appendTo(a.get(), "h := 2000\nh := h + 1");
    EXPECT_EQ(calls(false), "3006") << "after code was appended to f's unit";
    ASSERT_TRUE(repointAddition(a.get(), 1000, 2000));
    EXPECT_EQ(calls(false), "6006") << "after f's addition was changed";
    EXPECT_EQ(calls(true,
                    [&](u32 wake) {
                      if (wake == 0) {
                        EXPECT_TRUE(repointAddition(a.get(), 2000, 1000));
                      }
                      if (wake == 1) appendTo(a.get(), "k := 3");
                    }),
              "4006")
        << "f changed while g waits between its calls";
  }
}

// f and its caller in one code unit: while f waits, the caller's addition
// after the call is pointed at 2000 instead of 1000; f's return goes on in
// the code as it now is. By hand: f(1) = 2, so 2 + 2000 = 2002 (1002 had
// the old code gone on).
TEST_F(CellSeams, CodeChangedWhileItsCalleeWaitsGoesOnAsItNowIsOnReturn) {
  const char* const text = "h := 2000\nf := function(n) {\npause(0)\nreturn n + 1\n}\nr := f(1) + 1000\n";
  for (const Way way : kWays) {
    SCOPED_TRACE(wayName(way));
    ComRef<ZytScript> code = compile(text);
    ASSERT_TRUE(code);
    ComRef<ZytExecution> e;
    e.adopt(createRuntimeObject<ZytExecution>(CLSID_ExecutionImpl));
    ASSERT_TRUE(e);
    e->setScript(code.get());
    const Outcome w = runWoken(e.get(), way, kBudget, 8, [&](u32 wake) {
      if (wake == 0) {
        EXPECT_TRUE(repointAddition(code.get(), 1000, 2000));
      }
    });
    EXPECT_TRUE(w.finished && !w.ranOut && w.reports.empty());
    EXPECT_EQ(w.wakes, 1u);
    EXPECT_EQ(w.result, "2002");
  }
}

// An execution that begins inside fa (its unit A) calls gb (unit B); gb
// leaves the fast way (a power, a native, a message nobody takes, a wait,
// its own recursion with a power at each level) and returns into A, which
// then returns and ends. By hand, with x = 3: y = gb(3) + 1, the answer
// y * 2.
TEST_F(CellSeams, ACallThatBeganInAFunctionReturnsAcrossCodeUnits) {
  const struct {
    const char* gb;
    const char* expected;
  } cases[] = {
      {"gb := function(x) {\nt := x ^ 2\nreturn t + 10\n}", "40"},                      // 9 + 10
      {"gb := function(x) {\nt := #[x, 4, 0].length()\nreturn t + 10\n}", "32.0"},      // 5.0 + 10
      {"gb := function(x) {\nt := nosuch(x)\nreturn x * 10\n}", "62"},                 // 30
      {"gb := function(x) {\npause(0)\nreturn x + 10\n}", "28"},                         // 13
      {"gb := function(x) {\nif x <= 0 then return 0\nreturn gb(x - 1) + x ^ 1\n}", "14"},  // 3 + 2 + 1
  };
  for (const auto& c : cases) {
    Outcome plain;
    for (const Way way : kWays) {
      ComRef<ZytScript> a, b;
      VariantRef fa = topValue("fa := function(gb, x) {\ny := gb(x) + 1\nreturn y * 2\n}", way, &a);
      VariantRef gb = topValue(c.gb, way, &b);
      ASSERT_TRUE(fa && gb) << c.gb;
      ComRef<ZytExecution> e = callOf(fa.get(), {gb.get(), integerValue(3).get()});
      ASSERT_TRUE(e) << c.gb;
      const Outcome w = runWoken(e.get(), way, kBudget, 8);
      EXPECT_TRUE(w.finished && !w.ranOut) << c.gb << ", " << wayName(way);
      EXPECT_EQ(w.result, c.expected) << c.gb << ", " << wayName(way);
      if (way == Way::Plain) plain = w;
      if (way == Way::FastHeard) {
        EXPECT_EQ(w.reports, plain.reports) << c.gb;
        EXPECT_EQ(w.lines, plain.lines) << c.gb;
      }
    }
  }
}

// fa (unit A, few slots) calls gb (unit B) with 20 to 44 locals: the first
// entry into B's code needs room for all of gb's locals, not only A's, and
// gb's values outlive the cells growing under its own recursion. Each
// level adds t + a(L-1) - a(L-2) = 1 to what the level below gave: gb(3)
// = 4, so fa gives (4 + 1) * 2 = 10.
TEST_F(CellSeams, AFirstCallIntoAUnitWithMoreLocalsHasRoomForThem) {
  for (int locals = 20; locals <= 44; ++locals) {
    const int last = locals - 1;
    std::string gbText = "gb := function(x) {\nt := 0\na0 := x\n";
    for (int i = 1; i < locals; ++i) gbText += "a" + std::to_string(i) + " := a" + std::to_string(i - 1) + " + 1\n";
    gbText += "if x > 0 then t := gb(x - 1)\n";
    gbText += "return t + a" + std::to_string(last) + " - a" + std::to_string(last - 1) + "\n}";
    Outcome plain;
    for (const Way way : kWays) {
      ComRef<ZytScript> a, b;
      VariantRef fa = topValue("fa := function(gb, x) {\ny := gb(x) + 1\nreturn y * 2\n}", way, &a);
      VariantRef gb = topValue(gbText, way, &b);
      ASSERT_TRUE(fa && gb) << locals;
      ComRef<ZytExecution> e = callOf(fa.get(), {gb.get(), integerValue(3).get()});
      ASSERT_TRUE(e) << locals;
      const Outcome w = runWoken(e.get(), way, kBudget, 8);
      EXPECT_TRUE(w.finished && !w.ranOut) << locals << " locals, " << wayName(way);
      EXPECT_EQ(w.result, "10") << locals << " locals, " << wayName(way);
      if (way == Way::Plain) plain = w;
      if (way == Way::FastHeard) {
        EXPECT_EQ(w.reports, plain.reports) << locals;
      }
    }
  }
}

// A collection game code made with holes (null elements, as setting an
// element past the end leaves them): "c[i] := v" into a hole is reported
// (14, no variant to write) and puts nothing, and a hole read into an
// element of a new collection adds none, as the plain way has it.
TEST_F(CellSeams, TheHolesOfACollectionFromGameCodeTakeNoWrites) {
  for (const Way way : kWays) {
    SCOPED_TRACE(wayName(way));
    ComRef<ZytScript> unit;
    VariantRef f = topValue("f := function(c) {\nx := 5\nc[1] := x\nx := 7\nc[3] := 6\nreturn #(c[2], c, x)\n}", way,
                            &unit);
    ASSERT_TRUE(f && f->kind() == VARIANT_FUNCTION);
    ComRef<ZytVariantCollection> holes;
    holes.adopt(newVariantCollection());
    ASSERT_TRUE(holes);
    ASSERT_EQ(holes->setVariant(3, integerValue(4).get()), ZY_OK);
    VariantRef c;
    c.adopt(newCollectionVariant(holes.get()));
    ComRef<ZytExecution> e = callOf(f.get(), {c.get()});
    ASSERT_TRUE(e);
    const Outcome w = runWoken(e.get(), way, kBudget, 8);
    EXPECT_TRUE(w.finished && !w.ranOut);
    EXPECT_EQ(w.result, "#(#(<null>, <null>, <null>, 4), 7)");
    if (way != Way::Fast) {
      EXPECT_EQ(w.reports, (std::vector<std::string>{"14 := @0", "14 := @0"}));
    }
  }
}

// Recursion thousands of calls deep, each frame with many locals: the
// fast way's cells grow to the top again and again, at other offsets for
// other frame sizes (the sanitizers' build runs these too). Each level
// adds a(L-1) - a(L-2) = 1 to the bottom's a(L-1) - (L - 1) = 0: the
// answer is the depth.
TEST_F(CellSeams, DeepCallsWithManyLocalsReachTheTopOfTheCells) {
  const struct {
    int locals, depth;
  } cases[] = {{30, 1000}, {127, 200}, {8, 3000}};
  for (const auto& c : cases) {
    const int last = c.locals - 1;
    std::string text = "f := function(n) {\na0 := n\n";
    for (int i = 1; i < c.locals; ++i)
      text += "a" + std::to_string(i) + " := a" + std::to_string(i - 1) + " + 1\n";
    text += "if n <= 0 then return a" + std::to_string(last) + " - " + std::to_string(last) + "\n";
    text += "return f(n - 1) + a" + std::to_string(last) + " - a" + std::to_string(last - 1) + "\n}\n";
    text += "r := f(" + std::to_string(c.depth) + ")\n";
    expectEveryWay(text, std::to_string(c.depth), std::to_string(c.locals) + " locals, " + std::to_string(c.depth) +
                                                      " deep");
  }
}

// One native call 3000 calls deep, then a loop of native calls at the top.
// By hand: |(3, 4, 0)| = 5; |(1, 2, 2)| = 3, 500 times: 1500 (exact in
// floats).
TEST_F(CellSeams, NativesAtTheTopAfterADeepNativeCallGiveTheirAnswers) {
  expectEveryWay("d := function(n) { if n <= 0 then return #[3.0, 4.0, 0.0].length() return d(n - 1) }\n"
                 "x := d(3000)\ns := 0\nv := #[1.0, 2.0, 2.0]\n"
                 "for i in 1 .. 500 do s := s + v.length()\nr := s + x\n",
                 "1505.0", "natives after a deep native call");
}

}  // namespace
