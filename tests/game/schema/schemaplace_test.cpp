// Object references, transforms, placements and instance definitions.
#include "game/schema/schema_fixture.h"

#include <cmath>

#include "api/zyimp.h"
#include "world/mesh.h"
#include "world/skin.h"

namespace {

using namespace schematest;
using Zy::ComRef;

const float kPi = 3.14159265f;

// The handle comes back as the base Zy::Geom, while the class name and the factory lambda fix the
// real type. The object is interned in db under its name, which is what lets the tests below find
// it again through a reference that holds only names.
Zy::Geom makeMesh(const char* name, const Zy::Database& db) {
  return Zy::createObject<Zy::Geom>(name, Zy::classNameOf<ZytMesh>(), db, Zy::INTERN_WITH_REFERENCES,
                                    [] { return new ZytMesh(); });
}

Zy::Geom makeSkin(const char* name, const Zy::Database& db) {
  return Zy::createObject<Zy::Geom>(name, Zy::classNameOf<ZytSkin>(), db, Zy::INTERN_WITH_REFERENCES,
                                    [] { return new ZytSkin(2); });
}

TEST_F(SchemaTest, ReferencesBindByTypeAndName) {
  const Zy::Database db(path("refs.zy").c_str(), 3);
  ASSERT_TRUE(db.isValid());
  // An empty reference counts as valid because it has nothing left to find. isValid alone
  // therefore does not say that an object is bound; isSet tells the two cases apart.
  Zy::ObjRef<Zy::Object> none;
  EXPECT_TRUE(none.isValid());
  EXPECT_FALSE(none.isSet());
  EXPECT_TRUE(none.conceptLabel().isEmpty());

  Zy::ObjRef<Zy::Geom> mesh;
  mesh.set("mesh", "rock");  // the type name in any case
  EXPECT_FALSE(mesh.isValid());
  EXPECT_TRUE(mesh.isSet());
  EXPECT_STREQ(mesh.conceptLabel().cStr(), "ZytMesh$rock");
  // Resolving fails until an object with that type and name exists in the database. The same call
  // succeeds once makeMesh has interned the rock, without setting the names again.
  EXPECT_FALSE(mesh.resolve());
  const Zy::Geom rock = makeMesh("rock", db);
  ASSERT_TRUE(rock.isValid());
  EXPECT_TRUE(mesh.resolve());
  EXPECT_EQ(mesh.handle(), rock);

  // A bound handle must be of the reference's type.
  const Zy::Clip clip = Zy::Clip::create("walker_machine", "text/x-zy-zyam", db);
  ASSERT_TRUE(clip.isValid());
  Zy::ObjRef<Zy::Animation> animation;
  animation.set("Clip", "walker_machine");
  // The lookup finds the clip, so the handle itself is valid, yet the reference is not, since a
  // clip is no animation. Code using a reference must ask the reference and not just its handle.
  EXPECT_TRUE(animation.handle().isValid());
  EXPECT_FALSE(animation.isValid());
  Zy::ObjRef<Zy::Clip> machine;
  machine.set("Clip", "walker_machine");
  EXPECT_TRUE(machine.isValid());
  Zy::ObjRef<Zy::Geom> light;
  light.setObject(Zy::Light::create("lamp", db));
  EXPECT_TRUE(light.isValid());
  // The short type name drops the Zyt prefix that the concept label keeps.
  EXPECT_STREQ(light.typeName().cStr(), "Light");
  EXPECT_STREQ(light.objectName().cStr(), "lamp");
  EXPECT_STREQ(light.conceptLabel().cStr(), "ZytLight$lamp");
  Zy::ObjRef<Zy::Geom> notGeom;
  notGeom.setObject(clip);
  EXPECT_FALSE(notGeom.isValid());

  // Unknown types find nothing; an invalid object clears the names.
  Zy::ObjRef<Zy::Object> unknown;
  // A mesh named rock does exist, but Geom is only the handle's base class and not a type name
  // that lookup knows.
  unknown.set("Geom", "rock");
  EXPECT_FALSE(unknown.isValid());
  unknown.setObject(Zy::Object());
  EXPECT_TRUE(unknown.isValid());
  EXPECT_TRUE(unknown.typeName().isEmpty());

  // Equality takes all three fields.
  Zy::ObjRef<Zy::Object> a, b;
  a.set("Mesh", "rock");
  b.setObject(rock);
  EXPECT_TRUE(a == b);
  // Type names match in any case, but a differing case in the object name is enough to make two
  // references unequal.
  b.set("Mesh", "Rock");
  EXPECT_FALSE(a == b);
}

// The rotation of a quaternion applied to a vector, in double precision.
void rotate(const Quat4f& q, const double v[3], double out[3]) {
  // This needs a unit quaternion. For a quarter turn about x, with x = w = 0.7071 and v = (0, 1,
  // 0), t is (0, 0, 1.414) and the result is (0, 0, 1), so y turns onto z.
  const double x = q.x, y = q.y, z = q.z, w = q.w;
  // t = 2 q.xyz x v; v' = v + w t + q.xyz x t
  const double t[3] = {2 * (y * v[2] - z * v[1]), 2 * (z * v[0] - x * v[2]), 2 * (x * v[1] - y * v[0])};
  out[0] = v[0] + w * t[0] + (y * t[2] - z * t[1]);
  out[1] = v[1] + w * t[1] + (z * t[0] - x * t[2]);
  out[2] = v[2] + w * t[2] + (x * t[1] - y * t[0]);
}

// Rotations about the fixed x, then y, then z axes, applied to a vector.
void eulerModel(const double angles[3], const double v[3], double out[3]) {
  double p[3] = {v[0], v[1], v[2]};
  for (int axis = 0; axis < 3; ++axis) {
    const double c = std::cos(angles[axis]), s = std::sin(angles[axis]);
    // The pairs run (1, 2), (2, 0), (0, 1). This cyclic order gives the turns about all three axes
    // the same handedness; swapping i and j would reverse the angle.
    const int i = (axis + 1) % 3, j = (axis + 2) % 3;
    // Both values are copied first because p[i] is overwritten before p[j] is computed from the
    // old pair.
    const double a = p[i], b = p[j];
    p[i] = c * a - s * b;
    p[j] = s * a + c * b;
  }
  out[0] = p[0];
  out[1] = p[1];
  out[2] = p[2];
}

TEST_F(SchemaTest, TransformsTurnAboutTheFixedAxesInTurn) {
  const ComRef<Zy::SchemaTransformEd> t = create<Zy::SchemaTransformEd>(Zy::CLSID_SchemaTransformImpl);
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->isIdentity());
  Quat4f q = t->rotationQuat();
  EXPECT_EQ(q.w, 1.0f);
  // An angle this small is treated as zero, so the quaternion is exactly the identity. Without
  // that tolerance x would be about 0.00025.
  t->setRotation(Vec3f{0.0005f, 0.0f, 0.0f});
  q = t->rotationQuat();
  EXPECT_EQ(q.x, 0.0f);
  EXPECT_EQ(q.w, 1.0f);
  EXPECT_TRUE(t->isIdentity());
  t->setRotation(Vec3f{kPi / 2, 0.0f, 0.0f});
  q = t->rotationQuat();
  // A quaternion holds half the angle, so a turn of 90 degrees gives the sine and cosine of 45
  // degrees.
  EXPECT_NEAR(q.x, std::sqrt(0.5), 1e-6);
  EXPECT_NEAR(q.y, 0.0, 1e-6);
  EXPECT_NEAR(q.z, 0.0, 1e-6);
  EXPECT_NEAR(q.w, std::sqrt(0.5), 1e-6);
  EXPECT_FALSE(t->isIdentity());

  // The single-axis cases pin down the sign of each turn, and the mixed ones fail if the axes are
  // applied in another order.
  const double cases[][3] = {{0.3, 0.0, 0.0}, {0.0, 1.1, 0.0}, {0.0, 0.0, -0.7}, {0.3, 0.5, 0.0},
                             {1.0, 0.4, -2.0}, {-0.9, 2.5, 0.35}, {3.0, -1.2, 1.7}};
  const double vectors[][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.3, -0.8, 0.5}};
  for (const auto& angles : cases) {
    t->setRotation(Vec3f{(float)angles[0], (float)angles[1], (float)angles[2]});
    q = t->rotationQuat();
    // Turned vectors are compared instead of quaternion components, since q and -q stand for the
    // same rotation.
    for (const auto& v : vectors) {
      double mine[3], model[3];
      rotate(q, v, mine);
      eulerModel(angles, v, model);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(mine[k], model[k], 2e-5) << angles[0] << " " << angles[1] << " " << angles[2];
    }
  }

  t->setRotation(Vec3f{0.0f, 0.0f, 0.0f});
  // Identity allows a deviation of about 0.001 in translation and scale; a scale of 0.998 is
  // already outside it.
  t->setTranslation(Vec3f{0.0f, 0.0f, 0.001f});
  t->setScale(Vec3f{1.0f, 0.999f, 1.0f});
  EXPECT_TRUE(t->isIdentity());
  t->setScale(Vec3f{1.0f, 0.998f, 1.0f});
  EXPECT_FALSE(t->isIdentity());
}

TEST_F(SchemaTest, PlacementsAnswerForTheirMarkers) {
  const Zy::Database db(path("place.zy").c_str(), 3);
  ASSERT_TRUE(db.isValid());
  const ComRef<Zy::SchemaPlacementGeomEd> geom = create<Zy::SchemaPlacementGeomEd>(Zy::CLSID_SchemaPlacementGeomImpl);
  ASSERT_TRUE(geom);
  EXPECT_FALSE(geom->canMove());
  // With no transform set, the getters fall back to zero rotation and unit scale.
  Vec3f v = geom->rotationDegrees();
  EXPECT_EQ(v.x, 0.0f);
  v = geom->scale();
  EXPECT_EQ(v.y, 1.0f);
  const ComRef<Zy::SchemaTransformEd> t = create<Zy::SchemaTransformEd>(Zy::CLSID_SchemaTransformImpl);
  t->setRotation(Vec3f{kPi / 2, 0.0f, 0.0f});
  t->setTranslation(Vec3f{1.0f, 2.0f, 3.0f});
  t->setScale(Vec3f{2.0f, 2.0f, 2.0f});
  geom->setTransform(t.get());
  // The transform holds radians, while the placement reports degrees.
  EXPECT_NEAR(geom->rotationDegrees().x, 90.0f, 1e-4);
  EXPECT_EQ(geom->translation().z, 3.0f);
  EXPECT_EQ(geom->scale().x, 2.0f);

  const Zy::Geom rock = makeMesh("rock", db);
  const Zy::Geom body = makeSkin("body", db);
  // One setter serves both kinds, and the object's type decides which name is filled. Setting the
  // skin afterwards must empty the mesh name.
  geom->setGeom(rock);
  EXPECT_STREQ(geom->meshName().cStr(), "rock");
  EXPECT_TRUE(geom->skinName().isEmpty());
  EXPECT_EQ(geom->geom(), rock);
  geom->setGeom(body);
  EXPECT_TRUE(geom->meshName().isEmpty());
  EXPECT_STREQ(geom->skinName().cStr(), "body");

  // An unresolved placement keeps its reference's names.
  Zy::ObjRef<Zy::Geom> missing;
  missing.set("Mesh", "boulder");
  Zy::SchemaPlacementGeomImpl* impl = dynamic_cast<Zy::SchemaPlacementGeomImpl*>(geom.get());
  impl->setGeomRef(missing);
  EXPECT_FALSE(geom->isResolved());
  // While the reference is unresolved, setGeom does not replace it, so the name boulder survives
  // and can still be resolved once that mesh exists.
  geom->setGeom(rock);
  EXPECT_STREQ(impl->geomRef().objectName().cStr(), "boulder");
  EXPECT_FALSE(geom->resolve());
  makeMesh("boulder", db);
  EXPECT_TRUE(geom->resolve());
  EXPECT_TRUE(geom->isResolved());

  // A puppet has no mesh and the identity, whatever its transform.
  const ComRef<Zy::SchemaPlacementPuppetEd> puppet =
      create<Zy::SchemaPlacementPuppetEd>(Zy::CLSID_SchemaPlacementPuppetImpl);
  ASSERT_TRUE(puppet);
  puppet->setTransform(t.get());
  puppet->setModel(body);
  EXPECT_TRUE(puppet->meshName().isEmpty());
  EXPECT_TRUE(puppet->skinName().isEmpty());
  EXPECT_EQ(puppet->rotationDegrees().x, 0.0f);
  EXPECT_EQ(puppet->translation().x, 0.0f);
  EXPECT_EQ(puppet->scale().z, 1.0f);
  EXPECT_EQ(puppet->model(), body);
  const Zy::Animation walk = Zy::Animation::create("walk", db);
  puppet->setAnimation(walk);
  EXPECT_EQ(puppet->animation(), walk);
  // An animation is not accepted as a machine, so the getter returns an invalid handle.
  puppet->setMachine(walk);
  EXPECT_FALSE(puppet->machine().isValid());
  ComRef<Zy::SchemaTransformEd> got;
  puppet->transform(got.out());
  // The pointers match, so the placement hands back the very transform it was given, even though
  // its own getters report the identity.
  EXPECT_EQ(got.get(), t.get());

  // One object behind every view of a placement.
  const ComRef<Zy::SchemaPlacementEd> first = Zy::queryView<Zy::SchemaPlacementEd>(puppet.get());
  const ComRef<Zy::SchemaPlacementEd2> second = Zy::queryView<Zy::SchemaPlacementEd2>(puppet.get());
  EXPECT_TRUE(first && second);
  EXPECT_FALSE(Zy::queryView<Zy::SchemaPlacementGeomEd>(puppet.get()));
}

TEST_F(SchemaTest, InstanceDefinitionsKeepTheirNamesAndTemplate) {
  const Zy::Database db(path("inst.zy").c_str(), 3);
  const ComRef<Zy::SchemaInstanceDefEd> i = create<Zy::SchemaInstanceDefEd>(Zy::CLSID_SchemaInstanceImpl);
  ASSERT_TRUE(i);
  i->setDescription("guard");
  i->setNamePrefix("g");
  // A null string is accepted and reads back as empty.
  i->setNameSuffix(nullptr);
  EXPECT_STREQ(i->description().cStr(), "guard");
  EXPECT_STREQ(i->namePrefix().cStr(), "g");
  EXPECT_TRUE(i->nameSuffix().isEmpty());
  const Zy::Light lamp = Zy::Light::create("lamp", db);
  i->setTemplateGeom(lamp);
  EXPECT_EQ(i->templateGeom(), lamp);
  Zy::ObjRef<Zy::Geom> missing;
  missing.set("Region", "zone");
  // The reference is set on the implementation object, which from() reaches behind the interface.
  Zy::SchemaInstanceImpl::from(i.get())->setTemplateRef(missing);
  EXPECT_FALSE(i->isResolved());
  // As with placements, the unresolved reference wins over the new object: the lamp is not taken,
  // and the template stays invalid because no such region was created.
  i->setTemplateGeom(lamp);
  EXPECT_FALSE(i->templateGeom().isValid());
  EXPECT_FALSE(i->resolve());
}

}  // namespace
