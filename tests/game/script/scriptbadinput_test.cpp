// Bad scripts through load and run: valid scripts mutated byte by byte and
// random token sequences, each loaded, run and given a few frames with
// messages. Nothing may crash, and a load that fails must have told the
// listener why. (Seeds hold no loops and no calls inside functions, and
// mutations change no letters, so no mutant can run for ever.)
#include <random>

#include "game/entity/applink.h"
#include "game/script/operators.h"
#include "game/script/scriptfixture.h"

using namespace Zy;
using namespace scripttest;

namespace {

const char* const kSeeds[] = {
    "total := 0 rule counter := event hit(x?, 2) -> { total := total + x report(total) }",
    "a := #(1, 2, 3) b := #(1: \"one\", 2: \"two\") c := #[1.5, 2, 3] r := a[2] + b[1] + c.x",
    "f := function (a, @b) { if a < b then return a else return b } r := f(3, 4)",
    "n := 0 rule := event hit -> [2] { n := n + 1 pause(0.1) report(n) }",
    "declare x := 5 { declare x := \"inner\" y := x } r := x as string",
    "e := on event hit(?, 3) do { report(1) } g := fork { pause(0.2) report(2) }",
    "v := #[1, 2, 3, 4] w := v * 2 s := \"a\" + 1 + 2.5 t := not (1 < 2 and 3 >= 4 or false)",
    "import nowhere m := Mesh(1) o := m.name q := 3 % 2 ^ 2 - -1",
};

const char kMutationBytes[] = "():=+-*/#[]{}.,?\"@0123456789 \n<>!;%^&|\\";

const char* const kTokens[] = {"x",  "y",   ":=", "+",   "-",   "*",    "/",    "(",     ")",    "{",     "}",
                               "#(", "#[",  "]",  ",",   ":",   "1",    "2.5",  "\"s\"", "if",   "then",  "else",
                               "on", "event", "hit", "?", "do", "rule", "->",   "[",     "2",    "declare", "return",
                               "exit", "report", "pause", "and", "or", "not", "as", "int", "import", "fork", "."};

std::string mutate(const std::string& text, std::mt19937& random) {
  std::string out = text;
  const int edits = 1 + (int)(random() % 4);
  for (int i = 0; i < edits && !out.empty(); ++i) {
    const size_t at = random() % out.size();
    const char c = kMutationBytes[random() % (sizeof kMutationBytes - 1)];
    switch (random() % 3) {
      case 0:
        if (!std::isalpha((unsigned char)out[at])) out[at] = c;
        break;
      case 1:
        if (!std::isalpha((unsigned char)out[at])) out.erase(at, 1);
        break;
      default:
        out.insert(at, 1, c);
        break;
    }
  }
  return out;
}

std::string randomTokens(std::mt19937& random) {
  std::string out;
  const int n = 1 + (int)(random() % 30);
  for (int i = 0; i < n; ++i) {
    out += kTokens[random() % (sizeof kTokens / sizeof kTokens[0])];
    out += ' ';
  }
  return out;
}

class BadScripts : public ScriptTest {
protected:
  void frames(int n) {
    ComRef<MessageManager> messages;
    messages.adopt(obtainMessageManager());
    ComRef<MessageType> type;
    messages->messageType("hit", type.out());
    for (int i = 0; i < n; ++i) {
      t += 0.1;
      clock.set(t);
      GameApp::notifyUpdate(clock.seconds(t));
      ComRef<ZytMessage> m;
      m.adopt(newMessage(type.get()));
      for (s32 a : {i, 2}) {
        VariantRef v;
        v.adopt(newIntegerVariant(a));
        m->addArgument(v.get());
      }
      messages->sendMessage(nullptr, static_cast<ScriptManagerImpl*>(manager.get())->peerFace(), m.get(), nullptr);
    }
  }

  // Whether the script loaded.
  bool loadAndRun(const std::string& text) {
    recorder->errors.clear();
    auto stream = textStream(text);
    ComRef<ScriptController> controller;
    const ZyResult r = manager->loadScript(stream.get(), 0, recorder->script(), controller.out());
    if (r < 0) {
      EXPECT_FALSE(recorder->errors.empty()) << "failed unheard: " << text;
      return false;
    }
    controller->run();
    frames(3);
    controller->stop();
    return true;
  }

  FrameClock clock;
  double t = 0;
};

TEST_F(BadScripts, MutatedScriptsNeverCrashAndEveryFailureIsHeard) {
  std::mt19937 random(20261213);
  int loaded = 0;
  for (const char* seed : kSeeds) {
    // Every seed but the one importing nothing loads.
    EXPECT_EQ(std::string(seed).find("import") == std::string::npos, loadAndRun(seed)) << seed;
    for (int i = 0; i < 150; ++i) loaded += loadAndRun(mutate(seed, random)) ? 1 : 0;
  }
  // Many mutants still load and run, so running bad code is exercised too.
  EXPECT_GT(loaded, 100);
}

TEST_F(BadScripts, RandomTokenSequencesNeverCrashAndEveryFailureIsHeard) {
  std::mt19937 random(7);
  for (int i = 0; i < 800; ++i) loadAndRun(randomTokens(random));
}

TEST_F(BadScripts, DeepNestingCompilesOrFailsHeard) {
  for (int depth : {10, 1000, 5000, 20000}) {
    const std::string parens = "r := " + std::string(depth, '(') + "1" + std::string(depth, ')');
    const std::string blocks = std::string(depth, '{') + "r := 2" + std::string(depth, '}');
    const std::string sums = "r := 0" + [&] {
      std::string out;
      for (int i = 0; i < depth; ++i) out += " + 1";
      return out;
    }();
    for (const std::string& text : {parens, blocks, sums}) {
      recorder->errors.clear();
      ComRef<ZytScript> code = compile(text);
      if (!code) {
        EXPECT_FALSE(recorder->errors.empty()) << depth << " " << text.substr(0, 12);
      }
    }
  }
  // A chain of 20,000 sums parses into a tree 20,000 deep: refused, heard.
  recorder->errors.clear();
  std::string chain = "r := 0";
  for (int i = 0; i < 20000; ++i) chain += " + 1";
  EXPECT_FALSE(compile(chain));
  ASSERT_EQ(1u, recorder->errors.size());
  EXPECT_EQ(" (nested too deeply)", recorder->errors[0].message);
  EXPECT_EQ("1", evaluate("r := " + std::string(1000, '(') + "1" + std::string(1000, ')')));
  EXPECT_EQ("1000", evaluate("r := 0" + [] {
                      std::string out;
                      for (int i = 0; i < 1000; ++i) out += " + 1";
                      return out;
                    }()));
}

}  // namespace
