// Appending to a string variable ("s := s + x", "s += x") grows its text
// in place; whatever else held the old text (another variable, a map key,
// a collection element, the right operand itself) must still read the old
// text. Expected texts are the concatenations worked out by hand.
#include "game/script/scriptfixture.h"

using namespace Zy;

namespace {

class StringAppend : public scripttest::ScriptTest {};

TEST_F(StringAppend, LeavesEveryOtherHolderOfTheOldTextAlone) {
  const struct {
    const char* script;
    const char* expected;
  } cases[] = {
      // not shared
      {"s := \"ab\" s := s + \"cd\" r := s", "abcd"},
      {"s := \"ab\" s += \"cd\" r := s", "abcd"},
      // the right operand is the string itself
      {"s := \"ab\" s := s + s r := s", "abab"},
      {"s := \"ab\" s += s r := s", "abab"},
      // other kinds on the right are appended as their text
      {"s := \"ab\" s := s + 5 s += 1.5 s := s + #(1) r := s", "ab51.5#(1)"},
      // a left operand that is not a string: no append
      {"s := 5 s := s + \"x\" r := s", "5x"},
      {"s := 5 s += 2 r := s", "7"},
      // shared with another variable
      {"s := \"ab\" t := s s := s + \"cd\" r := t + \"|\" + s", "ab|abcd"},
      {"s := \"ab\" t := s s += \"cd\" r := t + \"|\" + s", "ab|abcd"},
      // shared with a collection element and a map key
      {"s := \"ab\" c := #(s) s := s + \"cd\" r := c[1] + \"|\" + s", "ab|abcd"},
      {"s := \"ab\" m := #(:) m[s] := 1 s += \"cd\" m[s] := 2 r := m", "#(\"ab\" : 1, \"abcd\" : 2)"},
      // the loop of the benchmark, and again with the text read mid-way
      {"s := \"\" for i in 1 .. 5 do s := s + i r := s", "12345"},
      {"s := \"\" t := \"\" for i in 1 .. 4 do { s := s + i if i = 2 then t := s } r := t + \"|\" + s", "12|1234"},
      // appends one after another, each sum read by another variable
      {"s := \"a\" t := s s := s + \"b\" u := s s := s + \"c\" r := t + u + s", "aababc"},
      // a sum handed to a function, which appends to the string meanwhile
      {"x := \"q\" f := function(a) { x := x + \"z\" return a } r := f(x + \"p\") + \"|\" + x", "qp|qz"},
      {"x := \"q\" f := function(a) { x := x + \"z\" x := x + \"y\" return a + x } r := f(x + \"p\")", "qpqzy"},
      {"x := \"q\" f := function(a, b) { x := x + b return a } r := f(x + \"p\", x + \"o\") + \"|\" + x",
       "qp|qqo"},
  };
  for (const auto& c : cases) EXPECT_EQ(evaluate(c.script), c.expected) << c.script;
  for (const auto& e : recorder->errors) ADD_FAILURE() << e.code << " " << e.message << " line " << e.line;
}

}  // namespace
