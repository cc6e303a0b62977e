// Geoms and their capability word, the default box ray and sphere tests,
// regions with their box cache, lights and environments.
#include <cmath>

#include "world/environ.h"
#include "world_fixture.h"

namespace {

using namespace WorldTest;

// Makes single geoms, changes them through their setters and reads back what follows from the
// change: capability bits, bounds, hits, attenuation or links. The fixture adds nothing to
// WorldTestBase, whose pins hold the objects until a test pops them. Whether a setter marked its
// geom is read by modified() from the object's record, so the mark is cleared before the call
// under test. The capability bits also steer behaviour, as the ray and overlap tests show by
// switching them.
class GeomTest : public WorldTestBase {};

bool modified(ZytStorableBase* o) { return (o->record()->flags() & OIDInfo::MODIFIED) != 0; }

TEST_F(GeomTest, CapabilitySettersSetTheirBitAndMarkTheGeomUnlessSoundBits) {
  ZytRegion* r = newRegion(box(-1, -1, -1, 1, 1, 1));
  struct Case {
    const char* name;
    ZyResult (ZytGeomCaps::*setter)(bool);
    u32 bit;
    bool marks;
  } cases[] = {
      {"visible", &ZytGeomCaps::setVisible, 0x2, true},
      {"intersectable", &ZytGeomCaps::setIntersectable, 0x4, true},
      {"collider", &ZytGeomCaps::setCollider, 0x8, true},
      {"collidee", &ZytGeomCaps::setCollidee, 0x10, true},
      {"boundsEvent", &ZytGeomCaps::setBoundsEvent, 0x20, true},
      {"lightable", &ZytGeomCaps::setLightable, 0x40, true},
      {"disabled", &ZytGeomCaps::setDisabled, 0x1, true},
      {"soundEmitter", &ZytGeomCaps::setSoundEmitter, 0x200, false},
      {"microphone", &ZytGeomCaps::setMicrophone, 0x400, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZytGeomCaps& caps = *r;
    r->setAllFlags(0);
    // The mark is cleared after setAllFlags, which sets it too, as the end of this test shows. In
    // the other order the sound setters would seem to mark the geom.
    r->setModified(false);
    EXPECT_EQ((caps.*c.setter)(true), ZY_OK);
    EXPECT_EQ(r->capsFlags(), c.bit);
    EXPECT_EQ(modified(r), c.marks);
    r->setModified(false);
    (caps.*c.setter)(false);
    EXPECT_EQ(r->capsFlags(), 0u);
    EXPECT_EQ(modified(r), c.marks);
  }
  // The whole word, bits no single setter changes among them.
  r->setAllFlags(0x1FF);
  r->setModified(false);
  r->setAllFlags(0);
  EXPECT_EQ(r->capsFlags(), 0u);
  EXPECT_TRUE(modified(r));
}

TEST_F(GeomTest, DefaultRayTestHitsTheBoxFaceFromOutsideOnly) {
  ZytRegion* r = newRegion(box(-1, -1, -1, 1, 1, 1), CapsIntersectable);
  struct Case {
    Vec3f origin, direction;
    float tFar;
    bool hit;
    float t;
    Vec3f point, normal;
  } cases[] = {
      {v3(-5, 0.5f, 0.2f), v3(1, 0, 0), 100, true, 4, v3(-1, 0.5f, 0.2f), v3(-1, 0, 0)},
      {v3(0.3f, 4, -0.5f), v3(0, -2, 0), 100, true, 1.5f, v3(0.3f, 1, -0.5f), v3(0, 1, 0)},
      {v3(0.25f, -0.5f, 3), v3(0, 0, -1), 100, true, 2, v3(0.25f, -0.5f, 1), v3(0, 0, 1)},
      {v3(0, 0, 0), v3(1, 0, 0), 100, false, 0, {}, {}},         // inside
      {v3(1, 0, 0), v3(1, 0, 0), 100, false, 0, {}, {}},         // on the surface
      {v3(-5, 3, 0), v3(1, 0, 0), 100, false, 0, {}, {}},        // passes by
      {v3(-5, 0, 0), v3(1, 0, 0), 3.9f, false, 0, {}, {}},       // beyond tFar
  };
  for (const Case& c : cases) {
    Ray ray;
    ray.origin = c.origin;
    ray.direction = c.direction;
    Ray::init(ray);
    ZytRayHit hit;
    hit.distance = 100;
    EXPECT_EQ(r->intersectRay(ray, true, RayDetailNormal, &hit, 0, c.tFar), c.hit);
    if (!c.hit) continue;
    EXPECT_FLOAT_EQ(hit.distance, c.t);
    EXPECT_NEAR(hit.point.x, c.point.x, 1e-5);
    EXPECT_NEAR(hit.point.y, c.point.y, 1e-5);
    EXPECT_NEAR(hit.point.z, c.point.z, 1e-5);
    EXPECT_NEAR(hit.corner.normal.x, c.normal.x, 1e-5);
    EXPECT_NEAR(hit.corner.normal.y, c.normal.y, 1e-5);
    EXPECT_NEAR(hit.corner.normal.z, c.normal.z, 1e-5);
  }
  // Detail 0 fills point and distance and leaves the corner alone.
  Ray ray;
  ray.origin = v3(-5, 0, 0);
  ray.direction = v3(1, 0, 0);
  Ray::init(ray);
  ZytRayHit hit;
  // The sevens are a sentinel that shows whether the corner was written.
  hit.corner.normal = v3(7, 7, 7);
  ASSERT_TRUE(r->intersectRay(ray, false, 0, &hit, 0, 100));
  EXPECT_FLOAT_EQ(hit.distance, 4);
  EXPECT_EQ(hit.corner.normal.x, 7.0f);
  // Without the intersectable bit nothing is hit.
  r->setIntersectable(false);
  EXPECT_FALSE(r->intersectRay(ray, false, 0, &hit, 0, 100));
}

// A geom with only the lightable bit overlaps nothing, not even a sphere at its centre; the
// boundsEvent bit turns the test on. Touching counts: the centre at x = 2 is 1 away from the face
// at x = 1, so radius 1 overlaps and 0.999 does not. A sphere wholly inside overlaps too.
TEST_F(GeomTest, DefaultOverlapNeedsATestKind) {
  ZytRegion* r = newRegion(box(-1, -1, -1, 1, 1, 1), CapsLightable);
  const Sphere touching{{2, 0, 0}, 1.0f}, short_{{2, 0, 0}, 0.999f}, centred{{0, 0, 0}, 0.5f};
  EXPECT_FALSE(r->overlapsShape(centred, 0));
  r->setBoundsEvent(true);
  EXPECT_TRUE(r->overlapsShape(touching, 0));
  EXPECT_FALSE(r->overlapsShape(short_, 0));
  EXPECT_TRUE(r->overlapsShape(centred, 0));
}

TEST_F(GeomTest, RegionsKeepBoxAndSphereTogether) {
  ZytRegion* a = newRegion(box(-1, -1, -1, 1, 1, 1));
  EXPECT_EQ(a->capsFlags(), 0x20u);
  Sphere s;
  a->getBoundingSphere(s);
  EXPECT_FLOAT_EQ(s.centre.x, 0);
  EXPECT_FLOAT_EQ(s.radius, std::sqrt(3.0f));
  ZytRegion* b = keep(ZytRegion::ZytRegionFromSphere(Sphere{{0, 0, 0}, 2}));
  Box3f bb;
  b->getBounds(bb);
  EXPECT_EQ(bb.min.x, -2.0f);
  EXPECT_EQ(bb.max.z, 2.0f);
  b->setModified(false);
  // Setting the box must also renew the sphere: the centre becomes (1, 2, 3) and the radius half
  // the diagonal, sqrt(1 + 4 + 9), about 3.74.
  b->setBox(box(0, 0, 0, 2, 4, 6));
  EXPECT_TRUE(modified(b));
  b->getBoundingSphere(s);
  EXPECT_FLOAT_EQ(s.centre.y, 2);
  EXPECT_FLOAT_EQ(s.radius, std::sqrt(1.0f + 4 + 9));
  // A body's disabled bit leaves the region's own alone.
  ZytMover* m = newMover(newCell());
  ZytBody* body = newBody(m, b);
  b->setEnabled(true, body);
  EXPECT_FALSE(b->hasCaps(CapsDisabled));
  // Without a body the call acts on the region's own bit, and a true argument sets the disabled
  // bit.
  b->setEnabled(true, nullptr);
  EXPECT_TRUE(b->hasCaps(CapsDisabled));
}

TEST_F(GeomTest, BoxCacheIsAClosedBoxWithOutwardFaces) {
  WorldFake::CacheManager manager(renderer);
  ZytRegion* r = newRegion(box(0, 0, 0, 1, 2, 3));
  CacheGeom* cache = r->createCache(&manager);
  ASSERT_NE(cache, nullptr);
  Draw::Model* model = static_cast<CacheBox*>(cache)->model();
  ASSERT_NE(model, nullptr);
  Draw::VertexArray* va = model->getVertexArray();
  ASSERT_NE(va, nullptr);
  ASSERT_EQ(va->getCount(), 8u);
  const u8* data = static_cast<const u8*>(va->lock(0));
  ASSERT_NE(data, nullptr);
  std::vector<Vec3f> p(8);
  for (u32 i = 0; i < 8; ++i) memcpy(&p[i], data + i * va->getStride(), sizeof(Vec3f));
  va->unlock();
  // Corner 5: max x, min y, max z.
  EXPECT_EQ(p[5].x, 1.0f);
  EXPECT_EQ(p[5].y, 0.0f);
  EXPECT_EQ(p[5].z, 3.0f);
  ASSERT_EQ(model->getPrimitiveCount(), 12u);
  const Vec3f centre{0.5f, 1, 1.5f};
  u32 faces[6] = {};
  ASSERT_NE(model->lockIndices(), nullptr);
  for (u32 t = 0; t < 12; ++t) {
    const u16* idx = model->getPrimitive(t);
    ASSERT_NE(idx, nullptr);
    const Vec3f a = p[idx[0]], b = p[idx[1]], c = p[idx[2]];
    const Vec3f e1{b.x - a.x, b.y - a.y, b.z - a.z}, e2{c.x - a.x, c.y - a.y, c.z - a.z};
    Vec3f n;
    cross(n, e1, e2);
    const Vec3f out{a.x - centre.x, a.y - centre.y, a.z - centre.z};
    // The cross product of two edges gives the side the winding faces, and a positive dot product
    // with the vector from the centre to a corner means outwards.
    EXPECT_GT(Vec3f::dot(n, out), 0.0f) << "triangle " << t << " faces in";
    const int axis = std::fabs(n.x) > 0 ? 0 : (std::fabs(n.y) > 0 ? 1 : 2);
    // Each face has a slot, axis * 2 plus 1 for the positive side, so a normal along -z counts in
    // slot 4. Two triangles in every slot show that no face is missing or doubled.
    ++faces[axis * 2 + ((&n.x)[axis] > 0 ? 1 : 0)];
  }
  model->unlockIndices();
  for (u32 f : faces) EXPECT_EQ(f, 2u);
  cache->release();
}

TEST_F(GeomTest, PortalsCopyTheirVerticesOnceEach) {
  ZytPortal* p = keep(new ZytPortal());
  EXPECT_EQ(p->capsFlags(), 0x106u);
  Box3f b;
  p->getBounds(b);
  EXPECT_EQ(b.max.x, 0.0f);
  ZytPolygon* polygon = new ZytPolygon();
  const Vec3f corners[] = {v3(0, 0, 0), v3(2, 0, 0), v3(2.0005f, 0, 0), v3(2, 2, 0), v3(0, 2, 0)};
  for (const Vec3f& c : corners) polygon->addVertex(c);
  polygon->setPlane(Plane{{0, 0, 1}, 0});
  p->setPolygon(polygon);
  p->getBounds(b);
  EXPECT_EQ(b.max.x, 2.0005f);
  EXPECT_EQ(b.max.y, 2.0f);
  Vec3f out[8];
  // Corners 1 and 2 are 0.0005 apart, so a tolerance of 0.001 merges them and 0.0001 keeps both.
  // The one met first stays: walking forward that is corner 1, walking backward corner 2. A full
  // output array ends the walk.
  struct Case {
    u32 capacity;
    bool forward;
    float tolerance;
    std::vector<int> expected;  // indexes into corners
  } cases[] = {
      {8, true, 0.001f, {0, 1, 3, 4}},
      {8, true, 0.0001f, {0, 1, 2, 3, 4}},
      {8, false, 0.001f, {4, 3, 2, 0}},
      {2, true, 0.001f, {0, 1}},
  };
  for (const Case& c : cases) {
    const u32 n = p->collectVertices(c.capacity, out, c.forward, c.tolerance);
    ASSERT_EQ(n, c.expected.size());
    for (u32 i = 0; i < n; ++i) EXPECT_EQ(out[i].x, corners[c.expected[i]].x) << i;
  }
}

TEST_F(GeomTest, LightsDeriveAttenuationKindAndBounds) {
  ZytLight* light = keep(new ZytLight());
  EXPECT_EQ(light->capsFlags(), 0x80u);
  EXPECT_EQ(light->revision(), 1u);
  EXPECT_FLOAT_EQ(light->attenuation(), 0.016f);
  Box3f b;
  light->getBounds(b);
  EXPECT_EQ(b.min.x, -10.0f);
  EXPECT_EQ(b.max.z, 10.0f);

  // Attenuation falls with the square of the radius: doubling 10 to 20 divides 0.016 by 4.
  light->setRadius(20);
  EXPECT_FLOAT_EQ(light->attenuation(), 0.004f);
  // The low two bits of the revision hold the kind of light, 1 at first and 2 for a spot, and a
  // change adds 4 so that they stay intact: 1 becomes 5.
  EXPECT_EQ(light->revision(), 5u);
  light->setRadius(10);

  light->setMaxAngle(0.5f);
  EXPECT_TRUE(light->isSpot());
  EXPECT_EQ(light->revision() & 3u, 2u);
  light->getBounds(b);
  // The half width is radius * atan(angle): 10 * atan(0.5) is 4.636. The box of a spot starts at z
  // = 0, as it shines along +z.
  EXPECT_NEAR(b.max.x, 4.636f, 1e-3);
  EXPECT_NEAR(b.min.y, -4.636f, 1e-3);
  EXPECT_EQ(b.min.z, 0.0f);
  EXPECT_EQ(b.max.z, 10.0f);

  // Past about 1.57 the box of atan(angle) no longer holds the cone of
  // half-angle angle / 2: the cube does.
  struct Angle {
    float angle;
    bool cone;
  } angles[] = {{1.5f, true}, {1.57f, true}, {1.6f, false}, {2.5f, false}, {3.5f, false}};
  // At 1.5 the cone reaches 10 * tan(0.75) = 9.32 and the box 10 * atan(1.5) = 9.83, which holds
  // it. At 1.6 the cone needs 10.30 and atan would give only 10.12.
  for (const Angle& a : angles) {
    light->setMaxAngle(a.angle);
    light->getBounds(b);
    const double half = std::tan(a.angle / 2.0) * 10;
    SCOPED_TRACE(a.angle);
    if (a.cone) {
      EXPECT_EQ(b.min.z, 0.0f);
      EXPECT_GE(b.max.x, half - 1e-3);
    } else {
      EXPECT_EQ(b.min.z, -10.0f);
      EXPECT_EQ(b.max.x, 10.0f);
    }
  }
  light->setMaxAngle(0);
  EXPECT_FALSE(light->isSpot());
  // Attenuation depends on intensity as well: the radius is still 10, yet it drops to 0.
  light->setIntensityR(2.5f);
  EXPECT_EQ(light->attenuation(), 0.0f);
  const u32 before = light->revision();
  light->setEnabled(true, nullptr);
  EXPECT_TRUE(light->hasCaps(CapsDisabled));
  EXPECT_EQ(light->revision(), before + 4);
}

TEST_F(GeomTest, EnvironmentsDefaultsEntriesAndSoundLinks) {
  ZytEnvironment* e = keep(new ZytEnvironment());
  EXPECT_EQ(e->flags(), 0u);
  EXPECT_EQ(e->fogStart(), 0.0f);
  EXPECT_EQ(e->fogEnd(), 0.0f);
  EXPECT_EQ(e->fogColor().r + e->fogColor().g + e->fogColor().b + e->fogColor().a, 0);
  EXPECT_FLOAT_EQ(e->sceneAmbient().x, 0.6f);
  EXPECT_TRUE(e->skyBox().isNull());
  EXPECT_EQ(e->entryCount(), 0u);

  e->setEntry(0, v3(1, 0, 0), v3(1, 1, 1));
  EXPECT_EQ(e->entryCount(), 0u);
  e->setEntries(2);
  e->setEntry(1, v3(0, -1, 0), v3(0.5f, 0.5f, 0.5f));
  // Setting an entry at or past the count is ignored and does not grow the list; setEntries alone
  // changes the count.
  e->setEntry(2, v3(9, 9, 9), v3(9, 9, 9));
  ASSERT_EQ(e->entryCount(), 2u);
  // An entry not set is zero.
  EXPECT_EQ(e->entry(0).direction.x, 0.0f);
  EXPECT_EQ(e->entry(0).color.z, 0.0f);
  EXPECT_EQ(e->entry(1).direction.y, -1.0f);
  e->setEntries(1);
  // Growing again must not bring back the entry cut off before: entry 1 returns as zero, not with
  // its old direction.
  e->setEntries(3);
  EXPECT_EQ(e->entry(1).direction.y, 0.0f);

  e->setFogging(3);
  e->setSkyLighting(2);
  // Only the lowest bit of each argument counts: 3 turns fogging on, while 2 leaves sky lighting
  // off.
  EXPECT_EQ(e->flags(), 1u);

  ZytRegion* sound = newRegion(box(0, 0, 0, 1, 1, 1));
  WorldFake::ambient().links[e->record().record()] = sound->record();
  WorldFake::effects().links[e->record().record()] = sound->record();
  EXPECT_EQ(e->getAmbientSound(), sound->record());
  EXPECT_EQ(e->getAudioEffect(), sound->record());

  // The raw record pointer serves only as a key for looking up the links once the environment is
  // gone; it must not be dereferenced then.
  OIDInfo* record = e->record().record();
  pins.pop_back();  // the sound region
  // Pins are popped in reverse order of creation, so an object pinned in between would shift which
  // one goes. The unload request has to come before the pop, while the pin still gives access to
  // the record.
  pins.back()->record()->setUnloadOnRelease();
  pins.pop_back();  // the environment goes
  EXPECT_EQ(WorldFake::ambient().links.count(record), 0u);
  EXPECT_EQ(WorldFake::effects().links.count(record), 0u);
  EXPECT_EQ(WorldFake::ambient().removed.size(), 1u);
}

}  // namespace
