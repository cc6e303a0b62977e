/*
 * Looks up, makes and re-parents placed instances, edits their shader overrides, and finds which
 * instances meet one another. A call first turns its handle into the ZytBody behind it, and most
 * then hand the work to that body. An overlap search fills a BoxQuery with a world-space box,
 * queryZoneBox runs it over the zone's tree, collectBodyInBox judges the candidates one by one,
 * and listOfQuery settles what the caller gets. A body's box is local to its group, so the group's
 * matrix must be up to date before the box is moved to world space.
 */
#include "api/apiinst.h"

#include <new>

#include "api/apigroup.h"
#include "api/list.h"
#include "api/zyimp.h"
#include "kernel/kb/kb.h"
#include "world/body.h"
#include "world/cell.h"
#include "world/mover.h"
#include "world/nbody.h"
#include "world/world.h"
#include "world/worldref.h"

namespace Zy {

namespace {

// A linear scan, so the cost of keeping a result free of duplicates grows with the square of its
// length: listing 100 instances takes up to 4950 comparisons.
bool listHolds(const ZytList* list, const ZytOIDRefBase& reference) {
  for (u32 i = 0; i < list->count(); ++i)
    if (list->get(i) == reference) return true;
  return false;
}

// The cell of the instance's group when the group is in memory and the
// cell is active; null otherwise. Nothing is loaded for the question.
ZytCell* activeCellOf(ZytBody* body, StorablePtr& moverHold, StorablePtr& cellHold) {
  ZytMover* m = liveAs<ZytMover>(body->parentRef(), moverHold);
  if (!m) return nullptr;
  const ZytOIDRef<> cell = m->currentCell();
  // Activity is asked before the cell is fetched, so an inactive cell never reaches loadAs. The
  // caller supplies both holds, and overlapping takes its mover back out of moverHold.
  if (cell.isNull() || !ZytWorld::instance()->isCellActive(cell)) return nullptr;
  return loadAs<ZytCell>(cell, cellHold);
}

}  // namespace

// ---- the box collector ------------------------------------------------------

int collectBodyInBox(const NBTreeItem& item, void* query) {
  BoxQuery* q = static_cast<BoxQuery*>(query);
  ZytBody* body = dynamic_cast<ZytBody*>(item.body.get());
  // Answering 1 skips the item and lets the search go on. Items that are not bodies end here.
  if (!body || !q->list) return 1;
  StorablePtr moverHold;
  ZytMover* mover = ZytMover::load(body->parentRef(), moverHold);
  if (!mover) return 1;
  // Must come before getWorldMatrix, or a group that has just moved would be tested at its old
  // place.
  mover->updateIfDirty();
  Box3f world;
  Box3f::transformBy(world, body->localBox(), mover->getWorldMatrix());
  if (!Box3f::overlaps(world, q->box)) return 1;
  if (!q->filter.isNull()) {
    KnowledgeBase* kb = KnowledgeBase::instance();
    ZytOIDRef<> concept;
    kb->conceptOfObject(body->record(), concept);
    // With a filter set, an instance without a concept is left out, just like one of the wrong
    // kind.
    if (concept.isNull() || !kb->isA(concept, q->filter)) return 1;
  }
  // An instance near a portal is indexed by the zones on both sides.
  if (!listHolds(q->list, body->record()) && !q->list->append(body->record())) {
    // The flag outlives the stopped search. It is how listOfQuery later tells a cut-off list from
    // a complete one.
    q->outOfMemory = true;
    return 0;
  }
  return 1;
}

// A cut-off list is dropped rather than returned, since the caller could not see that finds are
// absent from it.
List listOfQuery(const List& list, const BoxQuery& query) {
  if (!query.outOfMemory) return list;
  Utils::raiseError(ZY_E_OUTOFMEMORY);
  return List();
}

void queryZoneBox(ZytCell* zone, BoxQuery& query) {
  // A zone that is null or has no index adds nothing, and the query keeps what it already holds.
  if (!zone || !zone->index()) return;
  float lo[6], hi[6];
  NBody::rangeOf(query.box, lo, hi);
  zone->index()->tree().query(lo, hi, &collectBodyInBox, &query);
}

// ---- finding and making -----------------------------------------------------

Instance::Instance(const char* name) { adoptSid(findNamedSid(name, classNameOf<ZytBody>())); }

Instance Instance::find(const char* name) { return findByName<Instance>(name, classNameOf<ZytBody>()); }

Instance Instance::cast(const Object& object) { return castIsA<Instance>(object, TYPE_INSTANCE); }

Instance Instance::create(const char* name, const Geom& geom, const Group& group, const Database& database) {
  ZytOIDRef<> geomRef, groupRef;
  // Both references are settled before anything is made, so a refused argument creates no body.
  // The geom goes first and decides the error when both are bad.
  if (ZY_FAILED(refCastRequired(TYPE_GEOM, geom, geomRef))) return Instance();
  if (ZY_FAILED(refCastRequired(TYPE_MOVER, group, groupRef))) return Instance();
  // The first callback makes the body with its group and geom, giving null instead of throwing
  // when memory runs out. The second takes a body off its group by setting a null parent.
  return createLinked<Instance, ZytBody>(
      name, classNameOf<ZytBody>(), database, INTERN_WITH_REFERENCES, groupRef,
      [&]() { return new (std::nothrow) ZytBody(groupRef, geomRef); },
      [](ZytBody* b) { b->setParent(ZytOIDRef<>()); });
}

// ---- placement --------------------------------------------------------------

Group Instance::group() const {
  ZytBody* b = implOf<ZytBody>(*this);
  return b ? handleFor<Group>(b->parentRef()) : Group();
}

ZyResult Instance::setGroup(const Group& group) const {
  ZytBody* b = nullptr;
  ZyResult r = resolveAs(*this, b);
  if (ZY_FAILED(r)) return r;
  // The new group is checked before the body is touched, so a refused group leaves the instance
  // where it was.
  ZytOIDRef<> ref;
  r = refCastRequired(TYPE_MOVER, group, ref);
  if (ZY_FAILED(r)) return r;
  return b->setParent(ref);
}

Geom Instance::geom() const {
  ZytBody* b = implOf<ZytBody>(*this);
  return b ? handleFor<Geom>(b->geomRef()) : Geom();
}

Box3f Instance::box() const {
  ZytBody* b = implOf<ZytBody>(*this);
  // The zero box is a failure value, which looks the same as a point-sized box at the group's
  // origin.
  return b ? b->localBox() : Box3f{{0, 0, 0}, {0, 0, 0}};
}

void Instance::resetBox() const {
  ZytBody* b = implOf<ZytBody>(*this);
  if (!b) return;
  // Without a geom there are no bounds to take, so the box is made empty explicitly.
  Box3f box;
  if (b->geomRef().isNull())
    Box3f::setEmpty(box);
  else
    b->getBounds(box);
  b->setLocalBox(box, true);
  // The group is told of the new box too. When it cannot be loaded, the body still keeps its box.
  StorablePtr hold;
  if (ZytMover* m = ZytMover::load(b->parentRef(), hold)) m->invalidate(false, false);
}

// ---- queries ----------------------------------------------------------------

List Instance::overlapping(const Object& filter) const {
  if (recordOf(*this, true).isNull()) return List();
  ZytBody* b = implOf<ZytBody>(*this);
  // A null filter is accepted and means no filtering.
  if (!b || ZY_FAILED(optionalArgument(filter))) return List();
  List out = List::create();
  if (!out.isValid()) return out;
  StorablePtr moverHold, cellHold;
  ZytCell* cell = activeCellOf(b, moverHold, cellHold);
  // From here on an empty list means that nothing is in scope, while the null lists above mean an
  // error.
  if (!cell) return out;
  // The cast holds because activeCellOf answers a cell only after it has found a ZytMover through
  // this hold.
  ZytMover* m = static_cast<ZytMover*>(moverHold.get());
  m->updateIfDirty();
  BoxQuery query{Box3f(), implOf<ZytList>(out), ZytOIDRef<>(recordOf(filter))};
  Box3f::transformBy(query.box, b->localBox(), m->getWorldMatrix());
  queryZoneBox(cell, query);
  return listOfQuery(out, query);
}

List Instance::contacts() const {
  ZytBody* b = implOf<ZytBody>(*this);
  if (!b) return List();
  Utils::Vector<ZytOIDRef<>> out;
  for (u32 i = 0; i < b->getContactCount(); ++i) {
    // Contacts whose other side is null are skipped, so the list can be shorter than
    // getContactCount.
    const StorablePtr& other = b->getContact(i).other;
    if (!other.isNull() && out.append(other->record()) < 0) {
      Utils::raiseError(ZY_E_OUTOFMEMORY);
      return List();
    }
  }
  return makeList(out);
}

bool Instance::inScope() const {
  ZytBody* b = implOf<ZytBody>(*this);
  if (!b) return false;
  StorablePtr moverHold, cellHold;
  // The same test as in activeCellOf, but it stops at the cell's reference and does not load the
  // cell.
  ZytMover* m = liveAs<ZytMover>(b->parentRef(), moverHold);
  if (!m) return false;
  const ZytOIDRef<> cell = m->currentCell();
  return !cell.isNull() && ZytWorld::instance()->isCellActive(cell);
}

// ---- shader overrides -------------------------------------------------------

ZyResult Instance::setOverride(const Shader& shader, const Shader& replacement) const {
  ZytBody* b = nullptr;
  ZyResult r = resolveAs(*this, b);
  if (ZY_FAILED(r)) return r;
  ZytOIDRef<> from, to;
  // refCast rather than refCastRequired, because null is meaningful on either side of the pair.
  // Both are resolved before the body changes.
  r = refCast(TYPE_SURFACE, shader, from);
  if (ZY_SUCCEEDED(r)) r = refCast(TYPE_SURFACE, replacement, to);
  if (ZY_FAILED(r)) return r;
  if (!b->addOverride(from, to)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  b->setModified(true);
  return ZY_OK;
}

ZyResult Instance::removeOverride(const Shader& shader) const {
  ZytBody* b = nullptr;
  ZyResult r = resolveAs(*this, b);
  if (ZY_FAILED(r)) return r;
  ZytOIDRef<> from;
  r = refCast(TYPE_SURFACE, shader, from);
  if (ZY_FAILED(r)) return r;
  // The counts before and after show whether a pair really went. Removing an absent pair succeeds
  // and does not mark the body as modified.
  const u32 before = b->overrideCount();
  b->removeOverride(from);
  if (b->overrideCount() != before) b->setModified(true);
  return ZY_OK;
}

ZyResult Instance::clearOverrides() const {
  ZytBody* b = nullptr;
  const ZyResult r = resolveAs(*this, b);
  if (ZY_FAILED(r)) return r;
  // The count has to be read before the clearing, which would leave nothing to tell whether there
  // had been a change.
  if (b->overrideCount()) b->setModified(true);
  b->clearOverrides();
  return ZY_OK;
}

}  // namespace Zy
