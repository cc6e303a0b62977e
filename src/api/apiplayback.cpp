/*
 * Turns calls on playback handles into calls on the engine's playback object, and passes animation
 * start and end packets on to listeners. Both play overloads end in one helper, which checks the
 * rate, resolves the handles and settles the time span before anything starts. Listeners of every
 * playback share one receiver, which keeps them as pairs of playback and listener. Removing a
 * listener only blanks its entry; a later packet walk drops it, so callbacks can remove listeners
 * without moving entries under the walk.
 */
#include "api/apiplayback.h"

#include <new>

#include "anim/animation.h"
#include "anim/playback.h"
#include "api/apianim.h"
#include "api/zyimp.h"
#include "queue/apimsg.h"

namespace Zy {

namespace {

// Every comparison with NaN is false, so testing for rate >= 0 sends NaN to the error branch,
// where a test for rate < 0 would let it pass. 0.0 is accepted.
ZyResult checkRate(float rate) {
  // NaN is no rate either.
  return rate >= 0.0f ? ZY_OK : argumentError("Can't set speed to negative value");
}

// span points to two floats, start then end, or is null for the whole animation. The playback is
// told nothing until the rate, the playback handle and the animation have passed, in that order.
ZyResult playEntry(const Playback& playback, s32 mode, const Animation& animation, float rate, float blend,
                   const float* span) {
  ZyResult r = checkRate(rate);
  if (ZY_FAILED(r)) return r;
  ::ZytPlayback* p = nullptr;
  r = resolveAs(playback, p);
  if (ZY_FAILED(r)) return r;
  ::ZytAnimation* a = nullptr;
  // Only the null handle plays without an animation.
  if (animation.sid()) {
    // A handle that is set but does not resolve must fail here. Going on with a null pointer would
    // look like a call without an animation, which in mode 0 stops the playback.
    r = resolveAs(animation, a);
    if (ZY_FAILED(r)) return r;
  }
  // The whole animation: its span is read only when there is one.
  float start = 0, end = 0;
  // A given span is used as it is, even without an animation. With neither a span nor an animation
  // both times stay 0.
  if (span) {
    start = span[0];
    end = span[1];
  } else if (a) {
    start = a->getStartTime();
    end = a->getEndTime();
  }
  // A negative mode wraps to a large unsigned value, -1 to 4294967295, so it cannot be mistaken
  // for 0 or 1.
  return p->play((u32)mode, a, rate, blend, start, end);
}

}  // namespace

Playback Playback::create() {
  return handleOfNew<Playback>(new (std::nothrow)::ZytPlayback());
}

Playback Playback::cast(const Object& object) { return castExact<Playback>(object, TYPE_PLAYBACK); }

ZyResult Playback::play(s32 mode, const Animation& animation, float rate, float blend, float start,
                        float end) const {
  const float span[2] = {start, end};
  return playEntry(*this, mode, animation, rate, blend, span);
}

ZyResult Playback::play(s32 mode, const Animation& animation, float rate, float blend) const {
  return playEntry(*this, mode, animation, rate, blend, nullptr);
}

ZyResult Playback::animation(s32 which, Animation& animation, float& rate, float& blend, float& time,
                             float& end) const {
  ::ZytPlayback* p = nullptr;
  ZyResult r = resolveAs(*this, p);
  if (ZY_FAILED(r)) return r;
  if (which != 0 && which != 1) return ZY_E_INVALIDARG;
  ::ZytAnimation* a = nullptr;
  // The values land in locals first, so the caller's arguments keep their contents when getEntry
  // refuses.
  float values[4] = {0, 0, 0, 0};
  r = p->getEntry((u32)which, &a, &values[0], &values[1], &values[2], &values[3]);
  if (ZY_FAILED(r)) return r;
  animation = a ? handleFor<Animation>(a->record()) : Animation();
  rate = values[0];
  blend = values[1];
  time = values[2];
  end = values[3];
  return ZY_OK;
}

ZyResult Playback::seek(const Animation& animation, float time) const {
  ::ZytPlayback* p = nullptr;
  ZyResult r = resolveAs(*this, p);
  if (ZY_FAILED(r)) return r;
  ::ZytAnimation* a = nullptr;
  // Unlike in play, a null animation is not let through: there would be nothing to pose.
  r = resolveAs(animation, a);
  if (ZY_FAILED(r)) return r;
  r = p->seek(a, time);
  return r;
}

float Playback::speed() const {
  ::ZytPlayback* p = implOf<::ZytPlayback>(*this);
  return p ? p->getSpeed() : 0.0f;
}

ZyResult Playback::setSpeed(float speed) const {
  ::ZytPlayback* p = nullptr;
  const ZyResult r = resolveAs(*this, p);
  return ZY_FAILED(r) ? r : p->setSpeed(speed);
}

ZyResult Playback::addListener(PlaybackListener* listener) const {
  return PlaybackReceiver::instance()->addListener(*this, listener);
}

ZyResult Playback::removeListener(PlaybackListener* listener) const {
  return PlaybackReceiver::instance()->removeListener(*this, listener);
}

// ---- the receiver -----------------------------------------------------------

PlaybackReceiver::PlaybackReceiver() { subscribe(); }

PlaybackReceiver::~PlaybackReceiver() {
  // Handles go last to first.
  while (m_entries.count()) m_entries.removeAt(m_entries.count() - 1);
}

// No result is checked here; a caller that must know whether it worked asks subscribed()
// afterwards.
void PlaybackReceiver::subscribe() {
  ZytPacketQueue* queue = ZytPacketQueue::instance();
  queue->subscribe(PACKET_ANIMATION_STARTED, this);
  queue->subscribe(PACKET_ANIMATION_ENDED, this);
}

// Compares the queue's receiver with this one, so a kind that was handed to another receiver
// counts as not subscribed too.
bool PlaybackReceiver::subscribed() const {
  const ZytPacketQueue* queue = ZytPacketQueue::instance();
  return queue->receiver(PACKET_ANIMATION_STARTED) == this && queue->receiver(PACKET_ANIMATION_ENDED) == this;
}

PlaybackReceiver* PlaybackReceiver::instance() {
  // Outlives the handle table's users: destroyed at exit only.
  static PlaybackReceiver receiver;
  return &receiver;
}

void PlaybackReceiver::resetForTesting() {
  while (m_entries.count()) m_entries.removeAt(m_entries.count() - 1);
  subscribe();
}

ZyResult PlaybackReceiver::addListener(const Playback& playback, PlaybackListener* listener) {
  // A kind the queue had no memory to file (when the receiver was made) is
  // asked for again: a listener that would never be heard is not added.
  if (!subscribed()) {
    subscribe();
    if (!subscribed()) return Utils::raiseError(ZY_E_OUTOFMEMORY);
  }
  // Duplicates are not looked for: a pair added twice is called twice per packet and needs two
  // removals.
  Entry entry{playback, listener};
  return m_entries.append(entry) >= 0 ? ZY_OK : Utils::raiseError(ZY_E_OUTOFMEMORY);
}

ZyResult PlaybackReceiver::removeListener(const Playback& playback, PlaybackListener* listener) {
  for (u32 i = 0; i < m_entries.count(); ++i) {
    Entry& e = m_entries[i];
    // The null test keeps a null argument from matching entries that were blanked earlier.
    if (e.listener && e.listener == listener && e.playback == playback) {
      // Erasing the entry here could make a running walk skip one: if the listener at index 0
      // removed itself, another entry would move to 0 while the walk went on at 1.
      e.listener = nullptr;
      return ZY_OK;
    }
  }
  return Utils::raiseError(ZY_E_LISTENER_NOT_REGISTERED);
}

void PlaybackReceiver::receive(ZytQueuePacket* packet) {
  const ZytAPIMessage* message = dynamic_cast<const ZytAPIMessage*>(packet);
  if (!message || !m_entries.count()) return;
  // The message carries the playback first and the animation second.
  const Playback playback = handleFor<Playback>(message->first());
  const Object animation = handleFor<Object>(message->second());
  const bool started = message->kind() == PACKET_ANIMATION_STARTED;
  // The count is read again at every step: callbacks may add and remove.
  for (u32 i = 0; i < m_entries.count();) {
    // Only the index is kept across a callback, since adding a listener may move the array's
    // storage.
    PlaybackListener* listener = m_entries[i].listener;
    if (!listener) {
      // Another entry may now sit at i, so i does not advance.
      m_entries.removeAt(i);
      continue;
    }
    if (m_entries[i].playback == playback) {
      if (started)
        listener->animationStarted(playback, animation, message->value(), message->secondValue());
      else
        listener->animationEnded(playback, animation, message->value(), message->secondValue());
    }
    ++i;
  }
}

}  // namespace Zy
