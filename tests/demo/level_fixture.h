// The demo's databases as the level builder writes them, built once per
// test program into a folder of its own, and a fixture that opens them for
// reading in a fresh engine, as the demo does.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "game/entity/entity_fixture.h"
#include "support/tools.h"

namespace leveltest {

// Runs the builder into the folder; its exit code.
inline int runBuilder(const std::string& out, const std::string& program = builtTool("levelbuild")) {
  const std::string command = "'" + program + "' '" + out + "' >'" + out + ".log' 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A new empty folder under the test's temporary directory.
inline std::string scratchFolder(const char* stem) {
  std::string templ = ::testing::TempDir() + stem + "XXXXXX";
  if (!mkdtemp(&templ[0])) return std::string();
  return templ;
}

// Removes the folders made during the program's run.
class ScratchCleanup : public ::testing::Environment {
public:
  static std::vector<std::string>& folders() {
    static std::vector<std::string> f;
    return f;
  }
  void TearDown() override {
    for (const std::string& f : folders()) {
      std::error_code ignored;
      std::filesystem::remove_all(f, ignored);
      std::filesystem::remove(f + ".log", ignored);
    }
    folders().clear();
  }
};

inline std::string keptScratch(const char* stem) {
  static const bool installed = (::testing::AddGlobalTestEnvironment(new ScratchCleanup), true);
  (void)installed;
  const std::string f = scratchFolder(stem);
  if (!f.empty()) ScratchCleanup::folders().push_back(f);
  return f;
}

// The folder holding soundps2.zy and zydemo.zy of this program's build;
// empty when the builder failed.
inline const std::string& builtLevel() {
  static std::string folder;
  static bool tried = false;
  if (!tried) {
    tried = true;
    const std::string f = keptScratch("level");
    if (!f.empty() && runBuilder(f) == 0) folder = f;
  }
  return folder;
}

}  // namespace leveltest

// Both databases copied from a build into the host folder and opened with
// flags 1; the entity framework fresh.
class LevelTest : public EntityTest {
protected:
  // ZY_LEVEL_FOLDER names another build to open (a second process reads
  // it); else the build of this program.
  void SetUp() override {
    EntityTest::SetUp();
    const char* other = std::getenv("ZY_LEVEL_FOLDER");
    open(other ? std::string(other) : leveltest::builtLevel());
  }
  void TearDown() override {
    close();
    EntityTest::TearDown();
  }

  void open(const std::string& folder, const std::string& prefix = "") {
    ASSERT_FALSE(folder.empty()) << "the level builder failed";
    for (const char* name : {"soundps2.zy", "zydemo.zy"}) {
      std::error_code error;
      std::filesystem::copy_file(folder + "/" + name, hostDir + "/" + prefix + name,
                                 std::filesystem::copy_options::overwrite_existing, error);
      ASSERT_FALSE(error) << name;
    }
    sound = Zy::Database(path(prefix + "soundps2.zy").c_str(), 1);
    level = Zy::Database(path(prefix + "zydemo.zy").c_str(), 1);
    ASSERT_TRUE(sound.isValid());
    ASSERT_TRUE(level.isValid());
  }
  void close() {
    sound = Zy::Database();
    level = Zy::Database();
  }

  Zy::Database sound, level;
};
