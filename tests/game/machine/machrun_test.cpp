// Machines at run time on real playbacks, with the packet queue dispatched
// frame by frame: sequences, owned and foreign modes, refusals, the limits
// of one advance, branches, merges and events.
#include "machfixture.h"

namespace {

using namespace machtest;
using Lines = std::vector<std::string>;

// An event listener that writes into another listener's lines.
class EventTap : public Com::ComObject<AnimationEventListenerEd, EventTap> {
public:
  // Holds a plain pointer to the lines, so the vector must outlive the tap.
  EventTap(Lines* lines, std::string name) : lines(lines), name(std::move(name)) {}
  // Writing into the shared lines, not into a list of its own, makes the order between this
  // listener and the others part of what a test compares.
  void onAnimationEvent(AnimationMachine*, AnimationEventEd* event) override {
    lines->push_back(name + " " + textOf(event->name()));
  }
  Lines* lines;
  std::string name;
};

struct Slot {
  ZyResult code;
  float rate, blend, time, end;
};

Slot slotOf(const Playback& p, s32 which) {
  // The floats start at -1 so that a call that fails without filling its outputs is not mistaken
  // for a slot with real times.
  Slot s{0, -1, -1, -1, -1};
  Animation a;
  s.code = p.animation(which, a, s.rate, s.blend, s.time, s.end);
  return s;
}

class Machines : public MachineTest {};

TEST_F(Machines, StateSequencesRunFrameByFrame) {
  ComRef<MachineImpl> m = machine();
  listen(m.get(), "m");
  ComRef<ZytState> s1 = state(m.get(), "S1", sequence({play("a"), raise("x"), play("b")}).get());
  ComRef<ZytState> s2 = state(m.get(), "S2", sequence({play("c")}).get());
  // The default transition waits for the end of the state's sequence.
  transition(s1.get(), nullptr, sequence({goTo(s2.get())}).get(), -1);
  m->start(s1.get());
  EXPECT_EQ(m->isActive(), 1u);
  // The segments a, b and c each span 1, so a frame of 1.5 is longer than whichever is playing.
  // Event x sits between two plays and therefore appears only after the first one ends.
  for (int i = 0; i < 4; ++i) frame(1.5f);
  EXPECT_EQ(timeline.lines, (Lines{"state S1 from none", "play 0 1", "event x at m", "play 1 2", "transition none",
                                   "state S2 from S1", "play 2 3"}));
  ComRef<AnimationStateEd> now;
  m->currentState(now.out());
  // The state comes back through its AnimationStateEd view; it is queried for ZytState so that
  // pointers of the same interface are compared.
  EXPECT_EQ(queryView<ZytState>(now.get()), s2);
  EXPECT_EQ(m->isActive(), 1u);
  unlisten(m.get());
}

// The mode is not added to the machine, which makes it foreign: its transition runs, but it does
// not become the current mode. Applied at 0.5, it cuts play a short, plays c (2 to 3), and then S1
// goes on with x and b. Event y and play d do not appear.
TEST_F(Machines, ForeignModeRunsAnInterludeAndTheSequenceResumes) {
  ComRef<MachineImpl> m = machine();
  listen(m.get(), "m");
  ComRef<ZytState> s1 = state(m.get(), "S1", sequence({play("a"), raise("x"), play("b")}).get());
  ComRef<AnimationModeEd> wave = mode("wave");
  transition(s1.get(), wave.get(), sequence({play("c"), raise("y"), play("d")}).get());
  m->start(s1.get());
  frame(0.5f);
  EXPECT_EQ(m->applyMode(wave.get()), 1u);
  for (int i = 0; i < 3; ++i) frame(1.5f);
  // The interlude ends with its first play; the rest of it is dropped.
  EXPECT_EQ(timeline.lines, (Lines{"state S1 from none", "play 0 1", "applied wave 1", "transition wave",
                                   "play 2 3", "event x at m", "play 1 2"}));
  ComRef<AnimationModeEd> current;
  m->currentMode(current.out());
  EXPECT_EQ(current.get(), nullptr);
  unlisten(m.get());
}

// The mode becomes current as soon as it is applied, while its transition, with a blend of -1, is
// held back until S1 has played b. Play lines come from the queue that frame() dispatches, so
// "play 0 1" follows "applied run 1" although the machine was started first.
TEST_F(Machines, OwnedModeAtTheEndWaitsForTheSequence) {
  ComRef<MachineImpl> m = machine();
  listen(m.get(), "m");
  ComRef<AnimationModeEd> run = mode("run");
  m->addMode(run.get());
  ComRef<ZytState> s1 = state(m.get(), "S1", sequence({play("a"), raise("x"), play("b")}).get());
  transition(s1.get(), run.get(), sequence({play("d")}).get(), -1);
  m->start(s1.get());
  EXPECT_EQ(m->applyMode(run.get()), 1u);
  ComRef<AnimationModeEd> current;
  m->currentMode(current.out());
  EXPECT_EQ(current, run);
  for (int i = 0; i < 3; ++i) frame(1.5f);
  // Taken when the sequence ends, and again at the end of its own while
  // the mode stays.
  EXPECT_EQ(timeline.lines, (Lines{"state S1 from none", "mode run from none", "applied run 1", "play 0 1",
                                   "event x at m", "play 1 2", "transition run", "play 3 4", "transition run",
                                   "play 3 4"}));
  // At the end it plays without blending.
  EXPECT_EQ(slotOf(m->playback(), 0).blend, 0.0f);
  unlisten(m.get());
}

// Same set-up as the test above, but a blend of 0.5 in place of -1. The transition is taken inside
// applyMode at 0.25 of play a: slot 0 already holds e (4 to 5) before the next frame, and event x
// and play b do not appear.
TEST_F(Machines, OwnedModeWithABlendCutsTheSequence) {
  ComRef<MachineImpl> m = machine();
  listen(m.get(), "m");
  ComRef<AnimationModeEd> run = mode("run");
  m->addMode(run.get());
  ComRef<ZytState> s1 = state(m.get(), "S1", sequence({play("a"), raise("x"), play("b")}).get());
  transition(s1.get(), run.get(), sequence({play("e")}).get(), 0.5f);
  m->start(s1.get());
  frame(0.25f);
  EXPECT_EQ(m->applyMode(run.get()), 1u);
  const Slot s = slotOf(m->playback(), 0);
  EXPECT_EQ(s.time, 4.0f);
  EXPECT_EQ(s.end, 5.0f);
  EXPECT_EQ(s.blend, 0.5f);
  // A frame of no length delivers the queued play line without moving the playback on.
  frame(0.0f);
  EXPECT_EQ(timeline.lines, (Lines{"state S1 from none", "play 0 1", "mode run from none", "applied run 1",
                                   "transition run", "play 4 5"}));
  unlisten(m.get());
}

// A request is judged over the root and its active child before a mode changes: a refused one
// leaves both current modes as they were and adds no "applied" line. The root is started and the
// child is not, which is why the child's failure mode passes in the table and is refused at the
// end.
TEST_F(Machines, RefusalsLeaveTheWholeTreeAsItWas) {
  ComRef<MachineImpl> r = machine(), c = machine();
  ASSERT_EQ(r->addChild(c.get()), ZY_OK);
  listen(r.get(), "R");
  ComRef<AnimationModeEd> own = mode("own"), own2 = mode("own2"), bad = mode("bad"), failing = mode("failing"),
                          childbad = mode("childbad"), free = mode("free");
  r->addMode(own.get());
  r->addMode(own2.get());
  r->addFailure(bad.get());
  c->addMode(own.get());
  c->addFailure(childbad.get());
  ComRef<ZytState> rs = state(r.get(), "RS", sequence({play("a")}).get());
  // A transition without a sequence is a fail transition: it refuses the mode instead of playing
  // something.
  transition(rs.get(), failing.get(), nullptr);
  transition(rs.get(), own.get(), sequence({play("b")}).get());
  ComRef<ZytState> cs = state(c.get(), "CS", sequence({play("c")}).get());
  r->start(rs.get());
  timeline.lines.clear();

  // The reference is dropped on return, so the result serves for comparing addresses; the modes
  // stay alive through the test's own references.
  auto modeOf = [](MachineImpl* m) {
    ComRef<AnimationModeEd> current;
    m->currentMode(current.out());
    return current.get();
  };
  struct Case {
    const char* what;
    AnimationModeEd* mode;
    u32 applied;
    AnimationModeEd* rootMode;
    AnimationModeEd* childMode;
  };
  const Case cases[] = {
      {"a failure of the active root", bad.get(), 0, nullptr, nullptr},
      {"a fail transition", failing.get(), 0, nullptr, nullptr},
      {"an owned mode without a transition", own2.get(), 0, nullptr, nullptr},
      {"a failure of an inactive child", childbad.get(), 1, nullptr, nullptr},
      {"an owned mode with a transition", own.get(), 1, own.get(), own.get()},
      {"the current mode again", own.get(), 1, own.get(), own.get()},
      {"a foreign mode without a transition", free.get(), 1, own.get(), own.get()},
  };
  // The rows share one tree and depend on their order: the row that applies own sets the mode that
  // the rows after it expect to find still in place.
  for (const Case& k : cases) {
    EXPECT_EQ(r->applyMode(k.mode), k.applied) << k.what;
    EXPECT_EQ(modeOf(r.get()), k.rootMode) << k.what;
    EXPECT_EQ(modeOf(c.get()), k.childMode) << k.what;
  }
  EXPECT_EQ(timeline.only("applied"), (Lines{"applied childbad 1", "applied own 1", "applied own 1", "applied free 1"}));
  // One line although own is applied twice, because applying the current mode again is no change.
  // The child's change to own is missing since only the root is listened to.
  EXPECT_EQ(timeline.only("mode"), (Lines{"mode own from none"}));
  // Once the child is active its failure refuses the request.
  c->start(cs.get());
  EXPECT_EQ(r->applyMode(childbad.get()), 0u);
  EXPECT_EQ(modeOf(r.get()), own.get());
  unlisten(r.get());
}

// Both sequences are empty, so the state ends at once, takes its default transition, ends again,
// and would go round forever inside start(). Four transitions are taken, then "limit" is reported
// and start() returns with the machine still active.
TEST_F(Machines, AFifthTransitionInOneAdvanceIsNotTaken) {
  ComRef<MachineImpl> m = machine();
  listen(m.get(), "m");
  ComRef<ZytState> s = state(m.get(), "S", sequence({}).get());
  transition(s.get(), nullptr, sequence({}).get());
  m->start(s.get());
  EXPECT_EQ(timeline.lines, (Lines{"state S from none", "transition none", "transition none", "transition none",
                                   "transition none", "limit"}));
  EXPECT_EQ(m->isActive(), 1u);
  // Moving it again works as before.
  timeline.lines.clear();
  m->start(s.get());
  EXPECT_EQ(timeline.lines.back(), "limit");
  unlisten(m.get());
}

// The states are made before their sequences because each sequence names the other state. No
// action here takes playing time, so nothing but the bound on actions can stop the advance.
TEST_F(Machines, ACycleOfGoToStateActionsEndsTheAdvance) {
  ComRef<MachineImpl> m = machine();
  listen(m.get(), "m");
  ComRef<ZytState> a = state(m.get(), "A"), b = state(m.get(), "B");
  a->setSequence(sequence({goTo(b.get())}).get());
  b->setSequence(sequence({raise("e"), goTo(a.get())}).get());
  m->start(a.get());
  ASSERT_FALSE(timeline.lines.empty());
  EXPECT_EQ(timeline.lines.back(), "limit");
  EXPECT_EQ(timeline.only("limit").size(), 1u);
  // Go-to-state actions are no transitions.
  EXPECT_TRUE(timeline.only("transition").empty());
  EXPECT_EQ(m->isActive(), 1u);
  unlisten(m.get());
}

// The bound on actions in one advance cuts only what lies beyond it: a
// sequence of exactly that many actions runs whole, its end included, and
// one action more is cut there.
TEST_F(Machines, TheBoundOnActionsCutsOnlyBeyondIt) {
  struct Case {
    u32 events;
    bool thenPlay;
    bool cut;
  };
  // With n as the limit, n-1 events and a play make n actions and run whole, n events alone also
  // make n, and n events and a play make n+1. In the last row the n events are still raised and
  // the play is cut.
  const u32 n = MachineImpl::kActionLimit;
  const Case cases[] = {{n - 1, true, false}, {n, false, false}, {n, true, true}};
  for (const Case& c : cases) {
    // The timeline is shared by the rows, so lines left by the one before would spoil the counts.
    timeline.lines.clear();
    ComRef<MachineImpl> m = machine();
    listen(m.get(), "m");
    ComRef<ZytSequence> seq = sequence({});
    for (u32 i = 0; i < c.events; ++i) seq->appendAction(raise("e").get());
    if (c.thenPlay) seq->appendAction(play("a").get());
    ComRef<ZytState> s = state(m.get(), "S", seq.get());
    m->start(s.get());
    // Needed for the play line, which appears only when the queue is dispatched; the events were
    // raised during start().
    frame(0.5f);
    const std::string what = std::to_string(c.events) + (c.thenPlay ? " events and a play" : " events");
    EXPECT_EQ(timeline.only("event").size(), c.events) << what;
    EXPECT_EQ(timeline.only("limit").size(), c.cut ? 1u : 0u) << what;
    EXPECT_EQ(timeline.only("play").size(), c.thenPlay && !c.cut ? 1u : 0u) << what;
    unlisten(m.get());
  }
}

// Index 7 is past the root's single child and does nothing; index 0 starts C at its start state,
// whose play is queued ahead of the root's. The event raised in C is heard at C first and then at
// R, where the tap hears it before the listener that was added earlier.
TEST_F(Machines, BranchesStartSubMachinesAndEventsReachEveryAncestor) {
  ComRef<MachineImpl> r = machine(), c = machine();
  ASSERT_EQ(r->addChild(c.get()), ZY_OK);
  listen(r.get(), "R");
  listen(c.get(), "C");
  EventTap tap(&timeline.lines, "L2");
  r->addEventListener(&tap);
  ComRef<ZytState> cs = state(c.get(), "CS", sequence({raise("ce"), play("c"), merge()}).get());
  c->setStartState(cs.get());
  // At speed 0.5 the segment of length 1 takes 2, so the root is still playing after the frame of
  // 1.5 below, while the child has finished its play and merged.
  ComRef<ZytState> rs = state(r.get(), "RS", sequence({branch(7), branch(0), play("a", 0.5f)}).get());
  r->start(rs.get());
  frame(0.0f);
  EXPECT_EQ(timeline.lines, (Lines{"state RS from none", "state CS from none", "event ce at C", "L2 ce",
                                   "event ce at R", "play 2 3", "play 0 1"}));
  EXPECT_EQ(c->isActive(), 1u);
  timeline.lines.clear();
  frame(1.5f);
  EXPECT_EQ(timeline.lines, (Lines{"state none from CS"}));
  EXPECT_EQ(c->isActive(), 0u);
  EXPECT_EQ(r->isActive(), 1u);
  // The tap lives on the stack and has to be taken off the machine before it goes out of scope.
  r->removeEventListener(&tap);
  unlisten(c.get());
  unlisten(r.get());
}

// Starting the child sends the grandchild to GS2 instead of its start state GS: its slot begins at
// 3, the start of d, with the blend 0.25 from the action. The root's later branch names no state
// and finds the grandchild active, so a single state line is recorded.
TEST_F(Machines, BranchByDefinitionFindsTheMachineAnywhereInTheTree) {
  ComRef<MachineImpl> r = machine(), c = machine(), g = machine();
  ASSERT_EQ(r->addChild(c.get()), ZY_OK);
  ASSERT_EQ(c->addChild(g.get()), ZY_OK);
  listen(g.get(), "G");
  ComRef<ZytState> gs = state(g.get(), "GS", sequence({play("a")}).get());
  ComRef<ZytState> gs2 = state(g.get(), "GS2", sequence({play("d")}).get());
  g->setStartState(gs.get());
  // From the child: the grandchild at the state the action names.
  ComRef<ZytState> cs = state(c.get(), "CS", sequence({branchTo(g.get(), 0.25f, gs2.get()), play("b")}).get());
  // From the root: the grandchild is active by then and left alone.
  ComRef<ZytState> rs = state(r.get(), "RS", sequence({branchTo(g.get(), 0, nullptr), play("e")}).get());
  c->start(cs.get());
  EXPECT_EQ(g->isActive(), 1u);
  const Slot s = slotOf(g->playback(), 0);
  EXPECT_EQ(s.time, 3.0f);
  EXPECT_EQ(s.blend, 0.25f);
  r->start(rs.get());
  EXPECT_EQ(timeline.only("state"), (Lines{"state GS2 from none"}));
  unlisten(g.get());
}

// Segment b spans 1 to 2. With a negative speed the slot starts at 2 and ends at 1, and the rate
// holds the magnitude, 2, so direction shows in the order of the times.
TEST_F(Machines, NegativeSpeedPlaysBackwards) {
  ComRef<MachineImpl> m = machine();
  ComRef<ZytState> s = state(m.get(), "S", sequence({play("b", -2.0f)}).get());
  m->start(s.get());
  const Slot slot = slotOf(m->playback(), 0);
  EXPECT_EQ(slot.time, 2.0f);
  EXPECT_EQ(slot.end, 1.0f);
  EXPECT_EQ(slot.rate, 2.0f);
}

// After start(nullptr) the machine is inactive, yet the rest of the sequence still runs. Event x
// is raised at once, whereas both plays wait for the dispatch in frame(), so x stands before "play
// 0 1".
TEST_F(Machines, StartWithNoStateLeavesTheStateAndTheSequenceGoesOn) {
  ComRef<MachineImpl> m = machine();
  listen(m.get(), "m");
  ComRef<ZytState> s = state(m.get(), "S", sequence({play("a"), raise("x"), play("b")}).get());
  m->start(s.get());
  m->start(nullptr);
  frame(0.0f);
  EXPECT_EQ(timeline.lines, (Lines{"state S from none", "state none from S", "event x at m", "play 0 1", "play 1 2"}));
  EXPECT_EQ(m->isActive(), 0u);
  unlisten(m.get());
}

// With no animation set the play takes no time and does not hold up the sequence: the event and
// the merge both happen inside start(), without a frame. The playback got no entry, so slot 0 is
// out of range.
TEST_F(Machines, APlayWithoutAnAnimationIsSkipped) {
  ComRef<MachineImpl> m = machine();
  listen(m.get(), "m");
  m->setAnimation(Object());
  ComRef<ZytState> s = state(m.get(), "S", sequence({play("a"), raise("x"), merge()}).get());
  m->start(s.get());
  EXPECT_EQ(timeline.lines, (Lines{"state S from none", "event x at m", "state none from S"}));
  EXPECT_EQ(slotOf(m->playback(), 0).code, ZY_E_INDEX_RANGE);
  unlisten(m.get());
}

}  // namespace
