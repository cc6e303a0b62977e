/*
 * Resets the DMA controller by register writes and lets an EE thread wait on the COP0 condition.
 * The wait drives the hardware model itself: each turn runs it, tests the condition, then reaches
 * a cooperative point.
 */
#include "ee/libdma.h"

#include <initializer_list>

#include "ee/intc.h"
#include "hw/dma.h"
#include "hw/hwfatal.h"
#include "hw/regbus.h"

namespace {

// Turns without progress after which the wait is taken to be endless.
constexpr int kStuckTurns = 10000;

}  // namespace

int eeDmaReset(int enable) {
  using namespace hw;
  for (uint32_t base : {DMA_VIF0_BASE, DMA_VIF1_BASE, DMA_GIF_BASE, DMA_FROMSPR_BASE, DMA_TOSPR_BASE}) {
    regWrite32(base + DMA_CHCR, 0);
    regWrite32(base + DMA_QWC, 0);
    regWrite32(base + DMA_MADR, 0);
    regWrite32(base + DMA_TADR, 0);
  }
  regWrite32(DMA_FROMSPR_BASE + DMA_SADR, 0);
  regWrite32(DMA_TOSPR_BASE + DMA_SADR, 0);
  // Writing a one clears a flag, so the flags just read as set are written back; zeros in the mask
  // bits leave those unchanged.
  regWrite32(D_STAT, regRead32(D_STAT) & 0x3FF);  // clear the flags, keep the masks
  regWrite32(D_PCR, 0);
  regWrite32(D_ENABLEW, 0);
  regWrite32(D_CTRL, enable ? 1 : 0);
  return 0;
}

bool eeCop0Condition() {
  hw::runHardware();
  return hw::dmaCop0Condition();
}

void eeCop0Wait() {
  int stuck = 0;
  for (;;) {
    const bool moved = hw::runHardware();
    if (hw::dmaCop0Condition()) return;
    const bool pending = eeIntcDeliverable();
    eeCooperativePoint();
    // Only turns in a row without progress count; hardware movement or a deliverable interrupt
    // starts again from 0.
    stuck = (moved || pending) ? 0 : stuck + 1;
    if (stuck == kStuckTurns)
      hw::hwFatal("COP0 wait can never end: the channels D_PCR selects do not finish");
  }
}

void eeSyncDCache(const void*, const void*) {}

void eeInvalidDCache(const void*, const void*) {}

void eeFlushCache(int) {}
