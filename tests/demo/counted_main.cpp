// The demo's main run in a program of the tests, which then says how many
// lines reached the error channel: from the opening screen on the log
// layer takes every channel, so nothing reaches the standard streams. It
// also says how many Skrittles the spawner had out at the end.
#include <cstdio>

#include "demo/gamestate.h"
#include "demo/zydemo.h"
#include "utils/log.h"

int main(int argc, char** argv) {
  const int code = zydemoMain(argc, argv);
  std::printf("error lines: %u\n", Utils::Log::global()->messageCount(Utils::LOG_ERROR));
  std::printf("skrittles: %u\n", GameState::instance()->liveSkrittles);
  return code;
}
