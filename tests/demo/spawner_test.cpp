// The spawner against a model of the game's random sequence: where and how
// many skrittles each call makes for the frame budgets of the game, one
// draw per call even when nothing spawns; and the two factories.
#include <set>
#include <vector>

#include "demo/settings.h"
#include "demo_fixture.h"
#include "ee/allocfail.h"

namespace {

// The game's generator, written from its definition: x' = x * 1664525 +
// 1013904223 mod 2^32.
struct Lcg {
  u32 x = 0;
  u32 next() {
    x = (u32)((unsigned long long)x * 1664525ull + 1013904223ull);
    return x;
  }
};

class Spawner : public DemoTest {
protected:
  void SetUp() override {
    DemoTest::SetUp();
    savedMin = minimumSkrittleCount;
    savedMax = maximumSkrittleCount;
    savedRate = skrittleSpawnRate;
    zone = demoworld::makeZone("yard", db);
    for (int i = 1; i <= kPoints; ++i) {
      char name[16];
      snprintf(name, sizeof name, "spawn_%02d", i);
      const Zy::Group g = Zy::Group::create(name, zone.root(), db);
      g.setLocalPosition(Vec3f{10.0f * (float)i, 0, 0});
    }
    expectQuietFromNowOn();
  }
  void TearDown() override {
    minimumSkrittleCount = savedMin;
    maximumSkrittleCount = savedMax;
    skrittleSpawnRate = savedRate;
    zone = Zy::Zone();
    DemoTest::TearDown();
  }

  // The spawn point (1-based) of every skrittle instance, read from the
  // x of its mover; the new ones since the last call in creation order
  // cannot be told apart within one call, so callers compare sorted runs.
  std::multiset<int> pointsNow() {
    std::multiset<int> out;
    Zy::ComRef<Zy::EntityIterator> it;
    manager->createIterator(it.out());
    for (; it && it->isValid(); it->next()) {
      Zy::ComRef<Zy::EntityInstance> i;
      it->current(i.out());
      if (i->entityType() != skrittleType()) continue;
      const Zy::Group mover = Zy::Group::cast(i->mover());
      out.insert((int)(mover.localPosition().x / 10.0f + 0.5f));
    }
    return out;
  }
  std::vector<int> newPoints(std::multiset<int>& before) {
    std::multiset<int> after = pointsNow();
    std::vector<int> added;
    for (int p : after) {
      auto f = before.find(p);
      if (f != before.end())
        before.erase(f);
      else
        added.push_back(p);
    }
    before = after;
    return added;
  }

  static constexpr int kPoints = 5;
  Zy::Zone zone;
  u32 savedMin = 0, savedMax = 0;
  float savedRate = 0;
};

// Each spawn embodies a skrittle whose attach draws its life time: one more
// draw of the sequence after every spawn.
TEST_F(Spawner, ShortFramesSpawnOneSkrittleEachUpToTheMaximum) {
  minimumSkrittleCount = 10;
  maximumSkrittleCount = 20;
  skrittleSpawnRate = 1.5f;
  Lcg model;
  std::multiset<int> seen;
  for (int f = 0; f < 22; ++f) {
    const u32 live = GameState::instance()->liveSkrittles;
    int expected = -1;
    const u32 start = model.next() % kPoints;
    if (live < 10) {
      expected = (int)start + 1;
      model.next();
    } else if (live < 20) {
      expected = (int)(model.next() % kPoints) + 1;
      model.next();
    }
    spawnSkrittles(0.02f);
    const std::vector<int> added = newPoints(seen);
    if (expected < 0) {
      EXPECT_TRUE(added.empty()) << "frame " << f;
    } else {
      EXPECT_EQ(added, std::vector<int>{expected}) << "frame " << f;
    }
  }
  EXPECT_EQ(GameState::instance()->liveSkrittles, 20u);
  EXPECT_EQ(GameState::instance()->spawnPoints.count(), (u32)kPoints);
  EXPECT_EQ(randomWord(), model.next()) << "the draws of the calls and the spawns, nothing more";
}

TEST_F(Spawner, BudgetsAndRatesFromTheGamesTable) {
  struct Case {
    const char* what;
    float seconds;
    u32 live, minimum, maximum;
    float rate;
    bool consecutive;  // below the minimum: the start point and the next ones
    u32 spawns;
  } cases[] = {
      {"2.5 s below a minimum of 10 with 3 live", 2.5f, 3, 10, 20, 1.5f, true, 3},
      {"0.5 s at rate 0.125, minimum reached", 0.5f, 10, 10, 100, 0.125f, false, 4},
      {"maximum equal to the live count", 0.5f, 7, 5, 7, 0.125f, false, 0},
      {"no budget", 0.0f, 0, 10, 20, 1.5f, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    checkQuiet();
    resetDemoSingletons();
    expectQuietFromNowOn();
    minimumSkrittleCount = c.minimum;
    maximumSkrittleCount = c.maximum;
    skrittleSpawnRate = c.rate;
    GameState::instance()->liveSkrittles = c.live;
    std::multiset<int> seen = pointsNow();
    Lcg model;
    const u32 start = model.next() % kPoints;
    std::vector<int> expected;
    for (u32 i = 0; i < c.spawns; ++i) {
      if (c.consecutive) {
        expected.push_back((int)((start + i) % kPoints) + 1);
      } else {
        expected.push_back((int)(model.next() % kPoints) + 1);
      }
      model.next();  // the creature's life time
    }
    spawnSkrittles(c.seconds);
    std::vector<int> added = newPoints(seen);
    std::sort(expected.begin(), expected.end());
    std::sort(added.begin(), added.end());
    EXPECT_EQ(added, expected);
    EXPECT_EQ(GameState::instance()->liveSkrittles, c.live + c.spawns);
    EXPECT_EQ(randomWord(), model.next());
  }
}

TEST_F(Spawner, DespawningLowersTheCountAndTheNextFrameRefills) {
  minimumSkrittleCount = 2;
  maximumSkrittleCount = 2;
  spawnSkrittles(0.02f);
  spawnSkrittles(0.02f);
  ASSERT_EQ(GameState::instance()->liveSkrittles, 2u);
  Zy::ComRef<Zy::EntityIterator> it;
  manager->createIterator(it.out());
  ASSERT_TRUE(it && it->isValid());
  Zy::ComRef<Zy::EntityInstance> one;
  it->current(one.out());
  it.reset();
  const Zy::Group mover = Zy::Group::cast(one->mover());
  // The creature's own road out: disembodied, its detach despawns.
  entityOf<SkrittleImpl>(one.get())->destroyInstance();
  one.reset();
  EXPECT_FALSE(mover.isValid());
  EXPECT_EQ(GameState::instance()->liveSkrittles, 1u);
  spawnSkrittles(0.02f);
  EXPECT_EQ(GameState::instance()->liveSkrittles, 2u);
}

TEST_F(Spawner, WithoutSpawnPointsNothingSpawnsButNoDrawIsMadeEither) {
  // A level without "spawn_01": the list stays empty and the spawner returns
  // before its draw.
  for (int i = 1; i <= kPoints; ++i) {
    char name[16];
    snprintf(name, sizeof name, "spawn_%02d", i);
    Zy::Group::find(name).destroy();
  }
  spawnSkrittles(2.0f);
  EXPECT_EQ(GameState::instance()->liveSkrittles, 0u);
  EXPECT_EQ(GameState::instance()->initialised, 1u);
  Lcg model;
  EXPECT_EQ(randomWord(), model.next());
}

// A rate that does not move the frame's budget in float (0.02 - 1e-30 is
// 0.02) ends the loop after its spawn instead of spinning.
TEST_F(Spawner, ARateTooSmallToMoveTheBudgetSpawnsOnceAndReturns) {
  minimumSkrittleCount = 0;
  maximumSkrittleCount = 300;
  skrittleSpawnRate = 1e-30f;
  spawnSkrittles(0.02f);
  EXPECT_EQ(GameState::instance()->liveSkrittles, 1u);
  Lcg model;
  for (int i = 0; i < 3; ++i) model.next();
  EXPECT_EQ(randomWord(), model.next()) << "the call's draw, the spawn point's and the life time's";
}

// A spawn that delivers nothing (no memory for a creature) ends the
// frame's spawning, however much budget is left, above the minimum count
// and below it: the call tries one spawn (its requests are those of one
// spawn refused alone) and draws its start and, above the minimum, the
// one spawn point tried, nothing more.
TEST_F(Spawner, ASpawnThatDeliversNothingEndsTheFramesSpawning) {
  const struct {
    const char* what;
    u32 minimum;
    float seconds;
    u32 draws;
  } cases[] = {
      {"above the minimum, at rate 0.001", 0, 0.5f, 3},
      {"below the minimum, with 2.5 s of budget", 10, 2.5f, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    checkQuiet();
    resetDemoSingletons();
    expectQuietFromNowOn();
    minimumSkrittleCount = c.minimum;
    maximumSkrittleCount = 300;
    skrittleSpawnRate = 0.001f;
    spawnSkrittles(0.0f);  // the spawn points are collected
    ASSERT_EQ(GameState::instance()->spawnPoints.count(), (u32)kPoints);
    eefail::reset();
    eefail::failRequest(1, true);
    EXPECT_FALSE(spawnSkrittleAt(GameState::instance()->spawnPoints[0]));
    const u64 oneSpawn = eefail::requests();
    eefail::reset();
    eefail::failRequest(1, true);
    spawnSkrittles(c.seconds);
    const u64 made = eefail::requests();
    eefail::reset();
    errors->lines.clear();  // the refused requests are logged
    EXPECT_EQ(made, oneSpawn) << "the requests of one spawn";
    EXPECT_EQ(GameState::instance()->liveSkrittles, 0u);
    Lcg model;
    for (u32 i = 0; i < c.draws; ++i) model.next();
    EXPECT_EQ(randomWord(), model.next()) << "the two calls' draws and the spawn points'";
  }
}

TEST_F(Spawner, FactoriesAnswerOnlyTheirOwnTypes) {
  Zy::Entity* untouched = reinterpret_cast<Zy::Entity*>(0x1);
  Zy::Entity* out = untouched;
  EXPECT_EQ(projectiles->createEntity(skrittleType(), &out), ZY_E_FAIL);
  EXPECT_EQ(out, untouched);
  EXPECT_EQ(creatures->createEntity(projectileType(), &out), ZY_E_FAIL);
  EXPECT_EQ(out, untouched);
  EXPECT_EQ(creatures->createEntity(Zy::Object(), &out), ZY_E_FAIL);
  EXPECT_EQ(out, untouched);
  // A released projectile is handed out again, the same object.
  Zy::Entity* first = nullptr;
  ASSERT_EQ(projectiles->createEntity(projectileType(), &first), ZY_OK);
  ASSERT_NE(first, nullptr);
  projectiles->releaseEntity(first);
  EXPECT_EQ(projectiles->pooled(), 1u);
  Zy::Entity* again = nullptr;
  ASSERT_EQ(projectiles->createEntity(projectileType(), &again), ZY_OK);
  EXPECT_EQ(again, first);
  EXPECT_EQ(projectiles->pooled(), 0u);
  first->Release();
  again->Release();
  Zy::Entity* fresh = nullptr;
  ASSERT_EQ(projectiles->createEntity(projectileType(), &fresh), ZY_OK);
  EXPECT_NE(fresh, nullptr);
  fresh->Release();
}

}  // namespace
