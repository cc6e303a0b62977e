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

// The codes the calls answer (raised unless marked "not raised"; a
// refused reference, parent, group, playback or animation: 0x80040703
// when it cannot be loaded, 0x80040704 another type; a null reference or
// parent is the transform root):
// | call                          | codes                                             |
// | create                        | a refused parent; 0x80040707 the name is empty or |
// |                               | taken; 0x80040706 the group cannot be made or     |
// |                               | stored                                            |
// | find, cast, Group(name)       | none (a null group)                               |
// | parent, children, instances,  | 0x80040703 the handle names nothing loadable;     |
// | zone, localPosition ...       | 0x80040704 no group (null handles, an empty list, |
// | scaleVec (the local getters), | zero values)                                      |
// | rotation, scale, playback,    |                                                   |
// | playbackTrackOffset           |                                                   |
// | hasAncestor                   | 0x80040703; 0x80040704; a refused or null group   |
// |                               | (false)                                           |
// | position, orientation,        | 0x80040703; 0x80040704; a refused reference       |
// | velocity, rotationAxis        | (zero values)                                     |
// | setParent                     | 0x80040703; 0x80040704; a refused parent;         |
// |                               | 0x80000003 the group itself or a descendant       |
// | setPosition ...               | 0x80040703; 0x80040704; a refused reference       |
// | setLocalRotationAxis          |                                                   |
// | setRotation, setScale,        | 0x80040703; 0x80040704                            |
// | setScaleVec                   |                                                   |
// | createCopy                    | 0x80040703; 0x80040704; 0x80040706 a copy of the  |
// |                               | group or an instance cannot be made or stored;    |
// |                               | 0x80040707 a name the template gives is refused   |
// |                               | (then a null group, nothing copied stays)         |
// | destroy                       | 0x80040703; 0x80040704; the store's refusal       |
// |                               | (0x80000000, not raised)                          |
// | setPlayback                   | 0x80040703; 0x80040704; a refused playback;       |
// |                               | 0x80000002 (not raised) no memory for the binding |
// | play                          | 0x80040703; 0x80040704; a refused animation;      |
// |                               | 0x80000002 no memory                              |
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
