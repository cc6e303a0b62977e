// Range loops and "x := x op y" run several instructions in one step when
// their values are plain integers or floats, and one at a time otherwise;
// the moves, bindings and copies of a call take shorter paths for plain
// values. Either way the results must be those of the instructions one by
// one: the values below were worked out in Python (integers wrapping in 32
// bits).
#include <cstdio>
#include <string>

#include "game/script/scriptfixture.h"

using namespace Zy;

namespace {

class PlainSteps : public scripttest::ScriptTest {};

TEST_F(PlainSteps, LoopsGiveTheResultsOfTheirInstructionsOneByOne) {
  const struct {
    const char* script;
    const char* expected;
  } cases[] = {
      {"s := 0 for i in 1 .. 100 do s := s + i r := s", "5050"},
      {"n := 0 for i in 5 .. 4 do n := n + 1 r := n", "0"},
      {"n := 0 for i in 4 .. 4 do n := n + 1 r := n", "1"},
      // products wrap in 32 bits
      {"s := 3 for i in 1 .. 31 do s := s * 3 r := s", "-501334399"},
      // the loop variable written by the body
      {"n := 0 j := 0 for i in 1 .. 10 do { i := i + 2 n := n + 1 j := i } r := n * 100 + j", "412"},
      // the end value is read once
      {"n := 0 e := 3 for i in 1 .. e do { e := 10 n := n + 1 } r := n * 100 + e", "310"},
      // float loop variable, float end, float sums
      {"s := 0.0 for i in 1.5 .. 4 do s := s + i r := s", "7.5"},
      {"n := 0 for i in 1 .. 3.5 do n := n + 1 r := n", "3"},
      {"x := 0.5 for i in 1 .. 4 do x := x + 0.25 r := x", "1.5"},
      // the test register shared with a call's result
      {"g := function (k) : k * k s := 0 for i in 1 .. 5 do s := s + g(i) r := s", "55"},
      // the loop variable captured: each closure keeps its own turn's value
      {"a := none b := none c := none for i in 1 .. 3 do { if i = 1 then a := function () : i else if i = 2 then "
       "b := function () : i else c := function () : i } r := a() * 100 + b() * 10 + c()",
       "123"},
      // the loop variable passed by reference and changed by the callee
      {"f := function (@a) { a := a + 3 } n := 0 for i in 1 .. 10 do { f(i) n := n + 1 } r := n", "3"},
      // the variable wraps past the largest integer and goes on
      {"n := 0 r := 0 for i in 2147483646 .. 2147483647 do { n := n + 1 if n = 5 then { r := i return r } }",
       "-2147483646"},
      // an assignment of a sum into another variable than its left operand
      {"a := 1 b := 2 for i in 1 .. 3 do b := a + b r := b", "5"},
  };
  for (const auto& c : cases) EXPECT_EQ(evaluate(c.script), c.expected) << c.script;
  for (const auto& e : recorder->errors) ADD_FAILURE() << e.code << " " << e.message << " line " << e.line;
}

TEST_F(PlainSteps, CallsKeepEachHoldersValueApart) {
  const struct {
    const char* script;
    const char* expected;
  } cases[] = {
      // a parameter by value is the callee's own copy
      {"f := function (a) { a := a + 1 return a } x := 1 y := f(x) r := x * 10 + y", "12"},
      {"f := function (a) { a := a * 3 return a } x := 2 y := f(x) z := f(x) r := x * 100 + y * 10 + z", "266"},
      // by reference it is the caller's variable
      {"f := function (@a) { a := a + 1 } x := 1 f(x) f(x) r := x", "3"},
      // the returned value is a copy: the variable it came from changes later
      {"x := 5 f := function () { return x } y := f() x := 7 r := y * 10 + x", "57"},
      // registers in use across calls come back
      {"f := function (n) : n * 2 r := f(1) + f(2) * f(3)", "26"},
      {"f := function (n) : n + 1 g := function (n) : f(n) * f(n + 1) r := g(1) + g(2) * 100", "1206"},
      // recursion
      {"fib := function (n) { if n <= 2 then return 1 return fib(n - 1) + fib(n - 2) } r := fib(20)", "6765"},
      {"fact := function (n) { if n < 2 then return 1 return n * fact(n - 1) } r := fact(10)", "3628800"},
      // strings and floats through the same calls
      {"f := function (s) { return s + \"!\" } r := f(\"a\") + f(\"b\")", "a!b!"},
      {"f := function (x) : x * 0.5 r := f(3.0) + f(2.0)", "2.5"},
      {"f := function (a) : not a r := if f(false) then 1 else 2", "1"},
      // a by-value parameter that held a string takes a number
      {"f := function (a) { a := 4 return a } s := \"t\" y := f(s) r := s + y", "t4"},
  };
  for (const auto& c : cases) EXPECT_EQ(evaluate(c.script), c.expected) << c.script;
  for (const auto& e : recorder->errors) ADD_FAILURE() << e.code << " " << e.message << " line " << e.line;
}

}  // namespace

// Random recursions through a captured variable and a captured value
// (calls, returns and frames over and over), each against the same
// recursion worked out here with 32-bit wrapping.
s32 modelRecursion(s32 n, s32 a, s32 b, s32 c, s32 d, s32 e, s32 g) {
  if (n <= a) return (s32)((u32)n * (u32)b + (u32)g);
  const u32 left = (u32)modelRecursion(n - c, a, b, c, d, e, g);
  const u32 right = (u32)modelRecursion(n - e, a, b, c, d, e, g);
  return (s32)(left * (u32)d + right - (u32)g);
}

TEST_F(PlainSteps, RandomRecursionsMatchTheirModel) {
  u32 seed = 12345;
  auto next = [&seed](u32 range) {
    seed = seed * 1103515245u + 12345u;
    return (s32)((seed >> 16) % range);
  };
  for (int i = 0; i < 40; ++i) {
    const s32 a = 1 + next(3), b = next(7) - 3, c = 1 + next(3), d = next(9) - 4, e = 1 + next(3);
    const s32 g = next(2001) - 1000, n = next(16);
    // The language has no negative literals.
    auto number = [](s32 v) { return v < 0 ? "(0 - " + std::to_string(-v) + ")" : std::to_string(v); };
    char script[300];
    std::snprintf(script, sizeof script,
                  "g := %s f := function(n) { if n <= %d then return n * %s + g return f(n - %d) * %s + f(n - %d) - g } "
                  "r := f(%d)",
                  number(g).c_str(), a, number(b).c_str(), c, number(d).c_str(), e, n);
    EXPECT_EQ(evaluate(script), std::to_string(modelRecursion(n, a, b, c, d, e, g))) << script;
  }
  EXPECT_TRUE(recorder->errors.empty());
}
