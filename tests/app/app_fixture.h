// The application as a fresh program finds it: deterministic clock, the
// calling thread attached to the thread manager, no frame task, empty
// listener lists and receivers, nothing queued.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/nsid.h"
#include "api/zyimp.h"
#include "app/application.h"
#include "app/clientapp.h"
#include "ee/eeclock.h"
#include "kernel/store/budget.h"
#include "kernel/store/storable.h"
#include "queue/apimsg.h"
#include "queue/packetqueue.h"
#include "support/logcapture.h"
#include "sys/ps2/sysclock.h"
#include "sys/ps2/systhread.h"
#include "utils/log.h"
#include "utils/result.h"
#include "world/world.h"

namespace apptest {

// A stored object in memory of any type id.
class Thing : public ZytStorable<Thing> {
public:
  explicit Thing(u32 type = 5 * 7) : m_type(type) {}
  u32 typeId() override { return m_type; }

private:
  u32 m_type;
};

// A handle on a new Thing; the handle keeps it.
inline Zy::Object makeThing(u32 type = 5 * 7) {
  Thing* t = new Thing(type);
  const ZytOIDRef<> ref(t->record());
  return Zy::handleFor<Zy::Object>(ref);
}

inline ZytOIDRef<> refOf(const Zy::SidHandle& handle) {
  const ZytOIDRefBase* out = nullptr;
  Zy::SidTable::instance().resolveRef(handle.sid(), out, false);
  return out ? ZytOIDRef<>(*out) : ZytOIDRef<>();
}

// A world-event packet about the objects.
inline ZytAPIMessage* message(u32 kind, const Zy::Object& first, const Zy::Object& second = Zy::Object(),
                              float value = 0.0f) {
  return new ZytAPIMessage(kind, refOf(first), refOf(second), value);
}

class AppTest : public ::testing::Test {
protected:
  void SetUp() override {
    eeClockSetDeterministic(true);
    sysThreadInit(nullptr);
    sysSetThreadPriority(sysCurrentThread(), 3);
    ZytPacketQueue::instance()->dispatch((u32)-1);
    ZytPacketQueue::instance()->clearReceivers();
    app = Zy::ZytClientApp::instance();
    ASSERT_NE(app, nullptr);
    app->resetForTesting();
    handle = Zy::Application::instance();
    Utils::clearLastError();
  }
  void TearDown() override {
    app->resetForTesting();
    ZytPacketQueue::instance()->dispatch((u32)-1);
    ZytPacketQueue::instance()->clearReceivers();
    MemoryBudget::instance().resetForTesting();
    MemoryBudget::instance().setEnabled(true);
    Utils::ScaledClock::global().setRate(Utils::TimeValue::fromSeconds(1.0f));
    Utils::ScaledClock::global().resume();
    sysSetThreadPriority(sysCurrentThread(), 3);
    Zy::SidTable::instance().purge();
    Zy::SidTable::instance().purge();
    Zy::SidTable::instance().purge();
  }

  Zy::ZytClientApp* app = nullptr;
  Zy::Application handle;
};

}  // namespace apptest
