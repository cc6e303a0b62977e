// Ray queries of a cell against a brute-force reference in double
// precision (nearest and first hit, excluded mover subtrees), rays carried
// on through portals, the bound on portal cycles, and a mover's cell found
// by tracing from its parent past portals that lead nowhere.
#include <Eigen/Dense>
#include <cmath>
#include <limits>
#include <random>

#include "world_fixture.h"

namespace {

using namespace WorldTest;

typedef Eigen::Matrix<double, 4, 4, Eigen::RowMajor> EMat4;

// The entry parameter of a ray into a box, in double; none when the ray
// misses, leaves it behind the origin or starts inside or on it.
bool slab(const double o[3], const double d[3], const Box3f& b, double& t) {
  const double lo[3] = {b.min.x, b.min.y, b.min.z}, hi[3] = {b.max.x, b.max.y, b.max.z};
  bool inside = true;
  for (int i = 0; i < 3; ++i) inside = inside && o[i] >= lo[i] && o[i] <= hi[i];
  if (inside) return false;
  double t0 = -std::numeric_limits<double>::infinity(), t1 = std::numeric_limits<double>::infinity();
  for (int i = 0; i < 3; ++i) {
    if (d[i] == 0) {
      if (o[i] < lo[i] || o[i] > hi[i]) return false;
      continue;
    }
    double a = (lo[i] - o[i]) / d[i], c = (hi[i] - o[i]) / d[i];
    if (a > c) std::swap(a, c);
    t0 = std::max(t0, a);
    t1 = std::min(t1, c);
  }
  if (t0 > t1 || t1 < 0) return false;
  t = std::max(t0, 0.0);
  return true;
}

class RayTest : public WorldTestBase {
protected:
  void activeCell() {
    cell = newCell();
    newScope(cell->rootMover(), 0);
    world->tickResidency(0);
  }

  // The reference hit of a body: the ray brought into the body's frame.
  bool reference(ZytBody* b, const Ray& ray, double end, double& t) {
    StorablePtr hold;
    ZytMover* m = ZytMover::load(b->parentRef(), hold);
    const Matrix4 w = m->getWorldMatrix();
    EMat4 e;
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) e(i, j) = w.m[i][j];
    e(0, 3) = e(1, 3) = e(2, 3) = 0;
    e(3, 3) = 1;
    const EMat4 inv = e.inverse();
    Eigen::Matrix<double, 1, 4> o(ray.origin.x, ray.origin.y, ray.origin.z, 1), d(ray.direction.x, ray.direction.y,
                                                                                   ray.direction.z, 0);
    const Eigen::Matrix<double, 1, 4> lo = o * inv, ld = d * inv;
    const double oo[3] = {lo(0), lo(1), lo(2)}, dd[3] = {ld(0), ld(1), ld(2)};
    return slab(oo, dd, b->localBox(), t) && t <= end;
  }

  ZytCell* cell = nullptr;
};

TEST_F(RayTest, RandomBoxScenesMatchABruteForceReference) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> pos(-20, 20), size(0.3f, 3), unit(0, 1), scale(0.5f, 2);
  activeCell();
  std::vector<ZytMover*> movers;
  std::vector<ZytBody*> bodies;
  for (int i = 0; i < 70; ++i) {
    ZytOIDRef<> parent = cell->rootMover();
    if (!movers.empty() && unit(rng) < 0.4f) parent = movers[rng() % movers.size()]->record();
    ZytMover* m = newMover(parent);
    m->setPositionRelativeTo(ZytOIDRef<>(), draw3(pos, rng, 0.5f));
    m->setRotationRelativeTo(ZytOIDRef<>(), randomRotation(rng));
    if (unit(rng) < 0.3f) m->setScale(draw3(scale, rng));
    const float sx = size(rng), sy = size(rng), sz = size(rng);
    ZytRegion* r = newRegion(box(-sx, -sy, -sz, sx, sy, sz), CapsIntersectable);
    ZytBody* b = newBody(m, r);
    // Some bodies are not intersectable: never hit.
    b->setAllFlags(unit(rng) < 0.85f ? CapsIntersectable : CapsVisible);
    movers.push_back(m);
    bodies.push_back(b);
  }
  world->update(0);
  auto under = [&](ZytBody* b, ZytMover* exclude) {
    StorablePtr hold;
    for (ZytMover* m = ZytMover::load(b->parentRef(), hold); m;) {
      if (m == exclude) return true;
      StorablePtr up;
      ZytMover* p = ZytMover::load(m->parentRef(), up);
      hold = up;
      m = p;
    }
    return false;
  };
  int hits = 0;
  for (int k = 0; k < 400; ++k) {
    Ray ray;
    ray.origin = draw3(pos, rng, 1.2f);
    std::normal_distribution<float> n(0, 1);
    const Vec3f d = draw3(n, rng);
    const float l = std::sqrt(Vec3f::dot(d, d));
    ray.direction = v3(d.x / l, d.y / l, d.z / l);
    Ray::init(ray);
    const float end = 5 + unit(rng) * 50;
    ZytMover* exclude = (k % 3 == 0) ? movers[rng() % movers.size()] : nullptr;
    double best = std::numeric_limits<double>::infinity();
    std::map<ZytBody*, double> reach;
    for (ZytBody* b : bodies) {
      double t;
      if (!b->hasCaps(CapsIntersectable) || (exclude && under(b, exclude)) || !reference(b, ray, end, t)) continue;
      reach[b] = t;
      best = std::min(best, t);
    }
    SCOPED_TRACE(k);
    for (bool nearest : {true, false}) {
      ZytRayHit hit;
      hit.distance = end;
      const bool found = cell->query(ray, nearest, RayDetailBody, exclude, &hit);
      ASSERT_EQ(found, !reach.empty());
      if (!found) continue;
      ++hits;
      StorablePtr hold;
      hit.body.deref(hold);
      ZytBody* b = dynamic_cast<ZytBody*>(hold.get());
      ASSERT_TRUE(reach.count(b)) << "hit a body the reference does not";
      EXPECT_NEAR(hit.distance, reach[b], 1e-3 * std::max(1.0, reach[b]));
      if (nearest) {
        EXPECT_NEAR(hit.distance, best, 1e-3 * std::max(1.0, best));
      }
    }
  }
  // Not a scene of misses.
  EXPECT_GT(hits, 40);
}

class PortalRayTest : public RayTest {
protected:
  // A portal instance in the cell at x, facing -x, so that rays along +x
  // pass through it.
  ZytPortalInstance* portalAt(ZytCell* c, float x) {
    ZytMover* m = newMover(c);
    m->setPositionRelativeTo(ZytOIDRef<>(), v3(x, 0, 0));
    m->setRotationRelativeTo(ZytOIDRef<>(), turnY(-1.5707964f));
    return newPortalInstance(m, portal);
  }
  ZytBody* wallAt(ZytCell* c, float x) {
    ZytMover* m = newMover(c);
    m->setPositionRelativeTo(ZytOIDRef<>(), v3(x, 0, 0));
    return newBody(m, newRegion(box(-0.5f, -5, -5, 0.5f, 5, 5), CapsIntersectable));
  }
  void SetUp() override {
    RayTest::SetUp();
    portal = newPortal();
    a = newCell();
    b = newCell();
    pa = portalAt(a, 5);
    pb = portalAt(b, -5);
    wall = wallAt(b, 10);
    for (ZytCell* c : {a, b}) newScope(c->rootMover(), 0);
    world->tickResidency(0);
    world->update(0);
    ray.origin = v3(0, 0, 0);
    ray.direction = v3(1, 0, 0);
    Ray::init(ray);
  }
  bool query(ZytCell* c, u32 detail, ZytRayHit& hit) {
    hit.distance = 100;
    return c->query(ray, true, detail, nullptr, &hit);
  }
  ZytPortal* portal = nullptr;
  ZytCell *a = nullptr, *b = nullptr;
  ZytPortalInstance *pa = nullptr, *pb = nullptr;
  ZytBody* wall = nullptr;
  Ray ray;
};

TEST_F(PortalRayTest, RaysContinueThroughEnabledPortalsOnly) {
  ZytRayHit hit;
  // Leading nowhere: with continuation no hit, without it the portal.
  EXPECT_FALSE(query(a, 0x5, hit));
  ASSERT_TRUE(query(a, 0x1, hit));
  EXPECT_EQ(hit.body, pa->record());
  EXPECT_FLOAT_EQ(hit.distance, 5.0f);

  pa->setDestination(pb->record());
  ASSERT_TRUE(query(a, 0x5, hit));
  EXPECT_EQ(hit.body, wall->record());
  EXPECT_FLOAT_EQ(hit.distance, 9.5f);
  ASSERT_TRUE(query(a, 0x1, hit));
  EXPECT_EQ(hit.body, pa->record());

  pb->setDisabled(true);
  EXPECT_FALSE(query(a, 0x5, hit));
  pb->setDisabled(false);
  // A portal that leads back into its own cell ends the query.
  pa->setDestination(pa->record());
  EXPECT_FALSE(query(a, 0x5, hit));
}

TEST_F(PortalRayTest, PortalCyclesEndTheContinuation) {
  // b's own portal on the ray's way leads back into a: a ray through the
  // pair would go round for ever.
  ZytPortalInstance* back = portalAt(b, 5);
  world->update(0);
  pa->setDestination(pb->record());
  back->setDestination(pa->record());
  ZytRayHit hit;
  EXPECT_FALSE(query(a, 0x5, hit));
  ASSERT_TRUE(query(b, 0x1, hit));
  EXPECT_EQ(hit.body, back->record());
}

TEST_F(PortalRayTest, AMoversCellIsTracedFromItsParentPastPortalsLeadingNowhere) {
  ZytMover* top = newMover(a);
  ZytMover* inner = newMover(top->record());
  inner->setPositionRelativeTo(ZytOIDRef<>(), v3(10, 0, 0));
  newBody(inner, newRegion(box(0, 0, 0, 1, 1, 1)));
  world->update(0);
  // pa leads nowhere: the trace steps past it and stays in a.
  inner->setFlags(ZytMover::MoverCellDirty);
  EXPECT_EQ(inner->getCellRef(), a->record());
  // Leading into b, the portal takes the mover there.
  pa->setDestination(pb->record());
  inner->setFlags(ZytMover::MoverCellDirty);
  EXPECT_EQ(inner->getCellRef(), b->record());
}

}  // namespace
