// The tick manager: calls every scheduled listener once per period, the
// listeners due in a frame in order of priority, the first tick of each
// spread over its period by a random delay.
#pragma once

#include "game/entity/applink.h"
#include "utils/int64.h"
#include "utils/vector.h"

namespace Zy {

class TickListener {
public:
  // An owner cancels its listener before destroying it.
  virtual ~TickListener() {}
  virtual void onTick(float seconds) = 0;
};

class ZytTickManager {
public:
  virtual ~ZytTickManager() {}
  // Starts the ticking of a listener, or changes its period or priority
  // (the same settings leave it running unchanged). ZY_E_OUTOFMEMORY
  // leaves the listener's ticking as it was.
  virtual ZyResult schedule(TickListener* listener, s16 priority, float delay) = 0;
  virtual void cancel(TickListener* listener) = 0;
  // Forgets every listener; safe from inside a tick.
  virtual void clear() = 0;
};

class TickManagerImpl : public ZytTickManager, public ApplicationListener {
public:
  // The one tick manager, made and registered with the application on first
  // use.
  static TickManagerImpl& instance();
  // Drops it and restarts the random sequence (tests).
  static void resetForTests();

  ZyResult schedule(TickListener* listener, s16 priority, float delay) override;
  void cancel(TickListener* listener) override;
  void clear() override;
  // Calls the listeners due at the frame's engine time.
  void runDue(double seconds);
  // The next value in [0, 1) of the module's generator.
  static float random();

  void update(double seconds) override { runDue(seconds); }
  void closeRequested() override {}

  // Test views: records held (cancelled ones included) and whether the
  // listener has a live record.
  u32 recordCount() const { return m_records.count(); }
  bool isScheduled(const TickListener* listener) const;

  struct Record {
    Utils::TimeValue last;
    Utils::TimeValue due;
    TickListener* listener;  // null once cancelled
    Utils::TimeValue period;
    s16 priority;
    bool orphan;  // cleared away during the pass that holds it
  };

private:
  TickManagerImpl();
  ~TickManagerImpl() override;

  // Registers the manager with the application unless it is already.
  bool listen();
  Record* recordOf(const TickListener* listener) const;
  bool insertByDue(Record* record);

  Utils::Vector<Record*> m_records;
  // The records the running pass holds, or null outside a pass.
  Utils::Vector<Record*>* m_pass;
  bool m_listening;
};

}  // namespace Zy
