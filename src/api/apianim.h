// Animations: stored keyframe tracks and named segments. Keys are edited
// between an open and a close; a track is sampled by linear interpolation
// (the shorter arc on rotation tracks).
#pragma once

#include "api/apistring.h"
#include "api/handle.h"
#include "api/typereg.h"
#include "maths/vec.h"

namespace Zy {

class Database;

// The codes the calls answer (raised unless marked "not raised"):
// | call                        | codes                                                |
// | create                      | ZY_E_NAME_EXISTS the name is empty or taken;         |
// |                             | ZY_E_CREATE_FAILED the animation cannot be made or   |
// |                             | stored                                               |
// | find, cast, Animation(name) | none (a null animation)                              |
// | open                        | ZY_E_NULL_HANDLE the handle names nothing loadable;  |
// |                             | ZY_E_WRONG_TYPE no animation; ZY_E_FAIL (not raised) |
// |                             | while it plays                                       |
// | close                       | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; ZY_E_FAIL (not    |
// |                             | raised)                                              |
// | addKey                      | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE (both answer 0);   |
// |                             | ZY_E_INVALIDARG see above                            |
// | trackCount, keyCount,       | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE (0, false, 0.0;    |
// | trackMode, key, removeKey,  | addSegment answers 0, else -1 without memory)        |
// | startTime, endTime,         |                                                      |
// | addSegment, segmentCount    |                                                      |
// | setTrackMode                | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; ZY_E_FAIL (not    |
// |                             | raised) a track that does not exist                  |
// | sample                      | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; ZY_E_INVALIDARG a |
// |                             | track without keys (the value is zero)               |
// | segment, segmentByName      | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; ZY_E_INDEX_RANGE  |
// |                             | (not raised)                                         |
class Animation : public Object {
public:
  Animation() {}
  explicit Animation(const char* name);

  static Animation find(const char* name);
  static Animation cast(const Object& object);
  static u32 typeId() { return TYPE_ANIMATION; }
  static Animation create(const char* name, const Database& database);

  ZyResult open() const;
  // ZY_E_FAIL (not raised) when the animation is not open.
  ZyResult close() const;
  // The key's index in its track; -1 when the animation is not open, or
  // (ZY_E_INVALIDARG raised) when the track lies beyond what a playback
  // reaches.
  s32 addKey(u32 track, u32 tag, const Vec4f& value, float time) const;
  u32 trackCount() const;
  u32 keyCount(u32 track) const;
  // Non-zero: the track holds rotations.
  u32 trackMode(u32 track) const;
  ZyResult setTrackMode(u32 track, u32 mode) const;
  // False, nothing written, for an index out of range.
  bool key(u32 track, u32 index, u32& tag, float& time, Vec4f& value) const;
  bool removeKey(u32 track, u32 index) const;
  ZyResult sample(u32 track, Vec4f& value, float time) const;
  // Over the tracks that have keys: 1e37 and 0.0 when none has.
  float startTime() const;
  float endTime() const;

  s32 addSegment(const char* name, float start, float end) const;
  u32 segmentCount() const;
  // ZY_E_INDEX_RANGE (not raised) for an index beyond the segments.
  ZyResult segment(u32 index, String& name, float& start, float& end) const;
  // The first segment of that name; ZY_E_INDEX_RANGE (not raised) when none.
  ZyResult segmentByName(const char* name, float& start, float& end) const;
};

}  // namespace Zy
