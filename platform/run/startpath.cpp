#include "run/startpath.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "iop/ioman.h"
#include "run/outcome.h"

namespace run {
namespace {

// Fixed buffers: nothing here asks for memory.
using Path = char[PATH_MAX];

// The path handed as argv[0]; it outlives main's use of it.
Path gHanded;

// What is told at the first use of host0 when the program lies outside it.
char gOutside[3 * PATH_MAX];

// The program's path, resolved: argv[0]'s folder resolved and its name kept
// (a link started by its name stays that name), else the running file's
// (a program found through PATH).
bool programPath(const char* argv0, Path& out) {
  const char* slash = std::strrchr(argv0, '/');
  if (slash) {
    Path dir, real;
    const size_t n = slash == argv0 ? 1 : size_t(slash - argv0);
    if (n < sizeof dir) {
      std::memcpy(dir, argv0, n);
      dir[n] = 0;
      if (realpath(dir, real)) {
        const char* top = std::strcmp(real, "/") == 0 ? "" : real;
        const int length = std::snprintf(out, sizeof out, "%s/%s", top, slash + 1);
        if (length > 0 && size_t(length) < sizeof out) return true;
      }
    }
  }
  const ssize_t n = readlink("/proc/self/exe", out, sizeof out - 1);
  if (n <= 0) return false;
  out[n] = 0;
  return true;
}

}  // namespace

bool pathBelow(const char* program, const char* folder, char* out, size_t size) {
  size_t length = std::strlen(folder);
  while (length > 0 && folder[length - 1] == '/') --length;
  if (std::strncmp(program, folder, length) != 0 || program[length] != '/') return false;
  const char* rest = program + length;
  while (*rest == '/') ++rest;
  const size_t n = std::strlen(rest);
  if (n == 0 || n >= size) return false;
  std::memcpy(out, rest, n + 1);
  return true;
}

void handStartPath(int argc, char** argv) {
  gOutside[0] = 0;
  if (argc < 1 || !argv || !argv[0]) return;
  Path folder, program;
  if (!iop::host::host0Folder(folder) || !programPath(argv[0], program)) return;
  const bool below = pathBelow(program, folder, gHanded, sizeof gHanded);
  // The data lie in the folder above the program's own: a program at the
  // folder's top would look for them outside it.
  const bool atTop = below && !std::strchr(gHanded, '/');
  if (below && !atTop) {
    argv[0] = gHanded;
    return;
  }
  const char* image = std::getenv("ZY_DISC_IMAGE");
  if (image && *image) return;
  // Told when the game first looks for its data, so that a run that never
  // does (the usage asked for, a bad command line) is not stopped. An empty
  // setting is no setting: the working directory is used.
  const char* setting = std::getenv("ZY_HOST0_DIR");
  const char* where = atTop ? "at the top of" : "outside";
  const char* why = atTop ? "in the folder above its own, outside it" : "from its place inside it";
  if (setting && *setting)
    std::snprintf(gOutside, sizeof gOutside, "ZY_HOST0_DIR=%s: the program %s lies %s the folder; it finds its data %s",
                  setting, program, where, why);
  else
    std::snprintf(gOutside, sizeof gOutside,
                  "ZY_HOST0_DIR unset: the program %s lies %s the working directory %s, the folder then used; it "
                  "finds its data %s",
                  program, where, folder, why);
}

void tellProgramOutside() {
  if (gOutside[0] == 0) return;
  hostFailure("%s", gOutside);
  gOutside[0] = 0;
}

}  // namespace run
