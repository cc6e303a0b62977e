// The game's state: the level's spawn points and the number of live
// skrittles, and the spawner that keeps that number between the counts the
// command line sets.
#pragma once

#include "api/apigroup.h"
#include "utils/types.h"
#include "utils/vector.h"

// Seconds of budget one spawn below the minimum costs.
extern const float spawnCost;

class GameState {
public:
  // Made on first use; an exit handler clears the list.
  static GameState* instance();
  // Back to a fresh state (tests).
  static void resetForTests();

  u32 initialised;
  u32 liveSkrittles;
  Utils::Vector<Zy::Group> spawnPoints;

private:
  GameState() : initialised(0), liveSkrittles(0) {}
};

// The per-frame spawner of the game phase.
void spawnSkrittles(float seconds);
// Creates and embodies one skrittle at the spawn point (a null point: a
// group without a parent) and counts it; false when none was delivered.
bool spawnSkrittleAt(const Zy::Group& spawnPoint);
// Destroys a skrittle's placement group and uncounts it.
void despawnSkrittle(const Zy::Group& group);
