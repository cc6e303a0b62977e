// The EE's graphics library on the host: GS reset (kept for the display
// read-out), the reset of the VIF1 and GIF paths, image-transfer records,
// the GS interrupt mask, the VU status word, and the vertical blank.
#pragma once

#include <cstdint>

// One image transfer, host to local: an A+D tag with BITBLTBUF, TRXPOS,
// TRXREG and TRXDIR, then the IMAGE tag for the data (96 bytes, sent as is).
struct GsLoadImage {
  uint64_t giftag0[2];
  uint64_t bitbltbuf[2];
  uint64_t trxpos[2];
  uint64_t trxreg[2];
  uint64_t trxdir[2];
  uint64_t giftag1[2];
};
static_assert(sizeof(GsLoadImage) == 96, "an image-transfer record is six quadwords");

// Fills lp for a w x h transfer of psm pixels to (x, y) of the buffer at
// block dbp, width dbw (in 64 pixels). The IMAGE tag counts the data's
// quadwords rounded up (EOP set). Answers the quadwords of data, or -1 for
// an unknown psm or a transfer larger than one tag can carry.
int sceGsSetDefLoadImage(GsLoadImage* lp, int dbp, int dbw, int dpsm, int x, int y, int w, int h);

// GS reset with (full reset, interlace, video mode 2 NTSC or 3 PAL, field 0
// or frame 1). Starts the vertical blank of that video mode.
void gsResetGraph(int fullReset, int interlace, int video, int fieldFrame);
struct GsResetRecord {
  int count;  // resets so far
  int fullReset, interlace, video, fieldFrame;
};
GsResetRecord gsLastReset();

// Reset of the VIF1 and GIF paths (VIF1 FBRST RST, GIF_CTRL RST).
void gsResetPath();

// GS interrupt mask; the put answers the previous mask.
uint64_t gsGetImr();
uint64_t gsPutImr(uint64_t mask);

// The display device showed a frame: the GS model's display read-out goes
// to the run's television (PNG files, the window; platform/run). Call once
// per frame shown.
void gsFrameShown();
// True once per close request of the run (the window was closed, or the
// frame limit of shown frames was reached); false otherwise.
bool gsTakeCloseRequest();

// COP2 control register 29.
uint32_t eeVuStatusWord();

// Vertical blank (interrupt cause 2). With the host clock, a host thread
// raises it at the rate the GS reset chose (59.94 Hz NTSC, 50 Hz PAL).
// With the deterministic clock, it is due at each multiple of the period on
// the EE clock: eeVblankPoll raises it when one is due (the hardware calls
// it at every register read and wait), and eeVblankIdle, for an EE that
// waits with nothing else to wake it, moves the clock to the next one and
// raises it: one vertical blank per such wait.
void eeVblankPoll();
void eeVblankIdle();
// EE clock cycles of the next vertical blank not yet raised (deterministic
// clock, after a GS reset); UINT64_MAX otherwise.
uint64_t eeVblankNextCycles();
// Vertical blanks raised so far.
uint64_t eeVblankCount();
// Stops the host thread; for tests.
void eeVblankStop();
