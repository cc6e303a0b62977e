// Zone and instance queries against brute force: random scenes of region
// boxes and meshes of random triangles under rotated groups in two zones
// joined by portals. Box queries equal a test of every instance's world
// box, each instance once; ray queries equal a double-precision test of
// every instance (slabs of the boxes, the meshes' front faces) in t, point
// and instance; the flags of the ray queries in one table.
#include <algorithm>
#include <array>
#include <set>

#include "support/allocsweep.h"
#include "support/sweeptools.h"
#include "world/mesh.h"
#include "world/surface.h"
#include "world_fixture.h"

namespace {

using Zy::Concept;
using Zy::Database;
using Zy::Geom;
using Zy::Group;
using Zy::Instance;
using Zy::List;
using Zy::Object;
using Zy::Portal;
using Zy::PortalInstance;
using Zy::Region;
using Zy::Sid;
using Zy::Zone;
using Zy::ZoneHit;

// A row-vector rigid transform in double precision.
struct Frame {
  // Row i is where local axis i points in the parent's space; a point is multiplied from the left.
  double r[3][3];
  double t[3];
  Frame() : r{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}, t{0, 0, 0} {}
  // this x parent
  Frame then(const Frame& p) const {
    // The local offset is turned by the parent before the parent's own offset is added. With a
    // local offset (1, 0, 0) and a parent at (10, 0, 0) that turns x to y, the result is (10, 1,
    // 0).
    Frame out;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) out.r[i][j] = r[i][0] * p.r[0][j] + r[i][1] * p.r[1][j] + r[i][2] * p.r[2][j];
    for (int j = 0; j < 3; ++j) out.t[j] = t[0] * p.r[0][j] + t[1] * p.r[1][j] + t[2] * p.r[2][j] + p.t[j];
    return out;
  }
  void point(const double in[3], double out[3]) const {
    for (int j = 0; j < 3; ++j) out[j] = in[0] * r[0][j] + in[1] * r[1][j] + in[2] * r[2][j] + t[j];
  }
  // The inverse mapping of a point / a direction (the rotation is
  // orthonormal).
  void localPoint(const double in[3], double out[3]) const {
    // The offset comes off before the rotation is undone, the reverse of the order in point().
    const double d[3] = {in[0] - t[0], in[1] - t[1], in[2] - t[2]};
    localDirection(d, out);
  }
  // Multiplies by the transpose. Lengths are kept, so a ray parameter found in local space is also
  // the one in world space.
  void localDirection(const double in[3], double out[3]) const {
    for (int i = 0; i < 3; ++i) out[i] = in[0] * r[i][0] + in[1] * r[i][1] + in[2] * r[i][2];
  }
};

// Expects q to have unit length; nothing here normalises it. A quarter turn about z, (0, 0, s, s)
// with s * s = 0.5, gives the first row (0, 1, 0), so x turns to y.
Frame frameOf(const Vec3f& t, const Quat4f& q) {
  const double x = q.x, y = q.y, z = q.z, w = q.w;
  Frame f;
  // Row-vector rotation of a unit quaternion.
  const double m[3][3] = {{1 - 2 * (y * y + z * z), 2 * (x * y + w * z), 2 * (x * z - w * y)},
                          {2 * (x * y - w * z), 1 - 2 * (x * x + z * z), 2 * (y * z + w * x)},
                          {2 * (x * z + w * y), 2 * (y * z - w * x), 1 - 2 * (x * x + y * y)}};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) f.r[i][j] = m[i][j];
  f.t[0] = t.x;
  f.t[1] = t.y;
  f.t[2] = t.z;
  return f;
}

// Four normal deviates scaled to length one are spread evenly over all rotations; even deviates in
// a cube would favour its corners.
Quat4f randomUnit(std::mt19937& rng) {
  std::normal_distribution<double> n(0, 1);
  double v[4], l = 0;
  for (double& x : v) {
    x = n(rng);
    l += x * x;
  }
  l = std::sqrt(l);
  return Quat4f{(float)(v[0] / l), (float)(v[1] / l), (float)(v[2] / l), (float)(v[3] / l)};
}

struct ModelGroup {
  // Otherwise an index into the groups that is lower than this group's own, so the parent's world
  // frame is ready when the child's is worked out.
  int parent;  // -1: the zone's root
  Frame world;
  Group group;
};

struct ModelShape {
  // In the shape's local space, before the group's transform.
  Box3f box;
  bool intersectable;
  Geom geom;
  // A mesh's triangles (three corners each, counter-clockwise seen from
  // the front); none for a region.
  std::vector<std::array<Vec3f, 3>> triangles;
};

struct ModelInstance {
  int zone;
  // An index into the fixture's groups, which count through both zones.
  int group;
  // An index into the shapes, or -1 for a portal instance, which has no model shape.
  int shape;
  // True only if the shape and the instance both allow rays to hit.
  bool intersectable;
  bool crate;
  Instance instance;
  double lo[3], hi[3];  // the world box
};

// Keeps a plain model of the scene in double precision beside the real one. build() feeds the same
// random numbers to both, and the tests then compare the engine's answers with loops over the
// model.
class ZoneQueries : public WorldApiTest {
protected:
  void SetUp() override {
    WorldApiTest::SetUp();
    db = Database(path("scene.zy").c_str(), 3);
    zones[0] = Zone::create("a", db);
    zones[1] = Zone::create("b", db);
    crate = Concept::create("Crate", Concept(), db);
  }
  // The handles are dropped before the base class resets the world, and the database goes after
  // everything that was created in it.
  void TearDown() override {
    groups.clear();
    shapes.clear();
    instances.clear();
    portals[0] = portals[1] = PortalInstance();
    zones[0] = zones[1] = Zone();
    crate = Concept();
    db = Database();
    WorldApiTest::TearDown();
  }

  // All numbers come from the caller's generator in a fixed order, so a seed always gives the same
  // scene. Adding or removing one draw changes everything after it, and with it the rays and boxes
  // drawn later.
  void build(std::mt19937& rng) {
    std::uniform_real_distribution<float> pos(0, 40), size(0.2f, 4.0f), half(-3, 3);
    for (int i = 0; i < 13; ++i) {
      ModelShape s;
      const Vec3f c{half(rng), half(rng), half(rng)};
      const Vec3f e{size(rng), size(rng), size(rng)};
      s.box = Box3f{{c.x - e.x, c.y - e.y, c.z - e.z}, {c.x + e.x, c.y + e.y, c.z + e.z}};
      // Shapes 0, 4, 8 and 12 can't be hit, whatever their instances say; that leaves the meshes
      // 10 and 11 for the rays.
      s.intersectable = i % 4 != 0;
      if (i < 10) {
        s.geom = Region::create(nullptr, s.box, db);
      } else {
        // Six triangles with corners anywhere in the box; the box becomes
        // their bounds.
        std::uniform_real_distribution<float> u(0, 1);
        for (int t = 0; t < 6; ++t) {
          std::array<Vec3f, 3> tri;
          for (Vec3f& p : tri)
            p = Vec3f{s.box.min.x + 2 * e.x * u(rng), s.box.min.y + 2 * e.y * u(rng), s.box.min.z + 2 * e.z * u(rng)};
          s.triangles.push_back(tri);
        }
        s.geom = meshOf(s.triangles);
        // Random corners seldom reach the sides of the box they were drawn in, so keeping that box
        // would make the expected world boxes too large.
        s.box = boundsOf(s.triangles);
      }
      EXPECT_EQ(s.geom.setIntersectable(s.intersectable), ZY_OK);
      shapes.push_back(s);
    }
    for (int z = 0; z < 2; ++z) {
      // 0 for the first zone and 16 for the second; parents are drawn from here on, so a group
      // never hangs under a group of the other zone.
      const int first = (int)groups.size();
      for (int i = 0; i < 16; ++i) {
        ModelGroup g;
        const int count = (int)groups.size() - first;
        // The first group of a zone always goes under the root; testing count first also avoids a
        // remainder by zero. Later groups get an earlier group as parent about two times in three,
        // which makes chains of several rotations.
        g.parent = count && rng() % 3 ? first + (int)(rng() % count) : -1;
        const Vec3f t = g.parent < 0 ? Vec3f{pos(rng), pos(rng), pos(rng)} : Vec3f{half(rng), half(rng), half(rng)};
        const Quat4f q = randomUnit(rng);
        g.group = Group::create(nullptr, g.parent < 0 ? zones[z].root() : groups[g.parent].group, db);
        EXPECT_EQ(g.group.setLocalPosition(t), ZY_OK);
        EXPECT_EQ(g.group.setLocalOrientation(q), ZY_OK);
        const Frame local = frameOf(t, q);
        // Reads the parent's finished world frame, which works because parents come before their
        // children.
        g.world = g.parent < 0 ? local : local.then(groups[g.parent].world);
        groups.push_back(g);
      }
      for (int i = 0; i < 50; ++i) {
        ModelInstance m;
        m.zone = z;
        m.group = first + (int)(rng() % 16);
        m.shape = (int)(rng() % shapes.size());
        m.crate = rng() % 3 == 0;
        const std::string name = "thing" + std::to_string(z) + "_" + std::to_string(i);
        m.instance = Instance::create(rng() % 2 ? name.c_str() : nullptr, shapes[m.shape].geom, groups[m.group].group, db);
        // The generator is only asked when the shape can be hit. About one in five of those
        // instances is then switched off on its own.
        m.intersectable = shapes[m.shape].intersectable && rng() % 5 != 0;
        if (!m.intersectable) {
          EXPECT_EQ(m.instance.setIntersectable(false), ZY_OK);
        }
        // Only a named instance is put under the Crate concept; for a nameless one the flag is
        // taken back, so that the model agrees with the scene.
        if (m.crate && m.instance.name() != "") {
          EXPECT_EQ(Concept::of(m.instance).addParent(crate), ZY_OK);
        } else {
          m.crate = false;
        }
        // Needs the shape and group indices set above, and must come before the instance is copied
        // into the list.
        worldBox(m);
        instances.push_back(m);
      }
    }
    // The zones see each other through a pair of portals far from the
    // boxes; the portal instances are in the lists too.
    const Vec3f square[4] = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
    const Portal portal = Portal::create(nullptr, db);
    EXPECT_EQ(portal.setPolygon(4, square, Vec3f{0, 0, 1}), ZY_OK);
    for (int z = 0; z < 2; ++z) {
      ModelGroup g;
      g.parent = -1;
      g.group = Group::create(nullptr, zones[z].root(), db);
      EXPECT_EQ(g.group.setLocalPosition(Vec3f{200, 200, 200}), ZY_OK);
      g.world = frameOf(Vec3f{200, 200, 200}, Quat4f{0, 0, 0, 1});
      groups.push_back(g);
      const std::string name = z ? "doorB" : "doorA";
      portals[z] = PortalInstance::create(name.c_str(), portal, g.group, db);
      EXPECT_EQ(Concept::of(portals[z]).addParent(crate), ZY_OK);
      ModelInstance m;
      m.zone = z;
      m.group = (int)groups.size() - 1;
      // slabHit() answers no hit for this value. The random rays can't reach these portals: they
      // start within 0 to 40 and are at most 40 long.
      m.shape = -1;
      m.intersectable = true;
      m.crate = true;
      m.instance = portals[z];
      const double c[3] = {200, 200, 200};
      // The square spans one unit each way in x and y and is flat in z, and its group isn't
      // turned, so the box is 199 to 201 twice and exactly 200 in z.
      for (int k = 0; k < 3; ++k) {
        m.lo[k] = c[k] - (k < 2 ? 1 : 0);
        m.hi[k] = c[k] + (k < 2 ? 1 : 0);
      }
      instances.push_back(m);
    }
    // Each side is linked to the other by its own call.
    EXPECT_EQ(portals[0].setNeighbour(portals[1]), ZY_OK);
    EXPECT_EQ(portals[1].setNeighbour(portals[0]), ZY_OK);
    // Each zone gets a scope of its own with depth 0, so neither depends on the portal to become
    // active. This comes after the links, so the stepping sees the finished scene.
    activate(zones[0].root());
    activate(zones[1].root());
    ASSERT_TRUE(instances[0].instance.inScope());
  }

  // A transient mesh of the triangles, one wedge per corner.
  static Geom meshOf(const std::vector<std::array<Vec3f, 3>>& triangles) {
    ZytMesh* mesh = new ZytMesh();
    const Geom handle = Zy::handleFor<Geom>(mesh->record());
    const ZytOIDRef<> surface((new ZytSurface())->record());
    const u8 index = (u8)mesh->getSurfaceIndex(surface);
    for (const std::array<Vec3f, 3>& tri : triangles) {
      u16 w[3];
      // Each corner gets its own position and wedge, nothing is shared: six triangles make 18 of
      // each. The corners go in unchanged order, since the winding decides which side is the
      // front.
      for (int k = 0; k < 3; ++k)
        w[k] = (u16)mesh->allocWedge(ZytWedge((u16)mesh->addPosition(tri[k]), Vec3f{0, 1, 0}, 0xFFFFFFFFu, 0, 0));
      mesh->addTriangle(w[0], w[1], w[2], index);
    }
    return handle;
  }
  static Box3f boundsOf(const std::vector<std::array<Vec3f, 3>>& triangles) {
    // Starts inside out, so that the first corner sets both ends; an empty list would leave it
    // that way.
    Box3f b{{1e30f, 1e30f, 1e30f}, {-1e30f, -1e30f, -1e30f}};
    for (const std::array<Vec3f, 3>& tri : triangles)
      for (const Vec3f& p : tri)
        for (int k = 0; k < 3; ++k) {
          (&b.min.x)[k] = std::min((&b.min.x)[k], (&p.x)[k]);
          (&b.max.x)[k] = std::max((&b.max.x)[k], (&p.x)[k]);
        }
    return b;
  }

  // The bounds of the eight turned corners of the local box. For a mesh this is the box around its
  // turned bounds, which can be larger than the box around its turned triangles. The shape index
  // must not be -1.
  void worldBox(ModelInstance& m) {
    const Box3f& b = shapes[m.shape].box;
    const Frame& f = groups[m.group].world;
    for (int k = 0; k < 3; ++k) {
      m.lo[k] = 1e30;
      m.hi[k] = -1e30;
    }
    for (int c = 0; c < 8; ++c) {
      // The three bits of c pick the side for x, y and z: c = 5 takes the maximum x, the minimum y
      // and the maximum z.
      const double p[3] = {c & 1 ? b.max.x : b.min.x, c & 2 ? b.max.y : b.min.y, c & 4 ? b.max.z : b.min.z};
      double w[3];
      f.point(p, w);
      for (int k = 0; k < 3; ++k) {
        m.lo[k] = std::min(m.lo[k], w[k]);
        m.hi[k] = std::max(m.hi[k], w[k]);
      }
    }
  }

  // Boxes that only touch count as overlapping: 0 to 1 meets 1 to 2, as the comparisons are
  // strict.
  static bool overlaps(const double lo[3], const double hi[3], const double qlo[3], const double qhi[3]) {
    for (int k = 0; k < 3; ++k)
      if (hi[k] < qlo[k] || qhi[k] < lo[k]) return false;
    return true;
  }

  // The instances of the zones whose world boxes overlap the box.
  std::multiset<Sid> expectedInBox(const double lo[3], const double hi[3], std::set<int> zonesSeen,
                                   bool cratesOnly) const {
    // A multiset, so that an instance reported twice makes the comparison fail where a set would
    // hide it.
    std::multiset<Sid> out;
    for (const ModelInstance& m : instances)
      if (zonesSeen.count(m.zone) && overlaps(m.lo, m.hi, lo, hi) && (!cratesOnly || m.crate))
        out.insert(m.instance.sid());
    return out;
  }

  static std::multiset<Sid> setOf(const List& list) {
    std::multiset<Sid> out;
    for (u32 i = 0; i < list.count(); ++i) out.insert(list.item(i).sid());
    return out;
  }

  // The nearest front-face hit of a ray on a triangle, in double
  // precision, within [0, maxT].
  static bool triangleHit(const std::array<Vec3f, 3>& tri, const double o[3], const double d[3], double maxT,
                          double& t) {
    double p[3][3];
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 3; ++k) p[c][k] = (&tri[c].x)[k];
    const double e1[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
    const double e2[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
    // The normal is left at its natural length: the length cancels out in t, and the edge tests
    // only look at signs.
    const double n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
    const double dn = n[0] * d[0] + n[1] * d[1] + n[2] * d[2];
    // Refuses triangles seen from behind or edge-on, and so keeps the division below away from
    // zero.
    if (dn >= 0) return false;
    // For the corners (0,0,0), (1,0,0), (0,1,0) the normal is (0,0,1); a ray from height 5
    // straight down has dn = -1 and t = -5 / -1 = 5.
    t = (n[0] * (p[0][0] - o[0]) + n[1] * (p[0][1] - o[1]) + n[2] * (p[0][2] - o[2])) / dn;
    if (t < 0 || t > maxT) return false;
    const double x[3] = {o[0] + t * d[0], o[1] + t * d[1], o[2] + t * d[2]};
    // The point lies on the inner side of each edge.
    for (int c = 0; c < 3; ++c) {
      const double* a = p[c];
      const double* b = p[(c + 1) % 3];
      const double ab[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
      const double ax[3] = {x[0] - a[0], x[1] - a[1], x[2] - a[2]};
      const double q[3] = {ab[1] * ax[2] - ab[2] * ax[1], ab[2] * ax[0] - ab[0] * ax[2], ab[0] * ax[1] - ab[1] * ax[0]};
      // Only a negative sign means outside, so a point exactly on an edge is a hit.
      if (q[0] * n[0] + q[1] * n[1] + q[2] * n[2] < 0) return false;
    }
    return true;
  }

  // The nearest hit of an instance, in double precision: its box's slabs
  // (false when the ray starts inside) or its mesh's front faces; false
  // when the ray misses it within [0, maxT].
  bool slabHit(const ModelInstance& m, const double o[3], const double d[3], double maxT, double& t) const {
    // Portal instances are left out of the brute force and would otherwise index the shapes with
    // -1.
    if (m.shape < 0) return false;
    // lo_ is the ray's origin in the group's space and ld its direction there; the box's lower
    // corner below is lo, without the underscore.
    double lo_[3], ld[3];
    groups[m.group].world.localPoint(o, lo_);
    groups[m.group].world.localDirection(d, ld);
    const ModelShape& shape = shapes[m.shape];
    if (!shape.triangles.empty()) {
      bool any = false;
      for (const std::array<Vec3f, 3>& tri : shape.triangles) {
        double u;
        // t is read only after a first hit has set it, and is left alone when no triangle is hit.
        if (triangleHit(tri, lo_, ld, maxT, u) && (!any || u < t)) {
          t = u;
          any = true;
        }
      }
      return any;
    }
    const Box3f& b = shape.box;
    const double lo[3] = {b.min.x, b.min.y, b.min.z}, hi[3] = {b.max.x, b.max.y, b.max.z};
    bool inside = true;
    // An origin on the surface counts as inside too.
    for (int k = 0; k < 3; ++k) inside = inside && lo[k] <= lo_[k] && lo_[k] <= hi[k];
    if (inside) return false;
    // The interval starts as the whole ray, so a box behind the origin or beyond maxT leaves it
    // empty.
    double tn = 0, tf = maxT;
    for (int k = 0; k < 3; ++k) {
      // The parameters at which the ray meets the two planes of this axis. With planes at -1 and
      // 1, origin -10 and direction 1 they are 9 and 11; a direction of -1 swaps which is entered
      // first, hence the min and max below.
      const double a = (lo[k] - lo_[k]) / ld[k], c = (hi[k] - lo_[k]) / ld[k];
      tn = std::max(tn, std::min(a, c));
      tf = std::min(tf, std::max(a, c));
    }
    if (tf < tn) return false;
    t = tn;
    return true;
  }

  // Walks up the parents to the root. The excluded group itself counts as part of its subtree.
  bool underGroup(int group, int excluded) const {
    for (; group >= 0; group = groups[group].parent)
      if (group == excluded) return true;
    return false;
  }

  Database db;
  Zone zones[2];
  PortalInstance portals[2];
  Concept crate;
  std::vector<ModelGroup> groups;
  std::vector<ModelShape> shapes;
  // The tests rely on the order: 0 to 49 are in the first zone, 50 to 99 in the second, and 100
  // and 101 are the portal instances.
  std::vector<ModelInstance> instances;
};

TEST_F(ZoneQueries, BoxQueriesEqualATestOfEveryInstance) {
  std::mt19937 rng(355);
  build(rng);
  std::uniform_real_distribution<double> pos(-5, 45), size(1, 15);
  for (int k = 0; k < 200; ++k) {
    double lo[3], hi[3];
    for (int i = 0; i < 3; ++i) {
      lo[i] = pos(rng);
      hi[i] = lo[i] + size(rng);
    }
    // Every fourth box reaches the portals.
    const bool far = k % 4 == 0;
    // Stretches the box past the portals at 199 to 201. Other boxes end at 60 at most, so their
    // spreading queries can't leave the zone.
    if (far)
      for (double& h : hi) h = 210;
    const Box3f box{{(float)lo[0], (float)lo[1], (float)lo[2]}, {(float)hi[0], (float)hi[1], (float)hi[2]}};
    // Taken back from the rounded floats, so that the brute force tests exactly the box the zone
    // was given.
    const double flo[3] = {box.min.x, box.min.y, box.min.z}, fhi[3] = {box.max.x, box.max.y, box.max.z};
    // The boxes that reach the portals have k divisible by 4, so their spreading always starts in
    // zone 0 and crosses to zone 1.
    const int z = k % 2;
    SCOPED_TRACE(::testing::Message() << "box " << k);
    EXPECT_EQ(setOf(zones[z].instancesInBox(box, 0)), expectedInBox(flo, fhi, {z}, false));
    EXPECT_EQ(setOf(zones[z].instancesInBox(box, 0, crate)), expectedInBox(flo, fhi, {z}, true));
    // Spreading through the portal visits the other zone once.
    const std::set<int> both = far ? std::set<int>{0, 1} : std::set<int>{z};
    EXPECT_EQ(setOf(zones[z].instancesInBox(box, Zone::SPREAD_THROUGH_PORTALS)), expectedInBox(flo, fhi, both, false));
    EXPECT_EQ(setOf(zones[z].instancesInBox(box, Zone::SPREAD_THROUGH_PORTALS, crate)),
              expectedInBox(flo, fhi, both, true));
  }
  // A zone's box: the smallest minimum and the largest maximum of its
  // instances' boxes.
  for (int z = 0; z < 2; ++z) {
    // Here the portal instances count as well, which pulls each maximum out to at least 201 in x
    // and y.
    double lo[3] = {1e30, 1e30, 1e30}, hi[3] = {-1e30, -1e30, -1e30};
    for (const ModelInstance& m : instances) {
      if (m.zone != z) continue;
      for (int k = 0; k < 3; ++k) {
        lo[k] = std::min(lo[k], m.lo[k]);
        hi[k] = std::max(hi[k], m.hi[k]);
      }
    }
    const Box3f box = zones[z].box();
    EXPECT_TRUE(near3(box.min, lo[0], lo[1], lo[2], 1e-5)) << z;
    EXPECT_TRUE(near3(box.max, hi[0], hi[1], hi[2], 1e-5)) << z;
  }
  // Each instance against the others of its zone.
  for (size_t i = 0; i < instances.size(); i += 3) {
    const ModelInstance& m = instances[i];
    SCOPED_TRACE(::testing::Message() << "instance " << i);
    const std::multiset<Sid> got = setOf(m.instance.overlapping());
    EXPECT_EQ(got, expectedInBox(m.lo, m.hi, {m.zone}, false));
    // An instance overlaps itself and is listed once in its own answer; the model gives this too,
    // as a box always meets itself.
    EXPECT_EQ(got.count(m.instance.sid()), 1u);
    EXPECT_EQ(setOf(m.instance.overlapping(crate)), expectedInBox(m.lo, m.hi, {m.zone}, true));
  }
}

// A query whose list could not be had answers no list and raises out of
// memory, and only that: the failed list is not used as if it had been made.
TEST_F(ZoneQueries, AQueryShortOfMemoryAnswersOutOfMemoryAlone) {
  std::mt19937 rng(355);
  build(rng);
  const ModelInstance& m = instances[0];
  const Box3f box{{0, 0, 0}, {40, 40, 40}};
  const double lo[3] = {0, 0, 0}, hi[3] = {40, 40, 40};
  // The expected sets are made once, before any request is refused.
  const std::multiset<Sid> wantOverlapping = expectedInBox(m.lo, m.hi, {m.zone}, false);
  const std::multiset<Sid> wantInBox = expectedInBox(lo, hi, {0}, false);
  // Each answer: the whole list and nothing raised, or no list with out of
  // memory the only code raised.
  auto check = [](const char* call, const List& got, const std::multiset<Sid>& want,
                  const hostmem::Vector<ZyResult>& said) {
    // The two outcomes must not mix: a valid list with a code raised fails, and so does a missing
    // list with none.
    if (got.isValid()) {
      EXPECT_EQ(setOf(got), want) << call;
      EXPECT_TRUE(said.empty()) << call;
    } else {
      EXPECT_FALSE(said.empty()) << call;
      for (const ZyResult code : said) EXPECT_EQ(code, ZY_E_OUTOFMEMORY) << call;
    }
  };
  RaisedCodes raised;
  allocsweep::sweep("zone queries", [&](const allocsweep::Run& run) {
    // Throws away the codes raised before this run, so they aren't blamed on the first query.
    raised.take();
    const List overlapping = m.instance.overlapping();
    // Taken between the two queries, so that each code is counted against the call that raised it.
    const hostmem::Vector<ZyResult> saidOverlapping = raised.take();
    const List inBox = zones[0].instancesInBox(box, 0);
    // Ends the refusals before the checks, which need memory for their own sets.
    run.recover();
    check("overlapping", overlapping, wantOverlapping, saidOverlapping);
    check("instancesInBox", inBox, wantInBox, raised.take());
  });
}

TEST_F(ZoneQueries, RaysEqualATestOfEveryInstance) {
  std::mt19937 rng(113);
  build(rng);
  std::uniform_real_distribution<double> pos(0, 40), len(5, 40);
  std::normal_distribution<double> n(0, 1);
  // Count how often the interesting cases come up; the limits at the end keep the test from
  // passing on rays that all miss.
  int hits = 0, meshHits = 0, excludedMisses = 0;
  for (int k = 0; k < 400; ++k) {
    const int z = k % 2;
    double o[3] = {pos(rng), pos(rng), pos(rng)}, d[3] = {n(rng), n(rng), n(rng)};
    const double l = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    for (double& x : d) x /= l;
    const float maxT = (float)len(rng);
    // Most rays aim at an instance of the zone.
    if (k % 4) {
      // The first 50 instances of a zone are drawn from, which leaves out the portals. The ray is
      // aimed at the middle of the world box, and a mesh may still be missed there.
      const ModelInstance& target = instances[(size_t)(z * 50 + (int)(rng() % 50))];
      double l2 = 0;
      for (int i = 0; i < 3; ++i) {
        d[i] = (target.lo[i] + target.hi[i]) / 2 - o[i];
        l2 += d[i] * d[i];
      }
      // Back to length one, so that t is a distance and maxT means the same for every ray.
      for (double& x : d) x /= std::sqrt(l2);
    }
    const Vec3f origin{(float)o[0], (float)o[1], (float)o[2]}, direction{(float)d[0], (float)d[1], (float)d[2]};
    for (int i = 0; i < 3; ++i) {
      // The model continues with the rounded floats, so both sides trace the same ray.
      o[i] = (&origin.x)[i];
      d[i] = (&direction.x)[i];
    }
    // Every third ray excludes a random group's subtree.
    const int excludedGroup = k % 3 == 0 ? (z ? 16 : 0) + (int)(rng() % 16) : -2;
    double best = 1e30;
    int bestIndex = -1;
    std::vector<std::pair<int, double>> hittable;
    for (size_t i = 0; i < instances.size(); ++i) {
      const ModelInstance& m = instances[i];
      double t;
      if (m.zone != z || !m.intersectable || !slabHit(m, o, d, maxT, t)) continue;
      if (excludedGroup >= 0 && underGroup(m.group, excludedGroup)) {
        // Counted only when the ray would have hit the instance, which shows that the exclusion
        // changed something.
        ++excludedMisses;
        continue;
      }
      // All hits are kept, not just the nearest, for the two searches below: one allows ties, the
      // other accepts any true hit.
      hittable.emplace_back((int)i, t);
      if (t < best) {
        best = t;
        bestIndex = (int)i;
      }
    }
    const Group ex = excludedGroup >= 0 ? groups[excludedGroup].group : Group();
    SCOPED_TRACE(::testing::Message() << "ray " << k);
    ZoneHit hit;
    ASSERT_TRUE(zones[z].intersect(origin, direction, Zone::RETURN_INSTANCE, ex, hit, maxT));
    ASSERT_EQ(hit.hit, bestIndex >= 0 ? 1u : 0u);
    if (bestIndex >= 0) {
      ++hits;
      if (!shapes[(size_t)instances[(size_t)bestIndex].shape].triangles.empty()) ++meshHits;
      // Equal boxes under one group tie: any of them may be the answer.
      const auto same = std::find_if(hittable.begin(), hittable.end(), [&](const std::pair<int, double>& h) {
        return instances[h.first].instance == hit.instance;
      });
      ASSERT_NE(same, hittable.end());
      // Another instance than the model's choice passes only if it is as near.
      EXPECT_NEAR(same->second, best, 1e-4);
      EXPECT_NEAR(hit.t, best, 1e-3);
      EXPECT_TRUE(near3(hit.point, o[0] + best * d[0], o[1] + best * d[1], o[2] + best * d[2], 1e-3));
    }
    // The first-hit mode answers a true hit when there is one.
    ZoneHit any = zones[z].intersectAny(origin, direction, Zone::RETURN_INSTANCE, ex, maxT);
    ASSERT_EQ(any.hit, bestIndex >= 0 ? 1u : 0u);
    if (any.hit) {
      const auto found = std::find_if(hittable.begin(), hittable.end(), [&](const std::pair<int, double>& h) {
        return instances[h.first].instance == any.instance;
      });
      ASSERT_NE(found, hittable.end());
      EXPECT_NEAR(any.t, found->second, 1e-3);
    }
  }
  EXPECT_GT(hits, 100);
  EXPECT_GT(meshHits, 5);
  EXPECT_GT(excludedMisses, 5);
}

// Builds a scene of its own, small enough to work out each answer by hand, and doesn't use
// build().
TEST_F(ZoneQueries, RayFlagsAndPortals) {
  // A box in each zone on one line; the portal between them.
  const Region shape = Region::create(nullptr, Box3f{{-1, -1, -1}, {1, 1, 1}}, db);
  ASSERT_EQ(shape.setIntersectable(true), ZY_OK);
  const Group nearGroup = Group::create(nullptr, zones[0].root(), db);
  // The near box then spans z from 9 to 11, so a ray from the origin along z meets it at t = 9.
  ASSERT_EQ(nearGroup.setLocalPosition(Vec3f{0, 0, 10}), ZY_OK);
  const Group farGroup = Group::create(nullptr, zones[1].root(), db);
  // In the other zone, with y from 4 to 6 and z from 29 to 31; only a ray that passes the portal
  // can reach it.
  ASSERT_EQ(farGroup.setLocalPosition(Vec3f{0, 5, 30}), ZY_OK);
  const Instance nearBox = Instance::create(nullptr, shape, nearGroup, db);
  const Instance farBox = Instance::create(nullptr, shape, farGroup, db);
  const Vec3f square[4] = {{-3, -3, 0}, {3, -3, 0}, {3, 3, 0}, {-3, 3, 0}};
  // One-sided: each faces into its own zone.
  for (int z = 0; z < 2; ++z) {
    const Portal portal = Portal::create(nullptr, db);
    ASSERT_EQ(portal.setPolygon(4, square, Vec3f{0, 0, z ? 1.0f : -1.0f}), ZY_OK);
    const Group g = Group::create(nullptr, zones[z].root(), db);
    // Both portal instances stand at the same place, so a ray goes on in the same line. The
    // opening covers y from 2 to 8 at z = 20: a ray at y = 5 passes and hits the far box at 29,
    // one at 7.5 passes but misses it, and one at 0.5 stays with the near box.
    ASSERT_EQ(g.setLocalPosition(Vec3f{0, 5, 20}), ZY_OK);
    portals[z] = PortalInstance::create(nullptr, portal, g, db);
  }
  ASSERT_EQ(portals[0].setNeighbour(portals[1]), ZY_OK);
  ASSERT_EQ(portals[1].setNeighbour(portals[0]), ZY_OK);
  activate(zones[0].root());
  activate(zones[1].root());
  const Vec3f up{0, 0, 1};
  struct Case {
    const char* what;
    Vec3f origin;
    u32 flags;
    float maxT;
    u32 hit;
    Object instance;
    float t;
    Vec3f normal;
  } cases[] = {
      {"the near box", {0, 0, 0}, Zone::RETURN_INSTANCE, 100, 1, nearBox, 9, {0, 0, 0}},
      {"its face normal", {0, 0, 0}, Zone::RETURN_INSTANCE | Zone::NORMAL_FACE, 100, 1, nearBox, 9, {0, 0, -1}},
      {"no instance without 0x2", {0, 0, 0}, 0, 100, 1, Object(), 9, {0, 0, 0}},
      {"maxT short of it", {0, 0, 0}, Zone::RETURN_INSTANCE, 8.5f, 0, Object(), 0, {0, 0, 0}},
      {"the portal", {0, 5, 0}, Zone::RETURN_INSTANCE, 100, 1, portals[0], 20, {0, 0, 0}},
      {"through the portal", {0, 5, 0}, Zone::RETURN_INSTANCE | Zone::THROUGH_PORTALS, 100, 1, farBox, 29, {0, 0, 0}},
      {"beside the far box", {0, 7.5f, 0}, Zone::RETURN_INSTANCE | Zone::THROUGH_PORTALS, 100, 0, Object(), 0, {0, 0, 0}},
      {"the near box first", {0, 0.5f, 0}, Zone::RETURN_INSTANCE | Zone::THROUGH_PORTALS, 100, 1, nearBox, 9, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    ZoneHit hit;
    // Without RETURN_INSTANCE the call must leave this member as it was, which is what the
    // comparison below looks for.
    hit.instance = shape;  // what the caller had put there
    ASSERT_TRUE(zones[0].intersect(c.origin, up, c.flags, Group(), hit, c.maxT)) << c.what;
    EXPECT_EQ(hit.hit, c.hit) << c.what;
    // After a miss only the hit count is compared; the remaining columns of such a row have no
    // effect.
    if (!c.hit) continue;
    EXPECT_FLOAT_EQ(hit.t, c.t) << c.what;
    EXPECT_EQ(hit.instance, (c.flags & Zone::RETURN_INSTANCE) ? c.instance : Object(shape)) << c.what;
    // The normal counts only where it was asked for; the zeros in the other rows are never
    // compared.
    if (c.flags & Zone::NORMAL_FACE) {
      EXPECT_TRUE(same3(hit.normal, c.normal)) << c.what;
    }
  }
  // A null zone answers false and a cleared record.
  ZoneHit none;
  // Not zero, so that the check below shows the record was cleared.
  none.hit = 7;
  Utils::clearLastError();
  // The return value tells whether the query could run: a plain miss answers true with a hit count
  // of 0, as the table above shows.
  EXPECT_FALSE(Zone().intersect(Vec3f{0, 0, 0}, up, 0, Group(), none, 10));
  EXPECT_EQ(none.hit, 0u);
  EXPECT_EQ(Utils::lastError(), ZY_E_NULL_HANDLE);
  // The excluded group's subtree is never hit.
  EXPECT_EQ(zones[0].intersect(Vec3f{0, 0, 0}, up, Zone::RETURN_INSTANCE, nearGroup, 100).instance, Object());
}

}  // namespace
