// Playbacks: play one animation entry (a time range at a rate, optionally
// blended in from the current pose) onto targets, and queue one more.
// A target is one track index of whatever animation plays; the objects
// bound to a playback sample their targets' tracks at the playback's time
// basis. Entries that begin and end are posted to the packet queue.
#pragma once

#include "anim/animation.h"
#include "kernel/store/classdecl.h"
#include "kernel/store/storable.h"
#include "maths/vec.h"
#include "queue/packetqueue.h"
#include "utils/types.h"
#include "world/reslink.h"

// One target: the world's part (value, track, cached key index) and the
// playback's (uses and track index).
struct PlaybackTarget : public World::ZytPlaybackTarget {
  u16 useCount;
  u16 trackIndex;
};

struct ZytPlaybackEntry {
  StorablePtr animation;  // null: no entry
  float blend;
  float start;
  float end;
  float rate;

  ZytPlaybackEntry() : blend(0), start(0), end(0), rate(0) {}
  ZytAnimation* anim() const { return static_cast<ZytAnimation*>(animation.get()); }
};

class ZytPlayback : public ZytKnowable<ZytPlayback>, public World::ZytPlayback {
public:
  enum : u32 { TYPE_ID = 1415 };
  enum : u32 { STOPPED = 0, BLENDING = 1, PLAYING = 2 };
  enum : u32 { MAX_TARGET_INDEX = 0xFFFF };

  ZytPlayback();
  explicit ZytPlayback(const OID* id);
  ~ZytPlayback() override;

  u32 typeId() override { return TYPE_ID; }

  // Mode 0 plays now (a null animation just stops), mode 1 queues behind
  // the current entry (as mode 0 without one); other modes do nothing.
  // Without memory for the begin message, out of memory and nothing done.
  ZyResult play(u32 mode, ZytAnimation* animation, float rate, float blend, float start, float end);
  // Poses every target at the time; refused unless stopped.
  ZyResult seek(ZytAnimation* animation, float time);
  float getLocalTime() const { return m_time * m_direction + m_offset; }
  // which 0: the current entry, 1: the queued one.
  ZyResult getEntry(u32 which, ZytAnimation** animation, float* rate, float* blend, float* start,
                    float* end) const;
  float getSpeed() const { return m_speed; }
  ZyResult setSpeed(float speed);
  u32 state() const { return m_state; }
  u32 targetCount() const { return m_targetCount; }
  const PlaybackTarget* targetAt(u32 i) const { return m_targets[i]; }

  // The world's face.
  void update(float seconds) override;
  bool isPlaying() override { return m_state != STOPPED; }
  const Vec4f& timeBasis() override { return m_basis; }
  // Null for an index beyond MAX_TARGET_INDEX or without memory.
  World::ZytPlaybackTarget* acquireTarget(u32 id) override;
  void releaseTarget(World::ZytPlaybackTarget* target) override;

  // What a playback that begins to play from stopped joins: the world's
  // active set, or what a test puts instead (null: the world's again).
  typedef void (*Activator)(ZytPlayback* playback);
  static void setActivator(Activator activator);

private:
  ZY_STORED_CLASS;
  ZytPlayback(const ZytPlayback&) = delete;
  ZytPlayback& operator=(const ZytPlayback&) = delete;

  void initFields();
  // Begins the current entry; posts its begin message when one is given.
  void beginEntry(ZytReservedPacket* begun);
  void stop();
  void finishTarget(PlaybackTarget* target);
  // A two-key track from the target's pose at phase time from to the
  // animation's value at start at phase time until.
  void makeBlendTrack(PlaybackTarget* target, ZytAnimation* animation, float start, float from, float until);
  // Drops a blend track the target owns and takes the new one.
  static void setTrack(PlaybackTarget* target, const ZytAnimationTrack* track);
  void setBasis(float u);
  // The entry's message of the kind, made with its room in the packet
  // queue; false (out of memory raised) without memory.
  bool prepare(ZytReservedPacket& packet, u32 kind, const ZytPlaybackEntry& entry);
  s32 findTarget(const World::ZytPlaybackTarget* target) const;

  u32 m_state;
  u32 m_targetCount;
  PlaybackTarget** m_targets;  // owned
  u32 m_targetRoom;
  float m_time;
  float m_duration;
  float m_rate;
  float m_speed;
  float m_offset;
  float m_direction;
  Vec4f m_basis;
  ZytPlaybackEntry m_current;
  ZytPlaybackEntry m_queued;
  // The animation the targets were posed from by seek, kept loaded while
  // they point into it.
  StorablePtr m_posed;
};
