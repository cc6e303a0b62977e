#include "world/imesh.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "kernel/kb/kb.h"
#include "kernel/store/storedarray.h"
#include "maths/fastmaths.h"
#include "utils/log.h"
#include "utils/loggedname.h"
#include "utils/result.h"
#include "world/kdtree.h"
#include "world/tolerance.h"
#include "world/tribvh.h"
#include "world/worldlog.h"

ZY_DECLARE_EMBEDDED(ZytIMeshTriangle, nullptr,
                    ZY_FIELD("LQuat4f;", frame),
                    ZY_FIELD("F", d),
                    ZY_FIELD("[6F", corners))

ZY_DECLARE_EMBEDDED(ZytIMeshNode, nullptr, ZY_FIELD("F", plane), ZY_FIELD("s", a), ZY_FIELD("s", b))

ZY_DECLARE_STORED_DEFAULT(ZytIntersectionMesh, "LZytGeom;",
                          ZY_FIELD("I", m_surfaceCount),
                          ZY_FIELD("*(surfaceCount)@", m_surfaces),
                          ZY_TRANSIENT("I", m_surfaceRoom),
                          ZY_FIELD("LBox3f;", m_bounds),
                          ZY_FIELD("I", m_storedCount),
                          ZY_FIELD("*(storedCount)LZytIMeshTriangle;", m_storedTriangles),
                          ZY_FIELD("*(storedCount)s", m_storedSurfaces),
                          ZY_FIELD("I", m_nodeCount),
                          ZY_FIELD("*(nodeCount)LZytIMeshNode;", m_nodes),
                          ZY_TRANSIENT("*B", m_triangles),
                          ZY_TRANSIENT("*B", m_triangleSurfaces),
                          ClassDeclField{"*B", "leafBoxes", JCF_TRANSIENT_FLAG, ZY_MEMBER_OFFSET(m_rayTree)})

namespace {

const char kSource[] = "imesh";

Vec3f sub(const Vec3f& a, const Vec3f& b) { return Vec3f{a.x - b.x, a.y - b.y, a.z - b.z}; }

float cross2(float ax, float az, float bx, float bz) { return ax * bz - az * bx; }

bool signOf(float f) { return std::signbit(f); }

bool isPositiveZero(float f) {
  u32 bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits == 0;
}

float axisMin(const Box3f& b, u32 k) { return k == 0 ? b.min.x : (k == 1 ? b.min.y : b.min.z); }
float axisMax(const Box3f& b, u32 k) { return k == 0 ? b.max.x : (k == 1 ? b.max.y : b.max.z); }
void setAxisMin(Box3f& b, u32 k, float v) { (k == 0 ? b.min.x : (k == 1 ? b.min.y : b.min.z)) = v; }
void setAxisMax(Box3f& b, u32 k, float v) { (k == 0 ? b.max.x : (k == 1 ? b.max.y : b.max.z)) = v; }

// The sort key of a record for folding copies: -0.0 as +0.0, so that
// records equal as floats lie side by side.
struct FoldKey {
  u32 bits[11];
  u32 index;
  bool operator<(const FoldKey& o) const {
    const int c = std::memcmp(bits, o.bits, sizeof bits);
    return c != 0 ? c < 0 : index < o.index;
  }
};

FoldKey foldKey(const ZytIMeshTriangle& t, u32 index) {
  FoldKey k;
  const float f[11] = {t.frame.x, t.frame.y, t.frame.z, t.frame.w, t.d, t.corners[0], t.corners[1],
                       t.corners[2], t.corners[3], t.corners[4], t.corners[5]};
  for (int i = 0; i < 11; ++i) {
    const float v = f[i] == 0.0f ? 0.0f : f[i];
    std::memcpy(&k.bits[i], &v, sizeof v);
  }
  k.index = index;
  return k;
}

}  // namespace

// ---- triangles ------------------------------------------------------------------

ZytIMeshTriangle::ZytIMeshTriangle(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2) {
  const Vec3f e1 = sub(p1, p0), e2 = sub(p2, p0);
  Vec3f n;
  cross(n, e1, e2);
  const float s = invSqrt(Vec3f::dot(n, n));
  n = Vec3f{n.x * s, n.y * s, n.z * s};
  Quat4f::setLookAt(frame, e1, n);
  d = -Vec3f::dot(p0, n);
  Matrix4 m;
  Matrix4::setIdentity(m);
  Matrix4::setRotationFromQuat(m, frame);
  Matrix4::setTranslation(m, Vec3f{-d * n.x, -d * n.y, -d * n.z});
  const Vec3f* p[3] = {&p0, &p1, &p2};
  for (int k = 0; k < 3; ++k) {
    Vec3f local;
    Matrix4::inverseTransformPoint(local, *p[k], m);
    corners[2 * k] = local.x;
    corners[2 * k + 1] = local.z;
  }
}

bool ZytIMeshTriangle::operator==(const ZytIMeshTriangle& o) const {
  const float df[4] = {frame.x - o.frame.x, frame.y - o.frame.y, frame.z - o.frame.z, frame.w - o.frame.w};
  for (float v : df)
    if (!isPositiveZero(v)) return false;
  if (!(d == o.d)) return false;
  for (int i = 0; i < 6; ++i)
    if (!(corners[i] == o.corners[i])) return false;
  return true;
}

Vec3f ZytIMeshTriangle::normal() const {
  const float x = frame.x, y = frame.y, z = frame.z, w = frame.w;
  return Vec3f{2 * (x * y - w * z), 1 - 2 * (x * x + z * z), 2 * (y * z + w * x)};
}

void ZytIMeshTriangle::frameMatrix(Matrix4& out) const {
  const Vec3f n = normal();
  Matrix4::setIdentity(out);
  Matrix4::setRotationFromQuat(out, frame);
  Matrix4::setTranslation(out, Vec3f{-d * n.x, -d * n.y, -d * n.z});
}

void ZytIMeshTriangle::worldCorners(Vec3f out[3]) const {
  Matrix4 m;
  frameMatrix(m);
  for (int k = 0; k < 3; ++k) Matrix4::transformPoint(out[k], Vec3f{corners[2 * k], 0, corners[2 * k + 1]}, m);
}

bool ZytIMeshTriangle::intersectRay(const Ray& ray, u32 detail, ZytRayHit* hit, float tMin, float tMax) const {
  const Vec3f n = normal();
  const float denom = Vec3f::dot(n, ray.direction);
  if (!(denom < 0.0f)) return false;
  const float num = -(Vec3f::dot(n, ray.origin) + d);
  const float m = hit->distance < tMax ? hit->distance : tMax;
  if (signOf(num - m * denom) || signOf(tMin * denom - num)) return false;
  const float t = num / denom;
  const Vec3f p{ray.origin.x + t * ray.direction.x, ray.origin.y + t * ray.direction.y,
                ray.origin.z + t * ray.direction.z};
  // P in the frame: the rows of the frame's rotation and its translation
  // as frameMatrix makes them, inverted as a rigid transform.
  const float x = frame.x, y = frame.y, z = frame.z, w = frame.w;
  const Vec3f dp{p.x - -d * n.x, p.y - -d * n.y, p.z - -d * n.z};
  const Vec3f local{dp.x * (1.0f - 2.0f * (y * y + z * z)) + dp.y * (2.0f * (x * y + w * z)) + dp.z * (2.0f * (x * z - w * y)),
                    0.0f,
                    dp.x * (2.0f * (x * z + w * y)) + dp.y * (2.0f * (y * z - w * x)) + dp.z * (1.0f - 2.0f * (x * x + y * y))};
  const float* c = corners;
  const bool s = signOf(cross2(c[2] - c[0], c[3] - c[1], c[4] - c[2], c[5] - c[3]));
  const float edges[3] = {cross2(c[2] - c[0], c[3] - c[1], local.x - c[2], local.z - c[3]),
                          cross2(c[4] - c[2], c[5] - c[3], local.x - c[4], local.z - c[5]),
                          cross2(c[0] - c[4], c[1] - c[5], local.x - c[0], local.z - c[1])};
  for (float e : edges)
    if (signOf(e) != s && !isPositiveZero(e)) return false;
  hit->point = p;
  hit->distance = t;
  if (detail & (RayDetailCorner | RayDetailNormal)) {
    hit->corner.normal = n;
    hit->corner.colour = 0;
  }
  return true;
}

// ---- the leaves' hierarchies ---------------------------------------------------------

// Kept beside the tree (never stored): each leaf's tight box and, for a leaf
// of more than a few triangles, a hierarchy over those of its triangles
// whose hits stay in their corners' box. A ray tests only the triangles
// the hierarchy finds, in stored order, and so meets the same hits, ties
// and end of walk as a test of the whole leaf in order.
struct ZytIMeshRayTree {
  struct Leaf {
    ZytTriangleBvh bvh;
    // The leaf's run in places: the triangles of the hierarchy in its
    // order, then the others; NO_PLACE for a leaf tested in order.
    u32 start = NO_PLACE;
  };
  enum : u32 { NO_PLACE = 0xFFFFFFFFu, ORDERED_LEAF = 8, FOUND = 32 };

  ZytLeafBoxes boxes;
  // Per interior record, the leaf boxes below it: a ray that misses it
  // misses each of them. Null: every record is entered.
  ZytTriangleBvh::Node* covers = nullptr;
  Leaf* leaves = nullptr;  // per record; null: every leaf tested in order
  u32* places = nullptr;   // stored triangle numbers
  float reach = 0;         // the largest coordinate or plane offset in a hierarchy

  ~ZytIMeshRayTree() {
    dropLeaves();
    delete[] covers;
  }
  void buildCovers(const ZytIMeshNode* nodes, u32 nodeCount);
  void dropLeaves() {
    delete[] leaves;
    delete[] places;
    leaves = nullptr;
    places = nullptr;
  }
  // Without memory, every leaf is tested in order.
  void buildLeaves(const ZytIMeshNode* nodes, u32 nodeCount, const ZytIMeshTriangle* triangles, u32 storedCount);
  bool holdsFor(const Ray& ray, float tNear, float limit) const;
  bool find(const Leaf& leaf, u32 count, const ZytIMeshTriangle* triangles, const Ray& ray, float distance,
            float tNear, float tFar, bool nearest, ZytRayHit& probe, u32 found[FOUND], u32& foundCount) const;
  bool collect(const Leaf& leaf, u32 count, const ZytIMeshTriangle* triangles, const Ray& ray, float start,
               float tNear, float tFar, bool narrow, ZytRayHit& probe, u32 found[FOUND], u32& foundCount) const;
};

namespace {

float largestOf(float a, float b) { return b > a ? b : a; }

// Whether every point the triangle test can take lies in the box of the
// triangle's corners, up to rounding: finite fields of sane size, a rigid
// frame, and a triangle not so thin that rounding lets points along its
// edges' common line through.
bool hitsStayInCorners(const ZytIMeshTriangle& t, const Vec3f c[3], float& reach) {
  const Quat4f& q = t.frame;
  const float norm = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
  if (!(std::fabs(norm - 1.0f) <= 1e-5f)) return false;
  const float* k = t.corners;
  float size = std::fabs(t.d);
  for (int i = 0; i < 6; ++i) size = largestOf(size, std::fabs(k[i]));
  for (int i = 0; i < 3; ++i)
    size = largestOf(size, largestOf(std::fabs(c[i].x), largestOf(std::fabs(c[i].y), std::fabs(c[i].z))));
  if (!(size < 1e15f)) return false;
  const float e[6] = {k[2] - k[0], k[3] - k[1], k[4] - k[2], k[5] - k[3], k[0] - k[4], k[1] - k[5]};
  float longest = 0;
  for (int i = 0; i < 6; i += 2) longest = largestOf(longest, e[i] * e[i] + e[i + 1] * e[i + 1]);
  if (!(std::fabs(cross2(e[0], e[1], e[2], e[3])) > 1e-4f * longest)) return false;
  reach = largestOf(reach, size);
  return true;
}

// a <= b, with -0.0 below +0.0: the triangle test tells them apart.
bool notAbove(float a, float b) { return a < b || (a == b && (signOf(a) || !signOf(b))); }

}  // namespace

void ZytIMeshRayTree::buildLeaves(const ZytIMeshNode* nodes, u32 nodeCount, const ZytIMeshTriangle* triangles,
                                  u32 storedCount) {
  dropLeaves();
  reach = 0;
  auto runOf = [&](u32 n, u32& first, u32& count) {
    first = nodes[n].a & ZytIMeshNode::INDEX_MASK;
    count = nodes[n].b & ZytIMeshNode::INDEX_MASK;
    return nodes[n].isLeaf() && count > ORDERED_LEAF && first + count <= storedCount;
  };
  u32 largest = 0, total = 0, first, count;
  for (u32 n = 0; n < nodeCount; ++n) {
    if (!runOf(n, first, count)) continue;
    largest = count > largest ? count : largest;
    total += count;
  }
  if (total == 0) return;
  leaves = new (std::nothrow) Leaf[nodeCount];
  places = new (std::nothrow) u32[total];
  Vec3f* corners = new (std::nothrow) Vec3f[3 * (size_t)largest];
  u32* bounded = new (std::nothrow) u32[largest];
  u32* loose = new (std::nothrow) u32[largest];
  bool built = leaves && places && corners && bounded && loose;
  for (u32 n = 0, start = 0; built && n < nodeCount; ++n) {
    if (!runOf(n, first, count)) continue;
    u32 inBox = 0, outside = 0;
    for (u32 i = first; i < first + count; ++i) {
      Vec3f c[3];
      triangles[i].worldCorners(c);
      if (!hitsStayInCorners(triangles[i], c, reach)) {
        loose[outside++] = i;
        continue;
      }
      for (int k = 0; k < 3; ++k) corners[3 * inBox + k] = c[k];
      bounded[inBox++] = i;
    }
    built = leaves[n].bvh.build(corners, inBox);
    if (!built) break;
    for (u32 k = 0; k < inBox; ++k) places[start + k] = bounded[leaves[n].bvh.item(k)];
    for (u32 k = 0; k < outside; ++k) places[start + inBox + k] = loose[k];
    leaves[n].start = start;
    start += count;
  }
  delete[] corners;
  delete[] bounded;
  delete[] loose;
  if (!built) dropLeaves();
}

void ZytIMeshRayTree::buildCovers(const ZytIMeshNode* nodes, u32 nodeCount) {
  // Covers hold the grown boxes the leaves are tested with.
  if (!boxes.finished()) return;
  Box3f* all = new (std::nothrow) Box3f[nodeCount ? nodeCount : 1];
  covers = new (std::nothrow) ZytTriangleBvh::Node[nodeCount ? nodeCount : 1];
  bool finite = all && covers;
  // Children come after their parents.
  for (u32 n = nodeCount; finite && n-- > 0;) {
    Box3f& box = all[n];
    Box3f::setEmpty(box);
    const ZytIMeshNode& node = nodes[n];
    if (node.isLeaf()) {
      if (!boxes.grownBox(n, box)) continue;
      // A box that is not finite may answer every ray: no cover holds it.
      const float c[6] = {box.min.x, box.min.y, box.min.z, box.max.x, box.max.y, box.max.z};
      for (float v : c) finite = finite && std::isfinite(v);
    } else {
      Box3f::extend(box, all[node.a & ZytIMeshNode::INDEX_MASK]);
      Box3f::extend(box, all[node.b & ZytIMeshNode::INDEX_MASK]);
    }
    covers[n] = ZytTriangleBvh::Node{{box.min.x, box.min.y, box.min.z}, 0, {box.max.x, box.max.y, box.max.z}, 0};
  }
  delete[] all;
  if (finite) return;
  delete[] covers;
  covers = nullptr;
}

// Rounding in the hierarchies' box tests stays within their margins while
// the ray starts near the mesh, and no product in the triangle test can
// overflow (a hit of infinite parts lies in no box).
bool ZytIMeshRayTree::holdsFor(const Ray& ray, float tNear, float limit) const {
  const Vec3f& o = ray.origin;
  const Vec3f& d = ray.direction;
  const float from = largestOf(std::fabs(o.x), largestOf(std::fabs(o.y), std::fabs(o.z)));
  const float along = largestOf(std::fabs(d.x), largestOf(std::fabs(d.y), std::fabs(d.z)));
  const float far = from + largestOf(std::fabs(tNear), std::fabs(limit)) * along;
  return from < 2048.0f && (far + reach) * reach < 1e36f;
}

// The stored triangles of a leaf that the test takes from the hit distance
// the leaf starts with, in stored order: no other can be taken while the
// distance only falls. For the nearest hit, first only those within a
// hair of the nearest, when every other one is shown to lose to them in
// any order; else all. False (test the leaf in order) when a hit found
// lies beyond the starting distance or more than FOUND are found.
bool ZytIMeshRayTree::find(const Leaf& leaf, u32 count, const ZytIMeshTriangle* triangles, const Ray& ray,
                           float distance, float tNear, float tFar, bool nearest, ZytRayHit& probe,
                           u32 found[FOUND], u32& foundCount) const {
  const float start = distance < tFar ? distance : tFar;
  return (nearest && collect(leaf, count, triangles, ray, start, tNear, tFar, true, probe, found, foundCount)) ||
         collect(leaf, count, triangles, ray, start, tNear, tFar, false, probe, found, foundCount);
}

bool ZytIMeshRayTree::collect(const Leaf& leaf, u32 count, const ZytIMeshTriangle* triangles, const Ray& ray,
                              float start, float tNear, float tFar, bool narrow, ZytRayHit& probe, u32 found[FOUND],
                              u32& foundCount) const {
  // Hits within NEAR of the nearest are listed; any other found must lie
  // beyond FAR of it, be passed over at NEAR and let those listed be taken
  // at MID: then, whichever comes first, the listed ones end as the hit.
  const float NEAR = 1.00001f, MID = 1.00005f, FAR = 1.0001f;
  const u32* run = places + leaf.start;
  float t[FOUND];
  float limit = start, best = start;
  bool fits = true;
  foundCount = 0;
  auto accepts = [&](u32 i, float at) {
    probe.distance = at;
    return triangles[i].intersectRay(ray, 0, &probe, tNear, tFar);
  };
  auto take = [&](u32 i) {
    if (!accepts(i, limit)) return;
    const float d = probe.distance, after = d < tFar ? d : tFar;
    fits = fits && foundCount < FOUND && notAbove(after, start) && (!narrow || d > 1e-30f);
    if (!fits) {
      limit = -3.4e38f;  // ends the walk
      return;
    }
    t[foundCount] = d;
    found[foundCount++] = i;
    if (!narrow || !(d < best)) return;
    best = d;
    limit = best * FAR < limit ? best * FAR : limit;
  };
  leaf.bvh.walk(ray, tNear, limit, false, [&](u32 place, float&) {
    take(run[place]);
    return false;
  });
  for (u32 k = leaf.bvh.count(); fits && k < count; ++k) take(run[k]);
  if (!fits) return false;
  if (narrow && limit < start) {
    const float nearBound = best * NEAR, midBound = best * MID, farBound = best * FAR;
    u32 kept = 0;
    for (u32 k = 0; k < foundCount; ++k) {
      if (t[k] <= nearBound) {
        if (!accepts(found[k], midBound)) return false;
        found[kept++] = found[k];
      } else if (!(t[k] >= farBound) || accepts(found[k], nearBound)) {
        return false;
      }
    }
    foundCount = kept;
  }
  for (u32 k = 1; k < foundCount; ++k)
    for (u32 j = k; j > 0 && found[j] < found[j - 1]; --j) std::swap(found[j], found[j - 1]);
  return true;
}

// ---- life cycle ------------------------------------------------------------------

ZytIntersectionMesh::ZytIntersectionMesh()
    : ZytGeom((u32)CapsIntersectable), m_surfaceCount(0), m_surfaces(nullptr), m_surfaceRoom(0), m_storedCount(0),
      m_storedTriangles(nullptr), m_storedSurfaces(nullptr), m_nodeCount(0), m_nodes(nullptr), m_triangles(nullptr),
      m_triangleSurfaces(nullptr), m_rayTree(nullptr) {
  Box3f::setEmpty(m_bounds);
  ensureArrays();
}

ZytIntersectionMesh::ZytIntersectionMesh(const OID* id)
    : ZytGeom(id), m_surfaceCount(0), m_surfaces(nullptr), m_surfaceRoom(0), m_storedCount(0),
      m_storedTriangles(nullptr), m_storedSurfaces(nullptr), m_nodeCount(0), m_nodes(nullptr), m_triangles(nullptr),
      m_triangleSurfaces(nullptr), m_rayTree(nullptr) {
  Box3f::setEmpty(m_bounds);
}

ZytIntersectionMesh::~ZytIntersectionMesh() {
  delete m_triangles;
  delete m_triangleSurfaces;
  dropStoredArrays();
  dropTree();
  StoredArray<ZytOIDRef<>>(m_surfaces, m_surfaceCount, m_surfaceRoom).clear();
}

const ZytOIDRef<>& ZytIntersectionMesh::surface(u32 i) const {
  return i < m_surfaceCount ? m_surfaces[i] : ZytOIDRef<>::nullRef();
}

u16 ZytIntersectionMesh::triangleSurface(u32 index) const {
  return m_triangleSurfaces && index < m_triangleSurfaces->count() ? (*m_triangleSurfaces)[index] : 0;
}

void ZytIntersectionMesh::dropStoredArrays() {
  delete[] m_storedSurfaces;
  m_storedSurfaces = nullptr;
  delete[] m_storedTriangles;
  m_storedTriangles = nullptr;
  m_storedCount = 0;
}

void ZytIntersectionMesh::dropTree() {
  delete m_rayTree;
  m_rayTree = nullptr;
  delete[] m_nodes;
  m_nodes = nullptr;
  m_nodeCount = 0;
}

int ZytIntersectionMesh::onLoaded() {
  bool sound = (m_storedCount == 0 || m_storedTriangles) && (m_nodeCount == 0 || m_nodes) &&
               (m_surfaceCount == 0 || m_surfaces) && m_nodeCount <= MAX_RECORDS;
  if (!m_storedTriangles) m_storedCount = 0;
  if (!m_surfaces) m_surfaceCount = 0;
  for (u32 i = 0; sound && i < m_nodeCount; ++i) {
    const Node& n = m_nodes[i];
    const u32 a = n.a & Node::INDEX_MASK, b = n.b & Node::INDEX_MASK;
    if (n.isLeaf())
      sound = a + b <= m_storedCount;
    else
      sound = (n.a >> 14) < 3 && a > i && b > i && a < m_nodeCount && b < m_nodeCount && (n.b & 0x4000) == 0;
  }
  if (!sound && m_nodes) {
    const String name = record().name();
    ZY_WORLD_ERROR(kSource, "Intersection mesh %s: its stored tree is inconsistent and is dropped",
                   Utils::loggedName(name.cStr()));
    dropTree();
  }
  if (m_nodes) makeRayTree();
  return 0;
}

// ---- the working lists ----------------------------------------------------------------

bool ZytIntersectionMesh::ensureArrays() {
  if (m_triangles) return true;
  Utils::Vector<Triangle>* triangles = new (std::nothrow) Utils::Vector<Triangle>();
  Utils::Vector<u16>* surfaces = new (std::nothrow) Utils::Vector<u16>();
  if (!triangles || !surfaces || (m_storedCount != 0 && !foldStored(*triangles, *surfaces))) {
    delete triangles;
    delete surfaces;
    return false;
  }
  m_triangles = triangles;
  m_triangleSurfaces = surfaces;
  return true;
}

bool ZytIntersectionMesh::foldStored(Utils::Vector<Triangle>& triangles, Utils::Vector<u16>& surfaces) const {
  // Copies of one triangle fold into one, numbered by first appearance.
  FoldKey* keys = new (std::nothrow) FoldKey[m_storedCount];
  u32* first = new (std::nothrow) u32[m_storedCount];
  Utils::Vector<u32> numberOf;
  const bool room = keys && first && numberOf.resize(m_storedCount) && triangles.reserve(m_storedCount) &&
                    surfaces.reserve(m_storedCount);
  if (room) {
    for (u32 k = 0; k < m_storedCount; ++k) keys[k] = foldKey(m_storedTriangles[k], k);
    std::sort(keys, keys + m_storedCount);
    // Each stored record points at the first record equal to it.
    for (u32 i = 0; i < m_storedCount;) {
      u32 j = i + 1;
      while (j < m_storedCount && m_storedTriangles[keys[j].index] == m_storedTriangles[keys[i].index]) ++j;
      for (u32 g = i; g < j; ++g) first[keys[g].index] = keys[i].index;
      i = j;
    }
    // Numbers in order of first appearance; the room is reserved.
    for (u32 k = 0; k < m_storedCount; ++k) {
      if (first[k] == k) {
        numberOf[k] = triangles.count();
        (void)triangles.append(m_storedTriangles[k]);
        (void)surfaces.append(0);
      }
      const u32 n = numberOf[first[k]];
      if (m_storedSurfaces && n < surfaces.count()) surfaces[n] = m_storedSurfaces[k];
    }
  }
  delete[] keys;
  delete[] first;
  return room;
}

ZyResult ZytIntersectionMesh::paletteIndex(const ZytOIDRefBase& surface, u32& index) {
  for (u32 i = 0; i < m_surfaceCount; ++i) {
    if (m_surfaces[i] != surface) continue;
    index = i;
    return ZY_OK;
  }
  // A triangle names its material in 16 bits.
  if (m_surfaceCount >= MAX_MATERIALS) return ZY_E_INVALIDARG;
  if (!StoredArray<ZytOIDRef<>>(m_surfaces, m_surfaceCount, m_surfaceRoom).append(ZytOIDRef<>(surface)))
    return ZY_E_OUTOFMEMORY;
  index = m_surfaceCount - 1;
  return ZY_OK;
}

u32 ZytIntersectionMesh::addTriangle(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2,
                                     const ZytOIDRefBase& surface) {
  u32 number = NO_TRIANGLE;
  addTriangle(p0, p1, p2, surface, number);
  return number;
}

ZyResult ZytIntersectionMesh::addTriangle(const Vec3f& p0, const Vec3f& p1, const Vec3f& p2,
                                          const ZytOIDRefBase& surface, u32& number) {
  number = NO_TRIANGLE;
  // Every allocation comes before the first change.
  if (!ensureArrays() || !m_triangles->reserve(m_triangles->count() + 1) ||
      !m_triangleSurfaces->reserve(m_triangleSurfaces->count() + 1))
    return ZY_E_OUTOFMEMORY;
  u32 palette = 0;
  const ZyResult r = paletteIndex(surface, palette);
  if (ZY_FAILED(r)) return r;
  // Edits outdate the tree with the stored arrays it indexes.
  dropStoredArrays();
  dropTree();
  Box3f::extendByPoint(m_bounds, p0);
  Box3f::extendByPoint(m_bounds, p1);
  Box3f::extendByPoint(m_bounds, p2);
  (void)m_triangles->append(Triangle(p0, p1, p2));  // reserved above
  setModified(true);
  (void)m_triangleSurfaces->append((u16)palette);
  number = m_triangles->count() - 1;
  Vec3f back[3];
  (*m_triangles)[number].worldCorners(back);
  for (const Vec3f& p : back) Box3f::extendByPoint(m_bounds, p);
  return ZY_OK;
}

bool ZytIntersectionMesh::getTriangle(u32 index, Vec3f& p0, Vec3f& p1, Vec3f& p2, u32& surfaceIndex) {
  if (!ensureArrays() || index >= m_triangles->count()) return false;
  Vec3f c[3];
  (*m_triangles)[index].worldCorners(c);
  p0 = c[0];
  p1 = c[1];
  p2 = c[2];
  surfaceIndex = triangleSurface(index);
  return true;
}

ZyResult ZytIntersectionMesh::setTriangleMaterial(u32 index, const ZytOIDRefBase& surface) {
  if (!ensureArrays()) return ZY_E_OUTOFMEMORY;
  if (index >= m_triangleSurfaces->count()) return ZY_E_INVALIDARG;
  u32 palette = 0;
  const ZyResult r = paletteIndex(surface, palette);
  if (ZY_FAILED(r)) return r;
  dropStoredArrays();
  dropTree();
  (*m_triangleSurfaces)[index] = (u16)palette;
  setModified(true);
  return ZY_OK;
}

void ZytIntersectionMesh::prepareSave(int) {
  StoredArray<ZytOIDRef<>>(m_surfaces, m_surfaceCount, m_surfaceRoom).compact();
  buildTree();
}

void ZytIntersectionMesh::setEnabled(bool disabled, ZytBody* body) {
  if (!body) setDisabled(disabled);
}

// ---- the tree -------------------------------------------------------------------------

class ZytIMeshTreeBuilder {
public:
  explicit ZytIMeshTreeBuilder(ZytIntersectionMesh& mesh) : m_mesh(mesh), m_nodes(1), m_references(0) {}
  ~ZytIMeshTreeBuilder() { delete m_root; }

  struct Node {
    bool leaf = true;
    u32 axis = 0;
    float plane = 0;
    Node* lower = nullptr;
    Node* upper = nullptr;
    Utils::Vector<u32> items;
    ~Node() {
      delete lower;
      delete upper;
    }
  };

  // Nodes are split level by level (levelOrder), so that the node budget
  // is spent evenly over the mesh, or depth first, lower child first, where
  // the first leaves take the budget and the last ones what is left.
  // With a cap (level order only) a node whose split would take the start
  // of the last leaf stored past the cap stays a leaf.
  bool build(bool levelOrder, u32 cap = 0) {
    const u32 n = m_mesh.m_triangles->count();
    m_cap = cap;
    m_projected = n;
    m_lastSize = n;
    if (!m_corners.resize(n)) return false;
    for (u32 i = 0; i < n; ++i) (*m_mesh.m_triangles)[i].worldCorners(m_corners[i].p);
    m_root = new (std::nothrow) Node();
    if (!m_root) return false;
    m_last = m_root;
    Pending* head = new (std::nothrow) Pending{m_root, Utils::Vector<u32>(), m_mesh.m_bounds, nullptr};
    if (!head || !head->list.resize(n)) {
      delete head;
      return false;
    }
    for (u32 i = 0; i < n; ++i) head->list[i] = i;
    while (head && !m_failed) {
      Pending* node = head;
      head = head->next;
      Pending* children[2] = {nullptr, nullptr};
      splitNode(*node, children);
      delete node;
      for (int c = levelOrder ? 0 : 1; c >= 0 && c < 2; c += levelOrder ? 1 : -1) {
        Pending* child = children[c];
        if (!child) continue;
        if (levelOrder) {
          Pending** end = &head;
          while (*end) end = &(*end)->next;
          *end = child;
        } else {
          child->next = head;
          head = child;
        }
      }
    }
    while (head) {
      Pending* done = head;
      head = head->next;
      delete done;
    }
    return !m_failed;
  }
  Node* root() const { return m_root; }
  u32 nodes() const { return m_nodes; }
  u32 references() const { return m_references; }
  // The triangles a ray meets per leaf it enters, leaves taken in
  // proportion to their size: the sum of the squared leaf sizes over the
  // references. False when the walk has no memory.
  bool leafCost(double& cost) const {
    double squares = 0;
    Utils::Vector<const Node*> pending;
    if (m_root && pending.append(m_root) < 0) return false;
    while (pending.count()) {
      const Node* node = pending[pending.count() - 1];
      pending.removeAt(pending.count() - 1);
      if (node->leaf) {
        squares += (double)node->items.count() * node->items.count();
        continue;
      }
      for (const Node* child : {node->lower, node->upper})
        if (child && pending.append(child) < 0) return false;
    }
    cost = m_references ? squares / m_references : 0;
    return true;
  }

private:
  struct Corners {
    Vec3f p[3];
  };
  // A node waiting to be split, with its triangles and box.
  struct Pending {
    Node* node;
    Utils::Vector<u32> list;
    Box3f box;
    Pending* next;
  };

  bool inBox(u32 t, const Box3f& grown) const { return Box3f::intersectsPolygon(grown, m_corners[t].p, 3); }

  static Box3f side(const Box3f& box, u32 k, float plane, bool lower) {
    Box3f b = box;
    if (lower)
      setAxisMax(b, k, plane);
    else
      setAxisMin(b, k, plane);
    Box3f grown;
    Box3f::inflate(grown, b, geometryTolerance());
    return grown;
  }

  void makeLeaf(Node& node, const Utils::Vector<u32>& list) {
    node.leaf = true;
    if (!node.items.assign(list.data(), list.count())) m_failed = true;
    m_references += list.count();
  }

  // The node rule: a leaf, or a split into the two children given back.
  void splitNode(Pending& p, Pending* children[2]) {
    Node& node = *p.node;
    const Utils::Vector<u32>& list = p.list;
    const Box3f& box = p.box;
    const u32 n = list.count();
    const u32 working = m_mesh.m_triangles->count();
    if (n <= ZytIntersectionMesh::LEAF_TRIANGLES || m_references > 2 * working ||
        m_nodes > ZytIntersectionMesh::NODE_LIMIT) {
      makeLeaf(node, list);
      return;
    }
    const float half = (float)n / 2;
    bool found = false;
    float bestScore = 0, bestPlane = 0;
    u32 bestAxis = 0, bestLower = 0, bestUpper = 0;
    for (u32 k = 0; k < 3; ++k) {
      const float lo = axisMin(box, k), extent = axisMax(box, k) - lo;
      if (extent == 0.0f) continue;
      for (u32 i = 0; i < 5; ++i) {
        const float plane = lo + extent * ((float)(i + 1) * 0.16666666f);
        const Box3f lowerBox = side(box, k, plane, true), upperBox = side(box, k, plane, false);
        u32 lower = 0, upper = 0;
        for (u32 j = 0; j < n; ++j) {
          lower += inBox(list[j], lowerBox);
          upper += inBox(list[j], upperBox);
        }
        const float score = (half - std::fabs((float)lower - half) + 0.5f) * (half - std::fabs((float)upper - half) + 0.5f);
        if (!found || score > bestScore) {
          found = true;
          bestScore = score;
          bestPlane = plane;
          bestAxis = k;
          bestLower = lower;
          bestUpper = upper;
        }
      }
    }
    // The last leaf stored (the end of the upper children from the root)
    // starts after every other: only its start has to stay within the cap.
    const u32 projected = m_projected + bestLower + bestUpper - n;
    const u32 lastSize = &node == m_last ? bestUpper : m_lastSize;
    if (!found || (m_cap && projected - lastSize > m_cap)) {
      makeLeaf(node, list);
      return;
    }
    m_projected = projected;
    m_lastSize = lastSize;
    node.leaf = false;
    node.axis = bestAxis;
    node.plane = bestPlane;
    Pending* lower = new (std::nothrow) Pending{nullptr, Utils::Vector<u32>(), side(box, bestAxis, bestPlane, true), nullptr};
    Pending* upper = new (std::nothrow) Pending{nullptr, Utils::Vector<u32>(), side(box, bestAxis, bestPlane, false), nullptr};
    node.lower = new (std::nothrow) Node();
    node.upper = new (std::nothrow) Node();
    m_nodes += 2;
    if (!lower || !upper || !node.lower || !node.upper) {
      delete lower;
      delete upper;
      m_failed = true;
      return;
    }
    lower->node = node.lower;
    upper->node = node.upper;
    if (&node == m_last) m_last = node.upper;
    for (u32 j = 0; j < n; ++j) {
      if (inBox(list[j], lower->box) && lower->list.append(list[j]) < 0) m_failed = true;
      if (inBox(list[j], upper->box) && upper->list.append(list[j]) < 0) m_failed = true;
    }
    // A child whose list is empty is an empty leaf.
    children[0] = lower;
    children[1] = upper;
    for (int c = 0; c < 2; ++c) {
      if (children[c]->list.count() != 0) continue;
      delete children[c];
      children[c] = nullptr;
    }
  }

  ZytIntersectionMesh& m_mesh;
  Node* m_root = nullptr;
  Utils::Vector<Corners> m_corners;
  u32 m_nodes;
  u32 m_references;
  u32 m_cap = 0;        // 0: none
  u32 m_projected = 0;  // the references the leaves will hold when no more splits come
  const Node* m_last = nullptr;  // the node the last leaf will come from, and its size
  u32 m_lastSize = 0;
  bool m_failed = false;
};

bool ZytIntersectionMesh::storeWithoutTree() {
  dropStoredArrays();
  dropTree();
  const u32 n = m_triangles ? m_triangles->count() : 0;
  if (n == 0) return true;
  m_storedTriangles = new (std::nothrow) Triangle[n];
  m_storedSurfaces = m_surfaceCount >= 2 ? new (std::nothrow) u16[n] : nullptr;
  if (!m_storedTriangles || (m_surfaceCount >= 2 && !m_storedSurfaces)) {
    dropStoredArrays();
    return false;
  }
  for (u32 i = 0; i < n; ++i) {
    m_storedTriangles[i] = (*m_triangles)[i];
    if (m_storedSurfaces) m_storedSurfaces[i] = (*m_triangleSurfaces)[i];
  }
  m_storedCount = n;
  return true;
}

void ZytIntersectionMesh::makeRayTree() {
  delete m_rayTree;
  m_rayTree = new (std::nothrow) ZytIMeshRayTree();
  if (!m_rayTree || !m_rayTree->boxes.reset(m_nodeCount)) {
    delete m_rayTree;
    m_rayTree = nullptr;
    return;
  }
  for (u32 n = 0; n < m_nodeCount; ++n) {
    if (!m_nodes[n].isLeaf()) continue;
    const u32 first = m_nodes[n].a & Node::INDEX_MASK, count = m_nodes[n].b & Node::INDEX_MASK;
    for (u32 i = first; i < first + count && i < m_storedCount; ++i) {
      Vec3f p[3];
      m_storedTriangles[i].worldCorners(p);
      for (const Vec3f& v : p) m_rayTree->boxes.extend(n, v);
    }
  }
  m_rayTree->boxes.finish();
  m_rayTree->buildCovers(m_nodes, m_nodeCount);
  m_rayTree->buildLeaves(m_nodes, m_nodeCount, m_storedTriangles, m_storedCount);
}

// Flattens a built tree into the stored arrays, depth first, lower child
// first. ZY_E_FAIL when an index would pass the records' 14 bits,
// ZY_E_OUTOFMEMORY when memory is wanting; nothing is stored then.
ZyResult ZytIntersectionMesh::storeTree(const ZytIMeshTreeBuilder& builder) {
  dropStoredArrays();
  dropTree();
  if (builder.nodes() > MAX_RECORDS) return ZY_E_FAIL;
  const u32 total = builder.references();
  m_storedTriangles = new (std::nothrow) Triangle[total ? total : 1];
  m_storedSurfaces = m_surfaceCount >= 2 ? new (std::nothrow) u16[total ? total : 1] : nullptr;
  m_nodes = new (std::nothrow) Node[builder.nodes()];
  ZyResult result = m_storedTriangles && (m_surfaceCount < 2 || m_storedSurfaces) && m_nodes ? ZY_OK : ZY_E_OUTOFMEMORY;
  m_nodeCount = builder.nodes();
  struct Waiting {
    const ZytIMeshTreeBuilder::Node* node;
    u32 index;
  };
  Utils::Vector<Waiting> stack;
  u32 next = 1, stored = 0, index = 0;
  for (const ZytIMeshTreeBuilder::Node* node = builder.root(); result == ZY_OK && node;) {
    Node& out = m_nodes[index];
    if (!node->leaf) {
      const u32 lo = next, up = next + 1;
      next += 2;
      out.plane = node->plane;
      out.a = (u16)(lo | node->axis << 14);
      out.b = (u16)up;
      if (stack.append(Waiting{node->upper, up}) < 0) {
        result = ZY_E_OUTOFMEMORY;
        break;
      }
      node = node->lower;
      index = lo;
      continue;
    }
    const u32 count = node->items.count();
    if (stored > Node::INDEX_MASK || count > Node::INDEX_MASK) {
      result = ZY_E_FAIL;
      break;
    }
    out.plane = 0;
    out.a = (u16)stored;
    out.b = (u16)(count | Node::LEAF);
    for (u32 i = 0; i < count; ++i) {
      const u32 t = node->items[i];
      m_storedTriangles[stored + i] = (*m_triangles)[t];
      if (m_storedSurfaces) m_storedSurfaces[stored + i] = (*m_triangleSurfaces)[t];
    }
    stored += count;
    if (stack.count() == 0) break;
    node = stack[stack.count() - 1].node;
    index = stack[stack.count() - 1].index;
    stack.removeAt(stack.count() - 1);
  }
  m_storedCount = stored;
  if (result != ZY_OK) {
    dropStoredArrays();
    dropTree();
    return result;
  }
  makeRayTree();
  return ZY_OK;
}

ZyResult ZytIntersectionMesh::buildTree() {
  if (m_nodes) return ZY_OK;
  if (!ensureArrays()) return noMemoryForTree();
  // Level by level first. A tree whose last leaves start past 14 bits is
  // built again level by level with the leaves' starts held within 14 bits,
  // and depth first, where the last leaves start sooner but the first ones
  // take the whole node budget: the one that fits with the smaller leaves
  // is kept.
  ZytIMeshTreeBuilder levels(*this);
  if (!levels.build(true)) return noMemoryForTree();
  ZyResult r = storeTree(levels);
  if (r == ZY_E_FAIL) {
    ZytIMeshTreeBuilder capped(*this), deep(*this);
    double cappedCost = 0, deepCost = 0;
    if (!capped.build(true, Node::INDEX_MASK) || !deep.build(false) || !capped.leafCost(cappedCost) ||
        !deep.leafCost(deepCost))
      return noMemoryForTree();
    const bool cappedFirst = cappedCost <= deepCost;
    r = storeTree(cappedFirst ? capped : deep);
    if (r == ZY_E_FAIL) r = storeTree(cappedFirst ? deep : capped);
  }
  if (r == ZY_E_OUTOFMEMORY) return noMemoryForTree();
  if (ZY_FAILED(r)) {
    const String name = record().name();
    ZY_WORLD_ERROR(kSource, "Intersection mesh %s: its tree would not fit its records; stored without a tree",
                   Utils::loggedName(name.cStr()));
    return storeWithoutTree() ? ZY_OK : noMemoryForTree();
  }
  String objectName;
  if (KnowledgeBase* kb = KnowledgeBase::instance()) {
    ZytOIDRef<> concept;
    kb->conceptOfObject(record(), concept);
    if (!concept.isNull()) objectName = KnowledgeBase::objectName(concept);
  }
  Utils::Log::writeNamed(nullptr, Utils::LOG_INFO, "intersection mesh, tree build", -1, kSource, 603,
                         "%s has %d triangles, makes %d nodes of %d triangles", objectName.cStr(),
                         (int)m_triangles->count(), (int)m_nodeCount, (int)m_storedCount);
  return ZY_OK;
}

// The working triangles stay as they were, unstored: a save is refused
// until a later build finds the memory.
ZyResult ZytIntersectionMesh::noMemoryForTree() {
  dropStoredArrays();
  dropTree();
  const String name = record().name();
  ZY_WORLD_ERROR(kSource, "Intersection mesh %s: out of memory for its tree", Utils::loggedName(name.cStr()));
  return Utils::raiseError(ZY_E_OUTOFMEMORY);
}

bool ZytIntersectionMesh::preparedForSave() {
  return !m_triangles || m_triangles->count() == 0 || m_storedTriangles != nullptr;
}

// ---- rays -----------------------------------------------------------------------------

namespace {

// The walk's view of the records; with covers, an interior record whose
// cover the ray misses ends its branch as an empty leaf would, and a leaf
// whose cover it misses is one whose box it misses.
struct IMeshNodes {
  const ZytIMeshNode* nodes;
  const ZytTriangleBvh::Node* covers;
  float o[3], r[3];
  float lo, hi;
  bool enters(u32 i) const {
    float t;
    return ZytTriangleBvh::enter(covers[i], o, r, lo, hi, t);
  }
  bool isLeaf(u32 i) const { return nodes[i].isLeaf() || (covers && !enters(i)); }
  u32 axis(u32 i) const { return nodes[i].a >> 14; }
  float plane(u32 i) const { return nodes[i].plane; }
  u32 lower(u32 i) const { return nodes[i].a & ZytIMeshNode::INDEX_MASK; }
  u32 upper(u32 i) const { return nodes[i].b & ZytIMeshNode::INDEX_MASK; }
};

}  // namespace

bool ZytIntersectionMesh::intersectRay(const Ray& ray, bool findNearest, u32 detail, ZytRayHit* hit, float tNear,
                                       float tFar) {
  return castRay(ray, findNearest, detail, hit, tNear, tFar, true);
}

bool ZytIntersectionMesh::intersectRayInOrder(const Ray& ray, bool findNearest, u32 detail, ZytRayHit* hit,
                                              float tNear, float tFar) {
  return castRay(ray, findNearest, detail, hit, tNear, tFar, false);
}

bool ZytIntersectionMesh::castRay(const Ray& ray, bool findNearest, u32 detail, ZytRayHit* hit, float tNear,
                                  float tFar, bool byHierarchy) {
  if (!hasCaps(CapsIntersectable) || !hit) return false;
  ZyFastMaths::MathsManager* maths = ZyFastMaths::MathsManager::instance();
  maths->loadBox(m_bounds);
  float tn = tNear, tf = tFar;
  if (!maths->intersectRayBox(ray, tn, tf) || !m_nodes || m_nodeCount == 0) return false;
  if (!m_rayTree) makeRayTree();
  const ZytIMeshRayTree* tree = m_rayTree;
  const float limit = hit->distance < tFar ? hit->distance : tFar;
  const ZytIMeshRayTree::Leaf* leaves =
      byHierarchy && tree && tree->leaves && tree->holdsFor(ray, tNear, limit) ? tree->leaves : nullptr;
  ZytRayHit probe;
  bool any = false;
  // The leaf boxes' window; covers only for a finite origin and
  // reciprocal, so that no slab gives 0 x infinity or a NaN.
  float lo, hi;
  ZytLeafBoxes::window(tNear, tFar, lo, hi);
  const Vec3f& o = ray.origin;
  const Vec3f& r = ray.reciprocal;
  const bool finite = std::isfinite(o.x) && std::isfinite(o.y) && std::isfinite(o.z) && std::isfinite(r.x) &&
                      std::isfinite(r.y) && std::isfinite(r.z);
  const IMeshNodes view{
      m_nodes, byHierarchy && tree && finite ? tree->covers : nullptr, {o.x, o.y, o.z}, {r.x, r.y, r.z}, lo, hi};
  walkTree(view, m_nodeCount, ray, tNear, tFar, [&](u32 index, float, float leafFar) {
    const Node& n = m_nodes[index];
    if (!n.isLeaf() || (view.covers && !view.enters(index))) return false;
    const u32 first = n.a & Node::INDEX_MASK, count = n.b & Node::INDEX_MASK;
    if (tree && !tree->boxes.mayHit(index, ray, tNear, tFar)) return false;
    if (first + count > m_storedCount) return false;
    u32 found[ZytIMeshRayTree::FOUND], foundCount;
    const bool listed = leaves && leaves[index].start != ZytIMeshRayTree::NO_PLACE &&
                        tree->find(leaves[index], count, m_storedTriangles, ray, hit->distance, tNear, tFar,
                                   findNearest, probe, found, foundCount);
    bool leafHit = false;
    auto test = [&](u32 i) {
      if (!m_storedTriangles[i].intersectRay(ray, detail, hit, tNear, tFar)) return false;
      hit->surface = surface(m_storedSurfaces ? m_storedSurfaces[i] : 0);
      any = leafHit = true;
      return !findNearest;
    };
    if (listed) {
      for (u32 k = 0; k < foundCount; ++k)
        if (test(found[k])) return true;
    } else {
      for (u32 i = first; i < first + count; ++i)
        if (test(i)) return true;
    }
    // A hit beyond this leaf may yet lose to one in a later leaf.
    return (leafHit || any) && hit->distance <= leafFar;
  });
  return any;
}
