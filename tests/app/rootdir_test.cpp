// The root directory the application derives from the program's path: the
// documented cases, and random paths against Python's posixpath
// (the directory of the directory of the program).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/clientapp.h"
#include "support/allocsweep.h"
#include "support/tools.h"
#include "utils/result.h"

namespace {

std::string root(const char* path) { return Zy::ZytClientApp::rootDirectory(path).cStr(); }

const struct {
  const char* path;
  const char* expected;
} kNamedCases[] = {
    {"c:\\game\\bin\\prog.elf", "c:/game"},
    {"prog.elf", ".."},
    {"bin/prog.elf", "."},
    {"\"c:\\game\\bin\\prog.elf\"", "c:/game"},
    {"/usr/local/games/bin/zydemo", "/usr/local/games"},
    {"host0:/a/b", "host0:"},
    {"./bin/prog.elf", "."},
    {"bin/./prog.elf", "."},
    {"a/b/../bin/prog.elf", "a"},
    {"../prog.elf", "../.."},
    {"../../prog.elf", "../../.."},
    {"../a/b/prog.elf", "../a"},
    {"/prog.elf", "/"},
    {"", ".."},
};

TEST(RootDirectory, NamedCases) {
  for (const auto& c : kNamedCases) EXPECT_EQ(c.expected, root(c.path)) << c.path;
}

TEST(RootDirectory, WithoutMemoryTheAnswerIsEmptyNeverAnotherDirectory) {
  // Mended: a character or part that could not be had was left out, and a
  // shorter, wrong directory answered (an empty one among them).
  for (const auto& c : kNamedCases) {
    SCOPED_TRACE(c.path);
    allocsweep::sweep("root directory", [&](const allocsweep::Run& run) {
      Utils::clearLastError();
      const ::String answer = Zy::ZytClientApp::rootDirectory(c.path);
      run.recover();
      if (answer.isEmpty()) {
        EXPECT_NE(run.n, 0u);
        EXPECT_EQ(ZY_E_OUTOFMEMORY, Utils::lastError());
      } else {
        EXPECT_STREQ(c.expected, answer.cStr());
      }
    });
  }
}

// Paths of plain names (no "." or ".." components), with slashes or
// backslashes, absolute or not, some quoted or with a drive.
std::vector<std::string> randomPaths(size_t count) {
  std::mt19937 rng(31);
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-+ ";
  std::vector<std::string> paths;
  for (size_t i = 0; i < count; ++i) {
    std::string p;
    if (rng() % 5 == 0) p += "d:";
    const bool backslashes = rng() % 3 == 0;
    const char sep = backslashes ? '\\' : '/';
    if (rng() % 2) p += sep;
    const int parts = 1 + rng() % 6;
    for (int k = 0; k < parts; ++k) {
      if (k) p += sep;
      if (k && rng() % 10 == 0) p += sep;  // an empty component
      std::string name;
      const int length = 1 + rng() % 8;
      for (int c = 0; c < length; ++c) name += alphabet[rng() % alphabet.size()];
      if (name == "." || name == "..") name = "x";
      p += name;
    }
    if (rng() % 7 == 0) p = "\"" + p + "\"";
    paths.push_back(p);
  }
  return paths;
}

TEST(RootDirectory, RandomPathsMatchPosixpath) {
  const std::vector<std::string> paths = randomPaths(400);
  const std::string file = std::string(ZY_TEST_WORK_DIR) + "/rootdir_paths.txt";
  std::system(("mkdir -p '" + std::string(ZY_TEST_WORK_DIR) + "'").c_str());
  {
    std::ofstream out(file, std::ios::binary);
    for (const std::string& p : paths) out << p << "\n";
  }
  const std::string oracle =
      commandOutput("python3 '" + std::string(ZY_SOURCE_DIR) + "/tests/app/rootdir_oracle.py' '" + file + "'");
  std::remove(file.c_str());
  std::istringstream lines(oracle);
  std::string expected;
  size_t checked = 0;
  for (const std::string& p : paths) {
    ASSERT_TRUE(std::getline(lines, expected)) << "python3 gave too few lines";
    EXPECT_EQ(expected, root(p.c_str())) << p;
    ++checked;
  }
  EXPECT_EQ(paths.size(), checked);
}

}  // namespace
