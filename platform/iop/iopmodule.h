// The IOP module registry. The system's own IOP modules are linked in and
// register themselves by file name; loading a module by path starts the
// linked-in module of that file name (case-insensitive, no directory, no
// ";1" version) on the host IOP. The console's own modules are accepted and
// start their stand-in when one is registered, or nothing.
//
// A reboot forgets every loaded module; a module's start routine must set up
// all of its static state afresh, since the host keeps it across reboots.
#pragma once

#include "iop/iopkernel.h"

namespace iop {

// Module start results.
enum { RESIDENT_END = 0, NO_RESIDENT_END = 1, REMOVABLE_RESIDENT_END = 2 };

typedef int (*ModuleStart)(int argc, char** argv);

// A static instance registers a linked-in module, e.g.
//   static iop::ModuleRegistration reg("discwell.irx", start);
struct ModuleRegistration {
  ModuleRegistration(const char* fileName, ModuleStart start);
};

namespace host {

// Loads a module by path: answers a module id (1 or more) or a negative code
// (-2 when no module of that file name exists, as for a missing file).
int loadModule(const char* path, int argLength, const char* args);
// True when a module of that file name is loaded on the current boot.
bool moduleLoaded(const char* fileName);
int loadedModuleCount();
// The path of the last successful load ("" after a reboot).
const char* lastLoadedPath();

}  // namespace host
}  // namespace iop
