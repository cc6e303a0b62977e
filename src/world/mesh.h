// Meshes: the engine's triangle-mesh geom. Triangles name three wedges of
// the mesh's wedge allocator and a surface; a flattened k-d tree over them
// is stored with the mesh, and a bounding-volume hierarchy made beside it
// at run time answers ray queries. Before a mesh is saved its triangles are
// reordered for the display's vertex cache and its storage trimmed, so a
// saved mesh is clean and carries its tree.
#pragma once

#include "kernel/store/classdecl.h"
#include "maths/bounds.h"
#include "utils/types.h"
#include "world/geom.h"
#include "world/kdtree.h"
#include "world/valloc.h"

// One triangle: projection axes (bits 0-1 the first, 2-3 the second), a
// surface index and three wedges in counter-clockwise order seen from the
// front. A free slot keeps the next free slot in its first four bytes.
struct ZytMeshRayTree;

struct ZytMeshTriangle {
  u8 axes;
  u8 surface;
  u16 wedge[3];
};

static_assert(sizeof(ZytMeshTriangle) == 8, "triangle records are 8 bytes");

class ZytMesh : public ZytGeom {
public:
  typedef ZytMeshTriangle Triangle;
  typedef ZytTreeNode TreeNode;

  enum : u32 { TYPE_ID = 230, NO_TRIANGLE = 63000, MAX_SURFACES = 256, NO_SURFACE = 0xFFFFFFFFu };
  // meshFlags.
  enum : u32 { GeometryDirty = 0x1, TreeBuilt = 0x4 };

  // An empty mesh with caps 0x7E and the empty tree.
  ZytMesh();
  // The restore form: no vectors and no allocator, for the store to fill.
  explicit ZytMesh(const OID* id);
  ~ZytMesh() override;

  // ---- storable ------------------------------------------------------------
  u32 typeId() override { return TYPE_ID; }
  String className() override { return storedClassName<ZytMesh>(); }
  // Checks what was restored: triangles naming wedges or positions outside
  // their pools, a used list naming slots that are not triangles, a broken
  // free list or tree are dropped (logged), and the geometry is rebuilt
  // from what is left before the next query.
  int onLoaded() override;
  // Vertex-cache order, trimmed storage, then a clean update.
  void prepareSave(int flag) override;

  // ---- editing ---------------------------------------------------------------
  // NO_TRIANGLE, changing nothing, when two wedges are equal, a wedge or its
  // position is free or outside its pool, a corner would need a 256th
  // reference, or the table is full.
  u32 addTriangle(u16 a, u16 b, u16 c, u8 surface);
  // Releases the corners and frees the slot; ZY_E_INVALIDARG for a slot
  // that holds no triangle.
  ZyResult removeTriangle(u32 t);
  // The index of the surface, appended when new; NO_SURFACE past 256.
  u32 getSurfaceIndex(const ZytOIDRefBase& surface);
  u32 addPosition(const Vec3f& p);
  u32 allocWedge(const ZytWedge& w);
  bool isWedgeFree(u32 index) const;
  // The surface of a triangle slot (the index is the caller's to check).
  void setTriangleSurface(u32 slot, u8 surface) { m_triangles[slot].surface = surface; }
  // Points or wedges changed in place: bounds and tree are made again.
  void geometryChanged() { m_meshFlags |= GeometryDirty; }
  // Bounds, axis flags and tree, when the geometry is dirty.
  void update();
  void buildTree();
  void dropTree();
  // Triangles in use reordered for a 10-entry vertex cache and renumbered
  // into a table without free slots; the used list follows the new order.
  void reorderTriangles();

  // A box with one surface: 24 wedges, 12 triangles; the last triangle
  // added, or NO_TRIANGLE.
  u32 addBox(const Box3f& box, const ZytOIDRefBase& surface);
  // A square prism of half-width r from one point to another.
  u32 addRod(const Vec3f& from, const Vec3f& to, const ZytOIDRefBase& surface, float r);

  // ---- geom ------------------------------------------------------------------
  bool intersectRay(const Ray& ray, bool findNearest, u32 detail, ZytRayHit* hit, float tNear, float tFar) override;
  // Only triangle corners count: a sphere touching a face holds none.
  bool overlapsShape(const Sphere& sphere, u32 extra) override;
  void queueDependencies(World::ZytSimpleLoadObject* load) override;
  bool collectReferences(Utils::Vector<ZytOIDRef<>>& out) override;
  void getBounds(Box3f& out) override;
  void setEnabled(bool disabled, ZytBody* body) override;
  CacheGeom* createCache(World::CacheManager* manager) override;

  ZyResult setVisible(bool on) override;
  ZyResult setIntersectable(bool on) override;
  ZyResult setCollider(bool on) override { return changeCaps(CapsCollider, on); }
  ZyResult setCollidee(bool on) override { return changeCaps(CapsCollidee, on); }
  ZyResult setBoundsEvent(bool on) override { return changeCaps(CapsBoundsEvent, on); }

  // ---- triangle helpers --------------------------------------------------------
  // The unit normal (zero for a degenerate triangle) and d = -(n . p0).
  static void trianglePlane(const Triangle& t, const ZytWedgeAllocator& a, Plane& out);
  static void computeAxisFlags(Triangle& t, const ZytWedgeAllocator& a);
  static void resetAxisFlags(Triangle& t, const ZytWedgeAllocator& a);
  // Front faces only; never beyond the hit's distance. Fills point,
  // distance and (detail 0x8 face normal, else 0x2 interpolated) corner.
  static bool intersectTriangle(const Triangle& t, const ZytWedgeAllocator& a, const Ray& ray, u32 detail,
                                ZytRayHit* hit, float tNear, float tFar);
  // Normal and texture coordinates at a point of the triangle.
  static void interpolateCorner(const Triangle& t, const ZytWedgeAllocator& a, const Vec3f& point, ZytWedge& out);

  // ---- reading -----------------------------------------------------------------
  u32 meshFlags() const { return m_meshFlags; }
  u32 surfaceCount() const { return m_surfaceCount; }
  // Null for an index outside the list.
  const ZytOIDRef<>& surface(u32 i) const;
  u32 triangleSlots() const { return m_triangleCount; }
  const Triangle& triangle(u32 i) const { return m_triangles[i]; }
  u32 freeTriangle() const { return m_freeTriangle; }
  // The slot after a free one on its list.
  u32 nextFreeTriangle(u32 i) const;
  u32 usedCount() const { return m_usedCount; }
  const u16* usedTriangles() const { return m_used; }
  const Box3f& storedBounds() const { return m_bounds; }
  u32 treeNodeCount() const { return m_nodeCount; }
  const TreeNode* treeNodes() const { return m_nodes; }
  u32 treeTriangleCount() const { return m_treeTriangleCount; }
  const u16* treeTriangles() const { return m_treeTriangles; }
  ZytWedgeAllocator* allocator() const { return m_allocator; }

protected:
  // Whether a triangle's corners name wedges and positions of the pools
  // that are in use.
  bool cornersValid(const Triangle& t) const;

private:
  ZytMesh(const ZytMesh&) = delete;
  ZytMesh& operator=(const ZytMesh&) = delete;
  ZY_STORED_CLASS;
  friend struct ZytMeshTreeItems;

  void freeStorage();
  // The ray tree over the triangles in use; false when there is no memory.
  bool makeRayTree();
  // The fallback without a ray tree: the stored tree's walk.
  bool walkStoredTree(const Ray& ray, bool findNearest, u32 detail, ZytRayHit* hit, float tNear, float tFar);
  // Fills the hit of a triangle found by the ray tree.
  void fillHit(u32 slot, const Vec3f& point, float distance, const Vec3f& normal, u32 detail, ZytRayHit* hit) const;
  void setTriangleLink(u32 slot, u32 next);
  // Face of four corners counter-clockwise from outside: two triangles.
  u32 addFace(const Vec3f* corners, const Vec3f& normal, u32 colour, u8 surface);

  u32 m_meshFlags;
  u32 m_surfaceCount;
  ZytOIDRef<>* m_surfaces;
  u32 m_surfaceRoom;
  u32 m_triangleCount;
  Triangle* m_triangles;
  u32 m_triangleRoom;
  u32 m_freeTriangle;
  u32 m_usedCount;
  u16* m_used;
  u32 m_usedRoom;
  Box3f m_bounds;
  u32 m_nodeCount;
  TreeNode* m_nodes;
  u32 m_nodeRoom;
  u32 m_treeTriangleCount;
  u16* m_treeTriangles;
  u32 m_treeTriangleRoom;
  ZytWedgeAllocator* m_allocator;
  ZytMeshRayTree* m_rayTree;  // runtime, made with the tree
};
