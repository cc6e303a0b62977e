// Groups: the nodes of the world's transform hierarchy. A group's
// placement is read and set relative to any other group: a null reference
// or the parent selects the stored local value, a zone's root group the
// world frame of the zone.
#pragma once

#include "api/apistring.h"
#include "api/handle.h"
#include "api/typereg.h"
#include "maths/quat.h"
#include "maths/vec.h"

namespace Zy {

class Animation;
class Database;
class List;
class Playback;
class Zone;

class Group : public Object {
public:
  Group() {}
  // The group of that name; null when there is none.
  explicit Group(const char* name);

  static Group find(const char* name);
  static Group cast(const Object& object);
  static u32 typeId() { return TYPE_MOVER; }
  // A new group under the parent (null: a transform root). Without a name
  // it stays transient.
  static Group create(const char* name, const Group& parent, const Database& database);

  Group parent() const;
  // Keeps the local transform. A parent that is the group or one of its
  // descendants is refused with 0x80000003.
  ZyResult setParent(const Group& parent) const;
  // Children newest first; depth 0 the children, 1 adds the grandchildren
  // after them, a negative depth the whole subtree.
  List children(s32 depth) const;
  List instances() const;
  Zone zone() const;
  bool hasAncestor(const Group& group) const;

  Vec3f position(const Group& reference) const;
  Vec3f localPosition() const;
  ZyResult setPosition(const Group& reference, const Vec3f& position) const;
  ZyResult setLocalPosition(const Vec3f& position) const;
  Quat4f orientation(const Group& reference) const;
  Quat4f localOrientation() const;
  // The quaternion is normalised first (zero stays zero).
  ZyResult setOrientation(const Group& reference, const Quat4f& orientation) const;
  ZyResult setLocalOrientation(const Quat4f& orientation) const;
  Vec3f velocity(const Group& reference) const;
  Vec3f localVelocity() const;
  ZyResult setVelocity(const Group& reference, const Vec3f& velocity) const;
  ZyResult setLocalVelocity(const Vec3f& velocity) const;
  Vec3f rotationAxis(const Group& reference) const;
  Vec3f localRotationAxis() const;
  ZyResult setRotationAxis(const Group& reference, const Vec3f& axis) const;
  ZyResult setLocalRotationAxis(const Vec3f& axis) const;
  // The spin rate.
  float rotation() const;
  ZyResult setRotation(float rate) const;
  float scale() const;
  Vec3f scaleVec() const;
  ZyResult setScale(float scale) const;
  ZyResult setScaleVec(const Vec3f& scale) const;

  // Copies the group with its instances and descendants; every "%s" of the
  // template becomes the name of the object copied. A null template makes
  // transient, unnamed copies.
  Group createCopy(const String& nameTemplate) const;
  // Destroys the group, its instances and descendants; the handle stops
  // resolving whatever the result.
  ZyResult destroy() const;

  Playback playback() const;
  s32 playbackTrackOffset() const;
  ZyResult setPlayback(const Playback& playback, u32 trackOffset) const;
  // Poses the group from the animation at the time; no playback stays.
  ZyResult play(const Animation& animation, u32 trackOffset, float time) const;
};

}  // namespace Zy
