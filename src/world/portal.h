// Portals and portal instances. A portal is a geom whose shape is a convex
// one-sided polygon; a portal instance places one in a cell and names its
// destination, the matching instance on the far side. Views, rays and
// moving objects cross cells through them, and the scope update follows
// them.
#pragma once

#include "draw/draw.h"
#include "kernel/store/classdecl.h"
#include "utils/dlist.h"
#include "utils/types.h"
#include "world/body.h"
#include "world/geom.h"
#include "world/polygon.h"

class ZytCell;
class ZytPortalInstance;

class ZytPortal : public ZytGeom {
public:
  enum : u32 { TYPE_ID = 410, NEW_CAPS = CapsVisible | CapsIntersectable | CapsStatic };

  ZytPortal();
  explicit ZytPortal(const OID* id);
  ~ZytPortal() override;

  String className() override { return storedClassName<ZytPortal>(); }
  u32 typeId() override { return TYPE_ID; }
  int onLoaded() override;

  bool intersectRay(const Ray& ray, bool findNearest, u32 detail, ZytRayHit* hit, float tNear, float tFar) override;
  void queueDependencies(World::ZytSimpleLoadObject*) override {}
  bool collectReferences(Utils::Vector<ZytOIDRef<>>&) override { return true; }
  void getBounds(Box3f& out) override { out = m_bounds; }
  void setEnabled(bool enabled, ZytBody* body) override;
  CacheGeom* createCache(World::CacheManager* manager) override;

  // Takes the polygon; the bounds follow its vertices.
  void setPolygon(ZytPolygon* polygon);
  const ZytPolygon* polygon() const { return m_polygon; }
  // In front of the plane by more than 0.001.
  bool isInFront(const Vec3f& p) const;
  u32 collectVertices(u32 capacity, Vec3f* out, bool forward, float tolerance) const;
  // The view test while the instance's placement is on matrix stack 0.
  void viewTest(World::CacheManager* manager, ZytPortalInstance* instance);

private:
  ZytPortal(const ZytPortal&) = delete;
  ZytPortal& operator=(const ZytPortal&) = delete;
  ZY_STORED_CLASS;

  bool buildVertexArray(Draw::Renderer* renderer);

  ZytPolygon* m_polygon;
  Box3f m_bounds;
  Draw::VertexArray* m_vertexArray;  // runtime
};

class ZytPortalInstance : public ZytBody {
public:
  enum : u32 { TYPE_ID = 645 };
  enum : u32 { CROSSING_BUILT = 0x2, NO_LOAD_THROUGH = 0x4 };

  ZytPortalInstance(const ZytOIDRefBase& parent, const ZytOIDRefBase& portal);
  explicit ZytPortalInstance(const OID* id);
  ~ZytPortalInstance() override;

  String className() override { return storedClassName<ZytPortalInstance>(); }
  u32 typeId() override { return TYPE_ID; }
  static bool isPortalInstance(ZytStorableBase* object) { return object && object->typeId() == TYPE_ID; }
  int onLoaded() override;
  void purge() override;
  // Opens a view into the destination cell instead of rendering.
  void requestResident(World::CacheManager* manager, bool cull) override;
  void updateWorldBox(u16 parentHandle, ZytCellPendingLists* lists, MoverStepContext& context, float dt) override;
  ZyResult setDisabled(bool on) override;

  // The destination, resolved by name from the knowledge base when only
  // the name is set.
  const ZytOIDRef<>& getDestinationRef();
  ZyResult setDestination(const ZytOIDRefBase& destination);
  ZyResult setDestinationName(const char* name);
  const char* destinationName() const { return m_destinationName.cStr(); }
  ZyResult setNoLoadThrough(bool on);
  bool noLoadThrough() const { return (m_portalFlags & NO_LOAD_THROUGH) != 0; }
  const Matrix4& getCrossing();
  // The destination cell when everything on the way is in memory and the
  // cell is active or indexed; never loads anything.
  StorablePtr getLoadedDestinationCell();
  // The destination cell, loading the destination instance and its mover.
  StorablePtr getDestinationCell();
  // The portal geom, loaded.
  ZytPortal* portal(StorablePtr& hold) const;
  // Pushes a view through this instance with the window rect.
  void pushView(World::CacheManager* manager, const ZytRect& rect);

private:
  ZytPortalInstance(const ZytPortalInstance&) = delete;
  ZytPortalInstance& operator=(const ZytPortalInstance&) = delete;
  ZY_STORED_CLASS;

  u32 m_portalFlags;  // runtime
  ZytOIDRef<> m_destination;
  OwnedCString m_destinationName;
  Matrix4 m_crossing;  // runtime
};

// The cell of a mover reference (null when the mover or its cell cannot be
// had), loading the mover when asked.
StorablePtr cellOfMover(const ZytOIDRefBase& mover, bool load);
