// The DMA controller on the host: channels 0 (VIF0), 1 (VIF1), 2 (GIF),
// 8 (from scratchpad) and 9 (to scratchpad), in normal mode and, for the
// first three, source-chain mode with the tags REF, NEXT, CALL, RET and END
// (a two-level call stack). A started channel moves only when the hardware
// runs (a status poll, the COP0 wait, a cooperative point).
//
// The checking mode (ZY_DMA_CHECK=1, or dmaSetChecking) copies, at the kick,
// everything a transfer will read, and fails loudly when a read finds that
// the EE wrote it meanwhile.
#pragma once

#include <cstdint>

namespace hw {

constexpr int DMA_CHANNELS = 10;

// CHCR bits.
constexpr uint32_t CHCR_DIR = 1u << 0;
constexpr uint32_t CHCR_MOD_CHAIN = 1u << 2;
constexpr uint32_t CHCR_STR = 1u << 8;

// Register access for the bus. `reg` is the offset from the channel base.
uint32_t dmaReadChannel(int channel, uint32_t reg);
void dmaWriteChannel(int channel, uint32_t reg, uint32_t value);
uint32_t dmaReadCtrl();
void dmaWriteCtrl(uint32_t value);
uint32_t dmaReadStat();
void dmaWriteStat(uint32_t value);
uint32_t dmaReadPcr();
void dmaWritePcr(uint32_t value);
uint32_t dmaReadEnable();
void dmaWriteEnable(uint32_t value);

// The COP0 condition: every channel that D_PCR selects has ended.
bool dmaCop0Condition();

// Runs started channels until none can move; true when anything moved.
bool dmaRun();
// A channel is started (STR) and not yet ended.
bool dmaChannelBusy(int channel);
// One line per channel, for failure reports.
void dmaDescribe(char* out, unsigned size);

void dmaSetChecking(bool on);
// True for a ZY_DMA_CHECK value of "1"; unset, empty or "0" is false,
// anything else is reported on stderr and taken as false.
bool dmaParseChecking(const char* setting);
bool dmaChecking();

void dmaResetModel();

}  // namespace hw
