// Convex polygons: the shape of a portal, a planar polygon with its plane
// and the dominant-axis code that lets the 3D tests run in the 2D
// projection that loses least precision.
#pragma once

#include "kernel/store/classdecl.h"
#include "maths/bounds.h"
#include "maths/vec.h"
#include "utils/types.h"

struct ZytRayHit;

class ZytPolygon {
public:
  enum : u16 {
    AXIS_MASK = 0x7,
    AXIS_X = 5,  // projection (y, z)
    AXIS_Y = 4,  // (x, z)
    AXIS_Z = 2,  // (x, y)
    NEEDS_ORDERING = 0x8,
  };

  // No vertices, flags 0; the plane is all zeros until set.
  ZytPolygon();
  ~ZytPolygon();

  void addVertex(const Vec3f& v);
  // Chooses the dominant axis; orders the vertices and orients the plane
  // when NEEDS_ORDERING is set.
  void update();
  // Makes a restored polygon sound: a stored count without its block counts
  // nothing, and the axis code is the plane's (a stored code may name no
  // axis).
  void afterRestore();
  void flip();
  bool hasMinimumArea() const;
  Box3f getBounds() const;
  Plane fitPlaneFromWinding() const;
  bool intersectRay(const Ray& ray, u32 detail, ZytRayHit& hit, float tNear) const;
  bool containsPoint(const Vec3f& p) const;

  const Plane& plane() const { return m_plane; }
  void setPlane(const Plane& plane) { m_plane = plane; }
  u16 flags() const { return m_flags; }
  void setFlags(u16 flags) { m_flags = flags; }
  u32 vertexCount() const { return m_vertexCount; }
  const Vec3f& vertex(u32 i) const { return m_vertices[i]; }

private:
  ZytPolygon(const ZytPolygon&) = delete;
  ZytPolygon& operator=(const ZytPolygon&) = delete;
  ZY_STORED_CLASS;

  u32 axisU() const { return m_flags & 1u; }
  u32 axisV() const { return (m_flags >> 1) & 3u; }
  void chooseAxis();
  void orderVertices();

  Plane m_plane;
  u32 m_vertexCount;
  Vec3f* m_vertices;
  u32 m_vertexRoom;  // runtime
  u16 m_flags;
};
