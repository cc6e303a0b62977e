/*
 * Runs the program's frames on a queue task. begin makes the screen on the task's thread and
 * leaves m_screen null when that fails, which startHook then reports as a failed start. After that
 * each step runs runFrame, which measures the time since the last frame, feeds it to the engine
 * clock and the world, and times its own stages. The time of the last frame is shared by the whole
 * program and not kept per task.
 */
#include "app/screentask.h"

#include <new>

#include "api/nsid.h"
#include "app/clientapp.h"
#include "app/screen.h"
#include "kernel/store/oidinfo.h"
#include "queue/apimsg.h"
#include "sys/ps2/sysclock.h"
#include "sys/ps2/systhread.h"
#include "utils/result.h"
#include "world/world.h"

namespace Zy {

namespace {

// File-wide state: a second task measures its first frame from the last frame of the one before,
// unless resetFirstFrame is called between them.
bool s_firstFrame = true;
Utils::TimeValue s_lastFrame;

// The longest frame the engine time follows: the float just below 0.1 s.
Utils::TimeValue frameClamp() { return Utils::TimeValue::fromSeconds(0.099999994f); }

Utils::TimeValue threadTime() { return Utils::TimeValue::fromTicks(sysThreadTime(), sysTicksPerSecond()); }

float milliseconds(const Utils::TimeValue& from, const Utils::TimeValue& to) {
  return (float)(Utils::TimeValue(to.value - from.value).toSecondsDouble() * 1000.0);
}

}  // namespace

void ZytScreenTask::resetFirstFrame() { s_firstFrame = true; }

ZytScreenTask::ZytScreenTask(const ScreenParameters& parameters)
    : ZytQueueTask(THREAD_MODE), m_parameters(parameters), m_averages{0.0f, 0.0f, 0.0f, 0.0f} {
  SidTable::instance().setDeferral(1);
  setPriority(PRIORITY);
}

ZytScreenTask::~ZytScreenTask() {
  // Stopped before the reference is released, so that no frame is still using the screen when the
  // task lets go of it.
  stop();
  m_screen.release();
}

ZytScreen* ZytScreenTask::screen() const {
  return m_screen.isNull() ? nullptr : static_cast<ZytScreen*>(m_screen->instance());
}

void ZytScreenTask::begin() {
  ZytWorld::instance()->setWorldThread(threadIndex());
  ZytScreen* screen = new (std::nothrow) ZytScreen(m_parameters);
  if (!screen || screen->record().isNull()) {
    delete screen;
    Utils::raiseError(ZY_E_OUTOFMEMORY);
    return;
  }
  // Stored before the checks below; the failing path has to release it again, or startHook would
  // report success.
  m_screen = screen->record();
  if (screen->renderer() && screen->isWhole()) {
    screen->setTask(this);
    return;
  }
  // A screen without a renderer raises nothing here; only one that has a renderer but is not whole
  // counts as out of memory.
  if (screen->renderer()) Utils::raiseError(ZY_E_OUTOFMEMORY);
  m_screen.release();
}

int ZytScreenTask::startHook() { return m_screen.isNull() ? 0 : 1; }

void ZytScreenTask::end() { m_screen.release(); }

void ZytScreenTask::stopHook() {
  if (ZytScreen* s = screen()) s->shutdown();
}

void ZytScreenTask::step(ZytQueuePacket**, int) {
  ZytEvent event(Utils::TimeValue(0), 2);
  runFrame();
}

void ZytScreenTask::runFrame() {
  SidTable::instance().purge();
  const ZytOIDRef<> appRef = ZytClientApp::instanceRef();
  ZytClientApp* app = appRef.isNull() ? nullptr : static_cast<ZytClientApp*>(appRef->instance());
  if (s_firstFrame) {
    s_firstFrame = false;
    s_lastFrame = Utils::ScaledClock::realNow();
    return;
  }
  Utils::ScaledClock& clock = Utils::ScaledClock::global();
  clock.resume();
  const Utils::TimeValue now = Utils::ScaledClock::realNow();
  Utils::TimeValue delta(now.value - s_lastFrame.value);
  // Saved before the clamp, so time cut off is not made up later: after a stall of 0.5 s the clock
  // advances by about 0.1 s and the other 0.4 s are dropped.
  s_lastFrame = now;
  if (frameClamp() < delta) delta = frameClamp();
  const float dt = clock.advance(delta).toSeconds();
  const Utils::TimeValue engineTime = clock.pause();

  const StorablePtr screenHold = StorablePtr::fromRef(m_screen);
  ZytScreen* screen = static_cast<ZytScreen*>(screenHold.get());
  ZytWorld* world = ZytWorld::instance();
  Utils::TimeValue t[5];
  t[0] = threadTime();
  world->tickResidency(dt);
  t[1] = threadTime();
  ZytPacketQueue* queue = ZytPacketQueue::instance();
  // Counted before input is handled, so dispatch below is given the number of packets waiting now,
  // without those the input handlers add.
  const u32 queued = queue->queuedCount();
  Draw::Renderer* renderer = screen ? screen->renderer() : nullptr;
  Draw::InputEvent e;
  while (renderer && renderer->getEvent(e, 0) && e.kind != 0) {
    if (e.kind == ZytScreen::EVENT_CLOSE) {
      if (app) app->notifyCloseRequested();
    } else {
      screen->handleEvent(e);
    }
    // A close event can lead to a stop request. The rest of the frame, including the update,
    // present and timings, is then skipped.
    if (stopRequested()) return;
  }
  if (screen) screen->refreshPointerFocus();
  queue->dispatch(queued);
  if (app) app->notifyUpdate(engineTime.toSecondsDouble());
  t[2] = threadTime();
  if (stopRequested()) return;
  world->update(dt);
  t[3] = threadTime();
  if (screen) {
    screen->update();
    screen->present();
  }
  t[4] = threadTime();
  noteAverages(t);
}

void ZytScreenTask::noteAverages(const Utils::TimeValue t[5]) {
  // World time joins two separate stretches, the residency tick and the world update. Application
  // time is the input, packets and listeners between them, and the fourth slot stays 0.
  const float samples[AVERAGE_COUNT] = {milliseconds(t[0], t[1]) + milliseconds(t[2], t[3]),
                                        milliseconds(t[3], t[4]), milliseconds(t[1], t[2]), 0.0f};
  // Starting from 0, a steady 16 ms reads 8, then 12, then 14.
  for (int i = 0; i < AVERAGE_COUNT; ++i) m_averages[i] = (samples[i] + m_averages[i]) * 0.5f;
}

}  // namespace Zy
