/*
 * Serves the EE's disc calls from the host: the clock from its UTC time, the drive questions from
 * the IOP side's disc type.
 */
#include "ee/libcdvd.h"

#include <time.h>

namespace {
// Keeps the last two decimal digits: 59 gives 5 << 4 | 9, which is 0x59.
uint8_t packedDecimal(int value) { return (uint8_t)(((value / 10) % 10) << 4 | (value % 10)); }
}  // namespace

int sceCdReadClock(CdClock* clock) {
  if (!clock) return 0;
  const time_t now = time(nullptr);
  tm utc;
  if (now == (time_t)-1 || !gmtime_r(&now, &utc)) {
    clock->status = 1;
    return 0;
  }
  clock->status = 0;
  // tm_sec can be 60 in a leap second, so it is held at 59.
  clock->second = packedDecimal(utc.tm_sec > 59 ? 59 : utc.tm_sec);
  clock->minute = packedDecimal(utc.tm_min);
  clock->hour = packedDecimal(utc.tm_hour);
  clock->pad = 0;
  clock->day = packedDecimal(utc.tm_mday);
  clock->month = packedDecimal(utc.tm_mon + 1);
  // tm_year counts from 1900: 124 for 2024 leaves 24.
  clock->year = packedDecimal(utc.tm_year % 100);
  return 1;
}

// ---- disc drive ---------------------------------------------------------------

#include "iop/cdvdman.h"

int sceCdInit(int) { return 1; }

int sceCdGetDiskType() { return iop::host::cdDiscTypeForEe(); }

int sceCdMmode(int media) { return media == iop::SCECdMmodeCd || media == iop::SCECdMmodeDvd ? 1 : 0; }

int sceCdDiskReady(int) { return iop::host::cdDiscTypeForEe() != iop::SCECdNODISC ? 2 : 6; }
