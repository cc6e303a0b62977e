/*
 * Turns a one-sided polygon into a window from one cell to another. The portal geom owns the shape
 * and works out which part of the screen it covers; the instance places it, resolves the
 * destination and queues the far cell with that window. Drawing runs from requestResident, which
 * puts the mover's matrix on stack 0, through viewTest to pushView. Destination lookups come in
 * two kinds, one that may load and one that looks only at what is in memory. When an instance
 * first gets a valid box or is purged, the cells' portal regions are updated.
 */
#include "world/portal.h"

#include <cstring>
#include <new>

#include "draw/polyclip.h"
#include "kernel/kb/kb.h"
#include "world/cell.h"
#include "world/mover.h"
#include "world/region.h"
#include "world/world.h"
#include "world/worldref.h"

ZY_DECLARE_STORED(ZytPortal, "LZytGeom;",
                  ZY_FIELD("*LZytPolygon;", m_polygon),
                  ZY_FIELD("LBox3f;", m_bounds),
                  ZY_TRANSIENT("*B", m_vertexArray))

ZY_DECLARE_STORED(ZytPortalInstance, "LZytBody;",
                  ZY_FIELD("I", m_portalFlags),
                  ZY_FIELD("@", m_destination),
                  ZY_FIELD("LOwnedCString;", m_destinationName),
                  ZY_TRANSIENT("LMatrix4;", m_crossing))

namespace {

// -0.01 in single precision: an eye this far behind the plane sees nothing.
float behindLimit() { return floatFromBits(0xBC23D70Au); }

// Goes by the matrix's kind tag and not its elements, so a matrix filled by hand must have its
// kind kept in step.
bool isIdentity(const Matrix4& m) { return m.kind == 0; }

ZytCell* asCell(ZytStorableBase* object) { return dynamic_cast<ZytCell*>(object); }

}  // namespace

// Walks from mover to current cell. Without load, each reference is checked with isLoaded before
// it is followed, so an absent mover or cell gives null. An object that is not a mover or not a
// cell gives null too.
StorablePtr cellOfMover(const ZytOIDRefBase& mover, bool load) {
  StorablePtr none;
  if (mover.isNull() || (!load && !mover->isLoaded())) return none;
  StorablePtr hold;
  ZytMover* m = ZytMover::load(mover, hold);
  if (!m) return none;
  const ZytOIDRef<> cell = m->currentCell();
  if (cell.isNull() || (!load && !cell->isLoaded())) return none;
  StorablePtr c;
  cell.deref(c);
  return asCell(c.get()) ? c : none;
}

// ---- portals --------------------------------------------------------------

ZytPortal::ZytPortal() : ZytGeom(NEW_CAPS), m_polygon(nullptr), m_bounds{{0, 0, 0}, {0, 0, 0}}, m_vertexArray(nullptr) {}

ZytPortal::ZytPortal(const OID* id)
    : ZytGeom(id), m_polygon(nullptr), m_bounds{{0, 0, 0}, {0, 0, 0}}, m_vertexArray(nullptr) {}

ZytPortal::~ZytPortal() {
  delete m_polygon;
  Utils::releaseObject(m_vertexArray);
}

int ZytPortal::onLoaded() {
  // containsPoint depends on the axis code, which is rebuilt here from the plane, so ray tests on
  // a restored portal need this step first.
  if (m_polygon) m_polygon->afterRestore();
  return ZytGeom::onLoaded();
}

// The findNearest and tFar arguments are ignored: the far limit is the distance already in the hit
// record, so the caller must set it beforehand.
bool ZytPortal::intersectRay(const Ray& ray, bool, u32 detail, ZytRayHit* hit, float tNear, float) {
  return m_polygon && hit && m_polygon->intersectRay(ray, detail, *hit, tNear);
}

void ZytPortal::setEnabled(bool enabled, ZytBody* body) {
  if (!body) setDisabled(enabled);
}

CacheGeom* ZytPortal::createCache(World::CacheManager* manager) { return new (std::nothrow) CacheBox(this, manager); }

// Ownership passes to the portal, and the previous polygon is deleted unless the same pointer
// comes back. The vertex array holds copies of the old corners, so it is dropped here and made
// again by the next view test that needs it. A null polygon leaves a zero box.
void ZytPortal::setPolygon(ZytPolygon* polygon) {
  if (polygon != m_polygon) delete m_polygon;
  m_polygon = polygon;
  m_bounds = polygon ? polygon->getBounds() : Box3f{{0, 0, 0}, {0, 0, 0}};
  Utils::releaseObject(m_vertexArray);
  m_vertexArray = nullptr;
  setModified(true);
}

bool ZytPortal::isInFront(const Vec3f& p) const {
  if (!m_polygon) return false;
  const Plane& plane = m_polygon->plane();
  return Vec3f::dot(plane.normal, p) + plane.d > geometryTolerance();
}

// Copies the corners in either direction and drops each one that lies within the tolerance of a
// corner already written, so the count can be lower than the polygon's. Output stops at capacity;
// with 4 corners and forward false the order read is 3, 2, 1, 0.
u32 ZytPortal::collectVertices(u32 capacity, Vec3f* out, bool forward, float tolerance) const {
  if (!m_polygon || !out) return 0;
  const u32 n = m_polygon->vertexCount();
  u32 count = 0;
  for (u32 i = 0; i < n && count < capacity; ++i) {
    const Vec3f& v = m_polygon->vertex(forward ? i : n - 1 - i);
    bool seen = false;
    for (u32 j = 0; j < count && !seen; ++j) seen = equalWithin(out[j], v, tolerance);
    if (!seen) out[count++] = v;
  }
  return count;
}

bool ZytPortal::buildVertexArray(Draw::Renderer* renderer) {
  if (m_vertexArray) return true;
  if (!m_polygon || !renderer || m_polygon->vertexCount() == 0) return false;
  const u32 n = m_polygon->vertexCount();
  Draw::VertexArray* array = Utils::retainObject(renderer->createVertexArray(1, n));
  if (!array) return false;
  u8* data = static_cast<u8*>(array->lock(3));
  if (!data) {
    Utils::releaseObject(array);
    return false;
  }
  const u32 stride = array->getStride();
  // The stride comes from the array and may exceed a Vec3f, so corners are copied one at a time.
  for (u32 i = 0; i < n; ++i) memcpy(data + (size_t)i * stride, &m_polygon->vertex(i), sizeof(Vec3f));
  array->unlock();
  // Kept only once it is filled, so after a failure the next call tries again.
  m_vertexArray = array;
  return true;
}

void ZytPortal::viewTest(World::CacheManager* manager, ZytPortalInstance* instance) {
  if (hasCaps(CapsDisabled) || !m_polygon || !manager || !instance) return;
  Draw::Renderer* renderer = manager->renderer();
  Draw::Buffer* target = renderer ? renderer->getRenderTarget() : nullptr;
  if (!target) return;
  const float* clip = target->getClipRect();
  const ZytRect whole{clip[0], clip[1], clip[2], clip[3]};

  // The eye in the portal's frame: the camera's position brought back
  // through the model matrix, which holds the instance's placement.
  Matrix4 model, camera;
  renderer->getMatrix(0, model);
  renderer->getMatrix(2, camera);
  const Vec3f eyeWorld{camera.m[3][0], camera.m[3][1], camera.m[3][2]};
  Vec3f eye;
  Matrix4::inverseTransformPoint(eye, eyeWorld, model);
  const Plane& plane = m_polygon->plane();
  const float d = Vec3f::dot(plane.normal, eye) + plane.d;
  // The distance sorts the eye into three cases. At -0.02 it is behind and sees nothing; at -0.005
  // it is practically in the plane, where a projected outline is no use, so the whole clip rect is
  // pushed; at 0.3 the outline is projected below.
  if (d <= behindLimit()) return;
  if (d <= 0.0f) {
    instance->pushView(manager, whole);
    return;
  }
  if (!buildVertexArray(renderer)) return;
  const u32 n = m_polygon->vertexCount();
  // The box starts inside out, so the first corner taken sets all four sides.
  ZytRect rect{3.4028235e38f, 3.4028235e38f, -3.4028235e38f, -3.4028235e38f};
  bool nearPlane = false, anyAhead = false, anyOut = false;
  u32 sides = 0;
  for (u32 i = 0; i < n; ++i) {
    Vec4f c;
    u32 code = 0;
    renderer->getPointOutcode(m_polygon->vertex(i), c, code);
    if (code == 0) {
      // Only a corner with no outcode bits is divided by w. The rect is therefore complete only if
      // every corner was in view, which is the one case where it is pushed.
      const float x = c.x / c.w, y = c.y / c.w;
      if (x < rect.minX) rect.minX = x;
      if (y < rect.minY) rect.minY = y;
      if (x > rect.maxX) rect.maxX = x;
      if (y > rect.maxY) rect.maxY = y;
    }
    if (code & 0x10) nearPlane = true;
    if (c.w > 0.0f) anyAhead = true;
    if (code) anyOut = true;
    sides |= code & 0xF;
  }
  if (!anyAhead) return;
  if (!anyOut) {
    instance->pushView(manager, rect);
    return;
  }
  // Corners cross the near plane and between them lie beyond all four sides, so the portal is
  // taken to fill the view and clipping is skipped.
  if (nearPlane && sides == 0xF) {
    instance->pushView(manager, whole);
    return;
  }
  u16 indices[Draw::CLIP_MAX_INPUT];
  // The index array has a fixed size, so this check must stay ahead of the loop that fills it.
  if (n > Draw::CLIP_MAX_INPUT) return;
  for (u32 i = 0; i < n; ++i) indices[i] = (u16)i;
  Draw::VertexArray* clipped = nullptr;
  if (!renderer->clipPolygon(m_vertexArray, n, indices, &clipped) || !clipped) return;
  Utils::retainObject(clipped);
  const u32 count = clipped->getCount();
  const u8* data = static_cast<const u8*>(clipped->lock(0));
  // An empty clip result pushes no view. The array is unlocked in both branches, but only when
  // lock gave data.
  if (data && count) {
    ZytRect box{3.4028235e38f, 3.4028235e38f, -3.4028235e38f, -3.4028235e38f};
    const u32 stride = clipped->getStride();
    for (u32 i = 0; i < count; ++i) {
      float p[3];
      memcpy(p, data + (size_t)i * stride, sizeof p);
      if (p[0] < box.minX) box.minX = p[0];
      if (p[1] < box.minY) box.minY = p[1];
      if (p[0] > box.maxX) box.maxX = p[0];
      if (p[1] > box.maxY) box.maxY = p[1];
    }
    clipped->unlock();
    instance->pushView(manager, box);
  } else if (data) {
    clipped->unlock();
  }
  Utils::releaseObject(clipped);
}

// ---- portal instances -------------------------------------------------------------

ZytPortalInstance::ZytPortalInstance(const ZytOIDRefBase& parent, const ZytOIDRefBase& portal)
    : ZytBody(parent, portal), m_portalFlags(0) {
  Matrix4::setIdentity(m_crossing);
}

ZytPortalInstance::ZytPortalInstance(const OID* id) : ZytBody(id), m_portalFlags(0) {
  Matrix4::setIdentity(m_crossing);
}

ZytPortalInstance::~ZytPortalInstance() {}

int ZytPortalInstance::onLoaded() {
  // The flags word is a stored field and the crossing matrix is not, so a restored CROSSING_BUILT
  // bit would vouch for a matrix that was never built in this run.
  m_portalFlags &= ~(u32)CROSSING_BUILT;
  m_destinationName.makeWhole();
  return ZytBody::onLoaded();
}

// The pointer is good only while the caller keeps hold. A geom of another type gives null.
ZytPortal* ZytPortalInstance::portal(StorablePtr& hold) const {
  hold.release();
  if (geomRef().isNull()) return nullptr;
  geomRef().deref(hold);
  return dynamic_cast<ZytPortal*>(hold.get());
}

const ZytOIDRef<>& ZytPortalInstance::getDestinationRef() {
  // A name that resolves is remembered in m_destination, so the search is not repeated; while it
  // finds nothing, each call searches again.
  if (m_destination.isNull() && m_destinationName.length()) {
    ZytOIDRef<> found;
    KnowledgeBase::instance()->findNamedObject(m_destinationName.cStr(), "ZytPortalInstance", found);
    m_destination = found;
  }
  return m_destination;
}

ZyResult ZytPortalInstance::setDestination(const ZytOIDRefBase& destination) {
  if (m_destination == destination) return ZY_OK;
  m_destination = destination;
  // A leftover name could otherwise bring back the old target once the reference is null.
  m_destinationName.assign("");
  setModified(true);
  return ZY_OK;
}

ZyResult ZytPortalInstance::setDestinationName(const char* name) {
  if (m_destinationName.equalsCString(name ? name : "")) return ZY_OK;
  // The reference takes precedence over the name, so it has to go before a new name can be
  // resolved.
  m_destination.release();
  m_destinationName.assign(name);
  setModified(true);
  return ZY_OK;
}

ZyResult ZytPortalInstance::setNoLoadThrough(bool on) {
  if (on)
    m_portalFlags |= NO_LOAD_THROUGH;
  else
    m_portalFlags &= ~(u32)NO_LOAD_THROUGH;
  setModified(true);
  ZytWorld::instance()->updateScopes();
  return ZY_OK;
}

ZyResult ZytPortalInstance::setDisabled(bool on) {
  setCapsBit(CapsDisabled, on);
  setModified(true);
  return ZY_OK;
}

const Matrix4& ZytPortalInstance::getCrossing() {
  if (!(m_portalFlags & CROSSING_BUILT)) {
    Matrix4::setIdentity(m_crossing);
    m_portalFlags |= CROSSING_BUILT;
  }
  return m_crossing;
}

StorablePtr ZytPortalInstance::getLoadedDestinationCell() {
  StorablePtr none;
  const ZytOIDRef<>& destination = getDestinationRef();
  if (destination.isNull() || !destination->isLoaded()) return none;
  StorablePtr destHold;
  destination.deref(destHold);
  ZytBody* dest = dynamic_cast<ZytBody*>(destHold.get());
  if (!dest) return none;
  StorablePtr cell = cellOfMover(dest->parentRef(), false);
  ZytCell* c = cell.as<ZytCell>();
  if (!c) return none;
  // Being in memory is not enough: an inactive cell counts only if its index has a tree with a
  // root.
  if (c->isActive() || (c->index() && c->index()->tree().root)) return cell;
  return none;
}

StorablePtr ZytPortalInstance::getDestinationCell() {
  const ZytOIDRef<>& destination = getDestinationRef();
  if (destination.isNull()) return StorablePtr();
  StorablePtr destHold;
  destination.deref(destHold);
  ZytBody* dest = dynamic_cast<ZytBody*>(destHold.get());
  return dest ? cellOfMover(dest->parentRef(), true) : StorablePtr();
}

void ZytPortalInstance::requestResident(World::CacheManager* manager, bool) {
  if (hasCaps(CapsDisabled) || getDestinationRef().isNull() || !manager || !manager->renderer()) return;
  StorablePtr moverHold, geomHold;
  ZytMover* m = ZytMover::load(parentRef(), moverHold);
  ZytPortal* geom = portal(geomHold);
  if (!m || !geom) return;
  Draw::Renderer* r = manager->renderer();
  // viewTest reads stack 0 as the portal's placement to bring the eye into its frame. All the
  // early returns come before the push, so push and pop stay paired.
  r->pushMatrix(0);
  r->multMatrixHandle(0, m->matrixHandle());
  geom->viewTest(manager, this);
  r->popMatrix(0);
}

void ZytPortalInstance::pushView(World::CacheManager* manager, const ZytRect& rect) {
  // Written as negated comparisons so that a NaN or inside-out rect is refused along with one
  // narrower than 1: 100 to 100.5 opens no view.
  if (!(rect.maxX - rect.minX >= 1.0f) || !(rect.maxY - rect.minY >= 1.0f)) return;
  const ZytOIDRef<> destination = getDestinationRef();
  const StorablePtr cell = getDestinationCell();
  if (destination.isNull() || cell.isNull()) return;
  CacheCellEntry* entry = new (std::nothrow) CacheCellEntry();
  if (!entry) return;
  entry->cell = cell->record();
  entry->window = rect;
  entry->portal = destination;
  CacheView* view = manager->currentView();
  const Matrix4& crossing = getCrossing();
  // The crossing is combined with the transform of the cell now being drawn, so views through
  // several portals in a row accumulate.
  if (view && view->current && !isIdentity(view->current->transform))
    Matrix4::multiply(entry->transform, view->current->transform, crossing);
  else if (!isIdentity(crossing))
    Matrix4::copy(entry->transform, crossing);
  // On true the entry belongs to the view or is already deleted, so it must not be touched
  // afterwards; on false it is still ours.
  if (!manager->renderCell(entry)) delete entry;
}

void ZytPortalInstance::updateWorldBox(u16 parentHandle, ZytCellPendingLists* lists, MoverStepContext& context,
                                       float dt) {
  const bool wasValid = Box3f::isValid(worldBox());
  ZytBody::updateWorldBox(parentHandle, lists, context, dt);
  // Acts only when the box turns from invalid to valid, that is, when the instance is first
  // placed. Later moves stop here.
  if (wasValid || !Box3f::isValid(worldBox())) return;
  const StorablePtr destination = getLoadedDestinationCell();
  if (destination.isNull()) return;
  StorablePtr hold;
  cellRef().deref(hold);
  ZytCell* current = asCell(hold.get());
  if (current) current->updatePortalRegion(nullptr, &worldBox(), destination->record());
}

void ZytPortalInstance::purge() {
  // The destination cell and the box are taken before the base purge because the clean-up below
  // still needs them as they were.
  const StorablePtr destination = getLoadedDestinationCell();
  const Box3f remembered = worldBox();
  ZytBody::purge();
  ZytCell* d = destination.as<ZytCell>();
  if (!d) return;
  StorablePtr sourceHold = cellOfMover(parentRef(), false);
  ZytCell* s = sourceHold.as<ZytCell>();
  if (!s) return;
  StorablePtr destHold;
  getDestinationRef().deref(destHold);
  ZytBody* dest = dynamic_cast<ZytBody*>(destHold.get());
  if (dest && Box3f::isValid(dest->worldBox())) {
    const Box3f box = dest->worldBox();
    // The box goes in the first argument here and in the second in updateWorldBox: the former
    // withdraws a region, the latter brings one in.
    d->updatePortalRegion(&box, nullptr, s->record());
  }
  // What the region brought into this cell's index: the bodies that are
  // not the cell's own.
  if (Box3f::isValid(remembered)) s->updatePortalRegion(&remembered, nullptr, ZytOIDRef<>());
}
