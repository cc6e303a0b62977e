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
