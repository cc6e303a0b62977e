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
// refused reference, parent, group, playback or animation: ZY_E_NULL_HANDLE
// when it cannot be loaded, ZY_E_WRONG_TYPE another type; a null reference or
// parent is the transform root):
// | call                          | codes                                             |
// | create                        | a refused parent; ZY_E_NAME_EXISTS the name is    |
// |                               | empty or taken; ZY_E_CREATE_FAILED the group      |
// |                               | cannot be made or stored                          |
// | find, cast, Group(name)       | none (a null group)                               |
// | parent, children, instances,  | ZY_E_NULL_HANDLE the handle names nothing         |
// | zone, localPosition ...       | loadable; ZY_E_WRONG_TYPE no group (null handles, |
// | scaleVec (the local getters), | an empty list, zero values)                       |
// | rotation, scale, playback,    |                                                   |
// | playbackTrackOffset           |                                                   |
// | hasAncestor                   | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; a refused or   |
// |                               | null group (false)                                |
// | position, orientation,        | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; a refused      |
// | velocity, rotationAxis        | reference (zero values)                           |
// | setParent                     | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; a refused      |
// |                               | parent; ZY_E_INVALIDARG the group itself or a     |
// |                               | descendant                                        |
// | setPosition ...               | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; a refused      |
// | setLocalRotationAxis          | reference                                         |
// | setRotation, setScale,        | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE                 |
// | setScaleVec                   |                                                   |
// | createCopy                    | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE;                |
// |                               | ZY_E_CREATE_FAILED a copy of the group or an      |
// |                               | instance cannot be made or stored;                |
// |                               | ZY_E_NAME_EXISTS a name the template gives is     |
// |                               | refused (then a null group, nothing copied stays) |
// | destroy                       | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; the store's    |
// |                               | refusal (ZY_E_FAIL, not raised)                   |
// | setPlayback                   | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; a refused      |
// |                               | playback; ZY_E_OUTOFMEMORY no memory for the      |
// |                               | binding or the playback's targets (nothing bound, |
// |                               | the playback bound before stays)                  |
// | play                          | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; a refused      |
// |                               | animation; ZY_E_OUTOFMEMORY no memory (not posed) |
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
  // descendants is refused with ZY_E_INVALIDARG.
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
