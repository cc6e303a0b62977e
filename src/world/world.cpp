/*
 * Runs the world frame by frame and owns the lists it works from. tickResidency() re-evaluates the
 * scopes on a short countdown, update() steps playbacks, cells, cell changes and test pairs and
 * then answers pause requests, and renderView() draws the cells a camera can see. Work that found
 * no memory is kept in fixed arrays or flags inside the world, and the next update() retries it
 * ahead of the step that depends on it. Load requests go through one load task, made on first use.
 * Loaded objects report back through the store hooks, which act only on the recorded world thread.
 */
#include "world/world.h"

#include <cstring>
#include <new>

#include "kernel/store/budget.h"
#include "kernel/store/oidinfo.h"
#include "maths/fastmaths.h"
#include "queue/apimsg.h"
#include "sys/ps2/sysplatform.h"
#include "sys/ps2/systhread.h"
#include "utils/allocator.h"
#include "utils/result.h"
#include "world/body.h"
#include "world/camera.h"
#include "world/cell.h"
#include "world/mover.h"
#include "world/moverwalk.h"
#include "world/services.h"
#include "world/worldlog.h"
#include "world/worldref.h"

namespace {


// 0.1 s, one unit below the nearest float.
float residencyInterval() { return floatFromBits(0x3DCCCCCCu); }

// Null for an empty pointer as well as for an object that is no cell, so callers need a single
// test.
ZytCell* asCell(const StorablePtr& p) { return dynamic_cast<ZytCell*>(p.get()); }

}  // namespace

// The one world: made by this unit's static initialiser, destroyed at exit.
struct ZytWorldHolder {
  static ZytWorld& world() {
    // A function-local static: a call from another unit's static initialiser builds the world on
    // the spot instead of meeting an unbuilt one.
    static ZytWorld w;
    return w;
  }
};

ZytWorld* ZytWorld::instance() { return &ZytWorldHolder::world(); }

namespace {
struct MakeWorld {
  // Forces construction at start-up, so the store hooks go in without waiting for a first caller.
  MakeWorld() { ZytWorld::instance(); }
} s_makeWorld;
}  // namespace

// resetForTesting() repeats these starting values by hand: a member added here needs a line there
// or in the clear functions. The zero countdown makes the first tick update the scopes at once.
ZytWorld::ZytWorld()
    : m_maths(ZyFastMaths::MathsManager::instance()),
      m_residencyCountdown(0.0f),
      m_loadTask(nullptr),
      m_worldThread(NO_THREAD),
      m_flushArgument(0),
      m_shuttingDown(0),
      m_pauseRequested(0),
      m_pauseAcknowledged(0),
      m_clientLink(0),
      m_frameCounters{0, 0, 0},
      m_clumpBuildState(nullptr),
      m_loadFlags(1),
      m_frameNumber(1),
      m_currentLoad(nullptr),
      m_owedScopeCount(0),
      m_scopeLosses(0),
      m_pairsOwed(0),
      m_cellChangesOwed(0),
      m_owedPlaybackCount(0) {
  installStoreHooks();
}

ZytWorld::~ZytWorld() {
  // Set first: from here on makeLoadTask() makes no new task, whatever the teardown below calls.
  m_shuttingDown = 1;
  m_scopes.clear();
  stopLoadTask();
  m_references.clear();
  clearLists();
}

// Playbacks are dropped from the end, so no entry has to be shifted down.
void ZytWorld::clearOwed() {
  for (u32 i = 0; i < m_owedScopeCount; ++i) m_owedScope[i].body.release();
  m_owedScopeCount = 0;
  sayScopeLosses();
  m_pairsOwed = 0;
  m_cellChangesOwed = 0;
  while (m_owedPlaybackCount) dropOwedPlayback(m_owedPlaybackCount - 1);
}

void ZytWorld::clearLists() {
  clearOwed();
  m_clumpTrees.clear();
  m_clients.clear();
  m_boundsSources.clear();
  m_cellChanges.clear();
  m_testPairs.clear();
  m_pendingReleases.clear();
  m_reachableCells.clear();
  m_activeCells.clear();
  m_scopes.clear();
  m_playbacks.clear();
}

void ZytWorld::resetForTesting() {
  m_references.clear();
  clearLists();
  m_loadTask = nullptr;
  m_residencyCountdown = 0.0f;
  m_worldThread = NO_THREAD;
  m_flushArgument = 0;
  m_shuttingDown = 0;
  m_pauseRequested = 0;
  m_pauseAcknowledged = 0;
  m_clientLink = 0;
  m_frameCounters[0] = m_frameCounters[1] = m_frameCounters[2] = 0;
  m_clumpBuildState = nullptr;
  m_loadFlags = 1;
  m_frameNumber = 1;
  m_currentLoad = nullptr;
  m_maths = ZyFastMaths::MathsManager::instance();
  installStoreHooks();
}

// ---- store hooks ------------------------------------------------------------

namespace {

// The record is ignored: each load gets the same start hook, if the store passes a place for it.
void beforeLoad(const ZytOIDRefBase&, StoreStartHook* startHook) {
  if (startHook) *startHook = &ZytWorld::loadStartHook;
}

}  // namespace

void ZytWorld::installStoreHooks() { MemoryBudget::instance().setHooks(&beforeLoad, &ZytWorld::onObjectCreated); }

int ZytWorld::loadStartHook() {
  sysYieldIfPreempted();
  return 0;
}

// Sends nothing until a world thread is recorded, and nothing for objects created on other
// threads. Only type ids divisible by 5 pass: 10 is announced, 12 is not.
void ZytWorld::onObjectCreated(const ZytOIDRefBase& record, u32) {
  ZytWorld* world = instance();
  if (world->m_worldThread == NO_THREAD || sysCurrentThread() != world->m_worldThread || record.isNull()) return;
  StorablePtr instance;
  record->instanceFor(false, instance);
  if (instance.isNull() || instance->typeId() % 5 != 0) return;
  // Delivered at once, from here: no memory needed.
  ZytAPIMessage message(PACKET_NEW_PERSISTENT_OBJECT, record);
  ZytPacketQueue::instance()->deliverNow(message);
}

// ---- frame entry points ------------------------------------------------------

void ZytWorld::tickResidency(float seconds) {
  // The overshoot is dropped, not carried over. After a restart at about 0.1, ticks of 0.04 leave
  // 0.06, 0.02 and -0.02, so the third one updates and the countdown starts again from the full
  // interval.
  m_residencyCountdown -= seconds;
  if (m_residencyCountdown <= 0.0f) {
    updateScopes();
    m_residencyCountdown = residencyInterval();
  }
}

void ZytWorld::update(float seconds) {
  ++m_frameNumber;
  m_frameCounters[0] = m_frameCounters[1] = m_frameCounters[2] = 0;
  sayScopeLosses();
  if (m_owedScopeCount) postOwedScopeMessages();

  // Done before the count is taken, so a playback listed here is still stepped in this frame.
  if (m_owedPlaybackCount) listOwedPlaybacks();
  // Playbacks added during the walk are first advanced next frame.
  u32 remaining = m_playbacks.count();
  // The index moves on only past a kept entry, since a removal brings another entry into the same
  // place. With three entries and the second one ended, index 1 is looked at twice and three turns
  // cover them all. The count is read again each turn because a playback's update may shorten the
  // list.
  for (u32 i = 0; remaining && i < m_playbacks.count(); --remaining) {
    World::ZytPlayback* p = m_playbacks[i].playback;
    if (p && p->isPlaying()) {
      p->update(seconds);
      ++i;
    } else {
      m_playbacks.removeAt(i);
    }
  }
  // Those still kept aside step from there.
  for (u32 i = 0, n = m_owedPlaybackCount; i < m_owedPlaybackCount && n; --n) {
    // n bounds the walk as above: one set aside while it runs waits for the next frame.
    World::ZytPlayback* p = m_owedPlaybacks[i].playback;
    if (p && p->isPlaying()) {
      p->update(seconds);
      ++i;
    } else {
      dropOwedPlayback(i);
    }
  }

  for (u32 i = 0; i < m_activeCells.count(); ++i) {
    // The counted copy keeps the cell alive through its own update, even if that takes it off the
    // active list.
    StorablePtr cell = m_activeCells[i];
    if (ZytCell* c = asCell(cell)) c->update(seconds);
  }

  for (u32 i = 0; i < m_cellChanges.count(); ++i) {
    // Copied, because an append during the loop could move the list's storage. Crossings queued
    // meanwhile are handled in this same pass, as the count is read each turn.
    const ZytOIDRef<> ref = m_cellChanges[i];
    StorablePtr moverHold;
    ZytMover* mover = ZytMover::load(ref, moverHold);
    if (!mover) continue;
    const ZytOIDRef<> cell = mover->currentCell();
    StorablePtr cellHold;
    cell.deref(cellHold);
    ZytCell* c = asCell(cellHold);
    // A mover whose cell is not in memory or has no root keeps its present parent.
    if (c && !c->rootMover().isNull()) mover->setParent(c->rootMover(), false, false);
  }
  m_cellChanges.clear();
  // Runs after the listed crossings have moved, so the search has only the remaining ones to find.
  if (m_cellChangesOwed) moveOwedCellChanges();

  // Must precede updateTestPairs(), so that pairs found now are tested in this frame.
  if (m_pairsOwed) seedOwedTestPairs();
  updateTestPairs();
  OIDInfo::purge(false);

  if (m_pauseRequested && !m_pauseAcknowledged) {
    // Set before the suspension, since a suspended thread could no longer tell the waiting one.
    // The test above keeps a pause that is already acknowledged from suspending the thread again.
    m_pauseAcknowledged = 1;
    // The world thread stops here, after a complete update, until the
    // pause is cleared.
    if (m_worldThread != NO_THREAD && sysCurrentThread() == m_worldThread)
      sysSetThreadSuspended(m_worldThread, 1);
  }
}

void ZytWorld::renderView(World::CacheManager* manager, const ZytOIDRefBase& camera) {
  if (!manager) return;
  StorablePtr cameraHold;
  camera.deref(cameraHold);
  ZytCameraInstance* cam = dynamic_cast<ZytCameraInstance*>(cameraHold.get());
  if (!cam) return;
  // From here each way out must pop the view.
  manager->pushView();
  CacheView* view = manager->currentView();
  Draw::Renderer* renderer = manager->renderer();
  Draw::Buffer* target = renderer ? renderer->getRenderTarget() : nullptr;
  if (!view || !target) {
    manager->popView();
    return;
  }
  StorablePtr moverHold;
  ZytMover* mover = ZytMover::load(cam->parentRef(), moverHold);
  // A camera without a mover starts from a null cell reference.
  const ZytOIDRef<> cell = mover ? mover->currentCell() : ZytOIDRef<>();
  const float* clip = target->getClipRect();
  CacheCellEntry* root = new (std::nothrow) CacheCellEntry();
  if (root) {
    root->cell = cell;
    root->window = ZytRect{clip[0], clip[1], clip[2], clip[3]};
    // On success the entry passes out of this function's hands; on failure it is still ours to
    // delete.
    if (!manager->renderCell(root)) delete root;
  }
  const ZytCameraInstance::ViewParameters& p = cam->viewParameters();
  view->frontClip = p.frontClip;
  view->farClip = p.farClip;
  view->x0 = p.windowLeft;
  view->x1 = p.windowRight;
  view->y1 = p.windowTop;
  view->y0 = p.windowBottom;
  manager->getViewLodScale();

  // Records appended while a cell renders are walked too: breadth first.
  DListRec* head = view->cells.head();
  // The list is circular, so the walk ends on coming back to the head; an empty list has a null
  // head and draws nothing.
  for (DListRec* rec = head; rec;) {
    CacheCellEntry* entry = static_cast<CacheCellEntry*>(rec);
    view->current = entry;
    const float rect[4] = {entry->window.minX, entry->window.minY, entry->window.maxX, entry->window.maxY};
    // Both results are remembered so that only pushes that succeeded are popped, in reverse order.
    // The renderer cannot be null here, because the target came from it.
    const bool clipped = ZY_SUCCEEDED(target->pushClipRect(rect));
    const bool transformed = entry->transform.kind != 0 && ZY_SUCCEEDED(renderer->pushMatrix(2));
    if (transformed) renderer->multMatrix(2, entry->transform);
    StorablePtr cellHold;
    entry->cell.deref(cellHold);
    if (ZytCell* c = asCell(cellHold)) c->render(manager);
    if (transformed) renderer->popMatrix(2);
    if (clipped) target->popClipRect();
    // Read only after the cell has rendered: if the head A appends B and C, its next is B by now,
    // and B and C follow in turn.
    rec = rec->next == view->cells.head() ? nullptr : rec->next;
  }
  view->current = nullptr;
  manager->popView();
}

// ---- lists ---------------------------------------------------------------------

void ZytWorld::addPlayback(World::ZytPlayback* playback) {
  // Both the set-aside array and the list are searched, so a playback is never stepped twice in a
  // frame through two entries.
  if (!playback || owedPlaybackIndex(playback) >= 0) return;
  for (u32 i = 0; i < m_playbacks.count(); ++i)
    if (m_playbacks[i].playback == playback) return;
  PlaybackEntry e;
  // The cast gives null for a playback that is no ZytStorableBase; such an entry keeps nothing
  // alive, and the playback must outlive it by other means.
  e.hold.construct(dynamic_cast<ZytStorableBase*>(playback));
  e.playback = playback;
  if (m_playbacks.append(e) >= 0) return;
  if (m_owedPlaybackCount == OWED_PLAYBACK_ROOM) {
    ZY_WORLD_ERROR("world", "Playback lost: out of memory to list it, and %u more waiting", (u32)m_owedPlaybackCount);
    return;
  }
  PlaybackEntry& owed = m_owedPlaybacks[m_owedPlaybackCount++];
  owed.hold = e.hold;
  owed.playback = playback;
}

s32 ZytWorld::owedPlaybackIndex(const World::ZytPlayback* playback) const {
  for (u32 i = 0; i < m_owedPlaybackCount; ++i)
    if (m_owedPlaybacks[i].playback == playback) return (s32)i;
  return -1;
}

// Closes the gap in order, then releases the last slot so it holds no stale reference. Dropping 1
// of three copies entry 2 into slot 1 and empties slot 2. The index must be below the count, which
// must not be 0.
void ZytWorld::dropOwedPlayback(u32 at) {
  for (u32 i = at; i + 1 < m_owedPlaybackCount; ++i) {
    m_owedPlaybacks[i].hold = m_owedPlaybacks[i + 1].hold;
    m_owedPlaybacks[i].playback = m_owedPlaybacks[i + 1].playback;
  }
  PlaybackEntry& last = m_owedPlaybacks[--m_owedPlaybackCount];
  last.hold.release();
  last.playback = nullptr;
}

// Oldest first, stopping at the first append that fails; the rest keep their order and their
// places.
void ZytWorld::listOwedPlaybacks() {
  while (m_owedPlaybackCount && m_playbacks.append(m_owedPlaybacks[0]) >= 0) dropOwedPlayback(0);
}

bool ZytWorld::addScope(World::ZytScope* scope) {
  if (!scope || m_scopes.append(scope) < 0) return false;
  m_residencyCountdown = 0.0f;
  return true;
}

void ZytWorld::removeScope(World::ZytScope* scope) {
  u32 at = 0;
  // Taken out before the update, so cells are judged without it. The update runs even for a scope
  // that was not listed.
  if (m_scopes.find(scope, &at)) m_scopes.removeAt(at);
  updateScopes();
  m_residencyCountdown = residencyInterval();
}

bool ZytWorld::isCellActive(const ZytOIDRefBase& cell) const {
  if (cell.isNull()) return false;
  for (u32 i = 0; i < m_activeCells.count(); ++i)
    if (m_activeCells[i].get() && m_activeCells[i]->record() == cell) return true;
  return false;
}

void ZytWorld::queueCellChange(const ZytOIDRefBase& mover) {
  // The flag does not say which mover was lost; moveOwedCellChanges() finds it by comparing
  // parents with cells.
  if (m_cellChanges.append(ZytOIDRef<>(mover)) < 0) m_cellChangesOwed = 1;
}

// Finds strays by their mismatch: a top-level mover under this cell's root whose own cell is a
// different one. Movers whose cell is not loaded or has no root are passed over, so they do not
// block those behind them.
void ZytWorld::moveOwedCellChanges() {
  m_cellChangesOwed = 0;
  for (u32 i = 0; i < m_activeCells.count(); ++i) {
    const StorablePtr cell = m_activeCells[i];
    ZytCell* c = asCell(cell);
    StorablePtr rootHold;
    ZytMover* root = c ? ZytMover::load(c->rootMover(), rootHold) : nullptr;
    // One at a time, the row walked again from its start after each move.
    while (root) {
      // Holds the mover from the end of the walk until its move. The walk is left before
      // setParent(), which changes the very row being walked.
      StorablePtr strayHold;
      ZytOIDRef<> into;
      ZytMover::ChildWalk children(root);
      while (ZytMover* m = children.next()) {
        if (!m->hasFlags(ZytMover::MoverTopLevel)) continue;
        const ZytOIDRef<> own = m->currentCell();
        if (own.isNull() || own == c->record()) continue;
        StorablePtr ownHold;
        own.deref(ownHold);
        const ZytCell* d = asCell(ownHold);
        if (!d || d->rootMover().isNull()) continue;
        strayHold = StorablePtr(m);
        into = d->rootMover();
        break;
      }
      ZytMover* stray = strayHold.as<ZytMover>();
      // Go on only if the mover really left this root; otherwise the restarted walk would find the
      // same one again without end.
      if (!stray || stray->setParent(into, false, false) != ZY_OK || stray->parentRef() != into) break;
    }
  }
}

void ZytWorld::setBoundsSources(Utils::Vector<StorablePtr>& bodies) {
  // The old list is kept to the end of the call, both to hold its bodies and to tell which are
  // new: going from A, B to B, C seeds pairs for C alone.
  const Utils::Vector<StorablePtr> before = static_cast<Utils::Vector<StorablePtr>&&>(m_boundsSources);
  m_boundsSources = static_cast<Utils::Vector<StorablePtr>&&>(bodies);
  bodies.clear();
  for (u32 i = 0; i < m_boundsSources.count(); ++i) {
    ZytBody* body = dynamic_cast<ZytBody*>(m_boundsSources[i].get());
    if (body && !isBoundsSource(before, body)) seedTestPairs(body);
  }
}

bool ZytWorld::addClient(ZytWorldClient* client) {
  return client && m_clients.append(client) >= 0;
}

void ZytWorld::removeClient(ZytWorldClient* client) {
  u32 at = 0;
  // Seeds are cancelled only for a client that was listed.
  if (!m_clients.find(client, &at)) return;
  m_clients.removeAt(at);
  World::ZytActivePathSeed::cancelForOwner(client);
}

void ZytWorld::setClientName(const char* name) {
  // Reaches the clients listed now; one added later is untouched until the next call.
  for (u32 i = 0; i < m_clients.count(); ++i) {
    m_clients[i]->world = &m_clientLink;
    m_clients[i]->name = String(name);
  }
}

// ---- the load task -----------------------------------------------------------------

ZyResult ZytWorld::installLoadTask(World::ZytLoadTask* task) {
  m_loadTask = nullptr;
  if (!task) return ZY_OK;
  // Reserve and priority are set before the start, and the task is recorded only once it runs. A
  // failed start therefore leaves no task installed.
  task->setMemoryReserve(LOAD_RESERVE);
  task->setPriority(STOPPED_PRIORITY);
  if (!task->start()) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  task->setStarted(true);
  m_loadTask = task;
  return ZY_OK;
}

ZyResult ZytWorld::makeLoadTask() {
  // ZY_OK does not promise a task: during shutdown, or without a service to create one, the
  // pointer stays null.
  if (m_loadTask || m_shuttingDown) return ZY_OK;
  World::ZytLoadTask* task = World::ZytLoadTask::create();
  // Without a service there is no task to have (logged by the call).
  if (!task) return World::services().createLoadTask ? Utils::raiseError(ZY_E_OUTOFMEMORY) : ZY_OK;
  const ZyResult result = installLoadTask(task);
  // installLoadTask() leaves a task it could not start with its caller, which is this function.
  if (ZY_FAILED(result)) delete task;
  return result;
}

World::ZytLoadTask* ZytWorld::loadTask() {
  // The result is dropped: callers test the pointer, and since a failure leaves it null, the next
  // call tries again.
  makeLoadTask();
  return m_loadTask;
}

void ZytWorld::queueLoad(World::ZytSimpleLoadObject* load) {
  World::ZytLoadTask* task = loadTask();
  if (task && load) task->queue(load);
}

void ZytWorld::queueTextureLoad(World::ZytSimpleLoadObject* load) {
  if (!load) return;
  load->setPriority(World::ZytSimpleLoadObject::TEXTURE_PRIORITY);
  queueLoad(load);
}

void ZytWorld::startLoadTask() {
  if (World::ZytLoadTask* task = loadTask()) task->setPriority(RUNNING_PRIORITY);
}

void ZytWorld::resumeLoadTask() {
  World::ZytLoadTask* task = loadTask();
  if (!task || !task->started()) return;
  // Back to the priority given at installation, with nothing queued; startLoadTask() sets the
  // running one.
  task->clearQueue();
  task->setPriority(STOPPED_PRIORITY);
}

void ZytWorld::cancelAllSeeds() {
  for (u32 i = 0; i < m_clients.count(); ++i) World::ZytActivePathSeed::cancelForOwner(m_clients[i]);
  World::ZytLoadTask* task = loadTask();
  if (task && task->started()) task->clearQueue();
}

void ZytWorld::stopLoadTask() {
  // Reads the member directly, as loadTask() would make a task just to stop it. The task stays
  // installed but not started, so a second call does nothing.
  World::ZytLoadTask* task = m_loadTask;
  if (!task || !task->started()) return;
  // The request is raised before the queue is emptied and the task stopped.
  task->setStopRequested(true);
  task->clearQueue();
  task->stop();
  task->setStarted(false);
}

void ZytWorld::getMemoryStatistics(u32 out[5]) {
  Utils::Allocator* a = Utils::Allocator::global();
  out[0] = a ? a->bytesInUse() : 0;
  out[1] = a ? a->bytesFree() : 0;
  out[2] = 0;
  out[3] = 0;  // no secondary allocator
  out[4] = sysHeapUsed();
}

void ZytWorld::getLoadStatistics(ZytLoadStatistics& out) {
  World::ZytLoadTask* task = loadTask();
  out.seedCount = World::ZytActivePathSeed::getCount();
  out.queueLength = task ? task->getQueueLength() : 0;
  out.reserved = 0;
  out.trace = task ? task->getTrace() : String();
  out.loadSeconds = task ? task->loadTime() : 0.0f;
  // Last, after the figures have been read.
  if (task) task->resetPeriodCount();
}

// ---- pause -------------------------------------------------------------------------

void ZytWorld::setPaused(bool paused) {
  // Returns without waiting: a caller on another thread has to watch pauseAcknowledged() before
  // relying on the pause.
  m_pauseRequested = paused ? 1 : 0;
  if (!paused) {
    // Both words are clear before the thread is woken, so its next update does not take the old
    // request for a new one.
    m_pauseAcknowledged = 0;
    if (m_worldThread != NO_THREAD) sysSetThreadSuspended(m_worldThread, 0);
    return;
  }
  // Only another thread can wait for the world thread: on the world thread
  // itself, or with none recorded, the pause holds at once.
  if (m_worldThread == NO_THREAD || sysCurrentThread() == m_worldThread) m_pauseAcknowledged = 1;
}

// ---- residency reset ------------------------------------------------------------------

void ZytWorld::reset() {
  updateScopes();
  m_references.clear();
  m_testPairs.clear();
  m_boundsSources.clear();
  // With the bounds sources gone there is nothing left to seed pairs from.
  m_pairsOwed = 0;
}
