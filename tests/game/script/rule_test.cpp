// Rules, functions, branches, compiled expressions and script variables,
// and the text forms of the script-object kinds of variants.
#include "game/script/members.h"
#include "game/script/rule.h"
#include "game/script/ruleevent.h"
#include "rulecode.h"

using namespace rt;

namespace {

// Builds a rule by hand from instruction words and drives it with messages from one source peer.
// The loop runs in the rule's own execution, and what it sends is seen in the host's dispatched
// list.
class Rules : public RuntimeTest {
protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ComRef<MessageManager> m;
    m.adopt(obtainMessageManager());
    manager = m;
    source = new NotingPeer;
    // Takes over the reference the new peer was born with. The bare source pointer stays good
    // until TearDown resets sourceRef.
    sourceRef.adopt(source);
  }
  void TearDown() override {
    sourceRef.reset();
    manager.reset();
    RuntimeTest::TearDown();
  }
  // The branch is stored under arity 1 because the loop calls the function with one argument, the
  // event.
  VariantRef pauseFunction() {
    ComRef<ZytFunction> f;
    f.adopt(createRuntimeObject<ZytFunction>(CLSID_FunctionImpl));
    f->setBranch(1, pauseBranch());
    VariantRef v;
    v.adopt(newScriptObjectVariant(f.get(), VARIANT_FUNCTION));
    return v;
  }
  // The loop a rule compiles to, waiting each time for a "tick" from the
  // source (its captured value at slot 3) and then sending "fired":
  //   while executionMaximum < 1 or execution < executionMaximum do
  //     execution := execution + 1
  //     if * eventEnabled then pause(event)
  //     fired()
  // followed by STOP; MAKE_RULE with the maximum, the capture, DECLARE_RULE.
  VariantRef makeRule(Code& c, s32 maximum) {
    const u32 one = c.integerConstant(1);
    // Running the unit from its start must declare the rule and not enter the loop, so this jump
    // leads past the body. Its target, word 1, is filled in once the body's length is known.
    c.words({JUMP, UNPATCHED});
    const u32 entry = c.here();
    // Slot 0 is execution and slot 1 executionMaximum. With a maximum of -1 the first comparison
    // holds every time, so the loop has no limit; with 2 the second one decides.
    c.words({OPW(OP_LESS), R(0), L(1), one, OPW(OP_LESS), R(1), L(0), L(1), OPW(OP_OR), R(2), R(0), R(1)});
    const u32 test = c.here();
    c.words({BRANCH, R(2), UNPATCHED, UNPATCHED});
    c.words({OPW(OP_ADD), R(3), L(0), one, ASSIGN, OP_ASSIGN, L(0), R(3)});
    const u32 skip = c.here() + 3 + 12;
    c.words({BRANCH, L(2), UNPATCHED, skip});
    // Slot 4, the first one past the rule's own four, is bound to the captured event. Moving the
    // frame by 4 makes it the callee's first slot, and moving back by the same amount is needed
    // before the loop uses its own slots again.
    c.words({BIND, L(4), L(3), FRAME, 4, CALL, 1, c.constant(pauseFunction().get()), FRAME, (u32)-4});
    c.words({INVOKE, 0, c.type("fired"), 0, JUMP, entry});
    // The false target of the loop test is the word after the back jump, which is the STOP added
    // next.
    c.patch(test + 3, c.here());
    c.words({STOP});
    // Patched after STOP is in place, so the opening jump lands on the code that makes the rule.
    c.patch(1, c.here());
    VariantRef target = var();
    target->setPeer(source);
    c.words({MESSAGE_EVENT, c.type("tick"), R(5), c.constant(target.get())});
    // The event is added to the closure after the rule's three variables, which is what puts it at
    // slot 3. The entry word tells the rule where its loop begins, and a negative maximum passes
    // through the unsigned word.
    c.words({MAKE_RULE, c.string("watch"), (u32)maximum, entry, RES, OPW(ADDCLOSURE), RES, R(5), DECLARE_RULE, RES});
    ComRef<ZytExecution> maker = execution(c);
    // This run only makes and declares the rule. The loop starts when the rule is enabled.
    maker->run();
    return resultOf(maker.get());
  }
  // Both calls return a reference of their own, so each result is adopted and not counted again.
  static ComRef<ZytRule> ruleOf(ZytVariant* v) {
    ComRef<Com::Unknown> held;
    held.adopt(v->getScriptObject());
    ComRef<ZytRule> r;
    r.adopt(queryRuntime<ZytRule>(held.get()));
    return r;
  }
  // The type name and the sender must match those in makeRule, or the waiting rule is not woken.
  void tick() {
    ComRef<MessageType> t;
    manager->messageType("tick", t.out());
    ComRef<ZytMessage> m;
    m.adopt(newMessage(t.get()));
    manager->sendMessage(source, nullptr, m.get(), nullptr);
  }

  ComRef<MessageManager> manager;
  NotingPeer* source = nullptr;
  ComRef<MessagePeer> sourceRef;
};

// With a maximum of 2, enabling raises execution from 0 to 1 and waits. The first tick sends
// "fired", and since 1 < 2 the count becomes 2 and the loop waits again. The second tick sends
// once more, then 2 < 2 fails and STOP is reached. The count is therefore of passes begun, not of
// passes finished.
TEST_F(Rules, ARuleRunsItsBodyEachTimeItsEventFiresUpToItsMaximum) {
  Code c;
  VariantRef rv = makeRule(c, 2);
  ComRef<ZytRule> rule = ruleOf(rv.get());
  ASSERT_TRUE(rule);
  host->dispatchAnswer = ZY_OK;
  EXPECT_EQ(rule->setEnabled(1), ZY_OK);
  EXPECT_EQ(rule->setEnabled(1), ZY_OK);
  EXPECT_EQ(rule->executionCount(), 1) << "enabling twice runs once";
  EXPECT_TRUE(host->dispatched.empty()) << "waiting for the first tick";
  tick();
  EXPECT_EQ(host->dispatched.size(), 1u);
  EXPECT_EQ(rule->executionCount(), 2);
  tick();
  EXPECT_EQ(host->dispatched.size(), 2u);
  ComRef<ZytExecution> e;
  rule->execution(e.out());
  EXPECT_FALSE(e->isRunning()) << "the maximum ended the loop";
  tick();
  EXPECT_EQ(host->dispatched.size(), 2u);
  // A rule that has used up its maximum still counts as enabled.
  EXPECT_EQ(str(rv.get()), "[rule, name=watch, enabled=true, execution=2, executionMaximum=2]");
  ComRef<ZytStack> s;
  e->stack(s.out());
  EXPECT_EQ(s->size(), 4u) << "the rule's variables and its captured event stay";
}

TEST_F(Rules, DisablingTerminatesAndRemovingTellsTheScriptManager) {
  Code c;
  // A maximum of -1 keeps the loop waiting without end, so only disabling or removing can stop it.
  VariantRef rv = makeRule(c, -1);
  ComRef<ZytRule> rule = ruleOf(rv.get());
  rule->setEnabled(1);
  ComRef<ZytExecution> e;
  rule->execution(e.out());
  EXPECT_TRUE(e->isRunning());
  // Setting the script member has the same effect as calling setEnabled(0).
  EXPECT_EQ(memberSet(rv.get(), MEMBER("enabled"), nullptr, OP_ASSIGN, boolean(false).get()), ZY_OK);
  EXPECT_FALSE(e->isRunning());
  EXPECT_EQ(rule->enabled(), 0);
  tick();
  EXPECT_TRUE(host->dispatched.empty()) << "the event no longer listens";
  rule->setEnabled(0);
  rule->setEnabled(1);
  // e was fetched before the rule was disabled, so the rule restarts the same execution object and
  // does not make another.
  EXPECT_TRUE(e->isRunning()) << "enabled again, it runs again";
  EXPECT_EQ(rule->remove(), ZY_OK);
  EXPECT_FALSE(e->isRunning());
  ASSERT_EQ(host->removed.size(), 1u);
  EXPECT_EQ(host->removed[0], rule.get());
  // The count went to 1 at the first enabling and to 2 at the second; disabling does not reset it.
  // Without a limit the maximum is left out of the text.
  EXPECT_EQ(str(rv.get()), "[rule, name=watch, enabled=false, execution=2]");
}

TEST_F(Rules, RuleFacesAndVariables) {
  ComRef<ZytRule> rule;
  rule.adopt(createRuntimeObject<ZytRule>(CLSID_RuleImpl));
  void* view = nullptr;
  for (const Com::Guid* iid : {&Rule::IID, &RuleEd::IID, &ZytRule::IID, &Com::Unknown::IID}) {
    ASSERT_EQ(rule->QueryInterface(*iid, &view), ZY_OK);
    EXPECT_EQ(view, static_cast<void*>(rule.get()));
    // Balances the reference that each successful query added.
    rule->Release();
  }
  EXPECT_EQ(rule->QueryInterface(ScriptExecutionListenerEd::IID, &view), ZY_E_NOINTERFACE);
  rule->setName("x");
  // Feeds the rule its own name back, which must leave the name intact.
  rule->setName(rule->name().text());
  EXPECT_STREQ(rule->name().text(), "x");
  EXPECT_EQ(rule->setEnabled(1), ZY_OK) << "no execution: nothing runs";
  const char* name = nullptr;
  s32 kind = 0;
  ruleVariable(0, &name, &kind);
  EXPECT_STREQ(name, "execution");
  EXPECT_EQ(kind, VARIANT_INTEGER);
  ruleVariable(1, &name, &kind);
  EXPECT_STREQ(name, "executionMaximum");
  EXPECT_EQ(kind, VARIANT_INTEGER);
  // The loop in makeRule has this variable at slot 2. An index beyond that, such as 7, still
  // answers with it.
  ruleVariable(7, &name, &kind);
  EXPECT_STREQ(name, "* eventEnabled");
  EXPECT_EQ(kind, VARIANT_BOOLEAN);
}

class Functions : public RuntimeTest {
protected:
  ComRef<ZytFunctionBranch> branch() {
    ComRef<ZytFunctionBranch> b;
    b.adopt(createRuntimeObject<ZytFunctionBranch>(CLSID_FunctionBranchImpl));
    return b;
  }
  ComRef<ZytFunction> function() {
    ComRef<ZytFunction> f;
    f.adopt(createRuntimeObject<ZytFunction>(CLSID_FunctionImpl));
    return f;
  }
};

TEST_F(Functions, TextsBranchesAndClosures) {
  ComRef<ZytFunction> f = function();
  EXPECT_EQ(std::string(f->toString().cStr()), "[function]");
  ComRef<ZytFunctionBranch> two = branch(), minus = branch();
  f->setBranch(2, two.get());
  // Added after arity 2 but printed before it. Compared as unsigned numbers, -1 would have come
  // last.
  f->setBranch(-1, minus.get());
  EXPECT_EQ(std::string(f->toString().cStr()), "[function, -1 =>.., 2 =>..]") << "arities in signed order";
  ComRef<ZytFunctionBranch> found;
  // An exact lookup: the branch at -1 does not stand in for a missing arity.
  EXPECT_EQ(f->branch(3, found.out()), ZY_E_INVALIDARG);
  EXPECT_EQ(f->branch(2, found.out()), ZY_OK);
  EXPECT_EQ(found.get(), two.get());

  ComRef<ZytStack> existing;
  existing.adopt(createRuntimeObject<ZytStack>(CLSID_StackImpl));
  // Fills slot 0 beforehand, so that the value captured below has to land at slot 1 of this
  // closure and at slot 0 of the new one.
  existing->set(0, integer(0).get());
  two->setClosure(existing.get());
  VariantRef captured = integer(9);
  // One call reaches both branches of the function. They share the variant itself, so a change
  // through one closure would show in the other.
  f->addClosureValue(captured.get());
  ComRef<ZytStack> c1, c2;
  minus->closure(c1.out());
  two->closure(c2.out());
  ASSERT_TRUE(c1) << "a branch without a closure gets a new one";
  EXPECT_EQ(c2.get(), existing.get());
  VariantRef v1, v2;
  c1->get(0, v1.out());
  c2->get(1, v2.out());
  EXPECT_EQ(v1.get(), captured.get());
  EXPECT_EQ(v2.get(), captured.get()) << "the same variant follows the earlier captured values";

  ComRef<ZytFunction> pause = function(), clone = function();
  pause->setBranch(1, pauseBranch());
  clone->setBranch(1, cloneBranch());
  EXPECT_EQ(std::string(pause->toString().cStr()), "[function, 1 =>(pause)]");
  EXPECT_EQ(std::string(clone->toString().cStr()), "[function, 1 =>(clone)]");
  VariantRef fv;
  fv.adopt(newScriptObjectVariant(pause.get(), VARIANT_FUNCTION));
  EXPECT_EQ(str(fv.get()), "[function, 1 =>(pause)]");
}

TEST_F(Functions, ExpressionsAndVariables) {
  Code c;
  // One unit serves both halves of the test: the expression answers with the result register, 5,
  // and the variable reads slot 2, which gets 6.
  c.words({MOVE, L(2), c.integerConstant(6), MOVE, RES, c.integerConstant(5)});
  ScriptExpressionImpl* expression = new ScriptExpressionImpl(c.unit.get());
  ComRef<ScriptExpressionEd> held;
  held.adopt(expression);
  VariantRef out;
  EXPECT_EQ(expression->evaluate(out.out()), ZY_OK);
  EXPECT_EQ(str(out.get()), "5");
  ComRef<ScriptExpressionEd> empty;
  empty.adopt(new ScriptExpressionImpl(nullptr));
  // A marker address that is only compared, never used as a variant. An expression without code
  // has to succeed and leave the output alone; a release of the old value would go through this
  // false pointer.
  ZytVariant* untouched = reinterpret_cast<ZytVariant*>(&held);
  EXPECT_EQ(empty->evaluate(&untouched), ZY_OK);
  EXPECT_EQ(untouched, reinterpret_cast<ZytVariant*>(&held));

  ComRef<ScriptVariableEd> variable;
  variable.adopt(new VariableImpl(Utils::String("speed"), c.unit.get(), 2));
  EXPECT_STREQ(variable->name().cStr(), "speed");
  ComRef<ZytExecution> e = execution(c);
  // The slot receives its 6 from this run, so it has to come before the variable is read.
  e->run();
  EXPECT_EQ(variable->value(e.get(), out.out()), ZY_OK);
  EXPECT_EQ(str(out.get()), "6");
  Code other;
  ComRef<ZytExecution> elsewhere = execution(other);
  // A slot number means something only within its own unit, so an execution of another unit is
  // refused, as is an object that is no execution at all.
  EXPECT_EQ(variable->value(elsewhere.get(), out.out()), ZY_E_INVALIDARG);
  EXPECT_EQ(variable->value(integer(1).get(), out.out()), ZY_E_INVALIDARG);
}

TEST_F(Functions, ScriptObjectKindsPrintAndConvert) {
  ComRef<ScriptThing> thing;
  thing.adopt(new ScriptThing);
  const char* invalid[] = {"[invalid event]", "[invalid function]", "[invalid execution]", "[invalid rule]"};
  // Relies on the four kinds being consecutive and in the order of the texts above. The variant
  // accepts any object for a kind, and the mismatch shows only in its text and when converting.
  for (s32 kind = VARIANT_EVENT; kind <= VARIANT_RULE; ++kind) {
    VariantRef v;
    v.adopt(newScriptObjectVariant(thing.get(), kind));
    EXPECT_EQ(str(v.get()), invalid[kind - VARIANT_EVENT]);
    // Tries the next kind, with the last one wrapping round to the first, so the target always
    // differs from the present kind.
    EXPECT_EQ(v->convertTo(kind == VARIANT_RULE ? VARIANT_EVENT : kind + 1), ZY_E_FAIL);
  }
  Code c;
  ComRef<ZytExecution> e = execution(c);
  VariantRef ev;
  ev.adopt(newScriptObjectVariant(e.get(), VARIANT_EXECUTION));
  EXPECT_EQ(str(ev.get()), "[execution, terminated=yes]");
  VariantRef asRule = var();
  // Converts a copy, because a failed conversion still leaves the new kind behind, as the text
  // "[invalid rule]" shows. ev itself stays an execution.
  asRule->assign(ev.get());
  EXPECT_EQ(asRule->convertTo(VARIANT_RULE), ZY_E_FAIL) << "an execution is no rule";
  EXPECT_EQ(str(asRule.get()), "[invalid rule]");
  EXPECT_EQ(ev->convertTo(VARIANT_EXECUTION), ZY_OK);
  VariantRef back = var();
  back->assign(ev.get());
  ComRef<Com::Unknown> held;
  held.adopt(back->getScriptObject());
  EXPECT_EQ(held.get(), static_cast<Com::Unknown*>(e.get())) << "assign shares the object";
}

}  // namespace
