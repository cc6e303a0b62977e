// Regions: box geoms whose entering and leaving matter, and the box cache
// that draws a box-like geom (regions, lights, portals) as a solid box.
#pragma once

#include "draw/draw.h"
#include "kernel/store/classdecl.h"
#include "world/geom.h"

class ZytRegion : public ZytGeom {
public:
  enum : u32 { TYPE_ID = 130, NEW_CAPS = CapsBoundsEvent };

  ZytRegion();
  explicit ZytRegion(const Box3f& box);
  explicit ZytRegion(const OID* id);
  ~ZytRegion() override;
  static ZytRegion* ZytRegionFromSphere(const Sphere& sphere);

  String className() override { return storedClassName<ZytRegion>(); }
  u32 typeId() override { return TYPE_ID; }

  void queueDependencies(World::ZytSimpleLoadObject*) override {}
  bool collectReferences(Utils::Vector<ZytOIDRef<>>&) override { return true; }
  void getBounds(Box3f& out) override { out = m_box; }
  void getBoundingSphere(Sphere& out) override { out = m_sphere; }
  void setEnabled(bool enabled, ZytBody* body) override;
  CacheGeom* createCache(World::CacheManager* manager) override;

  ZyResult setBox(const Box3f& box);

private:
  ZytRegion(const ZytRegion&) = delete;
  ZytRegion& operator=(const ZytRegion&) = delete;
  ZY_STORED_CLASS;

  Box3f m_box;
  Sphere m_sphere;
};

class CacheBox : public CacheGeom {
public:
  // The solid box of the geom's bounds.
  CacheBox(ZytGeom* geom, World::CacheManager* manager);
  ~CacheBox() override;

  bool render(CacheObject* user, u32 key, void* blend) override;
  void releaseUser(CacheObject*) override {}

  Draw::Model* model() const { return m_model; }

private:
  Draw::Model* m_model;
};
