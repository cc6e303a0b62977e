#include "api/dbworld.h"

#include "api/nsid.h"
#include "kernel/store/storable.h"
#include "kernel/store/storei.h"
#include "utils/vector.h"
#include "world/world.h"

namespace Zy {

ZyResult addDatabaseClumps(VolumeHeader* volume) { return ZytWorld::instance()->addDatabaseClumps(volume); }

void removeDatabaseClumps(VolumeHeader* volume) { ZytWorld::instance()->removeDatabaseClumps(volume); }

bool purgeWorldAndStore() {
  ZytWorld* world = ZytWorld::instance();
  // A copy: taking scopes out changes the world's list. Each scope stays
  // alive while it is out, though a purge may free its last handle.
  Utils::Vector<World::ZytScope*> scopes;
  Utils::Vector<StorablePtr> pins;
  // Without the copy and its pins a scope could go while it is out: then
  // nothing is purged.
  if (!scopes.copyFrom(world->scopes()) || !pins.reserve(scopes.count())) return false;
  for (World::ZytScope* scope : scopes)
    (void)pins.append(StorablePtr(dynamic_cast<ZytStorableBase*>(scope)));  // room reserved above
  for (World::ZytScope* scope : scopes) world->removeScope(scope);
  world->reset();
  // Every entry parked in either generation goes.
  SidTable& table = SidTable::instance();
  table.purge();
  table.purge();
  ObjectStore::instance()->purgeAll();
  for (World::ZytScope* scope : scopes) world->addScope(scope);
  return true;
}

}  // namespace Zy
