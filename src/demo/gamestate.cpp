#include "demo/gamestate.h"

#include <cstdlib>
#include <new>

#include "api/database.h"
#include "demo/random.h"
#include "demo/settings.h"
#include "demo/skrittle.h"
#include "game/entity/entitymanager.h"
#include "game/entity/module.h"
#include "game/machine/machcom.h"
#include "utils/format.h"

const float spawnCost = 1.0f;

namespace {

GameState* s_state = nullptr;

void clearAtExit() {
  if (s_state) s_state->spawnPoints.clear();
}

// The level's groups "spawn_01", "spawn_02", ... up to the first missing.
void collectSpawnPoints(GameState* state) {
  for (u32 i = 1;; ++i) {
    char name[50];
    Utils::formatString(name, sizeof name, "spawn_%02d", i);
    const Zy::Group point = Zy::Group::find(name);
    if (!point.isValid()) break;
    // A refusal ends the run after this frame.
    (void)state->spawnPoints.append(point);
  }
  state->initialised = 1;
}

}  // namespace

GameState* GameState::instance() {
  if (!s_state) {
    s_state = new (std::nothrow) GameState;
    if (s_state) std::atexit(clearAtExit);
  }
  return s_state;
}

void GameState::resetForTests() {
  if (!s_state) return;
  s_state->initialised = 0;
  s_state->liveSkrittles = 0;
  s_state->spawnPoints.clear();
}

bool spawnSkrittleAt(const Zy::Group& spawnPoint) {
  Zy::Group placement;
  if (spawnPoint.isValid()) {
    placement = Zy::Group::create(nullptr, spawnPoint.parent(), Zy::Database());
    placement.setLocalPosition(spawnPoint.localPosition());
    placement.setLocalOrientation(spawnPoint.localOrientation());
  } else {
    placement = Zy::Group::create(nullptr, Zy::Group(), Zy::Database());
  }
  Zy::ComRef<Zy::EntityManager2> manager =
      Zy::createView<Zy::EntityManager2>(Zy::CLSID_EntityManagerImpl, Zy::kGameServicesModule);
  if (!manager) return false;
  Zy::ComRef<Zy::EntityInstance> instance;
  manager->createInstance(nullptr, placement, skrittleType(), Zy::EntityInstance2::MOVE_WITH_MARKER, Zy::Database(),
                          instance.out());
  manager.reset();
  if (!instance) return false;
  instance->setPersistent(true);
  instance->embody();
  if (GameState* state = GameState::instance()) state->liveSkrittles += 1;
  return true;
}

void despawnSkrittle(const Zy::Group& group) {
  group.destroy();
  GameState* state = GameState::instance();
  if (!state) return;
  // Never below zero: a creature the spawner did not count may go too.
  if (state->liveSkrittles > 0) state->liveSkrittles -= 1;
}

void spawnSkrittles(float seconds) {
  GameState* state = GameState::instance();
  if (!state) return;
  if (!state->initialised) collectSpawnPoints(state);
  const u32 points = state->spawnPoints.count();
  if (points == 0) return;
  u32 index = randomWord() % points;
  float budget = seconds;
  // A spawn that delivers nothing (the engine is out of memory) ends the
  // frame's spawning: the next ones would fail the same way, each at the
  // cost of a creature's worth of work.
  bool delivered = true;
  if (state->liveSkrittles < minimumSkrittleCount && budget > 0.0f) {
    do {
      delivered = spawnSkrittleAt(state->spawnPoints[index]);
      budget -= spawnCost;
      index = index + 1 < points ? index + 1 : 0;
    } while (delivered && state->liveSkrittles < minimumSkrittleCount && budget > 0.0f);
  }
  if (delivered && state->liveSkrittles < maximumSkrittleCount && budget > 0.0f) {
    bool moved = true;
    do {
      delivered = spawnSkrittleAt(state->spawnPoints[randomWord() % points]);
      // A rate too small to move the budget would spin.
      const float left = budget - skrittleSpawnRate;
      moved = left != budget;
      budget = left;
    } while (delivered && moved && state->liveSkrittles < maximumSkrittleCount && budget > 0.0f);
  }
}
