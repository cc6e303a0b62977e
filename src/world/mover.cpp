/*
 * Keeps a tree of transforms up to date: a mover has a local translation, rotation and scale, and
 * its world matrix sits in a maths manager slot, composed from the parent's slot. updateInCell
 * refreshes the slot during a step, for which invalidate puts movers on a cell's pending lists;
 * between steps the relative accessors climb through updateIfDirty to refresh dirty ancestors
 * first. The step also applies motion and playback and finds portal crossings that change the
 * cell. Links between movers are stored references that may need loading, so pointers are paired
 * with a hold, and walks guard against links that loop.
 */
#include "world/mover.h"

#include <cmath>
#include <cstring>
#include <new>

#include "kernel/store/oidinfo.h"
#include "kernel/store/storedarray.h"
#include "maths/fastmaths.h"
#include "utils/allocator.h"
#include "world/body.h"
#include "world/cell.h"
#include "world/moverwalk.h"
#include "world/portal.h"
#include "world/world.h"
#include "world/worldref.h"

ZY_DECLARE_EMBEDDED(ZytMover::Motion, nullptr,
                    ZY_FIELD("LVec3f;", velocity),
                    ZY_FIELD("LVec3f;", spinAxis),
                    ZY_FIELD("F", reserved),
                    ZY_FIELD("F", spinRate))

ZY_DECLARE_EMBEDDED(ZytMover::BodyList, nullptr,
                    ZY_FIELD("I", bodyCount),
                    ZY_FIELD("*(bodyCount)@", bodyRefs),
                    ZY_TRANSIENT("I", bodyRoom),
                    ZY_TRANSIENT("@", bodyCell),
                    ZY_TRANSIENT("LVec3f;", referencePoint),
                    ZY_TRANSIENT("LVec3f;", smoothedVelocity))

ZY_DECLARE_STORED(ZytMover, "LZytStorable<LZytMover;>;",
                  ZY_FIELD("s", m_flags),
                  ZY_TRANSIENT("s", m_matrixHandle),
                  ZY_FIELD("*LZytMover_Motion;", m_motion),
                  ZY_FIELD("*LZytMover_BodyList;", m_bodies),
                  ZY_FIELD("@", m_cell),
                  ZY_FIELD("@", m_parent),
                  ZY_FIELD("@", m_firstChild),
                  ZY_FIELD("@", m_nextSibling),
                  ZY_FIELD("LVec3f;", m_translation),
                  ZY_FIELD("LQuat4f;", m_rotation),
                  ZY_FIELD("LVec3f;", m_scale),
                  ZY_TRANSIENT("*B", m_binding),
                  ZY_TRANSIENT("LVec3f;", m_lastPosition))

namespace {

using ZyFastMaths::MathsManager;

MathsManager* maths() { return MathsManager::instance(); }

// Moves smaller than 0.01 (squared) do not test portals.
const float kMoveThreshold = 9.999999e-5f;
// How far beyond a hit body updateCellMembership restarts its ray, so that it does not hit the
// same point again.
const float kTraceStep = 0.01f;

Vec3f sub(const Vec3f& a, const Vec3f& b) { return Vec3f{a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3f add(const Vec3f& a, const Vec3f& b) { return Vec3f{a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3f scaled(const Vec3f& a, float s) { return Vec3f{a.x * s, a.y * s, a.z * s}; }
Vec3f centreOf(const Box3f& b) {
  return Vec3f{(b.min.x + b.max.x) / 2, (b.min.y + b.max.y) / 2, (b.min.z + b.max.z) / 2};
}

// These three return a bare pointer and leave the object in hold, so hold has to stay in scope for
// as long as the pointer is used.
ZytCell* loadedCell(const ZytOIDRefBase& ref, StorablePtr& hold) { return liveAs<ZytCell>(ref, hold); }
ZytCell* cellOf(const ZytOIDRefBase& ref, StorablePtr& hold) { return loadAs<ZytCell>(ref, hold); }
ZytBody* bodyOf(const ZytOIDRefBase& ref, StorablePtr& hold) { return loadAs<ZytBody>(ref, hold); }

}  // namespace

// ---- records ------------------------------------------------------------

ZytMover::BodyList::BodyList()
    : bodyCount(0), bodyRefs(nullptr), bodyRoom(0), referencePoint{0, 0, 0}, smoothedVelocity{0, 0, 0} {}

ZytMover::BodyList::~BodyList() { storedArray(bodyRefs, bodyCount, bodyRoom).clear(); }

// Returns the first match or -1. addBody relies on it to keep references unique.
s32 ZytMover::BodyList::indexOf(const ZytOIDRefBase& body) const {
  for (u32 i = 0; i < bodyCount; ++i)
    if (bodyRefs[i] == body) return (s32)i;
  return -1;
}

// ---- walks along stored links ---------------------------------------------

// Brent's search: the hare follows the link, the tortoise waits at each
// power of two; once they meet, the loop's length is known, and a second
// pass with the hare that far ahead finds where the loop begins.
u32 ZytMover::loopedLength(ZytMover* from, ZytOIDRef<> ZytMover::*link, bool loadedOnly) {
  const auto step = [&](ZytMover* m, StorablePtr& hold) -> ZytMover* {
    const ZytOIDRef<>& next = m->*link;
    // With loadedOnly, a link to an unloaded mover counts as the end of the chain, so the walk
    // loads nothing and a loop that passes through that mover is not reported.
    if (loadedOnly && !next.isNull() && !next->isLoaded()) {
      hold.release();
      return nullptr;
    }
    return load(next, hold);
  };
  // Take A, B, C with C linking back to B. The first pass has the tortoise at B when the hare
  // returns there, so loop is 2. In the second pass the hare starts two ahead, at C; one step
  // brings both to B, so before is 1. The result is 3, the number of different movers on the
  // chain.
  ZytMover* tortoise = from;
  StorablePtr tortoiseHold;
  StorablePtr hareHold;
  ZytMover* hare = step(from, hareHold);
  u32 loop = 1;
  for (u32 power = 1; hare != tortoise; ++loop) {
    if (!hare) return 0;
    if (loop == power) {
      tortoise = hare;
      tortoiseHold = hareHold;
      power *= 2;
      loop = 0;
    }
    // A fresh hold is needed: load releases the hold it is given first, and hareHold is what keeps
    // the mover whose link is being read.
    StorablePtr next;
    hare = step(hare, next);
    hareHold = next;
  }
  tortoise = hare = from;
  tortoiseHold.release();
  hareHold.release();
  for (u32 i = 0; hare && i < loop; ++i) {
    StorablePtr next;
    hare = step(hare, next);
    hareHold = next;
  }
  // A mover that can no longer be had cuts the count short: still a loop.
  u32 before = 0;
  while (tortoise != hare && tortoise && hare) {
    StorablePtr next;
    tortoise = step(tortoise, next);
    tortoiseHold = next;
    hare = step(hare, next);
    hareHold = next;
    ++before;
  }
  return before + loop;
}

// loopedLength returns 0 for a chain that ends, so non-zero means a loop. Movers on the way are
// loaded if need be.
bool ZytMover::linkLoops(ZytMover* from, ZytOIDRef<> ZytMover::*link) { return loopedLength(from, link, false) != 0; }

bool ZytMover::parentsLoop() { return linkLoops(this, &ZytMover::m_parent); }

// ---- life cycle ---------------------------------------------------------

ZytMover::ZytMover() : m_flags(NEW_FLAGS) {
  ZyFastMaths::MatrixHandle h;
  if (ZY_SUCCEEDED(maths()->allocMatrixHandle(h))) setMatrixHandle(h);
}

// Takes no matrix slot. initTransient, run from onLoaded, allocates it.
ZytMover::ZytMover(const OID* id) : ZytKnowable<ZytMover>(id) {}

ZytMover::~ZytMover() {
  // Children that live only in memory lose a parent that leaves it.
  if (!record().isNull() && record()->owner() && !m_firstChild.isNull()) {
    // These children have no stored record to come back from, so they are cut loose from the
    // parent and cell and frozen, which makes updateInCell pass them over.
    ChildWalk children(this, true);
    while (ZytMover* c = children.next()) {
      if (!c->record()->owner()) {
        c->m_parent.release();
        c->m_cell.release();
        c->setFlagsInSubtree(MoverFrozen, true);
      }
    }
  }
  if (matrixHandle() != ZY_NO_MATRIX_HANDLE) maths()->freeMatrixHandle(matrixHandle());
  // Hands the targets back to the playback while m_binding still names them; no last sample is
  // taken, as the transform is about to go.
  unbind(false);
  delete m_binding;
  delete m_motion;
  delete m_bodies;
}

int ZytMover::onLoaded() {
  initTransient();
  return 0;
}

void ZytMover::initTransient() {
  // The slot is run-time state: a restored mover gets one of its own.
  ZyFastMaths::MatrixHandle h;
  setMatrixHandle(ZY_SUCCEEDED(maths()->allocMatrixHandle(h)) ? h : (u16)ZY_NO_MATRIX_HANDLE);
  // Keeps the rule cacheCellRef follows: a mover with no bodies that is neither a cell root nor
  // top level stores no cell and asks its parent instead.
  if (!m_bodies && !isCellRoot() && !hasFlags(MoverTopLevel)) m_cell.release();
  // The last position is not stored, so MoverResetReference makes the first step record a position
  // instead of measuring a move from a meaningless one.
  m_flags = (u16)((m_flags | MoverLocalDirty | MoverResetReference) & ~MoverUpdateOnce);
  if (m_bodies) {
    // A stored count without its block counts nothing.
    if (!m_bodies->bodyRefs) m_bodies->bodyCount = 0;
    StoredArray<ZytOIDRef<>> refs = storedArray(m_bodies->bodyRefs, m_bodies->bodyCount, m_bodies->bodyRoom);
    for (u32 i = 0; i < m_bodies->bodyCount;) {
      // Removal brings the next entry down to i, so i stays put: from [A, null, null, B], index 1
      // is removed twice and B is then looked at there.
      if (m_bodies->bodyRefs[i].isNull())
        refs.removeAt(i);
      else
        ++i;
    }
    // An empty list is dropped, because much of the code takes a non-null m_bodies to mean that
    // the mover has bodies.
    if (m_bodies->bodyCount == 0) {
      delete m_bodies;
      m_bodies = nullptr;
    }
  }
}

// Compares the exact type id and takes no hold. A mover of a derived type gives null here, and the
// caller then falls back on load.
ZytMover* ZytMover::inMemory(const ZytOIDRefBase& reference) {
  ZytStorableBase* object = reference.isNull() ? nullptr : reference->instance();
  return object && object->typeId() == TYPE_ID ? static_cast<ZytMover*>(object) : nullptr;
}

// The hold is released before the reference is read, so the reference must not live in an object
// that only this hold keeps alive. On a null result the hold is empty too, even when an object of
// another type was loaded.
ZytMover* ZytMover::load(const ZytOIDRefBase& reference, StorablePtr& hold) {
  hold.release();
  if (reference.isNull()) return nullptr;
  reference.deref(hold);
  // Every walk up a hierarchy comes here: a mover's own type id spares the
  // search of the class hierarchy.
  ZytStorableBase* object = hold.get();
  if (object && object->typeId() == TYPE_ID) return static_cast<ZytMover*>(object);
  ZytMover* mover = dynamic_cast<ZytMover*>(object);
  if (!mover) hold.release();
  return mover;
}

void ZytMover::purge() { purgeSubtree(nullptr); }

void ZytMover::purgeSubtree(const Descent* up) {
  const Descent here(this, up);
  // Descent links this call to its caller's, and ends() stops the recursion. The other subtree
  // walks use the same pattern.
  if (here.ends()) return;
  for (u32 i = 0; i < getBodyCount(); ++i) {
    const ZytOIDRef<>& ref = m_bodies->bodyRefs[i];
    if (ref.isNull() || !ref->isLoaded()) continue;
    StorablePtr hold;
    if (ZytBody* b = bodyOf(ref, hold)) b->purge();
  }
  // The next step will then take the position as a new start, not as a move from the one recorded
  // before the purge.
  m_flags |= MoverResetReference;
  // An unloaded child has no transient state; its siblings are not known
  // without loading it.
  ChildWalk children(this, true);
  while (ZytMover* c = children.next()) c->purgeSubtree(&here);
}

ZyResult ZytMover::destroyBodies() {
  ZyResult r = ZY_OK;
  while (ZY_SUCCEEDED(r) && m_bodies && m_bodies->bodyCount) {
    // A copy, because removeBody shifts the array that bodyRefs[0] lies in. Both tests of m_bodies
    // are needed as well: removing the last body deletes the list.
    ZytOIDRef<> first = m_bodies->bodyRefs[0];
    StorablePtr hold;
    ZytBody* b = bodyOf(first, hold);
    if (b) r = b->destroy();
    // A body that cannot be loaded (or did not detach itself) leaves the
    // list here, so the walk ends.
    if (m_bodies && m_bodies->bodyCount && m_bodies->bodyRefs[0] == first) removeBody(first);
  }
  return r;
}

ZyResult ZytMover::destroy() {
  // Unlinking drops the references that the parent or a sibling had to this mover, so it holds
  // itself until the end. The unlinking comes first, with destroying set, which freezes the
  // subtree.
  StorablePtr self(this);
  setParent(ZytOIDRef<>(), false, true);
  ZyResult r = ZytKnowable<ZytMover>::destroy();
  if (ZY_SUCCEEDED(r)) r = destroyBodies();
  if (ZY_SUCCEEDED(r)) {
    const Descent here(this, nullptr);
    ChildWalk children(this);
    while (ZytMover* c = children.next()) c->destroySubtree(&here);
  }
  return r;
}

void ZytMover::destroySubtree(const Descent* up) {
  const Descent here(this, up);
  if (here.ends()) return;
  // The whole tree is going, so the links upward are simply dropped, without the sibling repairs
  // that setParent makes. Results are ignored, and one failure does not spare the rest.
  m_cell.release();
  m_parent.release();
  ZytKnowable<ZytMover>::destroy();
  destroyBodies();
  ChildWalk children(this);
  while (ZytMover* c = children.next()) c->destroySubtree(&here);
}

// ---- hierarchy ------------------------------------------------------------

bool ZytMover::isAncestorOf(const ZytOIDRefBase& reference) {
  if (reference.isNull()) return false;
  // The climb starts at this mover's own parent, so true means that reference lies above this
  // mover. setParent calls it on the new parent to find out whether the mover being moved is
  // already above it.
  ZytOIDRef<> p = m_parent;
  // A chain of parents that closes on itself is climbed once round.
  u32 movers = 0;
  for (u32 depth = 1; !p.isNull(); ++depth) {
    if (p == reference) return true;
    // The loop test waits for this depth, so short chains do not pay for it. On a loop, movers
    // bounds the climb to one round.
    if (depth == kLoopCheckDepth) movers = loopedLength(this, &ZytMover::m_parent, false);
    if (movers && depth >= movers) return false;
    StorablePtr hold;
    ZytMover* m = load(p, hold);
    if (!m) return false;
    p = m->m_parent;
  }
  return false;
}

void ZytMover::clearCellPendingLists() {
  StorablePtr hold;
  if (ZytCell* c = loadedCell(currentCell(), hold)) c->clearPendingLists();
}

// Unlinks from the old parent, links at the front of the new one's children, and settles the
// top-level flag, the cell and the registration. checkCell asks for the cell to be traced again if
// it differs; destroying freezes the subtree instead of clearing the old cell's lists.
ZyResult ZytMover::setParent(const ZytOIDRefBase& newParent, bool checkCell, bool destroying) {
  StorablePtr newHold;
  ZytMover* n = nullptr;
  if (!newParent.isNull()) {
    n = load(newParent, newHold);
    // A parent that is missing, the mover itself or one of its descendants
    // would leave the mover nowhere or make the hierarchy a cycle.
    if (!n || n == this || n->isAncestorOf(record())) return ZY_E_INVALIDARG;
  }
  // The same parent again is a success with no effect: the place among the siblings stays and
  // nothing is registered.
  if (m_parent == newParent) return ZY_OK;
  // The unlinking below can drop the last reference to this mover before the new parent takes one.
  StorablePtr self(this);

  ZytOIDRef<> oldCell;
  if (!m_parent.isNull()) {
    StorablePtr oldHold;
    ZytMover* p = load(m_parent, oldHold);
    if (p) {
      // Whichever link led here is pointed at m_nextSibling, which is why that field is not
      // released until the old parent has been dealt with.
      if (p->m_firstChild == record()) {
        p->m_firstChild = m_nextSibling;
        p->setModified(true);
      } else {
        ChildWalk siblings(p);
        while (ZytMover* m = siblings.next()) {
          if (m->m_nextSibling == record()) {
            m->m_nextSibling = m_nextSibling;
            m->setModified(true);
            break;
          }
        }
      }
      // The parent is asked because this mover may not keep a cell of its own. oldCell stays null
      // if the parent cannot be loaded.
      oldCell = p->currentCell();
    }
    if (!oldCell.isNull()) {
      if (destroying) {
        setFlagsInSubtree(MoverFrozen, true);
      } else {
        StorablePtr h;
        if (ZytCell* c = loadedCell(oldCell, h)) c->clearPendingLists();
      }
    }
    m_nextSibling.release();
  }

  m_parent = newParent;
  // Top level means having no parent or hanging directly from a cell root. A mover that loses that
  // standing also loses its stored cell, unless it has bodies or is a cell root.
  if (n && !n->isCellRoot()) {
    m_flags &= (u16)~MoverTopLevel;
    if (!m_bodies && !isCellRoot()) m_cell.release();
  } else {
    m_flags |= MoverTopLevel;
  }

  if (!n) {
    if (!oldCell.isNull()) purge();
    cacheCellRef(ZytOIDRef<>());
  } else {
    m_flags |= MoverLocalDirty;
    const ZytOIDRef<> newCell = n->currentCell();
    // Marks the cell to be found by a trace from the parent. Until that runs, the new parent's
    // cell is stored as a first answer.
    if (checkCell && oldCell != newCell) m_flags |= MoverCellDirty;
    cacheCellRef(newCell);
    // Added at the front: with children A and B, a new C gives C, A, B. The link to the old first
    // child is copied before m_firstChild is overwritten, or those siblings would be lost.
    m_nextSibling = n->m_firstChild;
    n->m_firstChild = record();
    n->setModified(true);
    // Forced, because update flags left from the old place would otherwise make invalidate return
    // early and the mover would miss registration under its new parent.
    invalidate(n->hasFlags(MoverAnimated) || hasFlags(MoverAnimated), true);
  }
  setModified(true);
  return ZY_OK;
}

bool ZytMover::addBody(const ZytOIDRefBase& body) {
  if (body.isNull()) return false;
  // A body already listed is refused, so a body appears at most once and removeBody need take out
  // a single entry.
  if (m_bodies && m_bodies->indexOf(body) >= 0) return false;
  // The room first: a reference made and dropped again would let go of a
  // new body that nothing else holds yet.
  if (!reserveBody()) return false;
  storedArray(m_bodies->bodyRefs, m_bodies->bodyCount, m_bodies->bodyRoom).append(ZytOIDRef<>(body));
  setModified(true);
  clearCellPendingLists();
  // Emptied so that the next step stores the cell afresh.
  m_bodies->bodyCell.release();
  invalidate(false, false);
  return true;
}

// Makes the list on first use and room for one more entry, changing no count. If it fails, a list
// that existed before is still there with its bodies.
bool ZytMover::reserveBody() {
  if (!m_bodies) {
    m_bodies = new (std::nothrow) BodyList();
    if (!m_bodies) return false;
  }
  if (storedArray(m_bodies->bodyRefs, m_bodies->bodyCount, m_bodies->bodyRoom).reserveOneMore()) return true;
  // An empty list goes again, as the last body's removal takes it.
  if (m_bodies->bodyCount == 0) {
    delete m_bodies;
    m_bodies = nullptr;
  }
  return false;
}

bool ZytMover::removeBody(const ZytOIDRefBase& body) {
  if (!m_bodies) return false;
  const s32 at = m_bodies->indexOf(body);
  if (at < 0) return false;
  storedArray(m_bodies->bodyRefs, m_bodies->bodyCount, m_bodies->bodyRoom).removeAt((u32)at);
  setModified(true);
  clearCellPendingLists();
  if (m_bodies->bodyCount == 0) {
    delete m_bodies;
    m_bodies = nullptr;
    // Without bodies the mover no longer keeps a cell of its own; currentCell then asks the
    // parent.
    if (!isCellRoot() && !hasFlags(MoverTopLevel)) m_cell.release();
  }
  return true;
}

const ZytOIDRef<>& ZytMover::getBody(u32 index) const {
  if (!m_bodies) return ZytOIDRef<>::nullRef();
  // The index is not checked here: the caller keeps it below getBodyCount().
  return m_bodies->bodyRefs[index];
}

// False means that out could not grow; what was gathered up to then stays in it. The entries are
// holds, so the bodies stay loaded while the list exists.
bool ZytMover::collectStaticBodies(Utils::Vector<StorablePtr>& out) { return collectStaticBodies(out, nullptr); }

bool ZytMover::collectStaticBodies(Utils::Vector<StorablePtr>& out, const Descent* up) {
  const Descent here(this, up);
  if (here.ends()) return true;
  for (u32 i = 0; i < getBodyCount(); ++i) {
    StorablePtr hold;
    ZytBody* b = bodyOf(m_bodies->bodyRefs[i], hold);
    if (b && b->hasCaps(CapsStatic) && out.append(hold) < 0) return false;
  }
  ChildWalk children(this);
  while (ZytMover* c = children.next())
    if (!c->collectStaticBodies(out, &here)) return false;
  return true;
}

void ZytMover::markChildrenDirty() {
  // Goes one level down. The grandchildren are marked in turn when a child recomputes its own
  // matrix.
  ChildWalk children(this);
  while (ZytMover* c = children.next()) c->m_flags |= MoverLocalDirty;
}

void ZytMover::markSubtreeMoved() { setFlagsInSubtree(MoverResetReference, true); }

void ZytMover::setFlagsInSubtree(u16 bits, bool on) { setFlagsInSubtree(bits, on, nullptr); }

void ZytMover::setFlagsInSubtree(u16 bits, bool on, const Descent* up) {
  const Descent here(this, up);
  if (here.ends()) return;
  if (on)
    m_flags |= bits;
  else
    m_flags &= (u16)~bits;
  ChildWalk children(this);
  while (ZytMover* c = children.next()) c->setFlagsInSubtree(bits, on, &here);
}

// ---- transforms -----------------------------------------------------------

void ZytMover::computeLocalMatrix(Matrix4* out) {
  // The result is left as the maths manager's current matrix, which callers then store in a slot;
  // out, when given, receives a copy. Nothing else may load a matrix between this call and that
  // store.
  Matrix4 m;
  Matrix4::setIdentity(m);
  Matrix4::setRotationFromQuat(m, m_rotation);
  Matrix4::setTranslation(m, m_translation);
  MathsManager* mm = maths();
  if (hasFlags(MoverScaled)) {
    // Scale, then rotate, then translate.
    Matrix4 s;
    Matrix4::setIdentity(s);
    Matrix4::preScale(s, m_scale);
    mm->loadMatrix(s);
    mm->multiplyMatrix(m);
  } else {
    mm->loadMatrix(m);
  }
  if (out) mm->storeMatrix(*out);
}

Matrix4 ZytMover::getLocalMatrix() {
  Matrix4 m;
  computeLocalMatrix(&m);
  return m;
}

void ZytMover::recomputeWorldTransform() {
  if (matrixHandle() == ZY_NO_MATRIX_HANDLE) return;
  computeLocalMatrix(nullptr);
  maths()->storeMatrixHandle(matrixHandle());
  // The slot holds the local matrix at this point, which is already the world matrix for a mover
  // with no parent or at top level. Otherwise it is multiplied in place by the parent's slot, so
  // the parent has to be up to date first.
  if (m_parent.isNull() || hasFlags(MoverTopLevel)) return;
  StorablePtr hold;
  ZytMover* p = load(m_parent, hold);
  if (p && p->matrixHandle() != ZY_NO_MATRIX_HANDLE)
    maths()->multiplyMatrixHandles(matrixHandle(), p->matrixHandle(), matrixHandle());
}

bool ZytMover::isChainScaled() {
  if (hasFlags(MoverScaled)) return true;
  // A top-level mover is not multiplied by its parent's matrix, so scales above it do not count.
  if (hasFlags(MoverTopLevel)) return false;
  // Nothing here unloads a mover, so the parents already in memory are
  // read without holding them; one that is not is loaded and held.
  StorablePtr hold;
  ZytMover* p = inMemory(m_parent);
  if (!p) p = load(m_parent, hold);
  // A chain of parents that closes on itself is climbed once round.
  u32 movers = 0;
  for (u32 depth = 1; p && !p->isCellRoot(); ++depth) {
    if (p->hasFlags(MoverScaled)) return true;
    if (p->hasFlags(MoverTopLevel)) return false;
    if (depth == kLoopCheckDepth) movers = loopedLength(this, &ZytMover::m_parent, false);
    if (movers && depth >= movers) return false;
    ZytMover* next = inMemory(p->m_parent);
    // A second hold is used because p, whose m_parent is being read, may be kept alive by hold
    // alone.
    if (!next) {
      StorablePtr up;
      next = load(p->m_parent, up);
      hold = up;
    }
    p = next;
  }
  return false;
}

// Copies the slot as last computed and refreshes nothing, so callers run updateIfDirty first.
// Without a slot the result is the identity.
Matrix4 ZytMover::getWorldMatrix() {
  Matrix4 m;
  Matrix4::setIdentity(m);
  if (matrixHandle() != ZY_NO_MATRIX_HANDLE) {
    maths()->loadMatrixHandle(matrixHandle());
    maths()->storeMatrix(m);
  }
  // A scale anywhere on the chain makes the matrix more than rigid, and
  // its inverse must be the full one.
  m.kind = isChainScaled() ? (u32)(Matrix4::TRANSLATION | Matrix4::ROTATION | Matrix4::NON_UNIFORM_SCALE)
                           : (u32)(Matrix4::TRANSLATION | Matrix4::ROTATION);
  return m;
}

Vec3f ZytMover::getWorldPosition() {
  const float* f = matrixHandle() == ZY_NO_MATRIX_HANDLE ? nullptr : maths()->matrixHandleAddress(matrixHandle());
  if (!f) return Vec3f{0, 0, 0};
  // Elements 12 to 14 are the fourth row, m[3][0] to m[3][2], where the translation is kept.
  return Vec3f{f[12], f[13], f[14]};
}

// Takes over translation and rotation. m_scale and MoverScaled stay as they are, so a scale in the
// matrix does not become the mover's own.
void ZytMover::setFromMatrix(const Matrix4& m) {
  m_translation = Vec3f{m.m[3][0], m.m[3][1], m.m[3][2]};
  Quat4f::fromMatrix4(m_rotation, m, true);
  m_flags |= MoverLocalDirty;
  setModified(true);
}

// The flags of a mover below a moved one are set only in an active cell:
// the walk up finds a dirty ancestor in any cell.
void ZytMover::updateIfDirty() { updateFromTopDirty(nullptr); }

bool ZytMover::updateFromTopDirty(ZytMover* requester) { return updateFromTopDirty(requester, 0); }

// Climbs first and recomputes on the way back, so a parent's slot is ready before its child's is
// made. With A above B above C and only A dirty, a call on C recomputes A, then B, then C. With
// only C dirty, A and B are left alone. A cell root is not visited.
bool ZytMover::updateFromTopDirty(ZytMover* requester, u32 depth) {
  ZytMover* r = hasFlags(MoverLocalDirty) ? this : requester;
  bool res = false;
  StorablePtr hold;
  ZytMover* p = load(m_parent, hold);
  // Tested once, at one depth: a chain that closes on itself is cut here, where endless recursion
  // would otherwise follow.
  if (p && depth == kLoopCheckDepth && parentsLoop()) p = nullptr;
  if (p && !p->isCellRoot()) res = p->updateFromTopDirty(r, depth + 1);
  const bool update = r == this || res;
  if (update) {
    recomputeWorldTransform();
    // Children off the path of this call have not been recomputed, so they are marked to do it
    // when they are next asked.
    markChildrenDirty();
    m_flags &= (u16)~MoverLocalDirty;
  }
  return update;
}

bool ZytMover::scaleIsScaling(const Vec3f& v) {
  // Uniform scales within the tolerance of 1 count as none. Were the tolerance 0.001, (1.0005,
  // 1.0005, 1.0005) would give false, while (2, 2, 2) and (1, 2, 1) would give true.
  const float t = geometryTolerance();
  if (std::fabs(v.x - v.y) <= t && std::fabs(v.x - v.z) <= t && std::fabs(v.z - v.y) <= t)
    return std::fabs(v.x - 1.0f) > t;
  return true;
}

void ZytMover::setUniformScale(float s) { setScale(Vec3f{s, s, s}); }

void ZytMover::setScale(const Vec3f& v) {
  invalidate(false, false);
  setModified(true);
  m_scale = v;
  m_flags |= MoverLocalDirty;
  if (scaleIsScaling(v))
    m_flags |= MoverScaled;
  else
    m_flags &= (u16)~MoverScaled;
  // pullAnimation copies a target's value even when it has no track, so without this push the next
  // step would bring back the old scale.
  pushBinding();
}

// Marks this mover alone; descendants find the mark when updateIfDirty climbs past it.
void ZytMover::setLocalDirty() { m_flags |= MoverLocalDirty; }

// ---- relative accessors ----------------------------------------------------

bool ZytMover::referenceIsLocal(const ZytOIDRefBase& reference) const {
  // The stored translation and rotation are already relative to the parent, so for these
  // references they can be read and written without any matrix.
  return reference.isNull() || reference == m_parent;
}

namespace {

// The reference mover, or null when the reference is local or missing.
ZytMover* referenceMover(const ZytOIDRefBase& reference, StorablePtr& hold) {
  // A reference that cannot be loaded gives null as well, and the accessors then treat it as
  // local.
  return ZytMover::load(reference, hold);
}

}  // namespace

Vec3f ZytMover::getPositionRelativeTo(const ZytOIDRefBase& reference) {
  StorablePtr hold;
  ZytMover* r = referenceIsLocal(reference) ? nullptr : referenceMover(reference, hold);
  if (!r) return m_translation;
  updateIfDirty();
  const Vec3f w = getWorldPosition();
  // Cell roots take no part in the composed matrices, so relative to one the world position is the
  // answer.
  if (r->isCellRoot()) return w;
  r->updateIfDirty();
  Vec3f out;
  Matrix4::inverseTransformPoint(out, w, r->getWorldMatrix());
  return out;
}

void ZytMover::setPositionRelativeTo(const ZytOIDRefBase& reference, const Vec3f& position) {
  invalidate(false, false);
  setModified(true);
  Vec3f p = position;
  StorablePtr hold;
  ZytMover* r = referenceIsLocal(reference) ? nullptr : referenceMover(reference, hold);
  if (r) {
    // The climb refreshes the parent's slot along with this one, so the parent's matrix can be
    // used below without a call of its own.
    updateIfDirty();
    if (!r->isCellRoot()) {
      r->updateIfDirty();
      Vec3f q;
      // From reference space to world, then into the parent's space. Without rotations, a
      // reference at (3, 0, 0), a parent at (10, 0, 0) and a position of (1, 0, 0) give world (4,
      // 0, 0) and a translation of (-6, 0, 0).
      Matrix4::transformPoint(q, p, r->getWorldMatrix());
      p = q;
    }
    StorablePtr parentHold;
    ZytMover* parent = load(m_parent, parentHold);
    if (parent && !parent->isCellRoot()) {
      Vec3f q;
      Matrix4::inverseTransformPoint(q, p, parent->getWorldMatrix());
      p = q;
    }
  }
  m_translation = p;
  setLocalDirty();
  pushBinding();
}

Quat4f ZytMover::getRotationRelativeTo(const ZytOIDRefBase& reference) {
  StorablePtr hold;
  ZytMover* r = referenceIsLocal(reference) ? nullptr : referenceMover(reference, hold);
  if (!r) return m_rotation;
  updateIfDirty();
  Matrix4 w = getWorldMatrix();
  if (!r->isCellRoot()) {
    r->updateIfDirty();
    // World rotation times the inverse of the reference's leaves the part that is this mover's
    // relative to it.
    Matrix4::multiplyByInverse(w, w, r->getWorldMatrix());
  }
  Quat4f q;
  Quat4f::fromMatrix4(q, w, true);
  return q;
}

void ZytMover::setRotationRelativeTo(const ZytOIDRefBase& reference, const Quat4f& rotation) {
  invalidate(false, false);
  setModified(true);
  StorablePtr hold;
  ZytMover* r = referenceIsLocal(reference) ? nullptr : referenceMover(reference, hold);
  if (!r) {
    m_rotation = rotation;
  } else {
    updateIfDirty();
    Matrix4 m;
    Matrix4::setIdentity(m);
    Matrix4::setRotationFromQuat(m, rotation);
    if (!r->isCellRoot()) {
      r->updateIfDirty();
      // The same route as for positions: by the reference's matrix to world, then by the parent's
      // inverse to local. A parent that is a cell root needs no second step.
      Matrix4::multiply(m, m, r->getWorldMatrix());
    }
    StorablePtr parentHold;
    ZytMover* parent = load(m_parent, parentHold);
    if (parent && !parent->isCellRoot()) Matrix4::multiplyByInverse(m, m, parent->getWorldMatrix());
    Quat4f::fromMatrix4(m_rotation, m, true);
  }
  setLocalDirty();
  pushBinding();
}

namespace {

enum MotionField { VELOCITY, SPIN_AXIS };

Vec3f& motionField(ZytMover::Motion* m, MotionField f) { return f == VELOCITY ? m->velocity : m->spinAxis; }

}  // namespace

// The motion vectors relative to a reference: set applies the inverse of
// this mover's rotation first and the reference's rotation second; get
// the reverse.
static void setMotionVector(ZytMover* self, const ZytOIDRefBase& reference, bool local, const Vec3f& v,
                            MotionField field) {
  // Creates the motion record if there is none, which also registers the mover as animated. When
  // it cannot be allocated, the vector is not set.
  ZytMover::Motion* motion = self->getMotion();
  if (!motion) return;
  StorablePtr hold;
  ZytMover* r = local ? nullptr : ZytMover::load(reference, hold);
  if (!r) {
    motionField(motion, field) = v;
  } else {
    self->updateIfDirty();
    Vec3f t;
    Matrix4::inverseRotateVector(t, v, self->getWorldMatrix());
    if (r->isCellRoot()) {
      motionField(motion, field) = t;
    } else {
      r->updateIfDirty();
      Vec3f u;
      Matrix4::rotateVector(u, t, r->getWorldMatrix());
      motionField(motion, field) = u;
    }
  }
  self->setModified(true);
}

static Vec3f getMotionVector(ZytMover* self, const ZytOIDRefBase& reference, bool local, MotionField field) {
  const ZytMover::Motion* motion = self->motion();
  // Reading does not create a motion record: a mover without one has zero vectors.
  if (!motion) return Vec3f{0, 0, 0};
  const Vec3f value = field == VELOCITY ? motion->velocity : motion->spinAxis;
  StorablePtr hold;
  ZytMover* r = local ? nullptr : ZytMover::load(reference, hold);
  if (!r) return value;
  self->updateIfDirty();
  Vec3f t;
  Matrix4::rotateVector(t, value, self->getWorldMatrix());
  if (r->isCellRoot()) return t;
  r->updateIfDirty();
  Vec3f u;
  Matrix4::inverseRotateVector(u, t, r->getWorldMatrix());
  return u;
}

Vec3f ZytMover::getVelocityRelativeTo(const ZytOIDRefBase& reference) {
  return getMotionVector(this, reference, referenceIsLocal(reference), VELOCITY);
}

void ZytMover::setVelocityRelativeTo(const ZytOIDRefBase& reference, const Vec3f& velocity) {
  setMotionVector(this, reference, referenceIsLocal(reference), velocity, VELOCITY);
}

Vec3f ZytMover::getSpinAxisRelativeTo(const ZytOIDRefBase& reference) {
  return getMotionVector(this, reference, referenceIsLocal(reference), SPIN_AXIS);
}

void ZytMover::setSpinAxisRelativeTo(const ZytOIDRefBase& reference, const Vec3f& axis) {
  setMotionVector(this, reference, referenceIsLocal(reference), axis, SPIN_AXIS);
}

void ZytMover::setSpinRate(float rate) {
  Motion* m = getMotion();
  if (!m) return;
  m->spinRate = rate;
  setModified(true);
}

ZytMover::Motion* ZytMover::getMotion() {
  if (!m_motion) {
    m_motion = new (std::nothrow) Motion();
    if (!m_motion) return nullptr;
    // A mover with motion has to be stepped continuously, so it is registered as animated when the
    // record appears, even while its vectors are still zero.
    invalidate(true, false);
    setModified(true);
  }
  return m_motion;
}

// ---- cell and registration -------------------------------------------------

ZytOIDRef<> ZytMover::getCellRef() { return cellRefAt(0); }

// Answers from the stored cell, tracing it again first if it is dirty, and otherwise asks up the
// parents. The answer is offered to cacheCellRef, which keeps it for the kinds of mover that store
// a cell. Null means that no ancestor knew one, or that the parents loop.
ZytOIDRef<> ZytMover::cellRefAt(u32 depth) {
  if (!m_cell.isNull()) {
    if (hasFlags(MoverCellDirty)) refreshCell();
    return m_cell;
  }
  StorablePtr hold;
  ZytMover* p = load(m_parent, hold);
  if (!p || (depth == kLoopCheckDepth && parentsLoop())) return ZytOIDRef<>();
  const ZytOIDRef<> c = !p->m_cell.isNull() && !p->hasFlags(MoverCellDirty) ? p->m_cell : p->cellRefAt(depth + 1);
  cacheCellRef(c);
  return c;
}

ZytOIDRef<> ZytMover::currentCell() {
  if (!m_cell.isNull() && !hasFlags(MoverCellDirty)) return m_cell;
  return getCellRef();
}

void ZytMover::cacheCellRef(const ZytOIDRefBase& cell) {
  // Movers outside these three kinds derive their cell from the parent on demand, so they have no
  // copy that could go stale when an ancestor changes cell.
  if (!m_bodies && !isCellRoot() && !hasFlags(MoverTopLevel)) return;
  if (m_cell == cell) return;
  m_cell = cell;
  setModified(true);
}

// Sees to it that the mover is stepped: once, or with continuous at every step from now on. It
// climbs to the highest mover not yet due for an update and registers that one's whole subtree, so
// matrices are made from the top down. force skips the test for flags already set on this mover.
void ZytMover::invalidate(bool continuous, bool force) {
  if (!force) {
    if (hasFlags(MoverAnimated)) return;
    if (!continuous && hasFlags(MoverUpdateOnce)) return;
  }
  StorablePtr cellHold;
  if (!continuous) {
    ZytCell* c = cellOf(currentCell(), cellHold);
    // A single update is dropped when the cell is inactive or its lists are not registered;
    // LocalDirty still lets updateIfDirty find the change. Continuous requests go on, since their
    // flag has to be set either way.
    if (!c || !c->isActive() || !c->pending() || !c->pending()->registered()) return;
  }
  ZytMover* top = this;
  StorablePtr topHold(this);
  StorablePtr parentHold;
  ZytMover* p = load(m_parent, parentHold);
  for (u32 depth = 0; p; ++depth) {
    if (top->hasFlags(MoverTopLevel)) break;
    // A parent already due for an update ends the climb: top is then registered under that
    // parent's matrix slot.
    if (p->hasFlags(MoverAnimated)) break;
    if (!continuous && p->hasFlags(MoverUpdateOnce)) break;
    // A chain that closes on itself has no top to register.
    if (depth == kLoopCheckDepth && parentsLoop()) return;
    top = p;
    // topHold must take over the mover before parentHold is reused, as load releases it.
    topHold = parentHold;
    p = load(top->m_parent, parentHold);
  }
  ZytCell* c = cellOf(top->currentCell(), cellHold);
  if (c && c->isActive() && c->pending() && c->pending()->registered())
    top->registerSubtreeWithCell(p ? p->matrixHandle() : (u16)ZY_NO_MATRIX_HANDLE, c->pending());
  top->setFlagsInSubtree(continuous ? MoverAnimated : MoverUpdateOnce, true);
}

void ZytMover::registerTreeWithCell(ZytCellPendingLists* lists) {
  // No parent slot: the root's local matrix serves as its world matrix.
  registerSubtreeWithCell(ZY_NO_MATRIX_HANDLE, lists);
}

void ZytMover::registerSubtreeWithCell(u16 parentHandle, ZytCellPendingLists* lists) {
  registerSubtreeWithCell(parentHandle, lists, nullptr);
}

void ZytMover::registerSubtreeWithCell(u16 parentHandle, ZytCellPendingLists* lists, const Descent* up) {
  const Descent here(this, up);
  if (!lists || here.ends()) return;
  // The mover goes in ahead of its bodies and children, which are entered with its slot as their
  // parent matrix and need that slot filled first.
  lists->add(parentHandle, this);
  // Not listed for want of memory: neither are its bodies and children,
  // which would step under a matrix it has not made (the next pass lists
  // the whole cell again).
  if (!lists->registered()) return;
  for (u32 i = 0; i < getBodyCount(); ++i) {
    StorablePtr hold;
    if (ZytBody* b = bodyOf(m_bodies->bodyRefs[i], hold)) lists->add(matrixHandle(), b);
  }
  ChildWalk children(this);
  while (ZytMover* c = children.next()) c->registerSubtreeWithCell(matrixHandle(), lists, &here);
}

// ---- the step ---------------------------------------------------------------

void ZytMover::updateInCell(u16 parentHandle, ZytCellPendingLists* lists, MoverStepContext& context, float dt) {
  context.mover = this;
  // Leaving before the mover is listed again takes a frozen mover out of later steps. Its flags,
  // MoverUpdateOnce among them, stay as they were.
  if (hasFlags(MoverFrozen)) return;
  // An animated mover puts itself on the lists again for the next step; one registered for a
  // single update does not.
  if (hasFlags(MoverAnimated) && lists) lists->add(parentHandle, this);
  m_flags &= (u16)~MoverUpdateOnce;
  if (m_motion) {
    const Vec3f& v = m_motion->velocity;
    // A velocity of (2, 0, 0) over dt = 0.5 adds 1 to x. It acts on the local translation, so it
    // is measured in the parent's space.
    if (v.x != 0.0f || v.y != 0.0f || v.z != 0.0f) m_translation = add(m_translation, scaled(v, dt));
  }
  // Sampled after the motion, so a bound translation target overrides what the velocity has just
  // added.
  if (m_binding) pullAnimation();
  if (matrixHandle() != ZY_NO_MATRIX_HANDLE) {
    computeLocalMatrix(nullptr);
    maths()->storeMatrixHandle(matrixHandle());
    // Done in place, local times parent, so the parent must have stepped earlier in this pass.
    if (parentHandle != ZY_NO_MATRIX_HANDLE)
      maths()->multiplyMatrixHandles(matrixHandle(), parentHandle, matrixHandle());
  }
  m_flags &= (u16)~MoverLocalDirty;
  // Left until the slot is filled, because the trace for the cell runs between world positions.
  if (hasFlags(MoverCellDirty)) refreshCell();
  // What follows serves portals, velocity and bodies, so movers that store no cell are finished
  // here.
  if (!m_bodies && !isCellRoot() && !hasFlags(MoverTopLevel)) return;

  Vec3f d{0, 0, 0};
  const Vec3f w = getWorldPosition();
  bool recorded = true;
  // After a reset d stays zero: a jump counts neither as velocity nor as a passage through
  // portals. The reference point starts again from the first body's centre.
  if (hasFlags(MoverResetReference)) {
    if (m_bodies && m_bodies->bodyCount) {
      StorablePtr hold;
      if (ZytBody* b = bodyOf(m_bodies->bodyRefs[0], hold)) {
        const Matrix4 world = getWorldMatrix();
        Matrix4::transformPoint(m_bodies->referencePoint, centreOf(b->localBox()), world);
      }
    }
  } else {
    d = sub(w, m_lastPosition);
    if (Vec3f::dot(d, d) < kMoveThreshold)
      recorded = false;
    else
      stepPortals(w);
  }
  if (recorded) m_lastPosition = w;

  if (m_bodies) {
    Vec3f v{0, 0, 0};
    if (dt != 0.0f) v = scaled(d, 1.0f / dt);
    Vec3f& s = m_bodies->smoothedVelocity;
    // A running average, seven parts old to one part new. From rest, a steady speed of 8 gives 1
    // after the first step and 1.875 after the second.
    s = Vec3f{(s.x * 7 + v.x) * 0.125f, (s.y * 7 + v.y) * 0.125f, (s.z * 7 + v.z) * 0.125f};
    const ZytOIDRef<> cell = currentCell();
    StorablePtr hold;
    if (ZytCell* c = cellOf(cell, hold)) {
      if (context.cell != c) context.cell = c;
    }
    context.velocity = s;
    if (m_bodies->bodyCell != cell) m_bodies->bodyCell = cell;
  }
  // Cleared last, because the reset branch above reads it.
  m_flags &= (u16)~MoverResetReference;
}

// The mover moved by at least 0.01: test the portals its bodies' centre
// (or its own position) swept past.
void ZytMover::stepPortals(const Vec3f& w) {
  StorablePtr cellHold;
  ZytCell* cell = cellOf(currentCell(), cellHold);
  // Without a loaded cell and its index there are no portals to test.
  if (!cell || !cell->index()) return;
  Vec3f newPoint, oldPoint;
  if (m_bodies) {
    Box3f b;
    Box3f::setEmpty(b);
    const Matrix4 world = getWorldMatrix();
    for (u32 i = 0; i < m_bodies->bodyCount; ++i) {
      StorablePtr hold;
      ZytBody* body = bodyOf(m_bodies->bodyRefs[i], hold);
      if (!body) continue;
      Vec3f c;
      Matrix4::transformPoint(c, centreOf(body->localBox()), world);
      Box3f::extendByPoint(b, c);
    }
    // With no body that can be loaded the box stays invalid, and the mover's own position stands
    // in for the centre.
    newPoint = Box3f::isValid(b) ? centreOf(b) : w;
    oldPoint = m_bodies->referencePoint;
    // The old point has just been read; the new one becomes the start of the next sweep.
    m_bodies->referencePoint = newPoint;
  } else {
    newPoint = w;
    oldPoint = m_lastPosition;
  }
  Box3f swept;
  Box3f::setEmpty(swept);
  Box3f::extendByPoint(swept, oldPoint);
  Box3f::extendByPoint(swept, newPoint);
  MathsManager* mm = maths();
  // boxOverlaps compares with the box loaded into the maths manager. crossPortals may replace that
  // box, so it is stored before the call and loaded again after it.
  mm->loadBox(swept);
  const ZytBodyPtrList& portals = cell->index()->portalInstances();
  for (u32 i = 0; i < portals.count(); ++i) {
    const StorablePtr portal = portals[i];
    ZytPortalInstance* instance = static_cast<ZytPortalInstance*>(portal.get());
    if (!instance || !mm->boxOverlaps(instance->worldBox())) continue;
    Box3f saved;
    mm->storeBox(saved);
    crossPortals(instance, newPoint, oldPoint);
    mm->loadBox(saved);
  }
}

void ZytMover::crossPortals(ZytPortalInstance* portal, const Vec3f& newPoint, const Vec3f& oldPoint) {
  // Changes the cell if the path from oldPoint to newPoint really passed through the portal. Three
  // things must hold: the portal is enabled with a destination that can be had, the new point is
  // no longer in front of it, and the ray between the points hits it within the distance moved.
  if (!portal || portal->getDestinationRef().isNull() || portal->hasCaps(CapsDisabled)) return;
  const StorablePtr destination = portal->getDestinationCell();
  if (destination.isNull()) return;
  StorablePtr parentHold;
  ZytMover* portalMover = load(portal->parentRef(), parentHold);
  StorablePtr geomHold;
  ZytPortal* geom = portal->portal(geomHold);
  if (!portalMover || !geom) return;
  Vec3f p;
  // The front test is made in the portal's own space, so the point goes through the inverse of the
  // portal mover's matrix.
  Matrix4::inverseTransformPoint(p, newPoint, portalMover->getWorldMatrix());
  if (geom->isInFront(p)) return;
  Vec3f dir = sub(newPoint, oldPoint);
  const float len2 = Vec3f::dot(dir, dir);
  const float len = len2 > 0.0f ? std::sqrt(len2) : 0.0f;
  dir = scaled(dir, invSqrt(len2));
  Ray ray;
  ray.origin = oldPoint;
  ray.direction = dir;
  Ray::init(ray);
  ZytRayHit hit;
  hit.distance = len;
  if (!portal->intersectRay(ray, true, 0, nullptr, &hit, 0.0f, len)) return;
  cacheCellRef(destination->record());
  // For a top-level mover the change is also queued with the world, as its parent link still
  // belongs to the old cell.
  if (hasFlags(MoverTopLevel)) ZytWorld::instance()->queueCellChange(record());
}

void ZytMover::refreshCell() { refreshCell(nullptr); }

void ZytMover::refreshCell(const Descent* up) {
  const Descent here(this, up);
  if (here.ends()) return;
  updateIfDirty();
  // Cleared before the children are visited: they ask this mover for its cell, and a flag still
  // set would start the same refresh again.
  m_flags &= (u16)~MoverCellDirty;
  // Parent before children, since each child's trace starts in the cell its parent has just been
  // given.
  updateCellMembership();
  ChildWalk children(this);
  while (ZytMover* c = children.next()) c->refreshCell(&here);
}

void ZytMover::updateCellMembership() {
  // A top-level mover's cell comes from its parent link and from portals crossed in the step, so
  // it is not traced.
  if (hasFlags(MoverTopLevel)) return;
  StorablePtr parentHold;
  ZytMover* parent = load(m_parent, parentHold);
  if (!parent) return;
  if (hasFlags(MoverLocalDirty)) {
    recomputeWorldTransform();
    m_flags |= MoverResetReference;
  }
  const Vec3f pp = parent->getWorldPosition();
  const Vec3f mp = getWorldPosition();
  float dist = Vec3f::distance(pp, mp);
  // Written to catch NaN as well as zero. Without a usable distance there is no direction to
  // trace, and the parent's cell is taken.
  if (!(dist > 0.0f) || !std::isfinite(dist)) {
    cacheCellRef(parent->currentCell());
    return;
  }
  const Vec3f dir = scaled(sub(mp, pp), 1.0f / dist);
  Ray ray;
  ray.origin = pp;
  ray.direction = dir;
  Ray::init(ray);
  ZytRayHit hit;
  hit.distance = dist;
  // Follows the line from parent to mover through the parent's cell. If nothing is hit, the mover
  // is in that cell; the first portal with a destination puts it in the destination; other bodies
  // are stepped past.
  for (;;) {
    const ZytOIDRef<> parentCell = parent->currentCell();
    StorablePtr cellHold;
    ZytCell* cell = cellOf(parentCell, cellHold);
    if (!cell || !cell->query(ray, true, RayDetailBody, nullptr, &hit)) {
      cacheCellRef(parentCell);
      return;
    }
    StorablePtr bodyHold;
    hit.body.deref(bodyHold);
    ZytPortalInstance* portal =
        ZytPortalInstance::isPortalInstance(bodyHold.get()) ? static_cast<ZytPortalInstance*>(bodyHold.get()) : nullptr;
    if (portal && !portal->getDestinationRef().isNull()) {
      const StorablePtr destination = portal->getDestinationCell();
      cacheCellRef(destination.isNull() ? ZytOIDRef<>() : ZytOIDRef<>(destination->record()));
      return;
    }
    // Step past the body (a portal leading nowhere too): every step uses
    // up the distance to the hit and the step beyond it, so the trace ends.
    dist -= hit.distance + kTraceStep;
    // With 10 to go and a hit at 4, the remainder is 5.99 and the ray starts again 0.01 beyond the
    // hit. Once nothing is left, no portal lay in between.
    if (!(dist > 0.0f)) {
      cacheCellRef(parentCell);
      return;
    }
    ray.origin = add(hit.point, scaled(dir, kTraceStep));
    Ray::init(ray);
    // The hit is reused by the next query, so the old body is let go and the distance set back to
    // what remains.
    hit.body.release();
    hit.distance = dist;
  }
}

void ZytMover::pullAnimation() {
  if (!m_binding || !m_binding->playback) return;
  World::ZytPlayback* playback = m_binding->playback;
  const Vec4f& basis = playback->timeBasis();
  World::ZytPlaybackTarget* states[3] = {m_binding->translationState, m_binding->rotationState,
                                         m_binding->scaleState};
  // Targets with a track are sampled first. One without a track keeps its value, normally what
  // pushBinding wrote, and the copies below then put that value back into the mover.
  for (World::ZytPlaybackTarget* s : states)
    if (s && s->track) World::ZytAnimation::sampleTrack(s->track, basis, s->value, s->keyIndex);
  if (const World::ZytPlaybackTarget* t = m_binding->translationState)
    m_translation = Vec3f{t->value.x, t->value.y, t->value.z};
  if (const World::ZytPlaybackTarget* r = m_binding->rotationState) {
    const Vec4f& q = r->value;
    const float len2 = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    const float inv = invSqrt(len2);
    // A zero (or broken) sample keeps the previous rotation.
    if (inv != 0.0f && std::isfinite(inv) && std::isfinite(len2))
      m_rotation = Quat4f{q.x * inv, q.y * inv, q.z * inv, q.w * inv};
  }
  if (const World::ZytPlaybackTarget* s = m_binding->scaleState) {
    m_scale = Vec3f{s->value.x, s->value.y, s->value.z};
    // MoverScaled is judged again just for a scale driven by a track; for others the flag stays as
    // setScale left it.
    if (s->track) {
      if (scaleIsScaling(m_scale))
        m_flags |= MoverScaled;
      else
        m_flags &= (u16)~MoverScaled;
    }
  }
}

void ZytMover::unbind(bool pull) {
  // A binding can name a playback that could not be loaded. There are no targets to return then,
  // but the reference still has to go.
  if (!m_binding || !m_binding->playback) {
    if (m_binding) {
      m_binding->playbackRef.release();
      m_binding->playbackHold.release();
      m_binding->playback = nullptr;
    }
    return;
  }
  // One last sample leaves the mover in the pose the playback had reached.
  if (pull) {
    pullAnimation();
    m_flags |= MoverLocalDirty;
  }
  World::ZytPlayback* playback = m_binding->playback;
  World::ZytPlaybackTarget** states[3] = {&m_binding->translationState, &m_binding->rotationState,
                                          &m_binding->scaleState};
  // Targets go back while playbackHold still keeps the playback alive; that hold is the last thing
  // released. The binding object stays for the next playback.
  for (World::ZytPlaybackTarget** s : states) {
    if (*s) playback->releaseTarget(*s);
    *s = nullptr;
  }
  m_binding->playbackRef.release();
  m_binding->playback = nullptr;
  m_binding->playbackHold.release();
}

// The binding (made when the mover has none), the new playback and its
// three target states are had before anything changes; without them
// ZY_E_OUTOFMEMORY, the mover as it was. A target past the playback's ids
// is none.
ZyResult ZytMover::bindPlayback(const ZytOIDRefBase& playback, u32 target) {
  Binding* made = nullptr;
  if (!m_binding) {
    made = new (std::nothrow) Binding();
    if (!made) return ZY_E_OUTOFMEMORY;
  }
  // The playback already named changes nothing. A new binding compares equal when the playback
  // asked for is null; it is then installed empty.
  if ((made ? made : m_binding)->playbackRef == playback) {
    if (made) {
      m_binding = made;
      invalidate(true, false);
    }
    return ZY_OK;
  }
  // Noted before the playback is loaded, so a refusal during the load or while acquiring a target
  // is seen by the one test below.
  const u32 refused = Utils::Allocator::refusedRequests();
  StorablePtr hold;
  if (!playback.isNull()) playback.deref(hold);
  World::ZytPlayback* p = dynamic_cast<World::ZytPlayback*>(hold.get());
  World::ZytPlaybackTarget* states[3] = {nullptr, nullptr, nullptr};
  // Three ids in a row serve translation, rotation and scale: target 12 takes 12, 13 and 14.
  for (u32 i = 0; p && i < 3; ++i) states[i] = p->acquireTarget(target + i);
  if (Utils::refusedSince(refused)) {
    for (World::ZytPlaybackTarget* s : states)
      if (s) p->releaseTarget(s);
    delete made;
    return ZY_E_OUTOFMEMORY;
  }
  if (made) {
    m_binding = made;
    invalidate(true, false);
  }
  // The old playback is let go after the new targets are in hand, and its last pose is kept in the
  // mover.
  if (m_binding->playback) unbind(true);
  if (playback.isNull()) return ZY_OK;
  m_binding->playbackRef = playback;
  m_binding->baseTarget = target;
  // A playback that cannot be had drives nothing.
  if (!p) return ZY_OK;
  m_binding->playbackHold = hold;
  m_binding->playback = p;
  m_binding->translationState = states[0];
  m_binding->rotationState = states[1];
  m_binding->scaleState = states[2];
  // Writes the current pose into the new targets, so one without a track leaves the mover as it is
  // and does not overwrite it with an unrelated value.
  pushBinding();
  return ZY_OK;
}

// Also returns a playback that was asked for but could not be loaded.
ZytOIDRef<> ZytMover::getPlayback() const { return m_binding ? m_binding->playbackRef : ZytOIDRef<>(); }

// The counterpart of pullAnimation: local values go out to the targets. The setters call it after
// a change, and it does nothing while no playback is attached.
void ZytMover::pushBinding() {
  if (!m_binding || !m_binding->playback) return;
  if (World::ZytPlaybackTarget* t = m_binding->translationState)
    t->value = Vec4f{m_translation.x, m_translation.y, m_translation.z, 1.0f};
  if (World::ZytPlaybackTarget* r = m_binding->rotationState)
    r->value = Vec4f{m_rotation.x, m_rotation.y, m_rotation.z, m_rotation.w};
  if (World::ZytPlaybackTarget* s = m_binding->scaleState)
    s->value = Vec4f{m_scale.x, m_scale.y, m_scale.z, 1.0f};
}
