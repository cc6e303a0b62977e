/*
 * Implements the events a rule can wait for: the end of an execution, the arrival of a matching
 * message, and and- or or-combinations of other events. An event is switched on with setEnabled,
 * which subscribes it to its source or switches its operands. When it fires, it tells its owner
 * through trigger. A combined event is the owner of its operands, so a firing climbs from the
 * source through the combinations to the outermost owner. Message arguments are tested against the
 * patterns first and bound to variables afterwards.
 */
#include "game/script/ruleevent.h"

#include "game/entity/applink.h"
#include "game/entity/module.h"

namespace Zy {

namespace {

// A static object, so the message event's class is registered while the module loads and revoked
// when it unloads. The other events here are made by create functions.
struct Registrar {
  Registrar() {
    registerGamedevClass<MessageEventImpl>(CLSID_MessageEventImpl);
  }
  ~Registrar() { Com::revokeClassFactory(CLSID_MessageEventImpl); }
} s_registrar;

ComRef<MessageManager> messageManager() {
  ComRef<MessageManager> manager;
  manager.adopt(obtainMessageManager());
  return manager;
}

}  // namespace

// Execution and message events both take their time from this clock, so a combined event can
// compare them.
Utils::TimeValue ruleEventTime() { return Utils::TimeValue::fromSecondsDouble(GameApp::time()); }

// Passes the event itself along, so that an owner with several operands knows which one fired.
void RuleEventCore::tellOwner(ZytRuleEvent* self) {
  if (m_owner) m_owner->trigger(self);
}

// ------------------------------------------------------- execution event

ZyResult createExecutionEvent(ZytExecution* execution, ZytRuleEvent** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  if (!execution) return ZY_E_INVALIDARG;
  ExecutionEventImpl* event = new (std::nothrow) ExecutionEventImpl(execution);
  if (!event) return ZY_E_OUTOFMEMORY;
  *out = event;
  return ZY_OK;
}

ExecutionEventImpl::~ExecutionEventImpl() {}

ZyResult ExecutionEventImpl::setEnabled(s32 on, ZytExecution*) {
  // Compared as truth values, so switching on twice, even with 1 and then 2, does not register the
  // listener twice.
  if ((on != 0) == (m_enabled != 0)) return ZY_OK;
  if (m_execution) {
    ScriptExecutionListenerEd2* listener = this;
    const ZyResult r = on ? m_execution->addListener(listener) : m_execution->removeListener(listener);
    if (r < 0) return r;
  }
  // Changed only after the listener call has succeeded, so a failed switch can be tried again.
  m_enabled = on ? 1 : 0;
  return ZY_OK;
}

ZyResult ExecutionEventImpl::fire() {
  // The owner may drop its last reference while it reacts, so the event holds itself until that is
  // over. The time is set first, so the owner finds it in place.
  AddRef();
  m_time = ruleEventTime().value;
  tellOwner(this);
  Release();
  return ZY_OK;
}

// With no execution there is nothing left to wait for, so that counts as having occurred.
s32 ExecutionEventImpl::hasOccurred() { return !m_execution || !m_execution->isRunning() ? 1 : 0; }

ZyResult ExecutionEventImpl::executionTerminated(ZytExecution*) { return fire(); }

// ---------------------------------------------------- and- and or-events

ZyResult createEventOperator(u32 op, ZytRuleEvent** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  OperatorEventBase* event = nullptr;
  if (op == 275)
    event = new (std::nothrow) AndEventImpl;
  else if (op == 276)
    event = new (std::nothrow) OrEventImpl;
  else
    return ZY_E_INVALIDARG;
  if (!event) return ZY_E_OUTOFMEMORY;
  *out = event;
  return ZY_OK;
}

OperatorEventBase::~OperatorEventBase() {
  // An operand that still names this event as its owner must not tell it
  // anything once it is gone.
  for (u32 i = 0; i < m_operands.count(); ++i)
    if (m_operands[i]->owner() == static_cast<Triggeable*>(this)) m_operands[i]->setOwner(nullptr);
}

ZyResult OperatorEventBase::QueryInterface(const Com::Guid& iid, void** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  if (iid == ZytRuleEvent::IID || iid == Com::Unknown::IID)
    *out = static_cast<ZytRuleEvent*>(this);
  else if (iid == ZytEventOperator::IID)
    *out = static_cast<ZytEventOperator*>(this);
  else
    return ZY_E_NOINTERFACE;
  // The caller receives a counted reference and has to release it.
  addRefCore();
  return ZY_OK;
}

ZyResult OperatorEventBase::setEnabled(s32 on, ZytExecution* execution) {
  if ((on != 0) == (m_enabled != 0)) return ZY_OK;
  // Set before the operands are switched, because an operand may fire while it is being switched
  // on and trigger looks at this flag.
  m_enabled = on ? 1 : 0;
  // The operands are set once the event is built: each is held while its
  // own switch runs, and no copy of the list is needed.
  ZyResult result = ZY_OK;
  for (u32 i = 0; i < m_operands.count(); ++i) {
    const ComRef<ZytRuleEvent> operand = m_operands[i];
    const ZyResult r = operand->setEnabled(on, execution);
    // A failing operand does not stop the others from being switched. If the first and third of
    // three fail, the third's code is returned.
    if (r < 0) result = r;
  }
  return result;
}

// Records no time of its own: the combined events derive their times from their operands.
ZyResult OperatorEventBase::fire() {
  AddRef();
  tellOwner(this);
  Release();
  return ZY_OK;
}

ZyResult OperatorEventBase::addOperand(ZytRuleEvent* event) {
  if (!event) return ZY_OK;
  if (m_operands.append(ComRef<ZytRuleEvent>(event)) < 0) return ZY_E_OUTOFMEMORY;
  // Set once the operand is in the list, so the destructor finds it there and can clear the owner
  // again.
  event->setOwner(this);
  return ZY_OK;
}

AndEventImpl::~AndEventImpl() { m_fired.clear(); }

// The earliest of the operands' times: 7, 4 and 9 give 4. Without operands the result is 0.
Utils::TimeValue AndEventImpl::firstTime() const {
  s64 running = 0;
  for (u32 i = 0; i < m_operands.count(); ++i) {
    const s64 t = m_operands[i]->firstTime().value;
    if (i == 0 || running == 0 || t < running) running = t;
  }
  return Utils::TimeValue(running);
}

// The latest of the operands' times: 7, 4 and 9 give 9.
Utils::TimeValue AndEventImpl::lastTime() const {
  s64 running = 0;
  for (u32 i = 0; i < m_operands.count(); ++i) {
    const s64 t = m_operands[i]->lastTime().value;
    if (i == 0 || running == 0 || t > running) running = t;
  }
  return Utils::TimeValue(running);
}

// Asks the operands for their present state and does not look at the collected firings. Without
// operands the answer is 1.
s32 AndEventImpl::hasOccurred() {
  for (u32 i = 0; i < m_operands.count(); ++i)
    if (!m_operands[i]->hasOccurred()) return 0;
  return 1;
}

ZyResult AndEventImpl::addOperand(ZytRuleEvent* event) {
  // Room is made before the operand is added: with 2 operands present, 3 places are reserved. If
  // that fails, the operand list is unchanged.
  if (event && !m_fired.reserve(m_operands.count() + 1)) return ZY_E_OUTOFMEMORY;
  return OperatorEventBase::addOperand(event);
}

// Until this runs the collected firings stay, so once the set is full a further operand firing
// tells the owner again.
ZyResult AndEventImpl::reset() {
  m_fired.popAll();  // the room stays for the next firings
  for (u32 i = 0; i < m_operands.count(); ++i) m_operands[i]->reset();
  return ZY_OK;
}

ZyResult AndEventImpl::trigger(ZytRuleEvent* operand) {
  ComRef<ZytRuleEvent> fired(operand);
  // An operand's firing has its room (addOperand); only another caller's
  // can be refused.
  if (operand && !m_fired.find(fired) && m_fired.append(fired) < 0) return ZY_E_OUTOFMEMORY;
  // Firings are collected while the event is off as well; only telling the owner requires it to be
  // on.
  if (m_enabled && m_fired.count() == m_operands.count()) fire();
  return ZY_OK;
}

OrEventImpl::~OrEventImpl() { m_lastFired.reset(); }

// Both times come from the operand that fired last, and are 0 before the first firing and after a
// reset.
Utils::TimeValue OrEventImpl::firstTime() const {
  return m_lastFired ? m_lastFired->firstTime() : Utils::TimeValue(0);
}

Utils::TimeValue OrEventImpl::lastTime() const { return m_lastFired ? m_lastFired->lastTime() : Utils::TimeValue(0); }

s32 OrEventImpl::hasOccurred() {
  for (u32 i = 0; i < m_operands.count(); ++i)
    if (m_operands[i]->hasOccurred()) return 1;
  return 0;
}

ZyResult OrEventImpl::reset() {
  m_lastFired.reset();
  for (u32 i = 0; i < m_operands.count(); ++i) m_operands[i]->reset();
  return ZY_OK;
}

ZyResult OrEventImpl::trigger(ZytRuleEvent* operand) {
  // Unlike the and-event, this one forgets what fires while it is off.
  if (!m_enabled) return ZY_OK;
  // Stored before firing, so the owner can already ask for the times.
  m_lastFired.set(operand);
  return fire();
}

// --------------------------------------------------------- message event

MessageEventImpl::~MessageEventImpl() {
  // Takes the event off the repository's list of name listeners, which would otherwise go on
  // calling a destroyed object.
  leaveName();
  m_peer.reset();
  m_managerPeer.reset();
  m_patterns.clear();
  m_type.reset();
  m_target.reset();
}

ZyResult MessageEventImpl::QueryInterface(const Com::Guid& iid, void** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = nullptr;
  if (iid == ZytRuleEvent::IID || iid == ZytMessageEvent::IID || iid == Com::Unknown::IID)
    *out = static_cast<ZytMessageEvent*>(this);
  else if (iid == MessagePeer::IID)
    *out = static_cast<MessagePeer*>(this);
  else
    return ZY_E_NOINTERFACE;
  addRefCore();
  return ZY_OK;
}

void MessageEventImpl::leaveName() {
  // A stored name doubles as the sign that the event listens for it, so a second call does
  // nothing.
  if (m_receiverName.isEmpty()) return;
  ComRef<ZytScriptRepository> repository;
  repository.adopt(obtainScriptRepository());
  if (repository) repository->removeNameListener(this, m_receiverName.cStr());
  m_receiverName = Utils::String();
}

// A subscription covers the event's message type at one peer, so the type has to be set before the
// event is switched on.
ZyResult MessageEventImpl::subscribeAt(MessagePeer* peer, bool on) {
  ComRef<MessageManager> manager = messageManager();
  if (!manager || !peer) return ZY_E_FAIL;
  MessagePeer* self = this;
  return on ? manager->subscribeType(self, peer, m_type.get()) : manager->unsubscribe(self, peer);
}

ZyResult MessageEventImpl::setEnabled(s32 on, ZytExecution* execution) {
  if ((on != 0) == (m_enabled != 0)) return ZY_OK;
  m_enabled = on ? 1 : 0;
  if (!m_target) {
    // Without a target the event hears what the script manager passes on.
    if (on) {
      ComRef<ScriptRuntimeHost> host;
      host.adopt(obtainRuntimeHost());
      // Kept until the event is switched off, so that unsubscribing goes to the same peer.
      m_managerPeer.adopt(queryRuntime<MessagePeer>(host.get()));
      if (!m_managerPeer) return ZY_E_FAIL;
      return subscribeAt(m_managerPeer.get(), true);
    }
    ComRef<MessagePeer> peer;
    peer.adopt(m_managerPeer.detach());
    return peer ? subscribeAt(peer.get(), false) : ZY_OK;
  }
  if (!on) {
    if (m_peer) {
      ComRef<MessagePeer> peer;
      // The member is emptied before the call, so the peer no longer counts as subscribed while
      // unsubscribing runs.
      peer.adopt(m_peer.detach());
      subscribeAt(peer.get(), false);
    }
    leaveName();
    return ZY_OK;
  }
  // A peer is subscribed to directly, while a string names a receiver that may come and go. Other
  // kinds, and a peer variant without a peer, reach the report at the end.
  switch (m_target->kind()) {
    case VARIANT_PEER: {
      ComRef<MessagePeer> peer;
      m_target->getPeer(peer.out());
      if (!peer) break;
      m_peer = peer;
      return subscribeAt(peer.get(), true);
    }
    case VARIANT_STRING: {
      m_receiverName = m_target->toString();
      if (m_receiverName.isEmpty()) return ZY_OK;
      ComRef<ZytScriptRepository> repository;
      repository.adopt(obtainScriptRepository());
      if (!repository) return ZY_E_OUTOFMEMORY;
      // Listening starts before the lookup, so a registration that comes after the lookup is still
      // heard.
      const ZyResult listening = repository->addNameListener(this, m_receiverName.cStr());
      if (listening < 0) return listening;
      PeerPointerRef* ref = repository->peerByName(m_receiverName.cStr());
      // No peer under the name yet is not a failure: ruleRegistrationChanged subscribes once one
      // is registered.
      if (ref && ref->get()) {
        m_peer.set(ref->get());
        subscribeAt(m_peer.get(), true);
      }
      releasePeerRef(ref);
      return ZY_OK;
    }
    default: break;
  }
  if (execution) execution->report(19, nullptr);
  return ZY_E_FAIL;
}

ZyResult MessageEventImpl::fire() {
  AddRef();
  m_time = ruleEventTime().value;
  tellOwner(this);
  Release();
  return ZY_OK;
}

ZyResult MessageEventImpl::setTarget(ZytVariant* target) {
  // Read when the event is switched on, so setting it later moves no existing subscription.
  m_target.set(target);
  return ZY_OK;
}

ZyResult MessageEventImpl::setMessageType(MessageType* type) {
  m_type.set(type);
  return ZY_OK;
}

ZyResult MessageEventImpl::addPattern(ZytPattern* pattern) {
  // The order of adding matters: pattern i is held against argument i. A null pattern is stored
  // but matches nothing.
  return m_patterns.append(ComRef<ZytPattern>(pattern)) < 0 ? ZY_E_OUTOFMEMORY : ZY_OK;
}

ZyResult MessageEventImpl::ruleRegistrationChanged(const char*, MessagePeer* peer, s32 added) {
  // The old peer is dropped on any change of the name. After a removal the event has no peer but
  // still listens for the name, so a later registration connects it again.
  ComRef<MessagePeer> old;
  old.adopt(m_peer.detach());
  if (old) subscribeAt(old.get(), false);
  if (!added || !peer) return ZY_OK;
  m_peer.set(peer);
  return subscribeAt(peer, true);
}

ZyResult MessageEventImpl::receiveMessage(MessagePeer*, Message* message, Com::Unknown*) {
  if (!message) return ZY_OK;
  ComRef<MessageType> type;
  message->getType(type.out());
  // Types are compared as objects, not by content. A message that does not fit is ignored and
  // answered with success, here and in the checks below.
  if (!type || type.get() != m_type.get()) return ZY_OK;
  ComRef<ZytMessage> m;
  m.adopt(queryRuntime<ZytMessage>(message));
  if (!m) return ZY_OK;
  const u32 n = m->argumentCount();
  // This pass only tests. Binding waits until every argument has matched, so a message that fails
  // on its last argument leaves the variables as they were.
  for (u32 i = 0; i < m_patterns.count(); ++i) {
    if (i >= n) return ZY_OK;
    VariantRef argument;
    m->getArgument(i, argument.out());
    if (!m_patterns[i] || !m_patterns[i]->matches(argument.get())) return ZY_OK;
  }
  // Too few arguments were caught in the loop, too many are caught here: two patterns and three
  // arguments do not match.
  if (n != m_patterns.count()) return ZY_OK;
  // Held through binding and firing, since either may lead to the event being released.
  AddRef();
  for (u32 i = 0; i < m_patterns.count(); ++i) {
    VariantRef argument;
    m->getArgument(i, argument.out());
    m_patterns[i]->bind(argument.get());
  }
  // Comes after the binding, so whoever is woken finds the variables already filled.
  fire();
  Release();
  return ZY_OK;
}

// -------------------------------------------------------------- patterns

bool ExpressionPatternImpl::matches(ZytVariant* argument) {
  // Without a value the pattern matches nothing.
  return m_value && variantValuesEqual(m_value.get(), argument);
}

// receiveMessage calls this once the whole message has matched. Without a variable the argument is
// dropped.
void AssignedPatternImpl::bind(ZytVariant* argument) {
  if (m_variable) m_variable->assign(argument);
}

ZyResult createExpressionPattern(ZytVariant* value, ZytPattern** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = new (std::nothrow) ExpressionPatternImpl(value);
  // A failed allocation leaves out null, so the pointer itself decides the result.
  return *out ? ZY_OK : ZY_E_OUTOFMEMORY;
}

ZyResult createAssignedPattern(ZytVariant* variable, ZytPattern** out) {
  if (!out) return ZY_E_INVALIDARG;
  *out = new (std::nothrow) AssignedPatternImpl(variable);
  return *out ? ZY_OK : ZY_E_OUTOFMEMORY;
}

}  // namespace Zy
