// The input drivers: the pad's connection states, sticks, pointer button
// and keys under pad scripts, and the "Null" device.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "com/driver.h"
#include "ee/eeclock.h"
#include "ee/intc.h"
#include "ee/kernel.h"
#include "ee/libpad.h"
#include "input/input.h"
#include "input/ps2/ps2.h"
#include "run/outcome.h"
#include "run/padscript.h"
#include "support/allocsweep.h"
#include "support/logcapture.h"
#include "sys/ps2/sysstartup.h"
#include "sys/ps2/systhread.h"
#include "utils/log.h"

namespace {

using Draw::InputEvent;
using Draw::PS2DualShock;

// Holds one queue and at most one open pad for a test. The usual round is to open the pad with a
// script, let the poll thread run with wait(), and read what it posted with drain().
class PadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GetThreadId();
    eeClockSetDeterministic(true);
    eeCooperativePoint();
    padHostReset();
    queue = Utils::retainObject(new Draw::EventQueue());
  }
  // The device goes before the queue, since closing a connected pad posts one more event into it.
  // The last line takes off a logger that a test may have put on the error channel.
  void TearDown() override {
    closeDevice();
    Utils::releaseObject(queue);
    Utils::Log::global()->setChannelLogger(Utils::LOG_ERROR, nullptr);
  }
  // Keeps the device in the fixture and returns it too. An earlier device must be closed first,
  // because the pointer is overwritten without a release. A null script opens the pad without one.
  Draw::DriverInputDevice* open(const char* script) {
    Draw::InputDriver* driver = static_cast<Draw::InputDriver*>(Zy::findDriver("Input", "PS2"));
    EXPECT_NE(nullptr, driver);
    if (!driver) return nullptr;
    device = driver->openDevice(nullptr, 8, queue);
    if (device && script) {
      std::vector<PadScriptEvent> events;
      std::string error;
      EXPECT_TRUE(run::parsePadScript(script, events, error)) << error;
      padHostSetScript(events.data(), events.size());
    }
    return device;
  }
  void closeDevice() {
    Utils::releaseObject(device);
    device = nullptr;
  }
  // Lets the poll thread run for that much EE time.
  static void wait(double seconds) { sysSleepSeconds(seconds); }
  // Takes events until the queue has none left. e is zeroed before each get, so a kind of 0 means
  // nothing was delivered.
  std::vector<InputEvent> drain() {
    std::vector<InputEvent> events;
    for (;;) {
      InputEvent e{};
      queue->get(e, 0);
      if (e.kind == 0) return events;
      events.push_back(e);
    }
  }
  static std::vector<InputEvent> only(const std::vector<InputEvent>& events, uint32_t deviceClass) {
    std::vector<InputEvent> r;
    for (const InputEvent& e : events)
      if (e.deviceClass == deviceClass) r.push_back(e);
    return r;
  }
  static std::vector<uint32_t> kinds(const std::vector<InputEvent>& events) {
    std::vector<uint32_t> r;
    for (const InputEvent& e : events) r.push_back(e.kind);
    return r;
  }

  Draw::EventQueue* queue = nullptr;
  Draw::DriverInputDevice* device = nullptr;
};

// On the x axis 128 is the centre, and a dead zone of 20 to either side is taken off what lies
// beyond it: 0 - 128 + 20 = -108 and 255 - 128 - 20 = 107. Raw 108 and 148 stand on its edges and
// must post nothing.
TEST_F(PadTest, SticksMoveThePointerOutsideTheDeadZone) {
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    padHostReset();
    ASSERT_NE(nullptr, open(R"(
      0 plug
      30 sticks 0 128 128 128
      40 sticks 255 128 128 128
      50 sticks 108 128 128 128
      60 sticks 148 128 128 128
      70 sticks 128 0 128 128
      72 sticks 128 128 128 128
    )"));
    EXPECT_EQ(1, device->isOpen());
    // Set before the stick first moves at frame 30, so that the pointer events of a round are of
    // one kind.
    EXPECT_EQ(1, device->setMode(mode));
    wait(1.5);
    const std::vector<InputEvent> events = drain();
    const std::vector<InputEvent> pointer = only(events, PS2DualShock::CLASS_POINTER);
    ASSERT_FALSE(pointer.empty());
    int32_t x = 0, y = 0;
    // down counts steps of +107 on y, which the script makes with raw 0: this axis is reversed, so
    // 0 acts as 255 does on x.
    int left = 0, right = 0, down = 0;
    for (const InputEvent& e : pointer) {
      EXPECT_EQ(mode == 1 ? PS2DualShock::EVENT_POSITION : PS2DualShock::EVENT_MOVEMENT, e.kind);
      EXPECT_EQ(device->getDeviceId(), e.deviceId);
      // Mode 1 reports the running position and mode 2 the step, so in mode 1 the last position is
      // taken off: -108 and then -216 give a second step of -108. The casts bring back the sign of
      // the unsigned payload.
      const int32_t dx = mode == 1 ? (int32_t)e.payload[0] - x : (int32_t)e.payload[0];
      const int32_t dy = mode == 1 ? (int32_t)e.payload[1] - y : (int32_t)e.payload[1];
      x += dx;
      y += dy;
      // Raw 0 is -108 and raw 255 is 107; 108 to 148 is silent; z follows x.
      if (dx == -108 && dy == 0) ++left;
      else if (dx == 107 && dy == 0) ++right;
      else if (dx == 0 && dy == 107) ++down;
      else ADD_FAILURE() << "step " << dx << ", " << dy;
      EXPECT_EQ(mode == 1 ? (uint32_t)x : (uint32_t)dx, e.payload[2]);
    }
    // Bounds, not exact counts: the stick is held left and right for ten script frames each, and
    // up or down for two.
    EXPECT_GE(left, 7);
    EXPECT_GE(right, 7);
    EXPECT_GE(down, 1);
    EXPECT_LE(down, 3);
    closeDevice();
    // Drops the events left over, the one from closing the pad among them, so the next mode starts
    // with an empty queue.
    drain();
  }
}

// The stick is pushed left from frame 20 to 30 and L2 held from 25 to 35, so the press falls in
// mid-movement and the release after the stick is centred. The script names cross before triangle,
// which shows that the key order is not the script's.
TEST_F(PadTest, L2IsThePointerButtonAndKeysComeInTableOrder) {
  ASSERT_NE(nullptr, open(R"(
    0 plug
    20 sticks 0 128 128 128
    25 buttons l2
    30 sticks 128 128 128 128
    35 buttons none
    40 buttons cross triangle
    45 buttons none
    50 buttons l3 r3
  )"));
  wait(1.2);
  const std::vector<InputEvent> events = drain();
  std::vector<InputEvent> buttons, keys;
  int32_t x = 0;
  // Both start at 1 so that a missing button event fails the checks below: 1 is neither below 0
  // nor below a negative pressedAt.
  int32_t pressedAt = 1, releasedAt = 1;
  for (const InputEvent& e : events) {
    // x is the last position queued ahead of a button event, and the event's own payload must
    // match it, so queue order matters here.
    if (e.deviceClass == PS2DualShock::CLASS_POINTER && e.kind == PS2DualShock::EVENT_POSITION) x = (int32_t)e.payload[0];
    if (e.kind == PS2DualShock::EVENT_BUTTON_DOWN || e.kind == PS2DualShock::EVENT_BUTTON_UP) {
      buttons.push_back(e);
      EXPECT_EQ(1u, e.payload[3]) << "button mask";
      (e.kind == PS2DualShock::EVENT_BUTTON_DOWN ? pressedAt : releasedAt) = (int32_t)e.payload[0];
      EXPECT_EQ(x, (int32_t)e.payload[0]) << "the position when it happened";
    }
    if (e.deviceClass == PS2DualShock::CLASS_KEYS) keys.push_back(e);
  }
  EXPECT_EQ((std::vector<uint32_t>{PS2DualShock::EVENT_BUTTON_DOWN, PS2DualShock::EVENT_BUTTON_UP}), kinds(buttons));
  EXPECT_LT(pressedAt, 0);
  EXPECT_LT(releasedAt, pressedAt) << "the stick moved on while it was held";
  // Triangle before cross in both directions; L2, L3 and R3 make no keys.
  ASSERT_EQ(4u, keys.size());
  // Kind 7 is the press and 8 the release; 0xFF55 is triangle and 0xFF56 cross.
  const uint32_t expected[4][2] = {{7, 0xFF55}, {7, 0xFF56}, {8, 0xFF55}, {8, 0xFF56}};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(expected[i][0], keys[i].kind) << i;
    EXPECT_EQ(expected[i][1], keys[i].payload[0]) << i;
  }
}

TEST_F(PadTest, UnpluggingLosesThePadAndReplugReconnectsIt) {
  ASSERT_NE(nullptr, open(R"(
    0 plug
    20 unplug
    30 plug
  )"));
  wait(1.0);
  std::vector<InputEvent> events = only(drain(), PS2DualShock::CLASS_CONNECTION);
  ASSERT_EQ(3u, events.size());
  EXPECT_EQ(PS2DualShock::EVENT_CONNECTED, events[0].kind);
  EXPECT_EQ(PS2DualShock::EVENT_LOST, events[1].kind);
  EXPECT_EQ(0u, events[1].payload[0]) << "unplugged";
  EXPECT_EQ(PS2DualShock::EVENT_CONNECTED, events[2].kind);
  // Closing a connected pad posts a last lost event, with payload 1 where unplugging gives 0. The
  // queue outlives the device, so the event can still be read.
  closeDevice();
  events = drain();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ(PS2DualShock::EVENT_LOST, events[0].kind);
  EXPECT_EQ(1u, events[0].payload[0]) << "the device stopped";
}

// A pad opened with every request refused in turn: a device that reports
// (its poll thread running), or none at all. A pad handed out without its
// poll thread would never report.
TEST_F(PadTest, APadOpenedWithoutMemoryReportsOrIsNotOpened) {
  Draw::InputDriver* driver = static_cast<Draw::InputDriver*>(Zy::findDriver("Input", "PS2"));
  ASSERT_NE(nullptr, driver);
  allocsweep::sweep("pad opened", [&](const allocsweep::Run& run) {
    padHostReset();
    device = driver->openDevice(nullptr, 8, queue);
    run.recover();
    if (device) {
      std::vector<PadScriptEvent> events;
      std::string error;
      ASSERT_TRUE(run::parsePadScript("0 plug\n", events, error)) << error;
      padHostSetScript(events.data(), events.size());
      wait(0.25);
      const std::vector<InputEvent> connection = only(drain(), PS2DualShock::CLASS_CONNECTION);
      ASSERT_FALSE(connection.empty()) << "a pad opened that never reports";
      EXPECT_EQ(PS2DualShock::EVENT_CONNECTED, connection[0].kind);
    }
    closeDevice();
    drain();
  });
}

// A ready pad whose port reports searching is lost (payload 0) and goes
// through the analog-mode request again once found. Re-seating the pad
// (plugged again at each of frames 40-45) keeps its port searching for
// those frames, longer than one poll.
TEST_F(PadTest, AReadyPadWhosePortReportsSearchingIsLostAndConnectedAgain) {
  ASSERT_NE(nullptr, open("0 plug\n40 plug\n41 plug\n42 plug\n43 plug\n44 plug\n45 plug\n80 buttons cross\n"));
  wait(1.2);
  std::vector<InputEvent> events = drain();
  const std::vector<InputEvent> connection = only(events, PS2DualShock::CLASS_CONNECTION);
  ASSERT_EQ(3u, connection.size());
  EXPECT_EQ(PS2DualShock::EVENT_CONNECTED, connection[0].kind);
  EXPECT_EQ(PS2DualShock::EVENT_LOST, connection[1].kind);
  EXPECT_EQ(0u, connection[1].payload[0]) << "unplugged, not stopped";
  EXPECT_EQ(PS2DualShock::EVENT_CONNECTED, connection[2].kind);
  EXPECT_EQ(2, static_cast<PS2DualShock*>(device)->connectionState());
  // The press at frame 80 lies past the first wait: at 60 frames a second, 1.2 seconds reach frame
  // 72. The button is not let go again, so a single key event is expected.
  wait(1.0);
  const std::vector<InputEvent> keys = only(drain(), PS2DualShock::CLASS_KEYS);
  ASSERT_EQ(1u, keys.size()) << "the pad is read again";
  EXPECT_EQ(0xFF56u, keys[0].payload[0]);
}

TEST_F(PadTest, ModeRequestsThatAreRefusedFailOrFindNoDigitalPad) {
  // A refused request ends in state 3 and a pad with id 7 in state 4, and neither posts a
  // connection or keys. A request that fails ends in state 2, connected and in use, with one line
  // in the error log.
  const struct {
    const char* script;
    int state;
    bool connected;
  } cases[] = {
      {"0 mode refuse\n0 plug\n20 buttons cross\n", 3, false},
      {"0 id 7\n0 plug\n20 buttons cross\n", 4, false},
      {"0 mode fail\n0 plug\n20 buttons cross\n", 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    padHostReset();
    // Put in place before the pad opens, so that an error logged while it connects is counted.
    TestLogger* log = captureChannel(Utils::LOG_ERROR);
    ASSERT_NE(nullptr, open(c.script));
    wait(0.8);
    const std::vector<InputEvent> events = drain();
    EXPECT_EQ(c.state, static_cast<PS2DualShock*>(device)->connectionState());
    EXPECT_EQ(c.connected ? 1u : 0u, only(events, PS2DualShock::CLASS_CONNECTION).size());
    EXPECT_EQ(c.connected ? 1u : 0u, only(events, PS2DualShock::CLASS_KEYS).size()) << "a pad left unused posts nothing";
    EXPECT_EQ(c.state == 2 ? 1u : 0u, log->countOf("Setting analog mode failed for port 0 slot 0"));
    if (c.state == 2) {
      EXPECT_NE(std::string::npos, log->lines[0].find("input_ps2"));
    }
    closeDevice();
    drain();
  }
}

TEST_F(PadTest, ModesNamesAndAxes) {
  ASSERT_NE(nullptr, open(nullptr));
  EXPECT_STREQ("Dual Shock 2 (mouse)", device->getName());
  // Modes other than 1 and 2, here 3 and 0, are refused with 0 and leave the current mode at 1.
  EXPECT_EQ(0, device->setMode(3));
  EXPECT_EQ(0, device->setMode(0));
  EXPECT_EQ(1, device->getMode());
  EXPECT_EQ(8, device->getButtonCount());
  EXPECT_STREQ("Left 2", device->getButtonName(3));
  EXPECT_STREQ("Square/pink", device->getButtonName(7));
  // Indices run from 0 to 7; the count itself, 8, gives null. The axis names end the same way at
  // 4.
  EXPECT_EQ(nullptr, device->getButtonName(8));
  EXPECT_EQ(4, device->getAxisCount());
  EXPECT_STREQ("Left analague Y", device->getAxisName(1));
  EXPECT_EQ(nullptr, device->getAxisName(4));
  EXPECT_EQ(-1000000000, device->getAxisMinimum(0));
  EXPECT_EQ(1000000000, device->getAxisMaximum(0));
  // A kind other than 8 gives no device.
  Draw::InputDriver* driver = static_cast<Draw::InputDriver*>(Zy::findDriver("Input", "PS2"));
  EXPECT_EQ(nullptr, driver->openDevice(nullptr, 7, queue));
}

// A bad script stops the run; the pad driver starts without it, so that no
// module that failed to load is said on the program's standard output.
TEST_F(PadTest, ABadPadScriptStopsTheRunWithoutAWordOnStandardOutput) {
  // The folder may not exist yet in a fresh build.
  const std::filesystem::path dir = std::filesystem::path(ZY_TEST_WORK_DIR) / "pad";
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "bad.padscript").string();
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(nullptr, f);
  std::fputs("10 plug\nnot a line\n", f);
  std::fclose(f);
  setenv("ZY_PAD_SCRIPT", path.c_str(), 1);
  // The variable has to be set before startup is reset and the pad opened, since that open is
  // expected to read the script.
  sysStartupReset();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  EXPECT_NE(nullptr, open(nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ZY_PAD_SCRIPT=" + path + ": pad script line 2: a frame number comes first, not \"not\"\n");
  // The bad script is a failure of the host, which asks the run to stop.
  EXPECT_TRUE(run::stopRequested());
  closeDevice();
  // The stop request and the variable belong to the process, not to the fixture, so they are
  // undone here. Opening once more shows that the pad starts again without the script.
  run::outcomeReset();
  unsetenv("ZY_PAD_SCRIPT");
  sysStartupReset();
  EXPECT_NE(nullptr, open(nullptr));
  std::filesystem::remove_all(dir);
}

TEST_F(PadTest, TheNullDeviceNeverPosts) {
  Draw::InputDriver* driver = static_cast<Draw::InputDriver*>(Zy::findDriver("Input", "Null"));
  ASSERT_NE(nullptr, driver);
  EXPECT_EQ(1, driver->open());
  Draw::DriverInputDevice* null = driver->openDevice(nullptr, 8, queue);
  ASSERT_NE(nullptr, null);
  EXPECT_EQ(1, null->isOpen());
  EXPECT_EQ(0, null->getButtonCount());
  EXPECT_EQ(nullptr, null->getName());
  wait(0.5);
  EXPECT_TRUE(drain().empty());
  Utils::releaseObject(null);
  // Closing a connected PS2 pad posts a lost event; closing this device must post nothing.
  EXPECT_TRUE(drain().empty());
}

}  // namespace
