// An X server of the test's own (Xvfb), for tests of the display window:
// started per test, its display number set in DISPLAY, stopped afterwards.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "run/window.h"

// Xlib last: its macros (None, Status, Bool) stay out of the headers above.
#include <X11/Xlib.h>

namespace testx {

// Polls until done answers true; false after `seconds`.
inline bool waitFor(const std::function<bool()>& done, double seconds = 10) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs a command of the X tools; their absence is a failure, not a skip.
inline void runTool(const std::string& command) {
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "\"" << command << "\" failed (status " << status << "); scripts/setup.sh installs xdotool and imagemagick";
}

// A fresh directory under the test work directory.
inline std::string freshDir(const std::string& area, const std::string& name) {
  const std::filesystem::path p = std::filesystem::path(ZY_TEST_WORK_DIR) / area / name;
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p.string();
}

class XServer : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("ZY_DISPLAY");
    unsetenv("ZY_FRAMES_DIR");
    unsetenv("ZY_FRAMES_LIMIT");
    run::displayOutputReset();
    dir_ = freshDir("window", ::testing::UnitTest::GetInstance()->current_test_info()->name());
    const std::string log = dir_ + "/xvfb.log";
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      close(fds[0]);
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) dup2(out, 1), dup2(out, 2);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "800x600x24", "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
      dprintf(2, "cannot run Xvfb: %s\n", std::strerror(errno));
      _exit(127);
    }
    close(fds[1]);
    // Xvfb writes its display number once it accepts connections.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    char c;
    while (poll(&p, 1, 10000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    close(fds[0]);
    std::ifstream in(log);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start (scripts/setup.sh installs xvfb):\n"
                                 << std::string(std::istreambuf_iterator<char>(in), {});
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
  }

  void TearDown() override {
    run::displayOutputReset();
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  // Top-level windows on the server.
  unsigned int topWindows() {
    Display* dpy = XOpenDisplay(display_.c_str());
    if (!dpy) return ~0u;
    ::Window root, parent, *children = nullptr;
    unsigned int n = 0;
    XQueryTree(dpy, DefaultRootWindow(dpy), &root, &parent, &children, &n);
    if (children) XFree(children);
    XCloseDisplay(dpy);
    return n;
  }

  unsigned long rootWindow() {
    Display* dpy = XOpenDisplay(display_.c_str());
    if (!dpy) return 0;
    const unsigned long root = DefaultRootWindow(dpy);
    XCloseDisplay(dpy);
    return root;
  }

  // What a window manager does when the close button is pressed.
  void sendDeleteWindow(unsigned long id) {
    Display* dpy = XOpenDisplay(display_.c_str());
    ASSERT_NE(dpy, nullptr);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = id;
    e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy, id, False, NoEventMask, &e);
    XCloseDisplay(dpy);
  }

  void destroyWindow(unsigned long id) {
    Display* dpy = XOpenDisplay(display_.c_str());
    ASSERT_NE(dpy, nullptr);
    XDestroyWindow(dpy, id);
    XCloseDisplay(dpy);
  }

  std::string dir_;
  std::string display_;
  pid_t pid_ = -1;
};

}  // namespace testx
