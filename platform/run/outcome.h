// How a host run ends. The host layer's own failures (a setting that
// cannot be used, output that cannot be written) and SIGINT or SIGTERM ask
// the run to stop at its next shown frame, the way the window's close
// does, and make the process's exit code non-zero; the game never learns
// of them beyond the close request.
#pragma once

#include <cstdlib>
#include <new>
#include <utility>

namespace run {

// Tells a failure of the host on stderr (the same message once only),
// records it and asks the run to stop. Any thread.
void hostFailure(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool hostFailed();
// Tells on stderr what the host found (the same message once only), for
// the reason behind an answer the program gets without one; the run goes
// on. Any thread.
void hostNotice(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same for a file that is there but could not be opened: the run goes
// on, but it ends with exit code 1 even when the program goes on without
// the file as if it were missing. Any thread.
void hostFileRefused(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Tells that the host found no memory for what, finishes the outputs made
// so far and ends the process with exit code 1: for what the run cannot go
// on without. Any thread.
[[noreturn]] void hostOutOfMemory(const char* what);
// A T of the host's own (a hostmem::Object, whose operator delete frees the
// block) built in a block of the system allocator, or the run ended through
// hostOutOfMemory(what) without one: the class's own operator new would end
// it too, but naming only the bytes asked for.
template <class T, class... Args>
T* makeOrEnd(const char* what, Args&&... args) {
  void* block = std::malloc(sizeof(T));
  if (!block) hostOutOfMemory(what);
  return ::new (block) T(std::forward<Args>(args)...);
}
// Whether the terminal's current line holds a progress line not yet ended:
// a failure told then begins a line of its own.
void setProgressLineOpen(bool open);

// A failure or a signal asked the run to stop.
bool stopRequested();
// The signal that asked for the stop; 0 when none did.
int stopSignal();

// SIGINT and SIGTERM ask the run to stop; a second SIGINT ends the process
// at once, a second SIGTERM asks again.
void catchStopSignals();

// The process's exit code: 128 + the signal after a stop by signal, else
// the game's own when non-zero, else 1 after a host failure or a file
// refused, else 0.
int exitCode(int gameCode);

// Runs the game's main, unless ZY_FRAMES_LIMIT is set but no number (a
// host failure, exit 1), its argv[0] the program's path in the host0
// folder (run/startpath.h; a program outside it is told, and the run
// stopped with exit 1, when it first looks in host0), with the stop
// signals caught and a file too large for the limits refused as a write
// error rather than a signal, finishes the frames, the progress line
// and the sound, and answers exitCode(). After a stop
// signal a run whose next frame does not come within kStopGraceSeconds is
// ended all the same: its frames and sound are finished and the process
// exits with the signal's code.
constexpr int kStopGraceSeconds = 3;
int runGame(int (*gameMain)(int, char**), int argc, char** argv);

// Forgets failures, messages told and the stop; for tests.
void outcomeReset();

}  // namespace run
