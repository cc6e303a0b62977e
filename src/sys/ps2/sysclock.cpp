/*
 * Builds a running 64-bit tick count from a small hardware counter: the timer 0 interrupt adds
 * each finished period to a base, and readers add the live count to it. The clock object and the
 * free functions turn those ticks into seconds, and wall time adds the calendar base read at
 * initialisation. ScaledClock maps the same ticks to a pausable game time through a pair of
 * anchors. Timer setup has to come first; constructing Ps2Clock performs it, so going through
 * sysClock() is enough.
 */
#include "sys/ps2/sysclock.h"

#include <atomic>
#include <new>

#include "ee/eeclock.h"
#include "ee/kernel.h"
#include "ee/libcdvd.h"

namespace {

constexpr u64 TICKS_PER_SECOND = 585937;
// The counter restarts after 293 ticks, which makes about 2,000 interrupts a second (585937 /
// 293).
constexpr u32 TIMER_COMPARE = 293;
constexpr u32 TIMER_MODE = 0x1C2;  // bus / 256, clear on compare, count, compare interrupt
constexpr u32 TIMER_EQUAL_FLAG = 0x400;

bool g_initialised = false;
std::atomic<u64> g_tickBase{0};
double g_calendarBase = 0;

// Odd while the handler moves base and counter: readers on other host
// threads retry rather than see one moved without the other.
std::atomic<u32> g_tickSequence{0};

int timerHandler(int) {
  g_tickSequence.fetch_add(1);
  g_tickBase.fetch_add(TIMER_COMPARE);
  // Writing the equal flag as 1 acknowledges the compare interrupt; the other mode bits are
  // repeated so that the timer keeps running.
  eeTimerWrite(0, EE_TIMER_MODE, TIMER_MODE | TIMER_EQUAL_FLAG);
  g_tickSequence.fetch_add(1);
  return 0;
}

int fromPackedDecimal(u8 v) { return (v >> 4) * 10 + (v & 15); }

// Days from 1970-01-01 to the given proleptic Gregorian date.
s64 daysFromCivil(s64 y, int m, int d) {
  // Years start in March here, which puts the leap day last. 2000-03-01 gives era 5, yoe 0 and doy
  // 0, so 5 * 146097 - 719468 = 11017 days.
  y -= m <= 2;
  const s64 era = (y >= 0 ? y : y - 399) / 400;
  const s64 yoe = y - era * 400;
  const s64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const s64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

int clampInt(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

}  // namespace

double sysCalendarSeconds(const CdClock& c) {
  const int second = clampInt(fromPackedDecimal(c.second), 0, 59);
  const int minute = clampInt(fromPackedDecimal(c.minute), 0, 59);
  const int hour = clampInt(fromPackedDecimal(c.hour), 0, 23);
  const int day = clampInt(fromPackedDecimal(c.day), 1, 31);
  const int month = clampInt(fromPackedDecimal(c.month), 1, 12);
  const int year = 2000 + fromPackedDecimal(c.year);
  const s64 days = daysFromCivil(year, month, day);
  return (double)days * 86400.0 + hour * 3600.0 + minute * 60.0 + second;
}

void sysClockInit() {
  if (g_initialised) return;
  g_initialised = true;
  CdClock clock{};
  // When the drive clock cannot be read the base stays 0, and wall time then counts up from 1970.
  if (sceCdReadClock(&clock)) g_calendarBase = sysCalendarSeconds(clock);
  g_tickBase.store(0);
  AddIntcHandler(INTC_TIMER0, timerHandler, 0);
  EnableIntc(INTC_TIMER0);
  eeTimerWrite(0, EE_TIMER_COUNT, 0);
  eeTimerWrite(0, EE_TIMER_COMP, TIMER_COMPARE);
  // The mode write starts the counting, so it comes after the handler, the count and the compare
  // value are in place.
  eeTimerWrite(0, EE_TIMER_MODE, TIMER_MODE);
}

u64 sysTicks() {
  for (;;) {
    const u32 before = g_tickSequence.load();
    if (before & 1) continue;
    const u64 base = g_tickBase.load();
    const u32 counter = eeTimerRead(0, EE_TIMER_COUNT);
    // A changed sequence means the handler ran in between, and the old base may have been paired
    // with a restarted counter.
    if (g_tickSequence.load() == before) return base + counter;
  }
}

u64 sysTicksPerSecond() { return TICKS_PER_SECOND; }

Ps2Clock::Ps2Clock() : m_sampled(0), m_ticksPerSecond(0), m_secondsPerTick(0) {
  sysClockInit();
  m_ticksPerSecond = sysTicksPerSecond();
  m_secondsPerTick = 1.0 / (double)m_ticksPerSecond;
}

void Ps2Clock::sample() { m_sampled = sysTicks(); }

Ps2Clock* sysClock() {
  alignas(Ps2Clock) static unsigned char storage[sizeof(Ps2Clock)];
  static Ps2Clock* clock = new (storage) Ps2Clock;
  return clock;
}

u64 sysClockTicks() {
  Ps2Clock copy = *sysClock();
  copy.sample();
  return *copy.now();
}

u64 sysClockTicksPerSecond() {
  Ps2Clock copy = *sysClock();
  return copy.ticksPerSecond();
}

double sysClockSeconds() {
  Ps2Clock copy = *sysClock();
  copy.sample();
  return (double)*copy.now() * copy.secondsPerTick();
}

double sysTimeSeconds() {
  // Called for its side effect: the first call starts the timer and reads g_calendarBase, both
  // used below.
  sysClock();
  return (double)sysTicks() * (1.0 / (double)TICKS_PER_SECOND) + g_calendarBase;
}

s64 sysTimeScaled(s64* out) {
  const s64 scaled = (s64)(sysTimeSeconds() * 0.001);
  if (out) *out = scaled;
  return scaled;
}

namespace Utils {

ScaledClock::ScaledClock()
    : m_paused(false), m_rate(65536), m_pauseInstant(0), m_realAnchor(0), m_scaledAnchor(0) {}

ScaledClock& ScaledClock::global() {
  alignas(ScaledClock) static unsigned char storage[sizeof(ScaledClock)];
  static ScaledClock* clock = new (storage) ScaledClock;
  return *clock;
}

double ScaledClock::globalSeconds() { return global().now().toSecondsDouble(); }

TimeValue ScaledClock::realNow() {
  return TimeValue::fromTicks(sysClockTicks(), sysClockTicksPerSecond());
}

TimeValue ScaledClock::scale(TimeValue real) const {
  // With rate 2.0, real anchor 10 s and scaled anchor 4 s, a real time of 13 s gives (13 - 10) * 2
  // + 4 = 10 s.
  const TimeValue since(real.value - m_realAnchor.value);
  return TimeValue(TimeValue::mul(m_rate, since).value + m_scaledAnchor.value);
}

TimeValue ScaledClock::now() const { return scale(m_paused ? m_pauseInstant : realNow()); }

TimeValue ScaledClock::pause() {
  if (!m_paused) {
    m_pauseInstant = realNow();
    m_paused = true;
  }
  return scale(m_pauseInstant);
}

TimeValue ScaledClock::pausedFor() const {
  if (!m_paused) return TimeValue(0);
  return TimeValue::mul(m_rate, TimeValue(realNow().value - m_pauseInstant.value));
}

void ScaledClock::resume() {
  if (!m_paused) return;
  // Must run before m_paused is cleared, since pausedFor() answers 0 for a running clock. Paused
  // at 10 s and resumed at 15 s at rate 1.0, the anchor drops by 5 s and now() continues from 10
  // s.
  m_scaledAnchor.value -= pausedFor().value;
  m_paused = false;
}

void ScaledClock::setRate(TimeValue rate) {
  if (rate == m_rate) return;
  // now() has to be taken while the old rate and real anchor still stand.
  m_scaledAnchor = now();
  m_realAnchor = realNow();
  m_rate = rate;
}

TimeValue ScaledClock::advance(TimeValue interval) {
  if (interval.value <= 0) return TimeValue(0);
  const TimeValue d = TimeValue::mul(m_rate, interval);
  m_scaledAnchor.value += d.value;
  return d;
}

}  // namespace Utils
