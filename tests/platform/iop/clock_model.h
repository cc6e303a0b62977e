// The deterministic clock as the tests model it: the EE clock moves in steps
// of 256 bus cycles and the IOP clock runs at 36.864 MHz.
#pragma once

#include <cstdint>

#include "ee/eeclock.h"

namespace clockmodel {

constexpr uint64_t kIopHz = 36864000;

// The EE cycle at which the clock, stepping from `from`, first reaches IOP
// clock `due`.
inline uint64_t eeCyclesReaching(uint64_t due, uint64_t from) {
  const uint64_t exact = (uint64_t)(((unsigned __int128)due * EE_BUS_HZ + kIopHz - 1) / kIopHz);
  return exact <= from ? from : from + (exact - from + 255) / 256 * 256;
}

// The IOP clock at EE cycle `cycles`.
inline uint64_t iopClockAt(uint64_t cycles) { return (uint64_t)((unsigned __int128)cycles * kIopHz / EE_BUS_HZ); }

}  // namespace clockmodel
