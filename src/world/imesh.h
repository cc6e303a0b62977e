// Intersection meshes: geoms made only for ray tests. Each single-sided
// triangle is held as a plane frame and three 2-D corners in it; before the
// mesh is saved a k-d tree is built over the triangles and they are stored
// again in leaf order, one leaf's triangles side by side. The numbered
// working list is rebuilt from the stored one on first use.
#pragma once

#include "kernel/store/classdecl.h"
#include "maths/bounds.h"
#include "maths/matrix.h"
#include "maths/quat.h"
#include "utils/types.h"
#include "utils/vector.h"
#include "world/geom.h"
#include "world/kdtree.h"

// A triangle in its plane frame: the frame's local y axis is the unit
// normal, the first edge lies in its x-z plane; d places the plane
// (normal . p + d = 0) and the corners are local (x, z) pairs.
struct ZytIMeshTriangle {
  Quat4f frame;
  float d;
  float corners[6];

  ZytIMeshTriangle() : frame{0, 0, 0, 1}, d(0), corners{0, 0, 0, 0, 0, 0} {}
  ZytIMeshTriangle(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2);

  // Equal fields as floats; the frame's components only when their
  // difference is exactly +0.0.
  bool operator==(const ZytIMeshTriangle& o) const;

  Vec3f normal() const;
  // Rotation from the frame, translation -d x normal.
  void frameMatrix(Matrix4& out) const;
  void worldCorners(Vec3f out[3]) const;
  // Front face only, never beyond the hit's distance; corner normal for
  // detail 0x2 or 0x8.
  bool intersectRay(const Ray& ray, u32 detail, ZytRayHit* hit, float tMin, float tMax) const;
};

static_assert(sizeof(ZytIMeshTriangle) == 44, "triangle records are 44 bytes");

// A tree record: interior {plane, lower child | axis << 14, upper child};
// leaf {0, first stored triangle, count | 0x8000}.
struct ZytIMeshNode {
  float plane;
  u16 a;
  u16 b;

  enum : u16 { INDEX_MASK = 0x3FFF, LEAF = 0x8000 };
  bool isLeaf() const { return (b & LEAF) != 0; }
};

static_assert(sizeof(ZytIMeshNode) == 8, "tree records are 8 bytes");

class ZytIMeshTreeBuilder;
struct ZytIMeshRayTree;

class ZytIntersectionMesh : public ZytGeom {
public:
  typedef ZytIMeshTriangle Triangle;
  typedef ZytIMeshNode Node;
  enum : u32 {
    TYPE_ID = 3310,
    LEAF_TRIANGLES = 32,
    NODE_LIMIT = 256,
    // The 14-bit fields of the tree records.
    MAX_RECORDS = 0x4000,
    // Materials are named by 16-bit indexes.
    MAX_MATERIALS = 0x10000,
    NO_TRIANGLE = 0xFFFFFFFFu,
  };

  // An empty mesh, intersectable only, with empty working lists.
  ZytIntersectionMesh();
  // The restore form: nothing held, for the store to fill.
  explicit ZytIntersectionMesh(const OID* id);
  ~ZytIntersectionMesh() override;

  u32 typeId() override { return TYPE_ID; }
  String className() override { return storedClassName<ZytIntersectionMesh>(); }
  // Drops a restored tree that could not be walked safely.
  int onLoaded() override;
  // Trims the palette and builds the tree and the stored arrays.
  void prepareSave(int flag) override;
  // False while working triangles wait for the memory to store them.
  bool preparedForSave() override;

  // The new triangle's number; NO_TRIANGLE, nothing changed, when a
  // 65537th material or memory is wanting.
  u32 addTriangle(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2, const ZytOIDRefBase& surface);
  // The same with the reason of a refusal: ZY_E_INVALIDARG for a 65537th
  // material, ZY_E_OUTOFMEMORY.
  ZyResult addTriangle(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2, const ZytOIDRefBase& surface,
                       u32& number);
  // The corners computed back from the record and the palette index;
  // false for a number beyond the list.
  bool getTriangle(u32 index, Vec3f& p0, Vec3f& p1, Vec3f& p2, u32& surfaceIndex);
  ZyResult setTriangleMaterial(u32 index, const ZytOIDRefBase& surface);
  // After ensureArrays.
  u32 triangleCount() const { return m_triangles ? m_triangles->count() : 0; }
  u16 triangleSurface(u32 index) const;
  // The working lists from the stored arrays; copies the tree made of one
  // triangle fold back into one. False, nothing changed, without memory.
  bool ensureArrays();
  void dropStoredArrays();
  // Nothing while a tree exists. ZY_E_OUTOFMEMORY leaves the working
  // lists as they were and nothing stored.
  ZyResult buildTree();

  bool intersectRay(const Ray& ray, bool findNearest, u32 detail, ZytRayHit* hit, float tNear, float tFar) override;
  // The same query testing every triangle of each leaf it enters in stored
  // order: what the leaves' hierarchies must answer, and the walk taken
  // without them.
  bool intersectRayInOrder(const Ray& ray, bool findNearest, u32 detail, ZytRayHit* hit, float tNear, float tFar);
  bool overlapsShape(const Sphere& sphere, u32) override { return defaultOverlapsShape(sphere); }
  void queueDependencies(World::ZytSimpleLoadObject*) override {}
  bool collectReferences(Utils::Vector<ZytOIDRef<>>&) override { return true; }
  void getBounds(Box3f& out) override { out = m_bounds; }
  void setEnabled(bool disabled, ZytBody* body) override;
  CacheGeom* createCache(World::CacheManager* manager) override;

  u32 surfaceCount() const { return m_surfaceCount; }
  const ZytOIDRef<>& surface(u32 i) const;
  u32 storedCount() const { return m_storedCount; }
  const Triangle* storedTriangles() const { return m_storedTriangles; }
  const u16* storedSurfaces() const { return m_storedSurfaces; }
  u32 nodeCount() const { return m_nodeCount; }
  const Node* nodes() const { return m_nodes; }

private:
  ZytIntersectionMesh(const ZytIntersectionMesh&) = delete;
  ZytIntersectionMesh& operator=(const ZytIntersectionMesh&) = delete;
  ZY_STORED_CLASS;
  friend class ZytIMeshTreeBuilder;

  ZyResult paletteIndex(const ZytOIDRefBase& surface, u32& index);
  bool foldStored(Utils::Vector<Triangle>& triangles, Utils::Vector<u16>& surfaces) const;
  void dropTree();
  // The tree's stored arrays kept in working order, without a tree; false
  // without memory.
  bool storeWithoutTree();
  ZyResult storeTree(const ZytIMeshTreeBuilder& builder);
  ZyResult noMemoryForTree();
  void makeRayTree();
  bool castRay(const Ray& ray, bool findNearest, u32 detail, ZytRayHit* hit, float tNear, float tFar,
               bool byHierarchy);

  u32 m_surfaceCount;
  ZytOIDRef<>* m_surfaces;
  u32 m_surfaceRoom;
  Box3f m_bounds;
  u32 m_storedCount;
  Triangle* m_storedTriangles;
  u16* m_storedSurfaces;
  u32 m_nodeCount;
  Node* m_nodes;
  Utils::Vector<Triangle>* m_triangles;  // runtime
  Utils::Vector<u16>* m_triangleSurfaces;  // runtime
  ZytIMeshRayTree* m_rayTree;              // runtime, made with the tree
};
