// Stored keyframe animations: tracks of time-sorted keys whose values are
// 4-float vectors, and named segments (time ranges). A track does not know
// what it drives; its consumer decides by the track's index. Sampling keeps
// a key index with each consumer so that a time that moves forward a little
// each frame finds its keys in one or two comparisons.
#pragma once

#include "kernel/store/classdecl.h"
#include "kernel/store/storable.h"
#include "maths/vec.h"
#include "utils/dlist.h"
#include "utils/types.h"
#include "utils/zstring.h"

struct AnimationKey {
  u32 tag;  // handed back as given; sampling ignores it
  float time;
  Vec4f value;
};

// One track. Tracks of an animation are allocated one by one and never
// move, so that a consumer's pointer to a track stays valid while the
// animation grows.
struct ZytAnimationTrack {
  u32 temporary;   // 1: a playback's blend track, owned by the playback
  u32 quaternion;  // non-zero: values are rotations, sampled sign-aligned
  u32 keyCount;
  AnimationKey* keys;  // by ascending time, owned
  u32 keyRoom;         // run-time

  explicit ZytAnimationTrack(u32 temporaryFlag = 0);
  ZytAnimationTrack(const ZytAnimationTrack& other);
  ZytAnimationTrack& operator=(const ZytAnimationTrack& other);
  ~ZytAnimationTrack();

  // The index the key was inserted at (before any key of the same time);
  // -1 without memory.
  s32 addKey(u32 tag, const Vec4f& value, float time);
  // False for an index out of range.
  bool removeKey(u32 index);
  float firstTime() const { return keyCount ? keys[0].time : 0.0f; }
  float lastTime() const { return keyCount ? keys[keyCount - 1].time : 0.0f; }
};
using AnimationTrack = ZytAnimationTrack;

struct AnimationSegment {
  OwnedCString name;
  float start;
  float end;
};

class ZytAnimation : public ZytKnowable<ZytAnimation> {
public:
  enum : u32 { TYPE_ID = 1405, NO_KEY = 0xFFFFFFFFu };
  // No playback target reaches a track beyond a 16-bit index.
  enum : u32 { MAX_TRACK_INDEX = 0xFFFF };

  ZytAnimation();
  explicit ZytAnimation(const OID* id);
  ~ZytAnimation() override;

  u32 typeId() override { return TYPE_ID; }
  // Trims the track vector's room to its count.
  void prepareSave(int flag) override;
  // Makes a restored animation whole again.
  int onLoaded() override;

  // The track's value at time basis.y; keyIndex is the consumer's cached
  // key index (NO_KEY for none), updated unless the track has no keys.
  // Answers the index used.
  static u32 sampleTrack(const ZytAnimationTrack* track, const Vec4f& basis, Vec4f& value, u32& keyIndex);
  static u32 sampleTrackAt(const ZytAnimationTrack* track, float time, Vec4f& value, u32& keyIndex);

  ZyResult open();
  ZyResult close();
  ZyResult start();
  ZyResult stop();
  u32 openCount() const { return m_openCount; }

  // The key's index in its track, or -1 (not open, index beyond
  // MAX_TRACK_INDEX, no memory).
  s32 addKey(u32 track, u32 tag, const Vec4f& value, float time);
  bool removeKey(u32 track, u32 key);
  u32 getTrackCount() const { return m_trackCount; }
  u32 getKeyCount(u32 track) const;
  u32 isQuaternionTrack(u32 track) const;
  ZyResult setQuaternionTrack(u32 track, u32 flag);
  bool getKey(u32 track, u32 key, u32* tag, float* time, Vec4f* value) const;
  // From scratch; a missing or empty track raises ZY_E_INVALIDARG and gives
  // 0s.
  ZyResult sample(u32 track, Vec4f& value, float time) const;
  float getStartTime() const;
  float getEndTime() const;

  s32 addSegment(const char* name, float start, float end);
  u32 getSegmentCount() const { return m_segmentCount; }
  ZyResult getSegment(u32 index, String* name, float* start, float* end) const;
  ZyResult findSegment(const char* name, float* start, float* end) const;

  // Null for an index out of range or a track without keys.
  const ZytAnimationTrack* getTrack(u32 track) const;

private:
  ZY_STORED_CLASS;
  ZytAnimation(const ZytAnimation&) = delete;
  ZytAnimation& operator=(const ZytAnimation&) = delete;

  void initFields();
  bool editable();
  ZytAnimationTrack* trackAt(u32 track) const { return track < m_trackCount && m_tracks ? m_tracks[track] : nullptr; }
  // Tracks up to index exist; false without memory.
  bool growTracks(u32 index);
  // The track slots that hold a track or null.
  u32 heldTracks() const;
  // Slots that share a block with an earlier slot let go of it.
  void forgetSharedBlocks();

  u32 m_trackCount;
  ZytAnimationTrack** m_tracks;  // each owned
  u32 m_trackRoom;
  u32 m_segmentCount;
  AnimationSegment* m_segments;
  u32 m_segmentRoom;
  u32 m_openCount;
  u32 m_playCount;
};
