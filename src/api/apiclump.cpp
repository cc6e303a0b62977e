/*
 * Answers questions about a clump and builds the clumps for a zone. The simple queries read the
 * clump behind the handle, while load statistics come from the slot that holds it in one of the
 * world's trees. A build borrows the world: it pauses an update running on another thread, swaps
 * the world's scopes for one that reaches out from the start zone, loads, builds, and puts the
 * scopes back before the pause ends.
 */
#include "api/apiclump.h"

#include "api/apizone.h"
#include "api/list.h"
#include "api/zyimp.h"
#include "kernel/store/storei.h"
#include "residency/clump.h"
#include "residency/clumpbuild.h"
#include "sys/ps2/systhread.h"
#include "world/cell.h"
#include "world/world.h"

namespace Zy {

namespace {

// What a build loads: every zone reachable through portal instances from
// the start zone's root group, never registered with the world.
class ReachScope : public World::ZytScope {
public:
  explicit ReachScope(const ZytOIDRefBase& root) : m_root(root) {}
  ZytOIDRef<> target() override { return m_root; }
  // The largest u32, so depth sets no practical limit on the reach.
  u32 depth() override { return 0xFFFFFFFFu; }

private:
  ZytOIDRef<> m_root;
};

// The slot of a registered clump tree that holds the clump; null when none.
ZytClumpSlot* slotOf(const ZytOIDRefBase& clump) {
  ZytWorld* world = ZytWorld::instance();
  for (u32 t = 0; t < world->clumpTreeCount(); ++t) {
    ::ZytClumpTree* tree = dynamic_cast<::ZytClumpTree*>(world->clumpTreeAt(t));
    // A tree of another type has no clump slots to search and is passed over.
    if (!tree) continue;
    for (u32 i = 0; i < tree->slotCount(); ++i)
      if (tree->slotAt(i).clump == clump) return &tree->slotAt(i);
  }
  return nullptr;
}

// Pauses the world's update for a build made on another thread than the
// world's; the pause ends with the object.
class WorldPause {
public:
  explicit WorldPause(ZytWorld* world) : m_world(world), m_paused(false) {
    // With no world thread nobody would acknowledge the pause, and on the world's own thread the
    // wait below would be for itself; both cases go on without pausing.
    if (world->worldThread() == ZytWorld::NO_THREAD || sysCurrentThread() == world->worldThread()) return;
    m_paused = true;
    // The constructor returns only once the pause is acknowledged, so the caller changes no scopes
    // before then.
    world->setPaused(true);
    while (!world->pauseAcknowledged()) sysYield();
  }
  ~WorldPause() {
    if (m_paused) m_world->setPaused(false);
  }

private:
  ZytWorld* m_world;
  bool m_paused;
};

}  // namespace

Clump Clump::cast(const Object& object) { return castExact<Clump>(object, TYPE_CLUMP); }

Clump Clump::find(const Zone& from, const Object& object) {
  const ZytOIDRefBase& target = recordOf(object, true);
  if (target.isNull() || ZY_FAILED(optionalArgument(from))) return Clump();
  return handleFor<Clump>(ZytWorld::instance()->findClump(recordOf(from), target));
}

List Clump::assets() const {
  ::ZytClump* c = peekImpl<::ZytClump>(*this);
  if (!c) {
    Utils::raiseError(ZY_E_INVALIDARG);
    return List();
  }
  ObjectStore* store = ObjectStore::instance();
  Utils::Vector<ZytOIDRef<>> found;
  // A list short of some assets would be read as whole.
  if (!found.reserve(c->entryCount())) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return List();
  }
  for (u32 i = 0; i < c->entryCount(); ++i) {
    const ZytClumpEntry& e = c->entry(i);
    // Flagged entries and those the store does not find are left out: of 5 entries with 2 flagged
    // and 1 not found, the list holds 2.
    if (e.flags & ZytClumpEntry::IN_SOURCE) continue;
    ZytOIDRef<> ref;
    VolumeHeader* volume = nullptr;
    store->find(e.object, ref, &volume);
    if (!ref.isNull()) (void)found.append(ref);  // room reserved above
  }
  return makeList(found);
}

Object Clump::knowledge() const {
  ::ZytClump* c = peekImpl<::ZytClump>(*this);
  return c ? handleFor<Object>(c->slice()) : Object();
}

Zone Clump::fromZone() const {
  ::ZytClump* c = peekImpl<::ZytClump>(*this);
  return c ? handleFor<Zone>(c->source()) : Zone();
}

Zone Clump::toZone() const {
  ::ZytClump* c = peekImpl<::ZytClump>(*this);
  return c ? handleFor<Zone>(c->destination()) : Zone();
}

float Clump::loadStatistic(s32 kind) const {
  const ZytOIDRefBase& record = recordOf(*this);
  // A null record is kept from slotOf, where it could equal the null clump of an empty slot.
  const ZytClumpSlot* slot = record.isNull() ? nullptr : slotOf(record);
  if (!slot) return 0.0f;
  switch (kind) {
    // A float holds every whole number only up to 16777216, so larger byte counts may come back
    // rounded.
    case 0: return (float)slot->bytesRead;
    case 1: return slot->totalSeconds;
    case 2: return slot->readSeconds;
    case 3: return slot->loadSeconds;
    default: return 0.0f;
  }
}

List Clump::build(const Zone& zone) {
  ZytCell* cell = implOf<ZytCell>(zone);
  if (!cell) {
    Utils::raiseError(ZY_E_INVALIDARG);
    return List();
  }
  ZytWorld* world = ZytWorld::instance();
  Utils::Vector<ZytOIDRef<>> clumps;
  // A build already under way gives an empty list and raises no error.
  if (world->clumpBuildState()) return makeList(clumps);
  // A copy: the scopes leave the world while it builds.
  Utils::Vector<World::ZytScope*> scopes;
  if (!scopes.copyFrom(world->scopes())) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return List();
  }
  {
    WorldPause pause(world);
    // From here to the addScope loop there must be no early return, or the world would be left
    // without its scopes.
    for (u32 i = 0; i < scopes.count(); ++i) world->removeScope(scopes[i]);
    World::ZytClumpBuildState* state = world->getClumpBuildState();
    ReachScope reach(cell->rootMover());
    world->loadAllReachable(&reach);
    u32 outstanding = 1;
    // Starts at 1 so that the first flush runs; each flush updates the count, and the round limit
    // ends the loop even if loads stay outstanding.
    for (u32 round = 0; outstanding != 0 && round < 100000; ++round) world->flushLoads(outstanding, 0);
    if (state) state->buildClumps(clumps, nullptr);
    // A state left in place would make the next build stop at the clumpBuildState check.
    discardClumpBuildState();
    for (u32 i = 0; i < scopes.count(); ++i) world->addScope(scopes[i]);
  }
  return makeList(clumps);
}

}  // namespace Zy
