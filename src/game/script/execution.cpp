/*
 * Runs scripts: an execution owns a stack and a message result, starts at its start code and pc,
 * and goes on until the code ends, it is stopped, or it must wait. Waiting means that the result's
 * state is 0; run then returns, and the result's listener call or the awaited event leads back
 * into it. While active, an execution holds a reference to itself, so the methods that may end a
 * run take another before they touch members. Function calls are turned into executions here as
 * well, with arguments and captured values laid out as the first slots.
 */
#include "game/script/execution.h"

#include "game/entity/gamedevlog.h"
#include "game/entity/module.h"
#include "game/script/interp.h"
#include "game/script/rule.h"
#include "game/script/varimpl.h"
#include "utils/allocator.h"

namespace Zy {

namespace {

// Registers the three classes when the module is loaded and revokes them in the opposite order
// when its statics are destroyed.
struct Registrar {
  Registrar() {
    registerGamedevClass<ExecutionImpl>(CLSID_ExecutionImpl);
    registerGamedevClass<StackImpl>(CLSID_StackImpl);
    registerGamedevClass<ScriptFunctionCallImpl>(CLSID_ScriptFunctionCallImpl);
  }
  ~Registrar() {
    Com::revokeClassFactory(CLSID_ScriptFunctionCallImpl);
    Com::revokeClassFactory(CLSID_StackImpl);
    Com::revokeClassFactory(CLSID_ExecutionImpl);
  }
} s_registrar;

}  // namespace

// ---------------------------------------------------------------- stack

StackImpl::~StackImpl() { attachResult(nullptr); }

void StackImpl::attachResult(MessageResultImpl* result) {
  // Counted before the old one is released, so that attaching the result already attached does not
  // destroy it.
  if (result) result->AddRef();
  // The cell must leave its ring while the store still knows it as the result's cell: the ring
  // names it by id, and the store finds that id through the pointer cleared below.
  if (m_result) {
    // The result keeps its value; no register shares it any more.
    m_cells.leave(m_result->cell());
    m_result->setOwner(nullptr);
    m_cells.setResultCell(nullptr);
    m_result->Release();
  }
  m_result = result;
  if (result) {
    result->setOwner(&m_cells);
    m_cells.setResultCell(result->cell());
  }
}

// Reaching past the top makes every slot up to index, the new ones of kind none. Boxing then gives
// the slot a variant that can be pointed to. Null means out of memory or a slot without a variant;
// the overload with ok tells the two apart.
ZytVariant* StackImpl::slot(u32 index) {
  if (!m_cells.extendTo(index)) return nullptr;
  return m_cells.box(&m_cells.slotCells()[index], index);
}

ZytVariant* StackImpl::slot(u32 index, bool* ok) {
  *ok = m_cells.extendTo(index);
  if (!*ok) return nullptr;
  return m_cells.box(&m_cells.slotCells()[index], index, ok);
}

ZytVariant* StackImpl::slotIfThere(u32 index) {
  // Unlike slot, this never lengthens the stack: an index at or past the top gives null.
  return index < m_cells.top() ? m_cells.box(&m_cells.slotCells()[index], index) : nullptr;
}

ZytVariant* StackImpl::registerVariant(u32 n) {
  // Register ids carry the top bit, so register 3 is 0x80000003, and a number that already has
  // that bit cannot be named. A register made here starts without a variant, so the first call for
  // it returns null.
  if (n >= kRegisterId || !m_cells.ensureRegisters((u64)n + 1)) return nullptr;
  return m_cells.box(&m_cells.registerCells()[n], kRegisterId | n);
}

ZytVariant* StackImpl::registerIfThere(u32 n) {
  return n < m_cells.registerCount() ? m_cells.box(&m_cells.registerCells()[n], kRegisterId | n) : nullptr;
}

bool StackImpl::setRegister(u32 n, ZytVariant* value) {
  if (n >= kRegisterId || !m_cells.ensureRegisters((u64)n + 1)) return false;
  m_cells.holdVariant(&m_cells.registerCells()[n], value);
  return true;
}

bool StackImpl::detachSlot(u32 index) {
  if (!m_cells.extendTo(index)) return false;
  return m_cells.detach(&m_cells.slotCells()[index], index);
}

ZyResult StackImpl::get(u32 index, ZytVariant** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  if (!m_cells.extendTo(index)) return ZY_E_OUTOFMEMORY;
  bool ok = true;
  // A null variant with ok still true is a slot that holds none: the call succeeds and out stays
  // null.
  ZytVariant* v = m_cells.box(&m_cells.slotCells()[index], index, &ok);
  if (!ok) return ZY_E_OUTOFMEMORY;
  shareOut(v, out);
  return ZY_OK;
}

ZyResult StackImpl::set(u32 index, ZytVariant* value) {
  if (!m_cells.extendTo(index)) return ZY_E_OUTOFMEMORY;
  // The slot refers to the variant itself rather than to a copy of its value, so a later store
  // into the slot is seen by its other holders.
  m_cells.holdVariant(&m_cells.slotCells()[index], value);
  return ZY_OK;
}

// -------------------------------------------------------- function calls

ZyResult ScriptFunctionCallImpl::function(ZytVariant** out) {
  if (!out) return ZY_E_INVALIDARG;
  shareOut(m_function.get(), out);
  return ZY_OK;
}

ZyResult ScriptFunctionCallImpl::argument(u32 index, ZytVariant** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  if (index >= m_arguments.count()) return ZY_E_INVALIDARG;
  shareOut(m_arguments[index].get(), out);
  return ZY_OK;
}

ZyResult ScriptFunctionCallImpl::setFunction(Com::Unknown* function) {
  m_function.adopt(queryVariant(function));
  return ZY_OK;
}

ZyResult ScriptFunctionCallImpl::addArgument(Com::Unknown* argument) {
  VariantRef v;
  v.adopt(queryVariant(argument));
  return m_arguments.append(v) < 0 ? ZY_E_OUTOFMEMORY : ZY_OK;
}

ZyResult ScriptFunctionCallImpl::createExecution(ZytExecution** out) {
  return makeCallExecution(m_function.get(), &m_arguments, out);
}

// Makes an execution ready to run the function's branch for this number of arguments. The frame
// holds the arguments first and the captured values after them: with 2 arguments and 3 captured
// values, slots 0-1 and 2-4 are filled and the frame size is 5. A value that is no function, or
// one without a branch for the count, gives ZY_E_INVALIDARG. Each early return drops the
// half-built execution through its ComRef.
ZyResult makeCallExecution(ZytVariant* function, const Utils::Vector<VariantRef>* arguments, ZytExecution** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  if (!function || function->kind() != VARIANT_FUNCTION) return ZY_E_INVALIDARG;
  ComRef<Com::Unknown> held;
  held.adopt(function->getScriptObject());
  ComRef<ZytFunction> f;
  f.adopt(queryRuntime<ZytFunction>(held.get()));
  if (!f) return ZY_E_INVALIDARG;
  const u32 n = arguments ? arguments->count() : 0;
  ComRef<ZytFunctionBranch> branch;
  if (f->branch((s32)n, branch.out()) < 0 || !branch) return ZY_E_INVALIDARG;

  ComRef<ZytExecution> execution;
  execution.adopt(createRuntimeObject<ZytExecution>(CLSID_ExecutionImpl));
  if (!execution) return ZY_E_OUTOFMEMORY;
  StackImpl* stack = implOf(execution.get())->stackImpl();
  if (!stack) return ZY_E_OUTOFMEMORY;
  for (u32 i = 0; i < n; ++i) {
    ZytVariant* slot = stack->slot(i);
    if (!slot) return ZY_E_OUTOFMEMORY;
    // Arguments are passed by value: the slot's own variant takes the value, and the callee's
    // stores do not reach the caller's.
    slot->assign((*arguments)[i].get());
  }
  u32 frame = n;
  ComRef<ZytStack> closure;
  branch->closure(closure.out());
  if (closure) {
    for (u32 k = 0; k < closure->size(); ++k) {
      ComRef<ZytVariant> captured;
      const ZyResult got = closure->get(k, captured.out());
      if (got < 0) return got;
      // Captured values are bound, not copied, so what the call stores in them is seen by whoever
      // else holds the variant.
      const ZyResult bound = stack->set(frame++, captured.get());
      if (bound < 0) return bound;
    }
  }
  ComRef<ZytScript> code;
  branch->codeUnit(code.out());
  execution->setScript(code.get());
  execution->setStartPc(branch->entry());
  // The size counts the captured values too, so the stack reset here and again when run starts
  // covers just the slots filled above.
  const ZyResult sized = execution->setFrameSize(frame);
  if (sized < 0) return sized;
  *out = execution.detach();
  return ZY_OK;
}

// ------------------------------------------------------------ executions

ExecutionImpl::ExecutionImpl()
    : m_active(0),
      m_pc(0),
      m_stack(nullptr),
      m_startPc(0),
      m_frameSize(0),
      m_parent(nullptr),
      m_line(0),
      m_stopped(false) {
  // The reference that comes with the new stack is kept in m_stack and released by the destructor.
  // A failure here leaves a null member, which madeWhole reports, as a constructor has no result
  // to return.
  if (ZytStack* s = createRuntimeObject<ZytStack>(CLSID_StackImpl)) m_stack = static_cast<StackImpl*>(s);
  m_result.adopt(createRuntimeObject<MessageResult>(CLSID_MessageResultImpl));
  if (m_stack && m_result) m_stack->attachResult(static_cast<MessageResultImpl*>(m_result.get()));
}

bool ExecutionImpl::madeWhole() const { return m_stack && m_result; }

// Children are detached first, or they would go on naming a parent that is gone. The loop ends
// because setParent(nullptr) takes the child out of m_children.
ExecutionImpl::~ExecutionImpl() {
  while (m_children.count()) m_children[m_children.count() - 1]->setParent(nullptr);
  if (m_result) m_result->removeListener(this);
  // The event has this execution as its owner and must not call it any more.
  dropAwaitedEvent();
  leaveParent();
  m_errorListeners.clear();
  m_listeners.clear();
  m_frames.clear();
  m_frameTop = 0;
  m_startCode.reset();
  if (m_stack) {
    // The registers go with the execution, though the stack may stay.
    m_stack->cells().clearRegisters();
    // The stack may outlive the execution, so it gives up the result before the execution drops
    // its own reference to it.
    m_stack->attachResult(nullptr);
    m_stack->Release();
  }
  m_stack = nullptr;
  m_result.reset();
  m_code.reset();
}

ZyResult ExecutionImpl::QueryInterface(const Com::Guid& iid, void** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  if (iid == ZytExecution::IID || iid == ScriptExecutionEd2::IID || iid == ScriptExecutionEd::IID ||
      iid == Com::Unknown::IID) {
    addRefCore();
    *out = static_cast<ZytExecution*>(this);
    return ZY_OK;
  }
  return ZY_E_NOINTERFACE;
}

ZyResult ExecutionImpl::script(ZytScript** out) {
  if (!out) return ZY_E_INVALIDARG;
  shareOut(m_startCode.get(), out);
  return ZY_OK;
}

ZyResult ExecutionImpl::setScriptFrom(Com::Unknown* object) {
  ComRef<ZytScript> code;
  code.adopt(queryRuntime<ZytScript>(object));
  return setScript(code.get());
}

ZyResult ExecutionImpl::stack(ZytStack** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = m_stack;
  if (m_stack) m_stack->AddRef();
  return ZY_OK;
}

ZyResult ExecutionImpl::messageResult(MessageResult** out) {
  if (!out) return ZY_E_INVALIDARG;
  shareOut(m_result.get(), out);
  return ZY_OK;
}

// During a run just the start code changes; the run keeps its own code, and setActive(false) takes
// over the new one when it ends. The start pc works the same way.
ZyResult ExecutionImpl::setScript(ZytScript* script) {
  m_startCode.set(script);
  if (!m_active) m_code.set(script);
  return ZY_OK;
}

ZyResult ExecutionImpl::setStartPc(u32 pc) {
  m_startPc = pc;
  if (!m_active) m_pc = pc;
  return ZY_OK;
}

ZyResult ExecutionImpl::setFrameSize(u32 size) {
  m_frameSize = size;
  // Between runs the stack is resized at once, so that slots can be filled beforehand. During a
  // run the new size waits for the reset with which the next run begins.
  if (!m_active && m_stack) return m_stack->reset(size);
  return ZY_OK;
}

ZyResult ExecutionImpl::resetStack() {
  if (m_active) return ZY_E_FAIL;
  if (m_stack) m_stack->reset(m_frameSize);
  return ZY_OK;
}


// ------------------------------------------------------------- listeners

namespace {

template <class T>
bool findListener(const Utils::Vector<ComRef<T>>& list, const Com::Unknown* listener, u32* index) {
  for (u32 i = 0; i < list.count(); ++i) {
    if (static_cast<const Com::Unknown*>(list[i].get()) == listener) {
      *index = i;
      return true;
    }
  }
  return false;
}

// Calls call(listener) for each listener of the list as it stands, the
// last first when backwards. The walk goes over a copy, so that calls that
// change the list leave it alone; without memory for a copy it goes over
// the list itself, stepping on only once the listener called has left or
// stayed where it was.
template <class T, class Call>
void forEachListener(const Utils::Vector<ComRef<T>>& list, bool backwards, Call call) {
  Utils::Vector<ComRef<T>> copy;
  if (copy.copyFrom(list)) {
    const u32 n = copy.count();
    for (u32 k = 0; k < n; ++k) call(copy[backwards ? n - 1 - k : k].get());
    return;
  }
  if (backwards) {
    for (u32 i = list.count(); i-- > 0;) {
      // A call may have removed several entries, leaving i past the end; the walk then steps down
      // until it is inside the list again.
      if (i >= list.count()) continue;
      const ComRef<T> held = list[i];
      call(held.get());
    }
    return;
  }
  for (u32 i = 0; i < list.count();) {
    // Holds the listener through its call, even if the call takes it off the list.
    const ComRef<T> held = list[i];
    call(held.get());
    if (i < list.count() && list[i].get() == held.get()) ++i;
  }
}

}  // namespace

ZyResult ExecutionImpl::addListener(ScriptExecutionListenerEd* listener) {
  if (!listener) return ZY_E_INVALIDARG;
  u32 index = 0;
  // Adding a listener twice succeeds and leaves it listed once.
  if (findListener(m_listeners, listener, &index)) return ZY_OK;
  ComRef<ScriptExecutionListenerEd2> second;
  second.adopt(queryRuntime<ScriptExecutionListenerEd2>(listener));
  // Both lists or neither.
  if (m_listeners.append(ComRef<ScriptExecutionListenerEd>(listener)) < 0) return ZY_E_OUTOFMEMORY;
  if (second && m_errorListeners.append(second) < 0) {
    m_listeners.removeAt(m_listeners.count() - 1);
    return ZY_E_OUTOFMEMORY;
  }
  return ZY_OK;
}

ZyResult ExecutionImpl::removeListener(ScriptExecutionListenerEd* listener) {
  if (!listener) return ZY_E_INVALIDARG;
  u32 index = 0;
  // The second view of a listener is the same object's face.
  if (findListener(m_listeners, listener, &index)) {
    // Taking the entry out could drop the last reference, and the listener is still compared with
    // the error list below.
    ComRef<ScriptExecutionListenerEd> held = m_listeners[index];
    m_listeners.removeAt(index);
    for (u32 i = 0; i < m_errorListeners.count(); ++i) {
      if (static_cast<ScriptExecutionListenerEd*>(m_errorListeners[i].get()) == listener) {
        m_errorListeners.removeAt(i);
        break;
      }
    }
  }
  return ZY_OK;
}

void ExecutionImpl::setLine(s32 line) {
  // Kept even when nobody listens, since report and the out of memory message give this line.
  m_line = line;
  if (m_listeners.isEmpty()) return;
  forEachListener(m_listeners, true, [&](ScriptExecutionListenerEd* l) { l->executionLine(this, line); });
}

void ExecutionImpl::declareRule(ZytRule* rule) {
  forEachListener(m_listeners, true, [&](ScriptExecutionListenerEd* l) { l->ruleDeclared(this, rule); });
}

// Reaches just the listeners that also offer the second interface; the others are not in this
// list. Having none is no error.
ZyResult ExecutionImpl::report(s32 code, const char* text) {
  if (m_errorListeners.isEmpty()) return ZY_OK;
  forEachListener(m_errorListeners, true,
                  [&](ScriptExecutionListenerEd2* l) { l->executionError(this, code, text, m_line); });
  return ZY_OK;
}

// ------------------------------------------------------------- families

void ExecutionImpl::leaveParent() {
  if (!m_parent) return;
  u32 index = 0;
  if (m_parent->m_children.find(this, &index)) m_parent->m_children.removeAt(index);
  m_parent = nullptr;
}

ZyResult ExecutionImpl::setParent(ZytExecution* parent) {
  // The old parent is left before the new one is looked at, so a refused parent leaves the
  // execution with none. An execution cannot be its own parent.
  leaveParent();
  if (parent) {
    ExecutionImpl* p = implOf(parent);
    if (p == this || p->m_children.append(this) < 0) return ZY_E_INVALIDARG;
    m_parent = p;
  }
  return ZY_OK;
}

// --------------------------------------------------------------- running

void ExecutionImpl::setActive(bool active) {
  // A repeated call does nothing, which keeps one AddRef to one Release for each run.
  if ((m_active != 0) == active) return;
  if (active) {
    // The run's own reference: it keeps an execution alive while it waits, even if everyone else
    // has let go.
    AddRef();
    m_active = 1;
    return;
  }
  m_active = 0;
  m_code = m_startCode;
  m_pc = m_startPc;
  // Frames of calls the run left unfinished mean nothing to the next run.
  m_frames.clear();
  m_frameTop = 0;
  // Comes last, as it may destroy the execution.
  Release();
}

void ExecutionImpl::stop() {
  // Tells run that the listeners and the parent have not been dealt with yet: it calls finish once
  // the instructions return.
  m_stopped = true;
  setActive(false);
}

void ExecutionImpl::dropAwaitedEvent() {
  if (!m_awaited) return;
  ComRef<ZytRuleEvent> event;
  // m_awaited is emptied before the event is called, so a nested call returns at once and a late
  // trigger is ignored.
  event.adopt(m_awaited.detach());
  event->setEnabled(0, this);
  // Another execution may have become the owner meanwhile; its claim is left alone.
  if (event->owner() == static_cast<Triggeable*>(this)) event->setOwner(nullptr);
}

void ExecutionImpl::awaitEvent(ZytRuleEvent* event) {
  // The result is marked as waiting before the event is enabled. An event that triggers while
  // being enabled then sets the state to 1, and nothing afterwards puts it back to 0.
  if (m_result) m_result->setState(0);
  dropAwaitedEvent();
  m_awaited.set(event);
  event->setOwner(this);
  event->reset();
  event->setEnabled(1, this);
}

ZyResult ExecutionImpl::run() {
  // State 0 means still waiting: the call succeeds without running anything.
  if (!m_result || !m_result->state()) return ZY_OK;
  if (!m_code) return ZY_E_FAIL;
  const u32 refused = Utils::Allocator::refusedRequests();
  // Only a fresh run resets the stack. One that resumes after a wait is still active and finds its
  // slots as it left them.
  if (!m_active && m_stack) m_stack->reset(m_frameSize);
  setActive(true);
  m_result->setState(1);
  // Ending the run drops the reference it held, and the members are still read below.
  AddRef();
  m_stopped = false;
  bool finished = false;
  runInstructions(this, refused);
  if (Utils::refusedSince(refused)) {
    // A step that could not get memory did less than the code says: the
    // run ends there rather than go on from a wrong state.
    ZY_GAMEDEV_ERROR("rule", __LINE__, "out of memory: the execution ends at line %d", m_line);
    m_stopped = false;
    if (m_active) finish();
    Release();
    return ZY_E_OUTOFMEMORY;
  }
  if (!m_active) {
    // A stop is finished here; a terminate has finished it already.
    if (m_stopped) {
      m_stopped = false;
      finish();
    }
    finished = true;
  } else if (!resultObject()->state()) {
    // The run has paused on its result. resultReady takes the listener off and calls run again,
    // which goes on from m_pc.
    m_result->addListener(this);
  }
  // Still active and not waiting, with no code left at m_pc: the script has reached its end. A
  // pause fails the state test and stays active.
  if (!finished && m_active && m_result->state() && (!m_code || m_pc >= codeImpl()->codeSize())) finish();
  Release();
  return ZY_OK;
}

void ExecutionImpl::finish() {
  // Both leaving the parent and ending the run can drop references, and the listeners are still to
  // be called.
  AddRef();
  if (m_result) {
    m_result->removeListener(this);
    // A run ended while waiting must not leave the next run waiting.
    m_result->setState(1);
  }
  dropAwaitedEvent();
  setParent(nullptr);
  m_line = 0;
  setActive(false);
  // Told last and in the order they were added, when the execution is already inactive and back at
  // its start.
  forEachListener(m_listeners, false, [&](ScriptExecutionListenerEd* l) { l->executionTerminated(this); });
  Release();
}

// Ends the children before the execution itself. An execution that is not active is not finished
// again, so its listeners hear nothing.
ZyResult ExecutionImpl::terminate() {
  AddRef();
  // Each child leaves the list as it ends.
  Utils::Vector<ComRef<ZytExecution>> children;
  // A copy short of memory is not used: the walk below needs none.
  for (u32 i = 0; i < m_children.count(); ++i) (void)children.append(ComRef<ZytExecution>(m_children[i]));
  if (children.count() == m_children.count()) {
    for (u32 i = 0; i < children.count(); ++i) children[i]->terminate();
  } else {
    for (u32 i = 0; i < m_children.count();) {
      const ComRef<ZytExecution> child(m_children[i]);
      child->terminate();
      // A child that left has moved the next one into its place: with A and B listed, once A goes
      // B is at index 0, so i stays.
      if (i < m_children.count() && m_children[i] == child.get()) ++i;
    }
  }
  if (m_active) finish();
  Release();
  return ZY_OK;
}

void ExecutionImpl::resultReady(MessageResult* result) {
  if (result) result->removeListener(this);
  run();
}

ZyResult ExecutionImpl::trigger(ZytRuleEvent* event) {
  // Only the event waited on lets the execution go on.
  if (!m_awaited || event != m_awaited.get()) return ZY_OK;
  AddRef();
  // The old event goes before the state changes. If setting the state leads into run and the
  // script awaits another event, dropping afterwards would drop that new one.
  dropAwaitedEvent();
  if (m_result) m_result->setState(1);
  Release();
  return ZY_OK;
}

}  // namespace Zy
