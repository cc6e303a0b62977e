/*
 * Keeps a simple sound's settings in stored fields and drives the one audio sound that plays it,
 * which is reached through the sound manager's record and not held here. playAt() builds that
 * audio sound from allocateBuffer() and the effect's context when the record has none, and
 * restarts it otherwise. The volume and fade setters update the fields and also the current sound,
 * unless stop() has flagged its record as stopping. Without a manager the setters still work,
 * while playing fails with ZY_E_OUTOFMEMORY.
 */
#include "sound/simplesound.h"

#include <cstring>

#include "clip/clip.h"
#include "sound/effect.h"
#include "sound/soundmgr.h"
#include "utils/allocator.h"
#include "utils/result.h"
#include "world/worldref.h"

ZY_DECLARE_STORED(ZytSimpleSound, "LZytStorable<LZytSimpleSound;>;",
                  ZY_FIELD("LOwnedCString;", m_sourceName),
                  ZY_FIELD("i", m_sourceKind),
                  ZY_FIELD("F", m_baseVolume),
                  ZY_FIELD("F", m_volume),
                  ZY_FIELD("F", m_fadeInTime),
                  ZY_FIELD("F", m_fadeOutTime))

namespace {

const char kSource[] = "simplesound";

ZytSoundManager* manager() { return ZytSoundManager::instance(); }

// The manager's record of a simple sound; out of memory without a manager.
ZyResult playRecord(const ZytOIDRefBase& simpleSound, ZytSimpleSoundRecord** out) {
  ZytSoundManager* m = manager();
  return m ? m->simpleSoundRecord(simpleSound, out) : ZY_E_OUTOFMEMORY;
}

}  // namespace

ZytSimpleSound::ZytSimpleSound()
    : m_sourceKind(SOURCE_CLIP), m_baseVolume(0.0f), m_volume(0.0f), m_fadeInTime(0.0f), m_fadeOutTime(0.0f) {}

ZytSimpleSound::ZytSimpleSound(const OID* id)
    : ZytKnowable<ZytSimpleSound>(id),
      m_sourceKind(SOURCE_CLIP),
      m_baseVolume(0.0f),
      m_volume(0.0f),
      m_fadeInTime(0.0f),
      m_fadeOutTime(0.0f) {}

ZytSimpleSound::~ZytSimpleSound() {
  // The effect registry knows this sound by its record, so the entry has to go while record() can
  // still be asked; without a record there is nothing to look up.
  if (!record().isNull()) {
    if (ZytAudioEffectRegistry* effects = ZytAudioEffectRegistry::instance()) effects->removeSimpleSound(record());
  }
}

int ZytSimpleSound::onLoaded() {
  m_sourceName.makeWhole();
  return ZytKnowable<ZytSimpleSound>::onLoaded();
}

ZyResult ZytSimpleSound::setSource(const char* name, s32 kind) {
  // Null and "" both become null here, so going from one to the other counts as no change and
  // returns early.
  const char* text = name && *name ? name : nullptr;
  if (m_sourceName.equalsCString(text) && kind == m_sourceKind) return ZY_OK;
  OwnedCString copy(text);
  // A copy shorter than the text means its memory was refused. The check comes before the swap, so
  // a failure leaves the old name, kind and cached buffer in place.
  if (text && copy.length() != std::strlen(text)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  m_sourceName.swap(copy);
  m_sourceKind = kind;
  // allocateBuffer() looks in the cache first and would go on returning the old source's buffer
  // under this key.
  if (ZytSoundManager* m = manager()) m->forgetBuffer(ZytBufferKey(record(), 0));
  setModified(true);
  return ZY_OK;
}

ZyResult ZytSimpleSound::source(const char** name, s32* kind) const {
  if (name) *name = m_sourceName.chars();
  if (kind) *kind = m_sourceKind;
  return ZY_OK;
}

ZyResult ZytSimpleSound::setVolume(float dB) {
  if (dB == m_volume) return ZY_OK;
  m_volume = dB;
  applyVolume();
  setModified(true);
  return ZY_OK;
}

void ZytSimpleSound::setBaseVolume(float dB) {
  if (dB == m_baseVolume) return;
  m_baseVolume = dB;
  applyVolume();
}

void ZytSimpleSound::applyVolume() {
  ZytSimpleSoundRecord* r = nullptr;
  // After stop() the sound may be fading towards the floor, and setting a volume would interfere
  // with that, so a stopping sound is skipped.
  if (ZY_SUCCEEDED(playRecord(record(), &r)) && !r->stopping && r->sound)
    r->sound->setVolume(m_volume + m_baseVolume);
}

ZyResult ZytSimpleSound::setFadeTimes(float fadeIn, float fadeOut) {
  if (fadeIn < 0.0f || fadeOut < 0.0f) {
    ZY_SOUND_ERROR_AT(kSource, 74, "Fade durations can only be positive time values");
    return Utils::raiseError(ZY_E_INVALIDARG);
  }
  m_fadeInTime = fadeIn;
  ZytSimpleSoundRecord* r = nullptr;
  if (fadeOut != m_fadeOutTime && ZY_SUCCEEDED(playRecord(record(), &r)) && !r->stopping) {
    // The old length is needed to shift the start: with a sample of 10, a fade of 2 starts at 8;
    // changing it to 3 gives 8 + (2 - 3) = 7, which still ends at 10.
    const float old = r->fadeOutTime;
    r->fadeOutTime = fadeOut;
    if (fadeOut == 0.0f) {
      // -1 marks a play without a fade-out; the branch below tests for exactly this value.
      r->fadeOutStart = -1.0f;
    } else {
      // The fade still ends where the sample ends; a play that had no
      // fade-out gets one that ends there too, not one that starts at once.
      r->fadeOutStart = r->fadeOutStart == -1.0f ? r->sound->getDuration() - fadeOut : r->fadeOutStart + (old - fadeOut);
      if (r->fadeOutStart < 0.0f) r->fadeOutStart = 0.0f;
    }
  }
  m_fadeOutTime = fadeOut;
  setModified(true);
  return ZY_OK;
}

ZyResult ZytSimpleSound::allocateBuffer(Audio::Buffer2** out) {
  if (out) *out = nullptr;
  ZytSoundManager* m = manager();
  if (!m) return ZY_E_OUTOFMEMORY;
  const ZytBufferKey key(record(), 0);
  const ZyResult found = m->findBuffer(key, out);
  if (ZY_SUCCEEDED(found)) return found;
  if (m_sourceKind == SOURCE_CLIP) {
    // A null clip can mean a missing clip or refused memory. Comparing the allocator's refusal
    // count from before the load tells them apart, so a shortage is not reported as an unknown
    // clip.
    const u32 refused = Utils::Allocator::refusedRequests();
    StorablePtr hold;
    ZytClip* clip = loadAs<ZytClip>(findClipByName(m_sourceName.chars()), hold);
    if (!clip && Utils::refusedSince(refused)) return Utils::raiseError(ZY_E_OUTOFMEMORY);
    if (!clip) {
      ZY_SOUND_ERROR_AT(kSource, 146, "Cannot allocate audio buffer, cannot find clip '%s'", m_sourceName.cStr());
      return Utils::raiseError(ZY_E_FAIL);
    }
    return m->createBuffer(key, clip, nullptr, ZytSoundManager::BUFFER_SIMPLE, out);
  }
  return m->createBuffer(key, nullptr, m_sourceName.chars(), ZytSoundManager::BUFFER_SIMPLE, out);
}

ZyResult ZytSimpleSound::playAt(s32 loop, float start) {
  ZytSoundManager* m = manager();
  ZytAudioEffectRegistry* effects = ZytAudioEffectRegistry::instance();
  if (!m || !effects) return ZY_E_OUTOFMEMORY;
  ZytSimpleSoundRecord* r = nullptr;
  if (ZY_SUCCEEDED(m->simpleSoundRecord(record(), &r)) && r->sound) {
    // An existing audio sound is reused with the buffer and context it was created with; only the
    // fades, looping and volume are set again below.
    r->sound->stop();
  } else {
    WorldSound::ComRef<Audio::Buffer2> buffer;
    const ZyResult b = allocateBuffer(buffer.out());
    if (ZY_FAILED(b)) return b;
    if (!buffer) {
      ZY_SOUND_WARNING_AT(kSource, 168, "Failed to create audio buffer");
      return Utils::raiseError(ZY_E_FAIL);
    }
    ZytOIDRef<> effect;
    effects->simpleSoundEffect(this, effect);
    const WorldSound::ComRef<Audio::Context2> context = effectContext(effect);
    // The new record is filled locally and handed over only once it has a sound, so a failed
    // creation leaves no empty record with the manager.
    ZytSimpleSoundRecord fresh;
    m->createSimpleAudioSound(buffer.get(), context.get(), fresh.sound.out());
    if (!fresh.sound) {
      ZY_SOUND_WARNING_AT(kSource, 184, "Failed to create audio playback");
      return Utils::raiseError(ZY_E_FAIL);
    }
    r = m->setSimpleSoundRecord(record(), fresh);
    if (!r) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  }
  Audio::SimpleSound2* sound = r->sound.get();
  // A flag left by an earlier stop() would make applyVolume(), setFadeTimes() and the next stop()
  // ignore this play.
  r->stopping = 0;
  if (loop == 0) {
    r->fadeOutTime = m_fadeOutTime;
    if (m_fadeOutTime == 0.0f) {
      r->fadeOutStart = -1.0f;
    } else {
      r->fadeOutStart = sound->getDuration() - m_fadeOutTime;
      // A fade longer than the sample starts at once. With a sample of 2 and a fade of 3 the start
      // would be -1, which is also the mark for no fade-out, so the clamp keeps the two apart.
      if (r->fadeOutStart < 0.0f) r->fadeOutStart = 0.0f;
    }
  }
  sound->setLooping(loop);
  const ZyResult started = start > 0.0f ? sound->playAt(start) : sound->play();
  if (ZY_FAILED(started)) return started;
  const float target = m_volume + m_baseVolume;
  const float floor = m->minimumVolume();
  // The fade-in climbs from the floor to the target, so it needs a target above the floor;
  // otherwise the volume is set directly.
  if (m_fadeInTime > 0.0f && target > floor) {
    sound->setVolume(floor);
    sound->fadeTo(target, m_fadeInTime);
  } else {
    sound->setVolume(target);
  }
  return ZY_OK;
}

ZyResult ZytSimpleSound::stop() {
  ZytSimpleSoundRecord* r = nullptr;
  // Nothing to stop counts as success, and a second call during the closing fade returns here
  // without restarting that fade.
  if (ZY_FAILED(playRecord(record(), &r)) || r->stopping || !r->sound) return ZY_OK;
  r->stopping = 1;
  if (m_fadeOutTime > 0.0f) return r->sound->fadeOut(ZytSoundManager::floorVolume(), m_fadeOutTime);
  return r->sound->stop();
}

bool ZytSimpleSound::isPlaying() {
  ZytSimpleSoundRecord* r = nullptr;
  // The stopping flag is not consulted, so a sound in its closing fade still counts as playing
  // while its state says so.
  return ZY_SUCCEEDED(playRecord(record(), &r)) && r->sound &&
         r->sound->state() == Audio::STATE_PLAYING;
}

void ZytSimpleSound::applyAudioEffect(const ZytOIDRefBase& effect) {
  ZytSimpleSoundRecord* r = nullptr;
  if (ZY_FAILED(playRecord(record(), &r)) || !r->sound) return;
  // playAt() asks for the effect only when it creates an audio sound; one that already exists gets
  // its new context here.
  r->sound->setContext(effectContext(effect).get());
}
