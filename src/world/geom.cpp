/*
 * Supplies the default behaviour of geoms: changes to the capability word, and ray, sphere-overlap
 * and bounding-sphere answers worked out from getBounds() alone. The ZytGeomCaps setters rewrite
 * the word and nothing else, while the ZytGeom overrides also mark the object modified. The public
 * tests forward to the default tests, which check the capability word before they ask for the
 * bounds. The render cache base unhooks itself from its manager and holder when it is destroyed.
 */
#include "world/geom.h"

#include <cmath>

#include "maths/fastmaths.h"

ZY_DECLARE_EMBEDDED(ZytGeomCaps, nullptr, ZY_FIELD("i", m_flags))
// The capability word is the geom's only state.
ZY_DECLARE_ABSTRACT(ZytGeom, "LZytStorable<LZytGeom;>; LZytGeomCaps;")

// ---- the capability word ------------------------------------------------

ZyResult ZytGeomCaps::setVisible(bool on) { return changeCaps(CapsVisible, on); }
ZyResult ZytGeomCaps::setIntersectable(bool on) { return changeCaps(CapsIntersectable, on); }
ZyResult ZytGeomCaps::setCollider(bool on) { return changeCaps(CapsCollider, on); }
ZyResult ZytGeomCaps::setCollidee(bool on) { return changeCaps(CapsCollidee, on); }
ZyResult ZytGeomCaps::setBoundsEvent(bool on) { return changeCaps(CapsBoundsEvent, on); }
ZyResult ZytGeomCaps::setLightable(bool on) { return changeCaps(CapsLightable, on); }
ZyResult ZytGeomCaps::setDisabled(bool on) { return changeCaps(CapsDisabled, on); }
ZyResult ZytGeomCaps::setSoundEmitter(bool on) { return changeCaps(CapsSoundEmitter, on); }
ZyResult ZytGeomCaps::setMicrophone(bool on) { return changeCaps(CapsMicrophone, on); }

ZyResult ZytGeomCaps::setAllFlags(u32 flags) {
  m_flags = flags;
  return ZY_OK;
}

// ---- geoms --------------------------------------------------------------

ZytGeom::~ZytGeom() {}

// Marks the geom modified even when the bit already had the wanted value.
ZyResult ZytGeom::setMarked(u32 bit, bool on) {
  setCapsBit(bit, on);
  setModified(true);
  return ZY_OK;
}

ZyResult ZytGeom::setVisible(bool on) { return setMarked(CapsVisible, on); }
ZyResult ZytGeom::setIntersectable(bool on) { return setMarked(CapsIntersectable, on); }
ZyResult ZytGeom::setCollider(bool on) { return setMarked(CapsCollider, on); }
ZyResult ZytGeom::setCollidee(bool on) { return setMarked(CapsCollidee, on); }
ZyResult ZytGeom::setBoundsEvent(bool on) { return setMarked(CapsBoundsEvent, on); }
ZyResult ZytGeom::setLightable(bool on) { return setMarked(CapsLightable, on); }
ZyResult ZytGeom::setDisabled(bool on) { return setMarked(CapsDisabled, on); }

// Replaces the whole word, so a bit absent from flags is cleared: 0x6 leaves a geom visible and
// intersectable and nothing else.
ZyResult ZytGeom::setAllFlags(u32 flags) {
  m_flags = flags;
  setModified(true);
  return ZY_OK;
}

bool ZytGeom::intersectRay(const Ray& ray, bool, u32 detail, ZytRayHit* hit, float tNear, float tFar) {
  return defaultIntersectRay(ray, detail, hit, tNear, tFar);
}

bool ZytGeom::overlapsShape(const Sphere& sphere, u32) { return defaultOverlapsShape(sphere); }

void ZytGeom::getBoundingSphere(Sphere& out) {
  Box3f box;
  getBounds(box);
  Sphere::fromBox(out, box);
}

// A box has one entry point, so the nearest and the first hit agree.
bool ZytGeom::defaultIntersectRay(const Ray& ray, u32 detail, ZytRayHit* hit, float tNear, float tFar) {
  // hit is written only once the box is known to be struck, so a miss leaves the caller's record
  // as it was. The distance already in it is not read; tNear and tFar alone bound the test.
  if (!hasCaps(CapsIntersectable) || !hit) return false;
  Box3f box;
  getBounds(box);
  // A ray that starts inside (or on) the box hits nothing.
  if (Box3f::contains(box, ray.origin)) return false;
  ZyFastMaths::MathsManager* maths = ZyFastMaths::MathsManager::instance();
  // The ray test takes no box argument: it works on the box loaded here, so the load has to come
  // first.
  maths->loadBox(box);
  float t0 = tNear, t1 = tFar;
  if (!maths->intersectRayBox(ray, t0, t1)) return false;
  const float t = t0;
  hit->distance = t;
  hit->point = Vec3f{ray.origin.x + t * ray.direction.x, ray.origin.y + t * ray.direction.y,
                     ray.origin.z + t * ray.direction.z};
  // A box has no material, so a surface left from an earlier hit must not survive.
  hit->surface.release();
  if (detail & (RayDetailCorner | RayDetailNormal)) {
    // The offset from the centre is divided by the half extents, which puts each face at -1 or 1,
    // and the largest component names the face struck. For a box from (0,0,0) to (4,2,2) hit at
    // (3.5,2,1), d is (0.75,1,0) and the normal (0,1,0); the raw offsets (1.5,1,0) would have
    // picked x.
    const float c[3] = {(box.min.x + box.max.x) / 2, (box.min.y + box.max.y) / 2, (box.min.z + box.max.z) / 2};
    const float h[3] = {(box.max.x - box.min.x) * 0.5f, (box.max.y - box.min.y) * 0.5f,
                        (box.max.z - box.min.z) * 0.5f};
    const float p[3] = {hit->point.x, hit->point.y, hit->point.z};
    float d[3];
    for (int i = 0; i < 3; ++i) d[i] = (p[i] - c[i]) / h[i];
    int axis = 0;
    for (int i = 1; i < 3; ++i)
      if (std::fabs(d[i]) > std::fabs(d[axis])) axis = i;
    float n[3] = {0, 0, 0};
    n[axis] = d[axis];
    hit->corner.normal = Vec3f{n[0], n[1], n[2]};
    hit->corner.colour = 0;
  }
  return true;
}

bool ZytGeom::defaultOverlapsShape(const Sphere& sphere) {
  // One of the collider, collidee or bounds-event bits is enough; CapsIntersectable governs rays
  // only.
  if (!takesPartInTests()) return false;
  Box3f box;
  getBounds(box);
  return Box3f::intersectsSphere(box, sphere);
}

// ---- render caches ------------------------------------------------------

CacheGeom::CacheGeom(World::CacheManager* manager, const ZytOIDRefBase& geom)
    : CacheObject(manager), m_holder(nullptr), m_geom(geom), m_state(-1), m_boneCount(0) {}

CacheGeom::~CacheGeom() {
  // m_holder is read after the manager has detached its holders, so only a link still set by then
  // is told.
  if (m_manager) m_manager->detachGeomHolders(this);
  if (m_holder) m_holder->cacheDestroyed(this);
  m_geom.release();
}
