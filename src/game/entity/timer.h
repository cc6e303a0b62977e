// The timer service: calls an object once, at the first frame whose engine
// time has reached the requested moment.
#pragma once

#include "game/entity/applink.h"
#include "utils/int64.h"
#include "utils/vector.h"

namespace Zy {

class TimerListener {
public:
  // Cancels every pending entry of the object.
  virtual ~TimerListener();
  // seconds: the frame's engine time.
  virtual void onTimer(double seconds) = 0;
};

class ZytTimer {
public:
  virtual ~ZytTimer() {}
  // Adds one entry; a listener may hold any number. ZY_E_OUTOFMEMORY when
  // the entry cannot be kept.
  virtual ZyResult schedule(TimerListener* listener, float delay) = 0;
  // Cancels every pending entry of the listener.
  virtual void cancel(TimerListener* listener) = 0;
};

class TimerImpl : public ZytTimer, public ApplicationListener {
public:
  // The one timer service, made and registered with the application on
  // first use.
  static TimerImpl& instance();
  static void resetForTests();

  ZyResult schedule(TimerListener* listener, float delay) override;
  void cancel(TimerListener* listener) override;
  // Fires, in due order, the entries due when the pass began; entries made
  // meanwhile wait for the next frame.
  void fireDue(double seconds);

  void update(double seconds) override { fireDue(seconds); }
  void closeRequested() override {}

  u32 entryCount() const { return m_entries.count(); }

private:
  TimerImpl();
  ~TimerImpl() override;

  // Registers the service with the application unless it is already.
  bool listen();

  struct Entry {
    Utils::TimeValue due;
    TimerListener* listener;  // null once cancelled
    u64 serial;               // order of scheduling
  };

  Utils::Vector<Entry> m_entries;
  u64 m_nextSerial;
  bool m_listening;
};

}  // namespace Zy
