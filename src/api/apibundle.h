// Animation bundles: groups with the track offset at which one playback
// drives each of them (the bones of a figure). A bundle is posed from an
// animation at a time, bound to a playback, or copied with the groups'
// subtrees and instances.
#pragma once

#include "api/handle.h"
#include "api/typereg.h"

namespace Zy {

class Animation;
class Database;
class Group;
class Playback;

// The codes the calls raise (a refused group or playback: ZY_E_NULL_HANDLE when
// it names nothing, ZY_E_WRONG_TYPE another type):
// | call                     | codes                                               |
// | create                   | ZY_E_NAME_EXISTS the name is empty or taken;        |
// |                          | ZY_E_CREATE_FAILED the bundle cannot be made or     |
// |                          | stored                                              |
// | find, cast,              | none (a null bundle)                                |
// | AnimationBundle(name)    |                                                     |
// | addEntry                 | ZY_E_NULL_HANDLE the handle names nothing loadable; |
// |                          | ZY_E_WRONG_TYPE no bundle; a refused or null group  |
// |                          | (all answer 0); -1 without memory                   |
// | animationCount           | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE (0)               |
// | entry                    | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; ZY_E_INVALIDARG  |
// |                          | an index beyond the entries                         |
// | setPlayback              | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; a refused        |
// |                          | playback (null unbinds)                             |
// | bindEntry                | as setPlayback; ZY_E_INVALIDARG an index beyond     |
// | play(index, ...)         | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; a refused        |
// |                          | animation; ZY_E_INVALIDARG an index beyond;         |
// |                          | ZY_E_OUTOFMEMORY no memory                          |
// | play(animation, time)    | as play(index, ...) without the index check         |
// | entryPlayback            | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; ZY_E_INVALIDARG  |
// |                          | an index beyond (a null playback)                   |
// | copy                     | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; ZY_E_OUTOFMEMORY |
// |                          | no memory (a null bundle)                           |
class AnimationBundle : public Object {
public:
  AnimationBundle() {}
  explicit AnimationBundle(const char* name);

  static AnimationBundle find(const char* name);
  static AnimationBundle cast(const Object& object);
  static u32 typeId() { return TYPE_ANIMATION_BUNDLE; }
  static AnimationBundle create(const char* name, const Database& database);

  // The new entry's index (0 when a handle does not resolve); bound at once
  // to the bundle's playback.
  s32 addEntry(const Group& group, u32 trackOffset) const;
  u32 animationCount() const;
  ZyResult entry(u32 index, Group& group, u32& trackOffset) const;
  // Binds every entry's group (null: unbinds them, keeping their pose).
  ZyResult setPlayback(const Playback& playback) const;
  // Binds one entry's group; the bundle's playback stays.
  ZyResult bindEntry(u32 index, const Playback& playback) const;
  // Poses one entry's group, or every one (the bundle then has no
  // playback), from the animation at the time.
  ZyResult play(u32 index, const Animation& animation, float time) const;
  ZyResult play(const Animation& animation, float time) const;
  // The playback the entry's group is bound to now.
  Playback entryPlayback(u32 index) const;
  // A transient bundle over copies of the groups, their subtrees and
  // instances; with attach the copies hang where their sources hang.
  AnimationBundle copy(bool attach = true) const;
};

}  // namespace Zy
