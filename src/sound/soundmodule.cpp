// World sound's start-up: the world's calls into world sound go through
// the service table, filled here.
#include "sound/soundmodule.h"

#include "sound/effect.h"
#include "sound/soundmgr.h"
#include "sound/soundobj.h"
#include "world/services.h"
#include "world/worldref.h"

namespace {

World::ZytSoundManager* soundManager() { return ZytSoundManager::instance(); }

// The microphone of a record, loaded.
ZytMicrophone* microphoneOf(const ZytOIDRefBase& microphone, StorablePtr& hold) {
  return loadAs<ZytMicrophone>(microphone, hold);
}

void hear(const ZytOIDRefBase& microphone, const ZytOIDRefBase& sound) {
  StorablePtr hold;
  if (ZytMicrophone* m = microphoneOf(microphone, hold)) m->hearSound(sound);
}

void lose(const ZytOIDRefBase& microphone, const ZytOIDRefBase& sound) {
  StorablePtr hold;
  if (ZytMicrophone* m = microphoneOf(microphone, hold)) m->loseSound(sound);
}

World::ZytAmbientSoundRegistry* ambientSounds() { return ZytAmbientSoundRegistry::instance(); }
World::ZytAudioEffectRegistry* audioEffects() { return ZytAudioEffectRegistry::instance(); }

struct InstallWorldSound {
  InstallWorldSound() { installWorldSoundServices(); }
} s_install;

}  // namespace

void installWorldSoundServices() {
  World::Services& s = World::services();
  s.soundManager = &soundManager;
  s.hearSound = &hear;
  s.loseSound = &lose;
  s.ambientSounds = &ambientSounds;
  s.audioEffects = &audioEffects;
}
