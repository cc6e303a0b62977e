#include "demo/zydemo.h"

#include <cstring>

#include "api/apifont.h"
#include "api/database.h"
#include "app/application.h"
#include "app/screenapi.h"
#include "app/statslayer.h"
#include "demo/badtract.h"
#include "demo/cameras.h"
#include "demo/demolog.h"
#include "demo/effects.h"
#include "demo/factories.h"
#include "demo/gamestate.h"
#include "demo/input.h"
#include "demo/listener.h"
#include "demo/projectile.h"
#include "demo/settings.h"
#include "demo/skrittle.h"
#include "demo/waypoints.h"
#include "queue/packetqueue.h"
#include "utils/allocator.h"
#include "utils/vector.h"
#include "utils/zstring.h"

namespace {

const char* const kDataFolder = "root:/data/";
const char* const kGameDatabase = "zydemo.zy";
const char* const kSeparateDatabases[] = {"skrittle.zy", "psychotract.zy", "chunks.zy", "level.zy", "assets.zy"};

// Opens root:/data/<file>; *code says why when the handle stays null.
Zy::Database openData(const char* file, ZyResult* code) {
  Utils::String path(kDataFolder);
  path += file;
  Zy::Database database;
  // A path cut short for want of memory would name another file.
  if (path.length() != std::strlen(kDataFolder) + std::strlen(file)) {
    *code = ZY_E_OUTOFMEMORY;
    return database;
  }
  *code = database.connect(path.cStr(), 1);
  return database;
}

// Why a database did not open, in words.
const char* openFailure(ZyResult code) {
  switch (code) {
    case ZY_E_FILE_NOT_FOUND:
      return "cannot find or access it";
    case ZY_E_OUTOFMEMORY:
      return "out of memory";
    case ZY_E_CORRUPT:
      return "it is corrupt";
    case ZY_E_DATA_NOT_READ:
      return "it is cut short or cannot be read";
    default:
      return "it is not a database this program can read";
  }
}

// Answers whether the engine's heap has refused a request (and says so).
bool outOfMemory() {
  const u32 refused = Utils::refusedRequestsOfAllThreads();
  if (refused == 0) return false;
  Utils::Allocator* heap = Utils::Allocator::global();
  DEMO_ERROR("out of memory: the engine heap refused %u request%s (%u bytes in use, %u free); raise "
             "ZY_EE_HEAP_LIMIT or leave it unset",
             refused, refused == 1 ? "" : "s", heap->bytesInUse(), heap->bytesFree());
  return true;
}

void reportOpenFailure(const char* file, ZyResult code) {
  DEMO_ERROR("cannot open %s: %s (0x%08x)", file, openFailure(code), (u32)code);
}

u32 errorsLogged() { return Utils::Log::global()->messageCount(Utils::LOG_ERROR); }

// The sound database is optional; the game's own is either one file or the
// five separate ones, all required. Answers false (after the message) when
// the game's cannot be opened, or a handle could not be kept (the list
// refused: the database would close with its last handle). *forgiven
// counts the errors that the sound database's absence logged: no fault of
// the run, unlike any damage found while a database opens.
bool openDatabases(Utils::Vector<Zy::Database>& databases, u32* forgiven, const char** gameFiles) {
  *gameFiles = kGameDatabase;
  ZyResult code = ZY_OK;
  const u32 before = errorsLogged();
  Zy::Database sound = openData("soundps2.zy", &code);
  *forgiven = !sound.isValid() && code == ZY_E_FILE_NOT_FOUND ? errorsLogged() - before : 0;
  if (sound.isValid() && databases.append(sound) < 0) return false;
  Zy::Database game = openData(kGameDatabase, &code);
  if (game.isValid()) return databases.append(game) >= 0;
  // The separate files stand in for a missing game database only: one that
  // is there but unreadable is the fault to report.
  if (code != ZY_E_FILE_NOT_FOUND) {
    reportOpenFailure(kGameDatabase, code);
    return false;
  }
  *gameFiles = "the separate databases";
  for (const char* file : kSeparateDatabases) {
    Zy::Database part = openData(file, &code);
    if (!part.isValid()) {
      // Without even the first of them it is the one file that is missing.
      const bool noneThere = file == kSeparateDatabases[0] && code == ZY_E_FILE_NOT_FOUND;
      reportOpenFailure(noneThere ? kGameDatabase : file, code);
      return false;
    }
    if (databases.append(part) < 0) return false;
  }
  return true;
}

// A database that opens but is not the game's (another one in its place,
// the sound database for one) holds no level: the run ends at its first
// frame instead of showing the loading screen without end. Without the
// font the game runs, its texts unseen: told, not fatal. (A look-up
// refused memory finds nothing; the refusal is said instead.)
void reportNoLevel(const char* gameFiles) {
  const bool one = gameFiles == kGameDatabase;
  if (Utils::refusedRequestsOfAllThreads() == 0)
    DEMO_ERROR("%s hold%s no zone %s, the game's level: %s not the game's", gameFiles, one ? "s" : "", kLevelZone,
               one ? "it is" : "they are");
}

void warnWithoutFont(const Zy::Font& font, const char* gameFiles) {
  if (font.isValid() || Utils::refusedRequestsOfAllThreads() != 0) return;
  DEMO_WARNING("%s hold%s no font %s: the game's texts are not shown", gameFiles,
               gameFiles == kGameDatabase ? "s" : "", kTextFont);
}

// The game's objects that hold world objects go while the databases are
// still open: at exit their groups' parents could no longer be loaded.
void releaseGameObjects() {
  BadtractImpl::releaseShared();
  SkrittleImpl::releaseShared();
  ProjectileImpl::releaseStatics();
  CameraManager::release();
  WaypointGraph::release();
  DestroyQueue::release();
  WallHitPool::release();
  SoundManager::release();
}

}  // namespace

int zydemoMain(int argc, char** argv) {
  DemoOptions options;
  const int exitCode = parseDemoOptions(argc, argv, &options);
  if (exitCode >= 0) return exitCode;
  // The engine's own set-up before main may already have run out.
  if (outOfMemory()) return 1;
  minimumSkrittleCount = options.minimumCount;
  maximumSkrittleCount = options.maximumCount;
  skrittleSpawnRate = options.spawnRate;
  GameState::instance();
  // The handle table is made with the first handle: without memory for it
  // no handle can be had.
  if (outOfMemory()) return 1;

  const Zy::Application application = Zy::Application::instance();
  // Without it root:/ is never assigned and every file reads as missing.
  if (!application.isValid()) {
    if (!outOfMemory()) DEMO_ERROR("cannot start the application");
    return 1;
  }
  // Without memory for the root directory every file would read as missing.
  if (ZY_FAILED(application.init(argc, argv))) {
    if (!outOfMemory()) DEMO_ERROR("cannot set the root directory");
    return 1;
  }

  Utils::Vector<Zy::Database> databases;
  const u32 errorsBefore = errorsLogged();
  u32 forgiven = 0;
  const char* gameFiles = kGameDatabase;
  // A missing required database is a failure, so the exit code says so.
  if (!openDatabases(databases, &forgiven, &gameFiles)) {
    outOfMemory();
    return 1;
  }

  MyFactory* creatures = nullptr;
  ProjectileFactory* projectiles = nullptr;
  // Without its factories the game would run with no creature.
  const ZyResult registered = registerDemoFactories(&creatures, &projectiles);
  if (ZY_FAILED(registered)) {
    if (!outOfMemory()) DEMO_ERROR("cannot register the game's entity factories (0x%08x)", (u32)registered);
    return 1;
  }

  // Without its load task the world would never load anything.
  const ZyResult loading = application.setBackgroundLoading(1);
  // (A refused request is said at the end.)
  if (ZY_FAILED(loading) && Utils::refusedRequestsOfAllThreads() == 0)
    DEMO_ERROR("cannot start background loading (0x%08x)", (u32)loading);
  application.setPurgeEnabled(1);
  const Zy::Screen screen =
      Zy::Screen::create(nullptr, nullptr, nullptr, Vec2f{800, 600}, Vec2f{1280, 1024}, 32);
  screen.setTextureCacheSize(0x400000);
  screen.setRenderCacheLimit(0x500000);
  application.setMemoryBudget(0x600000);

  int result = 0;
  // Without a screen no frame would ever be shown: the run ends here (the
  // failure was logged where the screen was refused).
  if (!screen.isValid() || ZY_FAILED(loading)) {
    result = 1;
  } else {
    MyListener listener;
    application.addListener(&listener);
    application.setFrameRateLimit(0.0f);
    const Zy::Font font(kTextFont);
    warnWithoutFont(font, gameFiles);
    const Zy::StatsLayer stats =
        Zy::StatsLayer::create(screen, font, 40, Vec2f{100, 924}, Vec2f{0, 1}, Color4b{255, 255, 255, 255},
                               Color4b{0, 0, 0, 255}, false, 0.0f);
    stats.setCompact(!options.showStatistics);
    stats.setLineMask(0xE9);
    if (Input* input = Input::instance()) input->setStatsLayer(stats);
    stats.setVisible(true);

    if (ZY_FAILED(application.run(1))) result = 1;
    application.removeListener(&listener);
    if (listener.levelMissing()) {
      reportNoLevel(gameFiles);
      result = 1;
    }
  }
  releaseGameObjects();
  projectiles->Release();
  creatures->Release();
  // What the teardown posted (the world's reports of the scope going) has
  // nobody left to hear it: freed undelivered.
  if (ZytPacketQueue* packets = ZytPacketQueue::instance()) {
    packets->clearReceivers();
    packets->dispatch((u32)-1);
  }
  // Errors seen only on the screen would otherwise end in a clean exit.
  const u32 errors = errorsLogged() - errorsBefore - forgiven;
  if (errors != 0 && result == 0) {
    DEMO_ERROR("the run logged %u error%s", errors, errors == 1 ? "" : "s");
    result = 1;
  }
  if (outOfMemory()) result = 1;
  return result;
}
