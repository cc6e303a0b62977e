/*
 * Routes each 32-bit or 64-bit register access by its address to the DMA, GIF, VIF, GS or timer
 * code, and turns DMA addresses into host pointers. Reads that can show progress first run the
 * hardware models, so a program polling a register is what moves transfers forward; the same step
 * counts polls that achieve nothing. Timers and main memory are reached through a table of
 * functions, which setCpuSide must fill before either is used. An address no case accepts ends the
 * run through hwFatal.
 */
#include "hw/regbus.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "hw/cpuside.h"
#include "hw/dma.h"
#include "hw/gif.h"
#include "hw/gs.h"
#include "hw/hwfatal.h"
#include "hw/vif.h"
#include "hw/vu.h"

namespace hw {
namespace {

// Status polls in a row that found a started transfer unable to move,
// after which the wait is taken to be endless.
constexpr uint32_t kStalledPollLimit = 1000000;

uint8_t g_scratchpad[SPR_SIZE] __attribute__((aligned(64)));
uint32_t g_stalledPolls = 0;

// The models alone, until the CPU side fills itself in.
void noInterrupt(int) {}
void noDeferred(void (*)(void*), void*) {}
void noVblankPoll() {}
uint32_t noMemoryBreak() { return 0; }
bool noMemory(uint32_t, uint32_t) { return false; }
void* noPointer(uint32_t) { return nullptr; }

// With these defaults main memory contains nothing, so DMA addresses there are refused, and the
// null timer functions make timer accesses stop with a message.
CpuSide g_cpu = {noInterrupt, noDeferred, noVblankPoll, 0, noMemoryBreak, noMemory, noPointer, nullptr, nullptr};

// Returns the DMA channel owning the address, or -1, and sets *reg only on a match. DMA_SADR is
// accepted for channels 8 and 9 alone.
int channelOf(uint32_t address, uint32_t* reg) {
  struct Base { uint32_t base; int channel; };
  static const Base bases[] = {{DMA_VIF0_BASE, 0}, {DMA_VIF1_BASE, 1}, {DMA_GIF_BASE, 2},
                               {DMA_FROMSPR_BASE, 8}, {DMA_TOSPR_BASE, 9}};
  for (const Base& b : bases) {
    const uint32_t offset = address - b.base;
    // The subtraction is unsigned and wraps for an address below the base, hence the separate
    // comparison with the base.
    if (address >= b.base && offset <= DMA_SADR &&
        (offset == DMA_CHCR || offset == DMA_MADR || offset == DMA_QWC || offset == DMA_TADR ||
         (offset == DMA_SADR && b.channel >= 8))) {
      *reg = offset;
      return b.channel;
    }
  }
  return -1;
}

bool isGsPrivileged(uint32_t address) {
  switch (address) {
    case GS_PMODE: case GS_SMODE2: case GS_DISPFB1: case GS_DISPLAY1: case GS_DISPFB2:
    case GS_DISPLAY2: case GS_BGCOLOR: case GS_CSR: case GS_IMR: case GS_BUSDIR:
      return true;
    default:
      return false;
  }
}

// Returns -1 for an address that is not a timer register, so callers must test for >= 0.
int timerRegister(uint32_t address) {
  switch (address) {
    case T1_COUNT: return CPU_TIMER_COUNT;
    case T1_MODE: return CPU_TIMER_MODE;
    case T1_COMP: return CPU_TIMER_COMP;
    default: return -1;
  }
}

// Reading any register lets the hardware catch up first.
void catchUp() {
  g_cpu.vblankPoll();
  noteStalledPoll(runHardware());
}

[[noreturn]] void badAccess(const char* what, uint32_t address) {
  hwFatal("register bus: %s at 0x%08x", what, address);
}

}  // namespace

// The table is copied, so the caller's own need not outlive the call, and a reference from
// cpuSide() sees the replacement.
void setCpuSide(const CpuSide& side) { g_cpu = side; }

const CpuSide& cpuSide() { return g_cpu; }

uint8_t* scratchpad() { return g_scratchpad; }

void hwFatal(const char* format, ...) {
  // Flushing stdout first keeps the program's earlier output ahead of the message when both go to
  // one place.
  std::fflush(stdout);
  va_list args;
  va_start(args, format);
  std::fputs("hardware: ", stderr);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  char states[1024];
  dmaDescribe(states, sizeof(states));
  std::fputs(states, stderr);
  std::fprintf(stderr, "VIF0_STAT %08x VIF1_STAT %08x GIF_STAT %08x\n", vif0().readStat(),
               vif1().readStat(), gifReadStat());
  std::fflush(stderr);
  std::abort();
}

// Tells whether the whole block lies inside one memory. Sums are made in 64 bits so that a huge
// byte count cannot wrap round and pass.
bool dmaAddressValid(uint32_t address, uint32_t bytes) {
  if ((address & 0x80000000u) || (address & 0xF0000000u) == SPR_BASE)
    return (address & 0x3FFF) + uint64_t(bytes) <= SPR_SIZE;
  if ((address >> 16) == 0x1100) {
    const uint32_t offset = address & 0xFFFF;
    const uint32_t region = offset & ~0x3FFFu;
    // For 0x11004FF0 the region starts at 0x4000 and the size is 0x1000: 16 bytes end exactly at
    // the limit and pass, 32 bytes fail.
    const uint32_t size = offset < 0x8000 ? 0x1000 : 0x4000;
    return offset - region + uint64_t(bytes) <= size;
  }
  // The top four bits are dropped, so 0x20100000 and 0x00100000 name the same byte.
  const uint32_t a = address & 0x0FFFFFFF;
  if (a < SPR_SIZE) return a + uint64_t(bytes) <= SPR_SIZE;
  // The break only grows: ask the memory again only beyond the last answer.
  static std::atomic<uint32_t> knownBreak{0};
  // Relaxed order is enough because the number guards no other data: an outdated, lower break only
  // leads to asking again.
  if (a >= g_cpu.memoryBase && uint64_t(a) + bytes <= knownBreak.load(std::memory_order_relaxed)) return true;
  knownBreak.store(g_cpu.memoryBreak(), std::memory_order_relaxed);
  return g_cpu.memoryContains(a, bytes);
}

// Decodes in the same order as dmaAddressValid, and the two must change together: the check there
// is what keeps the pointer within its block. The name in who only serves the message.
uint8_t* dmaHostPointer(uint32_t address, uint32_t bytes, const char* who) {
  if (!dmaAddressValid(address, bytes))
    hwFatal("%s: address 0x%08x (%u bytes) is not inside EE memory, the scratchpad or a VU memory",
            who, address, bytes);
  if ((address & 0x80000000u) || (address & 0xF0000000u) == SPR_BASE)
    return g_scratchpad + (address & 0x3FFF);
  if ((address >> 16) == 0x1100) {
    const uint32_t offset = address & 0xFFFF;
    Vu& vu = offset < 0x8000 ? vu0() : vu1();
    const uint32_t inRegion = offset & 0x3FFF;
    // Bit 0x4000 selects data memory over micro memory: 0x1100C010 has offset 0xC010, giving byte
    // 0x10 of VU1's data memory.
    const bool dataMem = (offset & 0x4000) != 0;
    return dataMem ? reinterpret_cast<uint8_t*>(vu.data()) + inRegion
                   : reinterpret_cast<uint8_t*>(vu.micro()) + inRegion;
  }
  const uint32_t a = address & 0x0FFFFFFF;
  if (a < SPR_SIZE) return g_scratchpad + a;
  return static_cast<uint8_t*>(g_cpu.memoryPointer(a));
}

bool runHardware() { return dmaRun(); }

// Counts only consecutive polls with a channel busy and nothing moved; progress or idle channels
// start the count again.
void noteStalledPoll(bool progressed) {
  bool busy = false;
  for (int n : {0, 1, 2, 8, 9}) busy |= dmaChannelBusy(n);
  if (progressed || !busy) {
    g_stalledPolls = 0;
    return;
  }
  if (++g_stalledPolls >= kStalledPollLimit)
    hwFatal("a wait on the hardware can never end: %u polls without progress", g_stalledPolls);
}

uint32_t regRead32(uint32_t address) {
  if (isGsPrivileged(address)) badAccess("32-bit read of a 64-bit GS register", address);
  // Runs before the register is decoded, so the value returned already includes the transfers this
  // poll advanced.
  catchUp();
  uint32_t reg;
  const int channel = channelOf(address, &reg);
  if (channel >= 0) return dmaReadChannel(channel, reg);
  const int timer = timerRegister(address);
  if (timer >= 0) {
    if (!g_cpu.timerRead) badAccess("read of timer 1 with no CPU side", address);
    return g_cpu.timerRead(CpuTimerRegister(timer));
  }
  switch (address) {
    case D_CTRL: return dmaReadCtrl();
    case D_STAT: return dmaReadStat();
    case D_PCR: return dmaReadPcr();
    case D_ENABLER: return dmaReadEnable();
    case GIF_STAT: return gifReadStat();
    case GIF_MODE: return gifReadMode();
    case VIF0_STAT: return vif0().readStat();
    case VIF1_STAT: return vif1().readStat();
    case VIF0_ERR: return vif0().readErr();
    case VIF1_ERR: return vif1().readErr();
    default: badAccess("32-bit read of an unknown register", address);
  }
}

void regWrite32(uint32_t address, uint32_t value) {
  if (isGsPrivileged(address)) badAccess("32-bit write of a 64-bit GS register", address);
  // A write may be what a stalled transfer was waiting for, so the count of fruitless polls starts
  // again.
  g_stalledPolls = 0;
  uint32_t reg;
  const int channel = channelOf(address, &reg);
  if (channel >= 0) return dmaWriteChannel(channel, reg, value);
  const int timer = timerRegister(address);
  if (timer >= 0) {
    if (!g_cpu.timerWrite) badAccess("write of timer 1 with no CPU side", address);
    return g_cpu.timerWrite(CpuTimerRegister(timer), value);
  }
  switch (address) {
    case D_CTRL: return dmaWriteCtrl(value);
    case D_STAT: return dmaWriteStat(value);
    case D_PCR: return dmaWritePcr(value);
    case D_ENABLEW: return dmaWriteEnable(value);
    case GIF_CTRL: return gifWriteCtrl(value);
    case GIF_MODE: return gifWriteMode(value);
    case VIF0_ERR: return vif0().writeErr(value);
    case VIF1_ERR: return vif1().writeErr(value);
    case VIF0_FBRST: return vif0().writeFbrst(value);
    case VIF1_FBRST: return vif1().writeFbrst(value);
    // Only bit 23 of the value is used: 0x00800000 sets direction 1, and the other bits are
    // ignored.
    case VIF1_STAT: return vif1().setDirection((value >> 23) & 1);
    default: badAccess("32-bit write of an unknown register", address);
  }
}

uint64_t regRead64(uint32_t address) {
  const gs::Privileged& p = gsModel().privileged();
  switch (address) {
    // Polling this register advances the hardware and counts towards the stall limit, whereas
    // GS_IMR just returns the stored value.
    case GS_CSR: catchUp(); return gsModel().csr();
    case GS_IMR: return p.imr;
    case GS_PMODE: case GS_SMODE2: case GS_DISPFB1: case GS_DISPLAY1: case GS_DISPFB2:
    case GS_DISPLAY2: case GS_BGCOLOR: case GS_BUSDIR:
      badAccess("read of a write-only GS register", address);
    default: badAccess("64-bit read of an unknown register", address);
  }
}

void regWrite64(uint32_t address, uint64_t value) {
  gs::Gs& g = gsModel();
  switch (address) {
    case GS_PMODE: g.setPmode(value); break;
    case GS_SMODE2: g.setSmode2(value); break;
    case GS_DISPFB1: g.setDispfb1(value); break;
    case GS_DISPLAY1: g.setDisplay1(value); break;
    case GS_DISPFB2: g.setDispfb2(value); break;
    case GS_DISPLAY2: g.setDisplay2(value); break;
    case GS_BGCOLOR: g.privileged().bgcolor = value; break;
    case GS_CSR: g.writeCsr(value); break;
    case GS_IMR: g.setImr(value); break;
    case GS_BUSDIR: g.setBusdir(value); break;
    default: badAccess("64-bit write of an unknown register", address);
  }
}

// The CPU side's table stays installed, and so does the memory break remembered by
// dmaAddressValid, which therefore relies on the break not shrinking across a reset.
void resetHardware() {
  dmaResetModel();
  vif0().reset();
  vif1().reset();
  vu0().reset();
  vu1().reset();
  gifResetModel();
  std::memset(g_scratchpad, 0, sizeof(g_scratchpad));
  g_stalledPolls = 0;
}

}  // namespace hw
