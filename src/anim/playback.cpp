/*
 * Drives targets through an entry in up to two phases, an optional blend and then the animation's
 * own time range, and moves on to the queued entry when the range ends. play fills the current or
 * queued entry, beginEntry sets up a phase, and update advances m_time and crosses phase ends.
 * Phase time becomes local time through m_offset and m_direction, and its powers go into m_basis,
 * which track sampling reads. Each target either points at a track of the animation, owns a
 * temporary blend track, or has no track and keeps its last value.
 */
#include "anim/playback.h"

#include <new>

#include "kernel/store/storedarray.h"
#include "queue/apimsg.h"
#include "utils/result.h"
#include "world/world.h"
#include "world/worldlog.h"

namespace {

const char kSource[] = "playback";

void joinWorld(ZytPlayback* playback) { ZytWorld::instance()->addPlayback(playback); }

// A static inside the function is initialised on first use, so the activator can be replaced even
// while other globals are still being constructed.
ZytPlayback::Activator& activator() {
  static ZytPlayback::Activator a = &joinWorld;
  return a;
}

}  // namespace

// The world's face of a playback: a second parent with a virtual table of
// its own and no fields.
ZY_DECLARE_ABSTRACT(World::ZytPlayback, nullptr)

ZY_DECLARE_EMBEDDED(ZytPlaybackEntry, nullptr,
                    ZY_TRANSIENT("*B", animation),
                    ZY_FIELD("F", blend),
                    ZY_FIELD("F", start),
                    ZY_FIELD("F", end),
                    ZY_FIELD("F", rate))

// What a playback plays is run-time state: a stored playback comes back
// stopped, with its speed.
ZY_DECLARE_STORED(ZytPlayback, "LZytStorable<LZytPlayback;>; LWorld_ZytPlayback;",
                  ZY_TRANSIENT("i", m_state),
                  ZY_TRANSIENT("i", m_targetCount),
                  ZY_TRANSIENT("*B", m_targets),
                  ZY_TRANSIENT("i", m_targetRoom),
                  ZY_TRANSIENT("F", m_time),
                  ZY_TRANSIENT("F", m_duration),
                  ZY_TRANSIENT("F", m_rate),
                  ZY_FIELD("F", m_speed),
                  ZY_TRANSIENT("F", m_offset),
                  ZY_TRANSIENT("F", m_direction),
                  ZY_TRANSIENT("LVec4f;", m_basis),
                  ZY_TRANSIENT("LZytPlaybackEntry;", m_current),
                  ZY_TRANSIENT("LZytPlaybackEntry;", m_queued),
                  ZY_TRANSIENT("*B", m_posed))

void ZytPlayback::setActivator(Activator a) { activator() = a ? a : &joinWorld; }

ZytPlayback::ZytPlayback() { initFields(); }

ZytPlayback::ZytPlayback(const OID* id) : ZytKnowable<ZytPlayback>(id) { initFields(); }

void ZytPlayback::initFields() {
  m_state = STOPPED;
  m_targetCount = 0;
  m_targets = nullptr;
  m_targetRoom = 0;
  m_time = 0;
  m_duration = 0;
  m_rate = 0;
  m_speed = 1.0f;
  m_offset = 0;
  m_direction = 1.0f;
  // The same basis setBasis(0) gives: 1 followed by the powers of zero.
  m_basis = Vec4f{1, 0, 0, 0};
}

ZytPlayback::~ZytPlayback() {
  for (u32 i = 0; i < m_targetCount; ++i) {
    // Frees a blend track the target may still own. The animations are still held here, since
    // members are destroyed only after this body.
    finishTarget(m_targets[i]);
    delete m_targets[i];
  }
  delete[] m_targets;
}

// ---------------------------------------------------------------- targets

void ZytPlayback::setTrack(PlaybackTarget* target, const ZytAnimationTrack* track) {
  // Only temporary tracks belong to the target; the others are part of an animation. Setting the
  // same track again must not delete it, hence the comparison.
  if (target->track && target->track != track && target->track->temporary) delete target->track;
  target->track = track;
}

void ZytPlayback::finishTarget(PlaybackTarget* target) {
  if (!target->track) return;
  // Samples before the track goes, so that target->value keeps a pose for later blends to start
  // from.
  ZytAnimation::sampleTrack(target->track, m_basis, target->value, target->keyIndex);
  setTrack(target, nullptr);
}

void ZytPlayback::makeBlendTrack(PlaybackTarget* target, ZytAnimation* animation, float start, float from,
                                 float until) {
  const ZytAnimationTrack* to = animation ? animation->getTrack(target->trackIndex) : nullptr;
  if (!to) {
    setTrack(target, nullptr);
    return;
  }
  // Without a track the blend starts from the value the target last kept; with one, from that
  // track at the current local time. The old track must therefore stay until setTrack at the end.
  Vec4f pose = target->value;
  u32 none = ZytAnimation::NO_KEY;
  if (target->track) ZytAnimation::sampleTrackAt(target->track, getLocalTime(), pose, none);
  Vec4f toValue;
  none = ZytAnimation::NO_KEY;
  ZytAnimation::sampleTrackAt(to, start, toValue, none);
  ZytAnimationTrack* track = new (std::nothrow) ZytAnimationTrack(1);
  // Both keys or no track: a blend with a single key would have nothing to move towards. Without
  // memory the target simply keeps its value during the blend.
  if (track && (track->addKey(1, pose, from) < 0 || track->addKey(1, toValue, until) < 0)) {
    delete track;
    track = nullptr;
  }
  // Copied so that the blend interpolates rotations in the same way as the track it leads into.
  if (track) track->quaternion = to->quaternion;
  setTrack(target, track);
}

s32 ZytPlayback::findTarget(const World::ZytPlaybackTarget* target) const {
  for (u32 i = 0; i < m_targetCount; ++i)
    if (m_targets[i] == target) return (s32)i;
  return -1;
}

World::ZytPlaybackTarget* ZytPlayback::acquireTarget(u32 id) {
  // Checked before the cast to u16, which would otherwise turn 0x10000 into index 0.
  if (id > MAX_TARGET_INDEX) return nullptr;
  for (u32 i = 0; i < m_targetCount; ++i) {
    // A target whose u16 count is full is passed over, and a second target for the same index
    // takes further uses.
    if (m_targets[i]->trackIndex == (u16)id && m_targets[i]->useCount < 0xFFFF) {
      ++m_targets[i]->useCount;
      return m_targets[i];
    }
  }
  PlaybackTarget* target = new (std::nothrow) PlaybackTarget;
  if (!target) return nullptr;
  // A target that joins mid-blend has no earlier pose and blends from zero. With m_time 0.5 and
  // m_duration 2, its keys lie at 0.5 and 2.
  target->value = Vec4f{0, 0, 0, 0};
  target->track = nullptr;
  target->keyIndex = ZytAnimation::NO_KEY;
  target->useCount = 1;
  target->trackIndex = (u16)id;
  if (!storedArray(m_targets, m_targetCount, m_targetRoom).append(target)) {
    delete target;
    return nullptr;
  }
  ZytAnimation* current = m_current.anim();
  // Mid-blend, the blend that remains: from now to the blend's end.
  if (m_state == BLENDING)
    makeBlendTrack(target, current, m_current.start, m_time, m_duration);
  else if (m_state == PLAYING)
    setTrack(target, current->getTrack(target->trackIndex));
  return target;
}

void ZytPlayback::releaseTarget(World::ZytPlaybackTarget* target) {
  const s32 at = findTarget(target);
  if (at < 0) return;
  PlaybackTarget* t = m_targets[at];
  // Other users still hold the target; only the last release removes and deletes it.
  if (--t->useCount) return;
  storedArray(m_targets, m_targetCount, m_targetRoom).removeAt((u32)at);
  finishTarget(t);
  delete t;
}

// ---------------------------------------------------------------- phases

void ZytPlayback::setBasis(float u) { m_basis = Vec4f{1.0f, u, u * u, u * u * u}; }

bool ZytPlayback::prepare(ZytReservedPacket& packet, u32 kind, const ZytPlaybackEntry& entry) {
  ZytOIDRef<> animation;
  if (entry.animation.get()) animation.assign(entry.animation->record());
  return packet.prepare(new (std::nothrow) ZytAPIMessage(kind, record(), animation, entry.start, entry.end));
}

void ZytPlayback::beginEntry(ZytReservedPacket* begun) {
  // The cached key index belongs to the track each target is about to leave, so the search starts
  // afresh.
  for (u32 i = 0; i < m_targetCount; ++i) m_targets[i]->keyIndex = ZytAnimation::NO_KEY;
  if (begun) begun->post();
  // m_state still holds the previous phase here. Going from a blend to playing, or from one entry
  // to the queued one, does not join again.
  if (m_state == STOPPED) activator()(this);
  ZytAnimation* animation = m_current.anim();
  if (m_current.blend > 0.0f) {
    for (u32 i = 0; i < m_targetCount; ++i)
      makeBlendTrack(m_targets[i], animation, m_current.start, 0.0f, m_current.blend);
    // During a blend local time is the phase time itself, running from 0 to the blend length at
    // rate 1, whatever rate the entry has.
    m_offset = 0;
    m_direction = 1.0f;
    m_duration = m_current.blend;
    m_rate = 1.0f;
    m_state = BLENDING;
  } else {
    for (u32 i = 0; i < m_targetCount; ++i) setTrack(m_targets[i], animation->getTrack(m_targets[i]->trackIndex));
    m_offset = m_current.start;
    // A range may run backwards while m_time still counts up. From 4 to 1 the direction is -1 and
    // the duration 3, so m_time 1 gives local time 3.
    m_direction = m_current.start < m_current.end ? 1.0f : -1.0f;
    m_duration = (m_current.end - m_current.start) * m_direction;
    m_rate = m_current.rate;
    m_state = PLAYING;
  }
  // Released only now that no target points into the animation seek had posed from.
  m_posed.release();
  m_time = 0;
  setBasis(m_offset);
}

void ZytPlayback::stop() {
  // The tracks point into the current animation, so they are sampled and dropped before its
  // reference is released.
  for (u32 i = 0; i < m_targetCount; ++i) finishTarget(m_targets[i]);
  m_current.animation.release();
  m_state = STOPPED;
}

ZyResult ZytPlayback::play(u32 mode, ZytAnimation* animation, float rate, float blend, float start, float end) {
  ZytPlaybackEntry entry;
  entry.animation.construct(animation);
  entry.blend = blend;
  entry.start = start;
  entry.end = end;
  entry.rate = rate;
  if (mode == 1 && m_current.animation.isNull()) mode = 0;
  if (mode == 0) {
    ZytReservedPacket begun;
    // The message is reserved before anything changes, so a failure leaves the running entry and
    // the queue as they were.
    if (animation && !prepare(begun, PACKET_ANIMATION_STARTED, entry)) return ZY_E_OUTOFMEMORY;
    // Must come before the new entry is stored, because stop releases m_current.animation. It also
    // leaves the state STOPPED, so beginEntry calls the activator again.
    if (m_state != STOPPED) stop();
    m_current = entry;
    m_queued = ZytPlaybackEntry();
    if (animation) beginEntry(&begun);
  } else if (mode == 1) {
    // Replaces whatever was queued; a null animation empties the queue.
    m_queued = entry;
  }
  return ZY_OK;
}

void ZytPlayback::update(float seconds) {
  if (m_state == STOPPED) return;
  float step = seconds * m_rate * m_speed;
  // Only NaN differs from itself. An infinite rate at speed 0 gives one, and it would otherwise
  // stay in m_time for good.
  if (step != step) step = 0;
  float t = m_time + step;
  while (m_duration <= t) {
    // Time beyond the phase end carries into the next phase: from m_time 1.5 with duration 2, a
    // step of 0.75 leaves 0.25 to continue with.
    const float remaining = t - m_duration;
    m_time = m_duration;
    if (m_state == BLENDING) {
      // With the blend cleared, beginEntry takes its playing branch; otherwise the same blend
      // would start over. It gets no packet, as the start was announced when the blend began.
      m_current.blend = 0;
      for (u32 i = 0; i < m_targetCount; ++i) finishTarget(m_targets[i]);
      beginEntry(nullptr);
    } else {
      // Both messages or neither: without memory the entry waits at its
      // end for a later update.
      ZytReservedPacket ended, begun;
      if (!prepare(ended, PACKET_ANIMATION_ENDED, m_current) ||
          (!m_queued.animation.isNull() && !prepare(begun, PACKET_ANIMATION_STARTED, m_queued))) {
        setBasis(getLocalTime());
        return;
      }
      // Posted before beginEntry posts the next start, so the queue receives the end of one entry
      // ahead of the beginning of the other.
      ended.post();
      if (m_queued.animation.isNull()) {
        stop();
        return;
      }
      m_current = m_queued;
      m_queued = ZytPlaybackEntry();
      for (u32 i = 0; i < m_targetCount; ++i) finishTarget(m_targets[i]);
      beginEntry(&begun);
    }
    t = m_time + remaining;
  }
  m_time = t;
  setBasis(getLocalTime());
}

ZyResult ZytPlayback::seek(ZytAnimation* animation, float time) {
  if (m_state != STOPPED) {
    ZY_WORLD_ERROR(kSource, "a playback cannot seek while playing animations");
    return Utils::raiseError(ZY_E_FAIL);
  }
  // Set first, because sampleTrack below reads the time from m_basis.
  setBasis(time);
  for (u32 i = 0; i < m_targetCount; ++i) {
    PlaybackTarget* target = m_targets[i];
    target->keyIndex = ZytAnimation::NO_KEY;
    setTrack(target, animation ? animation->getTrack(target->trackIndex) : nullptr);
    if (target->track) ZytAnimation::sampleTrack(target->track, m_basis, target->value, target->keyIndex);
  }
  // Replaced only after the loop: setTrack still reads the old tracks, which may lie in the
  // animation held until now.
  m_posed = StorablePtr(animation);
  return ZY_OK;
}

ZyResult ZytPlayback::getEntry(u32 which, ZytAnimation** animation, float* rate, float* blend, float* start,
                               float* end) const {
  if (which > 1) return ZY_E_INVALIDARG;
  const ZytPlaybackEntry& e = which == 0 ? m_current : m_queued;
  if (e.animation.isNull()) return ZY_E_INDEX_RANGE;
  // A plain pointer with no reference added; the entry is what holds the animation.
  if (animation) *animation = e.anim();
  if (rate) *rate = e.rate;
  if (which == 0 && m_state == BLENDING) {
    // The blend still to come: with duration 2 and m_time 0.5 it is 1.5.
    if (blend) *blend = m_duration - m_time;
    if (start) *start = e.start;
  } else if (which == 0) {
    if (blend) *blend = 0;
    // The range still to play starts at the current local time, so an entry from 4 to 1 reports
    // start 3 after one unit of phase time.
    if (start) *start = getLocalTime();
  } else {
    if (blend) *blend = e.blend;
    if (start) *start = e.start;
  }
  if (end) *end = e.end;
  return ZY_OK;
}

ZyResult ZytPlayback::setSpeed(float speed) {
  // NaN is no speed either.
  if (!(speed >= 0.0f)) {
    ZY_WORLD_ERROR(kSource, "Can't set speed to negative value");
    return ZY_E_INVALIDARG;
  }
  // Zero is accepted and holds time still without stopping the playback.
  m_speed = speed;
  return ZY_OK;
}
