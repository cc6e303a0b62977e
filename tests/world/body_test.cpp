// Bodies: the generator, the loose world box, scope messages, overrides,
// the ray test's exclusion of a mover subtree, residency requests and the
// body cache; camera instances.
#include <cmath>

#include "world_fixture.h"

namespace {

using namespace WorldTest;

class BodyTest : public WorldTestBase {
protected:
  // An active cell with one top-level mover.
  void activeCell() {
    // Tests call this first, as cell and mover are null until then. The scope has to exist before
    // the residency tick, which activates the cell it reaches.
    cell = newCell();
    mover = newMover(cell);
    newScope(cell->rootMover(), 0);
    world->tickResidency(0);
  }
  ZytCell* cell = nullptr;
  ZytMover* mover = nullptr;
};

TEST(BodyGenerator, WalksTheLinearCongruentialSequence) {
  ZytBody::setRandomSeed(0);
  const u32 seeds[] = {1013904223u, 1196435762u, 3519870697u};
  // The values match the low 23 bits of each seed spread from -1 up to, but not reaching, 1:
  // 1013904223 keeps 7271263, and 7271263 / 8388608 * 2 - 1 = 0.7336042.
  const float values[] = {0.7336042f, 0.2525144f, 0.2025702f};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(ZytBody::randomSigned(), values[i], 1e-7);
    EXPECT_EQ(ZytBody::randomSeed(), seeds[i]);
  }
  float lo = 1, hi = -1;
  for (int i = 0; i < 100000; ++i) {
    const float r = ZytBody::randomSigned();
    lo = std::min(lo, r);
    hi = std::max(hi, r);
  }
  EXPECT_GE(lo, -1.0f);
  EXPECT_LT(hi, 1.0f);
  EXPECT_LT(lo, -0.99f);
  EXPECT_GT(hi, 0.99f);
  // The seed is shared by all bodies, and the sweep expected in the next test counts on the first
  // draw from 0.
  ZytBody::setRandomSeed(0);
}

TEST_F(BodyTest, StillBodiesKeepTheTightBoxMovingOnesAreSweptAndGrown) {
  activeCell();
  ZytRegion* r = newRegion(box(-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f));
  ZytBody* b = newBody(mover, r);
  world->update(0.1f);
  EXPECT_EQ(b->worldBox().min.x, -0.5f);
  EXPECT_EQ(b->worldBox().max.y, 0.5f);
  EXPECT_EQ(b->cellRef(), cell->record());

  // Moved 0.8 in a step of 0.1 s: the smoothed velocity is 8 / 8 = 1.
  mover->getMotion()->velocity = v3(8, 0, 0);
  world->update(0.1f);
  ASSERT_NEAR(mover->bodyList()->smoothedVelocity.x, 1.0f, 1e-6);
  // The first draw of the generator from seed 0.
  const double k = 1 + 0.7336042 * 0.099999994;
  // The tight box now spans 0.3 to 1.3. Only the leading side is swept, by k = 1.07336, to
  // 2.37336; then both ends grow by a twentieth of the length, e = 0.10367, giving about 0.1963 to
  // 2.4770. On y and z there is no sweep, so the length of 1 adds just 0.05 at each end.
  const double x0 = 0.3, x1 = std::max(1.3, 1.3 + k), e = (x1 - x0) * 0.049999997;
  EXPECT_NEAR(b->worldBox().min.x, x0 - e, 1e-5);
  EXPECT_NEAR(b->worldBox().max.x, x1 + e, 1e-5);
  EXPECT_NEAR(b->worldBox().min.y, -0.5 - 0.05, 1e-6);
  EXPECT_NEAR(b->worldBox().max.z, 0.5 + 0.05, 1e-6);

  // A move inside the loose box leaves the index alone: only the first
  // counter counts.
  mover->getMotion()->velocity = v3(0, 0, 0);
  // The velocity is zeroed first so that the update adds no movement of its own. At 0.85 the tight
  // box is 0.35 to 1.35, still within the loose 0.1963 to 2.4770.
  mover->setPositionRelativeTo(ZytOIDRef<>(), v3(0.85f, 0, 0));
  const Box3f before = b->worldBox();
  world->update(0.1f);
  EXPECT_EQ(world->frameCounter(0), 1u);
  EXPECT_EQ(world->frameCounter(1), 0u);
  EXPECT_EQ(b->worldBox().max.x, before.max.x);
}

TEST_F(BodyTest, ABodyWithAnInvalidLocalBoxIsNeverIndexed) {
  activeCell();
  ZytBody* b = newBody(mover, newRegion(box(0, 0, 0, 1, 1, 1)));
  // The box is invalid because its min.x of 1 lies above its max.x of 0. The mover is then shifted
  // before each update, so the body is not passed over merely for standing still.
  b->setLocalBox(box(1, 0, 0, 0, 1, 1), true);
  for (int i = 0; i < 3; ++i) {
    mover->setPositionRelativeTo(ZytOIDRef<>(), v3((float)i, 0, 0));
    world->update(0.1f);
  }
  EXPECT_EQ(cell->index()->tree().countLive(), 0u);
  EXPECT_TRUE(b->cellRef().isNull());
  // Nor is it hit by rays.
  Ray ray;
  ray.origin = v3(-5, 0.5f, 0.5f);
  ray.direction = v3(1, 0, 0);
  Ray::init(ray);
  ZytRayHit hit;
  hit.distance = 100;
  EXPECT_FALSE(cell->query(ray, true, RayDetailBody, nullptr, &hit));
}

// -0.0f compares equal to 0.0f, so a plain comparison with zero could not tell the two rows apart.
// The first keeps the box at 0 to 2, the second has it widened at both ends.
TEST_F(BodyTest, NegativeZeroVelocityCountsAsMoving) {
  activeCell();
  ZytRegion* r = newRegion(box(0, 0, 0, 2, 2, 2));
  ZytBody* b = newBody(mover, r);
  world->update(0);
  struct Case {
    float vx;
    bool grown;
  } cases[] = {{0.0f, false}, {-0.0f, true}};
  for (const Case& c : cases) {
    // Each row has to enter the index afresh, because a box that still holds the body is kept
    // rather than computed again.
    b->leaveIndex();
    MoverStepContext context{mover, cell, v3(c.vx, 0, 0)};
    b->updateWorldBox(mover->matrixHandle(), nullptr, context, 0.1f);
    EXPECT_EQ(b->worldBox().min.x < 0.0f, c.grown);
    EXPECT_EQ(b->worldBox().max.z > 2.0f, c.grown);
  }
}

TEST_F(BodyTest, ScopeMessagesEnterOnceLeaveOnceAndCancelInOneInterval) {
  activeCell();
  ZytRegion* r = newRegion(box(0, 0, 0, 1, 1, 1));
  ZytBody* b = newBody(mover, r);
  world->update(0);
  std::vector<Posted> posted = takePosted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].kind, 0u);
  EXPECT_EQ(posted[0].first, b->record().record());
  EXPECT_EQ(posted[0].value, 1.0f);
  world->update(0);
  EXPECT_TRUE(takePosted().empty());
  b->purge();
  posted = takePosted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0].value, 0.0f);
  // Entering and leaving between two dispatches leaves nothing.
  mover->invalidate(false, false);
  world->update(0);
  b->purge();
  EXPECT_TRUE(takePosted().empty());
}

TEST_F(BodyTest, OverridesMatchExactlyElseTheLastWildcard) {
  activeCell();
  ZytRegion* g = newRegion(box(0, 0, 0, 1, 1, 1));
  ZytRegion* s = newRegion(box(0, 0, 0, 1, 1, 1));
  ZytRegion* t = newRegion(box(0, 0, 0, 1, 1, 1));
  ZytRegion* a = newRegion(box(0, 0, 0, 1, 1, 1));
  ZytRegion* bb = newRegion(box(0, 0, 0, 1, 1, 1));
  ZytRegion* c = newRegion(box(0, 0, 0, 1, 1, 1));
  // The null reference plays two parts: as an entry's surface it is the wildcard, and as an answer
  // it means that no override applies.
  const ZytOIDRef<> none;
  struct Case {
    std::vector<std::pair<ZytOIDRef<>, ZytOIDRef<>>> entries;
    ZytOIDRef<> asked, expected;
  } cases[] = {
      {{{none, a->record()}, {s->record(), bb->record()}}, s->record(), bb->record()},
      {{{none, a->record()}, {s->record(), bb->record()}}, t->record(), a->record()},
      {{{s->record(), bb->record()}, {none, a->record()}}, s->record(), bb->record()},
      {{{none, a->record()}, {none, c->record()}}, t->record(), c->record()},
      {{{s->record(), bb->record()}}, t->record(), none},
      {{}, s->record(), none},
  };
  ZytBody* body = newBody(mover, g);
  for (const Case& k : cases) {
    // Without this a wildcard left by an earlier row would answer the rows that expect none.
    body->clearOverrides();
    for (const auto& e : k.entries) body->addOverride(e.first, e.second);
    EXPECT_EQ(body->findOverride(k.asked), k.expected);
  }
  // Adding a surface again replaces; removing drops it.
  body->clearOverrides();
  body->addOverride(s->record(), a->record());
  body->addOverride(s->record(), c->record());
  EXPECT_EQ(body->overrideCount(), 1u);
  EXPECT_EQ(body->findOverride(s->record()), c->record());
  body->removeOverride(s->record());
  EXPECT_EQ(body->overrideCount(), 0u);
}

TEST_F(BodyTest, RaysMissTheExcludedMoverAndItsSubtree) {
  activeCell();
  ZytMover* inner = newMover(mover->record());
  ZytMover* other = newMover(cell);
  inner->setPositionRelativeTo(ZytOIDRef<>(), v3(5, 0, 0));
  ZytRegion* r = newRegion(box(-1, -1, -1, 1, 1, 1), CapsIntersectable);
  ZytBody* b = newBody(inner, r);
  world->update(0);
  Ray ray;
  ray.origin = v3(0, 0, 0);
  ray.direction = v3(1, 0, 0);
  Ray::init(ray);
  // The body hangs on inner, a child of mover. Excluding either one hides it, while other is only
  // a sibling of mover and changes nothing.
  struct Case {
    ZytMover* exclude;
    bool hit;
  } cases[] = {{nullptr, true}, {other, true}, {inner, false}, {mover, false}};
  for (const Case& c : cases) {
    ZytRayHit hit;
    hit.distance = 100;
    EXPECT_EQ(b->intersectRay(ray, true, RayDetailBody, c.exclude, &hit, 0, 100), c.hit);
    if (c.hit) {
      // The box reaches 1 to each side of x = 5, so a ray from the origin meets its near face at
      // 4.
      EXPECT_FLOAT_EQ(hit.distance, 4.0f);
      EXPECT_EQ(hit.body, b->record());
    }
  }
}

// Stands in for a geom's loaded cache and notes who draws through it and who lets go. The pointers
// are only compared and counted, not followed.
class CountingCache : public CacheGeom {
public:
  CountingCache(World::CacheManager* m, const ZytOIDRefBase& g) : CacheGeom(m, g) {}
  bool render(CacheObject* user, u32, void*) override {
    users.push_back(user);
    return true;
  }
  void releaseUser(CacheObject* user) override { released.push_back(user); }
  std::vector<CacheObject*> users, released;
};

TEST_F(BodyTest, ResidencyRequestsAndRendering) {
  activeCell();
  WorldFake::CacheManager manager(renderer);
  ZytWorldClient client;
  world->addClient(&client);
  ZytLight* light = keep(new ZytLight());
  ZytBody* lamp = newBody(mover, light);
  // A light gets neither a cache nor the pending mark, so the single load counted below belongs to
  // the region's body.
  lamp->requestResident(&manager, false);
  EXPECT_EQ(lamp->cache(), nullptr);

  ZytRegion* r = newRegion(box(0, 0, 0, 1, 1, 1), CapsVisible);
  ZytBody* b = newBody(mover, r);
  b->requestResident(&manager, false);
  // The pending mark is a non-null value that stands for a request in flight, so a non-null
  // cache() alone does not mean that one is loaded; hasLoadedCache tells the two apart.
  EXPECT_EQ(b->cache(), ZytBody::pendingCache());
  WorldFake::Residency& res = WorldFake::residency();
  ASSERT_EQ(res.loads.size(), 1u);
  ASSERT_NE(res.loads[0], nullptr);
  EXPECT_EQ(res.loads[0]->object, b->record());
  EXPECT_EQ(res.loads[0]->priority(), 1u);
  EXPECT_EQ(res.loads[0]->flags(), 1u);
  EXPECT_EQ(res.loads[0]->managerOrWord, (uintptr_t)&manager);
  ASSERT_NE(res.task, nullptr);
  EXPECT_EQ(res.task->queued.size(), 1u);
  // While the request is in flight nothing more is asked.
  b->requestResident(&manager, false);
  EXPECT_EQ(res.loads.size(), 1u);

  // Once the geom's cache exists the body renders through its own cache.
  b->setCache(nullptr);
  CountingCache* geomCache = new CountingCache(&manager, r->record());
  manager.geomCaches[r->record().record()] = geomCache;
  Matrix4 top;
  renderer->getMatrix(0, top);
  // With the geom's cache found under the region's record, this one call both makes the body's
  // cache and draws through it.
  b->requestResident(&manager, false);
  ASSERT_TRUE(b->hasLoadedCache());
  ASSERT_EQ(geomCache->users.size(), 1u);
  EXPECT_EQ(geomCache->users[0], b->cache());
  Matrix4 after;
  renderer->getMatrix(0, after);
  EXPECT_EQ(memcmp(&top, &after, sizeof top), 0) << "the model stack is balanced";
  EXPECT_EQ(world->frameCounter(2), 1u);
  b->purge();
  EXPECT_EQ(b->cache(), nullptr);
  ASSERT_EQ(geomCache->released.size(), 1u);
  // The client is a local and the world belongs to the fixture, so it must be taken off before the
  // test returns.
  world->removeClient(&client);
  manager.geomCaches.clear();
}

TEST_F(BodyTest, CamerasCarryViewParametersAndAreNeverIndexed) {
  activeCell();
  ZytCameraInstance* cam = keep(new ZytCameraInstance(mover->record()));
  float p[4];
  cam->getProjection(p);
  EXPECT_FLOAT_EQ(p[0], -0.2f);
  EXPECT_FLOAT_EQ(p[1], -0.2f);
  EXPECT_FLOAT_EQ(p[2], 0.2f);
  EXPECT_FLOAT_EQ(p[3], 0.2f);
  EXPECT_FLOAT_EQ(cam->frontClip(), 0.3f);
  EXPECT_EQ(cam->farClip(), 100.0f);
  EXPECT_EQ(cam->capsFlags(), 0u);
  // The order is left, bottom, right, top. Four different values make a swapped pair show up in
  // the window fields below.
  const float q[4] = {-1, -2, 3, 4};
  cam->setProjection(q);
  cam->getProjection(p);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(p[i], q[i]);
  EXPECT_EQ(cam->viewParameters().windowLeft, -1.0f);
  EXPECT_EQ(cam->viewParameters().windowRight, 3.0f);
  EXPECT_EQ(cam->viewParameters().windowTop, 4.0f);
  EXPECT_EQ(cam->viewParameters().windowBottom, -2.0f);
  // Even with these flags set the camera must stay out of the cell's tree.
  cam->setAllFlags(CapsVisible | CapsIntersectable | CapsCollider);
  world->update(0);
  EXPECT_EQ(cell->index()->tree().countLive(), 0u);
  ZytOIDRef<> copy;
  ASSERT_EQ(cam->createInstance(copy, mover->record()), ZY_OK);
  StorablePtr hold(copy->instance());
  // The pin keeps the new instance alive beyond this scope. Its windowTop of 4 rather than the
  // default 0.2 shows that the parameters were copied.
  pins.push_back(hold);
  ZytCameraInstance* twin = hold.as<ZytCameraInstance>();
  EXPECT_EQ(twin->viewParameters().windowTop, 4.0f);
  EXPECT_EQ(twin->capsFlags(), cam->capsFlags());
}

}  // namespace
