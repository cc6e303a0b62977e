// Geoms: shared geometry placed in the world by bodies. Every geom and
// every body carries a capability word that says how it takes part in
// rendering, ray tests, intersection tests, lighting and sound; a geom
// answers its bounds, a ray test and a sphere-overlap test in its own
// frame, and makes the render cache that draws it.
#pragma once

#include "kernel/store/classdecl.h"
#include "kernel/store/storable.h"
#include "maths/bounds.h"
#include "utils/types.h"
#include "utils/vector.h"
#include "world/cacheobj.h"
#include "world/rayhit.h"
#include "world/reslink.h"

// Capability bits.
enum ZytGeomCapsBits : u32 {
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
  // A body with any of these takes part in intersection tests.
  CapsTestKinds = CapsCollider | CapsCollidee | CapsBoundsEvent,
};

// The capability word with its setters; each takes true to set its bit and
// false to clear it, and answers 0.
class ZytGeomCaps {
public:
  explicit ZytGeomCaps(u32 flags = 0) : m_flags(flags) {}
  virtual ~ZytGeomCaps() {}

  virtual ZyResult setVisible(bool on);
  virtual ZyResult setIntersectable(bool on);
  virtual ZyResult setCollider(bool on);
  virtual ZyResult setCollidee(bool on);
  virtual ZyResult setBoundsEvent(bool on);
  virtual ZyResult setLightable(bool on);
  virtual ZyResult setDisabled(bool on);
  virtual ZyResult setSoundEmitter(bool on);
  virtual ZyResult setMicrophone(bool on);
  virtual ZyResult setAllFlags(u32 flags);

  u32 capsFlags() const { return m_flags; }
  bool hasCaps(u32 bits) const { return (m_flags & bits) != 0; }
  bool takesPartInTests() const { return hasCaps(CapsTestKinds); }

protected:
  void setCapsBit(u32 bit, bool on) { m_flags = on ? (m_flags | bit) : (m_flags & ~bit); }
  ZyResult changeCaps(u32 bit, bool on) {
    setCapsBit(bit, on);
    return ZY_OK;
  }

  u32 m_flags;

  ZY_STORED_CLASS;
};

class ZytBody;
class CacheGeom;

class ZytGeom : public ZytKnowable<ZytGeom>, public ZytGeomCaps {
public:
  enum : u32 { TYPE_ID = 10 };

  // A new geom with a flag word.
  explicit ZytGeom(u32 flags = 0) : ZytGeomCaps(flags) {}
  // The restore form: flag word 0 until the stored fields are read.
  explicit ZytGeom(const OID* id) : ZytKnowable<ZytGeom>(id), ZytGeomCaps(0) {}
  ~ZytGeom() override;

  u32 typeId() override { return TYPE_ID; }
  static bool isGeom(ZytStorableBase* object) { return object && object->typeId() % TYPE_ID == 0; }

  // The ray in the geom's own frame; the default is the box test of the
  // bounds.
  virtual bool intersectRay(const Ray& ray, bool findNearest, u32 detail, ZytRayHit* hit, float tNear,
                            float tFar);
  // The sphere in the geom's own frame; extra passes through. The default
  // tests the bounds.
  virtual bool overlapsShape(const Sphere& sphere, u32 extra);
  // Queues the loads of what the geom needs.
  virtual void queueDependencies(World::ZytSimpleLoadObject* load) = 0;
  // Appends every object the geom refers to; false (out of memory) when
  // the list could not be made whole.
  virtual bool collectReferences(Utils::Vector<ZytOIDRef<>>& out) = 0;
  virtual void getBounds(Box3f& out) = 0;
  virtual void getBoundingSphere(Sphere& out);
  // A body's disabled bit (body null: the geom's own).
  virtual void setEnabled(bool enabled, ZytBody* body) = 0;
  virtual CacheGeom* createCache(World::CacheManager* manager) = 0;

  // The capability setters mark the geom modified, except the sound-emitter
  // and microphone bits (run-time changes).
  ZyResult setVisible(bool on) override;
  ZyResult setIntersectable(bool on) override;
  ZyResult setCollider(bool on) override;
  ZyResult setCollidee(bool on) override;
  ZyResult setBoundsEvent(bool on) override;
  ZyResult setLightable(bool on) override;
  ZyResult setDisabled(bool on) override;
  ZyResult setAllFlags(u32 flags) override;

  // The default tests, for subclasses that call them.
  bool defaultIntersectRay(const Ray& ray, u32 detail, ZytRayHit* hit, float tNear, float tFar);
  bool defaultOverlapsShape(const Sphere& sphere);

private:
  ZytGeom(const ZytGeom&) = delete;
  ZytGeom& operator=(const ZytGeom&) = delete;
  ZyResult setMarked(u32 bit, bool on);
  ZY_STORED_CLASS;
};

// The base of the render caches of geoms.
class CacheGeom : public CacheObject {
public:
  // Not linked into the manager's list.
  CacheGeom(World::CacheManager* manager, const ZytOIDRefBase& geom);
  ~CacheGeom() override;

  // Draws for a user cache (a body cache passes 0 and 0); true when it
  // drew.
  virtual bool render(CacheObject* user, u32 key, void* blend) = 0;
  // A user cache is going away.
  virtual void releaseUser(CacheObject* user) = 0;

  World::GeomHolder* holder() const { return m_holder; }
  void setHolder(World::GeomHolder* holder) { m_holder = holder; }
  const ZytOIDRef<>& geom() const { return m_geom; }
  s32 state() const { return m_state; }
  u32 boneCount() const { return m_boneCount; }

protected:
  World::GeomHolder* m_holder;
  ZytOIDRef<> m_geom;
  s32 m_state;
  u32 m_boneCount;
};
