// The skrittle in small worlds: it walks on a floor, falls and lands, dies
// of a long fall, of a stall and of a "hit", bursts into chunks that bounce
// and vanish, and leaves when its time is up; without its assets it stands
// and waits.
#include <cmath>
#include <ostream>

#include "creature_fixture.h"
#include "demo/input.h"

namespace {

using Zy::ComRef;
using Zy::EntityInstance;

class Skrittles : public CreatureTest {
protected:
  void SetUp() override {
    CreatureTest::SetUp();
    expectQuietFromNowOn();
  }
  ComRef<EntityInstance> skrittle(const Vec3f& at, float yaw = 0) { return spawn(skrittleType(), place(at, yaw)); }
  SkrittleImpl* of(const ComRef<EntityInstance>& i) { return entityOf<SkrittleImpl>(i.get()); }
  // The group that stands where the mover stood, beside it under the same
  // parent: the blood group of a death.
  Zy::Group bloodGroup(const Zy::Group& mover) {
    const Zy::List children = mover.parent().children(1);
    for (u32 i = 0; i < children.count(); ++i) {
      const Zy::Group g = Zy::Group::cast(children.item(i));
      if (g != mover && Vec3f::distance(g.position(root), mover.position(root)) < 1e-4f) return g;
    }
    return Zy::Group();
  }
  // A game frame of 0.05 s: the destroy queue runs as in the game phase.
  void gameFrames(int n, float dt = 0.05f) {
    for (int i = 0; i < n; ++i) gameFrame(dt);
  }
  void gameFrame(float dt = 0.05f) {
    frame(dt);
    DestroyQueue::instance()->update(dt);
  }
  // A Skrittle walking towards a floor's end 2 units ahead, nothing beyond.
  ComRef<EntityInstance> skrittleBeforeAnEdge() {
    skrittleAssets();
    demoworld::addSlab(root, Box3f{{-10, -1, -10}, {10, 0, 2}}, db);
    open();
    ComRef<EntityInstance> s = skrittle(Vec3f{0, 0, 0});
    of(s)->setLifeTime(100);
    return s;
  }
};

TEST_F(Skrittles, WalksAlongAFloorAtItsWalkingSpeed) {
  skrittleAssets();
  demoworld::addFloor(root, 0, 40, db);
  open();
  ComRef<EntityInstance> s = skrittle(Vec3f{0, 0, 0});
  SkrittleImpl* c = of(s);
  ASSERT_NE(c, nullptr);
  // Height 0.4 and width 1: feelers from 0.1 up, 0.5 out.
  EXPECT_NEAR(c->feelerHeight(), 0.1f, 1e-6);
  EXPECT_NEAR(c->reach(), std::sqrt(0.01f + 0.25f), 1e-6);
  ASSERT_EQ(c->state(), SkrittleWalk);
  c->setLifeTime(100);
  const Vec3f start = where(s.get());
  // On a flat floor all three feelers hit: feelers 1 and 2 are taken over
  // from one tick to the next and then cast again, every other tick.
  std::vector<u32> second;
  for (int i = 0; i < 40; ++i) {
    gameFrame();
    second.push_back(c->feelerHit(1).hit);
  }
  ASSERT_EQ(c->state(), SkrittleWalk);
  for (size_t i = 2; i < second.size(); ++i) EXPECT_NE(second[i], second[i - 1]) << "tick " << i;
  const Vec3f end = where(s.get());
  // 2 s along +z at 1.5 units a second (the 0.001 settling into the
  // floor aside).
  EXPECT_NEAR(end.z - start.z, 3.0f, 0.1f);
  EXPECT_NEAR(end.x, start.x, 1e-3);
  EXPECT_NEAR(end.y, start.y, 0.01f);
}

}  // namespace

namespace {

TEST_F(Skrittles, FallsThroughAnOpenPitAndLandsOnTheFloorBelow) {
  skrittleAssets();
  demoworld::addFloorWithPit(root, 0, 40, 3, db);
  demoworld::addFloor(root, -10, 40, db);
  open();
  // Over the middle of the pit: no feeler finds anything.
  ComRef<EntityInstance> s = skrittle(Vec3f{0, 0, 0});
  SkrittleImpl* c = of(s);
  c->setLifeTime(100);
  gameFrame();
  EXPECT_EQ(c->state(), SkrittleFall);
  std::vector<s32> states;
  for (int i = 0; i < 60 && c->state() == SkrittleFall; ++i) gameFrame();
  EXPECT_EQ(c->state(), SkrittleWalk) << "landed";
  // Ten units in about sqrt(2 * 10 / 9.81) = 1.43 s; it stands on the
  // floor below, a little into it.
  EXPECT_NEAR(where(s.get()).y, -10.0f, 0.2f);
}

TEST_F(Skrittles, DiesAfterFiveSecondsOfFalling) {
  skrittleAssets();
  open();
  ComRef<EntityInstance> s = skrittle(Vec3f{0, 50, 0});
  SkrittleImpl* c = of(s);
  c->setLifeTime(100);
  gameFrame();
  ASSERT_EQ(c->state(), SkrittleFall);
  // Falling since the first tick: still falling at 5.0 s, dead in the
  // tick after it.
  gameFrames(99);
  EXPECT_EQ(c->state(), SkrittleFall);
  gameFrames(2);
  EXPECT_EQ(c->state(), SkrittleSplat);
  EXPECT_EQ(c->chunks().count(), 6u);
}

TEST_F(Skrittles, AHitBurstsItIntoChunksThatBounceAndGo) {
  skrittleAssets();
  sounds();
  demoworld::addFloor(root, 0, 40, db);
  open();
  GameState::instance()->liveSkrittles = 1;
  ComRef<EntityInstance> s = skrittle(Vec3f{0, 0, 0});
  SkrittleImpl* c = of(s);
  c->setLifeTime(100);
  gameFrame();
  const Zy::Group mover = Zy::Group::cast(s->mover());
  // A "hit" from anyone.
  Zy::ComRef<Zy::MessageManager> messages =
      Zy::createView<Zy::MessageManager>(Zy::CLSID_MessageManagerImpl, "zuvadodid");
  Zy::ComRef<Zy::MessageType> hit;
  messages->messageType("hit", hit.out());
  Zy::ComRef<Zy::Message> message = Zy::createView<Zy::Message>(Zy::CLSID_MessageImpl, "zuvadodid");
  message->setType(hit.get());
  ASSERT_TRUE(c->voice().isValid());
  c->receiveMessage(nullptr, message.get(), nullptr);
  ASSERT_EQ(c->state(), SkrittleSplat);
  ASSERT_EQ(c->chunks().count(), 6u);
  // The model went with the death; the cry came from the blood group,
  // which waits in the queue.
  ASSERT_EQ(DestroyQueue::instance()->pending(), 1u);
  const Zy::Group blood = bloodGroup(mover);
  ASSERT_TRUE(blood.isValid());
  // A second "hit" changes nothing.
  c->receiveMessage(nullptr, message.get(), nullptr);
  EXPECT_EQ(c->chunks().count(), 6u);
  EXPECT_EQ(DestroyQueue::instance()->pending(), 1u);
  // The blood goes after 0.9 s of game time.
  gameFrames(17);
  EXPECT_TRUE(blood.isValid());
  gameFrames(2);
  EXPECT_FALSE(blood.isValid());
  // The chunks flew off the floor and came down on it: splats were heard.
  SoundManager* heard = nullptr;
  SoundManager::instance(&heard);
  EXPECT_GT(heard->count(), 0u);
  heard->Release();
  // After 5 s the creature leaves: chunks gone, mover gone, one fewer.
  gameFrames(90);
  EXPECT_FALSE(mover.isValid());
  EXPECT_EQ(GameState::instance()->liveSkrittles, 0u);
  EXPECT_EQ(entityOf<SkrittleImpl>(s.get()), nullptr);
}

}  // namespace

namespace {

// The game's generator, written from its definition.
u32 lcg(u32& x) {
  x = (u32)((unsigned long long)x * 1664525ull + 1013904223ull);
  return x;
}

TEST_F(Skrittles, AtAnEdgeItTurnsOrPausesAsTheDrawSays) {
  ComRef<EntityInstance> s = skrittleBeforeAnEdge();
  SkrittleImpl* c = of(s);
  // The draws: the life time at attach, then the edge's turn-or-pause.
  u32 x = 0;
  lcg(x);
  const bool turns = lcg(x) % 100 > 20;
  for (int i = 0; i < 60 && c->state() == SkrittleWalk; ++i) gameFrame();
  EXPECT_EQ(c->state(), turns ? SkrittleTurn : SkrittlePause);
  // It stopped at the edge (the feeler's reach short of it at most).
  EXPECT_LE(where(s.get()).z, 2.0f + 1e-3f);
  EXPECT_GT(where(s.get()).z, 2.0f - c->reach());
  if (turns) {
    // It turns to a feeler's direction, horizontal on a level floor, then
    // walks on facing it.
    const Vec3f t = c->turnDirection();
    EXPECT_NEAR(t.x * t.x + t.y * t.y + t.z * t.z, 1.0f, 1e-4);
    for (int i = 0; i < 60 && c->state() == SkrittleTurn; ++i) gameFrame();
    EXPECT_EQ(c->state(), SkrittleWalk);
    const Vec3f f = forwardAxis(facing(s.get()));
    EXPECT_GE(f.x * t.x + f.y * t.y + f.z * t.z, 0.95f);
  }
}

// The edge's draw itself: a word whose remainder by 100 is above 20 turns,
// one of 20 or below pauses.
struct EdgeDraw {
  u32 remainder;
  bool turns;
};

std::ostream& operator<<(std::ostream& out, const EdgeDraw& d) {
  return out << "remainder " << d.remainder << (d.turns ? " turns" : " pauses");
}

class SkrittleEdgeDraws : public Skrittles, public ::testing::WithParamInterface<EdgeDraw> {};

TEST_P(SkrittleEdgeDraws, TurnOnlyAboveTheThreshold) {
  ComRef<EntityInstance> s = skrittleBeforeAnEdge();
  SkrittleImpl* c = of(s);
  // The next word, the edge's, leaves the remainder asked for.
  u32 state = 0;
  for (u32 x = 0;; ++state) {
    x = state;
    if (lcg(x) % 100 == GetParam().remainder) break;
  }
  setRandomState(state);
  for (int i = 0; i < 60 && c->state() == SkrittleWalk; ++i) gameFrame();
  EXPECT_EQ(c->state(), GetParam().turns ? SkrittleTurn : SkrittlePause);
}

INSTANTIATE_TEST_SUITE_P(Remainders, SkrittleEdgeDraws,
                         ::testing::Values(EdgeDraw{0, false}, EdgeDraw{20, false}, EdgeDraw{21, true},
                                           EdgeDraw{99, true}));

TEST_F(Skrittles, ALifeTimeOfZeroEndsOnTheFirstTick) {
  skrittleAssets();
  demoworld::addFloor(root, 0, 40, db);
  open();
  GameState::instance()->liveSkrittles = 1;
  ComRef<EntityInstance> s = skrittle(Vec3f{0, 0, 0});
  const Zy::Group mover = Zy::Group::cast(s->mover());
  of(s)->setLifeTime(0);
  gameFrame();
  EXPECT_EQ(entityOf<SkrittleImpl>(s.get()), nullptr);
  EXPECT_FALSE(mover.isValid());
  EXPECT_EQ(GameState::instance()->liveSkrittles, 0u);
}

// One chunk step on a chunk of the test's own, against the bounce and fall
// rules worked out by hand.
TEST_F(Skrittles, ChunksBounceAtFourTenthsOfTheirNormalSpeedOrFall) {
  skrittleAssets();
  sounds();
  demoworld::addFloor(root, 0, 40, db);
  open();
  ComRef<EntityInstance> s = skrittle(Vec3f{0, 0, 0});
  SkrittleImpl* c = of(s);
  struct Case {
    const char* what;
    Vec3f position, velocity;
    float dt;
    bool finished, bounced;
    Vec3f after;  // the velocity afterwards
  } cases[] = {
      // 0.3 into the floor, falling fast: the ray from one unit back finds
      // the floor; the normal part comes back at 0.4, the rest stays.
      {"bounce", {0, -0.3f, 0}, {1, -5, 0}, 0.2f, false, true, {1, 2, 0}},
      {"slow on the floor", {0, -0.2f, 0}, {0, -0.9f, 0}, 1.0f, true, false, {0, -0.9f, 0}},
      // In open air: gravity for dt.
      {"falling", {0, 5, 0}, {2, 1, 0}, 0.1f, false, false, {2, 1 - 0.981f, 0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const Zy::Group chunk = Zy::Group::create(nullptr, root, Zy::Database());
    chunk.setLocalPosition(k.position);
    chunk.setLocalVelocity(k.velocity);
    Quat4f q;
    Quat4f::setAxisAngle(q, Vec3f{0.6f, 0, 0.8f}, 0.5f);
    chunk.setLocalOrientation(q);
    SoundManager* sounds = nullptr;
    SoundManager::instance(&sounds);
    const u32 heard = sounds->count();
    s32 finished = 0;
    c->chunkStep(k.dt, chunk, &finished, zone, root);
    EXPECT_EQ(finished != 0, k.finished);
    EXPECT_EQ(sounds->count(), heard + ((k.finished || k.bounced) ? 1u : 0u)) << "a splat for every hit";
    sounds->Release();
    if (!k.finished) {
      EXPECT_TRUE(same3(chunk.localVelocity(), k.after));
    }
    const Quat4f o = chunk.localOrientation();
    if (k.bounced) {
      // On the surface, turned to its conjugate.
      EXPECT_NEAR(chunk.localPosition().y, 0.0f, 1e-4);
      EXPECT_NEAR(o.x, -q.x, 1e-5);
      EXPECT_NEAR(o.z, -q.z, 1e-5);
      EXPECT_NEAR(o.w, q.w, 1e-5);
    } else if (!k.finished) {
      // Tumbled: q times the turn by 0.8 dt about q's forward axis, in
      // double precision.
      const Vec3f a = forwardAxis(q);
      const double half = 0.4 * k.dt, sn = std::sin(half);
      const double r[4] = {a.x * sn, a.y * sn, a.z * sn, std::cos(half)};
      const double e[4] = {q.w * r[0] + r[3] * q.x + q.y * r[2] - q.z * r[1],
                           q.w * r[1] + r[3] * q.y + q.z * r[0] - q.x * r[2],
                           q.w * r[2] + r[3] * q.z + q.x * r[1] - q.y * r[0],
                           q.w * r[3] - q.x * r[0] - q.y * r[1] - q.z * r[2]};
      EXPECT_NEAR(o.x, e[0], 1e-5);
      EXPECT_NEAR(o.y, e[1], 1e-5);
      EXPECT_NEAR(o.z, e[2], 1e-5);
      EXPECT_NEAR(o.w, e[3], 1e-5);
    }
    chunk.destroy();
  }
}

TEST_F(Skrittles, WithoutItsAssetsItStandsAndStillDiesCleanly) {
  // No template, no chunk pieces, no sounds, no blood source.
  demoworld::addFloor(root, 0, 40, db);
  open();
  ComRef<EntityInstance> s = skrittle(Vec3f{0, 0, 0});
  SkrittleImpl* c = of(s);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->puppet(), nullptr);
  EXPECT_EQ(c->reach(), 0.0f);
  c->setLifeTime(100);
  const Vec3f start = where(s.get());
  gameFrames(20);
  EXPECT_TRUE(same3(where(s.get()), start));
  const Quat4f o = facing(s.get());
  EXPECT_TRUE(std::isfinite(o.x) && std::isfinite(o.y) && std::isfinite(o.z) && std::isfinite(o.w));
  Zy::ComRef<Zy::MessageManager> messages =
      Zy::createView<Zy::MessageManager>(Zy::CLSID_MessageManagerImpl, "zuvadodid");
  Zy::ComRef<Zy::MessageType> hit;
  messages->messageType("hit", hit.out());
  Zy::ComRef<Zy::Message> message = Zy::createView<Zy::Message>(Zy::CLSID_MessageImpl, "zuvadodid");
  message->setType(hit.get());
  c->receiveMessage(nullptr, message.get(), nullptr);
  EXPECT_EQ(c->state(), SkrittleSplat);
  EXPECT_EQ(c->chunks().count(), 6u);
  gameFrames(110);
  EXPECT_EQ(entityOf<SkrittleImpl>(s.get()), nullptr);
}

}  // namespace
