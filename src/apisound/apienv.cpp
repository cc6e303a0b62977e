// The API's environments (Environment, api/apigeom.h): fog, sky box, scene
// ambient and directional lights, and the ambient sound and audio effect
// that world sound attaches to an environment.
#include <new>

#include "api/apigeom.h"
#include "api/apigroup.h"
#include "api/zyimp.h"
#include "kernel/kb/kb.h"
#include "sound/effect.h"
#include "sound/soundapi.h"
#include "utils/allocator.h"
#include "world/environ.h"

namespace Zy {

namespace {

// Shared by lightField and setLight, so that a read and a write past the light table log the same
// message.
const char kLightIndex[] = "Environment light index out of range";

// The answer of the vector getters for a handle that does not resolve, and of lightField for a bad
// index as well.
const Vec3f kZero{0.0f, 0.0f, 0.0f};

// Whether the object is listed among the environment's assets.
bool isAsset(const Environment& environment, const ZytOIDRefBase& object) {
  // The asset list lives in the knowledge base as facts: both objects are mapped to their
  // concepts, then the fact (environment, STD_ASSETS, object) is looked up. An object without a
  // concept counts as not listed, and the && keeps null concepts out of hasFact.
  KnowledgeBase* kb = KnowledgeBase::instance();
  ZytOIDRef<> concept, value;
  kb->conceptOfObject(recordOf(environment), concept);
  kb->conceptOfObject(object, value);
  return !concept.isNull() && !value.isNull() &&
         kb->hasFact(concept, kb->standardConcept(KnowledgeBase::STD_ASSETS), value);
}

// The frame of the plain getters. When the handle does not resolve, implOf has raised the code,
// get is not run and the caller's zero is answered, so a zero alone does not tell an unset value
// from a bad handle.
template <typename T, typename Get>
T readEnvironment(const Environment& environment, T zero, Get get) {
  const ZytEnvironment* e = implOf<ZytEnvironment>(environment);
  return e ? get(*e) : zero;
}

// The frame of the setters whose change reports no failure. ZY_OK means that the handle resolved
// and set was run; a setter that can fail must resolve by itself, as setLightCount does.
template <typename Set>
ZyResult editEnvironment(const Environment& environment, Set set) {
  ZytEnvironment* e = nullptr;
  const ZyResult r = resolveAs(environment, e);
  if (ZY_FAILED(r)) return r;
  set(*e);
  return ZY_OK;
}

// The light entry's vector; the zero vector and 0x80000003 past the count.
Vec3f lightField(const Environment& environment, u32 index, Vec3f ZytEnvironment::LightEntry::*field) {
  const ZytEnvironment* e = implOf<ZytEnvironment>(environment);
  if (!e) return kZero;
  // The index is unsigned, so one comparison covers the range: with two entries 0 and 1 pass,
  // while 2 is logged and answers zero.
  if (index >= e->entryCount()) {
    argumentError(kLightIndex);
    return kZero;
  }
  // The pointer to member picks direction or color, so both getters share the one range check
  // above.
  return e->entry(index).*field;
}

}  // namespace

// A name that finds nothing leaves a null handle, and nothing is logged.
Environment::Environment(const char* name) { adoptSid(findNamedSid(name, classNameOf<ZytEnvironment>())); }

Environment Environment::find(const char* name) {
  return findByName<Environment>(name, classNameOf<ZytEnvironment>());
}

Environment Environment::create(const char* name, const Database& database) {
  // Transient objects that the environment references enter the store together with it. The lambda
  // runs after the database handle and the name have passed their checks, so a refused name costs
  // no allocation.
  return createObject<Environment>(name, classNameOf<ZytEnvironment>(), database, INTERN_WITH_REFERENCES,
                                   [] { return new (std::nothrow) ZytEnvironment(); });
}

float Environment::fogStart() const {
  return readEnvironment(*this, 0.0f, [](const ZytEnvironment& e) { return e.fogStart(); });
}

float Environment::fogEnd() const {
  return readEnvironment(*this, 0.0f, [](const ZytEnvironment& e) { return e.fogEnd(); });
}

Color4b Environment::fogColor() const {
  return readEnvironment(*this, Color4b{0, 0, 0, 0}, [](const ZytEnvironment& e) { return e.fogColor(); });
}

bool Environment::fogging() const {
  return readEnvironment(*this, false,
                         [](const ZytEnvironment& e) { return (e.flags() & ZytEnvironment::FOGGING) != 0; });
}

Group Environment::skyBox() const {
  const ZytEnvironment* e = implOf<ZytEnvironment>(*this);
  // A null group has two causes: the handle did not resolve, which raises a code, or no sky box is
  // set, which raises nothing.
  return e ? handleFor<Group>(e->skyBox()) : Group();
}

bool Environment::skyBoxLighting() const {
  return readEnvironment(*this, false,
                         [](const ZytEnvironment& e) { return (e.flags() & ZytEnvironment::SKY_LIGHTING) != 0; });
}

Vec3f Environment::sceneAmbient() const {
  return readEnvironment(*this, kZero, [](const ZytEnvironment& e) { return e.sceneAmbient(); });
}

u32 Environment::lightCount() const {
  return readEnvironment(*this, 0u, [](const ZytEnvironment& e) { return e.entryCount(); });
}

Vec3f Environment::lightDirection(u32 index) const {
  return lightField(*this, index, &ZytEnvironment::LightEntry::direction);
}

Vec3f Environment::lightColor(u32 index) const { return lightField(*this, index, &ZytEnvironment::LightEntry::color); }

// The registries are asked directly: world sound looks up an environment's
// effect whenever a sound starts, and a cached link is answered without a
// copy of its reference.
SimpleSound Environment::ambientSound() const {
  const ZytEnvironment* e = implOf<ZytEnvironment>(*this);
  ZytAmbientSoundRegistry* registry = ZytAmbientSoundRegistry::instance();
  // The link is kept in the registry under the environment's record, not in the environment
  // itself. Without a registry the answer is the null sound, as for an environment that does not
  // resolve.
  return e && registry ? handleFor<SimpleSound>(registry->ambientSound(e->record())) : SimpleSound();
}

AudioEffect Environment::audioEffect() const {
  const ZytEnvironment* e = implOf<ZytEnvironment>(*this);
  ZytAudioEffectRegistry* effects = ZytAudioEffectRegistry::instance();
  if (!e || !effects) return AudioEffect();
  if (const ZytOIDRef<>* cached = effects->cachedEffect(ZytAudioEffectRegistry::KIND_ENVIRONMENT, e))
    return handleFor<AudioEffect>(*cached);
  // Not cached: the registry looks the link up into a local reference. If that stays null,
  // handleFor answers the null effect.
  ZytOIDRef<> effect;
  effects->environmentEffect(e, effect);
  return handleFor<AudioEffect>(effect);
}

// Setting the start, the end or the color of the fog also switches fogging on. To prepare values
// without showing fog, call setFogging(false) after them: setFogging(false) followed by
// setFogEnd(100) leaves the fog on.
ZyResult Environment::setFogStart(float distance) const {
  return editEnvironment(*this, [=](ZytEnvironment& e) {
    e.setFogStart(distance);
    e.setFogging(1);
  });
}

ZyResult Environment::setFogEnd(float distance) const {
  return editEnvironment(*this, [=](ZytEnvironment& e) {
    e.setFogEnd(distance);
    e.setFogging(1);
  });
}

ZyResult Environment::setFogColor(const Color4b& color) const {
  return editEnvironment(*this, [&](ZytEnvironment& e) {
    e.setFogColor(color);
    e.setFogging(1);
  });
}

ZyResult Environment::setFogging(bool on) const {
  return editEnvironment(*this, [=](ZytEnvironment& e) { e.setFogging(on ? 1 : 0); });
}

ZyResult Environment::setSkyBox(Group skyBox) const {
  ZytEnvironment* e = nullptr;
  ZyResult r = resolveAs(*this, e);
  if (ZY_FAILED(r)) return r;
  ZytOIDRef<> group;
  // The cast comes before the change, so a handle that refCast refuses leaves the old sky box in
  // place.
  r = refCast(TYPE_MOVER, skyBox, group);
  if (ZY_FAILED(r)) return r;
  e->setSkyBox(group);
  return ZY_OK;
}

ZyResult Environment::setSkyBoxLighting(bool on) const {
  return editEnvironment(*this, [=](ZytEnvironment& e) { e.setSkyLighting(on ? 1 : 0); });
}

ZyResult Environment::setSceneAmbient(const Vec3f& color) const {
  return editEnvironment(*this, [&](ZytEnvironment& e) { e.setSceneAmbient(color); });
}

// The size is checked in 64 bits, because a 32-bit product can wrap: 0x40000000 entries of a size
// divisible by 4 would come out as 0 and pass the limit.
ZyResult Environment::setLightCount(u32 count) const {
  ZytEnvironment* e = nullptr;
  const ZyResult r = resolveAs(*this, e);
  if (ZY_FAILED(r)) return r;
  // The heap hands out no block this big: the table stays as it is.
  if ((u64)count * sizeof(ZytEnvironment::LightEntry) > Utils::MemoryAllocator::MAX_REQUEST)
    return Utils::raiseError(ZY_E_OUTOFMEMORY);
  e->setEntries(count);
  // The count is read back to learn whether the table really got its new size; a difference is
  // reported as out of memory.
  return e->entryCount() == count ? ZY_OK : Utils::raiseError(ZY_E_OUTOFMEMORY);
}

ZyResult Environment::setLight(u32 index, const Vec3f& direction, const Vec3f& color) const {
  ZytEnvironment* e = nullptr;
  const ZyResult r = resolveAs(*this, e);
  if (ZY_FAILED(r)) return r;
  // setLight does not grow the table, so setLightCount must come first. With a count of 3, indices
  // 0 to 2 are accepted and 3 is refused before anything is written.
  if (index >= e->entryCount()) return argumentError(kLightIndex);
  e->setEntry(index, direction, color);
  return ZY_OK;
}

ZyResult Environment::setAmbientSound(const SimpleSound& sound) const {
  ZytEnvironment* e = nullptr;
  ZyResult r = resolveAs(*this, e);
  if (ZY_FAILED(r)) return r;
  ZytOIDRef<> soundRef;
  r = refCast(TYPE_SIMPLE_SOUND, sound, soundRef);
  if (ZY_FAILED(r)) return r;
  ZytAmbientSoundRegistry* registry = ZytAmbientSoundRegistry::instance();
  if (!registry) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  // The ambient sound is an asset, so that it loads with the environment:
  // the new one is listed and linked before the old one goes, and without
  // memory for either nothing changes.
  const SimpleSound old = ambientSound();
  // Also remembers whether this call made the asset entry. A sound that was listed before must
  // keep its entry when linking fails, so the rollback below depends on this flag.
  const bool adding = !soundRef.isNull() && old != sound && !isAsset(*this, soundRef);
  // A success code from addAsset is not taken as proof: the fact is looked up again before the
  // link is made.
  if (adding && (ZY_FAILED(addAsset(sound)) || !isAsset(*this, soundRef))) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  if (!registry->setAmbientSound(e->record(), soundRef)) {
    if (adding) removeAsset(sound);
    return Utils::raiseError(ZY_E_OUTOFMEMORY);
  }
  // Going from sound A to B lists B, links B and then unlists A. Setting A again skips this step,
  // as it would unlist the sound still in use.
  if (old.isValid() && old != sound) removeAsset(old);
  return ZY_OK;
}

ZyResult Environment::setAudioEffect(const AudioEffect& effect) const {
  ZytEnvironment* e = nullptr;
  ZyResult r = resolveAs(*this, e);
  if (ZY_FAILED(r)) return r;
  ZytOIDRef<> effectRef;
  r = refCast(TYPE_AUDIO_EFFECT, effect, effectRef);
  if (ZY_FAILED(r)) return r;
  ZytAudioEffectRegistry* effects = ZytAudioEffectRegistry::instance();
  if (!effects) return ZY_E_OUTOFMEMORY;
  // Unlike the ambient sound, the effect is linked without being listed as an asset, so there is
  // no list entry to roll back when the registry refuses.
  return effects->setEnvironmentEffect(e, effectRef) ? ZY_OK : Utils::raiseError(ZY_E_OUTOFMEMORY);
}

}  // namespace Zy
