// The script manager end to end: scripts loaded from text through
// controllers, rules firing on messages through the manager's peer with
// patterns binding variables, timed pauses woken by the frame's update,
// sends without a receiver handed to handlers, globals, import paths, and
// imports found along the paths over a temporary host0 directory.
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "game/entity/applink.h"
#include "game/script/msgresult.h"
#include "game/script/operators.h"
#include "game/script/scriptfixture.h"
#include "support/allocsweep.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/sysstartup.h"

using namespace Zy;
using namespace scripttest;

namespace {

// A handler that takes messages of one name, answers one name and one
// peer, and records everything it is asked.
class Handler : public Com::ComObjectExtending<MessagePeer, Handler, ScriptMessageHandler> {
public:
  explicit Handler(const char* takes) : takes(takes) {}
  ZyResult receiveMessage(MessagePeer*, Message* message, Com::Unknown*) override {
    received.push_back(describe(message));
    return ZY_OK;
  }
  ZyResult findName(const char* name, ZytVariant** out) override {
    if (std::string(name) != known) return ZY_E_FAIL;
    *out = newIntegerVariant(100);
    return ZY_OK;
  }
  ZyResult findPeer(const char* name, Com::Unknown** out) override {
    asked.push_back(name);
    *out = nullptr;
    return std::string(name) == known ? ZY_OK : ZY_E_FAIL;
  }
  ZyResult handleMessage(Message* message, MessageResult*) override {
    const std::string text = describe(message);
    if (text.compare(0, takes.size(), takes) != 0) return ZY_E_FAIL;
    handled.push_back(text);
    return ZY_OK;
  }
  // "name(arg, arg)"
  static std::string describe(Message* message) {
    ComRef<MessageType> type;
    message->getType(type.out());
    std::string out = type ? type->name().text() : "?";
    out += "(";
    for (u32 i = 0; i < message->argumentCount(); ++i) {
      ComRef<Variant> v;
      message->argument(i, v.out());
      out += (i ? ", " : "") + std::string(v ? v->toString().cStr() : "null");
    }
    return out + ")";
  }
  ScriptMessageHandler* face() { return this; }

  std::string takes;
  std::string known = "bonus";
  std::vector<std::string> handled, received, asked;
};

// Takes every message; knows the peer and the name "bonus" when told so.
// Counts what it is given and takes no memory.
class Taker : public Com::ComObjectExtending<MessagePeer, Taker, ScriptMessageHandler> {
public:
  explicit Taker(bool knows) : knows(knows) {}
  ZyResult receiveMessage(MessagePeer*, Message*, Com::Unknown*) override {
    ++received;
    return ZY_OK;
  }
  ZyResult findName(const char* name, ZytVariant** out) override {
    *out = nullptr;
    return knows && std::strcmp(name, "bonus") == 0 ? ZY_OK : ZY_E_FAIL;
  }
  ZyResult findPeer(const char* name, Com::Unknown** out) override {
    *out = nullptr;
    return knows && std::strcmp(name, "bonus") == 0 ? ZY_OK : ZY_E_FAIL;
  }
  ZyResult handleMessage(Message*, MessageResult*) override {
    ++handled;
    return ZY_OK;
  }

  bool knows;
  int handled = 0, received = 0;
};

class ScriptManagerTest : public ScriptTest {
protected:
  void SetUp() override {
    ScriptTest::SetUp();
    impl = static_cast<ScriptManagerImpl*>(manager.get());
    handler.adopt(new Handler("report"));
    impl->addHandler(handler.get());
  }
  void TearDown() override {
    controllers.clear();
    if (handler) impl->removeHandler(handler.get());
    handler.reset();
    ScriptTest::TearDown();
  }

  ComRef<ScriptController> load(const std::string& text) {
    ComRef<ScriptController> c;
    auto stream = textStream(text);
    lastResult = impl->loadScript(stream.get(), 0, recorder->script(), c.out());
    if (c) controllers.push_back(c);
    return c;
  }

  // A frame at t seconds: the engine clock there, then the listeners.
  void frame(double t) {
    clock.set(t);
    GameApp::notifyUpdate(clock.seconds(t));
  }

  // Sends name(args...) to the manager's peer.
  void send(const char* name, std::initializer_list<s32> args) {
    ComRef<MessageManager> messages;
    messages.adopt(obtainMessageManager());
    ComRef<MessageType> type;
    messages->messageType(name, type.out());
    ComRef<ZytMessage> m;
    m.adopt(newMessage(type.get()));
    for (s32 a : args) {
      VariantRef v;
      v.adopt(newIntegerVariant(a));
      m->addArgument(v.get());
    }
    messages->sendMessage(nullptr, impl->peerFace(), m.get(), nullptr);
  }

  std::vector<std::string>& reports() { return static_cast<Handler*>(handler.get())->handled; }

  ScriptManagerImpl* impl = nullptr;
  ComRef<ScriptMessageHandler> handler;
  std::vector<ComRef<ScriptController>> controllers;
  FrameClock clock;
};

TEST_F(ScriptManagerTest, RulesFireOnMatchingMessagesAndBindTheirVariables) {
  auto c = load("total := 0 rule counter := event hit(x?, 2) -> { total := total + x report(total) }");
  ASSERT_TRUE(c);
  ASSERT_EQ(ZY_OK, c->run());
  EXPECT_EQ(1u, impl->activeRuleCount());
  send("hit", {5, 2});
  send("hit", {7, 3});  // the second pattern refuses
  send("hit", {7});     // too few arguments
  send("hit", {1, 2});
  EXPECT_EQ((std::vector<std::string>{"report(5)", "report(6)"}), reports());
  ComRef<ZytRule> rule;
  ComRef<ScriptManager> second;
  manager->QueryInterface(ScriptManager::IID, second.outVoid());
  second->findRule("counter", rule.out());
  ASSERT_TRUE(rule);
  // Two runs done, the third iteration waiting for its event.
  EXPECT_EQ(3, rule->executionCount());
  EXPECT_TRUE(recorder->errors.empty());
}

TEST_F(ScriptManagerTest, ARunLimitEndsTheRuleAfterThatManyRuns) {
  auto c = load("n := 0 rule := event hit -> [2] { n := n + 1 report(n) }");
  ASSERT_TRUE(c);
  c->run();
  for (int i = 0; i < 4; ++i) send("hit", {});
  EXPECT_EQ((std::vector<std::string>{"report(1)", "report(2)"}), reports());
}

TEST_F(ScriptManagerTest, StopDisablesTheScriptsRules) {
  auto c = load("rule := event hit -> { report(1) }");
  ASSERT_TRUE(c);
  c->run();
  send("hit", {});
  ASSERT_EQ(1u, reports().size());
  EXPECT_EQ(ZY_OK, c->stop());
  EXPECT_EQ(0u, impl->activeRuleCount());
  send("hit", {});
  EXPECT_EQ(1u, reports().size());
}

TEST_F(ScriptManagerTest, PauseWakesOnlyAfterItsDueTimeAndEqualTimesInOrder) {
  frame(1.0);
  auto a = load("pause(0.5) report(1)");
  auto b = load("pause(0.5) report(2)");
  ASSERT_TRUE(a && b);
  a->run();
  b->run();
  EXPECT_EQ(2u, impl->wakeUpCount());
  frame(1.25);
  EXPECT_TRUE(reports().empty());
  frame(1.5);  // due now: not yet, the test is strictly earlier
  EXPECT_TRUE(reports().empty());
  EXPECT_EQ(0, recorder->finishedCount);
  frame(1.5 + 1.0 / 60);
  EXPECT_EQ((std::vector<std::string>{"report(1)", "report(2)"}), reports());
  EXPECT_EQ(2, recorder->finishedCount);
}

TEST_F(ScriptManagerTest, ScheduledResultsAreReleasedInDueOrderAndCancelledOnesSkipped) {
  frame(2.0);
  std::vector<ComRef<MessageResult>> results;
  for (int i = 0; i < 4; ++i) {
    ComRef<MessageResult> r;
    r.adopt(createRuntimeObject<MessageResult>(CLSID_MessageResultImpl));
    r->setState(0);
    results.push_back(r);
  }
  const s64 half = 32768, quarter = 16384;
  impl->schedule(results[0].get(), &half);
  impl->schedule(results[1].get(), &quarter);
  impl->schedule(results[2].get(), &half);
  impl->schedule(results[3].get(), &quarter);
  impl->cancelSchedule(results[3].get());
  frame(2.3);
  EXPECT_EQ(1, results[1]->state());
  EXPECT_EQ(0, results[3]->state());
  EXPECT_EQ(0, results[0]->state());
  EXPECT_EQ(2u, impl->wakeUpCount());
  frame(2.6);
  EXPECT_EQ(1, results[0]->state());
  EXPECT_EQ(1, results[2]->state());
  EXPECT_EQ(0u, impl->wakeUpCount());
}

TEST_F(ScriptManagerTest, ControllerReportsVariablesAfterRunAndTheEndOfTheMainExecution) {
  frame(3.0);
  auto c = load("a := 1 b := \"x\" pause(0.25) a := 2");
  ASSERT_TRUE(c);
  EXPECT_TRUE(recorder->values.empty());  // loaded, not run
  ASSERT_EQ(ZY_OK, c->run());
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "x"}}), recorder->values);
  EXPECT_EQ(0, recorder->finishedCount);
  frame(3.5);
  EXPECT_EQ(1, recorder->finishedCount);
}

TEST_F(ScriptManagerTest, LoadingWithoutAControllerRunsAtOnce) {
  auto stream = textStream("report(42)");
  EXPECT_EQ(ZY_OK, impl->loadScript(stream.get(), 0, recorder->script(), nullptr));
  EXPECT_EQ(std::vector<std::string>{"report(42)"}, reports());
  EXPECT_EQ(1, recorder->finishedCount);
}

TEST_F(ScriptManagerTest, ASyntaxErrorGivesOneReportAndFails) {
  auto c = load("x := := 1");
  EXPECT_FALSE(c);
  EXPECT_EQ(ZY_E_INVALIDARG, lastResult);
  ASSERT_EQ(1u, recorder->errors.size());
  EXPECT_EQ(0, recorder->errors[0].code);
  EXPECT_EQ("syntax error", recorder->errors[0].message);
  EXPECT_EQ(1, recorder->errors[0].line);
  auto stream = textStream("x := 1");
  EXPECT_EQ(ZY_E_INVALIDARG, impl->loadScript(nullptr, 0, nullptr, nullptr));
}

TEST_F(ScriptManagerTest, SendsWithoutAReceiverGoToHandlersThenTheDefault) {
  ComRef<Handler> fallback;
  fallback.adopt(new Handler("never"));
  // Not taken by any handler and no default: the interpreter reports 15.
  auto c = load("unheard(1)");
  ASSERT_TRUE(c);
  c->run();
  ASSERT_EQ(1u, recorder->errors.size());
  EXPECT_EQ(15, recorder->errors[0].code);
  ComRef<ScriptManager> second;
  manager->QueryInterface(ScriptManager::IID, second.outVoid());
  second->setDefaultHandler(fallback.get());
  auto d = load("unheard(2) report(3)");
  ASSERT_TRUE(d);
  d->run();
  EXPECT_EQ(std::vector<std::string>{"unheard(2)"}, fallback->received);
  EXPECT_EQ(std::vector<std::string>{"report(3)"}, reports());
  EXPECT_EQ(1u, recorder->errors.size());
  second->setDefaultHandler(nullptr);
  ComRef<ZytMessage> m;
  m.adopt(newMessage(nullptr));
  EXPECT_EQ(ZY_E_FAIL, impl->dispatchMessage(m.get(), nullptr));
}

// Dispatching a message, and finding a peer and a name, with each request
// refused in turn: the handlers are asked, or the call answers out of
// memory. Never is a message handed to the default handler, or a peer or a
// name the handlers know answered unknown, for want of memory.
TEST_F(ScriptManagerTest, WithoutMemoryTheHandlersAreAskedOrTheCallAnswersSo) {
  impl->removeHandler(handler.get());
  handler.reset();
  ComRef<Taker> taker, fallback;
  taker.adopt(new Taker(true));
  fallback.adopt(new Taker(false));
  ASSERT_EQ(ZY_OK, impl->addHandler(taker.get()));
  ComRef<ScriptManager> second;
  manager->QueryInterface(ScriptManager::IID, second.outVoid());
  second->setDefaultHandler(fallback.get());
  ComRef<ZytMessage> m;
  m.adopt(newMessage(nullptr));
  allocsweep::sweep("script dispatch", [&](const allocsweep::Run& run) {
    taker->handled = fallback->received = 0;
    const ZyResult sent = impl->dispatchMessage(m.get(), nullptr);
    Com::Unknown* peer = nullptr;
    const ZyResult peerFound = impl->findPeer("bonus", &peer);
    ZytVariant* name = nullptr;
    const ZyResult nameFound = impl->findName("bonus", &name);
    run.recover();
    EXPECT_EQ(fallback->received, 0) << "handed to the default handler";
    if (sent == ZY_OK) {
      EXPECT_EQ(taker->handled, 1);
    } else {
      EXPECT_EQ(sent, ZY_E_OUTOFMEMORY);
      EXPECT_EQ(taker->handled, 0);
    }
    EXPECT_TRUE(peerFound == ZY_OK || peerFound == ZY_E_OUTOFMEMORY) << peerFound;
    EXPECT_TRUE(nameFound == ZY_OK || nameFound == ZY_E_OUTOFMEMORY) << nameFound;
    if (run.n == 0) {
      EXPECT_EQ(sent, ZY_OK);
      EXPECT_EQ(peerFound, ZY_OK);
      EXPECT_EQ(nameFound, ZY_OK);
    }
  });
  second->setDefaultHandler(nullptr);
  impl->removeHandler(taker.get());
}

// A default handler replaced with every request refused in turn: the new
// one is linked and takes what no handler takes, or the call answers out of
// memory and the old one still does, linked as before.
TEST_F(ScriptManagerTest, ADefaultHandlerReplacedWithoutMemoryIsTheNewOneOrStillTheOld) {
  impl->removeHandler(handler.get());
  handler.reset();
  ComRef<Taker> old, now;
  old.adopt(new Taker(false));
  now.adopt(new Taker(false));
  ComRef<ScriptManager> second;
  manager->QueryInterface(ScriptManager::IID, second.outVoid());
  ComRef<MessageManager> messages;
  messages.adopt(obtainMessageManager());
  const MessageManagerImpl* links = static_cast<MessageManagerImpl*>(messages.get());
  ComRef<ZytMessage> m;
  m.adopt(newMessage(nullptr));
  allocsweep::sweep("default handler", [&](const allocsweep::Run& run) {
    {
      allocsweep::Unrefused setUp;
      ASSERT_EQ(ZY_OK, second->setDefaultHandler(old.get()));
    }
    const ZyResult r = second->setDefaultHandler(now.get());
    run.recover();
    old->received = now->received = 0;
    EXPECT_EQ(ZY_OK, impl->dispatchMessage(m.get(), nullptr));
    const bool oldLinked = links->hasLink(old.get(), impl->peerFace());
    const bool nowLinked = links->hasLink(now.get(), impl->peerFace());
    if (r == ZY_OK) {
      EXPECT_EQ(now->received, 1);
      EXPECT_TRUE(nowLinked);
      EXPECT_FALSE(oldLinked);
    } else {
      EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
      EXPECT_EQ(old->received, 1) << "the old default handler lost";
      EXPECT_TRUE(oldLinked) << "the old default handler unlinked";
      EXPECT_FALSE(nowLinked);
    }
  });
  second->setDefaultHandler(nullptr);
}

TEST_F(ScriptManagerTest, HandlersAnswerNamesAndPeers) {
  auto c = load("report(bonus + 1)");
  ASSERT_TRUE(c);
  c->run();
  EXPECT_EQ(std::vector<std::string>{"report(101)"}, reports());
  Com::Unknown* peer = nullptr;
  EXPECT_EQ(ZY_OK, impl->findPeer("bonus", &peer));
  EXPECT_EQ(ZY_E_FAIL, impl->findPeer("stranger", &peer));
  EXPECT_EQ((std::vector<std::string>{"bonus", "stranger"}), static_cast<Handler*>(handler.get())->asked);
  ComRef<Handler> stranger;
  stranger.adopt(new Handler("x"));
  EXPECT_EQ(ZY_E_LISTENER_NOT_REGISTERED, impl->removeHandler(stranger.get()));
  EXPECT_EQ(ZY_E_FAIL, impl->addHandler(nullptr));
}

TEST_F(ScriptManagerTest, GlobalsArePauseNoneAndCloneInNameOrder) {
  VariantRef pause;
  EXPECT_EQ(1, impl->findGlobal("pause", pause.out()));
  EXPECT_STREQ("[function, 1 =>(pause)]", pause->toString().cStr());
  VariantRef nothing;
  EXPECT_EQ(0, impl->findGlobal("nothing", nothing.out()));
  EXPECT_FALSE(nothing);
  u32 count = 0;
  ASSERT_EQ(ZY_OK, impl->listGlobals(nullptr, &count));
  ASSERT_EQ(3u, count);
  ZytVariant* all[3] = {};
  impl->listGlobals(all, nullptr);
  EXPECT_STREQ("[function, 1 =>(clone)]", all[0]->toString().cStr());
  EXPECT_EQ(0, all[1]->kind());
  EXPECT_EQ(pause.get(), all[2]);
  EXPECT_EQ("7", evaluate("r := clone(7)"));
}

TEST_F(ScriptManagerTest, ImportPathsAreSetInPlaceOrAppended) {
  EXPECT_EQ(ZY_OK, impl->setImportPath(0, "host0:a"));
  EXPECT_EQ(ZY_OK, impl->setImportPath(1, "host0:b"));
  EXPECT_EQ(ZY_OK, impl->setImportPath(0, "host0:c"));
  // An index past the end would leave empty paths behind: refused.
  EXPECT_EQ(ZY_E_INVALIDARG, impl->setImportPath(3, "x"));
  EXPECT_EQ(2u, impl->importPathCount());
  Utils::String path;
  EXPECT_EQ(ZY_OK, impl->importPath(0, &path));
  EXPECT_STREQ("host0:c", path.cStr());
  EXPECT_EQ(ZY_E_INVALIDARG, impl->importPath(2, &path));
  EXPECT_EQ(ZY_E_INVALIDARG, impl->importPath(0, nullptr));
}

TEST_F(ScriptManagerTest, ClearDisablesEveryRule) {
  auto c = load("rule := event hit -> { report(1) } rule := event hit -> { report(2) }");
  ASSERT_TRUE(c);
  c->run();
  EXPECT_EQ(2u, impl->activeRuleCount());
  impl->clear();
  EXPECT_EQ(0u, impl->activeRuleCount());
  send("hit", {});
  EXPECT_TRUE(reports().empty());
}

// Names a compile may use from its caller.
class Context : public Com::ComObject<ScriptCompileContext, Context> {
public:
  ZyResult findName(const char* name, ZytVariant** out) override {
    if (std::string(name) != "level") return ZY_E_FAIL;
    *out = newIntegerVariant(7);
    return ZY_OK;
  }
};

TEST_F(ScriptManagerTest, ExpressionsCompileWithTheCallersNamesAndEvaluate) {
  ComRef<ScriptManager> second;
  manager->QueryInterface(ScriptManager::IID, second.outVoid());
  ComRef<Context> context;
  context.adopt(new Context);
  auto stream = textStream("level * 6 + bonus");
  ComRef<ScriptExpressionEd> expression;
  ASSERT_EQ(ZY_OK, second->compileExpression(stream.get(), context.get(), recorder->reader(), expression.out()));
  VariantRef value;
  ASSERT_EQ(ZY_OK, expression->evaluate(value.out()));
  EXPECT_STREQ("142", value->toString().cStr());
  // Without the context the name is unknown.
  auto again = textStream("level * 6");
  ComRef<ScriptExpressionEd> none;
  EXPECT_EQ(ZY_E_INVALIDARG, second->compileExpression(again.get(), nullptr, recorder->reader(), none.out()));
  ASSERT_EQ(1u, recorder->errors.size());
  EXPECT_EQ(" (level)", recorder->errors[0].message);
  EXPECT_EQ(ZY_E_INVALIDARG, second->compileExpression(nullptr, nullptr, nullptr, none.out()));

  // With each request refused in turn: an expression that evaluates, or out
  // of memory and none.
  allocsweep::sweep("expression compiled", [&](const allocsweep::Run& run) {
    decltype(textStream("")) text;
    {
      allocsweep::Unrefused setUp;
      text = textStream("level * 6 + bonus");
    }
    ComRef<ScriptExpressionEd> made;
    const ZyResult r = second->compileExpression(text.get(), context.get(), nullptr, made.out());
    run.recover();
    if (r == ZY_OK) {
      ASSERT_TRUE(made) << "an expression answered compiled that was not made";
      VariantRef v;
      ASSERT_EQ(ZY_OK, made->evaluate(v.out()));
      EXPECT_STREQ("142", v->toString().cStr());
    } else {
      EXPECT_EQ(r, ZY_E_OUTOFMEMORY);
      EXPECT_FALSE(made);
    }
  });
}

TEST_F(ScriptManagerTest, AnInvalidClipIsRefused) {
  ComRef<ScriptController> c;
  EXPECT_EQ(ZY_E_INVALIDARG, impl->loadScriptClip(Clip(), recorder->script(), c.out()));
  EXPECT_FALSE(c);
  ComRef<ScriptManager> second;
  manager->QueryInterface(ScriptManager::IID, second.outVoid());
  EXPECT_EQ(ZY_E_INVALIDARG, second->loadScriptClip(Clip()));
}

TEST_F(ScriptManagerTest, EachFaceAnswersItsInterfaces) {
  struct Face {
    const Com::Guid* iid;
    int face;  // 0 second, 1 primary, 2 peer, 3 run-time host
  } faces[] = {{&Com::Unknown::IID, 0},        {&ScriptManager::IID, 0},     {&ScriptManagerEd::IID, 0},
               {&ScriptManager2::IID, 1},      {&ScriptManagerEd2::IID, 1},  {&ZytScriptManager::IID, 1},
               {&MessagePeer::IID, 2},         {&ScriptRuntimeHost::IID, 3}};
  void* seen[4] = {};
  for (const Face& f : faces) {
    void* view = nullptr;
    ASSERT_EQ(ZY_OK, manager->QueryInterface(*f.iid, &view));
    static_cast<Com::Unknown*>(view)->Release();
    if (!seen[f.face]) seen[f.face] = view;
    EXPECT_EQ(seen[f.face], view) << f.face;
  }
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[1], seen[2]);
  void* view = reinterpret_cast<void*>(1);
  EXPECT_EQ(ZY_E_NOINTERFACE, manager->QueryInterface(ScriptListener::IID, &view));
  EXPECT_EQ(nullptr, view);
}

// Imports along the import paths over a temporary host0 directory.
class ScriptImports : public ScriptManagerTest {
protected:
  void SetUp() override {
    ScriptManagerTest::SetUp();
    sysStartupReset();
    std::string templ = ::testing::TempDir() + "importsXXXXXX";
    ASSERT_NE(mkdtemp(&templ[0]), nullptr);
    dir = templ;
    setenv("ZY_HOST0_DIR", dir.c_str(), 1);
    sysStartup("");
    impl->setImportPath(0, "");
    impl->setImportPath(1, "host0:scripts");
    impl->setImportPath(2, "host0:more");
  }
  void TearDown() override {
    ScriptManagerTest::TearDown();
    sysStartupReset();
    std::filesystem::remove_all(dir);
  }
  void write(const std::string& name, const std::string& text) {
    const std::filesystem::path p = std::filesystem::path(dir) / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::string dir;
};

TEST_F(ScriptImports, FilesAreFoundAlongThePathsInOrder) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> files;
    const char* value;
  } cases[] = {
      {{{"more/tools/math", "v := 4"}}, "4"},
      {{{"more/tools/math", "v := 4"}, {"scripts/tools/math.zysc", "v := 3"}}, "3"},
      {{{"scripts/tools/math.zysc", "v := 3"}, {"scripts/tools/math", "v := 2"}}, "2"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(std::filesystem::path(dir) / "scripts");
    std::filesystem::remove_all(std::filesystem::path(dir) / "more");
    for (const auto& f : c.files) write(f.first, f.second);
    recorder->errors.clear();
    EXPECT_EQ(c.value, evaluate("import tools.math r := v")) << c.value;
    EXPECT_TRUE(recorder->errors.empty());
  }
}

TEST_F(ScriptImports, AnImportIsLoadedOncePerScopeChain) {
  write("scripts/count", "n := n + 1");
  EXPECT_EQ("1", evaluate("n := 0 import count import count { import count } r := n"));
  EXPECT_EQ("1", evaluate("n := 0 import count f := function () { import count } f() r := n"));
  // Sibling blocks are separate chains.
  EXPECT_EQ("2", evaluate("n := 0 { import count } { import count } r := n"));
}

TEST_F(ScriptImports, ErrorsInsideAnImportNameItsPath) {
  write("more/broken", "x := 1\ny := z");
  compile("import broken");
  ASSERT_EQ(1u, recorder->errors.size());
  EXPECT_EQ(5, recorder->errors[0].code);
  EXPECT_EQ("broken (z)", recorder->errors[0].message);
  EXPECT_EQ(2, recorder->errors[0].line);
}

TEST_F(ScriptImports, PathsThatCouldLeaveTheImportDirectoriesAreRefused) {
  write("secret", "v := 9");
  write("scripts/inner/x", "v := 1");
  for (const char* text : {"import \"../secret\"", "import \"inner/../../secret\"", "import \"host0:secret\"",
                           "import \"/etc/passwd\"", "import \"..\\\\secret\""}) {
    recorder->errors.clear();
    compile(text);
    ASSERT_EQ(1u, recorder->errors.size()) << text;
    EXPECT_EQ(11, recorder->errors[0].code) << text;
  }
  recorder->errors.clear();
  EXPECT_EQ("1", evaluate("import \"inner/x\" r := v"));
  EXPECT_TRUE(recorder->errors.empty());
}

}  // namespace
