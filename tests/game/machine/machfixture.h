// Machines on real playbacks: the world fixture of the API tests with the
// engine clock held deterministic, an animation with named segments, and
// small builders and recorders for machines, states and actions.
#pragma once

#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api/apianim.h"
#include "api/world_fixture.h"
#include "ee/eeclock.h"
#include "game/machine/action.h"
#include "game/machine/animfactory.h"
#include "game/machine/machine.h"
#include "game/machine/machstate.h"
#include "game/machine/targetctl.h"

namespace machtest {

using namespace Zy;

// Builds small animation machines for tests and records what they do as short text lines that a
// test can compare. SetUp makes one animation with named segments; the action builders turn
// segments, events, modes and states into ZytAction views, sequence() joins those, and state() and
// transition() hang the result on a machine. After listen(), the machine and its playback report
// to the fixture's single Timeline while frame() moves the world on. The timeline knows objects by
// address only, so state() and listen() also register a name for what they are given. The two fake
// classes stand in for the reader's context and for the user actions it makes.
inline std::string textOf(const Zy::String& s) { return s.text() ? s.text() : ""; }

// What a machine tells its listeners and what its playback starts, in
// order, as short texts.
class Timeline : public PlaybackListener,
                 public Com::ComObject2<AnimationMachineListenerEd, AnimationEventListenerEd, Timeline> {
public:
  // Grows in the order of the calls, so playback starts and machine events can be compared as one
  // sequence.
  std::vector<std::string> lines;
  std::string tag;  // put before every line
  // May be left empty. It runs inside the event callback, which lets a test act on the machine
  // while the event is still being delivered.
  std::function<void()> onEvent;

  void animationStarted(const Playback&, const Object&, float start, float end) override {
    add("play " + number(start) + " " + number(end));
  }
  // Ends leave no line, so a "play" line stands for a start and nothing else.
  void animationEnded(const Playback&, const Object&, float, float) override {}
  void onAnimationEvent(AnimationMachine* machine, AnimationEventEd* event) override {
    add("event " + textOf(event->name()) + " at " + nameOf(machine));
    // Called after the line is added, so whatever the callback sets off is recorded below its
    // event.
    if (onEvent) onEvent();
  }
  void onModeApplied(AnimationMachine*, AnimationModeEd* mode, u32 applied) override {
    add("applied " + modeName(mode) + " " + std::to_string(applied));
  }
  void onStateChanged(AnimationMachine*, AnimationStateEd* state, AnimationStateEd* old) override {
    add("state " + stateName(state) + " from " + stateName(old));
  }
  void onModeChanged(AnimationMachine*, AnimationModeEd* mode, AnimationModeEd* old) override {
    add("mode " + modeName(mode) + " from " + modeName(old));
  }
  void onTransitionTaken(AnimationMachine*, TransitionEd* transition) override {
    // The local reference holds the mode while its name is read; a transition under a mode named
    // walk gives "transition walk".
    ComRef<AnimationModeEd> m;
    transition->mode(m.out());
    add("transition " + modeName(m.get()));
  }
  void onReserved(AnimationMachine*) override { add("reserved"); }
  void onTransitionLimit(AnimationMachine*) override { add("limit"); }

  // Names of states and machines the test gives.
  std::vector<std::pair<const void*, std::string>> names;
  // Stores the bare address and takes no reference, so naming an object does not keep it alive.
  void name(const void* object, const std::string& n) { names.push_back({object, n}); }

  // Lines that start with the prefix.
  std::vector<std::string> only(const std::string& prefix) const {
    std::vector<std::string> out;
    // The prefix is compared with the whole line, tag included: with the tag "x " the state lines
    // are found by "x state", not by "state". A line shorter than the prefix does not match.
    for (const std::string& l : lines)
      if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
    return out;
  }

private:
  void add(const std::string& line) { lines.push_back(tag + line); }
  static std::string number(float v) {
    // Default stream formatting drops trailing zeros, so a start of 0 and an end of 1 read "play 0
    // 1", and a half reads 0.5.
    std::ostringstream s;
    s << v;
    return s.str();
  }
  std::string nameOf(const void* p) const {
    // The first entry for an address wins, so naming an object a second time does not rename it.
    // An object without a name reads "?", a null pointer "none".
    for (const auto& n : names)
      if (n.first == p) return n.second;
    return p ? "?" : "none";
  }
  std::string stateName(AnimationStateEd* s) const {
    // Interfaces of one object can have different addresses. state() registers the ZytState
    // pointer, so the incoming view is turned into that one before the lookup.
    return nameOf(s ? static_cast<const void*>(queryView<ZytState>(s).get()) : nullptr);
  }
  std::string modeName(AnimationModeEd* m) const { return m ? textOf(m->name()) : "none"; }
};

// Knows a few markup names and makes user actions on request.
class FakeContext : public Com::ComObject<AnimationReaderContextEd, FakeContext> {
public:
  std::set<std::string> markups;
  bool makesUserActions = true;
  // A null name is looked up as the empty string, because a std::string must not be built from a
  // null pointer.
  u32 isMarkupName(const char* name) override { return markups.count(name ? name : "") ? 1 : 0; }
  ZyResult createUserAction(const char* first, const char* second, AnimationActionEd** out) override;
};

// Keeps the two texts it was made from so that a test can read them back; running it changes
// nothing and succeeds.
class FakeUserAction : public Com::ComObject2<UserActionEd, AnimationActionEd, FakeUserAction> {
public:
  std::string first, second;
  ZyResult run(AnimationMachine*) override { return ZY_OK; }
};

// Defined outside its class because it needs FakeUserAction complete. The out pointer is cleared
// first, so a refusal leaves the caller with null. Both texts must be non-null, since they are
// assigned to std::string.
inline ZyResult FakeContext::createUserAction(const char* first, const char* second, AnimationActionEd** out) {
  *out = nullptr;
  if (!makesUserActions) return ZY_E_FAIL;
  FakeUserAction* action = new FakeUserAction;
  action->first = first;
  action->second = second;
  *out = action;
  return ZY_OK;
}

class MachineTest : public WorldApiTest {
protected:
  void SetUp() override {
    WorldApiTest::SetUp();
    // The clock mode and the machines' random state are shared by the whole process, so they are
    // set for each test and put back in TearDown.
    eeClockSetDeterministic(true);
    machineRandomReset();
    factory = AnimationFactoryImpl::instance();
    // Segments a = [0, 1], b = [1, 2], ... e = [4, 5] of a ten-second
    // animation.
    animation = Animation::create(nullptr, Database());
    animation.open();
    animation.addKey(0, 0, Vec4f{0, 0, 0, 0}, 0);
    animation.addKey(0, 0, Vec4f{1, 0, 0, 0}, 10);
    animation.close();
    const char* names[] = {"a", "b", "c", "d", "e"};
    // Segment i runs from i to i + 1, so "c" is [2, 3]. The loop count has to match the length of
    // the names array.
    for (int i = 0; i < 5; ++i) animation.addSegment(names[i], (float)i, (float)i + 1);
  }
  void TearDown() override {
    // The fixture's handle is dropped before the base class takes the world down.
    animation = Animation();
    machineRandomReset();
    eeClockSetDeterministic(false);
    WorldApiTest::TearDown();
  }

  // One frame: the packets queued before it, then the world (playbacks).
  void frame(float seconds) {
    ZytPacketQueue::instance()->dispatch((u32)-1);
    step(seconds);
    // Delivers what the step itself queued, so a test sees those effects when frame() returns and
    // not one frame later.
    ZytPacketQueue::instance()->dispatch((u32)-1);
  }

  ComRef<MachineImpl> machine() {
    ComRef<MachineImpl> m;
    m.adopt(new MachineImpl);
    m->setAnimation(animation);
    return m;
  }
  ComRef<AnimationModeEd> mode(const char* name) {
    ComRef<AnimationModeEd> m;
    factory->mode(name, m.out());
    return m;
  }
  ComRef<AnimationEventEd> event(const char* name) {
    ComRef<AnimationEventEd> e;
    factory->event(name, e.out());
    return e;
  }
  ComRef<ZytAction> play(const char* segment, float speed = 1.0f) {
    ComRef<PlayActionEd> p = createView<PlayActionEd>(CLSID_PlayActionImpl);
    float start = 0, end = 0;
    // EXPECT is used because ASSERT cannot appear in a function that returns a value. An unknown
    // segment therefore fails the test, yet the action is still built.
    EXPECT_EQ(animation.segmentByName(segment, start, end), ZY_OK);
    // The action receives times, not the segment's name: play("b", 2) sets start 1, end 2 and
    // speed 2.
    p->setStart(start);
    p->setEnd(end);
    p->setSpeed(speed);
    return queryView<ZytAction>(p.get());
  }
  ComRef<ZytAction> raise(const char* name) {
    ComRef<EventActionEd> a = createView<EventActionEd>(CLSID_EventActionImpl);
    a->setEvent(event(name).get());
    return queryView<ZytAction>(a.get());
  }
  ComRef<ZytAction> goTo(ZytState* state) {
    ComRef<TransitionActionEd> a = createView<TransitionActionEd>(CLSID_TransitionActionImpl);
    a->setState(state);
    return queryView<ZytAction>(a.get());
  }
  ComRef<ZytAction> modeAction(AnimationModeEd* m) {
    ComRef<ModeActionEd> a = createView<ModeActionEd>(CLSID_ModeActionImpl);
    a->setMode(m);
    return queryView<ZytAction>(a.get());
  }
  // Picks its target by number, where branchTo() is given the machine itself and a state to go
  // with it.
  ComRef<ZytAction> branch(u32 index, float blend = 0) {
    ComRef<BranchActionEd> a = createView<BranchActionEd>(CLSID_BranchActionImpl);
    a->setIndex(index);
    a->setBlendTime(blend);
    return queryView<ZytAction>(a.get());
  }
  ComRef<ZytAction> branchTo(AnimationMachine* target, float blend, ZytState* state) {
    ComRef<BranchActionEd2> a = createView<BranchActionEd2>(CLSID_BranchAction2Impl);
    a->setMachine(target);
    a->setBlendTime(blend);
    a->setState(state);
    return queryView<ZytAction>(a.get());
  }
  ComRef<ZytAction> merge() { return createView<ZytAction>(CLSID_MergeActionImpl); }

  ComRef<ZytSequence> sequence(std::initializer_list<ComRef<ZytAction>> actions) {
    ComRef<ZytSequence> s = createView<ZytSequence>(CLSID_SequenceImpl);
    // Actions are appended in the order of the list; an empty list gives a sequence without
    // actions.
    for (const ComRef<ZytAction>& a : actions) s->appendAction(a.get());
    return s;
  }
  // A state of the machine, named in the timeline.
  ComRef<ZytState> state(MachineImpl* m, const char* name, ZytSequence* seq = nullptr) {
    ComRef<ZytState> s = createView<ZytState>(CLSID_StateImpl);
    s->setSequence(seq);
    m->addState(s.get());
    // Must be the ZytState pointer, the same view that the timeline's stateName() looks up.
    timeline.name(s.get(), name);
    return s;
  }
  // A transition filed under its mode in the state.
  ComRef<ZytTransition> transition(ZytState* from, AnimationModeEd* m, ZytSequence* seq, float blend = 0,
                                   u32 weight = 1) {
    ComRef<ZytTransition> t;
    factory->createTransition(m, seq, blend, weight, t.out());
    // Only this call ties the new transition to the state; the factory was told the mode,
    // sequence, blend and weight but not the owner.
    from->addTransition(t.get());
    return t;
  }
  // The timeline hears the machine and its playback.
  void listen(MachineImpl* m, const char* name) {
    timeline.name(m, name);
    // Three separate registrations: machine changes, events and playback starts come from
    // different sources, and leaving one out silently drops its lines.
    m->addMachineListener(&timeline);
    m->addEventListener(&timeline);
    m->playback().addListener(&timeline);
  }
  // Undoes the three registrations of listen() on the same machine. The name stays in the
  // timeline.
  void unlisten(MachineImpl* m) {
    m->removeMachineListener(&timeline);
    m->removeEventListener(&timeline);
    m->playback().removeListener(&timeline);
  }

  // Borrowed from the process-wide instance; set in SetUp and not released here.
  AnimationFactoryImpl* factory = nullptr;
  Animation animation;
  Timeline timeline;
};

}  // namespace machtest
