// The machine text writer and its context: byte-exact output for small
// machines, and a corpus of texts that reads, writes and reads again to the
// same machines.
#include <algorithm>
#include <map>

#include "game/machine/machwriter.h"
#include "game/machine/markup.h"
#include "game/script/machstreams.h"
#include "machfixture.h"
#include "machrecord.h"
#include "game/script/oomwatch.h"
#include "support/allocsweep.h"

namespace {

using namespace machtest;

// A writer context through its two views.
struct Names {
  // Two views of one object. Reading a machine fills in the names through the listener view, and
  // writing asks for them through the writer view; a context that has heard nothing yields a text
  // without names.
  ComRef<AnimationWriterContextEd> writer;
  ComRef<AnimationReaderListenerEd> listener;
  AnimationWriterContextEd* get() const { return writer.get(); }
  AnimationWriterContextEd* operator->() const { return writer.get(); }
};

class Writer : public MachineTest {
protected:
  Names newContext() {
    Names n;
    n.writer = createView<AnimationWriterContextEd>(CLSID_SimpleWriterContextImpl);
    n.listener = queryView<AnimationReaderListenerEd>(n.writer.get());
    EXPECT_TRUE(n.writer && n.listener);
    return n;
  }
  // Reads the text with the context as listener; the machine or null.
  ComRef<AnimationMachineEd> read(const std::string& text, const Names& names,
                                  AnimationReaderContextEd* context = nullptr) {
    // The machine's names are reported to the listener during the read, so the same Names has to
    // be passed to write() later if they are to appear in the text.
    TextReadStream stream(text);
    ComRef<AnimationMachineEd> m;
    EXPECT_EQ(factory->readMachine(&stream, animation, context, names.listener.get(), m.out()), ZY_OK);
    return m;
  }
  // Names may be null, in which case the text has no names and no binding part.
  std::string write(AnimationMachine* m, AnimationWriterContextEd* names) {
    TextWriteStream stream;
    EXPECT_EQ(factory->writeMachine(&stream, names, m), ZY_OK);
    return stream.text;
  }
};

// The space after "machine" stays even when there is no name to follow it, and the blank line
// inside the braces carries its indentation. These bytes belong to the expected format.
TEST_F(Writer, AnEmptyMachineIsFiveLines) {
  ComRef<MachineImpl> m = machine();
  EXPECT_EQ(write(m.get(), nullptr), "machine \n{\n  speed = 1\n  \n}\n");
  // With a context the document starts with its (empty) binding part.
  Names names = newContext();
  EXPECT_EQ(write(m.get(), names.get()), "\nmachine \n{\n  speed = 1\n  \n}\n");
}

TEST_F(Writer, TheLayoutOfAMachine) {
  FakeContext context;
  context.markups = {"arm", "head"};
  Names names = newContext();
  // The input varies what the writer makes uniform. Bare names come back in quotes, while markups
  // and words such as all, default and merge stay bare. A subtracted play such as "- 2*d" becomes
  // "+ -2*" with a negative speed. The weight 3 is written in brackets, and transitions of weight
  // 1 get none.
  ComRef<AnimationMachineEd> m = read(
      "binding upper = [arm] + head\n"
      "machine \"body\" {\n"
      "  binding = all - upper\n"
      "  start = idle\n"
      "  speed = 1.5\n"
      "  modes { walk run }\n"
      "  failures { stop }\n"
      "  machine \"gun\" { state aim { sequence = d } }\n"
      "  state idle {\n"
      "    sequence = a + event(step) + 2*b\n"
      "    transitions { default : 0.5 + idle  walk[3] : fail }\n"
      "  }\n"
      "  state moving extends idle {\n"
      "    sequence = c + transition(run) + transition(default) + branch(gun, 0.25, aim) + merge\n"
      "    transitions { run : $ + a - 2*d }\n"
      "  }\n"
      "}\n",
      names, &context);
  ASSERT_TRUE(m);
  // Besides the text this fixes the layout: a tab after each transition key, an indented blank
  // line between the two states, and none after the last state or after the child machine.
  const std::string expected =
      "binding \"upper\" = [arm] + head\n"
      "\n"
      "machine \"body\"\n"
      "{\n"
      "  binding = all - \"upper\"\n"
      "  start = \"idle\"\n"
      "  speed = 1.5\n"
      "  \n"
      "  modes\n"
      "  {\n"
      "    \"walk\"\n"
      "    \"run\"\n"
      "  }\n"
      "  \n"
      "  failures\n"
      "  {\n"
      "    \"stop\"\n"
      "  }\n"
      "  \n"
      "  machine \"gun\"\n"
      "  {\n"
      "    speed = 1\n"
      "    \n"
      "    state \"aim\"\n"
      "    {\n"
      "      sequence = \"d\"\n"
      "      \n"
      "    }\n"
      "  }\n"
      "  state \"idle\"\n"
      "  {\n"
      "    sequence = \"a\" + event(\"step\") + 2*\"b\"\n"
      "    \n"
      "    transitions\n"
      "    {\n"
      "      default:\t0.5 + \"idle\"\n"
      "      \"walk\"[3]:\tfail\n"
      "    }\n"
      "  }\n"
      "  \n"
      "  state \"moving\" extends \"idle\"\n"
      "  {\n"
      "    sequence = \"c\" + transition(\"run\") + transition(default) + branch(\"gun\", 0.25, \"aim\") + merge\n"
      "    \n"
      "    transitions\n"
      "    {\n"
      "      \"run\":\t$ + \"a\" + -2*\"d\"\n"
      "    }\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(write(m.get(), names.get()), expected);

  // Short of memory the text is the same, or the write says it may not be.
  allocsweep::sweep("machine write", [&](const allocsweep::Run& run) {
    // A sink of its own per run, so that a write broken off halfway cannot leave text for the
    // next.
    oomtest::TextSink sink;
    const ZyResult r = factory->writeMachine(&sink, names.get(), m.get());
    // Has to come before the checks, which build strings and so need memory themselves.
    run.recover();
    // Success is accepted only with the complete text. A writer that lost part of it for want of
    // memory and still answered ZY_OK would fail here.
    if (r == ZY_OK) {
      EXPECT_EQ(std::string(sink.text.c_str()), expected);
    } else {
      EXPECT_TRUE(run.reached());
      EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
    }
    sink.clear();
  });
}

TEST_F(Writer, PlaysAndNumbers) {
  ComRef<MachineImpl> m = machine();
  ComRef<ZytState> s = state(m.get(), "S");
  // A segment at speed 1 and 2, the whole animation, a range of no name,
  // and numbers that "%g" would cut or write with an exponent.
  ComRef<ZytAction> whole = play("a");
  // The range 0 to 10 covers the whole test animation and matches no single segment, so it is
  // written by the animation's own name.
  queryView<PlayActionEd>(whole.get())->setStart(0);
  queryView<PlayActionEd>(whole.get())->setEnd(10);
  ComRef<ZytAction> odd = play("a");
  // The range 0 to 0.5 begins like segment a but ends inside it. It has no name and is written as
  // "?".
  queryView<PlayActionEd>(odd.get())->setEnd(0.5f);
  // The speeds come out in plain decimals: a third needs eight digits to read back to the same
  // float, and 1e-7 and 3e9 are spelled out. A speed of 1 is left out altogether, as the first
  // action shows.
  ComRef<ZytAction> slow = play("b", 1.0f / 3.0f), tiny = play("c", 1e-7f), big = play("d", 3e9f);
  s->setSequence(sequence({play("a"), play("b", 2), whole, odd, slow, tiny, big}).get());
  m->setSpeed(1.0f / 3.0f);
  // The whole animation is written by its name, empty here: two quotes.
  const std::string text = write(m.get(), nullptr);
  const std::string expected = std::string("machine \n{\n  speed = 0.33333334\n  \n  state \n  {\n") +
                               "    sequence = \"a\" + 2*\"b\" + \"\" + ? + 0.33333334*\"b\" + " +
                               "0.0000001*\"c\" + 3000000000*\"d\"\n    \n  }\n}\n";
  EXPECT_EQ(text, expected);
  // Plain decimals can be long: 1e-30 has 29 zeros after the point before its first digit, so some
  // 40 characters must fit.
  char buffer[80];
  for (float v : {0.1f, 1e-30f, 123456789.0f, -2.5f, 0.0f, 7.0f}) {
    formatMachineNumber(v, buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer).find_first_of("eE"), std::string::npos) << buffer;
    // The text is parsed as a double and narrowed again; equality means that no precision of the
    // float is lost by writing it.
    EXPECT_EQ((float)std::strtod(buffer, nullptr), v) << buffer;
  }
}

// Operators group from the left, so parentheses on the left say nothing and are dropped: (a + b) +
// (c + d) becomes a + b + (c + d). Those on the right stay, because a + b + c + d would read back
// as a different tree and a - b + c as a different result. A binding that uses a named one writes
// its quoted name and not its contents.
TEST_F(Writer, BindingsInDependencyOrderAndWithTheParenthesesTheyNeed) {
  FakeContext context;
  context.markups = {"a", "b", "c", "d"};
  Names names = newContext();
  ComRef<AnimationMachineEd> m = read(
      "binding p = a - (b + c)\n"
      "binding q = (a + b) + (c + d)\n"
      "binding r = a - (b - c) - d\n"
      "binding s = p + q - r\n"
      "machine { binding = a + b - c }\n",
      names, &context);
  ASSERT_TRUE(m);
  const std::string text = write(m.get(), names.get());
  // The binding part ends where the machine begins, so the rest of the text is left to the check
  // below.
  EXPECT_EQ(text.substr(0, text.find("machine")),
            "binding \"p\" = a - (b + c)\n"
            "binding \"q\" = a + b + (c + d)\n"
            "binding \"r\" = a - (b - c) - d\n"
            "binding \"s\" = \"p\" + \"q\" - \"r\"\n"
            "\n");
  EXPECT_NE(text.find("  binding = a + b - c\n"), std::string::npos);
  // Bindings that name each other are not written; one that depends on a
  // pending one waits for it.
  Names loop = newContext();
  ComRef<OperatorIndexNodeEd> x = createView<OperatorIndexNodeEd>(CLSID_OperatorIndexNodeImpl),
                              y = createView<OperatorIndexNodeEd>(CLSID_OperatorIndexNodeImpl),
                              z = createView<OperatorIndexNodeEd>(CLSID_OperatorIndexNodeImpl);
  ComRef<IndexNodeEd> all = createView<IndexNodeEd>(CLSID_CompleteIndexNodeImpl);
  // Here x is y + all, y is x + all, and z is all - x, operator code 1 being the minus. No order
  // puts x and y after what they use, and z waits for x, so none of the three can be written.
  x->setChild(0, y.get());
  x->setChild(1, all.get());
  y->setChild(0, x.get());
  y->setChild(1, all.get());
  z->setOperator(1);
  z->setChild(0, all.get());
  z->setChild(1, x.get());
  // These names are reported by hand, since no text was read; z comes first, ahead of the node it
  // depends on.
  loop.listener->binding(z.get(), "z");
  loop.listener->binding(x.get(), "x");
  loop.listener->binding(y.get(), "y");
  ComRef<MachineImpl> bare = machine();
  // The result equals that of a context without bindings, and reaching it shows that the write
  // ends in spite of the ring.
  EXPECT_EQ(write(bare.get(), loop.get()), "\nmachine \n{\n  speed = 1\n  \n}\n");
  // The cycle is broken by hand so that the nodes can go.
  x->setChild(0, nullptr);
}

TEST_F(Writer, UnnamedThingsAndBadTargets) {
  ComRef<MachineImpl> m = machine(), child = machine();
  m->addChild(child.get());
  ComRef<ZytState> s = state(m.get(), "S");
  ComRef<MachineImpl> stranger = machine();
  // Index 0 is the child "kid" and index 5 does not exist. The stranger was never added to the
  // tree, so it cannot be named either, yet its blend of 1 is still written. No third argument
  // appears because that branch has no state.
  s->setSequence(sequence({branch(0), branch(5), branchTo(stranger.get(), 1, nullptr), goTo(s.get())}).get());
  Names names = newContext();
  names.listener->machine(child.get(), "kid");
  names.listener->state(s.get(), m.get(), "S");
  // A branch past the children and one to a machine of no tree write "?".
  const std::string text = write(m.get(), names.get());
  EXPECT_NE(text.find("sequence = branch(\"kid\") + branch(?) + branch(?, 1) + \"S\"\n"), std::string::npos) << text;
  // Without a context: no names, no transitions.
  const std::string bare = write(m.get(), nullptr);
  // Without names even the valid branch becomes "?", and the go-to-state action leaves nothing
  // after the last plus.
  EXPECT_NE(bare.find("sequence = branch(?) + branch(?) + branch(?, 1) + \n"), std::string::npos) << bare;
}

TEST_F(Writer, AFailedWriteIsAnswered) {
  ComRef<MachineImpl> m = machine();
  // The complete text has 28 characters, so each cut falls short of it: before the first
  // character, inside the word "machine", and inside the speed line. The write must answer the
  // failure and put no more than the cut into the stream.
  for (size_t cut : {0, 5, 20}) {
    TextWriteStream stream;
    stream.failAfter = cut;
    EXPECT_EQ(factory->writeMachine(&stream, nullptr, m.get()), ZY_E_SHORT_WRITE) << cut;
    EXPECT_LE(stream.text.size(), cut);
  }
  TextWriteStream stream;
  EXPECT_EQ(factory->writeMachine(&stream, nullptr, nullptr), ZY_E_INVALIDARG);
  EXPECT_EQ(factory->writeMachine(nullptr, nullptr, m.get()), ZY_E_INVALIDARG);
}

// A second name for the same machine or state is ignored. For a binding the later name answers,
// but both reports are kept, so the count is 2 for a single node.
TEST_F(Writer, TheContextKeepsTheFirstNameOfAMachineOrStateAndTheLastOfABinding) {
  Names c = newContext();
  ComRef<MachineImpl> m = machine();
  ComRef<ZytState> s = state(m.get(), "S");
  ComRef<IndexNodeEd> all = createView<IndexNodeEd>(CLSID_CompleteIndexNodeImpl);
  c.listener->machine(m.get(), "first");
  c.listener->machine(m.get(), "second");
  c.listener->state(s.get(), m.get(), "one");
  c.listener->state(s.get(), m.get(), "two");
  c.listener->binding(all.get(), "b1");
  c.listener->binding(all.get(), "b2");
  EXPECT_EQ(textOf(c->machineName(m.get())), "first");
  EXPECT_EQ(textOf(c->stateName(s.get())), "one");
  EXPECT_EQ(textOf(c->bindingName(all.get())), "b2");
  EXPECT_EQ(c->bindingCount(), 2u);
  EXPECT_EQ(c->stateName(nullptr).text(), nullptr);
  Zy::String first, second;
  // No user action was reported, and a machine is none, so there are no names to hand out.
  EXPECT_EQ(c->userActionNames(m.get(), &first, &second), ZY_E_INVALIDARG);
  // Views: the writer context's and the listener's.
  EXPECT_EQ(queryView<AnimationWriterContextEd>(c.listener.get()), c.writer);
  // Starts as a non-null value, so the null check after the refused query proves that the call
  // cleared it.
  void* out = &out;
  EXPECT_EQ(c->QueryInterface(AnimationMachine::IID, &out), ZY_E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
}

// A machine as text that no writer made: names from the reading context,
// transitions sorted, so that two readings compare.
class Dump {
public:
  // The pointer is not owned; the context must outlive the dump. It has to be the one that
  // listened to the reading of this very machine, because names are looked up by object.
  explicit Dump(AnimationWriterContextEd* names) : m_names(names) {}
  // Goes down through the children by calling itself, each child's text following that of its
  // parent. Speeds and times pass through a plain stream with six significant digits, so the dump
  // shows structure more than exact numbers.
  std::string machine(AnimationMachine* m) {
    std::ostringstream out;
    out << "machine " << textOf(m_names->machineName(m)) << " speed " << m->speed();
    ComRef<IndexNodeEd> b;
    m->binding(b.out());
    out << " binding " << index(b.get());
    ComRef<AnimationStateEd> start;
    m->startState(start.out());
    out << " start " << name(start.get()) << " modes";
    for (u32 i = 0; i < m->modeCount(); ++i) {
      ComRef<AnimationModeEd> mode;
      m->modeAt(i, mode.out());
      out << " " << textOf(mode->name());
    }
    out << " failures";
    for (u32 i = 0; i < m->failureCount(); ++i) {
      ComRef<AnimationModeEd> mode;
      m->failureAt(i, mode.out());
      out << " " << textOf(mode->name());
    }
    out << "\n";
    std::vector<std::string> states;
    for (u32 i = 0; i < m->stateCount(); ++i) {
      ComRef<AnimationStateEd> s;
      m->stateAt(i, s.out());
      states.push_back(state(m, s.get()));
    }
    // The writer puts a state after its parent.
    std::sort(states.begin(), states.end());
    for (const std::string& s : states) out << s;
    for (u32 i = 0; i < m->childCount(); ++i) {
      ComRef<AnimationMachine> c;
      m->childAt(i, c.out());
      out << "child " << machine(c.get());
    }
    return out.str();
  }

private:
  std::string name(AnimationStateEd* s) { return s ? textOf(m_names->stateName(s)) : "-"; }
  std::string state(AnimationMachine* m, AnimationStateEd* s) {
    std::ostringstream out;
    ComRef<AnimationStateEd> parent;
    s->parent(parent.out());
    ComRef<SequenceEd> seq;
    s->sequence(seq.out());
    out << " state " << name(s) << " extends " << name(parent.get()) << " = " << sequence(m, seq.get()) << "\n";
    std::vector<std::string> transitions;
    ComRef<TransitionIteratorEd> it;
    s->transitions(it.out());
    for (; it->hasMore(); it->next()) {
      ComRef<TransitionEd> t;
      it->current(t.out());
      ComRef<AnimationModeEd> mode;
      t->mode(mode.out());
      ComRef<SequenceEd> target;
      t->sequence(target.out());
      std::ostringstream line;
      // A null mode is the default list, and a null sequence marks a fail transition; an empty
      // sequence prints as "( )" and stays distinct from both.
      line << "  " << (mode ? textOf(mode->name()) : "default") << "[" << t->weight() << "] " << t->blendTime()
           << " " << (target ? sequence(m, target.get()) : "fail") << "\n";
      transitions.push_back(line.str());
    }
    // The iterator goes by address, which differs from one reading to the next, so unsorted lines
    // could differ between equal machines.
    std::sort(transitions.begin(), transitions.end());
    for (const std::string& t : transitions) out << t;
    return out.str();
  }
  std::string sequence(AnimationMachine* m, SequenceEd* seq) {
    if (!seq) return "null";
    std::ostringstream out;
    out << "(";
    for (u32 i = 0; i < seq->count(); ++i) {
      ComRef<AnimationActionEd> a;
      seq->actionAt(i, a.out());
      out << " " << action(m, a.get());
    }
    out << " )";
    return out.str();
  }
  // Tries one interface after another and prints the first that answers. An action with none of
  // them prints as "other", so two different kinds of that sort would compare equal.
  std::string action(AnimationMachine* m, AnimationActionEd* a) {
    std::ostringstream out;
    if (ComRef<PlayActionEd> p = queryView<PlayActionEd>(a)) {
      out << "play " << p->start() << "-" << p->end() << "x" << p->speed();
    } else if (ComRef<TransitionActionEd> g = queryView<TransitionActionEd>(a)) {
      ComRef<AnimationStateEd> s;
      g->state(s.out());
      out << "goto " << name(s.get());
    } else if (ComRef<EventActionEd> e = queryView<EventActionEd>(a)) {
      ComRef<AnimationEventEd> ev;
      e->event(ev.out());
      out << "event " << textOf(ev->name());
    } else if (ComRef<ModeActionEd> md = queryView<ModeActionEd>(a)) {
      ComRef<AnimationModeEd> mode;
      md->mode(mode.out());
      out << "mode " << (mode ? textOf(mode->name()) : "default");
    } else if (queryView<MergeActionEd>(a)) {
      out << "merge";
    } else if (ComRef<BranchActionEd2> b = queryView<BranchActionEd2>(a)) {
      ComRef<AnimationMachine> target;
      // A branch may hold an index or a definition, so its target is resolved against the machine
      // the dump is printing. "?" means that nothing was found.
      b->machine(m, target.out());
      ComRef<AnimationStateEd> s;
      b->state(s.out());
      out << "branch " << (target ? textOf(m_names->machineName(target.get())) : "?") << " " << b->blendTime() << " "
          << name(s.get());
    } else {
      out << "other";
    }
    return out.str();
  }
  // Puts parentheses around every operator, so the shape of the tree is visible: a - (b + c)
  // prints as (a - (b + c)) and a - b + c as ((a - b) + c). A parenthesis lost in writing
  // therefore changes the dump.
  std::string index(IndexNodeEd* n) {
    if (!n) return "null";
    if (ComRef<OperatorIndexNodeEd> op = queryView<OperatorIndexNodeEd>(n)) {
      ComRef<IndexNodeEd> l, r;
      op->child(0, l.out());
      op->child(1, r.out());
      return "(" + index(l.get()) + (op->operatorCode() == 1 ? " - " : " + ") + index(r.get()) + ")";
    }
    if (ComRef<MarkupIndexNodeEd> leaf = queryView<MarkupIndexNodeEd>(n))
      return leaf->isBracketed() ? "[" + textOf(leaf->name()) + "]" : textOf(leaf->name());
    return queryView<CompleteIndexNodeEd>(n) ? "all" : "?";
  }

  AnimationWriterContextEd* m_names;
};

TEST_F(Writer, TheCorpusReadsBackToTheSameMachines) {
  FakeContext markups;
  markups.markups = {"arm", "leg", "head", "tail"};
  struct Text {
    const char* what;
    std::string text;
    bool withContext;
  };
  // The rows cover forms that the writer rewrites: several keys sharing one transition, weight 0,
  // a leading minus, bindings that use other bindings, and a branch from the body to its
  // grandchild. The row without a context reads with no markups at hand.
  const Text corpus[] = {
      {"empty", "machine { }", true},
      {"anonymous state", "machine \"m\" { state { sequence = a + b } }", true},
      {"transition keys",
       "machine { modes { a b c d } state s { sequence = a transitions { a, b[2] : $ + a c : fail d : 0.5 + none "
       "default : 0.25 + s } } }",
       true},
      {"nested, named bindings, blends, fail",
       "binding upper = [arm] + head - tail\n"
       "binding lower = all - upper\n"
       "binding both = (upper + lower) - ([leg] - tail)\n"
       "machine \"body\" {\n"
       "  binding = lower speed = 0.75 start = idle\n"
       "  modes { walk run } failures { stop halt }\n"
       "  machine \"gun\" {\n"
       "    binding = upper - (arm - [leg])\n"
       "    start = aim\n"
       "    state aim { sequence = d + event(fire) + merge }\n"
       "    machine \"barrel\" { binding = both state spin { sequence = -0.5*e } }\n"
       "  }\n"
       "  machine \"legs\" { binding = [leg] + tail state step { sequence = 3*b } }\n"
       "  state idle { sequence = a + branch(gun, 0.125, aim) + branch(legs, -1)\n"
       "    transitions { walk[5], run[0] : 0.3 + moving  stop : fail  default : $ + idle } }\n"
       "  state moving extends idle { sequence = - 2*b + transition(run) + transition(default)\n"
       "    transitions { run : $ + c + branch(barrel, 1, spin) } }\n"
       "  state deep extends moving { sequence = none }\n"
       "}\n",
       true},
      {"user actions without a context", "machine { state s { sequence = a + user-action(go, now) + b } }", false},
      {"precedence", "binding x = arm - leg + head - tail machine { binding = x - (x - x) + (x + x) }", true},
  };
  for (const Text& t : corpus) {
    // Each reading gets its own context, because the two machines are different objects and their
    // names are filed by address.
    Names first = newContext();
    ComRef<AnimationMachineEd> m1 = read(t.text, first, t.withContext ? &markups : nullptr);
    ASSERT_TRUE(m1) << t.what;
    const std::string written = write(m1.get(), first.get());
    Names second = newContext();
    ComRef<AnimationMachineEd> m2 = read(written, second, t.withContext ? &markups : nullptr);
    ASSERT_TRUE(m2) << t.what << "\n" << written;
    // Compares what the two machines mean, independent of the writer's layout; the written text is
    // added to the message for a failed row.
    EXPECT_EQ(Dump(second.get()).machine(m2.get()), Dump(first.get()).machine(m1.get())) << t.what << "\n"
                                                                                         << written;
    // Writing the second machine must give the same bytes again, so one pass through the writer
    // settles the text. This also catches small changes in numbers that the dump rounds away.
    EXPECT_EQ(write(m2.get(), second.get()), written) << t.what;
  }
}

}  // namespace
