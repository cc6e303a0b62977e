// A call site remembers the function branch it found last: it must find
// another once the function is redefined, given another branch, or is
// another function altogether (a parameter, a function made anew in a
// loop). Expected results are worked out by hand.
#include "game/script/scriptfixture.h"

using namespace Zy;

namespace {

class CallSites : public scripttest::ScriptTest {};

TEST_F(CallSites, FindTheFunctionAgainWhenItChanges) {
  const struct {
    const char* script;
    const char* expected;
  } cases[] = {
      // the same call in g before and after f is redefined
      {"f := function(n) { return n + 1 } g := function(n) { return f(n) } a := g(1) "
       "f := function(n) { return n * 10 } r := #(a, g(1))",
       "#(2, 10)"},
      // redefined inside the loop that calls it
      {"f := function(n) { return 1 } s := \"\" for i in 1 .. 3 do { s := s + f(i) "
       "if i = 1 then f := function(n) { return n * 10 } } r := s",
       "12030"},
      // a branch for another arity added between two calls
      {"f := function(n) { return n } g := function(n) { return f(n) } a := g(5) "
       "f := function(a, b) { return a + b } r := #(a, g(6), f(1, 2))",
       "#(5, 6, 3)"},
      // one call site, two functions through a parameter
      {"inc := function(n) { return n + 1 } dbl := function(n) { return n * 2 } "
       "apply := function(h, x) { return h(x) } r := #(apply(inc, 3), apply(dbl, 3), apply(inc, 4))",
       "#(4, 6, 5)"},
      // a new function made on each turn, each capturing that turn's value
      {"apply := function(h, x) { return h(x) } s := \"\" for i in 1 .. 3 do { "
       "k := function(n) { return n * i } s := s + apply(k, 2) } r := s",
       "246"},
      // recursion through the variable, deep enough to reuse many frames
      {"fib := function(n) { if n <= 2 then return 1 return fib(n - 1) + fib(n - 2) } r := fib(20)", "6765"},
  };
  for (const auto& c : cases) EXPECT_EQ(evaluate(c.script), c.expected) << c.script;
  for (const auto& e : recorder->errors) ADD_FAILURE() << e.code << " " << e.message << " line " << e.line;
}

}  // namespace
