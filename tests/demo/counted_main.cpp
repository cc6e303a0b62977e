// The demo's main run in a program of the tests, which then says how many
// lines reached the error channel: from the opening screen on the log
// layer takes every channel, so nothing reaches the standard streams. It
// also says how many Skrittles the spawner had out at the end, and how many
// requests the engine's allocator counted from start-up on.
//
// For the allocation sweeps, and read by this program only:
// ZY_TEST_REFUSE=N refuses the Nth request counted from start-up (the
// engine's own set-up before main included), ZY_TEST_REFUSE_FROM=N that
// request and every later one. ZY_TEST_TRACE=FILE writes, for each of the
// first ZY_TEST_TRACE_LAST requests, a line "N a1 a2 ...": the return
// addresses of its calls within this program, as offsets from its start
// (addr2line names them), innermost first.
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdint>
#include <cstdlib>

#include "demo/gamestate.h"
#include "demo/zydemo.h"
#include "ee/allocfail.h"
#include "run/outcome.h"
#include "utils/log.h"

namespace {

// A whole decimal number above 0, else 0.
unsigned long long requestNumber(const char* name) {
  const char* text = std::getenv(name);
  if (!text || !*text) return 0;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(text, &end, 10);
  return *end == '\0' ? n : 0;
}

int gTraceFd = -1;
unsigned long long gTraceLast = 0;
uintptr_t gProgramBase = 0, gProgramEnd = 0;

// Writes the request's line; asks for no memory (the allocator is inside).
void traceRequest(uint64_t n) {
  if (n > gTraceLast) {
    eefail::observe(nullptr);
    return;
  }
  void* frames[48];
  const int depth = backtrace(frames, 48);
  char line[48 * 20 + 32];
  int at = std::snprintf(line, sizeof line, "%llu", static_cast<unsigned long long>(n));
  for (int i = 1; i < depth; ++i) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(frames[i]);
    // A return address: the call lies just before it.
    if (a > gProgramBase && a <= gProgramEnd)
      at += std::snprintf(line + at, sizeof line - size_t(at), " %lx", static_cast<unsigned long>(a - 1 - gProgramBase));
  }
  line[at++] = '\n';
  for (int done = 0; done < at;) {
    const ssize_t w = write(gTraceFd, line + done, size_t(at - done));
    if (w <= 0) return;
    done += int(w);
  }
}

extern "C" char etext;  // the end of the program's code

void armTrace() {
  const char* file = std::getenv("ZY_TEST_TRACE");
  gTraceLast = requestNumber("ZY_TEST_TRACE_LAST");
  if (!file || !*file || gTraceLast == 0) return;
  gTraceFd = ::open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (gTraceFd < 0) return;
  Dl_info info;
  if (!dladdr(reinterpret_cast<void*>(&traceRequest), &info)) return;
  gProgramBase = reinterpret_cast<uintptr_t>(info.dli_fbase);
  gProgramEnd = reinterpret_cast<uintptr_t>(&etext);
  void* warm[4];
  backtrace(warm, 4);  // loads the unwinder now, not inside the allocator
  eefail::observe(traceRequest);
}

// Before every other initialiser, so that the engine's own start-up counts.
__attribute__((constructor(101))) void armRefusal() {
  armTrace();
  const unsigned long long from = requestNumber("ZY_TEST_REFUSE_FROM");
  const unsigned long long once = requestNumber("ZY_TEST_REFUSE");
  if (from != 0)
    eefail::failRequest(from, true);
  else if (once != 0)
    eefail::failRequest(once, false);
}

}  // namespace

int main(int argc, char** argv) {
  const int code = run::runGame(zydemoMain, argc, argv);
  const unsigned long long requests = eefail::requests();
  std::printf("error lines: %u\n", Utils::Log::global()->messageCount(Utils::LOG_ERROR));
  // Without memory for it the game state was never made.
  GameState* state = GameState::instance();
  std::printf("skrittles: %u\n", state ? state->liveSkrittles : 0u);
  std::printf("requests: %llu\n", requests);
  return code;
}
