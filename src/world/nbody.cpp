#include "world/nbody.h"

#include <algorithm>
#include <functional>
#include <new>

#include "draw/draw.h"
#include "maths/fastmaths.h"
#include "utils/log.h"
#include "world/body.h"
#include "world/cell.h"
#include "world/mover.h"
#include "world/portal.h"
#include "world/services.h"
#include "world/world.h"

namespace {

const char kSource[] = "nbody";
// The world's coordinate limit: boxes beyond it are never found.
const float kLimit = 4000000.0f;

ZytBody* bodyOfItem(const NBTreeItem& item) { return item.body.as<ZytBody>(); }

struct Collector {
  ZytBodyPtrList* out;
  u32 limit;    // 0: no limit
  bool full;    // a further body was met past the limit
  bool intersectableOnly;
  bool failed;  // a body could not be appended for want of memory
};

int collectBody(const NBTreeItem& item, void* argument) {
  Collector* c = static_cast<Collector*>(argument);
  ZytBody* b = bodyOfItem(item);
  if (!b) return 1;
  if (c->intersectableOnly && !b->hasCaps(CapsIntersectable)) return 1;
  if (c->limit && c->out->count() >= c->limit) {
    c->full = true;
    return 0;
  }
  if (c->out->append(item.body) < 0) {
    c->failed = true;
    return 0;
  }
  return 1;
}

void removeFrom(ZytBodyPtrList& list, ZytBody* body) {
  for (u32 i = 0; i < list.count(); ++i) {
    if (list[i].get() == body) {
      list.removeAt(i);
      return;
    }
  }
}

// A body is no neighbour of itself, however often it is indexed.
void removeEvery(ZytBodyPtrList& list, ZytBody* body) {
  for (u32 i = list.count(); i-- > 0;)
    if (list[i].get() == body) list.removeAt(i);
}

// An old neighbour, and whether it is a neighbour still.
struct Neighbour {
  ZytStorableBase* body;
  bool gone;
  bool operator<(const Neighbour& o) const { return std::less<const ZytStorableBase*>()(body, o.body); }
  bool operator==(const Neighbour& o) const { return body == o.body; }
};

s32 indexIn(const ZytBodyPtrList& list, const ZytStorableBase* body) {
  for (u32 i = 0; i < list.count(); ++i)
    if (list[i].get() == body) return (s32)i;
  return -1;
}

u32 portalCount(const ZytBodyPtrList& list) {
  u32 n = 0;
  for (u32 i = 0; i < list.count(); ++i)
    if (list[i].as<ZytBody>()->typeId() == ZytPortalInstance::TYPE_ID) ++n;
  return n;
}

bool lightContact(ZytBody* a, ZytBody* b) {
  const u32 lit = CapsLightable | CapsVisible;
  return (a->hasCaps(CapsLightSource) || b->hasCaps(CapsLightSource)) &&
         ((a->capsFlags() & lit) == lit || (b->capsFlags() & lit) == lit);
}

// How often the body occurs in list[0, end).
u32 occurrences(const ZytBodyPtrList& list, const ZytStorableBase* body, u32 end) {
  u32 n = 0;
  for (u32 i = 0; i < end; ++i)
    if (list[i].get() == body) ++n;
  return n;
}

// Whether the light contacts of a move to the neighbours b surely find
// room: each neighbour new to a body counted as an entry more for both.
bool contactRoomSure(ZytBody* body, const ZytBodyPtrList& b) {
  u32 entries = body->getContactCount();
  for (u32 i = 0; i < b.count(); ++i) {
    ZytBody* other = b[i].as<ZytBody>();
    if (!lightContact(body, other)) continue;
    if (!other->contactReports(body) && !other->hasContactRoom(other->getContactCount() + 1)) return false;
    if (!body->contactReports(other) && !body->hasContactRoom(++entries)) return false;
  }
  return true;
}

// Takes the room for the light contacts a move from the neighbours a to b
// adds, in the order the walk adds them (with memory the requests are
// those the adds would make). The list form of the walk parts the old
// pairs first and matches each occurrence of an old neighbour; the sorted
// form adds first and matches each old neighbour once.
bool reserveContacts(ZytBody* body, const ZytBodyPtrList& a, const ZytBodyPtrList& b, bool sorted) {
  u32 entries = body->getContactCount();
  if (!sorted) {
    for (u32 i = 0; i < a.count(); ++i) {
      ZytBody* other = a[i].as<ZytBody>();
      if (!lightContact(body, other) || occurrences(a, other, i)) continue;
      const u32 was = occurrences(a, other, a.count()), is = occurrences(b, other, b.count());
      const u32 reports = body->contactReports(other);
      if (was > is && reports && reports <= was - is) --entries;
    }
  }
  for (u32 i = 0; i < b.count(); ++i) {
    ZytBody* other = b[i].as<ZytBody>();
    if (!lightContact(body, other)) continue;
    // A new pair: the first occurrence past those matched with old ones.
    const u32 was = occurrences(a, other, a.count());
    if (occurrences(b, other, i) != (sorted ? std::min(was, 1u) : was)) continue;
    if (!other->contactReports(body) && !other->reserveContacts(other->getContactCount() + 1)) return false;
    if (!body->contactReports(other) && !body->reserveContacts(++entries)) return false;
  }
  return true;
}

bool hearing(ZytBody* microphone, ZytBody* emitter) {
  return microphone->hasCaps(CapsMicrophone) && emitter->hasCaps(CapsSoundEmitter);
}

// Whether a neighbour of b hears the body or is heard by it.
bool hearsAny(ZytBody* body, const ZytBodyPtrList& b) {
  for (u32 i = 0; i < b.count(); ++i) {
    ZytBody* other = b[i].as<ZytBody>();
    if (hearing(body, other) || hearing(other, body)) return true;
  }
  return false;
}

// Takes the room for the hearings that the neighbours b may add, each new
// sound of a microphone counted once, in the order the walk hears them.
bool reserveHearing(ZytBody* body, const ZytBodyPtrList& b) {
  u32 extra = 0;
  for (u32 i = 0; i < b.count(); ++i) {
    ZytBody* other = b[i].as<ZytBody>();
    if (occurrences(b, other, i)) continue;
    if (hearing(body, other)) {
      const s32 r = World::ZytMicrophone::roomToHear(body->record(), other->record(), extra);
      if (r < 0) return false;
      extra += (u32)r;
    }
    if (hearing(other, body) && World::ZytMicrophone::roomToHear(other->record(), body->record(), 0) < 0) return false;
  }
  return true;
}

}  // namespace

NBody::NBody() : m_flags(0), m_updateCount(0) {}

NBody::~NBody() { clearTree(); }

void NBody::rangeOf(const Box3f& box, float lo[6], float hi[6]) {
  lo[0] = lo[1] = lo[2] = -kLimit;
  lo[3] = box.min.x;
  lo[4] = box.min.y;
  lo[5] = box.min.z;
  hi[0] = box.max.x;
  hi[1] = box.max.y;
  hi[2] = box.max.z;
  hi[3] = hi[4] = hi[5] = kLimit;
}

void NBody::rebuildIfNeeded(bool forced) {
  if (!(m_flags & REBUILD_REQUESTED)) return;
  m_flags &= ~(u32)REBUILD_REQUESTED;
  if (!forced && m_updateCount < REBUILD_AFTER) return;
  m_tree.rebuild();
  m_updateCount = 0;
}

bool NBody::collectOverlaps(const Box3f& box, ZytBodyPtrList& out) const {
  float lo[6], hi[6];
  rangeOf(box, lo, hi);
  Collector c{&out, 0, false, false, false};
  m_tree.query(lo, hi, &collectBody, &c);
  return !c.failed;
}

ZytBodyPtrList* NBody::typedList(u32 type) {
  if (type == ZytPortalInstance::TYPE_ID) return &m_portalInstances;
  if (type == ZytBody::MICROPHONE_TYPE_ID) return &m_microphones;
  return nullptr;
}

void NBody::insertItem(NBTreeNode* node, ZytBody* body) {
  m_tree.insertNode(node);
  // The room was reserved with the node.
  if (ZytBodyPtrList* typed = typedList(body->typeId())) (void)typed->append(node->item.body);
  ++m_updateCount;
}

bool NBody::update(ZytBody* body, const Box3f* oldBox, const Box3f* newBox, ZytBodyPtrList& separated,
                   ZytBodyPtrList& touched, ZytBodyPtrList& still, bool* wanting) {
  if (oldBox == newBox) {
    Utils::Log::writeNamed(nullptr, Utils::LOG_INFO, "render", -1, kSource, 562,
                           "NBody update old box and new box the same");
    return false;
  }
  if (!body) return false;
  StorablePtr hold(body);
  // The new entry's memory first: without it nothing changes.
  NBTreeNode* entry = nullptr;
  if (newBox) {
    NBTreeItem probe;
    probe.box = *newBox;
    probe.body.construct(body);
    NBTreeNode* found = nullptr;
    if (m_tree.find(probe, &found)) return false;
    ZytBodyPtrList* typed = typedList(body->typeId());
    entry = NBTree::makeNode(probe);
    if (!entry || (typed && !typed->reserve(typed->count() + 1))) {
      NBTree::dropNode(entry);
      if (wanting) *wanting = true;
      return false;
    }
  }
  // Both neighbour lists before anything changes: a move with either list
  // cut short would report fewer pairs. A removal only marks the entry
  // dead, so the walks see the same bodies in the same order after it.
  ZytBodyPtrList a, b;
  if ((oldBox && !collectOverlaps(*oldBox, a)) || (newBox && !collectOverlaps(*newBox, b))) {
    NBTree::dropNode(entry);
    if (wanting) *wanting = true;
    return false;
  }
  removeEvery(a, body);
  removeEvery(b, body);
  // Room for every portal report, so that none is dropped on the way.
  const u32 portalsBefore = portalCount(a), portalsAfter = portalCount(b);
  if ((portalsBefore && !separated.reserve(separated.count() + portalsBefore)) ||
      (portalsAfter && !touched.reserve(touched.count() + portalsAfter)) ||
      (portalsBefore && portalsAfter && !still.reserve(still.count() + std::min(portalsBefore, portalsAfter)))) {
    NBTree::dropNode(entry);
    if (wanting) *wanting = true;
    return false;
  }
  // Many neighbours: the old ones sorted by identity, each found by a
  // binary search. Without memory for the sort, each is looked up in turn.
  const bool many = a.count() >= 6 && b.count() >= 6;
  Neighbour* before = nullptr;
  // Room for the light contacts and hearings, so that none is dropped on
  // the way; taken only for a move that will be made (the old entry is
  // there).
  const bool roomy = contactRoomSure(body, b);
  const bool hears = hearsAny(body, b);
  if (!roomy || hears) {
    NBTreeItem old;
    NBTreeNode* found = nullptr;
    if (oldBox) {
      old.box = *oldBox;
      old.body.construct(body);
    }
    if (oldBox && !m_tree.find(old, &found)) {
      NBTree::dropNode(entry);
      return false;
    }
    if (!roomy) before = many ? new (std::nothrow) Neighbour[a.count()] : nullptr;
    if ((!roomy && !reserveContacts(body, a, b, before != nullptr)) || (hears && !reserveHearing(body, b))) {
      delete[] before;
      NBTree::dropNode(entry);
      if (wanting) *wanting = true;
      return false;
    }
  }
  if (oldBox && !takeOut(body, *oldBox)) {
    delete[] before;
    NBTree::dropNode(entry);
    return false;
  }
  // One walk for all three: an insertion is a move from no neighbours, a
  // removal a move to none.
  if (entry) insertItem(entry, body);
  if (roomy && many) before = new (std::nothrow) Neighbour[a.count()];
  // The portal lists' appends below use the room reserved above.
  if (!before) {
    for (u32 i = 0; i < a.count(); ++i) {
      ZytBody* other = a[i].as<ZytBody>();
      const bool portal = other->typeId() == ZytPortalInstance::TYPE_ID;
      const s32 at = indexIn(b, other);
      if (at >= 0) {
        if (portal) (void)still.append(a[i]);
        b.removeAt((u32)at);
      } else {
        if (portal) (void)separated.append(a[i]);
        onPairSeparated(body, other);
      }
    }
    for (u32 i = 0; i < b.count(); ++i) {
      ZytBody* other = b[i].as<ZytBody>();
      if (other->typeId() == ZytPortalInstance::TYPE_ID) (void)touched.append(b[i]);
      onPairTouching(body, other);
    }
    return true;
  }
  for (u32 i = 0; i < a.count(); ++i) before[i] = Neighbour{a[i].get(), false};
  std::sort(before, before + a.count());
  Neighbour* const end = std::unique(before, before + a.count());
  for (u32 i = 0; i < b.count(); ++i) {
    ZytBody* other = b[i].as<ZytBody>();
    const bool portal = other->typeId() == ZytPortalInstance::TYPE_ID;
    Neighbour* it = std::lower_bound(before, end, Neighbour{other, false});
    if (it != end && it->body == other && !it->gone) {
      if (portal) (void)still.append(b[i]);
      it->gone = true;
    } else {
      if (portal) (void)touched.append(b[i]);
      onPairTouching(body, other);
    }
  }
  for (const Neighbour* left = before; left != end; ++left) {
    if (left->gone) continue;
    ZytBody* other = static_cast<ZytBody*>(left->body);
    if (other->typeId() == ZytPortalInstance::TYPE_ID) {
      StorablePtr p(other);
      (void)separated.append(p);
    }
    onPairSeparated(body, other);
  }
  delete[] before;
  return true;
}

bool NBody::takeOut(ZytBody* body, const Box3f& box) {
  NBTreeItem probe;
  probe.box = box;
  probe.body.construct(body);
  if (!m_tree.remove(probe)) return false;
  const u32 type = body->typeId();
  if (type == ZytPortalInstance::TYPE_ID)
    removeFrom(m_portalInstances, body);
  else if (type == ZytBody::MICROPHONE_TYPE_ID)
    removeFrom(m_microphones, body);
  ++m_updateCount;
  return true;
}

namespace {

struct Parting {
  ZytBody* body;
  const Box3f* box;
  NBody::PortalLeft left;
  void* argument;
};

int partFrom(const NBTreeItem& item, void* argument) {
  const Parting* p = static_cast<const Parting*>(argument);
  ZytBody* other = bodyOfItem(item);
  if (other && other != p->body) NBody::onPairSeparated(p->body, other);
  return 1;
}

int leavePortal(const NBTreeItem& item, void* argument) {
  const Parting* p = static_cast<const Parting*>(argument);
  ZytBody* other = bodyOfItem(item);
  if (!other || other == p->body || other->typeId() != ZytPortalInstance::TYPE_ID) return 1;
  const StorablePtr hold(other);
  p->left(p->body, other, *p->box, p->argument);
  return 1;
}

}  // namespace

void NBody::leaveUnlessHome(ZytBody* body, ZytBody* portal, const Box3f& box, void*) {
  ZytPortalInstance* instance = static_cast<ZytPortalInstance*>(portal);
  const StorablePtr behind = instance->getLoadedDestinationCell();
  if (!behind.isNull() && behind->record() == body->cellRef()) return;
  ZytCell::propagateThroughPortal(body, instance, &box, nullptr, false);
}

bool NBody::removeInPlace(ZytBody* body, const Box3f& box, PortalLeft left, void* argument) {
  if (!body) return false;
  StorablePtr hold(body);
  if (!takeOut(body, box)) return false;
  // The walks meet the neighbours in the order update lists them; what they
  // call only marks entries dead, which leaves a walk's way as it was.
  float lo[6], hi[6];
  rangeOf(box, lo, hi);
  Parting p{body, &box, left, argument};
  m_tree.query(lo, hi, &partFrom, &p);
  if (left) m_tree.query(lo, hi, &leavePortal, &p);
  return true;
}

void NBody::onPairTouching(ZytBody* a, ZytBody* b) {
  if (!a || !b) return;
  if (lightContact(a, b)) {
    b->addContact(a);
    a->addContact(b);
  }
  if (a->hasCaps(CapsMicrophone) && b->hasCaps(CapsSoundEmitter)) World::ZytMicrophone::hearSound(a->record(), b->record());
  if (b->hasCaps(CapsMicrophone) && a->hasCaps(CapsSoundEmitter)) World::ZytMicrophone::hearSound(b->record(), a->record());
  if (a->takesPartInTests() && b->takesPartInTests()) ZytWorld::instance()->addTestPair(a, b);
}

void NBody::onPairSeparated(ZytBody* a, ZytBody* b) {
  if (!a || !b) return;
  if (lightContact(a, b)) {
    b->removeContact(a);
    a->removeContact(b);
  }
  if (a->hasCaps(CapsMicrophone) && b->hasCaps(CapsSoundEmitter)) World::ZytMicrophone::loseSound(a->record(), b->record());
  if (b->hasCaps(CapsMicrophone) && a->hasCaps(CapsSoundEmitter)) World::ZytMicrophone::loseSound(b->record(), a->record());
  if (a->takesPartInTests() && b->takesPartInTests()) ZytWorld::instance()->removeTestPair(a, b);
}

namespace {

struct BoxQuery {
  NBody::QueryVisit visit;
  void* argument;
};

int visitTested(const NBTreeItem& item, void* argument) {
  const BoxQuery* q = static_cast<const BoxQuery*>(argument);
  ZytBody* b = bodyOfItem(item);
  if (!b) return 1;
  if (b->takesPartInTests()) return q->visit(item, q->argument, 1);
  if (b->hasCaps(CapsStatic)) return q->visit(item, q->argument, 0);
  return 1;
}

}  // namespace

void NBody::queryBox(const Box3f& box, QueryVisit visit, void* argument) const {
  if (!visit) return;
  float lo[6], hi[6];
  rangeOf(box, lo, hi);
  BoxQuery q{visit, argument};
  m_tree.query(lo, hi, &visitTested, &q);
}

bool NBody::intersectRay(const Ray& ray, bool findNearest, u32 detail, ZytMover* exclude, ZytRayHit* hit) const {
  if (!hit) return false;
  const float end = hit->distance;
  if (!(end >= 0.0f)) return false;
  float t0 = 0.0f, t1 = end;
  for (;;) {
    Box3f segment;
    Box3f::setEmpty(segment);
    Box3f::extendByPoint(segment, Vec3f{ray.origin.x + t0 * ray.direction.x, ray.origin.y + t0 * ray.direction.y,
                                        ray.origin.z + t0 * ray.direction.z});
    Box3f::extendByPoint(segment, Vec3f{ray.origin.x + t1 * ray.direction.x, ray.origin.y + t1 * ray.direction.y,
                                        ray.origin.z + t1 * ray.direction.z});
    float lo[6], hi[6];
    rangeOf(segment, lo, hi);
    ZytBodyPtrList bodies;
    bool batched = t1 - t0 >= 2.0f;
    if (batched) {
      Collector c{&bodies, RAY_BATCH, false, true, false};
      m_tree.query(lo, hi, &collectBody, &c);
      if (c.full) {
        const float half = (t0 + t1) * 0.5f;
        // A halving that no longer shortens the segment walks it whole.
        if (half < t1 && half > t0) {
          t1 = half;
          continue;
        }
        bodies.clear();
        batched = false;
      }
    }
    if (!batched) {
      Collector c{&bodies, 0, false, true, false};
      m_tree.query(lo, hi, &collectBody, &c);
    }
    bool found = false;
    for (u32 i = 0; i < bodies.count(); ++i) {
      ZytBody* b = bodies[i].as<ZytBody>();
      if (!b->intersectRay(ray, findNearest, detail, exclude, hit, t0, t1)) continue;
      found = true;
      if (!findNearest) return true;
      if (hit->distance < t1) t1 = hit->distance;
    }
    if (found) return true;
    if (t1 == end) return false;
    t0 = t1;
    t1 = end;
  }
}

namespace {

// The cell a body's index entry belongs to: its own cell or its mover's.
struct RemovalFilter {
  const ZytOIDRefBase* cellA;
  const ZytOIDRefBase* cellB;
  Utils::Vector<NBTreeItem>* out;
  ZytCell* owner;
  bool failed;  // the list could not grow
};

bool takenForRemoval(const RemovalFilter* f, ZytBody* b) {
  StorablePtr hold;
  ZytMover* m = ZytMover::load(b->parentRef(), hold);
  const ZytOIDRef<> moverCell = m ? m->currentCell() : ZytOIDRef<>();
  if (!f->cellA->isNull()) return b->cellRef() == *f->cellA || moverCell == *f->cellA;
  return moverCell != *f->cellB;
}

int collectForRemoval(const NBTreeItem& item, void* argument) {
  RemovalFilter* f = static_cast<RemovalFilter*>(argument);
  ZytBody* b = bodyOfItem(item);
  if (!b || !takenForRemoval(f, b)) return 1;
  if (f->out->append(item) < 0) {
    f->failed = true;
    return 0;
  }
  return 1;
}

struct Eviction {
  NBody* index;
  RemovalFilter* filter;
};

int evictInPlace(const NBTreeItem& item, void* argument) {
  const Eviction* e = static_cast<const Eviction*>(argument);
  ZytBody* b = bodyOfItem(item);
  if (!b || !takenForRemoval(e->filter, b)) return 1;
  const NBTreeItem taken = item;
  e->index->removeInPlace(b, taken.box, e->filter->owner ? &NBody::leaveUnlessHome : nullptr, nullptr);
  return 1;
}

struct CopyFilter {
  Utils::Vector<NBTreeItem>* out;
  const ZytOIDRefBase* source;  // the cell copied from
};

// A copy that found no memory: the body owes its entries behind its own
// cell's portals to a later step; one of another cell, indexed in the
// source through a portal of its own, those a cell further on too.
void oweCopy(const CopyFilter* f, ZytBody* b) { b->owePortalEntries(b->cellRef() != *f->source); }

int collectForCopy(const NBTreeItem& item, void* argument) {
  CopyFilter* f = static_cast<CopyFilter*>(argument);
  ZytBody* b = bodyOfItem(item);
  if (!b) return 1;
  bool take = b->typeId() == ZytBody::SOUND_INSTANCE_TYPE_ID;
  if (!take) {
    StorablePtr hold;
    ZytMover* m = ZytMover::load(b->parentRef(), hold);
    take = m && m->hasFlags(ZytMover::MoverUpdateOnce | ZytMover::MoverAnimated);
  }
  if (take && f->out->append(item) < 0) oweCopy(f, b);
  return 1;
}

}  // namespace

void NBody::removeBodiesInBox(const Box3f& box, const ZytOIDRefBase& cellA, const ZytOIDRefBase& cellB,
                              ZytCell* owner) {
  Utils::Vector<NBTreeItem> items;
  RemovalFilter f{&cellA, &cellB, &items, owner, false};
  float lo[6], hi[6];
  rangeOf(box, lo, hi);
  m_tree.query(lo, hi, &collectForRemoval, &f);
  if (f.failed) {
    // Without memory for the list each goes as the walk meets it.
    Eviction e{this, &f};
    m_tree.query(lo, hi, &evictInPlace, &e);
    return;
  }
  for (u32 i = 0; i < items.count(); ++i) {
    ZytBodyPtrList separated, touched, still;
    ZytBody* b = items[i].body.as<ZytBody>();
    bool wanting = false;
    if (!update(b, &items[i].box, nullptr, separated, touched, still, &wanting)) {
      if (wanting) removeInPlace(b, items[i].box, owner ? &NBody::leaveUnlessHome : nullptr, nullptr);
      continue;
    }
    // The body is evicted, not moving: its exit must not travel back into
    // its own cell, whose entry stays.
    for (u32 k = 0; k < separated.count();) {
      const StorablePtr behind = static_cast<ZytPortalInstance*>(separated[k].get())->getLoadedDestinationCell();
      if (!behind.isNull() && behind->record() == b->cellRef())
        separated.removeAt(k);
      else
        ++k;
    }
    if (separated.count() && owner) ZytCell::propagateThroughPortals(b, separated, &items[i].box, nullptr, false);
  }
}

void NBody::copyBodiesFrom(const Box3f& box, ZytCell* source) {
  if (!source || !source->index() || source->index() == this) return;
  Utils::Vector<NBTreeItem> items;
  CopyFilter f{&items, &source->record()};
  float lo[6], hi[6];
  rangeOf(box, lo, hi);
  source->index()->m_tree.query(lo, hi, &collectForCopy, &f);
  for (u32 i = 0; i < items.count(); ++i) {
    ZytBodyPtrList separated, touched, still;
    ZytBody* b = items[i].body.as<ZytBody>();
    bool wanting = false;
    if (!update(b, nullptr, &items[i].box, separated, touched, still, &wanting) && wanting) oweCopy(&f, b);
  }
}

void NBody::visitView(World::CacheManager* manager) const {
  if (!manager) return;
  CacheView* view = manager->currentView();
  Draw::Renderer* renderer = manager->renderer();
  if (!view || !renderer) return;
  const float n = view->frontClip, f = view->farClip;
  const float k = (f - 0.01f) / n;
  Box3f cameraBox;
  Box3f::setEmpty(cameraBox);
  Box3f::extendByPoint(cameraBox, Vec3f{k * view->x0, k * view->y0, 0.0f});
  Box3f::extendByPoint(cameraBox, Vec3f{k * view->x1, k * view->y1, f});
  Matrix4 camera;
  renderer->getMatrix(2, camera);
  ZyFastMaths::MathsManager* mm = ZyFastMaths::MathsManager::instance();
  mm->loadMatrix(camera);
  Box3f worldBox;
  mm->transformBox(cameraBox, worldBox);
  float lo[6], hi[6];
  rangeOf(worldBox, lo, hi);
  ZytBodyPtrList bodies;
  Collector c{&bodies, 0, false, false, false};
  m_tree.query(lo, hi, &collectBody, &c);
  for (u32 i = 0; i < bodies.count(); ++i) {
    ZytBody* b = bodies[i].as<ZytBody>();
    if (b->hasCaps(CapsVisible | CapsSoundEmitter)) b->requestResident(manager, true);
  }
}

void NBody::renderVisible(World::CacheManager* manager) const {
  visitView(manager);
  if (!m_microphones.count()) return;
  World::ZytSoundManager* sound = World::ZytSoundManager::instance();
  if (!sound) return;
  for (u32 i = 0; i < m_microphones.count(); ++i) sound->addActiveMicrophone(m_microphones[i]->record());
}

void NBody::getBounds(Box3f& out) const {
  float mn[3], mx[3];
  for (u32 a = 0; a < 3; ++a) {
    const NBTreeItem* lo = m_tree.findMin(a);
    const NBTreeItem* hi = m_tree.findMax(a + 3);
    mn[a] = lo ? lo->key(a) : 0.0f;
    mx[a] = hi ? hi->key(a + 3) : 0.0f;
  }
  out = Box3f{{mn[0], mn[1], mn[2]}, {mx[0], mx[1], mx[2]}};
}

void NBody::clearTree() {
  // Pairs still indexed here part first: light contacts hold counted
  // pointers both ways, and touching bodies would keep each other alive.
  Utils::Vector<NBTreeItem> items;
  bool listed = true;
  for (NBTreeNode* n = m_tree.firstPostOrder(); n && listed; n = m_tree.nextPostOrder(n))
    listed = items.append(n->item) >= 0;
  if (listed) {
    for (u32 i = 0; i < items.count(); ++i) {
      ZytBodyPtrList separated, touched, still;
      ZytBody* b = items[i].body.as<ZytBody>();
      bool wanting = false;
      if (!update(b, &items[i].box, nullptr, separated, touched, still, &wanting) && wanting)
        removeInPlace(b, items[i].box, nullptr, nullptr);
    }
  } else {
    // Without memory for the list each entry goes as the walk meets it:
    // a removal only marks it dead.
    for (NBTreeNode* n = m_tree.firstPostOrder(); n; n = m_tree.nextPostOrder(n)) {
      if (n->dead) continue;
      const NBTreeItem item = n->item;
      removeInPlace(item.body.as<ZytBody>(), item.box, nullptr, nullptr);
    }
  }
  items.clear();
  m_tree.clear();
  m_portalInstances.clear();
  m_microphones.clear();
  m_flags = 0;
}
