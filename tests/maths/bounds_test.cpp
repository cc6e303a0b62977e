// Boxes, spheres, planes and rays: randomized checks against independent
// double-precision references, plus the boundary cases that matter.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "maths/bounds.h"
#include "maths/matrix.h"

namespace {

// Seeded explicitly, so a test draws the same sequence on each run and the trial number printed by
// a failing ASSERT is enough to find the case again.
struct Rng {
  explicit Rng(unsigned seed) : engine(seed) {}
  float uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(engine); }
  // Braced initialisation evaluates left to right, so x, y and z take their draws in a fixed
  // order.
  Vec3f vec(float lo, float hi) { return Vec3f{uniform(lo, hi), uniform(lo, hi), uniform(lo, hi)}; }
  Box3f box() {
    // Two free corners are sorted axis by axis, which keeps min <= max; corners (2, -1, 0) and
    // (-3, 4, 1) give the box (-3, -1, 0) to (2, 4, 1).
    const Vec3f a = vec(-5, 5), b = vec(-5, 5);
    return Box3f{{std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z)},
                 {std::max(a.x, b.x), std::max(a.y, b.y), std::max(a.z, b.z)}};
  }
  std::mt19937 engine;
};

// Widens to double, so the references' arithmetic does not share the rounding of the float code
// under test. An index other than 0 or 1 reads z.
double get(const Vec3f& v, int i) { return i == 0 ? v.x : (i == 1 ? v.y : v.z); }

// ---------------------------------------------------------------- rays against boxes

// The parameter interval of a ray inside a box, axis by axis in double.
// Answers the margin by which the verdict is safe (small: a borderline case).
bool referenceRayBox(const Box3f& box, const Ray& ray, double t0, double t1, double* lo,
                     double* hi, double* margin) {
  // Starting from the caller's range means the slabs can only shrink it: a becomes the latest
  // entry and b the earliest exit.
  double a = t0, b = t1;
  for (int i = 0; i < 3; ++i) {
    const double o = get(ray.origin, i), d = get(ray.direction, i);
    const double mn = get(box.min, i), mx = get(box.max, i);
    // A parallel ray never crosses this pair of faces, so dividing is meaningless. It either
    // misses outright or leaves the interval alone. The comparison also catches -0.0.
    if (d == 0.0) {
      // The faces themselves count as inside. On this early return lo and hi stay unwritten, so
      // the caller may read them only after a hit.
      if (o < mn || o > mx) {
        *margin = std::min(std::fabs(o - mn), std::fabs(o - mx));
        return false;
      }
      continue;
    }
    // Parameters where the ray meets the two faces. With the slab 0 to 1, origin -1 and direction
    // 0.5 they are 2 and 4; a negative direction reverses them, hence the swap.
    double ta = (mn - o) / d, tb = (mx - o) / d;
    if (ta > tb) std::swap(ta, tb);
    a = std::max(a, ta);
    b = std::min(b, tb);
  }
  *lo = a;
  *hi = b;
  *margin = std::fabs(b - a);
  // An interval of a single point still counts as a hit, but its margin is then 0 and the random
  // test skips it.
  return a <= b;
}

// Checks both the verdict and the clipped range. Directions are not normalised, so tNear and tFar
// are multiples of the direction's length, not distances.
TEST(RayBox, RandomRaysMatchTheReference) {
  Rng rng(1);
  int hits = 0, compared = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    const Box3f box = rng.box();
    Ray ray;
    ray.origin = rng.vec(-8, 8);
    ray.direction = rng.vec(-1, 1);
    // Some rays run parallel to an axis.
    if (trial % 5 == 0) ray.direction.y = 0.0f;
    // Has to follow the direction edits, because init derives the reciprocals from the direction.
    Ray::init(ray);
    double lo = 0, hi = 0, margin = 0;
    const bool expected = referenceRayBox(box, ray, 0.0, 100.0, &lo, &hi, &margin);
    if (margin < 1e-3) continue;  // too close to call in single precision
    // In and out parameters: they go in as the permitted range, the same 0 to 100 given to the
    // reference, and come back narrowed on a hit.
    float tNear = 0.0f, tFar = 100.0f;
    const bool got = Box3f::intersectRay(box, ray, tNear, tFar);
    ++compared;
    ASSERT_EQ(got, expected) << "trial " << trial;
    if (got) {
      ++hits;
      // The tolerance is absolute up to 1 and relative beyond it: at lo = 20 an error of 0.02 is
      // accepted, at lo = 0.1 only 0.001.
      EXPECT_NEAR(tNear, lo, 1e-3 * std::max(1.0, std::fabs(lo)));
      EXPECT_NEAR(tFar, hi, 1e-3 * std::max(1.0, std::fabs(hi)));
    } else {
      // A miss must leave the caller's range exactly as it was, even if some axes had already
      // narrowed it.
      EXPECT_EQ(tNear, 0.0f);
      EXPECT_EQ(tFar, 100.0f);
    }
  }
  // Lower limits on the sample, so the test cannot pass merely because nearly every trial missed
  // or was skipped as borderline.
  EXPECT_GT(hits, 500);
  EXPECT_GT(compared, 15000);
}

// With y and z directions of zero, only the origin decides those axes. The x slab is crossed from
// t = 1 to t = 2, well inside 0 to 10, so the y origin alone settles each case.
TEST(RayBox, AxisParallelRaysTestTheirSlab) {
  const Box3f box{{0, 0, 0}, {1, 1, 1}};
  struct Case {
    float originY;
    bool hit;
  };
  for (const Case& c : {Case{0.5f, true}, Case{1.5f, false}, Case{-0.5f, false}}) {
    Ray ray;
    ray.origin = Vec3f{-1, c.originY, 0.5f};
    ray.direction = Vec3f{1, 0, 0};
    Ray::init(ray);
    float tNear = 0, tFar = 10;
    EXPECT_EQ(Box3f::intersectRay(box, ray, tNear, tFar), c.hit) << c.originY;
  }
}

// Ids are compared with each other and not with fixed numbers, because other tests that run
// earlier in the same process also initialise rays.
TEST(RayBox, InitStampsConsecutiveIdsAndReciprocals) {
  Ray a, b;
  a.origin = b.origin = Vec3f{0, 0, 0};
  a.direction = Vec3f{2, 0, -0.0f};
  b.direction = Vec3f{1, 1, 1};
  Ray::init(a);
  Ray::init(b);
  EXPECT_GE(a.id, 1u);
  EXPECT_EQ(b.id, a.id + 1);
  EXPECT_EQ(a.reciprocal.x, 0.5f);
  // A zero component yields the largest finite float in place of infinity, and -0.0 gives the same
  // positive value as 0.0.
  EXPECT_EQ(a.reciprocal.y, FLT_MAX);
  EXPECT_EQ(a.reciprocal.z, FLT_MAX);
}

// ---------------------------------------------------------------- polygons against boxes

// Separating-axis test of a convex polygon and a closed box, in double.
// margin: the smallest gap or overlap found over all axes.
bool referencePolygonBox(const Box3f& box, const std::vector<Vec3f>& poly, double* margin) {
  // The candidate axes are the three box axes, the polygon's normal and the cross product of each
  // edge with each box axis: 3 + 1 + 3n, so 13 for a triangle.
  std::vector<std::array<double, 3>> axes = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
  auto sub = [](const Vec3f& a, const Vec3f& b) {
    return std::array<double, 3>{(double)a.x - b.x, (double)a.y - b.y, (double)a.z - b.z};
  };
  auto crossd = [](const std::array<double, 3>& a, const std::array<double, 3>& b) {
    return std::array<double, 3>{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                                 a[0] * b[1] - a[1] * b[0]};
  };
  // Taken from the first three vertices, which is enough because the polygon is planar. If they
  // are collinear the normal has no length and is skipped below.
  const auto normal = crossd(sub(poly[1], poly[0]), sub(poly[2], poly[0]));
  axes.push_back(normal);
  for (size_t i = 0; i < poly.size(); ++i) {
    // The modulo closes the outline with the edge from the last vertex back to the first.
    const auto edge = sub(poly[(i + 1) % poly.size()], poly[i]);
    for (int k = 0; k < 3; ++k) {
      std::array<double, 3> unit = {0, 0, 0};
      unit[k] = 1;
      axes.push_back(crossd(edge, unit));
    }
  }
  *margin = 1e30;
  bool separated = false;
  for (const auto& axis : axes) {
    const double len = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    // An edge parallel to a box axis gives a zero cross product, which names no direction and
    // would divide by zero.
    if (len < 1e-9) continue;
    double pmin = 1e30, pmax = -1e30;
    for (const Vec3f& v : poly) {
      // Dividing by the axis length turns projections into true distances, so margins from
      // different axes can be compared.
      const double p = (v.x * axis[0] + v.y * axis[1] + v.z * axis[2]) / len;
      pmin = std::min(pmin, p);
      pmax = std::max(pmax, p);
    }
    double bmin = 0, bmax = 0;
    const double c[3] = {(box.min.x + (double)box.max.x) / 2, (box.min.y + (double)box.max.y) / 2,
                         (box.min.z + (double)box.max.z) / 2};
    const double h[3] = {(box.max.x - (double)box.min.x) / 2, (box.max.y - (double)box.min.y) / 2,
                         (box.max.z - (double)box.min.z) / 2};
    const double centre = (c[0] * axis[0] + c[1] * axis[1] + c[2] * axis[2]) / len;
    // The box projects to centre plus or minus this radius. For the unit box and the axis (1, 1,
    // 0) both are about 0.707, giving the interval 0 to 1.414.
    const double radius =
        (h[0] * std::fabs(axis[0]) + h[1] * std::fabs(axis[1]) + h[2] * std::fabs(axis[2])) / len;
    bmin = centre - radius;
    bmax = centre + radius;
    // Positive is the distance between the intervals, negative the depth of overlap. A polygon at
    // 2 to 3 against a box at 0 to 1 gives max(2 - 1, 0 - 3) = 1.
    const double gap = std::max(pmin - bmax, bmin - pmax);
    *margin = std::min(*margin, std::fabs(gap));
    // The loop goes on after finding a separating axis, because the margin has to cover the
    // remaining axes as well.
    if (gap > 0) separated = true;
  }
  return !separated;
}

// Builds two perpendicular vectors in a random plane and places the vertices on an ellipse spanned
// by them. Points taken in order around an ellipse form a convex outline, which the
// separating-axis reference relies on.
std::vector<Vec3f> randomConvexPolygon(Rng& rng, int n) {
  // A regular-ish polygon in a random plane: sorted angles on an ellipse.
  const Vec3f centre = rng.vec(-4, 4);
  Vec3f u = rng.vec(-1, 1), v = rng.vec(-1, 1);
  Vec3f w;
  cross(w, u, v);
  // w is perpendicular to the plane of u and v, so w x u lies in that plane at a right angle to u.
  // This replaces v and leaves u as drawn.
  cross(v, w, u);
  // Dividing by the vector's length makes the half-axis a random 0.5 to 4 units, however long u
  // came out.
  const float su = rng.uniform(0.5f, 4) / std::sqrt(Vec3f::dot(u, u));
  const float sv = rng.uniform(0.5f, 4) / std::sqrt(Vec3f::dot(v, v));
  std::vector<float> angles;
  for (int i = 0; i < n; ++i) angles.push_back(rng.uniform(0, 6.2831853f));
  // Without sorted angles the outline would cross itself and no longer be convex.
  std::sort(angles.begin(), angles.end());
  std::vector<Vec3f> poly;
  for (float a : angles) {
    const float cu = std::cos(a) * su, sv2 = std::sin(a) * sv;
    poly.push_back(Vec3f{centre.x + cu * u.x + sv2 * v.x, centre.y + cu * u.y + sv2 * v.y,
                         centre.z + cu * u.z + sv2 * v.z});
  }
  return poly;
}

// The vertex count cycles from 3 to 42, so trials cover both sides of the 32-vertex limit.
// Near-touching cases are dropped, so the closed reference and the half-open box test are not
// compared where they differ by design.
TEST(PolygonBox, RandomConvexPolygonsMatchSeparatingAxes) {
  Rng rng(2);
  int hits = 0, compared = 0;
  for (int trial = 0; trial < 6000; ++trial) {
    const int n = 3 + trial % 40;  // past 32 the buffers are allocated
    const std::vector<Vec3f> poly = randomConvexPolygon(rng, n);
    const Box3f box = rng.box();
    double margin = 0;
    const bool expected = referencePolygonBox(box, poly, &margin);
    if (margin < 1e-3) continue;
    ++compared;
    const bool got = Box3f::intersectsPolygon(box, poly.data(), (u32)poly.size());
    ASSERT_EQ(got, expected) << "trial " << trial << " with " << n << " vertices";
    // Adds the bool as 0 or 1, counting the intersecting cases for the check at the end.
    hits += got;
  }
  EXPECT_GT(hits, 500);
  EXPECT_GT(compared, 4000);
}

// A polygon lying in the upper x face is outside, one in the lower x face inside. Two boxes
// sharing that face therefore do not both claim a polygon lying in it.
TEST(PolygonBox, FacesAreHalfOpen) {
  const Box3f box{{0, 0, 0}, {1, 1, 1}};
  const Vec3f onUpper[3] = {{1, 0.2f, 0.2f}, {1, 0.8f, 0.2f}, {1, 0.5f, 0.8f}};
  const Vec3f onLower[3] = {{0, 0.2f, 0.2f}, {0, 0.8f, 0.2f}, {0, 0.5f, 0.8f}};
  EXPECT_FALSE(Box3f::intersectsPolygon(box, onUpper, 3));
  EXPECT_TRUE(Box3f::intersectsPolygon(box, onLower, 3));
}

TEST(PolygonBox, ClippingThatAddsVerticesStaysInsideItsBuffers) {
  const Box3f box{{-1, -1, -1}, {1, 1, 1}};
  // A 32-vertex polygon much larger than the box: every clip adds a vertex.
  std::vector<Vec3f> big;
  for (int i = 0; i < 32; ++i) {
    // The circle has radius 3 around a box that reaches only 1, while z stays within 0.1 of zero.
    // No vertex lies inside the box, but the polygon's middle does.
    const float a = 6.2831853f * i / 32;
    big.push_back(Vec3f{3 * std::cos(a), 3 * std::sin(a), 0.1f * std::cos(a)});
  }
  EXPECT_TRUE(Box3f::intersectsPolygon(box, big.data(), 32));
  // A non-convex comb of 32 vertices whose teeth cross the upper y face many
  // times: one clip multiplies its vertices past the static buffers.
  std::vector<Vec3f> comb;
  for (int i = 0; i < 16; ++i) {
    // Teeth start every 0.1125 in x from -0.9. Each goes from y = 0.5 inside the box to y = 5
    // outside it, so its edges cross the face at y = 1 twice.
    const float x = -0.9f + 1.8f * i / 16;
    comb.push_back(Vec3f{x, 0.5f, 0});
    comb.push_back(Vec3f{x + 0.05f, 5.0f, 0});
  }
  comb.push_back(Vec3f{0.9f, -0.5f, 0});
  comb.push_back(Vec3f{-0.9f, -0.5f, 0});
  EXPECT_TRUE(Box3f::intersectsPolygon(box, comb.data(), (u32)comb.size()));
  // The loop and the two closing points make 34 vertices. Passing 32 leaves out the closing
  // points, so this outline is exactly 32 long on entry and grows only while it is being clipped.
  EXPECT_TRUE(Box3f::intersectsPolygon(box, comb.data(), 32));
}

// ---------------------------------------------------------------- spheres

TEST(SphereTests, RandomSegmentsAndBoxesMatchTheReference) {
  // One generator feeds both halves of each trial. Draws are made even when a comparison is
  // skipped, so the later trials do not depend on the borderline checks.
  Rng rng(3);
  int segmentHits = 0, boxHits = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    const Sphere s{rng.vec(-5, 5), rng.uniform(0.1f, 3)};
    Ray ray;
    ray.origin = rng.vec(-8, 8);
    Vec3f d = rng.vec(-1, 1);
    // A unit direction makes the ray parameter a distance, so the closest approach below is a
    // plain dot product with no division by the squared length.
    const float inv = invSqrt(Vec3f::dot(d, d));
    ray.direction = Vec3f{d.x * inv, d.y * inv, d.z * inv};
    Ray::init(ray);
    // t0 may be negative, so segments that begin behind the ray's origin are covered too.
    const float t0 = rng.uniform(-5, 5), t1 = t0 + rng.uniform(0.1f, 10);
    // Brute force: the closest point of the segment, in double.
    double best = 1e30;
    const int steps = 2000;
    double exactT = 0;
    {
      const double wx = s.centre.x - (double)ray.origin.x, wy = s.centre.y - (double)ray.origin.y,
                   wz = s.centre.z - (double)ray.origin.z;
      // Projects the sphere's centre onto the ray and clamps the result to the segment; a
      // projection of 12 on the segment 1 to 8 gives 8, its far end.
      exactT = std::clamp(wx * ray.direction.x + wy * ray.direction.y + wz * ray.direction.z,
                          (double)t0, (double)t1);
    }
    for (int i = 0; i <= steps; ++i) {
      // The last step uses the computed closest parameter in place of t1, so the minimum does not
      // depend on how finely the samples fall.
      const double t = i == steps ? exactT : t0 + (t1 - (double)t0) * i / steps;
      const double px = ray.origin.x + t * ray.direction.x - s.centre.x;
      const double py = ray.origin.y + t * ray.direction.y - s.centre.y;
      const double pz = ray.origin.z + t * ray.direction.z - s.centre.z;
      best = std::min(best, std::sqrt(px * px + py * py + pz * pz));
    }
    if (std::fabs(best - s.radius) > 1e-3) {
      const bool got = Sphere::intersectsSegment(s, ray, t0, t1);
      // The comparison is strict and measures against the solid ball, so a segment wholly inside
      // the sphere counts as a hit.
      ASSERT_EQ(got, best < s.radius) << "trial " << trial;
      segmentHits += got;
    }

    const Box3f box = rng.box();
    double d2 = 0;
    for (int i = 0; i < 3; ++i) {
      const double c = get(s.centre, i);
      // Clamping the centre to the box gives the nearest box point. A centre at 3 against -1 to 1
      // gives q = 1 and adds 4; a coordinate inside the range adds nothing.
      const double q = std::clamp(c, get(box.min, i), get(box.max, i));
      d2 += (c - q) * (c - q);
    }
    if (std::fabs(std::sqrt(d2) - s.radius) > 1e-3) {
      const bool got = Box3f::intersectsSphere(box, s);
      // A centre inside the box has distance 0, so a small sphere wholly enclosed by the box
      // intersects it.
      ASSERT_EQ(got, std::sqrt(d2) < s.radius) << "trial " << trial;
      boxHits += got;
    }
  }
  EXPECT_GT(segmentHits, 200);
  EXPECT_GT(boxHits, 1000);
}

// The line y = 0 meets the sphere only at the origin, at t = 5, where the distance equals the
// radius exactly.
TEST(SphereTests, TouchingSegmentDoesNotIntersect) {
  const Sphere s{{0, 1, 0}, 1};
  Ray ray;
  ray.origin = Vec3f{-5, 0, 0};
  ray.direction = Vec3f{1, 0, 0};
  Ray::init(ray);
  EXPECT_FALSE(Sphere::intersectsSegment(s, ray, 0, 10));
}

// The result tells whether the point was already inside. The first point is 0.5 away and changes
// nothing; the second is 4 away, so the answer is false and the radius becomes 4.
TEST(SphereTests, GrowToIncludeMovesOnlyTheRadius) {
  Sphere s{{1, 2, 3}, 1};
  EXPECT_TRUE(Sphere::growToInclude(s, Vec3f{1.5f, 2, 3}));
  EXPECT_EQ(s.radius, 1.0f);
  EXPECT_FALSE(Sphere::growToInclude(s, Vec3f{1, 2, 7}));
  EXPECT_EQ(s.radius, 4.0f);
  EXPECT_EQ(s.centre.x, 1.0f);
  EXPECT_EQ(s.centre.z, 3.0f);
}

// Only the shells count, so a sphere inside another without reaching its surface does not
// intersect. Radii 1 and 10 at distance 9.5 do, because 9.5 lies between 9 and 11; swapping the
// two must not change the answer.
TEST(SphereTests, SurfacesIntersectIncludingConcentricSpheres) {
  struct Case {
    Sphere a, b;
    bool expected;
  };
  const Case cases[] = {
      {{{0, 0, 0}, 1}, {{1.5f, 0, 0}, 1}, true},
      {{{0, 0, 0}, 1}, {{3, 0, 0}, 1}, false},
      {{{0, 0, 0}, 2}, {{0.5f, 0, 0}, 0.5f}, false},  // one inside the other
      {{{0, 0, 0}, 1}, {{0, 0, 0}, 1}, true},        // the same sphere
      {{{0, 0, 0}, 1}, {{0, 0, 0}, 2}, false},       // concentric, no contact
      {{{9.5f, 0, 0}, 1}, {{0, 0, 0}, 10}, true},    // straddles the big one's surface
      {{{0, 0, 0}, 10}, {{9.5f, 0, 0}, 1}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(Sphere::surfacesIntersect(c.a, c.b), c.expected);

  // The surfaces meet exactly when |ra - rb| <= d <= ra + rb.
  Rng rng(8);
  int meets = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    const Sphere a{rng.vec(-3, 3), rng.uniform(0.1f, 4)}, b{rng.vec(-3, 3), rng.uniform(0.1f, 4)};
    const double d = std::sqrt((double)Vec3f::distanceSquared(a.centre, b.centre));
    const double lo = std::fabs((double)a.radius - b.radius), hi = (double)a.radius + b.radius;
    // Skips pairs near either limit, inner or outer contact, where float rounding could turn the
    // verdict.
    if (std::fabs(d - lo) < 1e-3 || std::fabs(d - hi) < 1e-3) continue;
    const bool expected = lo <= d && d <= hi;
    ASSERT_EQ(Sphere::surfacesIntersect(a, b), expected) << "trial " << trial;
    meets += expected;
  }
  EXPECT_GT(meets, 1000);
}

// The sphere takes half the box's diagonal as radius: sqrt(4 + 16 + 16) / 2 = 3 around (1, 2, 2).
// Its bounding box is then larger than the original, reaching from 1 - 3 = -2 in x and up to 2 + 3
// = 5 in z.
TEST(SphereTests, FromBoxAndBoundingBox) {
  const Box3f box{{0, 0, 0}, {2, 4, 4}};
  Sphere s;
  Sphere::fromBox(s, box);
  EXPECT_EQ(s.centre.y, 2.0f);
  EXPECT_EQ(s.radius, 3.0f);
  Box3f back;
  Sphere::boundingBox(back, s);
  EXPECT_EQ(back.min.x, -2.0f);
  EXPECT_EQ(back.max.z, 5.0f);
  // Only the middle vertex, the sphere's centre, is inside, so stopping after the first vertex
  // would fail.
  const Vec3f tri[3] = {{9, 9, 9}, {1, 2, 2}, {8, 8, 8}};
  EXPECT_TRUE(Sphere::containsAnyVertex(s, tri));
}

// ---------------------------------------------------------------- boxes

TEST(BoxTests, EmptyBoxesExtendToTheirArgument) {
  // An empty box is invalid until something is added. The first point becomes both min and max,
  // and a box of one point is already valid.
  Box3f box;
  Box3f::setEmpty(box);
  EXPECT_FALSE(Box3f::isValid(box));
  Box3f::extendByPoint(box, Vec3f{1, 2, 3});
  EXPECT_TRUE(Box3f::isValid(box));
  EXPECT_EQ(box.min.x, 1.0f);
  EXPECT_EQ(box.max.z, 3.0f);
  Box3f other;
  Box3f::setEmpty(other);
  Box3f::extend(other, box);
  // With a tolerance of 0 the boxes must agree exactly: extending an empty box has to reproduce
  // the argument with no trace of the empty bounds.
  EXPECT_TRUE(Box3f::nearlyEqual(other, box, 0.0f));
}

TEST(BoxTests, TouchingCountsAsOverlapAndContainment) {
  const Box3f a{{0, 0, 0}, {1, 1, 1}}, b{{1, 0, 0}, {2, 1, 1}}, c{{1.01f, 0, 0}, {2, 1, 1}};
  EXPECT_TRUE(Box3f::overlaps(a, b));
  EXPECT_FALSE(Box3f::overlaps(a, c));
  EXPECT_TRUE(Box3f::contains(a, Vec3f{1, 0.5f, 0}));
  EXPECT_FALSE(Box3f::contains(a, Vec3f{1.001f, 0.5f, 0}));
  Box3f u = a;
  // Boxes that do not overlap do not leave u alone: its max.x reads 0 afterwards, not the 1 it
  // had. That is why u is copied from a again before the next call.
  Box3f::unionIfOverlapping(u, c);
  EXPECT_EQ(u.max.x, 0.0f);
  u = a;
  Box3f::unionIfOverlapping(u, b);
  EXPECT_EQ(u.max.x, 2.0f);
  Box3f inflated;
  Box3f::inflate(inflated, a, 0.5f);
  EXPECT_EQ(inflated.min.y, -0.5f);
  EXPECT_EQ(inflated.max.y, 1.5f);
}

// The eight corners, each through the point transform, in a fresh box.
Box3f cornerBox(const Box3f& box, const Matrix4& m, bool inverse) {
  // The bits of i choose min or max per axis, so i = 5 is max x, min y, max z. Starting empty
  // matters: a zeroed box would wrongly include the origin.
  Box3f r;
  Box3f::setEmpty(r);
  for (int i = 0; i < 8; ++i) {
    const Vec3f corner{(i & 1) ? box.max.x : box.min.x, (i & 2) ? box.max.y : box.min.y,
                       (i & 4) ? box.max.z : box.min.z};
    Vec3f p;
    if (inverse) {
      Matrix4::inverseTransformPoint(p, corner, m);
    } else {
      Matrix4::transformPoint(p, corner, m);
    }
    Box3f::extendByPoint(r, p);
  }
  return r;
}

// Compares bytes, not values, so even a different rounding or the sign of a zero fails. A faster
// transform must give the same floats as the corner-by-corner one.
TEST(BoxTests, TransformByEqualsTheEightCornerBoxExactly) {
  Rng rng(6);
  for (int trial = 0; trial < 2000; ++trial) {
    Matrix4 m;
    Matrix4::setIdentity(m);
    // The trial number picks the matrix: 0 mod 4 is translation only, 1 and 3 rotation only, 2
    // rotation with scale and translation.
    if (trial % 4 != 0) Matrix4::setRotationAxisAngle(m, rng.vec(-1, 1), rng.uniform(-3, 3));
    if (trial % 4 == 2) Matrix4::preScale(m, rng.vec(0.5f, 2));
    if (trial % 2 == 0) Matrix4::setTranslation(m, rng.vec(-9, 9));
    const Box3f box = rng.box();
    Box3f out, back;
    Box3f::transformBy(out, box, m);
    const Box3f forward = cornerBox(box, m, false);
    ASSERT_EQ(0, std::memcmp(&out, &forward, sizeof(out))) << "trial " << trial;
    Box3f::inverseTransformBy(back, box, m);
    // The inverse has two routes. For kinds below 4 the corners go through the inverse point
    // transform; from 4 up they must match a forward transform by the inverted matrix, bit for
    // bit.
    if (m.kind < 4) {
      const Box3f expected = cornerBox(box, m, true);
      ASSERT_EQ(0, std::memcmp(&back, &expected, sizeof(back))) << "trial " << trial;
    } else {
      Matrix4 inv;
      ASSERT_TRUE(Matrix4::invert(inv, m));
      const Box3f expected = cornerBox(box, inv, false);
      ASSERT_EQ(0, std::memcmp(&back, &expected, sizeof(back))) << "trial " << trial;
    }
  }
}

// The round trip encloses the box but does not return it: turning by 0.5 radians widens a half
// extent of 1 in x and y to cos 0.5 + sin 0.5, about 1.36, and turning back widens it again.
TEST(BoxTests, TransformByEnclosesTheTransformedCorners) {
  Matrix4 m;
  Matrix4::setIdentity(m);
  Matrix4::setRotationAxisAngle(m, Vec3f{0, 0, 1}, 0.5f);
  Matrix4::setTranslation(m, Vec3f{1, 2, 3});
  Rng rng(4);
  for (int trial = 0; trial < 100; ++trial) {
    const Box3f box = rng.box();
    Box3f out = box;
    Box3f::transformBy(out, out, m);  // out may be the input
    Box3f back;
    Box3f::inverseTransformBy(back, out, m);
    // Every corner lies in the transformed box, and the round trip encloses
    // the original.
    for (int i = 0; i < 8; ++i) {
      const Vec3f corner{(i & 1) ? box.max.x : box.min.x, (i & 2) ? box.max.y : box.min.y,
                         (i & 4) ? box.max.z : box.min.z};
      Vec3f p;
      Matrix4::transformPoint(p, corner, m);
      Box3f grown;
      // A small allowance for rounding, since corners that define a face of the box land right on
      // its bounds.
      Box3f::inflate(grown, out, 1e-4f);
      EXPECT_TRUE(Box3f::contains(grown, p));
      Box3f::inflate(grown, back, 1e-4f);
      EXPECT_TRUE(Box3f::contains(grown, corner));
    }
  }
}

// ---------------------------------------------------------------- planes and helpers

TEST(PlaneTests, RayHitsInThePlanesFrame) {
  Plane plane;
  // The normal is the first vector cross the second, here (0, 1, 0), and d is minus the normal
  // dotted with the point, so points on the plane satisfy n . p + d = 0.
  Plane::setFromVectors(plane, Vec3f{1, 0, 0}, Vec3f{0, 0, -1}, Vec3f{0, 2, 0});
  EXPECT_EQ(plane.normal.y, 1.0f);
  EXPECT_EQ(plane.d, -2.0f);
  Matrix4 m;
  Matrix4::setIdentity(m);
  Matrix4::setTranslation(m, Vec3f{0, 10, 0});
  Vec3f hit;
  // The matrix lifts the plane from y = 2 to y = 12 in the ray's space. The hit comes back in the
  // plane's own frame, so hit.y is 2 and not 12.
  ASSERT_TRUE(Plane::intersectRay(plane, Vec3f{3, 20, 1}, Vec3f{0, -1, 0}, hit, m));
  EXPECT_FLOAT_EQ(hit.x, 3.0f);
  EXPECT_FLOAT_EQ(hit.y, 2.0f);
  // This ray runs parallel to the plane and so never reaches it.
  EXPECT_FALSE(Plane::intersectRay(plane, Vec3f{3, 20, 1}, Vec3f{1, 0, 0}, hit, m));
  Plane degenerate;
  // Parallel vectors span no plane; the normal must come out as zero, not as NaN from normalising
  // a zero length.
  Plane::setFromVectors(degenerate, Vec3f{1, 0, 0}, Vec3f{2, 0, 0}, Vec3f{0, 0, 0});
  EXPECT_EQ(degenerate.normal.x, 0.0f);
  EXPECT_EQ(degenerate.normal.y, 0.0f);
}

TEST(Helpers, InlineHelpersTable) {
  Vec3f a{1, 2, 3};
  // The output is also an input, so cross must finish reading a before it writes. Writing x early
  // would spoil y: the right result starts 2, -1.
  cross(a, a, Vec3f{0, 0, 1});
  EXPECT_EQ(a.x, 2.0f);
  EXPECT_EQ(a.y, -1.0f);
  // Zero maps to 0 instead of infinity, so scaling a zero vector by it leaves zero and not NaN.
  EXPECT_EQ(invSqrt(0.0f), 0.0f);
  EXPECT_EQ(invSqrt(4.0f), 0.5f);
  EXPECT_EQ(Vec3f::distance(Vec3f{0, 0, 0}, Vec3f{3, 4, 0}), 5.0f);
  EXPECT_EQ(Vec3f::distance(Vec3f{1, 1, 1}, Vec3f{1, 1, 1}), 0.0f);
  // The tolerance is inclusive: a difference of exactly 0.5 passes at 0.5 and fails at 0.49.
  EXPECT_TRUE(equalWithin(Vec3f{0, 0, 0}, Vec3f{0.5f, 0, 0}, 0.5f));
  EXPECT_FALSE(equalWithin(Vec3f{0, 0, 0}, Vec3f{0.5f, 0, 0}, 0.49f));
  EXPECT_EQ(clamp<float>(5, 0, 1), 1.0f);
  EXPECT_EQ(clamp<float>(-5, 0, 1), 0.0f);
  // Read as signed, 0xFFFFFFFF would be -1 and win; the comparison has to stay unsigned.
  EXPECT_EQ(min<unsigned int>(0xFFFFFFFFu, 3u), 3u);
  EXPECT_EQ(maxf(1, 2), 2.0f);
  EXPECT_EQ(upVector().y, 1.0f);
  EXPECT_EQ(Vec3f::unitZ().z, 1.0f);
  // Comparing addresses checks that zero() refers to one shared object and does not build a new
  // one per call.
  EXPECT_EQ(&Vec3f::zero(), &Vec3f::zero());
  Box2f b2{0, 0, 0, 0};
  Box2f::extendByPoint(b2, Vec2f{-1, 3});
  EXPECT_EQ(b2.minX, -1.0f);
  EXPECT_EQ(b2.maxY, 3.0f);
  Vec4f l;
  Vec4f::lerp(l, Vec4f{0, 0, 0, 0}, Vec4f{2, 4, 6, 8}, 0.5f);
  EXPECT_EQ(l.w, 4.0f);
  Vec3d c;
  Vec3d::cross(c, Vec3d{1, 0, 0}, Vec3d{0, 1, 0});
  EXPECT_EQ(c.z, 1.0);
}

}  // namespace
