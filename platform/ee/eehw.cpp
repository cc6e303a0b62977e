// The EE as the hardware models see it: fills in their CPU side
// (hw/cpuside.h) at start-up, before main runs.
#include "hw/cpuside.h"

#include "ee/eeclock.h"
#include "ee/eememory.h"
#include "ee/intc.h"
#include "ee/libgraph.h"

namespace {

static_assert(int(hw::CPU_TIMER_COUNT) == EE_TIMER_COUNT && int(hw::CPU_TIMER_MODE) == EE_TIMER_MODE &&
                  int(hw::CPU_TIMER_COMP) == EE_TIMER_COMP,
              "timer registers are numbered alike on both sides");

uint32_t timer1Read(hw::CpuTimerRegister reg) { return eeTimerRead(1, EeTimerRegister(reg)); }
void timer1Write(hw::CpuTimerRegister reg, uint32_t value) { eeTimerWrite(1, EeTimerRegister(reg), value); }
void* memoryPointer(uint32_t address) { return eePointer(address); }

struct FillIn {
  FillIn() {
    hw::setCpuSide({eeRaiseInterrupt, eePostDeferred, eeVblankPoll, EE_MEMORY_BASE, eeMemoryBreak,
                    eeMemoryContains, memoryPointer, timer1Read, timer1Write});
  }
} g_fillIn;

}  // namespace
