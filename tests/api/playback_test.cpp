// Playbacks through their handles with the real packet queue and its
// dispatch: slots, directions, blending, speed, seeking, the order of the
// events, and the receiver's listener list changed from inside callbacks.
#include "support/allocsweep.h"
#include "world_fixture.h"

namespace {

using Zy::Animation;
using Zy::Database;
using Zy::Object;
using Zy::Playback;
using Zy::PlaybackListener;

struct Event {
  char what;  // 'S' started, 'E' ended
  Zy::Sid playback;
  Zy::Sid animation;
  float start, end;
  bool operator==(const Event& o) const {
    return what == o.what && playback == o.playback && animation == o.animation && start == o.start && end == o.end;
  }
};

std::ostream& operator<<(std::ostream& out, const Event& e) {
  return out << e.what << "(" << e.playback << ", " << e.animation << ", " << e.start << ", " << e.end << ")";
}

class Recorder : public PlaybackListener {
public:
  explicit Recorder(std::vector<Event>* log = nullptr) : log(log ? log : &own) {}
  void animationStarted(const Playback& p, const Object& a, float start, float end) override {
    log->push_back(Event{'S', p.sid(), a.sid(), start, end});
    if (then) then();
  }
  void animationEnded(const Playback& p, const Object& a, float start, float end) override {
    log->push_back(Event{'E', p.sid(), a.sid(), start, end});
    if (then) then();
  }
  std::vector<Event> own;
  std::vector<Event>* log;
  std::function<void()> then;
};

class Playbacks : public WorldApiTest {
protected:
  void SetUp() override {
    WorldApiTest::SetUp();
    a = track("a", 0, 2);
    b = track("b", 1, 4);
  }
  void TearDown() override {
    a = b = Animation();
    WorldApiTest::TearDown();
  }
  // An animation with one track from t0 to t1.
  static Animation track(const char*, float t0, float t1) {
    const Animation an = Animation::create(nullptr, Database());
    an.open();
    an.addKey(0, 0, Vec4f{0, 0, 0, 0}, t0);
    an.addKey(0, 0, Vec4f{1, 0, 0, 0}, t1);
    an.close();
    return an;
  }
  static void dispatch() { ZytPacketQueue::instance()->dispatch((u32)-1); }
  struct Slot {
    ZyResult code;
    Animation animation;
    float rate, blend, time, end;
  };
  static Slot slot(const Playback& p, s32 which) {
    Slot s{0, Animation(), -1, -1, -1, -1};
    s.code = p.animation(which, s.animation, s.rate, s.blend, s.time, s.end);
    return s;
  }
  Event started(const Playback& p, const Animation& an, float s, float e) { return Event{'S', p.sid(), an.sid(), s, e}; }
  Event ended(const Playback& p, const Animation& an, float s, float e) { return Event{'E', p.sid(), an.sid(), s, e}; }

  Animation a, b;
};

TEST_F(Playbacks, SlotsOfANewPlayback) {
  const Playback p = Playback::create();
  EXPECT_EQ(p.speed(), 1.0f);
  Utils::clearLastError();
  EXPECT_EQ(slot(p, 0).code, ZY_E_INDEX_RANGE);
  EXPECT_EQ(slot(p, 1).code, ZY_E_INDEX_RANGE);
  EXPECT_EQ(slot(p, 2).code, ZY_E_INVALIDARG);
  EXPECT_EQ(slot(p, -1).code, ZY_E_INVALIDARG);
  EXPECT_EQ(slot(p, 0).rate, -1.0f);
  EXPECT_EQ(Utils::lastError(), ZY_OK);
  EXPECT_EQ(Playback::cast(p), p);
  EXPECT_FALSE(Playback::cast(a).isValid());
}

TEST_F(Playbacks, BackwardsQueuedAndTheOrderOfEvents) {
  const Playback p = Playback::create();
  Recorder r;
  ASSERT_EQ(p.addListener(&r), ZY_OK);
  ASSERT_EQ(p.play(0, a, 1, 0, 2, 0), ZY_OK);
  dispatch();
  EXPECT_EQ(r.own, (std::vector<Event>{started(p, a, 2, 0)}));
  step(0.5f);
  Slot s = slot(p, 0);
  EXPECT_EQ(s.animation, a);
  EXPECT_FLOAT_EQ(s.time, 1.5f);
  EXPECT_EQ(s.end, 0.0f);
  EXPECT_EQ(s.blend, 0.0f);
  // Queued behind it: its end, then the start of the next, in one dispatch.
  ASSERT_EQ(p.play(1, b, 2, 0, 1, 4), ZY_OK);
  s = slot(p, 1);
  EXPECT_EQ(s.animation, b);
  EXPECT_EQ(s.rate, 2.0f);
  EXPECT_EQ(s.time, 1.0f);
  EXPECT_EQ(s.end, 4.0f);
  r.own.clear();
  step(1.75f);
  dispatch();
  EXPECT_EQ(r.own, (std::vector<Event>{ended(p, a, 2, 0), started(p, b, 1, 4)}));
  // The overshoot of 0.25 carries over into the new phase as it is.
  EXPECT_FLOAT_EQ(slot(p, 0).time, 1.25f);
  EXPECT_EQ(slot(p, 1).code, ZY_E_INDEX_RANGE);
  ASSERT_EQ(p.removeListener(&r), ZY_OK);
}

// The receiver subscribes to the animation packets when it is first made; a
// refusal there left it unsubscribed, and every listener added later was
// answered ZY_OK and never heard. A listener added while the receiver is not
// subscribed (as a refusal leaves it), with each request refused in turn:
// ZY_OK and it hears its playback start, or out of memory and nothing heard.
TEST_F(Playbacks, AListenerAddedToAnUnsubscribedReceiverIsHeardOrRefused) {
  // A fresh playback a run (made before counting): each starts once.
  std::vector<Playback> playbacks;
  for (int i = 0; i < 64; ++i) playbacks.push_back(Playback::create());
  size_t next = 0;
  Recorder r;
  r.own.reserve(4);
  ZytPacketQueue* queue = ZytPacketQueue::instance();
  allocsweep::sweep("playback listener", [&](const allocsweep::Run& run) {
    ASSERT_LT(next, playbacks.size());
    const Playback& p = playbacks[next++];
    queue->unsubscribe(PACKET_ANIMATION_STARTED);
    queue->unsubscribe(PACKET_ANIMATION_ENDED);
    const ZyResult added = p.addListener(&r);
    run.recover();
    EXPECT_TRUE(added == ZY_OK || added == ZY_E_OUTOFMEMORY) << added;
    ASSERT_EQ(p.play(0, a, 1, 0, 2, 0), ZY_OK);
    dispatch();
    EXPECT_EQ(r.own, added == ZY_OK ? std::vector<Event>{started(p, a, 2, 0)} : std::vector<Event>{});
    r.own.clear();
    EXPECT_EQ(p.removeListener(&r), added == ZY_OK ? ZY_OK : ZY_E_LISTENER_NOT_REGISTERED);
  });
}

TEST_F(Playbacks, ModesAndTheNullAnimation) {
  const Playback p = Playback::create();
  Recorder r;
  p.addListener(&r);
  // Queued on a stopped playback: it starts at once.
  ASSERT_EQ(p.play(1, b, 1, 0), ZY_OK);
  dispatch();
  EXPECT_EQ(r.own, (std::vector<Event>{started(p, b, 1, 4)}));
  EXPECT_EQ(slot(p, 0).animation, b);
  // Another mode changes nothing.
  r.own.clear();
  EXPECT_EQ(p.play(2, a, 1, 0), ZY_OK);
  EXPECT_EQ(slot(p, 0).animation, b);
  // Queuing nothing empties the queue.
  ASSERT_EQ(p.play(1, a, 1, 0), ZY_OK);
  EXPECT_EQ(slot(p, 1).animation, a);
  ASSERT_EQ(p.play(1, Animation(), 1, 0), ZY_OK);
  EXPECT_EQ(slot(p, 1).code, ZY_E_INDEX_RANGE);
  EXPECT_EQ(slot(p, 0).animation, b);
  // Playing nothing stops and clears; nothing is posted.
  ASSERT_EQ(p.play(1, a, 1, 0), ZY_OK);
  ASSERT_EQ(p.play(0, Animation(), 1, 0), ZY_OK);
  EXPECT_EQ(slot(p, 0).code, ZY_E_INDEX_RANGE);
  EXPECT_EQ(slot(p, 1).code, ZY_E_INDEX_RANGE);
  ASSERT_EQ(p.play(0, Animation(), 1, 0, 5, 6), ZY_OK);
  dispatch();
  EXPECT_TRUE(r.own.empty());
  // A negative rate is refused before the handle is looked at.
  expectCheckMessages({
      {"Can't set speed to negative value", [&] { return p.play(0, a, -1, 0) == ZY_E_INVALIDARG; }},
      {"Can't set speed to negative value", [&] { return Playback().play(0, a, -1, 0, 0, 1) == ZY_E_INVALIDARG; }},
  });
  EXPECT_EQ(Playback().play(0, a, 1, 0), ZY_E_NULL_HANDLE);
  p.removeListener(&r);
}

TEST_F(Playbacks, BlendingSpeedAndSeeking) {
  const Playback p = Playback::create();
  ASSERT_EQ(p.play(0, a, 1, 0.5f, 0, 2), ZY_OK);
  step(0.2f);
  Slot s = slot(p, 0);
  EXPECT_FLOAT_EQ(s.blend, 0.3f);
  EXPECT_EQ(s.time, 0.0f);
  step(0.5f);
  s = slot(p, 0);
  EXPECT_EQ(s.blend, 0.0f);
  EXPECT_NEAR(s.time, 0.2f, 1e-6);
  // Speed 0 freezes; a negative speed is refused and not raised.
  ASSERT_EQ(p.setSpeed(0), ZY_OK);
  step(1);
  EXPECT_NEAR(slot(p, 0).time, 0.2f, 1e-6);
  Utils::clearLastError();
  EXPECT_EQ(p.setSpeed(-0.5f), ZY_E_INVALIDARG);
  EXPECT_EQ(Utils::lastError(), ZY_OK);
  EXPECT_EQ(p.speed(), 0.0f);
  // No seeking while playing.
  errors->lines.clear();
  EXPECT_EQ(p.seek(a, 1), ZY_E_FAIL);
  EXPECT_EQ(Utils::lastError(), ZY_E_FAIL);
  ASSERT_FALSE(errors->lines.empty());
  EXPECT_EQ(errors->lines[0], "error|world|a playback cannot seek while playing animations");
  ASSERT_EQ(p.play(0, Animation(), 1, 0), ZY_OK);
  EXPECT_EQ(p.seek(a, 1), ZY_OK);
  EXPECT_EQ(slot(p, 0).code, ZY_E_INDEX_RANGE);
  EXPECT_EQ(p.seek(Animation(), 1), ZY_E_NULL_HANDLE);
}

TEST_F(Playbacks, ListenersPerPlaybackAndTheirRegistrations) {
  const Playback p = Playback::create(), q = Playback::create();
  std::vector<Event> log;
  Recorder r(&log), s(&log);
  p.addListener(&r);
  p.addListener(&r);
  q.addListener(&s);
  // Posted before the third registration, delivered to it.
  ASSERT_EQ(p.play(0, a, 1, 0), ZY_OK);
  p.addListener(&s);
  dispatch();
  EXPECT_EQ(log, (std::vector<Event>(3, started(p, a, 0, 2))));
  log.clear();
  EXPECT_EQ(p.removeListener(&r), ZY_OK);
  EXPECT_EQ(p.removeListener(&s), ZY_OK);
  Utils::clearLastError();
  EXPECT_EQ(p.removeListener(&s), ZY_E_LISTENER_NOT_REGISTERED);
  EXPECT_EQ(Utils::lastError(), ZY_E_LISTENER_NOT_REGISTERED);
  EXPECT_EQ(q.removeListener(&r), ZY_E_LISTENER_NOT_REGISTERED);
  ASSERT_EQ(p.play(0, b, 1, 0), ZY_OK);
  dispatch();
  EXPECT_EQ(log, (std::vector<Event>{started(p, b, 1, 4)}));
  EXPECT_EQ(p.removeListener(&r), ZY_OK);
  EXPECT_EQ(q.removeListener(&s), ZY_OK);
}

TEST_F(Playbacks, ChangesFromInsideCallbacks) {
  const Playback p = Playback::create();
  std::vector<Event> log;
  Recorder first(&log), second(&log), third(&log);
  // The first takes itself out and brings the third in; the second is
  // called in the same walk, the third too, the first never again.
  first.then = [&] {
    p.removeListener(&first);
    p.addListener(&third);
  };
  p.addListener(&first);
  p.addListener(&second);
  ASSERT_EQ(p.play(0, a, 1, 0), ZY_OK);
  ASSERT_EQ(p.play(0, b, 1, 0), ZY_OK);
  dispatch();
  const Event sa = started(p, a, 0, 2), sb = started(p, b, 1, 4);
  EXPECT_EQ(log, (std::vector<Event>{sa, sa, sa, sb, sb}));
  EXPECT_EQ(Zy::PlaybackReceiver::instance()->entryCount(), 2u);
  p.removeListener(&second);
  p.removeListener(&third);
}

}  // namespace
