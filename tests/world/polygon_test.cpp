// Convex polygons: the cases worked by hand from the ordering and
// orientation rules, and random convex polygons in random planes checked
// against Boost.Geometry (orientation, validity, point coverage, area).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

// Boost.Geometry's maths headers include a Boost header that Boost itself
// marks deprecated; allowing it keeps that note out of the build output.
#define BOOST_ALLOW_DEPRECATED_HEADERS
#include <boost/geometry.hpp>
#include <boost/geometry/algorithms/is_convex.hpp>

#include "world/polygon.h"
#include "world/rayhit.h"

namespace bg = boost::geometry;

namespace {

// Checks ordering, facing, bounds, area and ray tests of ZytPolygon, first on cases with known
// numbers and then on 600 random outlines. buildPolygon feeds corners, plane and flags through
// update(), and the square and random tests take their polygons from it. For the random ones a
// Frame maps between plane coordinates and space, and projected() turns the result into a Boost
// polygon in the same plane, so both sides answer about the same points. Counters at the end of
// that test make sure that enough samples fell on both sides.
typedef bg::model::d2::point_xy<double> P2;
typedef bg::model::polygon<P2, false, true> CcwPolygon;

// The public API's polygon builder.
void buildPolygon(ZytPolygon& polygon, const std::vector<Vec3f>& vertices, const Vec3f& normal) {
  for (const Vec3f& v : vertices) polygon.addVertex(v);
  // The plane holds points p with dot(normal, p) + d = 0, so d comes from a corner: normal (0,0,1)
  // at z = 2.5 gives d = -2.5.
  polygon.setPlane(Plane{normal, -Vec3f::dot(normal, vertices[0])});
  polygon.setFlags((u16)(polygon.flags() | ZytPolygon::NEEDS_ORDERING));
  polygon.update();
  // A negative dot product means that the plane left by update() faces against the requested
  // normal; the flip restores the side the callers compare with.
  if (Vec3f::dot(normal, polygon.plane().normal) < 0.0f) polygon.flip();
}

// Exact comparison is intended: ordering may move corners about but must not change their
// coordinates.
bool same(const Vec3f& a, const Vec3f& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }

Ray ray(const Vec3f& origin, const Vec3f& direction) {
  Ray r;
  r.origin = origin;
  r.direction = direction;
  Ray::init(r);
  return r;
}

TEST(Polygon, ASquareIsOrderedAndFacedAsItsNormalSays) {
  const float z0 = 2.5f;
  const std::vector<Vec3f> scrambled = {{0, 0, z0}, {1, 1, z0}, {1, 0, z0}, {0, 1, z0}};
  // Pseudo-angles about (0.5, 0.5): (1,1) 45, (0,1) 135, (0,0) 225, (1,0) 315.
  const std::vector<Vec3f> ccw = {{1, 1, z0}, {0, 1, z0}, {0, 0, z0}, {1, 0, z0}};
  ZytPolygon up;
  buildPolygon(up, scrambled, Vec3f{0, 0, 1});
  // Comparing the whole flag word also shows that NEEDS_ORDERING is gone after update().
  EXPECT_EQ(up.flags(), ZytPolygon::AXIS_Z);
  ASSERT_EQ(up.vertexCount(), 4u);
  for (u32 i = 0; i < 4; ++i) EXPECT_TRUE(same(up.vertex(i), ccw[i])) << i;
  EXPECT_EQ(up.plane().normal.z, 1.0f);
  EXPECT_EQ(up.plane().d, -z0);
  EXPECT_TRUE(up.hasMinimumArea());

  ZytPolygon down;
  buildPolygon(down, scrambled, Vec3f{0, 0, -1});
  // Seen from below, counter-clockwise runs the other way, so the expected list is read backwards:
  // (1,0), (0,0), (0,1), (1,1).
  for (u32 i = 0; i < 4; ++i) EXPECT_TRUE(same(down.vertex(i), ccw[3 - i])) << i;
  EXPECT_EQ(down.plane().normal.z, -1.0f);
  EXPECT_EQ(down.plane().d, z0);

  const Box3f b = up.getBounds();
  EXPECT_TRUE(same(b.min, Vec3f{0, 0, z0}) && same(b.max, Vec3f{1, 1, z0}));

  // From the front a ray hits at t along its own (unnormalised) direction;
  // from the back it passes through.
  ZytRayHit hit;
  // The distance is an input as well as a result: it limits how far a hit may lie, so it is set
  // again before a query that needs another limit.
  hit.distance = 100;
  // The ray starts 4 above the plane and moves 2 down per unit of t, so it arrives at t = 4 / 2 =
  // 2.
  EXPECT_TRUE(up.intersectRay(ray(Vec3f{0.25f, 0.5f, z0 + 4}, Vec3f{0, 0, -2}), RayDetailNormal, hit, 0));
  EXPECT_EQ(hit.distance, 2.0f);
  EXPECT_TRUE(same(hit.point, Vec3f{0.25f, 0.5f, z0}));
  EXPECT_EQ(hit.corner.normal.z, 1.0f);
  hit.distance = 100;
  EXPECT_FALSE(up.intersectRay(ray(Vec3f{0.25f, 0.5f, z0 - 4}, Vec3f{0, 0, 2}), 0, hit, 0));
  // Not beyond the hit's distance, nor before tNear.
  hit.distance = 1.5f;
  EXPECT_FALSE(up.intersectRay(ray(Vec3f{0.25f, 0.5f, z0 + 4}, Vec3f{0, 0, -2}), 0, hit, 0));
  hit.distance = 100;
  EXPECT_FALSE(up.intersectRay(ray(Vec3f{0.25f, 0.5f, z0 + 4}, Vec3f{0, 0, -2}), 0, hit, 2.01f));
  // This ray also reaches the plane at t = 2, but x = 1.5 lies outside the square.
  EXPECT_FALSE(up.intersectRay(ray(Vec3f{1.5f, 0.5f, z0 + 4}, Vec3f{0, 0, -2}), 0, hit, 0));
}

TEST(Polygon, DominantAxisPrefersXThenYOverZ) {
  const struct {
    Vec3f normal;
    u16 code;
  } cases[] = {
      {{1, 0, 0}, ZytPolygon::AXIS_X},    {{0, -1, 0}, ZytPolygon::AXIS_Y}, {{0, 0, 1}, ZytPolygon::AXIS_Z},
      {{1, 1, 0.3f}, ZytPolygon::AXIS_X}, {{0.3f, 1, 1}, ZytPolygon::AXIS_Y}, {{1, 0.3f, 1}, ZytPolygon::AXIS_X},
      {{-1, 1, 1}, ZytPolygon::AXIS_X},   {{0.2f, -0.5f, 0.7f}, ZytPolygon::AXIS_Z},
  };
  for (const auto& c : cases) {
    ZytPolygon p;
    p.setPlane(Plane{c.normal, 0});
    // Starting with the AXIS_MASK bits set shows that update() replaces an old axis code instead
    // of adding to it. No corners are needed, as the code follows from the plane's normal.
    p.setFlags(ZytPolygon::AXIS_MASK);
    p.update();
    EXPECT_EQ(p.flags(), c.code) << c.normal.x << " " << c.normal.y << " " << c.normal.z;
  }
}

TEST(Polygon, AreaTestAtTheLimit) {
  ZytPolygon collinear;
  for (const Vec3f& v : std::vector<Vec3f>{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}}) collinear.addVertex(v);
  EXPECT_FALSE(collinear.hasMinimumArea());
  ZytPolygon small;  // area 0.0002
  // Twice the limit of 0.0001 that the random test probes more closely: 0.02 * 0.02 / 2 = 0.0002.
  for (const Vec3f& v : std::vector<Vec3f>{{0, 0, 0}, {0.02f, 0, 0}, {0, 0.02f, 0}}) small.addVertex(v);
  EXPECT_TRUE(small.hasMinimumArea());
  ZytPolygon two;
  two.addVertex(Vec3f{0, 0, 0});
  two.addVertex(Vec3f{1, 0, 0});
  EXPECT_FALSE(two.hasMinimumArea());
}

// A polygon with fewer than three corners holds no point and stops no ray.
TEST(Polygon, FewerThanThreeCornersContainNothing) {
  for (u32 n = 0; n < 3; ++n) {
    ZytPolygon p;
    // The plane is set and updated before any corner exists, so the missing corners are what makes
    // the queries fail, not a missing plane.
    p.setPlane(Plane{{0, 0, 1}, 0});
    p.update();
    const Vec3f corners[] = {{0, 0, 0}, {1, 0, 0}};
    for (u32 i = 0; i < n && i < 2; ++i) p.addVertex(corners[i]);
    // With two corners the point lies on the segment between them, and even that does not count as
    // contained.
    EXPECT_FALSE(p.containsPoint(Vec3f{0.1f, 0.0f, 0.0f})) << n;
    ZytRayHit hit;
    hit.distance = 10;
    EXPECT_FALSE(p.intersectRay(ray(Vec3f{0.1f, 0, 1}, Vec3f{0, 0, -1}), 0, hit, 0)) << n;
  }
}

// A frame of the plane: e1 x e2 = n.
struct Frame {
  Vec3f n, e1, e2, origin;
  // Works in double and rounds to float at the end, so the points lie in the plane only up to
  // float rounding.
  Vec3f at(double x, double y) const {
    return Vec3f{(float)(origin.x + x * e1.x + y * e2.x), (float)(origin.y + x * e1.y + y * e2.y),
                 (float)(origin.z + x * e1.z + y * e2.z)};
  }
  // Undoes at() for points of the plane, up to rounding; an offset along n is dropped.
  P2 project(const Vec3f& p) const {
    const double dx = (double)p.x - origin.x, dy = (double)p.y - origin.y, dz = (double)p.z - origin.z;
    return P2(dx * e1.x + dy * e1.y + dz * e1.z, dx * e2.x + dy * e2.y + dz * e2.z);
  }
};

Vec3f normalised(double x, double y, double z) {
  const double l = std::sqrt(x * x + y * y + z * z);
  return Vec3f{(float)(x / l), (float)(y / l), (float)(z / l)};
}

Frame frameFor(const Vec3f& n, const Vec3f& origin) {
  // The helper must not be parallel to n. For a unit n with |n.x| of at least 0.6, |n.y| is at
  // most 0.8, so the y axis is far enough away.
  const Vec3f helper = std::fabs(n.x) < 0.6f ? Vec3f{1, 0, 0} : Vec3f{0, 1, 0};
  Vec3f e1, e2;
  cross(e1, helper, n);
  e1 = normalised(e1.x, e1.y, e1.z);
  // Needs no normalising, since n and e1 are perpendicular unit vectors.
  cross(e2, n, e1);
  return Frame{n, e1, e2, origin};
}

CcwPolygon projected(const ZytPolygon& p, const Frame& f) {
  CcwPolygon out;
  for (u32 i = 0; i < p.vertexCount(); ++i) bg::append(out.outer(), f.project(p.vertex(i)));
  // CcwPolygon is declared closed, so the first corner is repeated at the end. This needs a
  // polygon with at least one corner.
  bg::append(out.outer(), f.project(p.vertex(0)));
  return out;
}

TEST(Polygon, RandomConvexPolygonsComeOutConvexAndCounterClockwise) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> unit(-1, 1), angle(0, 6.283185307179586), radius(0.5, 20);
  const Vec3f normals[] = {normalised(1, 0.2, -0.1), normalised(-0.3, 1, 0.5), normalised(0.1, -0.4, -1),
                           normalised(1, 1, 0.3),    normalised(-1, 1, -0.5), normalised(0.7, -0.2, 0.7)};
  int insideTested = 0, outsideTested = 0, areaBelow = 0, areaAbove = 0;
  for (int round = 0; round < 600; ++round) {
    SCOPED_TRACE(round);
    const Vec3f n = round < 6 ? normals[round] : normalised(unit(rng), unit(rng), unit(rng));
    const Frame f = frameFor(n, Vec3f{(float)(unit(rng) * 50), (float)(unit(rng) * 50), (float)(unit(rng) * 50)});
    // Corners on an ellipse at increasing angles: a convex polygon.
    const int count = 3 + (int)(rng() % 9);
    std::vector<double> angles;
    for (int i = 0; i < count; ++i) angles.push_back(angle(rng));
    std::sort(angles.begin(), angles.end());
    const double rx = radius(rng), ry = radius(rng);
    std::vector<Vec3f> corners;
    for (double a : angles) corners.push_back(f.at(rx * std::cos(a), ry * std::sin(a)));
    // The shuffle leaves it to update() to find the order round the outline again.
    std::shuffle(corners.begin(), corners.end(), rng);
    const bool flipped = rng() % 2;
    const Vec3f given = flipped ? Vec3f{-n.x, -n.y, -n.z} : n;
    ZytPolygon p;
    buildPolygon(p, corners, given);
    ASSERT_EQ(p.vertexCount(), (u32)count);
    ASSERT_GT(Vec3f::dot(p.plane().normal, given), 0.99f);

    // The frame is built on the given normal, not on n, so a polygon facing as requested projects
    // counter-clockwise and its area comes out positive, flipped or not.
    const Frame facing = frameFor(given, f.origin);
    const CcwPolygon poly = projected(p, facing);
    const double area = bg::area(poly);
    std::string why;
    // When angles nearly coincide the outline is a sliver, where float rounding could upset
    // validity and convexity; the sign of the area is still checked.
    if (area > 1e-3) {
      EXPECT_TRUE(bg::is_valid(poly, why)) << why;
      EXPECT_TRUE(bg::is_convex(poly.outer()));
    }
    EXPECT_GT(area, 0.0);

    // Points of the plane against Boost's coverage, away from the edges.
    bg::model::linestring<P2> edges(poly.outer().begin(), poly.outer().end());
    for (int k = 0; k < 20; ++k) {
      const Vec3f q = facing.at(unit(rng) * 25, unit(rng) * 25);
      const P2 q2 = facing.project(q);
      // The distance is taken to the outline as a line, because the distance to the polygon itself
      // would be 0 for points inside. Close to an edge, rounding could decide either way.
      if (bg::distance(q2, edges) < 1e-3) continue;
      const bool covered = bg::covered_by(q2, poly);
      ASSERT_EQ(p.containsPoint(q), covered) << q.x << " " << q.y << " " << q.z;
      (covered ? insideTested : outsideTested)++;
      // A ray onto it from the front hits exactly there; from the back never.
      ZytRayHit hit;
      hit.distance = 1e6f;
      const Vec3f& m = p.plane().normal;
      const Vec3f from = {q.x + 10 * m.x, q.y + 10 * m.y, q.z + 10 * m.z};
      const bool hitFront = p.intersectRay(ray(from, Vec3f{-m.x, -m.y, -m.z}), 0, hit, 0);
      // The ray's meeting point carries more rounding than q itself, hence a margin ten times
      // wider.
      if (bg::distance(q2, edges) > 1e-2) {
        EXPECT_EQ(hitFront, covered);
      }
      // A front hit has lowered the distance, so it is reset; otherwise the limit could hide a
      // wrong hit from behind.
      hit.distance = 1e6f;
      const Vec3f behind = {q.x - 10 * m.x, q.y - 10 * m.y, q.z - 10 * m.z};
      EXPECT_FALSE(p.intersectRay(ray(behind, m), 0, hit, 0));
    }

    // The area test near its limit, scaled about the first corner.
    const double target = 0.0001 * (0.5 + (rng() % 1000) / 1000.0);
    // Area grows with the square of length, hence the root: area 4 and target 0.0001 give a scale
    // of 0.005.
    const double scale = std::sqrt(target / area);
    ZytPolygon tiny;
    std::vector<P2> small;
    for (u32 i = 0; i < p.vertexCount(); ++i) {
      const P2 c = facing.project(p.vertex(i));
      tiny.addVertex(facing.at(c.x() * scale, c.y() * scale));
    }
    // Measured again after rounding to float, because the corners no longer give exactly the
    // target area.
    const double tinyArea = bg::area(projected(tiny, facing));
    if (std::fabs(tinyArea - 0.0001) < 2e-8) continue;
    EXPECT_EQ(tiny.hasMinimumArea(), tinyArea >= 0.0001) << tinyArea;
    (tinyArea >= 0.0001 ? areaAbove : areaBelow)++;
  }
  // Guards against a run that passes because nearly all samples were skipped or fell on one side.
  EXPECT_GT(insideTested, 500);
  EXPECT_GT(outsideTested, 500);
  EXPECT_GT(areaAbove, 100);
  EXPECT_GT(areaBelow, 100);
}

}  // namespace
