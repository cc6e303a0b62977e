// The pad stand-in driven by a pad script through every state the pad
// driver's connection state machine tells apart.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ee/eeclock.h"
#include "ee/libpad.h"
#include "iop/iophost.h"
#include "iop/iopmodule.h"
#include "run/outcome.h"
#include "run/padscript.h"

namespace {

class LibpadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    eeClockSetDeterministic(true);
    padHostReset();
  }
  void TearDown() override { padPortClose(0, 0); }

  void loadModules() {
    ASSERT_GT(iop::host::loadModule("rom0:SIO2MAN.IRX", 0, nullptr), 0);
    ASSERT_GT(iop::host::loadModule("rom0:PADMAN.IRX", 0, nullptr), 0);
  }
  void script(const char* text) {
    std::vector<PadScriptEvent> events;
    std::string error;
    ASSERT_TRUE(run::parsePadScript(text, events, error)) << error;
    padHostSetScript(events.data(), events.size());
  }
  void open() {
    ASSERT_EQ(1, padPortOpen(0, 0, buffer));
    frame = 0;
  }
  // Moves EE time to `f` frames after the port's opening.
  void at(uint64_t f) {
    while (frame < f) {
      eeClockStep(9776);  // a little over one frame
      ++frame;
    }
  }
  alignas(64) uint8_t buffer[256] = {};
  uint64_t frame = 0;
};

TEST_F(LibpadTest, ScriptDrivesEveryConnectionState) {
  loadModules();
  script(R"(
    # no pad at first; plugged at frame 3
    0 unplug
    3 plug
    6 mode fail
    9 mode refuse
    12 mode accept
    15 buttons cross l2
    15 sticks 0 255 10 20
    20 unplug
    22 plug
    30 error
    32 plug
    32 id 7
  )");
  open();
  struct Step {
    uint64_t frame;
    int state;
  };
  // Disconnected, searching, found, stable.
  for (const Step& s : std::vector<Step>{{0, 0}, {2, 0}, {3, 1}, {4, 2}, {5, 6}}) {
    at(s.frame);
    EXPECT_EQ(s.state, padGetState(0, 0)) << "frame " << s.frame;
  }
  EXPECT_EQ(PAD_ID_DIGITAL, padControllerId(0, 0));

  // A mode request that is accepted but fails: busy, then failed; still digital.
  at(6);
  EXPECT_EQ(1, padSetMainMode(0, 0, 1, 3));
  EXPECT_EQ(PAD_REQ_BUSY, padGetReqState(0, 0));
  EXPECT_EQ(PAD_STATE_BUSY, padGetState(0, 0));
  at(7);
  EXPECT_EQ(PAD_REQ_FAILED, padGetReqState(0, 0));
  EXPECT_EQ(PAD_ID_DIGITAL, padControllerId(0, 0));

  at(9);
  EXPECT_EQ(0, padSetMainMode(0, 0, 1, 3));  // refused

  at(12);
  EXPECT_EQ(1, padSetMainMode(0, 0, 1, 3));
  at(13);
  EXPECT_EQ(PAD_REQ_COMPLETE, padGetReqState(0, 0));
  EXPECT_EQ(PAD_ID_ANALOG, padControllerId(0, 0));
  uint8_t data[32];
  EXPECT_EQ(32, padRead(0, 0, data));
  EXPECT_EQ(0, data[0]);
  EXPECT_EQ(0x73, data[1]);
  EXPECT_EQ(0xFF, data[2]);
  EXPECT_EQ(0xFF, data[3]);
  EXPECT_EQ(128, data[4]);

  // Buttons active low, the four stick bytes.
  at(15);
  EXPECT_EQ(32, padRead(0, 0, data));
  const uint16_t b = uint16_t(~(data[2] << 8 | data[3]));
  EXPECT_EQ(0x0041, b);  // cross and L2
  EXPECT_EQ((std::vector<int>{0, 255, 10, 20}), (std::vector<int>{data[4], data[5], data[6], data[7]}));

  // Unplugged and back: searching again, digital again.
  at(20);
  EXPECT_EQ(PAD_STATE_DISCONNECTED, padGetState(0, 0));
  EXPECT_EQ(0, padRead(0, 0, data));
  at(22);
  EXPECT_EQ(PAD_STATE_SEARCHING, padGetState(0, 0));
  at(24);
  EXPECT_EQ(PAD_STATE_STABLE, padGetState(0, 0));
  EXPECT_EQ(PAD_ID_DIGITAL, padControllerId(0, 0));

  at(30);
  EXPECT_EQ(PAD_STATE_ERROR, padGetState(0, 0));
  // A pad that is not a digital pad when found.
  at(34);
  EXPECT_EQ(PAD_STATE_STABLE, padGetState(0, 0));
  EXPECT_EQ(7, padControllerId(0, 0));
}

TEST_F(LibpadTest, WithoutAScriptAPadSitsInPortZero) {
  loadModules();
  open();
  at(2);
  EXPECT_EQ(PAD_STATE_STABLE, padGetState(0, 0));
  EXPECT_EQ(PAD_ID_DIGITAL, padControllerId(0, 0));
  EXPECT_EQ(PAD_STATE_DISCONNECTED, padGetState(1, 0));  // not open
}

TEST_F(LibpadTest, PortOpenRefusesBadArgumentsAndMissingModules) {
  iop::host::reboot();  // no module loaded
  EXPECT_EQ(0, padPortOpen(0, 0, buffer));
  loadModules();
  EXPECT_EQ(0, padPortOpen(0, 0, buffer + 8));  // not 64-byte aligned
  EXPECT_EQ(0, padPortOpen(2, 0, buffer));
  EXPECT_EQ(0, padPortOpen(0, 1, buffer));
  EXPECT_EQ(1, padPortOpen(0, 0, buffer));
  EXPECT_EQ(0, padPortOpen(0, 0, buffer));  // already open
  EXPECT_EQ(1, padPortClose(0, 0));
  EXPECT_EQ(0, padPortClose(0, 0));
}

// The reason names the word whole: a byte that would not show as \xHH (a
// NUL once cut the message short), a number too large as such.
TEST(PadScriptTest, BadLinesAreReportedWithTheirNumber) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {"0 plug\nx unplug\n", "line 2: a frame number comes first, not \"x\""},
      // What stands where the frame number should, seen whole.
      {"\xEF\xBB\xBF" "0 plug\n", "line 1: a frame number comes first, not \"\\xEF\\xBB\\xBF0\""},
      {"-5 plug\n", "line 1: a frame number comes first, not \"-5\""},
      {"5.5 plug\n", "line 1: a frame number comes first, not \"5.5\""},
      {"5 buttons 0x10000\n", "line 1: button mask 0x10000 is larger than 0xFFFF"},
      {"5 buttons start 65536\n", "line 1: button mask 65536 is larger than 0xFFFF"},
      {"5 buttons cross fire\n", "line 1: unknown button \"fire\""},
      {std::string("5 buttons start\0x\n", 18), "line 1: unknown button \"start\\x00x\""},
      {std::string("5 jump\x01\n", 8), "line 1: unknown event \"jump\\x01\""},
      {"99999999999999999999999 plug\n",
       "line 1: frame number 99999999999999999999999 is larger than 18446744073709551615"},
      {"0x10000000000000000 plug\n", "line 1: frame number 0x10000000000000000 is larger than 18446744073709551615"},
      {"5 sticks 1 2 3\n", "line 1: sticks takes four values"},
      {"5 sticks 1 2 3 256\n", "line 1: sticks takes four values"},
      {"5 mode maybe\n", "line 1: mode takes accept"},
      {"# comment\n5 jump\n", "line 2: unknown event \"jump\""},
  };
  for (const Case& c : cases) {
    std::vector<PadScriptEvent> events;
    std::string error;
    EXPECT_FALSE(run::parsePadScript(c.text, events, error)) << c.text;
    EXPECT_NE(std::string::npos, error.find(c.error)) << error;
  }
  std::vector<PadScriptEvent> events;
  std::string error;
  ASSERT_TRUE(run::parsePadScript("10 p1 buttons 0x8001 start\n2 unplug\n", events, error));
  ASSERT_EQ(2u, events.size());
  EXPECT_EQ(2u, events[0].frame);  // in frame order
  EXPECT_EQ(1, events[1].port);
  EXPECT_EQ(0x8801, events[1].buttons);
}

// Numbers are whole words in decimal, or hexadecimal after 0x: a leading
// zero is still decimal, and a sign, an overflow or a NUL byte inside the
// word is a bad line.
TEST(PadScriptTest, NumbersAreDecimalOrHexadecimalWords) {
  struct Case {
    std::string text;
    bool ok;
    uint64_t frame;
    int value;  // the stick, id or button value read
  };
  const Case cases[] = {
      {"010 plug\n", true, 10, 0},
      {"0x1F plug\n", true, 31, 0},
      {"18446744073709551615 plug\n", true, ~uint64_t(0), 0},
      {"18446744073709551616 plug\n", false, 0, 0},
      {"99999999999999999999999 plug\n", false, 0, 0},
      {"+5 plug\n", false, 0, 0},
      {"-0 plug\n", false, 0, 0},
      {std::string("\0 plug\n", 7), false, 0, 0},
      {std::string("5\0x plug\n", 9), false, 0, 0},
      {"0x plug\n", false, 0, 0},
      {"5 id 09\n", true, 5, 9},
      {"5 id 0x0F\n", true, 5, 15},
      {"5 id 016\n", false, 0, 0},
      {"5 sticks 010 0 0 0\n", true, 5, 10},
      {"5 sticks 0x100 0 0 0\n", false, 0, 0},
      {"5 buttons 010\n", true, 5, 10},
      {"5 buttons 0x10000\n", false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    std::vector<PadScriptEvent> events;
    std::string error;
    const bool ok = run::parsePadScript(c.text, events, error);
    EXPECT_EQ(c.ok, ok) << error;
    if (ok != c.ok) continue;
    if (!ok) {
      EXPECT_EQ(0u, error.find("pad script line 1: ")) << error;
      continue;
    }
    ASSERT_EQ(1u, events.size());
    EXPECT_EQ(c.frame, events[0].frame);
    const int value = events[0].kind == PadScriptEvent::ID        ? events[0].id
                      : events[0].kind == PadScriptEvent::STICKS  ? events[0].sticks[0]
                      : events[0].kind == PadScriptEvent::BUTTONS ? events[0].buttons
                                                                  : 0;
    EXPECT_EQ(c.value, value);
  }
}

// A script starts with the pad in port 0, as a run without one does; its
// own events change that.
TEST_F(LibpadTest, AScriptStartsWithThePadInPortZero) {
  loadModules();
  struct Case {
    const char* script;
    int atZero, atTwo, atSix;
  };
  const Case cases[] = {
      {"", PAD_STATE_SEARCHING, PAD_STATE_STABLE, PAD_STATE_STABLE},
      {"5 buttons start\n", PAD_STATE_SEARCHING, PAD_STATE_STABLE, PAD_STATE_STABLE},
      {"0 unplug\n", PAD_STATE_DISCONNECTED, PAD_STATE_DISCONNECTED, PAD_STATE_DISCONNECTED},
      {"1 unplug\n5 plug\n", PAD_STATE_SEARCHING, PAD_STATE_DISCONNECTED, PAD_STATE_FOUND},
      {"0 p1 unplug\n", PAD_STATE_SEARCHING, PAD_STATE_STABLE, PAD_STATE_STABLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    script(c.script);
    open();
    EXPECT_EQ(c.atZero, padGetState(0, 0));
    at(2);
    EXPECT_EQ(c.atTwo, padGetState(0, 0));
    at(6);
    EXPECT_EQ(c.atSix, padGetState(0, 0));
    padPortClose(0, 0);
  }
}

// A short script, and one padded with comments to the longest read (4 MiB).
TEST_F(LibpadTest, PadmanReadsTheScriptNamedByTheEnvironment) {
  const std::string path = std::string(ZY_TEST_WORK_DIR) + "/pad_script_test.txt";
  std::system(("mkdir -p " + std::string(ZY_TEST_WORK_DIR)).c_str());
  const std::string events = "0 unplug\n1 plug\n";
  std::string padded = events;
  while (padded.size() < 4194304) padded += padded.size() + 64 <= 4194304 ? "# " + std::string(61, '-') + "\n" : "#";
  for (const std::string& text : {events, padded}) {
    SCOPED_TRACE(text.size());
    FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    setenv("ZY_PAD_SCRIPT", path.c_str(), 1);
    loadModules();
    open();
    EXPECT_EQ(PAD_STATE_DISCONNECTED, padGetState(0, 0));
    at(1);
    EXPECT_EQ(PAD_STATE_SEARCHING, padGetState(0, 0));
    padPortClose(0, 0);
  }
  unsetenv("ZY_PAD_SCRIPT");
  std::remove(path.c_str());
}

// A script that cannot be read or parsed is told once, with the file and
// the reason, however often the module starts; the run is asked to stop.
// The driver starts all the same, without the script: a module that fails
// to start would have the loader say so on the program's standard output.
TEST_F(LibpadTest, AnUnusableScriptIsToldOnceAndStopsTheRun) {
  const std::string dir = std::string(ZY_TEST_WORK_DIR) + "/pad_script_bad";
  std::system(("mkdir -p '" + dir + "'").c_str());
  const std::string bad = dir + "/bad.txt";
  FILE* f = std::fopen(bad.c_str(), "w");
  ASSERT_NE(nullptr, f);
  std::fputs("0 plug\n7 buttons jump\n", f);
  std::fclose(f);
  struct Case {
    std::string path;
    std::string message;
  };
  // Past 4 MiB a file is no pad script: one byte more than that in a file,
  // and a device that never ends.
  const std::string large = dir + "/large.txt";
  std::system(("truncate -s 4194305 '" + large + "'").c_str());
  const std::string tooLarge = ": cannot read the pad script: larger than 4194304 bytes\n";
  const Case cases[] = {
      {dir + "/missing.txt", "ZY_PAD_SCRIPT=" + dir + "/missing.txt: cannot read the pad script: No such file or directory\n"},
      {dir, "ZY_PAD_SCRIPT=" + dir + ": cannot read the pad script: Is a directory\n"},
      {bad, "ZY_PAD_SCRIPT=" + bad + ": pad script line 2: unknown button \"jump\"\n"},
      {large, "ZY_PAD_SCRIPT=" + large + tooLarge},
      {"/dev/zero", "ZY_PAD_SCRIPT=/dev/zero" + tooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    run::outcomeReset();
    setenv("ZY_PAD_SCRIPT", c.path.c_str(), 1);
    iop::host::reboot();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) EXPECT_GT(iop::host::loadModule("padman.irx", 0, nullptr), 0);
    EXPECT_EQ(c.message, testing::internal::GetCapturedStderr());
    EXPECT_TRUE(run::hostFailed());
    EXPECT_TRUE(run::stopRequested());
  }
  unsetenv("ZY_PAD_SCRIPT");
  run::outcomeReset();
  std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
