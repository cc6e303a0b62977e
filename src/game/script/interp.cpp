/*
 * Executes script bytecode one instruction at a time on an execution. The plain loop steps the pc
 * past an instruction word and hands the word to the interpreter, which dispatches to a handler;
 * the handler reads its operand words at the pc and leaves the pc where the run goes on. Operands
 * name stack slots, registers, constants or the result, and go through one set of peek, fetch,
 * store and bind functions. Script-level failures are reported to the execution, while a refused
 * memory request ends the run before the next instruction. The native call tables, the test host
 * and the choice of loop are shared by all executions.
 */
#include "game/script/interp.h"

#include "api/apiconcept.h"
#include "game/entity/gamedevlog.h"
#include "game/script/execution.h"
#include "game/script/members.h"
#include "game/script/objlocator.h"
#include "game/script/operators.h"
#include "game/script/repository.h"
#include "game/script/rule.h"
#include "game/script/cellrun.h"
#include "game/script/varimpl.h"
#include "utils/allocator.h"
#include "utils/format.h"

namespace Zy {

using namespace Bytecode;

namespace {

// A null entry makes a call on that kind of receiver fail, except for collections, where the call
// is then applied to the elements instead.
NativeFamilies s_natives = {nullptr, nullptr, nullptr, nullptr};
// Kept without a reference of its own: whoever sets it must keep the host alive until it is
// replaced. runtimeHost adds a reference for each caller.
ScriptRuntimeHost* s_testHost = nullptr;
bool s_plainRun = false;

const char kSource[] = "rule";

// An operand word has its kind in the top byte and its index in the low 24 bits: 0x10000005 splits
// into kind 0x10 and index 5. Callee words are split the same way, so an index cannot exceed
// 0xFFFFFF.
u32 kindOf(u32 word) { return word >> 24; }
u32 indexOf(u32 word) { return word & 0xFFFFFFu; }

// The code units of this module are ScriptImpl objects; their words are
// read without a virtual call.
inline ScriptImpl* unit(ZytScript* code) { return static_cast<ScriptImpl*>(code); }

// A new empty variant, one of the stack's spares where it has them.
[[gnu::always_inline]] inline ZytVariant* freshVariant(ExecutionImpl* e) {
  // Falls back to a newly made variant for an execution without a stack. The caller owns the
  // reference it gets, and has to expect null.
  StackImpl* stack = e->stackImpl();
  return stack ? stack->cells().freshVariant() : newVariant();
}

// The absolute stack slot of a LOCAL or OUTER operand; false for an OUTER
// reaching below the bottom of the stack.
[[gnu::noinline]] bool reportOuterBelowBase(u32 n, u32 base) {
  // Returns false so that stackSlotOf can report and fail in one statement; being out of line, it
  // keeps the message code out of the places stackSlotOf is inlined into.
  ZY_GAMEDEV_ERROR(kSource, __LINE__, "an outer operand reaches %u slots below a base of %u", n, base);
  return false;
}

// LOCAL counts up from the base and OUTER down from it: with a base of 10, LOCAL 2 is slot 12,
// OUTER 3 is slot 7 and OUTER 10 is slot 0, while OUTER 11 is refused. Whatever is not LOCAL is
// taken as OUTER, so callers check the kind first. On false the slot is left unset.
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

// Text for error reports: empty, not a failure, when the callee word resolves to no type or the
// type has no name.
Utils::String calleeName(u32 word, ZytScript* code) {
  ComRef<MessageType> type = fetchCallee(word, code);
  if (!type) return Utils::String();
  const Zy::String name = type->name();
  return Utils::String(name.isNull() ? "" : name.text());
}

// Reports an operator's failure as the interpreter words it.
void reportOperatorFailure(ExecutionImpl* e, ZyResult r, ZytVariant* right, s32 index, s32 count,
                           const char* name) {
  // The texts below serve the listener alone, so none is built when nobody would receive it.
  if (!e->hasErrorListener()) return;
  if (r == ZY_E_INDEX_MISSING) {
    const Utils::String text = right ? right->toString() : Utils::String();
    e->report(16, text.isEmpty() ? nullptr : text.cStr());
  } else if (r == ZY_E_INDEX_OUTSIDE) {
    // Valid indexes run from 1 to count and from -1 to -count, and the text shows the bound that
    // was crossed: with 3 elements, index 5 gives "5 > 3", index -4 gives "-4 < -3", and 0 is
    // named as no valid index.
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

// The text is the receiver, a dot and the member's name. The receiver must not be null in
// substance: both callers get here only after a member access on a receiver that was there.
void reportMemberFailure(ExecutionImpl* e, s32 code, ZytVariant* receiver, u32 calleeWord, ZytScript* unit) {
  if (!e->hasErrorListener()) return;
  Utils::String text = variantElementText(receiver);
  text += ".";
  text += calleeName(calleeWord, unit);
  e->report(code, text.cStr());
}

// The caller owns the reference returned and adopts it. The test host is counted up before it is
// handed out, so both paths can be released alike. Null when the script manager cannot be created.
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
    // A null slot can be a genuine null argument, which is passed on as such. Only made tells it
    // from a variant that could not be allocated, in which case the half-filled message is
    // dropped.
    bool made = true;
    ZytVariant* argument = stack ? stack->slot(first + i, &made) : nullptr;
    if (!made || message->addArgument(argument) < 0) return ComRef<ZytMessage>();
  }
  return message;
}

// The variant at the location without a reference: its holder keeps it
// for as long as the instruction does not store into that location.
[[gnu::always_inline]] inline ZytVariant* peekOperand(ExecutionImpl* e, u32 word, ZytScript* code) {
  // Reading is not free of effects: a slot past the top extends the stack, a register beyond the
  // last grows the registers, and a value lying in its cell gets a variant made for it. Callers
  // that must tell a null operand from a refused allocation compare the allocator's refusal count
  // from before the first read with operandsRead.
  StackImpl* stack = e->stackImpl();
  const u32 kind = kindOf(word);
  if (kind == LOCAL) return stack ? stack->slot(stack->base() + indexOf(word)) : nullptr;
  if (kind == REGISTER) return stack ? stack->registerVariant(indexOf(word)) : nullptr;
  if (kind == CONSTANT) return unit(code)->constantAt(indexOf(word));
  if (kind == OUTER) {
    u32 slot = 0;
    return stack && stackSlotOf(e, word, &slot) ? stack->slot(slot) : nullptr;
  }
  if (kind == RESULT) return e->resultObject() ? e->resultObject()->value() : nullptr;
  return nullptr;
}
// Whether the operands an instruction read were all there: reading one
// that lies in its cell makes a variant for it, which the heap may refuse
// (the instruction then does nothing and the run ends after it).
[[gnu::always_inline]] inline bool operandsRead(u32 before) { return !Utils::refusedSince(before); }

// ------------------------------------------------------------- built-ins

void runPause(ExecutionImpl* e, ZytVariant* argument) {
  // The answer of a pause is an empty value, set before the argument is looked at, so the value of
  // an earlier call does not remain even when there is nothing to wait for.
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
      // An event that has already occurred is not awaited; the run simply continues with the next
      // instruction.
      if (event && !event->hasOccurred()) e->awaitEvent(event.get());
      return;
    }
    case VARIANT_INTEGER:
    case VARIANT_FLOAT:
    case VARIANT_STRING: {
      // Numbers and strings are read as a delay in seconds, so 1.5 schedules the result to be
      // woken after one and a half seconds.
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
      // State 0 is what makes the plain loop leave off after this instruction. It is set only once
      // the host has taken the delay; setting it before a failed schedule would leave the
      // execution waiting for a wake-up nobody has arranged.
      result->setState(0);
      return;
    }
    default: return;
  }
}

// The result gets a variant of its own, assigned from the argument. Unlike a pause, a null
// argument leaves the result's former value in place.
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
  // The cast relies on function variants being VariantImpl objects. The held object serves here as
  // an identity to compare with the call site's.
  const Com::Unknown* held = static_cast<VariantImpl*>(function)->heldScript();
  CallSite* site = unit(code)->callSite(pc);
  // All four values have to match: the same call reached with another function or another number
  // of arguments, or after the epoch has moved, must look its branch up again. A match skips the
  // interface queries and dynamic casts below.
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
  // Only a function and a branch implemented in this module are remembered; others are looked up
  // on each call. The stored flag marks the two built-in branches, pause and clone.
  if (site && found.impl && dynamic_cast<FunctionImpl*>(f.get())) {
    const ZytFunctionBranch* b = found.impl;
    *site = CallSite{pc, n, functionEpoch(), b == pauseBranch() || b == cloneBranch(), held, found.impl};
  }
  return found;
}

// Two words follow: the argument count and the function operand. The caller has already placed the
// arguments in slots base to base + n - 1, so nothing is copied here. The function operand is read
// before the pc moves.
void doCall(ExecutionImpl* e, ZytScript* code) {
  const u32 pc = e->pc();
  const u32 n = unit(code)->code(pc);
  FoundBranch found = findBranch(peekOperand(e, unit(code)->code(pc + 1), code), n, pc, code);
  const ComRef<ZytFunctionBranch>& branch = found.branch;
  FunctionBranchImpl* impl = found.impl;
  // The pc must be past the operands before enterCode, which saves it as the return address. For a
  // call at word 40 the count is word 41, the function word 42, and the callee returns to word 43.
  e->setPc(pc + 2);
  StackImpl* stack = e->stackImpl();
  const u32 base = stack ? stack->base() : 0;
  // The built-in branches are recognised by identity and carried out here, without entering code
  // or pushing a frame. With any other number of arguments the call takes the ordinary path below.
  const bool pause = branch && branch.get() == pauseBranch() && n == 1;
  if (pause || (branch && branch.get() == cloneBranch() && n == 1)) {
    // Short of memory for the argument's variant nothing is done; the run
    // ends after this step.
    bool made = true;
    ZytVariant* argument = stack ? stack->slot(base, &made) : nullptr;
    if (!made) return;
    if (pause)
      runPause(e, argument);
    else
      runClone(e, argument);
    return;
  }
  ComRef<ZytScript> target;
  if (impl)
    target.set(impl->heldCode());
  else if (branch)
    branch->codeUnit(target.out());
  // No function, or none for this number of arguments: the call is reported and skipped. The pc is
  // already past it, so the run goes on behind the call.
  if (!target || !stack) {
    e->report(15, nullptr);
    return;
  }
  // Captured values go right behind the arguments: with a base of 10 and 2 arguments the first one
  // lands in slot 12, the second in slot 13. The code of the callee addresses them by these
  // positions, so the order must stay as captured.
  if (StackImpl* closure = impl ? impl->closureStack() : nullptr) {
    for (u32 k = 0; k < closure->size(); ++k) stack->set(base + n + k, closure->slotIfThere(k));
  } else {
    // A branch without a closure stack of this module is asked through its interface; when it
    // yields no stack, nothing is bound.
    ComRef<ZytStack> other;
    branch->closure(other.out());
    for (u32 k = 0; other && k < other->size(); ++k) {
      VariantRef captured;
      other->get(k, captured.out());
      stack->set(base + n + k, captured.get());
    }
  }
  const u32 entry = impl ? impl->entry() : branch->entry();
  // enterCode fails only when it gets no call frame, and it does so before taking over target,
  // which can therefore still be used here. The callee then has no frame to return through.
  if (!e->enterCode(target, entry)) {
    e->setCode(target.get());
    e->setPc(entry);
  }
}

// Three words follow: the argument count, the callee, and whether there is a receiver. With one,
// the call goes to that variant through callNative; without one, the message is dispatched through
// the runtime host.
void doInvoke(ExecutionImpl* e, ZytScript* code) {
  const u32 pc = e->pc();
  const u32 n = unit(code)->code(pc);
  const u32 callee = unit(code)->code(pc + 1);
  const u32 withReceiver = unit(code)->code(pc + 2);
  e->setPc(pc + 3);
  StackImpl* stack = e->stackImpl();
  const u32 base = stack ? stack->base() : 0;
  if (withReceiver) {
    // The receiver lies behind the arguments: with a base of 4 and 2 arguments, those are slots 4
    // and 5 and the receiver is slot 6. A reference is held on it because the call may change the
    // slot.
    bool made = true;
    VariantRef receiver(stack ? stack->slot(base + n, &made) : nullptr);
    // Short of memory nothing is called; the run ends after this step.
    if (!made) return;
    if (callNative(e, receiver.get(), callee, base, n, code) < 0 && e->hasErrorListener())
      e->report(10, calleeName(callee, code).cStr());
    return;
  }
  MessageResult* result = e->resultObject();
  // Cleared before sending, so that a message nobody answers does not seem to return the value of
  // an earlier call.
  if (result) result->setValue(nullptr);
  ComRef<MessageType> type = fetchCallee(callee, code);
  // Stays a failure when the callee resolves to no message type, so that this case is reported
  // just like a failed dispatch.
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
  // The word is a signed change, and the sum is taken in 64 bits so it cannot wrap: 0xFFFFFFFE
  // moves a base of 10 to 8, while -5 on a base of 3 gives -2 and is refused, leaving the base as
  // it was.
  const s64 base = (s64)stack->base() + delta;
  if (base < 0 || base > 0xFFFFFFFFll) {
    ZY_GAMEDEV_ERROR(kSource, __LINE__, "a frame change of %d moves the base %u out of the stack", delta,
                     stack->base());
    return;
  }
  stack->setBase((u32)base);
}

// Gives a slot a variant of its own. Stores assign into the variant a slot already holds, so
// without this a store would also change the value for a closure or another slot sharing that
// variant.
void doDetach(ExecutionImpl* e, u32 slotWord, bool local) {
  StackImpl* stack = e->stackImpl();
  if (!stack) return;
  u32 slot = 0;
  // The local form uses the index alone. The other form accepts a LOCAL word as it is and reads
  // any other word as an OUTER one.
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
  // A null slot comes this way too and ends up with a fresh variant. If no copy can be made, the
  // slot keeps the shared one.
  copy->assign(current);
  stack->set(slot, copy.get());
}

void doMessageEvent(ExecutionImpl* e, ZytScript* code) {
  // The count of refused requests before the first operand is read; comparing it afterwards shows
  // whether a null operand is real or the heap's refusal. The other instructions that keep such a
  // count use it in the same way.
  const u32 before = Utils::Allocator::refusedRequests();
  const u32 pc = e->pc();
  const u32 reference = unit(code)->code(pc);
  const u32 dest = unit(code)->code(pc + 1);
  const u32 source = unit(code)->code(pc + 2);
  e->setPc(pc + 3);
  ComRef<MessageType> type;
  code->messageType(reference, type.out());
  // A source word of 0 stands for no target, and the event is then given a null one.
  VariantRef target = source ? fetchOperand(e, source, code) : VariantRef();
  if (!operandsRead(before)) return;
  ComRef<ZytMessageEvent> event;
  event.adopt(createRuntimeObject<ZytMessageEvent>(CLSID_MessageEventImpl));
  VariantRef value;
  if (event) {
    event->setMessageType(type.get());
    event->setTarget(target.get());
    value.adopt(newScriptObjectVariant(event.get(), VARIANT_EVENT));
  }
  // Null is stored when the event could not be made, so the destination does not keep its old
  // value.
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
  // Code 9 is reported when the source already has the wanted kind, code 2 when there is no source
  // or the conversion fails.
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
  // The store comes before the report and happens in every case: a script that goes on after the
  // report finds the new value in the destination, not what was there before.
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
  // Points into the new value, so assigning through it fills in the object. On a failed cast the
  // value is stored all the same, with the handle left untouched.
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
    // The test treats a type as derived from another when its id is divisible by the other's: an
    // object of type 12 passes for type 4 but not for type 5, as 12 % 5 is 2. A type id of 0 is
    // refused first, which also keeps the remainder from dividing by zero.
    const Object object = src->getObject();
    if (object.isValid() && (typeId == 0 || object.typeId() % typeId != 0))
      failure = "cannot convert Zy Object to type ";
    else if (handle)
      *handle = object;
  } else {
    failure = "cannot find Zy Object of type ";
  }
  storeOperand(e, dest, code, value.get());
  // The texts above end just before the type's name, which is looked up only when a listener will
  // receive the message.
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
  // Collections and maps need a container object behind the variant; other kinds come from
  // converting an empty variant.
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
  // The entry is an address within the code now running, which is why the function is tied to the
  // execution's own code unit.
  VariantRef value = makeFunction(e->code(), arity, entry);
  storeOperand(e, dest, code, value.get());
}

void doStart(ExecutionImpl* e, ZytScript* code) {
  const u32 before = Utils::Allocator::refusedRequests();
  const u32 pc = e->pc();
  const u32 dest = unit(code)->code(pc);
  VariantRef function = fetchOperand(e, unit(code)->code(pc + 1), code);
  e->setPc(pc + 2);
  if (!operandsRead(before)) return;
  ComRef<ZytExecution> child;
  VariantRef value;
  if (makeCallExecution(function.get(), nullptr, child.out()) >= 0 && child) {
    // The parent is set before the child runs. The run happens here and now: the child goes on
    // until it ends, stops or has to wait, and only then does the parent continue, with the
    // execution object in its destination.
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
    // UNPATCHED in the name word means the rule has no name.
    if (name != UNPATCHED) {
      Utils::String text;
      if (code->string(name, &text) >= 0) rule->setName(text.cStr());
    }
    StackImpl* stack = implOf(execution.get())->stackImpl();
    // The rule's code finds its state in the first three slots: 0 in slot 0, the maximum in slot 1
    // and true in slot 2. The frame size set below has to match this number of slots.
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

// A value that holds no rule is passed over without a report.
void doDeclareRule(ExecutionImpl* e, ZytScript* code) {
  const u32 before = Utils::Allocator::refusedRequests();
  VariantRef value = fetchOperand(e, unit(code)->code(e->pc()), code);
  e->setPc(e->pc() + 1);
  if (!value || !operandsRead(before)) return;
  ComRef<Com::Unknown> held;
  held.adopt(value->getScriptObject());
  ComRef<ZytRule> rule;
  rule.adopt(queryRuntime<ZytRule>(held.get()));
  if (rule) e->declareRule(rule.get());
}

// How the words after an operator instruction are laid out.
enum class Shape { None, Unary, Binary, InPlace, MapAppend };

// Both doOperator and operandCount go by this answer, so an operator added here is executed and
// measured alike. An operator without a shape has no operand words and does nothing.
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
      // Stored before the failure is reported, so the destination is overwritten even when the
      // operator fails.
      storeOperand(e, dest, code, result.get());
      if (r < 0) e->report(14, operatorName(operatorCode));
      return;
    }
    case Shape::Binary: {
      const u32 dest = unit(code)->code(pc);
      e->setPc(pc + 3);
      VariantRef a = fetchOperand(e, unit(code)->code(pc + 1), code);
      VariantRef b = fetchOperand(e, unit(code)->code(pc + 2), code);
      VariantRef result;
      s32 index = 0, count = 0;
      // index and count are filled in for failures of indexing; the report then needs the right
      // operand too, as it names the missing key.
      const ZyResult r = applyBinaryOperator(operatorCode, a.get(), b.get(), &index, &count, result.out());
      storeOperand(e, dest, code, result.get());
      if (r < 0) reportOperatorFailure(e, r, b.get(), index, count, operatorName(operatorCode));
      return;
    }
    case Shape::InPlace: {
      const u32 before = Utils::Allocator::refusedRequests();
      // There is no destination word: the operator changes the target variant itself, and its
      // separate answer is dropped.
      VariantRef target = fetchOperand(e, unit(code)->code(pc), code);
      VariantRef value = fetchOperand(e, unit(code)->code(pc + 1), code);
      e->setPc(pc + 2);
      if (!operandsRead(before)) return;
      VariantRef dropped;
      if (applyBinaryOperator(operatorCode, target.get(), value.get(), nullptr, nullptr, dropped.out()) < 0)
        e->report(14, operatorName(operatorCode));
      return;
    }
    case Shape::MapAppend: {
      const u32 before = Utils::Allocator::refusedRequests();
      VariantRef map = fetchOperand(e, unit(code)->code(pc), code);
      VariantRef key = fetchOperand(e, unit(code)->code(pc + 1), code);
      VariantRef value = fetchOperand(e, unit(code)->code(pc + 2), code);
      e->setPc(pc + 3);
      if (!operandsRead(before)) return;
      if (!map || !key) {
        e->report(14, operatorName(MAP_APPEND));
        return;
      }
      ComRef<ZytVariantMap> m;
      map->getZytMap(m.out());
      if (!m) return;
      // The map gets fresh variants, not those of the operands: a later store into the operand's
      // slot assigns in place and would otherwise change the key or value inside the map.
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

// The value is touched only as the last step, so on false it still holds what it held before. The
// function starts out with a single branch, for the given number of arguments.
bool makeFunctionInto(ZytVariant* value, ZytScript* code, s32 arity, u32 entry) {
  // Made here, not through the class registry: a closure made per turn
  // would spend more on the look-up than on the objects.
  ComRef<FunctionBranchImpl> branch;
  branch.adopt(Utils::makeWhole<FunctionBranchImpl>());
  ComRef<FunctionImpl> function;
  function.adopt(Utils::makeWhole<FunctionImpl>());
  if (!branch || !function) return false;
  branch->setCodeUnit(code);
  branch->setEntry(entry);
  // A function without its branch would be no function at all.
  if (function->setBranch(arity, branch.get()) < 0) return false;
  value->setScriptObject(static_cast<ZytFunction*>(function.get()), VARIANT_FUNCTION);
  return true;
}

// Yields null, not an empty variant, when any part of the function could not be made.
VariantRef makeFunction(ZytScript* code, s32 arity, u32 entry) {
  VariantRef value;
  value.adopt(newVariant());
  if (value && !makeFunctionInto(value.get(), code, arity, entry)) value.reset();
  return value;
}

FoundBranch findCallBranch(ZytVariant* function, u32 n, u32 pc, ZytScript* code) {
  return findBranch(function, n, pc, code);
}

u32 wordsAfter(u32 word) { return operandCount(word); }

void setNativeFamilies(const NativeFamilies& families) { s_natives = families; }

void setRuntimeHostForTests(ScriptRuntimeHost* host) { s_testHost = host; }

void setPlainRunForTests(bool plain) { s_plainRun = plain; }

// The caller takes over the reference, as with runtimeHost.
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
      // A variant already in the slot is assigned in place, so all who share it see the new value.
      // The quick assignPlain is tried first, and the full assign does what that declines as well
      // as a null value.
      if (ZytVariant* held = stack->slot(slot)) {
        if (!value || !static_cast<VariantImpl*>(held)->assignPlain(static_cast<VariantImpl*>(value)))
          held->assign(value);
        return;
      }
      // A slot holding null gets a fresh variant with the value assigned, not the caller's
      // variant, so the two locations stay independent.
      VariantRef copy;
      copy.adopt(stack->cells().freshVariant());
      if (!copy) return;
      copy->assign(value);
      stack->set(slot, copy.get());
      return;
    }
    case REGISTER:
      // A register takes the variant itself without copying, so it shares it with the location it
      // was read from.
      if (StackImpl* stack = e->stackImpl()) stack->setRegister(indexOf(word), value);
      return;
    case RESULT: {
      if (!e->resultObject()) return;
      // The result gets its own copy. If none can be made it is set to null, not left with the
      // former value.
      VariantRef copy;
      copy.adopt(freshVariant(e));
      if (copy) copy->assign(value);
      e->resultObject()->setValue(copy.get());
      return;
    }
    default: return;
  }
}

void bindOperand(ExecutionImpl* e, u32 word, ZytScript*, ZytVariant* value) {
  // Only stack slots can be bound; other kinds of operand are ignored. Unlike storeOperand, this
  // replaces the variant in the slot and leaves the former one unchanged for its other holders.
  const u32 kind = kindOf(word);
  if (kind != LOCAL && kind != OUTER) return;
  u32 slot = 0;
  if (e->stackImpl() && stackSlotOf(e, word, &slot)) e->stackImpl()->set(slot, value);
}

// Kind 0 indexes the message types of the code unit and kind 0x10 the table of members; other
// kinds give null, which callers treat as an unknown callee.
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
  // Only callees from the member table, within its bounds, can be answered by the native families.
  // The index is passed on to the family as the member number.
  const bool native = kindOf(calleeWord) == 0x10 && indexOf(calleeWord) < kMemberCount;
  const u32 member = indexOf(calleeWord);
  StackImpl* stack = e->stackImpl();

  // The family's answer becomes the result's value whatever it says.
  auto callFamily = [&](auto call) -> ZyResult {
    // The arguments are borrowed from the stack for the length of the call. Room for all of them
    // is reserved first, so the appends cannot fail.
    Utils::Vector<Variant*> args;
    // Never called with an argument short.
    if (!args.reserve(count)) return ZY_E_OUTOFMEMORY;
    for (u32 i = 0; i < count; ++i) {
      bool made = true;
      (void)args.append(stack ? stack->slot(base + i, &made) : nullptr);  // reserved
      if (!made) return ZY_E_OUTOFMEMORY;
    }
    Variant* out = nullptr;
    const ZyResult r = call(args.data(), &out);
    VariantRef value;
    // The family hands out a counted answer: it is queried for the script interface first and
    // released only afterwards, since releasing it earlier could destroy it.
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
      // The collection itself is asked first, and only if it fails does the call go on to the
      // elements.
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
      // Each element is called through this same function, so nested collections give nested
      // answers. A failing element does not end the loop: clearing the result first means an
      // element that sets no value adds null, and three elements still give three answers in
      // order. An empty collection answers with an empty one.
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
      // Other kinds of receiver are reached by message. The result is cleared before delivery, and
      // ZY_OK says only that the message was handed over; whatever the peer answers arrives in the
      // result.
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

bool runPlainInstructions(ExecutionImpl* e, u32 refused, u64 most) {
  MessageResultImpl* result = e->resultObject();
  // True means the allowance was used up with the execution still able to go on; false means the
  // run has ended, stopped or has to wait.
  for (u64 n = 0; n < most; ++n) {
    // Read anew for each instruction, because a call or a return may have switched to another code
    // unit.
    ScriptImpl* u = e->codeImpl();
    if (!u) return false;
    const u32 pc = e->pc();
    // Running off the end of the code is the normal way to finish. The test step is spent last, so
    // only an instruction that will really run uses one up.
    if (pc >= u->codeSize() || Utils::refusedSince(refused) || !spendStepForTests()) return false;
    // Handlers expect the pc at the first operand word, one past the instruction.
    e->setPc(pc + 1);
    interpret(e, u->words()[pc], u);
    // State 0 of the result means the execution waits, for instance in a timed pause; the pc
    // already points to where it resumes.
    if (!e->isRunning() || !result->state()) return false;
  }
  return true;
}

void runInstructions(ExecutionImpl* e, u32 refused) {
  // The run on cells works on the stack's cells, so an execution without a stack has to take the
  // plain loop, as does one under the test switch.
  if (s_plainRun || !e->stackImpl())
    runPlainInstructions(e, refused);
  else
    runOnCells(e, refused);
}

// ------------------------------------------------------------ interpreter

void interpret(ExecutionImpl* e, u32 word, ZytScript* code) {
  const u32 pc = e->pc();
  // The longest instruction has 4 operand words, so with 4 or more left the count need not be
  // looked up. With a size of 10 and the pc at 9, an instruction of two words would reach 11 and
  // ends the run; the pc is then set to the size, where the loop stops. The sums are taken in 64
  // bits so they cannot wrap.
  const u32 size = code->codeSize();
  // An instruction whose words run past the end of the code ends the run.
  if ((u64)pc + 4 > size && (u64)pc + operandCount(word) > size) {
    ZY_GAMEDEV_ERROR(kSource, __LINE__, "the instruction %#x at %u runs past the end of the code", word, pc - 1);
    e->setPc(size);
    return;
  }
  // Operators carry a flag bit next to their code and are split off before the switch, which sees
  // plain instruction words only.
  if (word & OPERATOR) {
    doOperator(e, word & ~OPERATOR, code);
    return;
  }
  switch (word) {
    case JUMP: {
      const u32 target = unit(code)->code(pc);
      // A jump without a target does nothing and goes on with the next instruction.
      e->setPc(target == UNPATCHED ? pc + 1 : target);
      return;
    }
    case BRANCH: {
      ZytVariant* condition = peekOperand(e, unit(code)->code(pc), code);
      // A missing condition counts as false. For a branch at word 20, the condition is word 21,
      // the target when true word 22 and when false word 23; if the chosen target is UNPATCHED,
      // the run continues at word 24.
      const bool taken = condition && static_cast<VariantImpl*>(condition)->truth();
      const u32 target = unit(code)->code(taken ? pc + 1 : pc + 2);
      e->setPc(target == UNPATCHED ? pc + 3 : target);
      return;
    }
    case STOP: e->stop(); return;
    case CALL: doCall(e, code); return;
    case INVOKE: doInvoke(e, code); return;
    case RETURN:
      // With no frame left this is the return of the outermost code: the pc goes beyond the end,
      // which the loop takes as the end of the run.
      if (!e->popFrame()) e->setPc(size + 1);
      return;
    case FRAME: doFrame(e, code); return;
    case LINE:
      // Moved on before the listeners are told, so one that looks at the execution finds the pc at
      // the next instruction.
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
    // Where MOVE into a slot copies, BIND shares: with b holding 3, storing 4 into b later leaves
    // a at 3 after a MOVE, but a reads 4 after a BIND.
    case BIND: {
      // Without a reference: binding takes its own before the slot lets
      // go of what it held.
      ZytVariant* value = peekOperand(e, unit(code)->code(pc + 1), code);
      e->setPc(pc + 2);
      bindOperand(e, unit(code)->code(pc), code, value);
      return;
    }
    case ASSIGN: {
      const u32 before = Utils::Allocator::refusedRequests();
      const u32 opCode = unit(code)->code(pc);
      VariantRef target = fetchOperand(e, unit(code)->code(pc + 1), code);
      VariantRef value = fetchOperand(e, unit(code)->code(pc + 2), code);
      e->setPc(pc + 3);
      if (!operandsRead(before)) return;
      // The target variant is changed in place by the operator, with no store afterwards, so all
      // holders of the variant see the change.
      if (target) assignVariant(opCode, target.get(), value.get());
      return;
    }
    case ASSIGN_INDEXED: {
      const u32 before = Utils::Allocator::refusedRequests();
      const u32 opCode = unit(code)->code(pc);
      VariantRef index = fetchOperand(e, unit(code)->code(pc + 1), code);
      VariantRef container = fetchOperand(e, unit(code)->code(pc + 2), code);
      VariantRef value = fetchOperand(e, unit(code)->code(pc + 3), code);
      e->setPc(pc + 4);
      if (!operandsRead(before)) return;
      // A null index or container skips the assignment without a report; a null value is passed
      // on.
      if (!index || !container) return;
      s32 i = 0, count = 0;
      const ZyResult r = indexSet(opCode, container.get(), index.get(), value.get(), &i, &count);
      if (r < 0) reportOperatorFailure(e, r, index.get(), i, count, ":=");
      return;
    }
    case ASSIGN_MEMBER: {
      const u32 before = Utils::Allocator::refusedRequests();
      const u32 opCode = unit(code)->code(pc);
      const u32 callee = unit(code)->code(pc + 1);
      VariantRef receiver = fetchOperand(e, unit(code)->code(pc + 2), code);
      VariantRef value = fetchOperand(e, unit(code)->code(pc + 3), code);
      e->setPc(pc + 4);
      if (!operandsRead(before)) return;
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
      // Reading a member of nothing gives null and counts as success, so a failure below implies
      // that there is a receiver to name in the report.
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
    // An unknown word is skipped alone: the pc is already past it, and the run takes the following
    // word as the next instruction.
    default: return;
  }
}

}  // namespace Zy
