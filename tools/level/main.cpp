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
// failure removes the staging folder, leaves the final names as they were
// and exits with 1.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "app/application.h"
#include "build.h"
#include "kernel/store/classreg.h"
#include "utils/log.h"

namespace fs = std::filesystem;

namespace levelbuild {
namespace {

std::string gStage;

const char* const kDatabases[] = {"soundps2.zy", "zydemo.zy"};

std::string selfPath() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) fail("cannot find the program's own path");
  return std::string(path, size_t(n));
}

// The store looks for a named class "ZytKB" before it gives a database
// that receives new objects a knowledge scope of its own.
void enableKnowledgeScopes() {
  static ZytOIDRefBase marker;
  if (marker.isNull()) registerStorableClass(marker, String("ZytKB"), nullptr, nullptr, 0);
}

// Opens a database for new objects under the staging folder, lets the part
// fill it, flushes it and closes it.
void author(const char* file, void (*fill)(const Zy::Database&)) {
  const std::string path = "host0:" + gStage + "/" + file;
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

const char* const kUsage = "usage: levelbuild OUTDIR\n";

// The new databases take their names. An old one is linked aside first, so
// that a rename that fails can leave the names as they were: the ones
// already replaced put back, the ones that were not there removed.
void moveIntoPlace(const fs::path& out, const fs::path& stage) {
  std::error_code error;
  fs::path aside[2];
  bool there[2] = {}, kept[2] = {};
  for (size_t i = 0; i < 2; ++i) {
    aside[i] = stage / (std::string("old.") + kDatabases[i]);
    there[i] = fs::exists(fs::symlink_status(out / kDatabases[i], error));
    fs::create_hard_link(out / kDatabases[i], aside[i], error);
    kept[i] = !error;
  }
  for (size_t i = 0; i < 2; ++i) {
    fs::rename(stage / kDatabases[i], out / kDatabases[i], error);
    if (!error) continue;
    const std::string why = because(error);
    // An old one that could not be kept aside stays replaced: the new one
    // is better than none.
    for (size_t j = 0; j < i; ++j) {
      if (kept[j]) fs::rename(aside[j], out / kDatabases[j], error);
      else if (!there[j]) fs::remove(out / kDatabases[j], error);
    }
    fail("cannot move " + std::string(kDatabases[i]) + " into " + out.string() + why);
  }
}

}  // namespace

void fail(const std::string& what) {
  std::fprintf(stderr, "levelbuild: %s\n", what.c_str());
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
  const fs::path out = fs::weakly_canonical(fs::absolute(argv[1], error), error);
  if (error) fail(std::string("cannot use ") + argv[1] + because(error));
  fs::create_directories(out, error);
  if (error) fail("cannot make " + out.string() + because(error));
  const fs::path stage = out / (".levelbuild." + std::to_string(getpid()));
  fs::remove_all(stage, error);
  if (!fs::create_directory(stage, error) || error) fail("cannot write in " + out.string() + because(error));
  gStage = stage.string();

  // The host device spans the file system, so that the root and the output
  // are plain absolute paths.
  setenv("ZY_HOST0_DIR", "/", 1);
  std::string self = program.string();
  char* args[] = {&self[0], nullptr};
  int count = 1;
  Zy::Application::instance().init(count, args);
  enableKnowledgeScopes();

  author(kDatabases[0], fillSounds);
  author(kDatabases[1], fillLevel);
  if (Utils::Log::global()->messageCount(Utils::LOG_ERROR) != 0) fail("the engine reported errors");

  moveIntoPlace(out, stage);
  fs::remove_all(stage, error);
  gStage.clear();
  return 0;
}
