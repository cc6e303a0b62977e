// levelbuild: authors the demo's two databases through the engine's API
// and its text languages.
//
//   levelbuild OUTDIR
//
// Writes OUTDIR/soundps2.zy and OUTDIR/zydemo.zy. The engine starts as a
// program does: its root is the folder above the one holding this program,
// and new objects import their class files from the root's classes/. Both
// databases are written in a staging folder inside OUTDIR and renamed into
// place at the very end, replacing what an earlier build left there; any
// failure, and a stop by SIGINT or SIGTERM, removes the staging folder and
// leaves the final names as they were (a failure exits with 1). A staging
// folder that a killed build left is removed by the next build.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "app/application.h"
#include "build.h"
#include "kernel/store/classreg.h"
#include "utils/log.h"

namespace fs = std::filesystem;

namespace levelbuild {
namespace {

std::string gStage;
// The host folder the engine's host0: device names.
std::string gHost0;

const char* const kDatabases[] = {"soundps2.zy", "zydemo.zy"};
// A staging folder is this followed by its build's process id.
const char* const kStagePrefix = ".levelbuild.";

// The staging folder for the signal handler, which may not allocate.
char gStagePath[PATH_MAX];
// While the databases take their names (or the build fails), a stop waits:
// the staging folder then holds the earlier databases kept aside.
volatile std::sig_atomic_t gHoldStops = 0;
volatile std::sig_atomic_t gHeldStop = 0;

std::string selfPath() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) fail("cannot find the program's own path");
  return std::string(path, size_t(n));
}

// The engine's first error, past its header: the reason a failure names.
std::mutex gErrorLock;
std::string gFirstError;

// The engine's log. Its errors are not printed: the first is the reason
// the build's failure gives (what follows would mostly come from it, and a
// full disk makes thousands). Warnings go to stderr as they are; what it
// merely tells (each class imported) goes to stdout, which the build keeps
// in a log file.
class BuildLogger : public Utils::Logger {
public:
  int write(int channel, const char* line, va_list args) override {
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(nullptr, 0, line, copy);
    va_end(copy);
    if (n < 0) return 0;
    std::string text(size_t(n) + 1, '\0');
    std::vsnprintf(&text[0], text.size(), line, args);
    text.resize(size_t(n));
    if (channel == Utils::LOG_ERROR) {
      const std::lock_guard<std::mutex> hold(gErrorLock);
      if (gFirstError.empty()) {
        // Past "error|category|".
        const size_t bar = text.find('|');
        const size_t second = bar == std::string::npos ? bar : text.find('|', bar + 1);
        gFirstError = second == std::string::npos ? text : text.substr(second + 1);
        if (gFirstError.find("host0:") != std::string::npos) gFirstError += " (host0: is the folder " + gHost0 + ")";
      }
      return n + 1;
    }
    std::FILE* to = channel == Utils::LOG_WARNING ? stderr : stdout;
    std::fprintf(to, "%s\n", text.c_str());
    return n + 1;
  }
};

// The store looks for a named class "ZytKB" before it gives a database
// that receives new objects a knowledge scope of its own.
void enableKnowledgeScopes() {
  static ZytOIDRefBase marker;
  if (marker.isNull()) registerStorableClass(marker, String("ZytKB"), nullptr, nullptr, 0);
}

// The staging folder as the engine names it.
std::string stageDevicePath(const char* file) {
  return "host0:" + fs::path(gStage).lexically_relative(gHost0).generic_string() + "/" + file;
}

// Opens a database for new objects under the staging folder, lets the part
// fill it, flushes it and closes it.
void author(const char* file, void (*fill)(const Zy::Database&)) {
  const std::string path = stageDevicePath(file);
  {
    const Zy::Database db(path.c_str(), 3);
    if (!db.isValid()) fail("cannot create " + gStage + "/" + file);
    fill(db);
    need(db.flush(), std::string("cannot write ") + file);
  }
  need(Zy::Database::purgeAll(), "cannot unload after writing " + std::string(file));
}

void fillSounds(const Zy::Database& db) { buildSounds(db); }

void fillLevel(const Zy::Database& db) {
  buildFont(db);
  buildLogos(db);
  buildLevel(db);
  buildCreatures(db);
}

// What a failed step of the file system says: its reason.
std::string because(const std::error_code& error) { return error ? ": " + error.message() : std::string(); }

bool there(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

const char* const kUsage = "usage: levelbuild OUTDIR\n";

// Removes the staging folder's files and then the folder, with calls a
// signal handler may make. The engine writes only files there.
void removeStageNow() {
  const int dir = ::open(gStagePath, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    // Each pass reads the listing from its start again: removing names
    // while it is read may skip some.
    for (bool removed = true; removed;) {
      removed = false;
      alignas(struct dirent64) char buffer[4096];
      ssize_t n;
      while ((n = getdents64(dir, buffer, sizeof buffer)) > 0) {
        for (ssize_t at = 0; at < n;) {
          const struct dirent64* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
          at += entry->d_reclen;
          const char* name = entry->d_name;
          if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
          if (unlinkat(dir, name, 0) == 0 || unlinkat(dir, name, AT_REMOVEDIR) == 0) removed = true;
        }
      }
      if (lseek(dir, 0, SEEK_SET) != 0) break;
    }
    ::close(dir);
  }
  rmdir(gStagePath);
}

// Ends the process by the signal, as it would have ended without a handler.
void endBy(int signal) {
  struct sigaction standard;
  std::memset(&standard, 0, sizeof standard);
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  sigaction(signal, &standard, nullptr);
  raise(signal);
}

void onStop(int signal) {
  if (gHoldStops) {
    gHeldStop = signal;
    return;
  }
  removeStageNow();
  endBy(signal);
}

void catchStops() {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onStop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// Staging folders of builds no longer running (killed before they could
// remove theirs) go, so that none is left for the disc image. A database
// such a build had renamed aside goes back to its name where that is free.
void removeStaleStages(const fs::path& out) {
  std::error_code error;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(out, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    const size_t prefix = std::strlen(kStagePrefix);
    if (name.compare(0, prefix, kStagePrefix) != 0 || name.size() == prefix || name.size() > prefix + 9 ||
        name.find_first_not_of("0123456789", prefix) != std::string::npos)
      continue;
    const pid_t pid = pid_t(std::atol(name.c_str() + prefix));
    // A process that is there, whoever's, may be a build under way; this
    // one's staging folder is not made yet, so one of its id is a gone
    // build's.
    if (pid <= 0 || (pid != getpid() && (kill(pid, 0) == 0 || errno != ESRCH))) continue;
    stale.push_back(it->path());
  }
  for (const fs::path& stage : stale) {
    for (const char* name : kDatabases) {
      const fs::path aside = stage / (std::string("old.") + name);
      if (there(aside) && !there(out / name)) fs::rename(aside, out / name, error);
    }
    fs::remove_all(stage, error);
  }
}

// The deepest folder holding both (absolute, resolved paths).
fs::path commonFolder(const fs::path& a, const fs::path& b) {
  fs::path common;
  for (auto i = a.begin(), j = b.begin(); i != a.end() && j != b.end() && *i == *j; ++i, ++j) common /= *i;
  return common;
}

// The new databases take their names, one after the other. An old one is
// first renamed aside into the staging folder (which needs no more than
// the folder's write permission; a folder in its place stays, and the new
// one then cannot take the name), so that a failure can leave the names as
// they were: the old ones put back, new ones where there was none removed.
void moveIntoPlace(const fs::path& out, const fs::path& stage) {
  gHoldStops = 1;
  std::error_code error;
  fs::path aside[2];
  bool kept[2] = {};
  std::string failure;
  size_t i = 0;
  for (; i < 2; ++i) {
    const fs::path final = out / kDatabases[i];
    aside[i] = stage / (std::string("old.") + kDatabases[i]);
    if (there(final) && !fs::is_directory(fs::symlink_status(final, error))) {
      fs::rename(final, aside[i], error);
      if (error) {
        failure =
            "cannot move the earlier " + std::string(kDatabases[i]) + " aside in " + out.string() + because(error);
        break;
      }
      kept[i] = true;
    }
    fs::rename(stage / kDatabases[i], final, error);
    if (error) {
      failure = "cannot move " + std::string(kDatabases[i]) + " into " + out.string() + because(error);
      break;
    }
  }
  if (failure.empty()) {
    gHoldStops = 0;
    return;
  }
  bool restored = true;
  for (size_t j = 0; j <= i && j < 2; ++j) {
    const fs::path final = out / kDatabases[j];
    if (kept[j]) {
      fs::rename(aside[j], final, error);
      if (error) {
        failure += "; the earlier " + std::string(kDatabases[j]) + " cannot go back" + because(error) +
                   ", it is kept as " + aside[j].string();
        restored = false;
      }
    } else if (j < i) {
      fs::remove(final, error);
    }
  }
  // An earlier database that could not go back keeps its staging folder.
  if (!restored) gStage.clear();
  fail(failure);
}

}  // namespace

void fail(const std::string& what) {
  // One failure is told: another thread's comes from the same cause.
  static std::atomic<bool> failing{false};
  if (failing.exchange(true)) {
    for (;;) pause();
  }
  gHoldStops = 1;
  std::string reason;
  {
    const std::lock_guard<std::mutex> hold(gErrorLock);
    reason = gFirstError;
  }
  std::fflush(stdout);
  std::fprintf(stderr, "levelbuild: %s%s%s\n", what.c_str(), reason.empty() ? "" : ": ", reason.c_str());
  std::fflush(stderr);
  if (!gStage.empty()) {
    std::error_code ignored;
    fs::remove_all(gStage, ignored);
  }
  std::_Exit(1);
}

}  // namespace levelbuild

int main(int argc, char** argv) {
  using namespace levelbuild;
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  // A word beginning with "-" is an option, and this program takes none.
  if (argc != 2 || argv[1][0] == '-' || argv[1][0] == 0) {
    if (argc == 2 && argv[1][0] == '-') std::fprintf(stderr, "levelbuild: unknown option %s\n", argv[1]);
    std::fputs(kUsage, stderr);
    return 2;
  }
  // A file too large for the process's limits is a write that fails, told
  // as any other.
  std::signal(SIGXFSZ, SIG_IGN);

  // Every check that needs no work comes first.
  std::error_code error;
  const fs::path program = fs::path(selfPath());
  const fs::path root = program.parent_path().parent_path();
  const fs::path classes = root / "classes";
  if (!fs::exists(classes / "ZytMesh.class", error))
    fail("no class files in " + classes.string() + (error ? because(error) : " (the build writes them)"));
  // The folder meant, ".." and links resolved: the host device takes no "..".
  fs::path out = fs::weakly_canonical(fs::absolute(argv[1], error), error);
  if (error) fail(std::string("cannot use ") + argv[1] + because(error));
  fs::create_directories(out, error);
  if (error) fail("cannot make " + out.string() + because(error));
  out = fs::canonical(out, error);
  if (error) fail(std::string("cannot use ") + argv[1] + because(error));

  // The host device is the deepest folder holding both the root and the
  // output, so that the paths the engine sends to the disc server, whose
  // requests hold 254 bytes, are short wherever the checkout lies. The
  // engine's file layer takes "\" in a path for a separator (and the
  // program's path without its '"'): a path below that folder holding one
  // would name another file.
  gHost0 = commonFolder(root, out).string();
  const std::string outBelow = out.lexically_relative(gHost0).generic_string();
  const std::string rootBelow = root.lexically_relative(gHost0).generic_string();
  if (outBelow.find('\\') != std::string::npos)
    fail("cannot build in " + out.string() + ": the engine's file paths take \"\\\" for a separator");
  if (rootBelow.find_first_of("\\\"") != std::string::npos)
    fail("cannot read the class files in " + classes.string() +
         ": the engine's file paths take \"\\\" for a separator and drop '\"'");

  removeStaleStages(out);
  const fs::path stage = out / (kStagePrefix + std::to_string(getpid()));
  if (stage.string().size() >= sizeof gStagePath) fail("cannot build in " + out.string() + ": its path is too long");
  std::memcpy(gStagePath, stage.c_str(), stage.string().size() + 1);
  gStage = stage.string();
  catchStops();
  if (!fs::create_directory(stage, error) || error) {
    gStage.clear();
    fail("cannot write in " + out.string() + because(error));
  }

  setenv("ZY_HOST0_DIR", gHost0.c_str(), 1);
  std::string self = program.lexically_relative(gHost0).generic_string();
  char* args[] = {&self[0], nullptr};
  int count = 1;
  BuildLogger* logger = new BuildLogger;
  if (!logger) fail("out of memory for the log");
  Utils::Log::global()->setLogger(logger);
  Zy::Application::instance().init(count, args);
  enableKnowledgeScopes();

  author(kDatabases[0], fillSounds);
  author(kDatabases[1], fillLevel);
  if (Utils::Log::global()->messageCount(Utils::LOG_ERROR) != 0) fail("the engine reported errors");

  moveIntoPlace(out, stage);
  fs::remove_all(stage, error);
  gStage.clear();
  std::fflush(stdout);
  if (gHeldStop) endBy(gHeldStop);
  return 0;
}
