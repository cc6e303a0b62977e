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
// | create                       | 0x80040703 the group is null or not loadable;      |
// |                              | 0x80040704 no group; 0x80040707 the name is empty  |
// |                              | or taken; 0x80040706 the microphone cannot be made |
// |                              | or stored                                          |
// | find, cast, Microphone(name) | none (a null microphone)                           |
// | volume, inputType,           | 0x80040703 the handle names nothing loadable;      |
// | effectOverride               | 0x80040704 no microphone (0, a null effect)        |
// | setVolume, setInputType      | 0x80040703; 0x80040704 (no value is refused)       |
// | setEffectOverride            | 0x80040703; 0x80040704; for the effect 0x80040703  |
// |                              | not loadable, 0x80040704 another type              |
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
