// Machine text read with every allocation failed in turn: a binding, a
// machine with modes, failures, states with sequences, transitions and a
// base, and a child machine that a branch names. Each run must end without
// a crash, either whole or answering out of memory with no machine, and
// keep nothing once the machine is let go.
#include <functional>

#include "api/apiplayback.h"
#include "api/nsid.h"
#include "game/machine/machnode.h"
#include "game/machine/machreader.h"
#include "game/script/oomwatch.h"
#include "machfixture.h"
#include "support/allocsweep.h"

namespace {

using namespace machtest;

const char kText[] =
    "binding upper = [arm] + head\n"
    "machine \"body\" {\n"
    "  binding = all - upper\n"
    "  start = idle speed = 1.5\n"
    "  modes { walk run } failures { stop }\n"
    "  state idle {\n"
    "    sequence = a + event(step) + 2*b\n"
    "    transitions { walk[3], run : $ + a  default : fail  stop : idle }\n"
    "  }\n"
    "  machine \"gun\" { state aim { sequence = d } }\n"
    "  state moving extends idle { sequence = - 2*c + transition(run) + branch(\"gun\", 0.25, aim) + merge }\n"
    "}\n";

// Knows two markup names; records reports in host memory.
class Reading : public Com::ComObject2<AnimationReaderListenerEd, AnimationReaderContextEd, Reading> {
public:
  void error(s32 code, const char* text, s32 line) override {
    oomtest::TestsOwn own;
    errors.push_back(oomtest::Text(std::to_string(code).c_str()) + " " + (text ? text : "(null)") + " line " +
                     std::to_string(line).c_str());
  }
  void machine(AnimationMachine*, const char*) override {}
  void state(AnimationStateEd*, AnimationMachine*, const char*) override {}
  void userAction(Com::Unknown*, const char*, const char*) override {}
  void binding(IndexNodeEd*, const char*) override {}
  void markupName(const char*) override {}
  u32 isMarkupName(const char* name) override {
    return name && (std::strcmp(name, "arm") == 0 || std::strcmp(name, "head") == 0) ? 1 : 0;
  }
  ZyResult createUserAction(const char*, const char*, AnimationActionEd** out) override {
    *out = nullptr;
    return ZY_E_FAIL;
  }
  AnimationReaderListenerEd* listener() { return this; }
  AnimationReaderContextEd* context() { return this; }
  oomtest::Texts errors;
};

// What a whole read gives, by what the text says.
void expectWhole(AnimationMachineEd* m) {
  EXPECT_EQ(m->speed(), 1.5f);
  EXPECT_EQ(m->stateCount(), 2u);
  EXPECT_EQ(m->modeCount(), 2u);
  EXPECT_EQ(m->failureCount(), 1u);
  ASSERT_EQ(m->childCount(), 1u);
  ComRef<AnimationMachine> gun;
  m->childAt(0, gun.out());
  ComRef<AnimationMachineEd> gunEd = queryView<AnimationMachineEd>(gun.get());
  ASSERT_TRUE(gunEd);
  EXPECT_EQ(gunEd->stateCount(), 1u);
  ComRef<AnimationStateEd> start;
  m->startState(start.out());
  EXPECT_TRUE(start);
  ComRef<IndexNodeEd> binding;
  m->binding(binding.out());
  EXPECT_TRUE(binding);
}

// The playbacks machines made are let go only when the receiver next
// delivers; no frame runs here.
void letGoOfPlaybacks() {
  PlaybackReceiver::instance()->resetForTesting();
  SidTable::instance().purge();
}

class MachineOutOfMemory : public MachineTest {};

TEST_F(MachineOutOfMemory, ReadingMachineTextEndsWholeOrWithNoMachineAtEveryFailedAllocation) {
  oomtest::ErrorChannelWatch watch;
  // Once whole, so that what the process makes once is there before the
  // sweep counts.
  {
    Reading reading;
    oomtest::TextSource source(kText);
    ComRef<AnimationMachineEd> m;
    ASSERT_EQ(factory->readMachine(&source, animation, reading.context(), reading.listener(), m.out()), ZY_OK);
    ASSERT_TRUE(m);
    expectWhole(m.get());
    EXPECT_TRUE(reading.errors.empty()) << oomtest::joined(reading.errors);
  }
  letGoOfPlaybacks();
  allocsweep::sweep("machine text", [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    const unsigned othersBefore = watch.otherLines();
    Reading reading;
    {
      oomtest::TextSource source(kText);
      ComRef<AnimationMachineEd> m;
      const ZyResult read = factory->readMachine(&source, animation, reading.context(), reading.listener(), m.out());
      run.recover();
      if (read == ZY_OK) {
        ASSERT_TRUE(m);
        expectWhole(m.get());
        EXPECT_TRUE(reading.errors.empty()) << oomtest::joined(reading.errors);
      } else {
        EXPECT_TRUE(run.reached());
        EXPECT_EQ(read, ZY_E_OUTOFMEMORY);
        EXPECT_FALSE(m) << "a read short of memory handed out a machine";
        EXPECT_EQ(watch.otherLines(), othersBefore) << "a lack of memory logged as another failure";
      }
    }
    letGoOfPlaybacks();
    EXPECT_EQ(balance.kept(), 0) << "bytes kept once the machine was let go";
    EXPECT_EQ(reading.refCount(), 1u) << "the reader's listener or context is still held";
  }, /*stride=*/1);  // every request: the whole sweep takes a few tens of milliseconds
}

// Names and strings are copied character by character: a copy refused
// memory must end the parse saying so, never leave a name empty or a string
// short in a tree that looks whole.
TEST_F(MachineOutOfMemory, AParseShortOfMemoryKeepsEveryNameAndStringWholeOrSaysItRanOut) {
  const char text[] =
      "machine \"a machine named at some length\" {\n"
      "  state a_state_named_at_some_length extends \"another state named at length\" { }\n"
      "}\n";
  allocsweep::sweep("machine names and strings", [&](const allocsweep::Run& run) {
    Reading reading;
    {
      oomtest::TextSource source(text);
      MachineReader reader(reading.listener(), reading.context());
      MachineSyntax::MultiNode* root = reader.parse(&source);
      run.recover();
      if (root) {
        EXPECT_TRUE(reading.errors.empty()) << oomtest::joined(reading.errors);
        ASSERT_EQ(root->count(), 1u);
        const auto* machine = dynamic_cast<const MachineSyntax::DefNode*>(root->child(0));
        ASSERT_TRUE(machine);
        EXPECT_STREQ(machine->name.cStr(), "a machine named at some length");
        ASSERT_EQ(machine->count(), 1u);
        const auto* state = dynamic_cast<const MachineSyntax::StateDefNode*>(machine->child(0));
        ASSERT_TRUE(state);
        EXPECT_STREQ(state->name.cStr(), "a_state_named_at_some_length");
        EXPECT_STREQ(state->base.cStr(), "another state named at length");
        delete root;
      } else {
        EXPECT_TRUE(run.reached());
        ASSERT_FALSE(reading.errors.empty()) << "a parse short of memory ended without a report";
        for (const oomtest::Text& e : reading.errors) EXPECT_TRUE(oomtest::saysOutOfMemory(e)) << e.c_str();
      }
    }
  });
}

// Counts what a machine tells it, taking no memory.
class Counting : public Com::ComObject<AnimationMachineListenerEd, Counting> {
public:
  void onModeApplied(AnimationMachine*, AnimationModeEd*, u32 applied) override { applies += applied; }
  void onStateChanged(AnimationMachine*, AnimationStateEd*, AnimationStateEd*) override {}
  void onModeChanged(AnimationMachine*, AnimationModeEd*, AnimationModeEd*) override {}
  void onTransitionTaken(AnimationMachine*, TransitionEd*) override {}
  void onReserved(AnimationMachine*) override {}
  void onTransitionLimit(AnimationMachine*) override {}
  u32 applies = 0;
};

AnimationModeEd* modeOf(MachineImpl* m) {
  ComRef<AnimationModeEd> current;
  m->currentMode(current.out());
  return current.get();
}

// A machine with a child that owns the same mode: a listener is added or
// the call says it was not; a mode reaches both machines or neither, and
// the answer says which.
TEST_F(MachineOutOfMemory, AListenerIsAddedOrRefusedAndAModeReachesTheWholeTreeOrNone) {
  ComRef<AnimationModeEd> own = mode("own");
  Counting counting;
  // Fresh machines each run: their listener lists have no room yet.
  allocsweep::sweep("machine listener and mode", [&](const allocsweep::Run& run) {
    ComRef<MachineImpl> r, c;
    {
      allocsweep::Unrefused setUp;
      r = machine();
      c = machine();
      ASSERT_EQ(r->addChild(c.get()), ZY_OK);
      ASSERT_EQ(r->addMode(own.get()), ZY_OK);
      ASSERT_EQ(c->addMode(own.get()), ZY_OK);
    }
    counting.applies = 0;
    const ZyResult added = r->addMachineListener(&counting);
    const u32 applied = r->applyMode(own.get());
    run.recover();
    EXPECT_TRUE(added == ZY_OK || added == ZY_E_OUTOFMEMORY) << std::hex << added;
    if (applied == 1) {
      EXPECT_EQ(modeOf(r.get()), own.get());
      EXPECT_EQ(modeOf(c.get()), own.get()) << "the mode left the child out";
    } else {
      EXPECT_TRUE(run.reached());
      EXPECT_EQ(modeOf(r.get()), nullptr);
      EXPECT_EQ(modeOf(c.get()), nullptr);
    }
    // A listener said to be added hears what is applied.
    EXPECT_EQ(counting.applies, added == ZY_OK && applied == 1 ? 1u : 0u);
    if (added == ZY_OK) {
      EXPECT_EQ(r->removeMachineListener(&counting), ZY_OK);
    }
    r->applyMode(nullptr);
    ASSERT_EQ(modeOf(r.get()), nullptr);
    ASSERT_EQ(modeOf(c.get()), nullptr);
  });
  EXPECT_EQ(counting.refCount(), 1u);
}

// A machine tree copied, searched and a state's transitions listed with
// each request refused in turn: whole (the copy with all its children, the
// machine nearest the root, both transitions), or out of memory with
// nothing handed out; never a copy, a search or a list cut short.
TEST_F(MachineOutOfMemory, ACopySearchOrListWithoutMemoryIsWholeOrNotMade) {
  // r's children a, three others and last b, which shares a1's definition:
  // the search's queue grows before b joins it.
  ComRef<MachineImpl> r = machine(), a = machine(), a1 = machine();
  ComRef<MachineImpl> b;
  b.adopt(new MachineImpl(a1->graph()));
  ComRef<MachineImpl> others[3] = {machine(), machine(), machine()};
  ASSERT_EQ(r->addChild(a.get()), ZY_OK);
  for (const ComRef<MachineImpl>& o : others) ASSERT_EQ(r->addChild(o.get()), ZY_OK);
  ASSERT_EQ(r->addChild(b.get()), ZY_OK);
  ASSERT_EQ(a->addChild(a1.get()), ZY_OK);
  ComRef<ZytState> s = state(r.get(), "S");
  ComRef<AnimationModeEd> walk = mode("walk"), run = mode("run");
  transition(s.get(), walk.get(), sequence({play("a")}).get());
  transition(s.get(), run.get(), sequence({play("b")}).get());
  const struct {
    const char* name;
    std::function<ZyResult()> take;  // checks what it made when it answers success
  } cases[] = {
      {"tree copied",
       [&] {
         ComRef<AnimationMachine> copy;
         const ZyResult made = r->clone(copy.out());
         allocsweep::Run().recover();
         if (made == ZY_OK) {
           MachineImpl* c = MachineImpl::of(copy.get());
           EXPECT_EQ(c ? c->childCount() : 0u, 5u) << "a copy short of a child";
         } else {
           EXPECT_FALSE(copy);
         }
         return made;
       }},
      {"tree searched",
       [&] {
         ComRef<AnimationMachine> found;
         const ZyResult searched = a1->findMachine(a1->graph(), found.out());
         allocsweep::Run().recover();
         if (searched == ZY_OK) {
           EXPECT_EQ(MachineImpl::of(found.get()), b.get()) << "not the machine nearest the root";
         }
         return searched;
       }},
      {"transitions listed",
       [&] {
         ComRef<TransitionIteratorEd> it;
         const ZyResult listed = s->transitions(it.out());
         allocsweep::Run().recover();
         if (listed == ZY_OK) {
           u32 n = 0;
           for (; it->hasMore(); it->next()) ++n;
           EXPECT_EQ(n, 2u) << "a list short of a transition";
         } else {
           EXPECT_FALSE(it);
         }
         return listed;
       }},
  };
  for (const auto& c : cases) {
    allocsweep::sweep(c.name, [&](const allocsweep::Run& run) {
      const ZyResult r = c.take();
      if (r != ZY_OK) {
        EXPECT_TRUE(run.reached());
        EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
      }
    });
  }
}

}  // namespace
