// Executions: one thread of script code with its program counter, code
// unit, stack of variant slots, registers, call frames and message result,
// run instruction by instruction until the code ends, stops or has to
// wait. Also the stack itself and the function-call object through which
// game code calls a script function.
#pragma once

#include "game/entity/comref.h"
#include "game/script/cellrun.h"
#include "game/script/codeunit.h"
#include "game/script/msgresult.h"
#include "game/script/ruleif.h"
#include "game/script/varimpl.h"
#include "utils/vector.h"

namespace Zy {

class StackImpl final : public Com::ComObject<ZytStack, StackImpl> {
public:
  StackImpl() : m_base(0) {}

  u32 base() const override { return m_base; }
  u32 size() const override { return m_top; }
  ZyResult setBase(u32 n) override {
    // The slots of the frame being left go, those above the old base.
    if (n <= m_base) dropAboveBase();
    m_base = n;
    return ZY_OK;
  }
  ZyResult get(u32 index, ZytVariant** out) override;
  ZyResult set(u32 index, ZytVariant* value) override;
  ZyResult reset(u32 n) override;

  // The slot's variant without a reference, the stack extended as get
  // does; null where null was set or when out of memory.
  [[gnu::always_inline]] ZytVariant* slot(u32 index) {
    return index < m_top ? m_slots[index].get() : extendedSlot(index);
  }
  // The slot's variant without a reference when the slot is there; null
  // otherwise (nothing made).
  [[gnu::always_inline]] ZytVariant* slotIfThere(u32 index) const {
    return __builtin_expect(index < m_top, 1) ? m_slots[index].get() : nullptr;
  }
  // Lowers the base to n (below it), letting go of the slots above the old
  // base as setBase does, as long as each goes without running anything
  // else (so the order does not show: the top one first); false at the
  // first that would not, the top standing just above it.
  bool lowerQuietly(u32 n);
  // Makes the slot exist; false when out of memory.
  [[gnu::always_inline]] bool extendTo(u32 index) {
    if (index == 0xFFFFFFFFu) return false;
    // A spare from the pool goes straight into a free slot.
    while (m_top <= index) {
      if (!m_spareCount || m_top + m_shelved == m_slots.count()) return extendSlowly(index);
      m_slots[m_top++].adopt(m_spares[--m_spareCount].detach());
    }
    return true;
  }
  VariantRef& at(u32 index) { return m_slots[index]; }
  // A new empty variant (with the caller's reference): one the stack kept
  // from a popped slot, else a new one; null when out of memory.
  [[gnu::always_inline]] ZytVariant* freshVariant() {
    if (!m_spareCount) return shelvedOrNewVariant();
    return m_spares[--m_spareCount].detach();
  }
  // Lets go of the variant; one that nothing else holds is emptied (as its
  // end would) and kept for freshVariant.
  [[gnu::always_inline]] void retire(VariantRef& variant) {
    auto* v = static_cast<VariantImpl*>(variant.get());
    if (v && v->holdsNothing()) {
      // A plain value others hold only loses a count.
      if (v->refCount() != 1) {
        variant.detach();
        v->releaseShared();
        return;
      }
      if (m_spareCount < kSpareLimit) {
        v->emptyPlain();
        m_spares[m_spareCount++] = std::move(variant);
        return;
      }
    }
    retireHeld(variant);
  }
  // The slots from `from` take the variants (counted here), the stack
  // ending at `top`: slots past it go, new ones are pushed. Each old
  // variant goes as retire lets it go.
  void assignSlots(u32 from, u32 top, ZytVariant* const* variants);
  // The base becomes n, no slot let go of.
  void setBaseOnly(u32 n) { m_base = n; }
  // set of the slot just above the top.
  [[gnu::always_inline]] bool push(ZytVariant* value) {
    // The variants of this module count without a call.
    if (value) static_cast<VariantImpl*>(value)->AddRef();
    if (m_top + m_shelved == m_slots.count()) return pushGrowing(value);
    // A free slot above the top is null.
    m_slots[m_top++].adopt(value);
    return true;
  }

private:
  // retire for a variant that owns storage or that others hold.
  void retireHeld(VariantRef& variant);
  // Keeps an empty variant that nothing else holds for freshVariant: in
  // the pool, else on the shelf, else it goes.
  void keepSpare(VariantRef& spare);
  // freshVariant once the pool is empty.
  ZytVariant* shelvedOrNewVariant();
  // extendTo once the pool is empty or the free slots are used up.
  bool extendSlowly(u32 index);
  // slot for an index at or past the end.
  ZytVariant* extendedSlot(u32 index);
  // The slots from the base up go, each as retire lets go of a variant.
  void dropAboveBase();
  // Appends a slot holding the value (taking its reference).
  [[gnu::always_inline]] bool appendSlot(VariantRef& value) {
    if (m_top + m_shelved == m_slots.count()) return appendGrowing(value);
    m_slots[m_top++].adopt(value.detach());
    return true;
  }
  bool appendGrowing(VariantRef& value);
  // push once the free slots are used up (taking the value's reference).
  bool pushGrowing(ZytVariant* value);

  // Slots [0, m_top) are the stack's; those above, up to the count the
  // vector reached, serve the next frame without a resize: null, but for
  // the last m_shelved, which hold spares the pool has no room for (the
  // shelf: deep calls give back on their way up what they took on their
  // way down, without a trip to the heap).
  Utils::Vector<VariantRef> m_slots;
  u32 m_top = 0;
  u32 m_shelved = 0;
  // Variants nothing else can reach, each of them empty: a popped frame's
  // slots serve the next frame without a trip to the heap.
  static constexpr u32 kSpareLimit = 16;
  VariantRef m_spares[kSpareLimit];
  u32 m_spareCount = 0;
  u32 m_base;
};

class ScriptFunctionCallImpl : public Com::ComObject<ScriptFunctionCallEd, ScriptFunctionCallImpl> {
public:
  ZyResult function(ZytVariant** out) override;
  u32 argumentCount() const override { return m_arguments.count(); }
  ZyResult argument(u32 index, ZytVariant** out) override;
  ZyResult setFunction(Com::Unknown* function) override;
  ZyResult addArgument(Com::Unknown* argument) override;
  ZyResult createExecution(ZytExecution** out) override;

private:
  VariantRef m_function;
  Utils::Vector<VariantRef> m_arguments;
};

class ExecutionImpl final : public ZytExecution, public Triggeable, public ZytResultListener, public Com::ComObjectBase {
public:
  ExecutionImpl();
  ~ExecutionImpl() override;
  // Whether the stack and the result could be made (the factory hands out
  // whole executions only).
  bool madeWhole() const;

  ZyResult QueryInterface(const Com::Guid& iid, void** out) override;
  u32 AddRef() override { return addRefCore(); }
  u32 Release() override { return releaseCore(); }

  ZyResult script(ZytScript** out) override;
  ZyResult setScriptFrom(Com::Unknown* object) override;
  ZyResult result(MessageResult** out) override { return messageResult(out); }
  s32 isRunning() const override { return m_active; }
  ZyResult run() override;
  ZyResult terminate() override;
  ZyResult addListener(ScriptExecutionListenerEd* listener) override;
  ZyResult removeListener(ScriptExecutionListenerEd* listener) override;
  ZyResult resetStack() override;
  ZyResult stack(ZytStack** out) override;
  ZyResult messageResult(MessageResult** out) override;
  ZyResult setParent(ZytExecution* parent) override;
  ZyResult setScript(ZytScript* script) override;
  ZyResult setStartPc(u32 pc) override;
  ZyResult setFrameSize(u32 size) override;
  ZyResult report(s32 code, const char* text) override;

  ZyResult trigger(ZytRuleEvent* event) override;
  void resultReady(MessageResult* result) override;

  // What the interpreter reads and changes.
  u32 pc() const { return m_pc; }
  void setPc(u32 pc) { m_pc = pc; }
  ZytScript* code() const { return m_code.get(); }
  // The code units of this module are ScriptImpl objects.
  ScriptImpl* codeImpl() const { return static_cast<ScriptImpl*>(m_code.get()); }
  void setCode(ZytScript* code) { m_code.set(code); }
  StackImpl* stackImpl() const { return m_stack; }
  MessageResultImpl* resultObject() const { return static_cast<MessageResultImpl*>(m_result.get()); }
  // Register n, the vector grown with nulls to hold it (null when out of
  // memory).
  [[gnu::always_inline]] VariantRef* registerAt(u32 n) {
    if (n < m_registers.count()) return &m_registers[n];
    return growRegisters(n);
  }
  // Register n's variant when the register is there; null otherwise.
  [[gnu::always_inline]] ZytVariant* registerIfThere(u32 n) const {
    return __builtin_expect(n < m_registers.count(), 1) ? m_registers[n].get() : nullptr;
  }
  u32 frameSize() const { return m_frameSize; }
  s32 line() const { return m_line; }
  // Records the line and tells every listener, the last added first.
  void setLine(s32 line);
  // Every listener hears of the rule, the last added first.
  void declareRule(ZytRule* rule);
  bool hasErrorListener() const { return m_errorListeners.count() != 0; }
  bool hasListener() const { return m_listeners.count() != 0; }
  ZytExecution* parent() const { return m_parent; }
  u32 childCount() const { return m_children.count(); }
  // False when there is none.
  bool popFrame() {
    if (!m_frameTop) return false;
    CallFrame& frame = m_frames[--m_frameTop];
    m_pc = frame.pc;
    // A call within the same code left it as it was.
    if (!frame.code) return true;
    // The code units of this module count without a call.
    ScriptImpl* left = codeImpl();
    m_code.detach();
    m_code.adopt(frame.code.detach());
    if (left) left->Release();
    return true;
  }
  // Pushes the current code unit and pc, then runs the code from the
  // entry (taking the caller's reference to it, but for the code running
  // now); false when out of memory.
  [[gnu::always_inline]] bool enterCode(ComRef<ZytScript>& code, u32 entry) {
    if (code.get() == m_code.get()) return enterSameCode(entry);
    CallFrame* frame = newFrame();
    if (!frame) return false;
    frame->code = std::move(m_code);
    m_code = std::move(code);
    m_pc = entry;
    return true;
  }
  // enterCode for the code running now: the frame keeps no reference of its
  // own (the code is the same on return).
  [[gnu::always_inline]] bool enterSameCode(u32 entry) {
    if (!newFrame()) return false;
    m_pc = entry;
    return true;
  }
  u32 frameCount() const { return m_frameTop; }
  // Waits for the event: it becomes the awaited one (the previous one let
  // go), this execution its owner, armed and enabled.
  void awaitEvent(ZytRuleEvent* event);
  ZytRuleEvent* awaitedEvent() const { return m_awaited.get(); }
  // Deactivates; the run loop then finishes the execution.
  void stop();

  ZytExecution* face() { return this; }
  // The cells the run on cells keeps for this execution, made on first
  // use; null when out of memory.
  CellSpace* cellSpace();

private:
  struct CallFrame {
    // Null for a call within the same code.
    ComRef<ZytScript> code;
    u32 pc = 0;
  };
  // A frame on top holding the current pc, its code null (as a popped
  // frame leaves it); null when out of memory.
  [[gnu::always_inline]] CallFrame* newFrame() {
    if (m_frameTop == m_frames.count() && !m_frames.resize(m_frameTop + 1)) return nullptr;
    CallFrame* frame = &m_frames[m_frameTop++];
    frame->pc = m_pc;
    return frame;
  }

  VariantRef* growRegisters(u32 n);
  void setActive(bool active);
  void finish();
  // Lets go of the awaited event: disabled for this execution, no owner.
  void dropAwaitedEvent();
  void leaveParent();

  s32 m_active;
  u32 m_pc;
  ComRef<ZytScript> m_code;
  StackImpl* m_stack;  // counted
  Utils::Vector<VariantRef> m_registers;
  ComRef<MessageResult> m_result;
  ComRef<ZytScript> m_startCode;
  u32 m_startPc;
  u32 m_frameSize;
  ComRef<ZytRuleEvent> m_awaited;
  ExecutionImpl* m_parent;
  Utils::Vector<ExecutionImpl*> m_children;
  // Frames [0, m_frameTop) are live; those above hold no code and serve
  // the next call without a resize.
  Utils::Vector<CallFrame> m_frames;
  u32 m_frameTop = 0;
  Utils::Vector<ComRef<ScriptExecutionListenerEd>> m_listeners;
  Utils::Vector<ComRef<ScriptExecutionListenerEd2>> m_errorListeners;
  s32 m_line;
  // Set by stop: the run loop finishes an execution that stopped itself.
  bool m_stopped;
  CellSpace* m_cellSpace = nullptr;  // owned
};

// The implementation behind an execution of this module.
inline ExecutionImpl* implOf(ZytExecution* e) { return static_cast<ExecutionImpl*>(e); }

// A new execution of the function's branch for the number of arguments:
// the arguments copied into its first slots, the branch's captured values
// bound after them. ZY_E_INVALIDARG for a value that is no function or a
// function without that branch.
ZyResult makeCallExecution(ZytVariant* function, const Utils::Vector<VariantRef>* arguments, ZytExecution** out);

}  // namespace Zy
