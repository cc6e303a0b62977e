// A rule script compiled and run with every allocation failed in turn: the
// script manager made afresh, a script with functions (one recursive), a
// collection, a map, strings and a rule fired by messages loaded through a
// controller and run, two messages sent, and everything let go. Each run
// must end without a crash, say that memory ran out whenever what the
// script reported falls short, and keep nothing once it is let go.
#include <string>

#include "game/entity/applink.h"
#include "game/script/codeunit.h"
#include "game/script/gamedev_fixture.h"
#include "game/script/oomwatch.h"
#include "game/script/operators.h"
#include "game/script/scriptmgr.h"
#include "support/allocsweep.h"

using namespace Zy;

namespace {

const char kScript[] =
    "items := #(1, 2, 3)\n"
    "names := #(\"a\" : 1, \"b\" : 2)\n"
    "greeting := \"hello\"\n"
    "total := 0\n"
    "sum := function(c) { s := 0 for x in c do s := s + x return s }\n"
    "fact := function(n) { if n <= 1 then return 1 return n * fact(n - 1) }\n"
    "names[\"c\"] := sum(items) + fact(3)\n"
    "joined := greeting + \" world\"\n"
    "rule counter := event hit(x?) -> { total := total + x report(total, names[\"c\"], joined) }\n"
    "report(sum(items), greeting + \"!\", names)\n";

// By hand: 1 + 2 + 3 = 6, 3! = 6, so names["c"] is 12; then the rule adds
// each hit's argument to the total.
const char* const kReports[] = {
    "report(6, hello!, #(\"a\" : 1, \"b\" : 2, \"c\" : 12))",
    "report(5, 12, hello world)",
    "report(12, 12, hello world)",
};

// Takes the messages the script sends and the errors it reports; records
// them in host memory.
class Reports : public Com::ComObjectExtending<MessagePeer, Reports, ScriptMessageHandler, ScriptListener> {
public:
  ZyResult receiveMessage(MessagePeer*, Message*, Com::Unknown*) override { return ZY_OK; }
  ZyResult findName(const char*, ZytVariant**) override { return ZY_E_FAIL; }
  ZyResult findPeer(const char*, Com::Unknown**) override { return ZY_E_FAIL; }
  ZyResult handleMessage(Message* message, MessageResult*) override {
    oomtest::TestsOwn own;
    ComRef<MessageType> type;
    message->getType(type.out());
    oomtest::Text text = type ? type->name().text() : "?";
    text += "(";
    for (u32 i = 0; i < message->argumentCount(); ++i) {
      ComRef<Variant> v;
      message->argument(i, v.out());
      text += i ? ", " : "";
      text += v ? v->toString().cStr() : "null";
    }
    text += ")";
    sent.push_back(text);
    return ZY_OK;
  }

  ZyResult error(s32 code, const char* message, s32 line) override {
    oomtest::TestsOwn own;
    errors.push_back(oomtest::Text(std::to_string(code).c_str()) + " " + (message ? message : "(null)") + " line " +
                     std::to_string(line).c_str());
    return ZY_OK;
  }
  ZyResult finished() override { return ZY_OK; }
  ZyResult variable(const char*, ZytVariant*) override { return ZY_OK; }

  ScriptListener* listener() { return this; }
  ScriptMessageHandler* handler() { return this; }

  oomtest::Texts sent, errors;
};

// Sends name(argument) to the manager's peer; answers what failed.
ZyResult send(ScriptManagerImpl* manager, const char* name, s32 argument) {
  ComRef<MessageManager> messages;
  messages.adopt(obtainMessageManager());
  if (!messages) return ZY_E_OUTOFMEMORY;
  ComRef<MessageType> type;
  const ZyResult typed = messages->messageType(name, type.out());
  if (typed < 0) return typed;
  ComRef<ZytMessage> m;
  m.adopt(newMessage(type.get()));
  if (!m) return ZY_E_OUTOFMEMORY;
  VariantRef v;
  v.adopt(newIntegerVariant(argument));
  if (!v) return ZY_E_OUTOFMEMORY;
  const ZyResult added = m->addArgument(v.get());
  if (added < 0) return added;
  return messages->sendMessage(nullptr, manager->peerFace(), m.get(), nullptr);
}

// What one run did.
struct Outcome {
  bool managerMade = false;
  bool linkedUnlisted = false;  // a handler refused memory still linked
  u32 controllerRules = 0, managerRules = 0;  // read after the run
  ZyResult handled = ZY_OK, loaded = ZY_OK, ran = ZY_OK, sends[2] = {ZY_OK, ZY_OK};
};

// Loads and runs the script, then fires its rule twice.
Outcome runScript(Reports& reports) {
  Outcome out;
  ComRef<ZytScriptManager> manager;
  manager.adopt(obtainScriptManager());
  if (!manager) return out;
  out.managerMade = true;
  ScriptManagerImpl* impl = static_cast<ScriptManagerImpl*>(manager.get());
  out.handled = impl->addHandler(reports.handler());
  if (out.handled < 0) {
    // Read at once, with memory back: a handler the manager does not list
    // keeps no record of its peer (a link made with nothing delivered is
    // the handler's own record of the source).
    allocsweep::Run().recover();
    ComRef<MessageManager> messages;
    messages.adopt(obtainMessageManager());
    out.linkedUnlisted =
        messages && static_cast<MessageManagerImpl*>(messages.get())->hasLink(reports.handler(), impl->peerFace());
    return out;
  }
  ComRef<ScriptController> controller;
  oomtest::TextSource source(kScript);
  out.loaded = impl->loadScript(&source, 0, reports.listener(), controller.out());
  if (out.loaded >= 0) {
    out.ran = controller->run();
    // Read at once: a rule the manager could not take is not the
    // controller's either.
    out.controllerRules = static_cast<ScriptControllerImpl*>(controller.get())->ruleCount();
    out.managerRules = impl->activeRuleCount();
    // A hit that could not be sent is not followed by the next one.
    out.sends[0] = send(impl, "hit", 5);
    if (out.sends[0] >= 0) out.sends[1] = send(impl, "hit", 7);
  }
  allocsweep::Run().recover();
  if (controller) controller->stop();
  impl->removeHandler(reports.handler());
  return out;
}

// Every singleton of the framework let go; a frame's walk then drops the
// slots they left in the application's listener list.
void letGoOfEverything() {
  ScriptManagerImpl::resetForTests();
  resetGamedevSingletons();
  GameApp::notifyUpdate(GameApp::time());
}

class ScriptOutOfMemory : public GamedevTest {
protected:
  void TearDown() override {
    ScriptManagerImpl::resetForTests();
    GamedevTest::TearDown();
  }
};

TEST_F(ScriptOutOfMemory, CompilingAndRunningAScriptEndsCleanlyAtEveryFailedAllocation) {
  oomtest::ErrorChannelWatch watch;
  const oomtest::Texts expected(std::begin(kReports), std::end(kReports));
  // Once whole, so that what the process makes once (log categories, type
  // names) is there before the sweep counts.
  {
    Reports reports;
    const Outcome out = runScript(reports);
    letGoOfEverything();
    ASSERT_TRUE(out.managerMade);
    ASSERT_EQ(out.loaded, ZY_OK) << oomtest::joined(reports.errors);
    ASSERT_EQ(reports.sent, expected) << oomtest::joined(reports.sent) << oomtest::joined(reports.errors);
    ASSERT_TRUE(reports.errors.empty()) << oomtest::joined(reports.errors);
  }
  allocsweep::sweep("rule script", [&](const allocsweep::Run& run) {
    allocsweep::HeapBalance balance;
    const unsigned linesBefore = watch.outOfMemoryLines();
    Reports reports;
    const Outcome out = runScript(reports);
    run.recover();
    letGoOfEverything();
    EXPECT_EQ(balance.kept(), 0) << "bytes kept once everything was let go";
    EXPECT_EQ(reports.refCount(), 1u) << "the script's listener is still held";
    EXPECT_FALSE(out.linkedUnlisted) << "a handler the manager could not list stays linked";
    EXPECT_EQ(out.controllerRules, out.managerRules) << "a rule declared to one of the two only";
    bool saidSo = !out.managerMade || out.handled == ZY_E_OUTOFMEMORY || out.loaded == ZY_E_OUTOFMEMORY || out.ran == ZY_E_OUTOFMEMORY ||
                  out.sends[0] == ZY_E_OUTOFMEMORY || out.sends[1] == ZY_E_OUTOFMEMORY ||
                  watch.outOfMemoryLines() != linesBefore;
    for (const oomtest::Text& e : reports.errors) saidSo = saidSo || oomtest::saysOutOfMemory(e);
    if (!run.reached()) {
      EXPECT_EQ(reports.sent, expected) << oomtest::joined(reports.errors);
    } else if (reports.sent != expected || !reports.errors.empty() || out.handled < 0 || out.loaded < 0 ||
               out.ran < 0) {
      EXPECT_TRUE(saidSo) << "a run short of memory did not say so: load " << std::hex << out.loaded << " run "
                          << out.ran << "\nsent:\n"
                          << oomtest::joined(reports.sent) << "errors:\n"
                          << oomtest::joined(reports.errors);
    }
    // Whatever was sent is sent whole and in its order: a step short of
    // memory sends nothing rather than something else. (A rule declared
    // before the main run ran out still fires.)
    size_t at = 0;
    for (const oomtest::Text& s : reports.sent) {
      while (at < expected.size() && expected[at] != s) ++at;
      EXPECT_LT(at, expected.size()) << "sent what the script never sends: " << s.c_str();
      ++at;
    }
  }, /*stride=*/1);  // every request: a run takes well under a millisecond
}

// A code unit that holds code already is compiled into with every request
// refused in turn: the compile is whole (the unit as the compile with
// memory leaves it) or answers out of memory with the unit as it was, its
// code and each of its pools (constants, message types, rule names).
TEST_F(ScriptOutOfMemory, ACompileIntoAUnitIsWholeOrLeavesTheUnitAsItWas) {
  const char kFirst[] = "a := 1 report(a)";
  const char kSecond[] = "total := 1 rule bump := event hit(x?) -> { total := total + x } report(total, \"b\", 2.5)";
  struct Reading {
    ScriptImpl::Marks marks;
    hostmem::Vector<u32> words;
  };
  // Read in host memory: neither counted nor refused.
  const auto read = [](const ScriptImpl* unit) {
    oomtest::TestsOwn own;
    Reading r;
    r.marks = unit->marks();
    r.words.assign(unit->words(), unit->words() + r.marks.code);
    return r;
  };
  const auto same = [](const Reading& a, const Reading& b) {
    return a.marks.code == b.marks.code && a.marks.constants == b.marks.constants && a.marks.types == b.marks.types &&
           a.marks.strings == b.marks.strings && a.words == b.words;
  };
  ComRef<ZytScriptManager> manager;
  manager.adopt(obtainScriptManager());
  ASSERT_TRUE(manager);
  // A unit holding the first text; the reading after the second one, with
  // memory, is what every compile that answers success must leave.
  const auto unitWithFirst = [&] {
    ComRef<ZytScript> code;
    code.adopt(createRuntimeObject<ZytScript>(CLSID_ScriptImpl));
    oomtest::TextSource first(kFirst);
    if (code) {
      EXPECT_EQ(manager->compileInto(0, &first, nullptr, 0, code.get()), ZY_OK);
    }
    return code;
  };
  Reading whole;
  {
    ComRef<ZytScript> code = unitWithFirst();
    ASSERT_TRUE(code);
    const Reading before = read(static_cast<ScriptImpl*>(code.get()));
    oomtest::TextSource second(kSecond);
    ASSERT_EQ(manager->compileInto(0, &second, nullptr, 0, code.get()), ZY_OK);
    whole = read(static_cast<ScriptImpl*>(code.get()));
    ASSERT_GT(whole.marks.code, before.marks.code);
    ASSERT_GT(whole.marks.constants, before.marks.constants);
    ASSERT_GT(whole.marks.types, before.marks.types);
    ASSERT_GT(whole.marks.strings, before.marks.strings);
  }
  allocsweep::sweep("compile into a unit", [&](const allocsweep::Run& run) {
    ComRef<ZytScript> code;
    {
      allocsweep::Unrefused setUp;
      code = unitWithFirst();
    }
    ASSERT_TRUE(code);
    const ScriptImpl* unit = static_cast<ScriptImpl*>(code.get());
    const Reading before = read(unit);
    oomtest::TextSource second(kSecond);
    const ZyResult compiled = manager->compileInto(0, &second, nullptr, 0, code.get());
    run.recover();
    const Reading after = read(unit);
    if (compiled == ZY_OK) {
      EXPECT_TRUE(same(after, whole)) << "a compile short of memory answered success";
    } else {
      EXPECT_EQ(compiled, ZY_E_OUTOFMEMORY);
      EXPECT_TRUE(same(after, before)) << "a refused compile left code " << after.marks.code << "/"
                                       << before.marks.code << ", constants " << after.marks.constants << "/"
                                       << before.marks.constants << ", types " << after.marks.types << "/"
                                       << before.marks.types << ", names " << after.marks.strings << "/"
                                       << before.marks.strings;
    }
  });
}

}  // namespace
