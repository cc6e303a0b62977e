// The disc-image helper of the tests: a missing xorriso is told apart from
// one that fails, a failed run is tried once more, and a failure names each
// attempt's exit status or signal with xorriso's own output. Stand-in
// xorriso scripts on PATH play the failing runs.
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "iopmodules/discwell/discwell_harness.h"

namespace {

using namespace dwtest;

// The directories of PATH, in order.
std::vector<std::string> pathDirs() {
  std::vector<std::string> dirs;
  const char* path = std::getenv("PATH");
  std::istringstream in(path ? path : "");
  for (std::string d; std::getline(in, d, ':');) dirs.push_back(d);
  return dirs;
}

std::string realXorriso() {
  for (const std::string& d : pathDirs())
    if (::access((d + "/xorriso").c_str(), X_OK) == 0) return d + "/xorriso";
  return std::string();
}

class MakeIso : public ::testing::Test {
 protected:
  void SetUp() override {
    real_ = realXorriso();
    ASSERT_FALSE(real_.empty()) << "xorriso is not installed (scripts/setup.sh)";
    dir_ = makeTempDir("makeiso");
    ASSERT_FALSE(dir_.empty());
    src_ = dir_ + "/src";
    bin_ = dir_ + "/bin";
    ::mkdir(src_.c_str(), 0777);
    ::mkdir(bin_.c_str(), 0777);
    writeFile(src_ + "/FILE.DAT", randomBytes(3000, 1));
    savedPath_ = std::getenv("PATH");
  }
  void TearDown() override {
    setenv("PATH", savedPath_.c_str(), 1);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }

  // Puts a stand-in xorriso first on PATH: `body` runs with $N the number
  // of this run (1, 2...) and $REAL the real xorriso.
  void standIn(const std::string& body) {
    const std::string script = bin_ + "/xorriso";
    FILE* f = std::fopen(script.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fprintf(f, "#!/bin/sh\nN=$(($(cat '%s/runs' 2>/dev/null || echo 0) + 1))\necho $N > '%s/runs'\nREAL='%s'\n%s\n",
                 dir_.c_str(), dir_.c_str(), real_.c_str(), body.c_str());
    std::fclose(f);
    ::chmod(script.c_str(), 0755);
    setenv("PATH", (bin_ + ":" + savedPath_).c_str(), 1);
  }
  int runs() const {
    const std::vector<uint8_t> text = readFile(dir_ + "/runs");
    return std::atoi(std::string(text.begin(), text.end()).c_str());
  }
  // A disc image: sector 16 holds a volume descriptor.
  bool isImage(const std::string& image) const {
    const std::vector<uint8_t> bytes = readFile(image);
    return bytes.size() > 17 * 2048 && std::string(bytes.begin() + 16 * 2048 + 1, bytes.begin() + 16 * 2048 + 6) == "CD001";
  }

  std::string real_, dir_, src_, bin_, savedPath_;
};

TEST_F(MakeIso, AMissingXorrisoIsReportedAsNotInstalled) {
  setenv("PATH", bin_.c_str(), 1);  // an empty directory
  const IsoOutcome made = makeIsoImage(src_, dir_ + "/disc.iso");
  EXPECT_FALSE(made.made);
  EXPECT_NE(made.message.find("xorriso is not installed"), std::string::npos) << made.message;
  EXPECT_EQ(made.message.find("failed"), std::string::npos) << made.message;
}

// One failed run, by a signal or an exit status, is ridden out.
TEST_F(MakeIso, ARunThatFailsOnceIsTriedAgain) {
  for (const char* failure : {"kill -SEGV $$", "exit 3"}) {
    SCOPED_TRACE(failure);
    std::remove((dir_ + "/runs").c_str());
    standIn(std::string("if [ $N = 1 ]; then echo 'xorriso : FAILURE : first run' >&2; ") + failure +
            "; fi\nexec \"$REAL\" \"$@\"");
    const std::string image = makeIso(src_, dir_ + "/disc.iso", "-iso-level 2");
    EXPECT_EQ(runs(), 2);
    EXPECT_TRUE(isImage(image));
  }
}

// Two failed runs fail with each attempt's status or signal and what
// xorriso wrote.
TEST_F(MakeIso, TwoFailedRunsAreReportedWithStatusSignalAndOutput) {
  const struct {
    const char* body;
    const char* first;
    const char* second;
  } cases[] = {
      {"echo \"xorriso : FAILURE : run $N\" >&2; exit 5", "exit status 5", "exit status 5"},
      {"echo \"xorriso : FAILURE : run $N\" >&2; kill -SEGV $$", "killed by signal 11", "killed by signal 11"},
      {"echo \"xorriso : FAILURE : run $N\" >&2; if [ $N = 1 ]; then kill -ABRT $$; fi; exit 32", "killed by signal 6",
       "exit status 32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::remove((dir_ + "/runs").c_str());
    standIn(c.body);
    const std::string image = dir_ + "/disc.iso";
    const IsoOutcome made = makeIsoImage(src_, image);
    EXPECT_FALSE(made.made);
    EXPECT_EQ(runs(), 2);
    const std::string& m = made.message;
    const size_t first = m.find("attempt 1 of 2"), second = m.find("attempt 2 of 2");
    ASSERT_NE(first, std::string::npos) << m;
    ASSERT_NE(second, std::string::npos) << m;
    EXPECT_NE(m.find(c.first, first), std::string::npos) << m;
    EXPECT_LT(m.find(c.first, first), second) << m;
    EXPECT_NE(m.find(c.second, second), std::string::npos) << m;
    EXPECT_NE(m.find("xorriso : FAILURE : run 1"), std::string::npos) << m;
    EXPECT_NE(m.find("xorriso : FAILURE : run 2"), std::string::npos) << m;
    EXPECT_EQ(m.find("not installed"), std::string::npos) << m;
    EXPECT_FALSE(fileExists(image));
  }
}

}  // namespace
