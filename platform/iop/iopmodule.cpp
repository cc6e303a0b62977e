#include "iop/iopmodule.h"

#include <strings.h>

#include "iop/iophost.h"

namespace iop {
namespace {

constexpr int kMaxRegistered = 64;
constexpr int kMaxLoaded = 64;
constexpr int kMaxArgs = 16;
constexpr int kNameLen = 64;
constexpr int kNoSuchFile = -2;

struct Registered {
  const char* name;
  ModuleStart start;
};
Registered gRegistered[kMaxRegistered];
int gRegisteredCount = 0;

// The console's own modules: always accepted.
const char* const kConsoleModules[] = {"sio2man.irx", "mcman.irx", "padman.irx", "libsd.irx"};

char gLoaded[kMaxLoaded][kNameLen];
int gLoadedCount = 0;
// Loads whose module is starting: each holds a place in the table.
int gStarting = 0;
char gLastPath[256];

void forgetModules() {
  gLoadedCount = 0;
  gLastPath[0] = 0;
}

struct RebootHook {
  RebootHook() { host::addRebootHook(forgetModules); }
} gRebootHook;

// The file name of a path: after the last '/', '\\' or ':', without a ";n"
// version suffix.
void fileNameOf(const char* path, char* out) {
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\' || *p == ':') base = p + 1;
  int n = 0;
  while (base[n] && base[n] != ';' && n < kNameLen - 1) {
    out[n] = base[n];
    ++n;
  }
  out[n] = 0;
}

struct StartCall {
  ModuleStart start;
  int argc;
  char** argv;
};

int runStart(void* p) {
  StartCall* c = static_cast<StartCall*>(p);
  return c->start(c->argc, c->argv);
}

}  // namespace

ModuleRegistration::ModuleRegistration(const char* fileName, ModuleStart start) {
  if (gRegisteredCount < kMaxRegistered) gRegistered[gRegisteredCount++] = Registered{fileName, start};
}

namespace host {

int loadModule(const char* path, int argLength, const char* args) {
  if (!path) return kNoSuchFile;
  char name[kNameLen];
  fileNameOf(path, name);
  ModuleStart start = nullptr;
  bool known = false;
  for (int i = 0; i < gRegisteredCount; ++i) {
    if (strcasecmp(gRegistered[i].name, name) == 0) {
      start = gRegistered[i].start;
      known = true;
      break;
    }
  }
  for (const char* m : kConsoleModules)
    if (strcasecmp(m, name) == 0) known = true;
  if (!known) return kNoSuchFile;

  {
    // The place is taken before the module starts: a load with no room
    // starts nothing.
    std::lock_guard<std::mutex> lk(cpuMutex());
    if (gLoadedCount + gStarting >= kMaxLoaded) return KE_NO_MEMORY;
    ++gStarting;
  }
  int result = RESIDENT_END;
  if (start) {
    // argv[0] is the path, then the NUL-separated arguments.
    char argBuf[256];
    char pathBuf[256];
    char* argv[kMaxArgs + 1];
    int argc = 0;
    std::snprintf(pathBuf, sizeof pathBuf, "%s", path);
    argv[argc++] = pathBuf;
    const int len = argLength < 0 ? 0 : (argLength > int(sizeof argBuf) - 1 ? int(sizeof argBuf) - 1 : argLength);
    if (len > 0 && args) memcpy(argBuf, args, size_t(len));
    argBuf[len] = 0;
    for (int pos = 0; pos < len && argc < kMaxArgs;) {
      argv[argc++] = argBuf + pos;
      pos += int(strlen(argBuf + pos)) + 1;
    }
    argv[argc] = nullptr;
    StartCall call{start, argc, argv};
    result = runOnIop(runStart, &call);
  }
  std::lock_guard<std::mutex> lk(cpuMutex());
  --gStarting;
  if (result != RESIDENT_END && result != REMOVABLE_RESIDENT_END) return result < 0 ? result : KE_ERROR;
  std::snprintf(gLoaded[gLoadedCount], kNameLen, "%s", name);
  std::snprintf(gLastPath, sizeof gLastPath, "%s", path);
  return ++gLoadedCount;
}

bool moduleLoaded(const char* fileName) {
  char name[kNameLen];
  fileNameOf(fileName, name);
  std::lock_guard<std::mutex> lk(cpuMutex());
  for (int i = 0; i < gLoadedCount; ++i)
    if (strcasecmp(gLoaded[i], name) == 0) return true;
  return false;
}

const char* lastLoadedPath() { return gLastPath; }

int loadedModuleCount() {
  std::lock_guard<std::mutex> lk(cpuMutex());
  return gLoadedCount;
}

}  // namespace host
}  // namespace iop
