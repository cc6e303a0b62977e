/*
 * Builds, restores, edits and samples keyframe tracks. Sampling takes a time through findKey to a
 * pair of keys and blends them linearly, while the caller keeps the key index from one call to the
 * next. Key edits need the animation open, and the open and play counts shut each other out, so
 * keys hold still for a player that brackets its work with start and stop. A restored animation
 * has to pass through onLoaded before use: it mends counts, empty slots and shared blocks until
 * each block has one owner, which the destructor relies on.
 */
#include "anim/animation.h"

#include <string.h>

#include <algorithm>
#include <new>

#include "kernel/store/storedarray.h"
#include "utils/result.h"
#include "world/services.h"
#include "world/worldlog.h"

namespace {

const char kSource[] = "animation";
const char kNotOpen[] = "attempted to edit non-open animation";

const Vec4f kZero = {0, 0, 0, 0};

float dot4(const Vec4f& a, const Vec4f& b) { return a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w; }

// a + u (b - a), or toward -b when the flag says so.
Vec4f interpolate(const Vec4f& a, const Vec4f& b, float u, bool negateB) {
  // The sign is applied to b before the difference is taken, so u = 1 lands on -b. The result is
  // not normalised, also when the values are rotations.
  const float s = negateB ? -1.0f : 1.0f;
  return Vec4f{a.x + u * (s * b.x - a.x), a.y + u * (s * b.y - a.y), a.z + u * (s * b.z - a.z),
               a.w + u * (s * b.w - a.w)};
}

// The index i of the key pair with key[i].time <= t < key[i + 1].time
// (0 before the first key, the last at or after the last key): the cached
// index's pair or the one after it when t lies there, else a search. Every
// path uses the same half-open pairs, so that a cached index never changes
// the answer (on a key's own time both neighbours would otherwise qualify,
// and a rotation's sign could differ).
u32 findKey(const AnimationKey* k, u32 n, float t, u32 cached) {
  // Needs n >= 1, since n - 1 would wrap for an empty track; sampleTrack returns before the call
  // in that case.
  const u32 last = n - 1;
  u32 lo = 0;
  // NO_KEY, or an index left over from a longer track, fails this test and gets the full search.
  // With keys at 0, 1, 2 and 3, cached 0 and t = 1.5, the first pair fails and the second holds,
  // so the answer is 1.
  if (cached < last) {
    if (k[cached].time <= t && t < k[cached + 1].time) return cached;
    if (k[cached + 1].time <= t && cached + 2 <= last) {
      if (t < k[cached + 2].time) return cached + 1;
      // Here k[cached + 2].time <= t is already known, so the search can start there and skip the
      // earlier keys.
      lo = cached + 2;
    }
  }
  if (t < k[0].time) return 0;
  if (t >= k[last].time) return last;
  u32 hi = last;
  // Holds k[lo].time <= t < k[hi].time throughout. The two returns above make it true at the
  // start, and it ends with lo and hi as neighbours.
  while (hi - lo >= 2) {
    const u32 mid = (lo + hi) / 2;
    if (t < k[mid].time)
      hi = mid;
    else
      lo = mid;
  }
  return lo;
}

void sampleService(const ZytAnimationTrack* track, const Vec4f& basis, Vec4f& value, u32& keyIndex) {
  ZytAnimation::sampleTrack(track, basis, value, keyIndex);
}

// The constructor of the static object below puts sampleService into the World services during
// static initialization, so World::services() must be usable that early.
struct InstallSampling {
  InstallSampling() { World::services().sampleTrack = &sampleService; }
} s_installSampling;

}  // namespace

// In these declarations a count stands before the block it sizes. Room, open and play counts are
// marked transient, as they describe the running program and not the animation.
ZY_DECLARE_EMBEDDED(AnimationKey, nullptr,
                    ZY_FIELD("i", tag),
                    ZY_FIELD("F", time),
                    ZY_FIELD("LVec4f;", value))

ZY_DECLARE_EMBEDDED(ZytAnimationTrack, nullptr,
                    ZY_FIELD("i", temporary),
                    ZY_FIELD("i", quaternion),
                    ZY_FIELD("i", keyCount),
                    ZY_FIELD("*(keyCount)LAnimationKey;", keys),
                    ZY_TRANSIENT("i", keyRoom))

ZY_DECLARE_EMBEDDED(AnimationSegment, nullptr,
                    ZY_FIELD("LOwnedCString;", name),
                    ZY_FIELD("F", start),
                    ZY_FIELD("F", end))

ZY_DECLARE_STORED(ZytAnimation, "LZytStorable<LZytAnimation;>;",
                  ZY_FIELD("i", m_trackCount),
                  ZY_FIELD("*(trackCount)*LZytAnimationTrack;", m_tracks),
                  ZY_TRANSIENT("i", m_trackRoom),
                  ZY_FIELD("i", m_segmentCount),
                  ZY_FIELD("*(segmentCount)LAnimationSegment;", m_segments),
                  ZY_TRANSIENT("i", m_segmentRoom),
                  ZY_TRANSIENT("i", m_openCount),
                  ZY_TRANSIENT("i", m_playCount))

// ---------------------------------------------------------------- tracks

ZytAnimationTrack::ZytAnimationTrack(u32 temporaryFlag)
    : temporary(temporaryFlag), quaternion(0), keyCount(0), keys(nullptr), keyRoom(0) {}

// The fields are set to empty first because the assignment deletes the old keys, and because it
// returns early without memory, which then leaves an empty track.
ZytAnimationTrack::ZytAnimationTrack(const ZytAnimationTrack& other)
    : temporary(0), quaternion(0), keyCount(0), keys(nullptr), keyRoom(0) {
  *this = other;
}

ZytAnimationTrack& ZytAnimationTrack::operator=(const ZytAnimationTrack& other) {
  if (this == &other) return *this;
  // The new block is made before the old one is freed, so a failed allocation leaves this track as
  // it was.
  AnimationKey* copy = nullptr;
  if (other.keyCount) {
    copy = new (std::nothrow) AnimationKey[other.keyCount];
    if (!copy) return *this;
    memcpy(copy, other.keys, sizeof(AnimationKey) * other.keyCount);
  }
  delete[] keys;
  keys = copy;
  keyCount = copy ? other.keyCount : 0;
  // The copy is exactly keyCount keys long, whatever spare room the other track had.
  keyRoom = 0;
  temporary = other.temporary;
  quaternion = other.quaternion;
  return *this;
}

ZytAnimationTrack::~ZytAnimationTrack() { delete[] keys; }

s32 ZytAnimationTrack::addKey(u32 tag, const Vec4f& value, float time) {
  u32 index = 0;
  if (keyCount) {
    // Keys before hi are split so that keys[lo] is earlier and keys[hi] later than time, with -1
    // and keyCount as imaginary ends; hence the signed type. Adding time 3 to keys at 0, 2 and 4
    // tries index 1, then 2, and ends with hi = 2, the insert position. An equal time stops the
    // search, and the new key goes in before the key that was hit.
    s64 lo = -1, hi = keyCount;
    bool equal = false;
    while (hi - lo >= 2) {
      const s64 mid = (lo + hi) / 2;
      if (keys[mid].time == time) {
        index = (u32)mid;
        equal = true;
        break;
      }
      if (keys[mid].time < time)
        lo = mid;
      else
        hi = mid;
    }
    if (!equal) index = (u32)hi;
  }
  StoredArray<AnimationKey> array = storedArray(keys, keyCount, keyRoom);
  // The limit keeps the returned index within s32, where -1 means failure. The append comes before
  // the shift because it makes the extra slot and may move the block.
  if (keyCount == 0x7FFFFFFFu || !array.append(AnimationKey())) return -1;
  // keyCount already includes the new slot. Inserting at 1 into three keys gives keyCount 4 and
  // moves 4 - 1 - 1 = 2 keys up by one.
  memmove(keys + index + 1, keys + index, sizeof(AnimationKey) * (keyCount - 1 - index));
  keys[index].tag = tag;
  keys[index].time = time;
  keys[index].value = value;
  return (s32)index;
}

bool ZytAnimationTrack::removeKey(u32 index) {
  if (index >= keyCount) return false;
  storedArray(keys, keyCount, keyRoom).removeAt(index);
  return true;
}

// ---------------------------------------------------------------- sampling

u32 ZytAnimation::sampleTrack(const ZytAnimationTrack* track, const Vec4f& basis, Vec4f& value, u32& keyIndex) {
  const u32 n = track ? track->keyCount : 0;
  if (n == 0) {
    value = kZero;
    // The cached index is left alone, so it is still usable as a hint once the track has keys.
    return keyIndex;
  }
  const AnimationKey* k = track->keys;
  // Only the y component of the basis is read; the powers of time beside it play no part in linear
  // blending.
  const float t = basis.y;
  const u32 i = findKey(k, n, t, keyIndex);
  if (i < n - 1) {
    // Pairs found by the search have rising times, so a zero span comes up when t lies before two
    // first keys of one time.
    const float span = k[i + 1].time - k[i].time;
    // A segment of no length (keys at one time) answers its later key.
    if (!(span > 0.0f)) {
      value = k[i + 1].value;
    } else {
      // Before the first key u is negative and the first pair's line is carried backwards: x
      // values 10 and 20 at times 1 and 2 give 5 at time 0.5. At or after the last key the value
      // holds still.
      const float u = (t - k[i].time) / span;
      // A quaternion and its negative are the same rotation, so a negative dot product means the
      // other sign is nearer. Going from (0, 0, 0, 1) to (0, 0, 0, -1) unflipped would pass
      // through all zeros at u = 0.5; flipped, it stays put.
      const bool flip = track->quaternion && dot4(k[i].value, k[i + 1].value) < 0.0f;
      value = interpolate(k[i].value, k[i + 1].value, u, flip);
    }
  } else {
    value = k[n - 1].value;
  }
  keyIndex = i;
  return i;
}

u32 ZytAnimation::sampleTrackAt(const ZytAnimationTrack* track, float time, Vec4f& value, u32& keyIndex) {
  const Vec4f basis = {1.0f, time, time * time, time * time * time};
  return sampleTrack(track, basis, value, keyIndex);
}

// ---------------------------------------------------------------- animation

ZytAnimation::ZytAnimation() { initFields(); }

ZytAnimation::ZytAnimation(const OID* id) : ZytKnowable<ZytAnimation>(id) { initFields(); }

void ZytAnimation::initFields() {
  m_trackCount = 0;
  m_tracks = nullptr;
  m_trackRoom = 0;
  m_segmentCount = 0;
  m_segments = nullptr;
  m_segmentRoom = 0;
  m_openCount = 0;
  m_playCount = 0;
}

ZytAnimation::~ZytAnimation() {
  // Blocks are never shared here: a restored animation gave them up in
  // onLoaded, a failed restore before it was deleted. A restore that failed
  // midway can leave a count without its block.
  delete[] m_segments;
  for (u32 i = 0; i < heldTracks(); ++i) delete m_tracks[i];
  delete[] m_tracks;
}

u32 ZytAnimation::heldTracks() const {
  // A restore makes a block of one slot for a count of 0; the slots of a
  // built animation beyond its count are not set.
  if (!m_tracks) return 0;
  // Count and room both 0 beside a block mark a restored empty animation, whose single slot is
  // set. Count 0 with some room is a built one, for instance after growTracks reserved slots but
  // could not make the first track, and its slots must not be read.
  return m_trackCount || m_trackRoom ? m_trackCount : 1;
}

void ZytAnimation::forgetSharedBlocks() {
  // Whole tracks are handled before key blocks. In the other order a track held by two slots would
  // seem to share its keys with itself and would lose them.
  const u32 tracks = heldTracks();
  ::forgetSharedBlocks(
      tracks, [this](u32 i) { return (const void*)m_tracks[i]; }, [this](u32 i) { m_tracks[i] = nullptr; });
  ::forgetSharedBlocks(
      tracks, [this](u32 i) { return m_tracks[i] ? (const void*)m_tracks[i]->keys : nullptr; },
      [this](u32 i) {
        // Without memory for the first search every track was forgotten.
        if (!m_tracks[i]) return;
        m_tracks[i]->keys = nullptr;
        m_tracks[i]->keyCount = 0;
      });
  // A name made anew over the old one forgets its block without freeing it.
  ::forgetSharedBlocks(
      m_segments ? m_segmentCount : 0, [this](u32 i) { return (const void*)m_segments[i].name.chars(); },
      [this](u32 i) { new (&m_segments[i].name) OwnedCString(); });
}

int ZytAnimation::onLoaded() {
  // Stored counts without their blocks (a damaged database) count nothing;
  // a missing track is an empty one; blocks shared between slots belong to
  // the first.
  if (!m_tracks) m_trackCount = 0;
  if (!m_segments) m_segmentCount = 0;
  forgetSharedBlocks();
  for (u32 i = 0; i < m_segmentCount; ++i) m_segments[i].name.makeWhole();
  // The one slot made for a count of 0 is freed here, so that afterwards no tracks means no block.
  if (m_tracks && m_trackCount == 0) {
    delete m_tracks[0];
    delete[] m_tracks;
    m_tracks = nullptr;
  }
  for (u32 i = 0; i < m_trackCount; ++i) {
    // Fills slots that were stored empty as well as those just cleared for sharing a track, so
    // trackAt finds a track for each index below the count.
    if (!m_tracks[i]) m_tracks[i] = new (std::nothrow) ZytAnimationTrack(0);
    if (!m_tracks[i]) {
      // Without memory the animation ends before the track.
      for (u32 j = i + 1; j < m_trackCount; ++j) delete m_tracks[j];
      // Slots from i on are no longer read. If i is 0, heldTracks still counts one slot, but that
      // slot is null, so deleting it does nothing.
      m_trackCount = i;
      break;
    }
    ZytAnimationTrack& t = *m_tracks[i];
    // Sampling and the key getters index keys whenever keyCount is not 0, so a count without a
    // block has to go.
    if (!t.keys) t.keyCount = 0;
    t.temporary = 0;
  }
  return ZytKnowable<ZytAnimation>::onLoaded();
}

void ZytAnimation::prepareSave(int flag) {
  storedArray(m_tracks, m_trackCount, m_trackRoom).compact();
  ZytKnowable<ZytAnimation>::prepareSave(flag);
}

// Opens nest: two calls need two calls of close before start is accepted. A refused call changes
// no count.
ZyResult ZytAnimation::open() {
  if (m_playCount) {
    ZY_WORLD_ERROR(kSource, "can't open animation while playing");
    return ZY_E_FAIL;
  }
  ++m_openCount;
  return ZY_OK;
}

ZyResult ZytAnimation::close() {
  if (!m_openCount) {
    ZY_WORLD_ERROR(kSource, "can't close animation when not open");
    return ZY_E_FAIL;
  }
  --m_openCount;
  return ZY_OK;
}

// The mirror of open: several players may run at once, each adding one to the count, and open is
// refused until the last has stopped.
ZyResult ZytAnimation::start() {
  if (m_openCount) {
    ZY_WORLD_ERROR(kSource, "can't start animation while open");
    return ZY_E_FAIL;
  }
  ++m_playCount;
  return ZY_OK;
}

ZyResult ZytAnimation::stop() {
  if (!m_playCount) {
    ZY_WORLD_ERROR(kSource, "can't stop animation when not started");
    return ZY_E_FAIL;
  }
  --m_playCount;
  return ZY_OK;
}

bool ZytAnimation::editable() {
  if (m_openCount) return true;
  ZY_WORLD_ERROR(kSource, kNotOpen);
  return false;
}

bool ZytAnimation::growTracks(u32 index) {
  StoredArray<ZytAnimationTrack*> tracks = storedArray(m_tracks, m_trackCount, m_trackRoom);
  // Room for all the tracks is taken up front, so the appends below need no check. index + 1
  // cannot wrap, as addKey has limited the index to MAX_TRACK_INDEX.
  if (!tracks.reserve(index + 1)) return false;
  // Each append raises m_trackCount: from 2 tracks, index 4 adds tracks 2, 3 and 4. If one cannot
  // be made, those already added stay as empty tracks.
  while (m_trackCount <= index) {
    ZytAnimationTrack* track = new (std::nothrow) ZytAnimationTrack(0);
    if (!track) return false;
    tracks.append(track);
  }
  return true;
}

s32 ZytAnimation::addKey(u32 track, u32 tag, const Vec4f& value, float time) {
  if (!editable()) return -1;
  if (track > MAX_TRACK_INDEX) {
    ZY_WORLD_ERROR(kSource, "track index %u out of range", track);
    return -1;
  }
  if (track >= m_trackCount && !growTracks(track)) return -1;
  const s32 index = m_tracks[track]->addKey(tag, value, time);
  // The animation is marked modified once the key is in, not when the insert failed.
  if (index >= 0) setModified(true);
  return index;
}

bool ZytAnimation::removeKey(u32 track, u32 key) {
  if (!editable()) return false;
  // Removing the last key leaves the empty track in its slot, so the indices of later tracks do
  // not shift; getTrack then answers null for it.
  ZytAnimationTrack* t = trackAt(track);
  if (!t || !t->removeKey(key)) return false;
  setModified(true);
  return true;
}

u32 ZytAnimation::getKeyCount(u32 track) const {
  const ZytAnimationTrack* t = trackAt(track);
  return t ? t->keyCount : 0;
}

u32 ZytAnimation::isQuaternionTrack(u32 track) const {
  const ZytAnimationTrack* t = trackAt(track);
  return t ? t->quaternion : 0;
}

// The track must exist already, though it may be empty. The flag affects how values are blended,
// not the stored keys, so it can be set before or after they are added.
ZyResult ZytAnimation::setQuaternionTrack(u32 track, u32 flag) {
  ZytAnimationTrack* t = trackAt(track);
  if (!t) return ZY_E_FAIL;
  t->quaternion = flag;
  setModified(true);
  return ZY_OK;
}

bool ZytAnimation::getKey(u32 track, u32 key, u32* tag, float* time, Vec4f* value) const {
  const ZytAnimationTrack* t = trackAt(track);
  if (!t || key >= t->keyCount) return false;
  if (tag) *tag = t->keys[key].tag;
  if (time) *time = t->keys[key].time;
  if (value) *value = t->keys[key].value;
  return true;
}

ZyResult ZytAnimation::sample(u32 track, Vec4f& value, float time) const {
  const ZytAnimationTrack* t = trackAt(track);
  if (!t || !t->keyCount) {
    value = kZero;
    return Utils::raiseError(ZY_E_INVALIDARG);
  }
  // Without a cached index findKey searches the whole track, which suits single queries; a caller
  // stepping through time does better with sampleTrackAt and its own index.
  u32 none = NO_KEY;
  sampleTrackAt(t, time, value, none);
  return ZY_OK;
}

float ZytAnimation::getStartTime() const {
  // Stays at this large value when no track has keys. Tracks without keys are passed over, because
  // their firstTime of 0 would beat real keys that start at, say, 5.
  float start = 1e37f;
  for (u32 i = 0; i < m_trackCount; ++i)
    if (getTrack(i) && m_tracks[i]->firstTime() < start) start = m_tracks[i]->firstTime();
  return start;
}

float ZytAnimation::getEndTime() const {
  // Starting from 0 means the end is never negative: last keys at -3 and -1 still give 0.
  float end = 0.0f;
  for (u32 i = 0; i < m_trackCount; ++i)
    if (getTrack(i) && m_tracks[i]->lastTime() > end) end = m_tracks[i]->lastTime();
  return end;
}

// Names are not checked for duplicates. findSegment answers the first match, so a later segment of
// the same name is reached by its index alone.
s32 ZytAnimation::addSegment(const char* name, float start, float end) {
  AnimationSegment segment;
  segment.name.assign(name);
  segment.start = start;
  segment.end = end;
  if (m_segmentCount >= 0x7FFFFFFFu || !storedArray(m_segments, m_segmentCount, m_segmentRoom).append(segment))
    return -1;
  setModified(true);
  // The append has raised the count, so the new segment is the last one; the first ever added
  // answers 0.
  return (s32)(m_segmentCount - 1);
}

ZyResult ZytAnimation::getSegment(u32 index, String* name, float* start, float* end) const {
  // On a bad index the outputs keep what the caller had in them, and any output passed as null is
  // skipped.
  if (index >= m_segmentCount) return ZY_E_INDEX_RANGE;
  const AnimationSegment& s = m_segments[index];
  if (name) *name = String(s.name.cStr());
  if (start) *start = s.start;
  if (end) *end = s.end;
  return ZY_OK;
}

ZyResult ZytAnimation::findSegment(const char* name, float* start, float* end) const {
  for (u32 i = 0; i < m_segmentCount; ++i) {
    if (!m_segments[i].name.equalsCString(name ? name : "")) continue;
    if (start) *start = m_segments[i].start;
    if (end) *end = m_segments[i].end;
    return ZY_OK;
  }
  return ZY_E_INDEX_RANGE;
}

const ZytAnimationTrack* ZytAnimation::getTrack(u32 track) const {
  const ZytAnimationTrack* t = trackAt(track);
  return t && t->keyCount ? t : nullptr;
}
