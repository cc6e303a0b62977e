// The screen's handle: the game creates the display and its frame task
// through it, orders layers, sets focus and cursor behaviour, reads the
// renderer's counters and sets cache sizes.
#pragma once

#include "api/handle.h"
#include "app/layer.h"
#include "maths/vec.h"
#include "utils/types.h"

namespace Zy {

class SpeakerSet;

// The codes the calls answer (raised unless marked "not raised"; "the
// handle": ZY_E_NULL_HANDLE it names nothing loadable, ZY_E_WRONG_TYPE
// another class):
// | call                         | codes                                              |
// | create (both)                | ZY_E_OUTOFMEMORY no memory; ZY_E_INVALIDARG the    |
// |                              | task does not start; none when a screen exists     |
// |                              | already or there is no application (a null screen) |
// | cast                         | none                                               |
// | the getters (isAbove ...     | the handle's (false, null layers, zeros)           |
// | displayFeature)              |                                                    |
// | bringToFront, sendToBack     | the handle's; ZY_E_NULL_HANDLE the layer names     |
// |                              | nothing; ZY_E_FAIL (not raised) the screen has no  |
// |                              | layers                                             |
// | placeAbove, placeBelow       | as bringToFront; ZY_E_INVALIDARG the other layer   |
// |                              | is not on the screen                               |
// | setKeyboardFocus,            | the handle's; ZY_E_NULL_HANDLE the layer names     |
// |                              | nothing                                            |
// | setPointerFocus              | (null: no focus)                                   |
// | setDisplaySize,              | the handle's                                       |
// | setKeyboardFollowsPointer,   |                                                    |
// | setPointerFocusMode,         |                                                    |
// | setCursorModes,              |                                                    |
// | setCursorPosition,           |                                                    |
// | setCursorSpeed,              |                                                    |
// | setRenderCacheLimit,         |                                                    |
// | setDisplayFeature            |                                                    |
// | resetCounter                 | the handle's; ZY_E_INVALIDARG an index above 4     |
// | enableGamepadCursor          | the handle's; ZY_E_INVALIDARG no gamepad           |
// | setTextureCacheSize          | the handle's; the renderer's answer; ZY_E_FAIL     |
// |                              | (not raised) no renderer                           |
// | setSpeakerSet                | not raised: ZY_E_FAIL no screen (nothing raised    |
// |                              | either), ZY_E_INVALIDARG no speaker set; the       |
// |                              | start's answer (ZY_E_FAIL not raised without a     |
// |                              | driver, the audio manager's code raised)           |
class Screen : public Object {
public:
  enum : u32 { TYPE_ID = 1145 };

  Screen() {}

  // The screen and its frame task, running; a null Screen when a screen
  // exists already or the task does not start ("Cannot start screen task",
  // ZY_E_INVALIDARG).
  static Screen create(void* window, const char* inputDriverName, const char* displayDriverName,
                       const Vec2f& displaySize, const Vec2f& screenSize, u32 pixelDepth);
  // The same with the frame task suspended until the application runs.
  static Screen create(const char* displayName, const char* inputDriverName, const char* displayDriverName,
                       const Vec2f& displaySize, const Vec2f& screenSize, u32 pixelDepth, u32 bufferFlags);
  static Screen cast(const Object& object);
  static u32 typeId() { return TYPE_ID; }

  ZyResult bringToFront(const Layer& layer) const;
  ZyResult sendToBack(const Layer& layer) const;
  // A null or invalid other sends the layer to the back.
  ZyResult placeAbove(const Layer& layer, const Layer& other) const;
  // A null or invalid other brings the layer to the front.
  ZyResult placeBelow(const Layer& layer, const Layer& other) const;
  bool isAbove(const Layer& a, const Layer& b) const;
  Layer layerAbove(const Layer& layer) const;
  Layer layerBelow(const Layer& layer) const;
  Vec2f size() const;
  Vec2f displaySize() const;
  Vec2f aspectRatio() const;
  ZyResult setDisplaySize(const Vec2f& size) const;
  Layer keyboardFocus() const;
  u32 keyboardFollowsPointer() const;
  ZyResult setKeyboardFollowsPointer(u32 flag) const;
  Layer pointerFocus() const;
  u32 pointerFocusMode() const;
  ZyResult setPointerFocusMode(u32 mode) const;
  ZyResult setKeyboardFocus(const Layer& layer) const;
  ZyResult setPointerFocus(const Layer& layer) const;
  Layer topLayer() const;
  u32 counter(u32 index) const;
  // "Unknown counter" and ZY_E_INVALIDARG above 4.
  ZyResult resetCounter(u32 index) const;
  ZyResult enableGamepadCursor(const Vec2f& speed, u32 followsMotion, u32 passThrough) const;
  ZyResult setCursorModes(u32 followsMotion, u32 passThrough) const;
  ZyResult setCursorPosition(const Vec2f& p) const;
  ZyResult setCursorSpeed(const Vec2f& s) const;
  Vec2f cursorPosition() const;
  Vec2f cursorSpeed() const;
  ZyResult setSpeakerSet(const SpeakerSet& speakers) const;
  SpeakerSet speakerSet() const;
  u32 renderCacheLimit() const;
  ZyResult setRenderCacheLimit(u32 bytes) const;
  u32 textureCacheSize() const;
  ZyResult setTextureCacheSize(u32 bytes) const;
  u32 displayFeature() const;
  ZyResult setDisplayFeature(u32 flag) const;
};

}  // namespace Zy
