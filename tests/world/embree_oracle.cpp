/*
 * Builds an Embree scene from a list of tagged triangles and answers nearest-hit and any-hit
 * queries, as a reference for the engine's own ray tests. The constructor copies the triangles and
 * commits the scene, and both queries then run on it. A filter shared by both drops back faces, so
 * only front faces count. A nearest hit is mapped back to its triangle by primitive index and
 * measured in doubles, which tells a caller how close it lies to an edge or to grazing.
 */
#include "embree_oracle.h"

#include <embree3/rtcore.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

struct D3 {
  double x, y, z;
};
D3 toD(const Vec3f& v) { return D3{v.x, v.y, v.z}; }
D3 sub(const D3& a, const D3& b) { return D3{a.x - b.x, a.y - b.y, a.z - b.z}; }
D3 cross(const D3& a, const D3& b) {
  return D3{a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
double dot(const D3& a, const D3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Rejects hits on back faces: the engine's front is where (p1 - p0) x
// (p2 - p0) points.
void frontOnly(const RTCFilterFunctionNArguments* args) {
  // This points at the oracle's own m_triangles, so that vector must stay in place and unchanged
  // while the scene is in use.
  const auto* triangles = static_cast<const std::vector<EmbreeOracle::Triangle>*>(args->geometryUserPtr);
  for (unsigned i = 0; i < args->N; ++i) {
    // Embree marks live entries with -1; setting one to 0 rejects that hit and lets the search go
    // on behind it.
    if (args->valid[i] != -1) continue;
    const unsigned prim = RTCHitN_primID(args->hit, args->N, i);
    const auto& t = (*triangles)[prim];
    const D3 n = cross(sub(toD(t.p[1]), toD(t.p[0])), sub(toD(t.p[2]), toD(t.p[0])));
    const D3 d{RTCRayN_dir_x(args->ray, args->N, i), RTCRayN_dir_y(args->ray, args->N, i),
                  RTCRayN_dir_z(args->ray, args->N, i)};
    // For (0,0,0), (1,0,0), (0,1,0) the normal is +z: a ray along -z gives -1 and is kept. Edge-on
    // rays give 0 and are dropped.
    if (dot(n, d) >= 0) args->valid[i] = 0;
  }
}

RTCRay makeRay(const Vec3f& o, const Vec3f& d, float tNear, float tFar) {
  RTCRay r;
  r.org_x = o.x;
  r.org_y = o.y;
  r.org_z = o.z;
  r.dir_x = d.x;
  r.dir_y = d.y;
  r.dir_z = d.z;
  r.tnear = tNear;
  r.tfar = tFar;
  r.time = 0;
  r.mask = ~0u;
  r.id = 0;
  r.flags = 0;
  return r;
}

}  // namespace

EmbreeOracle::EmbreeOracle(const std::vector<Triangle>& triangles) : m_triangles(triangles) {
  RTCDevice device = rtcNewDevice("threads=1");
  if (!device) {
    std::fprintf(stderr, "Embree: no device\n");
    std::abort();
  }
  RTCScene scene = rtcNewScene(device);
  rtcSetSceneFlags(scene, RTC_SCENE_FLAG_ROBUST);
  rtcSetSceneBuildQuality(scene, RTC_BUILD_QUALITY_HIGH);
  RTCGeometry geometry = rtcNewGeometry(device, RTC_GEOMETRY_TYPE_TRIANGLE);
  const size_t n = m_triangles.size();
  // The extra vertex is padding, as Embree may read 16 bytes at the last 12-byte one.
  float* vertices = static_cast<float*>(
      rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), 3 * n + 1));
  unsigned* indices = static_cast<unsigned*>(
      rtcSetNewGeometryBuffer(geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(unsigned), n));
  // Triangles share no vertices, so primitive i is exactly m_triangles[i].
  for (size_t i = 0; i < n; ++i) {
    for (int k = 0; k < 3; ++k) {
      vertices[9 * i + 3 * k] = m_triangles[i].p[k].x;
      vertices[9 * i + 3 * k + 1] = m_triangles[i].p[k].y;
      vertices[9 * i + 3 * k + 2] = m_triangles[i].p[k].z;
      indices[3 * i + k] = (unsigned)(3 * i + k);
    }
  }
  rtcSetGeometryUserData(geometry, &m_triangles);
  rtcSetGeometryIntersectFilterFunction(geometry, frontOnly);
  rtcSetGeometryOccludedFilterFunction(geometry, frontOnly);
  rtcCommitGeometry(geometry);
  rtcAttachGeometry(scene, geometry);
  // The scene holds its own reference after the attach.
  rtcReleaseGeometry(geometry);
  rtcCommitScene(scene);
  m_device = device;
  m_scene = scene;
}

EmbreeOracle::~EmbreeOracle() {
  rtcReleaseScene(static_cast<RTCScene>(m_scene));
  rtcReleaseDevice(static_cast<RTCDevice>(m_device));
}

// The margin is the smallest barycentric coordinate: point (0.2, 0.3, 0) in the triangle (0,0,0),
// (1,0,0), (0,1,0) gives 0.2, and a point outside gives a negative value. The direction need not
// be unit length but must not be zero.
void EmbreeOracle::measure(const Triangle& t, const Vec3f& point, const Vec3f& direction, double& margin,
                           double& cosine, double* planeDistance) {
  const D3 p0 = toD(t.p[0]), e1 = sub(toD(t.p[1]), p0), e2 = sub(toD(t.p[2]), p0);
  const D3 n = cross(e1, e2);
  const double nn = dot(n, n);
  const D3 d = toD(direction);
  cosine = nn > 0 ? std::fabs(dot(n, d)) / std::sqrt(nn * dot(d, d)) : 0;
  if (nn == 0) {
    margin = 0;
    if (planeDistance) *planeDistance = 1e30;
    return;
  }
  const D3 q = sub(toD(point), p0);
  if (planeDistance) *planeDistance = std::fabs(dot(q, n)) / std::sqrt(nn);
  const double b1 = dot(cross(q, e2), n) / nn;
  const double b2 = dot(cross(e1, q), n) / nn;
  margin = std::fmin(std::fmin(b1, b2), 1 - b1 - b2);
}

EmbreeOracle::Hit EmbreeOracle::nearest(const Vec3f& origin, const Vec3f& direction, float tNear, float tFar) const {
  RTCIntersectContext context;
  rtcInitIntersectContext(&context);
  RTCRayHit rh;
  rh.ray = makeRay(origin, direction, tNear, tFar);
  // Embree leaves this untouched on a miss, so it must be set before the call.
  rh.hit.geomID = RTC_INVALID_GEOMETRY_ID;
  rh.hit.primID = RTC_INVALID_GEOMETRY_ID;
  rtcIntersect1(static_cast<RTCScene>(m_scene), &context, &rh);
  Hit h;
  if (rh.hit.geomID == RTC_INVALID_GEOMETRY_ID) return h;
  h.hit = true;
  h.t = rh.ray.tfar;
  const Triangle& t = m_triangles[rh.hit.primID];
  h.tag = t.tag;
  h.point = Vec3f{origin.x + h.t * direction.x, origin.y + h.t * direction.y, origin.z + h.t * direction.z};
  measure(t, h.point, direction, h.edgeMargin, h.cosine);
  return h;
}

bool EmbreeOracle::any(const Vec3f& origin, const Vec3f& direction, float tNear, float tFar) const {
  RTCIntersectContext context;
  rtcInitIntersectContext(&context);
  RTCRay r = makeRay(origin, direction, tNear, tFar);
  rtcOccluded1(static_cast<RTCScene>(m_scene), &context, &r);
  // Embree sets tfar to minus infinity when something is hit, so tFar must not be negative to
  // begin with.
  return r.tfar < 0;
}
