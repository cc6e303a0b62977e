// Particle systems: emission at a rate with the fraction carried, the step
// bounded by the longest life, the end of a life in its class and the
// passage into the next, frame and colour tables, a paused clock, bad
// parameters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <vector>

#include "anim/store_fixture.h"
#include "draw/recording_device.h"
#include "fx/fxsystem.h"

namespace {

using DrawTest::dynamicDraws;

Utils::TimeValue at(double seconds) { return Utils::TimeValue((s64)std::llround(seconds * 65536.0)); }

class FxSystemTest : public StoreFixture {
protected:
  void SetUp() override {
    StoreFixture::SetUp();
    fxRandomReset();
    DrawTest::registerRecordingDriver("FxRecorder");
    renderer = Utils::retainObject(Draw::createRenderer(nullptr, 0, "FxRecorder", 640, 448, 32, 0));
    ASSERT_NE(renderer, nullptr);
    sequence = own(new ZytFxClassSequence());
    memset(&shape, 0, sizeof shape);
    shape.distributionsConstant();
    Matrix4::setIdentity(emitter.world);
    emitter.velocity = Vec3f{0, 0, 0};
    emitter.gravity = Vec3f{0, 0, 0};
    emitter.shape = &shape.shape;
  }
  void TearDown() override {
    delete system;
    renderer->close();
    Utils::releaseObject(renderer);
    fxRandomReset();
    StoreFixture::TearDown();
  }
  // A class appended to the sequence with a lifetime in it.
  ZytFxClassParticle* addClass(ZytFxParameter lifetime) {
    ZytFxClassParticle* c = own(new ZytFxClassParticle());
    ZytFxSequenceEntry e;
    e.cls.assign(c->record());
    e.lifetime = lifetime;
    sequence->insertEntry(e);
    return c;
  }
  CacheFxInstanceState& make() {
    delete system;
    system = new CacheFxInstanceState(renderer, ZytOIDRef<>());
    return *system;
  }
  void advance(double seconds, float rate) { system->advance(sequence->record(), emitter, rate, at(seconds)); }
  // A new system with one particle, emitted in a frame of 1/64 s (8 units).
  void startOne() {
    make();
    advance(0.0, 0);
    advance(1 / 64.0, 64.0f);
  }
  // The vertices the model was drawn with, as the renderer hands them over.
  std::vector<FxVertex> drawn() {
    dynamicDraws().clear();
    renderer->drawPrimitives(system->model()->asRenderable(), nullptr, nullptr, nullptr, 9);
    std::vector<FxVertex> v;
    if (dynamicDraws().size() != 1) return v;
    const DrawTest::DynamicDraw& d = dynamicDraws()[0];
    v.resize(d.vertexCount);
    if (d.vertexCount) memcpy(v.data(), d.bytes.data(), d.bytes.size());
    return v;
  }

  struct Shape {
    FxCuboidShape shape;
    void distributionsConstant() {
      for (int i = 0; i < 3; ++i) shape.locationDistribution[i] = shape.velocityDistribution[i] = 2;
    }
  } shape;
  Draw::Renderer* renderer = nullptr;
  ZytFxClassSequence* sequence = nullptr;
  FxEmitter emitter;
  CacheFxInstanceState* system = nullptr;
};

TEST_F(FxSystemTest, RateCarriesItsFraction) {
  addClass(ZytFxParameter{100.0f, 0, 2});
  make();
  advance(0.0, 2.5f);
  EXPECT_EQ(system->count(), 0u);
  std::vector<u32> counts;
  // Frames of 0.1 s as near as the clock's 1/65536 s get.
  for (int frame = 1; frame <= 12; ++frame) {
    advance(frame * 6554 / 65536.0, 2.5f);
    counts.push_back(system->count());
  }
  const std::vector<u32> expected = {0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3};
  EXPECT_EQ(counts, expected);
  EXPECT_EQ(drawn().size(), 3u);
}

TEST_F(FxSystemTest, OneStepRunsAtMostTheLongestLife) {
  // Lives of 2 s, longer than any part of a 2 s step a new particle moves.
  addClass(ZytFxParameter{2.0f, 0.0f, 2});
  make();
  // The first advance, long after the clock started, and one after a long
  // pause: each runs 2 s, the longest life through the sequence.
  advance(500.0, 10.0f);
  EXPECT_EQ(system->count(), 20u);
  advance(600.0, 0.0f);
  EXPECT_EQ(system->count(), 0u);
  EXPECT_EQ(system->accumulator(), 0.0f);
}

TEST_F(FxSystemTest, ALifeEndsWhenTheStepReachesIt) {
  addClass(ZytFxParameter{0.2f, 0, 2});
  make();
  advance(0.0, 0);
  advance(0.1, 10.0f);  // one particle, a random part of the frame old
  ASSERT_EQ(system->count(), 1u);
  const u16 left = system->particles()[0].life;
  ASSERT_GT(left, 1u);
  // A step of one unit less leaves one unit; a step of exactly that ends it.
  double now = 0.1 + (left - 1) / 512.0;
  advance(now, 0);
  ASSERT_EQ(system->count(), 1u);
  EXPECT_EQ(system->particles()[0].life, 1u);
  advance(now + 1 / 512.0, 0);
  EXPECT_EQ(system->count(), 0u);
  EXPECT_TRUE(drawn().empty());
}

TEST_F(FxSystemTest, ParticlesPassIntoTheNextClassUnmoved) {
  ZytFxClassParticle* first = addClass(ZytFxParameter{0.5f, 0, 2});
  ZytFxClassParticle* second = addClass(ZytFxParameter{0.5f, 0, 2});
  first->setDeltaRadius(ZytFxParameter{1.0f, 0, 2});
  first->setDeltaOrientation(ZytFxParameter{2.0f, 0, 2});
  second->setDeltaRadius(ZytFxParameter{-0.5f, 0, 2});
  shape.shape.velocity = Vec3f{1, 2, 3};
  emitter.gravity = Vec3f{0, -10, 0};
  make();
  advance(0.0, 0);
  advance(0.1, 10.0f);
  ASSERT_EQ(system->count(), 1u);
  double now = 0.1;
  FxParticle before = system->particles()[0];
  while (system->count() == 1 && system->particles()[0].classIndex == 0) {
    before = system->particles()[0];
    now += 0.05;
    advance(now, 0);
  }
  ASSERT_EQ(system->count(), 1u);
  const FxParticle& after = system->particles()[0];
  EXPECT_EQ(after.classIndex, 1u);
  EXPECT_EQ(after.age, 0u);
  EXPECT_EQ(after.life, 256u);
  EXPECT_EQ(memcmp(&after.position, &before.position, sizeof(Vec3f)), 0);
  EXPECT_EQ(memcmp(&after.velocity, &before.velocity, sizeof(Vec3f)), 0);
  EXPECT_EQ(after.radius, before.radius);
  EXPECT_EQ(after.orientation, before.orientation);
  EXPECT_EQ(after.deltaRadius, -0.5f);
  // Removed at the end of the second class.
  for (int i = 0; i < 12 && system->count(); ++i) advance(now += 0.05, 0);
  EXPECT_EQ(system->count(), 0u);
}

// Frames of a particle living 1 s (512 units) with the cycle its whole life,
// against the frame formula evaluated here.
TEST_F(FxSystemTest, FrameTables) {
  ZytFxClassParticle* c = addClass(ZytFxParameter{1.0f, 0, 2});
  c->setColumns(8);
  c->setStartFrame(2);
  c->setEndFrame(5);
  for (u32 mode : {0u, 1u}) {
    c->setFrameInterpolation(mode);
    startOne();
    ASSERT_EQ(system->count(), 1u);
    std::vector<u32> frames;
    for (int i = 2; i < 70 && system->count(); ++i) {
      advance(i / 64.0, 0);
      if (!system->count()) break;
      const FxParticle& p = system->particles()[0];
      const std::vector<FxVertex> v = drawn();
      ASSERT_EQ(v.size(), 1u);
      double f = std::fmod((double)p.age / (double)p.frameCycle, 1.0);
      if (mode == 1 && f > 0.5) f = 1 - f;
      const u32 want = 2 + (u32)std::floor(f * 4);
      const u32 frame = (u32)std::lround(v[0].uMin / 0.125f);
      EXPECT_EQ(frame, want) << "age " << p.age;
      EXPECT_NEAR(v[0].uMax, v[0].uMin + 0.125f - 0.001f, 1e-6);
      frames.push_back(frame);
    }
    const std::set<u32> seen(frames.begin(), frames.end());
    if (mode == 0) {
      EXPECT_EQ(seen, (std::set<u32>{2, 3, 4, 5}));
      EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end()));
    } else {
      EXPECT_EQ(seen.count(5), 0u);
      EXPECT_TRUE(seen.count(2) && seen.count(3));
    }
  }
  // Start and end equal: that frame throughout.
  c->setStartFrame(6);
  c->setEndFrame(6);
  startOne();
  advance(0.3, 0);
  const std::vector<FxVertex> v = drawn();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_FLOAT_EQ(v[0].uMin, 0.75f);
}

TEST_F(FxSystemTest, RandomFramesChangeWhenTheirCountdownRunsOut) {
  ZytFxClassParticle* c = addClass(ZytFxParameter{10.0f, 0, 2});
  c->setColumns(16);
  c->setStartFrame(0);
  c->setEndFrame(15);
  c->setFrameInterpolation(2);
  c->setFrameCountType(1);
  c->setFrameLoop(1.28f);  // a countdown of 100 units
  startOne();
  ASSERT_EQ(system->count(), 1u);
  std::vector<u32> frames;
  u32 changes = 0;
  for (int i = 2; i < 120; ++i) {
    const u16 before = system->particles()[0].frameCycle;
    advance(i / 64.0, 0);
    const std::vector<FxVertex> v = drawn();
    ASSERT_EQ(v.size(), 1u);
    const u32 frame = (u32)std::lround(v[0].uMin * 16);
    // Below one frame's step (8 units) the countdown runs out: a new frame
    // and a new countdown of 100 / 1.28 units.
    if (before < 8) {
      ++changes;
      EXPECT_EQ(system->particles()[0].frameCycle, 78u);
    } else if (!frames.empty()) {
      EXPECT_EQ(frame, frames.back());
    }
    EXPECT_EQ(frame, system->particles()[0].randomFrame);
    frames.push_back(frame);
  }
  EXPECT_GE(changes, 5u);
  EXPECT_GE(std::set<u32>(frames.begin(), frames.end()).size(), 4u);
}

TEST_F(FxSystemTest, ColourTables) {
  ZytFxClassParticle* c = addClass(ZytFxParameter{1.0f, 0, 2});
  c->setStartColour(Vec4f{1, 0, 0, 1});
  c->setEndColour(Vec4f{0, 0, 1, 0});
  for (u32 mode : {0u, 1u}) {
    c->setColourInterpolation(mode);
    startOne();
    ASSERT_EQ(system->count(), 1u);
    for (int i = 2; i < 70 && system->count(); ++i) {
      advance(i / 64.0, 0);
      if (!system->count()) break;
      const FxParticle& p = system->particles()[0];
      const std::vector<FxVertex> v = drawn();
      double t = std::fmod((double)p.age / (double)p.colourCycle, 1.0);
      if (mode == 1 && t > 0.5) t = 1 - t;
      const u32 red = (v[0].colour >> 16) & 0xFF, blue = v[0].colour & 0xFF, alpha = v[0].colour >> 24;
      EXPECT_NEAR(red, std::min(255.0, (1 - t) * 256), 1.01);
      EXPECT_NEAR(blue, t * 256, 1.01);
      EXPECT_EQ(alpha, red);
      if (mode == 1) {
        EXPECT_GE(red, 127u);
      }
    }
  }
}

// A clock that stands still keeps the particles where they are, and each
// draw gives the cleared model the same vertices again.
TEST_F(FxSystemTest, APausedClockRedrawsTheSameParticles) {
  addClass(ZytFxParameter{5.0f, 0, 2});
  shape.shape.velocity = Vec3f{1, 0, 0};
  make();
  advance(0.0, 0);
  advance(0.5, 20.0f);
  const u32 n = system->count();
  ASSERT_EQ(n, 10u);
  const std::vector<FxVertex> moving = drawn();
  const u32 resets = dynamicDraws()[0].resets;
  for (int i = 1; i <= 3; ++i) {
    advance(0.5, 20.0f);
    const std::vector<FxVertex> frozen = drawn();
    EXPECT_EQ(dynamicDraws()[0].resets, resets + (u32)i);
    ASSERT_EQ(frozen.size(), n);
    EXPECT_EQ(memcmp(frozen.data(), moving.data(), n * sizeof(FxVertex)), 0);
    EXPECT_EQ(system->count(), n);
  }
  // No sequence at all: nothing moves, the last vertices are drawn.
  system->advance(ZytOIDRef<>(), emitter, 20.0f, at(2.0));
  EXPECT_EQ(drawn().size(), n);
  advance(2.25, 0);
  EXPECT_EQ(system->count(), n);
  EXPECT_NE(memcmp(drawn().data(), moving.data(), sizeof(FxVertex)), 0);
}

// Rates, lifetimes and radii that no effect should have: nothing overflows,
// no particle count runs away, every advance ends.
TEST_F(FxSystemTest, BadParametersNeverRunAway) {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    float rate, life, radius;
  } cases[] = {{1e30f, 1.0f, 1.0f}, {inf, 1.0f, 1.0f},  {nan, 1.0f, 1.0f},   {-50.0f, 1.0f, 1.0f},
               {0.0f, 1.0f, 1.0f},  {100.0f, 0.0f, 1.0f}, {100.0f, -3.0f, 1.0f}, {100.0f, 1e30f, 1.0f},
               {100.0f, nan, 1.0f}, {100.0f, 200.0f, 1.0f}, {100.0f, 1.0f, 0.0f}, {100.0f, 1.0f, -2.0f},
               {100.0f, 1.0f, 1e30f}, {100.0f, 1.0f, nan}};
  for (const auto& c : cases) {
    sequence->clear();
    ZytFxClassParticle* cls = addClass(ZytFxParameter{c.life, 0, 2});
    cls->setInitialRadius(ZytFxParameter{c.radius, 0, 2});
    make();
    for (int i = 0; i < 5; ++i) {
      advance(1.0 * i, c.rate);
      ASSERT_LE(system->count(), (u32)CacheFxInstanceState::MAX_PARTICLES) << c.rate << " " << c.life;
      ASSERT_LE(drawn().size(), (size_t)CacheFxInstanceState::MAX_PARTICLES);
    }
    if (!(c.radius > 0) || !(c.life > 0) || !(c.rate > 0)) {
      EXPECT_EQ(system->count(), 0u) << c.rate << " " << c.life;
    }
  }
  // A 200-second life is not cut to 72 by a wrapping count.
  sequence->clear();
  addClass(ZytFxParameter{200.0f, 0, 2});
  startOne();
  ASSERT_EQ(system->count(), 1u);
  EXPECT_GT(system->particles()[0].life, 65000u);
}

}  // namespace
