// Particle classes and class sequences: defaults and the frame grid, a new
// particle's radius and timing, the integration against a double-precision
// model, sequences, and both classes stored and opened again.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "anim/store_fixture.h"
#include "fx/fxclass.h"
#include "support/allocsweep.h"
#include "utils/result.h"
#include "world/services.h"

namespace {

class FxClassTest : public StoreFixture {
protected:
  // The base fixture is set up first, then the generator goes back to its start, so the samples a
  // test draws do not depend on the tests that ran before it.
  void SetUp() override {
    StoreFixture::SetUp();
    fxRandomReset();
  }
};

// Zeroing every byte gives each field a known start, so a test sets just the fields it is about,
// and the rest, life included, stay 0.
FxParticle blank() {
  FxParticle p;
  memset(&p, 0, sizeof p);
  return p;
}

TEST_F(FxClassTest, DefaultsAndTheFrameGrid) {
  ZytFxClassParticle* c = own(new ZytFxClassParticle());
  EXPECT_EQ(c->typeId(), 43165u);
  EXPECT_EQ(c->typeId() % 445, 0u);
  EXPECT_EQ(c->recordSize(), 52u);
  EXPECT_EQ(c->mass(), 1.0f);
  EXPECT_EQ(c->inverseMass(), 1.0f);
  EXPECT_EQ(c->initialRadius().mean, 1.0f);
  EXPECT_EQ(c->frameGrid()[0], 1.0f);
  c->setRows(2);
  c->setColumns(4);
  // With 4 columns and 2 rows a cell is 1/4 wide and 1/2 high. Element 1 is the window's width
  // over the columns and element 2 its height over the rows, so narrowing the window to 0.5 below
  // gives 0.5 / 4 = 0.125.
  EXPECT_EQ(c->frameGrid()[0], 0.25f);
  EXPECT_EQ(c->frameGrid()[1], 0.25f);
  EXPECT_EQ(c->frameGrid()[2], 0.5f);
  c->setWindowSize(Vec2f{0.5f, 1.0f});
  EXPECT_EQ(c->frameGrid()[1], 0.125f);
  c->setMass(4.0f);
  EXPECT_EQ(c->inverseMass(), 0.25f);
  // A stored count of 0 counts as one row or column, never a division by 0.
  c->setColumns(0);
  EXPECT_TRUE(std::isfinite(c->frameGrid()[0]));
}

TEST_F(FxClassTest, NewParticlesAndParticlesPassingOn) {
  ZytFxClassParticle* c = own(new ZytFxClassParticle());
  // Distribution 2 with spread 0 yields the mean itself, which is why the results below can be
  // compared exactly.
  c->setInitialRadius(ZytFxParameter{2.0f, 0, 2});
  c->setInitialOrientation(ZytFxParameter{0.5f, 0, 2});
  c->setDeltaRadius(ZytFxParameter{-1.0f, 0, 2});
  c->setDeltaOrientation(ZytFxParameter{3.0f, 0, 2});
  c->setEndColour(Vec4f{0, 0, 0, 0});
  c->setColourLoop(2.0f);
  c->setStartFrame(2);
  c->setEndFrame(5);
  c->setFrameLoop(0.5f);
  FxParticle p = blank();
  p.life = 1000;
  ASSERT_TRUE(c->initParticle(p, nullptr));
  EXPECT_EQ(p.radius, 2.0f);
  EXPECT_EQ(p.orientation, 0.5f);
  EXPECT_EQ(p.deltaRadius, -1.0f);
  EXPECT_EQ(p.deltaOrientation, 3.0f);
  EXPECT_EQ(p.colourCycle, 500);  // 1000 / 2
  EXPECT_EQ(p.frameCycle, 2000);  // 1000 / 0.5
  // Counted against 128 instead of the life.
  c->setColourCountType(1);
  c->setFrameCountType(1);
  ASSERT_TRUE(c->initParticle(p, nullptr));
  // 128 / 2 and, on the next line, 128 / 0.5. The particle still has its life of 1000, so a cycle
  // that went on using the life would come out as 500 or 2000 again.
  EXPECT_EQ(p.colourCycle, 64);
  EXPECT_EQ(p.frameCycle, 256);
  // A parent's radius and orientation carry over.
  FxParticle parent = blank();
  parent.radius = 7.0f;
  parent.orientation = -2.0f;
  FxParticle child = blank();
  // The class itself would give 2 and 0.5, so 7 and -2 can only have come from the parent.
  ASSERT_TRUE(c->initParticle(child, &parent));
  EXPECT_EQ(child.radius, 7.0f);
  EXPECT_EQ(child.orientation, -2.0f);
  // No radius, no particle.
  for (float radius : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
    // NaN compares false with everything, so a plain test for radius <= 0 would let it through;
    // the refusal has to cover it too. The parent is null here, which leaves the class's own
    // radius to decide.
    c->setInitialRadius(ZytFxParameter{radius, 0, 2});
    EXPECT_FALSE(c->initParticle(p, nullptr)) << radius;
  }
}

// The particle integration step done in double precision.
void modelIntegrate(double r1, double r2, double invMass, const FxParticle& in, const double f[3], double dt,
                    double pos[3], double vel[3], double& radius) {
  const double v[3] = {in.velocity.x, in.velocity.y, in.velocity.z};
  const double p[3] = {in.position.x, in.position.y, in.position.z};
  const double speed = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  const double r = in.radius;
  // Drag grows with the radius and, through r2, with the speed: r = 0.5, r1 = 0.2, r2 = 0.1 and
  // speed 4 give k = 0.5 x (0.2 + 0.5 x 0.1 x 4) = 0.2. It uses the radius and velocity from the
  // start of the step, before either changes.
  const double k = r * (r1 + r * r2 * speed);
  for (int i = 0; i < 3; ++i) {
    const double a = (f[i] - k * v[i]) * invMass;
    // Acceleration is held constant over the step, so the position moves by the old velocity plus
    // half a t squared. Using the new velocity here would count the acceleration twice over.
    pos[i] = p[i] + v[i] * dt + a * dt * dt / 2;
    vel[i] = v[i] + a * dt;
  }
  radius = r + in.deltaRadius * dt;
}

TEST_F(FxClassTest, IntegrationAgreesWithAModel) {
  ZytFxClassParticle* c = own(new ZytFxClassParticle());
  // A fixed seed repeats the same cases from run to run, so the index printed by a failure can be
  // found again. Adding or reordering draws changes all the cases after it.
  std::mt19937 rng(445);
  std::uniform_real_distribution<float> any(-5.0f, 5.0f), small(0.0f, 0.3f), step(0.0f, 0.1f);
  for (int i = 0; i < 2000; ++i) {
    const float r1 = small(rng), r2 = small(rng), mass = 0.5f + small(rng) * 10;
    c->setResist1(r1);
    c->setResist2(r2);
    c->setMass(mass);
    FxParticle in = blank();
    in.position = Vec3f{any(rng), any(rng), any(rng)};
    in.velocity = Vec3f{any(rng), any(rng), any(rng)};
    // Radii stay below 0.9 while the growth can take off up to 0.5 in a step, so some particles
    // shrink below 0 and others do not, and both answers of integrate come up.
    in.radius = small(rng) * 3;
    in.deltaRadius = any(rng);
    in.orientation = any(rng);
    in.deltaOrientation = any(rng);
    const Vec3f force = {any(rng), any(rng), any(rng)};
    const float dt = step(rng);
    FxParticle out = blank();
    const bool kept = c->integrate(in, out, force, dt);
    const double f[3] = {force.x, force.y, force.z};
    double pos[3], vel[3], radius;
    modelIntegrate(r1, r2, 1.0 / (double)mass, in, f, dt, pos, vel, radius);
    const float got[6] = {out.position.x, out.position.y, out.position.z, out.velocity.x, out.velocity.y, out.velocity.z};
    const double want[6] = {pos[0], pos[1], pos[2], vel[0], vel[1], vel[2]};
    // The allowance is relative for large values and absolute near 0: a wanted value of 4 may be
    // off by 0.0005, a wanted 0 by 0.0001.
    for (int k = 0; k < 6; ++k) ASSERT_NEAR(got[k], want[k], 1e-4 * (1 + std::fabs(want[k]))) << i << " " << k;
    ASSERT_NEAR(out.radius, radius, 1e-5);
    // A radius of exactly 0 is still kept; below 0 the step answers false. A radius of 0.3
    // shrinking at 5 a second for 0.1 s ends at -0.2. The output is filled in either way, as the
    // checks around this one need.
    ASSERT_EQ(kept, out.radius >= 0.0f);
    ASSERT_NEAR(out.orientation, in.orientation + in.deltaOrientation * dt, 1e-5);
    ASSERT_EQ(out.deltaRadius, in.deltaRadius);
  }
}

TEST_F(FxClassTest, SequencesRefuseEntriesPastTheEnd) {
  ZytFxClassSequence* s = own(new ZytFxClassSequence());
  ZytFxClassParticle* c = own(new ZytFxClassParticle());
  ZytFxSequenceEntry e;
  e.cls.assign(c->record());
  e.lifetime = ZytFxParameter{1.0f, 0.5f, FX_UNIFORM};
  // Index 0 equals the count of an empty sequence and so is already past the end. The call reports
  // an error and must not grow the sequence; insertEntry does that.
  s->setEntry(0, e);
  EXPECT_TRUE(errors->saw("Vector bounds error"));
  EXPECT_EQ(s->entryCount(), 0u);
  s->insertEntry(e);
  ZytFxSequenceEntry f = e;
  f.lifetime.mean = 2.0f;
  EXPECT_FALSE(f.equals(e));
  s->insertEntry(f);
  // Means and spreads are summed over the entries: (1 + 0.5) + (2 + 0.5) = 4.
  EXPECT_EQ(s->longestLife(), 4.0f);
  s->setEntry(1, e);
  EXPECT_TRUE(s->entryAt(1).equals(e));
  // What residency loads after a sequence and after a class.
  ASSERT_NE(World::services().fxDependencies, nullptr);
  // An entry without a class adds no dependency, while a class used by two entries is listed
  // twice, hence two from three entries.
  ZytFxSequenceEntry none;
  none.lifetime = e.lifetime;
  s->insertEntry(none);
  Utils::Vector<ZytOIDRef<>> deps;
  ASSERT_TRUE(World::services().fxDependencies(s, deps));
  ASSERT_EQ(deps.count(), 2u);
  EXPECT_TRUE(deps[0] == c->record() && deps[1] == c->record());
  deps.clear();
  ASSERT_TRUE(World::services().fxDependencies(c, deps));
  EXPECT_EQ(deps.count(), 0u);
  c->setTexture(s->record());
  ASSERT_TRUE(World::services().fxDependencies(c, deps));
  ASSERT_EQ(deps.count(), 1u);
  EXPECT_TRUE(deps[0] == s->record());
  // The class names the sequence as its texture and the sequence names the class in its entries;
  // clearing both undoes that loop.
  c->setTexture(ZytOIDRef<>());
  s->clear();
  EXPECT_EQ(s->entryCount(), 0u);
  s->insertEntry(f);
  EXPECT_EQ(s->entryCount(), 1u);
  // Just 2 + 0.5 from the one entry: clear must also drop the life summed from the earlier
  // entries.
  EXPECT_EQ(s->longestLife(), 2.5f);
}

// Every setter of both classes, on any instance.
void configure(ZytFxClassParticle* c, const ZytOIDRefBase& texture) {
  c->setBlend(1);
  c->setCollide(1);
  c->setRestitution(0.75f);
  c->setMass(2.0f);
  // Columns and rows differ, as do the window's two sides, so values swapped in storage would show
  // up.
  c->setColumns(3);
  c->setRows(5);
  c->setWindowOrigin(Vec2f{0.25f, 0.5f});
  c->setWindowSize(Vec2f{0.5f, 0.25f});
  c->setColourLoop(3.0f);
  c->setFrameLoop(4.0f);
  c->setStartFrame(1);
  c->setEndFrame(9);
  c->setColourInterpolation(1);
  c->setColourCountType(1);
  c->setFrameInterpolation(2);
  c->setFrameCountType(1);
  c->setStartColour(Vec4f{0.1f, 0.2f, 0.3f, 0.4f});
  c->setEndColour(Vec4f{0.5f, 0.6f, 0.7f, 0.8f});
  c->setTexture(texture);
  c->setResist1(0.01f);
  c->setResist2(0.02f);
  c->setSpringStiffness(3.5f);
  c->setInitialRadius(ZytFxParameter{2.0f, 0.5f, FX_GAUSSIAN});
  c->setDeltaRadius(ZytFxParameter{-0.1f, 0.05f, FX_UNIFORM});
  c->setInitialOrientation(ZytFxParameter{1.0f, 3.0f, FX_UNIFORM});
  c->setDeltaOrientation(ZytFxParameter{0.5f, 0.0f, 2});
  c->setAspectRatio(1.5f);
}

// What residency loads after a sequence of five classes, with each request
// refused in turn (once, and from then on): the whole list, or false with
// out of memory raised; never a list cut short answered as whole.
TEST_F(FxClassTest, DependenciesWithoutMemoryAreWholeOrRefused) {
  ZytFxClassSequence* s = own(new ZytFxClassSequence());
  std::vector<ZytFxClassParticle*> classes;
  for (int i = 0; i < 5; ++i) {
    classes.push_back(own(new ZytFxClassParticle()));
    ZytFxSequenceEntry e;
    e.cls.assign(classes.back()->record());
    e.lifetime = ZytFxParameter{1.0f + (float)i, 0.5f, FX_UNIFORM};
    ASSERT_TRUE(s->insertEntry(e));
  }
  ASSERT_EQ(s->entryCount(), 5u);
  allocsweep::sweep("particle dependencies", [&](const allocsweep::Run& run) {
    // An error left by an earlier run would otherwise be taken for this one's.
    Utils::clearLastError();
    Utils::Vector<ZytOIDRef<>> deps;
    const bool whole = World::services().fxDependencies(s, deps);
    run.recover();
    if (!whole) {
      EXPECT_TRUE(run.reached());
      EXPECT_EQ(Utils::lastError(), ZY_E_OUTOFMEMORY);
      return;
    }
    // The assertion leaves just this run of the lambda, and it guards the indexing below against a
    // short list.
    ASSERT_EQ(deps.count(), 5u);
    // Each class once, in the sequence's order.
    for (u32 i = 0; i < 5; ++i) EXPECT_TRUE(deps[i] == s->entryAt(i).cls) << i;
    for (ZytFxClassParticle* c : classes) EXPECT_TRUE(deps.find(ZytOIDRef<>(c->record()))) << "listed";
  });
}

TEST_F(FxClassTest, StoredClassesComeBackFieldByField) {
  OID classId, sequenceId, textureId;
  // Lives outside the block so that it is still there to compare with after the store is reopened.
  // The cast selects the constructor that takes an OID pointer.
  ZytFxClassParticle expected(static_cast<const OID*>(nullptr));
  {
    ZytFxClassParticle* texture = new ZytFxClassParticle();  // any stored object
    StorablePtr pinTexture(texture);
    textureId = keep(texture);
    ZytFxClassParticle* c = new ZytFxClassParticle();
    StorablePtr pin(c);
    configure(c, texture->record());
    configure(&expected, texture->record());
    classId = keep(c);
    ZytFxClassSequence* s = new ZytFxClassSequence();
    StorablePtr pinSequence(s);
    for (int i = 0; i < 3; ++i) {
      ZytFxSequenceEntry e;
      e.cls.assign(c->record());
      // Mean and distribution both follow the index, so entries that come back in another order
      // are noticed although all three share one class.
      e.lifetime = ZytFxParameter{1.0f + (float)i, 0.25f, (u32)i};
      s->insertEntry(e);
    }
    sequenceId = keep(s);
  }
  // The pins ended with the block above, so from here on the objects are reached by their ids.
  reopen();
  StorablePtr hold;
  ZytFxClassParticle* c = load<ZytFxClassParticle>(classId, hold);
  ASSERT_NE(c, nullptr);
  expectStoredFieldsEqual("ZytFxClassParticle", c, &expected);
  EXPECT_TRUE(c->texture().oid() == textureId);
  // The window's height over the rows, 0.25 / 5: the derived grid must be right after loading as
  // well.
  EXPECT_EQ(c->frameGrid()[2], 0.05f);
  StorablePtr holdSequence;
  ZytFxClassSequence* s = load<ZytFxClassSequence>(sequenceId, holdSequence);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->entryCount(), 3u);
  for (u32 i = 0; i < 3; ++i) {
    EXPECT_TRUE(s->entryAt(i).cls.oid() == classId);
    EXPECT_EQ(s->entryAt(i).lifetime.mean, 1.0f + (float)i);
    EXPECT_EQ(s->entryAt(i).lifetime.distribution, i);
  }
}

}  // namespace
