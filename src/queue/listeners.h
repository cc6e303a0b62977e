// Interfaces through which the engine calls the game: once a frame, for
// world events and for input on layers. The engine calls them and never
// owns or deletes them: a listener belongs to whoever registered it.
#pragma once

#include "maths/vec.h"
#include "utils/types.h"

namespace Zy {

class BoundsReactor;
class Layer;
class Object;
class Playback;
class ScopeReactor;

// Called by the frame task.
class ApplicationListener {
public:
  virtual ~ApplicationListener() {}
  // Once per frame, in registration order, with the frame's engine time.
  virtual void update(double seconds) = 0;
  // For each close request the display reports.
  virtual void closeRequested() = 0;
};

// Told when an object (or everything a scope reaches) has become resident.
class ResidencyListener {
public:
  virtual ~ResidencyListener() {}
  virtual void resident(const Object& object) = 0;
};

// Key events that reach a layer.
class KeyboardListener {
public:
  virtual ~KeyboardListener() {}
  virtual void keyPressed(const Layer& layer, int key) = 0;
  virtual void keyReleased(const Layer& layer, int key) = 0;
  // gained: 1 when the layer gains the keyboard focus, 0 when it loses it.
  virtual void keyboardFocusChanged(const Layer& layer, int gained) = 0;
  virtual void keyCharacter(const Layer& layer, signed char character) = 0;
};

// Told when an animation starts or ends on a playback it is registered
// with; start and end are the animation's span as played.
class PlaybackListener {
public:
  virtual ~PlaybackListener() {}
  virtual void animationStarted(const Playback& playback, const Object& animation, float start, float end) = 0;
  virtual void animationEnded(const Playback& playback, const Object& animation, float start, float end) = 0;
};

// Told when a watched object is given a cell or leaves it.
class ScopeListener {
public:
  virtual ~ScopeListener() {}
  virtual void scopeOpened(const ScopeReactor& reactor, const Object& object) = 0;
  virtual void scopeClosed(const ScopeReactor& reactor, const Object& object) = 0;
};

// Told when the bounds of a reactor's source meet or leave another body's.
class BoundsListener {
public:
  virtual ~BoundsListener() {}
  virtual void boundsEntered(const BoundsReactor& reactor, const Object& source, const Object& other) = 0;
  virtual void boundsExited(const BoundsReactor& reactor, const Object& source, const Object& other) = 0;
};

// Pointer events that reach a layer. Points are in the layer's own
// coordinates (local) and in the screen's (screen).
class PointerListener {
public:
  virtual ~PointerListener() {}
  virtual void buttonPressed(const Layer& layer, const Vec2f& local, const Vec2f& screen, u32 buttons) = 0;
  virtual void buttonReleased(const Layer& layer, const Vec2f& local, const Vec2f& screen, u32 buttons) = 0;
  virtual void pointerMoved(const Layer& layer, const Vec2f& local, const Vec2f& screen) = 0;
  // The displacement in the layer's axes.
  virtual void pointerMovedBy(const Layer& layer, const Vec2f& displacement) = 0;
  // A slot layers never call.
  virtual void reserved() {}
  virtual void pointerFocusChanged(const Layer& layer, int gained) = 0;
};

}  // namespace Zy
