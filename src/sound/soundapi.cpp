/*
 * Turns calls on the public sound handles into calls on the stored objects behind them. A method
 * first resolves its handle; getters then answer a zero, false or null handle if that fails, while
 * setters and play return the failure code. Stopping and asking whether something plays go through
 * loadedImpl() instead, so they never load an object just to find it silent. Audio effects are not
 * kept in the sounds but in the effect registry, which effectHandle() reads and effectTarget()
 * prepares for writing. Most checks of values are left to the objects, but the sign of a volume is
 * checked here.
 */
#include "sound/soundapi.h"

#include <new>

#include "api/zyimp.h"
#include "clip/clip.h"
#include "kernel/store/oidinfo.h"
#include "sound/effect.h"
#include "sound/simplesound.h"
#include "sound/soundmgr.h"
#include "sound/soundobj.h"
#include "sound/speakerset.h"
#include "utils/result.h"

namespace Zy {

namespace {

const char kSource[] = "soundapi";
const char kPositiveVolume[] = "Audio volume is in decibels and hence expressed with negative values";

// Can be null. effectHandle() and effectTarget() test for that, and the setAudioEffect methods
// rely on the test in effectTarget().
ZytAudioEffectRegistry* effects() { return ZytAudioEffectRegistry::instance(); }

// Positive decibels are refused.
bool refusedVolume(float dB) {
  // -6 and 0 pass, 3 is logged and refused. The comparison is false for NaN, so that is refused as
  // well. Raising the error code is left to the caller.
  if (dB <= 0.0f) return false;
  ZY_SOUND_ERROR("%s", kPositiveVolume);
  return true;
}

// The object when it is loaded now (null when it is not); nothing is
// loaded. A handle that does not resolve answers its code.
template <typename T>
ZyResult loadedImpl(const SidHandle& handle, T*& out) {
  // Cleared first because callers decide by the pointer: an object that is not loaded gives a
  // success code together with a null pointer.
  out = nullptr;
  const ZytOIDRefBase* record = nullptr;
  const ZyResult r = SidTable::instance().resolveRef(handle.sid(), record, true);
  // This must come before resolveAs(), which is reached only for an object that is already loaded.
  if (ZY_FAILED(r) || !(*record)->isLoaded()) return r;
  return resolveAs(handle, out);
}

// The three kinds of sound differ only in the registry getter, which is passed in as a member
// pointer. With a null object or no registry the reference stays empty and the handle is made from
// that, so callers can pass the result of implOf() unchecked.
AudioEffect effectHandle(ZyResult (ZytAudioEffectRegistry::*getter)(const ZytStorableBase*, ZytOIDRef<>&),
                         const ZytStorableBase* object) {
  ZytOIDRef<> effect;
  ZytAudioEffectRegistry* registry = effects();
  if (object && registry) (registry->*getter)(object, effect);
  return handleFor<AudioEffect>(effect);
}

// The handle's implementation and the effect's record, for setters.
template <typename T>
ZyResult effectTarget(const SidHandle& handle, const AudioEffect& effect, T*& object, ZytOIDRef<>& effectRef) {
  // The sound's handle is resolved before the effect's, so when both are bad the caller gets the
  // sound's code.
  const ZyResult r = resolveAs(handle, object);
  if (ZY_FAILED(r)) return r;
  if (!effects()) return ZY_E_OUTOFMEMORY;
  const ZytOIDRefBase* record = nullptr;
  const ZyResult found = SidTable::instance().resolveRef(effect.sid(), record, false);
  effectRef = *record;
  return found;
}

}  // namespace

AudioEffect AudioEffect::cast(const Object& object) { return castExact<AudioEffect>(object, TYPE_AUDIO_EFFECT); }

// ---- sounds ---------------------------------------------------------------------

Sound::Sound(const char* name) { adoptSid(findNamedSid(name, storedClassName<ZytSound>())); }

Sound Sound::create(const char* name, const Database& database) {
  return createObject<Sound>(name, storedClassName<ZytSound>(), database, INTERN_PLAIN, [] { return new (std::nothrow) ZytSound(); });
}

Sound Sound::find(const char* name) { return findByName<Sound>(name, storedClassName<ZytSound>()); }

float Sound::minDistance() const {
  // A null object answers 0, so the result alone does not tell an unresolved handle from a
  // distance of 0. The other float getters here work the same way.
  const ZytSound* s = implOf<ZytSound>(*this);
  return s ? s->minDistance() : 0.0f;
}
float Sound::maxDistance() const {
  const ZytSound* s = implOf<ZytSound>(*this);
  return s ? s->maxDistance() : 0.0f;
}
float Sound::fadeInTime() const {
  const ZytSound* s = implOf<ZytSound>(*this);
  return s ? s->fadeInTime() : 0.0f;
}
float Sound::fadeOutTime() const {
  const ZytSound* s = implOf<ZytSound>(*this);
  return s ? s->fadeOutTime() : 0.0f;
}

ZyResult Sound::setMinDistance(float d) const {
  ZytSound* s = nullptr;
  const ZyResult r = resolveAs(*this, s);
  // The object pointer may be used only after a successful resolve; a failure code is passed on
  // unchanged.
  return ZY_FAILED(r) ? r : s->setMinDistance(d);
}
ZyResult Sound::setMaxDistance(float d) const {
  ZytSound* s = nullptr;
  const ZyResult r = resolveAs(*this, s);
  return ZY_FAILED(r) ? r : s->setMaxDistance(d);
}
ZyResult Sound::setFadeTimes(float fadeIn, float fadeOut) const {
  ZytSound* s = nullptr;
  const ZyResult r = resolveAs(*this, s);
  return ZY_FAILED(r) ? r : s->setFadeTimes(fadeIn, fadeOut);
}

AudioEffect Sound::audioEffect() const {
  return effectHandle(&ZytAudioEffectRegistry::soundEffect, implOf<ZytSound>(*this));
}

ZyResult Sound::setAudioEffect(const AudioEffect& effect) const {
  ZytSound* s = nullptr;
  ZytOIDRef<> e;
  const ZyResult r = effectTarget(*this, effect, s, e);
  // effectTarget() succeeds only when there is a registry, so effects() is used here without
  // another null test. A false answer from the registry is turned into an out of memory error.
  if (ZY_SUCCEEDED(r) && !effects()->setSoundEffect(s, e)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  return r;
}

SampleIterator Sound::sampleIterator() const {
  ZytSound* s = implOf<ZytSound>(*this);
  return s ? handleFor<SampleIterator>(s->sampleIterator()) : SampleIterator();
}

Sound Sound::cast(const Object& object) { return castExact<Sound>(object, TYPE_SOUND); }

// ---- simple sounds -------------------------------------------------------------------

SimpleSound::SimpleSound(const char* name) { adoptSid(findNamedSid(name, storedClassName<ZytSimpleSound>())); }

SimpleSound SimpleSound::create(const char* name, const Database& database) {
  // The factory uses the nothrow form of new, so running out of memory gives createObject() a null
  // pointer and not an exception.
  return createObject<SimpleSound>(name, storedClassName<ZytSimpleSound>(), database, INTERN_PLAIN,
                                   [] { return new (std::nothrow) ZytSimpleSound(); });
}

SimpleSound SimpleSound::createFromFile(const char* path) {
  ZytSimpleSound* s = new (std::nothrow) ZytSimpleSound();
  // The constructor cannot return a failure, so a null record is tested as well as a null object.
  // Deleting a null pointer does nothing, so one branch serves both cases.
  if (!s || s->record().isNull()) {
    delete s;
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return SimpleSound();
  }
  // Held here: letting go of the record alone deletes the new sound.
  const ZytOIDRef<> record(s->record());
  // On failure the local reference goes out of scope and takes the new sound with it, so nothing
  // needs deleting here. On success the handle is made while that reference still holds the sound.
  if (ZY_FAILED(s->setSource(path, ZytSimpleSound::SOURCE_FILE))) return SimpleSound();
  return handleFor<SimpleSound>(record);
}

SimpleSound SimpleSound::find(const char* name) {
  return findByName<SimpleSound>(name, storedClassName<ZytSimpleSound>());
}

SoundSample SimpleSound::sample() const {
  const ZytSimpleSound* s = implOf<ZytSimpleSound>(*this);
  // A sound that plays a file has a name too, but it is a path and must not be looked up as a
  // clip.
  if (!s || s->sourceKind() != ZytSimpleSound::SOURCE_CLIP || !s->sourceName()) return SoundSample();
  const Clip clip = Clip::find(s->sourceName(), "audio");
  // The name may refer to a clip that cannot be found; the answer is then the empty description
  // and not one with a dangling name.
  return clip.isValid() ? SoundSample(clip) : SoundSample();
}

ZyResult SimpleSound::setSample(SoundSample sample) const {
  ZytSimpleSound* s = nullptr;
  const ZyResult r = resolveAs(*this, s);
  if (ZY_FAILED(r)) return r;
  // A sample that does not exist clears the name, and either way the sound becomes one that plays
  // a clip, even if it played a file before. The String returned by name() lives until the end of
  // this statement, long enough for setSource() to copy its text.
  return s->setSource(sample.exists() ? sample.name().text() : nullptr, ZytSimpleSound::SOURCE_CLIP);
}

ZyResult SimpleSound::fileName(String* out) const {
  ZytSimpleSound* s = nullptr;
  const ZyResult r = resolveAs(*this, s);
  if (ZY_FAILED(r)) return r;
  // Tested after the handle, so a bad handle is reported first even when out is null as well.
  if (!out) return ZY_E_INVALIDARG;
  if (s->sourceKind() != ZytSimpleSound::SOURCE_FILE) {
    ZY_SOUND_ERROR("this Zy::SimpleSound uses a Zy::Clip, not a file");
    return Utils::raiseError(ZY_E_FAIL);
  }
  // sourceName() is null when no name is set; the caller's string then becomes empty.
  out->assign(s->sourceName() ? s->sourceName() : "");
  return ZY_OK;
}

float SimpleSound::volume() const {
  const ZytSimpleSound* s = implOf<ZytSimpleSound>(*this);
  return s ? s->volume() : 0.0f;
}
float SimpleSound::fadeInTime() const {
  const ZytSimpleSound* s = implOf<ZytSimpleSound>(*this);
  return s ? s->fadeInTime() : 0.0f;
}
float SimpleSound::fadeOutTime() const {
  const ZytSimpleSound* s = implOf<ZytSimpleSound>(*this);
  return s ? s->fadeOutTime() : 0.0f;
}

ZyResult SimpleSound::setVolume(float dB) const {
  ZytSimpleSound* s = nullptr;
  const ZyResult r = resolveAs(*this, s);
  if (ZY_FAILED(r)) return r;
  // ZytSimpleSound::setVolume() takes any value, so this is where positive decibels are stopped.
  // Nothing has been changed at this point, and the old volume stays.
  if (refusedVolume(dB)) return Utils::raiseError(ZY_E_INVALIDARG);
  return s->setVolume(dB);
}

ZyResult SimpleSound::setFadeTimes(float fadeIn, float fadeOut) const {
  ZytSimpleSound* s = nullptr;
  const ZyResult r = resolveAs(*this, s);
  // Negative times are refused by the object itself, so no check is needed here.
  return ZY_FAILED(r) ? r : s->setFadeTimes(fadeIn, fadeOut);
}

AudioEffect SimpleSound::audioEffect() const {
  return effectHandle(&ZytAudioEffectRegistry::simpleSoundEffect, implOf<ZytSimpleSound>(*this));
}

ZyResult SimpleSound::setAudioEffect(const AudioEffect& effect) const {
  ZytSimpleSound* s = nullptr;
  ZytOIDRef<> e;
  const ZyResult r = effectTarget(*this, effect, s, e);
  if (ZY_SUCCEEDED(r) && !effects()->setSimpleSoundEffect(s, e)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  return r;
}

ZyResult SimpleSound::play(bool loop) const {
  ZytSimpleSound* s = nullptr;
  const ZyResult r = resolveAs(*this, s);
  // The flag becomes 1 or 0. Only with 0 does playAt() work out where the fade-out starts.
  return ZY_FAILED(r) ? r : s->play(loop ? 1 : 0);
}

ZyResult SimpleSound::stop() const {
  ZytSimpleSound* s = nullptr;
  const ZyResult r = loadedImpl(*this, s);
  // A null object with a success code means the sound is not loaded and so has nothing to stop;
  // the code is returned as it is.
  return s ? s->stop() : r;
}

bool SimpleSound::isPlaying() const {
  ZytSimpleSound* s = nullptr;
  // The code can be ignored because the pointer stays null on failure, which the next line answers
  // with false.
  loadedImpl(*this, s);
  return s && s->isPlaying();
}

SimpleSound SimpleSound::cast(const Object& object) { return castExact<SimpleSound>(object, TYPE_SIMPLE_SOUND); }

// ---- sound instances --------------------------------------------------------------

SoundInstance::SoundInstance(const char* name) {
  adoptSid(findNamedSid(name, storedClassName<ZytSoundInstance>()));
}

SoundInstance SoundInstance::create(const char* name, const Sound& sound, const Object& group,
                                    const Database& database) {
  ZytOIDRef<> soundRef, groupRef;
  // The sound is checked before the group, and the first failure ends the call before anything has
  // been created.
  if (ZY_FAILED(refCastRequired(TYPE_SOUND, sound, soundRef))) return SoundInstance();
  if (ZY_FAILED(refCastRequired(TYPE_MOVER, group, groupRef))) return SoundInstance();
  // Made under its group: one that cannot be entered is taken off again.
  return createLinked<SoundInstance, ZytSoundInstance>(
      name, storedClassName<ZytSoundInstance>(), database, INTERN_PLAIN, groupRef,
      [&] { return new (std::nothrow) ZytSoundInstance(groupRef, soundRef); },
      [](ZytSoundInstance* s) { s->setParent(ZytOIDRef<>()); });
}

SoundInstance SoundInstance::find(const char* name) {
  return findByName<SoundInstance>(name, storedClassName<ZytSoundInstance>());
}

Sound SoundInstance::sound() const {
  const ZytSoundInstance* s = implOf<ZytSoundInstance>(*this);
  // The instance keeps its sound as its geometry reference, so that is what the handle is made
  // from.
  return s ? handleFor<Sound>(s->geomRef()) : Sound();
}

bool SoundInstance::isPolyphonic() const {
  const ZytSoundInstance* s = implOf<ZytSoundInstance>(*this);
  return s && s->isPolyphonic();
}

ZyResult SoundInstance::setPolyphonic(bool polyphonic) const {
  ZytSoundInstance* s = nullptr;
  const ZyResult r = resolveAs(*this, s);
  return ZY_FAILED(r) ? r : s->setPolyphonic(polyphonic ? 1 : 0);
}

float SoundInstance::volume() const {
  const ZytSoundInstance* s = implOf<ZytSoundInstance>(*this);
  // 0 is also the highest volume setVolume() accepts, so it does not show whether the handle
  // resolved.
  return s ? s->volume() : 0.0f;
}

ZyResult SoundInstance::setVolume(float dB) const {
  ZytSoundInstance* s = nullptr;
  const ZyResult r = resolveAs(*this, s);
  if (ZY_FAILED(r)) return r;
  // Checked after the handle and before the object is touched, as for simple sounds.
  if (refusedVolume(dB)) return Utils::raiseError(ZY_E_INVALIDARG);
  return s->setVolume(dB);
}

AudioEffect SoundInstance::audioEffect() const {
  return effectHandle(&ZytAudioEffectRegistry::instanceEffect, implOf<ZytSoundInstance>(*this));
}

ZyResult SoundInstance::setAudioEffect(const AudioEffect& effect) const {
  ZytSoundInstance* s = nullptr;
  ZytOIDRef<> e;
  const ZyResult r = effectTarget(*this, effect, s, e);
  // The registry was already found by effectTarget(), so a false answer here means the entry could
  // not be stored.
  if (ZY_SUCCEEDED(r) && !effects()->setInstanceEffect(s, e)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  return r;
}

ZyResult SoundInstance::play(s32 number, s32 loopMode, s32 disposal) const {
  ZytSoundInstance* s = nullptr;
  ZyResult r = resolveAs(*this, s);
  if (ZY_FAILED(r)) return r;
  // Playing comes first, so an instance that fails to start is never handed over for disposal.
  r = s->play(number, loopMode);
  if (ZY_FAILED(r)) return r;
  if (disposal != 0) {
    // The speaker set of the running screen takes the disposal request. If the client, the screen
    // or the set is missing, the sound plays on and no disposal is recorded.
    ZytSoundClient* client = ZytSoundClient::installed();
    ZytSoundScreen* screen = client ? client->runningScreen() : nullptr;
    ZytSpeakerSet* speakers = screen ? screen->speakerSet() : nullptr;
    // A sound that plays is disposed of as asked: without memory for that
    // it does not play.
    if (speakers && !speakers->addSoundInstance(*this, disposal)) {
      // Takes back the play started above, so the error is not returned with the sound still
      // running.
      s->stop();
      return Utils::raiseError(ZY_E_OUTOFMEMORY);
    }
  }
  return ZY_OK;
}

ZyResult SoundInstance::stop() const {
  ZytSoundInstance* s = nullptr;
  const ZyResult r = loadedImpl(*this, s);
  // As for simple sounds, an instance that is not loaded is left unloaded and the code from
  // loadedImpl() is the answer.
  return s ? s->stop() : r;
}

bool SoundInstance::isPlaying() const {
  ZytSoundInstance* s = nullptr;
  loadedImpl(*this, s);
  return s && s->isPlaying();
}

SoundInstance SoundInstance::cast(const Object& object) {
  return castExact<SoundInstance>(object, TYPE_SOUND_INSTANCE);
}

}  // namespace Zy
