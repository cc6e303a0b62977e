// The camera manager on a small level: the order of the fixed cameras, the
// transitions' kinds, durations and overlay, the lens copied and scaled, and
// the fall-backs without cameras or flights.
#include <cmath>

#include "demo/cameras.h"
#include "screen_fixture.h"

namespace {

// The game's generator, written from its rule: the next state.
u32 nextState(u32 s) { return s * 1664525u + 1013904223u; }

// A state from which the next draw gives the transition kind wanted.
u32 stateForKind(u32 kind) {
  for (u32 s = 1;; ++s)
    if (nextState(s) % 100u % 3u == kind) return s;
}

class CameraTest : public ScreenTest {
protected:
  // A camera under a turned and moved parent, so that world and local
  // poses differ.
  Zy::Camera turnedCamera(int number, const Vec3f& at, float yaw) {
    const Zy::Group parent = place(Vec3f{3, 1, -2}, 0.7f);
    char name[40];
    std::snprintf(name, sizeof name, "owlift01_camera%02d", number);
    const Zy::Group g = Zy::Group::create(nullptr, parent, db);
    g.setLocalPosition(at);
    Quat4f q;
    Quat4f::setAxisAngle(q, Vec3f{0, 1, 0}, yaw);
    g.setLocalOrientation(q);
    const Zy::Camera camera = Zy::Camera::create(name, g, db);
    camera.setProjection(-1.0f, -0.75f, 1.0f, 0.75f);
    camera.setFrontClip(0.5f + number);
    camera.setFarClip(100.0f + number);
    return camera;
  }
  // Which fixed camera the viewing camera stands at (by world position), 0
  // for none.
  int shown(const std::vector<Zy::Camera>& cameras) const {
    const Vec3f p = CameraManager::instance()->camera().group().position(root);
    for (size_t i = 0; i < cameras.size(); ++i)
      if (Vec3f::distance(p, cameras[i].group().position(root)) < 1e-4f) return (int)i + 1;
    return 0;
  }
};

bool near(float a, float b) { return std::fabs(a - b) <= 1e-4f * std::max(1.0f, std::fabs(b)); }

}  // namespace

TEST_F(CameraTest, ThreeFixedCamerasShowInTheOrderSecondThirdFirstSecond) {
  const std::vector<Zy::Camera> cameras = {turnedCamera(1, Vec3f{0, 2, 0}, 0.1f), turnedCamera(2, Vec3f{5, 2, 0}, 1.0f),
                                           turnedCamera(3, Vec3f{0, 2, 9}, 2.0f)};
  CameraManager* m = CameraManager::instance();
  ASSERT_EQ(m->fixedCount(), 3u);
  std::vector<int> order;
  m->update(0.1f);
  EXPECT_FALSE(m->overlay().isVisible()) << "the first change out of no camera shows no transition";
  order.push_back(shown(cameras));
  for (int leg = 0; leg < 3; ++leg) {
    // Each held 5 s: a quarter second steps.
    int steps = 0;
    const int before = shown(cameras);
    while (shown(cameras) == before && steps < 100) {
      m->update(0.25f);
      ++steps;
    }
    order.push_back(shown(cameras));
    // Hold 5 s: the change comes after 21 steps (below 0), then one more
    // update out of no camera.
    EXPECT_EQ(steps, 22) << leg;
  }
  EXPECT_EQ(order, (std::vector<int>{2, 3, 1, 2}));
}

TEST_F(CameraTest, TheViewingCameraTakesTheFixedCamerasPoseAndScaledLens) {
  const Zy::Camera a = turnedCamera(1, Vec3f{0, 2, 0}, 0.1f);
  const Zy::Camera b = turnedCamera(2, Vec3f{5, 2, 0}, 1.0f);
  CameraManager* m = CameraManager::instance();
  m->update(0.1f);
  const Zy::Camera view = m->camera();
  EXPECT_TRUE(view.group().parent() == b.group().parent());
  const Vec3f p = view.group().position(root), q = b.group().position(root);
  EXPECT_TRUE(near(p.x, q.x) && near(p.y, q.y) && near(p.z, q.z));
  const Quat4f o = view.group().orientation(root), r = b.group().orientation(root);
  EXPECT_NEAR(std::fabs(o.x * r.x + o.y * r.y + o.z * r.z + o.w * r.w), 1.0f, 1e-5f);
  const float aspect = screen.aspectRatio().x;
  const float s = aspect * 0.7501876f;
  const Vec4f lens = view.projection();
  EXPECT_TRUE(near(lens.x, -1.0f * s) && near(lens.y, -0.75f * s) && near(lens.z, 1.0f * s) && near(lens.w, 0.75f * s));
  EXPECT_EQ(view.frontClip(), 2.5f);
  EXPECT_EQ(view.farClip(), 102.0f);
  EXPECT_NEAR(m->holdRemaining(), 5.0f, 1e-6f);

  // The transition camera sees what the viewing camera saw.
  const Vec3f seenAt = view.group().position(root);
  const Quat4f seenAs = view.group().orientation(root);
  const Vec4f seenLens = view.projection();
  m->setMode(CameraManager::kNone);
  const Zy::Group t = m->transitionCamera().group();
  const Vec3f tp = t.position(root);
  const Quat4f to = t.orientation(root);
  EXPECT_NEAR(tp.x, seenAt.x, 1e-4f);
  EXPECT_NEAR(tp.y, seenAt.y, 1e-4f);
  EXPECT_NEAR(tp.z, seenAt.z, 1e-4f);
  EXPECT_NEAR(std::fabs(to.x * seenAs.x + to.y * seenAs.y + to.z * seenAs.z + to.w * seenAs.w), 1.0f, 1e-4f);
  const Vec4f tl = m->transitionCamera().projection();
  EXPECT_TRUE(near(tl.x, seenLens.x) && near(tl.y, seenLens.y / aspect) && near(tl.z, seenLens.z) &&
              near(tl.w, seenLens.w / aspect));
  EXPECT_EQ(m->transitionCamera().frontClip(), 2.5f);
  (void)a;
}

TEST_F(CameraTest, TransitionKindsDurationsAndOverlay) {
  turnedCamera(1, Vec3f{0, 2, 0}, 0.1f);
  CameraManager* m = CameraManager::instance();
  m->update(0.1f);
  struct Case {
    u32 kind;
    float duration;
    float rotation;  // at f = 0.5
    Vec2f position;
    Vec2f size;
    u8 alpha;
  };
  const Case cases[] = {
      {0, 1.5f, 0.0f, {640, 512}, {1280, 1024}, 128},
      {1, 1.0f, 3.1415925f * 0.5f, {320, 768}, {640, 512}, 255},
      {2, 1.0f, -3.1415925f * 0.5f, {960, 768}, {640, 512}, 255},
  };
  for (const Case& c : cases) {
    setRandomState(stateForKind(c.kind));
    m->setMode(CameraManager::kNone);
    EXPECT_EQ(m->transitionKind(), c.kind);
    EXPECT_EQ(m->transitionDuration(), c.duration);
    const Zy::ImageLayer& overlay = m->overlay();
    EXPECT_TRUE(overlay.isVisible());
    // Out of no camera into the next fixed one: f = 0, then f = 0.5.
    m->update(c.duration * 0.5f);
    if (c.kind == 0) {
      EXPECT_EQ(overlay.color(2).a, 255) << "256 clamped at f = 0";
    }
    m->update(0.0f);
    EXPECT_NEAR(overlay.rotation(), c.rotation, 1e-6f) << c.kind;
    EXPECT_EQ(overlay.position().x, c.position.x) << c.kind;
    EXPECT_EQ(overlay.position().y, c.position.y) << c.kind;
    EXPECT_EQ(overlay.size().x, c.size.x) << c.kind;
    EXPECT_EQ(overlay.size().y, c.size.y) << c.kind;
    for (u32 corner = 0; corner < 4; ++corner) EXPECT_EQ(overlay.color(corner).a, c.alpha) << c.kind;
    // Hidden once the duration has passed.
    m->update(c.duration * 0.5f);
    EXPECT_FALSE(overlay.isVisible()) << c.kind;
  }
}

TEST_F(CameraTest, WithoutFixedCamerasEveryUpdateDrawsOneWordAndReturns) {
  CameraManager* m = CameraManager::instance();
  const Vec3f start = m->camera().group().position(root);
  setRandomState(5);
  u32 expected = 5;
  for (int i = 0; i < 4; ++i) {
    m->update(0.1f);
    expected = nextState(expected);
    EXPECT_EQ(randomState(), expected) << "one transition per update, from the fall-back";
    EXPECT_EQ(m->mode(), (u32)CameraManager::kNone);
  }
  const Vec3f now = m->camera().group().position(root);
  EXPECT_TRUE(near(now.x, start.x) && near(now.y, start.y) && near(now.z, start.z));
}

TEST_F(CameraTest, AddedAndRemovedCamerasAndTheirHoldTimes) {
  const Zy::Camera level = turnedCamera(1, Vec3f{0, 2, 0}, 0.1f);
  CameraManager* m = CameraManager::instance();
  const Zy::Camera creature = Zy::Camera::create(nullptr, place(Vec3f{8, 1, 8}), db);
  m->addCamera(creature, 20.0f);
  ASSERT_EQ(m->fixedCount(), 2u);
  m->update(0.1f);
  // The second entry first: the creature's, held 20 s.
  EXPECT_TRUE(m->camera().group().parent() == creature.group().parent());
  EXPECT_EQ(m->holdRemaining(), 20.0f);
  m->update(19.9f);
  EXPECT_EQ(m->mode(), (u32)CameraManager::kFixed);
  m->update(0.2f);
  EXPECT_EQ(m->mode(), (u32)CameraManager::kNone) << "no flights: back to no camera";
  m->update(0.1f);
  EXPECT_EQ(m->holdRemaining(), 5.0f) << "the level's camera";
  m->removeCamera(creature);
  m->removeCamera(creature);
  EXPECT_EQ(m->fixedCount(), 1u);
  EXPECT_TRUE(level.isValid());
}

TEST_F(CameraTest, AFlightPlaysAfterTheHoldAndItsEndReturnsToTheFixedCameras) {
  turnedCamera(1, Vec3f{0, 2, 0}, 0.1f);
  const Zy::Camera flightCamera = turnedCamera(9, Vec3f{1, 1, 1}, 0.0f);
  flightCamera.rename("owlift01_camera_anim01");
  demoworld::segmentAnimation("owlift01_camera_anim01", db);
  open();
  CameraManager* m = CameraManager::instance();
  m->update(0.1f);
  ASSERT_EQ(m->mode(), (u32)CameraManager::kFixed);
  m->update(4.95f);
  m->update(0.1f);
  ASSERT_EQ(m->mode(), (u32)CameraManager::kFlight);
  EXPECT_TRUE(m->camera().group().parent() == flightCamera.group().parent());
  EXPECT_TRUE(m->overlay().isVisible());
  // The animation's keys span 10 s; its end comes back through the
  // playback's listener.
  for (int i = 0; i < 110 && m->mode() == CameraManager::kFlight; ++i) frame(0.1f);
  EXPECT_EQ(m->mode(), (u32)CameraManager::kFixed);
  EXPECT_EQ(m->holdRemaining(), 5.0f);
}
