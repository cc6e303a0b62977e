// Executions: one thread of script code with its program counter, code
// unit, stack of variant slots, registers, call frames and message result,
// run instruction by instruction until the code ends, stops or has to
// wait. Also the stack itself and the function-call object through which
// game code calls a script function.
#pragma once

#include "game/entity/comref.h"
#include "game/script/cellrun.h"
#include "game/script/cells.h"
#include "game/script/codeunit.h"
#include "game/script/msgresult.h"
#include "game/script/ruleif.h"
#include "game/script/varimpl.h"
#include "utils/vector.h"

namespace Zy {

class MessageResultImpl;

// A stack of cells: the slots, and for an execution's stack also its
// registers and the cell of its result, which registers may share.
class StackImpl final : public Com::ComObject<ZytStack, StackImpl> {
public:
  StackImpl() {}
  ~StackImpl() override;

  u32 base() const override { return m_cells.base(); }
  u32 size() const override { return m_cells.top(); }
  ZyResult setBase(u32 n) override {
    m_cells.setBase(n);
    return ZY_OK;
  }
  ZyResult get(u32 index, ZytVariant** out) override;
  ZyResult set(u32 index, ZytVariant* value) override;
  ZyResult reset(u32 n) override { return m_cells.reset(n) ? ZY_OK : ZY_E_OUTOFMEMORY; }

  // The slot's variant without a reference (made for a value the cell
  // holds itself), the stack extended as get does; null where null was
  // set or when out of memory.
  ZytVariant* slot(u32 index);
  // slot, false in ok when the variant could not be made (out of memory):
  // a null slot then is not one where null was set.
  ZytVariant* slot(u32 index, bool* ok);
  // The same for a slot that is there; null otherwise.
  ZytVariant* slotIfThere(u32 index);
  // The variant a slot refers to (none for a value the cell holds
  // itself, or a slot that is not there); nothing is made.
  VariantImpl* heldVariant(u32 index) const {
    if (index >= m_cells.top()) return nullptr;
    const Cell& c = m_cells.slotCells()[index];
    return tagOf(c) == CELL_REF ? refOf(c) : nullptr;
  }
  // Register n's variant without a reference (made as for a slot), the
  // registers grown with nulls to hold it; null for a register without
  // one or when out of memory.
  ZytVariant* registerVariant(u32 n);
  ZytVariant* registerIfThere(u32 n);
  // Register n holds the value's variant itself (null: none); false when
  // out of memory.
  bool setRegister(u32 n, ZytVariant* value);
  // The slot takes a variant of its own when another location holds its
  // variant too; false when out of memory.
  bool detachSlot(u32 index);

  CellStore& cells() { return m_cells; }
  // The result whose cell the registers may share (counted); null lets it
  // go.
  void attachResult(MessageResultImpl* result);

private:
  CellStore m_cells;
  MessageResultImpl* m_result = nullptr;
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
  // Register n's variant when the register is there; null otherwise.
  ZytVariant* registerIfThere(u32 n) const { return m_stack ? m_stack->registerIfThere(n) : nullptr; }
  u32 frameSize() const { return m_frameSize; }
  s32 line() const { return m_line; }
  // Records the line and tells every listener, the last added first.
  void setLine(s32 line);
  // Records the line alone (no listener to tell).
  void recordLine(s32 line) { m_line = line; }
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
  // Room for one more call frame; false when out of memory.
  bool roomForFrame() { return hasFrameRoom() || m_frames.resize(m_frameTop + 1); }
  bool hasFrameRoom() const { return m_frameTop < m_frames.count(); }
  // Waits for the event: it becomes the awaited one (the previous one let
  // go), this execution its owner, armed and enabled.
  void awaitEvent(ZytRuleEvent* event);
  ZytRuleEvent* awaitedEvent() const { return m_awaited.get(); }
  // Deactivates; the run loop then finishes the execution.
  void stop();

  ZytExecution* face() { return this; }
  // The return pc of the innermost call, and where the run on cells keeps
  // its step (with the epoch of the steps it belongs to).
  struct CallFrame {
    // Null for a call within the same code.
    ComRef<ZytScript> code;
    u32 pc = 0;
    u32 epoch = 0;
    void* step = nullptr;
  };
  [[gnu::always_inline]] CallFrame* topFrame() { return m_frameTop ? &m_frames[m_frameTop - 1] : nullptr; }

private:
  // A frame on top holding the current pc, its code null (as a popped
  // frame leaves it); null when out of memory.
  [[gnu::always_inline]] CallFrame* newFrame() {
    if (m_frameTop == m_frames.count() && !m_frames.resize(m_frameTop + 1)) return nullptr;
    CallFrame* frame = &m_frames[m_frameTop++];
    frame->pc = m_pc;
    frame->step = nullptr;
    return frame;
  }

  void setActive(bool active);
  void finish();
  // Lets go of the awaited event: disabled for this execution, no owner.
  void dropAwaitedEvent();
  void leaveParent();

  s32 m_active;
  u32 m_pc;
  ComRef<ZytScript> m_code;
  StackImpl* m_stack;  // counted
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
};

// The implementation behind an execution of this module.
inline ExecutionImpl* implOf(ZytExecution* e) { return static_cast<ExecutionImpl*>(e); }

// A new execution of the function's branch for the number of arguments:
// the arguments copied into its first slots, the branch's captured values
// bound after them. ZY_E_INVALIDARG for a value that is no function or a
// function without that branch.
ZyResult makeCallExecution(ZytVariant* function, const Utils::Vector<VariantRef>* arguments, ZytExecution** out);

}  // namespace Zy
