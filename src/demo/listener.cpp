/*
 * Takes the demo from its first frame to play through a phase number that update dispatches on,
 * one phase handler per call. The first update builds the screen and asks for the level's zone;
 * resident then carries the loading on until it selects kGameView. The next update builds the
 * camera view, the opening animation runs for a fixed number of frames, and from then on each
 * update steps the game by the time since the last one. A handler that calls setPhase therefore
 * takes effect at the following update. Refused memory requests stop the run before any phase
 * work.
 */
#include "demo/listener.h"

#include <cstdio>
#include <new>

#include "api/apiconcept.h"
#include "api/apifont.h"
#include "api/apishader.h"
#include "api/apitexture.h"
#include "api/database.h"
#include "api/objiter.h"
#include "apisound/apimic.h"
#include "app/application.h"
#include "app/screenapi.h"
#include "demo/cameras.h"
#include "demo/demolog.h"
#include "demo/gamestate.h"
#include "demo/input.h"
#include "demo/waypoints.h"
#include "game/script/objlocator.h"
#include "sound/speakerset.h"
#include "utils/allocator.h"
#include "utils/int64.h"
#include "utils/zstring.h"

LoadCallback loadCallback;

const char* const kLevelZone = "zone_owlift01";
const char* const kTextFont = "A010015L";

namespace {

const Color4b kWhite = {255, 255, 255, 255};

// Kept outside the listener: a second MyListener goes on from this count unless setOpeningFrames
// sets it back.
s32 g_openingFrames = 0;

// An image layer showing the named texture.
Zy::ImageLayer logoLayer(const Zy::Screen& screen, const char* texture, const Vec2f& position, const Vec2f& size,
                         Zy::Texture* textureOut = nullptr) {
  const Zy::Texture image(texture);
  if (textureOut) *textureOut = image;
  const Zy::Shader shader = Zy::Shader::create(nullptr, image, Zy::Database());
  return Zy::ImageLayer::create(screen, shader, position, size, Vec2f{0.5f, 0.5f}, kWhite, false);
}

Utils::String captionText() {
  Utils::String text("Excerpt from The Morvane Chronicles\n");
  Utils::Version* version = Utils::Version::library();
  text += "ZyDemo version ";
  // Without memory for it the caption goes without the number.
  if (version) text += version->text().cStr();
  text += "\n";
  Utils::releaseObject(version);
  text += "8 Real-time lights, 2-pass Phong illumination, fullscreen AA\n";
  text += "The engine runs on further platforms; ask its maintainers for builds\n";
  text += "Demonstration level and code, all rights reserved\n";
  return text;
}

}  // namespace

s32 MyListener::openingFrames() { return g_openingFrames; }
void MyListener::setOpeningFrames(s32 frames) { g_openingFrames = frames; }

MyListener::MyListener()
    : m_lastTime(0.0),
      m_phase(kSetUp),
      m_dotsGrowing(1),
      m_dotCount(0),
      m_levelMissing(false),
      m_refusedAtStart(Utils::refusedRequestsOfAllThreads()) {
  // The refusal count is read in the initialiser list, before these appends, so one refused here
  // already differs from that baseline.
  for (Zy::ObjectIterator it(Zy::Light::typeId(), Zy::Database()); it.valid(); it.next()) {
    LightFlicker flicker;
    flicker.light = Zy::Light::cast(it.current());
    flicker.init();
    // A refusal ends the run at the first update.
    (void)m_flickers.append(flicker);
  }
}

MyListener::~MyListener() {
  // Empties the handles in a chosen order; implicit destruction would go in reverse order of
  // declaration.
  m_flickers.clear();
  m_zone = Zy::Zone();
  m_scope = Zy::Scope();
  m_loadingLayer = Zy::TextLayer();
  m_openingLogo = Zy::ImageLayer();
  m_cameraLayer = Zy::CameraLayer();
  m_engineLogo = Zy::ImageLayer();
  m_phaseLayers.clear();
}

void MyListener::closeRequested() { Zy::Application::instance().stop(); }

// A refusal ends the run at the next update.
void MyListener::addPhaseLayer(u32 phase, const Zy::Layer& layer) { (void)m_phaseLayers.append(PhaseLayer{phase, layer}); }

void MyListener::setPhase(u32 phase) {
  m_phase = phase;
  // Visibility is applied only here, so a layer added later keeps its own until the next call. The
  // caption is added under kGame before setPhase(kLoading), and that call hides it.
  for (const PhaseLayer& entry : m_phaseLayers) entry.layer.setVisible(entry.phase == phase);
}

void MyListener::animateLoadingDots() {
  if (m_dotsGrowing) {
    // Turning round at both ends keeps the unsigned count within 0 to 20; a full cycle takes 40
    // updates.
    if (++m_dotCount == 20) m_dotsGrowing = 0;
  } else {
    if (--m_dotCount == 0) m_dotsGrowing = 1;
  }
  // The longest text is 7 letters, 20 dots and the terminator, 28 of the 29 bytes.
  char text[8 + 20 + 1] = "Loading";
  u32 length = 7;
  for (u32 i = 0; i < m_dotCount && length + 1 < sizeof text; ++i) text[length++] = '.';
  text[length] = '\0';
  m_loadingLayer.setText(text);
}

void MyListener::update(double time) {
  // A frame cut short for lack of memory is not followed by another: the
  // program says so and ends.
  if (Utils::refusedRequestsOfAllThreads() != m_refusedAtStart) {
    Zy::Application::instance().stop();
    return;
  }
  switch (m_phase) {
    case kSetUp:
      buildOpeningScreen();
      break;
    case kLoading:
      animateLoadingDots();
      break;
    case kGameView:
      buildGameView();
      break;
    case kOpening:
      stepOpening();
      break;
    case kGame:
      stepGame(time);
      break;
    default:
      break;
  }
  // Recorded in every phase, so the first game step covers one frame and not the whole time spent
  // loading.
  m_lastTime = time;
}

void MyListener::buildOpeningScreen() {
  const Zy::Screen screen = Zy::Application::instance().screen();
  screen.setSpeakerSet(Zy::SpeakerSet::create(nullptr));

  Zy::Texture engineTexture;
  const Zy::ImageLayer engineLogo =
      logoLayer(screen, "POWEREDBYZY512", Vec2f{1052, 178}, Vec2f{256, 256}, &engineTexture);
  engineLogo.setDepth(50);
  // No listener is passed here: a report to resident about anything other than a zone would end
  // the wait for the level.
  if (engineTexture.isValid()) engineTexture.adviseResidency(3, 2, nullptr);

  const Zy::Font font(kTextFont);
  const Utils::String caption = captionText();
  const Zy::TextLayer captionLayer = Zy::TextLayer::create(screen, caption.cStr(), font, 40, 0, Vec2f{100, 100},
                                                           Vec2f{0, 0}, kWhite, false, 0.0f);
  captionLayer.setDepth(50);
  const Zy::TextLayer loading =
      Zy::TextLayer::create(screen, "Loading", font, 50, 2, Vec2f{570, 400}, Vec2f{0, 0.5f}, kWhite, false, 0.0f);
  const Zy::ImageLayer openingLogo = logoLayer(screen, "VEXOLOGO512", Vec2f{640, 580}, Vec2f{1024, 1024});

  const Zy::LogLayer logLayer = Zy::LogLayer::create(screen, Zy::Object(), 30, 0, Vec2f{100, 524},
                                                     Vec2f{1180, 150}, Vec2f{0, 1},
                                                     Color4b{200, 255, 200, 255}, false, 0.0f);
  logLayer.setDepth(50);
  showLogOnScreen(new (std::nothrow) Zy::LogLayerLogger(logLayer));

  // These handles must be set before the loading phase begins, as its updates write the dots into
  // m_loadingLayer.
  m_loadingLayer = loading;
  m_openingLogo = openingLogo;
  m_engineLogo = engineLogo;
  m_openingLogo.setVisible(true);
  m_engineLogo.setVisible(false);
  addPhaseLayer(kGame, captionLayer);

  // Databases without the level would keep the game waiting in the loading
  // phase: the run ends, and main names what is missing.
  m_zone = Zy::Zone(kLevelZone);
  if (m_zone.isValid()) {
    m_zone.adviseResidency(3, 2, this);
  } else {
    m_levelMissing = true;
    Zy::Application::instance().stop();
  }
  setPhase(kLoading);
}

// Loading moves on in two reports. The zone's own report starts a scope at the camera's group with
// this object as listener; the next report of another type, if the phase is still kLoading, opens
// the game view.
void MyListener::resident(const Zy::Object& object) {
  if (object.typeId() == Zy::Zone::typeId()) {
    CameraManager* cameras = CameraManager::instance();
    if (!cameras) return;
    const Zy::Camera camera = cameras->camera();
    m_scope = Zy::Scope::create(camera.group(), 1);
    m_scope.process(this);
    return;
  }
  // Only the wait for the level moves on: a later report must not build
  // the game view a second time.
  if (m_phase == kLoading) setPhase(kGameView);
}

void MyListener::buildGameView() {
  CameraManager* cameras = CameraManager::instance();
  // Nothing has been built yet and the phase stays kGameView, so the next update tries again.
  if (!cameras) return;
  m_loadingLayer.setVisible(false);
  const Zy::Camera camera = cameras->camera();
  const Zy::Group group = camera.group();
  Zy::Microphone::create(nullptr, group, Zy::Database());

  const Zy::Screen screen = Zy::Application::instance().screen();
  m_cameraLayer = Zy::CameraLayer::create(screen, camera, Vec2f{640, 512}, Vec2f{1280, 1024}, Vec2f{0.5f, 0.5f});
  m_cameraLayer.setDepth(100);
  screen.setKeyboardFocus(m_cameraLayer);
  m_cameraLayer.addKeyboardListener(Input::instance());
  m_cameraLayer.setVisible(false);

  char name[24];
  // Takes badtract_01, badtract_02 and so on up to the first name not found; a gap in the
  // numbering leaves out all that follow it.
  for (int i = 1;; ++i) {
    std::snprintf(name, sizeof name, "badtract_%02d", i);
    const Zy::Group waypoint = Zy::Group::find(name);
    if (!waypoint.isValid()) break;
    if (WaypointGraph* graph = WaypointGraph::instance()) graph->addWaypoint(waypoint);
  }
  if (WallHitPool* pool = WallHitPool::instance()) pool->preallocate(4);
  setPhase(kOpening);
}

// Counts frames, not time: c runs from 0 to 50. Both logos move along one line p, the opening logo
// narrowing until frame 24 and the engine logo widening from frame 25. At c = 50, p is 640 + 412 =
// 1052 and 580 - 402 = 178, the place buildOpeningScreen gave the engine logo, and its width is 25
// * 256 * 0.04 = 256.
void MyListener::stepOpening() {
  const s32 c = g_openingFrames;
  CameraManager* cameras = CameraManager::instance();
  // One camera step on the first frame, because stepGame, which moves the cameras afterwards, does
  // not run until kGame.
  if (c == 0 && cameras) cameras->update(0.1f);
  const float cf = (float)c;
  const Vec2f p{640.0f + 8.24f * cf, 580.0f - 8.04f * cf};
  if (c < 25) {
    m_openingLogo.setPosition(p);
    m_openingLogo.setSize(Vec2f{(float)(25 - c) * 1024.0f * 0.04f, 1024.0f});
  } else if (c == 25) {
    m_openingLogo.setVisible(false);
    m_engineLogo.setVisible(true);
    m_cameraLayer.setVisible(true);
    // The growth formula below would give height 0 on this frame, so the view starts as a strip of
    // 5; frame 26 gives 40.96 and frame 50 the full 1024.
    m_cameraLayer.setSize(Vec2f{1280, 5});
    m_engineLogo.setPosition(p);
    m_engineLogo.setSize(Vec2f{(float)(c - 25) * 256.0f * 0.04f, 256.0f});
  } else {
    m_engineLogo.setPosition(p);
    m_engineLogo.setSize(Vec2f{(float)(c - 25) * 256.0f * 0.04f, 256.0f});
    m_cameraLayer.setSize(Vec2f{1280.0f, (float)(c - 25) * 1024.0f * 0.04f});
  }
  if (c == 50) setPhase(kGame);
  g_openingFrames = c + 1;
}

void MyListener::stepGame(double time) {
  // Zero means no earlier update has been recorded, so there is no frame length to step by.
  if (m_lastTime == 0.0) return;
  const float dt = (float)(time - m_lastTime);
  // Due groups go first, before the cameras move and new creatures are spawned.
  if (DestroyQueue* queue = DestroyQueue::instance()) queue->update(dt);
  if (CameraManager* cameras = CameraManager::instance()) cameras->update(dt);
  spawnSkrittles(dt);
  for (LightFlicker& flicker : m_flickers) flicker.update(dt);
  if (WallHitPool* pool = WallHitPool::instance()) pool->update(dt);
}

void LoadCallback::resident(const Zy::Object& object) {
  const u32 type = object.typeId();
  const Zy::String name = object.name();
  // %s must not be given a null pointer, so an object without name text is logged with an empty
  // name.
  const char* text = name.text() ? name.text() : "";
  if (type == Zy::Concept::typeId()) {
    DEMO_WARNING("loaded concept %s", text);
    return;
  }
  const Utils::String typeName = ZyServerHelpers::ObjectLocator::instance().typeNameOfTypeId(type);
  DEMO_WARNING("loaded object '%s' of type '%s'", text, typeName.cStr());
}
