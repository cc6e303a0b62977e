// World sound's start-up: the world's calls into world sound go through
// the service table, filled here.
#include "sound/soundmodule.h"

#include "residency/soundhooks.h"
#include "sound/effect.h"
#include "sound/simplesound.h"
#include "sound/soundmgr.h"
#include "sound/soundobj.h"
#include "world/services.h"
#include "world/worldref.h"

namespace {

// Asks instance() at each call and keeps no pointer here: the manager is built by the first call
// that needs it, not by the installation at start-up.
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

// A result of 0 covers two cases: the reference did not load as a microphone, or the microphone
// hears the sound already. Neither needs room. The values 1 and -1 come from the microphone
// itself.
s32 roomToHear(const ZytOIDRefBase& microphone, const ZytOIDRefBase& sound, u32 extra) {
  StorablePtr hold;
  ZytMicrophone* m = microphoneOf(microphone, hold);
  return m ? m->roomToHear(sound, extra) : 0;
}

World::ZytAmbientSoundRegistry* ambientSounds() { return ZytAmbientSoundRegistry::instance(); }
World::ZytAudioEffectRegistry* audioEffects() { return ZytAudioEffectRegistry::instance(); }

// The sample of a simple sound as it is loaded: made, then let go of (the
// cache keeps it).
void allocateSimpleBuffer(ZytStorableBase* object) {
  ZytSimpleSound* s = dynamic_cast<ZytSimpleSound*>(object);
  if (!s) return;
  WorldSound::ComRef<Audio::Buffer2> buffer;
  s->allocateBuffer(buffer.out());
}

// On false, name and kind keep whatever the caller had in them.
bool simpleSource(ZytStorableBase* object, String& name, u32& kind) {
  const ZytSimpleSound* s = dynamic_cast<const ZytSimpleSound*>(object);
  if (!s) return false;
  name = String(s->sourceName());
  kind = (u32)s->sourceKind();
  return true;
}

void allocateSoundBuffers(ZytStorableBase* object) {
  if (ZytSound* s = dynamic_cast<ZytSound*>(object)) s->allocateBuffers();
}

void installResidencyHooks() {
  ResidencySoundHooks& hooks = residencySoundHooks();
  hooks.allocateBuffer = &allocateSimpleBuffer;
  hooks.source = &simpleSource;
  hooks.allocateBuffers = &allocateSoundBuffers;
}

// The constructor of the static object below does the installation during static initialisation.
// It stores function pointers and builds no manager or registry, so it does not depend on the
// audio side being ready.
struct InstallWorldSound {
  InstallWorldSound() {
    installWorldSoundServices();
    installResidencyHooks();
  }
} s_install;

}  // namespace

// Fills these six entries and leaves the residency hooks alone. A repeated call writes the same
// pointers again, so it can be used to put the table back.
void installWorldSoundServices() {
  World::Services& s = World::services();
  s.soundManager = &soundManager;
  s.hearSound = &hear;
  s.loseSound = &lose;
  s.roomToHear = &roomToHear;
  s.ambientSounds = &ambientSounds;
  s.audioEffects = &audioEffects;
}
