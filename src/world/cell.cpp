/*
 * Steps what moves in one partition of the world and keeps bodies findable, in the cell's own
 * index and in those behind its portals. update() drains the pending lists and then lets the index
 * rebuild. updateBodyInIndexes changes a body's entry and hands the portals concerned to
 * propagateThroughPortal, which carries the boxes over and calls it again for the cell behind.
 * Rays cross by the same portal matrices. When memory runs out, the results say which entries
 * stayed, went or are still owed, so that a later step can make them.
 */
#include "world/cell.h"

#include <cmath>
#include <new>

#include "world/body.h"
#include "world/mover.h"
#include "world/portal.h"
#include "world/world.h"
#include "world/worldref.h"

ZY_DECLARE_STORED(ZytCell, "LZytStorable<LZytCell;>;",
                  ZY_FIELD("@", m_rootMover),
                  ZY_FIELD("@", m_environment),
                  ZY_TRANSIENT("*B", m_index),
                  ZY_TRANSIENT("*B", m_pending))

namespace {

bool isIdentity(const Matrix4& m) { return m.kind == 0; }

// Callback for removeInPlace: an old box without a new one makes the propagation a pure removal
// behind the portal.
void leaveThroughPortal(ZytBody* body, ZytBody* portal, const Box3f& box, void*) {
  ZytCell::propagateThroughPortal(body, static_cast<ZytPortalInstance*>(portal), &box, nullptr, false);
}

}  // namespace

ZytCell::ZytCell() : m_index(nullptr), m_pending(nullptr) { createTransient(); }

ZytCell::ZytCell(const OID* id) : ZytKnowable<ZytCell>(id), m_index(nullptr), m_pending(nullptr) {}

ZytCell::~ZytCell() {
  delete m_pending;
  delete m_index;
}

int ZytCell::onLoaded() {
  createTransient();
  return 0;
}

// Serves new and restored cells alike and makes only what is missing, so a restored root mover is
// kept. A failed allocation leaves its member null.
void ZytCell::createTransient() {
  if (!m_index) m_index = new (std::nothrow) NBody();
  if (!m_pending) m_pending = new (std::nothrow) PendingLists();
  if (m_rootMover.isNull()) {
    ZytMover* root = new (std::nothrow) ZytMover();
    if (!root) return;
    if (root->record().isNull()) {
      delete root;  // made without a record: no memory
      return;
    }
    m_rootMover = root->record();
    root->setFlags(ZytMover::MoverCellRoot);
    root->cacheCellRef(record());
  }
}

void ZytCell::setEnvironment(const ZytOIDRefBase& environment) {
  setModified(true);
  m_environment = environment;
}

bool ZytCell::isActive() { return ZytWorld::instance()->isCellActive(record()); }

const ZytBodyPtrList& ZytCell::getPortalInstances() const {
  // The result is a reference, so a cell without an index needs an empty list that outlives the
  // call.
  static const ZytBodyPtrList none;
  return m_index ? m_index->portalInstances() : none;
}

// ---- the frame step ---------------------------------------------------------

void ZytCell::update(float seconds) {
  if (!m_pending || !m_index) return;
  // Holds the cell for the whole step, while movers and bodies run code of their own.
  StorablePtr self(this);
  if (!m_pending->registered()) {
    // An entry the lists find no memory for marks them unregistered again;
    // what the last pass listed before it is listed again by the
    // registration, once.
    m_pending->clearNext();
    // Set before the registration: an entry that fails during it clears the mark again, and
    // setting it afterwards would wipe that out and lose the retry.
    m_pending->setRegistered(true);
    StorablePtr hold;
    if (ZytMover* root = ZytMover::load(m_rootMover, hold)) root->registerTreeWithCell(m_pending);
  }
  m_pending->swap();
  m_index->markDirty();
  MoverStepContext context{nullptr, this, Vec3f{0, 0, 0}};
  // m_pending is read afresh each round, as the object stepped in between may have changed the
  // cell.
  while (m_pending) {
    PendingLists::Node* node = m_pending->takeCurrent();
    if (!node) break;
    ZytStorableBase* object = node->object.get();
    if (object && object->typeId() == ZytMover::TYPE_ID) {
      static_cast<ZytMover*>(object)->updateInCell(node->handle, m_pending, context, seconds);
    } else if (ZytBody* body = dynamic_cast<ZytBody*>(object)) {
      if (node->retry)
        body->stepAgain(seconds);
      else
        body->updateWorldBox(node->handle, m_pending, context, seconds);
      // A move the index had no memory for is tried again next pass.
      if (m_pending && body->takeStepRequest()) {
        // The lists take the node back here, so the delete below must be skipped or they would
        // keep a dangling node.
        m_pending->requeue(node);
        continue;
      }
    }
    delete node;
  }
  // One rebuild after the loop serves all the moves of the pass.
  if (m_index) m_index->rebuildIfNeeded(false);
}

void ZytCell::addPendingMover(u16 parentHandle, ZytStorableBase* object) {
  if (m_pending) m_pending->add(parentHandle, object);
}

void ZytCell::clearPendingLists() {
  if (m_pending) m_pending->clear();
}

void ZytCell::render(World::CacheManager* manager) {
  if (!manager) return;
  manager->applyEnvironment(m_environment, record());
  if (m_index) m_index->renderVisible(manager);
}

// Purges from the root mover down first, then the cell's own bodies that the index still holds,
// and last empties the tree, which also drops the entries of neighbours' bodies without purging
// them.
void ZytCell::purge() {
  if (!m_index) return;
  StorablePtr self(this);
  m_index->markDirty();
  StorablePtr hold;
  if (ZytMover* root = ZytMover::load(m_rootMover, hold)) root->purge();
  m_index->rebuildIfNeeded(true);
  clearPendingLists();
  if (m_index->tree().countLive()) {
    m_index->markDirty();
    // Bodies of neighbouring cells, indexed here through portal regions,
    // are left alone.
    ZytBodyPtrList own;
    bool listed = true;
    // The bodies are gathered before any is purged, so that no purge runs in the middle of this
    // walk; a failed append ends the walk and selects the other branch.
    for (NBTreeNode* n = m_index->tree().firstPostOrder(); n && listed; n = m_index->tree().nextPostOrder(n)) {
      ZytBody* b = n->item.body.as<ZytBody>();
      if (b && b->cellRef() == record()) listed = own.append(n->item.body) >= 0;
    }
    if (listed) {
      for (u32 i = 0; i < own.count(); ++i) own[i]->purge();
    } else {
      // Without memory for the list each is purged as the walk meets it: a
      // purge only marks its entries dead.
      own.clear();
      for (NBTreeNode* n = m_index->tree().firstPostOrder(); n; n = m_index->tree().nextPostOrder(n)) {
        // A copy of the reference, so that the body outlasts its own purge even if the entry lets
        // go of it.
        const StorablePtr hold = n->item.body;
        ZytBody* b = hold.as<ZytBody>();
        if (b && b->cellRef() == record()) b->purge();
      }
    }
    m_index->rebuildIfNeeded(true);
  }
  m_index->clearTree();
}

// ---- queries ------------------------------------------------------------------

bool ZytCell::query(const Ray& ray, bool findNearest, u32 detail, ZytMover* exclude, ZytRayHit* hit) {
  return queryHops(ray, findNearest, detail, exclude, hit, 0);
}

bool ZytCell::queryHops(const Ray& ray, bool findNearest, u32 detail, ZytMover* exclude, ZytRayHit* hit, u32 hops) {
  if (!hit || !m_index) return false;
  // The search works on a local hit that takes over the caller's distance. The caller's hit is
  // written only for a final hit, so a false result leaves it as it was.
  ZytRayHit local;
  local.distance = hit->distance;
  if (!m_index->intersectRay(ray, findNearest, detail, exclude, &local)) return false;
  StorablePtr bodyHold;
  local.body.deref(bodyHold);
  // Both bits are needed to pass through: a detail with only one of them reports the portal
  // instance itself as the hit.
  const u32 through = RayDetailBody | 0x4;
  if ((detail & through) == through && ZytPortalInstance::isPortalInstance(bodyHold.get())) {
    ZytPortalInstance* portal = static_cast<ZytPortalInstance*>(bodyHold.get());
    const ZytOIDRef<> destination = portal->getDestinationRef();
    if (destination.isNull()) return false;
    StorablePtr destHold;
    destination.deref(destHold);
    ZytPortalInstance* dest = ZytPortalInstance::isPortalInstance(destHold.get())
                                  ? static_cast<ZytPortalInstance*>(destHold.get())
                                  : nullptr;
    if (!dest || dest->hasCaps(CapsDisabled)) return false;
    const StorablePtr cellHold = cellOfMover(dest->parentRef(), true);
    // Counting from 0, the sixteenth crossing (hops 15, 16 > 16 is false) is still made and the
    // seventeenth (hops 16) is refused.
    ZytCell* next = dynamic_cast<ZytCell*>(cellHold.get());
    // Portals leading round a cycle end the continuation after a bound.
    if (!next || next == this || hops + 1 > MAX_RAY_HOPS) return false;
    const Matrix4& crossing = portal->getCrossing();
    Ray moved = ray;
    Matrix4::transformPoint(moved.origin, ray.origin, crossing);
    Matrix4::rotateVector(moved.direction, ray.direction, crossing);
    // The crossing may scale, so the direction is brought back to unit length: (0, 0, 2) has len2
    // 4 and inv 0.5, which gives (0, 0, 1). Ray::init comes last, on the final origin and
    // direction.
    const float len2 = Vec3f::dot(moved.direction, moved.direction);
    const float inv = invSqrt(len2);
    moved.direction = Vec3f{moved.direction.x * inv, moved.direction.y * inv, moved.direction.z * inv};
    Ray::init(moved);
    return next->queryHops(moved, findNearest, detail, exclude, hit, hops + 1);
  }
  *hit = local;
  return true;
}

bool ZytCell::collectBodies(ZytBodyPtrList& out) {
  if (!isActive()) {
    // No time passes, yet the step still does the pending work and the index rebuild that the walk
    // below relies on.
    update(0.0f);
    clearPendingLists();
  }
  if (!m_index) return true;
  for (NBTreeNode* n = m_index->tree().firstPostOrder(); n; n = m_index->tree().nextPostOrder(n))
    if (out.append(n->item.body) < 0) return false;
  return true;
}

void ZytCell::getBounds(Box3f& out) {
  if (!isActive()) {
    update(0.0f);
    clearPendingLists();
  }
  if (m_index)
    m_index->getBounds(out);
  else
    out = Box3f{{0, 0, 0}, {0, 0, 0}};
}

// ---- index upkeep through portal regions ------------------------------------------

ZytCell::IndexMove ZytCell::updateBodyInIndexes(ZytBody* body, const Box3f* oldBox, const Box3f* newBox,
                                                ZytCell* oldCell, ZytCell* newCell, bool propagate) {
  // A missing old side means the body enters, a missing new side that it leaves. Within one cell a
  // single index update sorts the portals into left, still touched and entered, and each group is
  // passed on with the boxes that apply to it.
  if (!body) return INDEX_MOVED;
  ZytBodyPtrList left, entered, still;
  bool wanting = false;
  if (oldCell && oldCell == newCell) {
    if (!oldCell->m_index) return INDEX_MOVED;
    // Only a lack of memory sets wanting; a refusal for another reason counts as INDEX_MOVED, so
    // nobody tries it again.
    if (!oldCell->m_index->update(body, oldBox, newBox, left, entered, still, &wanting))
      return wanting ? INDEX_KEPT_OLD : INDEX_MOVED;
    propagateThroughPortals(body, left, oldBox, nullptr, false);
    bool whole = !still.count() || propagateThroughPortals(body, still, oldBox, newBox, false);
    // The call stands left of whole so that it runs even after a failure above; the other way
    // round, && would skip it.
    if (entered.count()) whole = propagateThroughPortals(body, entered, nullptr, newBox, false) && whole;
    return whole ? INDEX_MOVED : INDEX_PORTALS_OWED;
  }
  // The old entry goes first; without memory for the lists it goes all the
  // same, its pairs parted and its portals left as walks meet them.
  bool removed = false;
  if (oldCell && oldCell->m_index) {
    ZytBodyPtrList e, s;
    if (oldCell->m_index->update(body, oldBox, nullptr, left, e, s, &wanting)) {
      removed = oldBox != nullptr;
      if (left.count()) propagateThroughPortals(body, left, oldBox, nullptr, false);
    } else if (wanting) {
      // Cleared so that the new cell's update below reports only its own lack of memory.
      wanting = false;
      removed = oldCell->m_index->removeInPlace(body, *oldBox, &leaveThroughPortal, nullptr);
    }
  }
  if (newCell && newCell->m_index) {
    ZytBodyPtrList l, s;
    // An entry newly made behind a portal comes here with oldCell null and, as a rule, propagate
    // false, so it stops after that one portal; a sound instance spreads on.
    const bool spread = oldCell || propagate || body->typeId() == ZytBody::SOUND_INSTANCE_TYPE_ID;
    if (newCell->m_index->update(body, nullptr, newBox, l, entered, s, &wanting)) {
      if (entered.count() && spread &&
          !propagateThroughPortals(body, entered, nullptr, newBox, oldCell ? true : propagate))
        return INDEX_PORTALS_OWED;
    } else if (wanting) {
      // INDEX_LEFT_ONLY tells the caller that the body is now in neither cell. INDEX_KEPT_OLD also
      // covers a body that had no entry before.
      return removed ? INDEX_LEFT_ONLY : INDEX_KEPT_OLD;
    }
  }
  return INDEX_MOVED;
}

bool ZytCell::propagateThroughPortals(ZytBody* body, const ZytBodyPtrList& portals, const Box3f* oldBox,
                                      const Box3f* newBox, bool propagate) {
  bool whole = true;
  for (u32 i = 0; i < portals.count(); ++i)
    whole = propagateThroughPortal(body, static_cast<ZytPortalInstance*>(portals[i].get()), oldBox, newBox,
                                   propagate) &&
            whole;
  return whole;
}

namespace {

// Calls visit(portal) for each portal instance of the index (other than
// the body) whose box touches box, while visit answers true. The index's
// list of its portals is read by position: an entry made behind one never
// adds a portal here.
template <class Visit>
void forTouchingPortals(NBody* index, const ZytBody* body, const Box3f& box, Visit&& visit) {
  // The overlap test becomes six range checks, one for each float of the portal's world box.
  // Reading the box through a float pointer relies on Box3f being six floats end to end.
  float lo[6], hi[6];
  NBody::rangeOf(box, lo, hi);
  const ZytBodyPtrList& portals = index->portalInstances();
  for (u32 i = 0; i < portals.count(); ++i) {
    const StorablePtr hold = portals[i];
    ZytBody* p = hold.as<ZytBody>();
    if (!p || p == body) continue;
    const float* key = reinterpret_cast<const float*>(&p->worldBox());
    bool touches = true;
    for (u32 k = 0; k < 6 && touches; ++k) touches = key[k] >= lo[k] && key[k] <= hi[k];
    if (touches) visit(static_cast<ZytPortalInstance*>(p));
  }
}

}  // namespace

bool ZytCell::enterThroughPortals(ZytBody* body, ZytCell* cell, const Box3f& box, bool propagate, bool deeper) {
  if (!body || !cell || !cell->m_index) return true;
  bool whole = true;
  // Shared by all portals of this call, so that a cell behind two of them is walked deeper only
  // once.
  Reached reached;
  forTouchingPortals(cell->m_index, body, box, [&](ZytPortalInstance* portal) {
    whole = propagateThroughPortal(body, portal, nullptr, &box, propagate) && whole;
    if (deeper) whole = enterBehindPortal(body, portal, box, reached) && whole;
  });
  return whole;
}

bool ZytCell::Reached::take(const ZytCell* cell) {
  for (u32 i = 0; i < count; ++i)
    if (cells[i] == cell) return false;
  // A full list answers like a cell already met: the walk just ends there, and the caller reports
  // no lack of memory.
  if (count == MAX_REACHED) return false;
  cells[count++] = cell;
  return true;
}

bool ZytCell::Reached::has(const ZytCell* cell) const {
  for (u32 i = 0; i < count; ++i)
    if (cells[i] == cell) return true;
  return false;
}

// The entries behind the portals of the cell behind one portal, where the
// body lies (there already or just entered), and on behind those of each
// cell so reached, as region copies make them; never back into the body's
// own cell, each cell walked once.
bool ZytCell::enterBehindPortal(ZytBody* body, ZytPortalInstance* portal, const Box3f& box, Reached& reached) {
  const StorablePtr destination = portal->getLoadedDestinationCell();
  ZytCell* d = destination.as<ZytCell>();
  // take() is tested last, so only cells that are really walked use up one of the places.
  if (!d || !d->m_index || d->record() == body->cellRef() || !reached.take(d)) return true;
  // The box is carried into the space of the cell behind, and the recursion passes on this moved
  // box, so crossings add up portal by portal.
  Box3f n = box;
  const Matrix4& crossing = portal->getCrossing();
  if (!isIdentity(crossing)) Box3f::transformBy(n, n, crossing);
  bool whole = true;
  forTouchingPortals(d->m_index, body, n, [&](ZytPortalInstance* next) {
    const StorablePtr beyond = next->getLoadedDestinationCell();
    const ZytCell* e = beyond.as<ZytCell>();
    // Only has() is asked here: the recursive call below takes the cell itself, and taking it now
    // would make that call turn back at once.
    if (!e || e == d || e->record() == body->cellRef() || reached.has(e)) return;
    whole = propagateThroughPortal(body, next, nullptr, &n, false) && whole;
    whole = enterBehindPortal(body, next, n, reached) && whole;
  });
  return whole;
}

// Keeps the body's entry in the index of the cell behind one portal.
bool ZytCell::propagateThroughPortal(ZytBody* body, ZytPortalInstance* portal, const Box3f* oldBox,
                                     const Box3f* newBox, bool propagate) {
  if (!portal) return true;
  const StorablePtr destination = portal->getLoadedDestinationCell();
  ZytCell* d = destination.as<ZytCell>();
  if (!d) return true;
  Box3f o, n;
  const Matrix4& crossing = portal->getCrossing();
  const bool moved = !isIdentity(crossing);
  if (oldBox) {
    o = *oldBox;
    if (moved) Box3f::transformBy(o, o, crossing);
  }
  if (newBox) {
    n = *newBox;
    if (moved) Box3f::transformBy(n, n, crossing);
  }
  // Each cell goes with its box: both boxes make a move within d, only the old one a removal, only
  // the new one an entry.
  const IndexMove move = updateBodyInIndexes(body, oldBox ? &o : nullptr, newBox ? &n : nullptr,
                                             oldBox ? d : nullptr, newBox ? d : nullptr, propagate);
  if (move == INDEX_MOVED) return true;
  // Without memory there the body's entry goes (needing none), with what
  // it brought further on, and is made again by a later step.
  if (d->m_index) {
    // The kept entry lies at the old box and the moved one at the new box, so each is removed by
    // its own. INDEX_KEPT_OLD without an old box had no entry to remove, and INDEX_LEFT_ONLY
    // cannot occur, as both cells passed are d or null.
    if (move == INDEX_KEPT_OLD && oldBox)
      d->m_index->removeInPlace(body, o, &NBody::leaveUnlessHome, nullptr);
    else if (move == INDEX_PORTALS_OWED && newBox)
      d->m_index->removeInPlace(body, n, &NBody::leaveUnlessHome, nullptr);
  }
  return false;
}

void ZytCell::updatePortalRegion(const Box3f* oldBox, const Box3f* newBox, const ZytOIDRefBase& neighbour) {
  StorablePtr self(this);
  // The old region goes before the new one is copied; in the other order, overlapping boxes would
  // lose entries just made.
  if (oldBox && m_index) {
    if (!neighbour.isNull())
      m_index->removeBodiesInBox(*oldBox, neighbour, ZytOIDRef<>(), this);
    else
      m_index->removeBodiesInBox(*oldBox, ZytOIDRef<>(), record(), this);
  }
  // A null neighbour makes the call a pure removal, even when a new box is given.
  if (newBox && m_index && !neighbour.isNull()) {
    StorablePtr hold;
    ZytCell* source = loadAs<ZytCell>(neighbour, hold);
    if (source) m_index->copyBodiesFrom(*newBox, source);
  }
}
