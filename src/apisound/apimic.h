// Microphones: placed instances without a geom through which world sound
// hears the sounds near them. A microphone's volume is in decibels (never
// above 0); its audio effect, when it has one, overrides the environment's
// for the sounds it hears.
#pragma once

#include "api/apiinst.h"
#include "sound/soundapi.h"

namespace Zy {

class Database;
class Group;

// The codes the calls raise (and those of the instance calls):
// | call                         | codes                                              |
// | create                       | ZY_E_NULL_HANDLE the group is null or not          |
// |                              | loadable; ZY_E_WRONG_TYPE no group;                |
// |                              | ZY_E_NAME_EXISTS the name is empty or taken;       |
// |                              | ZY_E_CREATE_FAILED the microphone cannot be made   |
// |                              | or stored                                          |
// | find, cast, Microphone(name) | none (a null microphone)                           |
// | volume, inputType,           | ZY_E_NULL_HANDLE the handle names nothing          |
// | effectOverride               | loadable; ZY_E_WRONG_TYPE no microphone (0, a null |
// |                              | effect)                                            |
// | setVolume, setInputType      | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE (no value is     |
// |                              | refused)                                           |
// | setEffectOverride            | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; for the effect  |
// |                              | ZY_E_NULL_HANDLE not loadable, ZY_E_WRONG_TYPE     |
// |                              | another type                                       |
class Microphone : public Instance {
public:
  Microphone() {}
  explicit Microphone(const char* name);

  static Microphone find(const char* name);
  static Microphone cast(const Object& object);
  static u32 typeId() { return TYPE_MICROPHONE; }
  // The group is required.
  static Microphone create(const char* name, const Group& group, const Database& database);

  float volume() const;
  // Above 0 dB is stored as 0; the sound manager applies the change at its
  // next update.
  void setVolume(float dB) const;
  s32 inputType() const;
  ZyResult setInputType(s32 type) const;
  // Null when none is linked.
  AudioEffect effectOverride() const;
  // A null effect removes the link.
  ZyResult setEffectOverride(const AudioEffect& effect) const;
};

}  // namespace Zy
