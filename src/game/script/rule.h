// The run-time objects of compiled scripts: rules (each owning an
// execution that waits for the rule's event and runs its body), functions
// (one branch per number of arguments), function branches (where the code
// starts and what it captured), compiled expressions and script variables.
#pragma once

#include "game/entity/comref.h"
#include "game/entity/treemap.h"
#include "game/script/ruleif.h"

namespace Zy {

class RuleImpl : public ZytRule, public Com::ComObjectBase {
public:
  RuleImpl() : m_enabled(0), m_listener(this) {}
  ~RuleImpl() override;

  ZyResult QueryInterface(const Com::Guid& iid, void** out) override;
  u32 AddRef() override { return addRefCore(); }
  u32 Release() override { return releaseCore(); }

  Zy::String name() const override { return m_name; }
  s32 enabled() const override { return m_enabled; }
  s32 executionCount() const override { return slotInteger(0); }
  s32 executionMaximum() const override { return slotInteger(1); }
  ZyResult setEnabled(s32 flag) override;
  ZyResult setExecutionCount(s32 count) override { return setSlotInteger(0, count); }
  ZyResult setExecutionMaximum(s32 maximum) override { return setSlotInteger(1, maximum); }
  ZyResult remove() override;
  ZyResult execution(ZytExecution** out) override;
  ZyResult setName(const char* name) override;
  ZyResult setExecution(ZytExecution* execution) override;
  ZyResult addClosureValue(ZytVariant* value) override;

  // The face through which the rule hears of its execution's end.
  ScriptExecutionListenerEd* listenerFace() { return &m_listener; }

private:
  class ListenerFace : public ScriptExecutionListenerEd {
  public:
    explicit ListenerFace(RuleImpl* rule) : m_rule(rule) {}
    ZyResult QueryInterface(const Com::Guid& iid, void** out) override;
    u32 AddRef() override { return m_rule->AddRef(); }
    u32 Release() override { return m_rule->Release(); }
    ZyResult executionTerminated(ZytExecution* execution) override;
    ZyResult executionLine(ZytExecution*, s32) override { return ZY_OK; }
    ZyResult ruleDeclared(ZytExecution*, ZytRule*) override { return ZY_OK; }

  private:
    RuleImpl* m_rule;
  };

  s32 slotInteger(u32 slot) const;
  ZyResult setSlotInteger(u32 slot, s32 value);

  Zy::String m_name;
  s32 m_enabled;
  ComRef<ZytExecution> m_execution;
  ListenerFace m_listener;
};

class StackImpl;

// Moves whenever a function of this module changes its branches or goes:
// what a call site found stays good while it stands still.
extern u32 g_functionEpoch;
inline u32 functionEpoch() { return g_functionEpoch; }

class FunctionBranchImpl final : public Com::ComObject<ZytFunctionBranch, FunctionBranchImpl> {
public:
  FunctionBranchImpl() : m_entry(0), m_closureStack(nullptr) {}

  ZyResult codeUnit(ZytScript** out) override;
  u32 entry() const override { return m_entry; }
  ZyResult closure(ZytStack** out) override;
  ZyResult setCodeUnit(ZytScript* code) override;
  ZyResult setEntry(u32 entry) override {
    m_entry = entry;
    return ZY_OK;
  }
  ZyResult setClosure(ZytStack* closure) override;
  Utils::String describe() const override;

  ZytStack* heldClosure() const { return m_closure.get(); }
  ZytScript* heldCode() const { return m_code.get(); }
  // The closure when it is a stack of this module, else null.
  StackImpl* closureStack() const { return m_closureStack; }

private:
  ComRef<ZytScript> m_code;
  u32 m_entry;
  ComRef<ZytStack> m_closure;
  StackImpl* m_closureStack;
};


class FunctionImpl : public Com::ComObject<ZytFunction, FunctionImpl> {
public:
  ~FunctionImpl() override;

  ZyResult branch(s32 arity, ZytFunctionBranch** out) override;
  ZyResult setBranch(s32 arity, ZytFunctionBranch* branch) override;
  ZyResult addClosureValue(ZytVariant* value) override;
  ZyResult forEachBranch(ZytFunction* visitor) override;
  Utils::String toString() const override;

  // When only variants its own closures captured still hold the function,
  // it is freed with them (see freeSelfCapture).
  u32 Release() override;
  // Frees the function and the variants of its closures that hold it when
  // nothing else holds any of them; true when it did.
  bool freeIfOnlySelfHeld();
  // How many slots the closures that freeIfOnlySelfHeld looks at have.
  u32 capturedSlotCount();
  // The branch for the arity when it is of this module, else null.
  FunctionBranchImpl* moduleBranch(s32 arity) const;

private:
  template <class Visit>
  bool visitCapturedFunctions(Visit visit);

  TreeMap<s32, ComRef<ZytFunctionBranch>> m_branches;
  // The only branch (null when it is not of this module) while the
  // function epoch stands at m_soleEpoch; the branches change only with
  // the epoch.
  bool m_soleKnown = false;
  u32 m_soleEpoch = 0;
  FunctionBranchImpl* m_sole = nullptr;
};

// The branch for the arity of a function of this module (the object a
// function variant holds), when the branch is of this module; else null.
FunctionBranchImpl* moduleBranchOf(const Com::Unknown* function, s32 arity);

class ScriptExpressionImpl : public Com::ComObject<ScriptExpressionEd, ScriptExpressionImpl> {
public:
  explicit ScriptExpressionImpl(ZytScript* code) : m_code(code) {}
  ZyResult evaluate(ZytVariant** out) override;

private:
  ComRef<ZytScript> m_code;
};

class VariableImpl : public Com::ComObject<ScriptVariableEd, VariableImpl> {
public:
  VariableImpl(const Utils::String& name, ZytScript* code, u32 index) : m_name(name), m_code(code), m_index(index) {}
  Utils::String name() const override { return m_name; }
  ZyResult value(Com::Unknown* execution, ZytVariant** out) override;

private:
  Utils::String m_name;
  ComRef<ZytScript> m_code;
  u32 m_index;
};

// The rule variables a rule's execution starts with, by index: 0
// "execution" (integer), 1 "executionMaximum" (integer), any other "*
// eventEnabled" (boolean).
void ruleVariable(u32 index, const char** name, s32* kind);

}  // namespace Zy
