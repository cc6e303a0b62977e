// A deterministic EE whose every thread waits for a vertical blank gets
// exactly one per wait, delivered through the thread manager's idle path.
#include <gtest/gtest.h>

#include <atomic>

#include "ee/eeclock.h"
#include "ee/kernel.h"
#include "ee/libgraph.h"
#include "sys/ps2/systhread.h"

namespace {

std::atomic<int> g_blanks{0};
int g_event = 0;

int onVerticalBlank(int) {
  ++g_blanks;
  return 0;
}

// The handler only counts; a poll hook turns a counted blank into the
// event, as the display code does.
int turnBlankIntoEvent(void*) {
  static int seen = 0;
  if (g_blanks.load() != seen) {
    seen = g_blanks.load();
    sysSetEvent(g_event);
  }
  return 0;
}

TEST(VblankWait, AnIdleEeGetsOneVerticalBlankPerWait) {
  eeClockSetDeterministic(true);
  sysThreadInit(0);
  const int handler = AddIntcHandler(INTC_VBLANK_START, onVerticalBlank, 0);
  gsResetGraph(0, 1, 2, 0);
  g_event = sysCreateEvent(false, false);
  ASSERT_EQ(0, sysAddPollHook(turnBlankIntoEvent, nullptr));
  for (int i = 0; i < 3; ++i) {
    const uint64_t before = eeVblankCount();
    sysWaitEvent(g_event);
    EXPECT_EQ(before + 1, eeVblankCount());
  }
  EXPECT_EQ(3, g_blanks.load());
  sysRemovePollHook(turnBlankIntoEvent, nullptr);
  RemoveIntcHandler(INTC_VBLANK_START, handler);
  eeVblankStop();
}

}  // namespace
