// The one viewing camera of the game: fixed positions held for a while and
// animated flights, every cut covered by a fading or spinning overlay.
#pragma once

#include "api/apianim.h"
#include "api/apicamera.h"
#include "api/apigroup.h"
#include "api/apiplayback.h"
#include "api/apishader.h"
#include "api/apitexture.h"
#include "app/imagelayer.h"
#include "demo/singleton.h"
#include "queue/listeners.h"
#include "utils/vector.h"

class CameraManager : public Zy::PlaybackListener {
public:
  enum Mode : u32 { kNone = 0, kFixed = 2, kFlight = 3 };

  static CameraManager* instance();
  // Frees the instance (the exit handler; tests start over with it).
  static void release();

  void update(float seconds);
  Zy::Camera camera() const { return m_camera; }
  void addCamera(const Zy::Camera& camera, float hold);
  void removeCamera(const Zy::Camera& camera);
  void addAnimation(const Zy::Camera& camera, const Zy::Animation& animation);

  void animationStarted(const Zy::Playback&, const Zy::Object&, float, float) override {}
  // A flight has finished: back to the fixed cameras.
  void animationEnded(const Zy::Playback&, const Zy::Object&, float, float) override { setMode(kFixed); }

  void setMode(u32 mode);

  u32 mode() const { return m_mode; }
  u32 fixedIndex() const { return m_fixedIndex; }
  u32 fixedCount() const { return m_fixed.count(); }
  float holdRemaining() const { return m_holdRemaining; }
  u32 transitionKind() const { return m_transitionKind; }
  float transitionElapsed() const { return m_transitionElapsed; }
  float transitionDuration() const { return m_transitionDuration; }
  const Zy::ImageLayer& overlay() const { return m_overlay; }
  const Zy::Camera& transitionCamera() const { return m_transitionCamera; }
  const Zy::Playback& playback() const { return m_playback; }

private:
  friend class DemoSingleton<CameraManager>;
  CameraManager();
  ~CameraManager() override;

  struct FixedCamera {
    Zy::Camera camera;
    float hold;
    bool operator==(const FixedCamera& o) const { return camera == o.camera; }
  };
  struct Flight {
    Zy::Camera camera;
    Zy::Animation animation;
    bool operator==(const Flight& o) const { return animation == o.animation; }
  };

  void updateHold(float seconds);
  void enterMode(u32 oldMode, u32 newMode);
  void startTransition();
  void animateOverlay(float f);
  // Re-parents the viewing camera beside src and copies its lens.
  void takeViewOf(const Zy::Camera& src);

  u32 m_mode;
  Zy::Camera m_camera;
  Zy::Playback m_playback;
  Utils::Vector<FixedCamera> m_fixed;
  Utils::Vector<Flight> m_flights;
  u32 m_fixedIndex;
  u32 m_flightIndex;
  float m_holdRemaining;
  float m_aspect;
  u32 m_transitionKind;
  Zy::Shader m_overlayShader;
  Zy::CameraTexture m_overlayTexture;
  Zy::ImageLayer m_overlay;
  Zy::Camera m_transitionCamera;
  Zy::Group m_transitionGroup;
  float m_transitionElapsed;
  float m_transitionDuration;
};
