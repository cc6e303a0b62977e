// What the creatures share: their zone frame (positions and orientations
// relative to the root group of the zone their mover is in), the axes of an
// orientation, and guarded look-at turns that never write a NaN.
#pragma once

#include "api/apifx.h"
#include "api/apigroup.h"
#include "api/apizone.h"
#include "game/entity/comref.h"
#include "game/machine/puppet.h"
#include "game/script/message.h"
#include "maths/quat.h"
#include "maths/vec.h"
#include "sound/soundapi.h"

// The half turn of the models and of the badtract's camera about the up
// axis: the single-precision value one step below pi.
extern const float halfTurn;

// The axes of an orientation: the unit z, y and x axes rotated by it.
Vec3f forwardOf(const Quat4f& o);
Vec3f upOf(const Quat4f& o);
Vec3f sideOf(const Quat4f& o);

Vec3f add(const Vec3f& a, const Vec3f& b);
Vec3f sub(const Vec3f& a, const Vec3f& b);
Vec3f scaled(const Vec3f& v, float s);
float lengthOf(const Vec3f& v);
// v / |v|; false (out zero) for a zero or non-finite length.
bool normalised(const Vec3f& v, Vec3f* out);
Quat4f identityQuat();
Quat4f product(const Quat4f& a, const Quat4f& b);
Quat4f conj(const Quat4f& q);
Quat4f axisAngle(const Vec3f& axis, float angle);
// The turn conj(o) x lookAt(direction, up) that makes o look along the
// direction; false (identity) when the direction has no length or the
// look-at is degenerate, so that no NaN reaches the world.
bool turnToward(const Quat4f& o, const Vec3f& direction, const Vec3f& up, Quat4f* rot);
// One step of a turn on the spot toward a direction: true, with nothing
// set, once the forward axis is within the facing threshold (less the
// margin). Otherwise *rot is this step's turn about the up axis at the
// rate, and *mode the animation mode it plays ("turnLeft" or "turnRight");
// when the direction crossed sides since the last step, the turn goes
// straight to it and *mode is null. *lastSide keeps the side for the next
// step.
bool faceStep(const Quat4f& o, const Vec3f& direction, float facing, float margin, float rate, float dt,
              float* lastSide, const char** mode, Quat4f* rot);
// lookAt(direction, up), or false when degenerate.
bool lookAt(const Vec3f& direction, const Vec3f& up, Quat4f* out);

// A mover's place in its zone frame; valid() false when it is in no zone.
struct ZoneFrame {
  Zy::Zone zone;
  Zy::Group root;

  explicit ZoneFrame(const Zy::Group& mover);
  bool valid() const { return zone.isValid(); }
  Vec3f position(const Zy::Group& group) const { return group.position(root); }
  Quat4f orientation(const Zy::Group& group) const { return group.orientation(root); }
};

// The entity type of that name from the schema factory; cached in *cache
// and asked again while the cache is not valid.
Zy::Object entityTypeNamed(const char* name, Zy::Object* cache);
// The interned message type of that name (null without a message manager).
Zy::ComRef<Zy::MessageType> messageTypeNamed(const char* name);

// A puppet set up on the named template assets; null when the cluster
// instance or the clip is missing or the set-up fails.
Zy::ComRef<Zy::Puppet> makePuppetTemplate(const char* instanceName, const char* animationName, const char* clipName);
// Sets the mode of that name on the puppet (a null name, or a mode the
// machines do not define, clears it); nothing without a puppet.
void setModeNamed(Zy::Puppet* puppet, const char* name);
// The type of a message (null for a null message).
Zy::ComRef<Zy::MessageType> typeOf(Zy::Message* message);

// Missing assets stay quiet: no instance is made of a missing sound, geom
// or particle source, and nothing is played on a missing instance (the
// random draws of the callers happen all the same).
Zy::SoundInstance soundUnder(const Zy::Object& sound, const Zy::Group& group, bool polyphonic);
void playSound(const Zy::SoundInstance& instance, s32 number);
Zy::Instance instanceUnder(const Zy::Object& geom, const Zy::Group& group);
Zy::FxInstance effectUnder(const Zy::Object& source, const Zy::Group& group);

// Destroys what the handle names unless it is gone already (a model group
// and its camera go with a detach or a death).
template <class H>
void destroyIfValid(const H& handle) {
  if (handle.isValid()) handle.destroy();
}
