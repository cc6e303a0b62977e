// The bytecode of compiled rule scripts and its interpreter. A word of code
// is an instruction (an opcode 0-23, or an operator word 0x80000000 | an
// operator code), an operand word (a location: kind in the top byte, index
// in the low 24 bits), a callee word (a reference-pool index, or 0x10000000
// | a member index), a target word (an absolute word index; 0xFFFFFFFF was
// never patched and falls through) or a raw number.
#pragma once

#include "game/entity/comref.h"
#include "game/script/ruleif.h"
#include "maths/quat.h"
#include "maths/vec.h"

namespace Zy {

class ExecutionImpl;

namespace Bytecode {

enum Opcode : u32 {
  JUMP = 0,
  BRANCH = 1,
  STOP = 2,
  CALL = 3,
  INVOKE = 4,
  RETURN = 5,
  FRAME = 6,
  LINE = 7,
  MOVE = 8,
  BIND = 9,
  ASSIGN = 10,
  ASSIGN_INDEXED = 11,
  ASSIGN_MEMBER = 12,
  GET_MEMBER = 13,
  DETACH = 14,
  MESSAGE_EVENT = 15,
  CONVERT = 16,
  CAST_OBJECT = 17,
  NEW_VALUE = 18,
  MAKE_FUNCTION = 19,
  START = 20,
  MAKE_RULE = 21,
  DECLARE_RULE = 22,
  DETACH_LOCAL = 23,
};

// Operand kinds (the top byte of an operand word).
enum OperandKind : u32 {
  CONSTANT = 0x01,
  LOCAL = 0x02,
  OUTER = 0x04,
  REGISTER = 0x08,
  RESULT = 0x10,
};

constexpr u32 OPERATOR = 0x80000000u;
constexpr u32 UNPATCHED = 0xFFFFFFFFu;
constexpr u32 MEMBER_WORD = 0x10000000u;

// The operator codes that exist only in bytecode.
enum SpecialOperator : u32 {
  APPEND = 0x10000000u,
  ADDCLOSURE = 0x10000001u,
  ADD_ASSIGNMENT_PATTERN = 0x10000002u,
  ADD_VALUE_PATTERN = 0x10000003u,
  MAP_APPEND = 0x10000004u,
};

constexpr u32 operand(u32 kind, u32 index) { return (kind << 24) | (index & 0xFFFFFFu); }
constexpr u32 operatorWord(u32 code) { return OPERATOR | code; }

}  // namespace Bytecode

// Runs the instruction word; pc stands after it on entry and at the next
// instruction (or a jump target) on return. Failures go to the execution's
// error listeners; execution goes on.
void interpret(ExecutionImpl* execution, u32 word, ZytScript* code);

// Runs instructions from the execution's pc until the code ends, the
// execution is no longer active or its result is not ready, or the heap
// has refused a request since its count stood at `refused` (the run is
// then short of memory and ends).
void runInstructions(ExecutionImpl* execution, u32 refused);
// runInstructions one instruction at a time, the general way alone; at
// most `most` instructions, true when it stopped for that alone.
bool runPlainInstructions(ExecutionImpl* execution, u32 refused, u64 most = ~(u64)0);

// The variant at the location the operand word names (with a reference),
// or null.
VariantRef fetchOperand(ExecutionImpl* execution, u32 word, ZytScript* code);
// The location takes the value (a copy, except registers, which hold the
// value's variant itself).
void storeOperand(ExecutionImpl* execution, u32 word, ZytScript* code, ZytVariant* value);
// A stack location holds the value's variant itself; other kinds ignore it.
void bindOperand(ExecutionImpl* execution, u32 word, ZytScript* code, ZytVariant* value);
// The message type a callee word names (with a reference), or null.
ComRef<MessageType> fetchCallee(u32 word, ZytScript* code);

// A call with a receiver: an engine object, vector, quaternion or
// collection reaches the native library; anything else is sent the message
// of the callee's type through the peer it refers to.
ZyResult callNative(ExecutionImpl* execution, ZytVariant* receiver, u32 calleeWord, u32 base, u32 count,
                    ZytScript* code);

// The native library's four families, filled in by the library itself.
// Each answers ZY_E_FAIL for a member it does not have; args are borrowed,
// *out receives a new value or stays null.
struct NativeFamilies {
  ZyResult (*object)(const Object& receiver, u32 member, u32 count, Variant* const* args, Variant** out);
  ZyResult (*vector)(Vec3f* receiver, u32 member, u32 count, Variant* const* args, Variant** out);
  ZyResult (*quaternion)(Quat4f* receiver, u32 member, u32 count, Variant* const* args, Variant** out);
  ZyResult (*collection)(ZytVariantCollection* receiver, u32 member, u32 count, Variant* const* args,
                         Variant** out);
};
void setNativeFamilies(const NativeFamilies& families);

// The run-time host the interpreter asks instead of the script manager
// (tests); null returns to the script manager.
void setRuntimeHostForTests(ScriptRuntimeHost* host);

// True: every instruction runs alone through the general path, without the
// fast loop or fused steps (tests compare the two ways).
void setPlainRunForTests(bool plain);

// The marker branches the built-in "pause" and "clone" hold; the
// interpreter knows them by identity.
ZytFunctionBranch* pauseBranch();
ZytFunctionBranch* cloneBranch();

}  // namespace Zy
