#include "api/apiscope.h"

#include <new>

#include "api/clientlink.h"
#include "api/list.h"
#include "api/zyimp.h"
#include "kernel/store/oidinfo.h"
#include "residency/loadobj.h"
#include "residency/residency.h"
#include "residency/scope.h"
#include "residency/seed.h"
#include "residency/simpleload.h"
#include "utils/allocator.h"
#include "world/world.h"

namespace Zy {

namespace {

// The listener hears the next residency message about the object through
// the application's residency receiver (none installed: nobody hears).
// ZY_E_OUTOFMEMORY, nothing registered, without memory.
ZyResult watch(const Object& object, ResidencyListener* listener) {
  if (!listener) return ZY_OK;
  ZytClientLink* client = ZytClientLink::installed();
  return client ? client->watchResidency(object, listener) : ZY_OK;
}

// Takes back what watch registered, for a call that fails after it.
void unwatch(const Object& object, ResidencyListener* listener) {
  if (!listener) return;
  if (ZytClientLink* client = ZytClientLink::installed()) client->unwatchResidency(object, listener);
}

}  // namespace

// ---- scopes -------------------------------------------------------------------------

Scope Scope::create(const Object& target, s32 depth) {
  ZytOIDRef<> ref;
  // The world reads the target as a group: anything else is refused.
  if (ZY_FAILED(refCastRequired(TYPE_MOVER, target, ref))) return Scope();
  ::ZytScope* scope = new (std::nothrow)::ZytScope(ref, depth);
  // One the world could not list would never keep a cell resident.
  if (!scope || scope->record().isNull() || !scope->isRegistered()) {
    delete scope;
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return Scope();
  }
  // A transient object stays with its record while handles name it: the
  // frame's purge drops only what the handles had resolved. Its last
  // handle takes the record, and the scope leaves the world with it.
  const StorablePtr hold(scope);
  const Scope handle = handleFor<Scope>(scope->record());
  if (!handle.isValid()) {
    // Without its handle it goes at once, not at the frame's purge.
    scope->record()->setUnloadOnRelease();
    Utils::raiseError(ZY_E_OUTOFMEMORY);
  }
  return handle;
}

Scope Scope::cast(const Object& object) { return castExact<Scope>(object, TYPE_SCOPE); }

Object Scope::target() const {
  ::ZytScope* s = implOf<::ZytScope>(*this);
  return s ? handleFor<Object>(s->target()) : Object();
}

s32 Scope::depth() const {
  ::ZytScope* s = implOf<::ZytScope>(*this);
  return s ? s->storedDepth() : 0;
}

List Scope::cells() const {
  ::ZytScope* s = peekImpl<::ZytScope>(*this);
  if (!s) return List();
  // A list short of some cells would be read as whole.
  const u32 refused = Utils::Allocator::refusedRequests();
  ZytCellSet cells;
  s->collectCells(cells);
  Utils::Vector<ZytOIDRef<>> out;
  if (Utils::refusedSince(refused) || !out.reserve(cells.count())) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return List();
  }
  for (u32 i = 0; i < cells.count(); ++i) (void)out.append(ZytOIDRef<>(cells[i]->record()));  // room reserved above
  return makeList(out);
}

ZyResult Scope::process(ResidencyListener* listener) const {
  ::ZytScope* s = peekImpl<::ZytScope>(*this);
  // A scope that does not resolve is never processed, and no listener
  // waits for it.
  if (!s) return Utils::raiseError(ZY_E_NULL_HANDLE);
  const ZyResult watched = watch(*this, listener);
  if (ZY_FAILED(watched)) return watched;
  const ZyResult r = s->process();
  if (ZY_FAILED(r)) unwatch(*this, listener);
  return r;
}

// ---- residency requests -------------------------------------------------------------

ZyResult Object::adviseResidency(s32 mode, s32 level, ResidencyListener* listener) const {
  const ZytOIDRefBase& record = recordOf(*this, true);
  if (record.isNull()) return ZY_E_NULL_HANDLE;
  ZytWorld* world = ZytWorld::instance();
  if (mode == 1) {
    world->releaseReference(record);
    if (level == 1) record->unload();
    return ZY_OK;
  }
  if (mode != 2 && mode != 3) return ZY_E_INVALIDARG;
  // Already referenced: resident now (the world counts one more use).
  if (world->addReferenceCount(record)) {
    if (listener) listener->resident(*this);
    return ZY_OK;
  }
  // The count above made the object's entry in the world's table, unless
  // it found no memory for it: then nothing is counted and nothing asked.
  if (!world->references().findOwner(record)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  // A request that fails takes the entry back with the listener, so that
  // a later one is not answered at once as resident.
  const auto refuse = [&](bool registered) {
    if (registered) unwatch(*this, listener);
    world->releaseReference(record);
    return ZY_E_OUTOFMEMORY;
  };
  if (ZY_FAILED(watch(*this, listener))) return refuse(false);
  ZytWorldClient* client = world->currentClient();
  if (!client) return ZY_OK;
  ZytActivePathSeed* seed = ZytActivePathSeed::create(nullptr, client);
  if (!seed) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return refuse(true);
  }
  // Mode 2 keeps what the loads restore resident for the object.
  if (mode == 2) seed->setPinnedRef(record);
  const s32 priority = level == 1 ? 0 : level == 2 ? 1 : 8;
  // The load and its report are made before either is queued: without
  // memory for one, neither is.
  ZytSimpleLoadObject* load =
      ZytSimpleLoadObject::create(ZytLoadObject::nextSequence(), priority, seed, record, 0, world->loadFlags());
  ZytEventLoadObject* report =
      load && listener ? ZytEventLoadObject::create(ZytLoadObject::nextSequence(), priority, seed, record) : nullptr;
  Utils::releaseObject(seed);
  if (!load) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return refuse(true);
  }
  if (listener && !report) {
    // Its create raised the error.
    Utils::releaseObject(load);
    return refuse(true);
  }
  world->queueLoad(load);
  Utils::releaseObject(load);
  if (report) {
    Residency::queueLoadObject(report);
    Utils::releaseObject(report);
  }
  return ZY_OK;
}

}  // namespace Zy
