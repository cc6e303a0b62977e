// The EE's disc library on the host.
#pragma once

#include <cstdint>

// The drive's real-time clock; every field is packed decimal (one digit per
// nibble, units in the low nibble), the year counted from 2000.
struct CdClock {
  uint8_t status;
  uint8_t second;
  uint8_t minute;
  uint8_t hour;
  uint8_t pad;
  uint8_t day;
  uint8_t month;
  uint8_t year;
};
static_assert(sizeof(CdClock) == 8, "clock record is eight bytes");

// Reads the clock (the host's UTC time); answers 1, or 0 when it could not.
int sceCdReadClock(CdClock* clock);

// The disc drive, shared with the IOP's drive model (platform/iop/cdvdman.h).
// Disc types as the IOP's sceCdGetDiskType answers them (0x00 no disc, 0x12
// PlayStation 2 CD, 0x14 PlayStation 2 DVD, ...).
int sceCdInit(int mode);
int sceCdGetDiskType();
// Media mode 1 CD, 2 DVD: answers 1, or 0 for any other value.
int sceCdMmode(int media);
// Mode 0 waits until the drive is ready; answers 2 (ready) or 6 (not ready).
int sceCdDiskReady(int mode);
