/*
 * Stores the 16-bit indices of one primitive kind in a growing array and finds the nearest
 * primitive a ray hits. Strips and fans keep lead indices before the first primitive, and the
 * address sums rest on the sizes shapeOf() gives. A successful resize() replaces the block, so
 * pointers from lock() or getPrimitive() die with it. For a ray query intersectRay() locks indices
 * and vertices, cuts primitives into triangles and passes them to RayQuery, which shortens the
 * caller's distance and rewrites the output vertex on a hit.
 */
#include "draw/parray.h"

#include <cmath>
#include <cstring>
#include <new>

#include "draw/drawlog.h"
#include "draw/vformat.h"
#include "maths/scalar.h"
#include "utils/result.h"

namespace Draw {

namespace {

const char kSource[] = "parray";

// A kind with count primitives takes lead + count * components indices. Four strip triangles need
// 2 + 4 * 1 = 6, three strip quads 2 + 3 * 2 = 8.
struct KindShape {
  u32 lead;
  u32 components;
};

KindShape shapeOf(u32 kind) {
  switch (kind) {
    case PRIM_POINTS: return {0, 1};
    case PRIM_LINES: return {0, 2};
    case PRIM_TRIANGLES: return {0, 3};
    case PRIM_QUADS: return {0, 4};
    case PRIM_LINE_STRIP: return {1, 1};
    case PRIM_TRIANGLE_STRIP: return {2, 1};
    case PRIM_TRIANGLE_FAN: return {2, 1};
    case PRIM_QUAD_STRIP: return {2, 2};
    default: return {0, 1};
  }
}

struct V3 {
  float x, y, z;
};

V3 readPosition(const u8* vertex, s32 offset) {
  V3 p;
  std::memcpy(&p, vertex + offset, sizeof(p));
  return p;
}

// Truncated and limited to a byte.
s32 saturatingByte(float f) {
  const s32 b = saturatingCast<s32>(f);
  return b < 0 ? 0 : (b > 255 ? 255 : b);
}

float axis(const V3& v, int a) { return a == 0 ? v.x : (a == 1 ? v.y : v.z); }

// One ray query: the vertex data, both formats and the running best hit.
class RayQuery {
public:
  RayQuery(const u8* data, u32 vertexCount, const VertexFormat& source, const Ray& ray,
           float* distance, const VertexFormat& output, void* outVertex)
      : m_data(data),
        m_count(vertexCount),
        m_src(source),
        m_ray(ray),
        m_distance(distance),
        m_out(output),
        m_outVertex(static_cast<u8*>(outVertex)) {}

  bool test(u32 a, u32 b, u32 c);

private:
  const u8* vertex(u32 i) const { return m_data + (size_t)i * m_src.stride; }
  void interpolate(u32 a, u32 b, u32 c, const V3& p0, const V3& p1, const V3& p2, const V3& hit,
                   int u, int v);

  const u8* m_data;
  u32 m_count;
  const VertexFormat& m_src;
  const Ray& m_ray;
  float* m_distance;
  const VertexFormat& m_out;
  u8* m_outVertex;
};

bool RayQuery::test(u32 a, u32 b, u32 c) {
  // Indices past the vertex count are skipped, not read.
  if (a >= m_count || b >= m_count || c >= m_count || m_src.position < 0) return false;
  const V3 p0 = readPosition(vertex(a), m_src.position);
  const V3 p1 = readPosition(vertex(b), m_src.position);
  const V3 p2 = readPosition(vertex(c), m_src.position);
  Plane plane;
  Plane::setFromVectors(plane, Vec3f{p1.x - p0.x, p1.y - p0.y, p1.z - p0.z},
                        Vec3f{p2.x - p0.x, p2.y - p0.y, p2.z - p0.z}, Vec3f{p0.x, p0.y, p0.z});
  const Vec3f& n = plane.normal;
  const float denom = Vec3f::dot(n, m_ray.direction);
  // Accepts just the triangles that face the ray. The negated test also turns away NaN and zero,
  // so the division below does not meet them.
  if (!(denom < 0.0f)) return false;
  // Solves dot(n, p) + d = 0 along the ray. For the plane z = 0 with normal (0, 0, 1), an origin
  // at z = 5 and direction (0, 0, -1), this is -(5 + 0) / -1 = 5.
  const float t = -(Vec3f::dot(n, m_ray.origin) + plane.d) / denom;
  // An equal distance still passes, so of two triangles at the same depth the later one wins.
  if ((double)t < 0.001 || (double)t > (double)*m_distance) return false;
  const V3 hit{m_ray.origin.x + t * m_ray.direction.x, m_ray.origin.y + t * m_ray.direction.y,
               m_ray.origin.z + t * m_ray.direction.z};
  const float ax = std::fabs(n.x), ay = std::fabs(n.y), az = std::fabs(n.z);
  int u, v;
  // Drops the axis on which the normal is longest, which keeps the flattened triangle from
  // collapsing to a line. Normal (0.1, 0.9, 0.2) leaves x and z.
  if (ax >= ay && ax >= az) {
    u = 1;
    v = 2;
  } else if (ay >= az) {
    u = 0;
    v = 2;
  } else {
    u = 0;
    v = 1;
  }
  const float hu = axis(hit, u), hv = axis(hit, v);
  bool inside = false;
  const V3* pts[3] = {&p0, &p1, &p2};
  const V3* prev = &p2;
  for (const V3* p : pts) {
    const float pu = axis(*p, u), pv = axis(*p, v);
    const float qu = axis(*prev, u), qv = axis(*prev, v);
    const bool below = hv <= pv;
    // An odd number of edges crossed on one side of the hit point means inside. Using <= for both
    // ends counts a shared corner once. For corners (0,0), (4,0), (0,4) and hit (1,1) two edges
    // straddle hv and one of them flips the flag.
    if ((hv <= qv) != below) {
      if (((pu - hu) * (qv - pv) <= (pv - hv) * (qu - pu)) == below) inside = !inside;
    }
    prev = p;
  }
  if (!inside) return false;
  if (m_out.position >= 0) std::memcpy(m_outVertex + m_out.position, &hit, sizeof(hit));
  *m_distance = t;
  interpolate(a, b, c, p0, p1, p2, hit, u, v);
  return true;
}

void RayQuery::interpolate(u32 a, u32 b, u32 c, const V3& p0, const V3& p1, const V3& p2,
                           const V3& hit, int u, int v) {
  const V3 e1{p1.x - p0.x, p1.y - p0.y, p1.z - p0.z};
  const V3 e2{p2.x - p0.x, p2.y - p0.y, p2.z - p0.z};
  const V3 h{hit.x - p0.x, hit.y - p0.y, hit.z - p0.z};
  // The axes are swapped because b2 below divides by e2 on axis u. With corners (0,0), (4,0),
  // (0,4) and hit (1,1) that is 0; after the swap b1 = 4 / 16 = 0.25 and b2 = 1 / 4 = 0.25.
  if (axis(e2, u) == 0.0f) {
    const int t = u;
    u = v;
    v = t;
  }
  const float b1 = (axis(h, v) * axis(e2, u) - axis(h, u) * axis(e2, v)) /
                   (axis(e1, v) * axis(e2, u) - axis(e1, u) * axis(e2, v));
  const float b2 = (axis(h, u) - b1 * axis(e1, u)) / axis(e2, u);
  const u8* v0 = vertex(a);
  const u8* v1 = vertex(b);
  const u8* v2 = vertex(c);
  auto lerpFloats = [&](s32 srcOffset, s32 dstOffset, u32 n) {
    for (u32 i = 0; i < n; ++i) {
      float out = 0.0f;
      if (srcOffset >= 0) {
        float f0, f1, f2;
        std::memcpy(&f0, v0 + srcOffset + 4 * i, 4);
        std::memcpy(&f1, v1 + srcOffset + 4 * i, 4);
        std::memcpy(&f2, v2 + srcOffset + 4 * i, 4);
        out = f0 + b1 * (f1 - f0) + b2 * (f2 - f0);
      }
      std::memcpy(m_outVertex + dstOffset + 4 * i, &out, 4);
    }
  };
  auto lerpColour = [&](s32 srcOffset, s32 dstOffset) {
    u32 packed = 0;
    if (srcOffset >= 0) {
      u32 c0, c1, c2;
      std::memcpy(&c0, v0 + srcOffset, 4);
      std::memcpy(&c1, v1 + srcOffset, 4);
      std::memcpy(&c2, v2 + srcOffset, 4);
      for (int shift = 0; shift < 32; shift += 8) {
        const float f0 = (float)((c0 >> shift) & 0xFF) / 256.0f;
        const float f1 = (float)((c1 >> shift) & 0xFF) / 256.0f;
        const float f2 = (float)((c2 >> shift) & 0xFF) / 256.0f;
        const float f = (f0 + b1 * (f1 - f0) + b2 * (f2 - f0)) * 256.0f;
        s32 byte = saturatingByte(f);
        packed |= (u32)byte << shift;
      }
    }
    std::memcpy(m_outVertex + dstOffset, &packed, 4);
  };
  if (m_out.normal >= 0) lerpFloats(m_src.normal, m_out.normal, 3);
  if (m_out.colour >= 0) lerpColour(m_src.colour, m_out.colour);
  if (m_out.colour2 >= 0) lerpColour(m_src.colour2, m_out.colour2);
  if (m_out.word9 >= 0) lerpColour(m_src.word9, m_out.word9);
  for (u32 i = 0; i < m_out.texCoordCount; ++i)
    lerpFloats(i < m_src.texCoordCount ? m_src.texCoords[i] : -1, m_out.texCoords[i], 2);
  for (u32 i = 0; i < m_out.valueCount; ++i)
    lerpFloats(i < m_src.valueCount ? m_src.values[i] : -1, m_out.values[i], 1);
}

}  // namespace

PrimitiveArray::PrimitiveArray(u32 kind, u32 count)
    : m_lockCount(0),
      m_lead(shapeOf(kind).lead),
      m_components(shapeOf(kind).components),
      m_kind(kind),
      m_count(0),
      m_capacity(0),
      m_data(nullptr) {
  resize(count, count);
}

PrimitiveArray::~PrimitiveArray() { delete[] m_data; }

u16* PrimitiveArray::lock() {
  ++m_lockCount;
  return m_data;
}

void PrimitiveArray::unlock() {
  if (m_lockCount) --m_lockCount;
}

// Demands a lock, since resize() frees the block the result points into. For strips and fans it
// gives the indices primitive k adds: strip triangle 0 yields element 2 of the data, and the lead
// ones are reached through lock().
u16* PrimitiveArray::getPrimitive(u32 k) {
  if (m_lockCount == 0) {
    ZY_DRAW_ERROR(kSource, "PrimitiveArray is unlocked");
    return nullptr;
  }
  if (k >= m_count) {
    ZY_DRAW_ERROR(kSource, "Bad model index");
    return nullptr;
  }
  return m_data + m_lead + (size_t)k * m_components;
}

// False covers both a bad k and indices that match the stored ones; true means the data changed.
bool PrimitiveArray::setPrimitive(u32 k, const u16* indices) {
  if (k >= m_count) return false;
  u16* p = m_data + m_lead + (size_t)k * m_components;
  if (std::memcmp(p, indices, m_components * sizeof(u16)) == 0) return false;
  std::memcpy(p, indices, m_components * sizeof(u16));
  return true;
}

// The new block is allocated before the old one is touched, so a failure changes nothing. Capacity
// must be at least count, or the copy could run past the new block. Going from 2 to 3 triangles
// keeps 6 indices and zeroes the other 3.
bool PrimitiveArray::resize(u32 count, u32 capacity) {
  const size_t total = (size_t)capacity * m_components + m_lead;
  u16* data = total ? new (std::nothrow) u16[total] : nullptr;
  if (total && !data) return false;
  lock();
  const size_t oldUsed = m_count ? (size_t)m_count * m_components + m_lead : 0;
  const size_t newUsed = count ? (size_t)count * m_components + m_lead : 0;
  const size_t kept = oldUsed < newUsed ? oldUsed : newUsed;
  if (data) {
    if (kept && m_data) std::memcpy(data, m_data, kept * sizeof(u16));
    for (size_t i = kept; i < total; ++i) data[i] = 0;
  }
  delete[] m_data;
  m_data = data;
  m_count = data ? count : 0;
  m_capacity = data ? capacity : 0;
  unlock();
  return true;
}

ZyResult PrimitiveArray::addIndices(const u16* indices, u32 n) {
  // n must be what one primitive adds, not its corner count: a triangle strip takes add(a), a quad
  // strip add(a, b).
  if (n != m_components) {
    ZY_DRAW_ERROR(kSource, "Wrong variant of add(), primitive has %d components",
                  (int)m_components);
    return Utils::raiseError(E_WRONG_VARIANT);
  }
  // Grows by half plus one; the one gets an empty array going. Full at 0, 1, 2 and 4 it goes to 1,
  // 2, 4 and 7.
  if (m_count == m_capacity && !resize(m_count, (u32)((float)m_count * 1.5f + 1.0f)))
    return Utils::raiseError(ZY_E_OUTOFMEMORY);
  lock();
  std::memcpy(m_data + m_lead + (size_t)m_count * m_components, indices, n * sizeof(u16));
  ++m_count;
  unlock();
  return 0;
}

ZyResult PrimitiveArray::add(u16 a) { return addIndices(&a, 1); }

ZyResult PrimitiveArray::add(u16 a, u16 b) {
  const u16 i[2] = {a, b};
  return addIndices(i, 2);
}

ZyResult PrimitiveArray::add(u16 a, u16 b, u16 c) {
  const u16 i[3] = {a, b, c};
  return addIndices(i, 3);
}

ZyResult PrimitiveArray::add(u16 a, u16 b, u16 c, u16 d) {
  const u16 i[4] = {a, b, c, d};
  return addIndices(i, 4);
}

bool PrimitiveArray::intersectRay(VertexArray* vertices, const Ray& ray, s32* primitive,
                                  float* distance, u32 outputFormat, void* outputVertex) {
  *primitive = -1;
  if (m_kind == PRIM_POINTS || m_kind == PRIM_LINES || m_kind == PRIM_LINE_STRIP ||
      m_kind == PRIM_PARTICLES) {
    ZY_DRAW_ERROR(kSource, "Can't ray intersect lines");
    return false;
  }
  if (m_kind > PRIM_PARTICLES || !vertices) return false;
  const u16* d = lock();
  if (m_count == 0) {
    ZY_DRAW_ERROR(kSource, "Bad model index");
    unlock();
    return false;
  }
  const u8* data = static_cast<const u8*>(vertices->lock(0));
  if (!data) {
    unlock();
    return false;
  }
  const VertexFormat source(vertices->getFormat());
  const VertexFormat output(outputFormat);
  RayQuery query(data, vertices->getCount(), source, ray, distance, output, outputVertex);
  // There is no early stop: RayQuery lowers *distance at each hit, so a later hit is at least as
  // near and the last one recorded is the nearest.
  for (u32 k = 0; k < m_count; ++k) {
    bool hit = false;
    switch (m_kind) {
      case PRIM_TRIANGLES:
        hit = query.test(d[3 * k], d[3 * k + 1], d[3 * k + 2]);
        break;
      case PRIM_QUADS:
        hit = query.test(d[4 * k], d[4 * k + 1], d[4 * k + 2]);
        // The test stands before || so that it runs even when the first half was struck; the
        // second half may be nearer.
        hit = query.test(d[4 * k], d[4 * k + 2], d[4 * k + 3]) || hit;
        break;
      case PRIM_TRIANGLE_STRIP:
        // Odd triangles swap their first two corners, because a strip's winding turns at each step
        // and test() accepts one facing. k = 1 uses d[2], d[1], d[3].
        hit = (k & 1) ? query.test(d[k + 1], d[k], d[k + 2]) : query.test(d[k], d[k + 1], d[k + 2]);
        break;
      case PRIM_TRIANGLE_FAN:
        hit = query.test(d[0], d[k + 1], d[k + 2]);
        break;
      case PRIM_QUAD_STRIP:
        hit = query.test(d[2 * k], d[2 * k + 1], d[2 * k + 3]);
        hit = query.test(d[2 * k], d[2 * k + 3], d[2 * k + 2]) || hit;
        break;
      default:
        break;
    }
    if (hit) *primitive = (s32)k;
  }
  vertices->unlock();
  unlock();
  return *primitive != -1;
}

}  // namespace Draw
