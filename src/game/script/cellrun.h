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

// What a CALL finds through its call site.
struct FoundBranch {
  ComRef<ZytFunctionBranch> branch;
  FunctionBranchImpl* impl = nullptr;  // the branch when it is of this module
};
// The branch of the function variant for n arguments, or none; the call
// site at pc remembers a branch of this module.
FoundBranch findCallBranch(ZytVariant* function, u32 n, u32 pc, ZytScript* code);
// A new function of one branch for the arity, entering the code at entry;
// null when out of memory.
VariantRef makeFunction(ZytScript* code, s32 arity, u32 entry);
// The same into an empty variant of the caller's; false (the variant as
// it was) when out of memory.
bool makeFunctionInto(ZytVariant* value, ZytScript* code, s32 arity, u32 entry);

// How many words follow the instruction word.
u32 wordsAfter(u32 word);

// The decoded steps of a code unit.
struct CellSteps;
void freeCellSteps(CellSteps* steps);

// Runs the execution's code from its pc as the general way would, until
// the code ends, the execution stops or waits, or the heap refuses memory.
void runOnCells(ExecutionImpl* e, u32 refused);

// How many calls the run on cells has made (tests tell that it ran).
u64 callsRunOnValues();
// How many instructions the run on cells handed to the general way.
u64 instructionsRunTheGeneralWay();
// How many operators and indexed assignments the run on cells took past
// their quick forms.
u64 stepsPastTheQuickForms();

// Tests bound the runs that follow: each way ends its run once it has
// gone round that many loops and calls (the general way: instructions),
// and says so. ~0 is no bound.
void setStepBudgetForTests(u64 steps);
bool stepBudgetRanOutForTests();
// Takes one from the budget; false once it has run out.
bool spendStepForTests();

}  // namespace Zy
