// A two-zone level authored only through the world families in a database
// opened for new objects, flushed, closed and opened again for reading:
// every object is found by name and every value reads back as it was set.
#include "world_fixture.h"

namespace {

using namespace Zy;

// Exact comparison with no tolerance. It suits this test because both sides come from the same
// literals, so a value that was stored and loaded unchanged must match bit for bit, apart from the
// sign of zero.
bool sameVec(const Vec3f& a, const Vec3f& b) { return a.x == b.x && a.y == b.y && a.z == b.z; }
bool sameBox(const Box3f& a, const Box3f& b) { return sameVec(a.min, b.min) && sameVec(a.max, b.max); }

// The corners run counter-clockwise seen from +z, which agrees with the normal (0, 0, 1) given to
// setPolygon.
const Vec3f kSquare[4] = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
// Each axis has a different extent, so swapped axes or a swapped min and max would show up in the
// comparison.
const Box3f kBox{{-1, -2, -3}, {1, 2, 3}};

class RoundTrip : public WorldApiTest {
protected:
  // Returns void because the ASSERT macros leave the function with a plain return. The database
  // and the handles are all locals, so returning also lets go of them, which the reopening in the
  // test depends on.
  void author() {
    const Database db(path("level.zy").c_str(), 3);
    ASSERT_TRUE(db.isValid());
    const Zone hall = Zone::create("hall", db), yard = Zone::create("yard", db);
    const Group pillar = Group::create("pillar", hall.root(), db);
    ASSERT_EQ(pillar.setLocalPosition(Vec3f{1, 2, 3}), ZY_OK);
    // A unit quaternion: 0.6 squared plus 0.8 squared is 0.36 + 0.64 = 1.
    ASSERT_EQ(pillar.setLocalOrientation(Quat4f{0, 0.6f, 0, 0.8f}), ZY_OK);
    ASSERT_EQ(pillar.setScaleVec(Vec3f{2, 3, 4}), ZY_OK);
    ASSERT_EQ(pillar.setLocalVelocity(Vec3f{0.5f, 0, -1}), ZY_OK);
    ASSERT_EQ(pillar.setLocalRotationAxis(Vec3f{1, 0, 0}), ZY_OK);
    ASSERT_EQ(pillar.setRotation(0.25f), ZY_OK);
    const Group cap = Group::create("cap", pillar, db);
    ASSERT_EQ(cap.setLocalPosition(Vec3f{0, 10, 0}), ZY_OK);
    const Group tree = Group::create("tree", yard.root(), db);

    const Region box = Region::create("box", kBox, db);
    const Region ball = Region::create("ball", Sphere{{1, 1, 1}, 0.5f}, db);
    // The flags are set on the regions before instances of them are made. The test later expects
    // capBody to report collider() although nothing sets that on capBody itself.
    ASSERT_EQ(ball.setCollideable(true), ZY_OK);
    ASSERT_EQ(box.setIntersectable(true), ZY_OK);
    Instance::create("pillarBody", box, pillar, db);
    const Instance capBody = Instance::create("capBody", ball, cap, db);
    ASSERT_EQ(capBody.setIntersectable(false), ZY_OK);

    const Light lamp = Light::create("lamp", db);
    ASSERT_EQ(lamp.setColor(Vec3f{0.25f, 0.5f, 0.75f}), ZY_OK);
    ASSERT_EQ(lamp.setRadius(20), ZY_OK);
    ASSERT_EQ(lamp.setIntensityO(4), ZY_OK);
    ASSERT_EQ(lamp.setIntensityR(0.25f), ZY_OK);
    ASSERT_EQ(lamp.setMaxAngle(0.75f), ZY_OK);
    Instance::create("lampBody", lamp, tree, db);

    const Portal door = Portal::create("door", db);
    ASSERT_EQ(door.setPolygon(4, kSquare, Vec3f{0, 0, 1}), ZY_OK);
    const PortalInstance doorHall = PortalInstance::create("doorHall", door, hall.root(), db);
    const PortalInstance doorYard = PortalInstance::create("doorYard", door, yard.root(), db);
    // Neighbours are given by name, and each side names the other, so the link can be checked in
    // both directions.
    ASSERT_EQ(doorHall.setNeighbourName("doorYard"), ZY_OK);
    ASSERT_EQ(doorYard.setNeighbourName("doorHall"), ZY_OK);
    // Each side has a different flag cleared and keeps the other at its default, so a flag stored
    // in the shared door, or on the wrong side, would be noticed.
    ASSERT_EQ(doorHall.setActive(false), ZY_OK);
    ASSERT_EQ(doorYard.setLoadThrough(false), ZY_OK);

    const Camera eye = Camera::create("eye", cap, db);
    ASSERT_EQ(eye.setProjection(-1, -0.5f, 1, 0.5f), ZY_OK);
    ASSERT_EQ(eye.setFrontClip(0.5f), ZY_OK);
    ASSERT_EQ(eye.setFarClip(250), ZY_OK);

    const Animation wave = Animation::create("wave", db);
    ASSERT_EQ(wave.open(), ZY_OK);
    // The arguments are track, tag, value and time. Track 0 gets two keys and tracks 1 and 2 one
    // each. Keys and track modes are set between open() and close(), the segments after it.
    wave.addKey(0, 7, Vec4f{1, 2, 3, 1}, 0.5f);
    wave.addKey(0, 8, Vec4f{4, 5, 6, 1}, 1.5f);
    wave.addKey(1, 9, Vec4f{0, 0, 0, 1}, 0);
    wave.addKey(2, 10, Vec4f{1, 1, 1, 1}, 2);
    ASSERT_EQ(wave.setTrackMode(1, 1), ZY_OK);
    ASSERT_EQ(wave.close(), ZY_OK);
    wave.addSegment("rise", 0.5f, 1.5f);
    wave.addSegment("hold", 1.5f, 2);

    const Transition fade = Transition::create("fade", db);
    // Slot 2 is filled before slot 0 and slot 1 is never filled, so the reading side can check
    // both the order and the gap.
    ASSERT_EQ(fade.addGeom(2, ball), ZY_OK);
    ASSERT_EQ(fade.addGeom(0, box), ZY_OK);
    ASSERT_EQ(fade.setTransitionTime(1.5f), ZY_OK);
    const TransitionInstance shown = TransitionInstance::create("shown", fade, tree, db);
    ASSERT_EQ(shown.setLevel(2), ZY_OK);
    const LodHolder far = LodHolder::create("far", db);
    // Level 1 is added before level 0, so reading back by index shows that the index decides the
    // place and not the order of the calls.
    ASSERT_EQ(far.addLod(1, box), ZY_OK);
    ASSERT_EQ(far.addLod(0, ball), ZY_OK);
    ASSERT_EQ(far.setLodRange(40), ZY_OK);
    ASSERT_EQ(far.setLodTransitionTime(0.25f), ZY_OK);
    Instance::create("farBody", far, cap, db);

    const AnimationBundle figure = AnimationBundle::create("figure", db);
    figure.addEntry(pillar, 0);
    figure.addEntry(cap, 3);
    ASSERT_EQ(db.flush(), ZY_OK);
  }
};

TEST_F(RoundTrip, EveryValueReadsBack) {
  author();
  endFrame();
  // With no volume left open, the database opened next has to load its contents from the file, so
  // the checks below cannot be met by objects still in memory from author().
  ASSERT_EQ(store->volumeCount(), 0u) << "closing the last handle closes the database";
  const Database db(path("level.zy").c_str(), 1);
  ASSERT_TRUE(db.isValid());

  // These handles look the objects up by name alone, so isValid() has to be checked before any
  // value is read.
  const Zone hall("hall"), yard("yard");
  ASSERT_TRUE(hall.isValid() && yard.isValid());
  EXPECT_EQ(hall.root(), Group("hall_root"));
  EXPECT_EQ(yard.root(), Group("yard_root"));

  const Group pillar("pillar"), cap("cap"), tree("tree");
  ASSERT_TRUE(pillar.isValid() && cap.isValid() && tree.isValid());
  EXPECT_EQ(pillar.parent(), hall.root());
  EXPECT_EQ(cap.parent(), pillar);
  EXPECT_EQ(tree.parent(), yard.root());
  EXPECT_TRUE(sameVec(pillar.localPosition(), Vec3f{1, 2, 3}));
  const Quat4f q = pillar.localOrientation();
  EXPECT_TRUE(q.x == 0 && q.y == 0.6f && q.z == 0 && q.w == 0.8f);
  EXPECT_TRUE(sameVec(pillar.scaleVec(), Vec3f{2, 3, 4}));
  EXPECT_TRUE(sameVec(pillar.localVelocity(), Vec3f{0.5f, 0, -1}));
  EXPECT_TRUE(sameVec(pillar.localRotationAxis(), Vec3f{1, 0, 0}));
  EXPECT_EQ(pillar.rotation(), 0.25f);
  EXPECT_TRUE(sameVec(cap.localPosition(), Vec3f{0, 10, 0}));
  // cap hangs under pillar, which hangs under the root of hall, so the zone has to be found two
  // parents up.
  EXPECT_EQ(cap.zone(), hall);

  const Region box("box"), ball("ball");
  EXPECT_TRUE(sameBox(box.box(), kBox));
  // The box around the sphere: centre 1 minus and plus radius 0.5 gives 0.5 to 1.5 on each axis.
  EXPECT_TRUE(sameBox(ball.box(), Box3f{{0.5f, 0.5f, 0.5f}, {1.5f, 1.5f, 1.5f}}));
  // The single setCollideable(true) call is expected to turn on all three of these flags.
  EXPECT_TRUE(ball.collider() && ball.collidee() && ball.boundsEvent());
  EXPECT_TRUE(box.intersectable());
  const Instance pillarBody("pillarBody"), capBody("capBody"), lampBody("lampBody");
  EXPECT_EQ(pillarBody.group(), pillar);
  EXPECT_EQ(pillarBody.geom(), box);
  EXPECT_TRUE(pillarBody.intersectable());
  EXPECT_TRUE(sameBox(pillarBody.box(), kBox));
  EXPECT_EQ(capBody.geom(), ball);
  EXPECT_FALSE(capBody.intersectable());
  EXPECT_TRUE(capBody.collider());
  EXPECT_EQ(lampBody.group(), tree);

  const Light lamp("lamp");
  EXPECT_EQ(lampBody.geom(), lamp);
  EXPECT_TRUE(sameVec(lamp.color(), Vec3f{0.25f, 0.5f, 0.75f}));
  EXPECT_EQ(lamp.radius(), 20.0f);
  EXPECT_EQ(lamp.intensityO(), 4.0f);
  EXPECT_EQ(lamp.intensityR(), 0.25f);
  EXPECT_EQ(lamp.maxAngle(), 0.75f);
  // Never set by author(), so this checks the default.
  EXPECT_EQ(lamp.minAngle(), 0.0f);

  const Portal door("door");
  ASSERT_EQ(door.vertexCount(), 4u);
  Vec3f v[4];
  ASSERT_EQ(door.getVertices(v, 4), ZY_OK);
  // The first vertex read back is the third one given, kSquare[2], so the order of the input must
  // not be assumed here.
  EXPECT_TRUE(sameVec(v[0], Vec3f{1, 1, 0}));
  EXPECT_TRUE(sameVec(door.normal(), Vec3f{0, 0, 1}));
  const PortalInstance doorHall("doorHall"), doorYard("doorYard");
  EXPECT_EQ(doorHall.neighbour(), doorYard);
  EXPECT_EQ(doorYard.neighbour(), doorHall);
  EXPECT_EQ(doorHall.neighbourName(), "doorYard");
  EXPECT_FALSE(doorHall.active());
  EXPECT_TRUE(doorHall.loadThrough());
  EXPECT_TRUE(doorYard.active());
  EXPECT_FALSE(doorYard.loadThrough());
  EXPECT_EQ(doorHall.group(), hall.root());

  const Camera eye("eye");
  EXPECT_EQ(eye.group(), cap);
  const Vec4f p = eye.projection();
  EXPECT_TRUE(p.x == -1 && p.y == -0.5f && p.z == 1 && p.w == 0.5f);
  EXPECT_EQ(eye.frontClip(), 0.5f);
  EXPECT_EQ(eye.farClip(), 250.0f);

  const Animation wave("wave");
  EXPECT_EQ(wave.trackCount(), 3u);
  EXPECT_EQ(wave.keyCount(0), 2u);
  u32 tag = 0;
  float time = 0;
  Vec4f value;
  // Key 1 of track 0 is the second one added, with tag 8 and time 1.5.
  ASSERT_TRUE(wave.key(0, 1, tag, time, value));
  EXPECT_EQ(tag, 8u);
  EXPECT_EQ(time, 1.5f);
  EXPECT_TRUE(value.x == 4 && value.y == 5 && value.z == 6 && value.w == 1);
  EXPECT_EQ(wave.trackMode(1), 1u);
  EXPECT_EQ(wave.trackMode(0), 0u);
  // The range spans all tracks: the earliest key, at 0, is on track 1 and the latest, at 2, on
  // track 2.
  EXPECT_EQ(wave.startTime(), 0.0f);
  EXPECT_EQ(wave.endTime(), 2.0f);
  EXPECT_EQ(wave.segmentCount(), 2u);
  float start = 0, end = 0;
  ASSERT_EQ(wave.segmentByName("hold", start, end), ZY_OK);
  EXPECT_EQ(start, 1.5f);
  EXPECT_EQ(end, 2.0f);

  const Transition fade("fade");
  // The count is the highest filled slot plus one, 2 + 1 = 3, so it includes the empty slot 1,
  // which reads back as an invalid handle.
  ASSERT_EQ(fade.geomCount(), 3u);
  EXPECT_EQ(fade.geom(0), box);
  EXPECT_FALSE(fade.geom(1).isValid());
  EXPECT_EQ(fade.geom(2), ball);
  EXPECT_EQ(fade.transitionTime(), 1.5f);
  // Nothing sets this on fade itself. The answer agrees with box in slot 0, which was made
  // intersectable.
  EXPECT_TRUE(fade.intersectable());
  const TransitionInstance shown("shown");
  EXPECT_EQ(shown.geom(), fade);
  EXPECT_EQ(shown.group(), tree);
  EXPECT_EQ(shown.level(), 2u);
  const LodHolder far("far");
  ASSERT_EQ(far.lodCount(), 2u);
  EXPECT_EQ(far.lod(0), ball);
  EXPECT_EQ(far.lod(1), box);
  EXPECT_EQ(far.lodRange(), 40.0f);
  EXPECT_EQ(far.lodTransitionTime(), 0.25f);
  // Here too the flags were never set on the holder. They agree with ball at level 0, which is
  // collideable, and not with box at level 1, which is intersectable.
  EXPECT_TRUE(far.collider() && !far.intersectable());
  EXPECT_EQ(Instance("farBody").geom(), far);

  const AnimationBundle figure("figure");
  ASSERT_EQ(figure.animationCount(), 2u);
  Group g;
  u32 offset = 0;
  ASSERT_EQ(figure.entry(1, g, offset), ZY_OK);
  EXPECT_EQ(g, cap);
  EXPECT_EQ(offset, 3u);

  // Edits of a database opened for reading are marked; its strict-save
  // flag decides their fate: kept and refused, or dropped.
  ASSERT_EQ(wave.open(), ZY_OK);
  // addKey answers with a number that is negative on failure, so it is compared with 0 and not
  // with ZY_OK.
  EXPECT_GE(wave.addKey(0, 0, Vec4f{9, 9, 9, 9}, 3), 0);
  ASSERT_EQ(pillar.setLocalPosition(Vec3f{7, 7, 7}), ZY_OK);
  // An animation and a group go through the same steps, so the rule is checked for two kinds of
  // record.
  for (const Object& edited : {Object(wave), Object(pillar)}) {
    ZytOIDRef<> record(recordOf(edited));
    EXPECT_TRUE(record->isModifiedFlag());
    // The strict case has to come first: the save that drops the edit also clears the mark, and
    // would leave nothing to refuse. The flag belongs to the database, so each pass sets it again
    // after the previous one turned it off.
    ASSERT_EQ(db.setSaveStrict(true), ZY_OK);
    EXPECT_FALSE(record.save());
    EXPECT_TRUE(record->isModifiedFlag());
    ASSERT_EQ(db.setSaveStrict(false), ZY_OK);
    // True here means that the edit was dealt with by dropping it, not that it reached the file.
    EXPECT_TRUE(record.save());
    EXPECT_FALSE(record->isModifiedFlag());
  }
}

}  // namespace
