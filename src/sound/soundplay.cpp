// Sound instances and their playback: play states per sound number, one
// positional audio sound per microphone that hears a state, run once per
// frame microphone by microphone.
#include <new>

#include "sound/effect.h"
#include "sound/soundmgr.h"
#include "sound/soundobj.h"
#include "sys/ps2/sysclock.h"
#include "utils/allocator.h"
#include "utils/result.h"
#include "world/cell.h"
#include "world/mover.h"
#include "world/worldref.h"

// Drives sounds in two stages: play() and stop() mark states and raise a request, and
// updateMicrophone() later acts on those marks for one microphone at a time. A state holds a
// shared buffer, a start time and a list of playbacks keyed by microphone, so a microphone that
// arrives late can join the clip midway. clearRequests() has to follow the microphone updates,
// because a lowered request means there is nothing left to start. A sound that is fading out when
// its playback is released goes to the manager, which lets the fade outlive the state. Indexes and
// references into the state list are short-lived, since several methods remove entries while
// walking it.
ZY_DECLARE_STORED(ZytSoundInstance, "LZytBody;",
                  ZY_FIELD("F", m_volume),
                  ZY_FIELD("I", m_polyphonic),
                  ZY_TRANSIENT("*B", m_states),
                  ZY_TRANSIENT("*B", m_record))

namespace {

const char kSource[] = "soundobj";

ZytSoundManager* manager() { return ZytSoundManager::instance(); }

Utils::TimeValue now() { return Utils::ScaledClock::global().now(); }

Utils::TimeValue operator-(const Utils::TimeValue& a, const Utils::TimeValue& b) {
  return Utils::TimeValue(a.value - b.value);
}

// Cuts a pointer down to 32 bits for the %x in the traces. It is a label only: on a 64-bit
// platform two objects could share one.
u32 id(const void* p) { return (u32)(uintptr_t)p; }

// Both levels are in decibels, so they add where plain gains would multiply: a microphone at -6
// and an instance at -4 give -10.
float targetVolume(const ZytMicrophone* m, float instanceVolume) { return m->volume() + instanceVolume; }

}  // namespace

// ---- life cycle -------------------------------------------------------------

ZytSoundInstance::ZytSoundInstance(const ZytOIDRefBase& parent, const ZytOIDRefBase& sound)
    : ZytBody(parent, sound), m_volume(0.0f), m_polyphonic(0), m_states(nullptr), m_record(nullptr) {
  setSoundEmitter(true);
  setLightable(false);
}

// Sets no emitter or light flags, unlike the constructor above. States and record start out null
// here too, and play() makes them on demand.
ZytSoundInstance::ZytSoundInstance(const OID* id)
    : ZytBody(id), m_volume(0.0f), m_polyphonic(0), m_states(nullptr), m_record(nullptr) {}

ZytSoundInstance::~ZytSoundInstance() {
  ZytSoundManager::dropHeldRecord(m_record);
  m_record = nullptr;
  if (!record().isNull()) {
    if (ZytAudioEffectRegistry* effects = ZytAudioEffectRegistry::instance()) effects->removeInstance(record());
  }
  // Comes last, but needs neither m_record nor the registry: releasing a playback uses just its
  // own fields and the manager.
  dropStates();
}

// Lets go of the sound but leaves the entry in its list. A fading sound is handed to the manager
// before the reference is dropped; the other order would leave nothing to hand over.
void ZytSoundInstance::releasePlayback(MicrophonePlayback& p) {
  if (p.fading && p.sound) {
    if (ZytSoundManager* m = ZytSoundManager::existing()) m->keepFading(p.sound.get());
  }
  p.sound.reset();
  p.fading = 0;
}

// Releases before removing, so that a fade is not lost with the entry. References to this playback
// are dead afterwards.
void ZytSoundInstance::removePlayback(SoundPlayState& s, u32 index) {
  releasePlayback(s.playbacks[index]);
  s.playbacks.removeAt(index);
}

// Takes the state's playbacks with it, whichever microphone they belong to. Callers walking the
// list must look at the same index again, as the next state now sits there.
void ZytSoundInstance::removeState(u32 index) {
  SoundPlayState& s = (*m_states)[index];
  for (u32 i = 0; i < s.playbacks.count(); ++i) releasePlayback(s.playbacks[i]);
  m_states->removeAt(index);
}

// Removes from the end, so no remaining state has to move, and leaves m_states null for play() to
// create again.
void ZytSoundInstance::dropStates() {
  if (!m_states) return;
  while (m_states->count()) removeState(m_states->count() - 1);
  delete m_states;
  m_states = nullptr;
}

// Returns the held record or asks the manager for one for the sound in geomRef(). The result is
// null if there is no manager or it makes no record.
ZytSoundRecord* ZytSoundInstance::takeRecord() {
  // A record that the manager gave up at shutdown is stale: a fresh one.
  if (m_record && !m_record->inManager) {
    ZytSoundManager::dropHeldRecord(m_record);
    m_record = nullptr;
  }
  ZytSoundManager* m = m_record ? nullptr : manager();
  if (m) m_record = m->createSoundRecord(geomRef());
  return m_record;
}

// Makes a second instance of the same sound under another parent, with the same volume, polyphony,
// flags and own effect. Play states are not copied, so the new one has nothing playing.
ZyResult ZytSoundInstance::createInstance(ZytOIDRef<>& out, const ZytOIDRefBase& parent) {
  ZytAudioEffectRegistry* effects = ZytAudioEffectRegistry::instance();
  if (!effects) return ZY_E_OUTOFMEMORY;
  ZytSoundInstance* s = new (std::nothrow) ZytSoundInstance(parent, geomRef());
  // An object without a record cannot be referred to through out, so it counts as a failed
  // allocation. It is deleted by hand because no StorablePtr holds it yet.
  if (!s || s->record().isNull()) {
    delete s;
    return ZY_E_OUTOFMEMORY;
  }
  StorablePtr hold(s);
  s->setPolyphonic(m_polyphonic);
  s->setVolume(m_volume);
  s->setAllFlags(capsFlags());
  ZytOIDRef<> effect;
  // Copies an effect only if this instance has its own; otherwise the new one finds its effect
  // through the later steps of playEffect().
  if (ZY_SUCCEEDED(effects->instanceEffect(this, effect)) && !effect.isNull()) effects->setInstanceEffect(s, effect);
  out = s->record();
  return ZY_OK;
}

// Gives an empty string, not null, when there is no record or the index lies outside its names,
// since the result goes straight into %s.
const char* ZytSoundInstance::clipName(const SoundPlayState& s) const {
  if (!m_record || s.soundIndex < 0 || (u32)s.soundIndex >= m_record->clipNames.count()) return "";
  return m_record->clipNames[(u32)s.soundIndex].cStr();
}

// ---- settings -------------------------------------------------------------------

ZyResult ZytSoundInstance::setVolume(float dB) {
  // An unchanged value returns before setModified(), so the object is not marked as changed for
  // nothing.
  if (dB == m_volume) return ZY_OK;
  m_volume = dB;
  for (u32 i = 0; i < stateCount(); ++i) {
    SoundPlayState& s = (*m_states)[i];
    // States that are not sounding yet need no push: startPlayback() reads m_volume when it starts
    // them.
    if (!s.active || !s.playingCount) continue;
    for (u32 k = 0; k < s.playbacks.count(); ++k) {
      MicrophonePlayback& p = s.playbacks[k];
      // The playback's reference may no longer lead to a microphone; without its level there is no
      // target to compute, so that playback is skipped.
      const ZytMicrophone* m = p.microphone.as<ZytMicrophone>();
      if (p.sound && m) p.sound->setVolume(targetVolume(m, dB));
    }
  }
  setModified(true);
  return ZY_OK;
}

// Affects later calls of play() only; states that already overlap are left running.
ZyResult ZytSoundInstance::setPolyphonic(u32 flag) {
  if (flag == m_polyphonic) return ZY_OK;
  m_polyphonic = flag;
  setModified(true);
  return ZY_OK;
}

// ---- play and stop --------------------------------------------------------------

ZyResult ZytSoundInstance::play(s32 index, s32 loopMode) {
  // Without polyphony, active states are asked to stop and a state with the same sound number is
  // used again. With 0 playing, play(2) leaves state 0 at active 0 and request 1 and adds a state
  // for 2. With polyphony the search is skipped and each call adds a state.
  SoundPlayState* reused = nullptr;
  if (!m_polyphonic) {
    for (u32 i = 0; i < stateCount(); ++i) {
      SoundPlayState& s = (*m_states)[i];
      if (s.active) {
        s.active = 0;
        s.request = 1;
      }
      if (s.soundIndex == index) reused = &s;
    }
  }
  if (!reused) {
    ZytSoundManager* m = manager();
    if (!m) return ZY_E_OUTOFMEMORY;
    // The count of refused requests is compared afterwards to tell a null caused by lack of memory
    // from another failure.
    const u32 refused = Utils::Allocator::refusedRequests();
    ZytSoundRecord* record = takeRecord();
    if (!record) return Utils::refusedSince(refused) ? ZY_E_OUTOFMEMORY : ZY_E_FAIL;
    WorldSound::ComRef<Audio::Buffer2> buffer;
    const ZyResult r = m->allocateInstanceBuffers(record, index, buffer.out());
    if (ZY_FAILED(r)) return r;
    // The call can succeed and still deliver no buffer. This must be caught before the state is
    // added, as buffer->duration() is read below.
    if (!buffer) {
      ZY_SOUND_WARNING_AT(kSource, 565, "Failed to create audio buffer");
      return Utils::raiseError(ZY_E_FAIL);
    }
    if (!m_states) m_states = new (std::nothrow) States();
    if (!m_states) return ZY_E_OUTOFMEMORY;
    if (!m_states->resize(m_states->count() + 1)) return ZY_E_OUTOFMEMORY;
    // Taken after resize(), which may move the states; a pointer from before it could be stale.
    reused = &(*m_states)[m_states->count() - 1];
    reused->soundIndex = index;
    reused->buffer = buffer;
    // The trip through TimeValue rounds the length to the clock's resolution, the one in which
    // isPlaying() compares it.
    reused->duration = Utils::TimeValue::fromSeconds(buffer->duration()).toSeconds();
  }
  // This is the moment of the request, not of the first audible sample. startPlayback() uses the
  // gap between the two as its offset into the clip.
  reused->startTime = now();
  reused->loopMode = loopMode;
  reused->request = 1;
  reused->active = 1;
  reused->playingCount = 0;
  return ZY_OK;
}

// Touches no audio sound: the marked states fade or stop in the next updateMicrophone(). States
// already inactive are passed over, so their request is not raised again.
ZyResult ZytSoundInstance::stop() {
  for (u32 i = 0; i < stateCount(); ++i) {
    SoundPlayState& s = (*m_states)[i];
    if (!s.active) continue;
    s.active = 0;
    s.request = 1;
  }
  return ZY_OK;
}

// A one-shot that no microphone hears still counts as playing until its length has passed. States
// found to be over are made inactive along the way, so the query changes the object.
bool ZytSoundInstance::isPlaying() {
  bool scaleKnown = false, scaled = false;
  float factor = 1.0f;
  for (u32 i = 0; i < stateCount(); ++i) {
    SoundPlayState& s = (*m_states)[i];
    if (!s.active) continue;
    if (s.playingCount != 0 || s.loops()) return true;
    Utils::TimeValue elapsed = now() - s.startTime;
    // The scale means a walk through effects, so it is looked up at most once per call and only
    // when a silent one-shot needs it.
    if (!scaleKnown) {
      scaled = timeScale(&factor);
      scaleKnown = true;
    }
    // With a factor of 0.5, 4 seconds on the clock count as 2, so a clip of 3 seconds is still
    // playing.
    if (scaled) elapsed *= Utils::TimeValue::fromSeconds(factor);
    if (elapsed < Utils::TimeValue::fromSeconds(s.duration)) return true;
    s.active = 0;
  }
  return false;
}

// Goes from the parent mover to its current cell, to that cell's environment, to the effect
// registered for it. A missing link gives a null reference. The two holds keep mover and cell
// loaded during the lookup.
ZytOIDRef<> ZytSoundInstance::environmentEffectOfMover() {
  ZytOIDRef<> effect;
  StorablePtr moverHold, cellHold;
  ZytMover* mover = loadAs<ZytMover>(parentRef(), moverHold);
  ZytCell* cell = mover ? loadAs<ZytCell>(mover->currentCell(), cellHold) : nullptr;
  ZytAudioEffectRegistry* effects = ZytAudioEffectRegistry::instance();
  if (effects && cell && !cell->environment().isNull())
    effects->effectOfRecord(ZytAudioEffectRegistry::KIND_ENVIRONMENT, cell->environment(), effect);
  return effect;
}

// Searches like playEffect() but leaves out the microphone's effect, as the answer concerns the
// sound and not one listener. On false, factor is untouched, so callers set it to 1 first.
bool ZytSoundInstance::timeScale(float* factor) {
  ZytOIDRef<> effect;
  if (ZytAudioEffectRegistry* effects = ZytAudioEffectRegistry::instance()) effects->instanceEffect(this, effect);
  if (effect.isNull() && m_record) effect = m_record->effect;
  if (effect.isNull() && !parentRef().isNull()) effect = environmentEffectOfMover();
  StorablePtr hold;
  ZytAudioEffect* e = loadAs<ZytAudioEffect>(effect, hold);
  if (!e || e->type() != ZytAudioEffect::TYPE_FLOAT) return false;
  if (factor) *factor = e->floatParameter(0, 0);
  return true;
}

// ---- the frame --------------------------------------------------------------------

ZytOIDRef<> ZytSoundInstance::playEffect(ZytMicrophone* microphone, ZytEnvironmentEffectCache& cache) {
  // The most specific effect wins: the instance's own, then the sound record's, then the
  // microphone's, then that of the environment. A later source is asked only while the result is
  // still null.
  ZytAudioEffectRegistry* effects = ZytAudioEffectRegistry::instance();
  ZytSoundManager* m = manager();
  ZytOIDRef<> effect;
  if (effects) effects->instanceEffect(this, effect);
  if (effect.isNull() && m_record) effect = m_record->effect;
  if (effect.isNull() && effects) effects->microphoneEffect(microphone, effect);
  if (effect.isNull() && m) m->environmentEffect(cache, parentRef(), effect);
  return effect;
}

void ZytSoundInstance::place(Audio::Sound3D2* sound, ZytMover* microphoneMover, const Vec3f& microphoneVelocity) {
  StorablePtr hold;
  ZytMover* mover = loadAs<ZytMover>(parentRef(), hold);
  if (mover) {
    // The position is given relative to the microphone's mover; without one a null reference is
    // passed.
    sound->setPosition(mover->getPositionRelativeTo(microphoneMover ? microphoneMover->record() : ZytOIDRef<>()));
    const Vec3f v = mover->bodyList() ? mover->bodyList()->smoothedVelocity : Vec3f{0, 0, 0};
    // Only relative motion counts: a sound at 5 along x and a microphone at 2 give 3, and two that
    // move together give 0.
    sound->setVelocity(Vec3f{v.x - microphoneVelocity.x, v.y - microphoneVelocity.y, v.z - microphoneVelocity.z});
  }
  // Written on each call, so a changed distance in the record reaches a sound that is already
  // playing.
  if (m_record) {
    sound->setMinDistance(m_record->minDistance);
    sound->setMaxDistance(m_record->maxDistance);
  }
}

// Starts one microphone's sound at the point the clip has reached by now. On false p.sound has
// been dropped, so the caller's raw pointer to it must not be used again.
bool ZytSoundInstance::startPlayback(SoundPlayState& s, MicrophonePlayback& p, ZytMicrophone* m,
                                     Audio::Context2* context, u32 stateIndex, u32 playbackIndex) {
  Audio::Sound3D2* sound = p.sound.get();
  if (!s.buffer || !s.buffer->isLoaded()) {
    p.sound.reset();
    ZY_SOUND_WARNING_AT(kSource, 816, "sound cache overflow, sound stopped for clip '%s'", clipName(s));
    debugTrace("sound", 1, "sound %x (clip '%s') dropped for %x (state %d, playback %d)", id(this), clipName(s), id(m),
               (int)stateIndex, (int)playbackIndex);
    return false;
  }
  sound->setContext(context);
  const Utils::TimeValue t0 = now();
  float t = (t0 - s.startTime).toSeconds();
  const float d = sound->getDuration();
  // Wraps the offset into the current round of the loop: a 3 second clip asked for 10 seconds ago
  // starts at 10 - 3 * 3 = 1. Moving startTime to one second ago keeps the phase for microphones
  // that join later.
  if (s.loops() && d < t) {
    // A sound that reports no length starts from its beginning.
    t = d > 0.0f ? t - d * (float)(s32)(t / d) : 0.0f;
    s.startTime = t0 - Utils::TimeValue::fromSeconds(t);
  }
  const ZyResult r = t > 0.0f ? sound->playAt(t) : sound->play();
  if (ZY_FAILED(r)) {
    p.sound.reset();
    debugTrace("sound", 1,
               "sound %x (clip '%s') failed to play for microphone %x (state %d, playback %d, start time=%g)",
               id(this), clipName(s), id(m), (int)stateIndex, (int)playbackIndex, (double)t);
    return false;
  }
  // Counts sounding playbacks over all microphones. The end of a playback in updateMicrophone() or
  // a hard stop in leaveMicrophone() takes it back.
  ++s.playingCount;
  const float target = targetVolume(m, m_volume);
  const float fadeIn = m_record ? m_record->fadeInTime : 0.0f;
  if (fadeIn > 0.0f) {
    // The fade needs the floor as its starting level; otherwise it would begin from whatever
    // volume the sound had.
    sound->setVolume(ZytSoundManager::floorVolume());
    sound->fadeTo(target, fadeIn);
    debugTrace("sound", 1,
               "sound %x starts playing for microphone %x (state %d, playback %d, fade in=%g, start time=%g)",
               id(this), id(m), (int)stateIndex, (int)playbackIndex, (double)fadeIn, (double)t);
  } else {
    sound->setVolume(target);
    debugTrace("sound", 1,
               "sound %x (clip '%s') starts playing for microphone %x (state %d, playback %d, no fade in, "
               "start time=%g)",
               id(this), clipName(s), id(m), (int)stateIndex, (int)playbackIndex, (double)t);
  }
  return true;
}

// Brings the states up to date for one microphone. With lost set, a playback that has gone silent
// is removed entirely instead of just losing its sound. stillPlaying becomes 1 if at least one
// sound was found playing.
void ZytSoundInstance::updateMicrophone(ZytMicrophone* m, ZytMover* microphoneMover, const Vec3f& microphoneVelocity,
                                        ZytEnvironmentEffectCache& cache, bool lost, u32* stillPlaying) {
  *stillPlaying = 0;
  if (!stateCount()) return;
  // Holds a reference to this object for the whole call, so that it outlives whatever is released
  // on the way.
  StorablePtr self(this);
  bool effectKnown = false;
  WorldSound::ComRef<Audio::Context2> context;
  // The index is not advanced here, because removing a state brings the next one to the same
  // place.
  for (u32 si = 0; si < stateCount();) {
    SoundPlayState& s = (*m_states)[si];
    // 1. This microphone's playback.
    u32 pi = 0;
    while (pi < s.playbacks.count() && s.playbacks[pi].microphone.get() != m) ++pi;
    if (pi == s.playbacks.count()) {
      MicrophonePlayback p;
      p.microphone.construct(m);
      p.create = 1;
      // Without memory this microphone hears the state from a later frame.
      if (s.playbacks.append(p) < 0) {
        ++si;
        continue;
      }
      debugTrace("sound", 1, "sound %x (clip '%s') detected new microphone %x: add playback %d to its state %d",
                 id(this), clipName(s), id(m), (int)pi, (int)si);
    }
    MicrophonePlayback& p = s.playbacks[pi];
    // 2. A new audio sound.
    if (p.create) {
      WorldSound::ComRef<Audio::Sound3D2> sound;
      const u32 refused = Utils::Allocator::refusedRequests();
      if (ZytSoundManager* sounds = manager()) sounds->createAudioSound(s.buffer.get(), nullptr, sound.out());
      // Without memory the playback makes its sound at a later frame.
      if (!sound && Utils::refusedSince(refused)) {
        // create is still 1 at this point, which is what makes the next update try again.
        ++si;
        continue;
      }
      if (sound) {
        sound->setLooping(s.loops() ? 1 : 0);
        // Raised again because clearRequests() may have run since play(). Without it a microphone
        // that joins late would have a sound that step 5 never starts.
        s.request = 1;
      }
      p.sound = sound;
      p.fading = 0;
      p.create = 0;
    }
    bool failed = false;
    // Reached when no sound could be made for a reason other than memory, or when an earlier one
    // was released. The failed flag keeps step 7 from using the null sound.
    if (!p.sound) {
      // 3. Nothing to play with.
      s.active = 0;
      failed = true;
    } else {
      // 4. The effect, once per call.
      if (!effectKnown) {
        context = effectContext(playEffect(m, cache));
        effectKnown = true;
      }
      Audio::Sound3D2* sound = p.sound.get();
      if (s.active) {
        const u32 refused = Utils::Allocator::refusedRequests();
        // A request on a sound that already plays does not restart it. With no request, a silent
        // sound also comes this way and is recognised as finished in step 7.
        if (!s.request || sound->state() == Audio::STATE_PLAYING) {
          // 5a. Steady.
          if (m->volumeChanged()) sound->setVolume(targetVolume(m, m_volume));
          WorldSound::ComRef<Audio::Context2> current;
          sound->getContext(current.out());
          if (current.get() != context.get()) sound->setContext(context.get());
        } else if (!startPlayback(s, p, m, context.get(), si, pi)) {
          // Without memory the playback starts afresh at a later frame.
          if (Utils::refusedSince(refused)) {
            // startPlayback() may have dropped the sound, so the playback is set to make a new
            // one.
            p.create = 1;
            ++si;
            continue;
          }
          // 5b. Refused.
          s.active = 0;
          failed = true;
        }
        if (!failed) place(sound, microphoneMover, microphoneVelocity);
      } else if (s.request && sound->state() == Audio::STATE_PLAYING) {
        // 6. Stopping.
        const float fadeOut = m_record ? m_record->fadeOutTime : 0.0f;
        if (fadeOut > 0.0f) {
          sound->fadeOut(ZytSoundManager::floorVolume(), fadeOut);
          // Must be set before step 9 removes this inactive state: releasePlayback() passes only
          // fading sounds to the manager, and others are simply let go.
          p.fading = 1;
          debugTrace("sound", 1,
                     "sound %x (clip '%s') stops playing for microphone %x (state %d, playback %d, fade out=%g)",
                     id(this), clipName(s), id(m), (int)si, (int)pi, (double)fadeOut);
        } else {
          sound->stop();
          debugTrace("sound", 1,
                     "sound %x (clip '%s') stops playing for microphone %x (state %d, playback %d, stop)", id(this),
                     clipName(s), id(m), (int)si, (int)pi);
        }
      }
    }
    // 7. What still plays.
    if (!failed) {
      if (p.sound->state() == Audio::STATE_PLAYING) {
        *stillPlaying = 1;
      } else {
        --s.playingCount;
        if (lost) {
          // p refers to the removed entry from here on, so the trace uses the indexes alone. If
          // this microphone hears the state again, it gets a new playback.
          removePlayback(s, pi);
          debugTrace("sound", 1,
                     "sound %x (clip '%s') terminates playback %d for state %d for microphone %x, fade out => "
                     "drop playback",
                     id(this), clipName(s), (int)pi, (int)si, id(m));
        } else {
          releasePlayback(p);
          debugTrace("sound", 1, "sound %x (clip '%s') terminates playback %d for state %d for microphone %x",
                     id(this), clipName(s), (int)pi, (int)si, id(m));
        }
      }
      // 8. A one-shot with nothing playing is over.
      if (s.playingCount == 0 && !s.loops()) s.active = 0;
    }
    // 9. Inactive states go.
    if (!s.active) {
      // Traced before the removal, because clipName() reads the state that is about to go.
      debugTrace("sound", 1, "sound %x (clip '%s') terminates state %x for microphone %x", id(this), clipName(s),
                 (u32)si, id(m));
      removeState(si);
    } else {
      ++si;
    }
  }
}

// A sound still fading out is turned round and brought back up, not restarted. One without a sound
// is marked so that the next updateMicrophone() makes it.
void ZytSoundInstance::enterMicrophone(ZytMicrophone* m) {
  for (u32 si = 0; si < stateCount(); ++si) {
    SoundPlayState& s = (*m_states)[si];
    for (u32 pi = 0; pi < s.playbacks.count(); ++pi) {
      MicrophonePlayback& p = s.playbacks[pi];
      if (p.microphone.get() != m) continue;
      if (!p.sound) {
        p.create = 1;
      } else if (p.sound->state() == Audio::STATE_PLAYING) {
        const float fadeIn = m_record ? m_record->fadeInTime : 0.0f;
        p.sound->fadeTo(targetVolume(m, m_volume), fadeIn);
        // The sound belongs to this playback again; left set, a later release would hand it to the
        // manager as a fade.
        p.fading = 0;
        debugTrace("sound", 1, "sound %x (clip '%s') reenters microphone %x (fade in=%g)", id(this), clipName(s),
                   id(m), (double)fadeIn);
      }
      // A state has at most one playback per microphone, since updateMicrophone() appends only
      // when its search finds none.
      break;
    }
  }
}

// Returns 0 while at least one sound fades out for this microphone and 1 if none does. The states
// stay active, so a microphone that enters later can pick the clip up midway.
u32 ZytSoundInstance::leaveMicrophone(ZytMicrophone* m, bool fade) {
  const float f = fade && m_record ? m_record->fadeOutTime : 0.0f;
  bool fading = false;
  for (u32 si = 0; si < stateCount(); ++si) {
    SoundPlayState& s = (*m_states)[si];
    for (u32 pi = 0; pi < s.playbacks.count(); ++pi) {
      MicrophonePlayback& p = s.playbacks[pi];
      if (p.microphone.get() != m) continue;
      if (p.sound && p.sound->state() == Audio::STATE_PLAYING) {
        if (f == 0.0f) {
          p.sound->stop();
          // Counted down here because the playback is removed at once and step 7 of
          // updateMicrophone() will not see it.
          --s.playingCount;
          debugTrace("sound", 1, "sound %x (clip '%s') left microphone %x (stop)", id(this), clipName(s), id(m));
          removePlayback(s, pi);
        } else {
          p.sound->fadeOut(ZytSoundManager::floorVolume(), f);
          p.fading = 1;
          fading = true;
          debugTrace("sound", 1, "sound %x (clip '%s') left microphone %x (fade out %g)", id(this), clipName(s),
                     id(m), (double)f);
        }
      }
      break;
    }
  }
  return fading ? 0 : 1;
}

// Belongs after the frame's microphone updates. Run earlier, it would make a sound that has yet to
// start look like one that has finished.
void ZytSoundInstance::clearRequests() {
  touchBuffers();
  for (u32 i = 0; i < stateCount(); ++i) (*m_states)[i].request = 0;
}

void ZytSoundInstance::touchBuffers() {
  ZytSoundManager* m = manager();
  for (u32 i = 0; m && i < stateCount(); ++i) m->touchInstanceBuffer(m_record, (*m_states)[i].soundIndex);
}

// Also clears out one-shots that have no playback and whose time has run out. States with
// playbacks are left to updateMicrophone(), and loops have no end to reach.
void ZytSoundInstance::requestResident(World::CacheManager* cacheManager, bool cull) {
  ZytBody::requestResident(cacheManager, cull);
  if (!stateCount()) return;
  // Read once, so all states are measured against the same moment.
  const Utils::TimeValue t = now();
  bool scaleKnown = false, scaled = false;
  float factor = 1.0f;
  for (u32 i = 0; i < stateCount();) {
    const SoundPlayState& s = (*m_states)[i];
    if (s.loops() || s.playbacks.count()) {
      ++i;
      continue;
    }
    Utils::TimeValue elapsed = t - s.startTime;
    if (!scaleKnown) {
      scaled = timeScale(&factor);
      scaleKnown = true;
    }
    if (scaled) elapsed *= Utils::TimeValue::fromSeconds(factor);
    if (Utils::TimeValue::fromSeconds(s.duration) < elapsed)
      removeState(i);
    else
      ++i;
  }
}

// Stops the sounds of active states outright, without their fade-out, before the states are
// dropped.
void ZytSoundInstance::purge() {
  ZytBody::purge();
  for (u32 i = 0; i < stateCount(); ++i) {
    SoundPlayState& s = (*m_states)[i];
    if (!s.active) continue;
    for (u32 k = 0; k < s.playbacks.count(); ++k)
      if (s.playbacks[k].sound) s.playbacks[k].sound->stop();
  }
  dropStates();
}
