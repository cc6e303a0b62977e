// Range loops and "x := x op y" run several instructions in one step when
// their values are plain integers or floats, and one at a time otherwise.
// Either way the results must be those of the instructions one by one:
// the sums below were worked out in Python (integers wrapping in 32 bits).
#include "game/script/scriptfixture.h"

using namespace Zy;

namespace {

class LoopStep : public scripttest::ScriptTest {};

TEST_F(LoopStep, GivesTheResultsOfTheInstructionsOneByOne) {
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

}  // namespace
