#include "run/outcome.h"

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>

#include "hw/hostmem.h"
#include "run/sound.h"
#include "run/window.h"

namespace run {
namespace {

// Set from a signal handler: lock-free atomics only.
volatile std::sig_atomic_t gSignal = 0;
volatile std::sig_atomic_t gFailed = 0;

// Messages told so far; the host's memory, not the engine's.
std::mutex gToldLock;
hostmem::Vector<hostmem::String>& told() {
  // Host memory, never freed: in use until the process ends.
  static auto* t = new (hostmem::take(sizeof(hostmem::Vector<hostmem::String>))) hostmem::Vector<hostmem::String>;
  return *t;
}

std::atomic<bool> gLineOpen{false};

void onStopSignal(int signal) { gSignal = signal; }

}  // namespace

void hostFailure(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  gFailed = 1;
  const std::lock_guard<std::mutex> hold(gToldLock);
  for (const hostmem::String& t : told())
    if (t == text) return;
  told().emplace_back(text);
  std::fprintf(stderr, "%s%s\n", gLineOpen.exchange(false) ? "\n" : "", text);
}

void setProgressLineOpen(bool open) { gLineOpen = open; }

bool hostFailed() { return gFailed != 0; }

bool stopRequested() { return gFailed != 0 || gSignal != 0; }

int stopSignal() { return gSignal; }

void catchStopSignals() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // The first signal asks; the handler is then gone, so a second one ends
  // the process at once. Calls under way are resumed, not failed.
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

int exitCode(int gameCode) {
  if (gSignal != 0) return 128 + gSignal;
  if (gameCode != 0) return gameCode;
  return gFailed ? 1 : 0;
}

int runGame(int (*gameMain)(int, char**), int argc, char** argv) {
  catchStopSignals();
  const int code = gameMain(argc, argv);
  // Queued frames are written and the sound's last header matches its
  // data before the exit code is settled: their failures count too.
  displayOutputFinish();
  soundOutputFinish();
  return exitCode(code);
}

void outcomeReset() {
  gSignal = 0;
  gFailed = 0;
  gLineOpen = false;
  const std::lock_guard<std::mutex> hold(gToldLock);
  told().clear();
}

}  // namespace run
