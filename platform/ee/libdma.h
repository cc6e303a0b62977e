// The EE's DMA library on the host: controller reset, the COP0 wait on the
// channels D_PCR selects, and the data-cache calls (no-ops: the host has no
// cache between the EE and DMA).
#pragma once

#include <cstdint>

// Stops and clears channels 0, 1, 2, 8 and 9, clears the D_STAT flags and
// sets D_CTRL to 1 when enable is non-zero (else 0). Answers 0.
int eeDmaReset(int enable);

// The COP0 condition (BC0F/BC0T): every channel D_PCR selects has ended.
bool eeCop0Condition();
// Waits, running the hardware and delivering interrupts at each turn, until
// the COP0 condition holds. A wait that can never end fails loudly with the
// channel states.
void eeCop0Wait();

// Data cache: write back, invalidate, or both over [start, end].
void eeSyncDCache(const void* start, const void* end);
void eeInvalidDCache(const void* start, const void* end);
void eeFlushCache(int which);
