// Lights: the checks at the bits around 0.001 and pi, the kind rule, the
// change count, the falloff coefficient and the disabled readers; regions
// and the geom base: flags, boxes and spheres.
#include <cstring>

#include "world/light.h"
#include "world/region.h"
#include "world_fixture.h"

namespace {

using Zy::Database;
using Zy::Geom;
using Zy::Group;
using Zy::Instance;
using Zy::Light;
using Zy::Region;

// Copies the bit pattern unchanged, so a case can name the exact float at a limit and its
// neighbour: 0x3A83126F is the float nearest 0.001, and 0x3A83126E the next one below.
float bits(u32 b) {
  float f;
  std::memcpy(&f, &b, sizeof f);
  return f;
}

// These texts are compared whole, after the "error|api|" prefix. The radius limit the cases pin
// down is 0.001 itself: that float is accepted, the one below it refused.
const char* const kRadius = "Light radius must be > 0";
const char* const kIntensityR = "Light IntensityR must be > 0";
const char* const kIntensityO = "Light IntensityO must be > 0";
// The range has a little slack at the lower end: -0.0005 is accepted and -0.002 refused. At the
// upper end pi as a float passes and 3.1426 does not.
const char* const kAngle = "Light maxAngle must be 0 <= a <= PI";

class Lights : public WorldApiTest {
protected:
  static ZytLight* impl(const Light& l) { return Zy::implOf<ZytLight>(l); }
  // The revision packs two values: the kind in the low two bits and the change count above them. A
  // revision of 9, for example, reads as count 2 and kind 1.
  static u32 count(const Light& l) { return impl(l)->revision() >> 2; }
  static u32 kind(const Light& l) { return impl(l)->revision() & 3; }
};

TEST_F(Lights, ANewLight) {
  const Light l = Light::create(nullptr, Database());
  EXPECT_TRUE(same3(l.color(), Vec3f{1, 1, 1}, 0));
  EXPECT_EQ(l.radius(), 10.0f);
  EXPECT_EQ(l.intensityO(), 2.5f);
  EXPECT_EQ(l.intensityR(), 0.5f);
  EXPECT_EQ(l.minAngle(), 0.0f);
  EXPECT_EQ(l.maxAngle(), 0.0f);
  EXPECT_EQ(kind(l), 1u);
  // From the defaults: (2.5 - 0.5) / (2.5 * 0.5 * 10 * 10) = 2 / 125 = 0.016.
  EXPECT_FLOAT_EQ(impl(l)->attenuation(), 0.016f);
  EXPECT_FALSE(l.visible());
}

TEST_F(Lights, EverySetterAgainstItsCheckAndTheKindRule) {
  const Light l = Light::create(nullptr, Database());
  // The cases share one light and run in order, each starting from the values the last accepted
  // call left, so moving or removing a row can change what later rows expect. The kind is 2 while
  // either angle is at least 0.001, otherwise 1. Near the end, for instance, a min angle just
  // below pi keeps the kind at 2 though the max angle goes to 0; only when the min angle drops to
  // 0.0009 does it return to 1.
  struct Case {
    const char* what;
    std::function<ZyResult()> call;
    const char* message;  // null: accepted
    u32 kind;             // after the call
  } cases[] = {
      {"radius 0", [&] { return l.setRadius(0); }, kRadius, 1},
      {"radius -5", [&] { return l.setRadius(-5); }, kRadius, 1},
      {"radius just below 0.001", [&] { return l.setRadius(bits(0x3A83126E)); }, kRadius, 1},
      {"radius NaN", [&] { return l.setRadius(bits(0x7FC00000)); }, kRadius, 1},
      {"radius 0.001", [&] { return l.setRadius(bits(0x3A83126F)); }, nullptr, 1},
      {"radius 12", [&] { return l.setRadius(12); }, nullptr, 1},
      {"intensity R 0", [&] { return l.setIntensityR(0); }, kIntensityR, 1},
      {"intensity O -1", [&] { return l.setIntensityO(-1); }, kIntensityO, 1},
      {"intensity O 0.001", [&] { return l.setIntensityO(bits(0x3A83126F)); }, nullptr, 1},
      {"intensity O 3", [&] { return l.setIntensityO(3); }, nullptr, 1},
      {"colour", [&] { return l.setColor(Vec3f{-1, 2, 300}); }, nullptr, 1},
      {"max angle pi", [&] { return l.setMaxAngle(bits(0x40490FDB)); }, nullptr, 2},
      {"max angle 3.1426", [&] { return l.setMaxAngle(3.1426f); }, kAngle, 2},
      {"min angle -0.002", [&] { return l.setMinAngle(-0.002f); }, kAngle, 2},
      {"min angle -0.0005", [&] { return l.setMinAngle(-0.0005f); }, nullptr, 2},
      {"min angle 0 keeps a cone", [&] { return l.setMinAngle(0); }, nullptr, 2},
      {"max angle 0 ends it", [&] { return l.setMaxAngle(0); }, nullptr, 1},
      {"max angle 0.0005 is no cone", [&] { return l.setMaxAngle(0.0005f); }, nullptr, 1},
      {"max angle just below 0.001", [&] { return l.setMaxAngle(bits(0x3A83126E)); }, nullptr, 1},
      {"max angle 0.001 is a cone", [&] { return l.setMaxAngle(bits(0x3A83126F)); }, nullptr, 2},
      {"min angle just below pi", [&] { return l.setMinAngle(bits(0x40490FDA)); }, nullptr, 2},
      {"max angle 0 with a min cone", [&] { return l.setMaxAngle(0); }, nullptr, 2},
      {"min angle 0.0009 with no max", [&] { return l.setMinAngle(0.0009f); }, nullptr, 1},
      {"max angle 0.5", [&] { return l.setMaxAngle(0.5f); }, nullptr, 2},
  };
  for (const Case& c : cases) {
    // An accepted call raises the count by exactly one; a refused one must leave it alone, along
    // with the kind.
    const u32 before = count(l);
    // Emptied before each call, so that the first line found afterwards belongs to this case.
    errors->lines.clear();
    Utils::clearLastError();
    const ZyResult code = c.call();
    if (c.message) {
      EXPECT_EQ(code, ZY_E_INVALIDARG) << c.what;
      // Fatal, because the next check reads the first line and there must be one.
      ASSERT_FALSE(errors->lines.empty()) << c.what;
      EXPECT_EQ(errors->lines[0], std::string("error|api|") + c.message) << c.what;
      EXPECT_EQ(count(l), before) << c.what;
    } else {
      EXPECT_EQ(code, ZY_OK) << c.what;
      EXPECT_EQ(count(l), before + 1) << c.what;
    }
    EXPECT_EQ(kind(l), c.kind) << c.what;
    // The coefficient in single precision from the stored values.
    const float k = (l.intensityO() - l.intensityR()) / (l.intensityO() * l.intensityR() * l.radius() * l.radius());
    // The comparison is exact, so the light must do the same float arithmetic in the same order;
    // regrouping the product on either side could differ in the last bit. As k comes from the
    // values read back, this also holds after a refused call.
    EXPECT_EQ(impl(l)->attenuation(), k) << c.what;
  }
  // Intensities equal: no falloff; the other way round: a negative k.
  ASSERT_EQ(l.setIntensityR(1), ZY_OK);
  ASSERT_EQ(l.setIntensityO(1), ZY_OK);
  EXPECT_EQ(impl(l)->attenuation(), 0.0f);
  ASSERT_EQ(l.setIntensityO(0.5f), ZY_OK);
  ASSERT_EQ(l.setIntensityR(2), ZY_OK);
  // The table leaves the radius at 12, so this is (0.5 - 2) / (0.5 * 2 * 144), about -0.0104.
  EXPECT_LT(impl(l)->attenuation(), 0.0f);
}

TEST_F(Lights, NullHandlesAndTheOrderOfTheChecks) {
  const Light none;
  Utils::clearLastError();
  // Both calls pass a bad value on a null handle, and the codes show which check comes first: the
  // radius setter looks at the value, the min angle setter at the handle.
  EXPECT_EQ(none.setRadius(-5), ZY_E_INVALIDARG);
  EXPECT_EQ(none.setMinAngle(-5), ZY_E_NULL_HANDLE);
  EXPECT_EQ(none.setColor(Vec3f{1, 1, 1}), ZY_E_NULL_HANDLE);
  // Readers on a null handle answer zeros.
  EXPECT_TRUE(same3(none.color(), Vec3f{0, 0, 0}, 0));
  EXPECT_EQ(none.intensityO(), 0.0f);
}

TEST_F(Lights, DisabledLightsReadDark) {
  const Light l = Light::create(nullptr, Database());
  ASSERT_EQ(l.setMaxAngle(0.25f), ZY_OK);
  ASSERT_EQ(l.setDisabled(true), ZY_OK);
  // Only colour and radius read as zero while the light is disabled; intensities and angles still
  // give their stored values.
  EXPECT_TRUE(same3(l.color(), Vec3f{0, 0, 0}, 0));
  EXPECT_EQ(l.radius(), 0.0f);
  EXPECT_EQ(l.intensityO(), 2.5f);
  EXPECT_EQ(l.intensityR(), 0.5f);
  EXPECT_EQ(l.maxAngle(), 0.25f);
  // Enabling brings back the earlier colour and radius without setting them again, so disabling
  // must not overwrite what is stored.
  ASSERT_EQ(l.setDisabled(false), ZY_OK);
  EXPECT_TRUE(same3(l.color(), Vec3f{1, 1, 1}, 0));
  EXPECT_EQ(l.radius(), 10.0f);
}

class Regions : public WorldApiTest {};

TEST_F(Regions, BoxesSpheresAndFlags) {
  const Region byBox = Region::create(nullptr, Box3f{{-1, -1, -1}, {1, 1, 1}}, Database());
  Sphere s;
  Zy::implOf<ZytRegion>(byBox)->getBoundingSphere(s);
  EXPECT_TRUE(same3(s.centre, Vec3f{0, 0, 0}, 0));
  // The sphere reaches the box's corners: half extents of 1 on each axis give sqrt(1 + 1 + 1),
  // about 1.732.
  EXPECT_FLOAT_EQ(s.radius, std::sqrt(3.0f));
  const Region bySphere = Region::create(nullptr, Sphere{{1, 2, 3}, 2}, Database());
  Box3f b = bySphere.box();
  // The box takes the centre plus and minus the radius on each axis: x runs from 1 - 2 = -1 to 1 +
  // 2 = 3.
  EXPECT_TRUE(same3(b.min, Vec3f{-1, 0, 1}, 0));
  EXPECT_TRUE(same3(b.max, Vec3f{3, 4, 5}, 0));
  // A box without extent is accepted, and the sphere follows the new box: its centre is that point
  // and its radius 0.
  ASSERT_EQ(byBox.setBox(Box3f{{2, 3, 4}, {2, 3, 4}}), ZY_OK);
  Zy::implOf<ZytRegion>(byBox)->getBoundingSphere(s);
  EXPECT_TRUE(same3(s.centre, Vec3f{2, 3, 4}, 0));
  EXPECT_EQ(s.radius, 0.0f);
  // A new region only reports bounds events.
  EXPECT_FALSE(byBox.visible());
  EXPECT_FALSE(byBox.collider());
  EXPECT_FALSE(byBox.collidee());
  EXPECT_TRUE(byBox.boundsEvent());
  // One call switches both collision flags together and leaves the bounds event flag as it was, in
  // either direction.
  ASSERT_EQ(byBox.setCollideable(true), ZY_OK);
  EXPECT_TRUE(byBox.collider() && byBox.collidee() && byBox.boundsEvent());
  ASSERT_EQ(byBox.setCollideable(false), ZY_OK);
  EXPECT_FALSE(byBox.collider() || byBox.collidee());
  EXPECT_TRUE(byBox.boundsEvent());
  // Each geom setter writes its own bit only.
  ASSERT_EQ(byBox.setVisible(true), ZY_OK);
  ASSERT_EQ(byBox.setVisible(false), ZY_OK);
  EXPECT_TRUE(byBox.boundsEvent());
  EXPECT_FALSE(byBox.visible());
}

TEST_F(Regions, TheGeomCastAndItsNullHandle) {
  const Region r = Region::create(nullptr, Box3f{{0, 0, 0}, {1, 1, 1}}, Database());
  const Light l = Light::create(nullptr, Database());
  // Handles of different classes compare equal when they name the same object, so a cast up to the
  // base keeps its identity.
  EXPECT_EQ(Geom::cast(r), r);
  EXPECT_EQ(Geom::cast(l), l);
  EXPECT_FALSE(Region::cast(l).isValid());
  const Group g = Group::create(nullptr, Group(), Database());
  const Instance i = Instance::create(nullptr, r, g, Database());
  // An instance refers to a geom but is not one, so the cast gives a null handle.
  EXPECT_FALSE(Geom::cast(i).isValid());
  EXPECT_FALSE(Geom::cast(g).isValid());
  Utils::clearLastError();
  // A box returned by value has no room for a result code, so the failure shows in the last error,
  // cleared just before, and the box is zeros.
  const Box3f b = Geom().box();
  EXPECT_EQ(Utils::lastError(), ZY_E_NULL_HANDLE);
  EXPECT_TRUE(same3(b.min, Vec3f{0, 0, 0}, 0) && same3(b.max, Vec3f{0, 0, 0}, 0));
  EXPECT_EQ(Geom().setVisible(true), ZY_E_NULL_HANDLE);
  // A geom handle on an instance is the wrong kind.
  Geom wrong;
  // Setting the sid directly skips the type test a cast makes, so the mismatch only comes out when
  // the setter is called, with a code of its own rather than the null handle's.
  wrong.setSid(i.sid());
  EXPECT_EQ(wrong.setVisible(true), ZY_E_WRONG_TYPE);
}

}  // namespace
