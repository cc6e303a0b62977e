// Stand-in for the geom base until the world core lands: the capability
// word with its setters and the geometry operations, as the geoms here
// use them. Replaced by the real classes on merge.
#pragma once

#include "kernel/store/classdecl.h"
#include "kernel/store/storable.h"
#include "maths/bounds.h"
#include "utils/types.h"
#include "utils/vector.h"
#include "world/cacheobj.h"
#include "world/rayhit.h"
#include "world/reslink.h"

class ZytBody;

// The capability bits (the stand-in keeps the word in the geom itself).
struct ZytGeomCaps {
  // Each value is a single bit, so they combine with OR. The enum is unscoped, so classes deriving
  // from ZytGeomCaps use the bare names.
  enum : u32 {
    CapsDisabled = 0x1,
    CapsVisible = 0x2,
    CapsIntersectable = 0x4,
    CapsCollider = 0x8,
    CapsCollidee = 0x10,
    CapsBoundsEvent = 0x20,
    CapsLightable = 0x40,
    CapsLightSource = 0x80,
    CapsStatic = 0x100,
    CapsSoundEmitter = 0x200,
    CapsMicrophone = 0x400,
  };
};

class CacheGeom;

// A body has a capability word of its own, apart from any geom's. The setter here changes it
// without marking the body modified, unlike ZytGeom::setVisible().
class ZytBody : public ZytKnowable<ZytBody>, public ZytGeomCaps {
public:
  ZytBody() : m_flags(0) {}
  explicit ZytBody(const OID* id) : ZytKnowable<ZytBody>(id), m_flags(0) {}
  virtual ZyResult setVisible(bool on) {
    m_flags = on ? (m_flags | CapsVisible) : (m_flags & ~CapsVisible);
    return ZY_OK;
  }
  u32 flags() const { return m_flags; }

protected:
  u32 m_flags;
};

// Geom base whose ray, sphere-overlap and bounding-sphere answers all go through the virtual
// getBounds(), so a subclass that overrides that one method has them all follow its shape.
class ZytGeom : public ZytKnowable<ZytGeom>, public ZytGeomCaps {
public:
  enum : u32 { TYPE_ID = 10 };
  explicit ZytGeom(u32 flags = 0) : m_flags(flags) {}
  explicit ZytGeom(const OID* id) : ZytKnowable<ZytGeom>(id), m_flags(0) {}
  u32 flags() const { return m_flags; }
  bool hasCaps(u32 bits) const { return (m_flags & bits) != 0; }
  // These two go through setBit() and leave the modified mark alone; the capability setters
  // further down use setMarked().
  virtual ZyResult setSoundEmitter(bool on) { return setBit(CapsSoundEmitter, on); }
  virtual ZyResult setMicrophone(bool on) { return setBit(CapsMicrophone, on); }
  u32 typeId() override { return TYPE_ID; }
  // Geom classes are known by type ids that are multiples of 10: 10 passes, while
  // ZytFrameTexture's 74015 leaves 5 and fails. A new geom class needs such an id, and a class of
  // another kind must avoid them. Null answers false.
  static bool isGeom(ZytStorableBase* o) { return o && o->typeId() % TYPE_ID == 0; }

  virtual ZyResult setVisible(bool on) { return setMarked(CapsVisible, on); }
  virtual ZyResult setIntersectable(bool on) { return setMarked(CapsIntersectable, on); }
  virtual ZyResult setCollider(bool on) { return setMarked(CapsCollider, on); }
  virtual ZyResult setCollidee(bool on) { return setMarked(CapsCollidee, on); }
  virtual ZyResult setBoundsEvent(bool on) { return setMarked(CapsBoundsEvent, on); }
  virtual ZyResult setLightable(bool on) { return setMarked(CapsLightable, on); }
  virtual ZyResult setDisabled(bool on) { return setMarked(CapsDisabled, on); }
  // Overwrites every bit, including CapsLightSource and CapsStatic, which have no setter of their
  // own here.
  virtual ZyResult setAllFlags(u32 flags) {
    m_flags = flags;
    setModified(true);
    return ZY_OK;
  }

  virtual bool intersectRay(const Ray& ray, bool findNearest, u32 detail, ZytRayHit* hit, float tNear, float tFar) {
    (void)findNearest;
    if (!hasCaps(CapsIntersectable)) return false;
    Box3f b;
    getBounds(b);
    // A ray that starts within the bounds is answered as a miss, before the box test is tried.
    if (Box3f::contains(b, ray.origin)) return false;
    if (!Box3f::intersectRay(b, ray, tNear, tFar)) return false;
    // tNear is by now the distance of the hit along the ray: with tNear 5, origin (0,0,0) and
    // direction (0,0,1) the point is (0,0,5).
    hit->distance = tNear;
    hit->point = Vec3f{ray.origin.x + tNear * ray.direction.x, ray.origin.y + tNear * ray.direction.y,
                       ray.origin.z + tNear * ray.direction.z};
    // Drops the surface of an earlier hit, since the bounds carry no material.
    hit->surface.release();
    (void)detail;
    return true;
  }
  virtual bool overlapsShape(const Sphere& sphere, u32 extra) {
    (void)extra;
    // Any one of the three bits lets the geom take part. Together they are 0x38, so a word of 0x6,
    // visible and intersectable, answers false here yet can still be hit by rays.
    if (!hasCaps(CapsCollider | CapsCollidee | CapsBoundsEvent)) return false;
    Box3f b;
    getBounds(b);
    return Box3f::intersectsSphere(b, sphere);
  }
  virtual void queueDependencies(World::ZytSimpleLoadObject*) {}
  virtual void collectReferences(Utils::Vector<ZytOIDRef<>>&) {}
  // Empty bounds are the default; a geom with a shape overrides this.
  virtual void getBounds(Box3f& out) { Box3f::setEmpty(out); }
  virtual void getBoundingSphere(Sphere& out) {
    Box3f b;
    getBounds(b);
    Sphere::fromBox(out, b);
  }
  virtual void setEnabled(bool disabled, ZytBody* body) {
    (void)disabled;
    (void)body;
  }
  // Null unless a subclass makes a cache, so a caller has to be ready for none.
  virtual CacheGeom* createCache(World::CacheManager*) { return nullptr; }

protected:
  // Touches only the given bit: clearing 0x2 in 0x6 leaves 0x4. The object is not marked modified.
  ZyResult setBit(u32 bit, bool on) {
    m_flags = on ? (m_flags | bit) : (m_flags & ~bit);
    return ZY_OK;
  }
  u32 m_flags;

private:
  // Private, so subclasses change a saved bit through the public setters.
  ZyResult setMarked(u32 bit, bool on) {
    setBit(bit, on);
    setModified(true);
    return ZY_OK;
  }
  ZY_STORED_CLASS;
};

// The base of the render caches of geoms.
class CacheGeom : public CacheObject {
public:
  CacheGeom(World::CacheManager* manager, const ZytOIDRefBase& geom)
      : CacheObject(manager), m_holder(nullptr), m_geom(geom), m_state(-1), m_boneCount(0) {}
  // The manager lets go of its holders first, then a holder still linked is told. Either pointer
  // may be null, and its step is then skipped.
  ~CacheGeom() override {
    if (m_manager) m_manager->detachGeomHolders(this);
    if (m_holder) m_holder->cacheDestroyed(this);
  }
  virtual void render(CacheObject* user, u32 key, void* blend) = 0;
  virtual void releaseUser(CacheObject* user) { (void)user; }
  virtual void prefetch(u32) {}

  const ZytOIDRef<>& geom() const { return m_geom; }
  World::GeomHolder* holder() const { return m_holder; }
  void setHolder(World::GeomHolder* h) { m_holder = h; }
  s32 state() const { return m_state; }
  u32 boneCount() const { return m_boneCount; }

protected:
  // Not owned: the destructor notifies it but does not delete it. Null until setHolder() is
  // called.
  World::GeomHolder* m_holder;
  ZytOIDRef<> m_geom;
  s32 m_state;
  u32 m_boneCount;
};
