#include "game/script/cellrun.h"

#include <cstring>
#include <new>

#include "game/script/execution.h"
#include "game/script/interp.h"
#include "game/script/members.h"
#include "game/script/rule.h"
#include "game/script/varimpl.h"
#include "maths/scalar.h"
#include "utils/allocator.h"

namespace Zy {

using namespace Bytecode;

namespace {

// ------------------------------------------------------------------ cells

// A cell is a location's value: kinds 0-3 inline (the kind in the low
// byte, the value in the high half), or kRef: the location holds a variant
// of another kind (or one others hold too), whose value is read there; or
// kNull: the location holds no variant.
constexpr u32 kRef = 0xFE;
constexpr u32 kNull = 0xFF;
// A cell no location stands behind (past the top, or below the bottom).
constexpr u32 kGap = 0xFD;
// A text: the location holds a variant of its own (not made yet) holding
// the run's text with the index in the high bits.
constexpr u32 kText = 0xFC;
inline u64 textBits(u32 index) { return kText | ((u64)index << 16); }
inline u32 textIndex(u64 bits) { return (u32)(bits >> 16); }
constexpr u64 kKindBits = 0xFF;
// Another register, or another slot, may hold the cell's variant too.
constexpr u64 kSharedRegister = 0x100;
constexpr u64 kSharedSlot = 0x200;
constexpr u64 kShared = kSharedRegister | kSharedSlot;
constexpr u64 kFlagBits = 0xFF00;

// The id names the variant the location holds, so that locations holding
// one variant hold one again when the cells are written back: a kRef cell's
// is the variant itself (even); an inline cell's is odd, and either the
// variant it was read from, with the low bit set (that variant then had no
// other holder: the cell's value goes back into it), or a number of the
// run's own, with the top bit set (a variant to be made).
constexpr uintptr_t kOwnBit = 1;
constexpr uintptr_t kFreshBase = ((uintptr_t)1 << 63) | kOwnBit;

struct Cell {
  u64 bits;
  uintptr_t id;
};

inline u32 kindOf(u64 bits) { return (u32)(bits & kKindBits); }
inline s32 integerOf(u64 bits) { return (s32)(bits >> 32); }
inline float floatOf(u64 bits) {
  const u32 b = (u32)(bits >> 32);
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}
inline u64 bitsOf(u32 kind, u32 payload) { return kind | ((u64)payload << 32); }
inline u64 floatBits(float f) {
  u32 b;
  std::memcpy(&b, &f, sizeof b);
  return bitsOf(VARIANT_FLOAT, b);
}
// The cell bytes past (or before) from.
[[gnu::always_inline]] inline Cell* cellAt(Cell* from, s32 bytes) {
  return reinterpret_cast<Cell*>(reinterpret_cast<char*>(from) + bytes);
}
inline bool isRef(const Cell& c) { return kindOf(c.bits) == kRef; }
inline bool isOwn(const Cell& c) { return kindOf(c.bits) <= VARIANT_FLOAT; }
inline VariantImpl* refOf(const Cell& c) { return reinterpret_cast<VariantImpl*>(c.id); }
inline bool hasHome(uintptr_t id) { return (id & kOwnBit) && !(id & ((uintptr_t)1 << 63)); }
inline VariantImpl* homeOf(uintptr_t id) { return reinterpret_cast<VariantImpl*>(id & ~kOwnBit); }

// The inline bits of a plain variant's value; kRef for any other kind.
[[gnu::always_inline]] inline u64 plainBits(const VariantImpl* x) {
  switch (x->kind()) {
    case VARIANT_NONE: return VARIANT_NONE;
    case VARIANT_BOOLEAN: return bitsOf(VARIANT_BOOLEAN, x->truth() ? 1 : 0);
    case VARIANT_INTEGER:
    case VARIANT_FLOAT: return bitsOf((u32)x->kind(), (u32)x->integerValue());
    default: return kRef;
  }
}

// A constant's value as the operators read it: inline bits for kinds
// 0-3, else kRef.
[[gnu::always_inline]] inline u64 constantBits(const VariantImpl* k) {
  const u32 kind = (u32)k->kind();
  if (kind == VARIANT_INTEGER || kind == VARIANT_FLOAT) return bitsOf(kind, (u32)k->integerValue());
  return plainBits(k);
}

// The cell's value as inline bits (kRef for another kind, kNull for none).
[[gnu::always_inline]] inline u64 valueBits(const Cell& c) {
  return kindOf(c.bits) == kRef ? plainBits(refOf(c)) : (c.bits & ~kFlagBits);
}

// The variant takes the plain value, as assign from a variant holding it.
void putPlain(VariantImpl* x, u64 bits) {
  switch (kindOf(bits)) {
    case VARIANT_BOOLEAN: x->putBoolean(integerOf(bits) != 0); return;
    case VARIANT_INTEGER: x->putInteger(integerOf(bits)); return;
    case VARIANT_FLOAT: x->putFloat(floatOf(bits)); return;
    default:
      if (x->holdsNothing())
        x->emptyPlain();
      else
        x->assign(nullptr);
      return;
  }
}

// A register or the result lets go of its text when written over, as the
// general way lets go of its variant: nothing else holds the variant, and
// a text that shared its characters with another would otherwise make
// that one copy them when it grows.
[[gnu::always_inline]] inline void overwrite(const Cell& old) {
  if (kindOf(old.bits) != kRef || (old.bits & kShared)) return;
  VariantImpl* x = refOf(old);
  if (x->refCount() == 1 && x->kind() == VARIANT_STRING) *x->stringRef() = Utils::String();
}

// Whether writing into the variant in place lets go of nothing that may
// hold other variants (a text, a vector or a quaternion holds none): the
// run writes nothing else in place, so that every variant its cells name
// lives until it writes them back.
[[gnu::always_inline]] inline bool quietTarget(const VariantImpl* x) {
  const s32 kind = x->kind();
  return kind <= VARIANT_STRING || kind == VARIANT_VECTOR || kind == VARIANT_QUATERNION;
}

// Whether a branch on a plain value goes to its first target.
[[gnu::always_inline]] inline bool plainTruth(u64 bits) {
  switch (kindOf(bits)) {
    case VARIANT_BOOLEAN:
    case VARIANT_INTEGER: return integerOf(bits) != 0;
    case VARIANT_FLOAT: return floatOf(bits) != 0.0f;
    default: return false;
  }
}

// Whether a branch on the value goes to its first target.
[[gnu::always_inline]] inline bool truthOf(const Cell& c) {
  switch (kindOf(c.bits)) {
    case VARIANT_BOOLEAN:
    case VARIANT_INTEGER: return integerOf(c.bits) != 0;
    case VARIANT_FLOAT: return floatOf(c.bits) != 0.0f;
    case kRef: return refOf(c)->truth();
    default: return false;
  }
}

// "not", "-" of a plain value; false where the operator layer answers.
[[gnu::always_inline]] inline bool computeUnary(u32 op, u64 x, u64* out) {
  const u32 k = kindOf(x);
  if (op == OP_NOT && k <= VARIANT_FLOAT) {
    *out = bitsOf(VARIANT_BOOLEAN, !plainTruth(x));
    return true;
  }
  if (op == OP_NEGATE && k == VARIANT_INTEGER) {
    *out = bitsOf(VARIANT_INTEGER, 0u - (u32)integerOf(x));
    return true;
  }
  if (op == OP_NEGATE && k == VARIANT_FLOAT) {
    *out = floatBits(-floatOf(x));
    return true;
  }
  return false;
}

// The operators with steps of their own.
constexpr u32 kOperators[11] = {OP_ADD,      OP_SUBTRACT, OP_MULTIPLY,      OP_DIVIDE, OP_MODULO,   OP_LESS_EQUAL,
                                OP_LESS,     OP_GREATER,  OP_GREATER_EQUAL, OP_EQUAL,  OP_NOT_EQUAL};
constexpr u32 kNoOperator = 11;
// The operator's place in kOperators; kNoOperator for any other.
u32 operatorStep(u32 op) {
  for (u32 k = 0; k < 11; ++k)
    if (kOperators[k] == op) return k;
  return kNoOperator;
}

// The operator kOperators[k] of two integers or two floats (flags
// cleared), or arithmetic of a float and an integer, into out; false for
// any other pair, or a quotient by zero. same: the two are one variant.
[[gnu::always_inline]] inline bool quickOperator(u32 k, u64 x, u64 y, bool same, u64* out) {
  if (__builtin_expect(kindOf(x) == VARIANT_INTEGER && kindOf(y) == VARIANT_INTEGER, 1)) {
    // Two integers' bits differ in their numbers alone (the high words):
    // sums, differences and orderings of the bits are the numbers'.
    switch (k) {
      case 0: *out = x + y - VARIANT_INTEGER; return true;
      case 1: *out = x - y + VARIANT_INTEGER; return true;
      case 5: *out = bitsOf(VARIANT_BOOLEAN, (s64)x <= (s64)y); return true;
      case 6: *out = bitsOf(VARIANT_BOOLEAN, (s64)x < (s64)y); return true;
      case 7: *out = bitsOf(VARIANT_BOOLEAN, (s64)x > (s64)y); return true;
      case 8: *out = bitsOf(VARIANT_BOOLEAN, (s64)x >= (s64)y); return true;
      case 9: *out = bitsOf(VARIANT_BOOLEAN, x == y); return true;
      case 10: *out = bitsOf(VARIANT_BOOLEAN, x != y); return true;
      default: break;
    }
    // Products wrap; the one quotient outside the range wraps.
    const s32 a = integerOf(x), b = integerOf(y);
    u32 r;
    switch (k) {
      case 2: r = (u32)a * (u32)b; break;
      case 3:
        if (!b) return false;
        r = b == -1 ? 0u - (u32)a : (u32)(a / b);
        break;
      default:
        if (!b) return false;
        r = b == -1 ? 0u : (u32)(a % b);
        break;
    }
    *out = bitsOf(VARIANT_INTEGER, r);
    return true;
  }
  // Floats, or a float and an integer read as a float (but comparisons of
  // those go by the left one's kind: plainOperator's).
  float a, b;
  if (__builtin_expect(kindOf(x) == VARIANT_FLOAT && kindOf(y) == VARIANT_FLOAT, 1)) {
    a = floatOf(x);
    b = floatOf(y);
  } else if (k < 5 && kindOf(x) == VARIANT_INTEGER && kindOf(y) == VARIANT_FLOAT) {
    a = (float)integerOf(x);
    b = floatOf(y);
  } else if (k < 5 && kindOf(x) == VARIANT_FLOAT && kindOf(y) == VARIANT_INTEGER) {
    a = floatOf(x);
    b = (float)integerOf(y);
  } else {
    return false;
  }
  bool truth;
  float f;
  switch (k) {
    case 0: f = a + b; break;
    case 1: f = a - b; break;
    case 2: f = a * b; break;
    case 3:
      if (b == 0.0f) return false;
      f = a / b;
      break;
    case 4:
      if (b == 0.0f) return false;
      f = floatRemainder(a, b);
      break;
    // A variant compared with itself is ordered and equal whatever its
    // value (a NaN among them).
    case 5: truth = same || a <= b; goto compared;
    case 6: truth = !(same || a >= b); goto compared;
    case 7: truth = !(same || a <= b); goto compared;
    case 8: truth = same || a >= b; goto compared;
    case 9: truth = same || a == b; goto compared;
    default: truth = !(same || a == b); goto compared;
  }
  *out = floatBits(f);
  return true;
compared:
  *out = bitsOf(VARIANT_BOOLEAN, truth);
  return true;
}

// What the operator layer reads of a plain value as an integer, a float.
s32 integerAs(u64 bits) {
  switch (kindOf(bits)) {
    case VARIANT_BOOLEAN:
    case VARIANT_INTEGER: return integerOf(bits);
    case VARIANT_FLOAT: return saturatingCast<s32>(floatOf(bits));
    default: return 0;
  }
}
float floatAs(u64 bits) {
  switch (kindOf(bits)) {
    case VARIANT_BOOLEAN:
    case VARIANT_INTEGER: return (float)integerOf(bits);
    case VARIANT_FLOAT: return floatOf(bits);
    default: return 0.0f;
  }
}

// quickOperator over any two plain values (none, booleans, integers and
// floats), as the operator layer answers: comparisons go by the left
// value's kind (none and booleans are ordered with anything; an integer
// compares with the right value as an integer, a float as a float),
// arithmetic with a float or an integer beside another kind is a float's.
// False where the layer fails or reports (arithmetic on none or booleans
// alone, a quotient by zero) or for another kind.
[[gnu::noinline]] bool plainOperator(u32 k, u64 x, u64 y, bool same, u64* out) {
  const u32 kx = kindOf(x), ky = kindOf(y);
  if (kx > VARIANT_FLOAT || ky > VARIANT_FLOAT) return false;
  if ((kx == VARIANT_INTEGER && ky == VARIANT_INTEGER) || (kx == VARIANT_FLOAT && ky == VARIANT_FLOAT))
    return quickOperator(k, x, y, same, out);
  const float a = floatAs(x), b = floatAs(y);
  if (k >= 9) {
    bool equal = same;
    if (!same && kx == VARIANT_BOOLEAN) equal = plainTruth(x) == plainTruth(y);
    if (!same && kx == VARIANT_INTEGER) equal = integerOf(x) == integerAs(y);
    if (!same && kx == VARIANT_FLOAT) equal = a == b;
    *out = bitsOf(VARIANT_BOOLEAN, k == 9 ? equal : !equal);
    return true;
  }
  if (k >= 5) {
    bool lessOrEqual = true, greaterOrEqual = true;
    if (!same && kx == VARIANT_INTEGER) {
      lessOrEqual = integerOf(x) <= integerAs(y);
      greaterOrEqual = integerOf(x) >= integerAs(y);
    } else if (!same && kx == VARIANT_FLOAT) {
      lessOrEqual = a <= b;
      greaterOrEqual = a >= b;
    }
    const bool truth = k == 5 ? lessOrEqual : k == 6 ? !greaterOrEqual : k == 7 ? !lessOrEqual : greaterOrEqual;
    *out = bitsOf(VARIANT_BOOLEAN, truth);
    return true;
  }
  float f;
  switch (k) {
    case 0:
      if (kx < VARIANT_INTEGER && ky < VARIANT_INTEGER) return false;
      f = a + b;
      break;
    case 1:
    case 2:
    case 3:
      if (kx < VARIANT_INTEGER) return false;
      if (k == 3 && b == 0.0f) return false;
      f = k == 1 ? a - b : k == 2 ? a * b : a / b;
      break;
    default:
      if (b == 0.0f) return false;
      f = floatRemainder(a, b);
      break;
  }
  *out = floatBits(f);
  return true;
}

// plainOperator with the plain values of variants others hold too (kRef
// cells) read where they lie; kNull when it cannot.
[[gnu::noinline]] u64 secondChance(u32 k, u64 x, u64 y, uintptr_t ia, uintptr_t ib) {
  if (kindOf(x) == kRef) x = plainBits(reinterpret_cast<VariantImpl*>(ia));
  if (kindOf(y) == kRef) y = plainBits(reinterpret_cast<VariantImpl*>(ib));
  u64 out = kNull;
  return plainOperator(k, x, y, ia == ib, &out) ? out : kNull;
}

// a op b for two plain values into bits; false for any other pair or
// operator, or where the operator layer fails or reports.
bool computeBinary(u32 op, const Cell& a, const Cell& b, u64* out) {
  const u32 k = operatorStep(op);
  return k != kNoOperator && plainOperator(k, valueBits(a), valueBits(b), a.id == b.id, out);
}

// ------------------------------------------------------------------ steps

enum StepKind : u8 {
  // The instructions as the general way on cells runs them (a step's plain
  // kind).
  S_GENERAL,
  S_EXIT,
  S_MOVE,
  S_BIND,
  S_DETACH,
  S_FRAME,
  S_CALL,
  S_RETURN,
  S_JUMP,
  S_BRANCH,
  S_LINE,
  S_ASSIGN,
  S_UNARY,
  S_BINARY,
  // The quick forms the run takes first, each by where its operands lie
  // (slot, register or result, constant: see classOf).
  // A for loop's turn: DETACH_LOCAL of the loop variable, "+" of the step
  // into it, then the comparison with the end and its BRANCH.
  S_LOOP_TURN,
  // MOVE into a register, the result or a slot, from each of the three.
  S_MOVE_QUICK,
  // BIND into a slot of the frame from each of the three.
  S_BIND_QUICK = S_MOVE_QUICK + 9,
  // Each operator of kOperators: alone, then before an ASSIGN ":=" of its
  // register, then before the BRANCH on its register.
  S_OPERATOR = S_BIND_QUICK + 3,
  S_OPERATOR_ASSIGN = S_OPERATOR + 11,
  S_OPERATOR_BRANCH = S_OPERATOR_ASSIGN + 11,
  S_KINDS = S_OPERATOR_BRANCH + 11
};

// Registers the run keeps in cells; an instruction naming another runs the
// general way. After the result, a cell that always holds nothing, which
// an operand naming nowhere reads.
constexpr u32 kRegisters = 32;
constexpr u32 kResultCell = kRegisters;
constexpr u32 kNullCell = kResultCell + 1;
// Between it and the first slot lie gap cells an outer operand reaching
// below the stack's bottom finds; past the top, every cell is a gap, and
// the cells reach at least kSlack past the frame's base: a quick read of a
// slot needs no bound check, only the kind it finds.
constexpr u32 kGuard = 64;
constexpr u32 kSlack = 256;
constexpr u32 kFirstSlot = kNullCell + 1 + kGuard;

// Where an operand lies: a slot (from the frame's base), a cell of the
// run's own (a register, the result), a pooled constant, or nowhere (it
// reads as null and takes nothing).
enum Where : u8 { W_LOCAL, W_OUTER, W_REGISTER, W_RESULT, W_CONSTANT, W_NULL };

struct Operand {
  u8 where = W_NULL;
  u32 index = 0;
  // The cell: from the frame's base for a slot (below it for an outer
  // one), from the first cell for a register, the result or nowhere.
  s32 offset = kNullCell;
  VariantImpl* constant = nullptr;  // the pooled variant (stays while the code does)
  s32 bytes = kNullCell * (s32)sizeof(Cell);  // offset in bytes
  bool operator==(const Operand& o) const { return where == o.where && index == o.index; }
};

// Where the quick forms find an operand: 0 a slot, 1 a register, the
// result or nowhere, 2 a constant, 3 a slot out of their reach.
inline u32 classOf(const Operand& o) {
  if (o.where == W_LOCAL) return o.index < kSlack ? 0 : 3;
  if (o.where == W_OUTER) return o.index <= kGuard ? 0 : 3;
  return o.where == W_CONSTANT ? 2 : 1;
}

constexpr u32 kNoStep = 0xFFFFFFFFu;

struct Step {
  // The quick form's code (set once the kind is), and go[0]'s.
  const void* handler = nullptr;
  const void* nextHandler = nullptr;
  u8 kind = S_GENERAL;
  u8 plainKind = S_GENERAL;  // before fusing
  u8 operatorIndex = kNoOperator;  // the operator's place in kOperators
  u8 form = 0;  // a quick MOVE's: its destination's class by 3, its source's
  u32 pc = 0;
  u32 op = 0;     // the operator, or ASSIGN's assignment code
  s32 delta = 0;  // FRAME's change, LINE's line, CALL's count
  Operand x[3];
  // The steps of the instruction that runs next (past any jumps), of a
  // BRANCH's two targets. A fused step keeps go[0] as its first instruction
  // has it (its second); where it ends in a BRANCH, go[1] and go[2] are
  // that BRANCH's; after is the step that follows its last instruction.
  Step* go[3] = {nullptr, nullptr, nullptr};
  Step* after = nullptr;
  const void* afterHandler = nullptr;
  // go[1]'s and go[2]'s code.
  const void* branchHandler[2] = {nullptr, nullptr};
  // While decoding: the pcs of those.
  u32 next = 0, taken = 0, notTaken = 0;
  // A CALL's last callee: its function's script object while the function
  // epoch stands, the branch, its code and steps while those stand, and
  // the entry step.
  const Com::Unknown* callee = nullptr;
  u32 epoch = 0, stepsEpoch = 0;
  FunctionBranchImpl* branch = nullptr;
  ScriptImpl* target = nullptr;
  Step* entry = nullptr;
  const void* entryHandler = nullptr;
};

// Counts the steps let go of: a CALL step's cached entry into other steps
// holds while it stands.
u32 s_stepsEpoch = 0;
u64 s_callsRun = 0;
// The quick forms' code by kind, from the run's first start on; the same
// after the frame is changed (a FRAME step's code is its next step's so).
const void* const* s_handlers = nullptr;
const void* const* s_framedHandlers = nullptr;
u64 s_budget = ~(u64)0;
bool s_budgetRanOut = false;

}  // namespace

// The steps of a code unit, decoded from the pcs runs start at and every
// instruction reached from them, in blocks that never move; the step each
// word starts (kNoStep where none was decoded); the highest register a
// step names, plus one.
struct CellSteps {
  static constexpr u32 kBlock = 32;
  u32* stepOf = nullptr;
  Utils::Vector<Step*> blocks;
  u32 used = 0;
  u32 registers = 0;

  Step* at(u32 n) { return blocks[n / kBlock] + n % kBlock; }
};

void freeCellSteps(CellSteps* steps) {
  if (!steps) return;
  ++s_stepsEpoch;
  for (Step* block : steps->blocks) delete[] block;
  delete[] steps->stepOf;
  delete steps;
}

u64 callsRunOnValues() { return s_callsRun; }

void setStepBudgetForTests(u64 steps) {
  s_budget = steps;
  s_budgetRanOut = false;
}
bool stepBudgetRanOutForTests() { return s_budgetRanOut; }
bool spendStepForTests() {
  if (s_budget == ~(u64)0) return true;
  if (!s_budget) {
    s_budgetRanOut = true;
    return false;
  }
  --s_budget;
  return true;
}

namespace {

// The plain step of the instruction at pc, its links still pcs. An
// instruction the run does not take, or whose words run past the end, is
// a general step.
Step decodeOne(ScriptImpl* u, const u32* w, u32 pc, u32 size, u32* registers) {
  Step s;
  s.pc = pc;
  const u32 word = w[pc];
  const u64 after = (u64)pc + 1 + wordsAfter(word);
  s.next = (u32)(after < size ? after : size);
  if (after > size) return s;
  bool good = true;
  auto operand = [&](u32 k, u32 word) {
    const u32 n = word & 0xFFFFFFu;
    Operand& o = s.x[k];
    switch (word >> 24) {
      case LOCAL: o = Operand{W_LOCAL, n, (s32)n, nullptr}; return;
      case OUTER: o = Operand{W_OUTER, n, -(s32)n, nullptr}; return;
      case REGISTER:
        o = Operand{W_REGISTER, n, (s32)n, nullptr};
        if (n >= kRegisters) good = false;
        if (n + 1 > *registers) *registers = n + 1;
        return;
      case RESULT: o = Operand{W_RESULT, 0, (s32)kResultCell, nullptr}; return;
      case CONSTANT: {
        auto* k = static_cast<VariantImpl*>(u->constantAt(n));
        o = k ? Operand{W_CONSTANT, n, 0, k} : Operand{};
        return;
      }
      default: o = Operand{}; return;
    }
  };

  const u32* o = w + pc + 1;
  auto kind = [&](u8 k) {
    for (Operand& x : s.x) x.bytes = x.offset * (s32)sizeof(Cell);
    s.kind = s.plainKind = good ? k : (u8)S_GENERAL;
    return s;
  };
  if (word & OPERATOR) {
    const u32 op = word & ~OPERATOR;
    s.op = op;
    if (isBinaryOperator(op)) {
      operand(0, o[0]);
      operand(1, o[1]);
      operand(2, o[2]);
      return kind(S_BINARY);
    }
    if (op == OP_NOT || op == OP_NEGATE || op == OP_PLUS) {
      operand(0, o[0]);
      operand(1, o[1]);
      return kind(S_UNARY);
    }
    return s;
  }
  switch (word) {
    case MOVE:
      operand(0, o[0]);
      operand(1, o[1]);
      return kind(S_MOVE);
    case BIND:
      operand(0, o[0]);
      operand(1, o[1]);
      return kind(S_BIND);
    case ASSIGN:
      s.op = o[0];
      operand(0, o[1]);
      operand(1, o[2]);
      return kind(S_ASSIGN);
    case DETACH:
    case DETACH_LOCAL:
      if (word == DETACH_LOCAL || (o[0] >> 24) == LOCAL)
        s.x[0] = Operand{W_LOCAL, o[0] & 0xFFFFFFu, (s32)(o[0] & 0xFFFFFFu), nullptr};
      else
        s.x[0] = Operand{W_OUTER, o[0] & 0xFFFFFFu, -(s32)(o[0] & 0xFFFFFFu), nullptr};
      return kind(S_DETACH);
    case FRAME: s.delta = (s32)o[0]; return kind(S_FRAME);
    case CALL:
      s.delta = (s32)o[0];
      operand(1, o[1]);
      return kind(S_CALL);
    case RETURN: return kind(S_RETURN);
    case JUMP: s.next = o[0] == UNPATCHED ? pc + 2 : o[0]; return kind(S_JUMP);
    case BRANCH:
      operand(0, o[0]);
      s.taken = o[1] == UNPATCHED ? pc + 4 : o[1];
      s.notTaken = o[2] == UNPATCHED ? pc + 4 : o[2];
      return kind(S_BRANCH);
    case LINE: s.delta = (s32)o[0]; return kind(S_LINE);
    default: return s;
  }
}

constexpr bool isComparison(u32 op) { return op >= OP_EQUAL && op <= OP_GREATER_EQUAL; }

// Pairs of instructions the code generator writes one after the other run
// as one step. The step keeps its first instruction's fields and links; the
// second is go[0], whose own fields and links the fused step reads, so
// that what follows the pair is what follows the second alone.
// A MOVE's destination as its quick forms tell it: 0 a register, 1 the
// result, 2 a slot, 3 none of those.
u32 moveClass(const Operand& d) {
  return d.where == W_REGISTER ? 0 : d.where == W_RESULT ? 1 : d.where <= W_OUTER ? 2 : 3;
}
bool bindIsQuick(const Step& s) { return s.x[0].where == W_LOCAL && classOf(s.x[0]) < 3 && classOf(s.x[1]) < 3; }
bool moveIsQuick(const Step& s) {
  return classOf(s.x[1]) < 3 && moveClass(s.x[0]) < 3 && (moveClass(s.x[0]) != 2 || classOf(s.x[0]) < 3);
}

// Whether the step's slot operands lie where the quick forms read them
// without a bound check.
bool slotsQuick(const Step& s) {
  for (const Operand& o : s.x)
    if ((o.where == W_LOCAL || o.where == W_OUTER) && classOf(o) == 3) return false;
  return true;
}

// The quick kind of the step, alone or with the steps after it.
u8 quickKind(Step& s) {
  const Step* second = s.go[0];
  switch (s.plainKind) {
    case S_MOVE: {
      return moveIsQuick(s) ? (u8)(S_MOVE_QUICK + s.form) : (u8)S_GENERAL;
    }
    case S_FRAME: return S_FRAME;
    case S_BIND: {
      return bindIsQuick(s) ? (u8)(S_BIND_QUICK + classOf(s.x[1])) : (u8)S_GENERAL;
    }
    case S_DETACH: {
      if (!slotsQuick(s)) return S_GENERAL;
      // A for loop's turn: the variable detached, stepped, and compared.
      const Step& add = *second;
      if (s.x[0].where != W_LOCAL || add.plainKind != S_BINARY || add.op != OP_ADD || !(add.x[0] == s.x[0]) ||
          !(add.x[1] == s.x[0]) || add.x[2] == s.x[0] || classOf(add.x[2]) == 3 || !add.go[0])
        return S_DETACH;
      const Step& test = *add.go[0];
      if (test.plainKind == S_BINARY && test.op == OP_LESS_EQUAL && test.x[0].where == W_REGISTER &&
          test.x[1] == s.x[0] && !(test.x[2] == s.x[0]) && classOf(test.x[2]) < 3 && test.go[0] &&
          test.go[0]->plainKind == S_BRANCH && test.go[0]->x[0] == test.x[0]) {
        // The turn's step reads the step and the end where it keeps them
        // (a DETACH reads its first operand alone).
        s.x[1] = add.x[2];
        s.x[2] = test.x[2];
        return S_LOOP_TURN;
      }
      return S_DETACH;
    }
    case S_BINARY: break;
    default: return slotsQuick(s) ? s.plainKind : (u8)S_GENERAL;
  }
  s.operatorIndex = (u8)operatorStep(s.op);
  if (s.operatorIndex == kNoOperator || classOf(s.x[1]) == 3 || classOf(s.x[2]) == 3 ||
      ((s.x[0].where == W_LOCAL || s.x[0].where == W_OUTER) && classOf(s.x[0]) == 3))
    return S_GENERAL;
  if (s.x[0].where != W_REGISTER) return (u8)(S_OPERATOR + s.operatorIndex);
  if (isComparison(s.op) && second->plainKind == S_BRANCH && second->x[0] == s.x[0])
    return (u8)(S_OPERATOR_BRANCH + s.operatorIndex);
  if (second->plainKind == S_ASSIGN && second->op == OP_ASSIGN && second->x[1] == s.x[0] && slotsQuick(*second))
    return (u8)(S_OPERATOR_ASSIGN + s.operatorIndex);
  return (u8)(S_OPERATOR + s.operatorIndex);
}

void fuse(Step& s) { s.kind = quickKind(s); }

// A fused step's links past its last instruction, read there once: the
// BRANCH's targets, or the step after; the loop turn's register.
void linkFused(Step& s) {
  const Step* second = s.go[0];
  if (s.kind == S_LOOP_TURN) {
    const Step* test = second->go[0];
    s.go[1] = test->go[0]->go[1];
    s.go[2] = test->go[0]->go[2];
    s.delta = test->x[0].offset;
  } else if (s.kind >= S_OPERATOR_BRANCH && s.kind < S_OPERATOR_BRANCH + 11) {
    s.go[1] = second->go[1];
    s.go[2] = second->go[2];
  } else if (s.kind >= S_OPERATOR_ASSIGN && s.kind < S_OPERATOR_BRANCH) {
    s.after = second->go[0];
    s.afterHandler = second->go[0] ? second->go[0]->handler : nullptr;
  }
}

// The unit's steps, none decoded yet on first use; null when out of
// memory.
CellSteps* stepsOf(ScriptImpl* u) {
  if (CellSteps* kept = u->cellSteps()) return kept;
  const u32 size = u->codeSize();
  if (!size) return nullptr;
  auto* made = new (std::nothrow) CellSteps;
  if (made) made->stepOf = new (std::nothrow) u32[size];
  if (!made || !made->stepOf) {
    freeCellSteps(made);
    return nullptr;
  }
  for (u32 pc = 0; pc < size; ++pc) made->stepOf[pc] = kNoStep;
  u->keepCellSteps(made);
  return made;
}

// A new step of the form; null when out of memory.
Step* newStep(CellSteps* form) {
  if (form->used == form->blocks.count() * CellSteps::kBlock) {
    Step* block = new (std::nothrow) Step[CellSteps::kBlock];
    if (!block) return nullptr;
    if (form->blocks.append(block) < 0) {
      delete[] block;
      return nullptr;
    }
  }
  Step* s = form->at(form->used++);
  *s = Step();
  return s;
}

// The step of the instruction at pc, decoded with every instruction
// reached from it that was not decoded before, linked and fused; a pc past
// the code is an exit step of its own. Null (nothing kept of a half-made
// part) when out of memory.
Step* stepAt(ScriptImpl* u, CellSteps* form, u32 pc) {
  const u32 size = u->codeSize();
  if (pc < size && form->stepOf[pc] != kNoStep) return form->at(form->stepOf[pc]);
  const u32* w = u->words();
  const u32 first = form->used;
  u32 registers = form->registers;
  Utils::Vector<u32> pending;
  bool made = pending.append(pc) >= 0;
  // Exits past the code are steps of their own, never in stepOf.
  Step* entryExit = nullptr;
  while (made && !pending.isEmpty()) {
    const u32 at = pending[pending.count() - 1];
    pending.removeAt(pending.count() - 1);
    if (at < size && form->stepOf[at] != kNoStep) continue;
    Step* s = newStep(form);
    if (!s) {
      made = false;
      break;
    }
    if (at >= size) {
      s->kind = s->plainKind = S_EXIT;
      s->pc = at;
      if (at == pc) entryExit = s;
      continue;
    }
    form->stepOf[at] = form->used - 1;
    *s = decodeOne(u, w, at, size, &registers);
    auto follow = [&](u32 next) {
      if (next >= size || form->stepOf[next] == kNoStep) made = made && pending.append(next) >= 0;
    };
    if (s->kind != S_RETURN && s->kind != S_EXIT) follow(s->next);
    if (s->kind == S_BRANCH) {
      follow(s->taken);
      follow(s->notTaken);
    }
  }
  if (!made) {
    for (u32 n = first; n < form->used; ++n)
      if (form->at(n)->pc < size && form->at(n)->kind != S_EXIT) form->stepOf[form->at(n)->pc] = kNoStep;
    form->used = first;
    return nullptr;
  }
  form->registers = registers;
  // Links: pcs past the code go to an exit step made for them above (the
  // first one made for that pc among the new steps).
  auto link = [&](u32 target) -> Step* {
    if (target < size) return form->at(form->stepOf[target]);
    for (u32 n = first; n < form->used; ++n) {
      Step* s = form->at(n);
      if (s->kind == S_EXIT && s->pc == target) return s;
    }
    return nullptr;
  };
  for (u32 n = first; n < form->used; ++n) {
    Step* s = form->at(n);
    if (s->kind == S_EXIT || s->kind == S_RETURN) continue;
    s->go[0] = link(s->next);
    if (s->kind == S_BRANCH) {
      s->go[1] = link(s->taken);
      s->go[2] = link(s->notTaken);
    }
  }
  // A step goes on past the jumps that follow it.
  for (u32 n = first; n < form->used; ++n) {
    Step* s = form->at(n);
    if (s->plainKind == S_MOVE) s->form = (u8)(moveClass(s->x[0]) * 3 + classOf(s->x[1]));
    if (s->kind == S_EXIT || s->kind == S_RETURN) continue;
    for (u32 i = 0; i < 3; ++i)
      for (u32 k = 0; k < 4 && s->go[i] && s->go[i]->plainKind == S_JUMP && s->go[i] != s; ++k)
        s->go[i] = s->go[i]->go[0];
  }
  for (u32 n = first; n < form->used; ++n) {
    Step* s = form->at(n);
    if (s->kind != S_EXIT && s->kind != S_RETURN && s->go[0]) fuse(*s);
    s->handler = s_handlers[s->kind];
  }
  // A FRAME step changes the frame, then runs its next step's code.
  for (u32 n = first; n < form->used; ++n) {
    Step* s = form->at(n);
    if (s->kind == S_FRAME && s->go[0]) s->handler = s_framedHandlers[s->go[0]->kind];
  }
  for (u32 n = first; n < form->used; ++n) {
    Step* s = form->at(n);
    if (s->go[0]) s->nextHandler = s->go[0]->handler;
    linkFused(*s);
    for (u32 i = 0; i < 2; ++i) s->branchHandler[i] = s->go[i + 1] ? s->go[i + 1]->handler : nullptr;
  }
  return pc < size ? form->at(form->stepOf[pc]) : entryExit;
}

}  // namespace

// ------------------------------------------------------------ cell space

// An execution's cells (registers, the result, then the stack's slots),
// the variants the run made or took that no location held yet, and the
// room its write-back works in.
struct CellSpace {
  Cell* cells = nullptr;
  u32 capacity = 0;  // cells
  // The variants the run made or took, counted: the first madeCount of
  // room for madeCapacity.
  ZytVariant** made = nullptr;
  u32 madeCount = 0, madeCapacity = 0;
  // The texts of kText cells.
  Utils::String* texts = nullptr;
  u32 textCount = 0, textCapacity = 0;
  // The write-back's room: a variant per location, the ids made variants
  // of (open addressing).
  ZytVariant** targets = nullptr;
  u32 targetCapacity = 0;
  uintptr_t* madeIds = nullptr;
  ZytVariant** madeFor = nullptr;
  u32 mapCapacity = 0;
  // A variant of the run's own for an operand the operator layer reads.
  ZytVariant* scratch[2] = {nullptr, nullptr};
  // Counts the runs begun in the space: a run nested in another's general
  // step leaves the outer one's cells for it to read again.
  u32 runs = 0;

  ~CellSpace() {
    delete[] frames;
    releaseMade();
    delete[] made;
    delete[] texts;
    for (ZytVariant*& s : scratch)
      if (s) s->Release();
    delete[] cells;
    delete[] targets;
    delete[] madeIds;
    delete[] madeFor;
  }
  void releaseMade() {
    for (u32 i = 0; i < madeCount; ++i) made[i]->Release();
    madeCount = 0;
    for (u32 i = 0; i < textCount; ++i) texts[i] = Utils::String();
    textCount = 0;
  }
  // Room for n cells, the first ones kept; false when out of memory.
  bool reserve(u32 n) {
    if (n <= capacity) return true;
    u64 grown = (u64)capacity * 2;
    if (grown < n) grown = n;
    if (grown < 64) grown = 64;
    if (grown > 0x40000000u) grown = n;
    auto* more = new (std::nothrow) Cell[grown];
    if (!more) return false;
    if (cells) std::memcpy(more, cells, sizeof(Cell) * capacity);
    // The guard and everything past the old end are gaps.
    for (u64 i = capacity < kResultCell + 1 ? kResultCell + 1 : capacity; i < grown; ++i) more[i] = Cell{kGap, 0};
    more[kNullCell] = Cell{kNull, 0};
    delete[] cells;
    cells = more;
    capacity = (u32)grown;
    return true;
  }
  // The top the cells were last left at: past it, gaps.
  u32 top = 0;
  // The calls the run made and has not returned from: the CALL's step and
  // the caller's code and steps.
  struct Frame {
    Step* call;
    ScriptImpl* unit;
    CellSteps* form;
  };
  Frame* frames = nullptr;
  u32 frameCapacity = 0;
};

CellSpace* newCellSpace() { return new (std::nothrow) CellSpace; }
void freeCellSpace(CellSpace* space) { delete space; }

namespace {

// How the run on cells stopped: at the end, at an instruction for the
// general way, short of memory, or to write its cells back and go on (the
// variants it made and holds have grown many).
enum Exit { EXIT_END, EXIT_GENERAL, EXIT_REFUSED, EXIT_SYNC };
constexpr u32 kMadeLimit = 1024;

class CellRun {
public:
  CellRun(ExecutionImpl* e, CellSpace* space)
      : m_e(e),
        m_space(space),
        m_stack(e->stackImpl()),
        m_frameAt(space->frames),
        m_frameEnd(space->frames + space->frameCapacity) {}

  // Reads the execution's registers, result and slots into the cells;
  // false when out of memory.
  bool load();
  // How many slots load read up, and how many of the budget's steps (jumps,
  // branches, calls) the run spent.
  u32 slotsRead() const { return m_slotsRead; }
  u64 stepsSpent() const { return m_spentFrom - m_budget; }
  // Runs from the execution's pc until an instruction it does not take,
  // the end or a refusal; the pc then stands at that instruction (or the
  // end). The cells are not yet written back.
  Exit go();
  // Writes the cells back into the execution: each location takes the
  // variant its cell names; a variant the heap refuses leaves its location
  // as it was.
  void store();

private:
  // Runs the step's instruction alone (a fused step's first) on the cells,
  // whatever its operands hold; the step to go on with, or null when the
  // run leaves (m_exit says how, the pc stands at the step).
  Step* slowStep(Step* step);
  Cell* cells() const { return m_space->cells; }
  // The variant of a fresh id's cells, made the first time.
  ZytVariant* variantFor(const Cell& c, u32 slots);
  // Makes the id's variant (its home, or a new one) and turns every cell
  // holding the id into a kRef cell of it; null when out of memory.
  VariantImpl* box(uintptr_t id, u64 bits);
  // A variant the run made or took (its reference taken over); false,
  // the reference let go of, when out of memory.
  bool keep(ZytVariant* v);
  // A new variant holding a copy of the value, kept; null when out of
  // memory.
  VariantImpl* keptCopy(VariantImpl* value);
  // A text kept for kText cells; false when out of memory.
  bool keepText(const Utils::String& text, u32* index);
  const Utils::String& textOf(const Cell& c) const { return m_space->texts[textIndex(c.bits)]; }
  // The bits of a copy of the value (a variant of its own holding it):
  // plain bits, or a text's; kRef for a value of another kind; kNull when
  // out of memory.
  u64 copyBits(const Cell& v);
  // The variant takes the value in place; false when out of memory.
  bool putValue(VariantImpl* into, const Cell& v);
  // The bits the result takes from a value of another kind than 0-3 (its
  // bits, flags cleared, and id): a text's; kNull where the general way on
  // cells copies it.
  u64 resultCopy(u64 x, uintptr_t id);
  // Whether a branch on the value goes to its first target.
  bool truth(const Cell& v) const {
    return kindOf(v.bits) == kText ? !textOf(v).isEmpty() : truthOf(v);
  }
  // The CALL step's callee through the call site, as the general way
  // finds it, its entry decoded; false for a callee the run does not
  // take, or when out of memory (refused then set).
  bool findCallee(Step* call, ScriptImpl* u, VariantImpl* function, bool* refused);
  // The operator layer's answer to a op b (with a reference), reading a
  // plain operand from a variant of the run's own; null where the
  // general way must run the instruction.
  ZytVariant* layerAnswer(u32 op, const Cell& a, const Cell& b, bool* refused);
  // Registers up to n read into cells.
  void coverRegisters(u32 n);
  // A slot's inline cell whose variant registers alone may share takes
  // the plain bits in place, as do the registers and the result holding
  // that variant; false, nothing written, when one of those shares it
  // with a slot too, or a slot may have been bound to a register sharing
  // another location's variant (which the slot's flags do not tell).
  bool writeShared(Cell* p, u64 bits);
  // A return into other code: its steps become the run's (false when out
  // of memory).
  bool returnTo(ScriptImpl* back);
  // A call the run makes: a frame of its own (false when out of memory).
  [[gnu::always_inline]] bool pushFrame(Step* call) {
    if (m_frameAt == m_frameEnd && !growFrames()) return false;
    *m_frameAt++ = CellSpace::Frame{call, m_unit, m_form};
    return true;
  }
  bool growFrames();
  // The step a return from a frame the run did not push goes on at, in
  // the execution's code and pc; null when out of memory.
  Step* stepAtPc() {
    const u32 pc = m_e->pc();
    return pc < m_unit->codeSize() && m_form->stepOf[pc] != kNoStep ? m_form->at(m_form->stepOf[pc])
                                                                       : stepAt(m_unit, m_form, pc);
  }
  // Writes the frames the run pushed into the execution, its code the
  // run's.
  void storeFrames();
  // Slots up to the index made as reading it makes them (new empty
  // variants), the cells moved where they must grow; EXIT_END when done.
  Exit extendTo(u64 index);
  // Room for cells up to the slot index, none made.
  Exit roomFor(u64 index);

  ExecutionImpl* m_e;
  CellSpace* m_space;
  StackImpl* m_stack;
  // Slots [0, m_top) are the stack's, m_base its frame base; slots from
  // m_low up changed since they were read.
  u32 m_base = 0, m_top = 0, m_low = 0;
  u32 m_registers = 0;  // registers read into cells
  uintptr_t m_nextId = kFreshBase;
  // While the run goes: the lowest slot changed, the tests' budget, the
  // code and its steps, how it left.
  Cell* m_lowCell = nullptr;
  // The highest base a frame may have with its slack of cells.
  Cell* m_roof = nullptr;
  u64 m_budget = 0;
  u64 m_spentFrom = 0;
  u32 m_slotsRead = 0;
  ScriptImpl* m_unit = nullptr;
  CellSteps* m_form = nullptr;
  Exit m_exit = EXIT_GENERAL;
  // The frames this run pushed, on the space's frames: the next one's
  // place and the end of their room.
  CellSpace::Frame* m_frameAt;
  CellSpace::Frame* m_frameEnd;
  u32 frameCount() const { return (u32)(m_frameAt - m_space->frames); }
  bool m_boundShared = false;
  bool m_lineSet = false;
  s32 m_line = 0;
};

// The cell of a location holding the variant: inline when the location
// alone holds a plain variant, else a reference to it.
[[gnu::always_inline]] inline Cell cellOf(ZytVariant* variant) {
  if (!variant) return Cell{kNull, 0};
  auto* x = static_cast<VariantImpl*>(variant);
  const uintptr_t id = reinterpret_cast<uintptr_t>(x);
  if (x->refCount() == 1) {
    const s32 kind = x->kind();
    // A boolean's word may hold any nonzero number; only 0 and 1 go inline.
    if (kind == VARIANT_INTEGER || kind == VARIANT_FLOAT || kind == VARIANT_NONE ||
        (kind == VARIANT_BOOLEAN && (u32)x->integerValue() <= 1))
      return Cell{plainBits(x), id | kOwnBit};
    return Cell{kRef, id};
  }
  return Cell{kRef | kShared, id};
}

bool CellRun::load() {
  m_base = m_stack->base();
  m_top = m_stack->size();
  const u64 reach = (u64)(m_top > m_base ? m_top : m_base) + kSlack;
  if ((u64)kFirstSlot + reach > 0x40000000ull || !m_space->reserve(kFirstSlot + (u32)reach)) return false;
  Cell* c = cells();
  c[kResultCell] = cellOf(m_e->resultObject() ? m_e->resultObject()->value() : nullptr);
  Cell* slots = c + kFirstSlot;
  for (u32 i = 0; i < m_top; ++i) slots[i] = cellOf(m_stack->slotIfThere(i));
  m_slotsRead = m_top;
  for (u32 i = m_top; i < m_space->top; ++i) slots[i] = Cell{kGap, 0};
  m_space->top = m_top;
  m_registers = 0;
  // Slots from the lowest base on may change (and outer slots written).
  m_low = m_base < m_top ? m_base : m_top;
  return true;
}

Exit CellRun::roomFor(u64 index) {
  if (index >= 0xFFFFFFFFull - kFirstSlot) return EXIT_GENERAL;
  const u64 low = (u64)(m_lowCell - cells());
  if (!m_space->reserve(kFirstSlot + (u32)index + 1)) return EXIT_REFUSED;
  m_lowCell = cells() + low;
  return EXIT_END;
}

Exit CellRun::extendTo(u64 index) {
  const Exit room = roomFor(index);
  if (room != EXIT_END) return room;
  Cell* slots = cells() + kFirstSlot;
  for (; m_top <= index; ++m_top, m_nextId += 2) slots[m_top] = Cell{VARIANT_NONE, m_nextId};
  return EXIT_END;
}

bool CellRun::returnTo(ScriptImpl* back) {
  m_unit = back;
  m_form = stepsOf(back);
  if (!m_form) return false;
  if (m_form->registers > m_registers) coverRegisters(m_form->registers);
  return true;
}

bool CellRun::growFrames() {
  const u32 more = m_space->frameCapacity ? m_space->frameCapacity * 2 : 64;
  auto* grown = new (std::nothrow) CellSpace::Frame[more];
  if (!grown) return false;
  const u32 count = frameCount();
  if (m_space->frames) std::memcpy(grown, m_space->frames, sizeof(CellSpace::Frame) * m_space->frameCapacity);
  delete[] m_space->frames;
  m_space->frames = grown;
  m_space->frameCapacity = more;
  m_frameAt = grown + count;
  m_frameEnd = grown + more;
  return true;
}

void CellRun::storeFrames() {
  // Each frame goes back into its caller's code after the CALL.
  const u32 count = frameCount();
  for (u32 i = 0; i < count; ++i) {
    const CellSpace::Frame& f = m_space->frames[i];
    ScriptImpl* callee = i + 1 < count ? m_space->frames[i + 1].unit : m_unit;
    m_e->setPc(f.call->pc + 3);
    // Short of memory the frame is lost: the run ends there.
    if (callee == f.unit) {
      (void)m_e->enterSameCode(0);
    } else {
      callee->AddRef();
      ComRef<ZytScript> entered;
      entered.adopt(callee);
      (void)m_e->enterCode(entered, 0);
    }
  }
  m_frameAt = m_space->frames;
}


void CellRun::coverRegisters(u32 n) {
  Cell* c = cells();
  for (; m_registers < n; ++m_registers) c[m_registers] = cellOf(m_e->registerIfThere(m_registers));
}

bool CellRun::writeShared(Cell* p, u64 bits) {
  if (m_boundShared) return false;
  Cell* c = cells();
  const uintptr_t id = p->id;
  const auto holders = [&](auto visit) {
    for (u32 i = 0; i < m_registers; ++i)
      if (c[i].id == id && !visit(c[i])) return false;
    return c[kResultCell].id != id || visit(c[kResultCell]);
  };
  if (!holders([](const Cell& h) { return !(h.bits & kSharedSlot); })) return false;
  bool held = false;
  holders([&](Cell& h) {
    h.bits = bits | (h.bits & kFlagBits);
    held = true;
    return true;
  });
  // With no register holding the variant any more (each written over since
  // it took it), the slot is its only holder again.
  p->bits = bits | (p->bits & (held ? kFlagBits : kFlagBits & ~kSharedRegister));
  return true;
}

bool CellRun::keep(ZytVariant* v) {
  if (m_space->madeCount == m_space->madeCapacity) {
    const u32 more = m_space->madeCapacity ? m_space->madeCapacity * 2 : 64;
    auto* grown = new (std::nothrow) ZytVariant*[more];
    if (!grown) {
      v->Release();
      return false;
    }
    if (m_space->made) std::memcpy(grown, m_space->made, sizeof(ZytVariant*) * m_space->madeCount);
    delete[] m_space->made;
    m_space->made = grown;
    m_space->madeCapacity = more;
  }
  m_space->made[m_space->madeCount++] = v;
  return true;
}

bool CellRun::keepText(const Utils::String& text, u32* index) {
  if (m_space->textCount == m_space->textCapacity) {
    const u32 more = m_space->textCapacity ? m_space->textCapacity * 2 : 64;
    auto* grown = new (std::nothrow) Utils::String[more];
    if (!grown) return false;
    for (u32 i = 0; i < m_space->textCount; ++i) grown[i] = std::move(m_space->texts[i]);
    delete[] m_space->texts;
    m_space->texts = grown;
    m_space->textCapacity = more;
  }
  *index = m_space->textCount;
  m_space->texts[m_space->textCount++] = text;
  return true;
}

u64 CellRun::copyBits(const Cell& v) {
  if (kindOf(v.bits) == kText) return v.bits & ~kFlagBits;
  if (kindOf(v.bits) == kNull) return VARIANT_NONE;
  const u64 plain = valueBits(v);
  if (kindOf(plain) != kRef) return plain;
  const Utils::String* text = refOf(v)->heldString();
  if (!text) return kRef;
  u32 index = 0;
  return keepText(*text, &index) ? textBits(index) : (u64)kNull;
}

u64 CellRun::resultCopy(u64 x, uintptr_t id) {
  if (kindOf(x) == kNull) return VARIANT_NONE;
  if (kindOf(x) == kText) return x;
  if (kindOf(x) != kRef || m_space->madeCount + m_space->textCount >= kMadeLimit) return kNull;
  const u64 plain = plainBits(reinterpret_cast<VariantImpl*>(id));
  if (kindOf(plain) != kRef) return plain;
  const Utils::String* text = reinterpret_cast<VariantImpl*>(id)->heldString();
  u32 index = 0;
  return text && keepText(*text, &index) ? textBits(index) : (u64)kNull;
}

bool CellRun::putValue(VariantImpl* into, const Cell& v) {
  switch (kindOf(v.bits)) {
    case kRef: return into == refOf(v) || into->assign(refOf(v)) >= 0;
    case kText: {
      into->putString(textOf(v));
      const Utils::String* held = into->heldString();
      return held && held->rep() == textOf(v).rep();
    }
    case kNull: return into->assign(nullptr) >= 0;
    default: putPlain(into, v.bits & ~kFlagBits); return true;
  }
}

VariantImpl* CellRun::keptCopy(VariantImpl* value) {
  auto* copy = static_cast<VariantImpl*>(m_stack->freshVariant());
  if (!copy) return nullptr;
  if (copy->assign(value) < 0) {
    copy->Release();
    return nullptr;
  }
  return keep(copy) ? copy : nullptr;
}

bool CellRun::findCallee(Step* call, ScriptImpl* u, VariantImpl* function, bool* refused) {
  FoundBranch found = findCallBranch(function, (u32)call->delta, call->pc + 1, u);
  const ZytFunctionBranch* b = found.impl;
  if (!b || b == pauseBranch() || b == cloneBranch()) return false;
  auto* target = static_cast<ScriptImpl*>(found.impl->heldCode());
  if (!target || (!found.impl->closureStack() && found.impl->heldClosure())) return false;
  CellSteps* form = stepsOf(target);
  Step* entry = form ? stepAt(target, form, found.impl->entry()) : nullptr;
  if (!entry) {
    *refused = true;
    return false;
  }
  call->callee = function->heldScript();
  call->epoch = functionEpoch();
  call->stepsEpoch = s_stepsEpoch;
  call->branch = found.impl;
  call->target = target;
  call->entry = entry;
  call->entryHandler = entry->handler;
  return true;
}

ZytVariant* CellRun::layerAnswer(u32 op, const Cell& a, const Cell& b, bool* refused) {
  const u32 ka = kindOf(valueBits(a)), kb = kindOf(valueBits(b));
  const bool ta = ka == kText || (ka == kRef && refOf(a)->kind() == VARIANT_STRING);
  const bool tb = kb == kText || (kb == kRef && refOf(b)->kind() == VARIANT_STRING);
  // Only a text meets the layer here (texts hold no operand); anything
  // else the general way runs.
  if (ka == kNull || kb == kNull || (ka == kRef && !ta) || (kb == kRef && !tb) || (!ta && !tb) ||
      isComparison(op) || op == OP_AND || op == OP_OR || op == OP_INDEX)
    return nullptr;
  ZytVariant* operands[2] = {nullptr, nullptr};
  for (u32 k = 0; k < 2; ++k) {
    const Cell& x = k ? b : a;
    if (kindOf(x.bits) == kRef) {
      operands[k] = refOf(x);
      continue;
    }
    if (!m_space->scratch[k]) m_space->scratch[k] = m_stack->freshVariant();
    if (!m_space->scratch[k] || !putValue(static_cast<VariantImpl*>(m_space->scratch[k]), x)) {
      *refused = true;
      return nullptr;
    }
    operands[k] = m_space->scratch[k];
  }
  ZytVariant* answer = nullptr;
  s32 index = 0, count = 0;
  if (applyBinaryOperator(op, operands[0], operands[1], &index, &count, &answer) < 0 && answer) {
    answer->Release();
    answer = nullptr;
  }
  return answer;
}

VariantImpl* CellRun::box(uintptr_t id, u64 bits) {
  VariantImpl* y = nullptr;
  if (hasHome(id)) {
    y = homeOf(id);
  } else {
    y = static_cast<VariantImpl*>(m_stack->freshVariant());
    if (!y || !keep(y)) return nullptr;
  }
  if (!putValue(y, Cell{bits, id})) return nullptr;
  Cell* c = cells();
  const u32 end = kFirstSlot + m_top;
  for (u32 i = 0; i < end; ++i) {
    if (c[i].id != id || (i < kFirstSlot && i >= m_registers && i != kResultCell)) continue;
    c[i].bits = kRef | (c[i].bits & kFlagBits);
    c[i].id = reinterpret_cast<uintptr_t>(y);
  }
  return y;
}

// The variant a fresh id's cells take: made once per id (its value the
// cell's), found again for the others. Null when out of memory.
ZytVariant* CellRun::variantFor(const Cell& c, u32 count) {
  const u32 mask = m_space->mapCapacity - 1;
  u32 h = (u32)((c.id >> 1) * 0x9E3779B1u) & mask;
  (void)count;
  for (;; h = (h + 1) & mask) {
    if (m_space->madeIds[h] == c.id) return m_space->madeFor[h];
    if (!m_space->madeIds[h]) break;
  }
  auto* v = static_cast<VariantImpl*>(m_stack->freshVariant());
  if (!v) return nullptr;
  if (!putValue(v, c)) {
    v->Release();
    return nullptr;
  }
  m_space->madeIds[h] = c.id;
  m_space->madeFor[h] = v;
  return v;
}

void CellRun::store() {
  // The frames the run pushed, then its pc in its code.
  const u32 pc = m_e->pc();
  storeFrames();
  m_e->setPc(pc);
  Cell* c = cells();
  const u32 slotsFrom = m_low < m_top ? m_low : m_top;
  const u32 slotCount = m_top - slotsFrom;
  const u32 count = m_registers + 1 + slotCount;
  // The room: a target per location, a map twice as large.
  bool room = true;
  if (m_space->targetCapacity < count) {
    delete[] m_space->targets;
    m_space->targets = new (std::nothrow) ZytVariant*[count];
    m_space->targetCapacity = m_space->targets ? count : 0;
    room = m_space->targets != nullptr;
  }
  u32 map = 16;
  while (map < 2 * count) map *= 2;
  if (room && m_space->mapCapacity < map) {
    delete[] m_space->madeIds;
    delete[] m_space->madeFor;
    m_space->madeIds = new (std::nothrow) uintptr_t[map];
    m_space->madeFor = new (std::nothrow) ZytVariant*[map];
    room = m_space->madeIds && m_space->madeFor;
    m_space->mapCapacity = room ? map : 0;
  }
  if (room) std::memset(m_space->madeIds, 0, sizeof(uintptr_t) * m_space->mapCapacity);
  MessageResultImpl* result = m_e->resultObject();
  // Each location's variant, with a reference held until every location
  // took its own: a variant one lets go of may be another's.
  auto targetOf = [&](const Cell& cell, ZytVariant* current) -> ZytVariant* {
    ZytVariant* t = current;
    if (kindOf(cell.bits) == kNull) {
      t = nullptr;
    } else if (kindOf(cell.bits) == kRef) {
      t = refOf(cell);
    } else if (hasHome(cell.id)) {
      // The variant the cell was read from, which nothing else holds,
      // takes the value (short of memory it keeps what it had).
      t = homeOf(cell.id);
      (void)putValue(homeOf(cell.id), cell);
    } else if (room) {
      ZytVariant* made = variantFor(cell, count);
      if (made) {
        // The map holds the made variant's one reference; each location
        // takes its own below.
        t = made;
      }
    }
    return t;
  };
  ZytVariant** targets = m_space->targets;
  u32 n = 0;
  if (room) {
    for (u32 r = 0; r < m_registers; ++r) targets[n++] = targetOf(c[r], m_e->registerIfThere(r));
    targets[n++] = targetOf(c[kResultCell], result ? result->value() : nullptr);
    for (u32 i = 0; i < slotCount; ++i)
      targets[n++] = targetOf(c[kFirstSlot + slotsFrom + i], m_stack->slotIfThere(slotsFrom + i));
    for (u32 k = 0; k < n; ++k)
      if (targets[k]) targets[k]->AddRef();
    n = 0;
    for (u32 r = 0; r < m_registers; ++r, ++n) {
      if (targets[n] == m_e->registerIfThere(r)) continue;
      if (VariantRef* location = m_e->registerAt(r)) {
        VariantRef old = std::move(*location);
        location->set(targets[n]);
        m_stack->retire(old);
      }
    }
    if (result && targets[n] != result->value()) {
      VariantRef value(targets[n]), old;
      result->exchangeValue(value, old);
      m_stack->retire(old);
    }
    ++n;
    m_stack->assignSlots(slotsFrom, m_top, targets + n);
    // The references held above, and the made variants' own.
    for (u32 k = 0; k < count; ++k)
      if (targets[k]) targets[k]->Release();
    for (u32 h = 0; h < m_space->mapCapacity; ++h)
      if (m_space->madeIds[h]) m_space->madeFor[h]->Release();
  }
  m_stack->setBaseOnly(m_base);
  if (m_lineSet) m_e->setLine(m_line);
  m_lineSet = false;
  m_space->releaseMade();
  m_space->top = m_top;
}

// -------------------------------------------------------------- the run

// Each step's code stays its own: merged tails would put jumps back on
// every step's way.
#if defined(__GNUC__) && !defined(__clang__)
#define ZY_CELLS_THREADED __attribute__((optimize("no-crossjumping", "no-gcse")))
#else
#define ZY_CELLS_THREADED
#endif

Step* CellRun::slowStep(Step* step) {
  static const void* const kHandlers[S_BINARY + 1] = {
      &&general, &&exitStep, &&move,     &&bind,   &&detach, &&frame,  &&call,
      &&ret,     &&jump,     &&branch,   &&lineStep, &&assign, &&unary, &&binary,
  };
  ScriptImpl* u = m_unit;
  CellSteps* form = m_form;
  Cell* c = cells();
  Cell* base = c + kFirstSlot + m_base;
  Cell* top = c + kFirstSlot + m_top;
#define slots (c + kFirstSlot)
  // The variants the run holds are written back before it makes more.
  if (m_space->madeCount + m_space->textCount >= kMadeLimit) {
    m_exit = EXIT_SYNC;
    m_e->setPc(step->pc);
    return nullptr;
  }

// Leaves the run at the step, its instruction not run.
#define ZC_LEAVE(how)           \
  do {                          \
    m_exit = (how);             \
    m_e->setPc(step->pc);       \
    step = nullptr;             \
    goto leave;                 \
  } while (0)
#define ZC_GENERAL() ZC_LEAVE(EXIT_GENERAL)
#define ZC_GO(to) \
  do {            \
    step = (to);  \
    goto leave;   \
  } while (0)
#define ZC_NEXT() ZC_GO(step->go[0])
#define ZC_SPEND()                            \
  do {                                        \
    if (__builtin_expect(__builtin_sub_overflow(m_budget, 1, &m_budget), 0)) { \
      s_budgetRanOut = true;                  \
      m_budget = 0;                           \
      ZC_LEAVE(EXIT_END);                     \
    }                                         \
  } while (0)
// Makes slots up to p as reading it makes them (new empty variants), the
// cells moved where they must grow; then runs the step s again from its
// start (a step reads before it writes).
#define ZC_EXTEND(p, s)                                          \
  do {                                                           \
    m_base = (u32)(base - slots);                                \
    m_top = (u32)(top - slots);                                  \
    const Exit grown_ = extendTo((u64)((p) - slots));            \
    if (grown_ != EXIT_END) ZC_LEAVE(grown_);                    \
    c = cells();                                                 \
    base = slots + m_base;                                       \
    top = slots + m_top;                                         \
    step = (s);                                                  \
    goto* kHandlers[step->plainKind];                            \
  } while (0)
// Room for cells up to the slot p, then the step again.
#define ZC_ROOM(p)                                               \
  do {                                                           \
    m_base = (u32)(base - slots);                                \
    m_top = (u32)(top - slots);                                  \
    const Exit room_ = roomFor((u64)((p) - slots));              \
    if (room_ != EXIT_END) ZC_LEAVE(room_);                      \
    c = cells();                                                 \
    base = slots + m_base;                                       \
    top = slots + m_top;                                         \
    goto* kHandlers[step->plainKind];                            \
  } while (0)
// p = the cell of a location operand (o): a register, the result or a slot
// (made when past the top; an outer one below the stack's bottom is the
// general way's to report).
#define ZC_PLACE(o, p, s)                                                        \
  do {                                                                           \
    if ((o).where <= W_OUTER) {                                                  \
      p = base + (o).offset;                                                     \
      if (__builtin_expect((uintptr_t)(p - slots) >= (uintptr_t)(top - slots), 0)) { \
        if (p < slots) ZC_GENERAL();                                             \
        ZC_EXTEND(p, s);                                                         \
      }                                                                          \
    } else if ((o).where <= W_RESULT) {                                          \
      p = c + (o).offset;                                                        \
    } else {                                                                     \
      p = nullptr;                                                               \
    }                                                                            \
  } while (0)
// v = the operand's value as a cell, p its location (null for a constant
// or nothing).
#define ZC_READ(o, v, p, s)                                       \
  do {                                                            \
    if ((o).where == W_CONSTANT) {                                \
      p = nullptr;                                                \
      v = Cell{kRef, reinterpret_cast<uintptr_t>((o).constant)}; \
    } else {                                                      \
      ZC_PLACE(o, p, s);                                          \
      v = p ? *p : Cell{kNull, 0};                                \
    }                                                             \
  } while (0)
// v = the operand's value for an operator: as ZC_READ, but a plain
// constant's value inline.
#define ZC_VALUE(o, v, s)                                                              \
  do {                                                                                 \
    if (__builtin_expect((o).where <= W_RESULT, 1)) {                                  \
      Cell* p_ = ((o).where <= W_OUTER ? base : c) + (o).offset;                       \
      if ((o).where <= W_OUTER &&                                                      \
          __builtin_expect((uintptr_t)(p_ - slots) >= (uintptr_t)(top - slots), 0)) { \
        if (p_ < slots) ZC_GENERAL();                                                  \
        ZC_EXTEND(p_, s);                                                              \
      }                                                                                \
      v = *p_;                                                                         \
    } else if ((o).where == W_CONSTANT) {                                              \
      v = Cell{constantBits((o).constant), reinterpret_cast<uintptr_t>((o).constant)}; \
    } else {                                                                           \
      v = Cell{kNull, 0};                                                              \
    }                                                                                  \
  } while (0)
// The slot p changed.
#define ZC_TOUCH(p)                                     \
  do {                                                  \
    if ((p) >= slots && (p) < m_lowCell) m_lowCell = (p); \
  } while (0)
// A fresh id.
#define ZC_FRESH() ((m_nextId += 2) - 2)
// The location p (null: nothing) takes a new plain value as the general
// way stores one: a register or the result a variant of its own, a slot
// in place; a constant pooled variant (k) in place.
#define ZC_PUT(d, p, k, putBits)                                            \
  do {                                                                   \
    const u64 b_ = (putBits);                                            \
    if ((d).where == W_REGISTER || (d).where == W_RESULT) {              \
      overwrite(*p);                                                     \
      *p = Cell{b_, ZC_FRESH()};                                         \
    } else if ((d).where == W_CONSTANT) {                                \
      if (!quietTarget(k)) ZC_GENERAL();                                 \
      putPlain((k), b_);                                                 \
    } else if (p) {                                                      \
      ZC_WRITE(p, b_);                                                   \
    }                                                                    \
  } while (0)
// The slot or register p's variant takes the plain value in place: others
// holding it see the change.
#define ZC_WRITE(p, writeBits)                                                    \
  do {                                                                         \
    const u64 w_ = (writeBits);                                                \
    ZC_TOUCH(p);                                                               \
    const u64 old_ = (p)->bits;                                                \
    if (kindOf(old_) == kRef) {                                                \
      if (!quietTarget(refOf(*(p)))) ZC_GENERAL();                             \
      putPlain(refOf(*(p)), w_);                                               \
    } else if (kindOf(old_) == kNull) {                                        \
      *(p) = Cell{w_, ZC_FRESH()};                                             \
    } else if (old_ & kShared) {                                               \
      m_top = (u32)(top - slots);                                              \
      VariantImpl* y_ = box((p)->id, old_ & ~kFlagBits);                       \
      if (!y_) ZC_LEAVE(EXIT_REFUSED);                                         \
      putPlain(y_, w_);                                                        \
    } else {                                                                   \
      (p)->bits = w_;                                                          \
    }                                                                          \
  } while (0)

  goto* kHandlers[step->plainKind];

general:
  ZC_GENERAL();

exitStep:
  ZC_LEAVE(EXIT_END);

move: {
  Cell v;
  Cell* from;
  ZC_READ(step->x[1], v, from, step);
  const Operand& d = step->x[0];
  Cell* to;
  ZC_PLACE(d, to, step);
  if (d.where == W_REGISTER) {
    // The register shares the source's variant.
    if (to != from) overwrite(*to);
    if (kindOf(v.bits) != kNull) {
      v.bits |= kSharedRegister;
      if (from) from->bits |= kSharedRegister;
    }
    *to = v;
    ZC_NEXT();
  }
  const u64 value = valueBits(v);
  if (kindOf(value) == kRef || kindOf(value) == kText) goto moveVariant;
  if (d.where == W_RESULT) {
    *to = Cell{kindOf(value) == kNull ? (u64)VARIANT_NONE : value, ZC_FRESH()};
  } else if (d.where == W_CONSTANT) {
    if (!quietTarget(d.constant)) ZC_GENERAL();
    putPlain(d.constant, kindOf(value) == kNull ? (u64)VARIANT_NONE : value);
  } else if (to) {
    ZC_WRITE(to, kindOf(value) == kNull ? (u64)VARIANT_NONE : value);
  }
  ZC_NEXT();
moveVariant:
  // A value of another kind: the result takes a copy of its own, a slot
  // or a constant the value in place.
  if (d.where == W_RESULT) {
    // A text goes as one, anything else in a variant of its own.
    u64 copied = copyBits(v);
    if (kindOf(copied) == kNull) ZC_LEAVE(EXIT_REFUSED);
    uintptr_t id = ZC_FRESH();
    if (kindOf(copied) == kRef) {
      VariantImpl* copy = keptCopy(refOf(v));
      if (!copy) ZC_LEAVE(EXIT_REFUSED);
      id = reinterpret_cast<uintptr_t>(copy);
    }
    if (to != from) overwrite(*to);
    *to = Cell{copied, id};
  } else if (d.where == W_CONSTANT) {
    if (!quietTarget(d.constant)) ZC_GENERAL();
    if (!putValue(d.constant, v)) ZC_LEAVE(EXIT_REFUSED);
  } else if (to) {
    VariantImpl* into = nullptr;
    ZC_TOUCH(to);
    if (kindOf(to->bits) == kRef) {
      into = refOf(*to);
    } else if (kindOf(to->bits) == kNull) {
      ZC_GENERAL();
    } else {
        m_top = (u32)(top - slots);
      into = box(to->id, to->bits & ~kFlagBits);
      if (!into) ZC_LEAVE(EXIT_REFUSED);
    }
    if (!quietTarget(into)) ZC_GENERAL();
    if (!putValue(into, v)) ZC_LEAVE(EXIT_REFUSED);
  }
  ZC_NEXT();
}

bind: {
  Cell v;
  Cell* from;
  ZC_READ(step->x[1], v, from, step);
  const Operand& d = step->x[0];
  if (d.where != W_LOCAL && d.where != W_OUTER) ZC_NEXT();
  Cell* to;
  if (d.where == W_LOCAL) {
    to = base + d.index;
  } else {
    if (d.index > (u32)(base - slots)) ZC_GENERAL();
    to = base - d.index;
  }
  // Binding past the top makes the slots below it first.
  if (to > top) ZC_EXTEND(to - 1, step);
  if (to == top) {
    if (to - c >= (s64)m_space->capacity) ZC_ROOM(to);
    ++top;
  }
  ZC_TOUCH(to);
  if (v.bits & kSharedRegister) m_boundShared = true;
  if (kindOf(v.bits) != kNull) {
    v.bits |= kSharedSlot;
    if (from) from->bits |= kSharedSlot;
  }
  *to = v;
  ZC_NEXT();
}

detach: {
  Cell* p;
  ZC_PLACE(step->x[0], p, step);
  const Cell v = *p;
  if (kindOf(v.bits) == kNull) {
    ZC_TOUCH(p);
    *p = Cell{VARIANT_NONE, ZC_FRESH()};
  } else if (v.bits & kShared) {
    // Others may hold the slot's variant: it takes a copy of its own.
    ZC_TOUCH(p);
    const u64 copied = copyBits(v);
    if (kindOf(copied) == kNull) ZC_LEAVE(EXIT_REFUSED);
    if (kindOf(copied) != kRef) {
      *p = Cell{copied, ZC_FRESH()};
    } else {
      VariantImpl* copy = keptCopy(refOf(v));
      if (!copy) ZC_LEAVE(EXIT_REFUSED);
      *p = Cell{kRef, reinterpret_cast<uintptr_t>(copy)};
    }
  }
  ZC_NEXT();
}

frame: {
  const s64 at = (s64)(base - slots) + step->delta;
  if (at < 0 || at > 0xFFFFFFFFll) ZC_GENERAL();
  // The cells reach past the new base.
  if (step->delta > 0 && kFirstSlot + (u64)at + kSlack > m_space->capacity) {
    if ((u64)at + kSlack > 0x40000000ull) ZC_GENERAL();
    ZC_ROOM(slots + at + kSlack - 1);
  }
  // Lowering the base (or keeping it) lets go of the slots above it.
  if (step->delta <= 0 && top > base) {
    for (Cell* p = base; p < top; ++p) *p = Cell{kGap, 0};
    top = base;
    if (top < m_lowCell) m_lowCell = top;
  }
  base = slots + at;
  ZC_NEXT();
}

call: {
  ZC_SPEND();
  Cell f;
  Cell* where;
  ZC_READ(step->x[1], f, where, step);
  (void)where;
  if (kindOf(f.bits) != kRef || refOf(f)->kind() != VARIANT_FUNCTION) ZC_GENERAL();
  const u32 n = (u32)step->delta;
  VariantImpl* function = refOf(f);
  if (step->callee != function->heldScript() || step->epoch != functionEpoch() || step->stepsEpoch != s_stepsEpoch ||
      !step->callee || step->target->cellSteps() == nullptr) {
    // Through the call site, as the general way finds it.
    bool refused = false;
    if (!findCallee(step, u, function, &refused)) ZC_LEAVE(refused ? EXIT_REFUSED : EXIT_GENERAL);
  }
  StackImpl* closure = step->branch->closureStack();
  const u32 captured = closure ? closure->size() : 0;
  const u64 first = (u64)(base - slots) + n;
  if (first + captured > 0xFFFFFFFFull - kFirstSlot) ZC_GENERAL();
  if (captured && kFirstSlot + first + captured > m_space->capacity) ZC_ROOM(slots + first + captured - 1);
  {
  ScriptImpl* target = step->target;
  m_unit = u;
  m_form = form;
  if (!pushFrame(step)) ZC_LEAVE(EXIT_REFUSED);
  // The captured values, bound after the arguments. Their closure holds
  // them: nothing the run does lets go of a variant before it writes its
  // cells back.
  for (u32 k = 0; k < captured; ++k) {
    Cell* to = slots + first + k;
    while (top < to) *top++ = Cell{VARIANT_NONE, ZC_FRESH()};
    if (to == top) ++top;
    ZC_TOUCH(to);
    ZytVariant* value = closure->at(k).get();
    *to = value ? Cell{kRef | kShared, reinterpret_cast<uintptr_t>(value)} : Cell{kNull, 0};
  }
  ++s_callsRun;
  Step* entry = step->entry;
  u = target;
  form = target->cellSteps();
  if (form->registers > m_registers) coverRegisters(form->registers);
  ZC_GO(entry);
}
}

ret: {
  if (m_frameAt != m_space->frames) {
    const CellSpace::Frame& f = *--m_frameAt;
    u = f.unit;
    form = f.form;
    ZC_GO(f.call->go[0]);
  }
  if (!m_e->frameCount()) {
    m_e->setPc(u->codeSize() + 1);
    m_exit = EXIT_END;
    step = nullptr;
    goto leave;
  }
  m_e->popFrame();
  u = m_e->codeImpl();
  form = stepsOf(u);
  m_unit = u;
  m_form = form;
  Step* back = form ? stepAtPc() : nullptr;
  if (!back) {
    m_exit = EXIT_REFUSED;
    step = nullptr;
    goto leave;
  }
  if (form->registers > m_registers) coverRegisters(form->registers);
  ZC_GO(back);
}

jump:
  ZC_SPEND();
  ZC_NEXT();

branch: {
  ZC_SPEND();
  Cell v;
  Cell* p;
  ZC_READ(step->x[0], v, p, step);
  (void)p;
  ZC_GO(truth(v) ? step->go[1] : step->go[2]);
}

lineStep:
  // Listeners hear of lines as they run.
  if (m_e->hasListener()) ZC_GENERAL();
  m_line = step->delta;
  m_lineSet = true;
  ZC_NEXT();

assign: {
  // The target is found before the value is read, as the general way
  // finds them.
  const Operand& t = step->x[0];
  Cell* tp;
  Cell target;
  ZC_READ(t, target, tp, step);
  Cell v;
  Cell* vp;
  ZC_READ(step->x[1], v, vp, step);
  (void)vp;
  if (kindOf(target.bits) == kNull) ZC_NEXT();
  const u64 value = valueBits(v);
  u64 into = 0;
  if (step->op == OP_ASSIGN) {
    if (kindOf(value) == kNull) ZC_GENERAL();
    if (kindOf(value) == kRef || kindOf(value) == kText) goto assignVariant;
    into = value;
  } else {
    // "x op= y" of two integers or two floats.
    if (step->op < OP_ADD_ASSIGN || step->op > OP_MODULO_ASSIGN || step->op == OP_POWER + 6 ||
        !computeBinary(step->op - 6, target, v, &into))
      ZC_GENERAL();
  }
  if (kindOf(target.bits) == kRef) {
    // A function takes another's branches, not its value.
    if (refOf(target)->kind() == VARIANT_FUNCTION) ZC_GENERAL();
    if (!quietTarget(refOf(target))) ZC_GENERAL();
    putPlain(refOf(target), into);
  } else if (t.where == W_CONSTANT) {
    if (!quietTarget(t.constant)) ZC_GENERAL();
    putPlain(t.constant, into);
  } else {
    ZC_WRITE(tp, into);
  }
  ZC_NEXT();
assignVariant:
  // ":=" of another kind of value: the target's variant takes it in place.
  {
    VariantImpl* to = nullptr;
    if (t.where == W_CONSTANT) {
      to = t.constant;
    } else if (kindOf(target.bits) == kRef) {
      to = refOf(target);
    } else {
      ZC_TOUCH(tp);
        m_top = (u32)(top - slots);
      to = box(tp->id, tp->bits & ~kFlagBits);
      if (!to) ZC_LEAVE(EXIT_REFUSED);
    }
    if (!quietTarget(to)) ZC_GENERAL();
    if (!putValue(to, v)) ZC_LEAVE(EXIT_REFUSED);
  }
  ZC_NEXT();
}

unary: {
  Cell a;
  Cell* from;
  ZC_READ(step->x[1], a, from, step);
  const Operand& d = step->x[0];
  Cell* to;
  ZC_PLACE(d, to, step);
  if (step->op == OP_PLUS) {
    // The operand itself is the answer: stored as a MOVE stores it.
    if (kindOf(valueBits(a)) == kRef || kindOf(a.bits) == kNull) ZC_GENERAL();
    if (d.where == W_REGISTER) {
      if (to != from) overwrite(*to);
      a.bits |= kSharedRegister;
      if (from) from->bits |= kSharedRegister;
      *to = a;
      ZC_NEXT();
    }
    ZC_PUT(d, to, d.constant, valueBits(a));
    ZC_NEXT();
  }
  u64 bits = 0;
  if (!computeUnary(step->op, valueBits(a), &bits)) ZC_GENERAL();
  ZC_PUT(d, to, d.constant, bits);
  ZC_NEXT();
}

binary: {
  Cell a, b;
  Cell* p;
  ZC_READ(step->x[1], a, p, step);
  ZC_READ(step->x[2], b, p, step);
  u64 bits = 0;
  if (!computeBinary(step->op, a, b, &bits)) goto binaryLayer;
  const Operand& d = step->x[0];
  ZC_PLACE(d, p, step);
  ZC_PUT(d, p, d.constant, bits);
  ZC_NEXT();
}
binaryLayer: {
  // Texts and every other pair: the operator layer, on the operands'
  // variants. A failure runs the instruction again the general way, which
  // reports it.
  Cell a, b;
  Cell *pa, *pb;
  ZC_READ(step->x[1], a, pa, step);
  ZC_READ(step->x[2], b, pb, step);
  bool refused = false;
  ZytVariant* answer = layerAnswer(step->op, a, b, &refused);
  if (!answer) ZC_LEAVE(refused ? EXIT_REFUSED : EXIT_GENERAL);
  // Kept at once: every way on lets it go with the run's others.
  if (!keep(answer)) ZC_LEAVE(EXIT_REFUSED);
  const Operand& d = step->x[0];
  Cell* to;
  ZC_PLACE(d, to, step);
  const u64 plain = plainBits(static_cast<VariantImpl*>(answer));
  if (kindOf(plain) != kRef) {
    ZC_PUT(d, to, d.constant, plain);
    ZC_NEXT();
  }
  if (d.where == W_REGISTER || d.where == W_RESULT) {
    // A new text nothing else holds: the register or the result has it.
    if (!(pa == to || pb == to)) overwrite(*to);
    *to = Cell{kRef, reinterpret_cast<uintptr_t>(answer)};
    ZC_NEXT();
  }
  if (d.where == W_CONSTANT) {
    if (!quietTarget(d.constant)) ZC_GENERAL();
    if (d.constant->assign(answer) < 0) ZC_LEAVE(EXIT_REFUSED);
    ZC_NEXT();
  }
  if (!to) ZC_NEXT();
  ZC_TOUCH(to);
  VariantImpl* into = nullptr;
  if (kindOf(to->bits) == kRef) {
    into = refOf(*to);
  } else if (kindOf(to->bits) == kNull) {
    ZC_GENERAL();
  } else {
    m_top = (u32)(top - slots);
    into = box(to->id, to->bits & ~kFlagBits);
    if (!into) ZC_LEAVE(EXIT_REFUSED);
  }
  if (!quietTarget(into)) ZC_GENERAL();
  if (into->assign(answer) < 0) ZC_LEAVE(EXIT_REFUSED);
  ZC_NEXT();
}


leave:
  m_unit = u;
  m_form = form;
  m_base = (u32)(base - slots);
  m_top = (u32)(top - slots);
  return step;
#undef slots

#undef ZC_WRITE
#undef ZC_PUT
#undef ZC_FRESH
#undef ZC_TOUCH
#undef ZC_READ
#undef ZC_VALUE
#undef ZC_PLACE
#undef ZC_EXTEND
#undef ZC_ROOM
#undef ZC_SPEND
#undef ZC_NEXT
#undef ZC_GO
#undef ZC_GENERAL
#undef ZC_LEAVE
}


// ------------------------------------------------------------ quick steps

// Each step's code stays its own: merged tails would put jumps back on
// every step's way.
ZY_CELLS_THREADED Exit CellRun::go() {
#define ZC_NINE(F, E) &&F##00##E, &&F##01##E, &&F##02##E, &&F##10##E, &&F##11##E, &&F##12##E, &&F##20##E, &&F##21##E, &&F##22##E
#define ZC_ELEVEN(F, E)                                                                                         \
  &&F##0##E, &&F##1##E, &&F##2##E, &&F##3##E, &&F##4##E, &&F##5##E, &&F##6##E, &&F##7##E, &&F##8##E, &&F##9##E, \
      &&F##10##E
// Each kind's code; then the same after a FRAME's change (the cold kinds
// run the FRAME alone first).
#define ZC_HANDLERS(E, COLD)                                                                                       \
  COLD, COLD, COLD, COLD, &&detach##E, &&frame##E, &&call##E, &&ret##E, &&jump##E, &&branch##E, &&lineStep##E,    \
      &&assign##E, &&unary##E, COLD, &&loopTurn##E, ZC_NINE(move, E), &&bind0##E, &&bind1##E, &&bind2##E,         \
      ZC_ELEVEN(operator_, E), ZC_ELEVEN(operatorAssign_, E), ZC_ELEVEN(operatorBranch_, E)
  static const void* const kHandlers[S_KINDS] = {ZC_HANDLERS(, &&cold)};
  static const void* const kFramedHandlers[S_KINDS] = {ZC_HANDLERS(Framed, &&frame)};
#undef ZC_HANDLERS
#undef ZC_NINE
#undef ZC_ELEVEN
  s_handlers = kHandlers;
  s_framedHandlers = kFramedHandlers;
  m_unit = m_e->codeImpl();
  if (!m_unit || m_e->pc() >= m_unit->codeSize()) return EXIT_END;
  m_form = stepsOf(m_unit);
  Step* step = m_form ? stepAt(m_unit, m_form, m_e->pc()) : nullptr;
  if (!step) return EXIT_REFUSED;
  if (m_form->registers > m_registers) coverRegisters(m_form->registers);
  m_budget = m_spentFrom = s_budget;
  m_exit = EXIT_GENERAL;
  // The values every step uses stay here; the others in the run.
  Cell* c = cells();
  Cell* base = c + kFirstSlot + m_base;
  Cell* top = c + kFirstSlot + m_top;
  m_roof = c + m_space->capacity - kSlack;
  m_lowCell = c + kFirstSlot + m_low;
#define slots (c + kFirstSlot)
#define ZC_GO(to)           \
  do {                      \
    step = (to);            \
    goto* step->handler;    \
  } while (0)
// To go[1] when the condition holds, else go[2].
#define ZC_BRANCH(condition)                                     \
  do {                                                           \
    if (condition) {                                             \
      const void* const next_ = step->branchHandler[0];          \
      step = step->go[1];                                        \
      goto* next_;                                               \
    }                                                            \
    const void* const next_ = step->branchHandler[1];            \
    step = step->go[2];                                          \
    goto* next_;                                                 \
  } while (0)
#define ZC_NEXT()                              \
  do {                                         \
    const void* const next_ = step->nextHandler; \
    step = step->go[0];                        \
    goto* next_;                               \
  } while (0)
// On past a fused step's last instruction (head: the fused step).
#define ZC_AFTER(head)                              \
  do {                                              \
    const void* const next_ = (head)->afterHandler; \
    step = (head)->after;                           \
    goto* next_;                                    \
  } while (0)
// The step, from its start, the general way on cells.
#define ZC_COLD() goto cold
// A step that may go on for ever spends one of the budget's steps; the
// general way stops the run once none is left.
#if defined(__x86_64__)
#define ZC_SPEND() asm goto("subq $1, %0\n\tjb %l[spent]" : "+m"(m_budget) : : "cc" : spent)
#else
#define ZC_SPEND()                                         \
  do {                                                     \
    if (__builtin_expect(!m_budget--, 0)) goto spent;      \
  } while (0)
#endif
// The cell of an operand of class 0 (a slot: one not there is the general
// way's), 1 (a register or the result).
#define ZC_CELL0(o, p) p = cellAt(base, (o).bytes)
#define ZC_CELL1(o, p) p = cellAt(c, (o).bytes)
// x, id = an operand's value (flags cleared) and the id of its variant, by
// its class.
#define ZC_VALUE0(o, vBits, vId)   \
  do {                            \
    const Cell* q_;               \
    ZC_CELL0(o, q_);              \
    vBits = q_->bits & ~kFlagBits; \
    vId = q_->id;                 \
  } while (0)
#define ZC_VALUE1(o, vBits, vId)          \
  do {                                    \
    const Cell* q_ = cellAt(c, (o).bytes);      \
    vBits = q_->bits & ~kFlagBits;        \
    vId = q_->id;                         \
  } while (0)
#define ZC_VALUE2(o, vBits, vId)                       \
  do {                                                 \
    if (!(o).constant) __builtin_unreachable();        \
    vBits = constantBits((o).constant);                \
    vId = reinterpret_cast<uintptr_t>((o).constant);   \
  } while (0)
#define ZC_ANY_VALUE(o, vBits, vId)                                       \
  do {                                                                    \
    if (__builtin_expect((o).where != W_CONSTANT, 1)) {                   \
      const Cell* q_ = cellAt((o).where <= W_OUTER ? base : c, (o).bytes);    \
      vBits = q_->bits & ~kFlagBits;                                      \
      vId = q_->id;                                                       \
    } else {                                                              \
      ZC_VALUE2(o, vBits, vId);                                           \
    }                                                                     \
  } while (0)
#define ZC_FRESH() ((m_nextId += 2) - 2)
// A register or the result takes a new plain value: in its own variant
// when nothing else holds that (no holder can tell it from a new one).
#define ZC_REGISTER_WRITE(p, newBits)                                \
  do {                                                               \
    if (__builtin_expect(((p)->bits & (kShared | 0xFC)) != 0, 0)) {   \
      overwrite(*(p));                                               \
      *(p) = Cell{(newBits), ZC_FRESH()};                            \
    } else {                                                         \
      (p)->bits = (newBits);                                         \
    }                                                                \
  } while (0)
// The slot p, which others do not share and which holds a plain value,
// takes the plain value in place; else the general way.
#define ZC_WRITE(p, newBits)                                         \
  do {                                                               \
    if (__builtin_expect(((p)->bits & (kShared | 0xFC)) != 0, 0)) {  \
      if (isRef(*(p)) && refOf(*(p))->holdsNothing()) {              \
        /* The plain variant others hold too, in place. */           \
        putPlain(refOf(*(p)), (newBits));                            \
      } else if (kindOf((p)->bits) == kGap && (p) >= top) {          \
        /* Past the top: the slots up to it are made as reading it   \
           makes them (new empty variants), then it takes the value. */ \
        while (top < (p)) *top++ = Cell{VARIANT_NONE, ZC_FRESH()};   \
        *top++ = Cell{(newBits), ZC_FRESH()};                        \
      } else if (kindOf((p)->bits) > VARIANT_FLOAT ||                \
                 ((p)->bits & kSharedSlot) || !writeShared(p, (newBits))) { \
        ZC_COLD();                                                   \
      }                                                              \
    } else {                                                         \
      (p)->bits = (newBits);                                         \
    }                                                                \
  } while (0)
// The slot operand o's cell p changes: slots from the lowest base since
// the cells were read up are written back; an outer slot may lie below.
#define ZC_TOUCHED(o, p)                                                  \
  do {                                                                    \
    if ((o).where == W_OUTER && (p) < m_lowCell) m_lowCell = (p);         \
  } while (0)

// A FRAME (the step ps, made the current one).
#define ZC_FRAME_PART(ps)                                      \
  do {                                                         \
    step = (ps);                                               \
    Cell* const at_ = base + step->delta;                      \
    if (step->delta > 0) {                                     \
      if (at_ > m_roof) ZC_COLD();                             \
    } else {                                                   \
      if (at_ < slots) ZC_COLD();                              \
      /* Lowering the base (or keeping it) lets go of the      \
         slots above it. */                                    \
      while (top > base) *--top = Cell{kGap, 0};               \
      if (at_ < m_lowCell) m_lowCell = at_;                    \
    }                                                          \
    base = at_;                                                \
  } while (0)
// A step's code, entered from the start of the step, or from a FRAME
// step before it (which changes the frame first, then goes on as the
// step).
#define ZC_ENTRY(L)         \
  L##Framed:                \
  ZC_FRAME_PART(step);      \
  step = step->go[0];       \
  L

  goto* step->handler;

spent:
  m_budget = 0;
cold:
  m_base = (u32)(base - slots);
  m_top = (u32)(top - slots);
  step = slowStep(step);
  c = cells();
  base = slots + m_base;
  top = slots + m_top;
  m_roof = c + m_space->capacity - kSlack;
  if (!step) goto leave;
  goto* step->handler;

// A MOVE: a register shares the value's variant, the result takes a new
// variant holding it, a slot's variant takes it in place.
// The bodies by the destination's class D (0 a register, 1 the result,
// 2 a slot) and the source's S (classOf).
// The cell a MOVE or a BIND reads, of the source's class S (0 a slot, 1 a
// register or the result); a slot not there is the general way's.
#define ZC_SOURCE_CELL(S, v, from)               \
  do {                                           \
    if (S == 0)                                  \
      ZC_CELL0(step->x[1], from);                \
    else                                         \
      ZC_CELL1(step->x[1], from);                \
    v = *from;                                   \
    if (kindOf(v.bits) == kGap) ZC_COLD();       \
  } while (0)
#define ZC_MOVE_BODY0(S)                                                                    \
  do {                                                                                      \
    Cell v_;                                                                                \
    if (S == 2) {                                                                           \
      v_ = Cell{kRef | kSharedRegister, reinterpret_cast<uintptr_t>(step->x[1].constant)};  \
    } else {                                                                                \
      Cell* from_;                                                                          \
      ZC_SOURCE_CELL(S, v_, from_);                                                         \
      if (kindOf(v_.bits) != kNull) {                                                       \
        v_.bits |= kSharedRegister;                                                         \
        from_->bits = v_.bits;                                                              \
      }                                                                                     \
    }                                                                                       \
    Cell* to_ = cellAt(c, step->x[0].bytes);                                                      \
    if (to_->id != v_.id) overwrite(*to_);                                                  \
    *to_ = v_;                                                                              \
  } while (0)
#define ZC_SOURCE_VALUE(S, vBits, vId)      \
  do {                                      \
    if (S == 0)                             \
      ZC_VALUE0(step->x[1], vBits, vId);    \
    else if (S == 1)                        \
      ZC_VALUE1(step->x[1], vBits, vId);    \
    else                                    \
      ZC_VALUE2(step->x[1], vBits, vId);    \
  } while (0)
#define ZC_MOVE_BODY1(S)                      \
  do {                                        \
    u64 x_;                                   \
    uintptr_t i_;                             \
    ZC_SOURCE_VALUE(S, x_, i_);               \
    if (kindOf(x_) > VARIANT_FLOAT) {         \
      x_ = resultCopy(x_, i_);                \
      if (kindOf(x_) == kNull) ZC_COLD();     \
    }                                         \
    Cell* to_ = c + kResultCell;              \
    ZC_REGISTER_WRITE(to_, x_);               \
  } while (0)
#define ZC_MOVE_BODY2(S)                                                                    \
  do {                                                                                      \
    u64 x_;                                                                                 \
    uintptr_t i_;                                                                           \
    ZC_SOURCE_VALUE(S, x_, i_);                                                             \
    if (kindOf(x_) == kRef) x_ = plainBits(reinterpret_cast<VariantImpl*>(i_));             \
    if (kindOf(x_) == kNull) x_ = VARIANT_NONE;                                             \
    if (kindOf(x_) > VARIANT_FLOAT) ZC_COLD();                                              \
    Cell* to_;                                                                              \
    ZC_CELL0(step->x[0], to_);                                                              \
    ZC_WRITE(to_, x_);                                                                      \
    ZC_TOUCHED(step->x[0], to_);                                                            \
  } while (0)
#define ZC_MOVE(D, S)             \
  ZC_ENTRY(move##D##S) : {        \
    ZC_MOVE_BODY##D(S);           \
    ZC_NEXT();                    \
  }
  ZC_MOVE(0, 0)
  ZC_MOVE(0, 1)
  ZC_MOVE(0, 2)
  ZC_MOVE(1, 0)
  ZC_MOVE(1, 1)
  ZC_MOVE(1, 2)
  ZC_MOVE(2, 0)
  ZC_MOVE(2, 1)
  ZC_MOVE(2, 2)
#undef ZC_MOVE

// A BIND into a slot of the frame there or just above the top: it holds
// the value's variant.
#define ZC_BIND(S)                                                 \
  ZC_ENTRY(bind##S) : {                                                      \
    Cell v;                                                        \
    Cell* from = nullptr;                                          \
    if (S == 2) {                                                  \
      v = Cell{kRef, reinterpret_cast<uintptr_t>(step->x[1].constant)}; \
    } else {                                                       \
      ZC_SOURCE_CELL(S, v, from);                                  \
      if (v.bits & kSharedRegister) m_boundShared = true;          \
    }                                                              \
    Cell* to = cellAt(base, step->x[0].bytes);                     \
    if (to == top)                                                 \
      ++top;                                                       \
    else if (to > top)                                             \
      ZC_COLD();                                                   \
    if (kindOf(v.bits) != kNull) {                                 \
      v.bits |= kSharedSlot;                                       \
      if (from) from->bits |= kSharedSlot;                         \
    }                                                              \
    *to = v;                                                       \
    ZC_NEXT();                                                     \
  }
  ZC_BIND(0)
  ZC_BIND(1)
  ZC_BIND(2)
#undef ZC_BIND

// A DETACH: a slot others may share takes a variant of its own.
#define ZC_DETACH_PART(ps)                            \
  do {                                                \
    step = (ps);                                      \
    Cell* p_;                                         \
    ZC_CELL0(step->x[0], p_);                         \
    u64 bits_ = p_->bits;                             \
    if (bits_ & kShared) {                            \
      if (kindOf(bits_) > VARIANT_FLOAT) {            \
        bits_ = resultCopy(bits_ & ~kFlagBits, p_->id); \
        if (kindOf(bits_) == kNull) ZC_COLD();        \
      }                                               \
      ZC_TOUCHED(step->x[0], p_);                     \
      *p_ = Cell{bits_ & ~kFlagBits, ZC_FRESH()};     \
    } else if (kindOf(bits_) > VARIANT_FLOAT && kindOf(bits_) != kText && kindOf(bits_) != kRef) { \
      ZC_COLD();                                      \
    }                                                 \
  } while (0)

ZC_ENTRY(detach):
  ZC_DETACH_PART(step);
  ZC_NEXT();

// A CALL of a callee found before: the captured values are bound after the
// arguments, which end at the top; on at the callee's entry.
#define ZC_CALL_PART(ps)                                                                                  \
  do {                                                                                                    \
    step = (ps);                                                                                          \
    ZC_SPEND();                                                                                           \
    const Operand& o_ = step->x[1];                                                                       \
    uintptr_t id_;                                                                                        \
    u64 x_;                                                                                               \
    ZC_ANY_VALUE(o_, x_, id_);                                                                            \
    if (kindOf(x_) != kRef) ZC_COLD();                                                                    \
    auto* function_ = reinterpret_cast<VariantImpl*>(id_);                                                \
    if (function_->kind() != VARIANT_FUNCTION || step->callee != function_->heldScript() || !step->callee || \
        step->epoch != functionEpoch() || step->stepsEpoch != s_stepsEpoch)                                 \
      ZC_COLD();                                                                                          \
    StackImpl* closure_ = step->branch->closureStack();                                                   \
    const u32 captured_ = closure_ ? closure_->size() : 0;                                                \
    Cell* first_ = base + step->delta;                                                                    \
    if (captured_ && (first_ != top || first_ + captured_ - c > (s64)m_space->capacity)) ZC_COLD();       \
    if (!pushFrame(step)) ZC_COLD();                                                                      \
    ScriptImpl* target_ = step->target;                                                                   \
    if (target_ != m_unit) {                                                                              \
      m_unit = target_;                                                                                   \
      m_form = target_->cellSteps();                                                                      \
      if (m_form->registers > m_registers) coverRegisters(m_form->registers);                             \
    }                                                                                                     \
    for (u32 k_ = 0; k_ < captured_; ++k_) {                                                              \
      ZytVariant* value_ = closure_->at(k_).get();                                                        \
      *top++ = value_ ? Cell{kRef | kShared, reinterpret_cast<uintptr_t>(value_)} : Cell{kNull, 0};       \
    }                                                                                                     \
    ++s_callsRun;                                                                                         \
    const void* const entry_ = step->entryHandler;                                                        \
    step = step->entry;                                                                                   \
    goto* entry_;                                                                                         \
  } while (0)
// RETURN to the step after the CALL.
#define ZC_RETURN_PART(ps)                                                                    \
  do {                                                                                        \
    step = (ps);                                                                              \
    if (__builtin_expect(m_frameAt != m_space->frames, 1)) {                                  \
      const CellSpace::Frame& f_ = *--m_frameAt;                                              \
      m_unit = f_.unit;                                                                       \
      m_form = f_.form;                                                                       \
      const void* const back_ = f_.call->nextHandler;                                         \
      step = f_.call->go[0];                                                                  \
      goto* back_;                                                                            \
    }                                                                                         \
    if (!m_e->frameCount()) ZC_COLD();                                                        \
    m_e->popFrame();                                                                          \
    ScriptImpl* back_ = m_e->codeImpl();                                                      \
    if (back_ != m_unit && !returnTo(back_)) {                                                \
      m_exit = EXIT_REFUSED;                                                                  \
      goto leave;                                                                             \
    }                                                                                         \
    Step* next_ = stepAtPc();                                                                 \
    if (!next_) {                                                                             \
      m_exit = EXIT_REFUSED;                                                                  \
      goto leave;                                                                             \
    }                                                                                         \
    ZC_GO(next_);                                                                             \
  } while (0)

ZC_ENTRY(frame):
  ZC_FRAME_PART(step);
  ZC_NEXT();

ZC_ENTRY(call):
  ZC_CALL_PART(step);

ZC_ENTRY(ret):
  ZC_RETURN_PART(step);

ZC_ENTRY(jump):
  ZC_SPEND();
  ZC_NEXT();

ZC_ENTRY(branch): {
  ZC_SPEND();
  const Operand& o = step->x[0];
  uintptr_t id;
  u64 x;
  ZC_ANY_VALUE(o, x, id);
  if (kindOf(x) == kRef) x = plainBits(reinterpret_cast<VariantImpl*>(id));
  if (kindOf(x) > VARIANT_FLOAT) ZC_COLD();
  ZC_BRANCH(plainTruth(x));
}

ZC_ENTRY(lineStep):
  // Listeners hear of lines as they run.
  if (m_e->hasListener()) ZC_COLD();
  m_line = step->delta;
  m_lineSet = true;
  ZC_NEXT();

ZC_ENTRY(assign): {
  // "x := y" and "x op= y" of plain values into a slot others do not
  // share.
  const Operand& t = step->x[0];
  if (t.where > W_OUTER) ZC_COLD();
  Cell* target;
  ZC_CELL0(t, target);
  const Operand& o = step->x[1];
  uintptr_t id;
  u64 x;
  ZC_ANY_VALUE(o, x, id);
  if (kindOf(x) == kRef) x = plainBits(reinterpret_cast<VariantImpl*>(id));
  if (kindOf(x) > VARIANT_FLOAT) ZC_COLD();
  if (step->op != OP_ASSIGN) {
    const u32 index = step->op >= OP_ADD_ASSIGN && step->op <= OP_MODULO_ASSIGN ? operatorStep(step->op - 6) : kNoOperator;
    const u64 was = valueBits(*target);
    if (index == kNoOperator || (!quickOperator(index, was, x, target->id == id, &x) &&
                                 !plainOperator(index, was, x, target->id == id, &x)))
      ZC_COLD();
  }
  ZC_WRITE(target, x);
  ZC_TOUCHED(t, target);
  ZC_NEXT();
}

ZC_ENTRY(unary): {
  // "not" and "-" of a plain value into a register.
  const Operand& d = step->x[0];
  if (d.where != W_REGISTER || step->op == OP_PLUS) ZC_COLD();
  const Operand& o = step->x[1];
  uintptr_t id;
  u64 x;
  ZC_ANY_VALUE(o, x, id);
  (void)id;
  u64 bits;
  if (kindOf(x) > VARIANT_FLOAT || !computeUnary(step->op, x, &bits)) ZC_COLD();
  Cell* to = cellAt(c, d.bytes);
  ZC_REGISTER_WRITE(to, bits);
  ZC_NEXT();
}

ZC_ENTRY(loopTurn): {
  // Each instruction's effect, in their order, on plain integers; anything
  // else runs them one by one.
  ZC_SPEND();
  Cell* k;
  ZC_CELL0(step->x[0], k);
  u64 by, end;
  uintptr_t id;
  ZC_ANY_VALUE(step->x[1], by, id);
  ZC_ANY_VALUE(step->x[2], end, id);
  (void)id;
  const u64 was = k->bits;
  if (kindOf(was) != VARIANT_INTEGER || kindOf(by) != VARIANT_INTEGER || kindOf(end) != VARIANT_INTEGER) ZC_COLD();
  // Sums and orderings of integers' bits are the numbers' (quickOperator).
  const u64 value = (was & ~kFlagBits) + by - VARIANT_INTEGER;
  // Detached (others may hold its old variant), then stepped in place.
  if (was & kShared) k->id = ZC_FRESH();
  k->bits = value;
  // The end is read after the step, as the comparison reads it: the same
  // value, since the end is not the variable (nor shares its variant,
  // which the detach gave one of its own).
  const bool truth = (s64)value <= (s64)end;
  Cell* t = c + step->delta;
  ZC_REGISTER_WRITE(t, bitsOf(VARIANT_BOOLEAN, truth));
  ZC_BRANCH(truth);
}

// The operators of kOperators on two integers or two floats, each with
// code of its own (K its place in kOperators).
#define ZC_OPERANDS(K)                                                          \
  u64 x, y;                                                                     \
  uintptr_t ia, ib;                                                             \
  ZC_ANY_VALUE(step->x[1], x, ia);                                              \
  ZC_ANY_VALUE(step->x[2], y, ib);                                              \
  u64 bits = kNull;                                                             \
  if (!quickOperator(K, x, y, ia == ib, &bits)) bits = secondChance(K, x, y, ia, ib); \
  const bool computed = bits != kNull
#define ZC_OPERATOR_STEPS(K)                                                  \
  ZC_ENTRY(operator_##K) : {                                                            \
    ZC_OPERANDS(K);                                                           \
    if (!computed) ZC_COLD();                                                 \
    const Operand& d = step->x[0];                                            \
    if (d.where == W_REGISTER || d.where == W_RESULT) {                       \
      Cell* to = cellAt(c, d.bytes);                                                \
      ZC_REGISTER_WRITE(to, bits);                                            \
    } else if (d.where <= W_OUTER) {                                          \
      Cell* to;                                                               \
      ZC_CELL0(d, to);                                                \
      ZC_WRITE(to, bits);                                                     \
      ZC_TOUCHED(d, to);                                                      \
    } else {                                                                  \
      ZC_COLD();                                                              \
    }                                                                         \
    ZC_NEXT();                                                                \
  }                                                                           \
  ZC_ENTRY(operatorAssign_##K) : {                                                      \
    ZC_OPERANDS(K);                                                           \
    if (!computed) {                                                          \
      if (K == 0) goto append;                                                \
      ZC_COLD();                                                              \
    }                                                                         \
    Cell* to = cellAt(c, step->x[0].bytes);                                         \
    ZC_REGISTER_WRITE(to, bits);                                              \
    /* The ASSIGN's target takes the value in place. */                       \
    Step* const head = step;                                                  \
    step = step->go[0];                                                       \
    const Operand& t = step->x[0];                                            \
    if (t.where > W_OUTER) ZC_COLD();                                         \
    Cell* target;                                                             \
    ZC_CELL0(t, target);                                                      \
    ZC_WRITE(target, bits);                                                   \
    ZC_TOUCHED(t, target);                                                    \
    ZC_AFTER(head);                                                           \
  }                                                                           \
  ZC_ENTRY(operatorBranch_##K) : {                                                      \
    ZC_SPEND();                                                               \
    ZC_OPERANDS(K);                                                           \
    if (!computed) ZC_COLD();                                                 \
    Cell* to = cellAt(c, step->x[0].bytes);                                         \
    ZC_REGISTER_WRITE(to, bits);                                              \
    ZC_BRANCH(integerOf(bits));                                               \
  }
  ZC_OPERATOR_STEPS(0)
  ZC_OPERATOR_STEPS(1)
  ZC_OPERATOR_STEPS(2)
  ZC_OPERATOR_STEPS(3)
  ZC_OPERATOR_STEPS(4)
  ZC_OPERATOR_STEPS(5)
  ZC_OPERATOR_STEPS(6)
  ZC_OPERATOR_STEPS(7)
  ZC_OPERATOR_STEPS(8)
  ZC_OPERATOR_STEPS(9)
  ZC_OPERATOR_STEPS(10)
#undef ZC_OPERATOR_STEPS
#undef ZC_OPERANDS
#undef ZC_ANY_VALUE

append: {
  // "s := s + x" with s a text: s grows where it is, and the register
  // takes a text of its own holding the sum (its variant, which nothing
  // else holds, lets go of its old text first, so that it no longer shares
  // s's characters). Anything else runs as the two instructions.
  if (!(step->go[0]->x[0] == step->x[1]) || step->x[1] == step->x[0] || step->x[2] == step->x[0] ||
      step->x[1].where > W_RESULT || step->x[2].where == W_NULL)
    ZC_COLD();
  Cell t, v;
  {
    Cell* p;
    if (step->x[1].where <= W_OUTER)
      ZC_CELL0(step->x[1], p);
    else
      ZC_CELL1(step->x[1], p);
    t = *p;
    if (step->x[2].where == W_CONSTANT) {
      v = Cell{kRef, reinterpret_cast<uintptr_t>(step->x[2].constant)};
    } else {
      if (step->x[2].where <= W_OUTER)
        ZC_CELL0(step->x[2], p);
      else
        ZC_CELL1(step->x[2], p);
      v = *p;
    }
  }
  if (!isRef(t) || refOf(t)->kind() != VARIANT_STRING || (!isRef(v) && !isOwn(v) && kindOf(v.bits) != kText))
    ZC_COLD();
  VariantImpl* tail = nullptr;
  if (isRef(v)) {
    tail = refOf(v);
    if (tail->kind() > VARIANT_STRING) ZC_COLD();
  }
  Cell* d = cellAt(c, step->x[0].bytes);
  // The register's own variant when nothing else holds it, else a new one.
  VariantImpl* sum = nullptr;
  if (!(d->bits & kShared)) {
    if (isRef(*d)) {
      sum = refOf(*d);
      if (sum == refOf(t) || sum == tail || sum->refCount() != 1 ||
          (sum->kind() != VARIANT_STRING && !sum->holdsNothing()))
        sum = nullptr;
    } else if (isOwn(*d) && hasHome(d->id)) {
      sum = homeOf(d->id);
    }
  }
  if (!sum) {
    if (m_space->madeCount + m_space->textCount >= kMadeLimit) ZC_COLD();
    sum = static_cast<VariantImpl*>(m_stack->freshVariant());
    if (!sum || !keep(sum)) {
      m_exit = EXIT_REFUSED;
      m_e->setPc(step->pc);
      goto leave;
    }
    overwrite(*d);
  }
  if (!tail) {
    if (!m_space->scratch[0]) m_space->scratch[0] = m_stack->freshVariant();
    if (!m_space->scratch[0]) ZC_COLD();
    tail = static_cast<VariantImpl*>(m_space->scratch[0]);
    if (!putValue(tail, v)) ZC_COLD();
  }
  if (sum->kind() == VARIANT_STRING) *sum->stringRef() = Utils::String();
  appendInPlace(refOf(t), tail);
  sum->putString(*refOf(t)->stringRef());
  *d = Cell{kRef, reinterpret_cast<uintptr_t>(sum)};
  ZC_GO(step->go[0]->go[0]);
}

leave:
  if (s_budget != ~(u64)0) s_budget = m_budget;
  m_base = (u32)(base - slots);
  m_top = (u32)(top - slots);
  m_low = (u32)(m_lowCell - slots);
  return m_exit;
#undef slots
#undef ZC_WRITE
#undef ZC_TOUCHED
#undef ZC_FRESH
#undef ZC_REGISTER_WRITE
#undef ZC_VALUE0
#undef ZC_VALUE1
#undef ZC_VALUE2
#undef ZC_CELL0
#undef ZC_CELL1
#undef ZC_FRAME_PART
#undef ZC_DETACH_PART
#undef ZC_MOVE_BODY0
#undef ZC_MOVE_BODY1
#undef ZC_MOVE_BODY2
#undef ZC_SOURCE_VALUE
#undef ZC_SOURCE_CELL
#undef ZC_CALL_PART
#undef ZC_RETURN_PART
#undef ZC_SPEND
#undef ZC_COLD
#undef ZC_NEXT
#undef ZC_AFTER
#undef ZC_BRANCH
#undef ZC_GO
#undef ZC_ENTRY
}

}  // namespace

// ------------------------------------------------------------- the loop

// The stack's slots from which a run that gives up soon is followed by
// the general way for a while.
constexpr u32 kPlainAfterSlots = 64;

void runOnCells(ExecutionImpl* e, u32 refused) {
  CellSpace* space = e->cellSpace();
  MessageResultImpl* result = e->resultObject();
  if (!space || !result) {
    runPlainInstructions(e, refused);
    return;
  }
  ++space->runs;
  for (;;) {
    CellRun run(e, space);
    if (!run.load()) {
      runPlainInstructions(e, refused);
      return;
    }
    const Exit exit = run.go();
    run.store();
    if (Utils::refusedSince(refused)) return;
    if (exit == EXIT_SYNC) continue;
    if (exit != EXIT_GENERAL) return;
    // The instruction the run does not take, the general way.
    ScriptImpl* u = e->codeImpl();
    const u32 pc = e->pc();
    if (!u || pc >= u->codeSize()) return;
    e->setPc(pc + 1);
    interpret(e, u->words()[pc], u);
    if (!e->isRunning() || !result->state() || Utils::refusedSince(refused)) return;
    // A run that gave up soon after reading up a deep stack's slots paid
    // for them with little work: the general way goes on for as many
    // instructions as there were slots before they are read up again.
    if (run.slotsRead() >= kPlainAfterSlots && run.stepsSpent() * 8 < run.slotsRead() &&
        !runPlainInstructions(e, refused, run.slotsRead()))
      return;
  }
}

}  // namespace Zy
