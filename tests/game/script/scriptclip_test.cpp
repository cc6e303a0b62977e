// Scripts stored as clips: loaded and run through the manager, and found
// as imports when no import path holds a file of that name.
#include "api/api_fixture.h"
#include "api/clip.h"
#include "api/database.h"
#include "game/script/scriptfixture.h"

using namespace Zy;
using namespace scripttest;

namespace {

class ScriptClips : public ApiTest {
protected:
  void SetUp() override {
    ApiTest::SetUp();
    resetGamedevSingletons();
    ScriptManagerImpl::resetForTests();
    db = Database(path("scripts.zy").c_str(), 3);
    ASSERT_TRUE(db.isValid());
    manager.adopt(obtainScriptManager());
    recorder = new Recorder;
  }
  void TearDown() override {
    manager.reset();
    ScriptManagerImpl::resetForTests();
    resetGamedevSingletons();
    recorder->script()->Release();
    db = Database();
    ApiTest::TearDown();
  }
  Clip store(const char* name, const std::string& text, const char* type = "text/plain") {
    return Clip::create(name, type, text.data(), (u32)text.size(), db);
  }
  std::string run(const std::string& text) {
    ComRef<ZytScript> code;
    code.adopt(createRuntimeObject<ZytScript>(CLSID_ScriptImpl));
    auto stream = textStream(text);
    if (manager->compileInto(0, stream.get(), recorder->reader(), 0, code.get()) < 0) return "(failed)";
    const VariantRef value = runToResult(code.get());
    return value ? value->toString().cStr() : "(null)";
  }

  Database db;
  ComRef<ZytScriptManager> manager;
  Recorder* recorder = nullptr;  // counted
};

TEST_F(ScriptClips, AStoredScriptLoadsAndRuns) {
  const Clip clip = store("setup", "a := 3 b := a * 2");
  ASSERT_TRUE(clip.isValid());
  ComRef<ScriptController> controller;
  ASSERT_EQ(ZY_OK, manager->loadScriptClip(clip, recorder->script(), controller.out()));
  ASSERT_TRUE(controller);
  EXPECT_TRUE(recorder->values.empty());
  controller->run();
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"a", "3"}, {"b", "6"}}), recorder->values);
  EXPECT_EQ(1, recorder->finishedCount);
  // The second face runs it at once, with nobody listening.
  ComRef<ScriptManager> second;
  manager->QueryInterface(ScriptManager::IID, second.outVoid());
  EXPECT_EQ(ZY_OK, second->loadScriptClip(store("binary", "x := 1", "application/octet-stream")));
}

TEST_F(ScriptClips, ImportsFallBackToTheClipOfThatName) {
  manager->setImportPath(0, "host0:scripts");
  ASSERT_TRUE(store("tools/math", "v := 5").isValid());
  EXPECT_EQ("5", run("import tools.math r := v"));
  // A name refused as a file is still a clip name.
  ASSERT_TRUE(store("../shared", "w := 8").isValid());
  EXPECT_EQ("8", run("import \"../shared\" r := w"));
  EXPECT_TRUE(recorder->errors.empty());
  EXPECT_EQ("(failed)", run("import tools.missing"));
  ASSERT_EQ(1u, recorder->errors.size());
  EXPECT_EQ(11, recorder->errors[0].code);
}

}  // namespace
