#include "game/script/interp.h"

#include "api/apiconcept.h"
#include "game/entity/gamedevlog.h"
#include "game/script/execution.h"
#include "game/script/members.h"
#include "game/script/objlocator.h"
#include "game/script/operators.h"
#include "game/script/repository.h"
#include "game/script/rule.h"
#include "game/script/valuecall.h"
#include "game/script/varimpl.h"
#include "utils/allocator.h"
#include "utils/format.h"

namespace Zy {

using namespace Bytecode;

namespace {

NativeFamilies s_natives = {nullptr, nullptr, nullptr, nullptr};
ScriptRuntimeHost* s_testHost = nullptr;
bool s_plainRun = false;

const char kSource[] = "rule";

u32 kindOf(u32 word) { return word >> 24; }
u32 indexOf(u32 word) { return word & 0xFFFFFFu; }

// The code units of this module are ScriptImpl objects; their words are
// read without a virtual call.
inline ScriptImpl* unit(ZytScript* code) { return static_cast<ScriptImpl*>(code); }

// A new empty variant, one of the stack's spares where it has them.
[[gnu::always_inline]] inline ZytVariant* freshVariant(ExecutionImpl* e) {
  StackImpl* stack = e->stackImpl();
  return stack ? stack->freshVariant() : newVariant();
}

// The empty location takes a reference to the value (the variants of this
// module count without a call).
[[gnu::always_inline]] inline void shareInto(VariantRef& location, ZytVariant* value) {
  if (value) static_cast<VariantImpl*>(value)->AddRef();
  location.adopt(value);
}

// Lets go of the variant, keeping it for freshVariant when nothing else
// holds it.
[[gnu::always_inline]] inline void retire(ExecutionImpl* e, VariantRef& variant) {
  if (StackImpl* stack = e->stackImpl())
    stack->retire(variant);
  else
    variant.reset();
}

// The absolute stack slot of a LOCAL or OUTER operand; false for an OUTER
// reaching below the bottom of the stack.
[[gnu::noinline]] bool reportOuterBelowBase(u32 n, u32 base) {
  ZY_GAMEDEV_ERROR(kSource, __LINE__, "an outer operand reaches %u slots below a base of %u", n, base);
  return false;
}

[[gnu::always_inline]] inline bool stackSlotOf(ExecutionImpl* e, u32 word, u32* slot) {
  const u32 base = e->stackImpl() ? e->stackImpl()->base() : 0;
  const u32 n = indexOf(word);
  if (kindOf(word) == LOCAL) {
    *slot = base + n;
    return true;
  }
  if (n > base) return reportOuterBelowBase(n, base);
  *slot = base - n;
  return true;
}

Utils::String calleeName(u32 word, ZytScript* code) {
  ComRef<MessageType> type = fetchCallee(word, code);
  if (!type) return Utils::String();
  const Zy::String name = type->name();
  return Utils::String(name.isNull() ? "" : name.text());
}

// Reports an operator's failure as the interpreter words it.
void reportOperatorFailure(ExecutionImpl* e, ZyResult r, ZytVariant* right, s32 index, s32 count,
                           const char* name) {
  if (!e->hasErrorListener()) return;
  if (r == ZY_E_INDEX_MISSING) {
    const Utils::String text = right ? right->toString() : Utils::String();
    e->report(16, text.isEmpty() ? nullptr : text.cStr());
  } else if (r == ZY_E_INDEX_OUTSIDE) {
    char buffer[100];
    if (index == 0)
      Utils::formatString(buffer, sizeof buffer, "%d is not a valid index", index);
    else if (index > 0)
      Utils::formatString(buffer, sizeof buffer, "%d > %d", index, count);
    else
      Utils::formatString(buffer, sizeof buffer, "%d < -%d", index, count);
    e->report(17, buffer);
  } else {
    e->report(14, name);
  }
}

void reportMemberFailure(ExecutionImpl* e, s32 code, ZytVariant* receiver, u32 calleeWord, ZytScript* unit) {
  if (!e->hasErrorListener()) return;
  Utils::String text = variantElementText(receiver);
  text += ".";
  text += calleeName(calleeWord, unit);
  e->report(code, text.cStr());
}

ScriptRuntimeHost* runtimeHost() {
  if (s_testHost) {
    s_testHost->AddRef();
    return s_testHost;
  }
  ScriptRuntimeHost* host = nullptr;
  if (Com::createInstance(CLSID_ScriptManagerImpl, nullptr, ScriptRuntimeHost::IID, reinterpret_cast<void**>(&host),
                          kGameServicesModule) < 0)
    return nullptr;
  return host;
}

// A new message of the type carrying the count variants from the slot on;
// null when out of memory (never one short of an argument).
ComRef<ZytMessage> messageFromStack(ExecutionImpl* e, MessageType* type, u32 first, u32 count) {
  ComRef<ZytMessage> message;
  message.adopt(newMessage(type));
  if (!message) return message;
  StackImpl* stack = e->stackImpl();
  for (u32 i = 0; i < count; ++i) {
    if (message->addArgument(stack ? stack->slot(first + i) : nullptr) < 0) return ComRef<ZytMessage>();
  }
  return message;
}

// The variant at the location without a reference: its holder keeps it
// for as long as the instruction does not store into that location. The
// stack is the execution's (the run loop keeps it at hand), or null.
[[gnu::always_inline]] inline ZytVariant* peekStack(ExecutionImpl* e, StackImpl* stack, u32 word) {
  u32 slot = 0;
  return stack && stackSlotOf(e, word, &slot) ? stack->slot(slot) : nullptr;
}
[[gnu::always_inline]] inline ZytVariant* peekStack(ExecutionImpl* e, u32 word) {
  return peekStack(e, e->stackImpl(), word);
}

// K, when not 0, is the word's kind, told once by the decoded form. Kinds
// are tested in turn rather than through a jump table: each place it is
// inlined at keeps its own history of the kinds it meets.
template <u32 K>
[[gnu::always_inline]] inline ZytVariant* peekAs(ExecutionImpl* e, StackImpl* stack, u32 word, ZytScript* code) {
  const u32 kind = K ? K : kindOf(word);
  if (kind == LOCAL) return stack ? stack->slot(stack->base() + indexOf(word)) : nullptr;
  if (kind == REGISTER) {
    VariantRef* r = e->registerAt(indexOf(word));
    return r ? r->get() : nullptr;
  }
  if (kind == CONSTANT) return unit(code)->constantAt(indexOf(word));
  if (kind == OUTER) return peekStack(e, stack, word);
  if (kind == RESULT) return e->resultObject() ? e->resultObject()->value() : nullptr;
  return nullptr;
}
template <u32 K>
[[gnu::always_inline]] inline ZytVariant* peekAs(ExecutionImpl* e, u32 word, ZytScript* code) {
  return peekAs<K>(e, e->stackImpl(), word, code);
}

// For peekThere: a word the decoded form found to be of none of the kinds
// LOCAL, REGISTER and CONSTANT.
constexpr u32 kOtherKinds = 0x100;

// peekAs for the fast steps, without a call: null where the operand's
// slot or register is not there yet, or an outer operand reaches below the
// base (the general path then makes or reports it).
template <u32 K>
[[gnu::always_inline]] inline ZytVariant* peekThere(ExecutionImpl* e, StackImpl* stack, u32 word, ZytScript* code) {
  const u32 kind = K && K != kOtherKinds ? K : kindOf(word);
  if (K != kOtherKinds) {
    if (kind == LOCAL) return stack ? stack->slotIfThere(stack->base() + indexOf(word)) : nullptr;
    if (kind == REGISTER) return e->registerIfThere(indexOf(word));
    if (kind == CONSTANT) return unit(code)->constantAt(indexOf(word));
  }
  if (__builtin_expect(kind == OUTER, 1))
    return stack && indexOf(word) <= stack->base() ? stack->slotIfThere(stack->base() - indexOf(word)) : nullptr;
  if (kind == RESULT) return e->resultObject() ? e->resultObject()->value() : nullptr;
  return nullptr;
}
template <u32 K>
[[gnu::always_inline]] inline ZytVariant* peekThere(ExecutionImpl* e, u32 word, ZytScript* code) {
  return peekThere<K>(e, e->stackImpl(), word, code);
}

[[gnu::always_inline]] inline ZytVariant* peekOperand(ExecutionImpl* e, u32 word, ZytScript* code) {
  return peekAs<0>(e, word, code);
}
[[gnu::always_inline]] inline ZytVariant* peekOperand(ExecutionImpl* e, StackImpl* stack, u32 word, ZytScript* code) {
  return peekAs<0>(e, stack, word, code);
}

// Stores a plain value as storeOperand would store a new variant holding
// it. A register's variant that nothing else holds takes the value itself:
// no holder can tell it from a new one.
// False, nothing changed, when a register cannot be had or the heap
// refuses the new variant.
template <class Set>
[[gnu::noinline]] bool storeValueSlowly(ExecutionImpl* e, u32 dest, ZytScript* code, Set set) {
  if (kindOf(dest) == REGISTER) {
    VariantRef* r = e->registerAt(indexOf(dest));
    if (!r) return false;
    VariantImpl* held = static_cast<VariantImpl*>(r->get());
    if (held && held->refCount() == 1) {
      set(held);
      return true;
    }
    VariantRef fresh;
    fresh.adopt(freshVariant(e));
    if (!fresh) return false;
    set(static_cast<VariantImpl*>(fresh.get()));
    VariantRef old = std::move(*r);
    *r = std::move(fresh);
    retire(e, old);
    return true;
  }
  // A stack slot's variant takes the value as it would from a new one.
  if (kindOf(dest) == LOCAL || kindOf(dest) == OUTER) {
    if (ZytVariant* held = peekStack(e, dest)) {
      set(static_cast<VariantImpl*>(held));
      return true;
    }
  }
  VariantRef fresh;
  fresh.adopt(freshVariant(e));
  if (!fresh) return false;
  set(static_cast<VariantImpl*>(fresh.get()));
  storeOperand(e, dest, code, fresh.get());
  return true;
}

// storeValueSlowly, without a call where the location's variant is there
// and takes the value itself.
template <class Set>
[[gnu::always_inline]] inline bool storeValue(ExecutionImpl* e, u32 dest, ZytScript* code, Set set) {
  const u32 kind = kindOf(dest);
  if (kind == REGISTER) {
    VariantImpl* held = static_cast<VariantImpl*>(e->registerIfThere(indexOf(dest)));
    if (held && held->refCount() == 1) {
      set(held);
      return true;
    }
  } else if (kind == LOCAL || kind == OUTER) {
    if (ZytVariant* held = peekThere<0>(e, dest, code)) {
      set(static_cast<VariantImpl*>(held));
      return true;
    }
  }
  return storeValueSlowly(e, dest, code, set);
}

// The setters go inline even into the run loop, which is past g++'s
// limits for inlining.
[[gnu::always_inline]] inline bool storeInteger(ExecutionImpl* e, u32 dest, ZytScript* code, s32 value) {
  return storeValue(e, dest, code, [value](VariantImpl* v) __attribute__((always_inline)) { v->putInteger(value); });
}
[[gnu::always_inline]] inline bool storeFloat(ExecutionImpl* e, u32 dest, ZytScript* code, float value) {
  return storeValue(e, dest, code, [value](VariantImpl* v) __attribute__((always_inline)) { v->putFloat(value); });
}
[[gnu::always_inline]] inline bool storeBoolean(ExecutionImpl* e, u32 dest, ZytScript* code, bool value) {
  return storeValue(e, dest, code, [value](VariantImpl* v) __attribute__((always_inline)) { v->putBoolean(value); });
}

constexpr bool isComparison(u32 op) { return op >= OP_EQUAL && op <= OP_GREATER_EQUAL; }

// The comparisons of two integers or two floats, as the operator layer
// answers them; false for any other pair or operator.
[[gnu::always_inline]] inline bool compareNumbers(u32 op, const VariantImpl* a, const VariantImpl* b, bool* out) {
  if (a->kind() == VARIANT_INTEGER && b->kind() == VARIANT_INTEGER)
    return compareIntegers(op, a->integerValue(), b->integerValue(), out);
  if (a->kind() == VARIANT_FLOAT && b->kind() == VARIANT_FLOAT)
    return compareFloats(op, a->floatValue(), b->floatValue(), out);
  return false;
}

// The arithmetic and comparisons of two integers or two floats, computed
// here; false leaves the operation to the operator layer (a division by
// zero among them, which it reports).
[[gnu::always_inline]] inline bool fastBinary(ExecutionImpl* e, u32 op, u32 dest, ZytVariant* left, ZytVariant* right, ZytScript* code) {
  if (!left || !right) return false;
  const VariantImpl* a = static_cast<const VariantImpl*>(left);
  const VariantImpl* b = static_cast<const VariantImpl*>(right);
  bool truth = false;
  if (isComparison(op) && compareNumbers(op, a, b, &truth)) {
    storeBoolean(e, dest, code, truth);
    return true;
  }
  if (a->kind() == VARIANT_INTEGER && b->kind() == VARIANT_INTEGER) {
    s32 value = 0;
    return integerArithmetic(op, a->integerValue(), b->integerValue(), &value) &&
           (storeInteger(e, dest, code, value), true);
  }
  if (a->kind() == VARIANT_FLOAT && b->kind() == VARIANT_FLOAT) {
    float value = 0.0f;
    return floatArithmetic(op, a->floatValue(), b->floatValue(), &value) && (storeFloat(e, dest, code, value), true);
  }
  return false;
}

// ------------------------------------------------------------- built-ins

void runPause(ExecutionImpl* e, ZytVariant* argument) {
  MessageResult* result = e->resultObject();
  if (!result) return;
  VariantRef empty;
  empty.adopt(newVariant());
  result->setValue(empty.get());
  if (!argument) return;
  switch (argument->kind()) {
    case VARIANT_EVENT: {
      ComRef<Com::Unknown> held;
      held.adopt(argument->getScriptObject());
      ComRef<ZytRuleEvent> event;
      event.adopt(queryRuntime<ZytRuleEvent>(held.get()));
      if (event && !event->hasOccurred()) e->awaitEvent(event.get());
      return;
    }
    case VARIANT_INTEGER:
    case VARIANT_FLOAT:
    case VARIANT_STRING: {
      const Utils::TimeValue delay = Utils::TimeValue::fromSeconds(argument->asFloat());
      ComRef<ScriptRuntimeHost> host;
      host.adopt(runtimeHost());
      // Without a script manager nothing would wake the execution again.
      const ZyResult scheduled = host ? host->schedule(result, &delay.value) : ZY_E_FAIL;
      if (scheduled < 0) {
        // Short of memory the run ends after this step.
        if (scheduled != ZY_E_OUTOFMEMORY) ZY_GAMEDEV_ERROR(kSource, __LINE__, "no script manager takes the pause");
        return;
      }
      result->setState(0);
      return;
    }
    default: return;
  }
}

void runClone(ExecutionImpl* e, ZytVariant* argument) {
  if (!argument || !e->resultObject()) return;
  VariantRef copy;
  copy.adopt(newVariant());
  if (!copy) return;
  copy->assign(argument);
  e->resultObject()->setValue(copy.get());
}

// ---------------------------------------------------------- instructions

// The branch of the function variant for n arguments, or none. A function
// of this module is looked up once per call site: the site remembers the
// branch until a function changes its branches or goes.
FoundBranch findBranch(ZytVariant* function, u32 n, u32 pc, ZytScript* code) {
  FoundBranch found;
  if (!function || function->kind() != VARIANT_FUNCTION) return found;
  const Com::Unknown* held = static_cast<VariantImpl*>(function)->heldScript();
  CallSite* site = unit(code)->callSite(pc);
  if (site && site->pc == pc && site->function == held && site->arity == n && site->epoch == functionEpoch()) {
    found.impl = site->branch;
    found.branch.set(found.impl);
    return found;
  }
  ComRef<Com::Unknown> object;
  object.adopt(function->getScriptObject());
  ComRef<ZytFunction> f;
  f.adopt(queryRuntime<ZytFunction>(object.get()));
  if (f) f->branch((s32)n, found.branch.out());
  found.impl = dynamic_cast<FunctionBranchImpl*>(found.branch.get());
  if (site && found.impl && dynamic_cast<FunctionImpl*>(f.get())) {
    const ZytFunctionBranch* b = found.impl;
    *site = CallSite{pc, n, functionEpoch(), b == pauseBranch() || b == cloneBranch(), held, found.impl};
  }
  return found;
}

void doCall(ExecutionImpl* e, ZytScript* code) {
  const u32 pc = e->pc();
  const u32 n = unit(code)->code(pc);
  FoundBranch found = findBranch(peekOperand(e, unit(code)->code(pc + 1), code), n, pc, code);
  const ComRef<ZytFunctionBranch>& branch = found.branch;
  FunctionBranchImpl* impl = found.impl;
  e->setPc(pc + 2);
  StackImpl* stack = e->stackImpl();
  const u32 base = stack ? stack->base() : 0;
  if (branch && branch.get() == pauseBranch() && n == 1) {
    runPause(e, stack ? stack->slot(base) : nullptr);
    return;
  }
  if (branch && branch.get() == cloneBranch() && n == 1) {
    runClone(e, stack ? stack->slot(base) : nullptr);
    return;
  }
  ComRef<ZytScript> target;
  if (impl)
    target.set(impl->heldCode());
  else if (branch)
    branch->codeUnit(target.out());
  if (!target || !stack) {
    e->report(15, nullptr);
    return;
  }
  if (StackImpl* closure = impl ? impl->closureStack() : nullptr) {
    for (u32 k = 0; k < closure->size(); ++k) stack->set(base + n + k, closure->at(k).get());
  } else {
    ComRef<ZytStack> other;
    branch->closure(other.out());
    for (u32 k = 0; other && k < other->size(); ++k) {
      VariantRef captured;
      other->get(k, captured.out());
      stack->set(base + n + k, captured.get());
    }
  }
  const u32 entry = impl ? impl->entry() : branch->entry();
  if (!e->enterCode(target, entry)) {
    e->setCode(target.get());
    e->setPc(entry);
  }
}

void doInvoke(ExecutionImpl* e, ZytScript* code) {
  const u32 pc = e->pc();
  const u32 n = unit(code)->code(pc);
  const u32 callee = unit(code)->code(pc + 1);
  const u32 withReceiver = unit(code)->code(pc + 2);
  e->setPc(pc + 3);
  StackImpl* stack = e->stackImpl();
  const u32 base = stack ? stack->base() : 0;
  if (withReceiver) {
    VariantRef receiver(stack ? stack->slot(base + n) : nullptr);
    if (callNative(e, receiver.get(), callee, base, n, code) < 0 && e->hasErrorListener())
      e->report(10, calleeName(callee, code).cStr());
    return;
  }
  MessageResult* result = e->resultObject();
  if (result) result->setValue(nullptr);
  ComRef<MessageType> type = fetchCallee(callee, code);
  ZyResult r = ZY_E_FAIL;
  if (type) {
    ComRef<ZytMessage> message = messageFromStack(e, type.get(), base, n);
    ComRef<ScriptRuntimeHost> host;
    host.adopt(runtimeHost());
    // Short of memory nothing is sent; the run ends after this step.
    if (!message || !host) return;
    r = host->dispatchMessage(message.get(), result);
  }
  if (r < 0 && e->hasErrorListener()) e->report(15, calleeName(callee, code).cStr());
}

void doFrame(ExecutionImpl* e, ZytScript* code) {
  const s32 delta = (s32)unit(code)->code(e->pc());
  e->setPc(e->pc() + 1);
  StackImpl* stack = e->stackImpl();
  if (!stack) return;
  const s64 base = (s64)stack->base() + delta;
  if (base < 0 || base > 0xFFFFFFFFll) {
    ZY_GAMEDEV_ERROR(kSource, __LINE__, "a frame change of %d moves the base %u out of the stack", delta,
                     stack->base());
    return;
  }
  stack->setBase((u32)base);
}

void doDetach(ExecutionImpl* e, u32 slotWord, bool local) {
  StackImpl* stack = e->stackImpl();
  if (!stack) return;
  u32 slot = 0;
  if (local)
    slot = stack->base() + indexOf(slotWord);
  else if (!stackSlotOf(e, kindOf(slotWord) == LOCAL ? slotWord : operand(OUTER, slotWord), &slot))
    return;
  ZytVariant* current = stack->slot(slot);
  // Held by the stack alone: a copy could not be told from it.
  if (current && static_cast<VariantImpl*>(current)->refCount() == 1) return;
  VariantRef copy;
  copy.adopt(freshVariant(e));
  if (!copy) return;
  copy->assign(current);
  stack->set(slot, copy.get());
}

void doMessageEvent(ExecutionImpl* e, ZytScript* code) {
  const u32 pc = e->pc();
  const u32 reference = unit(code)->code(pc);
  const u32 dest = unit(code)->code(pc + 1);
  const u32 source = unit(code)->code(pc + 2);
  e->setPc(pc + 3);
  ComRef<MessageType> type;
  code->messageType(reference, type.out());
  VariantRef target = source ? fetchOperand(e, source, code) : VariantRef();
  ComRef<ZytMessageEvent> event;
  event.adopt(createRuntimeObject<ZytMessageEvent>(CLSID_MessageEventImpl));
  VariantRef value;
  if (event) {
    event->setMessageType(type.get());
    event->setTarget(target.get());
    value.adopt(newScriptObjectVariant(event.get(), VARIANT_EVENT));
  }
  storeOperand(e, dest, code, value.get());
}

void doConvert(ExecutionImpl* e, ZytScript* code) {
  const u32 pc = e->pc();
  const s32 kind = (s32)unit(code)->code(pc);
  const u32 dest = unit(code)->code(pc + 1);
  VariantRef src = fetchOperand(e, unit(code)->code(pc + 2), code);
  e->setPc(pc + 3);
  VariantRef value;
  value.adopt(newVariant());
  s32 report = 0;
  if (value) {
    if (!src) {
      report = 2;
    } else {
      value->assign(src.get());
      if (src->kind() == kind)
        report = 9;
      else if (value->convertTo(kind) < 0)
        report = 2;
    }
  }
  storeOperand(e, dest, code, value.get());
  if (report) e->report(report, variantKindWord(kind));
}

void doCastObject(ExecutionImpl* e, ZytScript* code) {
  const u32 pc = e->pc();
  const u32 typeId = unit(code)->code(pc);
  const u32 dest = unit(code)->code(pc + 1);
  VariantRef src = fetchOperand(e, unit(code)->code(pc + 2), code);
  e->setPc(pc + 3);
  VariantRef value;
  value.adopt(newVariant());
  Object* handle = value ? value->objectRef() : nullptr;
  Utils::String failure;
  const s32 kind = src ? src->kind() : VARIANT_NONE;
  if (kind == VARIANT_STRING) {
    const Utils::String name = src->toString();
    Object found = typeId == Concept::typeId() ? Object(Concept::find(name.cStr())) : Object::find(name.cStr(), typeId);
    if (!found.isValid()) {
      failure = "cannot find \"";
      failure += name;
      failure += "\" of type ";
    } else if (handle) {
      *handle = found;
    }
  } else if (kind == VARIANT_OBJECT) {
    const Object object = src->getObject();
    if (object.isValid() && (typeId == 0 || object.typeId() % typeId != 0))
      failure = "cannot convert Zy Object to type ";
    else if (handle)
      *handle = object;
  } else {
    failure = "cannot find Zy Object of type ";
  }
  storeOperand(e, dest, code, value.get());
  if (!failure.isEmpty() && e->hasErrorListener()) {
    failure += ZyServerHelpers::ObjectLocator::instance().typeNameOfTypeId(typeId);
    e->report(2, failure.cStr());
  }
}

void doNewValue(ExecutionImpl* e, ZytScript* code) {
  const u32 pc = e->pc();
  const s32 kind = (s32)unit(code)->code(pc);
  const u32 dest = unit(code)->code(pc + 1);
  e->setPc(pc + 2);
  VariantRef value;
  if (kind == VARIANT_COLLECTION) {
    ComRef<ZytVariantCollection> c;
    c.adopt(newVariantCollection());
    value.adopt(newCollectionVariant(c.get()));
  } else {
    value.adopt(newVariant());
    if (kind == VARIANT_MAP) {
      ComRef<ZytVariantMap> m;
      m.adopt(newVariantMap());
      if (value) value->setMap(m.get());
    } else if (value) {
      value->convertTo(kind);
    }
  }
  storeOperand(e, dest, code, value.get());
}

void doMakeFunction(ExecutionImpl* e, ZytScript* code) {
  const u32 pc = e->pc();
  const s32 arity = (s32)unit(code)->code(pc);
  const u32 entry = unit(code)->code(pc + 1);
  const u32 dest = unit(code)->code(pc + 2);
  e->setPc(pc + 3);
  ComRef<ZytFunctionBranch> branch;
  branch.adopt(createRuntimeObject<ZytFunctionBranch>(CLSID_FunctionBranchImpl));
  ComRef<ZytFunction> function;
  function.adopt(createRuntimeObject<ZytFunction>(CLSID_FunctionImpl));
  VariantRef value;
  if (branch && function) {
    branch->setCodeUnit(e->code());
    branch->setEntry(entry);
    function->setBranch(arity, branch.get());
    value.adopt(newScriptObjectVariant(function.get(), VARIANT_FUNCTION));
  }
  storeOperand(e, dest, code, value.get());
}

void doStart(ExecutionImpl* e, ZytScript* code) {
  const u32 pc = e->pc();
  const u32 dest = unit(code)->code(pc);
  VariantRef function = fetchOperand(e, unit(code)->code(pc + 1), code);
  e->setPc(pc + 2);
  ComRef<ZytExecution> child;
  VariantRef value;
  if (makeCallExecution(function.get(), nullptr, child.out()) >= 0 && child) {
    child->setParent(e);
    child->run();
    value.adopt(newScriptObjectVariant(child.get(), VARIANT_EXECUTION));
  }
  storeOperand(e, dest, code, value.get());
}

void doMakeRule(ExecutionImpl* e, ZytScript* code) {
  const u32 pc = e->pc();
  const u32 name = unit(code)->code(pc);
  const s32 maximum = (s32)unit(code)->code(pc + 1);
  const u32 entry = unit(code)->code(pc + 2);
  const u32 dest = unit(code)->code(pc + 3);
  e->setPc(pc + 4);
  ComRef<ZytRule> rule;
  rule.adopt(createRuntimeObject<ZytRule>(CLSID_RuleImpl));
  ComRef<ZytExecution> execution;
  execution.adopt(createRuntimeObject<ZytExecution>(CLSID_ExecutionImpl));
  VariantRef value;
  if (rule && execution && implOf(execution.get())->stackImpl()) {
    if (name != UNPATCHED) {
      Utils::String text;
      if (code->string(name, &text) >= 0) rule->setName(text.cStr());
    }
    StackImpl* stack = implOf(execution.get())->stackImpl();
    VariantRef count, limit, enabled;
    count.adopt(newIntegerVariant(0));
    limit.adopt(newIntegerVariant(maximum));
    enabled.adopt(newBooleanVariant(true));
    stack->set(0, count.get());
    stack->set(1, limit.get());
    stack->set(2, enabled.get());
    execution->setScript(e->code());
    execution->setStartPc(entry);
    execution->setFrameSize(3);
    rule->setExecution(execution.get());
    value.adopt(newScriptObjectVariant(rule.get(), VARIANT_RULE));
  }
  storeOperand(e, dest, code, value.get());
}

void doDeclareRule(ExecutionImpl* e, ZytScript* code) {
  VariantRef value = fetchOperand(e, unit(code)->code(e->pc()), code);
  e->setPc(e->pc() + 1);
  if (!value) return;
  ComRef<Com::Unknown> held;
  held.adopt(value->getScriptObject());
  ComRef<ZytRule> rule;
  rule.adopt(queryRuntime<ZytRule>(held.get()));
  if (rule) e->declareRule(rule.get());
}

// "s := s + x" with s a string: an ADD into a register followed by the
// ASSIGN of that register to its left operand. Both run at once, leaving s
// and the register as they would, but s grows in place rather than being
// copied whole into a new string each time; the register lets go of its old
// text first, so that it no longer shares s's characters.
struct Append {
  VariantImpl* target;
  VariantImpl* value;
  VariantRef* r;
};

// An outer operand reaching below the stack's bottom, which a peek reports.
[[gnu::always_inline]] inline bool reachesBelowBase(ExecutionImpl* e, u32 word) {
  return kindOf(word) == OUTER && indexOf(word) > (e->stackImpl() ? e->stackImpl()->base() : 0);
}

// The operands of such a pair at pc (after the ADD's opcode); false when
// the words are not that pair or s is not a string. quiet: false, before
// any peek, for an operand whose peek would report.
[[gnu::always_inline]] inline bool appendOperands(ExecutionImpl* e, u32 pc, ZytScript* code, bool quiet, Append* a) {
  if ((u64)pc + 7 > code->codeSize()) return false;
  const u32* w = unit(code)->words() + pc;
  const u32 dest = w[0], left = w[1], right = w[2];
  if (kindOf(dest) != REGISTER || left == dest || right == dest) return false;
  if (w[3] != ASSIGN || w[4] != OP_ASSIGN || w[5] != left || w[6] != dest) return false;
  if (quiet && (reachesBelowBase(e, left) || reachesBelowBase(e, right))) return false;
  a->target = static_cast<VariantImpl*>(peekOperand(e, left, code));
  a->value = static_cast<VariantImpl*>(peekOperand(e, right, code));
  a->r = e->registerAt(indexOf(dest));
  return a->target && a->target->kind() == VARIANT_STRING && a->value && a->r;
}

// A string or plain variant the register alone holds takes the sum itself
// (no holder can tell it from a new one): no variant is made or let go.
// False, nothing done, for any other.
[[gnu::always_inline]] inline bool appendIntoRegister(const Append& a) {
  // The operands sit in locations of their own, so a variant the register
  // alone holds is neither of them.
  VariantImpl* reused = static_cast<VariantImpl*>(a.r->get());
  if (!reused || reused->refCount() != 1 || (reused->kind() != VARIANT_STRING && !reused->holdsNothing()))
    return false;
  if (reused->kind() == VARIANT_STRING) *reused->stringRef() = Utils::String();
  appendInPlace(a.target, a.value);
  reused->putString(*a.target->stringRef());
  return true;
}

bool appendAndAssign(ExecutionImpl* e, u32 pc, ZytScript* code) {
  Append a;
  if (!appendOperands(e, pc, code, false, &a)) return false;
  if (!appendIntoRegister(a)) {
    // Held while the register lets go of its old value, which may be one
    // of them.
    VariantRef heldTarget(a.target), heldValue(a.value);
    a.r->reset();
    appendInPlace(a.target, a.value);
    VariantRef sum;
    sum.adopt(newStringVariant(*a.target->stringRef()));
    *a.r = std::move(sum);
  }
  e->setPc(pc + 7);
  return true;
}

// The same in the fast loop, where nothing may run but the append itself:
// a value of kinds up to string (appended as its text, made without a
// call out) and a register whose variant takes the sum. Operands the
// general path reports are left to it.
[[gnu::noinline]] bool fastAppend(ExecutionImpl* e, u32 pc, ZytScript* code) {
  Append a;
  return appendOperands(e, pc, code, true, &a) && a.value->kind() <= VARIANT_STRING && appendIntoRegister(a);
}

// How the words after an operator instruction are laid out.
enum class Shape { None, Unary, Binary, InPlace, MapAppend };

Shape shapeOf(u32 operatorCode) {
  if (isBinaryOperator(operatorCode)) return Shape::Binary;
  switch (operatorCode) {
    case OP_NOT:
    case OP_NEGATE:
    case OP_PLUS:
    case OP_TERMINATED: return Shape::Unary;
    case APPEND:
    case ADDCLOSURE:
    case ADD_ASSIGNMENT_PATTERN:
    case ADD_VALUE_PATTERN: return Shape::InPlace;
    case MAP_APPEND: return Shape::MapAppend;
    default: return Shape::None;
  }
}

void doOperator(ExecutionImpl* e, u32 operatorCode, ZytScript* code) {
  const u32 pc = e->pc();
  switch (shapeOf(operatorCode)) {
    case Shape::Unary: {
      const u32 dest = unit(code)->code(pc);
      VariantRef a = fetchOperand(e, unit(code)->code(pc + 1), code);
      e->setPc(pc + 2);
      VariantRef result;
      const ZyResult r = applyUnaryOperator(operatorCode, a.get(), result.out());
      storeOperand(e, dest, code, result.get());
      if (r < 0) e->report(14, operatorName(operatorCode));
      return;
    }
    case Shape::Binary: {
      const u32 dest = unit(code)->code(pc);
      e->setPc(pc + 3);
      if (!s_plainRun) {
        if (fastBinary(e, operatorCode, dest, peekOperand(e, unit(code)->code(pc + 1), code),
                       peekOperand(e, unit(code)->code(pc + 2), code), code))
          return;
        if (operatorCode == OP_ADD && appendAndAssign(e, pc, code)) return;
      }
      VariantRef a = fetchOperand(e, unit(code)->code(pc + 1), code);
      VariantRef b = fetchOperand(e, unit(code)->code(pc + 2), code);
      VariantRef result;
      s32 index = 0, count = 0;
      const ZyResult r = applyBinaryOperator(operatorCode, a.get(), b.get(), &index, &count, result.out());
      storeOperand(e, dest, code, result.get());
      if (r < 0) reportOperatorFailure(e, r, b.get(), index, count, operatorName(operatorCode));
      return;
    }
    case Shape::InPlace: {
      VariantRef target = fetchOperand(e, unit(code)->code(pc), code);
      VariantRef value = fetchOperand(e, unit(code)->code(pc + 1), code);
      e->setPc(pc + 2);
      VariantRef dropped;
      if (applyBinaryOperator(operatorCode, target.get(), value.get(), nullptr, nullptr, dropped.out()) < 0)
        e->report(14, operatorName(operatorCode));
      return;
    }
    case Shape::MapAppend: {
      VariantRef map = fetchOperand(e, unit(code)->code(pc), code);
      VariantRef key = fetchOperand(e, unit(code)->code(pc + 1), code);
      VariantRef value = fetchOperand(e, unit(code)->code(pc + 2), code);
      e->setPc(pc + 3);
      if (!map || !key) {
        e->report(14, operatorName(MAP_APPEND));
        return;
      }
      ComRef<ZytVariantMap> m;
      map->getZytMap(m.out());
      if (!m) return;
      VariantRef k, v;
      k.adopt(newVariant());
      v.adopt(newVariant());
      if (!k || !v) return;
      k->assign(key.get());
      v->assign(value.get());
      m->putVariant(k.get(), v.get());
      return;
    }
    default: return;
  }
}

// How many words follow each instruction.
u32 operandCount(u32 word) {
  static const u8 kCounts[24] = {1, 3, 0, 2, 3, 0, 1, 1, 2, 2, 3, 4, 4, 3, 1, 3, 3, 3, 2, 3, 2, 4, 1, 1};
  if (word < 24) return kCounts[word];
  if (!(word & OPERATOR)) return 0;
  switch (shapeOf(word & ~OPERATOR)) {
    case Shape::Unary:
    case Shape::InPlace: return 2;
    case Shape::Binary:
    case Shape::MapAppend: return 3;
    default: return 0;
  }
}

}  // namespace

FoundBranch findCallBranch(ZytVariant* function, u32 n, u32 pc, ZytScript* code) {
  return findBranch(function, n, pc, code);
}

u32 wordsAfter(u32 word) { return operandCount(word); }

void setNativeFamilies(const NativeFamilies& families) { s_natives = families; }

void setRuntimeHostForTests(ScriptRuntimeHost* host) { s_testHost = host; }

void setPlainRunForTests(bool plain) { s_plainRun = plain; }

ScriptRuntimeHost* obtainRuntimeHost() { return runtimeHost(); }

// --------------------------------------------------------------- operands

VariantRef fetchOperand(ExecutionImpl* e, u32 word, ZytScript* code) { return VariantRef(peekOperand(e, word, code)); }

void storeOperand(ExecutionImpl* e, u32 word, ZytScript* code, ZytVariant* value) {
  switch (kindOf(word)) {
    case CONSTANT: {
      VariantRef pooled;
      code->constant(indexOf(word), pooled.out());
      if (pooled) pooled->assign(value);
      return;
    }
    case LOCAL:
    case OUTER: {
      u32 slot = 0;
      StackImpl* stack = e->stackImpl();
      if (!stack || !stackSlotOf(e, word, &slot)) return;
      if (ZytVariant* held = stack->slot(slot)) {
        if (!value || !static_cast<VariantImpl*>(held)->assignPlain(static_cast<VariantImpl*>(value)))
          held->assign(value);
        return;
      }
      VariantRef copy;
      copy.adopt(stack->freshVariant());
      if (!copy) return;
      copy->assign(value);
      stack->set(slot, copy.get());
      return;
    }
    case REGISTER:
      if (VariantRef* r = e->registerAt(indexOf(word))) {
        VariantRef old = std::move(*r);
        shareInto(*r, value);
        retire(e, old);
      }
      return;
    case RESULT: {
      if (!e->resultObject()) return;
      VariantRef copy;
      copy.adopt(freshVariant(e));
      if (copy) copy->assign(value);
      VariantRef old(e->resultObject()->value());
      e->resultObject()->setValue(copy.get());
      retire(e, old);
      return;
    }
    default: return;
  }
}

void bindOperand(ExecutionImpl* e, u32 word, ZytScript*, ZytVariant* value) {
  const u32 kind = kindOf(word);
  if (kind != LOCAL && kind != OUTER) return;
  u32 slot = 0;
  if (e->stackImpl() && stackSlotOf(e, word, &slot)) e->stackImpl()->set(slot, value);
}

ComRef<MessageType> fetchCallee(u32 word, ZytScript* code) {
  ComRef<MessageType> type;
  if (kindOf(word) == 0)
    code->messageType(indexOf(word), type.out());
  else if (kindOf(word) == 0x10)
    messageTypeOfMember(indexOf(word), type.out());
  return type;
}

// ---------------------------------------------------------------- natives

ZyResult callNative(ExecutionImpl* e, ZytVariant* receiver, u32 calleeWord, u32 base, u32 count, ZytScript* code) {
  MessageResult* result = e->resultObject();
  // No receiver answers nothing, as an empty one does: the value of an
  // earlier call must not be taken for this one's.
  if (!receiver) {
    if (result) result->setValue(nullptr);
    return ZY_E_FAIL;
  }
  const bool native = kindOf(calleeWord) == 0x10 && indexOf(calleeWord) < kMemberCount;
  const u32 member = indexOf(calleeWord);
  StackImpl* stack = e->stackImpl();

  // The family's answer becomes the result's value whatever it says.
  auto callFamily = [&](auto call) -> ZyResult {
    Utils::Vector<Variant*> args;
    // Never called with an argument short.
    if (!args.reserve(count)) return ZY_E_OUTOFMEMORY;
    for (u32 i = 0; i < count; ++i) (void)args.append(stack ? stack->slot(base + i) : nullptr);  // reserved
    Variant* out = nullptr;
    const ZyResult r = call(args.data(), &out);
    VariantRef value;
    value.adopt(queryVariant(out));
    if (out) out->Release();
    if (result) result->setValue(value.get());
    return r;
  };

  switch (receiver->kind()) {
    case VARIANT_OBJECT: {
      const Object object = receiver->getObject();
      if (!object.isValid()) {
        if (result) result->setValue(nullptr);
        return ZY_E_FAIL;
      }
      if (!native) return ZY_E_FAIL;
      return callFamily([&](Variant* const* args, Variant** out) {
        return s_natives.object ? s_natives.object(object, member, count, args, out) : ZY_E_FAIL;
      });
    }
    case VARIANT_VECTOR:
      if (!native) return ZY_E_FAIL;
      return callFamily([&](Variant* const* args, Variant** out) {
        return s_natives.vector ? s_natives.vector(receiver->vectorRef(), member, count, args, out) : ZY_E_FAIL;
      });
    case VARIANT_QUATERNION:
      if (!native) return ZY_E_FAIL;
      return callFamily([&](Variant* const* args, Variant** out) {
        return s_natives.quaternion ? s_natives.quaternion(receiver->quaternionRef(), member, count, args, out)
                                    : ZY_E_FAIL;
      });
    case VARIANT_COLLECTION: {
      ComRef<ZytVariantCollection> c;
      receiver->getZytCollection(c.out());
      if (!c) return ZY_E_FAIL;
      if (native && s_natives.collection) {
        const ZyResult r = callFamily([&](Variant* const* args, Variant** out) {
          return s_natives.collection(c.get(), member, count, args, out);
        });
        if (r >= 0) return r;
      }
      // Applied to every element; a new collection of the answers.
      ComRef<ZytVariantCollection> answers;
      answers.adopt(newVariantCollection());
      if (!answers) return ZY_E_OUTOFMEMORY;
      for (u32 i = 0; i < c->count(); ++i) {
        if (result) result->setValue(nullptr);
        VariantRef element;
        c->getVariant(i, element.out());
        callNative(e, element.get(), calleeWord, base, count, code);
        VariantRef answer;
        if (result) result->getValue(answer.out());
        if (answers->appendVariant(answer.get()) < 0) return ZY_E_OUTOFMEMORY;
      }
      VariantRef value;
      value.adopt(newCollectionVariant(answers.get()));
      if (result) result->setValue(value.get());
      return ZY_OK;
    }
    default: {
      ComRef<MessagePeer> peer;
      receiver->getPeer(peer.out());
      if (result) result->setValue(nullptr);
      if (!peer) return ZY_E_FAIL;
      ComRef<MessageType> type = fetchCallee(calleeWord, code);
      if (!type) return ZY_E_FAIL;
      ComRef<ZytMessage> message = messageFromStack(e, type.get(), base, count);
      if (!message) return ZY_E_OUTOFMEMORY;
      peer->receiveMessage(nullptr, message.get(), result);
      return ZY_OK;
    }
  }
}

// ------------------------------------------------------------- the loop

namespace {

// The variant's release can run nothing else: a plain value that goes at
// most back to the spares.
[[gnu::always_inline]] inline bool quietRelease(const ZytVariant* v) {
  return !v || static_cast<const VariantImpl*>(v)->holdsNothing();
}

[[gnu::always_inline]] inline bool isPlainValue(const ZytVariant* v) {
  const VariantImpl* p = static_cast<const VariantImpl*>(v);
  return p && p->holdsNothing() && p->kind() != VARIANT_NONE;
}

// fastMove of a plain value into a result whose variant others hold too:
// a new variant takes it.
[[gnu::noinline]] bool moveIntoNewResult(ExecutionImpl* e, MessageResultImpl* result, const VariantImpl* v) {
  VariantRef copy;
  copy.adopt(freshVariant(e));
  if (!copy) return false;
  static_cast<VariantImpl*>(copy.get())->assignPlain(v);
  VariantRef old;
  result->exchangeValue(copy, old);
  retire(e, old);
  return true;
}

// MOVE of a plain value as storeOperand does it, where letting go of what
// the location held runs nothing else; false leaves it to interpret. KD,
// when not 0, is the destination's kind.
template <u32 KD>
[[gnu::always_inline]] inline bool fastMove(ExecutionImpl* e, u32 dest, ZytVariant* value) {
  const u32 destKind = KD ? KD : kindOf(dest);
  if (destKind == REGISTER) {
    // The register shares the value, whatever it is.
    VariantRef* r = e->registerAt(indexOf(dest));
    if (!r || !quietRelease(r->get())) return false;
    VariantRef old = std::move(*r);
    shareInto(*r, value);
    retire(e, old);
    return true;
  }
  VariantImpl* v = static_cast<VariantImpl*>(value);
  // Nothing (or an empty value) empties a plain variant, as assign does.
  const bool empty = !v || v->kind() == VARIANT_NONE;
  if (!empty && !isPlainValue(v)) return false;
  switch (destKind) {
    case LOCAL:
    case OUTER: {
      StackImpl* stack = e->stackImpl();
      const u32 base = stack ? stack->base() : 0;
      const u32 n = indexOf(dest);
      if (!stack || (destKind == OUTER && n > base)) return false;
      const u32 slot = destKind == LOCAL ? base + n : base - n;
      // Slots up to it are made as storeOperand makes them: new empty
      // variants.
      if (slot >= stack->size() && !stack->extendTo(slot)) return false;
      VariantImpl* held = static_cast<VariantImpl*>(stack->slot(slot));
      if (!held || !held->holdsNothing()) return false;
      if (empty) {
        held->emptyPlain();
        return true;
      }
      return held->assignPlain(v);
    }
    case RESULT: {
      if (empty) return false;
      MessageResultImpl* result = e->resultObject();
      if (!result || !quietRelease(result->value())) return false;
      // A plain variant the result alone holds takes the value itself: no
      // holder can tell it from a new one.
      VariantImpl* held = static_cast<VariantImpl*>(result->value());
      if (held && held->refCount() == 1) return held->assignPlain(v);
      return moveIntoNewResult(e, result, v);
    }
    default: return false;
  }
}

// MOVE of RESULT into a register, each holding a plain variant nothing
// else holds, where RESULT is written again before anything reads it: the
// register takes the result's variant and the result the register's, with
// the same value (should the run end before the write). No count changes,
// and the write finds a variant the result alone holds. Neither holder can
// tell: each has the value the shared variant would have, and nothing
// writes into either before RESULT is written. False, nothing changed, for
// any other.
[[gnu::always_inline]] inline bool takeResultOver(ExecutionImpl* e, u32 dest) {
  MessageResultImpl* result = e->resultObject();
  VariantRef* r = e->registerAt(indexOf(dest));
  if (!result || !r) return false;
  const VariantImpl* value = static_cast<const VariantImpl*>(result->value());
  VariantImpl* old = static_cast<VariantImpl*>(r->get());
  if (!value || !old || value->refCount() != 1 || old->refCount() != 1 || !value->holdsNothing() ||
      !old->holdsNothing())
    return false;
  if (value->kind() == VARIANT_NONE)
    old->emptyPlain();
  else
    old->assignPlain(value);
  result->swapValue(*r);
  return true;
}

// BIND into a stack slot already there whose variant goes quietly; false
// leaves it to interpret.
[[gnu::always_inline]] inline bool fastBind(ExecutionImpl* e, u32 dest, ZytVariant* value) {
  StackImpl* stack = e->stackImpl();
  if (!stack || kindOf(dest) != LOCAL) return false;
  const u32 slot = stack->base() + indexOf(dest);
  if (slot == stack->size()) return stack->push(value);
  if (slot > stack->size() || !quietRelease(stack->slot(slot))) return false;
  VariantRef& held = stack->at(slot);
  VariantRef old = std::move(held);
  shareInto(held, value);
  return true;
}

// DETACH_LOCAL of a slot whose plain variant others hold too: the slot
// gets a copy of its own.
[[gnu::always_inline]] inline bool detachPlain(ExecutionImpl* e, StackImpl* stack, u32 slot, VariantImpl* held) {
  if (!isPlainValue(held)) return false;
  VariantRef copy;
  copy.adopt(freshVariant(e));
  if (!copy) return false;
  static_cast<VariantImpl*>(copy.get())->assignPlain(held);
  VariantRef old = std::move(stack->at(slot));
  stack->at(slot) = std::move(copy);
  return true;
}

// ASSIGN's words (code, target, value): ":=" of a number into anything but
// a function, done here; false leaves it to interpret.
[[gnu::always_inline]] inline bool fastAssign(ExecutionImpl* e, const u32* o, ZytScript* code) {
  if (o[0] != OP_ASSIGN) return false;
  VariantImpl* t = static_cast<VariantImpl*>(peekOperand(e, o[1], code));
  const VariantImpl* value = static_cast<const VariantImpl*>(peekOperand(e, o[2], code));
  if (!t || !value || t->kind() == VARIANT_FUNCTION) return false;
  if (value->kind() == VARIANT_INTEGER)
    t->putInteger(value->integerValue());
  else if (value->kind() == VARIANT_FLOAT)
    t->putFloat(value->floatValue());
  else
    return false;
  return true;
}

// "+", "-" or "*" of two integers (wrapping) or two floats.
[[gnu::always_inline]] inline s32 arithmetic(u32 op, s32 x, s32 y) {
  const u32 a = (u32)x, b = (u32)y;
  return (s32)(op == OP_ADD ? a + b : op == OP_SUBTRACT ? a - b : a * b);
}
[[gnu::always_inline]] inline float arithmetic(u32 op, float a, float b) {
  return op == OP_ADD ? a + b : op == OP_SUBTRACT ? a - b : a * b;
}

// "+", "-" or "*" d, x, y followed by ASSIGN ":=" x, d, with d a register
// and x not: x takes the result itself rather than from d, once d holds it.
// Two integers or two floats, and a register holding a plain value or
// nothing (so that letting go of it runs nothing else); false leaves both
// instructions to the general steps, nothing changed.
[[gnu::always_inline]] inline bool arithmeticInPlace(ExecutionImpl* e, u32 op, const u32* o, VariantImpl* x,
                                                     const VariantImpl* y, ZytScript* code) {
  VariantRef* d = e->registerAt(indexOf(o[0]));
  if (!x || !y || !d || !quietRelease(d->get())) return false;
  if (x->kind() == VARIANT_INTEGER && y->kind() == VARIANT_INTEGER) {
    const s32 r = arithmetic(op, x->integerValue(), y->integerValue());
    // The register's own variant takes the value, as storeInteger would.
    VariantImpl* held = static_cast<VariantImpl*>(d->get());
    if (held && held->refCount() == 1)
      held->putInteger(r);
    else
      storeInteger(e, o[0], code, r);
    x->putInteger(r);
    return true;
  }
  if (x->kind() == VARIANT_FLOAT && y->kind() == VARIANT_FLOAT) {
    const float r = arithmetic(op, x->floatValue(), y->floatValue());
    VariantImpl* held = static_cast<VariantImpl*>(d->get());
    if (held && held->refCount() == 1)
      held->putFloat(r);
    else
      storeFloat(e, o[0], code, r);
    x->putFloat(r);
    return true;
  }
  return false;
}

// arithmeticInPlace where x, y and d's variant are there, y and x both
// integers or both floats, and d's variant is a plain value of its own;
// false (nothing changed) leaves it to arithmeticInPlace. No call: the run
// loop keeps its values in registers across it. Without D, d is left as
// it is: the words write it again before anything reads it.
template <bool D>
[[gnu::always_inline]] inline bool inPlaceQuickly(ExecutionImpl* e, u32 op, const u32* o, VariantImpl* x,
                                                  const VariantImpl* y) {
  VariantImpl* d = nullptr;
  if (D) {
    d = static_cast<VariantImpl*>(e->registerIfThere(indexOf(o[0])));
    if (!d || d->refCount() != 1 || !d->holdsNothing()) return false;
  }
  if (x->kind() == VARIANT_INTEGER && y->kind() == VARIANT_INTEGER) {
    const s32 r = arithmetic(op, x->integerValue(), y->integerValue());
    if (D) d->putInteger(r);
    x->putInteger(r);
    return true;
  }
  if (x->kind() == VARIANT_FLOAT && y->kind() == VARIANT_FLOAT) {
    const float r = arithmetic(op, x->floatValue(), y->floatValue());
    if (D) d->putFloat(r);
    x->putFloat(r);
    return true;
  }
  return false;
}

// The words of a range loop's turn as rangeLoopStep expects them at pc.
bool isRangeLoopStep(const u32* w, u32 pc, u32 size) {
  const u32 k = w[pc + 1];
  if ((u64)pc + 8 > size || kindOf(k) != LOCAL || w[pc + 2] != operatorWord(OP_ADD) || w[pc + 3] != k ||
      w[pc + 4] != k || w[pc + 6] != JUMP)
    return false;
  const u32 loop = w[pc + 7];
  return (u64)loop + 8 <= size && w[loop] == operatorWord(OP_LESS_EQUAL) && w[loop + 2] == k && w[loop + 4] == BRANCH &&
         w[loop + 5] == w[loop + 1] && kindOf(w[loop + 1]) == REGISTER;
}

// The end of a range loop's turn, as its code has it: DETACH_LOCAL k;
// "+" k, k, c; JUMP L; L: "<=" t, k, end; BRANCH t, body, exit. With the
// loop variable (held by the stack alone), c and end integers and t a
// register holding a plain value of its own, the four instructions after
// the detach run here at once, each with the effect it has alone; the
// answer is the pc after them. Otherwise the pc after the detach. KC and
// KE, when not 0, are the kinds of c and end.
template <u32 KC, u32 KE>
[[gnu::always_inline]] inline u32 rangeLoopStep(ExecutionImpl* e, StackImpl* stack, const u32* w, u32 pc,
                                                VariantImpl* v, ScriptImpl* code) {
  const u32 loop = w[pc + 7];
  const VariantImpl* step = static_cast<const VariantImpl*>(peekThere<KC>(e, stack, w[pc + 5], code));
  const VariantImpl* end = static_cast<const VariantImpl*>(peekThere<KE>(e, stack, w[loop + 3], code));
  VariantImpl* test = static_cast<VariantImpl*>(e->registerIfThere(indexOf(w[loop + 1])));
  if (v->kind() != VARIANT_INTEGER || !step || step->kind() != VARIANT_INTEGER || !end ||
      end->kind() != VARIANT_INTEGER || !test || test->refCount() != 1 || !test->holdsNothing())
    return pc + 2;
  const s32 value = (s32)((u32)v->integerValue() + (u32)step->integerValue());
  v->putInteger(value);
  // The end is read after the add, as "<=" reads it.
  const bool taken = value <= end->integerValue();
  test->putBoolean(taken);
  const u32 target = taken ? w[loop + 6] : w[loop + 7];
  return target == UNPATCHED ? loop + 8 : target;
}

// Whether the range loop's turn at pc writes the register d before
// anything reads it: its test is d, and neither its step nor its end.
bool rangeTurnWritesFirst(const u32* w, u32 pc, u32 size, u32 d) {
  if ((u64)pc + 8 > size || w[pc] != DETACH_LOCAL || !isRangeLoopStep(w, pc, size)) return false;
  const u32 loop = w[pc + 7];
  return w[loop + 1] == d && w[pc + 5] != d && w[loop + 3] != d;
}

// What the run loop does with the instruction at a pc, told from the words
// alone: the decoded form keeps it per word. The instructions of tight loops
// (jumps, branches, arithmetic and comparisons, moves, binds, frames) change
// neither the code, nor the active flag, nor the result's state; CALL and
// RETURN move to other code. Each has its step here, which leaves to
// interpret what it cannot do alone; so does every other instruction, and
// any whose words run past the end.
enum StepClass : u8 {
  STEP_UNKNOWN = 0,
  STEP_GENERAL,
  STEP_JUMP,
  STEP_BRANCH,
  STEP_BIND,
  STEP_FRAME,
  STEP_ASSIGN,
  STEP_DETACH,
  STEP_DETACH_LOCAL,
  STEP_CALL,
  STEP_RETURN,
  // The steps below come in families of 16, one class per kind of two
  // operand words (pairKind), so that a step finds them without telling
  // their kinds again.
  STEP_FAMILIES,
  // An arithmetic or comparison operator, alone or before an ASSIGN or a
  // BIND of its result; its two operands.
  STEP_BINARY = STEP_FAMILIES,
  STEP_BINARY_ASSIGN = STEP_BINARY + 16,
  STEP_BINARY_BIND = STEP_BINARY_ASSIGN + 16,
  // A comparison into a register, then the BRANCH on that register.
  STEP_COMPARE_BRANCH = STEP_BINARY_BIND + 16,
  // "+", "-" or "*" d, x, y then ASSIGN ":=" x, d, with d a register and
  // x not; x and y.
  STEP_IN_PLACE = STEP_COMPARE_BRANCH + 16,
  // DETACH_LOCAL ending a range loop's turn; the step and the end.
  STEP_RANGE = STEP_IN_PLACE + 16,
  // MOVE; the destination and the source.
  STEP_MOVE = STEP_RANGE + 16,
  // STEP_IN_PLACE followed by a range loop's turn that writes d before
  // anything reads it (the end of a loop's body): d need not take the
  // result.
  STEP_IN_PLACE_OVERWRITTEN = STEP_MOVE + 16,
  // MOVE of RESULT into a register, RESULT written again before anything
  // reads it (resultWrittenFirst): the register may take the result's
  // variant itself.
  STEP_MOVE_RESULT_OVER = STEP_IN_PLACE_OVERWRITTEN + 16,
  STEP_CLASSES
};

// Whether a jump to the target (next when unpatched) lands inside the code.
bool landsInside(u32 target, u64 next, u32 size) { return (target == UNPATCHED ? next : target) < size; }

// An operand word's kind as the families tell it: 0 for the kinds a step
// tells itself, then LOCAL, REGISTER and CONSTANT.
u32 pairKind(u32 word) {
  switch (kindOf(word)) {
    case LOCAL: return 1;
    case REGISTER: return 2;
    case CONSTANT: return 3;
    default: return 0;
  }
}

u8 familyClass(u32 family, u32 first, u32 second) { return (u8)(family + pairKind(first) * 4 + pairKind(second)); }

// The operators the steps compute themselves for two numbers: arithmetic,
// quotients and comparisons.
bool computedHere(u32 op) {
  return (op >= OP_ADD && op <= OP_MULTIPLY) || op == OP_DIVIDE || op == OP_MODULO || isComparison(op);
}

// Whether the instructions from pc on write RESULT (a MOVE into it) before
// anything reads it, going straight on: only arithmetic and comparisons
// into registers and MOVEs into registers or stack slots come first, none
// of them reading RESULT. None of those writes into a register's variant
// that others hold, so a variant the register took from RESULT cannot
// change under it either.
bool resultWrittenFirst(const u32* w, u32 pc, u32 size) {
  for (u32 n = 0; n < 8; ++n) {
    if ((u64)pc + 4 > size) return false;
    const u32 word = w[pc];
    const u32* o = w + pc + 1;
    if (word == MOVE) {
      if (kindOf(o[1]) == RESULT) return false;
      if (kindOf(o[0]) == RESULT) return true;
      if (kindOf(o[0]) != REGISTER && kindOf(o[0]) != LOCAL) return false;
      pc += 3;
      continue;
    }
    if (!(word & OPERATOR) || !computedHere(word & ~OPERATOR)) return false;
    if (kindOf(o[0]) != REGISTER || kindOf(o[1]) == RESULT || kindOf(o[2]) == RESULT) return false;
    pc += 4;
  }
  return false;
}

u8 classify(const u32* w, u32 pc, u32 size) {
  // Every class but STEP_GENERAL goes on to a pc inside the code (the run
  // loop dispatches there without a bound check): the instruction's words
  // end before the code does, and so do those of the steps it runs with
  // it; a jump or branch has its targets inside.
  if ((u64)pc + 5 > size) return STEP_GENERAL;
  const u32 word = w[pc];
  const u32* o = w + pc + 1;
  if (word & OPERATOR) {
    const u32 op = word & ~OPERATOR;
    if (!computedHere(op)) return STEP_GENERAL;
    const bool arithmetic = op >= OP_ADD && op <= OP_MULTIPLY;
    // The instruction after it reads the result.
    u32 family = STEP_BINARY;
    if ((u64)pc + 8 <= size && o[3] == BRANCH && o[4] == o[0] && kindOf(o[0]) == REGISTER && isComparison(op) &&
        landsInside(o[5], (u64)pc + 8, size) && landsInside(o[6], (u64)pc + 8, size))
      family = STEP_COMPARE_BRANCH;
    else if ((u64)pc + 7 < size && o[3] == BIND && o[5] == o[0])
      family = STEP_BINARY_BIND;
    else if ((u64)pc + 8 < size && o[3] == ASSIGN)
      family = arithmetic && o[4] == OP_ASSIGN && o[5] == o[1] && o[6] == o[0] && kindOf(o[0]) == REGISTER &&
                       kindOf(o[1]) != REGISTER
                   ? (rangeTurnWritesFirst(w, pc + 8, size, o[0]) ? (u32)STEP_IN_PLACE_OVERWRITTEN : (u32)STEP_IN_PLACE)
                   : (u32)STEP_BINARY_ASSIGN;
    return familyClass(family, o[1], o[2]);
  }
  if (word == JUMP && !landsInside(o[0], (u64)pc + 2, size)) return STEP_GENERAL;
  if (word == BRANCH && !(landsInside(o[1], (u64)pc + 4, size) && landsInside(o[2], (u64)pc + 4, size)))
    return STEP_GENERAL;
  switch (word) {
    case JUMP: return STEP_JUMP;
    case BRANCH: return STEP_BRANCH;
    case MOVE:
      if (kindOf(o[0]) == REGISTER && kindOf(o[1]) == RESULT && resultWrittenFirst(w, pc + 3, size))
        return STEP_MOVE_RESULT_OVER;
      return familyClass(STEP_MOVE, o[0], o[1]);
    case BIND: return STEP_BIND;
    case FRAME: return STEP_FRAME;
    case ASSIGN: return STEP_ASSIGN;
    case DETACH: return STEP_DETACH;
    case DETACH_LOCAL: {
      if (!isRangeLoopStep(w, pc, size)) return STEP_DETACH_LOCAL;
      const u32 loop = w[pc + 7];
      return landsInside(w[loop + 6], (u64)loop + 8, size) && landsInside(w[loop + 7], (u64)loop + 8, size)
                 ? familyClass(STEP_RANGE, w[pc + 5], w[loop + 3])
                 : (u8)STEP_DETACH_LOCAL;
    }
    case CALL: return STEP_CALL;
    case RETURN: return STEP_RETURN;
    default: return STEP_GENERAL;
  }
}

// CALL through a call site that found a branch of this module, as doCall
// makes it, when binding the captured values only appends slots; false
// leaves it to interpret, nothing changed.
[[gnu::always_inline]] inline bool fastCall(ExecutionImpl* e, const u32* o, u32 pc, ScriptImpl* u) {
  const u32 n = o[0];
  // Read without a report: the general way reports what is not there.
  auto* function = static_cast<VariantImpl*>(peekThere<0>(e, o[1], u));
  if (!function || function->kind() != VARIANT_FUNCTION) return false;
  const CallSite* site = u->callSite(pc + 1);
  if (!site || site->pc != pc + 1 || site->function != function->heldScript() || site->arity != n ||
      site->epoch != functionEpoch() || site->marker)
    return false;
  FunctionBranchImpl* branch = site->branch;
  StackImpl* stack = e->stackImpl();
  ZytScript* target = branch->heldCode();
  StackImpl* closure = branch->closureStack();
  if (!stack || !target || (!closure && branch->heldClosure())) return false;
  const u32 first = stack->base() + n;
  const u32 captured = closure ? closure->size() : 0;
  if (first != stack->size() || first + captured < first) return false;
  // Short of memory the run ends after this step.
  for (u32 k = 0; k < captured; ++k) stack->push(closure->at(k).get());
  e->setPc(pc + 3);
  const u32 entry = branch->entry();
  if (target == u) {
    if (!e->enterSameCode(entry)) e->setPc(entry);
    return true;
  }
  unit(target)->AddRef();
  ComRef<ZytScript> entered;
  entered.adopt(target);
  if (!e->enterCode(entered, entry)) {
    e->setCode(entered.get());
    e->setPc(entry);
  }
  return true;
}

}  // namespace

namespace {

void runPlain(ExecutionImpl* e, u32 refused) {
  MessageResultImpl* result = e->resultObject();
  for (;;) {
    ScriptImpl* u = e->codeImpl();
    if (!u) return;
    const u32 pc = e->pc();
    if (pc >= u->codeSize() || Utils::refusedSince(refused)) return;
    e->setPc(pc + 1);
    interpret(e, u->words()[pc], u);
    if (!e->isRunning() || !result->state()) return;
  }
}

// DETACH_LOCAL as its step makes it; false leaves it to interpret.
[[gnu::always_inline]] inline bool detachLocalStep(ExecutionImpl* e, u32 word) {
  StackImpl* stack = e->stackImpl();
  if (!stack) return false;
  const u32 slot = stack->base() + indexOf(word);
  VariantImpl* held = static_cast<VariantImpl*>(stack->slot(slot));
  // A slot's variant that the stack alone holds is already its own.
  return held && (held->refCount() == 1 || detachPlain(e, stack, slot, held));
}

// The operand kinds of the families, by the letters of their classes.
constexpr u32 PAIR_G = 0, PAIR_L = LOCAL, PAIR_R = REGISTER, PAIR_K = CONSTANT;
// The same for peekThere.
constexpr u32 THERE_G = kOtherKinds, THERE_L = LOCAL, THERE_R = REGISTER, THERE_K = CONSTANT;

}  // namespace

// Each step ends by going straight to the next one's (threaded dispatch):
// every step's jump keeps its own history of what follows it. g++ is told
// to keep each step's code its own: merged tails and values hoisted across
// the steps would put jumps and spills back on every step's way.
#if defined(__GNUC__) && !defined(__clang__)
#define ZY_THREADED_CODE __attribute__((optimize("no-crossjumping", "no-gcse")))
#else
#define ZY_THREADED_CODE
#endif
ZY_THREADED_CODE void runInstructions(ExecutionImpl* e, u32 refused) {
  if (s_plainRun) {
    runPlain(e, refused);
    return;
  }
// Each family's 16 classes, in the order familyClass numbers them.
#define ZY_KIND_PAIRS(X, F)                                                                         \
  X(F, G, G) X(F, G, L) X(F, G, R) X(F, G, K) X(F, L, G) X(F, L, L) X(F, L, R) X(F, L, K) X(F, R, G) \
      X(F, R, L) X(F, R, R) X(F, R, K) X(F, K, G) X(F, K, L) X(F, K, R) X(F, K, K)
#define ZY_PAIR_ENTRY(F, A, B) &&F##A##B,
  static const void* const kSteps[STEP_CLASSES] = {
      &&classifyStep, &&general, &&jump, &&branch, &&bind, &&frame, &&assign, &&detach, &&detachLocal, &&call,
      &&ret,
      ZY_KIND_PAIRS(ZY_PAIR_ENTRY, binary)         // STEP_BINARY
      ZY_KIND_PAIRS(ZY_PAIR_ENTRY, binary)         // STEP_BINARY_ASSIGN
      ZY_KIND_PAIRS(ZY_PAIR_ENTRY, binary)         // STEP_BINARY_BIND
      ZY_KIND_PAIRS(ZY_PAIR_ENTRY, compareBranch)  // STEP_COMPARE_BRANCH
      ZY_KIND_PAIRS(ZY_PAIR_ENTRY, inPlace)        // STEP_IN_PLACE
      ZY_KIND_PAIRS(ZY_PAIR_ENTRY, range)          // STEP_RANGE
      ZY_KIND_PAIRS(ZY_PAIR_ENTRY, move)           // STEP_MOVE
      ZY_KIND_PAIRS(ZY_PAIR_ENTRY, inPlace)        // STEP_IN_PLACE_OVERWRITTEN
      &&moveResultOver,
  };
#undef ZY_PAIR_ENTRY
  MessageResultImpl* result = e->resultObject();
  // The stack stays the execution's for as long as the execution lives.
  StackImpl* const stack = e->stackImpl();
  if (!stack) {
    runPlain(e, refused);
    return;
  }
  for (;;) {
    ScriptImpl* u = e->codeImpl();
    if (!u) return;
    const u32* w = u->words();
    const u32 size = u->codeSize();
    u32 pc = e->pc();
    u32 next = 0;
    const u32* o = nullptr;
    // The two operands a family's class has found.
    ZytVariant* first = nullptr;
    ZytVariant* second = nullptr;
    // Whether a BRANCH goes to its first target.
    bool taken = false;
    // Refused, the run ends below as short of memory.
    u8* const decoded = u->decodedForm();
    if (!decoded) goto general;

// pc is inside the code wherever a classified step goes on (classify
// proves it); wherever else it comes from, ZY_DISPATCH_CHECKED looks.
#define ZY_STEP() goto* kSteps[decoded[pc]]
#define ZY_DISPATCH() \
  do {                \
    o = w + pc + 1;   \
    ZY_STEP();        \
  } while (0)
#define ZY_DISPATCH_CHECKED()     \
  do {                            \
    if (pc >= size) goto general; \
    ZY_DISPATCH();                \
  } while (0)
// A loop's way back looks at the heap's refusals: a step short of memory
// may have left the loop's test as it was.
#define ZY_GO_TO_NEXT()                                  \
  do {                                                   \
    if (next <= pc && Utils::refusedSince(refused)) {    \
      e->setPc(next);                                    \
      return;                                            \
    }                                                    \
    pc = next;                                           \
    ZY_DISPATCH();                                       \
  } while (0)
#define ZY_FORWARD(n) \
  do {                \
    pc += (n);        \
    o += (n);         \
    ZY_STEP();        \
  } while (0)

    ZY_DISPATCH_CHECKED();

  classifyStep:
    decoded[pc] = classify(w, pc, size);
    ZY_STEP();

  jump:
    next = o[0] == UNPATCHED ? pc + 2 : o[0];
    ZY_GO_TO_NEXT();

  branch: {
    ZytVariant* condition = peekOperand(e, stack, o[0], u);
    taken = condition && static_cast<VariantImpl*>(condition)->truth();
  }
  branchTaken: {
    const u32 target = taken ? o[1] : o[2];
    next = target == UNPATCHED ? pc + 4 : target;
    ZY_GO_TO_NEXT();
  }

#define ZY_MOVE_STEP(F, A, B)                                                            \
  F##A##B:                                                                               \
    if (!fastMove<PAIR_##A>(e, o[0], peekAs<PAIR_##B>(e, stack, o[1], u))) goto general; \
    ZY_FORWARD(3);
    ZY_KIND_PAIRS(ZY_MOVE_STEP, move)
#undef ZY_MOVE_STEP

  moveResultOver:
    if (!takeResultOver(e, o[0]) && !fastMove<REGISTER>(e, o[0], peekAs<RESULT>(e, o[1], u))) goto general;
    ZY_FORWARD(3);

  bind:
    if (!fastBind(e, o[0], peekOperand(e, stack, o[1], u))) goto general;
    ZY_FORWARD(3);

  frame: {
    // Raising the base only moves it; lowering it lets go of the slots
    // above when none of them runs anything else.
    StackImpl* stack = e->stackImpl();
    const s32 delta = (s32)o[0];
    if (!stack || delta == 0) goto general;
    const s64 base = (s64)stack->base() + delta;
    if (base < 0 || base > 0xFFFFFFFFll) goto general;
    if (delta > 0)
      stack->setBase((u32)base);
    else if (!stack->lowerQuietly((u32)base))
      goto general;
    ZY_FORWARD(2);
  }

  assign:
    if (!fastAssign(e, o, u)) goto general;
    ZY_FORWARD(4);

  detach: {
    // A parameter's own copy, as doDetach makes it.
    StackImpl* stack = e->stackImpl();
    if (kindOf(o[0]) != LOCAL || !stack) goto general;
    const u32 slot = stack->base() + indexOf(o[0]);
    VariantImpl* held = static_cast<VariantImpl*>(stack->slot(slot));
    if (!held || (held->refCount() != 1 && !detachPlain(e, stack, slot, held))) goto general;
    ZY_FORWARD(2);
  }

  detachLocal:
    if (!detachLocalStep(e, o[0])) goto general;
    ZY_FORWARD(2);

// The loop variable's own variant, else the detach alone (which copies or
// makes it).
#define ZY_RANGE_STEP(F, A, B)                                                          \
  F##A##B: {                                                                            \
    VariantImpl* held = static_cast<VariantImpl*>(peekThere<LOCAL>(e, stack, o[0], u)); \
    if (!held || held->refCount() != 1) goto detachLocal;                               \
    next = rangeLoopStep<THERE_##A, THERE_##B>(e, stack, w, pc, held, u);               \
    ZY_GO_TO_NEXT();                                                                    \
  }
    ZY_KIND_PAIRS(ZY_RANGE_STEP, range)
#undef ZY_RANGE_STEP

// The families whose steps read their two operands first, without a call;
// the family's body reads again one not there yet (ZY_OPERANDS_THERE:
// peekOperand makes it, or reports it).
#define ZY_OPERANDS_STEP(F, A, B)                     \
  F##A##B:                                            \
    first = peekThere<THERE_##A>(e, stack, o[1], u);  \
    second = peekThere<THERE_##B>(e, stack, o[2], u); \
    goto F;
    ZY_KIND_PAIRS(ZY_OPERANDS_STEP, inPlace)
    ZY_KIND_PAIRS(ZY_OPERANDS_STEP, binary)
    ZY_KIND_PAIRS(ZY_OPERANDS_STEP, compareBranch)
#undef ZY_OPERANDS_STEP
#undef ZY_KIND_PAIRS

#define ZY_OPERANDS_THERE()                                                    \
  do {                                                                         \
    if (__builtin_expect(!first, 0)) first = peekOperand(e, stack, o[1], u);   \
    if (__builtin_expect(!second, 0)) second = peekOperand(e, stack, o[2], u); \
  } while (0)

  // The two in-place families share their stubs.
  inPlace:
    if (first && second) {
      VariantImpl* x = static_cast<VariantImpl*>(first);
      const VariantImpl* y = static_cast<const VariantImpl*>(second);
      const u32 op = o[-1] & ~OPERATOR;
      if (decoded[pc] >= STEP_IN_PLACE_OVERWRITTEN ? inPlaceQuickly<false>(e, op, o, x, y)
                                                   : inPlaceQuickly<true>(e, op, o, x, y))
        ZY_FORWARD(8);
    }
    ZY_OPERANDS_THERE();
    if (arithmeticInPlace(e, o[-1] & ~OPERATOR, o, static_cast<VariantImpl*>(first),
                          static_cast<const VariantImpl*>(second), u))
      ZY_FORWARD(8);
    // Refused, it changed nothing: the operands found serve the operator.
    goto binaryThere;

  binary:
    ZY_OPERANDS_THERE();
  binaryThere: {
    const u32 op = o[-1] & ~OPERATOR;
    if (fastBinary(e, op, o[0], first, second, u)) {
      // A BIND of the result follows without a dispatch; "x := x + y" and
      // the like run their ASSIGN here when they can.
      const u32 family = decoded[pc] - (decoded[pc] - STEP_FAMILIES) % 16;
      pc += 4;
      o += 4;
      if (family == STEP_BINARY_BIND) goto bind;
      if (family != STEP_BINARY && fastAssign(e, o, u)) ZY_FORWARD(4);
      ZY_STEP();
    }
    if (op == OP_ADD && fastAppend(e, pc + 1, u)) {
      pc += 8;
      ZY_DISPATCH_CHECKED();
    }
    goto general;
  }

  compareBranch: {
    ZY_OPERANDS_THERE();
    // The BRANCH reads the boolean just stored: the comparison's answer.
    if (!first || !second ||
        !compareNumbers(o[-1] & ~OPERATOR, static_cast<const VariantImpl*>(first),
                        static_cast<const VariantImpl*>(second), &taken) ||
        !storeBoolean(e, o[0], u, taken))
      goto general;
    pc += 4;
    o += 4;
    goto branchTaken;
  }

  call:
    // A call on plain values comes back at the FRAME after it.
    if (runCallOnValues(e, u, pc)) {
      pc += 3;
      if (Utils::refusedSince(refused)) {
        e->setPc(pc);
        return;
      }
      ZY_DISPATCH();
    }
    if (!fastCall(e, o, pc, u)) goto general;
    goto goOn;

  ret:
    // The code left keeps another holder.
    if (!e->frameCount() || u->refCount() == 1) goto general;
    e->popFrame();
  goOn:
    // Within the same code the run goes on from the new pc, else it starts
    // again with the other code.
    if (Utils::refusedSince(refused)) return;
    if (e->codeImpl() != u) continue;
    pc = e->pc();
    ZY_DISPATCH_CHECKED();

#undef ZY_OPERANDS_THERE
#undef ZY_FORWARD
#undef ZY_GO_TO_NEXT
#undef ZY_DISPATCH_CHECKED
#undef ZY_DISPATCH
#undef ZY_STEP

  general:
    e->setPc(pc);
    // Steps short of memory have done less than the code says: nothing
    // more runs, and above all nothing more is sent.
    if (pc >= size || Utils::refusedSince(refused)) return;
    e->setPc(pc + 1);
    interpret(e, w[pc], u);
    if (!e->isRunning() || !result->state()) return;
  }
}

// ------------------------------------------------------------ interpreter

void interpret(ExecutionImpl* e, u32 word, ZytScript* code) {
  const u32 pc = e->pc();
  const u32 size = code->codeSize();
  // An instruction whose words run past the end of the code ends the run.
  if ((u64)pc + 4 > size && (u64)pc + operandCount(word) > size) {
    ZY_GAMEDEV_ERROR(kSource, __LINE__, "the instruction %#x at %u runs past the end of the code", word, pc - 1);
    e->setPc(size);
    return;
  }
  if (word & OPERATOR) {
    doOperator(e, word & ~OPERATOR, code);
    return;
  }
  switch (word) {
    case JUMP: {
      const u32 target = unit(code)->code(pc);
      e->setPc(target == UNPATCHED ? pc + 1 : target);
      return;
    }
    case BRANCH: {
      ZytVariant* condition = peekOperand(e, unit(code)->code(pc), code);
      const bool taken = condition && static_cast<VariantImpl*>(condition)->truth();
      const u32 target = unit(code)->code(taken ? pc + 1 : pc + 2);
      e->setPc(target == UNPATCHED ? pc + 3 : target);
      return;
    }
    case STOP: e->stop(); return;
    case CALL: doCall(e, code); return;
    case INVOKE: doInvoke(e, code); return;
    case RETURN:
      if (!e->popFrame()) e->setPc(size + 1);
      return;
    case FRAME: doFrame(e, code); return;
    case LINE:
      e->setPc(pc + 1);
      e->setLine((s32)unit(code)->code(pc));
      return;
    case MOVE: {
      // Without a reference: a store takes its own before it lets go of
      // what the location held.
      ZytVariant* value = peekOperand(e, unit(code)->code(pc + 1), code);
      e->setPc(pc + 2);
      storeOperand(e, unit(code)->code(pc), code, value);
      return;
    }
    case BIND: {
      // Without a reference: binding takes its own before the slot lets
      // go of what it held.
      ZytVariant* value = peekOperand(e, unit(code)->code(pc + 1), code);
      e->setPc(pc + 2);
      bindOperand(e, unit(code)->code(pc), code, value);
      return;
    }
    case ASSIGN: {
      const u32 opCode = unit(code)->code(pc);
      VariantRef target = fetchOperand(e, unit(code)->code(pc + 1), code);
      VariantRef value = fetchOperand(e, unit(code)->code(pc + 2), code);
      e->setPc(pc + 3);
      if (target) assignVariant(opCode, target.get(), value.get());
      return;
    }
    case ASSIGN_INDEXED: {
      const u32 opCode = unit(code)->code(pc);
      VariantRef index = fetchOperand(e, unit(code)->code(pc + 1), code);
      VariantRef container = fetchOperand(e, unit(code)->code(pc + 2), code);
      VariantRef value = fetchOperand(e, unit(code)->code(pc + 3), code);
      e->setPc(pc + 4);
      if (!index || !container) return;
      s32 i = 0, count = 0;
      const ZyResult r = indexSet(opCode, container.get(), index.get(), value.get(), &i, &count);
      if (r < 0) reportOperatorFailure(e, r, index.get(), i, count, ":=");
      return;
    }
    case ASSIGN_MEMBER: {
      const u32 opCode = unit(code)->code(pc);
      const u32 callee = unit(code)->code(pc + 1);
      VariantRef receiver = fetchOperand(e, unit(code)->code(pc + 2), code);
      VariantRef value = fetchOperand(e, unit(code)->code(pc + 3), code);
      e->setPc(pc + 4);
      if (receiver && memberSet(receiver.get(), callee, code, opCode, value.get()) < 0)
        reportMemberFailure(e, 12, receiver.get(), callee, code);
      return;
    }
    case GET_MEMBER: {
      const u32 callee = unit(code)->code(pc);
      const u32 dest = unit(code)->code(pc + 1);
      VariantRef receiver = fetchOperand(e, unit(code)->code(pc + 2), code);
      e->setPc(pc + 3);
      VariantRef value;
      const ZyResult r = receiver ? memberGet(receiver.get(), callee, code, value.out()) : ZY_OK;
      storeOperand(e, dest, code, value.get());
      if (r < 0) reportMemberFailure(e, 13, receiver.get(), callee, code);
      return;
    }
    case DETACH:
      e->setPc(pc + 1);
      doDetach(e, unit(code)->code(pc), false);
      return;
    case MESSAGE_EVENT: doMessageEvent(e, code); return;
    case CONVERT: doConvert(e, code); return;
    case CAST_OBJECT: doCastObject(e, code); return;
    case NEW_VALUE: doNewValue(e, code); return;
    case MAKE_FUNCTION: doMakeFunction(e, code); return;
    case START: doStart(e, code); return;
    case MAKE_RULE: doMakeRule(e, code); return;
    case DECLARE_RULE: doDeclareRule(e, code); return;
    case DETACH_LOCAL:
      e->setPc(pc + 1);
      doDetach(e, unit(code)->code(pc), true);
      return;
    default: return;
  }
}

}  // namespace Zy
