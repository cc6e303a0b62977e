// Portals: the polygon rules of the worked examples, random convex
// polygons given shuffled against a monotone-chain hull computed here, the
// refusals; portal instances: the link states and the two switches.
#include <algorithm>

#include "world/portal.h"
#include "world_fixture.h"

namespace {

using Zy::Database;
using Zy::Group;
using Zy::Portal;
using Zy::PortalInstance;
using Zy::Zone;

// Sizes the array from the portal's own count, which is 0 as long as no polygon is set;
// getVertices is then skipped. The check is an EXPECT because gtest's ASSERT macros cannot be used
// in a function that returns a value.
std::vector<Vec3f> verticesOf(const Portal& p) {
  std::vector<Vec3f> out(p.vertexCount());
  if (!out.empty()) {
    EXPECT_EQ(p.getVertices(out.data(), (u32)out.size()), ZY_OK);
  }
  return out;
}

// Compares axis by axis, not by distance. With the default tolerance of 0 the components must be
// equal.
bool same(const Vec3f& a, const Vec3f& b, float tolerance = 0) {
  return std::fabs(a.x - b.x) <= tolerance && std::fabs(a.y - b.y) <= tolerance && std::fabs(a.z - b.z) <= tolerance;
}

class Portals : public WorldApiTest {};

TEST_F(Portals, TheWorkedSquares) {
  const Portal p = Portal::create(nullptr, Database());
  // Before a first polygon is set, each query logs the message and answers with an empty result: a
  // zero normal, a count of 0, or an error code.
  expectCheckMessages({
      {"invalid polygon", [&] { return same(p.normal(), Vec3f{0, 0, 0}); }},
      {"invalid polygon", [&] { return p.vertexCount() == 0; }},
      {"invalid polygon", [&] {
         Vec3f v[4];
         return p.getVertices(v, 4) == ZY_E_INVALIDARG;
       }},
  });
  // The corners run counter-clockwise seen from +z. The next array holds the same corners in an
  // order whose edges cross, to show that the given order does not matter.
  const Vec3f square[4] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
  const Vec3f crossing[4] = {{0, 0, 0}, {1, 1, 0}, {1, 0, 0}, {0, 1, 0}};
  struct Case {
    const Vec3f* given;
    Vec3f normal;
    // The expected loop in stored order, including the corner it starts from, since the comparison
    // goes index by index.
    std::vector<Vec3f> stored;
  } cases[] = {
      {square, {0, 0, 1}, {{1, 1, 0}, {0, 1, 0}, {0, 0, 0}, {1, 0, 0}}},
      {crossing, {0, 0, 1}, {{1, 1, 0}, {0, 1, 0}, {0, 0, 0}, {1, 0, 0}}},
      {square, {0, 0, -1}, {{1, 0, 0}, {0, 0, 0}, {0, 1, 0}, {1, 1, 0}}},
      {square, {0, 0, 2}, {{1, 1, 0}, {0, 1, 0}, {0, 0, 0}, {1, 0, 0}}},
  };
  // One portal takes the cases in turn, so each polygon also has to replace the one before. The
  // stored loop runs counter-clockwise seen from the side the normal points to: with -z it goes
  // (1,0), (0,0), (0,1), (1,1), which is clockwise from above.
  for (const Case& c : cases) {
    ASSERT_EQ(p.setPolygon(4, c.given, c.normal), ZY_OK);
    const std::vector<Vec3f> got = verticesOf(p);
    ASSERT_EQ(got.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(same(got[i], c.stored[i])) << i;
    // The normal is returned as it was given; {0, 0, 2} is not scaled to unit length.
    EXPECT_TRUE(same(p.normal(), c.normal));
  }
  // Too small an array is refused; the count first, then the array.
  Vec3f small[3];
  expectCheckMessages({{"vertex array too small", [&] { return p.getVertices(small, 3) == ZY_E_INVALIDARG; }}});
}

TEST_F(Portals, RefusedPolygonsKeepThePreviousOne) {
  const Portal p = Portal::create(nullptr, Database());
  const Vec3f big[4] = {{-2, -2, 0}, {2, -2, 0}, {2, 2, 0}, {-2, 2, 0}};
  // A valid polygon has to be in place first, otherwise the refusals below would have nothing to
  // preserve.
  ASSERT_EQ(p.setPolygon(4, big, Vec3f{0, 0, 1}), ZY_OK);
  // Three degenerate shapes follow: points on one line, points that coincide, and a real triangle
  // whose area is too small.
  const Vec3f line[3] = {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}};
  const Vec3f point[3] = {{1, 2, 3}, {1, 2, 3}, {1, 2, 3}};
  const Vec3f sliver[3] = {{0, 0, 0}, {0.01f, 0, 0}, {0, 0.01f, 0}};  // area 0.00005
  // The count checks pass a valid array, so the count alone is the reason for the refusal.
  expectCheckMessages({
      {"Not enough vertices", [&] { return p.setPolygon(0, big, Vec3f{0, 0, 1}) == ZY_E_INVALIDARG; }},
      {"Not enough vertices", [&] { return p.setPolygon(2, big, Vec3f{0, 0, 1}) == ZY_E_INVALIDARG; }},
      {"Invalid polygon", [&] { return p.setPolygon(3, line, Vec3f{0, 0, 1}) == ZY_E_INVALIDARG; }},
      {"Invalid polygon", [&] { return p.setPolygon(3, point, Vec3f{0, 0, 1}) == ZY_E_INVALIDARG; }},
      {"Invalid polygon", [&] { return p.setPolygon(3, sliver, Vec3f{0, 0, 1}) == ZY_E_INVALIDARG; }},
  });
  EXPECT_EQ(p.vertexCount(), 4u);
  // A smaller polygon shrinks the box.
  Box3f box = p.box();
  EXPECT_TRUE(same(box.max, Vec3f{2, 2, 0}));
  const Vec3f small[3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  ASSERT_EQ(p.setPolygon(3, small, Vec3f{0, 0, 1}), ZY_OK);
  box = p.box();
  // The box is computed afresh from the new corners. Had they been merged into the old box, its
  // minimum would still be (-2, -2, 0).
  EXPECT_TRUE(same(box.min, Vec3f{0, 0, 0}));
  EXPECT_TRUE(same(box.max, Vec3f{1, 1, 0}));
  // A new portal is visible, intersectable and static.
  EXPECT_TRUE(p.visible());
  EXPECT_TRUE(p.intersectable());
  EXPECT_FALSE(p.collider());
}

// Andrew's monotone chain over 2-D points: the hull counter-clockwise.
std::vector<int> monotoneChain(const std::vector<std::pair<double, double>>& pts) {
  // The hull is built from indices instead of coordinates, so the caller can map each corner back
  // to the original 3-D point.
  std::vector<int> idx(pts.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = (int)i;
  // Orders by x and then by y, which is how std::pair compares; the two passes below depend on
  // this order.
  std::sort(idx.begin(), idx.end(), [&](int a, int b) { return pts[a] < pts[b]; });
  // Twice the signed area of the triangle o, a, b: positive for a left turn, zero for points on a
  // line. For (0,0), (1,0), (0,1) it is 1.
  auto cross = [&](int o, int a, int b) {
    return (pts[a].first - pts[o].first) * (pts[b].second - pts[o].second) -
           (pts[a].second - pts[o].second) * (pts[b].first - pts[o].first);
  };
  // Room for both passes: the lower one leaves at most n entries, and the upper one adds at most n
  // - 1.
  std::vector<int> hull(2 * idx.size());
  size_t k = 0;
  // The lower chain, left to right. A point is dropped when the next one makes a right turn or
  // goes straight on, so points in the middle of an edge do not stay.
  for (int i : idx) {
    while (k >= 2 && cross(hull[k - 2], hull[k - 1], i) <= 0) --k;
    hull[k++] = i;
  }
  // The upper chain, right to left. The loop tests i before lowering it, so it begins at the
  // second to last point; t keeps the finished lower chain from being popped. The list must not be
  // empty, or size() - 1 would wrap.
  for (size_t i = idx.size() - 1, t = k + 1; i-- > 0;) {
    while (k >= t && cross(hull[k - 2], hull[k - 1], idx[i]) <= 0) --k;
    hull[k++] = idx[i];
  }
  // The upper chain ends on the point where the lower one began, so that repeated entry is cut
  // off.
  hull.resize(k - 1);
  return hull;
}

TEST_F(Portals, RandomConvexPolygonsComeBackAsTheirHull) {
  // With a fixed seed the run repeats on the same standard library, and the polygon number in a
  // failure message can be found again.
  std::mt19937 rng(410);
  std::normal_distribution<double> n(0, 1);
  std::uniform_real_distribution<double> radius(0.5, 5), offset(-10, 10);
  const Portal p = Portal::create(nullptr, Database());
  for (int k = 0; k < 300; ++k) {
    // Three independent normal deviates, scaled to unit length, give directions spread evenly over
    // the sphere.
    double nv[3] = {n(rng), n(rng), n(rng)};
    const double nl = std::sqrt(nv[0] * nv[0] + nv[1] * nv[1] + nv[2] * nv[2]);
    for (double& x : nv) x /= nl;
    // u, v, n right-handed: counter-clockwise in (u, v) is counter-clockwise
    // seen from the normal's side.
    double u[3];
    // A helper axis for the cross product: x, unless the normal lies close to x, then y. A helper
    // nearly parallel to the normal would give a u of almost no length.
    const double a[3] = {std::fabs(nv[0]) < 0.9 ? 1.0 : 0.0, std::fabs(nv[0]) < 0.9 ? 0.0 : 1.0, 0.0};
    u[0] = a[1] * nv[2] - a[2] * nv[1];
    u[1] = a[2] * nv[0] - a[0] * nv[2];
    u[2] = a[0] * nv[1] - a[1] * nv[0];
    // u has to be scaled because the helper is in general not perpendicular to the normal. v, the
    // cross product of two perpendicular unit vectors, already has length 1.
    const double ul = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    for (double& x : u) x /= ul;
    const double v[3] = {nv[1] * u[2] - nv[2] * u[1], nv[2] * u[0] - nv[0] * u[2], nv[0] * u[1] - nv[1] * u[0]};
    // Points on an ellipse, at least 0.3 radians apart.
    const int count = 3 + (int)(rng() % 10);
    std::vector<double> angles;
    while ((int)angles.size() < count) {
      const double t = std::uniform_real_distribution<double>(0, 6.283185307179586)(rng);
      bool apart = true;
      // std::remainder measures the gap around the circle: 6.2 and 0.1 differ by 6.1, but the
      // remainder is about -0.18, so they are rightly taken as too close.
      for (double s : angles) apart = apart && std::fabs(std::remainder(t - s, 6.283185307179586)) > 0.3;
      if (apart) angles.push_back(t);
    }
    const double ra = radius(rng), rb = radius(rng), c[3] = {offset(rng), offset(rng), offset(rng)};
    std::vector<Vec3f> given;
    for (double t : angles) {
      const double x = ra * std::cos(t), y = rb * std::sin(t);
      given.push_back(Vec3f{(float)(c[0] + x * u[0] + y * v[0]), (float)(c[1] + x * u[1] + y * v[1]),
                            (float)(c[2] + x * u[2] + y * v[2])});
    }
    // The portal gets the corners in random order and has to find the loop by itself.
    std::shuffle(given.begin(), given.end(), rng);
    const Vec3f normal{(float)nv[0], (float)nv[1], (float)nv[2]};
    ASSERT_EQ(p.setPolygon((u32)given.size(), given.data(), normal), ZY_OK) << k;
    std::vector<std::pair<double, double>> projected;
    // The rounded float points are projected back onto u and v, so the reference hull is computed
    // from the same values the portal received.
    for (const Vec3f& g : given) {
      const double d[3] = {g.x - c[0], g.y - c[1], g.z - c[2]};
      projected.emplace_back(d[0] * u[0] + d[1] * u[1] + d[2] * u[2], d[0] * v[0] + d[1] * v[1] + d[2] * v[2]);
    }
    const std::vector<int> hull = monotoneChain(projected);
    // Distinct points on an ellipse are all corners of their hull. A smaller hull would mean that
    // the test's own data or reference is wrong, not the portal.
    ASSERT_EQ(hull.size(), given.size()) << k;
    const std::vector<Vec3f> got = verticesOf(p);
    ASSERT_EQ(got.size(), given.size());
    // The same cycle, from wherever the stored loop starts.
    size_t start = 0;
    while (start < hull.size() && !same(got[0], given[hull[start]])) ++start;
    // If the first stored corner matches none of the given points, start has run to the end and
    // the comparison below would mean nothing. The match is exact because the portal is expected
    // to return the corners unchanged.
    ASSERT_LT(start, hull.size()) << k;
    // Walks both loops in the same direction and wraps at the end: with 4 corners and start 3, i =
    // 1 compares with hull[0]. A reversed loop fails here.
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_TRUE(same(got[i], given[hull[(start + i) % hull.size()]])) << "polygon " << k << " vertex " << i;
  }
}

class PortalInstances : public WorldApiTest {
protected:
  // The tests share one square frame and two zones, so instances on both sides can use the same
  // portal.
  void SetUp() override {
    WorldApiTest::SetUp();
    db = Database(path("doors.zy").c_str(), 3);
    portal = Portal::create("frame", db);
    const Vec3f square[4] = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
    ASSERT_EQ(portal.setPolygon(4, square, Vec3f{0, 0, 1}), ZY_OK);
    hall = Zone::create("hall", db);
    yard = Zone::create("yard", db);
  }
  // The fixture's object handles go first, then the database, then the base fixture.
  void TearDown() override {
    portal = Portal();
    hall = yard = Zone();
    db = Database();
    WorldApiTest::TearDown();
  }
  static bool modified(const PortalInstance& p) { return Zy::implOf<ZytPortalInstance>(p)->isModified(); }
  // Clears the modified flag, so that a later true value comes from the call being tested.
  static void settle(const PortalInstance& p) { Zy::implOf<ZytPortalInstance>(p)->setModified(false); }

  Database db;
  Portal portal;
  Zone hall, yard;
};

TEST_F(PortalInstances, LinkStates) {
  const PortalInstance a = PortalInstance::create("a", portal, hall.root(), db);
  ASSERT_TRUE(a.isValid());
  EXPECT_FALSE(a.neighbour().isValid());
  EXPECT_EQ(a.neighbourName(), "");
  EXPECT_TRUE(a.active());
  EXPECT_TRUE(a.loadThrough());

  struct Step {
    const char* what;
    std::function<ZyResult()> call;
    const char* neighbour;  // the name of the neighbour found, or null
    // The expected neighbourName() after the call, which can be set even while no such neighbour
    // is found.
    const char* name;
    // Whether the call must set the modified flag; a call that leaves the link as it was must not.
    bool marks;
  };
  PortalInstance later;
  // The steps run in order on the same instance, each from the state the last one left. A name is
  // kept and looked up when the neighbour is asked for, so "b" resolves once it exists without a
  // being marked. Finding "c" too early yields null, and setting null clears the name as well.
  const std::vector<Step> steps = {
      {"by name, not there yet", [&] { return a.setNeighbourName("b"); }, nullptr, "b", true},
      {"the same name again", [&] { return a.setNeighbourName("b"); }, nullptr, "b", false},
      {"once made, found", [&] {
         later = PortalInstance::create("b", portal, yard.root(), db);
         return ZY_OK;
       }, "b", "b", false},
      {"by reference", [&] { return a.setNeighbour(PortalInstance::find("c")); }, nullptr, "", true},
      {"c by reference", [&] {
         // The returned handle is dropped at once, and the find in the next line shows that the
         // instance can still be reached by name.
         PortalInstance::create("c", portal, yard.root(), db);
         return a.setNeighbour(PortalInstance::find("c"));
       }, "c", "c", true},
      {"the same reference", [&] { return a.setNeighbour(PortalInstance::find("c")); }, "c", "c", false},
      {"another name drops the reference", [&] { return a.setNeighbourName("d"); }, nullptr, "d", true},
      {"null unlinks", [&] { return a.setNeighbour(PortalInstance()); }, nullptr, "", true},
      {"an empty name", [&] { return a.setNeighbourName(""); }, nullptr, "", false},
  };
  for (const Step& s : steps) {
    settle(a);
    EXPECT_EQ(s.call(), ZY_OK) << s.what;
    EXPECT_EQ(modified(a), s.marks) << s.what;
    const PortalInstance n = a.neighbour();
    if (s.neighbour) {
      EXPECT_EQ(n, PortalInstance::find(s.neighbour)) << s.what;
    } else {
      EXPECT_FALSE(n.isValid()) << s.what;
    }
    EXPECT_EQ(a.neighbourName(), s.name) << s.what;
  }
  // Switching crossing off leaves residency alone.
  EXPECT_EQ(a.setActive(false), ZY_OK);
  EXPECT_FALSE(a.active());
  EXPECT_TRUE(a.disabled());
  EXPECT_TRUE(a.loadThrough());
  // The first round has a valid portal but no group, the second a valid group but no portal;
  // either one missing is enough for a refusal.
  for (int which = 0; which < 2; ++which) {
    Utils::clearLastError();
    EXPECT_FALSE(PortalInstance::create("e", which ? Portal() : portal, which ? hall.root() : Group(), db).isValid());
    EXPECT_EQ(Utils::lastError(), ZY_E_NULL_HANDLE);
  }
  EXPECT_FALSE(PortalInstance::find("e").isValid());
  // Only "a" was placed in the hall. The second refused creation named this same group and must
  // not have left an instance in it.
  EXPECT_EQ(hall.root().instances().count(), 1u);
}

TEST_F(PortalInstances, LoadThroughTurnsResidencyAtOnce) {
  const PortalInstance a = PortalInstance::create("a", portal, hall.root(), db);
  const PortalInstance b = PortalInstance::create("b", portal, yard.root(), db);
  ASSERT_EQ(a.setNeighbour(b), ZY_OK);
  ASSERT_EQ(b.setNeighbour(a), ZY_OK);
  // Activating the hall brings in the yard through the linked portal instance, which is the
  // starting point for the switch below.
  activate(hall.root(), 1);
  const ZytOIDRefBase& yardRecord = Zy::recordOf(yard);
  EXPECT_TRUE(world->isCellActive(yardRecord));
  // The yard drops out within the call itself, with no world step in between, and crossing stays
  // enabled. The switch is thus independent of setActive, and turning it back on restores the yard
  // just as directly.
  EXPECT_EQ(a.setLoadThrough(false), ZY_OK);
  EXPECT_FALSE(a.loadThrough());
  EXPECT_TRUE(a.active());
  EXPECT_FALSE(world->isCellActive(yardRecord));
  EXPECT_EQ(a.setLoadThrough(true), ZY_OK);
  EXPECT_TRUE(world->isCellActive(yardRecord));
}

}  // namespace
