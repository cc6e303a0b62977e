// Geoms: the shared geometry that instances place in the world. Every geom
// carries a capability word whose bits every instance made from it copies.
// Environments are declared here too: zones take them.
#pragma once

#include "api/apicaps.h"
#include "api/apishader.h"
#include "api/handle.h"
#include "api/typereg.h"
#include "maths/bounds.h"
#include "maths/color.h"
#include "maths/vec.h"

class ZytGeom;

namespace Zy {

class AudioEffect;
class Database;
class Group;
class SimpleSound;

// The codes Geom's calls raise (and those of its capability calls):
// | call | codes                                                                      |
// | box  | ZY_E_NULL_HANDLE the handle names nothing loadable; ZY_E_WRONG_TYPE no     |
// |      | geom (zeros)                                                               |
// | cast | none (a null geom)                                                         |
class Geom : public Capabilities<ZytGeom> {
public:
  Geom() {}

  // The bounds in the geom's own frame; six zeros when unresolved.
  Box3f box() const;

  static u32 typeId() { return TYPE_GEOM; }
  static Geom cast(const Object& object);
};

// A zone's surroundings: fog, a sky box, the scene's ambient colour, a
// table of directional lights, and the ambient sound and audio effect that
// world sound keeps for it. Its operations stand on world sound, so they
// are defined with the sound-linked families.
//
// The codes Environment's calls raise (a refused group, sound or effect:
// ZY_E_NULL_HANDLE when it cannot be loaded, ZY_E_WRONG_TYPE another type):
// | call                         | codes                                               |
// | create                       | ZY_E_NAME_EXISTS the name is empty or taken;        |
// |                              | ZY_E_CREATE_FAILED the environment cannot be made   |
// |                              | or stored                                           |
// | find, cast, Environment(name)| none (a null environment)                           |
// | the getters                  | ZY_E_NULL_HANDLE the handle names nothing loadable; |
// |                              | ZY_E_WRONG_TYPE no environment (zero values, null   |
// |                              | handles)                                            |
// | lightDirection, lightColor   | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; ZY_E_INVALIDARG  |
// |                              | an index at or past the count                       |
// | setFogStart ... setFogging,  | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE                   |
// | setSkyBoxLighting,           |                                                     |
// | setSceneAmbient              |                                                     |
// | setSkyBox                    | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; a refused group  |
// | setLightCount                | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; ZY_E_OUTOFMEMORY |
// |                              | a table the heap cannot hold                        |
// | setLight                     | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; ZY_E_INVALIDARG  |
// |                              | an index at or past the count                       |
// | setAmbientSound              | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; a refused sound  |
// | setAudioEffect               | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; a refused effect |
class Environment : public Object {
public:
  Environment() {}
  explicit Environment(const char* name);

  static Environment find(const char* name);
  static Environment cast(const Object& object);
  static u32 typeId() { return TYPE_ENVIRONMENT; }
  static Environment create(const char* name, const Database& database);

  float fogStart() const;
  float fogEnd() const;
  Color4b fogColor() const;
  bool fogging() const;
  // Null when there is none.
  Group skyBox() const;
  bool skyBoxLighting() const;
  Vec3f sceneAmbient() const;
  u32 lightCount() const;
  // An index at or past the count answers the zero vector and ZY_E_INVALIDARG.
  Vec3f lightDirection(u32 index) const;
  Vec3f lightColor(u32 index) const;
  SimpleSound ambientSound() const;
  AudioEffect audioEffect() const;

  // Every fog value switches fog on.
  ZyResult setFogStart(float distance) const;
  ZyResult setFogEnd(float distance) const;
  ZyResult setFogColor(const Color4b& color) const;
  ZyResult setFogging(bool on) const;
  // A null group clears the sky box.
  ZyResult setSkyBox(Group skyBox) const;
  ZyResult setSkyBoxLighting(bool on) const;
  ZyResult setSceneAmbient(const Vec3f& color) const;
  // Added entries start at zero; a table the heap cannot hold is refused
  // (ZY_E_OUTOFMEMORY) and the table stays.
  ZyResult setLightCount(u32 count) const;
  // ZY_E_INVALIDARG for an index at or past the count.
  ZyResult setLight(u32 index, const Vec3f& direction, const Vec3f& color) const;
  // The sound becomes an asset of the environment in place of the old one;
  // a null sound removes both.
  ZyResult setAmbientSound(const SimpleSound& sound) const;
  ZyResult setAudioEffect(const AudioEffect& effect) const;
};

}  // namespace Zy
