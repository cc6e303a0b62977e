// Functions that call themselves through the variable holding them: the
// variable, the function and its closure hold one another, and all of it
// must still be freed once the script lets go of it, without freeing a
// function that something else still calls.
#include "game/script/cellrun.h"
#include "game/script/codeunit.h"
#include "game/script/rule.h"
#include "game/script/scriptfixture.h"
#include "game/script/varimpl.h"
#include "support/allocsweep.h"

using namespace Zy;

namespace {

class RecursiveFunctions : public scripttest::ScriptTest {
protected:
  // Runs a script answering the collection c, which its recursive
  // function captured; once the script's execution is gone, the only count
  // left on that collection must be the test's own.
  void expectCapturedFreed(const char* script) {
    ComRef<ZytVariantCollection> captured;
    {
      ComRef<ZytScript> code = compile(script);
      ASSERT_TRUE(code) << script;
      VariantRef value = run(code.get());
      ASSERT_TRUE(value) << script;
      EXPECT_EQ(std::string(value->toString().cStr()), "#(1)") << script;
      value->getZytCollection(captured.out());
      ASSERT_TRUE(captured) << script;
    }
    EXPECT_EQ(static_cast<VariantCollectionImpl*>(captured.get())->refCount(), 1u) << script;
  }
};

// Scripts whose recursive function captured the collection they answer.
TEST_F(RecursiveFunctions, AreFreedWithTheVariablesTheyCaptured) {
  const char* scripts[] = {
      // the variable calling itself
      "c := #(1) f := function(n) { if n > 0 then return f(n - 1) return c } r := f(3)",
      // shared by a second variable
      "c := #(1) f := function(n) { if n > 0 then return f(n - 1) return c } g := f r := g(2)",
      // a second branch entered into the same function
      "c := #(1) f := function(n) { if n > 0 then return f(n - 1) return c } "
      "f := function(a, b) { return c } r := f(2)",
      // the variable gone with its block while another one still calls it
      "c := #(1) declare h { f := function(n) { if n > 0 then return f(n - 1) return c } h := f } r := h(2)",
      // redefined: the new branch, which calls f too, replaces the old one
      // in f's function and is shared with the new function until that goes
      "c := #(1) { f := function(n) { if n > 0 then return f(n - 1) return c } "
      "f := function(n) { if n > 1 then return f(n - 2) return c } } r := c",
      // the function made and called inside another function
      "c := #(1) outer := function() { f := function(n) { if n > 0 then return f(n - 1) return c } return f(2) } "
      "r := outer()",
  };
  for (const char* script : scripts) expectCapturedFreed(script);
  for (const auto& e : recorder->errors) ADD_FAILURE() << e.code << " " << e.message << " line " << e.line;
}

// A function that captured nothing, given a branch that calls it through
// its variable: the new closure captures the variable while it already
// holds the function, which closes the ring, and the last count from
// outside is a second variable's, outliving the first. Alone in its
// process, this is the first function any closure holds.
TEST_F(RecursiveFunctions, RedefinedOverOneWithoutCapturesAreFreed) {
  expectCapturedFreed(
      "c := #(1) declare g { f := function(n) : n  f := function(n) { if n > 0 then return f(n - 1) return c } "
      "g := f } r := g(2)");
  for (const auto& e : recorder->errors) ADD_FAILURE() << e.code << " " << e.message << " line " << e.line;
}

// Functions whose closure holds nothing but the variable calling them:
// once the execution is gone, nothing but the test holds the code unit
// their branches refer to.
TEST_F(RecursiveFunctions, CapturingOnlyThemselvesAreFreed) {
  const char* scripts[] = {
      "f := function(n) { if n > 0 then return f(n - 1) return n } r := f(3)",
      "outer := function(k) { f := function(n) { if n > 0 then return f(n - 1) return n } x := f(k) y := k * 2 "
      "return x } r := 0 for i in 1 .. 3 do r := outer(i)",
      "f := function(n) { if n > 0 then return f(n - 1) return n } f := function(a, b) { return f(a + b) } "
      "r := f(1, 2)",
  };
  for (const char* script : scripts) {
    ComRef<ZytScript> code = compile(script);
    ASSERT_TRUE(code) << script;
    EXPECT_TRUE(run(code.get())) << script;
    EXPECT_EQ(static_cast<ScriptImpl*>(code.get())->refCount(), 1u) << script;
  }
  for (const auto& e : recorder->errors) ADD_FAILURE() << e.code << " " << e.message << " line " << e.line;
}

// The answers are those of the recursion, computed by hand: 5! = 120 and
// the sixth Fibonacci number 8.
TEST_F(RecursiveFunctions, StillComputeTheirRecursion) {
  EXPECT_EQ(evaluate("f := function(n) { if n <= 1 then return 1 return n * f(n - 1) } r := f(5)"), "120");
  EXPECT_EQ(evaluate("fib := function(n) { if n <= 2 then return 1 return fib(n - 1) + fib(n - 2) } r := fib(6)"),
            "8");
  EXPECT_TRUE(recorder->errors.empty());
}

// Let go of with every request refused: a redefined function whose branch
// the new function shared still leaves that function's ring to be freed,
// so the collection it captured is not kept.
TEST_F(RecursiveFunctions, AreFreedWhenLetGoWithoutMemory) {
  const char* script =
      "c := #(1) { f := function(n) { if n > 0 then return f(n - 1) return c } "
      "f := function(n) { if n > 1 then return f(n - 2) return c } } r := c";
  ComRef<ZytVariantCollection> captured;
  {
    ComRef<ZytScript> code = compile(script);
    ASSERT_TRUE(code);
    ComRef<ZytExecution> e;
    e.adopt(createRuntimeObject<ZytExecution>(CLSID_ExecutionImpl));
    e->setScript(code.get());
    e->run();
    VariantRef value;
    {
      ComRef<MessageResult> result;
      e->result(result.out());
      if (result) result->getValue(value.out());
    }
    ASSERT_TRUE(value);
    value->getZytCollection(captured.out());
    ASSERT_TRUE(captured);
    allocsweep::Failing failing(1, true);
    value.reset();
    e.reset();
    code.reset();
  }
  EXPECT_EQ(static_cast<VariantCollectionImpl*>(captured.get())->refCount(), 1u);
}

// A function made with each request refused in turn is whole (its branch
// for the arity there) or not made at all.
TEST_F(RecursiveFunctions, AFunctionShortOfMemoryIsWholeOrNone) {
  ComRef<ZytScript> code = compile("r := 1");
  ASSERT_TRUE(code);
  allocsweep::sweep("function made", [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    {
      const VariantRef f = makeFunction(code.get(), 2, 0);
      run.recover();
      if (f) {
        auto* held = static_cast<VariantImpl*>(f.get())->heldScript();
        ASSERT_NE(held, nullptr);
        EXPECT_NE(moduleBranchOf(held, 2), nullptr) << "a function made without its branch";
      } else {
        EXPECT_TRUE(run.reached());
      }
    }
    EXPECT_EQ(balance.kept(), 0) << "bytes kept once the function went";
  });
}

}  // namespace
