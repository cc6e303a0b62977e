// The floor under the rule interpreter: compiled words run by an idealised
// interpreter, the figure the engine's own is measured against. Values sit
// unboxed in the slots (no counted variants, no variant objects shared
// between locations, no memory or refusal checks, no listeners), the words
// are decoded once into threaded steps, DETACH steps and plain jumps vanish
// into the step before them, and the sequences the code generator emits
// around calls and returns run as one step each. It takes only the
// instructions fib's words use, integers only; it is no engine path.
#pragma once

#include <cstdint>

#include "game/script/interp.h"
#include "game/script/operators.h"
#include "game/script/varimpl.h"

namespace RuleFloor {

using namespace Zy;
using namespace Zy::Bytecode;

// Plain data, so copying a value is a struct assignment with no count to keep up. The handlers
// test kind before they use number.
struct Value {
  s32 kind;    // VARIANT_NONE, _BOOLEAN, _INTEGER or _FUNCTION
  s32 number;  // a function's index in the machine's table
};

// A location: the frame's base plus the offset (slots), or the offset
// alone (an address: registers, constants, the result).
struct Operand {
  // Picks an entry of run()'s bases: 0 is the current frame, 1 is a fixed zero. Both sorts of
  // location are then reached by one addition, without a test.
  u32 frame = 0;
  uintptr_t offset = 0;
};

// The order must match kHandlers in run(), which is indexed by these values. The kinds from
// S_MOVE2 to S_MOVE3_RETURN are made by fuse() alone, never by load(). S_KINDS sizes the table and
// also marks an operator load() does not take.
enum StepKind : u32 {
  S_JUMP,
  S_BRANCH,
  S_CALL,
  S_RETURN,
  S_FRAME,
  S_MOVE,
  S_DETACH,
  S_MAKE_FUNCTION,
  S_CLOSURE,
  S_LESS_EQUAL,
  S_ADD,
  S_SUBTRACT,
  S_MOVE2,
  S_MOVE2_RETURN,
  S_LESS_EQUAL_BRANCH,
  S_BIND_FRAME_CALL,
  S_FRAME_MOVE,
  S_SUBTRACT_BIND_FRAME_CALL,
  S_ADD_MOVE,
  S_MOVE3_RETURN,
  S_END,
  S_KINDS
};

struct Step {
  u32 kind = S_END;
  const void* handler = nullptr;
  u32 next = 0;  // step indexes
  // Word indexes while load() decodes, step indexes afterwards. A jump and a MAKE_FUNCTION use
  // taken alone, the latter for the function's entry.
  u32 taken = 0, notTaken = 0;
  s32 delta = 0;  // FRAME's
  u32 count = 0;  // CALL's arguments, MAKE_FUNCTION's arity
  Operand x[6];
};

// load() must succeed before run(), which can then be repeated. Decoded operands hold addresses of
// this object's own registers, constants and result, so a copied Machine would still read and
// write the original's.
class Machine {
public:
  // Decodes the unit's words; false when they hold anything the model
  // does not take.
  bool load(ZytScript* code) {
    const u32 size = code->codeSize();
    // An instruction takes at least one word, so there are never more steps than words. The extra
    // one is the closing S_END: 1023 words fit, 1024 do not.
    if (size + 1 > kSteps) return false;
    u32 constants = 0;
    for (VariantRef c; code->constant(constants, c.out()) >= 0 && c; c.reset(), ++constants) {
      if (constants == kConstants || c->kind() != VARIANT_INTEGER) return false;
      m_constants[constants] = Value{VARIANT_INTEGER, c->asInteger()};
    }
    // Maps a word index to the step that begins there. Words that are operands keep UNPATCHED,
    // which is how a jump into the middle of an instruction is noticed.
    u32 stepOf[kSteps];
    for (u32& k : stepOf) k = UNPATCHED;
    u32 n = 0;
    for (u32 pc = 0; pc < size;) {
      stepOf[pc] = n;
      Step& s = m_plain[n++];
      s = Step();
      const u32 word = code->code(pc++);
      // Decodes count operand words at pc into x[k] onwards, and moves pc past them only when all
      // were taken.
      auto take = [&](u32 k, u32 count) {
        for (u32 i = 0; i < count; ++i)
          if (!operandOf(code->code(pc + i), &s.x[k + i])) return false;
        pc += count;
        return true;
      };
      if (word & OPERATOR) {
        const u32 op = word & ~OPERATOR;
        if (op == ADDCLOSURE) {
          s.kind = S_CLOSURE;
          // The captured location must be a local, because the closure handler turns its address
          // into an index in m_stack. A register or constant has no such index.
          if (code->code(pc + 1) >> 24 != LOCAL || !take(0, 2)) return false;
        } else {
          s.kind = op == OP_LESS_EQUAL ? S_LESS_EQUAL : op == OP_ADD ? S_ADD : op == OP_SUBTRACT ? S_SUBTRACT : S_KINDS;
          if (s.kind == S_KINDS || !take(0, 3)) return false;
        }
      } else {
        switch (word) {
          case JUMP:
            s.kind = S_JUMP;
            s.taken = code->code(pc++);
            break;
          case BRANCH:
            s.kind = S_BRANCH;
            if (!take(0, 1)) return false;
            // An UNPATCHED target means falling through to the next instruction. For a BRANCH at
            // word 10 the operand is word 11, the targets are words 12 and 13, and an UNPATCHED
            // one becomes 14.
            s.taken = code->code(pc);
            s.notTaken = code->code(pc + 1);
            pc += 2;
            if (s.taken == UNPATCHED) s.taken = pc;
            if (s.notTaken == UNPATCHED) s.notTaken = pc;
            break;
          case CALL:
            s.kind = S_CALL;
            s.count = code->code(pc++);
            // At most 59 arguments, so that with up to 4 captured values behind them they stay
            // below the 64 slots a local can name. The callee goes to x[1], where the call handler
            // and fuse() look for it; x[0] stays unused.
            if (s.count >= kOuterSlack - kCaptured || !take(1, 1)) return false;
            break;
          case RETURN: s.kind = S_RETURN; break;
          case FRAME:
            s.kind = S_FRAME;
            s.delta = (s32)code->code(pc++);
            break;
          // With no shared variants, binding a location and moving a value come to the same copy.
          case MOVE:
          case BIND:
            s.kind = S_MOVE;
            if (!take(0, 2)) return false;
            break;
          case ASSIGN:
            s.kind = S_MOVE;
            if (code->code(pc++) != OP_ASSIGN || !take(0, 2)) return false;
            break;
          // Its operand word is skipped, but the step stays, so that a jump to this word still
          // finds a step to land on.
          case DETACH:
          case DETACH_LOCAL:
            s.kind = S_DETACH;
            ++pc;
            break;
          case MAKE_FUNCTION:
            s.kind = S_MAKE_FUNCTION;
            s.count = code->code(pc);
            s.taken = code->code(pc + 1);
            pc += 2;
            // The entry is checked here because at() below would quietly turn one past the end
            // into the closing step.
            if (s.taken >= size || !take(0, 1)) return false;
            break;
          default: return false;
        }
      }
      s.next = pc;
    }
    m_plain[n] = Step();
    // Word indexes become step indexes; a jump past the end ends the run,
    // one into an instruction's operands is not taken.
    bool targets = true;
    // Translates a word index. A bad target only clears the flag, so the loop can finish and the
    // result is tested once.
    auto at = [&](u32 pc) {
      const u32 k = pc >= size ? n : stepOf[pc];
      targets = targets && k != UNPATCHED;
      return k;
    };
    for (u32 i = 0; i < n; ++i) {
      Step& s = m_plain[i];
      s.next = at(s.next);
      // Must be tested before at(), and after s.next has been translated, since taken receives a
      // step index here.
      if (s.kind == S_JUMP && s.taken == UNPATCHED)
        s.taken = s.next;
      else if (s.kind == S_JUMP || s.kind == S_BRANCH || s.kind == S_MAKE_FUNCTION)
        s.taken = at(s.taken);
      if (s.kind == S_BRANCH) s.notTaken = at(s.notTaken);
    }
    if (!targets) return false;
    m_count = n;
    fuse();
    return true;
  }

  // fib's result, false when a value was not of a kind the model takes.
  bool run(s32* out) {
    // Label addresses (a GCC and Clang extension) exist only inside this function, so the steps
    // get their handlers here and not in load(). Entries stand in the order of StepKind.
    static const void* const kHandlers[S_KINDS] = {&&jump,          &&branch,       &&call,
                                                   &&doReturn,      &&frame,        &&move,
                                                   &&detach,        &&makeFunction, &&closure,
                                                   &&lessEqual,     &&add,          &&subtract,
                                                   &&move2,         &&move2Return,  &&lessEqualBranch,
                                                   &&bindFrameCall, &&frameMove,    &&subtractBindFrameCall,
                                                   &&addMove,       &&move3Return,  &&end};
    // The bound includes the closing step, which needs a handler too.
    for (u32 i = 0; i <= m_count; ++i) m_steps[i].handler = kHandlers[m_steps[i].kind];
    for (Value& v : m_stack) v = Value{VARIANT_NONE, 0};
    for (Value& v : m_registers) v = Value{VARIANT_NONE, 0};
    m_result = Value{VARIANT_NONE, 0};
    m_functionCount = 0;
    // Starts 64 slots in, so an OUTER operand, which reaches at most 63 slots below the base,
    // stays inside m_stack.
    Value* base = m_stack + kOuterSlack;
    uintptr_t bases[2] = {(uintptr_t)base, 0};
    u32 depth = 0;
    const Step* step = m_steps;
    bool good = true;
#define ZY_AT(o) (reinterpret_cast<Value*>(bases[(o).frame] + (o).offset))
#define ZY_GO(index)        \
  do {                      \
    step = &m_steps[index]; \
    goto * step->handler;   \
  } while (0)
#define ZY_NEXT() ZY_GO(step->next)
// A return with no call pending comes from the outermost code and ends the run normally.
#define ZY_RETURN()            \
  do {                         \
    if (!depth) goto end;      \
    ZY_GO(m_returns[--depth]); \
  } while (0)
// x[0] takes the value of kind K that E makes of the integers a and b
// (x[1] and x[2]), also kept as computed; any other kind fails the run.
#define ZY_BINARY(K, E)                                                       \
  const Value *a = ZY_AT(step->x[1]), *b = ZY_AT(step->x[2]);                 \
  if ((a->kind != VARIANT_INTEGER) | (b->kind != VARIANT_INTEGER)) goto fail; \
  const Value computed{K, E};                                                 \
  *ZY_AT(step->x[0]) = computed
// The frame has already moved to the callee's when this runs: the n arguments sit at base[0] up to
// base[n - 1] and captured values are copied in behind them. With one argument and one capture,
// the capture lands in base[1]. Captured slots are read at each call, not when the closure was
// made, so a function may capture the slot it is itself stored in later.
#define ZY_CALL(callee, n)                                                               \
  do {                                                                                   \
    const Value* f = (callee);                                                           \
    if (f->kind != VARIANT_FUNCTION || depth == kDepth) goto fail;                       \
    const Function& fn = m_functions[f->number];                                         \
    if (fn.arity != (n) || base + (n) + fn.capturedCount >= m_stack + kSlots) goto fail; \
    for (u32 k = 0; k < fn.capturedCount; ++k) base[(n) + k] = m_stack[fn.captured[k]];  \
    m_returns[depth++] = step->next;                                                     \
    ZY_GO(fn.entry);                                                                     \
  } while (0)
#define ZY_MOVE(d, s) (*ZY_AT(d) = *ZY_AT(s))
// Keeps the base between slots 64 and 4031, so locals (up to 63 above) and outers (up to 63 below)
// need no check when used. base and bases[0] must change together, as operands go through bases.
#define ZY_FRAME(delta)                                                                  \
  do {                                                                                   \
    const intptr_t at = base - m_stack + (delta);                                        \
    if (at < (intptr_t)kOuterSlack || at >= (intptr_t)(kSlots - kOuterSlack)) goto fail; \
    base = m_stack + at;                                                                 \
    bases[0] = (uintptr_t)base;                                                          \
  } while (0)
    // With no instructions the first step is the closing one, and the empty result then makes
    // run() return false.
    goto * step->handler;
  jump:
    ZY_GO(step->taken);
  branch: {
    const Value* v = ZY_AT(step->x[0]);
    if (v->kind != VARIANT_BOOLEAN) goto fail;
    ZY_GO(v->number ? step->taken : step->notTaken);
  }
  call:
    ZY_CALL(ZY_AT(step->x[1]), step->count);
  doReturn:
    ZY_RETURN();
  frame:
    ZY_FRAME(step->delta);
    ZY_NEXT();
  move:
    ZY_MOVE(step->x[0], step->x[1]);
    ZY_NEXT();
  detach:
    ZY_NEXT();
  makeFunction:
    // Entries are not given back during a run, so executing the same instruction again uses up
    // another of the four.
    if (m_functionCount == kFunctions) goto fail;
    m_functions[m_functionCount] = Function{step->taken, step->count, 0, {}};
    *ZY_AT(step->x[0]) = Value{VARIANT_FUNCTION, (s32)m_functionCount++};
    ZY_NEXT();
  closure: {
    const Value* f = ZY_AT(step->x[0]);
    if (f->kind != VARIANT_FUNCTION) goto fail;
    Function& fn = m_functions[f->number];
    if (fn.capturedCount == kCaptured) goto fail;
    // Stores the slot, not its value; ZY_CALL fetches the value later.
    fn.captured[fn.capturedCount++] = (u32)(ZY_AT(step->x[1]) - m_stack);
    ZY_NEXT();
  }
  lessEqual: {
    ZY_BINARY(VARIANT_BOOLEAN, a->number <= b->number);
    ZY_NEXT();
  }
  add: {
    ZY_BINARY(VARIANT_INTEGER, sum(a, b));
    ZY_NEXT();
  }
  subtract: {
    ZY_BINARY(VARIANT_INTEGER, difference(a, b));
    ZY_NEXT();
  }
  // The copies keep their order, since the second may read what the first wrote.
  move2:
    ZY_MOVE(step->x[0], step->x[1]);
    ZY_MOVE(step->x[2], step->x[3]);
    ZY_NEXT();
  move2Return:
    ZY_MOVE(step->x[0], step->x[1]);
    ZY_MOVE(step->x[2], step->x[3]);
    ZY_RETURN();
  lessEqualBranch: {
    ZY_BINARY(VARIANT_BOOLEAN, a->number <= b->number);
    // Branches on the computed value instead of reading x[0] again, though x[0] has been stored
    // for later readers.
    ZY_GO(computed.number ? step->taken : step->notTaken);
  }
  // x[0] and x[1] belong to the caller's frame and x[2] to the callee's, so the move must precede
  // the frame change and the callee be looked up after it.
  bindFrameCall:
    ZY_MOVE(step->x[0], step->x[1]);
    ZY_FRAME(step->delta);
    ZY_CALL(ZY_AT(step->x[2]), step->count);
  // Here the order is reversed: the move's operands count from the new frame.
  frameMove:
    ZY_FRAME(step->delta);
    ZY_MOVE(step->x[0], step->x[1]);
    ZY_NEXT();
  subtractBindFrameCall: {
    ZY_BINARY(VARIANT_INTEGER, difference(a, b));
    ZY_MOVE(step->x[3], step->x[4]);
    ZY_FRAME(step->delta);
    ZY_CALL(ZY_AT(step->x[5]), step->count);
  }
  addMove: {
    ZY_BINARY(VARIANT_INTEGER, sum(a, b));
    ZY_MOVE(step->x[3], step->x[4]);
    ZY_NEXT();
  }
  move3Return:
    ZY_MOVE(step->x[0], step->x[1]);
    ZY_MOVE(step->x[2], step->x[3]);
    ZY_MOVE(step->x[4], step->x[5]);
    ZY_RETURN();
  // Falls into end, so both outcomes leave by the same way.
  fail:
    good = false;
  end:
#undef ZY_AT
#undef ZY_NEXT
#undef ZY_GO
#undef ZY_RETURN
#undef ZY_BINARY
#undef ZY_CALL
#undef ZY_MOVE
#undef ZY_FRAME
    if (!good || m_result.kind != VARIANT_INTEGER) return false;
    *out = m_result.number;
    return true;
  }

private:
  // kOuterSlack limits local and outer indexes alike, and ZY_FRAME's bounds rest on that.
  static constexpr u32 kSteps = 1024, kSlots = 4096, kOuterSlack = 64, kRegisters = 16, kConstants = 16, kDepth = 1024,
                       kFunctions = 4, kCaptured = 4;

  // Integers wrap in 32 bits, as the engine's operators do.
  static s32 sum(const Value* a, const Value* b) { return (s32)((u32)a->number + (u32)b->number); }
  static s32 difference(const Value* a, const Value* b) { return (s32)((u32)a->number - (u32)b->number); }

  struct Function {
    u32 entry;
    u32 arity;
    u32 capturedCount;
    u32 captured[kCaptured];  // absolute slots
  };

  bool operandOf(u32 word, Operand* out) {
    // The top 8 bits give the kind and the low 24 the index. A word of 0 stands for an empty value
    // and is caught before the switch, so a move from it stores VARIANT_NONE.
    const u32 kind = word >> 24, index = word & 0xFFFFFFu;
    if (word == 0) {
      *out = Operand{1, (uintptr_t)&m_none};
      return true;
    }
    const uintptr_t offset = index * sizeof(Value);
    switch (kind) {
      case LOCAL: *out = Operand{0, offset}; return index < kOuterSlack;
      // The negative offset is held as a wrapped unsigned number: index 2 gives 0 - 16, and adding
      // it to the base lands two 8-byte values below.
      case OUTER: *out = Operand{0, (uintptr_t)0 - offset}; return index < kOuterSlack;
      case REGISTER: *out = Operand{1, (uintptr_t)m_registers + offset}; return index < kRegisters;
      case CONSTANT: *out = Operand{1, (uintptr_t)m_constants + offset}; return index < kConstants;
      case RESULT: *out = Operand{1, (uintptr_t)&m_result}; return true;
      default: return false;
    }
  }

  // m_steps: the plain steps with the fused ones over the first step of
  // each group (a jump into a group still finds its plain steps).
  void fuse() {
    for (u32 i = 0; i < m_count; ++i) {
      Step& s = m_plain[i];
      // Follows at most four detaches or jumps, so a ring of jumps cannot hold the loop. Jump
      // steps keep their own next, and the skipped steps stay in place for branches that target
      // them.
      for (u32 k = 0; k < 4 && s.kind != S_JUMP && s.next < m_count; ++k) {
        const Step& n = m_plain[s.next];
        if (n.kind == S_DETACH)
          s.next = n.next;
        else if (n.kind == S_JUMP)
          s.next = n.taken;
      }
    }
    for (u32 i = 0; i <= m_count; ++i) m_steps[i] = m_plain[i];
    for (u32 i = 0; i < m_count; ++i) {
      // Groups are matched on plain steps only, so one fused step never becomes part of another.
      // If a is the closing step, b is read through its next of 0, but no pattern accepts S_END as
      // a, so no group runs over the end.
      const Step& s = m_plain[i];
      const Step& a = m_plain[s.next];
      const Step& b = m_plain[a.next];
      const Step& c = m_plain[b.next];
      Step& f = m_steps[i];
      // f already holds the first step's operands, so each case adds only those of the later
      // steps.
      auto fused = [&](u32 kind, const Step& last) {
        f.kind = kind;
        f.next = last.next;
      };
      if (s.kind == S_SUBTRACT && a.kind == S_MOVE && b.kind == S_FRAME && c.kind == S_CALL) {
        fused(S_SUBTRACT_BIND_FRAME_CALL, c);
        f.x[3] = a.x[0];
        f.x[4] = a.x[1];
        f.x[5] = c.x[1];
        f.delta = b.delta;
        f.count = c.count;
      } else if (s.kind == S_MOVE && a.kind == S_FRAME && b.kind == S_CALL) {
        fused(S_BIND_FRAME_CALL, b);
        f.x[2] = b.x[1];
        f.delta = a.delta;
        f.count = b.count;
      } else if (s.kind == S_MOVE && a.kind == S_MOVE && b.kind == S_MOVE && c.kind == S_RETURN) {
        fused(S_MOVE3_RETURN, c);
        f.x[2] = a.x[0];
        f.x[3] = a.x[1];
        f.x[4] = b.x[0];
        f.x[5] = b.x[1];
      } else if (s.kind == S_MOVE && a.kind == S_MOVE) {
        // next may come from a even when the return is included, as a return takes its target from
        // m_returns.
        fused(b.kind == S_RETURN ? S_MOVE2_RETURN : S_MOVE2, a);
        f.x[2] = a.x[0];
        f.x[3] = a.x[1];
      } else if (s.kind == S_LESS_EQUAL && a.kind == S_BRANCH && a.x[0].frame == s.x[0].frame &&
                 a.x[0].offset == s.x[0].offset) {
        // Only for a branch that tests the very location the comparison wrote; otherwise the
        // computed value would not be the one to test.
        fused(S_LESS_EQUAL_BRANCH, a);
        f.taken = a.taken;
        f.notTaken = a.notTaken;
      } else if (s.kind == S_ADD && a.kind == S_MOVE) {
        fused(S_ADD_MOVE, a);
        f.x[3] = a.x[0];
        f.x[4] = a.x[1];
      } else if (s.kind == S_FRAME && a.kind == S_MOVE) {
        fused(S_FRAME_MOVE, a);
        // A frame step has no operands of its own, so the move's go in x[0] and x[1].
        f.x[0] = a.x[0];
        f.x[1] = a.x[1];
      }
    }
  }

  Step m_plain[kSteps];
  Step m_steps[kSteps];
  u32 m_count = 0;
  Value m_stack[kSlots];
  Value m_registers[kRegisters];
  // Filled by load() and left alone by run(), unlike the stack and registers.
  Value m_constants[kConstants];
  Value m_result{VARIANT_NONE, 0};
  Value m_none{VARIANT_NONE, 0};
  u32 m_returns[kDepth];
  Function m_functions[kFunctions];
  u32 m_functionCount = 0;
};

}  // namespace RuleFloor
