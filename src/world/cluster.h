// Clusters: compound geoms made of other geoms placed on a small hierarchy
// of transforms. A part puts one geom on one transform; the cluster's box
// covers every part and its ray test walks a k-d tree over the parts,
// asking each part's geom in that part's frame. Transform matrices live in
// maths-manager slots.
#pragma once

#include "kernel/store/classdecl.h"
#include "maths/bounds.h"
#include "maths/matrix.h"
#include "maths/quat.h"
#include "utils/types.h"
#include "world/geom.h"
#include "world/kdtree.h"

// A transform's pose relative to its parent: scaled, then rotated, then
// translated. The rotation is a unit quaternion in fixed point, 16384 to
// one.
struct ZytClusterPose {
  Vec3f translation;
  Vec3f scale;
  s16 rotation[4];

  enum { ONE = 16384 };
  // A component as stored: times 16384, truncated toward zero.
  static s16 quantise(float c);
  Quat4f quaternion() const;
  // The pose's matrix (kind 11: translation, rotation, non-uniform scale).
  void localMatrix(Matrix4& out) const;
  // Translations and scales within 0.001, rotations nearly equal.
  bool nearlyEqual(const ZytClusterPose& o) const;
};

struct ZytClusterTransform {
  u16 parent;  // NO_TRANSFORM: none; always below the transform's own index
  ZytClusterPose pose;
  u16 matrixHandle;  // runtime: the matrix in the cluster frame
};

// One geom on one transform.
struct ZytClusterPart {
  u32 transform;
  u8 geom;       // index into the geom list
  u8 capsKnown;  // caps holds the geom's word as it was when added
  u16 caps;
  Sphere sphere;  // the geom's box as a sphere, in the transform's frame

  ZytClusterPart() : transform(0), geom(0), capsKnown(0), caps(0), sphere{{0, 0, 0}, 0} {}
};

// Geoms and the part table sorted by transform, then geom index; no pair
// twice. Clusters and cluster instances keep one each.
struct ZytClusterGeomList {
  enum : u32 { MAX_GEOMS = 256 };

  u32 geomCount = 0;
  ZytOIDRef<>* geoms = nullptr;
  u32 geomRoom = 0;  // runtime
  u32 partCount = 0;
  ZytClusterPart* parts = nullptr;
  u32 partRoom = 0;  // runtime

  ZytClusterGeomList() {}
  ~ZytClusterGeomList();

  // Puts the geom on the transform: false when the pair exists (a new
  // geom slot stays) or when the list holds 256 geoms (nothing changed).
  bool add(u32 transform, const ZytOIDRefBase& geom);
  // One geom, or with the null reference every geom, off a transform.
  bool remove(u32 transform, const ZytOIDRefBase& geom);
  // The index of the geom's slot, or geomCount.
  u32 find(const ZytOIDRefBase& geom) const;
  // The geom of a slot; null for a slot out of range.
  const ZytOIDRef<>& geom(u32 slot) const;
  void trim();
  // Drops restored parts that name a geom slot outside the list or a
  // transform at or beyond limit, or break the order; false when some were.
  bool sanitise(u32 limit);

private:
  ZytClusterGeomList(const ZytClusterGeomList&) = delete;
  ZytClusterGeomList& operator=(const ZytClusterGeomList&) = delete;
  void releaseUnused(u32 slot);
};

class ZytCluster : public ZytGeom {
public:
  typedef ZytClusterPose Pose;
  typedef ZytClusterTransform Transform;
  typedef ZytClusterPart Part;
  typedef ZytClusterGeomList GeomList;
  typedef ZytTreeNode TreeNode;

  enum : u32 { TYPE_ID = 2690, LIGHT_TYPE_ID = 110 };
  enum : u16 { NO_TRANSFORM = 0xFFFF, NO_MATRIX = 0xFFFF };
  // clusterFlags.
  enum : u32 { ClusterMatricesDirty = 0x1, ClusterCacheDirty = 0x2, ClusterTreeDirty = 0x4 };

  ZytCluster();
  explicit ZytCluster(const OID* id);
  ~ZytCluster() override;

  u32 typeId() override { return TYPE_ID; }
  String className() override { return storedClassName<ZytCluster>(); }
  // New matrix slots; restored parents, parts and a tree that name what is
  // not there are dropped (logged).
  int onLoaded() override;
  void prepareSave(int flag) override;

  // The new transform's index; 0xFFFFFFFF, nothing added, once 65535
  // transforms are there (or memory is wanting).
  u32 addTransform(const Vec3f& translation, const Vec3f& scale, const Quat4f& rotation, u16 parent);
  ZyResult addGeom(u32 transform, const ZytOIDRefBase& geom);
  ZyResult removeGeom(u32 transform, const ZytOIDRefBase& geom);
  static void findTransformRange(const GeomList& list, u32 transform, u32& first, u32& last);
  static void copyTransform(Pose& pose, const Vec3f& translation, const Vec3f& scale, const s16 rotation[4]);
  // The slot, taken when the transform has none; 65535 for an index out
  // of range.
  u16 getTransformMatrixHandle(u32 transform);
  void update();
  void computeMatrices();
  // The part's geom asked with the ray brought into the part's frame by
  // the matrix (the part's transform in the ray's frame).
  bool intersectPart(const Part& part, const Matrix4& matrix, const Ray& ray, bool findNearest, u32 detail,
                     ZytRayHit* hit, float tNear, float tFar);
  bool partOverlapsBox(const Part& part, const Box3f& box);
  // Bone matrices a geom needs when placed in a cluster.
  static u32 maxBoneCount(const ZytOIDRefBase& geom);

  bool intersectRay(const Ray& ray, bool findNearest, u32 detail, ZytRayHit* hit, float tNear, float tFar) override;
  bool overlapsShape(const Sphere&, u32) override { return false; }
  void queueDependencies(World::ZytSimpleLoadObject* load) override;
  bool collectReferences(Utils::Vector<ZytOIDRef<>>& out) override;
  void getBounds(Box3f& out) override;
  void setEnabled(bool disabled, ZytBody* body) override;
  CacheGeom* createCache(World::CacheManager* manager) override;

  ZyResult setVisible(bool on) override { return changeCaps(CapsVisible, on); }
  ZyResult setIntersectable(bool on) override;
  ZyResult setCollider(bool on) override { return changeCaps(CapsCollider, on); }
  ZyResult setCollidee(bool on) override { return changeCaps(CapsCollidee, on); }
  ZyResult setBoundsEvent(bool on) override { return changeCaps(CapsBoundsEvent, on); }

  u32 clusterFlags() const { return m_clusterFlags; }
  void clearCacheDirty() { m_clusterFlags &= ~ClusterCacheDirty; }
  u32 transformCount() const { return m_transformCount; }
  const Transform& transform(u32 i) const { return m_transforms[i]; }
  const GeomList& geomList() const { return m_geomList; }
  const Box3f& storedBounds() const { return m_bounds; }
  u32 treeNodeCount() const { return m_nodeCount; }
  const TreeNode* treeNodes() const { return m_nodes; }
  u32 treePartCount() const { return m_treePartCount; }
  const u16* treeParts() const { return m_treeParts; }
  // The part's transform's matrix in the cluster frame.
  bool partMatrix(const Part& part, Matrix4& out);

private:
  ZytCluster(const ZytCluster&) = delete;
  ZytCluster& operator=(const ZytCluster&) = delete;
  ZY_STORED_CLASS;
  friend struct ZytClusterTreeItems;

  // ZY_E_OUTOFMEMORY, the tree as it was, when its parts could not be
  // listed; else ZY_OK (a tree the builder could not make is dropped).
  ZyResult buildTree();
  void dropTree();
  void freeSlots();

  u32 m_clusterFlags;
  u32 m_transformCount;
  Transform* m_transforms;
  u32 m_transformRoom;
  GeomList m_geomList;
  Box3f m_bounds;
  u32 m_nodeCount;
  TreeNode* m_nodes;
  u32 m_nodeRoom;
  u32 m_treePartCount;
  u16* m_treeParts;
  u32 m_treePartRoom;
  bool m_busy;  // runtime: a part's geom that leads back here is not asked again
  // runtime: the matrix handles are this run's (a restore that never
  // reached onLoaded holds none to give back)
  bool m_slotsLive;
};

// Loads a geom reference; null when it cannot be loaded or is no geom.
ZytGeom* loadGeom(const ZytOIDRefBase& ref, StorablePtr& hold);
// Whether a ray meets a sphere within [t0, t1], for a direction of any
// length.
bool raySphereOverlap(const Vec3f& centre, float radius, const Ray& ray, float t0, float t1);
// A bound on the factor by which a matrix's linear part stretches a
// length.
float largestScale(const Matrix4& m);
