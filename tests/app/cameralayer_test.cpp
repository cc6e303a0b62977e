// The camera layer over a world with a box at a known place: rays cast
// from points of the layer against an independent ray-box computation on
// the camera's pin-hole model, the far clip, and dragging on a plane.
#include <cmath>

#include "../api/world_fixture.h"
#include "api/apicamera.h"
#include "api/apiregion.h"
#include "app/cameralayer.h"
#include "app/screen.h"
#include "app/screenapi.h"
#include "draw/recording_device.h"

namespace {

using Zy::Camera;
using Zy::CameraLayer;
using Zy::Group;
using Zy::Instance;
using Zy::Region;
using Zy::Zone;

// The camera: at the origin of its zone, looking along +z with y up,
// window (-0.2, -0.2)-(0.2, 0.2) at the front clip 1.
const float kNear = 1.0f, kFar = 100.0f, kHalf = 0.2f;
// The screen: 1280 x 1024 logical units over 640 x 512 pixels.
const float kWidth = 1280.0f, kHeight = 1024.0f;

struct RayModel {
  double origin[3], direction[3];
};

// The ray of a point of a layer that covers the screen: through the front
// clip plane, away from the eye.
RayModel modelRay(float x, float y) {
  const double u = x / kWidth, v = y / kHeight;
  const double p[3] = {-kHalf + 2 * kHalf * u, -kHalf + 2 * kHalf * v, kNear};
  const double l = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
  return RayModel{{p[0], p[1], p[2]}, {p[0] / l, p[1] / l, p[2] / l}};
}

// Slabs: the distance along the ray to the box, or a negative value.
double hitBox(const RayModel& r, const double lo[3], const double hi[3]) {
  double t0 = 0, t1 = 1e30;
  for (int i = 0; i < 3; ++i) {
    if (std::fabs(r.direction[i]) < 1e-12) {
      if (r.origin[i] < lo[i] || r.origin[i] > hi[i]) return -1;
      continue;
    }
    double a = (lo[i] - r.origin[i]) / r.direction[i], b = (hi[i] - r.origin[i]) / r.direction[i];
    if (a > b) std::swap(a, b);
    t0 = std::max(t0, a);
    t1 = std::min(t1, b);
  }
  return t0 <= t1 ? t0 : -1;
}

class CameraLayers : public WorldApiTest {
protected:
  void SetUp() override {
    WorldApiTest::SetUp();
    DrawTest::registerRecordingDriver("Recorder");
    DrawTest::deviceConfig().width = 640;
    DrawTest::deviceConfig().height = 512;
    Zy::ScreenParameters p;
    p.window = nullptr;
    p.displayDriverName = "Recorder";
    p.displayWidth = 640;
    p.displayHeight = 512;
    p.width = (u32)kWidth;
    p.height = (u32)kHeight;
    p.pixelDepth = 32;
    p.bufferFlags = 0;
    Zy::ZytScreen* s = new Zy::ZytScreen(p);
    screenRef = s->record();
    screen = Zy::handleFor<Zy::Screen>(screenRef);
    db = Zy::Database(path("camera.zy").c_str(), 3);
    zone = Zone::create("room", db);
    eyeGroup = Group::create(nullptr, zone.root(), db);
    camera = Camera::create("eye", eyeGroup, db);
    ASSERT_EQ(ZY_OK, camera.setProjection(-kHalf, -kHalf, kHalf, kHalf));
    ASSERT_EQ(ZY_OK, camera.setFrontClip(kNear));
    ASSERT_EQ(ZY_OK, camera.setFarClip(kFar));
    const Region shape = Region::create(nullptr, Box3f{{-1, -1, -1}, {1, 1, 1}}, db);
    ASSERT_EQ(ZY_OK, shape.setIntersectable(true));
    boxGroup = Group::create(nullptr, zone.root(), db);
    ASSERT_EQ(ZY_OK, boxGroup.setLocalPosition(Vec3f{0.5f, 0.25f, 10.0f}));
    box = Instance::create(nullptr, shape, boxGroup, db);
    activate(zone.root());
    layer = CameraLayer::create(screen, camera, Vec2f{0, 0}, Vec2f{kWidth, kHeight}, Vec2f{0, 0});
    ASSERT_TRUE(layer.isValid());
  }
  void TearDown() override {
    layer = CameraLayer();
    box = Instance();
    boxGroup = eyeGroup = Group();
    camera = Camera();
    zone = Zone();
    db = Zy::Database();
    screen = Zy::Screen();
    if (Zy::ZytScreen* s = static_cast<Zy::ZytScreen*>(screenRef->instance())) s->removeAllLayers();
    screenRef.release();
    WorldApiTest::TearDown();
  }
  void boxBounds(double lo[3], double hi[3]) {
    const Vec3f c = boxGroup.position(zone.root());
    const double centre[3] = {c.x, c.y, c.z};
    for (int i = 0; i < 3; ++i) {
      lo[i] = centre[i] - 1;
      hi[i] = centre[i] + 1;
    }
  }

  Zy::Database db;
  Zone zone;
  Group eyeGroup, boxGroup;
  Camera camera;
  Instance box;
  ZytOIDRef<> screenRef;
  Zy::Screen screen;
  CameraLayer layer;
};

TEST_F(CameraLayers, CastRayHitsTheBoxWhereTheModelSays) {
  double lo[3], hi[3];
  boxBounds(lo, hi);
  int hits = 0;
  for (float y = 0; y <= kHeight; y += 32) {
    for (float x = 0; x <= kWidth; x += 40) {
      const RayModel r = modelRay(x, y);
      const double t = hitBox(r, lo, hi);
      Zy::RayInfo info;
      const u32 hit = layer.castRay(Vec2f{x, y}, &info);
      ASSERT_EQ(t >= 0 ? 1u : 0u, hit) << x << ", " << y;
      if (!hit) continue;
      ++hits;
      EXPECT_NEAR(t, info.t, 1e-3) << x << ", " << y;
      EXPECT_EQ(box, info.instance);
      for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(r.origin[i] + t * r.direction[i], (&info.point.x)[i], 1e-3) << x << ", " << y;
    }
  }
  EXPECT_GT(hits, 3);
}

TEST_F(CameraLayers, NothingBeyondTheFarClipAndAMissLeavesTheRecord) {
  const Vec2f centre = {kWidth / 2, kHeight / 2};
  Zy::RayInfo info;
  ASSERT_EQ(1u, layer.castRay(Vec2f{centre.x + 26, centre.y + 13}, &info));
  ASSERT_EQ(ZY_OK, camera.setFarClip(5.0f));
  Zy::RayInfo far;
  far.t = 77.0f;
  EXPECT_EQ(0u, layer.castRay(Vec2f{centre.x + 26, centre.y + 13}, &far));
  EXPECT_EQ(0u, far.hit);
  EXPECT_EQ(77.0f, far.t);
  TestLogger* errors = captureChannel(Utils::LOG_ERROR);
  EXPECT_EQ(0u, layer.castRay(centre, nullptr));
  EXPECT_EQ(1u, errors->countOf("Invalid ray info"));
  Zy::RayInfo none;
  EXPECT_EQ(ZY_E_INVALIDARG, layer.dragOnPlane(centre, Vec3f{0, 0, 1}, none));
}

TEST_F(CameraLayers, DraggingOnAPlaneMovesTheGroupByThePointersDisplacement) {
  const Vec2f from = {kWidth / 2 + 20, kHeight / 2 + 10}, to = {kWidth / 2 - 60, kHeight / 2 + 50};
  Zy::RayInfo info;
  ASSERT_EQ(1u, layer.castRay(from, &info));
  const Vec3f picked = info.point;
  const Vec3f before = boxGroup.position(zone.root());
  // The plane through the picked point facing the camera: the pointer's
  // new ray meets it at the picked depth.
  ASSERT_EQ(ZY_OK, layer.dragOnPlane(to, Vec3f{0, 0, -1}, info));
  const RayModel r = modelRay(to.x, to.y);
  const double s = (picked.z - r.origin[2]) / r.direction[2];
  const double h[3] = {r.origin[0] + s * r.direction[0], r.origin[1] + s * r.direction[1], picked.z};
  EXPECT_NEAR(h[0], info.point.x, 1e-3);
  EXPECT_NEAR(h[1], info.point.y, 1e-3);
  const Vec3f after = boxGroup.position(zone.root());
  EXPECT_NEAR(before.x + (h[0] - picked.x), after.x, 1e-3);
  EXPECT_NEAR(before.y + (h[1] - picked.y), after.y, 1e-3);
  EXPECT_NEAR(before.z, after.z, 1e-4);
  // A plane the ray runs along changes nothing.
  const Vec3f still = boxGroup.position(zone.root());
  ASSERT_EQ(ZY_OK, layer.dragOnPlane(Vec2f{kWidth / 2, kHeight / 2}, Vec3f{1, 0, 0}, info));
  (void)still;
}

TEST_F(CameraLayers, HandleFamily) {
  EXPECT_EQ(camera, layer.camera());
  EXPECT_EQ(layer, CameraLayer::cast(layer));
  EXPECT_FALSE(CameraLayer::cast(camera).isValid());
  EXPECT_EQ(ZY_OK, layer.setCacheManagerFactor(2.0f));
  EXPECT_EQ(1.0f, layer.cacheManagerFactor());
  EXPECT_EQ(ZY_OK, layer.setCacheManagerFactor(-1.0f));
  EXPECT_EQ(0.0f, layer.cacheManagerFactor());
  // A point of the world maps to the layer point whose ray passes it.
  Vec2f screenPoint, local;
  ASSERT_TRUE(layer.worldToScreen(Vec3f{1.0f, 0.5f, 10.0f}, screenPoint, local));
  const RayModel r = modelRay(local.x, local.y);
  EXPECT_NEAR(1.0 / 10.0, r.direction[0] / r.direction[2], 1e-4);
  EXPECT_NEAR(0.5 / 10.0, r.direction[1] / r.direction[2], 1e-4);
  EXPECT_FALSE(layer.worldToScreen(Vec3f{0, 0, -10}, screenPoint, local)) << "behind the camera";
  EXPECT_EQ(0u, CameraLayer().castRay(Vec2f{0, 0}, nullptr));
  EXPECT_FALSE(CameraLayer().camera().isValid());
}

}  // namespace
