// Random rule scripts from source text (ruleprograms.h), each run the plain
// way (one instruction at a time, the reference), the fast way, and the
// fast way with a listener hearing every line, compiled with LINE
// instructions and without: every way leaves the plain way's result,
// top-level variables, reports, log lines and lines heard, within a step
// budget. A failure names the program's seed and shows the program, the
// smallest program of its statements that still fails, and both outcomes.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "game/script/operators.h"
#include "game/script/ruleprograms.h"
#include "game/script/ruleways.h"
#include "game/script/scriptfixture.h"
#include "support/allocsweep.h"

namespace {

using namespace ruleprograms;

// Far more than any program takes run the plain way (a few hundred
// thousand instructions at most): a run that uses it up never ends.
constexpr u64 kBudget = 20000000;

// Programs per seed range: the four ranges take under half a minute
// together in the optimised build on one core (the programs of the whole
// language and the read way cost about a fifth more than those of calls
// alone did, hence 848 rather than 1000). The sanitizers' build, which
// runs the programs some twenty times slower and every range in one
// process, runs a sixteenth of them.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RULEPROGRAMS_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(RULEPROGRAMS_SANITIZED)
constexpr int kPrograms = 53;
#else
constexpr int kPrograms = 848;
#endif

// Each test leaves the ways as it found them, even when it fails.
class ProgramsTest : public scripttest::ScriptTest {
protected:
  void TearDown() override {
    Zy::setPlainRunForTests(false);
    Zy::setStepBudgetForTests(~(u64)0);
    ScriptTest::TearDown();
  }
};

class RulePrograms : public ProgramsTest, public ::testing::WithParamInterface<u64> {};
class RuleProgramsShortOfMemory : public ProgramsTest {};

TEST_P(RulePrograms, EveryWayLeavesWhatThePlainWayLeaves) {
  const u64 first = GetParam();
  for (int i = 0; i < kPrograms; ++i) {
    const u64 seed = first + (u64)i;
    SeededChoices choices(seed);
    ProgramMaker maker(choices);
    const std::vector<std::string> statements = maker.statements();
    const std::string text = ProgramMaker::join(statements);
    const std::string failure = checkProgram(text, kBudget);
    if (failure.empty()) continue;
    std::string smallest;
    if (failure.find(" differs from plain:") != std::string::npos) {
      // A smaller budget: a way that fails may not end.
      const std::string fewer = ProgramMaker::join(minimise(statements, kBudget / 10));
      smallest = "\nThe smallest program of its statements that still fails:\n" + fewer + checkProgram(fewer, kBudget);
    }
    FAIL() << "program " << i << " of this range, seed " << seed << ": " << failure << "\nThe program:\n"
           << text << smallest;
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, RulePrograms, ::testing::Values(1000000u, 2000000u, 3000000u, 4000000u));

// The check as a fuzz run on a limited engine heap makes it, with each of
// the engine's requests refused in turn (once, and from then on): the
// harness's own objects never meet the refusal, and every way either
// answers out of memory or leaves what the plain way leaves, the values it
// leaves read in full (a function, a loop, a text and numbers).
TEST_F(RuleProgramsShortOfMemory, EachWayAnswersOutOfMemoryOrLeavesWhatThePlainWayLeaves) {
  const std::string text =
      "fib := function(n) { if n <= 2 then return 1 return fib(n - 1) + fib(n - 2) }\n"
      "s := \"\" for i in 1 .. 3 do s := s + i\n"
      "x := 0.5 r := fib(7) + 1\n";
  allocsweep::sweep("rule program ways", [&](const allocsweep::Run&) {
    EXPECT_EQ(checkProgram(text, kBudget, true), "");
  }, 9, 100);
}

// The maker's programs reach every instruction of the set: each opcode,
// each operator word, and each assignment operator an assignment, an
// indexed and a member assignment carry, in the code of the first range's
// first 300 programs compiled with LINE instructions.
class ProgramMakerReach : public scripttest::ScriptTest {};

TEST_F(ProgramMakerReach, ItsProgramsHoldEveryInstructionOfTheSet) {
  using namespace Zy;
  using namespace Zy::Bytecode;
  std::set<std::string> wanted;
  static const char* const kOpcodes[] = {
      "JUMP",          "BRANCH",     "STOP",     "CALL",        "INVOKE",       "RETURN",     "FRAME",
      "LINE",          "MOVE",       "BIND",     "ASSIGN",      "ASSIGN_INDEXED", "ASSIGN_MEMBER", "GET_MEMBER",
      "DETACH",        "MESSAGE_EVENT", "CONVERT", "CAST_OBJECT", "NEW_VALUE",  "MAKE_FUNCTION", "START",
      "MAKE_RULE",     "DECLARE_RULE", "DETACH_LOCAL"};
  for (u32 op = JUMP; op <= DETACH_LOCAL; ++op) wanted.insert(kOpcodes[op]);
  for (u32 code : {(u32)OP_INDEX, (u32)OP_AND, (u32)OP_OR, (u32)OP_NOT, (u32)OP_EQUAL, (u32)OP_NOT_EQUAL,
                   (u32)OP_LESS_EQUAL, (u32)OP_LESS, (u32)OP_GREATER, (u32)OP_GREATER_EQUAL, (u32)OP_NEGATE,
                   (u32)OP_PLUS, (u32)OP_TERMINATED, (u32)OP_ADD, (u32)OP_SUBTRACT, (u32)OP_MULTIPLY,
                   (u32)OP_DIVIDE, (u32)OP_POWER, (u32)OP_MODULO, (u32)APPEND, (u32)ADDCLOSURE,
                   (u32)ADD_ASSIGNMENT_PATTERN, (u32)ADD_VALUE_PATTERN, (u32)MAP_APPEND})
    wanted.insert("operator " + std::to_string(code));
  for (u32 store : {(u32)ASSIGN, (u32)ASSIGN_INDEXED, (u32)ASSIGN_MEMBER}) {
    for (u32 code = OP_ADD_ASSIGN; code <= OP_MODULO_ASSIGN; ++code)
      wanted.insert(std::string(kOpcodes[store]) + " " + std::to_string(code));
    wanted.insert(std::string(kOpcodes[store]) + " " + std::to_string(OP_ASSIGN));
  }
  wanted.insert("ASSIGN " + std::to_string(OP_DECLARE));
  for (u64 seed = 1000000; seed < 1000300 && !wanted.empty(); ++seed) {
    SeededChoices choices(seed);
    ProgramMaker maker(choices);
    ComRef<ZytScript> code = compile(ProgramMaker::join(maker.statements()), 1);
    ASSERT_TRUE(code) << "seed " << seed;
    for (u32 pc = 0; pc < code->codeSize(); pc += 1 + wordsAfter(code->code(pc))) {
      const u32 word = code->code(pc);
      if (word & OPERATOR) {
        wanted.erase("operator " + std::to_string(word & ~OPERATOR));
      } else if (word <= DETACH_LOCAL) {
        wanted.erase(kOpcodes[word]);
        if (word == ASSIGN || word == ASSIGN_INDEXED || word == ASSIGN_MEMBER)
          wanted.erase(std::string(kOpcodes[word]) + " " + std::to_string(code->code(pc + 1)));
      }
    }
  }
  std::string missing;
  for (const std::string& w : wanted) missing += " [" + w + "]";
  EXPECT_EQ(missing, "");
}

class FoundPrograms : public ProgramsTest {};

// Programs the maker made on seeds outside the ranges above, cut down to
// the statements and operands a way still differed on, each with a
// variable's value worked out by hand.
TEST_F(FoundPrograms, EveryWayLeavesWhatThePlainWayLeaves) {
  const struct {
    const char* text;
    const char* fact;
  } programs[] = {
      // A note's answer kept in a function that a wait deep in a recursion
      // came before (seed 6000436). f0(5, ...) takes the branch: n3 = 1 +
      // ... + 65 = 2145 is below the integers' top, p2 = 1.0 below 100;
      // (0.1 >= 0) and 0 is false, so b1 is the second note's answer, 1.
      {"n0 := 2.25\n"
      "n1 := 0.5\n"
      "n2 := 0.1\n"
      "n5 := 46341\n"
      "s1 := \"q7\"\n"
      "inf0 := 300000000000000000000000000000000000000.0 * 10.0\n"
      "nan0 := inf0 - inf0\n"
      "m0 := #(1 : 1, \"b\" : 2.25)\n"
      "h0 := function(x) {\n"
      "if nan0 >= nan0 then return (if nan0 = nan0 then 0 else 0)\n"
      "}\n"
      "f1 := function(d, @p1) : 0\n"
      "deep0 := function(n, acc) {\n"
      "if n <= 0 then {\n"
      "pause(0)\n"
      "note(acc, n)\n"
      "return acc\n"
      "}\n"
      "return deep0(n - 1, acc + n)\n"
      "}\n"
      "n3 := deep0(65, 0)\n"
      "f0 := function(d, p1, p2) {\n"
      "if d > 0 then {\n"
      "p2 := p2 + 1\n"
      "n0 := n0 + m0[9]\n"
      "l0 := h0((if m0.keys.count > 0 then 2.25 else m0[1]))\n"
      "q0 := function(z) {\n"
      "p1 := p1 + z\n"
      "}\n"
      "n4 := q0((((n0 := 1)) / nan0))\n"
      "if (n3 >= 2147483647) or not ((p2 >= 100) or not 1) then b1 := (if (n2 >= l0) and 0 then 0 else note())\n"
      "n5 := n5 + b1\n"
      "return (if f0(d - 2, l0, m0, s1) = 0 then 0 else 1)\n"
      "}\n"
      "}\n"
      "if nan0 >= nan0 then {\n"
      "n0 /= (f1(6, n1) * f0(5, 3.0, 0.0))\n"
      "}\n",
      "n5 = 46342"},
      // A callee whose code no run had decoded, with more locals than the
      // code before it, entered where the cells had room for its frame
      // but not for the block inside it (seed 61004146). f1 answers 1 at
      // every depth; k0 has no branch for two arguments, so its call
      // leaves the result as f1's call left it, 1, and m0[1] is 1.
      {"n0 := 7\n"
      "n1 := (-0.0)\n"
      "n2 := 5\n"
      "n3 := (-2.5)\n"
      "n5 := 5\n"
      "s0 := \"q7\"\n"
      "inf0 := 300000000000000000000000000000000000000.0 * 10.0\n"
      "nan0 := inf0 - inf0\n"
      "m0 := #(:)\n"
      "k0 := function(x) : 0\n"
      "h0 := function(x) : 0\n"
      "mk0 := 0\n"
      "f1 := function(d, p1) {\n"
      "if d < 1 then {\n"
      "return 1\n"
      "}\n"
      "if s0 >= s0 then {\n"
      "l0 := 0\n"
      "l1 := 1\n"
      "l2 := 2\n"
      "l3 := 3\n"
      "l4 := 4\n"
      "l5 := 5\n"
      "l6 := 6\n"
      "l7 := 7\n"
      "l8 := 8\n"
      "l9 := 9\n"
      "l10 := 10\n"
      "l11 := 11\n"
      "l12 := 12\n"
      "l13 := 13\n"
      "l14 := 14\n"
      "l15 := 15\n"
      "l16 := 16\n"
      "l17 := 17\n"
      "l18 := 18\n"
      "l19 := 19\n"
      "l20 := 20\n"
      "l21 := 21\n"
      "l22 := 22\n"
      "l23 := 23\n"
      "l24 := 24\n"
      "l25 := 25\n"
      "l26 := 26\n"
      "l27 := 27\n"
      "l28 := 28\n"
      "l29 := 29\n"
      "l30 := 30\n"
      "l31 := 31\n"
      "l32 := 32\n"
      "l33 := 33\n"
      "l34 := 34\n"
      "if s0 != s0 then b5 := l0\n"
      "return f1(d - 1, (m0.items.count or h0(1)))\n"
      "}\n"
      "return (if d <= 0 then n5.count else n2)\n"
      "}\n"
      "k0(1)\n"
      "if true then {\n"
      "for ti21 in 0 .. 0 do {\n"
      "m0[1] := k0(f1(3, 2), n2)\n"
      "}\n"
      "}\n"
      "r := m0[1]\n",
      "m0 = #(1 : 1)"},
  };
  for (const auto& p : programs) {
    const Outcome plain = runProgram(p.text, Way::Plain, false, kBudget);
    EXPECT_NE(std::find(plain.variables.begin(), plain.variables.end(), p.fact), plain.variables.end()) << p.text;
    EXPECT_EQ(checkProgram(p.text, kBudget), "") << p.text;
  }
}

}  // namespace
