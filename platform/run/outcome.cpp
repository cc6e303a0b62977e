#include "run/outcome.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "hw/hostmem.h"
#include "run/frames.h"
#include "run/sound.h"
#include "run/startpath.h"
#include "run/window.h"

namespace run {
namespace {

// Set from a signal handler: lock-free atomics only.
volatile std::sig_atomic_t gSignal = 0;
volatile std::sig_atomic_t gFailed = 0;
volatile std::sig_atomic_t gRefused = 0;

// Messages told so far, in blocks of their own: a failure may come from
// memory running out. Longer messages are told and kept cut short; past
// kToldKept different ones a message is told but not kept.
constexpr size_t kToldLength = 1024;
constexpr size_t kToldKept = 16;
std::mutex gToldLock;
char gTold[kToldKept][kToldLength];
size_t gToldCount = 0;

std::atomic<bool> gLineOpen{false};

// Written to by the signal handler once runGame watches for a stop.
int gStopPipe[2] = {-1, -1};

void onStopSignal(int signal) {
  gSignal = signal;
  const int fd = gStopPipe[1];
  if (fd >= 0) {
    const char byte = 1;
    const ssize_t n = write(fd, &byte, 1);
    (void)n;
  }
}

// The run's end, for the stop watcher.
std::mutex gEndLock;
std::condition_variable gEnd;
bool gEnded = false;

// A stopped run ends at its next frame; one whose frame never comes is
// ended here after the grace time, its frames and sound finished first,
// with the signal's exit code.
void watchForStop(int graceSeconds) {
  char byte = 0;
  while (read(gStopPipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  std::unique_lock<std::mutex> hold(gEndLock);
  if (gEnd.wait_for(hold, std::chrono::seconds(graceSeconds), [] { return gEnded; })) return;
  hold.unlock();
  std::fprintf(stderr, "%sno frame came within %d s of the stop: the run ends without it\n",
               gLineOpen.exchange(false) ? "\n" : "", graceSeconds);
  displayOutputFinish();
  soundOutputFinish();
  std::_Exit(exitCode(0));
}

// Without room for the watcher the run goes on without it: a stopped run
// still ends at its next frame.
void startStopWatch() {
  if (pipe(gStopPipe) != 0) return;
  const auto watch = [](void*) -> void* {
    watchForStop(kStopGraceSeconds);
    return nullptr;
  };
  if (hostmem::tryStartThread(watch, nullptr, nullptr)) return;
  close(gStopPipe[0]);
  close(gStopPipe[1]);
  gStopPipe[0] = gStopPipe[1] = -1;
}

void endStopWatch() {
  const std::lock_guard<std::mutex> hold(gEndLock);
  gEnded = true;
  gEnd.notify_all();
}

}  // namespace

namespace {

// Tells the message on stderr unless it was told before.
void tellOnce(const char* format, va_list args) {
  char text[kToldLength];
  std::vsnprintf(text, sizeof text, format, args);
  const std::lock_guard<std::mutex> hold(gToldLock);
  for (size_t i = 0; i < gToldCount; ++i)
    if (std::strcmp(gTold[i], text) == 0) return;
  if (gToldCount < kToldKept) std::memcpy(gTold[gToldCount++], text, sizeof text);
  std::fprintf(stderr, "%s%s\n", gLineOpen.exchange(false) ? "\n" : "", text);
}

}  // namespace

void hostFailure(const char* format, ...) {
  gFailed = 1;
  va_list args;
  va_start(args, format);
  tellOnce(format, args);
  va_end(args);
}

void hostNotice(const char* format, ...) {
  va_list args;
  va_start(args, format);
  tellOnce(format, args);
  va_end(args);
}

void hostFileRefused(const char* format, ...) {
  gRefused = 1;
  va_list args;
  va_start(args, format);
  tellOnce(format, args);
  va_end(args);
}

void hostOutOfMemory(const char* what) {
  // One thread ends the run; any other that runs out meanwhile waits for
  // that end.
  static std::atomic<bool> ending{false};
  if (ending.exchange(true)) {
    for (;;) pause();
  }
  std::fprintf(stderr, "%shost: out of memory for %s\n", gLineOpen.exchange(false) ? "\n" : "", what);
  // Finishing waits for the outputs' threads, which may wait for this one:
  // the run ends all the same after the grace time.
  std::signal(SIGALRM, [](int) { std::_Exit(1); });
  alarm(kStopGraceSeconds);
  displayOutputFinish();
  soundOutputFinish();
  std::_Exit(1);
}

// Every block the host layer cannot do without (hw/hostmem.h), on any
// thread, ends the run as the host's own objects do.
const bool gOutOfMemoryEndSet = (hostmem::setOutOfMemoryEnd(hostOutOfMemory), true);

void setProgressLineOpen(bool open) { gLineOpen = open; }

bool hostFailed() { return gFailed != 0; }

bool stopRequested() { return gFailed != 0 || gSignal != 0; }

int stopSignal() { return gSignal; }

void catchStopSignals() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // Calls under way are resumed, not failed. A person's first Ctrl-C asks;
  // its handler is then gone, so a second one ends the process at once.
  // SIGTERM only ever asks: senders repeat it (timeout signals the program,
  // then its group), and the run's end must not be cut short by that.
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
}

int exitCode(int gameCode) {
  if (gSignal != 0) return 128 + gSignal;
  if (gameCode != 0) return gameCode;
  return gFailed || gRefused ? 1 : 0;
}

int runGame(int (*gameMain)(int, char**), int argc, char** argv) {
  // A frame limit that is no number would mean a run without end: refused
  // before the game starts.
  if (!frameLimitUsable()) return exitCode(0);
  handStartPath(argc, argv);
  startStopWatch();
  catchStopSignals();
  // A file that grows past the process's limit (ulimit -f) is a write that
  // fails with EFBIG, told as any other, not a signal that ends the run.
  std::signal(SIGXFSZ, SIG_IGN);
  const int code = gameMain(argc, argv);
  // Queued frames are written and the sound's last header matches its
  // data before the exit code is settled: their failures count too.
  displayOutputFinish();
  soundOutputFinish();
  endStopWatch();
  return exitCode(code);
}

void outcomeReset() {
  gSignal = 0;
  gFailed = 0;
  gRefused = 0;
  gLineOpen = false;
  const std::lock_guard<std::mutex> hold(gToldLock);
  gToldCount = 0;
}

}  // namespace run
