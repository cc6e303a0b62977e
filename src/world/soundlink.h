// What the world calls of world sound: the microphones that rendering
// finds active, hearing and losing a sound, and the two registries of an
// environment's ambient sound and audio effect. Interfaces in namespace
// World, filled by the sound area at start-up (world/services.h).
#pragma once

#include "kernel/store/oidref.h"

namespace World {

class ZytSoundManager {
public:
  virtual ~ZytSoundManager() {}
  // Enters a microphone body into this frame's ordered set of active
  // microphones (once).
  virtual void addActiveMicrophone(const ZytOIDRefBase& microphone) = 0;

  // Null without world sound.
  static ZytSoundManager* instance();
};

struct ZytMicrophone {
  // The microphone starts or stops hearing the sound instance.
  static void hearSound(const ZytOIDRefBase& microphone, const ZytOIDRefBase& sound);
  static void loseSound(const ZytOIDRefBase& microphone, const ZytOIDRefBase& sound);
  // The room for hearing the sound, taken before the hearing as hearing it
  // after `extra` new sounds would take it: 0 when it is heard already (or
  // without world sound), 1 when the room is there, -1 for want of memory.
  static s32 roomToHear(const ZytOIDRefBase& microphone, const ZytOIDRefBase& sound, u32 extra);
};

class ZytAmbientSoundRegistry {
public:
  virtual ~ZytAmbientSoundRegistry() {}
  // The ambient sound linked to the environment, or null.
  virtual ZytOIDRef<> ambientSound(const ZytOIDRefBase& environment) = 0;
  // Forgets the environment.
  virtual void remove(const ZytOIDRefBase& environment) = 0;

  static ZytAmbientSoundRegistry* instance();
};

class ZytAudioEffectRegistry {
public:
  virtual ~ZytAudioEffectRegistry() {}
  // The audio effect linked to the environment (null when none).
  virtual void environmentEffect(const ZytOIDRefBase& environment, ZytOIDRefBase& effect) = 0;
  virtual void removeEnvironment(const ZytOIDRefBase& environment) = 0;

  static ZytAudioEffectRegistry* instance();
};

}  // namespace World
