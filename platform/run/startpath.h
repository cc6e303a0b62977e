// The program's path as the console's loader hands it to a program started
// from host0: relative to the host0 folder. The engine takes the root
// directory from it, so a program started by an absolute path, from its
// own folder or by a debugger finds its data all the same.
#pragma once

#include <cstddef>

namespace run {

// The path of program below folder (both resolved, absolute) into out:
// false when program does not lie below folder or the rest does not fit.
bool pathBelow(const char* program, const char* folder, char* out, size_t size);

// Hands argv[0] the program's path relative to the host0 folder. A program
// outside that folder is told on stderr, naming both, and answers false:
// its root directory could not be found there. A disc boot (ZY_DISC_IMAGE
// set) takes nothing from the path, and neither does a host0 folder that
// cannot be used (ioman tells that at its first use): argv then stays.
bool handStartPath(int argc, char** argv);

}  // namespace run
