// The EE's memory-mapped register bus on the host: DMA controller and
// channel registers, VIF0/VIF1, GIF, timer 1 and the GS privileged
// registers, each reached through one access function by address and width.
// An address the model does not know, or the wrong width, is a loud failure.
//
// Reading a status register lets started transfers make progress first
// (DMA through VIF, VU and GIF), as the hardware would have while the EE ran.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hw {

// DMA channel register bases and offsets.
constexpr uint32_t DMA_VIF0_BASE = 0x10008000;
constexpr uint32_t DMA_VIF1_BASE = 0x10009000;
constexpr uint32_t DMA_GIF_BASE = 0x1000A000;
constexpr uint32_t DMA_FROMSPR_BASE = 0x1000D000;
constexpr uint32_t DMA_TOSPR_BASE = 0x1000D400;
constexpr uint32_t DMA_CHCR = 0x00, DMA_MADR = 0x10, DMA_QWC = 0x20, DMA_TADR = 0x30, DMA_SADR = 0x80;

constexpr uint32_t D_CTRL = 0x1000E000;
constexpr uint32_t D_STAT = 0x1000E010;
constexpr uint32_t D_PCR = 0x1000E020;
constexpr uint32_t D_ENABLER = 0x1000F520;
constexpr uint32_t D_ENABLEW = 0x1000F590;

constexpr uint32_t GIF_CTRL = 0x10003000;
constexpr uint32_t GIF_MODE = 0x10003010;
constexpr uint32_t GIF_STAT = 0x10003020;
constexpr uint32_t VIF0_STAT = 0x10003800;
constexpr uint32_t VIF0_FBRST = 0x10003810;
constexpr uint32_t VIF0_ERR = 0x10003820;
constexpr uint32_t VIF1_STAT = 0x10003C00;
constexpr uint32_t VIF1_FBRST = 0x10003C10;
constexpr uint32_t VIF1_ERR = 0x10003C20;

constexpr uint32_t T1_COUNT = 0x10000800;
constexpr uint32_t T1_MODE = 0x10000810;
constexpr uint32_t T1_COMP = 0x10000820;

// GS privileged registers (64-bit).
constexpr uint32_t GS_PMODE = 0x12000000;
constexpr uint32_t GS_SMODE2 = 0x12000020;
constexpr uint32_t GS_DISPFB1 = 0x12000070;
constexpr uint32_t GS_DISPLAY1 = 0x12000080;
constexpr uint32_t GS_DISPFB2 = 0x12000090;
constexpr uint32_t GS_DISPLAY2 = 0x120000A0;
constexpr uint32_t GS_BGCOLOR = 0x120000E0;
constexpr uint32_t GS_CSR = 0x12001000;
constexpr uint32_t GS_IMR = 0x12001010;
constexpr uint32_t GS_BUSDIR = 0x12001040;

// The scratchpad: 16 KiB at EE address 0x70000000.
constexpr uint32_t SPR_BASE = 0x70000000;
constexpr uint32_t SPR_SIZE = 0x4000;

// VU memories as the EE sees them.
constexpr uint32_t VU0_MICRO_BASE = 0x11000000;
constexpr uint32_t VU0_DATA_BASE = 0x11004000;
constexpr uint32_t VU1_MICRO_BASE = 0x11008000;
constexpr uint32_t VU1_DATA_BASE = 0x1100C000;

uint32_t regRead32(uint32_t address);
void regWrite32(uint32_t address, uint32_t value);
uint64_t regRead64(uint32_t address);
void regWrite64(uint32_t address, uint64_t value);

// The scratchpad's bytes.
uint8_t* scratchpad();

// Host pointer for [address, address + bytes) reached by DMA: EE main
// memory, the scratchpad (0x70000000 or, once masked to 28 bits, below
// 0x4000) or a VU memory. Anything else fails loudly naming `who`.
uint8_t* dmaHostPointer(uint32_t address, uint32_t bytes, const char* who);
bool dmaAddressValid(uint32_t address, uint32_t bytes);

// Runs started transfers until nothing can move; answers true when
// anything moved.
bool runHardware();

// Counts a status poll that found the hardware unable to move while a
// transfer is still started; fails loudly with the channel states when a
// wait can never end.
void noteStalledPoll(bool progressed);

// Resets every model of this bus (DMA, VIF, VU, GIF, scratchpad); for tests.
void resetHardware();

}  // namespace hw
