// The program's path handed to the game as the console's loader would:
// relative to the host0 folder, however the program was started; a
// program outside that folder is told, naming both.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "iop/ioman.h"
#include "run/outcome.h"
#include "run/startpath.h"

namespace {

namespace fs = std::filesystem;

TEST(StartPath, APathBelowAFolderIsItsRest) {
  struct Case {
    const char* program;
    const char* folder;
    const char* want;  // null: not below
  };
  const Case cases[] = {
      {"/a/b/bin/zydemo", "/a/b", "bin/zydemo"},
      {"/a/b/zydemo", "/a/b", "zydemo"},
      {"/zydemo", "/", "zydemo"},
      {"/a/b/bin/zydemo", "/", "a/b/bin/zydemo"},
      {"/a/bc/zydemo", "/a/b", nullptr},  // a longer name, not the folder
      {"/a/b", "/a/b", nullptr},          // the folder itself
      {"/a/zydemo", "/a/b", nullptr},
      {"/other/zydemo", "/a", nullptr},
  };
  for (const Case& c : cases) {
    char out[64] = "unchanged";
    const bool below = run::pathBelow(c.program, c.folder, out, sizeof out);
    EXPECT_EQ(below, c.want != nullptr) << c.program << " in " << c.folder;
    if (c.want) {
      EXPECT_STREQ(out, c.want) << c.program << " in " << c.folder;
    }
  }
  // A rest that does not fit is refused, not cut.
  char small[8];
  EXPECT_FALSE(run::pathBelow("/a/bin/zydemo", "/a", small, sizeof small));
  EXPECT_TRUE(run::pathBelow("/a/bin/zy", "/a", small, sizeof small));
}

class HandedPath : public ::testing::Test {
 protected:
  void SetUp() override {
    run::outcomeReset();
    char name[] = "/tmp/zy_startpath_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    scratch = fs::canonical(name);
    root = scratch / "root";
    fs::create_directories(root / "bin");
    fs::create_directory_symlink(root, scratch / "link");
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    before = cwd;
    for (const char* name : {"ZY_HOST0_DIR", "ZY_DISC_IMAGE"}) {
      const char* v = std::getenv(name);
      saved.push_back(v ? std::string(v) : std::string("\x01"));
    }
  }
  void TearDown() override {
    EXPECT_EQ(chdir(before.c_str()), 0);
    const char* names[] = {"ZY_HOST0_DIR", "ZY_DISC_IMAGE"};
    for (size_t i = 0; i < saved.size(); ++i) {
      if (saved[i] == "\x01") unsetenv(names[i]);
      else setenv(names[i], saved[i].c_str(), 1);
    }
    fs::remove_all(scratch);
    run::outcomeReset();
  }

  fs::path scratch, root;
  std::string before;
  std::vector<std::string> saved;
};

TEST_F(HandedPath, TheProgramIsHandedItsPathInTheHostFolder) {
  struct Case {
    const char* what;
    fs::path cwd;
    std::string host0;  // empty: unset
    std::string argv0;
    std::string disc;   // ZY_DISC_IMAGE; empty: unset
    std::string want;   // argv[0] after; empty: the run ends
    std::string told;   // on stderr
    bool host0Empty = false;  // ZY_HOST0_DIR set, but empty
  };
  const std::string program = (root / "bin" / "zydemo").string();
  const Case cases[] = {
      {"relative, from the folder", root, root.string(), "bin/zydemo", "", "bin/zydemo", ""},
      {"absolute (a debugger's)", scratch, root.string(), program, "", "bin/zydemo", ""},
      {"from the program's own folder", root / "bin", root.string(), "./zydemo", "", "bin/zydemo", ""},
      {"through a parent", root / "bin", root.string(), "../bin/zydemo", "", "bin/zydemo", ""},
      {"through a link to the folder", scratch, (scratch / "link").string(), "root/bin/zydemo", "", "bin/zydemo", ""},
      {"the folder given relative", scratch, "root", "root/bin/zydemo", "", "bin/zydemo", ""},
      {"the working directory as the folder", root, "", "bin/zydemo", "", "bin/zydemo", ""},
      {"outside the folder", root, (root / "bin").string(), "./zydemo", "", "",
       "ZY_HOST0_DIR=" + (root / "bin").string() + ": the program " + (root / "zydemo").string() +
           " lies outside the folder; it finds its data from its place inside it\n"},
      {"outside the working directory", root / "bin", "", "../zydemo", "", "",
       "ZY_HOST0_DIR unset: the program " + (root / "zydemo").string() + " lies outside the working directory " +
           (root / "bin").string() + ", the folder then used; it finds its data from its place inside it\n"},
      // An empty setting is no setting.
      {"outside, the setting empty", root / "bin", "", "../zydemo", "", "",
       "ZY_HOST0_DIR unset: the program " + (root / "zydemo").string() + " lies outside the working directory " +
           (root / "bin").string() + ", the folder then used; it finds its data from its place inside it\n",
       true},
      // Its data lie in the folder above its own, outside the folder.
      {"at the folder's top", root, root.string(), "./zydemo", "", "",
       "ZY_HOST0_DIR=" + root.string() + ": the program " + (root / "zydemo").string() +
           " lies at the top of the folder; it finds its data in the folder above its own, outside it\n"},
      {"at the top of the working directory", root / "bin", "", "./zydemo", "", "",
       "ZY_HOST0_DIR unset: the program " + (root / "bin" / "zydemo").string() + " lies at the top of the working "
           "directory " + (root / "bin").string() + ", the folder then used; it finds its data in the folder above "
           "its own, outside it\n"},
      // A disc boot takes nothing from the path; a folder that cannot be
      // used is told by the file manager at its first use.
      {"outside, booting from a disc", root, (root / "bin").string(), "./zydemo", "disc.iso", "./zydemo", ""},
      {"a missing folder", root, (scratch / "missing").string(), "bin/zydemo", "", "bin/zydemo", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    run::outcomeReset();
    ASSERT_EQ(chdir(c.cwd.c_str()), 0);
    if (c.host0.empty() && !c.host0Empty) unsetenv("ZY_HOST0_DIR");
    else setenv("ZY_HOST0_DIR", c.host0.c_str(), 1);
    if (c.disc.empty()) unsetenv("ZY_DISC_IMAGE");
    else setenv("ZY_DISC_IMAGE", c.disc.c_str(), 1);
    std::string arg = c.argv0;
    char* argv[] = {&arg[0], nullptr};
    testing::internal::CaptureStderr();
    run::handStartPath(1, argv);
    // Nothing is told before the game looks for its data (a usage asked
    // for needs none).
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(run::hostFailed());
    EXPECT_STREQ(argv[0], c.want.empty() ? c.argv0.c_str() : c.want.c_str());
    // The first use of host0 tells it, once.
    char hostPath[PATH_MAX];
    testing::internal::CaptureStderr();
    iop::host::iomanHostPath("host0:data", hostPath, sizeof hostPath);
    iop::host::iomanHostPath("host0:data", hostPath, sizeof hostPath);
    const std::string told = testing::internal::GetCapturedStderr();
    if (c.host0.find("missing") == std::string::npos) {
      EXPECT_EQ(told, c.told);
      EXPECT_EQ(run::hostFailed(), c.want.empty());
    }
  }
}

// A bare name (found through PATH) is the running program's own path.
TEST_F(HandedPath, ABareNameIsTheRunningProgram) {
  setenv("ZY_HOST0_DIR", "/", 1);
  unsetenv("ZY_DISC_IMAGE");
  char bare[] = "zydemo";
  char* argv[] = {bare, nullptr};
  run::handStartPath(1, argv);
  EXPECT_EQ("/" + std::string(argv[0]), fs::canonical("/proc/self/exe").string());
}

}  // namespace
