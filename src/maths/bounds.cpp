/*
 * Tests, grows and transforms axis-aligned boxes, spheres, planes and rays. Boxes are usually
 * gathered by starting from setEmpty and extending, and the ray test against a box relies on the
 * reciprocals Ray::init prepares. The polygon test sorts vertices by outcode, then clips the
 * polygon face by face between two buffers that swap roles; polygons of up to 32 vertices start in
 * file-wide buffers, which serve one call at a time. Points are row vectors, so a matrix holds its
 * translation in row 3.
 */
#include "maths/bounds.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

#include "maths/matrix.h"
#include "maths/simd.h"

const Vec3f& Vec3f::zero() {
  static bool built = false;
  static Vec3f value;
  if (!built) {
    value = Vec3f{0.0f, 0.0f, 0.0f};
    built = true;
  }
  return value;
}

const Vec3f& Vec3f::unitZ() {
  static bool built = false;
  static Vec3f value;
  if (!built) {
    value = Vec3f{0.0f, 0.0f, 1.0f};
    built = true;
  }
  return value;
}

const Vec3f& upVector() {
  static bool built = false;
  static Vec3f value;
  if (!built) {
    value = Vec3f{0.0f, 1.0f, 0.0f};
    built = true;
  }
  return value;
}

// ---------------------------------------------------------------- boxes

void Box3f::setEmpty(Box3f& box) {
  // Inverted limits, so the first finite point or box extended in replaces both. Until then max -
  // min is negative on each axis and isValid answers false.
  box.min = Vec3f{FLT_MAX, FLT_MAX, FLT_MAX};
  box.max = Vec3f{-FLT_MAX, -FLT_MAX, -FLT_MAX};
}

// Tests the sign bit of each extent, so a flat box is valid: 2 - 2 gives +0, whose sign bit is
// clear.
bool Box3f::isValid(const Box3f& box) {
  return !std::signbit(box.max.x - box.min.x) && !std::signbit(box.max.y - box.min.y) &&
         !std::signbit(box.max.z - box.min.z);
}

void Box3f::extend(Box3f& box, const Box3f& other) {
  if (other.min.x < box.min.x) box.min.x = other.min.x;
  if (other.min.y < box.min.y) box.min.y = other.min.y;
  if (other.min.z < box.min.z) box.min.z = other.min.z;
  if (other.max.x > box.max.x) box.max.x = other.max.x;
  if (other.max.y > box.max.y) box.max.y = other.max.y;
  if (other.max.z > box.max.z) box.max.z = other.max.z;
}

// The minimum and maximum tests are independent, not else-branches, because the first point put
// into an empty box must set both.
void Box3f::extendByPoint(Box3f& box, const Vec3f& p) {
  if (p.x < box.min.x) box.min.x = p.x;
  if (p.y < box.min.y) box.min.y = p.y;
  if (p.z < box.min.z) box.min.z = p.z;
  if (p.x > box.max.x) box.max.x = p.x;
  if (p.y > box.max.y) box.max.y = p.y;
  if (p.z > box.max.z) box.max.z = p.z;
}

// Both limits are inclusive here, whereas outcode counts a point on a maximum face as outside.
bool Box3f::contains(const Box3f& box, const Vec3f& p) {
  return box.min.x <= p.x && p.x <= box.max.x && box.min.y <= p.y && p.y <= box.max.y &&
         box.min.z <= p.z && p.z <= box.max.z;
}

// Boxes that merely touch at a face, edge or corner count as overlapping.
bool Box3f::overlaps(const Box3f& a, const Box3f& b) {
  return b.max.x >= a.min.x && a.max.x >= b.min.x && b.max.y >= a.min.y && a.max.y >= b.min.y &&
         b.max.z >= a.min.z && a.max.z >= b.min.z;
}

void Box3f::unionIfOverlapping(Box3f& a, const Box3f& b) {
  if (overlaps(a, b)) {
    extend(a, b);
  } else {
    // Without overlap the result is a point box at the origin, not the inverted box of setEmpty,
    // so isValid still accepts it.
    a.min = Vec3f{0.0f, 0.0f, 0.0f};
    a.max = Vec3f{0.0f, 0.0f, 0.0f};
  }
}

bool Box3f::nearlyEqual(const Box3f& a, const Box3f& b, float tolerance) {
  return equalWithin(a.min, b.min, tolerance) && equalWithin(a.max, b.max, tolerance);
}

void Box3f::inflate(Box3f& out, const Box3f& box, float margin) {
  if (margin == 0.0f) {
    out = box;
    return;
  }
  out.min = Vec3f{box.min.x - margin, box.min.y - margin, box.min.z - margin};
  out.max = Vec3f{box.max.x + margin, box.max.y + margin, box.max.z + margin};
}

// Sums, per axis, the squared distance from the centre to the nearest point of the box. For a box
// from 0 to 1 and a centre at (3, 0.5, 0.5), only x adds: 2 * 2 = 4. A radius of 2 then just
// touches, which counts as a hit.
bool Box3f::intersectsSphere(const Box3f& box, const Sphere& sphere) {
  const float r2 = sphere.radius * sphere.radius;
  const float c[3] = {sphere.centre.x, sphere.centre.y, sphere.centre.z};
  const float lo[3] = {box.min.x, box.min.y, box.min.z};
  const float hi[3] = {box.max.x, box.max.y, box.max.z};
  float sum = 0.0f;
  for (int i = 0; i < 3; ++i) {
    float d = 0.0f;
    if (c[i] < lo[i]) {
      d = lo[i] - c[i];
    } else if (c[i] > hi[i]) {
      d = c[i] - hi[i];
    }
    sum += d * d;
    // The sum can only grow, so the remaining axes cannot bring it back under the limit.
    if (sum > r2) return false;
  }
  return true;
}

// Narrows the range [tNear, tFar] by the ray's entry and exit on each axis. The caller must set
// both before the call, as they bound the search; they are changed only on a hit. With x from 0 to
// 1, origin -1 and direction 2, the reciprocal is 0.5 and the x range is 0.5 to 1.
bool Box3f::intersectRay(const Box3f& box, const Ray& ray, float& tNear, float& tFar) {
  const float lo[3] = {box.min.x, box.min.y, box.min.z};
  const float hi[3] = {box.max.x, box.max.y, box.max.z};
  const float o[3] = {ray.origin.x, ray.origin.y, ray.origin.z};
  const float r[3] = {ray.reciprocal.x, ray.reciprocal.y, ray.reciprocal.z};
  float tn = tNear, tf = tFar;
  for (int i = 0; i < 3; ++i) {
    const float a = (lo[i] - o[i]) * r[i];
    const float b = (hi[i] - o[i]) * r[i];
    // Orders the two face distances, since a negative direction meets the upper face first.
    const bool aSmaller = std::signbit(a - b);
    const float nearV = aSmaller ? a : b;
    const float farV = aSmaller ? b : a;
    if (farV < tf) {
      tf = farV;
      // The exit lies behind the origin, so the whole box does.
      if (tf < 0.0f) return false;
    }
    if (tn < nearV) tn = nearV;
    if (tf < tn) return false;
  }
  tNear = tn;
  tFar = tf;
  return true;
}

// Half-open test: a point on a minimum face is inside, one on a maximum face outside. A polygon
// lying flat in the top z face therefore has OUT_Z_MAX on each vertex and is rejected by
// intersectsPolygon, while one in the bottom z face is not.
u32 Box3f::outcode(const Box3f& box, const Vec3f& p) {
  u32 code = 0;
  if (p.x < box.min.x) code |= OUT_X_MIN;
  if (p.x >= box.max.x) code |= OUT_X_MAX;
  if (p.y >= box.max.y) code |= OUT_Y_MAX;
  if (p.y < box.min.y) code |= OUT_Y_MIN;
  if (p.z < box.min.z) code |= OUT_Z_MIN;
  if (p.z >= box.max.z) code |= OUT_Z_MAX;
  return code;
}

namespace {

struct ClipVertex {
  Vec3f p;
  u32 code;
};
static_assert(sizeof(ClipVertex) == 16, "clip records are 16 bytes");

// Each of the six clips of a convex polygon adds at most one vertex.
const u32 kClipExtra = 6;
const u32 kStaticClipInput = 32;
const u32 kStaticClipCapacity = kStaticClipInput + kClipExtra;

ClipVertex g_clipBufferA[kStaticClipCapacity];
ClipVertex g_clipBufferB[kStaticClipCapacity];

// A working buffer; grows on the heap if a clip of a non-convex polygon
// would run past its end.
struct ClipBuffer {
  ClipVertex* data;
  u32 capacity;
  u32 count;
  // False while data points at a file-wide buffer, which release must not delete.
  bool owned;

  bool push(const ClipVertex& v) {
    if (count == capacity && !grow()) return false;
    data[count++] = v;
    return true;
  }
  bool grow() {
    const u32 capacity2 = capacity * 2;
    ClipVertex* data2 = new (std::nothrow) ClipVertex[capacity2];
    if (!data2) return false;
    std::memcpy(data2, data, count * sizeof(ClipVertex));
    // release resets data and owned but leaves count alone, so the copied vertices stay counted.
    release();
    data = data2;
    capacity = capacity2;
    owned = true;
    return true;
  }
  void release() {
    if (owned) delete[] data;
    data = nullptr;
    owned = false;
  }
};

float axisValue(const Vec3f& p, int axis) { return axis == 0 ? p.x : (axis == 1 ? p.y : p.z); }

// Clips src against one face into dst. Answers false only when out of memory.
bool clipFace(const Box3f& box, const ClipBuffer& src, ClipBuffer& dst, u32 bit, int axis,
              float faceValue) {
  dst.count = 0;
  // The edge from the last vertex to the first closes the polygon. src must hold at least one
  // vertex, or this index would wrap.
  const ClipVertex* prev = &src.data[src.count - 1];
  for (u32 i = 0; i < src.count; ++i) {
    const ClipVertex* cur = &src.data[i];
    const bool curIn = (cur->code & bit) == 0;
    const bool prevIn = (prev->code & bit) == 0;
    if (curIn != prevIn) {
      // Interpolation runs from the outside end to the inside end, whichever way the edge is
      // walked. The two ends lie on different sides of the face, so the divisor below is not zero.
      // With a maximum face at 1, start 3 and end -1, the distances are 2 and -2, f is 0.5 and the
      // crossing is at 1.
      const ClipVertex* start = curIn ? prev : cur;
      const ClipVertex* end = curIn ? cur : prev;
      const float dStart = axisValue(start->p, axis) - faceValue;
      const float dEnd = axisValue(end->p, axis) - faceValue;
      const float f = dStart / (dStart - dEnd);
      ClipVertex x;
      x.p.x = start->p.x + f * (end->p.x - start->p.x);
      x.p.y = start->p.y + f * (end->p.y - start->p.y);
      x.p.z = start->p.z + f * (end->p.z - start->p.z);
      // Later faces need the new point's own code. On a maximum face it may carry the bit of the
      // face just clipped, which does no harm because each face is clipped once.
      x.code = Box3f::outcode(box, x.p);
      if (!dst.push(x)) return false;
    }
    // Pushed after the crossing, so an edge coming in yields crossing then vertex and the outline
    // keeps its order.
    if (curIn && !dst.push(*cur)) return false;
    prev = cur;
  }
  return true;
}

}  // namespace

bool Box3f::intersectsPolygon(const Box3f& box, const Vec3f* vertices, u32 count) {
  if (count == 0) return false;
  ClipBuffer a{g_clipBufferA, kStaticClipCapacity, 0, false};
  ClipBuffer b{g_clipBufferB, kStaticClipCapacity, 0, false};
  if (count > kStaticClipInput) {
    const u32 capacity = count + kClipExtra;
    a.data = new (std::nothrow) ClipVertex[capacity];
    b.data = new (std::nothrow) ClipVertex[capacity];
    a.capacity = b.capacity = capacity;
    a.owned = b.owned = true;
    // One of the two allocations may have succeeded; release frees it and accepts the null one.
    if (!a.data || !b.data) {
      a.release();
      b.release();
      // Without room to clip, answer the conservative verdict.
      return true;
    }
  }

  u32 andCode = ~0u, orCode = 0;
  for (u32 i = 0; i < count; ++i) {
    ClipVertex v;
    v.p = vertices[i];
    v.code = outcode(box, v.p);
    a.data[i] = v;
    andCode &= v.code;
    orCode |= v.code;
  }
  a.count = count;

  // A bit left in andCode means that all vertices lie beyond the same face, so no clipping is
  // needed to answer false.
  bool result = andCode == 0;
  if (result) {
    struct Face {
      u32 bit;
      int axis;
      float value;
    };
    const Face faces[6] = {
        {OUT_Z_MAX, 2, box.max.z}, {OUT_Z_MIN, 2, box.min.z}, {OUT_X_MIN, 0, box.min.x},
        {OUT_X_MAX, 0, box.max.x}, {OUT_Y_MAX, 1, box.max.y}, {OUT_Y_MIN, 1, box.min.y},
    };
    ClipBuffer* src = &a;
    ClipBuffer* dst = &b;
    for (const Face& face : faces) {
      // No vertex lies beyond this face, so clipping against it would only copy the polygon.
      if ((orCode & face.bit) == 0) continue;
      if (!clipFace(box, *src, *dst, face.bit, face.axis, face.value)) {
        result = true;  // out of memory: conservative verdict
        break;
      }
      // Fewer than three vertices enclose no area, so nothing of the polygon is left in the box.
      if (dst->count < 3) {
        result = false;
        break;
      }
      ClipBuffer* t = src;
      src = dst;
      dst = t;
    }
  }
  // Needed for small polygons too, as grow may have moved a buffer to the heap.
  a.release();
  b.release();
  return result;
}

// The box around the eight transformed corners, built term by term: each
// output bound picks, per input axis, the smaller (larger) product. Float
// addition rounds monotonically, so this equals the minimum (maximum) over
// the eight corners summed in the same order.
static void transformCorners(Box3f& out, const Box3f& box, const Matrix4& m) {
  using namespace MathsSimd;
  const F4 r0 = load(m.m[0]), r1 = load(m.m[1]), r2 = load(m.m[2]), t = load(m.m[3]);
  const F4 a0 = splat(box.min.x) * r0, b0 = splat(box.max.x) * r0;
  const F4 a1 = splat(box.min.y) * r1, b1 = splat(box.max.y) * r1;
  const F4 a2 = splat(box.min.z) * r2, b2 = splat(box.max.z) * r2;
  // A negative factor swaps which limit gives the minimum: x from 1 to 3 scaled by -2 gives -2 and
  // -6, so lo takes -6 and hi takes -2. Only the first three lanes are kept and nothing is divided
  // by the fourth, so m must be affine.
  const F4 lo = selectLess(a0, b0) + selectLess(a1, b1) + selectLess(a2, b2) + t;
  const F4 hi = selectGreater(a0, b0) + selectGreater(a1, b1) + selectGreater(a2, b2) + t;
  out.min = Vec3f{lo[0], lo[1], lo[2]};
  out.max = Vec3f{hi[0], hi[1], hi[2]};
}

Box3f& Box3f::transformBy(Box3f& out, const Box3f& box, const Matrix4& m) {
  transformCorners(out, box, m);
  return out;
}

// The same for (p - t) x the transposed 3x3 part of a rigid m.
static void inverseTransformCornersRigid(Box3f& out, const Box3f& box, const Matrix4& m) {
  // The translation comes off first, then row j of m is dotted with the result, which for a rigid
  // matrix undoes the rotation without computing an inverse.
  const float lo[3] = {box.min.x - m.m[3][0], box.min.y - m.m[3][1], box.min.z - m.m[3][2]};
  const float hi[3] = {box.max.x - m.m[3][0], box.max.y - m.m[3][1], box.max.z - m.m[3][2]};
  float rmin[3], rmax[3];
  for (int j = 0; j < 3; ++j) {
    float sumMin = 0.0f, sumMax = 0.0f;
    for (int i = 0; i < 3; ++i) {
      const float a = lo[i] * m.m[j][i];
      const float b = hi[i] * m.m[j][i];
      const float small = a < b ? a : b;
      const float large = a < b ? b : a;
      sumMin = i == 0 ? small : sumMin + small;
      sumMax = i == 0 ? large : sumMax + large;
    }
    rmin[j] = sumMin;
    rmax[j] = sumMax;
  }
  out.min = Vec3f{rmin[0], rmin[1], rmin[2]};
  out.max = Vec3f{rmax[0], rmax[1], rmax[2]};
}

Box3f& Box3f::inverseTransformBy(Box3f& out, const Box3f& box, const Matrix4& m) {
  // Kind 0 is treated as the identity, kinds below 4 as rigid, and the rest go through a full
  // inverse.
  if (m.kind == 0) {
    out = box;
    return out;
  }
  if (m.kind < 4) {
    inverseTransformCornersRigid(out, box, m);
    return out;
  }
  Matrix4 inverse;
  if (!Matrix4::invert(inverse, m)) {
    out = box;  // no inverse: passed through, as the point transforms do
    return out;
  }
  transformCorners(out, box, inverse);
  return out;
}

// ---------------------------------------------------------------- spheres

void Sphere::fromBox(Sphere& sphere, const Box3f& box) {
  // The radius is half the box's diagonal, so the corners lie on the sphere. A box of 2 by 2 by 1
  // has halves 1, 1 and 0.5, giving a radius of 1.5.
  const Vec3f half{(box.max.x - box.min.x) / 2.0f, (box.max.y - box.min.y) / 2.0f,
                   (box.max.z - box.min.z) / 2.0f};
  sphere.centre = Vec3f{box.min.x + half.x, box.min.y + half.y, box.min.z + half.z};
  sphere.radius = std::sqrt(Vec3f::dot(half, half));
}

bool Sphere::contains(const Sphere& sphere, const Vec3f& p) {
  return Vec3f::distanceSquared(sphere.centre, p) <= sphere.radius * sphere.radius;
}

// Answers whether the point was already inside. The centre stays put and the radius only grows, so
// points included earlier remain inside.
bool Sphere::growToInclude(Sphere& sphere, const Vec3f& p) {
  if (contains(sphere, p)) return true;
  sphere.radius = Vec3f::distance(sphere.centre, p);
  return false;
}

void Sphere::boundingBox(Box3f& box, const Sphere& sphere) {
  const float r = sphere.radius;
  box.min = Vec3f{sphere.centre.x - r, sphere.centre.y - r, sphere.centre.z - r};
  box.max = Vec3f{sphere.centre.x + r, sphere.centre.y + r, sphere.centre.z + r};
}

// Looks at the vertices alone: a triangle whose edge or face cuts the sphere while its three
// corners lie outside answers false.
bool Sphere::containsAnyVertex(const Sphere& sphere, const Vec3f* triangle) {
  return contains(sphere, triangle[2]) || contains(sphere, triangle[1]) ||
         contains(sphere, triangle[0]);
}

bool Sphere::intersectsSegment(const Sphere& sphere, const Ray& ray, float t0, float t1) {
  const Vec3f w{sphere.centre.x - ray.origin.x, sphere.centre.y - ray.origin.y,
                sphere.centre.z - ray.origin.z};
  // tc is the distance along the ray to the point nearest the centre, which holds only for a
  // direction of unit length.
  const float tc = Vec3f::dot(ray.direction, w);
  const Vec3f closest{ray.origin.x + tc * ray.direction.x, ray.origin.y + tc * ray.direction.y,
                      ray.origin.z + tc * ray.direction.z};
  const float dist2 = Vec3f::distanceSquared(sphere.centre, closest);
  const float r2 = sphere.radius * sphere.radius;
  // A ray that only grazes the sphere is a miss. The negated comparison also turns NaN into a
  // miss.
  if (!(dist2 - r2 < 0.0f)) return false;
  const float h = std::sqrt(r2 - dist2);
  // Clips the stretch inside the sphere, tc - h to tc + h, to [t0, t1]. With radius 5, the nearest
  // point 3 from the centre and tc = 5, h is 4 and the stretch is 1 to 9. A segment wholly inside
  // the sphere counts as a hit.
  const float lo = maxf(tc - h, t0);
  const float hi = min<float>(tc + h, t1);
  return lo < hi;
}

bool Sphere::surfacesIntersect(const Sphere& a, const Sphere& b) {
  const float d2 = Vec3f::distanceSquared(a.centre, b.centre);
  const float rs = a.radius + b.radius;
  if (rs * rs < d2) return false;
  const float ra2 = a.radius * a.radius;
  const float rb2 = b.radius * b.radius;
  // Concentric: the surfaces meet only when they are the same sphere.
  if (d2 == 0.0f) return ra2 == rb2;
  // k d is how far from a's centre the plane of the meeting circle lies; it
  // may fall outside the segment between the centres (a small sphere
  // straddling a large one's surface), so only the circle's radius decides.
  const float k = ((ra2 - rb2) / d2 + 1.0f) * 0.5f;
  // The left side is the squared radius of the meeting circle; zero means the spheres touch at one
  // point, which counts. Radii 5 and 3 at distance 4 give k = 1 and 25 - 16 = 9, a hit. Radii 5
  // and 1 at distance 2 give k = 3.5 and 25 - 49 = -24: one lies inside the other.
  return !(ra2 - k * k * d2 < 0.0f);
}

Sphere& Sphere::transformBy(Sphere& out, const Sphere& sphere, const Matrix4& m) {
  Vec3f c;
  Matrix4::transformPoint(c, sphere.centre, m);
  out.centre = c;
  // The radius is copied unscaled, so the result fits only matrices that preserve lengths.
  out.radius = sphere.radius;
  return out;
}

Sphere& Sphere::inverseTransformBy(Sphere& out, const Sphere& sphere, const Matrix4& m) {
  Vec3f c;
  Matrix4::inverseTransformPoint(c, sphere.centre, m);
  out.centre = c;
  out.radius = sphere.radius;
  return out;
}

// ---------------------------------------------------------------- planes and rays

void Plane::setFromVectors(Plane& plane, const Vec3f& u, const Vec3f& v, const Vec3f& point) {
  Vec3f n;
  cross(n, u, v);
  // u and v must not be parallel or zero, since their cross product would then have no length to
  // normalise.
  const float s = invSqrt(Vec3f::dot(n, n));
  plane.normal = Vec3f{n.x * s, n.y * s, n.z * s};
  // Chosen so that dot(normal, p) + d is 0 for points on the plane, the form intersectRay solves.
  plane.d = -Vec3f::dot(plane.normal, point);
}

bool Plane::intersectRay(const Plane& plane, const Vec3f& origin, const Vec3f& direction,
                         Vec3f& hit, const Matrix4& m) {
  Vec3f o, d;
  // The ray is taken into the plane's own space by undoing m, and hit is answered in that space,
  // not in the ray's.
  if (m.kind < 4) {
    Matrix4::inverseTransformPoint(o, origin, m);
    Matrix4::inverseRotateVector(d, direction, m);
  } else {
    Matrix4 inverse;
    if (!Matrix4::invert(inverse, m)) return false;
    Matrix4::transformPoint(o, origin, inverse);
    Matrix4::rotateVector(d, direction, inverse);
  }
  const float denominator = Vec3f::dot(plane.normal, d);
  // A ray parallel to the plane is a miss even when it lies in it, and hit is left untouched.
  if (denominator == 0.0f) return false;
  // t may be negative, so a plane behind the origin is hit too. With normal z, d = -2, origin 0
  // and direction z of 0.5, t is 2 / 0.5 = 4 and the hit is at z = 2.
  const float t = -(Vec3f::dot(plane.normal, o) + plane.d) / denominator;
  hit = Vec3f{o.x + t * d.x, o.y + t * d.y, o.z + t * d.z};
  return true;
}

namespace {
u64 g_rayCounter = 0;
}

void Ray::init(Ray& ray) {
  // Each call gives a new id, starting from 1.
  ray.id = ++g_rayCounter;
  // The direction must be set before this call, and init run again after it changes. FLT_MAX
  // stands in for infinity on a zero component: an origin exactly on a box face then gives 0 *
  // FLT_MAX = 0 in Box3f::intersectRay, where infinity would give NaN.
  ray.reciprocal.x = ray.direction.x == 0.0f ? FLT_MAX : 1.0f / ray.direction.x;
  ray.reciprocal.y = ray.direction.y == 0.0f ? FLT_MAX : 1.0f / ray.direction.y;
  ray.reciprocal.z = ray.direction.z == 0.0f ? FLT_MAX : 1.0f / ray.direction.z;
}
