// Rule events: the message event (a message of a type about a peer, its
// arguments matching the event's patterns), the execution event (an
// execution terminates), and the and-event and or-event over other
// events. Also the two message patterns: the value pattern and the
// binding pattern.
#pragma once

#include "game/entity/comref.h"
#include "game/script/repository.h"
#include "game/script/ruleif.h"
#include "utils/vector.h"

namespace Zy {

// What every event keeps: the owner told when it fires and the flag.
class RuleEventCore {
protected:
  RuleEventCore() : m_owner(nullptr), m_enabled(0) {}
  // The owner's trigger with the event's main face.
  void tellOwner(ZytRuleEvent* self);

  Triggeable* m_owner;
  s32 m_enabled;
};

class ExecutionEventImpl : public Com::ComObject2<ZytRuleEvent, ScriptExecutionListenerEd2, ExecutionEventImpl>,
                           private RuleEventCore {
public:
  explicit ExecutionEventImpl(ZytExecution* execution) : m_time(0), m_execution(execution) {}
  ~ExecutionEventImpl() override;

  s32 isEnabled() const override { return m_enabled; }
  Utils::TimeValue firstTime() const override { return Utils::TimeValue(m_time); }
  Utils::TimeValue lastTime() const override { return Utils::TimeValue(m_time); }
  ZyResult setEnabled(s32 on, ZytExecution* execution) override;
  ZyResult setOwner(Triggeable* owner) override {
    m_owner = owner;
    return ZY_OK;
  }
  ZyResult fire() override;
  s32 hasOccurred() override;
  ZyResult reset() override { return ZY_OK; }
  Triggeable* owner() const override { return m_owner; }

  ZyResult executionTerminated(ZytExecution* execution) override;
  ZyResult executionLine(ZytExecution*, s32) override { return ZY_OK; }
  ZyResult ruleDeclared(ZytExecution*, ZytRule*) override { return ZY_OK; }
  ZyResult executionError(ZytExecution*, s32, const char*, s32) override { return ZY_OK; }

private:
  s64 m_time;
  ComRef<ZytExecution> m_execution;
};

// The and-event (fires once every operand has fired) and the or-event
// (fires as soon as any operand fires).
class OperatorEventBase : public ZytRuleEvent, public ZytEventOperator, public Triggeable, public Com::ComObjectBase,
                          protected RuleEventCore {
public:
  ~OperatorEventBase() override;

  ZyResult QueryInterface(const Com::Guid& iid, void** out) override;
  u32 AddRef() override { return addRefCore(); }
  u32 Release() override { return releaseCore(); }

  s32 isEnabled() const override { return m_enabled; }
  ZyResult setEnabled(s32 on, ZytExecution* execution) override;
  ZyResult setOwner(Triggeable* owner) override {
    m_owner = owner;
    return ZY_OK;
  }
  ZyResult fire() override;
  Triggeable* owner() const override { return m_owner; }
  ZyResult addOperand(ZytRuleEvent* event) override;

  u32 operandCount() const { return m_operands.count(); }

protected:
  Utils::Vector<ComRef<ZytRuleEvent>> m_operands;
};

class AndEventImpl : public OperatorEventBase {
public:
  ~AndEventImpl() override;
  // Also makes room to note the operand's firing, so that a trigger needs
  // no memory.
  ZyResult addOperand(ZytRuleEvent* event) override;
  Utils::TimeValue firstTime() const override;
  Utils::TimeValue lastTime() const override;
  s32 hasOccurred() override;
  ZyResult reset() override;
  ZyResult trigger(ZytRuleEvent* operand) override;

private:
  Utils::Vector<ComRef<ZytRuleEvent>> m_fired;
};

class OrEventImpl : public OperatorEventBase {
public:
  ~OrEventImpl() override;
  Utils::TimeValue firstTime() const override;
  Utils::TimeValue lastTime() const override;
  s32 hasOccurred() override;
  ZyResult reset() override;
  ZyResult trigger(ZytRuleEvent* operand) override;

private:
  ComRef<ZytRuleEvent> m_lastFired;
};

class MessageEventImpl : public ZytMessageEvent, public MessagePeer, public PeerNameListener, public Com::ComObjectBase,
                         private RuleEventCore {
public:
  MessageEventImpl() : m_time(0) {}
  ~MessageEventImpl() override;

  ZyResult QueryInterface(const Com::Guid& iid, void** out) override;
  u32 AddRef() override { return addRefCore(); }
  u32 Release() override { return releaseCore(); }

  s32 isEnabled() const override { return m_enabled; }
  Utils::TimeValue firstTime() const override { return Utils::TimeValue(m_time); }
  Utils::TimeValue lastTime() const override { return Utils::TimeValue(m_time); }
  ZyResult setEnabled(s32 on, ZytExecution* execution) override;
  ZyResult setOwner(Triggeable* owner) override {
    m_owner = owner;
    return ZY_OK;
  }
  ZyResult fire() override;
  s32 hasOccurred() override { return 0; }
  ZyResult reset() override { return ZY_OK; }
  Triggeable* owner() const override { return m_owner; }

  ZyResult setTarget(ZytVariant* target) override;
  ZyResult setMessageType(MessageType* type) override;
  ZyResult addPattern(ZytPattern* pattern) override;
  ZyResult ruleRegistrationChanged(const char* name, MessagePeer* peer, s32 added) override;

  ZyResult receiveMessage(MessagePeer* sender, Message* message, Com::Unknown* result) override;

  // Test views.
  MessagePeer* peer() const { return m_peer.get(); }
  u32 patternCount() const { return m_patterns.count(); }

private:
  // Subscribes at the peer (or unsubscribes); the message manager's answer.
  ZyResult subscribeAt(MessagePeer* peer, bool on);
  void leaveName();

  s64 m_time;
  VariantRef m_target;
  ComRef<MessageType> m_type;
  Utils::Vector<ComRef<ZytPattern>> m_patterns;
  ComRef<MessagePeer> m_peer;
  Utils::String m_receiverName;
  // The peer the script manager lends when there is no target.
  ComRef<MessagePeer> m_managerPeer;
};

class ExpressionPatternImpl : public Com::ComObject<ZytPattern, ExpressionPatternImpl> {
public:
  explicit ExpressionPatternImpl(ZytVariant* value) : m_value(value) {}
  bool matches(ZytVariant* argument) override;
  void bind(ZytVariant*) override {}

private:
  VariantRef m_value;
};

class AssignedPatternImpl : public Com::ComObject<ZytPattern, AssignedPatternImpl> {
public:
  explicit AssignedPatternImpl(ZytVariant* variable) : m_variable(variable) {}
  bool matches(ZytVariant*) override { return true; }
  void bind(ZytVariant* argument) override;

private:
  VariantRef m_variable;
};

// A new and-event (275) or or-event (276) without operands;
// ZY_E_INVALIDARG for any other operator.
ZyResult createEventOperator(u32 op, ZytRuleEvent** out);
// ZY_E_INVALIDARG for a null execution.
ZyResult createExecutionEvent(ZytExecution* execution, ZytRuleEvent** out);
ZyResult createExpressionPattern(ZytVariant* value, ZytPattern** out);
ZyResult createAssignedPattern(ZytVariant* variable, ZytPattern** out);

// The engine time now, as event times count it.
Utils::TimeValue ruleEventTime();

}  // namespace Zy
