// The one table through which the world reaches the areas above it for
// the calls made as static ones. Each owning area fills its own
// entries from its static initialiser:
//
//   struct InstallSeeds {
//     InstallSeeds() { World::services().createSeed = &createSeed; }
//   } s_installSeeds;
//
// A call whose entry is empty logs "No service for %s" (category "world")
// and answers null, 0 or nothing. Tests put fakes in and reset the table.
#pragma once

#include "kernel/store/oidref.h"
#include "maths/vec.h"
#include "utils/types.h"
#include "world/reslink.h"
#include "world/soundlink.h"

class ZytStorableBase;

namespace World {

struct Services {
  // Residency.
  ZytActivePathSeed* (*createSeed)(const ZytOIDRefBase& object, ZytWorldClient* owner);
  ZytActivePathSeed* (*findSeedForObject)(const ZytOIDRefBase& object);
  void (*cancelSeedsForObject)(const ZytOIDRefBase& object);
  void (*cancelSeedsForOwner)(ZytWorldClient* owner);
  u32 (*seedCount)();
  u32 (*nextLoadSequence)();
  ZytSimpleLoadObject* (*createLoad)(u32 sequence, u32 priority, ZytActivePathSeed* owner,
                                     const ZytOIDRefBase& object, uintptr_t managerOrWord, u32 flags);
  void (*queueDependency)(ZytSimpleLoadObject* load, const ZytOIDRefBase& reference);
  ZytLoadTask* (*createLoadTask)();
  ZytClumpBuildState* (*createClumpBuildState)();
  MeshElement* (*createMeshElement)(Draw::VertexArray* vertices, CacheManager* manager,
                                    const ZytOIDRefBase& surface);
  CacheTexture* (*createTextureCache)(Draw::Texture* driver, bool hasAlpha, CacheManager* manager,
                                      ZytTextureEffect* effect, u32 loadedLevels, u32 wantedLevels);
  CacheCameraTexture* (*createCameraTextureCache)(Draw::Texture* driver, CacheManager* manager,
                                                  ZytTextureEffect* effect, Draw::Buffer* buffer);
  CacheShader* (*createShaderCache)(const ZytOIDRefBase& surface, const ZytOIDRefBase& firstTexture,
                                    const ZytOIDRefBase& secondTexture, CacheManager* manager, bool additive,
                                    bool withMaterial);
  // Animation.
  void (*sampleTrack)(const ZytAnimationTrack* track, const Vec4f& basis, Vec4f& value, u32& keyIndex);
  // Particles: what a stored particle object needs loaded after it, in
  // order (a class sequence: the class of each entry that has one; a
  // particle class: its texture, when set). False for any other object,
  // or (out of memory raised) when the list was cut short.
  bool (*fxDependencies)(ZytStorableBase* object, Utils::Vector<ZytOIDRef<>>& out);
  // World sound.
  ZytSoundManager* (*soundManager)();
  void (*hearSound)(const ZytOIDRefBase& microphone, const ZytOIDRefBase& sound);
  void (*loseSound)(const ZytOIDRefBase& microphone, const ZytOIDRefBase& sound);
  s32 (*roomToHear)(const ZytOIDRefBase& microphone, const ZytOIDRefBase& sound, u32 extra);
  ZytAmbientSoundRegistry* (*ambientSounds)();
  ZytAudioEffectRegistry* (*audioEffects)();
};

// The table, all empty until the areas fill it.
Services& services();
// Empties every entry (tests).
void resetServices();

}  // namespace World
