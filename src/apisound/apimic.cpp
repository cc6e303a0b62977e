/*
 * Creates and finds microphones and carries their volume, input type and effect override between a
 * handle and the ZytMicrophone behind it. Creation needs a group and goes through createLinked,
 * because the new object is tied to its parent before it is stored and named. The effect override
 * is not a field of the microphone: it is a link in the audio effect registry, which environments
 * use too, under a kind of its own.
 */
#include "apisound/apimic.h"

#include <new>

#include "api/apigroup.h"
#include "api/zyimp.h"
#include "sound/effect.h"
#include "sound/soundobj.h"

namespace Zy {

Microphone::Microphone(const char* name) { adoptSid(findNamedSid(name, classNameOf<ZytMicrophone>())); }

Microphone Microphone::find(const char* name) { return findByName<Microphone>(name, classNameOf<ZytMicrophone>()); }

Microphone Microphone::cast(const Object& object) { return castExact<Microphone>(object, TYPE_MICROPHONE); }

Microphone Microphone::create(const char* name, const Group& group, const Database& database) {
  ZytOIDRef<> groupRef;
  // The group is checked before anything is built, so a bad group is reported ahead of a taken
  // name. If storing or naming fails later, the undo function clears the parent; otherwise the
  // group would keep a microphone that the caller never received.
  if (ZY_FAILED(refCastRequired(TYPE_MOVER, group, groupRef))) return Microphone();
  return createLinked<Microphone, ZytMicrophone>(
      name, classNameOf<ZytMicrophone>(), database, INTERN_WITH_REFERENCES, groupRef,
      [&]() { return new (std::nothrow) ZytMicrophone(groupRef); },
      [](ZytMicrophone* m) { m->setParent(ZytOIDRef<>()); });
}

float Microphone::volume() const {
  const ZytMicrophone* m = implOf<ZytMicrophone>(*this);
  return m ? m->volume() : 0.0f;
}

// With no return value, a failed handle shows only in the raised code.
void Microphone::setVolume(float dB) const {
  ZytMicrophone* m = nullptr;
  if (ZY_FAILED(resolveAs(*this, m))) return;
  // Decibels above 0 would amplify.
  if (0.0f < dB) dB = 0.0f;
  // By now 3 has become 0, while -6 is passed on unchanged.
  m->setVolume(dB);
}

s32 Microphone::inputType() const {
  const ZytMicrophone* m = implOf<ZytMicrophone>(*this);
  return m ? m->mode() : 0;
}

ZyResult Microphone::setInputType(s32 type) const {
  ZytMicrophone* m = nullptr;
  const ZyResult r = resolveAs(*this, m);
  return ZY_FAILED(r) ? r : m->setMode(type);
}

AudioEffect Microphone::effectOverride() const {
  const ZytMicrophone* m = implOf<ZytMicrophone>(*this);
  ZytAudioEffectRegistry* effects = ZytAudioEffectRegistry::instance();
  if (!m || !effects) return AudioEffect();
  // World sound asks whenever a sound starts: a cached link is answered
  // without a copy of its reference.
  if (const ZytOIDRef<>* cached = effects->cachedEffect(ZytAudioEffectRegistry::KIND_MICROPHONE, m))
    return handleFor<AudioEffect>(*cached);
  ZytOIDRef<> effect;
  effects->microphoneEffect(m, effect);
  return handleFor<AudioEffect>(effect);
}

ZyResult Microphone::setEffectOverride(const AudioEffect& effect) const {
  ZytMicrophone* m = nullptr;
  ZyResult r = resolveAs(*this, m);
  if (ZY_FAILED(r)) return r;
  ZytOIDRef<> effectRef;
  r = refCast(TYPE_AUDIO_EFFECT, effect, effectRef);
  // Both handles have resolved before the registry is touched, so a refused effect leaves the old
  // link.
  if (ZY_FAILED(r)) return r;
  ZytAudioEffectRegistry* effects = ZytAudioEffectRegistry::instance();
  if (!effects) return ZY_E_OUTOFMEMORY;
  return effects->setMicrophoneEffect(m, effectRef) ? ZY_OK : Utils::raiseError(ZY_E_OUTOFMEMORY);
}

}  // namespace Zy
