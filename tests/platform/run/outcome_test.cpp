// How a host run ends: the exit code from the game's own, the host's
// failures and the stop signals; failures told once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "run/outcome.h"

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

}  // namespace
