// Projectiles in small worlds: one that meets nothing goes after three
// seconds; one that meets a wall leaves a wall-hit effect; one that meets a
// creature's model sends that creature "hit"; each goes back to the pool.
#include "creature_fixture.h"
#include "demo/effects.h"

namespace {

using Zy::ComRef;
using Zy::EntityInstance;

class Projectiles : public CreatureTest {
protected:
  void SetUp() override {
    CreatureTest::SetUp();
    expectQuietFromNowOn();
  }
  ComRef<EntityInstance> fire(const Vec3f& at, float yaw = 0) { return spawn(projectileType(), place(at, yaw)); }
};

TEST_F(Projectiles, OneThatMeetsNothingGoesAfterThreeSeconds) {
  open();
  ComRef<EntityInstance> p = fire(Vec3f{0, 5, 0});
  ProjectileImpl* shot = entityOf<ProjectileImpl>(p.get());
  ASSERT_NE(shot, nullptr);
  const Zy::Group mover = Zy::Group::cast(p->mover());
  // Its visual rides with the mover at 40 units a second along +z.
  EXPECT_EQ(shot->visualGroup().parent(), mover);
  frames(4, 0.25f);
  EXPECT_NEAR(where(p.get()).z, 40.0f, 1e-3);
  EXPECT_NEAR(where(p.get()).x, 0.0f, 1e-4);
  // Ticks of 0.25 s: 3.0 s used up after the twelfth, gone at the next.
  frames(8, 0.25f);
  EXPECT_NE(entityOf<ProjectileImpl>(p.get()), nullptr);
  frames(2, 0.25f);
  EXPECT_EQ(entityOf<ProjectileImpl>(p.get()), nullptr);
  EXPECT_FALSE(mover.isValid());
  EXPECT_EQ(projectiles->pooled(), 1u);
  // The next shot is the same object, with a fresh life.
  ComRef<EntityInstance> again = fire(Vec3f{0, 5, 0});
  EXPECT_EQ(entityOf<ProjectileImpl>(again.get()), shot);
  EXPECT_EQ(projectiles->pooled(), 0u);
  EXPECT_FLOAT_EQ(shot->life(), 3.0f);
}

TEST_F(Projectiles, OneThatMeetsAWallLeavesAWallHit) {
  sounds();
  demoworld::addSlab(root, Box3f{{-20, -20, 20}, {20, 20, 21}}, db);
  open();
  ComRef<EntityInstance> p = fire(Vec3f{0, 5, 0});
  const Zy::Group mover = Zy::Group::cast(p->mover());
  const u32 active = WallHitPool::instance()->activeCount();
  for (int i = 0; i < 40 && entityOf<ProjectileImpl>(p.get()); ++i) frame(0.05f);
  EXPECT_EQ(entityOf<ProjectileImpl>(p.get()), nullptr);
  EXPECT_FALSE(mover.isValid());
  EXPECT_EQ(projectiles->pooled(), 1u);
  EXPECT_EQ(WallHitPool::instance()->activeCount(), active + 1);
}

TEST_F(Projectiles, OneThatMeetsACreatureSendsItHit) {
  skrittleAssets();
  demoworld::addFloor(root, 0, 40, db);
  open();
  ComRef<EntityInstance> s = spawn(skrittleType(), place(Vec3f{0, 0, 10}));
  SkrittleImpl* target = entityOf<SkrittleImpl>(s.get());
  ASSERT_NE(target, nullptr);
  target->setLifeTime(100);
  // Low over the floor, straight at the model (a sub-group of the mover).
  ComRef<EntityInstance> p = fire(Vec3f{0, 0.2f, 0});
  const u32 active = WallHitPool::instance()->activeCount();
  for (int i = 0; i < 20 && entityOf<ProjectileImpl>(p.get()); ++i) frame(0.05f);
  EXPECT_EQ(entityOf<ProjectileImpl>(p.get()), nullptr);
  EXPECT_EQ(target->state(), SkrittleSplat);
  EXPECT_EQ(WallHitPool::instance()->activeCount(), active);
}

TEST_F(Projectiles, TheInstanceOfAGroupIsFoundUpItsParents) {
  open();
  ComRef<EntityInstance> s = spawn(skrittleType(), place(Vec3f{0, 0, 0}));
  const Zy::Group mover = Zy::Group::cast(s->mover());
  const Zy::Group child = Zy::Group::create(nullptr, mover, db);
  const Zy::Group grandchild = Zy::Group::create(nullptr, child, db);
  for (const Zy::Group& g : {mover, child, grandchild}) {
    ComRef<EntityInstance> found;
    EXPECT_EQ(findInstanceForGroup(g, found.out()), ZY_OK);
    EXPECT_EQ(found.get(), s.get());
  }
  ComRef<EntityInstance> none;
  EXPECT_EQ(findInstanceForGroup(root, none.out()), ZY_E_FAIL);
  EXPECT_EQ(none.get(), nullptr);
  EXPECT_EQ(findInstanceForGroup(Zy::Group(), none.out()), ZY_E_FAIL);
}

}  // namespace
