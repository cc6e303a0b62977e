// Residency behind the world's interfaces: the service entries for seeds,
// loads, the load task, the clump-building record and the render caches,
// installed at start-up, and the hooks through which world sound joins in.
#include "residency/cachemgr.h"

#include <new>
#include "queue/apimsg.h"
#include "residency/clump.h"
#include "residency/loadtask.h"
#include "residency/residency.h"
#include "residency/seed.h"
#include "residency/simpleload.h"
#include "residency/soundhooks.h"
#include "utils/result.h"
#include "world/services.h"
#include "world/world.h"
#include "world/worldlog.h"

namespace Residency {

namespace {

// An unchecked downcast, valid because the seeds the world gets from createSeed and findSeed are
// of this class. Null stays null.
ZytActivePathSeed* mine(World::ZytActivePathSeed* seed) { return static_cast<ZytActivePathSeed*>(seed); }

// The local hold keeps the instance alive until the seed has been created. A null reference
// creates the seed with a null object.
World::ZytActivePathSeed* createSeed(const ZytOIDRefBase& object, ZytWorldClient* owner) {
  StorablePtr hold;
  if (!object.isNull()) object.deref(hold);
  return ZytActivePathSeed::create(hold.get(), owner);
}

// Goes by the record, so the object need not be brought into memory to find its seed.
World::ZytActivePathSeed* findSeed(const ZytOIDRefBase& object) {
  return ZytActivePathSeed::findForRecord(object.record());
}

void cancelSeedsForObject(const ZytOIDRefBase& object) { ZytActivePathSeed::cancelForRecord(object.record()); }

void cancelSeedsForOwner(ZytWorldClient* owner) { ZytActivePathSeed::cancelForOwner(owner); }

u32 seedCount() { return ZytActivePathSeed::getCount(); }

u32 nextSequence() { return ZytLoadObject::nextSequence(); }

// The priority becomes signed here because load objects order themselves by a signed value.
World::ZytSimpleLoadObject* createLoad(u32 sequence, u32 priority, World::ZytActivePathSeed* owner,
                                       const ZytOIDRefBase& object, uintptr_t extra, u32 flags) {
  return ZytSimpleLoadObject::create(sequence, (s32)priority, mine(owner), object, extra, flags);
}

void queueDependency(World::ZytSimpleLoadObject* load, const ZytOIDRefBase& reference) {
  if (load) static_cast<ZytSimpleLoadObject*>(load)->queueDependency(reference);
}

// Returns null without memory and, unlike postReport, raises no error itself.
World::ZytLoadTask* createLoadTask() { return new (std::nothrow) ZytLoadTask(); }

World::ZytClumpBuildState* createBuildState() { return new (std::nothrow) World::ZytClumpBuildState(); }

void installOwn() {
  World::Services& s = World::services();
  s.createSeed = &createSeed;
  s.findSeedForObject = &findSeed;
  s.cancelSeedsForObject = &cancelSeedsForObject;
  s.cancelSeedsForOwner = &cancelSeedsForOwner;
  s.seedCount = &seedCount;
  s.nextLoadSequence = &nextSequence;
  s.createLoad = &createLoad;
  s.queueDependency = &queueDependency;
  s.createLoadTask = &createLoadTask;
  s.createClumpBuildState = &createBuildState;
}

// The constructor runs during static initialization, whose order between source files is not
// fixed. What install reaches must therefore not depend on another file's globals being
// constructed already.
struct InstallAtStartUp {
  InstallAtStartUp() { install(); }
} s_installAtStartUp;

}  // namespace

// Null when the world has no load task or one of another class, so callers have to test it.
ZytLoadTask* loadTask() { return dynamic_cast<ZytLoadTask*>(ZytWorld::instance()->loadTask()); }

// Without a load task the object is not queued and no count is taken on it here.
void queueLoadObject(ZytLoadObject* object) {
  if (ZytLoadTask* task = loadTask()) task->queueObject(object);
}

// True means that the caller is finished with the report, whether it was posted or given up. The
// caller keeps the counter between turns: with a limit of 3, the first two failures return false
// and the third logs the loss and returns true.
bool postReport(u32 kind, const ZytOIDRefBase& object, u32& tries) {
  ZytAPIMessage* message = new (std::nothrow) ZytAPIMessage(kind, object);
  if (!message)
    Utils::raiseError(ZY_E_OUTOFMEMORY);
  else if (ZytPacketQueue::instance()->post(message, 0, nullptr))
    return true;
  if (++tries < REPORT_TRIES) return false;
  ZY_WORLD_ERROR("residency", "Residency report of kind %u lost: out of memory for its message %u times", kind, tries);
  return true;
}

World::ZytClumpBuildState* buildState() {
  // Only an existing record: asking the world for one would start a build.
  return ZytWorld::instance()->clumpBuildState();
}

// The previous load is read before the body replaces it, so scopes can nest, provided they end in
// the reverse order.
CurrentLoadScope::CurrentLoadScope(World::ZytCurrentLoad* load) : m_previous(ZytWorld::instance()->currentLoad()) {
  ZytWorld::instance()->setCurrentLoad(load);
}

CurrentLoadScope::~CurrentLoadScope() { ZytWorld::instance()->setCurrentLoad(m_previous); }

void install() {
  installOwn();
  installCacheServices();
}

}  // namespace Residency

// Built on first use, so it can be reached during static initialization too. The hooks start out
// null, and the clump loader tests each one before calling it.
ResidencySoundHooks& residencySoundHooks() {
  static ResidencySoundHooks hooks = {};
  return hooks;
}
