// Residency scopes and cell activation: which cells are active (stepped
// and rendered) and which are resident (loaded ahead of need), the clump
// trees of the open databases, the bulk load and the polling flush.
#include "kernel/store/budget.h"
#include "kernel/store/oididx.h"
#include "kernel/store/oidinfo.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "sys/ps2/systhread.h"
#include "utils/allocator.h"
#include "utils/result.h"
#include "world/body.h"
#include "world/cell.h"
#include "world/mover.h"
#include "world/portal.h"
#include "world/world.h"

namespace {

bool flushing = false;

s32 indexInSet(const ZytCellSet& set, const ZytStorableBase* cell) {
  for (u32 i = 0; i < set.count(); ++i)
    if (set[i].get() == cell) return (s32)i;
  return -1;
}

// Appends the cell unless it is there; whether it was appended.
bool addToSet(ZytCellSet& set, const StorablePtr& cell) {
  if (cell.isNull() || indexInSet(set, cell.get()) >= 0) return false;
  return set.append(cell) >= 0;
}

void addTransition(Utils::Vector<ZytCellTransition>& list, const ZytOIDRefBase& from, const ZytOIDRefBase& to) {
  ZytCellTransition t;
  t.from = from;
  t.to = to;
  // Cut short, the update tells it by the refusal count and changes nothing.
  if (!list.find(t)) (void)list.append(t);
}

// The cell of a scope: the cell of its target mover.
StorablePtr cellOfScope(World::ZytScope* scope) { return scope ? cellOfMover(scope->target(), true) : StorablePtr(); }

// A cell's portal instances, copied so that loads may change the index. A
// list cut short for want of memory is told by the refusal count, which
// every caller checks.
ZytBodyPtrList portalsOf(const StorablePtr& cell) {
  ZytBodyPtrList list;
  if (const ZytCell* c = cell.as<ZytCell>()) (void)list.copyFrom(c->getPortalInstances());
  return list;
}

}  // namespace

void ZytWorld::forgetPendingRelease(const ZytOIDRefBase& cell) {
  u32 at = 0;
  if (m_pendingReleases.find(ZytOIDRef<>(cell), &at)) m_pendingReleases.removeAt(at);
}

void ZytWorld::askFor(ZytCellSet& asked, const ZytOIDRefBase& wanter, const ZytOIDRefBase& cell) {
  if (!requestResident(wanter, cell)) asked.removeAt(asked.count() - 1);
  forgetPendingRelease(cell);
}

void ZytWorld::visitPortal(ZytPortalInstance* portal, ZytCellSet& set, Utils::Vector<ZytCellTransition>* transitions) {
  if (!portal || portal->noLoadThrough()) return;
  if (portal->getDestinationRef().isNull()) return;
  const StorablePtr destination = portal->getDestinationCell();
  if (destination.isNull()) return;
  if (addToSet(set, destination) && transitions) {
    const StorablePtr from = cellOfMover(portal->parentRef(), true);
    if (!from.isNull()) addTransition(*transitions, from->record(), destination->record());
  }
}

void ZytWorld::collectCellsThroughPortals(ZytCell* cell, u32 depth, ZytCellSet& set,
                                          Utils::Vector<ZytCellTransition>* transitions) {
  if (!cell) return;
  if (!addToSet(set, StorablePtr(cell)) || depth == 0) return;
  for (u32 round = 0; round < depth; ++round) {
    const u32 k = set.count();
    for (u32 i = 0; i < k; ++i) {
      const ZytBodyPtrList portals = portalsOf(set[i]);
      for (u32 j = 0; j < portals.count(); ++j)
        visitPortal(static_cast<ZytPortalInstance*>(portals[j].get()), set, transitions);
    }
  }
}

void ZytWorld::updateScopes() {
  const u32 refused = Utils::Allocator::refusedRequests();
  ZytCellSet oldActive = static_cast<ZytCellSet&&>(m_activeCells);
  ZytCellSet oldReachable = static_cast<ZytCellSet&&>(m_reachableCells);
  m_activeCells.clear();
  m_reachableCells.clear();
  Utils::Vector<ZytCellTransition> transitions;

  for (u32 s = 0; s < m_scopes.count(); ++s) {
    World::ZytScope* scope = m_scopes[s];
    const StorablePtr cell = cellOfScope(scope);
    ZytCell* c = cell.as<ZytCell>();
    if (!c) continue;
    addToSet(m_activeCells, cell);
    if (addToSet(oldReachable, cell)) askFor(oldReachable, ZytOIDRef<>(), c->record());
    ZytCellSet local;
    collectCellsThroughPortals(c, scope->depth(), local, &transitions);
    for (u32 i = 1; i < local.count(); ++i) addToSet(m_activeCells, local[i]);
  }

  // Cut short, the refusal count below tells it.
  (void)m_reachableCells.copyFrom(m_activeCells);
  for (u32 i = 0; i < m_activeCells.count(); ++i) {
    const ZytBodyPtrList portals = portalsOf(m_activeCells[i]);
    for (u32 j = 0; j < portals.count(); ++j)
      visitPortal(static_cast<ZytPortalInstance*>(portals[j].get()), m_reachableCells, &transitions);
  }
  // Sets or transitions cut short for want of memory change nothing (no
  // cell purged or released for it): the next update makes them again.
  if (Utils::refusedSince(refused)) {
    m_activeCells = static_cast<ZytCellSet&&>(oldActive);
    m_reachableCells = static_cast<ZytCellSet&&>(oldReachable);
    return;
  }

  for (u32 i = 0; i < transitions.count(); ++i) {
    StorablePtr to;
    transitions[i].to.deref(to);
    if (addToSet(oldReachable, to)) askFor(oldReachable, transitions[i].from, transitions[i].to);
  }

  for (u32 i = 0; i < oldActive.count(); ++i)
    if (indexInSet(m_activeCells, oldActive[i].get()) < 0) oldActive[i]->purge();

  Utils::Vector<ZytOIDRef<>> releases = static_cast<Utils::Vector<ZytOIDRef<>>&&>(m_pendingReleases);
  m_pendingReleases.clear();
  for (u32 i = 0; i < releases.count(); ++i) releaseResident(releases[i]);

  for (u32 i = 0; i < oldReachable.count(); ++i) {
    ZytStorableBase* x = oldReachable[i].get();
    if (indexInSet(m_reachableCells, x) >= 0) continue;
    World::ZytActivePathSeed::cancelForObject(x->record());
    // Without room to wait an update, an active cell goes at once.
    if (indexInSet(oldActive, x) < 0 || m_pendingReleases.append(ZytOIDRef<>(x->record())) < 0)
      releaseResident(x->record());
  }
  // A reachable cell not asked for (its request or its place among those
  // asked for found no memory) is left out, so that the next update finds
  // it newly reachable and asks again.
  if (Utils::refusedSince(refused)) {
    for (u32 i = m_reachableCells.count(); i-- > 0;)
      if (indexInSet(oldReachable, m_reachableCells[i].get()) < 0) m_reachableCells.removeAt(i);
  }
}

bool ZytWorld::requestResident(const ZytOIDRefBase& wanter, const ZytOIDRefBase& cell, u32 priority) {
  World::ZytActivePathSeed::cancelForObject(cell);
  ZytWorldClient* client = currentClient();
  if (!client) return true;
  const u32 refused = Utils::Allocator::refusedRequests();
  World::ZytActivePathSeed* seed = World::ZytActivePathSeed::create(cell, client);
  if (seed) {
    requestLoad(wanter, cell, seed, priority);
    seed->release();
  }
  return !Utils::refusedSince(refused);
}

void ZytWorld::requestLoad(const ZytOIDRefBase& wanter, const ZytOIDRefBase& object, World::ZytActivePathSeed* seed,
                           u32 priority) {
  const ZytOIDRef<> clump = findClump(wanter, object);
  const ZytOIDRef<> target = clump.isNull() ? ZytOIDRef<>(object) : clump;
  const u32 sequence = World::ZytSimpleLoadObject::nextSequence();
  World::ZytSimpleLoadObject* load = World::ZytSimpleLoadObject::create(sequence, priority, seed, target, 0, m_loadFlags);
  if (!load) return;
  queueLoad(load);
  load->release();
}

void ZytWorld::releaseResident(const ZytOIDRefBase& cell) {
  m_references.release(cell);
  for (u32 i = 0; i < m_clumpTrees.count(); ++i)
    if (m_clumpTrees[i].tree) m_clumpTrees[i].tree->releaseClump(cell);
  OIDInfo::purge(false);
}

bool ZytWorld::isCellUnwanted(ZytCell* cell) const {
  if (!cell) return true;
  return indexInSet(m_activeCells, cell) < 0 && !World::ZytActivePathSeed::findForObject(cell->record());
}

// ---- bulk load ----------------------------------------------------------------

namespace {

// Follows, to the given depth, every static portal instance of the cell's
// mover tree.
void collectBeyond(ZytWorld* world, ZytCell* cell, u32 depth, ZytCellSet& out) {
  StorablePtr rootHold;
  ZytMover* root = ZytMover::load(cell->rootMover(), rootHold);
  if (!root) return;
  Utils::Vector<StorablePtr> statics;
  // Cut short, the cells behind the missing portals are left to the scope
  // updates, which ask for each once reachable.
  if (!root->collectStaticBodies(statics)) Utils::raiseError(ZY_E_OUTOFMEMORY);
  for (u32 i = 0; i < statics.count(); ++i)
    if (ZytPortalInstance::isPortalInstance(statics[i].get()))
      world->collectReachableCells(static_cast<ZytPortalInstance*>(statics[i].get()), depth, out);
}

}  // namespace

void ZytWorld::collectReachableCells(ZytPortalInstance* portal, u32 depth, ZytCellSet& out) {
  if (!portal) return;
  const StorablePtr destination = portal->getDestinationCell();
  ZytCell* d = destination.as<ZytCell>();
  if (d && addToSet(out, destination) && depth - 1 != 0) collectBeyond(this, d, depth - 1, out);
}

void ZytWorld::collectAllReachable(World::ZytScope* scope, ZytCellSet& out) {
  const StorablePtr cell = cellOfScope(scope);
  ZytCell* c = cell.as<ZytCell>();
  if (c && addToSet(out, cell) && scope->depth() != 0) collectBeyond(this, c, scope->depth(), out);
}

void ZytWorld::loadAllReachable(World::ZytScope* scope) {
  for (u32 i = 0; i < m_clients.count(); ++i) World::ZytActivePathSeed::cancelForOwner(m_clients[i]);
  ZytCellSet cells;
  collectAllReachable(scope, cells);
  for (u32 i = 0; i < cells.count(); ++i) requestResident(ZytOIDRef<>(), cells[i]->record());
  startLoadTask();
  // The scheduler reconsiders the task's thread at each change.
  if (World::ZytLoadTask* task = loadTask()) {
    const u32 own = task->priority();
    task->setPriority(STOPPED_PRIORITY);
    task->setPriority(own);
  }
}

ZyResult ZytWorld::flushLoads(u32& count, u32 argument) {
  if (!flushing) {
    flushing = true;
    m_flushArgument = argument;
    startLoadTask();
    updateScopes();
    count = World::ZytActivePathSeed::getCount();
  } else {
    updateScopes();
    const u32 n = World::ZytActivePathSeed::getCount();
    count = n;
    for (u32 pass = 0; n && pass < 5; ++pass) {
      sysSleep(0.1f);
      World::ZytLoadTask* task = loadTask();
      MemoryBudget& budget = MemoryBudget::instance();
      if (task && task->isStoreMemoryLow()) {
        const u32 held = budget.heldBytes();
        OIDInfo::purge(false);
        // A level larger than the budget: raise the allowance by 1 MiB per
        // pass that frees nothing.
        if (budget.heldBytes() >= held) budget.setExtraAllowance(budget.extraAllowance() + 0x100000);
      } else {
        const u32 now = World::ZytActivePathSeed::getCount();
        if (now < n) {
          count = now;
          break;
        }
      }
    }
  }
  if (count == 0) flushing = false;
  return ZY_OK;
}

// ---- clump trees --------------------------------------------------------------

ZyResult ZytWorld::addClumpTree(const ZytOIDRefBase& tree) {
  if (tree.isNull()) return ZY_OK;
  for (u32 i = 0; i < m_clumpTrees.count(); ++i)
    if (m_clumpTrees[i].hold.get() && m_clumpTrees[i].hold->record() == tree) return ZY_OK;
  const u32 refused = Utils::Allocator::refusedRequests();
  ClumpTreeEntry e;
  const ZyResult loaded = tree.deref(e.hold);
  e.tree = dynamic_cast<World::ZytClumpTree*>(e.hold.get());
  if (!e.tree) {
    const bool lacked = loaded == ZY_E_OUTOFMEMORY || Utils::refusedSince(refused);
    return lacked ? Utils::raiseError(ZY_E_OUTOFMEMORY) : ZY_OK;
  }
  return m_clumpTrees.append(e) < 0 ? Utils::raiseError(ZY_E_OUTOFMEMORY) : ZY_OK;
}

void ZytWorld::removeClumpTree(const ZytOIDRefBase& tree) {
  for (u32 i = 0; i < m_clumpTrees.count(); ++i) {
    if (m_clumpTrees[i].hold.get() && m_clumpTrees[i].hold->record() == tree) {
      m_clumpTrees.removeAt(i);
      return;
    }
  }
}

namespace {

// The first stored clump tree of a database; *lacked set when none was
// found and the look-up found no memory.
ZytOIDRef<> firstClumpTree(VolumeHeader* volume, bool* lacked) {
  ObjectStore* store = ObjectStore::instance();
  if (!store || !volume) return ZytOIDRef<>();
  const u32 refused = Utils::Allocator::refusedRequests();
  VolumeHeader* in = volume;
  const ZytOIDRef<> cls = store->findNamed(String("ZytClumpTree"), &in);
  ZytOIDRef<> tree;
  if (!cls.isNull()) {
    ObjectStoreIterator it(volume, cls.oid());
    if (it.isValid()) tree = it.current();
  }
  if (tree.isNull() && Utils::refusedSince(refused)) *lacked = true;
  return tree;
}

}  // namespace

ZyResult ZytWorld::addDatabaseClumps(VolumeHeader* volume) {
  bool lacked = false;
  const ZytOIDRef<> tree = firstClumpTree(volume, &lacked);
  return lacked ? Utils::raiseError(ZY_E_OUTOFMEMORY) : addClumpTree(tree);
}

void ZytWorld::removeDatabaseClumps(VolumeHeader* volume) {
  bool lacked = false;
  const ZytOIDRef<> tree = firstClumpTree(volume, &lacked);
  if (!tree.isNull()) removeClumpTree(tree);
  if (!lacked) return;
  // Not found for want of memory: every tree the volume holds goes, so
  // that none outlives its database.
  for (u32 i = m_clumpTrees.count(); i-- > 0;) {
    const ZytStorableBase* held = m_clumpTrees[i].hold.get();
    const OIDInfo* record = held ? held->record().record() : nullptr;
    if (record && record->owner() && record->owner()->volume() == volume) m_clumpTrees.removeAt(i);
  }
}

ZytOIDRef<> ZytWorld::findClump(const ZytOIDRefBase& wanting, const ZytOIDRefBase& object) {
  for (u32 i = 0; i < m_clumpTrees.count(); ++i) {
    if (!m_clumpTrees[i].tree) continue;
    const ZytOIDRef<> clump = m_clumpTrees[i].tree->findClump(wanting, object);
    if (!clump.isNull()) return clump;
  }
  return ZytOIDRef<>();
}

World::ZytClumpInterval* ZytWorld::findClumpInterval(const ZytOIDRefBase& object) {
  for (u32 i = 0; i < m_clumpTrees.count(); ++i) {
    if (!m_clumpTrees[i].tree) continue;
    if (World::ZytClumpInterval* found = m_clumpTrees[i].tree->findInterval(object)) return found;
  }
  return nullptr;
}

World::ZytClumpBuildState* ZytWorld::getClumpBuildState() {
  if (!m_clumpBuildState) m_clumpBuildState = World::createClumpBuildState();
  return m_clumpBuildState;
}
