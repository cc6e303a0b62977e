/*
 * Keeps a triangle mesh editable in pooled storage and answers ray, sphere and bounds queries on
 * it. Edits change the triangle table, its free list, the used list and the reference counts in
 * the wedge allocator, then set GeometryDirty. The next update works out projection axes and
 * bounds and, for an intersectable mesh, rebuilds the stored tree and the ray tree made from the
 * same triangles. Ray queries call update first, then walk the ray tree, or the stored tree when
 * the other cannot be made. Saving renumbers and trims the storage; loading checks it and drops
 * what does not hold together.
 */
#include "world/mesh.h"

#include <cmath>
#include <cstring>
#include <new>

#include "maths/fastmaths.h"
#include "utils/loggedname.h"
#include "world/surface.h"
#include "world/tolerance.h"
#include "world/body.h"
#include "world/tribvh.h"
#include "world/worldlog.h"

ZY_DECLARE_EMBEDDED(ZytMeshTriangle, nullptr,
                    ZY_FIELD("b", axes),
                    ZY_FIELD("b", surface),
                    ZY_FIELD("[3s", wedge))

ZY_DECLARE_STORED(ZytMesh, "LZytGeom;",
                  ZY_FIELD("i", m_meshFlags),
                  ZY_FIELD("I", m_surfaceCount),
                  ZY_FIELD("*(surfaceCount)@", m_surfaces),
                  ZY_TRANSIENT("I", m_surfaceRoom),
                  ZY_FIELD("I", m_triangleCount),
                  ZY_FIELD("*(triangleCount)LZytMeshTriangle;", m_triangles),
                  ZY_TRANSIENT("I", m_triangleRoom),
                  ZY_FIELD("i", m_freeTriangle),
                  ZY_FIELD("I", m_usedCount),
                  ZY_NAMED_FIELD("*(usedCount)s", "usedTriangles", m_used),
                  ZY_TRANSIENT("I", m_usedRoom),
                  ZY_FIELD("LBox3f;", m_bounds),
                  ZY_FIELD("I", m_nodeCount),
                  ZY_NAMED_FIELD("*(nodeCount)LZytTreeNode;", "treeNodes", m_nodes),
                  ZY_TRANSIENT("I", m_nodeRoom),
                  ZY_FIELD("I", m_treeTriangleCount),
                  ZY_FIELD("*(treeTriangleCount)s", m_treeTriangles),
                  ZY_TRANSIENT("I", m_treeTriangleRoom),
                  ZY_FIELD("*LZytWedgeAllocator;", m_allocator),
                  // The runtime ray tree, under the name the description has always had.
                  ClassDeclField{"*B", "leafBoxes", JCF_TRANSIENT_FLAG, ZY_MEMBER_OFFSET(m_rayTree)})

namespace {

const char kSource[] = "mesh";

// Any axis other than 0 or 1 reads z, so a two-bit axis of 3 has to be caught by the caller, as
// hitCorners and interpolateCorner both do.
float component(const Vec3f& v, u32 axis) { return axis == 0 ? v.x : (axis == 1 ? v.y : v.z); }

Vec3f sub(const Vec3f& a, const Vec3f& b) { return Vec3f{a.x - b.x, a.y - b.y, a.z - b.z}; }

// Slots on a free list, walked at most count steps (a damaged list may
// loop or leave the pool); false without memory for the marks.
template <typename Next>
bool markFree(Utils::Vector<u8>& marks, u32 count, u32 head, u32 end, Next next) {
  marks.popAll();
  if (!marks.resize(count)) return false;
  if (count) std::memset(marks.data(), 0, count);
  // The range test comes before marks[at] is read, and a slot already marked ends the walk. With
  // count 4, head 2 and links 2 to 3 to 2, slots 2 and 3 are marked and the walk stops on meeting
  // 2 again.
  for (u32 at = head, steps = 0; at != end && at < count && steps < count && !marks[at]; ++steps) {
    marks[at] = 1;
    at = next(at);
  }
  return true;
}

// Index 0 ends this list, so a head of 0 marks nothing and position 0 is never reported as free.
// The wedge list below ends the same way.
bool markFreePositions(Utils::Vector<u8>& marks, const ZytWedgeAllocator& a) {
  return markFree(marks, a.positionCount(), a.freePositionHead(), 0, [&a](u32 i) { return a.nextFreePosition(i); });
}

bool markFreeWedges(Utils::Vector<u8>& marks, const ZytWedgeAllocator& a) {
  return markFree(marks, a.wedgeCount(), a.freeWedgeHead(), 0, [&a](u32 i) { return a.nextFreeWedge(i); });
}

// Nothing is checked here: the triangle must name wedges and positions that lie inside their
// pools.
void corners(const ZytMeshTriangle& t, const ZytWedgeAllocator& a, Vec3f p[3]) {
  for (int k = 0; k < 3; ++k) p[k] = a.position(a.wedge(t.wedge[k]).position);
}

// A front-face hit of a ray on a triangle's corners: its distance, point
// and unit face normal.
struct CornerHit {
  Vec3f point;
  Vec3f normal;
  float distance;
};

// The triangle test: front faces only, no nearer than tNear less a small
// slack and no farther than limit; the point must lie inside the edges in
// the projection the axes name.
bool hitCorners(const Vec3f p[3], u8 axes, const Ray& ray, float tNear, float limit, CornerHit& out) {
  const Vec3f e1 = sub(p[1], p[0]);
  Vec3f n;
  // The cross product is as long as twice the triangle's area, so nn is the square of that. The
  // cut-off just under 1e-6 means a triangle with an area below about 0.0005 is never hit.
  cross(n, e1, sub(p[2], p[0]));
  const float nn = Vec3f::dot(n, n);
  if (nn < 9.9999977e-07f) return false;
  float d = Vec3f::dot(n, ray.direction);
  // Rejects back faces and rays almost parallel to the plane. From here on d is negative, which
  // keeps the later division sound and turns round the comparisons that are multiplied by d.
  if (d + 9.9999998e-07f >= 0.0f) return false;
  const float s = invSqrtUnchecked(nn);
  n = Vec3f{n.x * s, n.y * s, n.z * s};
  d *= s;
  const float dist = Vec3f::dot(n, p[0]) - Vec3f::dot(n, ray.origin);
  // Both range tests compare products so that the division waits until the hit is in range. With d
  // = -1 and dist = -5 the hit lies at 5: tNear = 0 gives 5.0001 and passes, while a limit of 4
  // gives -5 + 4 = -1 and is rejected. A hit exactly at the limit passes, which the tie rule in
  // intersectRay relies on.
  if ((tNear - 0.0001f) * d - dist < 0.0f) return false;
  if (dist - limit * d < 0.0f) return false;
  const float tHit = dist / d;
  const Vec3f point{ray.origin.x + tHit * ray.direction.x, ray.origin.y + tHit * ray.direction.y,
                    ray.origin.z + tHit * ray.direction.z};
  // Unpacks the two projection axes: 9 is binary 1001, giving 1 and 2 (y and z); 8 gives x and z;
  // 4 gives x and y. A field of 3 names no axis.
  const u32 A = axes & 3, B = (axes >> 2) & 3;
  if (A > 2 || B > 2) return false;
  auto cross2 = [A, B](const Vec3f& u, const Vec3f& v) {
    return component(u, A) * component(v, B) - component(u, B) * component(v, A);
  };
  // The sign of the whole projected triangle tells which way it winds after projection. The point
  // is inside when each edge product has that sign; a zero product lies on an edge and counts as
  // inside, so a ray through a shared edge is not lost between two neighbours.
  const float s0 = cross2(e1, sub(p[2], p[1]));
  const bool negative = std::signbit(s0);
  const float edges[3] = {cross2(e1, sub(point, p[1])), cross2(sub(p[2], p[1]), sub(point, p[2])),
                          cross2(sub(p[0], p[2]), sub(point, p[0]))};
  for (float e : edges)
    if (e != 0.0f && std::signbit(e) != negative) return false;
  out.point = point;
  out.normal = n;
  out.distance = tHit;
  return true;
}

// True only when a non-zero count had no block behind it, so the caller can use the result as a
// sign of damage.
template <typename T>
bool dropMissingBlock(T*& data, u32& count) {
  if (count == 0 || data) return false;
  count = 0;
  return true;
}

// The view works on the member's own pointer, count and room, which is why addTriangle can read
// m_triangleCount straight after an append.
template <typename T>
StoredArray<T> arrayOf(T*& data, u32& count, u32& room) {
  return StoredArray<T>(data, count, room);
}

}  // namespace

// The tree builder's view of a mesh: a triangle lies in a box when its
// corners, clipped to the box grown by the tolerance, keep an area.
struct ZytMeshTreeItems {
  // The context must be a mesh with an allocator, and the item a valid triangle slot. Growing the
  // box keeps a triangle that lies in one of its faces from being lost to rounding.
  static bool overlaps(void* context, u16 item, const Box3f& box) {
    const ZytMesh* mesh = static_cast<const ZytMesh*>(context);
    Box3f grown;
    Box3f::inflate(grown, box, geometryTolerance());
    Vec3f p[3];
    corners(mesh->m_triangles[item], *mesh->m_allocator, p);
    return Box3f::intersectsPolygon(grown, p, 3);
  }
};

// The ray tree's copy of a triangle in use: its corners, projection axes,
// slot and place in the used list.
struct ZytMeshRayTree {
  // Corners and axes are copied, so a ray test reads neither the triangle table nor the pools. The
  // copies go out of date when the geometry changes, and makeRayTree has to run again.
  struct Placed {
    Vec3f p[3];
    // The index in m_used when the tree was built; it decides between hits at equal distance.
    u32 rank;
    u16 slot;
    u8 axes;
  };
  ZytTriangleBvh bvh;
  Placed* placed = nullptr;
  ~ZytMeshRayTree() { delete[] placed; }
};

// ---- life cycle -------------------------------------------------------------

ZytMesh::ZytMesh()
    : m_meshFlags(0), m_surfaceCount(0), m_surfaces(nullptr), m_surfaceRoom(0), m_triangleCount(0),
      m_triangles(nullptr), m_triangleRoom(0), m_freeTriangle(NO_TRIANGLE), m_usedCount(0), m_used(nullptr),
      m_usedRoom(0), m_nodeCount(0), m_nodes(nullptr), m_nodeRoom(0), m_treeTriangleCount(0),
      m_treeTriangles(nullptr), m_treeTriangleRoom(0), m_allocator(new (std::nothrow) ZytWedgeAllocator()),
      m_rayTree(nullptr) {
  // The bounds are set before the caps because setIntersectable may build the tree at once, and
  // the builder is given m_bounds. The allocator may be null here if memory ran out, so the
  // editing methods test for it.
  Box3f::setEmpty(m_bounds);
  setLightable(true);
  setVisible(true);
  setIntersectable(true);
  setCollider(true);
  setCollidee(true);
  setBoundsEvent(true);
}

// The allocator starts out null; if the store does not supply one, onLoaded makes an empty one.
ZytMesh::ZytMesh(const OID* id)
    : ZytGeom(id), m_meshFlags(0), m_surfaceCount(0), m_surfaces(nullptr), m_surfaceRoom(0), m_triangleCount(0),
      m_triangles(nullptr), m_triangleRoom(0), m_freeTriangle(NO_TRIANGLE), m_usedCount(0), m_used(nullptr),
      m_usedRoom(0), m_nodeCount(0), m_nodes(nullptr), m_nodeRoom(0), m_treeTriangleCount(0),
      m_treeTriangles(nullptr), m_treeTriangleRoom(0), m_allocator(nullptr), m_rayTree(nullptr) {
  Box3f::setEmpty(m_bounds);
}

ZytMesh::~ZytMesh() { freeStorage(); }

void ZytMesh::freeStorage() {
  dropTree();
  delete m_allocator;
  m_allocator = nullptr;
  arrayOf(m_surfaces, m_surfaceCount, m_surfaceRoom).clear();
  arrayOf(m_triangles, m_triangleCount, m_triangleRoom).clear();
  arrayOf(m_used, m_usedCount, m_usedRoom).clear();
}

// A triangle's surface byte is not checked when it is added, so hits go through this range test
// and get the null reference for an index past the list.
const ZytOIDRef<>& ZytMesh::surface(u32 i) const {
  return i < m_surfaceCount ? m_surfaces[i] : ZytOIDRef<>::nullRef();
}

// The link covers axes, surface and wedge[0]. It is copied bytewise because the record is only
// guaranteed the alignment of a u16, less than a u32 may need.
void ZytMesh::setTriangleLink(u32 slot, u32 next) { std::memcpy(&m_triangles[slot], &next, sizeof next); }

u32 ZytMesh::nextFreeTriangle(u32 i) const {
  u32 link;
  std::memcpy(&link, &m_triangles[i], sizeof link);
  return link;
}

// ---- editing ------------------------------------------------------------------

bool ZytMesh::cornersValid(const Triangle& t) const {
  if (!m_allocator) return false;
  for (int k = 0; k < 3; ++k) {
    const u32 w = t.wedge[k];
    // The order matters: the index is range-checked before the pool is asked about it, and the
    // wedge's position is read only once the wedge is known to be in use.
    if (w >= m_allocator->wedgeCount() || m_allocator->isWedgeFree(w)) return false;
    const u32 p = m_allocator->wedge(w).position;
    if (p >= m_allocator->positionCount() || m_allocator->isPositionFree(p)) return false;
  }
  return true;
}

u32 ZytMesh::addTriangle(u16 a, u16 b, u16 c, u8 surface) {
  if (a == b || a == c || b == c || !m_allocator) return NO_TRIANGLE;
  Triangle t;
  t.axes = 0;
  t.surface = surface;
  t.wedge[0] = a;
  t.wedge[1] = b;
  t.wedge[2] = c;
  if (!cornersValid(t)) return NO_TRIANGLE;
  // Every corner takes one reference of its wedge and one of its position;
  // two wedges may share a position.
  ZytWedgeAllocator& pools = *m_allocator;
  // Counts are checked for all corners before any is raised. If two corners share a position that
  // has 254 references, uses is 2 and 254 + 2 exceeds 255, so the triangle is refused although
  // either corner alone would fit.
  for (int k = 0; k < 3; ++k) {
    const u32 p = pools.wedge(t.wedge[k]).position;
    u32 uses = 0;
    for (int j = 0; j < 3; ++j) uses += pools.wedge(t.wedge[j]).position == p;
    if (pools.wedgeRefs(t.wedge[k]) == 255 || pools.positionRefs(p) + uses > 255) return NO_TRIANGLE;
  }
  StoredArray<Triangle> triangles = arrayOf(m_triangles, m_triangleCount, m_triangleRoom);
  StoredArray<u16> used = arrayOf(m_used, m_usedCount, m_usedRoom);
  const bool reuse = m_freeTriangle != NO_TRIANGLE && m_freeTriangle < m_triangleCount;
  // Slots therefore stop at 62999, which fits the u16 used list and can never be mistaken for the
  // end marker NO_TRIANGLE.
  if (!reuse && m_triangleCount >= NO_TRIANGLE) return NO_TRIANGLE;
  // Grown as appends grow it: a mesh built triangle by triangle must not
  // copy its list each time.
  if (!used.reserveOneMore()) return NO_TRIANGLE;
  u32 slot;
  if (reuse) {
    slot = m_freeTriangle;
    // The link must be read before the triangle is written, since both occupy the same bytes.
    m_freeTriangle = nextFreeTriangle(slot);
    m_triangles[slot] = t;
  } else {
    if (!triangles.append(t)) return NO_TRIANGLE;
    slot = m_triangleCount - 1;
  }
  // References are taken only after the slot is secured, so a failed append leaves the counts as
  // they were. The used list already has room for its entry.
  for (int k = 0; k < 3; ++k) pools.referencePosition(pools.wedge(t.wedge[k]).position);
  for (int k = 0; k < 3; ++k) pools.referenceWedge(t.wedge[k]);
  used.append((u16)slot);
  m_meshFlags |= GeometryDirty;
  return slot;
}

// Finding the slot in the used list is what proves it holds a triangle; a free slot is not listed
// there. The search is linear in the number of triangles in use.
ZyResult ZytMesh::removeTriangle(u32 t) {
  u32 at = 0;
  while (at < m_usedCount && m_used[at] != t) ++at;
  if (at == m_usedCount || t >= m_triangleCount) return ZY_E_INVALIDARG;
  const Triangle tri = m_triangles[t];
  // Positions are released first because they are looked up through the wedges, which may be freed
  // once their own references go.
  for (int k = 0; k < 3; ++k) m_allocator->releasePosition(m_allocator->wedge(tri.wedge[k]).position);
  for (int k = 0; k < 3; ++k) m_allocator->releaseWedge(tri.wedge[k]);
  setTriangleLink(t, m_freeTriangle);
  m_freeTriangle = t;
  // The last entry fills the gap, so list order is not kept: removing 4 from 4, 7, 9 leaves 9, 7.
  m_used[at] = m_used[m_usedCount - 1];
  --m_usedCount;
  m_meshFlags |= GeometryDirty;
  return ZY_OK;
}

u32 ZytMesh::getSurfaceIndex(const ZytOIDRefBase& surface) {
  for (u32 i = 0; i < m_surfaceCount; ++i)
    if (m_surfaces[i] == surface) return i;
  // The limit of 256 keeps each index within 0 to 255, the range of a triangle's u8 surface field.
  if (m_surfaceCount >= MAX_SURFACES) return NO_SURFACE;
  setModified(true);
  if (!arrayOf(m_surfaces, m_surfaceCount, m_surfaceRoom).append(ZytOIDRef<>(surface))) return NO_SURFACE;
  return m_surfaceCount - 1;
}

// Adding a point does not mark the geometry dirty by itself. It enters the bounds at the next
// update that does run, whether or not a triangle uses it.
u32 ZytMesh::addPosition(const Vec3f& p) {
  setModified(true);
  return m_allocator ? m_allocator->addPosition(p) : ZytWedgeAllocator::NONE;
}

u32 ZytMesh::allocWedge(const ZytWedge& w) {
  setModified(true);
  return m_allocator ? m_allocator->allocWedge(w) : ZytWedgeAllocator::NONE;
}

bool ZytMesh::isWedgeFree(u32 index) const { return m_allocator && m_allocator->isWedgeFree(index); }

// ---- geometry upkeep --------------------------------------------------------------

void ZytMesh::update() {
  if (!(m_meshFlags & GeometryDirty) || !m_allocator) return;
  // Without memory for the marks the geometry stays dirty, to be done later.
  Utils::Vector<u8> free;
  if (!markFreePositions(free, *m_allocator)) return;
  // Axes and bounds have to be ready before buildTree: the builder takes m_bounds, and makeRayTree
  // copies each triangle's axes.
  for (u32 i = 0; i < m_usedCount; ++i) resetAxisFlags(m_triangles[m_used[i]], *m_allocator);
  ZyFastMaths::MathsManager* maths = ZyFastMaths::MathsManager::instance();
  Box3f::setEmpty(m_bounds);
  // The maths manager holds the working box between loadBox and storeBox. Loading the empty box
  // first discards whatever an earlier caller left there, and nothing else may load a box until
  // the result is stored.
  maths->loadBox(m_bounds);
  {
    // Free slots hold their list link, not a position. The reserved origin
    // counts once it carries more than its own reference.
    const u32 first = m_allocator->positionCount() && m_allocator->positionRefs(0) > 1 ? 0 : 1;
    for (u32 i = first; i < m_allocator->positionCount(); ++i)
      if (!free[i]) maths->extendBoxByPoint(m_allocator->position(i));
  }
  maths->storeBox(m_bounds);
  // Cleared before the tree is built, so a failed build is not repeated by every query; update
  // tries again only after the geometry is next marked dirty.
  m_meshFlags &= ~GeometryDirty;
  if (hasCaps(CapsIntersectable)) buildTree();
}

void ZytMesh::buildTree() {
  ZytTreeBuilder builder(&ZytMeshTreeItems::overlaps, this, ZytTreeBuilder::SIBLINGS_TOGETHER);
  const ZytTreeBuilder::Result r =
      builder.build(m_used, m_usedCount, m_bounds, arrayOf(m_nodes, m_nodeCount, m_nodeRoom),
                    arrayOf(m_treeTriangles, m_treeTriangleCount, m_treeTriangleRoom));
  // EMPTY is a success like BUILT. The result of makeRayTree is ignored because intersectRay tries
  // again and can fall back to the stored tree.
  if (r == ZytTreeBuilder::BUILT || r == ZytTreeBuilder::EMPTY) {
    m_meshFlags |= TreeBuilt;
    makeRayTree();
    return;
  }
  m_meshFlags &= ~TreeBuilt;
  // The name is held in a local so that the characters passed to the log stay valid during the
  // call.
  const String name = record().name();
  if (r == ZytTreeBuilder::TOO_LARGE)
    ZY_WORLD_ERROR(kSource, "Mesh %s: a tree leaf would hold more than %u triangles; no tree",
                   Utils::loggedName(name.cStr()), (u32)ZytTreeNode::MAX_LEAF_ITEMS);
  else
    ZY_WORLD_ERROR(kSource, "Mesh %s: no memory for its tree", Utils::loggedName(name.cStr()));
}

// Both trees go together since they describe the same triangles. The geometry is not marked dirty
// here, so a caller that still wants a tree must build it or set the flag.
void ZytMesh::dropTree() {
  m_meshFlags &= ~TreeBuilt;
  delete m_rayTree;
  m_rayTree = nullptr;
  arrayOf(m_nodes, m_nodeCount, m_nodeRoom).clear();
  arrayOf(m_treeTriangles, m_treeTriangleCount, m_treeTriangleRoom).clear();
}

void ZytMesh::reorderTriangles() {
  // A greedy pass: each step places the triangle with the fewest wedges missing from a simulated
  // cache. Slot numbers handed out by addTriangle no longer hold afterwards.
  const u32 n = m_usedCount;
  if (n == 0) return;
  // The triangles in use in slot order; the greedy pass picks among them.
  Utils::Vector<u8> inUse;
  // Without memory the triangles keep their order.
  if (!inUse.resize(m_triangleCount)) return;
  std::memset(inUse.data(), 0, m_triangleCount);
  for (u32 i = 0; i < n; ++i) inUse[m_used[i]] = 1;
  Utils::Vector<u16> slots, order;
  Utils::Vector<u8> placed;
  // The new order is built in a separate table, so running out of memory leaves the mesh
  // untouched.
  Triangle* table = new (std::nothrow) Triangle[n];
  if (!slots.reserve(n) || !order.reserve(n) || !placed.resize(n) || !table) {
    delete[] table;
    return;
  }
  for (u32 s = 0; s < m_triangleCount; ++s)
    if (inUse[s]) (void)slots.append((u16)s);  // n reserved: n slots in use
  std::memset(placed.data(), 0, n);

  // A first-in-first-out cache of ten wedges.
  u32 cache[10];
  u32 cacheCount = 0, cacheNext = 0;
  auto inCache = [&](u32 w) {
    for (u32 i = 0; i < cacheCount; ++i)
      if (cache[i] == w) return true;
    return false;
  };
  auto push = [&](u32 w) {
    if (cacheCount < 10) {
      cache[cacheCount++] = w;
    } else {
      // Once the cache is full, cacheNext is the oldest entry: the eleventh wedge replaces
      // cache[0] and moves cacheNext to 1. A wedge found in the cache is not moved, so it still
      // ages from when it was pushed.
      cache[cacheNext] = w;
      cacheNext = (cacheNext + 1) % 10;
    }
  };
  auto place = [&](u32 i) {
    placed[i] = 1;
    (void)order.append((u16)i);  // n reserved: each placed once
    const Triangle& t = m_triangles[slots[i]];
    for (int k = 0; k < 3; ++k)
      if (!inCache(t.wedge[k])) push(t.wedge[k]);
  };
  place(0);
  u32 scanFrom = 1;
  while (order.count() < n) {
    // A triangle misses at most 3 wedges, so starting at 4 lets the first unplaced one become
    // best. As the loop runs only while some are unplaced, best never stays at n.
    u32 best = n, bestCost = 4, firstMet = n;
    for (u32 i = scanFrom; i < n; ++i) {
      if (placed[i]) continue;
      if (firstMet == n) firstMet = i;
      const Triangle& t = m_triangles[slots[i]];
      u32 cost = 0;
      for (int k = 0; k < 3; ++k) cost += !inCache(t.wedge[k]);
      if (cost < bestCost) {
        best = i;
        bestCost = cost;
        // One missing wedge is good enough to end the scan: a neighbour sharing an edge's two
        // cached wedges costs 1 and is taken, even if a later triangle would cost 0. This keeps
        // the scan short.
        if (cost < 2) break;
      }
    }
    place(best);
    // Everything before firstMet is already placed, so the next scan can start there.
    scanFrom = firstMet;
  }
  for (u32 i = 0; i < n; ++i) {
    // Two lookups lead back to the old slot: with slots 2, 5, 8 and order 0, 2, 1, the new
    // triangle 1 comes from slots[2], the old slot 8.
    table[i] = m_triangles[slots[order[i]]];
    m_used[i] = (u16)i;
  }
  delete[] m_triangles;
  m_triangles = table;
  // The same triangles remain in use, so the reference counts in the pools need no change.
  m_triangleCount = n;
  m_triangleRoom = n;
  m_freeTriangle = NO_TRIANGLE;
  // New slot numbers: the tree is rebuilt by the next update.
  m_meshFlags |= GeometryDirty;
}

void ZytMesh::prepareSave(int) {
  // Reordering comes first because it renumbers slots and marks the geometry dirty; update then
  // rebuilds the tree with the new numbers. Trimming is last so that it covers the rebuilt arrays
  // too.
  reorderTriangles();
  update();
  arrayOf(m_surfaces, m_surfaceCount, m_surfaceRoom).compact();
  arrayOf(m_triangles, m_triangleCount, m_triangleRoom).compact();
  arrayOf(m_used, m_usedCount, m_usedRoom).compact();
  arrayOf(m_nodes, m_nodeCount, m_nodeRoom).compact();
  arrayOf(m_treeTriangles, m_treeTriangleCount, m_treeTriangleRoom).compact();
  if (m_allocator) m_allocator->compact();
}

int ZytMesh::onLoaded() {
  // A count whose block did not come back holds nothing; every block is
  // looked at (no short-circuit).
  bool damaged = dropMissingBlock(m_surfaces, m_surfaceCount);
  damaged |= dropMissingBlock(m_triangles, m_triangleCount);
  damaged |= dropMissingBlock(m_used, m_usedCount);
  damaged |= dropMissingBlock(m_nodes, m_nodeCount);
  damaged |= dropMissingBlock(m_treeTriangles, m_treeTriangleCount);
  // Replacing an unsound allocator with an empty one makes each stored triangle fail the check
  // below, so none is left naming wedges that are gone.
  if (m_allocator && !m_allocator->isSound()) {
    delete m_allocator;
    m_allocator = nullptr;
  }
  if (!m_allocator) {
    m_allocator = new (std::nothrow) ZytWedgeAllocator();
    damaged = true;
  }
  // The free lists are marked once up front, so each corner check below is a simple lookup.
  Utils::Vector<u8> freeWedges, freePositions, inUse, seen;
  const bool room = (!m_allocator || (markFreeWedges(freeWedges, *m_allocator) &&
                                      markFreePositions(freePositions, *m_allocator))) &&
                    inUse.resize(m_triangleCount) && seen.resize(m_triangleCount);
  if (!room) {
    // No memory to check the stored geometry: it stays as restored, and
    // what is derived from it is made again on use.
    const String name = record().name();
    ZY_WORLD_ERROR(kSource, "Mesh %s: out of memory to check its stored geometry", Utils::loggedName(name.cStr()));
    m_meshFlags |= GeometryDirty;
    return 0;
  }
  if (m_triangleCount) std::memset(inUse.data(), 0, m_triangleCount);
  auto valid = [&](const Triangle& t) {
    if (!m_allocator) return false;
    for (int k = 0; k < 3; ++k) {
      const u32 w = t.wedge[k];
      if (w >= m_allocator->wedgeCount() || freeWedges[w]) return false;
      const u32 p = m_allocator->wedge(w).position;
      if (p >= m_allocator->positionCount() || freePositions[p]) return false;
    }
    return true;
  };
  // The used list keeps only distinct slots holding sound triangles.
  u32 kept = 0;
  bool stale = false;
  // Compacts the list in place; kept never passes i, so no unread entry is overwritten. With five
  // slots and sound triangles, the list 3, 3, 7, 1 becomes 3, 1: the second 3 is a duplicate and 7
  // is out of range.
  for (u32 i = 0; i < m_usedCount; ++i) {
    const u32 t = m_used[i];
    if (t >= m_triangleCount || inUse[t] || !valid(m_triangles[t])) {
      damaged = true;
      continue;
    }
    inUse[t] = 1;
    m_used[kept++] = (u16)t;
    const u8 axes = m_triangles[t].axes;
    // computeAxisFlags yields just these three values from zero; any other means the axes must be
    // worked out again by update.
    if (axes != 4 && axes != 8 && axes != 9) stale = true;
  }
  m_usedCount = kept;
  // The free list must run through slots not in use and end.
  {
    if (m_triangleCount) std::memset(seen.data(), 0, m_triangleCount);
    u32 at = m_freeTriangle;
    // The walk ends early on a slot out of range, in use or already seen. Only a list that reaches
    // NO_TRIANGLE is accepted.
    while (at != NO_TRIANGLE && at < m_triangleCount && !inUse[at] && !seen[at]) {
      seen[at] = 1;
      at = nextFreeTriangle(at);
    }
    if (at != NO_TRIANGLE) {
      damaged = true;
      m_freeTriangle = NO_TRIANGLE;
      // Linking from the top down puts the lowest slot at the head: with five slots and 1 and 3 in
      // use, the list becomes 0, 2, 4. This also recovers the slots of triangles dropped above.
      for (u32 s = m_triangleCount; s-- > 0;) {
        if (inUse[s]) continue;
        setTriangleLink(s, m_freeTriangle);
        m_freeTriangle = s;
      }
    }
  }
  if (m_nodeCount && !zytTreeIsSound(m_nodes, m_nodeCount, m_treeTriangles, m_treeTriangleCount, inUse.data(),
                                     m_triangleCount)) {
    damaged = true;
    dropTree();
  }
  if (damaged) {
    const String name = record().name();
    ZY_WORLD_ERROR(kSource, "Mesh %s: stored geometry is inconsistent; its bad parts are dropped",
                   Utils::loggedName(name.cStr()));
  }
  // Dirty geometry gets both trees from the next update. Otherwise the stored tree is kept as it
  // is and only the ray tree, which is not stored, has to be made.
  if (damaged || stale)
    m_meshFlags |= GeometryDirty;
  else if (hasCaps(CapsIntersectable) && m_nodeCount)
    makeRayTree();
  return 0;
}

bool ZytMesh::makeRayTree() {
  delete m_rayTree;
  m_rayTree = nullptr;
  if (!m_allocator) return false;
  ZytMeshRayTree* tree = new (std::nothrow) ZytMeshRayTree;
  Utils::Vector<Vec3f> points;
  Utils::Vector<u32> ranks;
  if (!tree || !points.reserve(3 * m_usedCount) || !ranks.reserve(m_usedCount)) {
    delete tree;
    return false;
  }
  for (u32 i = 0; i < m_usedCount; ++i) {
    // A used list that onLoaded had no memory to check may still name slots outside the table.
    // Skipping them is why ranks exists: for places 0 and 2 kept out of three, ranks holds 0, 2,
    // and hierarchy item 1 leads back to place 2.
    if (m_used[i] >= m_triangleCount) continue;
    Vec3f p[3];
    corners(m_triangles[m_used[i]], *m_allocator, p);
    for (const Vec3f& v : p) (void)points.append(v);  // reserved above
    (void)ranks.append(i);
  }
  const u32 count = ranks.count();
  tree->placed = new (std::nothrow) ZytMeshRayTree::Placed[count ? count : 1];
  if (!tree->placed || !tree->bvh.build(points.data(), count)) {
    delete tree;
    return false;
  }
  // The copies follow the hierarchy's own order, so the k passed to the walk's callback indexes
  // placed directly.
  for (u32 k = 0; k < count; ++k) {
    const u32 i = tree->bvh.item(k);
    ZytMeshRayTree::Placed& q = tree->placed[k];
    for (int c = 0; c < 3; ++c) q.p[c] = points[3 * i + c];
    q.rank = ranks[i];
    q.slot = m_used[ranks[i]];
    q.axes = m_triangles[q.slot].axes;
  }
  // Published only when complete; after a failure m_rayTree stays null and rays use the stored
  // tree.
  m_rayTree = tree;
  return true;
}

// ---- geom operations ------------------------------------------------------------------

bool ZytMesh::intersectRay(const Ray& ray, bool findNearest, u32 detail, ZytRayHit* hit, float tNear, float tFar) {
  // On entry hit->distance must already hold the farthest distance of interest, since it caps the
  // search. The hit is left unwritten by the ray tree path when nothing is found.
  if (!hasCaps(CapsIntersectable) || !m_allocator) return false;
  update();
  ZyFastMaths::MathsManager* maths = ZyFastMaths::MathsManager::instance();
  maths->loadBox(m_bounds);
  // The box test works on copies, so the walks below still get the caller's own range.
  float tn = tNear, tf = tFar;
  if (!maths->intersectRayBox(ray, tn, tf) || m_nodeCount == 0) return false;
  if (!m_rayTree && !makeRayTree()) return walkStoredTree(ray, findNearest, detail, hit, tNear, tFar);
  // The nearest hit; of hits at the same distance the one later in the
  // used list, as a test of the triangles in list order keeps.
  const ZytMeshRayTree::Placed* placed = m_rayTree->placed;
  CornerHit best;
  u32 bestPlace = 0;
  bool found = false;
  float limit = hit->distance < tFar ? hit->distance : tFar;
  m_rayTree->bvh.walk(ray, tNear, limit, !findNearest, [&](u32 k, float& lim) {
    const ZytMeshRayTree::Placed& q = placed[k];
    CornerHit h;
    if (!hitCorners(q.p, q.axes, ray, tNear, lim, h)) return false;
    // The limit equals the best distance so far and hitCorners accepts equality, so ties do arrive
    // here. For ranks 3 and 8 at the same distance, 8 is kept whichever is met first.
    if (found && h.distance == best.distance && q.rank < placed[bestPlace].rank) return false;
    best = h;
    bestPlace = k;
    found = true;
    // Lowering the limit lets the rest of the walk reject anything farther away.
    lim = h.distance < tFar ? h.distance : tFar;
    return true;
  });
  if (!found) return false;
  // Corner data is worked out once, for the winning triangle, not for every candidate.
  fillHit(placed[bestPlace].slot, best.point, best.distance, best.normal, detail, hit);
  return true;
}

void ZytMesh::fillHit(u32 slot, const Vec3f& point, float distance, const Vec3f& normal, u32 detail,
                      ZytRayHit* hit) const {
  hit->point = point;
  hit->distance = distance;
  // The face normal takes precedence when both detail bits are set, and the texture coordinates
  // are then left as they were. With neither bit set, the corner is not touched.
  if (detail & RayDetailNormal) {
    hit->corner.normal = normal;
    hit->corner.colour = 0;
  } else if (detail & RayDetailCorner) {
    interpolateCorner(m_triangles[slot], *m_allocator, point, hit->corner);
    hit->corner.colour = 0;
  }
  hit->surface = surface(m_triangles[slot].surface);
}

bool ZytMesh::walkStoredTree(const Ray& ray, bool findNearest, u32 detail, ZytRayHit* hit, float tNear, float tFar) {
  const ZytWedgeAllocator& pools = *m_allocator;
  return walkTree(ZytTreeNodes{m_nodes}, m_nodeCount, ray, tNear, tFar, [&](u32 node, float lo, float hi) {
    u16 inlineItems[ZytTreeNode::INLINE_ITEMS];
    // A null list is treated as an empty leaf.
    const u16* items = m_nodes[node].leafItems(m_treeTriangles, m_treeTriangleCount, inlineItems);
    const u32 count = items ? m_nodes[node].leafCount() : 0;
    bool any = false;
    for (u32 i = 0; i < count; ++i) {
      const u32 t = items[i];
      // intersectTriangle stores the accepted distance in the hit and reads it back as a limit, so
      // later leaves cannot replace the hit with a farther one.
      if (t >= m_triangleCount || !intersectTriangle(m_triangles[t], pools, ray, detail, hit, lo, hi)) continue;
      hit->surface = surface(m_triangles[t].surface);
      any = true;
      if (!findNearest) break;
    }
    return any;
  });
}

bool ZytMesh::overlapsShape(const Sphere& sphere, u32) {
  if (!hasCaps(CapsCollider | CapsCollidee | CapsBoundsEvent) || !m_allocator) return false;
  // This reads the used list and the pools directly, not the bounds or trees, so it needs no
  // update first.
  for (u32 i = 0; i < m_usedCount; ++i) {
    const Triangle& t = m_triangles[m_used[i]];
    Plane plane;
    trianglePlane(t, *m_allocator, plane);
    // A quick rejection: if the plane is 3 away from the centre of a sphere of radius 2, no corner
    // can be inside. A degenerate triangle has a zero plane, passes this test and is decided by
    // its corners.
    if (std::fabs(Vec3f::dot(plane.normal, sphere.centre) + plane.d) > sphere.radius) continue;
    Vec3f p[3];
    corners(t, *m_allocator, p);
    if (Sphere::containsAnyVertex(sphere, p)) return true;
  }
  return false;
}

void ZytMesh::queueDependencies(World::ZytSimpleLoadObject* load) {
  for (u32 i = 0; i < m_surfaceCount; ++i)
    if (!m_surfaces[i].isNull()) World::ZytSimpleLoadObject::queueDependency(load, m_surfaces[i]);
}

bool ZytMesh::collectReferences(Utils::Vector<ZytOIDRef<>>& out) {
  for (u32 i = 0; i < m_surfaceCount; ++i) {
    StorablePtr hold;
    // A surface that is null or cannot be resolved is skipped and does not fail the collection.
    if (m_surfaces[i].isNull() || ZY_FAILED(m_surfaces[i].deref(hold)) || hold.isNull()) continue;
    // The type test is what makes the cast valid, and hold keeps the object referenced meanwhile.
    if (hold->typeId() == ZytSurface::TYPE_ID && !static_cast<ZytSurface*>(hold.get())->collectReferences(out))
      return false;
  }
  // An intersectable mesh does not list itself; any other adds its own reference after those of
  // its surfaces.
  return hasCaps(CapsIntersectable) || out.append(ZytOIDRef<>(record())) >= 0;
}

void ZytMesh::getBounds(Box3f& out) {
  update();
  out = m_bounds;
}

void ZytMesh::setEnabled(bool disabled, ZytBody* body) {
  // The flag means disabled.
  if (body) {
    // Given a body, only the body's visibility changes; the mesh keeps its own state.
    body->setVisible(!disabled);
    return;
  }
  setVisible(!disabled);
  setDisabled(disabled);
}

ZyResult ZytMesh::setVisible(bool on) {
  setCapsBit(CapsVisible, on);
  return setDisabled(!on);
}

ZyResult ZytMesh::setIntersectable(bool on) {
  // Returning early for an unchanged value avoids a needless rebuild and leaves the modified mark
  // alone.
  if (hasCaps(CapsIntersectable) == on) return ZY_OK;
  // The tree is built here and not left to update, which does nothing while the geometry is clean.
  setCapsBit(CapsIntersectable, on);
  if (on)
    buildTree();
  else
    dropTree();
  setModified(true);
  return ZY_OK;
}

// ---- triangle helpers --------------------------------------------------------------------

void ZytMesh::trianglePlane(const Triangle& t, const ZytWedgeAllocator& a, Plane& out) {
  Vec3f p[3];
  corners(t, a, p);
  Vec3f n;
  cross(n, sub(p[1], p[0]), sub(p[2], p[0]));
  const float s = invSqrt(Vec3f::dot(n, n));
  out.normal = Vec3f{n.x * s, n.y * s, n.z * s};
  // With this sign, points on the plane satisfy normal . p + d = 0: a triangle at z = 2 facing up
  // has normal (0, 0, 1) and d = -2.
  out.d = -Vec3f::dot(out.normal, p[0]);
}

void ZytMesh::computeAxisFlags(Triangle& t, const ZytWedgeAllocator& a) {
  Plane plane;
  trianglePlane(t, a, plane);
  const float ax = std::fabs(plane.normal.x), ay = std::fabs(plane.normal.y), az = std::fabs(plane.normal.z);
  u32 largest = 0;
  float value = ax;
  // Strict comparisons keep the earlier axis on a tie, so the choice is the same each time.
  if (ay > value) {
    largest = 1;
    value = ay;
  }
  if (az > value) largest = 2;
  // The axis along which the normal is largest is dropped, which gives the projection with the
  // largest area. For a normal of (0.2, -0.9, 0.3) y is dropped, and 8 selects x and z.
  static const u8 kFlags[3] = {9, 8, 4};
  t.axes |= kFlags[largest];
}

void ZytMesh::resetAxisFlags(Triangle& t, const ZytWedgeAllocator& a) {
  // computeAxisFlags ORs its bits in, so old ones must be cleared first: 4 left under 8 would give
  // 12, whose second field is 3.
  t.axes = 0;
  computeAxisFlags(t, a);
}

bool ZytMesh::intersectTriangle(const Triangle& t, const ZytWedgeAllocator& a, const Ray& ray, u32 detail,
                                ZytRayHit* hit, float tNear, float tFar) {
  Vec3f p[3];
  corners(t, a, p);
  CornerHit h;
  // The caller sets hit->distance beforehand and fills in the surface afterwards; on a miss the
  // hit is unchanged.
  if (!hitCorners(p, t.axes, ray, tNear, hit->distance < tFar ? hit->distance : tFar, h)) return false;
  hit->point = h.point;
  hit->distance = h.distance;
  if (detail & RayDetailNormal) {
    hit->corner.normal = h.normal;
    hit->corner.colour = 0;
  } else if (detail & RayDetailCorner) {
    interpolateCorner(t, a, h.point, hit->corner);
    hit->corner.colour = 0;
  }
  return true;
}

void ZytMesh::interpolateCorner(const Triangle& t, const ZytWedgeAllocator& a, const Vec3f& point, ZytWedge& out) {
  const ZytWedge* w[3] = {&a.wedge(t.wedge[0]), &a.wedge(t.wedge[1]), &a.wedge(t.wedge[2])};
  Vec3f p[3];
  corners(t, a, p);
  const Vec3f e1 = sub(p[1], p[0]), e2 = sub(p[2], p[0]), q = sub(point, p[0]);
  u32 A = t.axes & 3, B = (t.axes >> 2) & 3;
  // Axes that name no valid pair fall back to x and y, so a result is still produced.
  if (A > 2 || B > 2) {
    A = 0;
    B = 1;
  }
  // b by Cramer's rule, then a by back substitution over the larger of the
  // first edge's two components.
  const float det = component(e1, A) * component(e2, B) - component(e1, B) * component(e2, A);
  float wa = 0, wb = 0;
  // Solves q = wa * e1 + wb * e2 in the projection. For e1 = (4, 0), e2 = (0, 2) and q = (1, 1),
  // det is 8, wb = 4 / 8 = 0.5 and wa = 1 / 4 = 0.25. A zero det leaves both weights 0, giving the
  // first corner's values.
  if (det != 0.0f) {
    wb = (component(e1, A) * component(q, B) - component(e1, B) * component(q, A)) / det;
    // A non-zero det means e1 has at least one non-zero component, so dividing by the larger one
    // never divides by zero.
    const u32 X = std::fabs(component(e1, A)) >= std::fabs(component(e1, B)) ? A : B;
    wa = (component(q, X) - wb * component(e2, X)) / component(e1, X);
  }
  const Vec3f& n0 = w[0]->normal;
  // The blended normal is not scaled back to unit length, and colour is left for the caller to
  // set.
  out.normal = Vec3f{n0.x + wa * (w[1]->normal.x - n0.x) + wb * (w[2]->normal.x - n0.x),
                     n0.y + wa * (w[1]->normal.y - n0.y) + wb * (w[2]->normal.y - n0.y),
                     n0.z + wa * (w[1]->normal.z - n0.z) + wb * (w[2]->normal.z - n0.z)};
  out.u = w[0]->u + wa * (w[1]->u - w[0]->u) + wb * (w[2]->u - w[0]->u);
  out.v = w[0]->v + wa * (w[1]->v - w[0]->v) + wb * (w[2]->v - w[0]->v);
}
