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

// The codes the calls raise (a refused group or playback: 0x80040703 when
// it names nothing, 0x80040704 another type):
// | call                     | codes                                               |
// | create                   | 0x80040707 the name is empty or taken; 0x80040706   |
// |                          | the bundle cannot be made or stored                 |
// | find, cast,              | none (a null bundle)                                |
// | AnimationBundle(name)    |                                                     |
// | addEntry                 | 0x80040703 the handle names nothing loadable;       |
// |                          | 0x80040704 no bundle; a refused or null group (all  |
// |                          | answer 0); -1 without memory                        |
// | animationCount           | 0x80040703; 0x80040704 (0)                          |
// | entry                    | 0x80040703; 0x80040704; 0x80000003 an index beyond  |
// |                          | the entries                                         |
// | setPlayback              | 0x80040703; 0x80040704; a refused playback (null    |
// |                          | unbinds)                                            |
// | bindEntry                | as setPlayback; 0x80000003 an index beyond          |
// | play(index, ...)         | 0x80040703; 0x80040704; a refused animation;        |
// |                          | 0x80000003 an index beyond; 0x80000002 no memory    |
// | play(animation, time)    | as play(index, ...) without the index check         |
// | entryPlayback            | 0x80040703; 0x80040704; 0x80000003 an index beyond  |
// |                          | (a null playback)                                   |
// | copy                     | 0x80040703; 0x80040704; 0x80000002 no memory (a     |
// |                          | null bundle)                                        |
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
