// The interpreter on hand-assembled code: every instruction, the calling
// convention, the built-ins and the run-time error reports, with the
// expected words, texts and codes taken from the instruction tables.
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "game/script/cellrun.h"
#include "game/script/rule.h"
#include "game/script/ruleevent.h"
#include "rulecode.h"
#include "utils/log.h"

using namespace rt;

namespace {

class Interp : public RuntimeTest {
protected:
  // A function variant whose one branch (of arity 1) is a marker branch.
  VariantRef builtin(ZytFunctionBranch* marker) {
    ComRef<ZytFunction> f;
    f.adopt(createRuntimeObject<ZytFunction>(CLSID_FunctionImpl));
    f->setBranch(1, marker);
    VariantRef v;
    v.adopt(newScriptObjectVariant(f.get(), VARIANT_FUNCTION));
    return v;
  }
  // A function variant with one branch at the entry of the code.
  VariantRef function(Code& c, s32 arity, u32 entry) {
    ComRef<ZytFunctionBranch> b;
    b.adopt(createRuntimeObject<ZytFunctionBranch>(CLSID_FunctionBranchImpl));
    b->setCodeUnit(c.unit.get());
    b->setEntry(entry);
    ComRef<ZytFunction> f;
    f.adopt(createRuntimeObject<ZytFunction>(CLSID_FunctionImpl));
    f->setBranch(arity, b.get());
    VariantRef v;
    v.adopt(newScriptObjectVariant(f.get(), VARIANT_FUNCTION));
    return v;
  }
  // An execution of the code run the plain way (one instruction at a
  // time) or the fast way.
  ComRef<ZytExecution> runWay(Code& c, u32 frame, bool plain) {
    setPlainRunForTests(plain);
    ComRef<ZytExecution> e = execution(c, frame);
    EXPECT_EQ(e->run(), ZY_OK);
    setPlainRunForTests(false);
    return e;
  }
  // The code (two slots, the function f in slot 1) run to its end twice
  // the plain way or the fast way: each run leaves the result expected and
  // no call frame, and nothing is reported.
  void expectRunsTwice(Code& c, ZytVariant* f, bool plain, const char* expected, const std::string& way) {
    setPlainRunForTests(plain);
    ComRef<ZytExecution> e = execution(c, 2);
    ComRef<ZytStack> stack;
    e->stack(stack.out());
    stack->set(1, f);
    ComRef<Recorder> r = recorder(e.get());
    for (int run = 0; run < 2; ++run) {
      EXPECT_EQ(e->run(), ZY_OK) << way;
      EXPECT_FALSE(e->isRunning()) << way;
      EXPECT_EQ(str(resultOf(e.get()).get()), expected) << way << " run " << run;
      EXPECT_EQ(implOf(e.get())->frameCount(), 0u) << way;
    }
    EXPECT_TRUE(r->errors.empty()) << way;
    setPlainRunForTests(false);
  }
};

TEST_F(Interp, CountingLoopSumsItsIterations) {
  Code c;
  const u32 zero = c.integerConstant(0), one = c.integerConstant(1), limit = c.integerConstant(1000);
  c.words({MOVE, R(0), zero, MOVE, R(1), one});
  const u32 loop = c.here();
  c.words({OPW(OP_LESS_EQUAL), R(2), R(1), limit, BRANCH, R(2), loop + 8, UNPATCHED});
  const u32 exitPatch = c.here() - 1;
  c.words({OPW(OP_ADD), R(0), R(0), R(1), OPW(OP_ADD), R(1), R(1), one, JUMP, loop});
  c.patch(exitPatch, c.here());
  c.words({MOVE, RES, R(0)});
  ComRef<ZytExecution> e = execution(c);
  EXPECT_EQ(e->run(), ZY_OK);
  EXPECT_EQ(str(resultOf(e.get()).get()), "500500");
  EXPECT_FALSE(e->isRunning());
}

// A range loop's turn run as one step, then its code patched so that it is
// no longer one: the next run follows the new words. Sums worked out by
// hand: k = 1..5 adds to 15; k = 1, 2, 4 (doubled each turn) to 7.
TEST_F(Interp, PatchedLoopStepRunsAsPatched) {
  Code c;
  const u32 zero = c.integerConstant(0), one = c.integerConstant(1), two = c.integerConstant(2),
            five = c.integerConstant(5);
  c.words({MOVE, L(0), one, MOVE, L(1), five, MOVE, L(2), zero});
  const u32 loop = c.here();
  c.words({OPW(OP_LESS_EQUAL), R(0), L(0), L(1), BRANCH, R(0), loop + 8, UNPATCHED});
  const u32 exitPatch = c.here() - 1;
  c.words({OPW(OP_ADD), L(2), L(2), L(0), DETACH_LOCAL, L(0)});
  const u32 step = c.here();
  c.words({OPW(OP_ADD), L(0), L(0), one, JUMP, loop});
  c.patch(exitPatch, c.here());
  c.words({MOVE, RES, L(2)});
  ComRef<ZytExecution> e = execution(c, 3);
  EXPECT_EQ(e->run(), ZY_OK);
  EXPECT_EQ(str(resultOf(e.get()).get()), "15");
  c.patch(step, OPW(OP_MULTIPLY));
  c.patch(step + 3, two);
  EXPECT_EQ(e->run(), ZY_OK);
  EXPECT_EQ(str(resultOf(e.get()).get()), "7");
}

// "x := x op y" and a range loop's turn, as the compiler lays them out,
// run the plain way and the fast way: every instruction's effect stays,
// the register that took the operator's result included, and a register
// sharing a variable's variant takes a new one rather than writing into
// it. Worked out by hand: 1 + ... + 5 = 15, 0.5 doubled five times = 16.
TEST_F(Interp, InPlaceStepsAndRangeTurnsLeaveEveryInstructionsEffect) {
  for (const bool plain : {true, false}) {
    Code c;
    const u32 one = c.integerConstant(1), five = c.integerConstant(5), zero = c.integerConstant(0),
              half = c.floatConstant(0.5f), two = c.floatConstant(2.0f), hundred = c.integerConstant(100),
              seven = c.integerConstant(7);
    c.words({MOVE, L(0), one, MOVE, L(1), five, MOVE, L(2), zero, MOVE, L(3), half, MOVE, L(5), hundred});
    c.words({MOVE, L(6), seven, MOVE, R(1), L(5), MOVE, R(2), L(5)});
    const u32 loop = c.here();
    c.words({OPW(OP_LESS_EQUAL), R(0), L(0), L(1), BRANCH, R(0), loop + 8, UNPATCHED});
    const u32 exitPatch = c.here() - 1;
    c.words({OPW(OP_ADD), R(1), L(2), L(0), ASSIGN, OP_ASSIGN, L(2), R(1)});
    c.words({OPW(OP_MULTIPLY), R(2), L(3), two, ASSIGN, OP_ASSIGN, L(3), R(2)});
    c.words({MOVE, R(0), L(6), DETACH_LOCAL, L(0), OPW(OP_ADD), L(0), L(0), one, JUMP, loop});
    c.patch(exitPatch, c.here());
    c.words({MOVE, RES, L(2)});
    ComRef<ZytExecution> e = runWay(c, 7, plain);
    const char* way = plain ? "plain" : "fast";
    EXPECT_EQ(str(resultOf(e.get()).get()), "15") << way;
    EXPECT_EQ(str(registerOf(e.get(), 1).get()), "15") << way;
    EXPECT_EQ(str(slotOf(e.get(), 3).get()), "16.0") << way;
    EXPECT_EQ(str(registerOf(e.get(), 2).get()), "16.0") << way;
    EXPECT_EQ(str(slotOf(e.get(), 0).get()), "6") << way;
    EXPECT_EQ(str(registerOf(e.get(), 0).get()), "false") << way;
    EXPECT_EQ(str(slotOf(e.get(), 5).get()), "100") << way;
    EXPECT_EQ(str(slotOf(e.get(), 6).get()), "7") << way;
  }
}

// A MOVE of RESULT into a register, RESULT written again soon after: the
// fast way may let the register take the result's variant, but every
// register, slot and result must read as the plain way leaves them: a
// register sharing a variable's variant leaves the variable alone, and a
// register written in place before RESULT is written changes RESULT too.
// Worked out by hand from the instructions' effects.
TEST_F(Interp, AResultMovedIntoARegisterReadsAsThePlainWayLeavesIt) {
  const struct {
    bool sharesVariable;  // r1 shares L0's variant before the move
    bool writtenInPlace;  // "+=" into r1 before RESULT is read
    const char* result;
    const char* r0;
    const char* r1;
  } cases[] = {
      {false, false, "7", "7", "5"},
      {true, false, "7", "7", "5"},
      {false, true, "6", "<null>", "6"},
  };
  for (const auto& k : cases) {
    const int at = (int)(&k - cases);
    for (const bool plain : {true, false}) {
      Code c;
      const u32 zero = c.integerConstant(0), one = c.integerConstant(1), two = c.integerConstant(2),
                five = c.integerConstant(5), seven = c.integerConstant(7);
      c.words({MOVE, L(0), seven});
      // r1 holds a variant of its own, or L0's.
      if (k.sharesVariable)
        c.words({MOVE, R(1), L(0)});
      else
        c.words({OPW(OP_ADD), R(1), zero, zero});
      c.words({MOVE, RES, five, MOVE, R(1), RES});
      if (k.writtenInPlace)
        c.words({ASSIGN, OP_ADD_ASSIGN, R(1), one, MOVE, L(1), RES});
      else
        c.words({OPW(OP_ADD), R(0), R(1), two, MOVE, RES, R(0), MOVE, L(1), RES});
      ComRef<ZytExecution> e = runWay(c, 2, plain);
      const std::string way = (plain ? "plain, case " : "fast, case ") + std::to_string(at);
      EXPECT_EQ(str(resultOf(e.get()).get()), k.result) << way;
      EXPECT_EQ(str(slotOf(e.get(), 1).get()), k.result) << way;
      EXPECT_EQ(str(registerOf(e.get(), 0).get()), k.r0) << way;
      EXPECT_EQ(str(registerOf(e.get(), 1).get()), k.r1) << way;
      EXPECT_EQ(str(slotOf(e.get(), 0).get()), "7") << way;
    }
  }
}

// "x := x op y" at the end of a range loop's body, its register d the
// loop's test: the turn writes d before anything reads it, so the fast way
// may leave d alone. With d also the loop's end (read by the test) it may
// not. Either way the registers, the slots and the result are those of the
// plain way. Worked out by hand: 0 + 1 + ... + 5 = 15 in five turns, 0.5
// doubled each turn; 10 - 1 - 2 - 3 - 4 = 0 in four turns, the end being
// what the last subtraction left (4 <= 4, then 5 <= 0 ends the loop).
TEST_F(Interp, AnInPlaceStepBeforeTheLoopsTestLeavesWhatThePlainWayLeaves) {
  const struct {
    u32 d, end, op;
    s32 start;
    const char* result;
    const char* doubled;
  } cases[] = {
      {R(0), L(1), OP_ADD, 0, "15", "16.0"},
      {R(3), L(1), OP_ADD, 0, "15", "16.0"},
      {R(0), R(0), OP_SUBTRACT, 10, "0", "8.0"},
  };
  for (const auto& k : cases) {
    std::string got[2][5];
    for (const bool plain : {true, false}) {
      Code c;
      const u32 one = c.integerConstant(1), five = c.integerConstant(5), start = c.integerConstant(k.start),
                half = c.floatConstant(0.5f), two = c.floatConstant(2.0f);
      c.words({MOVE, L(0), one, MOVE, L(1), five, MOVE, L(2), start, MOVE, L(3), half, MOVE, R(0), five});
      const u32 loop = c.here();
      c.words({OPW(OP_LESS_EQUAL), R(0), L(0), k.end, BRANCH, R(0), loop + 8, UNPATCHED});
      const u32 exitPatch = c.here() - 1;
      c.words({OPW(OP_MULTIPLY), R(1), L(3), two, ASSIGN, OP_ASSIGN, L(3), R(1)});
      c.words({OPW(k.op), k.d, L(2), L(0), ASSIGN, OP_ASSIGN, L(2), k.d});
      c.words({DETACH_LOCAL, L(0), OPW(OP_ADD), L(0), L(0), one, JUMP, loop});
      c.patch(exitPatch, c.here());
      c.words({MOVE, RES, L(2)});
      ComRef<ZytExecution> e = runWay(c, 4, plain);
      std::string* out = got[plain ? 0 : 1];
      out[0] = str(resultOf(e.get()).get());
      out[1] = str(registerOf(e.get(), 0).get());
      out[2] = str(registerOf(e.get(), 1).get());
      out[3] = str(registerOf(e.get(), 3).get());
      out[4] = str(slotOf(e.get(), 3).get());
    }
    const int at = (int)(&k - cases);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(got[1][i], got[0][i]) << "value " << i << " of case " << at;
    EXPECT_EQ(got[1][0], k.result) << at;
    EXPECT_EQ(got[1][1], "false") << at;
    EXPECT_EQ(got[1][4], k.doubled) << at;
  }
}

// Comparisons of two floats, NaN among them: "<=" and ">=" are the float
// tests, ">" is not "<=" and "<" is not ">=", in the interpreter as in the
// operators it would otherwise call.
TEST_F(Interp, FloatComparisonsFollowTheOrderingTestsWithNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float values[] = {1.0f, 2.0f, nan};
  const u32 ops[] = {OP_LESS_EQUAL, OP_LESS, OP_GREATER, OP_GREATER_EQUAL};
  const char* names[] = {"<=", "<", ">", ">="};
  for (float x : values) {
    for (float y : values) {
      const bool le = x <= y, ge = x >= y;
      const bool expected[] = {le, !ge, !le, ge};
      Code c;
      const u32 a = c.floatConstant(x), b = c.floatConstant(y);
      for (u32 k = 0; k < 4; ++k) c.words({OPW(ops[k]), R(k), a, b});
      ComRef<ZytExecution> e = execution(c);
      e->run();
      for (u32 k = 0; k < 4; ++k) {
        VariantRef got = registerOf(e.get(), k);
        ASSERT_TRUE(got) << x << " " << names[k] << " " << y;
        EXPECT_EQ(got->kind(), VARIANT_BOOLEAN);
        EXPECT_EQ(got->asBoolean(), expected[k]) << x << " " << names[k] << " " << y;
        VariantRef general;
        s32 index = 0, count = 0;
        ASSERT_EQ(applyBinaryOperator(ops[k], real(x).get(), real(y).get(), &index, &count, general.out()), ZY_OK);
        EXPECT_EQ(general->asBoolean(), expected[k]) << x << " " << names[k] << " " << y << " (operator)";
      }
    }
  }
}

// Loops of JUMPs alone (onto itself, back over a MOVE, two jumping to each
// other): each turn goes round a loop, so a bounded run stops once the
// budget runs out, still running, either way.
TEST_F(Interp, LoopsOfJumpsAloneRunOutOfTheStepBudget) {
  const std::function<void(Code&)> shapes[] = {
      [](Code& c) { c.words({JUMP, 0}); },
      [](Code& c) { c.words({MOVE, R(0), c.integerConstant(1), JUMP, 0}); },
      [](Code& c) { c.words({JUMP, 4, JUMP, 0, JUMP, 2}); },
  };
  for (const auto& shape : shapes) {
    for (const bool plain : {true, false}) {
      Code c;
      shape(c);
      ComRef<ZytExecution> e = execution(c);
      setPlainRunForTests(plain);
      setStepBudgetForTests(1000);
      e->run();
      const bool ranOut = stepBudgetRanOutForTests();
      setStepBudgetForTests(~(u64)0);
      setPlainRunForTests(false);
      const int at = (int)(&shape - shapes);
      EXPECT_TRUE(ranOut) << "shape " << at << (plain ? ", plain" : ", fast");
      EXPECT_TRUE(e->isRunning()) << "shape " << at << (plain ? ", plain" : ", fast");
      e->terminate();
    }
  }
}

TEST_F(Interp, UnpatchedTargetsFallThroughAndNullConditionsAreFalse) {
  Code c;
  const u32 one = c.integerConstant(1), two = c.integerConstant(2), three = c.integerConstant(3);
  const u32 yes = c.constant(boolean(true).get());
  c.words({JUMP, UNPATCHED});                       // 0: on to 2
  c.words({BRANCH, R(9), 99, UNPATCHED});           // 2: null: false, unpatched: on to 6
  c.words({MOVE, R(0), one});                       // 6
  c.words({BRANCH, yes, UNPATCHED, 99});            // 9: true, unpatched: on to 13
  c.words({MOVE, R(1), two});                       // 13
  c.words({BRANCH, R(9), 99, 23});                  // 16: null goes to the false target
  c.words({MOVE, R(2), three});                     // 20: skipped
  c.words({MOVE, R(3), three});                     // 23
  ComRef<ZytExecution> e = execution(c);
  e->run();
  EXPECT_EQ(str(registerOf(e.get(), 0).get()), "1");
  EXPECT_EQ(str(registerOf(e.get(), 1).get()), "2");
  EXPECT_FALSE(registerOf(e.get(), 2));
  EXPECT_EQ(str(registerOf(e.get(), 3).get()), "3");
}

// Steps whose way on leaves the code: a jump, a branch or a comparison's
// branch to the end of the code or past it, an unpatched target that falls
// through to the end, and fused steps (in place, with their BIND or ASSIGN,
// a range loop's turn) whose last word is the code's last. Each run ends
// there, both ways, with every instruction before it done and none after.
// Worked out by hand.
TEST_F(Interp, StepsGoingOnAtOrPastTheEndOfTheCodeEndTheRun) {
  enum Shape {
    JumpToEnd,
    JumpPastEnd,
    BranchToEnd,
    FalseBranchToEnd,
    CompareToEnd,
    CompareFallsToEnd,
    InPlaceAtEnd,
    BindAtEnd,
    AssignAtEnd,
    RangeExitsToEnd
  };
  const struct {
    Shape shape;
    u32 location;  // a register or a stack slot
    const char* value;
  } cases[] = {
      {JumpToEnd, R(0), "1"},           {JumpToEnd, R(1), "<null>"},    {JumpPastEnd, R(0), "1"},
      {JumpPastEnd, R(1), "<null>"},    {BranchToEnd, R(1), "<null>"},  {FalseBranchToEnd, R(1), "<null>"},
      {CompareToEnd, R(0), "true"},     {CompareToEnd, R(1), "<null>"}, {CompareFallsToEnd, R(0), "false"},
      {InPlaceAtEnd, L(0), "3"},        {InPlaceAtEnd, R(1), "3"},      {BindAtEnd, L(1), "3"},
      {AssignAtEnd, L(0), "4"},         {RangeExitsToEnd, L(1), "6"},   {RangeExitsToEnd, L(0), "4"},
      {RangeExitsToEnd, R(0), "false"},
  };
  for (const auto& k : cases) {
    std::string got[2];
    for (const bool plain : {true, false}) {
      Code c;
      const u32 zero = c.integerConstant(0), one = c.integerConstant(1), two = c.integerConstant(2),
                three = c.integerConstant(3), yes = c.constant(boolean(true).get());
      // Where the target goes: patched to the end once the code is whole.
      u32 toEnd = 0;
      switch (k.shape) {
        case JumpToEnd:
        case JumpPastEnd:
          c.words({MOVE, R(0), one, JUMP, 0});
          toEnd = c.here() - 1;
          c.words({MOVE, R(1), two});
          break;
        case BranchToEnd:
          c.words({BRANCH, yes, 0, UNPATCHED});
          toEnd = c.here() - 2;
          c.words({MOVE, R(1), two});
          break;
        case FalseBranchToEnd:
          c.words({BRANCH, R(9), UNPATCHED, 0});
          toEnd = c.here() - 1;
          c.words({MOVE, R(1), two});
          break;
        case CompareToEnd:
          c.words({OPW(OP_LESS_EQUAL), R(0), one, two, BRANCH, R(0), 0, UNPATCHED});
          toEnd = c.here() - 2;
          c.words({MOVE, R(1), two});
          break;
        case CompareFallsToEnd: c.words({OPW(OP_LESS_EQUAL), R(0), two, one, BRANCH, R(0), 0, UNPATCHED}); break;
        case InPlaceAtEnd:
          c.words({MOVE, L(0), one, OPW(OP_ADD), R(1), L(0), two, ASSIGN, OP_ASSIGN, L(0), R(1)});
          break;
        case BindAtEnd: c.words({OPW(OP_ADD), R(1), one, two, BIND, L(1), R(1)}); break;
        case AssignAtEnd:
          c.words({MOVE, L(0), one, OPW(OP_MULTIPLY), R(1), two, two, ASSIGN, OP_ASSIGN, L(0), R(1)});
          break;
        case RangeExitsToEnd: {
          // for L0 in 1 .. 3: L1 := L1 + L0
          c.words({MOVE, L(0), one, MOVE, L(1), zero});
          const u32 loop = c.here();
          c.words({OPW(OP_LESS_EQUAL), R(0), L(0), three, BRANCH, R(0), loop + 8, 0});
          toEnd = c.here() - 1;
          c.words({OPW(OP_ADD), R(1), L(1), L(0), ASSIGN, OP_ASSIGN, L(1), R(1)});
          c.words({DETACH_LOCAL, L(0), OPW(OP_ADD), L(0), L(0), one, JUMP, loop});
          break;
        }
      }
      if (toEnd) c.patch(toEnd, k.shape == JumpPastEnd ? c.here() + 100 : c.here());
      ComRef<ZytExecution> e = runWay(c, 2, plain);
      EXPECT_FALSE(e->isRunning());
      const u32 n = k.location & 0xFFFFFF;
      got[plain ? 0 : 1] = str((k.location >> 24 == REGISTER ? registerOf(e.get(), n) : slotOf(e.get(), n)).get());
    }
    const int at = (int)(&k - cases);
    EXPECT_EQ(got[0], k.value) << "plain, case " << at;
    EXPECT_EQ(got[1], k.value) << "fast, case " << at;
  }
}

// LINE tells the line and touches no location: on a stack without slots,
// at the top and with the frame raised past its top, no slot is made, heard
// or not, either way.
TEST_F(Interp, ALineMakesNoSlot) {
  Code c;
  c.words({LINE, 5, MOVE, R(0), c.integerConstant(1), FRAME, 3, LINE, 6, FRAME, (u32)-3, LINE, 7});
  for (const bool heard : {false, true}) {
    for (const bool plain : {true, false}) {
      const std::string way = std::string(plain ? "plain" : "fast") + (heard ? ", heard" : "");
      setPlainRunForTests(plain);
      ComRef<ZytExecution> e = execution(c);
      ComRef<Recorder> r;
      if (heard) r = recorder(e.get());
      e->run();
      setPlainRunForTests(false);
      EXPECT_FALSE(e->isRunning()) << way;
      EXPECT_EQ(str(registerOf(e.get(), 0).get()), "1") << way;
      EXPECT_EQ(implOf(e.get())->stackImpl()->size(), 0u) << way;
      if (heard) {
        EXPECT_EQ(r->lines, (std::vector<s32>{5, 6, 7})) << way;
      }
    }
  }
}

TEST_F(Interp, ReturnWithoutCallFramesEndsTheRun) {
  Code c;
  c.words({RETURN, MOVE, R(0), c.integerConstant(1)});
  ComRef<ZytExecution> e = execution(c);
  ComRef<Recorder> r = recorder(e.get());
  e->run();
  EXPECT_EQ(r->terminated, 1);
  EXPECT_FALSE(registerOf(e.get(), 0));
}

// Calls within one code unit and into another, nested: main (unit a)
// calls k (unit b), k calls h (unit b), h calls m (unit a). Each return
// goes on in its caller's code: m(4) = 4 + 1000, h = 3 * m, k = h + 1,
// main = k + 100 = 3113, run twice each way.
TEST_F(Interp, CallsWithinAndAcrossCodeUnitsReturnToTheirCallersCode) {
  Code a, b;
  a.words({JUMP, UNPATCHED});
  const u32 mEntry = a.here();
  a.words({OPW(OP_ADD), RES, L(0), a.integerConstant(1000), RETURN});
  a.patch(1, a.here());
  a.words({MOVE, L(0), a.integerConstant(4), BIND, L(2), L(0), FRAME, 2, CALL, 1, O(1), FRAME, (u32)-2});
  a.words({MOVE, R(1), RES, OPW(OP_ADD), RES, R(1), a.integerConstant(100)});
  // h and k each find their callee captured in their second slot.
  const u32 hEntry = b.here();
  b.words({BIND, L(2), L(0), FRAME, 2, CALL, 1, O(1), FRAME, (u32)-2});
  b.words({MOVE, R(2), RES, OPW(OP_MULTIPLY), RES, R(2), b.integerConstant(3), RETURN});
  const u32 kEntry = b.here();
  b.words({BIND, L(2), L(0), FRAME, 2, CALL, 1, O(1), FRAME, (u32)-2});
  b.words({MOVE, R(0), RES, OPW(OP_ADD), RES, R(0), b.integerConstant(1), RETURN});
  auto capturing = [](VariantRef f, ZytVariant* captured) {
    ComRef<Com::Unknown> held;
    held.adopt(f->getScriptObject());
    ComRef<ZytFunction> function;
    function.adopt(queryRuntime<ZytFunction>(held.get()));
    function->addClosureValue(captured);
    return f;
  };
  VariantRef m = function(a, 1, mEntry);
  VariantRef h = capturing(function(b, 1, hEntry), m.get());
  VariantRef k = capturing(function(b, 1, kEntry), h.get());
  for (const bool plain : {false, true}) expectRunsTwice(a, k.get(), plain, "3113", plain ? "plain" : "fast");
}

// A CALL that is the last word of its caller's code, into a function of
// the same unit or of another: the return ends the run there, with the
// callee's result (4 + 1000), no frame left; run twice each way.
TEST_F(Interp, ACallEndingItsCallersCodeEndsTheRunOnReturn) {
  for (const bool sameUnit : {true, false}) {
    for (const bool plain : {false, true}) {
      Code a, b;
      Code& callee = sameUnit ? a : b;
      if (sameUnit) a.words({JUMP, UNPATCHED});
      const u32 entry = callee.here();
      callee.words({OPW(OP_ADD), RES, L(0), callee.integerConstant(1000), RETURN});
      if (sameUnit) a.patch(1, a.here());
      a.words({MOVE, L(0), a.integerConstant(4), BIND, L(2), L(0), FRAME, 2, CALL, 1, O(1)});
      VariantRef f = function(callee, 1, entry);
      const std::string way = std::string(plain ? "plain" : "fast") + (sameUnit ? ", same unit" : ", other unit");
      expectRunsTwice(a, f.get(), plain, "1004", way);
    }
  }
}

TEST_F(Interp, CallWithoutBranchReportsFifteenWithoutTextAndLeavesTheResult) {
  Code c;
  // The function lives in slot 0: in the code's own pool it would hold the
  // code that holds it.
  VariantRef f = function(c, 1, 0);
  c.words({MOVE, RES, c.integerConstant(42), CALL, 1, c.integerConstant(5), CALL, 3, L(0)});
  ComRef<ZytExecution> e = execution(c, 1);
  ComRef<ZytStack> s;
  e->stack(s.out());
  s->set(0, f.get());
  ComRef<Recorder> r = recorder(e.get());
  e->run();
  ASSERT_EQ(r->errors.size(), 2u);
  for (const Recorder::Error& error : r->errors) {
    EXPECT_EQ(error.code, 15);
    EXPECT_TRUE(error.nullText);
  }
  EXPECT_EQ(str(resultOf(e.get()).get()), "42");
}

TEST_F(Interp, CallsBindArgumentsAndClosuresAndReachOuterSlots) {
  // f(a) with f captured 100: answers a + the captured value. The caller's
  // environment has two names: a at slot 0, f at slot 1.
  Code c;
  c.words({JUMP, UNPATCHED});
  const u32 entry = c.here();
  c.words({OPW(OP_ADD), RES, L(0), L(1), RETURN});
  c.patch(1, c.here());
  c.words({MAKE_FUNCTION, 1, entry, L(1), OPW(ADDCLOSURE), L(1), c.integerConstant(100)});
  c.words({MOVE, L(0), c.integerConstant(5), BIND, L(2), L(0), FRAME, 2, CALL, 1, O(1), FRAME, (u32)-2});
  c.words({MOVE, R(0), RES});
  ComRef<ZytExecution> e = execution(c, 2);
  ComRef<Recorder> r = recorder(e.get());
  e->run();
  EXPECT_TRUE(r->errors.empty());
  EXPECT_EQ(str(registerOf(e.get(), 0).get()), "105");
  EXPECT_EQ(str(slotOf(e.get(), 1).get()), "[function, 1 =>..]");
  ComRef<ZytStack> s;
  e->stack(s.out());
  EXPECT_EQ(s->size(), 2u) << "lowering the base discarded the callee's frame";
}

// A closure stack of another make than the module's own, holding one
// value, 100.
class OneValueStack : public Com::ComObject<ZytStack, OneValueStack> {
public:
  u32 base() const override { return 0; }
  u32 size() const override { return 1; }
  ZyResult setBase(u32) override { return ZY_OK; }
  ZyResult get(u32 i, ZytVariant** out) override {
    *out = nullptr;
    if (i != 0) return ZY_E_INVALIDARG;
    *out = newIntegerVariant(100);
    return *out ? ZY_OK : ZY_E_OUTOFMEMORY;
  }
  ZyResult set(u32, ZytVariant*) override { return ZY_E_INVALIDARG; }
  ZyResult reset(u32) override { return ZY_OK; }
};

// f(a) = a + its captured value, the closure of another make: its value is
// bound after the argument all the same. Two calls from two sites, run
// twice each way: (5 + 100) + (7 + 100) = 212.
TEST_F(Interp, AClosureOfAnotherMakeIsBoundAtEachCall) {
  Code c;
  c.words({JUMP, UNPATCHED});
  const u32 entry = c.here();
  c.words({OPW(OP_ADD), RES, L(0), L(1), RETURN});
  c.patch(1, c.here());
  c.words({MOVE, L(0), c.integerConstant(5), BIND, L(2), L(0), FRAME, 2, CALL, 1, O(1), FRAME, (u32)-2});
  c.words({MOVE, R(0), RES, BIND, L(2), c.integerConstant(7), FRAME, 2, CALL, 1, O(1), FRAME, (u32)-2});
  c.words({OPW(OP_ADD), RES, RES, R(0)});
  ComRef<ZytFunctionBranch> b;
  b.adopt(createRuntimeObject<ZytFunctionBranch>(CLSID_FunctionBranchImpl));
  ComRef<ZytStack> foreign;
  foreign.adopt(new OneValueStack);
  ComRef<ZytFunction> f;
  f.adopt(createRuntimeObject<ZytFunction>(CLSID_FunctionImpl));
  ASSERT_TRUE(b && foreign && f);
  b->setCodeUnit(c.unit.get());
  b->setEntry(entry);
  ASSERT_EQ(b->setClosure(foreign.get()), ZY_OK);
  ASSERT_EQ(f->setBranch(1, b.get()), ZY_OK);
  VariantRef fv;
  fv.adopt(newScriptObjectVariant(f.get(), VARIANT_FUNCTION));
  for (const bool plain : {true, false}) expectRunsTwice(c, fv.get(), plain, "212", plain ? "plain" : "fast");
}

TEST_F(Interp, DetachGivesTheSlotACopy) {
  Code c;
  const u32 nine = c.integerConstant(9);
  c.words({MOVE, L(0), c.integerConstant(1), BIND, L(1), L(0)});  // slots 0 and 1 share one variant
  c.words({BIND, L(2), L(0), BIND, L(3), L(0)});
  c.words({DETACH, L(0), ASSIGN, OP_ASSIGN, L(0), nine});
  c.words({DETACH_LOCAL, 0x04000002, ASSIGN, OP_ASSIGN, L(2), nine});  // the kind byte is ignored
  c.words({FRAME, 4, DETACH, O(1), ASSIGN, OP_ASSIGN, O(1), nine, FRAME, (u32)-4});  // slot 3 seen from base 4
  ComRef<ZytExecution> e = execution(c, 4);
  e->run();
  EXPECT_EQ(str(slotOf(e.get(), 0).get()), "9");
  EXPECT_EQ(str(slotOf(e.get(), 1).get()), "1") << "the other holder keeps its value";
  EXPECT_EQ(str(slotOf(e.get(), 2).get()), "9");
  EXPECT_EQ(str(slotOf(e.get(), 3).get()), "9");
  EXPECT_NE(slotOf(e.get(), 0).get(), slotOf(e.get(), 2).get());
}

TEST_F(Interp, StartRunsTheChildAtOnce) {
  Code c;
  c.words({JUMP, UNPATCHED});
  const u32 entry = c.here();
  c.words({INVOKE, 0, c.type("waitHere"), 0, MOVE, RES, c.integerConstant(7), RETURN});
  c.patch(1, c.here());
  c.words({MAKE_FUNCTION, 0, entry, R(1), START, R(0), R(1), START, R(2), c.integerConstant(3)});
  host->onDispatch = [](FakeHost*, Message*, MessageResult* result) -> ZyResult {
    result->setState(0);
    return ZY_OK;
  };
  ComRef<ZytExecution> e = execution(c);
  e->run();
  EXPECT_EQ(host->dispatched.size(), 1u) << "the child ran up to its wait";
  VariantRef child = registerOf(e.get(), 0);
  ASSERT_TRUE(child);
  EXPECT_EQ(str(child.get()), "[execution, terminated=no]");
  EXPECT_FALSE(registerOf(e.get(), 2)) << "starting a value that is no function stores null";
  EXPECT_EQ(implOf(e.get())->childCount(), 1u);

  ComRef<Com::Unknown> held;
  held.adopt(child->getScriptObject());
  ComRef<ZytExecution> ce;
  ce.adopt(queryRuntime<ZytExecution>(held.get()));
  ComRef<MessageResult> result;
  ce->result(result.out());
  result->setState(1);
  EXPECT_EQ(str(child.get()), "[execution, terminated=yes]");
  EXPECT_EQ(str(resultOf(ce.get()).get()), "7");
  EXPECT_EQ(implOf(e.get())->childCount(), 0u);
}

TEST_F(Interp, MakeRuleGivesTheRuleItsExecutionAndVariables) {
  Code c;
  const u32 name = c.string("patrol");
  c.words({MAKE_RULE, name, 3, 12, R(0), MAKE_RULE, UNPATCHED, (u32)-1, 12, R(1), DECLARE_RULE, R(0), DECLARE_RULE,
           R(5)});
  ComRef<ZytExecution> e = execution(c);
  ComRef<Recorder> r = recorder(e.get());
  e->run();
  VariantRef rv = registerOf(e.get(), 0);
  EXPECT_EQ(str(rv.get()), "[rule, name=patrol, enabled=false, execution=0, executionMaximum=3]");
  EXPECT_EQ(str(registerOf(e.get(), 1).get()), "[rule, enabled=false, execution=0]");
  ComRef<Com::Unknown> held;
  held.adopt(rv->getScriptObject());
  ComRef<ZytRule> rule;
  rule.adopt(queryRuntime<ZytRule>(held.get()));
  ASSERT_TRUE(rule);
  ASSERT_EQ(r->rules.size(), 1u) << "a null operand declares nothing";
  EXPECT_EQ(r->rules[0], rule.get());
  ComRef<ZytExecution> re;
  rule->execution(re.out());
  ComRef<ZytScript> start;
  re->script(start.out());
  EXPECT_EQ(start.get(), c.unit.get());
  EXPECT_EQ(str(slotOf(re.get(), 0).get()), "0");
  EXPECT_EQ(str(slotOf(re.get(), 1).get()), "3");
  EXPECT_EQ(slotOf(re.get(), 2)->kind(), VARIANT_BOOLEAN);
  EXPECT_EQ(str(slotOf(re.get(), 2).get()), "true");
  ComRef<ZytStack> s;
  re->stack(s.out());
  EXPECT_EQ(s->size(), 3u);
}

TEST_F(Interp, MapAppendEntersCopiesAndReplaces) {
  Code c;
  const u32 key = c.textConstant("a");
  c.words({NEW_VALUE, VARIANT_MAP, R(0), OPW(MAP_APPEND), R(0), key, c.integerConstant(1)});
  c.words({OPW(MAP_APPEND), R(0), key, c.integerConstant(2)});
  c.words({OPW(MAP_APPEND), c.integerConstant(5), key, key});  // no map: nothing, no report
  c.words({OPW(MAP_APPEND), R(0), R(9), key});                  // null key: reported
  ComRef<ZytExecution> e = execution(c);
  ComRef<Recorder> r = recorder(e.get());
  e->run();
  EXPECT_EQ(str(registerOf(e.get(), 0).get()), "#(\"a\" : 2)");
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_EQ(r->errors[0].code, 14);
  EXPECT_EQ(r->errors[0].text, "MAP APPEND");
  *c.constantAt(key)->stringRef() = "changed";
  EXPECT_EQ(str(registerOf(e.get(), 0).get()), "#(\"a\" : 2)") << "the key is a copy";
}

// "s := s + x" as the compiler writes it (ADD into a register, ASSIGN of
// the register to s) with the register holding, before it, a value of its
// own (a boolean, then the last sum) or one it shares with another slot:
// s and the register read the sum, the other slot keeps its text, and s's
// text, which nothing else held, grew where it was.
TEST_F(Interp, AnAppendAndItsAssignLeaveEveryOtherHolderAlone) {
  Code c;
  const u32 one = c.integerConstant(1), tail = c.textConstant("x");
  auto append = [&] { c.words({OPW(OP_ADD), R(0), L(0), tail, ASSIGN, OP_ASSIGN, L(0), R(0)}); };
  c.words({MOVE, L(1), c.textConstant("t")});
  c.words({OPW(OP_LESS_EQUAL), R(0), one, one});
  append();
  append();
  c.words({MOVE, R(0), L(1)});
  append();
  ComRef<ZytExecution> e = execution(c, 2);
  VariantRef s = text("s");
  implOf(e.get())->stackImpl()->set(0, s.get());
  const Utils::StringRep* rep = implOf(s.get())->heldString()->rep();
  e->run();
  ASSERT_EQ(slotOf(e.get(), 0).get(), s.get());
  EXPECT_EQ(implOf(s.get())->heldString()->rep(), rep) << "the text was copied";
  EXPECT_EQ(str(s.get()), "sxxx");
  EXPECT_EQ(str(registerOf(e.get(), 0).get()), "sxxx");
  EXPECT_EQ(str(slotOf(e.get(), 1).get()), "t") << "the register shared this slot's variant";
  EXPECT_NE(registerOf(e.get(), 0).get(), slotOf(e.get(), 0).get());
  *slotOf(e.get(), 0)->stringRef() += "y";
  EXPECT_EQ(str(registerOf(e.get(), 0).get()), "sxxx") << "the register holds a text of its own";
}

// "m[k] := v" with k a slot past the top, which reading makes (empty: the
// key is none), then with k an outer slot below the bottom, which is
// logged and puts nothing: the map holds 2 under none, the stack has six
// slots, one error is logged, either way.
TEST_F(Interp, AMapKeyPastTheTopIsMadeAndOneBelowTheBottomPutsNothing) {
  Code c;
  c.words({NEW_VALUE, VARIANT_MAP, R(0)});
  c.words({ASSIGN_INDEXED, OP_ASSIGN, L(5), R(0), c.integerConstant(2)});
  c.words({ASSIGN_INDEXED, OP_ASSIGN, O(1), R(0), c.integerConstant(1)});
  for (const bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "plain way" : "fast way");
    const u32 before = Utils::Log::global()->messageCount(Utils::LOG_ERROR);
    ComRef<ZytExecution> e = runWay(c, 3, plain);
    EXPECT_EQ(Utils::Log::global()->messageCount(Utils::LOG_ERROR) - before, 1u);
    EXPECT_EQ(str(registerOf(e.get(), 0).get()), "#(none : 2)");
    EXPECT_EQ(implOf(e.get())->stackImpl()->size(), 6u);
  }
}

TEST_F(Interp, StoresAndBindsByLocation) {
  Code c;
  const u32 k = c.integerConstant(1);
  // MOVE from operand 0 empties a slot and nulls a register; a store into
  // a constant changes the pooled variant for every later read.
  c.words({MOVE, L(0), c.integerConstant(4), MOVE, L(0), 0, MOVE, R(0), k, MOVE, R(0), 0});
  c.words({MOVE, k, c.integerConstant(9), MOVE, R(1), k, MOVE, RES, L(5)});
  c.words({BIND, R(2), k, BIND, L(3), k});
  ComRef<ZytExecution> e = execution(c);
  e->run();
  ASSERT_TRUE(slotOf(e.get(), 0));
  EXPECT_EQ(slotOf(e.get(), 0)->kind(), VARIANT_NONE);
  EXPECT_FALSE(registerOf(e.get(), 0));
  EXPECT_EQ(str(registerOf(e.get(), 1).get()), "9");
  EXPECT_EQ(str(c.constantAt(k).get()), "9");
  EXPECT_FALSE(registerOf(e.get(), 2)) << "a register takes no binding";
  EXPECT_EQ(slotOf(e.get(), 3).get(), c.constantAt(k).get()) << "a slot binds the variant itself";
  VariantRef result = resultOf(e.get());
  ASSERT_TRUE(result);
  EXPECT_NE(result.get(), slotOf(e.get(), 5).get()) << "the result takes a copy";
}

TEST_F(Interp, ConversionsReportTheirTexts) {
  Code c;
  const u32 five = c.integerConstant(5);
  c.words({LINE, 21, CONVERT, VARIANT_INTEGER, R(0), five, CONVERT, VARIANT_STRING, R(1), c.floatConstant(2.5f)});
  c.words({CONVERT, VARIANT_MAP, R(2), c.textConstant("x"), CONVERT, VARIANT_FLOAT, R(3), R(9)});
  ComRef<ZytExecution> e = execution(c);
  ComRef<Recorder> r = recorder(e.get());
  e->run();
  EXPECT_EQ(str(registerOf(e.get(), 0).get()), "5");
  EXPECT_NE(registerOf(e.get(), 0).get(), c.constantAt(five).get()) << "a copy is stored";
  EXPECT_EQ(registerOf(e.get(), 1)->kind(), VARIANT_STRING);
  EXPECT_EQ(str(registerOf(e.get(), 1).get()), "2.5");
  EXPECT_EQ(str(registerOf(e.get(), 2).get()), "x");
  EXPECT_EQ(registerOf(e.get(), 3)->kind(), VARIANT_NONE);
  ASSERT_EQ(r->errors.size(), 3u);
  EXPECT_EQ(r->errors[0].code, 9);
  EXPECT_EQ(r->errors[0].text, "int");
  EXPECT_EQ(r->errors[0].line, 21);
  EXPECT_EQ(r->errors[1].code, 2);
  EXPECT_EQ(r->errors[1].text, "map");
  EXPECT_EQ(r->errors[2].code, 2);
  EXPECT_EQ(r->errors[2].text, "float");
}

TEST_F(Interp, EveryErrorCodeReachesTheListenersAndTheInstructionCompletes) {
  std::vector<std::string> log;
  Code c;
  const u32 health = c.type("health");
  const u32 three = c.constant(collection({integer(1).get(), integer(2).get(), integer(3).get()}).get());
  const u32 yes = c.constant(boolean(true).get());
  c.words({LINE, 8});
  c.words({INVOKE, 0, health, 1});                                                          // 10
  c.words({ASSIGN_MEMBER, OP_ASSIGN, health, c.integerConstant(5), c.integerConstant(1)});  // 12
  c.words({GET_MEMBER, MEMBER("x"), R(0), c.integerConstant(5)});                          // 13
  c.words({OPW(OP_NOT), R(1), R(9)});                                                       // 14 unary
  c.words({OPW(OP_ADD), R(2), yes, yes});                                                   // 14 binary
  c.words({OPW(ADDCLOSURE), R(9), R(9)});                                                   // 14 in place
  c.words({INVOKE, 0, 0x20000000u, 0});                                                     // 15
  c.words({OPW(OP_INDEX), R(3), three, R(9)});                                              // 16
  c.words({OPW(OP_INDEX), R(4), three, c.integerConstant(0)});                              // 17
  c.words({OPW(OP_INDEX), R(5), three, c.integerConstant(5)});                              // 17
  c.words({OPW(OP_INDEX), R(6), three, c.integerConstant(-5)});                             // 17
  c.words({ASSIGN_INDEXED, OP_ASSIGN, c.integerConstant(4), three, c.integerConstant(0)});  // 17
  c.words({NEW_VALUE, VARIANT_MAP, R(7)});
  c.words({ASSIGN_INDEXED, 316, c.textConstant("k"), R(7), c.integerConstant(1)});          // 14
  c.words({MOVE, R(8), c.integerConstant(77)});                                             // still runs
  ComRef<ZytExecution> e = execution(c);
  ComRef<Recorder> a, b;
  a.adopt(new Recorder("A", &log));
  b.adopt(new Recorder("B", &log));
  e->addListener(a.get());
  e->addListener(b.get());
  e->run();
  struct Want {
    s32 code;
    const char* text;  // null: no text
  };
  const Want want[] = {{10, "health"}, {12, "5.health"}, {13, "5.x"},  {14, "not"},   {14, "+"},
                       {14, "ADDCLOSURE"}, {15, ""}, {16, nullptr}, {17, "0 is not a valid index"},
                       {17, "5 > 3"}, {17, "-5 < -3"}, {17, "4 > 3"}, {14, ":="}};
  ASSERT_EQ(b->errors.size(), sizeof want / sizeof want[0]);
  for (size_t i = 0; i < b->errors.size(); ++i) {
    EXPECT_EQ(b->errors[i].code, want[i].code) << i;
    EXPECT_EQ(b->errors[i].nullText, want[i].text == nullptr) << i;
    if (want[i].text) {
      EXPECT_EQ(b->errors[i].text, want[i].text) << i;
    }
    EXPECT_EQ(b->errors[i].line, 8) << i;
  }
  std::vector<std::string> errors;
  for (const std::string& entry : log)
    if (entry.find(":error") != std::string::npos) errors.push_back(entry);
  ASSERT_EQ(errors.size(), 2 * b->errors.size());
  for (size_t i = 0; i < errors.size(); i += 2) {
    EXPECT_EQ(errors[i], "B:error") << "the last registered hears first";
    EXPECT_EQ(errors[i + 1], "A:error");
  }
  // Each failing instruction still stored its destination.
  ASSERT_TRUE(registerOf(e.get(), 0) == VariantRef());
  EXPECT_EQ(str(registerOf(e.get(), 8).get()), "77");
}

TEST_F(Interp, PauseWaitsForTimeOrAnEventAndCloneCopies) {
  Code c;
  const u32 pause = c.constant(builtin(pauseBranch()).get());
  const u32 clone = c.constant(builtin(cloneBranch()).get());
  c.words({MOVE, L(0), c.floatConstant(0.5f), CALL, 1, pause, MOVE, R(0), RES});
  c.words({MOVE, L(0), c.constant(boolean(true).get()), CALL, 1, pause, MOVE, R(1), c.integerConstant(1)});
  const u32 four = c.constant(collection({integer(4).get()}).get());
  c.words({MOVE, L(0), four, CALL, 1, clone, MOVE, R(2), RES});
  ComRef<ZytExecution> e = execution(c);
  ComRef<Recorder> r = recorder(e.get());
  e->run();
  ASSERT_EQ(host->scheduled.size(), 1u);
  EXPECT_EQ(host->scheduled[0].delay, 32768);
  ComRef<MessageResult> result;
  e->result(result.out());
  EXPECT_EQ(host->scheduled[0].object.get(), static_cast<Com::Unknown*>(result.get()));
  EXPECT_TRUE(e->isRunning());
  EXPECT_EQ(result->state(), 0);
  VariantRef value;
  result->getValue(value.out());
  ASSERT_TRUE(value);
  EXPECT_EQ(value->kind(), VARIANT_NONE);
  EXPECT_FALSE(registerOf(e.get(), 0));

  result->setState(1);  // the delay ran out
  EXPECT_FALSE(e->isRunning());
  EXPECT_EQ(host->scheduled.size(), 1u) << "a boolean goes on at once";
  EXPECT_EQ(str(registerOf(e.get(), 1).get()), "1");
  VariantRef copy = registerOf(e.get(), 2);
  VariantRef original = c.constantAt(four);
  EXPECT_NE(copy.get(), original.get());
  ComRef<ZytVariantCollection> a, b;
  copy->getZytCollection(a.out());
  original->getZytCollection(b.out());
  EXPECT_EQ(a.get(), b.get()) << "a clone shares the collection";
  EXPECT_TRUE(r->errors.empty());
}

TEST_F(Interp, PauseOnAnEventWaitsUntilItFires) {
  // An execution that has finished: its terminated event has occurred, so
  // pausing on it goes on at once; a running one makes the pause wait.
  Code w;
  w.words({INVOKE, 0, w.type("hold"), 0});
  host->onDispatch = [](FakeHost*, Message*, MessageResult* result) -> ZyResult {
    result->setState(0);
    return ZY_OK;
  };
  ComRef<ZytExecution> done = execution(w), waiting = execution(w);
  waiting->run();
  ASSERT_TRUE(waiting->isRunning());
  auto eventOf = [](ZytExecution* target) {
    ComRef<ZytRuleEvent> event;
    createExecutionEvent(target, event.out());
    VariantRef v;
    v.adopt(newScriptObjectVariant(event.get(), VARIANT_EVENT));
    return v;
  };
  Code c;
  const u32 pause = c.constant(builtin(pauseBranch()).get());
  c.words({MOVE, L(0), c.constant(eventOf(done.get()).get()), CALL, 1, pause, MOVE, R(0), c.integerConstant(1)});
  c.words({MOVE, L(0), c.constant(eventOf(waiting.get()).get()), CALL, 1, pause, MOVE, R(1), c.integerConstant(2)});
  ComRef<ZytExecution> e = execution(c);
  e->run();
  EXPECT_EQ(str(registerOf(e.get(), 0).get()), "1");
  EXPECT_TRUE(e->isRunning());
  ZytRuleEvent* awaited = implOf(e.get())->awaitedEvent();
  ASSERT_NE(awaited, nullptr);
  EXPECT_EQ(awaited->owner(), static_cast<Triggeable*>(implOf(e.get())));
  EXPECT_EQ(awaited->isEnabled(), 1);
  waiting->terminate();
  EXPECT_FALSE(e->isRunning());
  EXPECT_EQ(str(registerOf(e.get(), 1).get()), "2");
  EXPECT_EQ(implOf(e.get())->awaitedEvent(), nullptr);
}

TEST_F(Interp, InvokeSendsToPeersAndMapsOverCollections) {
  ComRef<ZytScriptRepository> repository;
  repository.adopt(obtainScriptRepository());
  NotingPeer* a = new NotingPeer;
  NotingPeer* b = new NotingPeer;
  ComRef<MessagePeer> holdA, holdB;
  holdA.adopt(a);
  holdB.adopt(b);
  repository->registerPeer("alpha", a);
  repository->registerPeer("beta", b);
  Code c;
  const u32 hit = c.type("hit");
  const u32 both = c.constant(collection({text("alpha").get(), text("beta").get()}).get());
  VariantRef peer = var();
  peer->setPeer(b);
  c.words({MOVE, L(0), c.integerConstant(3), MOVE, L(1), both, INVOKE, 1, hit, 1, MOVE, R(0), RES});
  c.words({MOVE, L(1), c.constant(peer.get()), INVOKE, 1, hit, 1});
  ComRef<ZytExecution> e = execution(c);
  ComRef<Recorder> r = recorder(e.get());
  e->run();
  EXPECT_TRUE(r->errors.empty());
  ASSERT_EQ(a->notes.size(), 1u);
  ASSERT_EQ(b->notes.size(), 2u);
  ComRef<MessageResult> result;
  e->result(result.out());
  for (const NotingPeer::Note& got : {a->notes[0], b->notes[0], b->notes[1]}) {
    EXPECT_EQ(got.text, "hit(3)");
    EXPECT_EQ(got.sender, nullptr);
    EXPECT_EQ(got.result, static_cast<Com::Unknown*>(result.get()));
  }
  EXPECT_EQ(str(registerOf(e.get(), 0).get()), "#(<null>, <null>)");
  repository->unregisterPeer("alpha");
  repository->unregisterPeer("beta");
}

TEST_F(Interp, PauseThatNobodyWillEndGoesOnAndStopsLeaveNoCallFrames) {
  host->scheduleAnswer = ZY_E_FAIL;
  Code c;
  const u32 pause = c.constant(builtin(pauseBranch()).get());
  c.words({JUMP, UNPATCHED});
  const u32 entry = c.here();
  c.words({STOP});
  c.patch(1, c.here());
  c.words({MOVE, L(0), c.floatConstant(0.5f), CALL, 1, pause, MOVE, R(0), c.integerConstant(1)});
  c.words({MAKE_FUNCTION, 0, entry, R(1), CALL, 0, R(1), MOVE, R(2), c.integerConstant(2)});
  ComRef<ZytExecution> e = execution(c);
  ComRef<Recorder> r = recorder(e.get());
  e->run();
  EXPECT_EQ(str(registerOf(e.get(), 0).get()), "1") << "nothing would wake the execution";
  EXPECT_FALSE(registerOf(e.get(), 2)) << "the function stopped the execution";
  EXPECT_EQ(r->terminated, 1);
  EXPECT_EQ(implOf(e.get())->frameCount(), 0u) << "the call's frame went with the run";
  EXPECT_EQ(resultState(e.get()), 1);
  // A trigger from an event the execution does not wait on changes nothing.
  ComRef<ZytRuleEvent> stray;
  createExecutionEvent(e.get(), stray.out());
  EXPECT_EQ(implOf(e.get())->trigger(stray.get()), ZY_OK);
  EXPECT_FALSE(e->isRunning());
}

// What a run leaves that its code could read: registers r0..r7, the slots,
// the result, and the errors reported ("code @line").
std::vector<std::string> leftBy(ZytExecution* e, Recorder* r, u32 slots) {
  std::vector<std::string> out;
  for (u32 i = 0; i < 8; ++i) out.push_back("r" + std::to_string(i) + "=" + str(registerOf(e, i).get()));
  for (u32 i = 0; i < slots; ++i) out.push_back("L" + std::to_string(i) + "=" + str(slotOf(e, i).get()));
  out.push_back("res=" + str(resultOf(e).get()));
  for (const Recorder::Error& x : r->errors)
    out.push_back("error " + std::to_string(x.code) + " @" + std::to_string(x.line));
  return out;
}

// Operand 0 names no location: what an instruction stores there is dropped
// (an element, a map's value, a text, a number, a count, a truth), and a
// slot moved from it afterwards is still emptied. An outer slot further
// below the bottom than the fast way's guard cells is no location either:
// read into a register, a slot, a sum, it gives nothing and is reported, as
// the plain way reports it. Each case twice in one run (the second on the
// steps the first decoded), both ways.
TEST_F(Interp, OperandsNamingNoLocationReadAsNothingEitherWay) {
  const struct {
    const char* name;
    std::function<void(Code&)> words;
    const char* l1;  // slot 1 once the words ran
  } cases[] = {
      {"an element into operand 0",
       [](Code& c) {
         c.words({NEW_VALUE, VARIANT_COLLECTION, R(0), OPW(APPEND), R(0), c.integerConstant(7)});
         c.words({OPW(OP_INDEX), 0, R(0), c.integerConstant(1), MOVE, L(1), 0});
       },
       "none"},
      {"a map's value into operand 0",
       [](Code& c) {
         c.words({NEW_VALUE, VARIANT_MAP, R(0), ASSIGN_INDEXED, OP_ASSIGN, c.integerConstant(2), R(0),
                  c.integerConstant(7)});
         c.words({OPW(OP_INDEX), 0, R(0), c.integerConstant(2), MOVE, L(1), 0});
       },
       "none"},
      {"a text into operand 0",
       [](Code& c) { c.words({OPW(OP_ADD), 0, c.textConstant("a"), c.textConstant("b"), MOVE, L(1), 0}); },
       "none"},
      {"a sum, a count and a truth into operand 0",
       [](Code& c) {
         c.words({MOVE, L(0), c.integerConstant(3), OPW(OP_ADD), 0, L(0), L(0)});
         c.words({GET_MEMBER, MEMBER("count"), 0, c.textConstant("abc"), OPW(OP_NOT), 0, L(0)});
         c.words({MOVE, L(1), 0});
       },
       "none"},
      {"outer slots far below the bottom",
       [](Code& c) {
         c.words({MOVE, R(0), O(65), MOVE, L(1), O(100), OPW(OP_ADD), R(1), O(1000), c.integerConstant(1)});
         c.words({OPW(OP_ADD), L(0), O(70000), c.integerConstant(1)});
       },
       "none"},
  };
  for (const auto& k : cases) {
    std::vector<std::string> left[2];
    for (const bool plain : {true, false}) {
      Code c;
      k.words(c);
      k.words(c);
      setPlainRunForTests(plain);
      ComRef<ZytExecution> e = execution(c, 2);
      ComRef<Recorder> r = recorder(e.get());
      e->run();
      setPlainRunForTests(false);
      EXPECT_FALSE(e->isRunning()) << k.name;
      EXPECT_EQ(str(slotOf(e.get(), 1).get()), k.l1) << k.name << (plain ? ", plain" : ", fast");
      left[plain] = leftBy(e.get(), r.get(), 2);
    }
    EXPECT_EQ(left[false], left[true]) << k.name;
  }
}

TEST_F(Interp, MalformedCodeIsRefusedWithoutHarm) {
  Code c;
  // A frame below the bottom, an outer slot beyond the base, and a last
  // instruction whose operands are missing.
  c.words({FRAME, (u32)-5, MOVE, R(0), O(3), MOVE, O(3), c.integerConstant(1), FRAME, 1, MOVE, L(0), c.integerConstant(2)});
  c.words({MOVE});
  ComRef<ZytExecution> e = execution(c, 1);
  ComRef<Recorder> r = recorder(e.get());
  e->run();
  EXPECT_EQ(r->terminated, 1);
  EXPECT_FALSE(registerOf(e.get(), 0));
  ComRef<ZytStack> s;
  e->stack(s.out());
  EXPECT_EQ(s->base(), 1u) << "the refused frame change left the base at 0";
  EXPECT_EQ(str(slotOf(e.get(), 1).get()), "2");
}

}  // namespace
