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

// Hands argv[0] the program's path relative to the host0 folder. A
// program outside that folder, or at its top (its data lie in the folder
// above its own), keeps argv[0]; that is told on stderr, naming both, at
// the first use of host0 (tellProgramOutside), which stops the run: its
// root directory cannot be found there. A disc boot (ZY_DISC_IMAGE set)
// takes nothing from the path, and neither does a host0 folder that cannot
// be used (ioman tells that at its first use).
void handStartPath(int argc, char** argv);

// Called by the file manager at each use of host0: tells, once, a program
// outside the folder, as a host failure.
void tellProgramOutside();

}  // namespace run
