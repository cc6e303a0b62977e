// The interpreter's fast loop and fused steps against the general path
// that runs one instruction at a time: random programs of loops, branches,
// calls (recursive, by reference, through closures), integer, float and
// string arithmetic give the same result and the same reports either way.
#include <string>
#include <vector>

#include "game/script/interp.h"
#include "game/script/ruleways.h"
#include "game/script/scriptfixture.h"
#include "support/allocsweep.h"

using namespace Zy;

namespace {

// Random rule scripts that always end: loops over literal ranges or
// counters nothing else writes, recursion only on finite numbers. With
// quotients, expressions divide and take remainders too (by zero among
// them). With bare bodies, some range loops have one "x := x op y" for
// body, without a block: its register is then the loop's test. With
// returned calls, functions return what their calls returned, combined,
// numbers and texts.
class ProgramMaker {
public:
  explicit ProgramMaker(u32 seed, bool quotients = false, bool bareBodies = false, bool returnedCalls = false)
      : m_seed(seed), m_quotients(quotients), m_bareBodies(bareBodies), m_returnedCalls(returnedCalls) {}

  std::string program() {
    std::string out =
        "f := function(n) { if n <= 1 then return n if n > 9 then return n return f(n - 1) + f(n - 2) } "
        "g := function(@x, y) { x := x + y return x * 2 } "
        "h := function(x) : x * 3 - 1 "
        "p := function(x, y) { t := x - y if t < 0 then return 0 - t return t } ";
    if (m_returnedCalls)
      out +=
          "m := function(x, y) { if x > y then return h(y) * p(x, y) return h(x) + p(y, x) - 1 } "
          "v := function(t) : t + \"a\" "
          "j := function(t) { return v(t) + v(t) } ";
    out += "a := " + number() + " b := " + number() + " c := " + number() + " s := \"" +
           std::string(1, (char)('a' + pick(26))) + "\" ";
    const int n = 3 + pick(6);
    for (int i = 0; i < n; ++i) out += statement(0) + " ";
    out += "r := #(a, b, c, s)";
    return out;
  }

private:
  int pick(int range) {
    m_seed = m_seed * 1103515245u + 12345u;
    return (int)((m_seed >> 16) % (u32)range);
  }

  std::string number() {
    switch (pick(4)) {
      case 0: return std::to_string(pick(3)) + "." + std::to_string(pick(10)) + "5";
      default: return std::to_string(pick(21));
    }
  }

  std::string variable() { return std::string(1, (char)('a' + pick(3))); }

  // A loop variable in scope, else a variable.
  std::string counter() { return m_loops ? "i" + std::to_string(pick(m_loops)) : variable(); }

  std::string expression(int depth) {
    const int k = pick(depth >= 2 ? 3 : 9);
    switch (k) {
      case 0: return number();
      case 1: return variable();
      case 2: return counter();
      case 3:
      case 4: {
        static const char* const kOps[] = {" + ", " - ", " * ", " / ", " % "};
        const int op = pick(m_quotients ? 5 : 3);
        return "(" + expression(depth + 1) + kOps[op] + expression(depth + 1) + ")";
      }
      case 5: return "f(" + (m_loops && pick(2) ? counter() : std::to_string(pick(10))) + ")";
      case 6: return "h(" + expression(depth + 1) + ")";
      case 7:
        return (m_returnedCalls && pick(2) ? "m(" : "p(") + expression(depth + 1) + ", " + expression(depth + 1) + ")";
      default:
        return "(if " + condition(depth + 1) + " then " + expression(depth + 1) + " else " + expression(depth + 1) +
               ")";
    }
  }

  std::string condition(int depth) {
    static const char* const kCompare[] = {" < ", " <= ", " > ", " >= ", " = ", " != "};
    return expression(depth + 1) + kCompare[pick(6)] + expression(depth + 1);
  }

  std::string block(int depth) {
    std::string out = "{";
    const int n = 1 + pick(3);
    for (int i = 0; i < n; ++i) out += " " + statement(depth + 1);
    return out + " }";
  }

  std::string statement(int depth) {
    const int k = pick(depth >= 2 ? 6 : 11);
    const std::string v = variable();
    switch (k) {
      case 0: return v + " := " + expression(0);
      case 1: {
        static const char* const kOps[] = {" + ", " - ", " * "};
        return v + " := " + v + kOps[pick(3)] + expression(1);
      }
      case 2: return v + " := " + variable() + " + " + expression(1);
      case 3:
        if (m_returnedCalls && pick(2)) return "s := s + j(\"" + std::string(1, (char)('a' + pick(26))) + "\")";
        return "s := s + " + (pick(2) ? expression(1) : "\"" + std::string(1, (char)('a' + pick(26))) + "\"");
      case 4: {
        static const char* const kOps[] = {" += ", " -= ", " *= "};
        return v + kOps[pick(3)] + expression(1);
      }
      case 5: return v + " := g(" + variable() + ", " + expression(1) + ")";
      case 6:
      case 7: {
        const std::string i = "i" + std::to_string(m_loops);
        const std::string from = pick(4) ? std::to_string(pick(4)) : "0.5";
        const std::string to = std::to_string(pick(6));
        ++m_loops;
        if (m_bareBodies && pick(2)) {
          static const char* const kOps[] = {" + ", " - ", " * "};
          const std::string body = v + " := " + v + kOps[pick(3)] + expression(1);
          --m_loops;
          return "for " + i + " in " + from + " .. " + to + " do " + body;
        }
        std::string body = block(depth);
        // The loop variable moved on by the body, forward only.
        if (!pick(4)) body = "{ " + i + " := " + i + " + " + std::to_string(1 + pick(2)) + " " + body + " }";
        --m_loops;
        return "for " + i + " in " + from + " .. " + to + " do " + body;
      }
      case 8: return "if " + condition(0) + " then " + block(depth) + " else " + block(depth);
      case 9: {
        const std::string k = "k" + std::to_string(depth);
        return k + " := 0 while " + k + " < " + std::to_string(pick(4)) + " do { " + statement(depth + 1) + " " + k +
               " := " + k + " + 1 }";
      }
      default: {
        // A closure over the loop variable (or a variable), called at once.
        const std::string over = counter();
        return "q := function(x) : x + " + over + " " + v + " := " + v + " + q(" + expression(1) + ")";
      }
    }
  }

  u32 m_seed;
  bool m_quotients;
  bool m_bareBodies;
  bool m_returnedCalls;
  int m_loops = 0;
};

class FastSteps : public scripttest::ScriptTest {
protected:
  void TearDown() override {
    setPlainRunForTests(false);
    ScriptTest::TearDown();
  }

  // The result's text and the reports, run the plain way or the fast way.
  std::string runBoth(const std::string& text, bool plain) {
    setPlainRunForTests(plain);
    recorder->errors.clear();
    std::string out = evaluate(text);
    for (const auto& e : recorder->errors) out += " [" + std::to_string(e.code) + " " + e.message + "]";
    setPlainRunForTests(false);
    return out;
  }
  // 300 of the maker's programs, each giving the fast way what it gives the
  // plain way.
  void expectFastAsPlain(ProgramMaker maker) {
    for (int i = 0; i < 300; ++i) {
      const std::string text = maker.program();
      const std::string plain = runBoth(text, true);
      ASSERT_NE(plain, "(null)") << text;
      EXPECT_EQ(runBoth(text, false), plain) << text;
    }
  }
};

TEST_F(FastSteps, RandomProgramsGiveWhatTheGeneralPathGives) {
  expectFastAsPlain(ProgramMaker(2024));
}

TEST_F(FastSteps, RandomProgramsWithQuotientsGiveWhatTheGeneralPathGives) {
  expectFastAsPlain(ProgramMaker(77, true));
}

TEST_F(FastSteps, RandomLoopsEndingInPlaceGiveWhatTheGeneralPathGives) {
  expectFastAsPlain(ProgramMaker(4051, false, true));
}

TEST_F(FastSteps, RandomProgramsReturningCallsGiveWhatTheGeneralPathGives) {
  expectFastAsPlain(ProgramMaker(606, false, false, true));
}

// Quotients and remainders of integers truncate toward zero, the remainder
// taking the left operand's sign; by zero they fail. Worked out by hand,
// each run both ways, in a register and into a variable.
TEST_F(FastSteps, QuotientsGiveKnownResultsBothWays) {
  const struct {
    const char* script;
    const char* expected;
  } cases[] = {
      {"a := 7 b := 2 r := a / b", "3"},
      {"a := 0 - 7 b := 2 r := a / b", "-3"},
      {"a := 7 b := 0 - 2 r := a / b", "-3"},
      {"a := 7 b := 0 - 2 r := a % b", "1"},
      {"a := 0 - 7 b := 2 r := a % b", "-1"},
      {"a := 6 b := 3 r := a % b", "0"},
      {"a := 7.5 b := 2.5 r := a / b", "3.0"},
      {"s := 0 for i in 1 .. 10 do s := s + 100 / i r := s", "291"},
      {"s := 0 for i in 1 .. 10 do s := s + 100 % i r := s", "12"},
      {"a := 7 b := 0 r := a / b", "none"},
      {"a := 7 b := 0 r := a % b", "none"},
      {"a := 7.0 b := 0.0 r := a / b", "none"},
      // The least integer by -1: the quotient wraps to itself, the
      // remainder is 0; 2147483648 is 3 * 715827882 + 2.
      {"f := function(a, b) : a / b r := f(0 - 2147483647 - 1, 0 - 1)", "-2147483648"},
      {"f := function(a, b) : a % b r := f(0 - 2147483647 - 1, 0 - 1)", "0"},
      {"m := 0 - 2147483647 - 1 s := 0 for i in 1 .. 3 do s := s + m % (0 - i) r := s", "-2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runBoth(c.script, true), c.expected) << c.script;
    EXPECT_EQ(runBoth(c.script, false), c.expected) << c.script;
  }
}

// A loop that never ends and a call in one both stop once the step budget
// the tests set runs out, either way.
TEST_F(FastSteps, ARunThatNeverEndsStopsWhenTheStepBudgetRunsOut) {
  using ruleprograms::Way;
  for (const char* script : {"i := 0 while true do i := i + 1 r := i",
                             "f := function(x) : x + 1 i := 0 while i >= 0 do i := f(i) % 5 r := i"})
    for (const Way way : {Way::Plain, Way::Fast, Way::FastHeard}) {
      const ruleprograms::Outcome o = ruleprograms::runProgram(script, way, false, 100000);
      EXPECT_TRUE(o.compiled && o.ranOut && !o.finished) << script << ", " << ruleprograms::wayName(way);
    }
}

// The general path itself, on scripts whose results were worked out by
// hand: the comparison above means nothing if it is wrong too.
TEST_F(FastSteps, TheGeneralPathGivesKnownResults) {
  const struct {
    const char* script;
    const char* expected;
  } cases[] = {
      {"s := 0 for i in 1 .. 100 do s := s + i r := s", "5050"},
      {"fib := function(n) { if n <= 2 then return 1 return fib(n - 1) + fib(n - 2) } r := fib(15)", "610"},
      {"s := \"\" for i in 1 .. 3 do s := s + i r := s", "123"},
      {"f := function (@a) { a := a + 1 } x := 1 f(x) f(x) r := x", "3"},
      {"x := 0.5 for i in 1 .. 4 do x := x + 0.25 r := x", "1.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(runBoth(c.script, true), c.expected) << c.script;
}

// A parameter given by reference holds a's variant through the
// if-expression's register, and the next argument writes a before the
// call: the parameter reads the new value, either way (p * 100 + q is
// 202, 303, 404 in turn).
TEST_F(FastSteps, AVariableWrittenAfterAnArgumentTookItsVariantIsSeenThroughIt) {
  const struct {
    const char* script;
    const char* expected;
  } cases[] = {
      {"a := 1 f := function(@p, q) : p r := f(if a > 0 then a else 0, a := a + 1)", "2"},
      {"a := 1 f := function(@p, q) : p * 100 + q r := 0 "
       "for i in 1 .. 3 do r := r + f(if a > 0 then a else 0, a := a + 1)",
       "909"},
  };
  for (const auto& c : cases)
    for (const bool plain : {true, false}) EXPECT_EQ(runBoth(c.script, plain), c.expected) << c.script;
}

// Operators of numbers, booleans and none of mixed kinds, as the operator
// tables have them: comparisons go by the left operand's kind (2.5 read as
// the integer 2; none and booleans ordered with anything; none equal to
// nothing but itself), arithmetic beside an integer or a float is a
// float's, "%" outside integers is l - r * trunc(l / r), arithmetic of
// booleans and none alone fails. Each run both ways, the operands in
// variables and the operators in a loop's body.
TEST_F(FastSteps, PlainValuesOfMixedKindsGiveTheOperatorTablesResults) {
  const struct {
    const char* a;
    const char* b;
    const char* expression;
    const char* expected;
  } cases[] = {
      {"2", "2.5", "a < b", "false"},
      {"2.5", "2", "a > b", "true"},
      {"1", "1.5", "a = b", "true"},
      {"1.5", "1", "a = b", "false"},
      {"7", "0.5", "a + b", "7.5"},
      {"0.5", "7", "a + b", "7.5"},
      {"7", "0.5", "a * b", "3.5"},
      {"7", "2.5", "a % b", "2.0"},
      {"7.5", "2", "a % b", "1.5"},
      {"true", "1", "a + b", "2.0"},
      {"1", "true", "a - b", "0.0"},
      {"true", "1", "a - b", "none"},
      {"true", "false", "a + b", "none"},
      {"3", "0.0", "a / b", "none"},
      {"3.0", "0", "a % b", "none"},
      {"true", "5", "a < b", "false"},
      {"true", "5", "a <= b", "true"},
      {"true", "5", "a = b", "true"},
      {"false", "0.0", "a = b", "true"},
      {"5000000000.0", "7", "b < a", "true"},
      {"5000000000.0", "7", "b = a", "false"},
  };
  for (const auto& c : cases) {
    const std::string script = std::string("a := ") + c.a + " b := " + c.b +
                               " r := 0 for i in 1 .. 2 do r := " + c.expression;
    for (bool plain : {true, false}) {
      std::string got = runBoth(script, plain);
      got = got.substr(0, got.find(" ["));
      EXPECT_EQ(got, c.expected) << script << (plain ? " (plain)" : " (fast)");
    }
  }
}

// Every operator of every pair of those values (none, booleans, integers
// at the range's edges, floats, an infinity, NaN, a float past the integer
// range), one variant with itself among them: the fast way gives the
// plain way's results and reports.
TEST_F(FastSteps, EveryOperatorOfPlainValuesGivesWhatTheGeneralPathGives) {
  const char* const kInfinity = "300000000000000000000000000000000000000.0 * 10.0";
  const char* const kNaN = "(300000000000000000000000000000000000000.0 * 10.0 - 300000000000000000000000000000000000000.0 * 10.0)";
  const char* const values[] = {"nothing()", "true", "false", "0", "7", "0 - 3", "2147483647", "0 - 2147483647 - 1",
                                "2.5", "0.0 - 0.5", kInfinity, kNaN, "5000000000.0"};
  const char* const ops[] = {"+", "-", "*", "/", "%", "<", "<=", ">", ">=", "=", "!="};
  for (const char* a : values) {
    for (const char* b : values) {
      std::string script = std::string("nothing := function() { } a := ") + a + " b := " + b + " r := #()";
      for (const char* op : ops)
        script += std::string(" for i in 1 .. 2 do { x := a ") + op + " b y := a " + op + " a r := r + #(x, y) }";
      script += " r := r";
      const std::string plain = runBoth(script, true);
      ASSERT_EQ(plain.compare(0, 2, "#("), 0) << script << " gives " << plain;
      EXPECT_EQ(runBoth(script, false), plain) << script;
    }
  }
}

// Deep calls, each frame's slots let go on the way back and taken again by
// the next descent (more of them than the stack's spare pool holds): every
// frame keeps its own values, either way. Results worked out by hand: 200 *
// 201 / 2; one per level; 2 to the 10th; the sum of the first 30 triangular
// numbers, 30 * 31 * 32 / 6.
TEST_F(FastSteps, DeepCallsKeepEachFramesValues) {
  const struct {
    const char* script;
    const char* expected;
  } cases[] = {
      {"f := function(n) { if n <= 0 then return 0 return n + f(n - 1) } r := f(200)", "20100"},
      {"g := function(n) { a := n * 2 b := a + 1 if n <= 0 then return 0 c := g(n - 1) return c + b - a } r := g(150)",
       "150"},
      {"h := function(n) { if n <= 0 then return 1 x := h(n - 1) y := h(n - 1) return x + y } r := h(10)", "1024"},
      {"k := function(n, m) { if n <= 0 then return m return k(n - 1, m + n) } s := 0 "
       "for i in 1 .. 30 do s := s + k(i, 0) r := s",
       "4960"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(runBoth(c.script, true), c.expected) << c.script;
    EXPECT_EQ(runBoth(c.script, false), c.expected) << c.script;
  }
}

// The form a code unit decodes on its first run: with any request of a
// run refused, the run gives the whole result or answers out of memory, and
// the next run of the same code, with memory, gives the result again (no
// half-made form kept). The result worked out here: 3 * (1 + ... + 40) less
// the 12th Fibonacci number.
TEST_F(FastSteps, ARunOutOfMemoryKeepsNoHalfDecodedForm) {
  const std::string text =
      "f := function(n) { if n <= 1 then return n return f(n - 1) + f(n - 2) } "
      "s := 0 for i in 1 .. 40 do s := s + i * 3 r := s - f(12)";
  s32 fib[13] = {0, 1};
  for (int i = 2; i <= 12; ++i) fib[i] = fib[i - 1] + fib[i - 2];
  const s32 expected = 3 * (40 * 41 / 2) - fib[12];
  auto runOnce = [](ZytScript* code, s32* value) -> ZyResult {
    ComRef<ZytExecution> e;
    e.adopt(createRuntimeObject<ZytExecution>(CLSID_ExecutionImpl));
    if (!e) return ZY_E_OUTOFMEMORY;
    e->setScript(code);
    const ZyResult r = e->run();
    ComRef<MessageResult> result;
    e->result(result.out());
    VariantRef v;
    if (result) result->getValue(v.out());
    *value = v && v->kind() == VARIANT_INTEGER ? v->asInteger() : -1;
    return r;
  };
  ComRef<ZytScript> compiled = compile(text);
  ASSERT_TRUE(compiled);
  // A new code unit with the compiled one's words and pools, as yet
  // undecoded.
  auto copyOf = [&compiled]() {
    ComRef<ZytScript> copy;
    copy.adopt(createRuntimeObject<ZytScript>(CLSID_ScriptImpl));
    auto* from = static_cast<ScriptImpl*>(compiled.get());
    for (u32 i = 0; copy && i < from->codeSize(); ++i) copy->appendCode(from->code(i));
    for (u32 i = 0; copy && i < from->constantCount(); ++i) copy->addConstant(from->constantAt(i));
    return copy;
  };
  // Once whole first: what the process makes once is there before the
  // sweep counts.
  {
    s32 value = 0;
    ASSERT_EQ(runOnce(copyOf().get(), &value), ZY_OK);
    ASSERT_EQ(value, expected);
  }
  allocsweep::sweep("decoded form", [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    {
      ComRef<ZytScript> code;
      {
        allocsweep::Unrefused copying;
        code = copyOf();
      }
      ASSERT_TRUE(code);
      s32 value = 0;
      const ZyResult first = runOnce(code.get(), &value);
      if (first == ZY_OK)
        EXPECT_EQ(value, expected);
      else
        EXPECT_EQ(first, ZY_E_OUTOFMEMORY);
      EXPECT_TRUE(first == ZY_OK || run.reached());
      run.recover();
      for (int again = 0; again < 2; ++again) {
        EXPECT_EQ(runOnce(code.get(), &value), ZY_OK);
        EXPECT_EQ(value, expected);
      }
    }
    EXPECT_EQ(balance.kept(), 0) << "bytes kept once the code was let go";
  });
}

}  // namespace
