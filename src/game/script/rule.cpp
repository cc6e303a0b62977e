/*
 * Runs the rules and functions of compiled scripts on top of executions, stacks and variants, and
 * frees functions that hold themselves. A static registrar makes the classes creatable and gives
 * four variant kinds their text. A rule keeps its counters in its execution's stack, and switching
 * it on or off runs or terminates that execution. A function finds its branch by argument count;
 * branches may be shared between functions and carry closures of captured variants. Since a
 * captured variant can hold the function itself, Release looks for such rings, while
 * g_functionEpoch tells when a remembered branch is stale.
 */
#include "game/script/rule.h"

#include <typeinfo>

#include "game/entity/module.h"
#include "game/script/execution.h"
#include "game/script/interp.h"
#include "game/script/ruleevent.h"
#include "game/script/scriptkinds.h"
#include "game/script/varimpl.h"
#include "utils/format.h"

namespace Zy {

namespace {

// p as T when its object is exactly a T: the release of every function
// variant asks, and this is cheaper than a dynamic cast.
template <class T, class U>
T* exactly(U* p) {
  // The null test comes first because typeid of a dereferenced null pointer throws. An object of a
  // class derived from T gives null too.
  return p && typeid(*p) == typeid(T) ? static_cast<T*>(p) : nullptr;
}

// Made on first request. A failed creation leaves the slot empty, so the next call tries again.
// The two markers are of one class and are told apart by address alone.
ComRef<ZytFunctionBranch>& markerBranch(int which) {
  static ComRef<ZytFunctionBranch> markers[2];
  if (!markers[which]) markers[which].adopt(createRuntimeObject<ZytFunctionBranch>(CLSID_FunctionBranchImpl));
  return markers[which];
}

// The cast relies on the registrar pairing this function with ZytRuleEvent::IID. A %g takes at
// most 13 characters, so the text needs about 55 of the 100 bytes.
Utils::String eventText(Com::Unknown* object) {
  ZytRuleEvent* event = static_cast<ZytRuleEvent*>(object);
  char buffer[100];
  Utils::formatString(buffer, sizeof buffer, "[event, startTime=%g, endTime=%g]",
                      (double)event->firstTime().toSeconds(), (double)event->lastTime().toSeconds());
  return Utils::String(buffer);
}

Utils::String functionText(Com::Unknown* object) { return static_cast<ZytFunction*>(object)->toString(); }

Utils::String executionText(Com::Unknown* object) {
  return Utils::String(static_cast<ZytExecution*>(object)->isRunning() ? "[execution, terminated=no]"
                                                                       : "[execution, terminated=yes]");
}

// A rule named "a" that is on, has run twice and has the maximum -1 reads "[rule, name=a,
// enabled=true, execution=2]".
Utils::String ruleText(Com::Unknown* object) {
  ZytRule* rule = static_cast<ZytRule*>(object);
  Utils::String text("[rule");
  const Zy::String name = rule->name();
  if (!name.isNull() && name.length()) {
    text += ", name=";
    text += name.text();
  }
  text += rule->enabled() ? ", enabled=true" : ", enabled=false";
  text += ", execution=";
  text.appendUnsignedLong((u32)rule->executionCount());
  // -1 is left out of the text. A rule without an execution reads 0 from slotInteger, so it does
  // show a maximum, of 0.
  if (rule->executionMaximum() != -1) {
    text += ", executionMaximum=";
    text.appendUnsignedLong((u32)rule->executionMaximum());
  }
  text += "]";
  return text;
}

struct Registrar {
  Registrar() {
    registerGamedevClass<FunctionBranchImpl>(CLSID_FunctionBranchImpl);
    registerGamedevClass<FunctionImpl>(CLSID_FunctionImpl);
    registerGamedevClass<RuleImpl>(CLSID_RuleImpl);
    // The interface id and the text function of a kind belong together: the text functions cast
    // the object statically to that interface, without asking it.
    setScriptObjectKind(VARIANT_EVENT, ScriptObjectKind{&ZytRuleEvent::IID, &eventText});
    setScriptObjectKind(VARIANT_FUNCTION, ScriptObjectKind{&ZytFunction::IID, &functionText});
    setScriptObjectKind(VARIANT_EXECUTION, ScriptObjectKind{&ZytExecution::IID, &executionText});
    setScriptObjectKind(VARIANT_RULE, ScriptObjectKind{&ZytRule::IID, &ruleText});
  }
  ~Registrar() {
    Com::revokeClassFactory(CLSID_RuleImpl);
    Com::revokeClassFactory(CLSID_FunctionImpl);
    Com::revokeClassFactory(CLSID_FunctionBranchImpl);
  }
} s_registrar;

}  // namespace

// Both markers are handed out without a count, as the static references keep them. Null when the
// marker could not be made.
ZytFunctionBranch* pauseBranch() { return markerBranch(0).get(); }
ZytFunctionBranch* cloneBranch() { return markerBranch(1).get(); }

// Either pointer may be null when the caller wants just the other answer. The names are literals,
// so they stay valid.
void ruleVariable(u32 index, const char** name, s32* kind) {
  const char* n = index == 0 ? "execution" : index == 1 ? "executionMaximum" : "* eventEnabled";
  if (name) *name = n;
  if (kind) *kind = index <= 1 ? VARIANT_INTEGER : VARIANT_BOOLEAN;
}

// ------------------------------------------------------------------ rule

// The execution holds the listener face with a count while it is listed,
// so a rule that goes is no longer listed.
RuleImpl::~RuleImpl() { m_execution.reset(); }

ZyResult RuleImpl::QueryInterface(const Com::Guid& iid, void** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  // The four ids share one pointer, so a caller asking for Com::Unknown gets the same address as
  // one asking for the rule.
  if (iid == ZytRule::IID || iid == RuleEd::IID || iid == Rule::IID || iid == Com::Unknown::IID) {
    addRefCore();
    *out = static_cast<ZytRule*>(this);
    return ZY_OK;
  }
  return ZY_E_NOINTERFACE;
}

ZyResult RuleImpl::ListenerFace::QueryInterface(const Com::Guid& iid, void** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  // AddRef goes to the rule, so whoever holds the face keeps the whole rule alive.
  if (iid == ScriptExecutionListenerEd::IID) {
    AddRef();
    *out = static_cast<ScriptExecutionListenerEd*>(this);
    return ZY_OK;
  }
  // Identity belongs to the rule: the face and the rule must give the same Com::Unknown pointer to
  // count as one object.
  if (iid == Com::Unknown::IID) return m_rule->QueryInterface(iid, out);
  return ZY_E_NOINTERFACE;
}

ZyResult RuleImpl::ListenerFace::executionTerminated(ZytExecution* execution) {
  if (!execution) return ZY_OK;
  execution->resetStack();
  // Comes last, since the execution's count on this face may be the last one on the rule, and the
  // face is a member of the rule. Nothing of this object may be touched afterwards.
  execution->removeListener(this);
  return ZY_OK;
}

// The counters live in the stack, slot 0 for the count and slot 1 for the maximum, and not in the
// rule. A missing execution, stack or variant reads as 0.
s32 RuleImpl::slotInteger(u32 slot) const {
  if (!m_execution) return 0;
  StackImpl* stack = implOf(m_execution.get())->stackImpl();
  ZytVariant* v = stack ? stack->slot(slot) : nullptr;
  return v ? v->asInteger() : 0;
}

ZyResult RuleImpl::setSlotInteger(u32 slot, s32 value) {
  if (!m_execution) return ZY_OK;
  StackImpl* stack = implOf(m_execution.get())->stackImpl();
  VariantRef number;
  number.adopt(newVariant());
  if (!stack || !number) return ZY_E_OUTOFMEMORY;
  *number->integerRef() = value;
  // Assigns to the variant already in the slot instead of putting a new one there. With no variant
  // in the slot the value is dropped and the answer is still ZY_OK.
  if (ZytVariant* v = stack->slot(slot)) v->assign(number.get());
  return ZY_OK;
}

ZyResult RuleImpl::setEnabled(s32 flag) {
  const s32 f = flag ? 1 : 0;
  if (f == m_enabled) return ZY_OK;
  // Set before the execution is touched, so that a call coming back here with the same flag
  // returns at once.
  m_enabled = f;
  if (!m_execution) return ZY_OK;
  // Running or terminating may end in executionTerminated, which drops the listener's count; this
  // one keeps the rule alive until the end of the method.
  AddRef();
  // A reference of its own, so the execution outlasts a setExecution made while it runs.
  ComRef<ZytExecution> execution = m_execution;
  if (f) {
    // Listed before the run, so that an execution that ends straight away is still heard.
    // executionTerminated takes the face off again.
    execution->addListener(&m_listener);
    execution->run();
  } else {
    execution->terminate();
  }
  Release();
  return ZY_OK;
}

ZyResult RuleImpl::remove() {
  // The host's count may be the last one; this one holds the rule through both steps. The rule is
  // switched off first, so it is stopped even when there is no host to remove it from.
  AddRef();
  setEnabled(0);
  ComRef<ScriptRuntimeHost> host;
  host.adopt(obtainRuntimeHost());
  if (host) host->removeRule(this);
  Release();
  return ZY_OK;
}

ZyResult RuleImpl::execution(ZytExecution** out) {
  if (!out) return ZY_E_INVALIDARG;
  shareOut(m_execution.get(), out);
  return ZY_OK;
}

ZyResult RuleImpl::setName(const char* name) {
  m_name.assign(name);
  return ZY_OK;
}

// Neither lists the face nor starts anything; setEnabled does both when the flag changes. An
// execution given to a rule that is already on stays idle until the rule is switched off and on.
ZyResult RuleImpl::setExecution(ZytExecution* execution) {
  m_execution.set(execution);
  return ZY_OK;
}

ZyResult RuleImpl::addClosureValue(ZytVariant* value) {
  if (!m_execution) return ZY_E_FAIL;
  ComRef<ZytStack> stack;
  m_execution->stack(stack.out());
  if (!stack) return ZY_E_FAIL;
  // The value goes behind what the stack has, and the frame grows to cover it: with 3 slots in use
  // it lands in slot 3 and the frame size becomes 4. The order of calls therefore decides the slot
  // numbers.
  const u32 n = stack->size();
  stack->set(n, value);
  return m_execution->setFrameSize(n + 1);
}

// -------------------------------------------------------------- branches

ZyResult FunctionBranchImpl::codeUnit(ZytScript** out) {
  if (!out) return ZY_E_INVALIDARG;
  shareOut(m_code.get(), out);
  return ZY_OK;
}

ZyResult FunctionBranchImpl::closure(ZytStack** out) {
  if (!out) return ZY_E_INVALIDARG;
  shareOut(m_closure.get(), out);
  return ZY_OK;
}

ZyResult FunctionBranchImpl::setCodeUnit(ZytScript* code) {
  m_code.set(code);
  return ZY_OK;
}

ZyResult FunctionBranchImpl::setClosure(ZytStack* closure) {
  m_closure.set(closure);
  // An uncounted, typed view of m_closure, kept to spare later callers the type test. It is valid
  // only as long as m_closure holds the same stack, so the two must change together.
  m_closureStack = exactly<StackImpl>(closure);
  if (m_closureStack) m_closureStack->cells().markCaptures();
  return ZY_OK;
}

Utils::String FunctionBranchImpl::describe() const {
  const ZytFunctionBranch* self = this;
  if (self == pauseBranch()) return Utils::String("(pause)");
  if (self == cloneBranch()) return Utils::String("(clone)");
  return Utils::String("..");
}

// ------------------------------------------------------------- functions

u32 g_functionEpoch = 0;


ZyResult FunctionImpl::branch(s32 arity, ZytFunctionBranch** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  auto* node = m_branches.find(arity);
  // An arity can be listed with a null branch, since setBranch accepts one; it is answered like an
  // arity that is not there.
  if (!node || !node->value) return ZY_E_INVALIDARG;
  shareOut(node->value.get(), out);
  return ZY_OK;
}

ZyResult FunctionImpl::setBranch(s32 arity, ZytFunctionBranch* branch) {
  auto* node = m_branches.insert(arity);
  if (!node) return ZY_E_OUTOFMEMORY;
  // Moved before the old branch is let go, so that what runs during its release already sees
  // remembered branches as stale.
  ++g_functionEpoch;
  node->value.set(branch);
  return ZY_OK;
}

ZyResult FunctionImpl::addClosureValue(ZytVariant* value) {
  for (auto* node = m_branches.first(); node; node = m_branches.next(node)) {
    ZytFunctionBranch* b = node->value.get();
    if (!b) continue;
    ComRef<ZytStack> closure;
    b->closure(closure.out());
    // A branch gets its closure with the first captured value. The closure is taken from the
    // branch again for the next value, which goes behind the earlier ones.
    if (!closure) {
      StackImpl* made = Utils::makeWhole<StackImpl>();
      if (!made) return ZY_E_OUTOFMEMORY;
      made->cells().setCompact();
      closure.adopt(made);
      b->setClosure(closure.get());
    }
    const ZyResult set = closure->set(closure->size(), value);
    if (set < 0) return set;
  }
  return ZY_OK;
}

ZyResult FunctionImpl::forEachBranch(ZytFunction* visitor) {
  if (!visitor) return ZY_E_INVALIDARG;
  // The visitor receives the same branch objects, not copies, so both functions share them
  // afterwards. The ring checks look at branch counts for this reason.
  for (auto* node = m_branches.first(); node; node = m_branches.next(node)) visitor->setBranch(node->key, node->value.get());
  return ZY_OK;
}

// Calls visit(branch, closure, variant) for each function variant that the
// closures of this function's branches captured, until it answers false;
// false then.
template <class Visit>
bool FunctionImpl::visitCapturedFunctions(Visit visit) {
  for (auto* node = m_branches.first(); node; node = m_branches.next(node)) {
    // Branches and closures of other classes are passed over, as their slots cannot be looked into
    // here.
    auto* branch = exactly<FunctionBranchImpl>(node->value.get());
    StackImpl* closure = branch ? branch->closureStack() : nullptr;
    if (!closure) continue;
    for (u32 i = 0; i < closure->size(); ++i) {
      VariantImpl* v = closure->heldVariant(i);
      if (v && v->kind() == VARIANT_FUNCTION && !visit(branch, closure, v)) return false;
    }
  }
  return true;
}

FunctionImpl::~FunctionImpl() {
  ++g_functionEpoch;
  // A branch shared with another function may be all that kept that
  // function's ring reachable: it is looked at again once the branch goes
  // (releasing the count taken here runs the check). Those the list has no
  // room for are held on the stack, as many as it takes.
  Utils::Vector<ComRef<FunctionImpl>> others;
  FunctionImpl* spare[16];
  u32 spared = 0;
  if (g_functionCaptured) visitCapturedFunctions([&](FunctionBranchImpl* branch, StackImpl*, VariantImpl* v) {
    auto* other = exactly<FunctionImpl>(v->heldScript());
    // A branch counted once goes with this function, so its closure needs no second look. This
    // function is already being destroyed and must not be counted again.
    if (branch->refCount() == 1 || !other || other == this) return true;
    if (others.append(ComRef<FunctionImpl>(other)) < 0 && spared < sizeof spare / sizeof spare[0]) {
      other->AddRef();
      spare[spared++] = other;
    }
    return true;
  });
  // Must come before the counts taken above are dropped. If this function shares a branch with B
  // and that branch captured B's variable, the branch count is 2 and B's check fails; after the
  // clear it is 1, and releasing B can free its ring.
  m_branches.clear();
  while (spared) spare[--spared]->Release();
}

u32 FunctionImpl::Release() {
  const u32 count = releaseCore();
  // A count of 0 means the object is already gone, so it is tested first. After a successful check
  // the object is gone as well, and 0 is returned without touching a member.
  if (count && g_functionCaptured && freeIfOnlySelfHeld()) return 0;
  return count;
}

// A function that calls itself through the variable holding it captures
// that variable: variable -> function -> branch -> closure -> variable.
// Once every count on that ring comes from the ring itself, nothing else
// can reach it, and emptying the variables lets the counts run down.
bool FunctionImpl::freeIfOnlySelfHeld() {
  // Emptying the holders calls Release on this function, which would start the same check again in
  // the middle of the work.
  static bool s_freeing = false;
  if (s_freeing) return false;
  struct Holder {
    VariantImpl* variant;
    u32 uses;
  };
  // Room for eight different variants; a ninth makes the check answer false and nothing is freed.
  Holder holders[8];
  u32 held = 0;
  // Cast to the base that variants hold, so that the comparison is between addresses of the same
  // subobject.
  const Com::Unknown* self = static_cast<ZytFunction*>(this);
  const bool ringOnly = visitCapturedFunctions([&](FunctionBranchImpl* branch, StackImpl* closure, VariantImpl* v) {
    if (v->heldScript() != self) return true;
    // Another function or a running call sharing the branch or its
    // closure reaches the ring from outside.
    if (branch->refCount() != 1 || closure->refCount() != 1) return false;
    // A variant captured by several closures is one holder with several uses.
    u32 k = 0;
    while (k < held && holders[k].variant != v) ++k;
    if (k == held) {
      if (held == sizeof holders / sizeof holders[0]) return false;
      holders[held++] = {v, 0};
    }
    ++holders[k].uses;
    return true;
  });
  // Each holder counts the function once; each is counted only by the
  // closures.
  if (!ringOnly || !held || refCount() != held) return false;
  // Example: branches for 1 and 2 arguments both capture the variable f that holds this function.
  // That is one holder with 2 uses, so the function's count must be 1 and the variant's 2; a third
  // count on f means it is still reachable from outside.
  for (u32 k = 0; k < held; ++k)
    if (holders[k].variant->refCount() != holders[k].uses) return false;
  s_freeing = true;
  // Emptying the holders destroys the closures that keep them, so each needs a count of its own
  // until the loops are done.
  for (u32 k = 0; k < held; ++k) holders[k].variant->AddRef();
  // The last one emptied frees this function, its branches and closures.
  for (u32 k = 0; k < held; ++k) holders[k].variant->convertTo(VARIANT_NONE);
  // The function is gone by now: from here on only locals and the static flag may be used.
  for (u32 k = 0; k < held; ++k) holders[k].variant->Release();
  s_freeing = false;
  return true;
}

// The branch is returned without a count. A caller that keeps it must compare functionEpoch before
// using it again.
FunctionBranchImpl* FunctionImpl::moduleBranch(s32 arity) const {
  auto* node = m_branches.find(arity);
  return node ? exactly<FunctionBranchImpl>(node->value.get()) : nullptr;
}

FunctionBranchImpl* moduleBranchOf(const Com::Unknown* function, s32 arity) {
  auto* f = exactly<FunctionImpl>(const_cast<Com::Unknown*>(function));
  return f ? f->moduleBranch(arity) : nullptr;
}

u32 FunctionImpl::capturedSlotCount() {
  if (!m_soleKnown || m_soleEpoch != g_functionEpoch) {
    auto* first = m_branches.first();
    // With no branch or several, the slots are added up anew on each call: closures of 2 and 3
    // slots give 5. Just the single branch is remembered.
    if (!first || m_branches.next(first)) {
      u32 count = 0;
      for (auto* node = first; node; node = m_branches.next(node)) {
        auto* branch = exactly<FunctionBranchImpl>(node->value.get());
        if (StackImpl* closure = branch ? branch->closureStack() : nullptr) count += closure->size();
      }
      return count;
    }
    m_soleKnown = true;
    m_soleEpoch = g_functionEpoch;
    m_sole = exactly<FunctionBranchImpl>(first->value.get());
  }
  // The closure is read from the branch each time and not remembered, because addClosureValue can
  // create or lengthen it without moving the epoch.
  StackImpl* closure = m_sole ? m_sole->closureStack() : nullptr;
  return closure ? closure->size() : 0;
}

// A variant still holding the function with the count can be freed by the
// ring only when it is one of the ring's holders (otherwise the function's
// count exceeds theirs), and a holder's count is the number of closure
// slots holding it.
bool mayFreeSelfCapture(const Com::Unknown* function, u32 count) {
  auto* f = exactly<FunctionImpl>(const_cast<Com::Unknown*>(function));
  if (!f) return false;
  // A cheap test ahead of the full check: with 3 closure slots, a variant counted 4 times has a
  // holder outside. True means only that the ring is possible.
  return count <= f->capturedSlotCount();
}

// After true the function no longer exists. A caller with a count of its own on it gets false, as
// the count then exceeds the number of holders.
bool freeSelfCapture(Com::Unknown* function) {
  auto* f = exactly<FunctionImpl>(function);
  return f && f->freeIfOnlySelfHeld();
}

// Gives for example "[function, 1 =>.., 2 =>(pause)]"; a null branch shows as "?".
Utils::String FunctionImpl::toString() const {
  Utils::String text("[function");
  for (auto* node = m_branches.first(); node; node = m_branches.next(node)) {
    text += ", ";
    text.appendLong(node->key);
    text += " =>";
    text += node->value ? node->value->describe() : Utils::String("?");
  }
  text += "]";
  return text;
}

// ----------------------------------------------- expressions, variables

ZyResult ScriptExpressionImpl::evaluate(ZytVariant** out) {
  if (!out) return ZY_E_INVALIDARG;
  if (!m_code) return ZY_OK;
  ComRef<ZytExecution> execution;
  // A new execution for each evaluation, so no stack contents carry over from one to the next.
  execution.adopt(createRuntimeObject<ZytExecution>(CLSID_ExecutionImpl));
  if (!execution) return ZY_E_OUTOFMEMORY;
  execution->setScript(m_code.get());
  execution->run();
  ComRef<MessageResult> result;
  execution->result(result.out());
  *out = nullptr;
  // A run that left no result still answers ZY_OK, with a null variant, so the caller has to test
  // the variant too.
  if (result) result->getValue(out);
  return ZY_OK;
}

ZyResult VariableImpl::value(Com::Unknown* execution, ZytVariant** out) {
  if (!out) return ZY_E_INVALIDARG;
  ComRef<ZytExecution> e;
  e.adopt(queryRuntime<ZytExecution>(execution));
  if (!e) return ZY_E_INVALIDARG;
  ComRef<ZytScript> code;
  e->script(code.out());
  // m_index is a slot number in the stack of this one script. In an execution of other code the
  // same slot would hold something unrelated, so that is refused.
  if (!code || code.get() != m_code.get()) return ZY_E_INVALIDARG;
  ComRef<ZytStack> stack;
  e->stack(stack.out());
  if (!stack) return ZY_E_INVALIDARG;
  return stack->get(m_index, out);
}

}  // namespace Zy
