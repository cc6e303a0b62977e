// The tick manager and the timer service, driven frame by frame in engine
// time held still by the test.
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "game/entity/tick_random.h"
#include "game/script/gamedev_fixture.h"
#include "support/allocsweep.h"
#include "support/exhaustheap.h"

using namespace Zy;

namespace {

float randomAt(unsigned i) {
  float f;
  std::memcpy(&f, &kTickRandomBits[i], sizeof f);
  return f;
}

// Engine time in 16.16 units past the clock's base.
class TickTest : public GamedevTest {
protected:
  double at(s64 units) const { return clock.seconds(units / 65536.0); }
  void frame(s64 units) {
    now = units;
    TickManagerImpl::instance().runDue(at(units));
  }
  void scheduleAt(s64 units, TickListener* l, s16 priority, float delay) {
    clock.set(units / 65536.0);
    TickManagerImpl::instance().schedule(l, priority, delay);
  }
  FrameClock clock;
  s64 now = 0;
};

struct Recorder : TickListener {
  explicit Recorder(const s64* frame) : frame(frame) {}
  void onTick(float seconds) override {
    ticks.push_back({*frame, seconds});
    if (then) then();
  }
  const s64* frame;
  std::vector<std::pair<s64, float>> ticks;
  std::function<void()> then;
};

TEST_F(TickTest, RandomSequenceMatchesPython) {
  EXPECT_NEAR(0.0987, TickManagerImpl::random(), 0.00005);
  EXPECT_NEAR(0.7523, TickManagerImpl::random(), 0.00005);
  EXPECT_NEAR(0.2820, TickManagerImpl::random(), 0.00005);
  TickManagerImpl::resetForTests();
  for (unsigned i = 0; i < kTickRandomCount; ++i) {
    const float r = TickManagerImpl::random();
    ASSERT_EQ(0, std::memcmp(&r, &kTickRandomBits[i], sizeof r)) << i;
  }
}

// The first tick comes after a random part of the period, with the time
// since the schedule.
TEST_F(TickTest, FirstTickIsJittered) {
  Recorder r(&now);
  const s64 start = 5 * 65536;
  scheduleAt(start, &r, 0, 1.0f);
  const s64 due = start + (s64)(randomAt(0) * 1.0f * 65536.0f);
  const s64 step = 655;  // about 0.01 s
  for (s64 t = start; t < start + 65536; t += step) frame(t);
  ASSERT_FALSE(r.ticks.empty());
  const s64 first = r.ticks[0].first;
  EXPECT_GE(first, due);
  EXPECT_LT(first - step, due);
  EXPECT_FLOAT_EQ((first - start) / 65536.0f, r.ticks[0].second);
  EXPECT_LT(first, start + 65536);
  TickManagerImpl::instance().cancel(&r);
}

// A 0.25 s period in 0.1 s frames: one tick every third frame, never two
// in one frame, each with the true time since the last.
TEST_F(TickTest, PeriodInCoarserFrames) {
  Recorder r(&now);
  scheduleAt(0, &r, 0, 0.25f);
  const s64 step = 6554;  // 0.1 s
  for (int k = 0; k <= 40; ++k) frame(k * step);
  ASSERT_GE(r.ticks.size(), 5u);
  for (size_t i = 1; i < r.ticks.size(); ++i) {
    EXPECT_EQ(3 * step, r.ticks[i].first - r.ticks[i - 1].first) << i;
    EXPECT_EQ(3 * step / 65536.0f, r.ticks[i].second) << i;
  }
  TickManagerImpl::instance().cancel(&r);
}

TEST_F(TickTest, ReschedulingWithTheSameSettingsChangesNothing) {
  Recorder r(&now);
  scheduleAt(0, &r, 2, 0.5f);
  TickManagerImpl::instance().schedule(&r, 2, 0.5f);
  EXPECT_EQ(1u, TickManagerImpl::instance().recordCount());
  // Another period cancels the record and draws a new first delay.
  TickManagerImpl::instance().schedule(&r, 2, 0.75f);
  EXPECT_EQ(2u, TickManagerImpl::instance().recordCount());
  const float next = TickManagerImpl::random();
  EXPECT_EQ(randomAt(2), next) << "two draws so far";
  frame(65536);
  ASSERT_EQ(1u, r.ticks.size());
  EXPECT_EQ(1u, TickManagerImpl::instance().recordCount()) << "the cancelled record is freed when due";
  TickManagerImpl::instance().cancel(&r);
}

// A reschedule with new settings refused memory answers so and keeps the
// ticking the listener had: still scheduled, on its old half second.
TEST_F(TickTest, ARescheduleRefusedMemoryKeepsTheTickingItHad) {
  Recorder r(&now);
  r.ticks.reserve(8);
  scheduleAt(0, &r, 2, 0.5f);
  {
    allocsweep::Failing dry(1, true);
    EXPECT_EQ(ZY_E_OUTOFMEMORY, TickManagerImpl::instance().schedule(&r, 2, 0.75f));
  }
  EXPECT_TRUE(TickManagerImpl::instance().isScheduled(&r));
  EXPECT_EQ(1u, TickManagerImpl::instance().recordCount());
  const s64 step = 6554;  // 0.1 s
  for (int k = 1; k <= 15; ++k) frame(k * step);
  ASSERT_EQ(3u, r.ticks.size());
  for (size_t i = 1; i < r.ticks.size(); ++i) EXPECT_EQ(5 * step, r.ticks[i].first - r.ticks[i - 1].first) << i;
  TickManagerImpl::instance().cancel(&r);
}

TEST_F(TickTest, DueListenersRunByPriority) {
  std::vector<int> calls;
  Recorder low(&now), high(&now);
  low.then = [&] { calls.push_back(1); };
  high.then = [&] { calls.push_back(5); };
  scheduleAt(0, &low, 1, 1.0f);   // earlier due time (first draw)
  scheduleAt(0, &high, 5, 1.0f);  // later due time
  frame(65536);
  EXPECT_EQ((std::vector<int>{5, 1}), calls);
  // A listener that cancels one due in the same frame prevents its call.
  calls.clear();
  high.then = [&] {
    calls.push_back(5);
    TickManagerImpl::instance().cancel(&low);
  };
  frame(3 * 65536);
  EXPECT_EQ((std::vector<int>{5}), calls);
  EXPECT_FALSE(TickManagerImpl::instance().isScheduled(&low));
  TickManagerImpl::instance().cancel(&high);
}

// Three listeners of one priority scheduled together with no delay are all
// due in every frame. Each schedule inserts before the equal due time it
// meets, so the schedule holds C, B, A; taken in that order into the pass,
// each again goes before the equal priority it meets: A, B, C. Put back in
// that order, the schedule is C, B, A once more.
TEST_F(TickTest, EqualPrioritiesDueTogetherRunInInsertionOrder) {
  std::string calls;
  Recorder a(&now), b(&now), c(&now);
  a.then = [&] { calls += 'A'; };
  b.then = [&] { calls += 'B'; };
  c.then = [&] { calls += 'C'; };
  scheduleAt(0, &a, 1, 0.0f);
  scheduleAt(0, &b, 1, 0.0f);
  scheduleAt(0, &c, 1, 0.0f);
  frame(0);
  EXPECT_EQ("ABC", calls);
  frame(6554);
  EXPECT_EQ("ABCABC", calls);
  for (Recorder* r : {&a, &b, &c}) TickManagerImpl::instance().cancel(r);
}

// The manager's definition run step by step: records in a vector by due
// time, the due ones inserted one at a time into a pass list by priority,
// then put back one at a time a period on; every insertion a binary search
// that takes the slot of an equal key it meets.
class TickModel {
public:
  void schedule(int id, s16 priority, float delay, s64 now) {
    const s64 period = (s64)(delay * 65536.0f);
    for (Rec& r : pool)
      if (r.live && r.id == id && r.inSchedule) {
        if (r.period == period && r.priority == priority) return;
        r.live = false;
      }
    const float f = random();
    const s64 jitter = (s64)(f * delay * 65536.0f);
    pool.push_back(Rec{now, now + jitter, id, period, priority, true, true});
    insert(records, pool.size() - 1, [this](size_t n, size_t e) { return compare(pool[n].due, pool[e].due); });
  }
  void cancel(int id) {
    for (Rec& r : pool)
      if (r.live && r.id == id && r.inSchedule) r.live = false;
  }
  // The ids called, in order, with the time each is passed in 16.16.
  std::vector<std::pair<int, s64>> run(s64 now) {
    std::vector<size_t> pass;
    size_t taken = 0;
    for (; taken < records.size() && pool[records[taken]].due <= now; ++taken) {
      Rec& r = pool[records[taken]];
      if (!r.live) {
        r.inSchedule = false;
        continue;
      }
      insert(pass, records[taken], [this](size_t n, size_t e) { return compare(pool[e].priority, pool[n].priority); });
    }
    records.erase(records.begin(), records.begin() + (long)taken);
    for (size_t i : pass) {
      pool[i].due = now + pool[i].period;
      insert(records, i, [this](size_t n, size_t e) { return compare(pool[n].due, pool[e].due); });
    }
    std::vector<std::pair<int, s64>> calls;
    for (size_t i : pass) {
      calls.push_back({pool[i].id, now - pool[i].last});
      pool[i].last = now;
    }
    return calls;
  }
  size_t recordCount() const { return records.size(); }

private:
  struct Rec {
    s64 last, due;
    int id;
    s64 period;
    s16 priority;
    bool live, inSchedule;
  };
  static int compare(s64 a, s64 b) { return a < b ? -1 : a > b ? 1 : 0; }
  // order(new, element) < 0: the new one comes before the element.
  template <class Order>
  static void insert(std::vector<size_t>& list, size_t item, Order order) {
    long lo = -1, hi = (long)list.size();
    while (hi - lo >= 2) {
      const long mid = (lo + hi) / 2;
      const int o = order(item, list[(size_t)mid]);
      if (o == 0) {
        hi = mid;
        break;
      }
      if (o < 0)
        hi = mid;
      else
        lo = mid;
    }
    list.insert(list.begin() + hi, item);
  }
  float random() {
    state = state * 1664525u + 1013904223u;
    const u32 bits = (state & 0x7FFFFFu) | 0x40000000u;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f * 0.5f - 1.0f;
  }
  std::vector<Rec> pool;
  std::vector<size_t> records;
  u32 state = 1234567;
};

// Listeners of few periods and priorities, so that due times and
// priorities meet often, scheduled, rescheduled and cancelled between
// frames: every frame calls the same listeners in the same order, with the
// same elapsed times, as the model. The cases: a few listeners of near
// periods and priorities; many, of priorities and periods far apart
// (negative ones, ones apart in every byte), with passes of hundreds.
TEST_F(TickTest, CallOrderFollowsTheModelFrameByFrame) {
  struct Case {
    int count;
    std::vector<float> delays;
    std::vector<s16> priorities;
    int frames;
  };
  const Case cases[] = {
      {60, {0.0f, 0.0625f, 0.125f, 0.25f, 0.1f, 0.5f}, {0, 1, 2}, 400},
      {1500,
       {0.0f, 1.0f / 65536, 0.05f, 0.0625f, 0.25f, 1.0f, 7.5f, 300.0f},
       {-32768, -300, -1, 0, 1, 255, 256, 32767},
       120},
  };
  s64 t = 0;  // the engine clock only moves forwards
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    TickManagerImpl::resetForTests();
    std::vector<std::pair<int, s64>> calls;
    std::vector<std::unique_ptr<Recorder>> listeners;
    for (int i = 0; i < c.count; ++i) {
      listeners.emplace_back(new Recorder(&now));
      Recorder* r = listeners.back().get();
      r->then = [&calls, r, i] { calls.push_back({i, (s64)(r->ticks.back().second * 65536.0f)}); };
    }
    TickModel model;
    std::mt19937 rng(49);
    const auto draw = [&rng](size_t n) { return (size_t)(rng() % (u32)n); };
    const auto scheduleBoth = [&](int id) {
      const s16 priority = c.priorities[draw(c.priorities.size())];
      const float delay = c.delays[draw(c.delays.size())];
      scheduleAt(t, listeners[(size_t)id].get(), priority, delay);
      model.schedule(id, priority, delay, t);
    };
    for (int i = 0; i < c.count; ++i) scheduleBoth(i);
    for (int f = 0; f < c.frames; ++f) {
      for (size_t k = draw(4); k > 0; --k) {
        const int id = (int)draw((size_t)c.count);
        if (draw(3) == 0) {
          TickManagerImpl::instance().cancel(listeners[(size_t)id].get());
          model.cancel(id);
        } else {
          scheduleBoth(id);
        }
      }
      t += draw(2) ? 3277 : 8192;
      calls.clear();
      frame(t);
      ASSERT_EQ(model.run(t), calls) << "frame " << f;
      ASSERT_EQ(model.recordCount(), TickManagerImpl::instance().recordCount()) << "frame " << f;
    }
    for (auto& r : listeners) TickManagerImpl::instance().cancel(r.get());
  }
}

// Short of memory for a frame's pass, the due listeners stay due: the next
// frame with memory calls them, with the time since their schedule.
TEST_F(TickTest, APassShortOfMemoryKeepsTheDueListeners) {
  if (!ExhaustedHeap::available()) GTEST_SKIP() << "allocations do not come from the engine heap";
  Recorder a(&now), b(&now);
  a.ticks.reserve(4);
  b.ticks.reserve(4);
  scheduleAt(0, &a, 1, 0.25f);
  scheduleAt(0, &b, 2, 0.25f);
  {
    ExhaustedHeap dry;
    frame(65536);
  }
  EXPECT_TRUE(a.ticks.empty());
  EXPECT_TRUE(b.ticks.empty());
  EXPECT_EQ(2u, TickManagerImpl::instance().recordCount());
  frame(65536 + 6554);
  ASSERT_EQ(1u, a.ticks.size());
  ASSERT_EQ(1u, b.ticks.size());
  EXPECT_EQ((65536 + 6554) / 65536.0f, a.ticks[0].second);
  EXPECT_EQ((65536 + 6554) / 65536.0f, b.ticks[0].second);
  TickManagerImpl::instance().cancel(&a);
  TickManagerImpl::instance().cancel(&b);
}

// A frame's pass refused any one of its requests, or every one from it on:
// the pass is made whole, or not at all and the next frame with memory
// calls the due listeners with the time since their schedule. Priorities
// and due times meet, and a pass holds more than a few.
TEST_F(TickTest, APassRefusedAnyRequestRunsWholeOrNotAtAll) {
  typedef std::vector<std::pair<int, s64>> Calls;
  const int kCount = 48;
  const float delays[] = {0.0f, 0.05f, 0.1f};
  // The test's own vectors hold their room beforehand: no request of a run
  // is theirs.
  Calls calls, atFirst, atSecond;
  for (Calls* c : {&calls, &atFirst, &atSecond}) c->reserve(4 * kCount);
  std::vector<std::unique_ptr<Recorder>> listeners;
  for (int i = 0; i < kCount; ++i) {
    listeners.emplace_back(new Recorder(&now));
    Recorder* r = listeners.back().get();
    r->ticks.reserve(8);
    r->then = [&calls, r, i] { calls.push_back({i, (s64)(r->ticks.back().second * 65536.0f)}); };
  }
  s64 t = 0;  // the engine clock only moves forwards
  // Every listener scheduled at t; the frames 3277 and 9831 units later,
  // the first one unless skipped.
  const auto scenario = [&](bool first, Calls* atFirst, Calls* atSecond, const allocsweep::Run& run) {
    {
      allocsweep::Unrefused setUp;
      TickManagerImpl::resetForTests();
      for (auto& r : listeners) r->ticks.clear();
      for (int i = 0; i < kCount; ++i) scheduleAt(t, listeners[(size_t)i].get(), (s16)(i % 3), delays[i / 3 % 3]);
    }
    calls.clear();
    if (first) frame(t + 3277);
    *atFirst = calls;
    run.recover();
    calls.clear();
    frame(t + 9831);
    *atSecond = calls;
    t += 4 * 65536;
  };
  Calls first, second, skipped, unused;
  scenario(true, &first, &second, allocsweep::Run{});
  scenario(false, &unused, &skipped, allocsweep::Run{});
  ASSERT_GT(first.size(), 16u);
  ASSERT_NE(second, skipped);
  TickManagerImpl::resetForTests();
  allocsweep::sweep("tick pass", [&](const allocsweep::Run& run) {
    scenario(true, &atFirst, &atSecond, run);
    if (atFirst.empty()) {
      EXPECT_EQ(skipped, atSecond);
    } else {
      EXPECT_EQ(first, atFirst);
      EXPECT_EQ(second, atSecond);
    }
    // No record lost or left twice.
    EXPECT_EQ((u32)kCount, TickManagerImpl::instance().recordCount());
    TickManagerImpl::resetForTests();
  });
}

// Clearing from inside a tick (as releasing every entity does) ends the
// schedule without touching the records the pass still holds.
TEST_F(TickTest, ClearInsideATick) {
  Recorder a(&now), b(&now), c(&now);
  a.then = [] { TickManagerImpl::instance().clear(); };
  scheduleAt(0, &a, 9, 1.0f);
  scheduleAt(0, &b, 1, 1.0f);
  scheduleAt(0, &c, 1, 5.0f);
  frame(65536);
  EXPECT_EQ(1u, a.ticks.size());
  EXPECT_TRUE(b.ticks.empty());
  EXPECT_EQ(0u, TickManagerImpl::instance().recordCount());
  frame(10 * 65536);
  EXPECT_EQ(1u, a.ticks.size());
  EXPECT_TRUE(c.ticks.empty());
  // Scheduling again after a clear works.
  a.then = nullptr;
  scheduleAt(10 * 65536, &a, 0, 1.0f);
  frame(12 * 65536);
  EXPECT_EQ(2u, a.ticks.size());
  TickManagerImpl::instance().cancel(&a);
}

TEST_F(TickTest, RescheduleInsideATick) {
  Recorder r(&now);
  r.then = [&] { TickManagerImpl::instance().schedule(&r, 0, 2.0f); };
  scheduleAt(0, &r, 0, 1.0f);
  frame(65536);
  ASSERT_EQ(1u, r.ticks.size());
  r.then = nullptr;
  frame(65536 + 6554);
  EXPECT_EQ(1u, r.ticks.size()) << "the old period no longer runs";
  frame(4 * 65536);
  EXPECT_EQ(2u, r.ticks.size());
  TickManagerImpl::instance().cancel(&r);
}

TEST_F(TickTest, TheTickManagerListensToTheApplication) {
  Recorder r(&now);
  scheduleAt(0, &r, 0, 1.0f);
  EXPECT_TRUE(GameApp::isListening(&TickManagerImpl::instance()));
  now = 2 * 65536;
  GameApp::notifyUpdate(at(now));
  EXPECT_EQ(1u, r.ticks.size());
  TickManagerImpl::instance().cancel(&r);
}

// ------------------------------------------------------------------ timers

struct Alarm : TimerListener {
  explicit Alarm(std::vector<std::pair<int, double>>* log, int id) : log(log), id(id) {}
  void onTimer(double seconds) override {
    log->push_back({id, seconds});
    if (then) then();
  }
  std::vector<std::pair<int, double>>* log;
  int id;
  std::function<void()> then;
};

class TimerTest : public GamedevTest {
protected:
  void scheduleAt(double t, TimerListener* l, float delay) {
    clock.set(t);
    TimerImpl::instance().schedule(l, delay);
  }
  void fire(double t) { TimerImpl::instance().fireDue(clock.seconds(t)); }
  FrameClock clock;
  std::vector<std::pair<int, double>> log;
};

TEST_F(TimerTest, EntriesFireInDueOrder) {
  Alarm a(&log, 1), b(&log, 2), c(&log, 3);
  scheduleAt(2.0, &a, 0.5f);
  scheduleAt(2.0, &b, 0.25f);
  scheduleAt(2.0, &c, 0.5f);
  scheduleAt(2.0, &a, 0.75f);
  fire(2.49);
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ(2, log[0].first);
  EXPECT_EQ(clock.seconds(2.49), log[0].second) << "the frame's time, not the due time";
  fire(3.0);
  ASSERT_EQ(4u, log.size());
  EXPECT_EQ(1, log[1].first);
  EXPECT_EQ(3, log[2].first);
  EXPECT_EQ(1, log[3].first);
  EXPECT_EQ(0u, TimerImpl::instance().entryCount());
}

// An entry fires in the first frame whose time reaches its due time: a
// frame at exactly that time fires it, one before does not.
TEST_F(TimerTest, AnEntryFiresInTheFrameThatReachesItsDueTime) {
  struct Case {
    double at;
    float delay;
    double before, reached;
  };
  const Case cases[] = {{1.0, 0.0f, 0.0, 1.0}, {2.0, 0.5f, 2.4375, 2.5}, {3.0, 0.25f, 3.125, 3.25}};
  int id = 0;
  // In time order: the clock only moves forwards.
  for (const Case& c : cases) {
    log.clear();
    Alarm alarm(&log, ++id);
    scheduleAt(c.at, &alarm, c.delay);
    if (c.before > 0) {
      fire(c.before);
      EXPECT_TRUE(log.empty()) << c.at << " + " << c.delay;
    }
    fire(c.reached);
    ASSERT_EQ(1u, log.size()) << c.at << " + " << c.delay;
    EXPECT_EQ(id, log[0].first);
    EXPECT_EQ(clock.seconds(c.reached), log[0].second);
  }
  EXPECT_EQ(0u, TimerImpl::instance().entryCount());
}

TEST_F(TimerTest, OneCancelRemovesEveryEntry) {
  Alarm a(&log, 1), b(&log, 2);
  for (int i = 0; i < 3; ++i) scheduleAt(1.0, &a, 0.1f * (i + 1));
  scheduleAt(1.0, &b, 0.2f);
  TimerImpl::instance().cancel(&a);
  fire(5.0);
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ(2, log[0].first);
  // Three entries, three calls.
  for (int i = 0; i < 3; ++i) scheduleAt(5.0, &a, 0.1f);
  fire(6.0);
  EXPECT_EQ(4u, log.size());
}

TEST_F(TimerTest, DestroyingAListenerCancelsItsEntries) {
  {
    Alarm gone(&log, 1);
    scheduleAt(1.0, &gone, 0.5f);
    scheduleAt(1.0, &gone, 0.7f);
  }
  Alarm stays(&log, 2);
  scheduleAt(1.0, &stays, 0.6f);
  fire(2.0);
  ASSERT_EQ(1u, log.size());
  EXPECT_EQ(2, log[0].first);
}

// An entry scheduled from onTimer at or before the frame time waits for
// the next frame, so a pass always ends; a cancel made there applies at once.
TEST_F(TimerTest, SchedulingAndCancellingDuringAPass) {
  Alarm again(&log, 1), victim(&log, 2);
  again.then = [&] {
    TimerImpl::instance().schedule(&again, 0.0f);
    TimerImpl::instance().cancel(&victim);
  };
  scheduleAt(1.0, &again, 0.1f);
  scheduleAt(1.0, &victim, 0.2f);
  fire(1.5);
  ASSERT_EQ(1u, log.size());
  fire(1.5);
  EXPECT_EQ(2u, log.size());
  again.then = nullptr;
  TimerImpl::instance().cancel(&again);
}

}  // namespace
