// The command line, read in process and by running the built program.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "demo/settings.h"
#include "support/logcapture.h"

namespace {

// Checks how the demo's command line is read, both in process and from outside. The in-process
// tests build an argv, hand it to parseDemoOptions and compare its result with the filled
// DemoOptions or with the lines captured from the error channel. The program tests go through
// runDemo, which starts the built demo, waits for it and gathers its exit code and both output
// streams into a DemoRun. Both kinds share kUsageLines as the expected usage text.
struct DemoRun {
  // -1 when the program did not exit by itself, as when a signal ended it; 127 when execv could
  // not start it.
  int exitCode;
  std::string errors;
  std::string output;
};

// Deletes the file once read, so a scratch file lasts for one run. A file that cannot be opened
// gives an empty string, just as an empty file does.
std::string takeFile(const char* path) {
  std::string text;
  if (FILE* f = fopen(path, "r")) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    fclose(f);
  }
  unlink(path);
  return text;
}

// Runs zydemo with the arguments, standard output and error into scratch
// files.
DemoRun runDemo(const std::vector<std::string>& args) {
  // mkstemp replaces the X's in place, so these must be writable arrays; takeFile later needs the
  // resulting names.
  char errPath[] = "/tmp/zydemo_errXXXXXX";
  char outPath[] = "/tmp/zydemo_outXXXXXX";
  const int fd = mkstemp(errPath);
  const int outFd = mkstemp(outPath);
  EXPECT_GE(fd, 0);
  EXPECT_GE(outFd, 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 2);
    dup2(outFd, 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(ZY_DEMO_PROGRAM));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(ZY_DEMO_PROGRAM, argv.data());
    // Reached only when execv failed. _exit skips the exit handlers and the stdio buffers
    // inherited from the test program, which would otherwise run or be written twice.
    _exit(127);
  }
  int status = 0;
  // The files are read only after this wait, when the output is complete. Unlike a pipe, a file
  // does not make the child wait for a reader.
  waitpid(pid, &status, 0);
  close(fd);
  close(outFd);
  DemoRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, "", ""};
  run.errors = takeFile(errPath);
  run.output = takeFile(outPath);
  return run;
}

// Fragments, not whole lines: the -s and -M entries stop before their closing bracket. Their order
// matters to expectUsage, and the captured-lines test counts on eight of them.
const char* const kUsageLines[] = {
    "Usage: zydemo <options>",
    "Options:",
    "[-f] no fullscreen: accepted and ignored (this host never shows the game fullscreen)",
    "[-s] show the full statistics layer from the start (default: compact",
    "[-m] <count> keep at least this many skrittles alive (default 10)",
    "[-M] <count> spawn no more than this many skrittles (default 20",
    "[-r] <seconds> frame time each spawn above the minimum uses up",
    "[-h] [-?] displays this message",
};

// Searches for each fragment from where the last match began, so the right lines in the wrong
// order fail. Other text may stand around them. The ASSERT macros leave only this helper; the
// calling test goes on.
void expectUsage(const std::string& errors) {
  size_t at = errors.find("ZyDemo (");
  ASSERT_NE(at, std::string::npos) << errors;
  for (const char* line : kUsageLines) {
    const size_t next = errors.find(line, at);
    ASSERT_NE(next, std::string::npos) << line << "\n" << errors;
    at = next;
  }
}

// The arguments leave out the program name. The four option fields are compared only in rows whose
// result is -1.
struct ParseCase {
  std::vector<std::string> args;
  int result;  // -1: the program goes on
  u32 minimum;
  u32 maximum;
  float rate;
  bool statistics;
};

}  // namespace

TEST(DemoOptions, TableOfCommandLines) {
  // A minimum above the maximum lifts the maximum: 3 with 2 gives 3 and 3, while 12 leaves the
  // default 20 alone. 4294967295 is the largest count a u32 holds, so 4294967296 is refused.
  const ParseCase cases[] = {
      {{}, -1, 10, 20, 1.5f, false},
      {{"-f"}, -1, 10, 20, 1.5f, false},
      {{"-s"}, -1, 10, 20, 1.5f, true},
      {{"-sx"}, -1, 10, 20, 1.5f, true},
      {{"-m", "3", "-M", "2"}, -1, 3, 3, 1.5f, false},
      {{"-m", "12"}, -1, 12, 20, 1.5f, false},
      {{"-M", "30", "-m", "5"}, -1, 5, 30, 1.5f, false},
      {{"-m5", "-s"}, -1, 5, 20, 1.5f, true},
      {{"-M40", "-r0.25"}, -1, 10, 40, 0.25f, false},
      {{"-m", "+7"}, -1, 7, 20, 1.5f, false},
      {{"-m", "4294967295"}, -1, 4294967295u, 4294967295u, 1.5f, false},
      {{"-m", "0"}, -1, 0, 20, 1.5f, false},
      {{"-r", "0.5"}, -1, 10, 20, 0.5f, false},
      {{"-r", "0.1"}, -1, 10, 20, 0.1f, false},
      {{"-r", "1e-30"}, -1, 10, 20, 1e-30f, false},
      {{"-h"}, 0, 10, 20, 1.5f, false},
      {{"-?"}, 0, 10, 20, 1.5f, false},
      {{"-x"}, 1, 10, 20, 1.5f, false},
      {{"-"}, 1, 10, 20, 1.5f, false},
      {{"-m"}, 1, 10, 20, 1.5f, false},
      {{"-s", "-r"}, 1, 10, 20, 1.5f, true},
      // Only a whole word that is a number, and fits, is a value.
      {{"word", "-s"}, 1, 10, 20, 1.5f, false},
      {{"-s", "word"}, 1, 10, 20, 1.5f, true},
      {{"-m", "-s"}, 1, 10, 20, 1.5f, false},
      {{"-m", "abc"}, 1, 10, 20, 1.5f, false},
      {{"-m", "7abc"}, 1, 10, 20, 1.5f, false},
      {{"-m", ""}, 1, 10, 20, 1.5f, false},
      {{"-m", "+"}, 1, 10, 20, 1.5f, false},
      {{"-mfoo"}, 1, 10, 20, 1.5f, false},
      {{"-m", "4294967296"}, 1, 10, 20, 1.5f, false},
      {{"-M", "99999999999"}, 1, 10, 20, 1.5f, false},
      {{"-m", "-1"}, 1, 10, 20, 1.5f, false},
      {{"-M", "-5"}, 1, 10, 20, 1.5f, false},
      {{"-r", "0"}, 1, 10, 20, 1.5f, false},
      {{"-r", "-0.5"}, 1, 10, 20, 1.5f, false},
      {{"-r", "nan"}, 1, 10, 20, 1.5f, false},
      {{"-r", "inf"}, 1, 10, 20, 1.5f, false},
      {{"-r", "1e39"}, 1, 10, 20, 1.5f, false},
      {{"-r", "1e-50"}, 1, 10, 20, 1.5f, false},
      {{"-r", "x"}, 1, 10, 20, 1.5f, false},
      {{"-r", "2s"}, 1, 10, 20, 1.5f, false},
      {{"-r", "1e-3"}, -1, 10, 20, 0.001f, false},
  };
  for (const ParseCase& c : cases) {
    std::vector<char*> argv{const_cast<char*>("zydemo")};
    std::string shown;
    for (const std::string& a : c.args) {
      argv.push_back(const_cast<char*>(a.c_str()));
      shown += a + " ";
    }
    captureChannel(Utils::LOG_ERROR);
    DemoOptions options;
    // This argv has no closing null pointer, so the count alone bounds what the parser may read.
    const int result = parseDemoOptions((int)argv.size(), argv.data(), &options);
    EXPECT_EQ(result, c.result) << shown;
    if (result != -1 || c.result != -1) continue;
    EXPECT_EQ(options.minimumCount, c.minimum) << shown;
    EXPECT_EQ(options.maximumCount, c.maximum) << shown;
    // Compared without tolerance: "0.1" must give the very float that the literal 0.1f is.
    EXPECT_EQ(options.spawnRate, c.rate) << shown;
    EXPECT_EQ(options.showStatistics, c.statistics) << shown;
  }
}

TEST(DemoOptions, UsageAndMessagesGoToTheErrorChannelInCategorySample) {
  TestLogger* errors = captureChannel(Utils::LOG_ERROR);
  std::vector<char*> argv{const_cast<char*>("zydemo"), const_cast<char*>("-M")};
  DemoOptions options;
  EXPECT_EQ(parseDemoOptions(2, argv.data(), &options), 1);
  // One message, the title and eight usage lines make ten. A mismatch must stop the test here,
  // because the checks below index up to lines[9].
  ASSERT_EQ(errors->lines.size(), 10u);
  EXPECT_NE(errors->lines[0].find("number expected after option 'M'"), std::string::npos);
  for (const std::string& line : errors->lines) EXPECT_NE(line.find("sample"), std::string::npos) << line;
  EXPECT_NE(errors->lines[1].find("ZyDemo ("), std::string::npos);
  for (size_t i = 0; i < 8; ++i) EXPECT_NE(errors->lines[i + 2].find(kUsageLines[i]), std::string::npos);
}

TEST(DemoProgram, ExitCodesOfTheCommandLine) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* message;
  };
  // Here the wording counts as well as the refusal. For -mfoo the value is reported as 'foo',
  // without its letter; 1e400, too large even for a double, must get the same message as 1e39,
  // which is too large only for a float.
  const Case cases[] = {
      {{"-x"}, 1, "unknown option '-x'"},
      {{"-"}, 1, "unknown option '-'"},
      {{"-s", "-m"}, 1, "number expected after option 'm'"},
      {{"-r"}, 1, "number expected after option 'r'"},
      {{"-m", "-1"}, 1, "negative number after option 'm': '-1'"},
      {{"-r", "0"}, 1, "positive number expected after option 'r', got '0'"},
      {{"-m", "abc"}, 1, "whole number expected after option 'm', got 'abc'"},
      {{"-mfoo"}, 1, "whole number expected after option 'm', got 'foo'"},
      {{"-m", "-s"}, 1, "whole number expected after option 'm', got '-s'"},
      {{"-M", "99999999999"}, 1, "number after option 'M' too large: '99999999999' (at most 4294967295)"},
      {{"-r", "fast"}, 1, "number expected after option 'r', got 'fast'"},
      // Positive numbers a 32-bit float cannot hold.
      {{"-r", "1e39"}, 1, "number after option 'r' too large: '1e39' (at most 3.40282e+38)"},
      {{"-r", "1e400"}, 1, "number after option 'r' too large: '1e400' (at most 3.40282e+38)"},
      {{"-r", "1e-50"}, 1, "number after option 'r' too small: '1e-50' (at least 1.4013e-45)"},
      {{"-s", "stray"}, 1, "unexpected argument 'stray'"},
  };
  for (const Case& c : cases) {
    const DemoRun run = runDemo(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode) << c.args[0];
    expectUsage(run.errors);
    EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
    EXPECT_EQ(run.output, "");
  }
}

// Asked for, the usage is the program's output, not an error.
TEST(DemoProgram, HelpPrintsTheUsagePlainlyOnStandardOutput) {
  for (const char* option : {"-h", "-?"}) {
    const DemoRun run = runDemo({option});
    EXPECT_EQ(run.exitCode, 0) << option;
    EXPECT_EQ(run.errors, "") << option;
    expectUsage(run.output);
    EXPECT_EQ(run.output.find("error"), std::string::npos) << run.output;
    // rfind from position 0 can match only at the very start, so a log prefix before the title
    // would fail here.
    EXPECT_EQ(run.output.rfind("ZyDemo (", 0), 0u) << run.output;
  }
}
