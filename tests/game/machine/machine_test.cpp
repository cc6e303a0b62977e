// Machines as objects: their class factory and views, the shared
// definition, sub-machines, clones, the search by definition and the
// removal of a state.
#include "machfixture.h"

namespace {

using namespace machtest;

// Checks how machines relate as objects, without running a frame. The tests build small trees with
// the fixture's helpers and then compare pointers: graph() for the definition, controller() for
// what a whole tree shares, and parentImpl() for the place in it. Attaching, detaching and cloning
// must each leave these three consistent, for the machine named and for those below it. The
// remaining tests cover the views of a new machine, the search through a tree, and references to a
// removed state.
class MachineObjects : public MachineTest {};

// The result owns a reference, so a chained call such as childOf(c, 0)->speed() has a live child
// until the expression ends.
ComRef<AnimationMachine> childOf(AnimationMachine* m, u32 i) {
  ComRef<AnimationMachine> c;
  m->childAt(i, c.out());
  return c;
}

TEST_F(MachineObjects, ClassFactoryAndViews) {
  ComRef<AnimationMachineEd> m = createView<AnimationMachineEd>(CLSID_MachineImpl);
  ASSERT_TRUE(m);
  // Each view is compared with the first pointer, so the machine interfaces must share one
  // address.
  EXPECT_EQ(queryView<AnimationMachine>(m.get()).get(), m.get());
  EXPECT_EQ(static_cast<AnimationMachineEd*>(queryView<ZytMachine>(m.get()).get()), m.get());
  // Starts as a non-null value, so finding null afterwards proves that the refused query cleared
  // it.
  void* out = &out;
  EXPECT_EQ(m->QueryInterface(AnimationStateEd::IID, &out), ZY_E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  // A new machine: its own empty definition, no state, idle.
  ComRef<ZytMachine> z = queryView<ZytMachine>(m.get());
  ASSERT_NE(z->graph(), nullptr);
  EXPECT_EQ(z->stateCount(), 0u);
  EXPECT_EQ(z->isActive(), 0u);
  EXPECT_TRUE(z->playback().isValid());
  EXPECT_EQ(z->speed(), 1.0f);
  // Aggregation is refused.
  void* agg = nullptr;
  // Any non-null outer object asks for aggregation, and the machine just made serves as one.
  EXPECT_EQ(Com::createInstance(CLSID_MachineImpl, reinterpret_cast<Com::Unknown*>(m.get()),
                                AnimationMachine::IID, &agg, nullptr),
            ZY_E_NOAGGREGATION);
  EXPECT_EQ(agg, nullptr);
}

TEST_F(MachineObjects, ClonesShareTheDefinitionButNotTheirRun) {
  ComRef<MachineImpl> t = machine(), child = machine();
  ASSERT_EQ(t->addChild(child.get()), ZY_OK);
  ComRef<AnimationModeEd> walk = mode("walk");
  // The same mode is added twice on purpose: it counts twice, and one removal takes away just one
  // of the two entries.
  t->addMode(walk.get());
  t->addMode(walk.get());
  EXPECT_EQ(t->modeCount(), 2u);
  t->removeMode(walk.get());
  EXPECT_EQ(t->modeCount(), 1u);
  ComRef<ZytState> s = state(t.get(), "S", sequence({play("a")}).get());
  // The original is set running before it is cloned; otherwise an idle copy would prove nothing.
  t->start(s.get());
  // Parent and child get different speeds, neither of them the default 1, so a mix-up between the
  // two copies would show.
  t->setSpeed(2.0f);
  child->setSpeed(0.5f);

  ComRef<AnimationMachine> copy;
  ASSERT_EQ(t->clone(copy.out()), ZY_OK);
  // A borrowed pointer: the reference in copy keeps the object alive.
  MachineImpl* c = MachineImpl::of(copy.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->graph(), t->graph());
  ASSERT_EQ(c->childCount(), 1u);
  EXPECT_EQ(MachineImpl::of(childOf(c, 0).get())->graph(), child->graph());
  // The copied child must point up to the copied parent, not to the original one.
  EXPECT_EQ(MachineImpl::of(childOf(c, 0).get())->parentImpl(), c);
  // The speed of each machine goes with its copy.
  EXPECT_EQ(c->speed(), 2.0f);
  EXPECT_EQ(childOf(c, 0)->speed(), 0.5f);
  // Its own run: no state, no mode, idle, another playback, its own
  // controller for the whole copy.
  EXPECT_EQ(c->isActive(), 0u);
  ComRef<AnimationStateEd> now;
  c->currentState(now.out());
  EXPECT_EQ(now.get(), nullptr);
  EXPECT_NE(c->playback(), t->playback());
  EXPECT_NE(c->controller(), t->controller());
  // One controller serves the whole copied tree, as in the original.
  EXPECT_EQ(MachineImpl::of(childOf(c, 0).get())->controller(), c->controller());
  // What the template's definition gains, the copy sees.
  ComRef<ZytState> s2 = state(t.get(), "S2");
  // These changes go in through the original and are read through the copy. With S from before the
  // clone and S2 from after it, the copy counts two states.
  t->setStartState(s2.get());
  // An invalid object clears the animation in the shared definition, so the copy loses it as well.
  t->setAnimation(Object());
  EXPECT_EQ(c->stateCount(), 2u);
  ComRef<AnimationStateEd> start;
  c->startState(start.out());
  EXPECT_EQ(queryView<ZytState>(start.get()), s2);
  EXPECT_FALSE(c->animation().isValid());
}

TEST_F(MachineObjects, SubMachinesAttachOnce) {
  ComRef<MachineImpl> a = machine(), b = machine(), c = machine(), d = machine();
  EXPECT_EQ(a->addChild(nullptr), ZY_E_INVALIDARG);
  ASSERT_EQ(a->addChild(c.get()), ZY_OK);
  EXPECT_EQ(c->controller(), a->controller());
  // A child elsewhere stays where it is.
  EXPECT_EQ(b->addChild(c.get()), ZY_E_INVALIDARG);
  EXPECT_EQ(b->childCount(), 0u);
  EXPECT_EQ(c->parentImpl(), a.get());
  // No machine becomes its own descendant.
  ASSERT_EQ(c->addChild(d.get()), ZY_OK);
  // d is under c and c under a, so attaching a to d would close a ring.
  EXPECT_EQ(d->addChild(a.get()), ZY_E_INVALIDARG);
  EXPECT_EQ(c->addChild(c.get()), ZY_E_INVALIDARG);
  EXPECT_EQ(d->childCount(), 0u);
  // Detached, it and its children get a controller of their own.
  EXPECT_EQ(a->removeChild(b.get()), ZY_OK);
  EXPECT_EQ(a->removeChild(nullptr), ZY_E_INVALIDARG);
  ASSERT_EQ(a->removeChild(c.get()), ZY_OK);
  EXPECT_EQ(a->childCount(), 0u);
  EXPECT_EQ(c->parentImpl(), nullptr);
  EXPECT_NE(c->controller(), a->controller());
  // d was not named in the removal, but it follows c to the new controller.
  EXPECT_EQ(d->controller(), c->controller());
  EXPECT_EQ(c->controller()->root(), c.get());
  // The attachment refused earlier succeeds now that c has no parent, and d moves to b's
  // controller along with it.
  ASSERT_EQ(b->addChild(c.get()), ZY_OK);
  EXPECT_EQ(d->controller(), b->controller());
}

TEST_F(MachineObjects, FindMachineSearchesTheWholeTreeBreadthFirst) {
  ComRef<MachineImpl> r = machine(), a = machine(), a1 = machine();
  ComRef<MachineImpl> b;
  // Built on a1's graph, so the search has two machines that match.
  b.adopt(new MachineImpl(a1->graph()));
  r->addChild(a.get());
  r->addChild(b.get());
  a->addChild(a1.get());
  ComRef<AnimationMachine> found;
  // a1 and b share a definition: b is nearer the root.
  ASSERT_EQ(a1->findMachine(a1->graph(), found.out()), ZY_OK);
  EXPECT_EQ(MachineImpl::of(found.get()), b.get());
  ASSERT_EQ(a1->findMachine(r->graph(), found.out()), ZY_OK);
  EXPECT_EQ(MachineImpl::of(found.get()), r.get());
  // A marker address that is never followed. It must come back unchanged, which shows that a
  // failed search leaves the out pointer alone.
  AnimationMachine* untouched = reinterpret_cast<AnimationMachine*>(&found);
  ComRef<MachineImpl> stranger = machine();
  EXPECT_EQ(r->findMachine(stranger->graph(), &untouched), ZY_E_FAIL);
  EXPECT_EQ(untouched, reinterpret_cast<AnimationMachine*>(&found));
}

TEST_F(MachineObjects, RemovingAStateClearsWhatNamesIt) {
  ComRef<MachineImpl> m = machine();
  ComRef<ZytState> p = state(m.get(), "P");
  // One action goes into the state's own sequence and the other into a transition's sequence,
  // because removal has to clear both places.
  ComRef<ZytAction> go = goTo(p.get()), goInTransition = goTo(p.get());
  ComRef<ZytAction> jump = branchTo(m.get(), 0, p.get());
  ComRef<ZytState> s = state(m.get(), "S", sequence({go, jump}).get());
  // P is also the parent of S, a further link that removal must cut.
  ASSERT_EQ(s->setParent(p.get()), ZY_OK);
  transition(s.get(), mode("m").get(), sequence({goInTransition}).get());
  m->setStartState(p.get());
  ASSERT_EQ(m->removeState(p.get()), ZY_OK);
  EXPECT_EQ(m->stateCount(), 1u);
  ComRef<AnimationStateEd> named;
  s->parent(named.out());
  EXPECT_EQ(named.get(), nullptr);
  for (ZytAction* a : {go.get(), goInTransition.get()}) {
    queryView<TransitionActionEd>(a)->state(named.out());
    EXPECT_EQ(named.get(), nullptr);
  }
  queryView<BranchActionEd2>(jump.get())->state(named.out());
  EXPECT_EQ(named.get(), nullptr);
  // The start state is left as it is.
  m->startState(named.out());
  EXPECT_EQ(queryView<ZytState>(named.get()), p);
}

TEST_F(MachineObjects, ASubMachineOutlivesItsParent) {
  ComRef<MachineImpl> c = machine();
  {
    ComRef<MachineImpl> r = machine();
    // r holds the only reference to the parent, so the parent goes at the closing brace while c is
    // still held outside.
    r->addChild(c.get());
  }
  // The link up must be null, not left pointing at the destroyed parent, and c becomes the root of
  // a controller of its own.
  EXPECT_EQ(c->parentImpl(), nullptr);
  EXPECT_EQ(c->root(), c.get());
  ASSERT_NE(c->controller(), nullptr);
  EXPECT_EQ(c->controller()->root(), c.get());
  // Nothing is compared here: the call has to get through with the new controller.
  c->setActive(1);
}

}  // namespace
