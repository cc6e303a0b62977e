// Shared set-up of the compiler's and the script manager's tests: a fresh
// script manager and framework, listeners that record what they hear, and
// scripts compiled from text and run to their result.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/script/execution.h"
#include "game/script/gamedev_fixture.h"
#include "game/script/machstreams.h"
#include "game/script/scriptmgr.h"

namespace scripttest {

// Runs the code to its end (or its first wait) and answers the result.
inline Zy::VariantRef runToResult(Zy::ZytScript* code) {
  Zy::VariantRef value;
  if (!code) return value;
  Zy::ComRef<Zy::ZytExecution> e;
  e.adopt(Zy::createRuntimeObject<Zy::ZytExecution>(Zy::CLSID_ExecutionImpl));
  e->setScript(code);
  e->run();
  Zy::ComRef<Zy::MessageResult> result;
  e->result(result.out());
  if (result) result->getValue(value.out());
  return value;
}

struct Report {
  s32 code;
  std::string message;
  s32 line;
};

// A reader listener and a script listener in one: errors, variables and
// the end of the main execution, in order.
class Recorder : public Com::ComObject2<Zy::ScriptReaderListenerEd, Zy::ScriptListener, Recorder> {
public:
  std::vector<Report> errors;
  std::vector<std::string> variableNames;
  std::vector<std::pair<std::string, std::string>> values;
  int finishedCount = 0;

  ZyResult variable(Zy::ScriptVariableEd* v) override {
    variableNames.push_back(v ? v->name().cStr() : "(null)");
    return ZY_OK;
  }
  ZyResult error(s32 code, const char* message, s32 line) override {
    errors.push_back({code, message ? message : "", line});
    return ZY_OK;
  }
  ZyResult finished() override {
    ++finishedCount;
    return ZY_OK;
  }
  ZyResult variable(const char* name, Zy::ZytVariant* value) override {
    values.emplace_back(name, value ? value->toString().cStr() : "(null)");
    return ZY_OK;
  }
  Zy::ScriptReaderListenerEd* reader() { return this; }
  Zy::ScriptListener* script() { return this; }
};

inline Zy::ComRef<Net::ReadStream> textStream(const std::string& text) {
  Zy::ComRef<Net::ReadStream> s;
  s.adopt(new machtest::TextReadStream(text));
  return s;
}

class ScriptTest : public GamedevTest {
protected:
  void SetUp() override {
    GamedevTest::SetUp();
    Zy::ScriptManagerImpl::resetForTests();
    manager.adopt(Zy::obtainScriptManager());
    ASSERT_TRUE(manager);
    recorder = new Recorder;
  }
  void TearDown() override {
    manager.reset();
    if (recorder) recorder->script()->Release();
    recorder = nullptr;
    Zy::ScriptManagerImpl::resetForTests();
    GamedevTest::TearDown();
  }

  // The code unit of the text compiled as a script (null when it fails).
  Zy::ComRef<Zy::ZytScript> compile(const std::string& text, s32 option = 0) {
    Zy::ComRef<Zy::ZytScript> code;
    auto stream = textStream(text);
    lastResult = static_cast<Zy::ScriptManagerImpl*>(manager.get())
                     ->compileScript(stream.get(), nullptr, recorder->reader(), option, code.out());
    return code;
  }

  Zy::VariantRef run(Zy::ZytScript* code) { return runToResult(code); }

  std::string evaluate(const std::string& text) {
    Zy::ComRef<Zy::ZytScript> code = compile(text);
    Zy::VariantRef v = run(code.get());
    return v ? v->toString().cStr() : "(null)";
  }

  Zy::ComRef<Zy::ZytScriptManager> manager;
  Recorder* recorder = nullptr;  // counted
  ZyResult lastResult = 0;
};

}  // namespace scripttest
