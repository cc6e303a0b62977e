/*
 * Places shared geometry in the world under a mover, keeps its box in the cells' index, and
 * answers ray tests, overlap tests and drawing. Stepping goes through updateWorldBox, which keeps
 * a loose world box and moves the index entry only when the body leaves it. Index work refused for
 * lack of memory is remembered in m_indexOwed and m_portalsOwed and tried again by a later step or
 * stepAgain. For drawing, requestResident queues a load or builds a CacheBody, whose prepare
 * pushes the matrix that render pops. A contact version tells the CacheBody when its lights are
 * stale.
 */
#include "world/body.h"

#include <atomic>
#include <cstring>
#include <new>

#include "kernel/store/oidinfo.h"
#include "kernel/store/storedarray.h"
#include "maths/fastmaths.h"
#include "queue/apimsg.h"
#include "utils/loggedname.h"
#include "utils/result.h"
#include "world/cell.h"
#include "world/mover.h"
#include "world/world.h"
#include "world/worldlog.h"
#include "world/worldref.h"

ZY_DECLARE_EMBEDDED(ZytBody::Override, nullptr,
                    ZY_FIELD("@", surface),
                    ZY_FIELD("@", replacement))

ZY_DECLARE_STORED(ZytBody, "LZytStorable<LZytBody;>; LZytGeomCaps;",
                  ZY_FIELD("I", m_geomTypeId),
                  ZY_FIELD("@", m_parent),
                  ZY_FIELD("@", m_geom),
                  ZY_FIELD("LBox3f;", m_localBox),
                  ZY_FIELD("I", m_overrideCount),
                  ZY_FIELD("*(overrideCount)LZytBody_Override;", m_overrides),
                  ZY_TRANSIENT("I", m_overrideRoom),
                  ZY_TRANSIENT("LBox3f;", m_worldBox),
                  ZY_TRANSIENT("@", m_cell),
                  ZY_TRANSIENT("*B", m_contacts),
                  ZY_TRANSIENT("I", m_contactVersion),
                  ZY_TRANSIENT("*B", m_cache))

namespace {

using ZyFastMaths::MathsManager;

MathsManager* maths() { return MathsManager::instance(); }

// One generator state for all bodies, so each draw by one body shifts the numbers the next one
// gets.
u32 g_randomSeed = 0;

// Looks at the raw bits, not the values: a component of -0.0 has its sign bit set and counts as
// set, although it compares equal to zero.
bool anyBitSet(const Vec3f& v) {
  u32 w[3];
  memcpy(w, &v, sizeof w);
  return (w[0] | w[1] | w[2]) != 0;
}

Vec3f add(const Vec3f& a, const Vec3f& b) { return Vec3f{a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3f sub(const Vec3f& a, const Vec3f& b) { return Vec3f{a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3f scaled(const Vec3f& a, float s) { return Vec3f{a.x * s, a.y * s, a.z * s}; }

// The mark for "no box in the index": it fails Box3f::isValid, which updateWorldBox and
// dropIndexEntry test before they use a world box.
Box3f emptyBox() {
  Box3f b;
  Box3f::setEmpty(b);
  return b;
}

ZytGeom* geomOf(const ZytOIDRefBase& ref, StorablePtr& hold) { return loadAs<ZytGeom>(ref, hold); }
ZytCell* liveCell(const ZytOIDRefBase& ref, StorablePtr& hold) { return liveAs<ZytCell>(ref, hold); }

}  // namespace

// ---- life cycle ---------------------------------------------------------

ZytBody::ZytBody(const ZytOIDRefBase& parent, const ZytOIDRefBase& geom) : ZytGeomCaps(0), m_geom(geom) {
  // Flags and local box must be in place before setParent, which hands the body to the mover. A
  // refusal by setParent cannot be answered from here; madeWhole finds it by looking at m_parent.
  refreshFromGeom();
  setParent(parent);
}

ZytBody::ZytBody(const OID* id) : ZytKnowable<ZytBody>(id), ZytGeomCaps(0) {}

ZytBody::~ZytBody() {
  storedArray(m_overrides, m_overrideCount, m_overrideRoom).clear();
  delete m_contacts;
}

void ZytBody::refreshFromGeom() {
  StorablePtr hold;
  ZytGeom* g = geomOf(m_geom, hold);
  if (g) {
    g->getBounds(m_localBox);
    m_geomTypeId = g->typeId();
    setAllFlags(g->capsFlags());
  } else {
    m_localBox = Box3f{{0, 0, 0}, {0, 0, 0}};
    m_geomTypeId = 0;
  }
  // With no valid world box the next updateWorldBox cannot stop at its containment test and goes
  // on to the index.
  m_worldBox = emptyBox();
  m_cache = nullptr;
  m_contactVersion = 0;
}

int ZytBody::onLoaded() {
  // A stored count without its block counts nothing.
  if (!m_overrides) m_overrideCount = 0;
  // The world box is transient, so a loaded body starts without one and gets it from its first
  // step.
  m_worldBox = emptyBox();
  return 0;
}

// Takes the mover already held by a loaded cache, else loads it through the parent reference. The
// answer is kept by hold, so it must not be used after hold is released.
ZytMover* ZytBody::mover(StorablePtr& hold) const {
  hold.release();
  if (hasLoadedCache() && !m_cache->getMover().isNull()) {
    hold = m_cache->getMover();
    return static_cast<ZytMover*>(hold.get());
  }
  return ZytMover::load(m_parent, hold);
}

ZyResult ZytBody::setParent(const ZytOIDRefBase& parent) {
  // Keeps the body in being while the old mover drops its reference and before the new one has
  // taken its own.
  StorablePtr self(this);
  StorablePtr nextHold;
  ZytMover* next = parent.isNull() ? nullptr : ZytMover::load(parent, nextHold);
  // The new parent's room first: a refusal leaves the body where it was.
  if (next && (record().isNull() || !next->reserveBody())) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  if (!m_parent.isNull()) {
    StorablePtr hold;
    if (ZytMover* old = ZytMover::load(m_parent, hold)) old->removeBody(record());
  }
  // A parent that does not load as a mover is still stored, but no body list is told of it.
  m_parent = parent;
  if (next) next->addBody(record());
  setModified(true);
  return ZY_OK;
}

void ZytBody::purge() {
  leaveIndexAndNotify();
  // When this was the last count, ~CacheBody clears m_cache itself, as long as the field still
  // points to that cache.
  if (hasLoadedCache()) m_cache->release();
  delete m_contacts;
  m_contacts = nullptr;
  m_contactVersion = 0;
}

// The base class's destroy comes last because the steps before it still need record(): purge posts
// a message with it, and setParent uses it to leave the mover's list.
ZyResult ZytBody::destroy() {
  StorablePtr self(this);
  m_geom.release();
  purge();
  setParent(ZytOIDRef<>());
  return ZytKnowable<ZytBody>::destroy();
}

// The new body shares this one's geometry. Its constructor took the flags from the geometry, so
// this body's own flags are copied over them afterwards; overrides and contacts are not carried
// over.
ZyResult ZytBody::createInstance(ZytOIDRef<>& out, const ZytOIDRefBase& parent) {
  ZytBody* b = new (std::nothrow) ZytBody(parent, m_geom);
  if (!madeWhole(b, parent)) return ZY_E_OUTOFMEMORY;
  b->setAllFlags(m_flags);
  out = b->record();
  return ZY_OK;
}

// Tells whether a constructor got all it needed and disposes of the body if not. The way out
// depends on how far it came: without a record it is simply deleted, with a record but no parent
// the record lets it go, and with a parent it must be destroyed so that the mover's list is left
// too.
bool ZytBody::madeWhole(ZytBody* made, const ZytOIDRefBase& parent) {
  if (!made) return false;
  if (made->record().isNull()) {
    delete made;
    return false;
  }
  if (made->m_parent == parent) return true;
  if (made->m_parent.isNull()) {
    // Linked nowhere: letting go of a reference to its record lets it go.
    const ZytOIDRef<> last(made->record());
    return false;
  }
  StorablePtr hold(made);
  made->destroy();
  return false;
}

// Asks the geometry itself, so the answer can differ from m_localBox after setLocalBox.
void ZytBody::getBounds(Box3f& out) {
  StorablePtr hold;
  if (ZytGeom* g = geomOf(m_geom, hold))
    g->getBounds(out);
  else
    out = Box3f{{0, 0, 0}, {0, 0, 0}};
}

// ---- capability setters ---------------------------------------------------

ZyResult ZytBody::setAndLeave(u32 bit, bool on) {
  // The entry is taken out while the body still has the flags it was entered with. The emptied
  // world box then makes the next step enter it again under the new ones.
  leaveIndex();
  return setMarked(bit, on);
}

ZyResult ZytBody::setVisible(bool on) { return setAndLeave(CapsVisible, on); }
ZyResult ZytBody::setIntersectable(bool on) { return setAndLeave(CapsIntersectable, on); }
ZyResult ZytBody::setLightable(bool on) { return setAndLeave(CapsLightable, on); }

// Changes the bit without touching the index entry, unlike setAndLeave.
ZyResult ZytBody::setMarked(u32 bit, bool on) {
  setCapsBit(bit, on);
  setModified(true);
  return ZY_OK;
}

ZyResult ZytBody::setCollider(bool on) { return setMarked(CapsCollider, on); }
ZyResult ZytBody::setCollidee(bool on) { return setMarked(CapsCollidee, on); }
ZyResult ZytBody::setBoundsEvent(bool on) { return setMarked(CapsBoundsEvent, on); }

ZyResult ZytBody::setDisabled(bool on) {
  setMarked(CapsDisabled, on);
  StorablePtr hold;
  if (ZytGeom* g = geomOf(m_geom, hold)) g->setEnabled(on, this);
  return ZY_OK;
}

ZyResult ZytBody::setAllFlags(u32 flags) {
  m_flags = flags;
  setModified(true);
  return ZY_OK;
}

// ---- the index ----------------------------------------------------------

void ZytBody::forgetMoverCell() {
  StorablePtr hold;
  ZytMover* m = ZytMover::load(m_parent, hold);
  if (!m) return;
  if (m->bodyList()) m->bodyList()->bodyCell.release();
  m->invalidate(false, false);
}

void ZytBody::setLocalBox(const Box3f& box, bool notify) {
  m_localBox = box;
  // Without notify the old world box and entry stay. The next step tests the new box against that
  // old loose box, so a smaller local box may leave the entry as it is.
  if (notify) leaveIndexAndNotify();
  forgetMoverCell();
  setModified(true);
}

// Answers true only when there was something to drop, which is what lets the callers skip their
// follow-up. A cell that is no longer live has no entry to remove, but the body's own bookkeeping
// is cleared all the same.
bool ZytBody::dropIndexEntry() {
  if (m_cell.isNull()) return false;
  if (Box3f::isValid(m_worldBox)) {
    const Box3f old = m_worldBox;
    StorablePtr hold;
    ZytCell* c = liveCell(m_cell, hold);
    if (c) ZytCell::updateBodyInIndexes(this, &old, nullptr, c, nullptr, false);
  } else if (m_indexOwed == INDEX_CURRENT) {
    return false;
  }
  // (An owed entry without a box: its old one went, the new one was never
  // made.)
  m_worldBox = emptyBox();
  m_cell.release();
  m_indexOwed = INDEX_CURRENT;
  m_portalsOwed = 0;
  return true;
}

void ZytBody::leaveIndex() {
  if (dropIndexEntry()) forgetMoverCell();
}

// Posts 0 for leaving; updateWorldBox posts 1 when a body enters from no live cell.
void ZytBody::leaveIndexAndNotify() {
  if (dropIndexEntry()) postScopeMessage(0.0f);
}

bool ZytBody::postScopeMessage(float value) { return ZytWorld::instance()->postScopeMessage(record(), value); }

void ZytBody::updateWorldBox(u16 parentHandle, ZytCellPendingLists* lists, MoverStepContext& context, float) {
  if (m_parent.isNull()) return;
  StorablePtr moverHold;
  ZytMover* m = ZytMover::load(m_parent, moverHold);
  if (!m || m->hasFlags(ZytMover::MoverFrozen)) return;
  // Queued before the returns below, so a body under an animated mover is stepped again even when
  // its box is invalid or has not left the loose one. A frozen mover's bodies are not queued.
  if (m->hasFlags(ZytMover::MoverAnimated) && lists) lists->add(parentHandle, this);
  ZytWorld* world = ZytWorld::instance();
  world->countFrame(0);
  if (!Box3f::isValid(m_localBox)) return;
  MathsManager* mm = maths();
  Box3f n;
  if (parentHandle != ZY_NO_MATRIX_HANDLE) {
    mm->loadMatrixHandle(parentHandle);
    mm->transformBox(m_localBox, n);
  } else {
    n = m_localBox;
  }
  mm->loadBox(m_worldBox);
  // True when this step has queued the body above. It decides whether unfinished index work is
  // noted as INDEX_OWED or INDEX_OWED_UNQUEUED.
  const bool steppedAgain = m->hasFlags(ZytMover::MoverAnimated) && lists;
  // The loose box still holds the body.
  if (Box3f::isValid(m_worldBox) && mm->boxContains(n)) {
    settleOwed(steppedAgain, true);
    return;
  }
  world->countFrame(1);
  // Stretches the box along the motion so that the next steps can stay inside it. With x from 0 to
  // 2, velocity 1 and k = 1, the shifted corners give 0 to 3, and about 5% of that size on both
  // sides gives -0.15 to 3.15. The random k, roughly 0.9 to 1.1, varies the slack between bodies
  // of equal velocity. A body at rest keeps its exact box.
  if (anyBitSet(context.velocity)) {
    const float k = 1.0f + randomSigned() * floatFromBits(0x3DCCCCCCu);
    const Vec3f s = scaled(context.velocity, k);
    Box3f::extendByPoint(n, add(n.max, s));
    Box3f::extendByPoint(n, add(n.min, s));
    const Vec3f e = scaled(sub(n.max, n.min), floatFromBits(0x3D4CCCCCu));
    Box3f::extendByPoint(n, add(n.max, e));
    Box3f::extendByPoint(n, sub(n.min, e));
  }
  // Box and cell are saved before they are overwritten, because a move the index refuses may have
  // to be undone below.
  const Box3f old = m_worldBox;
  const ZytOIDRef<> previousCell(m_cell);
  m_worldBox = n;
  ZytCell* c = context.cell;
  StorablePtr oldHold;
  ZytCell* oldCell;
  if (!c || m_cell != c->record()) {
    oldCell = liveCell(m_cell, oldHold);
    m_cell = c ? ZytOIDRef<>(c->record()) : ZytOIDRef<>();
  } else {
    oldCell = c;
  }
  // A body without geometry enters the index only as a microphone. For others without geometry no
  // index call is made and the move counts as done, though cell and world box are still set.
  ZytCell::IndexMove move = ZytCell::INDEX_MOVED;
  if (!m_geom.isNull() || hasCaps(CapsMicrophone))
    move = ZytCell::updateBodyInIndexes(this, Box3f::isValid(old) ? &old : nullptr, &m_worldBox, oldCell, c, false);
  if (move == ZytCell::INDEX_PORTALS_OWED) {
    // A move between cells spreads its entries behind portals on.
    m_portalsOwed |= oldCell && oldCell != c ? PORTALS_OWED | PORTALS_SPREAD : PORTALS_OWED;
  }
  if (move != ZytCell::INDEX_MOVED && move != ZytCell::INDEX_PORTALS_OWED) {
    // Without memory for the move the body keeps what the index holds, and
    // a later step tries again: its mover's, when it steps the body anyway.
    if (move == ZytCell::INDEX_KEPT_OLD) {
      // The restored box did not contain the body in this step, so a later step with the body
      // still outside it tries the move again.
      m_worldBox = old;
      m_cell = previousCell;
    } else {
      // Neither entry exists now, but m_cell keeps the new cell. dropIndexEntry knows this state
      // by an invalid box together with an owed index.
      m_worldBox = emptyBox();
    }
    m_indexOwed = steppedAgain ? INDEX_OWED : INDEX_OWED_UNQUEUED;
    return;
  }
  // Portal entries are retried only after a full move. With INDEX_PORTALS_OWED they have just
  // failed in this step, so the debt is only noted.
  settleOwed(steppedAgain, move == ZytCell::INDEX_MOVED);
  if (!oldCell && c) postScopeMessage(1.0f);
}

// Tries the missing portal entries when retry is set, then derives m_indexOwed from what is left.
// The portal bits are cleared together and only on success, so a failed try keeps its spread and
// deeper marks for the next one.
void ZytBody::settleOwed(bool stepped, bool retry) {
  if (m_portalsOwed && retry) {
    StorablePtr hold;
    if (ZytCell::enterThroughPortals(this, liveCell(m_cell, hold), m_worldBox, m_portalsOwed & PORTALS_SPREAD,
                                     m_portalsOwed & PORTALS_DEEPER))
      m_portalsOwed = 0;
  }
  m_indexOwed = !m_portalsOwed ? INDEX_CURRENT : stepped ? INDEX_OWED : INDEX_OWED_UNQUEUED;
}

// Notes that entries behind portals are missing and sees to it that a step follows. Without a cell
// or a valid world box there is nothing to spread, and the call does nothing.
void ZytBody::owePortalEntries(bool deeper) {
  if (m_cell.isNull() || !Box3f::isValid(m_worldBox)) return;
  m_portalsOwed |= deeper ? PORTALS_OWED | PORTALS_DEEPER : PORTALS_OWED;
  if (m_indexOwed != INDEX_CURRENT) return;  // a step is owed already
  m_indexOwed = INDEX_OWED;
  StorablePtr moverHold;
  ZytMover* m = ZytMover::load(m_parent, moverHold);
  // An animated mover steps its bodies anyway; others need a node in the cell's pending list.
  if (m && m->hasFlags(ZytMover::MoverAnimated)) return;
  // Without memory for the node the cell lists every body again.
  StorablePtr cellHold;
  ZytCell* c = liveCell(m_cell, cellHold);
  if (c && c->pending()) c->pending()->add(ZY_NO_MATRIX_HANDLE, this, true);
}

// Pays owed index work outside the mover's own walk, rebuilding the step's context from the
// mover's body list. Does nothing when the index is current.
void ZytBody::stepAgain(float dt) {
  if (m_indexOwed == INDEX_CURRENT) return;
  StorablePtr moverHold;
  ZytMover* m = ZytMover::load(m_parent, moverHold);
  ZytMover::BodyList* list = m ? m->bodyList() : nullptr;
  StorablePtr cellHold;
  ZytCell* c = list ? liveCell(list->bodyCell, cellHold) : nullptr;
  if (!c) {
    // No cell to enter any more: the index keeps what it holds.
    m_indexOwed = INDEX_CURRENT;
    m_portalsOwed = 0;
    return;
  }
  MoverStepContext context{m, c, list->smoothedVelocity};
  // Null lists keep updateWorldBox from queuing the body, so a new failure is noted as
  // INDEX_OWED_UNQUEUED.
  updateWorldBox(m->matrixHandle(), nullptr, context, dt);
}

// ---- ray and overlap tests ------------------------------------------------

bool ZytBody::rayPreTest(const Ray& ray, ZytMover* exclude, float& tNear, float& tFar) {
  if (m_geom.isNull()) return false;
  MathsManager* mm = maths();
  // The world box is looser than the body, so passing here only means that the geometry must be
  // asked.
  mm->loadBox(m_worldBox);
  if (!mm->intersectRayBox(ray, tNear, tFar)) return false;
  if (!exclude) return true;
  StorablePtr hold;
  ZytMover* m = mover(hold);
  if (!m) return true;
  if (exclude->firstChild().isNull()) return m != exclude;
  return m != exclude && !m->isAncestorOf(exclude->record());
}

void ZytBody::transformHitToWorld(const Matrix4& world, u32 detail, ZytRayHit* hit) {
  // Point and normal go through temporaries so that the input is not overwritten while it is being
  // transformed.
  Vec3f p;
  Matrix4::transformPoint(p, hit->point, world);
  hit->point = p;
  if (detail & RayDetailBody) hit->body = record();
  if (detail & (RayDetailCorner | RayDetailNormal)) {
    Vec3f n;
    Matrix4::rotateVector(n, hit->corner.normal, world);
    hit->corner.normal = n;
  }
}

bool ZytBody::intersectRay(const Ray& ray, bool findNearest, u32 detail, ZytMover* exclude, ZytRayHit* hit,
                           float tNear, float tFar) {
  // A hit record is required even when only yes or no is wanted. rayPreTest takes tNear and tFar
  // by reference, so the geometry receives the values it leaves in them.
  if (!hit || !rayPreTest(ray, exclude, tNear, tFar)) return false;
  StorablePtr geomHold;
  ZytGeom* g = geomOf(m_geom, geomHold);
  StorablePtr moverHold;
  ZytMover* m = mover(moverHold);
  if (!g || !m) return false;
  const Matrix4 world = m->getWorldMatrix();
  // The ray is brought into the geometry's space once, and only a found hit is carried back to
  // world space.
  Ray local;
  Matrix4::inverseTransformPoint(local.origin, ray.origin, world);
  Matrix4::inverseRotateVector(local.direction, ray.direction, world);
  Ray::init(local);
  const bool found = g->intersectRay(local, findNearest, detail, hit, tNear, tFar);
  if (found) transformHitToWorld(world, detail, hit);
  return found;
}

bool ZytBody::overlapsShape(const Sphere& sphere, u32 extra) {
  // Both the body and its geometry must be collidees.
  if (!hasCaps(CapsCollidee)) return false;
  StorablePtr geomHold;
  ZytGeom* g = geomOf(m_geom, geomHold);
  if (!g || !g->hasCaps(CapsCollidee)) return false;
  StorablePtr moverHold;
  ZytMover* m = mover(moverHold);
  Sphere local = sphere;
  if (m) Matrix4::inverseTransformPoint(local.centre, sphere.centre, m->getWorldMatrix());
  return g->overlapsShape(local, extra);
}

// ---- residency and rendering -------------------------------------------------

namespace {

// A body's own load that found no memory is told once until one is queued
// again, as the residency's are.
std::atomic<bool> g_loadRefused{false};

void noMemoryForLoad(ZytBody* body) {
  // exchange answers the previous value, so of several threads failing at once only one logs. The
  // flag is shared by all bodies: one body's message silences the others until a load is queued.
  if (g_loadRefused.exchange(true)) return;
  const String name = body->record().name();
  ZY_WORLD_ERROR("residency", "Object %s: out of memory to load it; asked for again", Utils::loggedName(name.cStr()));
}

}  // namespace

// m_cache holds three states: null for not asked, pendingCache() for a load on its way, otherwise
// a cache that can be drawn. Lights take no part.
void ZytBody::requestResident(World::CacheManager* manager, bool cull) {
  if (m_geom.isNull() || m_geomTypeId == LIGHT_GEOM_TYPE_ID || m_cache == pendingCache() || !manager) return;
  // The geometry is already cached, so the body's cache can be made at once, without a load.
  if (!m_cache && manager->findGeomCache(m_geom)) getCache(manager);
  if (m_cache) {
    // When prepare answers false it has left the matrix stack as it found it, so render and its
    // pop must be skipped.
    if (m_cache->prepare(cull)) m_cache->render(true);
    return;
  }
  // Set before queuing, so that later frames return at the top instead of queuing the same load
  // again.
  m_cache = pendingCache();
  StorablePtr moverHold;
  ZytMover* m = ZytMover::load(m_parent, moverHold);
  const ZytOIDRef<> cell = m ? m->currentCell() : ZytOIDRef<>();
  ZytWorld* world = ZytWorld::instance();
  World::ZytActivePathSeed* seed = World::ZytActivePathSeed::findForObject(cell);
  bool created = false;
  if (!seed && world->isCellActive(cell) && world->currentClient()) {
    seed = World::ZytActivePathSeed::create(cell, world->currentClient());
    created = seed != nullptr;
    // Without memory for the seed, asked for again on a later frame.
    if (!created) {
      m_cache = nullptr;
      noMemoryForLoad(this);
    }
  }
  if (!seed) return;
  const u32 sequence = World::ZytSimpleLoadObject::nextSequence();
  World::ZytSimpleLoadObject* load =
      World::ZytSimpleLoadObject::create(sequence, 1, seed, record(), (uintptr_t)manager, 1);
  if (load) {
    world->queueLoad(load);
    load->release();
    g_loadRefused = false;
  } else {
    m_cache = nullptr;  // likewise without memory for the load
    noMemoryForLoad(this);
  }
  // Only a seed created here carries a count of ours; one that was found is left alone.
  if (created) seed->release();
}

// Replaces the pending mark as well. Without memory m_cache becomes null, which lets a later
// requestResident start over.
CacheBody* ZytBody::getCache(World::CacheManager* manager) {
  if (hasLoadedCache()) return m_cache;
  CacheBody* c = new (std::nothrow) CacheBody(this, manager);
  m_cache = c;
  return c;
}

// ---- contacts -------------------------------------------------------------

bool ZytBody::reserveContacts(u32 entries) {
  if (!m_contacts) {
    m_contacts = new (std::nothrow) Utils::Vector<Contact>();
    if (!m_contacts) return false;
  }
  return m_contacts->reserve(entries);
}

u32 ZytBody::contactReports(const ZytBody* other) const {
  for (u32 i = 0; m_contacts && i < m_contacts->count(); ++i)
    if ((*m_contacts)[i].other.get() == other) return (*m_contacts)[i].count;
  return 0;
}

void ZytBody::addContact(ZytBody* other) {
  // Reserving 0 entries only makes the vector itself.
  if (!m_contacts && !reserveContacts(0)) return;
  Contact* found = nullptr;
  for (u32 i = 0; i < m_contacts->count() && !found; ++i)
    if ((*m_contacts)[i].other.get() == other) found = &(*m_contacts)[i];
  if (!found) {
    Contact c;
    c.other.construct(other);
    const s32 at = m_contacts->append(c);
    // Without room the contact is not recorded, and the version stays, since nothing changed.
    if (at < 0) return;
    found = &(*m_contacts)[(u32)at];
  }
  ++found->count;
  // Rises on each report, a repeated one included, while removeContact raises it only when the
  // entry goes. Two adds and two removes of the same body move it by 2, 0 and 1: three in all.
  ++m_contactVersion;
}

void ZytBody::removeContact(ZytBody* other) {
  if (!m_contacts) return;
  for (u32 i = 0; i < m_contacts->count(); ++i) {
    Contact& c = (*m_contacts)[i];
    if (c.other.get() != other) continue;
    if (--c.count == 0) {
      m_contacts->removeAt(i);
      ++m_contactVersion;
    }
    return;
  }
}

// ---- surface overrides ------------------------------------------------------

bool ZytBody::addOverride(const ZytOIDRefBase& surface, const ZytOIDRefBase& replacement) {
  // Each surface has at most one entry: adding it again only changes the replacement.
  // removeOverride relies on this when it stops at the first match.
  for (u32 i = 0; i < m_overrideCount; ++i) {
    if (m_overrides[i].surface == surface) {
      m_overrides[i].replacement = replacement;
      return true;
    }
  }
  Override o;
  o.surface = surface;
  o.replacement = replacement;
  return storedArray(m_overrides, m_overrideCount, m_overrideRoom).append(o);
}

void ZytBody::removeOverride(const ZytOIDRefBase& surface) {
  for (u32 i = 0; i < m_overrideCount; ++i) {
    if (m_overrides[i].surface == surface) {
      storedArray(m_overrides, m_overrideCount, m_overrideRoom).removeAt(i);
      return;
    }
  }
}

void ZytBody::clearOverrides() { storedArray(m_overrides, m_overrideCount, m_overrideRoom).clear(); }

// An entry with a null surface stands for every surface without one of its own. An exact match
// wins wherever it lies in the array, so the wildcard is only remembered until the loop ends.
ZytOIDRef<> ZytBody::findOverride(const ZytOIDRefBase& surface) const {
  const ZytOIDRefBase* wildcard = nullptr;
  for (u32 i = 0; i < m_overrideCount; ++i) {
    if (m_overrides[i].surface == surface) return m_overrides[i].replacement;
    if (m_overrides[i].surface.isNull()) wildcard = &m_overrides[i].replacement;
  }
  return wildcard ? ZytOIDRef<>(*wildcard) : ZytOIDRef<>();
}

// ---- the generator ------------------------------------------------------------

float ZytBody::randomSigned() {
  // The product wraps modulo 2^32, as unsigned arithmetic does. From seed 0 the new seed is
  // 1013904223; its low 23 bits, 7271263, make f about 3.7336 and the result about 0.7336. Results
  // lie in [-1, 1).
  g_randomSeed = g_randomSeed * 1664525u + 1013904223u;
  // The mantissa bits under the sign and exponent of 2.0: [2, 4).
  const float f = floatFromBits(0x40000000u | (g_randomSeed & 0x7FFFFFu));
  return (float)((double)f - 3.0);
}

u32 ZytBody::randomSeed() { return g_randomSeed; }
// Setting the same seed again repeats the same sequence.
void ZytBody::setRandomSeed(u32 seed) { g_randomSeed = seed; }

// ---- the render cache -----------------------------------------------------------

CacheBody::CacheBody(ZytBody* body, World::CacheManager* manager)
    : CacheObject(manager),
      m_lights(nullptr),
      m_lightList(nullptr),
      m_geomCache(nullptr),
      m_seenContactVersion(-1),
      m_lightCount(0),
      m_matrixHandle(ZY_NO_MATRIX_HANDLE) {
  m_body.construct(body);
  Draw::Renderer* r = manager ? manager->renderer() : nullptr;
  if (r) m_lightList = Utils::retainObject(r->createLightList());
  ZytMover* m = ZytMover::load(body->parentRef(), m_mover);
  // Read once here; prepare keeps using this handle for as long as the cache lives.
  if (m) m_matrixHandle = m->matrixHandle();
  if (manager) {
    m_geomCache = manager->getGeomCache(body->geomRef());
    manager->addObject(this);
  }
  if (m_geomCache) m_geomCache->markUsed();
}

CacheBody::~CacheBody() {
  if (m_geomCache) m_geomCache->releaseUser(this);
  if (ZytBody* b = m_body.as<ZytBody>()) {
    // The body may have dropped this cache and taken another since, and that one must stay.
    if (b->m_cache == this) b->m_cache = nullptr;
  }
  delete[] m_lights;
  Utils::releaseObject(m_lightList);
  m_mover.release();
  m_body.release();
}

// On true the body's matrix is left pushed and the caller must go on to render with pop set. On
// false the stack is as it was before the call.
bool CacheBody::prepare(bool cull) {
  Draw::Renderer* r = m_manager ? m_manager->renderer() : nullptr;
  ZytBody* body = m_body.as<ZytBody>();
  if (!r || !body) return false;
  r->pushMatrix(0);
  r->multMatrixHandle(0, m_matrixHandle);
  if (cull) {
    // The renderer answers 0 outside, 1 crossing, 2 inside; clipping
    // (feature 4) is needed only while crossing.
    const int c = r->classifyBounds(body->localBox());
    if (c == 0) {
      r->popMatrix(0);
      return false;
    }
    if (c == 2)
      r->disableFeature(4);
    else
      r->enableFeature(4);
  }
  ZytWorld::instance()->countFrame(2);
  // The version catches changed contacts, lightsCurrent catches lights whose cache or driver
  // object was replaced while the contacts stayed. The seen version starts at -1, so the first
  // call with a body at version 0 builds the list.
  if ((s32)body->contactVersion() == m_seenContactVersion && lightsCurrent(body)) return true;
  if (m_lightList) m_lightList->clear();
  delete[] m_lights;
  m_lights = nullptr;
  m_lightCount = 0;
  const u32 n = body->getContactCount();
  if (n) m_lights = new (std::nothrow) LitBy[n];
  if (m_lights) {
    for (u32 i = 0; i < n; ++i) {
      const ZytStorableBase* other = body->getContact(i).other.get();
      World::CacheLight* light = other ? m_manager->getLightCache(other->record()) : nullptr;
      Draw::Light* driver = light ? light->driverLight() : nullptr;
      // Stored even when there is no light, so that entry i keeps matching contact i;
      // lightsCurrent compares them by index.
      m_lights[i] = LitBy{light, driver};
      if (driver && m_lightList) m_lightList->addLight(driver);
    }
    m_lightCount = (u16)n;
  }
  m_seenContactVersion = (s32)body->contactVersion();
  return true;
}

// Looks each light up again and compares it with what the last rebuild stored. A contact without a
// light passes as long as it still has none.
bool CacheBody::lightsCurrent(ZytBody* body) {
  for (u16 i = 0; i < m_lightCount; ++i) {
    const ZytStorableBase* other = i < body->getContactCount() ? body->getContact(i).other.get() : nullptr;
    World::CacheLight* light = other ? m_manager->getLightCache(other->record()) : nullptr;
    if (light != m_lights[i].cache || (light && light->driverLight() != m_lights[i].driver)) return false;
  }
  return true;
}

void CacheBody::render(bool pop) {
  markUsed();
  ZytMover* m = m_mover.as<ZytMover>();
  if (m_manager) {
    // The manager's flags are shared by the bodies it draws, so SCALED is set or cleared each
    // time; otherwise the previous body's state would apply to this one.
    const u32 f = m_manager->flags();
    const bool scaled = m && m->hasFlags(ZytMover::MoverScaled);
    m_manager->setFlags(scaled ? (f | World::CacheManager::SCALED) : (f & ~(u32)World::CacheManager::SCALED));
  }
  if (m_geomCache) {
    m_geomCache->markUsed();
    m_geomCache->render(this, 0, nullptr);
  }
  if (pop && m_manager && m_manager->renderer()) m_manager->renderer()->popMatrix(0);
}
