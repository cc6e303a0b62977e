// Particle classes, class sequences, cuboid sources and effect instances
// through their handles: the defaults, the argument checks against the
// tolerance whose bits are 0x3A83126E (by the sign of each single-precision
// difference), the frame clamping of the grid setters, sequence entries
// and the instances' override of their source's rate.
#include <cstring>

#include "api_fixture.h"
#include "fx/fxclass.h"

namespace {

using namespace Zy;

// Builds a float from its exact bit pattern, so a threshold can be given to the last bit instead
// of through a rounded decimal. The memcpy avoids the undefined behaviour of reading a u32 through
// a float pointer; 0x3F800000 gives 1.0f.
float fromBits(u32 bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// The reverse of fromBits, for expectations where the exact last bit matters and a decimal literal
// could round to the neighbouring value.
u32 bitsOf(float f) {
  u32 b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// Exact comparison without a tolerance: the expected values are either exactly representable or
// the same float literals that were stored. By the rules of ==, -0.0f matches 0 and a NaN
// component makes the result false.
bool same3(const Vec3f& v, float x, float y, float z) { return v.x == x && v.y == y && v.z == z; }
bool same4(const Vec4f& v, float x, float y, float z, float w) { return v.x == x && v.y == y && v.z == z && v.w == w; }

class ParticlesTest : public ApiTest {
protected:
  // The base fixture comes up first, and the database is then opened at a location from path(). A
  // failed ASSERT here makes gtest skip the test body, so the tests can use db without checking it
  // again.
  void SetUp() override {
    ApiTest::SetUp();
    db = Database(path("fx.zy").c_str(), 3);
    ASSERT_TRUE(db.isValid());
  }
  // Undoes SetUp in reverse: the fixture lets go of its database handle while the base fixture is
  // still up.
  void TearDown() override {
    db = Database();
    ApiTest::TearDown();
  }
  Database db;
};

TEST_F(ParticlesTest, ANewPointParticleClassHasTheDefaults) {
  const FxClassParticle c = FxClassParticle::create("spark", db);
  ASSERT_TRUE(c.isValid());
  // Compared by bits because the default is one step below 0.4f, whose pattern is 0x3ECCCCCD. An
  // EXPECT_EQ against 0.4f would fail.
  EXPECT_EQ(bitsOf(c.restitution()), 0x3ECCCCCCu);
  EXPECT_EQ(c.mass(), 1.0f);
  // The implementation object keeps the reciprocal beside the mass, so both must agree from the
  // start; the mass 4 row of the next test checks that they move together.
  EXPECT_EQ(implOf<ZytFxClass>(c)->inverseMass(), 1.0f);
  EXPECT_EQ(c.rows(), 1u);
  EXPECT_EQ(c.columns(), 1u);
  EXPECT_EQ(c.startFrame(), 0u);
  EXPECT_EQ(c.endFrame(), 0u);
  EXPECT_TRUE(same4(c.startColor(), 1, 1, 1, 1));
  EXPECT_TRUE(same4(c.endColor(), 1, 1, 1, 1));
  EXPECT_EQ(c.colorLoop(), 1.0f);
  EXPECT_EQ(c.frameLoop(), 1.0f);
  EXPECT_EQ(c.textureOrigin().x, 0.0f);
  EXPECT_EQ(c.textureExtent().x, 1.0f);
  EXPECT_EQ(c.textureExtent().y, 1.0f);
  EXPECT_FALSE(c.texture().isValid());
  // One sum stands for three checks. A cancelling pair would need a negative value, which the
  // setters of these three properties refuse.
  EXPECT_EQ(c.resist1() + c.resist2() + c.springStiffness(), 0.0f);
  // The OR of the integers is 0 only if each of the four is 0.
  EXPECT_EQ(c.blend() | c.collide() | c.colorInterpType() | c.frameCountType(), 0);
  const FxInitialAndDelta radius = c.radius();
  EXPECT_EQ(radius.initial.mean, 1.0f);
  EXPECT_EQ(radius.initial.range, 0.0f);
  EXPECT_EQ(radius.initial.distribution, 0);
  EXPECT_EQ(radius.delta.mean, 0.0f);
  EXPECT_EQ(c.aspectRatio(), 1.0f);
  // Names are unique: the second create gives an invalid handle and leaves the reason in
  // lastError, while the first object stays reachable by its name.
  EXPECT_FALSE(FxClassParticle::create("spark", db).isValid());
  EXPECT_EQ(Utils::lastError(), ZY_E_NAME_EXISTS);
  EXPECT_EQ(FxClassParticle("spark"), c);
}

TEST_F(ParticlesTest, ChecksAgainstTheToleranceAndAgainstZero) {
  const FxClassParticle c = FxClassParticle::create("checked", db);
  // This is one step below 0.001f, whose bits are 0x3A83126F. The pair pins the boundary: a colour
  // loop of 0.001f lies just above the tolerance and is accepted, while t itself differs from it
  // by zero and is refused.
  const float t = fromBits(0x3A83126E);
  // Accepted and stored.
  const struct {
    // Streamed after a failed expectation, so the failing row can be told apart.
    const char* name;
    std::function<ZyResult()> set;
    // Reads the value back through the getter after set has run; a return code of ZY_OK alone
    // would not show that anything was stored.
    std::function<bool()> stored;
  } accepted[] = {
      {"colour 1.0005", [&] { return c.setStartColor(Vec4f{1.0005f, 0, 1, 0.5f}); },
       [&] { return c.startColor().x == 1.0005f; }},
      {"colour 0 and 1", [&] { return c.setEndColor(Vec4f{0, 1, 0, 1}); }, [&] { return same4(c.endColor(), 0, 1, 0, 1); }},
      {"colour loop 0.001", [&] { return c.setColorLoop(0.001f); }, [&] { return c.colorLoop() == 0.001f; }},
      {"frame loop 2", [&] { return c.setFrameLoop(2); }, [&] { return c.frameLoop() == 2.0f; }},
      {"resist1 0", [&] { return c.setResist1(0); }, [&] { return c.resist1() == 0.0f; }},
      {"resist2 3", [&] { return c.setResist2(3); }, [&] { return c.resist2() == 3.0f; }},
      {"stiffness 0.5", [&] { return c.setSpringStiffness(0.5f); }, [&] { return c.springStiffness() == 0.5f; }},
      {"restitution 1", [&] { return c.setRestitution(1.0f); }, [&] { return c.restitution() == 1.0f; }},
      {"restitution 0", [&] { return c.setRestitution(0); }, [&] { return c.restitution() == 0.0f; }},
      {"mass 4", [&] { return c.setMass(4); },
       [&] { return c.mass() == 4.0f && implOf<ZytFxClass>(c)->inverseMass() == 0.25f; }},
      {"aspect -0.0005", [&] { return c.setAspectRatio(-0.0005f); }, [&] { return c.aspectRatio() == -0.0005f; }},
      {"radius range -0.0005", [&] { return c.setRadius({{1, -0.0005f, 1}, {-3, 0, 0}}); },
       [&] { return c.radius().initial.range == -0.0005f && c.radius().delta.mean == -3.0f; }},
      {"orientation", [&] { return c.setOrientation({{-5, 0.5f, 1}, {2, 0, 2}}); },
       [&] { return c.orientation().initial.mean == -5.0f && c.orientation().delta.distribution == 2; }},
  };
  // The rows act on one object in order, so the last value set for a property stays. Restitution
  // goes to 1 and then 0, and the colour loop stays at 0.001f; the checks after the refusals rely
  // on these leftovers.
  for (const auto& a : accepted) {
    EXPECT_EQ(a.set(), ZY_OK) << a.name;
    EXPECT_TRUE(a.stored()) << a.name;
  }
  // Refused with the message, nothing stored.
  const Vec4f colour = c.startColor();
  // Taken after the accepted rows, so it holds the slightly negative range of -0.0005f that the
  // refused radii must leave in place.
  const FxInitialAndDelta radius = c.radius();
  const FxClassParticle none;
  // Two kinds of limit are told apart. Colours, aspect ratio and the radius ranges are measured
  // against the tolerance, so -0.0005f passed above and -0.001f fails here. The resistances are
  // compared with zero itself, so even -1e-30f fails. An initial radius has to exceed the
  // tolerance, which is why the positive 0.0005f is refused.
  expectCheckMessages({
      {"Bad color component value", [&] { return ZY_FAILED(c.setStartColor(Vec4f{0, 1.001f, 0, 0})); }},
      {"Bad color component value", [&] { return ZY_FAILED(c.setEndColor(Vec4f{0, 0, 0, -0.001f})); }},
      {"color loop must be positive", [&] { return ZY_FAILED(c.setColorLoop(t)); }},
      {"color loop must be positive", [&] { return ZY_FAILED(c.setColorLoop(0)); }},
      {"frame loop must be positive", [&] { return ZY_FAILED(c.setFrameLoop(-1)); }},
      {"Resist1 cannot be less than 0", [&] { return ZY_FAILED(c.setResist1(-0.0001f)); }},
      {"Resist2 cannot be less than 0", [&] { return ZY_FAILED(c.setResist2(-1e-30f)); }},
      {"SpringStiffness cannot be less than 0", [&] { return ZY_FAILED(c.setSpringStiffness(-2)); }},
      {"Restitution must be 0<=x<=1", [&] { return ZY_FAILED(c.setRestitution(1.01f)); }},
      {"Mass must be positive", [&] { return ZY_FAILED(c.setMass(0)); }},
      {"Aspect ratio must be >=0", [&] { return ZY_FAILED(c.setAspectRatio(-0.001f)); }},
      {"Initial radius must be >0", [&] { return ZY_FAILED(c.setRadius({{0.0005f, 0, 0}, {0, 0, 0}})); }},
      {"Inital radius range must be >=0", [&] { return ZY_FAILED(c.setRadius({{1, -0.001f, 0}, {0, 0, 0}})); }},
      {"Delta radius range must be >=0", [&] { return ZY_FAILED(c.setRadius({{1, 0, 0}, {0, -1, 0}})); }},
      {"Inital orientation range must be >=0", [&] { return ZY_FAILED(c.setOrientation({{0, -1, 0}, {0, 0, 0}})); }},
      {"Delta orientation range must be >=0", [&] { return ZY_FAILED(c.setOrientation({{0, 0, 0}, {0, -1, 0}})); }},
      // Checks that come first report the argument on a null handle too.
      {"color loop must be positive", [&] { return none.setColorLoop(0) == ZY_E_INVALIDARG; }},
  });
  // The refused colour had valid components before and after the bad one, so comparing the four
  // shows that no part of it was written.
  EXPECT_TRUE(same4(c.startColor(), colour.x, colour.y, colour.z, colour.w));
  EXPECT_EQ(c.colorLoop(), 0.001f);
  EXPECT_EQ(c.resist1(), 0.0f);
  EXPECT_EQ(c.restitution(), 0.0f);
  EXPECT_EQ(c.radius().initial.range, radius.initial.range);
  // A radius check needs the object first.
  Utils::clearLastError();
  // The order is the opposite of setColorLoop: a zero radius would be refused on a live object,
  // but here the null handle is reported before the values are looked at.
  EXPECT_EQ(none.setRadius({{0, 0, 0}, {0, 0, 0}}), ZY_E_NULL_HANDLE);
}

// Frames are numbered from 0 to rows * columns - 1. Shrinking the grid pulls a frame beyond the
// end back to the last one, while a frame that still fits is left alone.
TEST_F(ParticlesTest, TheGridSettersPullTheFramesIn) {
  const FxClassParticle c = FxClassParticle::create("grid", db);
  ASSERT_EQ(c.setRows(4), ZY_OK);
  ASSERT_EQ(c.setColumns(4), ZY_OK);
  // Possible only after the grid has grown: 4 * 4 gives 16 frames, whereas a new class has one row
  // and one column and so just frame 0. A start frame after the end frame is accepted.
  ASSERT_EQ(c.setStartFrame(12), ZY_OK);
  ASSERT_EQ(c.setEndFrame(3), ZY_OK);
  // Now 2 * 4 = 8 frames: start 12 drops to 7, and end 3 is still in range.
  ASSERT_EQ(c.setRows(2), ZY_OK);
  EXPECT_EQ(c.rows(), 2u);
  EXPECT_EQ(c.startFrame(), 7u);
  EXPECT_EQ(c.endFrame(), 3u);
  // Now 2 * 1 = 2 frames, so start 7 and end 3 both drop to 1.
  ASSERT_EQ(c.setColumns(1), ZY_OK);
  EXPECT_EQ(c.startFrame(), 1u);
  EXPECT_EQ(c.endFrame(), 1u);
  // The frame grid follows the counts and the extent.
  ASSERT_EQ(c.setTextureExtent(Vec2f{0.5f, 0.25f}), ZY_OK);
  // Entries 1 and 2 are the size of one frame in the texture: extent 0.5 over 1 column gives 0.5,
  // and extent 0.25 over 2 rows gives 0.125.
  const float* grid = implOf<ZytFxClass>(c)->frameGrid();
  EXPECT_TRUE(grid[0] == 1.0f && grid[1] == 0.5f && grid[2] == 0.125f);

  // 2 rows of 8 columns give 16 frames again, so 15 is the last valid frame and 16 the first
  // refused one.
  ASSERT_EQ(c.setColumns(8), ZY_OK);
  EXPECT_EQ(c.setStartFrame(15), ZY_OK);
  expectCheckMessages({
      {"Start frame must be < numFrames", [&] { return ZY_FAILED(c.setStartFrame(16)); }},
      {"End frame must be < numFrames", [&] { return ZY_FAILED(c.setEndFrame(0x10010)); }},
      {"rows must be greater than 0", [&] { return ZY_FAILED(c.setRows(0)); }},
      {"columns must be greater than 0", [&] { return ZY_FAILED(c.setColumns(0)); }},
  });
  EXPECT_EQ(c.startFrame(), 15u);
  EXPECT_EQ(c.rows(), 2u);

  // On a null handle the clamping runs against no frames at all: both frame
  // messages, then the handle's code.
  errors->lines.clear();
  EXPECT_EQ(FxClassParticle().setRows(3), ZY_E_NULL_HANDLE);
  // The lines were cleared just before the call because the refusals above raise the same two
  // texts; a count of 1 therefore belongs to this setRows alone.
  EXPECT_EQ(errors->countOf("Start frame must be < numFrames"), 1u);
  EXPECT_EQ(errors->countOf("End frame must be < numFrames"), 1u);
}

TEST_F(ParticlesTest, TextureLinks) {
  const FxClassParticle c = FxClassParticle::create("textured", db);
  const Texture texture = Texture::create("dots", 1, db);
  ASSERT_EQ(c.setTexture(texture), ZY_OK);
  EXPECT_EQ(c.texture(), texture);
  // A null texture is a valid argument and removes the link. The class sequence of a source
  // behaves differently and refuses a null handle.
  ASSERT_EQ(c.setTexture(Texture()), ZY_OK);
  EXPECT_FALSE(c.texture().isValid());
  ASSERT_EQ(c.setTextureOrigin(Vec2f{0.25f, 0.5f}), ZY_OK);
  EXPECT_EQ(c.textureOrigin().y, 0.5f);
}

TEST_F(ParticlesTest, SequenceEntries) {
  const FxClassParticle a = FxClassParticle::create("a", db), b = FxClassParticle::create("b", db);
  // A bad first entry fails the whole creation. The lookup two lines below shows that the name is
  // not left behind with a half-made sequence.
  EXPECT_FALSE(FxClassSequence::create("broken", FxSequenceEntry(FxClass(), 1), db).isValid());
  EXPECT_EQ(Utils::lastError(), ZY_E_NULL_HANDLE);
  EXPECT_FALSE(FxClassSequence::find("broken").isValid());
  const FxClassSequence s = FxClassSequence::create("chain", FxSequenceEntry(a, 2.5f), db);
  ASSERT_TRUE(s.isValid());
  ASSERT_EQ(s.size(), 1);
  // Also pins the defaults of the shorter entry constructor: the two arguments left out count as
  // 0.
  EXPECT_TRUE(s.entry(0) == FxSequenceEntry(a, 2.5f, 0, 0));
  ASSERT_EQ(s.addEntry(FxSequenceEntry(b, 1, 0.5f, 1)), ZY_OK);
  ASSERT_EQ(s.size(), 2);
  EXPECT_TRUE(s.entry(1) == FxSequenceEntry(b, 1, 0.5f, 1));
  // Reading past the end gives an entry with a null class instead of an error. The largest u32 is
  // tried as well, because a bounds test written as index + 1 <= size would wrap to 0 and let it
  // through.
  EXPECT_FALSE(s.entry(2).fxClass.isValid());
  EXPECT_FALSE(s.entry(0xFFFFFFFFu).fxClass.isValid());
  ASSERT_EQ(s.setEntry(0, FxSequenceEntry(b, 4)), ZY_OK);
  EXPECT_TRUE(s.entry(0) == FxSequenceEntry(b, 4));
  // Index 2 equals the size. setEntry replaces existing entries and does not append; growing the
  // sequence is left to addEntry.
  expectCheckMessages({{"Invalid array index", [&] { return ZY_FAILED(s.setEntry(2, FxSequenceEntry(a, 1))); }}});
  EXPECT_EQ(s.setEntry(0, FxSequenceEntry(FxClass(), 1)), ZY_E_NULL_HANDLE);
  EXPECT_EQ(s.addEntry(FxSequenceEntry(FxClass(), 1)), ZY_E_NULL_HANDLE);
  // A sequence is no class.
  EXPECT_EQ(s.addEntry(FxSequenceEntry(FxClass::cast(s), 1)), ZY_E_NULL_HANDLE);
  // The refused calls neither appended an entry nor overwrote entry 0.
  EXPECT_EQ(s.size(), 2);
  EXPECT_TRUE(s.entry(0) == FxSequenceEntry(b, 4));
  ASSERT_EQ(s.clear(), ZY_OK);
  EXPECT_EQ(s.size(), 0);
  // Equality looks at the class, and in the next line at the last field too, so the comparisons
  // above would notice a difference in either.
  EXPECT_FALSE(FxSequenceEntry(a, 1) == FxSequenceEntry(b, 1));
  EXPECT_FALSE(FxSequenceEntry(a, 1, 0, 0) == FxSequenceEntry(a, 1, 0, 1));
}

TEST_F(ParticlesTest, CuboidSources) {
  const FxClassSequence sequence = FxClassSequence::create("seq", db);
  const FxSourceCuboid source = FxSourceCuboid::create("box", db);
  ASSERT_TRUE(source.isValid());
  EXPECT_EQ(source.generationRate(), 1.0f);
  EXPECT_TRUE(same3(source.gravity(), 0, 0, 0));
  EXPECT_TRUE(same3(source.locationRange(), 0, 0, 0));
  EXPECT_TRUE(same3(source.velocity(), 0, 0, 0));
  EXPECT_TRUE(same3(source.velocityRange(), 0, 0, 0));
  // The distributions are kept per axis; the OR is 0 only if both values for that axis are 0.
  for (u32 axis = 0; axis < 3; ++axis) EXPECT_EQ(source.locationDist(axis) | source.velocityDist(axis), 0);
  EXPECT_FALSE(source.worldVelocity() || source.addEmitterVelocity());
  EXPECT_FALSE(source.fxClassSequence().isValid());

  // The small negative range lies within the tolerance. It is stored as given and not raised to 0,
  // which the comparison after the refusals relies on.
  ASSERT_EQ(source.setLocationRange(Vec3f{1, -0.0005f, 2}), ZY_OK);
  expectCheckMessages({
      {"Location range must be >= 0", [&] { return ZY_FAILED(source.setLocationRange(Vec3f{1, -0.001f, 2})); }},
      {"Velocity range must be >= 0", [&] { return ZY_FAILED(source.setVelocityRange(Vec3f{-1, 0, 0})); }},
  });
  EXPECT_TRUE(same3(source.locationRange(), 1, -0.0005f, 2));

  ASSERT_EQ(source.setLocationDist(2, 1), ZY_OK);
  // The value 7 comes back unchanged: the axis is checked, the distribution value is stored as it
  // is.
  ASSERT_EQ(source.setVelocityDist(0, 7), ZY_OK);
  EXPECT_EQ(source.locationDist(2), 1);
  EXPECT_EQ(source.velocityDist(0), 7);
  errors->lines.clear();
  Utils::clearLastError();
  // A bad axis is reported through the return code alone: no message is logged and lastError stays
  // ZY_OK. That is why both are cleared first.
  EXPECT_EQ(source.setLocationDist(3, 1), ZY_E_INVALIDARG);
  EXPECT_EQ(source.setVelocityDist(0xFFFFFFFFu, 1), ZY_E_INVALIDARG);
  EXPECT_TRUE(errors->lines.empty());
  EXPECT_EQ(Utils::lastError(), ZY_OK);
  // The getter answers 0 for an axis out of range, the same value as an unset distribution, so a
  // caller cannot tell the two apart.
  EXPECT_EQ(source.locationDist(3), 0);
  EXPECT_EQ(FxSourceCuboid().setLocationDist(0, 1), ZY_E_NULL_HANDLE);
  EXPECT_EQ(FxSourceCuboid().setVelocityDist(0, 1), ZY_E_NULL_HANDLE);

  // The two flags are switched in opposite directions to show that changing one leaves the other
  // as it was.
  ASSERT_EQ(source.setAddEmitterVelocity(true), ZY_OK);
  EXPECT_TRUE(source.addEmitterVelocity());
  EXPECT_FALSE(source.worldVelocity());
  ASSERT_EQ(source.setWorldVelocity(true), ZY_OK);
  ASSERT_EQ(source.setAddEmitterVelocity(false), ZY_OK);
  EXPECT_TRUE(source.worldVelocity());
  EXPECT_FALSE(source.addEmitterVelocity());

  ASSERT_EQ(source.setFxClassSequence(sequence), ZY_OK);
  // The link can be replaced but not removed through this setter: null is refused and the previous
  // sequence stays.
  EXPECT_EQ(source.setFxClassSequence(FxClassSequence()), ZY_E_NULL_HANDLE);
  EXPECT_EQ(source.fxClassSequence(), sequence);
  const FxSourceCuboid withSequence = FxSourceCuboid::create("boxed", sequence, db);
  EXPECT_EQ(withSequence.fxClassSequence(), sequence);
  EXPECT_EQ(FxSourceCuboid("boxed"), withSequence);
  EXPECT_FALSE(FxSourceCuboid("nothing").isValid());
}

TEST_F(ParticlesTest, InstancesOverrideTheirSourcesRate) {
  const Zone zone = Zone::create("zone", db);
  const FxSourceCuboid source = FxSourceCuboid::create("fountain", db);
  ASSERT_EQ(source.setGenerationRate(5), ZY_OK);
  // An instance needs a group to live in; the null group is refused with the handle's code.
  EXPECT_FALSE(FxInstance::create("nowhere", source, Group(), db).isValid());
  EXPECT_EQ(Utils::lastError(), ZY_E_NULL_HANDLE);
  const FxInstance spray = FxInstance::create("spray", source, zone.root(), db);
  ASSERT_TRUE(spray.isValid());
  EXPECT_EQ(spray.fxSource(), source);
  EXPECT_EQ(spray.group(), zone.root());
  EXPECT_EQ(spray.generationRate(), 5.0f);
  // The rate is looked up in the source on each read and not copied at creation, so a later change
  // from 5 to 7 shows through the instance.
  ASSERT_EQ(source.setGenerationRate(7), ZY_OK);
  EXPECT_EQ(spray.generationRate(), 7.0f);
  // The instance's own rate is stored at once but stays hidden behind the source's 7 until the
  // override flag is set; then 2 appears without being set again.
  ASSERT_EQ(spray.setGenerationRate(2), ZY_OK);
  EXPECT_EQ(spray.generationRate(), 7.0f);
  EXPECT_FALSE(spray.overrideGenRate());
  ASSERT_EQ(spray.setOverrideGenRate(true), ZY_OK);
  EXPECT_TRUE(spray.overrideGenRate());
  EXPECT_EQ(spray.generationRate(), 2.0f);
  // Without a source the instance's own rate, 0, stands.
  const FxInstance bare = FxInstance::create("bare", FxSource(), zone.root(), db);
  ASSERT_TRUE(bare.isValid());
  EXPECT_FALSE(bare.fxSource().isValid());
  EXPECT_EQ(bare.generationRate(), 0.0f);
}

// A cast gives a handle to the same object when its type fits and an invalid handle otherwise. A
// sequence is not an FxClass, a cuboid source is also a Geom, and a source and its instance do not
// convert into each other.
TEST_F(ParticlesTest, Casts) {
  const Zone zone = Zone::create("zone", db);
  const FxClassParticle particle = FxClassParticle::create("p", db);
  const FxClassSequence sequence = FxClassSequence::create("s", db);
  const FxSourceCuboid source = FxSourceCuboid::create("c", db);
  const FxInstance instance = FxInstance::create("i", source, zone.root(), db);
  EXPECT_EQ(FxClass::cast(particle), particle);
  EXPECT_FALSE(FxClass::cast(sequence).isValid());
  EXPECT_EQ(FxClassParticle::cast(particle), particle);
  EXPECT_EQ(FxClassSequence::cast(sequence), sequence);
  EXPECT_FALSE(FxClassSequence::cast(particle).isValid());
  EXPECT_EQ(FxSource::cast(source), source);
  EXPECT_EQ(FxSourceCuboid::cast(source), source);
  EXPECT_EQ(Geom::cast(source), source);
  EXPECT_FALSE(FxSourceCuboid::cast(instance).isValid());
  EXPECT_EQ(FxInstance::cast(instance), instance);
  EXPECT_EQ(Instance::cast(instance), instance);
  EXPECT_FALSE(FxInstance::cast(source).isValid());
}

}  // namespace
