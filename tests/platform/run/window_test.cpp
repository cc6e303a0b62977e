// The live display: key map, headless default, frame limit, and a window on
// an X server of the test's own (Xvfb), driven by xdotool and ImageMagick's
// screen grab.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "hw/gs.h"
#include "platform/hw/gs_test_util.h"
#include "run/outcome.h"
#include "run/window.h"
#include "support/xserver.h"

// Xlib last: its macros (None, Status, Bool) stay out of the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

using namespace gs;
using namespace gstest;
using namespace run;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Key map

struct KeyCase {
  const char* what;
  std::vector<unsigned long> down;
  std::vector<unsigned long> up;  // released afterwards
  uint16_t buttons;
  uint8_t sticks[4];
};

TEST(PadKeyState, KeysGiveButtonsAndStickBytes) {
  const KeyCase cases[] = {
      {"nothing held", {}, {}, 0, {128, 128, 128, 128}},
      {"Z is cross", {XK_z}, {}, 0x0040, {128, 128, 128, 128}},
      {"shifted Z is still cross", {XK_Z}, {}, 0x0040, {128, 128, 128, 128}},
      {"X A S", {XK_x, XK_a, XK_s}, {}, 0x00B0, {128, 128, 128, 128}},
      {"arrows and Enter", {XK_Up, XK_Left, XK_Return}, {}, 0x9800, {128, 128, 128, 128}},
      {"Space is select, Q W E R the shoulders", {XK_space, XK_q, XK_w, XK_e, XK_r}, {}, 0x010F, {128, 128, 128, 128}},
      {"J and I push the left stick left and up", {XK_j, XK_i}, {}, 0, {128, 128, 0, 0}},
      {"L and K push it right and down", {XK_l, XK_k}, {}, 0, {128, 128, 255, 255}},
      {"opposite keys centre the stick", {XK_j, XK_l}, {}, 0, {128, 128, 128, 128}},
      {"F T and H G drive the right stick", {XK_f, XK_g}, {}, 0, {0, 255, 128, 128}},
      {"H T", {XK_h, XK_t}, {}, 0, {255, 0, 128, 128}},
      {"a key outside the map", {XK_p, XK_Escape}, {}, 0, {128, 128, 128, 128}},
      {"release", {XK_z, XK_x, XK_j}, {XK_z, XK_j}, 0x0020, {128, 128, 128, 128}},
      {"two keys for start: one released, start held", {XK_Return, XK_KP_Enter}, {XK_Return}, 0x0800, {128, 128, 128, 128}},
      {"releasing a key never pressed", {XK_s}, {XK_a}, 0x0010, {128, 128, 128, 128}},
  };
  for (const KeyCase& c : cases) {
    PadKeyState k;
    for (unsigned long s : c.down) k.press(s);
    for (unsigned long s : c.up) k.release(s);
    const PadKeys p = k.state();
    EXPECT_EQ(p.buttons, c.buttons) << c.what;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(p.sticks[i], c.sticks[i]) << c.what << ", stick byte " << i;
  }
}

TEST(PadKeyState, EveryPadButtonButTheStickClicksHasAKey) {
  PadKeyState k;
  for (int i = 0; i < kPadKeyMapSize; ++i) k.press(kPadKeyMap[i].keysym);
  // All but L3 and R3 (0x0600).
  EXPECT_EQ(k.state().buttons, 0xF9FF);
  k.releaseAll();
  EXPECT_EQ(k.state().buttons, 0);
  EXPECT_EQ(k.state().sticks[2], 128);
}

// ---------------------------------------------------------------------------
// Pictures

std::string workDir(const std::string& name) { return testx::freshDir("window", name); }

// A 640 x 224 picture in mode 0: red left half, green right half.
void firstFrame(Gs& g) {
  target(g, 0, 640, 224, PSMCT32);
  rect(g, 640, 224, 0, 0, 320, 224, 200, 0, 0);
  rect(g, 640, 224, 320, 0, 640, 224, 0, 180, 0);
  display(g, 0, 0, 640, 224, PSMCT32);
}

// A 640 x 448 picture in mode 2: blue with a yellow square.
void secondFrame(Gs& g) {
  target(g, 0, 640, 448, PSMCT32);
  rect(g, 640, 448, 0, 0, 640, 448, 0, 0, 220);
  rect(g, 640, 448, 200, 100, 400, 300, 240, 230, 10);
  display(g, 2, 0, 640, 448, PSMCT32);
}

std::vector<uint8_t> bytesOf(const Picture& pic) {
  return std::vector<uint8_t>(pic.rgb(), pic.rgb() + size_t(pic.width()) * pic.height() * 3);
}

// ---------------------------------------------------------------------------
// An X server of the test's own, with the window's pixels

using testx::runTool;
using testx::waitFor;

class XServer : public testx::XServer {
 protected:
  // The window's pixels as the X server holds them, through ImageMagick.
  std::vector<uint8_t> grab(unsigned long id) {
    const std::string file = dir_ + "/grab.rgb";
    std::remove(file.c_str());
    runTool("import -window " + std::to_string(id) + " -depth 8 rgb:" + file);
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }

  // Waits until the window shows exactly pic.
  bool shows(unsigned long id, const Picture& pic) {
    const std::vector<uint8_t> want = bytesOf(pic);
    return waitFor([&] { return grab(id) == want; }, 5);
  }

};

bool keysHold(uint16_t buttons) {
  PadKeys k;
  displayOutput().poll();
  return windowPadKeys(k) && k.buttons == buttons;
}

TEST_F(XServer, WindowShowsFramesTurnsAKeyIntoAButtonAndClosesOnRequest) {
  setenv("ZY_DISPLAY", "window", 1);
  setenv("ZY_FRAMES_DIR", dir_.c_str(), 1);
  DisplayOutput& d = displayOutput();
  ASSERT_TRUE(d.hasWindow());
  const unsigned long id = d.windowId();
  EXPECT_EQ(topWindows(), 1u);

  Gs first, second;
  Picture picture;
  firstFrame(first);
  EXPECT_FALSE(d.present(first));
  ASSERT_TRUE(first.readOut(picture));
  EXPECT_TRUE(shows(id, picture)) << "640 x 224 frame";

  secondFrame(second);
  EXPECT_FALSE(d.present(second));
  ASSERT_TRUE(second.readOut(picture));
  EXPECT_TRUE(shows(id, picture)) << "640 x 448 frame: the window takes the new size";
  EXPECT_EQ(d.shownFrames(), 2u);
  // The frame writer's thread writes them after the present.
  EXPECT_TRUE(waitFor([&] { return fs::exists(dir_ + "/frame000001.png"); }))
      << "PNG frames are written beside the window";

  // A real key press through the XTEST extension, with the window focused.
  runTool("xdotool windowfocus --sync " + std::to_string(id) + " keydown z");
  EXPECT_TRUE(waitFor([] { return keysHold(0x0040); })) << "Z held is cross";
  runTool("xdotool keydown Up keyup z");
  EXPECT_TRUE(waitFor([] { return keysHold(0x1000); })) << "Z released, Up held";
  runTool("xdotool keyup Up");
  EXPECT_TRUE(waitFor([] { return keysHold(0); }));

  EXPECT_FALSE(d.takeCloseRequest());
  sendDeleteWindow(id);
  ASSERT_TRUE(waitFor([&] { return d.closeRequested(); }));
  EXPECT_TRUE(d.takeCloseRequest());
  EXPECT_FALSE(d.takeCloseRequest()) << "one close event per request";
  EXPECT_TRUE(waitFor([&] { return topWindows() == 0; })) << "the closed window goes away";
  PadKeys k;
  EXPECT_FALSE(windowPadKeys(k));
  // Frames shown after the close still count and change nothing.
  EXPECT_TRUE(d.present(second));
  EXPECT_EQ(d.shownFrames(), 3u);
  EXPECT_FALSE(d.takeCloseRequest());
}

TEST_F(XServer, KeysHeldWhenTheWindowLosesFocusAreReleased) {
  setenv("ZY_DISPLAY", "window", 1);
  DisplayOutput& d = displayOutput();
  ASSERT_TRUE(d.hasWindow());
  runTool("xdotool windowfocus --sync " + std::to_string(d.windowId()) + " keydown x");
  EXPECT_TRUE(waitFor([] { return keysHold(0x0020); }));
  // Focus moves to the root window; the release would never reach us.
  runTool("xdotool windowfocus --sync " + std::to_string(rootWindow()));
  EXPECT_TRUE(waitFor([] { return keysHold(0); }));
  runTool("xdotool keyup x");
}

// Every way a window can end raises the close request and leaves the
// program running.
enum class CloseBy { kDeleteMessage, kDestroyedByAnotherClient, kConnectionKilled };

class WindowCloses : public XServer, public ::testing::WithParamInterface<CloseBy> {};

TEST_P(WindowCloses, RaisesTheCloseRequestOnce) {
  setenv("ZY_DISPLAY", "window", 1);
  DisplayOutput& d = displayOutput();
  ASSERT_TRUE(d.hasWindow());
  const unsigned long id = d.windowId();
  Gs g;
  firstFrame(g);
  EXPECT_FALSE(d.present(g));
  switch (GetParam()) {
    case CloseBy::kDeleteMessage: sendDeleteWindow(id); break;
    case CloseBy::kDestroyedByAnotherClient: destroyWindow(id); break;
    case CloseBy::kConnectionKilled: runTool("xdotool windowkill " + std::to_string(id)); break;
  }
  ASSERT_TRUE(waitFor([&] { return d.closeRequested(); }));
  EXPECT_TRUE(d.takeCloseRequest());
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(d.present(g));
  EXPECT_FALSE(d.takeCloseRequest());
  PadKeys k;
  EXPECT_FALSE(windowPadKeys(k));
  displayOutputReset();
  EXPECT_TRUE(waitFor([&] { return topWindows() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Ways, WindowCloses,
                         ::testing::Values(CloseBy::kDeleteMessage, CloseBy::kDestroyedByAnotherClient,
                                           CloseBy::kConnectionKilled));

TEST_F(XServer, NoWindowUnlessAsked) {
  Gs g;
  firstFrame(g);
  for (const char* setting : {static_cast<const char*>(nullptr), "none", "png", ""}) {
    if (setting) setenv("ZY_DISPLAY", setting, 1);
    else unsetenv("ZY_DISPLAY");
    displayOutputReset();
    PadKeys k;
    EXPECT_FALSE(windowPadKeys(k)) << "no display output made by a pad read";
    DisplayOutput& d = displayOutput();
    EXPECT_FALSE(d.present(g));
    EXPECT_FALSE(d.hasWindow()) << (setting ? setting : "unset");
    EXPECT_FALSE(windowPadKeys(k));
    EXPECT_EQ(topWindows(), 0u) << (setting ? setting : "unset");
  }
}

// The host could not do what its setting asked: it says so with the
// reason and the run stops at its next frame, with exit code 1.
TEST_F(XServer, AWindowThatCannotOpenStopsTheRun) {
  setenv("ZY_DISPLAY", "window", 1);
  setenv("DISPLAY", ":999999", 1);
  outcomeReset();
  testing::internal::CaptureStderr();
  DisplayOutput& d = displayOutput();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(d.hasWindow());
  EXPECT_NE(said.find("ZY_DISPLAY=window"), std::string::npos) << said;
  EXPECT_NE(said.find("cannot open X display \":999999\""), std::string::npos) << said;
  EXPECT_TRUE(hostFailed());
  Gs g;
  firstFrame(g);
  EXPECT_TRUE(d.present(g));
  EXPECT_TRUE(d.takeCloseRequest());
  EXPECT_EQ(exitCode(0), 1);
  outcomeReset();
}

// ---------------------------------------------------------------------------
// The frame limit, headless

TEST(DisplayOutput, FrameLimitRaisesTheCloseRequestAfterExactlyThatManyFrames) {
  const std::string dir = workDir("limit");
  unsetenv("ZY_DISPLAY");
  setenv("ZY_FRAMES_DIR", dir.c_str(), 1);
  setenv("ZY_FRAMES_LIMIT", "3", 1);
  displayOutputReset();
  DisplayOutput& d = displayOutput();
  Gs g;
  firstFrame(g);
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(d.present(g)) << i;
    EXPECT_FALSE(d.takeCloseRequest()) << i;
  }
  EXPECT_TRUE(d.present(g));
  EXPECT_TRUE(d.closeRequested());
  EXPECT_TRUE(d.takeCloseRequest());
  EXPECT_FALSE(d.takeCloseRequest());
  EXPECT_TRUE(d.present(g));
  EXPECT_FALSE(d.takeCloseRequest()) << "the limit raises one request";
  EXPECT_EQ(d.shownFrames(), 4u);
  d.finish();
  // Exactly the limit's count of frames is written; a frame the program
  // shows after the close is not.
  EXPECT_TRUE(fs::exists(dir + "/frame000002.png"));
  EXPECT_FALSE(fs::exists(dir + "/frame000003.png"));
  displayOutputReset();
}

}  // namespace
