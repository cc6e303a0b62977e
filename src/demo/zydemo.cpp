#include "demo/zydemo.h"

#include "api/database.h"
#include "app/application.h"
#include "demo/demolog.h"
#include "demo/settings.h"
#include "utils/vector.h"
#include "utils/zstring.h"

namespace {

const char* const kDataFolder = "root:/data/";
const char* const kSeparateDatabases[] = {"skrittle.zy", "psychotract.zy", "chunks.zy", "level.zy", "assets.zy"};

Zy::Database openData(const char* file) {
  Utils::String path(kDataFolder);
  path += file;
  return Zy::Database(path.cStr(), 1);
}

// The sound database is optional; the game's own is either one file or the
// five separate ones, all required. Answers false (after the message) when
// one of those is missing.
bool openDatabases(Utils::Vector<Zy::Database>& databases) {
  Zy::Database sound = openData("soundps2.zy");
  if (sound.isValid()) databases.append(sound);
  Zy::Database game = openData("zydemo.zy");
  if (game.isValid()) {
    databases.append(game);
    return true;
  }
  for (const char* file : kSeparateDatabases) {
    Zy::Database part = openData(file);
    if (!part.isValid()) {
      DEMO_ERROR("cannot open %s", file);
      return false;
    }
    databases.append(part);
  }
  return true;
}

}  // namespace

int zydemoMain(int argc, char** argv) {
  DemoOptions options;
  const int exitCode = parseDemoOptions(argc, argv, &options);
  if (exitCode >= 0) return exitCode;
  minimumSkrittleCount = options.minimumCount;
  maximumSkrittleCount = options.maximumCount;
  skrittleSpawnRate = options.spawnRate;

  Zy::Application application = Zy::Application::instance();
  application.init(argc, argv);

  Utils::Vector<Zy::Database> databases;
  // A missing required database is a failure, so the exit code says so.
  if (!openDatabases(databases)) return 1;
  return 0;
}
