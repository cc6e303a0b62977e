/*
 * Brings a clump's entries into memory through two kinds of queued callback loads that share one
 * counted state. The continuation starts and polls read-aheads and hands each stretch read to a
 * loader; the loader restores the entries up to loadEnd and clears the loading flag, which lets
 * the continuation hand over the next stretch. A further read-ahead may run while a loader works,
 * but there is one loader at a time. Work that cannot go on is put back in the queue. A load
 * object that still refers to an ended state finds m_ended set and returns.
 */
#include "residency/clumpload.h"

#include <new>

#include "kernel/store/oidinfo.h"
#include "kernel/store/ramedia.h"
#include "kernel/store/storei.h"
#include "kernel/store/vol.h"
#include "queue/apimsg.h"
#include "residency/cachemgr.h"
#include "residency/clump.h"
#include "residency/loadtask.h"
#include "residency/residency.h"
#include "residency/seed.h"
#include "residency/simpleload.h"
#include "residency/soundhooks.h"
#include "sys/ps2/sysclock.h"
#include "sys/ps2/sysfile.h"
#include "sys/ps2/systhread.h"
#include "utils/result.h"
#include "world/body.h"
#include "world/world.h"
#include "world/worldlog.h"

namespace {

// Claimed by the state that has a read in flight. end clears it only when that state's own
// m_reading is set, so a load that ends while waiting does not give away another clump's turn.
bool g_readAheadBusy = false;
u32 g_live = 0;
u32 g_starts = 0;
u32 g_ends = 0;

// The argument travels as a void pointer, and retainState and releaseState also take it as a
// Utils::Object, so these casts count on that class staying the first base of the state. A null
// argument comes back null.
ZytClumpLoadState* stateOf(ZytCallbackLoadObject* object) {
  return static_cast<ZytClumpLoadState*>(static_cast<Utils::Object*>(object->argument()));
}

ZytClump* clumpOf(ZytCallbackLoadObject* object) { return static_cast<ZytClump*>(object->instance()); }

void retainState(void* state) { static_cast<Utils::Object*>(state)->addRef(); }
void releaseState(void* state) { Utils::releaseObject(static_cast<Utils::Object*>(state)); }

void requeue(ZytCallbackLoadObject* object) { Residency::queueLoadObject(object); }

// A new callback load for the state and the clump, queued (the queue
// holds it from then on); false (out of memory raised) without memory for
// it.
bool queueCallback(u32 sequence, s32 priority, ZytActivePathSeed* owner, ZytCallbackLoadObject::Function function,
                   ZytClumpLoadState* state, ZytClump* clump) {
  ZytCallbackLoadObject* object =
      new (std::nothrow) ZytCallbackLoadObject(sequence, priority, owner, function, state, clump, &retainState, &releaseState);
  if (!object) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return false;
  }
  // Needed before the object is queued: without it a cancelled load would be dropped with its slot
  // still marked busy.
  object->setUnload(&ZytClumpLoadState::unloadClumpLoad);
  object->addRef();
  Residency::queueLoadObject(object);
  Utils::releaseObject(object);
  return true;
}

// The slot of the clump in the first registered tree that has one.
ZytClumpTree* treeWithSlot(const ZytClumpKey& key) {
  ZytWorld* world = ZytWorld::instance();
  for (u32 i = 0; i < world->clumpTreeCount(); ++i) {
    ZytClumpTree* tree = dynamic_cast<ZytClumpTree*>(world->clumpTreeAt(i));
    if (tree && tree->findSlot(key.source, key.destination)) return tree;
  }
  return nullptr;
}

// What the world reads of the running loader: its dependencies belong to
// the clump's destination cell.
class ClumpCurrentLoad : public World::ZytCurrentLoad {
public:
  ClumpCurrentLoad(ZytCallbackLoadObject* loader, ZytClump* clump) : m_loader(loader), m_clump(clump) {}
  ZytOIDRef<> object() override { return ZytOIDRef<>(m_clump->record()); }
  ZytOIDRef<> owner() override {
    const ZytActivePathSeed* seed = m_loader->owner();
    return seed ? seed->getObjectRef() : ZytOIDRef<>();
  }
  ZytOIDRef<> clumpDestination() override { return m_clump->destination(); }

private:
  ZytCallbackLoadObject* m_loader;
  ZytClump* m_clump;
};

float toSeconds(u64 ticks) { return (float)ticks * (1.0f / (float)sysClockTicksPerSecond()); }

}  // namespace

// The creation time is taken here, so the total reported later includes the time spent waiting in
// the queue.
ZytClumpLoadState::ZytClumpLoadState(ZytClumpTree* tree, const ZytClumpKey& key)
    : prefetchHandle(0), prefetchPosition(0), loadPosition(0), loadEnd(0), entryCount(0), bytesRead(0),
      m_reading(0), m_loading(0), m_stepPending(0), m_ended(0), m_reportTries(0), m_visualFound(0), m_scanEnd(0),
      m_scanned(0), m_readTicks(0), m_loadTicks(0), m_totalTicks(0), m_readStart(0), m_loadStart(0),
      m_created(sysThreadTime()), m_tree(tree), m_key(key) {
  ++g_live;
  ++g_starts;
}

// A state can lose its last load object without having completed; end then still gives up the
// read-ahead. For a load already over, the call does nothing.
ZytClumpLoadState::~ZytClumpLoadState() {
  end();
  --g_live;
}

bool ZytClumpLoadState::readAheadBusy() { return g_readAheadBusy; }
void ZytClumpLoadState::setReadAheadBusy(bool busy) { g_readAheadBusy = busy; }
u32 ZytClumpLoadState::liveCount() { return g_live; }
u32 ZytClumpLoadState::startCount() { return g_starts; }
u32 ZytClumpLoadState::endCount() { return g_ends; }

// The live count is left alone: states still alive take it down when they die, and from 0 the
// unsigned count would wrap.
void ZytClumpLoadState::resetForTesting() {
  g_readAheadBusy = false;
  g_starts = 0;
  g_ends = 0;
}

ZytClumpSlot* ZytClumpLoadState::slot() const {
  ZytClumpTree* tree = m_tree.as<ZytClumpTree>();
  return tree ? tree->findSlot(m_key.source, m_key.destination) : nullptr;
}

// Repeated calls with the same value do not disturb the timer: on at tick 100, on again at 140 and
// off at 160 adds 60 ticks.
void ZytClumpLoadState::setReading(bool on) {
  const u64 now = sysThreadTime();
  if (on && !m_reading) m_readStart = now;
  if (!on && m_reading) m_readTicks += now - m_readStart;
  m_reading = on ? 1 : 0;
}

// Besides timing, this flag is the handshake between the two sides. It is set when a step is
// queued and cleared when the loader has done its range, and meanwhile the continuation queues no
// other step.
void ZytClumpLoadState::setLoading(bool on) {
  const u64 now = sysThreadTime();
  if (on && !m_loading) m_loadStart = now;
  if (!on && m_loading) m_loadTicks += now - m_loadStart;
  m_loading = on ? 1 : 0;
}

// The statistics are taken on the first try only. A failed post raises m_reportTries, so a later
// try goes straight to posting and the total time is not added twice. A slot that is gone counts
// as reported, which lets the load end.
bool ZytClumpLoadState::report() {
  ZytClumpSlot* s = slot();
  if (!m_reportTries) {
    m_totalTicks += sysThreadTime() - m_created;
    if (!s) return true;
    s->bytesRead = bytesRead;
    s->totalSeconds = toSeconds(m_totalTicks);
    s->readSeconds = toSeconds(m_readTicks);
    s->loadSeconds = toSeconds(m_loadTicks);
  }
  return !s || Residency::postReport(PACKET_CLUMP_LOADED, s->clump, m_reportTries);
}

// Leaves the slot's busy flag as it is. After a complete load it therefore stays set and start
// refuses the clump; a withdrawal clears it in unloadClumpLoad.
bool ZytClumpLoadState::end() {
  if (m_ended) return false;
  m_ended = 1;
  ++g_ends;
  if (prefetchHandle) {
    // The handle is stored plus one, so a stored 1 stands for file handle 0.
    sysFileCancelPrefetch((SysFileHandle)(prefetchHandle - 1));
    prefetchHandle = 0;
  }
  if (m_reading) {
    g_readAheadBusy = false;
    setReading(false);
  }
  m_stepPending = 0;
  setLoading(false);
  return true;
}

// ---- start -------------------------------------------------------------------------

bool ZytClumpLoadState::start(u32 sequence, s32 priority, ZytActivePathSeed* owner, ZytClump* clump) {
  if (!clump) return false;
  ZytClumpKey key;
  key.source = clump->source();
  key.destination = clump->destination();
  ZytClumpTree* tree = treeWithSlot(key);
  ZytClumpSlot* s = tree ? tree->findSlot(key.source, key.destination) : nullptr;
  if (!s || s->busy) return false;
  ZytClumpLoadState* state = new (std::nothrow) ZytClumpLoadState(tree, key);
  if (!state) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return false;
  }
  s->busy = 1;
  // Holds the state across the queueing. If that fails, the release below destroys the state, and
  // its destructor counts the load as ended.
  state->addRef();
  // Leaves the next lower number for the loaders: a want of priority 2 gives a continuation at 4
  // with loaders at 3, and one of priority 6 gives 7 and 6. Nothing is kept below 0, so there the
  // sequence decides.
  const s32 continuation = priority == 0 ? 0 : priority < 5 ? 4 : 7;
  const bool queued = queueCallback(sequence, continuation, owner, &continueClumpLoad, state, clump);
  if (!queued) s->busy = 0;
  Utils::releaseObject(state);
  return queued;
}

// ---- the continuation -----------------------------------------------------------------

bool ZytClumpLoadState::queueClumpLoadStep(ZytCallbackLoadObject* continuation) {
  ZytClumpLoadState* state = stateOf(continuation);
  // Fixes the range of this step, since prefetchPosition may move on with the next read-ahead
  // while the loader works.
  state->loadEnd = state->prefetchPosition;
  state->setLoading(true);
  const s32 p = continuation->priority();
  // One sequence number lower puts the loader ahead of its continuation at the same priority: a
  // continuation at 40 gets a loader at 39.
  if (p == 0)
    return queueCallback(continuation->sequence() - 1, 0, continuation->owner(), &loadClumpEntries, state,
                         clumpOf(continuation));
  return queueCallback(ZytLoadObject::nextSequence(), p == 4 ? 3 : 6, continuation->owner(), &loadClumpEntries,
                       state, clumpOf(continuation));
}

void ZytClumpLoadState::continueClumpLoad(ZytCallbackLoadObject* continuation) {
  ZytClumpLoadState* state = stateOf(continuation);
  ZytClump* clump = clumpOf(continuation);
  if (!state || !clump || state->m_ended) return;
  // A stretch was read while the previous loader was still at work. It waits for m_loading to
  // clear, because two loaders would advance the same loadPosition.
  if (state->m_stepPending) {
    if (state->m_loading) return requeue(continuation);
    state->m_stepPending = 0;
    if (!queueClumpLoadStep(continuation)) return failClumpLoad(continuation);
  }
  if (state->m_reading) {
    if (!clump->prefetchFinished(*state, false)) return requeue(continuation);
    // Given up before the branch below, since a continuation that must wait for its loader starts
    // no read, and another clump can use the turn.
    g_readAheadBusy = false;
    state->setReading(false);
    if (state->m_loading) {
      state->m_stepPending = 1;
      return requeue(continuation);
    }
    if (!queueClumpLoadStep(continuation)) return failClumpLoad(continuation);
  } else if (g_readAheadBusy) {
    // Another clump's read is in flight: behind the loads of this priority
    // queued meanwhile.
    continuation->setSequence(ZytLoadObject::nextSequence());
    return requeue(continuation);
  }
  state->entryCount = clump->entryCount();
  // False from startPrefetch means that the read is under way and must be polled; true means that
  // the stretch can go to a loader now. After one such hand-over m_loading is set, so a second
  // stretch becomes a pending step. Once everything is planned and handed over, the continuation
  // is not queued again and the last loader finishes the load.
  while (state->prefetchPosition < state->entryCount) {
    state->setReading(true);
    if (!clump->startPrefetch(*state)) {
      g_readAheadBusy = true;
      return requeue(continuation);
    }
    state->setReading(false);
    if (state->m_loading) {
      state->m_stepPending = 1;
      return requeue(continuation);
    }
    if (!queueClumpLoadStep(continuation)) return failClumpLoad(continuation);
  }
  // A clump without entries still completes through one (empty) step.
  if (!state->m_loading && state->loadPosition >= state->entryCount && !queueClumpLoadStep(continuation))
    failClumpLoad(continuation);
}

// ---- the loader ------------------------------------------------------------------------

void ZytClumpLoadState::scanVisualNeeds(ZytClump* clump, CacheManager* manager) {
  // Looks ahead for the next entry outside the source whose geom the cache manager knows, and the
  // answer holds up to that entry. From position 2 with a match at 6, visual-only entries 2 to 6
  // are restored and the scan is repeated at 7. Without a match m_scanEnd becomes the entry count,
  // so no further scan follows. Without a manager nothing is found.
  m_scanned = 1;
  m_visualFound = 0;
  ObjectStore* store = ObjectStore::instance();
  u32 i = loadPosition;
  for (; manager && i < clump->entryCount(); ++i) {
    const ZytClumpEntry& e = clump->entry(i);
    if (e.flags & ZytClumpEntry::IN_SOURCE) continue;
    ZytOIDRef<> ref;
    store->find(e.object, ref, nullptr);
    if (!ref.isNull() && manager->hasGeomEntry(ref)) {
      m_visualFound = 1;
      break;
    }
  }
  m_scanEnd = i;
}

ZytClumpLoadState::EntryResult ZytClumpLoadState::loadOne(ZytCallbackLoadObject* loader, ZytClump* clump) {
  const u32 index = loadPosition;
  const ZytClumpEntry& e = clump->entry(index);
  if ((e.flags & ZytClumpEntry::VISUAL_ONLY) && !m_visualFound) return ENTRY_DONE;
  ZytOIDRef<> ref;
  ObjectStore::instance()->find(e.object, ref, nullptr);
  if (ref.isNull()) return ENTRY_DONE;
  StorablePtr instance;
  // An instance already in memory is not read again, but it still goes through the registration
  // and interning below.
  if (ref->isLoaded()) ref->instanceFor(false, instance);
  ZytWorld* world = ZytWorld::instance();
  const ZytOIDRef<>& destination = clump->destination();
  // Nothing is read for an entry held in the source; it is registered for the destination only if
  // it is already in memory.
  if (e.flags & ZytClumpEntry::IN_SOURCE) {
    if (!instance.isNull() && !world->registerResident(ref, destination)) return ENTRY_NO_MEMORY;
    return ENTRY_DONE;
  }
  if (instance.isNull()) {
    // A clump never committed has no element ranges: its objects come from
    // their own records.
    if (e.position == 0 && e.size == 0)
      ref.deref(instance);
    else
      clump->loadEntry(index, ref, instance);
    // Tested before anything is registered for the destination. loadPosition has not moved, and
    // the caller's next pass sees the cancellation and unloads the load.
    if (loader->isCancelled()) return ENTRY_CANCELLED;
  }
  if (instance.isNull()) return ENTRY_DONE;
  if (!world->registerResident(ref, destination)) return ENTRY_NO_MEMORY;
  const u32 id = instance->typeId();
  const ResidencySoundHooks& sound = residencySoundHooks();
  if (Residency::isBodyClass(id) && !(e.flags & ZytClumpEntry::KNOWLEDGE_ASSET)) {
    if (!ZytSimpleLoadObject::internBody(loader->owner(), dynamic_cast<ZytBody*>(instance.get())))
      return ENTRY_NO_MEMORY;
  } else if (id == Residency::SOUND_CLASS_ID) {
    if (sound.allocateBuffers) sound.allocateBuffers(instance.get());
  } else if (id == Residency::SIMPLE_SOUND_CLASS_ID) {
    if (sound.allocateBuffer) sound.allocateBuffer(instance.get());
  }
  return ENTRY_DONE;
}

void ZytClumpLoadState::loadClumpEntries(ZytCallbackLoadObject* loader) {
  ZytClumpLoadState* state = stateOf(loader);
  ZytClump* clump = clumpOf(loader);
  if (!state || !clump || state->m_ended) return;
  const ZytActivePathSeed* seed = loader->owner();
  CacheManager* manager = seed ? seed->cacheManager() : nullptr;
  ClumpCurrentLoad current(loader, clump);
  const Residency::CurrentLoadScope currentScope(&current);
  ZytLoadTask* task = Residency::loadTask();
  const u32 end = state->loadEnd < clump->entryCount() ? state->loadEnd : clump->entryCount();
  while (state->loadPosition < end) {
    if (loader->isCancelled()) return unloadClumpLoad(loader);
    // Gives way between entries: a loader at priority 6 goes back to the queue when a load of
    // priority 3 is on top. loadPosition and m_loading keep their values, so the next turn resumes
    // at the same entry.
    const ZytLoadObject* top = task ? task->peek() : nullptr;
    if (top && ZytLoadObject::compare(top, loader) > 0) return requeue(loader);
    if (!state->m_scanned || state->loadPosition > state->m_scanEnd) state->scanVisualNeeds(clump, manager);
    const EntryResult entry = state->loadOne(loader, clump);
    if (entry == ENTRY_CANCELLED) continue;
    // Tried again whole when the clump is next wanted.
    if (entry == ENTRY_NO_MEMORY) return failClumpLoad(loader, "to keep its entries");
    ++state->loadPosition;
  }
  if (state->loadPosition >= clump->entryCount()) {
    // Skipped when only the message is being retried, as the context is stored and the loading
    // timer stopped by then.
    if (!state->m_reportTries) {
      if (ZytClumpSlot* s = state->slot()) {
        // Without memory for the whole context, it is made on a later turn.
        StorablePtr context;
        if (ZY_FAILED(clump->createKBContext(context))) return requeue(loader);
        s->setContext(context);
      }
      state->setLoading(false);
    }
    // Without memory for its message, the load ends on a later turn.
    if (!state->report()) return requeue(loader);
    state->end();
    return;
  }
  // Entries remain beyond this range. The continuation is still queued and hands over the next
  // stretch once it sees the flag cleared.
  state->setLoading(false);
}

// ---- withdrawal -------------------------------------------------------------------------

void ZytClumpLoadState::unloadClumpLoad(ZytCallbackLoadObject* object) {
  ZytClumpLoadState* state = stateOf(object);
  // Both the continuation and a loader may be unloaded for one load. The second must stop here:
  // the slot may already be busy again for a new load, and clearing it would let two run at once.
  if (!state || state->m_ended) return;
  // Has to come before end, which drops the handle.
  if (state->m_reading && state->prefetchHandle) {
    if (ZytClump* clump = clumpOf(object)) clump->prefetchFinished(*state, true);
  }
  // Not loaded after all: the clump may be asked for again.
  if (ZytClumpSlot* s = state->slot()) s->busy = 0;
  state->end();
}

void ZytClumpLoadState::failClumpLoad(ZytCallbackLoadObject* object, const char* what) {
  ZytClumpLoadState* state = stateOf(object);
  // A load that is already over logs nothing, so one load reports at most one failure.
  if (!state || state->m_ended) return;
  ZY_WORLD_ERROR("clumpload", "Clump load ended after %u of %u entries: no memory %s", state->loadPosition,
                 state->entryCount, what);
  unloadClumpLoad(object);
}
