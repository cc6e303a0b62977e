// Rule events and message patterns: and-events and or-events over message
// events, patterns matching and binding message arguments, subscriptions
// through the message manager and the script repository, and execution
// events.
#include <cstdio>

#include "game/script/ruleevent.h"
#include "rulecode.h"
#include "support/allocsweep.h"

using namespace rt;

namespace {

// An owner that notes the events that fired into it.
class Owner : public Com::ComObject<Triggeable, Owner> {
public:
  // The event is noted by address, without a reference. push_back may allocate, so the test that
  // refuses memory during firing uses CountingOwner instead.
  ZyResult trigger(ZytRuleEvent* event) override {
    fired.push_back(event);
    return ZY_OK;
  }
  std::vector<ZytRuleEvent*> fired;
};

class Events : public RuntimeTest {
protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    manager.adopt(obtainMessageManager());
    source = new NotingPeer;
    sourceRef.adopt(source);
    owner = new Owner;
    ownerRef.adopt(owner);
  }
  // The references go in the reverse order of SetUp(), before the base class takes the host away.
  // source and owner keep their old values and must not be used afterwards.
  void TearDown() override {
    ownerRef.reset();
    sourceRef.reset();
    manager.reset();
    RuntimeTest::TearDown();
  }
  // An event and a broadcast both ask the manager by name, which is how "hit" on one side meets
  // "hit" on the other. The tests here register no names beforehand.
  ComRef<MessageType> type(const char* name) {
    ComRef<MessageType> t;
    manager->messageType(name, t.out());
    return t;
  }
  // A message event on the type, its target a peer variant of the source.
  ComRef<ZytMessageEvent> messageEvent(const char* name, ZytVariant* target) {
    ComRef<ZytMessageEvent> e;
    e.adopt(createRuntimeObject<ZytMessageEvent>(CLSID_MessageEventImpl));
    e->setMessageType(type(name).get());
    e->setTarget(target);
    return e;
  }
  VariantRef sourceTarget() {
    VariantRef v = var();
    v->setPeer(source);
    return v;
  }
  // The source broadcasts a message of the type with the arguments.
  void broadcast(const char* name, std::vector<VariantRef> args, MessagePeer* from = nullptr) {
    ComRef<ZytMessage> m;
    m.adopt(newMessage(type(name).get()));
    // An empty VariantRef goes in as a null argument and keeps its position, which the pattern
    // tests rely on.
    for (const VariantRef& a : args) m->addArgument(a.get());
    manager->sendMessage(from ? from : source, nullptr, m.get(), nullptr);
  }
  bool linked(MessagePeer* from, ZytMessageEvent* e) {
    // The link is looked up by the event's MessagePeer base. Going down to the implementation
    // first lets the compiler adjust the pointer, since the interfaces of one object can lie at
    // different addresses.
    MessagePeer* peer = static_cast<MessageEventImpl*>(e);
    return static_cast<MessageManagerImpl*>(manager.get())->hasLink(from, peer);
  }

  ComRef<MessageManager> manager;
  NotingPeer* source = nullptr;
  ComRef<MessagePeer> sourceRef;
  Owner* owner = nullptr;
  ComRef<Triggeable> ownerRef;
};

TEST_F(Events, AndEventWaitsForEveryOperandOnceAndAgainAfterReset) {
  VariantRef target = sourceTarget();
  ComRef<ZytMessageEvent> a = messageEvent("a", target.get()), b = messageEvent("b", target.get());
  ComRef<ZytRuleEvent> both;
  ASSERT_EQ(createEventOperator(OP_AND, both.out()), ZY_OK);
  ComRef<ZytEventOperator> op;
  op.adopt(queryRuntime<ZytEventOperator>(both.get()));
  op->addOperand(a.get());
  op->addOperand(b.get());
  // A null operand must not count. If it did, the and-event would wait for a firing that cannot
  // come, and the checks below would find no firing at all.
  op->addOperand(nullptr);
  // Both casts are needed: down from the rule-event interface to the implementation, then up to
  // its Triggeable base, which is the pointer the operand holds as its owner.
  EXPECT_EQ(a->owner(), static_cast<Triggeable*>(static_cast<AndEventImpl*>(both.get())));
  both->setOwner(owner);
  // Enabling the and-event enables its operands, and disabling it at the end takes their
  // subscriptions away again.
  both->setEnabled(1, nullptr);
  EXPECT_TRUE(a->isEnabled() && b->isEnabled());
  broadcast("a", {});
  broadcast("a", {});
  EXPECT_TRUE(owner->fired.empty()) << "a repeated firing does not count twice";
  broadcast("b", {});
  ASSERT_EQ(owner->fired.size(), 1u);
  EXPECT_EQ(owner->fired[0], both.get());
  // Both operands are still marked as fired, so a single "a" completes the set again and the count
  // goes from 1 to 2.
  broadcast("a", {});
  EXPECT_EQ(owner->fired.size(), 2u) << "fires again until reset";
  // After the reset both marks are gone: "b" alone leaves the count at 2, and the following "a"
  // brings it to 3.
  both->reset();
  broadcast("b", {});
  EXPECT_EQ(owner->fired.size(), 2u);
  broadcast("a", {});
  EXPECT_EQ(owner->fired.size(), 3u);
  EXPECT_EQ(both->hasOccurred(), 0) << "message events never report having occurred";
  both->setEnabled(0, nullptr);
  EXPECT_FALSE(linked(source, a.get()));
}

TEST_F(Events, OrEventRemembersTheLastOperandAndItsTimes) {
  FrameClock clock;
  VariantRef target = sourceTarget();
  ComRef<ZytMessageEvent> a = messageEvent("a", target.get()), b = messageEvent("b", target.get());
  ComRef<ZytRuleEvent> either;
  createEventOperator(OP_OR, either.out());
  ComRef<ZytEventOperator> op;
  op.adopt(queryRuntime<ZytEventOperator>(either.get()));
  op->addOperand(a.get());
  op->addOperand(b.get());
  either->setOwner(owner);
  EXPECT_EQ(either->firstTime().value, 0);
  clock.set(1.0);
  // The operands are not subscribed yet, so this message at 1.0 leaves no time on a. That matters
  // for the comparison of first times further down.
  broadcast("a", {});
  EXPECT_TRUE(owner->fired.empty()) << "not enabled";
  either->setEnabled(1, nullptr);
  clock.set(2.0);
  broadcast("b", {});
  clock.set(3.0);
  broadcast("a", {});
  ASSERT_EQ(owner->fired.size(), 2u);
  // The or-event takes its times from the operand that fired last, not from the earliest firing. b
  // fired at 2.0 and a at 3.0, so the first time is a's 3.0.
  EXPECT_EQ(either->firstTime().value, a->firstTime().value);
  EXPECT_EQ(either->lastTime().value, Utils::TimeValue::fromSecondsDouble(clock.seconds(3.0)).value);
  EXPECT_EQ(b->lastTime().value, Utils::TimeValue::fromSecondsDouble(clock.seconds(2.0)).value);
  VariantRef ev;
  ev.adopt(newScriptObjectVariant(either.get(), VARIANT_EVENT));
  char expected[100];
  // The expected text is built from the event's own times, so the test fixes the format without
  // depending on what the clock's seconds come to.
  std::snprintf(expected, sizeof expected, "[event, startTime=%g, endTime=%g]",
                (double)either->firstTime().toSeconds(), (double)either->lastTime().toSeconds());
  EXPECT_EQ(str(ev.get()), expected);
  either->reset();
  EXPECT_EQ(either->firstTime().value, 0);
  either->setEnabled(0, nullptr);
}

TEST_F(Events, PatternsMatchAndBindMessageArguments) {
  VariantRef target = sourceTarget();
  ComRef<ZytMessageEvent> hit = messageEvent("hit", target.get());
  VariantRef x = integer(0);
  ComRef<ZytPattern> bind, three;
  // The pattern keeps x itself, so a binding is seen through x. The pattern below tests for the
  // value 3 and binds nothing.
  createAssignedPattern(x.get(), bind.out());
  createExpressionPattern(integer(3).get(), three.out());
  hit->addPattern(bind.get());
  hit->addPattern(three.get());
  hit->setOwner(owner);
  hit->setEnabled(1, nullptr);
  // The first pattern takes any value, but 4 fails against 3. All patterns have to match before
  // the first one binds, so x stays 0.
  broadcast("hit", {integer(5), integer(4)});
  EXPECT_TRUE(owner->fired.empty());
  EXPECT_EQ(str(x.get()), "0") << "nothing binds without a match";
  // Two patterns ask for exactly two arguments: one is too few, and three are too many although
  // the first two would match. The third message has fitting arguments but another type.
  broadcast("hit", {integer(5)});
  broadcast("hit", {integer(5), integer(3), integer(1)});
  broadcast("miss", {integer(5), integer(3)});
  EXPECT_TRUE(owner->fired.empty());
  broadcast("hit", {integer(5), integer(3)});
  ASSERT_EQ(owner->fired.size(), 1u);
  EXPECT_EQ(str(x.get()), "5");
  // A binding pattern accepts a null argument and then clears x. 3.7 matches the pattern 3 because
  // it is read as an integer, which cuts it to 3.
  broadcast("hit", {VariantRef(), real(3.7f)});
  EXPECT_EQ(owner->fired.size(), 2u);
  EXPECT_EQ(x->kind(), VARIANT_NONE) << "a null argument empties the variable";
  hit->setEnabled(0, nullptr);
}

TEST_F(Events, ValuePatternsReadTheArgumentAsTheirOwnKind) {
  struct Case {
    VariantRef pattern;
    VariantRef argument;
    bool matches;
  } cases[] = {{integer(3), integer(3), true},      {integer(3), real(3.0f), true},  {integer(3), real(3.7f), true},
               {integer(3), text("3"), true},       {real(3.0f), integer(3), true},  {text("abc"), text("ABC"), false},
               {integer(3), VariantRef(), false},   {var(), var(), false},           {integer(3), integer(4), false}};
  // The argument is converted to the pattern's kind before comparing: 3.7 read as an integer is 3,
  // and the text "3" is too. Texts compare with case, a null argument fails, and an empty pattern
  // does not match even an empty argument.
  for (const Case& c : cases) {
    ComRef<ZytPattern> p;
    createExpressionPattern(c.pattern.get(), p.out());
    EXPECT_EQ(p->matches(c.argument.get()), c.matches) << str(c.pattern.get()) << " ~ " << str(c.argument.get());
  }
  ComRef<ZytPattern> none, any;
  // Null means opposite things to the two kinds: a value pattern without a value matches nothing,
  // while a binding pattern without a variable matches anything, null included.
  createExpressionPattern(nullptr, none.out());
  EXPECT_FALSE(none->matches(integer(1).get()));
  createAssignedPattern(nullptr, any.out());
  EXPECT_TRUE(any->matches(nullptr));
  any->bind(integer(1).get());  // «?» binds nothing

  // «hit(a?, a?)» with 1, 2 binds in list order.
  VariantRef target = sourceTarget();
  ComRef<ZytMessageEvent> hit = messageEvent("hit", target.get());
  VariantRef a = var();
  for (int i = 0; i < 2; ++i) {
    ComRef<ZytPattern> p;
    createAssignedPattern(a.get(), p.out());
    hit->addPattern(p.get());
  }
  // No owner is set: binding is part of hearing the message and does not depend on anyone being
  // told. Both patterns write the same variable, so it holds 1 and then 2.
  hit->setEnabled(1, nullptr);
  broadcast("hit", {integer(1), integer(2)});
  EXPECT_EQ(str(a.get()), "2");
  hit->setEnabled(0, nullptr);
}

TEST_F(Events, ValuePatternsMadeByTheInterpreterHoldACopy) {
  Code c;
  const u32 hit = c.type("hit");
  // The event is made in register 0 with a peer constant as its target, while local 0 holds 3 for
  // the value pattern added next.
  c.words({MOVE, L(0), c.integerConstant(3), MESSAGE_EVENT, hit, R(0), c.constant(sourceTarget().get())});
  c.words({OPW(ADD_ASSIGNMENT_PATTERN), R(0), L(1), OPW(ADD_VALUE_PATTERN), R(0), L(0)});
  // Local 0 becomes 4 after the pattern was added. A pattern that read the slot later would match
  // the 4 broadcast below; one with its own copy still wants 3.
  c.words({MOVE, L(0), c.integerConstant(4)});
  ComRef<ZytExecution> e = execution(c);
  e->run();
  VariantRef ev = registerOf(e.get(), 0);
  ComRef<Com::Unknown> held;
  // getScriptObject() returns a counted reference, so it is adopted and released with held.
  held.adopt(ev->getScriptObject());
  ComRef<ZytMessageEvent> event;
  event.adopt(queryRuntime<ZytMessageEvent>(held.get()));
  ASSERT_TRUE(event);
  EXPECT_EQ(static_cast<MessageEventImpl*>(event.get())->patternCount(), 2u);
  event->setOwner(owner);
  event->setEnabled(1, nullptr);
  broadcast("hit", {text("x"), integer(4)});
  EXPECT_TRUE(owner->fired.empty()) << "changing the variable later changes nothing";
  broadcast("hit", {text("x"), integer(3)});
  EXPECT_EQ(owner->fired.size(), 1u);
  EXPECT_EQ(str(slotOf(e.get(), 1).get()), "x") << "the binding pattern writes the slot's own variant";
  event->setEnabled(0, nullptr);
}

TEST_F(Events, EnablingSubscribesOnceAndATargetNameWaitsForItsRegistration) {
  VariantRef target = sourceTarget();
  ComRef<ZytMessageEvent> e = messageEvent("ping", target.get());
  e->setEnabled(1, nullptr);
  // The second enable adds no second subscription to undo: one disable removes the link, and a
  // further disable is still answered with ZY_OK.
  e->setEnabled(1, nullptr);
  EXPECT_TRUE(linked(source, e.get()));
  e->setEnabled(0, nullptr);
  EXPECT_FALSE(linked(source, e.get()));
  EXPECT_EQ(e->setEnabled(0, nullptr), ZY_OK);

  ComRef<ZytScriptRepository> repository;
  repository.adopt(obtainScriptRepository());
  VariantRef name = text("watchman");
  ComRef<ZytMessageEvent> named = messageEvent("ping", name.get());
  named->setOwner(owner);
  // Nobody is registered as "watchman" yet, and that is no error. The event waits as a listener in
  // the repository and hears nothing from the source until then.
  EXPECT_EQ(named->setEnabled(1, nullptr), ZY_OK);
  EXPECT_EQ(static_cast<ScriptRepositoryImpl*>(repository.get())->listenerCount("watchman"), 1u);
  broadcast("ping", {});
  EXPECT_TRUE(owner->fired.empty());
  // Registering the name links the waiting event at once, without enabling it again; unregistering
  // cuts the link while the event stays enabled.
  repository->registerPeer("watchman", source);
  EXPECT_TRUE(linked(source, named.get()));
  broadcast("ping", {});
  EXPECT_EQ(owner->fired.size(), 1u);
  repository->unregisterPeer("watchman");
  EXPECT_FALSE(linked(source, named.get()));
  broadcast("ping", {});
  EXPECT_EQ(owner->fired.size(), 1u);
  named->setEnabled(0, nullptr);
  EXPECT_EQ(static_cast<ScriptRepositoryImpl*>(repository.get())->listenerCount("watchman"), 0u);
}

// An event on a receiver name enabled with each request refused in turn:
// enabled and told when the name is registered (the event then hears the
// receiver), or out of memory and never told.
TEST_F(Events, AnEventOnANameEnabledWithoutMemoryHearsItsReceiverOrAnswersSo) {
  ComRef<ZytScriptRepository> repository;
  repository.adopt(obtainScriptRepository());
  // Each run takes a fresh name, so nothing left under an earlier name can decide the outcome of
  // this one.
  u32 serial = 0;
  allocsweep::sweep("named event enabled", [&](const allocsweep::Run& run) {
    std::string name;
    ComRef<ZytMessageEvent> named;
    {
      // The name, the event and its owner are set up outside the refusals, which leaves
      // setEnabled() as the call under test.
      allocsweep::Unrefused setUp;
      name = "watchman" + std::to_string(serial++);
      VariantRef receiver = text(name.c_str());
      named = messageEvent("ping", receiver.get());
      named->setOwner(owner);
      owner->fired.clear();
    }
    const ZyResult r = named->setEnabled(1, nullptr);
    // The steps from here on have to work whatever was refused above: registering is asserted to
    // succeed, and the owner's vector may need to grow.
    run.recover();
    ASSERT_EQ(repository->registerPeer(name.c_str(), source), ZY_OK);
    broadcast("ping", {});
    if (r == ZY_OK) {
      EXPECT_EQ(owner->fired.size(), 1u) << "an event enabled that never hears its receiver";
    } else {
      EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
      EXPECT_TRUE(owner->fired.empty());
    }
    // Cleaning up is the same for both outcomes, and no listener may remain even where enabling
    // ran out of memory.
    repository->unregisterPeer(name.c_str());
    named->setEnabled(0, nullptr);
    EXPECT_EQ(static_cast<ScriptRepositoryImpl*>(repository.get())->listenerCount(name.c_str()), 0u);
  });
}

TEST_F(Events, WithoutTargetTheEventHearsTheScriptManagerAndABadTargetIsReported) {
  ComRef<ZytMessageEvent> e = messageEvent("news", nullptr);
  e->setOwner(owner);
  // With a null target the event links to the runtime host, so the host has to be set before
  // enabling; RuntimeTest::SetUp() does that.
  EXPECT_EQ(e->setEnabled(1, nullptr), ZY_OK);
  ComRef<ZytMessage> m;
  m.adopt(newMessage(type("news").get()));
  host->receiveMessage(nullptr, m.get(), nullptr);  // the manager passes it on
  EXPECT_EQ(owner->fired.size(), 1u);
  e->setEnabled(0, nullptr);
  host->receiveMessage(nullptr, m.get(), nullptr);
  EXPECT_EQ(owner->fired.size(), 1u);

  Code c;
  // This execution never runs. It is passed to setEnabled() as the one whose listeners hear about
  // the bad target.
  ComRef<ZytExecution> waiting = execution(c);
  ComRef<Recorder> r = recorder(waiting.get());
  VariantRef number = integer(4);
  ComRef<ZytMessageEvent> bad = messageEvent("news", number.get());
  EXPECT_EQ(bad->setEnabled(1, waiting.get()), ZY_E_FAIL);
  // A failed enable still leaves the event marked as enabled, so it has to be disabled like any
  // other.
  EXPECT_EQ(bad->isEnabled(), 1);
  ASSERT_EQ(r->errors.size(), 1u);
  EXPECT_EQ(r->errors[0].code, 19);
  EXPECT_TRUE(r->errors[0].nullText);
  bad->setEnabled(0, nullptr);
}

TEST_F(Events, ExecutionEventsFireWhenTheExecutionFinishes) {
  Code c;
  c.words({INVOKE, 0, c.type("wait"), 0});
  // The dispatch succeeds but sets the result's state to 0, which keeps the running execution
  // unfinished, as hasOccurred() shows below.
  host->onDispatch = [](FakeHost*, Message*, MessageResult* result) -> ZyResult {
    result->setState(0);
    return ZY_OK;
  };
  ComRef<ZytExecution> running = execution(c), finished = execution(c);
  running->run();
  ComRef<ZytRuleEvent> onRunning, onFinished, both;
  EXPECT_EQ(createExecutionEvent(nullptr, onRunning.out()), ZY_E_INVALIDARG);
  createExecutionEvent(running.get(), onRunning.out());
  createExecutionEvent(finished.get(), onFinished.out());
  EXPECT_EQ(onRunning->hasOccurred(), 0);
  // This execution was never run, yet its event reports having occurred; an execution event can be
  // true before anyone enables it.
  EXPECT_EQ(onFinished->hasOccurred(), 1);
  createEventOperator(OP_AND, both.out());
  ComRef<ZytEventOperator> op;
  op.adopt(queryRuntime<ZytEventOperator>(both.get()));
  ComRef<ZytRuleEvent> onFinished2;
  createExecutionEvent(finished.get(), onFinished2.out());
  op->addOperand(onFinished.get());
  op->addOperand(onFinished2.get());
  // The and-event asks its operands whether they have occurred, so two finished executions satisfy
  // it without a firing, an owner or being enabled.
  EXPECT_EQ(both->hasOccurred(), 1);
  EXPECT_EQ(createEventOperator(OP_NOT, both.out()), ZY_E_INVALIDARG);

  onRunning->setOwner(owner);
  onRunning->setEnabled(1, nullptr);
  // Terminating counts as finishing: the enabled event fires once into its owner.
  running->terminate();
  ASSERT_EQ(owner->fired.size(), 1u);
  EXPECT_EQ(owner->fired[0], onRunning.get());
  EXPECT_EQ(onRunning->hasOccurred(), 1);
  onRunning->setEnabled(0, nullptr);
}

TEST_F(Events, AnOperandForgetsAnOwnerThatIsGone) {
  VariantRef target = sourceTarget();
  ComRef<ZytMessageEvent> shared = messageEvent("tick", target.get());
  ComRef<ZytRuleEvent> first, second;
  createEventOperator(OP_OR, first.out());
  createEventOperator(OP_OR, second.out());
  ComRef<ZytEventOperator> op1, op2;
  op1.adopt(queryRuntime<ZytEventOperator>(first.get()));
  op2.adopt(queryRuntime<ZytEventOperator>(second.get()));
  op1->addOperand(shared.get());
  // An operand has one owner, and the last addOperand() sets it, so shared now points at second
  // and no longer at first.
  op2->addOperand(shared.get());
  // op2 and second are references to one object, so both have to go before it is destroyed.
  op2.reset();
  second.reset();  // the owner named last goes
  // The owner becomes null and does not fall back to first, which still lists the event as an
  // operand.
  EXPECT_EQ(shared->owner(), nullptr);
  shared->setEnabled(1, nullptr);
  broadcast("tick", {});  // fires into nobody
  shared->setEnabled(0, nullptr);
  op1.reset();
  first.reset();
}

// Counts the events that fired into it, taking no memory.
class CountingOwner : public Com::ComObject<Triggeable, CountingOwner> {
public:
  ZyResult trigger(ZytRuleEvent*) override {
    ++fired;
    return ZY_OK;
  }
  u32 fired = 0;
};

// An and-event made with memory hears its operands fire with every request
// refused: noting a firing takes no memory, so it fires once both did, and
// again after a reset.
TEST_F(Events, AnAndEventHearsItsOperandsWithoutMemory) {
  ComRef<ZytRuleEvent> left, right, both;
  // Or-events serve as operands because the test can call fire() on them directly, with no message
  // to allocate.
  ASSERT_EQ(createEventOperator(OP_OR, left.out()), ZY_OK);
  ASSERT_EQ(createEventOperator(OP_OR, right.out()), ZY_OK);
  ASSERT_EQ(createEventOperator(OP_AND, both.out()), ZY_OK);
  ComRef<ZytEventOperator> op;
  op.adopt(queryRuntime<ZytEventOperator>(both.get()));
  ASSERT_EQ(op->addOperand(left.get()), ZY_OK);
  ASSERT_EQ(op->addOperand(right.get()), ZY_OK);
  CountingOwner counting;
  both->setOwner(&counting);
  ASSERT_EQ(both->setEnabled(1, nullptr), ZY_OK);
  for (int round = 0; round < 2; ++round) {
    {
      // Requests are refused within this block alone; the round's result is checked after it. The
      // count goes 0 to 1 in the first round and 1 to 2 in the second, where left alone would
      // already fire if the reset were missing.
      allocsweep::Failing failing(1, true);
      left->fire();
      EXPECT_EQ(counting.fired, (u32)round) << "fired with one operand";
      right->fire();
    }
    EXPECT_EQ(counting.fired, (u32)round + 1) << "round " << round;
    both->reset();
  }
  both->setEnabled(0, nullptr);
  // counting is declared after both and so is destroyed before it; without this call the event
  // would be left pointing at a dead owner.
  both->setOwner(nullptr);
}

}  // namespace
