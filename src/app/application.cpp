/*
 * Carries calls on an Application handle to whatever does the work: the ZytClientApp behind the
 * handle, or shared objects such as the world, the memory budget and the scaled clock. Calls that
 * take a handle resolve it first, even when they need nothing but a shared object, so a bad handle
 * changes nothing. Most changes run inside withApp, which passes the operation's code back, while
 * simple reads test appOf and answer zero. The two commit calls at the end work without a handle.
 */
#include "app/application.h"

#include <cstring>

#include "api/zyimp.h"
#include "app/clientapp.h"
#include "kernel/store/budget.h"
#include "kernel/store/storei.h"
#include "residency/clump.h"
#include "residency/cachemgr.h"
#include "sys/ps2/sysclock.h"
#include "sys/ps2/systhread.h"
#include "world/reslink.h"
#include "world/world.h"

namespace Zy {

namespace {

// The application behind the handle, or null (the handle table's code
// raised) when it does not resolve.
ZytClientApp* appOf(const Application& handle) { return implOf<ZytClientApp>(handle); }

// Runs op on the application; the handle table's code when it does not
// resolve.
template <class Op>
ZyResult withApp(const Application& handle, Op op) {
  // op runs at most once and before withApp returns, which is why the lambdas may capture the
  // caller's arguments by reference.
  ZytClientApp* app = nullptr;
  const ZyResult r = resolveAs(handle, app);
  return ZY_FAILED(r) ? r : op(app);
}

// The reactor's reference, resolved (required).
ZyResult reactorRef(const SidHandle& reactor, const ZytOIDRefBase*& out) {
  // Answers a reference, not a typed object, since that is what the receivers take. out is for use
  // after a success code.
  return SidTable::instance().resolveRef(reactor.sid(), out, true);
}

// Serves four public calls. clumps picks the clump reactor or the creation reactor, and add picks
// adding or removing: (false, true) adds a listener for creation, (true, false) removes one for
// clumps.
ZyResult residencyListener(const Application& handle, bool clumps, bool add, ResidencyListener* listener) {
  return withApp(handle, [&](ZytClientApp* app) -> ZyResult {
    ZytResidencyReactor* reactor = clumps ? app->clumpReactor() : app->creationReactor();
    // An application without the wanted reactor raises a failure, so the caller learns that the
    // listener was not registered.
    if (!reactor) return Utils::raiseError(ZY_E_FAIL);
    return add ? reactor->addListener(listener) : reactor->removeListener(listener);
  });
}

}  // namespace

// A new handle each time: a handle kept here would hold an entry of the
// handle table for the program's life.
Application Application::instance() { return handleFor<Application>(ZytClientApp::instanceRef()); }

Application Application::cast(const Object& object) { return castExact<Application>(object, TYPE_ID); }

ZyResult Application::init(int& argc, char** argv) const {
  ZytClientApp* app = appOf(*this);
  return app ? app->init(argc, argv) : ZY_OK;
}

ZyResult Application::run(int blocking) const {
  return withApp(*this, [&](ZytClientApp* app) -> ZyResult { return app->run(blocking); });
}

// 1 means that the handle resolved and the thread yielded; 0 means that no yield took place.
int Application::yield() const {
  if (!appOf(*this)) return 0;
  sysYield();
  return 1;
}

ZyResult Application::quit() const {
  return withApp(*this, [](ZytClientApp* app) -> ZyResult { return app->quit(); });
}

ZyResult Application::stop() const {
  return withApp(*this, [](ZytClientApp* app) -> ZyResult { return app->stop(); });
}

double Application::time() const {
  // The application serves as a gate here, because engineSeconds is static. 0.0 can therefore also
  // stand for a handle that did not resolve.
  return appOf(*this) ? ZytClientApp::engineSeconds() : 0.0;
}

double Application::realTime() const { return appOf(*this) ? sysClockSeconds() : 0.0; }

ZyResult Application::addListener(ApplicationListener* listener) const {
  return withApp(*this, [&](ZytClientApp* app) -> ZyResult { return app->addListener(listener); });
}

ZyResult Application::removeListener(ApplicationListener* listener) const {
  return withApp(*this, [&](ZytClientApp* app) -> ZyResult { return app->removeListener(listener); });
}

ZyResult Application::addResidencyListener(ResidencyListener* listener) const {
  return residencyListener(*this, false, true, listener);
}

ZyResult Application::removeResidencyListener(ResidencyListener* listener) const {
  return residencyListener(*this, false, false, listener);
}

ZyResult Application::addClumpListener(ResidencyListener* listener) const {
  return residencyListener(*this, true, true, listener);
}

ZyResult Application::removeClumpListener(ResidencyListener* listener) const {
  return residencyListener(*this, true, false, listener);
}

ZyResult Application::addScopeReactor(const ScopeReactor& reactor) const {
  return withApp(*this, [&](ZytClientApp* app) -> ZyResult {
    const ZytOIDRefBase* ref = nullptr;
    const ZyResult r = reactorRef(reactor, ref);
    return ZY_FAILED(r) ? r : app->scopeReceiver().addReactor(*ref);
  });
}

ZyResult Application::removeScopeReactor(const ScopeReactor& reactor) const {
  return withApp(*this, [&](ZytClientApp* app) -> ZyResult {
    const ZytOIDRefBase* ref = nullptr;
    const ZyResult r = reactorRef(reactor, ref);
    return ZY_FAILED(r) ? r : app->scopeReceiver().removeReactor(*ref);
  });
}

ZyResult Application::addBoundsReactor(const BoundsReactor& reactor) const {
  return withApp(*this, [&](ZytClientApp* app) -> ZyResult {
    ZytBoundsReactor* impl = nullptr;
    // The scope reactors pass as bare references, but here the object itself is needed, because
    // its source must be looked at before it is registered.
    ZyResult r = resolveAs(reactor, impl);
    if (ZY_FAILED(r)) return r;
    // A reactor without a source is refused before the receiver sees it, so nothing has to be
    // taken back.
    if (!impl->source().sid()) return argumentError("No source defined");
    Utils::Vector<StorablePtr> sources;
    r = app->boundsReceiver().addReactor(impl->record(), &sources);
    // The world gets the new source list after the receiver has accepted the reactor. Passing it
    // on after a failure would replace the world's list on behalf of a reactor that was not added.
    if (ZY_SUCCEEDED(r)) ZytWorld::instance()->setBoundsSources(sources);
    return r;
  });
}

ZyResult Application::removeBoundsReactor(const BoundsReactor& reactor) const {
  return withApp(*this, [&](ZytClientApp* app) -> ZyResult {
    const ZytOIDRefBase* ref = nullptr;
    const ZyResult r = reactorRef(reactor, ref);
    return ZY_FAILED(r) ? r : app->boundsReceiver().removeReactor(*ref);
  });
}

ZyResult Application::setBackgroundLoading(int on) const {
  return withApp(*this, [&](ZytClientApp*) -> ZyResult {
    // The task is made for switching off as well as on, and a failure ends the call before a queue
    // or priority is touched.
    const ZyResult made = ZytWorld::instance()->makeLoadTask();
    if (ZY_FAILED(made)) return made;
    World::ZytLoadTask* task = ZytWorld::instance()->loadTask();
    // Success without a task is possible; there is then nothing to switch, and the call still
    // answers ZY_OK.
    if (!task) return ZY_OK;
    if (on) {
      task->setPriority(ZytWorld::RUNNING_PRIORITY);
    } else if (task->started()) {
      task->clearQueue();
      task->setPriority(ZytWorld::STOPPED_PRIORITY);
    }
    return ZY_OK;
  });
}

int Application::loadTaskRunning() const {
  if (!appOf(*this)) return 0;
  World::ZytLoadTask* task = ZytWorld::instance()->loadTask();
  // Reports started(), not the priority that setBackgroundLoading changes, so switching loading
  // off does not by itself make this 0.
  return task && task->started() ? 1 : 0;
}

ZyResult Application::setPurgeEnabled(int on) const {
  return withApp(*this, [&](ZytClientApp*) -> ZyResult {
    MemoryBudget::instance().setEnabled(on != 0);
    return ZY_OK;
  });
}

int Application::purgeEnabled() const { return appOf(*this) && MemoryBudget::instance().enabled() ? 1 : 0; }

ZyResult Application::idleWorld() const {
  return withApp(*this, [](ZytClientApp*) -> ZyResult { return ZY_OK; });
}

ZyResult Application::setClientName(const char* name) const {
  return withApp(*this, [&](ZytClientApp*) -> ZyResult {
    ZytWorld::instance()->setClientName(name);
    return ZY_OK;
  });
}

// Reads the purge mark, while setMemoryBudget sets the size. Whether a value reads back unchanged
// is up to MemoryBudget, not to this pair.
int Application::memoryBudget() const { return appOf(*this) ? (int)MemoryBudget::instance().purgeMark() : 0; }

ZyResult Application::setMemoryBudget(int bytes) const {
  return withApp(*this, [&](ZytClientApp*) -> ZyResult {
    MemoryBudget::instance().setSize((u32)bytes);
    return ZY_OK;
  });
}

int Application::memoryBudgetFree() const { return appOf(*this) ? MemoryBudget::instance().freeRoom() : 0; }

int Application::memoryBudgetIncrease() const {
  return appOf(*this) ? (int)MemoryBudget::instance().extraAllowance() : 0;
}

float Application::timeScale() const {
  return appOf(*this) ? Utils::ScaledClock::global().rate().toSeconds() : 0.0f;
}

ZyResult Application::setTimeScale(float scale) const {
  return withApp(*this, [&](ZytClientApp*) -> ZyResult {
    // The clock keeps its rate as a time value whose seconds are the scale: 0.5 is stored as half
    // a second, and timeScale turns it back with toSeconds. The clock is global, so the change
    // reaches whatever else reads it.
    Utils::ScaledClock::global().setRate(Utils::TimeValue::fromSeconds(scale));
    return ZY_OK;
  });
}

ZyResult Application::setFrameRateLimit(float fps) const {
  return withApp(*this, [&](ZytClientApp* app) -> ZyResult {
    app->setFrameRateLimit(fps);
    return ZY_OK;
  });
}

ZyResult Application::frameStatistics(FrameStatistics* out) const {
  return withApp(*this, [&](ZytClientApp* app) -> ZyResult { return app->frameStatistics(out); });
}

ZyResult Application::loadStatistics(LoadStatistics* out) const {
  return withApp(*this, [&](ZytClientApp*) -> ZyResult {
    // A null out is allowed: the call then just tells whether the handle resolves.
    if (!out) return ZY_OK;
    ZytLoadStatistics load;
    ZytWorld::instance()->getLoadStatistics(load);
    out->seedCount = load.seedCount;
    out->queueLength = load.queueLength;
    // The reserved fields are cleared so that the caller does not read whatever its structure held
    // before.
    out->reserved0 = 0;
    out->reserved1 = 0;
    std::strncpy(out->trace, load.trace.cStr(), sizeof out->trace);
    // strncpy writes no terminator when the text fills the buffer. Ending it here keeps the trace
    // a valid string: in a buffer of 64 bytes, a text of 64 characters or more is cut to 63.
    out->trace[sizeof out->trace - 1] = 0;
    out->loadSeconds = load.loadSeconds;
    CacheManager* caches = CacheManager::current();
    // Without a current cache manager the figure is 0, and the call still succeeds.
    out->allocatedBytes = caches ? caches->getAllocatedMemory() : 0;
    return ZY_OK;
  });
}

ZyResult Application::memoryStatistics(MemoryStatistics* out) const {
  return withApp(*this, [&](ZytClientApp*) -> ZyResult {
    if (out) ZytWorld::instance()->getMemoryStatistics(out->figures);
    return ZY_OK;
  });
}

int Application::activeCellCount() const {
  return appOf(*this) ? (int)ZytWorld::instance()->activeCells().count() : 0;
}

// out works both ways: it brings in the count for the flush and takes back the count the world
// leaves. A null out means a count of 0 and no answer.
ZyResult Application::flushLoads(int* out, int n) const {
  return withApp(*this, [&](ZytClientApp*) -> ZyResult {
    u32 count = out ? (u32)*out : 0;
    // n is turned into a power of two: 1 gives 64, 2 gives 128 and 3 gives 256, while 0 passes 0
    // instead of shifting. The shift is defined for n from -5 to 26.
    const ZyResult r = ZytWorld::instance()->flushLoads(count, n ? 1u << (n + 5) : 0u);
    // Written back after a failed flush too, so the caller should look at the code before relying
    // on the count.
    if (out) *out = (int)count;
    return r;
  });
}

ZyResult Application::commitDatabases() {
  // The clump trees are built before the flush so that the flush can include them. When building
  // fails, the databases are not flushed and the build's code is answered.
  const ZyResult r = ZytClumpTree::buildForAllCells();
  if (ZY_SUCCEEDED(r)) ObjectStore::instance()->flushAll();
  return r;
}

ZyResult Application::commitClumps(const Database& database) { return ZytClientApp::commitClumps(database); }

}  // namespace Zy
