// Message results, stacks and executions: waiting and resuming, the order
// in which listeners hear, children, and calls of script functions from
// game code.
#include <cstring>

#include "game/script/rule.h"
#include "rulecode.h"
#include "support/allocsweep.h"

using namespace rt;

namespace {

// Records the order of resultReady calls; may take itself off the list.
struct ReadyListener : ZytResultListener {
  ReadyListener(const char* name, std::vector<std::string>* log) : name(name), log(log) {}
  void resultReady(MessageResult* result) override {
    log->push_back(name);
    if (leave) result->removeListener(this);
  }
  const char* name;
  std::vector<std::string>* log;
  bool leave = false;
};

ComRef<MessageResult> newResult() {
  ComRef<MessageResult> r;
  r.adopt(createRuntimeObject<MessageResult>(CLSID_MessageResultImpl));
  return r;
}

class Results : public RuntimeTest {};

TEST_F(Results, StartReadyAndTellListenersLastFirstOnlyWhenTheStateChanges) {
  ComRef<MessageResult> r = newResult();
  VariantRef none;
  EXPECT_EQ(r->state(), 1);
  r->getValue(none.out());
  EXPECT_FALSE(none);
  std::vector<std::string> log;
  ReadyListener a("A", &log), b("B", &log), c("C", &log);
  r->addListener(&a);
  r->addListener(&b);
  r->addListener(&b);  // listed once
  r->addListener(&c);
  r->setState(1);
  EXPECT_TRUE(log.empty()) << "already ready";
  r->setState(0);
  EXPECT_TRUE(log.empty()) << "not ready tells nobody";
  r->setState(1);
  EXPECT_EQ(log, (std::vector<std::string>{"C", "B", "A"}));
  log.clear();
  r->setState(2);  // ready already, but another nonzero state
  EXPECT_EQ(log, (std::vector<std::string>{"C", "B", "A"}));
}

TEST_F(Results, ListenerLeavingDuringTheWalkAndValueKeptAlive) {
  ComRef<MessageResult> r = newResult();
  std::vector<std::string> log;
  ReadyListener a("A", &log), b("B", &log), c("C", &log);
  b.leave = true;
  c.leave = true;
  r->addListener(&a);
  r->addListener(&b);
  r->addListener(&c);
  r->setState(0);
  r->setState(1);
  EXPECT_EQ(log, (std::vector<std::string>{"C", "B", "A"}));
  log.clear();
  r->setState(0);
  r->setState(1);
  EXPECT_EQ(log, (std::vector<std::string>{"A"}));

  // Setting the value it holds: the new reference comes before the old goes.
  VariantRef v = integer(7);
  ZytVariant* raw = v.get();
  r->setValue(raw);
  v.reset();
  r->setValue(raw);
  VariantRef back;
  r->getValue(back.out());
  EXPECT_EQ(str(back.get()), "7");
}

class Stacks : public RuntimeTest {};

TEST_F(Stacks, BaseMovesAndLoweringDiscardsTheFrame) {
  ComRef<ZytStack> s;
  s.adopt(createRuntimeObject<ZytStack>(CLSID_StackImpl));
  VariantRef v;
  EXPECT_EQ(s->get(10, v.out()), ZY_OK);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->kind(), VARIANT_NONE);
  EXPECT_EQ(s->size(), 11u);

  s->reset(9);
  EXPECT_EQ(s->size(), 9u);
  for (u32 i = 0; i < 9; ++i) s->set(i, integer((s32)i).get());
  s->setBase(5);
  s->setBase(7);  // raising only moves the base
  EXPECT_EQ(s->base(), 7u);
  EXPECT_EQ(s->size(), 9u);
  s->setBase(5);
  // Lowering from 7 discards slots 7 and 8 only.
  EXPECT_EQ(s->size(), 7u);
  s->setBase(2);
  EXPECT_EQ(s->size(), 5u);
  EXPECT_EQ(s->base(), 2u);
  s->get(4, v.out());
  EXPECT_EQ(str(v.get()), "4");
  s->set(3, nullptr);
  s->get(3, v.out());
  EXPECT_FALSE(v) << "a slot set to null reads null";
}

// Slots let go (more than the stack's spare pool holds) serve again as
// empty slots of their own once the base is lowered below them; a reset
// above the top still gives null slots.
TEST_F(Stacks, SlotsLetGoServeAgainEmptyAndResetLeavesNullSlots) {
  allocsweep::HeapBalance balance;
  {
    ComRef<ZytStack> s;
    s.adopt(createRuntimeObject<ZytStack>(CLSID_StackImpl));
    ASSERT_TRUE(s);
    const u32 n = 40;
    for (int round = 0; round < 4; ++round) {
      for (u32 i = 0; i < n; ++i) ASSERT_EQ(s->set(i, integer((s32)i).get()), ZY_OK);
      s->setBase(0);
      EXPECT_EQ(s->size(), 0u);
      for (u32 i = 0; i < n; ++i) {
        VariantRef v;
        ASSERT_EQ(s->get(i, v.out()), ZY_OK);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->kind(), VARIANT_NONE) << i;
        *v->integerRef() = (s32)(i * 7);
      }
      for (u32 i = 0; i < n; ++i) {
        VariantRef v;
        s->get(i, v.out());
        EXPECT_EQ(str(v.get()), std::to_string(i * 7)) << i;
      }
      s->setBase(0);
    }
    ASSERT_EQ(s->reset(n), ZY_OK);
    for (u32 i = 0; i < n; ++i) {
      VariantRef v;
      EXPECT_EQ(s->get(i, v.out()), ZY_OK);
      EXPECT_FALSE(v) << i;
    }
  }
  EXPECT_EQ(balance.kept(), 0);
}

// A frame's drop that leaves a function variant held by its own function's
// closures alone frees the ring: with one branch capturing it, and with a
// second branch capturing it twice more.
TEST_F(Stacks, AFrameDropFreesAFunctionOnlyItsClosuresHold) {
  allocsweep::HeapBalance balance;
  {
    ComRef<ZytFunction> f;
    f.adopt(createRuntimeObject<ZytFunction>(CLSID_FunctionImpl));
    ASSERT_TRUE(f);
    VariantRef holder;
    holder.adopt(newVariant());
    ASSERT_TRUE(holder);
    ASSERT_EQ(holder->setScriptObject(f.get(), VARIANT_FUNCTION), ZY_OK);
    // A branch capturing the variant once, then another capturing it twice.
    auto addBranch = [&](s32 arity, u32 captures) {
      ComRef<ZytFunctionBranch> branch;
      branch.adopt(createRuntimeObject<ZytFunctionBranch>(CLSID_FunctionBranchImpl));
      ComRef<ZytStack> closure;
      closure.adopt(createRuntimeObject<ZytStack>(CLSID_StackImpl));
      ASSERT_TRUE(branch && closure);
      for (u32 k = 0; k < captures; ++k) ASSERT_EQ(closure->set(k, holder.get()), ZY_OK);
      ASSERT_EQ(branch->setClosure(closure.get()), ZY_OK);
      ASSERT_EQ(f->setBranch(arity, branch.get()), ZY_OK);
    };
    addBranch(1, 1);
    ComRef<ZytStack> s;
    s.adopt(createRuntimeObject<ZytStack>(CLSID_StackImpl));
    ASSERT_TRUE(s);
    // Held by the test, the closure and the frame.
    ASSERT_EQ(s->set(0, holder.get()), ZY_OK);
    s->setBase(0);
    EXPECT_EQ(s->size(), 0u);
    addBranch(2, 2);
    ASSERT_EQ(s->set(0, holder.get()), ZY_OK);
    f.reset();
    holder.reset();
    // Held by the three closure slots and the frame.
    s->setBase(0);
    EXPECT_EQ(s->size(), 0u);
  }
  EXPECT_EQ(balance.kept(), 0) << "the function's ring was not freed";
}

// A closure stack of another make than the module's own: the self-capture
// check, run as a function variant goes, does not look into it as if it
// were one of the module's (its bytes here would read as a full stack).
class ForeignStack : public Com::ComObject<ZytStack, ForeignStack> {
public:
  ForeignStack() { std::memset(m_bytes, 0xFF, sizeof m_bytes); }
  u32 base() const override { return 0; }
  u32 size() const override { return 0; }
  ZyResult setBase(u32) override { return ZY_OK; }
  ZyResult get(u32, ZytVariant** out) override {
    *out = nullptr;
    return ZY_E_INVALIDARG;
  }
  ZyResult set(u32, ZytVariant*) override { return ZY_E_INVALIDARG; }
  ZyResult reset(u32) override { return ZY_OK; }

private:
  unsigned char m_bytes[256];
};

TEST_F(Stacks, AFunctionWithAClosureOfAnotherMakeGoesAsAnyOther) {
  allocsweep::HeapBalance balance;
  {
    ComRef<ZytFunction> f;
    f.adopt(createRuntimeObject<ZytFunction>(CLSID_FunctionImpl));
    ComRef<ZytFunctionBranch> branch;
    branch.adopt(createRuntimeObject<ZytFunctionBranch>(CLSID_FunctionBranchImpl));
    ComRef<ZytStack> foreign;
    foreign.adopt(new (std::nothrow) ForeignStack);
    ASSERT_TRUE(f && branch && foreign);
    ASSERT_EQ(branch->setClosure(foreign.get()), ZY_OK);
    ASSERT_EQ(f->setBranch(1, branch.get()), ZY_OK);
    branch.reset();
    foreign.reset();
    VariantRef holder;
    holder.adopt(newVariant());
    ASSERT_TRUE(holder);
    ASSERT_EQ(holder->setScriptObject(f.get(), VARIANT_FUNCTION), ZY_OK);
    f.reset();
    // A frame's drop, then the last holder's release.
    ComRef<ZytStack> s;
    s.adopt(createRuntimeObject<ZytStack>(CLSID_StackImpl));
    ASSERT_TRUE(s);
    ASSERT_EQ(s->set(0, holder.get()), ZY_OK);
    s->setBase(0);
    VariantRef second = holder;
    holder.reset();
    second.reset();
  }
  EXPECT_EQ(balance.kept(), 0);
}

class Executions : public RuntimeTest {};

TEST_F(Executions, EmptyCodeFinishesOnTheFirstRunAndTheFacesAnswered) {
  Code c;
  ComRef<ZytExecution> e = execution(c);
  ComRef<Recorder> r = recorder(e.get());
  EXPECT_EQ(e->run(), ZY_OK);
  EXPECT_EQ(r->terminated, 1);
  EXPECT_FALSE(e->isRunning());
  EXPECT_EQ(e->run(), ZY_OK);
  EXPECT_EQ(r->terminated, 2) << "an idle execution runs again";

  void* view = nullptr;
  EXPECT_EQ(e->QueryInterface(ScriptExecutionEd::IID, &view), ZY_OK);
  static_cast<Com::Unknown*>(view)->Release();
  EXPECT_EQ(e->QueryInterface(Triggeable::IID, &view), ZY_E_NOINTERFACE);
  EXPECT_EQ(view, nullptr);

  ComRef<ZytExecution> none;
  none.adopt(createRuntimeObject<ZytExecution>(CLSID_ExecutionImpl));
  EXPECT_EQ(none->run(), ZY_E_FAIL) << "no code";
}

TEST_F(Executions, ListenersHearInTheirOrdersAndOnlySecondGenerationHearErrors) {
  std::vector<std::string> log;
  Code c;
  const u32 missing = c.type("nobody");
  // LINE 4; DECLARE_RULE of a rule; an INVOKE without receiver that no
  // handler takes (code 15).
  c.words({LINE, 4, MAKE_RULE, UNPATCHED, (u32)-1, 0, R(0), DECLARE_RULE, R(0), INVOKE, 0, missing, 0});
  ComRef<ZytExecution> e = execution(c);
  ComRef<Recorder> a, b;
  a.adopt(new Recorder("A", &log));
  b.adopt(new Recorder("B", &log));
  ComRef<PlainListener> plain;
  plain.adopt(new PlainListener);
  e->addListener(a.get());
  e->addListener(plain.get());
  e->addListener(b.get());
  e->run();
  EXPECT_EQ(log, (std::vector<std::string>{"B:line", "A:line", "B:rule", "A:rule", "B:error", "A:error",
                                           "A:terminated", "B:terminated"}));
  ASSERT_EQ(a->errors.size(), 1u);
  EXPECT_EQ(a->errors[0].code, 15);
  EXPECT_EQ(a->errors[0].text, "nobody");
  EXPECT_EQ(a->errors[0].line, 4);
  EXPECT_EQ(plain->terminated, 1);

  e->removeListener(plain.get());
  e->removeListener(a.get());
  e->removeListener(a.get());  // not listed: nothing changes
  log.clear();
  e->run();
  EXPECT_EQ(log, (std::vector<std::string>{"B:line", "B:rule", "B:error", "B:terminated"}));
  EXPECT_EQ(plain->terminated, 1);
}

// A listener of both faces added without memory is on both lists or on
// neither: it hears the run whole, or nothing of it.
TEST_F(Executions, AListenerAddedWithoutMemoryHearsEverythingOrNothing) {
  std::vector<std::string> log;
  Code c;
  const u32 missing = c.type("nobody");
  c.words({LINE, 4, MAKE_RULE, UNPATCHED, (u32)-1, 0, R(0), DECLARE_RULE, R(0), INVOKE, 0, missing, 0});
  const std::vector<std::string> whole{"A:line", "A:rule", "A:error", "A:terminated"};
  allocsweep::sweep("execution listener", [&](const allocsweep::Run& run) {
    ComRef<ZytExecution> e;
    ComRef<Recorder> a;
    {
      allocsweep::Unrefused setUp;
      e = execution(c);
      a.adopt(new Recorder("A", &log));
    }
    const ZyResult added = e->addListener(a.get());
    run.recover();
    log.clear();
    e->run();
    if (added == ZY_OK) {
      EXPECT_EQ(log, whole);
    } else {
      EXPECT_EQ(added, ZY_E_OUTOFMEMORY);
      EXPECT_TRUE(log.empty()) << "a refused listener heard " << log.size() << " calls";
    }
  });
}

TEST_F(Executions, WaitingResumesWhenTheResultIsReadyAndStartValuesChangeOnlyTheNextRun) {
  Code c;
  // Sends a message to the stand-in, which leaves the result not ready.
  const u32 ping = c.type("ping");
  c.words({INVOKE, 0, ping, 0, MOVE, R(0), c.integerConstant(5), MOVE, RES, R(0)});
  host->onDispatch = [](FakeHost*, Message*, MessageResult* result) -> ZyResult {
    result->setState(0);
    return ZY_OK;
  };
  ComRef<ZytExecution> e = execution(c);
  ComRef<Recorder> r = recorder(e.get());
  e->run();
  EXPECT_TRUE(e->isRunning()) << "waiting";
  EXPECT_EQ(e->run(), ZY_OK) << "a waiting execution does nothing";
  EXPECT_FALSE(registerOf(e.get(), 0));

  e->setStartPc(4);
  e->setFrameSize(2);
  ComRef<ZytStack> stack;
  e->stack(stack.out());
  EXPECT_EQ(stack->size(), 0u) << "only the next run starts with two slots";
  EXPECT_EQ(e->resetStack(), ZY_E_FAIL) << "active";

  ComRef<MessageResult> result;
  e->result(result.out());
  result->setState(1);
  EXPECT_FALSE(e->isRunning());
  EXPECT_EQ(r->terminated, 1);
  EXPECT_EQ(str(resultOf(e.get()).get()), "5");

  host->onDispatch = nullptr;
  registerOf(e.get(), 0);
  implOf(e.get())->stackImpl()->setRegister(0, nullptr);
  e->run();  // from the new start pc: the send is skipped
  EXPECT_EQ(host->dispatched.size(), 1u);
  EXPECT_EQ(stack->size(), 2u);
  EXPECT_EQ(e->resetStack(), ZY_OK);
}

TEST_F(Executions, TerminatingFinishesChildrenFirstAndIdleOnesOnlyTheirChildren) {
  std::vector<std::string> log;
  // Each waits on an unanswered send.
  host->onDispatch = [](FakeHost*, Message*, MessageResult* result) -> ZyResult {
    result->setState(0);
    return ZY_OK;
  };
  Code c;
  c.words({INVOKE, 0, c.type("wait"), 0});
  ComRef<ZytExecution> parent = execution(c), child = execution(c), grandchild = execution(c);
  ComRef<Recorder> rp, rc, rg;
  rp.adopt(new Recorder("parent", &log));
  rc.adopt(new Recorder("child", &log));
  rg.adopt(new Recorder("grandchild", &log));
  parent->addListener(rp.get());
  child->addListener(rc.get());
  grandchild->addListener(rg.get());
  child->setParent(parent.get());
  grandchild->setParent(child.get());
  parent->run();
  child->run();
  grandchild->run();
  ASSERT_TRUE(parent->isRunning() && child->isRunning() && grandchild->isRunning());
  parent->terminate();
  EXPECT_EQ(log, (std::vector<std::string>{"grandchild:terminated", "child:terminated", "parent:terminated"}));
  EXPECT_EQ(implOf(parent.get())->childCount(), 0u) << "finished children leave their parent";

  log.clear();
  child->setParent(parent.get());
  child->run();
  parent->terminate();  // idle itself: only the child finishes
  EXPECT_EQ(log, (std::vector<std::string>{"child:terminated"}));

  // A parent that goes first leaves no dangling parent behind.
  child->setParent(parent.get());
  parent->terminate();
  parent.reset();
  EXPECT_EQ(implOf(child.get())->parent(), nullptr);
}

TEST_F(Executions, FunctionCallsFromGameCode) {
  // A function of one argument that answers its argument times 10, and a
  // captured value bound after the argument.
  Code c;
  const u32 entry = c.here();
  c.words({OPW(OP_MULTIPLY), RES, L(0), L(1), RETURN});
  ComRef<ZytFunctionBranch> one, two;
  one.adopt(createRuntimeObject<ZytFunctionBranch>(CLSID_FunctionBranchImpl));
  two.adopt(createRuntimeObject<ZytFunctionBranch>(CLSID_FunctionBranchImpl));
  one->setCodeUnit(c.unit.get());
  one->setEntry(entry);
  two->setCodeUnit(c.unit.get());
  ComRef<ZytFunction> f;
  f.adopt(createRuntimeObject<ZytFunction>(CLSID_FunctionImpl));
  f->setBranch(1, one.get());
  f->setBranch(2, two.get());
  f->addClosureValue(integer(10).get());
  VariantRef fv;
  fv.adopt(newScriptObjectVariant(f.get(), VARIANT_FUNCTION));

  ComRef<ScriptFunctionCallEd> call;
  call.adopt(createRuntimeObject<ScriptFunctionCallEd>(CLSID_ScriptFunctionCallImpl));
  call->setFunction(fv.get());
  VariantRef argument = integer(7);
  call->addArgument(argument.get());
  EXPECT_EQ(call->argumentCount(), 1u);
  ComRef<ZytExecution> e;
  ASSERT_EQ(call->createExecution(e.out()), ZY_OK);
  EXPECT_NE(slotOf(e.get(), 0).get(), argument.get()) << "arguments are copied";
  e->run();
  EXPECT_EQ(str(resultOf(e.get()).get()), "70");

  for (int i = 0; i < 2; ++i) call->addArgument(integer(1).get());
  EXPECT_EQ(call->createExecution(e.out()), ZY_E_INVALIDARG) << "no branch for three arguments";
  EXPECT_EQ(makeCallExecution(integer(3).get(), nullptr, e.out()), ZY_E_INVALIDARG);
  EXPECT_EQ(makeCallExecution(nullptr, nullptr, e.out()), ZY_E_INVALIDARG);

  // The call's execution made with each request refused in turn: it runs
  // to the function's answer (its captured value bound), or out of memory
  // and none.
  allocsweep::sweep("call made", [&](const allocsweep::Run& run) {
    ComRef<ScriptFunctionCallEd> once;
    {
      allocsweep::Unrefused setUp;
      once.adopt(createRuntimeObject<ScriptFunctionCallEd>(CLSID_ScriptFunctionCallImpl));
      once->setFunction(fv.get());
      once->addArgument(argument.get());
    }
    ComRef<ZytExecution> made;
    const ZyResult r = once->createExecution(made.out());
    run.recover();
    if (r == ZY_OK) {
      ASSERT_TRUE(made);
      made->run();
      EXPECT_EQ(str(resultOf(made.get()).get()), "70") << "a call made without its captured value";
    } else {
      EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
      EXPECT_FALSE(made);
    }
  });
}

}  // namespace
