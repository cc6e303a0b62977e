// The engine's one display: it opens the renderer with its display and
// input devices, owns the render cache manager the world draws through,
// keeps its layers in drawing order, decides which layer has the pointer
// and the keyboard focus, turns raw input events into layer events and
// draws every visible layer once a frame before the frame's sound and
// cache work.
#pragma once

#include "app/layer.h"
#include "app/screentask.h"
#include "draw/draw.h"
#include "kernel/store/storable.h"
#include "sound/speakerset.h"
#include "utils/vector.h"

class CacheManager;
class ZytWorldClient;

namespace Zy {

class ZytScreen : public ZytStorable<ZytScreen>, public ZytSoundScreen {
public:
  enum : u32 { TYPE_ID = 1145 };
  enum PointerFocusMode : u32 { FOCUS_MANUAL = 0, FOCUS_FOLLOW = 1, FOCUS_CLICK = 2, FOCUS_CAPTURE = 3 };
  enum : u32 { TEXTURE_CACHE_SIZE = 0x200000 };
  // Input event kinds the screen acts on or makes.
  enum : u32 {
    EVENT_MOVED_TO = 1,
    EVENT_MOVED_BY = 2,
    EVENT_PRESSED = 4,
    EVENT_RELEASED = 5,
    EVENT_POINTER_FOCUS = 6,
    EVENT_KEY_PRESSED = 7,
    EVENT_KEY_RELEASED = 8,
    EVENT_KEYBOARD_FOCUS = 9,
    EVENT_CHARACTER = 10,
    EVENT_RESIZED = 14,
    EVENT_CLOSE = 0x11,
  };

  // Null driver names select the default drivers. Without a renderer the
  // screen has nothing else either.
  explicit ZytScreen(const ScreenParameters& parameters);
  ~ZytScreen() override;

  ::String className() override;
  u32 typeId() override { return TYPE_ID; }

  // World sound's view of the screen.
  Draw::Renderer* renderer() override { return m_renderer; }
  ZytSpeakerSet* speakerSet() override;

  // The layers go, the renderer closes, the devices and the cache manager
  // go, world sound is emptied when a speaker set is attached.
  ZyResult shutdown();

  // ---- layers ----------------------------------------------------------
  ZyResult addLayer(const ZytOIDRefBase& layer);
  ZyResult removeLayer(const ZytOIDRefBase& layer);
  ZyResult resortLayer(const ZytOIDRefBase& layer);
  ZyResult bringToFront(const ZytOIDRefBase& layer);
  ZyResult sendToBack(const ZytOIDRefBase& layer);
  ZyResult placeAbove(const ZytOIDRefBase& layer, const ZytOIDRefBase& other);
  ZyResult placeBelow(const ZytOIDRefBase& layer, const ZytOIDRefBase& other);
  bool isAbove(const ZytOIDRefBase& a, const ZytOIDRefBase& b) const;
  ZytOIDRef<> layerAbove(const ZytOIDRefBase& layer) const;
  ZytOIDRef<> layerBelow(const ZytOIDRefBase& layer) const;
  ZyResult removeAllLayers();
  void layerChanged(const ZytLayer* layer);
  void setLayoutChanged(bool value) { m_layoutChanged = value ? 1 : 0; }
  bool layoutChanged() const { return m_layoutChanged != 0; }
  // Front to back, skipping pointer-transparent layers; local is written
  // for the layer found (or the last one tried).
  ZytOIDRef<> layerAt(const Vec2f& point, Vec2f* local) const;
  ZytOIDRef<> layerAtDevicePoint(float x, float y, Vec2f* point, Vec2f* local) const;

  u32 layerCount() const { return m_layers.count(); }
  const ZytOIDRef<>& layerAt(u32 index) const { return m_layers[index]; }
  const ZytOIDRef<>& topLayer() const { return m_topLayer; }

  // ---- focus -----------------------------------------------------------
  ZyResult setKeyboardFocus(const ZytOIDRefBase& layer);
  ZyResult setPointerFocus(const ZytOIDRefBase& layer);
  void refreshPointerFocus();
  void retestPointerFocus();
  const ZytOIDRef<>& keyboardFocus() const { return m_keyboardFocus; }
  const ZytOIDRef<>& pointerFocus() const { return m_pointerFocus; }
  u32 pointerFocusMode() const { return m_pointerFocusMode; }
  void setPointerFocusMode(u32 mode) { m_pointerFocusMode = mode; }
  u32 keyboardFollowsPointer() const { return m_keyboardFollowsPointer; }
  void setKeyboardFollowsPointer(u32 flag) { m_keyboardFollowsPointer = flag; }

  // ---- events and frames -----------------------------------------------
  void handleEvent(const Draw::InputEvent& event);
  // Nonzero when an event was taken.
  int pollEvent(Draw::InputEvent& event, int wait);
  ZyResult update();
  ZyResult present();

  // ---- display and caches ----------------------------------------------
  ZyResult setDisplaySize(const Vec2f& size);
  Vec2f aspectRatio() const;
  u32 textureCacheSize() const;
  ZyResult setTextureCacheSize(u32 bytes);
  u32 renderCacheLimit() const;
  ZyResult setRenderCacheLimit(u32 bytes);
  ZyResult setDisplayFeature(u32 flag);
  u32 displayFeature() const { return m_displayFeature; }
  const Vec2f& size() const { return m_size; }
  const Vec2f& displaySize() const { return m_displaySize; }
  const Vec2f& scale() const { return m_scale; }
  CacheManager* cacheManager() const { return m_cacheManager; }
  // False when construction ran out of memory for its caches.
  bool isWhole() const { return m_cacheManager && m_worldClient; }
  Draw::Buffer* screenBuffer() const { return m_screenBuffer; }
  bool displayResizePending() const { return m_displayResizePending != 0; }

  // ---- the game-pad cursor ---------------------------------------------
  ZyResult enableGamepadCursor(const Vec2f& speed, u32 followsMotion, u32 passThrough);
  ZyResult setCursorModes(u32 followsMotion, u32 passThrough);
  ZyResult setCursorPosition(const Vec2f& p);
  ZyResult setCursorSpeed(const Vec2f& s);
  const Vec2f& cursorPosition() const { return m_cursorPosition; }
  const Vec2f& cursorSpeed() const { return m_cursorSpeed; }
  bool gamepadCursor() const { return m_gamepadCursor != 0; }
  Vec2f clampToScreen(const Vec2f& p) const;
  u32 heldButtons() const { return m_heldButtons; }

  // ---- counters and audio ----------------------------------------------
  // 0 and 2 the renderer's draw statistics, 1 its frame count, 3 its state
  // uploads, 4 the cache manager's texture uses; 0 above 4.
  u32 counter(u32 index) const;
  ZyResult resetCounter(u32 index);
  ZyResult setSpeakerSet(const ZytOIDRefBase& speakerSet);
  const ZytOIDRef<>& speakerSetRef() const { return m_speakerSet; }

  void setTask(ZytScreenTask* task) { m_task = task; }
  ZytScreenTask* task() const { return m_task; }

private:
  ZytScreen(const ZytScreen&) = delete;
  ZytScreen& operator=(const ZytScreen&) = delete;

  static ZytLayer* layerOf(const ZytOIDRefBase& ref);
  static bool isTopLayer(const ZytOIDRefBase& layer);
  s32 indexOf(const ZytOIDRefBase& layer) const;
  bool takeOut(const ZytOIDRefBase& layer);
  // False (nothing changed) without memory.
  bool insertLayerByDepth(const ZytOIDRefBase& layer);
  void deliver(const ZytOIDRefBase& layer, const Draw::InputEvent& event) const;
  void deliverAt(const ZytOIDRefBase& layer, const Draw::InputEvent& event, const Vec2f& point,
                 const Vec2f& local) const;
  // The event's points with the cursor on: the cursor and the cursor in
  // the layer's coordinates.
  void deliverPointer(const ZytOIDRefBase& layer, const Draw::InputEvent& event) const;
  void deliverToTop(const Draw::InputEvent& event) const;
  ZyResult changeFocus(ZytOIDRef<>& focus, const ZytOIDRefBase& layer, u32 kind);
  void movedTo(const Draw::InputEvent& event);
  void movedBy(const Draw::InputEvent& event);
  void pressed(Draw::InputEvent event);
  void released(Draw::InputEvent event);
  // A made-up move to the cursor, handled at once.
  void moveToCursor();
  void openDevices(const char* inputDriver);
  void releaseDevices();
  void dropCaches();

  Vec2f m_size;
  Vec2f m_displaySize;
  Vec2f m_scale;
  Draw::Renderer* m_renderer;
  Draw::Buffer* m_screenBuffer;
  CacheManager* m_cacheManager;
  Draw::InputDevice* m_pointerDevice;
  Draw::InputDevice* m_inputDevice2;
  Draw::InputDevice* m_inputDevice1;
  Utils::Vector<ZytOIDRef<>> m_layers;
  Utils::Vector<ZytLayer*> m_drawList;
  ZytOIDRef<> m_topLayer;
  u32 m_layoutChanged;
  u32 m_pointerTested;
  u32 m_pointerFocusMode;
  u32 m_keyboardFollowsPointer;
  ZytOIDRef<> m_keyboardFocus;
  ZytOIDRef<> m_pointerFocus;
  u32 m_displayResizePending;
  u32 m_displayFeature;
  u32 m_gamepadCursor;
  Vec2f m_cursorSpeed;
  u32 m_cursorFollowsMotion;
  u32 m_motionPassThrough;
  Vec2f m_cursorPosition;
  u32 m_leftWhileCaptured;
  u32 m_heldButtons;
  ZytOIDRef<> m_speakerSet;
  ZytWorldClient* m_worldClient;
  ZytScreenTask* m_task;
};

}  // namespace Zy
