/*
 * Runs one frame without a screen: each step after the first advances the engine clock by the real
 * time since the last step, then hands the paused clock's time to the application.
 */
#include "app/swaptask.h"

#include "api/nsid.h"
#include "app/clientapp.h"
#include "kernel/store/oidinfo.h"
#include "sys/ps2/sysclock.h"
#include "sys/ps2/systhread.h"

namespace Zy {

namespace {

bool s_firstStep = true;
Utils::TimeValue s_lastStep;

}  // namespace

void ZytSwapTask::resetFirstStep() { s_firstStep = true; }

void ZytSwapTask::step(ZytQueuePacket**, int) {
  SidTable::instance().purge();
  // There is no earlier time to measure from yet, so no delta is applied.
  if (s_firstStep) {
    s_firstStep = false;
    s_lastStep = Utils::ScaledClock::realNow();
    return;
  }
  Utils::ScaledClock& clock = Utils::ScaledClock::global();
  clock.resume();
  const Utils::TimeValue now = Utils::ScaledClock::realNow();
  clock.advance(Utils::TimeValue(now.value - s_lastStep.value));
  s_lastStep = now;
  const Utils::TimeValue engineTime = clock.pause();
  if (ZytClientApp* app = ZytClientApp::instance()) app->notifyUpdate(engineTime.toSecondsDouble());
  OIDInfo::purge(false);
  sysYield();
}

}  // namespace Zy
