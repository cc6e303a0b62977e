// The demo program's entry point.
#include "demo/zydemo.h"
#include "run/outcome.h"

// The host layer runs the game: its failures and Ctrl-C end the run with
// their own exit code.
int main(int argc, char** argv) { return run::runGame(zydemoMain, argc, argv); }
