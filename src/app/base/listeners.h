// Interfaces through which world events reach the game. The engine calls
// them and never owns or deletes them: a listener belongs to whoever
// registered it.
#pragma once

namespace Zy {

class Object;
class Playback;

// Told when an object (or everything a scope reaches) has become resident.
class ResidencyListener {
public:
  virtual ~ResidencyListener() {}
  virtual void resident(const Object& object) = 0;
};

// Told when an animation starts or ends on a playback it is registered
// with; start and end are the animation's span as played.
class PlaybackListener {
public:
  virtual ~PlaybackListener() {}
  virtual void animationStarted(const Playback& playback, const Object& animation, float start, float end) = 0;
  virtual void animationEnded(const Playback& playback, const Object& animation, float start, float end) = 0;
};

}  // namespace Zy
