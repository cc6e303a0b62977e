// The engine clock: one 64-bit tick counter at 585,937 ticks per second
// built from EE timer 0, the clock object the thread manager charges time
// with, and the wall-clock base read once from the drive's real-time clock.
#pragma once

#include "utils/types.h"

class SysClock {
public:
  // Reads the tick counter into the sampled value.
  virtual void sample() = 0;
  // The sampled value; it changes only at the next sample().
  virtual const u64* now() = 0;
  virtual u64 ticksPerSecond() = 0;
  virtual double secondsPerTick() = 0;

protected:
  ~SysClock() {}
};

class Ps2Clock : public SysClock {
public:
  // Runs sysClockInit first.
  Ps2Clock();

  void sample() override;
  const u64* now() override { return &m_sampled; }
  u64 ticksPerSecond() override { return m_ticksPerSecond; }
  double secondsPerTick() override { return m_secondsPerTick; }

private:
  u64 m_sampled;
  u64 m_ticksPerSecond;
  double m_secondsPerTick;
};

// First call only: reads the calendar base, starts timer 0 and its
// interrupt.
void sysClockInit();
u64 sysTicks();
u64 sysTicksPerSecond();  // 585,937
// The singleton, created on first use.
Ps2Clock* sysClock();
// These three sample a private copy, never the singleton.
u64 sysClockTicks();
u64 sysClockTicksPerSecond();
double sysClockSeconds();
// Wall-clock seconds since 1970-01-01 00:00 UTC.
double sysTimeSeconds();
// sysTimeSeconds() x 0.001 truncated; also stored through out when given.
s64 sysTimeScaled(s64* out);

#include "utils/int64.h"

namespace Utils {

// A pausable game clock with a speed factor, over the engine clock.
class ScaledClock {
public:
  // Rate 1.0, running, all instants 0: scaled time starts equal to real time.
  ScaledClock();

  static ScaledClock& global();
  static double globalSeconds();
  // The engine clock as a time value.
  static TimeValue realNow();

  // Scaled time; frozen at the pause instant while paused.
  TimeValue now() const;
  // Answers the scaled time at the pause.
  TimeValue pause();
  // Scaled time continues from where it was paused.
  void resume();
  // Scaled length of the current pause; 0 while running.
  TimeValue pausedFor() const;
  // Scaled time is continuous across the change.
  void setRate(TimeValue rate);
  // Moves scaled time ahead by interval x rate and answers that; 0 for an
  // interval that is not positive.
  TimeValue advance(TimeValue interval);

  bool paused() const { return m_paused; }
  TimeValue rate() const { return m_rate; }

private:
  TimeValue scale(TimeValue real) const;

  bool m_paused;
  TimeValue m_rate;
  TimeValue m_pauseInstant;
  TimeValue m_realAnchor;
  TimeValue m_scaledAnchor;
};

}  // namespace Utils

// Seconds since 1970-01-01 00:00 UTC of a drive clock record (packed
// decimal fields, the year counted from 2000).
struct CdClock;
double sysCalendarSeconds(const CdClock& clock);
