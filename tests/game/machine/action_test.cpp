// The action classes: defaults, descriptions, interface answers, and the
// user-action holder.
#include <gtest/gtest.h>

#include "game/machine/action.h"
#include "game/machine/animfactory.h"

namespace {

using namespace Zy;

// EXPECT_TRUE does not stop the test: when creation fails, the empty reference is still returned
// and the failure is recorded here.
template <class I>
ComRef<I> make(const Com::Guid& clsid) {
  ComRef<I> p = createView<I>(clsid);
  EXPECT_TRUE(p);
  return p;
}

ActionDescription describe(Com::Unknown* action) {
  // The words start as markers, so a caller can tell what describe() wrote from what it left
  // alone: a second word still equal to word(2) was not touched.
  ActionDescription d = {0xDEAD, reinterpret_cast<void*>(1), reinterpret_cast<void*>(2), reinterpret_cast<void*>(3)};
  // The view is dropped on return and the words are bare pointers, so the caller must keep the
  // action alive while it reads through them.
  ComRef<ZytAction> view = queryView<ZytAction>(action);
  EXPECT_TRUE(view);
  if (view) {
    EXPECT_EQ(view->describe(&d), ZY_OK);
  }
  return d;
}

void* word(uintptr_t w) { return reinterpret_cast<void*>(w); }

// An object's count, left as it was.
__attribute__((noinline)) u32 countOf(Com::Unknown* p) {
  // AddRef answers the new count. With one owner it gives 2, Release brings that back to 1, and 2
  // - 1 = 1 is returned.
  const u32 count = p->AddRef();
  p->Release();
  return count - 1;
}

TEST(Actions, DefaultsAndDescriptions) {
  ComRef<PlayActionEd> play = make<PlayActionEd>(CLSID_PlayActionImpl);
  EXPECT_EQ(play->start(), 0.0f);
  EXPECT_EQ(play->end(), 0.0f);
  EXPECT_EQ(play->speed(), 1.0f);
  ActionDescription d = describe(play.get());
  EXPECT_EQ(d.kind, 2u);
  // Fields are read through their addresses: later edits are seen.
  play->setSpeed(2.5f);
  play->setStart(1.0f);
  play->setEnd(4.0f);
  // The words hold the addresses of speed, start and end, in that order, although the checks above
  // read start first.
  EXPECT_EQ(*static_cast<float*>(d.first), 2.5f);
  EXPECT_EQ(*static_cast<float*>(d.second), 1.0f);
  EXPECT_EQ(*static_cast<float*>(d.third), 4.0f);

  ComRef<TransitionActionEd> go = make<TransitionActionEd>(CLSID_TransitionActionImpl);
  d = describe(go.get());
  EXPECT_EQ(d.kind, 1u);
  // Null, not the marker word(1): the word is written even while no state is set.
  EXPECT_EQ(d.first, nullptr);
  EXPECT_EQ(d.second, word(2));  // words a kind does not use stay
  EXPECT_EQ(d.third, word(3));

  ComRef<EventActionEd> event = make<EventActionEd>(CLSID_EventActionImpl);
  d = describe(event.get());
  EXPECT_EQ(d.kind, 3u);
  EXPECT_EQ(d.first, nullptr);

  ComRef<ModeActionEd> mode = make<ModeActionEd>(CLSID_ModeActionImpl);
  d = describe(mode.get());
  EXPECT_EQ(d.kind, 4u);
  EXPECT_EQ(d.first, nullptr);

  ComRef<BranchActionEd> branch = make<BranchActionEd>(CLSID_BranchActionImpl);
  EXPECT_EQ(branch->index(), 0u);
  EXPECT_EQ(branch->blendTime(), 0.0f);
  d = describe(branch.get());
  EXPECT_EQ(d.kind, 5u);
  branch->setIndex(7);
  branch->setBlendTime(-1.0f);
  // The cast must match the field behind the word: the index is a u32, the blend time a float.
  EXPECT_EQ(*static_cast<u32*>(d.first), 7u);
  EXPECT_EQ(*static_cast<float*>(d.second), -1.0f);
  // A branch writes null here, where a transition leaves the marker 3 in place.
  EXPECT_EQ(d.third, nullptr);

  ComRef<BranchActionEd2> branch2 = make<BranchActionEd2>(CLSID_BranchAction2Impl);
  EXPECT_EQ(branch2->blendTime(), 0.0f);
  d = describe(branch2.get());
  EXPECT_EQ(d.kind, 6u);
  EXPECT_EQ(d.first, nullptr);
  // This word is the target state, as StatesAreNotHeld shows, and is null until one is set.
  EXPECT_EQ(d.third, nullptr);
  branch2->setBlendTime(0.5f);
  EXPECT_EQ(*static_cast<float*>(d.second), 0.5f);

  ComRef<MergeActionEd> merge = make<MergeActionEd>(CLSID_MergeActionImpl);
  EXPECT_EQ(merge->value(), 0.0f);
  d = describe(merge.get());
  EXPECT_EQ(d.kind, 7u);
  // A merge action leaves the first word alone, so the marker 1 is still there.
  EXPECT_EQ(d.first, word(1));
}

TEST(Actions, EventsAndModesAreCounted) {
  ComRef<AnimationFactoryEd> f = createView<AnimationFactoryEd>(CLSID_AnimationFactoryImpl);
  ComRef<AnimationEventEd> e;
  f->event("step", e.out());
  ComRef<EventActionEd> event = make<EventActionEd>(CLSID_EventActionImpl);
  event->setEvent(e.get());
  // Kept only to compare addresses; it holds no reference of its own.
  AnimationEventEd* raw = e.get();
  e.reset();
  // The action keeps the event alive.
  ComRef<AnimationEventEd> found;
  EXPECT_EQ(f->findEvent("step", found.out()), ZY_OK);
  EXPECT_EQ(found.get(), raw);
  EXPECT_EQ(describe(event.get()).first, raw);
  // This reference has to go as well as the action, or it would keep the event alive and the last
  // lookup would still find it.
  found.reset();
  event.reset();
  EXPECT_EQ(f->findEvent("step", found.out()), ZY_E_LISTENER_NOT_REGISTERED);
}

TEST(Actions, StatesAreNotHeld) {
  ComRef<AnimationStateEd> state = make<AnimationStateEd>(CLSID_StateImpl);
  ComRef<TransitionActionEd> go = make<TransitionActionEd>(CLSID_TransitionActionImpl);
  ComRef<BranchActionEd2> branch = make<BranchActionEd2>(CLSID_BranchAction2Impl);
  go->setState(state.get());
  branch->setState(state.get());
  // Only the test's reference.
  EXPECT_EQ(countOf(state.get()), 1u);
  // Comparing as void* compares plain addresses, so the state is first converted to ZytState, the
  // interface whose pointer the description carries; that view need not share the authoring view's
  // address.
  EXPECT_EQ(describe(go.get()).first, static_cast<void*>(static_cast<ZytState*>(state.get())));
  EXPECT_EQ(describe(branch.get()).third, static_cast<void*>(static_cast<ZytState*>(state.get())));
  ComRef<AnimationStateEd> back;
  go->state(back.out());
  EXPECT_EQ(back.get(), state.get());
  // An object that is no state clears the target.
  go->setState(branch.get());
  EXPECT_EQ(describe(go.get()).first, nullptr);
  go->state(back.out());
  // The reference held the state from the call before, so finding it empty shows it was cleared
  // and not just left alone.
  EXPECT_FALSE(back);
}

TEST(Actions, InterfaceAnswers) {
  struct Kind {
    Com::Guid clsid;
    Com::Guid iid;
  };
  const Kind kinds[] = {
      {CLSID_PlayActionImpl, PlayActionEd::IID},       {CLSID_TransitionActionImpl, TransitionActionEd::IID},
      {CLSID_EventActionImpl, EventActionEd::IID},     {CLSID_ModeActionImpl, ModeActionEd::IID},
      {CLSID_BranchActionImpl, BranchActionEd::IID},   {CLSID_BranchAction2Impl, BranchActionEd2::IID},
      {CLSID_MergeActionImpl, MergeActionEd::IID},
  };
  for (const Kind& k : kinds) {
    ComRef<Com::Unknown> object = createView<Com::Unknown>(k.clsid);
    ASSERT_TRUE(object);
    void* ed = nullptr;
    void* common = nullptr;
    void* engine = nullptr;
    // Each successful query adds a reference to a raw pointer, which the three Release calls below
    // give back.
    ASSERT_EQ(object->QueryInterface(k.iid, &ed), ZY_OK);
    ASSERT_EQ(object->QueryInterface(AnimationActionEd::IID, &common), ZY_OK);
    ASSERT_EQ(object->QueryInterface(ZytAction::IID, &engine), ZY_OK);
    // The authoring views share a pointer; the engine view is a second one.
    EXPECT_EQ(ed, common);
    // This equality is also what lets the void* be cast straight to Com::Unknown for its Release;
    // the engine view, at another address, must be cast to its own type.
    EXPECT_EQ(static_cast<void*>(object.get()), ed);
    EXPECT_NE(engine, ed);
    static_cast<Com::Unknown*>(ed)->Release();
    static_cast<Com::Unknown*>(common)->Release();
    static_cast<ZytAction*>(engine)->Release();
    // Starts as a non-null marker, so the null check below proves that a refused query clears the
    // result.
    void* other = word(1);
    EXPECT_EQ(object->QueryInterface(ZytUserActionHolder::IID, &other), ZY_E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    // A non-null second argument asks for aggregation; the object itself serves as the outer one.
    EXPECT_EQ(Com::createInstance(k.clsid, object.get(), AnimationActionEd::IID, &other, nullptr),
              ZY_E_NOAGGREGATION);
  }
}

// A game object's own step.
class CountingAction : public Com::ComObject<UserActionEd, CountingAction> {
public:
  int runs = 0;
  ZyResult run(AnimationMachine*) override {
    ++runs;
    return ZY_OK;
  }
};

TEST(Actions, UserActionHolderAnswersForWhatItHolds) {
  ComRef<ZytUserActionHolder> holder = make<ZytUserActionHolder>(CLSID_UserActionHolderImpl);
  void* view = word(1);
  // Empty: nothing to answer for.
  EXPECT_EQ(holder->QueryInterface(UserActionEd::IID, &view), ZY_E_NOINTERFACE);
  EXPECT_EQ(view, nullptr);
  ComRef<CountingAction> hold;
  // A new object already has one reference, and adopt takes it over without adding another.
  hold.adopt(new CountingAction);
  CountingAction* game = hold.get();
  holder->setUserAction(game);
  ASSERT_EQ(holder->QueryInterface(UserActionEd::IID, &view), ZY_OK);
  // The holder passes the query on: the pointer is the game object's own view, not one of the
  // holder's.
  EXPECT_EQ(view, static_cast<void*>(static_cast<UserActionEd*>(game)));
  // The reference taken was on the game object; left unreleased, it would make the count below 3
  // instead of 2.
  static_cast<UserActionEd*>(view)->Release();
  // Its own ids are its own.
  ASSERT_EQ(holder->QueryInterface(ZytAction::IID, &view), ZY_OK);
  EXPECT_EQ(view, static_cast<void*>(holder.get()));
  static_cast<ZytAction*>(view)->Release();
  const ActionDescription d = describe(holder.get());
  EXPECT_EQ(d.kind, 8u);
  EXPECT_EQ(d.first, static_cast<void*>(static_cast<UserActionEd*>(game)));
  // Counted: the holder keeps it.
  EXPECT_EQ(countOf(game), 2u);
  holder.reset();
  // The two were the test's reference and the holder's. With the view released, the reset drops
  // the holder's last reference, and the holder gives up its own: 2 - 1 = 1.
  EXPECT_EQ(countOf(game), 1u);
}

TEST(Actions, BranchByDefinitionNeedsMachines) {
  ComRef<BranchActionEd2> branch = make<BranchActionEd2>(CLSID_BranchAction2Impl);
  ComRef<PlayActionEd> notAMachine = make<PlayActionEd>(CLSID_PlayActionImpl);
  // The parameter accepts a play action, so the check is made at run time and shows up as a result
  // code.
  EXPECT_EQ(branch->setMachine(notAMachine.get()), ZY_E_INVALIDARG);
  // Null is a valid argument here, though machine() below refuses a null machine.
  EXPECT_EQ(branch->setMachine(nullptr), ZY_OK);
  AnimationMachine* out = nullptr;
  EXPECT_EQ(branch->machine(nullptr, &out), ZY_E_INVALIDARG);
  // The cast changes only the pointer's type. The object behind it is still a play action, and the
  // call turns it down and leaves the result null.
  EXPECT_EQ(branch->machine(reinterpret_cast<AnimationMachine*>(notAMachine.get()), &out), ZY_E_INVALIDARG);
  EXPECT_EQ(out, nullptr);
}

}  // namespace
