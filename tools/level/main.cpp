// levelbuild: authors the demo's two databases through the engine's API
// and its text languages.
//
//   levelbuild OUTDIR
//
// Writes OUTDIR/soundps2.zy and OUTDIR/zydemo.zy. The engine starts as a
// program does: its root is the folder above the one holding this program,
// and new objects import their class files from the root's classes/. Both
// databases are written in a staging folder inside OUTDIR and renamed into
// place at the very end; any failure removes the staging folder, leaves no
// file under the final names and exits with 1.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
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
  if (argc != 2) {
    std::fprintf(stderr, "usage: levelbuild OUTDIR\n");
    return 2;
  }
  std::error_code error;
  const fs::path out = fs::absolute(argv[1], error);
  if (error) fail(std::string("cannot use ") + argv[1]);
  fs::create_directories(out, error);
  if (error) fail("cannot make " + out.string());
  // A failed build leaves nothing stale under the final names.
  for (const char* name : kDatabases) {
    fs::remove(out / name, error);
    if (error) fail("cannot remove " + (out / name).string());
  }
  const fs::path stage = out / (".levelbuild." + std::to_string(getpid()));
  fs::remove_all(stage, error);
  if (!fs::create_directory(stage, error) || error) fail("cannot write in " + out.string());
  gStage = stage.string();

  const fs::path program = fs::path(selfPath());
  const fs::path root = program.parent_path().parent_path();
  if (!fs::exists(root / "classes" / "ZytMesh.class"))
    fail("no class files in " + (root / "classes").string() + " (the build writes them)");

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

  for (const char* name : kDatabases) {
    fs::rename(stage / name, out / name, error);
    if (error) {
      for (const char* written : kDatabases) fs::remove(out / written, error);
      fail("cannot move " + std::string(name) + " into " + out.string());
    }
  }
  fs::remove_all(stage, error);
  gStage.clear();
  return 0;
}
