// Playbacks: play animations onto whatever is bound to them, one now and
// one queued behind it. The start and the end of each animation reach the
// game as packets of the packet queue, delivered by the one playback
// receiver to the listeners registered for that playback.
#pragma once

#include "api/handle.h"
#include "api/typereg.h"
#include "queue/listeners.h"
#include "queue/packetqueue.h"
#include "utils/vector.h"

namespace Zy {

class Animation;

// The codes Playback's calls answer (raised unless marked "not raised"; a
// refused animation: ZY_E_NULL_HANDLE when it cannot be loaded, ZY_E_WRONG_TYPE
// another type):
// | call           | codes                                                          |
// | create         | ZY_E_OUTOFMEMORY no memory (a null playback)                   |
// | cast           | none                                                           |
// | play           | ZY_E_INVALIDARG a negative or NaN rate (checked first);        |
// |                | ZY_E_NULL_HANDLE the handle names nothing loadable;            |
// |                | ZY_E_WRONG_TYPE no playback; a refused animation (null: stops) |
// | animation      | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; not raised: ZY_E_INVALIDARG |
// |                | another which, ZY_E_INDEX_RANGE an empty slot                  |
// | seek           | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; a refused or null           |
// |                | animation; ZY_E_FAIL while playing                             |
// | speed          | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE (0.0)                        |
// | setSpeed       | ZY_E_NULL_HANDLE; ZY_E_WRONG_TYPE; ZY_E_INVALIDARG (not        |
// |                | raised) a negative speed                                       |
// | addListener    | ZY_E_OUTOFMEMORY no memory (nothing is checked)                |
// | removeListener | ZY_E_LISTENER_NOT_REGISTERED not registered for this playback  |
class Playback : public Object {
public:
  Playback() {}

  // A new transient playback: stopped, speed 1.0.
  static Playback create();
  static Playback cast(const Object& object);
  static u32 typeId() { return TYPE_PLAYBACK; }

  // Mode 0 plays now (no animation: stops and clears both slots), mode 1
  // after the current animation (as 0 when none is current), any other
  // mode does nothing. A negative rate is refused before anything else.
  ZyResult play(s32 mode, const Animation& animation, float rate, float blend, float start, float end) const;
  // The whole animation, from its first key to its last.
  ZyResult play(s32 mode, const Animation& animation, float rate, float blend) const;
  // which 0 the current slot, 1 the queued one; ZY_E_INVALIDARG for another
  // which, ZY_E_INDEX_RANGE for an empty slot (neither raised, nothing
  // written).
  ZyResult animation(s32 which, Animation& animation, float& rate, float& blend, float& time, float& end) const;
  // Poses the targets at the time; refused while playing.
  ZyResult seek(const Animation& animation, float time) const;
  float speed() const;
  ZyResult setSpeed(float speed) const;
  // The listener is not owned; nothing is tested.
  ZyResult addListener(PlaybackListener* listener) const;
  // ZY_E_LISTENER_NOT_REGISTERED (raised) when it is not registered for this
  // playback.
  ZyResult removeListener(PlaybackListener* listener) const;
};

// Hands the started (kind 4) and ended (kind 5) packets to the listeners
// of their playback. Listeners may be added and removed from inside the
// callbacks: a removed one is not called again, an added one is called in
// the same walk when its playback matches.
class PlaybackReceiver : public ZytMsgReceiver {
public:
  struct Entry {
    Playback playback;
    PlaybackListener* listener;  // null once removed
    bool operator==(const Entry& o) const { return playback == o.playback && listener == o.listener; }
  };

  ~PlaybackReceiver() override;

  // Built on first use, when it subscribes to both kinds.
  static PlaybackReceiver* instance();
  ZyResult addListener(const Playback& playback, PlaybackListener* listener);
  ZyResult removeListener(const Playback& playback, PlaybackListener* listener);
  void receive(ZytQueuePacket* packet) override;

  u32 entryCount() const { return m_entries.count(); }
  // Drops every entry and subscribes again (tests, whose fixtures reset
  // the packet queue's receivers).
  void resetForTesting();

private:
  PlaybackReceiver();
  PlaybackReceiver(const PlaybackReceiver&) = delete;
  PlaybackReceiver& operator=(const PlaybackReceiver&) = delete;
  void subscribe();
  // Whether the queue hands this receiver both animation packets.
  bool subscribed() const;

  Utils::Vector<Entry> m_entries;
};

}  // namespace Zy
