/*
 * Drives a single viewing camera that alternates between held fixed views and animated flights.
 * update counts down the hold of a fixed view and then asks for a flight; the playback's end
 * callback asks for a fixed view again. Each switch goes through setMode, which first places a
 * second camera at the old viewpoint and shows its picture on an overlay, then moves the viewing
 * camera. The overlay fades or spins away over the following updates.
 */
#include "demo/cameras.h"

#include <cstdio>
#include <new>

#include "api/apizone.h"
#include "api/database.h"
#include "app/application.h"
#include "app/screenapi.h"
#include "demo/random.h"
#include "demo/singleton.h"

namespace {

const float kHalfTurn = 3.1415925f;
const float kLevelHold = 5.0f;
const Color4b kWhite = {255, 255, 255, 255};

}  // namespace

CameraManager* CameraManager::instance() {
  return DemoSingleton<CameraManager>::get([] { return new (std::nothrow) CameraManager(); });
}

void CameraManager::release() { DemoSingleton<CameraManager>::release(); }

CameraManager::CameraManager()
    : m_mode(kNone),
      m_fixedIndex(0),
      m_flightIndex(0),
      m_holdRemaining(0.0f),
      m_aspect(1.0f),
      m_transitionKind(0),
      m_transitionElapsed(0.0f),
      m_transitionDuration(0.0f) {
  const Zy::Zone zone("zone_owlift01");
  const Zy::Group root = zone.root();
  const Zy::Group group = Zy::Group::create(nullptr, root, Zy::Database());
  m_camera = Zy::Camera::create(nullptr, group, Zy::Database());

  m_playback = Zy::Playback::create();
  m_playback.addListener(this);
  group.setPlayback(m_playback, 0);

  char name[40];
  // Names are numbered from 01 without gaps: the first one missing ends the search, so a camera
  // after a gap is not found.
  for (int i = 1;; ++i) {
    std::snprintf(name, sizeof name, "owlift01_camera%02d", i);
    const Zy::Camera camera(name);
    if (!camera.isValid()) break;
    addCamera(camera, kLevelHold);
  }
  // Flights are loaded only if there are fixed cameras, since each flight ends by returning to
  // one. A flight needs a camera and an animation of the same name.
  if (m_fixed.count() > 0) {
    for (int i = 1;; ++i) {
      std::snprintf(name, sizeof name, "owlift01_camera_anim%02d", i);
      const Zy::Camera camera(name);
      const Zy::Animation animation = Zy::Animation::find(name);
      if (!camera.isValid() || !animation.isValid()) break;
      addAnimation(camera, animation);
    }
  }

  m_transitionGroup = Zy::Group::create(nullptr, root, Zy::Database());
  m_transitionCamera = Zy::Camera::create(nullptr, m_transitionGroup, Zy::Database());
  m_overlayTexture = Zy::CameraTexture::create(nullptr, m_transitionCamera, 9, Zy::Database());
  m_overlayShader = Zy::Shader::create(nullptr, m_overlayTexture, Zy::Database());
  const Zy::Screen screen = Zy::Application::instance().screen();
  m_overlay = Zy::ImageLayer::create(screen, m_overlayShader, Vec2f{640, 512}, Vec2f{1280, 1024},
                                     Vec2f{0.5f, 0.5f}, kWhite, false);
  m_overlay.setDepth(99);
  m_overlay.setImageCoordinate(0, Vec2f{0, 1});
  m_overlay.setImageCoordinate(1, Vec2f{0, 0});
  m_overlay.setImageCoordinate(2, Vec2f{1, 0});
  m_overlay.setImageCoordinate(3, Vec2f{1, 1});
  m_overlay.setVisible(false);
  // Without a screen the lens keeps its proportions.
  if (screen.isValid()) m_aspect = screen.aspectRatio().x;
}

// The playback holds a pointer to this object as its listener, so that link is cut first.
CameraManager::~CameraManager() {
  m_playback.removeListener(this);
  m_overlay.destroy();
  m_transitionGroup.destroy();
  m_camera.group().destroy();
}

// Without memory the camera is left out: a refusal ends the run after this
// frame (MyListener::update).
void CameraManager::addCamera(const Zy::Camera& camera, float hold) { (void)m_fixed.append(FixedCamera{camera, hold}); }

void CameraManager::removeCamera(const Zy::Camera& camera) {
  u32 index;
  // Equality compares only the camera, so the hold of 0 in the search key has no effect.
  if (m_fixed.find(FixedCamera{camera, 0.0f}, &index)) m_fixed.removeAt(index);
}

void CameraManager::addAnimation(const Zy::Camera& camera, const Zy::Animation& animation) {
  (void)m_flights.append(Flight{camera, animation});  // as addCamera
}

void CameraManager::update(float seconds) {
  if (m_mode == kNone)
    setMode(kFixed);
  else if (m_mode == kFixed)
    updateHold(seconds);

  // The overlay is drawn before time is added, so a transition starts at exactly 0 and never draws
  // 1 or more. With a duration of 1.0 and steps of 0.4 it draws 0, 0.4 and 0.8, then is hidden in
  // that third update.
  if (m_transitionElapsed < m_transitionDuration) {
    animateOverlay(m_transitionElapsed / m_transitionDuration);
    m_transitionElapsed += seconds;
    if (m_transitionElapsed >= m_transitionDuration) m_overlay.setVisible(false);
  }
}

void CameraManager::updateHold(float seconds) {
  m_holdRemaining -= seconds;
  if (m_holdRemaining < 0.0f) setMode(kFlight);
}

void CameraManager::animateOverlay(float f) {
  switch (m_transitionKind) {
    case 0: {
      // Runs from 256 down; the clamp matters at the start, where 256 would wrap to 0 in a u8 and
      // hide the overlay. Halfway the alpha is 128.
      const int fade = (int)((1.0f - f) * 256.0f);
      const u8 alpha = (u8)(fade < 255 ? fade : 255);
      for (u32 corner = 0; corner < 4; ++corner) m_overlay.setColor(corner, Color4b{255, 255, 255, alpha});
      break;
    }
    case 1:
      // Halfway through, the picture has made a quarter turn, measures 640 by 512 and is centred
      // at (320, 768). Kind 2 mirrors this, with its centre at (960, 768).
      m_overlay.setRotation(f * kHalfTurn);
      m_overlay.setPosition(Vec2f{640.0f - 640.0f * f, 512.0f + 512.0f * f});
      m_overlay.setSize(Vec2f{(1.0f - f) * 1280.0f, (1.0f - f) * 1024.0f});
      break;
    case 2:
      m_overlay.setRotation(-f * kHalfTurn);
      m_overlay.setPosition(Vec2f{640.0f + 640.0f * f, 512.0f + 512.0f * f});
      m_overlay.setSize(Vec2f{(1.0f - f) * 1280.0f, (1.0f - f) * 1024.0f});
      break;
  }
}

// The transition must start before enterMode moves the camera, as it copies the old viewpoint.
// m_mode is set before enterMode because that may call setMode(kNone), which would otherwise
// return early when coming from kNone.
void CameraManager::setMode(u32 mode) {
  if (mode == m_mode) return;
  if (m_mode != kNone) startTransition();
  const u32 old = m_mode;
  m_mode = mode;
  enterMode(old, mode);
}

// The transition camera takes the viewing camera's last picture.
void CameraManager::startTransition() {
  const Zy::Group view = m_camera.group();
  const Zy::Group root = view.zone().root();
  m_transitionGroup.setPosition(root, view.position(root));
  m_transitionGroup.setOrientation(root, view.orientation(root));
  const Vec4f p = m_camera.projection();
  m_transitionCamera.setProjection(p.x, p.y / m_aspect, p.z, p.w / m_aspect);
  m_transitionCamera.setFrontClip(m_camera.frontClip());
  m_transitionCamera.setFarClip(m_camera.farClip());

  // Of the 100 remainders, 34 give the fade and 33 each of the spins.
  m_transitionKind = (randomWord() % 100u) % 3u;
  m_transitionDuration = m_transitionKind == 0 ? 1.5f : 1.0f;
  m_transitionElapsed = 0.0f;
  // The previous transition left the overlay faded or shrunk and turned, so all of it is reset.
  for (u32 corner = 0; corner < 4; ++corner) m_overlay.setColor(corner, kWhite);
  m_overlay.setPosition(Vec2f{640, 512});
  m_overlay.setSize(Vec2f{1280, 1024});
  m_overlay.setRotation(0.0f);
  m_overlay.setVisible(true);
}

void CameraManager::takeViewOf(const Zy::Camera& src) {
  const Zy::Group view = m_camera.group();
  const Zy::Group from = src.group();
  // Sharing the source's parent lets the view follow a moving one, such as a creature's model.
  view.setParent(from.parent());
  view.setLocalPosition(from.localPosition());
  view.setLocalOrientation(from.localOrientation());
  const Vec4f p = src.projection();
  const float scale = m_aspect * 0.7501876f;
  m_camera.setProjection(p.x * scale, p.y * scale, p.z * scale, p.w * scale);
  m_camera.setFrontClip(src.frontClip());
  m_camera.setFarClip(src.farClip());
}

void CameraManager::enterMode(u32, u32 mode) {
  if (mode == kFixed) {
    // Advances before use and wraps: three cameras are shown as 1, 2, 0. The test also brings the
    // index back into range after removals.
    m_fixedIndex = m_fixedIndex + 1 < m_fixed.count() ? m_fixedIndex + 1 : 0;
    if (m_fixed.count() == 0) {
      setMode(kNone);
      return;
    }
    const FixedCamera entry = m_fixed[m_fixedIndex];
    takeViewOf(entry.camera);
    m_holdRemaining = entry.hold;
  } else if (mode == kFlight) {
    m_flightIndex = m_flightIndex + 1 < m_flights.count() ? m_flightIndex + 1 : 0;
    if (m_flights.count() == 0) {
      // Without flights the mode falls back to kNone, and the next update moves on to the next
      // fixed camera.
      setMode(kNone);
      return;
    }
    const Flight entry = m_flights[m_flightIndex];
    takeViewOf(entry.camera);
    m_playback.play(0, entry.animation, 1.0f, 0.0f);
  }
}
