// Random rule scripts from source text (ruleprograms.h), each run the plain
// way (one instruction at a time, the reference), the fast way, and the
// fast way with a listener hearing every line, compiled with LINE
// instructions and without: every way leaves the plain way's result,
// top-level variables, reports, log lines and lines heard, within a step
// budget. A failure names the program's seed and shows the program, the
// smallest program of its statements that still fails, and both outcomes.
#include <string>
#include <vector>

#include "game/script/ruleprograms.h"
#include "game/script/ruleways.h"
#include "game/script/scriptfixture.h"
#include "support/allocsweep.h"

namespace {

using namespace ruleprograms;

// Far more than any program takes run the plain way (a few hundred
// thousand instructions at most): a run that uses it up never ends.
constexpr u64 kBudget = 20000000;

// Programs per seed range: the four ranges take about half a minute
// together in the optimised build. The sanitizers' build, which runs the
// programs some twenty times slower and every range in one process, runs
// a sixteenth of them.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RULEPROGRAMS_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(RULEPROGRAMS_SANITIZED)
constexpr int kPrograms = 64;
#else
constexpr int kPrograms = 1000;
#endif

// The runs' switches (the plain way, the step budget) as they were.
class RuleProgramRuns : public scripttest::ScriptTest {
protected:
  void TearDown() override {
    Zy::setPlainRunForTests(false);
    Zy::setStepBudgetForTests(~(u64)0);
    ScriptTest::TearDown();
  }
};

class RulePrograms : public RuleProgramRuns, public ::testing::WithParamInterface<u64> {};
class RuleProgramsShortOfMemory : public RuleProgramRuns {};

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

}  // namespace
