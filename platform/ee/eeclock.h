// The EE's time base on the host and its four timers.
//
// Time is counted in bus cycles (EE_BUS_HZ). By default it follows the
// host's monotonic clock; with ZY_CLOCK=deterministic it moves only when
// eeClockStep is called (tests, the vertical-blank wait) or when an idle EE
// jumps to its next deadline (eeIdleWait).
#pragma once

#include <cstdint>

constexpr uint64_t EE_TIMER_HZ = 585937;         // bus clock / 256
constexpr uint64_t EE_BUS_HZ = EE_TIMER_HZ * 256;
constexpr uint64_t EE_HBLANK_HZ = 15734;

uint64_t eeClockCycles();
// Bus clock / 256 ticks since the time base started.
uint64_t eeClockTicks();

bool eeClockDeterministic();
// For tests: choose the mode; time continues from its current value.
void eeClockSetDeterministic(bool deterministic);
// True for a ZY_CLOCK value of "deterministic"; unset, empty or "host" is the
// host clock, anything else is reported on stderr and taken as the host clock.
bool eeClockParseSetting(const char* setting);
// Advances the deterministic clock; no effect on the host clock.
void eeClockStep(uint64_t ticks);
void eeClockStepSeconds(double seconds);
// `ticks` steps of 256 cycles after `now`; UINT64_MAX when that overflows.
inline uint64_t eeCyclesAfterSteps(uint64_t now, uint64_t ticks) {
  return ticks > (UINT64_MAX - now) / 256 ? UINT64_MAX : now + ticks * 256;
}
// Steps the deterministic clock to `cycles`, rounded up to its step of 256
// cycles; nothing when the clock is there already.
void eeClockStepTo(uint64_t cycles);
// Deterministic clock: the IOP model's stepping, which moves the clock to
// `cycles` itself through eeClockAdvanceTo, running what falls due on the
// way. eeClockStep hands its steps to it once set.
void eeClockSetAdvanceHandler(void (*fn)(uint64_t cycles));
// Deterministic clock: sets the clock to `cycles` when that is later.
void eeClockAdvanceTo(uint64_t cycles);

// Timer registers.
enum EeTimerRegister { EE_TIMER_COUNT = 0, EE_TIMER_MODE = 1, EE_TIMER_COMP = 2, EE_TIMER_HOLD = 3 };

// Mode bits.
constexpr uint32_t EE_TMODE_CLKS_BUS = 0;
constexpr uint32_t EE_TMODE_CLKS_BUS16 = 1;
constexpr uint32_t EE_TMODE_CLKS_BUS256 = 2;
constexpr uint32_t EE_TMODE_CLKS_HBLANK = 3;
constexpr uint32_t EE_TMODE_ZRET = 0x40;   // clear the counter on reaching the compare value
constexpr uint32_t EE_TMODE_CUE = 0x80;    // count
constexpr uint32_t EE_TMODE_CMPE = 0x100;  // interrupt on compare
constexpr uint32_t EE_TMODE_OVFE = 0x200;  // interrupt on overflow
constexpr uint32_t EE_TMODE_EQUF = 0x400;  // compare reached; write 1 to acknowledge
constexpr uint32_t EE_TMODE_OVFF = 0x800;  // overflow; write 1 to acknowledge

// Timer n's interrupt cause is 9 + n. The counter is 16 bits, except that a
// counter that clears on compare keeps counting past the compare value until
// the compare is acknowledged (interrupts arrive late on the host), and each
// acknowledgement takes one compare period off it: base + counter stays
// exact however late the handler runs.
uint32_t eeTimerRead(int timer, EeTimerRegister reg);
void eeTimerWrite(int timer, EeTimerRegister reg, uint32_t value);
// Raises the interrupts of timers whose compare or overflow is due and not
// yet raised; called at cooperative points.
void eeTimersPoll();
