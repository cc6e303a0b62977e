/*
 * Ties an area of interest to the world's residency update and reports once that update asks for
 * nothing more. process() runs an update and queues a report on the load task. Each turn of the
 * report runs the update again and compares the number of registered seeds before and after. An
 * unchanged count posts the residency message, a changed one puts a report back in the queue.
 */
#include "residency/scope.h"

#include <new>

#include "queue/apimsg.h"
#include "residency/residency.h"
#include "residency/seed.h"
#include "utils/result.h"
#include "world/cell.h"
#include "world/mover.h"

// The world's interface is a second parent with a table of its own.
ZY_DECLARE_ABSTRACT(World::ZytScope, nullptr)

ZY_DECLARE_STORED(ZytScope, "LZytStorable<LZytScope;>; LWorld_ZytScope;",
                  ZY_FIELD("@", m_target),
                  ZY_FIELD("i", m_depth),
                  ZY_TRANSIENT("I", m_registered))

ZytScope::ZytScope(const ZytOIDRefBase& target, s32 depth) : m_target(target), m_depth(depth), m_registered(0) {
  // Keeps the world's answer, so that the destructor removes the scope only if it was really
  // added.
  m_registered = ZytWorld::instance()->addScope(this) ? 1 : 0;
}

ZytScope::ZytScope(const OID* id) : ZytKnowable<ZytScope>(id), m_depth(0), m_registered(0) {}

ZytScope::~ZytScope() {
  if (m_registered) ZytWorld::instance()->removeScope(this);
  m_registered = 0;
  m_target.release();
}

ZyResult ZytScope::process() {
  ZytWorld::instance()->updateScopes();
  ZytScopeProcessObject* report = ZytScopeProcessObject::create(record());
  if (!report) return ZY_E_OUTOFMEMORY;
  Residency::queueLoadObject(report);
  // The heap takes a count of its own in push(), so the one from create() is given back here.
  Utils::releaseObject(report);
  return ZY_OK;
}

void ZytScope::collectCells(ZytCellSet& cells) {
  StorablePtr moverHold;
  ZytMover* mover = ZytMover::load(m_target, moverHold);
  const ZytOIDRef<> cell = mover ? mover->currentCell() : ZytOIDRef<>();
  StorablePtr cellHold;
  if (cell.isNull() || ZY_FAILED(cell.deref(cellHold))) return;
  ZytCell* c = dynamic_cast<ZytCell*>(cellHold.get());
  // depth() and not m_depth: a stored -3 is passed on as 0 instead of a huge unsigned number.
  if (c) ZytWorld::instance()->collectCellsThroughPortals(c, depth(), cells, nullptr);
}

ZytScopeProcessObject* ZytScopeProcessObject::create(const ZytOIDRefBase& scope) {
  ZytScopeProcessObject* report = new (std::nothrow) ZytScopeProcessObject(scope);
  if (!report) {
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return nullptr;
  }
  report->addRef();
  return report;
}

bool ZytScopeProcessObject::load() {
  const u32 before = ZytActivePathSeed::getCount();
  ZytWorld::instance()->updateScopes();
  if (ZytActivePathSeed::getCount() == before) {
    // Without memory for its message, tried again on a later turn.
    if (!Residency::postReport(PACKET_OBJECT_RESIDENT, m_scope, m_reportTries)) Residency::queueLoadObject(this);
  } else if (ZytScopeProcessObject* again = create(m_scope)) {
    Residency::queueLoadObject(again);
    Utils::releaseObject(again);
  } else {
    // No memory for a new report: this one goes behind the loads instead.
    Residency::queueLoadObject(this);
  }
  // True makes the load task end its activation, so a report that queues itself again cannot spin
  // within one turn.
  return true;
}
