// The badtract in small worlds: it stands choosing without waypoints, walks
// between waypoints and runs after three seconds, attacks an instance in
// front with five shots and a short muzzle flash, pauses until its machine
// ends the pause; its messages and its failures without assets.
#include <cmath>

#include "creature_fixture.h"
#include "demo/cameras.h"
#include "demo/waypoints.h"

namespace {

using Zy::ComRef;
using Zy::EntityInstance;

class Badtracts : public CreatureTest {
protected:
  void SetUp() override {
    CreatureTest::SetUp();
    expectQuietFromNowOn();
  }
  // The level's badtracts are stored instances whose records give them a
  // short tick delay (a new instance ticks once a second).
  ComRef<EntityInstance> badtract(const Vec3f& at, float yaw = 0) {
    ComRef<EntityInstance> out;
    EXPECT_EQ(manager->createInstance(nullptr, place(at, yaw), badtractType(), Zy::EntityInstance2::MOVE_WITH_MARKER,
                                      Zy::Database(), out.out()),
              ZY_OK);
    if (out) {
      out->setTickDelay(0.05f);
      EXPECT_EQ(out->embody(), ZY_OK);
    }
    return out;
  }
  BadtractImpl* of(const ComRef<EntityInstance>& i) { return entityOf<BadtractImpl>(i.get()); }

  // Projectile instances flying now.
  u32 projectilesFlying() {
    u32 n = 0;
    Zy::ComRef<Zy::EntityIterator> it;
    manager->createIterator(it.out());
    for (; it && it->isValid(); it->next()) {
      Zy::ComRef<Zy::EntityInstance> i;
      it->current(i.out());
      n += i->entityType() == projectileType() ? 1 : 0;
    }
    return n;
  }
  static bool finite(const Quat4f& q) {
    return std::isfinite(q.x) && std::isfinite(q.y) && std::isfinite(q.z) && std::isfinite(q.w);
  }
};

TEST_F(Badtracts, WithoutWaypointsItStandsChoosing) {
  badtractAssets();
  demoworld::addFloor(root, 0, 40, db);
  open();
  ComRef<EntityInstance> b = badtract(Vec3f{3, 0, 4});
  BadtractImpl* c = of(b);
  ASSERT_NE(c, nullptr);
  ASSERT_NE(c->puppet(), nullptr);
  EXPECT_TRUE(c->hasGun());
  EXPECT_EQ(c->state(), BadtractChoose);
  // Its camera is among the fixed cameras while it is embodied.
  EXPECT_EQ(CameraManager::instance()->fixedCount(), 1u);
  frames(40, 0.05f);
  EXPECT_EQ(c->state(), BadtractChoose);
  EXPECT_TRUE(same3(where(b.get()), Vec3f{3, 0, 4}));
  c->destroyInstance();
  EXPECT_EQ(CameraManager::instance()->fixedCount(), 0u);
}

TEST_F(Badtracts, WalksToTheNearestWaypointAndRunsAfterThreeSeconds) {
  badtractAssets();
  demoworld::addFloor(root, 0, 60, db);
  const Zy::Group w1 = Zy::Group::create("badtract_01", root, db);
  w1.setLocalPosition(Vec3f{0, 0, 30});
  open();
  WaypointGraph::instance()->addWaypoint(w1);
  ComRef<EntityInstance> b = badtract(Vec3f{0, 0, 0});
  BadtractImpl* c = of(b);
  // Choose picks the one waypoint as its goal and walks to it.
  frames(2, 0.05f);
  ASSERT_EQ(c->state(), BadtractWalk);
  EXPECT_EQ(c->waypoint(), w1);
  EXPECT_EQ(c->goal(), w1);
  // Walking below 3 s in the state, running from then on.
  bool runRuleHeld = true, ran = false;
  float closest = 1e9f;
  for (int i = 0; i < 400 && (c->state() == BadtractWalk || c->state() == BadtractTurn); ++i) {
    frame(0.05f);
    if (c->state() == BadtractWalk) {
      if (c->isRunning() != (c->stateTime() >= 3.0f)) runRuleHeld = false;
      ran = ran || c->isRunning();
    }
    closest = std::min(closest, Vec3f::distance(where(b.get()), Vec3f{0, 0, 30}));
  }
  EXPECT_TRUE(runRuleHeld);
  EXPECT_TRUE(ran);
  // It arrived (within the arrival distance) and, with no next waypoint,
  // rested or chose again.
  EXPECT_LE(closest, 1.0f + 1e-3f);
  EXPECT_TRUE(c->state() == BadtractChoose || c->state() == BadtractPause || c->state() == BadtractWalk);
  const Quat4f o = facing(b.get());
  EXPECT_TRUE(finite(o));
}

TEST_F(Badtracts, AttacksAnInstanceInFrontWithFiveShots) {
  badtractAssets();
  skrittleAssets();
  sounds();
  demoworld::addFloor(root, 0, 60, db);
  open();
  ComRef<EntityInstance> b = badtract(Vec3f{0, 0, 0});
  BadtractImpl* c = of(b);
  ComRef<EntityInstance> s = spawn(skrittleType(), place(Vec3f{0.5f, 0, 4}));
  entityOf<SkrittleImpl>(s.get())->setLifeTime(100);
  // Not in front: a contact, no target.
  ComRef<EntityInstance> aside = spawn(skrittleType(), place(Vec3f{4, 0, 0}));
  entityOf<SkrittleImpl>(aside.get())->setLifeTime(100);
  c->intersectionBegin(0, aside.get(), 0);
  EXPECT_EQ(c->state(), BadtractChoose);
  EXPECT_EQ(c->contactCount(), 1u);
  c->intersectionBegin(0, s.get(), 0);
  ASSERT_EQ(c->state(), BadtractAttack);
  EXPECT_EQ(c->target(), s.get());
  EXPECT_EQ(c->contactCount(), 2u);
  // The machine's "fire" events: one shot each, a flash of 0.1 s from the
  // first of a series.
  u32 shots = 0;
  bool flashSeen = false;
  for (int i = 0; i < 200 && c->state() == BadtractAttack; ++i) {
    frame(0.05f);
    if (c->shotsFired() > shots) {
      shots = c->shotsFired();
      if (c->flash().isValid()) flashSeen = true;
    }
  }
  EXPECT_TRUE(flashSeen);
  EXPECT_EQ(shots, 5u);
  EXPECT_TRUE(c->state() == BadtractChoose || c->state() == BadtractPause);
  // The first shot met the skrittle.
  EXPECT_EQ(entityOf<SkrittleImpl>(s.get()) ? entityOf<SkrittleImpl>(s.get())->state() : SkrittleSplat,
            SkrittleSplat);
  frames(4, 0.05f);
  EXPECT_FALSE(c->flash().isValid());
  // It turned to face the target (still since its death) about the
  // vertical.
  const Vec3f f = forwardAxis(facing(b.get()));
  const Vec3f t = where(s.get());
  EXPECT_NEAR(f.y, 0.0f, 1e-4);
  EXPECT_NEAR(std::atan2(f.x, f.z), std::atan2(t.x, t.z), 1e-3);
  // The target is remembered as attacked: while it stays a contact in
  // front, choosing again does not attack it again (no waypoints to end a
  // patrol leg and forget it); once it has gone it is dropped.
  EXPECT_EQ(c->attackedCount(), 1u);
  for (int i = 0; i < 120; ++i) {
    frame(0.05f);
    ASSERT_NE(c->state(), BadtractAttack) << "frame " << i;
  }
  EXPECT_EQ(entityOf<SkrittleImpl>(s.get()), nullptr);
  EXPECT_EQ(c->attackedCount(), 0u);
}

TEST_F(Badtracts, MessagesFireStepAndEndPause) {
  badtractAssets();
  open();
  ComRef<EntityInstance> b = badtract(Vec3f{0, 0, 0});
  frames(2, 0.05f);
  BadtractImpl* c = of(b);
  // "step" alternates its sounds from 0 on.
  EXPECT_EQ(c->nextStepSound(), 0);
  const s32 expected[] = {1, 0, 1, 0};
  for (s32 e : expected) {
    tell(c, "step");
    EXPECT_EQ(c->nextStepSound(), e);
  }
  // "fire" shoots in any state, along the facing without a target.
  const u32 before = projectilesFlying();
  tell(c, "fire");
  EXPECT_EQ(c->shotsFired(), 1u);
  EXPECT_EQ(projectilesFlying(), before + 1);
  EXPECT_TRUE(c->flash().isValid());
  // A second shot within the flash time keeps the one flash, which goes
  // 0.1 s after the first shot.
  const Zy::Object flash = c->flash();
  const Zy::Group flashGroup = Zy::Instance::cast(flash).group();
  ASSERT_TRUE(flashGroup.isValid());
  frame(0.05f);
  tell(c, "fire");
  EXPECT_EQ(c->flash(), flash);
  EXPECT_TRUE(flashGroup.isValid());
  frame(0.05f);
  EXPECT_FALSE(flashGroup.isValid());
  EXPECT_FALSE(c->flash().isValid());
  // "endPause" chooses again; unknown types are ignored.
  c->setState(BadtractPause);
  tell(c, "dead");
  EXPECT_EQ(c->state(), BadtractPause);
  tell(c, "endPause");
  EXPECT_EQ(c->state(), BadtractChoose);
}

TEST_F(Badtracts, WithoutItsAssetsOrGunItGoesOnWithoutNaN) {
  demoworld::addFloor(root, 0, 40, db);
  open();
  // No template: no puppet; a shot is counted and heard, nothing flies.
  ComRef<EntityInstance> bare = badtract(Vec3f{0, 0, 0});
  BadtractImpl* c = of(bare);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->puppet(), nullptr);
  EXPECT_FALSE(c->hasGun());
  tell(c, "fire");
  EXPECT_EQ(c->shotsFired(), 1u);
  EXPECT_EQ(projectilesFlying(), 0u);
  // A target standing on the creature itself: no direction to turn to.
  ComRef<EntityInstance> same = spawn(skrittleType(), place(Vec3f{0, 0, 0}));
  c->intersectionBegin(0, same.get(), 0);
  EXPECT_EQ(c->state(), BadtractChoose);
  frames(10, 0.05f);
  EXPECT_TRUE(finite(facing(bare.get())));
}

TEST_F(Badtracts, AModelWithoutAGunMarkerFiresNothing) {
  badtractAssets(false);
  open();
  ComRef<EntityInstance> b = badtract(Vec3f{0, 0, 0});
  BadtractImpl* c = of(b);
  ASSERT_NE(c->puppet(), nullptr);
  EXPECT_FALSE(c->hasGun());
  tell(c, "fire");
  EXPECT_EQ(c->shotsFired(), 1u);
  EXPECT_EQ(projectilesFlying(), 0u);
  EXPECT_FALSE(c->flash().isValid());
}

}  // namespace

namespace {

TEST_F(Badtracts, ASkrittleWalkingIntoItsBoxInFrontIsAttacked) {
  badtractAssets();
  skrittleAssets();
  demoworld::addFloor(root, 0, 60, db);
  open();
  ComRef<EntityInstance> b = badtract(Vec3f{0, 0, 0});
  BadtractImpl* c = of(b);
  // Facing the badtract, 8 units ahead of it; its box reaches 5.
  ComRef<EntityInstance> s = spawn(skrittleType(), place(Vec3f{0, 0, 8}, 3.1415926f));
  entityOf<SkrittleImpl>(s.get())->setLifeTime(100);
  for (int i = 0; i < 80 && c->contactCount() == 0; ++i) frame(0.05f);
  EXPECT_EQ(c->contactCount(), 1u);
  EXPECT_LT(where(s.get()).z, 5.5f);
  for (int i = 0; i < 10 && c->state() != BadtractAttack; ++i) frame(0.05f);
  EXPECT_EQ(c->state(), BadtractAttack);
}

}  // namespace
