#include "demo/zydemo.h"

#include "api/apifont.h"
#include "api/database.h"
#include "app/application.h"
#include "app/base/packetqueue.h"
#include "app/screenapi.h"
#include "app/statslayer.h"
#include "demo/demolog.h"
#include "demo/factories.h"
#include "demo/gamestate.h"
#include "demo/input.h"
#include "demo/listener.h"
#include "demo/settings.h"
#include "game/entity/entitymanager.h"
#include "game/machine/machcom.h"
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

// The entity manager asks its factories in registration order.
void registerFactory(Zy::EntityFactory* factory) {
  Zy::ComRef<Zy::EntityManager> manager =
      Zy::createView<Zy::EntityManager>(Zy::CLSID_EntityManagerImpl, "zuvadodid");
  if (manager) manager->registerEntityFactory(factory);
}

}  // namespace

int zydemoMain(int argc, char** argv) {
  DemoOptions options;
  const int exitCode = parseDemoOptions(argc, argv, &options);
  if (exitCode >= 0) return exitCode;
  minimumSkrittleCount = options.minimumCount;
  maximumSkrittleCount = options.maximumCount;
  skrittleSpawnRate = options.spawnRate;
  GameState::instance();

  const Zy::Application application = Zy::Application::instance();
  application.init(argc, argv);

  Utils::Vector<Zy::Database> databases;
  // A missing required database is a failure, so the exit code says so.
  if (!openDatabases(databases)) return 1;

  MyFactory* creatures = new MyFactory();
  registerFactory(creatures);
  ProjectileFactory* projectiles = new ProjectileFactory();
  registerFactory(projectiles);

  application.setBackgroundLoading(1);
  application.setPurgeEnabled(1);
  const Zy::Screen screen =
      Zy::Screen::create(nullptr, nullptr, nullptr, Vec2f{800, 600}, Vec2f{1280, 1024}, 32);
  screen.setTextureCacheSize(0x400000);
  screen.setRenderCacheLimit(0x500000);
  application.setMemoryBudget(0x600000);

  int result = 0;
  {
    MyListener listener;
    application.addListener(&listener);
    application.setFrameRateLimit(0.0f);
    const Zy::Font font("A010015L");
    const Zy::StatsLayer stats =
        Zy::StatsLayer::create(screen, font, 40, Vec2f{100, 924}, Vec2f{0, 1}, Color4b{255, 255, 255, 255},
                               Color4b{0, 0, 0, 255}, false, 0.0f);
    stats.setCompact(!options.showStatistics);
    stats.setLineMask(0xE9);
    Input::instance()->setStatsLayer(stats);
    stats.setVisible(true);

    if (ZY_FAILED(application.run(1))) result = 1;
    application.removeListener(&listener);
  }
  projectiles->Release();
  creatures->Release();
  // What the teardown posted (the world's reports of the scope going) has
  // nobody left to hear it: freed undelivered.
  ZytPacketQueue* packets = ZytPacketQueue::instance();
  packets->clearReceivers();
  packets->dispatch((u32)-1);
  return result;
}
