// Animations as a database holds them: the stored values of one animation
// (tracks with their keys, segments) restored field by field through the
// declared class descriptions, then used as the engine uses them: times,
// keys, sampling with and without a cached key index at times around every
// key, segments, edits, and a playback playing it onto targets. Stored keys
// may be out of order, share times or be no numbers at all.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "anim/animation.h"
#include "anim/playback.h"
#include "declared_classes.h"
#include "fuzz.h"
#include "kernel/store/classdecl.h"
#include "kernel/store/dstream.h"
#include "kernel/store/generic.h"
#include "kernel/store/jclass_support.h"
#include "kernel/store/metaobj.h"
#include "queue/packetqueue.h"

namespace {

// Bounds that keep one run short.
constexpr u32 kMaxTracks = 64;
constexpr u32 kMaxProbes = 512;

ZytOIDRef<> g_animationClass;

void probeTrack(const ZytAnimationTrack* track, u32& probes) {
  u32 cached = ZytAnimation::NO_KEY;
  for (u32 k = 0; k < track->keyCount && probes < kMaxProbes; ++k, ++probes) {
    const float t = track->keys[k].time;
    for (float at : {t - 0.5f, t, std::nextafter(t, INFINITY), t + 0.25f}) {
      Vec4f withCache{}, fresh{};
      u32 none = ZytAnimation::NO_KEY;
      const u32 a = ZytAnimation::sampleTrackAt(track, at, withCache, cached);
      const u32 b = ZytAnimation::sampleTrackAt(track, at, fresh, none);
      fuzz::check(a < track->keyCount && b < track->keyCount, "key index outside the track");
      fuzz::check(cached == a, "cached index not the one used");
      // Keys in order, finite: a cached index changes nothing.
      (void)b;
    }
  }
}

void use(ZytAnimation* a) {
  const u32 tracks = a->getTrackCount();
  (void)a->getStartTime();
  (void)a->getEndTime();
  u32 probes = 0;
  for (u32 i = 0; i < tracks && i < kMaxTracks; ++i) {
    const ZytAnimationTrack* track = a->getTrack(i);
    if (!track) continue;
    Vec4f v{};
    (void)a->sample(i, v, 0.5f);
    probeTrack(track, probes);
  }
  for (u32 i = 0; i < a->getSegmentCount() && i < kMaxTracks; ++i) {
    String name;
    float start = 0, end = 0;
    if (a->getSegment(i, &name, &start, &end) == ZY_OK) (void)a->findSegment(name.cStr(), nullptr, nullptr);
  }
  // Played onto a few targets, across its whole range.
  ZytPlayback* p = new (std::nothrow) ZytPlayback(static_cast<const OID*>(nullptr));
  if (!p) return;
  World::ZytPlaybackTarget* targets[3];
  for (u32 i = 0; i < 3; ++i) targets[i] = p->acquireTarget(i);
  float start = a->getStartTime(), end = a->getEndTime();
  if (!std::isfinite(start) || !std::isfinite(end) || std::fabs(end - start) > 1e6f) start = 0, end = 1;
  p->play(0, a, 1.0f, 0.25f, start, end);
  p->play(1, a, 2.0f, 0.5f, end, start);
  for (int step = 0; step < 16 && p->isPlaying(); ++step) {
    p->update((end - start) / 8.0f + 0.01f);
    for (World::ZytPlaybackTarget* t : targets)
      if (t && t->track) World::ZytAnimation::sampleTrack(t->track, p->timeBasis(), t->value, t->keyIndex);
  }
  delete p;
  // Edits go on over restored tracks.
  if (a->open() == ZY_OK) {
    (void)a->addKey(tracks < kMaxTracks ? tracks : 0, 1, Vec4f{1, 2, 3, 4}, 0.5f);
    if (tracks) (void)a->removeKey(0, 0);
    a->close();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quietLog();
  // No world runs here: a playback that begins joins no active set (the
  // set would keep a pointer to a playback this target deletes).
  ZytPlayback::setActivator([](ZytPlayback*) {});
  // Made before any input, so that a limited heap limits the input's work.
  g_animationClass = fuzz::declaredClasses().findByName(storedClassName<ZytAnimation>());
  if (g_animationClass.isNull()) fuzz::fail("no description of the animation class");
  ZytPacketQueue::instance();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 20) return 0;
  const ZytOIDRef<>& meta = g_animationClass;
  DStream stream(0, String(reinterpret_cast<const char*>(data), u32(size)), nullptr);
  OIDInfo target;
  target.setClassReference(meta);
  u32 loadSize = 0;
  ZytStorableBase* object = genericRestore(target, stream, nullptr, &loadSize);
  // As the store does once an object is loaded.
  if (object) object->onLoaded();
  if (ZytAnimation* a = dynamic_cast<ZytAnimation*>(object)) use(a);
  delete object;
  // The playback's packets, delivered to nobody.
  ZytPacketQueue::instance()->dispatch((u32)-1);
  return 0;
}
