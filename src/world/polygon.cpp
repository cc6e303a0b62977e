/*
 * Keeps a planar polygon and answers ray, containment, area and bounds queries on it. The 2D steps
 * drop the coordinate along which the plane normal is longest; low flag bits name the two that
 * stay. A caller adds vertices, sets plane and flags, then calls update, which picks the axis and,
 * if asked, sorts the corners round their centre and turns the plane to match. Ray tests read that
 * axis code and vertex order, so they come after update or afterRestore.
 */
#include "world/polygon.h"

#include <cmath>
#include <cstring>
#include <new>

#include "kernel/store/storedarray.h"
#include "world/rayhit.h"
#include "world/worldref.h"

ZY_DECLARE_EMBEDDED(ZytPolygon, nullptr,
                    ZY_FIELD("LPlane;", m_plane),
                    ZY_FIELD("I", m_vertexCount),
                    ZY_FIELD("*(vertexCount)LVec3f;", m_vertices),
                    ZY_TRANSIENT("I", m_vertexRoom),
                    ZY_FIELD("s", m_flags))

namespace {

// 0.001 and 0.0001 rounded down in single precision.
float orderingTolerance() { return geometryTolerance(); }
float rayTolerance() { return floatFromBits(0x38D1B717u); }

// i is 0, 1 or 2 for x, y or z. The codes chooseAxis writes give nothing else: AXIS_X is 5, binary
// 101, so axisU is 1 and axisV is 2, the (y, z) projection.
float component(const Vec3f& v, u32 i) { return (&v.x)[i]; }

Vec3f sub(const Vec3f& a, const Vec3f& b) { return Vec3f{a.x - b.x, a.y - b.y, a.z - b.z}; }


// The angle runs from 0 to 360 in the right order but is not in true degrees; the distance is
// squared.
struct AngleKey {
  float angle;
  float distance;
};

// Negative when a orders first, 0 when the two are equal within the
// tolerance.
int compareKeys(const AngleKey& a, const AngleKey& b) {
  const float t = orderingTolerance();
  if (a.angle == b.angle) {
    if (std::fabs(a.distance - b.distance) <= t) return 0;
    return a.distance < b.distance ? -1 : 1;
  }
  // Angles that differ, but by no more than the tolerance, tie whatever the distances, and the
  // insertion sort then leaves those vertices in their present order.
  if (std::fabs(a.angle - b.angle) <= t) return 0;
  return a.angle < b.angle ? -1 : 1;
}

}  // namespace

ZytPolygon::ZytPolygon() : m_plane{{0, 0, 0}, 0}, m_vertexCount(0), m_vertices(nullptr), m_vertexRoom(0), m_flags(0) {}

ZytPolygon::~ZytPolygon() { storedArray(m_vertices, m_vertexCount, m_vertexRoom).clear(); }

void ZytPolygon::addVertex(const Vec3f& v) { storedArray(m_vertices, m_vertexCount, m_vertexRoom).append(v); }

void ZytPolygon::afterRestore() {
  if (!m_vertices) m_vertexCount = 0;
  m_flags &= (u16)NEEDS_ORDERING;
  chooseAxis();
}

// Ties go to the earlier axis: a normal of (1, 1, 0) gives AXIS_X, and so does an all-zero one.
// Signs are ignored, so negating the plane needs no new code.
void ZytPolygon::chooseAxis() {
  const float a = std::fabs(m_plane.normal.x), b = std::fabs(m_plane.normal.y), c = std::fabs(m_plane.normal.z);
  u16 code = AXIS_X;
  float largest = a;
  if (a < b) {
    code = AXIS_Y;
    largest = b;
  }
  if (largest < c) code = AXIS_Z;
  m_flags = (u16)((m_flags & ~AXIS_MASK) | code);
}

void ZytPolygon::update() {
  chooseAxis();
  if (!(m_flags & NEEDS_ORDERING)) return;
  orderVertices();
  m_flags &= (u16)~NEEDS_ORDERING;
  const Plane wound = fitPlaneFromWinding();
  // The sorted winding decides which way the polygon faces, so a plane pointing against it is
  // negated and the vertices stay put.
  if (Vec3f::dot(wound.normal, m_plane.normal) < 0.0f) {
    m_plane.normal = Vec3f{-m_plane.normal.x, -m_plane.normal.y, -m_plane.normal.z};
    m_plane.d = -m_plane.d;
  }
}

void ZytPolygon::orderVertices() {
  const u32 n = m_vertexCount;
  if (n == 0) return;
  const u32 u = axisU(), v = axisV();
  float su = 0, sv = 0;
  for (u32 i = 0; i < n; ++i) {
    su += component(m_vertices[i], u);
    sv += component(m_vertices[i], v);
  }
  const float cu = su / (float)n, cv = sv / (float)n;
  AngleKey* keys = new (std::nothrow) AngleKey[n];
  if (!keys) return;
  for (u32 i = 0; i < n; ++i) {
    const float du = component(m_vertices[i], u) - cu;
    const float dv = component(m_vertices[i], v) - cv;
    // Maps a direction to 0..4, one unit a quadrant, in the order of true angles and without
    // trigonometry. (-1, 1) gives 2 - 0.5 = 1.5, scaled to 135; (1, -1) gives -0.5 + 4 = 3.5,
    // scaled to 315. A vertex at the centre takes 0, which avoids 0 / 0.
    float t = du == 0.0f && dv == 0.0f ? 0.0f : dv / (std::fabs(du) + std::fabs(dv));
    if (du < 0.0f)
      t = 2.0f - t;
    else if (dv < 0.0f)
      t = t + 4.0f;
    keys[i] = AngleKey{t * 90.0f, du * du + dv * dv};
  }
  // Insertion sort: the tolerant comparison is no strict order, and
  // polygons are small.
  for (u32 i = 1; i < n; ++i) {
    const AngleKey key = keys[i];
    const Vec3f vertex = m_vertices[i];
    u32 j = i;
    for (; j > 0 && compareKeys(key, keys[j - 1]) < 0; --j) {
      keys[j] = keys[j - 1];
      m_vertices[j] = m_vertices[j - 1];
    }
    keys[j] = key;
    m_vertices[j] = vertex;
  }
  delete[] keys;
}

void ZytPolygon::flip() {
  const u32 n = m_vertexCount;
  // Vertex order and plane have to turn together, or the winding would contradict the normal. An
  // odd count leaves the middle vertex in place.
  for (u32 i = 0; i < n / 2; ++i) {
    const Vec3f t = m_vertices[i];
    m_vertices[i] = m_vertices[n - 1 - i];
    m_vertices[n - 1 - i] = t;
  }
  m_plane.normal = Vec3f{-m_plane.normal.x, -m_plane.normal.y, -m_plane.normal.z};
  m_plane.d = -m_plane.d;
}

bool ZytPolygon::hasMinimumArea() const {
  if (m_vertexCount < 3) return false;
  const Vec3f& o = m_vertices[0];
  double sx = 0, sy = 0, sz = 0;
  // Fans triangles out from vertex 0; the summed cross products are twice the area long. A right
  // triangle with legs of 0.01 gives 0.0001, halved to 0.00005, and fails.
  for (u32 i = 1; i + 1 < m_vertexCount; ++i) {
    const double ax = (double)m_vertices[i].x - o.x, ay = (double)m_vertices[i].y - o.y,
                 az = (double)m_vertices[i].z - o.z;
    const double bx = (double)m_vertices[i + 1].x - o.x, by = (double)m_vertices[i + 1].y - o.y,
                 bz = (double)m_vertices[i + 1].z - o.z;
    sx += ay * bz - az * by;
    sy += az * bx - ax * bz;
    sz += ax * by - ay * bx;
  }
  const double squared = sx * sx + sy * sy + sz * sz;
  const double area = squared > 0 ? 0.5 * std::sqrt(squared) : 0.0;
  return area >= 0.0001;
}

Box3f ZytPolygon::getBounds() const {
  Box3f box;
  Box3f::setEmpty(box);
  for (u32 i = 0; i < m_vertexCount; ++i) Box3f::extendByPoint(box, m_vertices[i]);
  return box;
}

Plane ZytPolygon::fitPlaneFromWinding() const {
  Vec3f sum = {0, 0, 0};
  const u32 n = m_vertexCount;
  for (u32 i = 0; i < n; ++i) {
    const Vec3f& here = m_vertices[i];
    const Vec3f& next = m_vertices[i + 1 == n ? 0 : i + 1];
    const Vec3f& prev = m_vertices[i == 0 ? n - 1 : i - 1];
    Vec3f c;
    cross(c, sub(next, here), sub(prev, here));
    sum = Vec3f{sum.x + c.x, sum.y + c.y, sum.z + c.z};
  }
  const float s = invSqrt(Vec3f::dot(sum, sum));
  Plane plane;
  plane.normal = Vec3f{sum.x * s, sum.y * s, sum.z * s};
  plane.d = n ? -Vec3f::dot(plane.normal, m_vertices[0]) : 0.0f;
  return plane;
}

// hit.distance is the far limit on entry and the new hit's parameter on success, so one record
// passed through several tests ends with the nearest hit. A miss leaves the record untouched.
bool ZytPolygon::intersectRay(const Ray& ray, u32 detail, ZytRayHit& hit, float tNear) const {
  const Vec3f& n = m_plane.normal;
  const Vec3f& o = ray.origin;
  const Vec3f& d = ray.direction;
  // Rays running along or with the facing direction pass through.
  const double denom = (double)n.x * d.x + (double)n.y * d.y + (double)n.z * d.z;
  if (denom >= 0.0) return false;
  const float t = -(Vec3f::dot(n, o) + m_plane.d) / (float)denom;
  if (t < tNear - rayTolerance() || t > hit.distance) return false;
  const Vec3f p = {o.x + t * d.x, o.y + t * d.y, o.z + t * d.z};
  if (!containsPoint(p)) return false;
  hit.point = p;
  hit.distance = t;
  if (detail & (RayDetailNormal | RayDetailCorner)) hit.corner.normal = n;
  return true;
}

bool ZytPolygon::containsPoint(const Vec3f& p) const {
  // A polygon restored with fewer than three corners bounds nothing.
  if (m_vertexCount < 3) return false;
  const u32 u = axisU(), v = axisV();
  const float pu = component(p, u), pv = component(p, v);
  const Vec3f* prev = &m_vertices[m_vertexCount - 1];
  bool prevFlag = pv <= component(*prev, v);
  bool inside = false;
  for (u32 i = 0; i < m_vertexCount; ++i) {
    const Vec3f& vertex = m_vertices[i];
    const float vu = component(vertex, u), vv = component(vertex, v);
    const bool flag = pv <= vv;
    // Counts the edges crossed on the +u side of p; an odd count means inside. A vertex level with
    // p counts as above it, which keeps the parity consistent. In the unit square, (0.5, 0.5)
    // counts the edge at u = 1 and skips the one at u = 0.
    if (flag != prevFlag) {
      const bool side = (vu - pu) * (component(*prev, v) - vv) <= (vv - pv) * (component(*prev, u) - vu);
      if (side == flag) inside = !inside;
    }
    prev = &vertex;
    prevFlag = flag;
  }
  return inside;
}
