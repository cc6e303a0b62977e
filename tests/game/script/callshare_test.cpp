// What a called function leaves behind, run the plain way (every
// instruction alone) and the fast way: every value, which locations share
// one variant (registers, live slots, the result, the constants and the
// closures' captured values), the reports, and the line, the pc and the
// frames where a run waits. Each case ends with observer words in the
// caller (bind a slot to a location, write into the slot) so that a wrong
// sharing changes a value too; the values the cases state were worked out
// by hand from the instruction set.
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "game/script/cellrun.h"
#include "rulecode.h"
#include "support/allocsweep.h"
#include "utils/log.h"

using namespace rt;

namespace {

constexpr u32 kRegisters = 16;

// A program assembled by hand: its code and its frame.
struct Program {
  Code code;
  u32 frame = 0;
  // A pc the facts can name ("pc=mark").
  u32 mark = 0;
  // How many times each call runs from its site (in a loop counting in
  // r14, r15 its test): calls after the first at a site find it known.
  u32 repeat = 1;
};
using Builder = std::function<void(Program&)>;

// The words of a function, jumped over by the code before them; answers its
// entry.
u32 function(Code& c, const std::function<void()>& body) {
  c.words({JUMP, UNPATCHED});
  const u32 over = c.here() - 1;
  const u32 entry = c.here();
  body();
  c.patch(over, c.here());
  return entry;
}

// A call of the one-argument function in slot fn as the code generator lays
// it out: the argument bound just above the caller's k slots, the frame
// raised, the call, the frame lowered, the result moved into dest (none
// when 0); as many times as the program repeats its calls.
void call(Program& p, u32 k, u32 fn, u32 argument, u32 dest) {
  Code& c = p.code;
  u32 loop = 0, exit = 0, one = 0;
  if (p.repeat > 1) {
    // The loop's constants follow the program's own.
    const u32 zero = c.integerConstant(0), times = c.integerConstant((s32)p.repeat);
    one = c.integerConstant(1);
    c.words({OPW(OP_SUBTRACT), R(14), zero, zero});
    loop = c.here();
    c.words({OPW(OP_LESS), R(15), R(14), times, BRANCH, R(15), loop + 8, UNPATCHED});
    exit = c.here() - 1;
  }
  c.words({BIND, L(k), argument, FRAME, k, CALL, 1, O(k - fn), FRAME, (u32) - (s32)k});
  if (dest) c.words({MOVE, dest, RES});
  if (p.repeat > 1) {
    c.words({OPW(OP_ADD), R(14), R(14), one, JUMP, loop});
    c.patch(exit, c.here());
  }
}

std::string describe(const ZytVariant* v) {
  if (!v) return "<null>";
  const auto* p = static_cast<const VariantImpl*>(v);
  char buffer[64];
  switch (p->kind()) {
    case VARIANT_INTEGER: return "integer " + std::to_string(p->integerValue());
    case VARIANT_FLOAT: {
      u32 bits = 0;
      const float f = p->floatValue();
      std::memcpy(&bits, &f, sizeof bits);
      std::snprintf(buffer, sizeof buffer, "float %08x ", bits);
      return buffer + str(v);
    }
    default: return "kind " + std::to_string(p->kind()) + " " + str(v);
  }
}

// Everything a run leaves that the code or its caller could tell. The pc,
// the line and the frames show while the run waits (an ended run starts
// again from its start).
struct EndState {
  ZyResult run = ZY_OK;
  bool running = false;
  u32 pc = 0, frames = 0, base = 0, mark = 0;
  s32 line = 0;
  std::vector<std::string> reports;
  std::vector<s32> lines;
  // The locations: r0..r7, the live slots L0.., res, the constants K0..,
  // then the captured values of each function found in them ("L1:0").
  std::vector<std::string> names, values, texts;
  // Per location, the first location holding the same variant (-1 for
  // none).
  std::vector<int> sharer;
  // The state at each wait before this one.
  std::vector<EndState> waits;

  int at(const std::string& name) const {
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == name) return (int)i;
    return -1;
  }
};

EndState collect(ZytExecution* e, Recorder* recorder, Program& p) {
  EndState s;
  ExecutionImpl* x = implOf(e);
  s.pc = x->pc();
  s.mark = p.mark;
  s.line = x->line();
  s.frames = x->frameCount();
  s.running = e->isRunning() != 0;
  for (const Recorder::Error& r : recorder->errors)
    s.reports.push_back(std::to_string(r.code) + " " + (r.nullText ? "<null>" : r.text) + " at line " +
                        std::to_string(r.line));
  s.lines = recorder->lines;
  std::vector<ZytVariant*> held;
  auto add = [&](const std::string& name, ZytVariant* v) {
    s.names.push_back(name);
    held.push_back(v);
  };
  for (u32 r = 0; r < kRegisters; ++r) add("r" + std::to_string(r), x->registerIfThere(r));
  StackImpl* stack = x->stackImpl();
  s.base = stack->base();
  for (u32 i = 0; i < stack->size(); ++i) add("L" + std::to_string(i), stack->slotIfThere(i));
  add("res", x->resultObject()->value());
  auto* unit = static_cast<ScriptImpl*>(p.code.unit.get());
  for (u32 i = 0; i < unit->constantCount(); ++i) add("K" + std::to_string(i), unit->constantAt(i));
  // The functions among the locations, captured ones included, each once.
  std::vector<const Com::Unknown*> seen;
  for (size_t i = 0; i < held.size(); ++i) {
    auto* v = static_cast<VariantImpl*>(held[i]);
    if (!v || v->kind() != VARIANT_FUNCTION) continue;
    const Com::Unknown* object = v->heldScript();
    bool known = false;
    for (const Com::Unknown* o : seen) known = known || o == object;
    if (known) continue;
    seen.push_back(object);
    ComRef<Com::Unknown> h;
    h.adopt(v->getScriptObject());
    ComRef<ZytFunction> f;
    f.adopt(queryRuntime<ZytFunction>(h.get()));
    for (s32 arity = 0; f && arity < 4; ++arity) {
      ComRef<ZytFunctionBranch> b;
      f->branch(arity, b.out());
      ComRef<ZytStack> closure;
      if (b) b->closure(closure.out());
      auto* captured = dynamic_cast<StackImpl*>(closure.get());
      for (u32 k = 0; captured && k < captured->size(); ++k)
        add(s.names[i] + ":" + std::to_string(k), captured->slotIfThere(k));
    }
  }
  for (size_t i = 0; i < held.size(); ++i) {
    s.values.push_back(describe(held[i]));
    s.texts.push_back(str(held[i]));
    int first = -1;
    for (size_t j = 0; held[i] && j <= i && first < 0; ++j)
      if (held[j] == held[i]) first = (int)j;
    s.sharer.push_back(first);
  }
  return s;
}

// The differences between two end states, one a line; empty when there
// are none.
std::string differences(const EndState& plain, const EndState& fast) {
  std::ostringstream out;
  if (plain.waits.size() != fast.waits.size()) {
    out << "waits: plain " << plain.waits.size() << ", fast " << fast.waits.size() << "\n";
    return out.str();
  }
  for (size_t i = 0; i < plain.waits.size(); ++i) {
    const std::string d = differences(plain.waits[i], fast.waits[i]);
    if (!d.empty()) out << "at wait " << i << ":\n" << d;
  }
  auto same = [&](const char* what, auto a, auto b) {
    if (a != b) out << what << ": plain " << a << ", fast " << b << "\n";
  };
  same("run", plain.run, fast.run);
  same("running", plain.running, fast.running);
  same("pc", plain.pc, fast.pc);
  same("line", plain.line, fast.line);
  same("frames", plain.frames, fast.frames);
  same("base", plain.base, fast.base);
  if (plain.reports != fast.reports) {
    out << "reports differ:";
    for (const std::string& r : plain.reports) out << " plain [" << r << "]";
    for (const std::string& r : fast.reports) out << " fast [" << r << "]";
    out << "\n";
  }
  if (plain.lines != fast.lines) out << "the lines the listeners heard differ\n";
  if (plain.names != fast.names) {
    out << "locations differ: plain";
    for (const std::string& n : plain.names) out << " " << n;
    out << "; fast";
    for (const std::string& n : fast.names) out << " " << n;
    out << "\n";
    return out.str();
  }
  const size_t n = plain.names.size();
  for (size_t i = 0; i < n; ++i)
    if (plain.values[i] != fast.values[i])
      out << plain.names[i] << ": plain " << plain.values[i] << ", fast " << fast.values[i] << "\n";
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j) {
      const bool p = plain.sharer[j] >= 0 && plain.sharer[j] == plain.sharer[i];
      const bool f = fast.sharer[j] >= 0 && fast.sharer[j] == fast.sharer[i];
      if (p != f)
        out << plain.names[i] << " and " << plain.names[j]
            << (p ? " share a variant the plain way only\n" : " share a variant the fast way only\n");
    }
  return out.str();
}

// The program run one way, its calls repeated as asked. Without a
// listener nothing hears of lines or reports: a call may then run
// differently (lines need not be told as they run).
EndState runWay(const Builder& build, bool plain, bool listened = true, u32 repeat = 1) {
  Program p;
  p.repeat = repeat;
  build(p);
  ComRef<ZytExecution> e = execution(p.code, p.frame);
  ComRef<Recorder> recorder;
  recorder.adopt(new Recorder);
  if (listened) e->addListener(recorder.get());
  setPlainRunForTests(plain);
  const ZyResult r = e->run();
  // A run waiting on its result goes on once the result is there.
  std::vector<EndState> waits;
  while (e->isRunning() && resultState(e.get()) == 0 && waits.size() < 8) {
    waits.push_back(collect(e.get(), recorder.get(), p));
    ComRef<MessageResult> result;
    e->result(result.out());
    result->setState(1);
  }
  setPlainRunForTests(false);
  EndState s = collect(e.get(), recorder.get(), p);
  s.run = r;
  s.waits = std::move(waits);
  return s;
}

// Hand-stated facts about an end state, separated by spaces: "X=text" (the
// location's text, "<null>" for none), "X~Y" (one variant), "X|Y" (two
// variants, or a null), "X!" (a variant no other location holds); "lines=a,b"
// (the lines the listeners heard), "pc=mark" (the program's mark), and
// "line=", "frames=", "base=" with a number.
void expectFacts(const EndState& s, const std::string& facts, const std::string& where) {
  std::istringstream in(facts);
  std::string fact;
  auto index = [&](const std::string& name) {
    const int i = s.at(name);
    EXPECT_GE(i, 0) << where << ": no location " << name;
    return i;
  };
  while (in >> fact) {
    SCOPED_TRACE(where + ": " + fact);
    if (fact == "pc=mark") {
      EXPECT_EQ(s.pc, s.mark);
      continue;
    }
    const std::pair<const char*, s64> numbers[] = {{"line=", s.line}, {"frames=", s.frames}, {"base=", s.base}};
    bool number = false;
    for (const auto& n : numbers) {
      if (fact.compare(0, std::strlen(n.first), n.first) != 0) continue;
      EXPECT_EQ(std::to_string(n.second), fact.substr(std::strlen(n.first)));
      number = true;
    }
    if (number) continue;
    if (fact.compare(0, 6, "lines=") == 0) {
      std::string heard;
      for (s32 l : s.lines) heard += (heard.empty() ? "" : ",") + std::to_string(l);
      EXPECT_EQ(heard, fact.substr(6));
      continue;
    }
    const size_t eq = fact.find('='), tilde = fact.find('~'), bar = fact.find('|');
    if (eq != std::string::npos) {
      const int i = index(fact.substr(0, eq));
      if (i < 0) continue;
      EXPECT_EQ(s.texts[i], fact.substr(eq + 1));
    } else if (tilde != std::string::npos || bar != std::string::npos) {
      const size_t cut = tilde != std::string::npos ? tilde : bar;
      const int i = index(fact.substr(0, cut)), j = index(fact.substr(cut + 1));
      if (i < 0 || j < 0) continue;
      const bool shared = s.sharer[i] >= 0 && s.sharer[i] == s.sharer[j];
      EXPECT_EQ(shared, tilde != std::string::npos);
    } else if (!fact.empty() && fact.back() == '!') {
      const int i = index(fact.substr(0, fact.size() - 1));
      if (i < 0) continue;
      EXPECT_GE(s.sharer[i], 0) << "holds no variant";
      for (size_t j = 0; j < s.names.size(); ++j) {
        if ((int)j == i || s.sharer[i] < 0) continue;
        EXPECT_NE(s.sharer[j], s.sharer[i]) << "shared with " << s.names[j];
      }
    } else {
      ADD_FAILURE() << "a fact of no known form";
    }
  }
}

class CallShare : public RuntimeTest {
protected:
  void TearDown() override {
    setPlainRunForTests(false);
    RuntimeTest::TearDown();
  }
};

struct Case {
  Case(std::string name, Builder build, std::string facts, std::string reports = "")
      : name(std::move(name)), build(std::move(build)), facts(std::move(facts)), reports(std::move(reports)) {}
  std::string name;
  Builder build;
  std::string facts;
  // The error reports, "; " between them.
  std::string reports;
  // Facts at the first wait, if the program waits.
  std::string waitFacts;
};

// The case run both ways: the same end state, and the facts and reports
// stated hold in it (but for the lines and reports where nothing listens).
// Then with each call repeated from its site, the two ways compared.
void expectBothWays(const Case& k) {
  for (const bool listened : {true, false}) {
    const EndState plain = runWay(k.build, true, listened);
    const EndState fast = runWay(k.build, false, listened);
    const std::string mode = listened ? "" : ", unheard";
    EXPECT_EQ(differences(plain, fast), "") << k.name << mode;
    for (const EndState* s : {&plain, &fast}) {
      const std::string where = k.name + mode + (s == &plain ? ", plain way" : ", fast way");
      std::string facts, fact;
      std::istringstream in(k.facts);
      while (in >> fact)
        if (listened || fact.compare(0, 6, "lines=") != 0) facts += fact + " ";
      expectFacts(*s, facts, where);
      std::string reports;
      for (const std::string& r : s->reports) reports += (reports.empty() ? "" : "; ") + r;
      EXPECT_EQ(reports, listened ? k.reports : "") << where;
      EXPECT_EQ(s->run, ZY_OK) << where;
      EXPECT_EQ(s->frames, 0u) << where;
      EXPECT_EQ(s->waits.empty(), k.waitFacts.empty()) << where;
      if (!s->waits.empty()) expectFacts(s->waits[0], k.waitFacts, where + ", waiting");
    }
    EXPECT_EQ(differences(runWay(k.build, true, listened, 3), runWay(k.build, false, listened, 3)), "")
        << k.name << mode << ", calls repeated";
  }
}

// --------------------------------------------------------------- cases

// A register saved into the callee's slot at entry and restored from it
// before RETURN (as the generator does) holds the dropped slot's variant:
// after the call it shares nothing, though it shared the caller's L1 before.
Case restoredRegister() {
  return {"restored register",
          [](Program& p) {
            Code& c = p.code;
            const u32 five = c.integerConstant(5), ten = c.integerConstant(10), mark = c.integerConstant(99);
            const u32 f = function(c, [&] {
              c.words({MOVE, L(1), R(1), DETACH, L(0), OPW(OP_ADD), R(1), L(0), ten, MOVE, RES, R(1)});
              c.words({MOVE, R(1), L(1), RETURN});
            });
            p.frame = 3;
            c.words({MAKE_FUNCTION, 1, f, L(0), MOVE, L(1), five, MOVE, R(1), L(1)});
            call(p, 3, 0, L(1), R(0));
            c.words({BIND, L(2), R(1), MOVE, L(2), mark});
          },
          "L1=5 L2=99 r1=99 r1~L2 r1|L1 r0=15 r0~res K0=5 K2=99"};
}

// A register moved from another that the callee then writes keeps the
// other's old variant, which nothing else holds: r1 = 7 after the first
// call, the argument plus one after a repeated one.
Case registerFromRegister() {
  return {"register moved from a register written after",
          [](Program& p) {
            Code& c = p.code;
            const u32 three = c.integerConstant(3), four = c.integerConstant(4), one = c.integerConstant(1);
            const u32 f = function(c, [&] {
              c.words({DETACH, L(0), MOVE, R(1), R(0), OPW(OP_ADD), R(0), L(0), one, MOVE, RES, R(0), RETURN});
            });
            p.frame = 3;
            c.words({MAKE_FUNCTION, 1, f, L(0), OPW(OP_ADD), R(0), three, four});
            call(p, 3, 0, four, 0);
          },
          "r0=5 r1=7 r0|r1 res=5 K1=4"};
}

// A register moved from the parameter before its DETACH shares the variant
// the caller bound: a constant's, or the caller's slot's.
Case parameterBeforeDetach(bool fromConstant, u32 detach = DETACH) {
  return {
      std::string(fromConstant ? "parameter before detach, bound to a constant"
                               : "parameter before detach, bound to a slot") +
          (detach == DETACH ? "" : " (local detach)"),
      [fromConstant, detach](Program& p) {
        Code& c = p.code;
        const u32 seven = c.integerConstant(7), one = c.integerConstant(1), mark = c.integerConstant(99),
                  four = c.integerConstant(4);
        const u32 f = function(c, [&] {
          c.words({MOVE, R(2), L(0), detach, L(0), OPW(OP_ADD), L(0), L(0), one, MOVE, RES, L(0), RETURN});
        });
        p.frame = 3;
        c.words({MAKE_FUNCTION, 1, f, L(0), MOVE, L(1), four});
        call(p, 3, 0, fromConstant ? seven : L(1), R(0));
            // r3 reads r2 before the caller writes through it.
        c.words({OPW(OP_MULTIPLY), R(3), R(2), one, BIND, L(2), R(2), MOVE, L(2), mark});
      },
      fromConstant ? "r3=7 K0=99 r2~K0 r2~L2 res=8 r0=8 r0~res L1=4 K3=4" : "r3=4 L1=99 r2~L1 r2~L2 res=5 r0=5 K0=7"};
}

// A register moved from a location inside the callee and left there at
// RETURN; the caller then writes through it and calls again. The closure's
// captured value starts as a variant of its own (3); the caller's L1 is 20.
Case leftAtReturn(const char* name, u32 source, const char* facts) {
  return {name,
          [source](Program& p) {
            Code& c = p.code;
            const u32 three = c.integerConstant(3), twenty = c.integerConstant(20), five = c.integerConstant(5),
                      mark = c.integerConstant(99), zero = c.integerConstant(0);
            (void)five;  // K2, a source of one case
            const u32 f =
                function(c, [&] { c.words({DETACH, L(0), OPW(OP_ADD), RES, L(0), L(1), MOVE, R(1), source, RETURN}); });
            p.frame = 3;
            c.words({MAKE_FUNCTION, 1, f, L(0), OPW(OP_ADD), R(3), three, zero, OPW(ADDCLOSURE), L(0), R(3)});
            c.words({OPW(OP_ADD), R(3), zero, zero, MOVE, L(1), twenty});
            call(p, 3, 0, L(1), R(0));
            c.words({BIND, L(2), R(1), MOVE, L(2), mark});
            call(p, 3, 0, L(1), R(4));
          },
          facts};
}

// Two registers moved from one callee slot (the parameter after its
// DETACH, or a slot the callee made) share its variant after the call.
Case twoRegistersOneSlot(bool parameter) {
  return {parameter ? "two registers from the parameter" : "two registers from a new slot",
          [parameter](Program& p) {
            Code& c = p.code;
            const u32 six = c.integerConstant(6), two = c.integerConstant(2), mark = c.integerConstant(9);
            const u32 f = function(c, [&] {
              const u32 s = parameter ? L(0) : L(3);
              if (parameter)
                c.words({DETACH, L(0), OPW(OP_MULTIPLY), L(0), L(0), two});
              else
                c.words({MOVE, L(3), six, OPW(OP_MULTIPLY), L(3), L(3), two});
              c.words({MOVE, R(1), s, MOVE, R(2), s, MOVE, RES, s, RETURN});
            });
            p.frame = 3;
            c.words({MAKE_FUNCTION, 1, f, L(0)});
            call(p, 3, 0, six, R(0));
            c.words({BIND, L(2), R(1), MOVE, L(2), mark});
          },
          "r1=9 r2=9 r1~r2 r1~L2 K0=6 res=12 r0=12 r0~res"};
}

// Writes in place into a callee slot that shares its variant.
Case closureSlotWrittenInPlace() {
  // The closure captured the caller's L1 (10); each call adds one to it.
  // Three calls from one site (a loop counting in L2), their results
  // summed in L4: 11 + 12 + 13.
  return {"closure slot written in place",
          [](Program& p) {
            Code& c = p.code;
            const u32 ten = c.integerConstant(10), one = c.integerConstant(1), zero = c.integerConstant(0),
                      three = c.integerConstant(3);
            const u32 f =
                function(c, [&] { c.words({OPW(OP_ADD), L(1), L(1), one, OPW(OP_ADD), RES, L(1), L(0), RETURN}); });
            p.frame = 5;
            c.words({MOVE, L(1), ten, MAKE_FUNCTION, 1, f, L(0), OPW(ADDCLOSURE), L(0), L(1)});
            c.words({MOVE, L(2), zero, MOVE, L(4), zero});
            const u32 loop = c.here();
            c.words({OPW(OP_LESS), R(5), L(2), three, BRANCH, R(5), loop + 8, UNPATCHED});
            const u32 exit = c.here() - 1;
            call(p, 5, 0, zero, R(0));
            c.words({OPW(OP_ADD), L(4), L(4), R(0), OPW(OP_ADD), L(2), L(2), one, JUMP, loop});
            c.patch(exit, c.here());
          },
          "L1=13 L0:0=13 L1~L0:0 r0=13 r0~res L4=36 L2=3 K0=10 K2=0"};
}

// The same through f, which calls g; g captured the caller's L1 and adds
// one to it. Three calls of f from one site: 11 + 12 + 13.
Case nestedClosureSlotWrittenInPlace() {
  return {"closure slot written in place by a nested call",
          [](Program& p) {
            Code& c = p.code;
            const u32 ten = c.integerConstant(10), one = c.integerConstant(1), zero = c.integerConstant(0),
                      three = c.integerConstant(3);
            const u32 g =
                function(c, [&] { c.words({OPW(OP_ADD), L(1), L(1), one, OPW(OP_ADD), RES, L(1), L(0), RETURN}); });
            const u32 f = function(
                c, [&] { c.words({DETACH, L(0), BIND, L(2), L(0), FRAME, 2, CALL, 1, O(1), FRAME, (u32)-2, RETURN}); });
            p.frame = 5;
            c.words({MOVE, L(1), ten, MAKE_FUNCTION, 1, g, L(2), OPW(ADDCLOSURE), L(2), L(1)});
            c.words({MAKE_FUNCTION, 1, f, L(0), OPW(ADDCLOSURE), L(0), L(2)});
            c.words({MOVE, L(3), zero, MOVE, L(4), zero});
            const u32 loop = c.here();
            c.words({OPW(OP_LESS), R(5), L(3), three, BRANCH, R(5), loop + 8, UNPATCHED});
            const u32 exit = c.here() - 1;
            call(p, 5, 0, zero, R(0));
            c.words({OPW(OP_ADD), L(4), L(4), R(0), OPW(OP_ADD), L(3), L(3), one, JUMP, loop});
            c.patch(exit, c.here());
          },
          "L1=13 L2:0=13 L1~L2:0 L0:0~L2 r0=13 r0~res L4=36 L3=3 K0=10 K2=0"};
}

// A callee with a line of its own, called three times from one site, each
// call after the caller's line 7; then the caller waits: the line then is
// the callee's (its last call, on plain values where nothing listens, told
// the execution its line all the same).
Case lineOfARepeatedCall() {
  Case k{"line of a repeated call",
         [](Program& p) {
           Code& c = p.code;
           const u32 zero = c.integerConstant(0), one = c.integerConstant(1), ten = c.integerConstant(10),
                     three = c.integerConstant(3);
           const u32 wait = c.type("waitHere");
           const u32 f = function(c, [&] { c.words({LINE, 41, DETACH, L(0), OPW(OP_ADD), RES, L(0), ten, RETURN}); });
           p.frame = 3;
           c.words({MAKE_FUNCTION, 1, f, L(0), MOVE, L(1), zero});
           const u32 loop = c.here();
           c.words({OPW(OP_LESS), R(5), L(1), three, BRANCH, R(5), loop + 8, UNPATCHED});
           const u32 exit = c.here() - 1;
           c.words({LINE, 7});
           call(p, 3, 0, L(1), R(0));
           c.words({OPW(OP_ADD), L(1), L(1), one, JUMP, loop});
           c.patch(exit, c.here());
           c.words({INVOKE, 0, wait, 0});
           p.mark = c.here();
         },
         "r0=12 L1=3 res=<null> lines=7,41,7,41,7,41"};
  k.waitFacts = "line=41 pc=mark frames=0 r0=12 L1=3";
  return k;
}

Case parameterWrittenInPlace() {
  // Never detached: the caller's L1 (10) goes up by one each call.
  return {"parameter written in place",
          [](Program& p) {
            Code& c = p.code;
            const u32 ten = c.integerConstant(10), one = c.integerConstant(1);
            const u32 f = function(c, [&] { c.words({OPW(OP_ADD), L(0), L(0), one, MOVE, RES, L(0), RETURN}); });
            p.frame = 3;
            c.words({MOVE, L(1), ten, MAKE_FUNCTION, 1, f, L(0)});
            call(p, 3, 0, L(1), R(0));
            call(p, 3, 0, L(1), R(1));
          },
          "L1=12 r0=11 r1=12 K0=10"};
}

Case constantBoundSlotWrittenInPlace() {
  // The callee's L1 bound to the constant 50, then given its parameter
  // (10): the constant is 10 from then on, for the callee and the caller.
  return {"slot bound to a constant written in place",
          [](Program& p) {
            Code& c = p.code;
            const u32 ten = c.integerConstant(10), one = c.integerConstant(1), zero = c.integerConstant(0),
                      fifty = c.integerConstant(50);
            const u32 f = function(
                c, [&] { c.words({BIND, L(1), fifty, MOVE, L(1), L(0), OPW(OP_ADD), RES, fifty, one, RETURN}); });
            p.frame = 3;
            c.words({MOVE, L(1), ten, MAKE_FUNCTION, 1, f, L(0)});
            call(p, 3, 0, L(1), R(0));
            c.words({OPW(OP_ADD), R(2), fifty, zero});
          },
          "K3=10 res=11 r0=11 r2=10 L1=10 K0=10"};
}

Case outerSlotWrittenInPlace() {
  // The caller's L2 bound to its L1 (10): the callee writes its argument
  // (0) plus one into O1 (the caller's L2), reads O2 (the caller's L1).
  return {"outer slot written in place",
          [](Program& p) {
            Code& c = p.code;
            const u32 ten = c.integerConstant(10), one = c.integerConstant(1), zero = c.integerConstant(0);
            const u32 f = function(c, [&] { c.words({OPW(OP_ADD), O(1), L(0), one, MOVE, RES, O(2), RETURN}); });
            p.frame = 3;
            c.words({MOVE, L(1), ten, BIND, L(2), L(1), MAKE_FUNCTION, 1, f, L(0)});
            call(p, 3, 0, zero, R(0));
          },
          "L1=1 L2=1 L1~L2 res=1 r0=1 K2=0 K0=10"};
}

// RESULT written three times in the callee, registers moved from it in
// between and at the end: the argument (4), 4 + 10, then 3. r2 shares the
// caller's L2 (4) until the callee moves RESULT into it. The caller then
// writes 99 through the last one.
Case resultWrittenSeveralTimes() {
  return {"result written several times",
          [](Program& p) {
            Code& c = p.code;
            const u32 four = c.integerConstant(4), ten = c.integerConstant(10), three = c.integerConstant(3),
                      mark = c.integerConstant(99);
            const u32 f = function(c, [&] {
              c.words({MOVE, RES, L(0), MOVE, R(1), RES, OPW(OP_ADD), RES, R(1), ten, MOVE, R(2), RES});
              c.words({MOVE, RES, three, MOVE, R(3), RES, RETURN});
            });
            p.frame = 3;
            c.words({MAKE_FUNCTION, 1, f, L(0), MOVE, L(2), four, MOVE, R(2), L(2)});
            call(p, 3, 0, four, R(0));
            c.words({BIND, L(1), R(3), MOVE, L(1), mark});
          },
          "r1=4 r2=14 r3=99 r0=99 res=99 L1=99 L2=4 r0~r3 r0~res r3~L1 r1! r2! K0=4 K2=3"};
}

// A comparison into r1 followed by a BRANCH on r2, which holds the
// opposite truth: the branch goes by r2. In the callee, x < 10 with x = 4
// is true and r2 is 10 < x, false: 200 + x; at the top, 4 < 10 again
// with r2 true: 30.
Case branchOnAnotherRegister() {
  return {"branch on another register",
          [](Program& p) {
            Code& c = p.code;
            const u32 four = c.integerConstant(4), ten = c.integerConstant(10), hundred = c.integerConstant(100),
                      twoHundred = c.integerConstant(200), twenty = c.integerConstant(20), thirty = c.integerConstant(30);
            const u32 f = function(c, [&] {
              c.words({OPW(OP_LESS), R(2), ten, L(0), OPW(OP_LESS), R(1), L(0), ten, BRANCH, R(2), UNPATCHED,
                       UNPATCHED});
              const u32 targets = c.here() - 2;
              c.patch(targets, c.here());
              c.words({OPW(OP_ADD), RES, L(0), hundred, RETURN});
              c.patch(targets + 1, c.here());
              c.words({OPW(OP_ADD), RES, L(0), twoHundred, RETURN});
            });
            p.frame = 3;
            c.words({MAKE_FUNCTION, 1, f, L(0)});
            call(p, 3, 0, four, R(0));
            c.words({OPW(OP_LESS), R(2), four, ten, OPW(OP_LESS), R(1), ten, four, BRANCH, R(2), UNPATCHED,
                     UNPATCHED});
            const u32 targets = c.here() - 2;
            c.patch(targets + 1, c.here());
            c.words({MOVE, R(3), twenty, JUMP, UNPATCHED});
            const u32 over = c.here() - 1;
            c.patch(targets, c.here());
            c.words({MOVE, R(3), thirty});
            c.patch(over, c.here());
          },
          "r0=204 r1=false r2=true r3=30"};
}

// LINE inside the callee, and a division by zero in it into a register
// (which then holds nothing) and into its parameter slot (emptied in
// place): each reported with the callee's line.
Case failingOperator(bool floats, u32 op) {
  std::string facts = floats ? "L1=2.5 r2=2.5" : "L1=8 r2=8";
  facts += " r2~L1 r1=<null> res=none r0~res";
  facts += floats ? " r3=3.5" : " r3=9";
  facts += " lines=5,21,22,6";
  const std::string name = op == OP_DIVIDE ? "/" : "%";
  const std::string reports = "14 " + name + " at line 21; 14 " + name + " at line 22";
  return {floats            ? "float division by zero in the callee"
          : op == OP_DIVIDE ? "division by zero in the callee"
                            : "remainder by zero in the callee",
          [floats, op](Program& p) {
            Code& c = p.code;
            const u32 x = floats ? c.floatConstant(2.5f) : c.integerConstant(8);
            const u32 zero = floats ? c.floatConstant(0.0f) : c.integerConstant(0);
            const u32 one = floats ? c.floatConstant(1.0f) : c.integerConstant(1);
            const u32 f = function(c, [&] {
              c.words({LINE, 21, MOVE, R(2), L(0), DETACH, L(0), OPW(op), R(1), L(0), zero});
              c.words({LINE, 22, OPW(op), L(0), L(0), zero, MOVE, RES, L(0), RETURN});
            });
            p.frame = 3;
            c.words({LINE, 5, MAKE_FUNCTION, 1, f, L(0), MOVE, L(1), x});
            call(p, 3, 0, L(1), R(0));
            c.words({LINE, 6, OPW(OP_ADD), R(3), L(1), one});
          },
          facts, reports};
}

// A wait inside the callee (a message whose reply is not there yet): while
// it waits the run stands just after the send, in the callee's frame (base
// 3) at its line, the result emptied by the send; once the reply is there
// the callee goes on, 5 + 1 + 1.
Case waitInTheCallee() {
  Case k{"wait in the callee",
         [](Program& p) {
           Code& c = p.code;
           const u32 five = c.integerConstant(5), one = c.integerConstant(1);
           const u32 wait = c.type("waitHere");
           const u32 f = function(c, [&] {
             c.words({LINE, 31, MOVE, R(1), L(0), DETACH, L(0), OPW(OP_ADD), L(0), L(0), one, INVOKE, 0, wait, 0});
             p.mark = c.here();
             c.words({LINE, 32, OPW(OP_ADD), RES, L(0), one, RETURN});
           });
           p.frame = 3;
           c.words({LINE, 3, MAKE_FUNCTION, 1, f, L(0), MOVE, L(1), five});
           call(p, 3, 0, L(1), R(0));
           c.words({LINE, 4});
         },
         "res=7 r0=7 r0~res r1=5 r1~L1 lines=3,31,32,4"};
  k.waitFacts = "pc=mark line=31 frames=1 base=3 res=<null> r1~L1 L3=6 L1=5";
  return k;
}

// A string argument: the callee appends to its own copy, the register
// moved before the DETACH shares the caller's string.
Case stringArgument() {
  return {"string argument",
          [](Program& p) {
            Code& c = p.code;
            const u32 ab = c.textConstant("ab"), tail = c.textConstant("c"), one = c.integerConstant(1);
            const u32 f = function(c, [&] {
              c.words({MOVE, R(1), L(0), DETACH, L(0), OPW(OP_ADD), L(0), L(0), tail, OPW(OP_ADD), RES, L(0), one});
              c.words({RETURN});
            });
            p.frame = 3;
            c.words({MAKE_FUNCTION, 1, f, L(0), MOVE, L(1), ab});
            call(p, 3, 0, L(1), R(0));
            c.words({BIND, L(2), R(1), MOVE, L(2), tail});
          },
          "res=abc1 r0~res L1=c r1=c r1~L1 K0=ab K1=c"};
}

// "c := c + x" as the generator lays it out (the ADD into a register, the
// ASSIGN of the register to c) on a collection that only the callee's L1
// holds: the register, which shared the parameter before, then holds the
// sum, which the callee answers: #() + #(4) = #(4).
Case collectionGrownInPlace() {
  return {"collection grown in place",
          [](Program& p) {
            Code& c = p.code;
            const u32 four = c.integerConstant(4);
            const u32 f = function(c, [&] {
              c.words({DETACH, L(0), NEW_VALUE, VARIANT_COLLECTION, L(1), NEW_VALUE, VARIANT_COLLECTION, R(2)});
              c.words({OPW(APPEND), R(2), L(0), MOVE, R(1), L(0)});
              c.words({OPW(OP_ADD), R(1), L(1), R(2), ASSIGN, OP_ASSIGN, L(1), R(1), MOVE, RES, R(1), RETURN});
            });
            p.frame = 3;
            c.words({MAKE_FUNCTION, 1, f, L(0)});
            call(p, 3, 0, four, R(0));
          },
          "res=#(4) r0~res r1=#(4) r1|res r2=#(4) r1|r2 K0=4"};
}

// f calls the function it captured from the caller's L1, x + 10; between
// two calls of f the caller puts x + 100 there: in place into L1's variant
// (the closure's too) or by binding L1 to a new variant (the closure keeps
// the first).
Case replacedCallee(bool inPlace) {
  return {inPlace ? "callee replaced in place" : "callee replaced by a new binding",
          [inPlace](Program& p) {
            Code& c = p.code;
            const u32 one = c.integerConstant(1), ten = c.integerConstant(10), hundred = c.integerConstant(100);
            const u32 g1 = function(c, [&] { c.words({OPW(OP_ADD), RES, L(0), ten, RETURN}); });
            const u32 g2 = function(c, [&] { c.words({OPW(OP_ADD), RES, L(0), hundred, RETURN}); });
            const u32 f =
                function(c, [&] { c.words({BIND, L(2), L(0), FRAME, 2, CALL, 1, O(1), FRAME, (u32)-2, RETURN}); });
            p.frame = 3;
            c.words({MAKE_FUNCTION, 1, g1, L(1), MAKE_FUNCTION, 1, f, L(0), OPW(ADDCLOSURE), L(0), L(1)});
            call(p, 3, 0, one, R(0));
            if (inPlace)
              c.words({MAKE_FUNCTION, 1, g2, L(1)});
            else
              c.words({MAKE_FUNCTION, 1, g2, R(2), BIND, L(1), R(2)});
            call(p, 3, 0, one, R(1));
          },
          inPlace ? "r0=11 r1=101 res=101 L1~L0:0" : "r0=11 r1=11 res=11 L1|L0:0 L1~r2"};
}

// fib(n) with the generator's calling convention (registers saved at
// entry into L2 and L3, restored before RETURN; the function captured in
// its own L1), the answer in r2; the caller's r0 (1000) and r1 (2000) come
// back as they were.
Builder fibonacci(s32 number) {
  return [number](Program& p) {
    Code& c = p.code;
    const u32 one = c.integerConstant(1), two = c.integerConstant(2), n = c.integerConstant(number),
              a = c.integerConstant(1000), b = c.integerConstant(2000), zero = c.integerConstant(0);
    const u32 f = function(c, [&] {
      c.words({MOVE, L(3), R(1), MOVE, L(2), R(0), DETACH, L(0)});
      c.words({OPW(OP_LESS_EQUAL), R(0), L(0), two, BRANCH, R(0), UNPATCHED, UNPATCHED});
      const u32 branch = c.here() - 2;
      c.patch(branch + 1, c.here());
      c.words({OPW(OP_SUBTRACT), R(0), L(0), one, BIND, L(4), R(0), FRAME, 4, CALL, 1, O(3), FRAME, (u32)-4});
      c.words({MOVE, R(0), RES, OPW(OP_SUBTRACT), R(1), L(0), two, BIND, L(4), R(1), FRAME, 4, CALL, 1, O(3)});
      c.words({FRAME, (u32)-4, MOVE, R(1), RES, OPW(OP_ADD), R(0), R(0), R(1), MOVE, RES, R(0), JUMP});
      const u32 toEnd = c.here();
      c.words({UNPATCHED});
      c.patch(branch, c.here());
      c.words({MOVE, RES, one});
      c.patch(toEnd, c.here());
      c.words({MOVE, R(1), L(3), MOVE, R(0), L(2), RETURN});
    });
    p.frame = 2;
    c.words({OPW(OP_ADD), R(0), a, zero, OPW(OP_ADD), R(1), b, zero});
    c.words({MAKE_FUNCTION, 1, f, L(1), OPW(ADDCLOSURE), L(1), L(1)});
    call(p, 2, 1, n, R(2));
  };
}

// countdown(20) adds each n into the total it captured (the caller's L1,
// 0) and calls itself with n - 1 down to 0: 20 + 19 + ... + 0 = 210.
Case countdown() {
  return {"countdown",
          [](Program& p) {
            Code& c = p.code;
            const u32 zero = c.integerConstant(0), one = c.integerConstant(1), twenty = c.integerConstant(20);
            const u32 f = function(c, [&] {
              c.words({DETACH, L(0), OPW(OP_ADD), L(1), L(1), L(0)});
              c.words({OPW(OP_LESS_EQUAL), R(0), L(0), zero, BRANCH, R(0), UNPATCHED, UNPATCHED});
              const u32 branch = c.here() - 2;
              c.patch(branch + 1, c.here());
              c.words({OPW(OP_SUBTRACT), R(0), L(0), one, BIND, L(3), R(0), FRAME, 3, CALL, 1, O(1), FRAME, (u32)-3});
              c.patch(branch, c.here());
              c.words({MOVE, RES, L(1), RETURN});
            });
            p.frame = 3;
            c.words({MOVE, L(1), zero, MAKE_FUNCTION, 1, f, L(0), OPW(ADDCLOSURE), L(0), L(1)});
            c.words({OPW(ADDCLOSURE), L(0), L(0)});
            call(p, 3, 0, twenty, R(0));
          },
          "res=210 r0=210 L1=210 L0:0=210 L1~L0:0 L0~L0:1 K2=20 K0=0"};
}

// ------------------------------------------------------- random callees

// Random straight-line bodies for f (which may call g, and itself while a
// counter in r7 stays below a limit) and g, called once or twice, one to
// three times over, by a harness that writes through random locations
// after each call. Every program ends:
// no loops, and the counter only grows. Each instruction is also listed.
class CalleeMaker {
public:
  explicit CalleeMaker(u32 seed) : m_seed(seed) {}

  void make(Program& p, std::string* listing) {
    m_listing = listing;
    listing->clear();
    Code& c = p.code;
    m_c = &c;
    // Half the programs keep to numbers the way compiled code does (each
    // body detaches its parameter, writes only into slots of its own, no
    // texts, no ASSIGN, integers mostly): calls that can run on plain
    // values.
    m_numbers = pick(2) == 0;
    if (m_numbers) note("(numbers)");
    // K0..K9 are the sources' constants, K10 the recursion's limit, K11
    // the constant f captures, K12 how many times the caller's loop runs,
    // K13..K16 the operators' right operands, K17 the counters' step.
    // Nothing shares K10 and K12..K17, so nothing writes them: the loop
    // and the recursion end, and a text grows by a few characters an
    // operator at most (never doubled).
    for (s32 i : {0, 1, 2, 7, -3}) c.integerConstant(i);
    for (float f : {0.5f, 2.0f, 0.0f}) c.floatConstant(f);
    c.textConstant("a");
    c.textConstant("bc");
    c.integerConstant(2 + pick(3));
    c.integerConstant(5);
    const u32 times = 1 + pick(3);
    c.integerConstant((s32)times);
    c.integerConstant(0);
    c.integerConstant(3);
    c.floatConstant(0.0f);
    c.floatConstant(1.5f);
    c.integerConstant(1);
    note("0: JUMP main");
    c.words({JUMP, UNPATCHED});
    const u32 over = c.here() - 1;
    note("f:");
    const u32 f = c.here();
    body(true);
    note("g:");
    const u32 g = c.here();
    body(false);
    c.patch(over, c.here());
    note("main:");
    p.frame = 6;
    put("MOVE", {MOVE, L(2), C(3)});
    put("MOVE", {MOVE, L(3), C(m_numbers ? 4 : 9)});
    put("MOVE", {MOVE, L(4), C(m_numbers ? 2 : 5)});
    // The caller's L5 is a constant's variant now and then.
    if (pick(3))
      put("MOVE", {MOVE, L(5), C(2)});
    else
      put("BIND", {BIND, L(5), C(2)});
    put("MAKE_FUNCTION", {MAKE_FUNCTION, 1, g, L(0)});
    put("ADDCLOSURE", {OPW(ADDCLOSURE), L(0), L(4)});
    put("MAKE_FUNCTION", {MAKE_FUNCTION, 1, f, L(1)});
    for (u32 captured : {L(1), L(0), L(2), C(11)}) put("ADDCLOSURE", {OPW(ADDCLOSURE), L(1), captured});
    put("-", {OPW(OP_SUBTRACT), R(7), C(0), C(0)});
    // In numbers, every register and the result start as integers.
    for (u32 r = 0; r < 4; ++r)
      if (m_numbers || pick(2)) put("MOVE", {MOVE, R(r), m_numbers ? C(pick(5)) : mainSource()});
    if (m_numbers) put("MOVE", {MOVE, RES, C(pick(5))});
    // The calls and their observers, in a loop (r14 counting, r15 its
    // test) when they run more than once: calls after the first at a site
    // find it known.
    put("-", {OPW(OP_SUBTRACT), R(14), C(0), C(0)});
    const u32 loop = c.here();
    put("<", {OPW(OP_LESS), R(15), R(14), C(12)});
    put("BRANCH", {BRANCH, R(15), loop + 8, UNPATCHED});
    const u32 exit = c.here() - 1;
    for (int calls = 1 + pick(2); calls > 0; --calls) {
      callWords(6, mainSource(), O(5), R(pick(4)));
      for (int j = pick(4); j > 0; --j) observe();
    }
    put("+", {OPW(OP_ADD), R(14), R(14), C(17)});
    put("JUMP", {JUMP, loop});
    c.patch(exit, c.here());
  }

private:
  int pick(int range) {
    m_seed = m_seed * 1103515245u + 12345u;
    return (int)((m_seed >> 16) % (u32)range);
  }

  // An operand's name; other words as signed numbers.
  static std::string name(u32 word) {
    if (word == RES) return "RES";
    const std::string n = std::to_string(word & 0xFFFFFF);
    switch (word >> 24) {
      case CONSTANT: return "K" + n;
      case LOCAL: return "L" + n;
      case OUTER: return "O" + n;
      case REGISTER: return "r" + n;
      default: return std::to_string((s32)word);
    }
  }

  void note(const std::string& text) { *m_listing += text + "\n"; }
  // Appends one instruction's words, listed with its operands.
  void put(const char* mnemonic, std::initializer_list<u32> words) {
    std::string line = std::to_string(m_c->here()) + ": " + mnemonic;
    for (auto w = words.begin() + 1; w != words.end(); ++w) line += " " + name(*w);
    note(line);
    m_c->words(words);
  }
  // A call as the generator lays it out, above a frame of k slots.
  void callWords(u32 k, u32 argument, u32 callee, u32 dest) {
    put("BIND", {BIND, L(k), argument});
    put("FRAME", {FRAME, k});
    put("CALL", {CALL, 1, callee});
    put("FRAME", {FRAME, (u32) - (s32)k});
    if (dest) put("MOVE", {MOVE, dest, RES});
  }

  // L1 and L2 hold f and g: written seldom, never read. A function read
  // could be written into a constant, and a function in its code's own
  // pool would keep that code (and itself) for good; compiled code never
  // writes into a constant.
  u32 plainLocal() {
    static const u32 kPlain[] = {0, 3, 4, 5};
    return L(kPlain[pick(4)]);
  }
  u32 local() { return pick(12) == 0 ? L(1 + pick(2)) : plainLocal(); }
  u32 outer() { return O(1 + pick(3)); }
  u32 reg() { return R(pick(4)); }
  u32 source() {
    switch (pick(5)) {
      case 0: return reg();
      case 1: return plainLocal();
      case 2: return outer();
      case 3: return C(pick(m_numbers ? 5 : 10));
      default: return pick(2) ? RES : plainLocal();
    }
  }
  // In numbers, mostly 3 (an integer, not zero).
  u32 right() { return C(m_numbers ? (pick(8) ? 14 : 13) : 13 + pick(4)); }
  u32 slot() {
    if (m_numbers) return L(pick(3) ? 5 : 0);
    return pick(4) ? local() : outer();
  }
  u32 dest() {
    switch (pick(4)) {
      case 0:
      case 1: return reg();
      case 2: return slot();
      default: return RES;
    }
  }
  u32 mainSource() {
    switch (pick(4)) {
      case 0: return L(2 + pick(4));
      case 1: return C(pick(m_numbers ? 5 : 10));
      case 2: return reg();
      default: return RES;
    }
  }

  // An operator of the first n in the table, with its name.
  std::pair<u32, const char*> op(int n) {
    static const std::pair<u32, const char*> kOperators[] = {
        {OP_ADD, "+"},       {OP_SUBTRACT, "-"},    {OP_MULTIPLY, "*"}, {OP_DIVIDE, "/"},         {OP_MODULO, "%"},
        {OP_LESS, "<"},      {OP_LESS_EQUAL, "<="}, {OP_GREATER, ">"},  {OP_GREATER_EQUAL, ">="}, {OP_EQUAL, "="},
        {OP_NOT_EQUAL, "!="}};
    // In numbers, mostly arithmetic that stays integer.
    return kOperators[m_numbers && n > 3 && pick(4) ? pick(3) : pick(n)];
  }

  void instruction() {
    const int k = pick(100);
    if (k < 18) {
      put("MOVE", {MOVE, dest(), source()});
    } else if (k < 28) {
      put("BIND", {BIND, slot(), source()});
    } else if (k < 33) {
      put("DETACH", {DETACH, slot()});
    } else if (k < 37) {
      put("DETACH_LOCAL", {DETACH_LOCAL, m_numbers ? slot() : local()});
    } else if (k < 60 || (m_numbers && k < 80)) {
      const auto o = op(11);
      put(o.second, {OPW(o.first), dest(), source(), right()});
    } else if (k < 68) {
      // "x := x op y" as the generator lays it out.
      const auto o = op(3);
      const u32 d = reg(), x = slot();
      put(o.second, {OPW(o.first), d, x, right()});
      put("ASSIGN :=", {ASSIGN, OP_ASSIGN, x, d});
    } else if (k < 74) {
      // An operator's result bound to a slot.
      const auto o = op(5);
      const u32 d = reg();
      put(o.second, {OPW(o.first), d, source(), right()});
      put("BIND", {BIND, local(), d});
    } else if (k < 80) {
      put("ASSIGN :=", {ASSIGN, OP_ASSIGN, pick(2) ? reg() : slot(), source()});
    } else if (k < 86) {
      put("LINE", {LINE, (u32)(10 + pick(90))});
    } else if (k < 94) {
      put("MOVE", {MOVE, reg(), RES});
    } else {
      put("MOVE", {MOVE, RES, source()});
    }
  }

  // A body of a few to a dozen instructions; f's may call g (captured in
  // its L2) and itself (captured in its L1) while the counter allows.
  void body(bool outer) {
    if (m_numbers) {
      put("DETACH", {DETACH, L(0)});
      put("MOVE", {MOVE, L(5), C(pick(5))});
    }
    const int n = 3 + pick(10);
    const int callAt = outer && pick(2) ? pick(n + 1) : -1;
    const int recurseAt = outer && pick(2) ? pick(n + 1) : -1;
    for (int i = 0; i <= n; ++i) {
      if (i == callAt) callWords(6, source(), O(4), 0);
      if (i == recurseAt) {
        put("+", {OPW(OP_ADD), R(7), R(7), C(17)});
        put("<", {OPW(OP_LESS), R(6), R(7), C(10)});
        // The call's five instructions take 13 words.
        const u32 at = m_c->here() + 4;
        put("BRANCH", {BRANCH, R(6), at, at + 13});
        callWords(6, source(), O(5), reg());
      }
      if (i < n) instruction();
    }
    put("RETURN", {RETURN});
  }

  // Writes through a random location: a caller's slot bound to it takes
  // a value; or a register reads it.
  void observe() {
    static const u32 kFrom[] = {R(0), R(1), R(2), R(3), L(2), L(3), L(4), L(5), RES, C(0), C(3), C(11)};
    const u32 from = kFrom[pick(12)];
    if (pick(3)) {
      const u32 at = L(2 + pick(4));
      put("BIND", {BIND, at, from});
      put("MOVE", {MOVE, at, C(pick(m_numbers ? 5 : 10))});
    } else {
      put("+", {OPW(OP_ADD), reg(), from, right()});
    }
  }

  u32 m_seed;
  bool m_numbers = false;
  Code* m_c = nullptr;
  std::string* m_listing = nullptr;
};

// Sharing made in the callee, seen by the caller after the call.
TEST_F(CallShare, SharingSurvivesTheCallAsThePlainWayLeavesIt) {
  // A message sent waits for its reply.
  host->onDispatch = [](FakeHost*, Message*, MessageResult* result) -> ZyResult {
    result->setState(0);
    return ZY_OK;
  };
  const Case cases[] = {
      restoredRegister(),
      registerFromRegister(),
      parameterBeforeDetach(true),
      parameterBeforeDetach(false),
      parameterBeforeDetach(true, DETACH_LOCAL),
      // The captured value (3), the caller's L1 through O2, the constant 5,
      // RESULT: the caller writes 99 through r1, then calls with L1 again (r1
      // moved from the callee's location once more).
      leftAtReturn("register from a closure slot", L(1), "L0:0=99 r1~L0:0 r1~L2 r4=119 res=119 r0=23 L1=20"),
      leftAtReturn("register from an outer slot", O(2), "L1=99 r1~L1 r1~L2 r4=102 res=102 r0=23 L0:0=3"),
      leftAtReturn("register from a constant", C(2), "K2=99 r1~K2 r4=23 r0=23 L1=20 L0:0=3"),
      leftAtReturn("register from the result", RES, "r0=99 r0~L2 r0|r1 r1=23 r1~res r4~res L0:0=3"),
      twoRegistersOneSlot(true),
      twoRegistersOneSlot(false),
      closureSlotWrittenInPlace(),
      nestedClosureSlotWrittenInPlace(),
      parameterWrittenInPlace(),
      constantBoundSlotWrittenInPlace(),
      outerSlotWrittenInPlace(),
      resultWrittenSeveralTimes(),
      branchOnAnotherRegister(),
      stringArgument(),
      collectionGrownInPlace(),
      waitInTheCallee(),
      lineOfARepeatedCall(),
      replacedCallee(true),
      replacedCallee(false),
  };
  // Calls repeated from one site run on plain values where they can.
  const u64 before = callsRunOnValues();
  for (const Case& k : cases) expectBothWays(k);
  EXPECT_GT(callsRunOnValues(), before);
}

// A call into a function of another code unit, known at its site from the
// caller's first run; then a word of the callee's unit changes (the form
// decoded from its words goes): the caller's next run runs the new word.
// The callee is x + 10, then x * 10; x is 4.
TEST_F(CallShare, ACallIntoAnotherUnitRunsTheCalleesWordsAsTheyNowAre) {
  for (const bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "plain way" : "fast way");
    Code callee;
    const u32 ten = callee.integerConstant(10);
    const u32 entry = function(callee, [&] { callee.words({OPW(OP_ADD), RES, L(0), ten, RETURN}); });
    callee.words({MAKE_FUNCTION, 1, entry, L(0), MOVE, RES, L(0)});
    ComRef<ZytExecution> made = execution(callee, 1);
    ASSERT_EQ(made->run(), ZY_OK);
    const VariantRef function = resultOf(made.get());
    ASSERT_TRUE(function);
    Code caller;
    const u32 f = caller.constant(function.get()), four = caller.integerConstant(4);
    caller.words({MOVE, L(0), f, BIND, L(1), four, FRAME, 1, CALL, 1, O(1), FRAME, (u32)-1, MOVE, R(0), RES});
    setPlainRunForTests(plain);
    std::vector<std::string> answers;
    for (int run = 0; run < 3; ++run) {
      if (run == 2) callee.patch(entry, OPW(OP_MULTIPLY));
      ComRef<ZytExecution> e = execution(caller, 2);
      EXPECT_EQ(e->run(), ZY_OK);
      answers.push_back(str(resultOf(e.get()).get()));
    }
    setPlainRunForTests(false);
    EXPECT_EQ(answers, (std::vector<std::string>{"14", "14", "40"}));
  }
}

TEST_F(CallShare, FailuresAndLinesInTheCalleeAreReportedAsThePlainWayReportsThem) {
  for (const Case& k :
       {failingOperator(false, OP_DIVIDE), failingOperator(false, OP_MODULO), failingOperator(true, OP_DIVIDE)})
    expectBothWays(k);
}

TEST_F(CallShare, RecursionGivesTheValuesWorkedOutByHand) {
  // fib(15) = 610, each register restored in a variant of its own.
  const Case fib{"fibonacci", fibonacci(15), "res=610 r2=610 r2~res r0=1000 r1=2000 r0! r1! K2=15 L1~L1:0"};
  // fib's calls run on plain values; the countdown's write into the
  // captured total, which the closure shares, gives each call back.
  const u64 before = callsRunOnValues();
  expectBothWays(fib);
  EXPECT_GT(callsRunOnValues(), before) << "no call ran on plain values";
  expectBothWays(countdown());
}

// A callee read from an outer slot below the stack's bottom is reported as
// often either way: the fast loop's call reads it without a report before
// the general way reads it again.
TEST_F(CallShare, AnOuterCalleeBelowTheStackIsReportedAsOftenEitherWay) {
  const Builder build = [](Program& p) {
    Code& c = p.code;
    const u32 four = c.integerConstant(4);
    p.frame = 3;
    c.words({BIND, L(3), four, FRAME, 3, CALL, 1, O(9), FRAME, (u32)-3});
  };
  u32 told[2] = {0, 0};
  for (const bool plain : {true, false}) {
    const u32 before = Utils::Log::global()->messageCount(Utils::LOG_ERROR);
    runWay(build, plain, true, 3);
    told[plain] = Utils::Log::global()->messageCount(Utils::LOG_ERROR) - before;
  }
  EXPECT_GT(told[true], 0u);
  EXPECT_EQ(told[false], told[true]);
}

// fib(8) = 21 the fast way with each request of the run refused in turn:
// the run gives the whole answer or answers out of memory, the code's
// constants are as they were, the same code then runs whole with memory
// (nothing half-made kept in it), and nothing is kept once it goes.
TEST_F(CallShare, ARecursiveCallShortOfMemoryGivesTheWholeAnswerOrSaysSo) {
  const Builder build = fibonacci(8);
  // The answer, r0 and r1 as the caller left them, fib(8) in r2; -1 for
  // none.
  auto runOnce = [](Program& p, s32 out[3]) -> ZyResult {
    ComRef<ZytExecution> e;
    e.adopt(createRuntimeObject<ZytExecution>(CLSID_ExecutionImpl));
    if (!e) return ZY_E_OUTOFMEMORY;
    e->setScript(p.code.unit.get());
    e->setFrameSize(p.frame);
    const ZyResult r = e->run();
    for (u32 i = 0; i < 3; ++i) {
      const auto* v = static_cast<const VariantImpl*>(implOf(e.get())->registerIfThere(i));
      out[i] = v && v->kind() == VARIANT_INTEGER ? v->integerValue() : -1;
    }
    return r;
  };
  auto constantsAsBuilt = [](Program& p) {
    auto* unit = static_cast<ScriptImpl*>(p.code.unit.get());
    const s32 expected[] = {1, 2, 8, 1000, 2000, 0};
    bool same = unit->constantCount() == 6;
    for (u32 i = 0; same && i < 6; ++i)
      same = static_cast<const VariantImpl*>(unit->constantAt(i))->integerValue() == expected[i];
    return same;
  };
  {
    // Once whole first: what the process makes once is there before the
    // sweep counts.
    Program p;
    build(p);
    s32 got[3];
    ASSERT_EQ(runOnce(p, got), ZY_OK);
    ASSERT_EQ(got[2], 21);
  }
  allocsweep::sweep("recursive call", [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    {
      std::unique_ptr<Program> p;
      {
        allocsweep::Unrefused building;
        p.reset(new Program);
        build(*p);
      }
      s32 got[3] = {0, 0, 0};
      const ZyResult first = runOnce(*p, got);
      if (first == ZY_OK) {
        EXPECT_EQ(got[0], 1000);
        EXPECT_EQ(got[1], 2000);
        EXPECT_EQ(got[2], 21);
      } else {
        EXPECT_EQ(first, ZY_E_OUTOFMEMORY);
        EXPECT_TRUE(run.reached());
      }
      run.recover();
      EXPECT_TRUE(constantsAsBuilt(*p));
      EXPECT_EQ(runOnce(*p, got), ZY_OK);
      EXPECT_EQ(got[2], 21);
      EXPECT_EQ(got[0], 1000);
      EXPECT_EQ(got[1], 2000);
    }
    EXPECT_EQ(balance.kept(), 0) << "bytes kept once the code was let go";
  });
}

TEST_F(CallShare, RandomCalleesLeaveWhatThePlainWayLeaves) {
  const u32 seed = 80;
  const u64 before = callsRunOnValues();
  for (u32 i = 0; i < 400; ++i) {
    std::string listing;
    const Builder build = [&](Program& p) { CalleeMaker(seed + i * 7919u).make(p, &listing); };
    // Heard, and unheard (lines then need not be told as they run).
    for (const bool listened : {true, false}) {
      const std::string diff = differences(runWay(build, true, listened), runWay(build, false, listened));
      if (!diff.empty()) {
        ADD_FAILURE() << "program " << i << " of seed " << seed << (listened ? "" : ", unheard") << ":\n"
                      << diff << listing;
        return;
      }
    }
  }
  EXPECT_GT(callsRunOnValues(), before);
}

}  // namespace
