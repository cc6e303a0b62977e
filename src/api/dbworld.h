// What databases ask of the world: their clump trees registered while they
// are open, and the world's scopes taken out around a full purge.
#pragma once

#include "utils/types.h"

class VolumeHeader;

namespace Zy {

// ZY_E_OUTOFMEMORY, nothing registered, when the database's clump tree
// could not be looked up or registered for want of memory.
ZyResult addDatabaseClumps(VolumeHeader* volume);
void removeDatabaseClumps(VolumeHeader* volume);
// Takes every scope out of the world and resets it, purges the handle
// table twice, unloads every displaced object of the store, and adds the
// scopes back. False (nothing purged) without memory for the walk.
bool purgeWorldAndStore();

}  // namespace Zy
