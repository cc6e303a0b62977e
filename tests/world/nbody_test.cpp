// The body index of a cell: random bodies moving in one cell against a
// brute-force overlap model of their loose boxes (test pairs, light
// contacts and hearing, each change reported once), the order of pair
// reports, the rebuild rule, the coordinate limit and the ray segments.
#include <algorithm>
#include <map>
#include <random>
#include <set>

#include "hw/hostmem.h"
#include "support/allocsweep.h"
#include "support/logcapture.h"
#include "world_fixture.h"

namespace {

using namespace WorldTest;

typedef std::pair<ZytBody*, ZytBody*> BodyPair;

BodyPair ordered(ZytBody* a, ZytBody* b) { return a < b ? BodyPair(a, b) : BodyPair(b, a); }

bool lightRule(ZytBody* a, ZytBody* b) {
  const u32 lit = CapsLightable | CapsVisible;
  return (a->hasCaps(CapsLightSource) || b->hasCaps(CapsLightSource)) &&
         ((a->capsFlags() & lit) == lit || (b->capsFlags() & lit) == lit);
}

class IndexTest : public WorldTestBase {
protected:
  void activeCell() {
    cell = newCell();
    newScope(cell->rootMover(), 0);
    world->tickResidency(0);
  }
  ZytCell* cell = nullptr;
};

TEST_F(IndexTest, RandomMovesMatchABruteForceOverlapModel) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> pos(-25, 25), size(0.5f, 4.0f), unit(0, 1), nudge(-0.3f, 0.3f);
  activeCell();
  std::vector<ZytMover*> movers;
  std::vector<ZytBody*> bodies;
  Utils::Vector<StorablePtr> sources;
  for (int i = 0; i < 80; ++i) {
    ZytMover* m = newMover(cell);
    m->setPositionRelativeTo(ZytOIDRef<>(), draw3(pos, rng));
    const float s = size(rng);
    ZytRegion* r = newRegion(box(-s / 2, -s / 2, -s / 2, s / 2, s * 0.7f, s / 2));
    ZytBody* b = newBody(m, r);
    u32 caps = 0;
    if (unit(rng) < 0.7f) caps |= CapsCollider;
    if (unit(rng) < 0.2f) caps |= CapsLightSource;
    if (unit(rng) < 0.4f) caps |= CapsLightable | CapsVisible;
    if (unit(rng) < 0.15f) caps |= CapsMicrophone;
    if (unit(rng) < 0.3f) caps |= CapsSoundEmitter;
    b->setAllFlags(caps);
    movers.push_back(m);
    bodies.push_back(b);
    ASSERT_GE(sources.append(StorablePtr(b)), 0);
  }
  world->setBoundsSources(sources);
  std::set<BodyPair> heard;  // (microphone, emitter) from the hear and lose calls
  size_t hearingSeen = 0;
  size_t pairsSeen = 0, contactsSeen = 0;

  for (int step = 0; step < 60; ++step) {
    SCOPED_TRACE(step);
    for (int k = 0; k < 15; ++k) {
      ZytMover* m = movers[rng() % movers.size()];
      const float choice = unit(rng);
      if (choice < 0.3f) {
        m->setPositionRelativeTo(ZytOIDRef<>(), draw3(pos, rng));
      } else if (choice < 0.7f) {
        const Vec3f p = m->getPositionRelativeTo(ZytOIDRef<>());
        const Vec3f d = draw3(nudge, rng);
        m->setPositionRelativeTo(ZytOIDRef<>(), v3(p.x + d.x, p.y + d.y, p.z + d.z));
      } else {
        const Vec3f d = draw3(nudge, rng, 20);
        m->getMotion()->velocity = choice < 0.9f ? v3(d.x, d.y, 0) : v3(0, 0, 0);
      }
    }
    world->update(0.1f);

    std::set<BodyPair> tested;
    std::map<ZytBody*, std::set<ZytBody*>> lit;
    std::set<BodyPair> hearing;
    for (size_t i = 0; i < bodies.size(); ++i) {
      for (size_t j = i + 1; j < bodies.size(); ++j) {
        ZytBody* a = bodies[i];
        ZytBody* b = bodies[j];
        if (!Box3f::overlaps(a->worldBox(), b->worldBox())) continue;
        if (a->takesPartInTests() && b->takesPartInTests()) tested.insert(ordered(a, b));
        if (lightRule(a, b)) {
          lit[a].insert(b);
          lit[b].insert(a);
        }
        if (a->hasCaps(CapsMicrophone) && b->hasCaps(CapsSoundEmitter)) hearing.insert(BodyPair(a, b));
        if (b->hasCaps(CapsMicrophone) && a->hasCaps(CapsSoundEmitter)) hearing.insert(BodyPair(b, a));
      }
    }
    // Test pairs: every reported touch less its separations, each once.
    std::set<BodyPair> listed;
    for (const ZytTestPair& p : world->testPairs()) {
      EXPECT_EQ(p.count, 1);
      listed.insert(BodyPair(p.bodyA.as<ZytBody>(), p.bodyB.as<ZytBody>()));
    }
    EXPECT_EQ(listed, tested);
    pairsSeen += tested.size();
    contactsSeen += lit.size();
    // Light contacts.
    for (ZytBody* b : bodies) {
      std::set<ZytBody*> contacts;
      for (u32 c = 0; c < b->getContactCount(); ++c) {
        EXPECT_EQ(b->getContact(c).count, 1u);
        contacts.insert(b->getContact(c).other.as<ZytBody>());
      }
      EXPECT_EQ(contacts, lit[b]);
    }
    // Hearing: each start and stop once.
    const auto& log = WorldFake::sound().hearing;
    for (; hearingSeen < log.size(); ++hearingSeen) {
      ZytStorableBase* mic = std::get<0>(log[hearingSeen])->instance();
      ZytStorableBase* sound = std::get<1>(log[hearingSeen])->instance();
      const BodyPair p(static_cast<ZytBody*>(mic), static_cast<ZytBody*>(sound));
      if (std::get<2>(log[hearingSeen]))
        EXPECT_TRUE(heard.insert(p).second) << "heard twice";
      else
        EXPECT_EQ(heard.erase(p), 1u) << "lost what was not heard";
    }
    EXPECT_EQ(heard, hearing);
    if (HasFailure()) return;
  }
  // The scene did overlap: pairs, contacts and hearing all came and went.
  EXPECT_GT(pairsSeen, 100u);
  EXPECT_GT(contactsSeen, 50u);
  EXPECT_GT(hearingSeen, 20u);
}

TEST_F(IndexTest, PairReportsOrderFollowsTheSizeOfTheOverlapSets) {
  WorldFake::Sound& sound = WorldFake::sound();
  NBody index;
  ZytCell* c = newCell();
  ZytMover* m = newMover(c);
  ZytRegion* unitBox = newRegion(box(0, 0, 0, 1, 1, 1));
  auto emitter = [&](float x) {
    ZytBody* b = newBody(m, unitBox);
    b->setAllFlags(CapsSoundEmitter);
    ZytBodyPtrList s, t, st;
    const Box3f at = box(x, 0, 0, x + 1, 1, 1);
    index.update(b, nullptr, &at, s, t, st);
    return b;
  };
  // Old and new overlap sets of 3 or 7: a linear scan unless both reach 6.
  const std::pair<int, int> sizes[] = {{3, 3}, {7, 7}, {3, 7}, {7, 3}};
  float base = 100.0f;
  for (const auto& size : sizes) {
    const int before = size.first, after = size.second;
    SCOPED_TRACE(testing::Message() << before << " before, " << after << " after");
    base += 100.0f;
    // Emitters along x from base (old side) and from base + 20 (new side).
    std::vector<ZytBody*> oldSide, newSide;
    for (int i = 0; i < before; ++i) oldSide.push_back(emitter(base + i * 0.5f));
    for (int i = 0; i < after; ++i) newSide.push_back(emitter(base + 20 + i * 0.5f));
    ZytBody* mic = newBody(m, unitBox);
    mic->setAllFlags(CapsMicrophone);
    ZytBodyPtrList s, t, st;
    const Box3f from = box(base, 0, 0, base + before * 0.5f + 0.5f, 1, 1);
    const Box3f to = box(base + 20, 0, 0, base + 20 + after * 0.5f + 0.5f, 1, 1);
    ASSERT_TRUE(index.update(mic, nullptr, &from, s, t, st));
    sound.hearing.clear();
    ASSERT_TRUE(index.update(mic, &from, &to, s, t, st));
    std::vector<OIDInfo*> losses, gains;
    bool lossAfterGain = false, gainAfterLoss = false;
    for (const auto& h : sound.hearing) {
      if (std::get<2>(h)) {
        gains.push_back(std::get<1>(h));
        gainAfterLoss = gainAfterLoss || !losses.empty();
      } else {
        losses.push_back(std::get<1>(h));
        lossAfterGain = lossAfterGain || !gains.empty();
      }
    }
    EXPECT_EQ(losses.size(), (size_t)before);
    EXPECT_EQ(gains.size(), (size_t)after);
    if (before < 6 || after < 6) {
      EXPECT_FALSE(lossAfterGain) << "separations come first";
    } else {
      EXPECT_FALSE(gainAfterLoss) << "separations come after every touch";
      std::vector<ZytStorableBase*> order;
      for (OIDInfo* r : losses) order.push_back(r->instance());
      EXPECT_TRUE(std::is_sorted(order.begin(), order.end())) << "in order of identity";
    }
  }
  index.clearTree();
}

// A microphone moves from a row of emitters to another with each request
// of the move refused in turn. The move is made whole, with one loss per old
// emitter and one gain per new one, or not at all: no report, and the same
// move with memory then reports every pair. Rows of 3 take the linear
// walk, rows of 7 the sorted one.
TEST_F(IndexTest, AMoveWithoutMemoryReportsEveryPairOrNone) {
  WorldFake::Sound& sound = WorldFake::sound();
  ZytCell* c = newCell();
  ZytMover* m = newMover(c);
  ZytRegion* unitBox = newRegion(box(0, 0, 0, 1, 1, 1));
  for (int row : {3, 7}) {
    SCOPED_TRACE(testing::Message() << "rows of " << row);
    std::vector<ZytBody*> emitters;
    std::vector<Box3f> at;
    for (int side = 0; side < 2; ++side) {
      for (int i = 0; i < row; ++i) {
        ZytBody* e = newBody(m, unitBox);
        e->setAllFlags(CapsSoundEmitter);
        emitters.push_back(e);
        const float x = side * 20.0f + i * 0.5f;
        at.push_back(box(x, 0, 0, x + 1, 1, 1));
      }
    }
    ZytBody* mic = newBody(m, unitBox);
    mic->setAllFlags(CapsMicrophone);
    const Box3f from = box(0, 0, 0, row * 0.5f + 0.5f, 1, 1);
    const Box3f to = box(20, 0, 0, 20 + row * 0.5f + 0.5f, 1, 1);
    // Losses and gains among the reports since the last clear.
    auto heard = [&](size_t& losses, size_t& gains) {
      losses = gains = 0;
      for (const auto& h : sound.hearing) ++(std::get<2>(h) ? gains : losses);
    };
    allocsweep::sweep(row == 3 ? "body index move, linear walk" : "body index move, sorted walk",
                      [&](const allocsweep::Run& run) {
      NBody index;
      bool placed = true;
      {
        allocsweep::Unrefused setUp;
        ZytBodyPtrList s, t, st;
        for (size_t i = 0; i < emitters.size(); ++i) placed = index.update(emitters[i], nullptr, &at[i], s, t, st) && placed;
        placed = index.update(mic, nullptr, &from, s, t, st) && placed;
        sound.hearing.clear();
      }
      ZytBodyPtrList s, t, st;
      const bool moved = index.update(mic, &from, &to, s, t, st);
      run.recover();
      ASSERT_TRUE(placed);
      size_t losses, gains;
      heard(losses, gains);
      if (moved) {
        EXPECT_EQ(losses, (size_t)row);
        EXPECT_EQ(gains, (size_t)row);
      } else {
        EXPECT_TRUE(run.reached()) << "only a refusal stops the move";
        EXPECT_EQ(losses + gains, 0u) << "a refused move reports nothing";
        sound.hearing.clear();
        ASSERT_TRUE(index.update(mic, &from, &to, s, t, st)) << "the index is as it was";
        heard(losses, gains);
        EXPECT_EQ(losses, (size_t)row);
        EXPECT_EQ(gains, (size_t)row);
      }
      index.clearTree();
      sound.hearing.clear();
    });
  }
}

// Three bodies of one mover: a light, microphone and collider; a lit
// collider; a lit emitter. Indexed so that the first two overlap and the
// third overlaps both: two light contacts of the first, one test pair,
// one hearing.
class ClearedIndexTest : public IndexTest {
protected:
  void makeBodies() {
    ZytCell* c = newCell();
    ZytMover* m = newMover(c);
    ZytRegion* unitBox = newRegion(box(0, 0, 0, 1, 1, 1));
    const u32 caps[] = {CapsLightSource | CapsMicrophone | CapsCollider, CapsLightable | CapsVisible | CapsCollider,
                        CapsSoundEmitter | CapsLightable | CapsVisible};
    Utils::Vector<StorablePtr> sources;
    for (u32 k : caps) {
      ZytBody* b = newBody(m, unitBox);
      b->setAllFlags(k);
      bodies.push_back(b);
      ASSERT_GE(sources.append(StorablePtr(b)), 0);
    }
    world->setBoundsSources(sources);
  }
  void fill(NBody& index) {
    const Box3f at[] = {box(0, 0, 0, 1, 1, 1), box(0.5f, 0, 0, 1.5f, 1, 1), box(0.25f, 0.5f, 0, 1.25f, 1.5f, 1)};
    for (size_t i = 0; i < bodies.size(); ++i) {
      ZytBodyPtrList s, t, st;
      ASSERT_TRUE(index.update(bodies[i], nullptr, &at[i], s, t, st));
    }
    ASSERT_EQ(bodies[0]->getContactCount(), 2u);
    ASSERT_EQ(bodies[1]->getContactCount(), 1u);
    ASSERT_EQ(bodies[2]->getContactCount(), 1u);
    ASSERT_EQ(world->testPairs().count(), 1u);
    WorldFake::sound().hearing.clear();
  }
  // Every pair parted once, nothing indexed.
  void expectParted(const NBody& index) {
    const auto& hearing = WorldFake::sound().hearing;
    for (ZytBody* b : bodies) EXPECT_EQ(b->getContactCount(), 0u);
    EXPECT_EQ(world->testPairs().count(), 0u);
    ASSERT_EQ(hearing.size(), 1u);
    EXPECT_EQ(std::get<0>(hearing[0])->instance(), bodies[0]);
    EXPECT_EQ(std::get<1>(hearing[0])->instance(), bodies[2]);
    EXPECT_FALSE(std::get<2>(hearing[0]));
    EXPECT_EQ(index.tree().countLive(), 0u);
  }
  std::vector<ZytBody*> bodies;
};

// A cleared index parts every pair it still holds, once: light contacts,
// hearing and test pairs alike, and no body keeps another alive.
TEST_F(ClearedIndexTest, ClearingTheIndexPartsThePairsItHolds) {
  NBody index;
  makeBodies();
  ASSERT_NO_FATAL_FAILURE(fill(index));
  index.clearTree();
  expectParted(index);
}

// The same with requests refused (each in turn, once and from then on):
// without memory for its lists the index parts the pairs as it walks.
TEST_F(ClearedIndexTest, ClearingTheIndexWithoutMemoryPartsThePairsItHolds) {
  makeBodies();
  allocsweep::sweep("body index cleared", [&](const allocsweep::Run& run) {
    NBody index;
    {
      const allocsweep::Unrefused setUp;
      ASSERT_NO_FATAL_FAILURE(fill(index));
    }
    index.clearTree();
    run.recover();
    expectParted(index);
  });
}

TEST_F(IndexTest, UpdatesThatChangeNothingAnswerFalse) {
  NBody index;
  ZytCell* c = newCell();
  ZytMover* m = newMover(c);
  ZytBody* b = newBody(m, newRegion(box(0, 0, 0, 1, 1, 1)));
  TestLogger* info = captureChannel(Utils::LOG_INFO);
  ZytBodyPtrList s, t, st;
  const Box3f a = box(0, 0, 0, 1, 1, 1), other = box(5, 5, 5, 6, 6, 6);
  EXPECT_FALSE(index.update(b, &a, &a, s, t, st));
  EXPECT_FALSE(index.update(b, nullptr, nullptr, s, t, st));
  EXPECT_EQ(info->countOf("NBody update old box and new box the same"), 2u);
  Utils::Log::global()->setChannelLogger(Utils::LOG_INFO, nullptr);
  EXPECT_TRUE(index.update(b, nullptr, &a, s, t, st));
  EXPECT_FALSE(index.update(b, nullptr, &a, s, t, st)) << "already there";
  EXPECT_FALSE(index.update(b, &other, nullptr, s, t, st)) << "not there";
  EXPECT_EQ(index.tree().countLive(), 1u);
  index.clearTree();
}

TEST_F(IndexTest, RebuildsAfterTwoHundredAndOneUpdates) {
  NBody index;
  ZytCell* c = newCell();
  ZytMover* m = newMover(c);
  ZytRegion* r = newRegion(box(0, 0, 0, 1, 1, 1));
  ZytBody* b = newBody(m, r);
  ZytBodyPtrList s, t, st;
  // A monotonic run deepens one branch until the rebuild.
  for (int i = 0; i < 200; ++i) {
    const Box3f at = box(i * 2.0f, 0, 0, i * 2.0f + 1, 1, 1);
    ZytBody* each = i == 0 ? b : newBody(m, r);
    ASSERT_TRUE(index.update(each, nullptr, &at, s, t, st));
  }
  EXPECT_EQ(index.updateCount(), 200u);
  index.markDirty();
  index.rebuildIfNeeded(false);
  EXPECT_EQ(index.flags(), 0u);
  EXPECT_EQ(index.updateCount(), 200u);
  const u32 deep = index.tree().depth();
  const Box3f last = box(999, 0, 0, 1000, 1, 1);
  ASSERT_TRUE(index.update(newBody(m, r), nullptr, &last, s, t, st));
  index.markDirty();
  index.rebuildIfNeeded(false);
  EXPECT_EQ(index.updateCount(), 0u);
  EXPECT_LT(index.tree().depth(), deep);
  EXPECT_EQ(index.tree().countLive(), 201u);
  index.clearTree();
}

int countVisit(const NBTreeItem&, void* argument, int) {
  ++*static_cast<int*>(argument);
  return 1;
}

TEST_F(IndexTest, BoxesBeyondTheCoordinateLimitAreIndexedButNeverFound) {
  NBody index;
  ZytCell* c = newCell();
  ZytMover* m = newMover(c);
  ZytRegion* r = newRegion(box(0, 0, 0, 1, 1, 1), CapsIntersectable | CapsCollider);
  ZytBodyPtrList s, t, st;
  const Box3f far = box(4.5e6f, 0, 0, 4.5e6f + 1, 1, 1);
  const Box3f wide = box(-5e6f, -1, -1, 5e6f, 1, 1);
  const Box3f near = box(10, 0, 0, 11, 1, 1);
  for (const Box3f* b : {&far, &wide, &near}) ASSERT_TRUE(index.update(newBody(m, r), nullptr, b, s, t, st));
  EXPECT_EQ(index.tree().countLive(), 3u);
  int found = 0;
  index.queryBox(box(-1e7f, -1e7f, -1e7f, 1e7f, 1e7f, 1e7f), &countVisit, &found);
  EXPECT_EQ(found, 1);
  index.clearTree();
}

// A body that records the ranges its ray test is asked for.
class RecordingBody : public ZytBody {
public:
  RecordingBody(const ZytOIDRefBase& parent, const ZytOIDRefBase& geom) : ZytBody(parent, geom) {}
  bool intersectRay(const Ray& ray, bool findNearest, u32 detail, ZytMover* exclude, ZytRayHit* hit, float tNear,
                    float tFar) override {
    calls().emplace_back(tNear, tFar);
    return ZytBody::intersectRay(ray, findNearest, detail, exclude, hit, tNear, tFar);
  }
  static std::vector<std::pair<float, float>>& calls() {
    static std::vector<std::pair<float, float>> c;
    return c;
  }
};

TEST_F(IndexTest, LongRaysAreTestedInSegmentsOfAtMostThirtyTwoBodies) {
  activeCell();
  ZytMover* m = newMover(cell);
  ZytRegion* r = newRegion(box(-0.05f, -0.5f, -0.5f, 0.05f, 0.5f, 0.5f), CapsIntersectable);
  for (int i = 0; i < 100; ++i) {
    ZytMover* at = newMover(m->record());
    at->setPositionRelativeTo(ZytOIDRef<>(), v3(i * 0.1f, 0, 0));
    keep(new RecordingBody(at->record(), r->record()));
  }
  world->update(0);
  RecordingBody::calls().clear();
  Ray ray;
  ray.origin = v3(-1, 0, 0);
  ray.direction = v3(1, 0, 0);
  Ray::init(ray);
  for (bool nearest : {true, false}) {
    RecordingBody::calls().clear();
    ZytRayHit hit;
    hit.distance = 12;
    ASSERT_TRUE(cell->query(ray, nearest, RayDetailBody, nullptr, &hit));
    // The nearest hit is the first body's face; a first hit is some body's.
    const float i = (hit.distance - 0.95f) / 0.1f;
    if (nearest)
      EXPECT_NEAR(hit.distance, 0.95f, 1e-5);
    else
      EXPECT_NEAR(i, std::round(i), 1e-3);
    // [0, 12] is halved twice to [0, 3], which holds 21 bodies: only they
    // are tested.
    ASSERT_FALSE(RecordingBody::calls().empty());
    EXPECT_LE(RecordingBody::calls().size(), 21u);
    for (const auto& call : RecordingBody::calls()) EXPECT_LE(call.second, 3.0f);
  }
  RecordingBody::calls().clear();
}

}  // namespace
