// The animation factory: interning of events and modes, renaming, the
// component answers, and the transitions it makes.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "game/machine/animfactory.h"
#include "game/script/machstreams.h"
#include "support/allocsweep.h"

namespace {

using namespace Zy;

// The returned pointer carries a reference that the caller must take over, which the tests do with
// adopt. On failure it is null.
AnimationFactoryEd* factory() {
  AnimationFactoryEd* f = nullptr;
  EXPECT_EQ(Com::createInstance(CLSID_AnimationFactoryImpl, nullptr, AnimationFactoryEd::IID,
                                reinterpret_cast<void**>(&f), kGameServicesModule),
            ZY_OK);
  return f;
}

// A name's text may be null, and a std::string must not be built from a null pointer.
std::string nameOf(AnimationEventEd* e) { return e->name().text() ? e->name().text() : "(null)"; }
std::string nameOf(AnimationModeEd* m) { return m->name().text() ? m->name().text() : "(null)"; }

TEST(AnimationFactory, InternsEventsByExactName) {
  ComRef<AnimationFactoryEd> f;
  f.adopt(factory());
  ASSERT_TRUE(f);
  AnimationEventEd* first = nullptr;
  AnimationEventEd* second = nullptr;
  EXPECT_EQ(f->event("fire", &first), ZY_OK);
  // ZY_E_NAME_EXISTS is not a plain failure: the existing object is still handed out, with a
  // reference the caller must release.
  EXPECT_EQ(f->event("fire", &second), ZY_E_NAME_EXISTS);
  EXPECT_EQ(first, second);
  AnimationEventEd* found = nullptr;
  // Names are compared with case, so "Fire" does not find "fire".
  EXPECT_EQ(f->findEvent("Fire", &found), ZY_E_LISTENER_NOT_REGISTERED);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(f->findEvent("fire", &found), ZY_OK);
  EXPECT_EQ(found, first);
  // All three pointers are the same object with one reference each. The name stays taken until the
  // third Release.
  found->Release();
  second->Release();
  first->Release();
  // Once released the name is free: a new object takes it.
  found = reinterpret_cast<AnimationEventEd*>(1);
  // The pointer was set to 1 beforehand, so null afterwards shows that a failed lookup writes its
  // result.
  EXPECT_EQ(f->findEvent("fire", &found), ZY_E_LISTENER_NOT_REGISTERED);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(static_cast<AnimationFactoryImpl*>(f.get())->liveEventCount(), 0u);
}

// An object made with make and then, memory back, looked up with find.
struct Made {
  template <class I>
  Made(AnimationFactoryEd* f, ZyResult (AnimationFactoryEd::*make)(const char*, I**),
       ZyResult (AnimationFactoryEd::*find)(const char*, I**), const char* text) {
    // Both references end with the constructor. Only the results outlive it, so the caller can
    // expect no live objects right afterwards.
    ComRef<I> object, looked;
    made = (f->*make)(text, object.out());
    // Must come before the lookup, or a refused request there could pass for a missing name.
    allocsweep::Run().recover();
    found = (f->*find)(text, looked.out());
    // The first test keeps two empty references from counting as a match.
    same = object && object.get() == looked.get();
    if (object) name = nameOf(object.get());
  }
  ZyResult made = ZY_OK, found = ZY_OK;
  bool same = false;
  std::string name;
};

// An event or mode made with every request refused in turn: it is made
// whole, under its name and found by it, or the call answers out of memory
// and nothing of that name is left.
TEST(AnimationFactory, AnEventOrModeMadeWithoutMemoryIsFoundByItsNameOrNotMade) {
  // The cases are built before the sweep starts, so their own allocations are not among the
  // refused ones. The std::function hides that events and modes use differently typed methods.
  const struct {
    const char* kind;
    const char* name;
    std::function<Made(AnimationFactoryEd*, const char*)> make;
  } cases[] = {
      {"event", "stomp",
       [](AnimationFactoryEd* f, const char* n) {
         return Made(f, &AnimationFactoryEd::event, &AnimationFactoryEd::findEvent, n);
       }},
      {"mode", "crouch",
       [](AnimationFactoryEd* f, const char* n) {
         return Made(f, &AnimationFactoryEd::mode, &AnimationFactoryEd::findModeByName, n);
       }},
  };
  for (const auto& c : cases) {
    allocsweep::sweep(c.kind, [&](const allocsweep::Run&) {
      ComRef<AnimationFactoryEd> f;
      {
        // Lives only for this block: making the factory is spared, and refusals begin again before
        // the event or mode is made.
        allocsweep::Unrefused setUp;
        f.adopt(factory());
      }
      // Inside the lambda a failed ASSERT leaves only this run, not the whole test.
      ASSERT_TRUE(f);
      const Made out = c.make(f.get(), c.name);
      if (out.made == ZY_OK) {
        EXPECT_TRUE(out.same) << "made but not found by its name";
        EXPECT_EQ(out.name, c.name);
      } else {
        EXPECT_EQ(out.made, ZY_E_OUTOFMEMORY);
        EXPECT_EQ(out.found, ZY_E_LISTENER_NOT_REGISTERED);
      }
      // The counts belong to the implementation class, hence the cast. Made has dropped its
      // references by now, so the sum must be 0 whether the call succeeded or not.
      auto* impl = static_cast<AnimationFactoryImpl*>(f.get());
      EXPECT_EQ(impl->liveEventCount() + impl->liveModeCount(), 0u) << "an object of the name left behind";
    });
  }
}

TEST(AnimationFactory, EventsAndModesAreIndependent) {
  ComRef<AnimationFactoryEd> f;
  f.adopt(factory());
  ComRef<AnimationEventEd> event;
  ComRef<AnimationModeEd> mode;
  EXPECT_EQ(f->event("walk", event.out()), ZY_OK);
  EXPECT_EQ(f->mode("walk", mode.out()), ZY_OK);
  EXPECT_NE(static_cast<void*>(event.get()), static_cast<void*>(mode.get()));
  // The three lookups of modes agree.
  ComRef<AnimationModeEd> a, b, c;
  EXPECT_EQ(f->findMode("walk", a.out()), ZY_OK);
  EXPECT_EQ(f->findModeByName("walk", b.out()), ZY_OK);
  ComRef<AnimationFactory2> second = queryView<AnimationFactory2>(f.get());
  ASSERT_TRUE(second);
  // mode() is the making call, so it reports the name as taken, yet it still hands out the
  // existing mode.
  EXPECT_EQ(second->mode("walk", c.out()), ZY_E_NAME_EXISTS);
  EXPECT_EQ(a.get(), mode.get());
  EXPECT_EQ(b.get(), mode.get());
  EXPECT_EQ(c.get(), mode.get());
  ComRef<AnimationModeEd> none;
  EXPECT_EQ(f->findMode("run", none.out()), ZY_E_LISTENER_NOT_REGISTERED);
  // Mode names are their own: a second mode may not take this one's name.
  ComRef<AnimationModeEd> other;
  // ZY_OK and not ZY_E_NAME_EXISTS: the failed search for "run" above did not create it.
  EXPECT_EQ(f->mode("run", other.out()), ZY_OK);
  EXPECT_EQ(other->setName("walk"), ZY_E_NAME_EXISTS);
  // A refused rename leaves the old name in place.
  EXPECT_EQ(nameOf(other.get()), "run");
}

TEST(AnimationFactory, Renaming) {
  ComRef<AnimationFactoryEd> f;
  f.adopt(factory());
  ComRef<AnimationEventEd> step, fire;
  f->event("step", step.out());
  f->event("fire", fire.out());
  // An object's own name does not count as taken by another.
  EXPECT_EQ(step->setName("step"), ZY_OK);
  EXPECT_EQ(step->setName("fire"), ZY_E_NAME_EXISTS);
  EXPECT_EQ(nameOf(step.get()), "step");
  EXPECT_EQ(nameOf(fire.get()), "fire");
  EXPECT_EQ(step->setName("stomp"), ZY_OK);
  ComRef<AnimationEventEd> found;
  EXPECT_EQ(f->findEvent("stomp", found.out()), ZY_OK);
  EXPECT_EQ(found.get(), step.get());
  // Renaming moves the entry: "stomp" now finds the object and "step" finds nothing, though the
  // object is still alive.
  EXPECT_EQ(f->findEvent("step", found.out()), ZY_E_LISTENER_NOT_REGISTERED);
}

TEST(AnimationFactory, ComponentAnswers) {
  ComRef<AnimationFactoryEd> f;
  f.adopt(factory());
  // A singleton: every request gives the same object.
  ComRef<AnimationFactoryEd> again;
  again.adopt(factory());
  EXPECT_EQ(f.get(), again.get());
  void* view = nullptr;
  ASSERT_EQ(f->QueryInterface(AnimationFactory::IID, &view), ZY_OK);
  EXPECT_EQ(view, static_cast<void*>(static_cast<AnimationFactory*>(f.get())));
  static_cast<AnimationFactory*>(view)->Release();
  ASSERT_EQ(f->QueryInterface(AnimationFactory2::IID, &view), ZY_OK);
  // This interface lies at a different address from the factory's main pointer, so the void* must
  // be cast to AnimationFactory2 before Release.
  EXPECT_NE(view, static_cast<void*>(f.get()));
  static_cast<AnimationFactory2*>(view)->Release();
  // A non-null marker again, to show that the refused query writes null.
  view = reinterpret_cast<void*>(1);
  EXPECT_EQ(f->QueryInterface(AnimationEventEd::IID, &view), ZY_E_NOINTERFACE);
  EXPECT_EQ(view, nullptr);
  // Aggregation is refused.
  EXPECT_EQ(Com::createInstance(CLSID_AnimationFactoryImpl, f.get(), AnimationFactoryEd::IID, &view, nullptr),
            ZY_E_NOAGGREGATION);

  ComRef<AnimationModeEd> mode;
  f->mode("m", mode.out());
  ASSERT_EQ(mode->QueryInterface(AnimationMode::IID, &view), ZY_OK);
  // Unlike AnimationFactory2 on the factory, the mode's base view shares its pointer.
  EXPECT_EQ(view, static_cast<void*>(mode.get()));
  static_cast<AnimationMode*>(view)->Release();
  // Events and modes do not answer for each other, in either direction.
  EXPECT_EQ(mode->QueryInterface(AnimationEventEd::IID, &view), ZY_E_NOINTERFACE);
  ComRef<AnimationEventEd> event;
  f->event("e", event.out());
  EXPECT_EQ(event->QueryInterface(AnimationModeEd::IID, &view), ZY_E_NOINTERFACE);
}

TEST(AnimationFactory, CreatesTransitions) {
  ComRef<AnimationFactoryEd> f;
  f.adopt(factory());
  ComRef<AnimationModeEd> mode;
  f->mode("jump", mode.out());
  ComRef<SequenceEd> sequence = createView<SequenceEd>(CLSID_SequenceImpl);
  ComRef<ZytTransition> transition;
  ASSERT_EQ(f->createTransition(mode.get(), sequence.get(), 0.25f, 3, transition.out()), ZY_OK);
  ComRef<AnimationModeEd> m;
  ComRef<SequenceEd> s;
  // The getters hand out references through their out parameter, which m and s then own.
  transition->mode(m.out());
  transition->sequence(s.out());
  EXPECT_EQ(m.get(), mode.get());
  EXPECT_EQ(s.get(), sequence.get());
  EXPECT_EQ(transition->blendTime(), 0.25f);
  EXPECT_EQ(transition->weight(), 3u);
  // A fail transition: no sequence.
  ASSERT_EQ(f->createTransition(nullptr, nullptr, -1.0f, 1, transition.out()), ZY_OK);
  transition->sequence(s.out());
  // s held the sequence from the first transition, so empty here means the getter's answer
  // replaced it.
  EXPECT_FALSE(s);
}

TEST(AnimationFactory, NullStreamsAreRefused) {
  ComRef<AnimationFactoryEd> f;
  f.adopt(factory());
  // A raw pointer, not a ComRef, so the marker 1 is never released. Being given a place for the
  // result, readMachine cannot be refusing for want of one.
  AnimationMachineEd* machine = reinterpret_cast<AnimationMachineEd*>(1);
  EXPECT_EQ(f->readMachine(nullptr, Object(), nullptr, nullptr, &machine), ZY_E_INVALIDARG);
  EXPECT_EQ(f->writeMachine(nullptr, nullptr, nullptr), ZY_E_INVALIDARG);
}

}  // namespace
