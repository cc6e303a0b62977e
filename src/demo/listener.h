// The game's one application listener: logos, caption and loading dots while
// the level becomes resident, the opening animation, then the game step.
#pragma once

#include "api/apiscope.h"
#include "api/apizone.h"
#include "app/cameralayer.h"
#include "app/imagelayer.h"
#include "app/textlayer.h"
#include "demo/effects.h"
#include "queue/listeners.h"
#include "utils/vector.h"

// The level's zone, whose residency starts the game, and the font of the
// game's texts.
extern const char* const kLevelZone;
extern const char* const kTextFont;

class MyListener : public Zy::ApplicationListener, public Zy::ResidencyListener {
public:
  enum Phase : u32 { kSetUp = 0, kLoading = 1, kGameView = 2, kOpening = 3, kGame = 4 };

  MyListener();
  ~MyListener() override;

  void update(double time) override;
  // The display asked to close: the frame loop ends.
  void closeRequested() override;
  void resident(const Zy::Object& object) override;

  void addPhaseLayer(u32 phase, const Zy::Layer& layer);
  void setPhase(u32 phase);
  void animateLoadingDots();

  u32 phase() const { return m_phase; }
  u32 dotCount() const { return m_dotCount; }
  const Zy::TextLayer& loadingLayer() const { return m_loadingLayer; }
  const Zy::ImageLayer& openingLogo() const { return m_openingLogo; }
  const Zy::ImageLayer& engineLogo() const { return m_engineLogo; }
  const Zy::CameraLayer& cameraLayer() const { return m_cameraLayer; }
  const Zy::Scope& scope() const { return m_scope; }
  u32 flickerCount() const { return m_flickers.count(); }
  // The level's zone was not found: the run was stopped.
  bool levelMissing() const { return m_levelMissing; }
  const LightFlicker& flicker(u32 i) const { return m_flickers[i]; }

  // The frames of the opening animation shown so far, over the whole run.
  static s32 openingFrames();
  static void setOpeningFrames(s32 frames);

private:
  struct PhaseLayer {
    u32 phase;
    Zy::Layer layer;
    bool operator==(const PhaseLayer& o) const { return phase == o.phase && layer == o.layer; }
  };

  void buildOpeningScreen();
  void buildGameView();
  void stepOpening();
  void stepGame(double time);

  double m_lastTime;
  u32 m_phase;
  Utils::Vector<PhaseLayer> m_phaseLayers;
  Zy::TextLayer m_loadingLayer;
  Zy::ImageLayer m_openingLogo;
  Zy::CameraLayer m_cameraLayer;
  Zy::ImageLayer m_engineLogo;
  Zy::Scope m_scope;
  Zy::Zone m_zone;
  Utils::Vector<LightFlicker> m_flickers;
  u32 m_dotsGrowing;
  u32 m_dotCount;
  bool m_levelMissing;
  u32 m_refusedAtStart;  // the engine heap's refusals before the game began
};

// Logs every object reported resident; nothing registers it.
class LoadCallback : public Zy::ResidencyListener {
public:
  void resident(const Zy::Object& object) override;
};

extern LoadCallback loadCallback;
