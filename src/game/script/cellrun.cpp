// The run on cells: the interpreter's fast way. Each instruction of a code
// unit is decoded once into a step that names its handler and where its
// operands lie; the handlers work on the execution's cells where they lie.
// A handler takes the common forms of its instruction itself; any other
// form (other kinds of values, failures to report, natives, messages,
// rules) runs through the general interpreter, one instruction on the same
// cells, which makes variants of just the locations it touches.
#include "game/script/cellrun.h"

#include <new>
#include <utility>

#include "game/script/execution.h"
#include "game/script/interp.h"
#include "game/script/members.h"
#include "game/script/operators.h"
#include "game/script/rule.h"
#include "game/script/varimpl.h"
#include "maths/scalar.h"
#include "utils/allocator.h"

namespace Zy {

using namespace Bytecode;

namespace {

// ------------------------------------------------------------------ tests

u64 s_budget = ~(u64)0;
bool s_budgetRanOut = false;
u64 s_callsRun = 0;
u64 s_generalRun = 0;
u64 s_pastQuickForms = 0;
// Tells the step tables apart: a frame's cached step is good only while
// its unit keeps the table it came from.
u32 s_tableEpoch = 0;

// ----------------------------------------------------------------- steps

// Where an operand lies, as an index into the run's bases: a slot from
// the frame's base (below it for an outer one), a register, the code
// unit's copy of a pooled constant, the result, nowhere (it reads as null
// and takes nothing).
enum Where : u8 { W_FRAME = 0, W_REG = 1, W_CONST = 2, W_RESULT = 3, W_NONE = 4 };
constexpr u32 kBases = 5;

// Slots and registers past these are named by the general way alone, so
// that the room the cells keep for a frame stays small.
constexpr u32 kNearSlots = 4096;
constexpr u32 kNearRegisters = 4096;

enum StepKind : u8 {
  K_GENERAL,
  K_END,
  K_GOTO,
  K_JUMP,
  K_BRANCH,
  K_FRAME,
  K_LINE,
  K_MOVE,
  K_BIND,
  K_DETACH,
  K_ASSIGN,
  K_ASSIGN_INDEXED,
  K_GET_MEMBER,
  K_CALL,
  K_RETURN,
  K_NOT,
  K_NEGATE,
  // The binary operators, in the order of kBinaryCodes.
  K_ADD,
  K_SUB,
  K_MUL,
  K_DIV,
  K_MOD,
  K_LE,
  K_LT,
  K_GT,
  K_GE,
  K_EQ,
  K_NE,
  K_AND,
  K_OR,
  K_INDEX,
  // "s := s + x": the ADD into a register and the ASSIGN of it that
  // follows, a text growing in place.
  K_APPEND,
  // NEW_VALUE of a collection; the APPEND of an element to one.
  K_NEW_COLLECTION,
  K_PUSH,
  // MAKE_FUNCTION; the ADDCLOSURE of a variable to the function made.
  K_MAKE_FUNCTION,
  K_CAPTURE,
  K_KINDS
};

constexpr u32 kBinaryCodes[] = {OP_ADD,     OP_SUBTRACT, OP_MULTIPLY, OP_DIVIDE, OP_MODULO, OP_LESS_EQUAL, OP_LESS,
                                OP_GREATER, OP_GREATER_EQUAL, OP_EQUAL, OP_NOT_EQUAL, OP_AND, OP_OR, OP_INDEX};

struct Step;

// A collection's count without a virtual call.
inline u32 elementCount(ZytVariantCollection* c) {
  return static_cast<VariantCollectionImpl*>(c)->VariantCollectionImpl::count();
}

// A callee a CALL found, good while the function epoch and the callee's
// steps stand.
struct CallTarget {
  const Com::Unknown* function = nullptr;
  u32 functionEpoch = 0;
  FunctionBranchImpl* branch = nullptr;
  ScriptImpl* callee = nullptr;
  CellSteps* table = nullptr;
  u32 calleeTable = 0;
  Step* entry = nullptr;
  // The parameters (of the first 32) the callee's first steps detach,
  // before anything else reads or writes them.
  u32 detached = 0;
};

// A CALL's last callee, and the few before it (a site calling functions
// taken from a collection or passed in).
struct CallCache : CallTarget {
  static constexpr u32 kEarlier = 3;
  CallTarget earlier[kEarlier];
  u32 nextEarlier = 0;
};

struct Step {
  const void* code;
  // JUMP's and BRANCH's first target, GOTO's step, the step after a fused
  // pair.
  Step* jump;
  union {
    // BRANCH's second target.
    Step* other;
    CallCache* cache;
  };
  // The instruction word's pc, the pc after its words.
  u32 pc;
  u32 next;
  u32 word;
  // Its first raw word (a count, a kind, a delta, a line, an assignment
  // code), a second (a callee word).
  u32 raw;
  u32 raw2;
  u8 kind;
  // The operator's kind (K_ADD for K_APPEND).
  u8 op;
  // Which of the kind's handlers runs it: 0 the one for operands lying
  // anywhere, others by where they lie (see formOf).
  u8 form;
  // A comparison the BRANCH on its result follows: it goes to the
  // BRANCH's targets itself (raw and raw2 are theirs). A BIND that leads
  // the arguments of a call (raw BINDs, then the FRAME and the CALL, its
  // jump); a lowering FRAME the MOVE of the result into a register
  // follows.
  u8 branches;
  u8 where[3];
  s32 at[3];
};

// A run of steps decoded one after another, in a block of its own.
struct Block {
  Block* next;
  u32 count;
  Step steps[1];
};

}  // namespace

// The steps of a code unit: those decoded so far, the step at each pc
// (null where none was decoded), the cells copied from its constant pool,
// and the highest slot and register a step names, plus one.
struct CellSteps {
  u32 epoch = 0;
  Utils::Vector<Step*> byPc;
  Block* blocks = nullptr;
  Utils::Vector<CallCache*> caches;
  Utils::Vector<Cell> constants;
  u32 maxLocal = 0;
  u32 maxRegister = 0;
  ~CellSteps() {
    while (blocks) {
      Block* b = blocks;
      blocks = b->next;
      Utils::Allocator::global()->free(b);
    }
    for (u32 i = 0; i < caches.count(); ++i) delete caches[i];
    for (u32 i = 0; i < constants.count(); ++i)
      if (tagOf(constants[i]) == CELL_TEXT) textOf(constants[i]).~String();
  }
};

void freeCellSteps(CellSteps* steps) { delete steps; }

void handOutConstant(CellSteps* steps, u32 index, ZytVariant* pooled) {
  if (index >= steps->constants.count()) return;
  Cell& c = steps->constants[index];
  if (tagOf(c) == CELL_REF) return;
  if (tagOf(c) == CELL_TEXT) textOf(c).~String();
  c = pooled ? Cell{CELL_REF, reinterpret_cast<u64>(static_cast<VariantImpl*>(pooled))} : nullCell();
}

u64 callsRunOnValues() { return s_callsRun; }

u64 instructionsRunTheGeneralWay() { return s_generalRun; }

u64 stepsPastTheQuickForms() { return s_pastQuickForms; }

void setStepBudgetForTests(u64 steps) {
  s_budget = steps;
  s_budgetRanOut = false;
}
bool stepBudgetRanOutForTests() { return s_budgetRanOut; }
bool spendStepForTests() {
  if (s_budget == ~(u64)0) return true;
  if (s_budget == 0) {
    s_budgetRanOut = true;
    return false;
  }
  --s_budget;
  return true;
}

namespace {

// The label of each step kind, filled by the run's first call.
const void* const* s_labels = nullptr;

// --------------------------------------------------------------- decoding

// The constant pool as cells: a value of kinds 0-3 or a text that only
// the pool holds is copied in; any other refers to the pooled variant
// (not counted: the pool holds it), as does one handed out since.
bool copyConstants(ScriptImpl* u, CellSteps* t) {
  const u32 n = u->constantCount();
  if (!t->constants.resize(n)) return false;
  for (u32 i = 0; i < n; ++i) {
    // Read without handing it out.
    ZytVariant* v = nullptr;
    t->constants[i] = nullCell();
    if (u->constant(i, &v) < 0 || !v) continue;
    auto* impl = static_cast<VariantImpl*>(v);
    // The reference constant() took, and the pool's.
    Cell own;
    if (impl->refCount() == 2 && inlineCopyOf(impl, &own))
      t->constants[i] = own;
    else
      t->constants[i] = Cell{CELL_REF, reinterpret_cast<u64>(impl)};
    impl->Release();
  }
  return true;
}

// A new, empty table for the unit; null when out of memory.
CellSteps* newTable(ScriptImpl* u) {
  auto* t = new (std::nothrow) CellSteps;
  if (!t) return nullptr;
  t->epoch = ++s_tableEpoch;
  if (!t->byPc.resize(u->codeSize()) || !copyConstants(u, t)) {
    delete t;
    return nullptr;
  }
  for (u32 i = 0; i < t->byPc.count(); ++i) t->byPc[i] = nullptr;
  return t;
}

// The unit's table, made when it has none; null when out of memory.
CellSteps* tableOf(ScriptImpl* u) {
  if (CellSteps* t = u->cellSteps()) return t;
  CellSteps* t = newTable(u);
  if (!t) return nullptr;
  u->keepCellSteps(t);
  // copyConstants read the pool through constant(), which hands a
  // constant out once a table is kept: made after, none was.
  return t;
}

struct Operand {
  u8 where;
  s32 at;
};

// Where an operand word points, the table's bounds raised for it; false
// for a slot or register too far for the steps (the general way takes the
// instruction).
bool decodeOperand(u32 word, u32 constants, CellSteps* t, Operand* out) {
  const u32 n = word & 0xFFFFFFu;
  switch (word >> 24) {
    case CONSTANT:
      *out = n < constants ? Operand{W_CONST, (s32)(n * sizeof(Cell))} : Operand{W_NONE, 0};
      return true;
    case LOCAL:
      if (n >= kNearSlots) return false;
      if (n + 1 > t->maxLocal) t->maxLocal = n + 1;
      *out = Operand{W_FRAME, (s32)(n * sizeof(Cell))};
      return true;
    case OUTER:
      if (n > CellStore::kBelow) return false;
      *out = Operand{W_FRAME, -(s32)(n * sizeof(Cell))};
      return true;
    case REGISTER:
      if (n >= kNearRegisters) return false;
      if (n + 1 > t->maxRegister) t->maxRegister = n + 1;
      *out = Operand{W_REG, (s32)(n * sizeof(Cell))};
      return true;
    case RESULT: *out = Operand{W_RESULT, 0}; return true;
    default: *out = Operand{W_NONE, 0}; return true;
  }
}

StepKind binaryKind(u32 op) {
  for (u32 k = 0; k < sizeof kBinaryCodes / sizeof kBinaryCodes[0]; ++k)
    if (kBinaryCodes[k] == op) return (StepKind)(K_ADD + k);
  return K_GENERAL;
}

// Where an operand lies for a handler of its own: 0 a slot of the frame,
// 1 a register, 2 a constant, 3 the result; 4 anywhere else.
u32 placeOf(u8 where) { return where <= W_RESULT ? where : 4; }

// How many handlers each kind has (its forms).
// dest slot or register, sources slot, register or constant; a second
// eighteen for a comparison that branches on its result.
constexpr u32 kNumericForms = 1 + 18 + 18;
constexpr u32 kMoveForms = 1 + 12 + 1;  // dest slot, register or result, source anywhere the four; restore
constexpr u32 kBindForms = 1 + 4 + 1;  // into a slot, from the four; leading a call
constexpr u32 kBranchForms = 1 + 2;    // on a slot or a register
constexpr u32 kAssignForms = 1 + 3;    // ":=" into a slot from a slot, a register or a constant

constexpr u32 formsOf(u32 kind) {
  return kind >= K_ADD && kind <= K_NE ? kNumericForms
         : kind == K_MOVE              ? kMoveForms
         : kind == K_BIND              ? kBindForms
         : kind == K_BRANCH            ? kBranchForms
         : kind == K_ASSIGN            ? kAssignForms
                                       : 1;
}

// The first label of each kind in the run's table.
struct LabelBases {
  u32 at[K_KINDS + 1];
  constexpr LabelBases() : at() {
    for (u32 k = 0; k < K_KINDS; ++k) at[k + 1] = at[k] + formsOf(k);
  }
};
constexpr LabelBases kLabelBase;
constexpr u32 kLabels = kLabelBase.at[K_KINDS];

// The handler form of a decoded step.
u8 formOf(const Step& s) {
  const u32 d = placeOf(s.where[0]), a = placeOf(s.where[1]), b = placeOf(s.where[2]);
  switch (s.kind) {
    case K_ADD:
    case K_SUB:
    case K_MUL:
    case K_DIV:
    case K_MOD:
    case K_LE:
    case K_LT:
    case K_GT:
    case K_GE:
    case K_EQ:
    case K_NE:
      if (d > 1 || a > 2 || b > 2) return 0;
      return (u8)(1 + (s.branches ? 18 : 0) + d * 9 + a * 3 + b);
    case K_MOVE:
      if (s.branches) return 13;
      if (d > 3 || d == 2 || a > 3) return 0;
      return (u8)(1 + (d == 3 ? 2 : d) * 4 + a);
    case K_BIND:
      if (s.branches) return 5;
      if (d != 0 || a > 3) return 0;
      return (u8)(1 + a);
    case K_BRANCH:
      if (d > 1) return 0;
      return (u8)(1 + d);
    case K_ASSIGN:
      if (d != 0 || a > 2 || (s.raw != OP_ASSIGN && s.raw != OP_DECLARE)) return 0;
      return (u8)(1 + a);
    default: return 0;
  }
}

// The step of the instruction at pc: its kind, operands, raw words and the
// pc after it; links stay pcs until the run is placed.
Step decodeOne(ScriptImpl* u, CellSteps* t, u32 pc) {
  const u32* w = u->words();
  const u32 size = u->codeSize();
  const u32 word = w[pc];
  Step s;
  std::memset(&s, 0, sizeof s);
  s.pc = pc;
  s.word = word;
  s.kind = K_GENERAL;
  const u32 count = wordsAfter(word);
  s.next = pc + 1 + count;
  // Words running past the end: the general way says so.
  if ((u64)pc + 1 + count > size) return s;
  const u32 constants = u->constantCount();
  const u32* o = w + pc + 1;
  auto operands = [&](std::initializer_list<u32> positions) {
    u32 i = 0;
    for (u32 p : positions) {
      Operand d;
      if (!decodeOperand(o[p], constants, t, &d)) return false;
      s.where[i] = d.where;
      s.at[i] = d.at;
      ++i;
    }
    return true;
  };
  if (word & OPERATOR) {
    const u32 op = word & ~OPERATOR;
    StepKind k = K_GENERAL;
    if (isBinaryOperator(op))
      k = binaryKind(op);
    else if (op == OP_NOT)
      k = K_NOT;
    else if (op == OP_NEGATE)
      k = K_NEGATE;
    if (op == APPEND || op == ADDCLOSURE) {
      if (operands({0, 1})) s.kind = op == APPEND ? K_PUSH : K_CAPTURE;
      return s;
    }
    if (k == K_GENERAL) return s;
    const bool binary = k >= K_ADD;
    if (!(binary ? operands({0, 1, 2}) : operands({0, 1}))) return s;
    s.raw = op;
    s.kind = k;
    s.op = k;
    // "s := s + x" the generator writes as an ADD into a register and the
    // ASSIGN of that register to its left operand.
    if (k >= K_LE && k <= K_NE && s.next + 4 <= size && w[s.next] == BRANCH && w[s.next + 1] == o[0] &&
        s.where[0] <= W_REG) {
      s.branches = 1;
      s.raw = w[s.next + 2] == UNPATCHED ? s.next + 4 : w[s.next + 2];
      s.raw2 = w[s.next + 3] == UNPATCHED ? s.next + 4 : w[s.next + 3];
    }
    if (k == K_ADD && s.next + 4 <= size && w[s.next] == ASSIGN && w[s.next + 1] == OP_ASSIGN &&
        w[s.next + 2] == o[1] && w[s.next + 3] == o[0] && (o[0] >> 24) == REGISTER && s.where[1] == W_FRAME)
      s.kind = K_APPEND;
    return s;
  }
  bool ok = false;
  switch (word) {
    case JUMP:
      s.kind = K_JUMP;
      s.raw = o[0];
      return s;
    case BRANCH:
      if (!operands({0})) return s;
      s.kind = K_BRANCH;
      s.raw = o[1];
      s.raw2 = o[2];
      return s;
    case CALL:
      ok = operands({1});
      s.kind = ok ? K_CALL : K_GENERAL;
      s.raw = o[0];
      return s;
    case RETURN: s.kind = K_RETURN; return s;
    case FRAME:
      s.kind = K_FRAME;
      s.raw = o[0];
      return s;
    case LINE:
      s.kind = K_LINE;
      s.raw = o[0];
      return s;
    case MAKE_FUNCTION:
      if (operands({2})) s.kind = K_MAKE_FUNCTION;
      s.raw = o[0];
      s.raw2 = o[1];
      return s;
    case NEW_VALUE:
      if (((s32)o[0] == VARIANT_COLLECTION || (s32)o[0] == VARIANT_MAP) && operands({1})) {
        s.kind = K_NEW_COLLECTION;
        s.raw = o[0];
      }
      return s;
    case MOVE: ok = operands({0, 1}); s.kind = ok ? K_MOVE : K_GENERAL; return s;
    case BIND: ok = operands({0, 1}); s.kind = ok ? K_BIND : K_GENERAL; return s;
    case ASSIGN:
      ok = operands({1, 2});
      s.kind = ok ? K_ASSIGN : K_GENERAL;
      s.raw = o[0];
      return s;
    case ASSIGN_INDEXED:
      ok = operands({1, 2, 3});
      s.kind = ok ? K_ASSIGN_INDEXED : K_GENERAL;
      s.raw = o[0];
      return s;
    case GET_MEMBER:
      ok = operands({1, 2});
      s.kind = ok ? K_GET_MEMBER : K_GENERAL;
      s.raw = o[0];
      return s;
    case DETACH:
    case DETACH_LOCAL: {
      // DETACH_LOCAL counts from the base whatever the kind byte; DETACH
      // does for LOCAL alone, from below it for any other.
      const u32 n = o[0] & 0xFFFFFFu;
      const bool local = word == DETACH_LOCAL || (o[0] >> 24) == LOCAL;
      Operand d;
      if (!decodeOperand(operand(local ? LOCAL : OUTER, n), constants, t, &d)) return s;
      s.kind = K_DETACH;
      s.where[0] = d.where;
      s.at[0] = d.at;
      return s;
    }
    default: return s;
  }
}

// Whether execution goes on past the step to the one after its words.
bool fallsThrough(const Step& s) {
  return s.kind != K_JUMP && s.kind != K_RETURN && !(s.kind == K_GENERAL && s.word == STOP);
}

// The pcs a step goes to besides the one after it.
u32 targetsOf(const Step& s, u32* out) {
  if (s.kind == K_JUMP) {
    out[0] = s.raw == UNPATCHED ? s.next : s.raw;
    return 1;
  }
  if (s.kind == K_BRANCH) {
    out[0] = s.raw == UNPATCHED ? s.next : s.raw;
    out[1] = s.raw2 == UNPATCHED ? s.next : s.raw2;
    return 2;
  }
  if (s.branches) {
    out[0] = s.raw;
    out[1] = s.raw2;
    return 2;
  }
  // The fused pair goes on past its ASSIGN.
  if (s.kind == K_APPEND) {
    out[0] = s.next + 4;
    return 1;
  }
  return 0;
}

// An exit step for a pc past the code.
Step endStep(u32 pc) {
  Step s;
  std::memset(&s, 0, sizeof s);
  s.kind = K_END;
  s.pc = pc;
  s.next = pc;
  return s;
}

// Whether a BIND can go with the call whose FRAME raises the base by d:
// it binds a slot and reads none at or past the new base, nor binds the
// slot the call reads its function from.
bool bindsForCall(const Step& b, s32 d, const Step& call) {
  if (b.where[0] != W_FRAME || b.at[0] < 0) return false;
  if (b.where[1] == W_FRAME && b.at[1] >= d * (s32)sizeof(Cell)) return false;
  return call.where[0] != W_FRAME || call.at[0] + d * (s32)sizeof(Cell) != b.at[0];
}

// Marks the steps of a run that go with those after them: the BINDs
// before a FRAME raising the base and a CALL (each leads the rest), a run
// of DETACHes (raw: how many from each), a FRAME lowering the base before
// the MOVE of the result into a register, the MOVEs of registers' saved
// values back from the frame before a RETURN.
void joinSteps(Step* steps, u32 n) {
  for (u32 i = 0; i < n; ++i) {
    Step& s = steps[i];
    if (s.kind == K_DETACH) {
      u32 k = 1;
      while (i + k < n && steps[i + k].kind == K_DETACH) ++k;
      s.raw = k;
    }
    if (s.kind == K_FRAME && (s32)s.raw < 0 && i + 1 < n && steps[i + 1].kind == K_MOVE &&
        steps[i + 1].where[0] == W_REG && steps[i + 1].where[1] == W_RESULT)
      s.branches = 1;
    if (s.kind == K_CALL && i >= 2 && steps[i - 1].kind == K_FRAME && (s32)steps[i - 1].raw > 0) {
      const s32 d = (s32)steps[i - 1].raw;
      for (u32 j = i - 1; j-- > 0 && steps[j].kind == K_BIND && bindsForCall(steps[j], d, s);) {
        steps[j].branches = 1;
        steps[j].raw = i - 1 - j;
      }
    }
  }
  bool toReturn = false;
  for (u32 i = n; i-- > 0;) {
    Step& s = steps[i];
    const bool restore = s.kind == K_MOVE && s.where[0] == W_REG && s.where[1] == W_FRAME && s.at[1] >= 0;
    if (restore && toReturn) s.branches = 1;
    toReturn = s.kind == K_RETURN || (toReturn && restore);
  }
}

// Decodes the run of instructions from pc (which has no step yet) into a
// block: each instruction and the one after it, until one that does not
// fall through, a pc that has a step (a GOTO to it follows) or the end (an
// exit follows). Links stay pcs. Null when out of memory.
Block* decodeRun(ScriptImpl* u, CellSteps* t, u32 pc) {
  const u32 size = u->codeSize();
  // Count first, so that the run's steps lie one after another.
  u32 n = 0, at = pc;
  bool tail = true;
  Step scratch;
  for (;;) {
    if (at >= size) break;
    if (t->byPc[at] && at != pc) break;
    scratch = decodeOne(u, t, at);
    ++n;
    if (!fallsThrough(scratch)) {
      tail = false;
      break;
    }
    at = scratch.next;
  }
  const u32 total = n + (tail ? 1 : 0);
  const size_t bytes = sizeof(Block) + sizeof(Step) * (total ? total - 1 : 0);
  auto* block = static_cast<Block*>(Utils::Allocator::global()->alloc(bytes));
  if (!block) return nullptr;
  block->count = total;
  at = pc;
  for (u32 i = 0; i < n; ++i) {
    block->steps[i] = decodeOne(u, t, at);
    t->byPc[at] = &block->steps[i];
    at = block->steps[i].next;
  }
  joinSteps(block->steps, n);
  if (tail) {
    if (at < size) {
      // Falls into a step decoded before.
      Step g = endStep(at);
      g.kind = K_GOTO;
      block->steps[n] = g;
    } else {
      block->steps[n] = endStep(at);
    }
  }
  block->next = t->blocks;
  t->blocks = block;
  return block;
}

// The step a pc reaches: its own, or an exit past the code (made in the
// block given); null when out of memory.
Step* stepOrExit(CellSteps* t, u32 pc, u32 size, Utils::Vector<Step*>* exits) {
  if (pc < size) return t->byPc[pc];
  for (u32 i = 0; i < exits->count(); ++i)
    if ((*exits)[i]->pc == pc) return (*exits)[i];
  auto* block = static_cast<Block*>(Utils::Allocator::global()->alloc(sizeof(Block)));
  if (!block) return nullptr;
  block->count = 1;
  block->steps[0] = endStep(pc);
  block->steps[0].code = s_labels[kLabelBase.at[K_END]];
  block->next = t->blocks;
  t->blocks = block;
  if (exits->append(&block->steps[0]) < 0) return nullptr;
  return &block->steps[0];
}

// Where a step going to target goes on: past the JUMPs it lands on (a few
// at most), so that a BRANCH to a JUMP takes one dispatch. A JUMP to
// itself stays.
Step* pastJumps(CellSteps* t, Step* target, u32 size, Utils::Vector<Step*>* exits) {
  for (u32 hops = 0; target->kind == K_JUMP && hops < 4; ++hops) {
    u32 to[2];
    targetsOf(*target, to);
    Step* next = stepOrExit(t, to[0], size, exits);
    if (!next || next == target) break;
    target = next;
  }
  return target;
}

// Links a placed run: targets and GOTOs to their steps, codes to labels,
// caches for calls. False when out of memory.
bool linkBlock(Block* b, CellSteps* t, u32 size, Utils::Vector<Step*>* exits) {
  for (u32 i = 0; i < b->count; ++i) {
    Step& s = b->steps[i];
    s.form = formOf(s);
    s.code = s_labels[kLabelBase.at[s.kind] + s.form];
    u32 targets[2];
    const u32 n = targetsOf(s, targets);
    if (n) {
      s.jump = stepOrExit(t, targets[0], size, exits);
      if (!s.jump) return false;
      if (n == 2) {
        s.other = stepOrExit(t, targets[1], size, exits);
        if (!s.other) return false;
      }
      if (s.kind == K_JUMP || s.kind == K_BRANCH || (s.branches && s.kind >= K_LE && s.kind <= K_NE)) {
        s.jump = pastJumps(t, s.jump, size, exits);
        if (n == 2) s.other = pastJumps(t, s.other, size, exits);
      }
    }
    if (s.kind == K_GOTO) s.jump = t->byPc[s.pc];
    if (s.kind == K_BIND && s.branches) s.jump = &s + s.raw + 1;
    if (s.kind == K_CALL) {
      auto* cache = new (std::nothrow) CallCache;
      if (!cache || t->caches.append(cache) < 0) {
        delete cache;
        return false;
      }
      s.cache = cache;
    }
  }
  return true;
}

// The step at pc, decoded with every instruction reached from it that had
// none; null when out of memory (what was decoded stays, unlinked runs
// being dropped with the table).
Step* stepAt(ScriptImpl* u, CellSteps* t, u32 pc) {
  const u32 size = u->codeSize();
  if (pc < size && t->byPc[pc]) return t->byPc[pc];
  Utils::Vector<Step*> exits;
  if (pc >= size) return stepOrExit(t, pc, size, &exits);
  Utils::Vector<u32> work;
  Utils::Vector<Block*> made;
  // Short of memory, the runs decoded here are not linked: no pc leads to
  // them (they go with the table).
  auto forget = [&]() -> Step* {
    for (u32 i = 0; i < made.count(); ++i)
      for (u32 j = 0; j < made[i]->count; ++j)
        if (made[i]->steps[j].kind != K_END && made[i]->steps[j].kind != K_GOTO && made[i]->steps[j].pc < size)
          t->byPc[made[i]->steps[j].pc] = nullptr;
    return nullptr;
  };
  if (work.append(pc) < 0) return nullptr;
  while (!work.isEmpty()) {
    const u32 at = work[work.count() - 1];
    work.removeAt(work.count() - 1);
    if (at >= size || t->byPc[at]) continue;
    Block* b = decodeRun(u, t, at);
    if (!b) return forget();
    if (made.append(b) < 0) {
      for (u32 j = 0; j < b->count; ++j)
        if (b->steps[j].kind != K_END && b->steps[j].kind != K_GOTO) t->byPc[b->steps[j].pc] = nullptr;
      return forget();
    }
    for (u32 i = 0; i < b->count; ++i) {
      u32 targets[2];
      const u32 n = targetsOf(b->steps[i], targets);
      for (u32 k = 0; k < n; ++k)
        if (targets[k] < size && !t->byPc[targets[k]] && work.append(targets[k]) < 0) return forget();
    }
  }
  for (u32 i = 0; i < made.count(); ++i)
    if (!linkBlock(made[i], t, size, &exits)) return forget();
  return t->byPc[pc];
}

// ---------------------------------------------------------------- values

// A plain value read where it lies: a cell's own, or the variant a cell
// refers to.
struct Plain {
  u32 tag;
  u32 bits;
};

[[gnu::always_inline]] inline bool plainOf(const Cell& c, Plain* p) {
  const u32 tag = tagOf(c);
  if (tag <= CELL_FLOAT) {
    *p = Plain{tag, payloadOf(c)};
    return true;
  }
  return tag == CELL_REF && plainOfVariant(refOf(c), &p->tag, &p->bits);
}

// What the operator layer reads of a plain value as an integer, a float.
s32 integerAs(const Plain& p) {
  switch (p.tag) {
    case CELL_BOOLEAN:
    case CELL_INTEGER: return (s32)p.bits;
    case CELL_FLOAT: return saturatingCast<s32>(floatOf(p.bits));
    default: return 0;
  }
}
float floatAs(const Plain& p) {
  switch (p.tag) {
    case CELL_BOOLEAN:
    case CELL_INTEGER: return (float)(s32)p.bits;
    case CELL_FLOAT: return floatOf(p.bits);
    default: return 0.0f;
  }
}
[[gnu::always_inline]] inline bool plainTruth(const Plain& p) {
  if (p.tag == CELL_FLOAT) return floatOf(p.bits) != 0.0f;
  return p.tag != CELL_NONE && p.bits != 0;
}

// The binary operator k (a K_ADD-based index) of two plain values as the
// operator layer answers it; false where the layer fails (a quotient by
// zero, arithmetic on none or booleans alone), which the general way then
// reports. same: the two are one variant.
bool plainOperator(u32 k, const Plain& x, const Plain& y, bool same, Plain* out) {
  if (x.tag == CELL_INTEGER && y.tag == CELL_INTEGER) {
    const s32 a = (s32)x.bits, b = (s32)y.bits;
    u32 r;
    switch (k) {
      case K_ADD: r = x.bits + y.bits; break;
      case K_SUB: r = x.bits - y.bits; break;
      case K_MUL: r = x.bits * y.bits; break;
      case K_DIV:
        if (!b) return false;
        r = b == -1 ? 0u - x.bits : (u32)(a / b);
        break;
      case K_MOD:
        if (!b) return false;
        r = b == -1 ? 0u : (u32)(a % b);
        break;
      case K_LE: *out = Plain{CELL_BOOLEAN, a <= b}; return true;
      case K_LT: *out = Plain{CELL_BOOLEAN, a < b}; return true;
      case K_GT: *out = Plain{CELL_BOOLEAN, a > b}; return true;
      case K_GE: *out = Plain{CELL_BOOLEAN, a >= b}; return true;
      case K_EQ: *out = Plain{CELL_BOOLEAN, a == b}; return true;
      case K_NE: *out = Plain{CELL_BOOLEAN, a != b}; return true;
      default: return false;
    }
    *out = Plain{CELL_INTEGER, r};
    return true;
  }
  const u32 kx = x.tag, ky = y.tag;
  const float a = floatAs(x), b = floatAs(y);
  if (k == K_EQ || k == K_NE) {
    // The left value's kind decides; none equals only itself.
    bool equal = same;
    if (!same && kx == CELL_BOOLEAN) equal = plainTruth(x) == plainTruth(y);
    if (!same && kx == CELL_INTEGER) equal = (s32)x.bits == integerAs(y);
    if (!same && kx == CELL_FLOAT) equal = a == b;
    *out = Plain{CELL_BOOLEAN, k == K_EQ ? equal : !equal};
    return true;
  }
  if (k >= K_LE && k <= K_GE) {
    // None and booleans are ordered with anything, a variant with itself.
    bool lessOrEqual = true, greaterOrEqual = true;
    if (!same && kx == CELL_INTEGER) {
      lessOrEqual = (s32)x.bits <= integerAs(y);
      greaterOrEqual = (s32)x.bits >= integerAs(y);
    } else if (!same && kx == CELL_FLOAT) {
      lessOrEqual = a <= b;
      greaterOrEqual = a >= b;
    }
    const bool truth = k == K_LE ? lessOrEqual : k == K_LT ? !greaterOrEqual : k == K_GT ? !lessOrEqual : greaterOrEqual;
    *out = Plain{CELL_BOOLEAN, truth};
    return true;
  }
  float f;
  switch (k) {
    case K_ADD:
      if (kx < CELL_INTEGER && ky < CELL_INTEGER) return false;
      f = a + b;
      break;
    case K_SUB:
    case K_MUL:
    case K_DIV:
      if (kx < CELL_INTEGER) return false;
      if (k == K_DIV && b == 0.0f) return false;
      f = k == K_SUB ? a - b : k == K_MUL ? a * b : a / b;
      break;
    case K_MOD:
      if (b == 0.0f) return false;
      f = floatRemainder(a, b);
      break;
    default: return false;
  }
  *out = Plain{CELL_FLOAT, bitsOfFloat(f)};
  return true;
}

// The operator K of two integers or two floats, or arithmetic of a float
// and an integer (read as a float), as the operator layer answers; false
// for any other pair (the general forms take it), a quotient by zero, or a
// comparison with a NaN (a variant compared with itself is equal to it).
template <u32 K>
[[gnu::always_inline]] inline bool quickNumeric(const Cell& a, const Cell& b, u32* tag, u32* bits) {
  u32 ta = tagOf(a), tb = tagOf(b);
  u32 x = payloadOf(a), y = payloadOf(b);
  constexpr bool arithmetic = K <= K_MOD;
  // A value a variant holds (captured by a closure, an element) is read
  // where it lies.
  if (__builtin_expect(ta == CELL_REF || tb == CELL_REF, 0)) {
    if (ta == CELL_REF && !plainOfVariant(refOf(a), &ta, &x)) return false;
    if (tb == CELL_REF && !plainOfVariant(refOf(b), &tb, &y)) return false;
  }
  if (__builtin_expect(ta == CELL_INTEGER && tb == CELL_INTEGER, 1)) {
    const s32 i = (s32)x, j = (s32)y;
    *tag = arithmetic ? CELL_INTEGER : CELL_BOOLEAN;
    switch (K) {
      case K_ADD: *bits = x + y; return true;
      case K_SUB: *bits = x - y; return true;
      case K_MUL: *bits = x * y; return true;
      // The one quotient outside the range wraps.
      case K_DIV:
        if (!j) return false;
        *bits = j == -1 ? 0u - x : (u32)(i / j);
        return true;
      case K_MOD:
        if (!j) return false;
        *bits = j == -1 ? 0u : (u32)(i % j);
        return true;
      case K_LE: *bits = i <= j; return true;
      case K_LT: *bits = i < j; return true;
      case K_GT: *bits = i > j; return true;
      case K_GE: *bits = i >= j; return true;
      case K_EQ: *bits = i == j; return true;
      default: *bits = i != j; return true;
    }
  }
  if (arithmetic) {
    if ((ta & ~1u) != CELL_INTEGER || (tb & ~1u) != CELL_INTEGER) return false;
    const float fa = ta == CELL_FLOAT ? floatOf(x) : (float)(s32)x;
    const float fb = tb == CELL_FLOAT ? floatOf(y) : (float)(s32)y;
    float f;
    switch (K) {
      case K_ADD: f = fa + fb; break;
      case K_SUB: f = fa - fb; break;
      case K_MUL: f = fa * fb; break;
      case K_DIV:
        if (fb == 0.0f) return false;
        f = fa / fb;
        break;
      default:
        if (fb == 0.0f) return false;
        f = floatRemainder(fa, fb);
        break;
    }
    *tag = CELL_FLOAT;
    *bits = bitsOfFloat(f);
    return true;
  }
  *tag = CELL_BOOLEAN;
  if (ta == CELL_FLOAT && tb == CELL_FLOAT) {
    const float fa = floatOf(x), fb = floatOf(y);
    if (fa != fa || fb != fb) return false;
    switch (K) {
      case K_LE: *bits = fa <= fb; return true;
      case K_LT: *bits = fa < fb; return true;
      case K_GT: *bits = fa > fb; return true;
      case K_GE: *bits = fa >= fb; return true;
      case K_EQ: *bits = fa == fb; return true;
      default: *bits = fa != fb; return true;
    }
  }
  if ((K == K_EQ || K == K_NE) && ta == CELL_BOOLEAN && tb == CELL_BOOLEAN) {
    *bits = (x != 0) == (y != 0) ? K == K_EQ : K == K_NE;
    return true;
  }
  return false;
}

// --------------------------------------------------------------- the run

// The run's state that the helpers below read and change.
struct Run {
  ExecutionImpl* e;
  CellStore* cells;
  MessageResultImpl* result;
  ScriptImpl* unit;
  CellSteps* table;
  Cell* bases[kBases];
  u32 refused;
};

Cell s_nowhere = Cell{CELL_NULL, 0};

[[gnu::always_inline]] inline Cell* cellOf(Run& r, const Step* s, u32 i) {
  return reinterpret_cast<Cell*>(reinterpret_cast<char*>(r.bases[s->where[i]]) + s->at[i]);
}

// The id of the location an operand names (slots and registers only).
[[gnu::always_inline]] inline u32 idOf(Run& r, const Step* s, u32 i) {
  const s32 index = s->at[i] / (s32)sizeof(Cell);
  if (s->where[i] == W_REG) return kRegisterId | (u32)index;
  if (s->where[i] == W_RESULT) return kResultId;
  return (u32)((s32)r.cells->base() + index);
}

// Whether an operand's cell is a location: a slot past the top is made
// (empty), as reading or writing it makes it; a slot below the bottom is
// not one.
[[gnu::always_inline]] inline bool reach(Run& r, const Step* s, u32 i) {
  Cell* c = cellOf(r, s, i);
  const u32 tag = tagOf(*c);
  if (__builtin_expect(tag != CELL_GAP && tag != CELL_BELOW, 1)) return true;
  return tag == CELL_GAP && r.cells->extendTo(idOf(r, s, i));
}

// The location dst takes src's value, the two linked (they share one
// variant), when src's value lies inline. False otherwise (dst then may
// hold nothing yet). The ids are wide so that they are spilt and read
// back whole.
[[gnu::always_inline]] inline bool linkQuickly(CellStore* cells, Cell* dst, u64 dstId, Cell* src, u64 srcId) {
  if (dst == src) return false;
  // dst is written over first (it may have shared src's variant).
  const u64 oldHead = cells->leave(dst);
  const u64 head = src->head;
  const u32 tag = (u32)(head & kTagBits);
  if (tag > CELL_FLOAT && tag != CELL_TEXT) return false;
  if (head & kLinked) return cells->link(dst, (u32)dstId, src, (u32)srcId);
  const u64 oldBody = dst->body;
  if (tag == CELL_TEXT)
    new (&dst->body) Utils::String(textOf(*src));
  else
    dst->body = src->body;
  src->head = tag | kLinked | dstId << 32;
  dst->head = tag | kLinked | srcId << 32;
  cells->releaseHeld(oldHead, oldBody);
  return true;
}

// Whether two operands hold one variant.
bool sameVariant(Run& r, const Step* s, u32 i, u32 j) {
  Cell* a = cellOf(r, s, i);
  Cell* b = cellOf(r, s, j);
  if (a == b) return true;
  if (tagOf(*a) == CELL_REF && tagOf(*b) == CELL_REF) return refOf(*a) == refOf(*b);
  if (s->where[i] == W_CONST || s->where[j] == W_CONST || s->where[i] == W_NONE || s->where[j] == W_NONE)
    return false;
  return r.cells->linked(a, b);
}

// The bases after the cells may have moved or the frame changed.
[[gnu::always_inline]] inline void reload(Run& r) {
  r.bases[W_FRAME] = r.cells->slotCells() + r.cells->base();
  r.bases[W_REG] = r.cells->registerCells();
  r.bases[W_CONST] = r.table->constants.data();
  r.bases[W_RESULT] = r.cells->resultCell();
  r.bases[W_NONE] = &s_nowhere;
}

// Room for the frame's slots and the unit's registers; false when out of
// memory.
[[gnu::always_inline]] inline bool roomFor(Run& r) {
  return r.cells->ensureRoom((u64)r.cells->base() + r.table->maxLocal + 1) &&
         r.cells->ensureRegisters(r.table->maxRegister);
}

// The execution's code at its pc, as steps; null when the run ends there
// (the code ended, or out of memory).
Step* resume(Run& r) {
  ScriptImpl* u = r.e->codeImpl();
  if (!u || r.e->pc() >= u->codeSize()) return nullptr;
  CellSteps* t = tableOf(u);
  Step* s = t ? stepAt(u, t, r.e->pc()) : nullptr;
  if (!s) return nullptr;
  r.unit = u;
  r.table = t;
  if (!roomFor(r)) return nullptr;
  reload(r);
  return s;
}

// A plain value into a slot in place, when the slot shares it with no one
// and owns nothing; false (nothing done) otherwise.
[[gnu::always_inline]] inline bool putInSlot(Cell* d, u32 tag, u32 bits) {
  if ((d->head & (kTagBits | kLinked)) > CELL_NULL) return false;
  d->head = tag;
  d->body = bits;
  return true;
}

// A quick form's plain result into its register (D 1) or slot (D 0);
// false for a slot the general forms must store into.
template <u32 D>
[[gnu::always_inline]] inline bool storeQuickly(CellStore* cells, Cell* d, u32 tag, u32 bits) {
  if (D == 1) {
    cells->putPlain(d, tag, bits);
    return true;
  }
  return __builtin_expect(putInSlot(d, tag, bits), 1);
}

// A plain result into the destination operand: a register or the result
// takes a new value, a slot takes it in place. False where the general
// way must store it.
[[gnu::always_inline]] inline bool storePlain(Run& r, const Step* s, u32 tag, u32 bits) {
  const u8 w = s->where[0];
  Cell* d = cellOf(r, s, 0);
  if (w == W_REG || w == W_RESULT) {
    r.cells->putPlain(d, tag, bits);
    return true;
  }
  if (w == W_FRAME) {
    if (__builtin_expect(putInSlot(d, tag, bits), 1)) return true;
    if (!reach(r, s, 0)) return false;
    return r.cells->assignInline(d, idOf(r, s, 0), tag, bits);
  }
  return w == W_NONE;
}

// A text result (its handle taken over) into the destination, as
// storePlain does; false where the general way must store it.
bool storeText(Run& r, const Step* s, Utils::String& text) {
  const u8 w = s->where[0];
  Cell* d = cellOf(r, s, 0);
  if (w == W_REG || w == W_RESULT) {
    const u64 oldHead = r.cells->leave(d);
    const u64 oldBody = d->body;
    d->head = CELL_TEXT;
    new (&d->body) Utils::String(static_cast<Utils::String&&>(text));
    r.cells->releaseHeld(oldHead, oldBody);
    return true;
  }
  if (w == W_FRAME) {
    if (!reach(r, s, 0)) return false;
    return r.cells->assignInline(d, idOf(r, s, 0), CELL_TEXT, *reinterpret_cast<u64*>(&text));
  }
  return w == W_NONE;
}

// A variant the instruction reads into the destination (an element, a
// map's value): a register shares it, a slot or the result takes a copy.
bool storeVariant(Run& r, const Step* s, VariantImpl* v) {
  const u8 w = s->where[0];
  Cell* d = cellOf(r, s, 0);
  if (w == W_REG) {
    r.cells->holdVariant(d, v);
    return true;
  }
  if (w == W_RESULT) return r.cells->copyVariantInto(d, v);
  if (w == W_FRAME) return reach(r, s, 0) && r.cells->assignVariantInto(d, idOf(r, s, 0), v);
  return w == W_NONE;
}

// The text a value prints as; false for a location without one.
bool textOfCell(const Cell& c, Utils::String* out) {
  const u32 tag = tagOf(c);
  if (tag <= CELL_FLOAT) {
    *out = plainText((s32)tag, payloadOf(c));
    return true;
  }
  if (tag == CELL_TEXT) {
    *out = textOf(c);
    return true;
  }
  if (tag == CELL_REF) {
    *out = refOf(c)->toString();
    return true;
  }
  return false;
}

// A text operand's characters: a text cell's, or a string variant's.
const Utils::String* heldText(const Cell& c) {
  if (tagOf(c) == CELL_TEXT) return &textOf(c);
  if (tagOf(c) == CELL_REF) return refOf(c)->heldString();
  return nullptr;
}

// The value a map holds under an inline key, without a reference; null
// when absent. The key is never one of the map's (it keeps copies).
ZytVariant* mapValue(const VariantMapImpl* m, const Cell& key) {
  if (tagOf(key) == CELL_INTEGER) return m->valueOfInteger(integerOf(key));
  if (tagOf(key) == CELL_TEXT) return m->valueOfText(textOf(key));
  VariantImpl k;
  if (!putInlineValue(&k, key)) return nullptr;
  return m->valueOf(&k);
}

// The map's value under an integer key held by the register d (its count
// taken before d lets go of what it held); false when the key is absent.
[[gnu::noinline]] bool mapValueInto(CellStore* cells, Cell* d, ZytVariantMap* m, s32 key) {
  ZytVariant* value = static_cast<VariantMapImpl*>(m)->valueOfInteger(key);
  if (!value) return false;
  cells->holdVariant(d, value);
  return true;
}

// A plain value over the map's plain value under an inline key that no
// other location holds: written where it lies, as a new variant in its
// place would be. False (nothing done) otherwise.
[[gnu::noinline]] bool putPlainOverMapValue(ZytVariantMap* m, const Cell& key, const Cell& value) {
  auto* old = static_cast<VariantImpl*>(mapValue(static_cast<VariantMapImpl*>(m), key));
  if (!old || old->refCount() != 1 || !old->holdsNothing()) return false;
  putInlineValue(old, value);
  return true;
}

// The binary operators past the quick integer forms: plain values of any
// kinds, texts joined and compared, indexing of collections, texts and
// maps. False where the general way takes the instruction.
[[gnu::noinline]] bool binaryOnCells(Run& r, const Step* s) {
  ++s_pastQuickForms;
  if (!reach(r, s, 1) || !reach(r, s, 2) || s->where[0] == W_CONST) return false;
  Cell* a = cellOf(r, s, 1);
  Cell* b = cellOf(r, s, 2);
  const u32 k = s->op;
  if (k == K_INDEX && tagOf(*a) == CELL_REF) {
    if (ZytVariantMap* m = refOf(*a)->heldMap()) {
      if (!isInline(*b)) return false;
      // Held while stored: the store may let go of the map.
      const VariantRef value(mapValue(static_cast<VariantMapImpl*>(m), *b));
      return value && storeVariant(r, s, static_cast<VariantImpl*>(value.get()));
    }
  }
  Plain x, y, out;
  if (plainOf(*a, &x) && plainOf(*b, &y)) {
    if (k == K_AND || k == K_OR) {
      const bool truth = k == K_AND ? (plainTruth(x) && plainTruth(y)) : (plainTruth(x) || plainTruth(y));
      return storePlain(r, s, CELL_BOOLEAN, truth);
    }
    if (k == K_INDEX) return false;
    const bool same = sameVariant(r, s, 1, 2);
    return plainOperator(k, x, y, same, &out) && storePlain(r, s, out.tag, out.bits);
  }
  if (tagOf(*a) == CELL_NULL || tagOf(*b) == CELL_NULL) return false;
  const Utils::String* ta = heldText(*a);
  const Utils::String* tb = heldText(*b);
  if (k == K_ADD && (ta || tb)) {
    // A text beside a text or a plain value: the two texts joined. A
    // collection or map on the left goes the general way.
    if ((tagOf(*a) == CELL_REF && !ta && !refOf(*a)->holdsNothing()) ||
        (tagOf(*b) == CELL_REF && !tb && !refOf(*b)->holdsNothing()))
      return false;
    Utils::String left, right;
    if (!textOfCell(*a, &left) || !textOfCell(*b, &right)) return false;
    const u32 length = left.length() + right.length();
    Utils::String joined = Utils::String::concat(left, right);
    // A text cut short by the heap: the general way runs into it too.
    if (joined.length() != length) return false;
    return storeText(r, s, joined);
  }
  if (ta && tb && k >= K_LE && k <= K_NE) {
    bool truth;
    switch (k) {
      case K_EQ: truth = *ta == *tb; break;
      case K_NE: truth = !(*ta == *tb); break;
      case K_LE: truth = *ta <= *tb; break;
      case K_GE: truth = *tb <= *ta; break;
      case K_LT: truth = !(*tb <= *ta); break;
      default: truth = !(*ta <= *tb); break;
    }
    return storePlain(r, s, CELL_BOOLEAN, truth);
  }
  if ((k == K_AND || k == K_OR) && (tagOf(*a) != CELL_REF || refOf(*a)->kind() != VARIANT_EVENT) &&
      (tagOf(*b) != CELL_REF || refOf(*b)->kind() != VARIANT_EVENT)) {
    const bool l = cellTruth(*a), rt = cellTruth(*b);
    return storePlain(r, s, CELL_BOOLEAN, k == K_AND ? (l && rt) : (l || rt));
  }
  if (k != K_INDEX || !plainOf(*b, &y)) {
    if (k != K_INDEX || !tb || tagOf(*a) != CELL_REF) return false;
  }
  // Indexing.
  if (tagOf(*a) == CELL_REF) {
    VariantImpl* container = refOf(*a);
    if (ZytVariantCollection* c = container->heldCollection()) {
      if (!plainOf(*b, &y) || y.tag != CELL_INTEGER) return false;
      u32 position = 0;
      if (normalizeIndex((s32)y.bits, elementCount(c), &position) < 0) return false;
      VariantRef element;
      c->getVariant(position, element.out());
      return storeVariant(r, s, static_cast<VariantImpl*>(element.get()));
    }
  }
  if (ta && plainOf(*b, &y) && y.tag == CELL_INTEGER) {
    u32 position = 0;
    if (normalizeIndex((s32)y.bits, ta->length(), &position) < 0) return false;
    Utils::String one(ta->at(position));
    if (one.length() != 1) return false;
    return storeText(r, s, one);
  }
  return false;
}

// "not" and "-" past the quick forms; false where the general way takes
// the instruction.
[[gnu::noinline]] bool unaryOnCells(Run& r, const Step* s) {
  if (!reach(r, s, 1)) return false;
  Cell* a = cellOf(r, s, 1);
  if (tagOf(*a) == CELL_NULL || s->where[0] == W_CONST) return false;
  Plain x;
  if (s->kind == K_NOT) {
    if (tagOf(*a) == CELL_REF && refOf(*a)->kind() == VARIANT_COLLECTION) return false;
    return storePlain(r, s, CELL_BOOLEAN, !cellTruth(*a));
  }
  if (!plainOf(*a, &x)) return false;
  if (x.tag == CELL_INTEGER) return storePlain(r, s, CELL_INTEGER, 0u - x.bits);
  if (x.tag == CELL_FLOAT) return storePlain(r, s, CELL_FLOAT, bitsOfFloat(-floatOf(x.bits)));
  return false;
}

// A CONSTANT a location is to share: the pool's variant itself from now on.
void handOut(Run& r, const Step* s, u32 i) {
  const u32 index = (u32)s->at[i] / sizeof(Cell);
  r.unit->constantAt(index);
}

// MOVE and BIND. False where the general way takes the instruction.
[[gnu::noinline]] bool moveOnCells(Run& r, const Step* s, bool bind) {
  const u8 dw = s->where[0], sw = s->where[1];
  if (dw == W_CONST) return false;
  if (bind && dw != W_FRAME) return true;  // binds only into slots
  if (dw == W_NONE) return true;
  const bool sharing = bind || dw == W_REG;
  if (sharing && sw == W_CONST && tagOf(*cellOf(r, s, 1)) != CELL_REF) handOut(r, s, 1);
  Cell* src = cellOf(r, s, 1);
  Cell* dst = cellOf(r, s, 0);
  if (!reach(r, s, 1) || !reach(r, s, 0)) return false;
  CellStore* cells = r.cells;
  if (sharing) {
    // The location holds the source's variant itself.
    if (sw == W_CONST || sw == W_NONE) {
      cells->holdVariant(dst, tagOf(*src) == CELL_REF ? refOf(*src) : nullptr);
      return true;
    }
    return cells->share(dst, idOf(r, s, 0), src, idOf(r, s, 1));
  }
  if (dw == W_RESULT) return cells->copyInto(dst, *src);
  return cells->assignInto(dst, idOf(r, s, 0), *src);
}

// ASSIGN: the target's variant changed in place. False where the general
// way takes it.
[[gnu::noinline]] bool assignOnCells(Run& r, const Step* s) {
  const u8 tw = s->where[0];
  if (tw == W_CONST) return false;
  if (tw == W_NONE) return true;
  Cell* t = cellOf(r, s, 0);
  Cell* v = cellOf(r, s, 1);
  if (!reach(r, s, 0) || !reach(r, s, 1)) return false;
  // A target without a variant takes nothing.
  if (tagOf(*t) == CELL_NULL) return true;
  const u32 code = s->raw;
  if (code == OP_ASSIGN || code == OP_DECLARE) {
    // A function takes another's branches: the general way.
    if (tagOf(*t) == CELL_REF && refOf(*t)->kind() == VARIANT_FUNCTION) return false;
    return r.cells->assignInto(t, idOf(r, s, 0), *v);
  }
  if (code < OP_ADD_ASSIGN || code > OP_MODULO_ASSIGN) return false;
  Plain x, y, out;
  if (!plainOf(*t, &x) || !plainOf(*v, &y)) return false;
  const StepKind k = binaryKind(code - (OP_ADD_ASSIGN - OP_ADD));
  if (k == K_GENERAL || !plainOperator(k, x, y, sameVariant(r, s, 0, 1), &out)) return false;
  return r.cells->assignInline(t, idOf(r, s, 0), out.tag, out.bits);
}

// "m[k] := v": a copy of v's value put under k, as the general way puts it.
bool putOnCells(Run& r, ZytVariantMap* m, const Cell& index, const Cell& value) {
  if (tagOf(index) == CELL_NULL) return false;
  if (tagOf(index) <= CELL_FLOAT && tagOf(value) <= CELL_FLOAT && putPlainOverMapValue(m, index, value)) return true;
  VariantImpl* copy = r.cells->freshVariant();
  if (!copy) return false;
  bool made;
  if (tagOf(value) == CELL_REF)
    made = copy->assign(refOf(value)) >= 0;
  else if (tagOf(value) == CELL_NULL)
    made = copy->assign(nullptr) >= 0;
  else
    made = putInlineValue(copy, value);
  VariantImpl* key = nullptr;
  if (made && tagOf(index) != CELL_REF) {
    key = r.cells->freshVariant();
    made = key && putInlineValue(key, index);
  }
  const bool put = made && m->putVariant(key ? key : refOf(index), copy) >= 0;
  if (key) {
    if (key->kind() == VARIANT_STRING) key->assign(nullptr);
    r.cells->retire(key);
  }
  copy->Release();
  return put;
}

// ASSIGN_INDEXED of an element of a collection by ":=".
[[gnu::noinline]] bool assignIndexedOnCells(Run& r, const Step* s) {
  ++s_pastQuickForms;
  if (s->raw != OP_ASSIGN) return false;
  Cell* index = cellOf(r, s, 0);
  Cell* container = cellOf(r, s, 1);
  Cell* value = cellOf(r, s, 2);
  if (!reach(r, s, 2) || tagOf(*container) != CELL_REF) return false;
  if (ZytVariantMap* m = refOf(*container)->heldMap()) return reach(r, s, 0) && putOnCells(r, m, *index, *value);
  ZytVariantCollection* c = refOf(*container)->heldCollection();
  Plain i;
  if (!c || !plainOf(*index, &i) || i.tag != CELL_INTEGER) return false;
  u32 position = 0;
  if (normalizeIndex((s32)i.bits, elementCount(c), &position) < 0) return false;
  // Held while written: letting go of its old value may run code.
  const VariantRef element(static_cast<VariantCollectionImpl*>(c)->at(position));
  auto* e = static_cast<VariantImpl*>(element.get());
  if (!e || e->kind() == VARIANT_FUNCTION) return false;
  if (tagOf(*value) == CELL_REF) return e->assign(refOf(*value)) >= 0;
  if (tagOf(*value) == CELL_NULL) return e->assign(nullptr) >= 0;
  return putInlineValue(e, *value);
}

// GET_MEMBER of a collection's or a text's count, a vector's component.
[[gnu::noinline]] bool getMemberOnCells(Run& r, const Step* s) {
  Cell* receiver = cellOf(r, s, 1);
  if (s->where[0] == W_CONST || !reach(r, s, 1)) return false;
  const u32 word = s->raw;
  if ((word >> 24) != 0x10) return false;
  const u32 member = word & 0xFFFFFFu;
  if (const Utils::String* text = heldText(*receiver)) {
    if (member != MEMBER_COUNT) return false;
    return storePlain(r, s, CELL_INTEGER, text->length());
  }
  if (tagOf(*receiver) != CELL_REF) return false;
  VariantImpl* v = refOf(*receiver);
  if (ZytVariantCollection* c = v->heldCollection()) {
    if (member != MEMBER_COUNT) return false;
    return storePlain(r, s, CELL_INTEGER, elementCount(c));
  }
  if (v->kind() == VARIANT_VECTOR && member >= MEMBER_X && member < MEMBER_X + 3) {
    const Vec3f vec = v->getVector();
    const float f = (&vec.x)[member - MEMBER_X];
    return storePlain(r, s, CELL_FLOAT, bitsOfFloat(f));
  }
  return false;
}

// The collection c a cell holds when no other variant holds it, else null.
VariantCollectionImpl* soleCollection(const Cell& t) {
  if (tagOf(t) != CELL_REF) return nullptr;
  auto* c = static_cast<VariantCollectionImpl*>(refOf(t)->heldCollection());
  return c && c->refCount() == 1 ? c : nullptr;
}

// Room for the register d to take a sum: its own variant when nothing
// else holds it (*fresh null), else a fresh one; false when out of memory.
bool roomForSum(Run& r, const Cell& d, VariantImpl** fresh) {
  *fresh = nullptr;
  if (tagOf(d) == CELL_REF && refOf(d)->refCount() == 1) return true;
  *fresh = r.cells->freshVariant();
  return *fresh != nullptr;
}

// d takes the collection c as the sum, in the room roomForSum made.
void holdSum(Run& r, Cell* d, VariantImpl* fresh, VariantCollectionImpl* c) {
  c->AddRef();
  if (!fresh) {
    refOf(*d)->adoptCollection(c);
    return;
  }
  fresh->adoptCollection(c);
  r.cells->holdVariant(d, fresh);
  fresh->Release();
}

// "c := c + x" with c a collection no other variant holds and x another
// collection: x's elements appended where c lies, the register sharing c
// as it would share the sum. False (nothing done) otherwise.
bool appendCollection(Run& r, Cell* t, Cell* x, Cell* d) {
  VariantCollectionImpl* c = soleCollection(*t);
  if (!c || tagOf(*x) != CELL_REF) return false;
  ZytVariantCollection* xc = refOf(*x)->heldCollection();
  VariantImpl* fresh = nullptr;
  if (!xc || !roomForSum(r, *d, &fresh)) return false;
  if (!c->appendAll(*static_cast<VariantCollectionImpl*>(xc))) {
    if (fresh) r.cells->retire(fresh);
    return false;
  }
  holdSum(r, d, fresh, c);
  return true;
}

// NEW_VALUE of a collection or a map into a register: false (nothing
// done) elsewhere or out of memory.
[[gnu::noinline]] bool newCollectionOnCells(Run& r, const Step* s) {
  if (s->where[0] != W_REG) return false;
  VariantImpl* v = r.cells->freshVariant();
  if (!v) return false;
  bool made;
  if (s->raw == VARIANT_MAP) {
    ComRef<ZytVariantMap> m;
    m.adopt(newVariantMap());
    made = m.get() != nullptr;
    if (made) v->setMap(m.get());
  } else {
    VariantCollectionImpl* c = r.cells->takeSpareCollection();
    if (!c) c = static_cast<VariantCollectionImpl*>(newVariantCollection());
    made = c != nullptr;
    if (made) v->adoptCollection(c);
  }
  if (!made) {
    r.cells->retire(v);
    return false;
  }
  r.cells->holdVariant(cellOf(r, s, 0), v);
  v->Release();
  return true;
}

// A copy of the cell's value for an element (as APPEND makes it); null for
// a location without a value or a kind the general way takes, or out of
// memory.
VariantImpl* elementCopy(const Cell& x) {
  const u32 tag = tagOf(x);
  if (tag > CELL_FLOAT && tag != CELL_TEXT && tag != CELL_REF) return nullptr;
  auto* copy = static_cast<VariantImpl*>(newVariant());
  if (!copy) return nullptr;
  if (tag == CELL_REF ? copy->assign(refOf(x)) >= 0 : putInlineValue(copy, x)) return copy;
  copy->Release();
  return nullptr;
}

// APPEND of a copy of a value to the collection a slot or a register
// holds: false (nothing done) for anything else or out of memory.
[[gnu::noinline]] bool pushOnCells(Run& r, const Step* s) {
  const Cell* const t = cellOf(r, s, 0);
  if (s->where[0] > W_REG || tagOf(*t) != CELL_REF) return false;
  ZytVariantCollection* const c = refOf(*t)->heldCollection();
  if (!c) return false;
  VariantImpl* copy = elementCopy(*cellOf(r, s, 1));
  if (!copy) return false;
  const bool appended = c->appendVariant(copy) >= 0;
  copy->Release();
  return appended;
}

// "c := c + #(x)": the APPEND of x to an empty collection only a register
// holds and the sum's ADD into that register with the ASSIGN to c, as one:
// a copy of x appended where c lies, the register sharing c as it would
// share the sum (the collection between is seen by no one). False (nothing
// done) where the two steps do not read so or c is held elsewhere.
[[gnu::noinline]] bool appendElementOnCells(Run& r, const Step* s) {
  const Step& sum = s[1];
  const s32 reg = s->at[0];
  auto isReg = [&](const Step& x, u32 i) { return x.where[i] == W_REG && x.at[i] == reg; };
  if (s->where[0] != W_REG || sum.kind != K_APPEND || isReg(*s, 1) || !isReg(sum, 0) || isReg(sum, 1) ||
      !isReg(sum, 2) || s->where[1] > W_REG)
    return false;
  Cell* d = cellOf(r, s, 0);
  VariantCollectionImpl* made = soleCollection(*d);
  VariantCollectionImpl* c = soleCollection(*cellOf(r, &sum, 1));
  if (!made || made->count() || refOf(*d)->refCount() != 1 || !c || !reach(r, s, 1)) return false;
  VariantImpl* copy = elementCopy(*cellOf(r, s, 1));
  if (!copy || c->appendVariant(copy) < 0) {
    if (copy) copy->Release();
    return false;
  }
  copy->Release();
  // The empty collection made for x serves the next one made.
  made->AddRef();
  holdSum(r, d, nullptr, c);
  r.cells->keepSpareCollection(made);
  return true;
}

// MAKE_FUNCTION into a register: false (nothing done) elsewhere or out of
// memory.
[[gnu::noinline]] bool makeFunctionOnCells(Run& r, const Step* s) {
  if (s->where[0] != W_REG) return false;
  VariantImpl* function = r.cells->freshVariant();
  if (!function) return false;
  if (!makeFunctionInto(function, r.unit, (s32)s->raw, s->raw2)) {
    r.cells->retire(function);
    return false;
  }
  r.cells->holdVariant(cellOf(r, s, 0), function);
  function->Release();
  return true;
}

// ADDCLOSURE of a slot to the function a register holds: the closure holds
// the slot's variant (made for a value the slot holds itself). False
// (nothing added) for another form or out of memory.
[[gnu::noinline]] bool captureOnCells(Run& r, const Step* s) {
  const Cell* const t = cellOf(r, s, 0);
  if (s->where[0] != W_REG || s->where[1] != W_FRAME || tagOf(*t) != CELL_REF ||
      refOf(*t)->kind() != VARIANT_FUNCTION || !reach(r, s, 1))
    return false;
  bool boxed = true;
  VariantImpl* value = r.cells->box(cellOf(r, s, 1), idOf(r, s, 1), &boxed);
  if (!boxed) return false;
  VariantRef dropped;
  return applyBinaryOperator(ADDCLOSURE, refOf(*t), value, nullptr, nullptr, dropped.out()) >= 0;
}

// "s := s + x" with s a text (or a collection, above): x's text appended
// to s where it lies, the register taking the sum. False (nothing done)
// for any other s.
bool appendOnCells(Run& r, const Step* s, bool* refused) {
  Cell* t = cellOf(r, s, 1);
  Cell* x = cellOf(r, s, 2);
  Cell* d = cellOf(r, s, 0);
  if (!reach(r, s, 2) || tagOf(*x) == CELL_NULL || !reach(r, s, 1)) return false;
  if (appendCollection(r, t, x, d)) return true;
  Utils::String* text = nullptr;
  if (tagOf(*t) == CELL_TEXT)
    text = &textOf(*t);
  else if (tagOf(*t) == CELL_REF && refOf(*t)->kind() == VARIANT_STRING)
    text = refOf(*t)->stringRef();
  if (!text) return false;
  Utils::String tail;
  if (!textOfCell(*x, &tail)) return false;
  // The register lets go of its old value (x's too, when it is x), so that
  // it no longer shares the text's characters.
  r.cells->clear(d);
  const u32 length = text->length() + tail.length();
  *text += tail;
  if (text->length() != length) *refused = true;
  // Those that share the slot's variant hold the same text.
  if (tagOf(*t) == CELL_TEXT && isLinked(*t))
    r.cells->forHolders(t, [&](Cell* m) {
      if (m != t) textOf(*m) = *text;
    });
  d->head = CELL_TEXT;
  new (&d->body) Utils::String(*text);
  return true;
}

[[gnu::always_inline]] inline bool cacheHolds(const CallTarget* c, VariantImpl* function);

// A CALL's callee found and its entry decoded, the cache filled; false for
// a callee the steps do not take (not a function of this module, a
// built-in, a missing branch).
[[gnu::noinline]] bool findCallee(Run& r, const Step* s, VariantImpl* function) {
  CallCache* c = s->cache;
  // One of the callees before it again: it becomes the last.
  for (CallTarget& x : c->earlier) {
    if (x.callee && cacheHolds(&x, function)) {
      std::swap(static_cast<CallTarget&>(*c), x);
      return true;
    }
  }
  // A function made again from the code the cache found (a closure made
  // each turn) enters where it did: only its branch is new. The callee and
  // its steps are read only once the branch holds it.
  if (FunctionBranchImpl* b = c->callee ? moduleBranchOf(function->heldScript(), (s32)s->raw) : nullptr) {
    auto* callee = static_cast<ScriptImpl*>(b->heldCode());
    if (callee == c->callee && b != pauseBranch() && b != cloneBranch() && !(b->heldClosure() && !b->closureStack()) &&
        callee->keptSteps() == c->table && c->table->epoch == c->calleeTable && b->entry() == c->entry->pc) {
      c->function = function->heldScript();
      c->functionEpoch = functionEpoch();
      c->branch = b;
      return true;
    }
  }
  FoundBranch found = findCallBranch(function, s->raw, s->pc + 1, r.unit);
  FunctionBranchImpl* b = found.impl;
  if (!b || b == pauseBranch() || b == cloneBranch()) return false;
  if (b->heldClosure() && !b->closureStack()) return false;
  auto* callee = static_cast<ScriptImpl*>(b->heldCode());
  if (!callee) return false;
  CellSteps* t = tableOf(callee);
  Step* entry = t ? stepAt(callee, t, b->entry()) : nullptr;
  if (!entry) return false;
  if (c->callee) {
    c->earlier[c->nextEarlier] = *c;
    c->nextEarlier = (c->nextEarlier + 1) % CallCache::kEarlier;
  }
  c->function = function->heldScript();
  c->functionEpoch = functionEpoch();
  c->branch = b;
  c->callee = callee;
  c->table = t;
  c->calleeTable = t->epoch;
  c->entry = entry;
  // The register saves and detaches the callee begins with.
  const u32 n = s->raw;
  c->detached = 0;
  for (const Step* x = entry;; ++x) {
    const s32 at = x->at[0] / (s32)sizeof(Cell);
    if (x->kind == K_DETACH && x->where[0] == W_FRAME && at >= 0) {
      if ((u32)at < n && at < 32) c->detached |= 1u << at;
      continue;
    }
    if (x->kind == K_MOVE && x->where[0] == W_FRAME && at >= 0 && (u32)at >= n && x->where[1] == W_REG) continue;
    break;
  }
  return true;
}

// Whether a callee a CALL found stands for the function: while the
// function, its branches and the callee's steps do.
[[gnu::always_inline]] inline bool cacheHolds(const CallTarget* c, VariantImpl* function) {
  return c->function == function->heldScript() && c->functionEpoch == functionEpoch() &&
         c->callee->keptSteps() == c->table && c->table->epoch == c->calleeTable;
}

// The slots a call of n arguments at the base needs (its arguments, the
// captured values, the callee's locals), plus one.
[[gnu::always_inline]] inline u64 callReach(const CallCache* c, u64 base, u32 n) {
  StackImpl* const closure = c->branch->closureStack();
  const u32 k = closure ? closure->size() : 0;
  const u32 locals = c->table->maxLocal;
  return base + (n + k > locals ? n + k : locals) + 1;
}

// Whether the cells, the registers and the frames have room for the call.
[[gnu::always_inline]] inline bool roomForCall(Run& r, const CallCache* c, u64 base, u32 n) {
  return callReach(c, base, n) <= r.cells->room() && c->table->maxRegister <= r.cells->registerCount() &&
         r.e->hasFrameRoom();
}

// Makes that room (the cells may move); false when out of memory.
[[gnu::noinline]] bool makeRoomForCall(Run& r, const CallCache* c, u64 base, u32 n) {
  return r.cells->ensureRoom(callReach(c, base, n)) && r.cells->ensureRegisters(c->table->maxRegister) &&
         r.e->roomForFrame();
}

}  // namespace

// ------------------------------------------------------------------ run

// The handlers. Each ends by going on to the next step's handler; a form a
// handler does not take goes to the general way, which runs the
// instruction through the interpreter and finds the step to go on with.
// The frame's cells, the registers, the constants' cells and the result
// are kept at hand (F, R, K, RES); the kinds run most have a handler for
// each place their operands lie. Aligned so that where its handlers fall
// in the cache lines does not move with the code linked before it.
[[gnu::aligned(64)]] void runOnCells(ExecutionImpl* e, u32 refused) {
  static const void* const labels[] = {
      &&general, &&end, &&go_to, &&jump, &&branch, &&branch_0,
      &&branch_1, &&frame, &&line, &&move, &&move_0_0, &&move_0_1,
      &&move_0_2, &&move_0_3, &&move_1_0, &&move_1_1, &&move_1_2, &&move_1_3,
      &&move_2_0, &&move_2_1, &&move_2_2, &&move_2_3, &&move_restore, &&bind, &&bind_0,
      &&bind_1, &&bind_2, &&bind_3, &&bind_call, &&detach, &&assign, &&assign_0,
      &&assign_1, &&assign_2, &&assign_indexed, &&get_member, &&call, &&return_,
      &&unary, &&unary, &&add, &&n_K_ADD_0_0_0, &&n_K_ADD_0_0_1, &&n_K_ADD_0_0_2,
      &&n_K_ADD_0_1_0, &&n_K_ADD_0_1_1, &&n_K_ADD_0_1_2, &&n_K_ADD_0_2_0, &&n_K_ADD_0_2_1, &&n_K_ADD_0_2_2,
      &&n_K_ADD_1_0_0, &&n_K_ADD_1_0_1, &&n_K_ADD_1_0_2, &&n_K_ADD_1_1_0, &&n_K_ADD_1_1_1, &&n_K_ADD_1_1_2,
      &&n_K_ADD_1_2_0, &&n_K_ADD_1_2_1, &&n_K_ADD_1_2_2, &&n_K_ADD_0_0_0, &&n_K_ADD_0_0_1, &&n_K_ADD_0_0_2,
      &&n_K_ADD_0_1_0, &&n_K_ADD_0_1_1, &&n_K_ADD_0_1_2, &&n_K_ADD_0_2_0, &&n_K_ADD_0_2_1, &&n_K_ADD_0_2_2,
      &&n_K_ADD_1_0_0, &&n_K_ADD_1_0_1, &&n_K_ADD_1_0_2, &&n_K_ADD_1_1_0, &&n_K_ADD_1_1_1, &&n_K_ADD_1_1_2,
      &&n_K_ADD_1_2_0, &&n_K_ADD_1_2_1, &&n_K_ADD_1_2_2, &&sub, &&n_K_SUB_0_0_0, &&n_K_SUB_0_0_1,
      &&n_K_SUB_0_0_2, &&n_K_SUB_0_1_0, &&n_K_SUB_0_1_1, &&n_K_SUB_0_1_2, &&n_K_SUB_0_2_0, &&n_K_SUB_0_2_1,
      &&n_K_SUB_0_2_2, &&n_K_SUB_1_0_0, &&n_K_SUB_1_0_1, &&n_K_SUB_1_0_2, &&n_K_SUB_1_1_0, &&n_K_SUB_1_1_1,
      &&n_K_SUB_1_1_2, &&n_K_SUB_1_2_0, &&n_K_SUB_1_2_1, &&n_K_SUB_1_2_2, &&n_K_SUB_0_0_0, &&n_K_SUB_0_0_1,
      &&n_K_SUB_0_0_2, &&n_K_SUB_0_1_0, &&n_K_SUB_0_1_1, &&n_K_SUB_0_1_2, &&n_K_SUB_0_2_0, &&n_K_SUB_0_2_1,
      &&n_K_SUB_0_2_2, &&n_K_SUB_1_0_0, &&n_K_SUB_1_0_1, &&n_K_SUB_1_0_2, &&n_K_SUB_1_1_0, &&n_K_SUB_1_1_1,
      &&n_K_SUB_1_1_2, &&n_K_SUB_1_2_0, &&n_K_SUB_1_2_1, &&n_K_SUB_1_2_2, &&mul, &&n_K_MUL_0_0_0,
      &&n_K_MUL_0_0_1, &&n_K_MUL_0_0_2, &&n_K_MUL_0_1_0, &&n_K_MUL_0_1_1, &&n_K_MUL_0_1_2, &&n_K_MUL_0_2_0,
      &&n_K_MUL_0_2_1, &&n_K_MUL_0_2_2, &&n_K_MUL_1_0_0, &&n_K_MUL_1_0_1, &&n_K_MUL_1_0_2, &&n_K_MUL_1_1_0,
      &&n_K_MUL_1_1_1, &&n_K_MUL_1_1_2, &&n_K_MUL_1_2_0, &&n_K_MUL_1_2_1, &&n_K_MUL_1_2_2, &&n_K_MUL_0_0_0,
      &&n_K_MUL_0_0_1, &&n_K_MUL_0_0_2, &&n_K_MUL_0_1_0, &&n_K_MUL_0_1_1, &&n_K_MUL_0_1_2, &&n_K_MUL_0_2_0,
      &&n_K_MUL_0_2_1, &&n_K_MUL_0_2_2, &&n_K_MUL_1_0_0, &&n_K_MUL_1_0_1, &&n_K_MUL_1_0_2, &&n_K_MUL_1_1_0,
      &&n_K_MUL_1_1_1, &&n_K_MUL_1_1_2, &&n_K_MUL_1_2_0, &&n_K_MUL_1_2_1, &&n_K_MUL_1_2_2, &&div,
      &&n_K_DIV_0_0_0, &&n_K_DIV_0_0_1, &&n_K_DIV_0_0_2, &&n_K_DIV_0_1_0, &&n_K_DIV_0_1_1, &&n_K_DIV_0_1_2,
      &&n_K_DIV_0_2_0, &&n_K_DIV_0_2_1, &&n_K_DIV_0_2_2, &&n_K_DIV_1_0_0, &&n_K_DIV_1_0_1, &&n_K_DIV_1_0_2,
      &&n_K_DIV_1_1_0, &&n_K_DIV_1_1_1, &&n_K_DIV_1_1_2, &&n_K_DIV_1_2_0, &&n_K_DIV_1_2_1, &&n_K_DIV_1_2_2,
      &&n_K_DIV_0_0_0, &&n_K_DIV_0_0_1, &&n_K_DIV_0_0_2, &&n_K_DIV_0_1_0, &&n_K_DIV_0_1_1, &&n_K_DIV_0_1_2,
      &&n_K_DIV_0_2_0, &&n_K_DIV_0_2_1, &&n_K_DIV_0_2_2, &&n_K_DIV_1_0_0, &&n_K_DIV_1_0_1, &&n_K_DIV_1_0_2,
      &&n_K_DIV_1_1_0, &&n_K_DIV_1_1_1, &&n_K_DIV_1_1_2, &&n_K_DIV_1_2_0, &&n_K_DIV_1_2_1, &&n_K_DIV_1_2_2,
      &&mod, &&n_K_MOD_0_0_0, &&n_K_MOD_0_0_1, &&n_K_MOD_0_0_2, &&n_K_MOD_0_1_0, &&n_K_MOD_0_1_1,
      &&n_K_MOD_0_1_2, &&n_K_MOD_0_2_0, &&n_K_MOD_0_2_1, &&n_K_MOD_0_2_2, &&n_K_MOD_1_0_0, &&n_K_MOD_1_0_1,
      &&n_K_MOD_1_0_2, &&n_K_MOD_1_1_0, &&n_K_MOD_1_1_1, &&n_K_MOD_1_1_2, &&n_K_MOD_1_2_0, &&n_K_MOD_1_2_1,
      &&n_K_MOD_1_2_2, &&n_K_MOD_0_0_0, &&n_K_MOD_0_0_1, &&n_K_MOD_0_0_2, &&n_K_MOD_0_1_0, &&n_K_MOD_0_1_1,
      &&n_K_MOD_0_1_2, &&n_K_MOD_0_2_0, &&n_K_MOD_0_2_1, &&n_K_MOD_0_2_2, &&n_K_MOD_1_0_0, &&n_K_MOD_1_0_1,
      &&n_K_MOD_1_0_2, &&n_K_MOD_1_1_0, &&n_K_MOD_1_1_1, &&n_K_MOD_1_1_2, &&n_K_MOD_1_2_0, &&n_K_MOD_1_2_1,
      &&n_K_MOD_1_2_2, &&le, &&n_K_LE_0_0_0, &&n_K_LE_0_0_1, &&n_K_LE_0_0_2, &&n_K_LE_0_1_0,
      &&n_K_LE_0_1_1, &&n_K_LE_0_1_2, &&n_K_LE_0_2_0, &&n_K_LE_0_2_1, &&n_K_LE_0_2_2, &&n_K_LE_1_0_0,
      &&n_K_LE_1_0_1, &&n_K_LE_1_0_2, &&n_K_LE_1_1_0, &&n_K_LE_1_1_1, &&n_K_LE_1_1_2, &&n_K_LE_1_2_0,
      &&n_K_LE_1_2_1, &&n_K_LE_1_2_2, &&c_K_LE_0_0_0, &&c_K_LE_0_0_1, &&c_K_LE_0_0_2, &&c_K_LE_0_1_0,
      &&c_K_LE_0_1_1, &&c_K_LE_0_1_2, &&c_K_LE_0_2_0, &&c_K_LE_0_2_1, &&c_K_LE_0_2_2, &&c_K_LE_1_0_0,
      &&c_K_LE_1_0_1, &&c_K_LE_1_0_2, &&c_K_LE_1_1_0, &&c_K_LE_1_1_1, &&c_K_LE_1_1_2, &&c_K_LE_1_2_0,
      &&c_K_LE_1_2_1, &&c_K_LE_1_2_2, &&lt, &&n_K_LT_0_0_0, &&n_K_LT_0_0_1, &&n_K_LT_0_0_2,
      &&n_K_LT_0_1_0, &&n_K_LT_0_1_1, &&n_K_LT_0_1_2, &&n_K_LT_0_2_0, &&n_K_LT_0_2_1, &&n_K_LT_0_2_2,
      &&n_K_LT_1_0_0, &&n_K_LT_1_0_1, &&n_K_LT_1_0_2, &&n_K_LT_1_1_0, &&n_K_LT_1_1_1, &&n_K_LT_1_1_2,
      &&n_K_LT_1_2_0, &&n_K_LT_1_2_1, &&n_K_LT_1_2_2, &&c_K_LT_0_0_0, &&c_K_LT_0_0_1, &&c_K_LT_0_0_2,
      &&c_K_LT_0_1_0, &&c_K_LT_0_1_1, &&c_K_LT_0_1_2, &&c_K_LT_0_2_0, &&c_K_LT_0_2_1, &&c_K_LT_0_2_2,
      &&c_K_LT_1_0_0, &&c_K_LT_1_0_1, &&c_K_LT_1_0_2, &&c_K_LT_1_1_0, &&c_K_LT_1_1_1, &&c_K_LT_1_1_2,
      &&c_K_LT_1_2_0, &&c_K_LT_1_2_1, &&c_K_LT_1_2_2, &&gt, &&n_K_GT_0_0_0, &&n_K_GT_0_0_1,
      &&n_K_GT_0_0_2, &&n_K_GT_0_1_0, &&n_K_GT_0_1_1, &&n_K_GT_0_1_2, &&n_K_GT_0_2_0, &&n_K_GT_0_2_1,
      &&n_K_GT_0_2_2, &&n_K_GT_1_0_0, &&n_K_GT_1_0_1, &&n_K_GT_1_0_2, &&n_K_GT_1_1_0, &&n_K_GT_1_1_1,
      &&n_K_GT_1_1_2, &&n_K_GT_1_2_0, &&n_K_GT_1_2_1, &&n_K_GT_1_2_2, &&c_K_GT_0_0_0, &&c_K_GT_0_0_1,
      &&c_K_GT_0_0_2, &&c_K_GT_0_1_0, &&c_K_GT_0_1_1, &&c_K_GT_0_1_2, &&c_K_GT_0_2_0, &&c_K_GT_0_2_1,
      &&c_K_GT_0_2_2, &&c_K_GT_1_0_0, &&c_K_GT_1_0_1, &&c_K_GT_1_0_2, &&c_K_GT_1_1_0, &&c_K_GT_1_1_1,
      &&c_K_GT_1_1_2, &&c_K_GT_1_2_0, &&c_K_GT_1_2_1, &&c_K_GT_1_2_2, &&ge, &&n_K_GE_0_0_0,
      &&n_K_GE_0_0_1, &&n_K_GE_0_0_2, &&n_K_GE_0_1_0, &&n_K_GE_0_1_1, &&n_K_GE_0_1_2, &&n_K_GE_0_2_0,
      &&n_K_GE_0_2_1, &&n_K_GE_0_2_2, &&n_K_GE_1_0_0, &&n_K_GE_1_0_1, &&n_K_GE_1_0_2, &&n_K_GE_1_1_0,
      &&n_K_GE_1_1_1, &&n_K_GE_1_1_2, &&n_K_GE_1_2_0, &&n_K_GE_1_2_1, &&n_K_GE_1_2_2, &&c_K_GE_0_0_0,
      &&c_K_GE_0_0_1, &&c_K_GE_0_0_2, &&c_K_GE_0_1_0, &&c_K_GE_0_1_1, &&c_K_GE_0_1_2, &&c_K_GE_0_2_0,
      &&c_K_GE_0_2_1, &&c_K_GE_0_2_2, &&c_K_GE_1_0_0, &&c_K_GE_1_0_1, &&c_K_GE_1_0_2, &&c_K_GE_1_1_0,
      &&c_K_GE_1_1_1, &&c_K_GE_1_1_2, &&c_K_GE_1_2_0, &&c_K_GE_1_2_1, &&c_K_GE_1_2_2, &&eq,
      &&n_K_EQ_0_0_0, &&n_K_EQ_0_0_1, &&n_K_EQ_0_0_2, &&n_K_EQ_0_1_0, &&n_K_EQ_0_1_1, &&n_K_EQ_0_1_2,
      &&n_K_EQ_0_2_0, &&n_K_EQ_0_2_1, &&n_K_EQ_0_2_2, &&n_K_EQ_1_0_0, &&n_K_EQ_1_0_1, &&n_K_EQ_1_0_2,
      &&n_K_EQ_1_1_0, &&n_K_EQ_1_1_1, &&n_K_EQ_1_1_2, &&n_K_EQ_1_2_0, &&n_K_EQ_1_2_1, &&n_K_EQ_1_2_2,
      &&c_K_EQ_0_0_0, &&c_K_EQ_0_0_1, &&c_K_EQ_0_0_2, &&c_K_EQ_0_1_0, &&c_K_EQ_0_1_1, &&c_K_EQ_0_1_2,
      &&c_K_EQ_0_2_0, &&c_K_EQ_0_2_1, &&c_K_EQ_0_2_2, &&c_K_EQ_1_0_0, &&c_K_EQ_1_0_1, &&c_K_EQ_1_0_2,
      &&c_K_EQ_1_1_0, &&c_K_EQ_1_1_1, &&c_K_EQ_1_1_2, &&c_K_EQ_1_2_0, &&c_K_EQ_1_2_1, &&c_K_EQ_1_2_2,
      &&ne, &&n_K_NE_0_0_0, &&n_K_NE_0_0_1, &&n_K_NE_0_0_2, &&n_K_NE_0_1_0, &&n_K_NE_0_1_1,
      &&n_K_NE_0_1_2, &&n_K_NE_0_2_0, &&n_K_NE_0_2_1, &&n_K_NE_0_2_2, &&n_K_NE_1_0_0, &&n_K_NE_1_0_1,
      &&n_K_NE_1_0_2, &&n_K_NE_1_1_0, &&n_K_NE_1_1_1, &&n_K_NE_1_1_2, &&n_K_NE_1_2_0, &&n_K_NE_1_2_1,
      &&n_K_NE_1_2_2, &&c_K_NE_0_0_0, &&c_K_NE_0_0_1, &&c_K_NE_0_0_2, &&c_K_NE_0_1_0, &&c_K_NE_0_1_1,
      &&c_K_NE_0_1_2, &&c_K_NE_0_2_0, &&c_K_NE_0_2_1, &&c_K_NE_0_2_2, &&c_K_NE_1_0_0, &&c_K_NE_1_0_1,
      &&c_K_NE_1_0_2, &&c_K_NE_1_1_0, &&c_K_NE_1_1_1, &&c_K_NE_1_1_2, &&c_K_NE_1_2_0, &&c_K_NE_1_2_1,
      &&c_K_NE_1_2_2, &&logic, &&logic, &&index, &&append, &&new_collection, &&push, &&make_function, &&capture};
  static_assert(sizeof labels / sizeof labels[0] == kLabels, "a handler for each form");
  if (!e) {
    s_labels = labels;
    return;
  }
  if (!s_labels) s_labels = labels;
  StackImpl* stack = e->stackImpl();
  Run r;
  r.e = e;
  r.cells = &stack->cells();
  r.result = e->resultObject();
  r.refused = refused;
  r.unit = nullptr;
  r.table = nullptr;
  CellStore* const cells = r.cells;
  const bool bounded = s_budget != ~(u64)0;
  u64 budget = s_budget;
  Cell* F = nullptr;
  Cell* R = nullptr;
  Cell* K = nullptr;
  Cell* RES = nullptr;
  u32 base = 0;
  // The highest base whose frame the cells have room for.
  u64 frameLimit = 0;
  // The CALL being entered.
  Step* callStep = nullptr;
  Step* s = resume(r);
  if (!s) return;

// The places kept at hand, after the cells or the unit changed.
#define LOAD()                                                                     \
  do {                                                                             \
    base = cells->base();                                                          \
    F = cells->slotCells() + base;                                                 \
    R = cells->registerCells();                                                    \
    K = r.table->constants.data();                                                 \
    RES = cells->resultCell();                                                     \
    FRAME_LIMIT();                                                                 \
  } while (0)
// The highest base a FRAME raises to without making room: the room less
// the table's locals, which grow as more of its code is decoded.
#define FRAME_LIMIT()                                                                                          \
  (frameLimit = (u64)cells->room() >= (u64)r.table->maxLocal + 1 ? (u64)cells->room() - r.table->maxLocal - 1 \
                                                                 : 0)
#define DISPATCH() goto* s->code
#define NEXT()       \
  do {               \
    s = s + 1;       \
    DISPATCH();      \
  } while (0)
#define SPEND()                            \
  do {                                     \
    if (__builtin_expect(!budget, 0)) {    \
      s_budgetRanOut = true;               \
      goto leave;                          \
    }                                      \
    --budget;                              \
  } while (0)
#define CELL(i) cellOf(r, s, i)
// An operand's cell and id where its place is known: 0 a slot of the
// frame, 1 a register, 2 a constant, 3 the result.
#define PLACE(c, i)                                                          \
  ((c) == 0   ? reinterpret_cast<Cell*>(reinterpret_cast<char*>(F) + s->at[i]) \
   : (c) == 1 ? reinterpret_cast<Cell*>(reinterpret_cast<char*>(R) + s->at[i]) \
   : (c) == 2 ? reinterpret_cast<Cell*>(reinterpret_cast<char*>(K) + s->at[i]) \
              : RES)
#define PLACE_ID(c, i)                                       \
  ((c) == 0   ? (u64)(u32)((s32)base + (s->at[i] >> 4))        \
   : (c) == 1 ? (u64)(kRegisterId | ((u32)s->at[i] >> 4))      \
              : (u64)kResultId)
// After a handler's general helper: a value it could not make whole ends
// the run past the instruction.
#define AFTER_SLOW()                                         \
  do {                                                       \
    if (__builtin_expect(Utils::refusedSince(refused), 0)) { \
      s = s + 1;                                             \
      goto leave;                                            \
    }                                                        \
    NEXT();                                                  \
  } while (0)

  LOAD();
  DISPATCH();

general : {
  // One instruction the general way, on the same cells; its step is not
  // read again (the instruction may change the code and its steps).
  ++s_generalRun;
  e->setPc(s->pc + 1);
  if (bounded) s_budget = budget;
  interpret(e, s->word, r.unit);
  if (bounded) budget = s_budget;
  if (!e->isRunning() || !r.result->state() || Utils::refusedSince(refused)) goto done;
  s = resume(r);
  if (!s) goto done;
  LOAD();
  DISPATCH();
}

end:
  e->setPc(s->pc);
  goto done;

go_to:
  s = s->jump;
  DISPATCH();

jump:
  SPEND();
  s = s->jump;
  DISPATCH();

// BRANCH on a boolean or an integer in a slot or a register.
#define BRANCH_AT(c)                                                            \
  branch_##c : {                                                                \
    SPEND();                                                                    \
    const Cell* cond = PLACE(c, 0);                                             \
    const u32 tag = tagOf(*cond);                                               \
    if (__builtin_expect(tag == CELL_BOOLEAN || tag == CELL_INTEGER, 1)) {      \
      s = payloadOf(*cond) ? s->jump : s->other;                                \
      DISPATCH();                                                               \
    }                                                                           \
    goto branch_on;                                                             \
  }
  BRANCH_AT(0)
  BRANCH_AT(1)
#undef BRANCH_AT

branch:
  SPEND();
branch_on : {
  const Cell* c = CELL(0);
  bool taken;
  const u32 tag = tagOf(*c);
  if (tag == CELL_BOOLEAN || tag == CELL_INTEGER)
    taken = payloadOf(*c) != 0;
  else if (!reach(r, s, 0))
    goto general;
  else
    taken = cellTruth(*c);
  s = taken ? s->jump : s->other;
  DISPATCH();
}

frame : {
  const s32 delta = (s32)s->raw;
  if (delta > 0) {
    const u64 to = (u64)base + (u32)delta;
    if (__builtin_expect(to > frameLimit, 0)) {
      if (to > 0xFFFFFFFFull) goto general;
      cells->setBaseOnly((u32)to);
      if (!cells->ensureRoom(to + r.table->maxLocal + 1)) {
        cells->setBaseOnly(base);
        goto general;
      }
      reload(r);
      LOAD();
      NEXT();
    }
    base = (u32)to;
    cells->setBaseOnly(base);
    F += delta;
    r.bases[W_FRAME] = F;
    NEXT();
  }
  const s64 to = (s64)base + delta;
  if (to < 0) goto general;
  cells->setBase((u32)to);
  base = (u32)to;
  F = cells->slotCells() + base;
  r.bases[W_FRAME] = F;
  if (s->branches) {
    s = s + 1;
    goto move_1_3;
  }
  NEXT();
}

line:
  e->recordLine((s32)s->raw);
  if (__builtin_expect(e->hasListener(), 0)) {
    // Listeners hear it with the pc past it; they may do anything.
    e->setPc(s->next);
    if (bounded) s_budget = budget;
    e->setLine((s32)s->raw);
    if (bounded) budget = s_budget;
    if (!e->isRunning() || !r.result->state() || Utils::refusedSince(refused)) goto done;
    s = resume(r);
    if (!s) goto done;
    LOAD();
    DISPATCH();
  }
  NEXT();

// MOVE from a place into a slot (a store in place), a register (the
// register shares the variant) or the result (a copy).
#define MOVE_AT(d, c)                                                                        \
  move_##d##_##c : {                                                                         \
    Cell* src = PLACE(c, 1);                                                                 \
    if ((d) == 0) {                                                                          \
      Cell* dst = PLACE(0, 0);                                                               \
      if (tagOf(*dst) == CELL_GAP) cells->extendTo(PLACE_ID(0, 0));                          \
      if (__builtin_expect((dst->head & (kTagBits | kLinked)) <= CELL_NULL, 1) &&            \
          tagOf(*src) <= CELL_FLOAT) {                                                       \
        dst->head = tagOf(*src);                                                             \
        dst->body = src->body;                                                               \
        NEXT();                                                                              \
      }                                                                                      \
    } else if ((d) == 1) {                                                                   \
      Cell* dst = PLACE(1, 0);                                                               \
      if ((c) != 2 && linkQuickly(cells, dst, PLACE_ID(1, 0), src, PLACE_ID(c, 1))) NEXT(); \
      if (tagOf(*src) == CELL_REF) {                                                         \
        cells->holdVariant(dst, refOf(*src));                                                \
        NEXT();                                                                              \
      }                                                                                      \
    } else {                                                                                 \
      Cell* dst = RES;                                                                       \
      u32 tag = tagOf(*src);                                                                 \
      u32 bits = payloadOf(*src);                                                            \
      if (tag == CELL_REF && plainOfVariant(refOf(*src), &tag, &bits)) {                     \
        cells->putPlain(dst, tag, bits);                                                     \
        NEXT();                                                                              \
      }                                                                                      \
      if (tag <= CELL_FLOAT || tag == CELL_TEXT) {                                           \
        const u64 oldHead = cells->leave(dst);                                                                   \
        const u64 oldBody = dst->body;                                                                     \
        if (tag == CELL_TEXT)                                                                \
          new (&dst->body) Utils::String(textOf(*src));                                      \
        else                                                                                 \
          dst->body = src->body;                                                             \
        dst->head = tag;                                                                     \
        cells->releaseHeld(oldHead, oldBody);                                       \
        NEXT();                                                                              \
      }                                                                                      \
    }                                                                                        \
    goto move;                                                                               \
  }
  MOVE_AT(0, 0)
  MOVE_AT(0, 1)
  MOVE_AT(0, 2)
  MOVE_AT(0, 3)
  MOVE_AT(1, 0)
  MOVE_AT(1, 1)
  MOVE_AT(1, 2)
  MOVE_AT(1, 3)
  MOVE_AT(2, 0)
  MOVE_AT(2, 1)
  MOVE_AT(2, 2)
  MOVE_AT(2, 3)
#undef MOVE_AT

// A register's value back from the frame's slot, only such moves before
// the return: a slot holding its value alone goes with the frame, so the
// register takes the value without a link to it.
move_restore : {
  // The run of them at once, then the return.
  do {
    Cell* src = PLACE(0, 1);
    if (__builtin_expect((src->head & (kTagBits | kLinked)) > CELL_FLOAT, 0)) goto move_1_0;
    cells->putPlain(PLACE(1, 0), tagOf(*src), src->body);
    ++s;
  } while (s->kind == K_MOVE && s->branches);
  DISPATCH();
}

move:
  // Operand 0: a register holds no variant.
  if (s->where[0] == W_REG && s->where[1] == W_NONE) {
    cells->clear(CELL(0));
    NEXT();
  }
  if (!moveOnCells(r, s, false)) goto general;
  AFTER_SLOW();

// BIND into a slot: it holds the place's variant itself.
#define BIND_AT(c)                                                                          \
  bind_##c : {                                                                              \
    Cell* dst = PLACE(0, 0);                                                                \
    const u32 was = tagOf(*dst);                                                            \
    if (was != CELL_BELOW) {                                                                \
      if (was == CELL_GAP) cells->extendTo(PLACE_ID(0, 0));                                 \
      Cell* src = PLACE(c, 1);                                                              \
      if (tagOf(*src) == CELL_REF) {                                                        \
        cells->holdVariant(dst, refOf(*src));                                               \
        NEXT();                                                                             \
      }                                                                                     \
      if ((c) != 2 && linkQuickly(cells, dst, PLACE_ID(0, 0), src, PLACE_ID(c, 1))) NEXT(); \
    }                                                                                       \
    goto bind;                                                                              \
  }
  BIND_AT(0)
  BIND_AT(1)
  BIND_AT(2)
  BIND_AT(3)
#undef BIND_AT

bind:
  if (!moveOnCells(r, s, true)) goto general;
  AFTER_SLOW();

detach : {
  // A run of them at once (raw: how many from here).
  for (u32 left = s->raw;; ++s) {
    Cell* c = PLACE(0, 0);
    const u32 tag = tagOf(*c);
    // A value in its cell becomes the slot's own: its ring keeps the
    // variant they shared.
    if (tag <= CELL_FLOAT || tag == CELL_TEXT) {
      cells->leave(c);
    } else {
      if (!reach(r, s, 0) || !cells->detach(c, PLACE_ID(0, 0))) goto general;
      if (__builtin_expect(Utils::refusedSince(refused), 0)) {
        s = s + 1;
        goto leave;
      }
    }
    if (left <= 1) break;
    --left;
  }
  NEXT();
}

// ASSIGN ":=" of a plain value into a slot no one else shares.
#define ASSIGN_AT(c)                                                                         \
  assign_##c : {                                                                             \
    Cell* t = PLACE(0, 0);                                                                   \
    if (tagOf(*t) == CELL_GAP) cells->extendTo(PLACE_ID(0, 0));                              \
    const Cell* v = PLACE(c, 1);                                                             \
    if (__builtin_expect((t->head & (kTagBits | kLinked)) <= CELL_FLOAT, 1)) {               \
      u32 tag = tagOf(*v), bits = payloadOf(*v);                                             \
      if (tag <= CELL_FLOAT || (tag == CELL_REF && plainOfVariant(refOf(*v), &tag, &bits))) { \
        t->head = tag;                                                                       \
        t->body = bits;                                                                      \
        NEXT();                                                                              \
      }                                                                                      \
    }                                                                                        \
    goto assign;                                                                             \
  }
  ASSIGN_AT(0)
  ASSIGN_AT(1)
  ASSIGN_AT(2)
#undef ASSIGN_AT

assign:
  if (!assignOnCells(r, s)) goto general;
  AFTER_SLOW();

assign_indexed : {
  // A plain value over a plain element of a collection, by an integer:
  // written where it lies (nothing is let go of, so no code runs); over a
  // map's plain value no other location holds, as putOnCells writes it.
  const Cell* index = CELL(0);
  const Cell* container = CELL(1);
  const Cell* value = CELL(2);
  const u32 valueTag = tagOf(*value);
  if (s->raw == OP_ASSIGN && tagOf(*index) == CELL_INTEGER && tagOf(*container) == CELL_REF &&
      (valueTag <= CELL_FLOAT || valueTag == CELL_REF)) {
    VariantImpl* held = refOf(*container);
    if (ZytVariantMap* m = valueTag != CELL_REF ? held->heldMap() : nullptr)
      if (putPlainOverMapValue(m, *index, *value)) NEXT();
    if (ZytVariantCollection* c = held->heldCollection()) {
      auto* elements = static_cast<VariantCollectionImpl*>(c);
      u32 position = 0;
      if (normalizeIndex(integerOf(*index), elementCount(elements), &position) >= 0) {
        auto* e = static_cast<VariantImpl*>(elements->at(position));
        if (e && e->holdsNothing()) {
          if (valueTag != CELL_REF) {
            putInlineValue(e, *value);
            NEXT();
          }
          if (e->assignPlain(refOf(*value))) NEXT();
        }
      }
    }
  }
  if (!assignIndexedOnCells(r, s)) goto general;
  AFTER_SLOW();
}

get_member:
  if (!getMemberOnCells(r, s)) goto general;
  AFTER_SLOW();

call : {
  SPEND();
  callStep = s;
  const Cell* fc = CELL(0);
  if (tagOf(*fc) != CELL_REF) goto general;
  VariantImpl* function = refOf(*fc);
  if (function->kind() != VARIANT_FUNCTION) goto general;
  if (__builtin_expect(!cacheHolds(s->cache, function), 0) && !findCallee(r, s, function)) goto general;
  goto call_enter;
}

// A BIND leading a call's arguments: the BINDs, the FRAME and the CALL at
// once. A parameter the callee detaches first takes a copy of an inline
// value (as its detach would have found it); the others are bound.
bind_call : {
  Step* const call = s->jump;
  const u32 d = call[-1].raw;
  Cell* fc = cellOf(r, call, 0);
  if (call->where[0] == W_FRAME) fc += d;
  if (tagOf(*fc) != CELL_REF || (u64)base + d > frameLimit) goto bind;
  VariantImpl* function = refOf(*fc);
  if (function->kind() != VARIANT_FUNCTION) goto bind;
  CallCache* c = call->cache;
  if (__builtin_expect(!cacheHolds(c, function), 0) && !findCallee(r, call, function)) goto bind;
  if (__builtin_expect(!roomForCall(r, c, base + d, call->raw), 0)) {
    if (!makeRoomForCall(r, c, base + d, call->raw)) goto bind;
    reload(r);
    LOAD();
  }
  SPEND();
  const u32 detached = c->detached;
  for (Step* b = s; b != call - 1; ++b) {
    Cell* dst = cellOf(r, b, 0);
    const u32 dstId = base + (u32)(b->at[0] / (s32)sizeof(Cell));
    if (tagOf(*dst) == CELL_GAP) cells->extendTo(dstId);
    const Cell* src = cellOf(r, b, 1);
    const u32 tag = tagOf(*src);
    const u32 param = (u32)(b->at[0] / (s32)sizeof(Cell)) - d;
    if ((tag <= CELL_FLOAT || tag == CELL_TEXT) && param < 32 && (detached >> param & 1)) {
      if (tag == CELL_TEXT)
        cells->copyInto(dst, *src);
      else
        cells->putPlain(dst, tag, src->body);
      continue;
    }
    if (tag == CELL_REF) {
      cells->holdVariant(dst, refOf(*src));
      continue;
    }
    if (b->where[1] != W_CONST && linkQuickly(cells, dst, dstId, const_cast<Cell*>(src), idOf(r, b, 1))) continue;
    if (!moveOnCells(r, b, true)) {
      s = b;
      goto general;
    }
    if (__builtin_expect(Utils::refusedSince(refused), 0)) {
      s = b + 1;
      goto leave;
    }
  }
  base += d;
  cells->setBaseOnly(base);
  F += d;
  r.bases[W_FRAME] = F;
  callStep = s = call;
  goto call_enter;
}

call_enter : {
  // callStep's callee, found and cached, the frame raised for it.
  CallCache* c = callStep->cache;
  CellSteps* const t = c->table;
  const u32 n = callStep->raw;
  StackImpl* const closure = c->branch->closureStack();
  const u32 k = closure ? closure->size() : 0;
  if (__builtin_expect(!roomForCall(r, c, base, n), 0)) {
    if (!makeRoomForCall(r, c, base, n)) goto general;
    reload(r);
    LOAD();
  }
  if (k) {
    // The captured values are bound after the arguments.
    cells->extendTo(base + n + k - 1);
    const Cell* from = closure->cells().slotCells();
    for (u32 j = 0; j < k; ++j) {
      Cell* to = F + n + j;
      if (__builtin_expect(tagOf(from[j]) == CELL_REF && !(to->head & (kOwnsBit | kLinked)), 1)) {
        refOf(from[j])->AddRef();
        *to = from[j];
      } else {
        cells->holdVariant(to, closure->slotIfThere(j));
      }
    }
  }
  ++s_callsRun;
  e->setPc(callStep->next);
  if (c->callee == r.unit) {
    e->enterSameCode(c->branch->entry());
  } else {
    ComRef<ZytScript> code(c->callee);
    e->enterCode(code, c->branch->entry());
    r.unit = c->callee;
  }
  ExecutionImpl::CallFrame* f = e->topFrame();
  f->step = callStep + 1;
  f->epoch = r.table->epoch;
  if (t != r.table) {
    r.table = t;
    reload(r);
    LOAD();
  } else {
    // Finding the callee may have decoded more of this table.
    FRAME_LIMIT();
  }
  s = c->entry;
  DISPATCH();
}

return_ : {
  ExecutionImpl::CallFrame* f = e->topFrame();
  if (!f) {
    e->setPc(r.unit->codeSize() + 1);
    goto done;
  }
  Step* back = static_cast<Step*>(f->step);
  const u32 epoch = f->epoch;
  e->popFrame();
  ScriptImpl* u = e->codeImpl();
  if (u == r.unit && back && r.table->epoch == epoch) {
    s = back;
    DISPATCH();
  }
  CellSteps* t = u ? u->cellSteps() : nullptr;
  if (back && t && t->epoch == epoch && u->codeSize() > e->pc()) {
    r.unit = u;
    r.table = t;
    if (!roomFor(r)) {
      s = back;
      goto leave;
    }
    reload(r);
    LOAD();
    s = back;
    DISPATCH();
  }
  s = resume(r);
  if (!s) goto done;
  LOAD();
  DISPATCH();
}

unary : {
  // "not" of a plain value.
  u32 tag = tagOf(*CELL(1)), bits = payloadOf(*CELL(1));
  if (s->kind == K_NOT && (tag <= CELL_FLOAT || (tag == CELL_REF && plainOfVariant(refOf(*CELL(1)), &tag, &bits)))) {
    const bool truth = tag == CELL_FLOAT ? floatOf(bits) != 0.0f : tag != CELL_NONE && bits != 0;
    if (storePlain(r, s, CELL_BOOLEAN, !truth)) NEXT();
  }
  if (!unaryOnCells(r, s)) goto general;
  AFTER_SLOW();
}

logic : {
  // "and" and "or" of plain values.
  Plain x, y;
  if (plainOf(*CELL(1), &x) && plainOf(*CELL(2), &y)) {
    const bool a = plainTruth(x), b = plainTruth(y);
    if (storePlain(r, s, CELL_BOOLEAN, s->kind == K_AND ? a && b : a || b)) NEXT();
  }
  goto binary;
}

// The arithmetic and comparison operators: the quick forms where the
// operands lie in slots, registers or constants and the result goes into a
// slot or a register, then the general forms on cells.
#define NUMERIC_AT(k, d, a, b)                                                              \
  n_##k##_##d##_##a##_##b : {                                                               \
    u32 tag, bits;                                                                          \
    if (__builtin_expect(quickNumeric<k>(*PLACE(a, 1), *PLACE(b, 2), &tag, &bits), 1) &&   \
        storeQuickly<d>(cells, PLACE(d, 0), tag, bits))                                     \
      NEXT();                                                                               \
    goto numeric;                                                                           \
  }
  NUMERIC_AT(K_ADD, 0, 0, 0)
  NUMERIC_AT(K_ADD, 0, 0, 1)
  NUMERIC_AT(K_ADD, 0, 0, 2)
  NUMERIC_AT(K_ADD, 0, 1, 0)
  NUMERIC_AT(K_ADD, 0, 1, 1)
  NUMERIC_AT(K_ADD, 0, 1, 2)
  NUMERIC_AT(K_ADD, 0, 2, 0)
  NUMERIC_AT(K_ADD, 0, 2, 1)
  NUMERIC_AT(K_ADD, 0, 2, 2)
  NUMERIC_AT(K_ADD, 1, 0, 0)
  NUMERIC_AT(K_ADD, 1, 0, 1)
  NUMERIC_AT(K_ADD, 1, 0, 2)
  NUMERIC_AT(K_ADD, 1, 1, 0)
  NUMERIC_AT(K_ADD, 1, 1, 1)
  NUMERIC_AT(K_ADD, 1, 1, 2)
  NUMERIC_AT(K_ADD, 1, 2, 0)
  NUMERIC_AT(K_ADD, 1, 2, 1)
  NUMERIC_AT(K_ADD, 1, 2, 2)
  NUMERIC_AT(K_SUB, 0, 0, 0)
  NUMERIC_AT(K_SUB, 0, 0, 1)
  NUMERIC_AT(K_SUB, 0, 0, 2)
  NUMERIC_AT(K_SUB, 0, 1, 0)
  NUMERIC_AT(K_SUB, 0, 1, 1)
  NUMERIC_AT(K_SUB, 0, 1, 2)
  NUMERIC_AT(K_SUB, 0, 2, 0)
  NUMERIC_AT(K_SUB, 0, 2, 1)
  NUMERIC_AT(K_SUB, 0, 2, 2)
  NUMERIC_AT(K_SUB, 1, 0, 0)
  NUMERIC_AT(K_SUB, 1, 0, 1)
  NUMERIC_AT(K_SUB, 1, 0, 2)
  NUMERIC_AT(K_SUB, 1, 1, 0)
  NUMERIC_AT(K_SUB, 1, 1, 1)
  NUMERIC_AT(K_SUB, 1, 1, 2)
  NUMERIC_AT(K_SUB, 1, 2, 0)
  NUMERIC_AT(K_SUB, 1, 2, 1)
  NUMERIC_AT(K_SUB, 1, 2, 2)
  NUMERIC_AT(K_MUL, 0, 0, 0)
  NUMERIC_AT(K_MUL, 0, 0, 1)
  NUMERIC_AT(K_MUL, 0, 0, 2)
  NUMERIC_AT(K_MUL, 0, 1, 0)
  NUMERIC_AT(K_MUL, 0, 1, 1)
  NUMERIC_AT(K_MUL, 0, 1, 2)
  NUMERIC_AT(K_MUL, 0, 2, 0)
  NUMERIC_AT(K_MUL, 0, 2, 1)
  NUMERIC_AT(K_MUL, 0, 2, 2)
  NUMERIC_AT(K_MUL, 1, 0, 0)
  NUMERIC_AT(K_MUL, 1, 0, 1)
  NUMERIC_AT(K_MUL, 1, 0, 2)
  NUMERIC_AT(K_MUL, 1, 1, 0)
  NUMERIC_AT(K_MUL, 1, 1, 1)
  NUMERIC_AT(K_MUL, 1, 1, 2)
  NUMERIC_AT(K_MUL, 1, 2, 0)
  NUMERIC_AT(K_MUL, 1, 2, 1)
  NUMERIC_AT(K_MUL, 1, 2, 2)
  NUMERIC_AT(K_DIV, 0, 0, 0)
  NUMERIC_AT(K_DIV, 0, 0, 1)
  NUMERIC_AT(K_DIV, 0, 0, 2)
  NUMERIC_AT(K_DIV, 0, 1, 0)
  NUMERIC_AT(K_DIV, 0, 1, 1)
  NUMERIC_AT(K_DIV, 0, 1, 2)
  NUMERIC_AT(K_DIV, 0, 2, 0)
  NUMERIC_AT(K_DIV, 0, 2, 1)
  NUMERIC_AT(K_DIV, 0, 2, 2)
  NUMERIC_AT(K_DIV, 1, 0, 0)
  NUMERIC_AT(K_DIV, 1, 0, 1)
  NUMERIC_AT(K_DIV, 1, 0, 2)
  NUMERIC_AT(K_DIV, 1, 1, 0)
  NUMERIC_AT(K_DIV, 1, 1, 1)
  NUMERIC_AT(K_DIV, 1, 1, 2)
  NUMERIC_AT(K_DIV, 1, 2, 0)
  NUMERIC_AT(K_DIV, 1, 2, 1)
  NUMERIC_AT(K_DIV, 1, 2, 2)
  NUMERIC_AT(K_MOD, 0, 0, 0)
  NUMERIC_AT(K_MOD, 0, 0, 1)
  NUMERIC_AT(K_MOD, 0, 0, 2)
  NUMERIC_AT(K_MOD, 0, 1, 0)
  NUMERIC_AT(K_MOD, 0, 1, 1)
  NUMERIC_AT(K_MOD, 0, 1, 2)
  NUMERIC_AT(K_MOD, 0, 2, 0)
  NUMERIC_AT(K_MOD, 0, 2, 1)
  NUMERIC_AT(K_MOD, 0, 2, 2)
  NUMERIC_AT(K_MOD, 1, 0, 0)
  NUMERIC_AT(K_MOD, 1, 0, 1)
  NUMERIC_AT(K_MOD, 1, 0, 2)
  NUMERIC_AT(K_MOD, 1, 1, 0)
  NUMERIC_AT(K_MOD, 1, 1, 1)
  NUMERIC_AT(K_MOD, 1, 1, 2)
  NUMERIC_AT(K_MOD, 1, 2, 0)
  NUMERIC_AT(K_MOD, 1, 2, 1)
  NUMERIC_AT(K_MOD, 1, 2, 2)
  NUMERIC_AT(K_LE, 0, 0, 0)
  NUMERIC_AT(K_LE, 0, 0, 1)
  NUMERIC_AT(K_LE, 0, 0, 2)
  NUMERIC_AT(K_LE, 0, 1, 0)
  NUMERIC_AT(K_LE, 0, 1, 1)
  NUMERIC_AT(K_LE, 0, 1, 2)
  NUMERIC_AT(K_LE, 0, 2, 0)
  NUMERIC_AT(K_LE, 0, 2, 1)
  NUMERIC_AT(K_LE, 0, 2, 2)
  NUMERIC_AT(K_LE, 1, 0, 0)
  NUMERIC_AT(K_LE, 1, 0, 1)
  NUMERIC_AT(K_LE, 1, 0, 2)
  NUMERIC_AT(K_LE, 1, 1, 0)
  NUMERIC_AT(K_LE, 1, 1, 1)
  NUMERIC_AT(K_LE, 1, 1, 2)
  NUMERIC_AT(K_LE, 1, 2, 0)
  NUMERIC_AT(K_LE, 1, 2, 1)
  NUMERIC_AT(K_LE, 1, 2, 2)
  NUMERIC_AT(K_LT, 0, 0, 0)
  NUMERIC_AT(K_LT, 0, 0, 1)
  NUMERIC_AT(K_LT, 0, 0, 2)
  NUMERIC_AT(K_LT, 0, 1, 0)
  NUMERIC_AT(K_LT, 0, 1, 1)
  NUMERIC_AT(K_LT, 0, 1, 2)
  NUMERIC_AT(K_LT, 0, 2, 0)
  NUMERIC_AT(K_LT, 0, 2, 1)
  NUMERIC_AT(K_LT, 0, 2, 2)
  NUMERIC_AT(K_LT, 1, 0, 0)
  NUMERIC_AT(K_LT, 1, 0, 1)
  NUMERIC_AT(K_LT, 1, 0, 2)
  NUMERIC_AT(K_LT, 1, 1, 0)
  NUMERIC_AT(K_LT, 1, 1, 1)
  NUMERIC_AT(K_LT, 1, 1, 2)
  NUMERIC_AT(K_LT, 1, 2, 0)
  NUMERIC_AT(K_LT, 1, 2, 1)
  NUMERIC_AT(K_LT, 1, 2, 2)
  NUMERIC_AT(K_GT, 0, 0, 0)
  NUMERIC_AT(K_GT, 0, 0, 1)
  NUMERIC_AT(K_GT, 0, 0, 2)
  NUMERIC_AT(K_GT, 0, 1, 0)
  NUMERIC_AT(K_GT, 0, 1, 1)
  NUMERIC_AT(K_GT, 0, 1, 2)
  NUMERIC_AT(K_GT, 0, 2, 0)
  NUMERIC_AT(K_GT, 0, 2, 1)
  NUMERIC_AT(K_GT, 0, 2, 2)
  NUMERIC_AT(K_GT, 1, 0, 0)
  NUMERIC_AT(K_GT, 1, 0, 1)
  NUMERIC_AT(K_GT, 1, 0, 2)
  NUMERIC_AT(K_GT, 1, 1, 0)
  NUMERIC_AT(K_GT, 1, 1, 1)
  NUMERIC_AT(K_GT, 1, 1, 2)
  NUMERIC_AT(K_GT, 1, 2, 0)
  NUMERIC_AT(K_GT, 1, 2, 1)
  NUMERIC_AT(K_GT, 1, 2, 2)
  NUMERIC_AT(K_GE, 0, 0, 0)
  NUMERIC_AT(K_GE, 0, 0, 1)
  NUMERIC_AT(K_GE, 0, 0, 2)
  NUMERIC_AT(K_GE, 0, 1, 0)
  NUMERIC_AT(K_GE, 0, 1, 1)
  NUMERIC_AT(K_GE, 0, 1, 2)
  NUMERIC_AT(K_GE, 0, 2, 0)
  NUMERIC_AT(K_GE, 0, 2, 1)
  NUMERIC_AT(K_GE, 0, 2, 2)
  NUMERIC_AT(K_GE, 1, 0, 0)
  NUMERIC_AT(K_GE, 1, 0, 1)
  NUMERIC_AT(K_GE, 1, 0, 2)
  NUMERIC_AT(K_GE, 1, 1, 0)
  NUMERIC_AT(K_GE, 1, 1, 1)
  NUMERIC_AT(K_GE, 1, 1, 2)
  NUMERIC_AT(K_GE, 1, 2, 0)
  NUMERIC_AT(K_GE, 1, 2, 1)
  NUMERIC_AT(K_GE, 1, 2, 2)
  NUMERIC_AT(K_EQ, 0, 0, 0)
  NUMERIC_AT(K_EQ, 0, 0, 1)
  NUMERIC_AT(K_EQ, 0, 0, 2)
  NUMERIC_AT(K_EQ, 0, 1, 0)
  NUMERIC_AT(K_EQ, 0, 1, 1)
  NUMERIC_AT(K_EQ, 0, 1, 2)
  NUMERIC_AT(K_EQ, 0, 2, 0)
  NUMERIC_AT(K_EQ, 0, 2, 1)
  NUMERIC_AT(K_EQ, 0, 2, 2)
  NUMERIC_AT(K_EQ, 1, 0, 0)
  NUMERIC_AT(K_EQ, 1, 0, 1)
  NUMERIC_AT(K_EQ, 1, 0, 2)
  NUMERIC_AT(K_EQ, 1, 1, 0)
  NUMERIC_AT(K_EQ, 1, 1, 1)
  NUMERIC_AT(K_EQ, 1, 1, 2)
  NUMERIC_AT(K_EQ, 1, 2, 0)
  NUMERIC_AT(K_EQ, 1, 2, 1)
  NUMERIC_AT(K_EQ, 1, 2, 2)
  NUMERIC_AT(K_NE, 0, 0, 0)
  NUMERIC_AT(K_NE, 0, 0, 1)
  NUMERIC_AT(K_NE, 0, 0, 2)
  NUMERIC_AT(K_NE, 0, 1, 0)
  NUMERIC_AT(K_NE, 0, 1, 1)
  NUMERIC_AT(K_NE, 0, 1, 2)
  NUMERIC_AT(K_NE, 0, 2, 0)
  NUMERIC_AT(K_NE, 0, 2, 1)
  NUMERIC_AT(K_NE, 0, 2, 2)
  NUMERIC_AT(K_NE, 1, 0, 0)
  NUMERIC_AT(K_NE, 1, 0, 1)
  NUMERIC_AT(K_NE, 1, 0, 2)
  NUMERIC_AT(K_NE, 1, 1, 0)
  NUMERIC_AT(K_NE, 1, 1, 1)
  NUMERIC_AT(K_NE, 1, 1, 2)
  NUMERIC_AT(K_NE, 1, 2, 0)
  NUMERIC_AT(K_NE, 1, 2, 1)
  NUMERIC_AT(K_NE, 1, 2, 2)
#undef NUMERIC_AT

// A comparison and the BRANCH on its result: the result stored, then on
// to the BRANCH's target.
#define COMPARE_AT(k, d, a, b)                                                              \
  c_##k##_##d##_##a##_##b : {                                                               \
    u32 tag, bits;                                                                          \
    if (__builtin_expect(quickNumeric<k>(*PLACE(a, 1), *PLACE(b, 2), &tag, &bits), 1) &&   \
        storeQuickly<d>(cells, PLACE(d, 0), tag, bits)) {                                   \
      SPEND();                                                                              \
      s = bits ? s->jump : s->other;                                                        \
      DISPATCH();                                                                           \
    }                                                                                       \
    goto numeric;                                                                           \
  }
  COMPARE_AT(K_LE, 0, 0, 0)
  COMPARE_AT(K_LE, 0, 0, 1)
  COMPARE_AT(K_LE, 0, 0, 2)
  COMPARE_AT(K_LE, 0, 1, 0)
  COMPARE_AT(K_LE, 0, 1, 1)
  COMPARE_AT(K_LE, 0, 1, 2)
  COMPARE_AT(K_LE, 0, 2, 0)
  COMPARE_AT(K_LE, 0, 2, 1)
  COMPARE_AT(K_LE, 0, 2, 2)
  COMPARE_AT(K_LE, 1, 0, 0)
  COMPARE_AT(K_LE, 1, 0, 1)
  COMPARE_AT(K_LE, 1, 0, 2)
  COMPARE_AT(K_LE, 1, 1, 0)
  COMPARE_AT(K_LE, 1, 1, 1)
  COMPARE_AT(K_LE, 1, 1, 2)
  COMPARE_AT(K_LE, 1, 2, 0)
  COMPARE_AT(K_LE, 1, 2, 1)
  COMPARE_AT(K_LE, 1, 2, 2)
  COMPARE_AT(K_LT, 0, 0, 0)
  COMPARE_AT(K_LT, 0, 0, 1)
  COMPARE_AT(K_LT, 0, 0, 2)
  COMPARE_AT(K_LT, 0, 1, 0)
  COMPARE_AT(K_LT, 0, 1, 1)
  COMPARE_AT(K_LT, 0, 1, 2)
  COMPARE_AT(K_LT, 0, 2, 0)
  COMPARE_AT(K_LT, 0, 2, 1)
  COMPARE_AT(K_LT, 0, 2, 2)
  COMPARE_AT(K_LT, 1, 0, 0)
  COMPARE_AT(K_LT, 1, 0, 1)
  COMPARE_AT(K_LT, 1, 0, 2)
  COMPARE_AT(K_LT, 1, 1, 0)
  COMPARE_AT(K_LT, 1, 1, 1)
  COMPARE_AT(K_LT, 1, 1, 2)
  COMPARE_AT(K_LT, 1, 2, 0)
  COMPARE_AT(K_LT, 1, 2, 1)
  COMPARE_AT(K_LT, 1, 2, 2)
  COMPARE_AT(K_GT, 0, 0, 0)
  COMPARE_AT(K_GT, 0, 0, 1)
  COMPARE_AT(K_GT, 0, 0, 2)
  COMPARE_AT(K_GT, 0, 1, 0)
  COMPARE_AT(K_GT, 0, 1, 1)
  COMPARE_AT(K_GT, 0, 1, 2)
  COMPARE_AT(K_GT, 0, 2, 0)
  COMPARE_AT(K_GT, 0, 2, 1)
  COMPARE_AT(K_GT, 0, 2, 2)
  COMPARE_AT(K_GT, 1, 0, 0)
  COMPARE_AT(K_GT, 1, 0, 1)
  COMPARE_AT(K_GT, 1, 0, 2)
  COMPARE_AT(K_GT, 1, 1, 0)
  COMPARE_AT(K_GT, 1, 1, 1)
  COMPARE_AT(K_GT, 1, 1, 2)
  COMPARE_AT(K_GT, 1, 2, 0)
  COMPARE_AT(K_GT, 1, 2, 1)
  COMPARE_AT(K_GT, 1, 2, 2)
  COMPARE_AT(K_GE, 0, 0, 0)
  COMPARE_AT(K_GE, 0, 0, 1)
  COMPARE_AT(K_GE, 0, 0, 2)
  COMPARE_AT(K_GE, 0, 1, 0)
  COMPARE_AT(K_GE, 0, 1, 1)
  COMPARE_AT(K_GE, 0, 1, 2)
  COMPARE_AT(K_GE, 0, 2, 0)
  COMPARE_AT(K_GE, 0, 2, 1)
  COMPARE_AT(K_GE, 0, 2, 2)
  COMPARE_AT(K_GE, 1, 0, 0)
  COMPARE_AT(K_GE, 1, 0, 1)
  COMPARE_AT(K_GE, 1, 0, 2)
  COMPARE_AT(K_GE, 1, 1, 0)
  COMPARE_AT(K_GE, 1, 1, 1)
  COMPARE_AT(K_GE, 1, 1, 2)
  COMPARE_AT(K_GE, 1, 2, 0)
  COMPARE_AT(K_GE, 1, 2, 1)
  COMPARE_AT(K_GE, 1, 2, 2)
  COMPARE_AT(K_EQ, 0, 0, 0)
  COMPARE_AT(K_EQ, 0, 0, 1)
  COMPARE_AT(K_EQ, 0, 0, 2)
  COMPARE_AT(K_EQ, 0, 1, 0)
  COMPARE_AT(K_EQ, 0, 1, 1)
  COMPARE_AT(K_EQ, 0, 1, 2)
  COMPARE_AT(K_EQ, 0, 2, 0)
  COMPARE_AT(K_EQ, 0, 2, 1)
  COMPARE_AT(K_EQ, 0, 2, 2)
  COMPARE_AT(K_EQ, 1, 0, 0)
  COMPARE_AT(K_EQ, 1, 0, 1)
  COMPARE_AT(K_EQ, 1, 0, 2)
  COMPARE_AT(K_EQ, 1, 1, 0)
  COMPARE_AT(K_EQ, 1, 1, 1)
  COMPARE_AT(K_EQ, 1, 1, 2)
  COMPARE_AT(K_EQ, 1, 2, 0)
  COMPARE_AT(K_EQ, 1, 2, 1)
  COMPARE_AT(K_EQ, 1, 2, 2)
  COMPARE_AT(K_NE, 0, 0, 0)
  COMPARE_AT(K_NE, 0, 0, 1)
  COMPARE_AT(K_NE, 0, 0, 2)
  COMPARE_AT(K_NE, 0, 1, 0)
  COMPARE_AT(K_NE, 0, 1, 1)
  COMPARE_AT(K_NE, 0, 1, 2)
  COMPARE_AT(K_NE, 0, 2, 0)
  COMPARE_AT(K_NE, 0, 2, 1)
  COMPARE_AT(K_NE, 0, 2, 2)
  COMPARE_AT(K_NE, 1, 0, 0)
  COMPARE_AT(K_NE, 1, 0, 1)
  COMPARE_AT(K_NE, 1, 0, 2)
  COMPARE_AT(K_NE, 1, 1, 0)
  COMPARE_AT(K_NE, 1, 1, 1)
  COMPARE_AT(K_NE, 1, 1, 2)
  COMPARE_AT(K_NE, 1, 2, 0)
  COMPARE_AT(K_NE, 1, 2, 1)
  COMPARE_AT(K_NE, 1, 2, 2)
#undef COMPARE_AT

#define NUMERIC(label, k)                                                      \
  label : {                                                                    \
    u32 tag, bits;                                                             \
    if (__builtin_expect(quickNumeric<k>(*CELL(1), *CELL(2), &tag, &bits), 1)) { \
      if (storePlain(r, s, tag, bits)) NEXT();                                 \
    }                                                                          \
    goto numeric;                                                              \
  }
  NUMERIC(add, K_ADD)
  NUMERIC(sub, K_SUB)
  NUMERIC(mul, K_MUL)
  NUMERIC(div, K_DIV)
  NUMERIC(mod, K_MOD)
  NUMERIC(le, K_LE)
  NUMERIC(lt, K_LT)
  NUMERIC(gt, K_GT)
  NUMERIC(ge, K_GE)
  NUMERIC(eq, K_EQ)
  NUMERIC(ne, K_NE)
#undef NUMERIC

index : {
  // A collection's element or a map's value by an integer into a register,
  // which shares it (taking its count before letting go of what it held).
  const Cell* a = CELL(1);
  const Cell* b = CELL(2);
  if (s->where[0] == W_REG && tagOf(*a) == CELL_REF && tagOf(*b) == CELL_INTEGER) {
    if (ZytVariantCollection* c = refOf(*a)->heldCollection()) {
      auto* elements = static_cast<VariantCollectionImpl*>(c);
      u32 position = 0;
      if (normalizeIndex(integerOf(*b), elementCount(elements), &position) >= 0) {
        cells->holdVariant(CELL(0), elements->at(position));
        AFTER_SLOW();
      }
    }
    if (ZytVariantMap* m = refOf(*a)->heldMap())
      if (mapValueInto(cells, CELL(0), m, integerOf(*b))) AFTER_SLOW();
  }
}
numeric:
binary:
  if (!binaryOnCells(r, s)) goto general;
  AFTER_SLOW();

append : {
  // Numbers: the ADD alone, the ASSIGN after it.
  u32 tag, bits;
  if (quickNumeric<K_ADD>(*CELL(1), *CELL(2), &tag, &bits) && storePlain(r, s, tag, bits)) NEXT();
  bool cut = false;
  if (!appendOnCells(r, s, &cut)) goto numeric;
  s = s->jump;
  if (cut) goto leave;
  DISPATCH();
}

new_collection:
  if (!newCollectionOnCells(r, s)) goto general;
  NEXT();

push:
  if (appendElementOnCells(r, s)) {
    s = s[1].jump;
    DISPATCH();
  }
  if (!pushOnCells(r, s)) goto general;
  NEXT();

make_function:
  if (!makeFunctionOnCells(r, s)) goto general;
  AFTER_SLOW();

capture:
  if (!captureOnCells(r, s)) goto general;
  AFTER_SLOW();

leave:
  e->setPc(s->pc);
done:
  if (bounded) s_budget = budget;
  // Whoever reads the result or a register once the run ends gets its
  // variant without a request that could be refused.
  r.result->value();
  cells->stockSpares();
#undef AFTER_SLOW
#undef PLACE_ID
#undef PLACE
#undef CELL
#undef SPEND
#undef NEXT
#undef DISPATCH
#undef LOAD
#undef FRAME_LIMIT
}

}  // namespace Zy
