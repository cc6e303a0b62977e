// How a host run ends: the exit code from the game's own, the host's
// failures and the stop signals; failures told once.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "hw/gs.h"
#include "hw/gsmem.h"
#include "hw/hostmem.h"
#include "hw/spu2.h"
#include "platform/hw/gs_test_util.h"
#include "run/frames.h"
#include "run/outcome.h"
#include "run/sound.h"
#include "run/window.h"
#include "support/nomemory.h"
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

// The first signal asks for the stop; a second Ctrl-C ends the process as
// the signal does when nobody catches it, while SIGTERM, which senders
// repeat (timeout signals the program, then its group), only ever asks.
TEST_F(OutcomeTest, ASecondCtrlCEndsTheProcessAtOnceASecondSigtermAsksAgain) {
  const struct {
    int signal;
    int count;
    bool killed;
  } cases[] = {{SIGINT, 2, true}, {SIGTERM, 2, false}, {SIGTERM, 5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "signal " << c.signal << " x" << c.count);
    const pid_t pid = fork();
    if (pid == 0) {
      run::catchStopSignals();
      for (int i = 0; i < c.count; ++i) {
        std::raise(c.signal);
        if (run::stopSignal() != c.signal) _exit(10);
      }
      _exit(11);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (c.killed) {
      ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
      EXPECT_EQ(WTERMSIG(status), c.signal);
    } else {
      ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
      EXPECT_EQ(WEXITSTATUS(status), 11);
    }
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
      setenv("ZY_HOST0_DIR", "/", 1);  // holds the program, wherever it runs from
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
  // Sixteen different failures are kept; past them a failure is told each
  // time, and the kept ones still once. A message past 1023 characters is
  // kept cut short: the same long text is told once.
  const std::string longText(1500, 'x');
  std::string once, again;
  for (int i = 1; i <= 20; ++i) once += "sound: failure " + std::to_string(i) + "\n";
  for (int i = 17; i <= 20; ++i) again += "sound: failure " + std::to_string(i) + "\n";
  testing::internal::CaptureStderr();
  for (int round = 0; round < 2; ++round)
    for (int i = 1; i <= 20; ++i) run::hostFailure("sound: failure %d", i);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), once + again);
  run::outcomeReset();
  testing::internal::CaptureStderr();
  run::hostFailure("%s", longText.c_str());
  run::hostFailure("%s", longText.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), longText.substr(0, 1023) + "\n");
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

// The host's own objects without memory: a message and exit code 1, never a
// signal. (The display and sound outputs were used through null, the
// progress line's allocation aborted.)
TEST(HostOutOfMemory, AnOutputWithoutMemoryEndsTheRunWithAMessage) {
#if !ZY_NO_MEMORY_TESTS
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

// The frame writer's own objects without memory: the writer, made with the
// first frame to write, a queue slot's picture and its pixels. A run that
// would hang instead (the display output finished from within its own
// present) is ended by an alarm. (The writer and the slot aborted with
// "host: out of memory for N bytes".)
TEST(HostOutOfMemory, TheFrameWriterWithoutMemoryEndsTheRunWithAMessage) {
#if !ZY_NO_MEMORY_TESTS
  GTEST_SKIP() << "the sanitizers' allocator reports a refused block itself";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  unsetenv("ZY_DISPLAY");
  const std::filesystem::path dir = std::filesystem::path(ZY_TEST_WORK_DIR) / "frames-oom";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto picture = [](gs::Gs& g) {
    gstest::target(g, 0, 640, 224, gs::PSMCT32);
    gstest::rect(g, 640, 224, 0, 0, 640, 224, 1, 2, 3);
    gstest::display(g, 0, 0, 640, 224, gs::PSMCT32);
  };
  // The run's display output, writing frames: the writer, made with the
  // first frame; or, the first frame written with memory, the pixels of a
  // display twice as high (aborted: "GS: out of host memory for a 640x448
  // picture").
  const struct {
    bool firstWritten;
    uint32_t height;
    const char* message;
  } displayCases[] = {
      {false, 224, "host: out of memory for the frame writer"},
      {true, 448, "host: out of memory for a 640x448 picture"},
  };
  for (const auto& c : displayCases) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    EXPECT_EXIT(
        {
          alarm(30);
          setenv("ZY_FRAMES_DIR", dir.c_str(), 1);
          gs::Gs g;
          picture(g);
          run::DisplayOutput& display = run::displayOutput();
          if (c.firstWritten && !(display.present(g), display.finish())) std::_Exit(3);
          gstest::display(g, 0, 0, 640, c.height, gs::PSMCT32);
          takeAllMemory();
          display.present(g);
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), c.message);
  }
  // A second slot is needed while the first frame's file, a pipe nobody
  // reads, holds the writer.
  EXPECT_EXIT(
      {
        alarm(30);
        run::FrameSettings settings;
        settings.dir = dir.string();
        run::FrameOutput frames(settings);
        if (mkfifo(frames.pathOf(0).append(".part").c_str(), 0600) != 0) std::_Exit(3);
        gs::Gs g;
        picture(g);
        frames.present(g);
        if (!blockedInOpen("frame writer")) std::_Exit(4);
        takeAllMemory();
        frames.present(g);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(1), "host: out of memory for a frame's picture");
  std::filesystem::remove_all(dir);
#endif
}

// The host's failures told without memory: told once each, and the frame
// writer's thread and the sound output tell why their files could not be
// written. (Keeping a message aborted with "host: out of memory for N
// bytes"; the reasons were written through a null block: signal 11.)
TEST(HostOutOfMemory, FailuresWithoutMemoryAreToldOnceWithTheirReason) {
#if !ZY_NO_MEMORY_TESTS
  GTEST_SKIP() << "the sanitizers' allocator reports a refused block itself";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        takeAllMemory();
        run::hostFailure("frames: first");
        run::hostFailure("sound: %s", "second");
        run::hostFailure("frames: first");
        std::_Exit(run::hostFailed() ? 1 : 2);
      },
      ::testing::ExitedWithCode(1), ::testing::StrEq("frames: first\nsound: second\n"));
  const std::filesystem::path dir = std::filesystem::path(ZY_TEST_WORK_DIR) / "frames-oom-thread";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "frame000000.png").string();
  // The writer waits in its open of the first frame's file, a pipe, while
  // the memory is taken; then a reader comes. One arena serves every
  // thread, so the writer's blocks are taken too.
  EXPECT_EXIT(
      {
        alarm(30);
        mallopt(M_ARENA_MAX, 1);
        run::FrameSettings settings;
        settings.dir = dir.string();
        run::FrameOutput frames(settings);
        const std::string pipe = frames.pathOf(0) + ".part";
        if (mkfifo(pipe.c_str(), 0600) != 0) std::_Exit(3);
        gs::Gs g;
        gstest::target(g, 0, 640, 224, gs::PSMCT32);
        gstest::rect(g, 640, 224, 0, 0, 640, 224, 1, 2, 3);
        gstest::display(g, 0, 0, 640, 224, gs::PSMCT32);
        frames.present(g);
        if (!blockedInOpen("frame writer")) std::_Exit(4);
        takeAllMemory();
        if (open(pipe.c_str(), O_RDONLY | O_NONBLOCK) < 0) std::_Exit(5);
        const bool written = frames.finishWriting();
        std::_Exit(!written && run::hostFailed() ? 1 : 2);
      },
      ::testing::ExitedWithCode(1), ::testing::HasSubstr("frames: cannot write " + path + ": out of memory\n"));
  std::filesystem::remove_all(dir);
  // The sound's file cannot be made, and a written file cannot grow. The
  // frames come from a host thread (as the sound model's do), started
  // before the memory is taken.
  const std::string wav = (dir / "x.wav").string();
  static const int16_t frames[4096] = {};
  const auto writeFromHostThread = [](run::SoundOutput& sound, int count) {
    std::atomic<bool> go{false};
    std::thread host([&] {
      while (!go) std::this_thread::yield();
      sound.write(frames, count);
    });
    takeAllMemory();
    go = true;
    host.join();
  };
  EXPECT_EXIT(
      {
        run::SoundSettings settings;
        settings.mode = run::SoundSettings::kWav;
        settings.file = wav;
        mallopt(M_ARENA_MAX, 1);
        run::SoundOutput sound(settings);
        writeFromHostThread(sound, 1);
        std::_Exit(run::hostFailed() ? 1 : 2);
      },
      ::testing::ExitedWithCode(1), ::testing::HasSubstr("sound: cannot create " + wav + ": "));
  EXPECT_EXIT(
      {
        std::filesystem::create_directories(dir);
        run::SoundSettings settings;
        settings.mode = run::SoundSettings::kWav;
        settings.file = wav;
        mallopt(M_ARENA_MAX, 1);
        run::SoundOutput sound(settings);
        sound.write(frames, 2048);
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit size;
        size.rlim_cur = rlim_t(std::filesystem::file_size(wav));
        size.rlim_max = RLIM_INFINITY;
        if (setrlimit(RLIMIT_FSIZE, &size) != 0) std::_Exit(3);
        writeFromHostThread(sound, 2048);
        std::_Exit(run::hostFailed() ? 1 : 2);
      },
      ::testing::ExitedWithCode(1), ::testing::HasSubstr("sound: cannot write " + wav + ": File too large\n"));
  std::filesystem::remove_all(dir);
#endif
}

// The host layer's blocks without memory on any thread end the run through
// the host's out-of-memory path: a host container's block on a thread of
// the host's own. (Aborted: "host: out of memory for 1048576 bytes".)
TEST(HostOutOfMemory, HostBlocksWithoutMemoryEndTheRunWithAMessage) {
#if !ZY_NO_MEMORY_TESTS
  GTEST_SKIP() << "the sanitizers' allocator reports a refused block itself";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        alarm(30);
        mallopt(M_ARENA_MAX, 1);
        std::atomic<bool> go{false};
        std::thread host([&go] {
          while (!go) std::this_thread::yield();
          hostmem::Vector<char> bytes;
          bytes.resize(size_t(1) << 20);
          std::_Exit(bytes.empty() ? 2 : 0);
        });
        takeAllMemory();
        go = true;
        host.join();
        std::_Exit(4);
      },
      ::testing::ExitedWithCode(1), "host: out of memory for 1048576 bytes");
  // The hardware models' own blocks, each case taking the memory itself: the
  // sound chip's memory, the GS address tables of a buffer mode and width
  // not used yet, and a GS local-to-host transfer's buffer (its mode's tables
  // made by a small one first). (Each aborted with a message of its own.)
  const struct {
    void (*work)();
    const char* message;
  } modelCases[] = {
      {[] {
         takeAllMemory();
         spu2::Spu2 chip;
       },
       "host: out of memory for sound memory"},
      {[] {
         takeAllMemory();
         gs::AddressTable().set(gs::PSMCT16, 0, 7);
       },
       "host: out of memory for GS address tables"},
      {[] {
         gs::Gs g;
         gstest::download(g, gs::PSMCT32, 0, 16, 0, 0, 8, 8);
         takeAllMemory();
         g.writeRegister(gs::TRXREG, gstest::trxreg(1024, 1024));
         g.writeRegister(gs::TRXDIR, 1);
       },
       "host: out of memory for a read-back of 4194304 bytes"},
  };
  for (const auto& c : modelCases)
    EXPECT_EXIT(
        {
          alarm(30);
          c.work();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(1), c.message);
#endif
}

// The stop watcher is not needed to run: without room for its thread the
// game runs and its exit code stands. (The thread's refused state was run
// all the same: signal 11.)
TEST(HostOutOfMemory, ARunWithoutRoomForItsStopWatcherGoesOn) {
#if !ZY_NO_MEMORY_TESTS
  GTEST_SKIP() << "the sanitizers' allocator reports a refused block itself";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        takeAllMemory();
        std::_Exit(run::runGame([](int, char**) { return 5; }, 0, nullptr));
      },
      ::testing::ExitedWithCode(5), ::testing::StrEq(""));
#endif
}

}  // namespace
