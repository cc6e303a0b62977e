// The machine text reader: what it builds from each construct of the
// language, and the problems it reports with their codes and lines.
#include <algorithm>
#include <random>
#include <set>

#include "game/machine/markup.h"
#include "game/script/machstreams.h"
#include "machfixture.h"
#include "machrecord.h"

namespace {

using namespace machtest;

class Reader : public MachineTest {
protected:
  struct Read {
    ComRef<AnimationMachineEd> machine;
    std::vector<Report> errors;
  };
  // Reads a text into a machine. The listener is cleared first, so its records belong to the
  // latest read; the errors are copied into the result and outlast the next one. The call must
  // return ZY_OK even for a syntax error, which shows as a null machine instead.
  Read read(const std::string& text, AnimationReaderContextEd* context = nullptr) {
    TextReadStream stream(text);
    listener.clear();
    ComRef<AnimationMachineEd> m;
    EXPECT_EQ(factory->readMachine(&stream, animation, context, &listener, m.out()), ZY_OK);
    return Read{m, listener.errors};
  }
  // Finds a state by the name the listener recorded, then looks for the same object among the
  // machine's own states. A name that is also used in another machine is passed over and the
  // search goes on. Without a match the result is null, and the tests use it unchecked.
  static ComRef<ZytState> stateNamed(AnimationMachine* m, RecordingListener& l, const std::string& name) {
    for (auto& s : l.states) {
      if (s.second != name) continue;
      for (u32 i = 0; i < m->stateCount(); ++i) {
        ComRef<AnimationStateEd> st;
        m->stateAt(i, st.out());
        if (st.get() == s.first) return queryView<ZytState>(st.get());
      }
    }
    return ComRef<ZytState>();
  }
  static std::vector<ComRef<TransitionEd>> transitionsOf(AnimationStateEd* s) {
    std::vector<ComRef<TransitionEd>> out;
    ComRef<TransitionIteratorEd> it;
    s->transitions(it.out());
    for (; it->hasMore(); it->next()) {
      ComRef<TransitionEd> t;
      it->current(t.out());
      out.push_back(t);
    }
    return out;
  }
  // A state without a sequence gives a null action, which queryView then passes on to the test's
  // own check.
  static ComRef<AnimationActionEd> actionOf(AnimationStateEd* s, u32 i) {
    ComRef<SequenceEd> seq;
    s->sequence(seq.out());
    ComRef<AnimationActionEd> a;
    if (seq) seq->actionAt(i, a.out());
    return a;
  }
  static std::string modeName(TransitionEd* t) {
    ComRef<AnimationModeEd> m;
    t->mode(m.out());
    // A transition for "default" has no mode object, so null is turned back into the word used in
    // the text.
    return m ? textOf(m->name()) : "default";
  }

  RecordingListener listener;
};

TEST_F(Reader, AnEmptyTextGivesAnEmptyMachine) {
  Read r = read("");
  ASSERT_TRUE(r.machine);
  // An empty text still gives a machine, but with a report whose line is 0, as there is no
  // construct to point at.
  EXPECT_EQ(r.errors, (std::vector<Report>{{15, "(null)", 0}}));
  EXPECT_EQ(r.machine->animation(), animation);
  EXPECT_EQ(r.machine->stateCount(), 0u);
  EXPECT_EQ(r.machine->childCount(), 0u);
}

TEST_F(Reader, StatesAreNamedAfterTheirFirstPlay) {
  Read r = read("machine {\n state { sequence = event(e) + b }\n state { sequence = event(e) }\n state { }\n}");
  // The last state has neither a name nor any content and is reported and left out, so two remain.
  // An empty state with a name, such as "state s { }", is accepted.
  EXPECT_EQ(r.errors, (std::vector<Report>{{9, "", 4}}));
  ASSERT_EQ(listener.states.size(), 2u);
  // The event before the play is passed over when the name is chosen. With no play at all the name
  // is "0".
  EXPECT_EQ(listener.states[0].second, "b");
  EXPECT_EQ(listener.states[1].second, "0");
  EXPECT_EQ(r.machine->stateCount(), 2u);
}

TEST_F(Reader, TopLevelBlocksFillOneMachine) {
  Read r = read("machine \"m\" { speed = 2 state s { } }\nmachine \"m\" { state s { } start = s }");
  // The second block is reported, but its content still goes into the same machine: both states
  // count and its start is found. The speed 2 of the first block does not last, and the machine
  // ends with 1.
  EXPECT_EQ(r.errors, (std::vector<Report>{{11, "m", 2}}));
  EXPECT_EQ(r.machine->speed(), 1.0f);
  EXPECT_EQ(r.machine->stateCount(), 2u);
  ComRef<AnimationStateEd> start;
  r.machine->startState(start.out());
  EXPECT_TRUE(start);
  EXPECT_EQ(listener.machines.size(), 1u);
}

TEST_F(Reader, BasesMustBeDeclaredBefore) {
  Read r = read("machine {\n state b extends a { }\n state a { }\n state c extends a { }\n state d extends d { } }");
  // An unknown base costs a state its parent but not its existence: b and d are still found below.
  EXPECT_EQ(r.errors, (std::vector<Report>{{8, "a", 2}, {8, "d", 5}}));
  ComRef<ZytState> a = stateNamed(r.machine.get(), listener, "a"), b = stateNamed(r.machine.get(), listener, "b"),
                   c = stateNamed(r.machine.get(), listener, "c"), d = stateNamed(r.machine.get(), listener, "d");
  ComRef<AnimationStateEd> parent;
  b->parent(parent.out());
  EXPECT_EQ(parent.get(), nullptr);
  c->parent(parent.out());
  // The parent comes back as an AnimationStateEd and c's base is held as a ZytState, so both must
  // be brought to the same view before they are compared.
  EXPECT_EQ(queryView<ZytState>(parent.get()), a);
  // A state is never its own base.
  d->parent(parent.out());
  EXPECT_EQ(parent.get(), nullptr);
}

TEST_F(Reader, TransitionTargetsAndKeys) {
  Read r = read(
      "machine {\n"
      " state s {\n"
      "  sequence = c\n"
      "  transitions {\n"
      "   default : fail\n"
      "   run[3], walk : $ + b\n"
      "   idle : 0.5 + none\n"
      "   jump : 0.25 + c - 2*d\n"
      "   back : c\n"
      "  }\n"
      " }\n"
      " state c { sequence = e }\n"
      "}");
  EXPECT_TRUE(r.errors.empty());
  ComRef<ZytState> s = stateNamed(r.machine.get(), listener, "s"), c = stateNamed(r.machine.get(), listener, "c");
  // In the state's own sequence a name plays.
  EXPECT_TRUE(queryView<PlayActionEd>(actionOf(s.get(), 0).get()));
  std::map<std::string, ComRef<TransitionEd>> byMode;
  for (ComRef<TransitionEd>& t : transitionsOf(s.get())) byMode[modeName(t.get())] = t;
  // Two keys on one line make two transitions, so five lines give six. Keying by mode would also
  // hide a duplicate, which this count would reveal.
  ASSERT_EQ(byMode.size(), 6u);
  struct Expect {
    const char* mode;
    float blend;
    u32 weight;
    int actions;  // -1: fail
  };
  // "default : fail" has no sequence at all, while "idle" has an empty one. That empty sequence
  // also loses its blend: 0.5 in the text becomes -1, the same value that "$" gives. A target with
  // no blend written, as for "back", gets 0.
  const Expect table[] = {{"default", -1, 1, -1}, {"run", -1, 3, 1}, {"walk", -1, 1, 1},
                          {"idle", -1, 1, 0},     {"jump", 0.25f, 1, 2}, {"back", 0, 1, 1}};
  for (const Expect& e : table) {
    // A missing mode would be added here as a null entry, so the pointer is checked before use.
    TransitionEd* t = byMode[e.mode].get();
    ASSERT_NE(t, nullptr) << e.mode;
    EXPECT_EQ(t->blendTime(), e.blend) << e.mode;
    EXPECT_EQ(t->weight(), e.weight) << e.mode;
    ComRef<SequenceEd> seq;
    t->sequence(seq.out());
    // Keeps a null sequence, counted as -1, apart from an empty one, counted as 0.
    EXPECT_EQ(seq ? (int)seq->count() : -1, e.actions) << e.mode;
  }
  // Keys of one transition share its sequence.
  ComRef<SequenceEd> run, walk;
  byMode["run"]->sequence(run.out());
  byMode["walk"]->sequence(walk.out());
  EXPECT_EQ(run.get(), walk.get());
  // Speeds and directions of plays; a state's name in a target goes there.
  ComRef<SequenceEd> jump;
  byMode["jump"]->sequence(jump.out());
  ComRef<AnimationActionEd> first, second;
  jump->actionAt(0, first.out());
  jump->actionAt(1, second.out());
  // The name c is both a segment and a state. As a target it means the state, though the same name
  // in the state's own sequence was a play.
  ComRef<TransitionActionEd> go = queryView<TransitionActionEd>(first.get());
  ASSERT_TRUE(go);
  ComRef<AnimationStateEd> target;
  go->state(target.out());
  EXPECT_EQ(queryView<ZytState>(target.get()), c);
  ComRef<PlayActionEd> d = queryView<PlayActionEd>(second.get());
  ASSERT_TRUE(d);
  // The minus sign goes into the speed alone. The segment's start and end are not swapped for a
  // backward play.
  EXPECT_EQ(d->speed(), -2.0f);
  EXPECT_EQ(d->start(), 3.0f);
  EXPECT_EQ(d->end(), 4.0f);
}

TEST_F(Reader, MachineItems) {
  Read r = read(
      "machine \"top\" {\n"
      " modes { walk \"run\" default }\n"
      " failures { stop }\n"
      " state s { sequence = a + transition(walk) + transition(default) + merge + event(hop) }\n"
      " start = nosuchstate\n"
      " speed = 2 speed = 3\n"
      " machine \"arm\" { state w { sequence = b } start = w }\n"
      " machine { }\n"
      "}");
  EXPECT_TRUE(r.errors.empty());
  // The later of two speeds wins, without a report.
  EXPECT_EQ(r.machine->speed(), 3.0f);
  ComRef<AnimationStateEd> start;
  r.machine->startState(start.out());
  // An unknown start state is no error either: the machine just has none.
  EXPECT_EQ(start.get(), nullptr);
  // "default" is no mode.
  ASSERT_EQ(r.machine->modeCount(), 2u);
  ComRef<AnimationModeEd> m;
  r.machine->modeAt(1, m.out());
  EXPECT_EQ(textOf(m->name()), "run");
  ASSERT_EQ(r.machine->failureCount(), 1u);
  // The unnamed inner machine counts as a child, but the listener recorded two machines, "top" and
  // "arm".
  ASSERT_EQ(r.machine->childCount(), 2u);
  ComRef<AnimationMachine> arm;
  r.machine->childAt(0, arm.out());
  EXPECT_EQ(arm->animation(), animation);
  arm->startState(start.out());
  EXPECT_TRUE(start);
  EXPECT_EQ(listener.machines.size(), 2u);
  ComRef<ZytState> s = stateNamed(r.machine.get(), listener, "s");
  // Positions follow the text: 0 is the play of a, 1 and 2 the two transitions, 3 the merge and 4
  // the event.
  ComRef<ModeActionEd> walk = queryView<ModeActionEd>(actionOf(s.get(), 1).get()),
                       none = queryView<ModeActionEd>(actionOf(s.get(), 2).get());
  ASSERT_TRUE(walk && none);
  walk->mode(m.out());
  EXPECT_EQ(textOf(m->name()), "walk");
  none->mode(m.out());
  // transition(default) is still an action, but its mode is null.
  EXPECT_EQ(m.get(), nullptr);
  EXPECT_TRUE(queryView<MergeActionEd>(actionOf(s.get(), 3).get()));
  ComRef<EventActionEd> hop = queryView<EventActionEd>(actionOf(s.get(), 4).get());
  ASSERT_TRUE(hop);
  ComRef<AnimationEventEd> e;
  hop->event(e.out());
  EXPECT_EQ(textOf(e->name()), "hop");
}

TEST_F(Reader, BranchesNameMachinesAndStates) {
  Read r = read(
      "machine {\n"
      " machine \"leg\" { state step { } }\n"
      " state s { sequence = branch(other, 0.2, s) + branch(leg, 0.5, step) + branch(leg, 1, nowhere) }\n"
      " machine \"other\" { }\n"
      "}");
  // "other" is declared after the state that branches to it and is thus unknown at that point.
  EXPECT_EQ(r.errors, (std::vector<Report>{{6, "other", 3}, {8, "nowhere", 3}}));
  ComRef<ZytState> s = stateNamed(r.machine.get(), listener, "s");
  ComRef<SequenceEd> seq;
  s->sequence(seq.out());
  // The two errors differ in effect. An unknown machine drops the whole branch, while an unknown
  // state keeps the branch without a state, so of three branches two are left.
  ASSERT_EQ(seq->count(), 2u);
  ComRef<AnimationActionEd> a;
  seq->actionAt(0, a.out());
  ComRef<BranchActionEd2> leg = queryView<BranchActionEd2>(a.get());
  ASSERT_TRUE(leg);
  EXPECT_EQ(leg->blendTime(), 0.5f);
  ComRef<AnimationMachine> target;
  ASSERT_EQ(leg->machine(r.machine.get(), target.out()), ZY_OK);
  ComRef<AnimationMachine> first;
  r.machine->childAt(0, first.out());
  EXPECT_EQ(target.get(), first.get());
  ComRef<AnimationStateEd> step;
  leg->state(step.out());
  EXPECT_TRUE(step);
  // Index 1 is the third branch of the text, since the first was dropped.
  seq->actionAt(1, a.out());
  queryView<BranchActionEd2>(a.get())->state(step.out());
  EXPECT_EQ(step.get(), nullptr);
}

TEST_F(Reader, BindingsAndMarkupNames) {
  FakeContext context;
  context.markups = {"arm", "head"};
  // A definition ends with the token after it: keep that on its line.
  Read r = read(
      "binding x = all\n"
      "binding head = arm binding x = root machine {\n"
      " binding = x - [arm]\n"
      " machine { binding = (leg + x) }\n"
      "}",
      &context);
  // head is refused because the context has a markup of that name, x because it is defined
  // already. The value "root" of the second x draws no report of its own. "leg" is neither a
  // binding nor a markup.
  EXPECT_EQ(r.errors, (std::vector<Report>{{13, "head", 2}, {12, "x", 2}, {4, "leg", 4}}));
  ASSERT_EQ(listener.bindings.size(), 1u);
  EXPECT_EQ(listener.bindings[0].second, "x");
  // "arm" stands twice in the text but is recorded once.
  EXPECT_EQ(listener.markupNames, (std::vector<std::string>{"arm"}));
  ComRef<IndexNodeEd> b;
  r.machine->binding(b.out());
  ComRef<OperatorIndexNodeEd> op = queryView<OperatorIndexNodeEd>(b.get());
  ASSERT_TRUE(op);
  // Code 1 is the minus in "x - [arm]".
  EXPECT_EQ(op->operatorCode(), 1);
  ComRef<IndexNodeEd> left, right;
  op->child(0, left.out());
  op->child(1, right.out());
  // The name x leads to the very node its definition made, not to a copy. This must be checked
  // before the next read, which clears the listener's records.
  EXPECT_EQ(left.get(), listener.bindings[0].first);
  EXPECT_TRUE(queryView<CompleteIndexNodeEd>(left.get()));
  ComRef<MarkupIndexNodeEd> arm = queryView<MarkupIndexNodeEd>(right.get());
  ASSERT_TRUE(arm);
  EXPECT_EQ(textOf(arm->name()), "arm");
  EXPECT_EQ(arm->isBracketed(), 1);
  // Without a context every other name is unknown and user actions fail.
  Read bare = read("binding head = arm machine {\n state s { sequence = user-action(a, b) + c } }");
  EXPECT_EQ(bare.errors, (std::vector<Report>{{4, "arm", 1}, {16, "a", 2}}));
  ASSERT_EQ(listener.bindings.size(), 1u);
  // The binding is recorded although its expression failed, with a null node in place of the
  // value.
  EXPECT_EQ(listener.bindings[0].first, nullptr);
}

TEST_F(Reader, UserActionsComeFromTheContext) {
  FakeContext context;
  Read r = read("machine { state s { sequence = user-action(\"go\", fast) } }", &context);
  EXPECT_TRUE(r.errors.empty());
  ComRef<ZytState> s = stateNamed(r.machine.get(), listener, "s");
  ComRef<UserActionEd> user = queryView<UserActionEd>(actionOf(s.get(), 0).get());
  ASSERT_TRUE(user);
  // The cast holds because FakeContext made this action. Both arguments arrive as plain text,
  // whether they were quoted or not.
  EXPECT_EQ(static_cast<FakeUserAction*>(user.get())->first, "go");
  EXPECT_EQ(static_cast<FakeUserAction*>(user.get())->second, "fast");
  context.makesUserActions = false;
  r = read("machine {\n state s { sequence = user-action(\"go\", fast) } }", &context);
  // A context that refuses gives the same code as no context at all, with the first argument as
  // the text.
  EXPECT_EQ(r.errors, (std::vector<Report>{{16, "go", 2}}));
}

TEST_F(Reader, PlaysNeedSegmentsOfAnAnimation) {
  Read r = read("machine {\n state s { sequence = a + nosuch + 2*b } }");
  // The unknown segment is reported by its name, and the plays around it cause no report.
  EXPECT_EQ(r.errors, (std::vector<Report>{{7, "nosuch", 2}}));
  TextReadStream stream("machine {\n state s { sequence = a } }");
  ComRef<AnimationMachineEd> m;
  // read() would pass the fixture's animation, so the factory is called directly here and the
  // listener has to be cleared by hand. Without an animation even the segment "a" is unknown.
  listener.clear();
  factory->readMachine(&stream, Object(), nullptr, &listener, m.out());
  EXPECT_EQ(listener.errors, (std::vector<Report>{{7, "a", 2}}));
}

TEST_F(Reader, ASyntaxErrorGivesNoMachineAndOneReport) {
  Read r = read("machine {\n state s {\n sequence = } }");
  EXPECT_FALSE(r.machine);
  // A syntax error is the single report: nothing is built from the tree, so no further problems
  // can follow from it.
  EXPECT_EQ(r.errors, (std::vector<Report>{{2, "syntax error", 3}}));
  // Reading again after a failed read works as before.
  r = read("machine { state s { } }");
  EXPECT_TRUE(r.machine);
  EXPECT_TRUE(r.errors.empty());
}

}  // namespace

namespace {

using namespace machtest;

// Gives the tests on damaged input a suite name of their own, with all of Reader's helpers.
class ReaderBadInput : public Reader {};

// Random and mutated texts: every read ends, every report has a code of
// the table and a line within the text, a syntax error leaves no machine.
TEST_F(ReaderBadInput, MutatedTextsNeverBreakTheReader) {
  // Uses most constructs of the language, so that a small edit can land in any of them. "gun" is
  // declared after the state that branches to it, which by the rule tested above is already worth
  // a report.
  const std::string base =
      "binding upper = [arm] + head\n"
      "machine \"body\" {\n"
      "  binding = all - upper\n"
      "  start = idle speed = 1.5\n"
      "  modes { walk run } failures { stop }\n"
      "  state idle {\n"
      "    sequence = a + event(step) + 2*b\n"
      "    transitions { walk[3], run : $ + a  default : fail  stop : idle }\n"
      "  }\n"
      "  state moving extends idle { sequence = - 2*c + transition(run) + branch(\"gun\", 0.25, aim) + merge }\n"
      "  machine \"gun\" { state aim { sequence = d /* c */ } }\n"
      "}\n";
  const char* pieces[] = {"machine", "state", "{", "}", "(", ")", "[", "]", "+", "-", "$", ":", "=", "*", ",",
                          "\"", "/*", "*/", "//", "\n", "\r", "event", "branch", "merge", "fail", "none",
                          "transitions", "sequence", "binding", "extends", "1.5", "-2", "x", "\\", "\0"};
  FakeContext context;
  context.markups = {"arm", "head"};
  // The constant seed makes the generator give the same numbers in every run, so a failing text
  // comes back.
  std::mt19937 random(1234);
  for (int round = 0; round < 600; ++round) {
    std::string text = base;
    const int edits = 1 + random() % 6;
    // Edits pile up on the same text: a cut can leave it empty and a later edit then works on
    // that. An empty text therefore puts the position at 0, as a remainder by zero is undefined.
    for (int e = 0; e < edits; ++e) {
      const size_t at = text.empty() ? 0 : random() % text.size();
      switch (random() % 4) {
        case 0:
          // The count may reach past the end, where std::string erases just what is there.
          if (!text.empty()) text.erase(at, 1 + random() % 8);
          break;
        case 1:
          text.insert(at, pieces[random() % (sizeof pieces / sizeof *pieces)]);
          break;
        case 2:
          // Any byte value can come up, also zero and those above 127.
          if (!text.empty()) text[at] = (char)(random() % 256);
          break;
        default:
          text = text.substr(0, at);
          break;
      }
    }
    // Every fifth round drops the edited text for a row of up to 59 pieces. No spaces go between
    // them, so words can run together, as "state" and "x" into "statex".
    if (round % 5 == 0) {
      text.clear();
      for (int i = random() % 60; i > 0; --i) text += pieces[random() % (sizeof pieces / sizeof *pieces)];
    }
    const int lines = 1 + (int)std::count(text.begin(), text.end(), '\n');
    // Odd rounds have a context, even ones none. The rounds with loose pieces fall on both, as 0,
    // 5 and 10 show.
    Read r = read(text, round % 2 ? &context : nullptr);
    bool syntax = false;
    for (const Report& report : r.errors) {
      // A code outside the table would mean a report nobody can interpret; 5 is not expected from
      // the reader.
      EXPECT_TRUE(report.code >= 0 && report.code <= 16 && report.code != 5) << report << " in " << text;
      EXPECT_TRUE(report.line >= 0 && report.line <= lines + 1) << report << " in " << text;
      // Codes 0 to 3 are the syntax errors. Others, such as 14 for an open comment, may come along
      // with a finished machine, so they say nothing about whether there must be one.
      if (report.code <= 3) syntax = true;
    }
    if (syntax) {
      EXPECT_FALSE(r.machine) << text;
    }
  }
}

}  // namespace
