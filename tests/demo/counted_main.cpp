// The demo's main run in a program of the tests, which then says how many
// lines reached the error channel: from the opening screen on the log
// layer takes every channel, so nothing reaches the standard streams. It
// also says how many Skrittles the spawner had out at the end, and how many
// requests the engine's allocator counted from start-up on.
//
// For the allocation sweeps, and read by this program only:
// ZY_TEST_REFUSE=N refuses the Nth request counted from start-up (the
// engine's own set-up before main included), ZY_TEST_REFUSE_FROM=N that
// request and every later one.
#include <cstdio>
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

// Before every other initialiser, so that the engine's own start-up counts.
__attribute__((constructor(101))) void armRefusal() {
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
