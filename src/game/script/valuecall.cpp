#include "game/script/valuecall.h"

#include <cstring>
#include <new>

#include "game/script/execution.h"
#include "game/script/interp.h"
#include "game/script/rule.h"
#include "game/script/varimpl.h"

namespace Zy {

using namespace Bytecode;

namespace {

enum StepKind : u8 {
  V_GIVE_UP,
  V_MOVE,
  V_BIND,
  V_DETACH,
  V_FRAME,
  V_CALL,
  V_RETURN,
  V_JUMP,
  V_BRANCH,
  V_LINE,
  V_BINARY,
  V_ASSIGN,
  // The sequences the code generator emits around calls and returns, each
  // run as one step.
  V_MOVE2,
  V_MOVE2_DETACH,
  V_MOVE2_RETURN,
  V_MOVE3_RETURN,
  V_BINARY_BRANCH,
  V_BIND_FRAME_CALL,
  V_BINARY_BIND_FRAME_CALL,
  V_FRAME_MOVE,
  V_BINARY_MOVE,
  // The same with their operands where the code generator puts them: the
  // run does not ask where each one lies.
  V_SAVES_DETACH,
  V_RESTORES_RETURN,
  V_RESULT_RESTORES_RETURN,
  V_COMPARE_BRANCH_LK,
  V_BINARY_BIND_FRAME_CALL_LK,
  V_FRAME_MOVE_CELLS,
  V_BINARY_MOVE_CELLS,
  V_KINDS
};

// Where an operand lies: a slot counted from the frame's base, a cell of
// the run's own (a register, the result), a pooled constant, a slot below
// the base, or nowhere (it reads as null).
enum Where : u32 { W_LOCAL, W_CELL, W_CONSTANT, W_OUTER, W_NULL };

struct Operand {
  u32 where = W_NULL;
  u32 index = 0;
  // A constant's variant, found when decoded (it stays while the code does).
  ZytVariant* constant = nullptr;
  bool operator==(const Operand& o) const { return where == o.where && index == o.index; }
};

// An operand whose place the step's kind tells.
template <u32 W>
struct Known {
  static constexpr u32 where = W;
  u32 index;
  ZytVariant* constant;
  operator Operand() const { return Operand{W, index, constant}; }
};
#define ZV_AS(W, o) (Known<W>{(o).index, (o).constant})

constexpr u32 kRegisters = 16;
constexpr u32 kResultCell = kRegisters;
constexpr u32 kFirstSlot = kRegisters + 1;
constexpr u32 kCells = 512;
constexpr u32 kDepth = 128;
constexpr u32 kNoStep = 0xFFFFFFFFu;
// Calls from one site stop trying plain values after this many misses.
constexpr u8 kMissLimit = 8;

struct Step {
  u8 kind = V_GIVE_UP;
  u8 plainKind = V_GIVE_UP;  // before fusing
  u32 pc = 0;
  u32 op = 0;        // BINARY's operator
  s32 delta = 0;     // FRAME's change, LINE's line
  u32 count = 0;     // CALL's arguments
  u32 site = 0;      // CALL's call site (the word after it)
  u32 next = 0;      // pcs while decoding
  u32 taken = 0, notTaken = 0;
  Operand x[6];
  // The same as steps once decoded (next, taken, not taken), and next
  // before fusing.
  Step* go[3] = {nullptr, nullptr, nullptr};
  Step* plainNext = nullptr;
  // A CALL's last callee: its function's script object while the function
  // epoch stands, the branch, its code and steps, the entry step.
  const Com::Unknown* callee = nullptr;
  u32 epoch = 0, stepsEpoch = 0;
  FunctionBranchImpl* branch = nullptr;
  ScriptImpl* target = nullptr;
  Step* entry = nullptr;
};

}  // namespace

// The steps of the functions called so far, decoded from their entries,
// in blocks that never move; the number of the step each word starts
// (kNoStep where none was decoded); the step past the code, which gives up.
struct ValueSteps {
  static constexpr u32 kBlock = 32;
  u32* stepOf = nullptr;
  Utils::Vector<Step*> blocks;
  u32 used = 0;
  Step end;

  Step* at(u32 n) { return blocks[n / kBlock] + n % kBlock; }
};

namespace {
// Counts the steps let go of: a CALL step's cached entry into other steps
// holds while it stands.
u32 s_stepsEpoch = 0;
u64 s_callsRun = 0;
}  // namespace

void freeValueSteps(ValueSteps* steps) {
  if (!steps) return;
  ++s_stepsEpoch;
  for (Step* block : steps->blocks) delete[] block;
  delete[] steps->stepOf;
  delete steps;
}

namespace {

// A value held inline: kinds 0-3 as the variants hold them (the kind in
// the low byte, flags in the next, the value in the high half); a variant
// of any other kind is only referred to (kRef); kNull where the location
// holds no variant.
constexpr u32 kRef = 0xFE;
constexpr u32 kNull = 0xFF;
// Another location may hold the slot's variant too (a slot's variant takes
// a value in place, which they would all see).
constexpr u64 kShared = 0x100;
constexpr u64 kKindBits = 0xFF;
constexpr u64 kValueBits = 0xFFFFFFFF00000000ull;

// The id names the variant the location holds: the variant itself where
// one from before the run (even), else a number of the run's (odd); 0 for
// null. Cells are written before they are read.
struct Cell {
  u64 bits;
  uintptr_t id;
};

inline u32 kindOf(const Cell& c) { return (u32)(c.bits & kKindBits); }
inline s32 integerOf(const Cell& c) { return (s32)(c.bits >> 32); }
inline float floatOf(const Cell& c) {
  const u32 b = (u32)(c.bits >> 32);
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

[[gnu::always_inline]] inline Cell cellOf(ZytVariant* variant) {
  if (!variant) return Cell{kNull, 0};
  auto* x = static_cast<VariantImpl*>(variant);
  const uintptr_t id = reinterpret_cast<uintptr_t>(x);
  const u32 kind = (u32)x->kind();
  // A float's bits lie where an integer's do.
  if (kind == VARIANT_INTEGER || kind == VARIANT_FLOAT) return Cell{bitsOf(kind, (u32)x->integerValue()), id};
  if (kind == VARIANT_BOOLEAN) return Cell{bitsOf(VARIANT_BOOLEAN, x->truth() ? 1 : 0), id};
  return Cell{kind == VARIANT_NONE ? (u64)VARIANT_NONE : (u64)kRef, id};
}

// Whether a branch on the value goes to its first target (null, none and
// zero do not).
[[gnu::always_inline]] inline bool truthOf(const Cell& c) {
  switch (kindOf(c)) {
    case VARIANT_BOOLEAN:
    case VARIANT_INTEGER: return integerOf(c) != 0;
    case VARIANT_FLOAT: return floatOf(c) != 0.0f;
    default: return false;
  }
}

// a op b for two integers or two floats, into value's bits; false for any
// other pair or operator.
[[gnu::always_inline]] inline bool computeBinary(u32 op, const Cell& a, const Cell& b, u64* value) {
  bool truth = false;
  if (kindOf(a) == VARIANT_INTEGER && kindOf(b) == VARIANT_INTEGER) {
    s32 n = 0;
    if (compareIntegers(op, integerOf(a), integerOf(b), &truth)) {
      *value = bitsOf(VARIANT_BOOLEAN, truth);
      return true;
    }
    if (!integerArithmetic(op, integerOf(a), integerOf(b), &n)) return false;
    *value = bitsOf(VARIANT_INTEGER, (u32)n);
    return true;
  }
  if (kindOf(a) == VARIANT_FLOAT && kindOf(b) == VARIANT_FLOAT) {
    float f = 0.0f;
    if (compareFloats(op, floatOf(a), floatOf(b), &truth)) {
      *value = bitsOf(VARIANT_BOOLEAN, truth);
      return true;
    }
    if (!floatArithmetic(op, floatOf(a), floatOf(b), &f)) return false;
    *value = floatBits(f);
    return true;
  }
  return false;
}

// The plain step of the instruction at pc (its next a pc still).
Step decodeOne(ScriptImpl* u, const u32* w, u32 pc) {
  Step s;
  auto operand = [&](u32 k, u32 word) {
    const u32 n = word & 0xFFFFFFu;
    switch (word >> 24) {
      case 0: s.x[k] = Operand{W_NULL, 0}; return true;
      case LOCAL: s.x[k] = Operand{W_LOCAL, n}; return true;
      case OUTER: s.x[k] = Operand{W_OUTER, n}; return true;
      case CONSTANT: s.x[k] = Operand{W_CONSTANT, n, u->constantAt(n)}; return true;
      case REGISTER: s.x[k] = Operand{W_CELL, n}; return n < kRegisters;
      case RESULT: s.x[k] = Operand{W_CELL, kResultCell}; return true;
      default: return false;
    }
  };
  const u32 word = w[pc];
  const u32* o = w + pc + 1;
  auto kind = [&](u8 k, bool good) {
    s.kind = good ? k : (u8)V_GIVE_UP;
    return s;
  };
  if (word & OPERATOR) {
    const u32 op = word & ~OPERATOR;
    s.op = op;
    return kind(V_BINARY, isBinaryOperator(op) && operand(0, o[0]) && operand(1, o[1]) && operand(2, o[2]));
  }
  switch (word) {
    case MOVE: return kind(V_MOVE, operand(0, o[0]) && operand(1, o[1]));
    case ASSIGN:
      // Plain assignment into a stack slot: what a MOVE into it does.
      return kind(V_ASSIGN, o[0] == OP_ASSIGN && operand(0, o[1]) && operand(1, o[2]) &&
                                (s.x[0].where == W_LOCAL || s.x[0].where == W_OUTER));
    case BIND:
      return kind(V_BIND, operand(0, o[0]) && operand(1, o[1]) && (s.x[0].where == W_LOCAL || s.x[0].where == W_OUTER));
    case DETACH:
    case DETACH_LOCAL:
      s.x[0] = Operand{word == DETACH_LOCAL || (o[0] >> 24) == LOCAL ? (u32)W_LOCAL : (u32)W_OUTER, o[0] & 0xFFFFFFu};
      return kind(V_DETACH, true);
    case FRAME: s.delta = (s32)o[0]; return kind(V_FRAME, true);
    case CALL:
      s.count = o[0];
      s.site = pc + 1;
      return kind(V_CALL, operand(1, o[1]));
    case RETURN: return kind(V_RETURN, true);
    case JUMP: s.taken = o[0] == UNPATCHED ? pc + 2 : o[0]; return kind(V_JUMP, true);
    case BRANCH:
      s.taken = o[1] == UNPATCHED ? pc + 4 : o[1];
      s.notTaken = o[2] == UNPATCHED ? pc + 4 : o[2];
      return kind(V_BRANCH, operand(0, o[0]));
    case LINE: s.delta = (s32)o[0]; return kind(V_LINE, true);
    default: return kind(V_GIVE_UP, false);
  }
}

// Runs of steps become one where the code generator's sequences stand; a
// jump into the middle of one still finds its plain steps. Matching looks
// at the plain kinds and links only; a fused step writes only fields its
// plain instruction does not use.
void fuse(Step& f) {
  const Step& a = *f.plainNext;
  const Step& b = *a.plainNext;
  const Step& c = *b.plainNext;
  const u8 s = f.plainKind;
  auto fused = [&](u8 kind, const Step& last) {
    f.kind = kind;
    f.go[0] = last.go[0];
  };
  if (s == V_BINARY && a.plainKind == V_BIND && b.plainKind == V_FRAME && c.plainKind == V_CALL) {
    fused(V_BINARY_BIND_FRAME_CALL, c);
    f.x[3] = a.x[0];
    f.x[4] = a.x[1];
    f.x[5] = c.x[1];
    f.delta = b.delta;
    f.count = c.count;
    f.site = c.site;
  } else if (s == V_BIND && a.plainKind == V_FRAME && b.plainKind == V_CALL) {
    fused(V_BIND_FRAME_CALL, b);
    f.x[2] = b.x[1];
    f.delta = a.delta;
    f.count = b.count;
    f.site = b.site;
  } else if (s == V_MOVE && a.plainKind == V_MOVE && b.plainKind == V_MOVE && c.plainKind == V_RETURN) {
    fused(V_MOVE3_RETURN, c);
    f.x[2] = a.x[0];
    f.x[3] = a.x[1];
    f.x[4] = b.x[0];
    f.x[5] = b.x[1];
  } else if (s == V_MOVE && a.plainKind == V_MOVE) {
    const bool third = b.plainKind == V_RETURN || b.plainKind == V_DETACH;
    fused(b.plainKind == V_RETURN ? V_MOVE2_RETURN : b.plainKind == V_DETACH ? V_MOVE2_DETACH : V_MOVE2, third ? b : a);
    f.x[2] = a.x[0];
    f.x[3] = a.x[1];
    f.x[4] = b.x[0];
  } else if (s == V_BINARY && a.plainKind == V_BRANCH && a.x[0] == f.x[0]) {
    fused(V_BINARY_BRANCH, a);
    f.go[1] = a.go[1];
    f.go[2] = a.go[2];
  } else if (s == V_BINARY && a.plainKind == V_MOVE) {
    fused(V_BINARY_MOVE, a);
    f.x[3] = a.x[0];
    f.x[4] = a.x[1];
  } else if (s == V_FRAME && a.plainKind == V_MOVE) {
    fused(V_FRAME_MOVE, a);
    f.x[0] = a.x[0];
    f.x[1] = a.x[1];
  }
  auto is = [&](u32 k, u32 where) { return f.x[k].where == where; };
  auto reg = [&](u32 k) { return is(k, W_CELL) && f.x[k].index < kRegisters; };
  auto result = [&](u32 k) { return is(k, W_CELL) && f.x[k].index == kResultCell; };
  switch (f.kind) {
    case V_MOVE2_DETACH:
      if (is(0, W_LOCAL) && reg(1) && is(2, W_LOCAL) && reg(3) && is(4, W_LOCAL)) f.kind = V_SAVES_DETACH;
      break;
    case V_MOVE2_RETURN:
      if (reg(0) && is(1, W_LOCAL) && reg(2) && is(3, W_LOCAL)) f.kind = V_RESTORES_RETURN;
      break;
    case V_MOVE3_RETURN:
      if (result(0) && reg(2) && is(3, W_LOCAL) && reg(4) && is(5, W_LOCAL)) f.kind = V_RESULT_RESTORES_RETURN;
      break;
    case V_BINARY_BRANCH:
      if (reg(0) && is(1, W_LOCAL) && is(2, W_CONSTANT)) f.kind = V_COMPARE_BRANCH_LK;
      break;
    case V_BINARY_BIND_FRAME_CALL:
      if (reg(0) && is(1, W_LOCAL) && is(2, W_CONSTANT) && is(3, W_LOCAL) && reg(4) && is(5, W_OUTER))
        f.kind = V_BINARY_BIND_FRAME_CALL_LK;
      break;
    case V_FRAME_MOVE:
      if (is(0, W_CELL) && is(1, W_CELL)) f.kind = V_FRAME_MOVE_CELLS;
      break;
    case V_BINARY_MOVE:
      if (is(0, W_CELL) && is(1, W_CELL) && is(2, W_CELL) && is(3, W_CELL) && is(4, W_CELL))
        f.kind = V_BINARY_MOVE_CELLS;
      break;
    default: break;
  }
}

// The unit's steps, none decoded yet on first use; null when out of
// memory.
ValueSteps* stepsOf(ScriptImpl* u) {
  if (ValueSteps* kept = u->valueSteps()) return kept;
  const u32 size = u->codeSize();
  if (!size) return nullptr;
  auto* made = new (std::nothrow) ValueSteps;
  if (made) made->stepOf = new (std::nothrow) u32[size];
  if (!made || !made->stepOf) {
    freeValueSteps(made);
    return nullptr;
  }
  for (u32 pc = 0; pc < size; ++pc) made->stepOf[pc] = kNoStep;
  made->end.go[0] = made->end.go[1] = made->end.go[2] = made->end.plainNext = &made->end;
  u->keepValueSteps(made);
  return made;
}

// A new step of the form; null when out of memory.
Step* newStep(ValueSteps* form) {
  if (form->used == form->blocks.count() * ValueSteps::kBlock) {
    Step* block = new (std::nothrow) Step[ValueSteps::kBlock];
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

// The step of the function entry at pc, its instructions decoded, linked
// and fused first: every instruction reached from it, but those decoded
// before. Null (nothing kept of a half-made function) when out of memory.
Step* entryStep(ScriptImpl* u, ValueSteps* form, u32 entry) {
  const u32 size = u->codeSize();
  const u32* w = u->words();
  if (entry >= size) return nullptr;
  if (form->stepOf[entry] != kNoStep) return form->at(form->stepOf[entry]);
  const u32 first = form->used;
  Utils::Vector<u32> pending;
  bool made = pending.append(entry) >= 0;
  while (made && !pending.isEmpty()) {
    const u32 pc = pending[pending.count() - 1];
    pending.removeAt(pending.count() - 1);
    if (form->stepOf[pc] != kNoStep) continue;
    Step* s = newStep(form);
    if (!s) {
      made = false;
      break;
    }
    form->stepOf[pc] = form->used - 1;
    const u64 after = (u64)pc + 1 + wordsAfter(w[pc]);
    // An instruction whose words run past the end is the general way's to
    // report.
    if (after <= size) *s = decodeOne(u, w, pc);
    s->pc = pc;
    s->next = (u32)(after < size ? after : size);
    const bool on = s->kind != V_RETURN && s->kind != V_GIVE_UP && s->kind != V_JUMP;
    const bool jumps = s->kind == V_JUMP || s->kind == V_BRANCH;
    if (on && s->next < size) made = made && pending.append(s->next) >= 0;
    if (jumps && s->taken < size) made = made && pending.append(s->taken) >= 0;
    if (s->kind == V_BRANCH && s->notTaken < size) made = made && pending.append(s->notTaken) >= 0;
  }
  if (!made) {
    for (u32 n = first; n < form->used; ++n) form->stepOf[form->at(n)->pc] = kNoStep;
    form->used = first;
    return nullptr;
  }
  // Pcs become steps: past the end, the step that gives up.
  auto at = [&](u32 pc) { return pc >= size || form->stepOf[pc] == kNoStep ? &form->end : form->at(form->stepOf[pc]); };
  for (u32 n = first; n < form->used; ++n) {
    Step* s = form->at(n);
    s->go[0] = at(s->next);
    s->go[1] = at(s->taken);
    s->go[2] = at(s->notTaken);
  }
  // A step goes on past the jumps that follow it.
  for (u32 n = first; n < form->used; ++n) {
    Step* s = form->at(n);
    for (u32 k = 0; k < 4 && s->kind != V_JUMP && s->go[0]->kind == V_JUMP; ++k) s->go[0] = s->go[0]->go[1];
    s->plainKind = s->kind;
    s->plainNext = s->go[0];
  }
  for (u32 n = first; n < form->used; ++n) fuse(*form->at(n));
  return form->at(form->stepOf[entry]);
}

// The CALL step's callee as fastCall takes it, through the call site;
// false for any other, or when its steps cannot be had.
[[gnu::noinline]] bool findCallee(Step* call, ScriptImpl* u, u32 n, VariantImpl* function) {
  const CallSite* site = u->callSite(call->site);
  FunctionBranchImpl* branch = nullptr;
  if (site && site->pc == call->site && site->function == function->heldScript() && site->arity == n &&
      site->epoch == functionEpoch()) {
    if (site->marker) return false;
    branch = site->branch;
  } else {
    FoundBranch found = findCallBranch(function, n, call->site, u);
    const ZytFunctionBranch* b = found.impl;
    if (!b || b == pauseBranch() || b == cloneBranch()) return false;
    branch = found.impl;
  }
  auto* target = static_cast<ScriptImpl*>(branch->heldCode());
  if (!target || (!branch->closureStack() && branch->heldClosure())) return false;
  ValueSteps* form = stepsOf(target);
  Step* entry = form ? entryStep(target, form, branch->entry()) : nullptr;
  if (!entry) return false;
  call->callee = function->heldScript();
  call->epoch = functionEpoch();
  call->stepsEpoch = s_stepsEpoch;
  call->branch = branch;
  call->target = target;
  call->entry = entry;
  return true;
}

// Fresh slots from top up to and with p, as reading one past the top makes
// them, numbered from id on; the new top, null past the room.
[[gnu::noinline]] Cell* extendSlots(Cell* p, Cell* top, Cell* end, uintptr_t id) {
  if (p >= end) return nullptr;
  for (; top <= p; ++top, id += 2) *top = Cell{VARIANT_NONE, id};
  return top;
}

// Each step's code stays its own (see the run loop's).
#if defined(__GNUC__) && !defined(__clang__)
#define ZY_VALUE_THREADED __attribute__((optimize("no-crossjumping", "no-tree-slp-vectorize"), aligned(64)))
#else
#define ZY_VALUE_THREADED
#endif

class ValueRun {
public:
  ValueRun(ExecutionImpl* e, StackImpl* stack) : m_e(e), m_stack(stack) {}

  // The call at pc in u, false when it needs the general way.
  bool run(ScriptImpl* u, u32 pc);
  // Whether the call began to run (it may still have given up).
  bool began() const { return m_began; }

private:
  struct Frame {
    ScriptImpl* unit;
    Step* next;
  };

  // A constant, a slot below the run's first (read into held), or null;
  // null where the general way reports it.
  Cell* otherCell(const Operand& o, Cell* held, const Cell* base, ScriptImpl* u);
  bool commit(u32 pc, bool lineSet, s32 line);

  ExecutionImpl* m_e;
  StackImpl* m_stack;
  u32 m_start = 0;  // the stack index of the first slot cell
  bool m_began = false;
  uintptr_t m_entryIds[kRegisters + 1];
  Frame m_frames[kDepth];
  Cell m_cells[kCells];
};

Cell* ValueRun::otherCell(const Operand& o, Cell* held, const Cell* base, ScriptImpl* u) {
  if (o.where == W_CONSTANT) {
    *held = cellOf(u->constantAt(o.index));
    return held;
  }
  if (o.where == W_OUTER) {
    // A slot of the frames below the run's, there since it began; one
    // below the stack's bottom is the general way's to report.
    const u64 below = (u64)o.index - (u64)(base - (m_cells + kFirstSlot));
    if (below > m_start) return nullptr;
    *held = cellOf(m_stack->slotIfThere(m_start - (u32)below));
    return held;
  }
  *held = Cell{kNull, 0};
  return held;
}

ZY_VALUE_THREADED bool ValueRun::run(ScriptImpl* u, u32 pc) {
  static const void* const kHandlers[V_KINDS] = {
      &&giveUp,
      &&move,
      &&bind,
      &&detach,
      &&frame,
      &&call,
      &&ret,
      &&jump,
      &&branch,
      &&line,
      &&binary,
      &&assign,
      &&move2,
      &&move2Detach,
      &&move2Return,
      &&move3Return,
      &&binaryBranch,
      &&bindFrameCall,
      &&binaryBindFrameCall,
      &&frameMove,
      &&binaryMove,
      &&savesDetach,
      &&restoresReturn,
      &&resultRestoresReturn,
      &&compareBranchLK,
      &&binaryBindFrameCallLK,
      &&frameMoveCells,
      &&binaryMoveCells,
  };
  const u32* w = u->words();
  const u32 n = w[pc + 1];
  MessageResultImpl* result = m_e->resultObject();
  if (!result) return false;
  // The callee as fastCall finds it, through the site alone; an outer
  // operand below the stack's bottom is for the general way to report, once.
  const u32 callee = w[pc + 2];
  if (callee >> 24 == OUTER && (callee & 0xFFFFFFu) > m_stack->base()) return false;
  VariantRef function = fetchOperand(m_e, callee, u);
  const CallSite* site = u->callSite(pc + 1);
  auto* f = static_cast<VariantImpl*>(function.get());
  if (!f || f->kind() != VARIANT_FUNCTION || !site || site->pc != pc + 1 || site->function != f->heldScript() ||
      site->arity != n || site->epoch != functionEpoch() || site->marker)
    return false;
  FunctionBranchImpl* entered = site->branch;
  StackImpl* closure = entered->closureStack();
  ScriptImpl* target = static_cast<ScriptImpl*>(entered->heldCode());
  if (!target || (!closure && entered->heldClosure())) return false;
  m_start = m_stack->base();
  const u32 captured = closure ? closure->size() : 0;
  if ((u64)m_start + n != m_stack->size() || (u64)kFirstSlot + n + captured >= kCells) return false;
  ValueSteps* form = stepsOf(target);
  Step* first = form ? entryStep(target, form, entered->entry()) : nullptr;
  if (!first) return false;
  m_began = true;

  for (u32 r = 0; r < kRegisters; ++r) {
    m_cells[r] = cellOf(m_e->registerIfThere(r));
    m_entryIds[r] = m_cells[r].id;
  }
  m_cells[kResultCell] = cellOf(result->value());
  m_entryIds[kResultCell] = m_cells[kResultCell].id;
  Cell* const slots = m_cells + kFirstSlot;
  Cell* const end = m_cells + kCells;
  Cell* base = slots;
  Cell* top = base;
  // The arguments, then the closure's values: each shares a variant with
  // a location outside the run.
  for (u32 k = 0; k < n; ++k, ++top) {
    *top = cellOf(m_stack->slotIfThere(m_start + k));
    top->bits |= kShared;
  }
  for (u32 k = 0; k < captured; ++k, ++top) {
    *top = cellOf(closure->at(k).get());
    top->bits |= kShared;
  }
  uintptr_t nextId = 1;
  bool lineSet = false;
  s32 lineNumber = 0;
  u32 depth = 0;
  const u32 back = pc + 3;
  m_frames[depth++] = Frame{u, nullptr};
  u = target;
  Step* step = first;
  Cell heldA, heldB;

// p = the cell operand o names (held where it is a copy), slots past the
// top made.
#define ZV_CELL(o, held, p)                                                  \
  do {                                                                       \
    if ((o).where == W_CELL) {                                               \
      p = m_cells + (o).index;                                               \
      break;                                                                 \
    } else if ((o).where == W_LOCAL) {                                       \
      if ((o).index >= (u32)(end - base)) goto giveUp;                       \
      p = base + (o).index;                                                  \
    } else if ((o).where == W_CONSTANT) {                                    \
      held = cellOf((o).constant ? (o).constant : u->constantAt((o).index)); \
      p = &(held);                                                           \
      break;                                                                 \
    } else if ((o).where == W_OUTER && (o).index <= (u32)(base - slots)) {   \
      p = base - (o).index;                                                  \
    } else {                                                                 \
      if (!(p = otherCell((o), &(held), base, u))) goto giveUp;              \
      break;                                                                 \
    }                                                                        \
    if (__builtin_expect(p >= top, 0)) {                                     \
      if (p >= end) goto giveUp;                                             \
      for (; top <= p; ++top, nextId += 2) {                                 \
        top->bits = VARIANT_NONE;                                            \
        top->id = nextId;                                                    \
      }                                                                      \
    }                                                                        \
  } while (0)
// p = the slot operand o names, inside the run.
#define ZV_SLOT(o, p)                                                                                   \
  do {                                                                                                  \
    if ((o).where != W_LOCAL && ((o).where != W_OUTER || (o).index > (u32)(base - slots))) goto giveUp; \
    ZV_CELL(o, heldB, p);                                                                               \
  } while (0)
// d takes the value (kinds 0-3 or null, in its bits): a register holds it as
// it is, the result a copy of its own, a slot in place, unless others may
// hold the slot's variant.
#define ZV_STORE(d, storedBits, storedId)                                       \
  do {                                                                          \
    const u64 b_ = (storedBits);                                                \
    if ((d).where == W_CELL) {                                                  \
      Cell* to_ = m_cells + (d).index;                                          \
      if ((d).index != kResultCell) {                                           \
        to_->bits = b_;                                                         \
        to_->id = (storedId);                                                   \
      } else {                                                                  \
        const u32 k_ = (u32)(b_ & kKindBits);                                   \
        if (k_ == kRef) goto giveUp;                                            \
        *to_ = Cell{k_ == kNull ? (u64)VARIANT_NONE : (b_ & ~kShared), nextId}; \
        nextId += 2;                                                            \
      }                                                                         \
    } else {                                                                    \
      Cell* to_;                                                                \
      ZV_SLOT(d, to_);                                                          \
      const u64 old_ = to_->bits;                                               \
      const u32 k_ = (u32)(b_ & kKindBits);                                     \
      if ((old_ & kShared) || k_ == kRef) goto giveUp;                          \
      to_->bits = k_ == kNull ? (u64)VARIANT_NONE : (b_ & ~kShared);            \
    }                                                                           \
  } while (0)
// MOVE: a register shares the source's variant (a slot's is then shared);
// the result and slots take a copy.
#define ZV_MOVE(d, s)                                                                                          \
  do {                                                                                                         \
    Cell* from_;                                                                                               \
    ZV_CELL(s, heldA, from_);                                                                                  \
    /* Each half read alone: a cell just stored forwards to both. */                                           \
    const u64 bits_ = from_->bits;                                                                             \
    const uintptr_t id_ = from_->id;                                                                           \
    if ((s).where != W_CELL && (d).where == W_CELL && (d).index != kResultCell) from_->bits = bits_ | kShared; \
    ZV_STORE(d, bits_, id_);                                                                                   \
  } while (0)
// BIND: the slot holds the value's variant itself, made past the top after
// fresh slots up to it.
#define ZV_BIND(d, s)                                              \
  do {                                                             \
    Cell* from_;                                                   \
    ZV_CELL(s, heldA, from_);                                      \
    const u64 bits_ = from_->bits;                                 \
    const uintptr_t id_ = from_->id;                               \
    if ((bits_ & kKindBits) == kNull) goto giveUp;                 \
    if ((s).where != W_CELL) from_->bits = bits_ | kShared;        \
    Cell* to_;                                                     \
    if ((d).where == W_LOCAL) {                                    \
      if ((d).index >= (u32)(end - base)) goto giveUp;             \
      to_ = base + (d).index;                                      \
    } else {                                                       \
      if ((d).index > (u32)(base - slots)) goto giveUp;            \
      to_ = base - (d).index;                                      \
    }                                                              \
    if (to_ >= end) goto giveUp;                                   \
    if (to_ > top) {                                               \
      Cell* const grown_ = extendSlots(to_ - 1, top, end, nextId); \
      nextId += 2 * (uintptr_t)(grown_ - top);                     \
      top = grown_;                                                \
    }                                                              \
    to_->bits = bits_ | kShared;                                   \
    to_->id = id_;                                                 \
    if (to_ >= top) top = to_ + 1;                                 \
  } while (0)
// DETACH: a slot others may share takes a variant of its own.
#define ZV_DETACH(d)                                                           \
  do {                                                                         \
    Cell* slot_;                                                               \
    ZV_SLOT(d, slot_);                                                         \
    const u64 bits_ = slot_->bits;                                             \
    if ((bits_ & kKindBits) > VARIANT_FLOAT) goto giveUp;                      \
    if (bits_ & kShared) *slot_ = Cell{bits_ & ~kShared, nextId}, nextId += 2; \
  } while (0)
// FRAME: lowering the base (or keeping it) lets go of the slots above it.
#define ZV_FRAME(delta)                                           \
  do {                                                            \
    const s64 at_ = (base - m_cells) + (s64)(delta);              \
    if (at_ < (s64)kFirstSlot || at_ >= (s64)kCells) goto giveUp; \
    if ((delta) <= 0 && top > base) top = base;                   \
    base = m_cells + at_;                                         \
  } while (0)
// bits = a op b for two integers or two floats; anything else gives up.
#define ZV_BINARY(op, a, b, bits)                           \
  do {                                                      \
    Cell *a_, *b_;                                          \
    ZV_CELL(a, heldA, a_);                                  \
    ZV_CELL(b, heldB, b_);                                  \
    if (!computeBinary(op, *a_, *b_, &(bits))) goto giveUp; \
  } while (0)
// CALL: the callee the step last found while the function epoch stands,
// else through the call site; the closure's values follow the arguments.
#define ZV_CALL(calleeOperand, n)                                                                                    \
  do {                                                                                                               \
    Cell* c_;                                                                                                        \
    ZV_CELL(calleeOperand, heldA, c_);                                                                               \
    if (kindOf(*c_) != kRef) goto giveUp;                                                                            \
    auto* f_ = reinterpret_cast<VariantImpl*>(c_->id);                                                               \
    if (f_->kind() != VARIANT_FUNCTION) goto giveUp;                                                                 \
    Step* call_ = step;                                                                                              \
    if (call_->callee != f_->heldScript() || call_->epoch != functionEpoch() || call_->stepsEpoch != s_stepsEpoch || \
        !call_->callee) {                                                                                            \
      if (!findCallee(call_, u, n, f_)) goto giveUp;                                                                 \
    }                                                                                                                \
    if (base + (n) != top || depth == kDepth) goto giveUp;                                                           \
    StackImpl* closure_ = call_->branch->closureStack();                                                             \
    const u32 captured_ = closure_ ? closure_->size() : 0;                                                           \
    if (captured_ > (u32)(end - top)) goto giveUp;                                                                   \
    m_frames[depth++] = Frame{u, call_->go[0]};                                                                      \
    u = call_->target;                                                                                               \
    for (u32 k_ = 0; k_ < captured_; ++k_, ++top) {                                                                  \
      *top = cellOf(closure_->at(k_).get());                                                                         \
      top->bits |= kShared;                                                                                          \
    }                                                                                                                \
    ZV_GO(call_->entry);                                                                                             \
  } while (0)
#define ZV_GO(to)                \
  do {                           \
    step = (to);                 \
    goto* kHandlers[step->kind]; \
  } while (0)
#define ZV_NEXT() ZV_GO(step->go[0])
// RETURN: to the step after the call, or out of the run.
#define ZV_RETURN()                             \
  do {                                          \
    const Frame frame_ = m_frames[--depth];     \
    if (!depth) {                               \
      if (base != slots) goto giveUp;           \
      return commit(back, lineSet, lineNumber); \
    }                                           \
    u = frame_.unit;                            \
    ZV_GO(frame_.next);                         \
  } while (0)

  goto* kHandlers[step->kind];

move:
  ZV_MOVE(step->x[0], step->x[1]);
  ZV_NEXT();
bind:
  ZV_BIND(step->x[0], step->x[1]);
  ZV_NEXT();
detach:
  ZV_DETACH(step->x[0]);
  ZV_NEXT();
frame:
  ZV_FRAME(step->delta);
  ZV_NEXT();
call:
  ZV_CALL(step->x[1], step->count);
ret:
  ZV_RETURN();
jump:
  ZV_GO(step->go[1]);
branch: {
  Cell* c;
  ZV_CELL(step->x[0], heldA, c);
  if (kindOf(*c) == kRef) goto giveUp;
  ZV_GO(truthOf(*c) ? step->go[1] : step->go[2]);
}
line:
  // Listeners hear of lines as they run.
  if (m_e->hasListener()) goto giveUp;
  lineNumber = step->delta;
  lineSet = true;
  ZV_NEXT();
binary: {
  u64 bits = 0;
  ZV_BINARY(step->op, step->x[1], step->x[2], bits);
  ZV_STORE(step->x[0], bits, nextId);
  nextId += 2;
  ZV_NEXT();
}
assign: {
  // The target is found before the value is read, as the general way finds
  // them.
  Cell* target;
  ZV_SLOT(step->x[0], target);
  (void)target;
  ZV_MOVE(step->x[0], step->x[1]);
  ZV_NEXT();
}
move2:
  ZV_MOVE(step->x[0], step->x[1]);
  ZV_MOVE(step->x[2], step->x[3]);
  ZV_NEXT();
move2Detach:
  ZV_MOVE(step->x[0], step->x[1]);
  ZV_MOVE(step->x[2], step->x[3]);
  ZV_DETACH(step->x[4]);
  ZV_NEXT();
move2Return:
  ZV_MOVE(step->x[0], step->x[1]);
  ZV_MOVE(step->x[2], step->x[3]);
  ZV_RETURN();
move3Return:
  ZV_MOVE(step->x[0], step->x[1]);
  ZV_MOVE(step->x[2], step->x[3]);
  ZV_MOVE(step->x[4], step->x[5]);
  ZV_RETURN();
binaryBranch: {
  u64 bits = 0;
  ZV_BINARY(step->op, step->x[1], step->x[2], bits);
  ZV_STORE(step->x[0], bits, nextId);
  nextId += 2;
  ZV_GO(truthOf(Cell{bits, 0}) ? step->go[1] : step->go[2]);
}
bindFrameCall:
  ZV_BIND(step->x[0], step->x[1]);
  ZV_FRAME(step->delta);
  ZV_CALL(step->x[2], step->count);
binaryBindFrameCall: {
  u64 bits = 0;
  ZV_BINARY(step->op, step->x[1], step->x[2], bits);
  ZV_STORE(step->x[0], bits, nextId);
  nextId += 2;
  ZV_BIND(step->x[3], step->x[4]);
  ZV_FRAME(step->delta);
  ZV_CALL(step->x[5], step->count);
}
frameMove:
  ZV_FRAME(step->delta);
  ZV_MOVE(step->x[0], step->x[1]);
  ZV_NEXT();
binaryMove: {
  u64 bits = 0;
  ZV_BINARY(step->op, step->x[1], step->x[2], bits);
  ZV_STORE(step->x[0], bits, nextId);
  nextId += 2;
  ZV_MOVE(step->x[3], step->x[4]);
  ZV_NEXT();
}
savesDetach:
  ZV_MOVE(ZV_AS(W_LOCAL, step->x[0]), ZV_AS(W_CELL, step->x[1]));
  ZV_MOVE(ZV_AS(W_LOCAL, step->x[2]), ZV_AS(W_CELL, step->x[3]));
  ZV_DETACH(ZV_AS(W_LOCAL, step->x[4]));
  ZV_NEXT();
restoresReturn:
  ZV_MOVE(ZV_AS(W_CELL, step->x[0]), ZV_AS(W_LOCAL, step->x[1]));
  ZV_MOVE(ZV_AS(W_CELL, step->x[2]), ZV_AS(W_LOCAL, step->x[3]));
  ZV_RETURN();
resultRestoresReturn:
  ZV_MOVE(ZV_AS(W_CELL, step->x[0]), step->x[1]);
  ZV_MOVE(ZV_AS(W_CELL, step->x[2]), ZV_AS(W_LOCAL, step->x[3]));
  ZV_MOVE(ZV_AS(W_CELL, step->x[4]), ZV_AS(W_LOCAL, step->x[5]));
  ZV_RETURN();
compareBranchLK: {
  u64 bits = 0;
  ZV_BINARY(step->op, ZV_AS(W_LOCAL, step->x[1]), ZV_AS(W_CONSTANT, step->x[2]), bits);
  ZV_STORE(ZV_AS(W_CELL, step->x[0]), bits, nextId);
  nextId += 2;
  ZV_GO(truthOf(Cell{bits, 0}) ? step->go[1] : step->go[2]);
}
binaryBindFrameCallLK: {
  u64 bits = 0;
  ZV_BINARY(step->op, ZV_AS(W_LOCAL, step->x[1]), ZV_AS(W_CONSTANT, step->x[2]), bits);
  ZV_STORE(ZV_AS(W_CELL, step->x[0]), bits, nextId);
  nextId += 2;
  ZV_BIND(ZV_AS(W_LOCAL, step->x[3]), ZV_AS(W_CELL, step->x[4]));
  ZV_FRAME(step->delta);
  ZV_CALL(ZV_AS(W_OUTER, step->x[5]), step->count);
}
frameMoveCells:
  ZV_FRAME(step->delta);
  ZV_MOVE(ZV_AS(W_CELL, step->x[0]), ZV_AS(W_CELL, step->x[1]));
  ZV_NEXT();
binaryMoveCells: {
  u64 bits = 0;
  ZV_BINARY(step->op, ZV_AS(W_CELL, step->x[1]), ZV_AS(W_CELL, step->x[2]), bits);
  ZV_STORE(ZV_AS(W_CELL, step->x[0]), bits, nextId);
  nextId += 2;
  ZV_MOVE(ZV_AS(W_CELL, step->x[3]), ZV_AS(W_CELL, step->x[4]));
  ZV_NEXT();
}
giveUp:
  return false;

#undef ZV_RETURN
#undef ZV_AS
#undef ZV_NEXT
#undef ZV_GO
#undef ZV_CALL
#undef ZV_BINARY
#undef ZV_FRAME
#undef ZV_DETACH
#undef ZV_BIND
#undef ZV_MOVE
#undef ZV_STORE
#undef ZV_SLOT
#undef ZV_CELL
}

// Writes what the run leaves into the execution: the registers it changed,
// the result, the line, the pc at the FRAME after the call. False, nothing
// changed, when a variant cannot be had.
bool ValueRun::commit(u32 pc, bool lineSet, s32 line) {
  // The variants the run's own numbers become.
  uintptr_t ids[kRegisters + 1];
  VariantRef made[kRegisters + 1];
  u32 count = 0;
  auto variantFor = [&](const Cell& value) -> ZytVariant* {
    if (!(value.id & 1)) return reinterpret_cast<ZytVariant*>(value.id);
    for (u32 k = 0; k < count; ++k)
      if (ids[k] == value.id) return made[k].get();
    made[count].adopt(m_stack->freshVariant());
    auto* v = static_cast<VariantImpl*>(made[count].get());
    if (!v) return nullptr;
    if (kindOf(value) == VARIANT_BOOLEAN)
      v->putBoolean(integerOf(value) != 0);
    else if (kindOf(value) == VARIANT_INTEGER)
      v->putInteger(integerOf(value));
    else if (kindOf(value) == VARIANT_FLOAT)
      v->putFloat(floatOf(value));
    ids[count] = value.id;
    return made[count++].get();
  };
  ZytVariant* targets[kRegisters + 1];
  bool changed[kRegisters + 1];
  bool ok = true;
  // The result first: a register moved from it shares its new variant.
  for (u32 r = kResultCell + 1; ok && r-- > 0;) {
    const Cell& c = m_cells[r];
    changed[r] = c.id != m_entryIds[r];
    if (!changed[r]) continue;
    targets[r] = c.id ? variantFor(c) : nullptr;
    if ((c.id && !targets[r]) || (r < kRegisters && !m_e->registerAt(r))) ok = false;
  }
  if (!ok) {
    for (u32 k = 0; k < count; ++k) m_stack->retire(made[k]);
    return false;
  }
  // Every location takes its variant before any lets go of its old one: a
  // variant one let go of may be another's new one.
  VariantRef old[kRegisters + 1];
  for (u32 r = 0; r < kRegisters; ++r) {
    if (!changed[r]) continue;
    VariantRef* location = m_e->registerAt(r);
    old[r] = std::move(*location);
    location->set(targets[r]);
  }
  if (changed[kResultCell]) {
    VariantRef value(targets[kResultCell]);
    m_e->resultObject()->exchangeValue(value, old[kResultCell]);
  }
  for (VariantRef& v : old) m_stack->retire(v);
  if (lineSet) m_e->setLine(line);
  m_e->setPc(pc);
  return true;
}

}  // namespace

u64 callsRunOnValues() { return s_callsRun; }

bool runCallOnValues(ExecutionImpl* e, ScriptImpl* u, u32 pc) {
  const u32* w = u->words();
  const u32 size = u->codeSize();
  StackImpl* stack = e->stackImpl();
  if ((u64)pc + 4 >= size || w[pc + 3] != FRAME || (s32)w[pc + 4] >= 0 || !stack) return false;
  CallSite* site = u->callSite(pc + 1);
  if (!site || site->valueMisses >= kMissLimit) return false;
  ValueRun run(e, stack);
  const bool ran = run.run(u, pc);
  s_callsRun += ran;
  if (!ran && run.began() && site->pc == pc + 1 && site->valueMisses < kMissLimit) ++site->valueMisses;
  return ran;
}

}  // namespace Zy
