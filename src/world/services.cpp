/*
 * Routes the static calls of the World classes to functions held in one table of pointers, so the
 * code that makes a call need not know what carries it out. The table is filled from outside
 * through services(), and each call looks its entry up afresh, so a service installed later takes
 * effect at the next call. A call whose entry is null still returns: it gives null or zero, or
 * does nothing, and callers have to allow for that.
 */
#include "world/services.h"

#include "world/worldlog.h"

namespace World {

namespace {

const char kSource[] = "services";

// Built at the first call, so the table can be used from another file's static initialiser
// whatever the order of initialisation.
Services& table() {
  static Services s = {};
  return s;
}

// The entry, or null after logging that the call has no service.
template <typename F>
F entry(F Services::*member, const char* call) {
  // The pointer to member lets one template serve every signature, with F deduced as the entry's
  // own function pointer type. The pointer is copied before the test, so the caller tests and
  // calls the same value.
  const F f = table().*member;
  if (!f) ZY_WORLD_ERROR(kSource, "No service for %s", call);
  return f;
}

}  // namespace

Services& services() { return table(); }

// Assigns over the existing table rather than replacing it, so a reference kept from services()
// stays valid and sees the cleared entries.
void resetServices() { table() = Services(); }

// ---- the static calls ---------------------------------------------------

MeshElement* MeshElement::create(Draw::VertexArray* vertices, CacheManager* manager, const ZytOIDRefBase& surface) {
  const auto f = entry(&Services::createMeshElement, "MeshElement::create");
  return f ? f(vertices, manager, surface) : nullptr;
}

CacheTexture* CacheTexture::create(Draw::Texture* driver, bool hasAlpha, CacheManager* manager,
                                   ZytTextureEffect* effect, u32 loadedLevels, u32 wantedLevels) {
  const auto f = entry(&Services::createTextureCache, "CacheTexture::create");
  return f ? f(driver, hasAlpha, manager, effect, loadedLevels, wantedLevels) : nullptr;
}

CacheCameraTexture* CacheCameraTexture::create(Draw::Texture* driver, CacheManager* manager,
                                               ZytTextureEffect* effect, Draw::Buffer* buffer) {
  const auto f = entry(&Services::createCameraTextureCache, "CacheCameraTexture::create");
  return f ? f(driver, manager, effect, buffer) : nullptr;
}

CacheShader* CacheShader::create(const ZytOIDRefBase& surface, const ZytOIDRefBase& firstTexture,
                                 const ZytOIDRefBase& secondTexture, CacheManager* manager, bool additive,
                                 bool withMaterial) {
  const auto f = entry(&Services::createShaderCache, "CacheShader::create");
  return f ? f(surface, firstTexture, secondTexture, manager, additive, withMaterial) : nullptr;
}

// The caller owns a reference to the result: ZytWorld::requestResident releases it once the load
// is requested. On null it requests no load, yet reports failure only if memory was refused
// meanwhile.
ZytActivePathSeed* ZytActivePathSeed::create(const ZytOIDRefBase& object, ZytWorldClient* owner) {
  const auto f = entry(&Services::createSeed, "ZytActivePathSeed::create");
  return f ? f(object, owner) : nullptr;
}

// Null also stands for no seed, so ZytWorld::isCellUnwanted then goes by the active cells alone.
ZytActivePathSeed* ZytActivePathSeed::findForObject(const ZytOIDRefBase& object) {
  const auto f = entry(&Services::findSeedForObject, "ZytActivePathSeed::findForObject");
  return f ? f(object) : nullptr;
}

void ZytActivePathSeed::cancelForObject(const ZytOIDRefBase& object) {
  const auto f = entry(&Services::cancelSeedsForObject, "ZytActivePathSeed::cancelForObject");
  if (f) f(object);
}

void ZytActivePathSeed::cancelForOwner(ZytWorldClient* owner) {
  const auto f = entry(&Services::cancelSeedsForOwner, "ZytActivePathSeed::cancelForOwner");
  if (f) f(owner);
}

// Zero ends a flush: with no service, the first ZytWorld::flushLoads call sets its flag, reads 0
// and clears the flag again.
u32 ZytActivePathSeed::getCount() {
  const auto f = entry(&Services::seedCount, "ZytActivePathSeed::getCount");
  return f ? f() : 0;
}

u32 ZytSimpleLoadObject::nextSequence() {
  const auto f = entry(&Services::nextLoadSequence, "ZytSimpleLoadObject::nextSequence");
  return f ? f() : 0;
}

// On null, ZytWorld::requestLoad returns before queueing anything.
ZytSimpleLoadObject* ZytSimpleLoadObject::create(u32 sequence, u32 priority, ZytActivePathSeed* owner,
                                                 const ZytOIDRefBase& object, uintptr_t managerOrWord, u32 flags) {
  const auto f = entry(&Services::createLoad, "ZytSimpleLoadObject::create");
  return f ? f(sequence, priority, owner, object, managerOrWord, flags) : nullptr;
}

void ZytSimpleLoadObject::queueDependency(ZytSimpleLoadObject* load, const ZytOIDRefBase& reference) {
  const auto f = entry(&Services::queueDependency, "ZytSimpleLoadObject::queueDependency");
  if (f) f(load, reference);
}

ZytLoadTask* ZytLoadTask::create() {
  const auto f = entry(&Services::createLoadTask, "ZytLoadTask::create");
  return f ? f() : nullptr;
}

// ZytWorld::getClumpBuildState stores the result, but a null one makes it ask again at its next
// call.
ZytClumpBuildState* createClumpBuildState() {
  const auto f = entry(&Services::createClumpBuildState, "ZytClumpBuildState::create");
  return f ? f() : nullptr;
}

// Without the service, value and keyIndex keep what the caller put in them, so both need a
// meaningful value beforehand.
void ZytAnimation::sampleTrack(const ZytAnimationTrack* track, const Vec4f& basis, Vec4f& value, u32& keyIndex) {
  const auto f = entry(&Services::sampleTrack, "ZytAnimation::sampleTrack");
  if (f) f(track, basis, value, keyIndex);
}

ZytSoundManager* ZytSoundManager::instance() {
  const auto f = entry(&Services::soundManager, "ZytSoundManager::instance");
  return f ? f() : nullptr;
}

void ZytMicrophone::hearSound(const ZytOIDRefBase& microphone, const ZytOIDRefBase& sound) {
  const auto f = entry(&Services::hearSound, "ZytMicrophone::hearSound");
  if (f) f(microphone, sound);
}

void ZytMicrophone::loseSound(const ZytOIDRefBase& microphone, const ZytOIDRefBase& sound) {
  const auto f = entry(&Services::loseSound, "ZytMicrophone::loseSound");
  if (f) f(microphone, sound);
}

// Reads the table directly instead of through entry(), so a missing service is not logged as an
// error here.
s32 ZytMicrophone::roomToHear(const ZytOIDRefBase& microphone, const ZytOIDRefBase& sound, u32 extra) {
  // Without world sound nothing is heard, and no room is needed.
  const auto f = table().roomToHear;
  return f ? f(microphone, sound, extra) : 0;
}

ZytAmbientSoundRegistry* ZytAmbientSoundRegistry::instance() {
  const auto f = entry(&Services::ambientSounds, "ZytAmbientSoundRegistry::instance");
  return f ? f() : nullptr;
}

ZytAudioEffectRegistry* ZytAudioEffectRegistry::instance() {
  const auto f = entry(&Services::audioEffects, "ZytAudioEffectRegistry::instance");
  return f ? f() : nullptr;
}

}  // namespace World
