// The run on cells: the interpreter's fast way. It runs an execution's
// code over cells that hold numbers, booleans and none inline and refer to
// any other value's variant, and leaves exactly what running it one
// instruction at a time leaves. Each cell also names the variant its
// location holds, so that locations sharing a variant still share one when
// the run writes its cells back. An instruction it does not take (natives,
// messages, rules, a failing operator, a line heard by listeners) runs the
// general way in between, on the cells written back first.
#pragma once

#include "game/script/codeunit.h"
#include "game/script/operators.h"

namespace Zy {

class ExecutionImpl;

// The arithmetic of two integers as the operator layer answers it (sums,
// differences and products wrap; the one quotient outside the range
// wraps); false for another operator or a division by zero.
[[gnu::always_inline]] inline bool integerArithmetic(u32 op, s32 x, s32 y, s32* out) {
  switch (op) {
    case OP_ADD: *out = (s32)((u32)x + (u32)y); return true;
    case OP_SUBTRACT: *out = (s32)((u32)x - (u32)y); return true;
    case OP_MULTIPLY: *out = (s32)((u32)x * (u32)y); return true;
    case OP_DIVIDE:
      if (y == 0) return false;
      *out = y == -1 ? (s32)(0u - (u32)x) : x / y;
      return true;
    case OP_MODULO:
      if (y == 0) return false;
      *out = y == -1 ? 0 : x % y;
      return true;
    default: return false;
  }
}
// The same for two floats.
[[gnu::always_inline]] inline bool floatArithmetic(u32 op, float x, float y, float* out) {
  switch (op) {
    case OP_ADD: *out = x + y; return true;
    case OP_SUBTRACT: *out = x - y; return true;
    case OP_MULTIPLY: *out = x * y; return true;
    case OP_DIVIDE:
      if (y == 0.0f) return false;
      *out = x / y;
      return true;
    default: return false;
  }
}
// The comparisons of two integers.
[[gnu::always_inline]] inline bool compareIntegers(u32 op, s32 x, s32 y, bool* out) {
  switch (op) {
    case OP_LESS_EQUAL: *out = x <= y; return true;
    case OP_LESS: *out = x < y; return true;
    case OP_GREATER: *out = x > y; return true;
    case OP_GREATER_EQUAL: *out = x >= y; return true;
    case OP_EQUAL: *out = x == y; return true;
    case OP_NOT_EQUAL: *out = x != y; return true;
    default: return false;
  }
}
// The comparisons of two floats as the operator layer answers them: by
// ordering, and a variant compared with itself is ordered and equal
// whatever its value (a NaN among them).
[[gnu::always_inline]] inline bool compareFloats(u32 op, float x, float y, bool same, bool* out) {
  const bool lessOrEqual = same || x <= y;
  const bool greaterOrEqual = same || x >= y;
  switch (op) {
    case OP_LESS_EQUAL: *out = lessOrEqual; return true;
    case OP_GREATER: *out = !lessOrEqual; return true;
    case OP_GREATER_EQUAL: *out = greaterOrEqual; return true;
    case OP_LESS: *out = !greaterOrEqual; return true;
    case OP_EQUAL: *out = same || x == y; return true;
    case OP_NOT_EQUAL: *out = !(same || x == y); return true;
    default: return false;
  }
}

// What a CALL finds through its call site.
struct FoundBranch {
  ComRef<ZytFunctionBranch> branch;
  FunctionBranchImpl* impl = nullptr;  // the branch when it is of this module
};
// The branch of the function variant for n arguments, or none; the call
// site at pc remembers a branch of this module.
FoundBranch findCallBranch(ZytVariant* function, u32 n, u32 pc, ZytScript* code);

// How many words follow the instruction word.
u32 wordsAfter(u32 word);

// The decoded steps of a code unit.
struct CellSteps;
void freeCellSteps(CellSteps* steps);

// An execution's cells, kept between its runs.
struct CellSpace;
CellSpace* newCellSpace();
void freeCellSpace(CellSpace* space);

// Runs the execution's code from its pc as the general way would, until
// the code ends, the execution stops or waits, or the heap refuses memory.
void runOnCells(ExecutionImpl* e, u32 refused);

// How many calls the run on cells has made (tests tell that it ran).
u64 callsRunOnValues();

// Tests bound the runs that follow: each way ends its run once it has
// gone round that many loops and calls (the general way: instructions),
// and says so. ~0 is no bound.
void setStepBudgetForTests(u64 steps);
bool stepBudgetRanOutForTests();
// Takes one from the budget; false once it has run out.
bool spendStepForTests();

}  // namespace Zy
