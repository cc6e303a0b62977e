// The waypoint graph over small worlds: its links against a slab test of the
// occluding boxes, the chains it walks against networkx's shortest chains
// over the same links, and its edge cases.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "api/world_fixture.h"
#include "demo/waypoints.h"
#include "support/allocsweep.h"
#include "support/tools.h"

namespace {

// Whether the segment from p to q meets the box (slab test in doubles).
bool segmentMeetsBox(const Vec3f& p, const Vec3f& q, const Box3f& b) {
  // The segment is p + t * (q - p), and [t0, t1] is the part of it inside the slabs tested so far.
  // From (0, 0, 0) to (5, 0, 5) with a box of x 4 to 6 and z -2 to 2, x leaves t 0.8 to 1 and z
  // then lowers t1 to 0.4, so the interval is empty and the segment misses.
  double t0 = 0, t1 = 1;
  const double o[3] = {p.x, p.y, p.z}, d[3] = {q.x - p.x, q.y - p.y, q.z - p.z};
  const double lo[3] = {b.min.x, b.min.y, b.min.z}, hi[3] = {b.max.x, b.max.y, b.max.z};
  for (int a = 0; a < 3; ++a) {
    // A segment parallel to this slab can't be divided by d[a]: it is either outside for its whole
    // length or not limited by this axis. A point on the face counts as inside.
    if (d[a] == 0) {
      if (o[a] < lo[a] || o[a] > hi[a]) return false;
      continue;
    }
    double ta = (lo[a] - o[a]) / d[a], tb = (hi[a] - o[a]) / d[a];
    // With a negative direction the far face is met first, so the two are put in order.
    if (ta > tb) std::swap(ta, tb);
    t0 = std::max(t0, ta);
    t1 = std::min(t1, tb);
    if (t0 > t1) return false;
  }
  return true;
}

// How far the segment stays clear of the box's surface: small values are
// grazing rays, whose answer the model may not share.
double clearance(const Vec3f& p, const Vec3f& q, const Box3f& b) {
  Box3f grown{{b.min.x - 0.01f, b.min.y - 0.01f, b.min.z - 0.01f}, {b.max.x + 0.01f, b.max.y + 0.01f, b.max.z + 0.01f}};
  Box3f shrunk{{b.min.x + 0.01f, b.min.y + 0.01f, b.min.z + 0.01f}, {b.max.x - 0.01f, b.max.y - 0.01f, b.max.z - 0.01f}};
  // The result is a flag, not a distance: 1.0 when the boxes 0.01 larger and 0.01 smaller give the
  // same answer, 0.0 when the segment passes so close to the surface that they differ.
  return segmentMeetsBox(p, q, grown) == segmentMeetsBox(p, q, shrunk) ? 1.0 : 0.0;
}

// Builds each world in code and keeps the occluders' boxes beside it, so that the slab test judges
// the same geometry as the graph. The graph is one shared instance, hence its release on both
// sides of each test.
class WaypointTest : public WorldApiTest {
protected:
  void SetUp() override {
    WorldApiTest::SetUp();
    WaypointGraph::release();
    db = Zy::Database(path("level.zy").c_str(), 3);
    ASSERT_TRUE(db.isValid());
    zone = Zy::Zone::create("zone_owlift01", db);
    root = zone.root();
  }
  void TearDown() override {
    // The graph goes first, then the handles into the database, then the database, all before the
    // base fixture's own teardown.
    WaypointGraph::release();
    root = Zy::Group();
    zone = Zy::Zone();
    db = Zy::Database();
    WorldApiTest::TearDown();
  }

  Zy::Group waypoint(const Vec3f& at, const Zy::Group& parent) {
    const Zy::Group g = Zy::Group::create(nullptr, parent, db);
    g.setLocalPosition(at);
    return g;
  }
  // No position is set on the instance, so the box is recorded in the same coordinates that the
  // waypoints under root use.
  void occluder(const Box3f& box) {
    const Zy::Region region = Zy::Region::create(nullptr, box, db);
    region.setIntersectable(true);
    Zy::Instance::create(nullptr, region, root, db);
    boxes.push_back(box);
  }

  Zy::Database db;
  Zy::Zone zone;
  Zy::Group root;
  std::vector<Box3f> boxes;
};

}  // namespace

TEST_F(WaypointTest, ChainsAreTheShortestChainsNetworkxFindsOverTheLinks) {
  for (unsigned seed : {1u, 7u, 42u}) {
    // A zone of the seed's own.
    WaypointGraph::release();
    // The boxes of the last seed stay behind in its zone; left in the list, they would block links
    // in the model alone.
    boxes.clear();
    const std::string name = "zone_seed" + std::to_string(seed);
    root = Zy::Zone::create(name.c_str(), db).root();
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> place(-20, 20), size(1, 6);
    for (int i = 0; i < 8; ++i) {
      const Vec3f c{place(rng), 0, place(rng)};
      const float ex = size(rng), ez = size(rng);
      // The boxes reach from -5 to 5 in height and the waypoints below stay within -2 to 2, so no
      // link can pass over or under a box.
      occluder(Box3f{{c.x - ex, -5, c.z - ez}, {c.x + ex, 5, c.z + ez}});
    }
    std::vector<Zy::Group> nodes;
    std::vector<Vec3f> at;
    // Points in a box or within 0.5 of its sides are drawn again, until 14 are found. nodes and at
    // grow together and share their index.
    while (nodes.size() < 14) {
      const Vec3f p{place(rng), place(rng) * 0.1f, place(rng)};
      bool inside = false;
      for (const Box3f& b : boxes)
        inside = inside || (p.x > b.min.x - 0.5f && p.x < b.max.x + 0.5f && p.z > b.min.z - 0.5f && p.z < b.max.z + 0.5f);
      if (inside) continue;
      nodes.push_back(waypoint(p, root));
      at.push_back(p);
    }
    activate(root);
    WaypointGraph* graph = WaypointGraph::instance();
    for (const Zy::Group& g : nodes) graph->addWaypoint(g);
    // Built explicitly because linkLength is read before the first nextWaypoint, which would
    // otherwise build the graph on demand.
    graph->build();

    const size_t n = nodes.size();
    std::ostringstream links;
    // The oracle's input is the node count, then one "i j length" line for each link. These are
    // the graph's own links, so the oracle judges the choice of chain and the slab test judges the
    // links.
    links << n << "\n";
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < n; ++j) {
        if (i == j) continue;
        bool blocked = false, grazing = false;
        for (const Box3f& b : boxes) {
          blocked = blocked || segmentMeetsBox(at[i], at[j], b);
          grazing = grazing || clearance(at[i], at[j], b) == 0.0;
        }
        // A negative length means that there is no link.
        const float length = graph->linkLength(nodes[i], nodes[j]);
        if (!grazing) {
          EXPECT_EQ(length >= 0, !blocked) << seed << ": " << i << " -> " << j;
        }
        if (length >= 0) {
          EXPECT_NEAR(length, std::sqrt(Vec3f::distanceSquared(at[i], at[j])), 1e-4);
          EXPECT_EQ(graph->linkLength(nodes[j], nodes[i]), length);
          if (i < j) links << i << " " << j << " " << length << "\n";
        }
      }
    }
    // mkstemp writes the final name over the X's, so this must be a writable array.
    char file[] = "/tmp/zydemo_linksXXXXXX";
    const int fd = mkstemp(file);
    ASSERT_GE(fd, 0);
    const std::string text = links.str();
    ASSERT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    close(fd);
    std::istringstream oracle(commandOutput(std::string("/usr/bin/python3 " ZY_SOURCE_DIR
                                                        "/tests/demo/waypoint_oracle.py < ") + file));
    unlink(file);
    int reachable = 0;
    // The oracle's answer is read as n * n words in row order, 196 for 14 nodes. The diagonal's
    // word is read too, before the i == j case, or later pairs would get the wrong length.
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < n; ++j) {
        std::string word;
        ASSERT_TRUE(oracle >> word) << "networkx gave too few lengths";
        const double expected = word == "inf" ? INFINITY : std::stod(word);
        if (i == j || std::isinf(expected)) {
          EXPECT_FALSE(graph->nextWaypoint(nodes[i], nodes[j]).isValid()) << i << " -> " << j;
          continue;
        }
        ++reachable;
        double walked = 0;
        Zy::Group from = nodes[i];
        size_t steps = 0;
        // A shortest chain takes at most n - 1 steps, so the bound stops a walk that goes in
        // circles and the arrival check then reports it.
        while (!(from == nodes[j]) && steps <= n) {
          const Zy::Group next = graph->nextWaypoint(from, nodes[j]);
          ASSERT_TRUE(next.isValid()) << seed << ": " << i << " -> " << j;
          const float length = graph->linkLength(from, next);
          ASSERT_GE(length, 0.0f) << "a step along no link";
          walked += length;
          from = next;
          ++steps;
        }
        EXPECT_TRUE(from == nodes[j]) << "the chain does not arrive";
        // Lengths are compared, not nodes, so a different chain of equal length passes.
        EXPECT_NEAR(walked, expected, 1e-4 * std::max(1.0, expected)) << seed << ": " << i << " -> " << j;
      }
    }
    // The scenes are neither fully open nor fully closed.
    EXPECT_GT(reachable, 0);
  }
}

TEST_F(WaypointTest, EdgeCasesOfTheGraph) {
  WaypointGraph* graph = WaypointGraph::instance();
  EXPECT_FALSE(graph->nearestWaypoint(Vec3f{0, 0, 0}).isValid());
  const Zy::Group a = waypoint(Vec3f{0, 0, 0}, root);
  const Zy::Group b = waypoint(Vec3f{5, 0, 5}, root);
  const Zy::Group c = waypoint(Vec3f{10, 0, 0}, root);
  EXPECT_FALSE(graph->nextWaypoint(a, b).isValid()) << "no nodes yet";
  // Between a and c, below the line through b.
  occluder(Box3f{{4, -2, -2}, {6, 2, 2}});
  // Two that see each other, apart from the rest.
  occluder(Box3f{{-30, -2, 18}, {30, 2, 22}});
  const Zy::Group d = waypoint(Vec3f{0, 0, 40}, root);
  const Zy::Group e = waypoint(Vec3f{8, 0, 40}, root);
  activate(root);
  for (const Zy::Group& g : {a, b, c, d, e}) graph->addWaypoint(g);
  // Ties keep the earlier node: (5, 0, 0) is 5 from a, b and c.
  EXPECT_TRUE(graph->nearestWaypoint(Vec3f{2.5f, 0, 0}) == a);
  EXPECT_TRUE(graph->nearestWaypoint(Vec3f{7.5f, 0, 0}) == c);
  EXPECT_TRUE(graph->nearestWaypoint(Vec3f{5, 0, 0}) == a);
  EXPECT_TRUE(graph->nearestWaypoint(Vec3f{6, 0, 39}) == e);

  // The nearest-waypoint queries above don't need links and leave the graph unbuilt; the first
  // nextWaypoint below builds it.
  EXPECT_FALSE(graph->isBuilt());
  EXPECT_TRUE(graph->nextWaypoint(a, c) == b);
  EXPECT_TRUE(graph->nextWaypoint(c, a) == b);
  EXPECT_TRUE(graph->nextWaypoint(a, b) == b);
  EXPECT_TRUE(graph->nextWaypoint(b, a) == a);
  EXPECT_TRUE(graph->nextWaypoint(d, e) == e);
  EXPECT_TRUE(graph->nextWaypoint(e, d) == d);
  EXPECT_FALSE(graph->nextWaypoint(a, a).isValid());
  EXPECT_FALSE(graph->nextWaypoint(a, d).isValid()) << "a separate group of nodes";
  EXPECT_FALSE(graph->nextWaypoint(a, Zy::Group()).isValid());
  EXPECT_TRUE(graph->isBuilt());

  graph->addWaypoint(b);
  EXPECT_TRUE(graph->isBuilt()) << "a node already present";
  const Zy::Group nowhere = Zy::Group::create(nullptr, Zy::Group(), db);
  graph->addWaypoint(nowhere);
  EXPECT_EQ(graph->nodeCount(), 5u);
  EXPECT_TRUE(graph->isBuilt()) << "a group in no zone";
  const Zy::Group f = waypoint(Vec3f{0, 0, 10}, root);
  // A really new node makes the built links out of date, and the next query builds them again.
  // From a to c by f is 10 + 14.14, against 14.14 by b.
  graph->addWaypoint(f);
  EXPECT_FALSE(graph->isBuilt());
  EXPECT_TRUE(graph->nextWaypoint(a, c) == b) << "the detour by f is longer";
  // b lies on the straight line from f to c, so the way by b is as long as the direct link; the
  // direct step is expected.
  EXPECT_TRUE(graph->nextWaypoint(f, c) == c);
}

// Built with each request refused in turn: the next waypoint of a whole
// graph, or none with nothing built (the next call starts over), never a
// crash or an answer from a graph half built. a and c see each other only
// round the box, by b.
TEST_F(WaypointTest, WithoutMemoryTheGraphIsBuiltWholeOrNotAtAll) {
  const Zy::Group a = waypoint(Vec3f{0, 0, 0}, root);
  const Zy::Group b = waypoint(Vec3f{5, 0, 5}, root);
  const Zy::Group c = waypoint(Vec3f{10, 0, 0}, root);
  occluder(Box3f{{4, -2, -2}, {6, 2, 2}});
  activate(root);
  const float side = std::sqrt(50.0f);
  allocsweep::sweep("waypoint graph", [&](const allocsweep::Run& run) {
    WaypointGraph* graph = nullptr;
    {
      // The refusals are meant for the build inside nextWaypoint, so the set-up is kept out of
      // them in a block of its own.
      allocsweep::Unrefused own;
      // Each run must start unbuilt: the checks at the end of the run before leave a whole graph,
      // which would answer without building.
      WaypointGraph::release();
      graph = WaypointGraph::instance();
      ASSERT_NE(graph, nullptr);
      for (const Zy::Group& g : {a, b, c}) ASSERT_TRUE(graph->addWaypoint(g));
    }
    const Zy::Group next = graph->nextWaypoint(a, c);
    // Read before the later queries, which build the graph and would hide the state the refusal
    // left.
    const bool built = graph->isBuilt();
    run.recover();
    if (next.isValid()) {
      EXPECT_TRUE(next == b);
      EXPECT_TRUE(built);
    } else {
      // No answer is acceptable only in a run whose refusal really took place.
      EXPECT_TRUE(run.reached());
      EXPECT_FALSE(built);
      EXPECT_LT(graph->linkLength(a, b), 0.0f) << "a link of a graph half built";
    }
    // With memory back the graph is whole.
    EXPECT_TRUE(graph->nextWaypoint(a, c) == b);
    EXPECT_TRUE(graph->nextWaypoint(c, a) == b);
    EXPECT_NEAR(graph->linkLength(a, b), side, 1e-4);
    EXPECT_LT(graph->linkLength(a, c), 0.0f);
  });
}
