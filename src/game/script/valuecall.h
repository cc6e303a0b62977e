// Calls run on plain values: a CALL whose function works only on numbers,
// booleans and none runs, with every call beneath it, over values held
// inline instead of in counted variants, and leaves what the instruction by
// instruction way would leave. Anything else it meets (another kind of
// value, an instruction it does not take, a location whose variant others
// share being written) gives the call back to the run loop untouched.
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
// The comparisons of two floats the operator layer answers by ordering.
[[gnu::always_inline]] inline bool compareFloats(u32 op, float x, float y, bool* out) {
  switch (op) {
    case OP_LESS_EQUAL: *out = x <= y; return true;
    case OP_GREATER: *out = !(x <= y); return true;
    case OP_GREATER_EQUAL: *out = x >= y; return true;
    case OP_LESS: *out = !(x >= y); return true;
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

// The decoded steps of a code unit for runCallOnValues.
struct ValueSteps;
void freeValueSteps(ValueSteps* steps);

// Runs the CALL at pc (the FRAME lowering the base following it) and the
// whole call on plain values. True when it ran: the pc then stands at that
// FRAME, everything else as the call would leave it. False, nothing
// changed, when the call needs the general way.
bool runCallOnValues(ExecutionImpl* e, ScriptImpl* u, u32 pc);
// How many calls have run on plain values (tests tell that they did).
u64 callsRunOnValues();

}  // namespace Zy
