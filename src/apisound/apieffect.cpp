// The API's audio effects (AudioEffect, sound/soundapi.h): find, create and
// the effect type and parameters.
#include <new>

#include "api/zyimp.h"
#include "sound/effect.h"
#include "sound/soundapi.h"

namespace Zy {

AudioEffect::AudioEffect(const char* name) { adoptSid(findNamedSid(name, classNameOf<ZytAudioEffect>())); }

AudioEffect AudioEffect::find(const char* name) {
  return findByName<AudioEffect>(name, classNameOf<ZytAudioEffect>());
}

AudioEffect AudioEffect::create(const char* name, const Database& database) {
  return createObject<AudioEffect>(name, classNameOf<ZytAudioEffect>(), database, INTERN_PLAIN,
                                   [] { return new (std::nothrow) ZytAudioEffect(); });
}

s32 AudioEffect::effect() const {
  const ZytAudioEffect* e = implOf<ZytAudioEffect>(*this);
  return e ? e->type() : 0;
}

ZyResult AudioEffect::setEffect(s32 type) const {
  ZytAudioEffect* e = nullptr;
  const ZyResult r = resolveAs(*this, e);
  return ZY_FAILED(r) ? r : e->setType(type);
}

float AudioEffect::floatEffectParameter(s32 parameter, s32 index) const {
  ZytAudioEffect* e = implOf<ZytAudioEffect>(*this);
  return e ? e->floatParameter(parameter, index) : 0.0f;
}

s32 AudioEffect::intEffectParameter(s32 parameter, s32 index) const {
  ZytAudioEffect* e = implOf<ZytAudioEffect>(*this);
  return e ? e->intParameter(parameter, index) : 0;
}

// The context keeps the value whatever the device answers and hands it on
// when the effect next plays, so its answer is not passed on.
ZyResult AudioEffect::setFloatEffectParameter(s32 parameter, s32 index, float value) const {
  ZytAudioEffect* e = nullptr;
  const ZyResult r = resolveAs(*this, e);
  return ZY_FAILED(r) ? r : e->setFloatParameter(parameter, index, value);
}

ZyResult AudioEffect::setIntEffectParameter(s32 parameter, s32 index, s32 value) const {
  ZytAudioEffect* e = nullptr;
  const ZyResult r = resolveAs(*this, e);
  return ZY_FAILED(r) ? r : e->setIntParameter(parameter, index, value);
}

}  // namespace Zy
