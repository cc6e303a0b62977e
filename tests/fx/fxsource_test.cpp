// Particle sources and instances and the source's render cache: the
// cuboid's emission and setters, its bounds against the reach of a particle
// worked out by hand and against every particle of random runs, an
// instance's rate, the systems and the shader of the cache as bodies draw
// through it, both classes stored and opened again, and their rows in the
// class registry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "anim/store_fixture.h"
#include "draw/recording_device.h"
#include "fx/fxcache.h"
#include "fx/fxsource.h"
#include "sys/ps2/sysclock.h"
#include "world/fakes.h"
#include "world/mover.h"
#include "world/services.h"

namespace {

using DrawTest::dynamicDraws;

// What the cache asked of residency: one record per shader cache made.
struct ShaderMade {
  OIDInfo* surface;
  OIDInfo* firstTexture;
  OIDInfo* secondTexture;
  bool additive;
  bool withMaterial;
};

// A shader cache over a real renderer shader that records how it is bound
// and the model matrix at its begin and end.
class ParticleShader : public WorldFake::ShaderCache {
public:
  ParticleShader(World::CacheManager* manager) : WorldFake::ShaderCache(manager) {
    m_shader = Utils::retainObject(manager->renderer()->createShader());
  }
  ~ParticleShader() override { Utils::releaseObject(m_shader); }
  Draw::Shader* shader() override { return m_shader; }
  Draw::Shader* begin(ZytBody* body, const Fade* fade) override {
    bodies.push_back(body);
    fades.push_back(fade);
    m_manager->renderer()->getMatrix(0, atBegin);
    return m_shader;
  }
  void end(const Fade*) override {
    ++ends;
    m_manager->renderer()->getMatrix(0, atEnd);
  }

  std::vector<ZytBody*> bodies;
  std::vector<const Fade*> fades;
  u32 ends = 0;
  Matrix4 atBegin{}, atEnd{};

private:
  Draw::Shader* m_shader;
};

std::vector<ShaderMade>& shadersMade() {
  static std::vector<ShaderMade> made;
  return made;
}

World::CacheShader* makeShader(const ZytOIDRefBase& surface, const ZytOIDRefBase& first, const ZytOIDRefBase& second,
                               World::CacheManager* manager, bool additive, bool withMaterial) {
  shadersMade().push_back({surface.record(), first.record(), second.record(), additive, withMaterial});
  return new ParticleShader(manager);
}

Vec3f v3(float x, float y, float z) { return Vec3f{x, y, z}; }

class FxSourceTest : public StoreFixture {
protected:
  void SetUp() override {
    StoreFixture::SetUp();
    fxRandomReset();
    savedServices = World::services();
    World::services().createShaderCache = &makeShader;
    shadersMade().clear();
    DrawTest::registerRecordingDriver("FxSourceRecorder");
    renderer = Utils::retainObject(Draw::createRenderer(nullptr, 0, "FxSourceRecorder", 640, 448, 32, 0));
    ASSERT_NE(renderer, nullptr);
    manager = new WorldFake::CacheManager(renderer);
    // The particles' clock stands still unless a test moves it, far enough
    // from 0 that a new system's first advance runs its longest life.
    Utils::ScaledClock::global().pause();
    Utils::ScaledClock::global().advance(Utils::TimeValue((s64)1000 << 16));
  }
  void TearDown() override {
    delete manager;
    renderer->close();
    Utils::releaseObject(renderer);
    Utils::ScaledClock::global() = Utils::ScaledClock();
    World::services() = savedServices;
    fxRandomReset();
    StoreFixture::TearDown();
  }

  // A sequence of classes with a constant life each; the classes come
  // back through classOf.
  ZytFxClassSequence* sequenceOf(std::vector<float> lives) {
    ZytFxClassSequence* s = own(new ZytFxClassSequence());
    for (float life : lives) {
      ZytFxClassParticle* c = own(new ZytFxClassParticle());
      ZytFxSequenceEntry e;
      e.cls.assign(c->record());
      e.lifetime = ZytFxParameter{life, 0, 2};
      s->insertEntry(e);
    }
    return s;
  }
  static ZytFxClassParticle* classOf(ZytFxClassSequence* s, u32 i) {
    StorablePtr hold;
    s->entryAt(i).cls.deref(hold);
    return static_cast<ZytFxClassParticle*>(hold.get());
  }
  ZytMover* moverAt(const Vec3f& position) {
    ZytMover* m = own(new ZytMover());
    m->setPositionRelativeTo(ZytOIDRef<>(), position);
    m->updateIfDirty();
    return m;
  }
  // The source's cache, as the manager would keep it.
  CacheFxSourceCuboid* cacheOf(ZytFxSourceCuboid* source) {
    CacheGeom* c = source->createCache(manager);
    manager->geomCaches[source->record().record()] = c;
    manager->addObject(c);
    return static_cast<CacheFxSourceCuboid*>(c);
  }
  // One frame: the clock moves on, each body draws.
  void frame(double seconds, std::vector<ZytBody*> bodies) {
    Utils::ScaledClock::global().advance(Utils::TimeValue((s64)std::llround(seconds * 65536.0)));
    for (ZytBody* b : bodies) b->requestResident(manager, false);
  }

  World::Services savedServices{};
  Draw::Renderer* renderer = nullptr;
  WorldFake::CacheManager* manager = nullptr;
};

TEST_F(FxSourceTest, CuboidDefaultsAndSetters) {
  ZytFxSourceCuboid* s = own(new ZytFxSourceCuboid());
  EXPECT_EQ(s->typeId(), 3230u);
  EXPECT_EQ(s->typeId() % 170, 0u);
  EXPECT_EQ(s->typeId() % 10, 0u);
  EXPECT_EQ(s->capsFlags(), (u32)CapsVisible);
  EXPECT_EQ(s->generationRate(), 1.0f);
  EXPECT_TRUE(s->classSequence().isNull());
  ASSERT_EQ(s->setLocationDistribution(2, 1), ZY_OK);
  ASSERT_EQ(s->setVelocityDistribution(0, 7), ZY_OK);
  EXPECT_EQ(s->setLocationDistribution(3, 2), (ZyResult)0x80000003);
  EXPECT_EQ(s->setVelocityDistribution(99, 2), (ZyResult)0x80000003);
  EXPECT_EQ(s->getLocationDistribution(2), 1u);
  EXPECT_EQ(s->getVelocityDistribution(0), 7u);
  EXPECT_EQ(s->getLocationDistribution(3), 0u);
  EXPECT_EQ(s->getVelocityDistribution(3), 0u);
  // Each flag setter changes its own bit only.
  s->setAddEmitterVelocity(true);
  EXPECT_EQ(s->shape().flags, 0x2u);
  s->setWorldVelocity(true);
  s->setAddEmitterVelocity(false);
  EXPECT_EQ(s->shape().flags, 0x1u);
  // The source's own switch sets disabled and visible together.
  s->setEnabled(true, nullptr);
  EXPECT_EQ(s->capsFlags() & (CapsDisabled | CapsVisible), (u32)CapsDisabled);
  s->setEnabled(false, nullptr);
  EXPECT_EQ(s->capsFlags() & (CapsDisabled | CapsVisible), (u32)CapsVisible);
}

// Emission through a world matrix of a quarter turn about z (row vectors:
// x goes to y, y to -x) and a translation.
TEST_F(FxSourceTest, EmissionThroughTheEmittersMatrix) {
  ZytFxSourceCuboid* s = own(new ZytFxSourceCuboid());
  Matrix4 w;
  Matrix4::setIdentity(w);
  w.m[0][0] = 0, w.m[0][1] = 1, w.m[1][0] = -1, w.m[1][1] = 0;
  w.m[3][0] = 10, w.m[3][1] = 20, w.m[3][2] = 30;
  w.kind = Matrix4::TRANSLATION | Matrix4::ROTATION;
  s->setVelocity(v3(1, 2, 3));
  s->setVelocityRange(v3(0.5f, 0.5f, 0.5f));
  FxParticle p;
  // All ranges 0 (spread 0 whatever the distribution): the origin and the
  // mean velocity, rotated.
  for (u32 axis = 0; axis < 3; ++axis) s->setVelocityDistribution(axis, 2);
  for (int i = 0; i < 4; ++i) {
    s->emitParticle(p, w, v3(100, 100, 100));
    EXPECT_EQ(p.position.x, 10.0f);
    EXPECT_EQ(p.position.y, 20.0f);
    EXPECT_EQ(p.position.z, 30.0f);
    EXPECT_EQ(p.velocity.x, -2.0f);
    EXPECT_EQ(p.velocity.y, 1.0f);
    EXPECT_EQ(p.velocity.z, 3.0f);
  }
  // Uniform on x only: y and z keep their means exactly; the emitter's
  // velocity is added when the flag says so.
  s->setVelocityDistribution(0, 0);
  s->setAddEmitterVelocity(true);
  for (int i = 0; i < 50; ++i) {
    s->emitParticle(p, w, v3(100, 0, 0));
    EXPECT_EQ(p.velocity.x, 100.0f - 2.0f);
    EXPECT_GE(p.velocity.y, 0.5f);
    EXPECT_LT(p.velocity.y, 1.5f);
    EXPECT_EQ(p.velocity.z, 3.0f);
  }
}

// Bounds from the reach of a particle worked out by hand:
// low = min over [0, T] of -L + (m - s) t + g t^2 / 2, high = max of
// L + (m + s) t + g t^2 / 2, both moved out by the largest radius + 0.01.
TEST_F(FxSourceTest, BoundsByHand) {
  struct Case {
    const char* name;
    std::vector<float> lives;  // empty: a sequence without entries
    Vec3f L, m, s, g;
    float radius, deltaRadius;
    Box3f expected;
  };
  const Case cases[] = {
      {"empty sequence", {}, v3(1, 2, 3), v3(5, 5, 5), v3(1, 1, 1), v3(0, -10, 0), 1.0f, 0.0f,
       {v3(-1.01f, -2.01f, -3.01f), v3(1.01f, 2.01f, 3.01f)}},
      // T = 2, R = 0.5 + 2 x 0.25 = 1.
      {"falling", {2.0f}, v3(0, 0, 0), v3(1, 0, -1), v3(0.5f, 0, 0), v3(0, -10, 0), 0.5f, 0.25f,
       {v3(-1.01f, -21.01f, -3.01f), v3(4.01f, 1.01f, 1.01f)}},
      // Thrown up at 10 under -10: turns at t = 1, 5 up, back at 0 for
      // T = 0.5 + 1.5; R = 1.
      {"turning", {0.5f, 1.5f}, v3(0.25f, 0, 0), v3(0, 10, 0), v3(0, 0, 0), v3(0, -10, 0), 1.0f, 0.0f,
       {v3(-1.26f, -1.01f, -1.01f), v3(1.26f, 6.01f, 1.01f)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZytFxClassSequence* seq = sequenceOf(c.lives);
    for (u32 i = 0; i < seq->entryCount(); ++i) {
      classOf(seq, i)->setInitialRadius(ZytFxParameter{c.radius, 0, 2});
      classOf(seq, i)->setDeltaRadius(ZytFxParameter{c.deltaRadius, 0, 2});
    }
    ZytFxSourceCuboid* s = own(new ZytFxSourceCuboid());
    s->setClassSequence(seq->record());
    s->setLocationRange(c.L);
    s->setVelocity(c.m);
    s->setVelocityRange(c.s);
    s->setGravity(c.g);
    Box3f b;
    s->getBounds(b);
    EXPECT_NEAR(b.min.x, c.expected.min.x, 1e-5);
    EXPECT_NEAR(b.min.y, c.expected.min.y, 1e-5);
    EXPECT_NEAR(b.min.z, c.expected.min.z, 1e-5);
    EXPECT_NEAR(b.max.x, c.expected.max.x, 1e-5);
    EXPECT_NEAR(b.max.y, c.expected.max.y, 1e-5);
    EXPECT_NEAR(b.max.z, c.expected.max.z, 1e-5);
  }
}

// Random sources under a translated emitter, drawn frame after frame
// through their cache: every particle lies inside the source's box about
// the emitter. Distributions are uniform or constant (a Gaussian has no
// edge), frames are whole 1/512 s counts, and there is neither drag nor
// spring (the box is the reach of free flight under gravity).
TEST_F(FxSourceTest, EveryParticleOfRandomRunsLiesInsideTheBounds) {
  std::mt19937 rng(2024);
  std::uniform_real_distribution<float> u(0.0f, 1.0f);
  const auto pick = [&](float lo, float hi) { return lo + (hi - lo) * u(rng); };
  u32 checked = 0;
  for (int run = 0; run < 12; ++run) {
    SCOPED_TRACE(run);
    std::vector<float> lives;
    for (int i = 0, n = 1 + run % 3; i < n; ++i) lives.push_back(pick(0.2f, 1.5f));
    ZytFxClassSequence* seq = sequenceOf(lives);
    for (u32 i = 0; i < seq->entryCount(); ++i) {
      ZytFxClassParticle* c = classOf(seq, i);
      c->setInitialRadius(ZytFxParameter{pick(0.1f, 1.0f), pick(0.0f, 0.1f), FX_UNIFORM});
      c->setDeltaRadius(ZytFxParameter{pick(-0.2f, 0.5f), 0, FX_UNIFORM});
      c->setMass(pick(0.5f, 2.0f));
    }
    ZytFxSourceCuboid* s = own(new ZytFxSourceCuboid());
    s->setClassSequence(seq->record());
    s->setLocationRange(v3(pick(0, 2), pick(0, 2), pick(0, 2)));
    s->setVelocity(v3(pick(-2, 2), pick(-2, 2), pick(-2, 2)));
    s->setVelocityRange(v3(pick(0, 1), pick(0, 1), pick(0, 1)));
    s->setGravity(v3(pick(-3, 3), pick(-4, 1), pick(-3, 3)));
    for (u32 axis = 0; axis < 3; ++axis) {
      s->setLocationDistribution(axis, rng() % 2 ? 0 : 2);
      s->setVelocityDistribution(axis, rng() % 2 ? 0 : 2);
    }
    s->setGenerationRate(pick(20, 200));
    Box3f box;
    s->getBounds(box);
    const Vec3f at = v3(pick(-50, 50), pick(-50, 50), pick(-50, 50));
    ZytFxInstance* instance = own(new ZytFxInstance(moverAt(at)->record(), s->record()));
    CacheFxSourceCuboid* cache = cacheOf(s);
    for (int f = 0; f < 200; ++f) {
      frame((1 + rng() % 24) / 512.0, {instance});
      const CacheFxInstanceState* system = cache->systemOf(instance->record());
      ASSERT_NE(system, nullptr);
      for (u32 i = 0; i < system->count(); ++i, ++checked) {
        const Vec3f& p = system->particles()[i].position;
        ASSERT_TRUE(p.x - at.x >= box.min.x && p.x - at.x <= box.max.x) << p.x - at.x << " frame " << f;
        ASSERT_TRUE(p.y - at.y >= box.min.y && p.y - at.y <= box.max.y) << p.y - at.y << " frame " << f;
        ASSERT_TRUE(p.z - at.z >= box.min.z && p.z - at.z <= box.max.z) << p.z - at.z << " frame " << f;
      }
    }
  }
  EXPECT_GT(checked, 100000u);
}

// An instance follows its source's rate until it overrides it; its copies
// keep rate, override and flags; a plain body of the source draws at the
// source's rate.
TEST_F(FxSourceTest, InstancesTakeTheirRateFromTheSourceUnlessTheyOverride) {
  // Lives of 100 s in each of two classes: no particle ends in the second
  // below.
  ZytFxClassSequence* seq = sequenceOf({100.0f, 100.0f});
  ZytFxSourceCuboid* s = own(new ZytFxSourceCuboid());
  s->setClassSequence(seq->record());
  s->setGenerationRate(4.0f);
  ZytMover* mover = moverAt(v3(0, 0, 0));
  ZytFxInstance* i = own(new ZytFxInstance(mover->record(), s->record()));
  EXPECT_EQ(i->typeId(), 2085u);
  EXPECT_EQ(i->typeId() % 15, 0u);
  EXPECT_EQ(i->ownGenerationRate(), 4.0f);
  EXPECT_EQ(i->overridesGenerationRate(), 0u);
  s->setGenerationRate(8.0f);
  EXPECT_EQ(i->getGenerationRate(), 8.0f);
  i->setGenerationRate(16.0f);
  EXPECT_EQ(i->getGenerationRate(), 8.0f);
  i->setOverrideGenerationRate(1);
  EXPECT_EQ(i->getGenerationRate(), 16.0f);
  s->setGenerationRate(2.0f);
  EXPECT_EQ(i->getGenerationRate(), 16.0f);
  // Without a source: 0, and an empty instance before restore has rate 1.
  ZytFxInstance* none = own(new ZytFxInstance(mover->record(), ZytOIDRef<>()));
  EXPECT_EQ(none->getGenerationRate(), 0.0f);
  EXPECT_EQ(ZytFxInstance(static_cast<const OID*>(nullptr)).ownGenerationRate(), 1.0f);

  i->setIntersectable(true);
  ZytOIDRef<> copyRef;
  ASSERT_EQ(i->createInstance(copyRef, mover->record()), ZY_OK);
  StorablePtr copyHold;
  copyRef.deref(copyHold);
  ZytFxInstance* copy = dynamic_cast<ZytFxInstance*>(copyHold.get());
  ASSERT_NE(copy, nullptr);
  owned.push_back(copyHold);
  EXPECT_EQ(copy->getGenerationRate(), 16.0f);
  EXPECT_EQ(copy->overridesGenerationRate(), 1u);
  EXPECT_EQ(copy->capsFlags(), i->capsFlags());
  EXPECT_TRUE(copy->geomRef() == s->record());

  // Drawn first (the longest life, 200 s, at once) and then for 1 s: the
  // instance emits at its own 16 a second, a plain body of the source at
  // the source's 2.
  ZytBody* plain = own(new ZytBody(mover->record(), s->record()));
  CacheFxSourceCuboid* cache = cacheOf(s);
  frame(0, {i, plain});
  EXPECT_EQ(cache->systemOf(i->record())->count(), 3200u);
  EXPECT_EQ(cache->systemOf(plain->record())->count(), 400u);
  for (int f = 0; f < 64; ++f) frame(1 / 64.0, {i, plain});
  EXPECT_EQ(cache->systemOf(i->record())->count(), 3216u);
  EXPECT_EQ(cache->systemOf(plain->record())->count(), 402u);
}

// One system per drawing body, dropped with the body's cache; drawing
// without the body's transform through a shader made for the first
// class's texture and blend flag, rebuilt when that texture changes.
TEST_F(FxSourceTest, TheCacheKeepsASystemPerBodyAndDrawsInWorldSpace) {
  ZytFxClassSequence* seq = sequenceOf({5.0f});
  ZytFxClassParticle* first = classOf(seq, 0);
  ZytFxClassParticle* textureA = own(new ZytFxClassParticle());  // any stored objects
  ZytFxClassParticle* textureB = own(new ZytFxClassParticle());
  first->setTexture(textureA->record());
  first->setBlend(1);
  ZytFxSourceCuboid* s = own(new ZytFxSourceCuboid());
  s->setClassSequence(seq->record());
  s->setGenerationRate(64.0f);
  s->setLocationRange(v3(100, 100, 100));
  ZytMover* mover = moverAt(v3(7, 8, 9));
  ZytFxInstance* a = own(new ZytFxInstance(mover->record(), s->record()));
  ZytFxInstance* b = own(new ZytFxInstance(mover->record(), s->record()));

  const u32 shadersDeleted = WorldFake::ShaderCache::deleted();
  CacheFxSourceCuboid* cache = cacheOf(s);
  ASSERT_EQ(shadersMade().size(), 1u);
  EXPECT_EQ(shadersMade()[0].surface, nullptr);
  EXPECT_EQ(shadersMade()[0].firstTexture, textureA->record().record());
  EXPECT_EQ(shadersMade()[0].secondTexture, nullptr);
  EXPECT_TRUE(shadersMade()[0].additive);
  EXPECT_FALSE(shadersMade()[0].withMaterial);
  ParticleShader* shader = static_cast<ParticleShader*>(cache->shaderCache());
  ASSERT_NE(shader, nullptr);
  Draw::ShaderLayer layer;
  shader->shader()->getLayer(0, layer);
  EXPECT_EQ(layer.flagMask & 0x8u, 0x8u);

  // The first draw starts the system with a whole life (5 s) of particles
  // and draws them.
  dynamicDraws().clear();
  frame(0, {a});
  EXPECT_EQ(cache->systemCount(), 1u);
  EXPECT_EQ(cache->systemOf(b->record()), nullptr);
  const CacheFxInstanceState* sa = cache->systemOf(a->record());
  ASSERT_NE(sa, nullptr);
  EXPECT_EQ(sa->count(), 320u);
  ASSERT_EQ(shader->bodies.size(), 1u);
  EXPECT_EQ(shader->bodies[0], a);
  EXPECT_EQ(shader->fades[0], nullptr);
  EXPECT_EQ(shader->ends, 1u);
  // The body's transform at begin, none while drawing and at end.
  EXPECT_EQ(shader->atBegin.m[3][0], 7.0f);
  EXPECT_EQ(shader->atBegin.m[3][2], 9.0f);
  EXPECT_EQ(shader->atEnd.m[3][0], 0.0f);
  EXPECT_EQ(shader->atEnd.m[3][2], 0.0f);
  Matrix4 after;
  renderer->getMatrix(0, after);
  EXPECT_EQ(after.m[3][0], 0.0f);
  ASSERT_EQ(dynamicDraws().size(), 1u);
  EXPECT_EQ(dynamicDraws()[0].vertexCount, 320u);
  EXPECT_EQ(dynamicDraws()[0].userArg, (uintptr_t)a->cache());
  FxVertex v;
  memcpy(&v, dynamicDraws()[0].bytes.data(), sizeof v);
  EXPECT_EQ(memcmp(&v.position, &sa->particles()[0].position, sizeof(Vec3f)), 0);

  // A second body gets a system of its own. The same texture keeps the
  // shader; another one makes a new shader and lets the old one go.
  frame(0.25, {a, b});
  EXPECT_EQ(cache->systemCount(), 2u);
  EXPECT_EQ(shader->bodies.size(), 3u);
  EXPECT_EQ(shadersMade().size(), 1u);
  first->setTexture(textureB->record());
  frame(0.25, {a});
  ASSERT_EQ(shadersMade().size(), 2u);
  EXPECT_EQ(shadersMade()[1].firstTexture, textureB->record().record());
  EXPECT_EQ(WorldFake::ShaderCache::deleted(), shadersDeleted + 1);
  EXPECT_TRUE(cache->textureRef() == textureB->record());

  // A body's cache going takes its system along; the cache going takes the
  // rest and its shader.
  b->cache()->release();
  EXPECT_EQ(cache->systemOf(b->record()), nullptr);
  EXPECT_EQ(cache->systemCount(), 1u);
  a->cache()->release();
  manager->geomCaches.clear();
  cache->release();
  EXPECT_EQ(WorldFake::ShaderCache::deleted(), shadersDeleted + 2);
}

TEST_F(FxSourceTest, SourcesAndInstancesComeBackFieldByField) {
  OID sourceId, instanceId, moverId, sequenceId;
  ZytFxSourceCuboid expected(static_cast<const OID*>(nullptr));
  {
    ZytFxClassSequence* seq = new ZytFxClassSequence();
    StorablePtr pinSequence(seq);
    ZytFxSourceCuboid* s = new ZytFxSourceCuboid();
    StorablePtr pinSource(s);
    for (ZytFxSourceCuboid* c : {s, &expected}) {
      c->setGenerationRate(12.5f);
      c->setGravity(v3(0.5f, -9.75f, 0.25f));
      c->setClassSequence(seq->record());
      c->setLocationRange(v3(1, 2, 3));
      c->setVelocity(v3(-4, 5, -6));
      c->setVelocityRange(v3(0.125f, 0.25f, 0.375f));
      for (u32 axis = 0; axis < 3; ++axis) {
        c->setLocationDistribution(axis, axis);
        c->setVelocityDistribution(axis, 5 - axis);
      }
      c->setAddEmitterVelocity(true);
      c->setIntersectable(true);
    }
    ZytMover* m = new ZytMover();
    StorablePtr pinMover(m);
    ZytFxInstance* i = new ZytFxInstance(m->record(), s->record());
    StorablePtr pinInstance(i);
    i->setGenerationRate(3.5f);
    i->setOverrideGenerationRate(1);
    sequenceId = keep(seq);
    sourceId = keep(s);
    moverId = keep(m);
    instanceId = keep(i);
  }
  reopen();
  StorablePtr hold;
  ZytFxSourceCuboid* s = load<ZytFxSourceCuboid>(sourceId, hold);
  ASSERT_NE(s, nullptr);
  expectStoredFieldsEqual("ZytFxSourceCuboid", s, &expected);
  EXPECT_TRUE(s->classSequence().oid() == sequenceId);
  StorablePtr holdInstance;
  ZytFxInstance* i = load<ZytFxInstance>(instanceId, holdInstance);
  ASSERT_NE(i, nullptr);
  EXPECT_EQ(i->ownGenerationRate(), 3.5f);
  EXPECT_EQ(i->overridesGenerationRate(), 1u);
  EXPECT_TRUE(i->geomRef().oid() == sourceId);
  EXPECT_TRUE(i->parentRef().oid() == moverId);
  EXPECT_EQ(i->geomTypeId(), 3230u);
  EXPECT_EQ(i->capsFlags(), (u32)(CapsVisible | CapsIntersectable));
  Box3f box;
  s->getBounds(box);
  EXPECT_EQ(memcmp(&i->localBox(), &box, sizeof box), 0);
}

// Each particle class is registered by its stored name with a prototype
// of its own size and no factory.
TEST(FxClassTable, ParticleClassesHavePrototypes) {
  expectRegisteredWithPrototype<ZytFxSourceCuboid>();
  expectRegisteredWithPrototype<ZytFxInstance>();
  expectRegisteredWithPrototype<ZytFxClassParticle>();
  expectRegisteredWithPrototype<ZytFxClassSequence>();
}

}  // namespace
