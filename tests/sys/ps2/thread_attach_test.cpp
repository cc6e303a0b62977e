// The manager is reached again from inside its own first attach (the
// allocator asks for its slot while the first record is being made).
#include <gtest/gtest.h>

#include <cstring>

#include "sys/ps2/coopthread.h"

namespace {

class FixedClock : public SysClock {
public:
  void sample() override {}
  const u64* now() override { return &m_ticks; }
  u64 ticksPerSecond() override { return 585937; }
  double secondsPerTick() override { return 1.0 / 585937; }

private:
  u64 m_ticks = 42;
};

// A back end without kernel threads: only attach is exercised.
class ReentrantManager : public CoopThreadManagerImpl {
public:
  explicit ReentrantManager(SysClock* clock) : CoopThreadManagerImpl(clock) {}

  CoopThreadRecord* attachCurrentThread(void*) override {
    key = allocTlsKey();
    tlsDuringAttach = getTls(key);
    setTls(key, 7);  // no thread yet: ignored
    currentDuringAttach = currentThread();
    CoopThreadRecord* r = new CoopThreadRecord;
    memset(static_cast<void*>(r), 0xAB, sizeof *r);
    return r;
  }
  CoopThreadRecord* createThread(void*) override { return nullptr; }
  void destroyThread(CoopThreadRecord* r) override { delete r; }
  void switchThread(CoopThreadRecord*, CoopThreadRecord*) override {}

  using CoopThreadManagerImpl::createThread;
  using CoopThreadManagerImpl::destroyThread;

  int key = -1;
  u64 tlsDuringAttach = 1;
  int currentDuringAttach = 5;
};

TEST(ThreadAttachTest, CallsDuringTheFirstAttachSeeNoThread) {
  // Like the real one, the manager releases nothing: keep it reachable.
  static FixedClock clock;
  static ReentrantManager& m = *new ReentrantManager(&clock);
  EXPECT_EQ(0u, m.getTls(0));  // before any attach
  ASSERT_EQ(0, m.attachMainThread(nullptr));
  EXPECT_EQ(0, m.key);
  EXPECT_EQ(0u, m.tlsDuringAttach);
  EXPECT_EQ(-1, m.currentDuringAttach);
  // The record is clean once attached.
  EXPECT_EQ(0, m.currentThread());
  EXPECT_EQ(0u, m.getTls(m.key));
  EXPECT_EQ(3, m.priority(0));
  EXPECT_FALSE(m.isBlocked(0));
  EXPECT_EQ(42u, m.record(0)->sliceStart);
  EXPECT_EQ(0, m.attachMainThread(nullptr));  // once only
  // A back end that cannot make a kernel thread is reported.
  EXPECT_EQ(-1, m.createThread([](void*) {}, nullptr, nullptr));
  EXPECT_EQ(1, m.allocTlsKey());
}

}  // namespace
