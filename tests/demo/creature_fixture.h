// A small level for the creatures: a zone with a floor (its top at y = 0),
// activated so that its rays and intersections run, and the creatures'
// template assets built through the shared demo-world builders.
#pragma once

#include "demo_fixture.h"
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "support/tools.h"

// v rotated by the unit quaternion q, as q v q* in double precision.
inline Vec3f rotated(const Quat4f& q, const Vec3f& v) {
  const double qw = q.w, qx = q.x, qy = q.y, qz = q.z;
  // t = q v
  const double tw = -qx * v.x - qy * v.y - qz * v.z;
  const double tx = qw * v.x + qy * v.z - qz * v.y;
  const double ty = qw * v.y + qz * v.x - qx * v.z;
  const double tz = qw * v.z + qx * v.y - qy * v.x;
  // t q*
  return Vec3f{(float)(-tw * qx + tx * qw - ty * qz + tz * qy), (float)(-tw * qy + ty * qw - tz * qx + tx * qz),
               (float)(-tw * qz + tz * qw - tx * qy + ty * qx)};
}
inline Vec3f forwardAxis(const Quat4f& q) { return rotated(q, Vec3f{0, 0, 1}); }

class CreatureTest : public DemoTest {
protected:
  void SetUp() override {
    DemoTest::SetUp();
    zone = demoworld::makeZone("zone_owlift01", db);
    ASSERT_TRUE(zone.isValid());
    root = zone.root();
  }
  void TearDown() override {
    zone = Zy::Zone();
    root = Zy::Group();
    DemoTest::TearDown();
  }

  // The badtract's model: 2 x 3 x 2, its gun 2 up and 1.5 ahead.
  void badtractAssets(bool withGun = true) {
    const Vec3f gun{0, 2, 1.5f};
    const Zy::Cluster model =
        demoworld::creatureModel("ptheart_model", Box3f{{-1, 0, -1}, {1, 3, 1}}, withGun ? &gun : nullptr, db);
    demoworld::templateInstance("ptheart", model, db);
    demoworld::segmentAnimation("ptheart", db);
    demoworld::machineClip("psychotract_zyam", demoworld::kBadtractMachine, db);
  }
  // The skrittle's model: 1 x 0.4 x 1, so its feelers start 0.1 up and
  // reach 0.5 out.
  void skrittleAssets() {
    const Zy::Cluster model = demoworld::creatureModel("skheart_model", Box3f{{-0.5f, 0, -0.5f}, {0.5f, 0.4f, 0.5f}},
                                                       nullptr, db);
    demoworld::templateInstance("skheart", model, db);
    demoworld::segmentAnimation("skheart", db);
    demoworld::machineClip("skrittle_zyam", demoworld::kSkrittleMachine, db);
  }

  // The creatures' and effects' sounds, three samples each of a short
  // tone made by sox and encoded by the build's vagenc.
  void sounds() {
    const std::string wav = hostDir + "/beep.wav", file = hostDir + "/beep.vag";
    ASSERT_EQ(std::system(("sox -n -r 22050 -c 1 -b 16 '" + wav + "' synth 0.2 sine 440 vol 0.5").c_str()), 0)
        << "sox (scripts/setup.sh)";
    ASSERT_EQ(std::system(("'" + builtTool("vagenc") + "' '" + wav + "' '" + file + "'").c_str()), 0);
    std::ifstream in(file, std::ios::binary);
    const std::vector<uint8_t> vag((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(vag.empty());
    for (const char* name : {"fire", "steps", "skrittle", "chunk_splat", "wall_hit"})
      ASSERT_TRUE(demoworld::soundOfVags(name, {vag, vag, vag}, 22050, db).isValid()) << name;
  }

  // A group under the zone's root at a place, facing +z rotated by yaw.
  Zy::Group place(const Vec3f& at, float yaw = 0) {
    const Zy::Group g = Zy::Group::create(nullptr, root, db);
    g.setLocalPosition(at);
    Quat4f q;
    Quat4f::setAxisAngle(q, Vec3f{0, 1, 0}, yaw);
    g.setLocalOrientation(q);
    return g;
  }
  // Makes the zone active once its contents are built.
  void open() { activate(root); }

  Vec3f where(Zy::EntityInstance* i) const { return Zy::Group::cast(i->mover()).position(root); }
  Quat4f facing(Zy::EntityInstance* i) const { return Zy::Group::cast(i->mover()).orientation(root); }

  // A message of the named type as the puppet would send it.
  static void tell(BadtractImpl* b, const char* type) {
    Zy::ComRef<Zy::MessageManager> messages =
        Zy::createView<Zy::MessageManager>(Zy::CLSID_MessageManagerImpl, "zuvadodid");
    Zy::ComRef<Zy::MessageType> t;
    messages->messageType(type, t.out());
    Zy::ComRef<Zy::Message> m = Zy::createView<Zy::Message>(Zy::CLSID_MessageImpl, "zuvadodid");
    m->setType(t.get());
    b->receiveMessage(nullptr, m.get(), nullptr);
  }

  Zy::Zone zone;
  Zy::Group root;
};
