// How a host run ends: the exit code from the game's own, the host's
// failures and the stop signals; failures told once.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "run/outcome.h"
#include "run/sound.h"
#include "run/window.h"
#include "support/tools.h"

namespace {

class OutcomeTest : public ::testing::Test {
 protected:
  void SetUp() override { run::outcomeReset(); }
  void TearDown() override {
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    run::outcomeReset();
  }
};

// Shell conventions: 128 + the signal's number (SIGINT 2, SIGTERM 15).
TEST_F(OutcomeTest, ExitCodes) {
  struct Case {
    int signal;       // raised before the end; 0 none
    bool failure;
    int gameCode;
    int want;
  };
  const Case cases[] = {
      {0, false, 0, 0},        {0, false, 3, 3},        {0, true, 0, 1},     {0, true, 2, 2},
      {SIGINT, false, 0, 130}, {SIGTERM, false, 0, 143}, {SIGINT, true, 4, 130}, {SIGTERM, false, 1, 143},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "signal " << c.signal << " failure " << c.failure << " game " << c.gameCode);
    run::outcomeReset();
    run::catchStopSignals();
    testing::internal::CaptureStderr();
    if (c.failure) run::hostFailure("test: failed");
    testing::internal::GetCapturedStderr();
    if (c.signal) std::raise(c.signal);
    EXPECT_EQ(run::stopRequested(), c.signal != 0 || c.failure);
    EXPECT_EQ(run::stopSignal(), c.signal);
    EXPECT_EQ(run::exitCode(c.gameCode), c.want);
  }
}

// The first signal asks for the stop; a second one ends the process as
// the signal does when nobody catches it.
TEST_F(OutcomeTest, ASecondSignalEndsTheProcessAtOnce) {
  for (const int sig : {SIGINT, SIGTERM}) {
    const pid_t pid = fork();
    if (pid == 0) {
      run::catchStopSignals();
      std::raise(sig);
      if (run::stopSignal() != sig) _exit(10);
      std::raise(sig);
      _exit(11);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), sig);
  }
}

// A game whose frame never comes after some sound: it only waits.
int stuckGame(int, char**) {
  const std::vector<int16_t> silence(2 * 4800, 0);
  run::soundOutput().write(silence.data(), 4800);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// A stop signal ends the run within a few seconds even when no frame
// comes to take it: with the signal's exit code, the sound file whole.
TEST_F(OutcomeTest, AStopSignalEndsARunWhoseFrameNeverComes) {
  const std::string wav = ::testing::TempDir() + "outcome_stuck.wav";
  for (const int sig : {SIGINT, SIGTERM}) {
    std::remove(wav.c_str());
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("ZY_SOUND", "wav", 1);
      setenv("ZY_SOUND_FILE", wav.c_str(), 1);
      char name[] = "stuck";
      char* argv[] = {name, nullptr};
      _exit(run::runGame(stuckGame, 1, argv));
    }
    // The sound is written before the stop.
    const auto whole = [&] {
      std::error_code error;
      return std::filesystem::file_size(wav, error) == 44 + 4800 * 4;
    };
    for (int i = 0; i < 100 && !whole(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto asked = std::chrono::steady_clock::now();
    kill(pid, sig);
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() - asked < std::chrono::seconds(run::kStopGraceSeconds + 5))
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (ended != pid) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "signal " << sig << ": the run did not end";
      continue;
    }
    ASSERT_TRUE(WIFEXITED(status)) << sig;
    EXPECT_EQ(WEXITSTATUS(status), 128 + sig);
    EXPECT_EQ(commandOutput("soxi -s '" + wav + "'"), "4800\n") << "the WAV file is whole";
  }
  std::remove(wav.c_str());
}

TEST_F(OutcomeTest, EachFailureIsToldOnce) {
  testing::internal::CaptureStderr();
  run::hostFailure("frames: cannot write %s: %s", "/x/frame000001.png", "No space left on device");
  run::hostFailure("frames: cannot write %s: %s", "/x/frame000001.png", "No space left on device");
  run::hostFailure("sound: cannot create %s", "/y.wav");
  run::hostFailure("frames: cannot write %s: %s", "/x/frame000001.png", "No space left on device");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "frames: cannot write /x/frame000001.png: No space left on device\nsound: cannot create /y.wav\n");
  EXPECT_TRUE(run::hostFailed());
  EXPECT_EQ(run::exitCode(0), 1);
  run::outcomeReset();
  EXPECT_FALSE(run::stopRequested());
  EXPECT_EQ(run::exitCode(0), 0);
}

// A failure told while a progress line is open on the terminal begins a
// line of its own; the next one needs none.
TEST_F(OutcomeTest, AFailureDoesNotContinueAnOpenProgressLine) {
  testing::internal::CaptureStderr();
  run::setProgressLineOpen(true);
  run::hostFailure("frames: first");
  run::hostFailure("sound: second");
  run::setProgressLineOpen(false);
  run::hostFailure("frames: third");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "\nframes: first\nsound: second\nframes: third\n");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Leaves this process no memory to get: no mapping beyond those it has, and
// every block the system allocator still holds taken.
void takeAllMemory() {
  long pages = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  const rlim_t bytes = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE));
  const rlimit limit = {bytes, bytes};
  if (pages <= 0 || setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(3);
  for (size_t size = size_t(1) << 20; size >= 8; size /= 2)
    while (std::malloc(size)) {
    }
}
#endif

// The host's own objects without memory: a message and exit code 1, never a
// signal. (The display and sound outputs were used through null, the
// progress line's allocation aborted.)
TEST(HostOutOfMemory, AnOutputWithoutMemoryEndsTheRunWithAMessage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator reports a refused block itself";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  unsetenv("ZY_DISPLAY");
  unsetenv("ZY_FRAMES_DIR");
  EXPECT_EXIT(
      {
        takeAllMemory();
        std::printf("%llu\n", (unsigned long long)run::displayOutput().shownFrames());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "host: out of memory for the display output");
  EXPECT_EXIT(
      {
        takeAllMemory();
        run::soundOutput().close();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "host: out of memory for the sound output");
  EXPECT_EXIT(
      {
        takeAllMemory();
        run::DisplayOutput display(run::DisplaySettings{});
        std::_Exit(display.hasWindow() ? 2 : 0);
      },
      ::testing::ExitedWithCode(1), "host: out of memory for the progress line");
#endif
}

}  // namespace
